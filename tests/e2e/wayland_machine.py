"""A machine whose user runs a Wayland desktop, for the end-to-end suite.

It is a harness.Machine (own network, session bus with the notification
recorder, sound server, home and XDG folders) whose screen is sway's headless
output instead of Xvfb: sway with the pixman renderer and XWayland, PipeWire
with WirePlumber, and the screen-cast portal (xdg-desktop-portal with the
wlr back end set to share the one output without asking), all on the
machine's own session bus and in its own runtime folder. The program runs
on it as on a user's Wayland desktop: GTK on XWayland, capture through the
portal. X input and window lookups go through XWayland's display. A program
may also run on sway itself (GDK_BACKEND=wayland): its windows are then
found, clicked and closed through sway (native_windows, native_click,
close_native), with a virtual pointer on sway's seat (start_pointer).

Two things only a headless test machine needs, as in tests/wayland_env.h:
sway refuses to run as root, so it runs in a user namespace as the
unprivileged user 65534; and the wlr back end 0.7 insists on a DMA-BUF
format that only a GPU gives, so the shim tests/wayland/xdpw_shm_shim.c is
preloaded into it to hand it the shared-memory format.
"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

import harness
from harness import wait_for

PORTAL = "/usr/libexec/xdg-desktop-portal"
PORTAL_WLR = "/usr/libexec/xdg-desktop-portal-wlr"
OUTPUT_W, OUTPUT_H = 1024, 640


def helpers():
    """The paths of the painting client and the portal back end's shim: given by the build
    (VELTRANA_WAYLAND_PAINTER, VELTRANA_WAYLAND_SHIM), else beside the program's build."""
    binary = os.environ.get("VELTRANA_BINARY", "")
    tests = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(binary)))), "tests")
    painter = os.environ.get("VELTRANA_WAYLAND_PAINTER") or os.path.join(tests, "wayland_paint_client")
    shim = os.environ.get("VELTRANA_WAYLAND_SHIM") or os.path.join(tests, "libwayland_xdpw_shim.so")
    return painter, shim


def skip_reason():
    """Why a Wayland machine cannot run here, or None."""
    for tool in ("sway", "swaymsg", "Xwayland", "pipewire", "wireplumber", "dbus-send", "xprop"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (scripts/install-deps.sh installs it)"
    for program in (PORTAL, PORTAL_WLR):
        if not os.access(program, os.X_OK):
            return f"{program} is missing (scripts/install-deps.sh installs it)"
    painter, shim = helpers()
    if not os.access(painter, os.X_OK) or not os.access(shim, os.R_OK):
        return "the Wayland test helpers were not built (targets wayland_paint_client, wayland_xdpw_shim)"
    return None


class WaylandMachine(harness.Machine):
    # Stopped before the parts of an X11 machine, clients before their servers.
    WAYLAND_PARTS = ("veltrana", "painter", "pointer", "portal", "portal-wlr", "wireplumber", "pipewire", "sway")
    # Screenshots read XWayland's screen: the program's windows, not the native Wayland ones.
    screen_size = (OUTPUT_W, OUTPUT_H)
    # XWayland's box of a window is what the window shows; openbox's stands 20 pixels lower.
    menu_top = 18

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.painter = None
        self.pointer_client = None
        self.runtime = self.env["XDG_RUNTIME_DIR"]

    def start_desktop(self):
        self.start_compositor()
        self.start_session_bus()
        self.start_sound()
        self.start_screencast()

    def start_compositor(self):
        """sway on its headless output with XWayland; the machine's programs then use both."""
        ready = os.path.join(self.folder, "ready")
        announce = os.path.join(self.folder, "announce.sh")
        with open(announce, "w") as out:
            out.write(f"printf '%s\\n%s\\n%s\\n' \"$WAYLAND_DISPLAY\" \"$DISPLAY\" \"$SWAYSOCK\" > {ready}.part\n"
                      f"mv {ready}.part {ready}\n")
        config = os.path.join(self.folder, "sway.conf")
        with open(config, "w") as out:
            out.write("xwayland force\n"
                      "default_border none\n"
                      f"output HEADLESS-1 resolution {OUTPUT_W}x{OUTPUT_H} bg #000000 solid_color\n"
                      f"exec sh {announce}\n")
        # A desktop's compositor runs ahead of the programs (sway raises its
        # own scheduling where it may): starved by a scenario's CPU hog, sway
        # stopped reading XWayland, whose buffers' descriptors then had no
        # room to go, and XWayland ended ("can't send file descriptor"),
        # sway crashed, and the streamer lost its screen and sound with them.
        # Its XWayland inherits the priority. The desktop's parts get process
        # groups of their own but stay in the run's session: the scheduler
        # shares the processors between sessions first, so a priority counts
        # only inside one, and a session of its own was starved for tens of
        # seconds beside a session with a CPU hog.
        self.spawn("sway", ["nice", "-n", "-10", "unshare", "--user", "--map-user=65534", "--map-group=65534",
                            "sway", "-c", config],
                   extra_env={"WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"},
                   process_group=0)
        if not wait_for(lambda: os.path.exists(ready) or self.processes["sway"].poll() is not None, 30):
            raise RuntimeError(f"{self.name}: sway did not start:\n{self.part_log('sway')}")
        if not os.path.exists(ready):
            raise RuntimeError(f"{self.name}: sway ended at start:\n{self.part_log('sway')}")
        with open(ready) as text:
            wayland, display, self.sway_socket = (text.read().split("\n") + ["", "", ""])[:3]
        if not wayland or not display:
            raise RuntimeError(f"{self.name}: sway started without XWayland:\n{self.part_log('sway')}")
        self.display = display
        self.env.update({"WAYLAND_DISPLAY": wayland, "DISPLAY": display, "XDG_SESSION_TYPE": "wayland",
                         "XDG_CURRENT_DESKTOP": "sway", "PIPEWIRE_RUNTIME_DIR": self.runtime})
        if not wait_for(lambda: self.run(["xdpyinfo"], check=False).returncode == 0, 20):
            raise RuntimeError(f"{self.name}: XWayland did not come up:\n{self.part_log('sway')}")

    def start_screencast(self):
        """PipeWire, WirePlumber and the screen-cast portal sharing HEADLESS-1 without a chooser."""
        self.spawn("pipewire", ["pipewire"], process_group=0)
        if not wait_for(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 20):
            raise RuntimeError(f"{self.name}: pipewire did not start:\n{self.part_log('pipewire')}")
        self.spawn("wireplumber", ["wireplumber"], process_group=0)
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "xdg-desktop-portal-wlr")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config"), "w") as out:
            out.write("[screencast]\noutput_name=HEADLESS-1\nchooser_type=none\nmax_fps=30\n")
        # E2E_PORTAL_LOG=DEBUG (or TRACE) logs each negotiated rate and copy of the back end.
        self.spawn("portal-wlr", [PORTAL_WLR, "-l", os.environ.get("E2E_PORTAL_LOG", "INFO")],
                   extra_env={"LD_PRELOAD": helpers()[1]}, process_group=0)
        self.wait_bus_name("org.freedesktop.impl.portal.desktop.wlr", "portal-wlr")
        self.start_portal()

    def start_portal(self):
        self.spawn("portal", [PORTAL], process_group=0)
        self.wait_bus_name("org.freedesktop.portal.Desktop", "portal")

    def stop_sharing(self):
        """The desktop ends the screen cast. The wlr back end has no "stop sharing" of its own, so the portal
        that holds the session goes, as at a crash: for the program the session is over, as after the user's
        "stop sharing". Until start_portal() the desktop has no portal to ask again."""
        harness.Machine.stop(self, ["portal"])

    def save_output(self, path):
        """The compositor's output as a person sees it, native windows and all, to `path` (PNG)."""
        return self.run(["grim", "-o", "HEADLESS-1", path], check=False).returncode == 0

    def cast_links(self, node):
        """How many PipeWire links leave stream node `node` (the program's watcher of the screen cast takes
        one); -1 when PipeWire does not answer."""
        result = self.run(["pw-dump"], check=False)
        try:
            objects = json.loads(result.stdout)
        except ValueError:
            return -1
        return sum(1 for o in objects if o.get("type") == "PipeWire:Interface:Link"
                   and (o.get("info") or {}).get("output-node-id") == node)

    def wait_bus_name(self, name, part):
        def owned():
            result = self.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                              check=False)
            return b"boolean true" in result.stdout
        if not wait_for(owned, 20):
            raise RuntimeError(f"{self.name}: {name} is not on the bus:\n{self.part_log(part)}")

    def part_log(self, key, size=1500):
        """The end of one desktop part's log; log_tail() stays the program's, as on every machine."""
        path = os.path.join(self.folder, "logs", key + ".log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as text:
            return text.read()[-size:].decode(errors="replace")

    def screenshot(self, save_as=None):
        """The program's windows where they stand on the output, over black (XWayland draws no root
        window, and the native Wayland windows are not its to read), bottom window first."""
        width, height = self.screen_size
        canvas = bytearray(width * height * 4)
        # XWayland's window manager keeps no stacking order of sway's; a dialog stands over its parent.
        visible = self.windows(".")
        dialogs = [w for w in visible if b"window id" in self.run(["xprop", "-id", str(w), "WM_TRANSIENT_FOR"],
                                                                   check=False).stdout]
        for window in [w for w in visible if w not in dialogs] + dialogs:
            box = self.geometry(window)
            if box is None or box[2] <= 0 or box[3] <= 0:
                continue
            x, y, w, h = box
            raw = self.read_pixels([f"xid={window}"], w, h, check=False)
            if len(raw) != w * h * 4:
                continue  # closed while it was read
            for row in range(max(0, -y), min(h, height - y)):
                left, right = max(0, -x), min(w, width - x)
                if left >= right:
                    break
                at = ((y + row) * width + x + left) * 4
                canvas[at:at + (right - left) * 4] = raw[(row * w + left) * 4:(row * w + right) * 4]
        image = harness.Image(width, height, bytes(canvas))
        if save_as:
            image.save_png(save_as)
        return image

    def paint_screen(self, colour):
        """What the streamer shows: a native Wayland window over the whole output in one colour ("#rrggbb");
        returns once the compositor has that frame."""
        if self.painter is None or self.painter.poll() is not None:
            self.painter = self.spawn("painter", [helpers()[0]], extra_env={"GDK_BACKEND": "wayland"},
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, process_group=0)
        rgb = colour.lstrip("#").upper()
        self.painter.stdin.write(f"{rgb}\n".encode())
        self.painter.stdin.flush()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if not select.select([self.painter.stdout], [], [], 1)[0]:
                continue
            line = self.painter.stdout.readline()
            if not line:
                break
            if line.decode().strip() == f"shown {rgb}":
                return
        raise RuntimeError(f"{self.name}: the Wayland output was not painted {colour}:\n{self.part_log('painter')}")

    # ---- native Wayland windows, as sway sees and handles them ----

    def swaymsg(self, *args):
        """A command or query to sway over its own socket; its answer, parsed."""
        result = self.run(["swaymsg", "-s", self.sway_socket, "-r"] + list(args), check=False)
        if result.returncode != 0:
            raise RuntimeError(f"{self.name}: swaymsg {' '.join(args)} failed: "
                               f"{(result.stdout + result.stderr).decode(errors='replace')}")
        return json.loads(result.stdout)

    def native_windows(self, name):
        """sway's views of native Wayland (xdg-shell) windows whose title matches `name` (a regular
        expression): dicts with id, name, app_id, rect, ..., as `swaymsg -t get_tree` gives them."""
        found, nodes = [], [self.swaymsg("-t", "get_tree")]
        while nodes:
            node = nodes.pop()
            nodes += node.get("nodes", []) + node.get("floating_nodes", [])
            if node.get("shell") == "xdg_shell" and re.search(name, node.get("name") or ""):
                found.append(node)
        return found

    def start_pointer(self):
        """A mouse for sway's seat (wayland_pointer.py): without one its clients are offered no pointer."""
        self.pointer_client = self.spawn("pointer", [sys.executable, os.path.join(harness.HERE, "wayland_pointer.py")],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.pointer_client.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"{self.name}: the virtual pointer did not start:\n{self.part_log('pointer')}")

    def place_window(self, view, x, y):
        """Floats the window without a border at x, y of the output: its content then starts there, whatever
        sway's version does with a tiled window smaller than its tile. Its box (x, y, w, h) once sway has it."""
        self.swaymsg(f"[con_id={view['id']}]", "floating", "enable,", "border", "none,", "move", "position",
                     str(x), str(y))

        def placed():
            moved = [v for v in self.native_windows(".") if v["id"] == view["id"]]
            rect = moved[0]["rect"] if moved else None
            return rect and (rect["x"], rect["y"]) == (x, y) and (rect["x"], rect["y"], rect["width"], rect["height"])
        return wait_for(placed, 20)

    def native_click(self, x, y, button=1, arrived=None):
        """A click of the seat's pointer at x, y of the output; the press waits for arrived(), when given."""
        self.swaymsg("seat", "-", "cursor", "set", str(x), str(y))
        if arrived and not wait_for(arrived, 10):
            harness.log(f"{self.name}: the pointer did not come to {x}, {y}: {self.pointer()}")
        self.swaymsg("seat", "-", "cursor", "press", f"button{button}")
        self.swaymsg("seat", "-", "cursor", "release", f"button{button}")

    def click(self, x, y, button=1):
        """Once the seat has a mouse, a click on XWayland's windows goes through sway as a person's does: the
        press follows once XWayland has the pointer there."""
        if self.pointer_client is None:
            return super().click(x, y, button)
        self.native_click(x, y, button, arrived=lambda: self.pointer() == (x, y))

    def painting_fullscreen(self, on):
        """Puts the painted window over the whole output, or beside the program's windows, as a person does
        to work the program."""
        view = wait_for(lambda: self.native_windows("wayland_paint_client"), 20)
        if not view:
            raise RuntimeError(f"{self.name}: sway shows no painted window")
        self.swaymsg(f"[con_id={view[0]['id']}]", "fullscreen", "enable" if on else "disable")

    def close_native(self, view):
        """What the desktop's close does: sway's kill, the xdg_toplevel close request to the window."""
        self.swaymsg(f"[con_id={view['id']}]", "kill")

    def stop(self):
        super().stop(self.WAYLAND_PARTS)
        for pipe in (self.painter.stdin, self.painter.stdout) if self.painter else ():
            pipe.close()
        self.painter = None
        if self.pointer_client:
            self.pointer_client.stdin.close()
            self.pointer_client.stdout.close()
            self.pointer_client = None
        super().stop()
