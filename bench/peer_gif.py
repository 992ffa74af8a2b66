#!/usr/bin/python3
"""Peer figures for bench/gif_bench.cpp: Pillow's GIF decode and encode of the
same 4000x3000 palette image and 100-frame 400x300 animation."""
import io
import sys
import timeit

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


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    cases = {"image 4000x3000": [make_frame(4000, 3000, 0)],
             "animation 100x400x300": [make_frame(400, 300, f) for f in range(100)]}
    for name, frames in cases.items():
        data = encode(frames)
        enc = min(timeit.repeat(lambda: encode(frames), number=1, repeat=repeat))
        dec = min(timeit.repeat(lambda: decode(data), number=1, repeat=repeat))
        print(f"Pillow {Image.__version__} {name}: decode {dec * 1000:.0f} ms, "
              f"encode {enc * 1000:.0f} ms, {len(data)} bytes")


if __name__ == "__main__":
    main()
