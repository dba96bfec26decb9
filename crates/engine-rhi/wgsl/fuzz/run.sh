#!/bin/sh
# Builds both fuzz targets and runs each for a bounded time (seconds, default
# 60) with the given number of parallel jobs; exits non-zero when a crash, a
# hang, an invalid module or a rejected well-typed program is found.
# Usage: run.sh [seconds] [jobs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
secs=${1:-60}
jobs=${2:-1}
work=$(mktemp -d)
"$here/build.sh" "$work/bin" >/dev/null
mkdir -p "$work/corpus" "$work/gen-corpus" "$work/artifacts"
"$work/bin/write_seeds" "$work/corpus"
# The renderer's shaders are seeds too: read as data, never compiled in.
for f in "$here"/../../../engine-render/src/shaders/*.wgsl; do
    if [ -f "$f" ]; then cp "$f" "$work/corpus/renderer_$(basename "$f")"; fi
done
# Parallel jobs write fuzz-N.log into the current directory.
cd "$work"
status=0
run() {
    target=$1
    corpus=$2
    shift 2
    echo "$target: ${secs}s with $jobs job(s); work dir $work" >&2
    rm -f "$work"/fuzz-*.log
    "$work/bin/$target" -max_total_time="$secs" -timeout=5 -rss_limit_mb=2048 -max_len=8192 \
        -artifact_prefix="$work/artifacts/" -jobs="$jobs" -workers="$jobs" "$@" "$corpus" || status=$?
    for log in "$work"/fuzz-*.log; do
        [ -f "$log" ] && grep -h "^Done" "$log" >&2
    done
    return 0
}
run wgsl_fuzz "$work/corpus" -dict="$here/wgsl.dict"
run wgsl_gen_fuzz "$work/gen-corpus"
if [ -n "$(ls -A "$work/artifacts")" ]; then
    echo "findings in $work/artifacts:" >&2
    ls "$work/artifacts" >&2
    exit 1
fi
exit "$status"
