#!/usr/bin/python3
"""Peer figure for bench/psd_bench.cpp: Pillow's PSD read of the 4000x3000
PackBits file that the benchmark leaves in /tmp (run it first)."""
import io
import sys
import time
import timeit

from PIL import Image

PATH = "/tmp/pictorvane_photo_packbits.psd"


def read(data):
    Image.open(io.BytesIO(data)).load()


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    try:
        with open(PATH, "rb") as f:
            data = f.read()
    except OSError:
        sys.exit(f"peer_psd.py: {PATH} missing; run psd_bench first")
    # Processor time, as the benchmark's CPU column.
    best = min(timeit.repeat(lambda: read(data), number=1, repeat=repeat,
                             timer=time.process_time))
    print(f"Pillow {Image.__version__} PSD PackBits read: {best * 1000:.0f} ms "
          f"(processor time), {len(data)} bytes")


if __name__ == "__main__":
    main()
