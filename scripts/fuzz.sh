#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a while.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   scripts/fuzz.sh --build-only
#
# SECONDS per target comes from the argument, else FUZZ_SECONDS, else 30.
# FUZZ_JOBS targets run side by side (default 1); each is one process, which
# keeps itself on one processor (tests/fuzz/fuzz_pin.cpp).
# FUZZ_TIMEOUT: the seconds one input may take before it counts as a hang
# (default 10).
# A target with a dictionary, tests/fuzz/<target>.dict, runs with it.
# Each target starts from its committed seeds in tests/fuzz/corpus/<target>/
# and keeps what it finds in build/fuzz/corpus/<target>/, so later runs go
# on from there. A target's output goes to build/fuzz/logs/<target>.log; a
# crash leaves its input in build/fuzz/artifacts/ and fails the script.
# A run of every target ends with the replay check
# (tests/fuzz/replay_check.sh): each seed of the targets that replay must
# reach the same code twice; a difference fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

# A Debug build for its asserts, but optimised (-O1, the code under test as
# well as the harnesses): unoptimised, with the sanitizers' checks on top, a
# target runs several times fewer inputs a second.
cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DVELTRANA_FUZZ=ON -DVELTRANA_BUILD_TESTS=OFF -DVELTRANA_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target fuzz_targets
[ "${1:-}" != --build-only ] || exit 0

every_target=1
if [ $# -gt 0 ]; then
  targets=("$@")
  every_target=0
else
  mapfile -t targets <build/fuzz/fuzz_targets.txt
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build/fuzz/logs build/fuzz/artifacts
for t in "${targets[@]}"; do
  [ -x "build/fuzz/tests/fuzz/$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
done

# One target; what it reports goes to stdout in one piece when it ends, so
# targets running side by side do not mix their lines.
run_target() {
  local t=$1
  local binary=build/fuzz/tests/fuzz/$t log=build/fuzz/logs/$t.log report
  local dict=()
  # A target's keywords and fixed tags, where its format has them.
  [ ! -f "tests/fuzz/$t.dict" ] || dict=(-dict="tests/fuzz/$t.dict")
  mkdir -p "build/fuzz/corpus/$t"
  if "$binary" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$t-" "${dict[@]}" \
      "build/fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    report=$(grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+.*DONE' "$log" || true)
    printf '== %s: %ss\n%s\n   corpus: %s inputs\n' "$t" "$seconds" "$report" "$(ls "build/fuzz/corpus/$t" | wc -l)"
  else
    report=$(grep -A40 -E '^==[0-9]+==ERROR|runtime error|deadly signal' "$log" | head -80 || true)
    [ -n "$report" ] || report=$(tail -40 "$log")
    printf '== %s: %ss\nfuzz: %s FAILED; log %s\n%s\n' "$t" "$seconds" "$t" "$log" "$report" >&2
    return 1
  fi
}

parallel=${FUZZ_JOBS:-1}
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
if [ "$every_target" = 1 ]; then
  echo "== replay check"
  REPLAY_JOBS=${REPLAY_JOBS:-$parallel} bash tests/fuzz/replay_check.sh build/fuzz || failed=1
fi
exit "$failed"
