// The desktop's display: keeping it awake while a stream is shown or sent,
// and its current mode.
//
// PkDisplay is a process-wide singleton. keepAwake() asks the desktop to keep
// the display and the system on: through the running GtkApplication when
// there is one, else through org.freedesktop.ScreenSaver on the session bus.
// allowSleep() releases that request. The request is a state, not a count:
// any number of keepAwake() calls are released by one allowSleep(). The
// windows call both on the GTK main thread; the state has its own lock.
// Neither waits for the bus: the screen saver is asked asynchronously and
// answers on the main loop (within PK_DISPLAY_DBUS_TIMEOUT_MS, or the ask
// fails), so a slow or hung service never freezes the interface. A request
// withdrawn before its answer came is taken back as soon as it does. Neither
// operation throws; when the desktop offers neither way, the attempt is
// logged and the display simply keeps its own idle policy.
//
// pk_display_mode_current asks the toolkit's display and so runs on the GTK
// main thread.
#pragma once

#include <memory>
#include <mutex>

#include "services/utils.h"

#define PK_DISPLAY_DBUS_TIMEOUT_MS 2000

struct _GAsyncResult;
struct _GObject;
struct _GtkApplication;

// The current mode of the primary monitor of the toolkit's default display,
// in the screen's own pixels, the rate rounded to whole hertz over 1 (60/1
// when the display does not tell); 3840x2160 at 60/1 when the toolkit has no
// display.
PkVideoMode pk_display_mode_current();

class PkDisplay : public std::enable_shared_from_this<PkDisplay> {
public:
    static std::shared_ptr<PkDisplay> instance();

    PkDisplay(const PkDisplay &) = delete;
    PkDisplay &operator=(const PkDisplay &) = delete;
    ~PkDisplay();

    // Idempotent: while a request is held or on its way, further calls do
    // nothing.
    void keepAwake();
    // Releases the held request, or withdraws the one on its way, if any.
    void allowSleep();
    // True while a request is held by the desktop.
    bool isKeepingAwake() const;
    // True while the screen saver has not yet answered our request.
    bool isAsking() const;

    // One request to the screen saver (display.cpp).
    struct ScreenSaverRequest;

private:
    PkDisplay() = default;

    bool inhibitThroughApplication();
    bool inhibitThroughScreenSaver();
    void releaseLocked();
    static void onConnected(_GObject *source, _GAsyncResult *result, void *data);
    static void onInhibited(_GObject *source, _GAsyncResult *result, void *data);

    mutable std::mutex stateMutex;  // guards every field below
    // The application that holds our request, referenced until it is
    // released, and the cookie gtk_application_inhibit gave.
    _GtkApplication *application = nullptr;
    unsigned applicationCookie = 0;
    // The screen saver request in force, on its way or held; a request that
    // is no longer this one has been withdrawn.
    std::shared_ptr<ScreenSaverRequest> screenSaver;
};
