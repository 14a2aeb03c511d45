#!/usr/bin/env bash
# Builds and runs the whole test suite: the Windows programs cross-built with MinGW-w64,
# the Linux build (warnings as errors) with its tests and the Windows bridge under Wine
# serving a Linux client, the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, the fuzz targets for
# a bounded time, the Qt-free tests as Windows programs under Wine, the Windows download
# with its program run from it, and the benchmarks (briefly, printing their ratios).
#
#   scripts/test.sh            everything (what .ci/run runs)
#   scripts/test.sh --quick    the Linux build and its tests only: the loop for daily work
#
# Every stage runs, whatever the one before it gave (a stage whose build failed is
# reported failed); each is timed, and the closing lines list them and count the test
# suites that passed and failed. A failure anywhere makes the command exit non-zero.
set -uo pipefail
cd "$(dirname "$0")/.."
quick=0
for a in "$@"; do
    case "$a" in
    --quick) quick=1 ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
    esac
done
scripts/setup.sh || exit 1
jobs=$(nproc)
top=$(pwd)
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
# Wine in a prefix of the build's own, made once (the first start takes a while).
export WINEPREFIX="$top/build-win/wine" WINEARCH=win64 WINEDEBUG=-all
# For the sanitizer builds' tests (nothing else reads them).
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
results=()
failed_stages=0
# stage NAME COMMAND...: runs it, times it, keeps its result for the tally.
stage() {
    local name="$1"
    shift
    echo
    echo "=== $name ==="
    local began rc
    began=$(date +%s)
    "$@"
    rc=$?
    local took=$(($(date +%s) - began))
    if [ "$rc" -eq 0 ]; then
        results+=("$(printf '%-58s %4d s  passed' "$name" "$took")")
    else
        results+=("$(printf '%-58s %4d s  FAILED (exit %d)' "$name" "$took" "$rc")")
        failed_stages=$((failed_stages + 1))
    fi
    return "$rc"
}
# ctest, with its summary kept for the closing count.
run_ctest() { ctest "$@" 2>&1 | tee -a "$log"; return "${PIPESTATUS[0]}"; }
configure_and_build() { # DIR CMAKE-OPTIONS...
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

# Line tables (-g1) rather than full debug data: backtraces keep their lines, and the builds
# take a third less time.
linux_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DPITWIRE_WERROR=ON)
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
if [ "$quick" = 1 ]; then
    stage "build (Linux)" configure_and_build build "${linux_options[@]}" -DPITWIRE_BENCH=OFF &&
        stage "tests (Linux)" run_ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
else
    windows_built=0
    if stage "Windows build (MinGW-w64) and the download" configure_and_build build-win \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
        "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DPITWIRE_WERROR=ON; then
        windows_built=1
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            mkdir -p "$WINEPREFIX"
            wineboot --init >/dev/null 2>&1 || true
            wineserver -w || true
        fi
    fi

    stage "build (Linux, with the Windows bridge test)" configure_and_build build "${linux_options[@]}" \
        -DPITWIRE_BENCH=ON -DPITWIRE_WINDOWS_DIR="$top/build-win" &&
        stage "tests (Linux)" run_ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

    stage "build with AddressSanitizer and UndefinedBehaviorSanitizer" configure_and_build build-asan \
        "${sanitizer_flags[@]}" -DPITWIRE_WERROR=ON -DPITWIRE_BENCH=OFF \
        -DPITWIRE_SANITIZE=address,undefined,float-cast-overflow &&
        stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
            run_ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

    stage "build with ThreadSanitizer (threaded tests)" configure_and_build build-tsan \
        "${sanitizer_flags[@]}" -DPITWIRE_WERROR=ON -DPITWIRE_BENCH=OFF \
        -DPITWIRE_GUI=OFF -DPITWIRE_THREADED_ONLY=ON -DPITWIRE_SANITIZE=thread &&
        stage "threaded tests under ThreadSanitizer" \
            run_ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900

    stage "fuzzing: the block, the session text and the settings file, ${FUZZ_SECONDS:-60} s side by side" \
        scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

    if [ "$windows_built" = 1 ]; then
        stage "the Windows tests under Wine" scripts/wine_tests.sh build-win "$log"
        stage "the Windows download" scripts/check_download.sh dist/pitwire-windows-x64.zip
    else
        results+=("$(printf '%-58s %6s  FAILED (no Windows build)' "the Windows tests under Wine" "")")
        failed_stages=$((failed_stages + 1))
    fi

    stage "benchmarks" scripts/bench.sh build
fi

passed=0
failed=0
while read -r p f; do
    passed=$((passed + p))
    failed=$((failed + f))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$log" | awk '{print $1-$2, $2}')
echo
echo "=== the stages ==="
printf '%s\n' "${results[@]}"
echo
echo "test suites: $passed passed, $failed failed; stages: $((${#results[@]} - failed_stages)) passed, $failed_stages failed"
[ "$failed_stages" -eq 0 ] && [ "$failed" -eq 0 ]
