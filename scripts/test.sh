#!/usr/bin/env bash
# Builds and runs the whole test suite: the Windows programs cross-built with MinGW-w64,
# the Linux build (warnings as errors) with its tests and the Windows bridge under Wine
# serving a Linux client, the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, the fuzz targets for
# a bounded time, the Qt-free tests as Windows programs under Wine, the Windows download with its program run from it, and
# the benchmarks (briefly, printing their ratios).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
top=$(pwd)
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
# Wine in a prefix of the build's own, made once (the first start takes a while).
export WINEPREFIX="$top/build-win/wine" WINEARCH=win64 WINEDEBUG=-all

step() { echo; echo "=== $* ==="; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# ctest, with its summary kept for the closing count.
run_ctest() { ctest "$@" 2>&1 | tee -a "$log"; return "${PIPESTATUS[0]}"; }

step "Windows build (MinGW-w64) and the download"
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DPITWIRE_WERROR=ON -DPITWIRE_BENCH=OFF >/dev/null
cmake --build build-win -j "$jobs"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w || true
fi

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPITWIRE_WERROR=ON \
    -DPITWIRE_WINDOWS_DIR="$top/build-win" >/dev/null
cmake --build build -j "$jobs"
step "tests"
run_ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DPITWIRE_WERROR=ON -DPITWIRE_BENCH=OFF -DPITWIRE_SANITIZE=address,undefined,float-cast-overflow >/dev/null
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

step "fuzzing: the block, the session text and the settings file, ${FUZZ_SECONDS:-60} s each"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

step "the Windows tests under Wine"
# Wine's server and its service programs are started by the first Windows program that
# needs them, and they keep that program's output open. Started from a test, they would
# hold its output, and CTest waits for the end of a test's output, so that test would last
# as long as the server does, which other tests keep alive. One waiting program, started
# here with no output, starts them first and keeps them for the whole stage.
keeper_dir=$(mktemp -d)
mkfifo "$keeper_dir/input"
# It writes a file once it runs (Wine sees the host's root as drive Z:), then waits for a
# line that never comes: its input ends when the stage closes it.
wine cmd /c "echo ready>Z:${keeper_dir//\//\\}\\ready& set /p x=" <"$keeper_dir/input" >/dev/null 2>&1 &
keeper=$!
exec 9>"$keeper_dir/input"
for _ in $(seq 1 300); do
    [ -f "$keeper_dir/ready" ] && break
    sleep 0.1
done
rm -rf "$keeper_dir"
# Nothing started from here may hold the keeper's input open (fd 9), or it never ends.
# Two at a time: Wine's server is shared, and its socket and process work is slow.
wine_status=0
run_ctest --test-dir build-win --output-on-failure -j 2 --timeout 900 9>&- || wine_status=$?
exec 9>&-
for _ in $(seq 1 100); do
    kill -0 "$keeper" 2>/dev/null || break
    sleep 0.2
done
kill -0 "$keeper" 2>/dev/null && wineserver -k
wait "$keeper" || true
[ "$wine_status" -eq 0 ] || exit "$wine_status"

step "the Windows download"
zipdir=$(mktemp -d)
unzip -q dist/pitwire-windows-x64.zip -d "$zipdir"
version=$(wine "$zipdir/pitwire-windows-x64/pitwire-headless.exe" --version | tr -d '\r')
rm -rf "$zipdir"
echo "$version"
case "$version" in
"pitwire-headless "[0-9]*.[0-9]*.[0-9]*.[0-9]*) echo "dist/pitwire-windows-x64.zip: the program runs" ;;
*) echo "dist/pitwire-windows-x64.zip: the program did not give its version"; exit 1 ;;
esac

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
