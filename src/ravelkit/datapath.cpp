/*
 * Carries media and control between RavkNode objects and the GStreamer elements they hold. A frame
 * going in is checked against the app source's limits, wrapped with a push record in a buffer and
 * queued; when the last reference to the buffer goes, on whichever thread that happens, the
 * record's release callback runs and the record is freed. Samples, caps and signals coming out are
 * handed to callbacks stored in the node, which are written before they are connected because a
 * streaming thread may run them at once. The node and its outstanding buffers share a counted push
 * anchor, and it must be detached before the node is freed. The remaining functions act directly
 * on the element: properties, window, colour balance and state.
 */
#include "ravelkit/datapath.h"

#include <gst/video/colorbalance.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/tsan.h"
#include "ravelkit/frame.h"
#include "ravelkit/presets.h"

namespace
{

const char *const kLog = "ravelkit.datapath";

// Polling of an asynchronous stop: 40 looks of 50 ms.
const GstClockTime kStopPoll = 50 * GST_MSECOND;
const int kStopPolls = 40;

// Searches the table from the top. A FourCC without a row gives UNKNOWN, which is no error: the
// push then goes on without video meta. I422 and I444 are the rows whose GStreamer names differ,
// Y42B and Y444.
GstVideoFormat video_meta_format(uint32_t fourcc)
{
    static const struct {
        uint32_t fourcc;
        GstVideoFormat format;
    } kFormats[] = {
        {core_fourcc("I420"), GST_VIDEO_FORMAT_I420}, {core_fourcc("YV12"), GST_VIDEO_FORMAT_YV12},
        {core_fourcc("YUY2"), GST_VIDEO_FORMAT_YUY2}, {core_fourcc("UYVY"), GST_VIDEO_FORMAT_UYVY},
        {core_fourcc("RGBx"), GST_VIDEO_FORMAT_RGBx}, {core_fourcc("BGRx"), GST_VIDEO_FORMAT_BGRx},
        {core_fourcc("xRGB"), GST_VIDEO_FORMAT_xRGB}, {core_fourcc("xBGR"), GST_VIDEO_FORMAT_xBGR},
        {core_fourcc("RGBA"), GST_VIDEO_FORMAT_RGBA}, {core_fourcc("BGRA"), GST_VIDEO_FORMAT_BGRA},
        {core_fourcc("ARGB"), GST_VIDEO_FORMAT_ARGB}, {core_fourcc("ABGR"), GST_VIDEO_FORMAT_ABGR},
        {core_fourcc("I422"), GST_VIDEO_FORMAT_Y42B}, {core_fourcc("I444"), GST_VIDEO_FORMAT_Y444},
        {core_fourcc("NV12"), GST_VIDEO_FORMAT_NV12}, {core_fourcc("NV21"), GST_VIDEO_FORMAT_NV21},
        {core_fourcc("NV16"), GST_VIDEO_FORMAT_NV16}, {core_fourcc("NV24"), GST_VIDEO_FORMAT_NV24},
        {core_fourcc("NV61"), GST_VIDEO_FORMAT_NV61},
    };
    for (const auto &row : kFormats)
        if (row.fourcc == fourcc) return row.format;
    return GST_VIDEO_FORMAT_UNKNOWN;
}

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. The
// node holds one and each live push record one: with two buffers outstanding the count is 3,
// detaching leaves 2, and the second release deletes the anchor.
void anchor_release(RavkPushAnchor *anchor)
{
    if (anchor != nullptr && anchor->references.fetch_sub(1) == 1) delete anchor;
}

// Both 0 and all ones stand for "not given", in sizes and in rate terms alike.
bool valid_term(uint32_t value) { return value != 0 && value != UINT32_MAX; }

bool is_appsrc_node(const RavkNode *node)
{
    return node != nullptr && node->element != nullptr && GST_IS_APP_SRC(node->element);
}

// The source's own queue limits; the push never waits for room.
bool queue_full(GstAppSrc *source)
{
    // A limit of 0 means no limit, so each level is compared only when its limit is set. The frame
    // at hand is not counted: at a limit of 1000 bytes with 999 queued it is still let in,
    // whatever its size, and the next one is refused.
    const guint64 max_bytes = gst_app_src_get_max_bytes(source);
    const guint64 max_buffers = gst_app_src_get_max_buffers(source);
    const GstClockTime max_time = gst_app_src_get_max_time(source);
    return (max_bytes != 0 && gst_app_src_get_current_level_bytes(source) >= max_bytes) ||
           (max_buffers != 0 && gst_app_src_get_current_level_buffers(source) >= max_buffers) ||
           (max_time != 0 && gst_app_src_get_current_level_time(source) >= max_time);
}

// Plane offsets and strides of a raw frame, when the FourCC has a layout,
// the size is known and the frame fits in the sample. 0 no meta, 1 meta,
// -1 a frame larger than the sample.
int plan_video_meta(uint32_t fourcc, const CoreFrameSize *size, const RavkSample *sample, GstVideoFormat *format,
                    guint *planes, gsize offsets[GST_VIDEO_MAX_PLANES], gint strides[GST_VIDEO_MAX_PLANES])
{
    if (fourcc == RAVK_FOURCC_NONE || size == nullptr || !valid_term(size->width) || !valid_term(size->height))
        return 0;
    *format = video_meta_format(fourcc);
    RavkPlane layout[4];
    // A format with no known layout is pushed as plain bytes; only a frame whose layout is known
    // is held against the sample's size below.
    if (*format == GST_VIDEO_FORMAT_UNKNOWN || ravk_frame_planes(fourcc, size, sample->data, layout) != 0) return 0;
    const uint64_t bytes = ravk_frame_size(fourcc, size);
    if (bytes == 0 || bytes > sample->size) return -1;
    *planes = 0;
    for (uint32_t k = 0; k < 4 && layout[k].data != nullptr; ++k) {
        // Offsets are kept relative to the start of the sample rather than as addresses, so they
        // stay right when the push copies the bytes elsewhere afterwards.
        offsets[k] = static_cast<gsize>(layout[k].data - sample->data);
        strides[k] = layout[k].stride;
        *planes = k + 1;
    }
    return *planes > 0 ? 1 : 0;
}

// The callbacks GStreamer runs on an element's streaming threads come after
// the node is set up and before it is freed: GStreamer's state changes
// order them, under the pads' stream locks, which the race detector cannot
// see. So ravk_node_new and the setters below release the node once they
// wrote it, and ravk_node_free, once the element is stopped, acquires the
// node's element field; a callback acquires the node as it starts and
// releases the element field as it returns. Two keys, so that callbacks on
// different streaming threads stay unordered among themselves.
struct OnStreamingThread {
    // Made at the top of a callback, so that it is destroyed last, after the callback's other
    // locals have finished with the node.
    explicit OnStreamingThread(RavkNode *n) : node(n)
    {
        if (node != nullptr) CORE_TSAN_ACQUIRE(node);
    }
    ~OnStreamingThread()
    {
        if (node != nullptr) CORE_TSAN_RELEASE(&node->element);
    }
    OnStreamingThread(const OnStreamingThread &) = delete;
    OnStreamingThread &operator=(const OnStreamingThread &) = delete;
    RavkNode *node;
};

// Both setters come here and share one set of callbacks; a filled new_sample says they are already
// installed. The sink gets a bare pointer to the node and no destroy function, so the node has to
// outlive the sink's streaming.
void install_appsink_callbacks(RavkNode *node)
{
    if (node->appsink_callbacks.new_sample != nullptr) return;
    node->appsink_callbacks = {};
    node->appsink_callbacks.new_sample = ravk_appsink_on_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(node->element), &node->appsink_callbacks, node, nullptr);
}

// The first character goes into the lowest byte: "NV12" gives 0x3231564E. Text shorter than four
// characters is padded with blanks and longer text is cut after the fourth.
uint32_t fourcc_from_text(const char *text)
{
    if (text == nullptr || text[0] == '\0') return RAVK_FOURCC_NONE;
    uint32_t fourcc = 0;
    bool ended = false;
    for (int k = 0; k < 4; ++k) {
        // Once set this stays set, so no byte past the terminator is read.
        ended = ended || text[k] == '\0';
        const uint8_t c = ended ? ' ' : static_cast<uint8_t>(text[k]);
        fourcc |= static_cast<uint32_t>(c) << (8 * k);
    }
    return fourcc;
}

// Runs for every sample, not just when the caps change; a callback that wants changes has to
// compare for itself. What the caps do not say is reported as 0, or as RAVK_FOURCC_NONE for the
// format.
void report_caps(RavkNode *node, GstSample *sample)
{
    GstCaps *caps = gst_sample_get_caps(sample);
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    uint32_t size[2] = {0, 0};
    gint width = 0, height = 0;
    // Width and height are taken together or not at all: a caps with only one of them, or with one
    // not above 0, reports 0 by 0.
    if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) && width > 0 &&
        height > 0) {
        size[0] = static_cast<uint32_t>(width);
        size[1] = static_cast<uint32_t>(height);
    }
    uint32_t rate[2] = {0, 0};
    gint numerator = 0, denominator = 0;
    // A variable-rate stream says 0/1 in "framerate" and its real ceiling
    // in "max-framerate".
    for (const char *field : {"framerate", "max-framerate"}) {
        // The order of the two fields matters, as the later one overwrites the earlier: 0/1
        // followed by a max-framerate of 30/1 reports 30/1. A missing field leaves the rate as it
        // was.
        if (gst_structure_get_fraction(s, field, &numerator, &denominator) && numerator >= 0 && denominator >= 0) {
            rate[0] = static_cast<uint32_t>(numerator);
            rate[1] = static_cast<uint32_t>(denominator);
        }
    }
    const uint32_t fourcc = fourcc_from_text(gst_structure_get_string(s, "format"));
    node->on_caps(node, size, rate, fourcc, node->caps_user);
}

// Matches a part of the label, case included, so "HUE" finds a channel labelled "XV_HUE"; the
// first match in the list wins. The channel belongs to the element and must not be released by the
// caller.
GstColorBalanceChannel *find_channel(GstColorBalance *balance, const char *name)
{
    for (const GList *l = gst_color_balance_list_channels(balance); l != nullptr; l = l->next) {
        GstColorBalanceChannel *channel = GST_COLOR_BALANCE_CHANNEL(l->data);
        if (channel->label != nullptr && strstr(channel->label, name) != nullptr) return channel;
    }
    return nullptr;
}

// Tells only whether the node is of a type that may carry colour balance; whether its element
// really has the interface is asked separately by the callers.
bool balance_node(const RavkNode *node)
{
    return node != nullptr && node->element != nullptr &&
           (node->type == RAVK_NODE_FILTER || node->type == RAVK_NODE_PREVIEW_SINK || node->type == RAVK_NODE_PIPELINE);
}

// A float property's description, or NULL when the element has no such
// writable float.
const GParamSpecFloat *writable_float(GstElement *element, const char *name)
{
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (pspec == nullptr || !G_IS_PARAM_SPEC_FLOAT(pspec) || (pspec->flags & G_PARAM_WRITABLE) == 0) return nullptr;
    return G_PARAM_SPEC_FLOAT(pspec);
}

// Compares as double, before the value is narrowed to the property's float. Infinities and NaN are
// turned away first.
bool fits(const GParamSpecFloat *pspec, double value)
{
    return std::isfinite(value) && value >= double(pspec->minimum) && value <= double(pspec->maximum);
}

// The elements of a pipeline that did not reach `target`, with the state
// they are in, for the log of a refused state change.
std::string elements_behind(GstElement *pipeline, GstState target)
{
    std::string out;
    // An empty answer means there was no bin to look into; "none" means one was walked and no
    // element was behind.
    if (pipeline == nullptr || !GST_IS_BIN(pipeline)) return out;
    g_autoptr(GstIterator) it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    g_auto(GValue) item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
            auto *element = GST_ELEMENT(g_value_get_object(&item));
            GstState current = GST_STATE_VOID_PENDING;
            // A timeout of 0 takes the state as it is now, so building the log text does not wait
            // on an element that is stuck.
            const GstStateChangeReturn got = gst_element_get_state(element, &current, nullptr, 0);
            // Relies on GStreamer numbering its states in rising order, NULL, READY, PAUSED,
            // PLAYING: with PAUSED as the target, an element in READY is listed and one in PLAYING
            // is not.
            if (got == GST_STATE_CHANGE_FAILURE || current < target) {
                g_autofree gchar *name = gst_element_get_name(element);
                if (!out.empty()) out += ", ";
                out += std::string(name != nullptr ? name : "?") + " in " + gst_element_state_get_name(current);
                if (got == GST_STATE_CHANGE_FAILURE) out += " (failed)";
            }
            // Drops the reference the iterator put into the value, so the element may not be used
            // after this.
            g_value_reset(&item);
            break;
        }
        // The bin's children changed during the walk, which starts over; the names gathered so far
        // are thrown away, or they would be listed twice.
        case GST_ITERATOR_RESYNC: gst_iterator_resync(it); out.clear(); break;
        default: done = true; break;
        }
    }
    return out.empty() ? std::string("none") : out;
}

// A push record until a buffer wraps it: any return before then unwinds
// it here (our copy of the frame, the anchor reference, the record); after
// hand_over() the buffer's release frees it instead.
struct PendingPush {
    RavkPushRecord *record = nullptr;
    uint8_t *copy = nullptr;

    PendingPush() = default;
    PendingPush(const PendingPush &) = delete;
    PendingPush &operator=(const PendingPush &) = delete;
    ~PendingPush()
    {
        if (record == nullptr) return;
        free(copy);
        // Gives back only the reference taken for this record; the node keeps its own, and the
        // anchor serves the next push.
        anchor_release(record->anchor);
        delete record;
    }
    // Has to follow the making of the buffer directly: from then on both the buffer's release and
    // this destructor would free the same record.
    void hand_over()
    {
        record = nullptr;
        copy = nullptr;
    }
};

}  // namespace

// ---- app sources ----

int ravk_node_push_frame(RavkNode *node, int copy, const RavkSample *sample, uint32_t fourcc, const CoreFrameSize *size,
                         RavkReleaseFn release, void *const user[2])
{
    // Returns 0 for a frame pushed or skipped, 1 for a full queue and -1 for a failure. The
    // release callback runs once for a frame that got as far as a buffer, even if the source then
    // refuses it, and not for returns before that. Without copy, the sample's bytes must stay
    // valid until it runs.
    if (!is_appsrc_node(node) || sample == nullptr || sample->size == 0 || sample->data == nullptr) return -1;
    // With this flag frames are skipped while the source is not asking for data:
    // ravk_appsrc_on_need_data opens the gate and ravk_appsrc_on_enough_data closes it.
    if ((node->flow_flags & RAVK_FLOW_NEED_DATA) != 0 && node->need_data.load() == 0) return 0;
    // With this flag a frame is skipped until the previous buffer has been released, not merely
    // taken out of the source's queue.
    if ((node->flow_flags & RAVK_FLOW_ONE_IN_FLIGHT) != 0 && node->in_flight.load() != 0) return 0;
    GstAppSrc *source = GST_APP_SRC(node->element);
    if (queue_full(source)) return 1;

    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    guint planes = 0;
    gsize offsets[GST_VIDEO_MAX_PLANES] = {};
    gint strides[GST_VIDEO_MAX_PLANES] = {};
    // Planned before anything is allocated, so a frame that does not fit its sample is refused
    // with nothing to undo.
    const int meta = plan_video_meta(fourcc, size, sample, &format, &planes, offsets, strides);
    if (meta < 0) return -1;

    // Made on the first push and kept until ravk_node_detach_pushes. No lock guards this step, so
    // a node takes pushes from one thread at a time.
    if (node->push_anchor == nullptr) {
        node->push_anchor = new (std::nothrow) RavkPushAnchor();
        if (node->push_anchor == nullptr) return -1;
        node->push_anchor->references.store(1);
        node->push_anchor->node = node;
    }
    PendingPush pending;
    pending.record = new (std::nothrow) RavkPushRecord();
    if (pending.record == nullptr) return -1;
    RavkPushRecord *record = pending.record;
    record->anchor = node->push_anchor;
    // Taken before the buffer exists, so that a release can still reach the anchor's lock when the
    // node has long been freed.
    record->anchor->references.fetch_add(1);
    record->copy = copy ? 1 : 0;
    record->header = *sample;
    // The record keeps a copy of this one header. The link is cut because the following frames of
    // the chain belong to the caller and may be gone by the time the release callback looks.
    record->header.next = nullptr;
    record->node = node;
    record->release = release;
    if (user != nullptr) {
        record->user[0] = user[0];
        record->user[1] = user[1];
    }
    if (copy) {
        pending.copy = static_cast<uint8_t *>(calloc(1, sample->size));
        if (pending.copy == nullptr) return -1;
        memcpy(pending.copy, sample->data, sample->size);
        record->header.data = pending.copy;
    }
    // Marked read-only because the bytes may be the caller's own: an element that wants to change
    // them has to work on a copy.
    GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, record->header.data, sample->size, 0,
                                                    sample->size, record, ravk_appsrc_buffer_released);
    if (buffer == nullptr) return -1;
    pending.hand_over();

    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    // Container bytes carry their timing and key frames inside, for the demuxer to find, so a
    // muxed source's buffers get neither timestamp nor frame flags.
    if ((node->media & RAVK_MEDIA_MUXED) == 0) {
        if ((sample->flags & RAVK_SAMPLE_DISCONT) != 0) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        GST_BUFFER_FLAG_SET(
            buffer, (sample->flags & RAVK_SAMPLE_KEY) != 0 ? GST_BUFFER_FLAG_RESYNC : GST_BUFFER_FLAG_DELTA_UNIT);
        // GstClockTime is unsigned: -1 would turn into "no time" and -2 into an enormous time. A
        // negative timestamp is therefore left out and the buffer goes without one.
        if ((sample->flags & RAVK_SAMPLE_PTS) != 0 && sample->pts >= 0)
            GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(sample->pts);
    }

    const char *orientation = ravk_orientation_text(sample->orientation);
    if (orientation != nullptr) {
        // The event takes over the tag list and the send takes over the event, so neither is freed
        // here. It is sent ahead of the frame it describes.
        GstTagList *tags = gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, orientation, nullptr);
        gst_element_send_event(node->element, gst_event_new_tag(tags));
    }

    if (meta > 0)
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, size->width, size->height, planes,
                                       offsets, strides);

    // Counted before the push: the pipeline may release the buffer (and the
    // release count it down) before gst_app_src_push_buffer returns, and a
    // refused buffer is released too.
    const bool one_in_flight = (node->flow_flags & RAVK_FLOW_ONE_IN_FLIGHT) != 0;
    if (one_in_flight) node->in_flight.fetch_add(1);
    // appsrc's queue hands the buffer to its streaming thread, and its last
    // reference to whichever thread frees it, under GLib locks the race
    // detector cannot see: the record for the release, the element for its
    // streaming thread (node.cpp marks the taking side).
    CORE_TSAN_RELEASE(record);
    CORE_TSAN_RELEASE(node->element);
    // Takes over the buffer whatever it returns. On a refusal the buffer's release has already
    // been left to free the record and lower in_flight, so the failure path must not touch either.
    const GstFlowReturn flow = gst_app_src_push_buffer(source, buffer);
    if (flow != GST_FLOW_OK) {
        core_log(CORE_LOG_DEBUG, kLog, "push into '%s' refused: %s", node->element_name, gst_flow_get_name(flow));
        return -1;
    }
    node->pushed_count.fetch_add(1);
    return 0;
}

// Runs on the thread that drops the buffer's last reference. The release callback is called with
// the anchor's lock held, so it must not detach the same node's pushes, which would wait for that
// lock for ever. After a detach the callback still runs, with a null node, so that the caller can
// free its frame.
void ravk_appsrc_buffer_released(gpointer data)
{
    RavkPushRecord *record = static_cast<RavkPushRecord *>(data);
    if (record == nullptr) return;
    CORE_TSAN_ACQUIRE(record);
    {
        // Held while the callback runs, so the node cannot go meanwhile.
        std::lock_guard<std::mutex> guard(record->anchor->lock);
        RavkNode *node = record->anchor->node;
        if (node != nullptr && (node->flow_flags & RAVK_FLOW_ONE_IN_FLIGHT) != 0) node->in_flight.fetch_sub(1);
        if (record->release != nullptr) record->release(node, &record->header, record->user);
    }
    // Comes after the guard's scope has ended: this may delete the anchor, and with it the mutex
    // the guard would still have to unlock.
    anchor_release(record->anchor);
    // The copy goes only after the callback, which was given a header pointing into it. Bytes that
    // were not copied are left to the callback.
    if (record->copy) free(record->header.data);
    delete record;
}

// Waits for a release callback that is running, since that holds the lock; later ones find a null
// node. Once this returns no release touches the node any more, and buffers still in the pipeline
// keep the anchor alive by themselves.
void ravk_node_detach_pushes(RavkNode *node)
{
    if (node == nullptr || node->push_anchor == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(node->push_anchor->lock);
        node->push_anchor->node = nullptr;
    }
    anchor_release(node->push_anchor);
    node->push_anchor = nullptr;
}

void ravk_appsrc_on_need_data(GstAppSrc *, guint, gpointer data)
{
    RavkNode *node = static_cast<RavkNode *>(data);
    OnStreamingThread done(node);
    if (node != nullptr && (node->flow_flags & RAVK_FLOW_NEED_DATA) != 0) node->need_data.store(1);
}

void ravk_appsrc_on_enough_data(GstAppSrc *, gpointer data)
{
    RavkNode *node = static_cast<RavkNode *>(data);
    OnStreamingThread done(node);
    if (node != nullptr && (node->flow_flags & RAVK_FLOW_NEED_DATA) != 0) node->need_data.store(0);
}

// ---- app sinks ----

GstFlowReturn ravk_appsink_on_new_sample(GstAppSink *sink, gpointer data)
{
    RavkNode *node = static_cast<RavkNode *>(data);
    OnStreamingThread done(node);
    if (node == nullptr || (node->on_sample == nullptr && node->on_caps == nullptr)) return GST_FLOW_OK;
    g_autoptr(GstSample) sample = gst_app_sink_pull_sample(sink);
    // No sample comes when the sink has reached its end or is being stopped. That is no error for
    // the stream, so the flow stays OK.
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    // The mapped bytes are lent for the length of the callback only; a callback that needs them
    // longer has to copy them.
    if (node->on_sample != nullptr && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        RavkSample header = {};
        // -1 says unknown. Only pts may be filled in below; dts and duration keep it.
        header.pts = header.dts = header.duration = -1;
        if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) header.flags |= RAVK_SAMPLE_KEY;
        if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)) header.flags |= RAVK_SAMPLE_DISCONT;
        if (GST_BUFFER_PTS_IS_VALID(buffer)) {
            header.flags |= RAVK_SAMPLE_PTS;
            header.pts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
        }
        header.orientation = node->orientation.load(std::memory_order_relaxed);
        header.data = map.data;
        header.size = map.size;
        // The size passed counts the header too: 1000 bytes of payload are reported as 1000 +
        // sizeof(RavkSample), while header.size stays 1000.
        node->on_sample(node, &header, map.size + sizeof(RavkSample), node->sample_user);
        gst_buffer_unmap(buffer, &map);
    }
    // Comes after the sample, and also when the buffer could not be mapped, as the caps do not
    // depend on its bytes.
    if (node->on_caps != nullptr) report_caps(node, sample);
    return GST_FLOW_OK;
}

int ravk_node_set_sample_callback(RavkNode *node, RavkSampleFn callback, void *const user[2])
{
    if (node == nullptr || node->element == nullptr || !GST_IS_APP_SINK(node->element)) return -1;
    node->on_sample = callback;
    node->sample_user[0] = user ? user[0] : nullptr;
    node->sample_user[1] = user ? user[1] : nullptr;
    CORE_TSAN_RELEASE(node);
    // Last, because the sink may call back as soon as this is done and must then find both the
    // callback and its user values in place.
    install_appsink_callbacks(node);
    return 0;
}

int ravk_node_set_caps_callback(RavkNode *node, RavkCapsFn callback, void *const user[2])
{
    if (node == nullptr || node->element == nullptr || !GST_IS_APP_SINK(node->element)) return -1;
    node->on_caps = callback;
    node->caps_user[0] = user ? user[0] : nullptr;
    node->caps_user[1] = user ? user[1] : nullptr;
    CORE_TSAN_RELEASE(node);
    install_appsink_callbacks(node);
    return 0;
}

// ---- signal trampolines ----

void ravk_node_on_pad_added(GstElement *, GstPad *pad, gpointer data)
{
    RavkNode *node = static_cast<RavkNode *>(data);
    OnStreamingThread done(node);
    if (node == nullptr) return;
    // Lent to the callback, which can link the new pad through the node; it is cleared again below
    // because no reference is held on it.
    node->dynamic_pad = pad;
    if (node->pad_added != nullptr) {
        g_autofree gchar *name = gst_pad_get_name(pad);
        node->pad_added(node, name, node->pad_added_user);
    }
    node->dynamic_pad = nullptr;
}

void ravk_node_on_format_changed(GstElement *, gint a, gint b, gint c, gint d, gint e, gint f, gpointer data)
{
    RavkNode *node = static_cast<RavkNode *>(data);
    OnStreamingThread done(node);
    if (node == nullptr || node->format_changed == nullptr) return;
    const int32_t first[2] = {a, b};
    const int32_t next[4] = {c, d, e, f};
    node->format_changed(node, first, next, node->format_changed_user);
}

int ravk_node_connect_pad_added(RavkNode *node, RavkPadAddedFn callback, void *const user[2])
{
    // One handler per node: a second call is refused and leaves the first callback in place.
    if (node == nullptr || node->element == nullptr || node->pad_added_handler != 0) return -1;
    node->pad_added = callback;
    node->pad_added_user[0] = user ? user[0] : nullptr;
    node->pad_added_user[1] = user ? user[1] : nullptr;
    CORE_TSAN_RELEASE(node);
    node->pad_added_handler = g_signal_connect(node->element, "pad-added", G_CALLBACK(ravk_node_on_pad_added), node);
    return node->pad_added_handler != 0 ? 0 : -1;
}

int ravk_node_connect_format_changed(RavkNode *node, RavkFormatChangedFn callback, void *const user[2])
{
    if (node == nullptr || node->element == nullptr || node->format_changed_handler != 0) return -1;
    // Only some decoders have the signal; asking first avoids GLib's warning.
    guint id = g_signal_lookup("format-changed", G_OBJECT_TYPE(node->element));
    GSignalQuery query;
    if (id != 0) g_signal_query(id, &query);
    // The handler takes exactly six integers after the element. A signal of the same name with
    // another number of parameters would call it with arguments that do not match.
    if (id == 0 || query.n_params != 6) return -1;
    node->format_changed = callback;
    node->format_changed_user[0] = user ? user[0] : nullptr;
    node->format_changed_user[1] = user ? user[1] : nullptr;
    CORE_TSAN_RELEASE(node);
    node->format_changed_handler =
        g_signal_connect(node->element, "format-changed", G_CALLBACK(ravk_node_on_format_changed), node);
    return node->format_changed_handler != 0 ? 0 : -1;
}

// ---- control ----

int ravk_node_set_bitrate(RavkNode *node, uint64_t bits_per_second)
{
    if (node == nullptr || node->element == nullptr || bits_per_second == 0 || node->type != RAVK_NODE_ENCODER)
        return -1;
    RavkProperty *record[1] = {};
    const int count = ravk_bitrate_records(node, bits_per_second, 1, record);
    // A count of 0 is handed back as success with nothing applied, a negative one as the failure
    // it is; in neither case is there a record to free.
    if (count <= 0) return count;
    const int result = ravk_object_apply_property(G_OBJECT(node->element), record[0]);
    ravk_property_free(record[0]);
    return result;
}

int ravk_node_set_max_framerate(RavkNode *node, const RavkFraction *rate)
{
    if (node == nullptr || node->element == nullptr || rate == nullptr || node->type != RAVK_NODE_FILTER ||
        node->kind != RAVK_FILTER_LIVE_RATE)
        return -1;
    // A rate that cannot be used is not refused but replaced by 0/1: 30000/1001 passes through,
    // 30/0 becomes 0/1. The bound of G_MAXINT keeps the casts below from turning negative.
    gint numerator = 0, denominator = 1;
    if (valid_term(rate->numerator) && valid_term(rate->denominator) && rate->numerator <= G_MAXINT &&
        rate->denominator <= G_MAXINT) {
        numerator = static_cast<gint>(rate->numerator);
        denominator = static_cast<gint>(rate->denominator);
    }
    g_auto(GValue) value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_FRACTION);
    gst_value_set_fraction(&value, numerator, denominator);
    g_object_set_property(G_OBJECT(node->element), "max-framerate", &value);
    return 0;
}

int ravk_node_set_render_rectangle(RavkNode *node, const RavkRectangle *r)
{
    if (node == nullptr || node->element == nullptr || r == nullptr) return -1;
    // -1 by -1 is GStreamer's way of asking for the whole window again. It is the only pair that
    // may go below 1: -1 by 480 is refused.
    const bool whole = r->width == -1 && r->height == -1;
    if (!whole && (r->width <= 0 || r->height <= 0)) return -1;
    // Holds a reference of its own on either path: the lookup in a bin returns one, so the direct
    // case takes one to match, and leaving the function drops it.
    g_autoptr(GstElement) target = nullptr;
    if (GST_IS_VIDEO_OVERLAY(node->element))
        target = GST_ELEMENT(gst_object_ref(node->element));
    else if (GST_IS_BIN(node->element))
        target = gst_bin_get_by_interface(GST_BIN(node->element), GST_TYPE_VIDEO_OVERLAY);
    if (target == nullptr) return -1;
    const gboolean ok =
        gst_video_overlay_set_render_rectangle(GST_VIDEO_OVERLAY(target), r->x, r->y, r->width, r->height);
    return ok ? 0 : -1;
}

int ravk_node_is_video_overlay(const RavkNode *node)
{
    return node != nullptr && node->element != nullptr && GST_IS_VIDEO_OVERLAY(node->element) ? 1 : 0;
}

int ravk_node_expose(RavkNode *node)
{
    if (ravk_node_is_video_overlay(node) == 0) return -1;
    gst_video_overlay_expose(GST_VIDEO_OVERLAY(node->element));
    return 0;
}

int ravk_node_draws_into_window(const RavkNode *node)
{
    return ravk_node_is_video_overlay(node) == 1 && std::strncmp(node->factory_name, "fakesink", 8) != 0 ? 1 : 0;
}

int ravk_node_set_window_handle(RavkNode *node, uint64_t handle)
{
    if (ravk_node_is_video_overlay(node) == 0) return -1;
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(node->element), guintptr(handle));
    return 0;
}

int ravk_node_set_scale(RavkNode *node, double x, double y)
{
    if (node == nullptr || node->element == nullptr) return -1;
    const GParamSpecFloat *px = writable_float(node->element, "scale-x");
    const GParamSpecFloat *py = writable_float(node->element, "scale-y");
    if (px == nullptr || py == nullptr) return -1;
    // Both values are checked before either is set, so a bad y does not leave the picture scaled
    // in x alone. -2 tells a value out of range from -1, an element that cannot scale.
    if (!fits(px, x) || !fits(py, y)) return -2;
    g_object_set(node->element, "scale-x", gfloat(x), "scale-y", gfloat(y), nullptr);
    return 0;
}

int ravk_node_set_force_aspect_ratio(RavkNode *node, int force)
{
    if (node == nullptr || node->element == nullptr) return -1;
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(node->element), "force-aspect-ratio");
    // The type is checked because g_object_set reads its argument by the property's type, and a
    // gboolean passed for another type would be misread.
    if (pspec == nullptr || pspec->value_type != G_TYPE_BOOLEAN) return -1;
    g_object_set(node->element, "force-aspect-ratio", gboolean(force != 0), nullptr);
    return 0;
}

int ravk_node_get_color_balance(RavkNode *node, const char *name, RavkColorBalanceValue *out)
{
    if (out != nullptr)
        *out = {RAVK_COLOR_BALANCE_UNSET, RAVK_COLOR_BALANCE_UNSET, RAVK_COLOR_BALANCE_UNSET, RAVK_COLOR_BALANCE_UNSET};
    if (!balance_node(node) || name == nullptr || out == nullptr) return -1;
    // An element without colour balance, or without the channel asked for, still gives 0; the
    // caller tells by the fields of *out, which stay RAVK_COLOR_BALANCE_UNSET.
    if (!GST_IS_COLOR_BALANCE(node->element)) return 0;
    GstColorBalance *balance = GST_COLOR_BALANCE(node->element);
    GstColorBalanceChannel *channel = find_channel(balance, name);
    if (channel != nullptr) {
        out->minimum = channel->min_value;
        out->maximum = channel->max_value;
        out->value = gst_color_balance_get_value(balance, channel);
    }
    return 0;
}

int ravk_node_set_color_balance(RavkNode *node, const char *name, const RavkColorBalanceValue *in)
{
    if (!balance_node(node) || name == nullptr || in == nullptr) return -1;
    // A maximum above the minimum also keeps the division below from dividing by 0.
    if (in->minimum == RAVK_COLOR_BALANCE_UNSET || in->maximum == RAVK_COLOR_BALANCE_UNSET ||
        in->value == RAVK_COLOR_BALANCE_UNSET || in->maximum <= in->minimum)
        return -1;
    if (!GST_IS_COLOR_BALANCE(node->element)) return -1;
    GstColorBalance *balance = GST_COLOR_BALANCE(node->element);
    GstColorBalanceChannel *channel = find_channel(balance, name);
    if (channel == nullptr) return -1;
    // Carries the value over from the caller's range to the channel's by its relative position. 75
    // in 0..100 is 0.75, which in a channel of -1000..1000 becomes 0.75 * 2000 - 1000 = 500. The
    // terms are made double first, so that the differences cannot overflow an integer.
    const double position = (static_cast<double>(in->value) - static_cast<double>(in->minimum)) /
                            (static_cast<double>(in->maximum) - static_cast<double>(in->minimum));
    double v = position * (static_cast<double>(channel->max_value) - channel->min_value) + channel->min_value;
    // A value outside the caller's own range lands outside the channel's: 150 in 0..100 would give
    // 2000 above, and is held at 1000.
    if (v < channel->min_value) v = channel->min_value;
    if (v > channel->max_value) v = channel->max_value;
    // Cuts towards zero: 10.9 becomes 10 and -10.9 becomes -10.
    gst_color_balance_set_value(balance, channel, static_cast<gint>(std::trunc(v)));
    return 0;
}

int ravk_node_end_of_stream(RavkNode *node)
{
    if (node == nullptr || node->element == nullptr) return -1;
    CORE_TSAN_RELEASE(node->element);
    // An app source ends through its own queue, so the frames already pushed are still delivered
    // first.
    if (GST_IS_APP_SRC(node->element))
        gst_app_src_end_of_stream(GST_APP_SRC(node->element));
    else
        gst_element_send_event(node->element, gst_event_new_eos());
    return 0;
}

int ravk_node_get_state(RavkNode *node)
{
    if (node == nullptr) return 0;
    // The element counts when there is one, else the bin. The result is 0 for no state to tell, 1
    // for NULL, then 2 READY, 3 PAUSED and 4 PLAYING. Nothing is waited for, so during a change
    // this is the state reached so far.
    GstElement *element = node->element != nullptr ? node->element : node->bin;
    if (element == nullptr) return 0;
    GstState current = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(element, &current, nullptr, 0) == GST_STATE_CHANGE_FAILURE) return 0;
    switch (current) {
    case GST_STATE_READY: return 2;
    case GST_STATE_PAUSED: return 3;
    case GST_STATE_PLAYING: return 4;
    default: return 1;  // NULL and the void-pending state
    }
}

int ravk_node_pause(RavkNode *node, uint64_t wait_ns, std::string *behind)
{
    if (node == nullptr || node->element == nullptr) return -1;
    GstStateChangeReturn result = gst_element_set_state(node->element, GST_STATE_PAUSED);
    // Waits at most wait_ns. A change still under way by then is not a failure and returns 0, so 0
    // does not promise that the pipeline has reached PAUSED.
    if (result == GST_STATE_CHANGE_ASYNC) result = gst_element_get_state(node->element, nullptr, nullptr, wait_ns);
    if (result != GST_STATE_CHANGE_FAILURE) return 0;
    if (behind != nullptr) *behind = elements_behind(node->element, GST_STATE_PAUSED);
    return -1;
}

int ravk_node_play(RavkNode *node)
{
    if (node == nullptr || node->element == nullptr) return -1;
    // Does not wait: a change that goes on in the background counts as success here, and an error
    // it meets later arrives on the bus.
    return gst_element_set_state(node->element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE ? 0 : -1;
}

int ravk_node_stop(RavkNode *node)
{
    if (node == nullptr || node->element == nullptr) return -1;
    GstStateChangeReturn result = gst_element_set_state(node->element, GST_STATE_NULL);
    if (result == GST_STATE_CHANGE_FAILURE) return -1;
    // Looks again only while the change is still under way, for at most 40 * 50 ms = 2 s, so that
    // a stuck element cannot hold the caller for ever.
    for (int poll = 0; result == GST_STATE_CHANGE_ASYNC && poll < kStopPolls; ++poll)
        result = gst_element_get_state(node->element, nullptr, nullptr, kStopPoll);
    return 0;
}
