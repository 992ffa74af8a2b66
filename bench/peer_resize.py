#!/usr/bin/python3
"""Peer figures for bench/resize_bench: Pillow, OpenCV and sharp on the same
4000 x 3000 picture, single-threaded, in processor time. Run resize_bench first (it leaves the RGB
samples in /tmp/pictorvane_photo.rgb), then:

  /usr/bin/python3 bench/peer_resize.py

Rows (ours in resize_bench):
  Lanczos to 1000x750 (ResizeLanczosDown), Lanczos to 8000x6000 (ResizeLanczosUp),
  Triangle to 1000x750 (ResizeTriangleDown), Mitchell 2x (ResizeMitchellDouble),
  rotate 30 degrees (Rotate30), flip (Flip), crop 2000x1500+1000+750 (Crop).
A peer that is not installed is left out. sharp runs through node when the
module resolves (npm install sharp in a scratch folder, NODE_PATH pointing at it).
"""
import json
import os
import subprocess
import time
import timeit

W, H = 4000, 3000
SOURCE = "/tmp/pictorvane_photo.rgb"


def best(statement, number=1, repeat=3):
    # Processor time, as resize_bench's CPU column: the machine may be shared.
    return min(timeit.repeat(statement, number=number, repeat=repeat,
                             timer=time.process_time)) / number


def report(peer, name, seconds):
    print(f"{peer:<8} {name:<22} {seconds * 1000:9.1f} ms")


def pillow(data):
    try:
        from PIL import Image
    except ImportError:
        return
    im = Image.frombytes("RGB", (W, H), data)
    rows = [
        ("lanczos 1000x750", lambda: im.resize((1000, 750), Image.LANCZOS)),
        ("lanczos 8000x6000", lambda: im.resize((8000, 6000), Image.LANCZOS)),
        ("triangle 1000x750", lambda: im.resize((1000, 750), Image.BILINEAR)),
        ("bicubic 2x", lambda: im.resize((8000, 6000), Image.BICUBIC)),
        ("rotate 30", lambda: im.rotate(-30, Image.BILINEAR, expand=True)),
        ("flip", lambda: im.transpose(Image.Transpose.FLIP_TOP_BOTTOM)),
        ("crop", lambda: im.crop((1000, 750, 3000, 2250)).load()),
    ]
    for name, run in rows:
        report("Pillow", name, best(run))


def opencv(data):
    try:
        import cv2
        import numpy
    except ImportError:
        return
    cv2.setNumThreads(1)
    im = numpy.frombuffer(data, dtype=numpy.uint8).reshape(H, W, 3)
    matrix = cv2.getRotationMatrix2D((W / 2, H / 2), -30, 1.0)
    rows = [
        ("lanczos 1000x750", lambda: cv2.resize(im, (1000, 750), interpolation=cv2.INTER_LANCZOS4)),
        ("lanczos 8000x6000", lambda: cv2.resize(im, (8000, 6000), interpolation=cv2.INTER_LANCZOS4)),
        ("triangle 1000x750", lambda: cv2.resize(im, (1000, 750), interpolation=cv2.INTER_AREA)),
        ("bicubic 2x", lambda: cv2.resize(im, (8000, 6000), interpolation=cv2.INTER_CUBIC)),
        ("rotate 30", lambda: cv2.warpAffine(im, matrix, (5000, 4600))),
        ("flip", lambda: cv2.flip(im, 0)),
        ("crop", lambda: im[750:2250, 1000:3000].copy()),
    ]
    for name, run in rows:
        report("OpenCV", name, best(run))


SHARP = r"""
const sharp = require('sharp');
sharp.concurrency(1);
sharp.cache(false);
const fs = require('fs');
const data = fs.readFileSync(process.argv[process.argv.length - 1]);
const raw = {raw: {width: 4000, height: 3000, channels: 3}};
const rows = [
  ['lanczos 1000x750', () => sharp(data, raw).resize(1000, 750, {kernel: 'lanczos3'})],
  ['lanczos 8000x6000', () => sharp(data, raw).resize(8000, 6000, {kernel: 'lanczos3'})],
  ['triangle 1000x750', () => sharp(data, raw).resize(1000, 750, {kernel: 'linear'})],
  ['bicubic 2x', () => sharp(data, raw).resize(8000, 6000, {kernel: 'cubic'})],
  ['rotate 30', () => sharp(data, raw).rotate(30)],
  ['flip', () => sharp(data, raw).flip()],
  ['crop', () => sharp(data, raw).extract({left: 1000, top: 750, width: 2000, height: 1500})],
];
(async () => {
  const out = {};
  for (const [name, make] of rows) {
    let best = Infinity;
    for (let i = 0; i < 3; i++) {
      const start = process.cpuUsage();
      await make().raw().toBuffer();
      const used = process.cpuUsage(start);
      best = Math.min(best, (used.user + used.system) / 1e6);
    }
    out[name] = best;
  }
  console.log(JSON.stringify(out));
})();
"""


def sharp():
    try:
        result = subprocess.run(["node", "-e", SHARP, SOURCE], capture_output=True, text=True,
                                timeout=600, env=dict(os.environ, UV_THREADPOOL_SIZE="1"))
    except (OSError, subprocess.TimeoutExpired):
        return
    if result.returncode != 0:
        return
    for name, seconds in json.loads(result.stdout).items():
        report("sharp", name, seconds)


def main():
    with open(SOURCE, "rb") as f:
        data = f.read()
    pillow(data)
    opencv(data)
    sharp()


if __name__ == "__main__":
    main()
