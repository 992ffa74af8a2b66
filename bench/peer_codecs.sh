#!/usr/bin/env bash
# Times the peer codecs on the photo files that jpeg_bench and png_bench leave
# in /tmp (run ./build.sh bench first), or on the files in FOLDER
# (bench/compare.py's output folder): djpeg decoding the JPEG (wall time, the
# best of 5), then bench/peer_codecs.py (Pillow, OpenCV and sharp decoding and
# encoding PNG, JPEG and GIF, in processor time).
#   bench/peer_codecs.sh [FOLDER]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
jpg=/tmp/pictorvane_photo.jpg
[ -n "${1:-}" ] && jpg="$1/jpeg_q90.jpg"
[ -f "$jpg" ] || { echo "peer_codecs.sh: $jpg missing; run ./build.sh bench first" >&2; exit 2; }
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
exec /usr/bin/python3 "$here/peer_codecs.py" "$@"
