/*
 * Makes, starts, retunes and stops the capture pipelines behind a media provider's send streams. A
 * capture is a handle in the pipeline table: its config is assembled from provider settings, a
 * codec record and the current capability, the new handle is stored in the stream, and a later
 * step builds and starts it with bitrates from the provider's tables. Those tables are filled
 * while the config is made, so captures must be created before their encoders start. Stopping runs
 * as executor tasks that the drain schedules and waits for. Evaluation captures take a separate
 * path and live in two slots of the provider. provider->lock guards the bitrates, those slots and
 * the list of stop tasks, and is not held while a pipeline is built or stopped.
 */
#include "engine/capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/values.h"
#include "engine/capability.h"
#include "engine/codes.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/offer_tables.h"
#include "engine/profiles.h"
#include "ravelkit/datapath.h"

namespace {

CoreHandleTable *pipelines() { return core_handle_tables[CORE_HANDLES_PIPELINES]; }

// The time each stream may take to stop in a drain (the framework stops a
// node in up to 40 x 50 ms).
constexpr uint64_t k_drain_per_stream_ms = 2000;
constexpr uint64_t k_drain_empty_ms = 4000;

// The evaluation's audio test source: wave 7 (a sine of the framework's
// test source) at 1000 Hz; the video test source shows pattern 0.
constexpr int32_t k_eval_wave = 7;
constexpr double k_eval_frequency = 1000.0;
constexpr int32_t k_eval_pattern = 0;

// Gives the number of bytes reported for the slot, 0 also when there is no capability. Callers use
// the value only if the size is neither 0 nor larger than their buffer.
uint64_t capability_slot_read(int slot, void *out, uint64_t capacity)
{
    EngineCapability *capability = engine_capability_current();
    return capability != nullptr ? engine_capability_slot_read(capability, slot, out, capacity) : 0;
}

// -1 when there is no capability.
int64_t bitrate_policy()
{
    // Callers read -1 differently: engine_provider_start_encoders lets it fall in with the
    // adaptive start step, while engine_provider_apply_encoder refuses to work with it.
    EngineCapability *capability = engine_capability_current();
    if (capability == nullptr) return -1;
    CoreLockGuard guard(&capability->lock);
    return capability->bitratePolicy;
}

// The encoder list index of a codec record name, or -1 when there is none.
int64_t codec_name_index(const CoreName *codecName)
{
    // The lookup yields an unsigned index and a flag; folding both into a signed value lets -1
    // stand for "no such codec", so callers must test the sign before they use it as an index.
    uint64_t index = 0;
    return engine_codec_name_index(codecName, &index) ? static_cast<int64_t>(index) : -1;
}

void post_stream_info(uint32_t code, const CoreName &channel, const CoreName &slot, const CoreName &stream)
{
    EngineStreamInfo info;
    // The struct is posted by address and size as one block, so any byte the three names do not
    // cover goes out as zero and not as leftover stack contents.
    std::memset(&info, 0, sizeof(info));
    info.channel = channel;
    info.slot = slot;
    info.stream = stream;
    engine_post_event(code, &info, sizeof(info));
}

// Stops the pipeline first, then gives up the handle and waits until the object is gone. A zero
// handle is a no-op, which lets failure paths call this whether or not creation succeeded. The
// caller must not hold a reference to the same object, since the wait would then be for itself.
void capture_release(uint64_t *handle)
{
    if (*handle == 0) return;
    ravk_pipeline_stop(*handle);
    core_handle_release(pipelines(), *handle);
    // eval_slot_release destroys the device list straight after this call, and the pipeline's
    // config points to that list, so the object has to be gone and not just unreferenced here.
    core_handle_wait_freed(pipelines(), *handle);
    *handle = 0;
}

// Builds and starts a capture object; 0 or -1.
int capture_build_and_start(uint64_t handle, uint64_t audioBitrate, uint64_t videoBitrate)
{
    // One reference spans both calls, so the object cannot be freed between the build and the
    // start.
    RavkProviderRef capture(handle);
    if (capture.get() == nullptr) return -1;
    // Nothing is undone here on failure. The handle stays with the caller: eval_capture_start
    // releases it, engine_provider_start_encoders leaves it in the stream.
    if (ravk_provider_build(capture.get(), audioBitrate, videoBitrate, 0) != 0) return -1;
    return ravk_provider_start(capture.get());
}

// The registry's selected device id, with DEFAULT_DEVICE_ID (nothing
// chosen, or the chosen device went away) resolved to the first device's
// own id: the capture pipeline looks devices up by their own ids only.
// NONE_ID stays as it is (unlike engine_device_selected_handle, this
// rule needs an id, not a device).
void selected_id_resolving_default(RavkDeviceList *list, CoreName *out)
{
    // Without a list, or without a selection to read, the id in *out is not resolved any further.
    if (list == nullptr || ravk_device_list_get_selected(list, out) != 0) return;
    CoreName fallback;
    core_name_format(&fallback, "%s", DEFAULT_DEVICE_ID);
    // Compares the whole fixed-size key. Any id other than the default one, NONE_ID included, is
    // already final and is returned as selected.
    if (std::memcmp(out->key, fallback.key, CORE_NAME_KEY_SIZE) != 0) return;
    const uint64_t handle = ravk_device_list_find(list, out, 0);
    CoreHandleTable *devices = core_handle_tables[CORE_HANDLES_DEVICES];
    const CoreHandleRef<RavkDeviceNode> node(devices, handle);
    // With no device to resolve to, *out keeps DEFAULT_DEVICE_ID; the same holds below when the
    // device has no descriptor or cannot name itself.
    if (!node) return;
    CoreName id;
    RavkSourceDescriptor *desc = ravk_device_node_desc(node.get(), 0);
    if (desc != nullptr && node->ops.get_id != nullptr && node->ops.get_id(desc, &id) == 0) *out = id;
}

// Both halves must be neither 0 nor UINT32_MAX: 30/1 passes, 0/0 and UINT32_MAX/1 do not.
// engine_provider_cap_framerate starts from 0/0, so a cap that was never filled in is not applied.
bool rate_valid(const RavkFraction &rate)
{
    return rate.numerator != 0 && rate.denominator != 0 && rate.numerator != UINT32_MAX &&
           rate.denominator != UINT32_MAX;
}

// The media flags of an evaluation capture by its encoder's output.
uint32_t eval_video_media(uint32_t fourcc)
{
    static const struct {
        char fourcc[5];
        uint32_t codec;
    } k_codecs[] = {{"H264", RAVK_VIDEO_H264}, {"H265", RAVK_VIDEO_H265}, {"VP8X", RAVK_VIDEO_VP8},
                    {"VP9X", RAVK_VIDEO_VP9},  {"MJPG", RAVK_VIDEO_MJPEG}, {"theo", RAVK_VIDEO_THEORA},
                    {"av01", RAVK_VIDEO_AV1}};
    // Raw is the answer for an output that matches no entry. The codes in the table differ from
    // each other, so at most one entry matches and the loop needs no early exit.
    uint32_t codec = RAVK_VIDEO_RAW;
    for (const auto &entry : k_codecs)
        if (core_fourcc(entry.fourcc) == fourcc) codec = entry.codec;
    return ravk_video_codec_id(codec);
}

// Matches exact layout codes, alpha and padding variants alike; anything else, such as I420, gives
// false. engine_eval_video_source uses the answer to choose the layout of its test picture.
bool is_rgb32(uint32_t fourcc)
{
    static constexpr char k_layouts[][5] = {"RGBA", "BGRA", "ARGB", "xRGB", "ABGR", "xBGR", "RGBx", "BGRx"};
    for (const auto &layout : k_layouts)
        if (fourcc == core_fourcc(layout)) return true;
    return false;
}

// Which evaluation medium: its registry and capture in the provider.
struct EvalSlot {
    // Both point at fields of the provider itself, which is what lets audio and video share the
    // release and start code below. Follow them only under provider->lock.
    RavkDeviceList **sources;
    uint64_t *capture;
};

void eval_slot_release(EngineMediaProvider *provider, const EvalSlot &slot)
{
    uint64_t capture;
    RavkDeviceList *sources;
    {
        // Capture and registry are taken out together and the slot is emptied under the lock, so a
        // second caller finds nothing to release. The release itself comes after the lock, because
        // it waits for the pipeline to go.
        CoreLockGuard guard(&provider->lock);
        capture = *slot.capture;
        sources = *slot.sources;
        *slot.capture = 0;
        *slot.sources = nullptr;
    }
    // Capture before registry: the pipeline was configured with a pointer to this list and may use
    // it until it is freed.
    capture_release(&capture);
    ravk_device_list_destroy(&sources);
}

// Makes, builds and starts an evaluation capture and keeps it and its
// registry in the provider; on failure both are undone.
CoreResult eval_capture_start(EngineMediaProvider *provider, const EvalSlot &slot, RavkDeviceList *sources,
                              const RavkProviderConfig *config, uint64_t audioBitrate, uint64_t videoBitrate)
{
    // Takes over sources whatever the outcome: it is kept in the slot on success and destroyed on
    // failure, so the caller must not touch the list afterwards.
    uint64_t capture = ravk_provider_create(config);
    if (capture == 0 || capture_build_and_start(capture, audioBitrate, videoBitrate) != 0) {
        capture_release(&capture);
        ravk_device_list_destroy(&sources);
        return CORE_ERR;
    }
    // The slot is overwritten without a look at what it held, so eval_slot_release must have
    // emptied it first, as both evaluation functions do before they build their list.
    CoreLockGuard guard(&provider->lock);
    *slot.capture = capture;
    *slot.sources = sources;
    return CORE_OK;
}

}  // namespace

// Bit 0x100 wins over the low byte, and the low byte counts only when it is exactly 1. So 0x101
// gives RAVK_STREAM_COPY_DATA, 0x001 and 0x201 give RAVK_STREAM_FLOW_CONTROL, and 0x003 gives 0.
uint32_t engine_capture_mode(uint32_t slotParam)
{
    if (slotParam & 0x100) return RAVK_STREAM_COPY_DATA;
    if ((slotParam & 0xFF) == 1) return RAVK_STREAM_FLOW_CONTROL;
    return 0;
}

// Fills the caller's initialised config in layers: the configured encoder, then the one named by
// the stream, then the device, then the format from the capability. After CORE_ERR the config may
// be half filled and should be dropped, as engine_capture_create does.
CoreResult engine_capture_audio_config(EngineMediaProvider *provider, RavkProviderAudioStream *out,
                                       const CoreName *stream, const CoreName *codecName)
{
    if (provider == nullptr || out == nullptr) return CORE_ERR;
    uint32_t slotParam;
    int64_t codecIndex;
    {
        // The encoder choice changes under the lock from the control thread.
        CoreLockGuard guard(&provider->lock);
        slotParam = provider->config.audioSource.slotParam;
        codecIndex = provider->config.audioSource.codecIndex;
    }
    out->options = engine_capture_mode(slotParam);
    out->devices = provider->audioSources;
    CoreAudioCodecDesc encoder;
    // An index of -1 means no encoder is configured; out->encoder then keeps its initial value
    // unless the codec name supplies one.
    if (codecIndex != -1) {
        if (core_codec_get_audio(codecIndex, ENGINE_CODEC_LIST_ENCODERS, &encoder) != 0)
            return CORE_ERR;
        out->encoder = encoder;
    }
    // Applied second on purpose: a codec record that resolves to an index replaces the configured
    // encoder, and one that does not leaves it in place.
    const int64_t index = codec_name_index(codecName);
    if (index >= 0) {
        if (core_codec_get_audio(index, ENGINE_CODEC_LIST_ENCODERS, &encoder) != 0) return CORE_ERR;
        out->encoder = encoder;
    }
    if (stream != nullptr) out->stream = *stream;
    selected_id_resolving_default(out->devices, &out->device);

    EngineAudioFormat format;
    const uint64_t size = capability_slot_read(ENGINE_SLOT_AUDIO_SEND, &format, sizeof(format));
    // No usable send format is not a failure. The config keeps its initial format, and the bitrate
    // table keeps whatever it held.
    if (size == 0 || size > sizeof(format)) return CORE_OK;
    // Copied as raw bytes, so EngineAudioFormat has to keep the layout of the framework's audio
    // format.
    std::memcpy(&out->format.audio, &format, sizeof(format));
    CoreLockGuard guard(&provider->lock);
    // Each row and step gets the same value, so for audio a change of step changes nothing:
    // engine_provider_apply_encoder finds the value already current and returns CORE_DONE, unless
    // an explicit bitrate was set in between.
    for (auto &row : provider->audioBitrates)
        for (uint64_t &value : row) value = ENGINE_AUDIO_BITRATE;
    return CORE_OK;
}

CoreResult engine_capture_video_config(EngineMediaProvider *provider, RavkProviderVideoStream *out,
                                       const CoreName *stream, const CoreName *codecName)
{
    if (provider == nullptr || out == nullptr) return CORE_ERR;
    uint32_t slotParam;
    int64_t codecIndex;
    {
        // The encoder choice changes under the lock from the control thread.
        CoreLockGuard guard(&provider->lock);
        slotParam = provider->config.videoSource.slotParam;
        codecIndex = provider->config.videoSource.codecIndex;
    }
    out->options = engine_capture_mode(slotParam);
    out->devices = provider->videoSources;
    CoreVideoCodecDesc encoder;
    if (codecIndex != -1) {
        if (core_codec_get_video(codecIndex, ENGINE_CODEC_LIST_ENCODERS, &encoder) != 0)
            return CORE_ERR;
        out->encoder = encoder;
    }
    // As for audio, the stream's codec record overrides the configured index. The encoder must be
    // settled by here, because its output format goes into the bitrate ladders below.
    const int64_t index = codec_name_index(codecName);
    if (index >= 0) {
        if (core_codec_get_video(index, ENGINE_CODEC_LIST_ENCODERS, &encoder) != 0) return CORE_ERR;
        out->encoder = encoder;
    }
    if (stream != nullptr) out->stream = *stream;
    selected_id_resolving_default(out->devices, &out->device);

    CoreVideoMode mode;
    const uint64_t size = capability_slot_read(ENGINE_SLOT_VIDEO_SEND, &mode, sizeof(mode));
    if (size == 0 || size > sizeof(mode)) return CORE_OK;
    out->format.video = mode;
    // Row 0 is the P2P ladder and row 1 the P2M one, the order provider->bitrateRow indexes. Both
    // are worked out in a local first and published in one copy under the lock, so a reader never
    // meets rows from two different modes.
    uint64_t ladders[2][ENGINE_BITRATE_STEPS];
    engine_bitrate_ladder(&mode, ENGINE_BINDER_KIND_P2P, out->encoder.output, ladders[0]);
    engine_bitrate_ladder(&mode, ENGINE_BINDER_KIND_P2M, out->encoder.output, ladders[1]);
    {
        CoreLockGuard guard(&provider->lock);
        std::memcpy(provider->videoBitrates, ladders, sizeof(ladders));
    }
    // Slots 2 and 4 are never filled today; a value there would carry the
    // encoder's profile and coding options.
    uint64_t word = 0;
    const uint64_t profileSize = capability_slot_read(2, &word, sizeof(word));
    if (profileSize != 0 && profileSize <= sizeof(word)) out->format.profile = word;
    // Cleared again so that a value shorter than eight bytes is not mixed with what the slot 2
    // read left behind.
    word = 0;
    const uint64_t optionsSize = capability_slot_read(4, &word, sizeof(word));
    if (optionsSize != 0 && optionsSize <= sizeof(word)) out->format.coding_options = word;
    return CORE_OK;
}

// Returns a handle the caller owns, or 0 when a config part fails, the hook refuses or the
// framework makes no object. The object is neither built nor started yet;
// engine_provider_start_encoders does that.
uint64_t engine_capture_create(EngineMediaProvider *provider, uint32_t mask, const CoreName *audioStream,
                               const CoreName *videoStream, const CoreName *audioCodecName,
                               const CoreName *videoCodecName)
{
    if (provider == nullptr) return 0;
    RavkProviderConfig config;
    ravk_provider_config_init(&config);
    config.media = mask;
    if (mask & RAVK_MEDIA_AUDIO) {
        if (engine_capture_audio_config(provider, &config.audio, audioStream, audioCodecName) != CORE_OK) return 0;
    } else if ((mask & RAVK_MEDIA_MUXED) && !(mask & RAVK_MEDIA_VIDEO)) {
        // Muxing needs something to mux: a muxed mask with neither audio nor video is refused.
        return 0;
    }
    if (mask & RAVK_MEDIA_VIDEO) {
        if (engine_capture_video_config(provider, &config.video, videoStream, videoCodecName) != CORE_OK) return 0;
        config.minimum_rate = {provider->config.captureSourceParams[0], provider->config.captureSourceParams[1]};
        // The interface flips the cursor flags from the command thread.
        CoreLockGuard guard(&provider->lock);
        config.show_cursor = provider->config.showCursor;
        config.show_clicks = provider->config.showClicks;
        // Four words in pairs: size and address of the first buffer, then size and address of the
        // second. The addresses travel as integers, and nothing here copies the memory behind
        // them.
        const uint64_t *params = provider->config.captureParams;
        config.buffer1_size = params[0];
        config.buffer1 = reinterpret_cast<void *>(static_cast<uintptr_t>(params[1]));
        config.buffer2_size = params[2];
        config.buffer2 = reinterpret_cast<void *>(static_cast<uintptr_t>(params[3]));
    }

    // The hook is shown the finished audio and video parts and can veto the capture with any
    // result but CORE_OK. It runs without provider->lock held. The part of a medium that is not in
    // the mask holds just its initial values.
    const EngineCaptureHook hook = provider->config.captureHook;
    if (hook.fn != nullptr && hook.fn(&config.audio, &config.video, hook.user) != CORE_OK) return 0;
    const uint64_t handle = ravk_provider_create(&config);
    if (handle == 0) {
        core_log(CORE_LOG_WARN, "capture", "no capture object for media 0x%08X", mask);
        return 0;
    }
    // Told only once the object exists: the formats describe a capture.
    EngineCaptureFormats formats;
    // The copy starts at the encoder field and is as long as the event's own part, so that part
    // has to mirror the stream config from the encoder onwards. It is taken after the hook, so the
    // event tells what the object was created with.
    std::memcpy(&formats.audio, &config.audio.encoder, sizeof(formats.audio));
    std::memcpy(&formats.video, &config.video.encoder, sizeof(formats.video));
    engine_post_event(ENGINE_EVT_CAPTURE_CREATED, &formats, sizeof(formats));
    return handle;
}

CoreResult engine_provider_create_captures(EngineMediaProvider *provider, EngineProfile *profile)
{
    // A non-zero mediaMask in the profile means one capture shared by its streams; zero means a
    // capture per stream, made from that stream's own media flags. Calling again is harmless for
    // streams that have a capture, as they keep it.
    if (provider == nullptr || profile == nullptr || profile->streams == nullptr) return CORE_ERR;
    CoreStore *streams = profile->streams;
    // mediaMask is read under the registry's lock and then used from the local copy, so the branch
    // and the creation work with the same value.
    core_store_lock(provider->profiles);
    const uint32_t mask = profile->mediaMask;
    core_store_unlock(provider->profiles);

    if (mask != 0) {
        // One object serves every stream of a combined slot. A slot that has
        // one already keeps it: a second would never be released.
        // Audio stream, video stream, and the codec record of each: the
        // encoder indices of the two media are unrelated, so each branch
        // takes the name of the first stream of its own medium.
        CoreName names[4];
        std::memset(names, 0, sizeof(names));
        bool haveAudio = false, haveVideo = false, served = false;
        core_store_for_each<EngineProviderStream>(streams, [&](const EngineProviderStream *stream) {
            if ((stream->mediaFlags & RAVK_MEDIA_AUDIO) && !haveAudio) {
                names[0] = stream->header.key;
                names[2] = stream->codecName;
            }
            if ((stream->mediaFlags & RAVK_MEDIA_VIDEO) && !haveVideo) {
                names[1] = stream->header.key;
                names[3] = stream->codecName;
            }
            // Set only after both tests above, so that the first stream of each medium supplies
            // the names. A stream that carries audio and video supplies all four.
            haveAudio = haveAudio || (stream->mediaFlags & RAVK_MEDIA_AUDIO) != 0;
            haveVideo = haveVideo || (stream->mediaFlags & RAVK_MEDIA_VIDEO) != 0;
            served = served || stream->capture.load() != 0;
        });
        if (served) return CORE_OK;
        uint64_t handle = engine_capture_create(provider, mask, &names[0], &names[1], &names[2], &names[3]);
        if (handle == 0) return CORE_ERR;
        bool stored = false;
        core_store_for_each<EngineProviderStream>(streams, [handle, &stored](EngineProviderStream *stream) {
            uint64_t none = 0;
            // Swaps only where the stream still has no capture. With an audio and a video stream
            // both at 0, both end up with the same handle; a single successful swap is enough for
            // the object to have an owner.
            if (stream->capture.compare_exchange_strong(none, handle)) stored = true;
        });
        // Every stream went meanwhile: nobody would release the object.
        if (!stored) capture_release(&handle);
        return CORE_OK;
    }

    CoreName names[2];
    std::memset(names, 0, sizeof(names));
    bool haveAudio = false, haveVideo = false;
    // The predicate returns true only on failure, which ends the walk, so a stream found here
    // means one could not get its capture. Streams handled before it keep theirs.
    const bool failed = core_store_find_if<EngineProviderStream>(streams, [&](EngineProviderStream *stream) {
        if ((stream->mediaFlags & RAVK_MEDIA_AUDIO) && !haveAudio) {
            names[0] = stream->header.key;
            haveAudio = true;
        }
        if ((stream->mediaFlags & RAVK_MEDIA_VIDEO) && !haveVideo) {
            names[1] = stream->header.key;
            haveVideo = true;
        }
        if (stream->capture.load() != 0) return false;
        // The same codec record is passed for both media; engine_capture_create reads the one or
        // ones that the stream's flags call for.
        uint64_t handle = engine_capture_create(provider, stream->mediaFlags, &names[0], &names[1], &stream->codecName,
                                                &stream->codecName);
        if (handle == 0) return true;
        // Another thread stored one first: that one serves, ours goes.
        uint64_t none = 0;
        if (!stream->capture.compare_exchange_strong(none, handle)) capture_release(&handle);
        return false;
    }).item() != nullptr;
    return failed ? CORE_ERR : CORE_OK;
}

// With both flags the text is "Failed on start audio encoder. Failed on start video encoder.";
// with one flag it is that sentence alone, and with neither no event is posted.
void engine_report_encoder_failure(uint32_t mediaFlags)
{
    EngineMessageText message;
    std::memset(&message, 0, sizeof(message));
    // Counts the characters so far and serves as the write offset. snprintf returns the length it
    // wanted to write, so message.text must hold the longest text: 29 + 2 + 29 + 1 = 61 characters
    // and the terminator.
    size_t used = 0;
    if (mediaFlags & RAVK_MEDIA_AUDIO)
        used += std::snprintf(message.text + used, sizeof(message.text) - used, "Failed on start audio encoder");
    if (mediaFlags & RAVK_MEDIA_VIDEO)
        used += std::snprintf(message.text + used, sizeof(message.text) - used, "%sFailed on start video encoder",
                              used != 0 ? ". " : "");
    if (used == 0) return;
    std::snprintf(message.text + used, sizeof(message.text) - used, ".");
    engine_post_event(ENGINE_EVT_STREAMER_ERROR, &message, sizeof(message));
}

CoreResult engine_provider_start_encoders(EngineMediaProvider *provider, const EngineSendStreamEvent *record)
{
    // A slot or stream that is gone by the time its record is handled is no error: there is
    // nothing left to start, and the answer is CORE_DONE.
    if (provider == nullptr || provider->profiles == nullptr || record == nullptr) return CORE_DONE;
    CoreStoreRef<EngineProfile> profile(provider->profiles, record->slot.key);
    if (profile.get() == nullptr) return CORE_DONE;
    CoreStoreRef<EngineProviderStream> stream(profile.get()->streams, record->stream.key);
    if (stream.get() == nullptr) return CORE_DONE;
    EngineProviderStream *s = stream.get();

    const uint64_t handle = s->capture.load();
    {
        RavkProviderRef capture(handle);
        // A combined slot's object is built by its first stream; the others
        // find it paused or playing.
        if (capture.get() != nullptr && capture.get()->state > RAVK_STATE_STOPPED) return CORE_OK;
    }

    // A positive policy means constant bitrate and has its own start step. Zero and -1 (no
    // capability) both take the adaptive one.
    const int step = bitrate_policy() > 0 ? ENGINE_START_STEP_CONSTANT : ENGINE_START_STEP_ADAPTIVE;
    uint64_t audioBitrate, videoBitrate;
    {
        CoreLockGuard guard(&provider->lock);
        // The tables have two rows; a bitrateRow of 2 or more falls back to row 0 instead of
        // reading past them.
        const uint32_t row = provider->bitrateRow < 2 ? provider->bitrateRow : 0;
        audioBitrate = provider->audioBitrates[row][step];
        videoBitrate = provider->videoBitrates[row][step];
        // Both values are recorded whichever medium this stream carries, since a shared capture is
        // built with both. engine_provider_apply_encoder compares later requests with them.
        provider->currentAudioBitrate = audioBitrate;
        provider->currentVideoBitrate = videoBitrate;
    }
    if (handle != 0 && capture_build_and_start(handle, audioBitrate, videoBitrate) == 0) {
        // Only the call that turns started from 0 to 1 posts the event. The stop task turns it
        // back and posts the stopped event only if it found 1, so a stream that was never
        // announced is not reported as stopped.
        uint32_t idle = 0;
        if (s->started.compare_exchange_strong(idle, 1))
            post_stream_info(ENGINE_EVT_STREAM_STARTED, record->channel, record->slot, record->stream);
        return CORE_OK;
    }
    engine_report_encoder_failure(s->mediaFlags);
    // A missing capture ends up here too. The failure is posted in either case, but it counts as
    // an error for the caller only when the stream carries video; an audio-only stream still
    // returns CORE_OK.
    return (s->mediaFlags & RAVK_MEDIA_VIDEO) ? CORE_ERR : CORE_OK;
}

// Stops and removes one stream. name1 is the key of its profile, name2 its own key and user[0] the
// provider, as engine_provider_drain schedules it. A profile or stream that is already gone still
// leads to the end of the function, where the task leaves the list and the drain is woken.
int engine_provider_stop_task(const CoreName *, uint64_t task, const CoreName *name1, const CoreName *name2,
                              void **user)
{
    auto *provider = static_cast<EngineMediaProvider *>(user[0]);
    if (provider == nullptr || name1 == nullptr || name2 == nullptr) return CORE_ERR;
    int result = CORE_DONE;
    {
        // The references to profile and stream end with this block, before the task leaves the
        // list, so once the drain sees the task gone they no longer keep either alive.
        CoreStoreRef<EngineProfile> profile(provider->profiles, name1->key);
        if (profile.get() == nullptr) {
            result = CORE_ERR;
        } else {
            CoreStore *streams = profile.get()->streams;
            CoreStoreRef<EngineProviderStream> stream(streams, name2->key);
            if (EngineProviderStream *s = stream.get()) {
                const uint64_t capture = s->capture.load();
                if (capture != 0) ravk_pipeline_stop(capture);
                // A fresh key frees the name at once; the stream itself, and
                // with it the capture reference, goes once nobody reads it.
                core_store_remove(streams, name2->key);
                // s can still be used after the removal because the reference above holds it.
                if (s->started.exchange(0) == 1)
                    post_stream_info(ENGINE_EVT_STREAM_STOPPED, s->channel, *name1, *name2);
            }
        }
    }
    // The drain holds this lock from before it schedules a task until the id is in the list, so a
    // task that starts at once waits here and then finds its own id.
    CoreLockGuard guard(&provider->lock);
    auto &tasks = provider->stopTasks;
    for (auto at = tasks.begin(); at != tasks.end(); ++at) {
        if (*at != task) continue;
        tasks.erase(at);
        break;
    }
    // Once the task is off the list the drain checks; a destroy waits for a
    // running task before the event goes.
    core_event_signal(&provider->stopped);
    return result;
}

void engine_provider_drain(EngineMediaProvider *provider)
{
    if (provider == nullptr || provider->profiles == nullptr) return;
    const uint64_t live = engine_provider_live_streams(provider);
    // One share more than there are streams: 3 live streams give (3 + 1) x 2000 = 8000 ms. With
    // none the limit is the fixed 4000 ms, the same as for a single stream.
    const uint64_t limit = live > 0 ? (live + 1) * k_drain_per_stream_ms : k_drain_empty_ms;

    // Ids of this drain's tasks only. provider->stopTasks may hold others, and those must not
    // prolong the wait.
    std::vector<uint64_t> scheduled;
    core_store_for_each<EngineProfile>(provider->profiles, [&](const EngineProfile *profile) {
        core_store_for_each<EngineProviderStream>(profile->streams, [&](const EngineProviderStream *stream) {
            const CoreTaskCallback callback = {engine_provider_stop_task, {provider, nullptr}};
            // The lock is held over the scheduling so that the task, which
            // takes its id out of the list, never runs before it is in.
            CoreLockGuard guard(&provider->lock);
            const uint64_t task = core_executor_schedule(&provider->config.executor, &profile->header.key,
                                                         &stream->header.key, 0, &callback);
            // Leaves the lambda for this stream only. With no task to stop it, the stream keeps
            // the live count above zero, so the drain runs to its limit unless the stream goes
            // some other way.
            if (task == 0) return;
            provider->stopTasks.push_back(task);
            scheduled.push_back(task);
        });
    });
    // A stream leaves the registry before its task posts its stopped event,
    // so the drain is over only once its own tasks have finished too: the
    // broadcast's stopped event must never overtake its streams' events.
    const auto tasks_finished = [&] {
        CoreLockGuard guard(&provider->lock);
        for (const uint64_t task : scheduled)
            if (std::find(provider->stopTasks.begin(), provider->stopTasks.end(), task) != provider->stopTasks.end())
                return false;
        return true;
    };
    if (core_event_wait_until(&provider->stopped, limit, ENGINE_DRAIN_POLL_MS,
                              [&] { return engine_provider_live_streams(provider) == 0 && tasks_finished(); }))
        return;
    // Giving up cancels nothing: tasks that have not finished still hold the pointer to the
    // provider.
    core_log(CORE_LOG_WARN, "capture", "drain gave up with %u streams left", engine_provider_live_streams(provider));
}

CoreResult engine_provider_apply_encoder(EngineMediaProvider *provider, const CoreName *stream, uint64_t bitrate,
                                         int32_t step, int kind)
{
    if (provider == nullptr || stream == nullptr) return CORE_ERR;
    // Three cases: negative (no capability) is an error, zero is adaptive and goes on, and
    // positive is constant bitrate and is refused with a state error.
    const int64_t policy = bitrate_policy();
    if (policy < 0) return CORE_ERR;
    if (policy != 0) return CORE_ERR_STATE;  // constant bitrate: the encoders keep their start values

    // An explicit bitrate wins and step is then not even checked. With bitrate 0 the value comes
    // from the table: step 2 for video in row 1 takes videoBitrates[1][2].
    uint64_t value = bitrate;
    // For any other kind there is no encoder to set; the call then just checks that the provider
    // has a profile.
    bool apply = kind == ENGINE_STREAM_KIND_AUDIO || kind == ENGINE_STREAM_KIND_VIDEO;
    if (bitrate == 0) {
        if (step < 0 || step >= ENGINE_BITRATE_STEPS) return CORE_ERR_INVALID;
        CoreLockGuard guard(&provider->lock);
        const uint32_t row = provider->bitrateRow < 2 ? provider->bitrateRow : 0;
        if (kind == ENGINE_STREAM_KIND_AUDIO) value = provider->audioBitrates[row][step];
        if (kind == ENGINE_STREAM_KIND_VIDEO) value = provider->videoBitrates[row][step];
    }
    if (apply) {
        CoreLockGuard guard(&provider->lock);
        const uint64_t current =
            kind == ENGINE_STREAM_KIND_AUDIO ? provider->currentAudioBitrate : provider->currentVideoBitrate;
        // Already running at this value, so the encoder is left alone. The lock ends with this
        // block and is not held over the framework calls below.
        if (value == current) return CORE_DONE;
    }

    const CoreStoreRef<EngineProfile> profile = kind == ENGINE_STREAM_KIND_AUDIO ? engine_profile_audio_slot(provider)
                                                : kind == ENGINE_STREAM_KIND_VIDEO
                                                    ? engine_profile_video_slot(provider)
                                                    : core_store_first_ref<EngineProfile>(provider->profiles);
    if (!profile) return CORE_ERR;
    if (!apply) return CORE_OK;
    CoreStoreRef<EngineProviderStream> s(profile->streams, stream->key);
    // A stream that is gone gives CORE_OK, and so does an encoder that refuses the value further
    // down; the return value does not prove that the bitrate changed.
    if (s.get() == nullptr) return CORE_OK;
    const uint64_t capture = s.get()->capture.load();
    if (kind == ENGINE_STREAM_KIND_VIDEO && (s.get()->mediaFlags & RAVK_MEDIA_VIDEO)) {
        // A value the encoder did not take is not current: the next request
        // for it tries again.
        if (ravk_provider_set_video_bitrate(capture, value) == 0) {
            CoreLockGuard guard(&provider->lock);
            provider->currentVideoBitrate = value;
        }
    } else if (kind == ENGINE_STREAM_KIND_AUDIO && (s.get()->mediaFlags & RAVK_MEDIA_AUDIO)) {
        if (ravk_provider_set_audio_bitrate(capture, value) == 0) {
            CoreLockGuard guard(&provider->lock);
            provider->currentAudioBitrate = value;
        }
    }
    return CORE_OK;
}

CoreResult engine_provider_cap_framerate(EngineMediaProvider *provider, const CoreName *stream,
                                         const RavkFraction *rate)
{
    if (provider == nullptr || stream == nullptr || rate == nullptr) return CORE_ERR;
    const CoreStoreRef<EngineProfile> profile = engine_profile_video_slot(provider);
    if (!profile) return CORE_ERR;
    CoreStoreRef<EngineProviderStream> s(profile->streams, stream->key);
    if (s.get() == nullptr || !(s.get()->mediaFlags & RAVK_MEDIA_VIDEO)) return CORE_OK;
    // The reference keeps the capture alive while its encoder and rate node are looked at and set.
    RavkProviderRef capture(s.get()->capture.load());
    RavkProvider *object = capture.get();
    // Without a video encoder or a rate node there is nothing to cap yet, which is not an error;
    // the request is not remembered for later.
    if (object == nullptr || object->video_encoder == nullptr || object->live_rate == nullptr) return CORE_OK;
    RavkFraction cap = {0, 0};
    ravk_provider_framerate_cap(object, nullptr, rate, &cap);
    if (rate_valid(cap)) ravk_node_set_max_framerate(object->live_rate, &cap);
    return CORE_OK;
}

// CORE_DONE means the source can take another frame, CORE_ERR_BUSY that one is still in flight,
// and CORE_ERR that there is no such stream or capture.
CoreResult engine_provider_query_stream(EngineMediaProvider *provider, const EngineStreamQuery *request)
{
    if (provider == nullptr || request == nullptr || provider->profiles == nullptr) return CORE_ERR;
    const CoreStoreRef<EngineProfile> profile = request->kind == 0 ? engine_profile_audio_slot(provider)
                                                : request->kind == 1
                                                    ? engine_profile_video_slot(provider)
                                                    : core_store_first_ref<EngineProfile>(provider->profiles);
    if (!profile) return CORE_ERR;
    CoreStoreRef<EngineProviderStream> s(profile->streams, request->stream.key);
    if (s.get() == nullptr) return CORE_ERR;
    RavkProviderRef capture(s.get()->capture.load());
    if (capture.get() == nullptr) return CORE_ERR;
    // Kind 1 looks at the video source; any other kind, including those that took the first
    // profile above, looks at the audio source.
    const RavkNode *source = request->kind == 1 ? capture.get()->video_source : capture.get()->audio_source;
    // Only a source in one-in-flight mode can be busy. With no source, or without that flag, the
    // answer is CORE_DONE however many frames are under way.
    if (source != nullptr && (source->flow_flags & RAVK_FLOW_ONE_IN_FLIGHT) != 0 && source->in_flight.load() > 0)
        return CORE_ERR_BUSY;
    return CORE_DONE;
}

CoreResult engine_eval_audio_source(EngineMediaProvider *provider, int32_t backend, const EngineCaptureAudioPart *part,
                                    const CoreName *stream, const CoreName *codecName, const EngineAudioFormat *format,
                                    const RavkDeviceRecord *appSource)
{
    if (provider == nullptr || part == nullptr || stream == nullptr) return CORE_ERR;
    const int64_t index = codec_name_index(codecName);
    CoreAudioCodecDesc encoder;
    // The descriptor is fetched only to make sure the name is a known encoder; the encoder the
    // capture uses comes from part.
    if (index < 0 || core_codec_get_audio(index, ENGINE_CODEC_LIST_ENCODERS, &encoder) != 0) return CORE_ERR;
    if (format == nullptr && appSource == nullptr) return CORE_ERR;

    const EvalSlot slot = {&provider->evalAudioSources, &provider->evalAudioCapture};
    // Comes after the argument checks, so a bad call leaves a running evaluation alone. From here
    // on the old one is gone, even if the new one fails.
    eval_slot_release(provider, slot);
    RavkProviderConfig config;
    ravk_provider_config_init(&config);
    config.media = ravk_audio_codec_id(part->encoder.output == core_fourcc("opus") ? RAVK_AUDIO_OPUS : RAVK_AUDIO_RAW);
    RavkDeviceList *sources =
        engine_source_list_create(0, nullptr, RAVK_MEDIA_AUDIO, RAVK_CLASS_VIRTUAL | RAVK_CLASS_TEST);
    if (sources == nullptr) return CORE_ERR;

    CoreName id = core_name_of(ENGINE_EVAL_AUDIO_DEVICE);
    int added;
    // An application source wins over the test source when both it and a format are given, and the
    // device selected below is then known by the source's own id.
    if (appSource != nullptr) {
        added = ravk_device_list_add_virtual_audio(sources, 1, 0, appSource);
        id = appSource->id;
    } else {
        RavkAudioFormat testFormat;
        // The length is that of the framework's format, so EngineAudioFormat must be at least as
        // large and laid out the same way.
        std::memcpy(&testFormat, format, sizeof(testFormat));
        added = ravk_device_list_add_audio_test(sources, backend, &id, &testFormat, k_eval_wave, k_eval_frequency);
    }
    // Nothing else owns the list yet, so it is destroyed here. Once eval_capture_start has it,
    // that function does the clean-up.
    if (added != 0 || ravk_device_list_select(sources, &id) != 0) {
        ravk_device_list_destroy(&sources);
        return CORE_ERR;
    }
    config.audio.options = 0;
    config.audio.stream = *stream;
    config.audio.devices = sources;
    config.audio.device = id;
    // Writes from the encoder field onwards for the length of the part, so the part must match the
    // stream config's layout from there.
    std::memcpy(&config.audio.encoder, part, sizeof(*part));
    return eval_capture_start(provider, slot, sources, &config, ENGINE_AUDIO_BITRATE, 0);
}

CoreResult engine_eval_video_source(EngineMediaProvider *provider, int32_t backend, const EngineCaptureVideoPart *part,
                                    const CoreName *stream, const CoreName *codecName, const CoreVideoMode *mode,
                                    const RavkDeviceRecord *appSource)
{
    if (provider == nullptr || part == nullptr || stream == nullptr) return CORE_ERR;
    const int64_t index = codec_name_index(codecName);
    CoreVideoCodecDesc encoder;
    // Unlike in the audio case this descriptor is used further down: its input layout decides the
    // test picture's and its alignment the frame size.
    if (index < 0 || core_codec_get_video(index, ENGINE_CODEC_LIST_ENCODERS, &encoder) != 0) return CORE_ERR;
    if (mode == nullptr && appSource == nullptr) return CORE_ERR;

    const EvalSlot slot = {&provider->evalVideoSources, &provider->evalVideoCapture};
    eval_slot_release(provider, slot);
    RavkProviderConfig config;
    ravk_provider_config_init(&config);
    config.media = eval_video_media(part->encoder.output);
    RavkDeviceList *sources =
        engine_source_list_create(0, nullptr, RAVK_MEDIA_VIDEO, RAVK_CLASS_VIRTUAL | RAVK_CLASS_TEST);
    if (sources == nullptr) return CORE_ERR;

    CoreName id = core_name_of(ENGINE_EVAL_VIDEO_DEVICE);
    int added;
    if (appSource != nullptr) {
        added = ravk_device_list_add_virtual_video(sources, 1, 0, appSource);
        id = appSource->id;
    } else {
        // The test picture always has another layout than the encoder's input: a 32-bit RGB input
        // gets I420, and any other input, NV12 for instance, gets RGBx.
        const uint32_t pixels = is_rgb32(encoder.input) ? core_fourcc("I420") : core_fourcc("RGBx");
        added = ravk_device_list_add_video_test(sources, backend, &id, mode, pixels, k_eval_pattern);
    }
    if (added != 0 || ravk_device_list_select(sources, &id) != 0) {
        ravk_device_list_destroy(&sources);
        return CORE_ERR;
    }
    // The evaluation's worker fills one frame in place between pushes
    // (engine/eval_media.h); a wrapped frame may still wait in the
    // pipeline's queues, read-only, when the next one is written, so the
    // pushed frames are copied.
    config.video.options = appSource != nullptr ? uint32_t{RAVK_STREAM_COPY_DATA} : 0u;
    config.video.stream = *stream;
    config.video.devices = sources;
    config.video.device = id;
    std::memcpy(&config.video.encoder, part, sizeof(*part));
    // The size is aligned to what the encoder accepts after the part has been copied in and before
    // the ladder is worked out, so the bitrate belongs to the size that is really encoded.
    core_video_mode_align(&config.video.format.video, encoder.alignment_width, encoder.alignment_height);
    uint64_t ladder[ENGINE_BITRATE_STEPS];
    engine_bitrate_ladder(&config.video.format.video, ENGINE_BINDER_KIND_P2P, part->encoder.output, ladder);
    // The video evaluation runs at the last step of the P2P ladder; the audio bitrate is 0 because
    // this capture has no audio.
    return eval_capture_start(provider, slot, sources, &config, 0, ladder[ENGINE_BITRATE_STEPS - 1]);
}
