#include "desktop_env.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "child_process.h"
#include "wait.h"
#include "xvfb.h"

extern char **environ;

// The sound server's client library and the device providers that talk to
// it keep allocations past their stop (see the suppressions of
// gst_support.cpp), and are built without frame pointers: only the slow
// unwinder reaches the library frames that the suppressions name. Weak: a
// suite's own choice stands.
extern "C" __attribute__((weak)) const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=8";
}

namespace {

pid_t g_xvfb = 0;
pid_t g_pulse = 0;
std::string g_pulse_dir;

bool have(const char *binary) { return ravk_test_run(std::string("command -v ") + binary + " >/dev/null && echo y") == "y\n"; }

// The servers get two seconds to end on SIGTERM before they are killed.
void stop(pid_t *pid)
{
    child_stop(*pid, SIGTERM, 2000);
    *pid = 0;
}

std::string start_xvfb()
{
    // -noreset: by default the server resets whenever its last client
    // leaves, dropping what tests painted, and a client that connects
    // during the reset can wait for it.
    const std::string name =
        testsupport::xvfb_start({"-screen", "0", "1280x720x24", "-screen", "1", "800x600x24", "+extension", "RANDR",
                                 "-nolisten", "tcp", "-noreset"},
                                &g_xvfb);
    if (name.empty()) return g_xvfb == 0 ? "Xvfb did not start" : "Xvfb did not come up";
    setenv("DISPLAY", name.c_str(), 1);
    Display *d = XOpenDisplay(nullptr);
    if (d == nullptr) return "Xvfb started but refuses connections";
    XCloseDisplay(d);
    return "";
}

std::string start_pulse()
{
    char dir[] = "/tmp/ravk-pa-XXXXXX";
    if (mkdtemp(dir) == nullptr) return "no runtime folder for PulseAudio";
    g_pulse_dir = dir;
    const std::string sock = g_pulse_dir + "/pa.sock";
    ChildOptions quiet;
    quiet.out = quiet.err = ChildOptions::kQuiet;
    quiet.env = {"XDG_RUNTIME_DIR=" + g_pulse_dir, "PULSE_RUNTIME_PATH=" + g_pulse_dir + "/pulse", "HOME=" + g_pulse_dir};
    g_pulse = child_spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                     "--load=module-native-protocol-unix socket=" + sock + " auth-anonymous=1",
                     "--load=module-null-sink sink_name=sink_a", "--load=module-null-sink sink_name=sink_b",
                           "--load=module-null-source source_name=mic"},
                          quiet);
    if (g_pulse <= 0) {
        g_pulse = 0;
        return "pulseaudio did not start";
    }
    setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
    // Our own clients must not autospawn or look at the user's server.
    setenv("PULSE_RUNTIME_PATH", (g_pulse_dir + "/client").c_str(), 1);
    if (!wait_until([] {
            int status = -1;
            ravk_test_run("pactl info >/dev/null 2>&1", &status);
            return status == 0;
        }))
        return "PulseAudio did not come up";
    int status = -1;
    ravk_test_run("pactl set-default-source mic", &status);
    return status == 0 ? "" : "cannot make the null source the default";
}

}  // namespace

bool ravk_test_sound_server_hold(bool held) { return g_pulse > 0 && kill(g_pulse, held ? SIGSTOP : SIGCONT) == 0; }

std::string ravk_test_run(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string ravk_test_desktop_start()
{
    static const std::string why = [] {
        for (const char *b : {"Xvfb", "pulseaudio", "pactl"})
            if (!have(b)) return std::string(b) + " is not installed (scripts/install-deps.sh)";
        std::string x = start_xvfb();
        std::string p = x.empty() ? start_pulse() : std::string();
        atexit(ravk_test_desktop_stop);
        return x.empty() ? p : x;
    }();
    return why;
}

void ravk_test_desktop_stop()
{
    stop(&g_pulse);
    stop(&g_xvfb);
    if (!g_pulse_dir.empty()) ravk_test_run("rm -rf '" + g_pulse_dir + "'");
    g_pulse_dir.clear();
}

uint32_t ravk_test_centre_pixel(const std::string &source)
{
    // The frame reduced to 3x3 pixels: the middle one is the centre's colour.
    // The time-out only guards against a hang, so it is far from a busy
    // machine's start of the tool.
    const std::string bytes = ravk_test_run(
        "timeout 120 gst-launch-1.0 -q ximagesrc " + source +
        " use-damage=false show-pointer=false num-buffers=1 ! videoconvert ! videoscale ! "
        "video/x-raw,format=RGBx,width=3,height=3 ! fdsink fd=1 2>/dev/null");
    if (bytes.size() != 36) return 0xFFFFFFFF;
    const auto *px = reinterpret_cast<const uint8_t *>(bytes.data()) + 12 + 4;
    return uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
}

struct RavkTestWindow {
    Display *display;
    Window window;
};

RavkTestWindow *ravk_test_paint_screen(const char *display_name, bool mapped)
{
    Display *dpy = XOpenDisplay(display_name);
    if (dpy == nullptr) return nullptr;
    const int s = DefaultScreen(dpy);
    XColor red{};
    red.red = 0xFFFF;
    red.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(dpy, DefaultColormap(dpy, s), &red)) {
        XCloseDisplay(dpy);
        return nullptr;
    }
    // Override-redirect: no window manager decides where it goes.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = red.pixel;
    Window w = XCreateWindow(dpy, RootWindow(dpy, s), 0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    auto *window = new RavkTestWindow{dpy, w};
    if (mapped) ravk_test_window_show(window);
    return window;
}

void ravk_test_window_show(RavkTestWindow *window)
{
    XMapRaised(window->display, window->window);
    XSync(window->display, False);
}

void ravk_test_window_destroy(RavkTestWindow *window)
{
    if (window == nullptr) return;
    XDestroyWindow(window->display, window->window);
    XCloseDisplay(window->display);
    delete window;
}
