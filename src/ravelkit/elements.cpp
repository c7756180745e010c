/*
 * Turns node types, filter kinds, codec ids and backends into text: role names for graph nodes,
 * GStreamer factory names and the two halves of a caps name. Most answers are string literals
 * found by linear search in constant tables; numbered and Android codec names are composed into
 * the caller's codec descriptor and returned from there, so they last only as long as it does.
 * Codec elements are looked up through ravk_codec_factory_name, because ravk_node_factory_name
 * answers unknown for encoders and decoders. A miss gives a placeholder name, except for the caps
 * names, which give null. The last two functions read feature numbers from a process-wide value
 * list.
 */
#include "ravelkit/elements.h"

#include <gst/gst.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/values.h"
#include "ravelkit/codecs.h"

namespace {

// Placeholder for a factory that is not known; kUnknownNode below is the one for role names.
const char *const kUnknown = RAVK_UNKNOWN_ELEMENT;
const char *const kUnknownNode = "unknown_shield";

struct IdName {
    uint32_t id;
    const char *name;
};

// The array length is deduced from the table's type, so a row can be added without a count to
// update. The first matching row wins. A caller that must tell a miss from a name passes nullptr
// as otherwise.
template <size_t N>
const char *lookup(const IdName (&table)[N], uint32_t id, const char *otherwise = kUnknown)
{
    for (const IdName &row : table)
        if (row.id == id) return row.name;
    return otherwise;
}

// These are separate bits, so one flags word can pass several of the tests at once; the order in
// which a caller applies them then decides the answer.
bool has_audio(RavkMediaFlags flags) { return (flags & RAVK_MEDIA_AUDIO) != 0; }
bool has_video(RavkMediaFlags flags) { return (flags & RAVK_MEDIA_VIDEO) != 0; }
bool is_muxed(RavkMediaFlags flags) { return (flags & RAVK_MEDIA_MUXED) != 0; }

// Node names of the filter and memory-transfer kinds of video filter nodes.
const IdName kVideoFilterNodeNames[] = {
    {RAVK_FILTER_REFORM, "video_reform"},
    {RAVK_FILTER_PADDING, "video_padding"},
    {RAVK_FILTER_SCALE, "video_scale"},
    {RAVK_FILTER_CROP, "video_crop"},
    {RAVK_FILTER_FLIP, "video_flip"},
    {RAVK_FILTER_OVERLAY, "video_overlay"},
    {RAVK_FILTER_SHADER, "video_shader"},
    {RAVK_FILTER_RATE, "video_rate"},
    {RAVK_FILTER_LIVE_RATE, "video_live_rate"},
    {RAVK_FILTER_COLOR_CONVERT, "video_color_convert"},
    {RAVK_FILTER_COLOR_BALANCE, "video_color_balance"},
    {RAVK_FILTER_GL_UPLOAD, "video_glupload"},
    {RAVK_FILTER_GL_DOWNLOAD, "video_gldownload"},
    {RAVK_FILTER_VULKAN_UPLOAD, "video_vulkanupload"},
    {RAVK_FILTER_VULKAN_DOWNLOAD, "video_vulkandownload"},
    {RAVK_FILTER_D3D11_UPLOAD, "video_d3d11upload"},
    {RAVK_FILTER_D3D11_DOWNLOAD, "video_d3d11download"},
};

const IdName kAudioFilterNodeNames[] = {
    {RAVK_FILTER_AUDIO_CONVERT, "audio_convert"},
    {RAVK_FILTER_AUDIO_RESAMPLE, "audio_resample"},
};

// Picks the audio, video or muxed variant of a node name; the audio test
// comes first wherever both bits are set, except for roles with a muxed
// name, which need both.
const char *by_media(RavkMediaFlags flags, const char *muxed, const char *audio, const char *video)
{
    // For a queue, audio and video bits together give "muxed_queue", while the audio bit alone
    // falls through to "audio_queue". The muxed bit itself is not looked at here.
    if (muxed != nullptr && has_audio(flags) && has_video(flags)) return muxed;
    if (has_audio(flags)) return audio;
    if (has_video(flags) && video != nullptr) return video;
    return kUnknownNode;
}

// Audio and video sinks have separate tables, and the media flags choose which one is searched. A
// video sink's kind asked for with the audio bit set is therefore looked up here and not in
// kVideoSinks.
const IdName kAudioSinks[] = {
    {RAVK_SINK_AUTOAUDIO, "autoaudiosink"},   {RAVK_SINK_PULSE, "pulsesink"},
    {RAVK_SINK_PIPEWIRE_AUDIO, "pipewiresink"}, {RAVK_SINK_OSXAUDIO, "osxaudiosink"},
    {RAVK_SINK_OPENSLES, "openslessink"},     {RAVK_SINK_WASAPI, "wasapisink"},
    {RAVK_SINK_WASAPI2, "wasapi2sink"},       {RAVK_SINK_DIRECTSOUND, "directsoundsink"},
};

const IdName kVideoSinks[] = {
    {RAVK_SINK_GLIMAGE, "glimagesinkelement"}, {RAVK_SINK_VULKAN, "vulkansink"},
    {RAVK_SINK_VAAPI, "vaapisink"},            {RAVK_SINK_OSXVIDEO, "osxvideosink"},
    {RAVK_SINK_D3DVIDEO, "d3dvideosink"},      {RAVK_SINK_D3D11VIDEO, "d3d11videosink"},
    {RAVK_SINK_X11_IMAGE, "ximagesink"},       {RAVK_SINK_XV_IMAGE, "xvimagesink"},
    {RAVK_SINK_WAYLAND, "waylandsink"},        {RAVK_SINK_GTKWAYLAND, "gtkwaylandsink"},
    {RAVK_SINK_V4L2, "v4l2sink"},              {RAVK_SINK_TCPCLIENT, "tcpclientsink"},
    {RAVK_SINK_FAKE, "fakesink"},              {RAVK_SINK_AUTOVIDEO, "autovideosink"},
};

const IdName kMuxers[] = {
    {RAVK_CONTAINER_MPEGTS, "mpegtsmux"}, {RAVK_CONTAINER_FLV, "flvmux"},  {RAVK_CONTAINER_MATROSKA, "matroskamux"},
    {RAVK_CONTAINER_WEBM, "webmmux"},     {RAVK_CONTAINER_OGG, "oggmux"},  {RAVK_CONTAINER_WAV, "wavenc"},
};

// WebM is a restricted form of Matroska, so one demuxer serves both, whereas the muxer table needs
// a separate element for each.
const IdName kDemuxers[] = {
    {RAVK_CONTAINER_MPEGTS, "tsdemux"},         {RAVK_CONTAINER_FLV, "flvdemux"},
    {RAVK_CONTAINER_MATROSKA, "matroskademux"}, {RAVK_CONTAINER_WEBM, "matroskademux"},
    {RAVK_CONTAINER_OGG, "oggdemux"},           {RAVK_CONTAINER_WAV, "wavparse"},
};

// Keyed by the parser node's kind, unlike the audio parser, which is chosen from the codec in the
// flags.
const IdName kVideoParsers[] = {
    {RAVK_PARSER_RAWVIDEO, "rawvideoparse"},
    {RAVK_PARSER_H264, "h264parse"},
    {RAVK_PARSER_H265, "h265parse"},
    {RAVK_PARSER_VP9, "vp9parse"},
};

// One row per filter kind; a column per backend that has filters.
struct FilterRow {
    // The key that ravk_filter_factory_name searches by; kFilters has one row for each kind, so
    // the first match is the only one.
    uint32_t kind;
    // The rows of kFilters fill these columns by position, so reordering them here without
    // reordering the rows would hand one backend's elements to another. A null column means that
    // the backend has no element for the kind.
    const char *generic, *gl, *vaapi, *vulkan, *v4l2, *libyuv, *d3d11;
};

// One element may serve several kinds: vaapipostproc appears for scale, flip, colour convert and
// colour balance. A factory name therefore does not tell which kind of filter was asked for.
const FilterRow kFilters[] = {
    {RAVK_FILTER_REFORM, nullptr, "gltransformation", nullptr, nullptr, nullptr, nullptr, "d3d11convert"},
    {RAVK_FILTER_PADDING, "videobox", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {RAVK_FILTER_SCALE, "videoconvertscale", "glcolorscale", "vaapipostproc", nullptr, "v4l2convert", "libyuv",
     "d3d11convert"},
    {RAVK_FILTER_CROP, "videocrop", "glvideomixerelement", nullptr, nullptr, nullptr, "libyuv", nullptr},
    {RAVK_FILTER_FLIP, "videoflip", "glvideoflip", "vaapipostproc", nullptr, nullptr, "libyuv", "d3d11convert"},
    {RAVK_FILTER_OVERLAY, nullptr, "gloverlay", nullptr, nullptr, nullptr, nullptr, nullptr},
    {RAVK_FILTER_SHADER, nullptr, "glshader", nullptr, nullptr, nullptr, nullptr, nullptr},
    {RAVK_FILTER_RATE, "videorate", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {RAVK_FILTER_LIVE_RATE, "liverate", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {RAVK_FILTER_COLOR_CONVERT, "videoconvertscale", "glcolorconvert", "vaapipostproc", "vulkancolorconvert",
     "v4l2convert", "libyuv", "d3d11convert"},
    {RAVK_FILTER_COLOR_BALANCE, "videobalance", "glcolorbalance", "vaapipostproc", nullptr, nullptr, nullptr,
     nullptr},
    {RAVK_FILTER_GL_UPLOAD, nullptr, "glupload", nullptr, nullptr, nullptr, nullptr, nullptr},
    {RAVK_FILTER_GL_DOWNLOAD, nullptr, "gldownload", nullptr, nullptr, nullptr, nullptr, nullptr},
    {RAVK_FILTER_VULKAN_UPLOAD, nullptr, nullptr, nullptr, "vulkanupload", nullptr, nullptr, nullptr},
    {RAVK_FILTER_VULKAN_DOWNLOAD, nullptr, nullptr, nullptr, "vulkandownload", nullptr, nullptr, nullptr},
    {RAVK_FILTER_D3D11_UPLOAD, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "d3d11upload"},
    {RAVK_FILTER_D3D11_DOWNLOAD, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "d3d11download"},
};

// ---- codec elements ---------------------------------------------------------------

// A name to compose into the descriptor ("%s" with the device number or
// the codec name) instead of a static element.
enum Compose { kStatic, kNumbered, kAndroid };

// How name is read depends on compose: a complete factory name for kStatic, a printf format with a
// single %d for kNumbered, and the part before the dash for kAndroid.
struct CodecName {
    uint32_t id;
    const char *name;
    Compose compose;
};

const CodecName kH264Encoders[] = {
    {RAVK_ENC_VTENC_H264_HW, "vtenc_h264_hw", kStatic},
    {RAVK_ENC_VTENC_H264, "vtenc_h264", kStatic},
    {RAVK_ENC_VTENC_H265_HW, "vtenc_h265_hw", kStatic},
    {RAVK_ENC_VTENC_H265, "vtenc_h265", kStatic},
    {RAVK_ENC_AMC_H264, "amcvidenc", kAndroid},
    {RAVK_ENC_MF_H264_DEVICE, "mfh264device%denc", kNumbered},
    {RAVK_ENC_MF_H264, "mfh264enc", kStatic},
    {RAVK_ENC_V4L2_H264, "v4l2h264enc", kStatic},
    {RAVK_ENC_MSDK_H264, "msdkh264enc", kStatic},
    {RAVK_ENC_VAAPI_H264, "vaapih264enc", kStatic},
    {RAVK_ENC_OMX_H264, "omxh264enc", kStatic},
    {RAVK_ENC_OPENH264, "openh264enc", kStatic},
    {RAVK_ENC_X264, "x264enc", kStatic},
};

const CodecName kH265Encoders[] = {
    {RAVK_ENC_VTENC_H265_HW, "vtenc_h265_hw", kStatic},
    {RAVK_ENC_VTENC_H265, "vtenc_h265", kStatic},
    {RAVK_ENC_AMC_H265, "amcvidenc", kAndroid},
    {RAVK_ENC_MF_H265_DEVICE, "mfh265device%denc", kNumbered},
    {RAVK_ENC_MF_H265, "mfh265enc", kStatic},
    {RAVK_ENC_MSDK_H265, "msdkh265enc", kStatic},
    {RAVK_ENC_VAAPI_H265, "vaapih265enc", kStatic},
};

const CodecName kVp8Encoders[] = {
    {RAVK_ENC_AMC_VP8, "amcvidenc", kAndroid},
    {RAVK_ENC_MF_VP8_DEVICE, "mfvp8device%denc", kNumbered},
    {RAVK_ENC_MF_VP8, "mfvp8enc", kStatic},
    {RAVK_ENC_VAAPI_VP8, "vaapivp8enc", kStatic},
    {RAVK_ENC_VP8, "vp8enc", kStatic},
};

const CodecName kVp9Encoders[] = {
    {RAVK_ENC_AMC_VP9, "amcvidenc", kAndroid},
    {RAVK_ENC_MF_VP9_DEVICE, "mfvp9device%denc", kNumbered},
    {RAVK_ENC_MF_VP9, "mfvp9enc", kStatic},
    {RAVK_ENC_VAAPI_VP9, "vaapivp9enc", kStatic},
    {RAVK_ENC_VP9, "vp9enc", kStatic},
};

const CodecName kMjpegEncoders[] = {{RAVK_ENC_JPEG, "jpegenc", kStatic}};

// The VideoToolbox decoders handle both H.264 and H.265, so their two ids appear in this table and
// in the H.265 one. The codec picks the table first, and the id is compared only inside it.
const CodecName kH264Decoders[] = {
    {RAVK_DEC_VTDEC_HW, "vtdec_hw", kStatic},
    {RAVK_DEC_VTDEC, "vtdec", kStatic},
    {RAVK_DEC_AMC_H264, "amcviddec", kAndroid},
    {RAVK_DEC_V4L2_H264, "v4l2h264dec", kStatic},
    {RAVK_DEC_MSDK_H264, "msdkh264dec", kStatic},
    {RAVK_DEC_VAAPI_H264, "vaapih264dec", kStatic},
    {RAVK_DEC_OMX_H264, "omxh264dec", kStatic},
    {RAVK_DEC_OPENH264, "openh264dec", kStatic},
    {RAVK_DEC_AV_H264, "avdec_h264", kStatic},
    {RAVK_DEC_D3D11_H264, "d3d11h264dec", kStatic},
};

const CodecName kH265Decoders[] = {
    {RAVK_DEC_VTDEC_HW, "vtdec_hw", kStatic},
    {RAVK_DEC_VTDEC, "vtdec", kStatic},
    {RAVK_DEC_AMC_H265, "amcviddec", kAndroid},
    {RAVK_DEC_V4L2_H265, "v4l2slh265dec", kStatic},
    {RAVK_DEC_MSDK_H265, "msdkh265dec", kStatic},
    {RAVK_DEC_VAAPI_H265, "vaapih265dec", kStatic},
    {RAVK_DEC_AV_H265, "avdec_h265", kStatic},
    {RAVK_DEC_D3D11_H265, "d3d11h265dec", kStatic},
};

const CodecName kVp8Decoders[] = {
    {RAVK_DEC_AMC_VP8, "amcviddec", kAndroid},
    {RAVK_DEC_VAAPI_VP8, "vaapivp8dec", kStatic},
    {RAVK_DEC_D3D11_VP8, "d3d11vp8dec", kStatic},
    {RAVK_DEC_VP8, "vp8dec", kStatic},
};

const CodecName kVp9Decoders[] = {
    {RAVK_DEC_AMC_VP9, "amcviddec", kAndroid},
    {RAVK_DEC_VAAPI_VP9, "vaapivp9dec", kStatic},
    {RAVK_DEC_D3D11_VP9, "d3d11vp9dec", kStatic},
    {RAVK_DEC_VP9, "vp9dec", kStatic},
};

const CodecName kMjpegDecoders[] = {{RAVK_DEC_JPEG, "jpegdec", kStatic}};

// The id 0 is a filler that is not compared, because these two tables are used with any_id set.
const CodecName kTheoraEncoders[] = {{0, "theoraenc", kStatic}};
const CodecName kTheoraDecoders[] = {{0, "theoradec", kStatic}};

// A view of one of the constant arrays above with its length carried as a value, so that tables of
// different lengths can be returned from one function. It owns nothing.
struct CodecTable {
    const CodecName *rows;
    size_t count;
    bool any_id;  // Theora: one element whatever the id
};

// Takes the count from the array's type, so the pointer and the count cannot disagree.
template <size_t N>
constexpr CodecTable table_of(const CodecName (&rows)[N], bool any_id = false)
{
    return {rows, N, any_id};
}

// A type other than RAVK_NODE_ENCODER is treated as a decoder. That holds because
// ravk_codec_factory_name has turned away the remaining node types before this runs.
CodecTable video_codec_table(uint32_t type, uint32_t codec)
{
    const bool encoder = type == RAVK_NODE_ENCODER;
    switch (codec) {
    case RAVK_VIDEO_H264: return encoder ? table_of(kH264Encoders) : table_of(kH264Decoders);
    case RAVK_VIDEO_H265: return encoder ? table_of(kH265Encoders) : table_of(kH265Decoders);
    case RAVK_VIDEO_VP8: return encoder ? table_of(kVp8Encoders) : table_of(kVp8Decoders);
    case RAVK_VIDEO_VP9: return encoder ? table_of(kVp9Encoders) : table_of(kVp9Decoders);
    case RAVK_VIDEO_MJPEG: return encoder ? table_of(kMjpegEncoders) : table_of(kMjpegDecoders);
    case RAVK_VIDEO_THEORA: return encoder ? table_of(kTheoraEncoders, true) : table_of(kTheoraDecoders, true);
    // With a count of 0 the search loop does not run, and the caller ends at the unknown name
    // without touching the null rows.
    default: return {nullptr, 0, false};  // raw, AV1 and out of range
    }
}

// "<prefix>-<codec name>" into the element-name text when GStreamer has
// that factory, else the fallback.
const char *compose_android(const char *prefix, const char *codec_name, char *element_name, const char *fallback)
{
    // The buffer must hold CORE_CODEC_TEXT_SIZE bytes. Clearing all of it leaves no tail of a
    // longer earlier name behind the new terminator.
    memset(element_name, 0, CORE_CODEC_TEXT_SIZE);
    char composed[CORE_CODEC_TEXT_SIZE];
    // snprintf returns the length the full text needs, not what it stored. "amcvidenc" with codec
    // name "foo" gives "amcvidenc-foo" and 13; a result equal to the buffer size or above means
    // the text was cut.
    const int length = snprintf(composed, sizeof(composed), "%s-%s", prefix, codec_name);
    // A cut name would ask the registry for some other element. Before
    // GStreamer is up there is no registry to ask, and so no factory.
    const bool whole = length > 0 && static_cast<size_t>(length) < sizeof(composed);
    // The factory is fetched only to learn whether it exists. g_autoptr drops the reference on
    // every way out, and the caller gets the name, not the factory.
    g_autoptr(GstElementFactory) factory =
        whole && gst_is_initialized() ? gst_element_factory_find(composed) : nullptr;
    if (factory != nullptr) {
        snprintf(element_name, CORE_CODEC_TEXT_SIZE, "%s", composed);
    } else {
        // The fallback goes into the descriptor as well, so element_name and the returned text
        // agree whether or not the factory was found.
        snprintf(element_name, CORE_CODEC_TEXT_SIZE, "%s", fallback);
    }
    // This is the descriptor's own buffer: the next compose into the same descriptor overwrites
    // it, and a caller that needs the name for longer must copy it.
    return element_name;
}

// Finds the row for the implementation id within the codec's table, then returns or composes its
// name. The descriptor is needed only for composed names, so a static element such as x264enc is
// found with a null head too.
const char *video_codec_factory(uint32_t type, uint32_t id, uint32_t codec, CoreVideoCodecDesc *head)
{
    const CodecTable table = video_codec_table(type, codec);
    for (size_t i = 0; i < table.count; ++i) {
        const CodecName &row = table.rows[i];
        // For Theora the id test is skipped, so the table's single row matches whatever id was
        // passed.
        if (!table.any_id && row.id != id) continue;
        // Each case returns, which ends the search at the first matching row. A new Compose value
        // without a case here would let the loop run on to later rows and end in the unknown name.
        switch (row.compose) {
        case kStatic: return row.name;
        case kNumbered:
            if (head == nullptr) return kUnknown;
            // The row's name is itself the format: "mfh264device%denc" with device number 1
            // becomes "mfh264device1enc". Unlike the Android names, the result is not checked
            // against GStreamer's registry, so the factory may not exist.
            snprintf(head->element_name, sizeof(head->element_name), row.name, head->device_number);
            return head->element_name;
        case kAndroid:
            if (head == nullptr) return kUnknown;
            // When the registry lacks the composed name, the unknown name is returned and also
            // stored in the descriptor.
            return compose_android(row.name, head->codec_name, head->element_name, kUnknown);
        }
    }
    return kUnknown;
}

// Opus is chosen by implementation id, since it has a generic and an Android variant; for the
// other codecs the id is ignored and the codec alone decides.
const char *audio_codec_factory(uint32_t type, uint32_t id, uint32_t codec, CoreAudioCodecDesc *head)
{
    const bool encoder = type == RAVK_NODE_ENCODER;
    if (codec == RAVK_AUDIO_OPUS) {
        const char *generic = encoder ? "opusenc" : "opusdec";
        if (id == (encoder ? RAVK_AENC_OPUS : RAVK_ADEC_OPUS)) return generic;
        // Past this test only the Android Opus id remains; any other id is refused and does not
        // fall back to the generic element.
        if (id != (encoder ? RAVK_AENC_AMC_OPUS : RAVK_ADEC_AMC_OPUS)) return kUnknown;
        // Without a descriptor there is no codec name to compose from and nowhere to write the
        // result, so the generic Opus element is given. The video lookup answers unknown in the
        // same situation.
        if (head == nullptr) return generic;
        // The generic element is also the fallback here: if "amcaudenc-<codec name>" is not
        // registered, the answer is "opusenc".
        return compose_android(encoder ? "amcaudenc" : "amcauddec", head->codec_name, head->element_name, generic);
    }
    static const IdName kEncoders[] = {
        {RAVK_AUDIO_ALAW, "alawenc"},
        {RAVK_AUDIO_MULAW, "mulawenc"},
        {RAVK_AUDIO_VORBIS, "vorbisenc"},
        {RAVK_AUDIO_AAC, "avenc_aac"},
    };
    static const IdName kDecoders[] = {
        {RAVK_AUDIO_ALAW, "alawdec"},
        {RAVK_AUDIO_MULAW, "mulawdec"},
        {RAVK_AUDIO_VORBIS, "vorbisdec"},
        {RAVK_AUDIO_AAC, "avdec_aac"},
    };
    // Raw audio gets the resampler in both directions. Being tested ahead of the backend check, it
    // needs no descriptor even for an encoder.
    if (codec == RAVK_AUDIO_RAW) return "audioresample";
    // Decoders return before head is read, so a null descriptor is fine for them.
    if (!encoder) return lookup(kDecoders, codec);
    // Encoders are only known for the generic backend; decoders take any.
    if (head == nullptr || static_cast<uint32_t>(head->backend) != RAVK_AUDIO_BACKEND_GSTREAMER) return kUnknown;
    return lookup(kEncoders, codec);
}

}  // namespace

// Names a node by its role and media, independent of the GStreamer element behind it. The results
// are string literals that the caller must not free.
const char *ravk_node_role_name(uint32_t type, uint32_t kind, RavkMediaFlags flags)
{
    switch (type) {
    case RAVK_NODE_CAPTURE_SOURCE: return by_media(flags, nullptr, "audio_source_capture", "video_source_capture");
    case RAVK_NODE_BINARY_SOURCE:
        return by_media(flags, "muxed_source_binary", "audio_source_binary", "video_source_binary");
    case RAVK_NODE_TEE: return by_media(flags, nullptr, "audio_tee", "video_tee");
    case RAVK_NODE_QUEUE: return by_media(flags, "muxed_queue", "audio_queue", "video_queue");
    case RAVK_NODE_LIVE_QUEUE: return by_media(flags, "muxed_live_queue", "audio_live_queue", "video_live_queue");
    case RAVK_NODE_FILTER:
        // A filter kind missing from the table gives lookup's default, RAVK_UNKNOWN_ELEMENT;
        // "unknown_shield" is returned only when neither media bit is set.
        if (has_audio(flags)) return lookup(kAudioFilterNodeNames, kind);
        if (has_video(flags)) return lookup(kVideoFilterNodeNames, kind);
        return kUnknownNode;
    case RAVK_NODE_TIMESTAMP: return has_video(flags) ? "video_timestamp" : kUnknownNode;
    case RAVK_NODE_CAPSFILTER: return "capsfilter";
    case RAVK_NODE_ENCODER: return by_media(flags, nullptr, "audio_encoder", "video_encoder");
    case RAVK_NODE_DECODER: return by_media(flags, nullptr, "audio_decoder", "video_decoder");
    case RAVK_NODE_PARSER: return by_media(flags, nullptr, "audio_parser", "video_parser");
    case RAVK_NODE_PAYLOADER: return by_media(flags, nullptr, "audio_payloader", "video_payloader");
    case RAVK_NODE_DEPAYLOADER: return by_media(flags, nullptr, "audio_depayloader", "video_depayloader");
    case RAVK_NODE_MUXER: return "muxer";
    case RAVK_NODE_DEMUXER: return "demuxer";
    case RAVK_NODE_PREVIEW_SINK: return by_media(flags, nullptr, "audio_preview_sink", "video_preview_sink");
    case RAVK_NODE_BINARY_SINK:
        // Here the muxed bit decides, while the queues and the binary source look for the audio
        // and video bits together. Flags with both media bits but no muxed bit give
        // "audio_binary_sink".
        if (is_muxed(flags)) return "binary_sink";
        return by_media(flags, nullptr, "audio_binary_sink", "video_binary_sink");
    case RAVK_NODE_PIPELINE: return "pipeline";
    default: return kUnknownNode;
    }
}

// The meaning of kind follows from type: a filter kind, a video parser or a preview sink.
// source_backend is compared with audio backends only, and video_filter_backend is read only for
// video filters; the other types ignore both.
const char *ravk_node_factory_name(uint32_t type, uint32_t kind, RavkMediaFlags flags, uint32_t source_backend,
                                   uint32_t video_filter_backend)
{
    switch (type) {
    case RAVK_NODE_CAPTURE_SOURCE: {
        // Video capture sources come from the devices' source descriptors.
        if (!has_audio(flags)) return kUnknown;
        static const IdName kAudioCapture[] = {
            {RAVK_AUDIO_BACKEND_WASAPI, "wasapisrc"},
            {RAVK_AUDIO_BACKEND_WASAPI2, "wasapi2src"},
            {RAVK_AUDIO_BACKEND_PULSE, "pulsesrc"},
            {RAVK_AUDIO_BACKEND_PIPEWIRE, "pipewiresrc"},
        };
        return lookup(kAudioCapture, source_backend);
    }
    case RAVK_NODE_BINARY_SOURCE: return "appsrc";
    case RAVK_NODE_TEE: return "tee";
    // The two queue types are different elements and not interchangeable: queue2 can post
    // buffering messages and store data in a file, while queue has the "leaky" property for
    // dropping data when it is full.
    case RAVK_NODE_QUEUE: return "queue2";
    case RAVK_NODE_LIVE_QUEUE: return "queue";
    case RAVK_NODE_FILTER:
        if (has_audio(flags)) {
            // For audio filters the source_backend argument stands for the filter's backend, and
            // only the generic one has elements.
            if (source_backend != RAVK_AUDIO_BACKEND_GSTREAMER) return kUnknown;
            if (kind == RAVK_FILTER_AUDIO_CONVERT) return "audioconvert";
            if (kind == RAVK_FILTER_AUDIO_RESAMPLE) return "audioresample";
            return kUnknown;
        }
        if (has_video(flags)) return ravk_filter_factory_name(kind, video_filter_backend);
        return kUnknown;
    case RAVK_NODE_TIMESTAMP: return has_video(flags) ? "timeoverlay" : kUnknown;
    case RAVK_NODE_CAPSFILTER: return "capsfilter";
    case RAVK_NODE_PARSER:
        // The muxed test must come before the audio one. A muxed stream's flags can carry the
        // audio bit as well, and would otherwise be answered by audio codec instead of by
        // container.
        if (is_muxed(flags)) {
            const uint32_t container = ravk_media_container(flags);
            if (container == RAVK_CONTAINER_MPEGTS) return "tsparse";
            if (container == RAVK_CONTAINER_MATROSKA || container == RAVK_CONTAINER_WEBM) return "matroskaparse";
            return kUnknown;
        }
        if (has_audio(flags)) return ravk_media_audio_codec(flags) == RAVK_AUDIO_OPUS ? "opusparse" : kUnknown;
        if (has_video(flags)) return lookup(kVideoParsers, kind);
        return kUnknown;
    case RAVK_NODE_PAYLOADER:
    case RAVK_NODE_DEPAYLOADER: {
        // Payloading is for video alone: a set audio bit gives the unknown name even when the
        // video codec is VP8 or VP9.
        if (has_audio(flags) || !has_video(flags)) return kUnknown;
        const bool pay = type == RAVK_NODE_PAYLOADER;
        switch (ravk_media_video_codec(flags)) {
        case RAVK_VIDEO_VP8: return pay ? "rtpvp8pay" : "rtpvp8depay";
        case RAVK_VIDEO_VP9: return pay ? "rtpvp9pay" : "rtpvp9depay";
        default: return kUnknown;
        }
    }
    case RAVK_NODE_MUXER: return lookup(kMuxers, ravk_media_container(flags));
    case RAVK_NODE_DEMUXER: return lookup(kDemuxers, ravk_media_container(flags));
    case RAVK_NODE_PREVIEW_SINK:
        if (has_audio(flags)) return lookup(kAudioSinks, kind);
        if (has_video(flags)) return lookup(kVideoSinks, kind);
        return kUnknown;
    case RAVK_NODE_BINARY_SINK: return "appsink";
    case RAVK_NODE_PIPELINE: return "pipeline";
    default: return kUnknown;  // encoders and decoders too
    }
}

// Finds the row by kind, then the column by backend. RAVK_FILTER_CROP with RAVK_BACKEND_GL gives
// "glvideomixerelement"; with RAVK_BACKEND_VAAPI the column is null and the answer is the unknown
// name.
const char *ravk_filter_factory_name(uint32_t kind, uint32_t backend)
{
    for (const FilterRow &row : kFilters) {
        if (row.kind != kind) continue;
        const char *name = nullptr;
        switch (backend) {
        case RAVK_BACKEND_GSTREAMER: name = row.generic; break;
        case RAVK_BACKEND_GL: name = row.gl; break;
        case RAVK_BACKEND_VAAPI: name = row.vaapi; break;
        case RAVK_BACKEND_VULKAN: name = row.vulkan; break;
        case RAVK_BACKEND_V4L2: name = row.v4l2; break;
        case RAVK_BACKEND_LIBYUV: name = row.libyuv; break;
        case RAVK_BACKEND_D3D11: name = row.d3d11; break;
        // A backend without a column leaves name null, and so ends the same way as an empty
        // column.
        default: break;
        }
        return name != nullptr ? name : kUnknown;
    }
    return kUnknown;
}

// The audio bit decides how head is read: it must point to a CoreAudioCodecDesc when that bit is
// set and to a CoreVideoCodecDesc otherwise, and the cast cannot check this. Composed names are
// written into head, so it must be writable and outlive the returned pointer.
const char *ravk_codec_factory_name(uint32_t type, uint32_t implementation_id, RavkMediaFlags flags, void *head)
{
    if (type != RAVK_NODE_ENCODER && type != RAVK_NODE_DECODER) return kUnknown;
    if (has_audio(flags)) {
        const uint32_t codec = ravk_media_audio_codec(flags);
        // This relies on RAVK_AUDIO_RAW being the lowest codec value and RAVK_AUDIO_AAC the
        // highest. A codec numbered above AAC needs this bound raised as well as its table rows.
        // Video has no such test because video_codec_table answers other values with an empty
        // table.
        if (codec < RAVK_AUDIO_RAW || codec > RAVK_AUDIO_AAC) return kUnknown;
        return audio_codec_factory(type, implementation_id, codec, static_cast<CoreAudioCodecDesc *>(head));
    }
    if (has_video(flags))
        return video_codec_factory(type, implementation_id, ravk_media_video_codec(flags),
                                   static_cast<CoreVideoCodecDesc *>(head));
    return kUnknown;
}

// Composes directly from the descriptor's codec_name without consulting the codec tables, so no
// implementation id or media flags are needed. On a miss the unknown name replaces what
// element_name held.
const char *ravk_amc_encoder_name(CoreVideoCodecDesc *head)
{
    if (head == nullptr) return kUnknown;
    return compose_android("amcvidenc", head->codec_name, head->element_name, kUnknown);
}

const char *ravk_amc_decoder_name(CoreVideoCodecDesc *head)
{
    if (head == nullptr) return kUnknown;
    return compose_android("amcviddec", head->codec_name, head->element_name, kUnknown);
}

// The variant counts only for the GStreamer backend; a test variant asked for with
// RAVK_AUDIO_BACKEND_PULSE still gives "pulsesrc".
const char *ravk_audio_source_factory_name(uint32_t backend, uint32_t variant)
{
    // The two source lookups have their own unknown texts and do not return RAVK_UNKNOWN_ELEMENT,
    // which matters to a caller that checks for a miss.
    const char *const unknown = "unknown.audio.plugin";
    switch (backend) {
    case RAVK_AUDIO_BACKEND_GSTREAMER: return variant == RAVK_SOURCE_VARIANT_TEST ? "audiotestsrc" : unknown;
    case RAVK_AUDIO_BACKEND_WASAPI: return "wasapisrc";
    case RAVK_AUDIO_BACKEND_WASAPI2: return "wasapi2src";
    case RAVK_AUDIO_BACKEND_OSX: return "osxaudiosrc";
    case RAVK_AUDIO_BACKEND_PULSE: return "pulsesrc";
    case RAVK_AUDIO_BACKEND_PIPEWIRE: return "pipewiresrc";
    default: return unknown;
    }
}

// Only the GStreamer and Direct3D 11 backends look at the variant; the others have a single source
// element each.
const char *ravk_video_source_factory_name(uint32_t backend, uint32_t variant)
{
    const char *const unknown = "unknown.video.plugin";
    switch (backend) {
    case RAVK_BACKEND_GSTREAMER:
        if (variant == RAVK_SOURCE_VARIANT_APP) return "appsrc";
        return variant == RAVK_SOURCE_VARIANT_TEST ? "videotestsrc" : unknown;
    case RAVK_BACKEND_X11: return "ximagesrc";
    case RAVK_BACKEND_AVF: return "avfvideosrc";
    case RAVK_BACKEND_D3D11:
        if (variant == RAVK_SOURCE_VARIANT_DEVICE) return "d3d11screencapturesrc";
        return variant == RAVK_SOURCE_VARIANT_TEST ? "d3d11testsrc" : unknown;
    case RAVK_BACKEND_D3D9: return "dx9screencapsrc";
    case RAVK_BACKEND_PIPEWIRE: return "pipewiresrc";
    default: return unknown;
    }
}

// The first half of a caps name, with ravk_media_subtype_name giving the second: MJPEG yields
// "image" and "jpeg", so "image/jpeg". Null means that there is no such type. With the audio bit
// set, the codec is not checked here.
const char *ravk_media_type_name(RavkMediaFlags flags)
{
    if (has_audio(flags)) return "audio";
    const uint32_t codec = ravk_media_video_codec(flags);
    if (!has_video(flags) || codec < RAVK_VIDEO_RAW || codec > RAVK_VIDEO_THEORA) return nullptr;
    return codec == RAVK_VIDEO_MJPEG ? "image" : "video";
}

// Goes by the codec fields and not by the media bits. The audio codec is tried first, so flags
// whose audio codec matches a row get the audio subtype even if they describe video too.
const char *ravk_media_subtype_name(RavkMediaFlags flags)
{
    static const IdName kAudio[] = {
        {RAVK_AUDIO_RAW, "x-raw"},      {RAVK_AUDIO_ALAW, "x-alaw"}, {RAVK_AUDIO_MULAW, "x-ulaw"},
        {RAVK_AUDIO_VORBIS, "x-vorbis"}, {RAVK_AUDIO_OPUS, "x-opus"}, {RAVK_AUDIO_AAC, "mpeg"},
    };
    static const IdName kVideo[] = {
        {RAVK_VIDEO_RAW, "x-raw"}, {RAVK_VIDEO_H264, "x-h264"}, {RAVK_VIDEO_H265, "x-h265"},
        {RAVK_VIDEO_VP8, "x-vp8"}, {RAVK_VIDEO_VP9, "x-vp9"},   {RAVK_VIDEO_AV1, "x-av1"},
        {RAVK_VIDEO_MJPEG, "jpeg"}, {RAVK_VIDEO_THEORA, "x-theora"},
    };
    const char *audio = lookup(kAudio, ravk_media_audio_codec(flags), nullptr);
    if (audio != nullptr) return audio;
    return lookup(kVideo, ravk_media_video_codec(flags), nullptr);
}

// Returns the start of the entry as a 32-bit number in host byte order. 0 also stands for a
// missing list, key or entry, so a caller cannot tell a stored 0 from an absent value.
uint32_t ravk_feature_value(const char *key, uint32_t index)
{
    CoreValueList *list = core_process_valuelist(1);
    if (list == nullptr || key == nullptr) return 0;
    // The list copies values out under its lock; a writer may replace the
    // entry with one of another size between asking for the size and the
    // copy, so ask again until the two agree.
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint64_t size = 0;
        // A null buffer with capacity 0 asks only for the size. A negative result or an empty
        // entry ends the search at once, with no retry.
        int found = core_valuelist_get(list, key, index, nullptr, nullptr, 0, &size);
        if (found < 0 || size == 0) return 0;
        std::vector<uint8_t> value(size);
        if (core_valuelist_get(list, key, index, nullptr, value.data(), size, &size) != 0) continue;
        uint32_t first = 0;
        // A shorter entry fills only the leading bytes and the rest stay 0: on a little-endian
        // machine the single byte 5 reads as 5. Of a longer entry only the first four bytes count.
        memcpy(&first, value.data(), size < sizeof(first) ? size : sizeof(first));
        return first;
    }
    // After four failed copies the entry is reported as 0, so a writer that keeps changing it
    // cannot hold the caller here for ever.
    return 0;
}

// Stricter than ravk_feature_value: the entry must be exactly four bytes, and another size gives
// RAVK_VIDEO_FEATURE_NONE instead of a partial number. With the size fixed, a single call is
// enough and no retry is needed.
uint32_t ravk_video_feature(uint32_t index)
{
    CoreValueList *list = core_process_valuelist(1);
    if (list == nullptr) return RAVK_VIDEO_FEATURE_NONE;
    uint32_t value = 0;
    uint64_t size = 0;
    if (core_valuelist_get(list, "frmwrk.vid.ftrs", index, nullptr, &value, sizeof(value), &size) != 0 ||
        size != sizeof(value))
        return RAVK_VIDEO_FEATURE_NONE;
    return value;
}
