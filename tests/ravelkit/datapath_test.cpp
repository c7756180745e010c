// Node data path and control: flow rules and back-pressure on a real app
// source, exactly one release per pushed buffer, orientation tags and video
// meta ahead of the data, app-sink delivery of samples and formats, and the
// control operations on running elements.
#include "ravelkit/datapath.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gst_support.h"
#include "ravelkit/codecs.h"
#include "wait.h"

namespace
{

// Media bits only. A node that also needs a codec takes it in the upper half, as the encoder in
// ControlOfRunningNodes does with RAVK_VIDEO_VP8 << 16.
constexpr uint32_t V = RAVK_MEDIA_VIDEO;
// One 8x4 I420 frame is 32 bytes of luma and two 4x2 chroma planes of 8 bytes each, 48 in all,
// which is where the 48-byte arrays below come from. Changing the size here means changing them
// too.
constexpr const char *kRaw = "video/x-raw, format=(string)I420, width=(int)8, height=(int)4, framerate=(fraction)30/1";

class DatapathTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ravk_test_gst_setup()); }
};

// Atomic because a buffer's last reference may be dropped on a streaming thread while the test
// thread reads the count.
struct Releases {
    std::atomic<int> count{0};
};

// Expects a Releases in user[0]; the node and sample are ignored, so it works equally for a
// release that comes without a node.
void count_release(RavkNode *, const RavkSample *, void **user)
{
    static_cast<Releases *>(user[0])->count.fetch_add(1);
}

RavkNode *new_pipeline()
{
    return ravk_node_new(nullptr, RAVK_NODE_PIPELINE, 0, V, 0, "pipeline", "p", nullptr, 0, nullptr, nullptr, nullptr,
                         1, 1);
}

// app source -> fake sink, live and PAUSED: a live source holds what is
// pushed until PLAYING, so its queue level is exactly what the test pushed.
struct HeldSource {
    RavkNode *pipeline = nullptr;
    RavkNode *source = nullptr;
    RavkNode *sink = nullptr;

    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // creation just leaves it early. Tests check held.source before they go on.
    explicit HeldSource(uint32_t flow_flags)
    {
        pipeline = new_pipeline();
        source = ravk_node_new_by_type(RAVK_NODE_BINARY_SOURCE, V, 1, "src", kRaw, 1, 1);
        sink = ravk_node_new(nullptr, RAVK_NODE_PARSER, 0, V, 1, "fakesink", "sink", nullptr, 0, nullptr, nullptr,
                             nullptr, 1, 1);
        if (!pipeline || !source || !sink) return;
        // Replaces the rules the node was created with, so that only those under test apply.
        source->flow_flags = flow_flags;
        ravk_node_add_property(source, RAVK_PROPS_ELEMENT, ravk_property_new_boolean("is-live", 1));
        // Zero lifts appsrc's own byte limit. The table test sets its limits afterwards, over this
        // one.
        ravk_node_add_property(source, RAVK_PROPS_ELEMENT, ravk_property_new_uint64("max-bytes", 0));
        ravk_pipeline_add_node(pipeline, source);
        ravk_pipeline_add_node(pipeline, sink);
        ravk_node_link(source, sink);
        // The result is not checked for success: with a live source the pipeline answers
        // GST_STATE_CHANGE_NO_PREROLL, since no buffer reaches the sink in PAUSED.
        gst_element_set_state(pipeline->element, GST_STATE_PAUSED);
    }
    ~HeldSource()
    {
        // Stopping comes first because GStreamer elements must be back in the NULL state before
        // their last reference goes. It also ends the hold on whatever is still queued.
        ravk_node_stop(pipeline);
        ravk_node_free(&source);
        ravk_node_free(&sink);
        ravk_node_free(&pipeline);
    }
    // Counts buffers, not bytes, and only those still queued inside the element.
    guint64 level() const { return gst_app_src_get_current_level_buffers(GST_APP_SRC(source->element)); }
};

TEST_F(DatapathTest, FlowRulesAndBackPressureOnARealAppSource)
{
    uint8_t frame[48] = {};
    struct Case {
        const char *purpose;
        uint32_t flow_flags;
        // Stored straight into the node's counter, in place of a real request from the element.
        int64_t need_data;
        uint64_t max_buffers, max_bytes;
        int prefill;  // frames pushed before the one under test
        // A full queue gives 1. A push that a flow rule drops gives 0, just like one that went in,
        // so only level_after and pushed tell those two apart.
        int expected;
        guint64 level_after;
        uint64_t pushed;  // by the push under test
    };
    // In the max-bytes row the limit is 4 * 48 = 192. The four prefill pushes find 0, 48, 96 and
    // 144 bytes queued and pass; the fifth finds 192 and is refused with 1. The one-in-flight row
    // queues its first frame and drops the second with 0, leaving the level at 1.
    const Case cases[] = {
        {"max-buffers 5 at level 5: full, nothing pushed", 0, 0, 5, 0, 5, 1, 5, 0},
        {"max-buffers 5 at level 4: pushed", 0, 0, 5, 0, 4, 0, 5, 1},
        {"max-buffers 0 ignores the buffer level", 0, 0, 0, 0, 5, 0, 6, 1},
        {"max-bytes reached", 0, 0, 0, 4 * sizeof(frame), 4, 1, 4, 0},
        {"need-data flow before the element asked", RAVK_FLOW_NEED_DATA, 0, 0, 0, 0, 0, 0, 0},
        {"need-data flow after the element asked", RAVK_FLOW_NEED_DATA, 1, 0, 0, 0, 0, 1, 1},
        {"one-in-flight with a buffer held", RAVK_FLOW_ONE_IN_FLIGHT, 0, 0, 0, 1, 0, 1, 0},
    };
    // A new source for each case, so that neither queued buffers nor counters carry over from the
    // one before.
    for (const Case &c : cases) {
        HeldSource held(c.flow_flags);
        ASSERT_NE(held.source, nullptr) << c.purpose;
        // The casts matter: g_object_set takes variable arguments and reads as many bytes as the
        // property's type has, here 64 bits for both limits.
        g_object_set(held.source->element, "max-buffers", static_cast<guint64>(c.max_buffers), "max-bytes",
                     static_cast<guint64>(c.max_bytes), nullptr);
        // Set after the constructor has moved the pipeline to PAUSED, so that a request made by
        // the element on the way there does not decide the case.
        held.source->need_data.store(c.need_data);
        RavkSample sample = {};
        sample.data = frame;
        sample.size = sizeof(frame);
        // The prefill pushes go through the same rules as the one under test, so each must find
        // room. The 1 asks for a copy, which lets one array serve for all of them.
        for (int k = 0; k < c.prefill; ++k)
            ASSERT_EQ(ravk_node_push_frame(held.source, 1, &sample, RAVK_FOURCC_NONE, nullptr, nullptr, nullptr), 0)
                << c.purpose;
        // Taken after the prefill, so that the difference counts the tested push alone.
        const uint64_t pushed_before = held.source->pushed_count.load();
        EXPECT_EQ(ravk_node_push_frame(held.source, 1, &sample, RAVK_FOURCC_NONE, nullptr, nullptr, nullptr),
                  c.expected)
            << c.purpose;
        EXPECT_EQ(held.level(), c.level_after) << c.purpose;
        EXPECT_EQ(held.source->pushed_count.load() - pushed_before, c.pushed) << c.purpose;
    }
}

TEST_F(DatapathTest, MalformedPushesAreRefused)
{
    HeldSource held(0);
    ASSERT_NE(held.source, nullptr);
    uint8_t frame[16] = {};
    // The data pointer is valid and the size stays 0, so it is the missing length that gets this
    // one refused.
    RavkSample empty = {};
    empty.data = frame;
    RavkSample small = {};
    small.data = frame;
    small.size = sizeof(frame);
    const CoreFrameSize larger = {8, 4};  // an I420 frame of 48 bytes
    EXPECT_EQ(ravk_node_push_frame(held.source, 0, &empty, RAVK_FOURCC_NONE, nullptr, nullptr, nullptr), -1);
    // 16 bytes are offered for a layout that needs 48. Without the FourCC and the frame size there
    // would be nothing to measure the sample against.
    EXPECT_EQ(ravk_node_push_frame(held.source, 0, &small, RAVK_FOURCC_I420, &larger, nullptr, nullptr), -1);
    // The sample itself is well formed here; the node is a fakesink, which is no app source to
    // push into.
    EXPECT_EQ(ravk_node_push_frame(held.sink, 0, &small, RAVK_FOURCC_NONE, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(held.level(), 0u);
}

// What the sink side saw, in order: "tag:rotate-90", "buffer:meta", ...
struct Observed {
    // The vectors and the format fields have no lock. They are read only after the pipeline has
    // stopped; until then the test looks at nothing but the atomic counter.
    std::vector<std::string> events;
    std::vector<RavkSample> samples;
    std::vector<uint64_t> totals;
    uint32_t size[2] = {0, 0}, rate[2] = {0, 0}, fourcc = 0;
    std::atomic<int> delivered{0};
};

// Runs on the sink pad ahead of the element, so it records what arrives in stream order. Events
// other than tags leave no entry, and returning OK lets everything pass on unchanged.
GstPadProbeReturn observe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    Observed *seen = static_cast<Observed *>(data);
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        // Plane 1 is the first chroma plane. For an 8x4 I420 frame it starts after 8 * 4 = 32
        // bytes of luma and has rows of 4 bytes, which gives "buffer:meta 32/4".
        GstVideoMeta *meta = gst_buffer_get_video_meta(GST_PAD_PROBE_INFO_BUFFER(info));
        seen->events.push_back(
            meta ? "buffer:meta " + std::to_string(meta->offset[1]) + "/" + std::to_string(meta->stride[1]) : "buffer");
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_TAG) {
        // The list stays owned by the event and must not be freed, whereas the string read from it
        // is a copy and must be. g_free accepts the null left when there is no orientation tag.
        GstTagList *tags = nullptr;
        gst_event_parse_tag(GST_PAD_PROBE_INFO_EVENT(info), &tags);
        gchar *orientation = nullptr;
        if (gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation))
            seen->events.push_back(std::string("tag:") + orientation);
        g_free(orientation);
    }
    return GST_PAD_PROBE_OK;
}

int32_t on_sample(RavkNode *, const RavkSample *sample, uint64_t total, void **user)
{
    Observed *seen = static_cast<Observed *>(user[0]);
    // Copies the structure but not the bytes its data pointer refers to. The test later reads only
    // flags, times and orientation from it.
    seen->samples.push_back(*sample);
    seen->totals.push_back(total);
    // Counted last, so that a waiting test that sees 3 knows that all three entries are already
    // stored.
    seen->delivered.fetch_add(1);
    return 0;
}

int32_t on_caps(RavkNode *, const uint32_t size[2], const uint32_t rate[2], uint32_t fourcc, void **user)
{
    Observed *seen = static_cast<Observed *>(user[0]);
    seen->size[0] = size[0], seen->size[1] = size[1];
    seen->rate[0] = rate[0], seen->rate[1] = rate[1];
    seen->fourcc = fourcc;
    return 0;
}

// app source -> app sink, playing: tags and video meta ahead of and on the
// data, samples and formats delivered, every pushed buffer released exactly
// once (the last by the teardown: an app sink keeps its preroll buffer).
TEST_F(DatapathTest, PushedFramesReachTheSinkAndAreReleasedOnce)
{
    RavkNode *pipeline = new_pipeline();
    RavkNode *source = ravk_node_new_by_type(RAVK_NODE_BINARY_SOURCE, V, 1, "src", kRaw, 1, 1);
    RavkNode *sink = ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, V, 1, "sink", nullptr, 1, 1);
    ASSERT_TRUE(pipeline && source && sink);
    // With a flow rule set, a push may return 0 without queueing anything, and the wait for three
    // samples would then run out.
    source->flow_flags = 0;
    // Differs from the 90 pushed with the first frame on purpose: the tag on the pad must say
    // rotate-90, while the delivered sample carries the sink node's own 180.
    sink->orientation = RAVK_ORIENT_180;
    Observed seen;
    void *user[2] = {&seen, nullptr};
    ASSERT_EQ(ravk_node_set_sample_callback(sink, on_sample, user), 0);
    ASSERT_EQ(ravk_node_set_caps_callback(sink, on_caps, user), 0);
    ASSERT_EQ(ravk_pipeline_add_node(pipeline, source), 0);
    ASSERT_EQ(ravk_pipeline_add_node(pipeline, sink), 0);
    ASSERT_EQ(ravk_node_link(source, sink), 0);
    GstPad *pad = gst_element_get_static_pad(sink->element, "sink");
    // Installed before PLAYING so that the first tag and buffer are not missed. The probe outlives
    // the reference dropped below, as the element keeps its pad.
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      observe, &seen, nullptr);
    gst_object_unref(pad);
    // Only an outright failure counts. The change normally finishes later, since the sink waits
    // for its first buffer and none has been pushed yet.
    ASSERT_NE(gst_element_set_state(pipeline->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    Releases releases;
    void *release_user[2] = {&releases, nullptr};
    // Not copied: each buffer wraps its own frame until released.
    uint8_t frames[3][48];
    // Together with the FourCC this describes the planes, from which the video meta on each buffer
    // is made.
    const CoreFrameSize size = {8, 4};
    for (int k = 0; k < 3; ++k) {
        RavkSample sample = {};
        sample.data = frames[k];
        sample.size = sizeof(frames[k]);
        sample.flags = RAVK_SAMPLE_PTS | (k == 0 ? uint32_t{RAVK_SAMPLE_KEY} : 0u);
        // Nanoseconds: a thirtieth of a second is 33333333, so the frames fall at 0, 33333333 and
        // 66666666, matching the 30/1 in the caps.
        sample.pts = k * 33333333;
        // Only the first frame names an orientation. The later ones must not produce another tag,
        // which the single tag entry in the expected events confirms.
        sample.orientation = k == 0 ? RAVK_ORIENT_90 : RAVK_ORIENT_NONE;
        ASSERT_EQ(ravk_node_push_frame(source, 0, &sample, RAVK_FOURCC_I420, &size, count_release, release_user), 0);
    }
    EXPECT_TRUE(wait_until([&] { return seen.delivered.load() >= 3; }));
    EXPECT_EQ(source->pushed_count.load(), 3u);
    // Nothing may still be streaming when the unlocked parts of seen are compared, and the frames
    // on the stack must stay valid until the nodes are freed.
    EXPECT_EQ(ravk_node_stop(pipeline), 0);
    ravk_node_free(&source);
    ravk_node_free(&sink);
    ravk_node_free(&pipeline);

    EXPECT_EQ(releases.count.load(), 3);
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"tag:rotate-90", "buffer:meta 32/4", "buffer:meta 32/4", "buffer:meta 32/4"}));
    // Fatal, because the checks below index into the vector.
    ASSERT_EQ(seen.samples.size(), 3u);
    // The source marks its first buffer as a discontinuity.
    EXPECT_EQ(seen.samples[0].flags, RAVK_SAMPLE_KEY | RAVK_SAMPLE_PTS | RAVK_SAMPLE_DISCONT);
    EXPECT_EQ(seen.samples[1].flags, RAVK_SAMPLE_PTS);
    EXPECT_EQ(seen.samples[1].pts, 33333333);
    EXPECT_EQ(seen.samples[0].orientation, RAVK_ORIENT_180);
    // No decoding time was pushed, and -1 is how a missing one is reported.
    EXPECT_EQ(seen.samples[0].dts, -1);
    // The running total counts the sample's header as well as its 48 bytes of data.
    EXPECT_EQ(seen.totals[0], sizeof(frames[0]) + sizeof(RavkSample));
    EXPECT_EQ(seen.size[0], 8u);
    EXPECT_EQ(seen.size[1], 4u);
    EXPECT_EQ(seen.rate[0], 30u);
    EXPECT_EQ(seen.fourcc, RAVK_FOURCC_I420);
}

// The format the video meta names for each FourCC a frame comes in, in
// push order; "none" when the frame gets no meta. GStreamer's own FourCC
// lookup (gst_video_format_from_fourcc) knows none of the packed RGB
// layouts and calls I422 and I444 Y42B and Y444, so the table is ours. A
// frame gets a meta only where the frame layouts (frame.cpp) know its
// FourCC too: not NV16 and NV61, which the table names, nor AYUV, which
// GStreamer would.
TEST_F(DatapathTest, VideoMetaFormatOfEachFourcc)
{
    // A "none" row still expects its push to succeed: the buffer goes through, only without a
    // meta.
    const struct {
        uint32_t fourcc;
        const char *format;
    } cases[] = {
        {core_fourcc("I420"), "I420"}, {core_fourcc("YV12"), "YV12"}, {core_fourcc("YUY2"), "YUY2"},
        {core_fourcc("UYVY"), "UYVY"}, {core_fourcc("RGBx"), "RGBx"}, {core_fourcc("BGRx"), "BGRx"},
        {core_fourcc("xRGB"), "xRGB"}, {core_fourcc("xBGR"), "xBGR"}, {core_fourcc("RGBA"), "RGBA"},
        {core_fourcc("BGRA"), "BGRA"}, {core_fourcc("ARGB"), "ARGB"}, {core_fourcc("ABGR"), "ABGR"},
        {core_fourcc("I422"), "Y42B"}, {core_fourcc("I444"), "Y444"}, {core_fourcc("NV12"), "NV12"},
        {core_fourcc("NV21"), "NV21"}, {core_fourcc("NV16"), "none"}, {core_fourcc("NV24"), "NV24"},
        {core_fourcc("NV61"), "none"}, {core_fourcc("AYUV"), "none"},
    };
    RavkNode *pipeline = new_pipeline();
    RavkNode *source = ravk_node_new_by_type(RAVK_NODE_BINARY_SOURCE, V, 1, "src", kRaw, 1, 1);
    // fakesink takes buffers without looking at their format, so layouts that do not match the
    // I420 caps still arrive. By default it does not wait for the clock either.
    RavkNode *sink = ravk_node_new(nullptr, RAVK_NODE_PARSER, 0, V, 1, "fakesink", "sink", nullptr, 0, nullptr,
                                   nullptr, nullptr, 1, 1);
    ASSERT_TRUE(pipeline && source && sink);
    source->flow_flags = 0;
    ASSERT_EQ(ravk_pipeline_add_node(pipeline, source), 0);
    ASSERT_EQ(ravk_pipeline_add_node(pipeline, sink), 0);
    ASSERT_EQ(ravk_node_link(source, sink), 0);
    // Locked, unlike Observed, because the test thread reads the size of the vector while the
    // probe may be adding to it.
    struct Formats {
        std::mutex lock;
        std::vector<std::string> seen;
    } formats;
    GstPad *pad = gst_element_get_static_pad(sink->element, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            auto *formats = static_cast<Formats *>(data);
            const GstVideoMeta *meta = gst_buffer_get_video_meta(GST_PAD_PROBE_INFO_BUFFER(info));
            std::lock_guard<std::mutex> hold(formats->lock);
            formats->seen.emplace_back(meta != nullptr ? gst_video_format_to_string(meta->format) : "none");
            return GST_PAD_PROBE_OK;
        },
        &formats, nullptr);
    gst_object_unref(pad);
    ASSERT_NE(gst_element_set_state(pipeline->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    uint8_t frame[128] = {};  // the largest layout: 8 x 4 pixels of four bytes
    const CoreFrameSize size = {8, 4};
    std::vector<std::string> expected;
    // The 128 bytes are more than most layouts here need, I420 only 48 of them, and a longer
    // sample is accepted. One array can back all the pushes because each is copied.
    for (const auto &c : cases) {
        RavkSample sample = {};
        sample.data = frame;
        sample.size = sizeof(frame);
        EXPECT_EQ(ravk_node_push_frame(source, 1, &sample, c.fourcc, &size, nullptr, nullptr), 0) << c.format;
        expected.emplace_back(c.format);
    }
    // Pushing only queues the buffers. Stopping before the probe has seen them all would flush the
    // rest and leave the list short.
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> hold(formats.lock);
        return formats.seen.size() >= expected.size();
    }));
    // After this the probe no longer runs, so the final comparison can read the list without the
    // lock.
    EXPECT_EQ(ravk_node_stop(pipeline), 0);
    ravk_node_free(&source);
    ravk_node_free(&sink);
    ravk_node_free(&pipeline);
    EXPECT_EQ(formats.seen, expected);
}

// A downstream element may hold a buffer past its source node's end: the
// release still comes once, with no node.
TEST_F(DatapathTest, ReleaseAfterTheSourceNodeIsGone)
{
    RavkNode *pipeline = new_pipeline();
    RavkNode *source = ravk_node_new_by_type(RAVK_NODE_BINARY_SOURCE, V, 1, "src", kRaw, 1, 1);
    RavkNode *sink = ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, V, 1, "sink", nullptr, 1, 1);
    ASSERT_TRUE(pipeline && source && sink);
    source->flow_flags = RAVK_FLOW_ONE_IN_FLIGHT;
    ASSERT_EQ(ravk_pipeline_add_node(pipeline, source), 0);
    ASSERT_EQ(ravk_pipeline_add_node(pipeline, sink), 0);
    ASSERT_EQ(ravk_node_link(source, sink), 0);
    ASSERT_NE(gst_element_set_state(pipeline->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    struct Seen {
        int calls = 0;
        // A value no real node has, so that the null expected at the end can only have been
        // written by the callback.
        RavkNode *node = reinterpret_cast<RavkNode *>(1);
    } seen;
    void *user[2] = {&seen, nullptr};
    auto record = [](RavkNode *node, const RavkSample *, void **u) {
        Seen *s = static_cast<Seen *>(u[0]);
        s->calls++;
        s->node = node;
    };
    uint8_t frame[48] = {};
    RavkSample sample = {};
    sample.data = frame;
    sample.size = sizeof(frame);
    ASSERT_EQ(ravk_node_push_frame(source, 1, &sample, RAVK_FOURCC_NONE, nullptr, record, user), 0);
    // Blocks until the sink has its first buffer, then returns a sample with its own reference.
    // That reference keeps the buffer alive through the stop and the end of the source node.
    GstSample *held = gst_app_sink_pull_preroll(GST_APP_SINK(sink->element));  // the sink keeps it too
    ASSERT_NE(held, nullptr);
    ravk_node_stop(pipeline);
    ravk_node_free(&source);
    EXPECT_EQ(seen.calls, 0);
    // The count is not checked right after this, as the sink may still hold the buffer. It is
    // certain only once the sink has been freed too.
    gst_sample_unref(held);
    ravk_node_free(&sink);
    ravk_node_free(&pipeline);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.node, nullptr);
}

TEST_F(DatapathTest, CopiedFramesOutliveTheCallersMemory)
{
    // The held source never passes the buffer on, so the moment of its release is decided by the
    // state change below alone.
    HeldSource held(0);
    ASSERT_NE(held.source, nullptr);
    Releases releases;
    void *user[2] = {&releases, nullptr};
    std::vector<uint8_t> frame(48, 7);
    RavkSample sample = {};
    sample.data = frame.data();
    sample.size = frame.size();
    ASSERT_EQ(ravk_node_push_frame(held.source, 1, &sample, RAVK_FOURCC_NONE, nullptr, count_release, user), 0);
    frame.assign(frame.size(), 0);  // the caller reuses its memory at once
    // Copying does not bring the release forward: it belongs to the end of the buffer, not to the
    // moment the caller's memory is free again.
    EXPECT_EQ(releases.count.load(), 0);
    gst_element_set_state(held.pipeline->element, GST_STATE_NULL);  // flushes the queue
    EXPECT_EQ(releases.count.load(), 1);
}

// The value's place within the caller's range is carried over to the channel's. 25 in 0..100 is a
// quarter of the way, so -1000 + 2000 * 25 / 100 = -500; 150 would land on 2000 and is held at
// 1000.
TEST_F(DatapathTest, ColourBalanceMapsTheCallersScale)
{
    RavkNode *balance = ravk_node_new(nullptr, RAVK_NODE_FILTER, RAVK_FILTER_COLOR_BALANCE, V, 1, "videobalance",
                                      "balance", nullptr, 0, nullptr, nullptr, nullptr, 1, 1);
    ASSERT_NE(balance, nullptr);
    struct Case {
        const char *purpose;
        const char *channel;
        RavkColorBalanceValue value;
        int result;
        int64_t channel_value;  // read back; INT64_MIN: not checked
    };
    // Has two uses in the table: as an input value that must be refused, and in the last column as
    // the mark for cases with nothing to read back.
    const int64_t unset = RAVK_COLOR_BALANCE_UNSET;
    const Case cases[] = {
        {"middle of 0..100 is the middle of -1000..1000", "BRIGHTNESS", {0, 0, 100, 50}, 0, 0},
        {"above the caller's maximum is held to the channel's", "BRIGHTNESS", {0, 0, 100, 150}, 0, 1000},
        {"a quarter", "CONTRAST", {0, 0, 100, 25}, 0, -500},
        {"an empty range", "BRIGHTNESS", {0, 50, 50, 50}, -1, unset},
        {"an inverted range", "BRIGHTNESS", {0, 100, 0, 50}, -1, unset},
        {"an unset value", "HUE", {0, 0, 100, unset}, -1, unset},
        {"no such channel", "GAMMA", {0, 0, 100, 50}, -1, unset},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ravk_node_set_color_balance(balance, c.channel, &c.value), c.result) << c.purpose;
        if (c.channel_value == unset) continue;
        // Reading back gives the channel's own scale, so the limits are -1000 and 1000 whatever
        // range the caller set the value with.
        RavkColorBalanceValue out;
        ASSERT_EQ(ravk_node_get_color_balance(balance, c.channel, &out), 0);
        EXPECT_EQ(out.value, c.channel_value) << c.purpose;
        EXPECT_EQ(out.minimum, -1000) << c.purpose;
        EXPECT_EQ(out.maximum, 1000) << c.purpose;
    }
    RavkColorBalanceValue out;
    // Reading an unknown channel succeeds and reports the unset value, whereas setting one is
    // refused with -1.
    EXPECT_EQ(ravk_node_get_color_balance(balance, "GAMMA", &out), 0);
    EXPECT_EQ(out.value, unset);
    ravk_node_free(&balance);
}

TEST_F(DatapathTest, ControlOfRunningNodes)
{
    RavkNode *pipeline = new_pipeline();
    const RavkFraction none = {0, 0}, fifteen = {15, 1};
    RavkNode *rate = ravk_node_new_live_rate(V, 1, &none, &fifteen);
    RavkNode *scale = ravk_node_new_scale(V, RAVK_BACKEND_GSTREAMER, nullptr, RAVK_FOURCC_NONE, 1);
    RavkNode *vp8 = ravk_node_new(nullptr, RAVK_NODE_ENCODER, RAVK_ENC_VP8, V | RAVK_VIDEO_VP8 << 16, 1, "vp8enc",
                                  "enc", nullptr, 0, nullptr, nullptr, nullptr, 1, 1);
    ASSERT_TRUE(pipeline && rate && scale && vp8);
    // Added but not linked: the test goes no further than READY, where no data flows and no
    // formats are negotiated.
    for (RavkNode *n : {rate, scale, vp8}) ASSERT_EQ(ravk_pipeline_add_node(pipeline, n), 0);

    // The scaler has no frame rate limit to set, so the same value that suits the rate node is
    // refused here.
    EXPECT_EQ(ravk_node_set_max_framerate(scale, &fifteen), -1);
    const RavkFraction ten = {10, 1};
    EXPECT_EQ(ravk_node_set_max_framerate(rate, &ten), 0);
    GValue value = G_VALUE_INIT;
    // g_object_get_property needs a value already initialised to a matching type; it is then
    // reused for the second reading.
    g_value_init(&value, GST_TYPE_FRACTION);
    g_object_get_property(G_OBJECT(rate->element), "max-framerate", &value);
    EXPECT_EQ(gst_value_get_fraction_numerator(&value), 10);
    // A GStreamer fraction cannot have a zero denominator, so 0/0 has to reach the element as 0/1,
    // which the next reading shows.
    EXPECT_EQ(ravk_node_set_max_framerate(rate, &none), 0);  // 0/0: off
    g_object_get_property(G_OBJECT(rate->element), "max-framerate", &value);
    EXPECT_EQ(gst_value_get_fraction_numerator(&value), 0);
    EXPECT_EQ(gst_value_get_fraction_denominator(&value), 1);
    g_value_unset(&value);

    EXPECT_EQ(ravk_node_set_bitrate(vp8, 2000000), 0);
    gint bitrate = 0;
    g_object_get(vp8->element, "target-bitrate", &bitrate, nullptr);
    EXPECT_EQ(bitrate, 2000000);
    EXPECT_EQ(ravk_node_set_bitrate(vp8, 0), -1);
    EXPECT_EQ(ravk_node_set_bitrate(scale, 1000), -1);

    // The first has no width. The second is GStreamer's way of asking for the whole window again,
    // so its shape is not what gets it refused.
    const RavkRectangle empty = {0, 0, 0, 10}, whole = {0, 0, -1, -1};
    EXPECT_EQ(ravk_node_set_render_rectangle(scale, &empty), -1);
    EXPECT_EQ(ravk_node_set_render_rectangle(scale, &whole), -1);  // no overlay interface

    // The numbers are those of GstState: 1 is NULL and 2 is READY. 0, given for a null node, is no
    // state an element can rest in.
    EXPECT_EQ(ravk_node_get_state(pipeline), 1);
    gst_element_set_state(pipeline->element, GST_STATE_READY);
    EXPECT_EQ(ravk_node_get_state(pipeline), 2);
    // The pipeline takes its children along, so the rate node reports READY without having been
    // set itself.
    EXPECT_EQ(ravk_node_get_state(rate), 2);
    EXPECT_EQ(ravk_node_stop(pipeline), 0);
    EXPECT_EQ(ravk_node_get_state(pipeline), 1);
    EXPECT_EQ(ravk_node_get_state(nullptr), 0);
    // The loop variable is a copy, so rate, scale and vp8 themselves keep their old addresses and
    // must not be used after this.
    for (RavkNode *node : {rate, scale, vp8}) ravk_node_free(&node);
    ravk_node_free(&pipeline);
}

// The display controller's pause and picture operations: a refused pause
// names the element that held the pipeline back, and an element without
// the interface or property asked for is refused without being touched.
TEST_F(DatapathTest, PauseRefusalAndPictureOperationsOfElementsWithoutThem)
{
    RavkNode *pipeline = new_pipeline();
    RavkNode *file = ravk_node_new(nullptr, RAVK_NODE_PARSER, 0, V, 1, "filesrc", "missing", nullptr, 0, nullptr,
                                   nullptr, nullptr, 1, 1);
    RavkNode *sink = ravk_node_new(nullptr, RAVK_NODE_PARSER, 0, V, 1, "fakesink", "sink", nullptr, 0, nullptr,
                                   nullptr, nullptr, 1, 1);
    ASSERT_TRUE(pipeline && file && sink);
    // filesrc opens its file on the way from READY to PAUSED, so a path that does not exist makes
    // exactly that step fail and leaves the element in READY.
    g_object_set(file->element, "location", "/nonexistent/veltrana-datapath", nullptr);
    ASSERT_EQ(ravk_pipeline_add_node(pipeline, file), 0);
    ASSERT_EQ(ravk_pipeline_add_node(pipeline, sink), 0);
    ASSERT_EQ(ravk_node_link(file, sink), 0);

    std::string behind;
    // The limit is in nanoseconds, five seconds here, and bounds the wait for the state change.
    EXPECT_EQ(ravk_node_pause(pipeline, 5 * GST_SECOND, &behind), -1);
    EXPECT_NE(behind.find("missing in READY"), std::string::npos) << behind;
    // Stopping must still work after the refused pause, and has to come before the nodes are
    // freed.
    EXPECT_EQ(ravk_node_stop(pipeline), 0);
    EXPECT_EQ(ravk_node_pause(nullptr, 0, &behind), -1);
    EXPECT_EQ(ravk_node_play(nullptr), -1);

    // fakesink draws into no window, has no scale and keeps no aspect ratio.
    EXPECT_EQ(ravk_node_is_video_overlay(sink), 0);
    // A question is answered with 0 for a null node, while the operations around it report -1 for
    // what they cannot do.
    EXPECT_EQ(ravk_node_is_video_overlay(nullptr), 0);
    EXPECT_EQ(ravk_node_expose(sink), -1);
    EXPECT_EQ(ravk_node_set_scale(sink, 0.5, 0.5), -1);
    EXPECT_EQ(ravk_node_set_force_aspect_ratio(sink, 1), -1);
    EXPECT_EQ(ravk_node_end_of_stream(nullptr), -1);
    ravk_node_free(&file);
    ravk_node_free(&sink);
    ravk_node_free(&pipeline);
}

}  // namespace
