#!/usr/bin/python3
"""One read, and one ping, of a file in a fresh process, ours beside Pillow and OpenCV.

  /usr/bin/python3 bench/oneshot.py [--build DIR] [--runs N] [--core N] [FILE...]

For each file (default: the files bench/file_bench.cpp leaves in
/tmp/pictorvane_files; run file_bench once first; a photograph saved by
Pillow shows what a user's files cost) and each side, N fresh processes
(default 9) each ping or read the file once by name and report the wall and
processor time of that call alone, the bytes the process had from read calls
meanwhile (the file's bytes it fetched), its page faults and the growth of its
peak resident size over the size just before it. Ours is `file_bench
--ping-once FILE` and `--read-once FILE` (the library started, then
PingImage or ReadImage); the peers are python3 with the module imported, then
Image.open(FILE) (the header: Pillow's ping), Image.open(FILE).load() or
cv2.imread(FILE). So every side's memory starts fresh: the pages of the
decoded picture are new to the process, and the file is in the page cache.
Every process runs on one processor (the last this process may use unless
--core names another), OpenCV with one thread. The table shows medians, and
our ping and read as a fraction of Pillow's open and open+load.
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
if peer.startswith("Pillow"):
    from PIL import Image
    def read():
        with Image.open(path) as image:
            if peer == "Pillow":
                image.load()
            return image.size
else:
    import cv2
    cv2.setNumThreads(1)
    def read():
        return cv2.imread(path, cv2.IMREAD_COLOR).shape
def fetched():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0
def faults():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_minflt + usage.ru_majflt
with open("/proc/self/statm") as f:
    before = int(f.read().split()[1]) * resource.getpagesize()
faults_before, read_before = faults(), fetched()
wall = time.perf_counter()
start = time.process_time()
read()
seconds = time.process_time() - start
wall = time.perf_counter() - wall
read_bytes, fault_count = fetched() - read_before, faults() - faults_before
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": seconds, "wall": wall, "peak_growth": peak - before,
                  "read_bytes": read_bytes, "faults": fault_count}))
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
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--json", help="also write every run's figures to this file")
    parser.add_argument("files", nargs="*")
    options = parser.parse_args()
    files = options.files or [os.path.join(FOLDER, name) for name in sorted(os.listdir(FOLDER))]
    ours = os.path.join(options.build, "bench", "file_bench")
    sides = [("ping", lambda path: [ours, "--ping-once", path]),
             ("read", lambda path: [ours, "--read-once", path])]
    for peer, name in [("Pillow-open", "Pillow open"), ("Pillow", "Pillow load"),
                       ("OpenCV", "OpenCV")]:
        sides.append((name, lambda path, peer=peer: [sys.executable, "-c", PEER, path, peer]))
    print(f"{'file':<14} {'side':<12} {'wall ms':>8} {'cpu ms':>8} {'fetched MB':>10} "
          f"{'faults':>7} {'peak MB':>8}")
    everything = {}
    for path in files:
        figures = {name: [] for name, _ in sides}
        # The sides take turns, so that a drift of the machine meets all.
        for _ in range(options.runs):
            for name, command in sides:
                found = run(command(path), options.core)
                if found is not None:
                    figures[name].append(found)
        everything[path] = figures
        median = {}
        for name, _ in sides:
            runs = figures[name]
            if not runs:
                print(f"{os.path.basename(path):<14} {name:<12} {'-':>8}")
                continue
            m = {key: statistics.median(f[key] for f in runs)
                 for key in ["wall", "seconds", "read_bytes", "faults", "peak_growth"]}
            median[name] = m
            print(f"{os.path.basename(path):<14} {name:<12} {m['wall'] * 1000:8.2f} "
                  f"{m['seconds'] * 1000:8.2f} {m['read_bytes'] / 2**20:10.2f} "
                  f"{m['faults']:7.0f} {m['peak_growth'] / 2**20:8.1f}")
        if "ping" in median and "Pillow open" in median:
            print(f"{'':<14} ping / Pillow open      {median['ping']['wall'] / median['Pillow open']['wall']:.2f}")
        if "read" in median and "Pillow load" in median:
            print(f"{'':<14} read / Pillow open+load {median['read']['wall'] / median['Pillow load']['wall']:.2f}",
                  flush=True)
    if options.json:
        with open(options.json, "w") as out:
            json.dump(everything, out)


if __name__ == "__main__":
    main()
