#!/usr/bin/python3
"""Peer figures for bench/resize_bench: Pillow, OpenCV and sharp on the same
4000 x 3000 picture (bench/photo.h's, seed 1), single-threaded, in processor
time (the best of three):

  /usr/bin/python3 bench/peer_resize.py [--json]

Rows (ours in resize_bench):
  Lanczos to 1000x750 (ResizeLanczosDown), Lanczos to 8000x6000 (ResizeLanczosUp),
  Triangle to 1000x750 (ResizeTriangleDown), Mitchell 2x (ResizeMitchellDouble;
  Pillow and OpenCV have no Mitchell filter and use bicubic), rotate 30 degrees
  (Rotate30), flip (Flip), crop 2000x1500+1000+750 (Crop).
A peer that is not installed is left out. sharp runs through node when the
module resolves (NODE_PATH, default ~/.cache/pictorvane-peers/node_modules).
"""
import os

from peer_common import COLUMNS as W, ROWS as H, Report, have, photo, raw_file, run_sharp


def pillow(report, array):
    from PIL import Image
    im = Image.fromarray(array)
    rows = [
        ("lanczos 1000x750", lambda: im.resize((1000, 750), Image.LANCZOS)),
        ("lanczos 8000x6000", lambda: im.resize((8000, 6000), Image.LANCZOS)),
        ("triangle 1000x750", lambda: im.resize((1000, 750), Image.BILINEAR)),
        ("mitchell 2x", lambda: im.resize((8000, 6000), Image.BICUBIC)),
        ("rotate 30", lambda: im.rotate(-30, Image.BILINEAR, expand=True)),
        ("flip", lambda: im.transpose(Image.Transpose.FLIP_TOP_BOTTOM)),
        ("crop", lambda: im.crop((1000, 750, 3000, 2250)).load()),
    ]
    for name, run in rows:
        report.time("Pillow", name, run)


def opencv(report, im):
    import cv2
    cv2.setNumThreads(1)
    matrix = cv2.getRotationMatrix2D((W / 2, H / 2), -30, 1.0)
    rows = [
        ("lanczos 1000x750", lambda: cv2.resize(im, (1000, 750), interpolation=cv2.INTER_LANCZOS4)),
        ("lanczos 8000x6000", lambda: cv2.resize(im, (8000, 6000), interpolation=cv2.INTER_LANCZOS4)),
        ("triangle 1000x750", lambda: cv2.resize(im, (1000, 750), interpolation=cv2.INTER_AREA)),
        ("mitchell 2x", lambda: cv2.resize(im, (8000, 6000), interpolation=cv2.INTER_CUBIC)),
        ("rotate 30", lambda: cv2.warpAffine(im, matrix, (5000, 4600))),
        ("flip", lambda: cv2.flip(im, 0)),
        ("crop", lambda: im[750:2250, 1000:3000].copy()),
    ]
    for name, run in rows:
        report.time("OpenCV", name, run)


SHARP = r"""
const data = fs.readFileSync(args[0]);
const raw = {raw: {width: 4000, height: 3000, channels: 3}};
timeRows([
  ['lanczos 1000x750', () => sharp(data, raw).resize(1000, 750, {kernel: 'lanczos3'}).raw().toBuffer()],
  ['lanczos 8000x6000', () => sharp(data, raw).resize(8000, 6000, {kernel: 'lanczos3'}).raw().toBuffer()],
  ['triangle 1000x750', () => sharp(data, raw).resize(1000, 750, {kernel: 'linear'}).raw().toBuffer()],
  ['mitchell 2x', () => sharp(data, raw).resize(8000, 6000, {kernel: 'mitchell'}).raw().toBuffer()],
  ['rotate 30', () => sharp(data, raw).rotate(30).raw().toBuffer()],
  ['flip', () => sharp(data, raw).flip().raw().toBuffer()],
  ['crop', () => sharp(data, raw).extract({left: 1000, top: 750, width: 2000, height: 1500}).raw().toBuffer()],
]);
"""


def main():
    report = Report()
    array = photo(1)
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
