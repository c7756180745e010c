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
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/fuzz}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# What one run of the seed in $1 reached in src/flowmesh.
reached() {
  local target=$1 seed=$2
  rm -rf "$scratch/in" && mkdir "$scratch/in" && cp "$seed" "$scratch/in/"
  "$build/tests/fuzz/$target" -runs=0 -print_coverage=1 "$scratch/in" 2>&1 |
    grep -E '^COVERED_FUNC:' |
    grep -E '/src/flowmesh/(access|control|service|session|session_control|streams|paced|instance|peer|engine)\.cpp' |
    grep -vE ' (session_internal::)?(writer_handler|transport_of|send_through_engine|flowmesh_stream_lookup|flowmesh_session_find)\(' |
    grep -vE ' (\(anonymous namespace\)::)?(receive_worker|take_batch|ring_accept|sort_keys|dispatcher|flowmesh_receive_batch|flowmesh_send_batch|flowmesh_read_socket_errors)\(' |
    sed -E 's/hits: [0-9]+ //'
}

# Every seed is compared, whatever the ones before it did, and the count of
# those that differ (or printed nothing) is told at the end.
seeds=0
differ=0
for target in session_control_fuzz session_datagram_fuzz instance_ring_fuzz; do
  for seed in tests/fuzz/corpus/$target/*; do
    seeds=$((seeds + 1))
    reached "$target" "$seed" >"$scratch/first" || true
    reached "$target" "$seed" >"$scratch/second" || true
    if [ ! -s "$scratch/first" ]; then
      echo "$target $(basename "$seed"): no coverage printed" >&2
      differ=$((differ + 1))
    elif ! cmp -s "$scratch/first" "$scratch/second"; then
      echo "$target $(basename "$seed"): the two runs reached different code:" >&2
      # diff's own status (1: they differ) and head's early end are no
      # failure of this script.
      { diff "$scratch/first" "$scratch/second" || true; } | head -20 >&2 || true
      differ=$((differ + 1))
    else
      echo "$target $(basename "$seed"): same $(grep -c COVERED_FUNC "$scratch/first") functions, edge for edge"
    fi
  done
done
echo "$differ of $seeds seeds differ"
[ "$differ" = 0 ]
