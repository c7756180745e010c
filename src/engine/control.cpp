/*
 * Answers synchronous requests by numeric code: a range check decides whether a code belongs here,
 * then contiguous code blocks go to connection control, device requests or the display's picture
 * controls, and a switch handles the rest. Nothing is kept between calls in this code; state lives
 * in the session, its provider, its display and the current capability. Input records are copied
 * out of the caller's raw bytes before their fields are used. One link runs between requests: the
 * capture parameters stored by one call supply the external buffers of a later frame conversion.
 */
#include "engine/control.h"

#include <algorithm>
#include <cstring>

#include "core/handle.h"
#include "core/log.h"
#include "engine/capability.h"
#include "engine/capture.h"
#include "engine/codes.h"
#include "engine/connection.h"
#include "engine/device_requests.h"
#include "engine/display.h"
#include "engine/picture.h"
#include "engine/provider.h"
#include "engine/records.h"
#include "engine/session.h"
#include "ravelkit/feed.h"

namespace {

constexpr const char *kModule = "control";

// Capacity test only: the length is read as the room available and is not rewritten here, so a
// larger buffer passes and the caller must know the answer's size from the code it sent.
bool output_holds(const void *out, const uint64_t *out_len, uint64_t size)
{
    return out != nullptr && out_len != nullptr && *out_len >= size;
}

// Stores the same four words twice, for the provider if there is one and for the session, whose
// copy rotate_frame reads. The two locks are taken one after the other, never nested. Words 1 and
// 3 are kept as addresses, not as copied data, so the buffers they name must stay valid for as
// long as a conversion may use them.
CoreResult set_capture_params(EngineSession *session, const void *in, uint64_t in_len)
{
    if (in == nullptr || in_len < sizeof(EngineCaptureParams)) return CORE_ERR_INVALID;
    EngineCaptureParams params;
    memcpy(&params, in, sizeof(params));
    if (EngineMediaProvider *provider = session->provider) {
        CoreLockGuard guard(&provider->lock);
        memcpy(provider->config.captureParams, params.words, sizeof(params.words));
    }
    if (session->lock != nullptr) {
        CoreLockGuard guard(session->lock);
        memcpy(session->captureParams, params.words, sizeof(params.words));
    }
    return CORE_OK;
}

// The profile slot of a feed or query medium, held with a reader reference
// on the provider's profiles.
CoreStoreRef<EngineProfile> medium_slot(EngineMediaProvider *provider, uint32_t medium)
{
    // Any medium other than 0 and 1 falls through to the first profile; feed_frames can look a
    // stream up there but has no branch to push it to.
    if (medium == 0) return engine_profile_audio_slot(provider);
    if (medium == 1) return engine_profile_video_slot(provider);
    return core_store_first_ref<EngineProfile>(provider->profiles);
}

// Pushes a caller's sample chain into the capture of one provider stream. CORE_DONE means the slot
// exists but holds no stream under that key; a missing provider, slot, capture or chain gives
// CORE_ERR.
CoreResult feed_frames(EngineSession *session, const void *in, uint64_t in_len, const void *frames)
{
    if (in == nullptr || in_len < sizeof(EngineFeedRequest)) return CORE_ERR_INVALID;
    EngineFeedRequest request;
    memcpy(&request, in, sizeof(request));
    EngineMediaProvider *provider = session->provider;
    if (provider == nullptr) return CORE_ERR;
    const CoreStoreRef<EngineProfile> profile = medium_slot(provider, request.medium);
    if (!profile) return CORE_ERR;
    CoreResult result = CORE_DONE;
    if (const CoreStoreRef<EngineProviderStream> stream(profile->streams, request.stream.key); stream) {
        // Loaded once, so that the zero test and the push below work on the same value even if
        // another thread changes the field between them.
        const uint64_t capture = stream->capture.load();
        // Medium 0 selects the audio branch and 1 the video branch; medium 2, for example, gives
        // 0, which is refused below even when the stream was found.
        const uint32_t branch = request.medium == 0   ? uint32_t(RAVK_FEED_AUDIO)
                                : request.medium == 1 ? uint32_t(RAVK_FEED_VIDEO)
                                                      : 0u;
        if (branch == 0 || capture == 0 || frames == nullptr)
            result = CORE_ERR;
        else
            // The frames end with this request: the push copies them.
            result = ravk_provider_push_request(capture, branch, static_cast<const RavkSample *>(frames)) == 0
                         ? CORE_OK
                         : CORE_ERR;
    }
    return result;
}

CoreResult query_stream(EngineSession *session, const void *in, uint64_t in_len)
{
    if (in == nullptr || in_len < sizeof(EngineStreamQuery)) return CORE_ERR_INVALID;
    if (session->provider == nullptr) return CORE_ERR;
    EngineStreamQuery query;
    memcpy(&query, in, sizeof(query));
    return engine_provider_query_stream(session->provider, &query);
}

// Converts one raw frame and answers with a size and an address, not with the pixels themselves.
// The caller therefore has to use or copy the result before another conversion replaces it.
CoreResult rotate_frame(EngineSession *session, const void *in, uint64_t in_len, void *out, uint64_t *out_len)
{
    if (in == nullptr || in_len < sizeof(EngineConvertRequest) || !output_holds(out, out_len, sizeof(RavkIoVec)))
        return CORE_ERR_INVALID;
    EngineConvertRequest request;
    memcpy(&request, in, sizeof(request));
    if (request.mode != 1) return CORE_ERR;
    if (request.inputSize == nullptr || request.outputSize == nullptr || request.input == nullptr)
        return CORE_ERR_INVALID;
    // The larger depth of the two formats is used: 12 bits on one side and 32 on the other give
    // 32, whichever is the source.
    const uint32_t bpp = std::max(core_frame_bpp(request.sourceFormat), core_frame_bpp(request.destinationFormat));
    RavkIoVec external[2];
    {
        // The lock covers only the copying of both length and address pairs, so a concurrent
        // parameter change cannot mix old and new words. The conversion itself runs after the lock
        // is released.
        CoreLockGuard guard(session->lock);
        external[0] = {session->captureParams[0], reinterpret_cast<void *>(session->captureParams[1])};
        external[1] = {session->captureParams[2], reinterpret_cast<void *>(session->captureParams[3])};
    }
    RavkIoVec answer = {0, nullptr};
    if (ravk_frame_convert(request.sourceFormat, request.destinationFormat, bpp, &request.crop, request.rotation,
                           request.inputSize, request.outputSize, &external[0], &external[1], request.input,
                           &answer) != 0)
        return CORE_ERR;
    memcpy(out, &answer, sizeof(answer));
    return CORE_OK;
}

// The receive direction's format or mode the last negotiation settled.
CoreResult negotiated_value(int slot, void *out, uint64_t *out_len, uint64_t size)
{
    // The output is cleared before the lookup, so a caller that gets CORE_DONE reads zeros rather
    // than stale bytes. The size asked for must fit the 16-byte local buffer.
    if (!output_holds(out, out_len, size)) return CORE_ERR_INVALID;
    memset(out, 0, size);
    EngineCapability *capability = engine_capability_current();
    if (capability == nullptr) return CORE_DONE;
    uint8_t value[16];
    const uint64_t stored = engine_capability_slot_read(capability, slot, value, sizeof(value));
    if (stored == 0 || stored > size) return CORE_DONE;
    memcpy(out, value, size);
    return CORE_OK;
}

CoreResult picture_request(EngineDisplay *display, uint32_t code, const void *in, uint64_t in_len, void *out,
                           uint64_t *out_len)
{
    if (display == nullptr) return CORE_ERR;
    // Without an output pointer or a length the room counts as 0; the setters below likewise pass
    // length 0 for a null input, so a pointer and its length always agree.
    const uint64_t answer = out_len != nullptr && out != nullptr ? *out_len : 0;
    switch (code) {
    case ENGINE_CTL_GET_BRIGHTNESS: return engine_display_get_brightness(display, out, answer);
    case ENGINE_CTL_GET_CONTRAST: return engine_display_get_contrast(display, out, answer);
    case ENGINE_CTL_GET_SATURATION: return engine_display_get_saturation(display, out, answer);
    case ENGINE_CTL_GET_HUE: return engine_display_get_hue(display, out, answer);
    case ENGINE_CTL_SET_BRIGHTNESS: return engine_display_set_brightness(display, in, in != nullptr ? in_len : 0);
    case ENGINE_CTL_SET_CONTRAST: return engine_display_set_contrast(display, in, in != nullptr ? in_len : 0);
    case ENGINE_CTL_SET_SATURATION: return engine_display_set_saturation(display, in, in != nullptr ? in_len : 0);
    case ENGINE_CTL_SET_HUE: return engine_display_set_hue(display, in, in != nullptr ? in_len : 0);
    case ENGINE_CTL_SET_SCALE: return engine_display_set_scale(display, in, in != nullptr ? in_len : 0);
    case ENGINE_CTL_SET_ASPECT: return engine_display_set_aspect(display, in, in != nullptr ? in_len : 0);
    case ENGINE_CTL_SET_WINDOW: return engine_display_set_window(display, in, in != nullptr ? in_len : 0);
    default: return CORE_NOT_MINE;
    }
}

}  // namespace

CoreResult engine_control(EngineSession *session, uint32_t code, const void *in, uint64_t in_len, void *out,
                          uint64_t *out_len)
{
    // Tested before the session, so a foreign code is declined with CORE_NOT_MINE even when the
    // session is null.
    if (code < ENGINE_CTL_FIRST || code > ENGINE_CTL_LAST) return CORE_NOT_MINE;
    if (session == nullptr) return CORE_ERR;
    // The block tests rely on the numeric order of the codes: a new code placed inside one of
    // these ranges is routed there and never reaches the switch.
    if (code >= ENGINE_CTL_VERSION_MISMATCH && code <= ENGINE_CTL_PEER_UNBIND)
        return engine_on_connection_request(session, code, in, in_len, out, out_len);
    if ((code >= ENGINE_CTL_DEVICES_REFRESH && code <= ENGINE_CTL_VIDEO_PREVIEW_STOP) ||
        (code >= ENGINE_CTL_ENCODER_COUNT && code <= ENGINE_CTL_SET_DECODER_DESC))
        return engine_on_device_request(session, code, in, in_len, out, out_len);
    if ((code >= ENGINE_CTL_GET_BRIGHTNESS && code <= ENGINE_CTL_SET_ASPECT) || code == ENGINE_CTL_SET_WINDOW)
        return picture_request(session->display, code, in, in_len, out, out_len);
    switch (code) {
    case ENGINE_CTL_SET_PLAYBACK_PARAMS:
        return engine_display_set_playback_params(session->display, in, in != nullptr ? in_len : 0);
    case ENGINE_CTL_SET_PLAYBACK_OFFSET:
        return engine_display_set_playback_offset(session->display, in, in != nullptr ? in_len : 0);
    case ENGINE_CTL_SET_CAPTURE_PARAMS: return set_capture_params(session, in, in_len);
    case ENGINE_CTL_PUSH_FRAMES:
        // The output pair serves as input here, carrying the samples and their length, so the
        // length pointer must be checked before it is dereferenced.
        if (out_len == nullptr) return CORE_ERR_INVALID;
        if (session->display == nullptr) return CORE_ERR;
        return engine_display_push_frames(session->display, static_cast<const EngineFrameBatch *>(in),
                                          in != nullptr ? in_len : 0, static_cast<const RavkSample *>(out), *out_len);
    case ENGINE_CTL_FEED_FRAMES: return feed_frames(session, in, in_len, out);
    case ENGINE_CTL_QUERY_STREAM: return query_stream(session, in, in_len);
    case ENGINE_CTL_ROTATE_FRAME: return rotate_frame(session, in, in_len, out, out_len);
    case ENGINE_CTL_GET_AUDIO_FORMAT:
        return negotiated_value(ENGINE_SLOT_AUDIO_RECEIVE, out, out_len, sizeof(EngineAudioFormat));
    case ENGINE_CTL_GET_VIDEO_MODE:
        return negotiated_value(ENGINE_SLOT_VIDEO_RECEIVE, out, out_len, sizeof(CoreVideoMode));
    // A code inside the range but without a case is still claimed: it gets CORE_ERR, not
    // CORE_NOT_MINE.
    default:
        core_log(CORE_LOG_DEBUG, kModule, "control request 0x%X has no handler", code);
        return CORE_ERR;
    }
}

CoreResult engine_on_control(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *out_len,
                             void **user)
{
    // Foreign codes are declined before the user array is touched; a null array then becomes a
    // null session, which engine_control answers with CORE_ERR.
    if (code < ENGINE_CTL_FIRST || code > ENGINE_CTL_LAST) return CORE_NOT_MINE;
    return engine_control(static_cast<EngineSession *>(user != nullptr ? user[0] : nullptr), code, in, in_len, out,
                          out_len);
}
