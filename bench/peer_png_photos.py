#!/usr/bin/python3
"""PNG encoding of real photographs, ours beside Pillow: size and time of each.

  /usr/bin/python3 bench/peer_png_photos.py [--build DIR] [--before DIR]
      [--quality Q] [--count N] [--core N] [--only NAME,...]

The pictures are made here once and kept in /tmp/pictorvane_png_photos: the
big photo (scikit-image's motorcycle_left enlarged to 4000x3000 with Pillow's
Lanczos filter, uniform integer grain in [-6, 6] added with a fixed seed,
clipped), scikit-image's colour and gray samples and SciPy's raccoon and
staircase, each saved by Pillow at deflate level 6.

Ours: DIR/bench/png_bench --encode (a Release build, default build-rel),
which reads the file and encodes it N times (default 5) at quality Q (default
65: deflate level 6, adaptive filters for colour); Pillow: Image.save with
compress_level Q / 10, N times in this process. Both run on one processor
(the last this process may use unless --core names another); the figures are
processor time, "fresh" the first call of the process and "warm" the median of
the others. --before DIR adds the same from a second build (an older tree,
with this png_bench.cpp copied in where it has no --encode).
Every file we write is decoded by Pillow and compared with the picture.
"""
import argparse
import io
import os
import statistics
import subprocess
import sys
import time
import warnings

FOLDER = "/tmp/pictorvane_png_photos"
SAMPLES = ["astronaut", "coffee", "chelsea", "rocket", "hubble_deep_field", "retina",
           "immunohistochemistry", "camera", "moon"]


def make_pictures():
    """The pictures as name -> path, made on the first run."""
    import numpy as np
    from PIL import Image
    names = ["bigphoto", "motorcycle"] + SAMPLES + ["raccoon", "staircase"]
    paths = {name: os.path.join(FOLDER, name + ".png") for name in names}
    if all(os.path.exists(path) for path in paths.values()):
        return paths
    os.makedirs(FOLDER, exist_ok=True)
    warnings.simplefilter("ignore")
    import scipy.misc
    import skimage.data as data
    motorcycle = data.stereo_motorcycle()[0]
    pictures = {"motorcycle": motorcycle,
                "raccoon": scipy.misc.face(),
                "staircase": scipy.misc.ascent().astype(np.uint8)}
    for name in SAMPLES:
        pictures[name] = getattr(data, name)()
    big = np.asarray(Image.fromarray(motorcycle).resize((4000, 3000), Image.LANCZOS))
    grain = np.random.default_rng(83).integers(-6, 7, size=big.shape, dtype=np.int16)
    pictures["bigphoto"] = np.clip(big.astype(np.int16) + grain, 0, 255).astype(np.uint8)
    for name, pixels in pictures.items():
        Image.fromarray(pixels).save(paths[name] + ".tmp", "PNG", compress_level=6)
        os.replace(paths[name] + ".tmp", paths[name])
    return paths


def ours(build, path, out, quality, count, core):
    """(bytes, fresh ms, warm ms) of our encoder, or None."""
    program = os.path.join(build, "bench", "png_bench")
    result = subprocess.run(["taskset", "-c", str(core), program, "--encode", path, out,
                             str(quality), str(count)], capture_output=True, text=True)
    if result.returncode != 0:
        print(f"{program}: {result.stderr.strip()}", file=sys.stderr)
        return None
    words = result.stdout.split()
    times = [float(word) for word in words[3:]]
    return int(words[1]), times[0], statistics.median(times[1:] or times)


def pillow(image, level, count):
    """(bytes, fresh ms, warm ms) of Pillow's encoder."""
    times, size = [], 0
    for _ in range(count):
        out = io.BytesIO()
        start = time.process_time()
        image.save(out, "PNG", compress_level=level)
        times.append((time.process_time() - start) * 1000)
        size = len(out.getvalue())
    return size, times[0], statistics.median(times[1:] or times)


def same_pixels(path, image):
    from PIL import Image
    with Image.open(path) as written:
        written.load()
        return written.mode == image.mode and written.tobytes() == image.tobytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-rel")
    parser.add_argument("--before")
    parser.add_argument("--quality", type=int, default=65)
    parser.add_argument("--count", type=int, default=5)
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--only", help="pictures to run, by name, comma-separated")
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.core})
    from PIL import Image
    paths = make_pictures()
    names = args.only.split(",") if args.only else list(paths)
    builds = [("before", args.before)] if args.before else []
    builds.append(("ours", args.build))
    level = min(args.quality // 10, 9)
    print(f"quality {args.quality} (Pillow compress_level {level}), {args.count} encodes each, "
          f"processor {args.core}; bytes, fresh/warm ms, size and warm time as ratios to "
          f"Pillow's")
    for name in names:
        with Image.open(paths[name]) as image:
            image.load()
        row = [f"{name:<21}{image.width:>5}x{image.height:<5}"]
        theirs = pillow(image, level, args.count)
        for label, build in builds:
            out = os.path.join(FOLDER, f"{name}.{label}.q{args.quality}.png")
            got = ours(build, paths[name], out, args.quality, args.count, args.core)
            if got is None:
                row.append(f"{label} failed")
                continue
            size, fresh, warm = got
            same = "" if same_pixels(out, image) else " PIXELS DIFFER"
            row.append(f"{label} {size:>9} {fresh:7.0f}/{warm:<7.0f} "
                       f"({size / theirs[0]:.4f}, {warm / theirs[2]:.2f}x){same}")
        row.append(f"Pillow {theirs[0]:>9} {theirs[1]:7.0f}/{theirs[2]:<7.0f}")
        print("  ".join(row), flush=True)


if __name__ == "__main__":
    main()
