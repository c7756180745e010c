"""A streamer on a Wayland desktop, a viewer on X11: the program as a user of
Debian's default desktop shares a screen with one of an X11 desktop.

The streamer's machine runs sway headless with XWayland, PipeWire and the
screen-cast portal (tests/e2e/wayland_machine.py); its program captures
through the portal, and the viewer's playback window must show what a
native Wayland window paints on the streamer's output. XWayland's own
screen holds only the program's windows over black, so a colour that
reaches the viewer came through the portal. When the desktop stops sharing,
the viewing ends with a notice; a viewer's next click, while the desktop
has no portal to ask, ends at once with a notice, and once it has one again
the click brings the screen back without a restart of the program.

The program also runs on the compositor itself, with no X server to turn
to, as on a desktop without XWayland: closing its main window there while a
message box is open must end it, as on X11. sway's seat gets a virtual
pointer for the clicks (wayland_pointer.py) and its own kill is the close.

A broadcast from the Wayland desktop plays its sound to two X11 viewers on
two busy processors; the clicks on the program's XWayland windows go
through the same seat.

Run like test_e2e.py; figures go out as "figure:" lines.
"""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_e2e  # noqa: E402
import wayland_machine  # noqa: E402
from harness import blue, wait_for  # noqa: E402
from test_e2e import BINARY, figure  # noqa: E402


def rgb_near(rgb, colour):
    want = [int(colour.lstrip("#")[i:i + 2], 16) for i in (0, 2, 4)]
    return all(abs(int(a) - b) < 60 for a, b in zip(rgb, want))


class WaylandScenario(test_e2e.Scenario):
    def setUp(self):
        reason = wayland_machine.skip_reason()
        if reason:
            self.skipTest(reason)
        super().setUp()

    def test_a_wayland_streamer_is_watched_from_an_x11_machine(self):
        alpha = self.network.machine("alpha", wayland_machine.WaylandMachine)
        bravo = self.network.machine("bravo")
        began = time.monotonic()
        alpha.start_desktop()
        figure("Wayland desktop up after", time.monotonic() - began, "s")
        bravo.start_desktop()
        alpha.paint_screen("#ff0000")
        alpha.play_tone(test_e2e.TONE_HZ)
        for machine in (alpha, bravo):
            machine.start_program(BINARY)
        # alpha's licence stays open: a headless sway has no input device, so
        # nothing reaches XWayland's windows; the program shares its screen
        # all the same, as on a desktop where the user has not read it yet.
        self.assertIsNotNone(alpha.wait_window(test_e2e.LICENCE, 60), "alpha: the program did not start on XWayland")
        self.accept_licence(bravo)

        window, first = self.watch(bravo, alpha)
        figure("first picture of the Wayland screen after the click", first, "s")
        self.assertTrue(alpha.program_running(), "alpha's program ended while streaming")
        window = self.watch_still_screen_again(alpha, bravo, window, 5)
        window = self.watch_after_a_change_while_unwatched(alpha, bravo, window, "#00ff00", harness.red)
        # What the viewer shows beside what the streamer's screen shows, for a person to compare (E2E_KEEP=1).
        bravo.screenshot(os.path.join(self.network.workdir, "bravo-after-a-change-while-unwatched.png"))
        alpha.save_output(os.path.join(self.network.workdir, "alpha-after-a-change-while-unwatched.png"))

        alpha.paint_screen("#0000ff")
        changed = time.monotonic()
        self.assertTrue(wait_for(lambda: self.picture_share(bravo, window, blue) > 0.3, 30),
                        "the playback window does not follow the change of alpha's Wayland screen")
        figure("Wayland screen change seen after", time.monotonic() - changed, "s")
        # The sound of the Wayland session comes with its picture.
        self.assertTrue(wait_for(lambda: bravo.hears_tone(test_e2e.TONE_HZ)[0], 60, step=0.5),
                        "bravo does not hear the Wayland streamer's tone")
        self.assertEqual(self.listen(bravo, 2), [], "windows of 5 s in which bravo did not hear alpha's tone")
        figure("Wayland streamer's processor use while streaming", alpha.cpu_percent(), "%")
        told = wait_for(lambda: [n for n in alpha.notifications()
                                 if n["summary"] == "Incoming connection" and "bravo" in n["body"]], 20)
        self.assertTrue(told, "the Wayland streamer was not told of its viewer")

        # The desktop's "stop sharing" ends the viewing with a notice on both sides.
        stopped = time.monotonic()
        alpha.stop_sharing()
        self.assertTrue(wait_for(lambda: not bravo.windows(self.playback_title(alpha)), 30),
                        "the viewer's playback window stayed after the streamer's desktop stopped sharing")
        figure("viewer's window closed after stop sharing", time.monotonic() - stopped, "s")
        self.assertTrue(wait_for(lambda: [n for n in alpha.notifications()
                                          if "Screen sharing was stopped" in n["body"]], 20),
                        "the Wayland streamer did not tell its user that sharing stopped")
        self.assertTrue(wait_for(lambda: [n for n in bravo.notifications() if alpha.name in n["body"]
                                          and "The streamer ended the connection" in n["body"]], 20),
                        f"the viewer was not told that the streamer ended the viewing: {bravo.notifications()}")

        # While the desktop has no portal to ask, a viewer's click ends with a notice, not an endless wait.
        outcome, seconds = self.click_again(bravo, alpha)
        figure("viewer's answer after a click while the streamer has no screen", seconds, "s")
        self.assertEqual(outcome, "notice", "a click on a streamer without a screen got no notice")

        self.assertTrue(alpha.program_running(), "alpha's program ended after stop sharing")

    def test_a_wayland_streamers_sound_plays_on_two_busy_processors_and_comes_back_after_a_five_second_stop(self):
        """Both programs share two processors with a CPU hog: the viewer hears the Wayland streamer's tone in
        every 5 s window of a minute; after a 5 s SIGSTOP of either program the tone is back and the picture
        follows."""
        cpus = harness.busy_processors(self, 900)
        alpha = self.network.machine("alpha", wayland_machine.WaylandMachine)
        bravo = self.network.machine("bravo")
        alpha.start_desktop()
        bravo.start_desktop()
        alpha.paint_screen("#ff0000")
        alpha.play_tone(test_e2e.TONE_HZ)
        for machine in (alpha, bravo):
            machine.start_program(BINARY, cpus=cpus)
        self.assertIsNotNone(alpha.wait_window(test_e2e.LICENCE, 120), "alpha: the program did not start on XWayland")
        self.accept_licence(bravo)
        window, _ = self.watch(bravo, alpha)
        self.assertTrue(wait_for(lambda: bravo.hears_tone(test_e2e.TONE_HZ, 5.0)[0], 90, step=0.5),
                        "bravo never heard the Wayland streamer's tone for 5 s")
        self.assertEqual(self.listen(bravo, 12), [],
                         "windows of 5 s in which bravo did not hear alpha's tone (window, Hz, RMS)")
        self.follows_after_stops(alpha, bravo, window)

    def test_a_wayland_streamers_broadcast_plays_its_sound_to_two_viewers_on_two_busy_processors(self):
        """Three programs share two processors with a CPU hog, the streamer on the Wayland desktop: both viewers of
        its broadcast, on two channels, hear its tone in every 5 s window of a minute while the picture plays."""
        cpus = harness.busy_processors(self, 900)
        alpha = self.network.machine("alpha", wayland_machine.WaylandMachine)
        bravo = self.network.machine("bravo")
        charlie = self.network.machine("charlie")
        for machine in (alpha, bravo, charlie):
            machine.start_desktop()
        alpha.start_pointer()
        alpha.paint_screen("#ff0000")
        alpha.play_tone(test_e2e.TONE_HZ)
        for machine in (alpha, bravo, charlie):
            machine.start_program(BINARY, cpus=cpus)
        self.assertIsNotNone(alpha.wait_window(test_e2e.LICENCE, 120), "alpha: the program did not start on XWayland")
        # The person at alpha puts the painted window aside to work the program, and back over the screen once
        # the broadcast runs.
        alpha.painting_fullscreen(False)
        for machine in (bravo, charlie, alpha):
            self.accept_licence(machine)
        self.assertIsNotNone(self.wait_tile(alpha, "bravo"), "alpha does not show bravo")
        self.start_broadcast(alpha)
        alpha.painting_fullscreen(True)
        # Nothing on alpha's screen moves from here on: the broadcast's captures get no frame from the portal
        # once its first has had one, and every viewer must see the picture all the same.
        self.broadcast_heard(alpha, bravo, charlie)

    def watch_still_screen_again(self, alpha, bravo, window, viewings):
        """bravo closes its playback window and watches again, `viewings` times, while nothing on alpha's screen
        moves; the last playback window.

        The portal's back end copies the screen only where it was redrawn since its last copy, so each new
        capture gets no frame from it: the picture must come all the same."""
        for viewing in range(2, viewings + 2):
            self.end_viewing(alpha, bravo, window)
            window, first = self.watch(bravo, alpha)
            figure(f"first picture of viewing {viewing} of the still Wayland screen after the click", first, "s")
        return window

    def end_viewing(self, alpha, bravo, window):
        """bravo closes its playback window; returns once alpha's capture of that viewing has ended, as a
        person comes back to it."""
        found = re.findall(r"screen cast node (\d+)", test_e2e.log_since(alpha, 0))
        self.assertTrue(found, "alpha's program logged no screen cast node")
        node = int(found[-1])
        rests = "rests at one frame a second"
        rested = test_e2e.log_since(alpha, 0).count(rests)
        bravo.close_window(window)
        self.assertTrue(wait_for(lambda: not bravo.windows(self.playback_title(alpha)), 20),
                        "the playback window did not close")
        self.assertTrue(wait_for(lambda: test_e2e.log_since(alpha, 0).count(rests) > rested, 30),
                        f"alpha's capture still runs after its viewing ended:\n{alpha.log_tail(30)}")
        # The portal loses a change of the screen whenever its stream's consumers change: the captures take
        # their frames from the program's one watcher of the stream, which stays from the grant to its end.
        self.assertEqual(alpha.cast_links(node), 1, "the screen cast's stream has consumers other than the watcher")

    def watch_after_a_change_while_unwatched(self, alpha, bravo, window, colour, past):
        """bravo ends its viewing; alpha's screen changes once while nobody watches; bravo's next viewing must
        show the screen as it is now, never as it was.

        The portal's back end asks the compositor for its next copy as soon as one is done, and throws away
        a copy that comes when nobody consumes its stream: the first change after a viewing ended reached no
        later capture, which then started with the picture from before it."""
        self.end_viewing(alpha, bravo, window)
        alpha.paint_screen(colour)
        window, first = self.watch(bravo, alpha, colour=lambda rgb: rgb_near(rgb, colour), past=past)
        figure("first picture of a viewing after a change while nobody watched", first, "s")
        return window

    def click_until(self, machine, click, done, seconds=20):
        if not isinstance(machine, wayland_machine.WaylandMachine):
            return super().click_until(machine, click, done, seconds)

        # A click of sway's seat on a window that has just come may be lost: the person clicks again.
        def clicked():
            click()
            return wait_for(done, 10)
        return wait_for(clicked, 60)

    def test_closing_a_native_wayland_main_window_with_a_message_box_open_ends_the_program(self):
        alpha = self.network.machine("alpha", wayland_machine.WaylandMachine)
        alpha.start_desktop()
        alpha.start_pointer()
        # The program on the compositor itself, with no X server to turn to: a desktop without XWayland.
        native = {"GDK_BACKEND": "wayland", "DISPLAY": ""}
        # A first start shows the licence and keeps the settings; the user's next start comes without it.
        alpha.start_program(BINARY, extra_env=native)
        self.assertTrue(wait_for(lambda: alpha.native_windows("^" + test_e2e.LICENCE), 60),
                        "alpha: no licence window of the program's own on sway")
        harness.Machine.stop(alpha, ["veltrana"])
        alpha.start_program(BINARY, extra_env=native)
        views = wait_for(lambda: alpha.native_windows(test_e2e.MAIN + "$"), 60)
        self.assertTrue(views, "alpha: the program's main window is not a native Wayland window")
        main = views[0]
        self.assertEqual(main["app_id"], "veltrana")
        box = alpha.place_window(main, 0, 0)
        self.assertTrue(box, "alpha: sway did not move the main window")

        # No site on this network: the update check (the side menu's seventh button, its rows 40 pixels
        # apart from the window's top) answers with a message box. The menu answers once the start-up
        # picture has gone, so a click that came too early is given again.
        def message_box():
            alpha.native_click(box[0] + 23, box[1] + 18 + 40 * 6)
            return wait_for(lambda: alpha.native_windows("^Information"), 10)
        shown = message_box() or message_box() or message_box()
        self.assertTrue(shown, "no message box after the update check; sway shows "
                        f"{[v['name'] for v in alpha.native_windows('.')]}")
        # The licence would have come with the menu's buttons.
        self.assertEqual(alpha.native_windows("^" + test_e2e.LICENCE), [], "the licence came again")
        self.assertTrue(alpha.program_running())

        alpha.close_native(main)
        self.assertTrue(wait_for(lambda: not alpha.program_running(), 30),
                        "the program went on after its native Wayland main window was closed with a message box open")

    def click_again(self, viewer, streamer, seconds=60):
        """Clicks the streamer's tile: ("picture", after) when the playback window shows the streamer's blue
        screen, ("notice", after) when the viewer was told something new of the streamer and no playback window
        is left, (None, after) when neither came within `seconds`."""
        tile = self.wait_tile(viewer, streamer.name)
        self.assertIsNotNone(tile, f"{viewer.name} does not show {streamer.name}'s tile")
        known = len(viewer.notifications())
        clicked = time.monotonic()
        viewer.click(*tile)
        title = self.playback_title(streamer)

        def answer():
            windows = viewer.windows(title)
            if windows and self.picture_share(viewer, windows[0], blue) > 0.3:
                return "picture"
            told = [n for n in viewer.notifications()[known:] if streamer.name in n["body"]]
            if told and not windows:
                harness.log(f"{viewer.name} was told: {told[-1]['summary']}: {told[-1]['body']}")
                return "notice"
            return None
        outcome = wait_for(answer, seconds, step=0.5)
        return outcome, time.monotonic() - clicked


# Only this file's scenario runs here; the X11 ones belong to test_e2e.py.
for _name in [name for name in vars(test_e2e.Scenario) if name.startswith("test_")]:
    setattr(WaylandScenario, _name, None)


if __name__ == "__main__":
    unittest.main()
