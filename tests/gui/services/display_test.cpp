/*
 * Checks the printable and hexadecimal forms of 32-byte identifiers against fixed values and the
 * runtime's own names, then the keep-awake object against a screen saver on a private session bus.
 * The bus tests build bus, environment, shared connection and service in that order, and their
 * locals go in the reverse order. keepAwake() sends a request whose answer arrives through the
 * main loop, so the tests pump that loop until display or service reaches the awaited state. The
 * service runs on its own thread, so its counters and cookies are read under a mutex.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/session_bus.h"
#include "core/names.h"
#include "services/display.h"
#include "toolkit/display.h"
#include "wait.h"

namespace {

// Fills the key from its first byte and leaves the rest as the default constructor set it. The
// loop has no bound of its own, so the list must not be longer than the key.
PkXID id_of_bytes(std::initializer_list<uint8_t> bytes)
{
    PkXID id;
    size_t i = 0;
    for (uint8_t byte : bytes) id.key[i++] = byte;
    return id;
}

// The screen saver side of the desktop, on its own thread and main context:
// it records the requests it holds, as a real one would. A slow one keeps
// each Inhibit unanswered until the test answers it.
class ScreenSaverService : public SessionBusService {
public:
    explicit ScreenSaverService(const std::string &address, bool slow = false) : slow(slow)
    {
        // Started in the body, when the members exist, because calls can reach onMethod() on the
        // service's thread from here on.
        start(address, kIntrospection, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver");
    }
    // Stopped here because the base destructor runs only after the mutex, the cookies and this
    // onMethod() are gone.
    ~ScreenSaverService() override { stop(); }

    std::set<uint32_t> active()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cookies;
    }
    int inhibitCalls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return inhibits;
    }
    int unInhibitCalls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return unInhibits;
    }
    // Answers the Inhibit calls a slow service holds.
    void answerHeld()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each cookie is recorded before its answer goes out, so a client that has the answer
        // finds it in active(). Answering hands the invocation back to GDBus, which is why the
        // list is emptied afterwards.
        for (GDBusMethodInvocation *invocation : held) {
            const uint32_t cookie = ++nextCookie;
            cookies.insert(cookie);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
        }
        held.clear();
    }

private:
    static constexpr const char *kIntrospection =
        "<node><interface name='org.freedesktop.ScreenSaver'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
        "</interface></node>";

    void onMethod(GDBusConnection *, const gchar *method, GVariant *parameters,
                  GDBusMethodInvocation *invocation) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (strcmp(method, "Inhibit") == 0 && slow) {
            // Counted on arrival, not on answer, so a test can wait until the call is held.
            // Returning without a reply leaves the caller waiting; the invocation belongs to this
            // handler until it is answered.
            inhibits++;
            held.push_back(invocation);
        } else if (strcmp(method, "Inhibit") == 0) {
            const uint32_t cookie = ++nextCookie;
            cookies.insert(cookie);
            inhibits++;
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
        } else {
            guint32 cookie = 0;
            g_variant_get(parameters, "(u)", &cookie);
            // The cookie goes before the count rises, both under one lock, so whoever sees the new
            // count also sees the shorter set.
            cookies.erase(cookie);
            unInhibits++;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    const bool slow;
    std::mutex mutex;
    std::set<uint32_t> cookies;
    std::vector<GDBusMethodInvocation *> held;
    uint32_t nextCookie = 100;
    int inhibits = 0;
    int unInhibits = 0;
};

}  // namespace

TEST(IdText, PrintableAndHexForms)
{
    struct Case {
        const char *purpose;
        PkXID id;
        const char *printable;
        const char *hexStart;  // first bytes of the hexadecimal form
    };
    PkXID ones;
    memset(ones.key, 0x01, sizeof(ones.key));
    PkXID full = PkXID::fromText("0123456789abcdefghijklmnopqrstuvWXYZ");
    // The text stops at the first zero byte, keeps bytes 32 to 126 and shows others as a question
    // mark: 31, 32, 126, 127 gives "? ~?". The hexadecimal form covers all 32 bytes, zeros
    // included.
    const Case cases[] = {
        {"text then zeros", PkXID::fromText("abc"), "abc", "61626300"},
        {"control bytes", ones, "????????????????????????????????", "0101010101"},
        {"first byte zero", id_of_bytes({0, 'a', 'b'}), "", "00616200"},
        {"null id", PkXID(), "", "0000000000"},
        {"edges of the printable range", id_of_bytes({31, 32, 126, 127, 128, 255, 'z'}), "? ~???z", "1F207E7F80FF7A00"},
        {"bytes after the first zero are not shown", id_of_bytes({'o', 'k', 0, 'n', 'o'}), "ok", "6F6B006E6F00"},
        {"32 printable bytes, no terminator", full, "0123456789abcdefghijklmnopqrstuv", "3031323334"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        EXPECT_EQ(pk_id_to_printable(c.id), c.printable);
        const std::string hex = pk_bytes_to_hex(c.id);
        ASSERT_EQ(hex.size(), 64u);
        EXPECT_EQ(hex.compare(0, strlen(c.hexStart), c.hexStart), 0) << hex;
    }
    // The table compares only the start of the hexadecimal form; this covers all 64 digits once.
    std::string onesHex;
    for (int i = 0; i < 32; i++) onesHex += "01";
    EXPECT_EQ(pk_bytes_to_hex(ones), onesHex);
}

// The same rule as the runtime's own printable copy and hex of a name.
TEST(IdText, AgreesWithTheRuntimeNameForms)
{
    // The fixed seed gives the same 200 names on every run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 200; round++) {
        CoreName name{};
        for (uint8_t &byte : name.key) byte = uint8_t(random() % 4 == 0 ? random() % 128 : random());
        // Every third round gets a sure zero byte, which cuts the printable form at a random
        // place. It must be set before core_name_make() derives text and hex from the key.
        if (round % 3 == 0) name.key[random() % 32] = 0;
        core_name_make(&name);
        const PkXID id(name);
        EXPECT_EQ(pk_id_to_printable(id), name.text);
        EXPECT_EQ(pk_bytes_to_hex(id), name.hex);
        EXPECT_EQ(pk_id_to_printable(name.key), name.text);
    }
}

TEST(IdText, XidFromTextAndEquality)
{
    EXPECT_EQ(PkXID::fromText("abc"), id_of_bytes({'a', 'b', 'c'}));
    EXPECT_NE(PkXID::fromText("abc"), PkXID::fromText("abd"));
    EXPECT_EQ(PkXID::fromText(std::string(40, 'x')), PkXID::fromText(std::string(32, 'x'))) << "cut to 32 bytes";
    EXPECT_TRUE(PkXID::fromText("").isNull());
    PkXID lastByte;
    lastByte.key[31] = 1;
    EXPECT_FALSE(lastByte.isNull());
    EXPECT_NE(lastByte, PkXID()) << "all 32 bytes count";
}

TEST(KeepAwake, OneInstance)
{
    EXPECT_EQ(PkDisplay::instance().get(), PkDisplay::instance().get());
}

TEST(KeepAwake, WithoutASessionBusNothingIsHeldAndNothingFails)
{
    SessionBusEnvironment noBus("unix:path=/nonexistent/veltrana-test-bus");
    const std::shared_ptr<PkDisplay> display = PkDisplay::instance();
    display->keepAwake();
    EXPECT_FALSE(display->isKeepingAwake());
    display->allowSleep();
    EXPECT_FALSE(display->isKeepingAwake());
}

TEST(KeepAwake, BusWithoutAScreenSaverHoldsNothing)
{
    PrivateSessionBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
    SessionBusEnvironment environment(bus.address);
    SharedSessionBus shared;
    const std::shared_ptr<PkDisplay> display = PkDisplay::instance();
    display->keepAwake();
    // Waiting for the ask to end matters: isKeepingAwake() is also false while a request is still
    // unanswered, so checking earlier would prove nothing about the failure.
    ASSERT_TRUE(pump_until([&] { return !display->isAsking(); })) << "the failed ask ends";
    EXPECT_FALSE(display->isKeepingAwake());
    display->allowSleep();
}

TEST(KeepAwake, RepeatedRequestsAreReleasedByOneAllowSleep)
{
    PrivateSessionBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
    SessionBusEnvironment environment(bus.address);
    SharedSessionBus shared;
    ScreenSaverService screenSaver(bus.address);
    ASSERT_TRUE(screenSaver.ok);

    const std::shared_ptr<PkDisplay> display = PkDisplay::instance();
    display->keepAwake();
    // This call comes while the first may still be unanswered, and the third once the request is
    // held. Neither may send a second Inhibit.
    display->keepAwake();
    ASSERT_TRUE(pump_until([&] { return display->isKeepingAwake(); }));
    display->keepAwake();
    EXPECT_EQ(screenSaver.inhibitCalls(), 1) << "the request is a state, not a count";
    EXPECT_EQ(screenSaver.active().size(), 1u);

    display->allowSleep();
    // The display forgets its hold at once, but the service hears of it over the bus, so the next
    // check has to pump.
    EXPECT_FALSE(display->isKeepingAwake());
    EXPECT_TRUE(pump_until([&] { return screenSaver.active().empty(); })) << "the screen saver let go";

    display->allowSleep();  // nothing held: nothing to do
    display->keepAwake();   // and a new request works after a release
    ASSERT_TRUE(pump_until([&] { return display->isKeepingAwake(); }));
    EXPECT_EQ(screenSaver.active().size(), 1u);
    display->allowSleep();
    EXPECT_TRUE(pump_until([&] { return screenSaver.active().empty(); }));
}

// A screen saver that takes its time never holds the main loop: keepAwake()
// returns at once, the loop runs on while the service thinks, and the answer
// arriving later is taken. A request withdrawn before its answer is taken
// back as soon as the answer comes.
TEST(KeepAwake, ASlowScreenSaverDoesNotFreezeTheMainLoop)
{
    PrivateSessionBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
    SessionBusEnvironment environment(bus.address);
    SharedSessionBus shared;
    ScreenSaverService screenSaver(bus.address, true);
    ASSERT_TRUE(screenSaver.ok);
    const std::shared_ptr<PkDisplay> display = PkDisplay::instance();

    int ticks = 0;
    const guint tick = g_timeout_add(
        10, [](gpointer count) -> gboolean { ++*static_cast<int *>(count); return G_SOURCE_CONTINUE; }, &ticks);
    display->keepAwake();
    EXPECT_TRUE(display->isAsking());
    // Five ticks of a 10 ms timer mean the loop ran for about 50 ms with the call unanswered.
    ASSERT_TRUE(pump_until([&] { return screenSaver.inhibitCalls() == 1 && ticks >= 5; }))
        << "the main loop ran while the service held the call";
    EXPECT_FALSE(display->isKeepingAwake());
    screenSaver.answerHeld();
    ASSERT_TRUE(pump_until([&] { return display->isKeepingAwake(); }));
    EXPECT_EQ(screenSaver.active().size(), 1u);
    display->allowSleep();
    ASSERT_TRUE(pump_until([&] { return screenSaver.active().empty(); }));

    // Withdrawn while the service still thinks.
    display->keepAwake();
    // The service must hold the second call before answerHeld() runs, or there would be nothing to
    // answer.
    ASSERT_TRUE(pump_until([&] { return screenSaver.inhibitCalls() == 2; }));
    display->allowSleep();
    EXPECT_FALSE(display->isAsking());
    screenSaver.answerHeld();
    // Two releases in all: one from the earlier allowSleep(), one for the cookie that came after
    // the withdrawal.
    ASSERT_TRUE(pump_until([&] { return screenSaver.unInhibitCalls() == 2; })) << "taken back on its answer";
    EXPECT_TRUE(screenSaver.active().empty());
    EXPECT_FALSE(display->isKeepingAwake());
    // The callback returns G_SOURCE_CONTINUE, so the timer never ends by itself, and it writes to
    // a local of this test.
    g_source_remove(tick);
}
