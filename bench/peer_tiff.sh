#!/usr/bin/env bash
# Times the peers of tiff_bench on the files it leaves in /tmp (run
# ./build.sh bench TIFF first): Pillow reading and writing TIFF uncompressed,
# LZW and Deflate (predictor 2, as the writer uses), Pillow reading tiles,
# opj_decompress and opj_compress on the JP2 photo at the same ratio.
# Single-threaded; the best of several runs, in ms of CPU time (as the CPU
# column of tiff_bench, which stays meaningful on a loaded machine).
set -euo pipefail
for f in none lzw zip tiles; do
  [ -f "/tmp/pictorvane_photo_$f.tif" ] || { echo "peer_tiff.sh: run ./build.sh bench TIFF first" >&2; exit 2; }
done
export OMP_NUM_THREADS=1
/usr/bin/python3 - <<'PY'
import io, os, resource, subprocess, time
from PIL import Image
def best(f, n=3):
    t = []
    for _ in range(n):
        s = time.process_time(); f(); t.append(time.process_time() - s)
    return min(t) * 1000
def best_tool(args, n=3):
    t = []
    for _ in range(n):
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t.append(r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime)
    return min(t) * 1000
for name in ('none', 'lzw', 'zip', 'tiles'):
    data = open('/tmp/pictorvane_photo_%s.tif' % name, 'rb').read()
    print('Pillow TIFF decode %-5s: %.0f ms' % (name, best(lambda: Image.open(io.BytesIO(data)).load())))
im = Image.open('/tmp/pictorvane_photo_none.tif'); im.load()
for name, kw in (('none', {}), ('lzw', {'compression': 'tiff_lzw', 'tiffinfo': {317: 2}}),
                 ('zip', {'compression': 'tiff_adobe_deflate', 'tiffinfo': {317: 2}})):
    print('Pillow TIFF encode %-5s: %.0f ms' % (name, best(lambda: im.save(io.BytesIO(), 'TIFF', **kw))))
im.save('/tmp/pictorvane_photo_peer.ppm')
if os.path.exists('/tmp/pictorvane_photo.jp2'):
    print('opj_decompress (to PPM): %.0f ms' % best_tool(
        ['opj_decompress', '-threads', '1', '-i', '/tmp/pictorvane_photo.jp2', '-o', '/tmp/pictorvane_opj.ppm']))
    print('opj_compress (ratio 16): %.0f ms' % best_tool(
        ['opj_compress', '-I', '-r', '16', '-i', '/tmp/pictorvane_photo_peer.ppm', '-o', '/tmp/pictorvane_opj.jp2']))
PY
