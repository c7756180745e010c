// A private X server and PulseAudio server for the device tests.
//
// Xvfb runs on a free display with two screens (1280x720 and 800x600) and
// RandR; PulseAudio runs with its own runtime folder and socket, two null
// sinks ("sink_a", "sink_b") and a null source ("mic") as the default
// source, so that the default is not a monitor. Both are started once per
// test program, DISPLAY and PULSE_SERVER point at them, and both are
// stopped at exit. Tests skip when a binary is missing.
#pragma once

#include <cstdint>
#include <string>

// Empty when both servers run; else why they do not.
std::string ravk_test_desktop_start();
void ravk_test_desktop_stop();

// Stops the private sound server (SIGSTOP) or lets it go on, as a machine
// too busy to run it would; false when it does not run.
bool ravk_test_sound_server_hold(bool held);

// Runs a shell command; its standard output, and its exit status in *status.
std::string ravk_test_run(const std::string &command, int *status = nullptr);

// Centre pixel (0xRRGGBB) of one frame read from an X window or a screen,
// given as ximagesrc properties ("xid=N", "display-name=:N.S"); all bits set
// when nothing was read. The pointer is left out: Xvfb keeps it at the
// screen's centre, where any window covering it would read back as the
// pointer's black. The reader runs in its own process (see below).
uint32_t ravk_test_centre_pixel(const std::string &source);

// A red override-redirect window over the whole default screen of the
// display ("host:N.S"), mapped and synced, or made but left unmapped for
// ravk_test_window_show; NULL when it cannot be made.
//
// Open it before a capture starts in this process: ximagesrc grabs the X
// server for each frame, and Xlib holds its process-wide lock while it
// connects to a server. A connection opened here during a capture could
// take that lock and wait for the grabbed server, while the capture waited
// for the lock to finish its frame and release the grab: both, and the
// server, stopped for good.
struct RavkTestWindow;
RavkTestWindow *ravk_test_paint_screen(const char *display_name, bool mapped = true);
void ravk_test_window_show(RavkTestWindow *window);
void ravk_test_window_destroy(RavkTestWindow *window);
