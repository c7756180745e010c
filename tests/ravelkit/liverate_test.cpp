// The "liverate" element in a GstHarness. A GstTestClock stands in for the
// system clock, so every repeat tick is cranked by the test, never waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "gst_support.h"
#include "wait.h"
#include "ravelkit/gst/gstliverate.h"

// Last: the check framework defines short macros (fail, ...) that would
// clash with the standard library's headers.
#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>

namespace {

constexpr GstClockTime MS = GST_MSECOND;

class LiveRate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ravk_test_gst_setup()); }

    void SetUp() override
    {
        // Start away from 0 so a stored time of 0 cannot pass for "unset".
        clock_ = GST_TEST_CLOCK(gst_test_clock_new_with_start_time(GST_SECOND));
        gst_system_clock_set_default(GST_CLOCK(clock_));
    }
    void TearDown() override
    {
        if (h_) gst_harness_teardown(h_);
        gst_system_clock_set_default(nullptr);
        gst_object_unref(clock_);
    }

    void start(const char *properties)
    {
        h_ = gst_harness_new("liverate");
        ravk_test_set_properties(G_OBJECT(h_->element), properties);
        gst_harness_set_src_caps_str(h_, "video/x-raw,format=I420,width=16,height=16,framerate=30/1");
    }

    GstFlowReturn push(GstClockTime pts)
    {
        GstBuffer *buf = gst_harness_create_buffer(h_, 384);
        GST_BUFFER_PTS(buf) = pts;
        return gst_harness_push(h_, buf);
    }

    std::vector<GstClockTime> pulled()
    {
        std::vector<GstClockTime> out;
        while (GstBuffer *b = gst_harness_try_pull(h_)) {
            out.push_back(GST_BUFFER_PTS(b));
            gst_buffer_unref(b);
        }
        return out;
    }

    GstTestClock *clock_ = nullptr;
    GstHarness *h_ = nullptr;
};

// The upper rate passes each frame at or after the next slot, which moves on
// by one interval (33.3 ms) per passed frame.
TEST_F(LiveRate, MaxRateDropsToTheSchedule)
{
    start("max-framerate=30/1");
    std::vector<GstClockTime> expected;
    for (GstClockTime t = 0; t <= 200 * MS; t += 10 * MS) {
        GstFlowReturn ret = push(t);
        ASSERT_EQ(ret, GST_FLOW_OK);
    }
    EXPECT_EQ(pulled(), (std::vector<GstClockTime>{0, 40 * MS, 70 * MS, 100 * MS, 140 * MS, 170 * MS, 200 * MS}));
}

TEST_F(LiveRate, WithoutRatesEveryFramePasses)
{
    start("");
    push(GST_CLOCK_TIME_NONE);
    for (GstClockTime t = 0; t < 50 * MS; t += 1 * MS) push(t);
    EXPECT_EQ(pulled().size(), 51u);
}

// Jumps: forward, the first frame re-anchors the schedule; back, frames wait
// for the next slot; after a flush the schedule starts over.
TEST_F(LiveRate, ScheduleFollowsJumpsAndRestartsAfterFlush)
{
    start("max-framerate=10/1");
    push(0);
    push(100 * MS);
    push(10 * GST_SECOND + 5 * MS);
    push(10 * GST_SECOND + 50 * MS);
    push(10 * GST_SECOND + 105 * MS);
    EXPECT_EQ(pulled(), (std::vector<GstClockTime>{0, 100 * MS, 10 * GST_SECOND + 5 * MS, 10 * GST_SECOND + 105 * MS}));

    push(1 * GST_SECOND);  // jumped back in-stream: before the next slot
    EXPECT_TRUE(pulled().empty());

    ASSERT_TRUE(gst_harness_push_event(h_, gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(h_, gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h_, gst_event_new_segment(&segment)));
    push(0);
    EXPECT_EQ(pulled(), (std::vector<GstClockTime>{0}));
}

// A source that stops: the first tick sees the last frame counted, every later
// tick repeats it with its timestamp moved on by the time since it arrived,
// and frames that come again end the repeats.
TEST_F(LiveRate, MinRateRepeatsTheLastFrame)
{
    start("min-framerate=5/1");
    push(0);
    push(33 * MS);
    EXPECT_EQ(pulled().size(), 2u);
    const GstClockTime arrived = gst_clock_get_time(GST_CLOCK(clock_));

    std::vector<GstClockTime> ticks;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(gst_test_clock_crank(clock_));
        ticks.push_back(gst_clock_get_time(GST_CLOCK(clock_)));
    }
    EXPECT_EQ(pulled(), (std::vector<GstClockTime>{33 * MS + ticks[1] - arrived, 33 * MS + ticks[2] - arrived}));
    EXPECT_EQ(ticks[1] - ticks[0], 200 * MS);

    push(700 * MS);
    pulled();
    ASSERT_TRUE(gst_test_clock_crank(clock_));
    EXPECT_TRUE(pulled().empty());
}

TEST_F(LiveRate, TimerFollowsStateAndProperty)
{
    start("min-framerate=5/1");
    EXPECT_EQ(gst_test_clock_peek_id_count(clock_), 1u);
    g_object_set(h_->element, "min-framerate", 5, 1, nullptr);
    EXPECT_EQ(gst_test_clock_peek_id_count(clock_), 1u) << "setting the rate again replaces the timer";

    // In PAUSED a prerolling sink would block the clock thread: no push.
    push(0);
    pulled();
    ASSERT_EQ(gst_element_set_state(h_->element, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(gst_test_clock_crank(clock_));
    EXPECT_TRUE(pulled().empty());

    ASSERT_EQ(gst_element_set_state(h_->element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(gst_test_clock_peek_id_count(clock_), 0u);
    ASSERT_EQ(gst_element_set_state(h_->element, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(gst_test_clock_peek_id_count(clock_), 1u) << "a restarted pipeline keeps its lower rate";

    g_object_set(h_->element, "min-framerate", 0, 1, nullptr);
    EXPECT_EQ(gst_test_clock_peek_id_count(clock_), 0u) << "0/1 stops the repeats";
}

// A screen cast sends frames only when its picture changes: a new capture of
// a key that gets no frame of its own starts with the key's kept picture, in
// the format it negotiated, whether the capture that kept it still runs or
// has ended. A capture of another key or format gets none. Keeping costs no
// copy per frame: only a capture that takes the picture copies it.
TEST_F(LiveRate, NewCaptureOfAStillSourceStartsWithTheKeptPicture)
{
    const struct {
        const char *purpose;
        const char *key;
        const char *caps;
        bool first_ended;
        bool shown;
    } cases[] = {
        {"first capture still runs", "cast-1", "width=16,height=16", false, true},
        {"first capture ended", "cast-1", "width=16,height=16", true, true},
        {"another cast", "cast-2", "width=16,height=16", true, false},
        {"another size", "cast-1", "width=32,height=16", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        gst_liverate_forget_kept_pictures();
        GstHarness *first = gst_harness_new("liverate");
        ravk_test_set_properties(G_OBJECT(first->element), "min-framerate=5/1 picture-key=cast-1");
        gst_harness_set_src_caps_str(first, "video/x-raw,format=I420,width=16,height=16,framerate=0/1");
        const guint64 copies = gst_liverate_kept_picture_copies();
        for (int i = 0; i < 50; i++) {
            GstBuffer *frame = gst_harness_create_buffer(first, 384);
            gst_buffer_memset(frame, 0, guint8(i), 384);
            GST_BUFFER_PTS(frame) = i * 16 * MS;
            ASSERT_EQ(gst_harness_push(first, frame), GST_FLOW_OK);
        }
        EXPECT_EQ(gst_liverate_kept_picture_copies(), copies) << "a moving source was copied for keeping";
        if (c.first_ended) {
            gst_harness_teardown(first);
            first = nullptr;
        }

        std::string properties = std::string("min-framerate=5/1 picture-key=") + c.key;
        start(properties.c_str());
        gst_harness_set_src_caps_str(h_, (std::string("video/x-raw,format=I420,framerate=0/1,") + c.caps).c_str());
        // Ticks of both captures' timers, 200 ms apart, until well past the half second a new one waits.
        GstBuffer *shown = nullptr;
        for (int i = 0; i < 12 && shown == nullptr; i++) {
            ASSERT_TRUE(gst_test_clock_crank(clock_));
            shown = gst_harness_try_pull(h_);
        }
        EXPECT_EQ(shown != nullptr, c.shown);
        if (shown != nullptr) {
            EXPECT_EQ(gst_buffer_memcmp(shown, 383, "\x31", 1), 0) << "not the last frame of the first capture";
            EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(shown));
            EXPECT_EQ(gst_liverate_kept_picture_copies(), copies + 1);
            gst_buffer_unref(shown);
            // From there on it is this capture's own last frame, repeated at the lower rate.
            GstBuffer *again = nullptr;
            for (int i = 0; i < 6 && again == nullptr; i++) {
                ASSERT_TRUE(gst_test_clock_crank(clock_));
                again = gst_harness_try_pull(h_);
            }
            ASSERT_NE(again, nullptr);
            gst_buffer_unref(again);
        }
        gst_harness_teardown(h_);
        h_ = nullptr;
        if (first != nullptr) gst_harness_teardown(first);
    }
    gst_liverate_forget_kept_pictures();
}

// The watcher of a screen cast keeps each frame it gets under the cast's key:
// a capture that starts after the screen changed starts with the change,
// never with the picture from before it; a cast whose grant ended leaves
// nothing to start with. A picture that a change the source holds back may
// yet overtake is not taken before the watcher says it may be.
TEST_F(LiveRate, NewCaptureStartsWithTheWatchersNewestPicture)
{
    const struct {
        const char *purpose;
        bool forgotten;
        GstClockTime usable_after;  // after it was kept; NONE: at once
        int shown;                  // first byte of the picture the capture starts with; -1 none
    } cases[] = {
        {"a change after the first picture", false, GST_CLOCK_TIME_NONE, 0x22},
        {"the grant ended", true, GST_CLOCK_TIME_NONE, -1},
        {"a picture that may yet be overtaken", false, 1500 * GST_MSECOND, 0x22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        gst_liverate_forget_kept_pictures();
        GstCaps *caps = gst_caps_from_string("video/x-raw,format=I420,width=16,height=16,framerate=0/1");
        const GstClockTime kept = gst_clock_get_time(GST_CLOCK(clock_));
        const GstClockTime usable =
            GST_CLOCK_TIME_IS_VALID(c.usable_after) ? kept + c.usable_after : GST_CLOCK_TIME_NONE;
        for (guint8 fill : {guint8(0x11), guint8(0x22)}) {
            GstBuffer *frame = gst_buffer_new_allocate(nullptr, 384, nullptr);
            gst_buffer_memset(frame, 0, fill, 384);
            gst_liverate_keep_picture("cast-4", frame, gst_caps_ref(caps), kept, usable);
        }
        gst_caps_unref(caps);
        if (c.forgotten) gst_liverate_forget_kept_picture("cast-4");

        start("min-framerate=5/1 picture-key=cast-4");
        gst_harness_set_src_caps_str(h_, "video/x-raw,format=I420,width=16,height=16,framerate=0/1");
        GstBuffer *shown = nullptr;
        for (int i = 0; i < 20 && shown == nullptr; i++) {
            ASSERT_TRUE(gst_test_clock_crank(clock_));
            shown = gst_harness_try_pull(h_);
        }
        EXPECT_EQ(shown != nullptr, c.shown >= 0);
        if (shown != nullptr && GST_CLOCK_TIME_IS_VALID(usable)) {
            EXPECT_GE(gst_clock_get_time(GST_CLOCK(clock_)), usable) << "taken before the watcher said it may be";
        }
        if (shown != nullptr) {
            guint8 first = 0;
            gst_buffer_extract(shown, 0, &first, 1);
            EXPECT_EQ(first, c.shown) << "the capture started with a picture older than the screen's last change";
            gst_buffer_unref(shown);
        }
        gst_harness_teardown(h_);
        h_ = nullptr;
    }
    gst_liverate_forget_kept_pictures();
}

// The watcher of a screen cast rests while no capture of it runs: it learns
// of every capture that starts, stops playing or stops, and may read the
// count again after each hook call.
std::vector<std::string> told_keys;
void record_key(const gchar *key) { told_keys.emplace_back(key); }

TEST_F(LiveRate, CapturesOfAKeyAreCountedFromTheirStartUntilTheyStopPlaying)
{
    gst_liverate_set_captures_hook(record_key);
    told_keys.clear();
    GstElement *a = gst_element_factory_make("liverate", nullptr);
    GstElement *b = gst_element_factory_make("liverate", nullptr);
    GstElement *unkeyed = gst_element_factory_make("liverate", nullptr);
    ASSERT_TRUE(a && b && unkeyed);
    g_object_set(a, "picture-key", "cast-9", nullptr);
    g_object_set(b, "picture-key", "cast-9", nullptr);
    const struct {
        GstElement *element;
        GstState state;
        guint running;  // captures of "cast-9" afterwards
    } steps[] = {
        {a, GST_STATE_PAUSED, 1},  {b, GST_STATE_PLAYING, 2}, {unkeyed, GST_STATE_PLAYING, 2},
        {a, GST_STATE_PLAYING, 2}, {a, GST_STATE_PAUSED, 1},  {a, GST_STATE_PLAYING, 2},
        {b, GST_STATE_NULL, 1},    {a, GST_STATE_NULL, 0},    {unkeyed, GST_STATE_NULL, 0},
    };
    for (const auto &step : steps) {
        ASSERT_NE(gst_element_set_state(step.element, step.state), GST_STATE_CHANGE_FAILURE);
        EXPECT_EQ(gst_liverate_captures_of("cast-9"), step.running)
            << GST_OBJECT_NAME(step.element) << " to " << gst_element_state_get_name(step.state);
    }
    // Each change of the count was told, under the key only.
    EXPECT_EQ(told_keys, std::vector<std::string>(6, "cast-9"));
    gst_liverate_set_captures_hook(nullptr);
    for (GstElement *e : {a, b, unkeyed}) gst_object_unref(e);
}

// A keyed capture with neither a frame nor a kept picture says so once on the
// bus, five seconds after it started; one without a key keeps quiet.
TEST_F(LiveRate, SilentKeyedSourceIsToldOnce)
{
    for (const char *properties : {"min-framerate=5/1 picture-key=cast-3", "min-framerate=5/1"}) {
        SCOPED_TRACE(properties);
        gst_liverate_forget_kept_pictures();
        start(properties);
        GstBus *bus = gst_bus_new();
        gst_element_set_bus(h_->element, bus);
        for (int i = 0; i < 40; i++) ASSERT_TRUE(gst_test_clock_crank(clock_));
        int warnings = 0;
        while (GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
            warnings++;
            gst_message_unref(m);
        }
        EXPECT_EQ(warnings, strstr(properties, "picture-key") != nullptr ? 1 : 0);
        EXPECT_EQ(gst_harness_try_pull(h_), nullptr);
        gst_element_set_bus(h_->element, nullptr);
        gst_object_unref(bus);
        gst_harness_teardown(h_);
        h_ = nullptr;
    }
}

// The timer holds only a weak reference: dropping a pipeline frees the
// element whether or not it ever ran.
TEST_F(LiveRate, ElementIsFreedWithItsPipeline)
{
    for (bool run : {false, true}) {
        SCOPED_TRACE(run ? "after running" : "never started");
        GstElement *pipeline =
            gst_parse_launch("videotestsrc ! liverate name=rate min-framerate=5/1 ! fakesink sync=false", nullptr);
        ASSERT_NE(pipeline, nullptr);
        GstElement *rate = gst_bin_get_by_name(GST_BIN(pipeline), "rate");
        if (run) {
            ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
            ASSERT_NE(gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE),
                      GST_STATE_CHANGE_FAILURE);
            ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        } else {
            // Only a state change up to PAUSED starts the timer; set the rate
            // where the old element started it at once.
            g_object_set(rate, "min-framerate", 10, 1, nullptr);
        }
        gst_object_unref(rate);
        gst_check_objects_destroyed_on_unref(pipeline, rate, nullptr);
    }
}

// On the system clock, not the test clock: the repeat runs on the clock's
// thread while a live source's frames pass on the streaming thread, both
// through the element's state, as in a capture (the race detector's stage
// runs it so). A source at 5 fps under a lower rate of 30 fps leaves most
// ticks idle: repeats go out between the frames, and the frames still pass.
// The sink does not wait for the clock: while the streaming thread waits
// there, it holds the element's input, and the repeat leaves that tick out.
TEST(LiveRateStreaming, RepeatsGoOutBetweenTheFramesOfALiveSource)
{
    ASSERT_TRUE(ravk_test_gst_setup());
    GstElement *pipeline = gst_parse_launch(
        "videotestsrc is-live=true pattern=black ! video/x-raw,format=I420,width=16,height=16,framerate=5/1 ! "
        "liverate name=rate min-framerate=30/1 ! fakesink sync=false",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement *rate = gst_bin_get_by_name(GST_BIN(pipeline), "rate");
    std::atomic<int> in{0}, out{0};
    auto count = [](GstPad *, GstPadProbeInfo *, gpointer counter) {
        static_cast<std::atomic<int> *>(counter)->fetch_add(1);
        return GST_PAD_PROBE_OK;
    };
    GstPad *sink_pad = gst_element_get_static_pad(rate, "sink");
    GstPad *src_pad = gst_element_get_static_pad(rate, "src");
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, count, &in, nullptr);
    gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_BUFFER, count, &out, nullptr);
    gst_object_unref(sink_pad);
    gst_object_unref(src_pad);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(wait_until([&] { return in.load() >= 4 && out.load() >= in.load() + 8; }))
        << in.load() << " frames came in, " << out.load() << " went out";
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(rate);
    gst_object_unref(pipeline);
}

}  // namespace
