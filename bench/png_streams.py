#!/usr/bin/python3
"""Large PNG files of other writers, read once in a fresh process (bench/oneshot.py).

  /usr/bin/python3 bench/png_streams.py [oneshot.py options]

Makes, once, in /tmp/pictorvane_png_streams: scikit-image's motorcycle_left
enlarged to 4000x3000 by ffmpeg (Lanczos, uniform grain of 6, fixed seed) and
written by ffmpeg with mixed prediction (ffmpeg.png); the same pixels
written by sharp with its defaults (sharp.png; Pillow at level 6 when sharp
cannot be loaded, named pillow.png); a 2000x1500 crop of it written by ffmpeg
(ffmpeg_crop.png); ffmpeg's filtered rows deflated again by zlib at level 6
with a sync flush after every row (flushed_rows.png); and the first 10 rows
with 20 MB of empty stored blocks after each, 200 MB in all
(stored_empty.png). All are RGB with 4 or 8 KB (sharp, ffmpeg) or 64 KB
(zlib) IDAT chunks. Then runs bench/oneshot.py on them with the options given
(for instance --build DIR --runs 9 --core N): one read in a fresh process,
ours beside Pillow and OpenCV. Needs ffmpeg; sharp is found through NODE_PATH
(./build.sh bench installs it).
"""
import os
import struct
import subprocess
import sys
import zlib

FOLDER = "/tmp/pictorvane_png_streams"
SOURCE = "/usr/lib/python3/dist-packages/skimage/data/motorcycle_left.png"
HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, stream, piece=1 << 16):
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0,
                                                               0, 0))
    return b"".join([head] + [chunk(b"IDAT", stream[i:i + piece])
                              for i in range(0, len(stream), piece)] + [chunk(b"IEND", b"")])


def filtered_rows(path):
    """(width, height, the inflated image data) of an RGB PNG file."""
    data = open(path, "rb").read()
    at, width, height, parts = 8, 0, 0, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IHDR":
            width, height = struct.unpack(">II", data[at + 8:at + 16])
        elif kind == b"IDAT":
            parts.append(data[at + 8:at + 8 + length])
        at += 12 + length
    return width, height, zlib.decompress(b"".join(parts))


def write(path, data):
    with open(path + ".tmp", "wb") as out:
        out.write(data)
    os.replace(path + ".tmp", path)


def make_streams():
    os.makedirs(FOLDER, exist_ok=True)
    photo = os.path.join(FOLDER, "ffmpeg.png")
    ffmpeg = ["ffmpeg", "-v", "error", "-y"]
    if not os.path.exists(photo):
        subprocess.run(ffmpeg + ["-i", SOURCE, "-vf", "scale=4000:3000:flags=lanczos,"
                                 "noise=alls=6:allf=u,format=rgb24", "-frames:v", "1",
                                 "-pred", "mixed", photo + ".tmp.png"], check=True)
        os.replace(photo + ".tmp.png", photo)
    files = [photo]
    peer = os.path.join(FOLDER, "sharp.png")
    if not os.path.exists(peer):
        made = subprocess.run(["node", "-e", "require('sharp')(process.argv[1]).png()"
                               ".toFile(process.argv[2]).then(() => 0)", photo, peer + ".tmp"],
                              capture_output=True)
        if made.returncode == 0 and os.path.exists(peer + ".tmp"):
            os.replace(peer + ".tmp", peer)
        else:
            print("png_streams: sharp is not available; Pillow writes pillow.png", file=sys.stderr)
            peer = os.path.join(FOLDER, "pillow.png")
            if not os.path.exists(peer):
                from PIL import Image
                Image.open(photo).save(peer + ".tmp", "PNG", compress_level=6)
                os.replace(peer + ".tmp", peer)
    files.append(peer)
    crop = os.path.join(FOLDER, "ffmpeg_crop.png")
    if not os.path.exists(crop):
        subprocess.run(ffmpeg + ["-i", photo, "-vf", "crop=2000:1500:1000:750", "-pred", "mixed",
                                 crop + ".tmp.png"], check=True)
        os.replace(crop + ".tmp.png", crop)
    files.append(crop)
    flushed = os.path.join(FOLDER, "flushed_rows.png")
    stored = os.path.join(FOLDER, "stored_empty.png")
    if not (os.path.exists(flushed) and os.path.exists(stored)):
        width, height, rows = filtered_rows(photo)
        stride = len(rows) // height
        z = zlib.compressobj(6)
        stream = b"".join(z.compress(rows[y * stride:(y + 1) * stride]) +
                          z.flush(zlib.Z_SYNC_FLUSH) for y in range(height)) + z.flush()
        write(flushed, png(width, height, stream))
        # An empty stored block after a flush: a header byte, a length of 0
        # and its complement.
        empty = b"\0\0\0\xff\xff" * (20 * 2**20 // 5)
        z = zlib.compressobj(6)
        stream = b"".join(z.compress(rows[y * stride:(y + 1) * stride]) +
                          z.flush(zlib.Z_SYNC_FLUSH) + empty for y in range(10)) + z.flush()
        write(stored, png(width, 10, stream))
    return files + [flushed, stored]


def main():
    files = make_streams()
    os.execv(sys.executable, [sys.executable, os.path.join(HERE, "oneshot.py"), *sys.argv[1:],
                              *files])


if __name__ == "__main__":
    main()
