"""Machines for the end-to-end suite.

A Machine is what a user of the program has: its own network (a namespace
on a bridge shared with the other machines), its own X display with a window
manager, a session bus with a notification service that records what it is
sent, a sound server with one speaker (a null sink whose monitor is also the
default microphone, so a tone played on it is what the streamer captures),
and its own home and XDG folders. The real `veltrana` binary runs in it; a
test drives it only through X input and reads only what a person would see
or hear: screen pixels, the sound on the speaker, notifications.

Everything made here goes with Network.close() (and at exit), also when a
test fails; namespaces left by a run that was killed are removed at the next
start. Names carry this process's id, so suites can run side by side.
"""
import atexit
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

PREFIX = "vte2e"
SUBNET = "198.51.100"
HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN_W, SCREEN_H = 1280, 800
GST_REGISTRY = "/var/tmp/veltrana-e2e-gstreamer-registry.bin"
_made = []


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def run(args, check=True, timeout=30, env=None, capture=True):
    result = subprocess.run(args, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                            stderr=subprocess.PIPE if capture else subprocess.DEVNULL, timeout=timeout, env=env)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    return result


def wait_for(what, seconds, step=0.2):
    """Polls `what` until it returns something true; that value, or None at the deadline.

    A look that took longer than `step` (a screenshot read on a busy machine) is followed by a pause as long
    as it took: looking never takes more than half the processor time that the programs under test need."""
    deadline = time.monotonic() + seconds
    while True:
        began = time.monotonic()
        value = what()
        if value:
            return value
        now = time.monotonic()
        if now > deadline:
            return None
        time.sleep(max(step, now - began))


def skip_reason():
    """Why the suite cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    for tool in ("ip", "Xvfb", "openbox", "dbus-daemon", "pulseaudio", "parec", "xdotool", "gst-launch-1.0", "xsetroot", "tesseract", "convert", "unshare"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (scripts/install-deps.sh installs it)"
    try:
        import gi  # noqa: F401
    except ImportError:
        return "python3-gi is missing (scripts/install-deps.sh installs it)"
    return None


def remove_stale():
    """Namespaces named after a process that is gone are leftovers of a killed run."""
    for name in os.listdir("/var/run/netns") if os.path.isdir("/var/run/netns") else []:
        match = re.match(PREFIX + r"(\d+)", name)
        if match is None:
            continue
        pid = int(match.group(1))
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            kill_namespace(name)


def kill_namespace(name):
    pids = run(["ip", "netns", "pids", name], check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    run(["ip", "netns", "del", name], check=False)
    shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)


class Image:
    """A screenshot: width, height and RGBx pixels."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def pixel(self, x, y):
        at = (y * self.width + x) * 4
        return self.data[at], self.data[at + 1], self.data[at + 2]

    def share(self, box, test, step=4):
        """The share of pixels inside box (x, y, w, h) for which test(rgb) holds."""
        x0, y0, w, h = box
        x1, y1 = min(self.width, x0 + w), min(self.height, y0 + h)
        x0, y0 = max(0, x0), max(0, y0)
        hits = total = 0
        for y in range(y0, y1, step):
            for x in range(x0, x1, step):
                total += 1
                hits += 1 if test(self.pixel(x, y)) else 0
        return hits / total if total else 0.0

    def crop(self, box):
        x0, y0, w, h = box
        x0, y0 = max(0, x0), max(0, y0)
        w, h = min(w, self.width - x0), min(h, self.height - y0)
        data = b"".join(self.data[((y0 + y) * self.width + x0) * 4:((y0 + y) * self.width + x0 + w) * 4]
                        for y in range(h))
        return Image(w, h, data)

    def rgb(self):
        """The pixels as RGB bytes, row after row."""
        out = bytearray(self.width * self.height * 3)
        for channel in range(3):
            out[channel::3] = self.data[channel::4]
        return out

    def save_png(self, path):
        rgb, stride = self.rgb(), self.width * 3
        rows = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(self.height))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
            out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            out.write(chunk(b"IDAT", zlib.compress(rows, 3)))
            out.write(chunk(b"IEND", b""))

    def save_ppm(self, path):
        """Uncompressed, for the tools that read it at once."""
        with open(path, "wb") as out:
            out.write(b"P6\n%d %d\n255\n" % (self.width, self.height))
            out.write(self.rgb())


def busy_processors(testcase, seconds):
    """Two of the processors this run may use, kept busy by a CPU hog for `seconds` (ended with the test):
    the programs pinned to them share them with it. Taken from the run's own set, so that a run confined by
    taskset loads its own processors and leaves the others' work alone."""
    cpus = ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0))[:2])
    hog = subprocess.Popen(["stress-ng", "--cpu", "2", "--taskset", cpus, "--timeout", str(seconds), "--quiet"])
    testcase.addCleanup(lambda: (hog.terminate(), hog.wait()))
    return cpus


def red(rgb):
    return rgb[0] > 180 and rgb[1] < 80 and rgb[2] < 80


def blue(rgb):
    return rgb[2] > 180 and rgb[0] < 80 and rgb[1] < 80


def upward_crossings(samples):
    """Where the signal crosses zero going up: one per period of a tone."""
    return [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]


def tone_measures(samples, rate, block=0.01):
    """A tone's frequency from the median distance of its upward zero crossings (a gap in the sound moves
    it by one period, not by the gap's share of the window), its RMS level (of full scale) and the share of
    the time, in blocks of `block` seconds, that is silent (no sample louder than 1% of full scale)."""
    if len(samples) < rate // 10:
        return 0.0, 0.0, 1.0
    rms = math.sqrt(sum(s * s for s in samples) / len(samples)) / 32768.0
    size = max(1, int(rate * block))
    blocks = range(0, len(samples) - size + 1, size)
    silent = sum(1 for at in blocks if max(abs(s) for s in samples[at:at + size]) < 328) / max(1, len(blocks))
    crossings = upward_crossings(samples)
    if len(crossings) < 3:
        return 0.0, rms, silent
    periods = sorted(b - a for a, b in zip(crossings, crossings[1:]))
    return rate / periods[len(periods) // 2], rms, silent


def tone_frequency(samples, rate):
    """The frequency of a pure tone from its zero crossings, and its RMS level."""
    if len(samples) < rate // 10:
        return 0.0, 0.0
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    crossings = upward_crossings(samples)
    if len(crossings) < 3:
        return 0.0, rms
    periods = (crossings[-1] - crossings[0]) / (len(crossings) - 1)
    return rate / periods, rms


class Network:
    """A bridge in a namespace of its own, and up to 200 machines on it."""
    count = 0

    def __init__(self, workdir=None):
        Network.count += 1
        self.tag = f"{PREFIX}{os.getpid()}x{Network.count}"
        self.bridge = self.tag + "b"
        self.machines = []
        self.workdir = workdir or tempfile.mkdtemp(prefix="veltrana-e2e-")
        _made.append(self)
        run(["ip", "netns", "add", self.bridge])
        run(["ip", "-n", self.bridge, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", self.bridge, "link", "set", "br0", "up"])

    def machine(self, name, kind=None):
        """A machine on the bridge; `kind` is a Machine class (the X11 desktop unless told)."""
        index = len(self.machines)
        ns = f"{self.tag}m{index}"
        run(["ip", "netns", "add", ns])
        dev, port = f"{ns}e"[-15:], f"{self.tag}p{index}"[-15:]
        run(["ip", "link", "add", dev, "netns", ns, "type", "veth", "peer", "name", port, "netns", self.bridge])
        run(["ip", "-n", self.bridge, "link", "set", port, "master", "br0"])
        run(["ip", "-n", self.bridge, "link", "set", port, "up"])
        address = f"{SUBNET}.{10 + index}"
        run(["ip", "-n", ns, "addr", "add", address + "/24", "dev", dev])
        run(["ip", "-n", ns, "link", "set", dev, "up"])
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
        machine = (kind or Machine)(self, name, ns, address, os.path.join(self.workdir, name))
        machine.port, machine.dev = port, dev
        self.machines.append(machine)
        return machine

    def close(self):
        for machine in reversed(self.machines):
            machine.stop()
        for machine in self.machines:
            kill_namespace(machine.ns)
        kill_namespace(self.bridge)
        if self in _made:
            _made.remove(self)
        if not os.environ.get("E2E_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)

    def capture_datagrams(self, sender, receivers, path, keep):
        """Starts capturing the UDP datagrams `sender` sends to any of `receivers` (addresses) on its bridge port:
        the first and the last `keep` of them go to `path` when the returned process is terminated."""
        process = subprocess.Popen(["ip", "netns", "exec", self.bridge, sys.executable, os.path.join(HERE, "datagrams.py"),
                                    "capture", sender.port, sender.address, ",".join(receivers), path, str(keep)],
                                   stdout=subprocess.PIPE)
        if process.stdout.readline().strip() != b"ready":
            raise RuntimeError("the datagram capture did not start")
        return process


def machine_registry(folder):
    """A machine's own GStreamer plugin registry, copied from one kept for every run.

    Scanning every plugin anew for each machine took minutes on a busy
    machine, hence the copy. A registry shared by the machines themselves was
    rewritten at each program start and screenshot: a few plugins record
    their user's HOME, which differs per machine, so each GStreamer start
    found them stale, ran the plugin scanner and wrote the file again."""
    if not os.path.exists(GST_REGISTRY):
        # GStreamer writes the file whole under another name and renames it,
        # so runs that fill it at once are harmless.
        run(["gst-inspect-1.0", "--version"], timeout=600,
            env=dict(os.environ, GST_REGISTRY_1_0=GST_REGISTRY))
    path = os.path.join(folder, "gstreamer-registry.bin")
    if os.path.exists(GST_REGISTRY):
        shutil.copyfile(GST_REGISTRY, path)
    return path


def _close_all():
    for network in list(_made):
        network.close()


atexit.register(_close_all)


class Machine:
    screen_size = (SCREEN_W, SCREEN_H)
    # Where the main window's side menu starts, from the top of the box xdotool gives for the window.
    menu_top = -2

    def __init__(self, network, name, ns, address, folder):
        self.network, self.name, self.ns, self.address, self.folder = network, name, ns, address, folder
        self.processes = {}
        self.display = None
        for sub in ("home", "config", "data", "cache", "run", "logs", "bus"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        os.chmod(os.path.join(folder, "run"), 0o700)
        self.notifications_file = os.path.join(folder, "notifications.jsonl")
        self.program_log = os.path.join(folder, "logs", "veltrana.log")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "HOME": os.path.join(folder, "home"),
            "XDG_CONFIG_HOME": os.path.join(folder, "config"),
            "XDG_DATA_HOME": os.path.join(folder, "data"),
            "XDG_CACHE_HOME": os.path.join(folder, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(folder, "run"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "PULSE_SERVER": "unix:" + os.path.join(folder, "run", "pa.sock"),
            "PULSE_RUNTIME_PATH": os.path.join(folder, "run", "pulse-client"),
            "GST_REGISTRY_1_0": machine_registry(os.path.join(folder, "cache")),
        }

    # ---- the machine's cable ----

    def unplug(self):
        """Pulls the machine's cable out of the bridge: its link stays up on its side, nothing gets through."""
        run(["ip", "-n", self.network.bridge, "link", "set", self.port, "down"])

    def plug(self):
        run(["ip", "-n", self.network.bridge, "link", "set", self.port, "up"])

    def link_down(self):
        """Sets the machine's own interface down, as a Wi-Fi link that drops: it keeps its address, its routes
        go, and every send fails until link_up."""
        run(["ip", "-n", self.ns, "link", "set", self.dev, "down"])

    def link_up(self):
        run(["ip", "-n", self.ns, "link", "set", self.dev, "up"])

    # ---- processes in the machine's namespace ----

    def spawn(self, key, args, extra_env=None, **kwargs):
        env = dict(self.env)
        env.update(extra_env or {})
        out = open(os.path.join(self.folder, "logs", key + ".log"), "ab")
        kwargs.setdefault("stdout", out)
        kwargs.setdefault("stderr", out)
        process = subprocess.Popen(["ip", "netns", "exec", self.ns] + args, env=env, **kwargs)
        self.processes[key] = process
        return process

    def run(self, args, timeout=30, check=True, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        return run(["ip", "netns", "exec", self.ns] + args, check=check, timeout=timeout, env=env)

    def start_desktop(self):
        """Display, window manager, session bus with the notification recorder, sound server."""
        self.start_display()
        self.start_session_bus()
        self.start_sound()

    def start_display(self, number=None):
        """Xvfb and the window manager.

        Xvfb picks its display number itself unless told: such a display is
        reached only from inside the machine's namespace (its socket is an
        abstract one, and every machine's is :0), and it makes no socket file
        in the shared /tmp/.X11-unix: there it would take the place of the
        file of display :0 of the host's namespace, and remove it when it
        ends, so that programs in other namespaces (a test's nodes on a
        display of the host's) could no longer reach that display. A display
        of a given number has its socket file, so a process outside can open
        it beside another machine's."""
        # Servers starting at once in other machines, or other test runs,
        # compile their keymaps into the same file of the shared /tmp: one
        # may read another's half-written file and stop. Such a start is
        # tried again.
        for attempt in range(3):
            text = self._start_xvfb(number)
            if text:
                break
            log(f"{self.name}: Xvfb stopped at its start (attempt {attempt + 1}), see its log")
        else:
            raise RuntimeError(f"{self.name}: Xvfb did not start")
        self.display = ":" + text.decode().strip()
        self.env["DISPLAY"] = self.display
        if not wait_for(lambda: self.run(["xdpyinfo"], check=False).returncode == 0, 20):
            raise RuntimeError(f"{self.name}: the display did not come up")
        self.spawn("openbox", ["openbox", "--sm-disable"])

    def _start_xvfb(self, number):
        """Xvfb's display number as it wrote it, or empty when it ended first."""
        read_end, write_end = os.pipe()
        width, height = self.screen_size
        which = [f":{number}"] if number is not None else ["-nolisten", "unix"]
        process = self.spawn("xvfb", ["Xvfb"] + which + ["-displayfd", str(write_end), "-screen", "0",
                                                         f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
                             pass_fds=(write_end,))
        os.close(write_end)
        text = b""
        try:
            while not text.endswith(b"\n"):
                byte = os.read(read_end, 1)
                if not byte:
                    process.wait()
                    return b""
                text += byte
        finally:
            os.close(read_end)
        return text

    def start_session_bus(self):
        """The session bus and the notification recorder on it."""
        config = os.path.join(self.folder, "bus", "session.conf")
        socket = os.path.join(self.folder, "bus", "socket")
        with open(config, "w") as out:
            # No service directories: nothing of the host's desktop is started
            # on this bus behind the test's back.
            out.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={socket}</listen>
<auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
""")
        self.spawn("dbus", ["dbus-daemon", "--config-file", config, "--nofork", "--nopidfile"])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket
        if not wait_for(lambda: os.path.exists(socket), 10):
            raise RuntimeError(f"{self.name}: the session bus did not start")
        recorder = self.spawn("notifications", [sys.executable, os.path.join(HERE, "notify_recorder.py"),
                                                self.notifications_file], stdout=subprocess.PIPE)
        if recorder.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"{self.name}: the notification service did not start")

    def start_accessibility(self):
        """The accessibility bus on the machine's session bus, and programs started afterwards connected to it:
        GTK's bridge is off on every machine unless this is called, as it costs each start."""
        self.spawn("a11y-bus", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        if not wait_for(lambda: self.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                          "/org/a11y/bus", "org.a11y.Bus.GetAddress"], check=False).returncode == 0,
                        20):
            raise RuntimeError(f"{self.name}: the accessibility bus did not start")
        self.env.pop("NO_AT_BRIDGE", None)
        self.env.pop("GTK_A11Y", None)

    def accessible_tree(self, press=None, texts=False):
        """What assistive technologies see of the program (atspi_tree.py): its showing interactive controls
        ("controls": dicts with window, role, name, path, focused, checked, enabled and value, a list's chosen
        row) and the widget that has the keyboard focus ("focus": window, role, name and path, or None). With
        `press`, that key is pressed first and the focus is where a screen reader hears it go. With `texts`,
        also the showing labels ("texts": dicts with window, role, text and path)."""
        pid = self.program_pid()
        if pid is None:
            raise RuntimeError(f"{self.name}: the program is not running")
        result = self.run([sys.executable, os.path.join(HERE, "atspi_tree.py")] + (["--texts"] if texts else []) +
                          [str(pid)] + ([press] if press else []), timeout=60)
        return json.loads(result.stdout.decode())

    def accessible_controls(self):
        """The program's showing interactive controls as assistive technologies see them (accessible_tree)."""
        return self.accessible_tree()["controls"]

    def accessible_texts(self, window):
        """The texts of the labels that the program's windows titled `window` (a pattern) show, whole and as the
        program gave them, as a screen reader reads them out (accessible_tree)."""
        return [t["text"] for t in self.accessible_tree(texts=True)["texts"] if re.search(window, t["window"])]

    def read_aloud(self, window, rounds, find=None):
        """Reads the program's windows titled `window` (a pattern) `rounds` times as a screen reader does
        (screen_reader.py): every node's name, role, states, relations and children and every label's text,
        listening for the program's events meanwhile. The walks' counts ("windows", "nodes", "events"); with
        `find`, also "found", where on the screen the first showing node of that name is, or None."""
        pid = self.program_pid()
        if pid is None:
            raise RuntimeError(f"{self.name}: the program is not running")
        result = self.run([sys.executable, os.path.join(HERE, "screen_reader.py")] +
                          (["--find", find] if find else []) + [str(pid), window, str(rounds)], timeout=300)
        return json.loads(result.stdout.decode())

    def start_sound(self):
        """The sound server with its one speaker."""
        pa_socket = os.path.join(self.folder, "run", "pa.sock")
        self.spawn("pulseaudio", ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                  "--disable-shm=yes",
                                  f"--load=module-native-protocol-unix socket={pa_socket} auth-anonymous=1",
                                  "--load=module-null-sink sink_name=speaker rate=48000"],
                   extra_env={"PULSE_RUNTIME_PATH": os.path.join(self.folder, "run", "pulse")})
        if not wait_for(lambda: self.run(["pactl", "info"], check=False).returncode == 0, 20):
            raise RuntimeError(f"{self.name}: the sound server did not come up")
        self.run(["pactl", "set-default-sink", "speaker"])
        self.run(["pactl", "set-default-source", "speaker.monitor"])

    def serve_site(self, host, files):
        """An HTTPS site named `host` on this machine's own address, which its programs trust: `ip netns exec`
        mounts /etc/netns/NS/* over /etc, so the name resolves here and the site's certificate is the one
        authority the machine's TLS clients know. `files` maps paths to bytes; the requests the site got
        are returned by site_requests()."""
        site = os.path.join(self.folder, "site")
        os.makedirs(site, exist_ok=True)
        for path, body in files.items():
            with open(os.path.join(site, path.lstrip("/")), "wb") as out:
                out.write(body)
        certificate, key = os.path.join(self.folder, "site.crt"), os.path.join(self.folder, "site.key")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={host}",
             "-addext", f"subjectAltName=DNS:{host}", "-keyout", key, "-out", certificate], timeout=60)
        etc = os.path.join("/etc/netns", self.ns)
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w") as out:
            out.write(f"127.0.0.1 localhost\n{self.address} {host}\n")
        shutil.copytree("/etc/ssl", os.path.join(etc, "ssl"), symlinks=True)
        shutil.copyfile(certificate, os.path.join(etc, "ssl", "certs", "ca-certificates.crt"))
        # Clients that look authorities up by subject hash find it too.
        subject = run(["openssl", "x509", "-hash", "-noout", "-in", certificate]).stdout.decode().strip()
        shutil.copyfile(certificate, os.path.join(etc, "ssl", "certs", subject + ".0"))
        self.site_requests_file = os.path.join(self.folder, "site-requests.jsonl")
        server = self.spawn("site", [sys.executable, os.path.join(HERE, "site_server.py"), self.address, site,
                                     certificate, key, self.site_requests_file], stdout=subprocess.PIPE)
        if server.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"{self.name}: the site did not start")

    def site_requests(self):
        path = getattr(self, "site_requests_file", None)
        if not path or not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as text:
            return [json.loads(line) for line in text if line.strip()]

    def start_program(self, binary, extra_env=None, asan_options="", cpus=None):
        env = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
               "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}
        # More options for a hunt, e.g. a quarantine large enough that a use
        # after free is reported with its free stack rather than as a SEGV;
        # the hunter's options come last and win.
        for extra_asan in (asan_options, os.environ.get("E2E_PROGRAM_ASAN_OPTIONS", "")):
            if extra_asan:
                env["ASAN_OPTIONS"] += ":" + extra_asan
        # Debug lines say which sessions and peers came and went: what a
        # failed scenario's report needs.
        env["VELTRANA_LOG"] = os.environ.get("VELTRANA_LOG", "debug")
        env.update(extra_env or {})
        self.started = time.monotonic()
        # Each machine has a host name of its own, which a first start takes
        # as the user's name: the name its tile shows on the other machines.
        pinned = ["taskset", "-c", cpus] if cpus else []
        return self.spawn("veltrana", pinned + ["unshare", "--uts", "sh", "-c", f'hostname {self.name} && exec "$0"',
                                                binary],
                          extra_env=env, stdout=open(self.program_log, "ab"), stderr=subprocess.STDOUT)

    def cpu_percent(self, seconds=5.0):
        """The program's processor use over `seconds`, in percent of one core."""
        pid = self.processes["veltrana"].pid

        def ticks():
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        start, began = ticks(), time.monotonic()
        time.sleep(seconds)
        return 100.0 * (ticks() - start) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - began)

    def program_running(self):
        process = self.processes.get("veltrana")
        return process is not None and process.poll() is None

    # What stop() ends, in this order: the program before what it uses.
    PARTS = ("veltrana", "site", "pulseaudio", "notifications", "dbus", "openbox", "xvfb")

    def stop(self, parts=None):
        for key in parts or self.PARTS:
            process = self.processes.get(key)
            if process is None or process.poll() is not None:
                continue
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def log_tail(self, count):
        """The program log's last lines, for a failed scenario's report."""
        if not os.path.exists(self.program_log):
            return "(no log)"
        with open(self.program_log, errors="replace") as text:
            return "\n".join(text.read().splitlines()[-count:])

    def sanitizer_reports(self):
        if not os.path.exists(self.program_log):
            return ""
        with open(self.program_log, errors="replace") as text:
            lines = text.read().splitlines()
        marks = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer")
        # The whole report, stack included: a crash seen once on a loaded
        # machine has to be mendable from the test's output alone.
        report, inside = [], False
        for line in lines:
            if any(mark in line for mark in marks):
                inside = True
            if inside:
                report.append(line)
                if line.startswith("SUMMARY:") or len(report) > 400:
                    inside = False
        return "\n".join(report)

    # ---- what a person sees ----

    def windows(self, name):
        """Visible top-level windows whose title matches `name` (a regular expression).

        A look the X server does not answer within the run's time-out (an X server on processors a
        starting program and a CPU hog share took longer) found nothing yet: the caller's own deadline
        decides, not one look."""
        try:
            result = self.run(["xdotool", "search", "--onlyvisible", "--name", name], check=False)
        except subprocess.TimeoutExpired:
            log(f"{self.name}: a look for the window {name!r} took over 30 s")
            return []
        return [int(w) for w in result.stdout.split()]

    def wait_window(self, name, seconds=30):
        found = wait_for(lambda: self.windows(name), seconds)
        return found[0] if found else None

    def geometry(self, window):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", str(window)], check=False).stdout.decode()
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        if "X" not in values:
            return None
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def read_pixels(self, source, width, height, check=True):
        """RGBx pixels of the screen or of the window `source` names, read as a capture program reads them.

        A read that hangs is killed and made once more: the screenshot tool
        is the test's eye, not the program under test."""
        pipeline = ["gst-launch-1.0", "-q", "ximagesrc"] + source + [
            "use-damage=false", "show-pointer=false", "num-buffers=1", "!", "videoconvert", "!",
            f"video/x-raw,format=RGBx,width={width},height={height}", "!", "fdsink", "fd=1"]
        try:
            return self.run(pipeline, check=check, timeout=60).stdout
        except subprocess.TimeoutExpired:
            log(f"{self.name}: a screenshot took over 60 s; once more")
            return self.run(pipeline, check=check, timeout=60).stdout

    def screenshot(self, save_as=None):
        """The screen as the X server composes it (read the way a capture program reads it)."""
        width, height = self.screen_size
        raw = self.read_pixels([], width, height)
        if len(raw) != width * height * 4:
            raise RuntimeError(f"{self.name}: a screenshot of {len(raw)} bytes")
        image = Image(width, height, raw)
        if save_as:
            image.save_png(save_as)
        return image

    def read_words(self, image=None, box=None, mode=11):
        """The words on the screen (or in box x, y, w, h of it) as a person reads them: [(text, x, y)], centres.

        Read twice, as it is and inverted, at twice the size: light text on
        a dark tile reads as well as dark text on a window."""
        image = image or self.screenshot()
        x0, y0 = (max(0, box[0]), max(0, box[1])) if box else (0, 0)
        if box:
            image = image.crop(box)
        path = os.path.join(self.folder, "logs", "ocr.ppm")
        image.save_ppm(path)
        words = []
        grey = [os.path.join(self.folder, "logs", f"ocr-prepared{kind}.pgm") for kind in ("", "-negated")]
        # Grey at twice the size, and its negative, in one conversion.
        run(["convert", path, "-colorspace", "Gray", "-resize", "200%", "-write", grey[0], "-negate", grey[1]],
            timeout=60)
        for prepared in grey:
            # One thread: tesseract's OpenMP threads spin against each other on a busy machine.
            result = run(["tesseract", prepared, "-", "--psm", str(mode), "tsv"], check=False, timeout=120,
                         env=dict(os.environ, OMP_THREAD_LIMIT="1"))
            for line in result.stdout.decode(errors="replace").splitlines()[1:]:
                cells = line.split("\t")
                if len(cells) == 12 and cells[11].strip() and float(cells[10]) > 30:
                    left, top, width, height = (int(v) // 2 for v in cells[6:10])
                    words.append((cells[11].strip(), x0 + left + width // 2, y0 + top + height // 2))
        return words

    def read_line(self, box):
        """The text of one line of the screen inside box, as one string."""
        return " ".join(text for text, _, _ in self.read_words(box=box, mode=7))

    def find_word(self, pattern, box=None):
        """The centre of the first word on the screen matching the regular expression, or None."""
        for text, x, y in self.read_words(box=box):
            if re.fullmatch(pattern, text, re.IGNORECASE):
                return x, y
        return None

    def paint_screen(self, colour):
        """What the streamer shows: the desktop's background in one colour."""
        self.run(["xsetroot", "-solid", colour])

    def notifications(self):
        if not os.path.exists(self.notifications_file):
            return []
        with open(self.notifications_file, encoding="utf-8") as text:
            return [json.loads(line) for line in text if line.strip()]

    # ---- what a person does ----

    def pointer(self):
        out = self.run(["xdotool", "getmouselocation", "--shell"], check=False).stdout.decode()
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values.get("X", -1)), int(values.get("Y", -1))

    def move_pointer(self, x, y):
        # "mousemove --sync" waits for the pointer to move and, when it is
        # already there, waits about 15 s for a move that never comes.
        if self.pointer() != (x, y):
            self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])

    def click(self, x, y, button=1):
        self.move_pointer(x, y)
        self.run(["xdotool", "click", str(button)])

    def click_in(self, window, dx, dy, button=1):
        box = self.geometry(window)
        self.click(box[0] + dx, box[1] + dy, button)

    def double_click(self, x, y):
        self.move_pointer(x, y)
        self.run(["xdotool", "click", "--repeat", "2", "--delay", "80", "1"])

    def key(self, *keys, window=None):
        args = ["xdotool", "key"]
        if window is not None:
            args += ["--window", str(window)]
        self.run(args + list(keys))

    def type_text(self, text):
        self.run(["xdotool", "type", "--delay", "30", text])

    def activate(self, window):
        """Raises the window and gives it the keyboard, as a click on its title would."""
        self.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)

    def active_window(self):
        text = self.run(["xdotool", "getactivewindow"], check=False).stdout.decode(errors="replace").strip()
        return int(text) if text.isdigit() else None

    def click_close_button(self, window):
        """Clicks the close button on the window manager's title bar of the window: its right end, in the
        middle of the frame's top edge (the frame extents the window manager publishes)."""
        info = self.run(["xwininfo", "-id", str(window)], check=False).stdout.decode()
        values = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
        x = int(values["Absolute upper-left X"])
        y = int(values["Absolute upper-left Y"])
        width = int(values["Width"])
        extents = self.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"], check=False).stdout.decode()
        top = int(extents.split("=")[1].split(",")[2]) if "=" in extents else 19
        self.click(x + width - 11, y - (top + 1) // 2)

    def close_window(self, window):
        """Alt+F4, which the window manager turns into a polite close of the window. The keys go to
        whichever window has the keyboard, so they wait until ours has it: on a busy machine the window
        manager may take a while to hand it over, and a person would look before pressing. A window
        still there a while later gets the keys once more, as a person would press again."""
        def focused():
            if self.active_window() == int(window):
                return True
            self.activate(window)
            return False

        def gone():
            return int(window) not in self.windows(".")
        for attempt in range(2):
            if not wait_for(focused, 20, step=0.5):
                print(f"[{time.strftime('%H:%M:%S')}] {self.name}: window {window} did not get the keyboard "
                      f"(active: {self.active_window()})", flush=True)
            self.key("alt+F4")
            if wait_for(gone, 20):
                return
            print(f"[{time.strftime('%H:%M:%S')}] {self.name}: window {window} still there after Alt+F4", flush=True)

    # ---- what a person hears ----

    def play_tone(self, frequency):
        return self.spawn("tone", ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", f"freq={frequency}",
                                   "volume=0.5", "!", "audio/x-raw,rate=48000,channels=2", "!", "pulsesink"])

    def suspend_program(self):
        """Stops the program (SIGSTOP) until resume_program: it neither runs nor answers, as a machine that
        has stopped giving it the processor."""
        pid = self.program_pid()
        if pid is None:
            raise RuntimeError(f"{self.name}: the program is not running")
        os.kill(pid, signal.SIGSTOP)
        self.suspended = pid

    def resume_program(self):
        pid = getattr(self, "suspended", None)
        if pid is not None:
            self.suspended = None
            os.kill(pid, signal.SIGCONT)

    def pause_program(self, seconds):
        """Stops the program for `seconds` (SIGSTOP, as a machine too busy to give it the processor) and
        lets it go on; the stop's length is what is tested, so it is slept through."""
        pid = self.program_pid()
        if pid is None:
            raise RuntimeError(f"{self.name}: the program is not running")
        os.kill(pid, signal.SIGSTOP)
        try:
            time.sleep(seconds)
        finally:
            os.kill(pid, signal.SIGCONT)

    def hears_tone(self, frequency, seconds=1.0):
        """Whether the speaker plays the tone over `seconds`: loud (RMS above a tenth of full scale) and at
        the frequency, within 15 Hz; (heard, frequency, level, silent share) as tone_measures gives them."""
        found, level, silent = tone_measures(self.record(seconds), 48000)
        return abs(found - frequency) <= 15 and level > 0.1, found, level, silent

    def hear(self, seconds=1.0):
        """(frequency, level) of what the speaker plays over `seconds`."""
        return tone_frequency(self.record(seconds), 48000)

    def record(self, seconds):
        """What the speaker plays over `seconds`: 16-bit samples of one channel at 48 kHz."""
        rate = 48000
        result = self.run(["timeout", str(seconds), "parec", "--device=speaker.monitor", "--raw",
                           "--format=s16le", f"--rate={rate}", "--channels=1", "--latency-msec=50"],
                          check=False, timeout=seconds + 20)
        data = result.stdout
        return struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])

    # ---- what the machine's program holds, and datagrams it sends under another's name ----

    def program_pid(self):
        """The program's own process id: the spawned `ip netns exec` may have started it as a descendant."""
        process = self.processes.get("veltrana")
        if process is None or process.poll() is not None:
            return None
        pids = [process.pid]
        while pids:
            pid = pids.pop(0)
            try:
                # A binary rebuilt while it runs reads "veltrana (deleted)".
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")).split(" (")[0] == "veltrana":
                    return pid
                with open(f"/proc/{pid}/task/{pid}/children") as children:
                    pids += [int(child) for child in children.read().split()]
            except (FileNotFoundError, ProcessLookupError, ValueError):
                continue
        return None

    def resident_kib(self):
        """The program's resident memory (VmRSS) in KiB, or None when it is not running."""
        pid = self.program_pid()
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, TypeError):
            pass
        return None

    def send_datagrams(self, path, forgeries, seed):
        """Sends the captured datagrams in `path` again from this machine under their senders' addresses, then
        `forgeries` copies of them with bytes flipped; (replayed, forged) counts."""
        out = self.run([sys.executable, os.path.join(HERE, "datagrams.py"), "replay", path, str(forgeries), str(seed)],
                       timeout=120).stdout.decode().split()
        return int(out[1]), int(out[2])
