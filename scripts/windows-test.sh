#!/bin/sh
# Runs the Windows build's tests under Wine: CTest, with Wine as the build's cross-compiling emulator, in
# the build folder's own prefix. One wine server serves the whole run; it is started here, before the
# tests (which then never race to start one), and stopped at the end, whatever the outcome.
set -e
cd "$(dirname "$0")/.."
BUILD=${1:-build-windows}
JOBS=$(nproc)
[ -f "$BUILD/CMakeCache.txt" ] || { echo "$BUILD is not a configured build folder (make windows)" >&2; exit 2; }
PREFIX=$(sed -n 's/^TESSARY_WINEPREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
[ -n "$PREFIX" ] || { echo "$BUILD is not a Windows build folder" >&2; exit 2; }

# `wineserver -k` returns while the server is still going down. Until it is gone, the next run's start
# below would take it for a running one, and the first test's own wine would start a new server when it
# goes: one that keeps that test's output open for as long as it runs, so that CTest waits for the test
# until its time is up. Every stop therefore waits for the server's end.
stop() {
  WINEPREFIX="$PREFIX" wineserver -k 2>/dev/null || true
  WINEPREFIX="$PREFIX" wineserver -w 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

start=$(date +%s)
# A server left over (the build lists the tests under Wine, and its server lingers a while) goes first, so
# that the run's own one is started below, as the comment above says.
stop
# Initialises the prefix on first use and leaves its server running for the tests.
[ -f "$PREFIX/.tessary-ready" ] || echo "Preparing the Wine prefix $PREFIX (first run only, a few seconds)"
./scripts/wine-run.sh "$PREFIX" cmd /c exit 0
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 || status=$?
echo "Windows tests under Wine: $(( $(date +%s) - start )) s"
exit $status
