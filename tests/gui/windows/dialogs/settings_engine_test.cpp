// The settings dialog against a running engine on the framework's test
// sources: the lists it fills from the engine, and what OK sends and
// stores.
#include <glibmm/main.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/settings.h"
#include "gui/app/app_test_support.h"
#include "gui/app/startup_node.h"
#include "gui/services/engine_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/window_fixtures.h"
#include "services/catalogue.h"
#include "services/media.h"
#include "support/wait.h"
#include "toolkit/info.h"
#include "windows/dialogs/settings_dialog.h"

namespace {

using namespace facade_support;

// The engine brings the runtime up itself; the scratch HOME comes first.
class EngineEnvironment : public apptest::StartupFacadeEnvironment {
public:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrana-dialogs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        apptest::scratch_root() = pattern;
        setenv("HOME", pattern.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (apptest::scratch_root() / "config").c_str(), 1);
        // The framework abandons its first quark blocks on purpose while it
        // registers its plugins; that happens here, outside leak checking,
        // rather than on the facade's worker later.
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
        gst_init(nullptr, nullptr);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
        StartupFacadeEnvironment::SetUp();
    }
    void TearDown() override
    {
        FacadeEnvironment::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(apptest::scratch_root(), ignored);
    }
};

[[maybe_unused]] const ::testing::Environment *const g_engine =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

class SettingsEngine : public PiWindowTest {
protected:
    void SetUp() override
    {
        PiWindowTest::SetUp();
        if (IsSkipped()) return;
        run_state(PK_DEAM_STATE_STARTED);
        ASSERT_NE(engine_session_current(), nullptr) << "the engine did not start";
        const std::filesystem::path folder = apptest::scratch_root() / "data";
        std::filesystem::create_directories(folder);
        apptest::publish_data_folder(folder.string());
    }
    void TearDown() override
    {
        dialog.reset();
        releaseWindows();
    }

    std::shared_ptr<SettingsDialog> dialog;
};

TEST_F(SettingsEngine, ListsTheEngineSourcesAndSendsTheChoicesOnOk)
{
    std::shared_ptr<AppSettings> before = std::make_shared<AppSettings>();
    before->audioDevice = std::make_shared<PkXMLUUIDObject>(PkXID::fromText(DEFAULT_DEVICE_ID));
    saveAppSettings(before);

    dialog = PiApplication::createWindow<SettingsDialog>(gtkApp, nullptr);
    ASSERT_TRUE(dialog);
    // The lists come from the engine after the dialog is up.
    ASSERT_TRUE(pump_until([this] { return dialog->sourceAnswers > 0; }));
    ASSERT_FALSE(dialog->audioSources.empty());
    ASSERT_FALSE(dialog->videoSources.empty());
    EXPECT_TRUE(dialog->audioSourceCombobox->get_sensitive());
    EXPECT_EQ(dialog->audioSourceCombobox->get_active_row_number(), 0);
    EXPECT_EQ(dialog->audioSourceCombobox->get_active_text(), dialog->audioSources[0].name);
    const uint64_t modes = pk_media_device_property_count(dialog->videoSources[0].id);
    if (modes > 0) {
        EXPECT_EQ(dialog->videoEncoderCombobox->get_active_row_number(), int(modes - 1));
    }
    const uint64_t decoders = pk_media_video_decoder_count();
    ASSERT_GT(decoders, 0u);
    int decoderRows = 0;
    dialog->videoDecoderCombobox->get_model()->foreach_iter([&decoderRows](const Gtk::TreeModel::iterator &) {
        decoderRows++;
        return false;
    });
    EXPECT_EQ(decoderRows, int(decoders));

    CommandLog log({ENGINE_CMD_SET_BITRATE_POLICY, ENGINE_CMD_SET_PLAYBACK_LATENCY, ENGINE_CMD_SET_SHOW_CURSOR});
    const int lastDecoder = int(decoders - 1);
    SettingsDialog *raw = dialog.get();
    dialog->signal_show().connect([raw, lastDecoder] {
        Glib::signal_idle().connect_once([raw, lastDecoder] {
            raw->bitratePolicyCombobox->set_active(1);
            raw->playbackMethodCombobox->set_active(0);
            raw->videoDecoderCombobox->set_active(lastDecoder);
            raw->captureMouseCheckbutton->set_active(true);
            raw->response(GTK_RESPONSE_OK);
        });
    });
    ASSERT_EQ(PiApplication::runDialog<SettingsDialog>(gtkApp, dialog), GTK_RESPONSE_OK);
    flush();

    const std::shared_ptr<AppSettings> after = loadAppSettings();
    // The stored default device became the first device's own id.
    EXPECT_EQ(dynamic_cast<PkXMLUUIDObject &>(*after->audioDevice).value, dialog->audioSources[0].id);
    EXPECT_EQ(dynamic_cast<PkXMLNumberObject &>(*after->videoDecoder).value, lastDecoder);
    EXPECT_EQ(after->bitratePolicy->toString(), "constant");
    EXPECT_EQ(after->playbackDelay->toString(), "0");

    pump_until([&log] { return !log.take(ENGINE_CMD_SET_SHOW_CURSOR).empty(); });
    const auto policy = log.take(ENGINE_CMD_SET_BITRATE_POLICY);
    ASSERT_EQ(policy.size(), 1u);
    ASSERT_EQ(policy[0].size(), 4u);
    int32_t row = -1;
    memcpy(&row, policy[0].data(), 4);
    EXPECT_EQ(row, 1);
    const auto latency = log.take(ENGINE_CMD_SET_PLAYBACK_LATENCY);
    ASSERT_EQ(latency.size(), 1u);
    ASSERT_EQ(latency[0].size(), sizeof(EnginePlaybackLatency));
    EnginePlaybackLatency record;
    memcpy(&record, latency[0].data(), sizeof(record));
    EXPECT_EQ(record.medium, UINT32_MAX);
    EXPECT_EQ(record.delay, 0u);
    const auto cursor = log.take(ENGINE_CMD_SET_SHOW_CURSOR);
    ASSERT_EQ(cursor.size(), 1u);
    ASSERT_EQ(cursor[0].size(), 8u);
    EXPECT_EQ(cursor[0][4], 1);
}

// Holds every device count request on the control channel after the
// engine has answered it, until open() (or a deadline far past any test's
// wait, so that a read made on the main loop fails the test rather than
// hanging it), and notes a device listing request made on the main loop.
class DeviceGate {
public:
    DeviceGate() : mainThread(std::this_thread::get_id())
    {
        channel = name_of(ENGINE_CONTROL_SERVICE);
        CoreNotifySubscription subscription = {&DeviceGate::handle, {this, nullptr}};
        token = core_notify_subscribe(&channel, &subscription);
        EXPECT_NE(token, 0u);
    }
    ~DeviceGate()
    {
        open();
        if (token != 0) core_notify_unsubscribe(&channel, token);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
    // Waits until a read is held at the gate.
    bool holding()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return held > 0; });
    }
    bool askedOnMain()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return onMain;
    }

private:
    static CoreResult handle(uint32_t code, const void *, uint64_t, void *, uint64_t *, void **user)
    {
        auto *self = static_cast<DeviceGate *>(user[0]);
        const bool listing = (code >= ENGINE_CTL_SOURCE_COUNT && code <= ENGINE_CTL_SOURCE_INFO) ||
                             code == ENGINE_CTL_DEVICE_MODE_COUNT || code == ENGINE_CTL_DEVICE_MODE ||
                             code == ENGINE_CTL_AUDIO_SOURCE_FORMAT || code == ENGINE_CTL_VIDEO_SOURCE_MODE;
        if (!listing) return CORE_NOT_MINE;
        std::unique_lock<std::mutex> lock(self->mutex);
        if (std::this_thread::get_id() == self->mainThread) self->onMain = true;
        if (code != ENGINE_CTL_SOURCE_COUNT) return CORE_NOT_MINE;
        self->held++;
        self->changed.notify_all();
        self->changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [self] { return self->opened; });
        self->held--;
        return CORE_NOT_MINE;
    }

    const std::thread::id mainThread;
    CoreName channel{};
    uint64_t token = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    bool onMain = false;
    int held = 0;
};

// The lists the dialog waits for, read here on the main loop.
struct EngineLists {
    EngineLists()
    {
        PkDeviceCatalog catalogue;
        EXPECT_EQ(catalogue.refresh(), 0);
        audio = catalogue.audioDevices();
        video = catalogue.videoDevices();
    }
    std::vector<PkAudioDevice> audio;
    std::vector<PkVideoDevice> video;
};

int rows_of(Gtk::ComboBoxText &list)
{
    int rows = 0;
    list.get_model()->foreach_iter([&rows](const Gtk::TreeModel::iterator &) {
        rows++;
        return false;
    });
    return rows;
}

// The dialog is up, with a waiting row in each device list, while the
// engine has not answered; the lists fill in on the stored devices when it
// does, without a device request on the main loop.
TEST_F(SettingsEngine, OpensAtOnceAndFillsInTheListsWhenTheEngineAnswers)
{
    const EngineLists lists;
    ASSERT_GE(lists.audio.size(), 2u);
    ASSERT_GE(lists.video.size(), 2u);
    std::shared_ptr<AppSettings> before = std::make_shared<AppSettings>();
    before->audioDevice = std::make_shared<PkXMLUUIDObject>(lists.audio[1].id);
    before->videoDevice = std::make_shared<PkXMLUUIDObject>(lists.video[1].id);
    saveAppSettings(before);

    DeviceGate gate;
    dialog = PiApplication::createWindow<SettingsDialog>(gtkApp, nullptr);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(gate.holding());
    const std::string waiting = VeltranaAppInfo().pleaseWaitText();
    for (Gtk::ComboBoxText *list :
         {dialog->audioSourceCombobox, dialog->videoSourceCombobox, dialog->videoEncoderCombobox}) {
        EXPECT_EQ(list->get_active_text(), waiting);
        EXPECT_FALSE(list->get_sensitive());
    }
    EXPECT_EQ(dialog->sourceAnswers, 0);

    gate.open();
    ASSERT_TRUE(pump_until([this] { return dialog->sourceAnswers > 0; }));
    EXPECT_FALSE(gate.askedOnMain());
    EXPECT_EQ(rows_of(*dialog->audioSourceCombobox), int(lists.audio.size()));
    EXPECT_EQ(rows_of(*dialog->videoSourceCombobox), int(lists.video.size()));
    EXPECT_EQ(dialog->audioSourceCombobox->get_active_row_number(), 1);
    EXPECT_EQ(dialog->videoSourceCombobox->get_active_row_number(), 1);
    EXPECT_TRUE(dialog->audioSourceCombobox->get_sensitive());
    const size_t modes = lists.video[1].modes.size();
    if (modes > 0) {
        EXPECT_EQ(rows_of(*dialog->videoEncoderCombobox), int(modes));
        EXPECT_EQ(dialog->videoEncoderCombobox->get_active_row_number(), int(modes - 1));
    }
}

// A dialog closed while its read is held gets no answer: the read ends on
// the worker and the main loop drops what it posted.
TEST_F(SettingsEngine, ClosingBeforeTheAnswerDropsIt)
{
    DeviceGate gate;
    dialog = PiApplication::createWindow<SettingsDialog>(gtkApp, nullptr);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(gate.holding());
    const std::weak_ptr<SettingsDialog> closed = dialog;
    dialog->close();
    dialog.reset();
    releaseWindows();
    ASSERT_TRUE(closed.expired());

    // Reads are answered in order: once a later one is, the dialog's
    // answer has been posted to the main loop too.
    const auto later = std::make_shared<Latch>();
    PkDeviceReader::instance()->read(
        [later](std::shared_ptr<const PkDeviceCatalog>, int32_t) { later->count_down(); });
    gate.open();
    EXPECT_TRUE(later->wait());
    for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
}

// What the user does while the lists are on their way stays done: a
// disabled audio capture, OK keeping the stored devices and resolution,
// and on a refill the rows the user picked.
TEST_F(SettingsEngine, ChoicesMadeMeanwhileSurvive)
{
    const EngineLists lists;
    ASSERT_GE(lists.audio.size(), 3u);
    ASSERT_GE(lists.video.size(), 2u);
    std::shared_ptr<AppSettings> before = std::make_shared<AppSettings>();
    before->audioDevice = std::make_shared<PkXMLUUIDObject>(lists.audio[1].id);
    before->videoDevice = std::make_shared<PkXMLUUIDObject>(lists.video[1].id);
    before->videoResolution = std::make_shared<PkXMLResolutionObject>(PkVideoMode{1280, 720, 30, 1});
    saveAppSettings(before);

    {
        DeviceGate gate;
        dialog = PiApplication::createWindow<SettingsDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(gate.holding());
        SettingsDialog *raw = dialog.get();
        dialog->signal_show().connect([raw] {
            Glib::signal_idle().connect_once([raw] { raw->response(GTK_RESPONSE_OK); });
        });
        ASSERT_EQ(PiApplication::runDialog<SettingsDialog>(gtkApp, dialog), GTK_RESPONSE_OK);
        const std::shared_ptr<AppSettings> after = loadAppSettings();
        EXPECT_EQ(dynamic_cast<PkXMLUUIDObject &>(*after->audioDevice).value, lists.audio[1].id);
        EXPECT_EQ(dynamic_cast<PkXMLUUIDObject &>(*after->videoDevice).value, lists.video[1].id);
        EXPECT_EQ(after->videoResolution->toString(), before->videoResolution->toString());
        dialog.reset();
        releaseWindows();
    }

    DeviceGate gate;
    dialog = PiApplication::createWindow<SettingsDialog>(gtkApp, nullptr);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(gate.holding());
    dialog->audioDisableCheckbutton->set_active(true);
    gate.open();
    ASSERT_TRUE(pump_until([this] { return dialog->sourceAnswers == 1; }));
    EXPECT_TRUE(dialog->audioDisableCheckbutton->get_active());
    EXPECT_FALSE(dialog->audioSourceCombobox->get_sensitive());

    dialog->audioDisableCheckbutton->set_active(false);
    dialog->audioSourceCombobox->set_active(2);
    dialog->videoSourceCombobox->set_active(0);
    const bool modes = lists.video[0].modes.size() > 1;
    if (modes) dialog->videoEncoderCombobox->set_active(0);
    // As the event pump calls it: from its worker thread.
    std::thread([this] { dialog->onEnvironmentChanged(-1, 0, 0, PkXID(), ""); }).join();
    ASSERT_TRUE(pump_until([this] { return dialog->sourceAnswers == 2; }));
    EXPECT_EQ(dialog->audioSourceCombobox->get_active_row_number(), 2);
    EXPECT_EQ(dialog->videoSourceCombobox->get_active_row_number(), 0);
    if (modes) {
        EXPECT_EQ(dialog->videoEncoderCombobox->get_active_row_number(), 0);
    }
}

// A figure, not a check: the longest lateness of a 10 ms main-loop tick
// while the dialog opens, shows and has its device lists, five opens in a
// row. Disabled: runs only when asked for (docs/performance.md gives the
// command and the load it was taken under).
TEST_F(SettingsEngine, DISABLED_OpeningStallFigures)
{
    for (int open = 1; open <= 5; open++) {
        gint64 last = g_get_monotonic_time();
        gint64 longest = 0;
        sigc::connection tick = Glib::signal_timeout().connect(
            [&last, &longest] {
                const gint64 now = g_get_monotonic_time();
                longest = std::max(longest, now - last - 10000);
                last = now;
                return true;
            },
            10);
        // The tick runs a while before the open, so that its first
        // lateness is not the open's.
        for (int i = 0; i < 5; i++) pi_test_iterate_once(10);
        last = g_get_monotonic_time();
        longest = 0;
        const gint64 start = g_get_monotonic_time();
        dialog = PiApplication::createWindow<SettingsDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
        const gint64 built = g_get_monotonic_time() - start;
        SettingsDialog *raw = dialog.get();
        bool listed = false;
        dialog->signal_show().connect([raw, &listed] {
            Glib::signal_timeout().connect(
                [raw, &listed] {
                    if (raw->audioSources.empty()) return true;
                    listed = true;
                    raw->response(GTK_RESPONSE_CANCEL);
                    return false;
                },
                10);
        });
        PiApplication::runDialog<SettingsDialog>(gtkApp, dialog);
        const gint64 took = g_get_monotonic_time() - start;
        tick.disconnect();
        dialog.reset();
        releaseWindows();
        EXPECT_TRUE(listed);
        printf("settings open %d: longest main-loop stall %lld ms, built in %lld ms, lists shown after %lld ms\n",
               open, static_cast<long long>(longest / 1000), static_cast<long long>(built / 1000),
               static_cast<long long>(took / 1000));
    }
}

}  // namespace
