# Sourced by the benches that drive veltrana-testnode in sessions mode.
# Needs `node` (the test node's path, set by build_testnode), `work` (a
# scratch folder) and the array `pids` (what the bench's cleanup kills).

build_testnode() {  # jobs -> node: the test node, Release, in VELTRANA_BENCH_BUILD
  local build=${VELTRANA_BENCH_BUILD:-build/bench-tools}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANA_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$1" --target veltrana-testnode >/dev/null
  node=$(realpath "$build/tools/veltrana-testnode")
}

veth_pair() {  # tag -> namespaces $a (198.51.100.1) and $b (.2) on one veth pair
  a=${1}a
  b=${1}b
  ip netns add "$a"
  ip netns add "$b"
  ip link add "${1}x" netns "$a" type veth peer name "${1}y" netns "$b"
  ip -n "$a" addr add 198.51.100.1/24 dev "${1}x"
  ip -n "$b" addr add 198.51.100.2/24 dev "${1}y"
  for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
  ip -n "$a" link set "${1}x" up
  ip -n "$b" link set "${1}y" up
  sleep 1
}

pair_cleanup() {  # kills what the bench started, removes the pair and the scratch folder
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  [ -n "${VELTRANA_BENCH_KEEP:-}" ] || rm -rf "$work"
}

start_node() {  # namespace, name -> fifo for commands, file of events
  mkfifo "$work/$2.in"
  ip netns exec "$1" "$node" --sessions --node "$2" <"$work/$2.in" >"$work/$2.out" 2>/dev/null &
  pids+=($!)
  eval "pid_$2=$!"
  exec {fd}>"$work/$2.in"
  eval "fd_$2=$fd"
}

send() { local fd_var="fd_$1"; echo "$2" >&"${!fd_var}"; }

field() { sed -n "s/.*\"$2\":\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$1"; }  # JSON line, name -> value

# User + system clock ticks of a process, its ended threads included.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

wait_count() {  # node, pattern, count, seconds
  local end=$((SECONDS + $4))
  until [ "$(grep -c "$2" "$work/$1.out" || true)" -ge "$3" ]; do
    [ $SECONDS -lt $end ] || { echo "$(basename "$0" .sh): $1 saw fewer than $3 '$2'" >&2; return 1; }
    sleep 0.2
  done
}

stats() {  # node, stream -> last stats line
  local before
  before=$(grep -c "\"event\":\"stats\",\"stream\":\"$2\"" "$work/$1.out" || true)
  send "$1" "stats $2"
  until [ "$(grep -c "\"event\":\"stats\",\"stream\":\"$2\"" "$work/$1.out" || true)" -gt "$before" ]; do sleep 0.1; done
  grep "\"event\":\"stats\",\"stream\":\"$2\"" "$work/$1.out" | tail -1
}

settle() {  # node, stream: waits until the byte count stops moving
  local last=-1 now
  while :; do
    now=$(field "$(stats "$1" "$2")" bytes)
    [ "$now" != "$last" ] || break
    last=$now
    sleep 2
  done
}
