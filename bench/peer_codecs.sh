#!/usr/bin/env bash
# Times the peer codecs on the photo files that jpeg_bench and png_bench leave
# in /tmp (run ./build.sh bench first): djpeg and Pillow decoding the JPEG,
# Pillow encoding JPEG at quality 90, and Pillow decoding and encoding PNG at
# its default level. Single-threaded; the best of several runs, in ms.
set -euo pipefail
jpg=/tmp/pictorvane_photo.jpg
png=/tmp/pictorvane_photo.png
for f in "$jpg" "$png"; do
  [ -f "$f" ] || { echo "peer_codecs.sh: $f missing; run ./build.sh bench first" >&2; exit 2; }
done
export OMP_NUM_THREADS=1

best_ms() { # COMMAND...: the fastest of 5 runs
  local best=""
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    local ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

echo "djpeg decode (to /dev/null): $(best_ms djpeg -outfile /dev/null "$jpg") ms"

/usr/bin/python3 - "$jpg" "$png" <<'PY'
import io, sys, time
from PIL import Image
jpg, png = sys.argv[1], sys.argv[2]
jpg_bytes = open(jpg, 'rb').read()
png_bytes = open(png, 'rb').read()
photo = Image.open(io.BytesIO(png_bytes)); photo.load()

def best(fn, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter(); fn(); times.append(time.perf_counter() - start)
    return min(times) * 1000

def decode(data):
    im = Image.open(io.BytesIO(data)); im.load()

def encode(fmt, **options):
    photo.save(io.BytesIO(), fmt, **options)

print("Pillow JPEG decode: %.0f ms" % best(lambda: decode(jpg_bytes)))
print("Pillow JPEG encode quality 90: %.0f ms" % best(lambda: encode('JPEG', quality=90)))
print("Pillow PNG decode: %.0f ms" % best(lambda: decode(png_bytes)))
print("Pillow PNG encode default level: %.0f ms" % best(lambda: encode('PNG'), 3))
PY
