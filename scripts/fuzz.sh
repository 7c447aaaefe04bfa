#!/bin/sh
# Runs every libFuzzer target of a sanitizer build (scripts/sanitize.sh makes it) for a bounded time:
#
#   scripts/fuzz.sh BUILD [SECONDS]     every target at once for SECONDS (30 by default), each after
#                                       replaying the inputs in fuzz/regressions/TARGET/
#
# A target starts from its seeds (fuzz/corpus/TARGET/) and from what earlier runs in this build folder
# found (BUILD/fuzz-corpus/TARGET/, never committed). An input that makes a target fail is copied to
# fuzz/regressions/TARGET/: commit it with the fix, and every later run replays it first.
set -e
cd "$(dirname "$0")/.."
BUILD=${1:?usage: scripts/fuzz.sh BUILD [SECONDS]}
SECONDS_EACH=${2:-30}
BIN="$BUILD/fuzz"
TARGETS="host_request options manifest proxy_path agent_session"
LOGS="$BUILD/fuzz-logs"
mkdir -p "$LOGS"

# Everything a finding needs to be read, and nothing that lets one pass: the sanitizers stop at the first.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

fuzz_one() {
  t=$1
  work="$BUILD/fuzz-corpus/$t"
  found="$BUILD/fuzz-found/$t"
  mkdir -p "$work" "$found"
  log="$LOGS/$t.log"
  if ls "fuzz/regressions/$t/"* >/dev/null 2>&1; then
    if ! "$BIN/fuzz_$t" -rss_limit_mb=2560 "fuzz/regressions/$t/"* >"$log" 2>&1; then
      echo "fuzz $t: a regression input fails again (fuzz/regressions/$t/); see $log"
      tail -n 30 "$log"
      return 1
    fi
  fi
  if "$BIN/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
      -artifact_prefix="$found/" -print_final_stats=1 "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "fuzz $t: $runs inputs in ${SECONDS_EACH}s, $cov, corpus $(ls "$work" | wc -l)"
    return 0
  fi
  mkdir -p "fuzz/regressions/$t"
  for f in "$found"/*; do
    [ -f "$f" ] || continue
    cp "$f" "fuzz/regressions/$t/"
    echo "fuzz $t: found a failing input, kept as fuzz/regressions/$t/$(basename "$f")"
  done
  echo "fuzz $t: FAILED; see $log"
  grep -A 25 -m 1 'ERROR\|runtime error\|==[0-9]*==' "$log" || tail -n 30 "$log"
  return 1
}

# All at once, whatever the number of cores: the run takes SECONDS, and a target on a machine with fewer
# cores than targets tries fewer inputs (the summary says how many).
status=0
pids=""
for t in $TARGETS; do
  [ -x "$BIN/fuzz_$t" ] || { echo "fuzz $t: $BIN/fuzz_$t is missing (build with -DTESSARY_FUZZ=ON)"; status=1; continue; }
  fuzz_one "$t" > "$LOGS/$t.summary" 2>&1 &
  pids="$pids $!:$t"
done
for p in $pids; do wait "${p%%:*}" || status=1; cat "$LOGS/${p#*:}.summary"; done
exit $status
