// Frames fed by the application: a provider with an app-fed I420 source
// starts PAUSED, the first push sets it PLAYING, and the fed frames come
// out as VP8 samples of the fed size, the first a key frame; frames fed
// through the control request are copied (their memory is freed right
// after each push, which AddressSanitizer would catch); and the pushes
// that must be refused are. Fed buffers larger than the picture are cut to
// it (by the libyuv crop, or by a raw parser when the backend does not
// crop) and a padded mode pads it.
#include "ravelkit/feed.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/handle.h"
#include "core/notify.h"
#include "core/system.h"
#include "core/values.h"
#include "gst_support.h"
#include "ravelkit/codecs.h"
#include "ravelkit/datapath.h"
#include "ravelkit/init.h"
#include "ravelkit/linux_values.h"
#include "ravelkit/provider.h"
#include "wait.h"

namespace
{

// The picture size of the fed device. It also sizes the encoder format and the frames that the
// fixture's tests push, so the expectations hold as long as all of them use these two values.
constexpr uint32_t kWidth = 64, kHeight = 48;
// I420 takes one luma byte per pixel and two quarter-size chroma planes: 64 * 48 = 3072 bytes,
// plus 2 * 768, gives 4608.
constexpr uint64_t kFrameSize = kWidth * kHeight * 3 / 2;

// Collects what the pipeline delivers. headers[i] and data[i] belong to the same sample, so both
// vectors must grow together under the lock. The stored headers keep the data and next pointers
// they arrived with, so read the bytes from data.
struct Samples {
    std::mutex lock;
    std::vector<RavkSample> headers;
    std::vector<std::vector<uint8_t>> data;
    // Takes the lock so that a push loop can poll the count while on_event is still appending.
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return headers.size();
    }
};

// Subscriber callback that deep-copies a batch of samples. user[0] must be the Samples object
// given at subscription, and that object must outlive the deliveries.
CoreResult on_event(uint32_t code, const void *, uint64_t in_len, void *out, uint64_t *, void **user)
{
    // An event of another kind, or one whose input is not a batch header, is declined before
    // user[0] or the output pointer is touched.
    if (code != RAVK_EVENT_SAMPLES || in_len != sizeof(RavkSampleBatchHeader)) return CORE_NOT_MINE;
    auto *samples = static_cast<Samples *>(user[0]);
    std::lock_guard<std::mutex> guard(samples->lock);
    // The output pointer leads to the first sample, and next links the rest. Each header is copied
    // to a local first, so the walk makes no demand on the alignment of the memory. A null pointer
    // records nothing and still returns CORE_OK.
    for (const void *at = out; at != nullptr;) {
        RavkSample s;
        std::memcpy(&s, at, sizeof(s));
        samples->headers.push_back(s);
        const auto *bytes = static_cast<const uint8_t *>(s.data);
        samples->data.emplace_back(bytes, bytes + s.size);
        at = s.next;
    }
    return CORE_OK;
}

// Fixture that holds a started provider with one virtual I420 source. SetUp leaves it waiting for
// its first frame, so each test decides when the pipeline begins to play.
class FeedTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ravk_test_gst_setup()); }

    // The order matters: the system and its channels come first, then the subscription, so that no
    // sample can precede it, then the device list and the provider that looks its source up there.
    // A failed ASSERT leaves SetUp early, but TearDown still runs, hence the null and zero
    // defaults of the members.
    void SetUp() override
    {
        ASSERT_EQ(core_system_start(0), CORE_OK);
        ASSERT_EQ(core_notify_channel_create_str(RAVK_PIPELINE_CHANNEL), CORE_OK);
        ASSERT_EQ(core_notify_channel_create_str(RAVK_DEVICE_CHANNEL), CORE_OK);
        ASSERT_EQ(ravk_linux_values_publish(), 0);
        ravk_set_host_running(true);
        CoreName channel;
        ravk_pipeline_channel_name(&channel);
        CoreNotifySubscription subscription = {on_event, {&samples_, nullptr}};
        ASSERT_NE(core_notify_subscribe(&channel, &subscription), 0u);
        RavkDeviceListConfig config = {0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_VIDEO, RAVK_CLASS_VIRTUAL,
                                       nullptr, nullptr, nullptr};
        list_ = ravk_device_list_create(&config);
        ASSERT_NE(list_, nullptr);
        RavkDeviceRecord r;
        ravk_device_record_init(&r);
        // Clearing the tail leaves mode_a and mode_b at zero, so this device asks for neither a
        // larger fed buffer nor padding. The FedLayout test below sets them.
        std::memset(&r.tail, 0, sizeof(r.tail));
        core_name_format(&r.id, "fed-video");
        ravk_device_text_set(&r.name, 0, "Fed", 3);
        r.backend = RAVK_BACKEND_GSTREAMER;
        r.format_code = core_fourcc("I420");
        r.tail.app_video.mode = CoreVideoMode{kWidth, kHeight, 30, 1};
        device_ = r.id;
        ASSERT_EQ(ravk_device_list_add_virtual_video(list_, 1, 0, &r), 0);

        RavkProviderConfig c;
        ravk_provider_config_init(&c);
        // The media kind sits in the low bits and the codec is shifted up by 16; the shift binds
        // tighter than the OR, so no brackets are needed.
        c.media = RAVK_MEDIA_VIDEO | RAVK_VIDEO_VP8 << 16;
        core_name_format(&c.video.stream, "stream.%08X", 1u);
        c.video.devices = list_;
        c.video.device = device_;
        c.video.encoder.direction = RAVK_CODEC_ENCODER;
        c.video.encoder.acceleration = 1;
        c.video.encoder.backend = RAVK_BACKEND_LIBVPX;
        c.video.encoder.implementation_id = RAVK_ENC_VP8;
        c.video.encoder.input = core_fourcc("I420");
        c.video.format.video = {kWidth, kHeight, 30, 1};
        handle_ = ravk_provider_create(&c);
        ASSERT_NE(handle_, 0u);
        // Takes a reference of its own to reach the provider's fields directly. It adds to the one
        // that came with the handle, which is why TearDown releases twice.
        provider_ = static_cast<RavkProvider *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_PIPELINES], handle_));
        ASSERT_EQ(ravk_provider_build(provider_, 0, 300000, 0), 0);
        ASSERT_EQ(ravk_provider_start(provider_), 0);
    }

    void TearDown() override
    {
        // The handle is zero when SetUp stopped before the provider existed. Otherwise both
        // references go first, while the device list the provider was configured with and the
        // system still exist.
        if (handle_ != 0) {
            core_handle_release(core_handle_tables[CORE_HANDLES_PIPELINES], handle_);
            core_handle_release(core_handle_tables[CORE_HANDLES_PIPELINES], handle_);
        }
        ravk_set_host_running(false);
        ravk_device_list_destroy(&list_);
        core_system_stop();
    }

    Samples samples_;
    RavkDeviceList *list_ = nullptr;
    CoreName device_;
    uint64_t handle_ = 0;
    RavkProvider *provider_ = nullptr;
};

// Builds a chain of one frame: zero initialisation leaves next null, and the times are all -1. The
// frame borrows data and does not check it, so RefusedPushes can use it to make bad frames too.
RavkSample frame(uint8_t *data, uint64_t size)
{
    RavkSample f = {};
    f.pts = f.dts = f.duration = -1;
    f.flags = RAVK_SAMPLE_KEY;
    f.data = data;
    f.size = size;
    return f;
}

TEST_F(FeedTest, RequestFramesAreCopiedAndEncodedAtTheFedSize)
{
    // Starting the provider is not enough to play: it stays PAUSED, with the feed size already
    // taken from the device's mode, until a frame arrives.
    EXPECT_EQ(provider_->state, RAVK_STATE_PAUSED);
    EXPECT_EQ(provider_->feed_size.width, kWidth);
    EXPECT_EQ(provider_->feed_size.height, kHeight);
    // Bounds the loop to 20 seconds, so a pipeline that delivers nothing ends in the failed
    // ASSERT_GE below instead of hanging.
    const uint64_t deadline = core_clock_mono_ms() + 20000;
    int pushes = 0;
    while (samples_.count() < 5 && core_clock_mono_ms() < deadline) {
        // The request's memory ends when the push returns.
        auto *pixels = static_cast<uint8_t *>(malloc(kFrameSize));
        // Gives successive frames different greys. The value runs from 40 to 139 and starts again
        // at push 100, so it always fits a byte.
        std::memset(pixels, 40 + (pushes % 100), kFrameSize);
        RavkSample f = frame(pixels, kFrameSize);
        EXPECT_EQ(ravk_provider_push_request(handle_, RAVK_FEED_VIDEO, &f), 0);
        free(pixels);
        ++pushes;
        // Checked straight after the push without waiting, so the change of state has to happen
        // inside the push call itself.
        EXPECT_EQ(provider_->state, RAVK_STATE_PLAYING);
        core_poll_sleep();
    }
    // Stopping comes before the samples are inspected, because from here on the vectors are read
    // without the lock and must not grow.
    EXPECT_EQ(ravk_pipeline_stop(handle_), 0);
    ASSERT_GE(samples_.count(), 5u);
    EXPECT_TRUE(samples_.headers[0].flags & RAVK_SAMPLE_KEY);

    // A separate pipeline decodes the result independently of the provider. With sync=false the
    // sink hands pictures over at once instead of pacing them by the clock.
    GstElement *decode = gst_parse_launch(
        "appsrc name=in caps=video/x-vp8 format=time ! vp8dec ! appsink name=out sync=false", nullptr);
    ASSERT_NE(decode, nullptr);
    GstElement *in = gst_bin_get_by_name(GST_BIN(decode), "in");
    GstElement *out = gst_bin_get_by_name(GST_BIN(decode), "out");
    gst_element_set_state(decode, GST_STATE_PLAYING);
    for (const auto &bytes : samples_.data)
        gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(bytes.data(), bytes.size()));
    // Without the end of stream, gst_app_sink_pull_sample would block after the last picture; with
    // it, the call returns null and the loop ends.
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    size_t decoded = 0;
    while (GstSample *s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
        const GstStructure *st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
        // Both start at zero, so caps that lack a size fail the comparison instead of passing with
        // an old value.
        int width = 0, height = 0;
        gst_structure_get_int(st, "width", &width);
        gst_structure_get_int(st, "height", &height);
        EXPECT_EQ(width, int(kWidth));
        EXPECT_EQ(height, int(kHeight));
        ++decoded;
        gst_sample_unref(s);
    }
    // One picture per sample shows that every recorded sample is a complete frame that the decoder
    // accepts.
    EXPECT_EQ(decoded, samples_.data.size());
    // GStreamer wants an element in the NULL state before its last reference goes. The two named
    // elements carry references of their own from gst_bin_get_by_name.
    gst_element_set_state(decode, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(decode);

    // Stopped: frames are taken and dropped.
    std::vector<uint8_t> pixels(kFrameSize);
    RavkSample f = frame(pixels.data(), kFrameSize);
    const size_t before = samples_.count();
    EXPECT_EQ(ravk_provider_push(handle_, RAVK_FEED_VIDEO, &f), 0);
    EXPECT_EQ(samples_.count(), before);
}

TEST_F(FeedTest, RefusedPushes)
{
    std::vector<uint8_t> pixels(kFrameSize);
    RavkSample good = frame(pixels.data(), kFrameSize);
    RavkSample null_data = frame(nullptr, kFrameSize);
    // One byte under the 4608 that the layout needs, which is 4607.
    RavkSample short_frame = frame(pixels.data(), kFrameSize - 1);  // smaller than the I420 layout
    RavkSample loop = frame(pixels.data(), kFrameSize);
    // The frame is its own successor, so a walk of the chain without a bound would not end.
    loop.next = &loop;
    std::vector<RavkSample> too_long(RAVK_FEED_MAX_FRAMES + 1, good);
    // Links the copies and leaves the last next null, so length is the sole fault of this chain.
    // The links point into the vector, which therefore must not be resized afterwards.
    for (size_t i = 0; i + 1 < too_long.size(); ++i) too_long[i].next = &too_long[i + 1];

    // The first push sets the pipeline PLAYING; wait until the source is.
    ASSERT_EQ(ravk_provider_push(handle_, RAVK_FEED_VIDEO, &good), 0);
    // 4 is the value of GST_STATE_PLAYING. Waiting lets the good push settle before the counter is
    // read.
    ASSERT_TRUE(wait_until([&] { return ravk_node_get_state(provider_->video_app_source) == 4; }));

    // The baseline for the refusals. The looping and overlong chains begin with valid frames, so
    // an unchanged counter at the end shows that a chain is checked as a whole before its first
    // frame is fed.
    const uint64_t pushed = provider_->video_app_source->pushed_count.load();
    struct Case {
        const char *purpose;
        uint64_t handle;
        uint32_t stream;
        const RavkSample *frames;
        int result;
    };
    const Case cases[] = {
        {"stream 3", handle_, 3, &good, -1},
        {"no audio source", handle_, RAVK_FEED_AUDIO, &good, -1},
        {"empty chain", handle_, RAVK_FEED_VIDEO, nullptr, -1},
        {"NULL data with a size", handle_, RAVK_FEED_VIDEO, &null_data, -1},
        {"a chain that loops", handle_, RAVK_FEED_VIDEO, &loop, -1},
        {"a chain over the bound", handle_, RAVK_FEED_VIDEO, too_long.data(), -1},
        {"a frame smaller than its layout", handle_, RAVK_FEED_VIDEO, &short_frame, -1},
        {"an unknown handle", handle_ + 1, RAVK_FEED_VIDEO, &good, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(ravk_provider_push(c.handle, c.stream, c.frames), c.result) << c.purpose;
    EXPECT_EQ(provider_->video_app_source->pushed_count.load(), pushed);
}

// Decodes VP8 samples to I420; the size of the last picture and the mean
// luma of its centre and of its top-left corner (4x4 each).
struct Picture {
    int width = 0, height = 0;
    // -1 is no possible luma value, so it marks that no picture could be read.
    int centre = -1, corner = -1;
    size_t count = 0;
};

// Each decoded picture overwrites the sizes and means, so those of the last one remain, while
// count covers them all. The caps filter forces I420, which puts the luma plane at the start of
// the mapped buffer. A pipeline that cannot be built yields the defaults with a count of zero.
Picture decode_vp8(const std::vector<std::vector<uint8_t>> &samples)
{
    Picture picture;
    GstElement *decode = gst_parse_launch("appsrc name=in caps=video/x-vp8 format=time ! vp8dec ! "
                                          "video/x-raw,format=I420 ! appsink name=out sync=false",
                                          nullptr);
    if (decode == nullptr) return picture;
    GstElement *in = gst_bin_get_by_name(GST_BIN(decode), "in");
    GstElement *out = gst_bin_get_by_name(GST_BIN(decode), "out");
    gst_element_set_state(decode, GST_STATE_PLAYING);
    for (const auto &bytes : samples)
        gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(bytes.data(), bytes.size()));
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    while (GstSample *s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
        const GstStructure *st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
        gst_structure_get_int(st, "width", &picture.width);
        gst_structure_get_int(st, "height", &picture.height);
        GstMapInfo map;
        GstBuffer *b = gst_sample_get_buffer(s);
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            // Luma rows are as wide as the picture when it is a multiple of 4.
            auto mean = [&](int x0, int y0) {
                // Sums 16 pixels; the division drops the fraction.
                int sum = 0;
                for (int y = y0; y < y0 + 4; ++y)
                    for (int x = x0; x < x0 + 4; ++x) sum += map.data[size_t(y) * picture.width + x];
                return sum / 16;
            };
            // The block straddles the middle: in a 64x48 picture it covers columns 30 to 33 and
            // rows 22 to 25.
            picture.centre = mean(picture.width / 2 - 2, picture.height / 2 - 2);
            picture.corner = mean(0, 0);
            gst_buffer_unmap(b, &map);
        }
        ++picture.count;
        gst_sample_unref(s);
    }
    gst_element_set_state(decode, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(decode);
    return picture;
}

// Fed I420 buffers of 80x64 that show a 64x48 picture in their top-left
// corner: grey 200 inside the picture, 16 in the alignment padding.
TEST(FedLayout, LargerBuffersAreCutToThePictureAndPaddedWhenAsked)
{
    // This test does not use the fixture, because each case needs its own feature bits and device
    // modes in a freshly started system. It therefore prepares GStreamer itself.
    ASSERT_TRUE(ravk_test_gst_setup());
    constexpr uint32_t kBufferWidth = 80, kBufferHeight = 64;
    // 80 * 64 * 3 / 2 = 7680 bytes. The fill of 128 is neutral chroma; the loop then overwrites
    // just the 5120 luma bytes.
    std::vector<uint8_t> buffer(kBufferWidth * kBufferHeight * 3 / 2, 128);
    for (uint32_t y = 0; y < kBufferHeight; ++y)
        for (uint32_t x = 0; x < kBufferWidth; ++x) buffer[y * kBufferWidth + x] = x < kWidth && y < kHeight ? 200 : 16;
    struct Case {
        const char *purpose;
        uint32_t libyuv_features;
        CoreVideoMode padded;
        int width, height;  // what decodes
        bool corner_is_padding;
    };
    const Case cases[] = {
        {"libyuv crops", RAVK_VIDEO_FEATURE_CROP | RAVK_VIDEO_FEATURE_FLIP, {}, int(kWidth), int(kHeight), false},
        {"a raw parser reinterprets", RAVK_VIDEO_FEATURE_FLIP, {}, int(kWidth), int(kHeight), false},
        {"parsed, then padded to 96x64", RAVK_VIDEO_FEATURE_FLIP, {96, 64, 30, 1}, 96, 64, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.purpose);
        ASSERT_EQ(core_system_start(0), CORE_OK);
        ASSERT_EQ(core_notify_channel_create_str(RAVK_PIPELINE_CHANNEL), CORE_OK);
        ASSERT_EQ(core_notify_channel_create_str(RAVK_DEVICE_CHANNEL), CORE_OK);
        ASSERT_EQ(ravk_linux_values_publish(), 0);
        // The case's feature bits go in after the regular values are published and before the
        // provider is created. Leaving out the crop bit is what sends a case through the raw
        // parser.
        ASSERT_EQ(core_valuelist_put(core_process_valuelist(1), "frmwrk.vid.ftrs", RAVK_BACKEND_LIBYUV, 0,
                                     &k.libyuv_features, sizeof(k.libyuv_features)),
                  0);
        ravk_set_host_running(true);
        // Declared per case, and it outlives core_system_stop below, so the pointer held by the
        // subscription stays valid for as long as events can arrive.
        Samples samples;
        CoreName channel;
        ravk_pipeline_channel_name(&channel);
        CoreNotifySubscription subscription = {on_event, {&samples, nullptr}};
        ASSERT_NE(core_notify_subscribe(&channel, &subscription), 0u);
        RavkDeviceListConfig list_config = {0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_VIDEO, RAVK_CLASS_VIRTUAL,
                                            nullptr, nullptr, nullptr};
        RavkDeviceList *list = ravk_device_list_create(&list_config);
        ASSERT_NE(list, nullptr);
        RavkDeviceRecord r;
        ravk_device_record_init(&r);
        std::memset(&r.tail, 0, sizeof(r.tail));
        core_name_format(&r.id, "fed-padded");
        r.backend = RAVK_BACKEND_GSTREAMER;
        r.format_code = core_fourcc("I420");
        r.tail.app_video.mode = CoreVideoMode{kWidth, kHeight, 30, 1};
        // mode_b is the size of the fed buffer, mode the visible picture inside it, and mode_a the
        // padded size, with zeros for no padding.
        r.tail.app_video.mode_b = CoreVideoMode{kBufferWidth, kBufferHeight, 30, 1};
        r.tail.app_video.mode_a = k.padded;
        ASSERT_EQ(ravk_device_list_add_virtual_video(list, 1, 0, &r), 0);

        RavkProviderConfig c;
        ravk_provider_config_init(&c);
        c.media = RAVK_MEDIA_VIDEO | RAVK_VIDEO_VP8 << 16;
        core_name_format(&c.video.stream, "stream.%08X", 1u);
        c.video.devices = list;
        c.video.device = r.id;
        c.video.encoder.direction = RAVK_CODEC_ENCODER;
        c.video.encoder.acceleration = 1;
        c.video.encoder.backend = RAVK_BACKEND_LIBVPX;
        c.video.encoder.implementation_id = RAVK_ENC_VP8;
        c.video.encoder.input = core_fourcc("I420");
        // The encoder format follows the expected result: 96x64 in the padded case, the plain
        // picture size in the others.
        c.video.format.video = {uint32_t(k.width), uint32_t(k.height), 30, 1};
        const uint64_t handle = ravk_provider_create(&c);
        ASSERT_NE(handle, 0u);
        CoreHandleTable *table = core_handle_tables[CORE_HANDLES_PIPELINES];
        auto *p = static_cast<RavkProvider *>(core_handle_acquire(table, handle));
        // From here to core_system_stop the checks are non-fatal, so a failing case still releases
        // its handle and stops the system before the next one starts it again.
        EXPECT_EQ(ravk_provider_build(p, 0, 300000, 0), 0);
        EXPECT_EQ(ravk_provider_start(p), 0);
        const uint64_t deadline = core_clock_mono_ms() + 20000;
        while (samples.count() < 5 && core_clock_mono_ms() < deadline) {
            RavkSample f = frame(buffer.data(), buffer.size());
            EXPECT_EQ(ravk_provider_push(handle, RAVK_FEED_VIDEO, &f), 0);
            // Feeds at about the 30 frames per second that the modes declare. The buffer lives
            // until the test ends, so its memory stays valid through the stop.
            g_usleep(33000);
        }
        EXPECT_EQ(ravk_pipeline_stop(handle), 0);
        core_handle_release(table, handle);
        core_handle_release(table, handle);
        ravk_device_list_destroy(&list);
        ravk_set_host_running(false);
        core_system_stop();

        ASSERT_GE(samples.count(), 5u);
        const Picture picture = decode_vp8(samples.data);
        EXPECT_EQ(picture.count, samples.count());
        EXPECT_EQ(picture.width, k.width);
        EXPECT_EQ(picture.height, k.height);
        // The tolerance allows for lossy coding but not for a wrong row step. Reading the 80-byte
        // rows as 64-byte ones would take the second corner row from the padding, for a mean of
        // (12 * 200 + 4 * 16) / 16 = 154.
        EXPECT_NEAR(picture.centre, 200, 12);
        // Padding shows black (16), the alignment padding never shows.
        EXPECT_NEAR(picture.corner, k.corner_is_padding ? 16 : 200, 12);
    }
}

}  // namespace
