#!/usr/bin/python3
# Times the peers of compress_bench's BM_LZWEncodePhoto on the samples it leaves
# in /tmp/pictorvane_photo_rgb.ppm (run ./build.sh bench LZWEncodePhoto first):
# Pillow writing an LZW TIFF of them (no predictor, so the same 36 MB are
# coded) and tiffcp -c lzw on an uncompressed TIFF of them. Single-threaded;
# the best of several runs, in ms of CPU time (as the CPU column).
import io, os, sys
from PIL import Image
from peer_common import best as best_seconds, best_tool as tool_seconds

ppm = '/tmp/pictorvane_photo_rgb.ppm'
if not os.path.exists(ppm):
    sys.exit('peer_lzw.py: %s missing; run ./build.sh bench LZWEncodePhoto first' % ppm)


def best(f, n=3):
    return best_seconds(f, n) * 1000


def best_tool(args, n=3):
    return tool_seconds(args, n) * 1000


im = Image.open(ppm); im.load()
print('Pillow TIFF LZW save: %.0f ms' % best(lambda: im.save(io.BytesIO(), 'TIFF', compression='tiff_lzw')))
print('Pillow TIFF uncompressed save: %.0f ms' % best(lambda: im.save(io.BytesIO(), 'TIFF')))
im.save('/tmp/pictorvane_photo_rgb.tif', 'TIFF')
print('tiffcp -c lzw: %.0f ms' % best_tool(['tiffcp', '-c', 'lzw', '/tmp/pictorvane_photo_rgb.tif', '/tmp/pictorvane_photo_rgb_lzw.tif']))
print('tiffcp -c none: %.0f ms' % best_tool(['tiffcp', '-c', 'none', '/tmp/pictorvane_photo_rgb.tif', '/tmp/pictorvane_photo_rgb_none.tif']))
for f in ('/tmp/pictorvane_photo_rgb.tif', '/tmp/pictorvane_photo_rgb_lzw.tif', '/tmp/pictorvane_photo_rgb_none.tif'):
    os.remove(f)
