/*
 * Builds, publishes and tears down two process-wide objects, the engine session and the
 * peer-services holder. Creation is a chain of steps that runs on only while the last one
 * succeeded, and a compare-exchange publishes the object at the very end. A failed chain goes
 * through the same teardown as a normal shutdown, so that teardown must cope with half-built
 * objects. In the session, the provider, display and binder table are made before the handlers
 * that receive the session pointer, and the handlers are removed before those parts. For
 * application-fed capture, the hook turns a stream's format into a source record and passes it
 * through the slot-add functions to the selected device's registry.
 */
#include "engine/session.h"

#include <cstring>
#include <new>

#include "core/log.h"
#include "core/notify.h"
#include "core/topic.h"
#include "engine/binder.h"
#include "engine/binding.h"
#include "engine/capability.h"
#include "engine/codes.h"
#include "engine/connection.h"
#include "engine/control.h"
#include "engine/devices.h"
#include "engine/display.h"
#include "engine/evaluation.h"
#include "engine/events.h"
#include "engine/node.h"
#include "engine/presence.h"
#include "engine/provider.h"
#include "engine/receive.h"
#include "engine/send.h"
#include "ravelkit/device_enum.h"
#include "ravelkit/devices.h"
#include "ravelkit/elements.h"
#include "ravelkit/init.h"
#include "ravelkit/provider.h"

namespace {

constexpr const char *kModule = "session";

// Set only once the session is complete. The release on publishing pairs with the acquire in the
// getter, so a thread that sees the pointer also sees the finished fields. The pointer is not
// counted: holding it does not delay a destroy.
std::atomic<EngineSession *> g_session{nullptr};
std::atomic<EngineServices *> g_services{nullptr};

// The framework's per-session state: up between a successful ravk_init of a
// session and that session's destroy. One session per process may hold it.
std::atomic<bool> g_framework_up{false};

// The framework's start profile: the type must be 1 or 2 and the kind, the
// framework's size profile, 0 to 2.
bool framework_start(uint32_t type, uint32_t kind)
{
    // Checked before the flag is taken, so a refused profile leaves nothing to undo. The bound on
    // kind also keeps the cast to RavkCodecProfile below within 0 to 2.
    if ((type != 1 && type != 2) || kind > 2) {
        core_log(CORE_LOG_WARN, kModule, "framework profile type %u kind %u refused", type, kind);
        return false;
    }
    bool expected = false;
    // Test and claim are one atomic step, so of two concurrent starts one gets the framework. The
    // loser must return without ravk_shutdown, which would take the framework away from its
    // holder.
    if (!g_framework_up.compare_exchange_strong(expected, true)) {
        core_log(CORE_LOG_WARN, kModule, "the multimedia framework is already started");
        return false;
    }
    if (ravk_init(static_cast<RavkCodecProfile>(kind)) != 0) {
        // ravk_init leaves the lists as it found them; the channel it may
        // have made goes with the shutdown.
        ravk_shutdown();
        // Cleared only after the shutdown has returned; earlier, another start could enter
        // ravk_init while this shutdown is still running.
        g_framework_up.store(false);
        return false;
    }
    return true;
}

// The enumerator watches only native and screen devices; virtual and test
// sources are added by the engine itself.
bool enumerator_filter(const EngineSessionParams &params, RavkDeviceEnumConfig *filter)
{
    // Zeroed before the first return, so the caller's filter is defined even when the answer is
    // false; the |= lines below also count on starting from zero.
    memset(filter, 0, sizeof(*filter));
    if (params.sendRoles == 0) return false;
    filter->direction = RAVK_DIRECTION_SOURCE;
    // A slot of native plus virtual class keeps just the native bit; a purely virtual one becomes
    // 0, and its medium is then left out of the filter.
    const uint32_t audio = params.audioSource.deviceClass & (RAVK_CLASS_NATIVE | RAVK_CLASS_SCREEN);
    const uint32_t video = params.videoSource.deviceClass & (RAVK_CLASS_NATIVE | RAVK_CLASS_SCREEN);
    if (audio != 0) {
        filter->media |= RAVK_MEDIA_AUDIO;
        filter->device_class |= audio;
    }
    if (video != 0) {
        filter->media |= RAVK_MEDIA_VIDEO;
        // Both media share one class mask. Native audio with screen video gives both media and
        // both classes, and the filter no longer tells which class came from which medium.
        filter->device_class |= video;
    }
    // False means there is nothing to watch, which is no error: the session then runs without an
    // enumerator.
    return filter->media != 0;
}

// A zero token marks a subscription that was never made, so this works on a half-built session.
// Tokens are zeroed after use, which makes a second call do nothing.
void unsubscribe_handlers(EngineSession *session)
{
    if (session->commandSubscription != 0) core_topic_unsubscribe(&session->commandTopic, session->commandSubscription);
    if (session->eventSubscription != 0) core_topic_unsubscribe(&session->eventTopic, session->eventSubscription);
    session->commandSubscription = 0;
    session->eventSubscription = 0;
    if (session->controlToken != 0) {
        core_notify_unsubscribe(&session->controlService, session->controlToken);
        // Removing the channel waits until no caller is inside it: the
        // session's parts outlive every control request.
        core_notify_channel_remove(ENGINE_CONTROL_SERVICE);
    }
    // Only the subscription is dropped here. The pipeline channel itself belongs to the framework
    // and goes later, in ravk_shutdown.
    if (session->pipelineToken != 0) core_notify_unsubscribe(&session->pipelineChannel, session->pipelineToken);
    session->controlToken = 0;
    session->pipelineToken = 0;
}

// Works on a holder that is no longer published or never was. Presence, the first service made, is
// the last to go.
void destroy_services(EngineServices *services)
{
    engine_send_service_destroy(&services->send);
    engine_receive_service_destroy(&services->receive);
    engine_binding_service_destroy(&services->binding);
    engine_presence_destroy(&services->presence);
    delete services;
}

// Adds an app-fed source record as the second element slot of the device
// of its id: target 0 in the provider's source registry, 1 in the display
// controller's sink registry.
template <typename Record>
CoreResult app_slot_add(EngineSession *session, const void *record, uint64_t length, bool video)
{
    // The size is checked before any byte is read. A longer record is accepted, and the bytes past
    // sizeof(Record) are ignored.
    if (record == nullptr || length < sizeof(Record)) return CORE_ERR_INVALID;
    if (session == nullptr) return CORE_ERR;
    Record source;
    // The record arrives as raw bytes with no promise of alignment, so it is copied into a proper
    // object instead of being read through a cast pointer.
    memcpy(&source, record, sizeof(source));
    RavkDeviceList *sources = nullptr, *sinks = nullptr;
    // Without a provider or display the matching list stays null and is passed on that way; the
    // target in the record decides which of the two lists matters.
    if (session->provider != nullptr)
        sources = video ? session->provider->videoSources : session->provider->audioSources;
    if (session->display != nullptr) sinks = video ? session->display->videoSinks : session->display->audioSinks;
    // The record type is recognised by its size, so the two record structs must differ in size;
    // with equal sizes an audio record would take the video branch. The discarded branch is not
    // instantiated, since its call would not fit Record.
    if constexpr (sizeof(Record) == sizeof(EngineAppVideoSource))
        return engine_video_device_add_slot(sources, sinks, &source);
    else
        return engine_audio_device_add_slot(sources, sinks, &source);
}

// Reads what an application-fed capture needs of its device: the file
// descriptor it may hand over (absent is allowed) and no node path (a
// device with a path is captured by the framework itself). CORE_OK with
// the fd or -1; CORE_ERR otherwise.
CoreResult app_device_handles(uint64_t device, int32_t *fd)
{
    int value = -1;
    // Three outcomes: negative is a failure, 1 means a descriptor was stored in value, and
    // anything else means the device has none, reported as -1.
    const int found = ravk_device_get_fd(device, &value);
    if (found < 0) return CORE_ERR;
    *fd = found == 1 ? value : -1;
    CoreBuffer path;
    memset(&path, 0, sizeof(path));
    // A result of 0 is taken as "no path"; the buffer's content is not looked at. *fd has been
    // written by now even if this check fails, so callers use it only on CORE_OK.
    return ravk_device_get_path(device, &path) == 0 ? CORE_OK : CORE_ERR;
}

// The display's end of a viewing that showed no picture in time: the
// ordinary disconnect of its channel, posted to the command topic as the
// playback window's own would be, so that it runs where every teardown is
// started and never once the session's handlers are gone.
int end_viewing(const CoreName *channel, const CoreName *, void *user)
{
    auto *session = static_cast<EngineSession *>(user);
    if (session == nullptr || channel == nullptr) return 0;
    const EngineBindRecord record = engine_disconnect_record(session->binderTable, *channel);
    engine_post_command(ENGINE_CMD_DISCONNECT, &record, sizeof(record));
    return 0;
}

}  // namespace

// ---- session ------------------------------------------------------------------

CoreResult engine_session_create(const EngineSessionParams *params)
{
    if (params == nullptr) return CORE_ERR_INVALID;
    // An early way out that saves building a second session. It does not settle a race; the
    // compare-exchange at the end does.
    if (g_session.load(std::memory_order_acquire) != nullptr) return CORE_ERR;
    // The capability supplies the channel counts for the binder table further down, so it has to
    // exist before the session. Testing it here means nothing has been allocated yet.
    EngineCapability *capability = engine_capability_current();
    if (capability == nullptr) {
        core_log(CORE_LOG_WARN, kModule, "no local capability: the session cannot size its binder table");
        return CORE_ERR;
    }
    // The empty braces zero every token, pointer and flag. Destroy relies on this to tell the
    // parts that were made from those that were not.
    auto *session = new (std::nothrow) EngineSession{};
    if (session == nullptr) return CORE_ERR;
    session->params = *params;
    session->eventTopic = core_name_of(ENGINE_EVENT_TOPIC);
    session->commandTopic = core_name_of(ENGINE_COMMAND_TOPIC);
    session->nodeService = core_name_of(ENGINE_NODE_SERVICE);
    session->controlService = core_name_of(ENGINE_CONTROL_SERVICE);
    session->pipelineChannel = core_name_of(RAVK_PIPELINE_CHANNEL);
    session->executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    session->lock = new (std::nothrow) CoreLock;

    // With no lock the framework is not started at all. When framework_start fails it has already
    // undone its own work, so frameworkStarted stays false and destroy leaves alone a framework
    // that another session may hold.
    bool ok = session->lock != nullptr && framework_start(params->frameworkType, params->frameworkKind);
    session->frameworkStarted = ok;

    RavkDeviceEnumConfig filter;
    // The enumerator is only created here; it starts as the last step before publishing.
    if (ok && enumerator_filter(*params, &filter)) {
        ok = ravk_device_enum_create(&filter) == 0;
        session->enumeratorCreated = ok;
    }
    if (ok) {
        EngineProviderConfig config;
        memset(&config, 0, sizeof(config));
        config.sendRoles = params->sendRoles;
        config.audioSource = params->audioSource;
        config.audioSinkParam = params->audioSink.slotParam;
        config.videoSource = params->videoSource;
        config.videoSinkParam = params->videoSink.slotParam;
        config.showCursor = params->showCursor;
        config.showClicks = params->showClicks;
        config.captureSourceParams[0] = params->captureSourceParams[0];
        config.captureSourceParams[1] = params->captureSourceParams[1];
        config.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
        config.pool = core_name_of(CORE_DEFAULT_POOL);
        config.combinedProfile = params->combinedProfile;
        // The hook gets the session, not the provider, as its user. Since session->provider is
        // assigned only when the create call returns, a hook run before that would answer
        // CORE_ERR.
        config.captureHook = {engine_session_capture_hook, session};
        session->provider = engine_media_provider_create(&config);
        ok = session->provider != nullptr;
    }
    if (ok) {
        EngineDisplayConfig config;
        memset(&config, 0, sizeof(config));
        config.receiveRoles = params->receiveRoles;
        config.audioSink = {params->audioSink.codecIndex, params->audioSink.deviceClass, params->audioSink.deviceId};
        config.audioPlaybackDelay = params->audioPlaybackDelay;
        config.videoSink = {params->videoSink.codecIndex, params->videoSink.deviceClass, params->videoSink.deviceId};
        config.videoPlaybackDelay = params->videoPlaybackDelay;
        config.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
        config.pool = core_name_of(CORE_DEFAULT_POOL);
        config.endViewing = {end_viewing, session};
        session->display = engine_display_create(&config);
        ok = session->display != nullptr;
    }
    if (ok) {
        session->binderTable = engine_binder_table_create(params->sendRoles, params->receiveRoles, params->networkOption);
        // The counts may change only while the table is closed.
        ok = session->binderTable != nullptr &&
             engine_binder_set_channel_counts(session->binderTable, capability->p2pChannelCount,
                                              capability->p2mChannelCount) == CORE_OK;
    }
    // Handlers may run on other threads as soon as they are subscribed, before this function
    // returns. That is why the provider, display and binder table are made first.
    if (ok) {
        CoreTopicSubscription events = {engine_on_service_event, {session, nullptr}};
        session->eventSubscription = core_topic_subscribe(&session->eventTopic, &events);
        CoreTopicSubscription commands = {engine_on_ui_command, {session, nullptr}};
        session->commandSubscription = core_topic_subscribe(&session->commandTopic, &commands);
        // Both tokens are stored before either is tested, so if just one subscription succeeded,
        // destroy still finds it and removes it.
        ok = session->eventSubscription != 0 && session->commandSubscription != 0;
    }
    if (ok) {
        ok = core_notify_channel_create(&session->controlService) == CORE_OK;
        CoreNotifySubscription control = {engine_on_control, {session, nullptr}};
        if (ok) session->controlToken = core_notify_subscribe(&session->controlService, &control);
        // Unlike the control channel, this one is not created here: it comes from the framework's
        // start, which therefore has to precede this step.
        CoreNotifySubscription pipeline = {engine_on_pipeline_event, {session, nullptr}};
        if (ok) session->pipelineToken = core_notify_subscribe(&session->pipelineChannel, &pipeline);
        ok = session->controlToken != 0 && session->pipelineToken != 0;
    }
    if (ok) {
        session->evaluation = engine_eval_context_create(session->provider);
        ok = session->evaluation != nullptr;
    }
    if (ok && session->enumeratorCreated) ok = ravk_device_enum_start() == 0;

    EngineSession *expected = nullptr;
    // Should another session have been published meanwhile, the exchange fails and this one is
    // torn down like any other failed build.
    if (ok && g_session.compare_exchange_strong(expected, session, std::memory_order_acq_rel)) return CORE_OK;
    core_log(CORE_LOG_WARN, kModule, "the engine session could not be made");
    EngineSession *half = session;
    engine_session_destroy(&half);
    return CORE_ERR;
}

void engine_session_destroy(EngineSession **psession)
{
    if (psession == nullptr || *psession == nullptr) return;
    EngineSession *session = *psession;
    EngineSession *expected = session;
    // Clears the published pointer only if it names this session. A half-built session that lost
    // to another must not unpublish the winner.
    g_session.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    // The handlers go first: once they are gone nothing can schedule a new
    // teardown task, so the one cancelled next is the last.
    unsubscribe_handlers(session);
    engine_cancel_delayed_task(session);
    // The evaluation context was made from the provider, so it goes before the provider does.
    engine_eval_context_destroy(&session->evaluation);
    engine_media_provider_destroy(&session->provider);
    engine_display_destroy(&session->display);
    engine_binder_table_destroy(&session->binderTable);
    if (session->enumeratorCreated) ravk_device_enum_destroy();
    if (session->frameworkStarted) {
        // Removes the pipeline channel, empties the four codec lists and
        // drops the conversion context.
        ravk_shutdown();
        g_framework_up.store(false);
    }
    delete session->lock;
    delete session;
    *psession = nullptr;
}

EngineSession *engine_session_current(void) { return g_session.load(std::memory_order_acquire); }

// ---- services -------------------------------------------------------------------

CoreResult engine_services_create(const EngineServiceParams *params)
{
    if (params == nullptr) return CORE_ERR_INVALID;
    if (g_services.load(std::memory_order_acquire) != nullptr) return CORE_ERR;
    auto *services = new (std::nothrow) EngineServices{};
    if (services == nullptr) return CORE_ERR;
    services->params = *params;
    services->eventTopic = core_name_of(ENGINE_EVENT_TOPIC);
    services->commandTopic = core_name_of(ENGINE_COMMAND_TOPIC);

    const uint32_t mode = params->network.servicesMode;
    // Presence is given the holder's own copy of the network setup, not the caller's, so the
    // address stays valid for as long as the holder exists.
    services->presence = engine_presence_create(&services->params.network);
    bool ok = services->presence != nullptr;
    // Both bits are required. With only one of them set, just presence is made and the creation
    // can still succeed, leaving the other three pointers null.
    if (ok && (mode & ENGINE_SERVICES_BINDING) != 0 && (mode & ENGINE_SERVICES_MEDIA) != 0) {
        if ((params->serviceFlags & ENGINE_SERVICE_RECEIVE) != 0) {
            services->receive = engine_receive_service_create(params->audioSinkParam, params->videoSinkParam);
            ok = services->receive != nullptr;
        }
        if (ok && (params->serviceFlags & ENGINE_SERVICE_SEND) != 0) {
            services->send = engine_send_service_create(params->sendRoles);
            ok = services->send != nullptr;
        }
        if (ok) {
            EngineBindingParams binding;
            memset(&binding, 0, sizeof(binding));
            binding.binderDirection = params->binderDirection;
            binding.sendRoles = params->sendRoles;
            binding.receiveRoles = params->receiveRoles;
            binding.p2pClass = params->p2pClass;
            binding.videoSizeClass = params->videoSizeClass;
            binding.onOffer = params->onOffer;
            services->binding = engine_binding_service_create(&binding);
            ok = services->binding != nullptr;
        }
    }
    // Asking for messages or files fails the whole creation, and the services made above are
    // destroyed again.
    if (ok && (mode & (ENGINE_SERVICES_MESSAGES | ENGINE_SERVICES_FILES)) != 0) {
        core_log(CORE_LOG_WARN, kModule, "services mode 0x%X asks for services this node does not have", mode);
        ok = false;
    }
    EngineServices *expected = nullptr;
    if (ok && g_services.compare_exchange_strong(expected, services, std::memory_order_acq_rel)) return CORE_OK;
    destroy_services(services);
    return CORE_ERR;
}

void engine_services_destroy(void)
{
    // The exchange takes the pointer and clears it in one step, so of two concurrent calls only
    // one gets the holder to destroy; the other finds null.
    EngineServices *services = g_services.exchange(nullptr, std::memory_order_acq_rel);
    if (services != nullptr) destroy_services(services);
}

EngineServices *engine_services_current(void) { return g_services.load(std::memory_order_acquire); }

// ---- application-fed sources ------------------------------------------------------

CoreResult engine_app_audio_slot_add(EngineSession *session, const void *record, uint64_t length)
{
    // The template argument and the flag must agree: the record type picks the add function, the
    // flag picks the registries handed to it.
    return app_slot_add<EngineAppAudioSource>(session, record, length, false);
}

CoreResult engine_app_video_slot_add(EngineSession *session, const void *record, uint64_t length)
{
    return app_slot_add<EngineAppVideoSource>(session, record, length, true);
}

CoreResult engine_session_capture_hook(RavkProviderAudioStream *audio, RavkProviderVideoStream *video, void *user)
{
    auto *session = static_cast<EngineSession *>(user);
    if (session == nullptr || session->provider == nullptr) return CORE_ERR;
    struct Part {
        bool video;
        uint32_t slotParam;
        RavkDeviceList *list;
    };
    const Part parts[2] = {
        {false, session->params.audioSource.slotParam, session->provider->audioSources},
        {true, session->params.videoSource.slotParam, session->provider->videoSources},
    };
    for (const Part &part : parts) {
        // A null stream means this medium is not part of the capture, so its slot is skipped.
        if ((part.video ? static_cast<void *>(video) : static_cast<void *>(audio)) == nullptr) continue;
        // Only the low byte selects the feed: 0x0102 gives 2 and is described to the device,
        // 0x0100 gives 0 and is left alone.
        const uint32_t feed = part.slotParam & 0xFF;
        if (feed == 0 || part.list == nullptr) continue;
        CoreName id;
        uint64_t device;
        // No selected device is not an error. This comes before the feed check, so an unsupported
        // feed value fails the hook only when a device is selected.
        if (engine_device_selected_handle(part.list, &device, &id) != CORE_OK) continue;
        if (feed != 1 && feed != 2) return CORE_ERR;
        int32_t fd = -1;
        if (app_device_handles(device, &fd) != CORE_OK) return CORE_ERR;
        // The stream's own format, described to the device as its second
        // element slot.
        CoreResult added;
        if (part.video) {
            EngineAppVideoSource source;
            memset(&source, 0, sizeof(source));
            source.target = ENGINE_APP_TARGET_FIRST;
            // deviceIndex carries the device's descriptor here, or -1 when it has none.
            source.deviceIndex = fd;
            source.deviceId = id;
            source.formatCode = video->encoder.input;
            CoreVideoMode mode = video->format.video;
            // Flow-controlled feeds (low byte 1) take planar frames, whose
            // chroma planes need even sizes.
            if (feed == 1) {
                // Clearing the lowest bit rounds down to even: 1921x1081 becomes 1920x1080. Feed 2
                // keeps the stream's size unchanged.
                mode.width &= ~1u;
                mode.height &= ~1u;
            }
            source.backend = 1;
            source.mode1 = source.mode2 = source.mode3 = mode;
            added = engine_app_video_slot_add(session, &source, sizeof(source));
        } else {
            EngineAppAudioSource source;
            memset(&source, 0, sizeof(source));
            source.target = ENGINE_APP_TARGET_FIRST;
            source.deviceIndex = fd;
            source.deviceId = id;
            source.formatCode = audio->encoder.input;
            source.backend = 1;
            // A plain byte copy sized by the destination, so the stream's audio format must match
            // the record's format in layout over that many bytes.
            memcpy(&source.format, &audio->format.audio, sizeof(source.format));
            added = engine_app_audio_slot_add(session, &source, sizeof(source));
        }
        if (added != CORE_OK) return CORE_ERR;
    }
    return CORE_OK;
}
