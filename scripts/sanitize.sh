#!/bin/sh
# The sanitizer part of `make test`, two builds of their own beside the normal one:
#
#   ASAN_BUILD (build-asan)  clang with AddressSanitizer and UBSan: the host, the peers, the tools and
#                            every C++ test, run in full; the libFuzzer targets from the same objects,
#                            each run FUZZ_SECONDS (scripts/fuzz.sh)
#   TSAN_BUILD (build-tsan)  GCC with ThreadSanitizer: the host's tests, of which the server's, the task
#                            pool's, the proxy's and the lifetime loop's run (the host's threads live there)
#
#   scripts/sanitize.sh [ASAN_BUILD [TSAN_BUILD]]
#   FUZZ_SECONDS=600 scripts/sanitize.sh fuzz      only the fuzzing build and a longer run (`make fuzz`)
#
# Every finding ends its program, so a test or target that meets one fails.
set -e
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
ONLY_FUZZ=""
if [ "${1:-}" = fuzz ]; then ONLY_FUZZ=1; shift; fi
ASAN_BUILD=${1:-build-asan}
TSAN_BUILD=${2:-build-tsan}
CLANG_VERSION=16
WERROR=${TESSARY_WERROR:-ON}

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

took() { echo "== $1: $(( $(date +%s) - $2 )) s"; }

status=0
start=$(date +%s)
# Unoptimised, with line tables only: a third of the compile time of -O2 -g under the sanitizers, which
# is most of what these builds cost, and stack traces still name file and line. The libraries and programs
# are built as unity sources (eight files in one), which spares the compiler the same Boost templates
# file after file.
CC=clang-$CLANG_VERSION CXX=clang++-$CLANG_VERSION cmake -S . -B "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
  -DCMAKE_CXX_FLAGS_SANITIZE="-O0 -gline-tables-only -DNDEBUG" -DCMAKE_C_FLAGS_SANITIZE="-O0 -gline-tables-only -DNDEBUG" \
  -DTESSARY_SANITIZE=address,undefined -DTESSARY_FUZZ=ON -DTESSARY_WERROR="$WERROR" >/dev/null
if [ -n "$ONLY_FUZZ" ]; then
  cmake --build "$ASAN_BUILD" -j "$JOBS" --target fuzz_host_request fuzz_options fuzz_manifest fuzz_proxy_path \
    fuzz_agent_session
  exec ./scripts/fuzz.sh "$ASAN_BUILD" "$FUZZ_SECONDS"
fi
cmake --build "$ASAN_BUILD" -j "$JOBS"
took "ASan+UBSan build" "$start"

start=$(date +%s)
echo "== the C++ suite under ASan and UBSan"
# Twice as many tests as cores: most of them wait on sockets, processes and timers more than they compute.
ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$((JOBS * 2))" --timeout 900 || status=1
took "ASan+UBSan tests" "$start"

start=$(date +%s)
echo "== fuzzing, ${FUZZ_SECONDS} s each target"
./scripts/fuzz.sh "$ASAN_BUILD" "$FUZZ_SECONDS" || status=1
took "fuzzing" "$start"

start=$(date +%s)
# ThreadSanitizer wants some optimisation (-O1) to run at a useful speed.
cmake -S . -B "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1 -DNDEBUG" -DTESSARY_SANITIZE=thread -DTESSARY_HOST_ONLY=ON \
  -DTESSARY_WERROR="$WERROR" >/dev/null
cmake --build "$TSAN_BUILD" -j "$JOBS" --target host_tests
took "TSan build" "$start"
start=$(date +%s)
echo "== the host's server, task pool, proxy and lifetime tests under TSan"
ctest --test-dir "$TSAN_BUILD" --output-on-failure -j "$JOBS" --timeout 900 \
  -R '^(Server|Listener|TaskPool|Mux|Proxy|ProxyThroughHost|ApiBase|CleanPath|LifetimeLoop)\.' || status=1
took "TSan tests" "$start"
exit $status
