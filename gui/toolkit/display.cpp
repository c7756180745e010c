#include "toolkit/display.h"

#include <gtk/gtk.h>
#include <libintl.h>

#include <algorithm>

#include "core/log.h"

namespace {

// What the display answers when it cannot be asked: a 4K screen at 60 Hz,
// so that nothing sized from it comes out too small.
constexpr PkVideoMode kFallbackDisplayMode = {3840, 2160, 60, 1};

constexpr char kScreenSaverName[] = "org.freedesktop.ScreenSaver";
constexpr char kScreenSaverPath[] = "/org/freedesktop/ScreenSaver";

// The desktop may show the reason to the user (a log-out warning, a power
// menu), so it comes in the user's language: the program's domain is the
// default one.
const char *inhibit_reason() { return gettext("A stream is being shown or sent"); }

const char *application_name()
{
    const char *name = g_get_prgname();
    return name != nullptr ? name : "veltrana";
}

// Ends an UnInhibit, and the request's reference to the session bus.
void on_uninhibited(GObject *source, GAsyncResult *result, gpointer)
{
    GDBusConnection *connection = G_DBUS_CONNECTION(source);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(connection, result, &error);
    // The service forgets what a bus client holds when the client's
    // connection ends: at the latest, when the program does.
    if (reply == nullptr)
        core_log(CORE_LOG_INFO, "services", "screen saver UnInhibit failed (%s); it lets go when the program ends",
                 error->message);
    g_object_unref(connection);
}

// Takes back a request the screen saver holds; the reference to the bus goes
// with it.
void withdraw(GDBusConnection *connection, uint32_t cookie)
{
    g_dbus_connection_call(connection, kScreenSaverName, kScreenSaverPath, kScreenSaverName, "UnInhibit",
                           g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           PK_DISPLAY_DBUS_TIMEOUT_MS, nullptr, on_uninhibited, nullptr);
}

}  // namespace

// One ask of the screen saver, shared by PkDisplay (while it is the request
// in force) and the callbacks on their way. The fields are written under the
// display's lock.
struct PkDisplay::ScreenSaverRequest {
    std::weak_ptr<PkDisplay> owner;
    GDBusConnection *connection = nullptr;  // the session bus, referenced once reached
    uint32_t cookie = 0;
    bool held = false;  // the screen saver answered with `cookie`
};

namespace {

// A callback's own reference to the request, handed through GLib's
// user-data pointer.
using RequestRef = std::shared_ptr<PkDisplay::ScreenSaverRequest>;

RequestRef take_request(void *data)
{
    auto *ref = static_cast<RequestRef *>(data);
    RequestRef request = std::move(*ref);
    delete ref;
    return request;
}

}  // namespace

std::shared_ptr<PkDisplay> PkDisplay::instance()
{
    static const std::shared_ptr<PkDisplay> single(new PkDisplay());
    return single;
}

PkDisplay::~PkDisplay()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (application != nullptr) {
        gtk_application_uninhibit(application, applicationCookie);
        g_object_unref(application);
        application = nullptr;
    }
    // At exit no main loop runs to carry an UnInhibit: the end of the
    // process, which ends its bus connection, releases the request then.
    if (screenSaver != nullptr) g_clear_object(&screenSaver->connection);
    screenSaver.reset();
}

void PkDisplay::keepAwake()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (application != nullptr || screenSaver != nullptr) return;
    if (inhibitThroughApplication() || inhibitThroughScreenSaver()) return;
    core_log(CORE_LOG_WARN, "services", "display keep-awake unavailable: no application or screen saver took it");
}

void PkDisplay::allowSleep()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    releaseLocked();
}

bool PkDisplay::isKeepingAwake() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return application != nullptr || (screenSaver != nullptr && screenSaver->held);
}

bool PkDisplay::isAsking() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return screenSaver != nullptr && !screenSaver->held;
}

bool PkDisplay::inhibitThroughApplication()
{
    GApplication *defaultApplication = g_application_get_default();
    if (defaultApplication == nullptr || !GTK_IS_APPLICATION(defaultApplication) ||
        !g_application_get_is_registered(defaultApplication))
        return false;
    GtkApplication *gtkApplication = GTK_APPLICATION(defaultApplication);
    const auto flags = GtkApplicationInhibitFlags(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND);
    const guint cookie = gtk_application_inhibit(gtkApplication, gtk_application_get_active_window(gtkApplication),
                                                 flags, inhibit_reason());
    if (cookie == 0) return false;
    application = GTK_APPLICATION(g_object_ref(gtkApplication));
    applicationCookie = cookie;
    return true;
}

// Starts the ask; true when it is on its way (its outcome comes later, on
// the main loop).
bool PkDisplay::inhibitThroughScreenSaver()
{
    auto request = std::make_shared<ScreenSaverRequest>();
    request->owner = weak_from_this();
    screenSaver = request;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, onConnected, new RequestRef(std::move(request)));
    return true;
}

void PkDisplay::onConnected(GObject *, GAsyncResult *result, void *data)
{
    const RequestRef request = take_request(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection = g_bus_get_finish(result, &error);
    const std::shared_ptr<PkDisplay> display = request->owner.lock();
    std::unique_lock<std::mutex> lock;
    if (display != nullptr) lock = std::unique_lock<std::mutex>(display->stateMutex);
    const bool current = display != nullptr && display->screenSaver == request;
    if (connection == nullptr) {
        core_log(CORE_LOG_INFO, "services", "no session bus for the screen saver: %s", error->message);
        if (current) display->screenSaver.reset();
        return;
    }
    if (!current) return;
    request->connection = g_steal_pointer(&connection);
    g_dbus_connection_call(request->connection, kScreenSaverName, kScreenSaverPath, kScreenSaverName, "Inhibit",
                           g_variant_new("(ss)", application_name(), inhibit_reason()), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, PK_DISPLAY_DBUS_TIMEOUT_MS, nullptr, onInhibited,
                           new RequestRef(request));
}

void PkDisplay::onInhibited(GObject *, GAsyncResult *result, void *data)
{
    const RequestRef request = take_request(data);
    const std::shared_ptr<PkDisplay> display = request->owner.lock();
    std::unique_lock<std::mutex> lock;
    if (display != nullptr) lock = std::unique_lock<std::mutex>(display->stateMutex);
    GDBusConnection *connection = request->connection;
    if (connection == nullptr) return;  // the destructor let it go already
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(connection, result, &error);
    const bool current = display != nullptr && display->screenSaver == request;
    if (reply == nullptr) {
        core_log(CORE_LOG_INFO, "services", "screen saver refused to inhibit: %s", error->message);
        if (current) display->screenSaver.reset();
        request->connection = nullptr;
        g_object_unref(connection);
        return;
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    if (current) {
        request->cookie = cookie;
        request->held = true;
        return;
    }
    // Withdrawn while the answer was on its way: take it back at once.
    request->connection = nullptr;
    withdraw(connection, cookie);
}

void PkDisplay::releaseLocked()
{
    if (application != nullptr) {
        gtk_application_uninhibit(application, applicationCookie);
        g_object_unref(application);
        application = nullptr;
        applicationCookie = 0;
    }
    if (screenSaver == nullptr) return;
    // A request still on its way is left to its callback, which finds it
    // withdrawn.
    if (screenSaver->held) {
        withdraw(screenSaver->connection, screenSaver->cookie);
        screenSaver->connection = nullptr;
    }
    screenSaver.reset();
}

PkVideoMode pk_display_mode_current()
{
    GdkDisplay *display = gdk_display_get_default();  // none until the toolkit opens it
    if (display == nullptr) return kFallbackDisplayMode;
    // Without a primary monitor the first one stands in for it.
    GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return kFallbackDisplayMode;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    if (geometry.width <= 0 || geometry.height <= 0) return kFallbackDisplayMode;
    // The geometry counts the toolkit's scaled pixels; a mode counts the
    // screen's own.
    const auto scale = uint32_t(std::max(1, gdk_monitor_get_scale_factor(monitor)));
    PkVideoMode mode = kFallbackDisplayMode;
    mode.width = uint32_t(geometry.width) * scale;
    mode.height = uint32_t(geometry.height) * scale;
    // In millihertz; 0 when the display gives its modes no timings (Xvfb),
    // and the rate then stays at the fallback's.
    const int milliHertz = gdk_monitor_get_refresh_rate(monitor);
    if (milliHertz >= 1000) mode.rateNumerator = uint32_t((milliHertz + 500) / 1000);
    return mode;
}
