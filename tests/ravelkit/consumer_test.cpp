// Playback pipelines on a private X server and PulseAudio: creation checks
// and thresholds; VP8 frames pushed live play in our own X11 window (read
// back through ximagesrc with the window id), one larger than the picture
// too; Opus frames play on the PulseAudio sink (a level element on its
// monitor hears them); the live push waits for a key frame, refuses
// frames without a timestamp and malformed chains, and keeps the
// timestamps it pushes moving forward when the sender's clock restarts;
// video that a slow first frame put behind catches up; sound that waited
// for the sound output to start is not counted as dropped late. The tests
// about when pictures are due pace their frames on a GstTestClock, not in
// real time.
#include "ravelkit/consumer.h"

#include <gst/app/gstappsink.h>
#include <gst/base/gstbasesink.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/handle.h"
#include "core/notify.h"
#include "core/system.h"
#include "desktop_env.h"
#include "gst_support.h"
#include "ravelkit/codecs.h"
#include "ravelkit/init.h"
#include "ravelkit/linux_values.h"
#include "wait.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>

namespace
{

struct Encoded {
    std::vector<std::vector<uint8_t>> data;
    std::vector<RavkSample> headers;  // data pointers set by chain()
};

// Encodes `count` frames with a gst-launch description ending in
// "appsink name=out"; flags and timestamps as a provider delivers them.
Encoded encode(const std::string &launch, size_t count)
{
    Encoded e;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), nullptr);
    if (pipeline == nullptr) return e;
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (e.data.size() < count) {
        GstSample *s = gst_app_sink_pull_sample(GST_APP_SINK(out));
        if (s == nullptr) break;
        GstBuffer *b = gst_sample_get_buffer(s);
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_READ);
        e.data.emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
        RavkSample h = {};
        h.pts = int64_t(GST_BUFFER_PTS(b));
        h.dts = h.duration = -1;
        h.flags = RAVK_SAMPLE_PTS | (GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT) ? 0u : uint32_t(RAVK_SAMPLE_KEY));
        e.headers.push_back(h);
        gst_sample_unref(s);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return e;
}

// One frame as a chain of one, its timestamp moved by `shift`.
RavkSample frame(Encoded &e, size_t i, int64_t shift = 0)
{
    RavkSample h = e.headers[i];
    h.data = e.data[i].data();
    h.size = e.data[i].size();
    h.pts += shift;
    h.next = nullptr;
    return h;
}

struct Pts {
    std::mutex lock;
    std::vector<int64_t> values;
};

GstPadProbeReturn count_buffer(GstPad *, GstPadProbeInfo *, gpointer user)
{
    static_cast<std::atomic<int> *>(user)->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn record_pts(GstPad *, GstPadProbeInfo *info, gpointer user)
{
    auto *pts = static_cast<Pts *>(user);
    std::lock_guard<std::mutex> guard(pts->lock);
    pts->values.push_back(int64_t(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))));
    return GST_PAD_PROBE_OK;
}

constexpr GstClockTime kFrame = GST_SECOND / 30;

// A playing consumer's clock when its frames are paced by the test: the
// sink waits on it for each picture's time, and the consumer's one-second
// windows count on the engine's clock, which moves along with it. Between
// two moves the pipeline runs until its video sink waits for a later time
// or has shown or dropped every frame the source took, so that each frame
// reaches the sink at a known time of the clock.
class PacedClock
{
public:
    PacedClock() : clock_(GST_TEST_CLOCK(gst_test_clock_new())) {}
    ~PacedClock() { gst_object_unref(clock_); }
    PacedClock(const PacedClock &) = delete;
    PacedClock &operator=(const PacedClock &) = delete;

    GstClock *clock() { return GST_CLOCK(clock_); }
    GstClockTime now() { return gst_clock_get_time(GST_CLOCK(clock_)); }

    // Moves the clock to `until`; each wait due by then ends at its time,
    // in order.
    void run_to(RavkConsumer *c, GstClockTime until)
    {
        for (;;) {
            EXPECT_TRUE(wait_until([&] { return gst_test_clock_peek_id_count(clock_) > 0 || idle(c); }))
                << "the pipeline neither waits for the clock nor has shown every frame";
            const GstClockTime due = gst_test_clock_get_next_entry_time(clock_);
            if (!GST_CLOCK_TIME_IS_VALID(due) || due > until) break;
            set(due);
            if (GstClockID id = gst_test_clock_process_next_clock_id(clock_)) gst_clock_id_unref(id);
        }
        set(until);
    }

private:
    static bool idle(RavkConsumer *c)
    {
        GstStructure *stats = gst_base_sink_get_stats(GST_BASE_SINK(c->video_sink->element));
        guint64 rendered = 0, dropped = 0;
        gst_structure_get_uint64(stats, "rendered", &rendered);
        gst_structure_get_uint64(stats, "dropped", &dropped);
        gst_structure_free(stats);
        return rendered + dropped == c->video.source->pushed_count.load();
    }
    void set(GstClockTime time)
    {
        const GstClockTime was = now();
        if (time <= was) return;
        gst_test_clock_set_time(clock_, time);
        engine_ns_ += time - was;
        if (engine_ns_ >= GST_MSECOND) core_clock_test_advance_ms(engine_ns_ / GST_MSECOND);
        engine_ns_ %= GST_MSECOND;
    }

    GstTestClock *clock_;
    uint64_t engine_ns_ = 0;  // not yet moved on the engine's clock
};

class ConsumerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(ravk_test_gst_setup());
        why_ = ravk_test_desktop_start();
    }
    static void TearDownTestSuite() { ravk_test_desktop_stop(); }

    void SetUp() override
    {
        ASSERT_EQ(core_system_start(0), CORE_OK);
        ASSERT_EQ(core_notify_channel_create_str(RAVK_PIPELINE_CHANNEL), CORE_OK);
        ASSERT_EQ(ravk_linux_values_publish(), 0);
        ravk_set_host_running(true);
    }
    void TearDown() override
    {
        if (display_ != nullptr) {
            if (window_ != 0) XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
        ravk_set_host_running(false);
        core_system_stop();
    }

    // Our own window on the private display, black until something draws.
    bool open_window(uint32_t width = 320, uint32_t height = 240)
    {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return false;
        XSetWindowAttributes attributes = {};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window_);
        XSync(display_, False);
        return true;
    }

    // The level of the default sink's monitor, as heard while we play,
    // once it reports (it must hear the sink before the sound starts); NULL
    // when it does not.
    static GstElement *default_sink_meter()
    {
        GstElement *meter = ravk_test_meter("@DEFAULT_MONITOR@");
        if (meter == nullptr || ravk_test_level(meter, 1).reports >= 1) return meter;
        gst_element_set_state(meter, GST_STATE_NULL);
        gst_object_unref(meter);
        return nullptr;
    }

    RavkConsumerConfig config(uint32_t media)
    {
        RavkConsumerConfig c = {};
        c.media = media;
        c.video_decoder.direction = RAVK_CODEC_DECODER;
        c.video_decoder.acceleration = 1;
        c.video_decoder.backend = RAVK_BACKEND_LIBVPX;
        c.video_decoder.implementation_id = RAVK_DEC_VP8;
        c.video_decoder.input = core_fourcc("VP80");
        c.audio_decoder.direction = RAVK_CODEC_DECODER;
        c.audio_decoder.acceleration = 1;
        c.audio_decoder.backend = RAVK_AUDIO_BACKEND_GSTREAMER;
        c.audio_decoder.implementation_id = RAVK_ADEC_OPUS;
        c.width = 320;
        c.height = 240;
        c.rate_num = 30;
        c.rate_den = 1;
        c.window = window_;
        core_name_format(&c.video_stream, "stream.%08X", 1u);
        core_name_format(&c.audio_stream, "stream.%08X", 2u);
        return c;
    }

    RavkConsumer *acquire(uint64_t handle)
    {
        return static_cast<RavkConsumer *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_PIPELINES], handle));
    }
    void release(uint64_t handle) { core_handle_release(core_handle_tables[CORE_HANDLES_PIPELINES], handle); }

    // A consumer, acquired (*c nullptr when none was made), and its handle.
    uint64_t make(RavkConsumerConfig cfg, RavkConsumer **c)
    {
        const uint64_t handle = ravk_consumer_create(&cfg);
        *c = handle != 0 && handle != UINT64_MAX ? acquire(handle) : nullptr;
        return handle;
    }

    // Plays on the system clock, or on `paced` (a video consumer whose sink
    // is a GstBaseSink).
    bool play(RavkConsumer *c, PacedClock *paced = nullptr)
    {
        if (paced != nullptr) {
            if (c->video_sink == nullptr || !GST_IS_BASE_SINK(c->video_sink->element)) return false;
            gst_pipeline_use_clock(GST_PIPELINE(c->pipeline->element), paced->clock());
        }
        if (gst_element_set_state(c->pipeline->element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
        c->state = RAVK_STATE_PLAYING;
        RavkNode *source = c->video.source != nullptr ? c->video.source : c->audio.source;
        return wait_until([&] { return ravk_node_get_state(source) == 4; });
    }

    // The window's centre pixel as 0xRRGGBB.
    uint32_t window_centre()
    {
        char launch[256];
        std::snprintf(launch, sizeof(launch),
                      "ximagesrc xid=%lu show-pointer=false num-buffers=1 ! videoconvert ! video/x-raw,format=RGBx ! "
                      "appsink name=out",
                      static_cast<unsigned long>(window_));
        GstElement *p = gst_parse_launch(launch, nullptr);
        if (p == nullptr) return 0xFFFFFFFF;
        GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
        gst_element_set_state(p, GST_STATE_PLAYING);
        uint32_t rgb = 0xFFFFFFFF;
        if (GstSample *s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
            GstMapInfo map;
            GstBuffer *b = gst_sample_get_buffer(s);
            gst_buffer_map(b, &map, GST_MAP_READ);
            const uint8_t *px = map.data + (120 * 320 + 160) * 4;
            if (map.size >= 320 * 240 * 4) rgb = uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
            gst_buffer_unmap(b, &map);
            gst_sample_unref(s);
        }
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(out);
        gst_object_unref(p);
        return rgb;
    }

    static std::string why_;
    Display *display_ = nullptr;
    Window window_ = 0;
};
std::string ConsumerTest::why_;

constexpr uint32_t kVp8 = RAVK_MEDIA_VIDEO | RAVK_VIDEO_VP8 << 16;
constexpr uint32_t kOpus = RAVK_MEDIA_AUDIO | RAVK_AUDIO_OPUS << 8;

TEST_F(ConsumerTest, CreationChecksAndThresholds)
{
    struct Case {
        const char *purpose;
        uint32_t media;
        uint64_t result;  // 1: a handle
    };
    const Case cases[] = {
        {"no media", 0, UINT64_MAX},
        {"audio codec 7", RAVK_MEDIA_AUDIO | 7u << 8, UINT64_MAX},
        {"video codec 9", RAVK_MEDIA_VIDEO | 9u << 16, UINT64_MAX},
        {"container 8", kVp8 | RAVK_MEDIA_MUXED | 8u << 24, UINT64_MAX},
        {"container 7 passes the check, then fails", kVp8 | RAVK_MEDIA_MUXED | 7u << 24, 0},
    };
    for (const Case &c : cases) {
        RavkConsumerConfig cfg = config(c.media);
        EXPECT_EQ(ravk_consumer_create(&cfg), c.result) << c.purpose;
    }
    EXPECT_EQ(ravk_consumer_create(nullptr), UINT64_MAX);

    RavkConsumerConfig cfg = config(kOpus);
    uint64_t handle = ravk_consumer_create(&cfg);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(handle, UINT64_MAX);
    RavkConsumer *c = acquire(handle);
    EXPECT_EQ(c->audio.capacity, 353u);
    EXPECT_EQ(c->audio.resume_level, 338u);
    release(handle);
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    EXPECT_EQ(ravk_consumer_stop(handle), -1);

    EXPECT_EQ(ravk_consumer_frames_in(66000000 + 1000000000ll, 30, 1), 31u);
    EXPECT_EQ(ravk_consumer_frames_in(66000000 + 700000000ll, 30, 1), 22u);
    EXPECT_EQ(ravk_consumer_frames_in(66000000 + 800000000ll, 30, 1), 25u);
    EXPECT_EQ(ravk_consumer_frames_in(1000000000ll, 0, 1), 60u);
}

TEST_F(ConsumerTest, Vp8PlaysInOurWindowWithForwardTimestamps)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    ASSERT_TRUE(open_window());
    // Green frames, one key frame every 10.
    Encoded e = encode("videotestsrc pattern=solid-color foreground-color=0xFF00FF00 num-buffers=60 ! "
                       "video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc keyframe-max-dist=10 deadline=1 ! "
                       "appsink name=out sync=false",
                       60);
    ASSERT_EQ(e.data.size(), 60u);
    ASSERT_TRUE(e.headers[0].flags & RAVK_SAMPLE_KEY);
    ASSERT_FALSE(e.headers[1].flags & RAVK_SAMPLE_KEY);

    RavkConsumerConfig cfg = config(kVp8);
    uint64_t handle = ravk_consumer_create(&cfg);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(handle, UINT64_MAX);
    RavkConsumer *c = acquire(handle);
    EXPECT_EQ(ravk_consumer_push_live(c, 1, nullptr), -1);  // not PLAYING yet
    ASSERT_TRUE(play(c));
    Pts pts;
    GstPad *pad = gst_element_get_static_pad(c->video.source->element, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_pts, &pts, nullptr);
    gst_object_unref(pad);

    // No key frame yet: delta frames are dropped.
    for (size_t i = 1; i < 5; ++i) {
        RavkSample f = frame(e, i);
        EXPECT_EQ(ravk_consumer_push_live(c, 1, &f), 0);
    }
    EXPECT_EQ(c->video.source->pushed_count.load(), 0u);

    // Refused: a stream other than 0 and 1, NULL data with a size, a loop.
    RavkSample key = frame(e, 0);
    EXPECT_EQ(ravk_consumer_push_live(c, 2, &key), -1);
    RavkSample null_data = key;
    null_data.data = nullptr;
    EXPECT_EQ(ravk_consumer_push_live(c, 1, &null_data), -1);
    RavkSample loop = key;
    loop.next = &loop;
    EXPECT_EQ(ravk_consumer_push_live(c, 1, &loop), -1);
    EXPECT_EQ(c->video.source->pushed_count.load(), 0u);

    // A frame without a timestamp ends the chain: the one behind it stays.
    RavkSample chain[3] = {frame(e, 0), frame(e, 1), frame(e, 2)};
    chain[1].flags &= ~uint32_t(RAVK_SAMPLE_PTS);
    chain[0].next = &chain[1];
    chain[1].next = &chain[2];
    EXPECT_EQ(ravk_consumer_push_live(c, 1, chain), -1);
    EXPECT_EQ(c->video.source->pushed_count.load(), 1u);
    const int64_t first_pushed_by = int64_t(gst_element_get_current_running_time(c->pipeline->element));

    // The rest, paced; from frame 30 on the sender's clock restarts 10 s
    // back (its next key frame is frame 30).
    for (size_t i = 10; i < 60; ++i) {
        RavkSample f = frame(e, i, i >= 30 ? -10 * GST_SECOND : 0);
        EXPECT_GE(ravk_consumer_push_live(c, 1, &f), 0);
        g_usleep(33000);
    }
    uint32_t rgb = 0;
    wait_until([&] {
        rgb = window_centre();
        return (rgb >> 8 & 0xFF) > 200 && (rgb >> 16) < 60 && (rgb & 0xFF) < 60;
    });
    EXPECT_GT(rgb >> 8 & 0xFF, 200u) << std::hex << rgb;
    EXPECT_LT(rgb >> 16, 60u) << std::hex << rgb;

    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);

    std::lock_guard<std::mutex> guard(pts.lock);
    ASSERT_GE(pts.values.size(), 30u);
    // The first frame is timed at the running time when it was pushed, not
    // at the sender's time and not later.
    EXPECT_GE(pts.values[0], 0);
    EXPECT_LE(pts.values[0], first_pushed_by);
    for (size_t i = 1; i < pts.values.size(); ++i) EXPECT_GT(pts.values[i], pts.values[i - 1]) << "buffer " << i;
}

// A viewer's window is seldom the picture's size: the picture is scaled up
// to fill a larger window, whose centre shows the source's colour, not the
// black the window started with. The read-back must not see the pointer,
// which Xvfb keeps at the screen's centre: a screen-sized window reads back
// black there however well it plays.
TEST_F(ConsumerTest, PictureShowsInAWindowLargerThanIt)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    RavkTestWindow *painted = ravk_test_paint_screen(getenv("DISPLAY"));
    ASSERT_NE(painted, nullptr);
    EXPECT_EQ(ravk_test_centre_pixel(std::string("display-name=") + getenv("DISPLAY")), 0xFF0000u)
        << "the read-back shows the screen, not the pointer on it";
    ravk_test_window_destroy(painted);

    struct Case {
        const char *purpose;
        uint32_t width, height;
    };
    const Case cases[] = {
        {"the picture's size", 320, 240},
        {"twice the picture's size", 640, 480},
        {"another aspect ratio", 640, 360},
        {"the whole screen, over the pointer resting at its centre", 1280, 720},
    };
    // Green frames, one key frame every 10.
    Encoded e = encode("videotestsrc pattern=solid-color foreground-color=0xFF00FF00 num-buffers=90 ! "
                       "video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc keyframe-max-dist=10 deadline=1 ! "
                       "appsink name=out sync=false",
                       90);
    ASSERT_EQ(e.data.size(), 90u);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.purpose);
        ASSERT_TRUE(open_window(k.width, k.height));
        EXPECT_EQ(ravk_test_centre_pixel("xid=" + std::to_string(window_)), 0u) << "black before anything plays";
        RavkConsumerConfig cfg = config(kVp8);
        const uint64_t handle = ravk_consumer_create(&cfg);
        ASSERT_NE(handle, 0u);
        ASSERT_NE(handle, UINT64_MAX);
        RavkConsumer *c = acquire(handle);
        ASSERT_TRUE(play(c));
        // Scaling up to the whole screen may fall behind in a sanitised build:
        // a full source queue is no fault here, the picture shown is.
        for (size_t i = 0; i < e.data.size(); ++i) {
            RavkSample f = frame(e, i);
            EXPECT_GE(ravk_consumer_push_live(c, 1, &f), 0);
            g_usleep(33000);
        }
        uint32_t rgb = 0;
        wait_until([&] {
            rgb = ravk_test_centre_pixel("xid=" + std::to_string(window_));
            return (rgb >> 8 & 0xFF) > 200 && (rgb >> 16) < 60 && (rgb & 0xFF) < 60;
        });
        EXPECT_GT(rgb >> 8 & 0xFF, 200u) << std::hex << rgb;
        EXPECT_LT(rgb >> 16, 60u) << std::hex << rgb;
        EXPECT_LT(rgb & 0xFF, 60u) << std::hex << rgb;
        EXPECT_EQ(ravk_consumer_stop(handle), 0);
        release(handle);
        release(handle);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
        display_ = nullptr;
        window_ = 0;
    }
}

TEST_F(ConsumerTest, OpusPlaysOnThePulseSink)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    // Up to 15 s of tone (20 ms frames); at least the first three are played.
    Encoded e = encode(ravk_test_opus_tone(750), 750);
    ASSERT_GE(e.data.size(), 750u);

    // The tone goes on until the meter hears it: a sound server's first
    // playback stream in a process took up to 2 s to start even on an idle
    // machine, and what waited for it is too late to play.
    GstElement *meter = default_sink_meter();
    ASSERT_NE(meter, nullptr) << "the meter reports nothing";

    RavkConsumerConfig cfg = config(kOpus);
    uint64_t handle = ravk_consumer_create(&cfg);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(handle, UINT64_MAX);
    RavkConsumer *c = acquire(handle);
    ASSERT_TRUE(play(c));
    ASSERT_NE(c->audio_sink, nullptr);
    RavkTestSinkWatch sink(c->audio_sink->element);
    const RavkTestLevel heard = ravk_test_play_until_heard(
        meter, e.data.size(),
        [&](size_t i) {
            RavkSample f = frame(e, i);
            f.flags |= RAVK_SAMPLE_KEY;  // every Opus frame decodes alone
            EXPECT_GE(ravk_consumer_push_live(c, 0, &f), 0);
        },
        -30.0);
    gst_element_set_state(meter, GST_STATE_NULL);
    gst_object_unref(meter);
    EXPECT_GT(c->audio.source->pushed_count.load(), 100u);
    EXPECT_GT(heard.loudest, -30.0) << heard.reports << " meter reports; " << sink.report();
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
}

// Holds each buffer leaving the audio decoder, from the `from`th frame on,
// until `lag` after its frame was pushed, as a machine that has become too
// slow to decode in time does. Held by the wall clock, not the pipeline's:
// an audio clock can stand still while its sink starves, and a hold timed
// by it then never ended. A buffer a busy machine already made that late
// is not held further: the lag and the machine's own are not added up.
struct DecodeLag {
    DecodeLag(std::chrono::milliseconds lag, size_t from) : lag(lag), from(from) {}

    void pushed(size_t index)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (pushes.size() <= index) pushes.resize(index + 1);
        pushes[index] = std::chrono::steady_clock::now();
    }

    static GstPadProbeReturn hold(GstPad *, GstPadProbeInfo *info, gpointer user)
    {
        auto *self = static_cast<DecodeLag *>(user);
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
        std::chrono::steady_clock::time_point due;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            if (self->first_pts == GST_CLOCK_TIME_NONE) self->first_pts = GST_BUFFER_PTS(buffer);
            const size_t index = (GST_BUFFER_PTS(buffer) - self->first_pts + 10 * GST_MSECOND) / (20 * GST_MSECOND);
            if (index < self->from || index >= self->pushes.size()) return GST_PAD_PROBE_OK;
            due = self->pushes[index] + self->lag;
        }
        // The decoder's lag itself, not a wait for another thread.
        std::this_thread::sleep_until(due);
        return GST_PAD_PROBE_OK;
    }

    const std::chrono::milliseconds lag;
    const size_t from;  // the first frame held back
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> pushes;
    GstClockTime first_pts = GST_CLOCK_TIME_NONE;
};

// Sound that reaches its sink later than its latency: from the 26th Opus
// frame on, each is decoded 200 ms after it was pushed. The audio sink drops
// what comes later than it can align (40 ms) rather than play it late, so
// with its offset left at the latency everything from there on was dropped
// and the viewer heard nothing; the offset follows the lateness instead, as
// the video sink's does. What the meter hears is left to the tests above:
// on a busy machine the consumer can fall further behind than any offset
// covers, and the lag here would add to that.
TEST_F(ConsumerTest, SoundThatReachesItsSinkLateRaisesItsOffset)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    Encoded e = encode(ravk_test_opus_tone(150), 150);
    ASSERT_GE(e.data.size(), 100u);
    RavkConsumer *c = nullptr;
    const uint64_t handle = make(config(kOpus), &c);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->audio_decoder, nullptr);
    ASSERT_NE(c->audio_sink, nullptr);
    DecodeLag lag(std::chrono::milliseconds(200), 25);
    GstPad *pad = gst_element_get_static_pad(c->audio_decoder->element, "src");
    ASSERT_NE(pad, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, DecodeLag::hold, &lag, nullptr);
    gst_object_unref(pad);
    RavkTestSinkWatch sink(c->audio_sink->element);
    ASSERT_TRUE(play(c));
    EXPECT_EQ(c->audio.offset.load(), RAVK_CONSUMER_MIN_LATENCY) << "it starts at the latency";
    for (size_t i = 0; i < e.data.size(); ++i) {
        RavkSample f = frame(e, i);
        f.flags |= RAVK_SAMPLE_KEY;
        lag.pushed(i);
        EXPECT_GE(ravk_consumer_push_live(c, 0, &f), 0);
        g_usleep(20000);
    }
    EXPECT_TRUE(wait_until([&] { return c->audio.offset.load() >= 100 * GST_MSECOND; }))
        << "the offset stayed at " << c->audio.offset.load() / GST_MSECOND << " ms; " << sink.report();
    EXPECT_LE(c->audio.offset.load(), RAVK_CONSUMER_MAX_OFFSET);
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
}

// Sound that came while the sound output was starting: the sound server
// took about 2 s to start the sink's stream, during which the sink held its
// thread after its first few buffers, and what waited meanwhile reached it
// too late to play. Dropping it is right; counting it as dropped late, as
// was done (104 to 111 buffers here, 2.2 s of sound, at every start), is
// not: nothing fell behind. Frames are paced by their own times, as a
// sender's capture paces them, so nothing comes late after the start.
TEST_F(ConsumerTest, SoundDueBeforeTheOutputStartedIsNotCountedAsLate)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    Encoded e = encode(ravk_test_opus_tone(200), 200);
    ASSERT_GE(e.data.size(), 200u);
    RavkConsumer *c = nullptr;
    const uint64_t handle = make(config(kOpus), &c);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->audio_sink, nullptr);
    RavkTestSinkWatch sink(c->audio_sink->element);
    ASSERT_TRUE(play(c));
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < e.data.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
        RavkSample f = frame(e, i);
        f.flags |= RAVK_SAMPLE_KEY;
        EXPECT_GE(ravk_consumer_push_live(c, 0, &f), 0);
    }
    RavkConsumerCounts counts{};
    EXPECT_TRUE(wait_until([&] {
        EXPECT_TRUE(ravk_consumer_counts(c, 0, &counts));
        return counts.played + counts.dropped_late + counts.too_old_at_start >= 150;
    })) << sink.report();
    // The start leaves the sink's offset at its most, with the sound that
    // waited just inside it: on a busy machine a few buffers right after
    // the start cross it and are late indeed. The start's own were 110.
    EXPECT_LT(counts.dropped_late, 10u) << counts.too_old_at_start << " too old at start, " << counts.played
                                        << " played; " << sink.report();
    EXPECT_GT(counts.played, 50u);
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
}

// The sound server stops reading for 5 s (as on a machine too busy to run
// it) while the sender goes on. The audio sink holds its thread until the
// server reads again, and what comes meanwhile waits in the source's queue
// beside the latency's worth of sound that always waits there. What came
// in the stop's last seconds is still in time to play, so none of it may
// be dropped at the queue; with room for the latency and one second more,
// a third of a 1.5 s stop was, and with 2 s more than that, a 5 s stop
// lost the sound of the seconds after it.
TEST_F(ConsumerTest, SoundWaitsOutAStalledSoundServer)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    Encoded e = encode(ravk_test_opus_tone(750), 750);
    ASSERT_GE(e.data.size(), 750u);
    GstElement *meter = default_sink_meter();
    ASSERT_NE(meter, nullptr) << "the meter reports nothing";
    RavkConsumerConfig cfg = config(kOpus);
    cfg.audio_latency = 1000 * GST_MSECOND;
    RavkConsumer *c = nullptr;
    const uint64_t handle = make(cfg, &c);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(play(c));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (size_t i = 0; i < e.data.size() && !stop.load(); ++i) {
            RavkSample f = frame(e, i);
            f.flags |= RAVK_SAMPLE_KEY;
            EXPECT_GE(ravk_consumer_push_live(c, 0, &f), 0);
            g_usleep(20000);
        }
    });
    const auto heard = [&] { return ravk_test_level(meter, 5, -30.0).loudest > -30.0; };
    // Only once it plays: the server's start of the stream is waited out
    // the same way, and the two would add up.
    // No ASSERT until the sender is joined and the server goes on again.
    const bool playing = wait_until(heard);
    const bool held = playing && ravk_test_sound_server_hold(true);
    if (held) {
        g_usleep(5000000);  // the stall under test
        EXPECT_TRUE(ravk_test_sound_server_hold(false));
    }
    const bool again = held && wait_until(heard);
    stop.store(true);
    sender.join();
    gst_element_set_state(meter, GST_STATE_NULL);
    gst_object_unref(meter);
    EXPECT_TRUE(playing) << "the tone never played";
    EXPECT_TRUE(!playing || held) << "the sound server could not be stopped";
    EXPECT_TRUE(again) << "the tone did not come back after the stall";
    RavkConsumerCounts counts{};
    ASSERT_TRUE(ravk_consumer_counts(c, 0, &counts));
    EXPECT_EQ(counts.overflowed, 0u) << "sound dropped at a full queue; " << counts.received << " received";
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
}

// Frames as large as the transport allows would fill the sound queue's
// count with gigabytes: it is full by bytes long before, and drops as it
// does when full by count, each refused frame counted. The source's
// streaming thread is held at the decoder, so nothing leaves the queue.
TEST_F(ConsumerTest, SoundQueueFullByBytesDropsAndCounts)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    RavkConsumer *c = nullptr;
    const uint64_t handle = make(config(kOpus), &c);
    ASSERT_NE(c, nullptr);
    GstPad *held = gst_element_get_static_pad(c->audio_decoder->element, "sink");
    ASSERT_NE(held, nullptr);
    gst_pad_add_probe(
        held, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    gst_object_unref(held);
    ASSERT_TRUE(play(c));
    std::vector<uint8_t> big(1u << 20, 0x5A);
    const auto push = [&](uint64_t i) {
        RavkSample f = {};
        f.pts = int64_t(i) * 20000000;
        f.dts = f.duration = -1;
        f.flags = RAVK_SAMPLE_PTS | RAVK_SAMPLE_KEY;
        f.data = big.data();
        f.size = big.size();
        return ravk_consumer_push_live(c, 0, &f);
    };
    uint64_t taken = 0;
    while (taken < c->audio.capacity && push(taken) == 0) ++taken;
    EXPECT_LT(taken, c->audio.capacity / 4) << "the count filled first";
    EXPECT_GT(taken, 8u) << "refused before a real stream's worth";
    RavkConsumerCounts counts{};
    ASSERT_TRUE(ravk_consumer_counts(c, 0, &counts));
    EXPECT_EQ(counts.overflowed, 1u);
    EXPECT_EQ(counts.received, taken);
    EXPECT_EQ(push(taken + 1), 1) << "a queue full by bytes took a frame";
    ASSERT_TRUE(ravk_consumer_counts(c, 0, &counts));
    EXPECT_EQ(counts.overflowed, 2u);
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
}

// A sender that stalls leaves the viewer in a silence no sink counts as
// dropped: once its sound comes again, the pause is counted (and logged).
TEST_F(ConsumerTest, SoundThatStopsComingIsCountedWhenItComesAgain)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    Encoded e = encode(ravk_test_opus_tone(3), 3);
    ASSERT_EQ(e.data.size(), 3u);
    RavkConsumer *c = nullptr;
    const uint64_t handle = make(config(kOpus), &c);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(play(c));
    const auto push = [&](size_t i) {
        RavkSample f = frame(e, i);
        f.flags |= RAVK_SAMPLE_KEY;
        EXPECT_GE(ravk_consumer_push_live(c, 0, &f), 0);
    };
    const auto pauses = [&] {
        RavkConsumerCounts counts{};
        EXPECT_TRUE(ravk_consumer_counts(c, 0, &counts));
        return counts.pauses;
    };
    push(0);
    EXPECT_EQ(pauses(), 0u) << "the first frame ends no pause";
    push(1);
    const uint64_t before = pauses();
    core_clock_test_advance_ms(RAVK_CONSUMER_SILENT_WARNING_MS);
    push(2);
    EXPECT_EQ(pauses(), before + 1);
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
}

// The first frame came late (its encoder was starting) and the next ones
// right behind it: every later frame would wait that delay again at the
// sink. After a second of it the timestamps are brought forward, still
// increasing, until frames wait no more than the latency asks. Frames come
// a frame's time apart on the test clock.
TEST_F(ConsumerTest, VideoCatchesUpWithASlowFirstFrame)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    ASSERT_TRUE(open_window());
    Encoded e = encode("videotestsrc num-buffers=90 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                       "vp8enc keyframe-max-dist=30 deadline=1 ! appsink name=out sync=false",
                       90);
    ASSERT_EQ(e.data.size(), 90u);
    RavkConsumerConfig cfg = config(kVp8);
    uint64_t handle = ravk_consumer_create(&cfg);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(handle, UINT64_MAX);
    RavkConsumer *c = acquire(handle);
    PacedClock paced;
    ASSERT_TRUE(play(c, &paced));
    Pts pts;
    GstPad *pad = gst_element_get_static_pad(c->video.source->element, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_pts, &pts, nullptr);
    gst_object_unref(pad);
    auto waits = [&] {
        return c->video.last_relative - int64_t(gst_element_get_current_running_time(c->pipeline->element));
    };
    int64_t early_wait = 0;
    for (size_t i = 0; i < e.data.size(); ++i) {
        RavkSample f = frame(e, i);
        EXPECT_EQ(ravk_consumer_push_live(c, 1, &f), 0);
        if (i == 10) early_wait = waits();
        if (i >= 6) paced.run_to(c, paced.now() + kFrame);  // frames 0 to 6 come at once
    }
    const int64_t late_wait = waits();
    EXPECT_GT(early_wait, 150 * GST_MSECOND);
    EXPECT_LT(late_wait, 40 * GST_MSECOND);
    paced.run_to(c, paced.now() + GST_SECOND);  // the last frames' times
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
    std::lock_guard<std::mutex> guard(pts.lock);
    ASSERT_GE(pts.values.size(), 80u);
    for (size_t i = 1; i < pts.values.size(); ++i) EXPECT_GT(pts.values[i], pts.values[i - 1]) << "buffer " << i;
}

// The timestamp of the picture the video sink last showed; -1 none yet.
int64_t shown_pts(RavkConsumer *c)
{
    GstSample *last = nullptr;
    g_object_get(c->video_sink->element, "last-sample", &last, nullptr);
    if (last == nullptr) return -1;
    GstBuffer *b = gst_sample_get_buffer(last);
    const int64_t pts = b != nullptr && GST_BUFFER_PTS_IS_VALID(b) ? int64_t(GST_BUFFER_PTS(b)) : -1;
    gst_sample_unref(last);
    return pts;
}

// Ten frames timed a second apart but sent at once: with "no buffer"
// (latency 0) the sink shows each as soon as it is decoded, so the last one
// is on screen long before its time; with any delay asked for the sink
// keeps to the timestamps. The test clock stops just short of the last
// frame's time.
TEST_F(ConsumerTest, NoBufferShowsEachPictureWhenDecoded)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    ASSERT_TRUE(open_window());
    Encoded e = encode("videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                       "vp8enc keyframe-max-dist=30 deadline=1 ! appsink name=out sync=false",
                       10);
    ASSERT_EQ(e.data.size(), 10u);
    struct Case {
        const char *purpose;
        int64_t latency;
        bool last_shown;
    };
    const Case cases[] = {
        {"no buffer", 0, true},
        {"a delay of 1 ms keeps to the clock", 1000000, false},
    };
    for (const Case &k : cases) {
        RavkConsumerConfig cfg = config(kVp8);
        cfg.video_latency = k.latency;
        const uint64_t handle = ravk_consumer_create(&cfg);
        ASSERT_NE(handle, 0u) << k.purpose;
        ASSERT_NE(handle, UINT64_MAX) << k.purpose;
        RavkConsumer *c = acquire(handle);
        PacedClock paced;
        ASSERT_TRUE(play(c, &paced)) << k.purpose;
        for (size_t i = 0; i < e.data.size(); ++i) {
            RavkSample f = frame(e, i, int64_t(i) * GST_SECOND - e.headers[i].pts);
            EXPECT_EQ(ravk_consumer_push_live(c, 1, &f), 0) << k.purpose;
        }
        const int64_t last = 9 * GST_SECOND;
        paced.run_to(c, paced.now() + last - GST_MSECOND);
        EXPECT_EQ(shown_pts(c) >= last, k.last_shown) << k.purpose << ": " << shown_pts(c);
        EXPECT_GE(shown_pts(c), 8 * GST_SECOND) << k.purpose << ": the frames before it are shown";
        EXPECT_EQ(ravk_consumer_stop(handle), 0);
        release(handle);
        release(handle);
    }
}

// With a delay asked for, frames that reach the sink later than it raise
// the sink's offset at once (two frames held back 150 ms, as a network
// hiccup does, and the frames behind them sent at once); a steady stream
// afterwards brings the offset back down. Frames are paced on the test
// clock.
TEST_F(ConsumerTest, SinkOffsetFollowsTheMeasuredJitter)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    ASSERT_TRUE(open_window());
    Encoded e = encode("videotestsrc num-buffers=150 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                       "vp8enc keyframe-max-dist=30 deadline=1 ! appsink name=out sync=false",
                       150);
    ASSERT_EQ(e.data.size(), 150u);
    RavkConsumerConfig cfg = config(kVp8);
    cfg.video_latency = 1000000;
    const uint64_t handle = ravk_consumer_create(&cfg);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(handle, UINT64_MAX);
    RavkConsumer *c = acquire(handle);
    PacedClock paced;
    ASSERT_TRUE(play(c, &paced));
    EXPECT_EQ(c->video.offset.load(), 1000000);
    const GstClockTime start = paced.now();
    int64_t peak = 0, after_peak = INT64_MAX;
    for (size_t i = 0; i < e.data.size(); ++i) {
        const GstClockTime due = start + i * kFrame + (i == 15 || i == 45 ? 150 * GST_MSECOND : 0);
        paced.run_to(c, std::max(due, paced.now()));
        RavkSample f = frame(e, i);
        EXPECT_GE(ravk_consumer_push_live(c, 1, &f), 0);
        paced.run_to(c, paced.now());  // the frame reaches the sink
        const int64_t offset = c->video.offset.load();
        if (i < 60) peak = std::max(peak, offset);
        if (i >= 60) after_peak = std::min(after_peak, offset);
    }
    EXPECT_GE(peak, 100 * GST_MSECOND) << "the held frames came 150 ms late";
    EXPECT_LE(peak, RAVK_CONSUMER_MAX_OFFSET);
    EXPECT_LT(after_peak, peak) << "a steady stream lowers the offset";
    EXPECT_GE(after_peak, 1000000) << "never below the delay asked for";
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
}

// Every pushed H.264 sample is one whole frame: the libav decoder gets each
// at once, so the last frame pushed is decoded without a frame behind it.
TEST_F(ConsumerTest, H264FramesDecodeWithoutWaitingForTheNext)
{
    if (!why_.empty()) GTEST_SKIP() << why_;
    ASSERT_TRUE(open_window());
    Encoded e = encode("videotestsrc num-buffers=10 ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
                       "x264enc tune=zerolatency key-int-max=30 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                       "appsink name=out sync=false",
                       10);
    ASSERT_EQ(e.data.size(), 10u);
    RavkConsumerConfig cfg = config(RAVK_MEDIA_VIDEO | RAVK_VIDEO_H264 << 16);
    cfg.video_decoder.backend = RAVK_BACKEND_LIBAV;
    cfg.video_decoder.implementation_id = RAVK_DEC_AV_H264;
    cfg.video_decoder.input = core_fourcc("H264");
    uint64_t handle = ravk_consumer_create(&cfg);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(handle, UINT64_MAX);
    RavkConsumer *c = acquire(handle);
    ASSERT_TRUE(play(c));
    std::atomic<int> decoded{0};
    GstPad *pad = gst_element_get_static_pad(c->video_decoder->element, "src");
    ASSERT_NE(pad, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &decoded, nullptr);
    gst_object_unref(pad);
    for (size_t i = 0; i < e.data.size(); ++i) {
        RavkSample f = frame(e, i);
        EXPECT_EQ(ravk_consumer_push_live(c, 1, &f), 0);
        g_usleep(33000);
    }
    wait_until([&] { return decoded.load() >= 10; });
    EXPECT_EQ(decoded.load(), 10);
    EXPECT_EQ(ravk_consumer_stop(handle), 0);
    release(handle);
    release(handle);
}

// A peer's timestamps are any 64 bits: a frame's time never wraps however
// far its timestamp lies from the stream's, and one that says none is
// dropped and counted. The sanitizer sees any difference that overflows.
TEST(ConsumerTimestamps, FarApartSaturateAndNoneIsDropped)
{
    constexpr int64_t kMax = INT64_MAX, kSecond = 1000000000;
    constexpr int64_t kNone = int64_t(UINT64_MAX);  // as the wire's all-ones reads
    struct Case {
        const char *purpose;
        uint32_t stream;  // 0 sound, 1 video
        int64_t first, last, last_relative, excess_wait;
        uint64_t late_since;  // ms
        int64_t pts;
        bool accepted;
        int64_t relative;
        bool discont;
    };
    // The clock stands at 2 s (2000 ms); steps are 20 ms of sound, 1/30 s of video.
    const Case cases[] = {
        {"pts 0 starts at the running time", 0, -1, -1, 0, 0, 0, 0, true, 2 * kSecond, false},
        {"pts at the top starts at the running time", 1, -1, -1, 0, 0, 0, kMax, true, 2 * kSecond, false},
        {"none is dropped", 0, -1, -1, 0, 0, 0, kNone, false, 0, false},
        {"a restart to the lowest pts goes one step on", 1, 5, 7, 9, 0, 0, INT64_MIN, true, 9 + kSecond / 30, false},
        {"a jump to the top saturates", 1, -kSecond, 0, kSecond, 0, 0, kMax, true, kMax, false},
        {"a restart after the top re-anchors, saturated", 0, 0, kMax, kMax, 0, 0, 0, true, kMax, false},
        {"a stream anchored at the top, pts 0: far behind", 1, kMax, -1, 0, 0, 0, 0, true, -kMax, false},
        {"catching up takes no time below the bottom", 1, kMax, -1, 0, 10000000, 0, 0, true, INT64_MIN, false},
        {"catching up after a restart from the top takes nothing", 1, kMax, kMax, kMax, 10000000, 0, 0, true, kMax,
         false},
        {"sound far overdue starts a late run", 0, kMax, -1, 0, 0, 0, 0, true, -kMax, false},
        {"sound overdue past the run re-times to now", 0, kMax, -1, 0, 0, 1000, 0, true, 2 * kSecond, true},
    };
    for (const Case &c : cases) {
        RavkConsumerFlow f{};
        f.stream = c.stream;
        f.first_timestamp = c.first;
        f.last_timestamp = c.last;
        f.last_relative = c.last_relative;
        f.excess_wait = c.excess_wait;
        f.late_since = c.late_since;
        f.asked_latency = 66000000;
        f.offset = f.asked_latency;
        f.latest_push = INT64_MIN;
        const int64_t step = c.stream == 0 ? 20000000 : kSecond / 30;
        ASSERT_EQ(ravk_consumer_anchor(&f, RAVK_MEDIA_AUDIO, c.pts, 2 * kSecond), c.accepted) << c.purpose;
        EXPECT_EQ(f.bad_timestamps.load(), c.accepted ? 0u : 1u) << c.purpose;
        if (!c.accepted) continue;
        uint32_t flags = RAVK_SAMPLE_PTS;
        EXPECT_EQ(ravk_consumer_retime(&f, RAVK_MEDIA_AUDIO, c.pts, 2 * kSecond, 2000, step, &flags), c.relative)
            << c.purpose;
        EXPECT_EQ((flags & RAVK_SAMPLE_DISCONT) != 0, c.discont) << c.purpose;
    }
}

}  // namespace
