#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/toolkit/gtk_env.h"
#include "scoped_env.h"
#include "notification_bus.h"
#include "notifications/toast_manager.h"

using namespace WinToastLib;

namespace {

// Writes what reaches it into a log the test keeps; notes its destruction.
class RecordingHandler : public IWinToastHandler {
public:
    explicit RecordingHandler(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    ~RecordingHandler() override { log->push_back("destroyed"); }
    void onReplyActivated(std::string text) const override { log->push_back("reply:" + text); }
    void onActionActivated(int32_t index) const override { log->push_back("action:" + std::to_string(index)); }
    void onActivated() const override { log->push_back("activated"); }
    void onDismissed(int32_t reason) const override { log->push_back("dismissed:" + std::to_string(reason)); }
    void onFailed() const override { log->push_back("failed"); }

private:
    std::shared_ptr<std::vector<std::string>> log;
};

// Always the same id, to show what a clash does.
class FixedIdToast : public WinToast {
protected:
    int64_t newToastId() override { return 77; }
};

WinToastTemplate textToast(const std::string &title, const std::string &text)
{
    WinToastTemplate toast;
    toast.setTextLine(0, title);
    toast.setTextLine(1, text);
    return toast;
}

std::string readFile(const std::string &path)
{
    gchar *contents = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return {};
    std::string text(contents);
    g_free(contents);
    return text;
}

}  // namespace

class ToastManagerTest : public NotificationBusSuite {
protected:
    static void SetUpTestSuite() { startSuite("toast-data-XXXXXX"); }
    void SetUp() override
    {
        NotificationBusSuite::SetUp();
        if (IsSkipped()) return;
    }

    // The answer of the service check, once it has come.
    static bool checked()
    {
        auto answer = std::make_shared<int>(-1);
        WinToast::whenServiceKnown([answer](bool available) { *answer = available ? 1 : 0; });
        EXPECT_TRUE(pump_until([&] { return *answer >= 0; })) << "the check never answered";
        return *answer == 1;
    }
    // The check has seen the service that the test started.
    static void serviceSeen() { ASSERT_TRUE(checked() || pump_until(WinToast::isCompatible)); }
    // The service has every toast sent so far, and the manager its answers.
    static bool answered(WinToast &manager, NotificationService &service, size_t count)
    {
        return pump_until(
            [&] { return manager.pendingCount() == 0 && service.received().size() >= count; });
    }

    // An initialised manager for a running service.
    void start(WinToast &manager)
    {
        serviceSeen();
        manager.setAppName("veltrana");
        manager.setAppUserModelId("net.veltrana");
        WinToast::WinToastError error = WinToast::NotDisplayed;
        ASSERT_TRUE(manager.initialize(&error));
        EXPECT_EQ(error, WinToast::NoError);
    }
    IWinToastHandler *handler() { return new RecordingHandler(log); }
    bool logged(const std::string &entry)
    {
        return pump_until([&] { return std::find(log->begin(), log->end(), entry) != log->end(); });
    }

    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

// Without a service nothing is compatible; before initialize() a toast is
// refused and its handler destroyed at once.
TEST_F(ToastManagerTest, RefusesWithoutServiceOrInitialisation)
{
    EXPECT_FALSE(checked());
    EXPECT_FALSE(WinToast::isCompatible());
    WinToast manager;
    manager.setAppName("veltrana");
    manager.setAppUserModelId("net.veltrana");
    WinToast::WinToastError error = WinToast::NoError;
    EXPECT_FALSE(manager.initialize(&error));
    EXPECT_EQ(error, WinToast::SystemNotSupported);
    EXPECT_EQ(manager.createShortcut(), WinToast::SHORTCUT_INCOMPATIBLE_OS);

    EXPECT_EQ(manager.showToast(textToast("T", "X"), handler(), &error), -1);
    EXPECT_EQ(error, WinToast::NotInitialized);
    EXPECT_EQ(*log, std::vector<std::string>{"destroyed"});
}

// The desktop entry is the installed one, found by the application id; the
// manager never writes one, whatever the policy, and by default does not
// need one (the program also runs from its build tree).
TEST_F(ToastManagerTest, InitialisationAndDesktopEntry)
{
    NotificationService service(bus->address);
    ASSERT_TRUE(service.ok);
    serviceSeen();
    EXPECT_TRUE(WinToast::isCompatible());
    WinToast manager;
    WinToast::WinToastError error = WinToast::NoError;
    EXPECT_FALSE(manager.initialize(&error));
    EXPECT_EQ(error, WinToast::InvalidParameters);
    EXPECT_EQ(manager.createShortcut(), WinToast::SHORTCUT_MISSING_PARAMETERS);

    manager.setAppName("veltrana");
    manager.setAppUserModelId("net.veltrana");
    const std::string applications = std::string(dataHome) + "/applications";
    EXPECT_EQ(manager.defaultShellLinkPath(), "");
    EXPECT_TRUE(manager.initialize(&error)) << "no entry needed by default";

    for (int32_t policy : {WinToast::SHORTCUT_POLICY_REQUIRE_NO_CREATE, WinToast::SHORTCUT_POLICY_REQUIRE_CREATE}) {
        manager.setShortcutPolicy(policy);
        EXPECT_EQ(manager.createShortcut(), WinToast::SHORTCUT_CREATE_FAILED) << policy;
        EXPECT_FALSE(manager.initialize(&error)) << policy;
        EXPECT_EQ(error, WinToast::ShellLinkNotCreated);
        EXPECT_FALSE(manager.isInitialized());
    }
    EXPECT_FALSE(std::filesystem::exists(applications)) << "nothing written into the applications folder";

    // An installed entry, in the user's folder or a system folder.
    const std::string system = std::string(dataHome) + "/system";
    std::filesystem::create_directories(system + "/applications");
    const std::string entry = system + "/applications/net.veltrana.desktop";
    ASSERT_TRUE(g_file_set_contents(entry.c_str(), "[Desktop Entry]\n", -1, nullptr));
    ScopedEnv dataDirs("XDG_DATA_DIRS", system.c_str());
    EXPECT_EQ(manager.defaultShellLinkPath(), entry);
    EXPECT_EQ(manager.createShortcut(), WinToast::SHORTCUT_UNCHANGED);
    EXPECT_EQ(readFile(entry), "[Desktop Entry]\n") << "left as installed";
    EXPECT_TRUE(manager.initialize(&error));
    EXPECT_TRUE(manager.isInitialized());
    std::filesystem::remove_all(system);

    EXPECT_EQ(manager.showToast(textToast("T", "X"), nullptr, &error), -1);
    EXPECT_EQ(error, WinToast::InvalidHandler);
}

// What the service gets: the title as summary, the text as escaped markup
// (peer names are not markup), valid UTF-8 whatever came in, the buttons as
// actions after the body's own, the desktop entry and the expiry.
TEST_F(ToastManagerTest, NotifyCarriesTheDocument)
{
    NotificationService service(bus->address);
    ASSERT_TRUE(service.ok);
    WinToast manager;
    start(manager);
    WinToastTemplate toast = textToast("Incoming \xFF connection", "User '<b>A&B</b>' connected");
    toast.actionLabels = {"Open", "Close"};
    toast.expiration = 4000;
    WinToast::WinToastError error = WinToast::NotDisplayed;
    const int64_t id = manager.showToast(toast, handler(), &error);
    ASSERT_GE(id, 0);
    EXPECT_EQ(error, WinToast::NoError);
    EXPECT_TRUE(manager.isListed(id));
    EXPECT_FALSE(manager.isFinished(id));

    ASSERT_TRUE(answered(manager, service, 1));
    const std::vector<ReceivedNotification> got = service.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].appName, "veltrana");
    EXPECT_EQ(got[0].desktopEntry, "net.veltrana");
    EXPECT_EQ(got[0].summary, "Incoming \xEF\xBF\xBD connection");
    EXPECT_EQ(got[0].body, "User '&lt;b&gt;A&amp;B&lt;/b&gt;' connected");
    EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "", "0", "Open", "1", "Close"}));
    EXPECT_EQ(got[0].expireTimeout, 4000);

    EXPECT_GE(manager.showToast(textToast("T", "X"), handler(), nullptr), 0);
    ASSERT_TRUE(answered(manager, service, 2));
    EXPECT_EQ(service.received().at(1).expireTimeout, -1);
}

// Activations: the body gives onActivated, a button its number; each event
// forgets the toast that the one before finished. A close that follows an
// activation is no dismissal.
TEST_F(ToastManagerTest, ActivationsFinishToasts)
{
    NotificationService service(bus->address);
    ASSERT_TRUE(service.ok);
    WinToast manager;
    start(manager);
    WinToastTemplate buttons = textToast("T", "X");
    buttons.actionLabels = {"a", "b", "c"};
    const int64_t first = manager.showToast(buttons, handler(), nullptr);
    const int64_t second = manager.showToast(buttons, handler(), nullptr);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(answered(manager, service, 2));
    const std::vector<ReceivedNotification> got = service.received();

    service.emit("ActionInvoked", g_variant_new("(us)", got[0].id, "default"));
    ASSERT_TRUE(logged("activated"));
    EXPECT_TRUE(manager.isFinished(first));
    service.emit("NotificationClosed", g_variant_new("(uu)", got[0].id, 2u));

    service.emit("ActionInvoked", g_variant_new("(us)", got[1].id, "2"));
    ASSERT_TRUE(logged("action:2"));
    EXPECT_FALSE(manager.isListed(first));
    EXPECT_TRUE(manager.isFinished(second));
    // The service closed the first toast: its handler went with it.
    EXPECT_EQ(*log, (std::vector<std::string>{"activated", "destroyed", "action:2"}));
}

// Malformed or foreign signals change nothing.
TEST_F(ToastManagerTest, IgnoresMalformedAndUnknownSignals)
{
    NotificationService service(bus->address);
    ASSERT_TRUE(service.ok);
    WinToast manager;
    start(manager);
    const int64_t id = manager.showToast(textToast("T", "X"), handler(), nullptr);
    ASSERT_TRUE(answered(manager, service, 1));
    const uint32_t known = service.received().at(0).id;
    service.emit("ActionInvoked", g_variant_new("(s)", "default"));
    service.emit("ActionInvoked", g_variant_new("(uu)", known, 1u));
    service.emit("NotificationClosed", g_variant_new("(u)", known));
    service.emit("ActionInvoked", g_variant_new("(us)", known + 100, "default"));
    // A well-formed event behind them shows they were all delivered.
    service.emit("ActionInvoked", g_variant_new("(us)", known, " -7x"));
    ASSERT_TRUE(logged("action:-7"));
    EXPECT_EQ(*log, std::vector<std::string>{"action:-7"});
    EXPECT_TRUE(manager.isFinished(id));
}

TEST_F(ToastManagerTest, DismissalReasons)
{
    NotificationService service(bus->address);
    ASSERT_TRUE(service.ok);
    WinToast manager;
    start(manager);
    struct Case {
        const char *purpose;
        int64_t expiration;
        uint32_t closeReason;
        std::string expected;
    };
    const Case cases[] = {
        {"closed by the user, no expiry", 0, 2, "dismissed:0"},
        {"closed by the user before the expiry", 3600000, 2, "dismissed:0"},
        {"expired by the service", 0, 1, "dismissed:2"},
        {"hidden through the service", 0, 3, "dismissed:1"},
        {"closed by the user after the expiry", 1, 2, "dismissed:2"},
    };
    size_t sent = 0;
    for (const Case &c : cases) {
        WinToastTemplate toast = textToast("T", c.purpose);
        toast.expiration = c.expiration;
        const int64_t start = g_get_real_time();
        const int64_t id = manager.showToast(toast, handler(), nullptr);
        ASSERT_GE(id, 0);
        ASSERT_TRUE(answered(manager, service, ++sent)) << c.purpose;
        // Let the one-millisecond expiry pass; a bound, not a measurement.
        if (c.expiration == 1) wait_until([&] { return g_get_real_time() - start >= 5000; });
        service.emit("NotificationClosed", g_variant_new("(uu)", service.received().back().id, c.closeReason));
        EXPECT_TRUE(logged(c.expected)) << c.purpose;
        EXPECT_TRUE(manager.isFinished(id)) << c.purpose;
        log->clear();
    }
}

// A reply leaves the toast listed and unfinished; the reply button's plain
// press reads as a button.
TEST_F(ToastManagerTest, ReplyKeepsTheToast)
{
    NotificationService service(bus->address);
    ASSERT_TRUE(service.ok);
    WinToast manager;
    start(manager);
    WinToastTemplate toast = textToast("T", "X");
    toast.replyInput = true;
    const int64_t id = manager.showToast(toast, handler(), nullptr);
    ASSERT_TRUE(answered(manager, service, 1));
    const ReceivedNotification got = service.received().at(0);
    EXPECT_EQ(got.actions, (std::vector<std::string>{"default", "", "inline-reply", "Reply"}));
    service.emit("NotificationReplied", g_variant_new("(us)", got.id, "on my way"));
    ASSERT_TRUE(logged("reply:on my way"));
    EXPECT_TRUE(manager.isListed(id));
    EXPECT_FALSE(manager.isFinished(id));
    service.emit("ActionInvoked", g_variant_new("(us)", got.id, "inline-reply"));
    ASSERT_TRUE(logged("action:0"));
}

// A clashing id is shown but not listed; hiding closes and forgets; clear
// closes every listed toast.
TEST_F(ToastManagerTest, ListBookkeeping)
{
    NotificationService service(bus->address);
    ASSERT_TRUE(service.ok);
    {
        FixedIdToast manager;
        start(manager);
        EXPECT_EQ(manager.showToast(textToast("T", "1"), handler(), nullptr), 77);
        EXPECT_EQ(manager.showToast(textToast("T", "2"), handler(), nullptr), 77);
        ASSERT_TRUE(answered(manager, service, 2));
        EXPECT_EQ(service.received().size(), 2u);
        EXPECT_EQ(manager.listedCount(), 1u);
        EXPECT_FALSE(manager.hideToast(78));
        EXPECT_TRUE(manager.hideToast(77));
        EXPECT_FALSE(manager.isListed(77));
        ASSERT_TRUE(pump_until([&] { return !service.closed().empty(); }));
        EXPECT_EQ(service.closed(), std::vector<uint32_t>{service.received()[0].id});
    }
    WinToast manager;
    start(manager);
    manager.showToast(textToast("T", "3"), handler(), nullptr);
    manager.showToast(textToast("T", "4"), handler(), nullptr);
    ASSERT_TRUE(answered(manager, service, 4));
    manager.clear();
    EXPECT_EQ(manager.listedCount(), 0u);
    EXPECT_TRUE(pump_until([&] { return service.closed().size() == 3u; }));
    EXPECT_FALSE(manager.hideToast(0));
}

// A slow service holds nothing up: the toast is listed at once, and one
// hidden before the service named it is closed when the name comes, which
// its handler hears as the application hiding it.
TEST_F(ToastManagerTest, AnswersThatComeLate)
{
    NotificationService service(bus->address);
    ASSERT_TRUE(service.ok);
    WinToast manager;
    start(manager);
    service.holdReplies();
    const int64_t kept = manager.showToast(textToast("T", "kept"), handler(), nullptr);
    const int64_t hidden = manager.showToast(textToast("T", "hidden"), handler(), nullptr);
    ASSERT_GE(kept, 0);
    ASSERT_GE(hidden, 0);
    EXPECT_TRUE(manager.isListed(kept));
    ASSERT_TRUE(pump_until([&] { return service.received().size() == 2u; }));
    EXPECT_EQ(manager.pendingCount(), 2u) << "the answers are held";
    EXPECT_TRUE(manager.hideToast(hidden));
    EXPECT_FALSE(manager.isListed(hidden));
    EXPECT_TRUE(service.closed().empty()) << "nothing to name in a close yet";

    service.releaseReplies();
    ASSERT_TRUE(answered(manager, service, 2));
    ASSERT_TRUE(logged("dismissed:1"));
    EXPECT_EQ(service.closed(), std::vector<uint32_t>{service.received()[1].id});
    service.emit("ActionInvoked", g_variant_new("(us)", service.received()[0].id, "default"));
    ASSERT_TRUE(logged("activated"));
    EXPECT_TRUE(manager.isFinished(kept));
}

// A toast that the bus cannot deliver (the service went away) fails through
// its handler and leaves the list.
TEST_F(ToastManagerTest, UndeliveredToastFails)
{
    WinToast manager;
    {
        NotificationService service(bus->address);
        ASSERT_TRUE(service.ok);
        start(manager);
    }
    const int64_t id = manager.showToast(textToast("T", "X"), handler(), nullptr);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(logged("failed"));
    EXPECT_FALSE(manager.isListed(id));
    EXPECT_TRUE(pump_until([] { return !WinToast::isCompatible(); })) << "the check saw it go";
}
