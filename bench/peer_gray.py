#!/usr/bin/python3
"""Peer figures for colorspace_bench ToColorspace/Gray and cache_bench
BM_ReadPNMFiveTimes, single-threaded, processor time:

  Pillow convert('L') and OpenCV cvtColor(BGR2GRAY) on a 4000 x 3000 picture;
  Pillow open+load and OpenCV imread of the same P6 file five times.

The P6 file is the one cache_bench leaves at /tmp/pictorvane_photo.ppm (made
by bench::EncodePhoto); without it the read figures are skipped.

Run: /usr/bin/python3 bench/peer_gray.py
"""
import os
import time

import numpy
from PIL import Image

try:
    import cv2

    cv2.setNumThreads(1)
except ImportError:
    cv2 = None

W, H = 4000, 3000
PPM = "/tmp/pictorvane_photo.ppm"


def best(call, number=10, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.process_time()
        for _ in range(number):
            call()
        times.append((time.process_time() - start) / number)
    return min(times)


def report(name, seconds):
    print(f"{name:<28} {seconds * 1000:8.1f} ms CPU")


def main():
    generator = numpy.random.default_rng(7)
    pixels = generator.integers(0, 256, size=(H, W, 3), dtype=numpy.uint8)
    rgb = Image.fromarray(pixels, "RGB")
    report("Pillow convert('L')", best(lambda: rgb.convert("L")))
    if cv2 is not None:
        report("OpenCV cvtColor gray", best(lambda: cv2.cvtColor(pixels, cv2.COLOR_BGR2GRAY)))
    if os.path.exists(PPM):
        def pillow_reads():
            for _ in range(5):
                with Image.open(PPM) as image:
                    image.load()

        report("Pillow read P6 x5", best(pillow_reads, number=2))
        if cv2 is not None:
            report("OpenCV imread P6 x5",
                   best(lambda: [cv2.imread(PPM, cv2.IMREAD_COLOR) for _ in range(5)], number=2))


if __name__ == "__main__":
    main()
