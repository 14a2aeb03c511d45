#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build (warnings as errors), the suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and the benchmarks (briefly, printing their ratios).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"

step() { echo; echo "=== $* ==="; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# ctest, with its summary kept for the closing count.
run_ctest() { ctest "$@" 2>&1 | tee -a "$log"; return "${PIPESTATUS[0]}"; }

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPITWIRE_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
step "tests"
run_ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DPITWIRE_WERROR=ON -DPITWIRE_BENCH=OFF -DPITWIRE_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs"
step "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

step "build with ThreadSanitizer (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DPITWIRE_WERROR=ON -DPITWIRE_BENCH=OFF -DPITWIRE_GUI=OFF -DPITWIRE_THREADED_ONLY=ON \
    -DPITWIRE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs"
step "threaded tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900

step "benchmarks"
scripts/bench.sh build

passed=0
failed=0
while read -r p f; do
    passed=$((passed + p))
    failed=$((failed + f))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$log" | awk '{print $1-$2, $2}')
echo
echo "all suites: $passed passed, $failed failed"
