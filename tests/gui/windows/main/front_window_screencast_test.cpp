// The main window of a Wayland streamer and the viewers that come while
// its screen is not shared: a real main window built by the window factory
// (not shown), without an engine, driven through its main-loop handlers.
// A viewer is answered at once where no portal is involved; otherwise it
// waits while the screen-cast portal is asked and is admitted (its binder
// channel) once the desktop grants the screen, or turned away (no channel,
// nothing left waiting) when the desktop refuses or does not answer in
// time. A session the desktop ended is asked again only for a viewer. The
// last test runs the real portal on a headless Wayland desktop of its own
// (tests/wayland_env.h) and skips where that cannot start.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/names.h"
#include "gui/app/app_test_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/windows/main/front_window_fixture.h"
#include "scoped_env.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "wayland_env.h"
#include "windows/main/front_window.h"
#include "windows/main/streamer_setup.h"

namespace {

PkXID id_of(const std::string &text)
{
    CoreName name;
    core_name_format(&name, "%s", text.c_str());
    return PkXID(name);
}

// A viewer's request as the engine announces it to the streamer.
std::shared_ptr<PkMediaBindDescriptor> request(const std::string &sequence)
{
    auto bind = std::make_shared<PkMediaBindDescriptor>();
    bind->channel = id_of("p2p.bnd.00000000.chnl");
    bind->peer = id_of("node.viewer");
    bind->session = id_of("ssn.viewer");
    bind->bindSequenceId = id_of("bnd.seq." + sequence);
    bind->kind = 2;
    return bind;
}

class FrontWindowScreen : public FrontWindowFixture {
protected:
    void SetUp() override
    {
        FrontWindowFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A portal's restore token is kept in the program's folder: here a
        // scratch one.
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrana-screen-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        apptest::publish_data_folder(folder);
        const std::shared_ptr<PkConfig> config = PkConfig::instance();
        config->pipewireCapture = true;
        config->sendRoles = STREAMER_ROLE_STREAMING;
        config->broadcastChannels = 0;
    }
    void TearDown() override
    {
        if (window) {
            window->waitingViewers.clear();
            window->screenWaitTimer.disconnect();
            window->screenCast.reset();
        }
        pk_binder_unbind(PkXID(), false);
        PkBinder::instance()->mode = PK_BINDER_MODE_IDLE;
        PkConfig::instance()->pipewireCapture = false;
        FrontWindowFixture::TearDown();
        if (sharedBus != nullptr) g_object_unref(sharedBus);
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    void arrives(const std::shared_ptr<PkMediaBindDescriptor> &bind)
    {
        window->showViewerConnected(std::make_shared<std::string>("Viewer"), bind,
                                    static_cast<int64_t>(core_clock_mono_ms()));
    }
    void leaves(const std::shared_ptr<PkMediaBindDescriptor> &bind)
    {
        window->showViewerDisconnected(std::make_shared<std::string>("Viewer"), bind);
    }
    // The binder channel the window opened for that request, if any.
    bool admitted(const std::shared_ptr<PkMediaBindDescriptor> &bind)
    {
        const std::shared_ptr<PkBinderChannel> channel = PkBinder::instance()->findChannel(bind->channel);
        return channel && channel->kind == 2 && channel->peerId == bind->peer &&
               channel->bindSequenceId == bind->bindSequenceId;
    }
    bool answered() { return window->waitingViewers.empty() && !window->screenWaitTimer.connected(); }
    // The process's shared session-bus connection, which the notices and
    // the screen saver's inhibition take on the desktop's bus, raises SIGTERM
    // when that bus goes, unless told not to; it is held so that they use
    // this one. Asked for again as the desktop ends: a first lookup can fail
    // while a failed one (from before the desktop, on the old address) is
    // still the shared one, and a later lookup then makes another.
    void holdSharedBus()
    {
        GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return;
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        if (sharedBus != nullptr) g_object_unref(sharedBus);
        sharedBus = bus;
    }

    std::string folder;
    GDBusConnection *sharedBus = nullptr;
};

// Where no portal session is needed (an X11 screen, or a node that does
// not stream) the request is answered at once and no portal is asked.
TEST_F(FrontWindowScreen, ViewerIsAnsweredAtOnceWithoutAPortal)
{
    const struct {
        bool pipewire;
        uint32_t sendRoles;
    } cases[] = {{false, STREAMER_ROLE_STREAMING}, {true, STREAMER_ROLE_VIEWER_ONLY}};
    for (const auto &c : cases) {
        PkConfig::instance()->pipewireCapture = c.pipewire;
        PkConfig::instance()->sendRoles = c.sendRoles;
        const auto bind = request("0000000000000001");
        arrives(bind);
        EXPECT_TRUE(admitted(bind)) << c.pipewire;
        EXPECT_TRUE(answered());
        EXPECT_FALSE(window->screenCast) << "no portal asked";
        pk_binder_unbind(PkXID(), false);
    }
}

// A session that is still starting (the desktop's picker open) serves the
// viewer: no second one is asked. When no screen comes in time the viewer
// is turned away, and the session goes on for the next one.
TEST_F(FrontWindowScreen, ViewerWaitingTooLongIsTurnedAway)
{
    const std::shared_ptr<PkScreenCast> starting = PkScreenCast::create();
    window->screenCast = starting;
    const auto bind = request("0000000000000002");
    arrives(bind);
    EXPECT_FALSE(admitted(bind));
    EXPECT_EQ(window->waitingViewers.size(), 1u);
    EXPECT_EQ(window->screenCast, starting) << "the starting session is not asked again";

    ASSERT_TRUE(pump_until([&] { return answered(); })) << "turned away within FRONT_SCREEN_WAIT_MS";
    EXPECT_FALSE(admitted(bind));
    EXPECT_EQ(window->screenCast, starting);
}

// A request that ended while it waited (the viewer gave up, or its refusal
// came back as a closed binding) is not answered when the screen comes;
// the end of another binding leaves it waiting. An engine stop drops what
// waits: that engine can no longer answer it.
TEST_F(FrontWindowScreen, WaitingRequestsEndWithTheirBindingOrTheEngine)
{
    window->screenCast = PkScreenCast::create();
    const auto bind = request("0000000000000003");
    arrives(bind);
    leaves(request("00000000000000ff"));
    EXPECT_EQ(window->waitingViewers.size(), 1u) << "another binding's end";
    leaves(bind);
    EXPECT_TRUE(answered());
    window->answerWaitingViewers(true);
    EXPECT_FALSE(admitted(bind));

    arrives(bind);
    EXPECT_EQ(window->waitingViewers.size(), 1u);
    window->teardownSession();
    EXPECT_TRUE(answered());
    EXPECT_FALSE(admitted(bind));
}

// After the desktop ended the session an engine start asks nothing (no
// picker of the program's own accord); a viewer asks again, and when the
// desktop has no portal to answer it is turned away at once.
TEST_F(FrontWindowScreen, EndedSessionIsAskedAgainOnlyForAViewer)
{
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrana-test-bus");
    window->screenCast = PkScreenCast::create();
    window->onScreenCastClosed();
    EXPECT_FALSE(window->screenCast);
    window->startScreenCast();
    EXPECT_FALSE(window->screenCast) << "an engine start does not ask after the desktop's end";

    const auto bind = request("0000000000000004");
    arrives(bind);
    EXPECT_TRUE(window->screenCast) << "the viewer's request asks the portal";
    EXPECT_FALSE(admitted(bind));
    ASSERT_TRUE(pump_until([&] { return answered(); }));
    EXPECT_FALSE(admitted(bind));
    EXPECT_FALSE(window->screenCast) << "the refused session is asked again by the next viewer";
}

// With the desktop's real portal: a viewer who comes while the screen is
// not shared is admitted once the desktop grants it; the desktop's end of
// the session (its portal gone) ends the viewing, and the next viewer,
// whom no portal can answer, is turned away.
TEST_F(FrontWindowScreen, PortalGrantAdmitsAndItsEndTurnsAway)
{
    WaylandDesktop desktop;
    const std::string why = desktop.start();
    if (!why.empty()) GTEST_SKIP() << "no headless Wayland desktop here: " << why;
    holdSharedBus();
    // Destroyed before the desktop: whatever shared connection the window's
    // parts took on the desktop's bus by then outlives it.
    const struct Keep {
        std::function<void()> hold;
        ~Keep() { hold(); }
    } keep{[this] { holdSharedBus(); }};

    const auto first = request("0000000000000005");
    arrives(first);
    EXPECT_FALSE(admitted(first)) << "held while the portal is asked";
    ASSERT_TRUE(pump_until([&] { return answered(); })) << desktop.logs();
    ASSERT_TRUE(admitted(first)) << desktop.logs();
    ASSERT_TRUE(window->screenCast);
    EXPECT_TRUE(window->screenCast->active());

    ASSERT_TRUE(desktop.endPart("portal"));
    ASSERT_TRUE(pump_until([&] { return !window->screenCast; })) << "the desktop's end arrives";
    EXPECT_FALSE(admitted(first)) << "the viewing ended with the session";

    const auto second = request("0000000000000006");
    arrives(second);
    ASSERT_TRUE(pump_until([&] { return answered(); }));
    EXPECT_FALSE(admitted(second));
}

}  // namespace
