#!/usr/bin/env bash
# Runs a Windows build's tests under Wine:  scripts/wine_tests.sh BUILD-DIR [CTEST-LOG]
# (CTEST-LOG, when given, gets ctest's output appended for the test command's tally.)
#
# Wine's server and its service programs are started by the first Windows program that
# needs them, and they keep that program's output open. Started from a test, they would
# hold its output, and CTest waits for the end of a test's output, so that test would last
# as long as the server does, which other tests keep alive. One waiting program, started
# here with no output, starts them first and keeps them for the whole run.
set -uo pipefail
dir="${1:?usage: scripts/wine_tests.sh BUILD-DIR [CTEST-LOG]}"
log="${2:-/dev/null}"
keeper_dir=$(mktemp -d)
mkfifo "$keeper_dir/input"
# It writes a file once it runs (Wine sees the host's root as drive Z:), then waits for a
# line that never comes: its input ends when this script closes it.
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
ctest --test-dir "$dir" --output-on-failure -j 2 --timeout 900 9>&- 2>&1 | tee -a "$log"
status=${PIPESTATUS[0]}
exec 9>&-
for _ in $(seq 1 100); do
    kill -0 "$keeper" 2>/dev/null || break
    sleep 0.2
done
kill -0 "$keeper" 2>/dev/null && wineserver -k
wait "$keeper" || true
exit "$status"
