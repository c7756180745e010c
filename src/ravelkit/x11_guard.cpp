#include "ravelkit/x11_guard.h"

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "core/log.h"

namespace {

// Frames take it shared, connects exclusive. Frames of several captures
// overlap all the time, so a connect must not wait behind new frames.
pthread_rwlock_t g_lock;
std::once_flag g_once;
int g_result = 0;

// A frame may renegotiate and so ask for caps, and a start may ask for caps:
// a thread that holds the lock already goes on under what it holds.
thread_local int t_depth = 0;

// Closes made under the exclusive lock, for the tests.
std::atomic<uint64_t> g_closes{0};

class Hold
{
public:
    explicit Hold(bool exclusive) : mine_(t_depth++ == 0)
    {
        if (mine_) exclusive ? pthread_rwlock_wrlock(&g_lock) : pthread_rwlock_rdlock(&g_lock);
    }
    ~Hold()
    {
        if (mine_) pthread_rwlock_unlock(&g_lock);
        t_depth--;
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    bool mine_;
};

// Whether an element holds its X connection: a call that finds one opens
// none and stays off the lock. This keeps the exclusive side off the
// streaming threads, where a caps query or a window handle could otherwise
// wait for a frame that waits, full queue between them, for that very
// thread.
GQuark connected_quark()
{
    static const GQuark quark = g_quark_from_static_string("ravk-x11-connected");
    return quark;
}
bool connected(gpointer object) { return g_object_get_qdata(G_OBJECT(object), connected_quark()) != nullptr; }
void set_connected(gpointer object, bool on)
{
    g_object_set_qdata(G_OBJECT(object), connected_quark(), on ? GINT_TO_POINTER(1) : nullptr);
}

// An element's own lock, held by its close (inside the exclusive lock) and
// around a call into it that found its connection open: a close could
// otherwise end the connection between the look and the call, and the call
// open another outside the lock. It is the element's own, so a call waits
// only for a close or a call of that element, as the element's own locks
// already make it. Recursive in case a call under it comes back into the
// hooks; freed with the element.
GQuark closing_quark()
{
    static const GQuark quark = g_quark_from_static_string("ravk-x11-closing");
    return quark;
}
std::mutex g_making;
std::recursive_mutex g_closing_fallback;
std::recursive_mutex &closing_of(gpointer object)
{
    std::lock_guard<std::mutex> making(g_making);
    auto *closing = static_cast<std::recursive_mutex *>(g_object_get_qdata(G_OBJECT(object), closing_quark()));
    if (closing != nullptr) return *closing;
    closing = new (std::nothrow) std::recursive_mutex;
    if (closing == nullptr) return g_closing_fallback;
    g_object_set_qdata_full(G_OBJECT(object), closing_quark(), closing,
                            [](gpointer p) { delete static_cast<std::recursive_mutex *>(p); });
    return *closing;
}

// A call into an element found connected. A thread that holds the lock
// goes on without the element's: no close runs then.
class Open
{
public:
    explicit Open(gpointer object) : closing_(t_depth == 0 ? &closing_of(object) : nullptr)
    {
        if (closing_ != nullptr) closing_->lock();
    }
    ~Open()
    {
        if (closing_ != nullptr) closing_->unlock();
    }
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;

private:
    std::recursive_mutex *closing_;
};

GstFlowReturn (*g_src_create)(GstPushSrc *, GstBuffer **) = nullptr;
gboolean (*g_src_start)(GstBaseSrc *) = nullptr;
gboolean (*g_src_stop)(GstBaseSrc *) = nullptr;
GstCaps *(*g_src_get_caps)(GstBaseSrc *, GstCaps *) = nullptr;
void (*g_src_finalize)(GObject *) = nullptr;

GstFlowReturn src_create(GstPushSrc *src, GstBuffer **buffer)
{
    Hold hold(false);
    return g_src_create(src, buffer);
}

gboolean src_start(GstBaseSrc *src)
{
    Hold hold(true);
    const gboolean started = g_src_start(src);
    set_connected(src, started);
    return started;
}

// The stop closes the connection.
gboolean src_stop(GstBaseSrc *src)
{
    Hold hold(true);
    std::lock_guard<std::recursive_mutex> closing(closing_of(src));
    const gboolean stopped = g_src_stop(src);
    set_connected(src, false);
    g_closes++;
    return stopped;
}

// Caps asked before the start open the connection, and it stays open.
GstCaps *src_get_caps(GstBaseSrc *src, GstCaps *filter)
{
    {
        Open open(src);
        if (connected(src)) return g_src_get_caps(src, filter);
    }
    Hold hold(true);
    GstCaps *caps = g_src_get_caps(src, filter);
    set_connected(src, true);
    return caps;
}

// A capture whose caps were asked and that never started, or whose caps
// were asked again after its stop, closes its connection as it is freed.
void src_finalize(GObject *object)
{
    if (!connected(object)) return g_src_finalize(object);
    Hold hold(true);
    g_src_finalize(object);
    g_closes++;
}

// Sinks open their display on the way to READY, or when given a window
// before that, and close it on the way back to NULL.
struct SinkHooks {
    GType type;
    GstStateChangeReturn (*change_state)(GstElement *, GstStateChange);
    void (*set_window_handle)(GstVideoOverlay *, guintptr);
    void (*finalize)(GObject *);
};
SinkHooks g_sinks[2] = {};
GType g_xv_sink = 0;

const SinkHooks *hooks_of(gpointer instance)
{
    for (const SinkHooks &hooks : g_sinks)
        if (hooks.type != 0 && G_TYPE_CHECK_INSTANCE_TYPE(instance, hooks.type)) return &hooks;
    return nullptr;
}

// xvimagesink's display lives in a counted context that its allocator
// holds as well, and the allocator is held by the sink's pools and by every
// buffer of them. The sink's close lets go of its own hold only, so the
// display closes with whichever goes last: often the sink, but also a
// buffer freed after it stopped (a picture kept from the sink, a queue or
// pool emptied later), on whatever thread frees it. That last hold of the
// allocator ends in its finalize, so the finalize takes the lock too.
std::atomic<void (*)(GObject *)> g_xv_allocator_finalize{nullptr};

void xv_allocator_finalize(GObject *object)
{
    Hold hold(true);
    g_xv_allocator_finalize.load()(object);
    g_closes++;
}

// The allocator's type is registered by the plug-in only when a sink makes
// its first allocator, on its way to READY: hooked then, under the lock of
// that connect, before the allocator can reach any other thread.
void hook_xv_allocator()
{
    static std::mutex hooking;
    std::lock_guard<std::mutex> lock(hooking);
    if (g_xv_allocator_finalize.load() != nullptr) return;
    const GType type = g_type_from_name("GstXvImageAllocator");
    if (type == 0) return;
    auto *object = G_OBJECT_CLASS(g_type_class_ref(type));
    if (object == nullptr || object->finalize == nullptr) return;
    g_xv_allocator_finalize = object->finalize;
    object->finalize = xv_allocator_finalize;
}

GstStateChangeReturn sink_change_state(GstElement *element, GstStateChange transition)
{
    const SinkHooks *hooks = hooks_of(element);
    if (hooks == nullptr) return GST_STATE_CHANGE_FAILURE;
    if (transition != GST_STATE_CHANGE_NULL_TO_READY && transition != GST_STATE_CHANGE_READY_TO_NULL)
        return hooks->change_state(element, transition);
    Hold hold(true);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        std::lock_guard<std::recursive_mutex> closing(closing_of(element));
        const GstStateChangeReturn result = hooks->change_state(element, transition);
        set_connected(element, false);
        g_closes++;
        return result;
    }
    const GstStateChangeReturn result = hooks->change_state(element, transition);
    // Marked even when the change failed: a sink opens its display before
    // it chains up, so a failure after that leaves it open for its finalize
    // to close, which must then hold the lock.
    set_connected(element, true);
    if (hooks->type == g_xv_sink) hook_xv_allocator();
    return result;
}

// A window given before READY makes the sink connect then; it stays so.
void sink_set_window_handle(GstVideoOverlay *overlay, guintptr handle)
{
    const SinkHooks *hooks = hooks_of(overlay);
    if (hooks == nullptr) return;
    {
        Open open(overlay);
        if (connected(overlay)) return hooks->set_window_handle(overlay, handle);
    }
    Hold hold(true);
    hooks->set_window_handle(overlay, handle);
    set_connected(overlay, true);
}

// A sink given a window and dropped before READY, or whose start failed
// after it connected, closes its connection as it is freed, with no state
// change on the way.
void sink_finalize(GObject *object)
{
    const SinkHooks *hooks = hooks_of(object);
    if (hooks == nullptr) return;
    if (!connected(object)) return hooks->finalize(object);
    Hold hold(true);
    hooks->finalize(object);
    g_closes++;
}

// The element class of a factory, its plug-in loaded; kept for the
// process. 0 when the factory is absent; false when it cannot be loaded.
bool class_of(const char *name, GType *type, gpointer *klass)
{
    *type = 0;
    *klass = nullptr;
    g_autoptr(GstElementFactory) factory = gst_element_factory_find(name);
    if (factory == nullptr) return true;
    g_autoptr(GstElementFactory) loaded =
        reinterpret_cast<GstElementFactory *>(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    if (loaded == nullptr) return false;
    *type = gst_element_factory_get_element_type(loaded);
    if (*type == 0) return false;
    *klass = g_type_class_ref(*type);
    return *klass != nullptr;
}

int install()
{
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&g_lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);

    GType type = 0;
    gpointer klass = nullptr;
    if (!class_of("ximagesrc", &type, &klass)) return -1;
    if (klass != nullptr) {
        auto *push = GST_PUSH_SRC_CLASS(klass);
        auto *base = GST_BASE_SRC_CLASS(klass);
        auto *object = G_OBJECT_CLASS(klass);
        if (push->create == nullptr || base->start == nullptr || base->stop == nullptr || base->get_caps == nullptr ||
            object->finalize == nullptr)
            return -1;
        g_src_create = push->create;
        g_src_start = base->start;
        g_src_stop = base->stop;
        g_src_get_caps = base->get_caps;
        g_src_finalize = object->finalize;
        push->create = src_create;
        base->start = src_start;
        base->stop = src_stop;
        base->get_caps = src_get_caps;
        object->finalize = src_finalize;
    }
    size_t n = 0;
    for (const char *name : {"ximagesink", "xvimagesink"}) {
        if (!class_of(name, &type, &klass)) return -1;
        if (klass == nullptr) continue;
        auto *element = GST_ELEMENT_CLASS(klass);
        auto *overlay = static_cast<GstVideoOverlayInterface *>(g_type_interface_peek(klass, GST_TYPE_VIDEO_OVERLAY));
        auto *object = G_OBJECT_CLASS(klass);
        if (element->change_state == nullptr || overlay == nullptr || overlay->set_window_handle == nullptr ||
            object->finalize == nullptr)
            return -1;
        g_sinks[n] = {type, element->change_state, overlay->set_window_handle, object->finalize};
        if (strcmp(name, "xvimagesink") == 0) g_xv_sink = type;
        element->change_state = sink_change_state;
        overlay->set_window_handle = sink_set_window_handle;
        object->finalize = sink_finalize;
        n++;
    }
    return 0;
}

}  // namespace

int ravk_x11_guard_install(void)
{
    if (!gst_is_initialized()) return -1;
    std::call_once(g_once, [] {
        g_result = install();
        if (g_result != 0) core_log(CORE_LOG_ERROR, "ravk", "cannot guard the X elements' connections");
    });
    return g_result;
}

uint64_t ravk_x11_guard_closes(void) { return g_closes.load(); }
