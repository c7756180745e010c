/*
 * Runs one portal session as a chain of asynchronous D-Bus calls, where each answer triggers the
 * next step. start() opens a private bus connection; two property reads follow, then request() and
 * onResponse() alternate through three portal requests, and a last call fetches the PipeWire
 * descriptor. The C callbacks only unpack arguments, lock a weak reference and hand over to the
 * object, whose `state` decides whether the answer still counts and whose `step` says which
 * question it answers. A start attempt ends through finish(), onSessionClosed() or close(). All
 * teardown is in close(), and a closed object can't be started again.
 */
#include "services/screencast.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string_view>

#include "core/log.h"
#include "services/utils.h"

namespace {

const char *const kModule = "screencast";
// Serves as the destination of calls, as the sender filter of the portal's signals and as the
// first-argument filter of NameOwnerChanged, so calls and signals concern the same bus name.
const char *const kPortalName = "org.freedesktop.portal.Desktop";
const char *const kPortalPath = "/org/freedesktop/portal/desktop";
const char *const kScreenCast = "org.freedesktop.portal.ScreenCast";
const char *const kRequest = "org.freedesktop.portal.Request";
const char *const kSession = "org.freedesktop.portal.Session";

using Weak = std::weak_ptr<PkScreenCast>;

// Subscriptions pass this as their destroy notify, so GDBus frees the Weak with the subscription.
// One-shot calls have no such hook: their callbacks must call it themselves, exactly once and
// after lock().
void delete_weak(gpointer data) { delete static_cast<Weak *>(data); }

// The unique name ":1.42" as the portal spells it in request paths: "1_42".
std::string sender_path_of(const char *unique)
{
    std::string out;
    // A null name gives an empty string instead of a crash.
    for (const char *c = unique; c != nullptr && *c != '\0'; ++c) {
        if (*c == ':') continue;
        out.push_back(*c == '.' ? '_' : *c);
    }
    return out;
}

}  // namespace

// The C callbacks of GDBus, with access to the object's private steps. Each
// holds a weak reference: an answer that arrives after the object is gone
// finds nothing to call.
struct PkScreenCastCallbacks {
    static void response(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                         GVariant *parameters, gpointer data)
    {
        // The strong reference lasts for the whole step: the step may run a user callback that
        // drops the last outside owner. The Weak is not deleted here, because it belongs to the
        // subscription.
        std::shared_ptr<PkScreenCast> self = static_cast<Weak *>(data)->lock();
        if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 code = 2;
        g_autoptr(GVariant) results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        self->onResponse(code, results);
    }

    static void sessionClosed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                              GVariant *, gpointer data)
    {
        if (std::shared_ptr<PkScreenCast> self = static_cast<Weak *>(data)->lock()) self->onSessionClosed();
    }

    static void ownerChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                             GVariant *parameters, gpointer data)
    {
        // "&s" borrows the string from `parameters`, so it is neither copied nor freed and is
        // valid only within this call.
        const gchar *newOwner = nullptr;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
        // A non-empty new owner means the name was taken or handed over; only an empty one means
        // that nobody holds it any more.
        if (newOwner[0] != '\0') return;
        if (std::shared_ptr<PkScreenCast> self = static_cast<Weak *>(data)->lock()) self->onSessionClosed();
    }

    // Takes over the new connection in every case: either the object is still starting and
    // receives the reference, or the connection is closed here and the autoptr drops it. Testing
    // only for a live object would not do, since close() may have run while the bus was being
    // opened.
    static void busOpened(GObject *, GAsyncResult *result, gpointer data)
    {
        std::string why;
        g_autoptr(GDBusConnection) connection = pk_session_bus_connect_finish(result, why);
        std::shared_ptr<PkScreenCast> self = static_cast<Weak *>(data)->lock();
        delete_weak(data);
        if (self && self->state == PkScreenCast::State::Starting) {
            // The object keeps the connection.
            self->onBusOpened(g_steal_pointer(&connection), why);
        } else if (connection != nullptr) {
            // Opened for an object that was closed or went meanwhile.
            g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        }
    }

    static void propertyRead(GObject *source, GAsyncResult *result, gpointer data)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::shared_ptr<PkScreenCast> self = static_cast<Weak *>(data)->lock();
        delete_weak(data);
        if (self) self->onPropertyRead(reply, error);
    }

    // Last stage of close(). The object has already forgotten the connection without releasing it,
    // so the unref here drops the reference that it held. A failed flush is ignored, as the
    // connection is closed either way.
    static void flushedForClose(GObject *source, GAsyncResult *result, gpointer)
    {
        auto *connection = G_DBUS_CONNECTION(source);
        g_dbus_connection_flush_finish(connection, result, nullptr);
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
    }

    static void returned(GObject *source, GAsyncResult *result, gpointer data)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::shared_ptr<PkScreenCast> self = static_cast<Weak *>(data)->lock();
        delete_weak(data);
        if (self) self->onRequestReturned(reply, error);
    }

    // `fds` is released when this returns, so onRemoteOpened() must take its own duplicate of the
    // descriptor before then.
    static void remoteOpened(GObject *source, GAsyncResult *result, gpointer data)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GUnixFDList) fds = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
        std::shared_ptr<PkScreenCast> self = static_cast<Weak *>(data)->lock();
        delete_weak(data);
        if (self) self->onRemoteOpened(reply, fds, error);
    }
};

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared_ptr, because the callbacks get their references from weak_from_this() and
// shared_from_this().
std::shared_ptr<PkScreenCast> PkScreenCast::create()
{
    return std::shared_ptr<PkScreenCast>(new PkScreenCast());
}

// Calling close() is possible here because it never uses shared_from_this(), which would throw
// during destruction. Weak references no longer lock at this point, so late answers find no
// object.
PkScreenCast::~PkScreenCast()
{
    onStarted = nullptr;
    onClosed = nullptr;
    close();
}

bool PkScreenCast::start(bool showCursor, const std::string &restoreToken, Started started, Closed closed)
{
    // Nothing sets the state back to Idle, so this also refuses a start after close() or after a
    // failed attempt; a new attempt needs a new object.
    if (state != State::Idle) return false;
    state = State::Starting;
    onStarted = std::move(started);
    onClosed = std::move(closed);
    restore = restoreToken;
    wantedCursor = showCursor ? PK_SCREENCAST_CURSOR_EMBEDDED : PK_SCREENCAST_CURSOR_HIDDEN;
    cancellable = g_cancellable_new();
    // A connection of our own: the portal session is tied to it, and closing
    // it ends the session even when Close cannot be sent any more. Every
    // outcome, also "no bus", comes from the main loop after this returns.
    pk_session_bus_connect(cancellable, PkScreenCastCallbacks::busOpened, new Weak(weak_from_this()));
    return true;
}

// Takes ownership of `opened`. The version is read first because that read doubles as the test for
// whether the portal is there at all.
void PkScreenCast::onBusOpened(GDBusConnection *opened, const std::string &why)
{
    if (opened == nullptr) {
        finish(PK_SCREENCAST_UNAVAILABLE, why);
        return;
    }
    connection = opened;
    senderPath = sender_path_of(g_dbus_connection_get_unique_name(connection));
    step = Step::Version;
    readProperty("version");
}

// With NO_AUTO_START the bus does not launch a portal that isn't running; the read fails instead.
// GDBus checks the reply against "(v)", so a reply of another shape arrives as an error with a
// null reply.
void PkScreenCast::readProperty(const char *name)
{
    g_dbus_connection_call(connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, PK_SCREENCAST_CALL_TIMEOUT_MS, cancellable,
                           PkScreenCastCallbacks::propertyRead, new Weak(weak_from_this()));
}

// Handles both property reads, told apart by `step`. A missing version ends the start, while
// missing cursor modes do not: the wanted mode is then used unchecked. With wanted 2 (embedded)
// and offered 1, 1 & 2 is 0 and bit 2 is absent, so the mode becomes 1 (hidden). With wanted 1 and
// offered 2, it becomes 2.
void PkScreenCast::onPropertyRead(GVariant *reply, GError *error)
{
    if (state != State::Starting) return;
    const char *name = step == Step::Version ? "version" : "AvailableCursorModes";
    bool found = false;
    uint32_t value = 0;
    if (reply == nullptr) {
        core_log(CORE_LOG_INFO, kModule, "portal property %s unreadable: %s", name, error->message);
    } else {
        g_autoptr(GVariant) inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        // The variant may hold any type, and g_variant_get_uint32 is valid only on a uint32;
        // another type counts as unreadable.
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
            value = g_variant_get_uint32(inner);
            found = true;
        }
    }
    if (step == Step::Version) {
        if (!found) {
            finish(PK_SCREENCAST_UNAVAILABLE, "the desktop has no screen-cast portal");
            return;
        }
        version = value;
        step = Step::CursorModes;
        readProperty("AvailableCursorModes");
        return;
    }
    // A mode the portal does not offer makes SelectSources fail: fall back to
    // what it has rather than lose the capture over the pointer.
    if (!found || (value & wantedCursor) != 0)
        cursorMode = wantedCursor;
    else
        cursorMode = (value & PK_SCREENCAST_CURSOR_EMBEDDED) != 0 ? PK_SCREENCAST_CURSOR_EMBEDDED
                                                                  : PK_SCREENCAST_CURSOR_HIDDEN;
    // A portal that goes away takes its sessions with it, without a Closed
    // signal: its name losing its owner ends ours the same way.
    ownerSubscription = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, PkScreenCastCallbacks::ownerChanged, new Weak(weak_from_this()),
        delete_weak);
    request(Step::CreateSession);
}

// Sends one portal request and records it as the current step. The method's own reply only
// acknowledges the request; the outcome comes through the Response signal to onResponse(), which
// calls this again for the next step. `senderPath` must be set, and `sessionPath` too for every
// step after CreateSession.
void PkScreenCast::request(Step next)
{
    step = next;
    // The answer comes as a Response signal on a request object whose path
    // we know from our token: subscribe before calling, so that an answer
    // faster than the call's reply is not lost.
    const std::string token = "veltrana" + std::to_string(++tokenCounter);
    // For the unique name ":1.42" the first request gives
    // /org/freedesktop/portal/desktop/request/1_42/veltrana1. The counter rises with each request,
    // so SelectSources listens on veltrana2 and Start on veltrana3, and no request can receive
    // another's answer.
    const std::string path = std::string(kPortalPath) + "/request/" + senderPath + "/" + token;
    // Only one subscription id is stored; a live one must go before it is overwritten, or it could
    // never be unsubscribed.
    dropRequestSubscription();
    requestSubscription = g_dbus_connection_signal_subscribe(
        connection, kPortalName, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        PkScreenCastCallbacks::response, new Weak(weak_from_this()), delete_weak);

    // g_variant_new consumes the builder when it fills `parameters`, so a path that builds no
    // parameters has to clear it instead.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariant *parameters = nullptr;
    const char *method = nullptr;
    switch (next) {
    case Step::CreateSession:
        method = "CreateSession";
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(("veltrana_session" + std::to_string(tokenCounter)).c_str()));
        parameters = g_variant_new("(a{sv})", &options);
        break;
    case Step::SelectSources:
        method = "SelectSources";
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(PK_SCREENCAST_SOURCE_MONITOR));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursorMode));
        // Restore tokens and persistence came with version 4 of the interface.
        if (version >= 4) {
            g_variant_builder_add(&options, "{sv}", "persist_mode",
                                  g_variant_new_uint32(PK_SCREENCAST_PERSIST_UNTIL_REVOKED));
            if (!restore.empty())
                g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
        }
        parameters = g_variant_new("(oa{sv})", sessionPath.c_str(), &options);
        break;
    case Step::Start:
        // The empty string is the parent window argument: the picker is tied to no window of this
        // program.
        method = "Start";
        // The call returns at once; its Response waits for the user's
        // choice in the picker, so it has no time limit.
        parameters = g_variant_new("(osa{sv})", sessionPath.c_str(), "", &options);
        break;
    case Step::Version:
    case Step::CursorModes:
        g_variant_builder_clear(&options);
        return;  // property reads, not requests
    }
    // The desktop may show its picker before it answers Start: that call
    // waits for the user, however long the choice takes.
    const int timeout = next == Step::Start ? G_MAXINT : PK_SCREENCAST_CALL_TIMEOUT_MS;
    // G_MAXINT means no timeout to GDBus. `parameters` is a floating variant that the call takes
    // over, so it needs no unref.
    g_dbus_connection_call(connection, kPortalName, kPortalPath, kScreenCast, method, parameters,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, cancellable,
                           PkScreenCastCallbacks::returned, new Weak(weak_from_this()));
}

// Only a failure matters here. A successful reply changes nothing, because the step advances on
// the Response signal, which may even come first.
void PkScreenCast::onRequestReturned(GVariant *reply, GError *error)
{
    if (state != State::Starting) return;
    if (reply == nullptr) finish(PK_SCREENCAST_FAILED, std::string("portal call refused: ") + error->message);
}

// Code 0 moves on to the next step, 1 is the user's refusal and any other value is a failure.
// After Start's answer the switch is left, and the code below it reads the granted stream and asks
// for the descriptor.
void PkScreenCast::onResponse(uint32_t code, GVariant *results)
{
    if (state != State::Starting) return;
    dropRequestSubscription();
    if (code == 1) {
        finish(PK_SCREENCAST_CANCELLED, "screen sharing was declined");
        return;
    }
    if (code != 0) {
        finish(PK_SCREENCAST_FAILED, "the portal could not share the screen");
        return;
    }
    switch (step) {
    case Step::CreateSession: {
        const gchar *handle = nullptr;
        // The handle is used as an object path in later calls and GVariant accepts only valid
        // paths for "o", so a malformed one has to be stopped here.
        if (!g_variant_lookup(results, "session_handle", "&s", &handle) || !g_variant_is_object_path(handle)) {
            finish(PK_SCREENCAST_FAILED, "the portal gave no session");
            return;
        }
        sessionPath = handle;
        // Subscribed before sources are selected, so that a session ended while the picker is open
        // is noticed too.
        closedSubscription = g_dbus_connection_signal_subscribe(
            connection, kPortalName, kSession, "Closed", sessionPath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            PkScreenCastCallbacks::sessionClosed, new Weak(weak_from_this()), delete_weak);
        request(Step::SelectSources);
        return;
    }
    case Step::SelectSources: request(Step::Start); return;
    case Step::Start: break;
    case Step::Version:
    case Step::CursorModes: return;
    }
    // The lookup gives null for a missing key and also for a value of another type, so both end as
    // "no stream".
    g_autoptr(GVariant) streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (streams == nullptr || g_variant_n_children(streams) == 0) {
        finish(PK_SCREENCAST_FAILED, "the portal shared no stream");
        return;
    }
    g_autoptr(GVariant) properties = nullptr;
    guint32 node = 0;
    // Only the first stream is read, which matches the "multiple" option sent as false. "@a{sv}"
    // hands out a new reference, released by the autoptr.
    g_variant_get_child(streams, 0, "(u@a{sv})", &node, &properties);
    granted.nodeId = node;
    // When the size is missing, the lookup writes nothing and width and height keep their 0.
    g_variant_lookup(properties, "size", "(ii)", &granted.width, &granted.height);
    const gchar *token = nullptr;
    if (g_variant_lookup(results, "restore_token", "&s", &token)) granted.restoreToken = token;

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_call_with_unix_fd_list(
        connection, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", sessionPath.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, PK_SCREENCAST_CALL_TIMEOUT_MS, nullptr, cancellable,
        PkScreenCastCallbacks::remoteOpened, new Weak(weak_from_this()));
}

// Last step of a start. The "h" in the reply is an index into the descriptor list, not a
// descriptor: index 0 means the list's first entry, whatever number that has in this process.
void PkScreenCast::onRemoteOpened(GVariant *reply, GUnixFDList *fds, GError *error)
{
    if (state != State::Starting) return;
    if (reply == nullptr) {
        finish(PK_SCREENCAST_FAILED, std::string("no PipeWire remote: ") + error->message);
        return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The list's descriptor is duplicated: ours stays open after the list goes.
    const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fd < 0) {
        finish(PK_SCREENCAST_FAILED, "the portal sent no PipeWire descriptor");
        return;
    }
    // Stored before finish(), so that the callback sees it in the grant. From here on close() is
    // responsible for closing it.
    granted.fd = fd;
    finish(PK_SCREENCAST_OK, std::string());
}

// Reached from the session's Closed signal and from the loss of the portal's owner. If both
// arrive, the second finds the state Closed and returns, so the user hears of it once. An object
// still starting reports through `started`, a running one through `closed`.
void PkScreenCast::onSessionClosed()
{
    if (state == State::Closed) return;
    const bool wasRunning = state == State::Running;
    const bool wasStarting = state == State::Starting;
    core_log(CORE_LOG_INFO, kModule, "the desktop ended the screen-cast session");
    sessionPath.clear();  // nothing left to close on the portal's side
    // Both callbacks are moved out because close() clears them, and they run only after it, when
    // the object is already fully shut down. The grant passed to `started` therefore has fd -1.
    Closed closed = std::move(onClosed);
    Started started = std::move(onStarted);
    std::shared_ptr<PkScreenCast> keep = shared_from_this();
    close();
    if (wasStarting && started) started(PK_SCREENCAST_FAILED, granted, "the desktop ended the screen-cast session");
    if (wasRunning && closed) closed();
}

// Ends the Starting state, and its guard lets only the first outcome through. The state is settled
// before the callback runs: on success active() is already true inside it, and on failure
// everything is already released.
void PkScreenCast::finish(PkScreenCastStatus status, const std::string &why)
{
    if (state != State::Starting) return;
    if (status != PK_SCREENCAST_OK)
        core_log(CORE_LOG_INFO, kModule, "screen cast not started: %s", why.c_str());
    else
        core_log(CORE_LOG_INFO, kModule, "screen cast node %u, %dx%d", granted.nodeId, granted.width,
                 granted.height);
    // The local copy lets the callback call close() on this object without destroying the function
    // that is running. `keep` does the same for the object, whose `granted` is passed by
    // reference.
    Started started = std::move(onStarted);
    std::shared_ptr<PkScreenCast> keep = shared_from_this();
    if (status == PK_SCREENCAST_OK)
        state = State::Running;
    else
        close();
    if (started) started(status, granted, why);
}

void PkScreenCast::dropRequestSubscription()
{
    // Id 0 stands for no subscription; GDBus never hands it out.
    if (requestSubscription == 0) return;
    g_dbus_connection_signal_unsubscribe(connection, requestSubscription);
    requestSubscription = 0;
}

// The state changes first, so that any answer still on its way is dropped by the steps' state
// checks. Subscriptions go while the connection is still held, and the descriptor last.
void PkScreenCast::close()
{
    if (state == State::Closed) return;
    state = State::Closed;
    onStarted = nullptr;
    onClosed = nullptr;
    if (cancellable != nullptr) {
        // Pending calls still complete, with a cancellation error, and their callbacks then free
        // the Weak each was given.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        cancellable = nullptr;
    }
    if (connection != nullptr) {
        dropRequestSubscription();
        if (closedSubscription != 0) g_dbus_connection_signal_unsubscribe(connection, closedSubscription);
        closedSubscription = 0;
        if (ownerSubscription != 0) g_dbus_connection_signal_unsubscribe(connection, ownerSubscription);
        ownerSubscription = 0;
        // The path is empty before CreateSession is answered and after the portal itself ended the
        // session; in both cases there is no handle to send Close to.
        if (!sessionPath.empty()) {
            // No reply is waited for: a hung portal must not hold the caller.
            g_dbus_connection_call(connection, kPortalName, sessionPath.c_str(), kSession, "Close", nullptr,
                                   nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
            sessionPath.clear();
        }
        // Closed once Close is written out, so that it still reaches the bus;
        // the flush holds the connection until then.
        g_dbus_connection_flush(connection, nullptr, PkScreenCastCallbacks::flushedForClose, nullptr);
        // Forgotten but not released: flushedForClose() closes the connection and drops this
        // reference.
        connection = nullptr;
    }
    // The leading :: is needed because the member close() hides the system call. Resetting the
    // field to -1 keeps the grant from naming a descriptor number that may be reused.
    if (granted.fd >= 0) ::close(granted.fd);
    granted.fd = -1;
}
