#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# makes their seed corpora from the stand-in, runs every kept reproducer under fuzz/regressions
# once, then fuzzes the six targets side by side for SECONDS (default 60). Fails on any
# finding; a finding's input is written to findings/ of the build folder.
#
#   scripts/fuzz.sh [SECONDS]              in a build folder of its own, build-fuzz
#   scripts/fuzz.sh SECONDS BUILD-DIR      in a clang build configured with -DPITWIRE_FUZZ=ON
#                                          (the test command's sanitizer build)
# A longer run: scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
dir="${2:-}"
if [ -z "$dir" ]; then
    dir=build-fuzz
    scripts/setup.sh
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DPITWIRE_FUZZ=ON -DPITWIRE_GUI=OFF -DPITWIRE_TESTS=OFF -DPITWIRE_BENCH=OFF >/dev/null
fi
targets=(block ibt session settings console_access console_messages)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" fuzz_seeds
corpus="$dir/corpus"
rm -rf "$corpus"
"$dir/fuzz/fuzz_seeds" "$corpus"
mkdir -p "$dir/findings"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in "${targets[@]}"; do
    regressions="fuzz/regressions/$t"
    if compgen -G "$regressions/*" >/dev/null; then
        echo "fuzz_$t: the kept reproducers"
        bin="$dir/fuzz/fuzz_$t"
        "$bin" -runs=1 "$regressions"/* >/dev/null 2>&1 || { "$bin" -runs=1 "$regressions"/*; exit 1; }
    fi
done
# The targets side by side, each one process: a finding stops its run and fails it. The
# final stats give the runs.
pids=()
for t in "${targets[@]}"; do
    echo "fuzz_$t: $seconds s"
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
        -artifact_prefix="$dir/findings/$t-" -print_final_stats=1 "$corpus/$t" >"$dir/findings/$t.log" 2>&1 &
    pids+=($!)
done
found=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    log="$dir/findings/$t.log"
    rc=0
    wait "${pids[$i]}" || rc=$?
    echo "fuzz_$t:"
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$log" || true
    if [ "$rc" -ne 0 ]; then
        grep -E "==[0-9]+==ERROR|runtime error|SUMMARY|Test unit written" "$log" || tail -20 "$log"
        echo "fuzz_$t: a finding (exit $rc), see $log and $dir/findings/"
        found=1
    fi
done
[ "$found" -eq 0 ] || exit 1
echo "fuzzing: no finding"
