# Sourced by the benches that drive veltrana-testnode in sessions mode.
# Needs `node` (the test node's path), `work` (a scratch folder) and the
# array `pids` (what the bench's cleanup kills).

start_node() {  # namespace, name -> fifo for commands, file of events
  mkfifo "$work/$2.in"
  ip netns exec "$1" "$node" --sessions --node "$2" <"$work/$2.in" >"$work/$2.out" 2>/dev/null &
  pids+=($!)
  eval "pid_$2=$!"
  exec {fd}>"$work/$2.in"
  eval "fd_$2=$fd"
}

send() { local fd_var="fd_$1"; echo "$2" >&"${!fd_var}"; }
