#!/usr/bin/env bash
# Builds, then runs the simulator stand-in and Pitwire together against a simulated race.
# The window opens when a display is available, otherwise pitwire-headless runs and prints
# its debug lines and status here. Ctrl-C ends both.
#   scripts/run.sh [pitwire-sim options...]   e.g. --cars 40 --speed 2
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
block="IRSDKMemMapFileName"
build/pitwire-sim --block-name "$block" "$@" &
sim=$!
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    build/pitwire --block-name "$block" &
else
    build/pitwire-headless --block-name "$block" &
fi
app=$!
cat <<'TEXT'
Watch a feed from another terminal, for example the rOVUR feed:
    nc localhost 50002
(eRP is on port 50005, eRP with telemetry on 50006; their fields are separated by the
byte 0xA6: nc localhost 50005 | tr '\246' '|')
TEXT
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
