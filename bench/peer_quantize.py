#!/usr/bin/python3
"""Peer figure for bench/quantize_bench.cpp: Pillow's quantize(256) (median cut
with Floyd-Steinberg dithering) on the same 4000x3000 photo-like image."""
import math
import sys
import timeit

from PIL import Image

COLUMNS, ROWS = 4000, 3000


def make_photo(columns, rows):
    """The benchmark's image: the same gradients and the same noise sequence."""

    def sample(value, noise):
        value = value * 255.0 + noise
        if not value > 0.0:
            return 0
        if value >= 255.0:
            return 255
        return int(value + 0.5)

    data = bytearray(columns * rows * 3)
    state = 1
    i = 0
    for y in range(rows):
        v = y / rows
        for x in range(columns):
            state = (state * 1103515245 + 12345) & 0xFFFFFFFF
            noise = ((state >> 16) & 7) - 4
            u = x / columns
            data[i] = sample(0.5 + 0.5 * math.sin(6.0 * u + 2.0 * v), noise)
            data[i + 1] = sample(0.3 + 0.6 * u * v, noise)
            data[i + 2] = sample(0.5 + 0.4 * math.cos(4.0 * v - u), noise)
            i += 3
    return Image.frombytes("RGB", (columns, rows), bytes(data))


def main():
    photo = make_photo(COLUMNS, ROWS)
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    times = timeit.repeat(lambda: photo.quantize(256), number=1, repeat=repeat)
    best = min(times)
    colors = len(photo.quantize(256).getcolors(256))
    print(f"Pillow {Image.__version__} quantize(256): best {best * 1000:.0f} ms of {repeat}, "
          f"{COLUMNS * ROWS / best / 1e6:.1f} Mpixels/s, {colors} colours")


if __name__ == "__main__":
    main()
