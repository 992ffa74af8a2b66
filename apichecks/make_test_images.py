#!/usr/bin/env python3
"""Writes the check programs' test images, test_image_anim.qiff and
test_image.qiff, straight from the QIFF file layout (text header, terminator,
colormap, pixel packets), and prints the signatures stackprobe accepts for the
animation appended side by side and top to bottom.

    make_test_images.py [--out DIR] [--variant NAME]

Variants make data sets the checks must reject: "frames5" (five frames),
"label" (a labelled frame), "pixel" (one pixel changed), "big" (a test image of
exactly 100000 bytes), "noanim" (no animation file).
"""
import argparse
import bz2
import hashlib
import os
import struct
import zlib

TERMINATOR = b"\x0c\x0a\x3a\x1a"
BACKGROUND = (0x20, 0x40, 0x60)


def palette(seed):
    """Sixteen distinct colours."""
    return [((i * 17 + seed * 40) % 256, (255 - i * 13 - seed * 7) % 256,
             (i * 29 + seed * 90) % 256) for i in range(16)]


class Frame:
    """One frame: pixels as (red, green, blue, opacity) with opacity 0 for
    opaque; PseudoClass frames also keep their colormap indexes."""

    def __init__(self, columns, rows, storage, compression, page, dispose,
                 matte=False, seed=0):
        self.columns, self.rows = columns, rows
        self.storage, self.compression = storage, compression
        self.page, self.dispose, self.matte = page, dispose, matte
        self.attributes = []
        self.colormap = palette(seed) if storage == "PseudoClass" else None
        self.indexes = []
        self.pixels = []
        for y in range(rows):
            for x in range(columns):
                if self.colormap is not None:
                    # Horizontal bands of runs so RLE has something to join.
                    index = ((x // 8) + (y // 5) + seed) % 16
                    self.indexes.append(index)
                    r, g, b = self.colormap[index]
                    self.pixels.append((r, g, b, 0))
                else:
                    r = (x * 255 // max(columns - 1, 1) + seed * 31) % 256
                    g = (y * 255 // max(rows - 1, 1)) % 256
                    b = ((x // 6) * 40 + (y // 6) * 20 + seed * 11) % 256
                    opacity = ((x + y) * 7) % 256 if matte else 0
                    self.pixels.append((r, g, b, opacity))

    def header(self, extra=()):
        lines = ["id=Pictorvane  version=1.0"]
        if self.storage == "PseudoClass":
            lines.append("class=PseudoClass  colors=%d  matte=%s"
                         % (len(self.colormap), "True" if self.matte else "False"))
        else:
            lines.append("class=DirectClass  matte=%s" % ("True" if self.matte else "False"))
        if self.compression != "None":
            lines.append("compression=%s" % self.compression)
        lines.append("columns=%d  rows=%d  depth=8" % (self.columns, self.rows))
        lines.append("page=%dx%d+%d+%d" % self.page)
        lines.append("iterations=0  delay=10")
        lines.append("dispose=%d" % self.dispose)
        lines.append("background-color=#%02x%02x%02x" % BACKGROUND)
        lines.extend(extra)
        lines.extend("%s=%s" % kv for kv in self.attributes)
        return ("\n".join(lines) + "\n").encode("ascii") + TERMINATOR

    def packet(self, i):
        r, g, b, opacity = self.pixels[i]
        if self.storage == "PseudoClass":
            data = [self.indexes[i]]
        else:
            data = [r, g, b]
        if self.matte:
            data.append(255 - opacity)
        return bytes(data)

    def rle_packets(self):
        """Index, or red, green, blue (and opacity, not inverted, with matte),
        then a count byte for count + 1 equal pixels."""
        out = bytearray()

        def samples(i):
            r, g, b, opacity = self.pixels[i]
            if self.storage == "PseudoClass":
                return bytes([self.indexes[i]])
            return bytes([r, g, b] + ([opacity] if self.matte else []))

        for y in range(self.rows):
            start = y * self.columns
            run, length = samples(start), 0
            for i in range(start + 1, start + self.columns):
                s = samples(i)
                if s == run and length < 255:
                    length += 1
                else:
                    out += run + bytes([length])
                    run, length = s, 0
            out += run + bytes([length])
        return bytes(out)

    def body(self):
        out = bytearray()
        if self.colormap is not None:
            for r, g, b in self.colormap:
                out += bytes([r, g, b])
        raw = b"".join(self.packet(i) for i in range(len(self.pixels)))
        if self.compression == "None":
            out += raw
        elif self.compression == "RLE":
            out += self.rle_packets()
        else:
            stream = zlib.compress(raw, 9) if self.compression == "Zip" else bz2.compress(raw, 9)
            # Chunks no longer than one row of packets, each with its length.
            step = max(self.columns * len(self.packet(0)), 64)
            for offset in range(0, len(stream), step):
                chunk = stream[offset:offset + step]
                out += struct.pack(">I", len(chunk)) + chunk
        return bytes(out)

    def encode(self):
        return self.header() + self.body()


def animation(frames=6):
    canvas = 120
    specs = [
        # columns, rows, class, compression, offsets, dispose, matte
        (120, 120, "DirectClass", "None", (0, 0), 1, False),
        (100, 80, "PseudoClass", "RLE", (10, 20), 2, False),
        (96, 120, "DirectClass", "Zip", (12, 0), 3, True),
        (120, 72, "PseudoClass", "BZip", (0, 40), 1, False),
        (48, 48, "DirectClass", "RLE", (60, 60), 2, False),
        (80, 100, "PseudoClass", "Zip", (4, 10), 3, False),
    ]
    return [Frame(c, r, cls, comp, (canvas, canvas, ox, oy), disp, matte, seed)
            for seed, (c, r, cls, comp, (ox, oy), disp, matte) in enumerate(specs[:frames])]


def test_image():
    frame = Frame(148, 99, "DirectClass", "None", (148, 99, 0, 0), 0, False, 3)
    return frame


def signature(columns, rows, pixels, matte):
    """SHA-256 over rows of red, green, blue, opacity (0 without matte), each
    sample written as four equal bytes."""
    digest = hashlib.sha256()
    for y in range(rows):
        row = bytearray()
        for x in range(columns):
            r, g, b, opacity = pixels[y * columns + x]
            for sample in (r, g, b, opacity if matte else 0):
                row += bytes([sample]) * 4
        digest.update(bytes(row))
    return digest.hexdigest()


def append(frames, stack, fill_opacity=0):
    """Frames placed one after another on a canvas of the first frame's
    background colour; matte is on when any frame is DirectClass."""
    if stack:
        columns, rows = max(f.columns for f in frames), sum(f.rows for f in frames)
    else:
        columns, rows = sum(f.columns for f in frames), max(f.rows for f in frames)
    pixels = [BACKGROUND + (fill_opacity,)] * (columns * rows)
    x0 = y0 = 0
    for f in frames:
        for y in range(f.rows):
            for x in range(f.columns):
                r, g, b, opacity = f.pixels[y * f.columns + x]
                # A frame without matte counts as opaque.
                pixels[(y0 + y) * columns + x0 + x] = (r, g, b, opacity if f.matte else 0)
        if stack:
            y0 += f.rows
        else:
            x0 += f.columns
    matte = any(f.storage == "DirectClass" for f in frames)
    return signature(columns, rows, pixels, matte)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--variant", default="",
                        choices=["", "frames5", "label", "pixel", "big", "noanim"])
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    frames = animation(5 if args.variant == "frames5" else 6)
    if args.variant == "label":
        frames[1].attributes.append(("label", "Frame"))
    if args.variant == "pixel":
        f = frames[0]
        r, g, b, opacity = f.pixels[5 * f.columns + 7]
        f.pixels[5 * f.columns + 7] = ((r + 1) % 256, g, b, opacity)
    if args.variant != "noanim":
        with open(os.path.join(args.out, "test_image_anim.qiff"), "wb") as out:
            out.write(b"".join(f.encode() for f in frames))

    data = test_image().encode()
    assert len(data) < 100000
    if args.variant == "big":
        # Bytes after the last frame's pixels are skipped by the reader.
        data += b"\0" * (100000 - len(data))
    with open(os.path.join(args.out, "test_image.qiff"), "wb") as out:
        out.write(data)

    if args.variant == "":
        good = animation(6)
        for name, stack in (("horizontal", False), ("vertical", True)):
            print("%s: %s" % (name, append(good, stack)))
            print("%s: %s" % (name, append(good, stack, fill_opacity=255)))


if __name__ == "__main__":
    main()
