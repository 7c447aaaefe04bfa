#!/bin/sh
# The host's Yes/No message box under Wine on a virtual display, answered with the keyboard:
#   message_box_test.sh WINE_RUN EXIT_STATUS_EXE PREFIX ASK_YES_NO_EXE     (run inside xvfb-run)
# Enter takes the default button (Yes); the N key takes No. The box must carry the title "Tessary".
# The prefix is this test's own: a wine server started without a display (as the other tests start
# theirs) would not show the first window on the virtual one. Its server goes with the display.
set -u
wine_run=$1 status_tool=$2 prefix=$3 exe=$4
status=0
# The server goes with the display, and is waited for: one still going down when the next run starts
# would leave that run to a server started by the first program, holding the test's output open.
stop_server() {
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null
  WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
}
trap stop_server EXIT
# One left from a run that was stopped before its end belongs to a display that is gone.
stop_server

ask() {  # ask KEY EXPECTED_EXIT
  "$wine_run" --exit-status "$status_tool" "$prefix" "$exe" &
  pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Tessary$' 2>/dev/null | head -n 1)
  if [ -z "$window" ]; then
    echo "FAIL: no window titled Tessary appeared"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    status=1
    return
  fi
  # The box may take a moment to accept keys after it is mapped: press until the program has ended.
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ $tries -lt 50 ]; do
    xdotool key --window "$window" "$1" 2>/dev/null
    tries=$((tries + 1))
    sleep 0.2
  done
  wait "$pid"
  got=$?
  if [ "$got" != "$2" ]; then
    echo "FAIL: key $1 gave exit status $got, expected $2"
    status=1
  else
    echo "ok: key $1 -> exit status $got"
  fi
}

ask Return 0
ask n 1
exit $status
