#!/usr/bin/env bash
# Runs every benchmark of a build folder briefly and prints its figures and ratios.
set -euo pipefail
dir="${1:-build}"
shopt -s nullglob
for b in "$dir"/bench/bench_*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    echo "--- $(basename "$b")"
    "$b" --benchmark_min_time="${BENCH_MIN_TIME:-0.05}" --benchmark_counters_tabular=true
done
