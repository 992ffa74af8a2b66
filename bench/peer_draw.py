#!/usr/bin/python3
"""Peer figures for bench/draw_bench: Pillow, OpenCV and sharp on the same
shapes, single-threaded, in processor time (the best of three):

  /usr/bin/python3 bench/peer_draw.py [--json]

Rows (ours in draw_bench):
  polygon fill + stroke (BM_PolygonFillAndStroke): 1000 vertices on a
    2000x2000 canvas, red fill, blue stroke 3 wide;
  polygon 200 fill (BM_PolygonFill/200): an antialiased fill of a 200-vertex
    star on a white 4000x3000 canvas (Pillow's fill is not antialiased);
  flood fill (BM_FloodFill): a white 4000x3000 canvas in a black frame,
    filled from its centre;
  affine (BM_DrawAffineImage): a 2000x2000 picture (the top left of
    bench/photo.h's) turned 30 degrees, scaled by 0.8 and moved by (1000, 200)
    onto a 3000x3000 canvas, nearest neighbour.
A peer that is not installed is left out. sharp renders the polygon as SVG
and the affine draw with affine() (onto its own bounding box, not a canvas);
it has no flood fill. It runs through node when the module resolves: NODE_PATH
(default ~/.cache/pictorvane-peers/node_modules).
"""
import math
import os
import time

import numpy as np

from peer_common import Report, have, photo, raw_file, run_sharp

ANGLE = math.radians(30)
# Output = A * source + t.
FORWARD = (0.8 * math.cos(ANGLE), -0.8 * math.sin(ANGLE), 1000,
           0.8 * math.sin(ANGLE), 0.8 * math.cos(ANGLE), 200)


def polygon_points():
    points = []
    for i in range(1000):
        angle = 2 * math.pi * i / 1000
        radius = 600 + 300 * math.sin(7 * angle)
        points.append((1000 + radius * math.cos(angle), 1000 + radius * math.sin(angle)))
    return points


def star_points(count=200):
    """draw_bench's star: radii 1400 and 500 in turn around (2000, 1500)."""
    points = []
    for i in range(count):
        angle = 2 * math.pi * i / count
        radius = 1400 if i % 2 == 0 else 500
        points.append((2000 + radius * math.cos(angle), 1500 + radius * math.sin(angle)))
    return points


def best_of_fresh(setup, run, repeat=3):
    """The best processor time of run(setup()), the setup not timed."""
    times = []
    for _ in range(repeat):
        made = setup()
        start = time.process_time()
        run(made)
        times.append(time.process_time() - start)
    return min(times)


def pillow(report, source):
    from PIL import Image, ImageDraw
    points = polygon_points()

    def polygon():
        im = Image.new("RGB", (2000, 2000), "white")
        ImageDraw.Draw(im).polygon(points, fill="red", outline="blue", width=3)

    report.time("Pillow", "polygon fill + stroke", polygon)
    star = star_points()
    # Pillow has no antialiased polygon fill: its plain fill stands in.
    report.time("Pillow", "polygon 200 fill", lambda: ImageDraw.Draw(
        Image.new("RGB", (4000, 3000), "white")).polygon(star, fill="red"))

    def frame():
        im = Image.new("RGB", (4000, 3000), "white")
        ImageDraw.Draw(im).rectangle((10, 10, 3989, 2989), outline="black")
        return im

    # Pillow's flood fill is written in Python and takes many seconds: once.
    if report.wanted("flood fill"):
        report.add("Pillow", "flood fill", best_of_fresh(
            frame, lambda im: ImageDraw.floodfill(im, (2000, 1500), (0, 0, 255)), 1))

    picture = Image.fromarray(source)
    sx, rx, tx, ry, sy, ty = FORWARD
    # Pillow takes the inverse map: output (x, y) -> source coordinates.
    det = sx * sy - rx * ry
    inverse = (sy / det, -rx / det, (rx * ty - sy * tx) / det,
               -ry / det, sx / det, (ry * tx - sx * ty) / det)

    def affine():
        picture.transform((3000, 3000), Image.AFFINE, inverse, Image.NEAREST, fillcolor="white")

    report.time("Pillow", "affine", affine)


def opencv(report, source):
    import cv2
    cv2.setNumThreads(1)
    points = np.array(polygon_points(), dtype=np.float64)
    # Fixed point with 8 fractional bits keeps the sub-pixel vertices.
    fixed = np.round(points * 256).astype(np.int32).reshape(-1, 1, 2)

    def polygon():
        canvas = np.full((2000, 2000, 3), 255, np.uint8)
        cv2.fillPoly(canvas, [fixed], (255, 0, 0), cv2.LINE_AA, 8)
        cv2.polylines(canvas, [fixed], True, (0, 0, 255), 3, cv2.LINE_AA, 8)

    report.time("OpenCV", "polygon fill + stroke", polygon)
    star = np.round(np.array(star_points(), dtype=np.float64) * 256).astype(np.int32)
    star = star.reshape(-1, 1, 2)

    def star_fill():
        canvas = np.full((3000, 4000, 3), 255, np.uint8)
        cv2.fillPoly(canvas, [star], (255, 0, 0), cv2.LINE_AA, 8)

    report.time("OpenCV", "polygon 200 fill", star_fill)

    def frame():
        canvas = np.full((3000, 4000, 3), 255, np.uint8)
        cv2.rectangle(canvas, (10, 10), (3989, 2989), (0, 0, 0), 1)
        return canvas

    if report.wanted("flood fill"):
        report.add("OpenCV", "flood fill", best_of_fresh(
            frame, lambda canvas: cv2.floodFill(canvas, None, (2000, 1500), (0, 0, 255))))
    matrix = np.array([FORWARD[0:3], FORWARD[3:6]], dtype=np.float64)

    def affine():
        canvas = np.full((3000, 3000, 3), 255, np.uint8)
        cv2.warpAffine(source, matrix, (3000, 3000), canvas, cv2.INTER_NEAREST,
                       cv2.BORDER_TRANSPARENT)

    report.time("OpenCV", "affine", affine)


SHARP = r"""
const points = [];
for (let i = 0; i < 1000; i++) {
  const a = 2 * Math.PI * i / 1000, r = 600 + 300 * Math.sin(7 * a);
  points.push((1000 + r * Math.cos(a)).toFixed(3) + ',' + (1000 + r * Math.sin(a)).toFixed(3));
}
const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="2000" height="2000">' +
  '<rect width="2000" height="2000" fill="white"/><polygon points="' + points.join(' ') +
  '" fill="red" stroke="blue" stroke-width="3"/></svg>');
const star = [];
for (let i = 0; i < 200; i++) {
  const a = 2 * Math.PI * i / 200, r = i % 2 == 0 ? 1400 : 500;
  star.push((2000 + r * Math.cos(a)).toFixed(3) + ',' + (1500 + r * Math.sin(a)).toFixed(3));
}
const starSvg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="3000">' +
  '<rect width="4000" height="3000" fill="white"/><polygon points="' + star.join(' ') +
  '" fill="red"/></svg>');
const source = fs.readFileSync(args[0]);
const a = 30 * Math.PI / 180;
timeRows([
  ['polygon fill + stroke', () => sharp(svg).raw().toBuffer()],
  ['polygon 200 fill', () => sharp(starSvg).raw().toBuffer()],
  ['affine', () => sharp(source, {raw: {width: 2000, height: 2000, channels: 3}})
      .affine([0.8 * Math.cos(a), -0.8 * Math.sin(a), 0.8 * Math.sin(a), 0.8 * Math.cos(a)],
              {interpolator: sharp.interpolators.nearest}).raw().toBuffer()],
]);
"""


def main():
    report = Report()
    source = np.ascontiguousarray(photo(1)[:2000, :2000])
    if have("PIL"):
        pillow(report, source)
    if have("cv2"):
        opencv(report, source)
    path = raw_file(source)
    try:
        for name, seconds in run_sharp(SHARP, path).items():
            report.add("sharp", name, seconds)
    finally:
        os.remove(path)
    report.finish()


if __name__ == "__main__":
    main()
