#!/bin/sh
# Runs one check program on a data set and compares its exit code and its
# whole standard output with what is expected.
#   run_check.sh PROGRAM SOURCE VARIANT CODE [LINE...] [--files NAME...]
# SOURCE is the folder holding make_test_images.py and the committed images.
# VARIANT "good" runs on the committed images through SRCDIR, "cwd" runs in
# that folder with SRCDIR unset; any other variant is made by the generator in
# a fresh folder. In the expected lines "@DIR@" stands for the data folder
# and "@SIG@" for any signature. Files after --files must exist afterwards in
# the folder the program ran in.
set -u
program=$1 source=$2 variant=$3 code=$4
shift 4
work=$(mktemp -d "${TMPDIR:-/tmp}/apicheck.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
case $variant in
  good) data=$source ;;
  cwd) data= ;;
  *)
    data=$work/data
    python3 "$source/make_test_images.py" --out "$data" --variant "$variant" || exit 2
    ;;
esac
expected=$work/expected
: >"$expected"
while [ $# -gt 0 ] && [ "$1" != "--files" ]; do
  printf '%s\n' "$1" >>"$expected"
  shift
done
[ $# -gt 0 ] && shift
if [ "$variant" = cwd ]; then
  (cd "$source" && env -u SRCDIR "$program") >"$work/actual"
  status=$?
else
  mkdir "$work/run"
  (cd "$work/run" && SRCDIR="$data/" "$program") >"$work/actual"
  status=$?
fi
fail=0
if [ "$status" != "$code" ]; then
  echo "exit code $status, expected $code"
  fail=1
fi
# Each expected line becomes an anchored pattern for the same actual line.
if [ "$(wc -l <"$work/actual")" != "$(wc -l <"$expected")" ]; then
  fail=1
else
  n=0
  while IFS= read -r line; do
    n=$((n + 1))
    line=$(printf '%s' "$line" | awk -v dir="$data" '{ gsub(/@DIR@/, dir); print }')
    pattern=$(printf '%s' "$line" | sed -e 's/[][\.*^$()+?{}|]/\\&/g' \
      -e 's/@SIG@/[0-9a-f]{64}/g')
    if ! sed -n "${n}p" "$work/actual" | grep -qxE "$pattern"; then
      fail=1
    fi
  done <"$expected"
fi
if [ $fail != 0 ]; then
  echo "--- expected"
  cat "$expected"
  echo "--- actual"
  cat "$work/actual"
fi
for name in "$@"; do
  if [ ! -f "$work/run/$name" ]; then
    echo "missing $name"
    fail=1
  fi
done
exit $fail
