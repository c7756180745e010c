/*
 * Turns each media call into one zeroed fixed-size record, sends it over the engine's control
 * channel and reduces the reply to a count, a text, an id, a mode or 0 and -1. A gate is tested
 * first, then control_request does the exchange and judges both the result and the length of the
 * reply. Exposing the window and publishing a profile field take another road: they post engine
 * commands. The name readers and the mode list send nothing. The only state kept between calls is
 * the channel's name, built once.
 */
#include "services/media.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/notify.h"
#include "core/pool.h"
#include "engine/codes.h"
#include "engine/control.h"
#include "engine/device_requests.h"
#include "engine/devices.h"
#include "engine/display.h"
#include "engine/engine.h"
#include "engine/evaluation.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/picture.h"
#include "engine/session.h"

namespace {

// The channel's name is made here rather than read from the session: the
// session may be destroyed by an engine stop while a request is on its way,
// and the channel's removal already waits for callers that are inside it.
const CoreName &control_channel()
{
    // A local static is built on the first call, under the language's own lock, so callers on
    // several threads may race here. The returned reference stays good for later calls.
    static const CoreName name = core_name_of(ENGINE_CONTROL_SERVICE);
    return name;
}

// Holds only for the moment of the test: the engine may stop right afterwards, so an open gate
// does not promise that the request succeeds.
bool node_gate() { return engine_node_running() != nullptr; }

// The session is only compared with null, never read through, because a stop on another thread may
// destroy it.
bool session_gate() { return engine_session_current() != nullptr && engine_node_running() != nullptr; }

// One control request; `answer` (of `answerSize` bytes) is null for the
// requests without an answer. True when the engine answered 0 or more and
// said nothing of an answer shorter than the record.
bool control_request(uint32_t code, const void *request, uint64_t requestSize, void *answer = nullptr,
                     uint64_t answerSize = 0)
{
    // Goes in as the room available and is read back as the length of the reply. For a 16-byte
    // record, a reply length of 8 fails the last check and one of 16 passes.
    uint64_t answerLength = answerSize;
    const CoreResult result =
        core_notify(&control_channel(), code, request, requestSize, answer, answer != nullptr ? &answerLength : nullptr);
    // Only negative results are failures; a positive one counts as success just like 0.
    if (result < 0) return false;
    return answer == nullptr || answerLength >= answerSize;
}

// A count answer's number: the request is the media word alone.
uint64_t count_request(uint32_t code, uint32_t media)
{
    // Cleared first, and a failure also gives 0, so callers cannot tell "none" from "could not
    // ask".
    EngineDeviceCount answer;
    memset(&answer, 0, sizeof(answer));
    if (!control_request(code, &media, sizeof(media), &answer, sizeof(answer))) return 0;
    return answer.count;
}

// Common body of the four picture setters, which differ only in the request code. Clearing the
// record before the value is set keeps leftover stack bytes from reaching the engine in fields not
// named here.
int32_t colour_balance(uint32_t code, const RavkColorBalanceValue &value)
{
    if (!session_gate()) return -1;
    EngineColorBalanceRequest request;
    memset(&request, 0, sizeof(request));
    request.value = value;
    return control_request(code, &request, sizeof(request)) ? 0 : -1;
}

// Expects a block that is already zero, since only the tag, the length and the used bytes are
// written. No terminator is added, so readers must go by the length. The cut counts bytes: a text
// of 1500 becomes 1024, and a multi-byte character at the edge may be split.
void fill_text(EngineAppSourceText *block, const std::string &text)
{
    block->tag = 1;
    block->length = std::min<uint64_t>(text.size(), ENGINE_DEVICE_TEXT_SIZE);
    memcpy(block->text, text.data(), block->length);
}

CoreVideoMode core_mode(const PkVideoMode &mode)
{
    CoreVideoMode out;
    // This compares sizes only. The bytes are copied as they are, so the order and types of the
    // fields must be kept equal in both types as well.
    static_assert(sizeof(out) == sizeof(mode), "a PkVideoMode is a CoreVideoMode");
    memcpy(&out, &mode, sizeof(out));
    return out;
}

}  // namespace

// ---- name readers -----------------------------------------------------------------------

int32_t pk_binder_channel_kind(const PkXID &name)
{
    const CoreName parsed = name.toName();
    // The two patterns are tried in turn, and a name that fits neither falls through to the last
    // return.
    if (engine_p2p_binder_index(&parsed) != ENGINE_BINDER_INDEX_NONE) return PK_CHANNEL_P2P;
    if (engine_p2m_binder_index(&parsed) != ENGINE_BINDER_INDEX_NONE) return PK_CHANNEL_P2M;
    return PK_CHANNEL_NONE;
}

int32_t pk_binder_channel_index(const PkXID &name, int32_t kind)
{
    const CoreName parsed = name.toName();
    // The engine's own "no index" value is passed on unconverted, so it has to stay equal to
    // PK_CHANNEL_INDEX_NONE for callers to recognise a name of the wrong kind.
    if (kind == PK_CHANNEL_P2P) return engine_p2p_binder_index(&parsed);
    if (kind == PK_CHANNEL_P2M) return engine_p2m_binder_index(&parsed);
    return PK_CHANNEL_INDEX_NONE;
}

int32_t pk_stream_name_kind(const PkXID &name)
{
    const CoreName parsed = name.toName();
    return engine_stream_name_kind_either(&parsed);
}

// ---- playback window and application-fed source -----------------------------------------

void pk_media_set_view_window(const uint64_t (&words)[2], uint64_t handle, const RavkRectangle &rect)
{
    if (!session_gate()) return;
    EnginePlaybackParams params;
    memset(&params, 0, sizeof(params));
    params.reserved[0] = words[0];
    params.reserved[1] = words[1];
    params.window = handle;
    params.renderRectangle = rect;
    // The result is dropped: the caller does not learn of a closed gate or a refused window.
    control_request(ENGINE_CTL_SET_PLAYBACK_PARAMS, &params, sizeof(params));
}

void pk_media_expose()
{
    // Needs only an engine context, not the session gate, because this is a posted command without
    // payload instead of a control request.
    if (engine_context_current() != nullptr) engine_post_command(ENGINE_CMD_EXPOSE, nullptr, 0);
}

int32_t pk_media_add_video_source(const PkXID &id, const std::string &name, const std::string &description,
                                  const PkVideoMode &mode1, const PkVideoMode &mode2, const PkVideoMode &mode3)
{
    if (!session_gate()) return -1;
    EngineAppVideoSource source;
    memset(&source, 0, sizeof(source));
    source.target = ENGINE_APP_TARGET_SECOND;
    source.deviceIndex = -1;
    source.deviceId = id.toName();
    // Four bytes per pixel: red, green, blue and one unused. The feeding side has to deliver its
    // pictures in this layout.
    source.formatCode = core_fourcc("RGBx");
    // Relies on the memset above, as fill_text leaves the rest of each block untouched.
    fill_text(&source.name, name);
    fill_text(&source.description, description);
    source.backend = 1;
    source.mode1 = core_mode(mode1);
    source.mode2 = core_mode(mode2);
    source.mode3 = core_mode(mode3);
    return control_request(ENGINE_CTL_ADD_VIDEO_DEVICE, &source, sizeof(source)) ? 0 : -1;
}

// ---- capture devices ----------------------------------------------------------------------

uint64_t pk_media_device_count(uint32_t kind)
{
    // Listing needs only a running node, so devices can be shown before an engine session exists.
    if (!node_gate()) return 0;
    return count_request(ENGINE_CTL_SOURCE_COUNT, kind);
}

std::string pk_media_device_name(uint32_t kind, int32_t index)
{
    if (!node_gate()) return std::string();
    const EngineDeviceRequest request = {kind, index};
    EngineDeviceName answer;
    memset(&answer, 0, sizeof(answer));
    if (!control_request(ENGINE_CTL_SOURCE_NAME, &request, sizeof(request), &answer, sizeof(answer)))
        return std::string();
    // The length comes from the other side of the channel: it never reaches
    // past the text area.
    const uint64_t length = std::min<uint64_t>(answer.length, sizeof(answer.text));
    // Built from pointer and length, so the text area needs no terminating zero.
    return std::string(answer.text, static_cast<size_t>(length));
}

PkXID pk_media_device_id(uint32_t kind, int32_t index)
{
    if (!node_gate()) return PkXID::fromText(NONE_ID);
    const EngineDeviceRequest request = {kind, index};
    EngineDeviceInfo answer;
    memset(&answer, 0, sizeof(answer));
    if (!control_request(ENGINE_CTL_SOURCE_INFO, &request, sizeof(request), &answer, sizeof(answer)))
        return PkXID::fromText(NONE_ID);
    return PkXID(answer.id);
}

PkXID pk_media_current_device_id(uint32_t kind)
{
    if (!node_gate()) return PkXID::fromText(NONE_ID);
    EngineDeviceSelection answer;
    memset(&answer, 0, sizeof(answer));
    // The request is the bare media word; the full selection record is used only for the answer.
    if (!control_request(ENGINE_CTL_SOURCE_SELECTED_ID, &kind, sizeof(kind), &answer, sizeof(answer)))
        return PkXID::fromText(NONE_ID);
    return PkXID(answer.id);
}

uint64_t pk_media_device_property_count(const PkXID &id)
{
    if (!node_gate()) return 0;
    EngineDeviceSelection request;
    memset(&request, 0, sizeof(request));
    // Modes are asked for video sources only, so the medium is fixed here and is not a parameter.
    request.media = PK_MEDIA_VIDEO;
    request.id = id.toName();
    EngineDeviceCount answer;
    memset(&answer, 0, sizeof(answer));
    if (!control_request(ENGINE_CTL_DEVICE_MODE_COUNT, &request, sizeof(request), &answer, sizeof(answer))) return 0;
    return answer.count;
}

PkVideoMode pk_media_device_property(const PkXID &id, uint32_t index)
{
    // Every failure path returns this zeroed mode, so a width of 0 tells the caller that nothing
    // was read.
    PkVideoMode mode = {};
    if (!node_gate()) return mode;
    EngineDeviceModeRequest request;
    memset(&request, 0, sizeof(request));
    request.media = PK_MEDIA_VIDEO;
    request.modeIndex = index;
    request.id = id.toName();
    EngineDeviceProperty answer;
    memset(&answer, 0, sizeof(answer));
    answer.media = PK_MEDIA_VIDEO;
    answer.id = request.id;
    if (!control_request(ENGINE_CTL_DEVICE_MODE, &request, sizeof(request), &answer, sizeof(answer))) return mode;
    // A shorter value leaves the rest of the mode zero, as the area was.
    memcpy(&mode, answer.value, sizeof(mode));
    return mode;
}

// ---- device, picture and codec changes -------------------------------------------------------

int32_t pk_media_set_device_property(const PkXID &id, const PkVideoMode &mode)
{
    if (!session_gate()) return -1;
    EngineDeviceProperty request;
    memset(&request, 0, sizeof(request));
    request.media = PK_MEDIA_VIDEO;
    request.id = id.toName();
    memcpy(request.value, &mode, sizeof(mode));
    // The value area is raw bytes, so this length tells the engine how much of it is filled.
    request.valueLength = sizeof(mode);
    return control_request(ENGINE_CTL_SET_DEVICE_MODE, &request, sizeof(request)) ? 0 : -1;
}

int32_t pk_media_set_brightness(const RavkColorBalanceValue &value)
{
    return colour_balance(ENGINE_CTL_SET_BRIGHTNESS, value);
}

int32_t pk_media_set_contrast(const RavkColorBalanceValue &value)
{
    return colour_balance(ENGINE_CTL_SET_CONTRAST, value);
}

int32_t pk_media_set_saturation(const RavkColorBalanceValue &value)
{
    return colour_balance(ENGINE_CTL_SET_SATURATION, value);
}

int32_t pk_media_set_hue(const RavkColorBalanceValue &value) { return colour_balance(ENGINE_CTL_SET_HUE, value); }

int32_t pk_media_set_force_aspect_ratio(bool on)
{
    if (!session_gate()) return -1;
    EngineAspectRequest request;
    memset(&request, 0, sizeof(request));
    request.force = on ? 1 : 0;
    return control_request(ENGINE_CTL_SET_ASPECT, &request, sizeof(request)) ? 0 : -1;
}

uint64_t pk_media_encoder_count(uint32_t kind)
{
    if (!session_gate()) return 0;
    return count_request(ENGINE_CTL_ENCODER_COUNT, kind);
}

uint64_t pk_media_usable_encoder_count(uint32_t kind)
{
    if (!session_gate()) return 0;
    return count_request(ENGINE_CTL_USABLE_ENCODER_COUNT, kind);
}

PkCodecDescPair pk_media_encoder_info(uint32_t kind, int32_t index)
{
    // Both failure paths return this default-built pair, so it must stay untouched until the
    // request has succeeded.
    PkCodecDescPair pair;
    if (!session_gate()) return pair;
    const EngineCodecSelection request = {kind, index};
    EngineCodecEntry answer;
    memset(&answer, 0, sizeof(answer));
    answer.index = -1;
    if (!control_request(ENGINE_CTL_GET_ENCODER_DESC, &request, sizeof(request), &answer, sizeof(answer)))
        return pair;
    // Both halves are converted whatever the kind; the one that does not belong to it comes out of
    // the zeroed part of the answer.
    pair.audio = PkAudioCodecDesc(answer.audio);
    pair.video = PkVideoCodecDesc(answer.video);
    return pair;
}

int32_t pk_media_set_encoder_info(const PkCodecDescPair &pair, int32_t index)
{
    if (!session_gate()) return -1;
    EngineCodecEntry request;
    memset(&request, 0, sizeof(request));
    request.index = index;
    // Only the video half is sent. The audio part of the record stays zero and pair.audio is
    // ignored.
    request.video = pair.video;
    return control_request(ENGINE_CTL_SET_ENCODER_DESC, &request, sizeof(request)) ? 0 : -1;
}

uint64_t pk_media_video_decoder_count()
{
    if (!session_gate()) return 0;
    return count_request(ENGINE_CTL_DECODER_COUNT, PK_MEDIA_VIDEO);
}

// ---- others -------------------------------------------------------------------------------------

std::vector<PkVideoMode> pk_evaluation_mode_list()
{
    // Asked twice: the first call, without a buffer, gives the number of modes, and the second
    // fills a vector of that size. Both calls must see the same list.
    std::vector<CoreVideoMode> modes(engine_eval_modes(nullptr, 0));
    engine_eval_modes(modes.data(), modes.size());
    std::vector<PkVideoMode> out;
    out.reserve(modes.size());
    // Copied by position, so the order has to follow PkVideoMode: 256x144 at 30/1 becomes {256,
    // 144, 30, 1}.
    for (const CoreVideoMode &mode : modes) out.push_back({mode.width, mode.height, mode.rate_num, mode.rate_den});
    return out;
}

uint64_t pk_node_field_publish(const PkXID &field, const void *value, uint64_t length)
{
    EngineNode *node = engine_node_running();
    if (node == nullptr) return 0;
    // A null value publishes an empty property, whatever length the caller passed.
    const uint64_t valueLength = value != nullptr ? length : 0;
    // Without this test a huge length would wrap the sum below to a small size, and the copy would
    // run past the end of the record.
    if (valueLength > std::numeric_limits<uint64_t>::max() - sizeof(EngineNodeProperty)) return 0;
    const uint64_t size = sizeof(EngineNodeProperty) + valueLength;
    void *record = core_pool_alloc(node->pool, size);
    if (record == nullptr) return 0;
    EngineNodeProperty header;
    memset(&header, 0, sizeof(header));
    header.name = field.toName();
    header.length = valueLength;
    memcpy(record, &header, sizeof(header));
    // The value follows the header directly. An empty one is skipped because memcpy must not be
    // given a null source, even for 0 bytes.
    if (valueLength != 0) memcpy(static_cast<uint8_t *>(record) + sizeof(header), value, valueLength);
    // Stays 0 when the context is gone, which callers read as "not published".
    uint64_t sequence = 0;
    if (engine_context_current() != nullptr) sequence = engine_post_command(ENGINE_CMD_NODE_PROPERTY, record, size);
    // Runs whether or not the command was posted: the record belongs to this function throughout
    // and goes back to the pool it came from.
    core_pool_free(node->pool, &record);
    return sequence;
}
