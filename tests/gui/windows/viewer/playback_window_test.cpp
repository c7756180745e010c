// The playback window on the private Xvfb with a running engine node: the
// peer is a node the notification centre learnt from a relayed event, the
// bind and unbind commands are read back from the engine's command topic,
// and the engine's events reach the window through its listener
// operations with real payload records. The placement and size steps are
// checked as the plain functions they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/names.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/records.h"
#include "engine/relay.h"
#include "gui/services/centre_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/key_press.h"
#include "gui/toolkit/window_fixtures.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "services/pump.h"
#include "toolkit/main_loop.h"
#include "toolkit/tray.h"
#include "windows/info/message_dialog.h"
#include "windows/viewer/bcsh_window.h"
#include "windows/viewer/playback_window.h"
#include "windows/viewer/playback_window_parts.h"
#include "windows/viewer/statistic_window.h"
#include "wait.h"

// Xlib last: its macros clash with gtkmm names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using namespace centre_support;

// The centre's node, with a configuration folder of the program's own.
class EngineEnvironment : public CentreEnvironment {
public:
    void SetUp() override
    {
        static char folder[] = "/tmp/playback-test-XXXXXX";
        if (mkdtemp(folder) != nullptr) setenv("XDG_CONFIG_HOME", folder, 1);
        CentreEnvironment::SetUp();
    }
};

const ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

PkXID id_of(const std::string &text) { return PkXID(name_of(text)); }

bool contains(const Glib::ustring &text, const char *part) { return text.raw().find(part) != std::string::npos; }

// The bind commands posted for one peer, as the engine's command topic
// carries them (commands of earlier tests name other peers).
class Commands {
public:
    explicit Commands(const std::string &peerName) : peer(id_of(peerName))
    {
        topic = name_of(ENGINE_COMMAND_TOPIC);
        CoreTopicSubscription subscription = {onMessage, {this, nullptr}};
        key = core_topic_subscribe(&topic, &subscription);
    }
    ~Commands() { core_topic_unsubscribe(&topic, key); }
    std::vector<EngineBindRecord> take(uint32_t code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<EngineBindRecord> out;
        for (const auto &m : messages)
            if (m.first == code && PkXID(m.second.desc.peerNode) == peer) out.push_back(m.second);
        return out;
    }

private:
    static CoreResult onMessage(const CoreQueueEntry *message, void **user)
    {
        auto *self = static_cast<Commands *>(user[0]);
        if (message->type != ENGINE_CMD_CONNECT && message->type != ENGINE_CMD_DISCONNECT) return CORE_OK;
        EngineBindRecord record{};
        if (message->data != nullptr && message->length >= sizeof(record)) memcpy(&record, message->data, sizeof(record));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->messages.emplace_back(message->type, record);
        return CORE_OK;
    }
    PkXID peer;
    CoreName topic{};
    uint64_t key = 0;
    std::mutex mutex;
    std::vector<std::pair<uint32_t, EngineBindRecord>> messages;
};

// A relayed bind report of the engine, as the peer relay posts it, on its
// way through the event pump and the centre.
void post_bind_report(uint32_t code, const std::string &node, const PkXID &channel, uint32_t kind)
{
    EngineBindRecord record{};
    record.kind = kind;
    record.desc.channel = channel.toName();
    record.desc.peerNode = name_of(node);
    ASSERT_NE(engine_post_event(code, &record, sizeof(record)), 0u);
}

void post_node_address(uint32_t code, const std::string &node)
{
    EnginePeerRecord record{};
    record.nodeId = name_of(node);
    record.sessionName = name_of(node + ".ssn");
    ASSERT_NE(engine_post_event(code, &record, sizeof(record)), 0u);
}

PkMediaStreamDescriptor video_stream(int32_t features)
{
    PkMediaStreamDescriptor stream;
    CoreName name;
    engine_stream_name_make(&name, 0, 1, 0);
    stream.streamName = PkXID(name);
    stream.direction = 1;
    stream.features = features;
    return stream;
}

class PlaybackWindowTest : public PiWindowTest {
protected:
    void SetUp() override
    {
        PiWindowTest::SetUp();
        if (IsSkipped()) return;
        PkConfig::instance()->pipelineOptions.fill(0);
        memset(PkConfig::instance()->nodeKey.key, 0, PK_XID_SIZE);
        peer = "node.peer." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        peer.resize(std::min<size_t>(peer.size(), 31));
        post_node_ready(peer, "peer.user");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pump_until([&] { return session() != nullptr; }));
    }
    void TearDown() override
    {
        if (window) {
            window->hide();
            window.reset();
        }
        releaseWindows();
        pk_binder_unbind(PkXID(), false);
    }

    std::shared_ptr<PkSession> session() { return PkCenterNotify::instance()->findSession(id_of(peer)); }

    // A playback window for the test's peer, started as the main window starts it.
    int open(const std::string &peerName, const std::string &channel = "p2p.bnd.00000000.chnl")
    {
        window = PiApplication::createWindow<VideoWindow>(gtkApp, nullptr);
        if (!window) return -2;
        window->channelId = id_of(channel);
        window->peerId = id_of(peerName);
        return PiApplication::showWindow<VideoWindow>(gtkApp, window);
    }

    PkMediaBindDescriptor bind(const std::string &text = "")
    {
        PkMediaBindDescriptor descriptor;
        descriptor.channel = window->channelId;
        descriptor.peer = window->peerId;
        descriptor.kind = 1;
        descriptor.sourceName = text;
        return descriptor;
    }

    // An ending's engine report: a bind report (kind 2 the streamer's
    // unbind, 1 this node's or the session's end) or a node event.
    struct EndReport {
        uint32_t code;
        uint32_t kind;
    };

    // A node of its own, online with an address, as the centre lists one.
    void meet(const std::string &node)
    {
        post_node_ready(node, "peer.user");
        post_node_address(ENGINE_EVT_NODE_ONLINE, node);
        ASSERT_TRUE(pump_until([&] {
            const std::shared_ptr<PkSession> found = PkCenterNotify::instance()->findSession(id_of(node));
            return found && !pk_session_addresses(*found).empty();
        }));
    }

    // The open window told bound to the node, its video playing.
    void play(const std::string &node)
    {
        window->onBindState(PkCenterNotify::instance()->findSession(id_of(node)).get(), bind());
        window->onStreamStarted(video_stream(PK_PLAYBACK_SCALABLE));
        PkMediaChannelInfo flowing;
        flowing.receivedVideo.bytes = 40000;
        window->onChannelInfo(flowing);
        drain();
        ASSERT_EQ(window->playbackState, PK_PLAYBACK_PLAYING);
    }

    void post_ends(const std::vector<EndReport> &ends, const std::string &node)
    {
        for (const EndReport &report : ends) {
            if (report.code == ENGINE_EVT_NODE_OFFLINE)
                post_node_address(ENGINE_EVT_NODE_OFFLINE, node);
            else
                post_bind_report(report.code, node, window->channelId, report.kind);
        }
    }

    // Runs the main loop until the posted handlers of the calls so far ran.
    void drain()
    {
        bool ran = false;
        Glib::MainContext::get_default()->invoke([&] {
            ran = true;
            return false;
        });
        pump_until([&] { return ran; });
        for (int i = 0; i < 3; i++) pi_test_iterate_once(0);
    }

    bool visible(Gtk::Widget *widget) { return widget->get_visible(); }

    std::string peer;
    std::shared_ptr<VideoWindow> window;
};

// ---- the plain computations ---------------------------------------------------------------

TEST(PlaybackPlacement, ScalingPipelineModes)
{
    const struct {
        int32_t aspect, scale, rotation;
        uint32_t vw, vh;
        double x, y;
    } cases[] = {
        {0, 0, 0, 1920, 1080, 1.0, 1.0},          // Default, No scale
        {1, 0, 0, 1920, 1080, 1.0, 1.0},          // Stretch
        {7, 0, 0, 1920, 1080, 0.75, 1.0},         // 4:3 fits 960 x 720
        {0, 4, 0, 1920, 1080, 1.5, 1.5},          // 100%
        {0, 12, 0, 1920, 1080, 0.75, 0.75},       // 50%
        {7, 1, 0, 1920, 1080, 1.0, 1280.0 / 960}, // 4:3 cropped covers 1280 x 960
        {0, 4, 2, 1080, 1920, 1.5, 1.5},          // a quarter turn counts as 1920 x 1080
        {7, 2, 0, 1920, 1080, 1.0, 1280.0 / 960}, // Horizontally
        {7, 3, 0, 1920, 1080, 0.75, 1.0},         // Vertically
    };
    for (const auto &c : cases) {
        PkPlacementInput in;
        in.features = PK_PLAYBACK_SCALABLE | PK_PLAYBACK_FORCE_ASPECT;
        in.videoMode = {c.vw, c.vh, 60, 1};
        in.rotation = c.rotation;
        in.aspectMode = c.aspect;
        in.scaleMode = c.scale;
        in.areaWidth = 1280;
        in.areaHeight = 720;
        const PkVideoPlacement out = VideoWindow::computePlacement(in);
        SCOPED_TRACE(testing::Message() << "aspect " << c.aspect << " scale " << c.scale);
        EXPECT_TRUE(out.sendScale);
        EXPECT_TRUE(out.sendForce);
        EXPECT_FALSE(out.force);
        EXPECT_DOUBLE_EQ(out.scaleX, c.x);
        EXPECT_DOUBLE_EQ(out.scaleY, c.y);
    }
}

TEST(PlaybackPlacement, AspectPipelineAndUnknownSizes)
{
    PkPlacementInput in;
    in.features = PK_PLAYBACK_ASPECT | PK_PLAYBACK_FORCE_ASPECT;
    in.videoMode = {1920, 1080, 30, 1};
    in.areaWidth = 1280;
    in.areaHeight = 720;
    PkVideoPlacement out = VideoWindow::computePlacement(in);  // Default: the sink keeps the ratio
    EXPECT_TRUE(out.sendForce && out.force && out.placeView);
    EXPECT_EQ(out.viewWidth, 1280);
    in.aspectMode = 7;  // 4:3: the area is sized and centred
    out = VideoWindow::computePlacement(in);
    EXPECT_TRUE(out.sendForce && !out.force && !out.sendScale);
    EXPECT_EQ(out.viewX, 160);
    EXPECT_EQ(out.viewWidth, 960);
    EXPECT_EQ(out.viewHeight, 720);
    in.features = 0;
    EXPECT_TRUE(VideoWindow::computePlacement(in).fillView);

    // No size yet, or an empty area: nothing to divide by, nothing sent.
    in.features = PK_PLAYBACK_SCALABLE;
    in.videoMode = {};
    out = VideoWindow::computePlacement(in);
    EXPECT_FALSE(out.sendScale || out.sendForce || out.placeView);
    in.videoMode = {1920, 1080, 30, 1};
    in.areaWidth = 0;
    EXPECT_FALSE(VideoWindow::computePlacement(in).sendScale);
}

TEST(PlaybackModes, LabelsAndCycles)
{
    EXPECT_EQ(VideoWindow::aspectLabelOf(0), "Default");
    EXPECT_EQ(VideoWindow::aspectLabelOf(1), "Stretch");
    EXPECT_EQ(VideoWindow::aspectLabelOf(2), "16:9");
    EXPECT_EQ(VideoWindow::aspectLabelOf(9), "3:2");
    EXPECT_EQ(VideoWindow::aspectLabelOf(42), "Default");
    EXPECT_EQ(VideoWindow::scaleLabelOf(0), "No scale");
    EXPECT_EQ(VideoWindow::scaleLabelOf(3), "Vertically");
    EXPECT_EQ(VideoWindow::scaleLabelOf(4), "100%");
    EXPECT_EQ(VideoWindow::scaleLabelOf(10), "400%");
    EXPECT_EQ(VideoWindow::scaleLabelOf(11), "25%");
    EXPECT_EQ(VideoWindow::scaleLabelOf(99), "100%");
    uint32_t f = 0, g = 0;
    VideoWindow::aspectRatio(42, 1920, 1080, 800, 600, f, g);
    EXPECT_EQ(f, 1u);
    EXPECT_EQ(g, 1u);
}

TEST(PlaybackStyle, SizesOfSteps)
{
    const struct {
        uint32_t w, h;
        double dpi;
        uint32_t bar, button, icon, font, avatar, logo, spacing;
    } cases[] = {
        {854, 480, 96, 86, 28, 26, 14, 144, 96, 19},
        {854, 480, 144, 86, 28, 26, 21, 144, 96, 19},
        {533, 300, 0, 64, 21, 19, 10, 90, 66, 16},
        {1244, 700, 96, 112, 37, 35, 18, 210, 96, 28},
    };
    for (const auto &c : cases) {
        const PkPlaybackStyleSizes s = VideoWindow::styleSizes(c.w, c.h, c.dpi);
        SCOPED_TRACE(c.h);
        EXPECT_EQ(s.barHeight, c.bar);
        EXPECT_EQ(s.buttonSide, c.button);
        EXPECT_EQ(s.iconSide, c.icon);
        EXPECT_EQ(s.labelFontPx, c.font);
        EXPECT_EQ(s.avatarSide, c.avatar);
        EXPECT_EQ(s.logoWidth, c.logo);
        EXPECT_EQ(s.logoSpacing, c.spacing);
    }
}

// ---- the window ---------------------------------------------------------------------------

TEST_F(PlaybackWindowTest, RunBindsAndFollowsTheStates)
{
    Commands commands(peer);
    ASSERT_EQ(open(peer), 0);
    ASSERT_TRUE(pump_until([&] { return commands.take(ENGINE_CMD_CONNECT).size() == 1; }));
    const EngineBindRecord connect = commands.take(ENGINE_CMD_CONNECT)[0];
    EXPECT_EQ(connect.kind, 1u);
    EXPECT_EQ(PkXID(connect.desc.channel), window->channelId);
    EXPECT_EQ(PkXID(connect.desc.peerNode), window->peerId);
    EXPECT_EQ(pk_id_to_printable(PkXID(connect.desc.bindSequence)).substr(0, 8), "bnd.seq.");
    EXPECT_EQ(window->connect_status->get_text(), "Connecting...");
    EXPECT_EQ(window->source_label->get_text(), "Source: Main channel");
    EXPECT_TRUE(window->barsHidden);

    // An audio stream changes nothing, before the binding progressed or
    // after it; the video stream plays.
    PkMediaStreamDescriptor audio = video_stream(PK_PLAYBACK_SCALABLE);
    CoreName audioName;
    engine_stream_name_make(&audioName, 0, 0, 0);
    audio.streamName = PkXID(audioName);
    window->onStreamStarted(audio);
    drain();
    EXPECT_EQ(window->playbackState, PK_PLAYBACK_CONNECTING);

    window->onBindState(session().get(), bind("Screen 1"));
    drain();
    EXPECT_EQ(window->playbackState, PK_PLAYBACK_BUFFERING);
    EXPECT_EQ(window->connect_status->get_text(), "Buffering...");
    EXPECT_TRUE(contains(window->user_name_label->get_text(), " / Screen 1")) << window->user_name_label->get_text();

    window->onStreamStarted(audio);
    drain();
    EXPECT_EQ(window->playbackState, PK_PLAYBACK_BUFFERING);
    window->onStreamStarted(video_stream(PK_PLAYBACK_SCALABLE | PK_PLAYBACK_ADJUSTABLE));
    drain();
    EXPECT_EQ(window->playbackState, PK_PLAYBACK_PLAYING);
    EXPECT_FALSE(visible(window->logo_overlay));
    EXPECT_TRUE(visible(window->screen_box));
    EXPECT_TRUE(visible(window->aspect_box));
    EXPECT_TRUE(visible(window->zoom_box));
    EXPECT_TRUE(visible(window->bcsh_box));
    EXPECT_TRUE(contains(window->get_title(), " / Default / No scale")) << window->get_title();

    // Closing while playing: Disconnecting, one unbind, the window stays
    // until the engine reports the binding closed.
    window->close();
    drain();
    EXPECT_EQ(window->connect_status->get_text(), "Disconnecting...");
    EXPECT_FALSE(visible(window->screen_box));
    EXPECT_TRUE(visible(window->logo_overlay));
    ASSERT_TRUE(pump_until([&] { return commands.take(ENGINE_CMD_DISCONNECT).size() == 1; }));
    window->close();
    drain();
    EXPECT_EQ(commands.take(ENGINE_CMD_DISCONNECT).size(), 1u);
    EXPECT_TRUE(window->get_visible());

    window->onBindClosed(session().get(), bind());
    ASSERT_TRUE(pump_until([&] { return !window->get_visible(); }));
    EXPECT_FALSE(app->findWindow<VideoWindow>(nullptr, nullptr));
}

// The video sink draws from a thread and an X connection of its own: the
// window it is handed must exist on the server by then, though the main
// loop has not run since the window was made native.
TEST_F(PlaybackWindowTest, TheVideoWindowExistsOnTheServerWhenItIsHandedOver)
{
    ASSERT_EQ(open(peer), 0);
    const Glib::RefPtr<Gdk::Window> video = window->video_view->get_window();
    ASSERT_TRUE(video);
    ASSERT_TRUE(video->has_native());
    Display *other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XWindowAttributes attributes{};
    const Status found = XGetWindowAttributes(other, gdk_x11_window_get_xid(video->gobj()), &attributes);
    XCloseDisplay(other);
    EXPECT_NE(found, 0) << "the window is not on the server yet";
}

TEST_F(PlaybackWindowTest, CloseWhileConnectingKeepsTheStatus)
{
    Commands commands(peer);
    ASSERT_EQ(open(peer), 0);
    window->close();
    drain();
    EXPECT_EQ(window->connect_status->get_text(), "Connecting...");
    ASSERT_TRUE(pump_until([&] { return commands.take(ENGINE_CMD_DISCONNECT).size() == 1; }));
    EXPECT_TRUE(window->get_visible());
    // Events for another node do not end the session; the peer leaving does.
    PkSession stranger(id_of("someone.else"), id_of("someone"));
    window->onNodeOffline(&stranger);
    drain();
    EXPECT_TRUE(window->get_visible());
    window->onNodeOffline(session().get());
    ASSERT_TRUE(pump_until([&] { return !window->get_visible(); }));
}

// Without the peer in the node list the session cannot start, and the
// window must not stay open waiting for an engine report that never comes.
TEST_F(PlaybackWindowTest, UnknownPeerClosesTheWindow)
{
    EXPECT_EQ(open("node.nobody"), -1);
    drain();
    EXPECT_FALSE(window->get_visible());
    EXPECT_FALSE(app->findWindow<VideoWindow>(nullptr, nullptr));
}

// The notices the program shows as balloons: the fixture's bus has no
// notification service.
struct Balloons : IPiBalloonView {
    void showBalloonNotice(const std::string &title, const std::string &text) override
    {
        shown.emplace_back(title, text);
    }
    std::vector<std::pair<std::string, std::string>> shown;
};

TEST_F(PlaybackWindowTest, FailedBindingsAreRetriedUntilTheDeadline)
{
    Commands commands(peer);
    ASSERT_EQ(open(peer), 0);
    ASSERT_TRUE(pump_until([&] { return commands.take(ENGINE_CMD_CONNECT).size() == 1; }));
    // The window's retries run for ten seconds from its opening, which a
    // loaded machine can spend opening it: the retry is counted from the bind.
    window->reconnectDeadline = static_cast<int64_t>(core_clock_mono_ms()) + PK_RECONNECT_WINDOW_MS;
    window->onBindFailed(session().get(), bind());
    ASSERT_TRUE(pump_until([&] { return commands.take(ENGINE_CMD_CONNECT).size() == 2; }));
    const auto connects = commands.take(ENGINE_CMD_CONNECT);
    EXPECT_NE(PkXID(connects[0].desc.bindSequence), PkXID(connects[1].desc.bindSequence));
    EXPECT_GE(commands.take(ENGINE_CMD_DISCONNECT).size(), 1u);
    EXPECT_TRUE(window->get_visible());

    // Closed while a retry waits: no new binding, and the window goes.
    window->onBindFailed(session().get(), bind());
    drain();
    window->close();
    drain();
    EXPECT_FALSE(window->get_visible());
    EXPECT_FALSE(window->retryTimer.connected());
    EXPECT_EQ(commands.take(ENGINE_CMD_CONNECT).size(), 2u);
}

TEST_F(PlaybackWindowTest, FailureAfterTheDeadlineHidesTheWindow)
{
    auto balloons = std::make_shared<Balloons>();
    PiMenu::instance()->setView(balloons);
    ASSERT_EQ(open(peer), 0);
    core_clock_test_advance_ms(PK_RECONNECT_WINDOW_MS);
    window->onBindFailed(session().get(), bind());
    ASSERT_TRUE(pump_until([&] { return !window->get_visible(); }));
    // Not without a word: every try was turned away.
    ASSERT_TRUE(pump_until([&] { return !balloons->shown.empty(); }));
    EXPECT_TRUE(contains(balloons->shown.back().second, "The streamer refused the connection"))
        << balloons->shown.back().second;
    PiMenu::instance()->setView({});
}

// The bind sequence number has bit 63 inverted when the local node id is
// the greater one.
TEST_F(PlaybackWindowTest, BindSequenceOrderBit)
{
    for (const uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
        memset(PkConfig::instance()->nodeKey.key, fill, PK_XID_SIZE);
        Commands commands(peer);
        ASSERT_EQ(open(peer), 0);
        ASSERT_TRUE(pump_until([&] { return commands.take(ENGINE_CMD_CONNECT).size() == 1; }));
        const std::string text = pk_id_to_printable(PkXID(commands.take(ENGINE_CMD_CONNECT)[0].desc.bindSequence));
        ASSERT_EQ(text.size(), 24u);
        const uint64_t n = std::stoull(text.substr(8), nullptr, 16);
        EXPECT_EQ((n >> 63) != 0, fill == 0xFF) << text;
        window->hide();
        window.reset();
        pk_binder_unbind(PkXID(), false);
        drain();
    }
}

TEST_F(PlaybackWindowTest, ChannelReportTextsAndSizeStep)
{
    ASSERT_EQ(open(peer), 0);
    PkMediaChannelInfo info;
    info.receivedVideo.mode2 = {1080, 1920, 60, 1};
    info.receivedVideo.securityFlags = 3;
    info.receivedVideo.bytes = 1000000;
    info.receivedAudio.bytes = 500000;
    info.elapsedMs = (25 * 3600 + 61) * 1000ull;
    window->onChannelInfo(info);
    drain();
    EXPECT_EQ(window->resolution_label->get_text(), "Resolution: 1920x1080@60 Hz");
    EXPECT_EQ(window->encryption_label->get_text(), "Encryption: AES-256");
    EXPECT_EQ(window->bitrate_label->get_text(), "Bitrate: 1.50 Mbit/sec");
    EXPECT_EQ(window->connected_label->get_text(), "Connected time: 01:01:01");
    // The first complete mode fixes the steps: the compact reference is 480
    // wide in the stream's landscape ratio; a later report keeps it.
    EXPECT_EQ(window->videoMode.width, 1080u);
    EXPECT_EQ(window->scaler.compactLevel.width, 480u);
    EXPECT_EQ(window->scaler.compactLevel.height, 270u);
    info.receivedVideo.mode2 = {640, 480, 30, 1};
    window->onChannelInfo(info);
    drain();
    EXPECT_EQ(window->videoMode.width, 1080u);
    EXPECT_EQ(window->resolution_label->get_text(), "Resolution: 640x480@30 Hz");
}

// The video stream's start and the binding's progress are told from
// different threads: a start told first waits in Connecting and plays as
// soon as the binding is told, rather than leaving the viewer on
// "Buffering..." with the picture running behind it.
TEST_F(PlaybackWindowTest, AVideoStartToldBeforeTheBindingPlaysOnceTheBindingIsTold)
{
    Commands commands(peer);
    ASSERT_EQ(open(peer), 0);
    window->onStreamStarted(video_stream(PK_PLAYBACK_SCALABLE));
    drain();
    EXPECT_EQ(window->playbackState, PK_PLAYBACK_CONNECTING);
    EXPECT_EQ(window->connect_status->get_text(), "Connecting...");

    window->onBindState(session().get(), bind("Screen 1"));
    drain();
    EXPECT_EQ(window->playbackState, PK_PLAYBACK_PLAYING);
    EXPECT_FALSE(visible(window->logo_overlay));
    EXPECT_TRUE(visible(window->screen_box));
}

// A playing stream that goes silent (a streamer gone, a link down) shows the
// waiting screen rather than a frozen picture; data flowing again brings the
// picture back by itself, with no new binding.
TEST_F(PlaybackWindowTest, ASilentStreamIsShownInterruptedUntilDataFlowsAgain)
{
    Commands commands(peer);
    ASSERT_EQ(open(peer), 0);
    window->onBindState(session().get(), bind());
    window->onStreamStarted(video_stream(PK_PLAYBACK_SCALABLE));
    drain();
    ASSERT_EQ(window->playbackState, PK_PLAYBACK_PLAYING);
    ASSERT_FALSE(visible(window->logo_overlay));

    PkMediaChannelInfo flowing;
    flowing.receivedVideo.bytes = 40000;
    PkMediaChannelInfo silent;
    window->onChannelInfo(flowing);
    drain();
    EXPECT_FALSE(visible(window->logo_overlay));

    // The last data is long past: the bar timer's next round says so.
    window->lastDataMs = pk_playback_now_ms() - PK_INTERRUPTED_AFTER_MS - 1;
    ASSERT_TRUE(pump_until([&] { return visible(window->logo_overlay); }));
    EXPECT_EQ(window->connect_status->get_text(), "Buffering...");
    EXPECT_FALSE(visible(window->screen_box));
    EXPECT_EQ(window->playbackState, PK_PLAYBACK_PLAYING);
    window->onChannelInfo(silent);
    drain();
    EXPECT_TRUE(visible(window->logo_overlay));

    window->onChannelInfo(flowing);
    drain();
    EXPECT_FALSE(visible(window->logo_overlay));
    EXPECT_TRUE(visible(window->screen_box));
    EXPECT_TRUE(commands.take(ENGINE_CMD_DISCONNECT).empty());
    EXPECT_EQ(commands.take(ENGINE_CMD_CONNECT).size(), 1u) << "the picture came back without a new binding";
}

TEST_F(PlaybackWindowTest, KeysButtonsAndBars)
{
    ASSERT_EQ(open(peer), 0);
    window->onBindState(session().get(), bind());
    window->onStreamStarted(video_stream(PK_PLAYBACK_FORCE_ASPECT));
    drain();
    ASSERT_EQ(window->playbackState, PK_PLAYBACK_PLAYING);
    EXPECT_TRUE(visible(window->screen_box));
    EXPECT_FALSE(visible(window->aspect_box));
    EXPECT_FALSE(visible(window->zoom_box));

    auto key = [&](guint keyval) {
        GdkEventKey event{};
        event.type = GDK_KEY_PRESS;
        event.keyval = keyval;
        return window->onKeyPress(&event);
    };
    // Only the force-aspect bit: a, z and p do nothing.
    EXPECT_FALSE(key(GDK_KEY_a));
    EXPECT_FALSE(key(GDK_KEY_z));
    EXPECT_EQ(window->aspectMode, 0);
    EXPECT_EQ(window->scaleMode, 0);
    // Escape outside full screen does nothing, not even the bars.
    ASSERT_TRUE(window->barsHidden);
    key(GDK_KEY_Escape);
    EXPECT_TRUE(window->barsHidden);
    EXPECT_FALSE(window->fullscreen);
    key(GDK_KEY_f);
    EXPECT_TRUE(window->fullscreen);
    EXPECT_FALSE(window->barsHidden);
    key(GDK_KEY_F);
    EXPECT_TRUE(window->fullscreen);
    key(GDK_KEY_Escape);
    EXPECT_FALSE(window->fullscreen);

    // The scaling pipeline: ten aspect clicks and fourteen scale clicks
    // come back to the first mode; the tooltip shows the mode on entering.
    window->features = PK_PLAYBACK_SCALABLE;
    for (int i = 0; i < 3; i++) window->aspect_button->clicked();
    EXPECT_EQ(window->aspectMode, 3);
    EXPECT_TRUE(contains(window->get_title(), "16:10")) << window->get_title();
    window->onBarEnter(nullptr, window->aspect_button);
    EXPECT_EQ(window->main_overlay->get_tooltip_markup(), "Aspect ratio (a)\n16:10");
    window->onBarLeave(nullptr);
    EXPECT_FALSE(window->main_overlay->get_has_tooltip());
    for (int i = 0; i < 7; i++) key(GDK_KEY_a);
    EXPECT_EQ(window->aspectMode, 0);
    for (int i = 0; i < 4; i++) window->zoom_button->clicked();
    EXPECT_EQ(window->scaleLabel(), "100%");
    for (int i = 0; i < 10; i++) key(GDK_KEY_Z);
    EXPECT_EQ(window->scaleMode, 0);

    // A double press of button 3 does not toggle full screen.
    GdkEventButton press{};
    press.type = GDK_2BUTTON_PRESS;
    press.button = 3;
    window->onButtonPress(&press);
    EXPECT_FALSE(window->fullscreen);
    press.button = 1;
    window->onButtonPress(&press);
    EXPECT_TRUE(window->fullscreen);

    // The bars go at the first tick after the deadline, and with them the
    // pointer when it is inside the window.
    window->noteActivity();
    EXPECT_FALSE(window->barsHidden);
    window->pointerInside = true;
    core_clock_test_advance_ms(PK_BAR_HIDE_MS + 1);
    ASSERT_TRUE(pump_until([&] { return window->barsHidden; }));
    pump_until([&] { return window->cursorHidden; });
    EXPECT_TRUE(window->cursorHidden);
    GdkEventMotion motion{};
    window->onMotionNotify(&motion);
    EXPECT_FALSE(window->cursorHidden);
}

// Control+W closes the window through the delete event its title bar's
// close sends, from full screen too: Disconnecting, one unbind, and the
// window goes when the engine reports the binding closed. Escape only
// leaves full screen there, and W without Control, or with Shift as well,
// is no shortcut. The keys come through GTK's event dispatch, as typed.
TEST_F(PlaybackWindowTest, ControlWClosesAsTheTitleBarsCloseDoes)
{
    Commands commands(peer);
    ASSERT_EQ(open(peer), 0);
    ASSERT_TRUE(pump_until([&] { return commands.take(ENGINE_CMD_CONNECT).size() == 1; }));
    ASSERT_NO_FATAL_FAILURE(play(peer));
    // The window's own delete handler stops the signal, so the deletes are
    // counted where every event enters the window, before it.
    int deletes = 0;
    window->signal_event().connect(
        [&deletes](GdkEvent *event) {
            if (event->type == GDK_DELETE) deletes++;
            return false;
        },
        false);

    pi_test_press_key(*window, GDK_KEY_f);
    ASSERT_TRUE(window->fullscreen);
    pi_test_press_key(*window, GDK_KEY_Escape);
    EXPECT_FALSE(window->fullscreen);
    pi_test_press_key(*window, GDK_KEY_w);
    pi_test_press_key(*window, GDK_KEY_W, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    drain();
    EXPECT_EQ(deletes, 0);
    EXPECT_FALSE(window->userClosing);
    EXPECT_EQ(window->playbackState, PK_PLAYBACK_PLAYING);

    pi_test_press_key(*window, GDK_KEY_f);
    ASSERT_TRUE(window->fullscreen);
    pi_test_press_key(*window, GDK_KEY_w, GDK_CONTROL_MASK);
    ASSERT_TRUE(pump_until([&] { return deletes == 1; }));
    drain();
    EXPECT_TRUE(window->userClosing);
    EXPECT_EQ(window->connect_status->get_text(), "Disconnecting...");
    ASSERT_TRUE(pump_until([&] { return commands.take(ENGINE_CMD_DISCONNECT).size() == 1; }));
    EXPECT_TRUE(window->get_visible());
    window->onBindClosed(session().get(), bind());
    ASSERT_TRUE(pump_until([&] { return !window->get_visible(); }));
    EXPECT_EQ(deletes, 1);
    EXPECT_FALSE(app->findWindow<VideoWindow>(nullptr, nullptr));
}

// Sizes: at or below the compact reference the bars and the waiting
// screen's pictures and texts go; growing past it brings them back. A new
// size step restyles once, sizes within one step do not.
TEST_F(PlaybackWindowTest, SizeStepsAndTheCompactRule)
{
    ASSERT_EQ(open(peer), 0);
    PkMediaChannelInfo info;
    info.receivedVideo.mode2 = {1920, 1080, 30, 1};
    window->onChannelInfo(info);
    drain();
    const AppSize reference = window->scaler.compactLevel;
    ASSERT_TRUE(reference.valid());
    auto resizeTo = [&](int w, int h) {
        window->resize(w, h);
        return pump_until([&] {
            return window->get_allocated_width() == w && window->get_allocated_height() == h;
        });
    };
    window->noteActivity();
    ASSERT_TRUE(resizeTo(static_cast<int>(reference.width) - 20, static_cast<int>(reference.height) - 10));
    EXPECT_TRUE(window->barsHidden);
    EXPECT_FALSE(visible(window->avatar_image));
    EXPECT_FALSE(visible(window->connect_status));

    const std::vector<AppSize> levels = window->scaler.levels;
    ASSERT_GE(levels.size(), 4u);
    ASSERT_TRUE(resizeTo(static_cast<int>(levels[3].width), static_cast<int>(levels[3].height)));
    EXPECT_TRUE(visible(window->avatar_image));
    EXPECT_TRUE(visible(window->connect_status));
    const uint32_t restyles = window->restyleCount;
    ASSERT_TRUE(resizeTo(static_cast<int>(levels[3].width) + 4, static_cast<int>(levels[3].height) + 2));
    EXPECT_EQ(window->restyleCount, restyles);
    ASSERT_TRUE(resizeTo(static_cast<int>(levels[2].width), static_cast<int>(levels[2].height)));
    EXPECT_EQ(window->restyleCount, restyles + 1);
}

// The picture and info keys open one picture adjustment window and one
// statistics window; hiding the playback window hides both.
TEST_F(PlaybackWindowTest, PictureAndInfoWindowsFollowThePlaybackWindow)
{
    ASSERT_EQ(open(peer), 0);
    window->features = PK_PLAYBACK_ADJUSTABLE;
    GdkEventKey event{};
    event.type = GDK_KEY_PRESS;
    for (guint keyval : {GDK_KEY_p, GDK_KEY_P, GDK_KEY_i, GDK_KEY_I}) {
        event.keyval = keyval;
        window->onKeyPress(&event);
        drain();
    }
    size_t pictures = 0, statistics = 0;
    app->forEachWindow<BCSHWindow>([&](std::shared_ptr<BCSHWindow>) { pictures++; });
    app->forEachWindow<StatisticWindow>([&](std::shared_ptr<StatisticWindow>) { statistics++; });
    EXPECT_EQ(pictures, 1u);
    EXPECT_EQ(statistics, 1u);
    window->hide();
    drain();
    EXPECT_FALSE(app->findWindow<BCSHWindow>(nullptr, nullptr));
    EXPECT_FALSE(app->findWindow<StatisticWindow>(nullptr, nullptr));
}

// Engine events for a window that is gone are dropped.
TEST_F(PlaybackWindowTest, EventsAfterTheWindowIsGoneAreDropped)
{
    ASSERT_EQ(open(peer), 0);
    std::shared_ptr<VideoWindow> keep = window;
    keep->onBindState(session().get(), bind());
    keep->hide();
    window.reset();
    app->windows.clear();
    std::weak_ptr<VideoWindow> weak = keep;
    keep.reset();
    drain();
    EXPECT_TRUE(weak.expired());
}

// The centre calls the windows through a copy of its list on its worker, so
// the copy may hold the last reference of a window that the engine's report
// has hidden meanwhile. The window's widgets are then destroyed on the main
// loop, never on the worker while the main loop may still deliver an event
// to them.
TEST_F(PlaybackWindowTest, AWindowLastHeldByTheCentresWorkerGoesOnTheMainLoop)
{
    ASSERT_EQ(open(peer), 0);
    window->onBindState(session().get(), bind());
    window->onStreamStarted(video_stream(PK_PLAYBACK_SCALABLE));
    drain();
    window->close();
    drain();
    ASSERT_EQ(window->playbackState, PK_PLAYBACK_DISCONNECTING);

    struct Destroyed {
        std::atomic<bool> done{false};
        std::thread::id thread;
    } destroyed;
    g_signal_connect(window->connect_status->gobj(), "destroy", G_CALLBACK(+[](GtkWidget *, gpointer data) {
                         auto *record = static_cast<Destroyed *>(data);
                         record->thread = std::this_thread::get_id();
                         record->done = true;
                     }), &destroyed);

    const std::weak_ptr<VideoWindow> weak = window;
    Latch hidden;
    std::thread worker([copy = std::shared_ptr<VideoWindow>(window), node = session(), bound = bind(), &hidden]() mutable {
        copy->onBindClosed(node.get(), bound);
        hidden.wait();
        copy.reset();
    });
    window.reset();
    EXPECT_TRUE(pump_until([&] {
        std::shared_ptr<VideoWindow> shown = weak.lock();
        return shown && !shown->get_visible();
    }));
    EXPECT_FALSE(app->findWindow<VideoWindow>(nullptr, nullptr));
    hidden.count_down();
    worker.join();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(destroyed.done) << "the worker destroyed the window's widgets";
    EXPECT_TRUE(pump_until([&] { return destroyed.done.load(); }));
    EXPECT_EQ(destroyed.thread, std::this_thread::get_id());
}

// The report that ends one session hides its own window, also when another
// playback window is listed before it.
TEST_F(PlaybackWindowTest, AnEndedSessionHidesItsOwnWindowOnly)
{
    // Listed and shown, not started: one binding is all the binder keeps.
    std::shared_ptr<VideoWindow> first = PiApplication::createWindow<VideoWindow>(gtkApp, nullptr);
    ASSERT_TRUE(first);
    first->peerId = id_of("node.peer.other");
    app->addWindow(first);
    first->show();
    ASSERT_EQ(open(peer), 0);
    ASSERT_EQ(app->findWindow<VideoWindow>(nullptr, nullptr), first);

    window->onChannelsCleared(session().get(), bind());
    EXPECT_TRUE(pump_until([&] { return !window->get_visible(); }));
    drain();
    EXPECT_TRUE(first->get_visible());
    first->hide();
}

// Every end of a viewing the viewer did not ask for tells the cause its
// node knows, from the engine's reports through the centre; the wire's
// unbind carries none, so the streamer's own ends read alike. The viewer's
// own close tells nothing.
TEST_F(PlaybackWindowTest, TheEndOfAViewingTellsItsCause)
{
    const uint32_t kClosing = ENGINE_EVT_NODE_BIND_CLOSING, kClosed = ENGINE_EVT_NODE_BIND_CLOSED;
    const uint32_t kCleared = ENGINE_EVT_NODE_CHANNELS_CLEARED, kOffline = ENGINE_EVT_NODE_OFFLINE;
    using Report = EndReport;
    struct Case {
        const char *purpose;
        bool bound;         // told bound, its video playing
        int64_t silentMs;   // since the last data (the request, when not bound), when the end comes
        bool userCloses;    // the viewer closed the window first
        std::vector<Report> ends;
        const char *told;  // the cause's words; null for no notice
    };
    const Case cases[] = {
        {"the streamer stopped sharing, its screen changed or it quit", true, 0, false,
         {{kClosing, 2}, {kClosed, 2}}, "The streamer ended the connection"},
        {"the streamer turned the request away", false, 0, false, {{kClosing, 2}, {kClosed, 2}},
         "The streamer refused the connection"},
        {"the broadcast stopped after its viewers' unbinds", true, 0, false, {{kClosing, 2}, {kCleared, 0}},
         "Live broadcast is stopped"},
        {"the streamer's node left while its data flowed: it quit", true, 0, false, {{kClosing, 1}, {kOffline, 0}},
         "The streamer ended the connection"},
        {"the session ended at the silence limit", true, 20000, false, {{kClosing, 1}, {kClosed, 1}},
         "The streamer stopped responding"},
        {"the streamer never answered and its session ended at the silence limit", false, 20000, false,
         {{kClosing, 1}, {kClosed, 1}, {kOffline, 0}}, "The streamer stopped responding"},
        {"the streamer's node left before it answered", false, 0, false, {{kOffline, 0}},
         "The streamer left the network"},
        {"the viewer closed the window", true, 0, true, {{kClosing, 1}, {kClosed, 1}}, nullptr},
        {"the streamer's unbind crossed the viewer's close", true, 0, true, {{kClosing, 2}, {kClosed, 2}}, nullptr},
    };
    auto balloons = std::make_shared<Balloons>();
    PiMenu::instance()->setView(balloons);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.purpose);
        // A node of its own: one case's node leaves the list.
        const std::string node = peer.substr(0, 28) + "." + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(meet(node));
        ASSERT_EQ(open(node), 0);
        if (c.bound) {
            ASSERT_NO_FATAL_FAILURE(play(node));
            window->lastDataMs -= c.silentMs;
        } else {
            window->lastSignMs -= c.silentMs;
        }
        if (c.userCloses) window->close();
        const size_t before = balloons->shown.size();
        post_ends(c.ends, node);
        ASSERT_TRUE(pump_until([&] { return !window->get_visible(); }));
        drain();
        if (c.told == nullptr) {
            // The look for the service has answered: a notice would be here.
            EXPECT_EQ(balloons->shown.size(), before);
        } else {
            // The first notice waits for the look for a notification service.
            ASSERT_TRUE(pump_until([&] { return balloons->shown.size() > before; }));
            EXPECT_EQ(balloons->shown.size(), before + 1);
            const std::string &text = balloons->shown.back().second;
            EXPECT_EQ(balloons->shown.back().first, "Information");
            EXPECT_TRUE(contains(text, "disconnected. Source: Main channel. ")) << text;
            EXPECT_EQ(text.substr(text.size() - strlen(c.told)), c.told) << text;
        }
        window.reset();
        pk_binder_unbind(PkXID(), false);
    }
    PiMenu::instance()->setView({});
}

// A viewer whose own program stood still (stopped, or its machine
// suspended) while it played hears nothing meanwhile, and the streamer
// gives it up: the end it meets when it runs again is told as its own, not
// as the streamer's silence. The same silence without the stall is the
// streamer's.
TEST_F(PlaybackWindowTest, AViewerThatStoodStillIsNotToldTheStreamerStopped)
{
    const uint32_t kClosing = ENGINE_EVT_NODE_BIND_CLOSING, kClosed = ENGINE_EVT_NODE_BIND_CLOSED;
    const struct {
        const char *purpose;
        bool stoodStill;  // the 25 s of silence passed while this program did not run
        const char *told;
    } cases[] = {
        {"the viewer was stopped for 25 s", true, "The connection was lost while this computer was not responding"},
        {"the streamer was silent for 25 s", false, "The streamer stopped responding"},
    };
    auto balloons = std::make_shared<Balloons>();
    PiMenu::instance()->setView(balloons);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.purpose);
        // Each case's own watch: no stall of an earlier one counts.
        pi_stall_watch_start();
        const std::string node = peer.substr(0, 26) + ".s" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(meet(node));
        ASSERT_EQ(open(node), 0);
        ASSERT_NO_FATAL_FAILURE(play(node));
        if (c.stoodStill) {
            // The watch's next tick finds the loop 25 s late, as after a SIGCONT.
            const int64_t before = pi_stall_watch_stalled_after(window->lastDataMs);
            core_clock_test_advance_ms(25000);
            ASSERT_TRUE(pump_until([&] { return pi_stall_watch_stalled_after(window->lastDataMs) >= before + 25000; }));
        } else {
            window->lastDataMs -= 25000;
        }
        const size_t told = balloons->shown.size();
        post_ends({{kClosing, 1}, {kClosed, 1}}, node);
        ASSERT_TRUE(pump_until([&] { return !window->get_visible(); }));
        ASSERT_TRUE(pump_until([&] { return balloons->shown.size() > told; }));
        drain();
        EXPECT_EQ(balloons->shown.size(), told + 1);
        const std::string &text = balloons->shown.back().second;
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), strlen(c.told))), c.told) << text;
        window.reset();
        pk_binder_unbind(PkXID(), false);
        pi_stall_watch_stop();
    }
    PiMenu::instance()->setView({});
}

// One ending, one notice: the reports of a broadcast's stop and of a
// streamer's quit reach the viewer in either order, and the notice does not
// follow the order. A quitting program unbinds and closes its sessions, and
// the session's close may come first and end the binding as the viewer's
// own end would. A streamer whose data had stopped vanished, in any order.
// Each order is posted at once, as the engine's burst comes, before the
// main loop gets to any of it.
TEST_F(PlaybackWindowTest, OneEndingOneNoticeInEitherOrder)
{
    const uint32_t kClosing = ENGINE_EVT_NODE_BIND_CLOSING, kClosed = ENGINE_EVT_NODE_BIND_CLOSED;
    const uint32_t kCleared = ENGINE_EVT_NODE_CHANNELS_CLEARED, kOffline = ENGINE_EVT_NODE_OFFLINE;
    using Report = EndReport;
    const char *const kP2p = "p2p.bnd.00000000.chnl", *const kP2m = "p2m.bnd.00000000.chnl";
    const char *const kEnded = "The streamer ended the connection", *const kStopped = "Live broadcast is stopped";
    const char *const kSilent = "The streamer stopped responding";
    const struct {
        const char *purpose;
        const char *channel;
        int64_t silentMs;  // since the last data, when the end comes
        std::vector<Report> ends;
        const char *told;
    } cases[] = {
        {"broadcast stopped, unbind first", kP2m, 0, {{kClosing, 2}, {kClosed, 2}, {kCleared, 0}}, kStopped},
        {"broadcast stopped, channels cleared first", kP2m, 0, {{kCleared, 0}, {kClosing, 2}, {kClosed, 2}},
         kStopped},
        {"broadcast stopped on channel 3, unbind first", "p2m.bnd.00000002.chnl", 0,
         {{kClosing, 2}, {kClosed, 2}, {kCleared, 0}}, kStopped},
        {"streamer quit, binding closed before the node left", kP2p, 0, {{kClosing, 2}, {kClosed, 2}, {kOffline, 0}},
         kEnded},
        {"streamer quit, node left before the binding closed", kP2p, 0, {{kClosing, 2}, {kOffline, 0}, {kClosed, 2}},
         kEnded},
        {"streamer quit, its session closed before the unbind came", kP2p, 0,
         {{kClosing, 1}, {kOffline, 0}, {kClosing, 2}, {kClosed, 2}}, kEnded},
        {"streamer quit, node left before any binding report", kP2p, 0, {{kOffline, 0}, {kClosing, 2}, {kClosed, 2}},
         kEnded},
        {"streamer quit, its session closed and no unbind came", kP2p, 0, {{kClosing, 1}, {kOffline, 0}}, kEnded},
        {"broadcaster quit, its session closed before the unbind came", kP2m, 0,
         {{kClosing, 1}, {kOffline, 0}, {kClosing, 2}, {kCleared, 0}}, kStopped},
        {"streamer vanished, its session ended at the silence limit", kP2p, 20000, {{kClosing, 1}, {kOffline, 0}},
         kSilent},
        {"streamer vanished, node struck off first", kP2p, 20000, {{kOffline, 0}, {kClosing, 1}, {kClosed, 1}},
         kSilent},
    };
    auto balloons = std::make_shared<Balloons>();
    PiMenu::instance()->setView(balloons);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.purpose);
        const std::string node = peer.substr(0, 26) + ".o" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(meet(node));
        ASSERT_EQ(open(node, c.channel), 0);
        ASSERT_NO_FATAL_FAILURE(play(node));
        window->lastDataMs -= c.silentMs;
        const size_t before = balloons->shown.size();
        post_ends(c.ends, node);
        // A node that leaves is struck off by the centre before the main
        // loop runs anything the window was told: the slowest order there is.
        for (const Report &report : c.ends) {
            if (report.code == kOffline) {
                ASSERT_TRUE(wait_until([&] { return !PkCenterNotify::instance()->findSession(id_of(node)); }));
            }
        }
        ASSERT_TRUE(pump_until([&] { return !window->get_visible(); }));
        ASSERT_TRUE(pump_until([&] { return balloons->shown.size() > before; }));
        drain();
        EXPECT_EQ(balloons->shown.size(), before + 1);
        const std::string &text = balloons->shown.back().second;
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), strlen(c.told))), c.told) << text;
        window.reset();
        pk_binder_unbind(PkXID(), false);
    }
    PiMenu::instance()->setView({});
}

// A session without X windows (Wayland without XWayland) is told so in a
// plain message: its icon is the information one, and its title says the
// same, not "Error".
TEST_F(PlaybackWindowTest, NoVideoWindowIsToldAsInformation)
{
    int kind = -1;
    Glib::ustring title, text;
    bool answered = false;
    Glib::signal_timeout().connect(
        [&] {
            auto box = app->findWindow<MessageDialog>(nullptr, nullptr);
            if (!box || !box->get_visible()) return true;
            kind = box->kind;
            title = box->get_title();
            text = box->messageLabel->get_text();
            box->response(Gtk::RESPONSE_OK);
            answered = true;
            return false;
        },
        20);
    VideoWindow::reportNoVideoWindow(gtkApp);
    ASSERT_TRUE(pump_until([&] { return answered; }));
    EXPECT_EQ(kind, PK_MESSAGE_PLAIN);
    EXPECT_EQ(title, "Information");
    EXPECT_NE(text.raw().find("XWayland"), std::string::npos) << text;
}

}  // namespace
