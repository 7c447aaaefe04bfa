#!/bin/sh
# Runs one Windows program under Wine in a given prefix:
#   wine-run.sh [--exit-status EXIT_STATUS_EXE] PREFIX PROGRAM [ARGS...]
# The build's tests use it as their emulator. The prefix belongs to the build folder, never ~/.wine. It is
# initialised once, under a lock, and every program of a test run talks to one wine server that lingers
# a while after the last one ends: starting a server per program races on a fresh prefix.
#
# With --exit-status (the tests' emulator always passes it) the program runs under that tool
# (host/tests/windows/exit_status.cpp) and this script ends with the status that Windows recorded for the
# program. Without it, the status is that of wine's Unix process, which the wine server may kill while
# the process tears down after the program has ended: a program that passed is then reported killed.
set -e
status_tool=""
if [ "${1:-}" = --exit-status ]; then
  status_tool=${2:-}
  shift 2 || true
  [ -f "$status_tool" ] || { echo "wine-run: no exit status tool at '$status_tool' (make windows builds it)" >&2; exit 64; }
fi
prefix=${1:-}
[ $# -gt 0 ] && shift
[ -n "$prefix" ] && [ $# -gt 0 ] || { echo "usage: $0 [--exit-status EXIT_STATUS_EXE] PREFIX PROGRAM [ARGS...]" >&2; exit 64; }
case $prefix in /*) ;; *) prefix="$(pwd)/$prefix" ;; esac

export WINEPREFIX="$prefix"
# No debug chatter on standard error (the tests read it), and no offers to install Mono or Gecko.
export WINEDEBUG="${TESSARY_WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
linger=${TESSARY_WINE_LINGER:-60}

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  # Nothing started here may inherit the lock (descriptor 9) or our output: the server and Wine's own
  # background programs live on after us, and would hold the lock, or keep whoever reads our output
  # (CTest, a test) waiting for them to go.
  if [ ! -f "$prefix/.tessary-ready" ]; then
    rm -rf "$prefix"  # what a run that was stopped half-way left behind
    mkdir -p "$prefix"
    wineserver -p"$linger" </dev/null >/dev/null 2>&1 9>&- || true
    wineboot -i </dev/null >/dev/null 2>&1 9>&-
    touch "$prefix/.tessary-ready"
  fi
  # Starts the shared server unless one already serves this prefix (then it exits at once with status
  # 2). A new server gets its background programs from a throw-away first program.
  if wineserver -p"$linger" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"
[ -n "$status_tool" ] || exec wine "$@"

# Wine's drive Z: is the root of the build machine's file system. wine itself takes a Linux path for the
# program; the tool starts it the Windows way, so it gets the program's Windows path.
windows_path() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
program=$1
shift
case $program in
  /*) program=$(windows_path "$program") ;;
  */*) program=$(windows_path "$(pwd)/$program") ;;
esac
set -- "$program" "$@"
case ${TMPDIR:-} in /*) tmp=$TMPDIR ;; *) tmp=/tmp ;; esac
status_file=$(mktemp "$tmp/tessary-wine-status.XXXXXX")
trap 'rm -f "$status_file"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
wine_status=0
wine "$status_tool" --status-file "$(windows_path "$status_file")" "$@" || wine_status=$?
recorded=$(head -c 32 "$status_file" | tr -d '\r\n')
case $recorded in
  '' | *[!0-9]*)
    # The tool ended before the program did (killed with it, or the program never started): nothing was
    # recorded, and wine's own status tells what happened. A success without a record is none.
    [ "$wine_status" != 0 ] || wine_status=125
    echo "wine-run: $1 ended without a recorded exit status (wine's status $wine_status)" >&2
    exit "$wine_status" ;;
esac
# A Windows status is 32 bits wide (an exception code such as 0xC0000005 among them); an exit status here
# is 8, and one that is a multiple of 256 would read as success.
if [ "$recorded" -gt 255 ]; then
  printf 'wine-run: %s ended with Windows status 0x%08X\n' "$1" "$recorded" >&2
  exit 255
fi
exit "$recorded"
