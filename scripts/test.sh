#!/bin/sh
# Builds everything and runs every test.
#   scripts/test.sh              the normal build (build/)
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
# Either may be followed by --build-only (configure and build) or --test-only
# (run the tests of a tree already built), so that a test run can go on
# beside another build.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

build="$root/build"
flags=""
if [ "${1:-}" = "--sanitize" ]; then
    shift
    build="$root/build-asan"
    flags="-DQV_SANITIZE=ON -DQV_BUILD_BENCHMARKS=OFF"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    # use_tls=0: LeakSanitizer's scan of dynamic thread-local storage crashes
    # on the software rasteriser's threads; what our code keeps is reachable
    # from ordinary memory.
    export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:use_tls=0}"
fi
steps=${1:-all}
case "$steps" in
all | --build-only | --test-only) ;;
*)
    echo "usage: scripts/test.sh [--sanitize] [--build-only | --test-only]" >&2
    exit 2
    ;;
esac

if [ "$steps" != --test-only ]; then
    "$root/scripts/setup-deps.sh"
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$build" -G Ninja $flags
    cmake --build "$build"
fi
if [ "$steps" != --build-only ]; then
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
fi
