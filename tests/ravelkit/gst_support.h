// Test support for the GStreamer suites: one GStreamer start per process with
// both elements registered statically, as the program does.
#pragma once

#include <gst/gst.h>

#include <cmath>

// Initialises GStreamer once, registers "liverate" and "libyuv" and guards
// the X elements' connections, as the program does; false when one of them
// was refused.
bool ravk_test_gst_setup();

// Sets "name=value name=value ..." on an object as gst-launch would.
void ravk_test_set_properties(GObject *object, const char *properties);

// What a "level" element posting messages reported on its pipeline's bus.
struct RavkTestLevel {
    int reports = 0;
    double loudest = -200;  // the highest RMS of any channel, dB
};

// Reads the level reports waiting on `meter`'s bus, then goes on waiting
// (up to the tests' bound) while fewer than `reports` came or none was
// louder than `above`. Each report covers the element's interval of sound.
RavkTestLevel ravk_test_level(GstElement *meter, int reports = 0, double above = -INFINITY);
