#include "ravelkit/cast_keeper.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "ravelkit/gst/gstliverate.h"

struct RavkCastKeeper {
    std::string key;
    unsigned references = 0;  // under keepers_lock
    bool ended = false;       // under keepers_lock
    // What the captures ask for: their size (0: any) and rate (0: any).
    uint32_t width = 0, height = 0, rate = 0;

    pw_thread_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    pw_stream *stream = nullptr;
    spa_hook listener = {};

    // Under the loop's lock: whether a capture of the cast runs (`watched`
    // too, for readers without the lock), whether the keeper has asked for
    // the captures' rate, and whether a frame came since they started.
    std::atomic<bool> watched{false};
    bool asked = false;
    bool frame_came = false;
    spa_source *switch_timer = nullptr;
    // The loop's thread only: system clock time of the last frame.
    GstClockTime last_frame = GST_CLOCK_TIME_NONE;
    std::atomic<unsigned long> frames{0};
    std::atomic<unsigned long> kept{0};

    // The captures fed with the frames (cast_source.h), and the caps of the
    // frames the stream sends now: written on the loop's thread under
    // feeds_lock, read there without it.
    struct Feed {
        RavkCastFeed feed;
        void *user;
    };
    std::mutex feeds_lock;
    std::vector<Feed> feeds;
    GstCaps *frame_caps = nullptr;
    bool failed = false;  // the stream failed; under feeds_lock
};

namespace {

constexpr const char *kLog = "capture";

// While no capture runs, the keeper asks the portal for at most one copy a
// second: on a screen that moves like a film every copy costs the
// compositor a copy of the whole screen, for a picture nobody watches. The
// rate is the stream format's "max-framerate"; the keeper changes it in
// place, and the stream negotiates its format again: the portal then makes
// its buffers anew, and a copy it had asked for fails and is asked for again,
// so no change is lost to the switch.
//
// A change of the stream's consumers would lose one: the portal pauses its
// stream for the new set of links, hands on the buffer of the copy it had
// asked for, unfinished, and when that copy comes (at the next change of the
// screen) it has no buffer to put it in. That change is gone for every
// consumer, and a still screen sends nothing after it. So the keeper stays
// the stream's one consumer from the grant to its end, and the captures take
// their frames from it (cast_source.h).
const spa_fraction kResting = {1, 1};

// The switch itself is a change of format, and the portal pauses its stream
// for it: a copy that completes in that moment is lost too. At the resting
// rate the portal holds a change back until a second after its previous copy
// began, then asks for it at once, and it comes within a frame or two: so a
// capture that starts within that second has the keeper ask for its rate
// right after the next frame, or once the second and the copy's way are
// surely over, whichever is first.
constexpr GstClockTime kSettled = 1300 * GST_MSECOND;
// For the same reason a frame kept at the resting rate may be overtaken by a
// change held back until a second after it: no capture starts with it before
// then, and the copy's way through a busy machine.
constexpr GstClockTime kKeptUsableAfter = 2 * GST_SECOND;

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

GstVideoFormat gst_format_of(uint32_t format)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return GST_VIDEO_FORMAT_BGRx;
    case SPA_VIDEO_FORMAT_BGRA: return GST_VIDEO_FORMAT_BGRA;
    case SPA_VIDEO_FORMAT_RGBx: return GST_VIDEO_FORMAT_RGBx;
    case SPA_VIDEO_FORMAT_RGBA: return GST_VIDEO_FORMAT_RGBA;
    case SPA_VIDEO_FORMAT_xRGB: return GST_VIDEO_FORMAT_xRGB;
    case SPA_VIDEO_FORMAT_ARGB: return GST_VIDEO_FORMAT_ARGB;
    case SPA_VIDEO_FORMAT_xBGR: return GST_VIDEO_FORMAT_xBGR;
    case SPA_VIDEO_FORMAT_ABGR: return GST_VIDEO_FORMAT_ABGR;
    default: return GST_VIDEO_FORMAT_UNKNOWN;
    }
}

// The formats the keeper takes: those a screen copy comes in, the first the
// one it prefers. The captures read the same buffers and convert any of them.
// While captures run, the rate they ask for (none: 0); else the resting rate.
const struct spa_pod *enum_format(spa_pod_builder *b, const RavkCastKeeper *keeper, bool watched)
{
    spa_pod_frame frame;
    spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                                               SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
                        0);
    const spa_rectangle size = {keeper->width, keeper->height};
    const spa_fraction variable = {0, 1};
    const spa_fraction most = watched ? spa_fraction{keeper->rate, 1} : kResting;
    if (keeper->width > 0 && keeper->height > 0)
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), 0);
    if (most.num > 0) spa_pod_builder_add(b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&most), 0);
    return static_cast<const struct spa_pod *>(spa_pod_builder_pop(b, &frame));
}

// Under the loop's lock.
int ask_for_rate(RavkCastKeeper *keeper, bool watched)
{
    uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const struct spa_pod *params[1] = {enum_format(&b, keeper, watched)};
    return pw_stream_update_params(keeper->stream, params, 1);
}

void on_state_changed(void *data, pw_stream_state, pw_stream_state state, const char *error)
{
    auto *keeper = static_cast<RavkCastKeeper *>(data);
    if (state != PW_STREAM_STATE_ERROR) return;
    core_log(CORE_LOG_WARN, kLog, "the watcher of %s: %s", keeper->key.c_str(), error != nullptr ? error : "?");
    // No frame comes again: the captures end rather than wait.
    std::lock_guard<std::mutex> guard(keeper->feeds_lock);
    if (keeper->failed) return;
    keeper->failed = true;
    for (const RavkCastKeeper::Feed &feed : keeper->feeds) feed.feed(feed.user, nullptr, nullptr);
}

void on_param_changed(void *data, uint32_t id, const struct spa_pod *param)
{
    auto *keeper = static_cast<RavkCastKeeper *>(data);
    if (id != SPA_PARAM_Format) return;
    spa_video_info_raw info = {};
    uint32_t media_type = 0, media_subtype = 0;
    const bool parsed = param != nullptr && spa_format_parse(param, &media_type, &media_subtype) >= 0 &&
                        media_type == SPA_MEDIA_TYPE_video && media_subtype == SPA_MEDIA_SUBTYPE_raw &&
                        spa_format_video_raw_parse(param, &info) >= 0;
    const GstVideoFormat format = parsed ? gst_format_of(info.format) : GST_VIDEO_FORMAT_UNKNOWN;
    GstCaps *caps = nullptr;
    if (format != GST_VIDEO_FORMAT_UNKNOWN && info.size.width > 0 && info.size.height > 0)
        caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, gst_video_format_to_string(format), "width",
                                   G_TYPE_INT, int(info.size.width), "height", G_TYPE_INT, int(info.size.height),
                                   "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    {
        std::lock_guard<std::mutex> guard(keeper->feeds_lock);
        std::swap(keeper->frame_caps, caps);
    }
    if (caps != nullptr) gst_caps_unref(caps);
    if (!parsed) return;
    core_log(CORE_LOG_DEBUG, kLog, "the watcher of %s gets %ux%u at most %u/%u frames a second", keeper->key.c_str(),
             info.size.width, info.size.height, info.max_framerate.num, info.max_framerate.denom);

    uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const struct spa_pod *params[2];
    // Room for the portal to copy the screen into one buffer while the
    // keeper copies out of another; a portal out of buffers asks the
    // compositor again and again.
    params[0] = static_cast<const struct spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(16, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)), 0));
    params[1] = static_cast<const struct spa_pod *>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                   SPA_POD_Int(sizeof(struct spa_meta_header))));
    pw_stream_update_params(keeper->stream, params, 2);
}

// Every frame is copied out of the portal's buffer, which goes back at once:
// a capture that held the portal's buffers could leave it none to copy the
// screen into.
GstBuffer *copy_frame(const RavkCastKeeper *keeper, const spa_buffer *buffer)
{
    const spa_data &plane = buffer->datas[0];
    auto *header = static_cast<spa_meta_header *>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (keeper->frame_caps == nullptr || plane.data == nullptr || plane.chunk == nullptr || plane.chunk->size == 0 ||
        (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) || (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)))
        return nullptr;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, keeper->frame_caps)) return nullptr;
    const uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
    const size_t stride = plane.chunk->stride > 0 ? size_t(plane.chunk->stride) : size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    const size_t row = std::min(stride, size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)));
    const size_t rows = size_t(GST_VIDEO_INFO_HEIGHT(&info));
    if (rows == 0 || stride * (rows - 1) + row > size_t(plane.maxsize - offset)) return nullptr;
    GstBuffer *copy = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    if (copy == nullptr || !gst_buffer_map(copy, &map, GST_MAP_WRITE)) {
        if (copy) gst_buffer_unref(copy);
        return nullptr;
    }
    const auto *from = static_cast<const uint8_t *>(plane.data) + offset;
    for (size_t y = 0; y < rows; y++)
        std::memcpy(map.data + y * size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)), from + y * stride, row);
    gst_buffer_unmap(copy, &map);
    return copy;
}

void on_process(void *data)
{
    auto *keeper = static_cast<RavkCastKeeper *>(data);
    pw_buffer *buffer = pw_stream_dequeue_buffer(keeper->stream);
    if (buffer == nullptr) return;
    keeper->frames.fetch_add(1, std::memory_order_relaxed);
    // While no capture runs the frame becomes the cast's kept picture; while
    // captures run, they keep their own (gstliverate.h).
    const bool keep = !keeper->watched.load();
    keeper->last_frame = system_time();
    {
        std::lock_guard<std::mutex> guard(keeper->feeds_lock);
        GstBuffer *copy = keep || !keeper->feeds.empty() ? copy_frame(keeper, buffer->buffer) : nullptr;
        if (copy != nullptr) {
            for (const RavkCastKeeper::Feed &feed : keeper->feeds)
                feed.feed(feed.user, gst_buffer_ref(copy), gst_caps_ref(keeper->frame_caps));
            if (keep) {
                gst_liverate_keep_picture(keeper->key.c_str(), copy, gst_caps_ref(keeper->frame_caps),
                                          keeper->last_frame, keeper->last_frame + kKeptUsableAfter);
                keeper->kept.fetch_add(1, std::memory_order_relaxed);
            } else {
                gst_buffer_unref(copy);
            }
        }
    }
    pw_stream_queue_buffer(keeper->stream, buffer);
    // A capture waits for its rate (kSettled): the portal's next copy is a
    // second away now, and the switch is asked for outside this callback.
    if (keeper->watched.load() && !keeper->asked && keeper->switch_timer != nullptr) {
        keeper->frame_came = true;
        timespec soon = {0, 1};
        pw_loop_update_timer(pw_thread_loop_get_loop(keeper->loop), keeper->switch_timer, &soon, nullptr, false);
    }
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events = {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.param_changed = on_param_changed;
    events.process = on_process;
    return events;
}();

// Under the loop's lock: asks for the rate that fits whether captures of
// the cast run, now or at the moment that loses nothing (kSettled).
void switch_rate(RavkCastKeeper *keeper)
{
    const bool watched = keeper->watched.load();
    if (watched == keeper->asked) return;
    if (watched && !keeper->frame_came && GST_CLOCK_TIME_IS_VALID(keeper->last_frame) &&
        keeper->switch_timer != nullptr) {
        const GstClockTime now = system_time();
        if (GST_CLOCK_TIME_IS_VALID(now) && now < keeper->last_frame + kSettled) {
            const GstClockTime wait = keeper->last_frame + kSettled - now;
            timespec at = {time_t(wait / GST_SECOND), long(wait % GST_SECOND)};
            pw_loop_update_timer(pw_thread_loop_get_loop(keeper->loop), keeper->switch_timer, &at, nullptr, false);
            core_log(CORE_LOG_DEBUG, kLog,
                     "the watcher of %s follows the captures' rate after the portal's next copy, at most %" PRIu64
                     " ms from now",
                     keeper->key.c_str(), uint64_t(wait / GST_MSECOND));
            return;
        }
    }
    keeper->asked = watched;
    const int result = ask_for_rate(keeper, watched);
    core_log(result < 0 ? CORE_LOG_WARN : CORE_LOG_DEBUG, kLog, "the watcher of %s %s after %lu frames%s",
             keeper->key.c_str(), watched ? "follows the captures' rate" : "rests at one frame a second",
             keeper->frames.load(), result < 0 ? ": PipeWire refused the new rate" : "");
}

void on_switch_timer(void *data, uint64_t)
{
    switch_rate(static_cast<RavkCastKeeper *>(data));
}

// Called when the count of the cast's captures changes; two calls may
// overtake each other, so each reads the count again under the loop's lock
// and the last one sets what is true.
void follow_captures(RavkCastKeeper *keeper)
{
    pw_thread_loop_lock(keeper->loop);
    const bool watched = gst_liverate_captures_of(keeper->key.c_str()) > 0;
    if (watched != keeper->watched.load()) {
        keeper->watched.store(watched);
        keeper->frame_came = false;
        switch_rate(keeper);
    }
    pw_thread_loop_unlock(keeper->loop);
}

void on_captures(const gchar *key)
{
    std::lock_guard<std::mutex> guard(keepers_lock);
    auto at = keepers().find(key);
    if (at != keepers().end()) follow_captures(at->second);
}

// The captures' size and the rate they ask for, the first "max-framerate"
// they list, from their caps text.
void read_capture_caps(RavkCastKeeper *keeper, const char *caps_text)
{
    GstCaps *caps = caps_text != nullptr && caps_text[0] != 0 ? gst_caps_from_string(caps_text) : nullptr;
    if (caps == nullptr || gst_caps_get_size(caps) == 0) {
        if (caps) gst_caps_unref(caps);
        return;
    }
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) && width > 0 &&
        height > 0) {
        keeper->width = uint32_t(width);
        keeper->height = uint32_t(height);
    }
    const GValue *rate = gst_structure_get_value(s, "max-framerate");
    if (rate != nullptr && GST_VALUE_HOLDS_LIST(rate) && gst_value_list_get_size(rate) > 0)
        rate = gst_value_list_get_value(rate, 0);
    if (rate != nullptr && GST_VALUE_HOLDS_FRACTION(rate) && gst_value_get_fraction_denominator(rate) > 0) {
        const int fps = gst_value_get_fraction_numerator(rate) / gst_value_get_fraction_denominator(rate);
        keeper->rate = uint32_t(std::max(fps, 1));
    }
    gst_caps_unref(caps);
}

// A connection of the keeper's own to the PipeWire server at the other end
// of the portal's remote `fd`, which stays the grant's: a PipeWire client
// on that very socket shares it with whatever else the process connects
// through it, and two clients on one socket garble each other's memory ids.
// -1 when the server cannot be reached so.
int connection_beside(int fd)
{
    sockaddr_un server = {};
    socklen_t size = sizeof(server);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&server), &size) != 0 || server.sun_family != AF_UNIX ||
        size <= socklen_t(offsetof(sockaddr_un, sun_path)) || server.sun_path[0] == 0)
        return -1;
    const int own = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (own < 0) return -1;
    if (connect(own, reinterpret_cast<sockaddr *>(&server), size) != 0) {
        close(own);
        return -1;
    }
    return own;
}

bool keeper_connect(RavkCastKeeper *keeper, int fd, uint32_t node)
{
    keeper->loop = pw_thread_loop_new("cast-watcher", nullptr);
    if (keeper->loop == nullptr) return false;
    keeper->context = pw_context_new(pw_thread_loop_get_loop(keeper->loop), nullptr, 0);
    if (keeper->context == nullptr || pw_thread_loop_start(keeper->loop) < 0) return false;
    const int own = connection_beside(fd);
    if (own < 0) return false;
    pw_thread_loop_lock(keeper->loop);
    bool connected = false;
    keeper->core = pw_context_connect_fd(keeper->context, own, nullptr, 0);
    if (keeper->core != nullptr) {
        keeper->stream = pw_stream_new(keeper->core, "screen cast watcher",
                                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                         PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (keeper->stream != nullptr)
        keeper->switch_timer = pw_loop_add_timer(pw_thread_loop_get_loop(keeper->loop), on_switch_timer, keeper);
    if (keeper->stream != nullptr) {
        pw_stream_add_listener(keeper->stream, &keeper->listener, &kStreamEvents, keeper);
        uint8_t storage[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const struct spa_pod *params[1] = {enum_format(&b, keeper, keeper->watched.load())};
        connected = pw_stream_connect(keeper->stream, PW_DIRECTION_INPUT, node,
                                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                                      1) == 0;
    }
    pw_thread_loop_unlock(keeper->loop);
    return connected;
}

void keeper_stop(RavkCastKeeper *keeper)
{
    if (keeper->loop != nullptr) {
        pw_thread_loop_lock(keeper->loop);
        if (keeper->switch_timer != nullptr)
            pw_loop_destroy_source(pw_thread_loop_get_loop(keeper->loop), keeper->switch_timer);
        if (keeper->stream != nullptr) pw_stream_destroy(keeper->stream);
        if (keeper->core != nullptr) pw_core_disconnect(keeper->core);
        pw_thread_loop_unlock(keeper->loop);
        pw_thread_loop_stop(keeper->loop);
    }
    if (keeper->context != nullptr) pw_context_destroy(keeper->context);
    if (keeper->loop != nullptr) pw_thread_loop_destroy(keeper->loop);
    if (keeper->frame_caps != nullptr) gst_caps_unref(keeper->frame_caps);
    if (keeper->ended) gst_liverate_forget_kept_picture(keeper->key.c_str());
    core_log(CORE_LOG_INFO, kLog, "the watcher of %s stopped after %lu frames, %lu of them kept%s",
             keeper->key.c_str(), keeper->frames.load(), keeper->kept.load(),
             keeper->ended ? "; its grant ended, so its picture is dropped" : "");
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
    char *end = nullptr;
    const unsigned long node_id = node != nullptr ? std::strtoul(node, &end, 10) : 0;
    if (node == nullptr || end == node || *end != 0 || node_id >= SPA_ID_INVALID) return nullptr;
    std::lock_guard<std::mutex> guard(keepers_lock);
    auto at = keepers().find(key);
    if (at != keepers().end()) {
        at->second->references++;
        return at->second;
    }
    static std::once_flag started;
    std::call_once(started, [] {
        pw_init(nullptr, nullptr);
        gst_liverate_set_captures_hook(on_captures);
    });
    auto *keeper = new RavkCastKeeper;
    keeper->key = key;
    read_capture_caps(keeper, caps);
    // A capture may have started before its keeper.
    keeper->watched.store(gst_liverate_captures_of(key) > 0);
    keeper->asked = keeper->watched.load();
    if (!keeper_connect(keeper, fd, uint32_t(node_id))) {
        core_log(CORE_LOG_WARN, kLog, "no watcher for %s: no connection of its own to PipeWire", key);
        keeper_stop(keeper);
        return nullptr;
    }
    keeper->references = 1;
    keepers()[key] = keeper;
    core_log(CORE_LOG_INFO, kLog, "watching %s for the pictures of later captures", key);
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

void ravk_cast_keeper_attach(RavkCastKeeper *keeper, RavkCastFeed feed, void *user)
{
    if (keeper == nullptr || feed == nullptr) return;
    std::lock_guard<std::mutex> guard(keeper->feeds_lock);
    keeper->feeds.push_back({feed, user});
    if (keeper->failed) feed(user, nullptr, nullptr);
}

void ravk_cast_keeper_detach(RavkCastKeeper *keeper, void *user)
{
    if (keeper == nullptr) return;
    std::lock_guard<std::mutex> guard(keeper->feeds_lock);
    auto &feeds = keeper->feeds;
    feeds.erase(std::remove_if(feeds.begin(), feeds.end(), [user](const RavkCastKeeper::Feed &f) { return f.user == user; }),
                feeds.end());
}

GstCaps *ravk_cast_keeper_frame_caps(RavkCastKeeper *keeper)
{
    if (keeper == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(keeper->feeds_lock);
    return keeper->frame_caps != nullptr ? gst_caps_ref(keeper->frame_caps) : nullptr;
}
