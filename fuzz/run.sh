#!/usr/bin/env bash
# Runs the libFuzzer targets: builds build-fuzz/ with clang, then fuzzes one
# target or all of them, at most FUZZ_JOBS (default 3) at a time.
#   fuzz/run.sh [TARGET[,TARGET...]|all] [SECONDS]   (default: all, 600 seconds each)
#   fuzz/run.sh --list                    prints the target names
# FUZZ_RSS_MB (default 2048) is the fuzzer's memory cap per process.
# Each target grows its working corpus in build-fuzz/corpus/TARGET from the seeds
# in fuzz/corpus/TARGET; fault inputs land in build-fuzz/findings/TARGET/, logs
# in build-fuzz/logs/ (TARGET.faults names where each input fails). A fault worth keeping is copied into fuzz/crashers/TARGET/
# once it is fixed, where CTest replays it on every run.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
out="$top/build-fuzz"
target="${1:-all}"
seconds="${2:-600}"
jobs="${FUZZ_JOBS:-3}"
rss_mb="${FUZZ_RSS_MB:-2048}"

# The configure and build steps are quiet while they succeed; a failure shows
# their output (kept in build-fuzz/logs/build.log) and ends the run with
# their status.
mkdir -p "$out/logs"
build_log="$out/logs/build.log"
quiet() { # COMMAND...: runs it, its output to build_log; shows that output when it fails
  local status=0
  "$@" >"$build_log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$build_log" >&2
    echo "fuzz/run.sh: '$*' failed with status $status (output above, kept in $build_log)" >&2
    exit "$status"
  fi
}
if [ ! -f "$out/build.ninja" ]; then
  quiet env CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
    -DQUARLE_SANITIZE=ON -DQUARLE_LIBFUZZER=ON -DQUARLE_TESTS=ON
fi
quiet cmake --build "$out" --target quarle_fuzz -j "$jobs"
fuzzer="$out/fuzz/quarle_fuzz"

# The fuzzer runs with an empty home and private temporary folder, so no
# configuration of the user's is read and nothing is left elsewhere.
mkdir -p "$out/home" "$out/tmp" "$out/logs"
export HOME="$out/home" TMPDIR="$out/tmp"
unset QUARLE_HOME QUARLE_FONT_PATH QUARLE_MEMORY_LIMIT QUARLE_MAP_LIMIT QUARLE_DISK_LIMIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "$target" = "--list" ]; then
  exec "$fuzzer" --list
fi
if [ "$target" = "all" ]; then
  mapfile -t targets < <("$fuzzer" --list)
else
  IFS=, read -r -a targets <<<"$target"
fi

run_one() { # TARGET SECONDS
  local t="$1" s="$2"
  local corpus="$out/corpus/$t" findings="$out/findings/$t"
  mkdir -p "$corpus" "$findings"
  local seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  [ -d "fuzz/crashers/$t" ] && seeds+=("fuzz/crashers/$t")
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  # A memory cap of FUZZ_RSS_MB (the harness's library limits, 256 MB, are far
  # below it), 10 s per input counts as a hang, inputs up to 64 KB. Fork mode goes on after a fault,
  # so one known fault does not end the run; each fault input is kept.
  QUARLE_FUZZ_TARGET="$t" "$fuzzer" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$s" -timeout=10 -rss_limit_mb="$rss_mb" -max_len=65536 \
    -artifact_prefix="$findings/" "${dict[@]}" "$corpus" "${seeds[@]}" >"$out/logs/$t.log" 2>&1 || true
  local last execs cov
  last="$(grep -E '^#[0-9]+: cov:' "$out/logs/$t.log" | tail -n 1 || true)"
  execs="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$last" || true)"
  # One line per distinct fault: where each kept input fails (the 20 smallest
  # inputs; a fault found again and again leaves many copies). Out-of-memory
  # and time-outs are placed by their decoder's frame.
  local input report key frame
  : >"$out/logs/$t.faults"
  for input in $(ls -Sr "$findings" | head -n 20); do
    input="$findings/$input"
    [ -f "$input" ] || continue
    report="$(QUARLE_FUZZ_TARGET="$t" timeout 60 "$fuzzer" -runs=1 -timeout=10 -rss_limit_mb="$rss_mb" \
      "$input" 2>&1 || true)"
    key="$(grep -m 1 -E '^SUMMARY:|ERROR: libFuzzer|^fuzz harness:' <<<"$report" |
      sed -E 's/^==[0-9]+== //; s/ \((used|malloc).*$//' || true)"
    if [[ "$key" == *"ERROR: libFuzzer"* ]]; then
      frame="$(grep -m 1 -E ' in Read[A-Za-z0-9]*Image\(' <<<"$report" || grep -m 1 -E ' in .*/coders/' <<<"$report" || true)"
      frame="$(sed -E 's/.* in //; s/ \(BuildId.*//' <<<"$frame")"
      key="$key at ${frame:-?}"
    fi
    echo "${key:-no fault on replay} ($(basename "$input"))" >>"$out/logs/$t.faults"
  done
  local faults
  faults="$(sed -E 's/ \([^)]*\)$//' "$out/logs/$t.faults" | sort -u | wc -l)"
  printf '%-18s execs %-10s %-22s inputs %-4s distinct faults %s\n' "$t" "${execs:-?}" \
    "${cov:-cov: ?}" "$(find "$findings" -type f | wc -l)" "$faults"
  sed -E 's/ \([^)]*\)$//' "$out/logs/$t.faults" | sort | uniq -c | sed 's/^/    /'
}
export -f run_one
export out fuzzer rss_mb

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
