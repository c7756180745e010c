// The media provider without running pipelines: its registries and profile
// slots, the sorting of a binding's plain records into the slots, the send
// stream announcements, the device-change notice, the encoder operations'
// answers (refusals, current values, start steps, failure texts) and the
// stop tasks and drain, which run on the executor while other threads use
// the provider.
#include "engine/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/executor.h"
#include "core/notify.h"
#include "core/values.h"
#include "engine/capture.h"
#include "engine/offer_tables.h"
#include "provider_support.h"

using namespace provider_support;

namespace {

// Used both for the records' channel and for channel_, which the tests pass to the build, so the
// two match.
constexpr const char *kChannel = "p2p.bnd.00000000.chnl";
// The shift binds tighter than the or: the codec number goes to bits 8 and up, giving the audio
// flag with 4 << 8 = 0x400. Video codec numbers start at bit 16 instead.
constexpr uint32_t kOpus = ENGINE_MEDIA_AUDIO | 4u << 8;  // engine audio codec 4
constexpr uint32_t kVp8 = ENGINE_MEDIA_VIDEO | 3u << 16;  // engine video codec 3
// The same two codecs in the RAVK numbering. Published records carry the engine values above,
// while the provider's streams and masks are expected to hold these, so comparing against them
// checks the translation.
constexpr uint32_t kRavkOpus = RAVK_MEDIA_AUDIO | RAVK_AUDIO_OPUS << 8;
constexpr uint32_t kRavkVp8 = RAVK_MEDIA_VIDEO | RAVK_VIDEO_VP8 << 16;

// Gives each test a fresh node, capability and pair of topic logs, but no provider: a test makes
// its own with the configuration it needs. Whatever provider is left at the end is destroyed in
// TearDown.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The node comes first because the rest builds on it, such as the pool that published
        // tables return to. The logs subscribe before any provider exists, so they see its
        // messages from the start.
        ASSERT_EQ(engine_node_start(0), CORE_OK);
        events_.subscribe(ENGINE_EVENT_TOPIC);
        commands_.subscribe(ENGINE_COMMAND_TOPIC);
        capability_ = make_capability();
        ASSERT_NE(capability_, nullptr);
    }

    void TearDown() override
    {
        // The provider goes first, while the capability, the topics and the node are still there.
        // The pointer may be null here, since some tests destroy their provider themselves and the
        // call resets it. The logs unsubscribe before the fixture that holds them is deleted.
        engine_media_provider_destroy(&provider_);
        events_.unsubscribe();
        commands_.unsubscribe();
        engine_capability_release();
        EngineNode *node = engine_node_running();
        engine_node_stop(&node);
    }

    // Overwrites provider_, so a test that makes a second provider has to destroy the first one
    // before.
    void make(const EngineProviderConfig &config)
    {
        provider_ = engine_media_provider_create(&config);
        ASSERT_NE(provider_, nullptr);
    }

    // Separate audio and video slots holding one Opus and one VP8 stream.
    void make_with_streams(uint32_t combined = 0)
    {
        // With combined set, both streams share one slot; otherwise each has its own. The tables
        // have to be published before the build, which answers CORE_ERR without them. The answer
        // stays empty, so no codec record plays a part.
        make(provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, combined));
        const char *audioSlot = combined ? ENGINE_PROFILE_SLOT_COMBINED : ENGINE_PROFILE_SLOT_AUDIO;
        const char *videoSlot = combined ? ENGINE_PROFILE_SLOT_COMBINED : ENGINE_PROFILE_SLOT_VIDEO;
        publish_tables({plain_record(kChannel, audioSlot, kOpus, "stream.00000000"),
                        plain_record(kChannel, videoSlot, kVp8, "stream.40000000")},
                       {});
        ASSERT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_OK);
    }

    // The slot's profile by exact name, with its mask and property count.
    bool profile_of(const char *slot, uint32_t *mask, int *props)
    {
        // Looks the slot up by its exact key, unlike engine_profile_audio_slot, which can fall
        // back to another slot. If the slot is missing, the outputs are left as they were.
        const CoreName key = name_of(slot);
        const CoreStoreRef<EngineProfile> profile(provider_->profiles, key.key);
        if (!profile) return false;
        // The reference keeps the profile alive; the store lock in addition makes the mask and the
        // count belong to the same moment.
        core_store_lock(provider_->profiles);
        *mask = profile->mediaMask;
        *props = engine_props_count(&profile->props);
        core_store_unlock(provider_->profiles);
        return true;
    }

    // An empty reference gives "", the value the case table uses for a lookup that finds nothing.
    static std::string slot_name(const CoreStoreRef<EngineProfile> &profile)
    {
        return profile ? text_of(profile->header.key) : "";
    }

    // The send service's report that the stream opened.
    CoreResult start(const char *slot, const char *stream)
    {
        // Stands in for the event record that normally reaches the provider, with everything but
        // the three names zero. The provider's answer is returned unchecked, since several tests
        // expect a refusal.
        EngineSendStreamEvent record;
        memset(&record, 0, sizeof record);
        record.channel = channel_;
        record.slot = name_of(slot);
        record.stream = name_of(stream);
        return engine_provider_start_encoders(provider_, &record);
    }

    std::vector<std::string> error_texts()
    {
        // Waits for delivery first, as the texts arrive on another path than the call that caused
        // them. The log is not cleared, so the list holds every error since the test began, in
        // order of delivery.
        events_.flush();
        std::vector<std::string> out;
        for (const MessageText &m : events_.of<MessageText>(ENGINE_EVT_STREAMER_ERROR)) out.emplace_back(m.text);
        return out;
    }

    TopicLog events_;
    TopicLog commands_;
    EngineCapability *capability_ = nullptr;
    // Null until make is called and again after engine_media_provider_destroy, which takes the
    // pointer's address and resets it.
    EngineMediaProvider *provider_ = nullptr;
    CoreName channel_ = name_of(kChannel);
};

TEST_F(ProviderTest, CreationMakesRegistriesAndSlots)
{
    struct Case {
        const char *purpose;
        EngineProviderConfig config;
        // Whether the provider should own a source registry for that medium.
        bool audioList, videoList;
        const char *audioLookup, *videoLookup;  // "" for none
    };
    const Case cases[] = {
        {"no send roles: an empty provider", provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, 0, 0), false, false,
         "", ""},
        {"combined: one slot answers both lookups", provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, 1), true,
         true, ENGINE_PROFILE_SLOT_COMBINED, ENGINE_PROFILE_SLOT_COMBINED},
        {"video only: the audio lookup falls back to the first slot", provider_config(0, RAVK_CLASS_VIRTUAL, 0), false,
         true, ENGINE_PROFILE_SLOT_VIDEO, ENGINE_PROFILE_SLOT_VIDEO},
        {"both media: a slot each", provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, 0), true, true,
         ENGINE_PROFILE_SLOT_AUDIO, ENGINE_PROFILE_SLOT_VIDEO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        make(c.config);
        EXPECT_EQ(provider_->audioSources != nullptr, c.audioList);
        EXPECT_EQ(provider_->videoSources != nullptr, c.videoList);
        EXPECT_EQ(slot_name(engine_profile_audio_slot(provider_)), c.audioLookup);
        EXPECT_EQ(slot_name(engine_profile_video_slot(provider_)), c.videoLookup);
        // The cases without video have no registry to look into.
        if (provider_->videoSources != nullptr) {
            // The device is not there yet; the registry keeps the id for it.
            core_lock(&provider_->videoSources->lock);
            // Copied under the registry's lock and compared after it is released, so a failing
            // expectation does not report while holding it.
            const CoreName selected = provider_->videoSources->selected;
            core_unlock(&provider_->videoSources->lock);
            EXPECT_TRUE(same(selected, c.config.videoSource.deviceId));
            EXPECT_EQ(provider_->videoSources->media, RAVK_MEDIA_VIDEO);
        }
        // The default fills every cell of the table in every case, even for the provider without
        // send roles. EncoderChangeAnswers relies on this when it asks for a step and expects the
        // current value.
        for (const auto &row : provider_->audioBitrates)
            for (uint64_t value : row) EXPECT_EQ(value, ENGINE_AUDIO_BITRATE);
        // Destroyed within the loop because the next round's make overwrites the pointer.
        engine_media_provider_destroy(&provider_);
        EXPECT_EQ(provider_, nullptr);
    }
}

TEST_F(ProviderTest, FailedRegistryUndoesTheCreation)
{
    // A screen registry follows the device channel, which no enumerator made.
    const EngineProviderConfig config = provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_SCREEN, 0);
    // The same configuration is used twice and only the notify channel is added in between, so the
    // missing channel is what made the first creation fail. That the second one succeeds also
    // shows that the failed attempt left nothing in its way.
    EXPECT_EQ(engine_media_provider_create(&config), nullptr);
    ASSERT_EQ(core_notify_channel_create_str(RAVK_DEVICE_CHANNEL), CORE_OK);
    make(config);
    EXPECT_NE(provider_->videoSources, nullptr);
}

TEST_F(ProviderTest, CombinedSlotMergesTheBindingsRecords)
{
    make(provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, 1));
    EngineStreamRecord audio = plain_record(kChannel, ENGINE_PROFILE_SLOT_COMBINED, kOpus, "stream.00000000");
    EngineStreamRecord video = plain_record(kChannel, ENGINE_PROFILE_SLOT_COMBINED, kVp8, "stream.40000000");
    const EngineAudioFormat format = {48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {}};
    // The 5 returned here and the 4 for the video mode below add up to the 9 properties expected
    // in the merged slot.
    ASSERT_EQ(engine_props_add_audio(&audio.props, &format, sizeof format, ENGINE_PROPS_SEND_FORMAT, 0), 5);
    const CoreVideoMode mode = {1280, 720, 30, 1};
    ASSERT_EQ(engine_props_add_video(&video.props, &mode, sizeof mode, ENGINE_PROPS_SEND_MODE, 0), 4);
    // With codec records in the answer, the streams take their codec names
    // from the offer's codec records.
    publish_tables({audio, video, codec_record(kChannel, kOpus, "codec.00000002.stream.00000000")},
                   {codec_record(kChannel, kOpus, "codec.00000002.stream.00000000")});

    ASSERT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_OK);
    uint32_t mask = 0;
    int props = 0;
    ASSERT_TRUE(profile_of(ENGINE_PROFILE_SLOT_COMBINED, &mask, &props));
    // The slot's mask is the union of both records' media, already in the RAVK numbering.
    EXPECT_EQ(mask, kRavkOpus | kRavkVp8);
    EXPECT_EQ(props, 9);
    // Key order puts "stream.0..." before "stream.4...", whatever the order in the published
    // table.
    EXPECT_EQ(streams_of(provider_, ENGINE_PROFILE_SLOT_COMBINED),
              (std::vector<std::string>{"stream.00000000", "stream.40000000"}));
    EXPECT_TRUE(with_stream(provider_, ENGINE_PROFILE_SLOT_COMBINED, "stream.00000000", [&](EngineProviderStream *s) {
        // Found through the offer's codec record whose name ends in this stream's name. The video
        // stream has no such record and so keeps an empty codec name.
        EXPECT_EQ(text_of(s->codecName), "codec.00000002.stream.00000000");
        EXPECT_EQ(text_of(s->header.ref), ENGINE_PROFILE_SLOT_COMBINED);
        EXPECT_TRUE(same(s->channel, channel_));
        EXPECT_EQ(s->mediaFlags, kRavkOpus);
        // Comes from the provider configuration, where provider_config sets it to 1.
        EXPECT_EQ(s->captureSourceParams[0], 1u);
    }));
    EXPECT_TRUE(with_stream(provider_, ENGINE_PROFILE_SLOT_COMBINED, "stream.40000000", [&](EngineProviderStream *s) {
        EXPECT_TRUE(core_name_is_empty(&s->codecName));  // the offer names no codec for it
        EXPECT_EQ(s->mediaFlags, kRavkVp8);
    }));

    // A second p2p binding is refused while the first holds streams, and
    // the slot stays as it was; a broadcast may build again.
    publish_tables({plain_record(kChannel, ENGINE_PROFILE_SLOT_COMBINED, kOpus, "stream.00000001")}, {});
    // The refusal must leave no trace: the mask still covers both media and the count is still 2,
    // although the published offer now holds a single new audio stream.
    EXPECT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_ERR);
    ASSERT_TRUE(profile_of(ENGINE_PROFILE_SLOT_COMBINED, &mask, &props));
    EXPECT_EQ(mask, kRavkOpus | kRavkVp8);
    EXPECT_EQ(streams_of(provider_, ENGINE_PROFILE_SLOT_COMBINED).size(), 2u);
    // The last argument picks the kind of binding and also the bitrate row: 0 for p2p, 1 for a
    // broadcast. The new stream joins the two already there, which makes 3.
    EXPECT_EQ(engine_stream_tables_build(provider_, &channel_, 1), CORE_OK);
    EXPECT_EQ(provider_->bitrateRow, 1u);
    EXPECT_EQ(streams_of(provider_, ENGINE_PROFILE_SLOT_COMBINED).size(), 3u);
    ASSERT_TRUE(profile_of(ENGINE_PROFILE_SLOT_COMBINED, &mask, &props));
    // The mask follows the records of the latest build and not the streams in the slot. There are
    // three streams, but only one record was merged, so the earlier mask is replaced by 0.
    EXPECT_EQ(mask, 0u);  // one record in the slot: no shared object
}

TEST_F(ProviderTest, SeparateSlotsNameTheirEncoders)
{
    // Encoder lists: Opus at 1, VP8 at 2 after an unrelated entry.
    CoreAudioCodecDesc opus;
    // Fills in the neutral description first, so only the fields set below narrow the entry down.
    engine_audio_codec_desc_empty(&opus);
    opus.direction = RAVK_CODEC_ENCODER;
    opus.acceleration = RAVK_ACCEL_SOFTWARE;
    opus.input = core_fourcc("lpcm");
    opus.output = core_fourcc("opus");
    CoreAudioCodecDesc pcm = opus;
    pcm.output = core_fourcc("lpcm");
    // The order of these calls decides the positions the test expects: PCM takes 0 and Opus 1.
    ASSERT_EQ(core_codec_add_audio(&pcm, 1), 0);
    ASSERT_EQ(core_codec_add_audio(&opus, 1), 0);
    CoreVideoCodecDesc vp8;
    engine_video_codec_desc_empty(&vp8);
    vp8.direction = RAVK_CODEC_ENCODER;
    vp8.acceleration = RAVK_ACCEL_SOFTWARE;
    vp8.input = core_fourcc("I420");
    CoreVideoCodecDesc h264 = vp8;
    h264.output = core_fourcc("H264");
    vp8.output = core_fourcc("VP8X");
    // The H264 entry is added twice to push VP8 to position 2. With different positions for audio
    // and video, a lookup in the wrong list would show up in the codec name.
    ASSERT_EQ(core_codec_add_video(&h264, 1), 0);
    ASSERT_EQ(core_codec_add_video(&h264, 1), 0);
    ASSERT_EQ(core_codec_add_video(&vp8, 1), 0);

    make(provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, 0));
    // The offer's codec record carries number 9 as a decoy. The answer has no codec record, so the
    // names are to come from the encoder lists instead: the audio stream gets number 1, its place
    // in the list, and not 9.
    publish_tables({codec_record(kChannel, kOpus, "codec.00000009.stream.00000000"),
                    plain_record(kChannel, ENGINE_PROFILE_SLOT_AUDIO, kOpus, "stream.00000000"),
                    plain_record(kChannel, ENGINE_PROFILE_SLOT_VIDEO, kVp8, "stream.40000001")},
                   {plain_record(kChannel, ENGINE_PROFILE_SLOT_AUDIO, kOpus, "stream.00000000")});
    ASSERT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_OK);
    EXPECT_EQ(provider_->bitrateRow, 0u);
    // Both start at values the profile should not have, so the zeros checked below can only have
    // been written by profile_of.
    uint32_t mask = 1;
    int props = -1;
    ASSERT_TRUE(profile_of(ENGINE_PROFILE_SLOT_AUDIO, &mask, &props));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(props, 0);
    EXPECT_TRUE(with_stream(provider_, ENGINE_PROFILE_SLOT_AUDIO, "stream.00000000", [](EngineProviderStream *s) {
        EXPECT_EQ(text_of(s->codecName), "codec.00000001.stream.00000000");
    }));
    // VP8 sits behind two H264 entries, hence number 2 in the name.
    EXPECT_TRUE(with_stream(provider_, ENGINE_PROFILE_SLOT_VIDEO, "stream.40000001", [](EngineProviderStream *s) {
        EXPECT_EQ(text_of(s->codecName), "codec.00000002.stream.40000001");
    }));
}

TEST_F(ProviderTest, StreamTableBuildRefusals)
{
    make(provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, 0));
    // Only 0 and 1 are accepted; -1 and 2 are the nearest values on either side.
    EXPECT_EQ(engine_stream_tables_build(provider_, &channel_, -1), CORE_ERR_INVALID);
    EXPECT_EQ(engine_stream_tables_build(provider_, &channel_, 2), CORE_ERR_INVALID);
    // Has to run before the first publish_tables call of this test, since afterwards the
    // capability has tables.
    EXPECT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_ERR) << "no published tables";

    // No plain record, or a plain record of a slot this provider lacks.
    publish_tables({codec_record(kChannel, kOpus, "codec.00000000.stream.00000000")}, {});
    // Finding nothing to add is no failure: CORE_DONE tells the caller that the tables were read
    // but held no record for this provider.
    EXPECT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_DONE);
    // The provider has separate audio and video slots, so a record for the combined slot matches
    // neither and is passed over.
    publish_tables({plain_record(kChannel, ENGINE_PROFILE_SLOT_COMBINED, kOpus, "stream.00000000")}, {});
    EXPECT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_DONE);
    EXPECT_TRUE(streams_of(provider_, ENGINE_PROFILE_SLOT_AUDIO).empty());

    // A record of an unknown slot has no profile to go to.
    const EngineStreamRecord stray = plain_record(kChannel, "profile.other.slot", kOpus, "stream.00000000");
    // Calls the adding step directly, without the build that passes over foreign slots. Here the
    // missing profile is an error, not CORE_DONE.
    EXPECT_EQ(engine_profile_add_stream(provider_, &channel_, nullptr, &stray), CORE_ERR);
}

TEST_F(ProviderTest, AnnouncementsNameEachSlot)
{
    make(provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, 0));
    EngineMediaDesc desc;
    engine_media_desc_make(&desc, &channel_, nullptr, nullptr, nullptr);
    desc.peerNode = name_of("peer.node");
    desc.session = name_of("peer.session");
    // This value should not survive: each posted copy carries the slot's name in bindSequence,
    // while the channel, node and session are passed through unchanged.
    desc.bindSequence = name_of("bnd.seq.0000000000000001");
    // Announcing and withdrawing both happen before the flush. The log tells them apart by code,
    // so one wait is enough for both.
    EXPECT_EQ(engine_provider_announce_streams(provider_, &desc), CORE_OK);
    EXPECT_EQ(engine_provider_withdraw_streams(provider_, &desc), CORE_OK);
    commands_.flush();
    for (uint32_t code : {ENGINE_CMD_SEND_STREAM_ADD, ENGINE_CMD_SEND_STREAM_REMOVE}) {
        const auto posted = commands_.of<EngineMediaDesc>(code);
        // One message per slot, audio first. The size is asserted because the lines below index
        // both entries.
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(text_of(posted[0].bindSequence), ENGINE_PROFILE_SLOT_AUDIO);
        EXPECT_EQ(text_of(posted[1].bindSequence), ENGINE_PROFILE_SLOT_VIDEO);
        for (const EngineMediaDesc &d : posted) {
            EXPECT_TRUE(same(d.channel, channel_));
            EXPECT_EQ(text_of(d.peerNode), "peer.node");
            EXPECT_EQ(text_of(d.session), "peer.session");
        }
    }

    // Nothing goes out while no node runs.
    commands_.clear();
    EngineNode *node = engine_node_running();
    // Only the running-node pointer is taken away; the node itself goes on. The call still answers
    // CORE_OK, so the empty log is the only sign that nothing was posted.
    engine_node_set_running(nullptr);
    EXPECT_EQ(engine_provider_announce_streams(provider_, &desc), CORE_OK);
    // Put back at once, because TearDown finds the node to stop through engine_node_running.
    engine_node_set_running(node);
    commands_.flush();
    EXPECT_EQ(commands_.count(ENGINE_CMD_SEND_STREAM_ADD), 0u);
}

TEST_F(ProviderTest, DeviceChangeNotice)
{
    make(provider_config(RAVK_CLASS_VIRTUAL, RAVK_CLASS_VIRTUAL, 0));
    RavkDeviceText value;
    // Fills the whole value with 'n', so a zero at the end of a shorter text cannot have come from
    // the source.
    memset(&value, 'n', sizeof value);
    value.tag = 1;
    value.length = 5000;  // more than the text holds: cut to it
    const CoreName id = name_of("device.one");
    // Registry and change flag differ between the two calls. The video registry with flag 0 is
    // expected as media 1 and removed 1, the audio registry with flag 1 as media 0 and removed 0:
    // the notice carries the flag inverted.
    engine_provider_on_device_change(provider_->videoSources, 0, &id, &value, provider_);
    value.length = 3;
    engine_provider_on_device_change(provider_->audioSources, 1, &id, &value, provider_);
    events_.flush();
    const auto notices = events_.of<EngineEnvironmentChange>(ENGINE_EVT_ENVIRONMENT_CHANGED);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].media, 1);
    EXPECT_EQ(notices[0].removed, 1u);
    // The length is cut along with the text, from 5000 to the size of the notice's own buffer, so
    // a reader can trust it as a bound.
    EXPECT_EQ(notices[0].length, uint64_t(ENGINE_DEVICE_VALUE_SIZE));
    EXPECT_EQ(notices[0].valueType, 1u);
    EXPECT_TRUE(same(notices[0].deviceId, id));
    EXPECT_EQ(notices[1].media, 0);
    EXPECT_EQ(notices[1].removed, 0u);
    EXPECT_EQ(notices[1].length, 3u);
    EXPECT_EQ(notices[1].value[2], 'n');
    // With a length of 3 the copy covers indexes 0 to 2. The source has 'n' at index 3 as well, so
    // the zero shows that nothing beyond the length was taken.
    EXPECT_EQ(notices[1].value[3], 0);
}

TEST_F(ProviderTest, StartWithoutCaptureReportsTheEncoder)
{
    make_with_streams();
    // Distinct ladder values show which step the start took.
    for (uint32_t row = 0; row < 2; ++row)
        for (uint32_t step = 0; step < 8; ++step) provider_->videoBitrates[row][step] = 100000 * (row * 10 + step + 1);

    // The start fails for lack of a capture, yet the bitrate has been chosen by then. Row 0, step
    // 4 gives 100000 * (0 * 10 + 4 + 1) = 500000; row 1 would have given 1500000.
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_VIDEO, "stream.40000000"),
              CORE_ERR);
    EXPECT_EQ(provider_->currentVideoBitrate, 500000u) << "adaptive policy starts at step 4 of row 0";
    // The audio start answers CORE_OK although its encoder failed too. The failure shows only in
    // the error text, which the list below expects second.
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_AUDIO, "stream.00000000"),
              CORE_OK);
    // An unknown slot, and below it an unknown stream in a known slot, are answered with CORE_DONE
    // and leave no error text.
    EXPECT_EQ(start("profile.other.slot", "stream.00000000"),
              CORE_DONE);
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_AUDIO, "stream.00000007"),
              CORE_DONE);
    // Both media in one report give one message with the two texts joined. A report with no medium
    // posts nothing, so the five starts and reports that precede the check leave three texts in
    // all.
    engine_report_encoder_failure(RAVK_MEDIA_AUDIO | RAVK_MEDIA_VIDEO);
    engine_report_encoder_failure(0);
    EXPECT_EQ(error_texts(), (std::vector<std::string>{"Failed on start video encoder.",
                                                       "Failed on start audio encoder.",
                                                       "Failed on start audio encoder. Failed on start video encoder."}));
    EXPECT_EQ(events_.count(ENGINE_EVT_STREAM_STARTED), 0u);

    // Under a constant bitrate the encoders start at step 7 and keep it.
    {
        // The policy is changed on the live capability, under its lock. The block ends before the
        // next start, so the lock is not held across that call.
        CoreLockGuard guard(&capability_->lock);
        capability_->bitratePolicy = 1;
    }
    start(ENGINE_PROFILE_SLOT_VIDEO, "stream.40000000");
    // Row 0, step 7: 100000 * (0 * 10 + 7 + 1) = 800000.
    EXPECT_EQ(provider_->currentVideoBitrate, 800000u);
    // The channel's name is passed where a stream's belongs. Under the adaptive policy an unknown
    // stream is answered with CORE_OK, so CORE_ERR_STATE here shows that the constant bitrate
    // refuses the change before any stream is looked up.
    EXPECT_EQ(engine_provider_apply_encoder(provider_, &channel_, 300000, -1, ENGINE_STREAM_KIND_VIDEO),
              CORE_ERR_STATE);
}

TEST_F(ProviderTest, EncoderChangeAnswers)
{
    make_with_streams();
    // Set by hand because no encoder was started in this test; the cases that expect CORE_DONE
    // compare against these two values.
    provider_->currentVideoBitrate = 500000;
    provider_->currentAudioBitrate = ENGINE_AUDIO_BITRATE;
    const CoreName video = name_of("stream.40000000"), audio = name_of("stream.00000000"),
                   unknown = name_of("stream.40000009");
    struct Case {
        const char *purpose;
        const CoreName *stream;
        uint64_t bitrate;
        // -1 stands for no step, in which case the bitrate is used. Steps 0 to 7 pick a value from
        // the table.
        int32_t step;
        int kind;
        CoreResult result;
    };
    // The steps tested lie just outside the allowed range: 8 above, and -2 below the -1 that means
    // none. Audio step 3 finds ENGINE_AUDIO_BITRATE, as every cell of that table does, which
    // equals the current value and so gives CORE_DONE.
    const Case cases[] = {
        {"no bitrate and no step", &video, 0, -1, ENGINE_STREAM_KIND_VIDEO, CORE_ERR_INVALID},
        {"a step past the table", &video, 0, 8, ENGINE_STREAM_KIND_VIDEO, CORE_ERR_INVALID},
        {"a step before it", &audio, 0, -2, ENGINE_STREAM_KIND_AUDIO, CORE_ERR_INVALID},
        {"the current video bitrate", &video, 500000, -1, ENGINE_STREAM_KIND_VIDEO, CORE_DONE},
        {"the audio table's value is current", &audio, 0, 3, ENGINE_STREAM_KIND_AUDIO, CORE_DONE},
        {"another kind changes nothing", &video, 700000, -1, 2, CORE_OK},
        {"an unknown stream is no error", &unknown, 700000, -1, ENGINE_STREAM_KIND_VIDEO, CORE_OK},
        {"a stream without capture is no error", &video, 700000, -1, ENGINE_STREAM_KIND_VIDEO, CORE_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        // The cases share one provider and run in order, so one that altered the current bitrate
        // would upset those after it.
        EXPECT_EQ(engine_provider_apply_encoder(provider_, c.stream, c.bitrate, c.step, c.kind), c.result);
    }
    // The encoder did not take the value, so it is not current.
    EXPECT_EQ(provider_->currentVideoBitrate, 500000u);

    RavkFraction rate = {5, 1};
    // Like a bitrate change, a cap on a stream without capture is accepted and has no effect to
    // report. A query is stricter: it has to return data, so an unknown stream and a missing
    // capture are both errors.
    EXPECT_EQ(engine_provider_cap_framerate(provider_, &video, &rate), CORE_OK);
    EngineStreamQuery query;
    memset(&query, 0, sizeof query);
    query.kind = 1;
    query.stream = unknown;
    EXPECT_EQ(engine_provider_query_stream(provider_, &query), CORE_ERR);
    query.stream = video;
    EXPECT_EQ(engine_provider_query_stream(provider_, &query), CORE_ERR) << "no capture object";

    // A provider without slots has nothing to change.
    engine_media_provider_destroy(&provider_);
    make(provider_config(0, 0, 0, 0));
    // The same request was answered CORE_OK while slots existed, even for an unknown stream. Only
    // the lack of any slot makes it an error.
    EXPECT_EQ(engine_provider_apply_encoder(provider_, &video, 700000, -1, ENGINE_STREAM_KIND_VIDEO), CORE_ERR);
    EXPECT_EQ(engine_provider_cap_framerate(provider_, &video, &rate), CORE_ERR);
    EXPECT_EQ(engine_provider_query_stream(provider_, &query), CORE_ERR);
}

TEST_F(ProviderTest, StopTaskRemovesAStreamOnce)
{
    make_with_streams();
    // The layout the executor would hand to the task: the provider first, then an unused pointer.
    // The task is called directly on the test's thread, so its result can be checked.
    void *user[2] = {provider_, nullptr};
    const CoreName executor = name_of(CORE_DEFAULT_EXECUTOR);
    const CoreName audioSlot = name_of(ENGINE_PROFILE_SLOT_AUDIO), videoSlot = name_of(ENGINE_PROFILE_SLOT_VIDEO);
    const CoreName audio = name_of("stream.00000000"), video = name_of("stream.40000000");

    // Never started: removed without an event.
    EXPECT_EQ(engine_provider_stop_task(&executor, 0, &audioSlot, &audio, user), CORE_DONE);
    EXPECT_TRUE(streams_of(provider_, ENGINE_PROFILE_SLOT_AUDIO).empty());
    // Running again after the removal is no error; the stream is simply gone. An unknown slot, in
    // contrast, is answered with CORE_ERR.
    EXPECT_EQ(engine_provider_stop_task(&executor, 0, &audioSlot, &audio, user), CORE_DONE);
    const CoreName other = name_of("profile.other.slot");
    EXPECT_EQ(engine_provider_stop_task(&executor, 0, &other, &audio, user), CORE_ERR);

    // Started: one stopped event, however often the task runs.
    ASSERT_TRUE(with_stream(provider_, ENGINE_PROFILE_SLOT_VIDEO, "stream.40000000",
                            [](EngineProviderStream *s) { s->started = 1; }));
    EXPECT_EQ(engine_provider_stop_task(&executor, 0, &videoSlot, &video, user), CORE_DONE);
    EXPECT_EQ(engine_provider_stop_task(&executor, 0, &videoSlot, &video, user), CORE_DONE);
    events_.flush();
    const auto stopped = events_.of<EngineStreamInfo>(ENGINE_EVT_STREAM_STOPPED);
    // A single event in the whole log proves two things: the repeated video task posted nothing,
    // and neither did the removal of the audio stream that was never started.
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].direction, 0u);
    EXPECT_TRUE(same(stopped[0].channel, channel_));
    EXPECT_TRUE(same(stopped[0].slot, videoSlot));
    EXPECT_TRUE(same(stopped[0].stream, video));

    // The names are free again at once: the same binding can build anew.
    EXPECT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_OK);
    EXPECT_EQ(streams_of(provider_, ENGINE_PROFILE_SLOT_VIDEO), (std::vector<std::string>{"stream.40000000"}));
}

TEST_F(ProviderTest, DrainWhileOtherThreadsUseTheStreams)
{
    make_with_streams(1);
    // Only the audio stream is marked as started, which fixes the number of stopped events
    // expected at the end at one. It comes before the thread is created, because an ASSERT leaving
    // the test with a joinable thread would end the process.
    ASSERT_TRUE(with_stream(provider_, ENGINE_PROFILE_SLOT_COMBINED, "stream.00000000",
                            [](EngineProviderStream *s) { s->started = 1; }));
    // Handlers of other threads keep reaching for the streams while the
    // stop tasks remove them on the executor.
    std::atomic<bool> stop{false};
    std::thread user([&] {
        const CoreName stream = name_of("stream.40000000");
        EngineStreamQuery query;
        memset(&query, 0, sizeof query);
        query.kind = 1;
        query.stream = stream;
        const RavkFraction rate = {5, 1};
        while (!stop.load()) {
            // The answers are ignored, since they depend on whether the stream has been removed
            // yet. The point is that the calls can overlap with the removal.
            engine_provider_apply_encoder(provider_, &stream, 400000, -1, ENGINE_STREAM_KIND_VIDEO);
            engine_provider_cap_framerate(provider_, &stream, &rate);
            engine_provider_query_stream(provider_, &query);
            start(ENGINE_PROFILE_SLOT_COMBINED, "stream.40000000");
        }
    });
    // Called while the other thread is in its loop; the flag is set only after the drain has
    // returned. The join then has to come before the checks end the test, as the thread uses the
    // local flag and the fixture's provider.
    engine_provider_drain(provider_);
    stop = true;
    user.join();
    EXPECT_EQ(engine_provider_live_streams(provider_), 0u);
    events_.flush();
    // The video stream never started, as each attempt of the other thread fails without a capture,
    // so only the audio stream counts.
    EXPECT_EQ(events_.count(ENGINE_EVT_STREAM_STOPPED), 1u);
    // Nothing left to drain.
    engine_provider_drain(provider_);
    EXPECT_EQ(engine_provider_live_streams(provider_), 0u);
}

TEST_F(ProviderTest, DestroyCancelsPendingStopTasks)
{
    make_with_streams();
    // Stop tasks still waiting on the executor would run on a freed provider.
    const CoreName executor = name_of(CORE_DEFAULT_EXECUTOR);
    // The same callback and user pointers that StopTaskRemovesAStreamOnce calls directly, this
    // time left to the executor. The raw provider pointer inside does not keep the provider alive.
    const CoreTaskCallback callback = {engine_provider_stop_task, {provider_, nullptr}};
    const CoreName slot = name_of(ENGINE_PROFILE_SLOT_AUDIO), stream = name_of("stream.00000000");
    for (int i = 0; i < 3; ++i) {
        // Scheduling and recording happen under one hold of the provider's lock, so no other user
        // of the list can see the state between them, with a task scheduled but not yet listed.
        // Destruction finds the tasks to cancel through this list.
        CoreLockGuard guard(&provider_->lock);
        const uint64_t task = core_executor_schedule(&executor, &slot, &stream, 100, &callback);
        ASSERT_NE(task, 0u);
        provider_->stopTasks.push_back(task);
    }
    // Runs right after the scheduling, while the tasks with their delay of 100 are still waiting.
    engine_media_provider_destroy(&provider_);
    EXPECT_EQ(provider_, nullptr);
    // No expectation follows: a task that was not cancelled would touch the destroyed provider
    // during this wait, and the test passes by getting through it.
    core_sleep_ms(300);  // past the tasks' due time: a task left behind would run now
}

}  // namespace
