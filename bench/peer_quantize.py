#!/usr/bin/python3
"""Peer figure for bench/quantize_bench.cpp: Pillow's quantize(256) (median cut
with Floyd-Steinberg dithering) on the same 4000x3000 picture (bench/photo.h's,
seed 1), in processor time, the best of REPEAT (default 3). OpenCV and sharp
have no quantizer of their own to time apart from an encoder.

  /usr/bin/python3 bench/peer_quantize.py [REPEAT] [--json]
"""
from PIL import Image

from peer_common import Report, photo


def main():
    report = Report()
    repeat = int(report.args[0]) if report.args else 3
    image = Image.fromarray(photo(1))
    report.time("Pillow", "quantize 256", lambda: image.quantize(256), repeat)
    if not report.json:
        colors = len(image.quantize(256).getcolors(256))
        print(f"Pillow {Image.__version__}: {colors} colours")
    report.finish()


if __name__ == "__main__":
    main()
