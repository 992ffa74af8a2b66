#!/usr/bin/python3
"""Peer figures for bench/filter_bench.cpp: Pillow, OpenCV and sharp on the
same 4000 x 3000 picture (bench/photo.h's, seed 7), single-threaded, in
processor time (the best of three; Pillow's median once):

  GaussianBlur(3) / cv2.GaussianBlur sigma 3 / blur(3)  vs  SeparableBlurSigma3, GaussianBlurSigma3
  Kernel 5x5 / cv2.filter2D 5x5 / convolve 5x5          vs  Convolve5x5
  MedianFilter(5) / cv2.medianBlur 5 / median(5)        vs  MedianRadius2
  UnsharpMask sigma 1, threshold 13 / the same by blur,
    addWeighted and a threshold mask / sharpen(sigma 1)  vs  UnsharpMask (sigma 1, threshold 0.05)
  cv2.adaptiveThreshold 15x15 (one channel)             vs  AdaptiveThreshold15 (four samples)
  cv2.remap with a swirl map (the map made beforehand)  vs  Swirl90

Run: /usr/bin/python3 bench/peer_filters.py [--json]
"""
import math
import os

import numpy as np

from peer_common import COLUMNS as W, ROWS as H, Report, have, photo, raw_file, run_sharp

KERNEL = [1, 2, 3, 2, 1, 2, 4, 6, 4, 2, 3, 6, 9, 6, 3, 2, 4, 6, 4, 2, 1, 2, 3, 2, 1]


def swirl_maps(degrees):
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    cx, cy = W / 2, H / 2
    radius = max(cx, cy)
    dx, dy = x - cx, (y - cy) * (W / H)
    d = np.sqrt(dx * dx + dy * dy)
    f = np.clip(1 - d / radius, 0, None)
    a = math.radians(degrees) * f * f
    return ((np.cos(a) * dx - np.sin(a) * dy) + cx).astype(np.float32), \
        ((np.sin(a) * dx + np.cos(a) * dy) / (W / H) + cy).astype(np.float32)


def pillow(report, array):
    from PIL import Image, ImageFilter
    pil = Image.fromarray(array)
    report.time("Pillow", "blur sigma 3", lambda: pil.filter(ImageFilter.GaussianBlur(3)))
    report.time("Pillow", "convolve 5x5",
                lambda: pil.filter(ImageFilter.Kernel((5, 5), KERNEL, sum(KERNEL))))
    report.time("Pillow", "median 5x5", lambda: pil.filter(ImageFilter.MedianFilter(5)), 1)
    # Ours: sigma 1, amount 1, threshold 0.05 of the range (13 of 255).
    report.time("Pillow", "unsharp", lambda: pil.filter(ImageFilter.UnsharpMask(1.0, 100, 13)))


def opencv(report, array):
    import cv2
    cv2.setNumThreads(1)
    kernel = np.array(KERNEL, dtype=np.float32).reshape(5, 5) / sum(KERNEL)
    gray = cv2.cvtColor(array, cv2.COLOR_RGB2GRAY)
    map_x, map_y = swirl_maps(90)
    report.time("OpenCV", "blur sigma 3", lambda: cv2.GaussianBlur(array, (0, 0), 3))
    report.time("OpenCV", "convolve 5x5", lambda: cv2.filter2D(array, -1, kernel))
    report.time("OpenCV", "median 5x5", lambda: cv2.medianBlur(array, 5))
    def unsharp():
        # The same mask as ours: sigma 1, amount 1, changes below 13 of 255 left out.
        blurred = cv2.GaussianBlur(array, (0, 0), 1.0)
        sharpened = cv2.addWeighted(array, 2.0, blurred, -1.0, 0)
        return np.where(cv2.absdiff(array, blurred) >= 13, sharpened, array)

    report.time("OpenCV", "unsharp", unsharp)
    report.time("OpenCV", "adaptive threshold 15x15", lambda: cv2.adaptiveThreshold(
        gray, 255, cv2.ADAPTIVE_THRESH_MEAN_C, cv2.THRESH_BINARY, 15, 0))
    report.time("OpenCV", "swirl", lambda: cv2.remap(array, map_x, map_y, cv2.INTER_LINEAR))


SHARP = r"""
const data = fs.readFileSync(args[0]);
const raw = {raw: {width: 4000, height: 3000, channels: 3}};
const kernel = [1, 2, 3, 2, 1, 2, 4, 6, 4, 2, 3, 6, 9, 6, 3, 2, 4, 6, 4, 2, 1, 2, 3, 2, 1];
timeRows([
  ['blur sigma 3', () => sharp(data, raw).blur(3).raw().toBuffer()],
  ['convolve 5x5', () => sharp(data, raw).convolve({width: 5, height: 5, kernel}).raw().toBuffer()],
  ['median 5x5', () => sharp(data, raw).median(5).raw().toBuffer()],
  ['unsharp', () => sharp(data, raw).sharpen({sigma: 1}).raw().toBuffer()],
]);
"""


def main():
    report = Report()
    array = photo(7)
    if have("PIL"):
        pillow(report, array)
    if have("cv2"):
        opencv(report, array)
    path = raw_file(array)
    try:
        for name, seconds in run_sharp(SHARP, path).items():
            report.add("sharp", name, seconds)
    finally:
        os.remove(path)
    report.finish()


if __name__ == "__main__":
    main()
