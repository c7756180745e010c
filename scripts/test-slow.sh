#!/usr/bin/env bash
# The slow-machine mode: the suites of builds already made (scripts/test.sh
# makes them), run with every sleep and timed wait of the test programs
# stretched (tests/slow/slow_preload.c) and a CPU hog beside them. A thread
# freed while it still runs, a check that reads another thread's state too
# early, or a wait that takes a time-out for an event fail here.
#
#   scripts/test-slow.sh [PART...]
#
# PART is any of (default: all of them, in this order)
#   tsan   the concurrency suites under ThreadSanitizer (build/tsan)
#   asan   the concurrency suites under AddressSanitizer (build/asan)
#   fuzz   every fuzz target over its corpora once (build/fuzz)
#   e2e    the end-to-end scenarios (build/asan)
# SLOW_MS       the most a sleep or wait is stretched (default 30)
# SLOW_PERCENT  the share of sleeps and waits stretched (default 100)
# SLOW_HOGS     CPU hogs beside the run (default: one per two processors)
# TEST_JOBS     suites at once (default: twice the processors)
# RUNS          passes of the whole, one after another (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(tsan asan fuzz e2e)
processors=$(nproc)
test_jobs=${TEST_JOBS:-$((2 * processors))}
hogs=${SLOW_HOGS:-$(((processors + 1) / 2))}
runs=${RUNS:-1}

export VELTRANA_SLOW_MS=${SLOW_MS:-30} VELTRANA_SLOW_PERCENT=${SLOW_PERCENT:-100}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:verify_asan_link_order=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

# ctest's reports, from which scripts/skips.py reads the skipped tests.
junit=$PWD/build/junit
mkdir -p "$junit"

preload() {
  local library=$1/tests/libslow_preload.so
  [ -f "$library" ] || { echo "slow: $library is missing; build $1 first (scripts/test.sh)" >&2; exit 2; }
  echo "$PWD/$library"
}

pids=()
for _ in $(seq 1 "$hogs"); do
  nice -n 0 bash -c 'while :; do :; done' &
  pids+=($!)
done
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
echo "slow: sleeps and timed waits stretched by up to ${VELTRANA_SLOW_MS} ms (${VELTRANA_SLOW_PERCENT}%), $hogs CPU hogs"

run_part() {
  case $1 in
  tsan | asan)
    # The media relay suite measures how much of a live stream arrives in
    # real time: a machine this slow loses frames by design, which is what
    # rate control is for, and no fault of the program's.
    LD_PRELOAD=$(preload "build/$1") ctest --test-dir "build/$1" -j "$test_jobs" -L concurrency \
      -E '^Rows/FlowmeshMediaRelay' --output-on-failure --timeout 900 --output-junit "$junit/slow-$1-$run.xml"
    ;;
  fuzz)
    local failed=0 target
    local library
    library=$(preload build/asan)
    mkdir -p build/fuzz/logs
    mapfile -t targets <build/fuzz/fuzz_targets.txt
    for target in "${targets[@]}"; do
      mkdir -p "build/fuzz/corpus/$target"
      if ! LD_PRELOAD=$library "build/fuzz/tests/fuzz/$target" -runs=0 -timeout=60 \
          "build/fuzz/corpus/$target" "tests/fuzz/corpus/$target" >"build/fuzz/logs/slow-$target.log" 2>&1; then
        echo "slow: fuzz target $target failed on its corpus: build/fuzz/logs/slow-$target.log" >&2
        tail -n 40 "build/fuzz/logs/slow-$target.log" >&2
        failed=1
      else
        echo "slow: $target ran its corpus ($(grep -o 'INITED.*' "build/fuzz/logs/slow-$target.log" | head -1))"
      fi
    done
    return "$failed"
    ;;
  e2e)
    # The harness stands for the person at the screen, who is not slowed.
    VELTRANA_SLOW_SKIP="ctest python3 python3.11" LD_PRELOAD=$(preload build/asan) \
      ctest --test-dir build/asan -j 2 -L e2e --output-on-failure --timeout 1800 --output-junit "$junit/slow-e2e-$run.xml"
    ;;
  *)
    echo "slow: unknown part $1" >&2
    return 2
    ;;
  esac
}

for run in $(seq 1 "$runs"); do
  for part in "${parts[@]}"; do
    start=$SECONDS
    echo "== slow: $part (pass $run of $runs)"
    run_part "$part"
    echo "== slow: $part passed in $((SECONDS - start)) s"
  done
done
