/*
 * Checks how the incoming connections manager opens, finds, refreshes and hides statistics windows
 * in the application's window list. Windows are told apart by channel key, and the tests reach
 * them by their position in that list. Configuration and binder are process-wide singletons, so
 * the fixture sets them to a running broadcast before each test and back to idle after it. Reports
 * enter from a second thread and show only once the main loop has run.
 */
#include "windows/viewer/incoming_windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/window_fixtures.h"
#include "services/bind_channels.h"
#include "services/config.h"

namespace {

// Writes the index as eight upper-case hex digits, so 1 gives "p2m.bnd.00000001.chnl": 21
// characters, well within the buffer.
PkXID p2m_key(uint32_t index)
{
    char text[40] = {};
    snprintf(text, sizeof(text), "p2m.bnd.%08X.chnl", index);
    return PkXID::fromText(text);
}

class IncomingWindowsTest : public PiWindowTest {
protected:
    void SetUp() override
    {
        PiWindowTest::SetUp();
        if (IsSkipped()) return;
        // Four channels cover the indexes 0 to 2 that the tests use.
        PkConfig::instance()->broadcastSizeClass = 1;
        PkConfig::instance()->broadcastChannels = 4;
        PkBinder::instance()->mode = PK_BINDER_MODE_BROADCAST;
    }
    void TearDown() override
    {
        // Without an application SetUp stopped before it touched the singletons, so there is
        // nothing to put back.
        if (!app) return;
        app->windows.clear();
        PkBinder::instance()->mode = PK_BINDER_MODE_IDLE;
        PkConfig::instance()->broadcastSizeClass = -1;
        PkConfig::instance()->broadcastChannels = 0;
        // Lets main loop work left by the closed windows run now, not in the next test.
        for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
    }

    std::shared_ptr<StatisticWindow> listed(size_t index) { return app->windowAt<StatisticWindow>(index); }

    // Fills the window's values with a report of its own channel.
    static void fill(const std::shared_ptr<StatisticWindow> &window)
    {
        PkMediaChannelInfo info;
        // The report carries the window's own channel and kind, as one meant for another channel
        // would not be its own to show.
        info.bind.channel = window->channelKey();
        info.bind.kind = window->kind;
        // Joined at once, so the report on this stack outlives the call that uses it. The labels
        // change later, on the main loop, which is why the next line pumps it.
        std::thread([&] { window->onChannelInfo(info); }).join();
        pump_until([&] { return window->resolution_value_label->get_text() != "N/A"; });
    }
    static bool isFilled(const std::shared_ptr<StatisticWindow> &window)
    {
        // The resolution label stands for all values: "N/A" is its text before a report and again
        // after a refresh.
        return window->resolution_value_label->get_text() != "N/A";
    }

    // Initialised when the fixture is constructed, which is before SetUp runs.
    std::shared_ptr<IncomingWindowsManager> manager = IncomingWindowsManager::instance();
};

TEST_F(IncomingWindowsTest, OneWindowPerChannelKey)
{
    EXPECT_EQ(manager, IncomingWindowsManager::instance());
    manager->showWindow(gtkApp, p2m_key(1));
    ASSERT_TRUE(listed(0));
    EXPECT_EQ(listed(0)->title, "Incoming connection");
    EXPECT_EQ(listed(0)->kind, PK_STATISTIC_INCOMING);
    // showWindow() is given only a channel key, so the window has no peer.
    EXPECT_TRUE(listed(0)->peerId.isNull());
    EXPECT_EQ(listed(0)->get_title(), "Incoming connection");

    manager->showWindow(gtkApp, p2m_key(1));
    // The same key finds the window already open, while a new key adds a second one.
    EXPECT_EQ(app->windows.size(), 1u);
    manager->showWindow(gtkApp, p2m_key(2));
    EXPECT_EQ(app->windows.size(), 2u);
    // The zero key finds any statistics window, so no chooser is opened.
    manager->showWindow(gtkApp, PkXID());
    EXPECT_EQ(app->windows.size(), 2u);

    manager->hideAll(gtkApp);
    EXPECT_TRUE(app->windows.empty());
    // With no statistics window left to find, the same zero key now opens one, with its channel
    // chooser showing.
    manager->showWindow(gtkApp, PkXID());
    ASSERT_EQ(app->windows.size(), 1u);
    EXPECT_TRUE(listed(0)->channel_combobox->get_visible());
}

TEST_F(IncomingWindowsTest, RefreshFirstAndAll)
{
    // With an empty window list all three calls must simply return.
    manager->refreshFirst(gtkApp);  // nothing to refresh
    manager->refreshAll(gtkApp);
    manager->hideAll(gtkApp);

    // Keys 0 to 2 are shown in order, so a window's place in the list equals its channel index.
    for (uint32_t i = 0; i < 3; i++) manager->showWindow(gtkApp, p2m_key(i));
    ASSERT_EQ(app->windows.size(), 3u);
    for (size_t i = 0; i < 3; i++) fill(listed(i));

    manager->refreshFirst(gtkApp);
    // A refresh puts the values back to "N/A" and disables disconnecting, here for the first
    // window in the list alone.
    EXPECT_FALSE(isFilled(listed(0)));
    EXPECT_FALSE(listed(0)->disconnect_button->get_sensitive());
    EXPECT_TRUE(isFilled(listed(1)));
    EXPECT_TRUE(isFilled(listed(2)));

    manager->refreshAll(gtkApp);
    for (size_t i = 0; i < 3; i++) EXPECT_FALSE(isFilled(listed(i))) << i;
    // Refreshing empties the windows but closes none.
    EXPECT_EQ(app->windows.size(), 3u);
}

TEST_F(IncomingWindowsTest, PlaybackStatisticsWindowAndForeignApplication)
{
    const PkXID peer = PkXID::fromText("streamer.node");
    std::shared_ptr<StatisticWindow> window =
        manager->createWindow(gtkApp, "Information", peer, p2m_key(0), PK_STATISTIC_PLAYBACK);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->peerId, peer);
    EXPECT_EQ(window->get_title(), "Information");
    // A playback window offers no disconnect button, unlike the incoming kind.
    EXPECT_FALSE(window->disconnect_button->get_visible());

    // An application that is not ours gets no window and no change.
    Glib::RefPtr<Gtk::Application> foreign = Gtk::Application::create("", Gio::APPLICATION_NON_UNIQUE);
    EXPECT_FALSE(manager->createWindow(foreign, "Information", peer, p2m_key(1), PK_STATISTIC_PLAYBACK));
    manager->showWindow(foreign, p2m_key(1));
    manager->hideAll(foreign);
    manager->refreshAll(foreign);
    // Still the one window made above: the foreign application's calls neither added a window nor
    // hid ours.
    EXPECT_EQ(app->windows.size(), 1u);
}

}  // namespace
