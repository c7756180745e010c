#!/usr/bin/python3
"""What a Wayland streamer's machine spends while one viewer watches its moving screen, two builds side by side.

The streamer, alpha, is the Wayland machine of bench/wayland_cast_cost.py (headless sway with the pixman
renderer and XWayland, PipeWire, the screen-cast portal with the wlr back end at its 30 frames a second, a
1920x1080 output under a native window that changes colour 60 times a second); the viewer, bravo, is an X11
machine of the end-to-end suite. Each round runs both builds of the program on alpha in turn, the order
swapped from one round to the next, and always VELTRANA_BINARY on bravo, so that the viewer asks the same of
either streamer. Both licences are accepted at a first start before the rounds, so that no turn shows one.
A turn: both programs start, bravo clicks alpha's tile and waits for the moving picture in its playback
window; 5 s later the processor time of each of alpha's parts (the compositor with its XWayland, PipeWire,
WirePlumber, the portal and its back end, the painter, the program), of bravo's program and the idle time
of the processors the run may use are read from /proc over WINDOW seconds; then both programs end.

Printed, in percent of one processor: each part per build, min / median / max over the rounds, and, round
by round, the ratio of the new build's (desktop + program) to the old one's of the same round. Pinned to
processors of its own (taskset), the idle time says whether the machines had room left.

Usage (as root; a build with the tests, for the painter and the portal shim):
    VELTRANA_BINARY=build/release/gui/app/veltrana \\
    VELTRANA_OLD_BINARY=../old/build/release/gui/app/veltrana \\
    VELTRANA_WAYLAND_PAINTER=build/asan/tests/wayland_paint_client \\
    VELTRANA_WAYLAND_SHIM=build/asan/tests/libwayland_xdpw_shim.so \\
    /usr/bin/python3 bench/wayland_view_cost.py [ROUNDS] [WINDOW]   (the Python with python3-gi)
"""
import os
import statistics
import sys
import time

import wayland_cast_cost as cast_cost  # also puts tests/e2e on the path and sets the 1920x1080 output
import harness  # noqa: E402
import test_e2e  # noqa: E402
import test_wayland  # noqa: E402
import wayland_machine  # noqa: E402
from harness import wait_for  # noqa: E402

DESKTOP = ("sway", "pipewire", "wireplumber", "portal", "portal-wlr")
VIEWER = "viewer's program"
IDLE = "idle of the run's processors"


def painted(rgb):
    """A pixel of the painter's moving colours (red and green vary, blue stays at 0x40) as the video brings
    it: neither the playback window's dark nor its light background."""
    return abs(int(rgb[2]) - 0x40) < 40 and max(rgb[0], rgb[1]) > 100


def idle_ticks():
    """Idle ticks (idle + waiting for input or output) summed over the processors this run may use."""
    mine = {f"cpu{cpu}" for cpu in os.sched_getaffinity(0)}
    with open("/proc/stat") as stat:
        rows = [line.split() for line in stat if line.split()[0] in mine]
    return sum(int(row[4]) + int(row[5]) for row in rows)


def accept_licences(person, alpha, bravo, binary):
    """The programs' first start on both machines: the licence comes over the main window, is accepted, and
    no later start shows it, whichever build."""
    for machine in (alpha, bravo):
        machine.start_program(binary)
    # alpha's windows beside the painted one, for the clicks.
    alpha.painting_fullscreen(False)
    for machine in (alpha, bravo):
        person.accept_licence(machine)
    for machine in (alpha, bravo):
        harness.Machine.stop(machine, ["veltrana"])
    # The painted window over the whole output, as a film is watched.
    alpha.painting_fullscreen(True)


def turn(person, alpha, bravo, painter, binary, viewer_binary, window):
    """One viewing of alpha's moving screen from bravo with `binary` on alpha: alpha's parts and bravo's
    program, percent of one processor."""
    alpha.start_program(binary)
    bravo.start_program(viewer_binary)
    for machine in (alpha, bravo):
        if machine.wait_window(test_e2e.MAIN, 120) is None:
            sys.exit(f"{machine.name}: the program shows no main window:\n{machine.log_tail(30)}")
    playback, _ = person.watch(bravo, alpha, colour=painted)
    time.sleep(3.0)  # with measure()'s own 2 s, 5 s past the first picture
    viewer_start, idle_start = cast_cost.part_ticks(bravo)["veltrana"], idle_ticks()
    began = time.monotonic()
    parts = cast_cost.measure(alpha, painter, True, window)
    per_percent = os.sysconf("SC_CLK_TCK") * (time.monotonic() - began) / 100.0
    parts[VIEWER] = (cast_cost.part_ticks(bravo)["veltrana"] - viewer_start) / per_percent
    # What the run's processors had left: a window in which they had none measured a starved stream.
    parts[IDLE] = (idle_ticks() - idle_start) / per_percent
    # A viewing that ended or a program that went during the window measured something else.
    if not (alpha.program_running() and bravo.program_running() and bravo.windows(person.playback_title(alpha))):
        sys.exit(f"the viewing did not last the window:\nalpha:\n{alpha.log_tail(20)}\nbravo:\n{bravo.log_tail(20)}")
    # One look may fall on the few colours of the cycle that painted() does not take.
    if not wait_for(lambda: person.picture_share(bravo, playback, painted) > 0.3, 10):
        sys.exit("bravo's playback window no longer shows alpha's screen after the window")
    for machine in (alpha, bravo):
        harness.Machine.stop(machine, ["veltrana"])
    return parts


def spread(values):
    return f"{min(values):7.1f} {statistics.median(values):7.1f} {max(values):7.1f}"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    window = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    builds = {"old": os.path.abspath(os.environ["VELTRANA_OLD_BINARY"]),
              "new": os.path.abspath(os.environ["VELTRANA_BINARY"])}
    reason = wayland_machine.skip_reason() or harness.skip_reason()
    if reason:
        sys.exit(f"no end-to-end machines here: {reason}")
    harness.remove_stale()
    network, painter = harness.Network(), None
    try:
        alpha = network.machine("alpha", wayland_machine.WaylandMachine)
        bravo = network.machine("bravo")
        alpha.start_desktop()
        alpha.start_pointer()  # for the clicks on alpha's licence
        bravo.start_desktop()
        painter = cast_cost.Painter(alpha)
        painter.moving.set()
        # The steps a person takes, from the scenarios, outside a test run.
        person = test_wayland.WaylandScenario()
        accept_licences(person, alpha, bravo, builds["new"])
        print(f"load average at the start: {open('/proc/loadavg').read().split()[:3]}", flush=True)
        rows = {name: [] for name in builds}
        for index in range(rounds):
            order = ("old", "new") if index % 2 == 0 else ("new", "old")
            for name in order:
                rows[name].append(turn(person, alpha, bravo, painter, builds[name], builds["new"], window))
                parts = rows[name][-1]
                print(f"round {index + 1}, {name}: desktop {cast_cost.desktop_share(parts):.1f}, "
                      f"program {parts['veltrana']:.1f}, viewer's program {parts[VIEWER]:.1f}, "
                      f"idle {parts[IDLE]:.1f}", flush=True)
        print(f"load average at the end: {open('/proc/loadavg').read().split()[:3]}")
        print(f"{rounds} rounds of {window:.0f} s windows while bravo watches alpha's moving screen, "
              f"percent of one processor, min / median / max")
        for name in builds:
            print(f"{name} build ({builds[name]}):")
            for key in DESKTOP + ("painter", "veltrana"):
                print(f"  {key:30} {spread([parts[key] for parts in rows[name]])}")
            print(f"  {'desktop':30} {spread([cast_cost.desktop_share(parts) for parts in rows[name]])}")
            print(f"  {'desktop + program':30} "
                  f"{spread([cast_cost.desktop_share(parts) + parts['veltrana'] for parts in rows[name]])}")
            print(f"  {VIEWER + ' (bravo)':30} {spread([parts[VIEWER] for parts in rows[name]])}")
            print(f"  {IDLE:30} {spread([parts[IDLE] for parts in rows[name]])}")
        ratios = [(cast_cost.desktop_share(new) + new["veltrana"]) / (cast_cost.desktop_share(old) + old["veltrana"])
                  for new, old in zip(rows["new"], rows["old"])]
        print(f"new / old, desktop + program, round by round: {' '.join(f'{r:.3f}' for r in ratios)}")
        print(f"new / old, desktop + program, min / median / max: "
              f"{min(ratios):.3f} {statistics.median(ratios):.3f} {max(ratios):.3f}")
    finally:
        if painter:
            painter.done.set()
            time.sleep(0.1)  # its last colour written before the painter's pipe closes
        harness._close_all()


if __name__ == "__main__":
    main()
