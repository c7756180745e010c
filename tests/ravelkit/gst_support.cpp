#include "gst_support.h"

#include <algorithm>
#include <gst/base/gstbasesink.h>

#include "core/tsan.h"
#include "ravelkit/cast_source.h"
#include "ravelkit/consumer.h"
#include "ravelkit/gst/gstlibyuv.h"
#include "ravelkit/gst/gstliverate.h"
#include "ravelkit/x11_guard.h"
#include "wait.h"

bool ravk_test_gst_setup()
{
    static const bool ok = [] {
        gst_init(nullptr, nullptr);
        return gst_plugin_liverate_register() && gst_plugin_libyuv_register() && ravk_cast_source_register() &&
               ravk_x11_guard_install() == 0;
    }();
    return ok;
}

void ravk_test_set_properties(GObject *object, const char *properties)
{
    gchar **pairs = g_strsplit(properties, " ", -1);
    for (gchar **p = pairs; *p; p++) {
        gchar **kv = g_strsplit(*p, "=", 2);
        if (kv[0] && kv[1]) gst_util_set_object_arg(object, kv[0], kv[1]);
        g_strfreev(kv);
    }
    g_strfreev(pairs);
}

RavkTestLevel ravk_test_level(GstElement *meter, int reports, double above)
{
    RavkTestLevel level;
    GstBus *bus = gst_element_get_bus(meter);
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(kWaitMs) * 1000;
    for (;;) {
        GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT);
        const gint64 left = end - g_get_monotonic_time();
        if (m == nullptr && (level.reports < reports || level.loudest <= above) && left > 0)
            m = gst_bus_timed_pop_filtered(bus, left * GST_USECOND, GST_MESSAGE_ELEMENT);
        if (m == nullptr) break;
        const GstStructure *s = gst_message_get_structure(m);
        if (gst_structure_has_name(s, "level")) {
            ++level.reports;
            auto *values = static_cast<GValueArray *>(g_value_get_boxed(gst_structure_get_value(s, "rms")));
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            for (guint i = 0; i < values->n_values; ++i)
                level.loudest = std::max(level.loudest, g_value_get_double(g_value_array_get_nth(values, i)));
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    return level;
}

RavkTestLevel ravk_test_play_until_heard(GstElement *meter, size_t count, const std::function<void(size_t)> &push,
                                         double above)
{
    RavkTestLevel heard;
    for (size_t i = 0; i < count; ++i) {
        push(i);
        g_usleep(20000);  // the sender's pace, not a wait for the meter
        if (i >= 150 && i % 25 == 0 && heard.add(ravk_test_level(meter), above)) return heard;
    }
    // The monitor hears the sink a little after the pushes.
    heard.add(ravk_test_level(meter, 0, above), above);
    return heard;
}

GstElement *ravk_test_meter(const char *device)
{
    const std::string launch = std::string("pulsesrc device=") + device +
                               " ! audioconvert ! level interval=100000000 post-messages=true ! fakesink";
    GstElement *meter = gst_parse_launch(launch.c_str(), nullptr);
    if (meter != nullptr) gst_element_set_state(meter, GST_STATE_PLAYING);
    return meter;
}

std::string ravk_test_opus_tone(int frames)
{
    return "audiotestsrc wave=sine freq=440 volume=0.5 num-buffers=" + std::to_string(frames) +
           " ! audio/x-raw,rate=48000,channels=2 ! opusenc frame-size=20 ! appsink name=out sync=false";
}

RavkTestSinkWatch::RavkTestSinkWatch(GstElement *sink)
{
    if (sink == nullptr || !GST_IS_BASE_SINK(sink)) return;
    pad_ = gst_element_get_static_pad(sink, "sink");
    // A sink already playing calls the probe on its streaming thread, which
    // learns of it under the pad's lock, a GLib one the race detector cannot
    // see: the counts made here are released to it (src/core/tsan.h).
    CORE_TSAN_RELEASE(this);
    if (pad_ != nullptr) probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
}

RavkTestSinkWatch::~RavkTestSinkWatch()
{
    if (pad_ == nullptr) return;
    if (probe_ != 0) gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
}

GstPadProbeReturn RavkTestSinkWatch::on_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer user)
{
    auto *self = static_cast<RavkTestSinkWatch *>(user);
    CORE_TSAN_ACQUIRE(self);
    self->buffers_.fetch_add(1);
    GstElement *sink = GST_PAD_PARENT(pad) != nullptr ? GST_ELEMENT(GST_PAD_PARENT(pad)) : nullptr;
    int64_t lateness = 0;
    if (!ravk_consumer_arrival_lateness(pad, GST_PAD_PROBE_INFO_BUFFER(info), sink, &lateness, nullptr))
        return GST_PAD_PROBE_OK;
    lateness -= gst_base_sink_get_ts_offset(GST_BASE_SINK(sink));
    if (lateness > 0) self->late_.fetch_add(1);
    int64_t latest = self->latest_.load();
    while (lateness > latest && !self->latest_.compare_exchange_weak(latest, lateness)) {
    }
    return GST_PAD_PROBE_OK;
}

std::string RavkTestSinkWatch::report() const
{
    if (pad_ == nullptr) return "no sink watched";
    std::string out = std::to_string(buffers_.load()) + " buffers reached the sink, " + std::to_string(late_.load()) +
                      " of them late";
    const int64_t latest = latest_.load();
    if (latest != INT64_MIN) out += " (the latest by " + std::to_string(latest / 1000000) + " ms)";
    return out;
}

// GLib's library constructor allocates its first quark block when the
// library is loaded; GLib abandons it, on purpose, when the quark table grows
// during gst_init. Only allocations made by shared-library constructors and
// the plug-in leaks named below are listed; our code runs none of them.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_dl_init\n"
           // Plug-ins' own leaks, seen with GStreamer 1.22: the PulseAudio
           // device provider drops pending libpulse operations when it
           // stops, the Vulkan provider its probe error texts, and ximagesrc
           // its "display-name".
           "leak:libpulse.so\n"
           "leak:libgstvulkan\n"
           "leak:libgstximagesrc.so\n";
}

