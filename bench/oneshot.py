#!/usr/bin/python3
"""One read of a file in a fresh process, ours beside Pillow and OpenCV.

  /usr/bin/python3 bench/oneshot.py [--build DIR] [--runs N] [--core N] [FILE...]

For each file (default: the files bench/file_bench.cpp leaves in
/tmp/pictorvane_files; run file_bench once first) and each side, N fresh
processes (default 5) each read the file once by name and report the
processor time of that read alone and the growth of their peak resident size
over the size just before it. Ours is `file_bench --read-once FILE` (the
library started, then ReadImage); the peers are python3 with the module
imported, then Image.open(FILE).load() or cv2.imread(FILE). So every side's
memory starts fresh: the pages of the decoded picture are new to the process,
and the file is in the page cache. Every process runs on one processor (the
last this process may use unless --core names another), OpenCV with one
thread. The table shows the best time and the median peak growth.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

FOLDER = "/tmp/pictorvane_files"

PEER = r"""
import json, resource, sys, time
path, peer = sys.argv[1], sys.argv[2]
if peer == "Pillow":
    from PIL import Image
    def read():
        with Image.open(path) as image:
            image.load()
            return image.size
else:
    import cv2
    cv2.setNumThreads(1)
    def read():
        return cv2.imread(path, cv2.IMREAD_COLOR).shape
with open("/proc/self/statm") as f:
    before = int(f.read().split()[1]) * resource.getpagesize()
start = time.process_time()
read()
seconds = time.process_time() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": seconds, "peak_growth": peak - before}))
"""


def run(args, core):
    result = subprocess.run(["taskset", "-c", str(core), *args], capture_output=True, text=True,
                            env=dict(os.environ, OMP_NUM_THREADS="1"))
    if result.returncode != 0 or not result.stdout.strip():
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("files", nargs="*")
    options = parser.parse_args()
    files = options.files or [os.path.join(FOLDER, name) for name in sorted(os.listdir(FOLDER))]
    ours = os.path.join(options.build, "bench", "file_bench")
    sides = [("ours", lambda path: [ours, "--read-once", path])]
    for peer in ["Pillow", "OpenCV"]:
        sides.append((peer, lambda path, peer=peer: [sys.executable, "-c", PEER, path, peer]))
    print(f"{'file':<16} {'size':>10}  " +
          "  ".join(f"{name + ' ms':>10} {name + ' MB':>10}" for name, _ in sides))
    for path in files:
        figures = {name: [] for name, _ in sides}
        # The sides take turns, so that a drift of the machine meets all.
        for _ in range(options.runs):
            for name, command in sides:
                found = run(command(path), options.core)
                if found is not None:
                    figures[name].append(found)
        cells = []
        for name, _ in sides:
            if figures[name]:
                cells.append(f"{min(f['seconds'] for f in figures[name]) * 1000:10.1f} "
                             f"{statistics.median(f['peak_growth'] for f in figures[name]) / 2**20:10.1f}")
            else:
                cells.append(f"{'-':>10} {'-':>10}")
        print(f"{os.path.basename(path):<16} {os.path.getsize(path):>10}  " + "  ".join(cells),
              flush=True)

if __name__ == "__main__":
    main()
