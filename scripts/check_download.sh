#!/usr/bin/env bash
# Unpacks the Windows download and runs its program under Wine:  scripts/check_download.sh ZIP
set -uo pipefail
zip="${1:?usage: scripts/check_download.sh ZIP}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir" || exit 1
program=$(find "$dir" -name 'pitwire*.exe' ! -name 'pitwire-sim.exe' | head -1)
version=$(wine "$program" --version | tr -d '\r')
echo "$version"
case "$version" in
"pitwire"*" "[0-9]*.[0-9]*.[0-9]*.[0-9]*) echo "$zip: the program runs" ;;
*) echo "$zip: the program did not give its version"; exit 1 ;;
esac
