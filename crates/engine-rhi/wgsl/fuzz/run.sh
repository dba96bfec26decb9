#!/bin/sh
# Builds the fuzz target and runs it for a bounded time (seconds, default 60)
# on the seed corpus; exits non-zero when a crash, hang or invalid module is found.
# Usage: run.sh [seconds] [jobs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
secs=${1:-60}
jobs=${2:-1}
work=$(mktemp -d)
bin=$("$here/build.sh" "$work" | tail -n 1)
mkdir -p "$work/corpus" "$work/artifacts"
cp "$here"/seeds/*.wgsl "$work/corpus/"
echo "fuzzing for ${secs}s with $jobs job(s); work dir $work" >&2
# Parallel jobs write fuzz-N.log into the current directory.
cd "$work"
status=0
"$bin" -max_total_time="$secs" -timeout=5 -rss_limit_mb=2048 -max_len=8192 \
    -dict="$here/wgsl.dict" -artifact_prefix="$work/artifacts/" \
    -jobs="$jobs" -workers="$jobs" "$work/corpus" || status=$?
for log in "$work"/fuzz-*.log; do
    [ -f "$log" ] && grep -h "^Done" "$log" >&2
done
if [ -n "$(ls -A "$work/artifacts")" ]; then
    echo "findings in $work/artifacts:" >&2
    ls "$work/artifacts" >&2
    exit 1
fi
exit "$status"
