#!/usr/bin/env bash
# Figures of real programs on their own machines (the end-to-end suite's
# scenarios, tests/e2e): tiles after start, first picture after a click,
# a screen change seen by the viewer (also with the playback delay "no
# buffer"), the tile gone after a streamer quits, processor use of
# streamer and viewer, the same for a streamer on a Wayland desktop; a
# streamer that vanishes (its link cut for a moment or for good, its
# program killed), a killed viewer, starts in a row, broadcast rounds
# (BROADCAST_ROUNDS of them, default 5) and a rogue machine on the
# viewer's bridge. Runs the scenarios ROUNDS times (default 3) against
# BINARY (default the Release build's program) and prints each figure's
# runs and median. Needs root (network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/release/gui/app/veltrana}
rounds=${ROUNDS:-3}
if [ ! -x "$binary" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target veltrana veltrana-testnode wayland_paint_client wayland_xdpw_shim
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors, binary $binary"
for round in $(seq "$rounds"); do
  E2E_BROADCAST_ROUNDS=${BROADCAST_ROUNDS:-5} VELTRANA_BINARY=$(readlink -f "$binary") \
    /usr/bin/python3 -W ignore -m unittest \
    tests.e2e.test_e2e.Scenario.test_first_run_shows_the_licence_then_every_other_machine \
    tests.e2e.test_e2e.Scenario.test_watching_shows_the_streamers_screen_and_plays_its_sound \
    tests.e2e.test_e2e.Scenario.test_closing_and_reopening_then_the_streamer_quits \
    tests.e2e.test_e2e.Scenario.test_settings_take_effect_on_the_next_stream \
    tests.e2e.test_e2e.Scenario.test_a_short_outage_of_the_streamers_link_heals_by_itself \
    tests.e2e.test_e2e.Scenario.test_a_long_outage_ends_the_viewing_with_a_notice_and_the_streamer_is_watched_again \
    tests.e2e.test_e2e.Scenario.test_a_killed_streamer_ends_the_viewing_and_is_watched_again_once_restarted \
    tests.e2e.test_e2e.Scenario.test_a_killed_viewer_is_told_on_the_streamer_and_watches_again_once_restarted \
    tests.e2e.test_e2e.Scenario.test_thirty_point_to_point_starts_in_a_row_each_show_the_picture \
    tests.e2e.test_e2e.Scenario.test_twenty_broadcast_rounds_serve_two_viewers_and_free_them_then_connect_after_the_streamer_left \
    tests.e2e.test_rogue.RogueScenario.test_a_rogue_machine_on_the_bridge_changes_nothing_a_person_sees \
    tests.e2e.test_wayland.WaylandScenario.test_a_wayland_streamer_is_watched_from_an_x11_machine 2>/dev/null |
    grep '^figure: ' >>"$out" || echo "round $round: a scenario failed (see the suite)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$out" <<'PY'
import collections, re, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    name, value, unit = line[len("figure: "):].rsplit(" ", 2)
    # Tiles of every pair are one figure.
    if name.startswith("tile of ") and " after start" in name:
        name = "a peer's tile after start"
    # So are the starts and rounds of one scenario.
    name = re.sub(r"^first picture on \w+ after broadcast round \d+$", "first picture after a broadcast round", name)
    name = re.sub(r"(point-to-point start|broadcast round) \d+$", r"\1s", name)
    runs[(name, unit.strip())].append(float(value))
for (name, unit), values in runs.items():
    shown = " ".join(f"{v:.2f}" for v in values)
    print(f"{name}: median {statistics.median(values):.2f} {unit} (runs: {shown})")
PY
