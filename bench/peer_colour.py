#!/usr/bin/python3
"""Peer figures for the colour benchmarks: Pillow, OpenCV and sharp on the
4000 x 3000 picture of bench/photo.h (seed 7; the matte pictures of seeds 7
and 11 for the composite), single-threaded, in processor time (best of three):

  convert('L') / cv2.cvtColor / greyscale   vs  colorspace_bench ToColorspace/Gray
  alpha_composite / composite 'over'        vs  composite_bench CompositeOver
  autocontrast                              vs  enhance_bench Normalize (cut 0.1 % at each end)

Run: /usr/bin/python3 bench/peer_colour.py [--json]
"""
import os

from peer_common import Report, have, photo, raw_file, run_sharp


def pillow(report):
    from PIL import Image, ImageOps
    rgb = Image.fromarray(photo(7))
    source = Image.fromarray(photo(7, matte=True))
    destination = Image.fromarray(photo(11, matte=True))
    report.time("Pillow", "gray", lambda: rgb.convert("L"))
    report.time("Pillow", "composite over", lambda: Image.alpha_composite(destination, source))
    report.time("Pillow", "autocontrast", lambda: ImageOps.autocontrast(rgb, cutoff=0.1))


def opencv(report):
    import cv2
    cv2.setNumThreads(1)
    rgb = photo(7)
    report.time("OpenCV", "gray", lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY))


SHARP = r"""
const rgb = fs.readFileSync(args[0]);
const source = fs.readFileSync(args[1]);
const destination = fs.readFileSync(args[2]);
const raw3 = {raw: {width: 4000, height: 3000, channels: 3}};
const raw4 = {raw: {width: 4000, height: 3000, channels: 4}};
timeRows([
  ['gray', () => sharp(rgb, raw3).greyscale().raw().toBuffer()],
  ['composite over', () => sharp(destination, raw4)
      .composite([{input: source, raw: raw4.raw, blend: 'over'}]).raw().toBuffer()],
]);
"""


def main():
    report = Report()
    if have("PIL"):
        pillow(report)
    if have("cv2"):
        opencv(report)
    paths = [raw_file(photo(7)), raw_file(photo(7, matte=True)), raw_file(photo(11, matte=True))]
    try:
        for name, seconds in run_sharp(SHARP, *paths).items():
            report.add("sharp", name, seconds)
    finally:
        for path in paths:
            os.remove(path)
    report.finish()


if __name__ == "__main__":
    main()
