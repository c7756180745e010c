// The main window on the private Xvfb with a real engine node under the
// facade (no network): built by the window factory from its definition,
// driven through its buttons, its listener operations (called from a
// worker thread, as the services call them) and relayed node events posted
// on the engine's event topic.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/resources.h"
#include "services/settings.h"
#include "core/clock.h"
#include "core/names.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "engine/records.h"
#include "engine/relay.h"
#include "gui/app/app_test_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/key_press.h"
#include "gui/toolkit/window_fixtures.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "services/pump.h"
#include "services/texts.h"
#include "toolkit/accessible.h"
#include "windows/info/instruction_window.h"
#include "windows/info/message_dialog.h"
#include "toolkit/tray.h"
#include "windows/main/channel_dialog.h"
#include "toolkit/main_loop.h"
#include "windows/main/front_window.h"
#include "windows/viewer/playback_window.h"

namespace {

// The facade's engine node and the event pump live for the whole program;
// at its end they are taken down as the application's shut-down does.
class EngineEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        PkDeamProcessing::instance()->removeListener(PkCenterNotify::instance());
        PkDeamProcessing::shutdown();
        PkDeam::shutdown();
        std::error_code ignored;
        if (!apptest::scratch_root().empty()) std::filesystem::remove_all(apptest::scratch_root(), ignored);
    }
};
const ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

PkXID id_of(const std::string &text)
{
    CoreName name;
    core_name_format(&name, "%s", text.c_str());
    return PkXID(name);
}

template <typename Record>
std::vector<uint8_t> bytes_of(const Record &record)
{
    std::vector<uint8_t> bytes(sizeof(record));
    memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

void post_event(uint32_t code, const std::vector<uint8_t> &data)
{
    ASSERT_NE(engine_post_event(code, data.data(), data.size()), 0u);
}

void peer_field(const std::string &node, std::string_view key, const std::string &value)
{
    EngineRelayFieldChange header{};
    core_name_format(&header.nodeId, "%s", node.c_str());
    core_name_format(&header.name, "%s", std::string(key).c_str());
    header.length = value.size();
    std::vector<uint8_t> data = bytes_of(header);
    data.insert(data.end(), value.begin(), value.end());
    post_event(ENGINE_EVT_NODE_FIELD_CHANGED, data);
}

// A node as the relay reports it: ready, its fields, then its first address.
void peer_online(const std::string &node, const std::string &firstName, const std::string &lastName,
                 std::string_view direction)
{
    EngineRelayNodeNames names{};
    core_name_format(&names.nodeId, "%s", node.c_str());
    core_name_format(&names.peerName, "%s.peer", node.c_str());
    post_event(ENGINE_EVT_NODE_READY, bytes_of(names));
    peer_field(node, PkConstants::kNodeFirstNameField, firstName);
    peer_field(node, PkConstants::kNodeLastNameField, lastName);
    peer_field(node, PkConstants::kNodeBinderDirectionField, std::string(direction));
    EnginePeerRecord record{};
    record.nodeId = names.nodeId;
    core_name_format(&record.sessionName, "ssn.%s", node.c_str());
    record.peerName = names.peerName;
    record.address = 0x7F000001;
    record.port = 4000;
    post_event(ENGINE_EVT_NODE_ONLINE, bytes_of(record));
}

void peer_offline(const std::string &node)
{
    EnginePeerRecord record{};
    core_name_format(&record.nodeId, "%s", node.c_str());
    core_name_format(&record.sessionName, "ssn.%s", node.c_str());
    post_event(ENGINE_EVT_NODE_OFFLINE, bytes_of(record));
}

// The node announces a broadcast of `count` channels, as its relay reports it.
void peer_channels(const std::string &node, uint32_t count)
{
    char channel[33];
    snprintf(channel, sizeof(channel), "p2m.bnd.%08X.chnl", count);
    EngineBindRecord record{};
    record.kind = ENGINE_BIND_KIND_ANSWERER;
    CoreName c, p, s, b;
    core_name_format(&c, "%s", channel);
    core_name_format(&p, "%s", node.c_str());
    core_name_format(&s, "%s", "ssn.seq.0000000000000001");
    core_name_format(&b, "%s", "bnd.seq.00000000000000aa");
    engine_media_desc_make(&record.desc, &c, &p, &s, &b);
    post_event(ENGINE_EVT_NODE_CHANNEL_BOUND, bytes_of(record));
}

// Runs the operation on a thread of its own, as a service worker would.
template <class Operation>
void from_worker(Operation operation)
{
    std::thread worker(operation);
    worker.join();
}

class FrontWindowTest : public PiWindowTest {
protected:
    void SetUp() override
    {
        PiWindowTest::SetUp();
        if (IsSkipped()) return;
        html_register_resource();
        // Streaming possible: a first start shows no viewer-only notice.
        PkConfig::instance()->sendRoles = 2;
        window = PiApplication::open<FrontWindow>(gtkApp, nullptr);
        ASSERT_TRUE(window);
    }
    void TearDown() override
    {
        if (window) window->hide();
        window.reset();
        releaseWindows();
        PkBinder::instance()->mode = PK_BINDER_MODE_IDLE;
    }

    // The tiles in list order.
    std::vector<FrontWindowUser *> tiles()
    {
        std::vector<FrontWindowUser *> found;
        for (Gtk::Widget *child : window->usersBox->get_children()) {
            auto *cell = dynamic_cast<Gtk::FlowBoxChild *>(child);
            if (auto *tile = cell ? dynamic_cast<FrontWindowUser *>(cell->get_child()) : nullptr)
                found.push_back(tile);
        }
        return found;
    }

    // Delivers a presence state and waits for the status line to change.
    void presence(int state)
    {
        const Glib::ustring before = window->discoveryStatus->get_text();
        from_worker([this, state] { window->onDiscoveryState(state); });
        pump_until([&] { return window->discoveryStatus->get_text() != before; });
    }

    // Answers the next message box once it is shown; what it said.
    struct Box {
        bool shown = false;
        Glib::ustring title, text;
    };
    void answerNextBox(Box &box)
    {
        Glib::signal_timeout().connect(
            [this, &box] {
                std::shared_ptr<MessageDialog> dialog = app->findWindow<MessageDialog>(nullptr, nullptr);
                if (!dialog || !dialog->get_visible()) return true;
                box.shown = true;
                box.title = dialog->title;
                box.text = dialog->text;
                dialog->response(Gtk::RESPONSE_OK);
                return false;
            },
            20);
    }

    std::vector<Gtk::Widget *> labelButtons()
    {
        return {window->p2mRightButton,      window->incomingRightButton, window->instructionRightButton,
                window->settingsRightButton, window->evaluateRightButton, window->updateRightButton,
                window->aboutRightButton};
    }

    std::shared_ptr<FrontWindow> window;
};

// Right after its run the menu is collapsed and insensitive, the texts are
// the translated commands, and the window is listed and shown.
TEST_F(FrontWindowTest, RunShowsACollapsedInsensitiveMenu)
{
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(app->findWindow<FrontWindow>(nullptr, nullptr), window);
    EXPECT_EQ(window->leftButtons.size(), 8u);
    EXPECT_EQ(window->rightButtons.size(), 7u);
    for (Gtk::Widget *widget : window->leftButtons) EXPECT_FALSE(widget->get_sensitive());
    for (Gtk::Widget *widget : labelButtons()) {
        EXPECT_FALSE(widget->get_sensitive());
        EXPECT_FALSE(widget->get_visible());
    }
    EXPECT_FALSE(window->menuRightLabel->get_visible());
    EXPECT_FALSE(window->viewerLabel->get_visible());
    EXPECT_EQ(pi_button_text(*window->p2mRightButton), "Multichannel streamer");
    EXPECT_EQ(window->evaluateButton->get_tooltip_text(), "Performance evaluation");
    EXPECT_EQ(window->menuButton->get_tooltip_text(), "Options");
    EXPECT_EQ(window->discoveryStatus->get_text(), VeltranaAppInfo().initializingText());
    ASSERT_NE(window->splashBox, nullptr);
}

// The toggle shows and hides exactly the tracked label buttons, with the
// menu label visible while expanded; tracking twice or untracking what is
// not tracked changes nothing; an untracked pair is left alone.
TEST_F(FrontWindowTest, MenuToggleFollowsTheTrackedLabelButtons)
{
    window->trackButtons(window->p2mButton, window->p2mRightButton);
    window->untrackButtons(window->menuImage, window->menuRightLabel);
    EXPECT_EQ(window->leftButtons.size(), 8u);
    EXPECT_EQ(window->rightButtons.size(), 7u);

    window->untrackButtons(window->p2mButton, window->p2mRightButton);
    window->menuButton->clicked();
    for (Gtk::Widget *widget : window->rightButtons) EXPECT_TRUE(widget->get_visible());
    EXPECT_TRUE(window->menuRightLabel->get_visible());
    EXPECT_FALSE(window->p2mRightButton->get_visible());

    // A tracked button hidden while the others show comes back on the next
    // toggle, while the others go.
    window->aboutRightButton->hide();
    window->menuButton->clicked();
    EXPECT_TRUE(window->aboutRightButton->get_visible());
    EXPECT_FALSE(window->settingsRightButton->get_visible());
    EXPECT_FALSE(window->menuRightLabel->get_visible());
    EXPECT_FALSE(window->p2mRightButton->get_visible());
}

// The open side menu is one Tab stop per entry, its picture button: the
// label beside it takes no focus of its own and carries the entry's
// mnemonic instead.
TEST_F(FrontWindowTest, OneTabStopPerSideMenuEntry)
{
    window->setTrackedButtonsSensitive(true);
    window->menuButton->clicked();
    pi_test_drain();
    std::set<Gtk::Widget *> stops;
    for (int step = 0; step < 60; step++) {
        pi_test_press_key(*window, GDK_KEY_Tab);
        Gtk::Widget *focus = window->get_focus();
        if (focus != nullptr && focus->is_ancestor(*window->sideGrid)) stops.insert(focus);
    }
    EXPECT_EQ(stops.size(), window->leftButtons.size());
    for (Gtk::Widget *widget : labelButtons()) {
        auto *label = dynamic_cast<Gtk::Button *>(widget);
        ASSERT_NE(label, nullptr);
        SCOPED_TRACE(pi_button_text(*label).raw());
        EXPECT_TRUE(label->get_visible());
        EXPECT_EQ(stops.count(label), 0u);
        EXPECT_TRUE(label->get_use_underline());
        EXPECT_NE(label->get_label().raw().find('_'), std::string::npos);
    }
}

// Presence states: online shows the discovery text and picture; offline
// and a failed network clear the tiles down to the empty one; an unknown
// state changes nothing. The first state ends the splash 2 s later and
// enables the menu.
TEST_F(FrontWindowTest, PresenceStatesAndTheEndOfStartUp)
{
    VeltranaAppInfo info;
    presence(FRONT_PRESENCE_ONLINE);
    EXPECT_EQ(window->discoveryStatus->get_text(), info.discoveryText());
    EXPECT_TRUE(window->discoveryImage->get_visible());
    EXPECT_TRUE(window->presenceShown);

    window->addUserTileWidget(id_of("node.someone"));
    presence(FRONT_PRESENCE_OFFLINE);
    EXPECT_EQ(window->discoveryStatus->get_text(), info.pleaseWaitText());
    EXPECT_FALSE(window->discoveryImage->get_visible());
    ASSERT_EQ(tiles().size(), 1u);
    EXPECT_TRUE(tiles()[0]->peerId.isNull());
    EXPECT_EQ(tiles()[0]->nameLabel->get_text(), "No streamers");
    EXPECT_FALSE(tiles()[0]->badgeImage->get_visible());

    presence(FRONT_PRESENCE_NO_NETWORK);
    EXPECT_EQ(window->discoveryStatus->get_text(), info.noConnectionText());
    EXPECT_EQ(tiles().size(), 1u);

    from_worker([this] { window->onDiscoveryState(7); });
    for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
    EXPECT_EQ(window->discoveryStatus->get_text(), info.noConnectionText());

    ASSERT_TRUE(pump_until([&] { return window->splashBox == nullptr; }));
    for (Gtk::Widget *widget : window->leftButtons) EXPECT_TRUE(widget->get_sensitive());
    EXPECT_TRUE(window->updateTimer.connected());
}

// No presence state within 90 s: "Error", the error box, and a menu without
// the streaming, evaluation, incoming and settings pairs, enabled 2 s later.
TEST_F(FrontWindowTest, StartUpWatchdogReportsAnEngineThatNeverAnswers)
{
    Box box;
    answerNextBox(box);
    core_clock_test_advance_ms(FRONT_STARTUP_LIMIT_MS + 1000);
    ASSERT_TRUE(pump_until([&] { return box.shown; }));
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text, "Failed on start application");
    EXPECT_EQ(window->discoveryStatus->get_text(), "Error");
    for (Gtk::Widget *gone : {static_cast<Gtk::Widget *>(window->p2mButton), static_cast<Gtk::Widget *>(window->evaluateButton),
                              static_cast<Gtk::Widget *>(window->incomingButton),
                              static_cast<Gtk::Widget *>(window->settingsButton)})
        EXPECT_FALSE(gone->get_visible());
    EXPECT_EQ(window->leftButtons.size(), 4u);
    EXPECT_EQ(window->rightButtons.size(), 3u);
    ASSERT_EQ(tiles().size(), 1u);

    ASSERT_TRUE(pump_until([&] { return window->splashBox == nullptr; }));
    EXPECT_TRUE(window->aboutButton->get_sensitive());
    EXPECT_FALSE(window->p2mButton->get_sensitive());
}

// An engine that comes up after the watchdog gave up on it: its first
// presence state gives the window all a start in time gives it, the whole
// side menu, enabled, and the discovery text, and no second word.
TEST_F(FrontWindowTest, ALateEngineStartRecoversTheWindow)
{
    Box failure;
    answerNextBox(failure);
    core_clock_test_advance_ms(FRONT_STARTUP_LIMIT_MS + 1000);
    ASSERT_TRUE(pump_until([&] { return failure.shown; }));
    ASSERT_TRUE(pump_until([&] { return window->splashBox == nullptr; }));
    window->menuButton->clicked();
    // The engine's start report configured the streamer before it told
    // its presence.
    window->streamerConfigured = true;

    presence(FRONT_PRESENCE_ONLINE);
    EXPECT_EQ(window->discoveryStatus->get_text(), VeltranaAppInfo().discoveryText());
    EXPECT_EQ(window->leftButtons.size(), 8u);
    EXPECT_EQ(window->rightButtons.size(), 7u);
    for (Gtk::Widget *widget : window->leftButtons) {
        EXPECT_TRUE(widget->get_visible());
        EXPECT_TRUE(widget->get_sensitive());
    }
    for (Gtk::Widget *widget : labelButtons()) {
        EXPECT_TRUE(widget->get_visible());
        EXPECT_TRUE(widget->get_sensitive());
    }
    EXPECT_FALSE(window->viewerLabel->get_visible());
    pi_test_drain();
    const std::shared_ptr<MessageDialog> box = app->findWindow<MessageDialog>(nullptr, nullptr);
    EXPECT_FALSE(box && box->get_visible());
}

// Peers through the engine's relayed events: a node that accepts
// connections replaces the empty tile with its name; an outgoing-only node
// gets none; the last peer going brings the empty tile back.
TEST_F(FrontWindowTest, PeerTilesFollowTheNodeList)
{
    presence(FRONT_PRESENCE_OFFLINE);
    ASSERT_EQ(tiles().size(), 1u);

    peer_online("node.tile.out", "Out", "Bound", PkConstants::kDirectionOutgoing);
    peer_online("node.tile.both", "Ada", "Byron", PkConstants::kDirectionBidirectional);
    ASSERT_TRUE(pump_until([&] { return !tiles().empty() && !tiles()[0]->peerId.isNull(); }));
    ASSERT_EQ(tiles().size(), 1u);
    EXPECT_EQ(tiles()[0]->peerId, id_of("node.tile.both"));
    EXPECT_EQ(tiles()[0]->nameLabel->get_text(), "Ada Byron");
    EXPECT_EQ(window->findUserTile(id_of("node.tile.out")), nullptr);

    // A name field reaches the tile only through the user id or avatar
    // field's change, which re-renders name and avatar.
    peer_field("node.tile.both", PkConstants::kNodeLastNameField, "Lovelace");
    peer_field("node.tile.both", PkConstants::kNodeStatusField, "status.online.value");
    for (int i = 0; i < 20; i++) pi_test_iterate_once(5);
    EXPECT_EQ(tiles()[0]->nameLabel->get_text(), "Ada Byron");
    peer_field("node.tile.both", PkConstants::kNodeUserIdField, "ada.user");
    ASSERT_TRUE(pump_until([&] { return tiles()[0]->nameLabel->get_text() == "Ada Lovelace"; }));
    // Read out as it is shown, the renamed tile and the cell that takes the
    // keyboard focus alike.
    EXPECT_EQ(pi_accessible_name(*tiles()[0]), "Ada Lovelace");
    EXPECT_EQ(pi_accessible_name(*tiles()[0]->get_parent()), "Ada Lovelace");

    peer_offline("node.tile.both");
    ASSERT_TRUE(pump_until([&] { return tiles().size() == 1 && tiles()[0]->peerId.isNull(); }));
    peer_offline("node.tile.out");
}

// Every control of the side menu and every tile is named for assistive
// technologies: the pictures by their tooltips, the tiles as push buttons
// by the name they show, the empty tile by its text.
TEST_F(FrontWindowTest, SideMenuAndTilesHaveAccessibleNames)
{
    for (Gtk::Widget *widget : window->leftButtons) {
        auto *button = dynamic_cast<Gtk::Button *>(widget);
        ASSERT_NE(button, nullptr);
        EXPECT_FALSE(pi_accessible_name(*button).empty()) << button->get_name();
        EXPECT_EQ(pi_accessible_name(*button), button->get_tooltip_text());
    }
    for (Gtk::Widget *widget : labelButtons()) EXPECT_FALSE(pi_accessible_name(*widget).empty());
    EXPECT_EQ(pi_accessible_name(*window->menuButton), "Options");

    window->addUserTileWidget(PkXID());
    ASSERT_EQ(tiles().size(), 1u);
    EXPECT_EQ(pi_accessible_name(*tiles()[0]), "No streamers");
    EXPECT_EQ(pi_accessible_role(*tiles()[0]), ATK_ROLE_PUSH_BUTTON);
    EXPECT_EQ(pi_accessible_name(*tiles()[0]->get_parent()), "No streamers");
    window->clearUserTiles();
}

// A tile is sized from the window's level; a list that changes keeps the
// order of adding, and removing deletes only the first tile of an id.
TEST_F(FrontWindowTest, TileGeometryAndTheTileList)
{
    const struct {
        AppSize level;
        int tile, badge, strip, font;
    } cases[] = {
        {{1280, 720}, 240, 30, 48, 24},
        {{640, 480}, 160, 20, 32, 16},
        {{320, 240}, 80, 10, 16, 8},
    };
    for (const auto &c : cases) {
        const FrontTileGeometry g = FrontTileGeometry::of(c.level);
        EXPECT_EQ(g.tile, c.tile) << c.level.height;
        EXPECT_EQ(g.badge, c.badge);
        EXPECT_EQ(g.stripHeight, c.strip);
        EXPECT_EQ(g.fontSize, c.font);
    }

    window->addUserTileWidget(PkXID());
    window->insertUserTile(id_of("node.a"));
    window->insertUserTile(id_of("node.b"));
    window->insertUserTile(id_of("node.a"));
    ASSERT_EQ(tiles().size(), 3u);
    EXPECT_EQ(tiles()[1]->peerId, id_of("node.b"));
    window->removeUserTileWidget(id_of("node.a"));
    ASSERT_EQ(tiles().size(), 2u);
    EXPECT_EQ(tiles()[0]->peerId, id_of("node.b"));
    EXPECT_EQ(tiles()[1]->peerId, id_of("node.a"));
    window->clearUserTiles();
    EXPECT_TRUE(tiles().empty());
}

// The empty tile stands for the instructions: Space or Return on it, or a
// click, opens the instruction window once and raises it afterwards; other
// keys do nothing.
TEST_F(FrontWindowTest, EmptyTileOpensTheInstructionsOnce)
{
    window->addUserTileWidget(PkXID());
    Gtk::FlowBoxChild *cell = window->usersBox->get_child_at_index(0);
    ASSERT_NE(cell, nullptr);
    window->usersBox->set_focus_child(*cell);
    const auto instructions = [this] {
        size_t count = 0;
        app->forEachWindow<InstructionWindow>([&count](std::shared_ptr<InstructionWindow>) { count++; });
        return count;
    };
    GdkEventKey key{};
    key.type = GDK_KEY_PRESS;
    key.keyval = GDK_KEY_a;
    EXPECT_FALSE(window->onUsersKeyPress(&key));
    EXPECT_EQ(instructions(), 0u);
    key.keyval = GDK_KEY_space;
    EXPECT_FALSE(window->onUsersKeyPress(&key));
    EXPECT_EQ(instructions(), 1u);
    key.keyval = GDK_KEY_Return;
    window->onUsersKeyPress(&key);
    window->onTileReleased(nullptr, tiles()[0]);
    window->instructionRightButton->clicked();
    EXPECT_EQ(instructions(), 1u);
}

// Connection refusals are told in a box: during a broadcast, and while a
// binding is active; a peer unknown to the node list is refused silently.
TEST_F(FrontWindowTest, ConnectionStartRefusals)
{
    PkBinder::instance()->mode = PK_BINDER_MODE_BROADCAST;
    Box box;
    answerNextBox(box);
    window->connectToUser(id_of("node.somewhere"));
    EXPECT_TRUE(box.shown);
    EXPECT_EQ(box.title, "Information");
    EXPECT_EQ(box.text, "You can not establish outgoing connection in multichannel mode.");

    PkBinder::instance()->mode = PK_BINDER_MODE_IDLE;
    window->connectToUser(id_of("node.unknown"));
    EXPECT_EQ(app->findWindow<MessageDialog>(nullptr, nullptr), nullptr);
}

// The channel choice runs the main loop: a peer that goes offline meanwhile
// takes its tile, which held the id the connection start was given, with it.
// The start then opens nothing (and reads nothing freed, under ASan), and
// the "Connect" the user pressed is answered with the notice that the
// streamer left the network.
TEST_F(FrontWindowTest, PeerGoneDuringTheChannelChoiceOpensNothingAndIsTold)
{
    const PkXID id = id_of("node.tile.leaving");
    peer_online("node.tile.leaving", "Ada", "Byron", PkConstants::kDirectionBidirectional);
    peer_channels("node.tile.leaving", 4);
    ASSERT_TRUE(pump_until([&] {
        const std::shared_ptr<PkSession> node = PkCenterNotify::instance()->findSession(id);
        return window->findUserTile(id) != nullptr && node && pk_session_channels(*node).size() == 4;
    }));

    bool offlinePosted = false, answered = false;
    Glib::signal_timeout().connect(
        [&] {
            std::shared_ptr<ChannelsDialog> dialog = app->findWindow<ChannelsDialog>(nullptr, nullptr);
            if (!dialog || !dialog->get_visible()) return true;
            if (window->findUserTile(id) != nullptr) {
                if (!offlinePosted) peer_offline("node.tile.leaving");
                offlinePosted = true;
                return true;
            }
            dialog->connectButton->clicked();
            answered = true;
            return false;
        },
        20);
    window->onTileReleased(nullptr, window->findUserTile(id));
    EXPECT_TRUE(answered);
    EXPECT_EQ(app->findWindow<VideoWindow>(nullptr, nullptr), nullptr);
    EXPECT_TRUE(pump_until([&] {
        const std::string text = window->noticeText->get_text();
        return text.find("User 'Ada Byron' disconnected.") == 0 &&
               text.find(". The streamer left the network") != std::string::npos;
    })) << window->noticeText->get_text();
}

// A viewer killed while it watched this node is seen to go only with its
// node, whose leaving comes before the binding's closing could name it:
// the viewing ends then, with the disconnected notice naming the viewer and
// its binding released.
TEST_F(FrontWindowTest, AViewerThatLeavesIsToldAndReleased)
{
    const PkXID id = id_of("node.viewer.killed");
    const PkXID channel = id_of("p2p.bnd.00000000.chnl");
    peer_online("node.viewer.killed", "Grace", "Hopper", PkConstants::kDirectionBidirectional);
    ASSERT_TRUE(pump_until([&] { return window->findUserTile(id) != nullptr; }));
    ASSERT_EQ(pk_binder_add_channel(channel, id, id_of("bnd.seq.0000000000000042"), 2), 0);
    PkBinder::instance()->findChannel(channel)->state = PK_BINDER_CHANNEL_SENT;

    peer_offline("node.viewer.killed");
    ASSERT_TRUE(pump_until([&] { return window->findUserTile(id) == nullptr; }));
    EXPECT_FALSE(PkBinder::instance()->findChannel(channel)) << "the binding is released";
    EXPECT_TRUE(pump_until([&] {
        return window->noticeText->get_text().find("User 'Grace Hopper' disconnected.") == 0;
    })) << window->noticeText->get_text();
}

// A settings file that did not read cleanly is kept aside by the start-up
// save; the end of start-up tells the user what was kept and where, in one
// message box.
TEST_F(FrontWindowTest, DamagedSettingsFileIsToldAtTheEndOfStartUp)
{
    std::string folder = (std::filesystem::temp_directory_path() / "veltrana-front-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    apptest::scratch_root() = folder;
    apptest::publish_data_folder(folder);
    const std::string main = folder + "/veltrana.main.xml";
    const std::string damaged = "<settings><general><user.info.name value=\"Ada\"/></gen eral>";
    apptest::write_file(main, damaged);
    const std::shared_ptr<AppSettingsManager> manager = AppSettingsManager::instance();
    manager->damageTold = false;
    saveAppSettings(loadAppSettings());  // the save of activation

    Box box;
    answerNextBox(box);
    presence(FRONT_PRESENCE_ONLINE);
    ASSERT_TRUE(pump_until([&] { return window->splashBox == nullptr && box.shown; }));
    EXPECT_EQ(box.title, "Settings");
    EXPECT_NE(box.text.raw().find(main + PK_SETTINGS_KEPT_SUFFIX), std::string::npos) << box.text;
    EXPECT_TRUE(apptest::read_file(main + PK_SETTINGS_KEPT_SUFFIX) == damaged);
    EXPECT_FALSE(manager->takeDamage()) << "told once";
}

// The incoming command without an incoming connection tells so.
TEST_F(FrontWindowTest, IncomingWithoutAConnectionTellsSo)
{
    Box box;
    answerNextBox(box);
    window->incomingRightButton->clicked();
    EXPECT_TRUE(box.shown);
    EXPECT_EQ(box.title, "Incoming connection");
    EXPECT_EQ(box.text, "No active incoming connection.");
}

// The engine's texts reach a viewer's disconnection joined by one blank,
// message first, and are emptied by it.
TEST(FrontWindowTexts, JoinedByOneBlankInOrderThenEmptied)
{
    const struct {
        const char *message, *streamer, *viewer, *joined;
    } cases[] = {
        {"Peer left", "", "Decoder lost", "Peer left Decoder lost"},
        {"", "Encoder failed", "", "Encoder failed"},
        {"a", "b", "c", "a b c"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        std::string message = c.message, streamer = c.streamer, viewer = c.viewer;
        EXPECT_EQ(front_join_engine_texts(message, streamer, viewer), c.joined);
        EXPECT_TRUE(message.empty() && streamer.empty() && viewer.empty());
    }
}

// The window's stored texts, written on a worker, are used up by the next
// disconnection.
TEST_F(FrontWindowTest, EngineTextsAreUsedUpByADisconnection)
{
    from_worker([this] {
        window->onMessage("Peer left");
        window->onViewerError("Decoder lost");
    });
    auto bind = std::make_shared<PkMediaBindDescriptor>();
    bind->kind = 1;
    window->showViewerDisconnected(std::make_shared<std::string>("Ada"), bind);
    EXPECT_TRUE(window->lastMessage.empty());
    EXPECT_TRUE(window->lastViewerError.empty());
    EXPECT_TRUE(window->lastStreamerError.empty());
}

// A close of kind 2 is a viewer's end of a binding this node answered, or
// the streamer's end of this node's own viewing, whose channel the playback
// window may have released already. The first is told here; the second is
// the playback window's to tell with its cause, and no notice without one
// comes from here.
// A request told just after this program stood still (stopped, suspended)
// may have waited in the queues for a viewer that has gone since: it is
// answered only once the hold shows its viewer still listed, and dropped
// without a word for one that left or ended it meanwhile.
TEST_F(FrontWindowTest, ARequestToldAfterAStallIsAnsweredOnlyForAViewerStillThere)
{
    const PkXID channel = id_of("p2p.bnd.00000000.chnl");
    const struct {
        const char *purpose;
        const char *node;
        bool leaves;  // its node leaves during the hold
        bool ends;    // its binding is reported closed during the hold
        bool answered;
    } cases[] = {
        {"the viewer's node left", "node.viewer.stale.left", true, false, false},
        {"the viewer ended its request", "node.viewer.stale.ended", false, true, false},
        {"the viewer is still there", "node.viewer.stale.stays", false, false, true},
    };
    pi_stall_watch_start();
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.purpose);
        // The watch's next tick finds the loop 25 s late, as after a SIGCONT.
        const auto stalled = static_cast<int64_t>(core_clock_mono_ms());
        core_clock_test_advance_ms(25000);
        ASSERT_TRUE(pump_until([&] { return pi_stall_watch_longest_ending_after(stalled) >= 25000; }));
        peer_online(c.node, "Grace", "Hopper", PkConstants::kDirectionBidirectional);
        ASSERT_TRUE(pump_until([&] { return window->findUserTile(id_of(c.node)) != nullptr; }));
        auto bind = std::make_shared<PkMediaBindDescriptor>();
        bind->channel = channel;
        bind->peer = id_of(c.node);
        bind->bindSequenceId = id_of("bnd.seq.00000000000000a" + std::to_string(i));
        bind->kind = 2;
        const auto text = std::make_shared<std::string>("Grace Hopper");
        window->showViewerConnected(text, bind, static_cast<int64_t>(core_clock_mono_ms()));
        EXPECT_FALSE(PkBinder::instance()->findChannel(channel)) << "answered before the hold";
        if (c.leaves) {
            peer_offline(c.node);
            ASSERT_TRUE(pump_until([&] { return window->findUserTile(id_of(c.node)) == nullptr; }));
        }
        if (c.ends) window->showViewerDisconnected(text, bind);
        ASSERT_TRUE(pump_until([&] { return window->heldRequests.empty(); }));
        const auto told = [&] { return window->noticeText->get_text().find("User 'Grace Hopper' connected.") == 0; };
        if (c.answered) {
            EXPECT_TRUE(PkBinder::instance()->findChannel(channel));
            EXPECT_TRUE(pump_until(told)) << window->noticeText->get_text();
        } else {
            EXPECT_FALSE(PkBinder::instance()->findChannel(channel));
            // The close that the drop's refusal brings is as quiet.
            if (!c.ends) window->showViewerDisconnected(text, bind);
            for (int pass = 0; pass < 5; pass++) pi_test_iterate_once(0);
            EXPECT_FALSE(told()) << window->noticeText->get_text();
            EXPECT_EQ(window->noticeText->get_text().find("User 'Grace Hopper' disconnected."), std::string::npos);
        }
        EXPECT_TRUE(window->droppedRequests.empty());
        pk_binder_unbind(PkXID(), false);
        if (!c.leaves) peer_offline(c.node);
    }
    pi_stall_watch_stop();
}

TEST_F(FrontWindowTest, OnlyTheViewerOfAnAnsweredBindingIsToldByTheMainWindow)
{
    const PkXID channel = id_of("p2p.bnd.00000000.chnl");
    const struct {
        int32_t ownKind;  // the kind this node bound the channel with; 0 not listed
        const char *peer;
        bool told;
    } cases[] = {
        {2, "Viewer Answered", true},
        {1, "Streamer Watched", false},
        {0, "Streamer Released", false},  // the closed playback window released the channel first
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.peer);
        if (c.ownKind != 0) {
            ASSERT_EQ(pk_binder_add_channel(channel, id_of("node.peer"), id_of("bnd.seq.0000000000000007"), c.ownKind),
                      0);
        }
        auto bind = std::make_shared<PkMediaBindDescriptor>();
        bind->channel = channel;
        bind->kind = 2;
        window->showViewerDisconnected(std::make_shared<std::string>(c.peer), bind);
        EXPECT_FALSE(PkBinder::instance()->findChannel(channel)) << "the binding is released";
        const std::string expected = std::string("User '") + c.peer + "' disconnected.";
        const auto shown = [&] { return window->noticeText->get_text().find(expected) == 0; };
        if (c.told) {
            EXPECT_TRUE(pump_until(shown)) << window->noticeText->get_text();
        } else {
            // The service is known by now: a notice would be on the window
            // when the call returns, and the passes show any that waited.
            for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
            EXPECT_FALSE(shown()) << window->noticeText->get_text();
        }
    }
}

// An environment change acts only for the running capture device of its
// kind, for any device of another kind, and never with changed 0; a match
// during a broadcast clears the broadcast setting.
TEST_F(FrontWindowTest, EnvironmentChangeActsOnlyForTheRunningDevice)
{
    window->audioCaptureId = id_of("mic.running");
    const struct {
        int kind, changed;
        const char *device;
        bool acts;
    } cases[] = {
        {0, 1, "mic.other", false},
        {0, 0, "mic.running", false},
        {0, 1, "mic.running", true},
        {-1, 1, "anything", true},
    };
    for (const auto &c : cases) {
        PkBinder::instance()->mode = PK_BINDER_MODE_BROADCAST;
        PkConfig::instance()->broadcastChannels = 4;
        window->showEnvironmentChanged(std::make_shared<int>(c.kind), std::make_shared<int>(c.changed),
                                       std::make_shared<PkXID>(id_of(c.device)));
        EXPECT_EQ(PkConfig::instance()->broadcastChannels == 0, c.acts) << c.kind << " " << c.device;
    }
    PkConfig::instance()->broadcastChannels = 0;
}

// The theme's colours stack over the earlier ones (the last rule wins), and
// a size crossing into another level relayouts the tiles; a few pixels
// more within the level change nothing.
TEST_F(FrontWindowTest, ThemeAndSizeLevelRestyle)
{
    const auto background = [](Gtk::Widget *widget) {
        GdkRGBA colour{};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_style_context_get_background_color(gtk_widget_get_style_context(widget->gobj()), GTK_STATE_FLAG_NORMAL,
                                               &colour);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return static_cast<unsigned>(colour.red * 255 + 0.5) << 16 | static_cast<unsigned>(colour.green * 255 + 0.5) << 8 |
               static_cast<unsigned>(colour.blue * 255 + 0.5);
    };
    window->onThemeChanged(0);
    EXPECT_EQ(background(window->sideGrid), 0xE4E4E2u);
    EXPECT_EQ(background(window->mainBox), 0xF0F0F0u);
    window->onThemeChanged(1);
    EXPECT_EQ(background(window->sideGrid), 0x101010u);
    EXPECT_EQ(background(window->usersViewport), 0x212121u);

    ASSERT_GE(window->scaler.levels.size(), 3u);
    window->addUserTileWidget(PkXID());
    FrontWindowUser *tile = tiles()[0];
    const AppSize from = window->scaler.currentLevel;
    const AppSize to = window->scaler.levels[2] == from ? window->scaler.levels[0] : window->scaler.levels[2];
    Gtk::Allocation allocation(0, 0, static_cast<int>(to.width), static_cast<int>(to.height));
    window->onSizeAllocate(allocation);
    int width = 0, height = 0;
    tile->overlay->get_size_request(width, height);
    EXPECT_EQ(height, FrontTileGeometry::of(to).tile);

    Gtk::Allocation wider(0, 0, static_cast<int>(to.width) + 3, static_cast<int>(to.height));
    tile->overlay->set_size_request(1, 1);
    window->onSizeAllocate(wider);
    tile->overlay->get_size_request(width, height);
    EXPECT_EQ(height, 1);
}

// Where the desktop has no notification service, a balloon's text shows in
// the main window's notice line (plain text, as a peer named it) and goes
// after the balloon's time; once the window is hidden it takes none.
TEST_F(FrontWindowTest, BalloonsShowInTheNoticeLine)
{
    ASSERT_NE(window->noticeRevealer, nullptr);
    EXPECT_FALSE(window->noticeRevealer->get_reveal_child());
    PiMenu::instance()->showBalloon("Information", "User '<b>Lab</b>' is busy. Source: Main channel");
    EXPECT_TRUE(window->noticeRevealer->get_reveal_child());
    EXPECT_EQ(window->noticeTitle->get_text(), "Information");
    EXPECT_EQ(window->noticeText->get_text(), "User '<b>Lab</b>' is busy. Source: Main channel");
    EXPECT_TRUE(pump_until([&] { return !window->noticeRevealer->get_reveal_child(); }))
        << "the notice goes after the balloon's time";

    window->hide();
    PiMenu::instance()->showBalloon("Later", "after the window");
    EXPECT_FALSE(window->noticeRevealer->get_reveal_child());
    EXPECT_EQ(window->noticeTitle->get_text(), "Information");
    PiMenu::instance()->removeIcon(PiMenu::instance()->guid);
}

// Hiding the main window stops its timers, clears its tiles and drops it
// from the window list.
TEST_F(FrontWindowTest, HideTakesTheWindowDown)
{
    window->addUserTileWidget(PkXID());
    window->hide();
    EXPECT_FALSE(window->startupTimer.connected());
    EXPECT_TRUE(tiles().empty());
    EXPECT_EQ(app->findWindow<FrontWindow>(nullptr, nullptr), nullptr);
}

}  // namespace
