#!/usr/bin/python3
"""Peer figures for bench/gif_bench.cpp: Pillow's and sharp's GIF decode and
encode of the same 4000x3000 palette image and 100-frame 400x300 animation,
in processor time, single-threaded. sharp runs through node when the module
resolves (NODE_PATH pointing at a folder where sharp is installed); its encoder
always quantizes the RGB pixels again, so its encode figure includes that."""
import io
import os
import sys
import tempfile

from PIL import Image

from peer_common import best, run_sharp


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


SHARP = r"""
const [image, animation, rgb] = args.map((f) => fs.readFileSync(f));
timeRows([
  ['image 4000x3000 decode', () => sharp(image).raw().toBuffer()],
  ['animation 100x400x300 decode', () => sharp(animation, {pages: -1}).raw().toBuffer()],
  ['image 4000x3000 encode', () =>
      sharp(rgb, {raw: {width: 4000, height: 3000, channels: 3}})
          .gif({colours: 256, effort: 1, dither: 0}).toBuffer()],
]);
"""


def sharp(image, animation, rgb):
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("image.gif", "animation.gif", "rgb")]
        for path, data in zip(paths, (image, animation, rgb)):
            with open(path, "wb") as f:
                f.write(data)
        figures = run_sharp(SHARP, *paths, timeout=600)
    for name, seconds in figures.items():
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
