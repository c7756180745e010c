#!/usr/bin/env bash
# What receiving a 25 Mbit/s media stream costs the receiving process
# through the whole library (session, routing, transport, the media
# stream's receiver, down to the data callback, which checks every frame's
# bytes), beside iperf3's server taking 25 Mbit/s of 1440-byte UDP
# datagrams: the least a process can spend on that many datagrams. Two
# namespaces on one veth pair; each round runs both, taking turns in
# alternating order, and both figures are the receiving process's user +
# system ticks from /proc over its window, as % of one processor. The
# idle column is our receiver over the same time with the stream open and
# nothing sent. Figures only; run as root.
#
#   bash scripts/bench-receiver.sh [SECONDS] [ROUNDS]
# Defaults: 10 s, 3 rounds. VELTRANA_BENCH_BUILD names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
rounds=${2:-3}
fps=30
frame=104167  # 25 Mbit/s at 30 frames a second
[ "$(id -u)" -eq 0 ] || { echo "bench-receiver: needs root (network namespaces)"; exit 0; }
command -v iperf3 >/dev/null || { echo "bench-receiver: needs iperf3 (scripts/install-deps.sh)"; exit 0; }

source scripts/testnode-lib.sh
build_testnode 3

work=$(mktemp -d)
pids=()
tag=vtrx$$
a=
b=
trap pair_cleanup EXIT INT TERM
veth_pair "$tag"


share() { python3 -c "import sys; u,t0,t1=sys.argv[1:]; print('%.1f' % (100*int(u)/$(getconf CLK_TCK)/(float(t1)-float(t0))))" "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Sets ours (the receiver's share over the feed), idle (over as long with
# nothing sent) and whole (frames that arrived with every byte right).
run_ours() {
  local before t0 t1 i0 i1 used
  start_node "$a" sender
  start_node "$b" receiver
  wait_count sender '"state":"up"' 1 60
  wait_count receiver '"state":"up"' 1 60
  send sender "open_each media t.rx $((frame * 8 * fps * 4 / 1000000 + 1))"
  wait_count sender '"event":"opened_each"' 1 30
  wait_count receiver '"stream":"t.rx","kind":2' 1 30
  before=$(ticks "$pid_receiver")
  i0=$(date +%s.%N)
  sleep "$seconds"
  used=$(($(ticks "$pid_receiver") - before))
  i1=$(date +%s.%N)
  idle=$(share "$used" "$i0" "$i1")
  before=$(ticks "$pid_receiver")
  t0=$(date +%s.%N)
  send sender "feed t.rx $seconds $fps $frame"
  wait_count sender '"event":"fed"' 1 $((seconds * 3 + 30))
  used=$(($(ticks "$pid_receiver") - before))
  t1=$(date +%s.%N)
  ours=$(share "$used" "$t0" "$t1")
  settle receiver t.rx
  whole=$(field "$(stats receiver t.rx)" exact)
  send sender quit
  send receiver quit
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  exec {fd_sender}>&- {fd_receiver}>&-
  rm -f "$work"/*.in "$work"/*.out
}

# Sets theirs (the iperf3 server's share over the client's run) and lost
# (the share of datagrams the server missed, by iperf3's own count).
run_iperf() {
  local server before t0 t1 used
  ip netns exec "$b" iperf3 -s -p 5301 >/dev/null 2>&1 &
  server=$!
  pids+=("$server")
  sleep 0.5
  before=$(ticks "$server")
  t0=$(date +%s.%N)
  ip netns exec "$a" iperf3 -c 198.51.100.2 -p 5301 -u -l 1440 -b 25M -t "$seconds" -J >"$work/iperf.json" 2>/dev/null || true
  used=$(($(ticks "$server") - before))
  t1=$(date +%s.%N)
  theirs=$(share "$used" "$t0" "$t1")
  lost=$(python3 -c 'import json,sys; print("%.2f" % json.load(open(sys.argv[1]))["end"]["sum"]["lost_percent"])' \
    "$work/iperf.json" 2>/dev/null || echo failed)
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  pids=()
}

echo "== receiver: $seconds s of $fps frames/s of $frame bytes on one media stream, beside iperf3 -s taking" \
  "25 Mbit/s of 1440-byte UDP datagrams; % of one processor"
echo "load average at start: $(load)"
printf '%-6s %-7s %9s %9s %11s %7s %14s %16s\n' round first "ours, %" "idle, %" "iperf3, %" ratio "frames whole" "iperf3 lost, %"
ratios=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    first=ours
    run_ours
    run_iperf
  else
    first=iperf3
    run_iperf
    run_ours
  fi
  ratio=$(python3 -c "import sys; o,t=map(float,sys.argv[1:]); print('%.2f' % (o/t) if t > 0 else 'inf')" "$ours" "$theirs")
  ratios+=("$ratio")
  printf '%-6s %-7s %9s %9s %11s %7s %14s %16s\n' "$round" "$first" "$ours" "$idle" "$theirs" "$ratio" \
    "$whole of $((seconds * fps))" "$lost"
done
python3 -c "import statistics,sys; r=[float(x) for x in sys.argv[1:]]; \
print('ratio ours / iperf3: min %.2f  median %.2f  max %.2f' % (min(r), statistics.median(r), max(r)))" "${ratios[@]}"
echo "load average at end: $(load)"
