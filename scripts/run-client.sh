#!/bin/sh
# Builds the client and starts it on its bundled demo content. Without a
# display it starts a virtual X server for it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target qv-client

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    display=":$(( 90 + $$ % 100 ))"
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    trap 'kill $xvfb_pid 2>/dev/null || true' EXIT INT TERM
    export DISPLAY="$display"
    sleep 1
fi

"$build/examples/qv-client/qv-client" "$@"
