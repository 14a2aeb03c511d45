#!/usr/bin/env bash
# Builds, then runs the simulator stand-in and Pitwire together against a simulated race.
# The window opens when a display is available, otherwise Pitwire runs headless and
# prints its debug lines here. Ctrl-C ends both.
#   scripts/run.sh [pitwire-sim options...]   e.g. --cars 40 --speed 2
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
block="IRSDKMemMapFileName"
build/pitwire-sim --block-name "$block" "$@" &
sim=$!
pitwire_args=(--block-name "$block")
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || pitwire_args+=(--headless)
build/pitwire "${pitwire_args[@]}" &
app=$!
stop() {
    kill -INT "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    kill -INT "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM
wait "$app" || true
kill -INT "$sim" 2>/dev/null || true
wait "$sim" 2>/dev/null || true
