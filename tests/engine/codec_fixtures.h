// Codec descriptions of a plain software codec, the engine settings of a
// node with one point-to-point and four broadcast channels, and a session's
// media provider and display settings, as the engine tests and the
// connection fuzz target install them. Kept free of
// GoogleTest so that the fuzz build can include it.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/codec_desc.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/display.h"
#include "engine/offer_tables.h"
#include "engine/provider.h"
#include "engine/session.h"

namespace codec_fixtures {

inline CoreVideoCodecDesc video_codec(uint32_t direction, const char (&codec)[5])
{
    CoreVideoCodecDesc d;
    engine_video_codec_desc_empty(&d);
    d.direction = direction;
    d.acceleration = RAVK_ACCEL_SOFTWARE;
    d.codec_class = RAVK_CODEC_CLASS_PORTABLE;
    d.input = direction == ENGINE_CODEC_LIST_ENCODERS ? core_fourcc("NV12") : core_fourcc(codec);
    d.output = direction == ENGINE_CODEC_LIST_ENCODERS ? core_fourcc(codec) : core_fourcc("NV12");
    d.minimum_mode = CoreVideoMode{64, 64, 1, 1};
    d.maximum_mode = CoreVideoMode{3840, 2160, 60, 1};
    d.alignment_width = 16;
    d.alignment_height = 16;
    if (core_fourcc(codec) == core_fourcc("H264")) {
        // Two profile levels and the shared coding option, as a real
        // H.264 codec states them.
        d.profile_set = 4 | 16;
        d.coding_options = 2;
    }
    return d;
}

inline CoreAudioCodecDesc audio_codec(uint32_t direction, const char (&codec)[5])
{
    CoreAudioCodecDesc d;
    engine_audio_codec_desc_empty(&d);
    d.direction = direction;
    d.acceleration = RAVK_ACCEL_SOFTWARE;
    d.input = direction == ENGINE_CODEC_LIST_ENCODERS ? core_fourcc("lpcm") : core_fourcc(codec);
    d.output = direction == ENGINE_CODEC_LIST_ENCODERS ? core_fourcc(codec) : core_fourcc("lpcm");
    d.minimum_format = RavkAudioFormat{8000, 1, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {0, 0, 0}};
    d.maximum_format = RavkAudioFormat{48000, 2, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {0, 0, 0}};
    return d;
}

// What engine_capability_create takes for that node.
inline EngineConfig capability_config()
{
    EngineConfig config;
    memset(&config, 0, sizeof config);
    config.p2pClass = 1;
    config.videoSizeClass = 2;
    config.p2pChannelCount = 1;
    config.p2mChannelCount = 4;
    config.audioSink.slotParam = 2;
    config.videoSink.slotParam = 2;
    config.rateControlOption = 1;
    return config;
}

// The provider of a session with parameters `p`, on the default executor
// and pool.
inline EngineProviderConfig provider_config(const EngineSessionParams &p)
{
    EngineProviderConfig pc;
    memset(&pc, 0, sizeof pc);
    pc.sendRoles = p.sendRoles;
    pc.audioSource = p.audioSource;
    pc.audioSinkParam = p.audioSink.slotParam;
    pc.videoSource = p.videoSource;
    pc.videoSinkParam = p.videoSink.slotParam;
    pc.captureSourceParams[0] = pc.captureSourceParams[1] = 1;
    pc.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    pc.pool = core_name_of(CORE_DEFAULT_POOL);
    return pc;
}

// The display of a session with parameters `p`, on the default executor
// and pool.
inline EngineDisplayConfig display_config(const EngineSessionParams &p)
{
    EngineDisplayConfig dc;
    memset(&dc, 0, sizeof dc);
    dc.receiveRoles = p.receiveRoles;
    dc.audioSink = {p.audioSink.codecIndex, p.audioSink.deviceClass, p.audioSink.deviceId};
    dc.videoSink = {p.videoSink.codecIndex, p.videoSink.deviceClass, p.videoSink.deviceId};
    dc.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    dc.pool = core_name_of(CORE_DEFAULT_POOL);
    return dc;
}

}  // namespace codec_fixtures
