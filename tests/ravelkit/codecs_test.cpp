// Codec registry: which implementations register here (the oracle walk over
// every implementation id), the descriptors they get, the limit tables, the
// choosers and probes, rollback of a registration that fails half-way, and
// the platform encoder and decoder paths on stand-in elements.
#include "ravelkit/codecs.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/sha256.h"
#include "core/system.h"
#include "core/values.h"
#include "gst_support.h"
#include "ravelkit/ranking.h"

namespace {

// The tables in these tests hold bare RAVK_VIDEO_ numbers, while the functions under test are
// mostly given the id form, so the tables stay readable and the conversion happens at the call.
constexpr uint32_t video_codec(uint32_t codec) { return ravk_video_codec_id(codec); }

bool element_exists(const char *name)
{
    GstElementFactory *factory = gst_element_factory_find(name);
    if (factory == nullptr) return false;
    // The lookup hands its caller a reference, so it is given back here; just the fact that the
    // factory was found is kept.
    gst_object_unref(factory);
    return true;
}

// Copies one direction's list in its current order. The size comes from the entry count, which
// includes the no-codec entry, so after a registration index 0 is that entry and real codecs start
// at 1. The result is a snapshot: later adds or a ranking pass don't change it.
std::vector<CoreVideoCodecDesc> video_list(uint32_t direction)
{
    std::vector<CoreVideoCodecDesc> list(core_codec_entry_count_video(direction));
    // A failed get is reported but doesn't stop the loop. The descriptor at that index then stays
    // zeroed, and the later entries keep their positions.
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(core_codec_get_video(int64_t(i), direction, &list[i]), 0);
    return list;
}

// The audio counterpart of video_list: same snapshot, same order, no-codec entry included.
std::vector<CoreAudioCodecDesc> audio_list(uint32_t direction)
{
    std::vector<CoreAudioCodecDesc> list(core_codec_entry_count_audio(direction));
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(core_codec_get_audio(int64_t(i), direction, &list[i]), 0);
    return list;
}

// Keeps order and duplicates, so comparing the result with a literal vector checks the ranking and
// the number of entries at once.
std::vector<uint64_t> ids_of(const std::vector<CoreVideoCodecDesc> &list)
{
    std::vector<uint64_t> ids;
    for (const CoreVideoCodecDesc &d : list) ids.push_back(d.implementation_id);
    return ids;
}

// Turns a mode into text such as "2048x2048@60/1", so the tables can state limits as strings and a
// mismatch prints legibly. The rate stays a fraction: 60/1 and 120/2 would compare as different.
std::string mode_text(const CoreVideoMode &m)
{
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.rate_num) + "/" +
           std::to_string(m.rate_den);
}

// The stand-in platform codecs below, once registered, stay for the rest
// of the process; tests that count what this machine registers skip then.
#define SKIP_WITH_STAND_INS()                                                          \
    if (element_exists("mfh264enc")) GTEST_SKIP() << "stand-in platform codecs present"

// Starts the core system before a test and stops it afterwards, so tests begin with empty codec
// lists and can count entries exactly. GStreamer is set up once for the suite, and elements
// registered with it outlive these restarts.
class CodecRegistry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ravk_test_gst_setup()); }
    void SetUp() override { ASSERT_EQ(core_system_start(0), CORE_OK); }
    void TearDown() override
    {
        // The failure countdown and the thread count override would otherwise carry over into the
        // next test. TearDown also runs after a failed ASSERT, so tests can set either one without
        // a reset of their own. -1 switches the countdown off and 0 removes the override.
        ravk_codecs_fail_add_after(-1);
        core_cpu_count_override(0);
        core_system_stop();
    }
};

// ---- which implementations register ---------------------------------------------

struct ImplRow {
    // Encoder ids run from 0x5001 to 0x501E and decoder ids from 0x6001 to 0x601A without gaps, so
    // an id belongs to one table alone.
    uint32_t id;
    uint32_t codec;
    const char *element;  // numbered ones with device 1
    // False means the id must stay out of the list even where its element is installed; the row
    // then still checks the name lookup.
    bool registration_asks;
};

// Registration asks for the libvpx and Media Foundation encoders and for
// the libvpx, libav H.264 and Direct3D 11 decoders; everything else stays
// in the name tables for the descriptors other code adds.
const ImplRow kEncoderRows[] = {
    {0x5001, RAVK_VIDEO_H264, "vtenc_h264_hw", false},  {0x5002, RAVK_VIDEO_H264, "vtenc_h264", false},
    {0x5003, RAVK_VIDEO_H265, "vtenc_h265_hw", false},  {0x5004, RAVK_VIDEO_H265, "vtenc_h265", false},
    {0x5005, RAVK_VIDEO_H264, "unknown", false},        {0x5006, RAVK_VIDEO_H265, "unknown", false},
    {0x5007, RAVK_VIDEO_VP8, "unknown", false},         {0x5008, RAVK_VIDEO_VP9, "unknown", false},
    {0x5009, RAVK_VIDEO_H264, "mfh264device1enc", true}, {0x500A, RAVK_VIDEO_H264, "mfh264enc", true},
    {0x500B, RAVK_VIDEO_H265, "mfh265device1enc", true}, {0x500C, RAVK_VIDEO_H265, "mfh265enc", true},
    {0x500D, RAVK_VIDEO_VP8, "mfvp8device1enc", true},   {0x500E, RAVK_VIDEO_VP8, "mfvp8enc", true},
    {0x500F, RAVK_VIDEO_VP9, "mfvp9device1enc", true},   {0x5010, RAVK_VIDEO_VP9, "mfvp9enc", true},
    {0x5011, RAVK_VIDEO_H264, "v4l2h264enc", false},    {0x5012, RAVK_VIDEO_H264, "msdkh264enc", false},
    {0x5013, RAVK_VIDEO_H265, "msdkh265enc", false},    {0x5014, RAVK_VIDEO_H264, "vaapih264enc", false},
    {0x5015, RAVK_VIDEO_H265, "vaapih265enc", false},   {0x5016, RAVK_VIDEO_VP8, "vaapivp8enc", false},
    {0x5017, RAVK_VIDEO_VP9, "vaapivp9enc", false},     {0x5018, RAVK_VIDEO_AV1, "unknown", false},
    {0x5019, RAVK_VIDEO_H264, "omxh264enc", false},     {0x501A, RAVK_VIDEO_H264, "openh264enc", false},
    {0x501B, RAVK_VIDEO_H264, "x264enc", false},        {0x501C, RAVK_VIDEO_VP8, "vp8enc", true},
    {0x501D, RAVK_VIDEO_VP9, "vp9enc", true},           {0x501E, RAVK_VIDEO_MJPEG, "jpegenc", false},
};

// As in the encoder table, "unknown" is the name expected for ids without an element name, and
// those rows are never asked for by registration.
const ImplRow kDecoderRows[] = {
    {0x6001, RAVK_VIDEO_H264, "vtdec_hw", false},     {0x6002, RAVK_VIDEO_H264, "vtdec", false},
    {0x6003, RAVK_VIDEO_H264, "unknown", false},      {0x6004, RAVK_VIDEO_H265, "unknown", false},
    {0x6005, RAVK_VIDEO_VP8, "unknown", false},       {0x6006, RAVK_VIDEO_VP9, "unknown", false},
    {0x6007, RAVK_VIDEO_H264, "v4l2h264dec", false},  {0x6008, RAVK_VIDEO_H265, "v4l2slh265dec", false},
    {0x6009, RAVK_VIDEO_H264, "msdkh264dec", false},  {0x600A, RAVK_VIDEO_H265, "msdkh265dec", false},
    {0x600B, RAVK_VIDEO_H264, "vaapih264dec", false}, {0x600C, RAVK_VIDEO_H265, "vaapih265dec", false},
    {0x600D, RAVK_VIDEO_VP8, "vaapivp8dec", false},   {0x600E, RAVK_VIDEO_VP9, "vaapivp9dec", false},
    {0x600F, RAVK_VIDEO_AV1, "unknown", false},       {0x6010, RAVK_VIDEO_H264, "omxh264dec", false},
    {0x6011, RAVK_VIDEO_H264, "openh264dec", false},  {0x6012, RAVK_VIDEO_H264, "avdec_h264", true},
    {0x6013, RAVK_VIDEO_H265, "avdec_h265", false},   {0x6014, RAVK_VIDEO_H264, "d3d11h264dec", true},
    {0x6015, RAVK_VIDEO_H265, "d3d11h265dec", true},  {0x6016, RAVK_VIDEO_VP8, "d3d11vp8dec", true},
    {0x6017, RAVK_VIDEO_VP9, "d3d11vp9dec", true},    {0x6018, RAVK_VIDEO_VP8, "vp8dec", true},
    {0x6019, RAVK_VIDEO_VP9, "vp9dec", true},         {0x601A, RAVK_VIDEO_MJPEG, "jpegdec", false},
};

// Every implementation id is registered exactly when registration asks for
// it and its element exists on this machine.
TEST_F(CodecRegistry, RegisteredIfAndOnlyIfAskedForAndPresent)
{
    ASSERT_EQ(ravk_codecs_register(0), 0);
    for (uint32_t direction : {RAVK_CODEC_ENCODER, RAVK_CODEC_DECODER}) {
        // A multiset, because a plain set would hide an implementation that was registered twice;
        // the counts below must be exactly 1 or 0.
        std::multiset<uint64_t> registered;
        for (const CoreVideoCodecDesc &d : video_list(direction)) registered.insert(d.implementation_id);
        const bool encoder = direction == RAVK_CODEC_ENCODER;
        const ImplRow *rows = encoder ? kEncoderRows : kDecoderRows;
        const size_t count = encoder ? std::size(kEncoderRows) : std::size(kDecoderRows);
        for (size_t i = 0; i < count; ++i) {
            const ImplRow &row = rows[i];
            SCOPED_TRACE(testing::Message() << std::hex << row.id << " " << row.element);
            CoreVideoCodecDesc head = {};
            // The device number matters just to the numbered names: 0x5009 with device 1 gives
            // "mfh264device1enc", while 0x500A gives "mfh264enc" from the same descriptor.
            head.device_number = 1;
            EXPECT_STREQ(ravk_codec_factory_name(encoder ? RAVK_NODE_ENCODER : RAVK_NODE_DECODER, row.id,
                                                 video_codec(row.codec), &head),
                         row.element);
            // Both halves are needed. x264enc can be installed and still has to be missing from
            // the list, and d3d11h264dec is asked for but has to be missing where there is no such
            // element.
            const bool expected = row.registration_asks && element_exists(row.element);
            EXPECT_EQ(registered.count(row.id), expected ? 1u : 0u);
        }
        EXPECT_EQ(registered.count(0), 1u);  // the no-codec entry
    }
}

// What the issue's machine offers: libvpx both ways, libav H.264 decoding,
// Opus both ways, and nothing of the other H.264 and H.265 software.
TEST_F(CodecRegistry, ThisMachineRegistersLibvpxLibavAndOpus)
{
    ASSERT_EQ(ravk_codecs_register(0), 0);
    std::set<uint64_t> encoders, decoders;
    for (const CoreVideoCodecDesc &d : video_list(RAVK_CODEC_ENCODER)) encoders.insert(d.implementation_id);
    for (const CoreVideoCodecDesc &d : video_list(RAVK_CODEC_DECODER)) decoders.insert(d.implementation_id);
    for (uint64_t id : {RAVK_ENC_VP8, RAVK_ENC_VP9}) EXPECT_EQ(encoders.count(id), 1u) << std::hex << id;
    for (uint64_t id : {RAVK_DEC_VP8, RAVK_DEC_VP9, RAVK_DEC_AV_H264}) EXPECT_EQ(decoders.count(id), 1u) << std::hex << id;
    for (uint64_t id : {RAVK_ENC_X264, RAVK_ENC_OPENH264, RAVK_ENC_JPEG}) EXPECT_EQ(encoders.count(id), 0u);
    for (uint64_t id : {RAVK_DEC_AV_H265, RAVK_DEC_OPENH264, RAVK_DEC_JPEG}) EXPECT_EQ(decoders.count(id), 0u);
    // This count leaves out the no-codec entry, unlike the entry count behind audio_list: one Opus
    // codec counts as 1 here and makes a list of 2 there.
    EXPECT_EQ(core_codec_count_audio(RAVK_CODEC_ENCODER), 1u);
    EXPECT_EQ(core_codec_count_audio(RAVK_CODEC_DECODER), 1u);
}

// ---- descriptors ------------------------------------------------------------------

CoreVideoCodecDesc expected_video(uint32_t direction, uint32_t input, uint32_t output, const char *family,
                                  uint32_t backend, uint32_t id, uint64_t profile_set, CoreVideoMode maximum)
{
    // Starts from zero because expect_same compares raw bytes: fields not set below, such as the
    // element name and the evaluation results, are thereby expected to be zero in the registered
    // descriptor too.
    CoreVideoCodecDesc d = {};
    d.direction = direction;
    // Software, portable class, no device number and 8x4 alignment are shared by the libvpx and
    // libav entries this builds. A caller that wants a platform codec overwrites acceleration and
    // class afterwards, as the rollback test does.
    d.acceleration = RAVK_ACCEL_SOFTWARE;
    d.codec_class = RAVK_CODEC_CLASS_PORTABLE;
    d.input = input;
    d.output = output;
    // -1 stands for an implementation without a numbered device; 0 would be an ordinary number in
    // this field.
    d.device_number = -1;
    // Writes the text and its terminator and leaves the rest of the array at the zeros set above,
    // so the byte comparison also covers what follows the text.
    snprintf(d.family, sizeof(d.family), "%s", family);
    d.backend = backend;
    d.implementation_id = id;
    d.profile_set = profile_set;
    d.minimum_mode = {64, 64, 1, 1};
    d.maximum_mode = maximum;
    d.alignment_width = 8;
    d.alignment_height = 4;
    return d;
}

// The entry a list starts with. Its acceleration, implementation id and modes stay zero, so loops
// over limits have to pass over it.
CoreVideoCodecDesc no_codec(uint32_t direction)
{
    CoreVideoCodecDesc d = {};
    d.direction = direction;
    d.input = core_fourcc("NONE");
    d.output = core_fourcc("NONE");
    d.device_number = -1;
    return d;
}

// Compares whole descriptors, so a stray value in a field no test names still fails. Since memcmp
// can't say which field differs, the message adds id, family and both maximum modes as a first
// hint.
void expect_same(const CoreVideoCodecDesc &got, const CoreVideoCodecDesc &want)
{
    EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0)
        << "id " << std::hex << got.implementation_id << " family " << got.family << " max "
        << mode_text(got.maximum_mode) << " want " << mode_text(want.maximum_mode);
}

// Every byte of every registered descriptor, in ranked order, on a
// 16-thread machine (class 3: encoders still prefer the classic codecs,
// decoders already the modern ones).
TEST_F(CodecRegistry, DescriptorsAsRegisteredAndRanked)
{
    SKIP_WITH_STAND_INS();
    // Has to come before registration, because both the maximum modes and the ranking depend on
    // the thread count.
    core_cpu_count_override(16);
    ASSERT_EQ(ravk_codecs_register(0), 0);
    const uint32_t i420 = core_fourcc("I420");
    const std::vector<CoreVideoCodecDesc> encoders = video_list(RAVK_CODEC_ENCODER);
    // Fatal on purpose, as the fixed indexes below would run past the end of a shorter list.
    ASSERT_EQ(encoders.size(), 3u);
    expect_same(encoders[0], no_codec(RAVK_CODEC_ENCODER));
    // The bare numbers are direction 1, backend 24 and profile set 15. At this class the VP8
    // encoder gets 60 frames a second and the VP9 encoder 30, both at 2048x2048.
    expect_same(encoders[1], expected_video(1, i420, core_fourcc("VP8X"), "Libvpx", 24, RAVK_ENC_VP8, 15,
                                            {2048, 2048, 60, 1}));
    expect_same(encoders[2], expected_video(1, i420, core_fourcc("VP9X"), "Libvpx", 24, RAVK_ENC_VP9, 15,
                                            {2048, 2048, 30, 1}));

    const std::vector<CoreVideoCodecDesc> decoders = video_list(RAVK_CODEC_DECODER);
    ASSERT_EQ(decoders.size(), 4u);
    expect_same(decoders[0], no_codec(RAVK_CODEC_DECODER));
    expect_same(decoders[1], expected_video(2, core_fourcc("VP9X"), i420, "Libvpx", 24, RAVK_DEC_VP9, 15,
                                            {2048, 2048, 60, 1}));
    // Libav H.264 stands between the two libvpx decoders, so this order can't come from grouping
    // by backend. Its profile set is 4, where the libvpx entries have 15.
    expect_same(decoders[2], expected_video(2, core_fourcc("H264"), i420, "Libav", 11, RAVK_DEC_AV_H264, 4,
                                            {2560, 2560, 60, 1}));
    expect_same(decoders[3], expected_video(2, core_fourcc("VP8X"), i420, "Libvpx", 24, RAVK_DEC_VP8, 15,
                                            {2560, 2560, 60, 1}));

    for (uint32_t direction : {RAVK_CODEC_ENCODER, RAVK_CODEC_DECODER}) {
        const std::vector<CoreAudioCodecDesc> audio = audio_list(direction);
        ASSERT_EQ(audio.size(), 2u);
        // Built in place because audio descriptors are a type of their own; as with video, unset
        // fields must be zero for the byte comparison to pass.
        CoreAudioCodecDesc none = {};
        none.direction = direction;
        none.input = none.output = core_fourcc("NONE");
        none.device_number = -1;
        EXPECT_EQ(memcmp(&audio[0], &none, sizeof(none)), 0);
        const CoreAudioCodecDesc &opus = audio[1];
        const bool encoder = direction == RAVK_CODEC_ENCODER;
        EXPECT_EQ(opus.acceleration, 1u);
        EXPECT_EQ(opus.codec_class, 2u);
        EXPECT_EQ(opus.input, core_fourcc(encoder ? "lpcm" : "opus"));
        EXPECT_EQ(opus.output, core_fourcc(encoder ? "opus" : "lpcm"));
        EXPECT_EQ(opus.device_number, -1);
        EXPECT_STREQ(opus.family, "Opus");
        EXPECT_EQ(opus.backend, 1u);
        EXPECT_EQ(opus.implementation_id, encoder ? 0x1005u : 0x2005u);
        EXPECT_EQ(opus.profile_set, 1u);
        // Reads the first eight bytes of the format as two 32-bit words, so the second word is
        // checked as a whole and not member by member. A change to the layout of RavkAudioFormat
        // shows up here.
        uint32_t words[2];
        memcpy(words, &opus.minimum_format, sizeof(words));
        EXPECT_EQ(words[0], 48000u);
        EXPECT_EQ(words[1], 0x4C451002u);
        // Lowest and highest format are the same bytes: the Opus entry offers exactly one format.
        EXPECT_EQ(memcmp(&opus.minimum_format, &opus.maximum_format, sizeof(RavkAudioFormat)), 0);
        // Registration leaves the evaluation fields at zero; they must not look as if an
        // evaluation had run.
        EXPECT_EQ(opus.evaluated_profile_set, 0u);
        EXPECT_EQ(opus.evaluated_minimum.rate, 0u);
    }
}

TEST_F(CodecRegistry, ProfileSelectsTheLimits)
{
    SKIP_WITH_STAND_INS();
    // An unknown profile is turned down before anything is added. The counts of 0 below mean that
    // not even the no-codec entries were left behind, and the valid call after it starts from
    // empty lists.
    EXPECT_EQ(ravk_codecs_register(3), -1);
    EXPECT_EQ(core_codec_entry_count_video(RAVK_CODEC_ENCODER), 0u);
    EXPECT_EQ(core_codec_entry_count_audio(RAVK_CODEC_ENCODER), 0u);

    ASSERT_EQ(ravk_codecs_register(RAVK_CODEC_PROFILE_SMALL), 0);
    for (uint32_t direction : {RAVK_CODEC_ENCODER, RAVK_CODEC_DECODER}) {
        for (const CoreVideoCodecDesc &d : video_list(direction)) {
            // The no-codec entry has a zero maximum mode, which would read "0x0@0/0" and fail the
            // check.
            if (d.acceleration == RAVK_ACCEL_NONE) continue;
            // No thread count is set in this test, so the cap is expected to come out the same
            // whatever the machine has.
            EXPECT_EQ(mode_text(d.maximum_mode), "1024x1024@30/1") << std::hex << d.implementation_id;
        }
    }
}

// A registration that fails at any add, during the registration steps or
// the ranking pass, leaves the lists exactly as it found them, codecs that
// others added before included; the next call then succeeds once.
TEST_F(CodecRegistry, FailureAtAnyAddLeavesTheListsAsFound)
{
    SKIP_WITH_STAND_INS();
    // Registration doesn't ask for this id itself, so a copy found later can just be this one. It
    // goes in before the first attempt, which makes the starting state something other than empty
    // lists.
    CoreVideoCodecDesc foreign = expected_video(1, core_fourcc("NV12"), core_fourcc("H264"), "VA-API", 3,
                                                RAVK_ENC_VAAPI_H264, 4, {3840, 2160, 60, 1});
    foreign.acceleration = RAVK_ACCEL_HARDWARE;
    foreign.codec_class = RAVK_CODEC_CLASS_PLATFORM;
    ASSERT_EQ(core_codec_add_video(&foreign, 1), 0);
    // Puts an entry into the audio list as well, so rollback is checked for both kinds of list.
    CoreAudioCodecDesc foreign_audio = {};
    foreign_audio.direction = RAVK_CODEC_DECODER;
    foreign_audio.acceleration = RAVK_ACCEL_SOFTWARE;
    foreign_audio.implementation_id = RAVK_ADEC_AAC;
    ASSERT_EQ(core_codec_add_audio(&foreign_audio, 1), 0);

    // Flattens the four lists into one byte string. It captures nothing and reads the lists afresh
    // at each call, so two results compare the state at two moments, entry order included.
    auto bytes = [] {
        std::vector<uint8_t> all;
        for (uint32_t direction : {RAVK_CODEC_ENCODER, RAVK_CODEC_DECODER}) {
            for (const auto &d : video_list(direction))
                all.insert(all.end(), reinterpret_cast<const uint8_t *>(&d), reinterpret_cast<const uint8_t *>(&d + 1));
            for (const auto &d : audio_list(direction))
                all.insert(all.end(), reinterpret_cast<const uint8_t *>(&d), reinterpret_cast<const uint8_t *>(&d + 1));
            all.push_back(0xFF);  // list boundary
        }
        return all;
    };
    // The baseline holds the two foreign entries and no no-codec entry; a rollback that left a
    // no-codec entry behind would differ from it.
    const std::vector<uint8_t> found = bytes();

    // The 11 adds of registration are four no-codec entries, two libvpx encoders, two libvpx
    // decoders, libav H.264 and Opus both ways. Ranking adds those again plus the two foreign
    // ones, which makes 13. With 24 adds to cut, about 24 rounds fail before one gets through.
    int failures = 0;
    // Lets one more add succeed in each round, so the failure point moves through the whole
    // sequence until a call completes. The bound of 200 just ends the loop if registration never
    // succeeds.
    for (int adds = 0; adds < 200; ++adds) {
        ravk_codecs_fail_add_after(adds);
        if (ravk_codecs_register(0) == 0) break;
        ++failures;
        // Fatal, because the next round would start from lists that are already wrong and its
        // result would mean nothing.
        ASSERT_EQ(bytes(), found) << "after a failure at add " << adds;
    }
    // The countdown of the last round may be used up by now; left on, it could cut the add at the
    // end of this test.
    ravk_codecs_fail_add_after(-1);
    // Registration (11 adds here) and ranking (13 more) were each cut.
    EXPECT_GE(failures, 20);

    // Leftovers of the failed rounds would show here as extra entries.
    const std::vector<CoreVideoCodecDesc> encoders = video_list(RAVK_CODEC_ENCODER);
    ASSERT_EQ(encoders.size(), 4u);  // one set: no-codec, the foreign one, two libvpx
    EXPECT_EQ(encoders[1].implementation_id, RAVK_ENC_VAAPI_H264);  // platform hardware ranks first
    // The no-codec entry, Opus and the foreign AAC decoder, which has to survive the rebuild too.
    EXPECT_EQ(audio_list(RAVK_CODEC_DECODER).size(), 3u);
    // The rebuilt lists number their entries afresh: later adds still find
    // a free number.
    EXPECT_EQ(core_codec_add_video(&foreign, 1), 0);
}

// ---- limits -----------------------------------------------------------------------

TEST(CodecLimits, LargestModeByProfileAccelerationBackendAndClass)
{
    // This test uses no fixture: the limit is worked out from the arguments and the thread count,
    // without codec lists or GStreamer elements.
    struct Case {
        const char *purpose;
        // The thread count selects the class, one step per doubling: 2 is class 0, 4 is 1, 8 is 2,
        // 16 is 3, 64 is 5 and 256 is 7. 512 stays at class 7.
        uint32_t cpus, profile, backend;
        // Sizes go to the nearest multiple, not simply down. With {100, 3}, 2048 / 100 = 20.48
        // gives 20 x 100 = 2000, and 2048 / 3 = 682.67 gives 683 x 3 = 2049, so a result can be
        // slightly above the table's own limit.
        RavkAlignment alignment;
        // Acceleration is 0 for none, 1 for software and 2 for hardware; direction is 1 for
        // encoders and 2 for decoders. Direction 3 is neither, and is there to check the refusal.
        uint32_t acceleration, direction, codec;
        const char *mode;  // "" for no mode
    };
    // Rows are best read in pairs that differ in one input. The first two differ just in the
    // profile, and the limit drops from 2048x2048 to 1024x1024. Hardware Media Foundation keeps
    // 3840x2160@60/1 on 2 threads, while its software form gets 1920x1080@30/1 even on 64.
    const Case cases[] = {
        {"libvpx VP9 encoder, class 3", 16, 0, 24, {8, 4}, 1, 1, RAVK_VIDEO_VP9, "2048x2048@30/1"},
        {"the same with profile 2", 16, 2, 24, {8, 4}, 1, 1, RAVK_VIDEO_VP9, "1024x1024@30/1"},
        {"profile 2 caps hardware too", 64, 2, 16, {32, 8}, 2, 1, RAVK_VIDEO_H264, "1024x1024@30/1"},
        {"hardware Media Foundation", 2, 0, 16, {32, 8}, 2, 1, RAVK_VIDEO_H264, "3840x2160@60/1"},
        {"software Media Foundation", 64, 0, 16, {32, 8}, 1, 1, RAVK_VIDEO_H265, "1920x1080@30/1"},
        {"V4L2 hardware, class 1", 4, 0, 6, {32, 8}, 2, 2, RAVK_VIDEO_H264, "1920x1080@30/1"},
        {"V4L2 stateless hardware, class 2", 8, 0, 7, {32, 8}, 2, 2, RAVK_VIDEO_H265, "1920x1080@60/1"},
        {"MJPEG software", 64, 0, 1, {8, 4}, 1, 1, RAVK_VIDEO_MJPEG, "1024x1024@30/1"},
        {"AV1 software encoder", 64, 0, 3, {8, 4}, 1, 1, RAVK_VIDEO_AV1, "1280x1280@30/1"},
        {"AV1 software decoder", 64, 0, 3, {8, 4}, 1, 2, RAVK_VIDEO_AV1, "2048x2048@30/1"},
        {"no acceleration", 64, 0, 24, {8, 4}, 0, 1, RAVK_VIDEO_VP8, "768x768@30/1"},
        {"x264, class 0", 2, 0, 22, {8, 4}, 1, 1, RAVK_VIDEO_H264, "1024x1024@30/1"},
        {"x264, class 7", 512, 0, 22, {8, 4}, 1, 1, RAVK_VIDEO_H264, "3840x3840@60/1"},
        {"libav H.264, class 0", 2, 0, 11, {8, 4}, 1, 2, RAVK_VIDEO_H264, "1600x1600@30/1"},
        {"OpenH264 decoder, class 2", 8, 0, 12, {8, 4}, 1, 2, RAVK_VIDEO_H264, "1600x1600@60/1"},
        {"H.264 on backend 15", 2, 0, 15, {8, 4}, 1, 2, RAVK_VIDEO_H264, "3840x2160@30/1"},
        {"H.264 encoder elsewhere", 64, 0, 4, {8, 4}, 1, 1, RAVK_VIDEO_H264, "1024x1024@30/1"},
        {"H.265 encoder on backend 23, class 5", 64, 0, 23, {8, 4}, 1, 1, RAVK_VIDEO_H265, "2048x2048@60/1"},
        {"H.265 libav decoder, class 3", 16, 0, 11, {8, 4}, 1, 2, RAVK_VIDEO_H265, "2048x2048@60/1"},
        {"H.265 decoder elsewhere", 16, 0, 21, {8, 4}, 1, 2, RAVK_VIDEO_H265, "2048x2048@30/1"},
        {"VP8 decoder elsewhere", 16, 0, 3, {8, 4}, 1, 2, RAVK_VIDEO_VP8, "2048x2048@30/1"},
        {"VP9 decoder, class 7", 256, 0, 24, {8, 4}, 1, 2, RAVK_VIDEO_VP9, "4096x4096@60/1"},
        {"rounded to the alignment", 16, 0, 24, {100, 3}, 1, 1, RAVK_VIDEO_VP9, "2000x2049@30/1"},
        {"direction 3 has no limit", 16, 0, 24, {8, 4}, 1, 3, RAVK_VIDEO_VP9, ""},
        {"nor of another codec", 16, 0, 24, {8, 4}, 1, 3, RAVK_VIDEO_THEORA, ""},
        {"MJPEG's holds for any direction", 16, 0, 1, {8, 4}, 1, 3, RAVK_VIDEO_MJPEG, "1024x1024@30/1"},
    };
    for (const Case &c : cases) {
        core_cpu_count_override(c.cpus);
        // Filled with 7s so that a call which reports success without writing a mode yields
        // "7x7@7/7", which matches no row.
        CoreVideoMode mode = {7, 7, 7, 7};
        const int result =
            ravk_codec_max_mode(c.profile, c.backend, c.alignment, c.acceleration, c.direction, video_codec(c.codec), &mode);
        // A failed call is turned into the empty string, so the rows without a limit go through
        // the same comparison. A mismatch names its row and the rest still run.
        EXPECT_EQ(result == 0 ? mode_text(mode) : std::string(), c.mode) << c.purpose;
    }
    // There is no TearDown here to remove the override, so it is done by hand.
    core_cpu_count_override(0);
}

// ---- choosers and probes ------------------------------------------------------------

class CodecChoosers : public ::testing::Test {
protected:
    // Choosers and probes are tested without core_system_start: their answers come from the
    // arguments and the GStreamer registry, not from the codec lists.
    static void SetUpTestSuite() { ASSERT_TRUE(ravk_test_gst_setup()); }
};

TEST_F(CodecChoosers, ImplementationByCodecBackendAndAcceleration)
{
    struct Case {
        bool encoder;
        uint32_t codec, backend, acceleration, id;
        const char *family;
    };
    // Columns are encoder, codec, backend, acceleration, id and family. Backend and acceleration
    // must fit together: backend 3 gives the VA-API H.264 encoder for hardware (2) but nothing for
    // software (1). An id of 0 with an empty family means no implementation.
    const Case cases[] = {
        {true, RAVK_VIDEO_H264, 12, 1, RAVK_ENC_OPENH264, "OpenH264"},
        {true, RAVK_VIDEO_H264, 22, 1, RAVK_ENC_X264, "x264"},
        {true, RAVK_VIDEO_H264, 17, 2, RAVK_ENC_AMC_H264, "Android Media Codec"},
        {true, RAVK_VIDEO_H264, 3, 2, RAVK_ENC_VAAPI_H264, "VA-API"},
        {true, RAVK_VIDEO_H264, 3, 1, 0, ""},
        {true, RAVK_VIDEO_H264, 16, 1, 0, ""},  // Media Foundation is registered directly
        {true, RAVK_VIDEO_H264, 12, 0, 0, ""},
        {true, RAVK_VIDEO_H264, 12, 3, 0, ""},
        {true, RAVK_VIDEO_VP8, 24, 1, RAVK_ENC_VP8, "Libvpx"},  // probed, present
        {true, RAVK_VIDEO_VP9, 24, 2, 0, ""},
        {true, RAVK_VIDEO_AV1, 3, 2, RAVK_ENC_VAAPI_AV1, "VA-API"},
        {true, RAVK_VIDEO_MJPEG, 1, 1, RAVK_ENC_JPEG, "GStreamer"},
        {true, RAVK_VIDEO_THEORA, 1, 1, 0, ""},
        {false, RAVK_VIDEO_H264, 11, 1, RAVK_DEC_AV_H264, "Libav"},  // probed, present
        {false, RAVK_VIDEO_H265, 11, 1, RAVK_DEC_AV_H265, "Libav"},
        {false, RAVK_VIDEO_H265, 21, 1, RAVK_DEC_MSDK_H265, "Intel Media SDK"},
        {false, RAVK_VIDEO_H264, 19, 2, 0, ""},  // probed, absent
        {false, RAVK_VIDEO_H265, 7, 2, 0, ""},
        {false, RAVK_VIDEO_H264, 4, 2, RAVK_DEC_OMX_H264, "OpenMAX"},
        {false, RAVK_VIDEO_VP9, 24, 1, RAVK_DEC_VP9, "Libvpx"},
        {false, RAVK_VIDEO_VP9, 17, 1, RAVK_DEC_AMC_VP9, "Android Media Codec"},
        {false, RAVK_VIDEO_AV1, 3, 2, RAVK_DEC_VAAPI_AV1, "VA-API"},
        {false, RAVK_VIDEO_MJPEG, 1, 1, RAVK_DEC_JPEG, "GStreamer"},
        {false, RAVK_VIDEO_MJPEG, 1, 2, 0, ""},
    };
    for (const Case &c : cases) {
        // Emptied for each row, so a row without an implementation also checks that no family name
        // was written.
        char family[CORE_CODEC_TEXT_SIZE] = "";
        const uint32_t id = c.encoder
                                ? ravk_video_encoder_impl_find(video_codec(c.codec), c.backend, c.acceleration, -1, family,
                                                               sizeof(family))
                                : ravk_video_decoder_impl_find(video_codec(c.codec), c.backend, c.acceleration, -1, family,
                                                               sizeof(family));
        EXPECT_EQ(id, c.id) << (c.encoder ? "encoder " : "decoder ") << c.codec << " on " << c.backend << " accel "
                            << c.acceleration;
        EXPECT_STREQ(family, c.family) << std::hex << c.id;
    }
    // Room for three characters and the terminator: "Libvpx" must be cut to "Lib", and the id must
    // be found all the same. The old content "xyz" shows that the buffer really was written.
    char small[4] = "xyz";
    EXPECT_EQ(ravk_video_decoder_impl_find(video_codec(RAVK_VIDEO_VP8), 24, 1, -1, small, sizeof(small)), RAVK_DEC_VP8);
    EXPECT_STREQ(small, "Lib");
    // A caller that doesn't want the family passes no buffer and size 0.
    EXPECT_EQ(ravk_video_decoder_impl_find(RAVK_VIDEO_VP8 << 16, 24, 1, -1, nullptr, 0), RAVK_DEC_VP8);  // bare id
}

TEST_F(CodecChoosers, SelectFromDescriptor)
{
    // One descriptor is changed step by step. Direction picks between encoder and decoder ids, and
    // backend and acceleration pick within them; the implementation id stays 0 until the last step
    // because setting it overrules the rest.
    CoreVideoCodecDesc vaapi = {};
    vaapi.direction = RAVK_CODEC_ENCODER;
    vaapi.acceleration = RAVK_ACCEL_HARDWARE;
    vaapi.backend = RAVK_BACKEND_VAAPI;
    vaapi.device_number = -1;
    EXPECT_EQ(ravk_video_impl_select(video_codec(RAVK_VIDEO_H264), &vaapi), RAVK_ENC_VAAPI_H264);
    vaapi.direction = RAVK_CODEC_DECODER;
    EXPECT_EQ(ravk_video_impl_select(video_codec(RAVK_VIDEO_H265), &vaapi), RAVK_DEC_VAAPI_H265);
    vaapi.direction = 3;
    EXPECT_EQ(ravk_video_impl_select(video_codec(RAVK_VIDEO_H264), &vaapi), 0u);
    // Direction is still 3 and the codec asked for is VP8, so neither fits this H.264 encoder id,
    // yet it is returned as it stands.
    vaapi.implementation_id = RAVK_ENC_MF_H264_DEVICE;  // a set id wins over everything
    EXPECT_EQ(ravk_video_impl_select(video_codec(RAVK_VIDEO_VP8), &vaapi), RAVK_ENC_MF_H264_DEVICE);

    struct Case {
        uint32_t direction, codec, acceleration, backend, id;
    };
    // Here acceleration comes before backend, the reverse of the video table above. Opus needs the
    // right pair: acceleration 2 finds nothing on backend 1 but does on backend 6. The A-law and
    // mu-law rows get their ids with acceleration 0 or 2 as well, though direction 3 still yields
    // nothing.
    const Case cases[] = {
        {1, RAVK_AUDIO_OPUS, 1, 1, RAVK_AENC_OPUS},    {2, RAVK_AUDIO_OPUS, 1, 1, RAVK_ADEC_OPUS},
        {1, RAVK_AUDIO_OPUS, 2, 1, 0},                 {1, RAVK_AUDIO_OPUS, 2, 6, RAVK_AENC_AMC_OPUS},
        {2, RAVK_AUDIO_OPUS, 2, 6, RAVK_ADEC_AMC_OPUS}, {1, RAVK_AUDIO_ALAW, 0, 3, RAVK_AENC_ALAW},
        {2, RAVK_AUDIO_MULAW, 2, 2, RAVK_ADEC_MULAW},   {2, RAVK_AUDIO_VORBIS, 1, 1, RAVK_ADEC_VORBIS},
        {1, RAVK_AUDIO_AAC, 1, 1, RAVK_AENC_AAC},       {1, RAVK_AUDIO_RAW, 1, 1, 0},
        {3, RAVK_AUDIO_ALAW, 1, 1, 0},
    };
    for (const Case &c : cases) {
        // The implementation id stays 0, so the choice has to come from direction, acceleration
        // and backend.
        CoreAudioCodecDesc desc = {};
        desc.direction = c.direction;
        desc.acceleration = c.acceleration;
        desc.backend = c.backend;
        EXPECT_EQ(ravk_audio_impl_select(ravk_audio_codec_id(c.codec), &desc), c.id)
            << "direction " << c.direction << " codec " << c.codec << " accel " << c.acceleration;
    }
}

TEST(CodecFourcc, ByCodecByte)
{
    // The last row, 9, is no codec this table names; like raw video it must give "NONE" and not an
    // empty code.
    const std::pair<uint32_t, const char *> cases[] = {
        {RAVK_VIDEO_H264, "H264"}, {RAVK_VIDEO_H265, "H265"}, {RAVK_VIDEO_VP8, "VP8X"}, {RAVK_VIDEO_VP9, "VP9X"},
        {RAVK_VIDEO_AV1, "av01"},  {RAVK_VIDEO_MJPEG, "MJPG"}, {RAVK_VIDEO_THEORA, "theo"}, {RAVK_VIDEO_RAW, "NONE"},
        {9, "NONE"},
    };
    for (const auto &[codec, text] : cases) {
        const uint32_t fourcc = ravk_video_codec_fourcc(video_codec(codec));
        // A fourcc holds its first character at the lowest address and has no terminator, hence
        // the explicit length of 4.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&fourcc), 4), text) << codec;
    }
}

TEST_F(CodecChoosers, ProbesMakeOnlyTheProbedElements)
{
    CoreVideoCodecDesc head = {};
    head.device_number = -1;
    EXPECT_EQ(ravk_encoder_probe(RAVK_ENC_VP8, &head), 1);
    // A successful probe writes the acceleration it found into the descriptor, which started at 0.
    EXPECT_EQ(head.acceleration, RAVK_ACCEL_SOFTWARE);
    EXPECT_EQ(ravk_decoder_probe(RAVK_DEC_AV_H264, &head), 1);

    // x264enc and jpegdec exist here but are never probed.
    CoreVideoCodecDesc untouched = {};
    // A marker value: the refused probes below must leave the descriptor as it was, and 7 is none
    // of the accelerations used here.
    untouched.acceleration = 7;
    EXPECT_EQ(ravk_encoder_probe(RAVK_ENC_X264, &untouched), 0);
    EXPECT_EQ(ravk_decoder_probe(RAVK_DEC_JPEG, &untouched), 0);
    EXPECT_EQ(ravk_encoder_probe(RAVK_DEC_VP8, &untouched), 0);  // a decoder id is no encoder
    EXPECT_EQ(untouched.acceleration, 7u);
    // The element exists, as the first probe showed, so this 0 is due to the missing descriptor
    // alone.
    EXPECT_EQ(ravk_encoder_probe(RAVK_ENC_VP8, nullptr), 0);

    EXPECT_EQ(ravk_encoder_available(RAVK_ENC_VP9, -1), 1);
    EXPECT_EQ(ravk_decoder_available(RAVK_DEC_D3D11_H265, -1), 0);
    EXPECT_EQ(ravk_encoder_is_hardware(RAVK_ENC_VP9, -1), 0);

    CoreFrameSize size = {};
    // Both sides already fit the alignment (60 x 32 = 1920, 135 x 8 = 1080), so the result shows
    // the limit itself and not an effect of rounding.
    ravk_d3d11_max_decoder_size({32, 8}, video_codec(RAVK_VIDEO_H264), &size);
    EXPECT_EQ(size.width, 1920u);
    EXPECT_EQ(size.height, 1080u);
}

// ---- platform codecs on stand-in elements -------------------------------------------

// An element type whose only feature is its class metadata, which is all a
// probe reads.
GType stand_in_type(const char *type_name, const char *klass)
{
    // Registers a new GObject type. Type names are unique within a process, so a second call with
    // the same name fails, and the caller has to make sure this runs once per name.
    GTypeInfo info = {};
    info.class_size = sizeof(GstElementClass);
    // A C callback, so the lambda can't capture; the class string reaches it through class_data.
    // GObject runs it when the class is first needed, which may be after this function returned,
    // and the metadata call keeps the pointers. The string must therefore last for the whole
    // process, as the callers' literals do.
    info.class_init = [](gpointer g_class, gpointer data) {
        gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(g_class), "stand-in", static_cast<const char *>(data),
                                              "stands in for a platform codec", "test");
    };
    info.class_data = klass;
    // The size of a plain GstElement: the type adds no state of its own, and no pads are set up,
    // so it can be made but can't carry data.
    info.instance_size = sizeof(GstElement);
    return g_type_register_static(GST_TYPE_ELEMENT, type_name, &info, GTypeFlags(0));
}

// Media Foundation H.264: the default element in hardware, device 1 in
// software, device 3 without a device 2; a software Media Foundation VP9;
// a hardware V4L2 H.264 encoder; a Direct3D 11 VP8 decoder.
class PlatformCodecs : public CodecRegistry {
protected:
    static void SetUpTestSuite()
    {
        // This function hides the base class's version, so it has to call it. GStreamer must be
        // set up before types and elements can be registered.
        CodecRegistry::SetUpTestSuite();
        // A static local runs its initialiser once per process. If the suite is run again, the
        // result is reused, where registering the same type names a second time would fail.
        static const bool registered = [] {
            // The two types differ in the word "Hardware" in their class string. The Direct3D 11
            // decoder below shares this encoder string, which does no harm as long as that word is
            // what decides.
            const GType hardware = stand_in_type("RavkTestHardwareCodec", "Codec/Encoder/Video/Hardware");
            const GType software = stand_in_type("RavkTestSoftwareCodec", "Codec/Encoder/Video");
            // No plugin owns these elements, and rank NONE keeps them from being picked
            // automatically. Device 3 is present while device 2 is missing, so a search through
            // the numbers meets a gap.
            return gst_element_register(nullptr, "mfh264enc", GST_RANK_NONE, hardware) &&
                   gst_element_register(nullptr, "mfh264device1enc", GST_RANK_NONE, software) &&
                   gst_element_register(nullptr, "mfh264device3enc", GST_RANK_NONE, software) &&
                   gst_element_register(nullptr, "mfvp9enc", GST_RANK_NONE, software) &&
                   gst_element_register(nullptr, "v4l2h264enc", GST_RANK_NONE, hardware) &&
                   gst_element_register(nullptr, "d3d11vp8dec", GST_RANK_NONE, hardware);
        }();
        ASSERT_TRUE(registered);
    }
};

TEST_F(PlatformCodecs, HardwareKlassMeansHardware)
{
    CoreVideoCodecDesc head = {};
    head.device_number = -1;
    EXPECT_EQ(ravk_encoder_probe(RAVK_ENC_MF_H264, &head), 1);
    EXPECT_EQ(head.acceleration, RAVK_ACCEL_HARDWARE);
    EXPECT_EQ(ravk_encoder_is_hardware(RAVK_ENC_MF_H264, -1), 1);
    // Acceleration belongs to the individual element, not to the backend: device 1 is made from
    // the software type although the default Media Foundation encoder is hardware.
    EXPECT_EQ(ravk_encoder_is_hardware(RAVK_ENC_MF_H264_DEVICE, 1), 0);
    // Device 2 is the gap; that device 3 exists must not make it count as available.
    EXPECT_EQ(ravk_encoder_available(RAVK_ENC_MF_H264_DEVICE, 2), 0);
    EXPECT_EQ(ravk_video_encoder_impl_find(video_codec(RAVK_VIDEO_H264), RAVK_BACKEND_V4L2, 2, -1, nullptr, 0),
              RAVK_ENC_V4L2_H264);
}

// Registered on a 2-thread machine (class 0): Media Foundation before
// libvpx, hardware before software, VP9 before H.264 among the platform
// encoders; numbered devices up to the first gap; the Direct3D 11 decoder
// with the weak machine's rate.
TEST_F(PlatformCodecs, RegisteredAndRankedWithTheirDeviceNumbers)
{
    core_cpu_count_override(2);
    ASSERT_EQ(ravk_codecs_register(0), 0);
    const std::vector<CoreVideoCodecDesc> encoders = video_list(RAVK_CODEC_ENCODER);
    // Device 3 is missing because the search ended at the gap. The V4L2 encoder is missing too:
    // its element exists, but registration doesn't ask for it.
    EXPECT_EQ(ids_of(encoders), (std::vector<uint64_t>{0, RAVK_ENC_MF_H264, RAVK_ENC_MF_VP9, RAVK_ENC_MF_H264_DEVICE,
                                                       RAVK_ENC_VP8, RAVK_ENC_VP9}));
    // The id comparison above doesn't stop the test, so the size is made certain before entries
    // are indexed.
    ASSERT_EQ(encoders.size(), 6u);
    struct Expect {
        uint32_t acceleration;
        int32_t device;
        const char *maximum;
        const char *element;
    };
    // In list order, after the no-codec entry. The hardware encoder keeps 3840x2160@60/1 on 2
    // threads, and both software ones get 1920x1080@30/1.
    const Expect expect[] = {
        {2, -1, "3840x2160@60/1", "mfh264enc"},
        {1, -1, "1920x1080@30/1", "mfvp9enc"},
        {1, 1, "1920x1080@30/1", "mfh264device1enc"},
    };
    for (int i = 0; i < 3; ++i) {
        // The offset of 1 passes over the no-codec entry.
        CoreVideoCodecDesc d = encoders[i + 1];
        SCOPED_TRACE(d.implementation_id);
        EXPECT_EQ(d.acceleration, expect[i].acceleration);
        EXPECT_EQ(d.codec_class, RAVK_CODEC_CLASS_PLATFORM);
        EXPECT_EQ(d.input, core_fourcc("NV12"));
        EXPECT_EQ(d.device_number, expect[i].device);
        EXPECT_STREQ(d.family, "Media Foundation");
        EXPECT_EQ(d.backend, uint64_t(RAVK_BACKEND_MEDIA_FOUNDATION));
        EXPECT_EQ(d.alignment_width, 32u);
        EXPECT_EQ(d.alignment_height, 8u);
        EXPECT_EQ(mode_text(d.maximum_mode), expect[i].maximum);
        // The descriptor stores no element name, so the name has to be worked out from id, codec
        // and device number, which the factory name check below does.
        EXPECT_EQ(d.element_name[0], '\0');
        const uint32_t codec = d.implementation_id == RAVK_ENC_MF_VP9 ? RAVK_VIDEO_VP9 : RAVK_VIDEO_H264;
        EXPECT_STREQ(ravk_codec_factory_name(RAVK_NODE_ENCODER, uint32_t(d.implementation_id), video_codec(codec), &d),
                     expect[i].element);
    }

    const std::vector<CoreVideoCodecDesc> decoders = video_list(RAVK_CODEC_DECODER);
    // A lower bound is enough: software decoders may follow, and just the first entry after the
    // no-codec one is examined.
    ASSERT_GE(decoders.size(), 2u);
    const CoreVideoCodecDesc &d3d11 = decoders[1];
    EXPECT_EQ(d3d11.implementation_id, uint64_t(RAVK_DEC_D3D11_VP8));
    EXPECT_EQ(d3d11.acceleration, RAVK_ACCEL_HARDWARE);
    EXPECT_EQ(d3d11.codec_class, RAVK_CODEC_CLASS_PLATFORM);
    EXPECT_EQ(d3d11.input, core_fourcc("VP8X"));
    EXPECT_EQ(d3d11.output, core_fourcc("NV12"));
    EXPECT_STREQ(d3d11.family, "Direct3D 11");
    EXPECT_EQ(d3d11.profile_set, 15u);
    EXPECT_EQ(mode_text(d3d11.maximum_mode), "1920x1080@30/1");
}

// Ranking moves entries but keeps their device numbers: the numbered
// encoder still names its own element and keeps the identity stored
// evaluation results are matched by.
TEST_F(PlatformCodecs, RankingKeepsIdentityAndElementOfNumberedDevices)
{
    // The steps are called one by one because ravk_codecs_register would also rank the list, and
    // the position before ranking is needed here. Libvpx goes in before Media Foundation, the
    // opposite of the ranked order, so ranking has something to move.
    ASSERT_EQ(ravk_codec_register_video_none(), 0);
    ASSERT_EQ(ravk_codec_register_vpx_encoders(0), 0);
    ASSERT_EQ(ravk_codec_register_mf_encoders(0), 0);
    // Position and copy of the numbered device's entry.
    auto numbered = [](CoreVideoCodecDesc *out) {
        // Reads the list afresh at each call, so the same lambda serves before and after ranking.
        // It returns -1 and leaves the output alone if the entry is missing, which the ASSERTs
        // after both calls catch.
        const std::vector<CoreVideoCodecDesc> list = video_list(RAVK_CODEC_ENCODER);
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].implementation_id != RAVK_ENC_MF_H264_DEVICE) continue;
            *out = list[i];
            return int(i);
        }
        return -1;
    };
    CoreVideoCodecDesc before = {}, after = {};
    const int position_before = numbered(&before);
    ASSERT_GE(position_before, 0);
    // The premise of the test: without a device number of 1 at the start, finding it unchanged
    // later would prove nothing.
    ASSERT_EQ(before.device_number, 1);
    CoreName identity_before, identity_after;
    // Taken before ranking from a copy, so the pass can't affect it; the second argument is the
    // same in both calls, which leaves the descriptor as the one thing that could make the keys
    // differ.
    core_sha256_name(&before, -1, &identity_before);

    ASSERT_EQ(ravk_codec_rank_video(RAVK_CODEC_ENCODER), 0);
    const int position_after = numbered(&after);
    ASSERT_GE(position_after, 0);
    // It moved, here to the position of a device that exists as well
    // (device 3), so a position in the device field would name that one.
    EXPECT_EQ(position_after, 3);
    EXPECT_NE(position_after, position_before);
    EXPECT_EQ(after.device_number, 1);
    core_sha256_name(&after, -1, &identity_after);
    EXPECT_EQ(memcmp(identity_before.key, identity_after.key, sizeof(identity_before.key)), 0);
    EXPECT_STREQ(ravk_codec_factory_name(RAVK_NODE_ENCODER, RAVK_ENC_MF_H264_DEVICE, video_codec(RAVK_VIDEO_H264), &after),
                 "mfh264device1enc");
}

}  // namespace
