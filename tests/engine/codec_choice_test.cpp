/*
 * Checks how one encoder record and one decoder record of the same codec are picked from two
 * stream tables. The tests build small tables by hand, a plain record followed by codec records,
 * and pass them to the walks, the preference search and the pair search, which copy the chosen
 * records out. For H.264 the pair search also has to agree on feature sets, and it writes the
 * outcome into the plain records of both tables. The fixture keeps each table it builds and gives
 * them back before the node goes down.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/codec_choice.h"
#include "engine/codec_ids.h"
#include "engine/offer_tables.h"
#include "negotiation_fixtures.h"

namespace {

using namespace negotiation;

constexpr uint32_t ENC = ENGINE_ROLE_ENCODER;
constexpr uint32_t DEC = ENGINE_ROLE_DECODER;
constexpr uint32_t HW = ENGINE_ROLE_HARDWARE;
constexpr uint32_t PREF = ENGINE_ROLE_PREFERRED;

constexpr uint32_t H264 = ENGINE_VIDEO_CODEC_H264;
constexpr uint32_t H265 = ENGINE_VIDEO_CODEC_H265;
constexpr uint32_t VP8 = ENGINE_VIDEO_CODEC_VP8;
constexpr uint32_t VP9 = ENGINE_VIDEO_CODEC_VP9;
constexpr uint32_t AV1 = ENGINE_VIDEO_CODEC_AV1;

// Shorthand for one codec record in the test tables; the position in the list becomes the record's
// list index.
struct Codec {
    uint32_t index;  // video codec index, or audio index for audio records
    uint32_t role;
};

// The record for the medium itself, without a codec. It is zeroed first and its property list
// initialised, since the H.264 agreement adds its values there.
EngineStreamRecord plain(uint32_t medium)
{
    EngineStreamRecord r;
    memset(&r, 0, sizeof r);
    engine_props_init(&r.props);
    r.mediaFlags = medium;
    core_name_format(&r.streamName, "stream.%08X", medium == ENGINE_MEDIA_VIDEO ? 0x40000000u : 0u);
    return r;
}

// The codec index goes into bits 16 to 23 of the flags, where video_index() reads it back, and the
// list index goes into the name: list index 3 gives "codec.00000003.stream.40000000".
EngineStreamRecord video(uint32_t listIndex, Codec codec)
{
    EngineStreamRecord r;
    memset(&r, 0, sizeof r);
    engine_props_init(&r.props);
    r.mediaFlags = ENGINE_MEDIA_CODEC_RECORD | ENGINE_MEDIA_VIDEO | codec.index << 16;
    r.roleWord = codec.role;
    core_name_format(&r.streamName, "codec.%08X.stream.40000000", listIndex);
    return r;
}

// Takes the role and the empty property list from video(), then replaces flags and name entirely,
// so no video codec bits remain in an audio record.
EngineStreamRecord audio(uint32_t listIndex, Codec codec)
{
    EngineStreamRecord r = video(listIndex, codec);
    r.mediaFlags = ENGINE_MEDIA_CODEC_RECORD | ENGINE_MEDIA_AUDIO | codec.index << 8;
    core_name_format(&r.streamName, "codec.%08X.stream.00000000", listIndex);
    return r;
}

// The record's role picks the encoder's or the decoder's property ids, so the role must be set
// before this is called. The second value goes in at the position the first call returned.
void set_features(EngineStreamRecord *r, int64_t a, int64_t b)
{
    const bool encoder = r->roleWord & ENC;
    int at = engine_props_count(&r->props);
    at = engine_props_add_video(&r->props, &a, 8,
                                encoder ? ENGINE_PROPS_ENCODER_FEATURES_A : ENGINE_PROPS_DECODER_FEATURES_A, at);
    engine_props_add_video(&r->props, &b, 8,
                           encoder ? ENGINE_PROPS_ENCODER_FEATURES_B : ENGINE_PROPS_DECODER_FEATURES_B, at);
}

uint32_t video_index(const EngineStreamRecord &r)
{
    return (r.mediaFlags >> 16) & 0xFF;
}

class CodecChoice : public OnNode {
protected:
    // The tables go back while the node is still running; OnNode::TearDown comes last.
    void TearDown() override
    {
        for (EngineStreamTable *t : tables_) give_back(t);
        OnNode::TearDown();
    }

    // A table of a plain video record followed by `codecs`, in order.
    EngineStreamTable *video_side(const std::vector<Codec> &codecs)
    {
        // The plain record takes place 0, so codecs[i] sits at place i + 1 of the table while its
        // name carries i.
        std::vector<EngineStreamRecord> records{plain(ENGINE_MEDIA_VIDEO)};
        for (size_t i = 0; i < codecs.size(); ++i) records.push_back(video(static_cast<uint32_t>(i), codecs[i]));
        return table(records);
    }

    // Copies the records into a newly allocated table and remembers it for TearDown, so tests
    // never free one themselves. Changes made to a local record after this call do not reach the
    // table.
    EngineStreamTable *table(const std::vector<EngineStreamRecord> &records)
    {
        EngineStreamTable *t = engine_stream_table_alloc(records.size());
        EXPECT_NE(t, nullptr);
        for (size_t i = 0; i < records.size(); ++i) engine_stream_table_set(t, i, &records[i]);
        tables_.push_back(t);
        return t;
    }

    std::vector<EngineStreamTable *> tables_;
};

TEST_F(CodecChoice, FourWalksWithFallingDemands)
{
    // The second and third rows hold the same two software codecs on both sides. With an encode
    // score of 4096 the choice is H.264, and with 8192 on both sides it is VP9, so the scores
    // decide the order. The first row has low scores too, but a codec with hardware at both ends
    // is taken before either order matters.
    const struct {
        const char *purpose;
        std::vector<Codec> encoding;
        std::vector<Codec> decoding;
        uint32_t encodeScore, decodeScore;
        CoreResult result;
        uint32_t codec;
    } cases[] = {
        {"hardware on both sides wins over the modern order",
         {{AV1, ENC}, {H265, ENC | HW}}, {{AV1, DEC}, {H265, DEC | HW}}, 4096, 4096, CORE_OK, H265},
        {"weak encoder: the last walk takes the classic order",
         {{VP9, ENC}, {H264, ENC}}, {{VP9, DEC}, {H264, DEC}}, 4096, 8192, CORE_OK, H264},
        {"both strong: the modern order",
         {{H264, ENC}, {VP9, ENC}}, {{H264, DEC}, {VP9, DEC}}, 8192, 8192, CORE_OK, VP9},
        {"a hardware encoder is found in the second walk",
         {{AV1, ENC}, {VP8, ENC | HW}}, {{AV1, DEC}, {VP8, DEC}}, 8192, 8192, CORE_OK, VP8},
        {"a hardware decoder is found in the third walk",
         {{AV1, ENC}, {VP8, ENC}}, {{AV1, DEC}, {VP8, DEC | HW}}, 8192, 8192, CORE_OK, VP8},
        {"an encoder record never serves as a decoder",
         {{VP8, ENC}}, {{VP8, ENC}}, 8192, 8192, CORE_DONE, 0},
        {"nothing in common", {{VP8, ENC}}, {{H265, DEC}}, 8192, 8192, CORE_DONE, 0},
        {"Theora is in neither order", {{ENGINE_VIDEO_CODEC_THEORA, ENC}}, {{ENGINE_VIDEO_CODEC_THEORA, DEC}},
         8192, 8192, CORE_DONE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        EngineStreamRecord encoder, decoder;
        // A known pattern, so that a failed choice can be seen to have left the output alone:
        // roleWord must still read 0x44444444.
        memset(&encoder, 0x44, sizeof encoder);
        const CoreResult result = engine_codec_choose(ENGINE_MEDIUM_VIDEO, c.encodeScore, c.decodeScore,
                                                      video_side(c.encoding), &encoder, video_side(c.decoding),
                                                      &decoder);
        EXPECT_EQ(result, c.result);
        if (result == CORE_OK) {
            EXPECT_EQ(video_index(encoder), c.codec);
            EXPECT_EQ(video_index(decoder), c.codec);
            // The codec alone would not show a mix-up of the sides; the role bits prove that each
            // record came from a record able to do that job.
            EXPECT_NE(encoder.roleWord & ENC, 0u);
            EXPECT_NE(decoder.roleWord & DEC, 0u);
        } else {
            EXPECT_EQ(encoder.roleWord, 0x44444444u);  // out records untouched
        }
    }
}

// Audio has one candidate: Opus.
TEST_F(CodecChoice, AudioNeedsOpus)
{
    constexpr uint32_t PCM = ENGINE_AUDIO_CODEC_PCM;
    constexpr uint32_t OPUS = ENGINE_AUDIO_CODEC_OPUS;
    // This side can encode PCM and the other can decode it, yet the result is CORE_DONE: a shared
    // codec that is not a candidate does not count.
    EngineStreamTable *pcmOnly = table({plain(ENGINE_MEDIA_AUDIO), audio(0, {PCM, ENC}), audio(1, {PCM, DEC})});
    EngineStreamTable *both = table({plain(ENGINE_MEDIA_AUDIO), audio(0, {PCM, DEC}), audio(1, {OPUS, DEC})});
    EngineStreamRecord e, d;
    EXPECT_EQ(engine_codec_choose(ENGINE_MEDIUM_AUDIO, 4096, 4096, pcmOnly, &e, both, &d), CORE_DONE);
    EngineStreamTable *opus = table({plain(ENGINE_MEDIA_AUDIO), audio(3, {OPUS, ENC | HW})});
    ASSERT_EQ(engine_codec_choose(ENGINE_MEDIUM_AUDIO, 4096, 4096, opus, &e, both, &d), CORE_OK);
    // The names tell which records were copied: the encoder's list index 3 although it is at place
    // 1 of its table, and the decoder's index 1, past the PCM record.
    EXPECT_EQ(name_of(e.streamName), "codec.00000003.stream.00000000");
    EXPECT_EQ(name_of(d.streamName), "codec.00000001.stream.00000000");
}

TEST_F(CodecChoice, OtherMediaAreRefused)
{
    // The record has both roles and the codec asked for, so the calls below can fail only because
    // of the medium.
    EngineStreamTable *side = video_side({{VP8, ENC | DEC}});
    EngineStreamRecord e, d;
    EXPECT_EQ(engine_codec_walk(3, 1, side, 0, &e, side, 0, &d), CORE_ERR_INVALID);
    EXPECT_EQ(engine_codec_pair_find(0, VP8 << 16, side, 0, &e, side, 0, &d), CORE_ERR_INVALID);
    EXPECT_EQ(engine_codec_choose(4, 8192, 8192, side, &e, side, &d), CORE_ERR);
    EXPECT_EQ(engine_codec_preferred_pair(3, side, &e, side, &d), CORE_ERR_INVALID);
    // The record search has no error code for a bad medium; it gives 1, the same answer as for a
    // codec that is not there.
    EXPECT_EQ(engine_codec_record_find(3, VP8 << 16, 0, side, &e), 1);
}

TEST_F(CodecChoice, PreferencesOfBothSides)
{
    // decoderRole is compared as a whole word, which tells apart two records of one codec. In the
    // AV1 row the software decoder stands first, and only DEC | HW shows that the later hardware
    // record was taken.
    const struct {
        const char *purpose;
        std::vector<Codec> encoding;
        std::vector<Codec> decoding;
        CoreResult result;
        uint32_t codec;
        uint32_t decoderRole;
    } cases[] = {
        {"the decoding side's preference wins", {{VP8, ENC | PREF}, {H264, ENC}}, {{VP8, DEC}, {H264, DEC | PREF}},
         CORE_OK, H264, DEC | PREF},
        {"both prefer the same codec", {{H264, ENC}, {VP9, ENC | PREF}}, {{VP9, DEC | PREF}}, CORE_OK, VP9,
         DEC | PREF},
        {"a hardware decoder for the encoder's preference comes first", {{AV1, ENC | PREF}},
         {{AV1, DEC}, {AV1, DEC | HW}}, CORE_OK, AV1, DEC | HW},
        {"no encoder for the decoder's preference: the encoder's preference",
         {{VP8, ENC | PREF}}, {{H265, DEC | PREF}, {VP8, DEC}}, CORE_OK, VP8, DEC},
        {"no preference anywhere", {{VP8, ENC}}, {{VP8, DEC}}, CORE_DONE, 0, 0},
        {"preferences nobody can serve", {{VP8, ENC | PREF}}, {{H265, DEC | PREF}}, CORE_DONE, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        EngineStreamRecord encoder{}, decoder{};
        const CoreResult result = engine_codec_preferred_pair(ENGINE_MEDIUM_VIDEO, video_side(c.encoding), &encoder,
                                                              video_side(c.decoding), &decoder);
        EXPECT_EQ(result, c.result);
        if (result != CORE_OK) continue;
        EXPECT_EQ(video_index(encoder), c.codec);
        EXPECT_EQ(video_index(decoder), c.codec);
        EXPECT_EQ(decoder.roleWord, c.decoderRole);
    }
}

// A peer's preferred decoder record that carries both media bits (audio
// codec index 3, video VP9) is matched for video by its video codec, never
// by the audio index that happens to equal VP8's.
TEST_F(CodecChoice, APeerRecordWithBothMediaIsMatchedByTheMediumAskedFor)
{
    // Audio bits 8 to 15 now hold the number that means VP8 in the video bits, while the video
    // bits still say VP9.
    EngineStreamRecord both = video(0, {VP9, DEC | PREF});
    both.mediaFlags |= ENGINE_MEDIA_AUDIO | VP8 << 8;
    EngineStreamTable *decoding = table({plain(ENGINE_MEDIA_VIDEO), both});
    // VP8 stands first on the encoding side, so matching by the wrong bits would find a pair and
    // return VP8 instead of failing.
    EngineStreamTable *encoding = video_side({{VP8, ENC}, {VP9, ENC}});
    EngineStreamRecord encoder{}, decoder{};
    ASSERT_EQ(engine_codec_preferred_pair(ENGINE_MEDIUM_VIDEO, encoding, &encoder, decoding, &decoder), CORE_OK);
    EXPECT_EQ(video_index(encoder), VP9);
    EXPECT_EQ(video_index(decoder), VP9);
}

// {decoder A, decoder B, encoder A, encoder B} -> result, agreed A, decoder B', encoder B'.
TEST_F(CodecChoice, H264FeatureSetsAreAgreedAndWrittenToThePlainRecords)
{
    // In each accepted row the agreed A value is the bits both sides have: 0x6 and 0x14 share 0x4,
    // and 0x12 and 0x10 share 0x10, which is 16. In the last row 0x4 and 0x2 share nothing, so
    // there is no pair.
    const struct {
        int64_t decoderA, decoderB, encoderA, encoderB;
        CoreResult result;
        int64_t agreedA, decoderB2, encoderB2;
    } cases[] = {
        {0x6, 0x2, 0x14, 0x2, CORE_OK, 4, 2, 2},
        {0x6, 0x2, 0x14, 0x0, CORE_OK, 4, 0, 0},
        {0x12, 0x3, 0x10, 0x2, CORE_OK, 16, 2, 2},
        {0x16, 0x7, 0x2, 0x5, CORE_OK, 2, 0x5, 0x5},  // B not shared: each side keeps its own
        {0x4, 0x2, 0x2, 0x2, CORE_DONE, 0, 0, 0},     // no level in common
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.decoderA << "/" << c.decoderB << " " << c.encoderA << "/"
                                          << c.encoderB);
        EngineStreamRecord encoder = video(0, {H264, ENC});
        EngineStreamRecord decoder = video(0, {H264, DEC});
        // The features have to be set before table() copies the records.
        set_features(&encoder, c.encoderA, c.encoderB);
        set_features(&decoder, c.decoderA, c.decoderB);
        EngineStreamTable *encoding = table({plain(ENGINE_MEDIA_VIDEO), encoder});
        EngineStreamTable *decoding = table({plain(ENGINE_MEDIA_VIDEO), decoder});
        EngineStreamRecord e, d;
        EXPECT_EQ(engine_codec_pair_find(ENGINE_MEDIUM_VIDEO, H264 << 16, encoding, 0, &e, decoding, 0, &d), c.result);
        if (c.result != CORE_OK) {
            // A failed agreement must leave the plain record as it was, without a half-written
            // value.
            EXPECT_EQ(engine_props_count(&decoding->records[0].props), 0);
            continue;
        }
        // The decoding side's values are read under 0x1E00 and 0x1F00, the encoding side's under
        // the same ids with 0x80 added. Both sides must hold the same A value.
        EXPECT_EQ(single_of(decoding->records[0], 0x1E00), c.agreedA);
        EXPECT_EQ(single_of(decoding->records[0], 0x1F00), c.decoderB2);
        EXPECT_EQ(single_of(encoding->records[0], 0x1E80), c.agreedA);
        EXPECT_EQ(single_of(encoding->records[0], 0x1F80), c.encoderB2);
        // Agreeing again replaces the values instead of adding entries nobody reads.
        EXPECT_EQ(engine_h264_features_agree(encoding, &encoder, decoding, &decoder), CORE_OK);
        // Two entries, one for A and one for B, even though they have now been written twice.
        EXPECT_EQ(engine_props_count(&decoding->records[0].props), 2);
    }
}

TEST_F(CodecChoice, H264WithoutFeatureValuesOrPlainRecords)
{
    // An encoder that states no feature set B is accepted and nothing is written.
    EngineStreamRecord encoder = video(0, {H264, ENC});
    EngineStreamRecord decoder = video(0, {H264, DEC});
    int64_t a = 4;
    // Only A is given, at place 0 of the empty list; the missing B is the case under test.
    engine_props_add_video(&encoder.props, &a, 8, ENGINE_PROPS_ENCODER_FEATURES_A, 0);
    set_features(&decoder, 4, 2);
    EngineStreamTable *encoding = table({plain(ENGINE_MEDIA_VIDEO), encoder});
    EngineStreamTable *decoding = table({plain(ENGINE_MEDIA_VIDEO), decoder});
    EngineStreamRecord e, d;
    EXPECT_EQ(engine_codec_pair_find(ENGINE_MEDIUM_VIDEO, H264 << 16, encoding, 0, &e, decoding, 0, &d), CORE_OK);
    EXPECT_EQ(engine_props_count(&encoding->records[0].props), 0);
    EXPECT_EQ(engine_props_count(&decoding->records[0].props), 0);

    // Without the plain records the H.264 pair fails and the walk moves on to VP8.
    set_features(&encoder, 4, 2);
    // The H.264 record is now at place 0, where the agreement needs the plain one, so there is
    // nowhere to write the agreed values.
    EngineStreamTable *encodingBare = table({encoder, video(1, {VP8, ENC})});
    EngineStreamTable *decodingBare = table({decoder, video(1, {VP8, DEC})});
    EXPECT_EQ(engine_codec_pair_find(ENGINE_MEDIUM_VIDEO, H264 << 16, encodingBare, 0, &e, decodingBare, 0, &d),
              CORE_ERR);
    // An error on one codec does not end the walk: the same tables that gave CORE_ERR for H.264
    // alone still yield a pair.
    ASSERT_EQ(engine_codec_walk(ENGINE_MEDIUM_VIDEO, 0, encodingBare, 0, &e, decodingBare, 0, &d), CORE_OK);
    EXPECT_EQ(video_index(e), VP8);
}

// A table whose count no block can hold (a peer's word) reads as empty.
TEST_F(CodecChoice, ImpossibleCountsReadAsEmptyTables)
{
    // One record that has both roles and the preference, so each search below would find it if the
    // count were believed.
    EngineStreamTable *side = video_side({{VP8, ENC | DEC | PREF}});
    side->count = ENGINE_STREAM_RECORDS_MAX + 1;
    EngineStreamRecord e, d;
    EXPECT_EQ(engine_codec_record_find(ENGINE_MEDIUM_VIDEO, VP8 << 16, ENC, side, &e), 1);
    EXPECT_EQ(engine_codec_record_preferred(ENGINE_MEDIA_VIDEO, side, ENC, &e), 1);
    EXPECT_EQ(engine_codec_choose(ENGINE_MEDIUM_VIDEO, 8192, 8192, side, &e, side, &d), CORE_DONE);
    // The true count, the plain record and VP8. The same table works again, which shows that only
    // the count made it read as empty.
    side->count = 2;
    EXPECT_EQ(engine_codec_choose(ENGINE_MEDIUM_VIDEO, 8192, 8192, side, &e, side, &d), CORE_OK);
    // A missing table is treated like an empty one: no pair, but no error either.
    EXPECT_EQ(engine_codec_choose(ENGINE_MEDIUM_VIDEO, 8192, 8192, nullptr, &e, side, &d), CORE_DONE);
}

}  // namespace
