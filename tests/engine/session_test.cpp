// The engine session and the peer services of a started engine: what a
// media node holds (framework, provider, display, binder table, evaluation,
// the subscribed handlers), when the device enumerator is made, which
// services each services mode creates, the refusals, the capture hook
// that describes an application-fed device before its capture is made, and
// the display's hook that ends a viewing through the disconnect command.
#include <gtest/gtest.h>

#include <cstring>

#include "core/handle.h"
#include "core/notify.h"
#include "core/values.h"
#include "engine/binder.h"
#include "engine/binding_protocol.h"
#include "engine/capability.h"
#include "engine/devices.h"
#include "engine/engine_support.h"
#include "engine/evaluation.h"
#include "engine/presence.h"
#include "engine/session.h"
#include "ravelkit/device_enum.h"
#include "ravelkit/devices.h"
#include "ravelkit/provider.h"

#include "display_support.h"

namespace {

using namespace engine_support;

// The fixture adds two things to EngineFixture: an engine stop at tear-down and a helper that asks
// the running engine's control service. Most tests fill a config with start_record, change a few
// fields, start it, and then read the session's own fields through engine_session_current.
class SessionTest : public EngineFixture {
protected:
    // An ASSERT that fails returns from the test body at once, so the engine may still be running
    // here. Other tests have already stopped theirs, and ServicesFollowServicesModeAndFlags never
    // starts one, so stop_engine has to cope with being called when nothing runs.
    void TearDown() override
    {
        stop_engine();
        EngineFixture::TearDown();
    }

    // Sends a control code with no input record and an output buffer of the given size. The length
    // goes by pointer, so a local copy is passed; a caller sees the result code but not the length
    // that came back.
    static CoreResult control(uint32_t code, void *out, uint64_t size)
    {
        const CoreName channel = name_of(ENGINE_CONTROL_SERVICE);
        uint64_t length = size;
        return core_notify(&channel, code, nullptr, 0, out, &length);
    }
};

TEST_F(SessionTest, MediaNodeHoldsItsPartsAndLetsThemGoAtStop)
{
    EngineConfig config = start_record(ENGINE_NODE_MEDIA);
    // The P2M count is the one that differs from the P2P count: the table below must show 8 for
    // P2M and 1 for P2P, so mixing up the two indexes would fail.
    config.p2mChannelCount = 8;
    ASSERT_EQ(start(config), ENGINE_STATE_STARTED);
    EngineSession *session = engine_session_current();
    ASSERT_NE(session, nullptr);
    EXPECT_NE(session->provider, nullptr);
    EXPECT_NE(session->display, nullptr);
    EXPECT_NE(session->evaluation, nullptr);
    ASSERT_NE(session->binderTable, nullptr);
    // Starting the engine opens no channel by itself; the table is sized but empty.
    EXPECT_EQ(session->binderTable->open.load(), 0u);
    EXPECT_EQ(session->binderTable->channelCount[ENGINE_BINDER_P2P], 1u);
    EXPECT_EQ(session->binderTable->channelCount[ENGINE_BINDER_P2M], 8u);
    EXPECT_EQ(session->binderTable->securityFlags, static_cast<uint32_t>(FLOWMESH_KEYS_128));
    EXPECT_NE(session->commandSubscription, 0u);
    EXPECT_NE(session->eventSubscription, 0u);
    EXPECT_NE(session->controlToken, 0u);
    EXPECT_NE(session->pipelineToken, 0u);
    // This is the first half of a pair: the same count must be 0 after the stop, which means
    // something only if it was above 0 while the engine ran.
    EXPECT_GT(core_codec_count_audio(RAVK_CODEC_ENCODER), 0u) << "the framework registered its codecs";
    // sendRoles 0: no capture, so no enumerator.
    EXPECT_FALSE(session->enumeratorCreated);
    EXPECT_EQ(ravk_device_enum_instance(), nullptr);

    // The control service answers on the caller's thread.
    uint8_t mode[16];
    memset(mode, 0xAB, sizeof(mode));
    EXPECT_EQ(control(ENGINE_CTL_GET_VIDEO_MODE, mode, sizeof(mode)), CORE_DONE);
    EXPECT_EQ(control(0x544B, mode, sizeof(mode)), CORE_ERR) << "nobody claims a code past the range";

    EngineServices *services = engine_services_current();
    ASSERT_NE(services, nullptr);
    EXPECT_NE(services->presence, nullptr);
    EXPECT_NE(services->binding, nullptr);
    EXPECT_NE(services->send, nullptr);
    EXPECT_NE(services->receive, nullptr);

    // From here on the checks ask the getters again and leave the session and services pointers
    // taken above alone, since those belong to the engine that has just stopped.
    stop_engine();
    EXPECT_EQ(engine_session_current(), nullptr);
    EXPECT_EQ(engine_services_current(), nullptr);
    EXPECT_EQ(control(ENGINE_CTL_GET_VIDEO_MODE, mode, sizeof(mode)), CORE_ERR) << "the channel went";
    EXPECT_EQ(core_codec_count_audio(RAVK_CODEC_ENCODER), 0u) << "the codec lists were emptied";

    // The framework can be started again by the next session.
    ASSERT_EQ(start(config), ENGINE_STATE_STARTED);
    // This second engine is left running on purpose for TearDown to stop.
    EXPECT_NE(engine_session_current(), nullptr);
}

// A viewing that the display ends for want of a picture goes through the
// ordinary disconnect: the session's hook posts the disconnect command with
// what the binder table holds of the channel, as the playback window's close
// would, and the engine sends the peer its unbind, so that the streamer
// counts the viewer gone.
TEST_F(SessionTest, TheDisplayEndsAViewingThroughTheDisconnectCommand)
{
    ASSERT_EQ(start(start_record(ENGINE_NODE_MEDIA)), ENGINE_STATE_STARTED);
    EngineSession *session = engine_session_current();
    ASSERT_NE(session, nullptr);
    // The hook is a function together with its user pointer, taken from the display's config.
    // Calling it directly stands for the display giving up on a picture, so the test needs no
    // video and no waiting for a timeout.
    const EngineEndViewing end = session->display->config.endViewing;
    ASSERT_NE(end.fn, nullptr);
    // The log is made before the hook runs, so that a command posted during the call is already
    // being recorded.
    display_test::TopicLog commands(ENGINE_COMMAND_TOPIC);

    // These are the four names that the table is to remember. The hook receives just the channel
    // and the session, so the peer node and the bind sequence checked further down can only come
    // from the table's entry.
    EngineMediaDesc desc{};
    desc.channel = name_of("p2p.bnd.00000000.chnl");
    desc.peerNode = name_of("streamer.node");
    desc.session = name_of("session.s");
    desc.bindSequence = name_of("bnd.seq.0000000000000007");
    ASSERT_EQ(engine_binder_open(session->binderTable, ENGINE_BINDER_P2P, ENGINE_BIND_KIND_REQUESTER, &desc, nullptr,
                                 nullptr),
              CORE_OK);
    // The channel is opened first and then begun with the same description, so the table holds a
    // viewing in progress when the hook looks it up.
    ASSERT_EQ(engine_binder_begin(session->binderTable, &desc), CORE_OK);

    // Copies of the two names are handed over, as the display would hold its own, rather than
    // pointers into the description.
    const CoreName channel = desc.channel, network = desc.session;
    EXPECT_EQ(end.fn(&channel, &network, end.user), 0);
    const auto posted = commands.wait_for(ENGINE_CMD_DISCONNECT, 1);
    // The count is asserted before the first element is read, because a wait that ran out would
    // leave nothing to index.
    ASSERT_EQ(posted.size(), 1u);
    const EngineBindRecord record = posted[0].as<EngineBindRecord>();
    // The channel was opened as a requester, yet the posted record carries no kind: the command
    // names the viewing by its channel, peer and sequence.
    EXPECT_EQ(record.kind, uint32_t(ENGINE_BIND_KIND_NONE));
    EXPECT_TRUE(core_name_same_key(record.desc.channel, desc.channel));
    EXPECT_TRUE(core_name_same_key(record.desc.peerNode, desc.peerNode));
    EXPECT_TRUE(core_name_same_key(record.desc.bindSequence, desc.bindSequence));
    // The unbind shows up on the same topic as the disconnect, so one log sees both: first the
    // hook's command, then the engine's answer to it for the same peer node.
    const auto unbind = commands.wait_for(ENGINE_MSG_UNBIND, 1);
    ASSERT_EQ(unbind.size(), 1u) << "the peer is told";
    EXPECT_TRUE(core_name_same_key(unbind[0].as<EngineBindRecord>().desc.peerNode, desc.peerNode));
}

// Only the native and screen classes of the source slots count, and only
// for a node that captures.
TEST_F(SessionTest, DeviceEnumeratorOnlyWhenCaptureNeedsIt)
{
    // The enumerator column is checked twice, against the session's own flag and against the
    // framework's instance, so that the two cannot drift apart.
    struct Case {
        uint32_t sendRoles;
        uint32_t audioClass;
        uint32_t videoClass;
        bool enumerator;
    };
    // Rows one and two both ask for native audio and differ in the role: the answerer gets an
    // enumerator, the node with sendRoles 0 gets none even with a screen class added. Rows three
    // and four capture, but from virtual and test classes, which need no enumerator either.
    const Case cases[] = {
        {ENGINE_ROLE_ANSWERER, RAVK_CLASS_NATIVE, 0, true},
        {0, RAVK_CLASS_NATIVE, RAVK_CLASS_SCREEN, false},
        {ENGINE_ROLE_ANSWERER, RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, false},
        {ENGINE_ROLE_ANSWERER, RAVK_CLASS_TEST, RAVK_CLASS_VIRTUAL | RAVK_CLASS_TEST, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.audioClass);
        EngineConfig config = start_record(ENGINE_NODE_MEDIA);
        config.sendRoles = c.sendRoles;
        config.audioSource.deviceClass = c.audioClass;
        config.videoSource.deviceClass = c.videoClass;
        ASSERT_EQ(start(config), ENGINE_STATE_STARTED);
        ASSERT_NE(engine_session_current(), nullptr);
        EXPECT_EQ(engine_session_current()->enumeratorCreated, c.enumerator);
        EXPECT_EQ(ravk_device_enum_instance() != nullptr, c.enumerator);
        // A capturing node has its source registries.
        EXPECT_EQ(engine_session_current()->provider->audioSources != nullptr, c.sendRoles != 0);
        // Each row needs its own engine, and the enumerator of one row must be gone before the
        // next row checks that there is none.
        stop_engine();
    }
}

TEST_F(SessionTest, SessionRefusals)
{
    // A missing parameter record gives CORE_ERR_INVALID, while a record that is there but cannot
    // be used gives plain CORE_ERR.
    EXPECT_EQ(engine_session_create(nullptr), CORE_ERR_INVALID);
    EngineSessionParams params;
    // Zeroing leaves the capability pointer null. The framework type is then set to 1, so that the
    // missing capability is what the call stumbles on.
    memset(&params, 0, sizeof(params));
    params.frameworkType = 1;
    EXPECT_EQ(engine_session_create(&params), CORE_ERR) << "no capability to size the binder table";

    // A framework profile the framework does not know fails the start.
    EngineConfig config = start_record(ENGINE_NODE_MEDIA);
    config.frameworkType = 3;
    // The failed start must also leave no session behind, or the good start below would find one
    // in its way.
    EXPECT_EQ(start(config), ENGINE_STATE_STOPPED);
    EXPECT_EQ(engine_session_current(), nullptr);

    config = start_record(ENGINE_NODE_MEDIA);
    ASSERT_EQ(start(config), ENGINE_STATE_STARTED);
    EngineSession *session = engine_session_current();
    // The provider is remembered so that the refused second create can be shown to have left the
    // running session and its parts in place, not replaced them.
    EngineMediaProvider *provider = session->provider;
    EXPECT_EQ(engine_session_create(&params), CORE_ERR);
    EXPECT_EQ(engine_session_current(), session);
    EXPECT_EQ(session->provider, provider);
    // These are the very parameters that the running services were made from, so nothing is wrong
    // with them; the refusal comes from services existing already.
    EXPECT_EQ(engine_services_create(&engine_services_current()->params), CORE_ERR);
}

// Which services each services mode and service-flag word creates.
TEST_F(SessionTest, ServicesFollowServicesModeAndFlags)
{
    // The made column says whether the create call succeeds at all. The three after it are read
    // only for rows where it does.
    struct Case {
        uint32_t servicesMode;
        uint32_t serviceFlags;
        bool made;
        bool receive;
        bool send;
        bool binding;
    };
    // In mode 10 the flags pick the parts: 3 makes receive and send, the send flag alone makes
    // send, and 0 makes neither, while binding is there each time. Mode 0 and the media mode make
    // presence alone even with flags 3. Mode 11 and the files mode are refused outright.
    const Case cases[] = {
        {10, 3, true, true, true, true},
        {10, ENGINE_SERVICE_SEND, true, false, true, true},
        {10, 0, true, false, false, true},
        {0, 3, true, false, false, false},
        {ENGINE_SERVICES_MEDIA, 3, true, false, false, false},
        {11, 3, false, false, false, false},
        {ENGINE_SERVICES_FILES, 3, false, false, false, false},
    };
    // No engine is started in this test. The config serves to fill the network parameters, and the
    // services are created directly from them.
    const EngineConfig config = start_record(ENGINE_NODE_PLAIN);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.servicesMode << " flags " << c.serviceFlags);
        EngineServiceParams params;
        memset(&params, 0, sizeof(params));
        // Roles and binder direction stay the same in each row, so any difference in what is
        // created comes from the mode and the flags.
        params.sendRoles = ENGINE_ROLE_ANSWERER;
        params.receiveRoles = ENGINE_ROLE_REQUESTER;
        params.binderDirection = 3;
        params.serviceFlags = c.serviceFlags;
        params.onOffer = engine_binding_on_offer;
        ASSERT_EQ(engine_config_network(&config, nullptr, &params.network), CORE_OK);
        // The mode is set after engine_config_network has filled the network part; set earlier, it
        // would be overwritten by the config's own mode.
        params.network.servicesMode = c.servicesMode;
        ASSERT_EQ(engine_services_create(&params), c.made ? CORE_OK : CORE_ERR);
        EngineServices *services = engine_services_current();
        ASSERT_EQ(services != nullptr, c.made);
        if (services == nullptr) continue;
        EXPECT_NE(services->presence, nullptr);
        EXPECT_EQ(services->receive != nullptr, c.receive);
        EXPECT_EQ(services->send != nullptr, c.send);
        EXPECT_EQ(services->binding != nullptr, c.binding);
        // A second create is refused while services exist, so each row has to take its own down
        // before the next one begins.
        engine_services_destroy();
        EXPECT_EQ(engine_services_current(), nullptr);
    }
}

// The capture hook describes the selected application-fed device to the
// device as its second element slot; slot parameters without a feed leave
// it alone, and an unknown feed is refused.
TEST_F(SessionTest, CaptureHookDescribesTheSelectedAppFedDevice)
{
    struct Case {
        uint32_t slotParam;
        bool select;
        CoreResult result;
        bool described;
    };
    // Two things are needed for a description: a known feed in the slot parameter and a selected
    // device. 0x100 selected and 0x101 unselected both succeed without describing anything, 0x103
    // is an error even with a device selected, and 0x101 with a selection describes it.
    const Case cases[] = {
        {0x100, true, CORE_OK, false},
        {0x101, false, CORE_OK, false},
        {0x103, true, CORE_ERR, false},
        {0x101, true, CORE_OK, true},
    };
    // The counter gives each row's device an id of its own, from app.audio.0 to app.audio.3.
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slotParam);
        EngineConfig config = start_record(ENGINE_NODE_MEDIA);
        config.sendRoles = ENGINE_ROLE_ANSWERER;
        config.audioSource.deviceClass = RAVK_CLASS_VIRTUAL;
        config.audioSource.slotParam = c.slotParam;
        ASSERT_EQ(start(config), ENGINE_STATE_STARTED);
        EngineSession *session = engine_session_current();
        RavkDeviceList *list = session->provider->audioSources;
        ASSERT_NE(list, nullptr);

        RavkDeviceRecord device;
        ravk_device_record_init(&device);
        core_name_format(&device.id, "app.audio.%d", round++);
        ravk_device_text_set(&device.name, 0, "fed audio", 9);
        device.format_code = core_fourcc("lpcm");
        // The device is 48000 Hz stereo, while the stream handed to the hook below says 44100 Hz
        // mono, so the two formats are never equal by chance.
        device.tail.audio.format = {48000, 2, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {}};
        ASSERT_EQ(ravk_device_list_add_virtual_audio(list, 1, 0, &device), 0);
        if (c.select) {
            ASSERT_EQ(ravk_device_list_select(list, &device.id), 0);
        }

        RavkProviderAudioStream audio;
        memset(&audio, 0, sizeof(audio));
        audio.encoder.input = core_fourcc("lpcm");
        audio.format.audio = {44100, 1, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {}};
        EXPECT_EQ(engine_session_capture_hook(&audio, nullptr, session), c.result);

        // The list gives out handles, not nodes. The handle is 0 when the id is not found, and it
        // must be acquired in the device table before the node's slots can be read.
        const uint64_t handle = ravk_device_list_find(list, &device.id, 1);
        ASSERT_NE(handle, 0u);
        CoreHandleTable *devices = core_handle_tables[CORE_HANDLES_DEVICES];
        auto *node = static_cast<RavkDeviceNode *>(core_handle_acquire(devices, handle));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->desc[1].load() != nullptr, c.described);
        // The reference is given back before the engine stops, so that no device is still held
        // while the session lets go of its lists.
        core_handle_release(devices, handle);
        stop_engine();
    }
}

// A record that is null or one byte short is refused with CORE_ERR_INVALID. A full-size record
// gets past that check and then fails with CORE_ERR on where it should go.
TEST_F(SessionTest, AppSlotAddChecksRecordAndTarget)
{
    EngineConfig config = start_record(ENGINE_NODE_MEDIA);
    ASSERT_EQ(start(config), ENGINE_STATE_STARTED);
    EngineSession *session = engine_session_current();
    EngineAppVideoSource video;
    memset(&video, 0, sizeof(video));
    EngineAppAudioSource audio;
    memset(&audio, 0, sizeof(audio));
    EXPECT_EQ(engine_app_audio_slot_add(session, &audio, sizeof(audio) - 1), CORE_ERR_INVALID);
    EXPECT_EQ(engine_app_video_slot_add(session, nullptr, sizeof(video)), CORE_ERR_INVALID);
    audio.target = 2;
    EXPECT_EQ(engine_app_audio_slot_add(session, &audio, sizeof(audio)), CORE_ERR);
    // sendRoles 0: the provider has no source registry to add to.
    EXPECT_EQ(engine_app_video_slot_add(session, &video, sizeof(video)), CORE_ERR);
}

}  // namespace

ENGINE_SUPPORT_GST_LEAKS
