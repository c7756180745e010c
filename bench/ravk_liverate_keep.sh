#!/bin/sh
# What keeping a screen cast's last picture costs a capture of a moving
# screen: the live-rate element at the Wayland capture's lower rate (6/1),
# which copies each frame for its repeats anyway, with a "picture-key" (its
# stored copy also kept for the next capture, by reference) and, as the
# reference doing the same work, without one. The two take turns, ROUNDS
# times each, on a live 1080p60 source of moving pictures for FRAMES frames;
# for each the process's CPU seconds (user + system), its peak resident size
# and the keyed/unkeyed CPU ratio pair by pair, as min / median / max.
#
# Usage: ravk_liverate_keep.sh BUILD_DIR [ROUNDS] [FRAMES]
# BUILD_DIR is a build with the tests (its test-plugins/ holds the element
# for gst-launch-1.0).
set -eu
build=${1:?build directory with the tests built}
rounds=${2:-7}
frames=${3:-600}
plugins="$build/test-plugins"
[ -e "$plugins/libgstravelkit.so" ] || { echo "no $plugins/libgstravelkit.so: build the tests" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT INT TERM HUP PIPE

run() {
    GST_PLUGIN_PATH=$plugins /usr/bin/time -f "$1 %U %S %M" -a -o "$out" gst-launch-1.0 -q \
        videotestsrc is-live=true pattern=ball num-buffers="$frames" ! \
        video/x-raw,width=1920,height=1080,framerate=60/1,format=BGRx ! \
        liverate min-framerate=6/1 $2 ! fakesink >/dev/null
}

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
i=0
while [ "$i" -lt "$rounds" ]; do
    run keyed picture-key=cast
    run unkeyed ""
    i=$((i + 1))
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$out" <<'EOF'
import statistics, sys
rows = {"keyed": [], "unkeyed": []}
for line in open(sys.argv[1]):
    kind, user, system, peak = line.split()
    rows[kind].append((float(user) + float(system), int(peak) / 1024))
def spread(values):
    return f"{min(values):8.3f} {statistics.median(values):8.3f} {max(values):8.3f}"
print(f"{'':24}{'min':>8} {'median':>8} {'max':>8}")
for kind, row in rows.items():
    print(f"{kind + ' cpu s':24}{spread([c for c, _ in row])}")
    print(f"{kind + ' peak MiB':24}{spread([p for _, p in row])}")
print(f"{'keyed/unkeyed cpu':24}{spread([a[0] / b[0] for a, b in zip(rows['keyed'], rows['unkeyed'])])}")
EOF
