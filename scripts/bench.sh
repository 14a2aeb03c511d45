#!/usr/bin/env bash
# Runs every benchmark of a build folder briefly and prints its figures and ratios.
# The ratio benchmarks run five rounds each, measured and floor in random interleaving, and
# report medians, so a change in the machine's speed during a run reaches both alike.
set -euo pipefail
dir="${1:-build}"
shopt -s nullglob
for b in "$dir"/bench/bench_*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    echo "--- $(basename "$b")"
    extra=()
    case "$(basename "$b")" in
    bench_sample_read | bench_sample_step | bench_session_parse)
        extra=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
            --benchmark_report_aggregates_only=true) ;;
    bench_clients)
        # Briefly: 100 clients a feed, and the console with no page and with 32, three seconds
        # each (the full runs: bench_clients alone, and bench_clients --viewers 0,1,10,32).
        "$b" --sizes 100 --seconds 3
        "$b" --viewers 0,32 --seconds 3
        continue ;;
    esac
    "$b" --benchmark_min_time="${BENCH_MIN_TIME:-0.05}" --benchmark_counters_tabular=true "${extra[@]}"
done
