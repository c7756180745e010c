#!/usr/bin/env bash
# Runs the test command on a small, busy machine: on two processors only
# (taskset), with CPU hogs (stress-ng) busy on the same two, and says how
# long each run took. A test that counts events inside a time window or
# bounds a duration tightly fails here first.
#
#   scripts/test-under-load.sh [COMMAND...]
#
# COMMAND defaults to the CI command (bash .ci/run); for the suites of
# builds already made, for example:
#   scripts/test-under-load.sh ctest --test-dir build/asan -j 2 --output-on-failure
# LOAD_CPUS  processors for the run and the hogs (default 0,1)
# LOAD_HOGS  CPU hogs beside the run (default: one per processor)
# RUNS       runs one after another (default 1); stops at the first failure
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null

cpus=${LOAD_CPUS:-0,1}
runs=${RUNS:-1}
if [ $# -eq 0 ]; then set -- bash .ci/run; fi
processors=$(taskset -c "$cpus" nproc)
hogs=${LOAD_HOGS:-$processors}

taskset -c "$cpus" stress-ng --cpu "$hogs" --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT
echo "under-load: $hogs CPU hogs on processors $cpus beside: $*"

status=0
for run in $(seq 1 "$runs"); do
  start=$SECONDS
  if taskset -c "$cpus" "$@"; then
    result=passed
  else
    status=$?
    result="FAILED (exit $status)"
  fi
  took=$((SECONDS - start))
  printf 'under-load: run %d of %d %s in %dm%02ds (load average %s)\n' "$run" "$runs" "$result" \
    $((took / 60)) $((took % 60)) "$(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$status" -eq 0 ] || break
done
exit "$status"
