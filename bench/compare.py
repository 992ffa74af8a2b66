#!/usr/bin/python3
"""Our benchmark rows beside Pillow, OpenCV and sharp, in one run, as ratios.

  /usr/bin/python3 bench/compare.py [--build DIR] [--before DIR] [FILTER]

Ours: the Google Benchmark programs of a Release build (DIR, default
build-bench), run with --benchmark_format=json and a filter; the figure is the
processor time (the CPU column), the best of the repetitions. The peers: the
bench/peer_*.py scripts run with --json, which report the best processor time
of a few runs (process CPU time under node for sharp), all single-threaded. A
peer that is missing or cannot do a row shows "-". Every program runs on one
processor, the last this process may use unless --core N names another, so
that ours and the peers meet the same caches and none moves between cores.

--before DIR adds a second build (made from an older commit, for instance
`git worktree add --detach ../before COMMIT` and a Release build-bench there):
every row then shows before, after and the peers, and the outputs of the two
builds are compared. The output check (skipped with --no-check) builds
bench/compare_outputs.cpp against each build's library, which writes the
encoders' files (PNG, JPEG, GIF, TIFF LZW, PS2 LZW) and checksums the pixels
of each operation; files are compared byte for byte, and by decoded pixels
where the bytes differ.

FILTER (a regular expression, case ignored) keeps the rows whose name or
benchmark name it matches. --repetitions N (default 3) and --min-time SECONDS
(default 0.1) set how long our rows run; --json FILE also saves the figures;
--keep keeps the output files (their folder is printed). --passes chooses the
fresh pass (glibc's defaults), the warm pass (freed memory kept, WARM_ENV, on
every side) or both, the default; each prints its own table. --rounds N
(default 1) runs each pass N times over, ours and the peers in turn, and keeps
every figure's best round: on a shared machine the speed of a processor drifts
over minutes and from one process to the next, and rounds give both sides the
same chances. The passes take turns within each round (fresh then warm, warm
then fresh in the next round), so that a drift does not land on one pass
only. --interleave runs row by row, ours and then the row's peers, in place
of all our rows and then all the peers'. --width avx2 (or plain) holds our
kernels to that width (QUARLE_BENCH_KERNEL_WIDTH, read by bench_hooks.cpp), so
that a machine with AVX-512 also measures the forms a processor without it
takes; a --before build whose programs do not read the switch has them linked
anew with this tree's bench_hooks.cpp (in the scratch folder).

How memory starts, on each side. Ours: each program makes its picture once
(filter_bench inside its first timed call, so that the first repetition is
never the best), then times repeated calls in one process; the library keeps
the pixel memory of freed images (its pixel pool, a few mapped blocks) and
hands it out again, so from the second call on, in both passes, images land
on pages already touched; the pass changes only the C heap (working buffers,
the encoders' output, libtiff's buffers). The peers: each script times three
or more calls in one process and keeps the best; the first call meets fresh
memory. In the fresh pass glibc maps every block above its mapping threshold
(32 MB at most, and a 4000x3000 RGB array is 36 MB) anew and unmaps it when
freed, so each call faults in and zeroes the pages of its output again; in
the warm pass the next call reuses the pages the last one freed. The warm
pass is thus the one where both sides start alike, with touched memory; in the
fresh pass the peers pay the first touch of their outputs on every call and
we do not.
"""
import argparse
import datetime
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = ["Pillow", "OpenCV", "sharp"]
CODECS = "peer_codecs.py"

# name, program, benchmark names (regular expressions, the first one found is
# used; a trailing "*" in the row's name marks a stand-in), peer script, its row.
ROWS = [
    ("SetImageColorspace GRAY", "colorspace_bench", ["ToColorspace/Gray"], "peer_colour.py",
     "gray"),
    ("PNG decode", "png_bench", ["BM_PNGDecode"], CODECS, "PNG decode"),
    ("PNG encode level 6", "png_bench",
     [r"BM_PNGEncode\w*(Level6|Level_6|Quality65)\w*", "BM_PNGEncodeDefault"], CODECS,
     "PNG encode level 6"),
    ("JPEG decode", "jpeg_bench", ["BM_JPEGDecode"], CODECS, "JPEG decode"),
    ("BMP decode 24-bit", "bmp_bench", ["BM_BMPRead/0"], CODECS, "BMP decode 24-bit"),
    ("TIFF LZW decode", "tiff_bench", ["BM_TIFFDecodeLZW"], CODECS, "TIFF LZW decode"),
    ("BMP file 36 MB", "file_bench", ["BM_FileRoad/photo.bmp"], CODECS, "file photo.bmp"),
    ("BMP file 1 MB", "file_bench", ["BM_FileRoad/photo_1mb.bmp"], CODECS, "file photo_1mb.bmp"),
    ("BMP file 30 KB", "file_bench", ["BM_FileRoad/photo_30kb.bmp"], CODECS, "file photo_30kb.bmp"),
    ("PPM file", "file_bench", ["BM_FileRoad/photo.ppm"], CODECS, "file photo.ppm"),
    ("PNG file", "file_bench", ["BM_FileRoad/photo.png"], CODECS, "file photo.png"),
    ("JPEG file", "file_bench", ["BM_FileRoad/photo.jpg"], CODECS, "file photo.jpg"),
    ("TIFF file", "file_bench", ["BM_FileRoad/photo.tif"], CODECS, "file photo.tif"),
    ("JPEG encode q90", "jpeg_bench", ["BM_JPEGEncodeQuality90"], CODECS, "JPEG encode q90"),
    ("GIF decode", "gif_bench", ["BM_GIFDecode/0"], CODECS, "GIF decode"),
    ("GIF encode", "gif_bench", ["BM_GIFEncode/0"], CODECS, "GIF encode"),
    ("TIFF LZW encode", "tiff_bench", ["BM_TIFFEncodeLZW"], CODECS, "TIFF LZW encode"),
    ("PS2 LZW encode", "ps_bench", ["BM_PS2Write/7"], None, None),
    ("quantize 256", "quantize_bench", ["BM_QuantizeDither"], "peer_quantize.py", "quantize 256"),
    ("composite Over", "composite_bench", ["CompositeOver"], "peer_colour.py", "composite over"),
    ("resize Lanczos 1000x750", "resize_bench", ["ResizeLanczosDown"], "peer_resize.py",
     "lanczos 1000x750"),
    ("resize Lanczos 8000x6000", "resize_bench", ["ResizeLanczosUp"], "peer_resize.py",
     "lanczos 8000x6000"),
    ("resize Triangle 1000x750", "resize_bench", ["ResizeTriangleDown"], "peer_resize.py",
     "triangle 1000x750"),
    ("resize Mitchell 2x", "resize_bench", ["ResizeMitchellDouble"], "peer_resize.py",
     "mitchell 2x"),
    ("rotate 30", "resize_bench", ["Rotate30"], "peer_resize.py", "rotate 30"),
    ("flip", "resize_bench", ["Flip"], "peer_resize.py", "flip"),
    ("crop", "resize_bench", ["Crop"], "peer_resize.py", "crop"),
    ("Gaussian blur sigma 3", "filter_bench", ["GaussianBlurSigma3"], "peer_filters.py",
     "blur sigma 3"),
    ("blur sigma 3 (separable)", "filter_bench", ["SeparableBlurSigma3"], "peer_filters.py",
     "blur sigma 3"),
    ("convolve 5x5", "filter_bench", ["Convolve5x5"], "peer_filters.py", "convolve 5x5"),
    ("median radius 2", "filter_bench", ["MedianRadius2"], "peer_filters.py", "median 5x5"),
    ("unsharp", "filter_bench", ["UnsharpMask"], "peer_filters.py", "unsharp"),
    ("adaptive threshold 15x15", "filter_bench", ["AdaptiveThreshold15"], "peer_filters.py",
     "adaptive threshold 15x15"),
    ("swirl", "filter_bench", ["Swirl90"], "peer_filters.py", "swirl"),
    ("polygon fill+stroke", "draw_bench", ["BM_PolygonFillAndStroke"], "peer_draw.py",
     "polygon fill + stroke"),
    ("polygon 200 AA fill", "draw_bench", ["BM_PolygonFill/200"], "peer_draw.py",
     "polygon 200 fill"),
    ("flood fill 4000x3000", "draw_bench", ["BM_FloodFill"], "peer_draw.py", "flood fill"),
    ("DrawAffineImage 2000x2000", "draw_bench", ["BM_DrawAffineImage"], "peer_draw.py", "affine"),
]

# The outputs of bench/compare_outputs.cpp each row checks.
OUTPUTS = {
    "SetImageColorspace GRAY": ["colorspace_gray"],
    "PNG decode": ["png_q75.png"],
    "PNG encode level 6": ["png_q65.png", "png_q75.png"],
    "JPEG decode": ["jpeg_q90.jpg"],
    "JPEG encode q90": ["jpeg_q90.jpg"],
    "GIF decode": ["gif_image.gif"],
    "GIF encode": ["gif_image.gif", "gif_animation.gif"],
    "TIFF LZW encode": ["tiff_lzw.tif"],
    "PS2 LZW encode": ["ps2_lzw.ps"],
    "quantize 256": ["quantize_256"],
    "composite Over": ["composite_over"],
    "resize Lanczos 1000x750": ["resize_lanczos_1000x750"],
    "resize Lanczos 8000x6000": ["resize_lanczos_8000x6000"],
    "resize Triangle 1000x750": ["resize_triangle_1000x750"],
    "resize Mitchell 2x": ["resize_mitchell_2x"],
    "rotate 30": ["rotate_30"],
    "flip": ["flip"],
    "crop": ["crop"],
    "Gaussian blur sigma 3": ["gaussian_blur_sigma_3"],
    "blur sigma 3 (separable)": ["blur_sigma_3"],
    "convolve 5x5": ["convolve_5x5"],
    "median radius 2": ["median_radius_2"],
    "unsharp": ["unsharp"],
    "adaptive threshold 15x15": ["adaptive_threshold_15"],
    "swirl": ["swirl_90"],
    "polygon fill+stroke": ["polygon"],
    "polygon 200 AA fill": ["polygon"],
    "BMP decode 24-bit": [],
    "TIFF LZW decode": ["tiff_lzw.tif"],
    "flood fill 4000x3000": ["flood_fill"],
    "DrawAffineImage 2000x2000": ["draw_affine"],
}
# What peer_codecs.py decodes.
CODEC_INPUTS = ["png_q75.png", "jpeg_q90.jpg", "gif_image.gif", "tiff_lzw.tif"]
# Peers whose row does other work than ours: left out of that row. OpenCV's
# Lanczos has a fixed 8x8 window and its INTER_AREA is a box, where ours (and
# Pillow's and sharp's) widen the filter's support with the reduction.
NOT_THE_SAME = {
    "resize Lanczos 1000x750": {"OpenCV"},
    "resize Lanczos 8000x6000": {"OpenCV"},
    "resize Triangle 1000x750": {"OpenCV"},
}
# The warm pass: glibc keeps what is freed (no trimming, no separate mappings
# for large blocks), so a repeated call reuses memory it has touched before;
# the fresh pass takes new pages from the kernel for every large block.
WARM_ENV = {
    "MALLOC_MMAP_MAX_": "0",
    "MALLOC_TRIM_THRESHOLD_": str(1 << 40),
    "MALLOC_TOP_PAD_": str(256 << 20),
}

NOTES = """Notes: ours and every peer single-threaded on one processor, processor time (ms);
ratios are ours / peer (below 1: ours is faster). The fresh pass runs with glibc's defaults, the
warm one with freed memory kept (MALLOC_MMAP_MAX_=0 and no trimming) on every side; the passes
take turns in each round. Memory at a timed call: ours reuses the touched pages of freed images
(the pixel pool) in both passes; the peers fault in fresh pages for every large array in the
fresh pass and reuse freed ones in the warm pass, so the warm pass is the like-for-like one.
Left out: OpenCV's Lanczos and Triangle (other supports). Stand-ins: Mitchell 2x is bicubic for
Pillow and OpenCV; Pillow's polygon 200 fill is not antialiased; OpenCV's adaptive threshold is
one gray channel (ours four samples), its swirl cv2.remap on a map made beforehand; sharp's
unsharp is sharpen(sigma 1), its affine lands on its own bounding box; OpenCV 4.6 encodes JPEG
4:2:0 (ours, Pillow's and sharp's 4:4:4); sharp has no flood fill and reads no BMP, Pillow has
no swirl. Peers read the same 4000x3000 picture (bench/peer_common.py rebuilds photo.h's) and
decode our own PNG, JPEG, GIF and TIFF files."""

# The switch bench_hooks.cpp reads: the widest row kernels our programs take.
WIDTH_ENV = "QUARLE_BENCH_KERNEL_WIDTH"
WIDTHS = ["widest", "avx2", "plain"]

SUFFIX = re.compile(r"(/(iterations:\d+|min_time:[\d.]+|process_time|real_time|threads:\d+))+$")


def log(text):
    print(text, file=sys.stderr, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------- our rows


def listed(program):
    out = subprocess.run([program, "--benchmark_list_tests"], capture_output=True, text=True,
                         check=True).stdout.split()
    return {SUFFIX.sub("", name): name for name in out}


def resolve(build, rows):
    """{row name: (program path, benchmark base name)} for the rows the build has."""
    found, cache = {}, {}
    for name, program, patterns, _, _ in rows:
        path = os.path.join(build, "bench", program)
        if not os.access(path, os.X_OK):
            continue
        if path not in cache:
            cache[path] = listed(path)
        for pattern in patterns:
            match = [base for base in cache[path] if re.fullmatch(pattern, base)]
            if match:
                found[name] = (path, match[0], pattern != patterns[0])
                break
    return found


def run_ours(found, repetitions, min_time, env=None):
    """{row name: seconds}: the best processor time of the repetitions."""
    by_program = {}
    for name, (path, base, _) in found.items():
        by_program.setdefault(path, []).append((name, base))
    seconds = {}
    for path, rows in by_program.items():
        pattern = "^(" + "|".join(re.escape(base) for _, base in rows) + ")(/.*)?$"
        command = [path, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                   f"--benchmark_repetitions={repetitions}", f"--benchmark_min_time={min_time}"]
        log(f"  {os.path.relpath(path)} ({len(rows)} rows)")
        result = subprocess.run(command, capture_output=True, text=True, env=env)
        try:
            report = json.loads(result.stdout)
        except json.JSONDecodeError:
            log(f"  {path} failed: {result.stderr.strip()[-300:]}")
            continue
        wanted = (env or os.environ).get(WIDTH_ENV) or "widest"
        held = report.get("context", {}).get("kernel_width", "widest")
        if held != wanted:
            log(f"  {path} ran with kernel width {held}, not {wanted}: its figures are left out")
            continue
        best = {}
        for entry in report.get("benchmarks", []):
            if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
                continue
            base = SUFFIX.sub("", entry["run_name"])
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry.get("time_unit", "ns")]
            value = entry["cpu_time"] * scale
            best[base] = min(best.get(base, value), value)
        for name, base in rows:
            if base in best:
                seconds[name] = best[base]
    return seconds


def keep_best(best, figures):
    """Lowers each figure of best ({name: seconds}) to the one in figures."""
    for name, seconds in figures.items():
        if seconds is not None and (best.get(name) is None or seconds < best[name]):
            best[name] = seconds


def source_tree(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    return None


def reads_width(build):
    """Whether the build's benchmark programs read WIDTH_ENV."""
    tree = source_tree(build)
    try:
        with open(os.path.join(tree, "bench", "bench_hooks.cpp")) as f:
            return WIDTH_ENV in f.read()
    except (OSError, TypeError):
        return False


def relink_for_width(build, found, folder):
    """found with each program of the build linked anew, in folder, with this
    tree's bench_hooks.cpp (which reads WIDTH_ENV) in place of its own."""
    build = os.path.abspath(build)
    with open(os.path.join(build, "build.ninja")) as f:
        ninja = f.read()
    compiler = "c++"
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                compiler = line.split("=", 1)[1].strip()
    os.makedirs(folder, exist_ok=True)
    relinked, out = {}, {}
    for name, (path, base, stand_in) in found.items():
        if path not in relinked:
            program = os.path.basename(path)
            objects = f"bench/CMakeFiles/{program}.dir"
            settings = ninja_block(ninja, f"build {objects}/bench_hooks.cpp.o:")
            link = ninja_block(ninja, f"build bench/{program}:")
            hooks = os.path.join(folder, f"{program}_hooks.o")
            target = os.path.join(folder, program)
            log(f"  linking {program} of {build} with this tree's bench_hooks.cpp")
            steps = [[compiler, *shlex.split(settings.get("DEFINES", "")),
                      *shlex.split(settings.get("INCLUDES", "")), f"-I{os.path.dirname(HERE)}",
                      *shlex.split(settings.get("FLAGS", "")), "-c",
                      os.path.join(HERE, "bench_hooks.cpp"), "-o", hooks],
                     [compiler, *shlex.split(link.get("FLAGS", "")),
                      f"{objects}/{program}.cpp.o", hooks, "-o", target,
                      *shlex.split(link["LINK_LIBRARIES"]), "-pthread"]]
            for step in steps:
                result = subprocess.run(step, cwd=build, capture_output=True, text=True)
                if result.returncode != 0:
                    sys.exit(f"compare.py: could not link {program} anew:\n{result.stderr[-2000:]}")
            relinked[path] = target
        out[name] = (relinked[path], base, stand_in)
    return out


# ---------------------------------------------------------------- peers


def run_peers(rows, codec_folder, every_row, env=None):
    """{(script, peer row): {peer: seconds}}."""
    figures = {}
    for script in dict.fromkeys(row[3] for row in rows if row[3]):
        command = ["/usr/bin/python3", os.path.join(HERE, script), "--json"]
        if not every_row:
            command += [f"--row={row[4]}" for row in rows if row[3] == script]
        if script == CODECS and codec_folder:
            command.insert(2, codec_folder)
        log(f"  {script}")
        started = time.time()
        result = subprocess.run(command, capture_output=True, text=True, env=env)
        if result.returncode != 0 or not result.stdout.strip():
            log(f"  {script} failed: {result.stderr.strip()[-300:]}")
            continue
        for peer, by_row in json.loads(result.stdout.strip().splitlines()[-1]).items():
            for peer_row, seconds in by_row.items():
                figures.setdefault((script, peer_row), {})[peer] = seconds
        log(f"  {script}: {time.time() - started:.0f} s")
    return figures


# ---------------------------------------------------------------- outputs


def ninja_block(text, header):
    start = text.index(header)
    block = {}
    for line in text[start:].splitlines()[1:]:
        if not line.startswith("  "):
            break
        key, _, value = line.strip().partition(" = ")
        block[key] = value
    return block


def build_writer(build):
    """Compiles bench/compare_outputs.cpp against the build's library, with the
    compile and link settings of its png_bench; the program's path or None.
    When this tree's source does not build against an older library (a name
    it uses came later), the build's own source tree's copy is tried."""
    build = os.path.abspath(build)
    target = os.path.join(build, "compare_outputs")
    source = os.path.join(HERE, "compare_outputs.cpp")
    library = os.path.join(build, "libquarle.a")
    if os.path.exists(target) and os.path.getmtime(target) > max(
            os.path.getmtime(source), os.path.getmtime(library)):
        return target
    with open(os.path.join(build, "build.ninja")) as f:
        ninja = f.read()
    compile_settings = ninja_block(ninja, "build bench/CMakeFiles/png_bench.dir/png_bench.cpp.o:")
    link = ninja_block(ninja, "build bench/png_bench:")
    compiler, own_tree = "c++", None
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                compiler = line.split("=", 1)[1].strip()
            elif line.startswith("CMAKE_HOME_DIRECTORY:"):
                own_tree = line.split("=", 1)[1].strip()
    sources = [source]
    if own_tree:
        own_source = os.path.join(own_tree, "bench", "compare_outputs.cpp")
        if os.path.exists(own_source) and os.path.realpath(own_source) != os.path.realpath(source):
            sources.append(own_source)
    libraries = [item for item in shlex.split(link["LINK_LIBRARIES"]) if "benchmark" not in item]
    for candidate in sources:
        # This tree's folder last: bench/kernel_width.h for an older build.
        command = [compiler, *shlex.split(compile_settings.get("DEFINES", "")),
                   *shlex.split(compile_settings.get("INCLUDES", "")), f"-I{os.path.dirname(HERE)}",
                   *shlex.split(compile_settings.get("FLAGS", "")), candidate, "-o", target,
                   *libraries, "-pthread"]
        log(f"  compiling {os.path.relpath(candidate)} in {build}")
        result = subprocess.run(command, cwd=build, capture_output=True, text=True)
        if result.returncode == 0:
            return target
        log(f"  compare_outputs did not build:\n{result.stderr[-2000:]}")
    return None


def write_outputs(build, folder, names, env=None):
    """{name: (kind, detail)} from compare_outputs, its files in folder."""
    program = build_writer(build)
    if program is None:
        return {}
    os.makedirs(folder, exist_ok=True)
    result = subprocess.run([program, folder, *names], capture_output=True, text=True, env=env)
    outputs = {}
    for line in result.stdout.splitlines():
        kind, name, *rest = line.split()
        outputs[name] = (kind, " ".join(rest))
    return outputs


def decoded(path):
    from PIL import Image
    with Image.open(path) as image:
        frames = []
        for index in range(getattr(image, "n_frames", 1)):
            image.seek(index)
            frames.append((image.mode, image.size, image.tobytes()))
        return frames


def comparable_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".ps"):  # the creation date differs between runs
        data = re.sub(rb"%%CreationDate:[^\n]*\n", b"", data)
    return data


def check_outputs(before, after, before_folder, after_folder):
    lines = []
    for name in after:
        kind, detail = after[name]
        if name not in before:
            lines.append((name, detail, "-", "missing before"))
            continue
        old = before[name][1]
        if kind == "pixels":
            verdict = "same pixels" if old == detail else "PIXELS DIFFER"
            lines.append((name, old, detail, verdict))
            continue
        a, b = os.path.join(before_folder, name), os.path.join(after_folder, name)
        if comparable_bytes(a) == comparable_bytes(b):
            verdict = "same bytes" + (" (but the date)" if name.endswith(".ps") else "")
        else:
            try:
                verdict = ("bytes differ, same pixels" if decoded(a) == decoded(b)
                           else "BYTES AND PIXELS DIFFER")
            except Exception:
                verdict = "BYTES DIFFER"
        lines.append((name, f"{old} B", f"{detail} B", verdict))
    return lines


def check_photo(folder):
    """Whether the peers' picture (peer_common.photo) is the one of photo.h."""
    sys.path.insert(0, HERE)
    try:
        import numpy as np
        from PIL import Image
        from peer_common import photo
        ours = np.asarray(Image.open(os.path.join(folder, "photo.ppm")).convert("RGB"))
        differ = int((ours != photo(1)).any(axis=2).sum())
        return "the same" if differ == 0 else f"{differ} pixels differ"
    except Exception as error:
        return f"not checked ({error})"


# ---------------------------------------------------------------- table


def ms(value):
    if value is None:
        return "-"
    if value < 0.001:  # a row under a millisecond shows two decimals
        return f"{value * 1000:.2f}"
    return f"{value * 1000:.1f}" if value < 10 else f"{value * 1000:.0f}"


def ratio(a, b):
    return "-" if a is None or b is None or b <= 0 else f"{a / b:.2f}"


def table(rows, ours, before, peers):
    header = ["row"] + (["before", "after", "aft/bef"] if before is not None else ["ours"])
    header += PEERS + [f"/{peer}" for peer in PEERS] + ["/fastest"]
    body = []
    for name, _, _, script, peer_row in rows:
        mark = "*" if ours.get(name, (None, False))[1] else ""
        mine = ours.get(name, (None, False))[0]
        cells = [name + mark]
        if before is not None:
            cells += [ms(before.get(name)), ms(mine), ratio(mine, before.get(name))]
        else:
            cells.append(ms(mine))
        figures = peers.get((script, peer_row), {})
        values = [None if peer in NOT_THE_SAME.get(name, ()) else figures.get(peer)
                  for peer in PEERS]
        cells += [ms(v) for v in values] + [ratio(mine, v) for v in values]
        present = [v for v in values if v is not None]
        cells.append(ratio(mine, min(present)) if present else "-")
        body.append(cells)
    widths = [max(len(str(r[i])) for r in [header] + body) for i in range(len(header))]
    lines = []
    for r in [header] + body:
        lines.append("  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i])
                               for i, c in enumerate(r)).rstrip())
    return "\n".join(lines)


def describe(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            source = next(line.split("=", 1)[1].strip() for line in f
                          if line.startswith("CMAKE_HOME_DIRECTORY"))
        commit = subprocess.run(["git", "-C", source, "log", "-1", "--format=%h %s"],
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return f"{build}: {commit[:64].rstrip()}{' (with uncommitted changes)' if dirty else ''}"
    except (OSError, StopIteration):
        return build


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("filter", nargs="?", default="")
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--before")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=0.1)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--passes", default="fresh,warm",
                        help="fresh, warm or both (default), comma separated")
    parser.add_argument("--no-check", action="store_true")
    parser.add_argument("--json", dest="json_out")
    parser.add_argument("--keep", action="store_true", help="keep the output files")
    parser.add_argument("--core", type=int, help="the processor every program runs on")
    parser.add_argument("--rounds", type=int, default=1,
                        help="runs of each pass, ours and the peers in turn; the best counts")
    parser.add_argument("--interleave", action="store_true",
                        help="each row on its own, ours and then its peers")
    parser.add_argument("--width", choices=WIDTHS, default="widest",
                        help="the widest row kernels our programs take (default widest)")
    args = parser.parse_args()

    # The children (our programs, the peers, the compilers) inherit the
    # affinity.
    allowed = sorted(os.sched_getaffinity(0))
    core = args.core if args.core is not None else allowed[-1]
    if core not in allowed:
        sys.exit(f"compare.py: processor {core} is not one this process may use ({allowed})")
    os.sched_setaffinity(0, {core})

    rows = [row for row in ROWS if not args.filter or re.search(
        args.filter, row[0] + " " + " ".join(row[2]), re.IGNORECASE)]
    if not rows:
        sys.exit(f"compare.py: no row matches {args.filter!r}")
    started, load_before = time.time(), load()
    log(f"compare.py: {len(rows)} rows, load average {load_before}")

    scratch = tempfile.mkdtemp(prefix="pictorvane_compare_")
    after_folder, before_folder = os.path.join(scratch, "after"), os.path.join(scratch, "before")
    outputs_after, outputs_before, photo_check = {}, {}, None
    if not args.no_check:
        log("outputs:")
        names = [] if not args.filter else list(dict.fromkeys(
            [n for row in rows for n in OUTPUTS.get(row[0], [])] +
            (CODEC_INPUTS if any(row[3] == CODECS for row in rows) else [])))
        env = dict(os.environ, **{WIDTH_ENV: args.width})
        outputs_after = write_outputs(args.build, after_folder, names, env)
        if args.before:
            outputs_before = write_outputs(args.before, before_folder, names, env)
        if outputs_after:
            photo_check = check_photo(after_folder)

    found_after = resolve(args.build, rows)
    found_before = resolve(args.before, rows) if args.before else {}
    if args.width != "widest":
        for build in [args.build] + ([args.before] if args.before else []):
            if not reads_width(build):
                if build == args.build:
                    sys.exit(f"compare.py: the programs of {build} do not read {WIDTH_ENV}")
                found_before = relink_for_width(build, found_before,
                                                os.path.join(scratch, "relinked"))
    pass_names = list(dict.fromkeys(args.passes.split(",")))
    passes = {name: ({}, ({} if args.before else None), {}) for name in pass_names}
    # With --interleave each row runs on its own, ours and then its peers,
    # so that both meet the machine in the same minute.
    groups = [[row] for row in rows] if args.interleave else [rows]
    for round_number in range(1, max(args.rounds, 1) + 1):
        label = f" (round {round_number})" if args.rounds > 1 else ""
        # The passes take turns within each round, in the other order every
        # second round: on a shared machine the speed drifts over minutes, and
        # a pass that ran all its rounds later would meet another machine.
        order = pass_names if round_number % 2 else pass_names[::-1]
        for pass_name in order:
            ours, before, peers = passes[pass_name]
            env = dict(os.environ)
            env[WIDTH_ENV] = args.width
            if pass_name == "warm":
                env.update(WARM_ENV)
            for group in groups:
                log(f"{pass_name} pass{label}, ours:")
                # Before and after of one program run one after the other, so
                # a change of load hits both alike.
                programs = list(dict.fromkeys(row[1] for row in group))
                for program in programs:
                    names = [row[0] for row in group if row[1] == program]
                    if args.before:
                        keep_best(before, run_ours(
                            {n: found_before[n] for n in names if n in found_before},
                            args.repetitions, args.min_time, env))
                    timed = run_ours({n: found_after[n] for n in names if n in found_after},
                                     args.repetitions, args.min_time, env)
                    for name, seconds in timed.items():
                        if name not in ours or seconds < ours[name][0]:
                            ours[name] = (seconds, found_after[name][2])
                if not args.no_peers:
                    log(f"{pass_name} pass{label}, peers:")
                    every_row = not args.filter and not args.interleave
                    for key, by_peer in run_peers(group, after_folder if outputs_after else None,
                                                  every_row, env).items():
                        keep_best(peers.setdefault(key, {}), by_peer)

    print(f"compare.py {datetime.datetime.now():%Y-%m-%d %H:%M}, {os.cpu_count()} processors, "
          f"every program on processor {core}, kernels up to {args.width}, "
          f"load average {load_before} at the start, {load()} at the end, "
          f"{time.time() - started:.0f} s")
    if args.before:
        print("before: " + describe(args.before))
    print(("after:  " if args.before else "ours:   ") + describe(args.build))
    for pass_name, (ours, before, peers) in passes.items():
        print()
        print(f"{pass_name} pass:")
        print(table(rows, ours, before, peers))
    stand_ins = [name for name, (_, stand_in) in ours.items() if stand_in]
    if stand_ins:
        print("* no benchmark of its own: " + ", ".join(
            f"{name} is {found_after[name][1]}" for name in stand_ins))
    print(NOTES)
    if photo_check:
        print(f"The peers' picture and photo.h's: {photo_check}.")
    checks = []
    if outputs_before:
        checks = check_outputs(outputs_before, outputs_after, before_folder, after_folder)
        print()
        print("Outputs, before and after:")
        width = max(len(line[0]) for line in checks)
        for name, old, new, verdict in checks:
            print(f"  {name.ljust(width)}  {old:>24}  {new:>24}  {verdict}")
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump({"passes": {
                pass_name: {"ours": {k: v[0] for k, v in ours.items()}, "before": before,
                            "peers": {f"{k[0]}:{k[1]}": v for k, v in peers.items()}}
                for pass_name, (ours, before, peers) in passes.items()},
                "outputs": checks}, f, indent=1)
    if args.keep:
        log(f"output files: {scratch}")
    else:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
