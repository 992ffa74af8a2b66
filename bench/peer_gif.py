#!/usr/bin/python3
"""Peer figures for bench/gif_bench.cpp: Pillow's and sharp's GIF decode and
encode of the same 4000x3000 palette image and 100-frame 400x300 animation,
in processor time, single-threaded. sharp runs through node when the module
resolves (NODE_PATH pointing at a folder where sharp is installed); its encoder
always quantizes the RGB pixels again, so its encode figure includes that."""
import io
import json
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image


def palette():
    return [v for i in range(256) for v in (i, (i * 7) & 255, 255 - i)][:768]


def make_frame(columns, rows, frame):
    data = bytes((x // 3 + (y // 2) * 5 + frame * 3 + ((x * y) >> 10)) & 255
                 for y in range(rows) for x in range(columns))
    image = Image.frombytes("P", (columns, rows), data)
    image.putpalette([v for i in range(256) for v in (i * 7 & 255, 255 - i, i)])
    return image


def encode(frames):
    out = io.BytesIO()
    if len(frames) == 1:
        frames[0].save(out, "GIF", optimize=False)
    else:
        frames[0].save(out, "GIF", save_all=True, append_images=frames[1:], duration=40,
                       optimize=False, disposal=0)
    return out.getvalue()


def decode(data):
    image = Image.open(io.BytesIO(data))
    count = 0
    while True:
        image.load()
        count += 1
        try:
            image.seek(image.tell() + 1)
        except EOFError:
            return count


def best(run, repeat):
    times = []
    for _ in range(repeat):
        start = time.process_time()
        run()
        times.append(time.process_time() - start)
    return min(times)


SHARP = r"""
const sharp = require('sharp');
sharp.concurrency(1);
sharp.cache(false);
const fs = require('fs');
const [image, animation, rgb] = process.argv.slice(-3).map((f) => fs.readFileSync(f));
async function best(make) {
  let least = Infinity;
  for (let i = 0; i < 3; i++) {
    const start = process.cpuUsage();
    await make();
    const used = process.cpuUsage(start);
    least = Math.min(least, (used.user + used.system) / 1e6);
  }
  return least;
}
(async () => {
  const out = {};
  out['image 4000x3000 decode'] = await best(() => sharp(image).raw().toBuffer());
  out['animation 100x400x300 decode'] =
      await best(() => sharp(animation, {pages: -1}).raw().toBuffer());
  out['image 4000x3000 encode'] = await best(() =>
      sharp(rgb, {raw: {width: 4000, height: 3000, channels: 3}})
          .gif({colours: 256, effort: 1, dither: 0}).toBuffer());
  console.log(JSON.stringify(out));
})();
"""


def sharp(image, animation, rgb):
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("image.gif", "animation.gif", "rgb")]
        for path, data in zip(paths, (image, animation, rgb)):
            with open(path, "wb") as f:
                f.write(data)
        try:
            result = subprocess.run(["node", "-e", SHARP] + paths, capture_output=True, text=True,
                                    timeout=600, env=dict(os.environ, UV_THREADPOOL_SIZE="1"))
        except (OSError, subprocess.TimeoutExpired):
            return
    if result.returncode != 0:
        return
    for name, seconds in json.loads(result.stdout).items():
        print(f"sharp {name}: {seconds * 1000:.0f} ms")


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    cases = {"image 4000x3000": [make_frame(4000, 3000, 0)],
             "animation 100x400x300": [make_frame(400, 300, f) for f in range(100)]}
    files = {}
    for name, frames in cases.items():
        data = encode(frames)
        files[name] = data
        enc = best(lambda: encode(frames), repeat)
        dec = best(lambda: decode(data), repeat)
        print(f"Pillow {Image.__version__} {name}: decode {dec * 1000:.0f} ms, "
              f"encode {enc * 1000:.0f} ms, {len(data)} bytes (processor time)")
    rgb = cases["image 4000x3000"][0].convert("RGB").tobytes()
    sharp(files["image 4000x3000"], files["animation 100x400x300"], rgb)


if __name__ == "__main__":
    main()
