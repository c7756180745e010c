// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast over
// the session bus): how a Wayland session lets this program capture a
// monitor. One PkScreenCast is one portal session: CreateSession, then
// SelectSources (one monitor, the cursor drawn in or left out), then Start
// (where the desktop may show its own picker), then OpenPipeWireRemote. The
// result is the PipeWire remote's file descriptor and the stream's node id,
// which the capture source ("screencastsrc" with "fd" and "path") is made
// from, and the portal's restore token, which lets the next session skip the
// picker where the portal allows it.
//
// The object keeps the descriptor open until close() or its destruction
// (the grant's watcher finds its PipeWire server through it). When the desktop ends the
// session (the user's "stop sharing", the monitor going away, or the portal
// itself gone) the `closed` callback runs once; after close() no callback
// runs.
//
// Threads: every operation and every callback runs on the thread whose
// thread-default main context was current at start() (the GTK main thread
// in the program). No step blocks that thread: start() returns at once and
// `started` runs when the portal has answered the last step or refused one;
// close() cancels what is pending and sends the portal's Session.Close
// without waiting for its answer.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// How long one portal call may take before it counts as failed. Start is
// not bounded by this: it waits for the user's choice in the picker.
#define PK_SCREENCAST_CALL_TIMEOUT_MS 10000

// Results of a portal session start.
enum PkScreenCastStatus {
    PK_SCREENCAST_OK = 0,
    PK_SCREENCAST_CANCELLED = 1,    // the user declined in the picker
    PK_SCREENCAST_FAILED = 2,       // the portal or its back end refused a step
    PK_SCREENCAST_UNAVAILABLE = 3,  // no session bus or no screen-cast portal on it
};

// Cursor modes of the portal (AvailableCursorModes bits).
#define PK_SCREENCAST_CURSOR_HIDDEN 1u
#define PK_SCREENCAST_CURSOR_EMBEDDED 2u
// Source types of the portal: a whole monitor.
#define PK_SCREENCAST_SOURCE_MONITOR 1u
// Persist mode 2: the grant holds until the user revokes it.
#define PK_SCREENCAST_PERSIST_UNTIL_REVOKED 2u

struct PkScreenCastGrant {
    int fd = -1;            // the PipeWire remote, owned by the PkScreenCast
    uint32_t nodeId = 0;    // the stream's PipeWire node
    int32_t width = 0;      // the stream's size as the portal gives it; 0 when not given
    int32_t height = 0;
    std::string restoreToken;  // empty when the portal gave none
};

class PkScreenCast : public std::enable_shared_from_this<PkScreenCast> {
public:
    using Started = std::function<void(PkScreenCastStatus status, const PkScreenCastGrant &grant,
                                       const std::string &why)>;
    using Closed = std::function<void()>;

    static std::shared_ptr<PkScreenCast> create();
    ~PkScreenCast();
    PkScreenCast(const PkScreenCast &) = delete;
    PkScreenCast &operator=(const PkScreenCast &) = delete;

    // Starts a portal session. `showCursor` asks for the pointer drawn into
    // the picture; `restoreToken` (may be empty) is the token of an earlier
    // grant. False when a session was already started on this object; every
    // other failure reaches `started`, posted to the main context, never
    // called from inside start().
    bool start(bool showCursor, const std::string &restoreToken, Started started, Closed closed);

    // Ends the portal session and closes the descriptor; idempotent.
    void close();

    const PkScreenCastGrant &grant() const { return granted; }
    bool active() const { return state == State::Running; }

private:
    friend struct PkScreenCastCallbacks;
    enum class State { Idle, Starting, Running, Closed };
    enum class Step { Version, CursorModes, CreateSession, SelectSources, Start };

    PkScreenCast() = default;
    void onBusOpened(GDBusConnection *opened, const std::string &why);
    void readProperty(const char *name);
    void onPropertyRead(GVariant *reply, GError *error);
    void request(Step step);
    void onResponse(uint32_t code, GVariant *results);
    void onRequestReturned(GVariant *reply, GError *error);
    void onRemoteOpened(GVariant *reply, GUnixFDList *fds, GError *error);
    void onSessionClosed();
    void finish(PkScreenCastStatus status, const std::string &why);
    void dropRequestSubscription();

    State state = State::Idle;
    Step step = Step::Version;
    GDBusConnection *connection = nullptr;
    GCancellable *cancellable = nullptr;
    std::string senderPath;  // the unique name as the portal's request paths spell it
    std::string sessionPath;
    guint requestSubscription = 0;
    guint closedSubscription = 0;
    guint ownerSubscription = 0;
    uint32_t tokenCounter = 0;
    uint32_t version = 0;
    uint32_t wantedCursor = PK_SCREENCAST_CURSOR_HIDDEN;
    uint32_t cursorMode = PK_SCREENCAST_CURSOR_HIDDEN;
    std::string restore;
    PkScreenCastGrant granted;
    Started onStarted;
    Closed onClosed;
};
