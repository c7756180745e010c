#!/bin/sh
# Glass to glass, frame rate and CPU of the loop tool beside a plain
# gst-launch chain, in one run: a private Xvfb with two screens, the bar-code
# painter on screen 0, the prober on screen 1. Each round runs the loop tool
# (capture, batches, playback with "no buffer") and then the plain chain
# `ximagesrc ! vp8enc ! vp8dec ! ximagesink` at the same size, rate and
# bitrate, and prints for each, over the probe's window: the probe's p50 /
# p95 (ms); the frames per second that reached the window's sink (the tool's
# own count; fpsdisplaysink's around the plain chain's ximagesink); the
# distinct pictures per second the probe saw, which misses pictures shown
# for less than its polling period; the process's CPU (100% = one
# processor) and the X server's; and the load average at the start.
#
# Usage: ravk_glass_to_glass.sh BUILD_DIR [SECONDS] [ROUNDS] [WIDTHxHEIGHT] [BITRATE]
set -eu
build=${1:?build directory}
seconds=${2:-20}
rounds=${3:-3}
size=${4:-1920x1080}
bitrate=${5:-6000000}
width=${size%x*}
height=${size#*x}
display=:$((90 + $$ % 50))
hz=$(getconf CLK_TCK)
log=$(mktemp)
Xvfb "$display" -screen 0 "${size}x24" -screen 1 "${size}x24" +extension RANDR -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1
"$build/bench/ravk_glass_probe" paint "$display.0" &
painter=$!
under=
trap 'kill $under $painter $xvfb 2>/dev/null; rm -f "$log"' EXIT INT TERM HUP PIPE
sleep 1

# utime + stime of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
now() { date +%s.%N; }
# Frames at the sink so far, from the running process's log.
shown() {
    sed -n -e 's/.* \([0-9]*\) shown in all$/\1/p' -e 's/.*last-message = rendered: \([0-9]*\),.*/\1/p' "$log" |
        tail -n 1
}

# Probes screen 1 while process $under runs; prints one result line. The
# window opens once the process has started its pipelines and shown
# pictures for two seconds.
measure() {
    name=$1
    tries=0
    # A count of 0 comes before the first picture (the tool's first second
    # may pass while its pipelines start): it does not open the window.
    while n=$(shown); [ "${n:-0}" -eq 0 ] && [ "$tries" -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
    sleep 2
    t0=$(ticks "$under") x0=$(ticks "$xvfb") f0=$(shown) s0=$(now)
    result=$("$build/bench/ravk_glass_probe" probe "$display.1" "$seconds" || true)
    t1=$(ticks "$under") x1=$(ticks "$xvfb") f1=$(shown) s1=$(now)
    echo "$result" | awk -v name="$name" -v t="$((t1 - t0))" -v x="$((x1 - x0))" -v f="$((${f1:-0} - ${f0:-0}))" \
        -v hz="$hz" -v s0="$s0" -v s1="$s1" -v secs="$seconds" '
        { codes = $2; p50 = $4; p95 = $7 }
        END { el = s1 - s0;
              printf "%-14s p50 %4s ms  p95 %4s ms  sink %5.1f fps  probe %5.1f fps  CPU %4.0f%%  (Xvfb %3.0f%%)\n",
                     name, p50, p95, f / el, codes / secs, 100 * t / hz / el, 100 * x / hz / el }'
}

round=1
while [ "$round" -le "$rounds" ]; do
    echo "round $round, load $(cut -d' ' -f1-3 /proc/loadavg)"
    # Ended once measured, as the plain chain is: a run of fixed length
    # could end inside the window on a busy machine, which then counts a
    # still picture against the tool.
    "$build/tools/veltrana-loop" --from "$display.0" --to "$display.1" --width "$width" --height "$height" \
        --fps 30 --bitrate "$bitrate" --seconds $((seconds + 600)) >"$log" &
    under=$!
    measure veltrana-loop
    kill "$under" 2>/dev/null || true
    wait "$under" || true
    under=

    gst-launch-1.0 -v ximagesrc display-name="$display.0" use-damage=false ! video/x-raw,framerate=30/1 ! \
        videoconvert ! vp8enc deadline=1 target-bitrate="$bitrate" ! vp8dec ! videoconvert ! \
        fpsdisplaysink text-overlay=false sync=false fps-update-interval=500 \
        video-sink="ximagesink display=$display.1 sync=false" >"$log" 2>&1 &
    under=$!
    measure "plain chain"
    kill "$under"
    wait "$under" 2>/dev/null || true
    under=
    round=$((round + 1))
done
