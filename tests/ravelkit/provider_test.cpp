// Capture pipelines: the configuration checks, the frame-rate caps, the
// sample batches (one per app sink, flushed before a lone post and at
// stop), and real pipelines from test sources whose VP8 and Opus samples
// decode back with the right count and size, the first a key frame; the
// probe mode's format report; a WebM stream from the muxed branch that
// demuxes back; and a destroy while the pipeline plays.
#include "ravelkit/provider.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/handle.h"
#include "core/notify.h"
#include "core/system.h"
#include "gst_support.h"
#include "ravelkit/codecs.h"
#include "ravelkit/init.h"
#include "ravelkit/linux_values.h"
#include "wait.h"

namespace
{

// The media kinds sit in the low bits, the audio codec starts at bit 8 and the video codec at bit
// 16. The muxed test adds a container at bit 24.
constexpr uint32_t kVp8Opus = RAVK_MEDIA_AUDIO | RAVK_MEDIA_VIDEO | RAVK_AUDIO_OPUS << 8 | RAVK_VIDEO_VP8 << 16;

// One posted batch. `total` is the byte length reported with the event, and entry i of `data`
// holds the payload of entry i of `headers`. Read payloads from `data`: the pointers inside the
// stored headers are only valid while the event is being handled.
struct Chain {
    uint32_t stream_index;
    uint64_t total;
    std::vector<RavkSample> headers;
    std::vector<std::vector<uint8_t>> data;
};

// Filled by on_event, which runs on the pipeline's threads while a test waits, so both sides take
// the lock.
struct Events {
    std::mutex lock;
    std::vector<Chain> chains;
    std::vector<RavkFormatInfo> formats;

    // Counts samples, not chains, for one stream: index 1 is video, index 0 is audio or the muxed
    // stream. It takes the lock itself, so a caller that already holds it would deadlock.
    size_t samples(uint32_t stream_index)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const Chain &c : chains) n += c.stream_index == stream_index ? c.headers.size() : 0;
        return n;
    }
};

// Copies each chain as the engine's send service would before returning.
CoreResult on_event(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *out_len, void **user)
{
    auto *events = static_cast<Events *>(user[0]);
    std::lock_guard<std::mutex> guard(events->lock);
    // The length is checked together with the code before the cast. A format event of another size
    // falls through to the next check and is declined there.
    if (code == RAVK_EVENT_FORMAT && in_len == sizeof(RavkFormatInfo)) {
        events->formats.push_back(*static_cast<const RavkFormatInfo *>(in));
        return CORE_OK;
    }
    if (code != RAVK_EVENT_SAMPLES || in_len != sizeof(RavkSampleBatchHeader)) return CORE_NOT_MINE;
    // The batch header arrives as the input, while the output side carries the samples: `out`
    // points at the first sample header and `*out_len` is the byte total.
    Chain chain = {static_cast<const RavkSampleBatchHeader *>(in)->stream_index, *out_len, {}, {}};
    // Headers inside a batch sit at any byte offset: copy them out.
    for (const void *at = out; at != nullptr;) {
        RavkSample s;
        std::memcpy(&s, at, sizeof(s));
        chain.headers.push_back(s);
        const auto *bytes = static_cast<const uint8_t *>(s.data);
        chain.data.emplace_back(bytes, bytes + s.size);
        // Follows the link from the aligned copy; a null link ends the chain.
        at = s.next;
    }
    events->chains.push_back(std::move(chain));
    return CORE_OK;
}

// Gives each test a running core system, a subscriber that records into events_, and one device
// list with a video and an audio test source. Tests get their configuration from config(), change
// it as needed, and create providers that look their devices up in that list.
class ProviderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ravk_test_gst_setup()); }

    void SetUp() override
    {
        ASSERT_EQ(core_system_start(0), CORE_OK);
        ASSERT_EQ(core_notify_channel_create_str(RAVK_PIPELINE_CHANNEL), CORE_OK);
        ASSERT_EQ(core_notify_channel_create_str(RAVK_DEVICE_CHANNEL), CORE_OK);
        ASSERT_EQ(ravk_linux_values_publish(), 0);
        // Samples are posted only while the host counts as running, so without this the events
        // would stay empty.
        ravk_set_host_running(true);
        CoreName channel;
        ravk_pipeline_channel_name(&channel);
        // The address of events_ comes back to on_event as user[0]. The fixture outlives the
        // subscription, because TearDown stops the core system before the members are destroyed.
        CoreNotifySubscription subscription = {on_event, {&events_, nullptr}};
        ASSERT_NE(core_notify_subscribe(&channel, &subscription), 0u);
        RavkDeviceListConfig config = {0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_AUDIO | RAVK_MEDIA_VIDEO, RAVK_CLASS_TEST,
                                       nullptr, nullptr, nullptr};
        list_ = ravk_device_list_create(&config);
        ASSERT_NE(list_, nullptr);
        core_name_format(&video_id_, "video-test");
        core_name_format(&audio_id_, "audio-test");
        // The source size differs from the encode size in config() on purpose: it brings a scaler
        // into the pipeline and lets the probe test tell the source format from the encoded one.
        const CoreVideoMode mode = {320, 240, 30, 1};
        ASSERT_EQ(ravk_device_list_add_video_test(list_, RAVK_BACKEND_GSTREAMER, &video_id_, &mode,
                                                  core_fourcc("I420"), 18),
                  0);
        const RavkAudioFormat format = {48000, 2, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {}};
        ASSERT_EQ(ravk_device_list_add_audio_test(list_, RAVK_AUDIO_BACKEND_GSTREAMER, &audio_id_, &format, 0, 440.0),
                  0);
    }

    void TearDown() override
    {
        // Cleared first, so that a late sample is no longer posted while the rest is taken down.
        ravk_set_host_running(false);
        ravk_device_list_destroy(&list_);
        core_system_stop();
    }

    // VP8 at 160x120 from the 320x240 test source (a scaler), Opus stereo.
    RavkProviderConfig config(uint32_t media, uint32_t batch_size)
    {
        RavkProviderConfig c;
        // `c` starts uninitialised, so the defaults must be written before any field is set; a
        // later call would wipe the settings.
        ravk_provider_config_init(&c);
        c.media = media;
        c.batch_size = batch_size;
        // The number is written as eight hex digits, so 1 gives "stream.00000001". These names are
        // separate from the stream_index of posted chains, which is 1 for video and 0 for audio.
        core_name_format(&c.video.stream, "stream.%08X", 1u);
        core_name_format(&c.audio.stream, "stream.%08X", 2u);
        // Both branches share the fixture's list, which stays alive until TearDown.
        c.video.devices = c.audio.devices = list_;
        c.video.device = video_id_;
        c.audio.device = audio_id_;
        c.video.encoder.direction = RAVK_CODEC_ENCODER;
        c.video.encoder.acceleration = 1;
        c.video.encoder.backend = RAVK_BACKEND_LIBVPX;
        c.video.encoder.implementation_id = RAVK_ENC_VP8;
        c.video.encoder.input = core_fourcc("I420");
        c.video.format.video = {160, 120, 30, 1};
        c.audio.encoder.direction = RAVK_CODEC_ENCODER;
        c.audio.encoder.acceleration = 1;
        c.audio.encoder.backend = RAVK_AUDIO_BACKEND_GSTREAMER;
        c.audio.encoder.implementation_id = RAVK_AENC_OPUS;
        c.audio.format.audio = {48000, 2, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {}};
        return c;
    }

    // Takes a further reference on top of the one from ravk_provider_create. A test that acquires
    // therefore releases twice before the provider can go. The result is null once the handle is
    // gone.
    RavkProvider *acquire(uint64_t handle)
    {
        return static_cast<RavkProvider *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_PIPELINES], handle));
    }
    void release(uint64_t handle) { core_handle_release(core_handle_tables[CORE_HANDLES_PIPELINES], handle); }

    // Runs until `video` video and `audio` audio samples were posted.
    void run_until(uint64_t handle, size_t video, size_t audio)
    {
        // These are minimums: samples waiting in an unposted batch are not counted yet, and the
        // stop below may post more. Tests therefore compare against what was recorded, not against
        // these numbers.
        wait_until([&] { return events_.samples(1) >= video && events_.samples(0) >= audio; });
        EXPECT_EQ(ravk_pipeline_stop(handle), 0);
    }

    Events events_;
    RavkDeviceList *list_ = nullptr;
    CoreName video_id_, audio_id_;
};

TEST_F(ProviderTest, ConfigurationChecks)
{
    RavkProviderConfig fresh;
    // Filling the struct with a non-zero pattern first exposes any checked field that the init
    // leaves untouched.
    std::memset(&fresh, 0xAB, sizeof(fresh));
    ravk_provider_config_init(&fresh);
    EXPECT_EQ(fresh.video.encoder.input, RAVK_FOURCC_NONE);
    EXPECT_EQ(fresh.audio.encoder.output, RAVK_FOURCC_NONE);
    EXPECT_EQ(fresh.video.encoder.device_number, -1);
    EXPECT_EQ(fresh.media, 0u);

    CoreName missing;
    core_name_format(&missing, "no-such-device");
    struct Case {
        const char *purpose;
        // Plain function pointers accept only lambdas without captures, so the missing device's
        // name is passed in as an argument.
        void (*edit)(RavkProviderConfig *, const CoreName *missing);
        bool accepted;
    };
    // The first case shows that the base configuration is accepted, so a refusal in a later one
    // comes from its own edit.
    const Case cases[] = {
        {"a complete config", [](RavkProviderConfig *, const CoreName *) {}, true},
        {"no media", [](RavkProviderConfig *c, const CoreName *) { c->media = 0; }, false},
        {"unchecked bit skips the devices",
         [](RavkProviderConfig *c, const CoreName *m) {
             c->media |= RAVK_MEDIA_UNCHECKED;
             c->video.device = *m;
         },
         true},
        {"missing video device", [](RavkProviderConfig *c, const CoreName *m) { c->video.device = *m; }, false},
        {"missing audio device", [](RavkProviderConfig *c, const CoreName *m) { c->audio.device = *m; }, false},
        {"zero encode width", [](RavkProviderConfig *c, const CoreName *) { c->video.format.video.width = 0; }, false},
        {"unset video stream skips the format",
         [](RavkProviderConfig *c, const CoreName *) {
             // Gives "stream.FFFFFFFF", the name of an unset stream. The zero width that was
             // refused in the case above is then accepted, because the video format is not
             // checked.
             core_name_format(&c->video.stream, "stream.%08X", 0xFFFFFFFFu);
             c->video.format.video.width = 0;
         },
         true},
        {"audio channels 255", [](RavkProviderConfig *c, const CoreName *) { c->audio.format.audio.channels = 255; },
         false},
        {"muxed without container", [](RavkProviderConfig *c, const CoreName *) { c->media |= RAVK_MEDIA_MUXED; },
         false},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so one edit cannot carry over into the next.
        RavkProviderConfig cfg = config(kVp8Opus, 0);
        c.edit(&cfg, &missing);
        uint64_t handle = ravk_provider_create(&cfg);
        EXPECT_EQ(handle != 0, c.accepted) << c.purpose;
        // A refused configuration gives handle 0, which has nothing to release.
        if (handle != 0) release(handle);
    }
    EXPECT_EQ(ravk_provider_create(nullptr), 0u);
}

TEST_F(ProviderTest, FrameRateCaps)
{
    RavkProviderConfig cfg = config(kVp8Opus, 0);
    struct Case {
        uint32_t width, height, rate_num;
        uint64_t bitrate;
        uint32_t cap;
    };
    // The result never exceeds the configured rate: 640x480 at 500000 bit/s allows 15 frames per
    // second, so 60 is cut to 15 but 12 stays 12. At 1000000 the same size keeps its full 60. The
    // value 1999999 checks the step just below 2000000, and a bitrate of 0 still leaves 6.
    const Case cases[] = {
        {1280, 720, 60, 500000, 10}, {640, 480, 60, 500000, 15}, {640, 480, 12, 500000, 12},
        {640, 480, 60, 1000000, 60}, {1920, 1080, 60, 1999999, 30}, {320, 240, 60, 0, 6},
    };
    for (const Case &c : cases) {
        // The cap depends on the size and rate the provider was created with, so each case needs a
        // provider of its own.
        cfg.video.format.video = {c.width, c.height, c.rate_num, 1};
        uint64_t handle = ravk_provider_create(&cfg);
        ASSERT_NE(handle, 0u);
        RavkProvider *p = acquire(handle);
        RavkFraction cap = ravk_provider_rate_cap_for_bitrate(p, c.bitrate);
        EXPECT_EQ(cap.numerator, c.cap) << c.width << "x" << c.height << " at " << c.bitrate;
        EXPECT_EQ(cap.denominator, 1u);
        release(handle);
        release(handle);
    }

    uint64_t handle = ravk_provider_create(&cfg);
    RavkProvider *p = acquire(handle);
    RavkFraction out = {};
    const RavkFraction fifteen = {15, 1}, ten = {10, 1}, thirty_halves = {30, 2}, invalid = {0, 1};
    // The order of these calls matters, because the provider remembers both rates and a null
    // argument leaves the earlier one in place. With neither rate set, the numerator is 0, meaning
    // no cap.
    EXPECT_EQ(ravk_provider_framerate_cap(p, nullptr, nullptr, &out)->numerator, 0u);
    EXPECT_EQ(ravk_provider_framerate_cap(p, &fifteen, nullptr, &out)->numerator, 15u);  // one valid
    EXPECT_EQ(ravk_provider_framerate_cap(p, nullptr, &ten, &out)->numerator, 10u);      // the lower
    // 30/2 equals the remembered 15/1. The two are written differently so that the result shows
    // which one was picked, and the fraction comes back unreduced.
    ravk_provider_framerate_cap(p, nullptr, &thirty_halves, &out);                       // a tie: external
    EXPECT_EQ(out.numerator, 30u);
    EXPECT_EQ(out.denominator, 2u);
    // Invalid rates replace the remembered ones, unlike null. `out` still holds 30/2 here, so the
    // zeros show that it is really written.
    ravk_provider_framerate_cap(p, &invalid, &invalid, &out);
    EXPECT_EQ(out.numerator, 0u);
    EXPECT_EQ(out.denominator, 0u);
    release(handle);
    release(handle);
}

// Drives the sample callback as the app sinks would.
TEST_F(ProviderTest, BatchesPerSinkFlushBeforeLonePostsAndAtStop)
{
    // Each sample occupies its header plus its payload in a batch, so sizes below are written as
    // payload + H.
    const uint64_t H = sizeof(RavkSample);
    uint8_t payload[100];
    for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = uint8_t(i);
    // Every sample points at the same payload buffer, so `size` must not exceed its 100 bytes.
    auto sample = [&](uint64_t size, uint32_t flags) {
        RavkSample s = {};
        s.pts = s.dts = s.duration = -1;
        s.flags = flags;
        s.data = payload;
        s.size = size;
        return s;
    };
    // The callback needs only `media` from the node: it decides which batch, and so which
    // stream_index, a sample goes to.
    RavkNode audio_sink = {}, video_sink = {};
    audio_sink.media = RAVK_MEDIA_AUDIO;
    video_sink.media = RAVK_MEDIA_VIDEO;

    // Exactly two 10-byte samples fit; batch headers sit at offsets that
    // are not multiples of 8 (H + 10), which memcpy handles.
    RavkProviderConfig cfg = config(kVp8Opus, uint32_t(2 * (H + 10)));
    uint64_t handle = ravk_provider_create(&cfg);
    ASSERT_NE(handle, 0u);
    // The callback gets the table and the handle, not a provider pointer, so it can notice that
    // the provider is gone.
    void *user[2] = {core_handle_tables[CORE_HANDLES_PIPELINES], reinterpret_cast<void *>(handle)};

    RavkSample v = sample(10, RAVK_SAMPLE_KEY), a = sample(10, 0);
    EXPECT_EQ(ravk_provider_on_sample(&video_sink, &v, 10 + H, user), 0);
    EXPECT_EQ(ravk_provider_on_sample(&audio_sink, &a, 10 + H, user), 0);  // its own batch
    EXPECT_EQ(ravk_provider_on_sample(&video_sink, &v, 10 + H, user), 0);
    // The batch is now exactly full, 2 * (H + 10) bytes, yet nothing is posted: a batch goes out
    // when the next sample does not fit. Reading without the lock is fine here, since no pipeline
    // runs and the callback is called on this thread.
    EXPECT_TRUE(events_.chains.empty());
    EXPECT_EQ(ravk_provider_on_sample(&video_sink, &v, 10 + H, user), 0);  // the third: posts two
    ASSERT_EQ(events_.chains.size(), 1u);
    EXPECT_EQ(events_.chains[0].stream_index, 1u);
    EXPECT_EQ(events_.chains[0].total, 2 * (H + 10));
    ASSERT_EQ(events_.chains[0].headers.size(), 2u);
    EXPECT_EQ(events_.chains[0].headers[0].flags, uint32_t(RAVK_SAMPLE_KEY));
    EXPECT_EQ(events_.chains[0].data[1], std::vector<uint8_t>(payload, payload + 10));

    // Too large for the batch: the collected video sample goes first.
    RavkSample big = sample(100, 0);
    // One call posts two chains: first the 10-byte sample left over from the third call above,
    // then the large one alone. This keeps the video samples in order. The audio sample stays
    // where it is, because only the batch of the same sink is flushed.
    EXPECT_EQ(ravk_provider_on_sample(&video_sink, &big, 100 + H, user), 0);
    ASSERT_EQ(events_.chains.size(), 3u);
    EXPECT_EQ(events_.chains[1].headers.size(), 1u);
    EXPECT_EQ(events_.chains[1].total, 10 + H);
    EXPECT_EQ(events_.chains[2].total, 100 + H);
    EXPECT_EQ(events_.chains[2].data[0].size(), 100u);

    // The stop posts the audio sample that waited in its own batch.
    EXPECT_EQ(ravk_pipeline_stop(handle), 0);
    ASSERT_EQ(events_.chains.size(), 4u);
    EXPECT_EQ(events_.chains[3].stream_index, 0u);
    EXPECT_EQ(events_.chains[3].total, 10 + H);
    EXPECT_EQ(ravk_pipeline_stop(handle), 0);  // stopping twice does nothing
    EXPECT_EQ(events_.chains.size(), 4u);

    // Without a running host nothing is posted; a gone handle is -1.
    ravk_set_host_running(false);
    // Returns 0 although the sample is not posted: a host that is not running is no error for the
    // sink.
    EXPECT_EQ(ravk_provider_on_sample(&video_sink, &big, 100 + H, user), 0);
    EXPECT_EQ(events_.chains.size(), 4u);
    ravk_set_host_running(true);
    // This test never acquired the provider, so this drops the only reference and the handle stops
    // resolving.
    release(handle);
    EXPECT_EQ(ravk_provider_on_sample(&video_sink, &v, 10 + H, user), -1);
    EXPECT_EQ(ravk_pipeline_stop(handle), -1);

    // Batch size 0: every sample alone, total = size + H.
    cfg.batch_size = 0;
    handle = ravk_provider_create(&cfg);
    // The old handle is gone, so the callback data must name the new provider.
    user[1] = reinterpret_cast<void *>(handle);
    EXPECT_EQ(ravk_provider_on_sample(&video_sink, &v, 10 + H, user), 0);
    ASSERT_EQ(events_.chains.size(), 5u);
    EXPECT_EQ(events_.chains[4].total, 10 + H);
    release(handle);
}

// Decodes the chains of one stream through `launch` (appsrc name=in ...
// appsink name=out) and answers the decoded buffers' caps.
std::vector<std::string> decode(const std::vector<Chain> &chains, uint32_t stream_index, const char *launch,
                                size_t *decoded)
{
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch, &error);
    // A description that does not parse gives an empty list and leaves `*decoded` as it was, which
    // fails the caller's count check.
    if (pipeline == nullptr) {
        g_clear_error(&error);
        return {};
    }
    // Looking an element up by name returns a new reference, released at the end.
    GstElement *in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Each sample becomes one buffer, so the number of decoded buffers can be compared with the
    // number of samples. The push takes ownership of the buffer, and the memdup means `chains` is
    // not touched.
    for (const Chain &c : chains) {
        if (c.stream_index != stream_index) continue;
        for (const auto &bytes : c.data) {
            GstBuffer *buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
            gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
        }
    }
    // Without the end of stream, the pull loop below would wait forever after the last buffer;
    // with it, the pull returns null once everything is drained.
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    std::vector<std::string> caps;
    while (GstSample *s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
        ++*decoded;
        gchar *text = gst_caps_to_string(gst_sample_get_caps(s));
        // Repeated caps are stored once, so a stream that keeps its format gives a single entry
        // however many frames it has.
        if (caps.empty() || caps.back() != text) caps.push_back(text);
        g_free(text);
        gst_sample_unref(s);
    }
    // GStreamer requires an element to be in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return caps;
}

TEST_F(ProviderTest, TestSourcesEncodeToVp8AndOpusThatDecodeBack)
{
    RavkProviderConfig cfg = config(kVp8Opus, 8 * 1024);
    uint64_t handle = ravk_provider_create(&cfg);
    ASSERT_NE(handle, 0u);
    RavkProvider *p = acquire(handle);
    ASSERT_EQ(ravk_provider_build(p, 64000, 500000, 0), 0);
    // Kept to show that the second build, which also returns 0, leaves the existing pipeline in
    // place and does not replace it.
    GstElement *pipeline = p->pipeline->element;
    EXPECT_EQ(ravk_provider_build(p, 64000, 500000, 0), 0);  // once only
    EXPECT_EQ(p->pipeline->element, pipeline);
    ASSERT_NE(p->video_encoder, nullptr);
    ASSERT_NE(p->live_rate, nullptr);
    // The libyuv scaler (320x240 to 160x120) works at I420's 12 bits.
    guint bits = 0;
    // Visits each element of each branch. If no libyuv scaler were found, `bits` would stay 0 and
    // the check below would fail. I420 has 8 bits of luma per pixel and two chroma planes at a
    // quarter of the resolution: 8 + 2 + 2 = 12.
    for (RavkBranch *b = p->branches.first; b != nullptr; b = b->next)
        for (RavkChainElement *e = b->chain.first; e != nullptr; e = e->next)
            if (std::strcmp(e->node->factory_name, "libyuv") == 0) g_object_get(e->node->element, "bits", &bits, nullptr);
    EXPECT_EQ(bits, 12u);
    ASSERT_EQ(ravk_provider_start(p), 0);
    EXPECT_EQ(p->state, RAVK_STATE_PLAYING);
    // 500 kbit/s at 160x120 carries 15 frames per second.
    EXPECT_EQ(ravk_provider_set_video_bitrate(handle, 500000), 0);
    // Differs from the 64000 given to the build, so this changes the audio bitrate while the
    // pipeline plays.
    EXPECT_EQ(ravk_provider_set_audio_bitrate(handle, 48000), 0);
    run_until(handle, 10, 10);
    release(handle);
    release(handle);

    std::vector<Chain> chains;
    {
        // Works on a copy taken under the lock, so that decoding need not hold it.
        std::lock_guard<std::mutex> guard(events_.lock);
        chains = events_.chains;
    }
    size_t video_samples = 0, audio_samples = 0;
    const RavkSample *first_video = nullptr;
    for (const Chain &c : chains) {
        (c.stream_index == 1 ? video_samples : audio_samples) += c.headers.size();
        // Points into the local copy, which is not changed afterwards, so the pointer stays valid
        // for the key frame check.
        if (c.stream_index == 1 && first_video == nullptr) first_video = &c.headers[0];
        uint64_t total = 0;
        // The reported length must equal the sum over the chain, counting each header as well as
        // its payload.
        for (const RavkSample &s : c.headers) total += s.size + sizeof(RavkSample);
        EXPECT_EQ(total, c.total);
    }
    ASSERT_GE(video_samples, 10u);
    ASSERT_GE(audio_samples, 10u);
    ASSERT_NE(first_video, nullptr);
    // A VP8 decoder can only begin at a key frame.
    EXPECT_TRUE(first_video->flags & RAVK_SAMPLE_KEY);

    size_t frames = 0;
    auto caps = decode(chains, 1,
                       "appsrc name=in caps=video/x-vp8 format=time ! vp8dec ! appsink name=out sync=false", &frames);
    // Exact equality is meant: a sample lost or damaged between encoder and batch would give fewer
    // frames than samples.
    EXPECT_EQ(frames, video_samples);
    // A single entry means the picture size never changed, even though the bitrate was set while
    // playing.
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_NE(caps[0].find("width=(int)160"), std::string::npos) << caps[0];
    EXPECT_NE(caps[0].find("height=(int)120"), std::string::npos) << caps[0];

    size_t blocks = 0;
    // The samples are bare Opus packets, so the caps tell the decoder the channel count and rate.
    caps = decode(chains, 0,
                  "appsrc name=in caps=\"audio/x-opus, channel-mapping-family=0, channels=2, rate=48000\" "
                  "format=time ! opusdec ! appsink name=out sync=false",
                  &blocks);
    EXPECT_EQ(blocks, audio_samples);
    ASSERT_FALSE(caps.empty());
    EXPECT_NE(caps[0].find("channels=(int)2"), std::string::npos) << caps[0];
}

TEST_F(ProviderTest, ProbeModeReportsTheRawFormat)
{
    RavkProviderConfig cfg = config(RAVK_MEDIA_VIDEO | RAVK_VIDEO_VP8 << 16, 0);
    uint64_t handle = ravk_provider_create(&cfg);
    ASSERT_NE(handle, 0u);
    // Takes the handle, not a provider pointer, and no bitrates. This path reports the format and
    // posts no samples.
    ASSERT_EQ(ravk_provider_build_and_start(handle), 0);
    wait_until([&] {
        std::lock_guard<std::mutex> guard(events_.lock);
        return !events_.formats.empty();
    });
    EXPECT_EQ(ravk_pipeline_stop(handle), 0);
    release(handle);
    // Held to the end of the test, so Events::samples() must not be called from here on.
    std::lock_guard<std::mutex> guard(events_.lock);
    ASSERT_FALSE(events_.formats.empty());
    const RavkFormatInfo &f = events_.formats[0];
    // The media word has no audio bit, so there is no audio format to report.
    EXPECT_EQ(f.audio_fourcc, RAVK_FOURCC_NONE);
    // This is the size of the test source, not the 160x120 in the configuration: the format is
    // reported as the source delivers it.
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    EXPECT_EQ(f.rate_num, 30u);
    EXPECT_EQ(f.rate_den, 1u);
    EXPECT_NE(f.video_fourcc, RAVK_FOURCC_NONE);
    EXPECT_TRUE(events_.chains.empty());
}

// Both branches end in the muxer: one stream of WebM chunks, posted under the
// audio header, that demuxes back into both streams.
TEST_F(ProviderTest, MuxedBranchMakesWebmThatDemuxesBack)
{
    // The muxed bit needs a container with it; ConfigurationChecks shows that it is refused alone.
    constexpr uint32_t kWebm = RAVK_MEDIA_MUXED | kVp8Opus | RAVK_CONTAINER_WEBM << 24;
    RavkProviderConfig cfg = config(kWebm, 0);
    uint64_t handle = ravk_provider_create(&cfg);
    ASSERT_NE(handle, 0u);
    RavkProvider *p = acquire(handle);
    ASSERT_EQ(ravk_provider_build(p, 64000, 500000, 0), 0);
    // The branches have no app sinks of their own here; all output leaves through the muxed one.
    EXPECT_EQ(p->audio_app_sink, nullptr);
    EXPECT_EQ(p->video_app_sink, nullptr);
    ASSERT_NE(p->muxed_app_sink, nullptr);
    ASSERT_EQ(ravk_provider_start(p), 0);
    // Muxed chunks carry stream index 0, so the audio count is the one to wait on. Index 1 never
    // appears, and its minimum of 0 is met at once.
    run_until(handle, 0, 200);  // chunks: headers, clusters and blocks
    release(handle);
    release(handle);

    std::vector<Chain> chains;
    {
        std::lock_guard<std::mutex> guard(events_.lock);
        chains = events_.chains;
    }
    ASSERT_FALSE(chains.empty());
    for (const Chain &c : chains) EXPECT_EQ(c.stream_index, 0u);
    // Unbounded queues: on a loaded machine the encoders' output may put
    // more than a queue's default second of sound ahead of the first
    // picture, and the sound branch, full and waiting for the pipeline to
    // preroll, would stop the demuxer before it reaches that picture.
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=in caps=video/webm ! matroskademux name=d "
        "d. ! queue max-size-time=0 max-size-buffers=0 max-size-bytes=0 ! vp8dec ! appsink name=out sync=false "
        "d. ! queue max-size-time=0 max-size-buffers=0 max-size-bytes=0 ! opusdec ! appsink name=sound sync=false",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement *in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstElement *sound = gst_bin_get_by_name(GST_BIN(pipeline), "sound");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The chunks are consecutive pieces of one byte stream, so they must be pushed in the order
    // they were posted.
    for (const Chain &c : chains)
        for (const auto &bytes : c.data) gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(bytes.data(), bytes.size()));
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    size_t pictures = 0, blocks = 0;
    int width = 0;
    // Each pull loop blocks until its own sink reaches the end of the stream, so the two sinks are
    // drained side by side. `blocks` is written only by this thread and read after the join, so it
    // needs no lock.
    std::thread audio([&] {
        while (GstSample *s = gst_app_sink_pull_sample(GST_APP_SINK(sound))) {
            ++blocks;
            gst_sample_unref(s);
        }
    });
    while (GstSample *s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
        // Overwritten for each picture, so the check below sees the width of the last one; it
        // would stay 0 if nothing were decoded.
        gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(s), 0), "width", &width);
        ++pictures;
        gst_sample_unref(s);
    }
    audio.join();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(sound);
    gst_object_unref(pipeline);
    // Only lower bounds are possible here: the 200 chunks awaited are not frames, and they include
    // container headers as well as blocks.
    EXPECT_GE(pictures, 5u);
    EXPECT_EQ(width, 160);
    EXPECT_GE(blocks, 20u);
}

// The last release of a playing provider stops its pipeline before the
// elements leave it.
TEST_F(ProviderTest, ReleaseWhilePlaying)
{
    RavkProviderConfig cfg = config(kVp8Opus, 0);
    uint64_t handle = ravk_provider_create(&cfg);
    RavkProvider *p = acquire(handle);
    ASSERT_EQ(ravk_provider_build(p, 64000, 300000, 0), 0);
    ASSERT_EQ(ravk_provider_start(p), 0);
    run_until(handle, 2, 0);
    // run_until has stopped the pipeline, so this also shows that a stopped provider can be
    // started again. No stop follows, which leaves the stopping to the last release.
    ASSERT_EQ(ravk_provider_start(p), 0);  // playing again, not stopped
    release(handle);
    release(handle);
    // Waits until the provider is really freed, so that the lookup below and the teardown of the
    // device list come after it.
    core_handle_wait_freed(core_handle_tables[CORE_HANDLES_PIPELINES], handle);
    EXPECT_EQ(acquire(handle), nullptr);
}

}  // namespace
