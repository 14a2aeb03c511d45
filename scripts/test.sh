#!/usr/bin/env bash
# Builds and runs the whole test suite: the Windows programs cross-built with MinGW-w64,
# the Linux build (warnings as errors) with its tests and the Windows bridge under Wine
# serving a Linux client, the threaded tests under ThreadSanitizer, the suite again under
# AddressSanitizer with UndefinedBehaviorSanitizer (both sanitizer builds with clang, the
# second with the fuzz targets too), the fuzz targets for a bounded time, the Qt-free tests as Windows programs under
# Wine, the Windows download with its program run from it, and the benchmarks (briefly,
# printing their ratios).
#
#   scripts/test.sh            everything (what .ci/run runs)
#   scripts/test.sh --quick    the Linux build and its tests only: the loop for daily work
#
# Two lines of work run side by side: the builds, one after another at the lowest CPU
# priority (nice 19), and each build's tests as soon as it is there, at normal priority. The
# tests mostly wait for the stand-in's 60 Hz and for sockets, so they keep their pace while
# the next build takes the CPU time they leave; the fuzzing runs beside the last tests the
# same way. The benchmarks that measure time run last, alone; those that do not (memory,
# crossing errors) beside the last build. A build's output goes to its folder's build.log,
# shown when it fails.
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

work=$(mktemp -d)
log="$work/ctest.log"
touch "$log"
trap 'rm -rf "$work"' EXIT
results="$work/results" # one line a stage: the second it began, then its line in the tally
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
        printf '%d %-58s %4d s  passed\n' "$began" "$name" "$took" >>"$results"
    else
        printf '%d %-58s %4d s  FAILED (exit %d)\n' "$began" "$name" "$took" "$rc" >>"$results"
    fi
    return "$rc"
}
not_run() { # NAME WHY
    printf '%d %-58s %6s  FAILED (%s)\n' "$(date +%s)" "$1" "" "$2" >>"$results"
}
# ctest, with its summary kept for the closing count.
run_ctest() { ctest "$@" 2>&1 | tee -a "$log"; return "${PIPESTATUS[0]}"; }
configure_and_build() { # DIR CMAKE-OPTIONS...
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}
# The same at the lowest priority, its output in DIR/build.log (the end of it shown when it
# fails).
background_build() { # DIR CMAKE-OPTIONS...
    local dir="$1"
    mkdir -p "$dir"
    if nice -n 19 bash -c "$(declare -f configure_and_build); jobs=$jobs; configure_and_build \"\$@\"" _ "$@" \
        >"$dir/build.log" 2>&1; then
        echo "built $dir"
    else
        local rc=$?
        echo "the build in $dir failed; the end of $dir/build.log:"
        grep -E "error|FAILED" "$dir/build.log" | head -40
        tail -40 "$dir/build.log"
        return "$rc"
    fi
}

# The Windows build, with libmosquitto and OpenSSL compiled from Debian's source packages
# (once per machine, into a cache); without them, it goes on without a broker output.
windows_build() {
    local deps
    if ! deps=$(nice -n 19 scripts/mingw_deps.sh); then
        echo "the Windows build goes on without a broker output (scripts/mingw_deps.sh said why above)"
        deps=""
    fi
    background_build build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
        "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DPITWIRE_WERROR=ON "-DPITWIRE_MINGW_DEPS=$deps"
}

# Line tables (-g1) rather than full debug data: backtraces keep their lines, and the builds
# take a third less time.
linux_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DPITWIRE_WERROR=ON)
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
if [ "$quick" = 1 ]; then
    # The tests mostly wait for the stand-in's 60 Hz and for sockets: twice as many at once
    # as there are cores.
    stage "build (Linux)" configure_and_build build "${linux_options[@]}" -DPITWIRE_BENCH=OFF &&
        stage "tests (Linux)" run_ctest --test-dir build --output-on-failure -j "$((jobs * 2))" --timeout 600
else
    # The builds, in the order their tests come. Each one done is said on the channel as
    # "NAME RC", which the tests wait for.
    # The sanitizer builds are clang's (a third faster to build than with g++): a folder
    # configured for g++ before is started afresh.
    for d in build-asan build-tsan; do
        if [ -f "$d/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' "$d/CMakeCache.txt"; then
            rm -rf "$d"
        fi
    done
    channel="$work/built"
    mkfifo "$channel"
    exec 8<>"$channel"
    (
        exec 8>&-
        say() { echo "$1 $2" >"$channel"; }
        stage "Windows build (MinGW-w64) and the download" windows_build
        say windows $?
        stage "build (Linux, with the Windows bridge test)" background_build build "${linux_options[@]}" \
            -DPITWIRE_BENCH=ON -DPITWIRE_WINDOWS_DIR="$top/build-win"
        say linux $?
        stage "build with ThreadSanitizer (clang, threaded tests)" background_build build-tsan \
            "${sanitizer_flags[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPITWIRE_WERROR=ON -DPITWIRE_BENCH=OFF \
            -DPITWIRE_GUI=OFF -DPITWIRE_THREADED_ONLY=ON -DPITWIRE_SANITIZE=thread
        say tsan $?
        stage "build with AddressSanitizer and UndefinedBehaviorSanitizer (clang)" background_build build-asan \
            "${sanitizer_flags[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPITWIRE_WERROR=ON \
            -DPITWIRE_BENCH=OFF -DPITWIRE_FUZZ=ON -DPITWIRE_SANITIZE=address,undefined,float-cast-overflow
        rc=$?
        say asan $rc
        if [ "$rc" -eq 0 ]; then
            stage "fuzzing: the block, the session text, the settings file and the console's requests and messages, ${FUZZ_SECONDS:-60} s side by side" \
                nice -n 19 scripts/fuzz.sh "${FUZZ_SECONDS:-60}" build-asan
        else
            not_run "fuzzing" "no sanitizer build"
        fi
        say fuzz 0
    ) &
    builds=$!
    built() { # NAME: waits until that build is done; true when it passed
        local name rc
        read -r -u 8 name rc
        [ "$name" = "$1" ] || { echo "test.sh: expected the $1 build, heard $name" >&2; return 1; }
        [ "$rc" -eq 0 ]
    }

    if built windows; then
        windows_built=1
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            mkdir -p "$WINEPREFIX"
            wineboot --init >/dev/null 2>&1 || true
            wineserver -w || true
        fi
    else
        windows_built=0
    fi
    if built linux; then
        stage "tests (Linux)" run_ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
    else
        not_run "tests (Linux)" "no build"
    fi
    if [ "$windows_built" = 1 ]; then
        stage "the Windows tests under Wine" scripts/wine_tests.sh build-win "$log"
        stage "the Windows download" scripts/check_download.sh dist/pitwire-windows-x64.zip
    else
        not_run "the Windows tests under Wine" "no Windows build"
    fi
    if built tsan; then
        stage "threaded tests under ThreadSanitizer" \
            run_ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900
    else
        not_run "threaded tests under ThreadSanitizer" "no build"
    fi
    # The benchmarks that measure no time (the bridge's memory; crossing errors against the
    # stand-in's truth, sample by sample) need no quiet machine: they run while the last
    # build does, the others alone at the end.
    untimed=bench_memory,bench_crossing_error
    if [ -f build/bench/bench_memory ]; then
        stage "benchmarks of memory and crossing error" scripts/bench.sh build --only "$untimed"
    else
        not_run "benchmarks of memory and crossing error" "no build"
    fi
    if built asan; then
        stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
            run_ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
    else
        not_run "tests under AddressSanitizer and UndefinedBehaviorSanitizer" "no build"
    fi
    built fuzz
    wait "$builds"
    exec 8>&-

    stage "benchmarks" scripts/bench.sh build --skip "$untimed"
fi

passed=0
failed=0
while read -r p f; do
    passed=$((passed + p))
    failed=$((failed + f))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$log" | awk '{print $1-$2, $2}')
stages=$(grep -c . "$results")
failed_stages=$(grep -c "FAILED" "$results")
echo
echo "=== the stages ==="
sort -n -s -k1,1 "$results" | cut -d' ' -f2-
echo
echo "test suites: $passed passed, $failed failed; stages: $((stages - failed_stages)) passed, $failed_stages failed"
[ "$failed_stages" -eq 0 ] && [ "$failed" -eq 0 ]
