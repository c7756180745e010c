// The engine-side steps of the streamer configuration against a real engine
// started through the facade on the framework's test sources: the records
// the engine takes, the control requests with and without a session, the
// streaming switch, the settings that fall back, and the broadcast start.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "services/codec_settings.h"
#include "services/settings.h"
#include "services/storage.h"
#include "services/xml_objects.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/session.h"
#include "gui/app/app_test_support.h"
#include "gui/app/startup_node.h"
#include "gui/services/engine_support.h"
#include "ravelkit/devices.h"
#include "ravelkit/elements.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "services/facade.h"
#include "services/media.h"
#include "scoped_env.h"
#include "windows/main/streamer_setup.h"

using namespace facade_support;

namespace {

// Points the scratch root at a new temporary folder before the base class starts the facade, and
// deletes that folder after the facade has been torn down.
class StreamerEnvironment : public apptest::StartupFacadeEnvironment {
public:
    void SetUp() override
    {
        // mkdtemp() replaces the six X characters in place, so the template has to be a writable
        // string, which afterwards holds the real path. If it fails, the assertion leaves the
        // set-up before the facade starts.
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrana-streamer-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        apptest::scratch_root() = pattern;
        StartupFacadeEnvironment::SetUp();
    }
    void TearDown() override
    {
        FacadeEnvironment::TearDown();
        // With an error code, remove_all() reports a failure instead of throwing, so a leftover
        // file cannot break the end of the run.
        std::error_code ignored;
        std::filesystem::remove_all(apptest::scratch_root(), ignored);
    }
};

// Registered during static initialisation; GoogleTest owns the object and deletes it.
const ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new StreamerEnvironment);

// The key is a field of 32 bytes that need not end in a zero, so the length is bounded: a name
// that fills the field comes back with all 32 characters.
std::string text_of(const CoreName &name)
{
    return std::string(reinterpret_cast<const char *>(name.key), strnlen(reinterpret_cast<const char *>(name.key), 32));
}

// The tests write to the shared configuration object, so the fixture saves the fields it lists and
// puts them back, which keeps one test's roles, flags and encoder limits out of the next.
class StreamerSetup : public apptest::DataFolder {
protected:
    void SetUp() override
    {
        DataFolder::SetUp();
        config = PkConfig::instance();
        // TearDown() reads these values back by position, 0 to 4, so the order here and there has
        // to stay the same.
        saved = {config->sendRoles, config->networkFlags, config->binderDirection, config->audioSinkParam,
                 config->videoSinkParam};
        savedLimits = config->videoEncoderLimits;
    }
    void TearDown() override
    {
        config->sendRoles = saved[0];
        config->networkFlags = saved[1];
        config->binderDirection = saved[2];
        config->audioSinkParam = saved[3];
        config->videoSinkParam = saved[4];
        config->videoEncoderLimits = savedLimits;
        // These two go back to fixed values, not to saved ones: no channels and no size class, so
        // that the broadcast set up in one test is not still configured in another.
        config->broadcastChannels = 0;
        config->broadcastSizeClass = -1;
    }

    std::shared_ptr<PkConfig> config;
    std::vector<uint32_t> saved;
    std::vector<PkVideoEncoderLimits> savedLimits;
};

// The argument picks the form: true builds the full record that adds the device, false the short
// one that removes it.
TEST_F(StreamerSetup, RecordsCarryTheViewerDevices)
{
    const EngineAppAudioSource add = streamer_viewer_audio_record(true);
    EXPECT_EQ(add.target, 1u);
    EXPECT_EQ(add.deviceIndex, -1);
    EXPECT_EQ(text_of(add.deviceId), "virtual.viewer.audio.device");
    // Compares the four bytes as they lie in memory, so the check does not depend on how the
    // number would read.
    EXPECT_EQ(memcmp(&add.formatCode, "lpcm", 4), 0);
    EXPECT_EQ(add.name.tag, 1u);
    // The text comes with a length of its own, so the string is built from both and no closing
    // zero is relied on.
    EXPECT_EQ(std::string(add.name.text, add.name.length), "Audio");
    EXPECT_EQ(add.description.tag, 1u);
    EXPECT_EQ(add.description.length, 0u);
    EXPECT_EQ(add.format.rate, 48000u);
    EXPECT_EQ(add.format.channels, 2u);
    EXPECT_EQ(add.format.bits, 16u);
    EXPECT_EQ(add.format.byteOrder, 0x4C45u);
    EXPECT_EQ(add.format.sampleType, 'S');

    // The removal forms carry the side and the id, nothing else.
    EngineAppAudioSource audioRemoval = streamer_viewer_audio_record(false);
    EngineAppVideoSource videoRemoval = streamer_viewer_video_removal();
    EXPECT_EQ(audioRemoval.target, 1u);
    EXPECT_EQ(videoRemoval.target, 1u);
    EXPECT_EQ(text_of(videoRemoval.deviceId), "virtual.viewer.video.device");
    // Once the side and the id are cleared, the whole record has to be zero, padding included, so
    // the builders must start from zeroed memory. One zero buffer of the video record's size
    // serves both comparisons, which requires that the audio record is no larger.
    audioRemoval.target = 0;
    audioRemoval.deviceId = CoreName{};
    videoRemoval.target = 0;
    videoRemoval.deviceId = CoreName{};
    const std::vector<uint8_t> zero(sizeof(videoRemoval), 0);
    EXPECT_EQ(memcmp(&audioRemoval, zero.data(), sizeof(audioRemoval)), 0);
    EXPECT_EQ(memcmp(&videoRemoval, zero.data(), sizeof(videoRemoval)), 0);
}

// Two records are built in a row to show that each gets a bind sequence id of its own, while the
// channel stays all zero.
TEST_F(StreamerSetup, BroadcastStartRecord)
{
    const EngineBroadcastCommand first = streamer_broadcast_start_record();
    const EngineBroadcastCommand second = streamer_broadcast_start_record();
    const uint8_t zero[32] = {};
    EXPECT_EQ(memcmp(first.channel.key, zero, 32), 0);
    for (const EngineBroadcastCommand *record : {&first, &second}) {
        const std::string id = text_of(record->bindSequence);
        // Eight characters of prefix and sixteen lowercase hex digits make 24. This is an
        // assertion because substr(8) below would throw on an id shorter than eight characters.
        ASSERT_EQ(id.size(), 24u) << id;
        EXPECT_EQ(id.substr(0, 8), "bnd.seq.");
        for (char c : id.substr(8)) EXPECT_TRUE(isdigit(c) || (c >= 'a' && c <= 'f')) << id;
    }
    EXPECT_NE(text_of(first.bindSequence), text_of(second.bindSequence));
}

// The streaming switch: only a change is made, and it takes a new node key.
TEST_F(StreamerSetup, RoleSwitch)
{
    // Role 2 streams and role 0 does not, so a row counts as changed when its role disagrees with
    // `canStream`. Rows without a change leave the last three columns at zero, and those are not
    // read.
    const struct {
        uint32_t roles;
        bool canStream;
        bool changed;
        uint32_t flags, direction;
        int32_t choice;
    } cases[] = {
        {2, false, true, 6, 1, -1},
        {0, false, false, 0, 0, 0},
        {0, true, true, 7, 3, 0},
        {2, true, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.roles) + (c.canStream ? " can stream" : " cannot stream"));
        config->sendRoles = c.roles;
        // Both changed rows start from 0x17, which is neither expected result: switching off has
        // to give 6 and switching on 7. Bit 0x10 is gone in both, and the lowest bit remains only
        // when streaming. The source indexes start at 5 for the same reason, as the results are -1
        // and 0.
        config->networkFlags = 0x17;
        config->binderDirection = 3;
        config->audioSourceIndex = 5;
        config->videoSourceIndex = 5;
        // Taken anew in each round, since a changed row leaves another key behind for the next
        // one.
        const PkXID key = config->nodeKey;
        EXPECT_EQ(streamer_apply_role(c.canStream), c.changed);
        if (!c.changed) {
            EXPECT_EQ(config->sendRoles, c.roles);
            EXPECT_EQ(config->networkFlags, 0x17u);
            EXPECT_EQ(config->nodeKey, key);
            // Nothing may have moved in this row, so the columns for the new values do not apply.
            continue;
        }
        EXPECT_EQ(config->sendRoles, c.canStream ? 2u : 0u);
        EXPECT_EQ(config->networkFlags, c.flags);
        EXPECT_EQ(config->binderDirection, c.direction);
        EXPECT_EQ(config->audioSourceIndex, c.choice);
        EXPECT_EQ(config->videoSourceIndex, c.choice);
        EXPECT_FALSE(config->nodeKey == key);
    }
}

TEST_F(StreamerSetup, ControlRequestsNeedASession)
{
    // With the engine stopped there is no session to send to. Both calls have to report
    // STREAMER_SKIPPED, which callers can tell from an engine error.
    run_state(PK_DEAM_STATE_STOPPED);
    const EngineAppAudioSource add = streamer_viewer_audio_record(true);
    EXPECT_EQ(streamer_control(ENGINE_CTL_ADD_AUDIO_DEVICE, &add, sizeof(add)), STREAMER_SKIPPED);
    EXPECT_EQ(streamer_select_display(PkXID::fromText(DEFAULT_DEVICE_ID)), STREAMER_SKIPPED);
}

// The engine takes the records as built: the viewer devices are added,
// selected and removed again, a second removal finds nothing.
TEST_F(StreamerSetup, ViewerDevicesReachTheEngine)
{
    run_state(PK_DEAM_STATE_STARTED);
    ASSERT_NE(engine_session_current(), nullptr);
    // The steps build on each other: the selection names the id that the add record registered,
    // and the removal names it again.
    const EngineAppAudioSource add = streamer_viewer_audio_record(true);
    const EngineAppAudioSource removal = streamer_viewer_audio_record(false);
    EXPECT_EQ(streamer_control(ENGINE_CTL_ADD_AUDIO_DEVICE, &add, sizeof(add)), CORE_OK);
    const EngineDeviceInfo select = streamer_device_selection(PK_MEDIA_AUDIO, streamer_viewer_audio_id());
    EXPECT_EQ(streamer_control(ENGINE_CTL_SINK_SELECT_ID, &select, sizeof(select)), CORE_OK);
    EXPECT_EQ(streamer_control(ENGINE_CTL_REMOVE_AUDIO_DEVICE, &removal, sizeof(removal)), CORE_OK);
    EXPECT_LT(streamer_control(ENGINE_CTL_REMOVE_AUDIO_DEVICE, &removal, sizeof(removal)), 0);

    // The whole road as the main window runs it, on the playback slots that
    // start-up gives: both application-fed, so both devices are registered.
    const EngineAppVideoSource videoRemoval = streamer_viewer_video_removal();
    // This call's outcome is not checked directly. The two removals that follow prove it, because
    // they succeed only if both devices were registered.
    streamer_viewer_devices(true);
    EXPECT_EQ(streamer_control(ENGINE_CTL_REMOVE_AUDIO_DEVICE, &removal, sizeof(removal)), CORE_OK);
    EXPECT_EQ(streamer_control(ENGINE_CTL_REMOVE_VIDEO_DEVICE, &videoRemoval, sizeof(videoRemoval)), CORE_OK);
    // The direct removals have just taken the devices away, so they are registered once more to
    // give the call with false something to remove. The negative results afterwards show that it
    // removed both.
    streamer_viewer_devices(true);
    streamer_viewer_devices(false);
    EXPECT_LT(streamer_control(ENGINE_CTL_REMOVE_AUDIO_DEVICE, &removal, sizeof(removal)), 0);
    EXPECT_LT(streamer_control(ENGINE_CTL_REMOVE_VIDEO_DEVICE, &videoRemoval, sizeof(videoRemoval)), 0);
    run_state(PK_DEAM_STATE_STOPPED);
}

// A Wayland session's screen: the record made from a portal grant, taken
// by a source registry of application-fed devices as the PipeWire source,
// selected, and removed again.
TEST_F(StreamerSetup, ScreenCastSourceReachesTheEngine)
{
    // The grant is filled in by hand, so no portal is asked and the expected values are known.
    PkScreenCastGrant grant;
    grant.fd = 9;
    grant.nodeId = 42;
    grant.width = 1366;
    grant.height = 768;
    const EngineAppVideoSource record = streamer_screencast_record(grant);
    EXPECT_EQ(record.target, uint32_t(ENGINE_APP_TARGET_FIRST));
    EXPECT_EQ(record.backend, uint32_t(RAVK_BACKEND_PIPEWIRE));
    EXPECT_EQ(record.deviceIndex, 9) << "the remote's descriptor";
    // The node number travels as decimal text in the description, so 42 becomes two characters
    // with a length of 2.
    EXPECT_EQ(std::string(record.description.text, size_t(record.description.length)), "42") << "the node";
    EXPECT_EQ(record.formatCode, core_fourcc("NONE")) << "PipeWire negotiates the pixels";
    EXPECT_EQ(record.mode1.width, 1366u);
    EXPECT_EQ(record.mode1.height, 768u);
    EXPECT_EQ(record.mode1.rate_num, STREAMER_SCREENCAST_RATE);
    grant.width = 0;
    EXPECT_EQ(streamer_screencast_record(grant).mode1.width, 0u) << "no size given, no mode made up";
    // The size is put back because the same grant goes to the engine below.
    grant.width = 1366;

    // The fixture does not save this field, so the test does it itself. The class is set before
    // the engine starts and put back after it has stopped, so the whole session runs with it.
    const uint32_t savedClass = config->videoSourceClass;
    config->videoSourceClass = RAVK_CLASS_VIRTUAL;
    run_state(PK_DEAM_STATE_STARTED);
    ASSERT_NE(engine_session_current(), nullptr);
    EXPECT_GE(streamer_add_screencast(grant), 0);
    EXPECT_GT(pk_media_device_property_count(streamer_screencast_id()), 0u) << "the engine lists its modes";
    // Built from the same grant as the added device, so it names the device that
    // streamer_remove_screencast() should already have taken away.
    const EngineAppVideoSource removal = streamer_screencast_record(grant);
    streamer_remove_screencast();
    EXPECT_LT(streamer_control(ENGINE_CTL_REMOVE_VIDEO_DEVICE, &removal, sizeof(removal)), 0) << "already gone";
    run_state(PK_DEAM_STATE_STOPPED);
    config->videoSourceClass = savedClass;
    // The same grant that was accepted above is now skipped, because the session is gone.
    EXPECT_EQ(streamer_add_screencast(grant), STREAMER_SKIPPED);
}

TEST_F(StreamerSetup, BroadcastStartsOnlyWhenConfigured)
{
    run_state(PK_DEAM_STATE_STARTED);
    // The log has to exist before the first call, so that it sees a start command whichever call
    // posts it.
    CommandLog log({ENGINE_CMD_BROADCAST_START});
    const std::shared_ptr<PkBinder> binder = PkBinder::instance();
    const uint32_t changes = binder->changeCount;
    // No channels are configured yet: the call returns 0 and must leave the binder's change count
    // alone.
    EXPECT_EQ(streamer_start_broadcast(), 0u);
    EXPECT_EQ(binder->changeCount, changes);

    config->broadcastChannels = 4;
    config->broadcastSizeClass = 1;
    const uint64_t number = streamer_start_broadcast();
    // Zero means that nothing was started, so the test stops here instead of waiting for a command
    // that will not come.
    ASSERT_NE(number, 0u);
    EXPECT_EQ(binder->mode, PK_BINDER_MODE_BROADCAST);
    EXPECT_EQ(binder->changeCount, changes + 1);
    const CoreName topic = name_of(ENGINE_COMMAND_TOPIC);
    // The returned number is the command's place in the topic. Waiting for it makes sure the
    // command has gone through before the log is read.
    core_topic_wait(&topic, number);
    const auto posted = log.take(ENGINE_CMD_BROADCAST_START);
    ASSERT_EQ(posted.size(), 1u);
    // The size is checked before the bytes are copied into the record, so the copy cannot read
    // past the end of the message.
    ASSERT_EQ(posted[0].size(), sizeof(EngineBroadcastCommand));
    EngineBroadcastCommand record;
    memcpy(&record, posted[0].data(), sizeof(record));
    EXPECT_EQ(text_of(record.bindSequence).substr(0, 8), "bnd.seq.");
    // The broadcast is ended while the engine still runs, and only then is the engine stopped.
    pk_binder_stop_broadcast(true);
    run_state(PK_DEAM_STATE_STOPPED);
}

// A viewer turned away: the disconnect names the request's channel, peer,
// session and bind sequence id, and leaves the kind to the engine.
TEST_F(StreamerSetup, RefusedViewerIsDisconnected)
{
    // The four ids all differ, so a record with two fields swapped would fail the checks below.
    PkMediaBindDescriptor bind;
    bind.channel = PkXID::fromText("p2p.bnd.00000000.chnl");
    bind.peer = PkXID::fromText("node.viewer");
    bind.session = PkXID::fromText("ssn.viewer");
    bind.bindSequenceId = PkXID::fromText("bnd.seq.00000000000000aa");
    // The request has a kind, yet the posted record must carry ENGINE_BIND_KIND_NONE, so this
    // value is not passed on.
    bind.kind = 2;
    run_state(PK_DEAM_STATE_STARTED);
    CommandLog log({ENGINE_CMD_DISCONNECT});
    const uint64_t number = streamer_refuse_viewer(bind);
    // As with the broadcast start, the number is needed for the wait, and zero would leave nothing
    // to wait for.
    ASSERT_NE(number, 0u);
    const CoreName topic = name_of(ENGINE_COMMAND_TOPIC);
    core_topic_wait(&topic, number);
    const auto posted = log.take(ENGINE_CMD_DISCONNECT);
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].size(), sizeof(EngineBindRecord));
    EngineBindRecord record;
    memcpy(&record, posted[0].data(), sizeof(record));
    EXPECT_EQ(record.kind, uint32_t(ENGINE_BIND_KIND_NONE));
    EXPECT_EQ(text_of(record.desc.channel), "p2p.bnd.00000000.chnl");
    EXPECT_EQ(text_of(record.desc.peerNode), "node.viewer");
    EXPECT_EQ(text_of(record.desc.session), "ssn.viewer");
    EXPECT_EQ(text_of(record.desc.bindSequence), "bnd.seq.00000000000000aa");
    run_state(PK_DEAM_STATE_STOPPED);
}

// Settings that name what the machine no longer has fall back and are
// written back.
TEST_F(StreamerSetup, StoredChoicesFallBack)
{
    run_state(PK_DEAM_STATE_STARTED);
    // The fallback is decoder 0, so at least one decoder has to exist for the expected result to
    // make sense.
    ASSERT_GT(pk_media_video_decoder_count(), 0u);
    std::shared_ptr<AppSettings> settings = loadAppSettings();
    ASSERT_TRUE(settings);
    // Stores a display that does not exist, a mode that belongs to it and decoder number 99, so
    // that each setting has something to fall back from.
    settings->videoDevice = std::make_shared<PkXMLUUIDObject>(PkXID::fromText("display.gone"));
    settings->videoResolution = std::make_shared<PkXMLResolutionObject>(PkVideoMode{1920, 1080, 60, 1});
    settings->videoDecoder = std::make_shared<PkXMLNumberObject>(99);
    saveAppSettings(settings);

    EXPECT_EQ(streamer_capture_display(), PkXID::fromText(DEFAULT_DEVICE_ID));
    // True means that the stored decoder was rewritten. The second call further down returns
    // false, because 0 is a valid choice and is left alone.
    EXPECT_TRUE(streamer_check_decoder_setting());
    // Loaded again to see what the calls stored, not the object changed above. The values are
    // compared as text because the settings hold pointers to objects.
    settings = loadAppSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->videoDevice->toString(), PkXMLUUIDObject(PkXID::fromText(DEFAULT_DEVICE_ID)).toString());
    // The resolution was chosen for the missing display, so it falls back to an empty mode along
    // with it.
    EXPECT_EQ(settings->videoResolution->toString(), PkXMLResolutionObject(PkVideoMode{}).toString());
    EXPECT_EQ(settings->videoDecoder->toString(), "0");
    // Now consistent: nothing more to rewrite.
    EXPECT_FALSE(streamer_check_decoder_setting());
    run_state(PK_DEAM_STATE_STOPPED);
}

// A stored evaluation that no longer fits the encoders is replaced by the
// default codecs file; the notice names the case.
TEST_F(StreamerSetup, RefusedEvaluationIsReset)
{
    run_state(PK_DEAM_STATE_STARTED);
    // Seven entries whose codec id is filled with 0xAB stand for an evaluation that does not match
    // the encoders of the running engine.
    PkVideoEncoderLimits bogus{};
    memset(bogus.codecId, 0xAB, sizeof(bogus.codecId));
    config->videoEncoderLimits.assign(7, bogus);
    const int32_t result = streamer_apply_evaluation();
    // The refusal is still returned after the reset, so a caller can pick the notice by its code,
    // as the table below does.
    EXPECT_LT(result, 0);
    EXPECT_TRUE(config->videoEncoderLimits.empty());
    EXPECT_TRUE(std::filesystem::exists(file("veltrana.codecs.xml")));
    run_state(PK_DEAM_STATE_STOPPED);

    // Codes -83 and -84 share the mismatch notice under an information title, while -100 gets the
    // error text about the failed evaluation.
    const struct {
        int32_t result;
        const char *title;
        const char *start;
    } notices[] = {{-83, "Information", "The current codec hardware configuration does not match"},
                   {-84, "Information", "The current codec hardware configuration does not match"},
                   {-100, "Error", "Failed to apply performance evaluation results.\nPerformance evaluation "
                                   "results have been reset."}};
    for (const auto &n : notices) {
        Glib::ustring title, text;
        streamer_codec_mismatch_texts(n.result, title, text);
        EXPECT_EQ(title, n.title);
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix and leaves the rest of the text free.
        EXPECT_EQ(text.raw().rfind(n.start, 0), 0u) << text;
    }
}

// The PipeWire runtime folder follows the engine: the capture folder once
// it has started, the enumeration folder when it stops; an empty source
// changes nothing. The restore token survives in the data folder.
TEST_F(StreamerSetup, PipeWireFoldersAndTheRestoreToken)
{
    // The runtime folder starts with a value of its own, so the switch to the capture folder is a
    // visible change. The enumeration folder starts empty for the case in which nothing may be
    // overwritten.
    ScopedEnv screen("APP_PIPEWIRE_SCREEN_PATH", "/run/screen"), enumeration("APP_PIPEWIRE_ENUM_PATH", ""),
        runtime("PIPEWIRE_RUNTIME_DIR", "/run/before");
    streamer_pipewire_runtime(true);
    EXPECT_STREQ(getenv("PIPEWIRE_RUNTIME_DIR"), "/run/screen");
    streamer_pipewire_runtime(false);
    EXPECT_STREQ(getenv("PIPEWIRE_RUNTIME_DIR"), "/run/screen") << "an empty enumeration folder is no folder";
    // Now the enumeration folder has a value, so the same call that changed nothing before has to
    // switch to it.
    setenv("APP_PIPEWIRE_ENUM_PATH", "/run/enum", 1);
    streamer_pipewire_runtime(false);
    EXPECT_STREQ(getenv("PIPEWIRE_RUNTIME_DIR"), "/run/enum");

    // With nothing saved yet, loading gives an empty string and not an error.
    EXPECT_EQ(streamer_load_restore_token(), "");
    streamer_save_restore_token("3f1c-token");
    EXPECT_EQ(streamer_load_restore_token(), "3f1c-token");
    // Saving replaces the earlier token. A text of two lines does not count as a token, so loading
    // gives an empty string, neither the first line nor the old value.
    streamer_save_restore_token("two\nlines");
    EXPECT_EQ(streamer_load_restore_token(), "") << "a file that holds no token";
}

}  // namespace
