#!/usr/bin/env bash
# Builds, then runs the simulator stand-in and Pitwire together against a simulated race.
# The window opens when a display is available, otherwise pitwire-headless runs and prints
# its debug lines and status here. Ctrl-C ends both.
#   scripts/run.sh [--broker] [pitwire-sim options...]   e.g. --cars 40 --speed 2, --scenario weekend
# --broker publishes every feed to an MQTT broker on localhost:1883 too, starting a local
# Mosquitto for the run when none is listening there, with a WebSockets listener on port 9001
# for the spectator page (whose address it prints).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
broker=0
sim_args=()
for a in "$@"; do
    if [ "$a" = "--broker" ]; then broker=1; else sim_args+=("$a"); fi
done
block="IRSDKMemMapFileName"
app_args=(--block-name "$block")
mosquitto_pid=""
broker_dir=""
if [ "$broker" = 1 ]; then
    if ! nc -z localhost 1883 2>/dev/null; then
        # MQTT for Pitwire and mosquitto_sub, WebSockets for the spectator pages; anyone may
        # read and write on this machine's own run (docs/BROKER.md has a league's set-up).
        broker_dir=$(mktemp -d)
        cat >"$broker_dir/mosquitto.conf" <<'CONF'
per_listener_settings true
listener 1883 localhost
allow_anonymous true
listener 9001
protocol websockets
allow_anonymous true
CONF
        mosquitto -c "$broker_dir/mosquitto.conf" >"$broker_dir/mosquitto.log" 2>&1 &
        mosquitto_pid=$!
        for _ in $(seq 50); do nc -z localhost 1883 2>/dev/null && break; sleep 0.1; done
    fi
    app_args+=(--broker localhost:1883)
fi
build/pitwire-sim --block-name "$block" "${sim_args[@]}" &
sim=$!
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    build/pitwire "${app_args[@]}" &
else
    build/pitwire-headless "${app_args[@]}" &
fi
app=$!
cat <<'TEXT'
Watch a feed from another terminal, for example the rOVUR feed:
    nc localhost 50002
(eRP is on port 50005, eRP with telemetry on 50006; their fields are separated by the
byte 0xA6: nc localhost 50005 | tr '\246' '|')
TEXT
if [ "$broker" = 1 ]; then
    cat <<'TEXT'
Watch the broker (every feed line, the crossings and the retained state as JSON):
    mosquitto_sub -t 'pitwire/#' -v
The spectator page, from the broker's WebSockets on port 9001 (the console's address is
printed above; with the default port):
    http://localhost:50080/spectator?port=9001
or its folder alone, on any web server: build/livetiming/ (its livetiming.json says where the
broker is), for example: python3 -m http.server -d build/livetiming 8000, then
    http://localhost:8000/?port=9001
TEXT
    if [ -z "$mosquitto_pid" ]; then
        echo "(a broker was already listening on 1883: the spectator page needs its WebSockets listener)"
    fi
fi
stop() {
    kill -INT "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    kill -INT "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    if [ -n "$mosquitto_pid" ]; then kill "$mosquitto_pid" 2>/dev/null || true; fi
    if [ -n "$broker_dir" ]; then rm -rf "$broker_dir"; fi
}
trap 'stop; exit 0' INT TERM
wait "$app" || true
stop
