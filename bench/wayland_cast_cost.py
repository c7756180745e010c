#!/usr/bin/python3
"""What a screen-cast grant that nobody watches costs a Wayland desktop whose screen moves.

A machine of the end-to-end suite (tests/e2e/wayland_machine.py: headless sway with the pixman renderer and
XWayland, PipeWire, the screen-cast portal with the wlr back end at its 30 frames a second) with a 1920x1080
output, on which a native window over the whole output changes colour 60 times a second (a moving screen) or not at all (a still
one). The processor time of each part of the machine (the compositor with its XWayland, PipeWire with
WirePlumber, the portal and its back end, the painter, the program) is read from /proc over WINDOW seconds in
four states, taking turns ROUNDS times: the program running with its grant and no viewer, the screen moving
and still; the same desktop without the program, moving and still. What the grant costs on a moving screen,
round by round, in percent of one processor:

    desktop (compositor, XWayland, PipeWire, portal): (with the program, moving - still)
                                                      - (without it, moving - still)
    + program: moving - still

so that neither the painter's work nor the program's own idle work (its windows' drawing in XWayland among
it) counts.

Usage (as root; a build with the tests, for the painter and the portal shim):
    VELTRANA_BINARY=build/release/gui/app/veltrana \\
    VELTRANA_WAYLAND_PAINTER=build/asan/tests/wayland_paint_client \\
    VELTRANA_WAYLAND_SHIM=build/asan/tests/libwayland_xdpw_shim.so \\
    /usr/bin/python3 bench/wayland_cast_cost.py [ROUNDS] [WINDOW]   (the Python with python3-gi)
"""
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import wayland_machine  # noqa: E402
from harness import wait_for  # noqa: E402

wayland_machine.OUTPUT_W, wayland_machine.OUTPUT_H = 1920, 1080
wayland_machine.WaylandMachine.screen_size = (1920, 1080)


PARTS = ("sway", "pipewire", "wireplumber", "portal", "portal-wlr", "painter", "veltrana")


def part_ticks(machine):
    """Processor ticks (user + system) of each part of the machine: a process counts for the part whose
    process it is or descends from (XWayland for the compositor)."""
    roots = {process.pid: key for key, process in machine.processes.items()
             if key in PARTS and process.poll() is None}
    parents, ticks = {}, {}
    for pid in harness.run(["ip", "netns", "pids", machine.ns], check=False).stdout.split():
        try:
            with open(f"/proc/{int(pid)}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents[int(pid)] = int(fields[1])
            ticks[int(pid)] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    totals = dict.fromkeys(PARTS, 0)
    for pid, value in ticks.items():
        at = pid
        while at in parents and at not in roots:
            at = parents[at]
        if at in roots:
            totals[roots[at]] += value
    return totals


class Painter:
    """Drives the machine's painting window: 60 colour changes a second while `moving` is set."""

    def __init__(self, machine):
        machine.paint_screen("#202020")
        self.process = machine.painter
        self.moving = threading.Event()
        self.done = threading.Event()
        threading.Thread(target=self.drain, daemon=True).start()
        threading.Thread(target=self.paint, daemon=True).start()

    def drain(self):
        while not self.done.is_set() and self.process.stdout.readline():
            pass

    def paint(self):
        shade, period = 0, 1.0 / 60
        next_at = time.monotonic()
        while not self.done.is_set():
            if self.moving.is_set():
                shade = (shade + 7) % 200
                self.process.stdin.write(f"{shade + 30:02X}{(shade * 3) % 200 + 30:02X}40\n".encode())
                self.process.stdin.flush()
            next_at += period
            time.sleep(max(0.0, next_at - time.monotonic()))


def measure(machine, painter, moving, window):
    """Percent of one processor of each part over `window` seconds."""
    (painter.moving.set if moving else painter.moving.clear)()
    time.sleep(2.0)  # the change of state settles
    start, began = part_ticks(machine), time.monotonic()
    time.sleep(window)
    end, seconds = part_ticks(machine), time.monotonic() - began
    return {key: 100.0 * (end[key] - start[key]) / os.sysconf("SC_CLK_TCK") / seconds for key in PARTS}


def desktop_share(parts):
    return sum(parts[key] for key in ("sway", "pipewire", "wireplumber", "portal", "portal-wlr"))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    window = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0
    binary = os.path.abspath(os.environ["VELTRANA_BINARY"])
    reason = wayland_machine.skip_reason()
    if reason:
        sys.exit(f"no Wayland machine here: {reason}")
    harness.remove_stale()
    network = harness.Network()
    try:
        alpha = network.machine("alpha", wayland_machine.WaylandMachine)
        alpha.start_desktop()
        painter = Painter(alpha)
        print(f"load average at the start: {open('/proc/loadavg').read().split()[:3]}")
        rows = {key: [] for key in ("desktop with the program, moving", "desktop with the program, still",
                                    "desktop without it, moving", "desktop without it, still",
                                    "program, moving", "program, still", "grant")}
        for _ in range(rounds):
            alpha.start_program(binary)
            if not wait_for(lambda: "watching screen cast" in open(alpha.program_log, errors="replace").read(), 60):
                sys.exit("the program got no screen cast grant:\n" + alpha.log_tail(30))
            time.sleep(10)  # past the program's start
            # The painted window over the whole output, as a film is watched: the compositor then draws none of
            # the program's windows.
            alpha.painting_fullscreen(True)
            pm, ps = measure(alpha, painter, True, window), measure(alpha, painter, False, window)
            harness.Machine.stop(alpha, ["veltrana"])
            dm, ds = measure(alpha, painter, True, window), measure(alpha, painter, False, window)
            grant = (desktop_share(pm) - desktop_share(ps)) - (desktop_share(dm) - desktop_share(ds)) + \
                pm["veltrana"] - ps["veltrana"]
            values = (desktop_share(pm), desktop_share(ps), desktop_share(dm), desktop_share(ds),
                      pm["veltrana"], ps["veltrana"], grant)
            for key, value in zip(rows, values):
                rows[key].append(value)
        print(f"load average at the end: {open('/proc/loadavg').read().split()[:3]}")
        print(f"{rounds} rounds of {window:.0f} s windows, percent of one processor, min / median / max")
        for key, values in rows.items():
            print(f"{key:32} {min(values):7.1f} {statistics.median(values):7.1f} {max(values):7.1f}")
        painter.done.set()
    finally:
        harness._close_all()


if __name__ == "__main__":
    main()
