// Pipeline nodes: creating them, their set-up and the records of the
// properties they apply. Pads, the pipeline graph, caps tests and chains
// are in node_graph.cpp.
#include "ravelkit/node.h"

#include <gst/base/gstbasesrc.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/text.h"
#include "core/tsan.h"
#include "ravelkit/datapath.h"
#include "ravelkit/devices.h"
#include "ravelkit/node_internal.h"
#include "ravelkit/presets.h"
#include "ravelkit/source.h"

using namespace ravk_node_detail;

namespace
{
#if defined(CORE_TSAN_ENABLED)
// A query comes back through the probes once answered (the PULL pass):
// then the answering thread releases and the asking one acquires.
bool answered(const GstPadProbeInfo *info) { return (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_PULL) != 0; }

// Sits on the queue's sink pad. The address in info->data is the meeting point: what is released
// here under that address is acquired in coming_out under the same one. For an answered query the
// roles swap, so the asking thread acquires what the answering thread released.
GstPadProbeReturn going_in(GstPad *, GstPadProbeInfo *info, gpointer)
{
    if (answered(info))
        CORE_TSAN_ACQUIRE(info->data);
    else
        CORE_TSAN_RELEASE(info->data);
    // OK lets the item go on and keeps the probe installed, so the marking changes nothing in the
    // data flow.
    return GST_PAD_PROBE_OK;
}

// The mirror of going_in on the queue's source pad: acquires what was released on the way in, and
// releases a query once its answer is on the way back. The two must stay exact opposites, or the
// race detector sees an acquire with no matching release.
GstPadProbeReturn coming_out(GstPad *, GstPadProbeInfo *info, gpointer)
{
    if (answered(info))
        CORE_TSAN_RELEASE(info->data);
    else
        CORE_TSAN_ACQUIRE(info->data);
    return GST_PAD_PROBE_OK;
}
#endif

// A queue hands what its upstream thread pushes to its own streaming thread,
// and a query's answer back, under GLib locks the race detector cannot see:
// under ThreadSanitizer each buffer, event and query is released as it goes
// in and acquired as it comes out (an answer the other way round), so each
// side reads it in order with the other's writing.
void mark_queue_handoffs(GstElement *queue)
{
#if defined(CORE_TSAN_ENABLED)
    // The mask names no scheduling type, so GStreamer calls the probes for both the push and the
    // pull pass; the pull pass is how answered() recognises a returning query. C++ turns the OR of
    // two enumerators into an integer, hence the cast.
    const auto data = GstPadProbeType(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM | GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM);
    if (GstPad *pad = gst_element_get_static_pad(queue, "sink")) {
        gst_pad_add_probe(pad, data, going_in, nullptr, nullptr);
        // Drops the reference that gst_element_get_static_pad returned. The element still holds
        // the pad, and the probe stays on it.
        gst_object_unref(pad);
    }
    if (GstPad *pad = gst_element_get_static_pad(queue, "src")) {
        gst_pad_add_probe(pad, data, coming_out, nullptr, nullptr);
        gst_object_unref(pad);
    }
#else
    (void)queue;
#endif
}

#if defined(CORE_TSAN_ENABLED)
// Runs on appsrc's streaming thread. It acquires the address of the element rather than that of
// the buffer, because the element is what the pusher releases; the user data given to the probe
// must therefore be that same pointer.
GstPadProbeReturn taken_from_appsrc(GstPad *, GstPadProbeInfo *, gpointer element)
{
    CORE_TSAN_ACQUIRE(element);
    return GST_PAD_PROBE_OK;
}
#endif

// What the pusher wrote before gst_app_src_push_buffer (the buffer, its
// record, the node's fields) reaches appsrc's streaming thread through
// appsrc's queue, under a GLib lock the race detector cannot see: the
// pusher releases the element (ravk_node_push_frame) and the streaming
// thread acquires it as each buffer or event leaves, as the queue's lock
// orders them.
void mark_appsrc_handoffs(GstElement *source)
{
#if defined(CORE_TSAN_ENABLED)
    if (GstPad *pad = gst_element_get_static_pad(source, "src")) {
        // The element goes in as plain user data, without a reference or a destroy function: the
        // probe uses it as an address and does not look inside.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, taken_from_appsrc, source, nullptr);
        gst_object_unref(pad);
    }
#else
    (void)source;
#endif
}
}  // namespace

namespace ravk_node_detail
{

// Names are cut at the node text size like every other node text; going
// through a va_list keeps the compiler from flagging the cut.
__attribute__((format(printf, 3, 4))) void format_text(char *out, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // vsnprintf ends the text with a zero even when it cuts it, provided size is not 0. Its return
    // value, the uncut length, is dropped, so a caller does not learn that a name was shortened.
    vsnprintf(out, size, format, args);
    va_end(args);
}

// Also true when the media carries audio beside the video; is_video_only is the stricter test.
bool has_video(RavkMediaFlags media) { return (media & RAVK_MEDIA_VIDEO) != 0; }

// Adds a record, freeing it when the list refuses it; -1 also for a record
// that could not be made.
int add(RavkNode *node, uint32_t list, RavkProperty *record)
{
    // Takes the record over whatever the result: on 0 the node's list owns it, on -1 it has been
    // freed or was null. Callers can therefore pass a freshly made record straight in and must not
    // touch it afterwards.
    if (record == nullptr) return -1;
    if (ravk_node_add_property(node, list, record) != 0) {
        ravk_property_free(record);
        return -1;
    }
    return 0;
}

// Takes the node out of the holder's doubly linked list without freeing it. From A, B, C, removing
// B joins A and C and leaves both ends alone; removing A makes B the first. An end moves only when
// it points at this node, so a node that is not linked leaves the list as it was.
void companion_unlink(RavkNode *holder, RavkNode *node)
{
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else if (holder->companions_first == node)
        holder->companions_first = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    else if (holder->companions_last == node)
        holder->companions_last = node->previous;
    node->next = node->previous = nullptr;
}

// Returns caps that the caller must unref, or null both for empty text and for text GStreamer
// cannot parse. Callers that accept empty text have to test for it themselves first.
GstCaps *parse_caps(const char *text)
{
    if (text == nullptr || text[0] == '\0') return nullptr;
    return gst_caps_from_string(text);
}

bool is_appsrc(const RavkNode *node) { return node->element != nullptr && GST_IS_APP_SRC(node->element); }

// Makes a node that stands on its own: no owner, no device and no codec set-up. The position is
// passed as 0 and has no effect, since ravk_node_new looks at it only for a node with an owner.
RavkNode *new_top(uint32_t type, uint32_t kind, RavkMediaFlags media, int32_t index, const char *factory,
                  const char *name, const char *caps, uint32_t audio_backend, int32_t video_backend)
{
    return ravk_node_new(nullptr, type, kind, media, index, factory, name, caps, 0, nullptr, nullptr, nullptr,
                         audio_backend, video_backend);
}

// Wraps a node for use in a chain. On null the node has not been taken over, so the caller still
// has to free it, as ravk_node_new_padding does.
RavkChainElement *new_element(RavkNode *node)
{
    RavkChainElement *element = new (std::nothrow) RavkChainElement();
    if (element != nullptr) element->node = node;
    return element;
}

}  // namespace ravk_node_detail

namespace
{

bool is_video_only(RavkMediaFlags media) { return (media & RAVK_MEDIA_VIDEO) != 0 && (media & RAVK_MEDIA_AUDIO) == 0; }

// Both 0 and UINT32_MAX count as "not given" for a size or a rate term.
bool valid_term(uint32_t value) { return value != 0 && value != UINT32_MAX; }

bool valid_size(const CoreFrameSize *size)
{
    return size != nullptr && valid_term(size->width) && valid_term(size->height);
}

// A valid rate as a fraction GStreamer can hold; 0/1 (off) otherwise.
void rate_or_off(const RavkFraction *rate, int32_t *numerator, int32_t *denominator)
{
    *numerator = 0;
    *denominator = 1;
    // The outputs already hold 0/1 here, so each early return means "off". 30000/1001 passes
    // through unchanged; 30/0 gives 0/1, and so does a numerator of 3000000000, which is above the
    // signed limit of 2147483647.
    if (rate == nullptr || !valid_term(rate->numerator) || !valid_term(rate->denominator)) return;
    if (rate->numerator > G_MAXINT32 || rate->denominator > G_MAXINT32) return;
    *numerator = static_cast<int32_t>(rate->numerator);
    *denominator = static_cast<int32_t>(rate->denominator);
}

// Gives ravk_property_free the signature a GPtrArray wants, so that removing a record from a
// property list, or dropping the list, also frees the record.
void free_record(gpointer record) { ravk_property_free(static_cast<RavkProperty *>(record)); }

// The list that holds a companion: its owner's, or the owner's owner's.
RavkNode *holder_of(RavkNode *node)
{
    // Goes up two steps at most. A caps filter made for a node that is itself a companion of N
    // thus lands in N's list beside its owner, not in a list of its owner. A node without an owner
    // has no holder.
    if (node->owner == nullptr) return nullptr;
    return node->owner->owner != nullptr ? node->owner->owner : node->owner;
}

// Compares exact types, so a record whose value has an enumeration or flags type is refused here;
// such values have to arrive as plain integers.
bool value_type_applies(GType type)
{
    static const GType fundamental[] = {G_TYPE_BOOLEAN, G_TYPE_INT,    G_TYPE_UINT,   G_TYPE_LONG,
                                        G_TYPE_ULONG,   G_TYPE_INT64,  G_TYPE_UINT64, G_TYPE_FLOAT,
                                        G_TYPE_DOUBLE,  G_TYPE_STRING, G_TYPE_POINTER};
    for (GType t : fundamental)
        if (type == t) return true;
    // GStreamer registers these types at run time, unlike the GLib ones in the table, whose
    // numbers are fixed.
    return type == GST_TYPE_FRACTION || type == GST_TYPE_STRUCTURE || type == GST_TYPE_ARRAY;
}

// ---- set-up pieces ----

int setup_caps_companion(RavkNode *node, RavkMediaFlags media)
{
    // A caps filter is left out because it carries the caps itself: giving it a companion would
    // make another caps filter with the same caps, and so on without end. The binary source is
    // left out because setup_app_source puts the caps on the appsrc directly.
    if (node->caps[0] == '\0' || node->type == RAVK_NODE_CAPSFILTER || node->type == RAVK_NODE_BINARY_SOURCE) return 0;
    char name[RAVK_NODE_TEXT_SIZE];
    format_text(name, sizeof(name), "%s/caps", node->element_name);
    // The pointer serves only as a success test. ravk_node_new has already linked the filter into
    // the holder's list, which owns it from then on. A node named "video_scale" gets a filter
    // named "video_scale/caps".
    RavkNode *filter =
        ravk_node_new(node, RAVK_NODE_CAPSFILTER, 0, media, node->index, "capsfilter", name, node->caps,
                      RAVK_COMPANION_AFTER, nullptr, nullptr, nullptr, node->audio_backend, node->video_backend);
    return filter != nullptr ? 0 : -1;
}

int setup_app_source(RavkNode *node)
{
    if (!is_appsrc(node)) return -1;
    // The node starts out as wanting data, and this is written before the callbacks are installed,
    // so it cannot overwrite what a callback has reported.
    node->flow_flags = RAVK_FLOW_NEED_DATA;
    node->appsrc_callbacks = {};
    node->appsrc_callbacks.need_data = ravk_appsrc_on_need_data;
    node->appsrc_callbacks.enough_data = ravk_appsrc_on_enough_data;
    // The callbacks receive the bare node with no destroy function, so the node has to outlive the
    // element's activity. ravk_node_free keeps to this by setting the element to the NULL state
    // before it deletes the node.
    gst_app_src_set_callbacks(GST_APP_SRC(node->element), &node->appsrc_callbacks, node, nullptr);
    mark_appsrc_handoffs(node->element);
    if (ravk_node_setup_appsrc(node) != 0) return -1;
    // An appsrc without caps is a valid node; caps text that is present but cannot be parsed is an
    // error.
    if (node->caps[0] == '\0') return 0;
    g_autoptr(GstCaps) caps = parse_caps(node->caps);
    if (caps == nullptr) return -1;
    gst_app_src_set_caps(GST_APP_SRC(node->element), caps);
    return 0;
}

int setup_caps_filter(RavkNode *node)
{
    g_autoptr(GstCaps) caps = parse_caps(node->caps);
    // Unlike the application source, a caps filter fails on empty text too: parse_caps returns
    // null for both cases, and ravk_node_new then discards the node.
    if (caps == nullptr) return -1;
    g_object_set(node->element, "caps", caps, nullptr);
    return 0;
}

int setup_demuxer(RavkNode *node, RavkMediaFlags media)
{
    const uint32_t container = ravk_media_container(media);
    // Only these three containers get a parser in front of the demuxer. For the others the set-up
    // succeeds without a companion.
    if (container != RAVK_CONTAINER_MPEGTS && container != RAVK_CONTAINER_MATROSKA && container != RAVK_CONTAINER_WEBM)
        return 0;
    char name[RAVK_NODE_TEXT_SIZE];
    format_text(name, sizeof(name), "%s/parser", node->element_name);
    const char *factory = ravk_node_factory_name(RAVK_NODE_PARSER, 0, media, 0, 0);
    // Linked as a companion by ravk_node_new, like the caps filter, but placed before the demuxer.
    // If the parser cannot be made, the demuxer is not made either.
    RavkNode *parser =
        ravk_node_new(node, RAVK_NODE_PARSER, 0, media, node->index, factory, name, nullptr, RAVK_COMPANION_BEFORE,
                      nullptr, nullptr, nullptr, RAVK_AUDIO_BACKEND_GSTREAMER, RAVK_BACKEND_GSTREAMER);
    return parser != nullptr ? 0 : -1;
}

int setup_encoder_precheck(RavkNode *node, RavkMediaFlags media)
{
    // Nodes other than encoders, encoders whose media is not purely video, and codecs without a
    // case below pass unchecked.
    if (node->type != RAVK_NODE_ENCODER || !is_video_only(media)) return 0;
    switch (ravk_media_video_codec(media)) {
    case RAVK_VIDEO_H264: return ravk_node_h264_encoder_caps(node);
    case RAVK_VIDEO_H265: return ravk_node_h265_encoder_check(node);
    default: return 0;
    }
}

// Names a maker gives a node of the wrong media: no factory can be found
// for them, so the node is never made.
bool maker_media_ok(RavkMediaFlags media, bool video)
{
    // The two sides are not symmetrical: a video maker refuses media that also carries audio,
    // while an audio maker accepts media that also carries video.
    return video ? is_video_only(media) : (media & RAVK_MEDIA_AUDIO) != 0;
}

// The memory type as caps text writes it, e.g. "video/x-raw(memory:GLMemory)". Null means the caps
// get no memory suffix.
const char *memory_name(int32_t backend)
{
    switch (backend) {
    case RAVK_BACKEND_GL: return "GLMemory";
    case RAVK_BACKEND_VAAPI: return "VASurface";
    case RAVK_BACKEND_VULKAN: return "VulkanImage";
    case RAVK_BACKEND_D3D11: return "D3D11Memory";
    default: return nullptr;
    }
}

// GStreamer video format numbers of the raw parser's "format".
int32_t raw_parser_format(uint32_t fourcc)
{
    // A code that is not in the table gives 0. The integers match the parser's enumeration;
    // ravk_object_apply_property turns such an integer record into an enumeration value when it is
    // applied.
    static const struct {
        uint32_t fourcc;
        int32_t format;
    } kFormats[] = {
        {core_fourcc("I420"), 2},  {core_fourcc("YV12"), 3},  {core_fourcc("RGBx"), 7},  {core_fourcc("BGRx"), 8},
        {core_fourcc("xRGB"), 9},  {core_fourcc("xBGR"), 10}, {core_fourcc("RGBA"), 11}, {core_fourcc("BGRA"), 12},
        {core_fourcc("ARGB"), 13}, {core_fourcc("ABGR"), 14}, {core_fourcc("NV12"), 23}, {core_fourcc("NV21"), 24},
    };
    for (const auto &row : kFormats)
        if (row.fourcc == fourcc) return row.format;
    return 0;
}

bool is_rgb32(uint32_t fourcc)
{
    const int32_t format = raw_parser_format(fourcc);
    // Relies on the eight 32-bit RGB layouts of the table above filling 7 to 14 without a gap. A
    // row added inside that range for another layout would be measured as four bytes a pixel.
    return format >= 7 && format <= 14;
}

// Plane layout of the raw parser from the buffer size; formats without one
// get no layout records. Sizes whose frame does not fit in 32 bits fail.
int raw_parser_layout(RavkNode *node, uint32_t fourcc, const CoreFrameSize *buffer)
{
    // Worked out in 64 bits so that a large size is refused instead of wrapping: 65536x65536 gives
    // 4294967296 pixels, which would be 0 in 32 bits.
    const uint64_t c = buffer->width, d = buffer->height, f = c * d;
    const bool planar = fourcc == core_fourcc("I420") || fourcc == core_fourcc("YV12");
    const bool semi = fourcc == core_fourcc("NV12") || fourcc == core_fourcc("NV21");
    uint64_t frame = 0;
    // For 1920x1080, I420 takes 2073600 + 2 * 960 * 540 = 3110400 bytes, NV12 takes 1920 * (1080 +
    // 540), the same, and RGBx takes 4 * 2073600 = 8294400.
    if (planar)
        frame = f + 2 * (c / 2) * (d / 2);
    else if (semi)
        frame = c * (d + d / 2);
    else if (is_rgb32(fourcc))
        frame = 4 * f;
    else
        return 0;
    // Both limits protect the narrowing below: the frame bounds the plane offsets, and four times
    // the width bounds the widest row, that of the RGB layouts.
    if (frame > G_MAXINT32 || 4 * c > G_MAXINT32) return -1;
    const int32_t ci = static_cast<int32_t>(c), fi = static_cast<int32_t>(f);
    const int32_t chroma = static_cast<int32_t>((c / 2) * (d / 2));
    RavkProperty *strides = nullptr, *offsets = nullptr;
    // For I420 at 1920x1080 the strides are 1920, 960, 960 and the offsets 0, 2073600 and 2073600
    // + 518400 = 2592000. The count given before the values must match how many follow, here one
    // for each plane.
    if (planar) {
        strides = ravk_property_new_int_array("plane-strides", RAVK_PROPERTY_ARRAY_INT, 3, ci, ci / 2, ci / 2);
        offsets = ravk_property_new_int_array("plane-offsets", RAVK_PROPERTY_ARRAY_INT, 3, 0, fi, fi + chroma);
    } else if (semi) {
        strides = ravk_property_new_int_array("plane-strides", RAVK_PROPERTY_ARRAY_INT, 2, ci, ci);
        offsets = ravk_property_new_int_array("plane-offsets", RAVK_PROPERTY_ARRAY_INT, 2, 0, fi);
    } else {
        strides = ravk_property_new_int_array("plane-strides", RAVK_PROPERTY_ARRAY_INT, 1, 4 * ci);
        offsets = ravk_property_new_int_array("plane-offsets", RAVK_PROPERTY_ARRAY_INT, 1, 0);
    }
    // When the strides are refused, add has freed them, but the offsets belong to nobody yet and
    // must be freed here. After the next add no such clean-up is needed, because add takes the
    // offsets over in either case.
    if (add(node, RAVK_PROPS_ELEMENT, strides) != 0) {
        ravk_property_free(offsets);
        return -1;
    }
    if (add(node, RAVK_PROPS_ELEMENT, offsets) != 0) return -1;
    return add(node, RAVK_PROPS_ELEMENT, ravk_property_new_uint("frame-size", static_cast<uint32_t>(frame)));
}

}  // namespace

// ---- property application ----

int ravk_object_apply_property(GObject *object, const RavkProperty *record)
{
    // Returns 0 when the value was set and -1 when it was skipped; a skipped record leaves the
    // object as it was. The steps go from the cheapest refusal to the conversion, and the object
    // is touched only at the very end.
    if (object == nullptr || record == nullptr) return -1;
    const GType type = G_VALUE_TYPE(&record->value);
    if (!value_type_applies(type)) {
        core_log(CORE_LOG_DEBUG, kLog, "'%s': a %s record is not applied", record->name, g_type_name(type));
        return -1;
    }
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), record->name);
    if (pspec == nullptr) {
        // Element versions differ in their property sets; one without the
        // property simply keeps its default.
        core_log(CORE_LOG_DEBUG, kLog, "%s has no property '%s'; skipped", G_OBJECT_TYPE_NAME(object), record->name);
        return -1;
    }
    // A construct-only property can be set only while an object is being made, and this one
    // already exists. Setting it anyway would make GLib print a warning.
    if ((pspec->flags & G_PARAM_WRITABLE) == 0 || (pspec->flags & G_PARAM_CONSTRUCT_ONLY) != 0) {
        core_log(CORE_LOG_DEBUG, kLog, "'%s' of %s is not writable; skipped", record->name, G_OBJECT_TYPE_NAME(object));
        return -1;
    }
    g_auto(GValue) value = G_VALUE_INIT;
    // The value is given the property's type, not the record's, so that the range check below
    // tests what the property will really receive.
    g_value_init(&value, pspec->value_type);
    // Records carry enumerations and flags as plain integers.
    bool converted = true;
    // The cases go from special to general: integers for enumerations and flags, then a value of a
    // fitting type copied as it is, then GLib's own transformation. An integer record of 23 for an
    // enumeration property becomes the enumeration value 23.
    if (G_TYPE_IS_ENUM(pspec->value_type) && (type == G_TYPE_INT || type == G_TYPE_UINT))
        g_value_set_enum(&value, type == G_TYPE_INT ? g_value_get_int(&record->value)
                                                    : static_cast<gint>(g_value_get_uint(&record->value)));
    else if (G_TYPE_IS_FLAGS(pspec->value_type) && (type == G_TYPE_INT || type == G_TYPE_UINT))
        g_value_set_flags(&value, type == G_TYPE_UINT ? g_value_get_uint(&record->value)
                                                      : static_cast<guint>(g_value_get_int(&record->value)));
    else if (g_type_is_a(type, pspec->value_type))
        g_value_copy(&record->value, &value);
    else
        converted = g_value_type_transformable(type, pspec->value_type) && g_value_transform(&record->value, &value);
    // g_param_value_validate returns TRUE when it had to change the value, not when the value was
    // fine. A thread count of 24 for a property that ends at 16 arrives here as 16 and is kept; an
    // unknown enumeration number has been replaced by a default and is dropped.
    if (converted && g_param_value_validate(pspec, &value)) {
        // Thread counts follow the processor count, which can exceed what an
        // element allows (vp8dec takes at most 16): a number is held to the
        // property's range; any other value that does not fit is skipped.
        const GType fundamental = G_TYPE_FUNDAMENTAL(pspec->value_type);
        const bool numeric = fundamental == G_TYPE_INT || fundamental == G_TYPE_UINT || fundamental == G_TYPE_LONG ||
                             fundamental == G_TYPE_ULONG || fundamental == G_TYPE_INT64 ||
                             fundamental == G_TYPE_UINT64 || fundamental == G_TYPE_FLOAT ||
                             fundamental == G_TYPE_DOUBLE;
        converted = numeric;
        if (numeric)
            core_log(CORE_LOG_DEBUG, kLog, "'%s' of %s held to its range", record->name, G_OBJECT_TYPE_NAME(object));
    }
    // Logged as a warning, while a missing or read-only property above is a debug message: those
    // differ between element versions, but here the property exists and the value does not suit
    // it.
    if (!converted) {
        core_log(CORE_LOG_WARN, kLog, "'%s' of %s does not take this %s value; skipped", record->name,
                 G_OBJECT_TYPE_NAME(object), g_type_name(type));
        return -1;
    }
    g_object_set_property(object, record->name, &value);
    return 0;
}

// ---- creation ----

RavkNode *ravk_node_new(RavkNode *owner, uint32_t type, uint32_t kind, RavkMediaFlags media, int32_t index,
                        const char *factory_name, const char *element_name, const char *caps, int32_t position,
                        GstDevice *device, const RavkAudioCodecSetup *audio, const RavkVideoCodecSetup *video,
                        uint32_t audio_backend, int32_t video_backend)
{
    // The parentheses zero the node. ravk_node_free depends on that when creation fails halfway:
    // handlers, lists and links that were not reached yet must read as 0 or null.
    RavkNode *node = new (std::nothrow) RavkNode();
    if (node == nullptr) return nullptr;
    node->position = position;
    node->index = index;
    node->type = type;
    node->kind = kind;
    node->media = media;
    node->owner = owner;
    node->audio_backend = audio_backend;
    node->video_backend = video_backend;
    core_copy_text_truncated(node->factory_name, factory_name);
    core_copy_text_truncated(node->element_name, element_name);
    core_copy_text_truncated(node->caps, caps);
    if (audio != nullptr) node->audio_setup = *audio;
    if (video != nullptr) node->video_setup = *video;

    // Linked before the element exists, so that on a later failure ravk_node_free finds the node
    // in its holder's list and unlinks it. The list does not go to the owner but to whatever
    // holder_of gives.
    if (owner != nullptr) {
        RavkNode *holder = holder_of(node);
        // A companion placed before goes to the tail, any other to the head. Adding X and Y before
        // and then Z after gives Z, X, Y; of several companions placed after, the newest comes
        // first.
        if (position == RAVK_COMPANION_BEFORE) {
            node->previous = holder->companions_last;
            if (holder->companions_last != nullptr)
                holder->companions_last->next = node;
            else
                holder->companions_first = node;
            holder->companions_last = node;
        } else {
            node->next = holder->companions_first;
            if (holder->companions_first != nullptr)
                holder->companions_first->previous = node;
            else
                holder->companions_last = node;
            holder->companions_first = node;
        }
    }

    // The time overlay has no set-up, so its node could never be made;
    // making its element would only load the font stack for nothing.
    if (type == RAVK_NODE_TIMESTAMP)
        node->element = nullptr;
    else if (type == RAVK_NODE_PIPELINE)
        node->element = gst_pipeline_new(node->factory_name);
    else if (device != nullptr)
        node->element = gst_device_create_element(device, nullptr);
    else if (strcmp(node->factory_name, RAVK_UNKNOWN_ELEMENT) != 0)
        node->element = gst_element_factory_make(node->factory_name, element_name);
    // The node holds its own reference; a bin takes another when it adds
    // the element.
    if (node->element != nullptr) gst_object_ref_sink(node->element);
    // Recognised by the factory name, so every node built on a "queue" element gets the marks
    // whatever its node type. The probes go in here, before any data can flow.
    if (node->element != nullptr && strcmp(node->factory_name, "queue") == 0) mark_queue_handoffs(node->element);

    bool ok = node->element != nullptr;
    // The lists are made before the set-up runs because ravk_node_add_property refuses a node
    // whose list is missing.
    for (GPtrArray *&list : node->properties) {
        list = g_ptr_array_new_with_free_func(free_record);
        ok = ok && list != nullptr;
    }
    // The single failure exit once the node is allocated. ravk_node_free copes with a missing
    // element and with companions the set-up has already made, and it also clears the pointer.
    if (!ok || ravk_node_setup(node, media) != 0) {
        core_log(CORE_LOG_DEBUG, kLog, "node '%s' of factory '%s' cannot be made", node->element_name,
                 node->factory_name);
        ravk_node_free(&node);
        return nullptr;
    }
    // For the callbacks on its streaming threads (datapath.cpp).
    CORE_TSAN_RELEASE(node);
    return node;
}

RavkNode *ravk_node_new_by_type(uint32_t type, RavkMediaFlags media, int32_t index, const char *element_name,
                                const char *caps, uint32_t audio_backend, int32_t video_backend)
{
    // The types that break out of the switch below keep this name. For it ravk_node_new makes no
    // element, so the call ends in null, as it does for a timestamp node.
    const char *factory = RAVK_UNKNOWN_ELEMENT;
    switch (type) {
    case RAVK_NODE_FILTER:
    case RAVK_NODE_ENCODER:
    case RAVK_NODE_DECODER:
    case RAVK_NODE_PREVIEW_SINK: break;  // made by their dedicated operations
    case RAVK_NODE_TIMESTAMP: factory = has_video(media) ? "timeoverlay" : RAVK_UNKNOWN_ELEMENT; break;
    default:
        factory = ravk_node_factory_name(type, 0, media, audio_backend, static_cast<uint32_t>(video_backend));
        break;
    }
    // Without a name from the caller, the node is named after its role.
    if (element_name == nullptr) element_name = ravk_node_role_name(type, 0, media);
    return new_top(type, 0, media, index, factory, element_name, caps, audio_backend, video_backend);
}

RavkNode *ravk_node_new_from_source(RavkDeviceNode *device)
{
    RavkSourceDescriptor *d = ravk_device_node_desc(device, -1);
    if (d == nullptr) return nullptr;
    RavkSourceOps &ops = device->ops;
    int32_t type = 0, kind = 0, audio_backend = 0, video_backend = 0;
    uint32_t media = 0;
    void *gst_device = nullptr;
    char factory[RAVK_SOURCE_TEXT_SIZE], role[RAVK_SOURCE_TEXT_SIZE], caps[RAVK_SOURCE_TEXT_SIZE];
    uint64_t count = 0;
    // The getters run in turn and stop at the first failure. Everything is read before the node is
    // made, so there is nothing to undo at this point.
    if (ops.get_node_type(d, &type) != 0 || ops.get_reserved(d, &kind) != 0 || ops.get_codec(d, &media) != 0 ||
        ops.get_factory(d, factory, sizeof(factory)) != 0 || ops.get_role(d, role, sizeof(role)) != 0 ||
        ops.get_device(d, &gst_device) != 0 || ops.get_audio_backend(d, &audio_backend) != 0 ||
        ops.get_video_backend(d, &video_backend) != 0 || ops.get_caps(d, caps, sizeof(caps)) != 0 ||
        ops.property_count(d, &count) != 0)
        return nullptr;
    // When the descriptor has a device, the element comes from that device, and the factory name
    // is only recorded in the node.
    RavkNode *node = ravk_node_new(nullptr, static_cast<uint32_t>(type), static_cast<uint32_t>(kind), media, 1, factory,
                                   role, caps, 0, static_cast<GstDevice *>(gst_device), nullptr, nullptr,
                                   static_cast<uint32_t>(audio_backend), video_backend);
    if (node == nullptr) return nullptr;
    // The index is handed on as a signed 32-bit number; the second test keeps the cast below
    // within its range.
    for (uint64_t i = 0; i < count && i <= G_MAXINT32; ++i) {
        RavkProperty *record = nullptr;
        // The node gets a copy, because add takes ownership and the record fetched here is the
        // descriptor's. It is all or nothing: one record that cannot be read, copied or added
        // discards the whole node.
        if (ops.property_at(d, static_cast<int32_t>(i), &record) != 0 || record == nullptr ||
            add(node, RAVK_PROPS_ELEMENT, ravk_property_copy(record)) != 0) {
            ravk_node_free(&node);
            return nullptr;
        }
    }
    return node;
}

RavkNode *ravk_node_new_crop(RavkMediaFlags media, const char *caps, int32_t video_backend, int32_t index,
                             const RavkCrop *rectangle)
{
    if (!maker_media_ok(media, true) || rectangle == nullptr) return nullptr;
    // One negative side refuses the whole crop. A side of 0 is allowed and simply gets no record
    // further down.
    if (rectangle->left < 0 || rectangle->top < 0 || rectangle->right < 0 || rectangle->bottom < 0) return nullptr;
    const char *factory = ravk_filter_factory_name(RAVK_FILTER_CROP, static_cast<uint32_t>(video_backend));
    RavkNode *node =
        new_top(RAVK_NODE_FILTER, RAVK_FILTER_CROP, media, index, factory, "video_crop", caps, 0, video_backend);
    if (node == nullptr) return nullptr;
    // Each side has two property names: the plain one for an element that crops as a whole, the
    // other for the pad of a mixer input.
    const struct {
        const char *name, *mixer_name;
        int32_t value;
    } sides[] = {{"left", "crop_left", rectangle->left},
                 {"top", "crop_top", rectangle->top},
                 {"right", "crop_right", rectangle->right},
                 {"bottom", "crop_bottom", rectangle->bottom}};
    int result = 0;
    if (video_backend == RAVK_BACKEND_GL) {
        // The mixer crops per input: its request sink pad carries the values.
        GstPad *pad = ravk_node_get_pad(node, RAVK_SIDE_SINK);
        // Only the reference returned by the call is dropped. The pad itself stays with the
        // element until ravk_node_free releases the request pads.
        if (pad != nullptr) gst_object_unref(pad);
        for (const auto &side : sides)
            if (side.value != 0)
                result |= add(node, RAVK_PROPS_SINK_PAD, ravk_property_new_int(side.mixer_name, side.value));
        // "background" belongs to the mixer element, not to its pads.
        result |= add(node, RAVK_PROPS_ELEMENT, ravk_property_new_int("background", 3));
    } else {
        for (const auto &side : sides) {
            if (side.value == 0) continue;
            // The same names are recorded with different types: signed integers for the generic
            // element, unsigned ones for libyuv. The cast is sound because negative values were
            // refused above.
            if (video_backend == RAVK_BACKEND_GSTREAMER)
                result |= add(node, RAVK_PROPS_ELEMENT, ravk_property_new_int(side.name, side.value));
            else if (video_backend == RAVK_BACKEND_LIBYUV)
                result |=
                    add(node, RAVK_PROPS_ELEMENT, ravk_property_new_uint(side.name, static_cast<uint32_t>(side.value)));
        }
    }
    // Failures were gathered with OR, so one -1 among the results is enough to get here.
    // ravk_node_free sets the local pointer to null, and the return below then reports the
    // failure. The other makers use the same pattern.
    if (result != 0) ravk_node_free(&node);
    return node;
}

RavkNode *ravk_node_new_scale(RavkMediaFlags media, int32_t video_backend, const CoreFrameSize *size, uint32_t fourcc,
                              int32_t index)
{
    if (!maker_media_ok(media, true)) return nullptr;
    char caps[RAVK_NODE_TEXT_SIZE] = "";
    const bool sized = valid_size(size);
    // With neither a usable size nor a format the caps stay empty; setup_caps_companion then adds
    // no filter, and the scaler is not tied to any output.
    if (sized || fourcc != RAVK_FOURCC_NONE) {
        // The text grows piece by piece, "used" marking its end. GL at 1280x720 in NV12 gives
        // "video/x-raw(memory:GLMemory), width=1280, height=720, format=(string)NV12". The text is
        // applied by the caps filter that follows the scaler.
        int used = snprintf(caps, sizeof(caps), "video/x-raw");
        const char *memory = memory_name(video_backend);
        if (memory != nullptr) used += snprintf(caps + used, sizeof(caps) - used, "(memory:%s)", memory);
        if (sized)
            used += snprintf(caps + used, sizeof(caps) - used, ", width=%u, height=%u", size->width, size->height);
        if (fourcc != RAVK_FOURCC_NONE) {
            // Four characters of the format code and the closing zero.
            char text[5];
            snprintf(caps + used, sizeof(caps) - used, ", format=(string)%s", ravk_fourcc_text(fourcc, text));
        }
    }
    const char *factory = ravk_filter_factory_name(RAVK_FILTER_SCALE, static_cast<uint32_t>(video_backend));
    return new_top(RAVK_NODE_FILTER, RAVK_FILTER_SCALE, media, index, factory, "video_scale", caps, 0, video_backend);
}

RavkNode *ravk_node_new_raw_parser(RavkMediaFlags media, const char *caps, int32_t index,
                                   const CoreFrameSize *buffer_size, const CoreVideoMode *visible, uint32_t fourcc)
{
    const bool video = is_video_only(media) && (media & RAVK_MEDIA_MUXED) == 0;
    // Sizes are demanded only for plain video. For other media the node is made without looking at
    // them and returned without any records.
    if (video && (!valid_size(buffer_size) || visible == nullptr)) return nullptr;
    const char *factory = ravk_node_factory_name(RAVK_NODE_PARSER, RAVK_PARSER_RAWVIDEO, media, 0, 0);
    const char *name = ravk_node_role_name(RAVK_NODE_PARSER, RAVK_PARSER_RAWVIDEO, media);
    RavkNode *node =
        new_top(RAVK_NODE_PARSER, RAVK_PARSER_RAWVIDEO, media, index, factory, name, caps, 0, RAVK_BACKEND_GSTREAMER);
    if (node == nullptr || !video) return node;
    // The unsigned numbers go into signed records, so each must fit, and a fraction cannot have a
    // denominator of 0. A rate numerator of 0 is accepted.
    const bool fits = visible->width <= G_MAXINT32 && visible->height <= G_MAXINT32 &&
                      visible->rate_num <= G_MAXINT32 && visible->rate_den <= G_MAXINT32 && visible->rate_den != 0;
    // Width and height come from the visible picture, the plane layout from the buffer around it.
    // An I420 picture of 1920x1080 in a 1920x1088 buffer has its second plane at 1920 * 1088 =
    // 2088960, not at 2073600, and a frame size of 3133440. Mixing up the two sizes would shift
    // the colours.
    if (!fits || add(node, RAVK_PROPS_ELEMENT, ravk_property_new_int("format", raw_parser_format(fourcc))) != 0 ||
        add(node, RAVK_PROPS_ELEMENT,
            ravk_property_new_fraction("framerate", static_cast<int32_t>(visible->rate_num),
                                       static_cast<int32_t>(visible->rate_den))) != 0 ||
        add(node, RAVK_PROPS_ELEMENT, ravk_property_new_fraction("pixel-aspect-ratio", 1, 1)) != 0 ||
        add(node, RAVK_PROPS_ELEMENT, ravk_property_new_int("width", static_cast<int32_t>(visible->width))) != 0 ||
        add(node, RAVK_PROPS_ELEMENT, ravk_property_new_int("height", static_cast<int32_t>(visible->height))) != 0 ||
        raw_parser_layout(node, fourcc, buffer_size) != 0)
        ravk_node_free(&node);
    return node;
}

RavkNode *ravk_node_new_live_rate(RavkMediaFlags media, int32_t index, const RavkFraction *minimum,
                                  const RavkFraction *maximum)
{
    if (!maker_media_ok(media, true)) return nullptr;
    RavkNode *node = new_top(RAVK_NODE_FILTER, RAVK_FILTER_LIVE_RATE, media, index, "liverate", "video_live_rate",
                             nullptr, 0, RAVK_BACKEND_GSTREAMER);
    if (node == nullptr) return nullptr;
    // The pair is used for both rates. That works because rate_or_off starts by writing 0/1, so
    // nothing of the minimum is left over when the maximum is missing.
    int32_t n = 0, d = 1;
    rate_or_off(minimum, &n, &d);
    int result = add(node, RAVK_PROPS_ELEMENT, ravk_property_new_fraction("min-framerate", n, d));
    rate_or_off(maximum, &n, &d);
    result |= add(node, RAVK_PROPS_ELEMENT, ravk_property_new_fraction("max-framerate", n, d));
    // With "qos" on, a base transform may drop frames that a sink downstream reports as late, on
    // top of what the rate limits decide.
    result |= add(node, RAVK_PROPS_ELEMENT, ravk_property_new_boolean("qos", 0));
    if (result != 0) ravk_node_free(&node);
    return node;
}

RavkNode *ravk_node_new_color_convert(RavkMediaFlags media, const char *caps, const char *name, int32_t video_backend,
                                      int32_t index)
{
    if (!maker_media_ok(media, true)) return nullptr;
    char element_name[RAVK_NODE_TEXT_SIZE];
    snprintf(element_name, sizeof(element_name), "video_color_convert/%s", name != nullptr ? name : "conversion");
    const char *factory = ravk_filter_factory_name(RAVK_FILTER_COLOR_CONVERT, static_cast<uint32_t>(video_backend));
    return new_top(RAVK_NODE_FILTER, RAVK_FILTER_COLOR_CONVERT, media, index, factory, element_name, caps, 0,
                   video_backend);
}

RavkNode *ravk_node_new_audio_convert(RavkMediaFlags media, const char *name, int32_t index)
{
    if (!maker_media_ok(media, false)) return nullptr;
    char element_name[RAVK_NODE_TEXT_SIZE];
    // The suffix tells several converters in one pipeline apart: the name "input" gives
    // "audio_convert/input", and no name gives "audio_convert/conversion".
    snprintf(element_name, sizeof(element_name), "audio_convert/%s", name != nullptr ? name : "conversion");
    return new_top(RAVK_NODE_FILTER, RAVK_FILTER_AUDIO_CONVERT, media, index, "audioconvert", element_name, nullptr,
                   RAVK_AUDIO_BACKEND_GSTREAMER, 0);
}

RavkNode *ravk_node_new_audio_resample(RavkMediaFlags media, const char *name, int32_t index)
{
    if (!maker_media_ok(media, false)) return nullptr;
    char element_name[RAVK_NODE_TEXT_SIZE];
    snprintf(element_name, sizeof(element_name), "audio_resample/%s", name != nullptr ? name : "resample");
    return new_top(RAVK_NODE_FILTER, RAVK_FILTER_AUDIO_RESAMPLE, media, index, "audioresample", element_name, nullptr,
                   RAVK_AUDIO_BACKEND_GSTREAMER, 0);
}

RavkChainElement *ravk_node_new_padding(RavkMediaFlags media, int32_t index, const CoreFrameSize *size)
{
    if (!maker_media_ok(media, true)) return nullptr;
    char caps[RAVK_NODE_TEXT_SIZE] = "";
    if (size != nullptr) snprintf(caps, sizeof(caps), "video/x-raw, width=%u, height=%u", size->width, size->height);
    const char *factory = ravk_filter_factory_name(RAVK_FILTER_PADDING, RAVK_BACKEND_GSTREAMER);
    RavkNode *node = new_top(RAVK_NODE_FILTER, RAVK_FILTER_PADDING, media, index, factory, "video_padding", caps, 0,
                             RAVK_BACKEND_GSTREAMER);
    if (node == nullptr) return nullptr;
    int result = 0;
    // With "autocrop" the box works out its borders from the sizes on both sides. The target size
    // reaches it through the caps filter that the caps text above brings along, so the two belong
    // together.
    if (size != nullptr) result |= add(node, RAVK_PROPS_ELEMENT, ravk_property_new_boolean("autocrop", 1));
    result |= add(node, RAVK_PROPS_ELEMENT, ravk_property_new_boolean("qos", 0));
    // The chain element is made only once all records are in. If either step fails, the node is
    // still owned here and is freed; otherwise it goes out inside the element.
    RavkChainElement *element = result == 0 ? new_element(node) : nullptr;
    if (element == nullptr) ravk_node_free(&node);
    return element;
}

RavkNode *ravk_video_sink_node_new(int32_t video_backend)
{
    static const struct {
        int32_t backend;
        uint32_t kind;
    } kSinks[] = {
        {RAVK_BACKEND_GSTREAMER, RAVK_SINK_AUTOVIDEO},
        {RAVK_BACKEND_GL, RAVK_SINK_GLIMAGE},
        {RAVK_BACKEND_VAAPI, RAVK_SINK_VAAPI},
        {RAVK_BACKEND_VULKAN, RAVK_SINK_VULKAN},
        {RAVK_BACKEND_V4L2, RAVK_SINK_V4L2},
        {8, RAVK_SINK_OSXVIDEO},
        {RAVK_BACKEND_X11, RAVK_SINK_X11_IMAGE},
        {10, RAVK_SINK_XV_IMAGE},
        {18, RAVK_SINK_D3DVIDEO},
        {RAVK_BACKEND_D3D11, RAVK_SINK_D3D11VIDEO},
        {25, RAVK_SINK_WAYLAND},
        {26, RAVK_SINK_GTKWAYLAND},
    };
    // 0 stands for "no such backend". It leads to the unknown factory name, for which no element
    // is made, so the function returns null.
    uint32_t kind = 0;
    for (const auto &row : kSinks)
        if (row.backend == video_backend) kind = row.kind;
    const char *factory =
        kind != 0 ? ravk_node_factory_name(RAVK_NODE_PREVIEW_SINK, kind, RAVK_MEDIA_VIDEO, 0, 0) : RAVK_UNKNOWN_ELEMENT;
    return new_top(RAVK_NODE_PREVIEW_SINK, kind, RAVK_MEDIA_VIDEO, 1, factory, "video_preview_sink", nullptr, 0,
                   video_backend);
}

// ---- set-up ----

int ravk_node_setup(RavkNode *node, RavkMediaFlags media)
{
    if (node == nullptr || node->element == nullptr) return -1;
    // Comes before the companions so that an encoder which is refused has not caused a caps filter
    // to be made.
    if (setup_encoder_precheck(node, media) != 0) return -1;
    // Applies to each node type, ahead of the type's own set-up, so a node with caps text has its
    // filter in place even when its case below does nothing.
    if (setup_caps_companion(node, media) != 0) return -1;
    switch (node->type) {
    case RAVK_NODE_CAPTURE_SOURCE:
        // PipeWire delivers frames only when asked as a live source.
        if (node->video_backend == RAVK_BACKEND_PIPEWIRE && GST_IS_BASE_SRC(node->element))
            gst_base_src_set_live(GST_BASE_SRC(node->element), TRUE);
        return 0;
    case RAVK_NODE_BINARY_SOURCE: return setup_app_source(node);
    case RAVK_NODE_TEE: return ravk_node_setup_tee(node);
    case RAVK_NODE_QUEUE:
    case RAVK_NODE_LIVE_QUEUE: return ravk_node_setup_queue(node);
    case RAVK_NODE_FILTER: return ravk_node_setup_filter(node);
    case RAVK_NODE_ENCODER: return ravk_node_setup_encoder(node);
    case RAVK_NODE_DECODER: return ravk_node_setup_decoder(node);
    case RAVK_NODE_PAYLOADER: return ravk_node_setup_payloader(node);
    case RAVK_NODE_MUXER: return ravk_node_setup_muxer(node);
    case RAVK_NODE_PREVIEW_SINK: return ravk_node_setup_sink(node);
    case RAVK_NODE_BINARY_SINK: return ravk_node_setup_appsink(node);
    case RAVK_NODE_CAPSFILTER: return setup_caps_filter(node);
    case RAVK_NODE_PARSER:
    case RAVK_NODE_DEPAYLOADER:
    case RAVK_NODE_PIPELINE: return 0;
    case RAVK_NODE_DEMUXER: return setup_demuxer(node, media);
    // A type without a case fails, and ravk_node_new then discards the node. A new node type
    // therefore needs a case here, even if it has nothing to set up.
    default: return -1;  // RAVK_NODE_TIMESTAMP has no set-up
    }
}

int ravk_node_add_property(RavkNode *node, uint32_t list, RavkProperty *record)
{
    // On -1 the record still belongs to the caller; the helper add frees it in that case. The
    // comparison with the sink pad list, the highest index, keeps the array access in bounds.
    if (node == nullptr || record == nullptr || list > RAVK_PROPS_SINK_PAD || node->properties[list] == nullptr)
        return -1;
    GPtrArray *array = node->properties[list];
    for (guint i = 0; i < array->len; ++i) {
        // Names are unique within one list, so a later record replaces an earlier one and takes
        // its place at the end. The record passed in must not already be in the list: it would
        // match its own name, be freed, and then be added again.
        if (strcmp(static_cast<RavkProperty *>(g_ptr_array_index(array, i))->name, record->name) == 0) {
            g_ptr_array_remove_index(array, i);  // frees the old record
            break;
        }
    }
    g_ptr_array_add(array, record);
    return 0;
}

const RavkProperty *ravk_node_find_property(const RavkNode *node, uint32_t list, const char *name)
{
    // The record found stays the property of the list. The pointer is good until a record of the
    // same name replaces it or the node is freed.
    if (node == nullptr || name == nullptr || list > RAVK_PROPS_SINK_PAD || node->properties[list] == nullptr)
        return nullptr;
    GPtrArray *array = node->properties[list];
    for (guint i = 0; i < array->len; ++i) {
        const RavkProperty *record = static_cast<const RavkProperty *>(g_ptr_array_index(array, i));
        if (strcmp(record->name, name) == 0) return record;
    }
    return nullptr;
}

void ravk_node_free(RavkNode **pointer)
{
    // Accepts null and an already cleared pointer, and clears the caller's pointer before any
    // work, so a second call through the same variable does nothing.
    if (pointer == nullptr || *pointer == nullptr) return;
    RavkNode *node = *pointer;
    *pointer = nullptr;
    if (node->element != nullptr) {
        // Disconnected before anything is torn down, so that neither handler can run on a node
        // that is half gone.
        if (node->pad_added_handler != 0) g_signal_handler_disconnect(node->element, node->pad_added_handler);
        if (node->format_changed_handler != 0) g_signal_handler_disconnect(node->element, node->format_changed_handler);
    }
    for (GPtrArray *&list : node->properties) {
        if (list != nullptr) g_ptr_array_unref(list);
        // Cleared so that a late ravk_node_add_property finds no list and refuses, instead of
        // writing into freed memory.
        list = nullptr;
    }
    // Ends because each companion removes itself from the list while it is being freed, which
    // moves companions_last back by one.
    while (node->companions_last != nullptr) {
        RavkNode *companion = node->companions_last;
        // A companion of a companion names its own owner, which may be gone
        // by now; this list is where it lives.
        companion->owner = node;
        ravk_node_free(&companion);  // unlinks itself from this list
    }
    if (node->element != nullptr) {
        // Pending buffers and streaming threads refer to the node: stop the
        // element before the node goes.
        gst_element_set_state(node->element, GST_STATE_NULL);
        // What its streaming threads' callbacks did with the node comes
        // before (datapath.cpp).
        CORE_TSAN_ACQUIRE(&node->element);
        // A pipeline is the container itself: it has no request pads to give back and sits in no
        // bin.
        if (node->type != RAVK_NODE_PIPELINE) {
            ravk_node_release_request_pads(node, gst_element_iterate_src_pads(node->element));
            ravk_node_release_request_pads(node, gst_element_iterate_sink_pads(node->element));
            // The bin drops its own reference here. The one the node took in ravk_node_new keeps
            // the element alive until the unref below, and by now the element is in the NULL
            // state, as GStreamer demands before an element is disposed of.
            if (node->bin != nullptr) gst_bin_remove(GST_BIN(node->bin), node->element);
        }
        gst_object_unref(node->element);
    }
    // Done after the element has been stopped and before the node's memory goes.
    ravk_node_detach_pushes(node);
    RavkNode *holder = holder_of(node);
    if (holder != nullptr) {
        companion_unlink(holder, node);
        // Companions made for this node live in the same holder's list and still name it as their
        // owner. They are handed to the holder; otherwise holder_of would follow a pointer to a
        // deleted node when they are freed in turn.
        for (RavkNode *c = holder->companions_first; c != nullptr; c = c->next)
            if (c->owner == node) c->owner = holder;
    }
    delete node;
}
