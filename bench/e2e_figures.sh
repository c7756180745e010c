#!/usr/bin/env bash
# Figures of real programs on their own machines (the end-to-end suite's
# scenarios, tests/e2e): tiles after start, first picture after a click,
# a screen change seen by the viewer (also with the playback delay "no
# buffer"), the tile gone after a streamer quits, processor use of
# streamer and viewer, the same for a streamer on a Wayland desktop. Runs
# the scenarios ROUNDS times
# (default 3) against BINARY (default the Release build's program) and
# prints each figure's runs and median. Needs root (network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/release/gui/app/veltrana}
rounds=${ROUNDS:-3}
if [ ! -x "$binary" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target veltrana wayland_paint_client wayland_xdpw_shim
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors, binary $binary"
for round in $(seq "$rounds"); do
  VELTRANA_BINARY=$(readlink -f "$binary") /usr/bin/python3 -W ignore -m unittest \
    tests.e2e.test_e2e.Scenario.test_first_run_shows_the_licence_then_every_other_machine \
    tests.e2e.test_e2e.Scenario.test_watching_shows_the_streamers_screen_and_plays_its_sound \
    tests.e2e.test_e2e.Scenario.test_closing_and_reopening_then_the_streamer_quits \
    tests.e2e.test_e2e.Scenario.test_settings_take_effect_on_the_next_stream \
    tests.e2e.test_wayland.WaylandScenario.test_a_wayland_streamer_is_watched_from_an_x11_machine 2>/dev/null |
    grep '^figure: ' >>"$out" || echo "round $round: a scenario failed (see the suite)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$out" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    name, value, unit = line[len("figure: "):].rsplit(" ", 2)
    # Tiles of every pair are one figure.
    if name.startswith("tile of ") and " after start" in name:
        name = "a peer's tile after start"
    runs[(name, unit.strip())].append(float(value))
for (name, unit), values in runs.items():
    shown = " ".join(f"{v:.2f}" for v in values)
    print(f"{name}: median {statistics.median(values):.2f} {unit} (runs: {shown})")
PY
