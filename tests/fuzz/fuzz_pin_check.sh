#!/usr/bin/env bash
# Checks that fuzz targets started side by side keep to processors of their
# own (tests/fuzz/fuzz_pin.cpp): as many copies of one target as there are
# processors this script may use (at most four) start at once, and once
# each has pinned itself, no two may share a processor. Taking the
# processor a process happened to start on, two of a pair shared one about
# every other time.
#
#   tests/fuzz/fuzz_pin_check.sh [BUILD_DIR]   (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/fuzz}
target=$build/tests/fuzz/tlv_decoder_fuzz
[ -x "$target" ] || { echo "fuzz_pin_check: no $target (scripts/fuzz.sh --build-only)" >&2; exit 2; }

allowed=$(nproc)
if [ "$allowed" -lt 2 ]; then
  echo "fuzz_pin_check: one processor only, nothing to share"
  exit 0
fi
copies=$((allowed < 4 ? allowed : 4))

scratch=$(mktemp -d)
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap stop EXIT

# A folder of locks of this check's own, so that targets of another run on
# the machine do not take processors from it.
export FUZZ_PIN_DIR=$scratch/pins
for i in $(seq "$copies"); do
  mkdir "$scratch/corpus$i"
  "$target" -max_total_time=300 "$scratch/corpus$i" >"$scratch/log$i" 2>&1 &
  pids+=($!)
done

# The processors a copy may run on, once it has kept one; empty before.
pinned_to() {
  local list
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null || true)
  [[ $list =~ ^[0-9]+$ ]] && echo "$list"
}

cpus=()
for pid in "${pids[@]}"; do
  deadline=$((SECONDS + 60))
  until cpu=$(pinned_to "$pid"); do
    [ "$SECONDS" -lt "$deadline" ] || { echo "fuzz_pin_check: copy $pid never kept one processor" >&2; exit 1; }
    kill -0 "$pid" 2>/dev/null || { echo "fuzz_pin_check: copy $pid ended early" >&2; exit 1; }
    sleep 0.05
  done
  cpus+=("$cpu")
done

distinct=$(printf '%s\n' "${cpus[@]}" | sort -u | wc -l)
echo "fuzz_pin_check: $copies copies on processors ${cpus[*]}"
[ "$distinct" = "$copies" ] || { echo "fuzz_pin_check: copies share a processor" >&2; exit 1; }
