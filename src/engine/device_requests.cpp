/*
 * Answers the control requests on devices, previews and codec lists. engine_on_device_request
 * sorts out the codes, wraps the caller's raw buffers in a Request and the session's device lists
 * in Registries, and hands them to the handler for the code. A handler copies its input record
 * out, checks the room for its answer, finds the registry, device or codec entry, and sets the
 * output length through Request::answered on success. Operations on a single device go through a
 * DeviceNode, which keeps its reference until the handler returns. Preview handles are shared
 * between threads through the provider: they are swapped under its lock, while pipelines are
 * stopped and freed outside it.
 */
#include "engine/device_requests.h"

#include <cstring>
#include <mutex>

#include "core/handle.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/values.h"
#include "engine/codes.h"
#include "engine/display.h"
#include "engine/offer_tables.h"
#include "engine/provider.h"
#include "engine/session.h"
#include "ravelkit/device_enum.h"
#include "ravelkit/provider.h"

namespace {

// Both tables are fetched from the global array at each use. The pipelines table can be null,
// which preview_start tests before it builds anything.
CoreHandleTable *devices_table() { return core_handle_tables[CORE_HANDLES_DEVICES]; }
CoreHandleTable *pipelines_table() { return core_handle_tables[CORE_HANDLES_PIPELINES]; }

// The request's buffers as given, with the checks every request makes
// before it reads or writes anything.
struct Request {
    const void *in;
    uint64_t inLength;
    void *out;
    uint64_t *outLength;

    // The first `size` bytes of the input, when there are that many.
    template <typename Record>
    bool read(Record *record, uint64_t size = sizeof(Record)) const
    {
        // Cleared first, so that fields beyond a shorter `size` read as 0, and so does the whole
        // record when the input is refused.
        std::memset(record, 0, sizeof(Record));
        if (in == nullptr || inLength < size) return false;
        std::memcpy(record, in, size);
        return true;
    }
    // The output when it can take `size` bytes.
    template <typename Answer>
    Answer *answer(uint64_t size = sizeof(Answer)) const
    {
        // *outLength holds the capacity here and is not changed yet. The pointer returned is the
        // caller's own buffer, so whatever a handler writes there stays even if the handler fails
        // afterwards; that is why most of the work is done before the answer is filled.
        if (out == nullptr || outLength == nullptr || *outLength < size) return nullptr;
        return static_cast<Answer *>(out);
    }
    // Turns *outLength from capacity into bytes written, on success only. Call it after answer()
    // has returned a pointer, since that is what proves outLength is not null.
    CoreResult answered(CoreResult result, uint64_t size) const
    {
        if (result == CORE_OK) *outLength = size;
        return result;
    }
};

// The four registries of the session.
struct Registries {
    // Borrowed pointers that stay null when the session part behind them is missing, so code using
    // them has to allow for a null list.
    RavkDeviceList *audioSources = nullptr;
    RavkDeviceList *videoSources = nullptr;
    RavkDeviceList *audioSinks = nullptr;
    RavkDeviceList *videoSinks = nullptr;

    explicit Registries(EngineSession *session)
    {
        // Sources belong to the provider and sinks to the display. Either part can be absent
        // without the other, so a session may have sources but no sinks.
        if (session->provider != nullptr) {
            audioSources = session->provider->audioSources;
            videoSources = session->provider->videoSources;
        }
        if (session->display != nullptr) {
            audioSinks = session->display->audioSinks;
            videoSinks = session->display->videoSinks;
        }
    }
    RavkDeviceList *source(uint32_t media) const
    {
        // Media 0 is audio and 1 is video. Any other word gives null, so a bad media word and a
        // missing registry look the same to the caller.
        return media == 0 ? audioSources : media == 1 ? videoSources : nullptr;
    }
    RavkDeviceList *sink(uint32_t media) const { return media == 0 ? audioSinks : media == 1 ? videoSinks : nullptr; }
};

// The number of devices in a registry's array; -1 without an array.
int64_t device_count(RavkDeviceList *list)
{
    // The lock covers just this read, so the count can be out of date as soon as it is returned.
    // DeviceNode therefore tests the index again under the lock when it takes the handle.
    if (list == nullptr) return -1;
    CoreLockGuard guard(&list->lock);
    return list->devices != nullptr ? static_cast<int64_t>(list->count) : -1;
}

// A device index from the interface must name a device the registry holds
// now; a registry without devices has no valid index.
bool index_valid(RavkDeviceList *list, int32_t index)
{
    // With three devices, 0 to 2 pass. A count of 0 or -1 lets no index through, because an index
    // of 0 or more is never below it. An index of -1 fails as well, which is why select_index
    // handles that value before asking.
    const int64_t count = device_count(list);
    return index >= 0 && index < count;
}

// A device node held for the length of one operation, found by id or by
// index in a registry.
class DeviceNode {
public:
    // A null list leaves the node empty. The constructors report nothing themselves; callers learn
    // the outcome from ok().
    DeviceNode(RavkDeviceList *list, const CoreName &id)
    {
        if (list != nullptr) hold(ravk_device_list_find(list, &id, 0));
    }
    // The handle is copied out under the list's lock, and the reference is taken after that lock
    // is released. The device may leave the list between the two steps, so ok() has to be asked
    // before the node is used.
    DeviceNode(RavkDeviceList *list, int32_t index)
    {
        if (list == nullptr) return;
        uint64_t handle = 0;
        {
            CoreLockGuard guard(&list->lock);
            // The list may have shrunk since index_valid looked at it, so the range is tested
            // again in the same locked step that reads the array. Otherwise handle stays 0.
            if (list->devices != nullptr && index >= 0 && static_cast<uint64_t>(index) < list->count)
                handle = list->devices[index];
        }
        hold(handle);
    }

    // A reference alone is not enough: the operations take the descriptor as their first argument,
    // so a node without one counts as not found.
    bool ok() const { return node_ && desc() != nullptr; }
    uint64_t handle() const { return node_ ? node_.handle() : 0; }
    // Call only after ok(), because this goes through the held node. Single operations can still
    // be null and are tested by the handlers before they are called.
    const RavkSourceOps &ops() const { return node_->ops; }
    RavkSourceDescriptor *desc() const { return ravk_device_node_desc(node_.get(), 0); }

private:
    void hold(uint64_t handle) { node_ = CoreHandleRef<RavkDeviceNode>(devices_table(), handle); }

    CoreHandleRef<RavkDeviceNode> node_;
};

// ---- registries -------------------------------------------------------------------

CoreResult devices_refresh(EngineSession *session, const Request &r)
{
    EngineDevicesRefresh request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    const Registries registries(session);
    // The enumerator's thread adds the native devices to the registries:
    // it is stopped while they are emptied and started again after, so
    // that its first pass announces every device anew.
    const bool enumerator = ravk_device_enum_instance() != nullptr;
    if (enumerator) ravk_device_enum_stop();
    // Direction 0 picks a source registry and 1 a sink registry; any other direction leaves the
    // list null.
    RavkDeviceList *list = nullptr;
    if (request.direction == 0) list = registries.source(request.media);
    if (request.direction == 1) list = registries.sink(request.media);
    // Without a list there is nothing to empty and the result is CORE_OK. CORE_ERR means that the
    // refresh of an existing list failed.
    const CoreResult result = list == nullptr || ravk_device_list_refresh(list) == 0 ? CORE_OK : CORE_ERR;
    // A failed restart is only logged: the result goes on telling how the refresh of the list
    // went.
    if (enumerator && ravk_device_enum_start() != 0)
        core_log(CORE_LOG_WARN, "devices", "the device enumerator did not start again after a refresh");
    return result;
}

// The count, name, information and selected requests of one registry pair.
CoreResult device_read(uint32_t code, RavkDeviceList *audio, RavkDeviceList *video, const Request &r)
{
    EngineDeviceRequest request;
    switch (code) {
    case ENGINE_CTL_SOURCE_COUNT:
    case ENGINE_CTL_SINK_COUNT: {
        // The input may end after the media word, since these requests use no index. Name and
        // information requests need the full record, so their read comes after the switch.
        if (!r.read(&request, sizeof(request.media))) return CORE_ERR_INVALID;
        auto *answer = r.answer<EngineDeviceCount>();
        if (answer == nullptr) return CORE_ERR_INVALID;
        return r.answered(engine_device_count(audio, video, &request, answer), sizeof(*answer));
    }
    case ENGINE_CTL_SOURCE_SELECTED:
    case ENGINE_CTL_SINK_SELECTED: {
        if (!r.read(&request, sizeof(request.media))) return CORE_ERR_INVALID;
        auto *answer = r.answer<EngineDeviceSelected>();
        if (answer == nullptr) return CORE_ERR_INVALID;
        return r.answered(engine_device_selected(audio, video, &request, answer), sizeof(*answer));
    }
    default: break;
    }
    if (!r.read(&request)) return CORE_ERR_INVALID;
    // The dispatcher sends four kinds of code here and the switch has returned for two of them, so
    // a code that is not a name request is an information request.
    const bool name = code == ENGINE_CTL_SOURCE_NAME || code == ENGINE_CTL_SINK_NAME;
    const uint64_t size = name ? sizeof(EngineDeviceName) : sizeof(EngineDeviceInfo);
    // The answer type is chosen at run time, so the bytes are asked for by explicit size; uint8_t
    // only stands in as the template type.
    void *answer = r.answer<uint8_t>(size);
    if (answer == nullptr) return CORE_ERR_INVALID;
    RavkDeviceList *list = request.media == 0 ? audio : request.media == 1 ? video : nullptr;
    if (list == nullptr) return CORE_ERR;
    // The list is tested before the index, so a bad media word answers CORE_ERR while a bad index
    // in a good registry answers CORE_ERR_INVALID.
    if (!index_valid(list, request.index)) return CORE_ERR_INVALID;
    const CoreResult result = name ? engine_device_name(audio, video, &request, static_cast<EngineDeviceName *>(answer))
                                   : engine_device_info(audio, video, &request, static_cast<EngineDeviceInfo *>(answer));
    return r.answered(result, size);
}

// The dispatcher has already used the media word to choose the list; it is read again here so that
// the answer can repeat it.
CoreResult selected_id(RavkDeviceList *list, const Request &r)
{
    uint32_t media;
    if (!r.read(&media)) return CORE_ERR_INVALID;
    auto *answer = r.answer<EngineDeviceSelection>();
    if (answer == nullptr) return CORE_ERR_INVALID;
    if (list == nullptr) return CORE_ERR;
    answer->media = media;
    return r.answered(ravk_device_list_get_selected(list, &answer->id) == 0 ? CORE_OK : CORE_ERR, sizeof(*answer));
}

CoreResult select_index(const Registries &registries, bool sources, const Request &r)
{
    EngineDeviceRequest request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    RavkDeviceList *list = sources ? registries.source(request.media) : registries.sink(request.media);
    if (list == nullptr) return CORE_ERR;
    // -1 is the one negative index let through, and it is passed on as it is. With two devices,
    // -1, 0 and 1 are accepted, while -2 and 2 answer CORE_ERR_INVALID.
    if (request.index != -1 && !index_valid(list, request.index)) return CORE_ERR_INVALID;
    return engine_device_select_index(list, request.index);
}

CoreResult select_id(const Registries &registries, bool sources, const Request &r)
{
    EngineDeviceSelection request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    RavkDeviceList *list = sources ? registries.source(request.media) : registries.sink(request.media);
    if (list == nullptr) return CORE_ERR;
    core_name_make(&request.id);
    return ravk_device_list_select(list, &request.id) == 0 ? CORE_OK : CORE_ERR;
}

// The framework's nodes describe no capabilities: a count of 0 and empty
// entries, from any node that can be reached.
CoreResult caps_count(const Registries &registries, const Request &r)
{
    EngineDeviceRequest request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    auto *answer = r.answer<EngineDeviceCount>();
    if (answer == nullptr) return CORE_ERR_INVALID;
    RavkDeviceList *list = registries.source(request.media);
    if (list == nullptr) return CORE_ERR;
    // This test separates a bad index, CORE_ERR_INVALID, from a device that passes it but can no
    // longer be held or has no descriptor, which the DeviceNode below turns into CORE_ERR.
    if (!index_valid(list, request.index)) return CORE_ERR_INVALID;
    DeviceNode node(list, request.index);
    if (!node.ok()) return CORE_ERR;
    answer->media = request.media;
    answer->reserved = 0;
    answer->count = 0;
    return r.answered(CORE_OK, sizeof(*answer));
}

// The entry number in the request is not looked at, because the answer is the same for each one. A
// length of 0 tells the reader that the data area holds nothing; its bytes are not written.
CoreResult caps_get(const Registries &registries, const Request &r)
{
    EngineCapsEntryRequest request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    auto *answer = r.answer<EngineCapsEntry>();
    if (answer == nullptr) return CORE_ERR_INVALID;
    RavkDeviceList *list = registries.source(request.media);
    if (list == nullptr) return CORE_ERR;
    if (!index_valid(list, request.index)) return CORE_ERR_INVALID;
    DeviceNode node(list, request.index);
    if (!node.ok()) return CORE_ERR;
    answer->media = request.media;
    answer->value = 0;
    answer->length = 0;
    return r.answered(CORE_OK, sizeof(*answer));
}

// ---- device modes and formats --------------------------------------------------------

CoreResult mode_count(const Registries &registries, const Request &r)
{
    EngineDeviceSelection request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    auto *answer = r.answer<EngineDeviceCount>();
    if (answer == nullptr) return CORE_ERR_INVALID;
    DeviceNode node(registries.source(request.media), request.id);
    uint64_t count = 0;
    // The order of these tests matters: ok() must pass before ops() goes through the node, and the
    // operation must be non-null before it is called. A null registry or an unknown id leaves the
    // node empty and ends here too.
    if (!node.ok() || node.ops().mode_count == nullptr || node.ops().mode_count(node.desc(), &count) != 0)
        return CORE_ERR;
    answer->media = request.media;
    answer->reserved = 0;
    answer->count = count;
    return r.answered(CORE_OK, sizeof(*answer));
}

CoreResult mode_at(const Registries &registries, const Request &r)
{
    EngineDeviceModeRequest request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    auto *answer = r.answer<EngineDeviceProperty>();
    if (answer == nullptr) return CORE_ERR_INVALID;
    DeviceNode node(registries.source(request.media), request.id);
    uint64_t count = 0;
    // mode_count is required along with mode_at, because its count is what bounds the requested
    // index.
    if (!node.ok() || node.ops().mode_count == nullptr || node.ops().mode_at == nullptr ||
        node.ops().mode_count(node.desc(), &count) != 0)
        return CORE_ERR;
    // modeIndex is unsigned, so one comparison covers the range: a count of 3 allows 0 to 2, and a
    // count of 0 refuses every index.
    if (request.modeIndex >= count) return CORE_ERR_INVALID;
    // Into a copy first: a failed copy leaves the answer as it was.
    uint8_t value[ENGINE_DEVICE_VALUE_AREA];
    uint64_t length = 0;
    // The reported length is compared with the local buffer before it is used as a copy size. The
    // buffer and the answer's value area both have ENGINE_DEVICE_VALUE_AREA bytes, so a length
    // that passes fits both.
    if (node.ops().mode_at(node.desc(), static_cast<int32_t>(request.modeIndex), value, sizeof(value), &length) != 0 ||
        length > sizeof(value))
        return CORE_ERR;
    // Only `length` bytes are written. The rest of the value area keeps what the caller had in it,
    // so readers must go by valueLength.
    std::memcpy(answer->value, value, length);
    answer->valueLength = length;
    return r.answered(CORE_OK, sizeof(*answer));
}

CoreResult set_mode(const Registries &registries, const Request &r)
{
    EngineDeviceProperty request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    // The length comes from the caller and tells the node how much of request.value to use, so it
    // may not exceed the area: 1028 passes, 1029 does not.
    if (request.valueLength > ENGINE_DEVICE_VALUE_AREA) return CORE_ERR_INVALID;
    DeviceNode node(registries.source(request.media), request.id);
    if (!node.ok() || node.ops().set_selection == nullptr) return CORE_ERR;
    return node.ops().set_selection(node.desc(), request.value, request.valueLength) == 0 ? CORE_OK : CORE_ERR;
}

CoreResult current_mode(const Registries &registries, const Request &r)
{
    EngineDeviceSelection request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    auto *answer = r.answer<EngineDeviceProperty>();
    if (answer == nullptr) return CORE_ERR_INVALID;
    DeviceNode node(registries.source(request.media), request.id);
    if (!node.ok()) return CORE_ERR;
    // Zeroed because the whole area is copied to the answer, including bytes the call below may
    // not fill.
    uint8_t value[ENGINE_DEVICE_VALUE_AREA] = {};
    if (ravk_device_get_info(node.handle(), value, sizeof(value)) != 0) return CORE_ERR;
    std::memcpy(answer->value, value, sizeof(value));
    return r.answered(CORE_OK, sizeof(*answer));
}

// ENGINE_CTL_AUDIO_SOURCE_FORMAT (media 0, a 12-byte format) and
// ENGINE_CTL_VIDEO_SOURCE_MODE (media 1, a 16-byte mode).
CoreResult source_format(const Registries &registries, uint32_t media, const Request &r)
{
    EngineDeviceSelection request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    // The request code already fixes the medium, so the record's own media word has to agree with
    // it; a mismatch is refused.
    if (request.media != media) return CORE_ERR_INVALID;
    const uint64_t size = media == 0 ? sizeof(EngineAudioFormat) : sizeof(CoreVideoMode);
    void *answer = r.answer<uint8_t>(size);
    if (answer == nullptr) return CORE_ERR_INVALID;
    DeviceNode node(registries.source(media), request.id);
    if (!node.ok() || node.ops().get_attribute == nullptr) return CORE_ERR;
    // A value of another size is not the record asked for.
    uint8_t value[sizeof(CoreVideoMode)] = {};
    const uint32_t code = media == 0 ? ENGINE_DEVICE_PROP_AUDIO_FORMAT : ENGINE_DEVICE_PROP_CAPTURE_MODE;
    // The buffer is sized for the video mode, the larger record, and `size` limits the call to 12
    // bytes for audio or 16 for video. The answer is written only after the call succeeds.
    if (node.ops().get_attribute(node.desc(), code, value, size) != 0) return CORE_ERR;
    std::memcpy(answer, value, size);
    return r.answered(CORE_OK, size);
}

// ---- application-fed devices -----------------------------------------------------------

CoreResult add_audio(const Registries &registries, bool slot, const Request &r)
{
    EngineAppAudioSource source;
    if (!r.read(&source)) return CORE_ERR_INVALID;
    // `slot` only chooses which of two functions gets the same record. The registries are passed
    // on as they are, null included, and the callee's result becomes the answer.
    return slot ? engine_audio_device_add_slot(registries.audioSources, registries.audioSinks, &source)
                : engine_audio_device_add(registries.audioSources, registries.audioSinks, &source);
}

CoreResult add_video(const Registries &registries, bool slot, const Request &r)
{
    EngineAppVideoSource source;
    if (!r.read(&source)) return CORE_ERR_INVALID;
    return slot ? engine_video_device_add_slot(registries.videoSources, registries.videoSinks, &source)
                : engine_video_device_add(registries.videoSources, registries.videoSinks, &source);
}

CoreResult remove_device(const Registries &registries, uint32_t media, const Request &r)
{
    EngineDeviceRemoval request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    // The first target means the medium's source registry and the second its sink registry. Any
    // other target word gives null, which the test below must catch before it reads the device
    // class.
    RavkDeviceList *list = request.target == ENGINE_APP_TARGET_FIRST    ? registries.source(media)
                           : request.target == ENGINE_APP_TARGET_SECOND ? registries.sink(media)
                                                                        : nullptr;
    // Only application-fed devices come and go on request; a registry of
    // the system's devices is the enumerator's.
    if (list == nullptr || (list->device_class & RAVK_CLASS_VIRTUAL) == 0) return CORE_ERR;
    return ravk_device_list_remove(list, &request.id, nullptr) == 0 ? CORE_OK : CORE_ERR;
}

// ---- previews ----------------------------------------------------------------------------

void pipeline_free(uint64_t handle)
{
    // 0 stands for no preview, so the result of preview_exchange can be passed straight in.
    if (handle == 0) return;
    // The pipeline is stopped first, then the reference behind the stored handle is released, then
    // the thread waits for the handle to be freed. Because of that wait, callers take the handle
    // out of the provider first and call this without holding its lock.
    ravk_pipeline_stop(handle);
    core_handle_release(pipelines_table(), handle);
    core_handle_wait_freed(pipelines_table(), handle);
}

// Swaps the provider's preview handle of the medium under its lock.
uint64_t preview_exchange(EngineMediaProvider *provider, int medium, uint64_t handle)
{
    // Reading the old handle and storing the new one in a single locked step gives each handle one
    // thread that must free it. Two concurrent exchanges cannot both get the same previous handle.
    CoreLockGuard guard(&provider->lock);
    const uint64_t previous = provider->previews[medium];
    provider->previews[medium] = handle;
    return previous;
}

CoreResult preview_start(EngineSession *session, int medium, const Request &r)
{
    EnginePreviewRequest request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    EngineMediaProvider *provider = session->provider;
    if (provider == nullptr || pipelines_table() == nullptr) return CORE_ERR;

    RavkProviderConfig config;
    ravk_provider_config_init(&config);
    CoreName stream;
    // This always gives "stream.FFFFFFFF", so audio and video previews use the same stream name.
    core_name_format(&stream, "stream.%08X", 0xFFFFFFFFu);
    core_name_make(&request.id);
    // Only the half of the configuration for this medium is filled, and config.media names that
    // half; the other keeps what ravk_provider_config_init gave it.
    if (medium == 0) {
        config.audio.stream = stream;
        config.audio.devices = provider->audioSources;
        config.audio.device = request.id;
        config.media = RAVK_MEDIA_AUDIO;
    } else {
        config.video.stream = stream;
        config.video.devices = provider->videoSources;
        config.video.device = request.id;
        config.media = RAVK_MEDIA_VIDEO;
    }

    // The previous preview is taken out and freed before its successor is created. If the creation
    // then fails, the medium is left without a preview.
    pipeline_free(preview_exchange(provider, medium, 0));
    const uint64_t handle = ravk_provider_create(&config);
    if (handle == 0) return CORE_ERR;
    // A start on another thread may have put its own preview in meanwhile:
    // one preview per medium stays, the other is let go.
    pipeline_free(preview_exchange(provider, medium, handle));
    // The handle is in the provider before the pipeline starts, so from the exchange on another
    // start or a stop can reach it. The failure path below therefore has to check who holds it
    // now.
    if (ravk_provider_build_and_start(handle) == 0) return CORE_OK;
    // Only our own handle is taken back out.
    {
        CoreLockGuard guard(&provider->lock);
        // A different handle means that another start has swapped ours out and taken over freeing
        // it. Freeing it here as well would release it twice.
        if (provider->previews[medium] != handle) return CORE_ERR;
        provider->previews[medium] = 0;
    }
    // Called after the block has closed, so that the provider's lock is not held while the
    // pipeline stops and the wait runs.
    pipeline_free(handle);
    return CORE_ERR;
}

CoreResult preview_stop(EngineSession *session, int medium)
{
    EngineMediaProvider *provider = session->provider;
    if (provider == nullptr) return CORE_ERR;
    // The handle stays with the provider; holding a reference while the
    // pipeline stops keeps a concurrent start from freeing it under us.
    CoreHandleRef<> preview;
    {
        CoreLockGuard guard(&provider->lock);
        // Reading the handle and taking the reference must happen under the same lock: between two
        // separate steps a start could swap the handle out and free it.
        preview = CoreHandleRef<>(pipelines_table(), provider->previews[medium]);
    }
    if (!preview) return CORE_ERR;
    // Runs with the lock released. A stopped preview can be stopped again, since its handle is
    // still in place; the next start of the medium takes it out and frees it.
    return ravk_pipeline_stop(preview.handle()) == 0 ? CORE_OK : CORE_ERR;
}

// ---- codec lists -------------------------------------------------------------------------

uint32_t codec_count(uint32_t kind, uint32_t direction)
{
    // Any kind but 0 counts as video here, so the callers refuse kinds above 1 before they ask.
    return kind == 0 ? core_codec_entry_count_audio(direction) : core_codec_entry_count_video(direction);
}

CoreResult codec_list_count(uint32_t direction, bool usable, const Request &r)
{
    uint32_t kind;
    if (!r.read(&kind)) return CORE_ERR_INVALID;
    auto *answer = r.answer<EngineDeviceCount>();
    if (answer == nullptr || kind > 1) return CORE_ERR_INVALID;
    const uint32_t entries = codec_count(kind, direction);
    uint64_t count = entries;
    // The plain count is the length of the list. The usable count has to fetch each descriptor and
    // look at its second word.
    if (usable) {
        count = 0;
        for (uint32_t i = 0; i < entries; ++i) {
            // Both descriptors begin with the direction and the usable word.
            uint32_t words[2];
            if (kind == 0) {
                CoreAudioCodecDesc desc;
                // One failed fetch sets the count to 0 and ends the loop, yet the request still
                // answers CORE_OK. If the third fetch fails after two usable entries, the answer
                // is 0, not 2.
                if (core_codec_get_audio(i, direction, &desc) != 0) {
                    count = 0;
                    break;
                }
                std::memcpy(words, &desc, sizeof(words));
            } else {
                CoreVideoCodecDesc desc;
                if (core_codec_get_video(i, direction, &desc) != 0) {
                    count = 0;
                    break;
                }
                std::memcpy(words, &desc, sizeof(words));
            }
            // Any non-zero word counts as usable: second words of 1, 0, 1, 1 and 0 give a count of
            // 3.
            if (words[1] != 0) ++count;
        }
    }
    answer->media = kind;
    answer->reserved = 0;
    answer->count = count;
    return r.answered(CORE_OK, sizeof(*answer));
}

CoreResult codec_get(uint32_t direction, const Request &r)
{
    EngineCodecSelection request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    auto *answer = r.answer<EngineCodecEntry>();
    if (answer == nullptr) return CORE_ERR_INVALID;
    // Cleared before the kind and index are checked, so that a refused request leaves index -1 in
    // the answer. A 0 there would look like the first entry of the list.
    std::memset(answer, 0, sizeof(*answer));
    answer->index = -1;
    if (request.kind > 1) return CORE_ERR_INVALID;
    // The sign is tested before the cast to unsigned. With four entries, 0 to 3 pass.
    if (request.index < 0 || static_cast<uint32_t>(request.index) >= codec_count(request.kind, direction))
        return CORE_ERR_INVALID;
    // Only the half for the requested kind is filled. The other half keeps the zero direction word
    // from the clearing above, which marks it as empty.
    const int copied = request.kind == 0 ? core_codec_get_audio(request.index, direction, &answer->audio)
                                         : core_codec_get_video(request.index, direction, &answer->video);
    // A failed copy could leave part of a descriptor behind, so the answer is cleared again and
    // gets its -1 back.
    if (copied != 0) {
        std::memset(answer, 0, sizeof(*answer));
        answer->index = -1;
        return CORE_ERR;
    }
    answer->index = request.index;
    return r.answered(CORE_OK, sizeof(*answer));
}

CoreResult codec_select(EngineSession *session, uint32_t direction, const Request &r)
{
    EngineCodecSelection request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    // The kind is tested first, so codec_count is never asked about a kind other than 0 or 1.
    if (request.kind > 1 || request.index < 0 ||
        static_cast<uint32_t>(request.index) >= codec_count(request.kind, direction))
        return CORE_ERR_INVALID;
    const bool audio = request.kind == 0;
    // The choice is stored in two places: the session's parameters, and the configuration of the
    // provider for encoders or of the display for decoders. The two locks are taken one after the
    // other and never together, so a reader may briefly see the new index in one place and the old
    // one in the other. A missing lock or part is skipped without an error.
    if (direction == ENGINE_CODEC_LIST_ENCODERS) {
        if (session->lock != nullptr) {
            CoreLockGuard guard(session->lock);
            (audio ? session->params.audioSource : session->params.videoSource).codecIndex = request.index;
        }
        if (EngineMediaProvider *provider = session->provider) {
            CoreLockGuard guard(&provider->lock);
            (audio ? provider->config.audioSource : provider->config.videoSource).codecIndex = request.index;
        }
    } else {
        if (session->lock != nullptr) {
            CoreLockGuard guard(session->lock);
            (audio ? session->params.audioSink : session->params.videoSink).codecIndex = request.index;
        }
        if (EngineDisplay *display = session->display) {
            // The display guards its configuration with a std::mutex, so this guard differs from
            // the CoreLockGuard used for the session and the provider.
            std::lock_guard<std::mutex> guard(display->lock);
            (audio ? display->config.audioSink : display->config.videoSink).codecIndex = request.index;
        }
    }
    // Only stored indices have changed; nothing here rebuilds or restarts a pipeline.
    return CORE_OK;
}

CoreResult codec_set(uint32_t direction, const Request &r)
{
    EngineCodecEntry request;
    if (!r.read(&request)) return CORE_ERR_INVALID;
    bool video;
    // The half with a non-zero direction word decides the medium. Audio wins when both halves have
    // one, and neither is an error. Which list is written depends on the `direction` argument,
    // which the request code fixes, not on the value of that word.
    if (request.audio.direction != 0)
        video = false;
    else if (request.video.direction != 0)
        video = true;
    else
        return CORE_ERR;
    // Only an existing entry can be replaced: an index equal to the count is refused, so a list
    // cannot grow this way.
    if (request.index < 0 || static_cast<uint32_t>(request.index) >= codec_count(video ? 1 : 0, direction))
        return CORE_ERR_INVALID;
    const int written = video ? core_codec_set_video(request.index, direction, &request.video)
                              : core_codec_set_audio(request.index, direction, &request.audio);
    return written == 0 ? CORE_OK : CORE_ERR;
}

}  // namespace

CoreResult engine_on_device_request(EngineSession *session, uint32_t code, const void *in, uint64_t in_len,
                                    void *out, uint64_t *out_len)
{
    // Both ranges include their end codes, so a new request code has to lie inside one of them as
    // well as have a case below.
    const bool devices = code >= ENGINE_CTL_DEVICES_REFRESH && code <= ENGINE_CTL_VIDEO_PREVIEW_STOP;
    const bool codecs = code >= ENGINE_CTL_ENCODER_COUNT && code <= ENGINE_CTL_SET_DECODER_DESC;
    // Decided before the session is looked at, so that codes belonging to others are declined in
    // the same way with or without a session.
    if (!devices && !codecs) return CORE_NOT_MINE;
    if (code == ENGINE_CTL_UNSUPPORTED || code == ENGINE_CTL_UNSUPPORTED_2) return CORE_ERR_UNSUPPORTED;
    if (session == nullptr) return CORE_ERR;

    // A null input counts as empty whatever length came with it. The output pointers are taken as
    // given and tested in answer().
    const Request r{in, in == nullptr ? 0 : in_len, out, out_len};
    const Registries registries(session);
    switch (code) {
    case ENGINE_CTL_DEVICES_REFRESH: return devices_refresh(session, r);
    case ENGINE_CTL_SOURCE_COUNT:
    case ENGINE_CTL_SOURCE_NAME:
    case ENGINE_CTL_SOURCE_INFO:
    case ENGINE_CTL_SOURCE_SELECTED:
        return device_read(code, registries.audioSources, registries.videoSources, r);
    case ENGINE_CTL_SINK_COUNT:
    case ENGINE_CTL_SINK_NAME:
    case ENGINE_CTL_SINK_INFO:
    case ENGINE_CTL_SINK_SELECTED:
        return device_read(code, registries.audioSinks, registries.videoSinks, r);
    case ENGINE_CTL_SOURCE_SELECTED_ID:
    case ENGINE_CTL_SINK_SELECTED_ID: {
        // Only the media word is needed to choose the registry; selected_id checks the answer
        // buffer before it looks at whether the list is null.
        uint32_t media = 0;
        if (!r.read(&media)) return CORE_ERR_INVALID;
        return selected_id(code == ENGINE_CTL_SOURCE_SELECTED_ID ? registries.source(media) : registries.sink(media),
                           r);
    }
    case ENGINE_CTL_SOURCE_SELECT_INDEX: return select_index(registries, true, r);
    case ENGINE_CTL_SINK_SELECT_INDEX: return select_index(registries, false, r);
    case ENGINE_CTL_SOURCE_SELECT_ID: return select_id(registries, true, r);
    case ENGINE_CTL_SINK_SELECT_ID: return select_id(registries, false, r);
    case ENGINE_CTL_SOURCE_CAPS_COUNT: return caps_count(registries, r);
    case ENGINE_CTL_SOURCE_CAPS_GET: return caps_get(registries, r);
    case ENGINE_CTL_DEVICE_MODE_COUNT: return mode_count(registries, r);
    case ENGINE_CTL_DEVICE_MODE: return mode_at(registries, r);
    case ENGINE_CTL_SET_DEVICE_MODE: return set_mode(registries, r);
    case ENGINE_CTL_DEVICE_CURRENT_MODE: return current_mode(registries, r);
    case ENGINE_CTL_AUDIO_SOURCE_FORMAT: return source_format(registries, 0, r);
    case ENGINE_CTL_VIDEO_SOURCE_MODE: return source_format(registries, 1, r);
    case ENGINE_CTL_ADD_AUDIO_DEVICE: return add_audio(registries, false, r);
    case ENGINE_CTL_ADD_AUDIO_DEVICE_SLOT: return add_audio(registries, true, r);
    case ENGINE_CTL_REMOVE_AUDIO_DEVICE: return remove_device(registries, 0, r);
    case ENGINE_CTL_ADD_VIDEO_DEVICE: return add_video(registries, false, r);
    case ENGINE_CTL_ADD_VIDEO_DEVICE_SLOT: return add_video(registries, true, r);
    case ENGINE_CTL_REMOVE_VIDEO_DEVICE: return remove_device(registries, 1, r);
    // The number passed on is both the medium, 0 for audio and 1 for video, and the index into the
    // provider's preview handles.
    case ENGINE_CTL_AUDIO_PREVIEW_START: return preview_start(session, 0, r);
    case ENGINE_CTL_AUDIO_PREVIEW_STOP: return preview_stop(session, 0);
    case ENGINE_CTL_VIDEO_PREVIEW_START: return preview_start(session, 1, r);
    case ENGINE_CTL_VIDEO_PREVIEW_STOP: return preview_stop(session, 1);
    // Encoder and decoder codes share their handlers. The list constant given here, together with
    // the audio or video kind in the request, picks one of the four lists.
    case ENGINE_CTL_ENCODER_COUNT: return codec_list_count(ENGINE_CODEC_LIST_ENCODERS, false, r);
    case ENGINE_CTL_USABLE_ENCODER_COUNT: return codec_list_count(ENGINE_CODEC_LIST_ENCODERS, true, r);
    case ENGINE_CTL_GET_ENCODER_DESC: return codec_get(ENGINE_CODEC_LIST_ENCODERS, r);
    case ENGINE_CTL_SELECT_ENCODER: return codec_select(session, ENGINE_CODEC_LIST_ENCODERS, r);
    case ENGINE_CTL_SET_ENCODER_DESC: return codec_set(ENGINE_CODEC_LIST_ENCODERS, r);
    case ENGINE_CTL_DECODER_COUNT: return codec_list_count(ENGINE_CODEC_LIST_DECODERS, false, r);
    case ENGINE_CTL_USABLE_DECODER_COUNT: return codec_list_count(ENGINE_CODEC_LIST_DECODERS, true, r);
    case ENGINE_CTL_GET_DECODER_DESC: return codec_get(ENGINE_CODEC_LIST_DECODERS, r);
    case ENGINE_CTL_SELECT_DECODER: return codec_select(session, ENGINE_CODEC_LIST_DECODERS, r);
    case ENGINE_CTL_SET_DECODER_DESC: return codec_set(ENGINE_CODEC_LIST_DECODERS, r);
    // A code inside one of the two ranges but without a case is declined just like a code outside
    // them.
    default: return CORE_NOT_MINE;
    }
}
