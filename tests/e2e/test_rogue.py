"""A rogue machine on the bridge changes nothing a person sees.

alpha streams its screen, bravo watches it; a third machine on the same
bridge, which holds no key of theirs, attacks bravo while it plays. It sends
bravo alpha's own datagrams again under alpha's address, from the session's
key exchange to its media, and copies of them with bytes flipped; and it
runs a real node of the network (tools' veltrana-testnode) that forms a
session with bravo's program, opens far more streams on it than a session
takes and pushes frames at bravo on some of them. Bravo never bound to the
rogue, so none of that may reach its screen: the playback window stays open
and follows alpha, no notice says alpha went away, both programs keep
running and bravo's memory stays within what the network core's caps allow.

Run like test_e2e.py; figures go out as "figure:" lines. VELTRANA_TESTNODE
names the test node (by default the one built beside VELTRANA_BINARY).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_e2e  # noqa: E402
from harness import blue, red, wait_for  # noqa: E402
from test_e2e import BINARY, figure  # noqa: E402

TESTNODE = os.environ.get("VELTRANA_TESTNODE") or os.path.join(
    os.path.dirname(BINARY), "..", "..", "tools", "veltrana-testnode")
# What the program announces itself with on the LAN: a node of another
# system name or port never meets it.
PROGRAM_SYSTEM = "veltrana.system"
PROGRAM_PORT = 60149
# The network core's caps (src/flowmesh/session.h and media.h): streams a
# peer may open on one session, and the bytes all media receivers of a
# process may hold in frames being put together.
SESSION_STREAMS_MAX = 80
MEDIA_HELD_MAX_KIB = 256 * 1024
# Room above the held frames for what a busy receive path holds besides
# them (socket rings, queued events, the allocator's caches and, under
# AddressSanitizer, its shadow memory and redzones).
MEMORY_MARGIN_KIB = 192 * 1024
# Under AddressSanitizer the viewer runs with a quarantine of this much
# (its default is 256 MiB) and its allocator gives freed pages back to the
# system: by default it keeps every page it ever mapped for a block size,
# so resident memory after a burst of frames and chunks is the sum of each
# size's own peak plus the whole quarantine, which swung from 370 to 740 MiB
# between runs of this scenario and says nothing of what the program holds.
ASAN_QUARANTINE_KIB = 64 * 1024
VIEWER_ASAN_OPTIONS = f"quarantine_size_mb={ASAN_QUARANTINE_KIB // 1024}:allocator_release_to_os_interval_ms=500"
STREAMS_OPENED = 500
# Datagrams kept of the capture: the first ones hold the session's key
# exchange, the last ones the viewing's stream openings and media.
CAPTURE_KEEP = 200
FORGERIES = 300


class RogueNode:
    """The test node in the rogue's namespace: commands on its stdin, its JSON events collected as they come."""

    def __init__(self, machine):
        self.events, self.lock = [], threading.Lock()
        log = open(os.path.join(machine.folder, "logs", "testnode-events.log"), "ab")
        self.process = machine.spawn("testnode", [TESTNODE, "--sessions", "--system", PROGRAM_SYSTEM, "--base-port",
                                                  str(PROGRAM_PORT), "--key-options", "1", "--announce-mode", "2",
                                                  "--node", "rogue"],
                                     extra_env={"ASAN_OPTIONS": "detect_leaks=0"},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.reader = threading.Thread(target=self.read, args=(log,), daemon=True)
        self.reader.start()

    def read(self, log):
        for line in self.process.stdout:
            log.write(line)
            log.flush()
            try:
                event = json.loads(line.decode(errors="replace"))
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)
        log.close()

    def send(self, *lines):
        self.process.stdin.write("".join(line + "\n" for line in lines).encode())
        self.process.stdin.flush()

    def seen(self, test):
        with self.lock:
            return [event for event in self.events if test(event)]

    def wait(self, test, seconds, count=1):
        """The events for which test holds once there are `count` of them, or None at the deadline."""
        found = wait_for(lambda: len(self.seen(test)) >= count, seconds, step=0.25)
        return self.seen(test) if found else None

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("quit")
                self.process.stdin.close()
                self.process.wait(30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.reader.join(10)


class MemoryWatch:
    """The program's resident memory sampled on a thread of its own: its peak while the attack runs."""

    def __init__(self, machine):
        self.machine, self.peak, self.stopped = machine, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            self.peak = max(self.peak, self.machine.resident_kib() or 0)
            self.stopped.wait(0.2)

    def stop(self):
        self.stopped.set()
        self.thread.join(10)
        return self.peak


class RogueScenario(test_e2e.Scenario):
    def setUp(self):
        super().setUp()
        if not os.access(TESTNODE, os.X_OK):
            self.skipTest("VELTRANA_TESTNODE does not name the test node")
        if shutil.which("iptables") is None:
            self.skipTest("iptables is missing (scripts/install-deps.sh installs it)")

    @staticmethod
    def sanitized(machine):
        """Whether the machine's program runs with AddressSanitizer's run-time."""
        with open(f"/proc/{machine.program_pid()}/maps") as maps:
            return any("libasan" in line or "clang_rt.asan" in line for line in maps)

    @staticmethod
    def refusals_logged(machine):
        """The peer's stream requests the program's log says it refused past the session's cap; the log's limit
        folds refusals into a count on the next line it lets through, so this is a lower bound."""
        with open(machine.program_log, errors="replace") as text:
            lines = [line for line in text if "refused:" in line and "streams open" in line]
        return sum(1 + int(re.search(r"\((\d+) more like it", line).group(1)) if "more like it" in line else 1
                   for line in lines)

    def test_a_rogue_machine_on_the_bridge_changes_nothing_a_person_sees(self):
        alpha, bravo = self.network.machine("alpha"), self.network.machine("bravo")
        rogue = self.network.machine("rogue")
        # The test node acts on its first session, which may be alpha's: the
        # rogue hears nothing of alpha but the datagrams it captures itself.
        rogue.run(["iptables", "-A", "INPUT", "-s", alpha.address, "-j", "DROP"])
        for machine in (alpha, bravo):
            machine.start_desktop()
        alpha.paint_screen("#ff0000")
        # From before either program starts: the session's key exchange is among the datagrams kept.
        captured = os.path.join(self.network.workdir, "alpha-to-bravo.datagrams")
        capture = self.network.capture_datagrams(alpha, [bravo.address, harness.SUBNET + ".255", "255.255.255.255"],
                                                 captured, CAPTURE_KEEP)
        alpha.start_program(BINARY)
        bravo.start_program(BINARY, asan_options=VIEWER_ASAN_OPTIONS)
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, _ = self.watch(bravo, alpha)

        # The rogue's node comes while bravo plays: the program drops a peer
        # that does not become ready (which this node never does) 30 s after
        # its session came up, and the attack is to fall within that time.
        node = RogueNode(rogue)
        self.addCleanup(node.close)

        def with_bravo(event):
            return event.get("event") == "session" and event.get("peer", "").startswith(bravo.address + ":")
        self.assertTrue(node.wait(lambda e: with_bravo(e) and e["state"] == "up", 120),
                        "the rogue node formed no session with bravo's program")
        capture.terminate()
        self.assertEqual(capture.wait(30), 0, "the capture did not end cleanly")
        before = bravo.resident_kib()
        self.assertIsNotNone(before, "bravo's program is not running")
        figure("viewer's resident memory before the attack", before / 1024, "MiB")
        memory = MemoryWatch(bravo)
        attacked = time.monotonic()

        # The rogue's node: more streams than a session takes, then frames on
        # three of them, the last one with no rate control, as fast as
        # 1 Gbit/s would let it: a rogue heeds no congestion report.
        node.send(*[f"open media s{n}" + (" 1000" if n == 3 else "") for n in range(STREAMS_OPENED)])
        requests = node.wait(lambda e: e.get("event") == "open", 120, count=STREAMS_OPENED)
        self.assertTrue(requests, "the rogue node did not take its open commands")
        # A refused request is left unanswered: only bravo's log tells that the requests reached the cap. Before
        # the frames, which would hold up the rest of the requests behind them on the same link.
        self.assertTrue(wait_for(lambda: self.refusals_logged(bravo), 120),
                        "bravo's program never refused a stream of the rogue's 500")
        pushed = ("s1", "s2", "s3")
        self.assertTrue(node.wait(lambda e: e.get("event") == "stream" and e["state"] == "opened" and
                                  e["stream"] in pushed, 60, count=len(pushed)),
                        "bravo's program did not open the rogue's first streams")
        node.send("frames s1 4", "blast s2 3 200000", "blast s3 3 300000")

        # Meanwhile alpha's datagrams, as they were and forged, under alpha's address.
        replayed, forged = rogue.send_datagrams(captured, FORGERIES, seed=int(attacked))
        figure("alpha's datagrams replayed at bravo", replayed, "datagrams")
        figure("forged datagrams sent at bravo", forged, "datagrams")
        # A still red screen is a few datagrams a second; the session's setup and the viewing's start are dozens.
        self.assertGreater(replayed, 20, "too few of alpha's datagrams were captured to replay")

        # An "error" is a push the node could not start: its session had gone.
        done = node.wait(lambda e: e.get("event") in ("frames_sent", "blast_sent", "error"), 180, count=len(pushed))
        self.assertTrue(done, "the rogue node did not finish pushing frames")
        self.assertTrue([push for push in done if push["event"] != "error"],
                        "the rogue's session was gone before it pushed a frame")
        for push in done:
            if push["event"] != "error":
                taken = push["count"] - push["refused"] if push["event"] == "frames_sent" else push["count"]
                figure(f"rogue's frames pushed on {push['stream']}", taken, "frames")
        # Once the node has answered, every frame it pushed has left it.
        node.send("sessions")
        self.assertTrue(node.wait(lambda e: e.get("event") == "sessions", 30), "the rogue node stopped answering")
        figure("attack ran for", time.monotonic() - attacked, "s")
        # Bravo's own streams of the session count against the cap too.
        opened = {e["stream"] for e in node.seen(lambda e: e.get("event") == "stream" and e["state"] == "opened")}
        figure("streams of the rogue's session open on bravo", len(opened), "streams")
        self.assertLessEqual(len(opened), SESSION_STREAMS_MAX, "bravo took more streams than a session holds")
        asked = {f"s{n}" for n in range(STREAMS_OPENED)}
        figure("rogue's stream requests bravo refused", len(asked - opened), "requests")
        figure("refusals of the rogue's streams bravo's log counts (at least)", self.refusals_logged(bravo),
               "requests")

        # What a person sees: the same window, still alpha's picture, nothing of the rogue's.
        self.assertTrue(alpha.program_running() and bravo.program_running(), "a program ended under the attack")
        self.assertIn(window, bravo.windows(self.playback_title(alpha)), "bravo's playback window closed")
        self.assertFalse(bravo.windows("rogue|testnode"), "bravo opened a window for the rogue")
        self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, red) > 0.3, 30),
                        "bravo's window lost alpha's red screen")
        alpha.paint_screen("#0000ff")
        changed = time.monotonic()
        self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, blue) > 0.3, 60),
                        "after the attack the playback window does not follow alpha's screen")
        figure("screen change seen after the attack", time.monotonic() - changed, "s")
        # The peak is watched until here: frames still on their way when the node finished count too.
        peak = memory.stop()
        after = bravo.resident_kib()
        figure("viewer's resident memory at the attack's peak", peak / 1024, "MiB")
        figure("viewer's resident memory after the attack", (after or 0) / 1024, "MiB")
        bound = MEDIA_HELD_MAX_KIB + MEMORY_MARGIN_KIB + (ASAN_QUARANTINE_KIB if self.sanitized(bravo) else 0)
        self.assertLess(peak - before, bound, f"bravo's memory grew by {(peak - before) / 1024:.0f} MiB under the "
                                              f"attack, past {bound / 1024:.0f} MiB")
        told = [n for n in bravo.notifications() if "disconnected" in n["body"]]
        self.assertFalse(told, f"bravo was told of a disconnection: {told}")
        self.assertTrue(alpha.program_running() and bravo.program_running(), "a program ended after the attack")


# Only this file's scenario runs here; the others belong to test_e2e.py.
for _name in [name for name in vars(test_e2e.Scenario) if name.startswith("test_")]:
    setattr(RogueScenario, _name, None)


if __name__ == "__main__":
    unittest.main()
