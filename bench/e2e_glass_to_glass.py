#!/usr/bin/python3
"""Glass to glass through two real programs, beside the plain encoder chain.

Two machines of the end-to-end suite (tests/e2e/harness.py: each a network
namespace on a bridge with its own Xvfb, window manager, session bus and
sound server), both with a WIDTHxHEIGHT screen. The streamer sends its whole
screen at 30 frames a second; the viewer plays it with the playback delay
"no buffer" (the settings' "Minimum latency"), full screen. The bar-code
painter of ravk_glass_probe draws the time on the streamer's screen; the
prober reads its age on the viewer's screen. Both displays live on this
host, so painter and prober share one clock.

Each round measures, over SECONDS once pictures flow, these candidates in an
order shuffled afresh each round (the seed is printed at the start; --seed
repeats a run), so that a drift of the machine's load falls on all of them
alike:
- the program: probe p50 / p95, the distinct pictures per second the probe
  saw on the viewer's screen (the program counts no frames at its sink; the
  probe polls every 2 ms, so it misses only pictures shown for less), and
  the processor use of the streamer's and the viewer's program;
- the plain chain `ximagesrc ! vp8enc deadline=1 ! vp8dec ! ximagesink
  sync=false`, one process from the streamer's display to the viewer's at
  the program's bitrate for that size: the same probe figures, the frames
  fpsdisplaysink counted at its ximagesink, and its processor use;
- the same chain with the sound the program also sends beside it: the
  streamer's speaker (its sound server's monitor) through Opus to the
  viewer's sound server;
- that chain with the program's own VP8 settings in place of vp8enc's
  defaults (ours_vp8() below);
- the program's shape without the program: a sender process in the
  streamer's machine (capture, vp8enc deadline=1 at the same bitrate, RTP
  over UDP to the viewer's address on the bridge) and a receiver process in
  the viewer's machine (RTP, vp8dec, ximagesink sync=false), their
  processor use added.
The candidates do not all show as many pictures a second, and a chain that
shows fewer also spends less; so beside the raw processor use each line
gives the processor time per distinct picture the probe saw (ms of one
processor per shown picture), and the summary at the end sets the program
against each reference by that figure and by p50 and p95, as min / median /
max of the rounds' ratios. The load average at the start of each round is
printed beside it. 45 s a candidate gives the p95 from about 1,300 pictures.
The program sizes its encoding by the processors it may run on (two make
its weakest class, whose VP8 encoder takes at most 1024 pixels a side), the
plain chains do not: only runs on the same processor set compare, and only
a run on all of them says what the program costs beside the chains.

Usage (root): bench/e2e_glass_to_glass.py [--binary B] [--probe P]
              [--seconds 45] [--rounds 3] [--size 1920x1080] [--seed N]
"""
import argparse
import os
import random
import re
import subprocess
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

# The program's own bitrate for a picture of this long side (engine/profiles.cpp).
BITRATES = {1920: 6000000, 1600: 5000000, 1280: 4000000, 1024: 3000000}


def parse():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/gui/app/veltrana"))
    parser.add_argument("--probe", default=os.path.join(ROOT, "build/release/bench/ravk_glass_probe"))
    parser.add_argument("--seconds", type=int, default=45)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--seed", type=int, default=None, help="the shuffle's seed (a new one unless told)")
    return parser.parse_args()


ARGS = parse()
os.environ["VELTRANA_BINARY"] = os.path.abspath(ARGS.binary)
import harness  # noqa: E402
import test_e2e  # noqa: E402
from harness import wait_for  # noqa: E402

WIDTH, HEIGHT = (int(v) for v in ARGS.size.split("x"))


def ours_vp8():
    """The properties the program gives vp8enc for this picture on this
    machine (ravelkit/presets.cpp): its speed by processor class, one
    thread per 1920x1080 pixels, and no skipping of near-still blocks."""
    processors = len(os.sched_getaffinity(0))
    cpu_class, limit = 0, 4
    while cpu_class < 7 and processors >= limit:
        cpu_class, limit = cpu_class + 1, limit * 2
    cpu_used = (5, 5, 3, 2, 0)[min(cpu_class, 4)]
    threads = min(-(-WIDTH * HEIGHT // (1920 * 1080)), processors)
    return [f"threads={threads}", "end-usage=1", "min-quantizer=4", "max-quantizer=60", "keyframe-mode=1",
            f"cpu-used={cpu_used}", "error-resilient=1", "multipass-mode=0", "static-threshold=0",
            "token-partitions=2", "buffer-initial-size=150", "buffer-optimal-size=200", "buffer-size=250",
            "lag-in-frames=0"]


class Desk(harness.Machine):
    screen_size = (WIDTH, HEIGHT)

    def start_display(self, number=None):
        # A numbered display, which the plain chain opens from outside the
        # machine: a free number from 300 on, by its lock and socket files.
        number = 300
        while os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
            number += 1
        super().start_display(number)


def load():
    with open("/proc/loadavg") as text:
        return " ".join(text.read().split()[:3])


def ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Window:
    """Processor ticks of some processes from now on."""

    def __init__(self, pids):
        self.pids, self.began = pids, time.monotonic()
        self.start = {pid: ticks(pid) for pid in pids}

    def cpu(self):
        """Percent of one processor per process since the start."""
        elapsed = time.monotonic() - self.began
        hz = os.sysconf("SC_CLK_TCK")
        return {pid: 100.0 * (ticks(pid) - self.start[pid]) / hz / elapsed for pid in self.pids}


def probe(viewer, x, y, bar):
    """(codes, p50, p95) read on the viewer's screen over the run's seconds."""
    out = viewer.run([ARGS.probe, "probe", viewer.display, str(ARGS.seconds), str(x), str(y), str(bar)],
                     check=False, timeout=ARGS.seconds + 30).stdout.decode()
    match = re.search(r"codes (\d+) p50 (\d+) ms p95 (\d+) ms", out)
    return (int(match.group(1)), int(match.group(2)), int(match.group(3))) if match else (0, None, None)


def client_origin(machine, width, height):
    """Where the top-left corner of a visible window of this size stands on the screen."""
    out = machine.run(["xwininfo", "-root", "-tree"], check=False).stdout.decode()
    for line in out.splitlines():
        match = re.search(rf"\s{width}x{height}\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
        if match and "root" not in line.lower():
            return int(match.group(1)), int(match.group(2))
    return None


def plain_frames(log_path):
    """Frames fpsdisplaysink has counted at its sink so far."""
    try:
        with open(log_path, errors="replace") as text:
            found = re.findall(r"last-message = rendered: (\d+),", text.read())
    except FileNotFoundError:
        return None
    return int(found[-1]) if found else None


# The port the two-process chain's receiver listens on in the viewer's
# machine; the program's own sockets take ports the system gives.
RTP_PORT = 5004
RTP_CAPS = "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96"


# The candidates as the summary lists them: the program, then its references.
CANDIDATES = ("veltrana", "plain chain", "plain + sound", "our vp8 + sound", "two processes")


def per_picture(cpu, fps):
    """ms of one processor per shown picture: a percent of one processor
    is 10 ms of it each second."""
    return cpu * 10.0 / fps if fps else None


def line(result):
    p50, p95 = result["p50"], result["p95"]
    shown = f"{p50:4d} / {p95:4d} ms" if p50 is not None else "   - /    - ms"
    fps = result["sink fps"]
    fps_text = f"sink {fps:5.1f} fps  " if fps is not None else "sink     - fps  "
    cpus = " + ".join(f"{who} {value:.0f}%" for who, value in result["cpu"])
    cost = result["ms per picture"]
    cost_text = f"{cost:5.1f} ms/picture" if cost is not None else "    - ms/picture"
    print(f"  {result['name']:15s} p50 / p95 {shown}  {fps_text}probe {result['probe fps']:5.1f} fps  "
          f"CPU {result['cpu total']:4.0f}% ({cpus})  {cost_text}", flush=True)


def measured(name, codes, p50, p95, sink_fps, cpu):
    probe_fps = codes / ARGS.seconds
    total = sum(value for _, value in cpu)
    return {"name": name, "p50": p50, "p95": p95, "sink fps": sink_fps, "probe fps": probe_fps, "cpu": cpu,
            "cpu total": total, "ms per picture": per_picture(total, probe_fps)}


def summary(rounds):
    """Per-round figures, then program / reference ratios as min / median / max of the rounds."""
    print("\nround (load): p50 / p95 ms, probe fps, CPU %, ms/picture per candidate", flush=True)
    for number, (load_text, results) in enumerate(rounds, 1):
        print(f"  {number} ({load_text})", flush=True)
        for result in sorted(results, key=lambda r: CANDIDATES.index(r["name"])):
            cost = result["ms per picture"]
            print(f"    {result['name']:15s} {result['p50']} / {result['p95']} ms  {result['probe fps']:.1f} fps  "
                  f"{result['cpu total']:.0f}%  {'-' if cost is None else f'{cost:.1f}'}", flush=True)

    def ratios(reference, key):
        found = []
        for _, results in rounds:
            by_name = {result["name"]: result for result in results}
            ours, theirs = by_name["veltrana"][key], by_name[reference][key]
            if ours is not None and theirs:
                found.append(ours / theirs)
        if not found:
            return "-"
        return f"{min(found):.2f} / {statistics.median(found):.2f} / {max(found):.2f}"

    print("\nprogram / reference, min / median / max over the rounds (loads "
          + ", ".join(load_text.split()[0] for load_text, _ in rounds) + "):", flush=True)
    print(f"  {'reference':15s} {'p50':>18s}  {'p95':>18s}  {'CPU per picture':>18s}", flush=True)
    for name in CANDIDATES[1:]:
        print(f"  {name:15s} {ratios(name, 'p50'):>18s}  {ratios(name, 'p95'):>18s}  "
              f"{ratios(name, 'ms per picture'):>18s}", flush=True)


class Bench(test_e2e.Scenario):
    def test_glass_to_glass(self):
        network = self.network
        alpha, bravo = (network.machine(name, Desk) for name in ("alpha", "bravo"))
        for machine in (alpha, bravo):
            machine.start_desktop()
        alpha.paint_screen("#ff0000")
        for machine in (alpha, bravo):
            machine.start_program(test_e2e.BINARY)
        for machine in (alpha, bravo):
            self.accept_licence(machine)
        # The list starts on a small size, which depends on the screen's.
        self.settings(alpha, "Streamer", r"\d+x\d+@\d+", re.escape(f"{WIDTH}x{HEIGHT}@30") + ".*")
        self.settings(bravo, "Viewer", r"Smooth", r"Minimum")
        alpha.move_pointer(WIDTH - 1, HEIGHT - 1)
        painter = alpha.spawn("painter", [ARGS.probe, "paint", alpha.display])
        self.addCleanup(painter.terminate)
        bitrate = BITRATES.get(max(WIDTH, HEIGHT), 6000000)
        seed = ARGS.seed if ARGS.seed is not None else int.from_bytes(os.urandom(4), "big")
        shuffle = random.Random(seed)
        print(f"{WIDTH}x{HEIGHT}, 30 fps, {ARGS.seconds} s a candidate, seed {seed}, "
              f"{len(os.sched_getaffinity(0))} processors, binary {test_e2e.BINARY}", flush=True)

        candidates = [  # in CANDIDATES' order
            lambda n: self.program(alpha, bravo),
            lambda n: self.plain_chain(alpha, bravo, bitrate, n, sound=False),
            lambda n: self.plain_chain(alpha, bravo, bitrate, n, sound=True),
            lambda n: self.plain_chain(alpha, bravo, bitrate, n, sound=True, ours=True),
            lambda n: self.two_processes(alpha, bravo, bitrate, n),
        ]
        rounds = []
        for round_number in range(1, ARGS.rounds + 1):
            order = list(range(len(candidates)))
            shuffle.shuffle(order)
            load_text = load()
            print(f"round {round_number}, load {load_text}, order: "
                  + ", ".join(CANDIDATES[index] for index in order), flush=True)
            results = []
            for index in order:
                results.append(candidates[index](round_number))
                line(results[-1])
            rounds.append((load_text, results))
        summary(rounds)

    def program(self, alpha, bravo):
        """The two programs, the viewer's picture full screen."""
        window, _ = self.watch(bravo, alpha)
        full = self.press(bravo, window, "f", lambda: bravo.geometry(window)[2:] == (WIDTH, HEIGHT))
        self.assertTrue(full, "f does not make the picture full screen")
        bravo.move_pointer(WIDTH - 1, HEIGHT - 1)
        time.sleep(2)
        streamer, viewer = alpha.processes["veltrana"].pid, bravo.processes["veltrana"].pid
        cpu = Window([streamer, viewer])
        codes, p50, p95 = probe(bravo, 0, 0, 24)
        use = cpu.cpu()
        bravo.close_window(window)
        self.assertTrue(wait_for(lambda: not bravo.windows(self.playback_title(alpha)), 20),
                        "the playback window did not close")
        return measured("veltrana", codes, p50, p95, None, [("streamer", use[streamer]), ("viewer", use[viewer])])

    def measure_chain(self, bravo, name, log_path, processes):
        """Probe figures, sink frame rate and processor use of a chain whose
        sink logs its count to `log_path`, once it shows pictures."""
        self.assertTrue(wait_for(lambda: plain_frames(log_path), 30), f"the {name} shows no pictures")
        origin = wait_for(lambda: client_origin(bravo, WIDTH, HEIGHT), 10)
        self.assertIsNotNone(origin, f"no window of the {name}")
        time.sleep(2)
        cpu = Window([pid for _, pid in processes])
        before, began = plain_frames(log_path), time.monotonic()
        codes, p50, p95 = probe(bravo, origin[0], origin[1], 24)
        after, ended = plain_frames(log_path), time.monotonic()
        use = cpu.cpu()
        return measured(name, codes, p50, p95, (after - before) / (ended - began),
                        [(who, use[pid]) for who, pid in processes])

    def end_chain(self, bravo, processes):
        for process in processes:
            process.terminate()
            process.wait()
        # Its window gone before the next chain's is looked for.
        wait_for(lambda: client_origin(bravo, WIDTH, HEIGHT) is None, 10)

    def plain_chain(self, alpha, bravo, bitrate, round_number, sound, ours=False):
        """The plain chain from alpha's display to bravo's; with `sound`, also
        alpha's speaker through Opus to bravo's, as the program sends it;
        with `ours`, vp8enc set up as the program sets it up."""
        name = ("our vp8 + sound" if ours else "plain + sound") if sound else "plain chain"
        suffix = ("-sound" if sound else "") + ("-ours" if ours else "")
        log_path = os.path.join(bravo.folder, "logs", f"plain-{round_number}{suffix}.log")
        command = ["gst-launch-1.0", "-v", "ximagesrc", f"display-name={alpha.display}", "use-damage=false", "!",
                   "video/x-raw,framerate=30/1", "!", "videoconvert", "!", "vp8enc", "deadline=1",
                   f"target-bitrate={bitrate}", *(ours_vp8() if ours else []), "!", "vp8dec", "!", "videoconvert",
                   "!", "fpsdisplaysink",
                   "text-overlay=false", "sync=false", "fps-update-interval=500",
                   f"video-sink=ximagesink display={bravo.display} sync=false"]
        if sound:
            command += ["pulsesrc", f"server={alpha.env['PULSE_SERVER']}", "device=speaker.monitor", "!",
                        "audioconvert", "!", "audioresample", "!", "opusenc", "!", "opusdec", "!", "audioconvert",
                        "!", "pulsesink", f"server={bravo.env['PULSE_SERVER']}", "sync=false"]
        with open(log_path, "wb") as out:
            chain = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env=dict(bravo.env))
        try:
            return self.measure_chain(bravo, name, log_path, [("process", chain.pid)])
        finally:
            self.end_chain(bravo, [chain])

    def two_processes(self, alpha, bravo, bitrate, round_number):
        """The program's shape without the program: capture and encoding in
        the streamer's machine, RTP over UDP across the bridge, decoding and
        drawing in the viewer's machine. udpsink does not wait for the
        buffers' times (sync=false) and the jitter buffer holds nothing back
        (latency=0), as the program's viewer with "no buffer" does not."""
        log_path = os.path.join(bravo.folder, "logs", f"two-{round_number}.log")
        with open(log_path, "wb") as out:
            receiver = bravo.spawn(f"two-receiver-{round_number}", [
                "gst-launch-1.0", "-v", "udpsrc", f"port={RTP_PORT}", f"caps={RTP_CAPS}", "!",
                "rtpjitterbuffer", "latency=0", "!", "rtpvp8depay", "!", "vp8dec", "!", "videoconvert", "!",
                "fpsdisplaysink", "text-overlay=false", "sync=false", "fps-update-interval=500",
                f"video-sink=ximagesink display={bravo.display} sync=false"], stdout=out, stderr=subprocess.STDOUT)
        sender = alpha.spawn(f"two-sender-{round_number}", [
            "gst-launch-1.0", "ximagesrc", f"display-name={alpha.display}", "use-damage=false", "!",
            "video/x-raw,framerate=30/1", "!", "videoconvert", "!", "vp8enc", "deadline=1",
            f"target-bitrate={bitrate}", "!", "rtpvp8pay", "!", "udpsink", f"host={bravo.address}",
            f"port={RTP_PORT}", "sync=false"])
        try:
            return self.measure_chain(bravo, "two processes", log_path,
                                      [("sender", sender.pid), ("receiver", receiver.pid)])
        finally:
            self.end_chain(bravo, [sender, receiver])


if __name__ == "__main__":
    import unittest
    reason = harness.skip_reason()
    for path in (test_e2e.BINARY, ARGS.probe):
        if reason is None and not os.access(path, os.X_OK):
            reason = f"no {path} (build it: cmake -DVELTRANA_BUILD_BENCH=ON, targets veltrana ravk_glass_probe)"
    if reason:
        sys.exit(f"cannot run: {reason}")
    suite = unittest.TestSuite([Bench("test_glass_to_glass")])
    result = unittest.TextTestRunner(verbosity=0, stream=sys.stderr).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
