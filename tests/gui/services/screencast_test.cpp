// The screen-cast portal on a headless Wayland desktop of the test's own
// (tests/wayland_env.h): the portal grants the output as a PipeWire stream;
// that stream, made into the PipeWire capture source, is captured by a
// provider, and its frames play in an X window on the session's XWayland,
// following the colour a native Wayland client paints; a second session
// started with the first one's restore token is granted too; ending the
// session from our side calls no callback, while the desktop's end of it
// reaches the closed callback; a portal that cannot be reached answers
// from the main loop, after start() returned. Every test but that last
// one, which needs no desktop, skips when the desktop cannot start here.
#include "services/screencast.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/handle.h"
#include "core/notify.h"
#include "core/system.h"
#include "engine/node.h"
#include "ravelkit/codecs.h"
#include "ravelkit/consumer.h"
#include "ravelkit/desktop_env.h"
#include "ravelkit/gst_support.h"
#include "ravelkit/linux_values.h"
#include "ravelkit/provider.h"
#include "gui/session_bus.h"
#include "scoped_env.h"
#include "wait.h"
#include "wayland_env.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>

namespace {

CoreHandleTable *pipelines() { return core_handle_tables[CORE_HANDLES_PIPELINES]; }

bool near(uint32_t rgb, uint32_t want)
{
    for (int shift : {16, 8, 0}) {
        const int a = int(rgb >> shift & 0xFF), b = int(want >> shift & 0xFF);
        if (a - b > 48 || b - a > 48) return false;
    }
    return true;
}

struct Outcome {
    bool done = false;
    PkScreenCastStatus status = PK_SCREENCAST_FAILED;
    PkScreenCastGrant grant;
    std::string why;
};

// Hands every batch to the consumer, as the send and receive services would.
struct Bridge {
    std::atomic<RavkConsumer *> consumer{nullptr};
    std::atomic<uint64_t> pushed{0};
};

CoreResult forward(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *, void **user)
{
    if (code != RAVK_EVENT_SAMPLES || in_len != sizeof(RavkSampleBatchHeader)) return CORE_NOT_MINE;
    auto *bridge = static_cast<Bridge *>(user[0]);
    if (static_cast<const RavkSampleBatchHeader *>(in)->stream_index != 1) return CORE_OK;
    RavkConsumer *consumer = bridge->consumer.load();
    for (const void *at = out; at != nullptr;) {
        RavkSample s;
        std::memcpy(&s, at, sizeof(s));
        at = s.next;
        s.next = nullptr;
        if (consumer != nullptr && ravk_consumer_push_live(consumer, 1, &s) == 0) bridge->pushed.fetch_add(1);
    }
    return CORE_OK;
}

class ScreenCastTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ravk_test_gst_setup());
        why_ = desktop_.start();
        if (!why_.empty()) GTEST_SKIP() << "no headless Wayland desktop here: " << why_;
    }

    void TearDown() override { desktop_.stop(); }

    // A started portal session; the outcome once it answered.
    Outcome grant(const std::shared_ptr<PkScreenCast> &cast, const std::string &token, bool *closed = nullptr)
    {
        auto outcome = std::make_shared<Outcome>();
        EXPECT_TRUE(cast->start(
            false, token,
            [outcome](PkScreenCastStatus status, const PkScreenCastGrant &g, const std::string &why) {
                outcome->done = true;
                outcome->status = status;
                outcome->grant = g;
                outcome->why = why;
            },
            [closed] {
                if (closed != nullptr) *closed = true;
            }));
        EXPECT_TRUE(pump_until([&] { return outcome->done; })) << desktop_.logs();
        return *outcome;
    }

    static std::string why_;
    WaylandDesktop desktop_;
};
std::string ScreenCastTest::why_;

TEST_F(ScreenCastTest, PortalGrantsTheOutputAndARestoredSession)
{
    ASSERT_TRUE(desktop_.paint(0x00FF00));
    auto first = PkScreenCast::create();
    const Outcome granted = grant(first, "");
    ASSERT_EQ(granted.status, PK_SCREENCAST_OK) << granted.why << "\n" << desktop_.logs();
    EXPECT_GE(granted.grant.fd, 0);
    EXPECT_NE(granted.grant.nodeId, 0u);
    EXPECT_EQ(granted.grant.width, WAYLAND_TEST_OUTPUT_WIDTH);
    EXPECT_EQ(granted.grant.height, WAYLAND_TEST_OUTPUT_HEIGHT);
    EXPECT_TRUE(first->active());
    EXPECT_FALSE(first->start(false, "", nullptr, nullptr)) << "one portal session per object";

    // Our own close ends the session without calling back and closes the
    // descriptor; a second session, handed the first one's token where the
    // portal gave one, is granted again without a picker.
    const int fd = granted.grant.fd;
    first->close();
    EXPECT_FALSE(first->active());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the PipeWire descriptor was closed";
    auto second = PkScreenCast::create();
    const Outcome again = grant(second, granted.grant.restoreToken);
    EXPECT_EQ(again.status, PK_SCREENCAST_OK) << again.why;
}

// The desktop's end of the session (here its portal gone, as at a crash or
// a logout) reaches the closed callback once and closes the descriptor.
TEST_F(ScreenCastTest, PortalGoneEndsTheSession)
{
    auto cast = PkScreenCast::create();
    bool closed = false;
    const Outcome granted = grant(cast, "", &closed);
    ASSERT_EQ(granted.status, PK_SCREENCAST_OK) << granted.why;
    ASSERT_TRUE(desktop_.endPart("portal"));
    EXPECT_TRUE(pump_until([&] { return closed; }));
    EXPECT_FALSE(cast->active());
    EXPECT_EQ(fcntl(granted.grant.fd, F_GETFD), -1) << "the PipeWire descriptor was closed";
    cast->close();
}

TEST_F(ScreenCastTest, CapturedOutputPlaysInAnXWaylandWindow)
{
    ASSERT_TRUE(desktop_.paint(0xFF0000));
    auto cast = PkScreenCast::create();
    const Outcome granted = grant(cast, "");
    ASSERT_EQ(granted.status, PK_SCREENCAST_OK) << granted.why << "\n" << desktop_.logs();

    ASSERT_EQ(core_system_start(0), CORE_OK);
    ASSERT_EQ(core_notify_channel_create_str(RAVK_PIPELINE_CHANNEL), CORE_OK);
    ASSERT_EQ(ravk_linux_values_publish(), 0);
    int running = 0;
    engine_node_set_running(reinterpret_cast<EngineNode *>(&running));
    Bridge bridge;
    CoreName channel;
    ravk_pipeline_channel_name(&channel);
    CoreNotifySubscription subscription = {forward, {&bridge, nullptr}};
    ASSERT_NE(core_notify_subscribe(&channel, &subscription), 0u);

    // The capture source as the program makes it from a grant.
    RavkDeviceListConfig listConfig = {0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_VIDEO, RAVK_CLASS_VIRTUAL,
                                       nullptr, nullptr, nullptr};
    RavkDeviceList *list = ravk_device_list_create(&listConfig);
    ASSERT_NE(list, nullptr);
    RavkDeviceRecord record;
    ravk_device_record_init(&record);
    memset(&record.tail, 0, sizeof(record.tail));
    core_name_format(&record.id, "screencast");
    ravk_device_text_set(&record.name, 1, "Screen", 6);
    const std::string node = std::to_string(granted.grant.nodeId);
    ravk_device_text_set(&record.path, 0, node.c_str(), node.size());
    record.number = granted.grant.fd;
    record.backend = RAVK_BACKEND_PIPEWIRE;
    record.format_code = core_fourcc("NONE");
    record.tail.app_video.mode = CoreVideoMode{uint32_t(granted.grant.width), uint32_t(granted.grant.height), 30, 1};
    ASSERT_EQ(ravk_device_list_add_virtual_video(list, 1, 0, &record), 0);

    // Our window on XWayland, small and in a corner: its centre shows the
    // centre of the captured output, which the painted client covers.
    Display *display = XOpenDisplay(desktop_.x11Display.c_str());
    ASSERT_NE(display, nullptr);
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, 160, 120, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    auto centre = [&] { return ravk_test_centre_pixel("display-name=" + desktop_.x11Display + " xid=" + std::to_string(window)); };
    // A bound on waiting, not a measured time: on two busy processors the
    // portal, the compositor and both pipelines took over 15 s to bring the
    // first picture. This compositor's portal sends a frame only once the
    // output changes after the cast began; a colour painted before, while a
    // busy machine was still starting the cast, never comes. Painted again,
    // it does.
    auto shows = [&](uint32_t colour) {
        const uint64_t deadline = core_clock_mono_ms() + 60000;
        uint64_t repaint = core_clock_mono_ms() + 5000;
        while (!near(centre(), colour)) {
            const uint64_t now = core_clock_mono_ms();
            if (now > deadline) return false;
            if (now > repaint) {
                desktop_.paint(colour);
                repaint = now + 5000;
            }
        }
        return true;
    };

    EXPECT_EQ(centre(), 0u) << "black before anything plays";

    RavkConsumerConfig consumer = {};
    consumer.media = RAVK_MEDIA_VIDEO | RAVK_VIDEO_VP8 << 16;
    consumer.video_decoder.direction = RAVK_CODEC_DECODER;
    consumer.video_decoder.acceleration = 1;
    consumer.video_decoder.backend = RAVK_BACKEND_LIBVPX;
    consumer.video_decoder.implementation_id = RAVK_DEC_VP8;
    consumer.video_decoder.input = core_fourcc("VP80");
    consumer.width = 320;
    consumer.height = 240;
    consumer.rate_num = 30;
    consumer.rate_den = 1;
    consumer.window = window;
    core_name_format(&consumer.video_stream, "stream.%08X", 1u);
    const uint64_t consumerHandle = ravk_consumer_create(&consumer);
    ASSERT_NE(consumerHandle, 0u);
    auto *c = static_cast<RavkConsumer *>(core_handle_acquire(pipelines(), consumerHandle));
    gst_element_set_state(c->pipeline->element, GST_STATE_PLAYING);
    c->state = RAVK_STATE_PLAYING;
    bridge.consumer.store(c);

    RavkProviderConfig provider;
    ravk_provider_config_init(&provider);
    provider.media = RAVK_MEDIA_VIDEO | RAVK_VIDEO_VP8 << 16;
    core_name_format(&provider.video.stream, "stream.%08X", 1u);
    provider.video.devices = list;
    provider.video.device = record.id;
    core_name_make(&provider.video.device);
    provider.video.encoder.direction = RAVK_CODEC_ENCODER;
    provider.video.encoder.acceleration = 1;
    provider.video.encoder.backend = RAVK_BACKEND_LIBVPX;
    provider.video.encoder.implementation_id = RAVK_ENC_VP8;
    provider.video.encoder.input = core_fourcc("I420");
    provider.video.format.video = {320, 240, 30, 1};
    const uint64_t providerHandle = ravk_provider_create(&provider);
    ASSERT_NE(providerHandle, 0u);
    auto *p = static_cast<RavkProvider *>(core_handle_acquire(pipelines(), providerHandle));
    EXPECT_EQ(ravk_provider_build(p, 0, 1000000, 0), 0);
    EXPECT_EQ(ravk_provider_start(p), 0);
    core_handle_release(pipelines(), providerHandle);

    EXPECT_TRUE(shows(0xFF0000)) << std::hex << centre() << std::dec << ", " << bridge.pushed.load()
                                 << " samples handed to the player\n"
                                 << desktop_.logs();
    // The portal sends a frame only when the screen changes: a new colour
    // is the next frame.
    ASSERT_TRUE(desktop_.paint(0x0000FF));
    EXPECT_TRUE(shows(0x0000FF)) << std::hex << centre();
    EXPECT_GE(bridge.pushed.load(), 2u);

    EXPECT_EQ(ravk_pipeline_stop(providerHandle), 0);
    core_handle_release(pipelines(), providerHandle);
    bridge.consumer.store(nullptr);
    EXPECT_EQ(ravk_pipeline_stop(consumerHandle), 0);
    core_handle_release(pipelines(), consumerHandle);
    core_handle_release(pipelines(), consumerHandle);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    cast->close();
    ravk_device_list_destroy(&list);
    engine_node_set_running(nullptr);
    core_system_stop();
}

// A desktop whose portal cannot be reached (here no session bus at all)
// answers UNAVAILABLE from the main loop once start() has returned, never
// from inside it: the caller may still be setting up what the answer ends.
TEST(ScreenCastWithoutPortal, AnswerComesFromTheMainLoop)
{
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrana-test-bus");
    auto cast = PkScreenCast::create();
    Outcome outcome;
    ASSERT_TRUE(cast->start(
        false, "",
        [&outcome](PkScreenCastStatus status, const PkScreenCastGrant &, const std::string &why) {
            outcome.done = true;
            outcome.status = status;
            outcome.why = why;
        },
        nullptr));
    EXPECT_FALSE(outcome.done) << "answered inside start()";
    ASSERT_TRUE(pump_until([&] { return outcome.done; }));
    EXPECT_EQ(outcome.status, PK_SCREENCAST_UNAVAILABLE) << outcome.why;
    EXPECT_FALSE(cast->active());
}

// A portal that has hung holds nothing up: the main loop runs on (a timeout
// source keeps firing) while the start waits for it, nobody is answered, and
// closing or dropping the object cancels what is pending and frees it all
// (the sanitizer build checks the last part).
TEST(ScreenCastWithHungPortal, MainLoopRunsOnAndTheEndFreesThePendingCalls)
{
    PrivateSessionBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon unavailable";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
    HungSessionBusService portal(bus.address, "org.freedesktop.portal.Desktop");
    ASSERT_TRUE(portal.ok);
    const struct {
        const char *purpose;
        bool close;
    } cases[] = {{"closed by its owner", true}, {"dropped without a close", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        int ticks = 0;
        const guint tick = g_timeout_add(
            10,
            [](gpointer count) -> gboolean {
                ++*static_cast<int *>(count);
                return G_SOURCE_CONTINUE;
            },
            &ticks);
        auto cast = PkScreenCast::create();
        bool answered = false;
        ASSERT_TRUE(cast->start(
            false, "", [&answered](PkScreenCastStatus, const PkScreenCastGrant &, const std::string &) { answered = true; },
            nullptr));
        const int held = portal.callsHeld();
        EXPECT_TRUE(pump_until([&] { return portal.callsHeld() > held && ticks >= 5; }));
        const int ticksWhileHung = ticks;
        EXPECT_TRUE(pump_until([&] { return ticks >= ticksWhileHung + 5; })) << "the main loop stopped";
        EXPECT_FALSE(answered);
        EXPECT_FALSE(cast->active());
        if (c.close) cast->close();
        cast.reset();
        // The cancelled call ends through the main loop and finds no one.
        const int ticksAtEnd = ticks;
        EXPECT_TRUE(pump_until([&] { return ticks >= ticksAtEnd + 5; }));
        EXPECT_FALSE(answered);
        g_source_remove(tick);
    }
}

}  // namespace
