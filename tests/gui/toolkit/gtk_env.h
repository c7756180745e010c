// GTK for the toolkit tests: a private Xvfb, started once per test program
// and stopped at exit, with gtk_init and gtkmm's wrappers on it.
#pragma once

#include <string>

// pump_until, the waits on the default main context.
#include "wait.h"

// Empty when GTK runs on the private display; else why it does not (the
// caller skips). Starts the server on the first call only, with the X
// resources in PI_TEST_X_RESOURCES (xrdb syntax) when that is set, and a
// screen of PI_TEST_SCREEN (Xvfb's WxHxD) when that is set, else 1024x768.
std::string pi_test_gtk_start();

// gtkmm's wrappers without a display: enough for pixbufs and cairo.
void pi_test_gtkmm_wrappers();

// One pass over the default main context; sleeps wait_ms when nothing ran.
void pi_test_iterate_once(int wait_ms);
