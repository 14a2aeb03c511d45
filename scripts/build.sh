#!/usr/bin/env bash
# Builds Pitwire and the simulator stand-in into build/ (build/pitwire, build/pitwire-sim), and
# the spectator page's folder (build/livetiming).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The same options as the test command's Linux build, so neither rebuilds the other's work.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DPITWIRE_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target pitwire pitwire-headless pitwire-sim livetiming "$@"
