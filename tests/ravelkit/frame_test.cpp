// Frame layouts, descriptor checks and the conversion context without
// GStreamer: planning, the intermediate buffers, refusals and the single-frame
// conversion the engine uses.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ravelkit/frame.h"

namespace {

// Takes an array of exactly five characters, four plus the terminator, so a literal of another
// length does not compile.
constexpr uint32_t fc(const char (&s)[5]) { return core_fourcc(s); }

// One expected layout. Offsets count from the start of the frame; entries from planes onwards are
// zero and are not compared, since those planes must come back null.
struct LayoutCase {
    char fourcc[5];
    uint32_t w, h;
    uint32_t planes;
    uint64_t offset[3];
    int32_t stride[3];
};

// Packed layouts; odd sizes round chroma up, as libyuv and GStreamer do.
TEST(FrameLayout, PlanesByFourcc)
{
    // In the 33x17 I420 row, luma takes 33 * 17 = 561 bytes and each chroma plane 17 * 9 = 153, so
    // the third plane starts at 714. YUY2 stores pixels in pairs, so 33 becomes 34 and the stride
    // 68. YV12 and YV16 expect the same numbers as I420 and I422, because planes are listed in
    // memory order, not as U before V.
    const LayoutCase cases[] = {
        {"I420", 640, 480, 3, {0, 307200, 384000}, {640, 320, 320}},
        {"YV12", 640, 480, 3, {0, 307200, 384000}, {640, 320, 320}},
        {"NV12", 640, 480, 2, {0, 307200, 0}, {640, 640, 0}},
        {"NV21", 640, 480, 2, {0, 307200, 0}, {640, 640, 0}},
        {"I422", 640, 480, 3, {0, 307200, 460800}, {640, 320, 320}},
        {"YV16", 640, 480, 3, {0, 307200, 460800}, {640, 320, 320}},
        {"NV24", 640, 480, 2, {0, 307200, 0}, {640, 1280, 0}},
        {"I444", 640, 480, 3, {0, 307200, 614400}, {640, 640, 640}},
        {"YUY2", 640, 480, 1, {0, 0, 0}, {1280, 0, 0}},
        {"UYVY", 640, 480, 1, {0, 0, 0}, {1280, 0, 0}},
        {"BGRx", 640, 480, 1, {0, 0, 0}, {2560, 0, 0}},
        {"ABGR", 640, 480, 1, {0, 0, 0}, {2560, 0, 0}},
        {"I420", 33, 17, 3, {0, 561, 714}, {33, 17, 17}},
        {"NV12", 33, 17, 2, {0, 561, 0}, {33, 34, 0}},
        {"YUY2", 33, 17, 1, {0, 0, 0}, {68, 0, 0}},
    };
    // A made-up address is enough, since working out a layout must not read the pixels.
    uint8_t *base = reinterpret_cast<uint8_t *>(0x10000);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        // Left uninitialised on purpose of the check below: the call has to write all four
        // entries, the unused ones as null.
        RavkPlane planes[4];
        CoreFrameSize size{c.w, c.h};
        ASSERT_EQ(ravk_frame_planes(fc(c.fourcc), &size, base, planes),
                  0);
        for (uint32_t i = 0; i < 4; i++) {
            if (i < c.planes) {
                EXPECT_EQ(planes[i].data, base + c.offset[i]) << "plane " << i;
                EXPECT_EQ(planes[i].stride, c.stride[i]) << "plane " << i;
            } else {
                EXPECT_EQ(planes[i].data, nullptr);
            }
        }
        // The two size functions are held to agree for even sizes alone; the 33x17 rows skip this
        // comparison.
        if (c.w % 2 == 0 && c.h % 2 == 0) {
            EXPECT_EQ(ravk_frame_size(fc(c.fourcc), &size),
                      core_frame_size(fc(c.fourcc), &size));
        }
    }
}

TEST(FrameLayout, RefusesWhatHasNoLayout)
{
    RavkPlane planes[4];
    uint8_t byte = 0;
    // One size has an empty side and one is a single pixel over the limit, so the bound itself is
    // tested.
    CoreFrameSize ok{64, 64}, zero{0, 64}, huge{RAVK_FRAME_MAX_DIM + 1, 2};
    EXPECT_EQ(ravk_frame_planes(fc("MJPG"), &ok, &byte, planes), -1);
    EXPECT_EQ(ravk_frame_planes(fc("NV16"), &ok, &byte, planes), -1);
    EXPECT_EQ(ravk_frame_planes(fc("I420"), &zero, &byte, planes), -1);
    EXPECT_EQ(ravk_frame_planes(fc("I420"), &huge, &byte, planes), -1);
    // The size function reports a refusal as 0, not as the -1 that the plane function returns.
    EXPECT_EQ(ravk_frame_size(fc("MJPG"), &ok), 0u);
}

// A descriptor laid over a buffer that is too short, or planes whose stride
// cannot hold a row, never reach libyuv.
TEST(FrameLayout, ChecksBuffersAndStrides)
{
    // Exactly 460800 bytes, the packed I420 size, so that one byte less is already too short.
    std::vector<uint8_t> mem(640 * 480 * 3 / 2);
    CoreFrameSize size{640, 480};
    RavkFrameBuffer *view = ravk_libyuv_buffer_alloc(fc("I420"), &size);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(ravk_frame_buffer_set_planes(view, mem.data(), mem.size() - 1, fc("I420"), &size), -1);
    EXPECT_EQ(ravk_frame_buffer_set_planes(view, mem.data(), mem.size(), fc("I420"), &size), 0);
    EXPECT_EQ(ravk_frame_check(view), 0);
    // A chroma row of a 640 wide picture needs 320 bytes, so 319 is the largest stride that must
    // fail.
    view->planes[1].stride = 319;
    EXPECT_EQ(ravk_frame_check(view), -1);
    // Repairs the stride first, so that the null plane is the one remaining reason for the next
    // refusal.
    view->planes[1].stride = 320;
    view->planes[2].data = nullptr;
    EXPECT_EQ(ravk_frame_check(view), -1);
    EXPECT_EQ(ravk_frame_buffer_relayout(view, fc("I420"), &size), -1) << "a view has no buffer of its own";
    // Frees the descriptor and clears the pointer. The pixels belong to the vector and have to
    // survive this call.
    ravk_libyuv_buffer_free(&view);
    EXPECT_EQ(view, nullptr);
}

// --- Context ---

struct Ctx {
    RavkLibyuvContext *ctx = nullptr;
    ~Ctx() { ravk_libyuv_destroy(&ctx); }
};

// Shortens creation for the tests. Taking the crop and sizes by value lets callers pass braces,
// and leaving both external buffers null makes the context use its own.
RavkLibyuvContext *create(uint32_t out, uint32_t in, RavkCrop crop, CoreFrameSize in_size, CoreFrameSize out_size,
                          const RavkIoVec *e1 = nullptr, const RavkIoVec *e2 = nullptr)
{
    return ravk_libyuv_create(out, in, &crop, 32, &in_size, 0, &out_size, 0, e1, e2);
}

TEST(LibyuvContext, RefusesSetupsItCannotRun)
{
    struct Case {
        const char *why;
        uint32_t out, in;
        // The order is left, top, right, bottom. {320, 0, 320, 0} leaves 640 - 640 = 0 columns,
        // and {0, 400, 0, 2000} removes 2400 of 480 rows, a difference that would wrap around in
        // unsigned arithmetic. YUY2 shares chroma between two pixels, so a left edge of 3 would
        // split a pair.
        RavkCrop crop;
        CoreFrameSize in_size, out_size;
    } cases[] = {
        {"zero input", fc("I420"), fc("I420"), {}, {0, 480}, {640, 480}},
        {"zero output", fc("I420"), fc("I420"), {}, {640, 480}, {640, 0}},
        {"negative crop", fc("I420"), fc("I420"), {-2, 0, 0, 0}, {640, 480}, {640, 480}},
        {"crop eats the width", fc("I420"), fc("I420"), {320, 0, 320, 0}, {640, 480}, {640, 480}},
        {"crop beyond the height", fc("I420"), fc("I420"), {0, 400, 0, 2000}, {640, 480}, {640, 480}},
        {"odd left edge of packed 4:2:2", fc("I420"), fc("YUY2"), {3, 0, 0, 0}, {640, 480}, {640, 480}},
        {"input without conversion", fc("I420"), fc("NV16"), {}, {640, 480}, {640, 480}},
        {"output without conversion", fc("NV42"), fc("I420"), {}, {640, 480}, {640, 480}},
        {"oversized", fc("I420"), fc("I420"), {}, {RAVK_FRAME_MAX_DIM + 2, 2}, {640, 480}},
    };
    for (const auto &c : cases) {
        // Lives inside the loop, so a context that is created against expectation is still freed
        // before the next case.
        Ctx k;
        k.ctx = create(c.out, c.in, c.crop, c.in_size, c.out_size);
        EXPECT_EQ(k.ctx, nullptr) << c.why;
    }
}

struct PlanCase {
    const char *why;
    uint32_t out, in;
    RavkCrop crop;
    CoreFrameSize in_size, out_size;
    uint32_t angle;
    int mirror;
    // The expected number of passes over the picture, which also decides the buffer that the
    // result ends in.
    uint32_t steps;
};

TEST(LibyuvContext, PlansStepsAndPredictsTheResultBuffer)
{
    // A crop counts as a step of its own when nothing else is to be done: 640 - 8 = 632 matches
    // the output, so no scaling joins it. With RAVK_CROP_OFF on the right, the left 8 is ignored
    // as well and nothing remains to do. Turning 1280x720 by 90 degrees already gives 720x1280, so
    // that case needs no scaling either.
    const PlanCase cases[] = {
        {"I420 to I420 as it is", fc("I420"), fc("I420"), {}, {640, 480}, {640, 480}, 0, 0, 0},
        {"NV12 to BGRA turned", fc("BGRA"), fc("NV12"), {}, {1280, 720}, {720, 1280}, 90, 0, 3},
        {"crop switched off", fc("I420"), fc("I420"), {8, 0, RAVK_CROP_OFF, 0}, {640, 480}, {640, 480}, 0, 0, 0},
        {"crop alone", fc("I420"), fc("I420"), {8, 0, 0, 0}, {640, 480}, {632, 480}, 0, 0, 1},
        {"every step", fc("NV24"), fc("YUY2"), {2, 2, 2, 2}, {640, 480}, {100, 200}, 270, 1, 5},
        {"mirror and scale", fc("I420"), fc("I420"), {}, {640, 480}, {320, 240}, 0, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Ctx k;
        k.ctx = create(c.out, c.in, c.crop, c.in_size, c.out_size);
        ASSERT_NE(k.ctx, nullptr);
        RavkFrameBuffer *in = ravk_libyuv_buffer_alloc(c.in, &c.in_size);
        // A single byte can stand for a whole frame here because a call with a null output just
        // plans and leaves the pixels alone.
        uint8_t dummy = 0;
        in->planes[0].data = &dummy;
        EXPECT_EQ(ravk_libyuv_processing(k.ctx, c.angle, c.mirror, in, nullptr), 0);
        EXPECT_EQ(k.ctx->planned, c.steps);
        RavkFrameBuffer *result = ravk_libyuv_get_output_buffer(k.ctx, c.angle, c.mirror, in);
        // Steps write to the two buffers in turn, beginning with ping: one step ends in ping, two
        // in pong, three in ping again. An even count, zero included, gives pong.
        EXPECT_EQ(result, c.steps % 2 ? k.ctx->ping : k.ctx->pong);
        // An input that is the previous result in ping moves the result over.
        in->planes[0].data = k.ctx->ping->data;
        // With the input lying in ping, the first step has to write to pong or it would overwrite
        // its own source. That shifts the whole sequence, so three steps now end in pong.
        result = ravk_libyuv_get_output_buffer(k.ctx, c.angle, c.mirror, in);
        EXPECT_EQ(result, c.steps % 2 ? k.ctx->pong : k.ctx->ping);
        // An angle that is not a right angle gives null instead of a buffer.
        EXPECT_EQ(ravk_libyuv_get_output_buffer(k.ctx, 45, 0, in), nullptr);
        // Plane 0 points at memory of the context here, so freeing the descriptor must leave the
        // pixels alone.
        ravk_libyuv_buffer_free(&in);
    }
}

// A packed I420 frame with a pattern on every plane.
std::vector<uint8_t> pattern_i420(uint32_t w, uint32_t h, uint8_t seed = 0)
{
    CoreFrameSize size{w, h};
    std::vector<uint8_t> mem(ravk_frame_size(fc("I420"), &size));
    // The factor 7 alone would repeat every 256 bytes. The i / 13 term breaks that: with seed 0,
    // byte 0 is 0 and byte 256 is 19, so data moved by a whole row or plane does not compare equal
    // by chance.
    for (size_t i = 0; i < mem.size(); i++) mem[i] = static_cast<uint8_t>(i * 7 + i / 13 + seed);
    return mem;
}

// A descriptor over memory that the caller owns and must keep alive for longer. The memory may be
// larger than the frame. The check is EXPECT because GoogleTest's fatal ASSERT cannot be used in a
// constructor.
struct View {
    RavkFrameBuffer *fb;
    View(uint32_t fourcc, CoreFrameSize size, uint8_t *data, uint64_t length)
    {
        fb = ravk_libyuv_buffer_alloc(fourcc, &size);
        EXPECT_EQ(ravk_frame_buffer_set_planes(fb, data, length, fourcc, &size), 0);
    }
    ~View() { ravk_libyuv_buffer_free(&fb); }
};

// GStreamer pads rows (I420 at 1366 wide has strides 1368 and 684); the crop
// must step each plane by its own stride and never read the padding.
TEST(LibyuvContext, CropsPaddedPlanesByTheirOwnStrides)
{
    // Strides are the row widths rounded up to a multiple of 4: 1366 becomes 1368, and the chroma
    // width 683 becomes 684.
    const uint32_t w = 1366, h = 768, ys = 1368, cs = 684;
    std::vector<uint8_t> mem(ys * h + 2 * cs * (h / 2), 0xEE);  // padding reads as 0xEE
    // Picture values stay below 200, so a padding byte of 0xEE, which is 238, cannot pass for one
    // of them.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) mem[y * ys + x] = static_cast<uint8_t>((x + 3 * y) % 200);
    // The 50 * p term sets the two chroma planes apart, so mixing them up would show.
    for (uint32_t p = 0; p < 2; p++)
        for (uint32_t y = 0; y < h / 2; y++)
            for (uint32_t x = 0; x < w / 2; x++)
                mem[ys * h + p * cs * (h / 2) + y * cs + x] = static_cast<uint8_t>((x + y + 50 * p) % 200);

    // Left 4, top 2, right 6, bottom 8. The output is smaller by exactly 10 each way, 1356x758, so
    // the crop is the one thing to do and no scaling hides an offset.
    const RavkCrop crop{4, 2, 6, 8};
    const CoreFrameSize in_size{w, h}, out_size{w - 10, h - 10};
    Ctx k;
    k.ctx = create(fc("I420"), fc("I420"), crop, in_size, out_size);
    ASSERT_NE(k.ctx, nullptr);
    RavkFrameBuffer *in = ravk_libyuv_buffer_alloc(fc("I420"), &in_size);
    // The planes are filled in by hand because ravk_frame_buffer_set_planes takes no strides and
    // lays planes out packed.
    in->plane_count = 3;
    in->planes[0] = {mem.data(), static_cast<int32_t>(ys)};
    in->planes[1] = {mem.data() + ys * h, static_cast<int32_t>(cs)};
    in->planes[2] = {mem.data() + ys * h + cs * (h / 2), static_cast<int32_t>(cs)};
    std::vector<uint8_t> out(ravk_frame_size(fc("I420"), &out_size));
    View ov(fc("I420"), out_size, out.data(), out.size());
    ASSERT_EQ(ravk_libyuv_processing(k.ctx, 0, 0, in, ov.fb), 0);
    EXPECT_EQ(k.ctx->executed, 1u);
    // Output pixel (0, 0) must come from input (4, 2), whose value is 4 + 3 * 2 = 10.
    for (uint32_t y = 0; y < out_size.height; y++)
        for (uint32_t x = 0; x < out_size.width; x++)
            ASSERT_EQ(out[y * out_size.width + x], (x + 4 + 3 * (y + 2)) % 200) << x << "," << y;
    const uint32_t cw = out_size.width / 2;
    // Chroma moves by half the crop, 2 columns and 1 row: the first U byte is 2 + 1 = 3, the first
    // V byte 53.
    for (uint32_t p = 0; p < 2; p++)
        for (uint32_t y = 0; y < out_size.height / 2; y++)
            for (uint32_t x = 0; x < cw; x++)
                ASSERT_EQ(out[out_size.width * out_size.height + p * cw * (out_size.height / 2) + y * cw + x],
                          (x + 2 + y + 1 + 50 * p) % 200);
    ravk_libyuv_buffer_free(&in);
}

TEST(LibyuvContext, RefusesFramesThatDoNotMatchTheSetup)
{
    const CoreFrameSize size{64, 32}, other{32, 32};
    Ctx k;
    k.ctx = create(fc("NV12"), fc("I420"), {}, size, size);
    ASSERT_NE(k.ctx, nullptr);
    auto src = pattern_i420(64, 32);
    std::vector<uint8_t> dst(64 * 32 * 2);
    View in(fc("I420"), size, src.data(), src.size());
    // 32x32 needs 1536 of the 3072 bytes, so this descriptor is valid in itself and can be refused
    // just for not matching the context.
    View small_in(fc("I420"), other, src.data(), src.size());
    View out(fc("NV12"), size, dst.data(), dst.size());
    View wrong_out(fc("I420"), size, dst.data(), dst.size());
    EXPECT_EQ(ravk_libyuv_processing(k.ctx, 0, 0, small_in.fb, out.fb), -1);
    EXPECT_EQ(ravk_libyuv_processing(k.ctx, 0, 0, in.fb, wrong_out.fb), -1);
    EXPECT_EQ(ravk_libyuv_processing(k.ctx, 33, 0, in.fb, out.fb), -1);
    // Comes last because it leaves the output descriptor damaged; an interleaved chroma row of
    // this picture needs 64 bytes.
    out.fb->planes[1].stride = 10;
    EXPECT_EQ(ravk_libyuv_processing(k.ctx, 0, 0, in.fb, out.fb), -1);
}

TEST(LibyuvContext, ScaleRefusesInputsBeyondItsLimit)
{
    const CoreFrameSize in_size{RAVK_SCALE_MAX + 2, 2}, out_size{64, 2};
    Ctx k;
    k.ctx = create(fc("I420"), fc("I420"), {}, in_size, out_size);
    // Creation has to succeed: the width is within the general frame limit, and the tighter limit
    // of the scaler shows when a frame is processed.
    ASSERT_NE(k.ctx, nullptr);
    std::vector<uint8_t> src(ravk_frame_size(fc("I420"), &in_size)), dst(ravk_frame_size(fc("I420"), &out_size));
    View in(fc("I420"), in_size, src.data(), src.size());
    View out(fc("I420"), out_size, dst.data(), dst.size());
    EXPECT_EQ(ravk_libyuv_processing(k.ctx, 0, 0, in.fb, out.fb), -1);
}

// --- Single-frame conversion ---

class FrameConvert : public ::testing::Test {
protected:
    // ravk_frame_convert keeps a context between calls. Dropping it after each test keeps one
    // test's sizes and external buffers from reaching the next.
    void TearDown() override { ravk_frame_convert_reset(); }
};

// Runs one conversion without a crop. The input length is that of src, so shrinking the vector
// produces a short frame. The result is not owned by the caller: it lies in the kept context's
// buffers or in the external ones, and a later call may overwrite it.
int convert(uint32_t in_fc, uint32_t out_fc, CoreFrameSize in_size, CoreFrameSize out_size, std::vector<uint8_t> &src,
            RavkIoVec *out, uint32_t rotation = 0, const RavkIoVec *e1 = nullptr, const RavkIoVec *e2 = nullptr)
{
    RavkIoVec input{src.size(), src.data()};
    RavkCrop crop{};
    return ravk_frame_convert(in_fc, out_fc, 32, &crop, rotation, &in_size, &out_size, e1, e2, &input, out);
}

TEST_F(FrameConvert, YV12ToI420SwapsTheChromaPlanes)
{
    auto src = pattern_i420(16, 8);
    RavkIoVec out{};
    ASSERT_EQ(convert(fc("YV12"), fc("I420"), {16, 8}, {16, 8}, src, &out), 0);
    ASSERT_EQ(out.length, src.size());
    const uint8_t *r = static_cast<uint8_t *>(out.data);
    // At 16x8 the luma fills bytes 0 to 127, and the two chroma planes start at 128 and 160 with
    // 32 bytes each.
    EXPECT_EQ(memcmp(r, src.data(), 128), 0);
    EXPECT_EQ(memcmp(r + 128, src.data() + 160, 32), 0) << "U comes from YV12's second chroma plane";
    EXPECT_EQ(memcmp(r + 160, src.data() + 128, 32), 0);
}

// With nothing to do the result must still be the picture, not whatever the
// intermediate buffer held.
TEST_F(FrameConvert, NothingToDoStillReturnsThePicture)
{
    // Seed 3 makes every byte differ from the seed 0 picture of the same size, so such leftovers
    // could not match.
    auto src = pattern_i420(16, 8, 3);
    RavkIoVec out{};
    ASSERT_EQ(convert(fc("I420"), fc("I420"), {16, 8}, {16, 8}, src, &out), 0);
    ASSERT_EQ(out.length, src.size());
    EXPECT_EQ(memcmp(out.data, src.data(), src.size()), 0);
}

TEST_F(FrameConvert, ReusesItsBuffersAndRefusesShortInput)
{
    auto src = pattern_i420(64, 32);
    RavkIoVec first{}, second{};
    ASSERT_EQ(convert(fc("I420"), fc("BGRA"), {64, 32}, {32, 64}, src, &first, 2), 0);
    ASSERT_EQ(convert(fc("I420"), fc("BGRA"), {64, 32}, {32, 64}, src, &second, 2), 0);
    EXPECT_EQ(first.data, second.data) << "no allocation per frame";
    EXPECT_EQ(first.length, 32u * 64u * 4u);
    // 3071 bytes where 64x32 needs 3072. The setup equals that of the kept context, so the length
    // has to be checked on every call and not just when a context is built.
    src.resize(src.size() - 1);
    EXPECT_EQ(convert(fc("I420"), fc("BGRA"), {64, 32}, {32, 64}, src, &second, 2), -1);
}

// NV24 goes through an NV12 stage. In external mode the result lies over an
// external buffer, which must not double as that stage.
TEST_F(FrameConvert, Nv24IntoExternalBuffersMatchesInternalMode)
{
    auto src = pattern_i420(64, 32);
    RavkIoVec internal{};
    ASSERT_EQ(convert(fc("I420"), fc("NV24"), {64, 32}, {64, 32}, src, &internal, 2), 0);
    // Copied now, because the result belongs to the kept context, and the next call replaces that
    // context with one over external buffers.
    std::vector<uint8_t> expected(static_cast<uint8_t *>(internal.data),
                                  static_cast<uint8_t *>(internal.data) + internal.length);

    // NV24 at 64x32 takes 64 * 32 * 3 = 6144 bytes, so either buffer can hold the result.
    std::vector<uint8_t> a(8192), b(8192);
    RavkIoVec e1{a.size(), a.data()}, e2{b.size(), b.data()};
    RavkIoVec external{};
    ASSERT_EQ(convert(fc("I420"), fc("NV24"), {64, 32}, {64, 32}, src, &external, 2, &e1, &e2), 0);
    // Which of the two holds the result depends on the number of steps, so the test accepts both.
    EXPECT_TRUE(external.data == a.data() || external.data == b.data());
    ASSERT_EQ(external.length, expected.size());
    EXPECT_EQ(memcmp(external.data, expected.data(), expected.size()), 0);
}

// A context kept over external buffers the caller has since released would
// write into freed memory (AddressSanitizer reports it); too small buffers
// fail instead of overflowing.
TEST_F(FrameConvert, NewExternalBuffersRebuildTheContext)
{
    auto src = pattern_i420(64, 32);
    RavkIoVec out{};
    {
        // The inner scope frees these vectors before the next conversion, while the context built
        // over them is still kept.
        std::vector<uint8_t> a(8192), b(8192);
        RavkIoVec e1{a.size(), a.data()}, e2{b.size(), b.data()};
        ASSERT_EQ(convert(fc("I420"), fc("NV12"), {64, 32}, {32, 16}, src, &out, 0, &e1, &e2), 0);
    }
    std::vector<uint8_t> c(8192), d(8192);
    RavkIoVec e3{c.size(), c.data()}, e4{d.size(), d.data()};
    // Formats and sizes equal those of the first call, so the changed buffers alone must cause the
    // rebuild.
    ASSERT_EQ(convert(fc("I420"), fc("NV12"), {64, 32}, {32, 16}, src, &out, 0, &e3, &e4), 0);
    EXPECT_TRUE(out.data == c.data() || out.data == d.data());

    // The NV12 result at 32x16 takes 768 bytes, far more than the 64 offered.
    std::vector<uint8_t> tiny1(64), tiny2(64);
    RavkIoVec t1{tiny1.size(), tiny1.data()}, t2{tiny2.size(), tiny2.data()};
    EXPECT_EQ(convert(fc("I420"), fc("NV12"), {64, 32}, {32, 16}, src, &out, 0, &t1, &t2), -1);
}

// Callers on several threads share the kept context; each call rebuilds it
// here, so an unguarded context is freed under the other thread.
TEST_F(FrameConvert, ConcurrentCallersAreSerialised)
{
    // Checks the return code and leaves the pixels alone, since the other thread may replace the
    // context, and the memory of the result with it, as soon as the call returns.
    auto run = [](uint32_t out_fc, CoreFrameSize out_size, int *failures) {
        auto src = pattern_i420(64, 32);
        for (int i = 0; i < 200; i++) {
            RavkIoVec out{};
            if (convert(fc("I420"), out_fc, {64, 32}, out_size, src, &out) != 0) (*failures)++;
        }
    };
    // Each thread counts in its own variable, and the sum is read after both joins, so the
    // counters need no lock.
    int f1 = 0, f2 = 0;
    std::thread t1(run, fc("NV12"), CoreFrameSize{32, 16}, &f1);
    std::thread t2(run, fc("BGRA"), CoreFrameSize{64, 32}, &f2);
    t1.join();
    t2.join();
    EXPECT_EQ(f1 + f2, 0);
}

}  // namespace
