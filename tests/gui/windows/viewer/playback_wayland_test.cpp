// The playback window in a Wayland session (tests/wayland_env.h): GTK runs
// on the session's XWayland as the program chooses it, the window's drawing
// area is an X11 window that the session starts with, and a stream played
// into it through the video sink the engine uses shows its pixels there
// once the window has left its waiting screen.
// Skips when the headless desktop cannot start here.
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#include <gtest/gtest.h>

#include <string>

#include "app/display_backend.h"
#include "core/clock.h"
#include "gui/services/centre_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/window_fixtures.h"
#include "ravelkit/desktop_env.h"
#include "ravelkit/display_session.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "wayland_env.h"
#include "windows/viewer/playback_window.h"

#include <gdk/gdkx.h>

namespace {

using namespace centre_support;

const ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new CentreEnvironment);

bool near(uint32_t rgb, uint32_t want)
{
    for (int shift : {16, 8, 0}) {
        const int a = int(rgb >> shift & 0xFF), b = int(want >> shift & 0xFF);
        if (a - b > 48 || b - a > 48) return false;
    }
    return true;
}

TEST(PlaybackOnWayland, StreamPlaysInThePlaybackWindowOnXWayland)
{
    WaylandDesktop desktop;
    const std::string why = desktop.start();
    if (!why.empty()) GTEST_SKIP() << "no headless Wayland desktop here: " << why;
    ASSERT_EQ(ravk_display_session(), RAVK_DISPLAY_SESSION_WAYLAND);
    unsetenv("GDK_BACKEND");
    setenv("NO_AT_BRIDGE", "1", 1);
    EXPECT_EQ(pk_select_display_backend(), "x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << desktop.logs();
    pi_test_gtkmm_wrappers();
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default())) << "GTK on XWayland";

    Glib::RefPtr<PiApplication> app = pi_test_application();
    Glib::RefPtr<Gtk::Application> gtkApp = pi_test_gtk_application(app);
    PkConfig::instance()->pipelineOptions.fill(0);
    const std::string peer = "node.peer.wayland";
    post_node_ready(peer, "peer.user");
    ASSERT_TRUE(pump_until([&] { return PkCenterNotify::instance()->findSession(PkXID(name_of(peer))) != nullptr; }));

    std::shared_ptr<VideoWindow> window = PiApplication::createWindow<VideoWindow>(gtkApp, nullptr);
    ASSERT_TRUE(window);
    window->channelId = PkXID(name_of("p2p.bnd.00000000.chnl"));
    window->peerId = PkXID(name_of(peer));
    EXPECT_EQ(PiApplication::showWindow<VideoWindow>(gtkApp, window), 0) << "the session started: it has a window";
    // The handle is drawn into once the area is on screen, which a busy
    // machine takes a while to get to.
    ASSERT_TRUE(pump_until([&] {
        Glib::RefPtr<Gdk::Window> shown = window->video_view->get_window();
        return shown && shown->is_viewable();
    }));
    Glib::RefPtr<Gdk::Window> area = window->video_view->get_window();
    ASSERT_TRUE(area);
    ASSERT_TRUE(GDK_IS_X11_WINDOW(area->gobj()));
    const XID xid = gdk_x11_window_get_xid(area->gobj());

    // The stream has started: the waiting screen over the picture goes.
    window->setPlaybackState(PK_PLAYBACK_BUFFERING);
    window->setPlaybackState(PK_PLAYBACK_PLAYING);

    // The engine's video sink drawing into the handle the window gave it.
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "videotestsrc is-live=true pattern=solid-color foreground-color=0xFF00FF00 ! "
        "video/x-raw,width=320,height=240,framerate=15/1 ! videoconvert ! ximagesink name=sink",
        &error);
    ASSERT_NE(pipeline, nullptr) << (error != nullptr ? error->message : "");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), xid);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const std::string source = "display-name=" + desktop.x11Display + " xid=" + std::to_string(xid);
    bool green = false;
    for (const uint64_t deadline = core_clock_mono_ms() + 60000; !green && core_clock_mono_ms() < deadline;) {
        pi_test_iterate_once(20);
        green = near(ravk_test_centre_pixel(source), 0x00FF00);
    }
    std::string errors;
    GstBus *bus = gst_element_get_bus(pipeline);
    while (GstMessage *m = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
        GError *e = nullptr;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
            gst_message_parse_error(m, &e, nullptr);
        else
            gst_message_parse_warning(m, &e, nullptr);
        errors += std::string(e->message) + "; ";
        g_error_free(e);
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    EXPECT_TRUE(green) << errors << std::hex << ravk_test_centre_pixel(source);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    window->hide();
    window.reset();
    app->windows.clear();
    for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
    pk_binder_unbind(PkXID(), false);
}

}  // namespace
