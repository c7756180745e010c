#include "ravelkit/cast_keeper.h"

#include <gst/gst.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "ravelkit/gst/gstliverate.h"

// How many frames in a row, each within kMovingGap of the one before, make
// a screen that moves at the stream's full rate.
constexpr int kMovingFrames = 6;

struct RavkCastKeeper {
    std::string key;
    unsigned references = 0;  // under keepers_lock
    bool ended = false;       // under keepers_lock
    GstElement *pipeline = nullptr;
    std::atomic<unsigned long> frames{0};
    unsigned long rests = 0;  // the keeper's thread only, then its stop

    // Resting while the screen moves (under rest_lock): the streaming
    // thread asks, the keeper's own thread pauses and resumes the pipeline.
    std::mutex rest_lock;
    std::condition_variable rest_changed;
    bool rest_asked = false;
    bool stopping = false;
    std::thread rester;
    // When the last frames came, newest first; the streaming thread only.
    GstClockTime recent[kMovingFrames] = {};
};

namespace {

constexpr const char *kLog = "capture";

// The keeper rests while the screen moves at the stream's full rate, like a
// film or a drag: every frame makes the compositor copy the whole screen for
// the portal, which on such a screen costs a large share of a processor for
// a picture nobody watches. It then leaves the stream for a while; what
// changes meanwhile the compositor keeps for the portal's next copy, which
// its return or any capture's start gets, the screen as it is then. It
// leaves right after a frame: at the full rate the portal then waits out
// its frame interval before it asks for the next copy, whereas a copy it has
// asked for when its last consumer leaves is thrown away with the change it
// carries (a screen that changes now and then, a menu, a dialog, always has
// one asked for, and never makes the keeper rest). Captures of the cast have
// links of their own and do not rest.
constexpr GstClockTime kMovingGap = 45 * GST_MSECOND;
constexpr std::chrono::milliseconds kRest{15000};

std::mutex keepers_lock;
std::map<std::string, RavkCastKeeper *> &keepers()
{
    static auto *map = new std::map<std::string, RavkCastKeeper *>;
    return *map;
}

GstClockTime system_time()
{
    GstClock *clock = gst_system_clock_obtain();
    if (clock == nullptr) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now;
}

// Each frame that reaches the keeper's sink becomes the cast's kept picture;
// with "always-copy" it is the keeper's own copy, which nobody writes again.
GstPadProbeReturn on_frame(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *keeper = static_cast<RavkCastKeeper *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (buffer == nullptr || caps == nullptr) {
        if (caps) gst_caps_unref(caps);
        return GST_PAD_PROBE_OK;
    }
    const GstClockTime now = system_time();
    gst_liverate_keep_picture(keeper->key.c_str(), gst_buffer_ref(buffer), caps, now);
    keeper->frames.fetch_add(1, std::memory_order_relaxed);
    GstClockTime *recent = keeper->recent;
    std::memmove(recent + 1, recent, (kMovingFrames - 1) * sizeof(*recent));
    recent[0] = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
    bool moving = true;
    for (int i = 1; i < kMovingFrames && moving; i++)
        moving = recent[i] != 0 && recent[i - 1] >= recent[i] && recent[i - 1] - recent[i] < kMovingGap;
    if (moving) {
        std::lock_guard<std::mutex> guard(keeper->rest_lock);
        keeper->rest_asked = true;
        keeper->rest_changed.notify_one();
    }
    return GST_PAD_PROBE_OK;
}

// The keeper's own thread: takes the pipeline down to READY when asked, and
// plays it again after the rest. Paused, the source would keep its link and
// stop taking the portal's buffers, and the portal, out of buffers, asks the
// compositor again and again (a processor's worth between them); READY
// leaves the stream. State changes stay off the streaming thread, which
// they wait for.
void rest_while_moving(RavkCastKeeper *keeper)
{
    std::unique_lock<std::mutex> lock(keeper->rest_lock);
    for (;;) {
        keeper->rest_changed.wait(lock, [keeper] { return keeper->rest_asked || keeper->stopping; });
        if (keeper->stopping) return;
        lock.unlock();
        keeper->rests++;
        gst_element_set_state(keeper->pipeline, GST_STATE_READY);
        lock.lock();
        if (keeper->rest_changed.wait_for(lock, kRest, [keeper] { return keeper->stopping; })) return;
        keeper->rest_asked = false;
        lock.unlock();
        gst_element_set_state(keeper->pipeline, GST_STATE_PLAYING);
        lock.lock();
    }
}

// No main loop watches the keeper: its messages are told here and dropped,
// so that they do not pile up on its bus.
GstBusSyncReply on_message(GstBus *, GstMessage *message, gpointer data)
{
    auto *keeper = static_cast<RavkCastKeeper *>(data);
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        if (type == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, &debug);
        else
            gst_message_parse_warning(message, &error, &debug);
        core_log(CORE_LOG_WARN, kLog, "the watcher of %s: %s (%s)", keeper->key.c_str(),
                 error != nullptr ? error->message : "?", debug != nullptr ? debug : "");
        if (error) g_error_free(error);
        g_free(debug);
    }
    return GST_BUS_DROP;
}

GstElement *keeper_pipeline(RavkCastKeeper *keeper, int fd, const char *node, const char *caps_text)
{
    GstElement *pipeline = gst_pipeline_new("screen-cast-keeper");
    GstElement *source = gst_element_factory_make("pipewiresrc", nullptr);
    GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    if (pipeline == nullptr || source == nullptr || filter == nullptr || sink == nullptr) {
        for (GstElement *e : {pipeline, source, filter, sink})
            if (e) gst_object_unref(gst_object_ref_sink(e));
        return nullptr;
    }
    g_object_set(source, "fd", fd, "path", node, "always-copy", TRUE, nullptr);
    GstCaps *caps = gst_caps_from_string(caps_text != nullptr && caps_text[0] != 0 ? caps_text : "video/x-raw");
    if (caps == nullptr) caps = gst_caps_new_empty_simple("video/x-raw");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, filter, sink, nullptr);
    if (!gst_element_link_many(source, filter, sink, nullptr)) {
        gst_object_unref(pipeline);
        return nullptr;
    }
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_frame, keeper, nullptr);
    gst_object_unref(pad);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, on_message, keeper, nullptr);
    gst_object_unref(bus);
    return pipeline;
}

void keeper_stop(RavkCastKeeper *keeper)
{
    if (keeper->rester.joinable()) {
        {
            std::lock_guard<std::mutex> guard(keeper->rest_lock);
            keeper->stopping = true;
            keeper->rest_changed.notify_one();
        }
        keeper->rester.join();
    }
    if (keeper->pipeline != nullptr) {
        gst_element_set_state(keeper->pipeline, GST_STATE_NULL);
        gst_object_unref(keeper->pipeline);
    }
    if (keeper->ended) gst_liverate_forget_kept_picture(keeper->key.c_str());
    core_log(CORE_LOG_INFO, kLog, "the watcher of %s stopped after %lu frames and %lu rests%s", keeper->key.c_str(),
             keeper->frames.load(), keeper->rests, keeper->ended ? "; its grant ended, so its picture is dropped" : "");
    delete keeper;
}

}  // namespace

bool ravk_screen_cast_key(int fd, const char *node, char *out, size_t size)
{
    struct stat socket = {};
    if (out == nullptr || size == 0 || fd < 0 || fstat(fd, &socket) != 0) return false;
    const int n = std::snprintf(out, size, "screen cast %ju:%ju node %s", uintmax_t(socket.st_dev),
                                uintmax_t(socket.st_ino), node != nullptr ? node : "");
    return n > 0 && size_t(n) < size;
}

RavkCastKeeper *ravk_cast_keeper_acquire(int fd, const char *node, const char *caps)
{
    char key[96];
    if (!ravk_screen_cast_key(fd, node, key, sizeof(key))) return nullptr;
    std::lock_guard<std::mutex> guard(keepers_lock);
    auto at = keepers().find(key);
    if (at != keepers().end()) {
        at->second->references++;
        return at->second;
    }
    auto *keeper = new RavkCastKeeper;
    keeper->key = key;
    keeper->pipeline = keeper_pipeline(keeper, fd, node, caps);
    if (keeper->pipeline == nullptr) {
        core_log(CORE_LOG_WARN, kLog, "no watcher for %s: GStreamer lacks pipewiresrc, capsfilter or fakesink", key);
        delete keeper;
        return nullptr;
    }
    keeper->references = 1;
    keepers()[key] = keeper;
    // Asynchronous for a live source: the connection to PipeWire is made on
    // the way, without holding this thread.
    if (gst_element_set_state(keeper->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        core_log(CORE_LOG_WARN, kLog, "the watcher of %s did not start", key);
    else
        core_log(CORE_LOG_INFO, kLog, "watching %s for the pictures of later captures", key);
    keeper->rester = std::thread(rest_while_moving, keeper);
    return keeper;
}

void ravk_cast_keeper_release(RavkCastKeeper *keeper, bool grant_ended)
{
    if (keeper == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(keepers_lock);
        if (grant_ended) keeper->ended = true;
        if (--keeper->references > 0) return;
        keepers().erase(keeper->key);
    }
    keeper_stop(keeper);
}
