#!/usr/bin/env bash
# Build front end: installs what is missing, configures with CMake and Ninja, and
# builds, tests, benchmarks, fuzzes or runs the programs.
#   ./build.sh test                 install, check format and layering, build and run every test
#   ./build.sh run PROGRAM [ARGS]   build what is needed and run one program (NtQuarle or
#                                   a check program: mosaicprobe, bufferprobe, ...)
#   ./build.sh bench [--before DIR] [FILTER]
#                                   optimised build of bench/, our rows beside
#                                   Pillow, OpenCV and sharp (bench/compare.py)
#   ./build.sh bench --all [FILTER] every benchmark program (a benchmark filter)
#   ./build.sh fuzz [TAG] [SECONDS] run the fuzz targets for a while
#   ./build.sh tsan [FILTER]        ThreadSanitizer build of the tests; runs the
#                                   tests FILTER names (default: all of
#                                   quarle_tests, the thread tests of the others)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$top"

packages=(build-essential cmake ninja-build ccache pkg-config zlib1g-dev libbz2-dev
  libjpeg62-turbo-dev libpng-dev libtiff-dev liblcms2-dev libfreetype-dev libopenjp2-7-dev
  libwmf-dev libwmf-bin libjbig-dev libgs-dev ghostscript fonts-dejavu-core libx11-dev xvfb xauth
  libgtest-dev libbenchmark-dev netpbm python3-pil libjpeg-turbo-progs libpng-tools
  libtiff-tools clang clang-format libclang-rt-14-dev python3-astropy python3-opencv
  libxml2-utils libopenjp2-tools jbigkit-bin pngcheck qpdf ffmpeg python3-scipy
  libdeflate-dev libisal-dev python3-skimage)

install_missing() {
  # One query for the whole list: the packages it reports installed, and the
  # rest (unknown to dpkg, or not installed) are missing.
  local installed missing=() p
  installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
    awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }' || true)"
  for p in "${packages[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "build.sh: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# A clone anywhere hits the same cache: paths under the checkout are made
# relative before hashing, and the working folder that -g records is left out
# of the hash (debug information names the build folder, which nothing reads).
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=true
# The cache lives outside the clone, so fresh clones (CI) reuse it; HOME may be
# unset in a bare CI environment.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs="$(nproc)"

configure() { # DIR [CMAKE ARGS...]
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
      -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@"
  fi
}

# Wall time of the steps of a run, printed at its end so every CI log shows
# where the time went.
step_times=()
step_start=$SECONDS
timed() { # STEP: the time since the last step ends STEP
  step_times+=("$1=$((SECONDS - step_start))")
  step_start=$SECONDS
}

# A program of one's own against the library, both ways: through
# find_package on an installed copy, and with add_subdirectory of this folder.
# The second builds the library again in build-consumer/, beside build/ so that
# every unit's command is the same and comes from the compiler cache.
consumer_checks() {
  local stage="$top/build/consumer-install" out
  rm -rf "$stage" build/consumer-package build-consumer
  cmake --install build --prefix "$stage" >/dev/null
  cmake -S tests/consumer -B build/consumer-package -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_PREFIX_PATH="$stage" >/dev/null
  cmake --build build/consumer-package >/dev/null
  cmake -S tests/consumer -B build-consumer -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DPICTORVANE_SOURCE_DIR="$top" -DQUARLE_SANITIZE=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build build-consumer -j "$jobs" >/dev/null
  out="$(mktemp -d)"
  build/consumer-package/consumer "$out"
  build/consumer-package/procedural "$out"
  build-consumer/consumer "$out"
  build-consumer/procedural "$out"
  rm -rf "$out"
}

cmd="${1:-test}"
shift || true
case "$cmd" in
  test)
    install_missing
    # Gates that need no build: formatting, the core's include layering and
    # its include cycles.
    .ci/check-format
    .ci/check-layers
    .ci/check-cycles
    timed install_and_gates
    # Sanitizer build: the library at -O1 with line tables (enough for the
    # sanitizers' stack traces), the test sources unoptimised.
    configure build -DCMAKE_BUILD_TYPE=Debug -DQUARLE_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQUARLE_TEST_COMPILE_OPTIONS="-O0" -DQUARLE_TEST_UNITY=ON
    timed configure
    cmake --build build -j "$jobs"
    timed build
    # clang, the fuzz program's compiler, takes every unit outside the tests
    # with the flags of build/, and its kernel units define every function
    # GCC's objects there define.
    .ci/check-clang build
    timed clang
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    # A build that discovers no test at all is a failure, not a silent pass.
    # The longest tests start first (their costs from the last run, else the
    # order of tests/CMakeLists.txt, which lists the test programs' shards
    # first). No entry takes a minute on two quiet cores: the timeout allows
    # a machine busy with other work five times that.
    ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 300
    timed ctest
    consumer_checks
    timed consumer
    echo "build.sh: wall time of each step (s): ${step_times[*]}"
    ;;
  run)
    prog="${1:-}"
    if [ -z "$prog" ]; then
      echo "usage: ./build.sh run PROGRAM [ARGS]" >&2; exit 2
    fi
    shift
    case "$prog" in
      NtQuarle | mosaicprobe | bufferprobe | blendprobe | stackprobe | flattenprobe) ;;
      *)
        echo "build.sh: no program named '$prog' (NtQuarle, mosaicprobe, bufferprobe," \
          "blendprobe, stackprobe, flattenprobe)" >&2
        exit 2
        ;;
    esac
    install_missing
    configure build-run -DCMAKE_BUILD_TYPE=Release -DQUARLE_TESTS=OFF
    cmake --build build-run -j "$jobs" --target "$prog"
    exe="$(find build-run -type f -name "$prog" -perm -u+x -print -quit)"
    exec "$exe" "$@"
    ;;
  bench)
    # The peers bench/compare.py sets beside our rows: OpenCV through apt (the
    # tests use it too), sharp through npm in a cache folder outside the tree.
    packages+=(python3-opencv python3-numpy)
    install_missing
    peers="${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/pictorvane-peers"
    export NODE_PATH="$peers/node_modules"
    if ! node -e "require('sharp')" >/dev/null 2>&1; then
      mkdir -p "$peers"
      (cd "$peers" && npm install --no-audit --no-fund sharp@0.34) ||
        echo "build.sh: sharp is not installed; its column shows -" >&2
    fi
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DQUARLE_TESTS=OFF -DQUARLE_BENCH=ON
    cmake --build build-bench -j "$jobs"
    if [ "${1:-}" = "--all" ]; then # every benchmark program, a Google Benchmark filter
      for b in build-bench/bench/*_bench; do
        [ -x "$b" ] || continue
        "$b" --benchmark_filter="${2:-.}"
      done
      exit 0
    fi
    exec /usr/bin/python3 bench/compare.py --build build-bench "$@"
    ;;
  tsan)
    install_missing
    configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUARLE_TSAN=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
    programs=(quarle_tests coders_tests objectapi_tests)
    cmake --build build-tsan -j "$jobs" --target "${programs[@]}"
    # Allocations past the limits answer null, as in the other builds (tests
    # ask for absurd sizes); reports inside Debian's libraries that are no
    # fault of ours are named in tests/tsan.supp.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$top/tests/tsan.supp}"
    # Without a filter: every test of quarle_tests (about five minutes), the
    # thread tests of the others, and the metafile tests, whose font layer
    # libwmf calls back into (a freed face name there shows only here).
    for program in "${programs[@]}"; do
      filter="${1:-*Threads*}"
      [ -n "${1:-}" ] || [ "$program" != coders_tests ] || filter="*Threads*:WMF*:EMF*"
      [ -n "${1:-}" ] || [ "$program" != quarle_tests ] || filter="*"
      build-tsan/tests/"$program" --gtest_filter="$filter"
    done
    ;;
  fuzz)
    install_missing
    if [ -x fuzz/run.sh ]; then exec fuzz/run.sh "$@"; fi
    echo "build.sh: no fuzz targets yet" >&2; exit 2
    ;;
  *)
    echo "usage: ./build.sh test | run PROGRAM [ARGS] | bench [--before DIR] [FILTER] | fuzz [TAG] [SECONDS] | tsan [FILTER]" >&2
    exit 2
    ;;
esac
