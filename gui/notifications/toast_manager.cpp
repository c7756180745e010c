#include "notifications/toast_manager.h"

#include <gio/gio.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/log.h"

namespace WinToastLib {

namespace {

const char kModule[] = "toast";
const char kService[] = "org.freedesktop.Notifications";
const char kServicePath[] = "/org/freedesktop/Notifications";
const char kReplyArguments[] = "action=reply";
// A bus that has not said within this long whether the service can be
// started is taken to say no: the notices waiting for the answer then go
// to the balloon rather than nowhere.
const int kCheckTimeoutMs = 5000;
// A service that has not answered a Notify in this long will not; the toast
// counts as failed and its handler is let go.
const int kNotifyTimeoutMs = 25000;
// Notices that wait for the first answer of the service check. Only a bus
// that never answers lets them pile up, and peers can cause notices.
const size_t kMaxWaiting = 64;

int64_t wallClockMs() { return g_get_real_time() / 1000; }

// Base-10 conversion that accepts leading white space and a sign and stops
// at the first non-digit; no number gives 0, and values past 32 bits are
// held at the limits.
int32_t argumentNumber(const std::string &text)
{
    errno = 0;
    const long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

GVariant *notifyParameters(const ToastNotice &notice, const std::string &appName, const std::string &appId,
                           const std::string &appIcon)
{
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const std::string &action : notice.actions) g_variant_builder_add(&actions, "s", action.c_str());

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The service finds the program's name and icon through its desktop
    // entry, which is named after the application id.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(toastValid(appId).c_str()));
    if (notice.reply)
        g_variant_builder_add(&hints, "{sv}", "x-kde-reply-placeholder-text", g_variant_new_string("..."));
    if (!notice.soundFile.empty())
        g_variant_builder_add(&hints, "{sv}", "sound-file", g_variant_new_string(notice.soundFile.c_str()));
    if (notice.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (!notice.imagePath.empty())
        g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(notice.imagePath.c_str()));

    return g_variant_new("(susss@asa{sv}i)", toastValid(appName).c_str(), 0u, toastValid(appIcon).c_str(),
                         notice.summary.c_str(), notice.body.c_str(), g_variant_builder_end(&actions), &hints,
                         notice.expireTimeout);
}

// The session bus and the answer of the service check, shared by every
// manager of the process. The bus is fetched without waiting; the answer is
// "the service's name has an owner, or the bus can start one", made of one
// ListActivatableNames call and a watch of the name that keeps the owner
// half current for as long as the bus lives. GTK main thread only, except
// answer(), which any thread may read.
class ServiceWatch {
public:
    // Never destroyed: a callback may still name it while the process ends.
    static ServiceWatch &get()
    {
        static ServiceWatch *watch = new ServiceWatch();
        return *watch;
    }

    // -1 none yet, 0 no service, 1 a service.
    int answer() const { return known.load(); }
    GDBusConnection *connection() const { return bus; }

    // Starts fetching the bus and checking, unless that runs or is done.
    void ask()
    {
        if (asking || bus != nullptr) return;
        asking = true;
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBus, GUINT_TO_POINTER(generation));
    }

    void whenKnown(std::function<void(bool)> then)
    {
        ask();
        if (known.load() >= 0) {
            then(known.load() == 1);
            return;
        }
        if (waiting.size() >= kMaxWaiting) {
            core_log(CORE_LOG_WARN, kModule, "the session bus has not answered yet; a notice was dropped");
            return;
        }
        waiting.push_back(std::move(then));
    }

private:
    // Answers of an earlier bus (one that closed meanwhile) carry an older
    // generation and are ignored.
    static bool current(gpointer tag) { return GPOINTER_TO_UINT(tag) == get().generation; }

    static void onBus(GObject *, GAsyncResult *result, gpointer tag)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) connection = g_bus_get_finish(result, &error);
        ServiceWatch &self = get();
        if (!current(tag)) return;
        if (connection == nullptr) {
            core_log(CORE_LOG_INFO, kModule, "no session bus: %s", error->message);
            self.settleWithout();
            return;
        }
        if (g_dbus_connection_is_closed(connection)) {
            // GLib keeps handing out its shared connection after the bus died.
            self.settleWithout();
            return;
        }
        self.bus = g_steal_pointer(&connection);
        self.closedHandler = g_signal_connect(self.bus, "closed", G_CALLBACK(onClosed), nullptr);
        self.nameWatch = g_bus_watch_name_on_connection(self.bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                        onAppeared, onVanished, tag, nullptr);
        g_dbus_connection_call(self.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                               kCheckTimeoutMs, nullptr, onActivatableNames, tag);
    }

    static void onActivatableNames(GObject *source, GAsyncResult *result, gpointer tag)
    {
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        bool found = false;
        if (reply != nullptr) {
            g_autoptr(GVariantIter) names = nullptr;
            const gchar *name = nullptr;
            g_variant_get(reply, "(as)", &names);
            while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, kService) == 0;
        }
        if (!current(tag)) return;
        get().activatable = found ? 1 : 0;
        get().settle();
    }

    static void onAppeared(GDBusConnection *, const gchar *, const gchar *, gpointer tag)
    {
        if (!current(tag)) return;
        get().owned = 1;
        get().settle();
    }

    static void onVanished(GDBusConnection *, const gchar *, gpointer tag)
    {
        if (!current(tag)) return;
        get().owned = 0;
        get().settle();
    }

    static void onClosed(GDBusConnection *, gboolean, GError *, gpointer)
    {
        // The bus is gone and its notifications with it; the next question
        // fetches it afresh.
        ServiceWatch &self = get();
        if (self.bus == nullptr) return;
        g_bus_unwatch_name(self.nameWatch);
        g_signal_handler_disconnect(self.bus, self.closedHandler);
        g_object_unref(self.bus);
        self.bus = nullptr;
        self.nameWatch = 0;
        self.closedHandler = 0;
        self.generation++;
        self.settleWithout();
    }

    void settle()
    {
        if (owned < 0 || activatable < 0) return;
        asking = false;
        known.store(owned == 1 || activatable == 1 ? 1 : 0);
        runWaiting();
    }

    // No bus: no service, and the next question starts afresh.
    void settleWithout()
    {
        asking = false;
        owned = -1;
        activatable = -1;
        known.store(0);
        runWaiting();
    }

    void runWaiting()
    {
        // A waiter may ask again; the list is taken first.
        std::vector<std::function<void(bool)>> ready;
        ready.swap(waiting);
        for (auto &then : ready) then(known.load() == 1);
    }

    std::atomic<int> known{-1};
    bool asking = false;
    unsigned generation = 1;
    GDBusConnection *bus = nullptr;
    guint nameWatch = 0;
    gulong closedHandler = 0;
    int owned = -1;        // the name has an owner
    int activatable = -1;  // the bus can start the service
    std::vector<std::function<void(bool)>> waiting;
};

}  // namespace

// One Notify on its way: what its answer needs, whether or not the manager
// that sent it is still there.
struct WinToast::NotifyCall {
    std::weak_ptr<WinToast *> manager;
    int64_t toastId = 0;
    uint64_t sendNumber = 0;
    std::shared_ptr<IWinToastHandler> handler;
    int64_t expiryMs = 0;
};

WinToast *WinToast::instance()
{
    thread_local WinToast manager;
    return &manager;
}

bool WinToast::isCompatible()
{
    ServiceWatch &watch = ServiceWatch::get();
    watch.ask();
    return watch.answer() == 1;
}

void WinToast::whenServiceKnown(std::function<void(bool)> then) { ServiceWatch::get().whenKnown(std::move(then)); }

WinToast::WinToast() : lifetime(std::make_shared<WinToast *>(this)) {}

WinToast::~WinToast()
{
    clear();
    lifetime.reset();
    if (bus != nullptr) {
        // Events are dispatched on this thread, so none can still run for us
        // once the subscription is gone.
        if (signalSubscription != 0) g_dbus_connection_signal_unsubscribe(bus, signalSubscription);
        g_object_unref(bus);
    }
}

GDBusConnection *WinToast::notifier()
{
    GDBusConnection *shared = ServiceWatch::get().connection();
    if (bus != nullptr && (bus != shared || g_dbus_connection_is_closed(bus))) {
        // The bus went away; its notifications and their events with it.
        if (signalSubscription != 0) g_dbus_connection_signal_unsubscribe(bus, signalSubscription);
        signalSubscription = 0;
        g_object_unref(bus);
        bus = nullptr;
        registrations.clear();
        for (auto &[id, entry] : toasts) entry.registrationsRemoved = true;
    }
    if (bus != nullptr) return bus;
    if (shared == nullptr || g_dbus_connection_is_closed(shared)) return nullptr;
    bus = G_DBUS_CONNECTION(g_object_ref(shared));
    signalSubscription = g_dbus_connection_signal_subscribe(bus, kService, kService, nullptr, kServicePath, nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, &WinToast::signalThunk, this,
                                                            nullptr);
    return bus;
}

bool WinToast::initialize(WinToastError *error)
{
    initialized = false;
    if (error != nullptr) *error = NoError;
    if (!isCompatible()) {
        if (error != nullptr) *error = SystemNotSupported;
        return false;
    }
    if (applicationUserModelId.empty() || applicationName.empty()) {
        if (error != nullptr) *error = InvalidParameters;
        return false;
    }
    if (shortcutPolicy != SHORTCUT_POLICY_IGNORE && createShortcut() < 0) {
        if (error != nullptr) *error = ShellLinkNotCreated;
        return false;
    }
    // The process's id for its toasts is the desktop entry each toast names
    // (the "desktop-entry" hint); there is nothing to register beyond
    // reaching the bus.
    if (notifier() == nullptr) {
        if (error != nullptr) *error = InvalidAppUserModelID;
        return false;
    }
    initialized = true;
    return true;
}

std::string WinToast::defaultShellLinkPath() const
{
    // The entry comes with the installed program (share/applications); the
    // user's own folder is searched first, as the desktop does.
    const std::string name = applicationUserModelId + ".desktop";
    std::vector<std::string> folders;
    if (const char *dataHome = getenv("XDG_DATA_HOME"); dataHome != nullptr && dataHome[0] == '/')
        folders.emplace_back(dataHome);
    else if (const char *home = getenv("HOME"); home != nullptr && home[0] != '\0')
        folders.push_back(std::string(home) + "/.local/share");
    const char *dataDirs = getenv("XDG_DATA_DIRS");
    g_auto(GStrv) system = g_strsplit(dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share",
                                ":", -1);
    for (gchar **folder = system; *folder != nullptr; ++folder)
        if ((*folder)[0] == '/') folders.emplace_back(*folder);
    for (const std::string &folder : folders) {
        const std::string path = folder + "/applications/" + name;
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return path;
    }
    return {};
}

int32_t WinToast::createShortcut()
{
    if (applicationUserModelId.empty() || applicationName.empty()) return SHORTCUT_MISSING_PARAMETERS;
    if (!isCompatible()) return SHORTCUT_INCOMPATIBLE_OS;
    // A desktop entry written by the program itself would shadow the
    // packaged one and put a build tree into the user's menu: the manager
    // only looks for the installed entry and never makes or rewrites one.
    return defaultShellLinkPath().empty() ? SHORTCUT_CREATE_FAILED : SHORTCUT_UNCHANGED;
}

int64_t WinToast::newToastId() { return int64_t(g_random_int()); }

int64_t WinToast::showToast(const WinToastTemplate &toast, IWinToastHandler *handler, WinToastError *error)
{
    std::shared_ptr<IWinToastHandler> owned(handler);
    if (error != nullptr) *error = NoError;
    if (!initialized) {
        if (error != nullptr) *error = NotInitialized;
        return -1;
    }
    if (!owned) {
        if (error != nullptr) *error = InvalidHandler;
        return -1;
    }
    ToastNotice notice;
    if (!toastNotice(toast, &notice)) return -1;
    GDBusConnection *connection = notifier();
    if (connection == nullptr) {
        if (error != nullptr) *error = NotDisplayed;
        return -1;
    }

    auto *call = new NotifyCall;
    call->manager = lifetime;
    call->toastId = newToastId();
    call->sendNumber = ++lastSendNumber;
    call->handler = owned;
    call->expiryMs = toast.expiration > 0 ? wallClockMs() + toast.expiration : 0;
    const int64_t id = call->toastId;
    // A clashing id is shown but not listed; its answer still registers it.
    toasts.emplace(id, ToastEntry{call->sendNumber, false, 0, false, false});
    pending++;
    g_dbus_connection_call(connection, kService, kServicePath, kService, "Notify",
                           notifyParameters(notice, applicationName, applicationUserModelId, applicationIcon),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr,
                           &WinToast::notifyThunk, call);
    return id;
}

void WinToast::notifyThunk(GObject *source, GAsyncResult *result, void *data)
{
    std::unique_ptr<NotifyCall> call(static_cast<NotifyCall *>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    guint32 notificationId = 0;
    if (reply != nullptr)
        g_variant_get(reply, "(u)", &notificationId);
    else
        core_log(CORE_LOG_INFO, kModule, "toast not shown: %s", error->message);
    if (const std::shared_ptr<WinToast *> manager = call->manager.lock()) {
        (*manager)->onNotifyAnswer(*call, reply != nullptr, notificationId);
        return;
    }
    // The manager went before the answer came: its toasts go with it.
    if (reply != nullptr)
        g_dbus_connection_call(G_DBUS_CONNECTION(source), kService, kServicePath, kService, "CloseNotification",
                               g_variant_new("(u)", notificationId), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
}

void WinToast::onNotifyAnswer(const NotifyCall &call, bool shown, uint32_t notificationId)
{
    pending--;
    auto it = toasts.find(call.toastId);
    const bool listed = it != toasts.end() && it->second.sendNumber == call.sendNumber;
    const bool hidden = closeWhenAnswered.erase(call.sendNumber) != 0;
    if (!shown) {
        if (listed) toasts.erase(it);
        call.handler->onFailed();
        return;
    }
    // The service hands out its own ids; its events name those. A reused one
    // means the notification it named is gone: its entry must not take the
    // new registration with it later.
    for (auto &[listedId, entry] : toasts)
        if (entry.answered && entry.notificationId == notificationId) entry.registrationsRemoved = true;
    registrations[notificationId] = Registration{call.toastId, call.handler, call.expiryMs, false};
    if (listed) {
        it->second.answered = true;
        it->second.notificationId = notificationId;
    }
    if (hidden) closeNotification(notificationId);
}

bool WinToast::isFinished(int64_t id) const
{
    auto it = toasts.find(id);
    return it != toasts.end() && it->second.finished;
}

void WinToast::closeNotification(uint32_t notificationId)
{
    // The service answers with NotificationClosed, which tells the handler.
    g_dbus_connection_call(bus, kService, kServicePath, kService, "CloseNotification",
                           g_variant_new("(u)", notificationId), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
}

void WinToast::removeRegistrations(ToastEntry &entry)
{
    if (entry.registrationsRemoved || !entry.answered) return;
    registrations.erase(entry.notificationId);
    entry.registrationsRemoved = true;
}

bool WinToast::hideToast(int64_t id)
{
    if (!initialized) return false;
    auto it = toasts.find(id);
    if (it == toasts.end()) return false;
    if (notifier() == nullptr) return false;
    if (it->second.answered)
        closeNotification(it->second.notificationId);
    else
        closeWhenAnswered.insert(it->second.sendNumber);
    if (it->second.finished) removeRegistrations(it->second);
    toasts.erase(it);
    return true;
}

void WinToast::clear()
{
    // Only over the connection the toasts were shown on: a manager ending
    // with its thread must not reach for a bus that is gone.
    if (toasts.empty() || bus == nullptr || g_dbus_connection_is_closed(bus)) return;
    for (auto &[id, entry] : toasts) {
        if (entry.answered)
            closeNotification(entry.notificationId);
        else
            closeWhenAnswered.insert(entry.sendNumber);
        if (entry.finished) removeRegistrations(entry);
    }
    toasts.clear();
}

void WinToast::purgeFinishedToasts(int64_t id)
{
    for (auto it = toasts.begin(); it != toasts.end();) {
        if (it->second.finished) {
            removeRegistrations(it->second);
            it = toasts.erase(it);
        } else {
            ++it;
        }
    }
    auto it = toasts.find(id);
    if (it != toasts.end()) it->second.finished = true;
}

void WinToast::signalThunk(GDBusConnection *, const char *, const char *, const char *, const char *member,
                           GVariant *parameters, void *self)
{
    static_cast<WinToast *>(self)->onSignal(member, parameters);
}

void WinToast::onSignal(const char *member, GVariant *parameters)
{
    // Anything on the bus can send under the service's name only if it owns
    // it, but the shapes are still checked before they are read.
    if (g_strcmp0(member, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 notificationId = 0;
        const gchar *key = nullptr;
        g_variant_get(parameters, "(u&s)", &notificationId, &key);
        const std::string arguments = g_strcmp0(key, WIN_TOAST_DEFAULT_ACTION) == 0 ? ""
                                      : g_strcmp0(key, WIN_TOAST_REPLY_ACTION) == 0 ? kReplyArguments
                                                                                    : key;
        onActivated(notificationId, arguments);
        return;
    }
    if (g_strcmp0(member, "NotificationReplied") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 notificationId = 0;
        const gchar *text = nullptr;
        g_variant_get(parameters, "(u&s)", &notificationId, &text);
        auto it = registrations.find(notificationId);
        if (it == registrations.end()) return;
        // A reply leaves the toast listed and unfinished.
        const std::shared_ptr<IWinToastHandler> handler = it->second.handler;
        handler->onReplyActivated(text);
        return;
    }
    if (g_strcmp0(member, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 notificationId = 0;
        guint32 closeReason = 0;
        g_variant_get(parameters, "(uu)", &notificationId, &closeReason);
        auto it = registrations.find(notificationId);
        if (it == registrations.end()) return;
        const Registration registration = it->second;
        // The service sends nothing more for this notification.
        registrations.erase(it);
        for (auto &[id, entry] : toasts)
            if (entry.answered && entry.notificationId == notificationId && id == registration.toastId)
                entry.registrationsRemoved = true;
        if (registration.activated) return;
        // The service's reasons: 1 expired, 2 dismissed by the user, 3 closed
        // by CloseNotification, 4 undefined.
        int32_t reason = IWinToastHandler::UserCanceled;
        if (closeReason == 1) reason = IWinToastHandler::TimedOut;
        if (closeReason == 3) reason = IWinToastHandler::ApplicationHidden;
        if (reason == IWinToastHandler::UserCanceled && registration.expiryMs > 0 &&
            wallClockMs() >= registration.expiryMs)
            reason = IWinToastHandler::TimedOut;
        registration.handler->onDismissed(reason);
        purgeFinishedToasts(registration.toastId);
    }
}

void WinToast::onActivated(uint32_t notificationId, const std::string &arguments)
{
    auto it = registrations.find(notificationId);
    if (it == registrations.end()) return;
    const std::shared_ptr<IWinToastHandler> handler = it->second.handler;
    const int64_t toastId = it->second.toastId;
    // The reply's text comes with its own signal on services that have a
    // reply box; a plain press of the reply button reads as a button.
    it->second.activated = true;
    if (!arguments.empty())
        handler->onActionActivated(argumentNumber(arguments));
    else
        handler->onActivated();
    purgeFinishedToasts(toastId);
}

}  // namespace WinToastLib
