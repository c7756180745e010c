// The application's notices on the desktop: the single entry point through
// which the shell, the main window and the playback window tell the user
// something in passing.
//
// Notifications is a process-wide singleton. The application shell writes
// the application's name and id into it and calls initialize() once on the
// GTK main thread; from then on show() sends a two-line toast through that
// thread's toast manager (toast_manager.h) when a notification service is
// on the session bus, and a balloon of the notification-area icon (PiMenu)
// when there is none. Which of the two is the toast manager's cached service
// check; a notice that comes before its first answer waits for it on the
// main loop. Nothing waits for the bus. The three peer notices (connected,
// disconnected, busy) are composed here from translated pieces, and so is
// the viewer's notice of a viewing's end with the cause its node could tell.
//
// Threads: the GTK main thread only; a call from another thread reaches an
// uninitialised toast manager and shows nothing. No operation returns a
// result: failures are logged at most, never shown.
#pragma once

#include <glibmm/ustring.h>

#include <memory>
#include <string>

#include "notifications/toast_manager.h"

// The handler of every toast: clicking, answering, dismissing or a failure
// of a notice changes nothing in the application.
class CustomHandler : public WinToastLib::IWinToastHandler {
public:
    void onReplyActivated(std::string) const override {}
    void onActionActivated(int32_t) const override {}
    void onActivated() const override {}
    void onDismissed(int32_t) const override {}
    void onFailed() const override {}
};

// Why a viewing ended, as far as the viewer's node can tell. The streamer's
// unbind and a broadcast's close carry no reason on the wire: a streamer
// whose user stopped sharing, whose screen changed, who pressed Disconnect
// or who quit (its program unbinds before it leaves) all end the viewing
// the same way. What the node sees itself tells the rest.
enum class PkViewingEnd {
    Unsaid,            // the viewer's own end, told by whoever ended it
    EndedByStreamer,   // the streamer's unbind after it had accepted, or its leave while its data flowed
    Refused,           // the streamer's unbind before it accepted
    BroadcastStopped,  // the broadcast watched was stopped
    StreamerLeft,      // the streamer's node left the network before the viewing began
    StreamerSilent,    // no data came from the streamer before the end
    ViewerStalled,     // this program stood still (stopped, suspended) and was given up meanwhile
};

class Notifications {
public:
    static std::shared_ptr<Notifications> instance();

    // Registers the process with the notification service through the
    // calling thread's toast manager once the service check has found one;
    // does nothing without a service.
    void initialize();

    void show(const Glib::ustring &title, const Glib::ustring &text);
    // The user is the peer's name, the source the display name of the
    // channel ("Main channel").
    void showUserConnected(const Glib::ustring &user, const Glib::ustring &source);
    // Details, when not empty, end the text after ". ".
    void showUserDisconnected(const Glib::ustring &user, const Glib::ustring &source, const Glib::ustring &details);
    void showUserBusy(const Glib::ustring &user, const Glib::ustring &source);
    // The disconnected notice of a viewing's end, the cause's words as its
    // details; nothing for PkViewingEnd::Unsaid.
    void showViewingEnded(const Glib::ustring &user, const Glib::ustring &source, PkViewingEnd cause);

    // The translated words of a cause; empty for PkViewingEnd::Unsaid.
    static Glib::ustring viewingEndText(PkViewingEnd cause);

    // The text of a peer notice: prefix " '" user "' " postfix ". " "Source"
    // ": " source, the two pieces translated together or both English.
    static Glib::ustring composeNotice(const char *prefixId, const char *postfixId, const char *prefixDefault,
                                       const char *postfixDefault, const Glib::ustring &user,
                                       const Glib::ustring &source);

    std::string applicationName;         // "veltrana": names the desktop entry
    std::string applicationUserModelId;  // "net.veltrana"
    std::string iconPath;                // the picture beside every toast; empty for none

private:
    Notifications() = default;
};
