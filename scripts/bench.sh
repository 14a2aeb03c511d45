#!/usr/bin/env bash
# Runs every benchmark of a build folder briefly and prints its figures and ratios.
# The ratio benchmarks run five rounds each, measured and floor in random interleaving, and
# report medians, so a change in the machine's speed during a run reaches both alike.
# A benchmark that could not measure what it names (it says "ERROR OCCURRED") or ends in an
# error fails the run; a goal not met on a busy machine is reported, not failed.
#
#   scripts/bench.sh [BUILD-DIR] [--only NAME,...] [--skip NAME,...]
#
# --only and --skip pick benchmark programs by name (bench_memory,...): the test command runs
# the ones that measure no time (memory, and crossing errors against the truth) while a
# build takes the CPU, and the rest alone at the end.
set -euo pipefail
dir=build
only=""
skip=""
while [ $# -gt 0 ]; do
    case "$1" in
    --only) only=",$2,"; shift 2 ;;
    --skip) skip=",$2,"; shift 2 ;;
    -*) echo "usage: scripts/bench.sh [BUILD-DIR] [--only NAME,...] [--skip NAME,...]" >&2; exit 2 ;;
    *) dir="$1"; shift ;;
    esac
done
shopt -s nullglob
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=()
# run NAME COMMAND...: runs a benchmark, its output shown and checked.
run() {
    local name="$1"
    shift
    if ! "$@" 2>&1 | tee "$out" || grep -q "ERROR OCCURRED" "$out"; then
        failed+=("$name")
    fi
}
for b in "$dir"/bench/bench_*; do
    [ -f "$b" ] && [ -x "$b" ] || continue
    [ -z "$only" ] || [[ "$only" == *",$(basename "$b"),"* ]] || continue
    [ -z "$skip" ] || [[ "$skip" != *",$(basename "$b"),"* ]] || continue
    echo "--- $(basename "$b")"
    extra=()
    case "$(basename "$b")" in
    bench_sample_read | bench_sample_step | bench_session_parse)
        extra=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
            --benchmark_report_aggregates_only=true) ;;
    bench_clients)
        # Briefly: 100 clients a feed for three seconds, and the console with no page and with
        # 32 for five (long enough for crossings from the start of the stand-in's race); the
        # full runs: bench_clients alone, and bench_clients --viewers 0,1,10,32.
        run "$(basename "$b")" "$b" --sizes 100 --seconds 3
        run "$(basename "$b") --viewers" "$b" --viewers 0,32 --seconds 5
        continue ;;
    bench_endurance)
        # The first hour of the 24-hour race (a minute), the goals reported, not failed; the
        # full run: bench_endurance alone (24 minutes).
        run "$(basename "$b")" "$b" --hours 1 --no-fail
        continue ;;
    bench_livetiming)
        # Briefly: 1000 subscribers for ten seconds, the Linux program, the goals reported, not
        # failed; the full run, the Windows program under Wine beside it: bench_livetiming alone.
        run "$(basename "$b")" "$b" --seconds 10 --linux-only --no-fail
        continue ;;
    bench_racelog)
        # Both programs through the incidents scenario (about half a minute each).
        run "$(basename "$b")" "$b"
        continue ;;
    bench_latency)
        # Briefly: 1 and 100 clients a feed for four seconds, on the signal and polling (and
        # the Windows program under Wine, on the signal), the goals reported, not failed; the
        # full run, with 1000 a feed: bench_latency alone.
        run "$(basename "$b")" "$b" --sizes 1,100 --seconds 4 --no-fail
        continue ;;
    esac
    run "$(basename "$b")" "$b" --benchmark_min_time="${BENCH_MIN_TIME:-0.05}" --benchmark_counters_tabular=true "${extra[@]}"
done
if [ "${#failed[@]}" -gt 0 ]; then
    echo "benchmarks that could not measure: ${failed[*]}"
    exit 1
fi
