// Element tuning presets: values read back from the real elements after
// they join a pipeline, on machines of 2, 8, 16 and 32 processors, with no
// GLib warning on the way; the H.264 caps rule; the bitrate and key-frame
// tables.
#include "ravelkit/presets.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "core/cpu.h"
#include "gst_support.h"
#include "ravelkit/codecs.h"

namespace
{

// Media values are packed into one 32-bit word: the audio and video flags at the bottom, the audio
// codec shifted by 8, the video codec by 16 and the container by 24.
constexpr uint32_t V = RAVK_MEDIA_VIDEO;
constexpr uint32_t A = RAVK_MEDIA_AUDIO;
// Shift binds tighter than OR in C++, so this reads as V | (codec << 16). The codec lands above
// the audio codec's position and leaves the media flags untouched.
constexpr uint32_t video(uint32_t codec) { return V | codec << 16; }
constexpr uint32_t kOpus = A | RAVK_AUDIO_OPUS << 8;
// A muxed stream carries both media flags beside the muxed flag, and names its container instead
// of a codec.
constexpr uint32_t kTs = A | V | RAVK_MEDIA_MUXED | RAVK_CONTAINER_MPEGTS << 24;

// A running total for the whole process. No test sets it back to zero, so a check against 0 also
// covers what was logged by tests that ran earlier in the same process.
int g_warnings = 0;

// Reports each warning as a test failure at the moment it is logged, so the message appears under
// the test that caused it. Messages of lower levels are dropped without being printed.
void count_warnings(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    // The level is a bit mask that can carry extra flags such as fatal or recursion, so it is
    // tested by bits and not by equality.
    if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
        ++g_warnings;
        // GLib passes a null domain for messages logged without one, and streaming a null char
        // pointer is not allowed, hence the empty string.
        ADD_FAILURE() << (domain ? domain : "") << ": " << message;
    }
}

class PresetsTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. The log handler stays installed for the tests
    // that follow, which is what lets them rely on the warning count.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(ravk_test_gst_setup());
        g_log_set_default_handler(count_warnings, nullptr);
    }
    // Runs after a failed ASSERT too, so the processor count a test last set does not carry over
    // into the next test.
    void TearDown() override { core_cpu_count_override(0); }
};

// Fills in the arguments that are the same for the nodes made here. The result can be null when
// the node is refused, which the H.264 caps test relies on. Without a video set-up the presets
// have to supply their own values.
RavkNode *node_of(uint32_t type, uint32_t kind, uint32_t media, const char *factory,
                  const RavkVideoCodecSetup *video_setup = nullptr)
{
    return ravk_node_new(nullptr, type, kind, media, 1, factory, factory, nullptr, 0, nullptr, nullptr, video_setup,
                         RAVK_AUDIO_BACKEND_GSTREAMER, RAVK_BACKEND_GSTREAMER);
}

// The property as text: enumerations and flags as their numbers.
std::string read_back(GstElement *element, const char *name)
{
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    // An unknown property comes back as a marker text, so the comparison fails with a readable
    // message instead of GLib logging a warning about the lookup.
    if (pspec == nullptr) return "<no property>";
    GValue value = G_VALUE_INIT;
    // The value must be initialised with the property's own type before the read, so that it
    // arrives unconverted and the branches below can tell enumerations and flags from the rest.
    g_value_init(&value, pspec->value_type);
    g_object_get_property(G_OBJECT(element), name, &value);
    std::string text;
    // Serialising an enumeration would give its name, while the tables hold numbers, so
    // enumerations and flags are taken out by hand. A tune of zero latency therefore reads "4".
    if (G_VALUE_HOLDS_ENUM(&value)) {
        text = std::to_string(g_value_get_enum(&value));
    } else if (G_VALUE_HOLDS_FLAGS(&value)) {
        text = std::to_string(g_value_get_flags(&value));
    } else {
        // Covers integers, booleans and fractions, giving texts such as "30", "false" and "1/1".
        // The returned string is newly allocated, and null when the type cannot be serialised.
        gchar *serial = gst_value_serialize(&value);
        text = serial ? serial : "<none>";
        g_free(serial);
    }
    g_value_unset(&value);
    return text;
}

TEST_F(PresetsTest, ValuesReadBackFromRealElementsByProcessorCount)
{
    // The position in this array is also the index into each row's expected values, so the two
    // must keep the same order and length.
    const uint32_t counts[] = {2, 8, 16, 32};
    using Maker = std::function<RavkNode *()>;
    // The makers are functions, not ready nodes, so that each element is built after the processor
    // count has been set, and anew for each row. No set-up is passed here, so the key-frame
    // interval of 30 in the table is what the presets give without one.
    const Maker x264 = [] { return node_of(RAVK_NODE_ENCODER, RAVK_ENC_X264, video(RAVK_VIDEO_H264), "x264enc"); };
    const Maker openh264 = [] {
        return node_of(RAVK_NODE_ENCODER, RAVK_ENC_OPENH264, video(RAVK_VIDEO_H264), "openh264enc");
    };
    const Maker vp8 = [] { return node_of(RAVK_NODE_ENCODER, RAVK_ENC_VP8, video(RAVK_VIDEO_VP8), "vp8enc"); };
    const Maker vp9 = [] { return node_of(RAVK_NODE_ENCODER, RAVK_ENC_VP9, video(RAVK_VIDEO_VP9), "vp9enc"); };
    const Maker avdec = [] {
        return node_of(RAVK_NODE_DECODER, RAVK_DEC_AV_H264, video(RAVK_VIDEO_H264), "avdec_h264");
    };
    const Maker scale = [] { return ravk_node_new_scale(V, RAVK_BACKEND_GSTREAMER, nullptr, RAVK_FOURCC_NONE, 1); };
    const Maker opus = [] { return node_of(RAVK_NODE_ENCODER, RAVK_AENC_OPUS, kOpus, "opusenc"); };
    const Maker live_queue = [] { return node_of(RAVK_NODE_LIVE_QUEUE, 0, V, "queue"); };
    const Maker appsink = [] { return node_of(RAVK_NODE_BINARY_SINK, 0, V, "appsink"); };
    const Maker appsrc = [] { return node_of(RAVK_NODE_BINARY_SOURCE, 0, V, "appsrc"); };
    const Maker muxer = [] { return node_of(RAVK_NODE_MUXER, 0, kTs, "mpegtsmux"); };
    const Maker resample = [] { return ravk_node_new_audio_resample(A, nullptr, 1); };
    const Maker ximage = [] { return ravk_video_sink_node_new(RAVK_BACKEND_X11); };
    const Maker pulse = [] { return node_of(RAVK_NODE_PREVIEW_SINK, RAVK_SINK_PULSE, A, "pulsesink"); };

    struct Case {
        const char *purpose;
        Maker make;
        const char *property;
        std::array<const char *, 4> expected;  // for 2, 8, 16, 32 processors
    };
    // Only the cpu-used, n-threads and complexity rows change with the processor count; the rest
    // prove that a value stays put. The MPEG-TS interval counts ticks of a 90 kHz clock, so 90
    // ticks are 1 ms, and the pulsesink buffer time is in microseconds, so 100000 is 100 ms.
    const Case cases[] = {
        {"x264enc zero-latency tune", x264, "tune", {"4", "4", "4", "4"}},
        {"x264enc key-frame interval of the set-up", x264, "key-int-max", {"30", "30", "30", "30"}},
        {"x264enc without B-frames", x264, "bframes", {"0", "0", "0", "0"}},
        {"openh264enc GOP of the set-up", openh264, "gop-size", {"30", "30", "30", "30"}},
        {"vp8enc cpu-used by class", vp8, "cpu-used", {"5", "3", "2", "0"}},
        {"vp8enc real-time deadline", vp8, "deadline", {"1", "1", "1", "1"}},
        {"vp8enc holds no frames back", vp8, "lag-in-frames", {"0", "0", "0", "0"}},
        {"vp8enc error resilience", vp8, "error-resilient", {"1", "1", "1", "1"}},
        {"vp9enc cpu-used by class", vp9, "cpu-used", {"7", "5", "4", "2"}},
        {"vp9enc holds no frames back", vp9, "lag-in-frames", {"0", "0", "0", "0"}},
        {"avdec_h264 slice threading", avdec, "thread-type", {"2", "2", "2", "2"}},
        {"avdec_h264 skips nothing it needs", avdec, "skip-frame", {"5", "5", "5", "5"}},
        {"decoders request no sync points",
         avdec,
         "automatic-request-sync-points",
         {"false", "false", "false", "false"}},
        {"videoconvertscale threads C4", scale, "n-threads", {"2", "4", "4", "4"}},
        {"videoconvertscale method", scale, "method", {"5", "5", "5", "5"}},
        {"scaler without QoS", scale, "qos", {"false", "false", "false", "false"}},
        {"opusenc complexity by class", opus, "complexity", {"8", "10", "10", "10"}},
        {"opusenc voice", opus, "audio-type", {"2049", "2049", "2049", "2049"}},
        {"live queue leaks upstream", live_queue, "leaky", {"1", "1", "1", "1"}},
        {"live queue unbounded", live_queue, "max-size-buffers", {"0", "0", "0", "0"}},
        {"video app sink block size", appsink, "blocksize", {"1024", "1024", "1024", "1024"}},
        {"app sink does not sync", appsink, "sync", {"false", "false", "false", "false"}},
        {"app source does not block", appsrc, "block", {"false", "false", "false", "false"}},
        {"MPEG-TS tables every millisecond", muxer, "pat-interval", {"90", "90", "90", "90"}},
        {"MPEG-TS alignment", muxer, "alignment", {"64", "64", "64", "64"}},
        {"audioresample quality", resample, "quality", {"10", "10", "10", "10"}},
        {"ximagesink pixel aspect ratio", ximage, "pixel-aspect-ratio", {"1/1", "1/1", "1/1", "1/1"}},
        {"pulsesink buffer time", pulse, "buffer-time", {"100000", "100000", "100000", "100000"}},
    };
    for (size_t k = 0; k < 4; ++k) {
        // Must come before the node is made and added, since the presets under test depend on this
        // count.
        core_cpu_count_override(counts[k]);
        for (const Case &c : cases) {
            RavkNode *pipeline = node_of(RAVK_NODE_PIPELINE, 0, V, "pipeline");
            RavkNode *node = c.make();
            ASSERT_NE(node, nullptr) << c.purpose;
            // The property is read only after the node has joined, so presets applied while
            // joining are covered as well as those applied at creation.
            ASSERT_EQ(ravk_pipeline_add_node(pipeline, node), 0) << c.purpose;
            EXPECT_EQ(read_back(node->element, c.property), c.expected[k]) << c.purpose << ", " << counts[k];
            // The node goes before the pipeline it was added to, and both are released within the
            // round, so no element is shared between rows.
            ravk_node_free(&node);
            ravk_node_free(&pipeline);
        }
    }
    EXPECT_EQ(g_warnings, 0);
}

// The profile asked for is used when its bit is in the allowed mask; otherwise the caps fall back
// to main. A non-zero evaluated mask replaces the plain one: with 0x10 and evaluated 0x02, asking
// for 16 finds no matching bit and yields main.
TEST_F(PresetsTest, H264CapsFollowTheProfileTheDescriptorAllows)
{
    struct Case {
        const char *purpose;
        uint32_t id;
        // Profiles are single bits in the same numbering as the masks, so profile 16 is allowed by
        // mask 0x10 and profile 2 by mask 0x02.
        uint64_t mask, evaluated_mask, profile;
        const char *caps;  // nullptr: the encoder cannot be made
    };
    const Case cases[] = {
        {"high allowed and asked", RAVK_ENC_X264, 0x10, 0, 16, "video/x-h264, profile=(string)high"},
        {"main asked, not allowed", RAVK_ENC_X264, 0x10, 0, 4, "video/x-h264, profile=(string)main"},
        {"baseline allowed and asked", RAVK_ENC_X264, 0x02, 0, 2, "video/x-h264, profile=(string)baseline"},
        {"the evaluated mask wins", RAVK_ENC_X264, 0x10, 0x02, 16, "video/x-h264, profile=(string)main"},
        {"nothing allowed", RAVK_ENC_OPENH264, 0, 0, 16, "video/x-h264, profile=(string)main"},
        {"VP8 id on H.264 media", RAVK_ENC_VP8, 0x10, 0, 16, nullptr},
    };
    for (const Case &c : cases) {
        RavkVideoCodecSetup setup = {};
        setup.codec.profile_set = c.mask;
        setup.codec.evaluated_profile_set = c.evaluated_mask;
        setup.format.profile = c.profile;
        // The VP8 row is given the x264enc factory, which works in the other rows, so its refusal
        // comes from the id not fitting the H.264 media and not from a missing element.
        RavkNode *node = node_of(RAVK_NODE_ENCODER, c.id, video(RAVK_VIDEO_H264),
                                 c.id == RAVK_ENC_OPENH264 ? "openh264enc" : "x264enc", &setup);
        // Compares whether a node was made with whether one was expected, so both a wrong refusal
        // and a wrong success are reported.
        EXPECT_EQ(node != nullptr, c.caps != nullptr) << c.purpose;
        if (node == nullptr) continue;
        EXPECT_STREQ(node->caps, c.caps) << c.purpose;
        // The parser's caps keep the capture side's spelling: with the real
        // "alignment" field the parser would split frames into NAL units.
        const RavkNode *parser = node->companions_first->next;
        // The parser is the second companion in the node's list. It is only borrowed here and must
        // not be used after the node is freed.
        ASSERT_NE(parser, nullptr);
        EXPECT_STREQ(parser->caps, "video/x-h264, stream-format=(string)byte-stream, aligment=(string)nal");
        ravk_node_free(&node);
    }
}

TEST_F(PresetsTest, BitrateAndKeyframeTables)
{
    struct Case {
        const char *purpose;
        uint32_t id;
        uint32_t media;
        uint64_t bps;
        int running;
        // 0 and -1 differ: 0 means the request is accepted although there is nothing to set, -1
        // means it is refused.
        int count;  // records, or -1 refused
        const char *name;
        // Being a std::string, it makes the comparison with the serialised text go by content and
        // not by pointer.
        std::string value;
    };
    // The unit follows the encoder: 2000000 bit/s becomes 2000 for Media Foundation, which takes
    // kbit/s, and stays 2000000 for vp8enc. The overflow row uses 2^33, or 8589934592, above the
    // 32-bit limit of 4294967295.
    const Case bitrates[] = {
        {"Media Foundation takes kbit/s", RAVK_ENC_MF_H264, video(RAVK_VIDEO_H264), 2000000, 0, 1, "bitrate", "2000"},
        {"vp8enc takes bit/s", RAVK_ENC_VP8, video(RAVK_VIDEO_VP8), 2000000, 0, 1, "target-bitrate", "2000000"},
        {"openh264enc takes bit/s", RAVK_ENC_OPENH264, video(RAVK_VIDEO_H264), 2000000, 0, 1, "bitrate", "2000000"},
        {"Opus takes bit/s", RAVK_AENC_OPUS, kOpus, 64000, 0, 1, "bitrate", "64000"},
        {"V4L2 accepts and sets nothing", RAVK_ENC_V4L2_H264, video(RAVK_VIDEO_H264), 1000, 0, 0, nullptr, ""},
        {"JPEG before start", RAVK_ENC_JPEG, video(RAVK_VIDEO_MJPEG), 1000, 0, 0, nullptr, ""},
        {"JPEG while running", RAVK_ENC_JPEG, video(RAVK_VIDEO_MJPEG), 1000, 1, -1, nullptr, ""},
        {"zero bitrate", RAVK_ENC_VP8, video(RAVK_VIDEO_VP8), 0, 0, -1, nullptr, ""},
        {"bit/s beyond 32 bits", RAVK_ENC_VP8, video(RAVK_VIDEO_VP8), 1ull << 33, 0, -1, nullptr, ""},
        {"a decoder id", RAVK_DEC_VP8, video(RAVK_VIDEO_VP8), 1000, 0, -1, nullptr, ""},
    };
    for (const Case &c : bitrates) {
        // A zeroed node on the stack with just type, kind and media set is enough, as the records
        // are worked out without a real element. This lets encoders of other platforms be tested
        // anywhere.
        RavkNode node{};
        node.type = RAVK_NODE_ENCODER;
        node.kind = c.id;
        node.media = c.media;
        RavkProperty *record[1] = {};
        EXPECT_EQ(ravk_bitrate_records(&node, c.bps, c.running, record), c.count) << c.purpose;
        if (c.count == 1) {
            ASSERT_NE(record[0], nullptr);
            EXPECT_STREQ(record[0]->name, c.name) << c.purpose;
            gchar *text = gst_value_serialize(&record[0]->value);
            EXPECT_EQ(text, c.value) << c.purpose;
            g_free(text);
            // The records belong to the caller, which has to free each one returned.
            ravk_property_free(record[0]);
        }
    }
    // The bps field holds the key-frame interval in frames here, and running is not used. The
    // vtenc row expects a duration in nanoseconds, so one second is 1000000000, while the encoders
    // that count frames get the 15 itself.
    const Case keyframes[] = {
        {"vtenc: one second", RAVK_ENC_VTENC_H264, video(RAVK_VIDEO_H264), 15, 0, 1, "max-keyframe-interval-duration",
         "1000000000"},
        {"x264enc: frames", RAVK_ENC_X264, video(RAVK_VIDEO_H264), 15, 0, 1, "key-int-max", "15"},
        {"msdkh264enc: two records", RAVK_ENC_MSDK_H264, video(RAVK_VIDEO_H264), 15, 0, 2, "gop-size", "15"},
        {"vp9enc: distance", RAVK_ENC_VP9, video(RAVK_VIDEO_VP9), 15, 0, 1, "keyframe-max-dist", "15"},
        {"jpegenc: nothing to set", RAVK_ENC_JPEG, video(RAVK_VIDEO_MJPEG), 15, 0, 0, nullptr, ""},
        {"msdkh265enc has no key-frame setting", RAVK_ENC_MSDK_H265, video(RAVK_VIDEO_H265), 15, 0, -1, nullptr, ""},
    };
    for (const Case &c : keyframes) {
        RavkNode node{};
        node.type = RAVK_NODE_ENCODER;
        node.kind = c.id;
        node.media = c.media;
        // Two slots, because msdkh264enc returns two records. Only the first is compared with the
        // table.
        RavkProperty *records[2] = {};
        const int count = ravk_keyframe_records(&node, static_cast<uint32_t>(c.bps), records);
        EXPECT_EQ(count, c.count) << c.purpose;
        if (count > 0) {
            EXPECT_STREQ(records[0]->name, c.name) << c.purpose;
            gchar *text = gst_value_serialize(&records[0]->value);
            EXPECT_EQ(text, c.value) << c.purpose;
            g_free(text);
        }
        // A refusal gives -1, so the loop body does not run and the empty slots are left alone.
        for (int k = 0; k < count; ++k) ravk_property_free(records[k]);
    }
}

// A live picture needs each frame coded within one frame interval: codec
// threads follow the frame's size, not the processor count, as the element
// reads them back.
TEST_F(PresetsTest, CodecThreadsFollowTheFrameSize)
{
    struct Codec {
        uint32_t type, id, codec;
        const char *factory, *property;
        // Selects which expected column applies to the codec.
        bool vpx;  // libvpx: a whole 1080p frame a thread
    };
    const Codec codecs[] = {
        {RAVK_NODE_ENCODER, RAVK_ENC_VP8, RAVK_VIDEO_VP8, "vp8enc", "threads", true},
        {RAVK_NODE_ENCODER, RAVK_ENC_VP9, RAVK_VIDEO_VP9, "vp9enc", "threads", true},
        {RAVK_NODE_ENCODER, RAVK_ENC_X264, RAVK_VIDEO_H264, "x264enc", "threads", false},
        {RAVK_NODE_ENCODER, RAVK_ENC_OPENH264, RAVK_VIDEO_H264, "openh264enc", "multi-thread", false},
        {RAVK_NODE_DECODER, RAVK_DEC_VP8, RAVK_VIDEO_VP8, "vp8dec", "threads", true},
        {RAVK_NODE_DECODER, RAVK_DEC_VP9, RAVK_VIDEO_VP9, "vp9dec", "threads", true},
        {RAVK_NODE_DECODER, RAVK_DEC_AV_H264, RAVK_VIDEO_H264, "avdec_h264", "max-threads", false},
    };
    struct Case {
        const char *purpose;
        uint32_t processors, width, height;
        const char *threads, *vpx_threads;
    };
    // 4K has 8294400 pixels, four times the 2073600 of 1080p. At one thread per 1080p frame libvpx
    // gets 4; the others take half a frame per thread and get 8. The result is at least 1, so VGA
    // on 32 processors still gets 1, and at most the processor count, so 4K on 2 processors gets 2
    // in both columns.
    const Case cases[] = {
        {"VGA on a large machine", 32, 640, 480, "1", "1"},
        {"720p", 8, 1280, 720, "1", "1"},
        {"1080p", 8, 1920, 1080, "2", "1"},
        {"4K", 16, 3840, 2160, "8", "4"},
        {"4K, held to the processors", 2, 3840, 2160, "2", "2"},
        {"size unknown: as 1080p", 8, 0, 0, "2", "1"},
    };
    for (const Case &c : cases) {
        core_cpu_count_override(c.processors);
        for (const Codec &codec : codecs) {
            RavkVideoCodecSetup setup = {};
            // Only the size differs between rows; the last two values are fixed, so a change in
            // the thread count can come only from the size or the processors.
            setup.format.video = {c.width, c.height, 30, 1};
            RavkNode *pipeline = node_of(RAVK_NODE_PIPELINE, 0, V, "pipeline");
            RavkNode *node = node_of(codec.type, codec.id, video(codec.codec), codec.factory, &setup);
            ASSERT_NE(node, nullptr) << codec.factory;
            ASSERT_EQ(ravk_pipeline_add_node(pipeline, node), 0) << codec.factory;
            EXPECT_EQ(read_back(node->element, codec.property), codec.vpx ? c.vpx_threads : c.threads)
                << c.purpose << ", " << codec.factory;
            ravk_node_free(&node);
            ravk_node_free(&pipeline);
        }
    }
    EXPECT_EQ(g_warnings, 0);
}

TEST_F(PresetsTest, ConverterThreadsByProcessorCount)
{
    // Pairs of processor count and expected threads. A count of 0 still gives 1 thread, and 5 and
    // 40 both give 4, the upper limit that the videoconvertscale row above also shows for 8
    // processors and more.
    const uint32_t cases[][2] = {{0, 1}, {2, 2}, {5, 4}, {40, 4}};
    for (const auto &c : cases) EXPECT_EQ(ravk_preset_c4(c[0]), c[1]) << c[0];
}

}  // namespace
