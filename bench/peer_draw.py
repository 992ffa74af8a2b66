#!/usr/bin/python3
"""Peer figures for bench/draw_bench: Pillow and sharp on the same shapes,
single-threaded, in processor time: Pillow's of this process, sharp's of
its node process around each call (module loading left out):

  /usr/bin/python3 bench/peer_draw.py [--no-flood]

(--no-flood leaves out Pillow's flood fill, which takes about a minute.)

Rows (ours in draw_bench):
  polygon fill + stroke (BM_PolygonFillAndStroke): 1000 vertices on a
    2000x2000 canvas, red fill, blue stroke 3 wide;
  flood fill (BM_FloodFill): a white 4000x3000 canvas in a black frame,
    filled red from its centre;
  affine (BM_DrawAffineImage): a 2000x2000 picture turned 30 degrees,
    scaled by 0.8 and moved by (1000, 200) onto a 3000x3000 canvas, nearest
    neighbour.
A peer that is not installed is left out. sharp renders the polygon as SVG
and the affine draw with affine(); it has no flood fill. It runs through node
when the module resolves: NODE_PATH (default ~/.cache/pictorvane-peers/node_modules).
"""
import math
import os
import subprocess
import sys
import time
import timeit


def best(statement, number=1, repeat=3):
    return min(timeit.repeat(statement, number=number, repeat=repeat,
                             timer=time.process_time)) / number


def report(peer, name, seconds):
    print(f"{peer:<8} {name:<24} {seconds * 1000:9.1f} ms")


def polygon_points():
    points = []
    for i in range(1000):
        angle = 2 * math.pi * i / 1000
        radius = 600 + 300 * math.sin(7 * angle)
        points.append((1000 + radius * math.cos(angle), 1000 + radius * math.sin(angle)))
    return points


def pillow():
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        return
    points = polygon_points()

    def polygon():
        im = Image.new("RGB", (2000, 2000), "white")
        ImageDraw.Draw(im).polygon(points, fill="red", outline="blue", width=3)

    report("Pillow", "polygon fill + stroke", best(polygon))

    def flood_setup():
        im = Image.new("RGB", (4000, 3000), "white")
        ImageDraw.Draw(im).rectangle((10, 10, 3989, 2989), outline="black")
        return im

    times = []
    for _ in range(0 if "--no-flood" in sys.argv else 3):
        im = flood_setup()
        start = time.process_time()
        ImageDraw.floodfill(im, (2000, 1500), (255, 0, 0))
        times.append(time.process_time() - start)
    if times:
        report("Pillow", "flood fill", min(times))

    source = Image.effect_noise((2000, 2000), 64).convert("RGB")
    a = math.radians(30)
    sx, rx, ry, sy, tx, ty = (0.8 * math.cos(a), 0.8 * math.sin(a), -0.8 * math.sin(a),
                              0.8 * math.cos(a), 1000, 200)
    # Pillow takes the inverse map: output (x, y) -> source coordinates.
    det = sx * sy - rx * ry
    inverse = (sy / det, -ry / det, (ry * ty - sy * tx) / det,
               -rx / det, sx / det, (rx * tx - sx * ty) / det)
    report("Pillow", "affine 2000 -> 3000", best(
        lambda: source.transform((3000, 3000), Image.AFFINE, inverse, Image.NEAREST)))


SHARP = r"""
const sharp = require('sharp');
sharp.concurrency(1);
sharp.cache(false);
const points = [];
for (let i = 0; i < 1000; i++) {
  const a = 2 * Math.PI * i / 1000, r = 600 + 300 * Math.sin(7 * a);
  points.push((1000 + r * Math.cos(a)).toFixed(3) + ',' + (1000 + r * Math.sin(a)).toFixed(3));
}
const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="2000" height="2000">' +
  '<rect width="2000" height="2000" fill="white"/><polygon points="' + points.join(' ') +
  '" fill="red" stroke="blue" stroke-width="3"/></svg>');
const source = Buffer.alloc(2000 * 2000 * 3, 90);
const a = 30 * Math.PI / 180;
const rows = [
  ['polygon fill + stroke', () => sharp(svg).raw().toBuffer()],
  ['affine 2000 -> 3000', () => sharp(source, {raw: {width: 2000, height: 2000, channels: 3}})
      .affine([0.8 * Math.cos(a), -0.8 * Math.sin(a), 0.8 * Math.sin(a), 0.8 * Math.cos(a)],
              {interpolator: sharp.interpolators.nearest}).raw().toBuffer()],
];
(async () => {
  for (const [name, run] of rows) {
    // Processor time of the whole node process (its worker threads included)
    // around the call alone: the module is loaded before the first one.
    let best = Infinity;
    for (let i = 0; i < 3; i++) {
      const start = process.cpuUsage();
      await run();
      const used = process.cpuUsage(start);
      best = Math.min(best, (used.user + used.system) / 1e3);
    }
    console.log('sharp    ' + name.padEnd(24) + ' ' + best.toFixed(1).padStart(9) + ' ms');
  }
})();
"""


def sharp():
    env = dict(os.environ)
    env.setdefault("NODE_PATH", os.path.expanduser("~/.cache/pictorvane-peers/node_modules"))
    env["VIPS_CONCURRENCY"] = "1"
    try:
        subprocess.run(["node", "-e", SHARP], env=env, check=True)
    except (OSError, subprocess.CalledProcessError):
        pass


if __name__ == "__main__":
    pillow()
    sharp()
