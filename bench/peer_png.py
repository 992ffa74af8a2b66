#!/usr/bin/python3
"""Peer figures for bench/png_bench.cpp: Pillow, OpenCV and sharp decoding a
PNG file and encoding its pixels at deflate level 6, single-threaded, as
processor time (the best of several runs, in ms).

  peer_png.py FILE [REPEAT]          time every peer on FILE
  peer_png.py --read FILE PEER       decode FILE once with PEER (pillow, opencv
                                     or sharp): for /usr/bin/time -v
sharp is looked up under NODE_PATH (default ~/.cache/pictorvane-peers/node_modules).
"""
import io
import os
import subprocess
import sys
import time

SHARP_SCRIPT = r"""
const sharp = require('sharp');
sharp.concurrency(1);
const fs = require('fs');
const [mode, file, repeat] = process.argv.slice(1);
const data = fs.readFileSync(file);
async function cpu(fn) {
  const start = process.cpuUsage();
  await fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1000;
}
(async () => {
  if (mode === 'read') {
    await sharp(data).raw().toBuffer();
    return;
  }
  let best = {decode: Infinity, encode: Infinity, adaptive: Infinity};
  const {data: raw, info} = await sharp(data).raw().toBuffer({resolveWithObject: true});
  const options = {raw: {width: info.width, height: info.height, channels: info.channels}};
  let sizes = {};
  for (let i = 0; i < Number(repeat); i++) {
    best.decode = Math.min(best.decode, await cpu(() => sharp(data).raw().toBuffer()));
    best.encode = Math.min(best.encode, await cpu(async () => {
      sizes.encode = (await sharp(raw, options).png({compressionLevel: 6}).toBuffer()).length;
    }));
    best.adaptive = Math.min(best.adaptive, await cpu(async () => {
      sizes.adaptive = (await sharp(raw, options)
                            .png({compressionLevel: 6, adaptiveFiltering: true})
                            .toBuffer()).length;
    }));
  }
  console.log(`sharp ${sharp.versions.sharp}: decode ${best.decode.toFixed(0)} ms, ` +
              `encode level 6 ${best.encode.toFixed(0)} ms (${sizes.encode} bytes), ` +
              `adaptive filters ${best.adaptive.toFixed(0)} ms (${sizes.adaptive} bytes)`);
})();
"""


def node_env():
    env = dict(os.environ)
    env.setdefault("NODE_PATH", os.path.expanduser("~/.cache/pictorvane-peers/node_modules"))
    env["UV_THREADPOOL_SIZE"] = "1"
    env["VIPS_CONCURRENCY"] = "1"
    return env


def best_cpu(fn, repeat):
    best = None
    for _ in range(repeat):
        start = time.process_time()
        fn()
        spent = time.process_time() - start
        best = spent if best is None or spent < best else best
    return best * 1000


def pillow(data, repeat):
    from PIL import Image

    def decode():
        image = Image.open(io.BytesIO(data))
        image.load()
        return image

    photo = decode()
    out = io.BytesIO()
    photo.save(out, "PNG", compress_level=6)
    dec = best_cpu(decode, repeat)
    enc = best_cpu(lambda: photo.save(io.BytesIO(), "PNG", compress_level=6), repeat)
    print(f"Pillow {Image.__version__}: decode {dec:.0f} ms, encode level 6 {enc:.0f} ms "
          f"({len(out.getvalue())} bytes)")


def opencv(data, repeat):
    import cv2
    import numpy
    cv2.setNumThreads(1)
    buffer = numpy.frombuffer(data, numpy.uint8)
    pixels = cv2.imdecode(buffer, cv2.IMREAD_UNCHANGED)
    params = [cv2.IMWRITE_PNG_COMPRESSION, 6]
    size = len(cv2.imencode(".png", pixels, params)[1])
    dec = best_cpu(lambda: cv2.imdecode(buffer, cv2.IMREAD_UNCHANGED), repeat)
    enc = best_cpu(lambda: cv2.imencode(".png", pixels, params), repeat)
    print(f"OpenCV {cv2.__version__}: decode {dec:.0f} ms, encode level 6 {enc:.0f} ms "
          f"({size} bytes)")


def sharp(path, mode, repeat):
    try:
        result = subprocess.run(["node", "-e", SHARP_SCRIPT, mode, path, str(repeat)],
                                env=node_env(), capture_output=True, text=True, check=True)
        if result.stdout:
            print(result.stdout, end="")
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"sharp: not run ({error})")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--read":
        path, peer = sys.argv[2], sys.argv[3]
        if peer == "pillow":
            from PIL import Image
            with open(path, "rb") as file:
                Image.open(file).load()
        elif peer == "opencv":
            import cv2
            cv2.setNumThreads(1)
            cv2.imread(path, cv2.IMREAD_UNCHANGED)
        else:
            sharp(path, "read", 1)
        return
    path = sys.argv[1]
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    data = open(path, "rb").read()
    pillow(data, repeat)
    opencv(data, repeat)
    sharp(path, "time", repeat)


if __name__ == "__main__":
    main()
