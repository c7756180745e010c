// The "libyuv" element in a GstHarness: passthrough, crops, orientation from
// the property and from tags, format choice, zero-copy output and failures.
#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_support.h"
#include "ravelkit/gst/gstlibyuv.h"

namespace {

// Pushes small frames through the element and checks the buffers, caps and pixels that come out.
// Because the test frames encode each pixel's position in its luma, one output pixel shows which
// input pixel landed there. A test sets up a harness with start() or by hand, pushes a frame(),
// pulls the result, then reads it with luma() using the format src_info() takes from the
// negotiated caps. h_ holds the current harness and is shared by the helpers, so they work only
// after it is set. The format table at the end needs no harness.
class LibyuvElement : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ravk_test_gst_setup()); }
    void TearDown() override
    {
        // Null when the test never made a harness or already ended it; a failed ASSERT leaves it
        // set, so the harness is still freed here.
        if (h_) gst_harness_teardown(h_);
    }

    // Overwrites h_ without ending an earlier harness, so a test that calls this in a loop must
    // tear down and null h_ first. The properties go in before the caps, so negotiation already
    // sees the crop or direction asked for.
    void start(const char *properties, const char *src_caps, const char *sink_caps)
    {
        h_ = gst_harness_new("libyuv");
        ravk_test_set_properties(G_OBJECT(h_->element), properties);
        gst_harness_set_src_caps_str(h_, src_caps);
        gst_harness_set_sink_caps_str(h_, sink_caps);
    }

    // An I420 frame whose luma is x + 16 * y and chroma 128.
    GstBuffer *frame(int w, int h)
    {
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
        GstBuffer *buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstVideoFrame f;
        gst_video_frame_map(&f, &info, buf, GST_MAP_WRITE);
        // With frames at most 16 wide and 8 high the largest value is 15 + 16 * 7 = 127, so
        // nothing wraps and no two pixels share a value. Larger frames would lose that. Rows are
        // addressed by stride, which may exceed the width.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0))[y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0) + x] =
                    static_cast<uint8_t>(x + 16 * y);
        // Each I420 chroma plane has half the width and height, rounded up so that an odd last
        // column or row is filled too.
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < (h + 1) / 2; y++)
                memset(static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, p)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, p),
                       128, (w + 1) / 2);
        gst_video_frame_unmap(&f);
        GST_BUFFER_PTS(buf) = 0;
        return buf;
    }

    // The harness's sinkpad receives the element's output, so these are the output caps. They
    // exist only once the element has negotiated, hence the call after a buffer was pulled.
    GstVideoInfo src_info()
    {
        GstCaps *caps = gst_pad_get_current_caps(h_->sinkpad);
        GstVideoInfo info;
        EXPECT_TRUE(caps && gst_video_info_from_caps(&info, caps));
        if (caps) gst_caps_unref(caps);
        return info;
    }

    // Mapping as a video frame honours a GstVideoMeta on the buffer, so padded rows are read at
    // their real stride and not at the one `info` implies. The map function takes a non-const
    // info, hence the cast.
    uint8_t luma(GstBuffer *buf, const GstVideoInfo &info, int x, int y)
    {
        GstVideoFrame f;
        // EXPECT rather than ASSERT, which can only be used in functions returning void.
        EXPECT_TRUE(gst_video_frame_map(&f, const_cast<GstVideoInfo *>(&info), buf, GST_MAP_READ));
        uint8_t v = static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0))[y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0) + x];
        gst_video_frame_unmap(&f);
        return v;
    }

    GstHarness *h_ = nullptr;
};

constexpr const char *I420_8x4 = "video/x-raw,format=I420,width=8,height=4,framerate=30/1";
constexpr const char *I420_16x8 = "video/x-raw,format=I420,width=16,height=8,framerate=30/1";

TEST_F(LibyuvElement, EqualCapsWithoutWorkPassThrough)
{
    start("", I420_16x8, I420_16x8);
    GstBuffer *in = frame(16, 8);
    // The push takes over one reference. The second keeps the buffer alive, so its address cannot
    // be reused and the pointer comparison below proves that the very same buffer came out.
    gst_buffer_ref(in);
    ASSERT_EQ(gst_harness_push(h_, in), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h_);
    EXPECT_TRUE(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(h_->element)));
    // Passing through must not even have set up a conversion context.
    EXPECT_EQ(GST_LIBYUV(h_->element)->context, nullptr);
    EXPECT_EQ(out, in);
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

// A crop defeats passthrough even with equal caps: the cropped picture is
// scaled back to the fixed size. A crop switched off (2147483647) must not
// send an unwritten buffer.
TEST_F(LibyuvElement, CropDecidesPassthrough)
{
    // left=8 keeps columns 8 to 15, so the first output pixel comes from x = 8, y = 0 and has luma
    // 8. In the second case the switched-off left side disables top=4 as well: had that row crop
    // applied, the first luma would be 16 * 4 = 64 instead of 0.
    struct Case {
        const char *properties;
        bool passthrough;
        uint8_t first_luma;
    } cases[] = {
        {"left=8", false, 8},
        {"left=2147483647 top=4", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.properties);
        start(c.properties, I420_16x8, I420_16x8);
        ASSERT_EQ(gst_harness_push(h_, frame(16, 8)), GST_FLOW_OK);
        GstBuffer *out = gst_harness_pull(h_);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(h_->element)), c.passthrough);
        // One step of tolerance for the interpolation when 8 columns are scaled back to 16.
        EXPECT_NEAR(luma(out, src_info(), 0, 0), c.first_luma, 1);
        gst_buffer_unref(out);
        gst_harness_teardown(h_);
        // Nulled so that TearDown does not end the same harness twice.
        h_ = nullptr;
    }
}

// "auto" with the tag "flip-rotate-90" gives the diagonal flip: width and
// height exchange, and the picture is mirrored then turned by 270 degrees,
// which is a transpose.
TEST_F(LibyuvElement, FollowsTheOrientationTag)
{
    // The sink caps leave the size open; with a fixed 8x4 the exchanged sides could not show.
    start("video-direction=auto", I420_8x4, "video/x-raw,format=I420");
    GstTagList *tags = gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, "flip-rotate-90", nullptr);
    ASSERT_TRUE(gst_harness_push_event(h_, gst_event_new_tag(tags)));
    ASSERT_EQ(gst_harness_push(h_, frame(8, 4)), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h_);
    ASSERT_NE(out, nullptr);
    GstVideoInfo info = src_info();
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 4);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 8);
    // A transpose puts input (y, x) at output (x, y): output (1, 2) shows input (2, 1), whose luma
    // is 2 + 16 * 1 = 18.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(luma(out, info, x, y), y + 16 * x) << x << "," << y;
    gst_buffer_unref(out);
}

// Values the element cannot follow leave the method as it was.
TEST_F(LibyuvElement, IgnoresCustomMethodAndUnknownTags)
{
    start("video-direction=180", I420_8x4, I420_8x4);
    g_object_set(h_->element, "video-direction", GST_VIDEO_ORIENTATION_CUSTOM, nullptr);
    GstTagList *tags = gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, "rotate-45", nullptr);
    ASSERT_TRUE(gst_harness_push_event(h_, gst_event_new_tag(tags)));
    ASSERT_EQ(gst_harness_push(h_, frame(8, 4)), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h_);
    ASSERT_NE(out, nullptr);
    GstVideoOrientationMethod direction;
    g_object_get(h_->element, "video-direction", &direction, nullptr);
    EXPECT_EQ(direction, GST_VIDEO_ORIENTATION_180);
    // Output (0, 0) of a half turn is the input's last pixel, (7, 3), with luma 55.
    EXPECT_EQ(luma(out, src_info(), 0, 0), 7 + 16 * 3) << "still turned by 180";
    gst_buffer_unref(out);
}

// A sink that offers its own pool (an X image in shared memory, say) gets
// its picture written there, in the pool's row layout, instead of in fresh
// memory it would have to copy.
TEST_F(LibyuvElement, WritesIntoThePoolTheSinkOffers)
{
    start("video-direction=180", I420_8x4, I420_8x4);
    GstBufferPool *pool = gst_video_buffer_pool_new();
    GstStructure *config = gst_buffer_pool_get_config(pool);
    GstCaps *caps = gst_caps_from_string(I420_8x4);
    // 48 bytes for an 8x4 I420 picture, at least 2 buffers, and 0 for no upper limit.
    gst_buffer_pool_config_set_params(config, caps, 8 * 4 * 3 / 2, 2, 0);
    gst_caps_unref(caps);
    GstVideoAlignment align;
    gst_video_alignment_reset(&align);
    // 8 pixels of padding make each luma row 8 + 8 = 16 bytes, so a writer that assumes tightly
    // packed rows would put the picture in the wrong place.
    align.padding_right = 8;
    // The video pool applies the alignment only when it also attaches the video meta, which tells
    // readers the padded stride. Both options are therefore needed.
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
    gst_buffer_pool_config_set_video_alignment(config, &align);
    ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
    GstPad *src = gst_element_get_static_pad(h_->element, "src");
    // Plays the sink that offers a pool: it answers the element's allocation query on its way
    // downstream. It has to be in place before the frame is pushed. The probe borrows the pool
    // without a reference of its own.
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
            if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
            gst_query_add_allocation_pool(query, GST_BUFFER_POOL(data), 8 * 4 * 3 / 2, 2, 0);
            // Announces that downstream understands per-buffer strides, without which padded rows
            // could not be handed to it.
            gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
            // For a query, HANDLED returns it to the element as answered, and the harness never
            // sees it.
            return GST_PAD_PROBE_HANDLED;
        },
        pool, nullptr);
    gst_object_unref(src);

    ASSERT_EQ(gst_harness_push(h_, frame(8, 4)), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull(h_);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pool, pool);
    GstVideoMeta *meta = gst_buffer_get_video_meta(out);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->stride[0], 16) << "the pool's padded rows";
    GstVideoInfo info = src_info();
    // Half turn again, now across padded rows: output (0, 0) is 7 + 16 * 3 = 55 and output (7, 3)
    // is 0.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++) EXPECT_EQ(luma(out, info, x, y), (7 - x) + 16 * (3 - y)) << x << "," << y;
    gst_buffer_unref(out);
    // Ended here and not in TearDown, so that the probe is gone before the test drops its pool
    // reference.
    gst_harness_teardown(h_);
    h_ = nullptr;
    gst_object_unref(pool);
}

// Among BGRA and I420, an NV12 input loses least as I420.
TEST_F(LibyuvElement, ChoosesTheClosestFormat)
{
    // BGRA stands first in the list, so simply taking the first format offered would fail the
    // test.
    start("", "video/x-raw,format=NV12,width=16,height=8,framerate=30/1", "video/x-raw,format={BGRA,I420}");
    GstBuffer *in = gst_harness_create_buffer(h_, 16 * 8 * 3 / 2);
    ASSERT_EQ(gst_harness_push(h_, in), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(h_));
    GstVideoInfo info = src_info();
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);
}

// The output size keeps the input's display aspect ratio whatever
// downstream leaves free: one side, both sides, the pixel aspect ratio.
TEST_F(LibyuvElement, FixatedSizeKeepsTheDisplayAspectRatio)
{
    // Where the allowed values permit, width * par_n / (height * par_d) equals the input's display
    // ratio. For 640x480 with 4/3 pixels that is 16/9, so height 240 gives 426.7, rounded to 427.
    // With 320x200 fixed, the pixel ratio makes up the difference: 4/3 * 200/320 = 5/6. The
    // "neither side fits" cases cannot reach the ratio and expect the listed size instead.
    const struct {
        const char *purpose;
        const char *in;    // width, height and pixel aspect ratio of the input
        const char *out;   // what downstream allows
        int width, height, par_n, par_d;
    } cases[] = {
        {"width fixed, square pixels", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width=320,height=[1,2000],pixel-aspect-ratio=1/1", 320, 240, 1, 1},
        {"height fixed, wide input pixels", "width=640,height=480,pixel-aspect-ratio=4/3",
         "width=[1,2000],height=240,pixel-aspect-ratio=1/1", 427, 240, 1, 1},
        {"height fixed, ratio free", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width=[1,2000],height=240", 640, 240, 1, 2},
        {"width fixed, ratio from a list", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width=320,height=[1,2000],pixel-aspect-ratio={1/1,2/1}", 320, 480, 2, 1},
        {"height fixed, ratio from a list that misses", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width=[1,2000],height=240,pixel-aspect-ratio={1/1,2/1}", 320, 240, 1, 1},
        {"both free, ratio fixed, input height fits", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width=[1,2000],height=[1,2000],pixel-aspect-ratio=1/1", 640, 480, 1, 1},
        {"both free, ratio fixed, width capped", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width=[1,400],height=[1,2000],pixel-aspect-ratio=1/1", 400, 300, 1, 1},
        {"both free, ratio fixed, neither side fits", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width={400,500},height={100,200},pixel-aspect-ratio=1/1", 400, 200, 1, 1},
        {"both free, ratio free, input size kept", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width=[1,400],height=[1,2000]", 400, 480, 8, 5},
        {"both free, ratio from a list", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width=[1,400],height=[1,2000],pixel-aspect-ratio={1/1,2/1}", 320, 480, 2, 1},
        {"both free, ratio from a list, neither side fits", "width=640,height=480,pixel-aspect-ratio=1/1",
         "width={400,500},height={100,200},pixel-aspect-ratio={1/1,2/1}", 500, 200, 1, 1},
        {"both set, ratio free", "width=640,height=480,pixel-aspect-ratio=1/1", "width=320,height=200", 320, 200, 5, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        const std::string in = std::string("video/x-raw,format=I420,framerate=30/1,") + c.in;
        const std::string out = std::string("video/x-raw,format=I420,framerate=30/1,") + c.out;
        start("", in.c_str(), out.c_str());
        GstVideoInfo from;
        // Freed at the end of each round, also when an ASSERT leaves the test early.
        g_autoptr(GstCaps) in_caps = gst_caps_from_string(in.c_str());
        ASSERT_TRUE(gst_video_info_from_caps(&from, in_caps));
        // Only the size of the buffer matters here; its content is not looked at.
        ASSERT_EQ(gst_harness_push(h_, gst_harness_create_buffer(h_, GST_VIDEO_INFO_SIZE(&from))), GST_FLOW_OK);
        gst_buffer_unref(gst_harness_pull(h_));
        GstVideoInfo info = src_info();
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), c.width);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), c.height);
        EXPECT_EQ(GST_VIDEO_INFO_PAR_N(&info), c.par_n);
        EXPECT_EQ(GST_VIDEO_INFO_PAR_D(&info), c.par_d);
        gst_harness_teardown(h_);
        h_ = nullptr;
    }
}

// With "opt-out" the output is one of the caller's buffers, handed on without
// a copy; while it is held downstream the next frame is dropped.
TEST_F(LibyuvElement, OptOutHandsOnExternalBuffersOneAtATime)
{
    std::vector<uint8_t> a(4096), b(4096);
    // Set up by hand because start() takes properties as text and these are pointers. The sizes
    // are cast to guint64 because a variadic call does not convert arguments to the property's
    // type.
    h_ = gst_harness_new("libyuv");
    g_object_set(h_->element, "opt-out", TRUE, "buffer1", a.data(), "size1", guint64{a.size()}, "buffer2", b.data(),
                 "size2", guint64{b.size()}, "video-direction", GST_VIDEO_ORIENTATION_90R, nullptr);
    gst_harness_set_src_caps_str(h_, I420_16x8);
    // No size is given, since the quarter turn makes 8x16 out of 16x8.
    gst_harness_set_sink_caps_str(h_, "video/x-raw,format=NV12");

    ASSERT_EQ(gst_harness_push(h_, frame(16, 8)), GST_FLOW_OK);
    GstBuffer *first = gst_harness_pull(h_);
    ASSERT_NE(first, nullptr);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(first, &map, GST_MAP_READ));
    // Either buffer may end up holding the final step's result, so the test accepts both.
    EXPECT_TRUE(map.data == a.data() || map.data == b.data());
    gst_buffer_unmap(first, &map);

    // `first` is still held, so its memory must not be overwritten. The push reports OK all the
    // same: a dropped frame is no stream error. try_pull returns at once, where pull would wait
    // for a buffer.
    ASSERT_EQ(gst_harness_push(h_, frame(16, 8)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_try_pull(h_), nullptr) << "output is busy";

    // Releasing the buffer is what frees the output for the next frame.
    gst_buffer_unref(first);
    ASSERT_EQ(gst_harness_push(h_, frame(16, 8)), GST_FLOW_OK);
    GstBuffer *third = gst_harness_pull(h_);
    EXPECT_NE(third, nullptr);
    gst_buffer_unref(third);
}

// External buffers too small for the intermediates make processing fail;
// the frame is dropped, not sent on unwritten.
TEST_F(LibyuvElement, FailedConversionDropsTheFrame)
{
    // 16 bytes cannot hold even the 128 luma bytes of a 16x8 frame.
    std::vector<uint8_t> a(16), b(16);
    h_ = gst_harness_new("libyuv");
    g_object_set(h_->element, "buffer1", a.data(), "size1", guint64{a.size()}, "buffer2", b.data(), "size2",
                 guint64{b.size()}, "video-direction", GST_VIDEO_ORIENTATION_90R, nullptr);
    gst_harness_set_src_caps_str(h_, I420_16x8);
    gst_harness_set_sink_caps_str(h_, "video/x-raw,format=BGRA");
    // The failure shows only as a missing output buffer; the flow stays OK, so the stream goes on.
    ASSERT_EQ(gst_harness_push(h_, frame(16, 8)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_try_pull(h_), nullptr);
}

// A plain TEST: the mapping is called directly, with no element or harness.
TEST(LibyuvFormats, GstreamerFormatsToFourcc)
{
    struct {
        GstVideoFormat format;
        const char *fourcc;
    } cases[] = {
        {GST_VIDEO_FORMAT_I420, "I420"}, {GST_VIDEO_FORMAT_YV12, "YV12"}, {GST_VIDEO_FORMAT_Y42B, "I422"},
        {GST_VIDEO_FORMAT_Y444, "I444"}, {GST_VIDEO_FORMAT_BGRx, "BGRx"}, {GST_VIDEO_FORMAT_xBGR, "xBGR"},
        {GST_VIDEO_FORMAT_NV24, "NV24"}, {GST_VIDEO_FORMAT_NV61, "NV61"}, {GST_VIDEO_FORMAT_GRAY8, "NONE"},
    };
    for (const auto &c : cases) {
        uint32_t expected;
        // Copies the four characters in memory order, which on a little-endian machine puts the
        // first one in the lowest byte: "I420" becomes 0x30323449. GRAY8 stands for the formats
        // without a counterpart and must give "NONE".
        memcpy(&expected, c.fourcc, 4);
        EXPECT_EQ(gst_libyuv_format_to_fourcc(c.format), expected) << c.fourcc;
    }
}

}  // namespace
