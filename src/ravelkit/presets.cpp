/*
 * Gives pipeline nodes the starting properties of their GStreamer elements, chosen by node type,
 * kind, media and video backend. The set-up functions build property records with short
 * constructors and pass them to add or add_all, which attach them to the node or free them.
 * Encoder and decoder set-up pick the codec first and the element kind second, and may create a
 * parser node beside the codec node. Key-frame and bitrate settings come from functions that
 * return bare records, with thin wrappers that attach them to a node. Results are 0 or a record
 * count on success and -1 on failure; a failed set-up does not take back what it had already
 * attached.
 */
#include "ravelkit/presets.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/cpu.h"
#include "ravelkit/codecs.h"

namespace
{

// Names are cut at the node text size like every other node text; going
// through a va_list keeps the compiler from flagging the cut.
__attribute__((format(printf, 3, 4))) void format_text(char *out, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(out, size, format, args);
    va_end(args);
}

// Address the TCP client sink sends to: a fixed receiver on the private
// network the preview-over-TCP setup assumes.
const char *const kTcpReceiver = "127.0.0.1";

// H.264 and H.265 parsers hand on whole frames: peers expect one frame per
// sample. The field name is spelt the way the capture side always spelt
// it; the correct "alignment" would make the parser split each frame into
// NAL units, one buffer each.
const char *const kH264ParserCaps = "video/x-h264, stream-format=(string)byte-stream, aligment=(string)nal";
const char *const kH265ParserCaps = "video/x-h265, stream-format=(string)byte-stream, aligment=(string)nal";

// Key-frame interval the H.264 set-up starts with; the provider sets the
// real one from its frame-rate cap.
const uint32_t kInitialKeyframeInterval = 30;

// Pixels one codec thread takes. A live picture needs each frame coded
// within one frame interval, and a thread working on a share of a frame
// waits for its slowest sibling at every frame: on a machine shared with
// other work, threads beyond what the frame needs only add waits. Half a
// 1080p frame a thread: 720p gets one, 1080p two, 4K eight.
const uint64_t kThreadPixels = 1920 * 1080 / 2;
// libvpx's threads wait on each other's macroblock rows by yielding the
// processor, which on a busy machine hands it to other work: at 1080p
// under a load of 20 on 8 processors, vp8enc took about 5 ms a frame with
// one thread and 25 ms with two, vp8dec was slower with two as well, and
// vp9enc gained nothing from a second thread. A whole 1080p frame a thread.
const uint64_t kVpxThreadPixels = 1920 * 1080;

// The caller gives up the record whatever the result: it is attached to the node or freed here. A
// null record counts as a failure, so a constructor's result can be passed straight in without a
// check of its own.
int add(RavkNode *node, RavkProperty *record)
{
    if (record == nullptr) return -1;
    if (ravk_node_add_property(node, RAVK_PROPS_ELEMENT, record) != 0) {
        ravk_property_free(record);
        return -1;
    }
    return 0;
}

// Adds every record; on a failure the rest are still freed.
int add_all(RavkNode *node, std::initializer_list<RavkProperty *> records)
{
    int result = 0;
    // The braces of a call build all records before the loop starts, so leaving at the first
    // failure would leak the later ones. Records attached before the failure stay on the node.
    for (RavkProperty *record : records) {
        if (result == 0)
            result = add(node, record);
        else
            ravk_property_free(record);
    }
    return result;
}

// One letter per value type keeps the property lists short. The type matters as much as the name:
// "threads" is unsigned for x264 and OpenH264 but signed for the libvpx elements.
RavkProperty *b(const char *name, bool value) { return ravk_property_new_boolean(name, value ? 1 : 0); }
RavkProperty *i(const char *name, int32_t value) { return ravk_property_new_int(name, value); }
RavkProperty *u(const char *name, uint32_t value) { return ravk_property_new_uint(name, value); }

// Callers need no check for 0: ravk_preset_c4 and ravk_preset_frame_threads both turn it into one
// thread.
uint32_t processors() { return core_cpu_count(); }

// Threads of a software codec node, sized to the frame it works on.
uint32_t codec_threads(const RavkNode *node, uint64_t pixels_per_thread = kThreadPixels)
{
    // The frame size is read from the node's video set-up, so that has to be filled in before the
    // codec is set up. With the size still unknown, the default share gives up to two threads and
    // kVpxThreadPixels gives one.
    const CoreVideoMode &mode = node->video_setup.format.video;
    return ravk_preset_frame_threads(mode.width, mode.height, processors(), pixels_per_thread);
}

// Any acceleration value other than the hardware one is handled as software.
bool accel_hardware(const RavkNode *node) { return node->video_setup.codec.acceleration == RAVK_ACCEL_HARDWARE; }

// A non-zero evaluated set replaces the declared one; zero falls back to it, so an evaluation that
// found no profile looks the same as none made. Only the low eight bits count: evaluated 0 and
// declared 0x116 give 0x16, that is bits 16, 4 and 2.
uint64_t profile_mask(const RavkNode *node)
{
    const CoreVideoCodecDesc &desc = node->video_setup.codec;
    return (desc.evaluated_profile_set != 0 ? desc.evaluated_profile_set : desc.profile_set) & 0xFFu;
}

// Same fallback and same eight-bit cut as profile_mask, applied to the coding options.
uint64_t coding_mask(const RavkNode *node)
{
    const CoreVideoCodecDesc &desc = node->video_setup.codec;
    return (desc.evaluated_coding_options != 0 ? desc.evaluated_coding_options : desc.coding_options) & 0xFFu;
}

// Bit 2 has to be set on both sides, in what the codec offers and in what the format asks for.
// Codec options 3 with format options 1 give false.
bool cabac(const RavkNode *node)
{
    return (coding_mask(node) & 2u) != 0 && (node->video_setup.format.coding_options & 2u) != 0;
}

// A node that carries both audio and video is not video here, while is_audio accepts it. The
// encoder and decoder set-up test is_audio first, so such a node takes the audio path.
bool is_video(const RavkNode *node)
{
    return (node->media & RAVK_MEDIA_VIDEO) != 0 && (node->media & RAVK_MEDIA_AUDIO) == 0;
}
bool is_audio(const RavkNode *node) { return (node->media & RAVK_MEDIA_AUDIO) != 0; }

bool is_opus(const RavkNode *node) { return is_audio(node) && ravk_media_audio_codec(node->media) == RAVK_AUDIO_OPUS; }

// A parser companion of a codec node; after it for encoders, before it
// for decoders.
int add_parser(RavkNode *node, uint32_t kind, const char *factory, const char *caps, int32_t position)
{
    // The name is built from the codec's element name: "enc" gives "enc/parser". A second parser
    // on the same node would get the same name, so add one at most.
    char name[RAVK_NODE_TEXT_SIZE];
    format_text(name, sizeof(name), "%s/parser", node->element_name);
    RavkNode *parser =
        ravk_node_new(node, RAVK_NODE_PARSER, kind, node->media, node->index, factory, name, caps, position, nullptr,
                      nullptr, nullptr, RAVK_AUDIO_BACKEND_GSTREAMER, RAVK_BACKEND_GSTREAMER);
    if (parser == nullptr) return -1;
    // With -1 these parsers repeat the parameter sets at every IDR frame, so a receiver that joins
    // midway can start decoding at the next one.
    if (kind == RAVK_PARSER_H264 || kind == RAVK_PARSER_H265) return add(parser, i("config-interval", -1));
    return 0;
}

// The factory of an encoder's parser: the codec's own parser for a plain
// video stream, the container's for a multiplexed one.
const char *encoder_parser_factory(const RavkNode *node, uint32_t kind)
{
    // Audio takes the lookup as well, because the switch below knows video codecs only.
    if ((node->media & RAVK_MEDIA_MUXED) != 0 || is_audio(node))
        return ravk_node_factory_name(RAVK_NODE_PARSER, kind, node->media, 0, 0);
    switch (kind) {
    case RAVK_PARSER_H264: return "h264parse";
    case RAVK_PARSER_H265: return "h265parse";
    case RAVK_PARSER_VP9: return "vp9parse";
    default: return RAVK_UNKNOWN_ELEMENT;
    }
}

int add_encoder_parser(RavkNode *node, uint32_t kind, const char *caps)
{
    return add_parser(node, kind, encoder_parser_factory(node, kind), caps, RAVK_COMPANION_AFTER);
}

// Unlike the encoder side, the factory comes from the lookup for a plain video stream too, and no
// caps are given.
int add_decoder_parser(RavkNode *node, uint32_t kind)
{
    return add_parser(node, kind, ravk_node_factory_name(RAVK_NODE_PARSER, kind, node->media, 0, 0), nullptr,
                      RAVK_COMPANION_BEFORE);
}

// The Media Foundation encoders share their rate-control records.
int media_foundation(RavkNode *node, int32_t quality_software, int32_t quality_hardware, bool with_qp)
{
    // The thread count is sized for coding on the processor, so it is left out when hardware does
    // the work.
    if (!accel_hardware(node) && add(node, u("threads", codec_threads(node))) != 0) return -1;
    // A quantiser range up to 51 belongs to H.264 and H.265; the VP8 and VP9 callers pass with_qp
    // as false. Zero B-frames means no frame has to wait for a later one.
    if (with_qp && add_all(node, {u("bframes", 0), u("min-qp", 1), u("max-qp", 51), u("qp-i", 24), u("qp-p", 24)}) != 0)
        return -1;
    return add_all(node, {i("rc-mode", 0), b("low-latency", true), b("qos", false),
                          i("quality-vs-speed", accel_hardware(node) ? quality_hardware : quality_software)});
}

// Real-time mode without frame reordering lets frames leave in the order they came in, so none is
// held for a later one. Shared by the H.264 and H.265 kinds.
int apple(RavkNode *node)
{
    return add_all(node, {b("qos", false), b("realtime", true), b("allow-frame-reordering", false),
                          ravk_property_new_double("quality", 0.5)});
}

int android(RavkNode *node) { return add_all(node, {u("i-frame-interval", 0), b("qos", false)}); }

int vpx(RavkNode *node, bool vp9)
{
    // Both tables are indexed by CPU class, 0 to 4. A higher cpu-used codes faster and compresses
    // less, so weak machines get the high values. VP9 sits two steps above VP8 in every class:
    // class 2 gives 3 for VP8 and 5 for VP9.
    static const int32_t kVp8CpuUsed[] = {5, 5, 3, 2, 0};
    static const int32_t kVp9CpuUsed[] = {7, 7, 5, 4, 2};
    int cpu_class = core_cpu_class();
    // Classes outside the tables are moved to the nearest end, which keeps the index in bounds: -1
    // reads entry 0, the fastest setting, and 7 reads entry 4. A new table entry needs the upper
    // bound raised too.
    if (cpu_class < 0) cpu_class = 0;
    if (cpu_class > 4) cpu_class = 4;
    const int32_t cpu_used = vp9 ? kVp9CpuUsed[cpu_class] : kVp8CpuUsed[cpu_class];
    // Any look-ahead holds frames back: lag-in-frames defaults to 25 frames
    // in vp9enc and in older vp8enc releases, about 0.8 s at 30 frames per
    // second that a live picture cannot wait. The bitstream stays the same.
    return add_all(node, {i("threads", static_cast<int32_t>(codec_threads(node, kVpxThreadPixels))), i("end-usage", 1),
                          i("min-quantizer", 4), i("max-quantizer", 60), i("keyframe-mode", 1), i("cpu-used", cpu_used),
                          i("error-resilient", 1), i("multipass-mode", 0), i("static-threshold", 0),
                          ravk_property_new_int64("deadline", 1), i("token-partitions", 2),
                          i("buffer-initial-size", 150), i("buffer-optimal-size", 200), i("buffer-size", 250),
                          b("qos", false), i("lag-in-frames", 0)});
}

// These properties come from GStreamer's base class for video decoders, so one list serves the
// different elements. Audio decoders do not have them and return from ravk_node_setup_decoder
// before this is reached.
int decoder_common(RavkNode *node)
{
    return add_all(
        node, {b("qos", false), b("discard-corrupted-frames", false), i("automatic-request-sync-point-flags", 0),
               b("automatic-request-sync-points", false), ravk_property_new_uint64("min-force-key-unit-interval", 0)});
}

// codec_threads gives at least 1, which matters here: a max-threads of 0 would let libav choose
// the number itself.
int libav_decoder(RavkNode *node)
{
    // Frame threading holds each frame back by about 220 ms, enough to
    // trip the playback side's lag rule and ask the sender for rates it
    // does not need; slice threading (2) adds no delay.
    return add_all(node, {b("direct-rendering", false), i("max-threads", static_cast<int32_t>(codec_threads(node))),
                          i("thread-type", 2), i("skip-frame", 5)});
}

// The lists passed in decide which element kinds a function accepts, so a new kind has to be added
// to them as well as to the switch that sets it up. An empty list matches nothing.
bool in(uint32_t id, std::initializer_list<uint32_t> ids)
{
    for (uint32_t candidate : ids)
        if (candidate == id) return true;
    return false;
}

// Frames are shown by their timestamps, but a max-lateness of -1 means late ones are still shown
// instead of dropped. Without enable-last-sample the sink does not hold on to the last buffer.
int sink_common(RavkNode *node)
{
    return add_all(node, {ravk_property_new_int64("max-lateness", -1), b("qos", false), b("sync", true),
                          b("enable-last-sample", false)});
}

bool fits_u32(uint64_t value) { return value <= UINT32_MAX; }

}  // namespace

// Thread count for the software scaler and colour converter, kept between 1 and 4: 0 gives 1, 3
// gives 3, 16 gives 4.
uint32_t ravk_preset_c4(uint32_t n) { return n == 0 ? 1 : (n < 4 ? n : 4); }

// Divides the frame into shares, rounding up, and caps the result at n. With the default share of
// 1036800 pixels, 1280x720 (921600) gives 1, 1920x1080 gives 2 and 3840x2160 gives 8, or 4 when n
// is 4.
uint32_t ravk_preset_frame_threads(uint32_t width, uint32_t height, uint32_t n, uint64_t pixels_per_thread)
{
    // A share of 0 selects the default and also keeps the division below from dividing by zero.
    if (pixels_per_thread == 0) pixels_per_thread = kThreadPixels;
    // Both 0 and UINT32_MAX in either dimension count as a size not known; the frame is then taken
    // to be 1080p.
    const bool known = width != 0 && height != 0 && width != UINT32_MAX && height != UINT32_MAX;
    // The width is widened before multiplying, since a 32-bit product could wrap: 65536 by 65536
    // would come out as 0.
    const uint64_t pixels = known ? uint64_t(width) * height : uint64_t(1920) * 1080;
    // Rounding up means a few rows over a whole share cost one more thread: 1920x1088 is 2088960
    // pixels and asks for 3 default shares, not 2.
    const uint64_t threads = (pixels + pixels_per_thread - 1) / pixels_per_thread;
    // An n of 0 is read as one processor, so the result is at least 1. The cap also makes the cast
    // back to 32 bits lossless, as it came from a 32-bit value.
    const uint64_t most = n == 0 ? 1 : n;
    return uint32_t(std::min<uint64_t>(threads, most));
}

// Zero switches a queue limit off. All three have to be cleared, because the element has non-zero
// defaults and whichever limit is reached first makes the queue full.
int ravk_node_setup_queue(RavkNode *node)
{
    if (node == nullptr) return -1;
    if (add_all(node,
                {u("max-size-buffers", 0), u("max-size-bytes", 0), ravk_property_new_uint64("max-size-time", 0)}) != 0)
        return -1;
    // Leaking takes effect once a queue is full, so it needs a limit; ravk_node_setup_tee adds one
    // of a single buffer to the live queues it creates.
    if (node->type != RAVK_NODE_LIVE_QUEUE) return 0;
    return add_all(node, {i("leaky", 1), b("silent", true)});
}

// With signals off the element does not announce through them that it needs data, and with block
// off a push does not wait for room. The feeding side has to pace itself.
int ravk_node_setup_appsrc(RavkNode *node)
{
    if (node == nullptr) return -1;
    return add_all(node, {b("emit-signals", false), b("block", false), b("automatic-eos", false)});
}

// Zero limits leave the sink's queue unbounded, so samples pile up until the application takes
// them. With sync off they are handed over as they arrive, not when the clock reaches their
// timestamps.
int ravk_node_setup_appsink(RavkNode *node)
{
    if (node == nullptr) return -1;
    const uint32_t blocksize = (node->media & RAVK_MEDIA_VIDEO) != 0 ? 1024 : 128;
    return add_all(node, {u("max-buffers", 0), ravk_property_new_uint64("max-bytes", 0),
                          ravk_property_new_uint64("max-time", 0), b("enable-last-sample", false),
                          b("emit-signals", false), b("sync", false), b("qos", false), u("blocksize", blocksize)});
}

// The payloader splits whatever is larger into packets of at most 512 bytes: a 5000-byte frame
// takes ten or more.
int ravk_node_setup_payloader(RavkNode *node) { return node != nullptr ? add(node, u("mtu", 512)) : -1; }

// Creates two live queues behind the tee, one for each branch. A tee pushes to its branches one
// after the other, so without a queue and its own thread a blocked branch would hold up the other
// one.
int ravk_node_setup_tee(RavkNode *node)
{
    if (node == nullptr) return -1;
    const char *role = ravk_node_role_name(RAVK_NODE_LIVE_QUEUE, 0, node->media);
    for (int32_t offset = 0; offset < 2; ++offset) {
        // Branch numbers carry on from the tee's own index, which keeps them apart in the name:
        // index 3 gives branch_3 and branch_4.
        const int32_t index = node->index + offset;
        char name[RAVK_NODE_TEXT_SIZE];
        format_text(name, sizeof(name), "%s/%s/branch_%u", node->element_name, role, static_cast<uint32_t>(index));
        RavkNode *queue = ravk_node_new(node, RAVK_NODE_LIVE_QUEUE, 0, node->media, index, "queue", name, nullptr,
                                        RAVK_COMPANION_AFTER, nullptr, nullptr, nullptr, RAVK_AUDIO_BACKEND_GSTREAMER,
                                        RAVK_BACKEND_GSTREAMER);
        // One buffer keeps a branch's backlog to a single frame. If the second branch fails, the
        // first has already been created.
        if (queue == nullptr || add(queue, u("max-size-buffers", 1)) != 0) return -1;
    }
    return 0;
}

// Sets up one filter by kind and, inside a kind, by video backend. A known kind with a backend
// that has no branch succeeds without records; an unknown kind fails.
int ravk_node_setup_filter(RavkNode *node)
{
    if (node == nullptr) return -1;
    const int32_t backend = node->video_backend;
    const uint32_t c4 = ravk_preset_c4(processors());
    int result = 0;
    // The flag does not hold the property's value: true means the element is to get a qos record,
    // and that record is set to false. It is gathered here and applied once after the switch.
    bool qos = false;
    switch (node->kind) {
    case RAVK_FILTER_AUDIO_CONVERT: break;
    case RAVK_FILTER_AUDIO_RESAMPLE: result = add_all(node, {i("resample-method", 4), i("quality", 10)}); break;
    case RAVK_FILTER_REFORM:
        // The comma keeps the flag in the same branch as the add. It is set even if the add
        // failed, which does no harm because the result is tested before the flag.
        if (backend == RAVK_BACKEND_GL)
            result = add(node, b("ortho", true)), qos = true;
        else if (backend == RAVK_BACKEND_D3D11)
            result = add_all(node, {b("ortho", true), i("method", 1)});
        break;
    // These kinds need no properties but are listed so that the default case can refuse kinds it
    // does not know.
    case RAVK_FILTER_PADDING:
    case RAVK_FILTER_RATE:
    case RAVK_FILTER_LIVE_RATE:
    case RAVK_FILTER_COLOR_BALANCE:
    case RAVK_FILTER_VULKAN_UPLOAD:
    case RAVK_FILTER_VULKAN_DOWNLOAD: break;
    case RAVK_FILTER_SCALE:
        if (backend == RAVK_BACKEND_GSTREAMER) {
            result = add_all(node, {u("n-threads", c4), u("method", 5), ravk_property_new_double("envelope", 1.0),
                                    ravk_property_new_double("sharpness", 1.0), b("add-borders", false)});
            qos = true;
        } else if (backend == RAVK_BACKEND_VAAPI) {
            result = add(node, i("scale-method", 2));
            qos = true;
        }
        break;
    case RAVK_FILTER_CROP: qos = backend == RAVK_BACKEND_GSTREAMER || backend == RAVK_BACKEND_LIBYUV; break;
    case RAVK_FILTER_FLIP:
        if (backend == RAVK_BACKEND_GSTREAMER || backend == RAVK_BACKEND_VAAPI || backend == RAVK_BACKEND_LIBYUV) {
            result = add(node, i("video-direction", 8));
            qos = true;
        } else if (backend == RAVK_BACKEND_GL) {
            // Of the flip backends handled here, GL is the one that gets no qos record.
            result = add(node, i("video-direction", 8));
        } else if (backend == RAVK_BACKEND_D3D11) {
            result = add_all(node, {i("video-direction", 8), i("method", 1), b("ortho", true)});
            qos = true;
        }
        break;
    case RAVK_FILTER_OVERLAY:
    case RAVK_FILTER_SHADER:
    case RAVK_FILTER_GL_UPLOAD:
    case RAVK_FILTER_GL_DOWNLOAD:
    case RAVK_FILTER_D3D11_UPLOAD:
    case RAVK_FILTER_D3D11_DOWNLOAD: qos = true; break;
    case RAVK_FILTER_COLOR_CONVERT:
        if (backend == RAVK_BACKEND_GSTREAMER)
            result = add(node, u("n-threads", c4)), qos = true;
        else if (backend == RAVK_BACKEND_GL)
            qos = true;
        break;
    default: return -1;
    }
    // A failure in the switch ends here, before the qos record is built, so there is nothing left
    // to free.
    if (result != 0) return -1;
    return qos ? add(node, b("qos", false)) : 0;
}

int ravk_node_setup_encoder(RavkNode *node)
{
    if (node == nullptr) return -1;
    if (is_audio(node)) {
        const uint32_t codec = ravk_media_audio_codec(node->media);
        // The check relies on RAW being the first and AAC the last audio codec in numeric order. A
        // codec numbered after AAC is refused until the bound moves.
        if (codec < RAVK_AUDIO_RAW || codec > RAVK_AUDIO_AAC) return -1;
        if (codec != RAVK_AUDIO_OPUS) return 0;
        // Classes below 2, negative ones included, get 8 to save processor time; the others get
        // 10, the highest Opus complexity.
        const int32_t complexity = core_cpu_class() < 2 ? 8 : 10;
        if (add_all(node, {i("audio-type", 2049), i("complexity", complexity), i("bandwidth", 1105),
                           i("bitrate-type", 0)}) != 0)
            return -1;
        // Kind 0 is enough for Opus, since the parser's factory is looked up with the node's
        // media.
        return add_encoder_parser(node, 0, nullptr);
    }
    if (!is_video(node)) return -1;
    switch (ravk_media_video_codec(node->media)) {
    case RAVK_VIDEO_H264: return ravk_node_setup_h264_encoder(node);
    case RAVK_VIDEO_H265: return ravk_node_setup_h265_encoder(node);
    case RAVK_VIDEO_VP8: return ravk_node_setup_vp8_encoder(node);
    case RAVK_VIDEO_VP9: return ravk_node_setup_vp9_encoder(node);
    // Accepted without any properties: the elements keep their defaults, and no parser is added.
    case RAVK_VIDEO_AV1:
    case RAVK_VIDEO_THEORA: return 0;
    case RAVK_VIDEO_MJPEG:
        if (node->kind != RAVK_ENC_JPEG) return -1;
        return add_all(node, {i("idct-method", 2), i("quality", 10)});
    default: return -1;
    }
}

int ravk_node_setup_h264_encoder(RavkNode *node)
{
    // The key-frame record goes first and doubles as a check: ravk_keyframe_records refuses a node
    // that is not a video encoder or whose kind it does not know, before anything is attached. The
    // H.265, VP8 and VP9 set-ups do not add this record.
    if (node == nullptr || ravk_node_keyframe_property(node, kInitialKeyframeInterval) != 0) return -1;
    int result = 0;
    switch (node->kind) {
    case RAVK_ENC_VTENC_H264_HW:
    case RAVK_ENC_VTENC_H264: result = apple(node); break;
    case RAVK_ENC_AMC_H264: result = android(node); break;
    case RAVK_ENC_V4L2_H264: result = add(node, b("qos", false)); break;
    case RAVK_ENC_MF_H264_DEVICE:
    case RAVK_ENC_MF_H264:
        result = media_foundation(node, 30, 60, true);
        if (result == 0) result = add(node, b("cabac", cabac(node)));
        break;
    case RAVK_ENC_MSDK_H264:
        result = add_all(node, {u("b-frames", 0), u("rate-control", 1), b("hardware", accel_hardware(node))});
        break;
    // The 8x8 transform belongs to the High profile, so dct8x8 is on when the codec offers profile
    // 16 and the format selects it; ravk_node_h264_encoder_caps names the same value "high".
    case RAVK_ENC_VAAPI_H264:
        result =
            add_all(node, {i("rate-control", 2), u("max-bframes", 0), u("min-qp", 1), u("max-qp", 51), u("refs", 2),
                           b("qos", false), b("cabac", cabac(node)),
                           b("dct8x8", (profile_mask(node) & 16u) != 0 && node->video_setup.format.profile == 16)});
        break;
    case RAVK_ENC_OMX_H264: result = add_all(node, {u("b-frames", 0), u("control-rate", 2)}); break;
    case RAVK_ENC_OPENH264:
        result = add_all(node, {u("multi-thread", codec_threads(node)), u("qp-min", 2), u("qp-max", 50),
                                i("rate-control", 1), i("usage-type", 1), b("scene-change-detection", false)});
        break;
    // CABAC stays off here whatever the coding options say, unlike the Media Foundation and VA-API
    // encoders, which follow them. Byte-stream output agrees with the stream format in the
    // parser's caps.
    case RAVK_ENC_X264:
        result = add_all(node, {b("b-adapt", false), b("byte-stream", true), b("aud", true), b("cabac", false),
                                u("threads", codec_threads(node)), u("bframes", 0), u("qp-min", 2), u("qp-max", 50),
                                u("qp-step", 4), i("tune", 4)});
        break;
    default: return -1;
    }
    // The parser comes last, so an encoder whose own properties failed gets no parser node.
    if (result != 0) return -1;
    return add_encoder_parser(node, RAVK_PARSER_H264, kH264ParserCaps);
}

int ravk_node_setup_h265_encoder(RavkNode *node)
{
    if (node == nullptr) return -1;
    int result = 0;
    switch (node->kind) {
    case RAVK_ENC_VTENC_H265_HW:
    case RAVK_ENC_VTENC_H265: result = apple(node); break;
    case RAVK_ENC_AMC_H265: result = android(node); break;
    case RAVK_ENC_MF_H265_DEVICE:
    case RAVK_ENC_MF_H265: result = media_foundation(node, 20, 40, true); break;
    // Gets no properties of its own but, unlike the default case, goes on to the parser.
    case RAVK_ENC_MSDK_H265: break;
    case RAVK_ENC_VAAPI_H265:
        result = add_all(node, {i("rate-control", 2), u("max-bframes", 0), u("min-qp", 1), u("max-qp", 51),
                                u("refs", 2), b("qos", false)});
        break;
    default: return -1;
    }
    if (result != 0) return -1;
    return add_encoder_parser(node, RAVK_PARSER_H265, kH265ParserCaps);
}

// The cases return directly because VP8 gets no parser, while VP9 goes on to add one.
int ravk_node_setup_vp8_encoder(RavkNode *node)
{
    if (node == nullptr) return -1;
    switch (node->kind) {
    case RAVK_ENC_AMC_VP8: return android(node);
    case RAVK_ENC_MF_VP8_DEVICE:
    case RAVK_ENC_MF_VP8: return media_foundation(node, 20, 40, false);
    case RAVK_ENC_VAAPI_VP8: return add_all(node, {i("rate-control", 2), b("qos", false)});
    case RAVK_ENC_VP8: return vpx(node, false);
    default: return -1;
    }
}

int ravk_node_setup_vp9_encoder(RavkNode *node)
{
    if (node == nullptr) return -1;
    int result = 0;
    switch (node->kind) {
    case RAVK_ENC_AMC_VP9: result = android(node); break;
    case RAVK_ENC_MF_VP9_DEVICE:
    case RAVK_ENC_MF_VP9: result = media_foundation(node, 5, 10, false); break;
    case RAVK_ENC_VAAPI_VP9: result = add_all(node, {i("rate-control", 2), b("qos", false)}); break;
    case RAVK_ENC_VP9: result = vpx(node, true); break;
    default: return -1;
    }
    if (result != 0) return -1;
    return add_encoder_parser(node, RAVK_PARSER_VP9, nullptr);
}

// Picks the set-up by codec and ends with the records common to the video decoders. The H.264 and
// H.265 functions check the kind and add their parser themselves; VP9 does both here, and the
// other video codecs get no parser.
int ravk_node_setup_decoder(RavkNode *node)
{
    if (node == nullptr) return -1;
    if (is_audio(node)) {
        const uint32_t codec = ravk_media_audio_codec(node->media);
        if (codec < RAVK_AUDIO_RAW || codec > RAVK_AUDIO_AAC) return -1;
        if (codec != RAVK_AUDIO_OPUS) return 0;
        if (add(node, b("apply-gain", false)) != 0) return -1;
        return add_decoder_parser(node, 0);
    }
    if (!is_video(node)) return -1;
    const uint32_t id = node->kind;
    int result = 0;
    switch (ravk_media_video_codec(node->media)) {
    case RAVK_VIDEO_H264: result = ravk_node_setup_h264_decoder(node); break;
    case RAVK_VIDEO_H265: result = ravk_node_setup_h265_decoder(node); break;
    case RAVK_VIDEO_VP8:
        // The kind is checked before anything is attached, so a node whose element does not fit
        // its codec is refused unchanged.
        if (!in(id, {RAVK_DEC_AMC_VP8, RAVK_DEC_VAAPI_VP8, RAVK_DEC_D3D11_VP8, RAVK_DEC_VP8})) return -1;
        // The thread count is a setting of the libvpx decoder; the other VP8 kinds get the common
        // records alone.
        if (id == RAVK_DEC_VP8)
            result = add(node, i("threads", static_cast<int32_t>(codec_threads(node, kVpxThreadPixels))));
        break;
    case RAVK_VIDEO_VP9:
        if (!in(id, {RAVK_DEC_AMC_VP9, RAVK_DEC_VAAPI_VP9, RAVK_DEC_D3D11_VP9, RAVK_DEC_VP9})) return -1;
        if (add_decoder_parser(node, RAVK_PARSER_VP9) != 0) return -1;
        if (id == RAVK_DEC_VP9)
            result = add(node, i("threads", static_cast<int32_t>(codec_threads(node, kVpxThreadPixels))));
        break;
    case RAVK_VIDEO_MJPEG:
        if (id != RAVK_DEC_JPEG) return -1;
        break;
    case RAVK_VIDEO_AV1:
    case RAVK_VIDEO_THEORA: break;
    default: return -1;
    }
    if (result != 0) return -1;
    return decoder_common(node);
}

// Checks the kind, adds the parser in front, then sets what the element itself needs. The common
// decoder records are left to ravk_node_setup_decoder, so a direct call gives a node without them.
int ravk_node_setup_h264_decoder(RavkNode *node)
{
    if (node == nullptr) return -1;
    const uint32_t id = node->kind;
    if (!in(id, {RAVK_DEC_VTDEC_HW, RAVK_DEC_VTDEC, RAVK_DEC_AMC_H264, RAVK_DEC_V4L2_H264, RAVK_DEC_MSDK_H264,
                 RAVK_DEC_VAAPI_H264, RAVK_DEC_OMX_H264, RAVK_DEC_OPENH264, RAVK_DEC_AV_H264, RAVK_DEC_D3D11_H264}))
        return -1;
    if (add_decoder_parser(node, RAVK_PARSER_H264) != 0) return -1;
    switch (id) {
    // With -1 the decoder does not give up after a number of errors, so a damaged stretch of the
    // stream does not end playback.
    case RAVK_DEC_V4L2_H264: return add(node, i("max-errors", -1));
    case RAVK_DEC_MSDK_H264: return add(node, b("hardware", accel_hardware(node)));
    case RAVK_DEC_AV_H264: return libav_decoder(node);
    default: return 0;
    }
}

int ravk_node_setup_h265_decoder(RavkNode *node)
{
    if (node == nullptr) return -1;
    const uint32_t id = node->kind;
    if (!in(id, {RAVK_DEC_VTDEC_HW, RAVK_DEC_VTDEC, RAVK_DEC_AMC_H265, RAVK_DEC_V4L2_H265, RAVK_DEC_MSDK_H265,
                 RAVK_DEC_VAAPI_H265, RAVK_DEC_AV_H265, RAVK_DEC_D3D11_H265}))
        return -1;
    if (add_decoder_parser(node, RAVK_PARSER_H265) != 0) return -1;
    return id == RAVK_DEC_AV_H265 ? libav_decoder(node) : 0;
}

int ravk_node_setup_muxer(RavkNode *node)
{
    if (node == nullptr) return -1;
    switch (ravk_media_container(node->media)) {
    case RAVK_CONTAINER_MPEGTS:
        // The parser goes behind the muxer, as it reads the finished transport stream.
        if (add_parser(node, 0, "tsparse", nullptr, RAVK_COMPANION_AFTER) != 0) return -1;
        // The alignment counts transport packets of 188 bytes, so 64 gives output buffers of 12032
        // bytes. The intervals are in ticks of a 90 kHz clock: 90 ticks are 1 ms, so the tables
        // come round often and a receiver can join at almost any point.
        return add_all(node, {i("alignment", 64), u("pat-interval", 90), u("pmt-interval", 90), u("si-interval", 90)});
    case RAVK_CONTAINER_FLV:
    case RAVK_CONTAINER_MATROSKA:
    // A streamable file is written without going back to fill in an index or duration, which an
    // output that cannot seek needs.
    case RAVK_CONTAINER_WEBM: return add(node, b("streamable", true));
    case RAVK_CONTAINER_OGG:
    case RAVK_CONTAINER_WAV: return 0;
    default: return -1;
    }
}

int ravk_node_setup_sink(RavkNode *node)
{
    if (node == nullptr) return -1;
    const uint32_t kind = node->kind;
    // These audio sinks also get clock settings and a buffer. The buffer-time is in microseconds,
    // so 100000 is 100 ms of sound.
    if (in(kind, {RAVK_SINK_PULSE, RAVK_SINK_OSXAUDIO, RAVK_SINK_OPENSLES, RAVK_SINK_WASAPI, RAVK_SINK_WASAPI2,
                  RAVK_SINK_DIRECTSOUND}))
        return sink_common(node) == 0
                   ? add_all(node, {b("provide-clock", true), ravk_property_new_int64("buffer-time", 100000),
                                    i("slave-method", 1)})
                   : -1;
    if (kind == RAVK_SINK_TCPCLIENT) return add(node, ravk_property_new_string("host", kTcpReceiver));
    // Unlike an unknown encoder or decoder, a sink outside these lists is not an error: it
    // succeeds and keeps its element's defaults.
    if (!in(kind, {RAVK_SINK_PIPEWIRE_AUDIO, RAVK_SINK_WAYLAND, RAVK_SINK_GTKWAYLAND, RAVK_SINK_GLIMAGE,
                   RAVK_SINK_VAAPI, RAVK_SINK_OSXVIDEO, RAVK_SINK_D3DVIDEO, RAVK_SINK_D3D11VIDEO, RAVK_SINK_X11_IMAGE,
                   RAVK_SINK_XV_IMAGE, RAVK_SINK_V4L2}))
        return 0;
    if (sink_common(node) != 0) return -1;
    switch (kind) {
    case RAVK_SINK_GLIMAGE:
        return add_all(node, {b("force-aspect-ratio", true), ravk_property_new_fraction("pixel-aspect-ratio", 1, 1)});
    case RAVK_SINK_VAAPI: return add_all(node, {b("force-aspect-ratio", true), i("display", 0)});
    case RAVK_SINK_OSXVIDEO:
        return add_all(node, {b("force-aspect-ratio", true), ravk_property_new_fraction("pixel-aspect-ratio", 1, 1),
                              b("message-forward", false)});
    case RAVK_SINK_D3DVIDEO:
        return add_all(node, {b("enable-navigation-events", false), b("force-aspect-ratio", true)});
    case RAVK_SINK_D3D11VIDEO:
        return add_all(node, {b("enable-navigation-events", false), b("force-aspect-ratio", true),
                              ravk_property_new_fraction("pixel-aspect-ratio", 1, 1)});
    // The X11, XVideo and V4L2 sinks take the pixel aspect ratio as a string, the ones above as a
    // fraction. Here force-aspect-ratio is off, so the picture fills the window even if that
    // changes its shape.
    case RAVK_SINK_X11_IMAGE:
        return add_all(node, {b("force-aspect-ratio", false), ravk_property_new_string("pixel-aspect-ratio", "1/1")});
    case RAVK_SINK_XV_IMAGE:
        return add_all(node, {b("double-buffer", true), b("force-aspect-ratio", true),
                              ravk_property_new_string("pixel-aspect-ratio", "1/1")});
    case RAVK_SINK_V4L2:
        return add_all(node, {b("force-aspect-ratio", true), ravk_property_new_string("pixel-aspect-ratio", "1/1")});
    // Reached by the kinds that are in the list above but need no more than the common records,
    // such as the Wayland sink.
    default: return 0;
    }
}

// Writes the H.264 profile into the node's caps for the encoders that are steered that way. The
// VideoToolbox and Android kinds succeed with their caps untouched; kinds in neither list fail.
int ravk_node_h264_encoder_caps(RavkNode *node)
{
    if (node == nullptr) return -1;
    const uint32_t id = node->kind;
    if (in(id, {RAVK_ENC_VTENC_H264_HW, RAVK_ENC_VTENC_H264, RAVK_ENC_AMC_H264})) return 0;
    if (!in(id, {RAVK_ENC_MF_H264_DEVICE, RAVK_ENC_MF_H264, RAVK_ENC_V4L2_H264, RAVK_ENC_MSDK_H264, RAVK_ENC_VAAPI_H264,
                 RAVK_ENC_OMX_H264, RAVK_ENC_OPENH264, RAVK_ENC_X264}))
        return -1;
    const uint64_t mask = profile_mask(node), profile = node->video_setup.format.profile;
    // A profile counts only if the codec's set contains it; otherwise "main" stands. Mask 0x14
    // with profile 16 gives "high", mask 6 with profile 16 gives "main".
    const char *name = "main";
    if ((mask & 16u) != 0 && profile == 16)
        name = "high";
    else if ((mask & 4u) != 0 && profile == 4)
        name = "main";
    else if ((mask & 2u) != 0 && profile == 2)
        name = "baseline";
    const char *extra = "";
    if (id == RAVK_ENC_MF_H264_DEVICE || id == RAVK_ENC_MF_H264)
        extra = ", pixel-aspect-ratio=(fraction)1/1";
    else if (id == RAVK_ENC_V4L2_H264)
        extra = ", level=(string)5.1";
    // Replaces what the caps held before. OpenH264 with baseline gives "video/x-h264,
    // profile=(string)baseline"; V4L2 has its level appended.
    snprintf(node->caps, sizeof(node->caps), "video/x-h264, profile=(string)%s%s", name, extra);
    return 0;
}

int ravk_node_h265_encoder_check(RavkNode *node)
{
    if (node == nullptr) return -1;
    return in(node->kind, {RAVK_ENC_VTENC_H265_HW, RAVK_ENC_VTENC_H265, RAVK_ENC_AMC_H265, RAVK_ENC_MF_H265_DEVICE,
                           RAVK_ENC_MF_H265, RAVK_ENC_MSDK_H265, RAVK_ENC_VAAPI_H265})
               ? 0
               : -1;
}

// Returns how many records it put in out, 0 to 2, and the caller then owns them. On -1 there is
// nothing to free. For the kinds that use n, it is the distance between key frames in frames.
int ravk_keyframe_records(const RavkNode *node, uint32_t n, RavkProperty *out[2])
{
    if (node == nullptr || out == nullptr || node->type != RAVK_NODE_ENCODER || !is_video(node)) return -1;
    out[0] = out[1] = nullptr;
    const uint32_t id = node->kind;
    int count = 0;
    // The ranges compare raw kind numbers, so they have to be kept in step with the enumeration.
    // This group takes a duration in nanoseconds, fixed at one second, and n plays no part.
    if (id >= 0x5001 && id <= 0x5004) {
        out[0] = ravk_property_new_uint64("max-keyframe-interval-duration", 1000000000ull);
        count = 1;
    } else if (id >= 0x5005 && id <= 0x5008) {
        out[0] = u("i-frame-interval", 1);
        count = 1;
    } else if ((id >= 0x5009 && id <= 0x5010) || id == RAVK_ENC_OPENH264) {
        out[0] = u("gop-size", n);
        count = 1;
    } else if (id == RAVK_ENC_V4L2_H264) {
        out[0] = ravk_property_new_uint64("min-force-key-unit-interval", 1);
        count = 1;
    } else if (id == RAVK_ENC_MSDK_H264) {
        out[0] = u("gop-size", n);
        out[1] = u("i-frames", n);
        count = 2;
    } else if (id >= 0x5014 && id <= 0x5018) {
        out[0] = u("keyframe-period", n);
        count = 1;
    } else if (id == RAVK_ENC_OMX_H264) {
        out[0] = u("periodicity-idr", n);
        out[1] = u("interval-intraframes", n);
        count = 2;
    } else if (id == RAVK_ENC_X264) {
        out[0] = u("key-int-max", n);
        count = 1;
    } else if (id == RAVK_ENC_VP8 || id == RAVK_ENC_VP9) {
        // The property is a signed int, so an n above 2147483647 would turn negative in the cast.
        if (n > G_MAXINT32) return -1;
        out[0] = i("keyframe-max-dist", static_cast<int32_t>(n));
        count = 1;
    } else if (id == RAVK_ENC_JPEG) {
        // Every JPEG frame stands alone, so there is no interval to set; 0 records is a success.
        return 0;
    } else {
        return -1;  // 0x5013 among them: it has no key-frame setting
    }
    // All or nothing: if one constructor failed, its partner is freed and out is cleared, so a
    // caller does not apply half a pair. The null slot is passed to ravk_property_free as well,
    // which therefore has to accept null.
    for (int k = 0; k < count; ++k) {
        if (out[k] != nullptr) continue;
        for (int m = 0; m < count; ++m) ravk_property_free(out[m]);
        out[0] = out[1] = nullptr;
        return -1;
    }
    return count;
}

// Returns 1 with a record the caller owns, 0 when the element has no bitrate to set, and -1 on
// failure. Callers pass bits per second; the unit and property name the element expects are chosen
// here. A rate of 0 is refused.
int ravk_bitrate_records(const RavkNode *node, uint64_t bps, int running, RavkProperty *out[1])
{
    if (node == nullptr || out == nullptr || bps == 0 || node->type != RAVK_NODE_ENCODER) return -1;
    out[0] = nullptr;
    if (is_opus(node)) {
        if (bps > G_MAXINT32) return -1;
        out[0] = i("bitrate", static_cast<int32_t>(bps));
    } else if (!is_video(node)) {
        return -1;
    } else {
        const uint32_t id = node->kind;
        // The order of the tests matters: the wide range further down also covers 0x5005 to
        // 0x5008, which take bits per second and would otherwise be given a value a thousand times
        // too small.
        if ((id >= 0x5005 && id <= 0x5008) || id == RAVK_ENC_OPENH264) {
            if (!fits_u32(bps)) return -1;
            out[0] = u("bitrate", static_cast<uint32_t>(bps));
        } else if (id == RAVK_ENC_OMX_H264 || id == RAVK_ENC_VP8 || id == RAVK_ENC_VP9) {
            if (!fits_u32(bps)) return -1;
            out[0] = u("target-bitrate", static_cast<uint32_t>(bps));
        } else if (id == RAVK_ENC_V4L2_H264) {
            return 0;
        } else if (id == RAVK_ENC_JPEG) {
            // Having no bitrate is fine while the node is being set up, but a request to change it
            // on a running JPEG encoder is reported as a failure.
            return running ? -1 : 0;
        } else if (id >= 0x5001 && id <= 0x501D) {
            // These elements take kilobits per second, rounded down: 2500000 gives 2500 and
            // 1999999 gives 1999. The limit is checked after the division, so rates beyond 32 bits
            // still pass if their kilobits fit.
            if (!fits_u32(bps / 1000)) return -1;
            out[0] = u("bitrate", static_cast<uint32_t>(bps / 1000));
        } else {
            return -1;
        }
    }
    return out[0] != nullptr ? 1 : -1;
}

// Attaches the records one by one and frees the second if the first fails, as add_all does for a
// fixed list. A count of 0 succeeds with nothing attached.
int ravk_node_keyframe_property(RavkNode *node, uint32_t n)
{
    RavkProperty *records[2] = {};
    const int count = ravk_keyframe_records(node, n, records);
    if (count < 0) return -1;
    int result = 0;
    for (int k = 0; k < count; ++k) {
        if (result == 0)
            result = add(node, records[k]);
        else
            ravk_property_free(records[k]);
    }
    return result;
}

// Passes running as 0, the set-up case, so a JPEG encoder succeeds without a record. The record's
// ownership passes on to add.
int ravk_node_bitrate_property(RavkNode *node, uint64_t bits_per_second)
{
    RavkProperty *record[1] = {};
    const int count = ravk_bitrate_records(node, bits_per_second, 0, record);
    if (count < 0) return -1;
    return count == 0 ? 0 : add(node, record[0]);
}
