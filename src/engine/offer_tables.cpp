/*
 * Builds the table of stream records that a node offers to a peer. Plain records describe each
 * medium sent or received, and codec records describe single entries of the base runtime's encoder
 * and decoder lists. The calls build on each other: engine_default_codecs picks one codec per
 * direction and medium, engine_offer_table_counts gives the size for the table,
 * engine_plain_records_fill writes the front of it, and engine_codec_records_add continues from
 * the first free slot. Nothing is kept here between calls. Capabilities, defaults and table belong
 * to the caller, and a codec's list index is what ties its record, its stream name and the
 * defaults together.
 */
#include "engine/offer_tables.h"

#include <cstring>
#include <type_traits>

#include "core/values.h"
#include "engine/codec_ids.h"
#include "engine/names.h"

namespace {

constexpr uint32_t k_hardware_class = RAVK_CODEC_CLASS_PLATFORM;
// Consulted only for video descriptors of the class above whose acceleration does not already say
// hardware. The values are matched against the low 32 bits of the descriptor's backend.
constexpr uint64_t k_hardware_backends[] = {15, 16, 17, 19};

// Codec records point at the first plain record of their medium.
constexpr uint32_t k_audio_stream_number = 0;
constexpr uint32_t k_video_stream_number = ENGINE_STREAM_BIAS_VIDEO;

// An audio plain record's byte 1 when its codec is none or unknown.
constexpr uint32_t k_audio_codec_unknown = 0xFF;

// One shared bit between the mode and the role mask is enough: mode 1 against roles 3 gives 1,
// mode 2 against roles 1 gives 0. The test for receiving is separate, so a mode can do both, one
// or neither.
bool sends(uint32_t mode, const EngineLocalCaps *caps)
{
    return (mode & caps->sendRoles) != 0;
}

bool receives(uint32_t mode, const EngineLocalCaps *caps)
{
    return (mode & caps->receiveRoles) != 0;
}

// Compares raw bytes, so every field has to match exactly; there is no tolerance for nearly equal
// formats.
bool audio_formats_equal(const RavkAudioFormat &a, const RavkAudioFormat &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The descriptor formats and the engine's format share their 12 bytes.
EngineAudioFormat engine_format(const RavkAudioFormat &f)
{
    // The assert compares sizes only. The copy also relies on both types keeping the same field
    // order, so a change to one has to be made in the other.
    static_assert(sizeof(RavkAudioFormat) == sizeof(EngineAudioFormat), "the two audio formats share a layout");
    EngineAudioFormat out;
    memcpy(&out, &f, sizeof out);
    return out;
}

// The evaluation's result wins over the registered limit once it is whole.
const RavkAudioFormat &audio_max(const CoreAudioCodecDesc &d)
{
    // The result is a reference into the descriptor, so it must not outlive it. A partly filled
    // evaluation counts as none, and the registered limit is returned whole; fields of the two are
    // not mixed.
    return core_audio_format_complete(&d.evaluated_maximum) ? d.evaluated_maximum : d.maximum_format;
}

const RavkAudioFormat &audio_min(const CoreAudioCodecDesc &d)
{
    return core_audio_format_complete(&d.evaluated_minimum) ? d.evaluated_minimum : d.minimum_format;
}

const CoreVideoMode &video_max(const CoreVideoCodecDesc &d)
{
    return core_video_mode_complete(&d.evaluated_maximum) ? d.evaluated_maximum : d.maximum_mode;
}

const CoreVideoMode &video_min(const CoreVideoCodecDesc &d)
{
    return core_video_mode_complete(&d.evaluated_minimum) ? d.evaluated_minimum : d.minimum_mode;
}

// Feature sets A and B: a non-zero evaluated value overrides the registered one.
int64_t features_a(const CoreVideoCodecDesc &d)
{
    // Zero doubles as "not evaluated", so an evaluation that came out as 0 leaves the registered
    // set in force. The cast only fits the value to the signed 64-bit property that add_single
    // writes.
    return static_cast<int64_t>(d.evaluated_profile_set != 0 ? d.evaluated_profile_set : d.profile_set);
}

int64_t features_b(const CoreVideoCodecDesc &d)
{
    return static_cast<int64_t>(d.evaluated_coding_options != 0 ? d.evaluated_coding_options : d.coding_options);
}

// An encoder is known by the codec it gives, a decoder by the codec it takes.
uint32_t codec_fourcc(uint32_t list, uint32_t input, uint32_t output)
{
    // An encoder entry that takes PCM and gives Opus is therefore an Opus codec, and so is the
    // decoder that takes Opus and gives PCM. Any list value other than the encoders' reads the
    // input, so callers that accept a list from outside test it with valid_list first.
    return list == ENGINE_CODEC_LIST_ENCODERS ? output : input;
}

uint32_t audio_codec_fourcc(const CoreAudioCodecDesc &d)
{
    return codec_fourcc(d.direction, d.input, d.output);
}

uint32_t video_codec_fourcc(const CoreVideoCodecDesc &d)
{
    return codec_fourcc(d.direction, d.input, d.output);
}

bool valid_list(uint32_t list)
{
    return list == ENGINE_CODEC_LIST_ENCODERS || list == ENGINE_CODEC_LIST_DECODERS;
}

// Byte 1 of a plain audio record: AAC has several FourCCs.
uint32_t plain_audio_codec_index(uint32_t fourcc)
{
    // The loop walks the index range, so the audio codec constants from PCM to AAC must stay
    // consecutive. The AAC variants are tried only after it: "aacp" matches no index by itself and
    // is reported as plain AAC.
    for (uint32_t i = ENGINE_AUDIO_CODEC_PCM; i <= ENGINE_AUDIO_CODEC_AAC; ++i)
        if (engine_audio_fourcc(i) == fourcc) return i;
    constexpr uint32_t aacVariants[] = {core_fourcc("aacp"), core_fourcc("aacs"), core_fourcc("aacl"),
                                        core_fourcc("aace"), core_fourcc("aacf"), core_fourcc("aacg"),
                                        core_fourcc("aach")};
    for (uint32_t aac : aacVariants)
        if (aac == fourcc) return ENGINE_AUDIO_CODEC_AAC;
    return k_audio_codec_unknown;
}

// Byte 2 of a video codec record: only the seven codec FourCCs, 0 for the rest.
uint32_t codec_record_video_index(uint32_t fourcc)
{
    // Relies on the video codec constants from H264 to AV1 being consecutive. Plain video records
    // do not come through here; they use engine_video_codec_from_fourcc.
    for (uint32_t i = ENGINE_VIDEO_CODEC_H264; i <= ENGINE_VIDEO_CODEC_AV1; ++i)
        if (engine_video_fourcc(i) == fourcc) return i;
    return 0;
}

// The stream kind a sink parameter gives a record's role word: 1 and 2 as
// they are, anything else 3.
uint32_t stream_kind_of_sink(uint32_t sinkParam)
{
    // The result is never 0, so a role word with a direction also has a kind. A sink parameter of
    // 0 or 7, for example, gives 3, which has the bits of both 1 and 2.
    return (sinkParam == 1 || sinkParam == 2) ? sinkParam : 3;
}

// Lets the list walks below be written once for audio and video. Each specialisation must offer
// the same static functions; get turns the registry's 0 for success into true, and fourcc goes by
// the list being walked, not by the descriptor's own direction.
template <typename Desc>
struct CodecList;

template <>
struct CodecList<CoreAudioCodecDesc> {
    static uint32_t count(uint32_t list) { return core_codec_entry_count_audio(list); }
    static bool get(uint32_t i, uint32_t list, CoreAudioCodecDesc *d) { return core_codec_get_audio(i, list, d) == 0; }
    static bool hardware(const CoreAudioCodecDesc &d) { return engine_audio_codec_is_hardware(&d); }
    static bool acceptable(const CoreAudioCodecDesc &d) { return engine_audio_codec_is_acceptable(&d); }
    static uint32_t wanted(uint32_t index) { return engine_audio_fourcc(index); }
    static uint32_t fourcc(const CoreAudioCodecDesc &d, uint32_t list) { return codec_fourcc(list, d.input, d.output); }
};

template <>
struct CodecList<CoreVideoCodecDesc> {
    static uint32_t count(uint32_t list) { return core_codec_entry_count_video(list); }
    static bool get(uint32_t i, uint32_t list, CoreVideoCodecDesc *d) { return core_codec_get_video(i, list, d) == 0; }
    static bool hardware(const CoreVideoCodecDesc &d) { return engine_video_codec_is_hardware(&d); }
    static bool acceptable(const CoreVideoCodecDesc &d) { return engine_video_codec_is_acceptable(&d); }
    static uint32_t wanted(uint32_t index) { return engine_video_fourcc(index); }
    static uint32_t fourcc(const CoreVideoCodecDesc &d, uint32_t list) { return codec_fourcc(list, d.input, d.output); }
};

// Returns the list index of the chosen entry and copies its descriptor to *out, or returns -1 and
// leaves *out alone. The first acceptable entry with the wanted codec wins; failing that, the
// first acceptable entry of any codec. With acceptable entries 3 and 5 and only 5 giving the
// wanted codec the answer is 5; if neither gives it, 3.
template <typename Desc>
int default_codec(uint32_t list, uint32_t codecIndex, int hardwareOnly, Desc *out)
{
    using L = CodecList<Desc>;
    if (out == nullptr || !valid_list(list)) return -1;
    const uint32_t wanted = L::wanted(codecIndex);
    const uint32_t count = L::count(list);
    int first = -1;
    Desc firstDesc;
    Desc d;
    for (uint32_t i = 0; i < count; ++i) {
        // Entries that cannot be read or are not acceptable are passed over, but they still use up
        // an index, so the returned number is a position in the full list.
        if (!L::get(i, list, &d) || !L::acceptable(d)) continue;
        if (hardwareOnly && !L::hardware(d)) continue;
        if (codecIndex == ENGINE_CODEC_ANY || L::fourcc(d, list) == wanted) {
            *out = d;
            return static_cast<int>(i);
        }
        // Remembered as the fallback, with its descriptor, because d is overwritten by the next
        // entry.
        if (first < 0) {
            first = static_cast<int>(i);
            firstDesc = d;
        }
    }
    if (first >= 0) *out = firstDesc;
    return first;
}

// Hardware first: among hardware descriptors the wanted codec or any; only
// without any acceptable hardware descriptor the same over all of them.
template <typename Desc>
int32_t pick_default(uint32_t list, uint32_t codecIndex, Desc *out)
{
    // Since the first pass already falls back to any codec, hardware outranks the codec asked for:
    // with a software entry of the wanted codec at 2 and a hardware entry of another codec at 4,
    // the result is 4. The second pass runs only when the first returns -1.
    int index = default_codec(list, codecIndex, 1, out);
    if (index < 0) index = default_codec(list, codecIndex, 0, out);
    return index;
}

// Adds to *count without resetting it, so one counter can run over several lists. The test is
// looser than the acceptable test used when records are written: every acceptable entry has an
// acceleration other than none, but not the reverse. The sum is thus an upper bound for an
// unchanged list.
template <typename Desc>
void count_usable(uint32_t list, uint64_t *count)
{
    using L = CodecList<Desc>;
    const uint32_t entries = L::count(list);
    Desc d;
    for (uint32_t i = 0; i < entries; ++i)
        if (L::get(i, list, &d) && d.acceleration != RAVK_ACCEL_NONE) ++*count;
}

// Writes the codec records of one list from *position on; the position
// advances past every record that would have been written, so a full table
// simply stops taking them. CORE_ERR when the list cannot be read.
template <typename Desc>
CoreResult add_list_records(uint32_t list, int32_t preferredIndex, const EngineMediaDesc *desc,
                            EngineStreamTable *table, uint64_t *position)
{
    using L = CodecList<Desc>;
    const uint32_t count = L::count(list);
    Desc d;
    for (uint32_t i = 0; i < count; ++i) {
        // Unlike the counting and default searches, which skip an unreadable entry, writing stops
        // here with an error. Records already written stay in the table.
        if (!L::get(i, list, &d)) return CORE_ERR;
        if (!L::acceptable(d)) continue;
        // A full table is not an error; the remaining entries of the list are left out.
        if (*position >= table->count) return CORE_OK;
        // The slot is taken before it is filled. Slot and list index drift apart as entries are
        // skipped: from position 4, with entry 0 not acceptable, entry 1 goes to slot 4 and entry
        // 2 to slot 5, while their stream names carry 1 and 2.
        EngineStreamRecord *record = &table->records[(*position)++];
        // Compares list indices, so a preferred index of -1 marks no record.
        const int preferred = static_cast<int32_t>(i) == preferredIndex;
        CoreResult result;
        if constexpr (std::is_same_v<Desc, CoreAudioCodecDesc>)
            result = engine_codec_record_from_audio(record, desc, &d, static_cast<int32_t>(i), preferred,
                                                    L::hardware(d));
        else
            result = engine_codec_record_from_video(record, desc, &d, static_cast<int32_t>(i), preferred,
                                                    L::hardware(d));
        if (result != CORE_OK) return result;
    }
    return CORE_OK;
}

// The property list is initialised after the zeroing, because the memset covers it too.
void clear_record(EngineStreamRecord *record)
{
    memset(record, 0, sizeof(*record));
    engine_props_init(&record->props);
}

// Wipes the whole record, so media flags, stream name and properties have to be set after this
// call. The slot name of a codec record stays zero.
void begin_codec_record(EngineStreamRecord *record, const EngineMediaDesc *desc, uint32_t direction, int preferred,
                        int hardware)
{
    clear_record(record);
    record->channel = desc->channel;
    record->roleWord = (direction == ENGINE_CODEC_LIST_ENCODERS ? ENGINE_ROLE_ENCODER : ENGINE_ROLE_DECODER) |
                       (preferred ? ENGINE_ROLE_PREFERRED : 0u) | (hardware ? ENGINE_ROLE_HARDWARE : 0u);
}

// The value returned by each add is the index handed to the next one; the fill functions below
// thread it through as `at`.
int add_audio(EngineProps *props, const EngineAudioFormat &f, int kind, int index)
{
    return engine_props_add_audio(props, &f, sizeof f, kind, index);
}

int add_mode(EngineProps *props, const CoreVideoMode &m, int kind, int index)
{
    return engine_props_add_video(props, &m, sizeof m, kind, index);
}

int add_single(EngineProps *props, int64_t value, int kind, int index)
{
    // The numeric order of the property kinds decides which list kind is used: from
    // ENGINE_PROPS_RECEIVE_FORMAT up it is added as audio, below that as video. A new single-value
    // kind must be numbered on the matching side.
    if (kind >= ENGINE_PROPS_RECEIVE_FORMAT) return engine_props_add_audio(props, &value, sizeof value, kind, index);
    return engine_props_add_video(props, &value, sizeof value, kind, index);
}

int add_alignment(EngineProps *props, const CoreVideoCodecDesc &d, int kind, int index)
{
    // Width comes first, then height, as two 32-bit values in one 8-byte property.
    const uint32_t steps[2] = {d.alignment_width, d.alignment_height};
    return engine_props_add_video(props, steps, sizeof steps, kind, index);
}

// Adds the sending properties before the receiving ones, starting after whatever the record
// already holds. With both directions active the record carries both groups. If there is no
// default codec, the empty descriptor set by engine_default_codecs yields an all-zero maximum
// format, and the property is added all the same.
void fill_audio_props(EngineStreamRecord *record, bool sending, bool receiving, const EngineLocalCaps *caps,
                      const EngineDefaultCodecs *defaults)
{
    EngineProps *props = &record->props;
    int at = engine_props_count(props);
    if (sending) {
        at = add_audio(props, caps->sendAudioFormat, ENGINE_PROPS_SEND_FORMAT, at);
        at = add_audio(props, engine_format(audio_max(defaults->audioEncoder)), ENGINE_PROPS_ENCODER_MAX_FORMAT, at);
        at = add_single(props, caps->audioEncodeScore, ENGINE_PROPS_AUDIO_ENCODE_SCORE, at);
    }
    if (receiving) {
        at = add_audio(props, caps->receiveAudioFormat, ENGINE_PROPS_RECEIVE_FORMAT, at);
        at = add_audio(props, engine_format(audio_max(defaults->audioDecoder)), ENGINE_PROPS_DECODER_MAX_FORMAT, at);
        add_single(props, caps->audioDecodeScore, ENGINE_PROPS_AUDIO_DECODE_SCORE, at);
    }
}

void fill_video_props(EngineStreamRecord *record, bool sending, bool receiving, const EngineLocalCaps *caps,
                      const EngineDefaultCodecs *defaults)
{
    EngineProps *props = &record->props;
    int at = engine_props_count(props);
    if (sending) {
        // The display mode is the only optional property here. When it is incomplete, the send
        // mode takes the index it would have had, so readers must go by kind and not by position.
        if (core_video_mode_complete(&caps->displayVideoMode))
            at = add_mode(props, caps->displayVideoMode, ENGINE_PROPS_DISPLAY_MODE, at);
        at = add_mode(props, caps->sendVideoMode, ENGINE_PROPS_SEND_MODE, at);
        at = add_mode(props, video_max(defaults->videoEncoder), ENGINE_PROPS_ENCODER_MAX_MODE, at);
        at = add_alignment(props, defaults->videoEncoder, ENGINE_PROPS_ENCODER_ALIGN, at);
        at = add_single(props, caps->videoEncodeScore, ENGINE_PROPS_VIDEO_ENCODE_SCORE, at);
    }
    if (receiving) {
        at = add_mode(props, caps->receiveVideoMode, ENGINE_PROPS_RECEIVE_MODE, at);
        at = add_mode(props, video_max(defaults->videoDecoder), ENGINE_PROPS_DECODER_MAX_MODE, at);
        at = add_alignment(props, defaults->videoDecoder, ENGINE_PROPS_DECODER_ALIGN, at);
        add_single(props, caps->videoDecodeScore, ENGINE_PROPS_VIDEO_DECODE_SCORE, at);
    }
}

}  // namespace

bool engine_audio_codec_is_hardware(const CoreAudioCodecDesc *desc)
{
    return desc != nullptr && desc->acceleration == RAVK_ACCEL_HARDWARE;
}

// Accepts either an explicit hardware acceleration or a platform-class codec with one of the
// listed backends. Audio has only the first test.
bool engine_video_codec_is_hardware(const CoreVideoCodecDesc *desc)
{
    if (desc == nullptr) return false;
    if (desc->acceleration == RAVK_ACCEL_HARDWARE) return true;
    if (desc->codec_class != k_hardware_class) return false;
    // Only the low half identifies the backend: 0x100000010 is compared as 0x10, that is 16, and
    // matches.
    const uint64_t backend = desc->backend & 0xFFFFFFFFu;
    for (uint64_t b : k_hardware_backends)
        if (backend == b) return true;
    return false;
}

// Rejects entries without acceleration and those whose evaluation came down to one single format.
// Both evaluated limits must be complete for that, so an entry that has not been evaluated, or
// only in part, passes.
bool engine_audio_codec_is_acceptable(const CoreAudioCodecDesc *desc)
{
    if (desc == nullptr || desc->acceleration == RAVK_ACCEL_NONE) return false;
    const bool pinned = core_audio_format_complete(&desc->evaluated_minimum) &&
                        core_audio_format_complete(&desc->evaluated_maximum) &&
                        audio_formats_equal(desc->evaluated_minimum, desc->evaluated_maximum);
    return !pinned;
}

bool engine_video_codec_is_acceptable(const CoreVideoCodecDesc *desc)
{
    return desc != nullptr && desc->acceleration != RAVK_ACCEL_NONE && core_video_desc_modes_differ(desc) != 0;
}

// Zero alone would not say "no codec", so both FourCCs and the device number are set after the
// memset. engine_plain_record_fill reads these FourCCs when no default was found.
void engine_audio_codec_desc_empty(CoreAudioCodecDesc *desc)
{
    memset(desc, 0, sizeof(*desc));
    desc->input = ENGINE_FOURCC_NONE;
    desc->output = ENGINE_FOURCC_NONE;
    desc->device_number = -1;
}

void engine_video_codec_desc_empty(CoreVideoCodecDesc *desc)
{
    memset(desc, 0, sizeof(*desc));
    desc->input = ENGINE_FOURCC_NONE;
    desc->output = ENGINE_FOURCC_NONE;
    desc->device_number = -1;
}

int engine_default_audio_codec(uint32_t list, uint32_t codecIndex, int hardwareOnly, CoreAudioCodecDesc *desc)
{
    return default_codec(list, codecIndex, hardwareOnly, desc);
}

int engine_default_video_codec(uint32_t list, uint32_t codecIndex, int hardwareOnly, CoreVideoCodecDesc *desc)
{
    return default_codec(list, codecIndex, hardwareOnly, desc);
}

// Picks up to four defaults, asking for Opus and H264. CORE_OK does not mean that a codec was
// found: a direction or medium that is not wanted, or has no acceptable entry, keeps index -1,
// which the caller has to check.
CoreResult engine_default_codecs(uint32_t mode, uint32_t sendRoles, uint32_t audioSend, uint32_t videoSend,
                                 uint32_t receiveRoles, uint32_t audioReceive, uint32_t videoReceive,
                                 EngineDefaultCodecs *out)
{
    if (out == nullptr) return CORE_ERR_INVALID;
    // All four are emptied before any search because a failed search leaves its descriptor
    // untouched; otherwise index -1 could sit beside stale contents.
    engine_audio_codec_desc_empty(&out->audioEncoder);
    engine_video_codec_desc_empty(&out->videoEncoder);
    engine_audio_codec_desc_empty(&out->audioDecoder);
    engine_video_codec_desc_empty(&out->videoDecoder);
    out->audioEncoderIndex = out->videoEncoderIndex = out->audioDecoderIndex = out->videoDecoderIndex = -1;
    const bool sending = (mode & sendRoles) != 0;
    const bool receiving = (mode & receiveRoles) != 0;
    if (sending && audioSend)
        out->audioEncoderIndex = pick_default(ENGINE_CODEC_LIST_ENCODERS, ENGINE_AUDIO_CODEC_OPUS, &out->audioEncoder);
    if (sending && videoSend)
        out->videoEncoderIndex = pick_default(ENGINE_CODEC_LIST_ENCODERS, ENGINE_VIDEO_CODEC_H264, &out->videoEncoder);
    if (receiving && audioReceive)
        out->audioDecoderIndex = pick_default(ENGINE_CODEC_LIST_DECODERS, ENGINE_AUDIO_CODEC_OPUS, &out->audioDecoder);
    if (receiving && videoReceive)
        out->videoDecoderIndex = pick_default(ENGINE_CODEC_LIST_DECODERS, ENGINE_VIDEO_CODEC_H264, &out->videoDecoder);
    return CORE_OK;
}

// Gives the number of plain records for each part and the size the whole table needs. The send and
// receive counts are the ones engine_plain_records_fill expects, and their sum is the first free
// slot for the codec records.
CoreResult engine_offer_table_counts(uint32_t mode, const EngineLocalCaps *caps, int p2m, EngineOfferCounts *out)
{
    if (caps == nullptr || out == nullptr) return CORE_ERR_INVALID;
    *out = EngineOfferCounts{};
    const bool sending = sends(mode, caps);
    const bool receiving = receives(mode, caps);
    if (sending) out->send = (caps->audioSend != 0) + (caps->videoSend != 0);
    if (receiving) out->receive = (caps->audioReceive != 0) + (caps->videoReceive != 0);
    // Having nothing to send or receive is an error, not an empty offer; *out is all zero by then.
    if (out->send + out->receive == 0) return CORE_ERR;

    uint64_t codecs = 0;
    // A p2m offer has at most one encoder record per sent medium, so the encoder lists are not
    // walked.
    if (sending && p2m) {
        codecs += out->send;
    } else if (sending) {
        if (caps->audioSend) count_usable<CoreAudioCodecDesc>(ENGINE_CODEC_LIST_ENCODERS, &codecs);
        if (caps->videoSend) count_usable<CoreVideoCodecDesc>(ENGINE_CODEC_LIST_ENCODERS, &codecs);
    }
    if (receiving) {
        if (caps->audioReceive) count_usable<CoreAudioCodecDesc>(ENGINE_CODEC_LIST_DECODERS, &codecs);
        if (caps->videoReceive) count_usable<CoreVideoCodecDesc>(ENGINE_CODEC_LIST_DECODERS, &codecs);
    }
    // With audio and video both ways, 3 and 2 usable encoders and 4 and 1 usable decoders, send is
    // 2, receive is 2, codecs is 10 and the total is 14. It is a ceiling: fewer codec records may
    // be written.
    out->total = out->send + out->receive + codecs;
    return CORE_OK;
}

// Works in two passes: the first clears the slots and gives each its medium, the second names and
// fills them medium by medium. The bounds check subtracts instead of adding the two counts, since
// their sum could wrap around and pass. After an error in the second pass the table is partly
// filled.
CoreResult engine_plain_records_fill(const EngineCapability *capability, uint32_t mode, const EngineMediaDesc *desc,
                                     const EngineLocalCaps *caps, const EngineDefaultCodecs *defaults,
                                     uint64_t sendCount, uint64_t receiveCount, int p2m, int combined,
                                     EngineStreamTable *table)
{
    if (capability == nullptr || desc == nullptr || caps == nullptr || defaults == nullptr || table == nullptr)
        return CORE_ERR;
    // The caller sized the table; counts that do not fit it would have the
    // records written past its end.
    if (sendCount > table->count || receiveCount > table->count - sendCount) return CORE_ERR;

    // Media of each part in table order: audio, then video.
    const uint64_t parts[2][2] = {
        {caps->audioSend ? ENGINE_MEDIA_AUDIO : 0u, caps->videoSend ? ENGINE_MEDIA_VIDEO : 0u},
        {caps->audioReceive ? ENGINE_MEDIA_AUDIO : 0u, caps->videoReceive ? ENGINE_MEDIA_VIDEO : 0u},
    };
    const uint64_t partCounts[2] = {sendCount, receiveCount};
    uint64_t at = 0;
    for (int part = 0; part < 2; ++part) {
        uint64_t filled = 0;
        for (uint64_t medium : parts[part]) {
            // Audio is taken first, so a count of 1 with both media enabled yields the audio
            // record. A count of 0 skips the part even if its media are enabled.
            if (medium == 0 || filled == partCounts[part]) continue;
            clear_record(&table->records[at + filled]);
            table->records[at + filled].mediaFlags = static_cast<uint32_t>(medium);
            ++filled;
        }
        if (filled != partCounts[part]) return CORE_ERR;  // a record without a medium
        at += partCounts[part];
    }

    // The index runs on from the send part into the receive part, which keeps stream names of one
    // medium apart. With records audio, video, audio, video, slots 0 and 2 get audio indices 0 and
    // 1, slots 1 and 3 video indices 0 and 1.
    uint32_t indices[2] = {0, 0};  // running index per medium
    for (uint32_t medium : {ENGINE_MEDIA_AUDIO, ENGINE_MEDIA_VIDEO}) {
        // In combined mode both media carry the same slot name.
        const char *slotName = combined                        ? ENGINE_SLOT_NAME_COMBINED
                               : medium == ENGINE_MEDIA_AUDIO ? ENGINE_SLOT_NAME_AUDIO
                                                              : ENGINE_SLOT_NAME_VIDEO;
        uint32_t &index = indices[medium == ENGINE_MEDIA_VIDEO];
        for (uint64_t i = 0; i < at; ++i) {
            EngineStreamRecord *record = &table->records[i];
            // The exact comparison works because the first pass stored the bare medium bit.
            // engine_plain_record_fill adds the codec byte only once the record's turn has come.
            if (record->mediaFlags != medium) continue;
            record->channel = desc->channel;
            core_name_format(&record->slot, "%s", slotName);
            CoreResult result = engine_plain_record_fill(capability, mode, desc, p2m, caps, defaults, index++, record);
            if (result != CORE_OK) return result;
        }
    }
    return CORE_OK;
}

// Expects a record whose media flags already hold its medium and whose property list is
// initialised; channel and slot are left as they are. Directions come from the mode and
// capabilities alone, so records of the send and the receive part get the same role bits when both
// directions are active.
CoreResult engine_plain_record_fill(const EngineCapability *capability, uint32_t mode, const EngineMediaDesc *desc,
                                    int p2m, const EngineLocalCaps *caps, const EngineDefaultCodecs *defaults,
                                    uint32_t index, EngineStreamRecord *record)
{
    if (capability == nullptr || desc == nullptr || caps == nullptr || defaults == nullptr || record == nullptr)
        return CORE_ERR;
    // Audio wins if both medium bits are set.
    const bool audio = (record->mediaFlags & ENGINE_MEDIA_AUDIO) != 0;
    const bool video = !audio && (record->mediaFlags & ENGINE_MEDIA_VIDEO) != 0;
    if (!audio && !video) return CORE_ERR;
    if (engine_stream_name_make(&record->streamName, p2m ? 1 : 0, audio ? 0 : 1, index) == nullptr) return CORE_ERR;

    const bool sending = sends(mode, caps);
    const bool receiving = receives(mode, caps);
    uint32_t audioFourcc = ENGINE_FOURCC_NONE;
    uint32_t videoFourcc = ENGINE_FOURCC_NONE;
    // When both directions are active the record names the decoder's codec; the encoder's is used
    // only by a node that just sends.
    if (receiving) {
        audioFourcc = defaults->audioDecoder.input;
        videoFourcc = defaults->videoDecoder.input;
    } else if (sending) {
        audioFourcc = defaults->audioEncoder.output;
        videoFourcc = defaults->videoEncoder.output;
    }

    uint32_t kind;
    if (audio) {
        // Rebuilds the flags from scratch: the medium bit plus the codec index in bits 8 to 15. An
        // unknown codec gives 0xFF00 there. Video puts its index in bits 16 to 23.
        record->mediaFlags = ENGINE_MEDIA_AUDIO | plain_audio_codec_index(audioFourcc) << 8;
        fill_audio_props(record, sending, receiving, caps, defaults);
        kind = stream_kind_of_sink(capability->audioSinkParam);
    } else {
        record->mediaFlags = ENGINE_MEDIA_VIDEO | engine_video_codec_from_fourcc(videoFourcc) << 16;
        fill_video_props(record, sending, receiving, caps, defaults);
        kind = stream_kind_of_sink(capability->videoSinkParam);
    }
    record->roleWord = (sending ? ENGINE_ROLE_SEND : 0u) | (receiving ? ENGINE_ROLE_RECEIVE : 0u);
    // The stream kind goes in only together with a direction, so a record that neither sends nor
    // receives keeps a role word of 0.
    if (record->roleWord != 0) record->roleWord |= kind;
    return CORE_OK;
}

// Appends codec records from firstFree on and never past table->count. The number written is not
// reported, and slots after the last record are left as the caller prepared them.
CoreResult engine_codec_records_add(uint32_t mode, const EngineMediaDesc *desc, const EngineLocalCaps *caps,
                                    const EngineDefaultCodecs *defaults, uint64_t firstFree, int p2m,
                                    EngineStreamTable *table)
{
    if (desc == nullptr || caps == nullptr || defaults == nullptr || table == nullptr) return CORE_ERR;
    const bool sending = sends(mode, caps);
    const bool receiving = receives(mode, caps);
    uint64_t position = firstFree;

    if (p2m) {
        // A broadcast offers exactly what it will send. An encoder that has
        // no default (index -1) has no record either.
        if (!sending) return CORE_OK;
        // The record is built from the default already chosen, so its name carries the index in
        // the full encoder list. Nothing is marked preferred here, as there is only one record per
        // medium.
        if (caps->audioSend && defaults->audioEncoderIndex >= 0 && position < table->count) {
            CoreResult r = engine_codec_record_from_audio(&table->records[position++], desc, &defaults->audioEncoder,
                                                          defaults->audioEncoderIndex, 0,
                                                          engine_audio_codec_is_hardware(&defaults->audioEncoder));
            if (r != CORE_OK) return r;
        }
        if (caps->videoSend && defaults->videoEncoderIndex >= 0 && position < table->count) {
            CoreResult r = engine_codec_record_from_video(&table->records[position++], desc, &defaults->videoEncoder,
                                                          defaults->videoEncoderIndex, 0,
                                                          engine_video_codec_is_hardware(&defaults->videoEncoder));
            if (r != CORE_OK) return r;
        }
        return CORE_OK;
    }

    // The order is fixed: audio encoders, video encoders, audio decoders, video decoders. A shared
    // position packs them without gaps, so in a table that is too small the last lists lose out
    // first. The first failure skips the lists that follow.
    CoreResult result = CORE_OK;
    if (sending && caps->audioSend)
        result = add_list_records<CoreAudioCodecDesc>(ENGINE_CODEC_LIST_ENCODERS, caps->audioEncoderIndex, desc,
                                                      table, &position);
    if (result == CORE_OK && sending && caps->videoSend)
        result = add_list_records<CoreVideoCodecDesc>(ENGINE_CODEC_LIST_ENCODERS, caps->videoEncoderIndex, desc,
                                                      table, &position);
    if (result == CORE_OK && receiving && caps->audioReceive)
        result = add_list_records<CoreAudioCodecDesc>(ENGINE_CODEC_LIST_DECODERS, caps->audioDecoderIndex, desc,
                                                      table, &position);
    if (result == CORE_OK && receiving && caps->videoReceive)
        result = add_list_records<CoreVideoCodecDesc>(ENGINE_CODEC_LIST_DECODERS, caps->videoDecoderIndex, desc,
                                                      table, &position);
    return result;
}

// The descriptor's own direction decides the role and the property kinds. A negative list index is
// refused, since as unsigned it would be printed as a huge entry number; index 10 gives
// "codec.0000000A.stream.00000000".
CoreResult engine_codec_record_from_audio(EngineStreamRecord *record, const EngineMediaDesc *desc,
                                          const CoreAudioCodecDesc *codec, int32_t listIndex, int preferred,
                                          int hardware)
{
    if (record == nullptr || desc == nullptr || codec == nullptr || listIndex < 0) return CORE_ERR;
    begin_codec_record(record, desc, codec->direction, preferred, hardware);
    // Only Opus is marked in audio codec records.
    const bool opus = audio_codec_fourcc(*codec) == engine_audio_fourcc(ENGINE_AUDIO_CODEC_OPUS);
    record->mediaFlags = ENGINE_MEDIA_CODEC_RECORD | ENGINE_MEDIA_AUDIO | (opus ? ENGINE_AUDIO_CODEC_OPUS << 8 : 0u);
    core_name_format(&record->streamName, "codec.%08X.stream.%08X", static_cast<uint32_t>(listIndex),
                     k_audio_stream_number);
    const bool encoder = codec->direction == ENGINE_CODEC_LIST_ENCODERS;
    EngineProps *props = &record->props;
    // Index 0 is right because begin_codec_record has just emptied the property list.
    int at = add_audio(props, engine_format(audio_min(*codec)),
                       encoder ? ENGINE_PROPS_CODEC_ENCODER_MIN_FORMAT : ENGINE_PROPS_CODEC_DECODER_MIN_FORMAT, 0);
    add_audio(props, engine_format(audio_max(*codec)),
              encoder ? ENGINE_PROPS_CODEC_ENCODER_MAX_FORMAT : ENGINE_PROPS_CODEC_DECODER_MAX_FORMAT, at);
    return CORE_OK;
}

// Follows the audio variant but writes five properties: alignment, minimum mode, maximum mode,
// then feature sets A and B. The codec index goes into bits 16 to 23 and stays 0 for a FourCC
// outside the known seven.
CoreResult engine_codec_record_from_video(EngineStreamRecord *record, const EngineMediaDesc *desc,
                                          const CoreVideoCodecDesc *codec, int32_t listIndex, int preferred,
                                          int hardware)
{
    if (record == nullptr || desc == nullptr || codec == nullptr || listIndex < 0) return CORE_ERR;
    begin_codec_record(record, desc, codec->direction, preferred, hardware);
    record->mediaFlags =
        ENGINE_MEDIA_CODEC_RECORD | ENGINE_MEDIA_VIDEO | codec_record_video_index(video_codec_fourcc(*codec)) << 16;
    core_name_format(&record->streamName, "codec.%08X.stream.%08X", static_cast<uint32_t>(listIndex),
                     k_video_stream_number);
    const bool encoder = codec->direction == ENGINE_CODEC_LIST_ENCODERS;
    EngineProps *props = &record->props;
    int at = add_alignment(props, *codec, encoder ? ENGINE_PROPS_ENCODER_ALIGN : ENGINE_PROPS_DECODER_ALIGN, 0);
    at = add_mode(props, video_min(*codec),
                  encoder ? ENGINE_PROPS_CODEC_ENCODER_MIN_MODE : ENGINE_PROPS_CODEC_DECODER_MIN_MODE, at);
    at = add_mode(props, video_max(*codec),
                  encoder ? ENGINE_PROPS_CODEC_ENCODER_MAX_MODE : ENGINE_PROPS_CODEC_DECODER_MAX_MODE, at);
    at = add_single(props, features_a(*codec),
                    encoder ? ENGINE_PROPS_ENCODER_FEATURES_A : ENGINE_PROPS_DECODER_FEATURES_A, at);
    add_single(props, features_b(*codec), encoder ? ENGINE_PROPS_ENCODER_FEATURES_B : ENGINE_PROPS_DECODER_FEATURES_B,
               at);
    return CORE_OK;
}

// Finds the codec record name that belongs to a plain record's media flags. Returns 1 with the
// name of the first readable entry whose FourCC matches exactly, else 0 with *out zeroed. The
// format must stay the same as in the two record functions above, or the names would no longer
// meet.
int engine_codec_stream_name(uint32_t mediaFlags, uint32_t streamNumber, uint32_t list, CoreName *out)
{
    if (out == nullptr) return 0;
    memset(out, 0, sizeof(*out));
    if (!valid_list(list)) return 0;
    if (mediaFlags & ENGINE_MEDIA_AUDIO) {
        // An index without a FourCC names no codec; matched against the
        // lists it would pick the empty "NONE" entry at their head.
        const uint32_t fourcc = engine_audio_fourcc((mediaFlags >> 8) & 0xFF);
        if (fourcc == ENGINE_FOURCC_NONE) return 0;
        const uint32_t count = core_codec_entry_count_audio(list);
        CoreAudioCodecDesc d;
        for (uint32_t i = 0; i < count; ++i) {
            if (core_codec_get_audio(i, list, &d) != 0 || codec_fourcc(list, d.input, d.output) != fourcc) continue;
            core_name_format(out, "codec.%08X.stream.%08X", i, streamNumber);
            return 1;
        }
        return 0;
    }
    if (mediaFlags & ENGINE_MEDIA_VIDEO) {
        const uint32_t fourcc = engine_video_fourcc((mediaFlags >> 16) & 0xFF);
        if (fourcc == ENGINE_FOURCC_NONE) return 0;
        const uint32_t count = core_codec_entry_count_video(list);
        CoreVideoCodecDesc d;
        for (uint32_t i = 0; i < count; ++i) {
            if (core_codec_get_video(i, list, &d) != 0 || codec_fourcc(list, d.input, d.output) != fourcc) continue;
            // The video bias is added here, so callers pass a number counted from 0 for either
            // medium. Number 0 gives the very name engine_codec_record_from_video writes for entry
            // i.
            core_name_format(out, "codec.%08X.stream.%08X", i, streamNumber + ENGINE_STREAM_BIAS_VIDEO);
            return 1;
        }
    }
    return 0;
}
