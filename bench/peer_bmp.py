#!/usr/bin/python3
"""Peer figures for bench/bmp_bench.cpp: Pillow's BMP read and write of the same
4000x3000 24-bit photo and 256-colour palette image. Pillow writes no BI_RLE8,
so the palette image is read from run-length rows made here and written
uncompressed."""
import io
import struct
import sys
import time
import timeit

from PIL import Image

COLUMNS, ROWS = 4000, 3000


def photo():
    state = 7 | 1
    data = bytearray(COLUMNS * ROWS * 3)
    i = 0
    for y in range(ROWS):
        gy = y * 255 // ROWS
        for x in range(COLUMNS):
            state ^= (state << 13) & 0xFFFFFFFF
            state ^= state >> 17
            state ^= (state << 5) & 0xFFFFFFFF
            grain = (state & 15) - 8
            gx = x * 255 // COLUMNS
            data[i] = min(max(gx + grain, 0), 255)
            data[i + 1] = min(max(gy + int(grain / 2), 0), 255)
            data[i + 2] = min(max((gx + gy) // 2 - grain, 0), 255)
            i += 3
    return Image.frombytes("RGB", (COLUMNS, ROWS), bytes(data))


def indexes():
    return [bytes((x // 3 + (y // 2) * 5 + ((x * y) >> 10)) & 255 for x in range(COLUMNS))
            for y in range(ROWS)]


def palette_image(rows):
    image = Image.frombytes("P", (COLUMNS, ROWS), b"".join(rows))
    image.putpalette([v for i in range(256) for v in ((i * 7) & 255, 255 - i, i)])
    return image


def rle8_file(rows):
    """A BI_RLE8 file of the rows: runs of equal bytes, as our writer makes."""
    codes = bytearray()
    for row in reversed(rows):
        x = 0
        while x < len(row):
            run = 1
            while run < 255 and x + run < len(row) and row[x + run] == row[x]:
                run += 1
            codes += bytes((run, row[x]))
            x += run
        codes += b"\0\0"
    codes += b"\0\1"
    table = b"".join(bytes((i, 255 - i, (i * 7) & 255, 0)) for i in range(256))
    offset = 14 + 40 + len(table)
    header = b"BM" + struct.pack("<IIIIiiHHIIiiII", offset + len(codes), 0, offset, 40, COLUMNS,
                                 ROWS, 1, 8, 1, len(codes), 2925, 2925, 256, 256)
    return header + table + bytes(codes)


def write(image):
    out = io.BytesIO()
    image.save(out, "BMP")
    return out.getvalue()


def read(data):
    Image.open(io.BytesIO(data)).load()


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rows = indexes()
    cases = {"24-bit": (photo(), None), "palette (read BI_RLE8)": (palette_image(rows),
                                                                  rle8_file(rows))}
    for name, (image, encoded) in cases.items():
        data = encoded if encoded is not None else write(image)
        # Processor time, as the benchmark's CPU column: other load on the
        # machine does not count.
        enc = min(timeit.repeat(lambda: write(image), number=1, repeat=repeat,
                                timer=time.process_time))
        dec = min(timeit.repeat(lambda: read(data), number=1, repeat=repeat,
                                timer=time.process_time))
        print(f"Pillow {Image.__version__} {name}: read {dec * 1000:.0f} ms, "
              f"write {enc * 1000:.0f} ms (processor time), {len(data)} bytes read")


if __name__ == "__main__":
    main()
