#!/usr/bin/python3
"""Peer figures for bench/filter_bench.cpp: Pillow and OpenCV on a 4000 x 3000
photo-like RGB picture, single-threaded.

  GaussianBlur(3) / cv2.GaussianBlur sigma 3   vs  SeparableBlurSigma3, GaussianBlurSigma3
  Kernel 5x5 / cv2.filter2D 5x5                vs  Convolve5x5
  MedianFilter(5) / cv2.medianBlur 5           vs  MedianRadius2
  UnsharpMask / addWeighted over a blur        vs  UnsharpMask
  cv2.adaptiveThreshold 15x15 (one channel)    vs  AdaptiveThreshold15 (four samples)
  cv2.remap with a swirl map                   vs  Swirl90

Run: /usr/bin/python3 bench/peer_filters.py
"""
import math
import timeit

import cv2
import numpy as np
from PIL import Image, ImageFilter

W, H = 4000, 3000


def picture():
    y, x = np.mgrid[0:H, 0:W]
    grain = np.random.default_rng(7).integers(-8, 8, size=(H, W))
    red = np.clip(x * 255 // W + grain, 0, 255)
    green = np.clip(y * 255 // H + grain // 2, 0, 255)
    blue = np.clip((x * 255 // W + y * 255 // H) // 2 - grain, 0, 255)
    return np.dstack([red, green, blue]).astype(np.uint8)


def best(statement, number=3, repeat=3):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def report(name, seconds):
    print(f"{name:<34} {seconds * 1000:8.1f} ms  {W * H / seconds / 1e6:8.1f} Mpixel/s")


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


def main():
    cv2.setNumThreads(1)
    array = picture()
    pil = Image.fromarray(array)
    kernel = np.outer([1, 2, 3, 2, 1], [1, 2, 3, 2, 1]).astype(np.float32)
    kernel /= kernel.sum()
    gray = cv2.cvtColor(array, cv2.COLOR_RGB2GRAY)
    map_x, map_y = swirl_maps(90)
    report("Pillow GaussianBlur(3)", best(lambda: pil.filter(ImageFilter.GaussianBlur(3))))
    report("OpenCV GaussianBlur sigma 3", best(lambda: cv2.GaussianBlur(array, (0, 0), 3)))
    report("Pillow Kernel 5x5",
           best(lambda: pil.filter(ImageFilter.Kernel((5, 5), kernel.flatten().tolist(), 1))))
    report("OpenCV filter2D 5x5", best(lambda: cv2.filter2D(array, -1, kernel)))
    report("Pillow MedianFilter(5)", best(lambda: pil.filter(ImageFilter.MedianFilter(5)), 1, 1))
    report("OpenCV medianBlur 5", best(lambda: cv2.medianBlur(array, 5)))
    report("Pillow UnsharpMask(2, 100, 3)",
           best(lambda: pil.filter(ImageFilter.UnsharpMask(2, 100, 3))))
    report("OpenCV unsharp (blur + addWeighted)",
           best(lambda: cv2.addWeighted(array, 2.0, cv2.GaussianBlur(array, (5, 5), 1.0), -1.0, 0)))
    report("OpenCV adaptiveThreshold 15 (gray)",
           best(lambda: cv2.adaptiveThreshold(gray, 255, cv2.ADAPTIVE_THRESH_MEAN_C,
                                              cv2.THRESH_BINARY, 15, 0)))
    report("OpenCV remap (swirl map given)",
           best(lambda: cv2.remap(array, map_x, map_y, cv2.INTER_LINEAR)))


if __name__ == "__main__":
    main()
