#!/usr/bin/python3
# Times the peers of jpeg_bench on the photo file it leaves in /tmp (run
# ./build.sh bench JPEG first), doing the same work: decoding with the integer
# DCT (Pillow, OpenCV, djpeg -dct int) and encoding at quality 90 with 1x1
# sampling, optimised Huffman tables (cjpeg also with the float DCT the writer
# uses). Single-threaded; the best of several runs, in ms of CPU time (as the
# CPU column of jpeg_bench, which stays meaningful on a loaded machine).
import io, os, sys
from PIL import Image
import numpy as np
import cv2
from peer_common import best as best_seconds, best_tool as tool_seconds

cv2.setNumThreads(1)
jpg = '/tmp/pictorvane_photo.jpg'
if not os.path.exists(jpg):
    sys.exit('peer_jpeg.py: %s missing; run ./build.sh bench JPEG first' % jpg)
data = open(jpg, 'rb').read()


def best(f, n=7):
    return best_seconds(f, n) * 1000


def best_tool(args, n=7):
    return tool_seconds(args, n) * 1000


buffer = np.frombuffer(data, np.uint8)
print('Pillow decode (open + load): %.0f ms' % best(lambda: Image.open(io.BytesIO(data)).load()))
print('OpenCV imdecode: %.0f ms' % best(lambda: cv2.imdecode(buffer, cv2.IMREAD_COLOR)))
print('djpeg -dct int (PPM to /dev/null): %.0f ms' %
      best_tool(['djpeg', '-dct', 'int', '-outfile', '/dev/null', jpg]))
photo = Image.open(io.BytesIO(data)); photo.load()
photo.save('/tmp/pictorvane_photo_peer.ppm')
pixels = cv2.imdecode(buffer, cv2.IMREAD_COLOR)
print('Pillow encode q90 4:4:4 optimize: %.0f ms' %
      best(lambda: photo.save(io.BytesIO(), 'JPEG', quality=90, subsampling=0, optimize=True), 3))
params = [cv2.IMWRITE_JPEG_QUALITY, 90, cv2.IMWRITE_JPEG_OPTIMIZE, 1]
if hasattr(cv2, 'IMWRITE_JPEG_SAMPLING_FACTOR'):
    params += [cv2.IMWRITE_JPEG_SAMPLING_FACTOR, cv2.IMWRITE_JPEG_SAMPLING_FACTOR_444]
print('OpenCV imencode q90 4:4:4 optimize: %.0f ms' % best(lambda: cv2.imencode('.jpg', pixels, params), 3))
print('cjpeg -dct float -optimize -sample 1x1 -quality 90: %.0f ms' %
      best_tool(['cjpeg', '-dct', 'float', '-optimize', '-sample', '1x1', '-quality', '90',
                 '-outfile', '/dev/null', '/tmp/pictorvane_photo_peer.ppm'], 3))
os.remove('/tmp/pictorvane_photo_peer.ppm')
