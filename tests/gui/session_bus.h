// A dbus-daemon of the test's own, so no desktop is needed and nothing of
// the user's session is touched. Tests that talk to a desktop service over
// the session bus start one and serve the service on it with a
// SessionBusService of their own; SessionBusEnvironment points the code under
// test at that bus. Everything here is used from the test's main thread,
// except a service's method handler, which runs on the service's thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "child_process.h"
#include "wait.h"

class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        // The daemon goes with the test even when the test is killed, and
        // keeps its complaints (fd limits of a container) to itself.
        ChildOptions options;
        options.out = out[1];
        options.err = ChildOptions::kQuiet;
        options.death_signal = SIGTERM;
        pid = child_spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"}, options);
        close(out[1]);
        char c;
        while (pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
        close(out[0]);
    }
    ~PrivateSessionBus()
    {
        child_stop(pid);
    }
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    bool running() const { return pid > 0 && !address.empty(); }

    pid_t pid = -1;
    std::string address;
};

// Points the session bus at `address` for one test and restores it after.
class SessionBusEnvironment {
public:
    explicit SessionBusEnvironment(const std::string &address)
    {
        const char *old = getenv("DBUS_SESSION_BUS_ADDRESS");
        hadOld = old != nullptr;
        if (hadOld) oldValue = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBusEnvironment()
    {
        if (hadOld)
            setenv("DBUS_SESSION_BUS_ADDRESS", oldValue.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    SessionBusEnvironment(const SessionBusEnvironment &) = delete;
    SessionBusEnvironment &operator=(const SessionBusEnvironment &) = delete;

private:
    bool hadOld = false;
    std::string oldValue;
};

// The process's shared session-bus connection (g_bus_get), for code under
// test that uses it, held for one test on the bus the environment names.
// GLib ends a process whose shared connection loses its bus; a program ends
// with its session, but a test's bus goes at the end of each test, so here
// the connection outlives it quietly. At the end the holder waits, on the
// main loop, until the code under test has let go of the connection, so the
// next test's g_bus_get connects afresh to that test's bus.
class SharedSessionBus {
public:
    SharedSessionBus()
    {
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    ~SharedSessionBus()
    {
        if (connection == nullptr) return;
        pump_until([this] { return g_atomic_int_get(&G_OBJECT(connection)->ref_count) <= 1; });
        g_object_unref(connection);
    }
    SharedSessionBus(const SharedSessionBus &) = delete;
    SharedSessionBus &operator=(const SharedSessionBus &) = delete;

    GDBusConnection *connection = nullptr;
};

// Asks the bus for `name` without queueing (flag 4): true when the
// connection became its primary owner.
inline bool session_bus_own_name(GDBusConnection *connection, const char *name)
{
    GVariant *reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    return result == 1;
}

// A desktop service on a bus, served from a thread and main context of its
// own so the test's main loop stays free for the code under test. A derived
// service calls start() at the end of its constructor (its handler runs on
// the service thread from then on) and stop() first in its destructor, so
// no call reaches a half-destroyed object. `ok` tells whether the object is
// registered and the well-known name owned.
class SessionBusService {
public:
    virtual ~SessionBusService() { stop(); }
    SessionBusService(const SessionBusService &) = delete;
    SessionBusService &operator=(const SessionBusService &) = delete;

    bool ok = false;

protected:
    SessionBusService() = default;

    // Answers one method call on the service thread; `invocation` must be
    // returned.
    virtual void onMethod(GDBusConnection *connection, const gchar *method, GVariant *parameters,
                          GDBusMethodInvocation *invocation) = 0;

    // Serves the first interface of `introspection` at `path` and owns `name`;
    // returns once that has succeeded or failed.
    void start(const std::string &address, const char *introspection, const char *path, const char *name)
    {
        std::future<bool> started = ready.get_future();
        thread = std::thread([this, address, introspection, path, name] { run(address, introspection, path, name); });
        ok = started.get();
    }

    // Ends the service thread; safe to call more than once.
    void stop()
    {
        if (!thread.joinable()) return;
        if (context != nullptr) {
            // Through the service's own context: a quit that came before the
            // loop runs would otherwise be lost.
            GSource *source = g_idle_source_new();
            g_source_set_callback(source, quitLoop, loop, nullptr);
            g_source_attach(source, context);
            g_source_unref(source);
        }
        thread.join();
    }

    // Broadcasts a signal of the service and waits until it is on the bus;
    // GDBus sends from any thread.
    void emitSignal(const char *path, const char *interface, const char *member, GVariant *parameters)
    {
        g_dbus_connection_emit_signal(connection, nullptr, path, interface, member, parameters, nullptr);
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }

    GDBusConnection *connection = nullptr;

private:
    static gboolean quitLoop(gpointer loop)
    {
        g_main_loop_quit(static_cast<GMainLoop *>(loop));
        return G_SOURCE_REMOVE;
    }

    static void dispatch(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                         const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self)
    {
        static_cast<SessionBusService *>(self)->onMethod(connection, method, parameters, invocation);
    }

    void run(const std::string &address, const char *introspection, const char *path, const char *name)
    {
        GMainContext *own = g_main_context_new();
        g_main_context_push_thread_default(own);
        const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, nullptr);
        bool registered = false;
        if (connection != nullptr && info != nullptr) {
            static const GDBusInterfaceVTable vtable = {dispatch, nullptr, nullptr, {}};
            registered = g_dbus_connection_register_object(connection, path, info->interfaces[0], &vtable, this,
                                                           nullptr, nullptr) > 0;
            registered = registered && session_bus_own_name(connection, name);
        }
        if (registered) {
            loop = g_main_loop_new(own, FALSE);
            context = own;
        }
        ready.set_value(registered);
        if (registered) g_main_loop_run(loop);

        if (loop != nullptr) g_main_loop_unref(loop);
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (info != nullptr) g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(own);
        g_main_context_unref(own);
    }

    std::promise<bool> ready;
    std::thread thread;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
};

// A desktop service that has hung: it owns `name` on the bus and never
// answers a call, as a portal stuck in a dead lock does. The calls are
// dropped as they arrive (on GDBus's worker thread); the bus answers them
// with an error once this goes away.
class HungSessionBusService {
public:
    HungSessionBusService(const std::string &address, const char *name)
    {
        const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        if (connection == nullptr) return;
        g_dbus_connection_add_filter(connection, dropCalls, &calls, nullptr);
        ok = session_bus_own_name(connection, name);
    }
    ~HungSessionBusService()
    {
        if (connection == nullptr) return;
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    HungSessionBusService(const HungSessionBusService &) = delete;
    HungSessionBusService &operator=(const HungSessionBusService &) = delete;

    // Calls that reached the service (and were left unanswered).
    int callsHeld() const { return g_atomic_int_get(&calls); }

    bool ok = false;

private:
    static GDBusMessage *dropCalls(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer calls)
    {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        g_atomic_int_inc(static_cast<gint *>(calls));
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection *connection = nullptr;
    gint calls = 0;
};
