#!/usr/bin/env bash
# A broadcast's streamer and its viewers, each a test node in a namespace of
# its own on one bridge: the streamer opens a media stream per viewer and
# sends every frame to each, as a broadcast does, and the figure is the
# streamer's processor time (user + system of its process) while it does,
# for each number of viewers given. Viewers hear only the streamer, so that
# they make no sessions among themselves. Figures only; run as root.
#
#   bash scripts/bench-broadcast.sh [SECONDS] [FPS] [FRAME_BYTES] [VIEWERS...]
# Defaults: 10 s of 30 frames a second of 33333 bytes (8 Mbit/s a viewer)
# for 1, 4, 16 and 32 viewers. VELTRANA_BENCH_BUILD names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
fps=${2:-30}
frame=${3:-33333}
shift $(($# < 3 ? $# : 3))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 4 16 32)
[ "$(id -u)" -eq 0 ] || { echo "bench-broadcast: needs root (network namespaces)"; exit 0; }

source scripts/testnode-lib.sh
build_testnode 3

tag=vtbc$$
hub=${tag}h
work=$(mktemp -d)
pids=()
spaces=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${spaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  ip netns del "$hub" 2>/dev/null || true
  [ -n "${VELTRANA_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT INT TERM


# One namespace (host .1) per node on the hub's bridge.
ip netns add "$hub"
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
join() {  # namespace, host number
  ip netns add "$1"
  spaces+=("$1")
  ip link add "${tag}p$2" netns "$hub" type veth peer name eth0 netns "$1"
  ip -n "$hub" link set "${tag}p$2" master br0 up
  ip -n "$1" addr add "198.51.100.$2/24" dev eth0
  ip -n "$1" link set lo up
  ip -n "$1" link set eth0 up
}

echo "== broadcast streamer: $seconds s of $fps frames/s of $frame bytes to each viewer"
printf '%-8s %14s %16s %16s %14s %12s   %s\n' viewers "sent Mbit/s" "processor, %" "% per viewer" "% per Gbit/s" \
  "idle, %" "frames whole (fewest a viewer had)"
for n in "${counts[@]}"; do
  join "${tag}s" 1
  for v in $(seq 1 "$n"); do
    join "${tag}v$v" $((v + 1))
    ip netns exec "${tag}v$v" iptables -A INPUT -i eth0 ! -s 198.51.100.1 -j DROP
  done
  sleep 1
  start_node "${tag}s" streamer
  for v in $(seq 1 "$n"); do start_node "${tag}v$v" "viewer$v"; done
  wait_count streamer '"state":"up"' "$n" 120
  send streamer "open_each media t.cast $((frame * 8 * fps * 4 / 1000000 + 1))"
  wait_count streamer '"event":"opened_each"' 1 30
  for v in $(seq 1 "$n"); do wait_count "viewer$v" '"stream":"t.cast","kind":2' 1 30; done
  # The same time with the streams open and nothing sent: what the
  # sessions and streams cost the streamer on their own.
  before=$(ticks "$pid_streamer")
  i0=$(date +%s.%N)
  sleep "$seconds"
  idle=$(($(ticks "$pid_streamer") - before))
  i1=$(date +%s.%N)
  before=$(ticks "$pid_streamer")
  t0=$(date +%s.%N)
  send streamer "feed t.cast $seconds $fps $frame"
  wait_count streamer '"event":"fed"' 1 $((seconds * 3 + 30))
  t1=$(date +%s.%N)
  used=$(($(ticks "$pid_streamer") - before))
  sleep 1
  least=""
  for v in $(seq 1 "$n"); do
    send "viewer$v" "stats t.cast"
    wait_count "viewer$v" '"event":"stats","stream":"t.cast"' 1 30
    got=$(field "$(grep '"event":"stats","stream":"t.cast"' "$work/viewer$v.out" | tail -1)" exact)
    [ -z "$least" ] || [ "$got" -lt "$least" ] && least=$got
  done
  fed=$(grep '"event":"fed"' "$work/streamer.out" | tail -1)
  python3 - "$n" "$used" "$(getconf CLK_TCK)" "$t0" "$t1" "$(field "$fed" sent)" "$frame" "$least" "$((seconds * fps))" \
    "$idle" "$i0" "$i1" <<'EOF'
import sys
n, used, tck, t0, t1, sent, frame, least, frames, idle, i0, i1 = sys.argv[1:]
wall = float(t1) - float(t0)
share = 100 * int(used) / int(tck) / wall
idle_share = 100 * int(idle) / int(tck) / (float(i1) - float(i0))
mbit = int(sent) * int(frame) * 8 / wall / 1e6
print('%-8s %14.1f %16.1f %16.2f %14.1f %12.1f   %s of %s' % (n, mbit, share, share / int(n), share / max(mbit / 1000, 1e-9),
                                                       idle_share, least, frames))
EOF
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  for ns in "${spaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  spaces=()
  rm -f "$work"/*.in "$work"/*.out
done
