// Device enumeration and screens against a private Xvfb (two screens) and
// PulseAudio server (two null sinks, a null source as the default): the
// audio list's order and its agreement with gst-device-monitor-1.0, sinks
// coming and going, a new default re-sorting, distinct screens captured as
// painted, elements that reach PLAYING, display changes coalescing,
// screen passes and X pipelines started during a capture, and X sinks whose
// start fails after they connected.
#include "ravelkit/device_enum.h"

#include <gst/app/gstappsink.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/executor.h"
#include "core/system.h"
#include "desktop_env.h"
#include "gst_support.h"
#include "ravelkit/init.h"
#include "ravelkit/property.h"
#include "ravelkit/screens.h"
#include "ravelkit/x11_guard.h"
#include "thread_count.h"
#include "wait.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>

namespace {

struct Counts {
    std::mutex lock;
    int added = 0, removed = 0;
};

void count_event(RavkDeviceList *, uint32_t added, const CoreName *, const RavkDeviceText *, void *user)
{
    auto *c = static_cast<Counts *>(user);
    std::lock_guard<std::mutex> guard(c->lock);
    (added ? c->added : c->removed)++;
}

struct Device {
    uint64_t handle;
    std::string name, path;
    int32_t is_default, loopback;
};

// What a list holds, in order; "path" is the element's "device" or
// "display-name" property.
std::vector<Device> devices(RavkDeviceList *list)
{
    std::vector<uint64_t> handles;
    {
        CoreLockGuard guard(&list->lock);
        handles.assign(list->devices, list->devices + list->count);
    }
    std::vector<Device> out;
    CoreHandleTable *table = core_handle_tables[CORE_HANDLES_DEVICES];
    for (uint64_t h : handles) {
        auto *node = static_cast<RavkDeviceNode *>(core_handle_acquire(table, h));
        if (node == nullptr) continue;
        RavkSourceDescriptor *d = ravk_device_node_desc(node, 0);
        Device dev{h, std::string(reinterpret_cast<char *>(d->name.data), d->name.length), "", 0, 0};
        RavkProperty *p = nullptr;
        if (node->ops.find_property(d, "device", &p) == 1 || node->ops.find_property(d, "display-name", &p) == 1)
            dev.path = g_value_get_string(&p->value);
        node->ops.is_default(d, &dev.is_default);
        node->ops.is_loopback(d, &dev.loopback);
        out.push_back(dev);
        core_handle_release(table, h);
    }
    return out;
}

std::vector<std::string> paths(RavkDeviceList *list)
{
    std::vector<std::string> out;
    for (const auto &d : devices(list)) out.push_back(d.path);
    return out;
}

// The element a pipeline would make for the device: from the device
// object when there is one, else from the factory; properties applied in
// order.
GstElement *make_element(uint64_t handle)
{
    CoreHandleTable *table = core_handle_tables[CORE_HANDLES_DEVICES];
    auto *node = static_cast<RavkDeviceNode *>(core_handle_acquire(table, handle));
    if (node == nullptr) return nullptr;
    RavkSourceDescriptor *d = ravk_device_node_desc(node, -1);
    GstElement *e = d->device ? gst_device_create_element(d->device, nullptr) : gst_element_factory_make(d->factory, nullptr);
    uint64_t count = 0;
    node->ops.property_count(d, &count);
    for (uint64_t i = 0; e && i < count; i++) {
        RavkProperty *p = nullptr;
        node->ops.property_at(d, int32_t(i), &p);
        g_object_set_property(G_OBJECT(e), p->name, &p->value);
    }
    core_handle_release(table, handle);
    return e;
}

bool reaches_playing(GstElement *source)
{
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    bool ok = gst_element_link(source, sink) && gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    GstState state = GST_STATE_NULL;
    ok = ok && gst_element_get_state(pipeline, &state, nullptr, kWaitMs * GST_MSECOND) != GST_STATE_CHANGE_FAILURE &&
         state == GST_STATE_PLAYING;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

class DeviceEnum : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        why_ = ravk_test_desktop_start();
        if (why_.empty()) {
            ASSERT_TRUE(ravk_test_gst_setup());
        }
    }

    void SetUp() override
    {
        if (!why_.empty()) GTEST_SKIP() << why_;
        ASSERT_EQ(core_system_start(0), CORE_OK);
        ravk_set_host_running(true);
        RavkDeviceEnumConfig config{0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_AUDIO | RAVK_MEDIA_VIDEO,
                                    RAVK_CLASS_NATIVE | RAVK_CLASS_SCREEN};
        ASSERT_EQ(ravk_device_enum_create(&config), 0);
        RavkDeviceListConfig audio{1, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_AUDIO, RAVK_CLASS_NATIVE, count_event,
                                   &audio_counts_, nullptr};
        RavkDeviceListConfig screens{0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_VIDEO, RAVK_CLASS_SCREEN, count_event,
                                     &screen_counts_, nullptr};
        audio_ = ravk_device_list_create(&audio);
        screens_ = ravk_device_list_create(&screens);
        ASSERT_NE(audio_, nullptr);
        ASSERT_NE(screens_, nullptr);
        ASSERT_EQ(ravk_device_enum_start(), 0);
        // Two monitors of the sinks and the null source.
        ASSERT_TRUE(wait_until([&] { return devices(audio_).size() == 3 && devices(screens_).size() == 2; }))
            << devices(audio_).size() << " audio, " << devices(screens_).size() << " screens";
    }

    void TearDown() override
    {
        if (!why_.empty()) return;
        ravk_device_list_destroy(&audio_);
        ravk_device_list_destroy(&screens_);
        ravk_device_enum_destroy();
        ravk_set_host_running(false);
        core_system_stop();
    }

    static std::string why_;
    Counts audio_counts_, screen_counts_;
    RavkDeviceList *audio_ = nullptr;
    RavkDeviceList *screens_ = nullptr;
};

std::string DeviceEnum::why_;

TEST_F(DeviceEnum, AudioListOrderAgreesWithTheDeviceMonitor)
{
    const auto list = devices(audio_);
    EXPECT_TRUE(list[0].loopback && list[1].loopback) << "monitors first";
    EXPECT_EQ(list[2].path, "mic");
    EXPECT_TRUE(list[2].is_default);

    std::set<std::string> ours, theirs;
    for (const auto &d : list) ours.insert(d.path);
    // The time-out only guards against a hang: on a busy machine the tool
    // took over 10 s to load its device providers and list nothing.
    std::istringstream out(ravk_test_run("timeout 120 gst-device-monitor-1.0 Audio/Source 2>/dev/null"));
    for (std::string line; std::getline(out, line);) {
        const auto at = line.find("pulsesrc device=");
        if (at == std::string::npos) continue;
        std::string device = line.substr(at + strlen("pulsesrc device="));
        theirs.insert(device.substr(0, device.find(' ')));
    }
    EXPECT_EQ(ours, theirs);
}

TEST_F(DeviceEnum, SinksComeAndGoAndANewDefaultResorts)
{
    int status = -1;
    const std::string module = ravk_test_run("pactl load-module module-null-sink sink_name=sink_c", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(wait_until([&] {
        auto p = paths(audio_);
        return std::find(p.begin(), p.end(), "sink_c.monitor") != p.end();
    }));
    ravk_test_run("pactl unload-module " + module, &status);
    EXPECT_TRUE(wait_until([&] { return devices(audio_).size() == 3; }));

    // PulseAudio's device provider posts nothing when the default changes
    // (GStreamer 1.22): the engine's device refresh brings the new order.
    ravk_test_run("pactl set-default-source sink_b.monitor", &status);
    ASSERT_EQ(status, 0);
    ravk_device_enum_stop();
    ASSERT_EQ(ravk_device_list_refresh(audio_), 0);
    EXPECT_EQ(devices(audio_).size(), 0u) << "a refresh drops the native devices";
    ASSERT_EQ(ravk_device_enum_start(), 0);
    EXPECT_TRUE(wait_until([&] { return devices(audio_).size() == 3; }));
    const auto list = devices(audio_);
    EXPECT_EQ(list.front().path, "sink_b.monitor") << "a default loopback comes first";
    EXPECT_EQ(list.back().path, "mic");
    EXPECT_FALSE(list.back().is_default);
    ravk_test_run("pactl set-default-source mic", &status);
}

// In the program the interface's main loop owns the default context and
// may be busy in a handler when the engine starts; whatever starts the
// enumerator then asks for the devices straight away (a broadcast that
// needs the microphone's format). The devices present at the start are
// listed when the start returns, without the default context running.
TEST_F(DeviceEnum, DevicesPresentAtTheStartAreListedWhenItReturns)
{
    ravk_device_enum_stop();
    ASSERT_EQ(ravk_device_list_refresh(audio_), 0);
    ASSERT_EQ(devices(audio_).size(), 0u);
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    const int started = ravk_device_enum_start();
    const size_t listed = devices(audio_).size();
    g_main_context_release(nullptr);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(listed, 3u);
    EXPECT_TRUE(wait_until([&] { return devices(audio_).size() == 3; })) << "no device twice";
}

// Its devices are left out anyway (the PulseAudio provider lists the same
// endpoints), and its stop can end the program on a double free.
TEST_F(DeviceEnum, ThePipeWireProviderIsNotStarted)
{
    GstDeviceProviderFactory *pipewire = gst_device_provider_factory_find("pipewiredeviceprovider");
    if (pipewire == nullptr) GTEST_SKIP() << "no PipeWire plug-in here";
    gst_object_unref(pipewire);
    RavkDeviceEnumerator *e = ravk_device_enum_instance();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->monitor, nullptr);
    gchar **names = gst_device_monitor_get_providers(e->monitor);
    ASSERT_NE(names, nullptr);
    std::vector<std::string> providers(names, names + g_strv_length(names));
    g_strfreev(names);
    EXPECT_NE(std::find(providers.begin(), providers.end(), "pulsedeviceprovider"), providers.end());
    EXPECT_EQ(std::find(providers.begin(), providers.end(), "pipewiredeviceprovider"), providers.end());
}

TEST_F(DeviceEnum, RealElementsReachPlaying)
{
    const auto list = devices(audio_);
    GstElement *monitor = make_element(list[0].handle);
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(reaches_playing(monitor)) << list[0].path;

    RavkDeviceListConfig config{1, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_AUDIO | RAVK_MEDIA_VIDEO, RAVK_CLASS_TEST,
                                nullptr, nullptr, nullptr};
    RavkDeviceList *tests = ravk_device_list_create(&config);
    ASSERT_NE(tests, nullptr);
    const auto test_sources = devices(tests);
    EXPECT_TRUE(reaches_playing(make_element(test_sources.front().handle))) << "audio test source";
    EXPECT_TRUE(reaches_playing(make_element(test_sources.back().handle))) << "video test source";
    ravk_device_list_destroy(&tests);
}

TEST_F(DeviceEnum, ScreensAreDistinctAndCapturedAsPainted)
{
    const auto list = devices(screens_);
    std::set<std::string> ids;
    for (const auto &d : list) {
        CoreName id{};
        auto *node = static_cast<RavkDeviceNode *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_DEVICES], d.handle));
        ASSERT_NE(node, nullptr);
        node->ops.get_id(ravk_device_node_desc(node, 0), &id);
        core_handle_release(core_handle_tables[CORE_HANDLES_DEVICES], d.handle);
        ids.insert(id.hex);
    }
    EXPECT_EQ(ids.size(), 2u);
    const auto second = std::find_if(list.begin(), list.end(), [](const Device &d) {
        return d.path.size() > 2 && d.path.compare(d.path.size() - 2, 2, ".1") == 0;
    });
    ASSERT_NE(second, list.end());

    // A red window over the whole of X screen 1.
    RavkTestWindow *red = ravk_test_paint_screen(second->path.c_str());
    ASSERT_NE(red, nullptr);

    GstElement *source = make_element(second->handle);
    ASSERT_NE(source, nullptr);
    g_object_set(source, "num-buffers", 1, nullptr);
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement *sink = gst_element_factory_make("appsink", nullptr);
    GstCaps *rgb = gst_caps_from_string("video/x-raw,format=RGB");
    g_object_set(sink, "caps", rgb, nullptr);
    gst_caps_unref(rgb);
    gst_bin_add_many(GST_BIN(pipeline), source, convert, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(source, convert, sink, nullptr));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kWaitMs * GST_MSECOND);
    ASSERT_NE(sample, nullptr);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 800);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 600);
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    const uint8_t *pixel = map.data + 300 * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + 400 * 3;
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(pixel[2], 0);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    ravk_test_window_destroy(red);
}

// A burst of display changes schedules one pass; the executor is told to
// run it now instead of waiting out the delay.
TEST_F(DeviceEnum, DisplayChangeBurstsCoalesceIntoOnePass)
{
    RavkDeviceEnumerator *e = ravk_device_enum_instance();
    ASSERT_NE(e, nullptr);
    const auto before = devices(screens_);
    {
        std::lock_guard<std::mutex> guard(screen_counts_.lock);
        screen_counts_.added = screen_counts_.removed = 0;
    }
    uint64_t task = 0;
    for (int i = 0; i < 3; i++) {
        ravk_screens_on_change_notice(e);
        CoreLockGuard guard(&e->delayed_lock);
        ASSERT_NE(e->delayed, nullptr);
        if (i == 0) task = e->delayed->task_id;
        EXPECT_EQ(e->delayed->task_id, task) << "later changes only count";
    }
    EXPECT_EQ(e->pending.load(), 3);
    CoreName executor;
    core_name_format(&executor, "%s", CORE_DEFAULT_EXECUTOR);
    ASSERT_EQ(core_executor_trigger(&executor, task, 0), 0);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(screen_counts_.lock);
        return screen_counts_.added == 2;
    }));
    EXPECT_TRUE(wait_until([&] { return core_executor_trigger(&executor, task, 0) == -1; })) << "the task ended";
    EXPECT_EQ(e->pending.load(), 0);
    {
        std::lock_guard<std::mutex> guard(screen_counts_.lock);
        EXPECT_EQ(screen_counts_.removed, 2) << "one pass withdraws each screen once";
        EXPECT_EQ(screen_counts_.added, 2);
    }
    const auto after = devices(screens_);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0].handle, before[0].handle) << "the pass made new nodes";

    // The next change after a pass schedules a new one.
    ravk_screens_on_change_notice(e);
    CoreLockGuard guard(&e->delayed_lock);
    ASSERT_NE(e->delayed, nullptr);
    EXPECT_NE(e->delayed->task_id, task);
}

// X screen 1 captured at 60 frames a second while a video sink plays on
// screen 0, as a streamer's preview does; frames counted.
class CaptureBeside
{
public:
    explicit CaptureBeside(const std::string &display)
        : capture_(gst_parse_launch(("ximagesrc display-name=" + display +
                                     ".1 use-damage=false ! video/x-raw,framerate=60/1 ! fakesink name=out "
                                     "sync=false signal-handoffs=true")
                                        .c_str(),
                                    nullptr)),
          preview_(gst_parse_launch(("videotestsrc is-live=true ! video/x-raw,framerate=60/1 ! ximagesink "
                                     "sync=false display=" +
                                     display + ".0")
                                        .c_str(),
                                    nullptr))
    {
        if (capture_ == nullptr || preview_ == nullptr) return;
        GstElement *out = gst_bin_get_by_name(GST_BIN(capture_), "out");
        g_signal_connect(out, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer user) {
                             static_cast<std::atomic<int> *>(user)->fetch_add(1);
                         }),
                         &frames_);
        gst_object_unref(out);
        gst_element_set_state(preview_, GST_STATE_PLAYING);
        gst_element_set_state(capture_, GST_STATE_PLAYING);
    }
    ~CaptureBeside()
    {
        for (GstElement *pipeline : {capture_, preview_}) {
            if (pipeline == nullptr) continue;
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
    CaptureBeside(const CaptureBeside &) = delete;
    CaptureBeside &operator=(const CaptureBeside &) = delete;

    // Whether frames come.
    bool running() const
    {
        return capture_ != nullptr && preview_ != nullptr && wait_until([&] { return frames_.load() >= 10; });
    }
    int frames() const { return frames_.load(); }

private:
    GstElement *capture_;
    GstElement *preview_;
    std::atomic<int> frames_{0};
};

// ximagesrc grabs the X server for each frame it captures. Screen passes
// made while one screen is captured and a video sink plays on the other, as
// a streamer's preview does, must each end and leave the capture running: a
// display change while streaming must not stop the server.
TEST_F(DeviceEnum, ScreenPassesEndWhileAScreenIsCaptured)
{
    const std::string display = getenv("DISPLAY");
    CaptureBeside capture(display);
    ASSERT_TRUE(capture.running()) << "the capture shows nothing";

    constexpr int kPasses = 500;
    Latch done;
    std::atomic<int> passes{0};
    std::thread lister([&] {
        for (int i = 0; i < kPasses; i++) {
            RavkMonitorList list{};
            passes += ravk_monitor_list(&list) == 0 && list.count == 2;
            ravk_monitor_list_free(&list);
        }
        done.count_down();
    });
    if (!done.wait()) {
        // Stopped for good; nothing after this could run.
        ADD_FAILURE() << "the screen passes stopped after " << passes.load() << " of " << kPasses;
        std::abort();
    }
    lister.join();
    EXPECT_EQ(passes.load(), kPasses);
    const int seen = capture.frames();
    EXPECT_TRUE(wait_until([&] { return capture.frames() > seen; })) << "the capture goes on";
}

// Second captures and video sinks started and stopped while a capture
// runs, as the settings' device preview or a playback window is beside a
// broadcast: each start opens its own X connection while the running
// capture grabs the server for its frames.
TEST_F(DeviceEnum, XPipelinesStartWhileAScreenIsCaptured)
{
    const std::string display = getenv("DISPLAY");
    CaptureBeside capture(display);
    ASSERT_TRUE(capture.running()) << "the capture shows nothing";

    constexpr int kStarts = 100;  // alternately a capture and a sink
    Latch done;
    std::atomic<int> started{0};
    std::thread starter([&] {
        for (int i = 0; i < kStarts; i++) {
            const std::string launch =
                i % 2 == 0 ? "ximagesrc display-name=" + display + ".1 use-damage=false num-buffers=1 ! fakesink"
                           : "videotestsrc num-buffers=1 ! ximagesink display=" + display + ".0";
            GstElement *second = gst_parse_launch(launch.c_str(), nullptr);
            gst_element_set_state(second, GST_STATE_PLAYING);
            GstBus *bus = gst_element_get_bus(second);
            GstMessage *m = gst_bus_timed_pop_filtered(bus, kWaitMs * GST_MSECOND,
                                                       static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            started += m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
            if (m != nullptr) gst_message_unref(m);
            gst_object_unref(bus);
            gst_element_set_state(second, GST_STATE_NULL);
            gst_object_unref(second);
        }
        done.count_down();
    });
    if (!done.wait(120000)) {
        ADD_FAILURE() << "the second pipelines stopped after " << started.load() << " of " << kStarts;
        std::abort();
    }
    starter.join();
    EXPECT_EQ(started.load(), kStarts);
}

// Video sinks connect and disconnect in several threads at once, as the
// playback windows of one viewing after another do beside a capture; some
// are given a window and dropped before they start, as a viewing set up and
// ended at once is, and close their connection as they are freed. The X
// extension libraries drop their records of an extension with the last
// connection that used it: a connect in another thread at that moment read
// the record being freed (a crash in XextAddDisplay) or added to it (a
// leak).
TEST_F(DeviceEnum, XSinksConnectAndDisconnectInSeveralThreads)
{
    const std::string display = getenv("DISPLAY");
    const std::string launch = "videotestsrc num-buffers=1 ! ximagesink display=" + display;
    Display *x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    const guintptr root = DefaultRootWindow(x);
    constexpr int kThreads = 3, kStarts = 40;
    std::atomic<int> shown{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kStarts; i++) {
                GstElement *sink = gst_element_factory_make("ximagesink", nullptr);
                gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), root);
                gst_object_unref(sink);
                GstElement *pipeline = gst_parse_launch(launch.c_str(), nullptr);
                gst_element_set_state(pipeline, GST_STATE_PLAYING);
                GstBus *bus = gst_element_get_bus(pipeline);
                GstMessage *m = gst_bus_timed_pop_filtered(
                    bus, kWaitMs * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
                shown += m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
                if (m != nullptr) gst_message_unref(m);
                gst_object_unref(bus);
                gst_element_set_state(pipeline, GST_STATE_NULL);
                gst_object_unref(pipeline);
            }
        });
    for (std::thread &t : threads) t.join();
    XCloseDisplay(x);
    EXPECT_EQ(shown.load(), kThreads * kStarts);
}

// Captures linked and dropped before they start, as a screen cast whose
// build or start fails after its link is, while video sinks connect and
// disconnect in another thread: the link asks the capture for its caps,
// which opens its X connection, and the capture closes it as it is freed.
// With no other connection open, a close frees the extension libraries'
// records; a lost record shows as a leak at the exit.
TEST_F(DeviceEnum, CapturesDroppedBeforeTheirStartCloseApartFromOtherConnects)
{
    const std::string display = getenv("DISPLAY");
    Display *x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    const guintptr root = DefaultRootWindow(x);
    constexpr int kDrops = 300;
    std::atomic<int> linked{0};
    std::thread dropper([&] {
        for (int i = 0; i < kDrops; i++) {
            GstElement *pipeline = gst_pipeline_new(nullptr);
            GstElement *capture = gst_element_factory_make("ximagesrc", nullptr);
            GstElement *sink = gst_element_factory_make("fakesink", nullptr);
            g_object_set(capture, "display-name", display.c_str(), "use-damage", FALSE, nullptr);
            gst_bin_add_many(GST_BIN(pipeline), capture, sink, nullptr);
            linked += gst_element_link(capture, sink);
            gst_object_unref(pipeline);
        }
    });
    // Given a window, a sink connects; dropped, it disconnects.
    std::atomic<bool> dropping{true};
    std::thread player([&] {
        while (dropping.load()) {
            GstElement *sink = gst_element_factory_make("ximagesink", nullptr);
            gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), root);
            gst_object_unref(sink);
        }
    });
    dropper.join();
    dropping = false;
    player.join();
    XCloseDisplay(x);
    EXPECT_EQ(linked.load(), kDrops);
}

// ximagesink whose parent class refuses the start. The sink connects on
// its way to READY before it chains up, so the refusal leaves its display
// open for the free to close.
GType refusing_sink_type()
{
    static const GType type = [] {
        const GType parent = g_type_from_name("GstXImageSink");
        if (parent == 0) return GType(0);
        GTypeQuery query;
        g_type_query(parent, &query);
        return g_type_register_static_simple(
            parent, "RavkTestRefusingXImageSink", query.class_size,
            [](gpointer klass, gpointer) {
                GST_BASE_SINK_CLASS(klass)->start = [](GstBaseSink *) -> gboolean { return FALSE; };
            },
            query.instance_size, nullptr, GTypeFlags(0));
    }();
    return type;
}

// Video sinks whose start fails after they connected, given a window first
// or not: their free closes the display the failed start left open, and
// must do so inside the exclusion like every other close of theirs (what
// one outside it does is told above).
TEST(XGuard, SinksWhoseStartFailsCloseTheirDisplayInsideTheExclusion)
{
    const std::string why = ravk_test_desktop_start();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(ravk_test_gst_setup());
    const GType refusing = refusing_sink_type();
    ASSERT_NE(refusing, GType(0));
    Display *x = XOpenDisplay(getenv("DISPLAY"));
    ASSERT_NE(x, nullptr);
    const struct {
        const char *what;
        bool window;
        GstState target;
    } cases[] = {
        {"started", false, GST_STATE_READY},
        {"given a window, then started", true, GST_STATE_PAUSED},
    };
    for (const auto &c : cases) {
        auto *sink = static_cast<GstElement *>(gst_object_ref_sink(g_object_new(refusing, nullptr)));
        if (c.window) gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), DefaultRootWindow(x));
        EXPECT_EQ(gst_element_set_state(sink, c.target), GST_STATE_CHANGE_FAILURE) << c.what;
        const uint64_t closes = ravk_x11_guard_closes();
        gst_object_unref(sink);
        EXPECT_EQ(ravk_x11_guard_closes(), closes + 1) << c.what << ": the free closed outside the exclusion";
    }
    XCloseDisplay(x);
}

TEST(DeviceEnumText, CleaningAndFormats)
{
    const struct {
        const char *serialised, *clean;
    } texts[] = {
        {"\"alsa_input.pci-0000\"", "alsa_input.pci-0000"},
        {"\"a\\ b\\\\c\\\"d\"", "a b\\c\"d"},
        {"plain", "plain"},
        {"\"", ""},
        {"", ""},
    };
    for (const auto &t : texts) {
        char out[64];
        EXPECT_STREQ(ravk_enum_clean_text(t.serialised, out, sizeof(out)), t.clean) << t.serialised;
    }
    char tiny[4];
    EXPECT_STREQ(ravk_enum_clean_text("\"abcdef\"", tiny, sizeof(tiny)), "abc");

    ASSERT_TRUE(ravk_test_gst_setup());
    const struct {
        const char *caps;
        uint32_t rate;
        int channels, bits;
        char type;
        bool little;
    } formats[] = {
        {"audio/x-raw, format={F32LE, S16LE}, rate=[1, 384000], channels=[1, 32]", 48000, 2, 16, 'S', true},
        {"audio/x-raw, format=F32LE, rate=44100, channels=1", 44100, 1, 32, 'F', true},
        {"audio/x-raw, format={S24_32BE, U8}, rate=[96000, 192000], channels=6", 96000, 6, 24, 'S', false},
        {"audio/x-raw, format=U8", 48000, 2, 8, 'U', false},
        {"audio/x-alaw, rate=8000, channels=1", 48000, 2, 16, 'S', true},
    };
    for (const auto &f : formats) {
        GstCaps *caps = gst_caps_from_string(f.caps);
        ASSERT_NE(caps, nullptr) << f.caps;
        const RavkAudioFormat got = ravk_enum_audio_format(caps);
        gst_caps_unref(caps);
        EXPECT_EQ(got.rate, f.rate) << f.caps;
        EXPECT_EQ(got.channels, f.channels) << f.caps;
        EXPECT_EQ(got.bits_per_sample, f.bits) << f.caps;
        EXPECT_EQ(got.sample_type, f.type) << f.caps;
        EXPECT_EQ(got.byte_order == RAVK_AUDIO_BYTE_ORDER_LE, f.little) << f.caps;
    }
}

}  // namespace

// Destroys the enumerator on a thread of its own and tells whether the
// destroy returned within `limit_ms`; what it logged meanwhile goes to
// `log`. The thread is shared with the destroy, which outlives the test
// when it hangs.
static bool destroy_returns_within(uint64_t limit_ms, std::string *log)
{
    testing::internal::CaptureStderr();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([returned] {
        ravk_device_enum_destroy();
        returned->store(true);
    }).detach();
    const bool ended = wait_until([&] { return returned->load(); }, limit_ms);
    *log = testing::internal::GetCapturedStderr();
    return ended;
}

// A bus watch whose destroy notify never comes (the default context stuck
// inside it, or never dispatching again) must not hang the destroy for
// good: past its limit the destroy returns, says what it waited for, and
// leaves the enumerator to the watch, so that a new one can be made.
TEST(DeviceEnumShutdown, AWatchThatNeverLetsGoIsLeftBehind)
{
    ASSERT_EQ(core_system_start(0), CORE_OK);
    RavkDeviceEnumConfig config{0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_AUDIO, RAVK_CLASS_TEST};
    ASSERT_EQ(ravk_device_enum_create(&config), 0);
    ravk_device_enum_instance()->watches.fetch_add(1);

    std::string log;
    const bool ended = destroy_returns_within(RAVK_ENUM_WATCH_LIMIT_MS + kWaitMs, &log);
    ASSERT_TRUE(ended) << "the destroy still waits for the watch";
    EXPECT_NE(log.find("waiting for its bus watch to let go"), std::string::npos) << log;
    EXPECT_EQ(ravk_device_enum_instance(), nullptr);

    ASSERT_EQ(ravk_device_enum_create(&config), 0);
    ravk_device_enum_destroy();
    core_system_stop();
}

// A thread that a join left running still uses the enumerator: it is not
// started again, and the destroy returns at once and leaves it behind.
TEST(DeviceEnumShutdown, AThreadLeftRunningKeepsTheEnumerator)
{
    ASSERT_EQ(core_system_start(0), CORE_OK);
    RavkDeviceEnumConfig config{0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_AUDIO, RAVK_CLASS_TEST};
    ASSERT_EQ(ravk_device_enum_create(&config), 0);
    RavkDeviceEnumerator *e = ravk_device_enum_instance();
    e->threads_left.fetch_add(1);
    EXPECT_EQ(ravk_device_enum_start(), -1);
    EXPECT_EQ(e->thread, nullptr);
    ravk_device_enum_destroy();
    EXPECT_EQ(ravk_device_enum_instance(), nullptr);
    EXPECT_EQ(e->threads_left.load(), 1);  // still there: a free would trip ASan

    ASSERT_EQ(ravk_device_enum_create(&config), 0);
    ravk_device_enum_destroy();
    core_system_stop();
}

// An enumerator thread that does not end (here held at its end by the lock
// of its delayed pass) must not hang the destroy for good: past the join's
// limit the destroy returns, says so, and leaves the enumerator to the
// thread, which goes on using it once let go.
TEST(DeviceEnumShutdown, AThreadThatDoesNotEndIsLeftTheEnumerator)
{
    ASSERT_EQ(core_system_start(0), CORE_OK);
    RavkDeviceEnumConfig config{0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_AUDIO, RAVK_CLASS_TEST};
    ASSERT_EQ(ravk_device_enum_create(&config), 0);
    RavkDeviceEnumerator *e = ravk_device_enum_instance();
    ASSERT_EQ(ravk_device_enum_start(), 0);
    core_lock(&e->delayed_lock);

    std::string log;
    const bool ended = destroy_returns_within(RAVK_ENUM_JOIN_LIMIT_MS + kWaitMs, &log);
    if (!ended) core_unlock(&e->delayed_lock);  // lets a destroy that waits on end
    ASSERT_TRUE(ended) << "the destroy still waits for the thread";
    EXPECT_NE(log.find("device enumerator left unfreed"), std::string::npos) << log;
    EXPECT_EQ(ravk_device_enum_instance(), nullptr);
    EXPECT_EQ(e->threads_left.load(), 1);

    core_unlock(&e->delayed_lock);
    EXPECT_TRUE(wait_until([] { return thread_count_named("ravk-enum") == 0; }));

    ASSERT_EQ(ravk_device_enum_create(&config), 0);
    ravk_device_enum_destroy();
    core_system_stop();
}
