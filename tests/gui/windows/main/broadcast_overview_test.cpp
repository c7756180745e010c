// The broadcast overview as the main window shows it: built by the real
// window factory for a configured broadcast, fed totals records as the
// notification centre hands them over, and driven through its buttons with
// the real question boxes answered from the main loop.
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "services/user_texts.h"
#include "core/names.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/window_fixtures.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "windows/info/message_dialog.h"
#include "toolkit/accessible.h"
#include "windows/main/broadcast_overview.h"
#include "windows/viewer/statistic_window.h"

namespace {

// Opens the broadcast overview for eight configured channels and checks it along two paths. Totals
// records enter through onTotalInfo on a worker thread and reach the labels only once the main
// loop runs the posted step. Button clicks go through a question box, whose answer has to be
// arranged with answerQuestion before the click, because the outcome is checked as soon as the
// click returns. The tests share the process-wide configuration and binder, so the fixture sets
// the one before opening the window and unbinds in the other afterwards.
const uint8_t kZeroId[PI_WINDOW_ID_SIZE] = {};

// Index 4 gives "p2m.bnd.00000004.chnl", 21 characters, which fits the buffer with its terminator.
// The index counts from 0 like the rows of the channel list, so it belongs to the row reading
// "Channel 5".
PkXID channel_key(uint32_t index)
{
    char text[33];
    snprintf(text, sizeof(text), "p2m.bnd.%08X.chnl", index);
    CoreName name;
    core_name_format(&name, "%s", text);
    return PkXID(name);
}

PkXID id_of(const char *text)
{
    CoreName name;
    // Going through "%s" keeps a percent sign in the text from being read as a format.
    core_name_format(&name, "%s", text);
    return PkXID(name);
}

class TotalWindowTest : public PiWindowTest {
protected:
    void SetUp() override
    {
        PiWindowTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before a window is opened.
        if (IsSkipped()) return;
        // The configuration comes before the window, whose channel list is expected to hold one
        // row for each of these eight channels.
        PkConfig::instance()->broadcastChannels = 8;
        PkConfig::instance()->broadcastSizeClass = 1;
        window = PiApplication::openWindow<TotalWindow>(gtkApp, nullptr);
        ASSERT_TRUE(window);
        // Held as a running main loop holds it, so that work posted from
        // another thread waits for the loop instead of running there.
        ASSERT_TRUE(Glib::MainContext::get_default()->acquire());
        // TearDown runs after a skip or a failed assertion too, and may release the context only
        // if this thread really acquired it.
        acquired = true;
    }
    void TearDown() override
    {
        if (acquired) Glib::MainContext::get_default()->release();
        window.reset();
        // EndingActionsAskFirst ends with channel 0 still bound, and the binder outlives the
        // fixture, so bindings must not carry over into the next test.
        pk_binder_unbind(PkXID(), false);
        releaseWindows();
    }

    // Answers the next question box with the positive ("Yes") or negative
    // button, and records its title and text.
    void answerQuestion(bool yes)
    {
        asked = false;
        // Polls every 20 ms from the main loop that runs while the box is open. Returning true
        // keeps the timer until a box is visible; after the click it returns false, so one call
        // answers one question.
        Glib::signal_timeout().connect(
            [this, yes] {
                auto box = app->findWindow<MessageDialog>(nullptr, nullptr);
                if (!box || !box->get_visible()) return true;
                asked = true;
                // Text and title are copied before the click, because the click ends the box.
                question = box->text;
                questionTitle = box->title;
                (yes ? box->positiveButton : box->negativeButton)->clicked();
                return false;
            },
            20);
    }

    std::vector<std::string> labels(std::initializer_list<Gtk::Label *> list)
    {
        std::vector<std::string> texts;
        for (Gtk::Label *label : list) texts.push_back(label->get_text());
        return texts;
    }
    // The order is resolution, encryption, bitrate, time, connected nodes; the expected lists in
    // the tests depend on it.
    std::vector<std::string> values()
    {
        return labels({window->resolutionValueLabel, window->encryptionValueLabel, window->bitrateValueLabel,
                       window->timeValueLabel, window->connectedValueLabel});
    }

    // Hands a record over as the centre's worker does, then lets the main
    // loop run the posted step.
    void deliver(const PkMediaTotalInfo &info)
    {
        // The join works only because onTotalInfo posts its step and returns; if it waited for the
        // main loop, which this thread is not running yet, both would hang.
        std::thread worker([this, info] { window->onTotalInfo(info); });
        worker.join();
        // Still the old texts, since the posted step cannot run before the loop is pumped. The
        // wait ends when a label changes, so each record must differ from the last in something
        // shown.
        const std::vector<std::string> before = values();
        pump_until([&] { return values() != before; });
    }

    std::shared_ptr<TotalWindow> window;
    bool acquired = false;
    bool asked = false;
    Glib::ustring question;
    Glib::ustring questionTitle;
};

TEST_F(TotalWindowTest, BuiltForTheConfiguredBroadcast)
{
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(window->get_title(), "Multichannel streamer");
    EXPECT_EQ(labels({window->resolutionFieldLabel, window->encryptionFieldLabel, window->bitrateFieldLabel,
                      window->timeFieldLabel, window->connectedFieldLabel}),
              (std::vector<std::string>{"Encoder resolution", "Encryption support", "Total bitrate", "Broadcast time",
                                        "Connected nodes"}));
    EXPECT_EQ(values(), std::vector<std::string>(5, "N/A"));
    EXPECT_EQ(pi_button_text(*window->infoButton), "Information");
    EXPECT_EQ(pi_button_text(*window->disconnectButton), "Disconnect");
    EXPECT_EQ(pi_button_text(*window->disconnectallButton), "Disconnect all");
    EXPECT_EQ(pi_button_text(*window->stopButton), "Stop broadcast");
    EXPECT_EQ(window->channelCombobox->get_active_row_number(), 0);
    std::vector<std::string> rows;
    // Tries more rows than the eight expected, so a surplus row would show up in the list; the
    // loop ends at the first row that does not become active.
    for (int row = 0; row < 10; row++) {
        window->channelCombobox->set_active(row);
        if (window->channelCombobox->get_active_row_number() != row) break;
        rows.push_back(window->channelCombobox->get_active_text());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3", "Channel 4", "Channel 5",
                                              "Channel 6", "Channel 7", "Channel 8"}));
}

TEST_F(TotalWindowTest, TotalsFillTheValues)
{
    // Flags 3 combine 1 (AES-128) and 2 (AES-256). The bitrate is made from audio and video
    // together, 1500000 + 500000 = 2000000 bytes. 3723999 ms are 3723 whole seconds, 3600 + 120 +
    // 3, hence 01:02:03 with the rest cut off.
    PkMediaTotalInfo info{};
    info.videoMode = {1280, 720, 30, 1};
    info.securityFlags = 3;
    info.sentAudioBytes = 1500000;
    info.sentVideoBytes = 500000;
    info.elapsedMs = 3723999;
    info.channelCount = 2;
    deliver(info);
    EXPECT_EQ(values(), (std::vector<std::string>{"1280x720@30 Hz", "AES-128 / AES-256", bitrateText(2000000),
                                                  "01:02:03", "2"}));

    // The encryption words and the time of day, which wraps at 24 hours.
    const struct {
        uint32_t flags;
        uint64_t ms;
        const char *encryption;
        const char *time;
    } cases[] = {{2, 90000000, "AES-256", "01:00:00"}, {1, 0, "AES-128", "00:00:00"}, {0, 86399999, "N/A", "23:59:59"}};
    // 90000000 ms are 25 hours and show as 01:00:00, while 86399999 ms, one short of a full day,
    // still show 23:59:59.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.encryption);
        info.securityFlags = c.flags;
        info.elapsedMs = c.ms;
        // Changes the connected count every time, so deliver() is sure to see a label change.
        info.channelCount++;
        deliver(info);
        EXPECT_EQ(window->encryptionValueLabel->get_text(), c.encryption);
        EXPECT_EQ(window->timeValueLabel->get_text(), c.time);
    }
}

// A step posted for a window that is gone before it runs is dropped.
TEST_F(TotalWindowTest, TotalsForAGoneWindowAreDropped)
{
    PkMediaTotalInfo info{};
    info.channelCount = 5;
    // Called directly instead of through deliver(), which would pump the loop and run the step
    // while the window still exists.
    std::thread worker([this, info] { window->onTotalInfo(info); });
    worker.join();
    const std::weak_ptr<TotalWindow> weak = window;
    window->hide();
    window.reset();
    app->windows.clear();
    // Both the fixture and the application's list held the window. That it is gone now also proves
    // that the queued step does not keep it alive.
    ASSERT_TRUE(weak.expired());
    // Gives the loop turns to run the leftover step, which has to notice that its window is gone.
    for (int i = 0; i < 10; i++) pi_test_iterate_once(0);
}

TEST_F(TotalWindowTest, InformationOpensTheSelectedChannelsStatistics)
{
    window->channelCombobox->set_active(4);
    window->infoButton->clicked();
    auto statistics = app->findWindow<StatisticWindow>(nullptr, nullptr);
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->bindId, channel_key(4));
    // Pressed again: the same window is raised, no second one.
    window->infoButton->clicked();
    EXPECT_EQ(app->windowAt<StatisticWindow>(1), nullptr);
    // Hiding the overview hides the statistics windows with it.
    window->hide();
    EXPECT_FALSE(statistics->get_visible());
}

// Each ending action asks first; "No" leaves the bindings and the window.
TEST_F(TotalWindowTest, EndingActionsAskFirst)
{
    const struct {
        const char *question;
        // A pointer to member lets the table name a button without a window; it is applied to the
        // fixture's window at the click.
        Gtk::Button *TotalWindow::*button;
    } actions[] = {{"Do you want to disconnect client?", &TotalWindow::disconnectButton},
                   {"Do you want to disconnect all clients?", &TotalWindow::disconnectallButton},
                   {"Do you want to stop broadcast?", &TotalWindow::stopButton}};
    // Row 0 is active in a new window, so this is the channel "Disconnect" would end if the "No"
    // were ignored.
    ASSERT_EQ(pk_binder_add_channel(channel_key(0), id_of("node.viewer"), id_of("bnd.seq.01"), 2), 0);
    for (const auto &action : actions) {
        SCOPED_TRACE(action.question);
        answerQuestion(false);
        ((*window).*action.button)->clicked();
        EXPECT_TRUE(asked);
        EXPECT_EQ(question, action.question);
        EXPECT_EQ(questionTitle, "Multichannel streamer");
        EXPECT_TRUE(PkBinder::instance()->findChannel(channel_key(0)));
        EXPECT_EQ(PkConfig::instance()->broadcastChannels, 8u);
        EXPECT_TRUE(window->get_visible());
    }
}

TEST_F(TotalWindowTest, DisconnectUnbindsTheSelectedChannelOnly)
{
    // Two bindings, so that the neighbour at index 2 can show that only the selected row 3 was
    // ended.
    ASSERT_EQ(pk_binder_add_channel(channel_key(2), id_of("node.viewer.a"), id_of("bnd.seq.02"), 2), 0);
    ASSERT_EQ(pk_binder_add_channel(channel_key(3), id_of("node.viewer.b"), id_of("bnd.seq.03"), 2), 0);
    window->channelCombobox->set_active(3);
    answerQuestion(true);
    window->disconnectButton->clicked();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(PkBinder::instance()->findChannel(channel_key(2)));
    EXPECT_FALSE(PkBinder::instance()->findChannel(channel_key(3)));

    // The first timer ended with its answer, so the second question needs its own.
    answerQuestion(true);
    window->disconnectallButton->clicked();
    EXPECT_TRUE(PkBinder::instance()->channels.empty());
    EXPECT_TRUE(window->get_visible());
}

TEST_F(TotalWindowTest, StopClearsTheBroadcastAndCloses)
{
    // Channel 1 is bound while row 0 is selected, so an empty binder afterwards shows that
    // stopping does not depend on the selection.
    ASSERT_EQ(pk_binder_add_channel(channel_key(1), id_of("node.viewer"), id_of("bnd.seq.04"), 2), 0);
    answerQuestion(true);
    window->stopButton->clicked();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(PkBinder::instance()->channels.empty());
    EXPECT_EQ(PkConfig::instance()->broadcastChannels, 0u);
    EXPECT_FALSE(PkConfig::instance()->broadcastConfigured());
    // The fixture's own reference keeps the window readable after it closes, while the application
    // must no longer find it.
    EXPECT_TRUE(pump_until([&] { return !window->get_visible(); }));
    EXPECT_EQ(app->findWindow<TotalWindow>(kZeroId, nullptr), nullptr);
}

}  // namespace
