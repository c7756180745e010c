/*
 * Converts raw video frames between FourCC layouts with libyuv, cropping, mirroring, scaling and
 * rotating on the way. make_plan turns a context and its arguments into a list of steps with I420
 * as the working format; ravk_libyuv_processing runs them, alternating between the intermediates
 * ping and pong, and lets the last step write into the caller's output. A caller that wants its
 * output in an intermediate first asks ravk_libyuv_get_output_buffer which one will be free, using
 * the same angle, mirror and input. ravk_frame_convert wraps that sequence around one process-wide
 * context, kept under a mutex and rebuilt when its parameters change.
 */
#include "ravelkit/frame.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Being constexpr, the result can serve as a case label; the array of five is four characters and
// the terminator.
constexpr uint32_t fc(const char (&s)[5]) { return core_fourcc(s); }

// Formats with the same plane geometry share a family. Chroma order and RGB byte order do not
// change sizes, so they matter only in to_i420 and from_i420.
enum class Family { None, Planar420, SemiPlanar420, Planar422, SemiPlanar444, Planar444, Packed422, Rgb32 };

Family family_of(uint32_t fourcc)
{
    switch (fourcc) {
    case fc("I420"):
    case fc("YV12"): return Family::Planar420;
    case fc("NV12"):
    case fc("NV21"): return Family::SemiPlanar420;
    case fc("I422"):
    case fc("YV16"): return Family::Planar422;
    case fc("NV24"):
    case fc("NV42"): return Family::SemiPlanar444;
    case fc("I444"):
    case fc("YV24"): return Family::Planar444;
    case fc("YUY2"):
    case fc("UYVY"): return Family::Packed422;
    case fc("RGBA"):
    case fc("BGRA"):
    case fc("ARGB"):
    case fc("ABGR"):
    case fc("RGBx"):
    case fc("BGRx"):
    case fc("xRGB"):
    case fc("xBGR"): return Family::Rgb32;
    default: return Family::None;
    }
}

// Both values are 64 bits wide so that their product is not computed in 32 bits. row_bytes counts
// bytes, not pixels.
struct PlaneGeometry {
    uint64_t row_bytes;
    uint64_t rows;
};

// Only the first count planes mean anything; the rest are zero.
struct Layout {
    uint32_t count;
    PlaneGeometry plane[3];
};

// The packed layout of a FourCC; rows are as wide as their content.
bool layout_of(uint32_t fourcc, const CoreFrameSize *size, Layout *out)
{
    const uint64_t w = size->width, h = size->height;
    // Refusing a zero height here guarantees at least one row per plane, which the (rows - 1) in
    // ravk_frame_check depends on.
    if (w == 0 || h == 0 || w > RAVK_FRAME_MAX_DIM || h > RAVK_FRAME_MAX_DIM) return false;
    // Chroma dimensions round up so that an odd last column or row keeps its colour: 5x3 gives 3x2
    // chroma, and I420 then takes 15 + 6 + 6 = 27 bytes.
    const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (family_of(fourcc)) {
    case Family::Planar420: *out = {3, {{w, h}, {cw, ch}, {cw, ch}}}; return true;
    // The second plane interleaves two chroma bytes per sample, so a width of 5 needs 6 bytes per
    // row, not 5.
    case Family::SemiPlanar420: *out = {2, {{w, h}, {2 * cw, ch}, {0, 0}}}; return true;
    case Family::Planar422: *out = {3, {{w, h}, {cw, h}, {cw, h}}}; return true;
    case Family::SemiPlanar444: *out = {2, {{w, h}, {2 * w, h}, {0, 0}}}; return true;
    case Family::Planar444: *out = {3, {{w, h}, {w, h}, {w, h}}}; return true;
    // Two pixels share one group of four bytes, and an odd width still takes a whole last group: 5
    // pixels make 3 groups, 12 bytes.
    case Family::Packed422: *out = {1, {{4 * cw, h}, {0, 0}, {0, 0}}}; return true;
    case Family::Rgb32: *out = {1, {{4 * w, h}, {0, 0}, {0, 0}}}; return true;
    case Family::None: break;
    }
    return false;
}

uint64_t layout_bytes(const Layout &layout)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < layout.count; i++) total += layout.plane[i].row_bytes * layout.plane[i].rows;
    return total;
}

// True for frames that carry a memory block of their own which can be laid out anew. Views only
// point at planes set from outside.
bool has_buffer(const RavkFrameBuffer *frame) { return frame->ownership != RAVK_FRAME_VIEW && frame->data; }

// Guards the steps that read I420: the format, the size and the plane bounds must all hold before
// libyuv gets the pointers.
bool is_i420_frame(const RavkFrameBuffer *frame, uint32_t w, uint32_t h)
{
    return frame->fourcc == RAVK_FOURCC_I420 && frame->picture.width == w && frame->picture.height == h &&
           ravk_frame_check(frame) == 0;
}

// --- Steps ---

enum class Step { Crop, ToI420, Mirror, Scale, Rotate, ToOutput };

// The FourCC and size describe what the step leaves behind, not what it receives.
struct Stage {
    Step step;
    uint32_t fourcc;
    CoreFrameSize size;
};

// Six entries are enough, because make_plan adds each step at most once, and a crop takes the
// place of ToI420.
struct Plan {
    uint32_t count;
    Stage stage[6];
};

// A single side set to RAVK_CROP_OFF switches the whole crop off, and a crop of four zeros counts
// as none, so neither costs a step.
bool crop_on(const RavkCrop &c)
{
    if (c.left == RAVK_CROP_OFF || c.top == RAVK_CROP_OFF || c.right == RAVK_CROP_OFF || c.bottom == RAVK_CROP_OFF)
        return false;
    return c.left || c.top || c.right || c.bottom;
}

// Must stay in line with the switches in to_i420. Formats such as I444 or NV24 have a layout and
// can be an output, but creation refuses them as input.
bool has_to_i420(uint32_t fourcc)
{
    switch (fourcc) {
    case fc("I420"): case fc("YV12"): case fc("NV12"): case fc("NV21"): case fc("YUY2"): case fc("UYVY"):
        return true;
    default: return family_of(fourcc) == Family::Rgb32;
    }
}

// Must stay in line with from_i420. I420 is accepted although from_i420 has no case for it,
// because make_plan adds no ToOutput step for an I420 output.
bool has_from_i420(uint32_t fourcc)
{
    switch (fourcc) {
    case fc("I420"): case fc("YV12"): case fc("NV12"): case fc("NV21"): case fc("I422"): case fc("YV16"):
    case fc("I444"): case fc("YV24"): case fc("YUY2"): case fc("UYVY"): case fc("NV24"):
        return true;
    default: return family_of(fourcc) == Family::Rgb32;
    }
}

// Reads only the context and the arguments, so the prediction in ravk_libyuv_get_output_buffer and
// the run in ravk_libyuv_processing arrive at the same steps. The plan may be empty: I420 in and
// out at one size, without crop, mirror or angle.
bool make_plan(const RavkLibyuvContext *ctx, uint32_t angle, int mirror, Plan *plan)
{
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270) return false;
    plan->count = 0;
    uint32_t fourcc = ctx->input_fourcc;
    CoreFrameSize size = ctx->input;
    // Captures fourcc and size by reference, so both must be updated before the step is added.
    auto add = [&](Step step) { plan->stage[plan->count++] = {step, fourcc, size}; };

    // Cropping converts to I420 in the same pass, which is why the ToI420 test that follows then
    // finds nothing to do.
    if (crop_on(ctx->crop)) {
        fourcc = RAVK_FOURCC_I420;
        size = ctx->cropped;
        add(Step::Crop);
    }
    if (fourcc != RAVK_FOURCC_I420) {
        fourcc = RAVK_FOURCC_I420;
        add(Step::ToI420);
    }
    // Mirroring comes before the rotation, so left and right are swapped as seen in the unrotated
    // picture.
    if (mirror) add(Step::Mirror);
    const bool turn = angle == 90 || angle == 270;
    // Scaling runs before rotating, so a quarter turn needs the output size with its sides
    // exchanged. For 1920x1080 NV12 to 720x1280 I420 at 90 degrees the target is 1280x720, and the
    // plan is ToI420, Scale, Rotate.
    const CoreFrameSize target = turn ? CoreFrameSize{ctx->output.height, ctx->output.width} : ctx->output;
    if (size.width != target.width || size.height != target.height) {
        size = target;
        add(Step::Scale);
    }
    if (angle != 0) {
        size = ctx->output;
        add(Step::Rotate);
    }
    if (ctx->output_fourcc != RAVK_FOURCC_I420) {
        fourcc = ctx->output_fourcc;
        add(Step::ToOutput);
    }
    return true;
}

// The horizontal offset is in bytes, so callers multiply pixels by the format's width themselves;
// the row offset is computed in 64 bits.
const uint8_t *at(const RavkPlane &p, uint32_t x_bytes, uint32_t y)
{
    return p.data + static_cast<int64_t>(y) * p.stride + x_bytes;
}

// Converts the w x h area at (x, y) of `src` into the I420 frame `dst`.
// Each plane is offset by its own stride, so padded rows are never read as
// picture.
int to_i420(const RavkFrameBuffer *src, uint32_t x, uint32_t y, uint32_t w, uint32_t h, RavkFrameBuffer *dst)
{
    const RavkPlane *s = src->planes;
    RavkPlane *d = dst->planes;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    switch (src->fourcc) {
    case fc("I420"):
    case fc("YV12"): {
        // YV12 stores V before U. Exchanging the two on reading keeps U in plane 1 of every I420
        // intermediate.
        const bool swap = src->fourcc == fc("YV12");
        const RavkPlane &u = swap ? s[2] : s[1];
        const RavkPlane &v = swap ? s[1] : s[2];
        const int cw = (iw + 1) / 2, ch = (ih + 1) / 2;
        libyuv::CopyPlane(at(s[0], x, y), s[0].stride, d[0].data, d[0].stride, iw, ih);
        // The chroma offset rounds down: a crop starting at column 5 begins at chroma sample 2,
        // which covers pixels 4 and 5. With the width rounded up, the area still ends inside the
        // chroma plane.
        libyuv::CopyPlane(at(u, x / 2, y / 2), u.stride, d[1].data, d[1].stride, cw, ch);
        libyuv::CopyPlane(at(v, x / 2, y / 2), v.stride, d[2].data, d[2].stride, cw, ch);
        return 0;
    }
    case fc("NV12"):
        // The interleaved plane has to be entered at the start of a pair. Column 5 gives byte 4;
        // byte 5 would be the second half of a pair and exchange U and V.
        return libyuv::NV12ToI420(at(s[0], x, y), s[0].stride, at(s[1], (x / 2) * 2, y / 2), s[1].stride, d[0].data,
                                  d[0].stride, d[1].data, d[1].stride, d[2].data, d[2].stride, iw, ih);
    case fc("NV21"):
        return libyuv::NV21ToI420(at(s[0], x, y), s[0].stride, at(s[1], (x / 2) * 2, y / 2), s[1].stride, d[0].data,
                                  d[0].stride, d[1].data, d[1].stride, d[2].data, d[2].stride, iw, ih);
    default: break;
    }
    // Single-plane formats; packed 4:2:2 crops start on an even pixel
    // (checked at creation).
    const bool packed = family_of(src->fourcc) == Family::Packed422;
    // Packed 4:2:2 takes two bytes per pixel on average, the RGB formats four.
    const uint8_t *p = at(s[0], packed ? x * 2 : x * 4, y);
    const int st = s[0].stride;
    // The single-plane libyuv converters share one parameter list, so only the function differs
    // between the cases.
    auto args = [&](auto fn) {
        return fn(p, st, d[0].data, d[0].stride, d[1].data, d[1].stride, d[2].data, d[2].stride, iw, ih);
    };
    switch (src->fourcc) {
    case fc("YUY2"): return args(libyuv::YUY2ToI420);
    case fc("UYVY"): return args(libyuv::UYVYToI420);
    case fc("RGBA"):
    // libyuv names RGB formats by their order in a little-endian word, the FourCC by the order in
    // memory. Bytes R, G, B, A are therefore ABGR to libyuv, and each pair below is reversed in
    // the same way. Alpha or padding is dropped.
    case fc("RGBx"): return args(libyuv::ABGRToI420);
    case fc("BGRA"):
    case fc("BGRx"): return args(libyuv::ARGBToI420);
    case fc("ARGB"):
    case fc("xRGB"): return args(libyuv::BGRAToI420);
    case fc("ABGR"):
    case fc("xBGR"): return args(libyuv::RGBAToI420);
    default: return -1;
    }
}

// `dst` is already checked against the output FourCC and size.
int from_i420(const RavkFrameBuffer *src, RavkFrameBuffer *dst, RavkFrameBuffer *scratch)
{
    const RavkPlane *s = src->planes;
    RavkPlane *d = dst->planes;
    const int w = static_cast<int>(src->picture.width), h = static_cast<int>(src->picture.height);
    // With swap set, U is written to the third plane and V to the second, as the V-first formats
    // YV16 and YV24 need.
    auto planar = [&](auto fn, bool swap) {
        RavkPlane &u = swap ? d[2] : d[1];
        RavkPlane &v = swap ? d[1] : d[2];
        return fn(s[0].data, s[0].stride, s[1].data, s[1].stride, s[2].data, s[2].stride, d[0].data, d[0].stride,
                  u.data, u.stride, v.data, v.stride, w, h);
    };
    auto semi = [&](auto fn) {
        return fn(s[0].data, s[0].stride, s[1].data, s[1].stride, s[2].data, s[2].stride, d[0].data, d[0].stride,
                  d[1].data, d[1].stride, w, h);
    };
    auto packed = [&](auto fn) {
        return fn(s[0].data, s[0].stride, s[1].data, s[1].stride, s[2].data, s[2].stride, d[0].data, d[0].stride,
                  w, h);
    };
    switch (dst->fourcc) {
    case fc("NV12"): return semi(libyuv::I420ToNV12);
    case fc("NV21"): return semi(libyuv::I420ToNV21);
    case fc("YV12"): {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        libyuv::CopyPlane(s[0].data, s[0].stride, d[0].data, d[0].stride, w, h);
        // Plane 1 of YV12 is V, so the source planes cross over here.
        libyuv::CopyPlane(s[1].data, s[1].stride, d[2].data, d[2].stride, cw, ch);
        libyuv::CopyPlane(s[2].data, s[2].stride, d[1].data, d[1].stride, cw, ch);
        return 0;
    }
    case fc("I422"): return planar(libyuv::I420ToI422, false);
    case fc("YV16"): return planar(libyuv::I420ToI422, true);
    case fc("I444"): return planar(libyuv::I420ToI444, false);
    case fc("YV24"): return planar(libyuv::I420ToI444, true);
    case fc("YUY2"): return packed(libyuv::I420ToYUY2);
    case fc("UYVY"): return packed(libyuv::I420ToUYVY);
    case fc("RGBA"):
    case fc("RGBx"): return packed(libyuv::I420ToABGR);
    case fc("BGRA"):
    case fc("BGRx"): return packed(libyuv::I420ToARGB);
    case fc("ARGB"):
    case fc("xRGB"): return packed(libyuv::I420ToBGRA);
    case fc("ABGR"):
    case fc("xBGR"): return packed(libyuv::I420ToRGBA);
    case fc("NV24"): {
        // NV24 is reached in two hops: I420 to NV12 in the scratch buffer, then NV12 to NV24. The
        // scratch buffer exists only in contexts created for NV24 output and holds NV12 of the
        // output size, which is the size every picture has by the time this last step runs.
        if (!scratch || ravk_frame_buffer_relayout(scratch, fc("NV12"), &src->picture) != 0) return -1;
        const RavkPlane *n = scratch->planes;
        if (libyuv::I420ToNV12(s[0].data, s[0].stride, s[1].data, s[1].stride, s[2].data, s[2].stride, n[0].data,
                               n[0].stride, n[1].data, n[1].stride, w, h) != 0)
            return -1;
        return libyuv::NV12ToNV24(n[0].data, n[0].stride, n[1].data, n[1].stride, d[0].data, d[0].stride, d[1].data,
                                  d[1].stride, w, h);
    }
    default: return -1;
    }
}

// Runs one stage. The source dimensions come from the frame that was actually produced, the target
// dimensions of a crop or scale from the stage. The caller has already laid out dst and checked
// src.
int run_step(const RavkLibyuvContext *ctx, const Stage &stage, uint32_t angle, const RavkFrameBuffer *src,
             RavkFrameBuffer *dst)
{
    const uint32_t w = src->picture.width, h = src->picture.height;
    const int cw = static_cast<int>((w + 1) / 2), ch = static_cast<int>((h + 1) / 2);
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    const RavkPlane *s = src->planes;
    RavkPlane *d = dst->planes;
    switch (stage.step) {
    case Step::Crop:
        // stage.size is already the cropped size, so the right and bottom margins need no handling
        // here.
        return to_i420(src, static_cast<uint32_t>(ctx->crop.left), static_cast<uint32_t>(ctx->crop.top),
                       stage.size.width, stage.size.height, dst);
    case Step::ToI420: return to_i420(src, 0, 0, w, h, dst);
    case Step::Mirror:
        // Each plane is flipped on its own; chroma uses the rounded-up width, so an odd picture
        // keeps its edge sample.
        libyuv::MirrorPlane(s[0].data, s[0].stride, d[0].data, d[0].stride, iw, ih);
        libyuv::MirrorPlane(s[1].data, s[1].stride, d[1].data, d[1].stride, cw, ch);
        libyuv::MirrorPlane(s[2].data, s[2].stride, d[2].data, d[2].stride, cw, ch);
        return 0;
    case Step::Scale: {
        // The limit applies to the source of the scaling only; a larger picture fails the whole
        // run.
        if (w > RAVK_SCALE_MAX || h > RAVK_SCALE_MAX) return -1;
        const int ow = static_cast<int>(stage.size.width), oh = static_cast<int>(stage.size.height);
        // Chroma of the target rounds up exactly as in layout_of: 853x480 scales its chroma to
        // 427x240. Rounding down would leave the last column unwritten.
        const int ocw = (ow + 1) / 2, och = (oh + 1) / 2;
        libyuv::ScalePlane(s[0].data, s[0].stride, iw, ih, d[0].data, d[0].stride, ow, oh, libyuv::kFilterBox);
        libyuv::ScalePlane(s[1].data, s[1].stride, cw, ch, d[1].data, d[1].stride, ocw, och, libyuv::kFilterBox);
        libyuv::ScalePlane(s[2].data, s[2].stride, cw, ch, d[2].data, d[2].stride, ocw, och, libyuv::kFilterBox);
        return 0;
    }
    case Step::Rotate:
        // Width and height are those before the turn. The cast works because libyuv's rotation
        // modes have the degrees as their values, and make_plan has let through only multiples of
        // 90 below 360.
        return libyuv::I420Rotate(s[0].data, s[0].stride, s[1].data, s[1].stride, s[2].data, s[2].stride, d[0].data,
                                  d[0].stride, d[1].data, d[1].stride, d[2].data, d[2].stride, iw, ih,
                                  static_cast<libyuv::RotationMode>(angle));
    case Step::ToOutput: return from_i420(src, dst, ctx->scratch);
    }
    return -1;
}

// The frame gets its memory but no planes yet; ravk_frame_buffer_relayout must set them before a
// step may write. Returns null with nothing left behind if either allocation fails.
RavkFrameBuffer *new_owned(uint64_t bytes, const CoreFrameSize *size)
{
    auto *frame = static_cast<RavkFrameBuffer *>(calloc(1, sizeof(RavkFrameBuffer)));
    if (!frame) return nullptr;
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to
    // 4096: 1382400 bytes become 1384448. The surplus counts as usable size.
    const uint64_t rounded = (bytes + 4095) & ~uint64_t{4095};
    frame->data = static_cast<uint8_t *>(aligned_alloc(4096, rounded));
    if (!frame->data) {
        free(frame);
        return nullptr;
    }
    memset(frame->data, 0, rounded);
    frame->size = rounded;
    frame->ownership = RAVK_FRAME_OWNED;
    frame->fourcc = RAVK_FOURCC_NONE;
    frame->picture = *size;
    return frame;
}

// Borrows the caller's memory: it must outlive the context, and ravk_libyuv_buffer_free releases
// only the descriptor.
RavkFrameBuffer *new_external(const RavkIoVec *io, const CoreFrameSize *size)
{
    auto *frame = static_cast<RavkFrameBuffer *>(calloc(1, sizeof(RavkFrameBuffer)));
    if (!frame) return nullptr;
    frame->data = static_cast<uint8_t *>(io->data);
    frame->size = io->length;
    frame->ownership = RAVK_FRAME_EXTERNAL;
    frame->fourcc = RAVK_FOURCC_NONE;
    frame->picture = *size;
    return frame;
}

bool counts(const RavkIoVec *io) { return io && io->data && io->length; }

// Judges by where each plane starts within the buffer's block, for descriptors that point into a
// buffer without being that buffer.
bool overlaps(const RavkFrameBuffer *buffer, const RavkFrameBuffer *frame)
{
    if (!buffer->data) return false;
    for (uint32_t i = 0; i < frame->plane_count && i < 4; i++) {
        const uint8_t *p = frame->planes[i].data;
        if (p >= buffer->data && p < buffer->data + buffer->size) return true;
    }
    return false;
}

// When the caller hands in a frame that already lies in one of our
// intermediates (the result of a previous call), that intermediate must not
// be written before it is read.
int adopt_input(RavkFrameBuffer *intermediate, RavkFrameBuffer **input)
{
    // A frame that lies inside the intermediate but does not begin at its start is refused, since
    // both adoption and the prediction recognise a frame by that start address alone.
    if (intermediate != *input && (*input)->planes[0].data != intermediate->data && overlaps(intermediate, *input))
        return -1;
    if (!intermediate->data || (*input)->planes[0].data != intermediate->data) {
        // The input lies elsewhere, so this intermediate is free to be a target.
        if (intermediate != *input) intermediate->busy = 0;
        return 0;
    }
    if (intermediate == *input) return 0;
    // Works on a copy so that a failed check leaves the intermediate unchanged. The check now also
    // measures the caller's planes against the real size of the block.
    RavkFrameBuffer adopted = *intermediate;
    memcpy(adopted.planes, (*input)->planes, sizeof(adopted.planes));
    adopted.plane_count = (*input)->plane_count;
    adopted.fourcc = (*input)->fourcc;
    adopted.picture = (*input)->picture;
    if (ravk_frame_check(&adopted) != 0) return -1;
    // Marks the buffer as being read, so the first step has to pick the other one. From here on
    // the run uses the intermediate itself as its input, and can free it after that step.
    adopted.busy = 1;
    *intermediate = adopted;
    *input = intermediate;
    return 0;
}

}  // namespace

// --- Layouts ---

int ravk_frame_planes(uint32_t fourcc, const CoreFrameSize *size, uint8_t *data, RavkPlane planes[4])
{
    Layout layout;
    if (!size || !planes || !layout_of(fourcc, size, &layout)) return -1;
    // Clears all four entries, so planes the format does not use read as null with stride 0.
    memset(planes, 0, 4 * sizeof(RavkPlane));
    uint64_t offset = 0;
    for (uint32_t i = 0; i < layout.count; i++) {
        // Planes lie back to back without padding: NV12 at 1280x720 has its chroma at byte 921600,
        // both strides being 1280. Null data gives the strides alone.
        planes[i].data = data ? data + offset : nullptr;
        planes[i].stride = static_cast<int32_t>(layout.plane[i].row_bytes);
        offset += layout.plane[i].row_bytes * layout.plane[i].rows;
    }
    return 0;
}

// Returns 0 for a null size, an unknown FourCC or a dimension out of range, so callers must treat
// 0 as having no layout, not as an empty frame.
uint64_t ravk_frame_size(uint32_t fourcc, const CoreFrameSize *size)
{
    Layout layout;
    return size && layout_of(fourcc, size, &layout) ? layout_bytes(layout) : 0;
}

// Accepts padded rows but refuses negative strides and a plane count that differs from the
// format's.
int ravk_frame_check(const RavkFrameBuffer *frame)
{
    Layout layout;
    if (!frame || !layout_of(frame->fourcc, &frame->picture, &layout)) return -1;
    if (frame->plane_count != layout.count) return -1;
    for (uint32_t i = 0; i < layout.count; i++) {
        const RavkPlane &p = frame->planes[i];
        const PlaneGeometry &g = layout.plane[i];
        if (!p.data || p.stride <= 0 || static_cast<uint64_t>(p.stride) < g.row_bytes) return -1;
        // A view whose planes were set by ravk_frame_buffer_set_planes has no block of its own to
        // compare with; its length was tested when the planes were set.
        if (frame->data && frame->size) {
            if (p.data < frame->data) return -1;
            const uint64_t start = static_cast<uint64_t>(p.data - frame->data);
            // The last row needs only its content, not a full stride: 720 rows of 1280 bytes at
            // stride 2048 reach 2048 * 719 + 1280 = 1473792 bytes.
            const uint64_t extent = static_cast<uint64_t>(p.stride) * (g.rows - 1) + g.row_bytes;
            // Testing start first and then subtracting keeps the comparison from wrapping, which
            // adding start and extent could do.
            if (start > frame->size || extent > frame->size - start) return -1;
        }
    }
    return 0;
}

// --- Descriptors ---

RavkFrameBuffer *ravk_libyuv_buffer_alloc(uint32_t fourcc, const CoreFrameSize *size)
{
    auto *frame = static_cast<RavkFrameBuffer *>(calloc(1, sizeof(RavkFrameBuffer)));
    if (!frame) return nullptr;
    frame->fourcc = fourcc;
    if (size) frame->picture = *size;
    frame->busy = 1;
    // As a view it never owns pixels, so freeing it leaves the memory behind its planes alone.
    frame->ownership = RAVK_FRAME_VIEW;
    return frame;
}

// Pixels are released only for owned frames. The caller's pointer is cleared, so a second call
// does nothing.
void ravk_libyuv_buffer_free(RavkFrameBuffer **frame)
{
    if (!frame || !*frame) return;
    if ((*frame)->ownership == RAVK_FRAME_OWNED) free((*frame)->data);
    free(*frame);
    *frame = nullptr;
}

int ravk_frame_buffer_set_planes(RavkFrameBuffer *frame, uint8_t *data, uint64_t length, uint32_t fourcc,
                                 const CoreFrameSize *size)
{
    // The planes are built in a local array and copied once every test has passed, so a refused
    // call leaves the frame as it was.
    RavkPlane planes[4];
    if (!frame || !data || ravk_frame_planes(fourcc, size, data, planes) != 0) return -1;
    Layout layout = {};
    // Cannot fail here: ravk_frame_planes has just accepted the same format and size.
    layout_of(fourcc, size, &layout);
    if (layout_bytes(layout) > length) return -1;
    // The frame's own data and size fields stay untouched, which is why a view goes on having
    // none.
    memcpy(frame->planes, planes, sizeof(planes));
    frame->plane_count = layout.count;
    frame->fourcc = fourcc;
    frame->picture = *size;
    return 0;
}

// Gives the same memory a new format and size without moving any bytes, so the earlier picture is
// lost to the caller. Fails for views and when the new layout does not fit the block.
int ravk_frame_buffer_relayout(RavkFrameBuffer *frame, uint32_t fourcc, const CoreFrameSize *size)
{
    if (!frame || !has_buffer(frame)) return -1;
    return ravk_frame_buffer_set_planes(frame, frame->data, frame->size, fourcc, size);
}

// --- Conversion context ---

void ravk_libyuv_destroy(RavkLibyuvContext **context)
{
    if (!context || !*context) return;
    RavkLibyuvContext *ctx = *context;
    // Also copes with a half-built context from ravk_libyuv_create: the context starts zeroed, and
    // freeing a null buffer does nothing.
    ravk_libyuv_buffer_free(&ctx->ping);
    ravk_libyuv_buffer_free(&ctx->pong);
    ravk_libyuv_buffer_free(&ctx->planning);
    ravk_libyuv_buffer_free(&ctx->scratch);
    free(ctx);
    *context = nullptr;
}

RavkLibyuvContext *ravk_libyuv_create(uint32_t output_fourcc, uint32_t input_fourcc, const RavkCrop *crop,
                                      uint32_t bits_per_pixel, const CoreFrameSize *input_size,
                                      uint64_t input_frame_size, const CoreFrameSize *output_size,
                                      uint64_t output_frame_size, const RavkIoVec *external1,
                                      const RavkIoVec *external2)
{
    // Formats are checked up front, so a context that exists has a conversion for both ends.
    if (!input_size || !output_size || !has_to_i420(input_fourcc) || !has_from_i420(output_fourcc)) return nullptr;
    Layout in_layout, out_layout;
    if (!layout_of(input_fourcc, input_size, &in_layout) || !layout_of(output_fourcc, output_size, &out_layout))
        return nullptr;

    RavkCrop c = crop ? *crop : RavkCrop{0, 0, 0, 0};
    CoreFrameSize cropped = *input_size;
    if (crop_on(c)) {
        if (c.left < 0 || c.top < 0 || c.right < 0 || c.bottom < 0) return nullptr;
        // 64-bit arithmetic keeps large margins from wrapping: 1920 less 240 on each side leaves
        // 1440, and margins that eat up the whole picture give a value of zero or less, which is
        // refused.
        const int64_t cw = int64_t{input_size->width} - c.left - c.right;
        const int64_t ch = int64_t{input_size->height} - c.top - c.bottom;
        if (cw <= 0 || ch <= 0) return nullptr;
        if (family_of(input_fourcc) == Family::Packed422 && (c.left & 1)) return nullptr;
        cropped = {static_cast<uint32_t>(cw), static_cast<uint32_t>(ch)};
    } else if (c.left == RAVK_CROP_OFF || c.top == RAVK_CROP_OFF || c.right == RAVK_CROP_OFF ||
               c.bottom == RAVK_CROP_OFF) {
        // Stored as plain zeros, so later code sees one form of having no crop.
        c = {0, 0, 0, 0};
    }

    auto *ctx = static_cast<RavkLibyuvContext *>(calloc(1, sizeof(RavkLibyuvContext)));
    if (!ctx) return nullptr;
    ctx->output_fourcc = output_fourcc;
    ctx->input_fourcc = input_fourcc;
    ctx->crop = c;
    ctx->cropped = cropped;
    ctx->input = *input_size;
    ctx->output = *output_size;
    ctx->input_frame_size = input_frame_size;
    ctx->output_frame_size = output_frame_size;

    const uint64_t in_area = uint64_t{input_size->width} * input_size->height;
    const uint64_t out_area = uint64_t{output_size->width} * output_size->height;
    // Takes whichever picture has the larger area: going from 1920x1080 to 1280x720 it is the
    // input size. On a tie the output size is used.
    const CoreFrameSize working = out_area < in_area ? *input_size : *output_size;

    // External buffers are used only as a pair; one alone is ignored and owned memory allocated.
    // Their length is not tested here: one that is too short makes the later relayout fail.
    if (counts(external1) && counts(external2)) {
        ctx->ping = new_external(external1, &working);
        ctx->pong = new_external(external2, &working);
        ctx->external = 1;
    } else {
        // Every intermediate is I420 of the cropped, the scaled or the output
        // size, none larger than the working size; the frame sizes cover the
        // caller laying its input or output over an intermediate.
        uint64_t bytes = uint64_t{working.width} * working.height * bits_per_pixel / 8;
        // The caller's bits per pixel can only raise the size. With 1920x1080 BGRA input and 12
        // bits, the first figure is 3110400, and the input's layout lifts it to 8294400.
        for (uint64_t need : {ravk_frame_size(RAVK_FOURCC_I420, &working), input_frame_size, output_frame_size,
                              layout_bytes(in_layout), layout_bytes(out_layout)})
            if (need > bytes) bytes = need;
        ctx->ping = new_owned(bytes, &working);
        ctx->pong = new_owned(bytes, &working);
    }
    // Holds no pixels; it only reports the format and size the last planned step will deliver.
    ctx->planning = ravk_libyuv_buffer_alloc(RAVK_FOURCC_NONE, &working);
    bool ok = ctx->ping && ctx->pong && ctx->planning;
    if (ok && output_fourcc == core_fourcc("NV24")) {
        ctx->scratch = new_owned(ravk_frame_size(core_fourcc("NV12"), output_size), output_size);
        ok = ctx->scratch != nullptr;
    }
    if (ok) {
        ctx->ping->busy = 0;
        ctx->pong->busy = 0;
        ctx->planning->busy = 0;
        return ctx;
    }
    ravk_libyuv_destroy(&ctx);
    return nullptr;
}

// Without an input or an output this is a dry run, which records the step count and the final
// format and touches no picture. Otherwise both frames must match the context's formats and sizes
// exactly. Returns 0 or -1; after a failure the output may be partly written.
int ravk_libyuv_processing(RavkLibyuvContext *context, uint32_t angle, int mirror, RavkFrameBuffer *input,
                           RavkFrameBuffer *output)
{
    if (!context) return -1;
    RavkLibyuvContext *ctx = context;
    if (input && output) {
        // Both intermediates are offered, because the input may lie in either. If ping adopts it,
        // the input pointer changes, and the second call then sees ping and merely frees pong.
        if (adopt_input(ctx->ping, &input) != 0 || adopt_input(ctx->pong, &input) != 0) return -1;
    }

    ctx->executed = 0;
    ctx->planned = 0;
    Plan plan;
    if (!make_plan(ctx, angle, mirror, &plan)) return -1;
    ctx->planned = plan.count;
    if (plan.count) {
        const Stage &last = plan.stage[plan.count - 1];
        ctx->planning->fourcc = last.fourcc;
        ctx->planning->picture = last.size;
    }
    // An empty plan also succeeds without writing the output, so the caller has to copy the
    // picture itself, as ravk_frame_convert does.
    if (plan.count == 0 || !input || !output) return 0;

    if (input->fourcc != ctx->input_fourcc || input->picture.width != ctx->input.width ||
        input->picture.height != ctx->input.height || ravk_frame_check(input) != 0)
        return -1;
    if (output->fourcc != ctx->output_fourcc || output->picture.width != ctx->output.width ||
        output->picture.height != ctx->output.height || ravk_frame_check(output) != 0)
        return -1;

    RavkFrameBuffer *current = input;
    int result = 0;
    for (uint32_t i = 0; i < plan.count && result == 0; i++) {
        const Stage &stage = plan.stage[i];
        // Only the last step writes to the caller's output. With three steps on an outside frame,
        // the first fills ping, the second goes from ping to pong, and the third from pong to the
        // output, which may then lie in ping.
        RavkFrameBuffer *target = output;
        if (i + 1 < plan.count) {
            target = nullptr;
            for (RavkFrameBuffer *b : {ctx->ping, ctx->pong})
                if (!b->busy && b->data) {
                    target = b;
                    break;
                }
            if (!target || ravk_frame_buffer_relayout(target, RAVK_FOURCC_I420, &stage.size) != 0) {
                result = -1;
                break;
            }
            // Keeps the next step from choosing the buffer it is about to read.
            target->busy = 1;
        } else if (current != input && overlaps(current, output)) {
            // The caller laid the output over the intermediate holding this
            // step's input: the prediction was not followed.
            result = -1;
            break;
        }
        // Crop and ToI420 read the input format, which was checked above; the other steps index
        // three planes and rely on I420.
        if (stage.step != Step::Crop && stage.step != Step::ToI420 &&
            !is_i420_frame(current, current->picture.width, current->picture.height)) {
            result = -1;
        } else {
            // Counts steps that were started, so after a failure it includes the failing one.
            ctx->executed++;
            result = run_step(ctx, stage, angle, current, target) == 0 ? 0 : -1;
        }
        // The source is released only after the step has read it; this is what lets two buffers
        // serve a plan of any length.
        if (has_buffer(current)) current->busy = 0;
        current = target;
    }
    if (has_buffer(current) && current != output) current->busy = 0;
    // Once the loop was entered, both intermediates end up free even if a step failed, so the
    // context can be used again.
    ctx->ping->busy = 0;
    ctx->pong->busy = 0;
    return result;
}

// Predicts which intermediate the last step will leave free, so that the output can be laid over
// it. It must be given the angle, mirror and input of the run that follows. The buffer still
// belongs to the context.
RavkFrameBuffer *ravk_libyuv_get_output_buffer(RavkLibyuvContext *context, uint32_t angle, int mirror,
                                               const RavkFrameBuffer *input)
{
    if (!context || !input) return nullptr;
    Plan plan;
    if (!make_plan(context, angle, mirror, &plan)) return nullptr;
    context->planned = plan.count;
    const bool in_ping = context->ping->data && input->planes[0].data == context->ping->data;
    const bool odd = plan.count % 2 == 1;
    // Steps fill ping first, so one step from outside leaves ping free, two leave pong. An input
    // in ping reverses this: one step must write to pong, two return to ping. An input in pong
    // follows the outside case, since ping is then the first target anyway.
    return (in_ping ? !odd : odd) ? context->ping : context->pong;
}

// A frame size given at creation wins over the packed size computed from the format.
uint64_t ravk_libyuv_build_output_buffer_size(const RavkLibyuvContext *context)
{
    if (!context) return 0;
    if (context->output_frame_size) return context->output_frame_size;
    return ravk_frame_size(context->output_fourcc, &context->output);
}

// --- Single-frame conversion ---

namespace {

// Holds the last context with the arguments it was built from. Crop, bits and external buffers are
// stored here as passed, because the context keeps the crop in normalised form and the other two
// not at all.
struct KeptConversion {
    // Held for a whole conversion, but not while the caller reads the result; callers that share
    // this state must finish with one result before the next conversion starts.
    std::mutex lock;
    RavkLibyuvContext *context = nullptr;
    RavkFrameBuffer *input = nullptr;
    RavkFrameBuffer *output = nullptr;
    RavkCrop crop = {};
    uint32_t bits = 0;
    RavkIoVec external[2] = {};
};

// Built on the first call and shared by the whole process; the language makes that first
// construction thread-safe.
KeptConversion &kept()
{
    static KeptConversion k;
    return k;
}

// Call with the lock held. The key fields may stay as they are, since a null context already rules
// out reuse.
void kept_drop(KeptConversion &k)
{
    ravk_libyuv_buffer_free(&k.input);
    ravk_libyuv_buffer_free(&k.output);
    ravk_libyuv_destroy(&k.context);
}

bool same_size(const CoreFrameSize &a, const CoreFrameSize &b) { return a.width == b.width && a.height == b.height; }

// A null pointer equals an empty vector, matching how an absent external buffer is stored in the
// key.
bool same_io(const RavkIoVec &a, const RavkIoVec *b)
{
    const RavkIoVec none{};
    const RavkIoVec &bb = b ? *b : none;
    return a.data == bb.data && a.length == bb.length;
}

}  // namespace

int ravk_frame_convert(uint32_t input_fourcc, uint32_t output_fourcc, uint32_t bits_per_pixel,
                       const RavkCrop *crop, uint32_t rotation_code, const CoreFrameSize *input_size,
                       const CoreFrameSize *output_size, const RavkIoVec *external1,
                       const RavkIoVec *external2, const RavkIoVec *input, RavkIoVec *out)
{
    if (!input_size || !output_size || !input || !input->data || !out) return -1;
    // Codes without a case here convert without turning and are not refused.
    const uint32_t angle = rotation_code == 2 ? 90 : rotation_code == 3 ? 180 : rotation_code == 4 ? 270 : 0;
    const RavkCrop c = crop ? *crop : RavkCrop{0, 0, 0, 0};

    KeptConversion &k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    RavkLibyuvContext *ctx = k.context;
    // External buffers and bits are part of the key: a context kept over
    // buffers the caller has since released would write into freed memory.
    const bool reuse = ctx && ctx->output_fourcc == output_fourcc && ctx->input_fourcc == input_fourcc &&
                       memcmp(&k.crop, &c, sizeof(c)) == 0 && same_size(ctx->input, *input_size) &&
                       same_size(ctx->output, *output_size) && k.bits == bits_per_pixel &&
                       same_io(k.external[0], external1) && same_io(k.external[1], external2);
    if (!reuse) {
        // Frees the old intermediates, so a result from an earlier call that lies in owned memory
        // ends here.
        kept_drop(k);
        k.context = ravk_libyuv_create(output_fourcc, input_fourcc, &c, bits_per_pixel, input_size, 0, output_size, 0,
                                       external1, external2);
        k.input = ravk_libyuv_buffer_alloc(input_fourcc, input_size);
        k.output = ravk_libyuv_buffer_alloc(output_fourcc, output_size);
        // All or nothing: a partly built set is dropped, so the next call cannot mistake it for a
        // usable context.
        if (!k.context || !k.input || !k.output) {
            kept_drop(k);
            return -1;
        }
        // The key is recorded only after everything was built.
        k.crop = c;
        k.bits = bits_per_pixel;
        k.external[0] = external1 ? *external1 : RavkIoVec{};
        k.external[1] = external2 ? *external2 : RavkIoVec{};
        ctx = k.context;
    }

    // The view is pointed at the caller's bytes anew on each call; rows are taken as packed, and
    // input shorter than that layout is refused.
    if (ravk_frame_buffer_set_planes(k.input, static_cast<uint8_t *>(input->data), input->length, input_fourcc,
                                     input_size) != 0)
        return -1;
    // The input may be the result of the previous call. The prediction sees that by its address
    // and picks a buffer that the last step does not read.
    RavkFrameBuffer *result = ravk_libyuv_get_output_buffer(ctx, angle, 0, k.input);
    const uint64_t size = ravk_libyuv_build_output_buffer_size(ctx);
    // Catches external buffers too short for the output.
    if (!result || size == 0 || size > result->size) return -1;
    if (ravk_frame_buffer_set_planes(k.output, result->data, result->size, output_fourcc, output_size) != 0)
        return -1;
    if (ravk_libyuv_processing(ctx, angle, 0, k.input, k.output) != 0) return -1;
    if (ctx->planned == 0) {
        // Same format and size, nothing to do: the result still has to hold
        // the picture, not whatever the intermediate held before.
        if (k.input->planes[0].data != result->data) memmove(result->data, input->data, size);
    }
    // The result is not copied: the pointer leads into an intermediate, which the next conversion
    // may overwrite, and the caller must not free it. The length is the picture's, not the
    // buffer's rounded capacity.
    out->data = result->data;
    out->length = size;
    return 0;
}

// Releases the kept context and forgets the external buffers, so the next conversion starts from
// nothing. Results still lying in owned intermediates become invalid.
void ravk_frame_convert_reset(void)
{
    KeptConversion &k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    kept_drop(k);
    k.crop = {};
    k.bits = 0;
    k.external[0] = k.external[1] = {};
}
