#!/usr/bin/env bash
# Checks that each seed of the session fuzz targets (and of
# instance_ring_fuzz, which reaches the session through a real instance)
# replays the same way on its own: run twice, each time in a fresh process,
# a seed must reach the very same code of the session's receive path, edge
# for edge: the control reader and handler, the routing, the paced
# receiver, the deny list. A
# harness that let one input's streams, flags or held messages reach the
# next, or a seed whose path hung on a race between the session's pipes,
# would fail it. Left out is what runs on timers: the reliable streams'
# resends and the session's writer, which retries its messages on a
# service stream whose peer never answers; how often they run in a few
# milliseconds is the scheduler's choice, and so is whether the instance's
# timer-driven batch send ran before the process ended. So is the session lookup, which
# the harness itself makes while it waits. Of the adapter instance, which
# instance_ring_fuzz sends real datagrams to, the routing from the ring on
# is checked (the dispatch step, the peer's queue, the engine's callback);
# left out is how the kernel hands a batch to the four receive threads: how
# many datagrams one read returns, which thread's batch reaches the ring
# first (and so the merge sort's comparisons), and the receive timeouts.
#
#   tests/fuzz/session_replay_check.sh [BUILD_DIR]   (default build/fuzz)
#
# REPLAY_JOBS seeds of the first two targets are checked side by side
# (default: the processors this process may use), those of
# instance_ring_fuzz one at a time; each run is a process of its own
# either way.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/fuzz}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# What one run of the seed in $2 reached in src/flowmesh; $3 is a folder
# of the caller's own.
reached() {
  local target=$1 seed=$2 work=$3
  rm -rf "$work/in" && mkdir -p "$work/in" && cp "$seed" "$work/in/"
  "$build/tests/fuzz/$target" -runs=0 -print_coverage=1 "$work/in" 2>&1 |
    grep -E '^COVERED_FUNC:' |
    grep -E '/src/flowmesh/(access|control|service|session|session_control|streams|paced|instance|peer|engine)\.cpp' |
    grep -vE ' (session_internal::)?(writer_handler|transport_of|send_through_engine|flowmesh_stream_lookup|flowmesh_session_find)\(' |
    grep -vE ' (\(anonymous namespace\)::)?(receive_worker|take_batch|ring_accept|sort_keys|dispatcher|flowmesh_receive_batch|flowmesh_send_batch|flowmesh_read_socket_errors)\(' |
    sed -E 's/hits: [0-9]+ //'
}

# One seed, twice: its verdict goes to $3/verdict (the line to print) and
# $3/differs (present when the runs differ or printed nothing).
check_seed() {
  local target=$1 seed=$2 work=$3 name
  name="$target $(basename "$seed")"
  reached "$target" "$seed" "$work" >"$work/first" || true
  reached "$target" "$seed" "$work" >"$work/second" || true
  if [ ! -s "$work/first" ]; then
    echo "$name: no coverage printed" >"$work/verdict"
    touch "$work/differs"
  elif ! cmp -s "$work/first" "$work/second"; then
    {
      echo "$name: the two runs reached different code:"
      # diff's own status (1: they differ) and head's early end are no
      # failure of this script.
      { diff "$work/first" "$work/second" || true; } | head -20 || true
    } >"$work/verdict"
    touch "$work/differs"
  else
    echo "$name: same $(grep -c COVERED_FUNC "$work/first") functions, edge for edge" >"$work/verdict"
  fi
}

# Every seed is checked, whatever the ones before it did, and the count of
# those that differ (or printed nothing) is told at the end.
parallel=${REPLAY_JOBS:-$(nproc)}
works=()
running=0
for target in session_control_fuzz session_datagram_fuzz instance_ring_fuzz; do
  limit=$parallel
  if [ "$target" = instance_ring_fuzz ]; then
    # Its instance has real sockets on loopback: two at once may hear
    # each other's datagrams. Its seeds go one at a time, alone.
    wait
    running=0
    limit=1
  fi
  for seed in tests/fuzz/corpus/$target/*; do
    work=$scratch/${#works[@]}
    mkdir "$work"
    works+=("$work")
    if [ "$running" -ge "$limit" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    check_seed "$target" "$seed" "$work" &
    running=$((running + 1))
  done
done
wait
differ=0
for work in "${works[@]}"; do
  if [ -e "$work/differs" ]; then
    differ=$((differ + 1))
    cat "$work/verdict" >&2
  else
    cat "$work/verdict"
  fi
done
echo "$differ of ${#works[@]} seeds differ"
[ "$differ" = 0 ]
