/*
 * Turns the raw bytes of engine events into typed values and hands them to the observers, the
 * interface's windows. onCoreEvent picks the record type by event code, the helpers in the unnamed
 * namespace check and convert it, and notify calls the matching observer method on each window; a
 * malformed record goes to refuse instead. Events about nodes also keep the shared session list,
 * guarded by nodeMutex, while each session's own fields are guarded by that session's mutex.
 * Field, address and bind events are ignored for a node that is not listed, so a node's ready
 * event has to come before them.
 */
#include "services/centre.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/adapters.h"
#include "core/log.h"
#include "core/video.h"
#include "engine/binder.h"
#include "engine/capture.h"
#include "engine/codes.h"
#include "engine/display.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/props.h"
#include "engine/provider.h"
#include "engine/records.h"
#include "engine/relay.h"

// The converters below copy formats and modes with memcpy, using the size of the window-side type,
// so a field added on one side only must stop the build here. Only the sizes are compared: the
// order of the fields has to be kept equal by hand.
static_assert(sizeof(PkAudioFormat) == sizeof(EngineAudioFormat), "the two audio formats have the same bytes");
static_assert(sizeof(PkVideoMode) == sizeof(CoreVideoMode), "the two video modes have the same bytes");
static_assert(sizeof(PkXID) == CORE_NAME_KEY_SIZE, "an id is a name's key");

namespace {

// Where the texts and counts of the records end: a text never runs past its
// field, whatever the record says.
constexpr size_t kAdapterTextSize = 64;
constexpr size_t kMessageTextSize = ENGINE_MESSAGE_TEXT_SIZE;
constexpr size_t kDeviceValueSize = ENGINE_DEVICE_VALUE_SIZE;

// UTF-16 code unit type of a device value.
constexpr uint32_t kDeviceValueUtf16 = 2;

// Copies the record at the start of the event data; false when the event
// is shorter than the record.
template <typename Record>
bool read_record(const std::vector<uint8_t> &data, Record *out)
{
    // Filling an object through memcpy is defined only for trivially copyable types; a record that
    // gains a std::string, say, must fail to compile.
    static_assert(std::is_trivially_copyable_v<Record>, "records travel as raw bytes");
    // Only a short event fails. Extra bytes are accepted, which the evaluation and field-change
    // records rely on, since their rows or value follow the fixed head.
    if (data.size() < sizeof(Record)) return false;
    // Copied rather than read through a cast pointer, because the event's bytes need not be
    // aligned for Record.
    memcpy(static_cast<void *>(out), data.data(), sizeof(Record));
    return true;
}

// The text ends at the first NUL or after `size` characters, so a field filled to its last byte
// without a NUL is still read within its bounds.
std::string bounded_text(const char *text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

// UTF-8 of `count` UTF-16 units; a surrogate without its partner becomes
// U+FFFD (GLib refuses the whole text for one), and a NUL unit ends the text.
std::string utf16_to_utf8(const uint8_t *units, size_t count)
{
    // The data pointer of an empty vector may be null, which neither memcpy nor GLib should be
    // handed. `count` is in units, so the caller must guarantee 2 * count readable bytes.
    if (count == 0) return {};
    // The record's bytes need not be aligned for gunichar2.
    std::vector<gunichar2> text(count);
    memcpy(text.data(), units, count * sizeof(gunichar2));
    // Works in place, unit by unit. D83D DE00 is a full pair and stays; D83D 0041 becomes FFFD
    // 0041, because the 0041 is no low half and is then looked at in its own round.
    for (size_t i = 0; i < count; i++) {
        const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
        const bool low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
        if (high && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Steps over the low half as well; otherwise the next round would take it for a lone
            // surrogate and overwrite half of a good pair.
            i++;
            continue;
        }
        if (high || low) text[i] = 0xFFFD;
    }
    // GLib allocates the result and g_autofree releases it on return, after the std::string has
    // taken its copy. A failed conversion gives null and so an empty text.
    g_autofree gchar *made = g_utf16_to_utf8(text.data(), glong(count), nullptr, nullptr, nullptr);
    return made != nullptr ? made : "";
}

// The peer set here is the id by which onBindEvent finds the session the bind belongs to.
PkMediaBindDescriptor bind_descriptor_of(const EngineBindRecord &record)
{
    PkMediaBindDescriptor bind;
    bind.channel = PkXID(record.desc.channel);
    bind.peer = PkXID(record.desc.peerNode);
    bind.session = PkXID(record.desc.session);
    bind.bindSequenceId = PkXID(record.desc.bindSequence);
    bind.kind = static_cast<int32_t>(record.kind);
    // The whole 256-byte field: a name of more than 127 characters runs on
    // into its second half and would otherwise reach the windows cut short.
    bind.sourceName = bounded_text(record.sourceName, sizeof(record.sourceName));
    return bind;
}

PkMediaStreamDescriptor stream_descriptor_of(const EngineStreamInfo &info)
{
    PkMediaStreamDescriptor stream;
    stream.channel = PkXID(info.channel);
    stream.slotName = PkXID(info.slot);
    stream.streamName = PkXID(info.stream);
    stream.direction = static_cast<int32_t>(info.direction);
    stream.word0 = static_cast<int32_t>(info.reserved);
    stream.features = static_cast<int32_t>(info.features);
    return stream;
}

PkMediaAudioInfo audio_info_of(const EngineChannelAudioInfo &block)
{
    PkMediaAudioInfo info;
    memcpy(&info.format1, &block.format1, sizeof(info.format1));
    memcpy(&info.format2, &block.format2, sizeof(info.format2));
    info.securityFlags = block.securityFlags;
    info.bytes = block.bits;
    return info;
}

PkMediaVideoInfo video_info_of(const EngineChannelVideoInfo &block)
{
    PkMediaVideoInfo info;
    memcpy(&info.mode1, &block.mode1, sizeof(info.mode1));
    memcpy(&info.mode2, &block.mode2, sizeof(info.mode2));
    info.securityFlags = block.securityFlags;
    info.bytes = block.bits;
    return info;
}

// Joins the four media blocks, the bind names and the sound counters of one channel. The bind part
// comes without a source name, unlike the one bind_descriptor_of makes.
PkMediaChannelInfo channel_info_of(const EngineChannelInfo &record)
{
    PkMediaChannelInfo info;
    info.sentAudio = audio_info_of(record.sentAudio);
    info.sentVideo = video_info_of(record.sentVideo);
    info.receivedAudio = audio_info_of(record.receivedAudio);
    info.receivedVideo = video_info_of(record.receivedVideo);
    info.bind.channel = PkXID(record.desc.channel);
    info.bind.peer = PkXID(record.desc.peerNode);
    info.bind.session = PkXID(record.desc.session);
    info.bind.bindSequenceId = PkXID(record.desc.bindSequence);
    // In this record the kind is taken from the role field, not from a kind field as in the bind
    // record.
    info.bind.kind = static_cast<int32_t>(record.role);
    info.elapsedMs = record.elapsedMs;
    const EngineChannelSoundInfo &sound = record.sound;
    // Filled by position: the order here must follow the member order of the window-side sound
    // structure. Swapping two counters of the same type there would compile and show the wrong
    // numbers.
    info.sound = {sound.captured,    sound.sent,       sound.received,  sound.late,          sound.played,
                  sound.droppedLate, sound.overflowed, sound.realigned, sound.tooOldAtStart};
    return info;
}

PkMediaTotalInfo total_info_of(const EngineTotalInfo &record)
{
    PkMediaTotalInfo info;
    memcpy(&info.audioFormat, &record.broadcastAudio, sizeof(info.audioFormat));
    memcpy(&info.videoMode, &record.broadcastVideo, sizeof(info.videoMode));
    info.securityFlags = record.securityFlags;
    info.sentAudioBytes = record.sentAudioBits;
    info.sentVideoBytes = record.sentVideoBits;
    info.elapsedMs = record.elapsedMs;
    info.channelCount = record.channelCount;
    return info;
}

PkAdapterInfo adapter_info_of(const CoreNetAdapter &record)
{
    PkAdapterInfo info;
    info.flags = record.flags;
    info.address = {record.address.address, record.address.port};
    info.mask = {record.mask.address, record.mask.port};
    // The record gives no port for the broadcast address, so it is set to 0.
    info.broadcast = {record.broadcast, 0};
    // The smaller of the field's own size and 64 is the limit: a 32-byte field would be read to
    // 32, a 128-byte one cut at 64.
    info.adapterId = bounded_text(record.id, std::min(sizeof(record.id), kAdapterTextSize));
    info.description = bounded_text(record.description, std::min(sizeof(record.description), kAdapterTextSize));
    return info;
}

// The value of a device as text: UTF-16 units for type 2, bytes otherwise,
// never past the value field.
std::string environment_value_text(const EngineEnvironmentChange &change)
{
    // The length counts UTF-16 units for this type and bytes for the others, hence the two
    // different limits.
    if (change.valueType == kDeviceValueUtf16) {
        // Half the field's bytes is the most units it can hold. With a field of 256 bytes, a
        // claimed length of 200 units would be cut to 128.
        const size_t units = static_cast<size_t>(std::min<uint64_t>(change.length, kDeviceValueSize / 2));
        return utf16_to_utf8(change.value, units);
    }
    // Takes exactly this many bytes and does not stop at a NUL, unlike the UTF-16 branch, where a
    // NUL unit ends the text.
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(change.length, kDeviceValueSize));
    return std::string(reinterpret_cast<const char *>(change.value), bytes);
}

// The evaluation record with its rows; false when the head is short or the
// trial count claims more rows than the event carries.
bool evaluate_results_of(const std::vector<uint8_t> &data, PkEvaluateResults *out)
{
    PkEventEvalHead head;
    if (!read_record(data, &head)) return false;
    // The subtraction cannot wrap, since read_record has just shown that the head fits. Dividing
    // the rest, rather than multiplying the claimed count, keeps a huge count from overflowing:
    // with a 100-byte head, 40-byte rows and a 190-byte event, 90 / 40 leaves room for 2 rows, and
    // a count of 3 is refused.
    const uint64_t available = (data.size() - sizeof(head)) / sizeof(PkEventEvalTrial);
    if (head.trialCount > available) return false;
    // Both descriptions are read from the whole event, not from the head. A failure may leave
    // `out` partly filled, so the caller must drop it on false, as onCoreEvent does.
    if (!pk_audio_codec_desc_from_event(data.data(), data.size(), &out->audioCodec) ||
        !pk_video_codec_desc_from_event(data.data(), data.size(), &out->videoCodec))
        return false;
    memcpy(out->audioReserved, head.audioReserved, sizeof(out->audioReserved));
    out->audioFormat = head.audioFormat;
    memcpy(out->videoReserved, head.videoReserved, sizeof(out->videoReserved));
    out->trialMode = head.trialMode;
    out->audioCodecIndex = head.audioCodecIndex;
    out->audioCodecCount = head.audioCodecCount;
    out->audioUsableCount = head.audioUsableCount;
    out->videoCodecIndex = head.videoCodecIndex;
    out->videoCodecCount = head.videoCodecCount;
    out->videoUsableCount = head.videoUsableCount;
    // The count was checked against the event's size above, so each row lies wholly inside the
    // data. Rows are copied out one at a time because they need not be aligned.
    for (uint64_t i = 0; i < head.trialCount; i++) {
        PkEventEvalTrial row;
        memcpy(&row, data.data() + sizeof(head) + i * sizeof(row), sizeof(row));
        // The kind sorts the rows into two lists, each keeping the event's order. A row of another
        // kind is skipped, so the two lists together may hold fewer rows than trialCount.
        if (row.kind == 0) {
            PkAudioTrial trial;
            trial.passed = row.passed != 0;
            // The row holds its limits as plain storage shared by both kinds; the copy takes as
            // many bytes as the audio trial's own type needs.
            memcpy(&trial.minimum, row.minimum, sizeof(trial.minimum));
            memcpy(&trial.maximum, row.maximum, sizeof(trial.maximum));
            out->audioTrials.push_back(trial);
        } else if (row.kind == 1) {
            PkVideoTrial trial;
            trial.passed = row.passed != 0;
            memcpy(&trial.minimum, row.minimum, sizeof(trial.minimum));
            memcpy(&trial.maximum, row.maximum, sizeof(trial.maximum));
            out->videoTrials.push_back(trial);
        }
    }
    return true;
}

// The text of a message record: up to its NUL, within its 1024 bytes.
bool message_text_of(const std::vector<uint8_t> &data, std::string *out)
{
    // The event must carry the whole record even when its text is short; a truncated one is
    // refused rather than read up to where it ends.
    EngineMessageText message;
    if (!read_record(data, &message)) return false;
    *out = bounded_text(message.text, kMessageTextSize);
    return true;
}

}  // namespace

PkCenterNotify::~PkCenterNotify() = default;

bool PkCenterNotify::initialize()
{
    // Lets only the first call through, so that the centre is not added as a listener twice; a
    // later call returns false.
    if (!PkInitializer::initialize()) return false;
    // shared_from_this() needs a shared_ptr that already owns the centre, so this cannot move into
    // the constructor.
    PkDeamProcessing::instance()->addListener(shared_from_this());
    return true;
}

void PkCenterNotify::addObserver(std::shared_ptr<IPkCenterNotify> observer)
{
    observers.add(std::move(observer));
}

void PkCenterNotify::removeObserver(const std::shared_ptr<IPkCenterNotify> &observer)
{
    observers.remove(observer);
}

// Returns an empty pointer for an unlisted id. The shared_ptr keeps the session alive for the
// caller even if an event removes it from the list straight after.
std::shared_ptr<PkSession> PkCenterNotify::findSession(const PkXID &nodeId)
{
    std::lock_guard<std::mutex> lock(nodeMutex);
    for (const auto &node : nodes) {
        if (node->nodeId == nodeId) return node;
    }
    return {};
}

// Hands out a copy of the list, so a caller can walk it, and lock single sessions, without holding
// nodeMutex. The sessions themselves are shared, not copied.
std::vector<std::shared_ptr<PkSession>> PkCenterNotify::sessions()
{
    std::lock_guard<std::mutex> lock(nodeMutex);
    return nodes;
}

// Removes by pointer, not by id. A session that is no longer listed is simply not found, so a
// second removal does nothing.
void PkCenterNotify::removeSession(const std::shared_ptr<PkSession> &node)
{
    std::lock_guard<std::mutex> lock(nodeMutex);
    nodes.erase(std::remove(nodes.begin(), nodes.end(), node), nodes.end());
}

// The method's parameters and the call's arguments are deduced apart, so an argument may convert
// to the parameter type. The arguments are deliberately not forwarded: that could move a text into
// the first window and leave the next ones an empty one. The callers here hold neither nodeMutex
// nor a session's mutex at this point, so a window may call back into the centre.
template <typename... Params, typename... Args>
void PkCenterNotify::notify(void (IPkCenterNotify::*operation)(Params...), Args &&...args)
{
    // The list's copy keeps each window alive through its call, also when
    // it removes itself meanwhile. The same payload goes to every window.
    observers.forEach([&](IPkCenterNotify &window) { (window.*operation)(args...); });
}

// Returns void so that a handler can count, log and leave in one `return refuse(...)`. The length
// is the event's real size, not the one the record claims.
void PkCenterNotify::refuse(uint32_t code, size_t length)
{
    refused.fetch_add(1);
    core_log(CORE_LOG_WARN, "services", "notification centre: event 0x%X with a bad record (%zu bytes) dropped",
             code, length);
}

void PkCenterNotify::onCoreEvent(uint32_t code, const std::vector<uint8_t> &data)
{
    // Cases that read a record do so before calling notify, so an event too short for its record
    // reaches no window.
    switch (code) {
    case ENGINE_EVT_MESSAGE:
    case ENGINE_EVT_STREAMER_ERROR:
    case ENGINE_EVT_VIEWER_ERROR: {
        // The three events share one record layout, and only the code decides which window method
        // gets the text.
        std::string text;
        if (!message_text_of(data, &text)) return refuse(code, data.size());
        if (code == ENGINE_EVT_MESSAGE) notify(&IPkCenterNotify::onMessage, text);
        else if (code == ENGINE_EVT_STREAMER_ERROR) notify(&IPkCenterNotify::onStreamerError, text);
        else notify(&IPkCenterNotify::onViewerError, text);
        return;
    }
    case ENGINE_EVT_CHANNEL_INFO: {
        EngineChannelInfo record;
        if (!read_record(data, &record)) return refuse(code, data.size());
        notify(&IPkCenterNotify::onChannelInfo, channel_info_of(record));
        return;
    }
    case ENGINE_EVT_TOTAL_INFO: {
        EngineTotalInfo record;
        if (!read_record(data, &record)) return refuse(code, data.size());
        notify(&IPkCenterNotify::onTotalInfo, total_info_of(record));
        return;
    }
    case ENGINE_EVT_STREAM_STARTED:
    case ENGINE_EVT_STREAM_STOPPED: {
        EngineStreamInfo record;
        if (!read_record(data, &record)) return refuse(code, data.size());
        const PkMediaStreamDescriptor stream = stream_descriptor_of(record);
        if (code == ENGINE_EVT_STREAM_STARTED) notify(&IPkCenterNotify::onStreamStarted, stream);
        else notify(&IPkCenterNotify::onStreamStopped, stream);
        return;
    }
    case ENGINE_EVT_FRAME_ROTATION: {
        PkEventFrameRotation record;
        if (!read_record(data, &record)) return refuse(code, data.size());
        notify(&IPkCenterNotify::onFrameRotation, PkXID(record.streamName),
               static_cast<netframe_rotation_e>(record.rotation));
        return;
    }
    // These two carry nothing that is read, so they cannot be refused, whatever the length of
    // their data.
    case ENGINE_EVT_BROADCAST_STARTED: notify(&IPkCenterNotify::onBroadcastStarted); return;
    case ENGINE_EVT_BROADCAST_STOPPED: notify(&IPkCenterNotify::onBroadcastStopped); return;
    case ENGINE_EVT_AUDIO_SOURCE_INFO: {
        PkEventAudioSource record;
        if (!read_record(data, &record)) return refuse(code, data.size());
        notify(&IPkCenterNotify::onAudioSourceInfo, record.format, record.fourcc);
        return;
    }
    case ENGINE_EVT_VIDEO_SOURCE_INFO: {
        PkEventVideoSource record;
        if (!read_record(data, &record)) return refuse(code, data.size());
        notify(&IPkCenterNotify::onVideoSourceInfo, record.mode, record.fourcc);
        return;
    }
    case ENGINE_EVT_ENVIRONMENT_CHANGED: {
        EngineEnvironmentChange record;
        if (!read_record(data, &record)) return refuse(code, data.size());
        notify(&IPkCenterNotify::onEnvironmentChanged, record.media, static_cast<int32_t>(record.reserved0),
               static_cast<int32_t>(record.removed), PkXID(record.deviceId), environment_value_text(record));
        return;
    }
    case ENGINE_EVT_EVAL_RESULT: {
        PkEvaluateResults results;
        if (!evaluate_results_of(data, &results)) return refuse(code, data.size());
        notify(&IPkCenterNotify::onEvaluateResults, results);
        return;
    }
    case ENGINE_EVT_PRESENCE_STATE: {
        uint32_t state;
        if (!read_record(data, &state)) return refuse(code, data.size());
        // Storing the new state and fetching the old one is a single atomic step, so two threads
        // cannot both report the same change. Repeats are swallowed: the states 1, 1, 2 give no
        // second call for 1 and one call for 2.
        if (lastDiscoveryState.exchange(static_cast<int32_t>(state)) != static_cast<int32_t>(state))
            notify(&IPkCenterNotify::onDiscoveryState, static_cast<int>(state));
        return;
    }
    case ENGINE_EVT_LOCAL_ENDPOINT: {
        // u32 address and u16 port, 6 bytes with no padding.
        if (data.size() < sizeof(uint32_t) + sizeof(uint16_t)) return refuse(code, data.size());
        // Copied field by field instead of through read_record: a structure of a u32 and a u16 is
        // usually padded to 8 bytes, and a valid 6-byte event would then be refused.
        PkNetAddress endpoint;
        memcpy(&endpoint.address, data.data(), sizeof(endpoint.address));
        memcpy(&endpoint.port, data.data() + sizeof(endpoint.address), sizeof(endpoint.port));
        notify(&IPkCenterNotify::onLocalEndpoint, endpoint);
        return;
    }
    case ENGINE_EVT_ADAPTER_ADDED:
    case ENGINE_EVT_ADAPTER_REMOVED:
    case ENGINE_EVT_ADAPTER_LOST: {
        CoreNetAdapter record;
        if (!read_record(data, &record)) return refuse(code, data.size());
        const PkAdapterInfo adapter = adapter_info_of(record);
        if (code == ENGINE_EVT_ADAPTER_ADDED) notify(&IPkCenterNotify::onNetworkAdapterAdded, adapter);
        else if (code == ENGINE_EVT_ADAPTER_REMOVED) notify(&IPkCenterNotify::onNetworkAdapterRemoved, adapter);
        else notify(&IPkCenterNotify::onNetworkAdapterLost, adapter);
        return;
    }
    case ENGINE_EVT_SIGNAL: {
        // The windows get a pointer into the event's own data, null when there is none. It is
        // valid only during the call and must not be kept.
        const void *start = data.empty() ? nullptr : data.data();
        notify(&IPkCenterNotify::onEngineSignal, start);
        return;
    }
    case ENGINE_EVT_NODE_READY: onNodeReady(data); return;
    case ENGINE_EVT_NODE_REMOVED: onNodeRemoved(data); return;
    case ENGINE_EVT_NODE_FIELD_CHANGED: onNodeFieldChanged(data); return;
    case ENGINE_EVT_NODE_ONLINE:
    case ENGINE_EVT_NODE_OFFLINE: onNodeAddress(code, data); return;
    case ENGINE_EVT_NODE_BIND_OPENED:
    case ENGINE_EVT_NODE_BIND_STATE:
    case ENGINE_EVT_NODE_BIND_BUSY:
    case ENGINE_EVT_NODE_BIND_FAILED:
    case ENGINE_EVT_NODE_BIND_CLOSING:
    case ENGINE_EVT_NODE_BIND_CLOSED:
    case ENGINE_EVT_NODE_CHANNEL_BOUND:
    case ENGINE_EVT_NODE_CHANNELS_CLEARED: onBindEvent(code, data); return;
    default:
        // The raw bind events reach the windows through their relayed
        // copies; every other code is not the windows' business.
        return;
    }
}

void PkCenterNotify::onNodeReady(const std::vector<uint8_t> &data)
{
    // Only lists the session. The windows first hear of the node when its first address arrives,
    // in onNodeAddress.
    EngineRelayNodeNames names;
    if (!read_record(data, &names)) return refuse(ENGINE_EVT_NODE_READY, data.size());
    // Built before the lock is taken, so nodeMutex is held only for the insertion.
    auto node = std::make_shared<PkSession>(PkXID(names.nodeId), PkXID(names.peerName));
    std::lock_guard<std::mutex> lock(nodeMutex);
    nodes.push_back(std::move(node));
}

void PkCenterNotify::onNodeRemoved(const std::vector<uint8_t> &data)
{
    // Drops the session without telling the windows; onNodeOffline comes from onNodeAddress, when
    // the last address goes. An id that is not listed is ignored.
    EngineRelayNodeNames names;
    if (!read_record(data, &names)) return refuse(ENGINE_EVT_NODE_REMOVED, data.size());
    const std::shared_ptr<PkSession> node = lookupSession(PkXID(names.nodeId));
    if (node) removeSession(node);
}

void PkCenterNotify::onNodeFieldChanged(const std::vector<uint8_t> &data)
{
    EngineRelayFieldChange header;
    // Must stay ahead of the length test below: on an event shorter than the header, data.size() -
    // sizeof(header) would wrap to a huge number and let any length pass.
    if (!read_record(data, &header)) return refuse(ENGINE_EVT_NODE_FIELD_CHANGED, data.size());
    // The length comes with the record: it must not reach past the event.
    if (header.length > data.size() - sizeof(header)) return refuse(ENGINE_EVT_NODE_FIELD_CHANGED, data.size());

    const std::shared_ptr<PkSession> node = lookupSession(PkXID(header.nodeId));
    if (!node) return;
    const PkBuffer value(header.name.key, 0, 0, data.data() + sizeof(header), static_cast<size_t>(header.length));
    const PkXID field(header.name);
    // A value the node refuses to hold would reach the windows as a change
    // the node does not show.
    if (!pk_session_apply_field(*node, field, value)) return refuse(ENGINE_EVT_NODE_FIELD_CHANGED, data.size());
    // Sent after the value was applied, so a window that reads the node during the call finds the
    // new value. The raw pointer is held up by the local shared_ptr for this call only; a window
    // that needs the node longer can ask findSession.
    notify(&IPkCenterNotify::onNodeFieldChanged, node.get(), field, value);
}

void PkCenterNotify::onNodeAddress(uint32_t code, const std::vector<uint8_t> &data)
{
    // A node may have several addresses, and the windows hear only of the first to come and the
    // last to go. With A and B coming online and then leaving in that order, onNodeOnline follows
    // A's arrival and onNodeOffline follows B's departure.
    EnginePeerRecord record;
    if (!read_record(data, &record)) return refuse(code, data.size());
    const std::shared_ptr<PkSession> node = lookupSession(PkXID(record.nodeId));
    if (!node) return;
    const PkXID addressId(record.sessionName);

    if (code == ENGINE_EVT_NODE_ONLINE) {
        PkSessionAddress entry;
        entry.addressId = addressId;
        entry.endpoint = {record.address, record.port};
        if (!pk_session_add_address(*node, entry)) return;
        // Any count but 1 means the node was already online through another address, so its suffix
        // stays as it is and no window is called.
        if (pk_session_addresses(*node).size() != 1) return;
        // Worked out before node->mutex is taken, because makeNameSuffix locks that same
        // non-recursive mutex and would deadlock. It also has to follow the adding of the address,
        // which same_node compares.
        const std::string suffix = makeNameSuffix(*node);
        {
            // The inner scope releases the mutex before notify, so a window can lock the node to
            // read its name.
            std::lock_guard<std::mutex> lock(node->mutex);
            node->nameSuffix = suffix;
        }
        notify(&IPkCenterNotify::onNodeOnline, node.get());
        return;
    }

    pk_session_remove_address(*node, addressId);
    if (!pk_session_addresses(*node).empty()) return;
    // Unlisted before the windows are told, so one that asks for sessions() in onNodeOffline no
    // longer finds the node. The local shared_ptr keeps it alive through the call.
    removeSession(node);
    notify(&IPkCenterNotify::onNodeOffline, node.get());
}

void PkCenterNotify::onBindEvent(uint32_t code, const std::vector<uint8_t> &data)
{
    // A short record is refused and counted, while a good record for an unlisted peer is dropped
    // silently.
    EngineBindRecord record;
    if (!read_record(data, &record)) return refuse(code, data.size());
    const PkMediaBindDescriptor bind = bind_descriptor_of(record);
    const std::shared_ptr<PkSession> node = lookupSession(bind.peer);
    if (!node) return;

    switch (code) {
    case ENGINE_EVT_NODE_BIND_OPENED: notify(&IPkCenterNotify::onBindOpened, node.get(), bind); return;
    case ENGINE_EVT_NODE_BIND_STATE: notify(&IPkCenterNotify::onBindState, node.get(), bind); return;
    case ENGINE_EVT_NODE_BIND_BUSY: notify(&IPkCenterNotify::onBindBusy, node.get(), bind); return;
    case ENGINE_EVT_NODE_BIND_FAILED: notify(&IPkCenterNotify::onBindFailed, node.get(), bind); return;
    case ENGINE_EVT_NODE_BIND_CLOSING: notify(&IPkCenterNotify::onBindClosing, node.get(), bind); return;
    case ENGINE_EVT_NODE_BIND_CLOSED: notify(&IPkCenterNotify::onBindClosed, node.get(), bind); return;
    case ENGINE_EVT_NODE_CHANNEL_BOUND: {
        // The broadcast's channel count is the number in its channel name.
        const int32_t count = engine_p2m_binder_index(&record.desc.channel);
        // A name without a usable number lists no channels, and a failed listing is only logged;
        // in each case the windows still get onChannelBound.
        if (count >= 0 && count != ENGINE_BINDER_INDEX_NONE &&
            !pk_session_add_channels(*node, static_cast<uint32_t>(count), bind.bindSequenceId))
            core_log(CORE_LOG_WARN, "services", "notification centre: broadcast of %d channels not listed", count);
        notify(&IPkCenterNotify::onChannelBound, node.get(), bind);
        return;
    }
    case ENGINE_EVT_NODE_CHANNELS_CLEARED:
        // Cleared before the call, so the windows do not read the old channels from the node while
        // handling it.
        pk_session_clear_channels(*node);
        notify(&IPkCenterNotify::onChannelsCleared, node.get(), bind);
        return;
    // Not reached from onCoreEvent, which passes on only the eight codes handled above.
    default: return;
    }
}

namespace {

// Whether two node records stand for one node: the same user at the same
// IPv4 address. A restarted program comes back with a new node id while
// the record of its earlier run is still listed until that run's session
// ends; the two are the same person's node, not a second one to tell apart.
bool same_node(const PkXID &userA, const std::vector<PkSessionAddress> &addressesA, const PkXID &userB,
               const std::vector<PkSessionAddress> &addressesB)
{
    // A null user id matches nothing, so two nodes without a user are told apart. Beyond the user,
    // one address in common is enough and the ports are not compared; a node with no addresses
    // matches none.
    if (userA.isNull() || userA != userB) return false;
    return std::any_of(addressesA.begin(), addressesA.end(), [&](const PkSessionAddress &a) {
        return std::any_of(addressesB.begin(), addressesB.end(),
                           [&](const PkSessionAddress &b) { return a.endpoint.address == b.endpoint.address; });
    });
}

}  // namespace

// Finds the number that sets a node's shown name apart from those of the other incoming nodes, as
// " (n)", or an empty text when none is needed. The caller must not hold node.mutex, which is
// locked here.
std::string PkCenterNotify::makeNameSuffix(const PkSession &node)
{
    // A snapshot of what the search needs from each node, so that its rounds compare plain values
    // without taking any lock.
    struct Shown {
        std::string name;
        PkXID nodeId;
        PkXID userId;
        std::vector<PkSessionAddress> addresses;
        bool incoming;
    };
    constexpr uint32_t kIncoming = 0x2;

    // Each node's shown name is read once, under its own lock only.
    std::vector<Shown> shown;
    // Walks a copy of the list, so nodeMutex is not held while the sessions' own mutexes are taken
    // and the two never nest here.
    for (const auto &entry : sessions()) {
        std::string name = pk_session_display_name(*entry);
        std::vector<PkSessionAddress> addresses = pk_session_addresses(*entry);
        std::lock_guard<std::mutex> lock(entry->mutex);
        // The suffix belongs to the compared name: a node already shown as "Desk (1)" has to block
        // that number, not the bare "Desk".
        shown.push_back({name + entry->nameSuffix, entry->nodeId, entry->userId, std::move(addresses),
                         (entry->direction & kIncoming) != 0});
    }
    std::string base = pk_session_display_name(node);
    const std::vector<PkSessionAddress> addresses = pk_session_addresses(node);
    PkXID nodeId;
    PkXID userId;
    bool incoming;
    {
        std::lock_guard<std::mutex> lock(node.mutex);
        base += node.nameSuffix;
        nodeId = node.nodeId;
        userId = node.userId;
        incoming = (node.direction & kIncoming) != 0;
    }
    // Nodes without the incoming bit never get a suffix and never cause one.
    if (!incoming) return {};

    // Each round that finds the candidate taken moves to the next number;
    // every shown name can take one number at most, so this ends.
    uint64_t n = 0;
    // Tries the bare name first, then " (1)", " (2)" and so on. With "Desk" and "Desk (1)" shown
    // by other nodes, a new "Desk" fails at n = 0 and n = 1, and n = 2 is free.
    for (bool taken = true; taken;) {
        const std::string candidate = n > 0 ? base + " (" + std::to_string(n) + ")" : base;
        taken = std::any_of(shown.begin(), shown.end(), [&](const Shown &entry) {
            // The node is normally in the list itself by now, so its own id is left out; otherwise
            // it would collide with its own name. An earlier run of the same node does not count
            // as taken either.
            return entry.incoming && entry.nodeId != nodeId && entry.name == candidate &&
                   !same_node(entry.userId, entry.addresses, userId, addresses);
        });
        // Steps only when the candidate was taken, so n is the free number once the loop ends.
        if (taken) n++;
    }
    // Gives back only the addition, without the base name; onNodeAddress stores it as the node's
    // nameSuffix.
    return n > 0 ? " (" + std::to_string(n) + ")" : std::string();
}
