// Activation and the shut-down with a real engine: the application runs
// its command line and activation in this process, the engine starts from
// the node configuration activation filled (its devices swapped for the
// framework's test sources and its network for one loopback adapter, so
// nothing leaves the machine), and shutdownCore takes everything down.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libintl.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/activation.h"
#include "app/application.h"
#include "services/resources.h"
#include "services/storage.h"
#include "core/adapters.h"
#include "core/values.h"
#include "core/video.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "flowmesh/interface.h"
#include "gui/app/app_test_support.h"
#include "gui/app/xvfb_support.h"
#include "ravelkit/devices.h"
#include "ravelkit/elements.h"
#include "services/config.h"
#include "services/facade.h"
#include "toolkit/theme.h"

// The framework's and the toolkit's own allocations kept for the process
// (see tests/engine/engine_support.h and tests/gui/toolkit/gtk_env.cpp);
// GLib abandons its quark blocks when the table grows, on purpose, here
// while GStreamer starts.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer finds this hook by its unmangled name, hence the C linkage, and drops a leak
    // report when one of these patterns matches a function or module on the allocation's stack.
    return "leak:_dl_init\nleak:g_quark_from_static_string\nleak:libpulse.so\nleak:libgstvulkan\n"
           "leak:libgstximagesrc.so\nleak:libfontconfig.so\n";
}
// The suppressions above match on stack frames, so the slow unwinder is chosen: the fast one
// follows frame pointers and loses its way in libraries built without them. Eight frames are kept
// per allocation, so a suppressed name has to appear among the innermost eight to take effect.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=8"; }

namespace {

// Empty until Scratch::SetUp has run, so paths are built from it inside the tests and not in
// static initialisers.
std::filesystem::path g_root;
// The suite's display: making an application object initialises GTK.
std::unique_ptr<apptest::Xvfb> g_display;

// A scratch HOME before GLib reads the user's folders.
class Scratch : public ::testing::Environment {
public:
    // Runs once before the first test. Tests can't be skipped from here one by one, so a missing
    // display leaves g_display->name empty and each test that needs GTK checks that itself.
    void SetUp() override
    {
        // mkdtemp replaces the six X's in the buffer it is given, so the string has to be writable
        // and holds the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrana-activation-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        g_root = pattern;
        setenv("HOME", pattern.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (g_root / "data-home").c_str(), 1);
        // The socket does not exist, so a connection to the session bus fails at once and does not
        // reach the desktop of whoever runs the tests.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        // The language variables are cleared here because the activation test sets its own values
        // and then checks what became of them.
        unsetenv("LANGUAGE");
        unsetenv("APP_LOCALE");
        g_display = std::make_unique<apptest::Xvfb>("1024x768x24");
        if (g_display->name.empty()) return;
        setenv("DISPLAY", g_display->name.c_str(), 1);
        // Without this GDK could pick Wayland in a session that offers it and pass by the Xvfb
        // server started above.
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override
    {
        // The server stays until the process ends: GTK keeps its connection.
        std::error_code ignored;
        // The error_code overload does not throw, so a file that can't be deleted does not turn a
        // passed run into a failed one.
        std::filesystem::remove_all(g_root, ignored);
    }
};

// Registration happens during static initialisation, before the tests run. The framework takes
// ownership of the object and deletes it, so the pointer kept here must not be deleted.
const ::testing::Environment *const kScratch = ::testing::AddGlobalTestEnvironment(new Scratch);

// ---- what activation hands the media framework ----------------------------------------------------

TEST(ShellVaapiInputs, DescriptorFields)
{
    // An encoder takes raw NV12 and puts out the fourcc passed in; the decoder further down takes
    // that fourcc and puts out I420. The third argument arrives unchanged as profile_set, the
    // fourth as codec_name.
    const CoreVideoCodecDesc encoder =
        pk_vaapi_codec_desc(RAVK_CODEC_ENCODER, core_fourcc("H264"), PK_VAAPI_H264_PROFILES, "iHD");
    EXPECT_EQ(encoder.direction, 1u);
    EXPECT_EQ(encoder.acceleration, 2u);
    EXPECT_EQ(encoder.codec_class, 1u);
    EXPECT_EQ(encoder.input, core_fourcc("NV12"));
    EXPECT_EQ(encoder.output, core_fourcc("H264"));
    EXPECT_EQ(encoder.device_number, -1);
    EXPECT_STREQ(encoder.codec_name, "iHD");
    EXPECT_STREQ(encoder.family, "VA-API");
    EXPECT_STREQ(encoder.element_name, "");
    EXPECT_EQ(encoder.backend, 3u);
    EXPECT_EQ(encoder.implementation_id, 0u);
    EXPECT_EQ(encoder.profile_set, 4u);
    EXPECT_EQ(encoder.coding_options, 0u);
    // Both limits are whole multiples of the 32 checked below as alignment: 64 is 2 * 32, 3840 is
    // 120 * 32 and 2176 is 68 * 32. A height of 2160 would not be, as it gives 67.5.
    const CoreVideoMode minimum = {64, 64, 1, 1}, maximum = {3840, 2176, 60, 1};
    EXPECT_TRUE(core_video_mode_equal(&encoder.minimum_mode, &minimum));
    EXPECT_TRUE(core_video_mode_equal(&encoder.maximum_mode, &maximum)) << encoder.maximum_mode.height;
    EXPECT_EQ(encoder.evaluated_profile_set, 0u);
    EXPECT_EQ(encoder.alignment_width, 32u);
    EXPECT_EQ(encoder.alignment_height, 32u);

    const CoreVideoCodecDesc decoder = pk_vaapi_codec_desc(RAVK_CODEC_DECODER, core_fourcc("VP9X"), 0, "");
    EXPECT_EQ(decoder.direction, 2u);
    EXPECT_EQ(decoder.input, core_fourcc("VP9X"));
    EXPECT_EQ(decoder.output, core_fourcc("I420"));
    EXPECT_STREQ(decoder.codec_name, "");

    // A driver name longer than the field is cut and still terminated.
    const CoreVideoCodecDesc cut = pk_vaapi_codec_desc(RAVK_CODEC_DECODER, core_fourcc("H265"), 2, std::string(400, 'd'));
    EXPECT_EQ(strlen(cut.codec_name), sizeof(cut.codec_name) - 1);
}

TEST(ShellVaapiInputs, OptionsGiveDescriptorsAndTheProcessingFeatureWord)
{
    // One row: the switches to set, as pointers to bool members of the application, then the
    // fourccs expected in the two codec lists, in order, and the expected feature word.
    struct Case {
        const char *purpose;
        std::vector<bool VeltranaApp::*> options;
        std::vector<std::string> encoders, decoders;
        int32_t feature;
    };
    // The feature word depends on processing first: without vaapiProc it is 0, even with a decoder
    // or with all ten codec switches set. With it the word is 44, and the VP9 decoder adds 2 to
    // make 46. The row that sets AV1 before H264 still expects H264 first, so the order of the
    // lists comes from pk_append_vaapi_codecs and not from the order of the switches.
    const Case cases[] = {
        {"no option", {}, {}, {}, 0},
        {"processing alone", {&VeltranaApp::vaapiProc}, {}, {}, 44},
        {"processing with a decoder", {&VeltranaApp::vaapiProc, &VeltranaApp::vaapiVp9Dec}, {}, {"VP9X"}, 46},
        {"a decoder without processing", {&VeltranaApp::vaapiH264Dec}, {}, {"H264"}, 0},
        {"encoders in codec order", {&VeltranaApp::vaapiAv1Enc, &VeltranaApp::vaapiH264Enc}, {"H264", "av01"}, {}, 0},
        {"all ten",
         {&VeltranaApp::vaapiH264Enc, &VeltranaApp::vaapiH265Enc, &VeltranaApp::vaapiVp8Enc, &VeltranaApp::vaapiVp9Enc,
          &VeltranaApp::vaapiAv1Enc, &VeltranaApp::vaapiH264Dec, &VeltranaApp::vaapiH265Dec, &VeltranaApp::vaapiVp8Dec,
          &VeltranaApp::vaapiVp9Dec, &VeltranaApp::vaapiAv1Dec},
         {"H264", "H265", "VP8X", "VP9X", "av01"},
         {"H264", "H265", "VP8X", "VP9X", "av01"},
         0},
    };
    // Takes the four bytes as they lie in memory. They are not terminated, so the length is passed
    // along.
    auto fourcc_text = [](uint32_t f) { return std::string(reinterpret_cast<const char *>(&f), 4); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        if (g_display->name.empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
        // A new application for each row, as the switches are only ever turned on here and would
        // otherwise carry over into the next row.
        std::shared_ptr<VeltranaApp> app = VeltranaApp::create(PK_TOAST_OPTION_NAME);
        for (bool VeltranaApp::*option : c.options) (*app).*option = true;
        EXPECT_EQ(pk_vaapi_feature_word(*app), c.feature);
        std::shared_ptr<PkConfig> config = PkConfig::instance();
        // The configuration is one shared object and pk_append_vaapi_codecs adds to its lists, so
        // what the previous row left has to go first.
        config->videoEncoders.clear();
        config->videoDecoders.clear();
        pk_append_vaapi_codecs(*app, *config);
        std::vector<std::string> encoders, decoders;
        for (const CoreVideoCodecDesc &d : config->videoEncoders) encoders.push_back(fourcc_text(d.output));
        for (const CoreVideoCodecDesc &d : config->videoDecoders) decoders.push_back(fourcc_text(d.input));
        EXPECT_EQ(encoders, c.encoders);
        EXPECT_EQ(decoders, c.decoders);
        // Both rows with encoders start with H264 and end with av01, so this shows that H264 alone
        // of the two carries a profile set.
        if (!config->videoEncoders.empty()) {
            EXPECT_EQ(config->videoEncoders.front().profile_set, 4u);
            EXPECT_EQ(config->videoEncoders.back().profile_set, 0u);
        }
    }
    // The activation test below counts the decoders in this same shared configuration and expects
    // exactly one.
    PkConfig::instance()->videoEncoders.clear();
    PkConfig::instance()->videoDecoders.clear();
}

// ---- a whole run ----------------------------------------------------------------------------------------

// Hears the facade; when the engine is about to be configured, keeps what
// activation wrote and points devices and network at the test stand-ins.
class Listener : public IPkDeam {
public:
    void onEngineStarting() override
    {
        std::shared_ptr<PkConfig> c = PkConfig::instance();
        {
            // The lock has a block of its own because add() at the end takes the same mutex, which
            // is not recursive.
            std::lock_guard<std::mutex> lock(mutex);
            // The values are matched to Seen's members by position alone. Many neighbours share a
            // type, so a field added or moved in only one of the two places would compile and be
            // compared under the wrong name.
            seen = std::make_unique<Seen>(Seen{c->nodeUserId, c->nodeKey, c->systemNodeName, c->sendRoles,
                                               c->receiveRoles, c->binderDirection, c->networkFlags, c->networkMode,
                                               c->servicesMode, c->networkOption, c->basePort,
                                               c->audioSourceParam, c->videoSourceParam, c->audioSinkParam,
                                               c->videoSinkParam, c->audioSourceClass, c->videoSourceClass,
                                               c->audioSinkClass, c->videoSinkClass, c->videoSinkIndex,
                                               c->showCursor, c->playbackDelayMs, c->bitratePolicy,
                                               c->rateControlOption, c->p2pChannelCount, c->p2pClass,
                                               c->videoSizeClass, c->audioSinkId, c->frameworkType,
                                               c->pipelineOptions, c->videoDecoders.size()});
        }
        PkAdapterEntry lo;
        lo.flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LOOPBACK | CORE_ADAPTER_LAN;
        lo.address = {htonl(0x7F000001u), 0};
        lo.mask = {htonl(0xFF000000u), 0};
        lo.broadcast = {htonl(0x7F000001u), 0};
        lo.id = "6C6F01";
        lo.description = "lo";
        c->adapters = {lo};
        // The bit is added to those activation set, so the rest of the network behaviour under
        // test stays as configured.
        c->networkFlags |= ENGINE_NET_FIXED_ADAPTERS;
        // Gives test processes running side by side blocks of 20 ports each, as long as their
        // process ids differ modulo 400. Process 12345 gives 345 * 20 = 6900, so port 30900. The
        // highest start is 24000 + 399 * 20 = 31980, which fits 16 bits and lies below Linux's
        // default range for outgoing ports.
        c->basePort = static_cast<uint16_t>(24000 + (getpid() % 400) * 20);
        c->audioSourceClass = RAVK_CLASS_TEST;
        c->videoSourceClass = RAVK_CLASS_TEST;
        c->audioSourceId = PkXID::fromText(DEFAULT_DEVICE_ID);
        c->videoSourceId = PkXID::fromText(DEFAULT_DEVICE_ID);
        // VA-API hardware is not there to register.
        c->videoDecoders.clear();
        add("Starting");
    }
    void onEngineStarted() override { add("Started"); }
    void onEngineStopping() override { add("Stopping"); }
    void onShutdownStarting() override { add("ShutdownStarting"); }
    void onShutdownFinished() override { add("ShutdownFinished"); }

    // The predicate searches the whole history, so a call heard before the wait began counts and
    // returns at once. Slots are not consumed by waiting. After 120 seconds without the slot the
    // result is false.
    bool waitFor(const std::string &slot)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [&] {
            return std::find(slots.begin(), slots.end(), slot) != slots.end();
        });
    }

    // A copy of the configuration at the moment of onEngineStarting. The member order is the order
    // of the initialiser there.
    struct Seen {
        PkXID nodeUserId, nodeKey, systemNodeName;
        uint32_t sendRoles, receiveRoles, binderDirection, networkFlags, networkMode, servicesMode, networkOption;
        uint16_t basePort;
        uint32_t audioSourceParam, videoSourceParam, audioSinkParam, videoSinkParam;
        uint32_t audioSourceClass, videoSourceClass, audioSinkClass, videoSinkClass;
        int32_t videoSinkIndex;
        bool showCursor;
        uint32_t playbackDelayMs, bitratePolicy, rateControlOption, p2pChannelCount;
        int32_t p2pClass, videoSizeClass;
        PkXID audioSinkId;
        uint32_t frameworkType;
        std::array<int32_t, PK_PIPELINE_OPTION_COUNT> pipelineOptions;
        size_t videoDecoders;
    };
    // Guards slots and seen; the test takes it too before it reads either of them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> slots;
    // Stays null until onEngineStarting was heard, which the test checks before it looks inside.
    std::unique_ptr<Seen> seen;

private:
    void add(const char *slot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        slots.push_back(slot);
        changed.notify_all();
    }
};

// Reads one integer from the process's replacing value list. A missing entry gives -1, so a stored
// -1 can't be told apart from none; the values expected in this file are not negative.
int32_t replacing_int(const char *key, uint32_t index)
{
    int32_t value = -1;
    uint64_t size = 0;
    if (core_valuelist_get(core_process_valuelist(CORE_VALUELIST_REPLACE), key, index, nullptr, &value, sizeof(value),
                           &size) != 0)
        return -1;
    return value;
}

// The text starts right after the bracket because an XML declaration is allowed only at the very
// first byte. The name, the pointer switch and the decoder number come back in the snapshot as
// "Tester 42", false and 3; the other values checked there are not set by this file.
const char kSettings[] = R"(<?xml version="1.0" encoding="utf-8"?>
<settings>
  <version value="5"/>
  <general>
    <user.info.name value="Tester 42"/>
    <user.capture.mouse.pointer value="NO"/>
  </general>
  <viewer>
    <video.decoder value="3"/>
  </viewer>
</settings>
)";

TEST(ShellActivation, RunStartsTheEngineAndShutdownTakesEverythingDown)
{
    if (g_display->name.empty()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    // This is XDG_CONFIG_HOME from Scratch plus the program's name. The settings file has to be in
    // place before the application runs, or the snapshot would not show its values.
    const std::filesystem::path data = g_root / "config" / "veltrana";
    std::filesystem::create_directories(data);
    apptest::write_file((data / "veltrana.main.xml").string(), kSettings);

    std::shared_ptr<VeltranaApp> app = createApplication();
    ASSERT_TRUE(app);
    // Holds no ownership, so that the last line of the test can tell whether someone still keeps
    // the application alive.
    const std::weak_ptr<VeltranaApp> weak = app;
    auto listener = std::make_shared<Listener>();
    // Has to be registered before the run: a listener added later would miss onEngineStarting, and
    // the engine would start with the real devices and network.
    PkDeam::instance()->addListener(listener);
    ASSERT_NE(engine_context_current(), nullptr) << "creating the application makes the engine";

    // The environment's own language list wins; translations come from
    // APP_LOCALE's folder.
    setenv("LANGUAGE", "de_DE:en", 1);
    setenv("APP_LOCALE", (g_root / "translations").c_str(), 1);

    std::vector<std::string> arguments = {"/opt/veltrana/bin/veltrana", "--vaapi-proc", "--vaapi-vp9dec", "--theme",
                                          "light", "--unknown-option"};
    // The pointers lead into the strings of arguments, which must therefore not be changed or
    // resized while argv is in use. The closing null is not counted, so argc is 6.
    std::vector<char *> argv;
    for (std::string &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No main window in this build: the run ends after activation.
    EXPECT_EQ(app->run(static_cast<int>(arguments.size()), argv.data()), 0);

    // Started is waited for because the return from run alone does not show that the engine is up;
    // the state is read only after it.
    ASSERT_TRUE(listener->waitFor("Started")) << "the engine start was not carried out";
    EXPECT_EQ(engine_state(), static_cast<uint32_t>(ENGINE_STATE_ONLINE));

    // Command line: folders, data folder, icon, text pages.
    EXPECT_EQ(app->programFolder, "/opt/veltrana/bin");
    EXPECT_EQ(app->dataFolder, data.string());
    EXPECT_EQ(pk_store_get_int("fs.path.encoding"), 2);
    EXPECT_EQ(pk_store_get_wide_text("fs.path"), pk_utf8_to_wide(data.string()));
    // The notification picture is made again at every start: in the cache.
    // The avatar's folder and the downloads' are published beside the
    // settings folder.
    EXPECT_TRUE(std::filesystem::exists(g_root / "cache" / "veltrana" / "veltrana.png"));
    EXPECT_FALSE(std::filesystem::exists(data / "veltrana.png"));
    // The same key holds several folders told apart by index: the default index gives the settings
    // folder, these two the data and cache folders.
    EXPECT_EQ(pk_store_get_wide_text("fs.path", PK_PATH_DATA_FOLDER),
              pk_utf8_to_wide((g_root / "data-home" / "veltrana").string()));
    EXPECT_EQ(pk_store_get_wide_text("fs.path", PK_PATH_CACHE_FOLDER),
              pk_utf8_to_wide((g_root / "cache" / "veltrana").string()));
    EXPECT_NE(html_get_resource(), nullptr);
    EXPECT_STREQ(getenv("GTK_CSD"), "0");
    EXPECT_STREQ(getenv("LANGUAGE"), "de_DE:en");
    EXPECT_EQ(std::string(bindtextdomain("veltrana", nullptr)), (g_root / "translations" / "locale").string());
    EXPECT_STREQ(textdomain(nullptr), "veltrana");
    // The same key in the engine's value list is a different entry: index 0 there is the program
    // folder, while the store's default index gave the settings folder. The string is built from
    // the reported size, here 17, and so does not depend on a terminator.
    char folder[64] = {};
    uint64_t size = 0;
    ASSERT_EQ(core_valuelist_get(core_process_valuelist(CORE_VALUELIST_REPLACE), "fs.path", 0, nullptr, folder,
                                 sizeof(folder), &size),
              0);
    EXPECT_EQ(std::string(folder, size), "/opt/veltrana/bin");

    // Activation: the framework inputs and the node configuration.
    EXPECT_EQ(replacing_int("frmwrk.vid.ftrs", RAVK_BACKEND_VAAPI), 46);
    EXPECT_EQ(replacing_int("frmwrk.vid.prov.pipe", 0), static_cast<int32_t>(RAVK_BACKEND_X11));
    EXPECT_EQ(PiTheme::instance()->mode.load(), PI_THEME_LIGHT);
    {
        // The snapshot was written in a callback that may have run on another thread, so it is
        // read under the listener's lock.
        std::lock_guard<std::mutex> lock(listener->mutex);
        ASSERT_TRUE(listener->seen);
        const Listener::Seen &s = *listener->seen;
        EXPECT_EQ(pk_id_to_printable(s.nodeUserId), "Tester 42");
        EXPECT_FALSE(s.nodeKey.isNull());
        EXPECT_EQ(pk_id_to_printable(s.systemNodeName), "veltrana.system");
        EXPECT_EQ(s.sendRoles, 2u);
        EXPECT_EQ(s.receiveRoles, 1u);
        EXPECT_EQ(s.binderDirection, 3u);
        // Taken before the listener added ENGINE_NET_FIXED_ADAPTERS, so these are activation's
        // bits alone.
        EXPECT_EQ(s.networkFlags, 0x17u);
        EXPECT_EQ(s.networkMode, 2u);
        EXPECT_EQ(s.servicesMode, 10u);
        EXPECT_EQ(s.networkOption, 1u);
        EXPECT_EQ(s.basePort, 60149);
        EXPECT_EQ(s.audioSourceParam, 256u);
        EXPECT_EQ(s.videoSourceParam, 256u);
        EXPECT_EQ(s.audioSinkParam, 2u);
        EXPECT_EQ(s.videoSinkParam, 2u);
        EXPECT_EQ(s.audioSourceClass, static_cast<uint32_t>(RAVK_CLASS_NATIVE));
        EXPECT_EQ(s.videoSourceClass, static_cast<uint32_t>(RAVK_CLASS_SCREEN));
        EXPECT_EQ(s.audioSinkClass, static_cast<uint32_t>(RAVK_CLASS_VIRTUAL));
        EXPECT_EQ(s.videoSinkClass, static_cast<uint32_t>(RAVK_CLASS_VIRTUAL));
        EXPECT_EQ(s.videoSinkIndex, 3);
        EXPECT_FALSE(s.showCursor);
        EXPECT_EQ(s.playbackDelayMs, 3000u);
        EXPECT_EQ(s.bitratePolicy, 0u);
        EXPECT_EQ(s.rateControlOption, 1u);
        EXPECT_EQ(s.p2pChannelCount, 1u);
        EXPECT_EQ(s.p2pClass, 1);
        EXPECT_EQ(s.videoSizeClass, 2);
        EXPECT_EQ(s.audioSinkId, PkXID::fromText(DEFAULT_DEVICE_ID));
        EXPECT_EQ(s.frameworkType, 1u);
        for (int32_t option : s.pipelineOptions) EXPECT_EQ(option, 0) << "the platform's pipeline values stay";
        // The one decoder is from --vaapi-vp9dec; the listener emptied the list only after this
        // count was taken.
        EXPECT_EQ(s.videoDecoders, 1u);
    }
    // The settings were saved back with what was read.
    EXPECT_NE(apptest::read_file((data / "veltrana.main.xml").string()).find("value=\"Tester 42\""), std::string::npos);

    // Shut-down: every listener hears it, in order, and the engine is gone.
    shutdownCore();
    {
        std::lock_guard<std::mutex> lock(listener->mutex);
        const std::vector<std::string> &slots = listener->slots;
        // Gives the position of the first such call, or the size of the list when there was none.
        // With the last slot known to be present, the chain of comparisons also proves the others
        // were heard: if Stopping were missing, its position would be the list's size, which is
        // not below that of ShutdownFinished.
        const auto at = [&](const char *slot) { return std::find(slots.begin(), slots.end(), slot) - slots.begin(); };
        ASSERT_LT(at("ShutdownFinished"), static_cast<long>(slots.size()));
        EXPECT_LT(at("Started"), at("ShutdownStarting"));
        EXPECT_LT(at("ShutdownStarting"), at("Stopping"));
        EXPECT_LT(at("Stopping"), at("ShutdownFinished"));
    }
    EXPECT_EQ(engine_context_current(), nullptr);
    EXPECT_EQ(engine_state(), static_cast<uint32_t>(ENGINE_STATE_STOPPED));
    EXPECT_EQ(PkDeam::instance()->requestedState.load(), PK_DEAM_STATE_NONE);
    // The cast turns the application into its listener base before comparing, as the address of a
    // base part can differ from that of the whole object.
    for (const auto &entry : PkDeam::instance()->listeners.copy())
        EXPECT_NE(entry.get(), static_cast<IPkDeam *>(app.get())) << "the application left the facade";

    // As main does after the run: a second pass finds everything down.
    shutdownCore();
    html_unregister_resource();
    EXPECT_EQ(html_get_resource(), nullptr);
    // The facade was handed a shared pointer to the listener and outlives this test, so the
    // listener is taken out again by hand.
    PkDeam::instance()->removeListener(listener);
    // This gives up the test's own reference. Anything that still held one after the shut-down,
    // such as a registration left behind, would keep the weak pointer alive and fail the next
    // line.
    app.reset();
    EXPECT_TRUE(weak.expired()) << "the application outlives its last owner";
}

}  // namespace
