#include "gtk_env.h"

#include <gtk/gtk.h>
#include <gtkmm/main.h>
// Xlib after gtkmm: its macros clash with gtkmm names.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "xvfb.h"

namespace {

pid_t g_xvfb = 0;

void stop_xvfb()
{
    if (g_xvfb <= 0) return;
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
    g_xvfb = 0;
}

std::string start_xvfb()
{
    const char *screen = getenv("PI_TEST_SCREEN");
    if (screen == nullptr || screen[0] == '\0') screen = "1024x768x24";
    const std::string name = testsupport::xvfb_start({"-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, &g_xvfb);
    atexit(stop_xvfb);
    if (name.empty()) {
        stop_xvfb();
        return "Xvfb is not installed or did not start";
    }
    Display *d = XOpenDisplay(name.c_str());
    if (d == nullptr) return "Xvfb started but refuses connections";
    XCloseDisplay(d);
    setenv("DISPLAY", name.c_str(), 1);
    return "";
}

}  // namespace

void pi_test_gtkmm_wrappers()
{
    static const bool done = [] {
        Gtk::Main::init_gtkmm_internals();
        return true;
    }();
    (void)done;
}

std::string pi_test_gtk_start()
{
    static const std::string why = [] {
        // No accessibility bridge: it would look for a session bus and
        // start one through dbus-launch.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        std::string x = start_xvfb();
        if (!x.empty()) return x;
        // X resources a suite asks for (Xft.dpi, say) must be on the server
        // before GDK opens the display: it reads them once.
        if (const char *resources = getenv("PI_TEST_X_RESOURCES"); resources != nullptr && resources[0] != '\0') {
            FILE *xrdb = popen("xrdb -merge -", "w");
            if (xrdb == nullptr) return std::string("xrdb did not start");
            fputs(resources, xrdb);
            if (pclose(xrdb) != 0) return std::string("xrdb refused the resources");
        }
        if (!gtk_init_check(nullptr, nullptr)) return std::string("gtk_init failed on the private display");
        pi_test_gtkmm_wrappers();
        return std::string();
    }();
    return why;
}

void pi_test_iterate_once(int wait_ms)
{
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
}

// Fontconfig keeps the font patterns Pango asked for until FcFini, which no
// one calls; Pango's font map lives for the process. Our code allocates
// none of them. (What GLib's constructor allocates is left out by
// tests/library_leaks.cpp.)
//
// The suites run with the fast unwinder: the slow one, which walks through
// GLib and GTK (built without frame pointers) at every allocation, took
// about half of a suite's processor time. A leak of memory that GLib
// allocated for us then shows only g_malloc; ASAN_OPTIONS=
// fast_unwind_on_malloc=0 shows the rest.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
