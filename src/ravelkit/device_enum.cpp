#include "ravelkit/device_enum.h"

#include <gst/gst.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/sha256.h"
#include "core/tsan.h"
#include "ravelkit/bus.h"
#include "ravelkit/display_session.h"
#include "ravelkit/screens.h"

// How long an engine start waits for the device monitor's first listing:
// a notice in the log at the first, the start goes on at the second.
constexpr uint32_t kEnumStartNoticeMs = 3000;
constexpr uint32_t kEnumStartLimitMs = 20000;

namespace {

// Enumerators whose bus watch never let go, or whose thread a join left
// running, stay reachable here: either may still use them.
std::mutex g_left_behind_lock;
std::vector<RavkDeviceEnumerator *> *g_left_behind = new std::vector<RavkDeviceEnumerator *>();

std::atomic<RavkDeviceEnumerator *> g_enumerator{nullptr};

constexpr uint64_t TEXT_SIZE = RAVK_DEVICE_TEXT_SIZE;

void join_words(std::string *out, uint32_t bits, const char *const *words, uint32_t known_bits)
{
    if (bits == 0) {
        *out = "none";
        return;
    }
    for (uint32_t i = 0; (1u << i) & known_bits; i++) {
        if (!(bits & (1u << i))) continue;
        if (!out->empty()) *out += "|";
        *out += words[i];
    }
    if (bits & ~known_bits) *out += out->empty() ? "unknown" : "|unknown";
}

// A property or object value as text: serialised, at most 1023 characters.
// gst_value_serialize answers NULL for a NULL string, which reads as empty.
std::string serialise(const GValue *value)
{
    if (value == nullptr) return std::string();
    g_autofree gchar *text = gst_value_serialize(value);
    return text ? std::string(text).substr(0, TEXT_SIZE - 1) : std::string();
}

std::string clean(const std::string &text)
{
    char out[TEXT_SIZE];
    ravk_enum_clean_text(text.c_str(), out, sizeof(out));
    return out;
}

std::string structure_text(const GstStructure *s, const char *field)
{
    return clean(serialise(gst_structure_get_value(s, field)));
}

// The text of an object property of the device, or "" when it has none.
std::string object_text(GstDevice *device, const char *property)
{
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(device), property);
    if (pspec == nullptr) return std::string();
    g_auto(GValue) value = G_VALUE_INIT;
    g_value_init(&value, pspec->value_type);
    g_object_get_property(G_OBJECT(device), property, &value);
    return clean(serialise(&value));
}

void hash_id(const std::string &text, CoreName *id)
{
    CoreSha256 sha;
    core_sha256_init(&sha);
    core_sha256_update(&sha, text.data(), text.size());
    memset(id, 0, sizeof(*id));
    core_sha256_final(&sha, id->key);
    core_name_make(id);
}

// PulseAudio's capture sources. The PipeWire provider reports the same
// endpoints again with "pipewire-proplist": those are left out so that no
// device is listed twice.
//
// And so the PipeWire provider is not started at all: its stop frees a
// proxy that the PipeWire client's own thread may have freed already (when
// the daemon drops the connection first, as at the end of a session), and
// the program then ends on a double free. A monitor takes only providers
// ranked above none.
void leave_out_pipewire_provider()
{
    g_autoptr(GstDeviceProviderFactory) factory = gst_device_provider_factory_find("pipewiredeviceprovider");
    if (factory == nullptr) return;
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), GST_RANK_NONE);
}

bool pulse_identity(GstDevice *device, const GstStructure *props, std::string *id)
{
    if (props == nullptr || !gst_structure_has_name(props, "pulse-proplist")) return false;
    *id = object_text(device, "internal-name");
    return !id->empty();
}

void audio_added(RavkDeviceEnumerator *, GstDevice *device, const GstStructure *props, GstCaps *caps,
                 const RavkDeviceText *name)
{
    std::string id_text;
    if (!pulse_identity(device, props, &id_text)) return;
    if (structure_text(props, "device.description").empty()) return;
    gboolean is_default = FALSE;
    if (!gst_structure_get_boolean(props, "is-default", &is_default))
        is_default = object_text(device, "is-default").rfind("true", 0) == 0;
    const bool loopback = structure_text(props, "device.class") == "monitor";

    RavkDeviceRecord record;
    ravk_device_record_init(&record);
    memset(&record.tail, 0, sizeof(record.tail));
    hash_id(id_text, &record.id);
    record.name = *name;
    ravk_device_text_set(&record.path, 0, id_text.c_str(), id_text.size());
    record.flags = (is_default ? uint32_t(RAVK_DEVICE_DEFAULT) : 0u) | (loopback ? uint32_t(RAVK_DEVICE_LOOPBACK) : 0u);
    record.backend = RAVK_AUDIO_BACKEND_PULSE;
    record.tail.audio.format = ravk_enum_audio_format(caps);
    record.tail.audio.index = -1;
    record.tail.audio.device_object = reinterpret_cast<uintptr_t>(device);
    ravk_device_event_post(RAVK_DEVICE_AUDIO_ADDED, &record, RAVK_DEVICE_RECORD_AUDIO_SIZE);
}

void audio_removed(RavkDeviceEnumerator *, GstDevice *device, const GstStructure *props)
{
    std::string id_text;
    if (!pulse_identity(device, props, &id_text)) return;
    RavkDeviceRecord record;
    ravk_device_record_init(&record);
    memset(&record.tail, 0, sizeof(record.tail));
    hash_id(id_text, &record.id);
    record.backend = RAVK_AUDIO_BACKEND_PULSE;
    record.tail.audio.index = -1;
    ravk_device_event_post(RAVK_DEVICE_AUDIO_REMOVED, &record, RAVK_DEVICE_RECORD_AUDIO_SIZE);
}

void camera_event(GstDevice *device, const RavkDeviceText *name, bool added)
{
    RavkDeviceRecord record;
    ravk_device_record_init(&record);
    hash_id(std::string(name->text, name->length), &record.id);
    if (added) {
        record.name = *name;
        record.tail.video.mode = CoreVideoMode{0, 0, 0, 0};
        record.tail.video.handle = reinterpret_cast<uintptr_t>(device);
    }
    ravk_device_event_post(added ? RAVK_DEVICE_CAMERA_ADDED : RAVK_DEVICE_CAMERA_REMOVED, &record,
                           RAVK_DEVICE_RECORD_CAMERA_SIZE);
}

void classify(RavkDeviceEnumerator *e, GstDevice *device, bool added)
{
    g_autoptr(GstCaps) caps = gst_device_get_caps(device);
    g_autofree gchar *caps_text = caps ? gst_caps_to_string(caps) : nullptr;
    g_autofree gchar *device_class = gst_device_get_device_class(device);
    g_autofree gchar *display = gst_device_get_display_name(device);
    g_autoptr(GstStructure) props = gst_device_get_properties(device);
    RavkDeviceText name;
    char fallback[64];
    snprintf(fallback, sizeof(fallback), "device %p", static_cast<void *>(device));
    const char *name_text = display ? display : fallback;
    ravk_device_text_set(&name, 1, name_text, strlen(name_text));

    if (caps_text != nullptr && device_class != nullptr) {
        const uint32_t media = e->filter.media;
        const bool native = e->filter.device_class & RAVK_CLASS_NATIVE;
        if (g_str_has_prefix(caps_text, "audio/x-raw") && strstr(device_class, "Audio/Source") &&
            (media & RAVK_MEDIA_AUDIO) && native) {
            if (added)
                audio_added(e, device, props, caps, &name);
            else
                audio_removed(e, device, props);
        } else if (g_str_has_prefix(caps_text, "video/x-raw") && strstr(device_class, "Video/Source") &&
                   (media & RAVK_MEDIA_VIDEO) && native) {
            camera_event(device, &name, added);
        }
    }
}

void watch_destroyed(gpointer data)
{
    auto *e = static_cast<RavkDeviceEnumerator *>(data);
    if (e->watches.fetch_sub(1) == 1) core_event_signal(&e->watches_gone);
}

gboolean bus_watch(GstBus *bus, GstMessage *message, gpointer data)
{
    const gboolean keep = ravk_enum_bus_watch(bus, message, data);
    ravk_bus_done_with_message(message);
    return keep;
}

gboolean quit_loop(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_CONTINUE;
}

void free_enumerator(RavkDeviceEnumerator *e)
{
    if (e->wake_fd >= 0) close(e->wake_fd);
    free(e->screens);
    delete e;
}

}  // namespace

char *ravk_enum_clean_text(const char *text, char *out, uint64_t size)
{
    if (out == nullptr || size == 0) return out;
    out[0] = 0;
    if (text == nullptr) return out;
    size_t begin = 0, end = strlen(text);
    if (end > begin && text[end - 1] == '"') end--;
    if (end > begin && text[begin] == '"') begin++;
    uint64_t n = 0;
    for (size_t i = begin; i < end && n + 1 < size; i++) {
        if (text[i] == '\\' && i + 1 < end) i++;
        out[n++] = text[i];
    }
    out[n] = 0;
    return out;
}

RavkAudioFormat ravk_enum_audio_format(const GstCaps *caps)
{
    RavkAudioFormat f{};
    f.rate = 48000;
    f.channels = 2;
    std::string first, chosen;
    bool has_s16 = false, has_f32 = false;
    const guint n = caps ? gst_caps_get_size(caps) : 0;
    for (guint i = 0; i < n; i++) {
        const GstStructure *s = gst_caps_get_structure(caps, i);
        if (!gst_structure_has_name(s, "audio/x-raw")) continue;
        const char *fields[2] = {"rate", "channels"};
        for (int k = 0; k < 2; k++) {
            const GValue *v = gst_structure_get_value(s, fields[k]);
            if (v == nullptr) continue;
            int64_t value = k == 0 ? f.rate : f.channels;
            if (GST_VALUE_HOLDS_INT_RANGE(v)) {
                value = std::max<int64_t>(value, gst_value_get_int_range_min(v));
                value = std::min<int64_t>(value, gst_value_get_int_range_max(v));
            } else if (G_VALUE_HOLDS_INT(v)) {
                value = g_value_get_int(v);
            } else if (G_VALUE_HOLDS_UINT(v)) {
                value = g_value_get_uint(v);
            }
            if (k == 0)
                f.rate = uint32_t(value);
            else
                f.channels = uint8_t(std::min<int64_t>(std::max<int64_t>(value, 0), 255));
        }
        const GValue *formats = gst_structure_get_value(s, "format");
        auto note = [&](const GValue *v) {
            if (v == nullptr || !G_VALUE_HOLDS_STRING(v) || g_value_get_string(v) == nullptr) return;
            std::string text = g_value_get_string(v);
            if (first.empty()) first = text;
            has_s16 |= text == "S16LE";
            has_f32 |= text == "F32LE";
        };
        if (formats != nullptr && GST_VALUE_HOLDS_LIST(formats)) {
            for (guint j = 0; j < gst_value_list_get_size(formats); j++) note(gst_value_list_get_value(formats, j));
        } else {
            note(formats);
        }
    }
    chosen = has_s16 ? "S16LE" : has_f32 ? "F32LE" : first.empty() ? "S16LE" : first;
    f.sample_type = 'S';
    for (char c : chosen) {
        if (c == 'U' || c == 'S' || c == 'F') {
            f.sample_type = c;
            break;
        }
    }
    uint32_t bits = 0;
    bool digits = false;
    for (char c : chosen) {
        if (c == '_') break;
        if (c >= '0' && c <= '9' && bits < 1000) {
            bits = bits * 10 + uint32_t(c - '0');
            digits = true;
        }
    }
    f.bits_per_sample = uint8_t(digits ? std::min<uint32_t>(bits, 255) : 16);
    f.byte_order = chosen.find("LE") != std::string::npos ? RAVK_AUDIO_BYTE_ORDER_LE : 0x4245;
    return f;
}

void ravk_enum_device_added(RavkDeviceEnumerator *e, GstDevice *device) { classify(e, device, true); }

void ravk_enum_device_removed(RavkDeviceEnumerator *e, GstDevice *device) { classify(e, device, false); }

int ravk_enum_bus_watch(GstBus *, GstMessage *message, void *data)
{
    auto *e = static_cast<RavkDeviceEnumerator *>(data);
    ravk_bus_took_message(message);
    g_autoptr(GstDevice) device = nullptr;
    if (core_log_enabled(CORE_LOG_DEBUG))
        core_log(CORE_LOG_DEBUG, "ravk", "device monitor: %s", GST_MESSAGE_TYPE_NAME(message));
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_DEVICE_ADDED:
        gst_message_parse_device_added(message, &device);
        ravk_enum_device_added(e, device);
        break;
    case GST_MESSAGE_DEVICE_REMOVED:
        gst_message_parse_device_removed(message, &device);
        ravk_enum_device_removed(e, device);
        break;
    case GST_MESSAGE_DEVICE_CHANGED: {
        g_autoptr(GstDevice) old = nullptr;
        gst_message_parse_device_changed(message, &device, &old);
        ravk_enum_device_removed(e, old ? old : device);
        ravk_enum_device_added(e, device);
        break;
    }
    default: break;
    }
    return TRUE;
}

int ravk_device_enum_thread(void **args)
{
    auto *e = static_cast<RavkDeviceEnumerator *>(args[0]);
    static const char *const directions[] = {"source", "sink"};
    static const char *const media[] = {"audio", "video"};
    static const char *const classes[] = {"native", "screen", "virtual", "test"};
    std::string d, m, c;
    join_words(&d, e->filter.direction, directions, 3);
    join_words(&m, e->filter.media, media, 3);
    join_words(&c, e->filter.device_class, classes, 15);

    GstBus *bus = nullptr;
    guint watch = 0;

    if (e->filter.device_class & (RAVK_CLASS_NATIVE | RAVK_CLASS_SCREEN)) {
        leave_out_pipewire_provider();
        e->monitor = gst_device_monitor_new();
        if (e->monitor == nullptr) goto end;
        if (e->filter.show_all) gst_device_monitor_set_show_all_devices(e->monitor, TRUE);
        bus = gst_device_monitor_get_bus(e->monitor);
        if (bus == nullptr) goto end;
        char name[4096];
        snprintf(name, sizeof(name), "enum-bus.%s.%s.%s", d.c_str(), m.c_str(), c.c_str());
        gst_object_set_name(GST_OBJECT(bus), name);
        ravk_bus_mark_handoffs(bus);
        e->watches.fetch_add(1);
        watch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, bus_watch, e, watch_destroyed);
        if (watch == 0) {
            e->watches.fetch_sub(1);
            goto end;
        }
        if (!gst_device_monitor_start(e->monitor)) goto end;
        // The devices present now are already on the bus. They are taken
        // here, before the start returns: left to the watch they would wait
        // for the default context, which the interface's main loop can keep
        // busy past the engine's start, and whatever the start is followed
        // by (a broadcast needs the microphone's format) would find no
        // audio device and fail.
        for (;;) {
            g_autoptr(GstMessage) message = gst_bus_pop(bus);
            if (message == nullptr) break;
            ravk_enum_bus_watch(bus, message, e);
        }
    }
    // XWayland shows none of a Wayland session's own windows: its screens
    // would capture black. There the screen comes from the screen-cast
    // portal as a PipeWire source that the interface side adds.
    if ((e->filter.device_class & RAVK_CLASS_SCREEN) && ravk_display_session() == RAVK_DISPLAY_SESSION_WAYLAND) {
        core_log(CORE_LOG_INFO, "ravk", "Wayland session: no X screens to capture, the portal provides the screen");
    } else if (e->filter.device_class & RAVK_CLASS_SCREEN) {
        ravk_screens_enum_x11(e);
        e->monitoring.store(1);
        e->change_thread = core_thread_start(ravk_monitor_change_thread, e, nullptr, "ravk-randr");
        if (e->change_thread == nullptr) goto end;
    }
    e->starting.store(0);
    core_event_signal(&e->started);
    g_main_loop_run(e->loop);
    // The stop's quit (ravk_device_enum_stop).
    CORE_TSAN_ACQUIRE(e->loop);

end:
    e->starting.store(0);
    core_event_signal(&e->started);
    e->monitoring.store(0);
    if (e->change_thread != nullptr) {
        uint64_t one = 1;
        if (write(e->wake_fd, &one, sizeof(one)) != sizeof(one))
            core_log(CORE_LOG_WARN, "ravk", "cannot wake the screen change thread");
        if (core_thread_join_for(&e->change_thread, RAVK_ENUM_JOIN_LIMIT_MS) != 0) e->threads_left.fetch_add(1);
    }
    {
        CoreLockGuard guard(&e->delayed_lock);
        ravk_delayed_call_free(&e->delayed);
    }
    if (e->monitor != nullptr) gst_device_monitor_stop(e->monitor);
    if (bus != nullptr) {
        if (watch != 0) gst_bus_remove_watch(bus);
        gst_object_unref(bus);
    }
    if (e->monitor != nullptr) gst_object_unref(e->monitor);
    e->monitor = nullptr;
    return 0;
}

int ravk_device_enum_create(const RavkDeviceEnumConfig *config)
{
    if (config == nullptr || g_enumerator.load() != nullptr) return -1;
    auto *e = new (std::nothrow) RavkDeviceEnumerator();
    if (e == nullptr) return -1;
    e->filter = *config;
    e->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    e->screen_capacity = 8;
    e->screens = static_cast<CoreName *>(calloc(e->screen_capacity, sizeof(CoreName)));
    if (e->wake_fd < 0 || e->screens == nullptr || core_notify_channel_create_str(RAVK_DEVICE_CHANNEL) != CORE_OK) {
        free_enumerator(e);
        return -1;
    }
    g_enumerator.store(e, std::memory_order_release);
    return 0;
}

RavkDeviceEnumerator *ravk_device_enum_instance(void) { return g_enumerator.load(std::memory_order_acquire); }

int ravk_device_enum_start(void)
{
    RavkDeviceEnumerator *e = ravk_device_enum_instance();
    if (e == nullptr || e->thread != nullptr || e->threads_left.load() != 0) return -1;
    uint64_t drained;
    if (read(e->wake_fd, &drained, sizeof(drained)) < 0) drained = 0;
    // Made here, not on the thread, so that stop always has a loop to quit
    // however late the thread gets going.
    e->loop = g_main_loop_new(nullptr, FALSE);
    {
        // An earlier run's end signalled it.
        std::lock_guard<std::mutex> guard(e->started.mutex);
        e->started.signalled = false;
    }
    e->starting.store(1);
    e->thread = core_thread_start(ravk_device_enum_thread, e, nullptr, "ravk-enum");
    if (e->thread == nullptr) {
        e->starting.store(0);
        g_main_loop_unref(e->loop);
        e->loop = nullptr;
        return -1;
    }
    // The engine's start goes on once the devices are listed: what follows
    // it (a broadcast needs a source) would otherwise find none on a busy
    // machine, where the monitor's start takes seconds. A monitor that
    // never gets going (a sound server that does not answer) holds the
    // start for the longer wait only.
    if (!core_event_wait(&e->started, kEnumStartNoticeMs) && e->starting.load() == 1) {
        core_log(CORE_LOG_WARN, "ravk", "the device monitor is slow to start: waiting for it");
        if (!core_event_wait(&e->started, kEnumStartLimitMs - kEnumStartNoticeMs) && e->starting.load() == 1)
            core_log(CORE_LOG_WARN, "ravk", "the device monitor is still starting: devices may be listed late");
    }
    return 0;
}

void ravk_device_enum_stop(void)
{
    RavkDeviceEnumerator *e = ravk_device_enum_instance();
    if (e == nullptr || e->thread == nullptr) return;
    // A quit before the loop runs is lost, and another thread may dispatch
    // the default context before the enumerator's loop runs: the quit
    // repeats until the thread has ended. What the caller did before (a
    // reading of the monitor, say) comes before what the thread does as it
    // ends only through GLib's context lock, out of the race detector's
    // sight: the loop is released here and acquired as its run returns.
    CORE_TSAN_RELEASE(e->loop);
    g_main_loop_quit(e->loop);
    const guint again = g_timeout_add_full(G_PRIORITY_HIGH, 20, quit_loop, g_main_loop_ref(e->loop),
                                           reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    if (core_thread_join_for(&e->thread, RAVK_ENUM_JOIN_LIMIT_MS) != 0) {
        // The thread may still run the loop and a screen pass; the timer
        // goes on quitting the loop with a reference of its own.
        core_log(CORE_LOG_ERROR, "ravk", "enumerator thread left running; its loop and screens are kept");
        e->threads_left.fetch_add(1);
        return;
    }
    if (GSource *source = g_main_context_find_source_by_id(nullptr, again)) g_source_destroy(source);
    g_main_loop_unref(e->loop);
    e->loop = nullptr;
    // A change thread left running may still schedule a screen pass, which
    // reads and grows the screens.
    if (e->threads_left.load() == 0) e->screen_count = 0;
}

void ravk_device_enum_destroy(void)
{
    RavkDeviceEnumerator *e = ravk_device_enum_instance();
    if (e == nullptr) return;
    core_notify_channel_remove(RAVK_DEVICE_CHANNEL);
    ravk_device_enum_stop();
    g_enumerator.store(nullptr, std::memory_order_release);
    if (const int32_t left = e->threads_left.load(); left != 0) {
        core_log(CORE_LOG_ERROR, "ravk", "device enumerator left unfreed: %d of its threads may still use it",
                 static_cast<int>(left));
        std::lock_guard<std::mutex> guard(g_left_behind_lock);
        g_left_behind->push_back(e);
        return;
    }
    // The default context may still be inside our bus watch on another
    // thread; the last watch's destroy notify signals when it has let go
    // (the signal is kept, so one given before this wait is not lost).
    if (!core_shutdown_wait(&e->watches_gone, RAVK_ENUM_WATCH_LIMIT_MS, 50, "ravk",
                            "device enumerator's destroy, waiting for its bus watch to let go",
                            [e] { return e->watches.load() == 0; })) {
        // A watch that lets go later still touches the enumerator.
        std::lock_guard<std::mutex> guard(g_left_behind_lock);
        g_left_behind->push_back(e);
        return;
    }
    free_enumerator(e);
}
