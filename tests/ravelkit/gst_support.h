// Test support for the GStreamer suites: one GStreamer start per process with
// both elements registered statically, as the program does.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>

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

    // Adds a later reading; true when the whole is louder than `above`.
    bool add(const RavkTestLevel &later, double above)
    {
        reports += later.reports;
        loudest = loudest > later.loudest ? loudest : later.loudest;
        return loudest > above;
    }
};

// Reads the level reports waiting on `meter`'s bus, then goes on waiting
// (up to the tests' bound) while fewer than `reports` came or none was
// louder than `above`. Each report covers the element's interval of sound.
RavkTestLevel ravk_test_level(GstElement *meter, int reports = 0, double above = -INFINITY);

// Calls push(i) for i from 0 to count - 1, 20 ms apart as a live sender
// does, until the meter has heard something louder than `above` (looked at
// from the 150th on), then waits for the meter a while after the last.
// What it heard. A sound server can take seconds to start a playback, on a
// busy machine more, and what waited for it comes too late to play: the
// sound goes on until it is heard.
RavkTestLevel ravk_test_play_until_heard(GstElement *meter, size_t count, const std::function<void(size_t)> &push,
                                         double above);

// A playing pipeline that meters the PulseAudio source `device` (a sink's
// monitor) with a "level" element reporting every 100 ms. The caller sets
// it to NULL and unrefs it.
GstElement *ravk_test_meter(const char *device);

// The launch line of `frames` 20 ms Opus frames of a 440 Hz tone, stereo at
// 48 kHz, into an appsink named "out".
std::string ravk_test_opus_tone(int frames);

// Counts the buffers that reach a clocked sink and how late they come
// there (the sink's running time on arrival less the time it plays them
// at, its latency and offset included; above 0 an audio sink drops them),
// for a failure message that tells a silent sink from a deaf meter.
class RavkTestSinkWatch {
public:
    explicit RavkTestSinkWatch(GstElement *sink);
    ~RavkTestSinkWatch();
    RavkTestSinkWatch(const RavkTestSinkWatch &) = delete;
    RavkTestSinkWatch &operator=(const RavkTestSinkWatch &) = delete;

    std::string report() const;

private:
    static GstPadProbeReturn on_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer user);

    GstPad *pad_ = nullptr;
    gulong probe_ = 0;
    std::atomic<uint64_t> buffers_{0};
    std::atomic<uint64_t> late_{0};
    std::atomic<int64_t> latest_{INT64_MIN};  // the most late (ns) of any buffer
};
