#!/bin/sh
# Runs one Windows program under Wine in a given prefix:  wine-run.sh PREFIX PROGRAM [ARGS...]
# The build's tests use it as their emulator. The prefix belongs to the build folder, never ~/.wine. It is
# initialised once, under a lock, and every program of a test run talks to one wine server that lingers
# a while after the last one ends: starting a server per program races on a fresh prefix.
set -e
prefix=$1
shift
[ -n "$prefix" ] && [ $# -gt 0 ] || { echo "usage: $0 PREFIX PROGRAM [ARGS...]" >&2; exit 64; }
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
exec wine "$@"
