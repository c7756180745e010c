#include "ravelkit/bus.h"

#include <gst/video/videooverlay.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/clock.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/tsan.h"
#include "ravelkit/init.h"

namespace
{

const char *const kLog = "ravelkit.bus";

// The stopper repeats the quit until the thread has left its loop: a quit
// that comes before the loop runs is lost, and on a starved machine the
// thread may reach its loop any time later. Past this it says so.
const uint64_t kQuitWaitMs = CORE_THREAD_JOIN_TIMEOUT_MS;
const auto kQuitRetry = std::chrono::milliseconds(20);

const char *const kOrientations[] = {"rotate-0", "rotate-90", "rotate-180", "rotate-270"};

void release_record(RavkBusThread *record)
{
    if (record->refs.fetch_sub(1) != 1) return;
    if (record->bus != nullptr) gst_object_unref(record->bus);
    if (record->loop != nullptr) g_main_loop_unref(record->loop);
    delete record;
}

#if defined(CORE_TSAN_ENABLED)
// A watch's reading of a message and of its source ends before whichever
// thread drops their last reference frees them: their counts are atomics
// the race detector cannot see. The watch releases both when it is done;
// the freeing thread acquires in a notify it runs just before the free.
void acquire_at_free(gpointer, GstMiniObject *message) { CORE_TSAN_ACQUIRE(message); }
void acquire_at_dispose(gpointer, GObject *source) { CORE_TSAN_ACQUIRE(source); }

GQuark source_marked_quark()
{
    static const GQuark quark = g_quark_from_static_string("ravk-bus-source-marked");
    return quark;
}

GstBusSyncReply release_on_post(GstBus *, GstMessage *message, gpointer)
{
    gst_mini_object_weak_ref(GST_MINI_OBJECT_CAST(message), acquire_at_free, nullptr);
    // Once per source, so that its notifies stay as few as its posting
    // threads however many messages it posts.
    GObject *source = G_OBJECT(GST_MESSAGE_SRC(message));
    if (source != nullptr && g_object_get_qdata(source, source_marked_quark()) == nullptr) {
        g_object_set_qdata(source, source_marked_quark(), GINT_TO_POINTER(1));
        g_object_weak_ref(source, acquire_at_dispose, nullptr);
    }
    CORE_TSAN_RELEASE(message);
    return GST_BUS_PASS;
}
#endif

void release_from_watch(gpointer data) { release_record(static_cast<RavkBusThread *>(data)); }

void mark_finished(RavkBusThread *record)
{
    std::lock_guard<std::mutex> guard(record->lock);
    record->finished = true;
    record->finished_changed.notify_all();
}

int bus_thread_main(void **args)
{
    RavkBusThread *record = static_cast<RavkBusThread *>(args[0]);
    GMainLoop *loop = nullptr;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        if (!record->stopping) {
            // The default context: the watch is dispatched wherever that
            // context is iterated, the application's GTK loop included.
            record->loop = g_main_loop_new(nullptr, FALSE);
            record->bus = gst_element_get_bus(record->pipeline->element);
            if (record->loop != nullptr && record->bus != nullptr) {
                record->refs.fetch_add(1);
                record->watch = gst_bus_add_watch_full(record->bus, G_PRIORITY_DEFAULT, ravk_bus_message_handler,
                                                       record, release_from_watch);
                if (record->watch == 0) record->refs.fetch_sub(1);
            }
            if (record->watch != 0) loop = g_main_loop_ref(record->loop);
        }
    }
    if (loop != nullptr) {
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    }
    mark_finished(record);
    return 0;
}

int64_t signed_time(GstClockTime time) { return GST_CLOCK_TIME_IS_VALID(time) ? static_cast<int64_t>(time) : -1; }

uint32_t state_number(GstState state)
{
    return state >= GST_STATE_NULL && state <= GST_STATE_PLAYING ? static_cast<uint32_t>(state) : 0;
}

}  // namespace

uint32_t ravk_orientation_from_text(const char *text)
{
    if (text == nullptr) return RAVK_ORIENT_NONE;
    for (uint32_t k = 0; k < 4; ++k)
        if (strcmp(text, kOrientations[k]) == 0) return RAVK_ORIENT_0 + k;
    return RAVK_ORIENT_NONE;
}

const char *ravk_orientation_text(uint32_t orientation)
{
    if (orientation < RAVK_ORIENT_0 || orientation > RAVK_ORIENT_270) return nullptr;
    return kOrientations[orientation - RAVK_ORIENT_0];
}

RavkBusThread *ravk_bus_thread_start(RavkNode *pipeline, RavkBusCallback callback, void *const user[2])
{
    if (pipeline == nullptr || pipeline->element == nullptr) return nullptr;
    RavkBusThread *record = new (std::nothrow) RavkBusThread();
    if (record == nullptr) return nullptr;
    record->callback = callback;
    record->pipeline = pipeline;
    if (user != nullptr) {
        record->user[0] = user[0];
        record->user[1] = user[1];
    }
    if (GstBus *bus = gst_element_get_bus(pipeline->element)) {
        ravk_bus_mark_handoffs(bus);
        gst_object_unref(bus);
    }
    record->thread = core_thread_start(bus_thread_main, record, nullptr, "ravk-bus");
    if (record->thread == nullptr) {
        delete record;
        return nullptr;
    }
    return record;
}

void ravk_bus_thread_stop(RavkBusThread **pointer)
{
    if (pointer == nullptr || *pointer == nullptr) return;
    RavkBusThread *record = *pointer;
    *pointer = nullptr;
    {
        std::unique_lock<std::mutex> guard(record->lock);
        record->stopping = true;
        uint64_t report_at = core_clock_mono_ms() + kQuitWaitMs;
        // A stop from inside the thread's own dispatch cannot wait for the
        // loop it is running; the join below then keeps the record.
        const bool own_thread = record->thread != nullptr && record->thread->id == core_thread_current_id();
        if (own_thread && record->loop != nullptr) g_main_loop_quit(record->loop);
        while (!record->finished && !own_thread) {
            if (record->loop != nullptr) g_main_loop_quit(record->loop);
            record->finished_changed.wait_for(guard, kQuitRetry);
            if (!record->finished && core_clock_mono_ms() >= report_at) {
                core_log(CORE_LOG_ERROR, kLog, "bus thread of '%s' has not left its loop; still waiting",
                         record->pipeline->element_name);
                report_at += kQuitWaitMs;
            }
        }
    }
    if (core_thread_join(&record->thread) != 0) {
        core_log(CORE_LOG_ERROR, kLog, "bus thread of '%s' did not stop; its record is kept",
                 record->pipeline->element_name);
        return;
    }
    if (record->watch != 0) {
        // The watch's reference goes once a dispatch under way has ended.
        gst_bus_remove_watch(record->bus);
        record->watch = 0;
    }
    release_record(record);
}

void ravk_bus_mark_handoffs(GstBus *bus)
{
#if defined(CORE_TSAN_ENABLED)
    if (bus == nullptr) return;
    // A bus takes a new sync handler only once the old one is cleared: a
    // pipeline started again is marked again.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_bus_set_sync_handler(bus, release_on_post, nullptr, nullptr);
#else
    (void)bus;
#endif
}

void ravk_bus_took_message(GstMessage *message) { CORE_TSAN_ACQUIRE(message); }

void ravk_bus_done_with_message(GstMessage *message)
{
    if (message == nullptr) return;
    CORE_TSAN_RELEASE(GST_MESSAGE_SRC(message));
    CORE_TSAN_RELEASE(message);
}

namespace
{
gboolean handle_message(GstMessage *message, gpointer data);
}

gboolean ravk_bus_message_handler(GstBus *, GstMessage *message, gpointer data)
{
    ravk_bus_took_message(message);
    const gboolean keep = handle_message(message, data);
    ravk_bus_done_with_message(message);
    return keep;
}

namespace
{
gboolean handle_message(GstMessage *message, gpointer data)
{
    RavkBusThread *record = static_cast<RavkBusThread *>(data);
    if (record == nullptr) return FALSE;
    {
        // The bus thread fills the record under its lock and then adds the
        // watch; the watch runs on whichever thread iterates the default
        // context, ordered after that only by GLib's own lock. Reading the
        // record under its lock makes the order one the race detector sees.
        std::lock_guard<std::mutex> guard(record->lock);
        if (record->bus == nullptr || record->callback == nullptr) return FALSE;
        // Once the owner stops, its callback's objects are going.
        if (record->stopping) return TRUE;
    }

    char source_name[RAVK_BUS_SOURCE_NAME_SIZE];
    snprintf(source_name, sizeof(source_name), "%s",
             GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "");
    char text[RAVK_BUS_TEXT_SIZE];
    snprintf(text, sizeof(text), "message '%s' from '%s'", GST_MESSAGE_TYPE_NAME(message), source_name);

    RavkBusMessage out = {RAVK_BUS_OTHER, GST_MESSAGE_SRC(message), text, source_name, nullptr};
    RavkQosInfo qos = {};
    RavkBusStateChange states = {};
    uint32_t orientation = 0;
    int32_t percent = 0;
    uint32_t zero = 0;

    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING:
    case GST_MESSAGE_INFO: {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *debug = nullptr;
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, &debug);
        else if (type == GST_MESSAGE_WARNING)
            gst_message_parse_warning(message, &error, &debug);
        else
            gst_message_parse_info(message, &error, &debug);
        snprintf(text, sizeof(text), "%s received from element '%s': %s, debugging information: %s",
                 type == GST_MESSAGE_ERROR ? "failed" : type == GST_MESSAGE_WARNING ? "warning" : "info", source_name,
                 error && error->message ? error->message : "none", debug ? debug : "none");
        out.code = type == GST_MESSAGE_ERROR ? RAVK_BUS_ERROR : type == GST_MESSAGE_WARNING ? RAVK_BUS_WARNING : RAVK_BUS_INFO;
        break;
    }
    case GST_MESSAGE_EOS: out.code = RAVK_BUS_EOS; break;
    case GST_MESSAGE_QOS: {
        gboolean live = FALSE;
        guint64 running = 0, stream = 0, timestamp = 0, duration = 0, processed = 0, dropped = 0;
        GstFormat format = GST_FORMAT_UNDEFINED;
        gst_message_parse_qos(message, &live, &running, &stream, &timestamp, &duration);
        gst_message_parse_qos_values(message, &qos.jitter, &qos.proportion, &qos.quality);
        gst_message_parse_qos_stats(message, &format, &processed, &dropped);
        qos.live = live ? 1 : 0;
        qos.running_time = signed_time(running);
        qos.stream_time = signed_time(stream);
        qos.timestamp = signed_time(timestamp);
        qos.duration = signed_time(duration);
        qos.format = static_cast<uint32_t>(format);
        qos.processed = processed;
        qos.dropped = dropped;
        out.code = RAVK_BUS_QOS;
        out.text = nullptr;
        out.payload = &qos;
        break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
        GstState old_state = GST_STATE_VOID_PENDING, new_state = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
        states = {state_number(old_state), state_number(new_state)};
        snprintf(text, sizeof(text), "state changed element '%s' from '%s' to '%s'", source_name,
                 gst_element_state_get_name(old_state), gst_element_state_get_name(new_state));
        out.code = RAVK_BUS_STATE_CHANGED;
        out.payload = &states;
        break;
    }
    case GST_MESSAGE_TAG: {
        g_autoptr(GstTagList) tags = nullptr;
        gst_message_parse_tag(message, &tags);
        g_autofree gchar *value = nullptr;
        if (tags != nullptr && gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &value)) {
            orientation = ravk_orientation_from_text(value);
            snprintf(text, sizeof(text), "TAG rotation '%s'", value);
            out.code = RAVK_BUS_TAG;
            out.payload = &orientation;
        }
        break;
    }
    case GST_MESSAGE_BUFFERING:
        gst_message_parse_buffering(message, &percent);
        out.code = RAVK_BUS_BUFFERING;
        out.payload = &percent;
        break;
    case GST_MESSAGE_CLOCK_LOST: out.code = RAVK_BUS_CLOCK_LOST; break;
    case GST_MESSAGE_LATENCY: out.code = RAVK_BUS_LATENCY; break;
    case GST_MESSAGE_NEED_CONTEXT:
        out.code = RAVK_BUS_NEED_CONTEXT;
        out.payload = &zero;
        break;
    case GST_MESSAGE_ELEMENT:
        if (!gst_is_video_overlay_prepare_window_handle_message(message)) return TRUE;
        out.code = RAVK_BUS_WINDOW_HANDLE;
        break;
    case GST_MESSAGE_STREAM_STATUS: return TRUE;
    default: break;  // RESET_TIME among them: handed on as "other"
    }
    record->callback(record, &out, record->user);
    return TRUE;
}
}  // namespace

int32_t ravk_pipeline_event_post(const CoreName *channel, uint32_t code, const void *in, uint64_t in_len, void *out,
                                 uint64_t *out_len)
{
    if (!ravk_host_running()) return CORE_ERR;
    return core_notify(channel, code, in, in_len, out, out_len);
}

CoreName *ravk_pipeline_channel_name(CoreName *out)
{
    if (out == nullptr) return nullptr;
    memset(out, 0, sizeof(*out));
    memcpy(out->key, RAVK_PIPELINE_CHANNEL, CORE_NAME_KEY_SIZE);
    return core_name_make(out);
}
