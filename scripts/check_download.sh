#!/usr/bin/env bash
# Checks the Windows download as a user meets it: unpacks it, looks for the bridge under the
# name the README gives (pitwire.exe), the stand-in, and texts with Windows line ends, then
# runs the bridge under Wine for its version.   scripts/check_download.sh ZIP
set -uo pipefail
zip="${1:?usage: scripts/check_download.sh ZIP}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir" || exit 1
fail() { echo "$zip: $*"; exit 1; }
top=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1)
[ -n "$top" ] || fail "no folder inside"
for f in pitwire.exe pitwire-sim.exe README.txt pitwire.ini; do
    [ -f "$top/$f" ] || fail "no $f"
done
for f in README.txt pitwire.ini; do
    # Every line ends in CR LF: no LF without a CR before it.
    if grep -q $'[^\r]$' "$top/$f" || grep -q '^$' "$top/$f"; then
        fail "$f has lines without Windows line ends"
    fi
done
# A bridge with the broker output (libmosquitto and OpenSSL linked in) carries their licences.
if grep -qa "Broker: connected to" "$top/pitwire.exe"; then
    for f in OpenSSL-LICENSE.txt mosquitto-epl-v20 mosquitto-edl-v10; do
        [ -f "$top/licences/$f" ] || fail "the broker output is built in, but licences/$f is missing"
    done
    echo "$zip: the broker output is built in, its licences beside it"
else
    echo "$zip: no broker output in this build"
fi
for f in index.html livetiming.js mqtt.esm.js livetiming.json mqtt-LICENSE.md; do
    [ -f "$top/livetiming/$f" ] || fail "no livetiming/$f"
done
version=$(wine "$top/pitwire.exe" --version | tr -d '\r')
echo "$version"
case "$version" in
"pitwire "[0-9]*.[0-9]*.[0-9]*.[0-9]*) echo "$zip: the program runs" ;;
*) fail "the program did not give its version" ;;
esac
