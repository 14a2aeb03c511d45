#!/usr/bin/env bash
# Builds Pitwire and the simulator stand-in into build/ (build/pitwire, build/pitwire-sim).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPITWIRE_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target pitwire pitwire-headless pitwire-sim "$@"
