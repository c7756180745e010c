#include "ravelkit/consumer.h"

#include <gst/base/gstbasesink.h>

#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/handle.h"
#include "core/log.h"
#include "ravelkit/codecs.h"
#include "ravelkit/elements.h"
#include "ravelkit/pipeline_internal.h"
#include "ravelkit/presets.h"

namespace
{

using ravk_pipeline_detail::append;
using ravk_pipeline_detail::append_kept;
using ravk_pipeline_detail::insert_after;
using ravk_pipeline_detail::memory_name;
using ravk_pipeline_detail::pipelines;

constexpr int64_t kMs = 1000000;
constexpr int64_t kAudioBuffer = 20 * kMs;
// The audio sink writes each buffer its latency ahead into the sound
// server and holds its streaming thread until the server has played up to
// there, so the source's queue holds the latency's sound. On top of that
// it holds whatever the server adds: starting the stream took up to 1.8 s
// on a busy machine, and a server that misses its processor stops reading
// for as long as it misses it. Sound that waits out such a pause still
// plays in time once the server reads again; dropped at the queue, it
// would be lost. With 2 s here, a 5 s stop of the server left the second
// and a half after it silent: the room covers a stop of 5 s and a slow
// start, about 100 KB of Opus frames more.
constexpr int64_t kSoundServerSlack = 6000 * kMs;
// The queues are bounded by bytes as well as by frames: a frame may be as
// large as the transport carries (32 MiB), and a few hundred of those
// would hold gigabytes. The bound is the time a queue holds by its frame
// count, at a byte rate no real stream reaches, so it never drops what the
// count would let through. Sound: 8 channels of 32-bit samples at 192 kHz,
// 6.1 MB/s, the most raw sound any capture gives; coded sound is a few
// KB/s. Pictures: the sender's top bitrate is 140 Mbit/s (MJPEG at 8K,
// five times the 28 Mbit/s of other codecs), 17.5 MB/s; twice that, for
// key frames and an encoder that overshoots its rate for a second, is 35
// MB/s. At the least latency that is 43 MB for sound and 37 MB for
// pictures, where the count alone let 353 frames of 32 MiB in, and 31 at
// 30 pictures a second.
constexpr uint64_t kLargestSoundRate = 192000ull * 8 * 4;  // bytes a second
constexpr uint64_t kLargestPictureRate = 2 * 140000000ull / 8;
// Waiting up to this long at the sink beyond the latency is left alone.
constexpr int64_t kCatchUpSlack = 5 * kMs;
// Headroom above the latest arrival measured at a sink, and the least gap
// worth lowering its offset by: each change moves the picture or the sound.
constexpr int64_t kOffsetMargin = 4 * kMs;
constexpr int64_t kOffsetStep = 2 * kMs;

// A peer's timestamps may be anything: the differences taken of them stop
// at the ends of the range instead of wrapping, which would turn a frame
// far in the future into one long overdue.
int64_t sat_sub(int64_t a, int64_t b)
{
    int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

int64_t sat_add(int64_t a, int64_t b)
{
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

struct FlowClock {
    int64_t now;     // the pipeline's running time
    uint64_t now_ms;  // monotonic
};

bool term_valid(uint32_t v) { return v != 0 && v != UINT32_MAX; }

bool media_valid(RavkMediaFlags m)
{
    if (m == 0) return false;
    if ((m & RAVK_MEDIA_AUDIO) && (ravk_media_audio_codec(m) < 1 || ravk_media_audio_codec(m) > 6)) return false;
    if ((m & RAVK_MEDIA_VIDEO) && (ravk_media_video_codec(m) < 1 || ravk_media_video_codec(m) > 8)) return false;
    if ((m & RAVK_MEDIA_MUXED) && (ravk_media_container(m) < 1 || ravk_media_container(m) > 7)) return false;
    return true;
}

void init_flow(RavkConsumerFlow *f, int64_t asked_latency)
{
    f->first_timestamp = -1;
    f->last_timestamp = -1;
    f->waiting_for_key = 1;
    f->asked_latency = std::max<int64_t>(asked_latency, 0);
    f->offset = f->asked_latency;
}

// "no buffer": the viewer asked for no playback delay.
bool unbuffered(const RavkConsumerFlow *f) { return f->asked_latency == 0; }

RavkBranch *branch_of(RavkConsumer *c, uint32_t kind) { return ravk_pipeline_detail::branch_of(&c->branches, kind); }

// The bytes `rate` fills in `duration_ns`, saturating.
uint64_t bytes_in(int64_t duration_ns, uint64_t rate)
{
    const unsigned __int128 ns = static_cast<unsigned __int128>(std::max<int64_t>(duration_ns, 0));
    const unsigned __int128 bytes = ns * rate / 1000000000u;
    return bytes > UINT64_MAX ? UINT64_MAX : uint64_t(bytes);
}

// A full queue refuses the push (ravk_node_push_frame answers 1), by
// bytes or by count alike; the source's own leaky setting is left at none.
RavkNode *app_source(RavkMediaFlags media, const char *caps, uint64_t capacity, uint64_t capacity_bytes, int format)
{
    RavkNode *n = ravk_node_new_by_type(RAVK_NODE_BINARY_SOURCE, media, 1, nullptr, caps, 1, 1);
    if (n == nullptr) return nullptr;
    // The live push paces by the queue level; a need-data rule would skip
    // frames silently (a key frame among them) while reporting them pushed.
    n->flow_flags = 0;
    for (RavkProperty *r : {ravk_property_new_int("format", format), ravk_property_new_boolean("is-live", 1),
                            ravk_property_new_int("stream-type", 0),
                            ravk_property_new_uint64("max-bytes", capacity_bytes),
                            ravk_property_new_uint64("max-buffers", capacity), ravk_property_new_uint64("max-time", 0),
                            ravk_property_new_int64("max-latency", -1)})
        ravk_node_add_property(n, RAVK_PROPS_ELEMENT, r);
    return n;
}

uint32_t feature_value(const char *name, uint32_t index) { return ravk_feature_value(name, index); }

bool has_features(uint32_t backend, uint32_t required)
{
    if (required == 0) return true;
    uint32_t word = ravk_video_feature(backend);
    if (word == RAVK_VIDEO_FEATURE_NONE) word = 0;
    return (word & required) == required;
}

// 0: no choice.
uint32_t processing_choice(RavkNode *decoder, uint32_t required)
{
    for (uint32_t m : ravk_pipeline_detail::kMemoryBackends) {
        if (!ravk_pipeline_detail::offers_memory(decoder, m)) continue;
        uint32_t p0 = feature_value("frmwrk.vid.cons.proc", 0);
        if (p0 == 0) return 0;
        if (p0 == m && has_features(m, required)) return m;
        uint32_t p1 = feature_value("frmwrk.vid.cons.proc", 1);
        if (p1 == 0) return 0;
        if (p1 == m && has_features(m, required)) return m;
    }
    uint32_t p0 = feature_value("frmwrk.vid.cons.proc", 0);
    if (p0 == 0) return 0;
    if (memory_name(p0) == nullptr && has_features(p0, required)) return p0;
    uint32_t p1 = feature_value("frmwrk.vid.cons.proc", 1);
    if (p1 == 0) return 0;
    if (memory_name(p1) != nullptr) return p0;
    return has_features(p1, required) ? p1 : p0;
}

// What the steps of building the video branch hand on to the later ones.
struct VideoBuild {
    RavkConsumer *c;
    RavkBranch *branch;
    RavkMediaFlags media;
    uint32_t sink_backend;
    bool sink_orients;  // the sink turns the picture itself
    uint32_t proc;      // the processing backend
    RavkNode *decoder;
    RavkChainElement *decoder_at;
    RavkNode *flip;
};

RavkNode *filter_node(RavkMediaFlags media, uint32_t filter, uint32_t backend, const char *name)
{
    return ravk_node_new(nullptr, RAVK_NODE_FILTER, filter, media, 1, ravk_filter_factory_name(filter, backend), name,
                         nullptr, 0, nullptr, nullptr, nullptr, 1, int32_t(backend));
}

// The caps of the encoded frames the app source hands on; false for media
// without a type name.
bool input_caps(const RavkConsumerConfig &cfg, RavkMediaFlags media, char *caps, size_t size)
{
    const char *type = ravk_media_type_name(media), *subtype = ravk_media_subtype_name(media);
    if (type == nullptr || subtype == nullptr) return false;
    int n = std::snprintf(caps, size, "%s/%s", type, subtype);
    if (term_valid(cfg.width) && term_valid(cfg.height) && term_valid(cfg.rate_num) && term_valid(cfg.rate_den))
        n += std::snprintf(caps + n, size - size_t(n),
                           ", width=%u, height=%u, framerate=(fraction)0/1, max-framerate=(fraction)%u/%u", cfg.width,
                           cfg.height, cfg.rate_num, cfg.rate_den);
    // Every pushed sample is one whole frame: alignment=au lets the parser
    // hand each on at once instead of holding it until the next arrives.
    if (cfg.video_decoder.input == core_fourcc("H264") || cfg.video_decoder.input == core_fourcc("H265"))
        std::snprintf(caps + n, size - size_t(n), ", stream-format=(string)byte-stream, alignment=(string)au");
    return true;
}

bool append_video_decoder(VideoBuild *b)
{
    const RavkConsumerConfig &cfg = b->c->config;
    RavkVideoCodecSetup setup = {};
    setup.codec = cfg.video_decoder;
    // The decoder's threads are sized to the picture it will get.
    setup.format.video = {cfg.width, cfg.height, cfg.rate_num, cfg.rate_den};
    RavkNode *made = ravk_pipeline_detail::video_codec_node(RAVK_NODE_DECODER, b->media, 1, &setup, "video_decoder");
    if (!append_kept(b->branch, made, &b->c->video_decoder)) return false;
    b->decoder = b->c->video_decoder;
    b->decoder_at = b->branch->chain.last;
    return true;
}

// GL processing reshapes the picture to the window itself, and balances
// its colours, when the options ask.
bool append_gl_filters(VideoBuild *b)
{
    RavkConsumer *c = b->c;
    const uint32_t options = c->config.video_options;
    if (!(options & 2) || b->proc != RAVK_BACKEND_GL) return true;
    c->reshape = filter_node(b->media, RAVK_FILTER_REFORM, b->proc, "video_reform");
    if (!append(b->branch, c->reshape)) return false;
    if (!(options & 1)) return true;
    c->color_balance = filter_node(b->media, RAVK_FILTER_COLOR_BALANCE, b->proc, "video_color_balance");
    return append(b->branch, c->color_balance);
}

// Processing in system memory has no balance element of its own: the
// generic one gives the picture controls there, unless the sink
// (xvimagesink, backend 10, or v4l2sink) balances itself.
bool append_generic_balance(VideoBuild *b)
{
    RavkConsumer *c = b->c;
    if (!(c->config.video_options & 1) || c->color_balance != nullptr ||
        (b->proc != RAVK_BACKEND_LIBYUV && b->proc != RAVK_BACKEND_GSTREAMER) || b->sink_backend == 10 ||
        b->sink_backend == RAVK_BACKEND_V4L2)
        return true;
    return append_kept(b->branch,
                       filter_node(b->media, RAVK_FILTER_COLOR_BALANCE, RAVK_BACKEND_GSTREAMER, "video_color_balance"),
                       &c->color_balance);
}

// A sink that cannot turn the picture gets a flip element where the
// processing backend has one.
bool append_flip(VideoBuild *b)
{
    if (b->sink_orients || !has_features(b->proc, 64) || ravk_video_feature(b->proc) == RAVK_VIDEO_FEATURE_NONE)
        return true;
    b->flip = filter_node(b->media, RAVK_FILTER_FLIP, b->proc, "video_flip");
    return append(b->branch, b->flip);
}

// The sink's own properties: the aspect ratio left to the reshaping, the
// turn left at none for a sink that turns, the window and the clock.
void set_video_sink_properties(VideoBuild *b, RavkNode *sink)
{
    RavkConsumer *c = b->c;
    const RavkConsumerConfig &cfg = c->config;
    if ((cfg.video_options & 2) && (sink->kind == RAVK_SINK_D3D11VIDEO || c->reshape != nullptr))
        ravk_node_add_property(sink, RAVK_PROPS_ELEMENT, ravk_property_new_boolean("force-aspect-ratio", 0));
    if (b->sink_orients) {
        if (sink->kind == RAVK_SINK_GLIMAGE || sink->kind == RAVK_SINK_D3D11VIDEO || sink->kind == RAVK_SINK_WAYLAND ||
            sink->kind == RAVK_SINK_GTKWAYLAND)
            ravk_node_add_property(sink, RAVK_PROPS_ELEMENT, ravk_property_new_int("rotate-method", 8));
        else if (sink->kind == RAVK_SINK_VAAPI)
            ravk_node_add_property(sink, RAVK_PROPS_ELEMENT, ravk_property_new_int("rotation", 360));
    }
    if (ravk_node_draws_into_window(sink) == 1) {
        core_log(CORE_LOG_DEBUG, "ravelkit", "video sink %s draws into window 0x%llx", sink->factory_name,
                 static_cast<unsigned long long>(cfg.window));
        ravk_node_set_window_handle(sink, cfg.window);
        for (RavkProperty *r : {ravk_property_new_boolean("sync", unbuffered(&c->video) ? 0 : 1),
                                ravk_property_new_int64("ts-offset", c->video.offset),
                                ravk_property_new_boolean("enable-last-sample", 1)})
            ravk_node_add_property(sink, RAVK_PROPS_ELEMENT, r);
    }
}

// A converter right behind the decoder when the decoder cannot feed the
// sink or a filter directly, and always for the backends and sinks that
// need their own memory or format.
bool insert_postproc(VideoBuild *b)
{
    RavkConsumer *c = b->c;
    const uint32_t proc = b->proc, sink_backend = b->sink_backend;
    int link = ravk_node_can_link(b->decoder, c->video_sink, nullptr);
    if (link == -1) return false;
    bool postproc = link == 0 || proc == RAVK_BACKEND_GL || proc == RAVK_BACKEND_VULKAN ||
                    proc == RAVK_BACKEND_D3D11 || (proc == RAVK_BACKEND_LIBYUV && sink_backend == RAVK_BACKEND_GL) ||
                    sink_backend == RAVK_BACKEND_D3D11 || sink_backend == 25 || sink_backend == 26;
    for (RavkNode *next : {c->reshape, b->flip, c->color_balance}) {
        if (next == nullptr || postproc) continue;
        int l = ravk_node_can_link(b->decoder, next, nullptr);
        if (l == -1) return false;
        postproc = l == 0;
    }
    return !postproc || insert_after(b->branch, b->decoder_at,
                                     ravk_node_new_color_convert(b->media, nullptr, "postproc", int32_t(proc), 1));
}

int build_video(RavkConsumer *c)
{
    const RavkConsumerConfig &cfg = c->config;
    VideoBuild b = {};
    b.c = c;
    b.branch = branch_of(c, 1);
    b.media = ravk_pipeline_detail::video_part(cfg.media);
    b.sink_backend = feature_value("frmwrk.vid.cons.pipe", 0);
    if (b.sink_backend == 0) return -1;
    uint32_t sink_word = ravk_video_feature(b.sink_backend);
    if (sink_word == RAVK_VIDEO_FEATURE_NONE) sink_word = 0;
    b.sink_orients = (sink_word & 4) != 0;

    char caps[512];
    if (!input_caps(cfg, b.media, caps, sizeof(caps))) return -1;
    if ((cfg.media & RAVK_MEDIA_MUXED) == 0) {
        c->video.source = app_source(b.media, caps, c->video.capacity, c->video.capacity_bytes, 2);
        if (!append(b.branch, c->video.source)) return -1;
    }
    if (!append_video_decoder(&b)) return -1;
    b.proc = processing_choice(b.decoder, b.sink_orients ? 0 : 64);
    if (b.proc == 0) return -1;
    if (!append_gl_filters(&b) || !append_generic_balance(&b) || !append_flip(&b)) return -1;
    if (!append_kept(b.branch, ravk_video_sink_node_new(int32_t(b.sink_backend)), &c->video_sink)) return -1;
    set_video_sink_properties(&b, c->video_sink);
    return insert_postproc(&b) ? 0 : -1;
}

int build_audio(RavkConsumer *c)
{
    RavkBranch *branch = branch_of(c, 0);
    const RavkConsumerConfig &cfg = c->config;
    const RavkMediaFlags media = ravk_pipeline_detail::audio_part(cfg.media);
    const uint32_t codec = ravk_media_audio_codec(media);
    const char *type = ravk_media_type_name(media), *subtype = ravk_media_subtype_name(media);
    char caps[256] = {};
    if ((codec == RAVK_AUDIO_RAW || codec == RAVK_AUDIO_VORBIS || codec == RAVK_AUDIO_OPUS || codec == RAVK_AUDIO_AAC)) {
        if (type == nullptr || subtype == nullptr) return -1;
        std::snprintf(caps, sizeof(caps), "%s/%s", type, subtype);
    }
    if ((cfg.media & RAVK_MEDIA_MUXED) == 0) {
        c->audio.source =
            app_source(media, caps[0] != 0 ? caps : nullptr, c->audio.capacity, c->audio.capacity_bytes, 3);
        if (!append(branch, c->audio.source)) return -1;
    }
    if (codec == RAVK_AUDIO_OPUS) {
        char filter[256];
        std::snprintf(filter, sizeof(filter), "%s/%s, channel-mapping-family=0", type, subtype);
        if (!append(branch, ravk_node_new_by_type(RAVK_NODE_CAPSFILTER, media, 1, nullptr, filter, 1, 1))) return -1;
    }
    RavkAudioCodecSetup setup = {};
    setup.codec = cfg.audio_decoder;
    RavkNode *made = ravk_pipeline_detail::audio_codec_node(RAVK_NODE_DECODER, media, 1, &setup, "audio_decoder");
    if (!append_kept(branch, made, &c->audio_decoder)) return -1;
    RavkNode *decoder = c->audio_decoder;
    const uint32_t backend = feature_value("frmwrk.aud.cons.pipe", 0);
    if (backend == 0) return -1;
    RavkNode *sink = ravk_audio_sink_node_new(backend);
    c->audio_sink = sink;
    if (sink == nullptr) return -1;
    ravk_node_add_property(sink, RAVK_PROPS_ELEMENT, ravk_property_new_boolean("sync", 1));
    ravk_node_add_property(sink, RAVK_PROPS_ELEMENT, ravk_property_new_int64("ts-offset", cfg.audio_latency));
    bool complete = false;
    if (backend != RAVK_AUDIO_BACKEND_WASAPI && backend != RAVK_AUDIO_BACKEND_WASAPI2) {
        int link = ravk_node_can_link(decoder, sink, nullptr);
        if (link == -1) {
            ravk_node_free(&sink);
            c->audio_sink = nullptr;
            return -1;
        }
        complete = link == 1;
    }
    if (!complete && (!append(branch, ravk_node_new_audio_convert(media, "postproc_convert", 1)) ||
                      !append(branch, ravk_node_new_audio_resample(media, "postproc_resample", 1)))) {
        ravk_node_free(&sink);
        c->audio_sink = nullptr;
        return -1;
    }
    if (!append(branch, sink)) {
        c->audio_sink = nullptr;
        return -1;
    }
    return 0;
}

void post(RavkConsumer *c, uint32_t code, const void *in, uint64_t length);

// A demuxer pad joins the branch its name tells: a queue goes in front of
// the branch's first node and the pad feeds it; a pad of neither kind, or
// one that cannot join, is reported as an error. Runs on the demuxer's
// streaming thread.
void on_demuxer_pad(RavkNode *demuxer, const char *pad_name, void **user)
{
    auto *table = static_cast<CoreHandleTable *>(user[0]);
    const uint64_t handle = reinterpret_cast<uint64_t>(user[1]);
    const CoreHandleRef<RavkConsumer> ref(table, handle);
    RavkConsumer *c = ref.get();
    if (c == nullptr) return;
    const uint32_t kind = std::strstr(pad_name, "video") != nullptr   ? 1u
                          : std::strstr(pad_name, "audio") != nullptr ? 0u
                                                                      : 2u;
    RavkBranch *branch = kind < 2 ? branch_of(c, kind) : nullptr;
    // Without an app source the branch starts where the stream enters it:
    // the parser, or the Opus caps filter ahead of it, or a decoder that
    // needs no parser (VP8).
    RavkChainElement *target = branch != nullptr ? branch->chain.first : nullptr, *sink = nullptr;
    for (RavkChainElement *e = target; e != nullptr; e = e->next)
        if (e->node->type == RAVK_NODE_PREVIEW_SINK) sink = e;
    bool ok = target != nullptr && sink != nullptr;
    RavkNode *queue = ok ? ravk_node_new_by_type(RAVK_NODE_LIVE_QUEUE, kind == 1 ? RAVK_MEDIA_VIDEO : RAVK_MEDIA_AUDIO,
                                                 1, nullptr, nullptr, 1, 1)
                         : nullptr;
    ok = queue != nullptr && ravk_chain_insert_before(&branch->chain, target, queue) != nullptr;
    if (!ok) ravk_node_free(&queue);
    ok = ok && ravk_pipeline_add_node(c->pipeline, queue) == 0 && ravk_node_link(queue, target->node) == 0 &&
         ravk_node_link(demuxer, queue) == 0 &&
         gst_element_set_state(queue->element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
         gst_element_set_state(sink->node->element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    if (!ok) post(c, RAVK_EVENT_ERROR, nullptr, 0);
}

// The multiplexed input: one app source of container bytes and its demuxer.
int build_muxed(RavkConsumer *c)
{
    RavkBranch *branch = branch_of(c, 2);
    const RavkMediaFlags media = c->config.media;
    const uint64_t capacity = std::max(c->audio.capacity, c->video.capacity);
    const uint64_t bytes = (media & RAVK_MEDIA_AUDIO ? c->audio.capacity_bytes : 0) +
                           (media & RAVK_MEDIA_VIDEO ? c->video.capacity_bytes : 0);
    c->muxed_source = app_source(media, nullptr, capacity, bytes, 2);
    if (!append(branch, c->muxed_source)) {
        c->muxed_source = nullptr;
        return -1;
    }
    (media & RAVK_MEDIA_AUDIO ? c->audio : c->video).source = c->muxed_source;
    RavkNode *demuxer = ravk_node_new(nullptr, RAVK_NODE_DEMUXER, 0, media, 1,
                                      ravk_node_factory_name(RAVK_NODE_DEMUXER, 0, media, 0, 0), "demuxer", nullptr, 0,
                                      nullptr, nullptr, nullptr, 1, 1);
    if (!append(branch, demuxer)) return -1;
    void *user[2] = {pipelines(), reinterpret_cast<void *>(c->handle)};
    return ravk_node_connect_pad_added(demuxer, on_demuxer_pad, user);
}

void on_replaced(RavkNode *old_node, RavkNode *replacement, void *user)
{
    auto *c = static_cast<RavkConsumer *>(user);
    for (RavkNode **slot : {&c->audio_sink, &c->audio_decoder, &c->reshape, &c->video_sink, &c->color_balance,
                            &c->video_decoder, &c->muxed_source, &c->audio.source, &c->video.source})
        if (*slot == old_node) *slot = replacement;
}

uint64_t level_of(RavkNode *source)
{
    return source != nullptr && GST_IS_APP_SRC(source->element)
               ? gst_app_src_get_current_level_buffers(GST_APP_SRC(source->element))
               : 0;
}

void arm_statistics(RavkNode *, const RavkSample *, void **user)
{
    auto *flow = static_cast<RavkConsumerFlow *>(user[0]);
    uint64_t expected = 0;
    flow->statistics_due.compare_exchange_strong(expected, core_clock_mono_ms() + 1000);
}

int64_t running_time(RavkConsumer *c)
{
    const GstClockTime now = gst_element_get_current_running_time(c->pipeline->element);
    return GST_CLOCK_TIME_IS_VALID(now) ? int64_t(now) : 0;
}

void post(RavkConsumer *c, uint32_t code, const void *in, uint64_t length)
{
    ravk_pipeline_event_post(&c->channel, code, in, length, nullptr, nullptr);
}

void report_rate(RavkConsumer *c, RavkConsumerFlow *f, uint32_t rate)
{
    RavkStatisticsEvent event = {};
    event.role = RAVK_ROLE_CONSUMER;
    event.stream = c->config.video_stream;
    event.requested_rate = rate;
    event.one = 1;
    post(c, RAVK_EVENT_STATISTICS, &event, sizeof(event));
    f->requested_rate = rate;
}

void reset_sums(RavkConsumerFlow *f, uint64_t now)
{
    f->hold_off = now + 3000;
    f->level_delta_sum = f->consumed_sum = f->intervals = 0;
}

void statistics_step(RavkConsumer *c, int64_t relative, uint64_t pushed, uint64_t level)
{
    RavkConsumerFlow *f = &c->video;
    RavkNode *sink = c->video_sink;
    if (sink == nullptr || (sink->type != RAVK_NODE_PREVIEW_SINK && sink->type != RAVK_NODE_BINARY_SINK)) return;
    bool timed = false;
    int64_t shown = 0;
    {
        g_autoptr(GstSample) last = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink->element), "last-sample") != nullptr)
            g_object_get(sink->element, "last-sample", &last, nullptr);
        if (last == nullptr) return;
        GstBuffer *buffer = gst_sample_get_buffer(last);
        timed = buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer);
        shown = timed ? int64_t(GST_BUFFER_PTS(buffer)) : 0;
    }
    if (!timed) return;
    const int64_t lag = sat_sub(relative, shown);
    f->average_lag = f->average_lag == 0 ? lag : int64_t((uint64_t(f->average_lag) + uint64_t(lag)) / 2);

    const uint64_t now = core_clock_mono_ms();
    const uint64_t due = f->statistics_due.load();
    if (due == 0 || due > now) return;
    f->intervals += 1;
    f->level_delta_sum += level - f->last_level;
    f->consumed_sum += (pushed - f->last_pushed) - (level - f->last_level);
    const uint64_t average = f->consumed_sum / f->intervals;
    const uint64_t cap = term_valid(c->config.rate_num) && term_valid(c->config.rate_den) ? c->config.rate_num : 60;
    if (level < f->resume_level && now >= f->hold_off) {
        uint64_t r = f->requested_rate != 0 ? std::max<uint64_t>(f->requested_rate + 4, average) : average + 4;
        r = std::min<uint64_t>(std::max<uint64_t>(r, 6), cap);
        reset_sums(f, now);
        report_rate(c, f, uint32_t(r));
    } else if (level >= f->target_level && f->average_lag >= f->lag_limit) {
        const uint64_t u = average < 6 ? 6 : std::min(average, cap);
        if (f->requested_rate == 0 || u < f->requested_rate) {
            reset_sums(f, now);
            report_rate(c, f, uint32_t(u));
        } else {
            report_rate(c, f, f->requested_rate);
        }
    }
    if (level >= f->overflow_level) {
        reset_sums(f, now);
        report_rate(c, f, 6);
    }
    f->last_pushed = pushed;
    f->last_level = level;
    f->statistics_due.store(now + 1000);
}

// The first frame's delay stays in every later frame's time: when it came
// slowly (an encoder starting, a key frame larger than the rest) every
// frame after it waits at the sink for longer than the latency asks. What
// every frame of a whole second waited is taken off the timestamps, at
// most half a frame step per frame, so they keep moving forward and the
// picture catches up within a few frames. Frames that arrive together
// (a batch) leave no excess: the first of them did not wait.
int64_t catch_up(FlowClock clock, RavkConsumerFlow *f, int64_t relative, int64_t step)
{
    const int64_t wait = sat_sub(relative, clock.now);
    if (f->wait_window_end == 0 || wait < f->least_wait) f->least_wait = wait;
    if (f->wait_window_end == 0) f->wait_window_end = clock.now_ms + 1000;
    if (clock.now_ms >= f->wait_window_end) {
        if (f->least_wait > kCatchUpSlack) f->excess_wait = f->least_wait - kCatchUpSlack;
        f->wait_window_end = 0;
    }
    if (f->excess_wait <= 0) return relative;
    int64_t take = std::min(f->excess_wait, step / 2);
    if (f->last_timestamp != -1) take = std::min(take, sat_sub(sat_sub(relative, f->last_relative), 1));
    if (take <= 0) return relative;
    f->excess_wait -= take;
    f->first_timestamp = sat_add(f->first_timestamp, take);
    return sat_sub(relative, take);
}

// A frame pushed after the sink's offset has passed its time is dropped at
// the sink. Frames that keep coming that late for
// RAVK_CONSUMER_REALIGN_AFTER_MS are not a burst catching up but a stream
// whose timestamps lag the clock: it is re-anchored so that this frame
// plays after the latency, and the ones after it in step with the sender.
int64_t realign_late(RavkMediaFlags media, RavkConsumerFlow *f, FlowClock clock, int64_t pts, int64_t relative,
                     uint32_t *flags)
{
    const int64_t late = sat_sub(clock.now, relative);
    if (late <= f->offset.load()) {
        f->late_since = 0;
        return relative;
    }
    f->late_frames.fetch_add(1);
    if (f->late_since == 0) f->late_since = std::max<uint64_t>(clock.now_ms, 1);
    if (clock.now_ms - f->late_since < RAVK_CONSUMER_REALIGN_AFTER_MS) return relative;
    f->late_since = 0;
    f->first_timestamp = sat_sub(pts, clock.now);
    f->realigned.fetch_add(1);
    *flags |= RAVK_SAMPLE_DISCONT;
    static CoreLogLimit limit;
    core_log_limited(&limit, CORE_LOG_WARN, "consumer",
                     "pipeline %08X: sound came %lld ms after it was due for %u ms: re-timed to play from now "
                     "(%llu frames came late, %llu re-timings)",
                     media, static_cast<long long>(late / kMs), RAVK_CONSUMER_REALIGN_AFTER_MS,
                     static_cast<unsigned long long>(f->late_frames.load()),
                     static_cast<unsigned long long>(f->realigned.load()));
    return clock.now;
}

// Once the sound that waited for the output to start has gone, says how
// much of it the sink dropped, if any.
void tell_output_start(RavkConsumerFlow *f)
{
    f->output_started = 2;
    const uint64_t dropped = f->too_old_at_start.load();
    if (dropped == 0) return;
    core_log(CORE_LOG_WARN, "consumer",
             "pipeline %08X: the sound output took %llu ms to start: %llu buffers (%lld ms of sound) waited meanwhile "
             "and were dropped as too old to play, %lld to %lld ms late; not counted as dropped late",
             f->media, static_cast<unsigned long long>(f->start_took), static_cast<unsigned long long>(dropped),
             static_cast<long long>(f->start_sound / kMs), static_cast<long long>(f->start_least_late / kMs),
             static_cast<long long>(f->start_most_late / kMs));
}

// True for sound that came while the output started (see the header):
// from the sink's first buffer to the first buffer in time after drops, a
// second in time without any, or RAVK_CONSUMER_OUTPUT_START_MS, whichever
// comes first; and after it, the rest of what queued meanwhile, due
// before the last buffer dropped in the start reached the sink. The sink
// goes on lowering its offset as that rest drains, and what the lowering
// drops of it waited for the start all the same. `due` and `now`: running
// times.
bool waited_for_output(RavkConsumerFlow *f, bool in_time, int64_t due, int64_t now, uint64_t now_ms)
{
    if (f->output_started == 2) return false;
    if (f->output_since == 0) f->output_since = std::max<uint64_t>(now_ms, 1);
    if (f->output_started == 0) {
        const uint64_t since = now_ms - f->output_since;
        const bool dropped = f->too_old_at_start.load() != 0;
        if (!(in_time && (dropped || since >= 1000)) && since < RAVK_CONSUMER_OUTPUT_START_MS) {
            // The first buffer the sink takes once the output plays is
            // the first that waited for it.
            if (!in_time && !dropped) f->start_took = since;
            if (!in_time) f->start_mark = now;
            return true;
        }
        f->output_started = 1;
    }
    if (f->too_old_at_start.load() != 0 && due < f->start_mark) return true;
    tell_output_start(f);
    return false;
}

// A run of sound dropped late has ended: the log says how much went and
// how late, at a limited rate.
void tell_late_run(RavkConsumerFlow *f, int64_t offset)
{
    if (f->late_run == 0) return;
    static CoreLogLimit limit;
    core_log_limited(&limit, CORE_LOG_WARN, "consumer",
                     "pipeline %08X: the sound sink dropped %llu buffers (%lld ms of sound) that came up to %lld ms "
                     "late, beyond its %lld ms (%llu dropped late so far)",
                     f->media, static_cast<unsigned long long>(f->late_run),
                     static_cast<long long>(f->late_run_sound / kMs), static_cast<long long>(f->late_run_most / kMs),
                     static_cast<long long>(offset / kMs), static_cast<unsigned long long>(f->dropped_late.load()));
    f->late_run = 0;
    f->late_run_sound = 0;
    f->late_run_most = 0;
}

// Counts what reaches a clocked sink in time and what it drops as too late
// (or, sound, as too old while its output starts); for sound, the log says
// so when the sink has dropped everything for a while, and when a run of
// drops ends: a silent viewing must not look healthy from every log.
// `duration`: the buffer's sound (ns), 0 unknown; `now`: the sink's
// running time.
void count_arrival(RavkConsumerFlow *f, bool audio, int64_t lateness, int64_t offset, int64_t duration,
                   int64_t now, uint64_t now_ms)
{
    const bool in_time = lateness <= offset;
    if (audio && waited_for_output(f, in_time, sat_sub(now, lateness), now, now_ms) && !in_time) {
        if (f->too_old_at_start.fetch_add(1) == 0) f->start_least_late = f->start_most_late = lateness;
        f->start_least_late = std::min(f->start_least_late, lateness);
        f->start_most_late = std::max(f->start_most_late, lateness);
        f->start_sound = sat_add(f->start_sound, duration);
        return;
    }
    if (in_time) {
#if defined(RAVK_TSAN_MUTANT)
        // A race put in on purpose: the race detector's stage must report it
        // (the mutant check, tests/ravelkit/CMakeLists.txt).
        volatile uint64_t *played = reinterpret_cast<volatile uint64_t *>(&f->played);
        *played = *played + 1;
#else
        f->played.fetch_add(1);
#endif
        f->sink_late_since = 0;
        if (audio) tell_late_run(f, offset);
        return;
    }
    f->dropped_late.fetch_add(1);
    if (!audio) return;
    f->late_run += 1;
    f->late_run_sound = sat_add(f->late_run_sound, duration);
    f->late_run_most = std::max(f->late_run_most, lateness);
    if (f->sink_late_since == 0) f->sink_late_since = std::max<uint64_t>(now_ms, 1);
    if (now_ms - f->sink_late_since < RAVK_CONSUMER_SILENT_WARNING_MS) return;
    static CoreLogLimit limit;
    core_log_limited(&limit, CORE_LOG_WARN, "consumer",
                     "the sound sink has dropped every buffer for %llu ms: they came %lld ms late, beyond its %lld ms "
                     "(%llu dropped, %llu played)",
                     static_cast<unsigned long long>(now_ms - f->sink_late_since),
                     static_cast<long long>(lateness / kMs), static_cast<long long>(offset / kMs),
                     static_cast<unsigned long long>(f->dropped_late.load()),
                     static_cast<unsigned long long>(f->played.load()));
}

// A viewer whose sound stops arriving hears silence that no sink counts as
// dropped: the log says how long nothing came once it comes again.
void note_arrival(const RavkConsumer *c, RavkConsumerFlow *f)
{
    const uint64_t now = core_clock_mono_ms();
    const uint64_t pause = f->last_arrival != 0 && now > f->last_arrival ? now - f->last_arrival : 0;
    f->last_arrival = now;
    if (pause < RAVK_CONSUMER_SILENT_WARNING_MS) return;
    f->pauses.fetch_add(1);
    if (f->stream != 0) return;
    static CoreLogLimit limit;
    core_log_limited(&limit, CORE_LOG_WARN, "consumer",
                     "pipeline %08X: no sound came for %llu ms: the sender, the network or this program stalled "
                     "(%llu pauses so far)",
                     c->config.media, static_cast<unsigned long long>(pause),
                     static_cast<unsigned long long>(f->pauses.load()));
}

int64_t offset_for(const RavkConsumerFlow *f, int64_t lateness)
{
    return std::max(f->asked_latency, std::min<int64_t>(sat_add(lateness, kOffsetMargin), RAVK_CONSUMER_MAX_OFFSET));
}

// The decoder starts on a buffer: what follows up to the sink's input is
// the time the picture takes to make ready. Same streaming thread as the
// sink's probe.
GstPadProbeReturn on_decoder_input(GstPad *, GstPadProbeInfo *, gpointer user)
{
    static_cast<RavkConsumerFlow *>(user)->decode_start = int64_t(core_clock_mono_ns());
    return GST_PAD_PROBE_OK;
}

// The sink's offset follows the jitter measured: a buffer that reaches the
// sink later than the offset raises it at once, so that buffer still plays
// in time. Lowering needs another measure: one streaming thread carries a
// buffer from the source through the decoder to the sink, so while the
// sink waits for one buffer the next waits in the source's queue and
// reaches the sink late by the offset less a frame, however early it was
// pushed. Each second the offset falls halfway to what that second's
// latest push (ravk_consumer_push_live) and slowest decode needed, never
// below the latency asked for.
GstPadProbeReturn on_sink_input(GstPad *pad, GstPadProbeInfo *info, gpointer user)
{
    auto *f = static_cast<RavkConsumerFlow *>(user);
    auto *sink = GST_BASE_SINK(GST_PAD_PARENT(pad));
    int64_t lateness = 0;
    int64_t running = 0;
    if (sink == nullptr ||
        !ravk_consumer_arrival_lateness(pad, GST_PAD_PROBE_INFO_BUFFER(info), GST_ELEMENT(sink), &lateness, &running))
        return GST_PAD_PROBE_OK;
    if (f->decode_start != 0)
        f->slowest_decode = std::max(f->slowest_decode, sat_sub(int64_t(core_clock_mono_ns()), f->decode_start));
    f->decode_start = 0;
    const uint64_t now = core_clock_mono_ms();
    if (f->arrival_window_end == 0) f->arrival_window_end = now + 1000;
    const int64_t offset = f->offset.load();
    int64_t next = offset;
    if (offset_for(f, lateness) > offset) {
        next = offset_for(f, lateness);
    } else if (now >= f->arrival_window_end) {
        const int64_t pushed = f->latest_push.exchange(INT64_MIN);
        const int64_t settled = pushed != INT64_MIN ? offset_for(f, sat_add(pushed, f->slowest_decode)) : offset;
        if (offset - settled >= kOffsetStep) next = offset - (offset - settled) / 2;
        f->arrival_window_end = now + 1000;
        f->slowest_decode = 0;
    }
    if (next != offset) {
        f->offset.store(next);
        gst_base_sink_set_ts_offset(sink, next);
    }
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const int64_t duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? int64_t(GST_BUFFER_DURATION(buffer)) : 0;
    count_arrival(f, f->stream == 0, lateness, next, duration, running, now);
    return GST_PAD_PROBE_OK;
}

bool add_probe(GstElement *element, GstPadProbeCallback callback, RavkConsumerFlow *f)
{
    g_autoptr(GstPad) pad = gst_element_get_static_pad(element, "sink");
    if (pad == nullptr) return false;
    return gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, f, nullptr) != 0;
}

// Puts the offset probes on a sink that plays by the clock. Sinks that
// play at once keep the offset they were made with.
bool watch_sink(RavkNode *sink, RavkNode *decoder, RavkConsumerFlow *f)
{
    if (sink == nullptr || sink->element == nullptr || !GST_IS_BASE_SINK(sink->element)) return true;
    if (!gst_base_sink_get_sync(GST_BASE_SINK(sink->element))) return true;
    f->latest_push = INT64_MIN;
    if (decoder != nullptr && decoder->element != nullptr && !add_probe(decoder->element, on_decoder_input, f))
        return false;
    return add_probe(sink->element, on_sink_input, f);
}

GstPadProbeReturn on_picture(GstPad *, GstPadProbeInfo *, gpointer user)
{
    static_cast<RavkConsumer *>(user)->pictures.fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// Counts what reaches the video sink, whatever its clock does. A sink
// without a static input pad plays all the same, uncounted.
void count_pictures(RavkConsumer *c)
{
    if (c->video_sink == nullptr || c->video_sink->element == nullptr) return;
    g_autoptr(GstPad) pad = gst_element_get_static_pad(c->video_sink->element, "sink");
    if (pad == nullptr) return;
    c->counted = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_picture, c, nullptr) != 0 ? 1 : 0;
}

// The picture controls go back to the middle: a sink that balances itself
// sets them in the X server's or the device's port, where they outlast
// the pipeline.
void reset_color_balance(RavkConsumer *c)
{
    RavkNode *target = c->color_balance;
    if (target == nullptr && c->video_sink != nullptr &&
        (c->video_sink->kind == RAVK_SINK_XV_IMAGE || c->video_sink->kind == RAVK_SINK_V4L2))
        target = c->video_sink;
    if (target == nullptr) return;
    const RavkColorBalanceValue middle = {0, 0, 100, 50}, hue = {0, -50, 50, 0};
    for (const char *channel : {"BRIGHTNESS", "CONTRAST", "SATURATION"})
        ravk_node_set_color_balance(target, channel, &middle);
    ravk_node_set_color_balance(target, "HUE", &hue);
}

void stop_steps(RavkConsumer *c)
{
    if (c->pipeline != nullptr && (c->config.video_options & 1)) reset_color_balance(c);
    if (c->pipeline != nullptr) ravk_node_stop(c->pipeline);
}

}  // namespace

bool ravk_consumer_counts(const RavkConsumer *c, uint32_t stream, RavkConsumerCounts *counts)
{
    if (c == nullptr || stream > 1 || counts == nullptr) return false;
    const RavkConsumerFlow &f = stream == 0 ? c->audio : c->video;
    counts->received = f.source != nullptr ? f.source->pushed_count.load() : 0;
    counts->late = f.late_frames.load();
    counts->realigned = f.realigned.load();
    counts->played = f.played.load();
    counts->dropped_late = f.dropped_late.load();
    counts->too_old_at_start = f.too_old_at_start.load();
    counts->overflowed = f.overflowed.load();
    counts->pauses = f.pauses.load();
    counts->bad_timestamps = f.bad_timestamps.load();
    return true;
}

uint64_t ravk_consumer_pictures_shown(const RavkConsumer *c, uint64_t *dropped)
{
    if (dropped != nullptr) *dropped = 0;
    if (c == nullptr || c->video_sink == nullptr || c->video_sink->element == nullptr ||
        !GST_IS_BASE_SINK(c->video_sink->element))
        return UINT64_MAX;
    g_autoptr(GstStructure) stats = gst_base_sink_get_stats(GST_BASE_SINK(c->video_sink->element));
    if (stats == nullptr) return UINT64_MAX;
    guint64 rendered = 0, lost = 0;
    const bool read = gst_structure_get_uint64(stats, "rendered", &rendered) != 0;
    if (gst_structure_get_uint64(stats, "dropped", &lost) && dropped != nullptr) *dropped = lost;
    return read ? rendered : UINT64_MAX;
}

RavkNode *ravk_audio_sink_node_new(uint32_t backend)
{
    static const struct {
        uint32_t backend;
        uint32_t kind;
        const char *factory;
    } kSinks[] = {
        {RAVK_AUDIO_BACKEND_GSTREAMER, RAVK_SINK_AUTOAUDIO, "autoaudiosink"},
        {RAVK_AUDIO_BACKEND_WASAPI, RAVK_SINK_WASAPI, "wasapisink"},
        {RAVK_AUDIO_BACKEND_WASAPI2, RAVK_SINK_WASAPI2, "wasapi2sink"},
        {RAVK_AUDIO_BACKEND_OSX, RAVK_SINK_OSXAUDIO, "osxaudiosink"},
        {RAVK_AUDIO_BACKEND_OPENSLES, RAVK_SINK_OPENSLES, "openslessink"},
        {RAVK_AUDIO_BACKEND_PULSE, RAVK_SINK_PULSE, "pulsesink"},
        {RAVK_AUDIO_BACKEND_PIPEWIRE, RAVK_SINK_PIPEWIRE_AUDIO, "pipewiresink"},
    };
    uint32_t kind = 0;
    const char *factory = RAVK_UNKNOWN_ELEMENT;
    for (const auto &row : kSinks)
        if (row.backend == backend) kind = row.kind, factory = row.factory;
    return ravk_node_new(nullptr, RAVK_NODE_PREVIEW_SINK, kind, RAVK_MEDIA_AUDIO, 1, factory, "audio_preview_sink",
                         nullptr, 0, nullptr, nullptr, nullptr, backend, 1);
}

bool ravk_consumer_arrival_lateness(GstPad *pad, GstBuffer *buffer, GstElement *element, int64_t *lateness,
                                    int64_t *running_now)
{
    if (element == nullptr || !GST_IS_BASE_SINK(element)) return false;
    auto *sink = GST_BASE_SINK(element);
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return false;
    guint64 running = GST_CLOCK_TIME_NONE;
    {
        g_autoptr(GstEvent) event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
        if (event == nullptr) return false;
        const GstSegment *segment = nullptr;
        gst_event_parse_segment(event, &segment);
        if (segment->format == GST_FORMAT_TIME)
            running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    }
    const GstClockTime now = gst_element_get_current_running_time(GST_ELEMENT(sink));
    if (!GST_CLOCK_TIME_IS_VALID(running) || !GST_CLOCK_TIME_IS_VALID(now)) return false;
    *lateness = sat_sub(sat_sub(int64_t(now), int64_t(running)), int64_t(gst_base_sink_get_latency(sink)));
    if (running_now != nullptr) *running_now = int64_t(now);
    return true;
}

uint64_t ravk_consumer_frames_in(int64_t duration_ns, uint32_t rate_num, uint32_t rate_den)
{
    if (!term_valid(rate_num) || !term_valid(rate_den)) rate_num = 60, rate_den = 1;
    return uint64_t(duration_ns) * rate_num / (uint64_t(rate_den) * 1000000000ull);
}

uint64_t ravk_consumer_create(const RavkConsumerConfig *config)
{
    if (config == nullptr || !media_valid(config->media)) return UINT64_MAX;
    RavkConsumer *c = nullptr;
    const uint64_t handle = ravk_pipeline_detail::create(RAVK_ROLE_CONSUMER, *config, ravk_consumer_destroy, &c);
    if (handle == 0) return 0;
    c->video.stream = 1;
    c->audio.media = c->video.media = config->media;
    init_flow(&c->video, c->config.video_latency);
    if (c->config.audio_latency < RAVK_CONSUMER_MIN_LATENCY) c->config.audio_latency = RAVK_CONSUMER_MIN_LATENCY;
    if (c->config.video_latency < RAVK_CONSUMER_MIN_LATENCY) c->config.video_latency = RAVK_CONSUMER_MIN_LATENCY;
    // The audio sink starts at its latency as raised and never goes below.
    init_flow(&c->audio, c->config.audio_latency);
    const int64_t la = c->config.audio_latency, lv = c->config.video_latency;
    c->audio.resume_level = uint64_t((la + 700 * kMs + kSoundServerSlack) / kAudioBuffer);
    c->audio.capacity = uint64_t((la + 1000 * kMs + kSoundServerSlack) / kAudioBuffer);
    c->audio.capacity_bytes = bytes_in(la + 1000 * kMs + kSoundServerSlack, kLargestSoundRate);
    const uint32_t rn = c->config.rate_num, rd = c->config.rate_den;
    c->video.lag_limit = lv + 200 * kMs;
    c->video.resume_level = ravk_consumer_frames_in(lv + 700 * kMs, rn, rd);
    c->video.overflow_level = ravk_consumer_frames_in(lv + 800 * kMs, rn, rd);
    c->video.target_level = ravk_consumer_frames_in(lv, rn, rd);
    c->video.capacity = ravk_consumer_frames_in(lv + 1000 * kMs, rn, rd);
    c->video.capacity_bytes = bytes_in(lv + 1000 * kMs, kLargestPictureRate);

    bool ok = ravk_pipeline_detail::pipeline_start("consumer", config->media, handle, ravk_consumer_bus_handler,
                                                    &c->pipeline, &c->bus);
    ok = ok && (!(config->media & RAVK_MEDIA_AUDIO) || ravk_branch_append(&c->branches, 0) != nullptr);
    ok = ok && (!(config->media & RAVK_MEDIA_VIDEO) || ravk_branch_append(&c->branches, 1) != nullptr);
    ok = ok && (!(config->media & RAVK_MEDIA_MUXED) ||
                (ravk_branch_append(&c->branches, 2) != nullptr && build_muxed(c) == 0));
    ok = ok && (!(config->media & RAVK_MEDIA_VIDEO) || build_video(c) == 0);
    ok = ok && (!(config->media & RAVK_MEDIA_AUDIO) || build_audio(c) == 0);
    ok = ok && ravk_branches_finish(c->pipeline, &c->branches, on_replaced, c) == 0;
    ok = ok && watch_sink(c->video_sink, c->video_decoder, &c->video);
    // Sound that reaches its sink late is dropped there, not played late: on
    // a busy machine every sample came late and the viewer heard nothing.
    ok = ok && watch_sink(c->audio_sink, c->audio_decoder, &c->audio);
    if (ok) count_pictures(c);
    if (!ok) {
        core_handle_release(pipelines(), handle);
        return 0;
    }
    return handle;
}

int ravk_consumer_stop(uint64_t handle)
{
    return ravk_pipeline_detail::stop<RavkConsumer>(handle, RAVK_ROLE_CONSUMER, ravk_pipeline_stop, stop_steps);
}

namespace {

void count_overflow(const RavkConsumer *c, RavkConsumerFlow *f, uint64_t level)
{
    f->overflowed.fetch_add(1);
    if (f->stream != 0) return;
    const uint64_t bytes = f->source != nullptr && GST_IS_APP_SRC(f->source->element)
                               ? gst_app_src_get_current_level_bytes(GST_APP_SRC(f->source->element))
                               : 0;
    static CoreLogLimit limit;
    core_log_limited(&limit, CORE_LOG_WARN, "consumer",
                     "pipeline %08X: sound dropped, %llu frames (%llu bytes) wait to play (%llu dropped so far)",
                     c->config.media, static_cast<unsigned long long>(level), static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(f->overflowed.load()));
}

}  // namespace

bool ravk_consumer_anchor(RavkConsumerFlow *f, RavkMediaFlags media, int64_t pts, int64_t running)
{
    if (pts == -1) {
        f->bad_timestamps.fetch_add(1);
        static CoreLogLimit limit;
        core_log_limited(&limit, CORE_LOG_WARN, "consumer",
                         "pipeline %08X: a %s frame without a time dropped (%llu so far)", media,
                         f->stream == 0 ? "sound" : "picture",
                         static_cast<unsigned long long>(f->bad_timestamps.load()));
        return false;
    }
    // The pipeline has been playing since before the first frame came: a
    // stream that started at 0 would be late by that wait for good, and
    // the audio sink drops late samples. It starts at the pipeline's
    // running time instead.
    if (f->first_timestamp == -1) f->first_timestamp = sat_sub(pts, running);
    return true;
}

int64_t ravk_consumer_retime(RavkConsumerFlow *f, RavkMediaFlags media, int64_t pts, int64_t now, uint64_t now_ms,
                             int64_t step, uint32_t *flags)
{
    // A restarted sender starts its clock again: a timestamp that goes
    // backwards re-anchors the stream one step after the last frame, so
    // the sinks keep seeing time move forward.
    int64_t relative;
    if (f->last_timestamp != -1 && pts < f->last_timestamp) {
        relative = sat_add(f->last_relative, step);
        f->first_timestamp = sat_sub(pts, relative);
    } else {
        relative = sat_sub(pts, f->first_timestamp);
    }
    const FlowClock clock = {now, now_ms};
    // Sound keeps its timestamps: taking time off them would cut samples;
    // it is only re-timed when it keeps coming too late.
    if (f->stream == 1) relative = catch_up(clock, f, relative, step);
    else relative = realign_late(media, f, clock, pts, relative, flags);
    // How late the frame came, for the sink's offset probe.
    const int64_t late = sat_sub(clock.now, relative);
    int64_t latest = f->latest_push.load();
    while (late > latest && !f->latest_push.compare_exchange_weak(latest, late)) {
    }
    return relative;
}

int ravk_consumer_push_live(RavkConsumer *c, uint32_t stream, const RavkSample *frames)
{
    if (c == nullptr || stream > 1 || c->pipeline == nullptr) return -1;
    RavkConsumerFlow *f = stream == 0 ? &c->audio : &c->video;
    if (f->source == nullptr || ravk_node_get_state(f->source) != 4) return -1;
    // A malformed chain is refused whole, before anything is pushed.
    uint32_t count = 0;
    for (const RavkSample *s = frames; s != nullptr; s = s->next)
        if (++count > RAVK_CONSUMER_MAX_FRAMES || (s->data == nullptr && s->size != 0)) return -1;
    const int64_t step = stream == 0 ? kAudioBuffer
                         : term_valid(c->config.rate_num) && term_valid(c->config.rate_den)
                             ? int64_t(1000000000ull * c->config.rate_den / c->config.rate_num)
                             : int64_t(1000000000ll / 60);
    note_arrival(c, f);
    int result = 0;
    for (const RavkSample *s = frames; s != nullptr; s = s->next) {
        RavkSample copy = *s;
        copy.next = nullptr;
        if (f->not_accepted) copy.flags |= RAVK_SAMPLE_DISCONT;
        if (!(copy.flags & RAVK_SAMPLE_PTS)) {
            f->not_accepted = 1;
            return -1;
        }
        if (copy.flags & RAVK_SAMPLE_DISCONT) f->waiting_for_key = 1;
        if (copy.flags & RAVK_SAMPLE_KEY) f->waiting_for_key = 0;
        // A frame whose timestamp says none goes, as one too many for the
        // queue does: what follows waits for a key frame.
        if (!ravk_consumer_anchor(f, c->config.media, copy.pts, running_time(c))) {
            f->not_accepted = 1;
            result = 0;
            continue;
        }
        uint64_t level = level_of(f->source);
        if (f->congested && level < f->resume_level) f->congested = 0;
        if (f->waiting_for_key || f->congested) {
            if (f->congested) count_overflow(c, f, level);
            f->not_accepted = 1;
            result = 0;
            continue;
        }
        const uint64_t pushed = f->source->pushed_count.load();
        level = level_of(f->source);
        const int64_t relative = ravk_consumer_retime(f, c->config.media, copy.pts, running_time(c),
                                                      core_clock_mono_ms(), step, &copy.flags);
        const int64_t own = copy.pts;
        copy.pts = relative;
        if (f->source->type != RAVK_NODE_BINARY_SOURCE) {
            f->not_accepted = 1;
            return -1;
        }
        void *user[2] = {f, nullptr};
        result = ravk_node_push_frame(f->source, 1, &copy, RAVK_FOURCC_NONE, nullptr, arm_statistics, user);
        if (result < 0) {
            f->not_accepted = 1;
            return result;
        }
        if (result > 0) {
            // Refused by the full queue: as good as dropped there. A queue
            // full by bytes holds few frames, so the next push finds it
            // uncongested by count and is refused, and counted, here.
            count_overflow(c, f, level);
            f->congested = 1;
            f->not_accepted = 1;
        } else {
            f->not_accepted = 0;
            f->last_timestamp = own;
            f->last_relative = relative;
        }
        if (stream == 1) statistics_step(c, relative, pushed, level);
    }
    return result;
}

int ravk_consumer_bus_handler(RavkBusThread *, const RavkBusMessage *message, void **user)
{
    auto *table = static_cast<CoreHandleTable *>(user[0]);
    const uint64_t handle = reinterpret_cast<uint64_t>(user[1]);
    const CoreHandleRef<RavkConsumer> ref(table, handle);
    RavkConsumer *c = ref.get();
    if (c == nullptr) return -1;
    auto from = [&](RavkNode *n) { return n != nullptr && message->source == GST_OBJECT(n->element); };
    switch (message->code) {
    case RAVK_BUS_ERROR: {
        c->ended = 1;
        core_log(CORE_LOG_WARN, "consumer", "pipeline %08X%s: %s", c->config.media,
                 c->starting.load() != 0 ? " (while starting)" : "", message->text != nullptr ? message->text : "?");
        if (c->state == RAVK_STATE_STOPPED || c->starting.load() != 0) break;
        uint32_t part = RAVK_PART_NONE;
        if (from(c->audio.source) || from(c->video.source)) part = RAVK_PART_SOURCE;
        else if (from(c->audio_decoder) || from(c->video_decoder)) part = RAVK_PART_DECODER;
        else if (from(c->audio_sink) || from(c->video_sink)) part = RAVK_PART_SINK;
        const RavkErrorEvent event = {RAVK_ROLE_CONSUMER, c->config.media, part};
        post(c, RAVK_EVENT_ERROR, &event, sizeof(event));
        break;
    }
    case RAVK_BUS_WARNING:
        if (c->state != RAVK_STATE_STOPPED) {
            const RavkWarningEvent event = {RAVK_ROLE_CONSUMER, c->config.media, 0};
            post(c, RAVK_EVENT_WARNING, &event, sizeof(event));
        }
        break;
    case RAVK_BUS_EOS: {
        c->ended = 1;
        const RavkStateEvent event = {RAVK_ROLE_CONSUMER};
        post(c, RAVK_EVENT_STATE, &event, sizeof(event));
        break;
    }
    case RAVK_BUS_QOS: {
        const RavkQosEvent event = {RAVK_ROLE_CONSUMER, 0, static_cast<const RavkQosInfo *>(message->payload)->jitter};
        post(c, RAVK_EVENT_QOS, &event, sizeof(event));
        break;
    }
    case RAVK_BUS_TAG: {
        const uint32_t code = *static_cast<const uint32_t *>(message->payload);
        for (int video = 0; video < 2; ++video) {
            RavkNode *sink = video ? c->video_sink : c->audio_sink;
            uint32_t *last = video ? &c->video_orientation : &c->audio_orientation;
            if (!from(sink)) continue;
            if (code != *last) {
                RavkOrientationEvent event = {RAVK_ROLE_CONSUMER, video ? c->config.video_stream : c->config.audio_stream,
                                              code};
                post(c, RAVK_EVENT_ORIENTATION, &event, sizeof(event));
            }
            *last = code;
        }
        break;
    }
    default: break;
    }
    return 0;
}

void ravk_consumer_destroy(CoreHandleTable *, void *object, uint64_t)
{
    auto *c = static_cast<RavkConsumer *>(object);
    ravk_pipeline_detail::pipeline_teardown(&c->pipeline, &c->branches, &c->bus);
}
