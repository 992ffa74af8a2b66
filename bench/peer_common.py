"""What the peer scripts share: the benchmarks' picture, the timing and the
report (text for people, --json for bench/compare.py), and sharp through node.

The picture, as a numpy array: the same 4000 x 3000 gradients and noise
sequence as bench/photo.h (MakePhoto), built with whole-array arithmetic so it
takes a second rather than a minute.

  photo(seed=1)              rows x columns x 3, RGB, uint8
  photo(seed=7, matte=True)  rows x columns x 4, RGBA (alpha 245..10 across)

photo.h keeps opacity (0 is opaque); the RGBA form here holds alpha, 255 - opacity.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

COLUMNS, ROWS = 4000, 3000


def noise(count, seed):
    """The noise of photo.h's generator: ((state >> 16) & 7) - 4 after each step
    state = state * 1103515245 + 12345 (mod 2^32), for count steps."""
    a, c, mask = 1103515245, 12345, 0xFFFFFFFF
    states = np.empty(count, dtype=np.uint32)
    states[0] = (a * seed + c) & mask
    done, step_a, step_c = 1, a, c
    # Doubling: the states k..2k-1 are the states 0..k-1 moved on by k steps
    # (uint32 arithmetic wraps as the generator does).
    with np.errstate(over="ignore"):
        while done < count:
            take = min(done, count - done)
            np.multiply(states[:take], np.uint32(step_a), out=states[done:done + take])
            states[done:done + take] += np.uint32(step_c)
            step_a, step_c = (step_a * step_a) & mask, (step_a * step_c + step_c) & mask
            done += take
    return ((states >> 16) & 7).astype(np.int8) - 4


def _sample(value, grain):
    value = value * 255.0 + grain
    out = np.where(value > 0.0, np.floor(value + 0.5), 0.0)
    return np.where(value >= 255.0, 255.0, out).astype(np.uint8)


def photo(seed=1, matte=False):
    """The picture, kept in /tmp between runs (it is the same every time)."""
    path = f"/tmp/pictorvane_peer_photo_{seed}{'_matte' if matte else ''}.npy"
    try:
        return np.load(path)
    except (OSError, ValueError):
        pass
    made = make_photo(seed, matte)
    handle, scratch = tempfile.mkstemp(dir="/tmp", suffix=".npy")
    with os.fdopen(handle, "wb") as f:
        np.save(f, made)
    os.replace(scratch, path)
    return made


def make_photo(seed=1, matte=False, columns=COLUMNS, rows=ROWS):
    grain = noise(columns * rows, seed).reshape(rows, columns)
    u = (np.arange(columns, dtype=np.float64) / columns)[np.newaxis, :]
    v = (np.arange(rows, dtype=np.float64) / rows)[:, np.newaxis]
    planes = [_sample(0.5 + 0.5 * np.sin(6.0 * u + 2.0 * v), grain),
              _sample(0.3 + 0.6 * u * v, grain),
              _sample(0.5 + 0.4 * np.cos(4.0 * v - u), grain)]
    if matte:
        opacity = _sample(np.broadcast_to((10.0 + 235.0 * u) / 255.0, (rows, columns)), grain)
        planes.append(255 - opacity)
    return np.ascontiguousarray(np.dstack(planes))


def gif_frame(columns=4000, rows=3000, frame=0):
    """bench/gif_bench.cpp's palette picture: the indexes and the 256-entry
    palette (red i, green 255 - i, blue 7 i)."""
    y, x = np.mgrid[0:rows, 0:columns].astype(np.int64)
    indexes = ((x // 3 + (y // 2) * 5 + frame * 3 + ((x * y) >> 10)) & 255).astype(np.uint8)
    palette = [v for i in range(256) for v in (i, 255 - i, (i * 7) & 255)]
    return indexes, palette


def best(run, repeat=3, budget=1.0, most=10):
    """The best processor time of repeat calls of run, in seconds (the machine
    may be shared); quick rows run more often, up to most calls within budget
    seconds in all."""
    times = []
    while len(times) < repeat or (sum(times) < budget and len(times) < most):
        start = time.process_time()
        run()
        times.append(time.process_time() - start)
    return min(times)


def best_tool(args, repeat=3):
    """The best processor time of repeat runs of the program args (its own
    user and system time), in seconds."""
    times = []
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return min(times)


class Report:
    """Figures by peer and row. Printed as they come, or, with --json on the
    command line, as one JSON object {peer: {row: seconds}} at the end.
    --row=NAME (repeated) times only the rows named."""

    def __init__(self, argv=None):
        argv = sys.argv[1:] if argv is None else argv
        self.json = "--json" in argv
        self.rows = [a[len("--row="):] for a in argv if a.startswith("--row=")]
        self.args = [a for a in argv if a != "--json" and not a.startswith("--row=")]
        self.figures = {}
        # The sharp scripts read the same choice.
        os.environ["PICTORVANE_PEER_ROWS"] = json.dumps(self.rows)

    def wanted(self, row):
        return not self.rows or row in self.rows

    def add(self, peer, row, seconds):
        if seconds is None or not self.wanted(row):
            return
        self.figures.setdefault(peer, {})[row] = seconds
        if not self.json:
            print(f"{peer:<8} {row:<34} {seconds * 1000:9.1f} ms", flush=True)

    def time(self, peer, row, run, repeat=3):
        if not self.wanted(row):
            return
        try:
            self.add(peer, row, best(run, repeat))
        except Exception as error:  # a peer that cannot do a row is left out
            print(f"{peer} {row}: {error}", file=sys.stderr)

    def finish(self):
        if self.json:
            print(json.dumps(self.figures))


def have(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


# Prepended to every sharp script: one thread, no cache, and best(make), which
# resolves to the best process CPU time (user + system, every thread) of a few
# runs of make(), an async function (more of them for a quick row, as best()).
SHARP_PRELUDE = r"""
const sharp = require('sharp');
sharp.concurrency(1);
sharp.cache(false);
const fs = require('fs');
const args = process.argv.slice(1);
async function best(make, repeat = 3, budget = 1.0, most = 10) {
  const times = [];
  let spent = 0;
  while (times.length < repeat || (spent < budget && times.length < most)) {
    const start = process.cpuUsage();
    await make();
    const used = process.cpuUsage(start);
    times.push((used.user + used.system) / 1e6);
    spent += times[times.length - 1];
  }
  return Math.min(...times);
}
const wantedRows = JSON.parse(process.env.PICTORVANE_PEER_ROWS || '[]');
async function timeRows(rows, repeat = 3) {
  const out = {};
  for (const [name, make] of rows) {
    if (wantedRows.length && !wantedRows.includes(name))
      continue;
    try {
      out[name] = await best(make, repeat);
    } catch (error) {
      console.error('sharp ' + name + ': ' + error.message);
    }
  }
  console.log(JSON.stringify(out));
}
"""


def run_sharp(script, *args, timeout=900):
    """Runs a sharp script under node; its last output line is JSON {row: seconds}.
    An empty dict when node or sharp is missing or the script fails."""
    env = dict(os.environ, UV_THREADPOOL_SIZE="1", VIPS_CONCURRENCY="1")
    env.setdefault("NODE_PATH", os.path.expanduser("~/.cache/pictorvane-peers/node_modules"))
    try:
        result = subprocess.run(["node", "-e", SHARP_PRELUDE + script, "--", *map(str, args)],
                                capture_output=True, text=True, timeout=timeout, env=env)
    except (OSError, subprocess.TimeoutExpired) as error:
        print(f"sharp: {error}", file=sys.stderr)
        return {}
    if result.returncode != 0 or not result.stdout.strip():
        print(f"sharp: {result.stderr.strip()[-400:]}", file=sys.stderr)
        return {}
    sys.stderr.write(result.stderr)
    return json.loads(result.stdout.strip().splitlines()[-1])


def raw_file(array):
    """array's bytes in a temporary file (for sharp); the caller removes it."""
    handle, path = tempfile.mkstemp(prefix="pictorvane_peer_", suffix=".raw")
    with os.fdopen(handle, "wb") as f:
        f.write(np.ascontiguousarray(array).tobytes())
    return path
