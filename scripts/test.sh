#!/bin/sh
# Builds everything and runs every test.
#   scripts/test.sh              the normal build (build/)
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"

build="$root/build"
flags=""
if [ "${1:-}" = "--sanitize" ]; then
    build="$root/build-asan"
    flags="-DQV_SANITIZE=ON -DQV_BUILD_BENCHMARKS=OFF"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    # use_tls=0: LeakSanitizer's scan of dynamic thread-local storage crashes
    # on the software rasteriser's threads; what our code keeps is reachable
    # from ordinary memory.
    export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:use_tls=0}"
fi

# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja $flags
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
