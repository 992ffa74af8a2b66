#!/usr/bin/python3
# Times the peers of compress_bench's BM_LZWEncodePhoto on the samples it leaves
# in /tmp/pictorvane_photo_rgb.ppm (run ./build.sh bench LZWEncodePhoto first):
# Pillow writing an LZW TIFF of them (no predictor, so the same 36 MB are
# coded) and tiffcp -c lzw on an uncompressed TIFF of them. Single-threaded;
# the best of several runs, in ms of CPU time (as the CPU column).
import io, os, resource, subprocess, sys, time
from PIL import Image

ppm = '/tmp/pictorvane_photo_rgb.ppm'
if not os.path.exists(ppm):
    sys.exit('peer_lzw.py: %s missing; run ./build.sh bench LZWEncodePhoto first' % ppm)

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

im = Image.open(ppm); im.load()
print('Pillow TIFF LZW save: %.0f ms' % best(lambda: im.save(io.BytesIO(), 'TIFF', compression='tiff_lzw')))
print('Pillow TIFF uncompressed save: %.0f ms' % best(lambda: im.save(io.BytesIO(), 'TIFF')))
im.save('/tmp/pictorvane_photo_rgb.tif', 'TIFF')
print('tiffcp -c lzw: %.0f ms' % best_tool(['tiffcp', '-c', 'lzw', '/tmp/pictorvane_photo_rgb.tif', '/tmp/pictorvane_photo_rgb_lzw.tif']))
print('tiffcp -c none: %.0f ms' % best_tool(['tiffcp', '-c', 'none', '/tmp/pictorvane_photo_rgb.tif', '/tmp/pictorvane_photo_rgb_none.tif']))
for f in ('/tmp/pictorvane_photo_rgb.tif', '/tmp/pictorvane_photo_rgb_lzw.tif', '/tmp/pictorvane_photo_rgb_none.tif'):
    os.remove(f)
