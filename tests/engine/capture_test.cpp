// Capture through the media provider with real pipelines from the
// framework's test sources: per-slot and combined capture objects made
// for a binding's streams, started when the send service reports them,
// their encoded frames leaving as sample batches named by the streams, the
// bitrate and frame-rate caps applied while they run, the stop and drain
// with their events, and the evaluation's test-source captures.
#include "engine/capture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/notify.h"
#include "core/values.h"
#include "engine/eval_media.h"
#include "engine/names.h"
#include "engine/offer_tables.h"
#include "engine/profiles.h"
#include "provider_support.h"
#include "ravelkit/codecs.h"
#include "ravelkit/desktop_env.h"
#include "ravelkit/device_enum.h"
#include "ravelkit/feed.h"
#include "ravelkit/init.h"
#include "ravelkit/linux_values.h"

using namespace provider_support;


namespace {

// The two stream names also serve as keys into samples_, because each sample batch carries its
// stream's name in its header.
constexpr const char *kChannel = "p2p.bnd.00000000.chnl";
constexpr const char *kAudioStream = "stream.00000000";
constexpr const char *kVideoStream = "stream.40000000";
// The audio codec index starts at bit 8 and the video index at bit 16, so the 4 in kOpus and the 4
// in kVp9 name unrelated codecs.
constexpr uint32_t kOpus = ENGINE_MEDIA_AUDIO | 4u << 8;
constexpr uint32_t kVp8 = ENGINE_MEDIA_VIDEO | 3u << 16;
constexpr uint32_t kVp9 = ENGINE_MEDIA_VIDEO | 4u << 16;
// Smaller than the 320x240 source that make() registers, so a created capture reporting this mode
// shows that the capability's send slot decided it and not the source.
constexpr CoreVideoMode kSendMode = {160, 120, 30, 1};
constexpr EngineAudioFormat kSendFormat = {48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {}};

// What the capture objects posted on the pipeline channel, per stream.
struct Samples {
    uint64_t batches = 0;
    uint64_t samples = 0;
    // Both start at 99, which no test expects, so a stream that never posted a batch cannot pass a
    // check for medium 0 or role 1.
    uint32_t medium = 99;
    uint32_t role = 99;
    // Decided once, by the first sample ever counted for the stream; later key frames leave it
    // alone.
    bool firstKey = false;
    uint64_t bytes = 0;
};

// Fixture that plays the send service's part: it subscribes to the pipeline channel, tallies what
// the captures post there, and drives one provider through its creation, start and drain calls.
// The batch callback and the test body both reach samples_, so each access goes through
// samples_lock_.
class CaptureTest : public ::testing::Test {
protected:
    // Both subscriptions are in place before a test can create a provider, so no event or batch of
    // a capture goes uncounted. A fatal assertion here skips the test body, but TearDown still
    // runs.
    void SetUp() override
    {
        ASSERT_EQ(engine_node_start(0), CORE_OK);
        ASSERT_EQ(ravk_init(0), 0);
        ASSERT_EQ(ravk_linux_values_publish(), 0);
        events_.subscribe(ENGINE_EVENT_TOPIC);
        channel_name_ = name_of(RAVK_PIPELINE_CHANNEL);
        // The first user word carries the fixture, and on_pipeline_event reads it back as user[0].
        const CoreNotifySubscription subscription = {&CaptureTest::on_pipeline_event, {this, nullptr}};
        pipeline_token_ = core_notify_subscribe(&channel_name_, &subscription);
        ASSERT_NE(pipeline_token_, 0u);
        capability_ = make_capability();
        ASSERT_NE(capability_, nullptr);
        // The send mode and format have to be in the capability before a capture is created; the
        // tests expect the created events to report these values.
        ASSERT_EQ(engine_capability_slot_store(capability_, ENGINE_SLOT_VIDEO_SEND, &kSendMode, sizeof kSendMode), 0);
        ASSERT_EQ(engine_capability_slot_store(capability_, ENGINE_SLOT_AUDIO_SEND, &kSendFormat, sizeof kSendFormat),
                  0);
        // Positions in the encoder lists depend on what is registered on the machine, so they are
        // looked up by output format and not written as constants.
        vp8_ = encoder_index_video(core_fourcc("VP8X"));
        opus_ = encoder_index_audio(core_fourcc("opus"));
        ASSERT_GE(vp8_, 0) << "no VP8 encoder registered";
        ASSERT_GE(opus_, 0) << "no Opus encoder registered";
    }

    // Undoes SetUp from the provider downwards: the captures go first, while the channel, the
    // framework and the node they use are still up. provider_ can still be null here if SetUp
    // failed or a test stopped before creating one.
    void TearDown() override
    {
        engine_media_provider_destroy(&provider_);
        core_notify_unsubscribe(&channel_name_, pipeline_token_);
        events_.unsubscribe();
        engine_capability_release();
        ravk_shutdown();
        EngineNode *node = engine_node_running();
        engine_node_stop(&node);
    }

    // Returns the position of the first software encoder with this output, or -1 if there is none.
    // Limiting the search to software keeps the choice independent of the machine's hardware
    // encoders.
    static int32_t encoder_index_video(uint32_t output)
    {
        CoreVideoCodecDesc d;
        for (uint32_t i = 0; i < core_codec_entry_count_video(ENGINE_CODEC_LIST_ENCODERS); ++i)
            if (core_codec_get_video(i, ENGINE_CODEC_LIST_ENCODERS, &d) == 0 && d.output == output &&
                d.acceleration == RAVK_ACCEL_SOFTWARE)
                return int32_t(i);
        return -1;
    }
    // The audio list is numbered on its own, so an index from here means nothing in the video
    // list, and the reverse.
    static int32_t encoder_index_audio(uint32_t output)
    {
        CoreAudioCodecDesc d;
        for (uint32_t i = 0; i < core_codec_entry_count_audio(ENGINE_CODEC_LIST_ENCODERS); ++i)
            if (core_codec_get_audio(i, ENGINE_CODEC_LIST_ENCODERS, &d) == 0 && d.output == output &&
                d.acceleration == RAVK_ACCEL_SOFTWARE)
                return int32_t(i);
        return -1;
    }

    // Copies what the batch says before it returns, as the send service would.
    static CoreResult on_pipeline_event(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *,
                                        void **user)
    {
        auto *self = static_cast<CaptureTest *>(user[0]);
        // Anything but a well-formed sample batch is declined with CORE_NOT_MINE. The header's
        // exact size is checked before the cast below, and the linked list of samples arrives
        // through the out pointer.
        if (code != RAVK_EVENT_SAMPLES || in_len != sizeof(RavkSampleBatchHeader) || out == nullptr)
            return CORE_NOT_MINE;
        const auto *header = static_cast<const RavkSampleBatchHeader *>(in);
        std::lock_guard<std::mutex> guard(self->samples_lock_);
        // The first batch of a stream creates its entry; role and medium are then overwritten by
        // each batch, while the counters add up.
        Samples &s = self->samples_[text_of(header->stream)];
        s.role = header->role;
        s.medium = header->stream_index;
        for (const auto *sample = static_cast<const RavkSample *>(out); sample != nullptr; sample = sample->next) {
            // Must come before the increment below: the count is zero only for the stream's very
            // first sample, even if a batch holds several.
            if (s.samples == 0) s.firstKey = (sample->flags & RAVK_SAMPLE_KEY) != 0;
            s.samples++;
            s.bytes += sample->size;
        }
        s.batches++;
        return CORE_OK;
    }

    // Returns a copy, so a test can compare several fields of one moment while batches keep
    // arriving. A stream that has posted nothing yields an entry of defaults with zero samples.
    Samples samples_of(const std::string &stream)
    {
        std::lock_guard<std::mutex> guard(samples_lock_);
        return samples_[stream];
    }
    // The lock is taken anew for each poll, which leaves the callback room to run between them.
    // The count is the total since the stream's first batch, so a caller that wants new frames
    // adds to an earlier total, as in before + 3.
    bool samples_reach(const std::string &stream, uint64_t count)
    {
        return wait_until([&] { return samples_of(stream).samples >= count; });
    }

    // A binding with one Opus and one VP8 (or `video`) stream.
    void build_streams(uint32_t combined, uint32_t video = kVp8)
    {
        // With combined set both records name the same slot, which is what makes one profile, and
        // later one capture, carry both streams.
        const char *audioSlot = combined ? ENGINE_PROFILE_SLOT_COMBINED : ENGINE_PROFILE_SLOT_AUDIO;
        const char *videoSlot = combined ? ENGINE_PROFILE_SLOT_COMBINED : ENGINE_PROFILE_SLOT_VIDEO;
        publish_tables({plain_record(kChannel, audioSlot, kOpus, kAudioStream),
                        plain_record(kChannel, videoSlot, video, kVideoStream)},
                       {});
        // Needs provider_ to exist already, so make() calls this helper last, and a test that sets
        // up its own provider calls it itself.
        ASSERT_EQ(engine_stream_tables_build(provider_, &channel_, 0), CORE_OK);
    }

    // A provider over test sources of 320x240 and 48 kHz, added under the
    // ids the configuration selects (or the registry's first audio source
    // when `defaultAudio` is set), and the binding's streams.
    void make(uint32_t combined, bool defaultAudio = false, uint32_t video = kVp8)
    {
        // The configuration must be complete before the provider is created from it: both the hook
        // and the choice of the default audio device are set first. The helper returns void
        // because gtest's ASSERT macros return from the function they stand in.
        EngineProviderConfig config = provider_config(RAVK_CLASS_TEST, RAVK_CLASS_TEST, combined);
        config.captureHook = {&CaptureTest::on_capture_hook, this};
        if (defaultAudio) config.audioSource.deviceId = name_of(DEFAULT_DEVICE_ID);
        provider_ = engine_media_provider_create(&config);
        ASSERT_NE(provider_, nullptr);
        const CoreVideoMode source = {320, 240, 30, 1};
        // Registered under the very id the configuration asks for, so the video source is found by
        // name.
        ASSERT_EQ(ravk_device_list_add_video_test(provider_->videoSources, RAVK_BACKEND_GSTREAMER,
                                                  &config.videoSource.deviceId, &source, core_fourcc("I420"), 18),
                  0);
        const RavkAudioFormat format = {48000, 2, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {}};
        // The audio source keeps this id even when defaultAudio replaced the configured one, so in
        // that case it can only be found as the registry's first source.
        const CoreName audioId = name_of("engine.test.audio");
        ASSERT_EQ(ravk_device_list_add_audio_test(provider_->audioSources, RAVK_AUDIO_BACKEND_GSTREAMER, &audioId,
                                                  &format, 0, 440.0),
                  0);
        build_streams(combined, video);
    }

    // Records each call as "audio|video"; a medium that the capture does not carry leaves its side
    // empty. The result goes back to the provider, so refuse_ makes the creation fail.
    static CoreResult on_capture_hook(RavkProviderAudioStream *audio, RavkProviderVideoStream *video, void *user)
    {
        auto *self = static_cast<CaptureTest *>(user);
        self->hooked_.push_back(text_of(audio->stream) + "|" + text_of(video->stream));
        return self->refuse_ ? CORE_ERR : CORE_OK;
    }

    // Finds the slot's profile by the key of its name and holds a reference to it for the length
    // of the call. A slot without a profile gives CORE_ERR_NOT_FOUND before the provider is asked
    // for anything.
    CoreResult create_captures(const char *slot)
    {
        const CoreName key = name_of(slot);
        const CoreStoreRef<EngineProfile> profile(provider_->profiles, key.key);
        if (!profile) return CORE_ERR_NOT_FOUND;
        return engine_provider_create_captures(provider_, profile.get());
    }

    // Builds the record the send service would report for a stream. The fields not set here stay
    // zero through the memset.
    CoreResult start(const char *slot, const char *stream)
    {
        EngineSendStreamEvent record;
        memset(&record, 0, sizeof record);
        record.channel = channel_;
        record.slot = name_of(slot);
        record.stream = name_of(stream);
        return engine_provider_start_encoders(provider_, &record);
    }

    // Zero means that the stream has no capture, or that the callback was never run for it; a
    // created capture has a nonzero handle.
    uint64_t capture_of(const char *slot, const char *stream)
    {
        uint64_t handle = 0;
        with_stream(provider_, slot, stream, [&](EngineProviderStream *s) { handle = s->capture.load(); });
        return handle;
    }

    // A handle counts as freed once the table no longer resolves it. When it does resolve, the
    // reference gained by asking has to be given back at once, or the check itself would hold the
    // object.
    static bool freed(uint64_t handle)
    {
        CoreHandleTable *table = core_handle_tables[CORE_HANDLES_PIPELINES];
        void *object = core_handle_acquire(table, handle);
        if (object != nullptr) core_handle_release(table, handle);
        return object == nullptr;
    }

    // The live-rate element's cap of a running capture object.
    static RavkFraction max_framerate(uint64_t handle)
    {
        // Stays 0/0 if the object is gone or has no live-rate element, which cannot be mistaken
        // for the 5/1 a test asks for.
        RavkFraction rate = {0, 0};
        CoreHandleTable *table = core_handle_tables[CORE_HANDLES_PIPELINES];
        auto *object = static_cast<RavkProvider *>(core_handle_acquire(table, handle));
        if (object == nullptr) return rate;
        if (object->live_rate != nullptr && object->live_rate->element != nullptr) {
            GValue value = G_VALUE_INIT;
            // The value needs the fraction type before the property is read into it, and is unset
            // after the two halves are copied out.
            g_value_init(&value, GST_TYPE_FRACTION);
            g_object_get_property(G_OBJECT(object->live_rate->element), "max-framerate", &value);
            rate = {uint32_t(gst_value_get_fraction_numerator(&value)),
                    uint32_t(gst_value_get_fraction_denominator(&value))};
            g_value_unset(&value);
        }
        // Released only after the property is read, since the element is reached through the
        // object.
        core_handle_release(table, handle);
        return rate;
    }

    // Returns the events of one code as "slot|stream" in the order logged. The flush comes first
    // so that events already posted are in the log when it is read.
    std::vector<std::string> stream_events(uint32_t code)
    {
        events_.flush();
        std::vector<std::string> out;
        for (const EngineStreamInfo &info : events_.of<EngineStreamInfo>(code)) {
            // Each event read here must belong to the send direction and to the fixture's channel;
            // a stray one fails the test that asked.
            EXPECT_EQ(info.direction, 0u);
            EXPECT_TRUE(same(info.channel, channel_));
            out.push_back(text_of(info.slot) + "|" + text_of(info.stream));
        }
        return out;
    }

    TopicLog events_;
    CoreName channel_name_{};
    uint64_t pipeline_token_ = 0;
    EngineCapability *capability_ = nullptr;
    // Set by make() or by the test itself and destroyed in TearDown, which needs the address of
    // this pointer.
    EngineMediaProvider *provider_ = nullptr;
    CoreName channel_ = name_of(kChannel);
    int32_t vp8_ = -1, opus_ = -1;
    // One "audio|video" entry for each call of the capture hook, so its size shows how often a
    // source was offered.
    std::vector<std::string> hooked_;
    // While true the hook answers CORE_ERR; a test can turn it back off and create the same slot's
    // capture again.
    bool refuse_ = false;
    std::mutex samples_lock_;
    std::map<std::string, Samples> samples_;
};

TEST_F(CaptureTest, EachSlotCapturesItsStream)
{
    make(0);
    ASSERT_EQ(create_captures(ENGINE_PROFILE_SLOT_AUDIO), CORE_OK);
    ASSERT_EQ(create_captures(ENGINE_PROFILE_SLOT_VIDEO), CORE_OK);
    // A repeated creation makes nothing new.
    ASSERT_EQ(create_captures(ENGINE_PROFILE_SLOT_VIDEO), CORE_OK);
    // Three creations gave two hook calls: the repeated video request ended before the hook was
    // asked. Each entry has one empty side because a per-slot capture carries a single medium.
    EXPECT_EQ(hooked_, (std::vector<std::string>{std::string(kAudioStream) + "|", std::string("|") + kVideoStream}));
    events_.flush();
    const auto created = events_.of<EngineCaptureFormats>(ENGINE_EVT_CAPTURE_CREATED);
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].audio.encoder.output, core_fourcc("opus"));
    EXPECT_EQ(created[0].audio.format.rate, 48000u);
    // The medium a capture lacks is reported with the NONE format, so a reader of the event can
    // tell an audio-only capture from a combined one.
    EXPECT_EQ(created[0].video.encoder.output, core_fourcc("NONE"));
    EXPECT_EQ(created[1].video.encoder.output, core_fourcc("VP8X"));
    EXPECT_TRUE(core_video_mode_equal(&created[1].video.mode, &kSendMode));
    const uint64_t audio = capture_of(ENGINE_PROFILE_SLOT_AUDIO, kAudioStream);
    const uint64_t video = capture_of(ENGINE_PROFILE_SLOT_VIDEO, kVideoStream);
    ASSERT_NE(audio, 0u);
    ASSERT_NE(video, 0u);
    EXPECT_NE(audio, video);

    // Started when the send service reports the streams; a second report
    // changes nothing.
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_VIDEO, kVideoStream), CORE_OK);
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_AUDIO, kAudioStream), CORE_OK);
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_VIDEO, kVideoStream), CORE_OK);
    // Three starts returned CORE_OK but only two events exist, in the order of the first starts:
    // video, then audio.
    EXPECT_EQ(stream_events(ENGINE_EVT_STREAM_STARTED),
              (std::vector<std::string>{std::string(ENGINE_PROFILE_SLOT_VIDEO) + "|" + kVideoStream,
                                        std::string(ENGINE_PROFILE_SLOT_AUDIO) + "|" + kAudioStream}));
    // The bitrate policy is left as make_capability() set it, so the encoder begins at the
    // adaptive start step of the table; RefusalsLeaveNoCapture shows the other start step under
    // policy 1.
    EXPECT_EQ(provider_->currentVideoBitrate, provider_->videoBitrates[0][ENGINE_START_STEP_ADAPTIVE]);
    EXPECT_EQ(provider_->currentAudioBitrate, uint64_t(ENGINE_AUDIO_BITRATE));

    // Encoding runs on its own time, so both streams are awaited before their tallies are copied
    // and compared.
    ASSERT_TRUE(samples_reach(kVideoStream, 10));
    ASSERT_TRUE(samples_reach(kAudioStream, 10));
    const Samples v = samples_of(kVideoStream), a = samples_of(kAudioStream);
    EXPECT_EQ(v.role, 1u);
    EXPECT_EQ(v.medium, 1u);
    EXPECT_EQ(a.medium, 0u);
    EXPECT_TRUE(v.firstKey);
    EXPECT_EQ(v.batches, v.samples) << "one sample per batch";
    EXPECT_GT(v.bytes, 0u);

    // Caps while they run: a video bitrate, the audio table's value (current
    // already), a receiver's frame-rate cap.
    const CoreName videoName = name_of(kVideoStream), audioName = name_of(kAudioStream);
    // A bitrate with step -1 is taken as given, and a bitrate of 0 with a step reads the table. So
    // 300000 is applied first, asking for it again gives CORE_DONE because nothing changes, and
    // then step 6 sets the value of videoBitrates[0][6].
    EXPECT_EQ(engine_provider_apply_encoder(provider_, &videoName, 300000, -1, ENGINE_STREAM_KIND_VIDEO), CORE_OK);
    EXPECT_EQ(provider_->currentVideoBitrate, 300000u) << "the encoder took it";
    EXPECT_EQ(engine_provider_apply_encoder(provider_, &videoName, 300000, -1, ENGINE_STREAM_KIND_VIDEO), CORE_DONE);
    EXPECT_EQ(engine_provider_apply_encoder(provider_, &videoName, 0, 6, ENGINE_STREAM_KIND_VIDEO), CORE_OK);
    EXPECT_EQ(provider_->currentVideoBitrate, provider_->videoBitrates[0][6]);
    // Audio already runs at the value that step 2 leads to, hence CORE_DONE and not CORE_OK.
    EXPECT_EQ(engine_provider_apply_encoder(provider_, &audioName, 0, 2, ENGINE_STREAM_KIND_AUDIO), CORE_DONE);
    const RavkFraction cap = {5, 1};
    EXPECT_EQ(engine_provider_cap_framerate(provider_, &videoName, &cap), CORE_OK);
    // Read from the element inside the running pipeline, through the handle taken before the
    // start, so this shows that the cap reached the live object and was not merely stored.
    const RavkFraction applied = max_framerate(video);
    EXPECT_EQ(applied.numerator, 5u);
    EXPECT_EQ(applied.denominator, 1u);
    EngineStreamQuery query;
    memset(&query, 0, sizeof query);
    query.kind = 1;
    query.stream = videoName;
    EXPECT_EQ(engine_provider_query_stream(provider_, &query), CORE_DONE);
    // Taken after the caps were applied, so the three further samples must have been produced
    // under them.
    const uint64_t before = samples_of(kVideoStream).samples;
    EXPECT_TRUE(samples_reach(kVideoStream, before + 3)) << "frames keep coming under the caps";

    // When the drain returns, no stream is live and both stop events are out. The capture objects
    // may take a little longer to go, which is why their handles are polled.
    engine_provider_drain(provider_);
    EXPECT_EQ(engine_provider_live_streams(provider_), 0u);
    EXPECT_EQ(stream_events(ENGINE_EVT_STREAM_STOPPED).size(), 2u);
    EXPECT_TRUE(wait_until([&] { return freed(audio) && freed(video); }));
}

// Both streams of a combined slot must share one capture object: one hook call, one created event,
// one started and one stopped event, with both streams holding the same handle.
TEST_F(CaptureTest, CombinedSlotSharesOneCapture)
{
    make(1, true);  // the default audio device: the registry's first
    ASSERT_EQ(create_captures(ENGINE_PROFILE_SLOT_COMBINED), CORE_OK);
    // A single hook call names both streams, so the session accepts or refuses the pair as a
    // whole.
    EXPECT_EQ(hooked_, (std::vector<std::string>{std::string(kAudioStream) + "|" + kVideoStream}));
    const uint64_t shared = capture_of(ENGINE_PROFILE_SLOT_COMBINED, kAudioStream);
    ASSERT_NE(shared, 0u);
    EXPECT_EQ(capture_of(ENGINE_PROFILE_SLOT_COMBINED, kVideoStream), shared);
    events_.flush();
    const auto created = events_.of<EngineCaptureFormats>(ENGINE_EVT_CAPTURE_CREATED);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].audio.encoder.output, core_fourcc("opus"));
    EXPECT_EQ(created[0].video.encoder.output, core_fourcc("VP8X"));

    // The first stream builds the object; the second finds it running.
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_COMBINED, kAudioStream), CORE_OK);
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_COMBINED, kVideoStream), CORE_OK);
    // Both starts succeed but only the first stream asked for, the audio one, is named in the
    // event. The stop event after the drain carries the same name.
    EXPECT_EQ(stream_events(ENGINE_EVT_STREAM_STARTED),
              (std::vector<std::string>{std::string(ENGINE_PROFILE_SLOT_COMBINED) + "|" + kAudioStream}));
    ASSERT_TRUE(samples_reach(kVideoStream, 5));
    ASSERT_TRUE(samples_reach(kAudioStream, 5));

    engine_provider_drain(provider_);
    EXPECT_EQ(engine_provider_live_streams(provider_), 0u);
    EXPECT_EQ(stream_events(ENGINE_EVT_STREAM_STOPPED),
              (std::vector<std::string>{std::string(ENGINE_PROFILE_SLOT_COMBINED) + "|" + kAudioStream}));
    EXPECT_TRUE(wait_until([&] { return freed(shared); }));
}

// The two media of a combined capture take their encoders from their own
// codec records: Opus and VP9 sit at unrelated places of their lists, and
// the video branch must not be picked by the audio encoder's index.
TEST_F(CaptureTest, CombinedSlotTakesEachEncoderFromItsOwnCodecRecord)
{
    // Checked before the provider is made, because a machine without this encoder cannot build the
    // stream the test is about.
    if (encoder_index_video(core_fourcc("VP9X")) < 0) GTEST_SKIP() << "no VP9 encoder registered";
    // Only the video record's codec changes against the previous test; the audio record still asks
    // for Opus.
    make(1, true, kVp9);
    ASSERT_EQ(create_captures(ENGINE_PROFILE_SLOT_COMBINED), CORE_OK);
    events_.flush();
    const auto created = events_.of<EngineCaptureFormats>(ENGINE_EVT_CAPTURE_CREATED);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].audio.encoder.output, core_fourcc("opus"));
    EXPECT_EQ(created[0].video.encoder.output, core_fourcc("VP9X"));

    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_COMBINED, kAudioStream), CORE_OK);
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_COMBINED, kVideoStream), CORE_OK);
    // The created event alone would not show that the video branch got an encoder which accepts
    // its input; frames have to come out of it.
    ASSERT_TRUE(samples_reach(kVideoStream, 5)) << "video frames flow";
    ASSERT_TRUE(samples_reach(kAudioStream, 5));
    EXPECT_TRUE(samples_of(kVideoStream).firstKey);
    engine_provider_drain(provider_);
}

// Follows one slot from refusal to success: a refused creation must leave no handle, no event and
// nothing to start, and must not block a later creation of the same slot.
TEST_F(CaptureTest, RefusalsLeaveNoCapture)
{
    make(0);
    refuse_ = true;  // the session's hook refuses the source
    // The hook's CORE_ERR comes back as the result of the creation.
    EXPECT_EQ(create_captures(ENGINE_PROFILE_SLOT_VIDEO), CORE_ERR);
    refuse_ = false;
    EXPECT_EQ(capture_of(ENGINE_PROFILE_SLOT_VIDEO, kVideoStream), 0u);
    // A mask that muxes without naming a medium makes nothing.
    EXPECT_EQ(engine_capture_create(provider_, RAVK_MEDIA_MUXED, nullptr, nullptr, nullptr, nullptr), 0u);
    events_.flush();
    EXPECT_EQ(events_.count(ENGINE_EVT_CAPTURE_CREATED), 0u);
    // Without a capture there is nothing to run, so the start reports an error instead of creating
    // one on the way.
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_VIDEO, kVideoStream), CORE_ERR);

    // Under a constant bitrate the encoders start at the top step and keep it.
    {
        // The policy is changed under the capability's lock, and before the capture is created,
        // since the start bitrate depends on it. The braces end the lock before the provider is
        // called.
        CoreLockGuard guard(&capability_->lock);
        capability_->bitratePolicy = 1;
    }
    ASSERT_EQ(create_captures(ENGINE_PROFILE_SLOT_VIDEO), CORE_OK);
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_VIDEO, kVideoStream), CORE_OK);
    EXPECT_EQ(provider_->currentVideoBitrate, provider_->videoBitrates[0][ENGINE_START_STEP_CONSTANT]);
    const CoreName videoName = name_of(kVideoStream);
    // The same call returns CORE_OK in EachSlotCapturesItsStream; under the constant policy a
    // running encoder's bitrate may not be changed.
    EXPECT_EQ(engine_provider_apply_encoder(provider_, &videoName, 300000, -1, ENGINE_STREAM_KIND_VIDEO),
              CORE_ERR_STATE);
    ASSERT_TRUE(samples_reach(kVideoStream, 3));
    engine_provider_drain(provider_);
    EXPECT_EQ(engine_provider_live_streams(provider_), 0u);
}

// The evaluation's captures are kept in the provider's own eval fields, apart from the binding's
// streams, so no create or start call for a slot is needed here.
TEST_F(CaptureTest, EvaluationSourcesEncode)
{
    make(0);
    CoreName codec, audioCodec;
    // The encoder is chosen by name: the first field is its position in the encoder list in hex,
    // the second the stream word. With opus_ equal to 2, the audio name is
    // "codec.00000002.stream.00000000".
    core_name_format(&codec, "codec.%08X.stream.%08X", uint32_t(vp8_), ENGINE_STREAM_BIAS_VIDEO);
    core_name_format(&audioCodec, "codec.%08X.stream.%08X", uint32_t(opus_), 0u);
    EngineCaptureVideoPart video;
    memset(&video, 0, sizeof video);
    ASSERT_EQ(core_codec_get_video(vp8_, ENGINE_CODEC_LIST_ENCODERS, &video.encoder), 0);
    video.mode = {158, 118, 30, 1};  // aligned to the encoder's steps on the way
    EngineCaptureAudioPart audio;
    memset(&audio, 0, sizeof audio);
    ASSERT_EQ(core_codec_get_audio(opus_, ENGINE_CODEC_LIST_ENCODERS, &audio.encoder), 0);
    audio.format = kSendFormat;
    // The pipe names take the place of stream names: the sample batches arrive under them, so
    // samples_reach is asked for them below.
    const CoreName videoPipe = name_of("eval.video.pipe"), audioPipe = name_of("eval.audio.pipe");

    const CoreVideoMode sourceMode = {320, 240, 30, 1};
    EXPECT_EQ(engine_eval_video_source(provider_, RAVK_BACKEND_GSTREAMER, &video, &videoPipe, &codec, nullptr,
                                       nullptr),
              CORE_ERR)
        << "neither a mode nor a fed source";
    // The first field parses to a position far past the end of the encoder list, so the lookup has
    // to fail.
    const CoreName bad = name_of("codec.FFFFFFF0.stream.00000000");
    EXPECT_EQ(engine_eval_video_source(provider_, RAVK_BACKEND_GSTREAMER, &video, &videoPipe, &bad, &sourceMode,
                                       nullptr),
              CORE_ERR)
        << "no such encoder";
    ASSERT_EQ(engine_eval_video_source(provider_, RAVK_BACKEND_GSTREAMER, &video, &videoPipe, &codec, &sourceMode,
                                       nullptr),
              CORE_OK);
    ASSERT_EQ(engine_eval_audio_source(provider_, RAVK_AUDIO_BACKEND_GSTREAMER, &audio, &audioPipe, &audioCodec,
                                       &kSendFormat, nullptr),
              CORE_OK);
    EXPECT_NE(provider_->evalVideoCapture, 0u);
    EXPECT_NE(provider_->evalAudioSources, nullptr);
    ASSERT_TRUE(samples_reach("eval.video.pipe", 5));
    ASSERT_TRUE(samples_reach("eval.audio.pipe", 5));
    EXPECT_TRUE(samples_of("eval.video.pipe").firstKey);

    // A second trial replaces the first capture of its medium.
    const uint64_t first = provider_->evalVideoCapture;
    ASSERT_EQ(engine_eval_video_source(provider_, RAVK_BACKEND_GSTREAMER, &video, &videoPipe, &codec, &sourceMode,
                                       nullptr),
              CORE_OK);
    // Asserted without polling: the replacing call must have finished with the old capture by the
    // time it returns. The release below is held to the same rule.
    EXPECT_TRUE(freed(first));
    const uint64_t second = provider_->evalVideoCapture;
    engine_provider_eval_release(provider_);
    EXPECT_EQ(provider_->evalVideoCapture, 0u);
    EXPECT_EQ(provider_->evalAudioCapture, 0u);
    EXPECT_EQ(provider_->evalVideoSources, nullptr);
    EXPECT_TRUE(freed(second));
}

// The evaluation's worker writes its next picture into the memory of the
// one it pushed before. A frame fed to the evaluation's source is the
// pipeline's own from the push on: what waits in the source's queue keeps
// the bytes it was pushed with.
TEST_F(CaptureTest, FramesFedToTheEvaluationSourceAreThePipelinesOwn)
{
    make(0);
    CoreName codec;
    core_name_format(&codec, "codec.%08X.stream.%08X", uint32_t(vp8_), ENGINE_STREAM_BIAS_VIDEO);
    EngineCaptureVideoPart video;
    memset(&video, 0, sizeof video);
    ASSERT_EQ(core_codec_get_video(vp8_, ENGINE_CODEC_LIST_ENCODERS, &video.encoder), 0);
    video.mode = {160, 120, 30, 1};
    // The record describes a source fed by hand. It is passed in place of a source mode, so frames
    // enter this pipeline only through ravk_provider_push.
    RavkDeviceRecord fed;
    engine_eval_video_record(&fed, 160, 120, RAVK_BACKEND_GSTREAMER);
    const CoreName pipe = name_of("eval.video.pipe");
    ASSERT_EQ(engine_eval_video_source(provider_, RAVK_BACKEND_GSTREAMER, &video, &pipe, &codec, nullptr, &fed),
              CORE_OK);
    uint64_t capture = 0;
    {
        // The handle is copied under the provider's lock and used afterwards without it.
        CoreLockGuard guard(&provider_->lock);
        capture = provider_->evalVideoCapture;
    }
    ASSERT_NE(capture, 0u);

    // Every buffer that leaves the source is kept, as a queue downstream
    // would keep it, with the bytes it had then.
    struct Kept {
        // The probe adds entries from the pipeline's side while the test reads them, so the lock
        // covers the list. Each entry pairs the buffer itself with a copy of its bytes at the
        // moment it passed.
        std::mutex lock;
        std::vector<std::pair<GstBuffer *, std::vector<uint8_t>>> buffers;
    } kept;
    CoreHandleTable *table = core_handle_tables[CORE_HANDLES_PIPELINES];
    auto *object = static_cast<RavkProvider *>(core_handle_acquire(table, capture));
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object->video_app_source, nullptr);
    // The pad comes with a reference of its own, so the capture object can be released right after
    // this line; the pad is unreferenced at the end.
    GstPad *pad = gst_element_get_static_pad(object->video_app_source->element, "src");
    core_handle_release(table, capture);
    ASSERT_NE(pad, nullptr);
    const gulong probe = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer user) {
            auto *k = static_cast<Kept *>(user);
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                std::lock_guard<std::mutex> guard(k->lock);
                // The extra reference keeps the buffer alive after it has moved on downstream and
                // stops its memory from being reused, so a later difference can only come from a
                // write into it.
                k->buffers.emplace_back(gst_buffer_ref(buffer), std::vector<uint8_t>(map.data, map.data + map.size));
                gst_buffer_unmap(buffer, &map);
            }
            // Lets the buffer pass and leaves the probe in place for the next one.
            return GST_PAD_PROBE_OK;
        },
        &kept, nullptr);

    // One full 160x120 picture at four bytes a pixel, 76800 bytes, matching the size given to the
    // fed record.
    std::vector<uint8_t> frame(160 * 120 * 4, 0x11);  // RGBx
    auto kept_count = [&] {
        std::lock_guard<std::mutex> guard(kept.lock);
        return kept.buffers.size();
    };
    // The first pushes may find the source not playing yet and be dropped.
    for (int i = 0; i < 100 && kept_count() == 0; ++i) {
        // Each try pushes the same picture, and the loop ends once one buffer is seen leaving the
        // source or after 100 tries.
        RavkSample sample = engine_eval_sample(frame.data(), frame.size(), i == 0);
        ASSERT_EQ(ravk_provider_push(capture, RAVK_FEED_VIDEO, &sample), 0);
        wait_until([&] { return kept_count() > 0; }, 200);
    }
    // The worker's next picture, written where the last one was.
    std::fill(frame.begin(), frame.end(), uint8_t(0xEE));
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        // With an empty list the loop below would compare nothing and the test would pass without
        // having tested anything.
        ASSERT_FALSE(kept.buffers.empty());
        for (auto &[buffer, bytes] : kept.buffers) {
            GstMapInfo map;
            ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
            // The form with two end iterators compares the lengths as well, so a resized buffer
            // fails too.
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), map.data, map.data + map.size))
                << "a pushed frame changed under the pipeline";
            gst_buffer_unmap(buffer, &map);
        }
    }
    // The probe holds a pointer to a local of this test, so it is removed before that local goes
    // out of scope.
    gst_pad_remove_probe(pad, probe);
    gst_object_unref(pad);
    engine_eval_capture_release(provider_, 1, capture);
    std::lock_guard<std::mutex> guard(kept.lock);
    // Gives back the references taken in the probe, after the capture itself has been released.
    for (auto &entry : kept.buffers) gst_buffer_unref(entry.first);
}

// Runs the combined capture on real devices: a native audio source and a screen, found by the
// device enumerator and not registered by hand.
TEST_F(CaptureTest, ScreenAndMonitorCapture)
{
    const std::string why = ravk_test_desktop_start();
    // An empty string means that the test desktop is up; otherwise it holds the reason, which
    // becomes the skip message.
    if (!why.empty()) GTEST_SKIP() << why;
    RavkDeviceEnumConfig filter{0, RAVK_DIRECTION_SOURCE, RAVK_MEDIA_AUDIO | RAVK_MEDIA_VIDEO,
                                RAVK_CLASS_NATIVE | RAVK_CLASS_SCREEN};
    ASSERT_EQ(ravk_device_enum_create(&filter), 0);
    struct Enumerator {
        // A pointer to the fixture's pointer, since the provider is created only later. As a local
        // object its destructor runs on each way out of the test, failed assertions included, and
        // before TearDown.
        EngineMediaProvider **provider;
        ~Enumerator()
        {
            engine_media_provider_destroy(provider);  // its registries follow the enumerator's channel
            ravk_device_enum_destroy();
        }
    } enumerator{&provider_};

    // The first audio source is a sink's monitor; the first screen the X
    // server's first.
    EngineProviderConfig config = provider_config(RAVK_CLASS_NATIVE, RAVK_CLASS_SCREEN, 1);
    config.audioSource.deviceId = name_of(DEFAULT_DEVICE_ID);
    config.videoSource.deviceId = name_of(DEFAULT_DEVICE_ID);
    config.showCursor = 1;
    provider_ = engine_media_provider_create(&config);
    ASSERT_NE(provider_, nullptr);
    // Started only after the provider exists, so its registries are there to hear of the first
    // devices.
    ASSERT_EQ(ravk_device_enum_start(), 0);
    auto count = [](RavkDeviceList *list) {
        CoreLockGuard guard(&list->lock);
        return list->count;
    };
    // Devices arrive over time, so both registries must hold at least one before captures that use
    // the first device can be created.
    ASSERT_TRUE(wait_until([&] { return count(provider_->audioSources) > 0 && count(provider_->videoSources) > 0; }));
    // The registries told of every device that came.
    events_.flush();
    const auto notices = events_.of<EngineEnvironmentChange>(ENGINE_EVT_ENVIRONMENT_CHANGED);
    // Counts arrivals for each medium; a removal adds nothing, so a positive count means that a
    // device was announced.
    int media[2] = {0, 0};
    for (const EngineEnvironmentChange &n : notices)
        if (n.media == 0 || n.media == 1) media[n.media] += n.removed == 0 ? 1 : 0;
    EXPECT_GT(media[0], 0);
    EXPECT_GT(media[1], 0);

    build_streams(1);
    ASSERT_EQ(create_captures(ENGINE_PROFILE_SLOT_COMBINED), CORE_OK);
    // Here the video stream is started first, and alone; the audio samples awaited below come from
    // the same shared capture.
    EXPECT_EQ(start(ENGINE_PROFILE_SLOT_COMBINED, kVideoStream), CORE_OK);
    ASSERT_TRUE(samples_reach(kVideoStream, 5));
    ASSERT_TRUE(samples_reach(kAudioStream, 5));
    EXPECT_TRUE(samples_of(kVideoStream).firstKey);
    engine_provider_drain(provider_);
    EXPECT_EQ(engine_provider_live_streams(provider_), 0u);
    EXPECT_EQ(stream_events(ENGINE_EVT_STREAM_STOPPED).size(), 1u);
}

}  // namespace
