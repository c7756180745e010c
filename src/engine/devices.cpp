/*
 * Answers small questions about devices and changes registry selections on behalf of the engine. A
 * request word picks one of two registries, a handle is copied out under that registry's lock, and
 * the node behind it is then acquired and asked through its table of callbacks. The negotiation
 * reads start from the registry's selected id instead of an index and copy formats and modes into
 * the capability record, raising a medium's send or receive flag only after its required reads
 * succeed. Application-fed sources travel the other way, being converted to a framework record and
 * handed to a registry. The last two functions write agreed or announced modes into a binder
 * channel, and do nothing when that channel is missing.
 */
#include "engine/devices.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/handle.h"
#include "core/queue.h"
#include "core/store.h"
#include "core/sync.h"
#include "engine/binder.h"

namespace {

CoreHandleTable *devices_table() { return core_handle_tables[CORE_HANDLES_DEVICES]; }

// media (or target) 0 takes the first registry, 1 the second.
RavkDeviceList *pick(RavkDeviceList *first, RavkDeviceList *second, uint32_t which)
{
    // Any word above 1 gives nullptr, the same result as a registry the caller passed as nullptr,
    // so callers need a single test for both cases.
    return which == 0 ? first : which == 1 ? second : nullptr;
}

bool is_none(const CoreName &id) { return core_name_cmp_str(id.key, NONE_ID) == 0; }

// The handle at `index` of the registry's array, read under its lock; 0
// when the array is missing or the index outside it.
uint64_t handle_at(RavkDeviceList *list, int32_t index)
{
    CoreLockGuard guard(&list->lock);
    // The sign is tested before the cast because a negative index would turn into a huge unsigned
    // number. The handle can go stale as soon as the lock is released, so it must be acquired
    // through DeviceNode before use.
    if (list->devices == nullptr || index < 0 || static_cast<uint64_t>(index) >= list->count) return 0;
    return list->devices[index];
}

// A device node held for the length of one operation. The registry's
// reference may go meanwhile (a removal on another thread); ours keeps the
// node, and its first descriptor, alive.
class DeviceNode {
public:
    // Acquiring may fail, for instance with the 0 that handle_at gives for a bad index. The
    // failure is not reported here; it shows up in ok(), which property() and name() test
    // themselves.
    explicit DeviceNode(uint64_t handle) : node_(devices_table(), handle) {}

    // The order matters: desc() works on the node pointer, so the reference has to be known to
    // hold a node first.
    bool ok() const { return node_ && desc() != nullptr; }
    // Dereferences the node without a test, so call it only after ok() has returned true. Single
    // callbacks may still be null and are tested where they are used.
    const RavkSourceOps &ops() const { return node_->ops; }
    RavkSourceDescriptor *desc() const { return ravk_device_node_desc(node_.get(), 0); }

    // A property (descriptor attribute) of exactly `size` bytes: a shorter
    // value would leave part of `out` stale, so it counts as missing.
    bool property(uint32_t code, void *out, uint64_t size) const
    {
        if (!ok() || ops().get_attribute == nullptr) return false;
        // The callback writes to this scratch area and `out` is filled only after it succeeds, so
        // a failed read leaves the caller's field as it was. The optional modes in
        // engine_device_read_video_source depend on that. A property larger than 64 bytes is
        // refused, so a bigger type needs a bigger area.
        uint8_t value[64] = {};
        if (size > sizeof(value) || ops().get_attribute(desc(), code, value, size) != 0) return false;
        std::memcpy(out, value, size);
        return true;
    }

    // The caller must have set the buffer's data and capacity beforehand; the node writes the text
    // straight into that memory.
    bool name(CoreBuffer *out) const { return ok() && ops().get_name != nullptr && ops().get_name(desc(), out) == 0; }

private:
    CoreHandleRef<RavkDeviceNode> node_;
};

// The current-mode block of a device, when it holds something: an empty
// block reads as all zero and is no mode at all.
template <typename Value>
bool current_block(uint64_t handle, Value *out)
{
    Value value;
    // The memcmp below compares whole objects, padding included, so the bytes the information call
    // does not write have to be zero already. Otherwise an empty block could pass for a real mode.
    std::memset(&value, 0, sizeof(value));
    if (ravk_device_get_info(handle, &value, sizeof(value)) != 0) return false;
    static const Value zero = {};
    // Returning false leaves `out` untouched, which lets callers pass the final field directly and
    // fill in a fallback afterwards.
    if (std::memcmp(&value, &zero, sizeof(value)) == 0) return false;
    *out = value;
    return true;
}


void set_text(RavkDeviceText *out, const EngineAppSourceText &in)
{
    // The length comes from the record and may exceed the block. A stated length of 5000 becomes
    // 1024, which keeps the read inside in.text.
    const uint64_t length = std::min<uint64_t>(in.length, ENGINE_DEVICE_TEXT_SIZE);
    ravk_device_text_set(out, in.tag, in.text, length);
}

// Fills the part that audio and video records have in common. It is a template because the two
// source structs are separate types that merely share these field names. The tail is zeroed here,
// so the calling converter sets only the tail fields it has values for.
template <typename Source>
void record_head(RavkDeviceRecord *out, const Source &in)
{
    ravk_device_record_init(out);
    std::memset(&out->tail, 0, sizeof(out->tail));
    out->number = in.deviceIndex;
    out->id = in.deviceId;
    // Works on the copied id, after the assignment, so the caller's source record stays unchanged.
    core_name_make(&out->id);
    out->block_size = in.size;
    out->format_code = in.formatCode;
    set_text(&out->name, in.name);
    set_text(&out->path, in.description);
    out->flags = in.flags;
    out->backend = static_cast<int32_t>(in.backend);
}

template <typename Source, typename Convert>
CoreResult add_source(RavkDeviceList *first, RavkDeviceList *second, const Source *source, bool newNode,
                      Convert convert,
                      int (*add)(RavkDeviceList *, int, int, const RavkDeviceRecord *))
{
    // This test must precede the conversion: the converters return without filling the record when
    // the source is null, and `record` has no initial value.
    if (source == nullptr) return CORE_ERR;
    RavkDeviceList *list = pick(first, second, source->target);
    if (list == nullptr) return CORE_ERR;
    RavkDeviceRecord record;
    convert(&record, source);
    // The flag becomes two complementary arguments: a new device passes 1 and 0, a further slot of
    // a listed device passes 0 and 1. The record lives on this stack frame, so its address is
    // valid only during the call.
    return add(list, newNode ? 1 : 0, newNode ? 0 : 1, &record) == 0 ? CORE_OK : CORE_ERR;
}

// Property tags of the video modes a peer's plain stream record carries.
constexpr uint16_t kReceiveModeTag = 0x1000;
// The two tags are named from this side, while the record comes from the peer: this one fills the
// channel's sentVideo, the other its receivedVideo.
constexpr uint16_t kSendModeTag = 0x1400;

// Returns a copy of the role word and drops the table's lock at once, so callers go on to the
// registries without holding it. A later change of the roles does not affect a call already under
// way.
uint32_t roles_of(EngineBinderTable *table, bool send)
{
    CoreLockGuard guard(&table->lock);
    return send ? table->sendRoles : table->receiveRoles;
}

}  // namespace

// ---- device requests ------------------------------------------------------------

CoreResult engine_device_count(RavkDeviceList *audio, RavkDeviceList *video, const EngineDeviceRequest *request,
                               EngineDeviceCount *reply)
{
    if (request == nullptr || reply == nullptr) return CORE_ERR;
    RavkDeviceList *list = pick(audio, video, request->media);
    if (list == nullptr) return CORE_ERR;
    reply->media = request->media;
    reply->reserved = 0;
    CoreLockGuard guard(&list->lock);
    // The array pointer and the count are read under one lock, so they belong to the same state of
    // the registry.
    reply->count = list->devices != nullptr ? list->count : 0;
    return CORE_OK;
}

CoreResult engine_device_name(RavkDeviceList *audio, RavkDeviceList *video, const EngineDeviceRequest *request,
                              EngineDeviceName *reply)
{
    if (request == nullptr || reply == nullptr) return CORE_ERR;
    RavkDeviceList *list = pick(audio, video, request->media);
    if (list == nullptr) return CORE_ERR;
    DeviceNode node(handle_at(list, request->index));
    CoreBuffer buffer{};
    buffer.capacity = ENGINE_DEVICE_TEXT_SIZE;
    // The node writes directly into the reply, so after a failure the text area may have changed
    // although the other reply fields have not.
    buffer.data = reinterpret_cast<uint8_t *>(reply->text);
    if (!node.name(&buffer)) return CORE_ERR;
    reply->media = request->media;
    reply->reserved0 = 0;
    reply->tag = buffer.tag;
    reply->reserved1 = 0;
    // Limits the reported length to the text area even if the node states more: 1500 is answered
    // as 1024, so a reader never runs past the text.
    reply->length = std::min<uint64_t>(buffer.length, ENGINE_DEVICE_TEXT_SIZE);
    return CORE_OK;
}

CoreResult engine_device_info(RavkDeviceList *audio, RavkDeviceList *video, const EngineDeviceRequest *request,
                              EngineDeviceInfo *reply)
{
    if (request == nullptr || reply == nullptr) return CORE_ERR;
    RavkDeviceList *list = pick(audio, video, request->media);
    if (list == nullptr) return CORE_ERR;
    DeviceNode node(handle_at(list, request->index));
    if (!node.ok() || node.ops().get_id == nullptr) return CORE_ERR;
    // Written before the id is fetched, so a CORE_ERR from get_id leaves `media` already set.
    reply->media = request->media;
    return node.ops().get_id(node.desc(), &reply->id) == 0 ? CORE_OK : CORE_ERR;
}

CoreResult engine_device_selected(RavkDeviceList *audio, RavkDeviceList *video, const EngineDeviceRequest *request,
                                  EngineDeviceSelected *reply)
{
    if (request == nullptr || reply == nullptr) return CORE_ERR;
    RavkDeviceList *list = pick(audio, video, request->media);
    if (list == nullptr) return CORE_ERR;
    reply->media = request->media;
    CoreLockGuard guard(&list->lock);
    if (list->devices == nullptr) return CORE_ERR;
    // engine_device_selected_index takes no lock itself, so it can be called while the registry's
    // lock is held here.
    reply->index = engine_device_selected_index(list);
    return CORE_OK;
}

CoreResult engine_device_select_index(RavkDeviceList *list, int32_t index)
{
    if (list == nullptr) return CORE_ERR;
    // Under the registry's lock: the count checked is the count the index
    // is stored against.
    CoreLockGuard guard(&list->lock);
    // With three devices, -1 to 2 are accepted while -2 and 3 are refused. The cast is reached
    // only for non-negative values, since -1 as unsigned would fail the comparison with the count.
    if (list->devices == nullptr || index < -1 || (index >= 0 && static_cast<uint64_t>(index) >= list->count))
        return CORE_ERR;
    list->selected_index.store(index);
    return CORE_OK;
}

int32_t engine_device_selected_index(RavkDeviceList *list)
{
    // Loads without the registry's lock, so the device array may have changed since the index was
    // stored. Using the index goes through handle_at, which checks the range again.
    return list != nullptr ? list->selected_index.load() : -1;
}

CoreResult engine_device_selected_handle(RavkDeviceList *list, uint64_t *handle, CoreName *id)
{
    *handle = 0;
    CoreName selected;
    // `handle` is zeroed before this call, so every return leaves it defined; it must not be null.
    if (ravk_device_list_get_selected(list, &selected) != 0) return CORE_ERR;
    // Copied before the test for no device, so a caller also receives the id when the answer is
    // CORE_DONE.
    if (id != nullptr) *id = selected;
    if (is_none(selected)) return CORE_DONE;
    *handle = ravk_device_list_find(list, &selected, 0);
    // The id and the handle are fetched in two separate calls, so the device can disappear in
    // between. That ends as CORE_DONE, like having no selection, and not as an error.
    return *handle != 0 ? CORE_OK : CORE_DONE;
}

// ---- application-fed sources ------------------------------------------------------

RavkDeviceRecord *engine_app_audio_record(RavkDeviceRecord *out, const EngineAppAudioSource *source)
{
    if (out == nullptr || source == nullptr) return out;
    record_head(out, *source);
    static_assert(sizeof(out->tail.audio.format) == sizeof(source->format), "the two audio formats have one layout");
    // The engine's and the framework's formats are distinct types, so the bytes are copied as a
    // block; the assertion above stops the build if their sizes drift apart.
    std::memcpy(&out->tail.audio.format, &source->format, sizeof(source->format));
    out->tail.audio.index = -1;
    return out;
}

RavkDeviceRecord *engine_app_video_record(RavkDeviceRecord *out, const EngineAppVideoSource *source)
{
    if (out == nullptr || source == nullptr) return out;
    record_head(out, *source);
    // By the header's field notes these are the capture, reference and display modes, in that
    // order. Swapping two of them would compile, since all three have the same type.
    out->tail.app_video.mode = source->mode1;
    out->tail.app_video.mode_a = source->mode2;
    out->tail.app_video.mode_b = source->mode3;
    return out;
}

CoreResult engine_audio_device_add(RavkDeviceList *first, RavkDeviceList *second, const EngineAppAudioSource *source)
{
    return add_source(first, second, source, true, engine_app_audio_record, ravk_device_list_add_virtual_audio);
}

CoreResult engine_video_device_add(RavkDeviceList *first, RavkDeviceList *second, const EngineAppVideoSource *source)
{
    return add_source(first, second, source, true, engine_app_video_record, ravk_device_list_add_virtual_video);
}

CoreResult engine_audio_device_add_slot(RavkDeviceList *first, RavkDeviceList *second,
                                        const EngineAppAudioSource *source)
{
    // Differs from engine_audio_device_add only in the flag, which makes add_source ask for a slot
    // on a listed device.
    return add_source(first, second, source, false, engine_app_audio_record, ravk_device_list_add_virtual_audio);
}

CoreResult engine_video_device_add_slot(RavkDeviceList *first, RavkDeviceList *second,
                                        const EngineAppVideoSource *source)
{
    return add_source(first, second, source, false, engine_app_video_record, ravk_device_list_add_virtual_video);
}

// ---- codec selection --------------------------------------------------------------

RavkMediaFlags engine_codec_selection_to_ravk(uint32_t selection)
{
    // The position in each table is the engine's codec index, so entries must not be reordered,
    // and a new one also needs the count passed to `map` below raised.
    static const uint32_t kAudio[] = {RAVK_AUDIO_RAW,    RAVK_AUDIO_ALAW, RAVK_AUDIO_MULAW,
                                      RAVK_AUDIO_VORBIS, RAVK_AUDIO_OPUS, RAVK_AUDIO_AAC};
    static const uint32_t kVideo[] = {RAVK_VIDEO_RAW, RAVK_VIDEO_H264,  RAVK_VIDEO_H265,   RAVK_VIDEO_VP8,
                                      RAVK_VIDEO_VP9, RAVK_VIDEO_MJPEG, RAVK_VIDEO_THEORA, RAVK_VIDEO_AV1};
    static const uint32_t kContainer[] = {RAVK_CONTAINER_MPEGTS, RAVK_CONTAINER_FLV, RAVK_CONTAINER_MATROSKA,
                                          RAVK_CONTAINER_WEBM};
    auto map = [](const uint32_t *table, uint32_t count, uint32_t index) { return index < count ? table[index] : 0u; };
    RavkMediaFlags flags = 0;
    // Example: 0x00020403 has the audio and video bits set, audio index 4 and video index 2. This
    // line gives RAVK_AUDIO_OPUS shifted by 8 with the audio flag, and the next adds
    // RAVK_VIDEO_H265 shifted by 16 with the video flag. A codec byte whose media bit is clear is
    // ignored.
    if (selection & ENGINE_MEDIA_AUDIO) flags = map(kAudio, 6, (selection >> 8) & 0xFF) << 8 | RAVK_MEDIA_AUDIO;
    if (selection & ENGINE_MEDIA_VIDEO) flags |= map(kVideo, 8, (selection >> 16) & 0xFF) << 16 | RAVK_MEDIA_VIDEO;
    if (selection & ENGINE_MEDIA_COMBINED) flags |= map(kContainer, 4, selection >> 24) << 24 | RAVK_MEDIA_MUXED;
    return flags;
}

// ---- reads for a negotiation ------------------------------------------------------

CoreResult engine_device_read_audio_source(RavkDeviceList *sources, EngineLocalCaps *caps)
{
    if (sources == nullptr || caps == nullptr) return CORE_ERR;
    uint64_t handle;
    const CoreResult selected = engine_device_selected_handle(sources, &handle, nullptr);
    // Passes CORE_DONE through unchanged, so the caller can tell a missing selection from a
    // failure; `caps` is untouched in both cases.
    if (selected != CORE_OK) return selected;
    EngineAudioFormat format;
    // The temporary node lives until the end of this full expression, so the reference is held for
    // the whole read and released right after it.
    if (!DeviceNode(handle).property(ENGINE_DEVICE_PROP_AUDIO_FORMAT, &format, sizeof(format))) return CORE_ERR;
    caps->sendAudioFormat = format;
    // A current block that is not all zero may still carry rate 0, which is no usable format, so
    // the device's own format replaces it as well.
    if (!current_block(handle, &caps->sourceAudioFormat) || caps->sourceAudioFormat.rate == 0)
        caps->sourceAudioFormat = format;
    caps->audioSend = 1;
    return CORE_OK;
}

CoreResult engine_device_read_video_source(RavkDeviceList *sources, EngineLocalCaps *caps)
{
    if (sources == nullptr || caps == nullptr) return CORE_ERR;
    uint64_t handle;
    const CoreResult selected = engine_device_selected_handle(sources, &handle, nullptr);
    if (selected != CORE_OK) return selected;
    {
        // The braces end the node's hold before current_block looks the device up again by its
        // handle. If that lookup fails, the capture mode steps in.
        DeviceNode node(handle);
        // Not every source has these two; a missing one leaves its field.
        node.property(ENGINE_DEVICE_PROP_DISPLAY_MODE, &caps->displayVideoMode, sizeof(CoreVideoMode));
        node.property(ENGINE_DEVICE_PROP_REFERENCE_MODE, &caps->referenceVideoMode, sizeof(CoreVideoMode));
        // Capture mode and scale are both required. When one is missing the function returns with
        // some fields of `caps` possibly written, but videoSend is not raised.
        if (!node.property(ENGINE_DEVICE_PROP_CAPTURE_MODE, &caps->sendVideoMode, sizeof(CoreVideoMode)) ||
            !node.property(ENGINE_DEVICE_PROP_SCALE, &caps->videoScale, sizeof(double)))
            return CORE_ERR;
    }
    // A scale that is not a positive number would make the conversion
    // below undefined; such a source is taken unscaled.
    const double scale = caps->videoScale;
    if (scale != 0.0 && std::isfinite(scale) && scale > 0.0) {
        auto scaled = [scale](uint32_t v) {
            // Fractions are dropped: 1279 at 0.5 gives 639.5 and becomes 639. Results too large
            // for 32 bits are capped in the next line, because converting such a double to
            // uint32_t is undefined.
            const double s = std::trunc(static_cast<double>(v) * scale);
            return s >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
        };
        caps->sendVideoMode.width = scaled(caps->sendVideoMode.width);
        caps->sendVideoMode.height = scaled(caps->sendVideoMode.height);
    }
    // Has to follow the scaling, since the fallback is the already scaled mode. A current mode
    // reported by the device is taken as it is, without the scale.
    if (!current_block(handle, &caps->nativeVideoMode)) caps->nativeVideoMode = caps->sendVideoMode;
    caps->videoSend = 1;
    return CORE_OK;
}

CoreResult engine_device_read_sinks(EngineBinderTable *table, RavkDeviceList *audioSinks, RavkDeviceList *videoSinks,
                                    uint32_t direction, uint32_t receiveRoles, int32_t audioCodecIndex,
                                    int32_t videoCodecIndex, EngineLocalCaps *caps)
{
    if (table == nullptr || caps == nullptr) return CORE_ERR;
    caps->receiveRoles = receiveRoles;
    // The words are bit masks: direction 1 against roles 2 shares nothing and returns with only
    // receiveRoles stored, while direction 2 against roles 3 goes on to the sinks.
    if ((direction & roles_of(table, false)) == 0) return CORE_OK;

    bool audioRead = false;
    uint64_t handle;
    if (audioSinks != nullptr) {
        const CoreResult selected = engine_device_selected_handle(audioSinks, &handle, nullptr);
        // Only CORE_ERR ends the call. CORE_DONE means this registry has no selected device, and
        // the other medium may still provide a sink.
        if (selected == CORE_ERR) return CORE_ERR;
        if (selected == CORE_OK) {
            if (!DeviceNode(handle).property(ENGINE_DEVICE_PROP_AUDIO_FORMAT, &caps->receiveAudioFormat,
                                             sizeof(EngineAudioFormat)))
                return CORE_ERR;
            caps->audioReceive = 1;
            caps->audioDecoderIndex = audioCodecIndex;
            audioRead = true;
        }
    }
    if (videoSinks != nullptr) {
        const CoreResult selected = engine_device_selected_handle(videoSinks, &handle, nullptr);
        // An error here fails the whole call although audioReceive may already be set, so the
        // flags count only together with a CORE_OK result.
        if (selected == CORE_ERR) return CORE_ERR;
        if (selected == CORE_OK) {
            if (!DeviceNode(handle).property(ENGINE_DEVICE_PROP_CAPTURE_MODE, &caps->receiveVideoMode,
                                             sizeof(CoreVideoMode)))
                return CORE_ERR;
            caps->videoReceive = 1;
            caps->videoDecoderIndex = videoCodecIndex;
            return CORE_OK;
        }
    }
    // Reached when no video sink was read, so the audio sink alone decides the result.
    return audioRead ? CORE_OK : CORE_ERR;
}

CoreResult engine_binder_source_name(EngineBinderTable *table, RavkDeviceList *audioSources,
                                     RavkDeviceList *videoSources, uint32_t direction,
                                     char sourceName[ENGINE_SOURCE_NAME_SIZE])
{
    if (sourceName == nullptr) return CORE_ERR;
    // Done before the other checks, so each later early return leaves a cleared name or one whose
    // last byte is zero.
    std::memset(sourceName, 0, ENGINE_SOURCE_NAME_SIZE);
    if (table == nullptr) return CORE_ERR;
    if ((direction & roles_of(table, true)) == 0) return CORE_OK;

    bool named = false;
    // The order gives video precedence: both names are written to the start of the same array, and
    // video comes second.
    for (RavkDeviceList *list : {audioSources, videoSources}) {
        if (list == nullptr) continue;
        uint64_t handle;
        const CoreResult selected = engine_device_selected_handle(list, &handle, nullptr);
        if (selected == CORE_ERR) return CORE_ERR;
        if (selected != CORE_OK) continue;
        // The bind record's readers take the name for a terminated text:
        // the last byte stays zero.
        CoreBuffer buffer{};
        buffer.tag = 1;
        buffer.capacity = ENGINE_SOURCE_NAME_SIZE - 1;
        buffer.data = reinterpret_cast<uint8_t *>(sourceName);
        // A name that cannot be read fails the call even if the audio source has already supplied
        // one.
        if (!DeviceNode(handle).name(&buffer)) return CORE_ERR;
        named = true;
    }
    return named ? CORE_OK : CORE_ERR;
}

// ---- binder-channel stores ----------------------------------------------------------

CoreResult engine_binder_store_video_modes(EngineBinderTable *table, const EngineMediaDesc *desc,
                                           const EngineStreamSet *set)
{
    // The count is checked before the loop uses it to index the records; a set above the limit is
    // ignored as a whole, not cut short.
    if (table == nullptr || desc == nullptr || set == nullptr || set->count > ENGINE_STREAM_RECORDS_MAX) return CORE_OK;
    // The access object stays in scope until the function returns, so the channel pointer taken
    // from it is used only during its lifetime.
    EngineBinderChannelAccess writer(table, desc->channel.key);
    EngineBinderChannel *channel = writer.get();
    if (channel == nullptr) return CORE_OK;
    for (uint64_t i = 0; i < set->count; ++i) {
        const EngineStreamRecord &record = set->records[i];
        if (record.mediaFlags & ENGINE_MEDIA_CODEC_RECORD) continue;
        uint32_t v[4];
        // `v` is read only when the property was found, and its four words replace the mode
        // together. A record without the property leaves the channel's earlier mode in place.
        if (engine_props_get4(v, &record.props, kSendModeTag))
            channel->sentVideo.mode1 = {v[0], v[1], v[2], v[3]};
        if (engine_props_get4(v, &record.props, kReceiveModeTag))
            channel->receivedVideo.mode1 = {v[0], v[1], v[2], v[3]};
    }
    return CORE_OK;
}

CoreResult engine_binder_store_media_modes(EngineBinderTable *table, const EngineMediaDesc *desc)
{
    EngineCapability *capability = engine_capability_current();
    if (table == nullptr || desc == nullptr || capability == nullptr) return CORE_OK;
    // Read the slots first: the capability's lock and the table's are
    // never held together.
    EngineAudioFormat audio[2];
    CoreVideoMode video[2];
    // The returned sizes are kept because they are what later tells whether a slot delivered a
    // value; the two arrays above start without one.
    const uint64_t audioSizes[2] = {
        engine_capability_slot_read(capability, ENGINE_SLOT_AUDIO_SEND, &audio[0], sizeof(audio[0])),
        engine_capability_slot_read(capability, ENGINE_SLOT_AUDIO_RECEIVE, &audio[1], sizeof(audio[1]))};
    const uint64_t videoSizes[2] = {
        engine_capability_slot_read(capability, ENGINE_SLOT_VIDEO_SEND, &video[0], sizeof(video[0])),
        engine_capability_slot_read(capability, ENGINE_SLOT_VIDEO_RECEIVE, &video[1], sizeof(video[1]))};
    auto fits = [](uint64_t size, uint64_t field) { return size != 0 && size <= field; };

    EngineBinderChannelAccess writer(table, desc->channel.key);
    EngineBinderChannel *channel = writer.get();
    if (channel == nullptr) return CORE_OK;
    // The four slots are judged separately, so a binding that agreed on audio alone updates the
    // audio formats and leaves the channel's video modes as they were.
    if (fits(audioSizes[0], sizeof(audio[0]))) channel->sentAudio.format2 = audio[0];
    if (fits(audioSizes[1], sizeof(audio[1]))) channel->receivedAudio.format2 = audio[1];
    if (fits(videoSizes[0], sizeof(video[0]))) channel->sentVideo.mode2 = video[0];
    if (fits(videoSizes[1], sizeof(video[1]))) channel->receivedVideo.mode2 = video[1];
    return CORE_OK;
}
