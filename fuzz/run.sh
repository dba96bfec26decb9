#!/bin/sh
# Builds every libFuzzer target with clang (one build directory) and runs each
# for a bounded time from seeds taken from the tests. Prints one line per
# target with its executions and findings; exits non-zero when any target
# finds a crash, a hang, a leak or a broken invariant.
# Usage: fuzz/run.sh [seconds per target, default 60] [jobs, default 1] [build dir]
# FUZZ_CMAKE_ARGS adds configure arguments; FUZZ_BUILD_ONLY=1 only builds.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
secs=${1:-60}
jobs=${2:-1}
build=${3:-$root/build-fuzz}

CC=${FUZZ_CC:-clang-14}
CXX=${FUZZ_CXX:-clang++-14}
command -v "$CXX" >/dev/null 2>&1 || { CC=clang; CXX=clang++; }
# shellcheck disable=SC2086
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" ${FUZZ_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target qv_fuzz_targets -j "${FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null
build=$(cd "$build" && pwd)
# FUZZ_BUILD_ONLY=1: stop once the targets are built.
[ "${FUZZ_BUILD_ONLY:-0}" = 0 ] || exit 0

work=$(mktemp -d)
seeds="$work/seeds"
mkdir -p "$seeds" "$work/artifacts"
"$build/write_seeds" "$seeds"
mkdir -p "$seeds/wgsl" "$seeds/wgsl_generated" "$seeds/wasm"
"$build/write_wgsl_seeds" "$seeds/wgsl"
# Plugin modules of the plugin tests, in the text and in the binary format.
for wat in "$root"/crates/engine-plugins/tests/plugins/*.wat; do
    name=$(basename "$wat" .wat)
    cp "$wat" "$seeds/wasm/$name.wat"
    wat2wasm "$wat" -o "$seeds/wasm/$name.wasm"
done
for c in "$root"/crates/engine-plugins/tests/plugins/*.c; do
    name=$(basename "$c" .c)
    "${FUZZ_CLANG:-$CC}" --target=wasm32 -nostdlib -O2 -mbulk-memory -fuse-ld="$(command -v wasm-ld-14 || command -v wasm-ld)" \
        -Wl,--no-entry -Wl,--export-all "$c" -o "$seeds/wasm/$name.wasm" 2>/dev/null || true
done

cd "$work"
# As many targets at once as the processors hold their jobs, each for its
# whole time: the same fuzzing per target, in less wall time.
cpus=$(nproc)
slots=$(( cpus / jobs ))
[ "$slots" -ge 1 ] || slots=1
running=0
order=""
# run target corpus max_len [extra flags], in the background; its summary
# line goes to $work/<target>.summary. With several jobs libFuzzer copies
# each job's log into the main one when the job ends.
run() {
    target=$1
    corpus=$2
    max_len=$3
    shift 3
    if [ "$running" -ge "$slots" ]; then
        wait
        running=0
    fi
    order="$order $target"
    running=$((running + 1))
    (
        log="$work/$target.log"
        ok=0
        if [ "$jobs" -gt 1 ]; then
            "$build/$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=3072 -max_len="$max_len" \
                -artifact_prefix="$work/artifacts/$target-" -jobs="$jobs" -workers="$jobs" "$@" "$corpus" \
                >"$log" 2>&1 || ok=1
        else
            "$build/$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=3072 -max_len="$max_len" \
                -artifact_prefix="$work/artifacts/$target-" "$@" "$corpus" >"$log" 2>&1 || ok=1
        fi
        runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
        found=$(find "$work/artifacts" -name "$target-*" | wc -l)
        echo "$target: $runs executions in ${secs}s x $jobs job(s), $found finding(s)" >"$work/$target.summary"
        if [ "$found" -gt 0 ]; then
            grep -h -m 3 -E "ERROR|runtime error|SUMMARY" "$log" >>"$work/$target.summary" || true
        fi
        echo "$ok" >"$work/$target.status"
    ) &
}
run fuzz_manifest "$seeds/manifest" 4096
run fuzz_locales "$seeds/locales" 4096
run fuzz_settings "$seeds/settings" 4096
run fuzz_save_file "$seeds/save_file" 4096
run fuzz_wav "$seeds/wav" 16384
run fuzz_png "$seeds/png" 65536
run fuzz_jpeg "$seeds/jpeg" 65536
run fuzz_gltf "$seeds/gltf" 65536
run fuzz_wasm "$seeds/wasm" 65536
run fuzz_wgsl "$seeds/wgsl" 8192 -dict="$root/crates/engine-rhi/wgsl/fuzz/wgsl.dict"
run fuzz_wgsl_generated "$seeds/wgsl_generated" 8192
wait

status=0
for target in $order; do
    head -n 1 "$work/$target.summary"
    tail -n +2 "$work/$target.summary" >&2
    [ "$(cat "$work/$target.status")" = 0 ] || status=1
done

if [ -n "$(ls -A "$work/artifacts")" ]; then
    echo "findings in $work/artifacts:" >&2
    ls "$work/artifacts" >&2
    exit 1
fi
rm -rf "$work"
exit "$status"
