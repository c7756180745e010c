"""The program as people use it: real copies of `veltrana` on machines of
their own (tests/e2e/harness.py), driven through the screen, checked by what
a person sees and hears.

Every scenario makes its own machines. Bounds are generous deadlines, never
timings; what was measured is printed as "figure:" lines, which
bench/e2e_figures.sh collects. VELTRANA_BINARY names the program to run.
"""
import concurrent.futures
import hashlib
import json
import os
import platform
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import blue, red, wait_for  # noqa: E402

BINARY = os.environ.get("VELTRANA_BINARY", "")
LICENCE = "End-user license agreement"
MAIN = "^veltrana"
TONE_HZ = 440
SITE = "www.veltrana.net"


def figure(name, value, unit):
    print(f"figure: {name} {value:.2f} {unit}", flush=True)


# What the program logs when a click lands on a tile whose node has left the list.
GONE_TILE_CLICKED = "a tile was clicked whose node has left the list"


def log_size(machine):
    """How far the program's log reaches now, for log_since."""
    return os.path.getsize(machine.program_log) if os.path.exists(machine.program_log) else 0


def log_since(machine, offset):
    """What the program logged after log_size gave `offset`."""
    if not os.path.exists(machine.program_log):
        return ""
    with open(machine.program_log, "rb") as text:
        text.seek(offset)
        return text.read().decode(errors="replace")


def longest_stall_ms(machine):
    """The longest main-loop stall the program logged, in ms: 0 when its watch ran and logged none
    (it logs only stalls past 100 ms), None without a log or a watch."""
    if not os.path.exists(machine.program_log):
        return None
    longest = None
    with open(machine.program_log, errors="replace") as text:
        for line in text:
            if "main loop first idle" in line:
                longest = longest or 0
            found = re.search(r"main loop(?: stalled for|: longest stall) (\d+) ms", line)
            if found:
                longest = max(longest or 0, int(found.group(1)))
    return longest


def inner(box, margin=12):
    """A window's picture area: its box without a rim where borders and bars are."""
    x, y, w, h = box
    return x + margin, y + margin, w - 2 * margin, h - 2 * margin


class Scenario(unittest.TestCase):
    def setUp(self):
        reason = harness.skip_reason()
        if reason is None and not os.access(BINARY, os.X_OK):
            reason = "VELTRANA_BINARY does not name the program"
        if reason:
            self.skipTest(reason)
        harness.remove_stale()
        self.network = harness.Network()
        self.addCleanup(self.tear_down_machines)

    def tear_down_machines(self):
        artifacts = os.environ.get("E2E_ARTIFACTS")
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        failed = outcome is not None and (not outcome.success or any(
            test is self for test, _ in getattr(result, "failures", []) + getattr(result, "errors", [])))
        reports = {}
        for machine in self.network.machines:
            if (artifacts or failed) and machine.display:
                folder = artifacts or self.network.workdir
                os.makedirs(folder, exist_ok=True)
                path = os.path.join(folder, f"{self.id().split('.')[-1]}-{machine.name}.png")
                try:
                    machine.screenshot(path)
                    harness.log(f"screenshot of {machine.name}: {path}")
                except Exception as error:  # a dead display must not hide the test's own failure
                    harness.log(f"no screenshot of {machine.name}: {error}")
            if failed and machine.display:
                try:
                    tree = machine.run(["xwininfo", "-root", "-tree"], check=False).stdout.decode(errors="replace")
                    # Whether each window of some size is mapped, where, and what of it a shape cuts away.
                    for wid, size in re.findall(r"^\s*(0x[0-9a-f]+) .*\)\s+(\d+x\d+)\+", tree, re.M):
                        width, height = (int(n) for n in size.split("x"))
                        if width >= 100 and height >= 100:
                            tree += machine.run(["xwininfo", "-stats", "-shape", "-id", wid],
                                                check=False).stdout.decode(errors="replace")
                    with open(os.path.join(self.network.workdir, f"{machine.name}-windows.txt"), "w") as out:
                        out.write(tree)
                except Exception as error:
                    harness.log(f"no window tree of {machine.name}: {error}")
            machine.stop()
            stall = longest_stall_ms(machine)
            if stall:
                # Reported, never judged: the desktop's own modal dialogs stall the loop too.
                figure(f"longest main-loop stall on {machine.name}", stall, "ms")
            elif stall == 0:
                harness.log(f"{machine.name}: no main-loop stall past 100 ms")
            if failed:
                harness.log(f"the end of {machine.name}'s program log:\n{machine.log_tail(60)}")
            text = machine.sanitizer_reports()
            if text:
                reports[machine.name] = text
        if failed:
            os.environ["E2E_KEEP"] = "1"
            harness.log(f"machines' folders kept in {self.network.workdir}")
        self.network.close()
        if reports:
            self.fail("the program reported memory or undefined-behaviour errors:\n" +
                      "\n".join(f"--- {name} ---\n{text}" for name, text in reports.items()))

    # ---- steps a person takes ----

    def start(self, *names, paint=None, accessible=(), cpus=None):
        """Machines with their desktops and the program started; those named in `accessible` with the
        accessibility bus, their programs reachable by assistive technologies; the programs on the
        processors `cpus` (taskset's list) where given."""
        machines = [self.network.machine(name) for name in names]
        for machine in machines:
            machine.start_desktop()
            if machine.name in accessible:
                machine.start_accessibility()
        if paint:
            machines[0].paint_screen(paint)
        for machine in machines:
            machine.start_program(BINARY, cpus=cpus)
        return machines

    def restart(self, machine):
        """Starts the machine's program again, its licence accepted before: its main window may take as long
        to come on a busy machine as a first start's licence window, before which no tile can show."""
        machine.start_program(BINARY)
        self.assertIsNotNone(machine.wait_window(MAIN, 120), f"{machine.name}: the restarted program shows no window")

    def accept_licence(self, machine):
        window = machine.wait_window(LICENCE, 120)
        self.assertIsNotNone(window, f"{machine.name}: the licence window did not come first")
        box = machine.geometry(window)
        ok = wait_for(lambda: machine.find_word("Ok", box=box), 20)
        self.assertIsNotNone(ok, f"{machine.name}: no Ok button on the licence window")
        self.assertTrue(self.click_until(machine, lambda: machine.click(*ok), lambda: not machine.windows(LICENCE)),
                        f"{machine.name}: the licence stayed")

    def click_until(self, machine, click, done, seconds=20):
        """Clicks (click() does) and waits for what the click brings, done(); its value, or None."""
        click()
        return wait_for(done, seconds)

    def assert_all_named(self, machine, window, least=1):
        """Every interactive control the window shows has an accessible name; `least` controls at least, so
        that a window the walk did not reach does not pass."""
        controls = [c for c in wait_for(lambda: [c for c in machine.accessible_controls()
                                                 if re.search(window, c["window"], re.I)] or None, 20) or []]
        self.assertGreaterEqual(len(controls), least, f"{machine.name}: {window} shows too few controls: {controls}")
        unnamed = [c for c in controls if not c["name"].strip()]
        self.assertEqual(unnamed, [], f"{machine.name}: unnamed controls in {window}")
        return controls

    def main_box(self, machine):
        window = machine.wait_window(MAIN, 30)
        self.assertIsNotNone(window, f"{machine.name}: no main window")
        return machine.geometry(window)

    def wait_tile(self, machine, peer, seconds=60):
        """Where the peer's tile shows its name on the machine's main window.

        Looked for first where it stood the last time, as a person looks: a small part of the screen
        reads in a fraction of the time the whole window takes on a busy machine."""
        tiles = self.__dict__.setdefault("_tiles", {})
        box = self.main_box(machine)

        def find():
            last = tiles.get((machine.name, peer))
            found = last and machine.find_word(peer, box=(last[0] - 80, last[1] - 20, 160, 40))
            return found or machine.find_word(peer, box=box)
        found = wait_for(find, seconds, step=1)
        if found:
            tiles[(machine.name, peer)] = found
        return found

    @staticmethod
    def shows_badge(machine, tile):
        """Whether the tile whose name is at `tile` shows the broadcast badge, a blue dot in its top right corner."""
        x, y = tile
        box = (x - 10, y - 125, 60, 35)
        return machine.screenshot().share(box, lambda p: p[2] > 180 and p[0] < 120, step=2) > 0.02

    def watch(self, viewer, streamer, tile=None, colour=red, past=None):
        """Clicks the streamer's tile (where it was read before, if given); the playback window and when its
        first picture (of the streamer's screen in `colour`) came. With `past`, a colour the screen had before:
        the window must never show it.

        A tile still drawn for a node that has just left the list (a streamer silent past the limit on a
        starved machine, back moments later) takes the click and does nothing: the program says so in its
        log. A person clicks again once the tile is back, and so does this."""
        tile = tile or self.wait_tile(viewer, streamer.name)
        self.assertIsNotNone(tile, f"{viewer.name} does not show {streamer.name}'s tile")
        for attempt in (1, 2):
            logged = log_size(viewer)
            clicked = time.monotonic()
            harness.log(f"{viewer.name} clicks {streamer.name}'s tile {clicked - viewer.started:.2f} s after its start")
            viewer.click(*tile)
            window = viewer.wait_window(self.playback_title(streamer), 30)
            if window or attempt == 2 or GONE_TILE_CLICKED not in log_since(viewer, logged):
                break
            harness.log(f"{viewer.name}: the click came while {streamer.name}'s node was out of the list; once more")
            tile = self.wait_tile(viewer, streamer.name)
            self.assertIsNotNone(tile, f"{viewer.name} does not show {streamer.name}'s tile again")
        self.assertIsNotNone(window, f"{viewer.name}: no playback window for {streamer.name}")
        harness.log(f"{viewer.name}'s playback window is open {time.monotonic() - viewer.started:.2f} s after its start")
        old = []

        def now_shown():
            if past is not None and self.picture_share(viewer, window, past) > 0.3:
                old.append(time.monotonic() - clicked)
            return self.picture_share(viewer, window, colour) > 0.3
        shown = wait_for(now_shown, 30)
        self.assertEqual(old, [], f"{viewer.name}'s playback window showed {streamer.name}'s screen as it was before")
        self.assertTrue(shown, f"{viewer.name}'s playback window does not show {streamer.name}'s screen as it is")
        return window, time.monotonic() - clicked

    @staticmethod
    def playback_title(streamer):
        """A playback window is titled with the streamer's user name (the main window never is)."""
        return streamer.name

    @staticmethod
    def press(machine, window, key, done, tries=3):
        """Gives the window the keyboard and presses key until done() holds, as a person presses again when a
        key went to the wrong window; done()'s value, or None."""
        for _ in range(tries):
            machine.activate(window)
            machine.key(key)
            result = wait_for(done, 10)
            if result:
                return result
        return None

    def picture_share(self, machine, window, colour):
        box = machine.geometry(window)
        return machine.screenshot().share(inner(box), colour) if box else 0.0

    def hears(self, machine, frequency):
        heard = wait_for(lambda: abs(machine.hear(1.0)[0] - frequency) < 5, 30, step=0.5)
        return heard

    # ---- scenarios ----

    def test_first_run_shows_the_licence_then_every_other_machine(self):
        machines = self.start("alpha", "bravo", "charlie", accessible=("alpha",))
        alpha = machines[0]
        self.assertTrue(alpha.wait_window(LICENCE, 120), "alpha: the licence window did not come first")
        self.assert_all_named(alpha, "^" + LICENCE)
        for machine in machines:
            self.accept_licence(machine)
        for machine in machines:
            for peer in machines:
                if peer is machine:
                    continue
                found = self.wait_tile(machine, peer.name)
                self.assertIsNotNone(found, f"{machine.name} does not show {peer.name}'s tile")
                figure(f"tile of {peer.name} on {machine.name} after start", time.monotonic() - machine.started, "s")

        # What a screen reader reads: the side menu's pictures, the tiles by their peers' names, the settings'
        # lists, help buttons and pictures.
        controls = self.assert_all_named(alpha, MAIN, least=10)
        names = " | ".join(c["name"] for c in controls)
        for name in ("Options", "Settings", "bravo", "charlie"):
            self.assertIn(name, names, f"alpha's main window: {controls}")
        self.side_button(alpha, 5)
        dialog = alpha.wait_window("^Settings", 60)
        self.assertIsNotNone(dialog, "alpha: no settings dialog")
        self.assert_all_named(alpha, "^Settings$", least=4)
        box = alpha.geometry(dialog)
        viewer = wait_for(lambda: alpha.find_word("Viewer", box=box), 20)
        self.assertIsNotNone(viewer, f"alpha: no pages in the settings: {alpha.read_words(box=box)}")
        alpha.click(*viewer)
        self.assertTrue(wait_for(lambda: any(c["name"] == "Playback method" for c in alpha.accessible_controls()), 20),
                        "alpha: the settings' viewer page is not shown")
        self.assert_all_named(alpha, "^Settings$", least=4)
        alpha.close_window(dialog)
        self.assertTrue(wait_for(lambda: not alpha.windows("^Settings"), 20), "alpha: the settings stayed")

    def test_watching_shows_the_streamers_screen_and_plays_its_sound(self):
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        alpha.play_tone(TONE_HZ)
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, first = self.watch(bravo, alpha)
        figure("first picture after the click", first, "s")

        alpha.paint_screen("#0000ff")
        changed = time.monotonic()
        self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, blue) > 0.3, 30),
                        "the playback window does not follow the streamer's screen")
        figure("screen change seen after", time.monotonic() - changed, "s")

        self.assertTrue(self.hears(bravo, TONE_HZ), f"bravo's speaker does not play alpha's {TONE_HZ} Hz tone")
        figure("streamer's processor use while streaming", alpha.cpu_percent(), "%")
        figure("viewer's processor use while playing", bravo.cpu_percent(), "%")
        told = wait_for(lambda: [n for n in alpha.notifications()
                                 if n["summary"] == "Incoming connection" and "bravo" in n["body"]], 20)
        self.assertTrue(told, "the streamer was not told of its viewer")

    def listen(self, machine, windows, seconds=5.0):
        """Hears `windows` windows of `seconds` in a row on the machine's speaker; the (frequency, level) of
        each window that did not carry the tone, with its number."""
        missed = []
        for number in range(windows):
            heard, frequency, level, silent = machine.hears_tone(TONE_HZ, seconds)
            harness.log(f"{machine.name} hears {frequency:.0f} Hz at RMS {level:.3f} in window {number + 1}, "
                        f"{100 * silent:.0f}% of it silent")
            if not heard:
                missed.append((number + 1, round(frequency), round(level, 3)))
        return missed

    def test_the_sound_plays_for_a_minute_on_two_busy_processors(self):
        """Both programs share two processors with a CPU hog that keeps them busy: the viewer hears the
        streamer's tone in every 5 s window for a minute, while the picture plays."""
        cpus = harness.busy_processors(self, 600)
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000", cpus=cpus)
        alpha.play_tone(TONE_HZ)
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, _ = self.watch(bravo, alpha)
        # The minute starts with the first whole window of the tone.
        self.assertTrue(wait_for(lambda: bravo.hears_tone(TONE_HZ, 5.0)[0], 90, step=0.5),
                        "bravo never heard alpha's tone for 5 s")
        missed = self.listen(bravo, 12)
        self.assertEqual(missed, [], "windows of 5 s in which bravo did not hear alpha's tone (window, Hz, RMS)")
        self.assertGreater(self.picture_share(bravo, window, red), 0.3, "the picture stopped while the sound played")

    def test_the_sound_comes_back_after_either_program_was_stopped_for_five_seconds(self):
        """A program that misses its processor for 5 s (SIGSTOP, as a machine too busy to run it) streams or
        plays in step again once it runs: the tone is back on the viewer, stays, and the picture follows."""
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        alpha.play_tone(TONE_HZ)
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, _ = self.watch(bravo, alpha)
        self.assertTrue(wait_for(lambda: bravo.hears_tone(TONE_HZ)[0], 60, step=0.5),
                        "bravo never heard alpha's tone")
        self.follows_after_stops(alpha, bravo, window)
        # The statistics tell what became of the sound.
        info = self.press(bravo, window, "i", lambda: set(bravo.windows("alpha")) - {window})
        self.assertTrue(info, "i does not open the stream's statistics")
        info_box = bravo.geometry(next(iter(info)))
        self.assertTrue(wait_for(lambda: bravo.find_word("played,?", box=info_box), 20),
                        f"the statistics do not tell the sound played: {bravo.read_words(box=info_box)}")
        # So do the streamer's, from its side menu: what it captured and sent.
        self.side_button(alpha, 3)
        # Titled "Incoming connection" until the first report names the viewer's machine.
        incoming = alpha.wait_window("Incoming connection|bravo", 60)
        self.assertIsNotNone(incoming, "alpha: the side menu's incoming connection opens no statistics")
        incoming_box = alpha.geometry(incoming)
        self.assertTrue(wait_for(lambda: alpha.find_word("captured,?", box=incoming_box), 20),
                        f"the streamer's statistics do not tell the sound captured: "
                        f"{alpha.read_words(box=incoming_box)}")

    def follows_after_stops(self, alpha, bravo, window):
        """Stops the streamer alpha's program for 5 s, then the viewer bravo's: after each stop bravo hears the
        tone again, for two windows of 5 s, and its playback window follows alpha's screen."""
        colours = [("#0000ff", blue), ("#ff0000", red)]
        for number, (stopped, role) in enumerate(((alpha, "streamer"), (bravo, "viewer"))):
            stopped.pause_program(5)
            going = time.monotonic()
            back = wait_for(lambda: bravo.hears_tone(TONE_HZ, 0.5)[0], 60, step=0.1)
            self.assertTrue(back, f"bravo's sound did not come back after the {role} was stopped for 5 s")
            figure(f"sound back after a 5 s stop of the {role}", time.monotonic() - going, "s")
            missed = self.listen(bravo, 2)
            self.assertEqual(missed, [], f"bravo's sound did not stay after the {role}'s stop (window, Hz, RMS)")
            paint, seen = colours[number]
            alpha.paint_screen(paint)
            self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, seen) > 0.3, 30),
                            f"the picture does not follow the streamer after the {role}'s stop")

    def test_closing_and_reopening_then_the_streamer_quits(self):
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, _ = self.watch(bravo, alpha)

        bravo.close_window(window)
        self.assertTrue(wait_for(lambda: not bravo.windows(self.playback_title(alpha)), 20), "the playback window did not close")
        window, again = self.watch(bravo, alpha)
        figure("first picture after reopening", again, "s")

        quit_at = time.monotonic()
        alpha.close_window(alpha.wait_window(MAIN))
        self.assertTrue(wait_for(lambda: not alpha.program_running(), 30), "the streamer did not quit")
        self.assertTrue(wait_for(lambda: not bravo.windows(self.playback_title(alpha)), 20),
                        "the viewer's playback window stayed after the streamer quit")
        # The quitting program unbinds and then leaves the network, in either order at the viewer: one cause.
        cause = "The streamer ended the connection"
        self.assertTrue(wait_for(lambda: self.told(bravo, "alpha", "disconnected"), 20),
                        "the viewer was not told that the viewing ended")
        untold = [n for n in self.told(bravo, "alpha", "disconnected") if cause not in n["body"]]
        self.assertFalse(untold, f"the viewer was not told that the streamer ended the connection: {untold}")
        box = self.main_box(bravo)
        gone = wait_for(lambda: bravo.find_word("alpha", box=box) is None, 10, step=0.5)
        self.assertTrue(gone, "the streamer's tile stayed after it quit")
        figure("tile gone after the streamer quit", time.monotonic() - quit_at, "s")
        self.assertTrue(bravo.program_running(), "the viewer did not survive the streamer's quit")

        # An ordinary run, start to quit, on either side: the toolkit complained of nothing of ours.
        bravo.close_window(bravo.wait_window(MAIN))
        self.assertTrue(wait_for(lambda: not bravo.program_running(), 30), "the viewer did not quit")
        for machine in (alpha, bravo):
            with open(machine.program_log, errors="replace") as text:
                complaints = [line.group(0) for line in map(self.ORDINARY_RUN_COMPLAINT.search, text) if line]
            self.assertEqual(complaints, [], f"{machine.name}: the toolkit complained in an ordinary run")

    # What GTK and GLib print of a fault of the program's, in any of their domains.
    ORDINARY_RUN_COMPLAINT = re.compile(r"\b(Atk|Gdk|GdkPixbuf|Gtk|GLib(-[A-Za-z]+)?|Pango)-(CRITICAL|WARNING)\b.*")

    def test_a_streamer_stopped_before_the_click_is_told_and_answers_no_viewer_that_has_gone(self):
        """The streamer's program is stopped (SIGSTOP) before the viewer clicks its tile: the playback window
        waits, then closes with one notice that says why. The viewer quits while the streamer is still stopped;
        when the streamer runs again, the request that waited through its stop is not answered: no "connected"
        for a viewer that has gone. The two have met before, so that the request waits in the streamer's queue
        rather than for a stream of theirs to open."""
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, _ = self.watch(bravo, alpha)
        bravo.close_window(window)
        self.assertTrue(wait_for(lambda: not bravo.windows(self.playback_title(alpha)), 20),
                        "the playback window did not close")
        tile = self.wait_tile(bravo, "alpha")
        self.assertIsNotNone(tile, "bravo does not show alpha's tile")
        alpha.suspend_program()
        self.addCleanup(alpha.resume_program)
        bravo.click(*tile)
        self.assertIsNotNone(bravo.wait_window(self.playback_title(alpha), 30), "bravo: no playback window for alpha")
        # The viewer gives a silent streamer up after 20 s.
        self.assertTrue(wait_for(lambda: not bravo.windows(self.playback_title(alpha)), 120),
                        "bravo's playback window stayed for the stopped streamer")
        told = wait_for(lambda: self.told(bravo, "alpha", "disconnected"), 20)
        self.assertTrue(told, "the viewing that never began ended without a word")
        self.assertEqual([n["body"] for n in told if "The streamer stopped responding" not in n["body"]], [],
                         "the viewer was not told that the streamer stopped responding")
        self.assertEqual(len(told), 1, f"one ending, more than one notice: {told}")

        bravo.close_window(bravo.wait_window(MAIN))
        self.assertTrue(wait_for(lambda: not bravo.program_running(), 60), "the viewer did not quit")
        # The first viewing's own notice is there.
        before = len(self.told(alpha, "Incoming connection", "bravo"))
        logged = log_size(alpha)
        alpha.resume_program()

        def connected():
            return self.told(alpha, "Incoming connection", "bravo")[before:]

        # Once bravo's tile has gone, alpha's main window has been told all it will hear of bravo: the request
        # that waited in the queue comes first, unless alpha gave bravo up before it read its queue.
        box = self.main_box(alpha)
        gone = wait_for(lambda: connected() or alpha.find_word("bravo", box=box) is None, 90, step=0.5)
        self.assertTrue(gone, "alpha still shows the viewer that quit while it was stopped")
        if "a viewer's request came after this program stood still" in log_since(alpha, logged):
            settled = wait_for(lambda: connected() or re.search(
                r"a viewer's request (ended before it was answered|outlived its viewer)", log_since(alpha, logged)), 30)
            self.assertTrue(settled, "alpha held the request that waited through its stop for good")
        else:
            harness.log("alpha gave bravo up before it read the request that waited through its stop")
        self.assertEqual(connected(), [], "alpha told a viewer connected that had quit while alpha was stopped")
        self.assertTrue(alpha.program_running(), "the streamer did not survive")

    def test_thirty_point_to_point_starts_in_a_row_each_show_the_picture(self):
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        tile = self.wait_tile(bravo, alpha.name)
        for start in range(1, 31):
            # Each start follows the close of the one before at once, while
            # its pipelines may still be going away.
            window, first = self.watch(bravo, alpha, tile)
            figure(f"first picture of point-to-point start {start}", first, "s")
            bravo.close_window(window)
            self.assertTrue(wait_for(lambda: not bravo.windows(self.playback_title(alpha)), 20),
                            f"the playback window of start {start} did not close")
        failed = [n for n in bravo.notifications() if "Failed on start" in n["body"] or "No picture" in n["body"]]
        self.assertFalse(failed, f"bravo was told of a failed start: {failed}")

    def pull_cable_while_watched(self, streamer, viewer, window, outage=None, meanwhile=None, back=None, own=None):
        """Pulls the streamer's cable, puts it back after `outage` seconds if given, and checks that the
        viewer showed the picture as interrupted meanwhile; when the cable was pulled. With `own` (the
        streamer or the viewer) that machine's own interface is set down instead, and set up again.

        The viewer's screen is captured during the outage and read afterwards: reading words off a
        screen takes seconds on a busy machine, and the outage's length, not the reading's, is what
        is tested. Without `outage` the capture stops short of the session's 20 s silence limit.
        `meanwhile` runs once the cable is out; `back(pulled)` once it is in again (without `outage`, once the
        captures end), before the captures are read."""
        if own is None:
            cut, mend, link = streamer.unplug, streamer.plug, "the streamer's link"
        else:
            cut, mend = own.link_down, own.link_up
            link = f"the {'streamer' if own is streamer else 'viewer'}'s own link"
        cut()
        pulled = time.monotonic()
        if meanwhile:
            meanwhile()
        box = viewer.geometry(window)
        until = (outage if outage is not None else 18) - 0.5
        shots = []
        while time.monotonic() - pulled < until:
            at = time.monotonic() - pulled
            try:
                shots.append((at, viewer.screenshot()))
            except (RuntimeError, subprocess.SubprocessError):
                pass  # the window may be closing; the next capture tells
            time.sleep(0.5)
        if outage is not None:
            time.sleep(max(0.0, outage - (time.monotonic() - pulled)))
            mend()
        if back:
            back(pulled)
        shown = next((at for at, image in shots
                      if any(re.fullmatch("Buffering.*", text, re.IGNORECASE)
                             for text, _, _ in viewer.read_words(image=image, box=box))), None)
        self.assertIsNotNone(shown, "the viewer went on showing a frozen picture as if it were live")
        figure(f"interruption shown after {link} went down", shown, "s")
        return pulled

    def test_a_short_outage_of_the_streamers_link_heals_by_itself(self):
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, _ = self.watch(bravo, alpha)

        # Blue can reach the viewer only once the link is back: the picture froze on red.
        healed = {}

        def back(_):
            plugged = time.monotonic()
            if wait_for(lambda: self.picture_share(bravo, window, blue) > 0.3, 60, step=0.1):
                healed["after"] = time.monotonic() - plugged
        self.pull_cable_while_watched(alpha, bravo, window, outage=10,
                                      meanwhile=lambda: alpha.paint_screen("#0000ff"), back=back)
        self.assertIn("after", healed, "the picture did not come back after a 10 s outage of the streamer's link")
        figure("picture back after a 10 s outage of the streamer's link", healed["after"], "s")

    def test_a_short_outage_of_either_nodes_own_link_heals_by_itself(self):
        """A node's own interface set down for 10 s, as a Wi-Fi link that drops, keeps its address: the
        session outlives it, and the picture comes back with no click, whichever side it was."""
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, _ = self.watch(bravo, alpha)

        # Each outage paints the streamer's screen anew: the new colour can reach the viewer only once
        # the link is back, the picture having frozen on the other.
        for side, own, paint, colour in (("streamer", alpha, "#0000ff", blue), ("viewer", bravo, "#ff0000", red)):
            with self.subTest(side):
                healed = {}

                def back(_, colour=colour):
                    plugged = time.monotonic()
                    if wait_for(lambda: self.picture_share(bravo, window, colour) > 0.3, 60, step=0.1):
                        healed["after"] = time.monotonic() - plugged
                self.pull_cable_while_watched(alpha, bravo, window, outage=10, own=own,
                                              meanwhile=lambda paint=paint: alpha.paint_screen(paint), back=back)
                self.assertIn("after", healed, f"the picture did not come back after a 10 s outage of the {side}'s own link")
                figure(f"picture back after a 10 s outage of the {side}'s own link", healed["after"], "s")

    def viewing_ended_with_notice(self, viewer, streamer, seconds):
        """Whether the viewer's playback window closed and the viewer was told the streamer disconnected."""
        closed = wait_for(lambda: not viewer.windows(self.playback_title(streamer)), seconds, step=0.5)
        told = wait_for(lambda: [n for n in viewer.notifications()
                                 if streamer.name in n["body"] and "disconnected" in n["body"]], 20)
        return bool(closed) and bool(told)

    def long_outage_ends_the_viewing(self, own_link, link, stayed, came_back):
        """Watches alpha from bravo, keeps alpha's link down (its cable, or with `own_link` its own
        interface) until the viewing ends with a notice, then brings it back and watches again.
        `link`, `stayed` and `came_back` word the failure message and the figures."""
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        window, _ = self.watch(bravo, alpha)

        ended = {}

        def end(pulled):
            if self.viewing_ended_with_notice(bravo, alpha, 90):
                ended["after"] = time.monotonic() - pulled
        self.pull_cable_while_watched(alpha, bravo, window, back=end, own=alpha if own_link else None)
        self.assertIn("after", ended, f"the viewing did not end with a notice while {stayed}")
        figure(f"viewing ended after {link} went down", ended["after"], "s")
        self.assertTrue(bravo.program_running(), "the viewer did not survive the outage")

        if own_link:
            alpha.link_up()
        else:
            alpha.plug()
        _, again = self.watch(bravo, alpha)
        figure(f"first picture after {came_back} came back and a click", again, "s")

    def test_a_long_outage_ends_the_viewing_with_a_notice_and_the_streamer_is_watched_again(self):
        self.long_outage_ends_the_viewing(False, "the streamer's link", "the streamer stayed unreachable", "the link")

    def test_a_long_outage_of_the_streamers_own_link_ends_the_viewing_with_a_notice(self):
        self.long_outage_ends_the_viewing(True, "the streamer's own link", "the streamer's own link stayed down",
                                          "the streamer's own link")

    def test_a_killed_streamer_ends_the_viewing_and_is_watched_again_once_restarted(self):
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        self.watch(bravo, alpha)

        alpha.processes["veltrana"].kill()
        alpha.processes["veltrana"].wait()
        killed = time.monotonic()
        self.assertTrue(self.viewing_ended_with_notice(bravo, alpha, 60),
                        "the viewing did not end with a notice after the streamer's program was killed")
        figure("viewing ended after the streamer's program was killed", time.monotonic() - killed, "s")
        notice = self.told(bravo, alpha.name, "disconnected")[0]
        figure("disconnected notice after the streamer's program was killed (the notice's own time)",
               notice["at"] - killed, "s")

        self.restart(alpha)
        _, again = self.watch(bravo, alpha)
        figure("first picture from the restarted streamer after the click", again, "s")

    def test_a_killed_viewer_is_told_on_the_streamer_and_watches_again_once_restarted(self):
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        self.watch(bravo, alpha)

        bravo.processes["veltrana"].kill()
        bravo.processes["veltrana"].wait()
        killed = time.monotonic()
        told = wait_for(lambda: [n for n in alpha.notifications()
                                 if "bravo" in n["body"] and "disconnected" in n["body"]], 90, step=0.5)
        self.assertTrue(told, "the streamer was not told that its viewer's program was killed")
        figure("streamer told after the viewer's program was killed", time.monotonic() - killed, "s")

        self.restart(bravo)
        _, again = self.watch(bravo, alpha)
        figure("first picture for the restarted viewer after the click", again, "s")
        busy = [n for n in bravo.notifications() if "busy" in n["body"]]
        self.assertFalse(busy, f"the restarted viewer was told the streamer is busy: {busy}")
        renamed = [n for n in alpha.notifications() if "bravo (" in n["body"]]
        self.assertFalse(renamed, f"the streamer took the restarted viewer for another node: {renamed}")
        connected = wait_for(lambda: len([n for n in alpha.notifications()
                                          if n["summary"] == "Incoming connection" and "bravo" in n["body"]]) >= 2, 20)
        self.assertTrue(connected, "the streamer was not told of the restarted viewer")

    # E2E_BROADCAST_ROUNDS runs fewer while a scenario is being worked on.
    BROADCAST_ROUNDS = int(os.environ.get("E2E_BROADCAST_ROUNDS", "20"))

    def spot(self, machine, window, word, fresh=False):
        """Where the word stands in the window, or None.

        Remembered for a window of the same size and place, as a person who clicked a button knows where
        it is the next time: reading a screen takes seconds on a busy machine."""
        spots = self.__dict__.setdefault("_spots", {})
        key = (machine.name, word, machine.geometry(window))
        if fresh or spots.get(key) is None:
            spots[key] = wait_for(lambda: machine.find_word(word, box=machine.geometry(window)), 20)
        return spots[key]

    def press_word(self, machine, window, word, done, tries=3):
        """Clicks the word (a button's label) in the window until done() holds, as a person clicks again
        when a click went nowhere; done()'s value, or None."""
        for attempt in range(tries):
            spot = self.spot(machine, window, word, fresh=attempt > 0)
            if spot is None:
                return None
            machine.click(*spot)
            result = wait_for(done, 15)
            if result:
                return result
        return None

    @staticmethod
    def told(machine, *words):
        """The notifications whose text holds every one of words."""
        return [n for n in machine.notifications() if all(w in n["summary"] + " " + n["body"] for w in words)]

    def start_broadcast(self, streamer):
        """Starts a broadcast from the side menu; the overview window."""
        before = len(self.told(streamer, "broadcast is started"))
        dialog = self.side_window(streamer, 1, "Multichannel streamer")
        self.assertIsNotNone(dialog, "no broadcast dialog")
        def told_started():
            return len(self.told(streamer, "broadcast is started")) > before
        # The start restarts the streamer's engine, which took 45 s on a starved machine: a click that was
        # taken is waited for, once the dialog has no button left to click again.
        started = self.press_word(streamer, dialog, "Start", told_started) or wait_for(told_started, 120)
        self.assertTrue(started, "the broadcast did not start")
        overview = streamer.wait_window("Multichannel streamer", 20)
        self.assertIsNotNone(overview, "no broadcast overview")
        return overview

    def badged_tile(self, viewer, streamer):
        """Where the streamer's tile stands once it shows the broadcast badge, as a person waits to click.

        Looked for anew each time: the streamer's restart for its broadcast can take its tile away for a moment,
        and it may come back in another place."""
        def badged():
            tile = self.wait_tile(viewer, streamer.name, 10)
            return tile if tile and self.shows_badge(viewer, tile) else None
        tile = wait_for(badged, 60, step=1)
        self.assertIsNotNone(tile, f"{viewer.name}: {streamer.name}'s tile shows no broadcast badge")
        return tile

    def join_broadcast(self, viewer, streamer, channel):
        """Clicks the broadcasting streamer's tile and connects to the channel; the playback window."""
        tile = self.badged_tile(viewer, streamer)
        harness.log(f"{viewer.name} sees {streamer.name} broadcast")
        viewer.click(*tile)
        chooser = viewer.wait_window("Channels list", 20)
        self.assertIsNotNone(chooser, f"{viewer.name}: no channel choice")
        if channel != "1":
            combo = self.spot(viewer, chooser, "(?-i:Channel)")  # the list, not "Choose the channel"
            self.assertIsNotNone(combo, f"{viewer.name}: no channel list")
            # Read on the list's own line, which reads quicker and surer than the dialog.
            line = (combo[0] - 60, combo[1] - 16, 180, 32)

            def pick():
                """Opens the list and clicks the channel's row, as a person tries again when it did not take.

                A starved program (main loops stalled for 3 to 24 s while the rounds ran beside a CPU hog)
                draws the list and takes the row's click late: each is waited for as long. Nothing closes a
                list that was not seen: Escape, which did, cancels the whole dialog when the list is in fact
                closed (the click on its place closed a list still open from the try before, or was lost),
                and no later try could choose then; a list left open is closed by the next click on its
                place, which takes the row there."""
                viewer.click(*combo)
                # The list opens over itself, its rows above and below it.
                rows = (combo[0] - 120, combo[1] - 160, 360, 320)
                row = wait_for(lambda: viewer.find_word(channel, box=rows), 30)
                if row is None:
                    return False
                viewer.click(*row)
                return wait_for(lambda: channel in viewer.read_line(line).split(), 30)
            self.assertTrue(wait_for(pick, 300, step=1),
                            f"{viewer.name}: channel {channel} was not chosen: {viewer.read_line(line)} "
                            f"(the dialog is {'open' if viewer.windows('Channels list') else 'gone'})")
        harness.log(f"{viewer.name} chose channel {channel}")
        window = self.press_word(viewer, chooser, "Connect", lambda: viewer.windows(self.playback_title(streamer)))
        self.assertTrue(window, f"{viewer.name}: no playback window")
        window = window[0]

        self.assertTrue(wait_for(lambda: self.picture_share(viewer, window, red) > 0.3, 30), f"{viewer.name} does not show {streamer.name}'s screen on channel {channel}")
        return window

    def counts_viewers(self, streamer, overview, count):
        """Whether the broadcast overview says that `count` nodes are connected."""
        label = self.spot(streamer, overview, "nodes")
        # The value stands right of its label, before the column's divider.
        return label is not None and streamer.read_line((label[0] + 30, label[1] - 14, 250, 28)).split()[:1] == [str(count)]

    def test_twenty_broadcast_rounds_serve_two_viewers_and_free_them_then_connect_after_the_streamer_left(self):
        alpha, bravo, charlie = self.start("alpha", "bravo", "charlie", paint="#ff0000")
        for machine in (alpha, bravo, charlie):
            self.accept_licence(machine)
        tile = self.wait_tile(bravo, "alpha")
        self.assertIsNotNone(tile, "bravo does not show alpha")
        self.assertFalse(self.shows_badge(bravo, tile), "alpha's tile shows the broadcast badge before any broadcast")

        for round_ in range(1, self.BROADCAST_ROUNDS + 1):
            began = time.monotonic()
            harness.log(f"broadcast round {round_}")
            overview = self.start_broadcast(alpha)
            harness.log("the broadcast is started")
            windows = {viewer.name: self.join_broadcast(viewer, alpha, channel)
                       for viewer, channel in ((bravo, "1"), (charlie, "3"))}
            self.assertTrue(wait_for(lambda: self.counts_viewers(alpha, overview, 2), 30, step=1),
                            f"round {round_}: the overview does not count both viewers: "
                            f"{alpha.read_words(box=alpha.geometry(overview))}")
            harness.log("both viewers are counted")

            # A viewer leaves while the broadcast goes on, each in turn; every other round it comes back.
            leaver = (bravo, charlie)[round_ % 2]
            channels = {"bravo": "1", "charlie": "3"}
            left = len(self.told(alpha, leaver.name, "disconnected"))
            leaver.close_window(windows.pop(leaver.name))
            self.assertTrue(wait_for(lambda: not leaver.windows(self.playback_title(alpha)), 20),
                            f"round {round_}: {leaver.name}'s playback window did not close")
            self.assertTrue(wait_for(lambda: len(self.told(alpha, leaver.name, "disconnected")) > left, 20),
                            f"round {round_}: alpha was not told that {leaver.name} left")
            self.assertTrue(wait_for(lambda: self.counts_viewers(alpha, overview, 1), 30, step=1),
                            f"round {round_}: the overview still counts the viewer that left")
            harness.log(f"{leaver.name} left and is no longer counted")
            if round_ % 4 in (1, 2):
                windows[leaver.name] = self.join_broadcast(leaver, alpha, channels[leaver.name])
                harness.log(f"{leaver.name} is back")

            watching = [viewer for viewer in (bravo, charlie) if viewer.name in windows]
            told_before = {viewer.name: len(self.told(alpha, viewer.name, "disconnected")) for viewer in watching}
            stopped = self.press_word(alpha, overview, "Stop", lambda: alpha.find_word("Yes", box=alpha.geometry(overview)))
            self.assertTrue(stopped, f"round {round_}: the stop was not asked about")
            alpha.click(*stopped)
            for viewer in watching:
                self.assertTrue(wait_for(lambda: not viewer.windows(self.playback_title(alpha)), 20),
                                f"round {round_}: {viewer.name}'s window stayed after the broadcast stopped")
                self.assertTrue(wait_for(lambda: len(self.told(alpha, viewer.name, "disconnected"))
                                         > told_before[viewer.name], 20),
                                f"round {round_}: alpha was not told that {viewer.name} left")
            harness.log("the broadcast is stopped")
            # Each viewer can watch alpha again at once, now point to point.
            for viewer in (bravo, charlie):
                window, first = self.watch(viewer, alpha)
                figure(f"first picture on {viewer.name} after broadcast round {round_}", first, "s")
                viewer.close_window(window)
                self.assertTrue(wait_for(lambda: not viewer.windows(self.playback_title(alpha)), 20),
                                f"round {round_}: {viewer.name}'s playback window did not close")
            figure(f"broadcast round {round_}", time.monotonic() - began, "s")

        # Connect pressed for a streamer that has left meanwhile says so.
        self.start_broadcast(alpha)
        tile = self.badged_tile(bravo, alpha)
        bravo.click(*tile)
        chooser = bravo.wait_window("Channels list", 20)
        self.assertIsNotNone(chooser, "bravo: no channel choice")
        # The person drags the channel choice aside to see the tile it covers.
        bravo.run(["xdotool", "windowmove", "--sync", str(chooser), "0", "0"], check=False)
        self.assertTrue(wait_for(lambda: bravo.geometry(chooser)[0] < tile[0] - 200, 20),
                        f"bravo: the channel choice did not move aside: {bravo.geometry(chooser)}")
        connect = wait_for(lambda: bravo.find_word("Connect", box=bravo.geometry(chooser)), 20)
        self.assertIsNotNone(connect, "bravo: no Connect button")
        name = (tile[0] - 80, tile[1] - 20, 160, 40)
        self.assertIsNotNone(bravo.find_word("alpha", box=name), "alpha's tile is not to be seen beside the dialog")
        told_before = len(self.told(bravo, "alpha", "disconnected"))
        alpha.processes["veltrana"].kill()
        alpha.processes["veltrana"].wait()
        self.assertTrue(wait_for(lambda: bravo.find_word("alpha", box=name) is None, 30, step=0.5),
                        "alpha's tile stayed after its program ended")
        bravo.click(*connect)
        self.assertTrue(wait_for(lambda: len(self.told(bravo, "alpha", "disconnected")) > told_before, 20),
                        "Connect for a streamer that has left did not say so")
        self.assertFalse(bravo.windows(self.playback_title(alpha)), "a playback window opened for a streamer that left")
        self.assertTrue(bravo.program_running(), "bravo did not survive")

    def test_a_broadcast_plays_the_streamers_sound_to_both_viewers_on_two_busy_processors(self):
        """Three programs share two processors with a CPU hog: both viewers of a broadcast, on two channels,
        hear the streamer's tone in every 5 s window of a minute, heard side by side, while the picture plays."""
        cpus = harness.busy_processors(self, 900)
        alpha, bravo, charlie = self.start("alpha", "bravo", "charlie", paint="#ff0000", cpus=cpus)
        alpha.play_tone(TONE_HZ)
        for machine in (alpha, bravo, charlie):
            self.accept_licence(machine)
        self.start_broadcast(alpha)
        self.broadcast_heard(alpha, bravo, charlie)

    def broadcast_heard(self, alpha, bravo, charlie):
        """bravo and charlie join alpha's broadcast on channels 1 and 3 and hear its tone in every 5 s window of
        a minute, heard side by side, while the picture plays."""
        windows = {viewer: self.join_broadcast(viewer, alpha, channel)
                   for viewer, channel in ((bravo, "1"), (charlie, "3"))}
        for viewer in windows:
            self.assertTrue(wait_for(lambda: viewer.hears_tone(TONE_HZ, 5.0)[0], 90, step=0.5),
                            f"{viewer.name} never heard alpha's tone for 5 s")
        with concurrent.futures.ThreadPoolExecutor(len(windows)) as pool:
            missed = {viewer.name: result for viewer, result
                      in zip(windows, pool.map(lambda viewer: self.listen(viewer, 12), windows))}
        self.assertEqual(missed, {"bravo": [], "charlie": []},
                         "windows of 5 s in which a viewer did not hear alpha's tone (window, Hz, RMS)")
        for viewer, window in windows.items():
            self.assertGreater(self.picture_share(viewer, window, red), 0.3,
                               f"{viewer.name}'s picture stopped while the sound played")

    def test_the_playback_windows_controls(self):
        alpha, bravo = self.start("alpha", "bravo", paint="#808080")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        tile = self.wait_tile(bravo, "alpha")
        self.assertIsNotNone(tile, "bravo does not show alpha")
        bravo.click(*tile)
        window = bravo.wait_window(self.playback_title(alpha), 30)
        self.assertIsNotNone(window, "no playback window")
        self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, grey) > 0.3, 30), "no picture")
        normal = bravo.geometry(window)

        full = (harness.SCREEN_W, harness.SCREEN_H)
        self.assertTrue(self.press(bravo, window, "f", lambda: bravo.geometry(window)[2:] == full),
                        "f does not make the picture full screen")
        self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, grey) > 0.3, 20))
        self.assertTrue(self.press(bravo, window, "Escape", lambda: bravo.geometry(window)[2:] == normal[2:]),
                        "Escape does not end full screen")

        before = set(bravo.windows("."))
        info = self.press(bravo, window, "i", lambda: set(bravo.windows("alpha")) - {window})
        self.assertTrue(info, "i does not open the stream's statistics")
        info_box = bravo.geometry(next(iter(info)))
        self.assertTrue(wait_for(lambda: bravo.find_word("Bitrate", box=info_box), 20), "the statistics show no bitrate")

        self.press(bravo, window, "p", lambda: bravo.windows("^Picture"))
        picture = bravo.wait_window("^Picture", 20)
        self.assertIsNotNone(picture, "p does not open the picture adjustment")
        box = bravo.geometry(picture)
        values = wait_for(lambda: sorted((y, x) for text, x, y in bravo.read_words(box=box) if text == "50"), 20)
        self.assertTrue(values, "the picture adjustment shows no brightness value")
        y, x = values[0]
        bravo.click(x - 70, y)  # near the right end of the brightness slider, left of its value
        # The streamer's grey background is what changes: it turns lighter.
        self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, grey) < 0.02, 20),
                        "a brighter picture setting does not brighten the picture")
        self.assertGreater(self.picture_share(bravo, window, lambda rgb: min(rgb) > 170), 0.5)
        self.assertTrue(set(bravo.windows(".")) >= before)

    def test_closing_the_main_window_with_a_message_box_open_ends_the_program(self):
        alpha = self.network.machine("alpha")
        alpha.start_desktop()
        alpha.start_program(BINARY)
        self.accept_licence(alpha)
        main = alpha.wait_window(MAIN, 30)
        # No site on this network: the update check answers with a message box.
        self.side_button(alpha, 6)
        self.assertIsNotNone(alpha.wait_window("^Information", 30), "no message box after the update check")
        alpha.click_close_button(main)
        self.assertTrue(wait_for(lambda: not alpha.program_running(), 30),
                        "the program went on after its main window was closed with a message box open")

    def side_button(self, machine, row):
        """Clicks a button of the main window's side menu: 1 the broadcast, 2 the evaluation, 5 the settings,
        6 the update check."""
        x, y, _, _ = self.main_box(machine)
        machine.click(x + 21, y + machine.menu_top + 40 * row)

    def side_window(self, machine, row, title):
        """Clicks a side menu button; the window it opens, or None. As long a wait as the settings' own: a
        window the screen reader's bridge announces control by control once did not show within 20 s on a busy
        machine."""
        found = self.click_until(machine, lambda: self.side_button(machine, row), lambda: machine.windows(title), 60)
        return found[0] if found else None

    def choose(self, machine, dialog, current, wanted):
        """Opens the drop-down list that shows `current` and picks the row that reads `wanted`. As long a wait
        for the open list as for the settings' window: on two processors shared with a whole test command the
        list was read with its row in it 20 s after the click, not before."""
        box = machine.geometry(dialog)
        shown = wait_for(lambda: machine.find_word(current, box=box), 20)
        self.assertIsNotNone(shown, f"{machine.name}: no list showing {current}: {machine.read_words(box=box)}")
        machine.click(*shown)
        row = wait_for(lambda: machine.find_word(wanted), 60)
        self.assertIsNotNone(row, f"{machine.name}: the list has no {wanted}: {machine.read_words()}")
        machine.click(*row)

    def settings(self, machine, tab, current, wanted):
        """Changes one setting in the settings dialog and confirms it."""
        self.side_button(machine, 5)
        dialog = machine.wait_window("^Settings", 60)
        self.assertIsNotNone(dialog, f"{machine.name}: no settings dialog")
        box = machine.geometry(dialog)
        viewer = wait_for(lambda: machine.find_word("Viewer", box=box), 20)
        self.assertIsNotNone(viewer, f"{machine.name}: no pages in the settings: {machine.read_words(box=box)}")
        # The page switcher stands in the middle; its labels read poorly where shaded, the middle one above all.
        machine.click(*(viewer if tab == "Viewer" else (box[0] + box[2] // 2, viewer[1])))
        self.choose(machine, dialog, current, wanted)
        ok = wait_for(lambda: machine.find_word("Ok", box=box), 20)
        machine.click(*ok)
        self.assertTrue(wait_for(lambda: not machine.windows("^Settings"), 20), f"{machine.name}: the settings stayed")

    def test_settings_take_effect_on_the_next_stream(self):
        alpha, bravo = self.start("alpha", "bravo", paint="#ff0000")
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        # The streamer sends its whole screen; the viewer shows frames as soon as they are decoded.
        self.settings(alpha, "Streamer", r"640x400@30", r"1280x800@6\d")
        self.settings(bravo, "Viewer", r"Smooth", r"Minimum")

        window, first = self.watch(bravo, alpha)
        figure("first picture after the click, no buffer", first, "s")
        info = self.press(bravo, window, "i", lambda: set(bravo.windows("alpha")) - {window})
        self.assertTrue(info, "i does not open the stream's statistics")
        info_box = bravo.geometry(next(iter(info)))

        # The whole screen, or as much of it as the codec takes on this
        # machine: below 4 processors the program caps VP8 at 1024 pixels a
        # side, so 1280x800 streams as 1024x640. Either way larger than the
        # 640x400 it streamed before, in the screen's shape.
        def larger_size_shown():
            for text, _, _ in bravo.read_words(box=info_box):
                match = re.fullmatch(r"(\d+)x(\d+)@.*", text)
                if match and int(match.group(1)) > 640:
                    return int(match.group(1)), int(match.group(2))
            return None

        size = wait_for(larger_size_shown, 30)
        self.assertIsNotNone(size, f"the statistics do not show the larger size: {bravo.read_words(box=info_box)}")
        self.assertEqual(size[0] * 800, size[1] * 1280, f"not the screen's shape: {size}")
        figure("stream width with the whole screen asked", size[0], "px")

        for colour, test in (("#0000ff", blue), ("#ff0000", red)):
            alpha.paint_screen(colour)
            changed = time.monotonic()
            self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, test) > 0.3, 30, step=0.05),
                            f"the playback window does not follow the streamer's screen to {colour}")
            figure("glass to glass with no buffer (screen change seen after)", time.monotonic() - changed, "s")

    # ---- a screen reader ----

    # What GTK, its accessibility layer and GObject say of a fault of the program's: a reference count gone wrong,
    # a state asked of an object that is no longer there.
    TOOLKIT_COMPLAINT = re.compile(r"\b(Atk|GLib-GObject|Gtk)-(CRITICAL|WARNING)\b.*")

    def read_aloud(self, machine, window, find=None):
        """Reads the window (a title pattern) ten times over as a screen reader does; where the button named
        `find` is, when given."""
        read = machine.read_aloud(window, 10, find)
        self.assertTrue(read["windows"], f"{machine.name}: the screen reader found no window {window}")
        harness.log(f"{machine.name}: read {read['nodes']} nodes of {read['windows']}, heard {read['events']} events")
        return read.get("found")

    def read_aloud_opened(self, machine, where, window, what):
        """Clicks `where` until the window (a title pattern) opens, reads it aloud, and closes it with Escape."""
        opened = self.click_until(machine, lambda: machine.click(*where), lambda: machine.windows(window))
        self.assertTrue(opened, f"{machine.name}: a click opens no {what}")
        self.read_aloud(machine, window)
        self.assertTrue(self.press(machine, opened[0], "Escape", lambda: not machine.windows(window)),
                        f"{machine.name}: Escape does not close {what}")

    def test_a_screen_reader_reads_every_window_and_the_program_complains_of_nothing(self):
        (alpha,) = self.start("alpha", accessible=("alpha",))
        self.assertIsNotNone(alpha.wait_window(LICENCE, 120), "alpha: the licence window did not come first")
        self.read_aloud(alpha, "^" + LICENCE)
        self.accept_licence(alpha)
        about = self.side_window(alpha, 7, "^About$")
        self.assertIsNotNone(about, "alpha: the side menu's About opens no window")
        self.read_aloud(alpha, "^About$")
        alpha.close_window(about)
        self.assertTrue(wait_for(lambda: not alpha.windows("^About$"), 20), "alpha: the about window stayed")

        settings = self.side_window(alpha, 5, "^Settings$")
        self.assertIsNotNone(settings, "alpha: no settings dialog")
        name = self.read_aloud(alpha, "^Settings$", find="Veltname")
        self.assertIsNotNone(name, "alpha: the screen reader finds no user name in the settings")
        self.read_aloud_opened(alpha, name, "^Please enter your", "the name editor")
        avatar = self.read_aloud(alpha, "^Settings$", find="Avatar picture")
        self.assertIsNotNone(avatar, "alpha: the screen reader finds no avatar in the settings")
        self.read_aloud_opened(alpha, avatar, "^Please choose", "the picture chooser")
        self.read_aloud(alpha, "^Settings$")
        alpha.close_window(settings)
        self.assertTrue(wait_for(lambda: not alpha.windows("^Settings$"), 20), "alpha: the settings stayed")

        with open(alpha.program_log, errors="replace") as text:
            complaints = [line.group(0) for line in map(self.TOOLKIT_COMPLAINT.search, text) if line]
        self.assertEqual(complaints, [], f"alpha: the toolkit complained while a screen reader read the windows")

    # ---- the keyboard alone ----

    def focused(self, machine, window, press=None):
        """What has the keyboard focus in the window (a title pattern), as a screen reader tells it (after
        pressing `press`): the control with its states when the focus is on one, else the focused widget; None
        while nothing there has it."""
        tree = machine.accessible_tree(press)
        focus = tree["focus"]
        if not focus or not re.search(window, focus["window"], re.I):
            return None
        return next((c for c in tree["controls"] if c["path"] == focus["path"]), focus)

    @staticmethod
    def holds_focus(control, focus):
        """Whether the focus is on the control, inside it (a list's button) or on the cell that holds it (a tile)."""
        path, at = control["path"], focus["path"]
        return at[:len(path)] == path or (len(path) == len(at) + 1 and path[:len(at)] == at)

    def give_keyboard(self, machine, window):
        """The window (a title pattern) shown and holding the keyboard, as a person looks before typing; its id."""
        wid = machine.wait_window(window, 30)
        self.assertIsNotNone(wid, f"{machine.name}: no window {window}")
        if machine.active_window() != wid:
            machine.activate(wid)
        return wid

    def tab_to(self, machine, window, name=None, role=None):
        """Presses Tab in the window until the control named `name` (and of that role, if given) has the keyboard
        focus, looking after each press where the focus went, as a person does; that control."""
        self.give_keyboard(machine, window)
        focus = self.focused(machine, window)

        def reached():
            nonlocal focus
            if focus and name in (None, focus["name"]) and role in (None, focus["role"]):
                return focus
            # Looked after only when the focus is not seen there: each look costs a start of two programs.
            if focus is None:
                self.give_keyboard(machine, window)
            focus = self.focused(machine, window, press="Tab")
            return None
        control = wait_for(reached, 240, step=0.1)
        self.assertIsNotNone(control, f"{machine.name}: Tab does not reach {name or role!r} in {window}: "
                                      f"{[c for c in machine.accessible_controls() if re.search(window, c['window'])]}")
        return control

    def tab_through(self, machine, window):
        """Presses Tab in the window until every control it shows that can be used now has had the keyboard
        focus; the names of those that never had it (the focus goes round the window in well under three
        rounds)."""
        controls = [c for c in machine.accessible_controls() if re.search(window, c["window"], re.I) and c["enabled"]]
        self.assertTrue(controls, f"{machine.name}: {window} shows no controls")
        self.give_keyboard(machine, window)
        focus = self.focused(machine, window)
        for _ in range(3 * len(controls) + 3):
            if focus:
                controls = [c for c in controls if not self.holds_focus(c, focus)]
            if not controls:
                break
            if focus is None:
                self.give_keyboard(machine, window)
            focus = self.focused(machine, window, press="Tab")
        return sorted(c["name"] for c in controls)

    def stored_setting(self, machine, key):
        """The value of `key` in the machine's stored main settings, or None."""
        for folder, _, files in os.walk(machine.folder):
            if "veltrana.main.xml" in files:
                with open(os.path.join(folder, "veltrana.main.xml"), encoding="utf-8", errors="replace") as text:
                    found = re.search("<" + re.escape(key) + r'\s+value="([^"]*)"', text.read())
                return found.group(1) if found else None
        return None

    def test_the_keyboard_alone_reaches_every_setting_and_the_broadcast_and_escape_closes_windows(self):
        (alpha,) = self.start("alpha", accessible=("alpha",))
        # The licence closes on Escape as on its Ok.
        licence = alpha.wait_window(LICENCE, 120)
        self.assertIsNotNone(licence, "alpha: the licence window did not come first")
        self.assertTrue(self.press(alpha, licence, "Escape", lambda: not alpha.windows(LICENCE)),
                        "Escape does not close the licence")
        self.assertEqual(self.tab_through(alpha, MAIN), [], "controls of the main window Tab does not reach")

        # The side menu's windows open on Enter; Control+W and Escape close them and leave the main window.
        for button, title, key in (("Instruction", "^Instruction$", "ctrl+w"), ("About", "^About$", "Escape")):
            self.tab_to(alpha, MAIN, button)
            alpha.key("Return")
            window = alpha.wait_window(title, 30)
            self.assertIsNotNone(window, f"Enter on {button} opens no window")
            self.assertTrue(self.press(alpha, window, key, lambda: not alpha.windows(title)),
                            f"{key} does not close the {button} window")
            self.assertTrue(alpha.windows(MAIN), f"{key} on the {button} window closed the main window")

        # Every setting by Tab; the user name and the avatar open their editors on Enter and space.
        self.tab_to(alpha, MAIN, "Settings")
        alpha.key("Return")
        self.give_keyboard(alpha, "^Settings$")
        self.assertEqual(self.tab_through(alpha, "^Settings$"), [], "controls of the settings Tab does not reach")
        self.tab_to(alpha, "^Settings$", "Streamer")
        alpha.key("space")
        self.assertTrue(wait_for(lambda: any(c["name"] == "Bitrate policy" for c in alpha.accessible_controls()), 20),
                        "space on Streamer does not show the streamer's page")
        self.assertEqual(self.tab_through(alpha, "^Settings$"), [], "controls of the streamer page Tab does not reach")
        self.tab_to(alpha, "^Settings$", "General")
        alpha.key("space")
        self.tab_to(alpha, "^Settings$", "Avatar picture")
        alpha.key("space")
        chooser = alpha.wait_window("^Please choose your avatar image", 30)
        self.assertIsNotNone(chooser, "space on the avatar opens no picture chooser")
        self.assertTrue(self.press(alpha, chooser, "Escape", lambda: not alpha.windows("^Please choose")),
                        "Escape does not close the picture chooser")
        self.tab_to(alpha, "^Settings$", "Veltname")
        alpha.key("Return")
        editor = "^Please enter your"
        self.tab_to(alpha, editor, role="text")
        alpha.key("ctrl+a")
        alpha.type_text("keyboard")
        self.tab_to(alpha, editor, "Ok")
        alpha.key("Return")
        self.assertTrue(wait_for(lambda: not alpha.windows(editor), 30), "Enter on Ok does not close the name editor")

        # A setting of another page: the page by its switcher, the check box by space.
        self.tab_to(alpha, "^Settings$", "Viewer")
        alpha.key("space")
        self.assertTrue(wait_for(lambda: any(c["name"] == "Playback method" for c in alpha.accessible_controls()), 20),
                        "space on Viewer does not show the viewer's page")
        self.assertEqual(self.tab_through(alpha, "^Settings$"), [], "controls of the viewer page Tab does not reach")
        ontop = self.tab_to(alpha, "^Settings$", "Viewer window always on top")
        alpha.key("space")
        self.assertTrue(wait_for(lambda: (self.focused(alpha, "^Settings$") or {}).get("checked") != ontop["checked"],
                                 20), "space does not toggle the check box")
        self.tab_to(alpha, "^Settings$", "Ok")
        alpha.key("Return")
        self.assertTrue(wait_for(lambda: not alpha.windows("^Settings$"), 30),
                        "Enter on Ok does not close the settings")
        wanted = "NO" if ontop["checked"] else "YES"
        self.assertTrue(wait_for(lambda: self.stored_setting(alpha, "video.ontop") == wanted, 20),
                        f"the toggled setting is not stored: {self.stored_setting(alpha, 'video.ontop')}")
        self.assertTrue(wait_for(lambda: self.stored_setting(alpha, "user.info.name") == "keyboard", 20),
                        f"the user name typed is not stored: {self.stored_setting(alpha, 'user.info.name')}")
        # Escape leaves the settings as stored.
        self.tab_to(alpha, MAIN, "Settings")
        alpha.key("Return")
        self.give_keyboard(alpha, "^Settings$")
        self.tab_to(alpha, "^Settings$", "Viewer")
        alpha.key("space")
        again = self.tab_to(alpha, "^Settings$", "Viewer window always on top")
        self.assertNotEqual(again["checked"], ontop["checked"], "the settings do not show the stored value")
        alpha.key("space")
        dialog = alpha.wait_window("^Settings$")
        self.assertTrue(self.press(alpha, dialog, "Escape", lambda: not alpha.windows("^Settings$")),
                        "Escape does not close the settings")
        self.assertEqual(self.stored_setting(alpha, "video.ontop"), wanted, "Escape stored the settings")

        # The broadcast: started from its dialog, its overview walked, a channel chosen and its statistics
        # opened and closed, the overview closed.
        started = len(self.told(alpha, "broadcast is started"))
        self.tab_to(alpha, MAIN, "Multichannel streamer")
        alpha.key("Return")
        self.tab_to(alpha, "Multichannel streamer", "Start broadcast")
        alpha.key("Return")
        # The start restarts the engine, which took 45 s on a starved machine.
        self.assertTrue(wait_for(lambda: len(self.told(alpha, "broadcast is started")) > started, 120),
                        "Enter on Start broadcast does not start it")
        # The overview bears the dialog's title: it is told by its buttons.
        overview = "^Multichannel streamer$"
        self.assertTrue(wait_for(lambda: any(c["name"] == "Information" for c in alpha.accessible_controls()), 60),
                        "no broadcast overview")
        overview_id = self.give_keyboard(alpha, overview)
        self.assertEqual(self.tab_through(alpha, overview), [], "controls of the overview Tab does not reach")
        channel = self.tab_to(alpha, overview, "Channel")
        alpha.key("Down")

        def chosen():
            return next((c["value"] for c in alpha.accessible_controls() if c["path"] == channel["path"]), None)
        self.assertTrue(wait_for(lambda: chosen() not in (None, "", channel.get("value")), 20),
                        f"Down does not choose another channel: {chosen()} after {channel.get('value')}")
        self.tab_to(alpha, overview, "Information")
        alpha.key("Return")
        statistics = alpha.wait_window("^Incoming connection$", 30)
        self.assertIsNotNone(statistics, "Enter on Information opens no statistics")
        self.assertTrue(self.press(alpha, statistics, "Escape", lambda: not alpha.windows("^Incoming connection$")),
                        "Escape does not close the statistics")
        self.tab_to(alpha, overview, "Disconnect all")
        alpha.key("Return")
        # The question bears the overview's title.
        question = wait_for(lambda: [w for w in alpha.windows(overview) if w != overview_id], 30)
        self.assertTrue(question, "Enter on Disconnect all asks nothing")
        question = question[0]
        self.assertTrue(self.press(alpha, question, "Escape", lambda: question not in alpha.windows(".")),
                        "Escape does not close the question")
        self.assertTrue(self.press(alpha, overview_id, "ctrl+w", lambda: not alpha.windows(overview)),
                        "Control+W does not close the overview")
        self.assertTrue(alpha.windows(MAIN), "the main window went with the keys")
        self.assertTrue(alpha.program_running(), "the program ended")

    def test_the_codec_evaluation_runs_to_its_report(self):
        (alpha,) = self.start("alpha")
        self.accept_licence(alpha)
        self.side_button(alpha, 2)
        dialog = alpha.wait_window("^Performance evaluation", 20)
        self.assertIsNotNone(dialog, "no evaluation dialog")
        box = alpha.geometry(dialog)
        start = wait_for(lambda: alpha.find_word("Start", box=box), 20)
        self.assertIsNotNone(start, "no Start button")
        began = time.monotonic()
        alpha.click(*start)
        done = wait_for(lambda: alpha.find_word("successfully", box=alpha.geometry(dialog)), 400, step=2)
        self.assertTrue(done, f"the evaluation did not finish: {alpha.read_words(box=alpha.geometry(dialog))}")
        figure("codec evaluation", time.monotonic() - began, "s")
        details = alpha.find_word("Details", box=alpha.geometry(dialog))
        self.assertIsNotNone(details, "no Details button after the evaluation")
        alpha.click(*details)
        report = alpha.wait_window("^Details", 20)
        self.assertIsNotNone(report, "no report")
        box = alpha.geometry(report)
        words = wait_for(lambda: [w for w, _, _ in alpha.read_words(box=box)], 20)
        self.assertIn("Resolution", words, f"the report has no results table: {words}")
        self.assertTrue([w for w in words if re.fullmatch(r"\d+x\d+", w)], f"the report lists no resolution: {words}")
        self.assertIn("Yes", words, f"no resolution passed: {words}")

    def test_an_update_on_the_site_is_offered_and_downloaded(self):
        # The program's site, served on the machine's own network under its real name.
        package = b"a package of a newer version\n" * 1000
        word = {"x86_64": "AMD64", "aarch64": "ARM64"}.get(platform.machine(), platform.machine())
        manifest = {"version": 1, "subject": [
            {"os": "Linux", "cpu": word, "product": "net.veltrana", "major": 99, "minor": 3, "method": "link",
             "url": f"https://{SITE}/veltrana-99.3.deb", "sha256": hashlib.sha256(package).hexdigest(),
             "type": "deb"}]}
        alpha = self.network.machine("alpha")
        alpha.start_desktop()
        # The dialog's words are read as a screen reader gets them, whole: read off the screen, a long path
        # wrapped over two lines came back with too little confidence to keep, its first line twice.
        alpha.start_accessibility()
        alpha.serve_site(SITE, {"update.json": json.dumps(manifest).encode(), "veltrana-99.3.deb": package})
        alpha.start_program(BINARY)
        self.accept_licence(alpha)

        def said(pattern):
            """The dialog's label that matches `pattern`, once it shows; None while none does."""
            return next((text for text in alpha.accessible_texts("^Information") if re.search(pattern, text)), None)

        # The user asks (the program's own periodic check comes a while after start).
        self.side_button(alpha, 6)
        dialog = alpha.wait_window("^Information", 30)
        self.assertIsNotNone(dialog, f"no update offer; the site was asked for {alpha.site_requests()}")
        self.assertTrue(wait_for(lambda: said(r"\bversion: 99\.3\."), 30),
                        f"the offer does not name version 99.3: {alpha.accessible_texts('^Information')}")
        asked = alpha.site_requests()[0]
        self.assertEqual(asked["path"], "/update.json")

        # The buttons are found where they show: their place is on the screen.
        yes = wait_for(lambda: alpha.find_word("Yes", box=alpha.geometry(dialog)), 20)
        self.assertIsNotNone(yes, "the offer has no Yes button")
        alpha.click(*yes)
        # The program runs from the build tree, not from the installed
        # package: installing the package would put a second copy beside it,
        # so the download is only saved and the dialog says where.
        told = wait_for(lambda: said("saved"), 30)
        texts = alpha.accessible_texts("^Information")
        self.assertIsNotNone(told, f"the package was not downloaded: {texts}")
        saved = [os.path.join(folder, name) for folder, _, names in os.walk(os.path.join(alpha.folder, "cache"))
                 for name in names if name.endswith(".deb")]
        self.assertEqual(len(saved), 1, "the download is not in the program's cache folder")
        # Named whole, with nothing after it that would read as part of the name.
        named = re.fullmatch(r"The update file was saved to (/.+)", told)
        self.assertIsNotNone(named, f"the dialog does not name the file: {told!r}")
        self.assertTrue(os.path.exists(named[1]) and os.path.samefile(named[1], saved[0]),
                        f"the dialog names {named[1]!r}, not the saved {saved[0]!r}")
        with open(named[1], "rb") as data:
            self.assertEqual(data.read(), package)
        self.assertFalse(any(re.search(r"\binstall", text, re.IGNORECASE) for text in texts),
                         f"the package is offered for installing: {texts}")
        buttons = [c["name"] for c in alpha.accessible_controls()
                   if re.search("^Information", c["window"]) and c["role"] == "push button"]
        self.assertEqual(buttons, ["Ok"], "the dialog offers more than Ok once the package is saved")

        # The path widens the dialog: its box is read anew, once drawn.
        ok = wait_for(lambda: alpha.find_word("Ok", box=alpha.geometry(dialog)), 20)
        self.assertIsNotNone(ok, f"the dialog shows no Ok button: {alpha.read_words(box=alpha.geometry(dialog))}")
        alpha.click(*ok)
        self.assertTrue(wait_for(lambda: not alpha.windows("^Information"), 20), "the dialog stayed")
        self.assertTrue(os.path.exists(saved[0]), "Ok deleted the saved package")
        self.assertTrue(alpha.program_running() and alpha.windows(MAIN), "the program did not keep running")


def grey(rgb):
    return all(90 < c < 170 for c in rgb) and max(rgb) - min(rgb) < 20


if __name__ == "__main__":
    unittest.main()
