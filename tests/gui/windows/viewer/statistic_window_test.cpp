/*
 * Exercises the statistics window from its text helpers up to its life in the application's window
 * list. The fixture opens windows through the incoming-windows manager and hands them synthetic
 * channel reports from a worker thread. The window posts those to the main context, so a test has
 * to pump the loop before it can see new label texts. The binder, the configuration and the window
 * list are shared by the whole process, so the fixture resets them around each test. The tests
 * then check which reports a window accepts, what puts its values back to "N/A" and what closes
 * it.
 */
#include "windows/viewer/statistic_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/names.h"
#include "engine/codes.h"
#include "engine/relay.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/window_fixtures.h"
#include "services/bind_channels.h"
#include "services/centre.h"
#include "services/config.h"
#include "services/remote_nodes.h"
#include "windows/info/message_dialog.h"
#include "windows/viewer/incoming_windows.h"

namespace {

// The index becomes eight upper-case hex digits, so index 2 in the p2m format gives
// "p2m.bnd.00000002.chnl". That is 21 characters, well inside the buffer, and the largest index is
// no longer.
PkXID key_of(const char *format, uint32_t index)
{
    char text[40] = {};
    snprintf(text, sizeof(text), format, index);
    return PkXID::fromText(text);
}

PkXID p2p_key() { return key_of("p2p.bnd.%08X.chnl", 0); }
PkXID p2m_key(uint32_t index) { return key_of("p2m.bnd.%08X.chnl", index); }

// ---- the text helpers ----------------------------------------------------------------------

TEST(StatisticTexts, Resolution)
{
    // The first case gives 1080 before 1920 and the second the reverse, yet both print 1920x1080:
    // the larger number leads. A zero divisor leaves the rate as it is, and 60000/1001 (59.94) is
    // cut to 59, not rounded. In the last case 22 characters go before the rate, which leaves room
    // for nine of its ten digits.
    struct Case {
        PkVideoMode mode;
        const char *text;
    } cases[] = {
        {{1080, 1920, 30, 1}, "1920x1080@30 Hz"},
        {{1920, 1080, 25, 0}, "1920x1080@25 Hz"},
        {{0, 0, 0, 0}, "0x0@0 Hz"},
        {{1280, 720, 60000, 1001}, "1280x720@59 Hz"},
        // Every field at its largest: cut at the end of the 31 characters.
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0}, "4294967295x4294967295@429496729"},
    };
    for (const Case &c : cases) EXPECT_EQ(pk_statistic_resolution_text(c.mode), c.text);
}

TEST(StatisticTexts, EncryptionAndConnectedTime)
{
    // Values 2 and 3 give the same text, so the lower bit makes no difference once the higher one
    // is set.
    EXPECT_EQ(pk_statistic_encryption_text(3), "AES-256");
    EXPECT_EQ(pk_statistic_encryption_text(2), "AES-256");
    EXPECT_EQ(pk_statistic_encryption_text(1), "AES-128");
    EXPECT_EQ(pk_statistic_encryption_text(0), "N/A");
    // The hours wrap after a day: 25 h 1 min 1 s is 90061 seconds, and 90061 - 86400 = 3661 gives
    // 01:01:01. The largest 64-bit count leaves 25215 seconds after whole days, which is 07:00:15.
    EXPECT_EQ(pk_statistic_connected_text(25 * 3600 + 61), "01:01:01");
    EXPECT_EQ(pk_statistic_connected_text(0), "00:00:00");
    EXPECT_EQ(pk_statistic_connected_text(UINT64_MAX), "07:00:15");
}

// ---- the window ----------------------------------------------------------------------------

class StatisticWindowTest : public PiWindowTest {
protected:
    void SetUp() override
    {
        PiWindowTest::SetUp();
        // A skip raised in the base SetUp only leaves that function, so it has to be asked for
        // here before going on.
        if (IsSkipped()) return;
        PkBinder::instance()->mode = PK_BINDER_MODE_IDLE;
        PkBinder::instance()->channels.clear();
        // With these two values a chooser lists no channels; tests that need a broadcast set their
        // own.
        PkConfig::instance()->broadcastSizeClass = -1;
        PkConfig::instance()->broadcastChannels = 0;
    }
    void TearDown() override
    {
        // A skipped test still gets its TearDown, possibly with no application made.
        if (!app) return;
        app->windows.clear();
        PkBinder::instance()->channels.clear();
        PkBinder::instance()->mode = PK_BINDER_MODE_IDLE;
        // Gives handlers that are still queued a chance to run now rather than in the middle of
        // the next test.
        for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
    }

    // An empty channel key asks for the window with the channel chooser; a filled one ties the
    // window to that channel.
    std::shared_ptr<StatisticWindow> open(const PkXID &channel, int32_t kind, const PkXID &peer = PkXID())
    {
        return IncomingWindowsManager::instance()->createWindow(gtkApp, "Title", peer, channel, kind);
    }

    // Both directions are filled with different figures, so a window that reads the wrong side
    // shows a wrong text. Incoming windows show the offered mode, the sent flags and the sent
    // counts: 1400000 + 100000 gives 1.50 Mbit/sec. Playback windows show the received ones:
    // mode2, AES-128 and 600 + 400 = 1000 bit/sec.
    static PkMediaChannelInfo report(const PkXID &channel, int32_t kind)
    {
        PkMediaChannelInfo info;
        info.bind.channel = channel;
        info.bind.peer = PkXID::fromText("peer.node");
        info.bind.kind = kind;
        info.receivedVideo.mode1 = {1080, 1920, 30, 1};  // the viewer's offer
        info.receivedVideo.mode2 = {1280, 720, 25, 0};   // the stream received
        info.receivedVideo.securityFlags = 1;
        info.receivedVideo.bytes = 600;
        info.receivedAudio.bytes = 400;
        info.sentVideo.securityFlags = 3;
        info.sentVideo.bytes = 1400000;
        info.sentAudio.bytes = 100000;
        // The extra 999 ms must be cut off, not rounded up: the text stays 01:01:01.
        info.elapsedMs = (25 * 3600 + 61) * 1000 + 999;
        info.sound.captured = 1500;
        info.sound.sent = 1499;
        info.sound.played = 1200;
        // The playback line adds the late and the overflowed sound into one figure, 250 + 5 = 255.
        info.sound.droppedLate = 250;
        info.sound.overflowed = 5;
        info.sound.realigned = 1;
        return info;
    }

    // Delivered as the event pump delivers it: from another thread.
    static void deliver(const std::shared_ptr<StatisticWindow> &window, const PkMediaChannelInfo &info)
    {
        // The join keeps the captured references valid and ensures the report has been handed over
        // on return. The labels change later, when the main context runs the posted handler.
        std::thread worker([&] { window->onChannelInfo(info); });
        worker.join();
    }

    static std::vector<std::string> values(const StatisticWindow &w)
    {
        return {w.resolution_value_label->get_text(), w.encryption_value_label->get_text(),
                w.bitrate_value_label->get_text(), w.connected_value_label->get_text(),
                w.source_value_label->get_text(), w.sound_value_label->get_text()};
    }
    // The resolution stands for all six values here: it is "N/A" until a report is accepted and
    // again after a reset.
    static bool filled(const StatisticWindow &w) { return w.resolution_value_label->get_text() != "N/A"; }
};

const std::vector<std::string> kAllNA = {"N/A", "N/A", "N/A", "N/A", "N/A", "N/A"};

TEST_F(StatisticWindowTest, IncomingWindowShowsItsChannelsReportOnly)
{
    std::shared_ptr<StatisticWindow> window = open(p2p_key(), PK_STATISTIC_INCOMING);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->get_visible());
    // The window's id is its channel's key.
    EXPECT_EQ(memcmp(window->id, p2p_key().key, PI_WINDOW_ID_SIZE), 0);
    EXPECT_FALSE(window->channel_combobox->get_visible());
    EXPECT_TRUE(window->disconnect_button->get_visible());
    // Visible but not usable: there is nothing to disconnect until a report has arrived.
    EXPECT_FALSE(window->disconnect_button->get_sensitive());
    EXPECT_EQ(window->resolution_field_label->get_text(), "Display resolution");
    EXPECT_EQ(values(*window), kAllNA);

    // Another channel, then the other side of this channel: both dropped.
    deliver(window, report(p2m_key(0), PK_STATISTIC_INCOMING));
    deliver(window, report(p2p_key(), PK_STATISTIC_PLAYBACK));
    // A report that is dropped gives no condition to wait for, so the loop is turned a fixed
    // number of times before the labels are checked.
    for (int i = 0; i < 20; i++) pi_test_iterate_once(0);
    EXPECT_EQ(values(*window), kAllNA);

    deliver(window, report(p2p_key(), PK_STATISTIC_INCOMING));
    ASSERT_TRUE(pump_until([&] { return filled(*window); }));
    EXPECT_EQ(values(*window),
              (std::vector<std::string>{"1920x1080@30 Hz", "AES-256", "1.50 Mbit/sec", "01:01:01", "Main channel",
                                        "1500 captured, 1499 sent"}));
    EXPECT_TRUE(window->disconnect_button->get_sensitive());

    // A refresh puts the values back until the next report.
    IncomingWindowsManager::instance()->refreshWindow(window);
    // No pumping is needed here, as a refresh on the main thread takes effect at once.
    EXPECT_EQ(values(*window), kAllNA);
    EXPECT_FALSE(window->disconnect_button->get_sensitive());
}

TEST_F(StatisticWindowTest, PlaybackWindowShowsReceivedStreamAndPeerName)
{
    // The streamer is a node the centre knows.
    EngineRelayNodeNames names{};
    core_name_format(&names.nodeId, "%s", "peer.node");
    core_name_format(&names.peerName, "%s", "peer.node.peer");
    // The event carries the names as raw bytes, laid out as the structure is in memory. Once the
    // centre has handled it, findSession returns the node that the avatar and title checks below
    // rely on.
    std::vector<uint8_t> bytes(sizeof(names));
    memcpy(bytes.data(), &names, sizeof(names));
    PkCenterNotify::instance()->onCoreEvent(ENGINE_EVT_NODE_READY, bytes);
    std::shared_ptr<PkSession> node = PkCenterNotify::instance()->findSession(PkXID::fromText("peer.node"));
    ASSERT_TRUE(node);

    std::shared_ptr<StatisticWindow> window =
        open(p2p_key(), PK_STATISTIC_PLAYBACK, PkXID::fromText("peer.node"));
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->disconnect_button->get_visible());
    EXPECT_FALSE(window->info2_separator->get_visible());
    EXPECT_EQ(window->resolution_field_label->get_text(), "Resolution");
    EXPECT_EQ(window->get_title(), "Title");
    // The streamer's avatar (its initials: it has no picture) in place of the program's.
    ASSERT_TRUE(window->icon_image->get_pixbuf());
    EXPECT_EQ(window->icon_image->get_pixbuf()->get_width(), PK_STATISTIC_ICON_SIZE);
    // Without clearing the picture set at opening, the wait below would succeed at once and prove
    // nothing about the field change.
    window->icon_image->clear();
    window->onNodeFieldChanged(node.get(), PkXID::fromText("node.avatar.field"), PkBuffer());
    ASSERT_TRUE(pump_until([&] { return bool(window->icon_image->get_pixbuf()); }));

    deliver(window, report(p2p_key(), PK_STATISTIC_PLAYBACK));
    ASSERT_TRUE(pump_until([&] { return filled(*window); }));
    EXPECT_EQ(values(*window),
              (std::vector<std::string>{"1280x720@25 Hz", "AES-128", "1000 bit/sec", "01:01:01", "Main channel",
                                        "1200 played, 255 dropped late, 1 re-timed"}));
    // The title given at opening holds until a report comes; then the streamer's display name and
    // suffix take its place.
    EXPECT_EQ(window->get_title(), pk_session_display_name(*node) + node->nameSuffix);
    EXPECT_FALSE(window->disconnect_button->get_visible());

    // Sound dropped while the viewer's sound output started is told apart,
    // once there is any: it is why fewer were played than came.
    PkMediaChannelInfo started = report(p2p_key(), PK_STATISTIC_PLAYBACK);
    started.sound.tooOldAtStart = 40;
    deliver(window, started);
    const std::string expected = "1200 played, 255 dropped late, 1 re-timed, 40 too old at the start";
    // The window is already filled from the first report, so only the sound text itself can tell
    // that the second one was handled.
    EXPECT_TRUE(pump_until([&] { return window->sound_value_label->get_text() == expected; }))
        << window->sound_value_label->get_text();
}

// The sound line is the window's longest and grows with its counts and its
// language (the start's drops make it longer still): it wraps rather than
// widening the window past the smallest screens (960 logical pixels wide).
TEST_F(StatisticWindowTest, LongSoundLineWrapsWithinSmallScreens)
{
    std::shared_ptr<StatisticWindow> window = open(p2p_key(), PK_STATISTIC_PLAYBACK);
    ASSERT_TRUE(window);
    PkMediaChannelInfo info = report(p2p_key(), PK_STATISTIC_PLAYBACK);
    // Clearing first removes the overflowed count, so that the sum with droppedLate does not wrap
    // round. Each remaining count is then 19 digits long.
    info.sound = {};
    info.sound.played = info.sound.droppedLate = info.sound.realigned = info.sound.tooOldAtStart =
        UINT64_MAX / 2;
    deliver(window, info);
    ASSERT_TRUE(pump_until([&] { return filled(*window); }));
    int least = 0, natural = 0;
    window->get_preferred_width(least, natural);
    // The natural width is what GTK asks for when space is free, so it is the one to hold against
    // the limit; the least width would pass even for a line that widens the window.
    EXPECT_LE(natural, 960) << window->sound_value_label->get_text();
}

TEST_F(StatisticWindowTest, ChooserListsBroadcastChannelsAndFollowsSelection)
{
    PkConfig::instance()->broadcastSizeClass = 1;
    PkConfig::instance()->broadcastChannels = 8;
    std::shared_ptr<StatisticWindow> window = open(PkXID(), PK_STATISTIC_INCOMING);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->channel_combobox->get_visible());
    EXPECT_EQ(window->channel_combobox->get_model()->children().size(), 8u);
    EXPECT_EQ(window->channel_combobox->get_active_row_number(), 0);
    // Rows and channel keys count from 0, but the text shown counts from 1: row 0 is "Channel 1"
    // and row 2 is "Channel 3".
    EXPECT_EQ(window->channelKey(), p2m_key(0));

    deliver(window, report(p2m_key(0), PK_STATISTIC_INCOMING));
    ASSERT_TRUE(pump_until([&] { return filled(*window); }));
    EXPECT_EQ(window->source_value_label->get_text(), "Channel 1");

    window->channel_combobox->set_active(2);
    EXPECT_EQ(window->channelKey(), p2m_key(2));
    // Choosing another row clears the values at once, so the old channel's figures do not stand
    // under the new one. The report for channel 0 that follows is dropped, though it was accepted
    // before.
    EXPECT_EQ(values(*window), kAllNA);
    deliver(window, report(p2m_key(0), PK_STATISTIC_INCOMING));
    for (int i = 0; i < 20; i++) pi_test_iterate_once(0);
    EXPECT_EQ(values(*window), kAllNA);
    deliver(window, report(p2m_key(2), PK_STATISTIC_INCOMING));
    ASSERT_TRUE(pump_until([&] { return filled(*window); }));
    EXPECT_EQ(window->source_value_label->get_text(), "Channel 3");
}

TEST_F(StatisticWindowTest, ChooserWithoutBroadcastIsEmptyAndMatchesNothing)
{
    // A damaged count is not a configuration: no more rows than the largest broadcast.
    std::shared_ptr<StatisticWindow> window = open(PkXID(), PK_STATISTIC_INCOMING);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->channel_combobox->get_model()->children().size(), 0u);
    // GTK gives -1 as the active row of an empty list, and as an unsigned index that is
    // 0xFFFFFFFF, beyond the 32 channels that can be listed.
    EXPECT_EQ(window->channelKey(), p2m_key(0xFFFFFFFF));
    window->hide();

    PkConfig::instance()->broadcastSizeClass = 1;
    PkConfig::instance()->broadcastChannels = 100000;
    window = open(PkXID(), PK_STATISTIC_INCOMING);
    ASSERT_TRUE(window);
    // The 100000 set above is cut to 32 rows.
    EXPECT_EQ(window->channel_combobox->get_model()->children().size(), 32u);
}

TEST_F(StatisticWindowTest, ClosedChannelClosesWindowOutsideBroadcastOnly)
{
    std::shared_ptr<StatisticWindow> window = open(p2m_key(1), PK_STATISTIC_INCOMING);
    ASSERT_TRUE(window);
    deliver(window, report(p2m_key(1), PK_STATISTIC_INCOMING));
    ASSERT_TRUE(pump_until([&] { return filled(*window); }));

    PkMediaBindDescriptor closed;
    closed.channel = p2m_key(1);
    PkBinder::instance()->mode = PK_BINDER_MODE_BROADCAST;
    // Called from another thread, the close is posted, so the broadcast mode has to stay set until
    // the pump below has run the handler. In that mode the values are reset and the window stays
    // for the channel's next viewer.
    std::thread([&] { window->onBindClosed(nullptr, closed); }).join();
    ASSERT_TRUE(pump_until([&] { return !filled(*window); }));
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(app->windows.size(), 1u);

    PkBinder::instance()->mode = PK_BINDER_MODE_P2P;
    PkMediaBindDescriptor other;
    other.channel = p2m_key(2);
    // Called directly on the main thread, this acts before it returns: another channel's key
    // changes nothing, while the window's own key hides it and takes it off the application's
    // list.
    window->closeForBind(other);
    EXPECT_TRUE(window->get_visible());
    window->closeForBind(closed);
    EXPECT_FALSE(window->get_visible());
    EXPECT_TRUE(app->windows.empty());
}

TEST_F(StatisticWindowTest, PeerOfflineResetsBoundChannelWithoutClosing)
{
    const PkXID peer = PkXID::fromText("viewer.node");
    // The window is opened below without a peer, and the report names another node, so only this
    // binding links viewer.node to the window's channel.
    ASSERT_EQ(pk_binder_add_channel(p2p_key(), peer, PkXID::fromText("bnd.seq.1"), 2), 0);
    PkBinder::instance()->findChannel(p2p_key())->state = PK_BINDER_CHANNEL_SENT;

    std::shared_ptr<StatisticWindow> window = open(p2p_key(), PK_STATISTIC_INCOMING);
    ASSERT_TRUE(window);
    deliver(window, report(p2p_key(), PK_STATISTIC_INCOMING));
    ASSERT_TRUE(pump_until([&] { return filled(*window); }));

    window->resetForNode(PkXID::fromText("someone.else"));
    EXPECT_TRUE(filled(*window));
    window->resetForNode(peer);
    EXPECT_EQ(values(*window), kAllNA);
    EXPECT_TRUE(window->get_visible());
}

TEST_F(StatisticWindowTest, HiddenWindowIsClosedAndLateReportsAreDropped)
{
    std::shared_ptr<StatisticWindow> window = open(p2p_key(), PK_STATISTIC_INCOMING);
    ASSERT_TRUE(window);
    std::weak_ptr<StatisticWindow> weak = window;
    const PkMediaChannelInfo info = report(p2p_key(), PK_STATISTIC_INCOMING);
    deliver(window, info);  // posted, not yet run
    window->hide();
    EXPECT_TRUE(app->windows.empty());
    window.reset();
    // The test held the last reference once hiding had taken the window off the list. That it
    // expires with a report still queued shows that the posted handler does not keep the window
    // alive.
    EXPECT_TRUE(weak.expired());
    for (int i = 0; i < 20; i++) pi_test_iterate_once(0);  // the posted handler finds no window
}

// Disconnect asks first; Yes unbinds the channel, resets the values and,
// outside a broadcast, closes the window.
TEST_F(StatisticWindowTest, DisconnectAsksThenUnbinds)
{
    // A refusal leaves binding, values and window alone. A Yes unbinds and resets in both modes,
    // but the window stays open in a broadcast and closes in P2P mode.
    struct Case {
        bool yes;
        int32_t mode;
        bool unbound;
        bool open;
    } cases[] = {
        {false, PK_BINDER_MODE_P2P, false, true},
        {true, PK_BINDER_MODE_BROADCAST, true, true},
        {true, PK_BINDER_MODE_P2P, true, false},
    };
    for (const Case &c : cases) {
        PkBinder::instance()->mode = c.mode;
        ASSERT_EQ(pk_binder_add_channel(p2p_key(), PkXID::fromText("viewer.node"), PkXID::fromText("bnd.seq.1"), 2),
                  0);
        std::shared_ptr<StatisticWindow> window = open(p2p_key(), PK_STATISTIC_INCOMING);
        ASSERT_TRUE(window);
        deliver(window, report(p2p_key(), PK_STATISTIC_INCOMING));
        ASSERT_TRUE(pump_until([&] { return filled(*window); }));
        ASSERT_TRUE(window->disconnect_button->get_sensitive());

        Glib::ustring question;
        // Clicking does not return until the question is answered, so the answer has to be
        // arranged beforehand. The timer fires inside the dialog's own loop, tries again every 20
        // ms until the dialog is visible, then answers and ends itself by returning false.
        Glib::signal_timeout().connect(
            [&] {
                auto box = app->findWindow<MessageDialog>(nullptr, nullptr);
                if (!box || !box->get_visible()) return true;
                question = box->get_title() + ": " + box->messageLabel->get_text();
                box->response(c.yes ? Gtk::RESPONSE_OK : Gtk::RESPONSE_CANCEL);
                return false;
            },
            20);
        window->disconnect_button->clicked();

        // An empty text here would mean that the timer never saw a dialog.
        EXPECT_EQ(question, "Disconnect: Do you want to finish current session?");
        EXPECT_EQ(PkBinder::instance()->findChannel(p2p_key()) == nullptr, c.unbound) << c.yes << c.mode;
        EXPECT_EQ(filled(*window), !c.yes);
        EXPECT_EQ(window->get_visible(), c.open);
        EXPECT_EQ(app->windowAt<StatisticWindow>(0) != nullptr, c.open);
        // Two of the cases leave the window open and one leaves the channel bound; both are
        // cleared so that the next case starts from nothing.
        window->hide();
        PkBinder::instance()->channels.clear();
    }
}

TEST_F(StatisticWindowTest, ThemeColoursSeparators)
{
    std::shared_ptr<StatisticWindow> window = open(p2p_key(), PK_STATISTIC_INCOMING);
    ASSERT_TRUE(window);
    // Themes 0 and 1 have a grey each, about 0.87 and 0.25 in red; 7 stands for a number without
    // one and reads 0. The tolerance of 0.01 is wider than one step of 1/255, so rounding in GTK
    // does not matter.
    for (int theme : {0, 1, 7}) {
        window->onThemeChanged(theme);
        Gdk::RGBA colour = window->info1_separator->get_style_context()->get_background_color();
        const double expected = theme == 0 ? 0xDE / 255.0 : theme == 1 ? 0x40 / 255.0 : 0.0;
        EXPECT_NEAR(colour.get_red(), expected, 0.01) << theme;
        colour = window->info2_separator->get_style_context()->get_background_color();
        EXPECT_NEAR(colour.get_red(), expected, 0.01) << theme;
    }
}

}  // namespace
