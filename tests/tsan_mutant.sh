#!/usr/bin/env bash
# The mutant check of the race detector's stage: runs a test program built
# with a race put in on purpose (RAVK_TSAN_MUTANT, or
# tests/tsan_freed_handoff.cpp) and passes only when ThreadSanitizer reports
# a data race whose stacks name the function that holds it. A hand-off left
# unmarked elsewhere would come first and stop the run (halt_on_error)
# without naming it, so this also fails then.
#
#   tests/tsan_mutant.sh FUNCTION PROGRAM [ARGUMENT...]
set -uo pipefail
function=$1
shift
output=$("$@" 2>&1)
status=$?
report=$(printf '%s\n' "$output" | sed -n '/WARNING: ThreadSanitizer: data race/,/^SUMMARY: ThreadSanitizer/p')
if [ -n "$report" ] && printf '%s\n' "$report" | grep -q "$function"; then
  echo "tsan_mutant: the race in $function was reported (exit status $status)"
  exit 0
fi
printf '%s\n' "$output" | tail -n 80
echo "tsan_mutant: no data race reported in $function (exit status $status)" >&2
exit 1
