/*
 * Runs the engine for the interface: the facade creates and destroys the engine context, and a
 * queue's worker carries out the start and stop requests. setState only posts a request; onMessage
 * takes it on the worker and calls runStart or runStop, which tell the listeners how far they have
 * come. A start turns the node configuration into framework values, codecs, node properties and
 * one engine record, then posts the start command and waits for it. The free functions build that
 * record, access the process value list and match stored evaluation results to the video encoders.
 */
#include "services/facade.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "core/log.h"
#include "core/text.h"
#include "core/topic.h"
#include "core/values.h"
#include "engine/codes.h"
#include "engine/desktop.h"
#include "engine/engine.h"
#include "engine/node.h"
#include "services/config.h"
#include "services/display.h"
#include "services/media.h"
#include "services/texts.h"

namespace {

constexpr const char *kModule = "services";

// The engine's system name when the node configuration names none.
constexpr const char *kDefaultSystemNodeName = "pelko.system";

// Key of the start-up address entries in the insert-only value list, and
// the type word their texts are stored with.
constexpr const char *kStartupAddressKey = "synchro.ip";
constexpr uint32_t kTextValueType = 1;
// Type word of the four-byte integers that pk_store_set_int writes.
constexpr uint32_t kIntValueType = 0;

// Built on the first call and kept, so each wait for a command uses the same name without making
// it again.
const CoreName &command_topic()
{
    static const CoreName name = core_name_of(ENGINE_COMMAND_TOPIC);
    return name;
}

// The network library's adapter record has no port beside the broadcast
// address, so the third pair gives its address only.
void fill_adapter(CoreNetAdapter *record, const PkAdapterEntry &entry)
{
    record->flags = entry.flags;
    record->address = {entry.address.address, entry.address.port};
    record->mask = {entry.mask.address, entry.mask.port};
    record->broadcast = entry.broadcast.address;
    // The network library compares these fields within their size.
    core_copy_text_unterminated(record->id, entry.id);
    core_copy_text_unterminated(record->description, entry.description);
}

// Fills one device slot of the engine record. A direction without roles gets codec index -1, while
// its device, class and parameter are still copied: audioSourceIndex 2 arrives as -1 when
// sendRoles is 0 and as 2 otherwise.
EngineDeviceSlot device_slot(uint32_t param, int32_t codecIndex, bool active, uint32_t deviceClass, const PkXID &id)
{
    EngineDeviceSlot slot;
    memset(&slot, 0, sizeof(slot));
    slot.slotParam = param;
    slot.codecIndex = active ? codecIndex : -1;
    slot.deviceClass = deviceClass;
    slot.deviceId = id.toName();
    return slot;
}

// The codec lists are filled afresh at every start; an evaluation stored in
// the node configuration reaches the engine only through
// pk_evaluation_apply, so the copies registered here carry none.
void register_extra_codecs(const PkConfig &config)
{
    for (const auto *list : {&config.videoEncoders, &config.videoDecoders}) {
        for (const CoreVideoCodecDesc &stored : *list) {
            // The configuration must keep its evaluation for pk_evaluation_apply, so only this
            // copy is cleared. The cleared range starts at evaluated_profile_set and ends just
            // before alignment_width; a field placed between the two is wiped as well.
            CoreVideoCodecDesc desc = stored;
            memset(reinterpret_cast<uint8_t *>(&desc) + offsetof(CoreVideoCodecDesc, evaluated_profile_set), 0,
                   offsetof(CoreVideoCodecDesc, alignment_width) - offsetof(CoreVideoCodecDesc, evaluated_profile_set));
            core_codec_add_video(&desc, 1);
        }
    }
    for (const auto *list : {&config.audioEncoders, &config.audioDecoders}) {
        for (const CoreAudioCodecDesc &stored : *list) {
            CoreAudioCodecDesc desc = stored;
            // Audio descriptors are cleared from evaluated_profile_set to their last byte, so a
            // field added behind it would be registered as zero.
            memset(reinterpret_cast<uint8_t *>(&desc) + offsetof(CoreAudioCodecDesc, evaluated_profile_set), 0,
                   sizeof(desc) - offsetof(CoreAudioCodecDesc, evaluated_profile_set));
            core_codec_add_audio(&desc, 1);
        }
    }
}

// The node's own profile fields, replaced at every start. False when one
// of the first three was refused.
bool publish_node_properties(EngineNode *node, const PkConfig &config)
{
    // Values of an earlier start are removed before new ones are added. The set stays open when
    // this function returns; configureSession seals it once everything is in.
    engine_node_properties_clear(node);
    engine_node_properties_unseal(node);
    // The id is published as its full 32 bytes, zero padding included, and not as text that ends
    // at the first zero.
    if (engine_node_property_add(ENGINE_PROP_USERID, config.nodeUserId.key, sizeof(config.nodeUserId.key)) != CORE_OK)
        return false;
    const std::string_view direction = pk_node_direction_text(config.binderDirection);
    if (engine_node_property_add(ENGINE_PROP_DIRECTION, direction.data(), direction.size()) != CORE_OK) return false;
    const std::string_view status = PkConstants::kStatusOnline;
    if (engine_node_property_add(ENGINE_PROP_STATUS, status.data(), status.size()) != CORE_OK) return false;
    const std::vector<uint8_t> &avatar = config.avatar.data;
    // The avatar is optional: a refusal is only logged and the start goes on, where a refusal of
    // one of the three properties above ends it. Without a picture the property is added with a
    // null pointer and size 0.
    if (engine_node_property_add(ENGINE_PROP_AVATAR, avatar.empty() ? nullptr : avatar.data(), avatar.size()) !=
        CORE_OK)
        core_log(CORE_LOG_WARN, kModule, "the avatar of %zu bytes was not published", avatar.size());
    return true;
}

// Reads entry key + "00000009" of the replacing list whole, however long.
bool read_store_entry(const char *key, uint32_t index, std::vector<uint8_t> *out)
{
    CoreValueList *list = core_process_valuelist(CORE_VALUELIST_REPLACE);
    if (list == nullptr || key == nullptr) return false;
    // The entry may be replaced between learning its size and copying it:
    // the copy is refused then (it no longer fits) and is tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint64_t size = 0;
        // A negative result is final, 0 means the entry was copied, and a positive one means the
        // buffer was too small and size holds the length needed. With an empty buffer and a
        // 24-byte entry, the first pass resizes the buffer to 24 and the second copies.
        int got = core_valuelist_get(list, key, index, nullptr, out->data(), out->size(), &size);
        if (got < 0) return false;
        if (got == 0) {
            // The entry may be shorter than the buffer, for example after a replacement, so the
            // buffer is cut to the bytes really copied.
            out->resize(static_cast<size_t>(size));
            return true;
        }
        out->resize(static_cast<size_t>(size));
    }
    // Eight refusals in a row count as a failure; the buffer's content must not be used then.
    return false;
}

// The usable video encoders are the last entries of the encoder list.
struct UsableEncoders {
    uint64_t usable;
    // Signed, because the two counts come from separate calls and their difference could fall
    // below zero; match_encoder answers Unreadable for such an index.
    int64_t first;
};

// With 5 encoders of which 3 are usable, first is 2 and the usable ones have the indexes 2, 3 and
// 4.
UsableEncoders usable_video_encoders()
{
    const uint64_t usable = pk_media_usable_encoder_count(PK_MEDIA_VIDEO);
    const uint64_t total = pk_media_encoder_count(PK_MEDIA_VIDEO);
    return {usable, static_cast<int64_t>(total) - static_cast<int64_t>(usable)};
}

// Rates are compared as written, not as reduced fractions: 30/1 and 60/2 count as different.
bool modes_differ(const PkVideoMode &a, const PkVideoMode &b)
{
    return a.width != b.width || a.height != b.height || a.rateNumerator != b.rateNumerator ||
           a.rateDenominator != b.rateDenominator;
}

// The encoder at `index` still is the one an entry was evaluated for.
enum class EncoderMatch { Same, Different, Unreadable };

// Reads the encoder's descriptors into pair and compares its id text with the evaluated codec id.
// On Same, pair holds the current descriptors, which pk_evaluation_apply changes and writes back.
EncoderMatch match_encoder(const PkVideoEncoderLimits &limits, int64_t index, PkCodecDescPair *pair)
{
    // The media calls take a 32-bit index, so this check also makes the narrowing casts here and
    // in pk_evaluation_apply lossless.
    if (index < 0 || index > INT32_MAX) return EncoderMatch::Unreadable;
    *pair = pk_media_encoder_info(PK_MEDIA_VIDEO, static_cast<int32_t>(index));
    // A pair with direction 0 in both halves describes no codec.
    if (pair->audio.direction == 0 && pair->video.direction == 0) return EncoderMatch::Unreadable;
    if (pk_bytes_to_hex(limits.codecId) != pk_codec_uuid_text(pair->video, static_cast<int32_t>(index)))
        return EncoderMatch::Different;
    return EncoderMatch::Same;
}

}  // namespace

// ---- the facade ---------------------------------------------------------------------------

PkDeam::~PkDeam() = default;

// Must be called on an object already owned by a shared_ptr, as shared_from_this requires. It
// returns true even when startCore fails, because the interface can run without an engine.
bool PkDeam::initialize()
{
    if (!PkInitializer::initialize()) return false;
    // The order matters: the facade is subscribed and the engine context made before the worker
    // starts, so the first request finds both a receiver and the outcome of startCore.
    queue.subscribe(shared_from_this());
    startCore();
    queue.start();
    return true;
}

void PkDeam::shutdown()
{
    // This local reference keeps the facade alive to the end of the method, also after the queue
    // has given up its own.
    std::shared_ptr<PkDeam> facade = singleton();
    EngineContext *context = engine_context_current();
    engine_destroy(&context);
    // Breaks the queue's reference to the facade.
    facade->queue.unsubscribe(facade);
    facade->requestedState.store(PK_DEAM_STATE_NONE);
}

// Creates the engine context and publishes the start-up addresses, so PkInitConfig must be filled
// before initialize is called. Listeners hear onCoreInitialized only on success; after either
// failure onCoreInitializing stays without its counterpart.
int32_t PkDeam::startCore()
{
    notifyCoreInitializing();
    if (engine_context_current() != nullptr) return -1;
    // Allocates the context, starts the engine node, subscribes the
    // lifecycle handler and an event sink that takes every event, and
    // publishes the context; a failure destroys what it made.
    if (engine_context_create() != CORE_OK) {
        core_log(CORE_LOG_ERROR, kModule, "the engine could not be created; the interface runs without it");
        return -1;
    }
    CoreValueList *addresses = core_process_valuelist(CORE_VALUELIST_INSERT);
    const std::vector<std::string> &texts = PkInitConfig::instance()->addresses;
    // The position in the list becomes the entry's index: the second address is stored under index
    // 1. An address that cannot be stored is logged and does not fail the start-up.
    for (size_t i = 0; i < texts.size(); ++i) {
        if (addresses == nullptr ||
            core_valuelist_put(addresses, kStartupAddressKey, static_cast<uint32_t>(i), kTextValueType,
                               texts[i].data(), texts[i].size()) != 0)
            core_log(CORE_LOG_WARN, kModule, "start-up address %zu was not stored", i);
    }
    notifyCoreInitialized();
    return 0;
}

// Queues a request for the worker and returns without waiting, so 0 means accepted or already
// requested, not that the engine has reached the state. A value other than stopped or started
// gives -1, unless it equals the last request.
int32_t PkDeam::setState(int32_t state)
{
    // Comparing, posting and recording form one step under the lock. Without it two callers asking
    // for the same state could both post, or the recorded state could differ from the last request
    // in the queue.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state == requestedState.load()) return 0;
    if (state != PK_DEAM_STATE_STOPPED && state != PK_DEAM_STATE_STARTED) return -1;
    auto request = std::make_shared<PkBuffer>();
    request->code = state;
    queue.post(std::move(request));
    requestedState.store(state);
    return 0;
}

void PkDeam::onMessage(std::shared_ptr<PkBuffer> message)
{
    if (!message) return;
    // Nothing may leave the worker: an escaping exception would end it.
    try {
        // Runs on the queue's worker, where runStart and runStop may block while the engine works
        // without holding up the caller of setState.
        if (message->code == PK_DEAM_STATE_STOPPED) runStop();
        if (message->code == PK_DEAM_STATE_STARTED) runStart();
    } catch (const std::exception &error) {
        core_log(CORE_LOG_ERROR, kModule, "engine request %d failed: %s", message->code, error.what());
    }
}

// Starts the engine from the node configuration and then takes it online. If configureSession
// gives up, listeners have heard onEngineStarting but do not hear onEngineStarted.
void PkDeam::runStart()
{
    if (configureSession() == 0) return;
    if (engine_context_current() != nullptr) {
        const uint64_t sequence = engine_post_command(ENGINE_CMD_GO_ONLINE, nullptr, 0);
        // Waits until the go-online command has been dealt with, so that listeners are not told
        // earlier. The result of the wait is not looked at: onEngineStarted follows whether or not
        // the node got online.
        if (sequence != 0 && engine_node_running() != nullptr) core_topic_wait(&command_topic(), sequence);
    }
    startedTold.store(true);
    notifyStarted();
}

void PkDeam::runStop()
{
    // An engine that does not end up offline (none, stopped, or started but
    // never online) is left as it is, and nobody is told anything.
    if (engine_go_offline_sync() == 0) return;
    startedTold.store(false);
    // At this point the node is already offline but the engine has not been stopped yet;
    // onEngineStopped follows only after engine_stop_sync has returned.
    notifyStopping();
    engine_stop_sync();
    notifyStopped();
}

// Prepares everything the engine reads at a start, posts the start command and waits for it.
// Returns that command's sequence number, or 0 when a step failed; 0 is free for this because
// engine_post_command uses it for a command that was not posted.
uint64_t PkDeam::configureSession()
{
    notifyStarting();
    pushPipelineOptions();
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    // The record is taken from the configuration at this moment; a later change to PkConfig waits
    // for the next start.
    const EngineConfig record = pk_engine_config_from_node_config();
    register_extra_codecs(*config);

    EngineNode *node = engine_node_running();
    if (engine_context_current() == nullptr || node == nullptr) return 0;
    if (!publish_node_properties(node, *config)) {
        core_log(CORE_LOG_WARN, kModule, "a node property was refused; the engine is not started");
        return 0;
    }
    // Sealing comes after the last property and before the start command, so the engine starts
    // with a complete set. The context is checked again because it may have been destroyed by
    // another thread since the check above.
    if (engine_node_properties_seal() != CORE_OK || engine_context_current() == nullptr) return 0;

    const uint64_t sequence = engine_post_command(ENGINE_CMD_START, &record, sizeof(record));
    if (sequence == 0) return 0;
    if (core_topic_wait(&command_topic(), sequence) != CORE_OK) return 0;
    // A completed wait only says that the command was handled; the state tells whether the engine
    // really started.
    if (engine_state() != ENGINE_STATE_STARTED) {
        core_log(CORE_LOG_WARN, kModule, "the engine did not start from the node configuration");
        return 0;
    }
    return sequence;
}

void PkDeam::pushPipelineOptions()
{
    // The platform's framework values first (backends and their feature
    // words); an option the node configuration leaves at 0 keeps the
    // platform's value, where writing 0 would leave the pipelines without
    // a backend.
    if (engine_desktop_values_publish() != 0)
        core_log(CORE_LOG_WARN, kModule, "the framework values of this platform were not all published");
    struct Option {
        const char *key;
        uint32_t index;
    };
    // Row i belongs to pipelineOptions[i], so reordering the rows changes which option each word
    // sets. The last four rows repeat the proc keys with index 1: pipelineOptions[8] goes to
    // frmwrk.aud.prov.proc, index 1.
    static constexpr Option kOptions[PK_PIPELINE_OPTION_COUNT] = {
        {"frmwrk.aud.prov.pipe", 0}, {"frmwrk.aud.cons.pipe", 0}, {"frmwrk.vid.prov.pipe", 0},
        {"frmwrk.vid.cons.pipe", 0}, {"frmwrk.aud.prov.proc", 0}, {"frmwrk.aud.cons.proc", 0},
        {"frmwrk.vid.prov.proc", 0}, {"frmwrk.vid.cons.proc", 0}, {"frmwrk.aud.prov.proc", 1},
        {"frmwrk.aud.cons.proc", 1}, {"frmwrk.vid.prov.proc", 1}, {"frmwrk.vid.cons.proc", 1},
    };
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    for (size_t i = 0; i < PK_PIPELINE_OPTION_COUNT; ++i) {
        const int32_t option = config->pipelineOptions[i];
        // A configured 5 is stored as 5, while 0 is replaced by the platform's value. An option
        // therefore cannot be set to 0 on purpose through the node configuration.
        const int32_t value =
            option != 0 ? option : static_cast<int32_t>(engine_desktop_value(kOptions[i].key, kOptions[i].index));
        pk_store_set_int(kOptions[i].key, kOptions[i].index, value);
    }
}

void PkDeam::addListener(std::shared_ptr<IPkDeam> listener)
{
    listeners.add(std::move(listener));
}

void PkDeam::removeListener(const std::shared_ptr<IPkDeam> &listener)
{
    listeners.remove(listener);
}

// Calls one callback on each listener, on the thread that runs this method: the caller of
// initialize for the two core events of startCore, the queue's worker for starting and stopping.
// The text in what only names the callback in the log.
void PkDeam::notify(void (IPkDeam::*slot)(), const char *what)
{
    listeners.forEach([&](IPkDeam &listener) {
        // One failing listener must not keep the others from hearing it, nor
        // end the worker it may run on.
        try {
            (listener.*slot)();
        } catch (const std::exception &error) {
            core_log(CORE_LOG_ERROR, kModule, "a facade listener failed in %s: %s", what, error.what());
        } catch (...) {
            core_log(CORE_LOG_ERROR, kModule, "a facade listener failed in %s", what);
        }
    });
}

void PkDeam::notifyCoreInitializing() { notify(&IPkDeam::onCoreInitializing, "onCoreInitializing"); }
void PkDeam::notifyCoreInitialized() { notify(&IPkDeam::onCoreInitialized, "onCoreInitialized"); }
void PkDeam::notifyStopping() { notify(&IPkDeam::onEngineStopping, "onEngineStopping"); }
void PkDeam::notifyStopped() { notify(&IPkDeam::onEngineStopped, "onEngineStopped"); }
void PkDeam::notifyStarting() { notify(&IPkDeam::onEngineStarting, "onEngineStarting"); }
void PkDeam::notifyStarted() { notify(&IPkDeam::onEngineStarted, "onEngineStarted"); }
void PkDeam::notifyShutdownStarting() { notify(&IPkDeam::onShutdownStarting, "onShutdownStarting"); }
void PkDeam::notifyShutdownFinished() { notify(&IPkDeam::onShutdownFinished, "onShutdownFinished"); }

// ---- the engine configuration record -------------------------------------------------------

EngineConfig pk_engine_config_from_node_config()
{
    const std::shared_ptr<PkConfig> pk = PkConfig::instance();
    EngineConfig config;
    // Fields not assigned below, such as the adapter records behind the last configured one, reach
    // the engine as zero.
    memset(&config, 0, sizeof(config));

    config.binderDirection = pk->binderDirection;
    config.sendRoles = pk->sendRoles;
    config.receiveRoles = pk->receiveRoles;
    config.networkFlags = pk->networkFlags;
    config.serviceFlags = ENGINE_SERVICE_SEND | ENGINE_SERVICE_RECEIVE;
    config.nodeKind = ENGINE_NODE_MEDIA;
    config.networkMode = pk->networkMode;
    config.servicesMode = pk->servicesMode;

    EngineNetworkPart &network = config.network;
    network.basePort = pk->basePort;
    network.secondPort = pk->secondPort;
    if (pk->systemNodeName.isNull())
        core_name_format(&network.systemNodeName, "%s", kDefaultSystemNodeName);
    else
        network.systemNodeName = pk->systemNodeName.toName();
    network.nodeUserId = pk->nodeUserId.toName();
    network.nodeKey = pk->nodeKey.toName();
    network.adapterIndex = pk->adapterIndex;
    // Adapters beyond the record's slots are left out without a message; the first ones in the
    // list win.
    const size_t adapters = std::min<size_t>(pk->adapters.size(), FLOWMESH_ADAPTER_SLOTS);
    for (size_t i = 0; i < adapters; ++i) fill_adapter(&network.adapterRecords[i], pk->adapters[i]);
    network.networkOption = pk->networkOption;

    config.frameworkType = pk->frameworkType;
    config.frameworkKind = 0;
    config.p2pChannelCount = pk->p2pChannelCount;
    config.p2pClass = pk->p2pClass;
    // A configured broadcast replaces both the channel count and the size class. With
    // broadcastChannels 16, broadcastSizeClass 2 and p2mChannelCount 4 the record gets 16 and 2;
    // once the broadcast is cleared it gets 4 and videoSizeClass, whose unset -1 becomes the
    // largest 32-bit value.
    const bool broadcast = pk->broadcastConfigured();
    config.p2mChannelCount = broadcast ? pk->broadcastChannels : pk->p2mChannelCount;
    config.videoSizeClass = static_cast<uint32_t>(broadcast ? pk->broadcastSizeClass : pk->videoSizeClass);

    // The roles decide which codec indexes count: sources need a send role, sinks a receive role.
    const bool sending = pk->sendRoles != 0;
    const bool receiving = pk->receiveRoles != 0;
    // Milliseconds become nanoseconds. The cast comes before the multiplication because 32 bits
    // are soon exceeded: 5000 ms gives 5000000000, above the 32-bit limit of 4294967295. Audio and
    // video get the same delay.
    const uint64_t delay = static_cast<uint64_t>(pk->playbackDelayMs) * 1000000ull;
    config.audioSource =
        device_slot(pk->audioSourceParam, pk->audioSourceIndex, sending, pk->audioSourceClass, pk->audioSourceId);
    config.audioSink =
        device_slot(pk->audioSinkParam, pk->audioSinkIndex, receiving, pk->audioSinkClass, pk->audioSinkId);
    config.audioPlaybackDelay = delay;
    config.videoSource =
        device_slot(pk->videoSourceParam, pk->videoSourceIndex, sending, pk->videoSourceClass, pk->videoSourceId);
    config.videoSink =
        device_slot(pk->videoSinkParam, pk->videoSinkIndex, receiving, pk->videoSinkClass, pk->videoSinkId);
    config.showCursor = pk->showCursor ? 1 : 0;
    config.showClicks = pk->showClicks ? 1 : 0;
    config.captureSourceParams[0] = pk->captureSourceParams[0];
    config.captureSourceParams[1] = pk->captureSourceParams[1];
    config.videoPlaybackDelay = delay;
    config.bitratePolicy = pk->bitratePolicy;
    config.rateControlOption = pk->rateControlOption;
    config.autoAccept = pk->autoAccept ? 1 : 0;
    config.combinedProfile = pk->combinedProfile ? 1 : 0;
    return config;
}

// ---- binding-direction texts -------------------------------------------------------------------

std::string_view pk_node_direction_text(uint32_t direction)
{
    // Numbers other than 1, 2 and 3 share the text for no direction, so a text comes back in every
    // case.
    switch (direction) {
    case 1: return PkConstants::kDirectionOutgoing;
    case 2: return PkConstants::kDirectionIncoming;
    case 3: return PkConstants::kDirectionBidirectional;
    default: return PkConstants::kDirectionNone;
    }
}

// The inverse of pk_node_direction_text for 0 to 3. The comparison is exact, including upper and
// lower case, and an unknown text gives 0.
int32_t pk_node_direction_from_text(std::string_view text)
{
    if (text == PkConstants::kDirectionOutgoing) return 1;
    if (text == PkConstants::kDirectionIncoming) return 2;
    if (text == PkConstants::kDirectionBidirectional) return 3;
    return 0;
}

// ---- value-list helpers ------------------------------------------------------------------------

int32_t pk_store_set_int(const char *key, uint32_t index, int32_t value)
{
    CoreValueList *list = core_process_valuelist(CORE_VALUELIST_REPLACE);
    if (list == nullptr || key == nullptr) return -1;
    // A replacing list swaps an older entry for the new one in one step, so
    // no reader ever finds the key missing in between.
    return core_valuelist_put(list, key, index, kIntValueType, &value, sizeof(value)) == 0 ? 0 : -1;
}

int32_t pk_store_get_int(const char *key) { return pk_store_get_int(key, PK_STORE_READ_INDEX); }

int32_t pk_store_get_int(const char *key, uint32_t index)
{
    CoreValueList *list = core_process_valuelist(CORE_VALUELIST_REPLACE);
    if (list == nullptr || key == nullptr) return PK_STORE_NO_INT;
    int32_t value = 0;
    uint64_t size = 0;
    // The size is checked as well, because an entry shorter than four bytes would fit the buffer
    // and leave part of value at zero.
    if (core_valuelist_get(list, key, index, nullptr, &value, sizeof(value), &size) != 0 ||
        size != sizeof(value))
        return PK_STORE_NO_INT;
    // A stored number equal to PK_STORE_NO_INT cannot be told from a missing entry.
    return value;
}

std::u16string pk_store_get_wide_text(const char *key) { return pk_store_get_wide_text(key, PK_STORE_READ_INDEX); }

std::u16string pk_store_get_wide_text(const char *key, uint32_t index)
{
    std::vector<uint8_t> bytes;
    if (!read_store_entry(key, index, &bytes)) return std::u16string();
    // Two bytes make one character in the machine's own byte order, and an odd last byte is
    // dropped: 7 bytes give 3 characters. A missing entry and an empty one both give the empty
    // text.
    std::u16string text(bytes.size() / 2, u'\0');
    if (!text.empty()) memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

// ---- evaluated encoder limits --------------------------------------------------------------------

int32_t pk_evaluation_apply()
{
    // Writes the stored evaluation results into the descriptors of the usable video encoders,
    // pairing them by position. It stops at the first entry that does not fit; descriptors written
    // before that keep their new limits.
    const std::vector<PkVideoEncoderLimits> &limits = PkConfig::instance()->videoEncoderLimits;
    const UsableEncoders encoders = usable_video_encoders();
    // Positions only correspond when both lists are equally long. No stored limits beside usable
    // encoders means nothing to apply; if both are empty the loop has no work and the result is
    // PK_EVAL_APPLY_DONE.
    if (encoders.usable != limits.size()) return limits.empty() ? PK_EVAL_APPLY_NOTHING : PK_EVAL_APPLY_MISMATCH;
    int64_t index = encoders.first;
    for (const PkVideoEncoderLimits &entry : limits) {
        PkCodecDescPair pair;
        switch (match_encoder(entry, index, &pair)) {
        case EncoderMatch::Unreadable: return PK_EVAL_APPLY_UNREADABLE;
        case EncoderMatch::Different: return PK_EVAL_APPLY_MISMATCH;
        case EncoderMatch::Same: break;
        }
        // The limits record mirrors the descriptor's evaluated block.
        memcpy(reinterpret_cast<uint8_t *>(static_cast<CoreVideoCodecDesc *>(&pair.video)) +
                   offsetof(CoreVideoCodecDesc, evaluated_profile_set),
               &entry.profileSet, sizeof(PkVideoEncoderLimits) - offsetof(PkVideoEncoderLimits, profileSet));
        // The copy above runs from profileSet to the end of the limits record, so both structures
        // must keep the same fields in the same order and size from there on. The pair is written
        // back whole, with the parts outside that block as they were just read.
        if (pk_media_set_encoder_info(pair, static_cast<int32_t>(index)) != 0) return PK_EVAL_APPLY_REFUSED;
        ++index;
    }
    return PK_EVAL_APPLY_DONE;
}

// Counts the entries whose minimum and maximum modes differ: of three matching entries with equal
// modes in the second, the result is 2. Lists of different length give 0, and the first entry that
// no longer matches its encoder ends the count, keeping what was counted so far.
uint32_t pk_evaluation_fast_encoder_count(const std::vector<PkVideoEncoderLimits> &limits)
{
    const UsableEncoders encoders = usable_video_encoders();
    if (encoders.usable != limits.size()) return 0;
    int64_t index = encoders.first;
    uint32_t count = 0;
    for (const PkVideoEncoderLimits &entry : limits) {
        PkCodecDescPair pair;
        if (match_encoder(entry, index, &pair) != EncoderMatch::Same) break;
        if (modes_differ(entry.minimum, entry.maximum)) ++count;
        ++index;
    }
    return count;
}
