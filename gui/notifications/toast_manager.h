// The toast manager: desktop toasts through the session bus's notification
// service (org.freedesktop.Notifications), the program's one client of it.
//
// WinToast registers the process under an application id, looks for the
// program's desktop entry (named after the id, installed with the program;
// the manager never writes one), turns each WinToastTemplate into a Notify
// call (toast_template.h), lists the toasts it has shown and passes each
// toast's events (activated, replied, dismissed, failed) to the
// IWinToastHandler given with it.
//
// Nothing here waits for the bus. The session bus is fetched once for the
// process, and whether a notification service is there (its name owned, or
// startable by the bus) is asked once and then kept current by watching
// the name: isCompatible reads that answer. Notify and CloseNotification
// are sent without waiting; the service's answer to a Notify, which gives
// the notification its id, arrives later on the main loop, so a slow or
// wedged service never holds the interface.
//
// Threads: one manager per thread (instance()); the program uses the GTK
// main thread's only. Answers and events arrive in the main context that
// was the thread default when the call was made or the manager first
// reached the bus, so for the main thread's manager everything runs on the
// GTK main loop and the toast list takes no lock. The service check runs in
// the main context of the thread that asks first (the main thread). A
// manager on a thread without a running main context sends toasts but hears
// neither answers nor events.
//
// Results: bool, toast ids (-1 on failure) and shortcut results as listed
// below; the WinToastError out-parameters say why. A failure that only the
// service's answer reveals reaches the toast's handler (onFailed). Nothing
// throws and nothing is shown to the user when something fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "notifications/toast_template.h"

struct _GAsyncResult;
struct _GDBusConnection;
struct _GObject;
struct _GVariant;

namespace WinToastLib {

class IWinToastHandler {
public:
    enum WinToastDismissalReason : int32_t { UserCanceled = 0, ApplicationHidden = 1, TimedOut = 2 };

    virtual ~IWinToastHandler() = default;
    // The text typed into the toast's reply box (UTF-8).
    virtual void onReplyActivated(std::string response) const = 0;
    // The number in the pressed button's arguments (its index).
    virtual void onActionActivated(int32_t actionIndex) const = 0;
    // A click on the toast itself.
    virtual void onActivated() const = 0;
    virtual void onDismissed(int32_t reason) const = 0;
    // The service refused the toast or never answered.
    virtual void onFailed() const = 0;
};

class WinToast {
public:
    enum WinToastError : int32_t {
        NoError = 0,
        NotInitialized = 1,
        SystemNotSupported = 2,
        ShellLinkNotCreated = 3,
        InvalidAppUserModelID = 4,
        InvalidParameters = 5,
        InvalidHandler = 6,
        NotDisplayed = 7,
    };
    enum ShortcutResult : int32_t {
        SHORTCUT_UNCHANGED = 0,
        SHORTCUT_WAS_CHANGED = 1,
        SHORTCUT_WAS_CREATED = 2,
        SHORTCUT_MISSING_PARAMETERS = -1,
        SHORTCUT_INCOMPATIBLE_OS = -2,
        SHORTCUT_COM_INIT_FAILURE = -3,
        SHORTCUT_CREATE_FAILED = -4,
    };
    enum ShortcutPolicy : int32_t {
        SHORTCUT_POLICY_IGNORE = 0,             // do not look for the desktop entry
        SHORTCUT_POLICY_REQUIRE_NO_CREATE = 1,  // it must be installed
        SHORTCUT_POLICY_REQUIRE_CREATE = 2,     // the same: the entry is never made here
    };

    // The calling thread's manager, made on its first use in that thread.
    static WinToast *instance();
    // The service check's answer as it stands: whether the session bus is
    // reachable and a notification service runs on it or can be started by
    // it. The first call starts the check; false until it has answered.
    static bool isCompatible();
    // Calls `then` with the check's answer: at once when there is one, else
    // on the main loop when it comes (starting the check if need be). While
    // the bus keeps it waiting, calls past a bound are dropped and logged.
    static void whenServiceKnown(std::function<void(bool)> then);

    WinToast();
    WinToast(const WinToast &) = delete;
    WinToast &operator=(const WinToast &) = delete;
    // Clears (closes every listed toast), drops answers still to come and
    // lets go of the bus.
    virtual ~WinToast();

    // Fails when the service check has not (yet) found a service.
    virtual bool initialize(WinToastError *error = nullptr);
    virtual bool isInitialized() const { return initialized; }
    // Closes the toast and forgets it: false when not initialised, the id
    // is not listed or the bus is gone. A toast whose Notify has not been
    // answered yet is closed when the answer names it.
    virtual bool hideToast(int64_t id);
    // The toast's id (0 to 2^32 - 1), or -1 when it cannot be sent. Takes
    // ownership of the handler in every case; a null handler is error 6.
    // Returns before the service answers: a refusal then reaches the
    // handler's onFailed and the toast leaves the list.
    virtual int64_t showToast(const WinToastTemplate &toast, IWinToastHandler *handler, WinToastError *error = nullptr);
    virtual void clear();
    // 0 when the desktop entry is installed, -4 when it is not (nothing is
    // ever written), -1 and -2 as listed.
    virtual int32_t createShortcut();

    void setAppName(const std::string &name) { applicationName = name; }
    void setAppUserModelId(const std::string &id) { applicationUserModelId = id; }
    // A picture file the service shows beside every toast; empty for none.
    void setAppIcon(const std::string &path) { applicationIcon = path; }
    void setShortcutPolicy(int32_t policy) { shortcutPolicy = policy; }
    const std::string &appName() const { return applicationName; }
    const std::string &appUserModelId() const { return applicationUserModelId; }

    // The installed "<application id>.desktop" in the applications folder
    // of $XDG_DATA_HOME (or ~/.local/share), then of $XDG_DATA_DIRS; empty
    // when there is none.
    std::string defaultShellLinkPath() const;

    // The list as it stands: whether the id is listed, and finished.
    bool isListed(int64_t id) const { return toasts.count(id) != 0; }
    bool isFinished(int64_t id) const;
    size_t listedCount() const { return toasts.size(); }
    // Notify calls sent and not answered yet.
    size_t pendingCount() const { return pending; }

protected:
    // A new toast id; random, as ids of toasts from earlier runs may still
    // be around on the desktop.
    virtual int64_t newToastId();

private:
    // What the bus delivers for one shown notification: the handler and
    // what interpreting its events needs. Dropped when the service reports
    // the notification closed, after which it sends nothing more for it.
    struct Registration {
        int64_t toastId = 0;
        std::shared_ptr<IWinToastHandler> handler;
        int64_t expiryMs = 0;    // wall-clock milliseconds; 0: none
        bool activated = false;  // a close after an activation is no dismissal
    };
    struct ToastEntry {
        uint64_t sendNumber = 0;      // which Notify call showed it
        bool answered = false;        // the service has named it
        uint32_t notificationId = 0;  // the service's id, once answered
        bool finished = false;
        bool registrationsRemoved = false;
    };
    struct NotifyCall;

    _GDBusConnection *notifier();
    void closeNotification(uint32_t notificationId);
    void removeRegistrations(ToastEntry &entry);
    void purgeFinishedToasts(int64_t id);
    void onNotifyAnswer(const NotifyCall &call, bool shown, uint32_t notificationId);
    void onSignal(const char *member, _GVariant *parameters);
    void onActivated(uint32_t notificationId, const std::string &arguments);
    static void notifyThunk(_GObject *source, _GAsyncResult *result, void *data);
    static void signalThunk(_GDBusConnection *, const char *, const char *, const char *, const char *member,
                            _GVariant *parameters, void *self);

    bool initialized = false;
    // The program runs from its build tree as well as installed, so a missing
    // entry must not keep its notices away.
    int32_t shortcutPolicy = SHORTCUT_POLICY_IGNORE;
    std::string applicationName;
    std::string applicationIcon;
    std::string applicationUserModelId;
    std::map<int64_t, ToastEntry> toasts;
    std::map<uint32_t, Registration> registrations;
    // Notify calls whose toast was hidden before the answer came.
    std::set<uint64_t> closeWhenAnswered;
    uint64_t lastSendNumber = 0;
    size_t pending = 0;
    // Reset at destruction: answers still to come find no manager.
    std::shared_ptr<WinToast *> lifetime;
    _GDBusConnection *bus = nullptr;
    unsigned signalSubscription = 0;
};

}  // namespace WinToastLib
