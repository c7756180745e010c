#!/usr/bin/env bash
# Checks that every seed of the fuzz targets that replay reaches the same
# code each time it is run: a target replays when the same input, after
# the same inputs, takes the same path however the threads are scheduled,
# so that a crash the fuzzer finds comes back from its input. A harness that let one input's streams, flags or held
# messages reach the next, or a path that hung on a race between threads,
# fails it.
#
# A target says whether it replays in its header comment, in one of these
# lines (the check fails on a target with none of them):
#   // Replays: why it does.
#   // Does not replay: why not.
# and beside a "Replays" line, any number of
#   // Replays without NAME, NAME: why those functions are left out.
# which leave out the edges of the functions named and of the lambdas they
# hold: those that run on timers or whose path the scheduler picks.
#
# A replaying target runs twice over every seed in
# tests/fuzz/corpus/<target>/, and each seed must reach the same code both
# times, edge for edge (tests/fuzz/fuzz_replay.cpp records it,
# tests/fuzz/replay_compare.py names the functions where it differs).
# Each time is one process over all the seeds in the same order, so a seed
# meets what the ones before it left, the same both times, and a thread
# of one input still at work in the next makes the two differ; a process
# per seed would cost ten times as long, start-up taking most of a run.
#
#   tests/fuzz/replay_check.sh [BUILD_DIR]   (default build/fuzz)
#
# REPLAY_JOBS processes run side by side (default: the processors this
# process may use).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/fuzz}
[ -f "$build/fuzz_targets.txt" ] || { echo "replay_check: no $build/fuzz_targets.txt (scripts/fuzz.sh --build-only)" >&2; exit 2; }
# Leaks are the fuzzing's to find; here they would only cost the scan.
export ASAN_OPTIONS=${REPLAY_ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One run of $1's seeds (the list in $2) into $3.edges; $3.log keeps what
# the target printed.
run() {
  local target=$1 list=$2 out=$3 inputs
  mapfile -t inputs <"$list"
  if ! FUZZ_REPLAY_EDGES=$out.edges FUZZ_REPLAY_TABLE=$out.table \
      "$build/tests/fuzz/$target" -timeout=60 "${inputs[@]}" >"$out.log" 2>&1; then
    echo "$target: the run over $list failed:" >&2
    tail -n 20 "$out.log" >&2
    return 1
  fi
}

# Both runs of $1 over its seeds and their comparison; $2 is a folder of
# its own.
check_target() {
  local target=$1 work=$2
  shift 2
  ls -d "tests/fuzz/corpus/$target"/* >"$work/seeds"
  run "$target" "$work/seeds" "$work/first" || return 1
  run "$target" "$work/seeds" "$work/second" || return 1
  python3 tests/fuzz/replay_compare.py "$target" "$build/tests/fuzz/$target" "$work/first.table" \
    "$work/seeds" "$work/first.edges" "$work/second.edges" "$@"
}

# A target's replay mark ("yes", "no" or "" for none), then on a line of
# their own the functions its "without" lines name.
marks() {
  local source=tests/fuzz/$1.cpp
  if grep -q '^// Does not replay:' "$source"; then
    echo no
  elif grep -q '^// Replays:' "$source"; then
    echo yes
  else
    echo ""
  fi
  sed -nE 's|^// Replays without ([^:]*):.*|\1|p' "$source" | tr ',\n' '  '
  echo
}

parallel=${REPLAY_JOBS:-$(nproc)}
mapfile -t targets <"$build/fuzz_targets.txt"
unmarked=()
replaying=()
declare -A left_out
for target in "${targets[@]}"; do
  mapfile -t m < <(marks "$target")
  case "${m[0]}" in
    yes) replaying+=("$target") ;;
    no) ;;
    *) unmarked+=("$target") ;;
  esac
  left_out[$target]=${m[1]:-}
done

failed=0
# Each target's verdicts go to its own file and are printed in the order
# of the targets, whichever ended first.
start() {
  local target=$1
  mkdir "$scratch/$target"
  # shellcheck disable=SC2086  # the names left out are words
  check_target "$target" "$scratch/$target" ${left_out[$target]} >"$scratch/$target/verdicts" 2>&1 ||
    touch "$scratch/$target/differs"
}
running=0
for target in "${replaying[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  start "$target" &
  running=$((running + 1))
done
wait

seeds=0
for target in "${replaying[@]}"; do
  if [ -e "$scratch/$target/differs" ]; then
    failed=$((failed + 1))
    cat "$scratch/$target/verdicts" >&2
  else
    echo "$target: $(grep -c ': same ' "$scratch/$target/verdicts") seeds replay"
  fi
  seeds=$((seeds + $(wc -l <"$scratch/$target/seeds")))
done
for target in "${unmarked[@]}"; do
  echo "$target: its header says neither that it replays nor that it does not" >&2
done
echo "replay check: ${#replaying[@]} targets, $seeds seeds; $failed targets differ; ${#unmarked[@]} unmarked"
[ "$failed" = 0 ] && [ "${#unmarked[@]}" = 0 ]
