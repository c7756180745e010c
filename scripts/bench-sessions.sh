#!/usr/bin/env bash
# Sessions between two namespaces on one veth pair, in one run: the time
# from starting both nodes to both sessions up (several rounds), iperf3's
# UDP receive rate, our media-stream rate through the whole library
# (session, routing, transport, engine), our reliable-stream file rate
# beside srt-file-transmit moving the same file, and the reliable stream
# under 5% random loss each way (iptables drops on both veth ends) beside
# TCP (iperf3) under the same drops. Figures only; run as root.
#
#   bash scripts/bench-sessions.sh [FILE_MIB] [SECONDS] [SETUP_ROUNDS] [LOSSY_MIB]
# VELTRANA_BENCH_SETUP_ONLY=1 stops after the set-up rounds.
set -euo pipefail
cd "$(dirname "$0")/.."

file_mib=${1:-64}
seconds=${2:-5}
setup_rounds=${3:-5}
lossy_mib=${4:-16}
[ "$(id -u)" -eq 0 ] || { echo "bench-sessions: needs root (network namespaces)"; exit 0; }

source scripts/testnode-lib.sh
bash scripts/install-deps.sh >/dev/null
build_testnode "$(nproc)"

work=$(mktemp -d)
pids=()
tag=vtsb$$
a=
b=
trap pair_cleanup EXIT INT TERM
veth_pair "$tag"

# ---- iperf3, UDP, 1440-byte datagrams, unlimited rate ----
ip netns exec "$b" iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
iperf_mbit=$(ip netns exec "$a" iperf3 -c 198.51.100.2 -p 5299 -u -l 1440 -b 0 -t "$seconds" -J 2>/dev/null |
  python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum"]["bits_per_second"]*(1-d["end"]["sum"]["lost_percent"]/100)/1e6))')

# ---- our library: two test nodes in sessions mode ----
wait_line() {  # node, pattern, seconds
  local end=$((SECONDS + $3))
  until grep -q "$2" "$work/$1.out"; do
    [ $SECONDS -lt $end ] || { echo "bench-sessions: no '$2' from $1" >&2; return 1; }
    sleep 0.2
  done
}

# ---- set-up: both nodes started at once, until both sessions are up ----
now_ms() { echo $(($(date +%s%N) / 1000000)); }
setup_ms=()
for round in $(seq 1 "$setup_rounds"); do
  t0=$(now_ms)
  start_node "$a" "upa$round"
  start_node "$b" "upb$round"
  end=$((t0 + 30000))
  until grep -q '"state":"up"' "$work/upa$round.out" && grep -q '"state":"up"' "$work/upb$round.out"; do
    [ "$(now_ms)" -lt $end ] || break
    sleep 0.01
  done
  t1=$(now_ms)
  if grep -q '"state":"up"' "$work/upa$round.out" && grep -q '"state":"up"' "$work/upb$round.out"; then
    setup_ms+=($((t1 - t0)))
  else
    setup_ms+=(failed)
  fi
  send "upa$round" quit
  send "upb$round" quit
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
done

# The reference: srt-file-transmit's listener and caller started at once,
# until the caller's 1 KB is stored on the listener's side and both ended.
srt_setup_ms=()
if command -v srt-file-transmit >/dev/null; then
  head -c 1024 /dev/urandom >"$work/small.bin"
  for round in $(seq 1 "$setup_rounds"); do
    rm -rf "$work/srt-small" && mkdir -p "$work/srt-small"
    t0=$(now_ms)
    ip netns exec "$b" timeout 30 srt-file-transmit -q 'srt://:9001?mode=listener' "file://$work/srt-small/" \
      >/dev/null 2>&1 &
    listener=$!
    ip netns exec "$a" timeout 30 srt-file-transmit -q "file://$work/small.bin" 'srt://198.51.100.2:9001?mode=caller' \
      >/dev/null 2>&1 || true
    wait "$listener" || true
    t1=$(now_ms)
    if cmp -s "$work/small.bin" "$work/srt-small/small.bin"; then srt_setup_ms+=($((t1 - t0))); else srt_setup_ms+=(failed); fi
  done
fi

if [ -n "${VELTRANA_BENCH_SETUP_ONLY:-}" ]; then
  echo "both started to session up, ms: ${setup_ms[*]}"
  echo "srt-file-transmit connect + 1 KB, ms: ${srt_setup_ms[*]:-skipped}"
  exit 0
fi

start_node "$a" sender
start_node "$b" receiver
wait_line sender '"state":"up"' 30
wait_line receiver '"state":"up"' 30
send sender "open media t.media 1000"
send sender "open reliable t.file"
wait_line receiver '"stream":"t.media","kind":2' 10
wait_line receiver '"stream":"t.file","kind":3' 10
sleep 0.5

# The processor time over the blast (user + system, clock ticks) of the
# sending process and of its media thread (which seals and sends the
# chunks; the process also counts the test node building frames, again
# for each one the full stream turned away), beside what arrived: the cost
# of a Gbit/s on the sender.
media_ticks() {
  local sum=0 task
  for task in /proc/"$1"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = fm-media ] && sum=$((sum + $(awk '{print $14 + $15}' "$task/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
blast_ticks=$(ticks "$pid_sender")
thread_ticks=$(media_ticks "$pid_sender")
blast_t0=$(date +%s.%N)
send sender "blast t.media $seconds 1000000"
wait_line sender blast_sent $((seconds + 30))
blast_t1=$(date +%s.%N)
blast_ticks=$(($(ticks "$pid_sender") - blast_ticks))
thread_ticks=$(($(media_ticks "$pid_sender") - thread_ticks))
settle receiver t.media
media=$(stats receiver t.media)
# How the blast went: chunks sent again on request per chunk sent, what
# reached the receiver that it could not use (duplicates, numbers of frames
# it had delivered or given up already, chunks past the budget of held
# bytes) per chunk it stored, and the frames it gave up. A run that goes
# into a storm of resends, or gives up most frames, moves a fraction of one
# that does neither; these tell which.
media_sent=$(stats sender t.media)
count_of() { local v; v=$(field "$1" "$2"); echo "${v:-0}"; }
media_resends=$(python3 -c "print('%.2f' % ($(count_of "$media_sent" resends) / max(1, $(count_of "$media_sent" chunks_sent))))")
media_unusable=$(python3 -c "print('%.2f' % (($(count_of "$media" duplicates) + $(count_of "$media" stale) + $(count_of "$media" replayed) + $(count_of "$media" over_budget)) / max(1, $(count_of "$media" chunks_stored))))")
media_dropped=$(count_of "$media" frames_dropped)
# Frames put together whole that the receiving side had no room for.
media_declined=$(count_of "$media" frames_declined)
media_frames=$(($(count_of "$media" frames_delivered) + media_dropped))
media_mbit=$(python3 -c "print('%.1f' % ($(field "$media" bytes) * 8 / 1000 / max(1, $(field "$media" ms))))")
sender_share=$(python3 -c "print('%.1f' % (100 * $blast_ticks / $(getconf CLK_TCK) / ($blast_t1 - $blast_t0)))")
sender_per_gbit=$(python3 -c "print('%.1f' % ($sender_share / max(0.001, $media_mbit / 1000)))")
thread_share=$(python3 -c "print('%.1f' % (100 * $thread_ticks / $(getconf CLK_TCK) / ($blast_t1 - $blast_t0)))")
thread_per_gbit=$(python3 -c "print('%.1f' % ($thread_share / max(0.001, $media_mbit / 1000)))")

head -c "$((file_mib << 20))" /dev/urandom >"$work/file.bin"
send sender "file t.file $work/file.bin"
wait_line sender file_sent 600
settle receiver t.file
file=$(stats receiver t.file)
file_ok=$([ "$(field "$file" sha)" = "$(field "$(grep file_sent "$work/sender.out")" sha)" ] && echo exact || echo DIFFERENT)
file_mbyte=$(python3 -c "print('%.1f' % ($(field "$file" bytes) / 1000 / max(1, $(field "$file" ms))))")

# ---- 5% random loss each way: our reliable stream, then TCP ----
drop() {  # -A or -D
  ip netns exec "$a" iptables "$1" OUTPUT -o "${tag}x" -m statistic --mode random --probability 0.05 -j DROP
  ip netns exec "$b" iptables "$1" OUTPUT -o "${tag}y" -m statistic --mode random --probability 0.05 -j DROP
}
send sender "open reliable t.lossy"
wait_line receiver '"stream":"t.lossy","kind":3' 10
head -c "$((lossy_mib << 20))" /dev/urandom >"$work/lossy.bin"
drop -A
send sender "file t.lossy $work/lossy.bin"
wait_line sender '"event":"file_sent","stream":"t.lossy"' 900
settle receiver t.lossy
lossy=$(stats receiver t.lossy)
lossy_ok=$([ "$(field "$lossy" sha)" = "$(field "$(grep '"file_sent","stream":"t.lossy"' "$work/sender.out")" sha)" ] && echo exact || echo DIFFERENT)
lossy_mbyte=$(python3 -c "print('%.2f' % ($(field "$lossy" bytes) / 1000 / max(1, $(field "$lossy" ms))))")
send sender quit
send receiver quit
tcp_run() {
  ip netns exec "$b" iperf3 -s -1 -p 5298 >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  ip netns exec "$a" iperf3 -c 198.51.100.2 -p 5298 -n "${lossy_mib}M" -J 2>/dev/null |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.2f" % (d["end"]["sum_received"]["bits_per_second"]/8e6))' ||
    echo failed
  wait "$server" 2>/dev/null || true
}
# With the veth's segmentation offload a drop takes a whole super-segment
# of up to 64 KB, so far fewer than 5% of TCP's segments are lost; with
# one segment per packet (gso_max_segs 1) the drops fall per segment, as
# they fall per datagram on our stream.
tcp_mbyte=$(tcp_run)
ip -n "$a" link set dev "${tag}x" gso_max_segs 1
ip -n "$b" link set dev "${tag}y" gso_max_segs 1
tcp_segment_mbyte=$(tcp_run)
drop -D

# ---- srt-file-transmit, the same file, the same veth ----
srt_mbyte=skipped
if command -v srt-file-transmit >/dev/null; then
  mkdir -p "$work/srt"
  ip netns exec "$b" timeout 600 srt-file-transmit -q 'srt://:9000?mode=listener' "file://$work/srt/" >/dev/null 2>&1 &
  listener=$!
  sleep 0.5
  t0=$(date +%s.%N)
  ip netns exec "$a" timeout 600 srt-file-transmit -q "file://$work/file.bin" 'srt://198.51.100.2:9000?mode=caller' \
    >/dev/null 2>&1 || true
  wait "$listener" || true
  t1=$(date +%s.%N)
  if cmp -s "$work/file.bin" "$work/srt/file.bin"; then
    srt_mbyte=$(python3 -c "print('%.1f' % ($((file_mib << 20)) / 1e6 / ($t1 - $t0)))")
  else
    srt_mbyte=failed
  fi
fi

ratio() { python3 -c "import sys; a,b=sys.argv[1:]; print('%.2f' % (float(a)/float(b)) if b.replace('.','',1).isdigit() and float(b) > 0 else '-')" "$1" "$2"; }
echo "== sessions on one veth pair ($seconds s, file $file_mib MiB, lossy file $lossy_mib MiB)"
printf '%-40s %12s   rounds: %s\n' "both started to session up, p50 ms" \
  "$(printf '%s\n' "${setup_ms[@]}" | grep -v failed | sort -n | awk '{v[NR]=$1} END {print NR ? v[int((NR+1)/2)] : "-"}')" \
  "${setup_ms[*]}"
srt_p50=$(printf '%s\n' "${srt_setup_ms[@]:-}" | grep -E '^[0-9]+$' | sort -n | awk '{v[NR]=$1} END {print NR ? v[int((NR+1)/2)] : "-"}')
printf '%-40s %12s   rounds: %s\n' "srt connect + 1 KB, p50 ms" "$srt_p50" "${srt_setup_ms[*]:-skipped}"
printf '%-40s %12s\n' "  ours / srt" "$(ratio "$(printf '%s\n' "${setup_ms[@]}" | grep -v failed | sort -n | awk '{v[NR]=$1} END {print NR ? v[int((NR+1)/2)] : 0}')" "$srt_p50")"
printf '%-40s %12s\n' "iperf3 -u -l 1440 received, Mbit/s" "$iperf_mbit"
printf '%-40s %12s   ratio to iperf3 %s\n' "media stream received, Mbit/s" "$media_mbit" "$(ratio "$media_mbit" "$iperf_mbit")"
printf '%-40s %12s   unusable on arrival per chunk stored: %s; frames given up: %s of %s; declined: %s\n' \
  "  resends per chunk sent" "$media_resends" "$media_unusable" "$media_dropped" "$media_frames" "$media_declined"
printf '%-40s %12s   %% of a processor per Gbit/s received: %s\n' "media sender processor, % of one" "$sender_share" "$sender_per_gbit"
printf '%-40s %12s   %% of a processor per Gbit/s received: %s\n' "  its media thread, % of one" "$thread_share" "$thread_per_gbit"
printf '%-40s %12s   (%s)\n' "reliable stream file, MB/s" "$file_mbyte" "$file_ok"
printf '%-40s %12s   ratio ours/srt %s\n' "srt-file-transmit file, MB/s" "$srt_mbyte" "$(ratio "$file_mbyte" "$srt_mbyte")"
printf '%-40s %12s   (%s)\n' "reliable stream, 5% loss each way, MB/s" "$lossy_mbyte" "$lossy_ok"
printf '%-40s %12s   ratio ours/TCP %s\n' "TCP (iperf3), 5% loss, offload, MB/s" "$tcp_mbyte" "$(ratio "$lossy_mbyte" "$tcp_mbyte")"
printf '%-40s %12s   ratio ours/TCP %s\n' "TCP (iperf3), 5% loss per segment, MB/s" "$tcp_segment_mbyte" "$(ratio "$lossy_mbyte" "$tcp_segment_mbyte")"
