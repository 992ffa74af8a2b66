#!/usr/bin/env bash
# build.sh's run command, against stand-ins for dpkg-query, cmake and ninja
# that log their calls: a name that is not one of the six programs is refused
# before anything is installed, configured, built or deleted, and the check
# for missing packages asks dpkg-query once.
set -u
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tree"
cp "$script" "$work/tree/build.sh"
for tool in dpkg-query cmake ninja apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# Every package asked for is installed.
printf '#!/bin/sh\necho "dpkg-query" >>"%s/calls"\nshift 2\nfor p; do echo "$p install ok installed"; done\n' \
  "$work" >"$work/bin/dpkg-query"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for name in clean all quarle build.ninja; do
  : >"$work/calls"
  PATH="$work/bin:$PATH" "$work/tree/build.sh" run "$name" >/dev/null 2>"$work/err"
  status=$?
  [ "$status" -eq 2 ] || fail "run $name exits $status, not 2"
  grep -q "no program named '$name'" "$work/err" || fail "run $name: $(cat "$work/err")"
  [ ! -s "$work/calls" ] || fail "run $name called: $(cat "$work/calls")"
done
: >"$work/calls"
PATH="$work/bin:$PATH" "$work/tree/build.sh" run mosaicprobe >/dev/null 2>&1
queries=$(grep -c '^dpkg-query' "$work/calls")
[ "$queries" -eq 1 ] || fail "run mosaicprobe asks dpkg-query $queries times"
grep -q '^apt-get' "$work/calls" && fail "run mosaicprobe installs with every package present"
grep -q -- '--target mosaicprobe' "$work/calls" || fail "run mosaicprobe builds: $(cat "$work/calls")"
exit $((failures != 0))
