#include "ravelkit/provider.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>


#include "core/handle.h"
#include "core/log.h"
#include "core/values.h"
#include "ravelkit/cast_keeper.h"
#include "ravelkit/codecs.h"
#include "ravelkit/consumer.h"
#include "ravelkit/datapath.h"
#include "ravelkit/elements.h"
#include "ravelkit/linux_values.h"
#include "ravelkit/pipeline_internal.h"
#include "ravelkit/presets.h"
#include "ravelkit/source.h"

namespace
{

using ravk_pipeline_detail::append;
using ravk_pipeline_detail::append_kept;
using ravk_pipeline_detail::insert_after;
using ravk_pipeline_detail::insert_before;
using ravk_pipeline_detail::memory_name;
using ravk_pipeline_detail::pipelines;

bool term_valid(uint32_t v) { return v != 0 && v != UINT32_MAX; }
bool rate_valid(const RavkFraction &f) { return term_valid(f.numerator) && term_valid(f.denominator); }

bool stream_name_set(const CoreName &name)
{
    if (core_name_is_empty(&name)) return false;
    CoreName plain, split;
    core_name_format(&plain, "stream.%08X", 0xFFFFFFFFu);
    core_name_format(&split, "split.stream.%08X", 0xFFFFFFFFu);
    return std::memcmp(name.key, plain.key, sizeof(name.key)) != 0 &&
           std::memcmp(name.key, split.key, sizeof(name.key)) != 0;
}

// The device node of an id, held for the caller's scope.
CoreHandleRef<RavkDeviceNode> device_acquire(RavkDeviceList *list, const CoreName &id)
{
    const uint64_t handle = list != nullptr ? ravk_device_list_find(list, &id, 1) : 0;
    return CoreHandleRef<RavkDeviceNode>(core_handle_tables[CORE_HANDLES_DEVICES], handle);
}

template <typename T>
bool device_attribute(RavkDeviceList *list, const CoreName &id, uint32_t attribute,
                      T *out)
{
    const CoreHandleRef<RavkDeviceNode> node = device_acquire(list, id);
    if (!node) return false;
    RavkSourceDescriptor *d = ravk_device_node_desc(node.get(), -1);
    return d != nullptr && node->ops.get_attribute(d, attribute, out, sizeof(T)) == 0;
}

bool config_valid(const RavkProviderConfig *c)
{
    if (c->media == 0) return false;
    if (c->media & RAVK_MEDIA_UNCHECKED) return true;
    uint32_t container = ravk_media_container(c->media);
    if ((c->media & RAVK_MEDIA_MUXED) && (container < 1 || container > 7)) return false;
    if (c->media & RAVK_MEDIA_AUDIO) {
        if (!device_acquire(c->audio.devices, c->audio.device)) return false;
        if (stream_name_set(c->audio.stream)) {
            uint32_t codec = ravk_media_audio_codec(c->media);
            RavkAudioFormat device = {};
            if (codec < 1 || codec > 6 || !core_audio_format_complete(&c->audio.format.audio) ||
                !device_attribute(c->audio.devices, c->audio.device, RAVK_ATTR_AUDIO_FORMAT, &device) ||
                !core_audio_format_complete(&device))
                return false;
        }
    }
    if (c->media & RAVK_MEDIA_VIDEO) {
        if (!device_acquire(c->video.devices, c->video.device)) return false;
        if (!stream_name_set(c->video.stream)) return true;
        uint32_t codec = ravk_media_video_codec(c->media);
        CoreVideoMode device = {};
        if (codec < 1 || codec > 8 || !core_video_mode_complete(&c->video.format.video) ||
            !device_attribute(c->video.devices, c->video.device, RAVK_ATTR_VIDEO_MODE, &device) ||
            !core_video_mode_complete(&device))
            return false;
    }
    return true;
}

CoreHandleRef<RavkProvider> acquire(void **user)
{
    return CoreHandleRef<RavkProvider>(static_cast<CoreHandleTable *>(user[0]), reinterpret_cast<uint64_t>(user[1]));
}

int post_samples(RavkProvider *p, const RavkSampleBatchHeader *header, RavkSample *first, uint64_t total)
{
    uint64_t length = total;
    return ravk_pipeline_event_post(&p->channel, RAVK_EVENT_SAMPLES, header, sizeof(*header), first, &length);
}

// Posts the collected chain and empties the batch. The headers sit at
// arbitrary offsets of the byte buffer, so they are read and written with
// memcpy.
void batch_flush(RavkProvider *p, RavkSampleBatch *batch)
{
    if (batch->buffer == nullptr || batch->used == 0) return;
    RavkSample last;
    std::memcpy(&last, batch->buffer + batch->last, sizeof(last));
    last.next = nullptr;
    std::memcpy(batch->buffer + batch->last, &last, sizeof(last));
    post_samples(p, &batch->header, reinterpret_cast<RavkSample *>(batch->buffer), batch->used);
    batch->used = 0;
}

void batch_append(RavkSampleBatch *batch, const RavkSample *sample)
{
    uint8_t *at = batch->buffer + batch->used;
    RavkSample header = *sample;
    header.data = at + sizeof(RavkSample);
    header.next = reinterpret_cast<RavkSample *>(at + sizeof(RavkSample) + sample->size);
    std::memcpy(at, &header, sizeof(header));
    if (sample->size != 0) std::memcpy(at + sizeof(RavkSample), sample->data, sample->size);
    batch->last = batch->used;
    batch->used += sizeof(RavkSample) + sample->size;
}

uint32_t value_entry(const char *name, uint32_t index)
{
    CoreValueList *list = core_process_valuelist(1);
    uint32_t value = 0;
    uint64_t size = 0;
    if (list == nullptr || core_valuelist_get(list, name, index, nullptr, &value, sizeof(value), &size) != 0 ||
        size != sizeof(value))
        return 0;
    return value;
}

// The queue's "leaky" value that drops the oldest buffer.
constexpr int kLeakyDownstream = 2;

RavkNode *live_queue(RavkMediaFlags media, int32_t index, const char *name, int64_t max_buffers, int leaky)
{
    RavkNode *q = ravk_node_new_by_type(RAVK_NODE_LIVE_QUEUE, media, index, name, nullptr, 1, 1);
    if (q == nullptr) return nullptr;
    if (max_buffers >= 0) ravk_node_add_property(q, RAVK_PROPS_ELEMENT, ravk_property_new_uint("max-size-buffers", uint32_t(max_buffers)));
    if (leaky >= 0) ravk_node_add_property(q, RAVK_PROPS_ELEMENT, ravk_property_new_int("leaky", leaky));
    return q;
}

RavkBranch *branch_of(RavkProvider *p, uint32_t kind) { return ravk_pipeline_detail::branch_of(&p->branches, kind); }

// The source node of a device; fills the node type, FourCC and (video) the
// backend and class of its preferred descriptor.
RavkNode *source_node(RavkDeviceList *list, const CoreName &id, int32_t *node_type, uint32_t *fourcc,
                      int32_t *backend, uint32_t *device_class)
{
    const CoreHandleRef<RavkDeviceNode> device = device_acquire(list, id);
    if (!device) return nullptr;
    RavkSourceDescriptor *d = ravk_device_node_desc(device.get(), -1);
    RavkNode *node = nullptr;
    if (d != nullptr && device->ops.get_node_type(d, node_type) == 0 && device->ops.get_fourcc(d, fourcc) == 0 &&
        (backend == nullptr || device->ops.get_video_backend(d, backend) == 0) &&
        (device_class == nullptr || device->ops.get_class(d, device_class) == 0))
        node = ravk_node_new_from_source(device.get());
    return node;
}

RavkNode *app_sink(RavkProvider *p, RavkMediaFlags media, int32_t index)
{
    RavkNode *sink = ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, media, index, nullptr, nullptr, 1, 1);
    if (sink == nullptr) return nullptr;
    void *user[2] = {pipelines(), reinterpret_cast<void *>(p->handle)};
    if (ravk_node_set_sample_callback(sink, ravk_provider_on_sample, user) != 0) ravk_node_free(&sink);
    return sink;
}

// The end of an encoding branch: a queue the muxer is linked to once every
// branch is assembled, else the app sink that posts the branch's samples.
bool append_branch_end(RavkProvider *p, RavkBranch *branch, RavkMediaFlags media, int32_t index,
                       RavkNode **app_sink_slot)
{
    if (p->config.media & RAVK_MEDIA_MUXED) return append(branch, live_queue(media, index, nullptr, -1, -1));
    return append_kept(branch, app_sink(p, media, index), app_sink_slot);
}

// The local preview: a tee (when an encoding path follows it) that feeds
// the preview sink on index 1 and the encoding path on index 2, each behind
// the queue the assembly gives a tee. The preview shows what is captured as
// it comes, so its sink does not wait for the clock.
bool append_preview(RavkProvider *p, RavkBranch *branch, RavkMediaFlags media, bool tee, RavkNode *source,
                    int32_t video_backend)
{
    const bool video = (media & RAVK_MEDIA_VIDEO) != 0;
    if (tee && !append(branch, ravk_node_new_by_type(RAVK_NODE_TEE, media, 1, nullptr, nullptr, 1, 1))) return false;
    const uint32_t backend = value_entry(video ? "frmwrk.vid.prov.pipe" : "frmwrk.aud.prov.pipe", 0);
    if (backend == 0) return false;
    RavkNode *sink = video ? ravk_video_sink_node_new(int32_t(backend)) : ravk_audio_sink_node_new(backend);
    if (sink == nullptr) return false;
    ravk_node_add_property(sink, RAVK_PROPS_ELEMENT, ravk_property_new_boolean("sync", 0));
    // Video sinks learn the formats they draw only from their window system
    // (ximagesink's template takes any), so video always gets a converter;
    // it passes buffers through when the formats agree.
    const int link = video ? 0 : ravk_node_can_link(source, sink, nullptr);
    if (link == -1) {
        ravk_node_free(&sink);
        return false;
    }
    if (link == 0) {
        RavkNode *convert = video ? ravk_node_new_color_convert(media, nullptr, "preview_convert", video_backend, 1)
                                  : ravk_node_new_audio_convert(media, "preview_convert", 1);
        if (!append(branch, convert)) {
            ravk_node_free(&sink);
            return false;
        }
    }
    if (!append(branch, sink)) return false;
    p->preview_sink = sink;
    return true;
}

int build_audio(RavkProvider *p, uint64_t bitrate)
{
    RavkBranch *branch = branch_of(p, 0);
    const RavkProviderAudioStream &s = p->config.audio;
    RavkMediaFlags media = ravk_pipeline_detail::audio_part(p->config.media);
    const bool preview = (s.options & RAVK_STREAM_PREVIEW) != 0;
    const bool muxed = (p->config.media & RAVK_MEDIA_MUXED) != 0;
    int32_t index = preview ? 2 : 1;

    int32_t type = 0;
    RavkNode *source = source_node(s.devices, s.device, &type, &p->audio_source_fourcc, nullptr, nullptr);
    if (source == nullptr) return -1;
    if (type == RAVK_NODE_BINARY_SOURCE) {
        p->audio_app_source = source;
        source->flow_flags = (s.options & RAVK_STREAM_FLOW_CONTROL) ? 3 : 0;
    }
    p->audio_source = source;
    if (!append(branch, source)) return -1;
    if (type != RAVK_NODE_BINARY_SOURCE && !append(branch, live_queue(media, 1, "audio_source_queue", 50, -1)))
        return -1;
    if (preview && !append_preview(p, branch, media, s.encoder.direction != 0 || muxed, source, 0)) return -1;
    if (s.encoder.direction == 0) return 0;

    if (!append(branch, ravk_node_new_audio_resample(media, "resampler", index))) return -1;
    RavkChainElement *resampler = branch->chain.last;
    RavkAudioCodecSetup setup = {s.encoder, s.format};
    RavkNode *made = ravk_pipeline_detail::audio_codec_node(RAVK_NODE_ENCODER, media, index, &setup, "audio_encoder");
    if (!append_kept(branch, made, &p->audio_encoder)) return -1;
    RavkNode *encoder = p->audio_encoder;
    if (ravk_node_bitrate_property(encoder, bitrate) != 0) return -1;
    if (!append(branch, live_queue(media, index, nullptr, 50, -1))) return -1;
    const int link = ravk_node_can_link(source, encoder, nullptr);
    if (link == -1) return -1;
    const uint32_t backend = source->audio_backend;
    if ((link == 0 || backend == RAVK_AUDIO_BACKEND_WASAPI || backend == RAVK_AUDIO_BACKEND_WASAPI2 ||
         backend == RAVK_AUDIO_BACKEND_PULSE || backend == RAVK_AUDIO_BACKEND_PIPEWIRE) &&
        !insert_after(branch, resampler, ravk_node_new_audio_convert(media, "convert", index)))
        return -1;
    return append_branch_end(p, branch, media, index, &p->audio_app_sink) ? 0 : -1;
}

// Width and height of a node's caps text (its own or its caps companion's).
CoreFrameSize caps_size(const RavkNode *node)
{
    CoreFrameSize size = {};
    const char *text = node->caps;
    for (const RavkNode *c = node->companions_first; text[0] == 0 && c != nullptr; c = c->next) text = c->caps;
    g_autoptr(GstCaps) caps = text[0] != 0 ? gst_caps_from_string(text) : nullptr;
    if (caps == nullptr) return size;
    if (gst_caps_get_size(caps) > 0) {
        const GstStructure *st = gst_caps_get_structure(caps, 0);
        int width = 0, height = 0;
        if (gst_structure_get_int(st, "width", &width) && gst_structure_get_int(st, "height", &height) && width > 0 &&
            height > 0)
            size = {uint32_t(width), uint32_t(height)};
    }
    return size;
}

int32_t processing_backend(RavkNode *source)
{
    uint32_t entry0 = value_entry("frmwrk.vid.prov.proc", 0), entry1 = value_entry("frmwrk.vid.prov.proc", 1);
    if (entry0 == 0 || entry1 == 0) return -1;
    if (ravk_node_caps_is_any(source, RAVK_SIDE_SOURCE) == 0) {
        for (uint32_t kind : ravk_pipeline_detail::kMemoryBackends) {
            if (!ravk_pipeline_detail::offers_memory(source, kind)) continue;
            if (entry0 == kind) return int32_t(entry0);
            if (entry1 == kind) return int32_t(entry1);
        }
    }
    auto memory = [](uint32_t v) { return memory_name(v) != nullptr; };
    if (!memory(entry0)) return int32_t(entry0);
    if (!memory(entry1)) return int32_t(entry1);
    return int32_t(entry0);
}

// The libyuv scaler and converters before the encoder size their work
// buffers for the wider of the two formats and may write into the caller's
// buffers.
void libyuv_properties(RavkProvider *p, RavkBranch *branch, RavkNode *encoder)
{
    const uint32_t source_bits = core_frame_bpp(p->video_source_fourcc);
    const uint32_t encoder_bits = core_frame_bpp(p->config.video.encoder.input);
    const uint32_t bits = source_bits > encoder_bits ? source_bits : encoder_bits;
    const RavkProviderConfig &c = p->config;
    const bool buffers = c.buffer1 != nullptr && c.buffer2 != nullptr && c.buffer1_size != 0 && c.buffer2_size != 0;
    for (RavkChainElement *e = branch->chain.first; e != nullptr && e->node != encoder; e = e->next) {
        RavkNode *n = e->node;
        if (n->type != RAVK_NODE_FILTER || std::strcmp(n->factory_name, "libyuv") != 0) continue;
        if (bits >= 12 && bits <= 32) ravk_node_add_property(n, RAVK_PROPS_ELEMENT, ravk_property_new_uint("bits", bits));
        if (buffers) {
            ravk_node_add_property(n, RAVK_PROPS_ELEMENT, ravk_property_new_pointer("buffer1", c.buffer1));
            ravk_node_add_property(n, RAVK_PROPS_ELEMENT, ravk_property_new_pointer("buffer2", c.buffer2));
            ravk_node_add_property(n, RAVK_PROPS_ELEMENT, ravk_property_new_uint64("size1", c.buffer1_size));
            ravk_node_add_property(n, RAVK_PROPS_ELEMENT, ravk_property_new_uint64("size2", c.buffer2_size));
        }
    }
}

// What the steps of building the video branch hand on to the later ones.
struct VideoBuild {
    RavkProvider *p;
    RavkBranch *branch;
    RavkMediaFlags media;
    int32_t index;  // behind a preview's tee 2, else 1
    int32_t proc;   // the processing backend
    RavkNode *source;
    int32_t source_backend;
    uint32_t device_class;
    RavkNode *parser;  // the raw parser that cuts padded buffers, if any
    RavkNode *scaler;
    RavkChainElement *scaler_at;
    RavkNode *encoder;
    RavkChainElement *encoder_at;
};

// The device's visible (at its scale), padded and buffer modes, and the
// mode to encode.
bool read_video_modes(RavkProvider *p)
{
    const RavkProviderVideoStream &s = p->config.video;
    CoreHandleRef<RavkDeviceNode> device = device_acquire(s.devices, s.device);
    if (!device) return false;
    RavkSourceDescriptor *d = ravk_device_node_desc(device.get(), -1);
    double scale = 0;
    bool ok = d != nullptr &&
              device->ops.get_attribute(d, RAVK_ATTR_VIDEO_MODE, &p->visible_mode, sizeof(CoreVideoMode)) == 0 &&
              device->ops.get_attribute(d, RAVK_ATTR_SCALE, &scale, sizeof(scale)) == 0;
    if (ok) {
        device->ops.get_attribute(d, RAVK_ATTR_MODE_A, &p->padded_mode, sizeof(CoreVideoMode));
        device->ops.get_attribute(d, RAVK_ATTR_MODE_B, &p->buffer_mode, sizeof(CoreVideoMode));
    }
    device.reset();
    if (!ok) return false;
    if (scale != 1.0 && scale != 0.0) {
        p->visible_mode.width = uint32_t(p->visible_mode.width * scale);
        p->visible_mode.height = uint32_t(p->visible_mode.height * scale);
    }
    p->encode_mode = s.format.video;
    return core_video_mode_complete(&p->encode_mode);
}

// A screen capture draws the pointer, and where it can the clicks, as the
// configuration asks; each backend names that property its own way.
void show_pointer(RavkProvider *p, RavkNode *source, int32_t backend)
{
    const char *cursor = backend == RAVK_BACKEND_AVF     ? "capture-screen-cursor"
                         : backend == RAVK_BACKEND_X11   ? "show-pointer"
                         : backend == RAVK_BACKEND_D3D11 ? "show-cursor"
                         : backend == RAVK_BACKEND_D3D9  ? "cursor"
                                                         : nullptr;
    if (cursor != nullptr)
        ravk_node_add_property(source, RAVK_PROPS_ELEMENT,
                               ravk_property_new_boolean(cursor, p->config.show_cursor != 0));
    if (backend == RAVK_BACKEND_AVF)
        ravk_node_add_property(source, RAVK_PROPS_ELEMENT,
                               ravk_property_new_boolean("capture-screen-mouse-clicks", p->config.show_clicks != 0));
}

// The capture source, and behind a device's source its queue. An app-fed
// source's caps name the layout of the frames the application pushes.
bool append_video_source(VideoBuild *b)
{
    RavkProvider *p = b->p;
    const RavkProviderVideoStream &s = p->config.video;
    int32_t type = 0;
    b->source = source_node(s.devices, s.device, &type, &p->video_source_fourcc, &b->source_backend, &b->device_class);
    if (b->source == nullptr) return false;
    if (type == RAVK_NODE_BINARY_SOURCE) {
        p->video_app_source = b->source;
        if (s.options & RAVK_STREAM_FLOW_CONTROL) b->source->flow_flags = 3;
        p->feed_size = caps_size(b->source);
    }
    p->video_source = b->source;
    if (!append(b->branch, b->source)) return false;
    // One frame, and the oldest leaks: a live picture gains nothing from a
    // frame that waited while the encoder was busy. A queue that keeps its
    // frames and drops new ones (leaky upstream, the live queue's default)
    // hands the encoder pictures one or two frames old.
    if (type != RAVK_NODE_BINARY_SOURCE &&
        !append(b->branch, live_queue(b->media, 1, "video_source_queue", 1, kLeakyDownstream)))
        return false;
    return true;
}


// A capture source of fixed rate (ximagesrc is asked for the screen
// record's 60 Hz) grabs no faster than the stream's rate: the live rate
// never passes more than that, and each grab above it holds the X server
// and copies the whole screen for a frame the live rate then drops, which
// the playback on the same server pays for. The caps filter behind the
// source is lowered to the stream's rate; a rate at or below it is kept.
void cap_capture_rate(RavkNode *source, const CoreVideoMode &stream)
{
    if (stream.rate_num == 0 || stream.rate_den == 0 || stream.rate_num > G_MAXINT || stream.rate_den > G_MAXINT)
        return;
    RavkNode *filter = source->companions_first;
    while (filter != nullptr && filter->type != RAVK_NODE_CAPSFILTER) filter = filter->next;
    if (filter == nullptr || filter->element == nullptr) return;
    g_autoptr(GstCaps) caps = gst_caps_from_string(filter->caps);
    int n = 0, d = 0;
    if (caps == nullptr || gst_caps_get_size(caps) != 1 ||
        !gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d) || n <= 0 || d <= 0 ||
        uint64_t(n) * stream.rate_den <= uint64_t(stream.rate_num) * uint64_t(d))
        return;
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, int(stream.rate_num), int(stream.rate_den), nullptr);
    g_autofree gchar *text = gst_caps_to_string(caps);
    if (std::strlen(text) >= sizeof(filter->caps)) return;
    std::snprintf(filter->caps, sizeof(filter->caps), "%s", text);
    std::snprintf(source->caps, sizeof(source->caps), "%s", text);
    g_object_set(filter->element, "caps", caps, nullptr);
}


// Probe mode ends the branch in an app sink that reports the negotiated
// raw format, behind a converter to the processing backend.
int append_probe_sink(VideoBuild *b)
{
    RavkProvider *p = b->p;
    if (!append(b->branch, ravk_node_new_color_convert(b->media, nullptr, "inter", b->proc, 1))) return -1;
    p->video_app_sink = ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, b->media, 1, nullptr, nullptr, 1, 1);
    if (!append_kept(b->branch, p->video_app_sink, &p->video_app_sink)) return -1;
    void *user[2] = {pipelines(), reinterpret_cast<void *>(p->handle)};
    return ravk_node_set_caps_callback(p->video_app_sink, ravk_provider_on_caps, user);
}

// The desktop copies a screen cast only where the screen was redrawn, so a
// capture that starts on a still screen gets no frame until it changes. Its
// live rate takes the cast's current picture from the grant's watcher
// (cast_keeper.h) under the grant's key, and keeps its own frames there too.
void key_screen_cast(RavkNode *live_rate, RavkNode *source)
{
    const RavkProperty *fd = ravk_node_find_property(source, RAVK_PROPS_ELEMENT, "fd");
    const RavkProperty *path = ravk_node_find_property(source, RAVK_PROPS_ELEMENT, "path");
    char key[96];
    if (fd == nullptr || path == nullptr || !G_VALUE_HOLDS_INT(&fd->value) || !G_VALUE_HOLDS_STRING(&path->value) ||
        !ravk_screen_cast_key(g_value_get_int(&fd->value), g_value_get_string(&path->value), key, sizeof(key)))
        return;
    ravk_node_add_property(live_rate, RAVK_PROPS_ELEMENT, ravk_property_new_string("picture-key", key));
}

bool append_live_rate(VideoBuild *b, const RavkFraction &cap)
{
    RavkProvider *p = b->p;
    RavkNode *live_rate = ravk_node_new_live_rate(b->media, b->index, &p->config.minimum_rate, &cap);
    if (live_rate != nullptr && b->source_backend == RAVK_BACKEND_PIPEWIRE) key_screen_cast(live_rate, b->source);
    return append_kept(b->branch, live_rate, &p->live_rate);
}

// A device whose buffers are larger than the picture it shows (rows or
// planes padded for alignment) is cut to the visible size: by the
// processing backend when it crops, else by a raw parser that reads each
// buffer with the larger layout and hands on the visible part.
bool append_visible_cut(VideoBuild *b)
{
    RavkProvider *p = b->p;
    const CoreVideoMode &buffer = p->buffer_mode, &visible = p->visible_mode;
    if (!core_video_mode_complete(&buffer) || (buffer.width == visible.width && buffer.height == visible.height))
        return true;
    uint32_t features = ravk_video_feature(uint32_t(b->proc));
    if (features == RAVK_VIDEO_FEATURE_NONE) features = 0;
    const bool crops = (features & RAVK_VIDEO_FEATURE_CROP) != 0;
    char fourcc[5], caps[160];
    std::snprintf(caps, sizeof(caps), "video/x-raw, width=%u, height=%u, format=(string)%s", visible.width,
                  visible.height,
                  ravk_fourcc_text(b->proc == RAVK_BACKEND_LIBYUV && crops ? p->config.video.encoder.input
                                                                           : p->video_source_fourcc,
                                   fourcc));
    if (!crops) {
        const CoreFrameSize size = {buffer.width, buffer.height};
        b->parser = ravk_node_new_raw_parser(b->media, caps, b->index, &size, &visible, p->video_source_fourcc);
        return append(b->branch, b->parser);
    }
    // A buffer smaller than the picture gives a negative side, which the
    // crop maker refuses.
    const RavkCrop cut = {0, 0, int32_t(int64_t(buffer.width) - visible.width),
                          int32_t(int64_t(buffer.height) - visible.height)};
    return append(b->branch, ravk_node_new_crop(b->media, caps, b->proc, b->index, &cut));
}

// A padded mode is padded to before the encoder.
bool append_padding(VideoBuild *b)
{
    const CoreFrameSize size = {b->p->padded_mode.width, b->p->padded_mode.height};
    RavkChainElement *element = ravk_node_new_padding(b->media, b->index, &size);
    RavkNode *padding = element != nullptr ? element->node : nullptr;
    if (element != nullptr) element->node = nullptr;
    ravk_chain_element_free(&element);
    return append(b->branch, padding);
}

// A scaler when the encode size is neither the visible size nor, with
// padding, the padded size.
bool append_scaler(VideoBuild *b, bool padded)
{
    RavkProvider *p = b->p;
    const CoreVideoMode &encode = p->encode_mode;
    const bool encode_is_visible = encode.width == p->visible_mode.width && encode.height == p->visible_mode.height;
    const bool encode_is_padded = encode.width == p->padded_mode.width && encode.height == p->padded_mode.height;
    if (encode_is_visible && (!padded || encode_is_padded)) return true;
    const CoreFrameSize size = {encode.width, encode.height};
    b->scaler = ravk_node_new_scale(b->media, b->proc, &size,
                                    b->proc == RAVK_BACKEND_LIBYUV ? p->config.video.encoder.input : RAVK_FOURCC_NONE,
                                    b->index);
    if (!append(b->branch, b->scaler)) return false;
    b->scaler_at = b->branch->chain.last;
    return true;
}

// The encoder, its key frame interval and bitrate, and its output queue.
bool append_video_encoder(VideoBuild *b, uint64_t bitrate, const RavkFraction &cap)
{
    RavkProvider *p = b->p;
    RavkVideoCodecSetup setup = {p->config.video.encoder, p->config.video.format};
    RavkNode *made =
        ravk_pipeline_detail::video_codec_node(RAVK_NODE_ENCODER, b->media, b->index, &setup, "video_encoder");
    if (!append_kept(b->branch, made, &p->video_encoder)) return false;
    b->encoder = p->video_encoder;
    b->encoder_at = b->branch->chain.last;
    if (ravk_node_keyframe_property(b->encoder, cap.numerator) != 0 ||
        ravk_node_bitrate_property(b->encoder, bitrate) != 0)
        return false;
    return append(b->branch, live_queue(b->media, b->index, nullptr, 32, 0));
}

// 1 when a link on the way to the encoder needs a converter, 0 when none
// does, -1 when a link cannot be tested. A source whose caps name no
// format is asked about raw video in the source's FourCC; V4L2 encoders
// always get one.
int converters_needed(const VideoBuild &b)
{
    int x = 1, y = 1;
    if (b.parser != nullptr && b.scaler != nullptr && (x = ravk_node_can_link(b.parser, b.scaler, nullptr)) == -1)
        return -1;
    if (b.scaler != nullptr && (y = ravk_node_can_link(b.scaler, b.encoder, nullptr)) == -1) return -1;
    char features[64] = {};
    if (memory_name(uint32_t(b.source_backend)) != nullptr)
        std::snprintf(features, sizeof(features), "memory:%s", memory_name(uint32_t(b.source_backend)));
    int m = ravk_node_can_link(b.source, b.encoder, features[0] != 0 ? features : nullptr);
    if (m == -1) return -1;
    if ((b.source->caps[0] == 0 || std::strstr(b.source->caps, "format") == nullptr) && m != 0)
        m = ravk_node_accepts_caps(b.encoder, RAVK_SIDE_SINK, "video/x-raw", b.p->video_source_fourcc);
    if (int32_t(b.p->config.video.encoder.backend) == RAVK_BACKEND_V4L2) m = 0;
    return x == 0 || y == 0 || m == 0 ? 1 : 0;
}

// The caps the converter in front of the encoder makes: the encoder's input
// FourCC where the processing backend needs it named (in its own memory
// for GL and D3D11); empty to leave the format to negotiation.
void encoder_input_caps(const VideoBuild &b, char *caps, size_t size)
{
    const int32_t backend = int32_t(b.p->config.video.encoder.backend), proc = b.proc;
    const bool listed_backend = backend == 6 || backend == 15 || backend == 16 || backend == 17 || backend == 24;
    const bool always_format = proc == RAVK_BACKEND_GL || proc == RAVK_BACKEND_VAAPI || proc == RAVK_BACKEND_V4L2;
    const bool maybe_format =
        proc == RAVK_BACKEND_GSTREAMER || proc == RAVK_BACKEND_LIBYUV || proc == RAVK_BACKEND_D3D11;
    if (!always_format && !(maybe_format && listed_backend)) return;
    char fourcc[5];
    std::snprintf(caps, size, "video/x-raw%s, format=(string)%s",
                  proc == RAVK_BACKEND_GL      ? "(memory:GLMemory)"
                  : proc == RAVK_BACKEND_D3D11 ? "(memory:D3D11Memory)"
                                               : "",
                  ravk_fourcc_text(b.p->config.video.encoder.input, fourcc));
}

// Converters in front of the scaler and of the encoder.
bool insert_converters(const VideoBuild &b)
{
    if (b.scaler_at != nullptr &&
        !insert_before(b.branch, b.scaler_at,
                       ravk_node_new_color_convert(b.media, nullptr, "convert2scaler", b.proc, b.index)))
        return false;
    char caps[160] = {};
    encoder_input_caps(b, caps, sizeof(caps));
    return insert_before(b.branch, b.encoder_at,
                         ravk_node_new_color_convert(b.media, caps[0] != 0 ? caps : nullptr, "convert2encoder", b.proc,
                                                     b.index));
}

int build_video(RavkProvider *p, uint64_t bitrate, int probe)
{
    const RavkProviderVideoStream &s = p->config.video;
    VideoBuild b = {};
    b.p = p;
    b.branch = branch_of(p, 1);
    b.media = ravk_pipeline_detail::video_part(p->config.media);
    p->padded_mode = {};
    p->buffer_mode = {};
    if (!probe && !read_video_modes(p)) return -1;
    const bool preview = (s.options & RAVK_STREAM_PREVIEW) != 0;
    if (!append_video_source(&b)) return -1;
    b.proc = processing_backend(b.source);
    if (b.proc < 0) return -1;
    if (probe) return append_probe_sink(&b);
    if (b.device_class == RAVK_CLASS_SCREEN) show_pointer(p, b.source, b.source_backend);
    if (preview && !append_preview(p, b.branch, b.media,
                                   s.encoder.direction != 0 || (p->config.media & RAVK_MEDIA_MUXED) != 0, b.source,
                                   b.proc))
        return -1;
    if (s.encoder.direction == 0) return 0;
    // The preview shows the capture as it comes, at the source's own rate.
    if (!preview) cap_capture_rate(b.source, s.format.video);
    b.index = preview ? 2 : 1;

    const RavkFraction cap = ravk_provider_rate_cap_for_bitrate(p, bitrate);
    if (!append_live_rate(&b, cap) || !append_visible_cut(&b)) return -1;
    const bool padded = core_video_mode_complete(&p->padded_mode);
    if (padded && !append_padding(&b)) return -1;
    if (!append_scaler(&b, padded) || !append_video_encoder(&b, bitrate, cap)) return -1;
    const int convert = converters_needed(b);
    if (convert == -1 || (convert == 1 && !insert_converters(b))) return -1;
    if (b.proc == RAVK_BACKEND_LIBYUV) libyuv_properties(p, b.branch, b.encoder);
    return append_branch_end(p, b.branch, b.media, b.index, &p->video_app_sink) ? 0 : -1;
}

// The muxer and the app sink behind it; the audio and video branches end in
// queues that are linked into the muxer once every branch is assembled.
int build_muxed(RavkProvider *p)
{
    RavkBranch *branch = branch_of(p, 2);
    const RavkMediaFlags media = p->config.media;
    const uint32_t container = ravk_media_container(media);
    if (container < 1 || container > 6) return -1;
    RavkNode *muxer = ravk_node_new(nullptr, RAVK_NODE_MUXER, 0, media, 1,
                                    ravk_node_factory_name(RAVK_NODE_MUXER, 0, media, 0, 0), "muxer", nullptr, 0,
                                    nullptr, nullptr, nullptr, 1, 1);
    if (!append(branch, muxer)) return -1;
    return append_kept(branch, app_sink(p, media & (0xFF000000u | 0x000000FFu), 1), &p->muxed_app_sink) ? 0 : -1;
}

// Links the last node of the audio branch, then of the video branch, into
// the muxer.
int link_into_muxer(RavkProvider *p)
{
    RavkBranch *muxed = branch_of(p, 2);
    RavkNode *muxer = nullptr;
    for (RavkChainElement *e = muxed->chain.first; e != nullptr && muxer == nullptr; e = e->next)
        if (e->node->type == RAVK_NODE_MUXER) muxer = e->node;
    if (muxer == nullptr) return -1;
    for (uint32_t kind : {0u, 1u}) {
        const uint32_t bit = kind == 0 ? RAVK_MEDIA_AUDIO : RAVK_MEDIA_VIDEO;
        if ((p->config.media & bit) == 0) continue;
        RavkBranch *branch = branch_of(p, kind);
        if (branch == nullptr || branch->chain.last == nullptr || ravk_node_link(branch->chain.last->node, muxer) != 0)
            return -1;
    }
    return 0;
}

// The assembly replaces merged nodes: keep the provider's pointers current.
void on_replaced(RavkNode *old_node, RavkNode *replacement, void *user)
{
    auto *p = static_cast<RavkProvider *>(user);
    for (RavkNode **slot : {&p->preview_sink, &p->live_rate, &p->audio_encoder, &p->video_encoder,
                            &p->audio_app_source, &p->video_app_source, &p->audio_source, &p->video_source,
                            &p->audio_app_sink, &p->video_app_sink, &p->muxed_app_sink})
        if (*slot == old_node) *slot = replacement;
}

void stop_steps(RavkProvider *p)
{
    if (p->pipeline != nullptr) ravk_node_stop(p->pipeline);
    // The sinks' streaming threads have ended: the batches are ours.
    batch_flush(p, &p->audio_batch);
    batch_flush(p, &p->video_batch);
}

}  // namespace

RavkProviderConfig *ravk_provider_config_init(RavkProviderConfig *config)
{
    if (config == nullptr) return nullptr;
    std::memset(config, 0, sizeof(*config));
    config->audio.encoder.input = config->audio.encoder.output = RAVK_FOURCC_NONE;
    config->video.encoder.input = config->video.encoder.output = RAVK_FOURCC_NONE;
    config->audio.encoder.device_number = -1;
    config->video.encoder.device_number = -1;
    return config;
}

uint64_t ravk_provider_create(const RavkProviderConfig *config)
{
    if (config == nullptr || pipelines() == nullptr || !config_valid(config)) return 0;
    RavkProvider *p = nullptr;
    const uint64_t handle = ravk_pipeline_detail::create(RAVK_ROLE_PROVIDER, *config, ravk_provider_destroy, &p);
    if (handle == 0) return 0;
    p->enabled = 1;
    p->audio_batch.header = {1, 0, config->audio.stream};
    p->video_batch.header = {1, 1, config->video.stream};
    p->audio_source_fourcc = p->video_source_fourcc = RAVK_FOURCC_NONE;
    p->lock = new (std::nothrow) std::mutex;
    bool ok = p->lock != nullptr;
    if (ok && config->batch_size > 0) {
        p->audio_batch.buffer = static_cast<uint8_t *>(std::calloc(1, config->batch_size));
        p->video_batch.buffer = static_cast<uint8_t *>(std::calloc(1, config->batch_size));
        ok = p->audio_batch.buffer != nullptr && p->video_batch.buffer != nullptr;
    }
    if (!ok) {
        core_handle_release(pipelines(), handle);
        return 0;
    }
    return handle;
}

int ravk_provider_build(RavkProvider *p, uint64_t audio_bitrate, uint64_t video_bitrate, int probe)
{
    if (p == nullptr) return -1;
    if (p->pipeline != nullptr) return 0;
    if (!ravk_pipeline_detail::pipeline_start("provider", p->config.media, p->handle, ravk_provider_bus_handler,
                                              &p->pipeline, &p->bus))
        return -1;
    const RavkMediaFlags media = p->config.media;
    if ((media & RAVK_MEDIA_AUDIO) && ravk_branch_append(&p->branches, 0) == nullptr) return -1;
    if ((media & RAVK_MEDIA_VIDEO) && ravk_branch_append(&p->branches, 1) == nullptr) return -1;
    if ((media & RAVK_MEDIA_MUXED) && ravk_branch_append(&p->branches, 2) == nullptr) return -1;
    if ((media & RAVK_MEDIA_AUDIO) && build_audio(p, audio_bitrate) != 0) return -1;
    if ((media & RAVK_MEDIA_VIDEO) && build_video(p, video_bitrate, probe) != 0) return -1;
    if ((media & RAVK_MEDIA_MUXED) && build_muxed(p) != 0) return -1;
    if (ravk_branches_finish(p->pipeline, &p->branches, on_replaced, p) != 0) return -1;
    return (media & RAVK_MEDIA_MUXED) ? link_into_muxer(p) : 0;
}

int ravk_provider_start(RavkProvider *p)
{
    if (p == nullptr || p->pipeline == nullptr) return -1;
    bool fed = p->audio_app_source != nullptr || p->video_app_source != nullptr;
    GstStateChangeReturn r = gst_element_set_state(p->pipeline->element, fed ? GST_STATE_PAUSED : GST_STATE_PLAYING);
    if (r == GST_STATE_CHANGE_FAILURE) return -1;
    p->state = fed ? RAVK_STATE_PAUSED : RAVK_STATE_PLAYING;
    return 0;
}

int ravk_provider_build_and_start(uint64_t handle)
{
    const CoreHandleRef<RavkProvider> p(pipelines(), handle);
    if (!p) return -1;
    return ravk_provider_build(p.get(), 0, 0, 1) == 0 && ravk_provider_start(p.get()) == 0 ? 0 : -1;
}

int ravk_pipeline_stop(uint64_t handle)
{
    return ravk_pipeline_detail::stop<RavkProvider>(handle, RAVK_ROLE_PROVIDER, ravk_consumer_stop, stop_steps);
}

int ravk_provider_set_audio_bitrate(uint64_t handle, uint64_t bits_per_second)
{
    const CoreHandleRef<RavkProvider> p(pipelines(), handle);
    if (!p) return -1;
    return p->audio_encoder != nullptr ? ravk_node_set_bitrate(p->audio_encoder, bits_per_second) : -1;
}

int ravk_provider_set_video_bitrate(uint64_t handle, uint64_t bits_per_second)
{
    const CoreHandleRef<RavkProvider> ref(pipelines(), handle);
    RavkProvider *p = ref.get();
    if (p == nullptr) return -1;
    int result = -1;
    if (p->video_encoder != nullptr) {
        RavkFraction cap = ravk_provider_rate_cap_for_bitrate(p, bits_per_second);
        result = ravk_node_set_bitrate(p->video_encoder, bits_per_second);
        if (result == 0) {
            RavkProperty *records[2] = {};
            int count = ravk_keyframe_records(p->video_encoder, cap.numerator, records);
            if (count < 0) result = -1;
            for (int i = 0; i < count; ++i) {
                if (ravk_object_apply_property(G_OBJECT(p->video_encoder->element), records[i]) != 0) result = -1;
                ravk_property_free(records[i]);
            }
        }
        if (result == 0 && p->live_rate != nullptr) {
            RavkFraction rate = {};
            ravk_provider_framerate_cap(p, &cap, nullptr, &rate);
            result = rate_valid(rate) ? ravk_node_set_max_framerate(p->live_rate, &rate) : -1;
        }
    }
    return result;
}

RavkFraction *ravk_provider_framerate_cap(RavkProvider *p, const RavkFraction *bitrate_cap,
                                          const RavkFraction *external_cap, RavkFraction *out)
{
    if (p == nullptr || out == nullptr) return out;
    std::lock_guard<std::mutex> guard(*p->lock);
    if (bitrate_cap != nullptr) p->bitrate_cap = *bitrate_cap;
    if (external_cap != nullptr) p->external_cap = *external_cap;
    RavkFraction b = p->bitrate_cap, e = p->external_cap;
    bool bv = rate_valid(b), ev = rate_valid(e);
    if (bv && ev)
        *out = uint64_t(b.numerator) * e.denominator < uint64_t(e.numerator) * b.denominator ? b : e;
    else
        *out = ev ? e : bv ? b : RavkFraction{0, 0};
    return out;
}

RavkFraction ravk_provider_rate_cap_for_bitrate(const RavkProvider *p, uint64_t v)
{
    const CoreVideoMode &mode = p->config.video.format.video;
    uint32_t large = mode.width > mode.height ? mode.width : mode.height;
    uint32_t n = large < 1024 ? (v >= 1000000 ? 60 : v >= 600000 ? 30 : v >= 450000 ? 15 : v >= 200000 ? 10 : 6)
                              : (v >= 2000000 ? 60 : v >= 1000000 ? 30 : v >= 800000 ? 15 : v >= 400000 ? 10 : 6);
    RavkFraction cap = {n, 1};
    RavkFraction rate = {mode.rate_num, mode.rate_den};
    if (rate_valid(rate) && uint64_t(n) * rate.denominator > rate.numerator) cap = rate;
    return cap;
}

int32_t ravk_provider_on_sample(RavkNode *node, const RavkSample *sample, uint64_t total, void **user)
{
    const CoreHandleRef<RavkProvider> ref = acquire(user);
    RavkProvider *p = ref.get();
    if (p == nullptr) return -1;
    RavkSampleBatch *batch = (node->media & RAVK_MEDIA_AUDIO)   ? &p->audio_batch
                             : (node->media & RAVK_MEDIA_VIDEO) ? &p->video_batch
                                                                : nullptr;
    if (p->enabled.load() != 0 && batch != nullptr) {
        if (batch->buffer != nullptr && total <= p->config.batch_size) {
            if (batch->used + total > p->config.batch_size) batch_flush(p, batch);
            batch_append(batch, sample);
        } else {
            // A sample too large for the batch goes alone; what was
            // collected before it goes first, so the order holds.
            batch_flush(p, batch);
            post_samples(p, &batch->header, const_cast<RavkSample *>(sample), total);
        }
    }
    return 0;
}

int32_t ravk_provider_on_caps(RavkNode *, const uint32_t size[2], const uint32_t rate[2], uint32_t fourcc, void **user)
{
    const CoreHandleRef<RavkProvider> p = acquire(user);
    if (!p) return -1;
    RavkFormatInfo info = {RAVK_FOURCC_NONE, {0, 0, 0}, fourcc, size[0], size[1], rate[0], rate[1]};
    ravk_pipeline_event_post(&p->channel, RAVK_EVENT_FORMAT, &info, sizeof(info), nullptr, nullptr);
    return 0;
}

int ravk_provider_bus_handler(RavkBusThread *, const RavkBusMessage *message, void **user)
{
    const CoreHandleRef<RavkProvider> ref = acquire(user);
    RavkProvider *p = ref.get();
    if (p == nullptr) return -1;
    if (message->code == RAVK_BUS_INFO) {
        // What the capture's elements tell of their own choices, such as a
        // screen cast's capture starting with the picture kept of it.
        core_log(CORE_LOG_DEBUG, "capture", "pipeline %08X: %s", p->config.media, message->text);
    } else if (message->code == RAVK_BUS_EOS) {
        p->ended = 1;
        RavkStateEvent event = {RAVK_ROLE_PROVIDER};
        ravk_pipeline_event_post(&p->channel, RAVK_EVENT_STATE, &event, sizeof(event), nullptr, nullptr);
    } else if (message->code == RAVK_BUS_ERROR || message->code == RAVK_BUS_WARNING) {
        if (message->code == RAVK_BUS_ERROR) p->ended = 1;
        if (p->state != RAVK_STATE_STOPPED) {
            GstObject *src = message->source;
            uint32_t part = RAVK_PART_NONE, media = 0;
            for (RavkNode *n : {p->audio_source, p->video_source, p->audio_encoder, p->video_encoder,
                                p->audio_app_sink, p->video_app_sink}) {
                if (n == nullptr || src == nullptr || GST_OBJECT(n->element) != src) continue;
                part = n == p->audio_source || n == p->video_source     ? RAVK_PART_SOURCE
                       : n == p->audio_encoder || n == p->video_encoder ? RAVK_PART_ENCODER
                                                                         : RAVK_PART_SINK;
                media = n->media;
            }
            if (message->code == RAVK_BUS_WARNING) {
                static CoreLogLimit limit;
                core_log_limited(&limit, CORE_LOG_WARN, "capture", "pipeline %08X: %s", p->config.media,
                                 message->text != nullptr ? message->text : "");
            }
            if (message->code == RAVK_BUS_ERROR) {
                RavkErrorEvent event = {RAVK_ROLE_PROVIDER, media, part};
                ravk_pipeline_event_post(&p->channel, RAVK_EVENT_ERROR, &event, sizeof(event), nullptr, nullptr);
            } else {
                RavkWarningEvent event = {RAVK_ROLE_PROVIDER, media, 0};
                ravk_pipeline_event_post(&p->channel, RAVK_EVENT_WARNING, &event, sizeof(event), nullptr, nullptr);
            }
        }
    }
    return 0;
}

void ravk_provider_destroy(CoreHandleTable *, void *object, uint64_t)
{
    auto *p = static_cast<RavkProvider *>(object);
    ravk_pipeline_detail::pipeline_teardown(&p->pipeline, &p->branches, &p->bus);
    std::free(p->audio_batch.buffer);
    std::free(p->video_batch.buffer);
    delete p->lock;
}
