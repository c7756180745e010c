// The running node and the one engine session (EngineSession) that the fuzz
// targets of a session's handlers (engine_connection_fuzz,
// engine_service_event_fuzz) hand what a peer sends to: the node with codec
// lists (software Opus, VP8 and H.264 both ways) and the target's stand-in
// node service, the session with a provider and a display on test devices
// (the multimedia framework not started) and a binder table, and the reset
// that takes an input's work down so that the next input meets the session
// as the first did. Both live for the fuzzer's whole life: making the
// session anew would cost a hundred times more than most inputs. The
// targets' initialisation and the run of one input are here too, alike
// but for a target's Setup and its steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "core/codec_desc.h"
#include "core/executor.h"
#include "core/notify.h"
#include "core/values.h"
#include "engine/binder.h"
#include "engine/capability.h"
#include "engine/capture.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/connection.h"
#include "engine/display.h"
#include "engine/node.h"
#include "engine/provider.h"
#include "engine/session.h"
#include "ravelkit/devices.h"
#include "ravelkit/elements.h"
#include "../engine/codec_fixtures.h"
#include "fuzz_flags.h"
#include "fuzz_reader.h"
#include "fuzz_wait.h"

namespace engine_session_fixture {

inline void require(bool ok)
{
    if (!ok) abort();
}

inline void fill_codec_lists()
{
    for (uint32_t list : {ENGINE_CODEC_LIST_ENCODERS, ENGINE_CODEC_LIST_DECODERS}) {
        const CoreAudioCodecDesc opus = codec_fixtures::audio_codec(list, "opus");
        const CoreVideoCodecDesc vp8 = codec_fixtures::video_codec(list, "VP8X");
        const CoreVideoCodecDesc h264 = codec_fixtures::video_codec(list, "H264");
        require(core_codec_add_audio(&opus, 1) == 0);
        require(core_codec_add_video(&vp8, 1) == 0);
        require(core_codec_add_video(&h264, 1) == 0);
    }
}

inline void make_capability()
{
    const EngineConfig config = codec_fixtures::capability_config();
    require(engine_capability_create(&config) == CORE_OK);
}

// The target's initialisation. The multimedia framework is not started:
// its pipelines would cost more than all the rest of an input. Consumers
// and captures are left without one, as where a plug-in is missing, and
// each refusal of the framework to make one would print its assertion.
// Where the environment variable `seeds_variable` names a folder, the
// target writes its seeds there instead of fuzzing.
inline void initialize(int *argc, char ***argv, const char *seeds_variable,
                       void (*write_seeds)(const std::string &folder))
{
    g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
                      nullptr);
    fuzz_flags::engine_defaults(argc, argv);
    fuzz_flags::write_seeds_if_asked(seeds_variable, write_seeds);
}

// Starts the node, fills its codec lists and subscribes `node_service` as
// the binding and send services the session's handlers ask, the first time
// only: the node lives for the fuzzer's whole life.
inline void start_once(CoreNotifyHandler node_service)
{
    static bool started = false;
    if (started) return;
    started = true;
    require(engine_node_start(0) == CORE_OK);
    fill_codec_lists();
    const CoreName service = core_name_of(ENGINE_NODE_SERVICE);
    const CoreNotifySubscription node = {node_service, {nullptr, nullptr}};
    require(core_notify_subscribe(&service, &node) != 0);
}

// An engine session put together from its parts as the session's create
// makes them, without the framework start, the enumerator and the topic
// subscriptions: the harness calls the handlers itself. It streams in
// `send_roles` and views either way (it receives as the requester and as
// the answerer), with test devices as sources and sinks.
inline EngineSession *make_session(uint32_t send_roles)
{
    auto *session = new EngineSession{};
    session->eventTopic = core_name_of(ENGINE_EVENT_TOPIC);
    session->commandTopic = core_name_of(ENGINE_COMMAND_TOPIC);
    session->nodeService = core_name_of(ENGINE_NODE_SERVICE);
    session->controlService = core_name_of(ENGINE_CONTROL_SERVICE);
    session->executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    session->lock = new CoreLock;
    EngineSessionParams &p = session->params;
    p.sendRoles = send_roles;
    p.receiveRoles = ENGINE_ROLE_REQUESTER | ENGINE_ROLE_ANSWERER;
    for (EngineDeviceSlot *slot : {&p.audioSource, &p.videoSource, &p.audioSink, &p.videoSink}) {
        slot->codecIndex = -1;
        slot->deviceClass = RAVK_CLASS_TEST;
    }
    p.audioSink.slotParam = p.videoSink.slotParam = 2;
    p.captureSourceParams[0] = p.captureSourceParams[1] = 1;
    const CoreName audioId = core_name_of("fuzz.audio");
    const CoreName videoId = core_name_of("fuzz.video");
    p.audioSource.deviceId = p.audioSink.deviceId = audioId;
    p.videoSource.deviceId = p.videoSink.deviceId = videoId;

    const EngineProviderConfig pc = codec_fixtures::provider_config(p);
    session->provider = engine_media_provider_create(&pc);
    require(session->provider != nullptr);

    const EngineDisplayConfig dc = codec_fixtures::display_config(p);
    session->display = engine_display_create(&dc);
    require(session->display != nullptr);

    const RavkAudioFormat format = {48000, 2, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {0, 0, 0}};
    const CoreVideoMode mode = {1280, 720, 30, 1};
    for (RavkDeviceList *list : {session->provider->audioSources, session->display->audioSinks}) {
        require(list != nullptr);
        require(ravk_device_list_add_audio_test(list, RAVK_AUDIO_BACKEND_GSTREAMER, &audioId, &format, 0, 440.0) == 0);
        require(ravk_device_list_select(list, &audioId) == 0);
    }
    for (RavkDeviceList *list : {session->provider->videoSources, session->display->videoSinks}) {
        require(list != nullptr);
        require(ravk_device_list_add_video_test(list, RAVK_BACKEND_GSTREAMER, &videoId, &mode, core_fourcc("I420"), 0) ==
                0);
        require(ravk_device_list_select(list, &videoId) == 0);
    }

    session->binderTable = engine_binder_table_create(p.sendRoles, p.receiveRoles, 0);
    require(session->binderTable != nullptr);
    EngineCapability *capability = engine_capability_current();
    require(engine_binder_set_channel_counts(session->binderTable, capability->p2pChannelCount,
                                             capability->p2mChannelCount) == CORE_OK);
    return session;
}

// The one session, with the capability it needs, made on the first call:
// a target asks with the same `send_roles` every time.
inline EngineSession *session(uint32_t send_roles)
{
    static EngineSession *made = [send_roles] {
        make_capability();
        return make_session(send_roles);
    }();
    return made;
}

// The teardown a step scheduled runs on the default executor; it is waited
// for, with a deadline far beyond its work (one that drains pipelines takes
// milliseconds of the executor's work), so that nothing of one input runs
// into the next.
inline void await_teardown(EngineSession *session)
{
    require(fuzz_wait_until([session] { return session->delayedTask.load() == 0; }, 20000));
}

// The (profile or node, stream) names of every stream a store of profiles
// holds, as the stop tasks take them.
inline std::vector<std::pair<CoreName, CoreName>> streams_of(CoreStore *profiles)
{
    std::vector<std::pair<CoreName, CoreName>> names;
    for (CoreStoreItem *p = core_store_next(profiles, nullptr, 1); p != nullptr; p = core_store_next(profiles, p, 1)) {
        CoreStore *streams = reinterpret_cast<EngineProfile *>(p)->streams;
        for (CoreStoreItem *s = core_store_next(streams, nullptr, 1); s != nullptr; s = core_store_next(streams, s, 1))
            names.emplace_back(p->key, s->key);
    }
    return names;
}

// Whether the reset makes the capability anew: a target whose inputs run
// the negotiation, which publishes its tables into the capability, must
// not hand them on to the next input.
enum class Capability { kept, renewed };

// What an input left goes, as a binding's end takes it: the teardown it
// scheduled has run, the captures and consumers it started are stopped by
// their own stop tasks, run here rather than on the executor under a drain
// that polls every 50 ms, and the consumers' watches are cancelled; the
// channels are gone with the table closed, a parked connect is forgotten,
// and, renewed, the capability's tables start empty again.
inline void reset(EngineSession *session, Capability capability)
{
    await_teardown(session);
    engine_cancel_delayed_task(session);
    void *provider[2] = {session->provider, nullptr};
    for (const auto &[profile, stream] : streams_of(session->provider->profiles))
        engine_provider_stop_task(&session->executor, 0, &profile, &stream, provider);
    void *display[2] = {session->display, nullptr};
    for (const auto &[node, stream] : streams_of(session->display->nodes))
        engine_display_stop_task(&session->executor, 0, &node, &stream, display);
    // The watches for a first picture, due seconds later, go as the
    // display's destroy takes them: they would fire in a later input.
    std::vector<uint64_t> tasks;
    {
        std::lock_guard<std::mutex> guard(session->display->lock);
        tasks.swap(session->display->stopTasks);
    }
    for (uint64_t task : tasks) core_executor_cancel_named(&session->display->config.executor, task, 1);
    engine_binder_close_all(session->binderTable);
    session->connectParked = false;
    if (capability == Capability::renewed) {
        engine_capability_release();
        make_capability();
    }
}

// How a target's session is made and reset.
struct Setup {
    CoreNotifyHandler nodeService;
    uint32_t sendRoles;
    Capability capability;
};

// One input: `step` takes its steps from the reader until the input ends,
// on the one session, and the reset takes down what they left.
template <typename Step>
void run_input(const Setup &setup, const uint8_t *data, size_t size, Step step)
{
    start_once(setup.nodeService);
    EngineSession *s = session(setup.sendRoles);
    fuzz_input::Reader in{data, size};
    while (in.more()) step(s, in);
    reset(s, setup.capability);
}

}  // namespace engine_session_fixture
