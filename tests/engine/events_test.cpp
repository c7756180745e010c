// Pipeline and service events on a started media node with a bound binder
// channel: bit counters by session and stream kind, stream sets and the
// teardown when the last stream goes, the broadcast's weakest-viewer
// bitrate, samples forwarded to the node service per bound channel, start
// failures in words, format, rotation, playback-setup and stream-update
// reports, and every record's length checked first.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/notify.h"
#include "core/store.h"
#include "engine/binder.h"
#include "engine/capability.h"
#include "engine/devices.h"
#include "engine/display.h"
#include "engine/engine_support.h"
#include "engine/evaluation.h"
#include "engine/events.h"
#include "engine/receive.h"
#include "engine/send.h"
#include "engine/session.h"
#include "ravelkit/bus.h"

namespace {

using namespace engine_support;

// Every descriptor made by desc_of() carries this peer, so the two broadcast viewers further down
// share one peer node and differ only by channel, session and bind sequence.
constexpr const char *kPeer = "node.b";
constexpr const char *kNetSession = "session.b";

// What the engine asked of the node service: sends of samples and stream
// updates (no send or binding service runs to answer them).
struct NodeServiceLog {
    // The batch is copied while the handler runs, but of the chain only the address is kept. It is
    // there to be compared with the poster's sample, not to be followed later.
    struct Send {
        EngineFrameBatch batch;
        const void *chain;
        uint64_t total;
    };
    std::mutex mutex;
    std::vector<Send> sends;
    // Both update vectors grow by one entry in the same branch of the handler, so the same index
    // in each belongs to one request.
    std::vector<std::vector<uint8_t>> updates;
    std::vector<EngineMediaDesc> updateDescs;

    // Stands in for the node service on its notify channel, with user[0] holding the log. The out
    // buffer is read here as a second input: the sample chain for a send, the media descriptor for
    // a stream update. A request with another code or an unfitting length is answered
    // CORE_NOT_MINE and leaves no trace in the log.
    static CoreResult handler(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *out_len,
                              void **user)
    {
        auto *self = static_cast<NodeServiceLog *>(user[0]);
        std::lock_guard<std::mutex> guard(self->mutex);
        if (code == ENGINE_SVC_SEND_FRAMES && in_len == sizeof(EngineFrameBatch) && out_len != nullptr) {
            Send send;
            memcpy(&send.batch, in, sizeof(send.batch));
            send.chain = out;
            send.total = *out_len;
            self->sends.push_back(send);
            return CORE_OK;
        }
        if (code == ENGINE_SVC_UPDATE_STREAMS && out_len != nullptr && *out_len >= sizeof(EngineMediaDesc)) {
            // The table's length varies with its record count, so the raw bytes are copied whole
            // and the test interprets them afterwards.
            self->updates.emplace_back(static_cast<const uint8_t *>(in), static_cast<const uint8_t *>(in) + in_len);
            EngineMediaDesc desc;
            memcpy(&desc, out, sizeof(desc));
            self->updateDescs.push_back(desc);
            return CORE_OK;
        }
        return CORE_NOT_MINE;
    }
};

// Starts a real engine for each test and watches it from three sides: log_ takes what it asks of
// the node service, commands_ takes the command topic, and events_ takes the events the tests
// count. Tests drive it with service_event() for posted service records and pipeline() for
// pipeline events.
class EventsTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        // A fatal failure in the base SetUp() returns only from that function, so without this
        // check the engine would be started on a half-built fixture.
        if (HasFatalFailure()) return;
        config_ = capture_record();
        config_.servicesMode = 0;  // presence only: the node service is ours to watch
        // The broadcast test binds two viewers at once, on p2m channels 00000000 and 00000001, and
        // needs both.
        config_.p2mChannelCount = 2;
        ASSERT_EQ(start(config_), ENGINE_STATE_STARTED);
        session_ = engine_session_current();
        ASSERT_NE(session_, nullptr);
        table_ = session_->binderTable;
        nodeService_ = name_of(ENGINE_NODE_SERVICE);
        // The subscription holds a plain pointer to log_, a member of this fixture, so it has to
        // be dropped in TearDown() before the fixture goes away.
        const CoreNotifySubscription subscription = {NodeServiceLog::handler, {&log_, nullptr}};
        token_ = core_notify_subscribe(&nodeService_, &subscription);
        ASSERT_NE(token_, 0u);
        commands_.subscribe(ENGINE_COMMAND_TOPIC);
    }
    // GoogleTest runs this even after SetUp() failed, hence the test for a zero token. Both
    // subscriptions are dropped before the engine stops, so nothing the shutdown sends reaches the
    // logs.
    void TearDown() override
    {
        commands_.unsubscribe();
        if (token_ != 0) core_notify_unsubscribe(&nodeService_, token_);
        stop_engine();
        EngineFixture::TearDown();
    }

    static EngineMediaDesc desc_of(const char *channel, const char *session, const char *sequence)
    {
        EngineMediaDesc desc;
        const CoreName c = name_of(channel), p = name_of(kPeer), s = name_of(session), b = name_of(sequence);
        engine_media_desc_make(&desc, &c, &p, &s, &b);
        return desc;
    }

    // The p2p channel of the test streams, bound to the peer over kNetSession.
    void bind_p2p()
    {
        const EngineMediaDesc desc = desc_of(kTestChannel, kNetSession, "bnd.seq.0000000000000001");
        // Binding takes three steps in this order: open the p2p table for the descriptor, begin
        // the channel, then mark it bound. Tests that expect forwarded samples or a teardown need
        // the last step, since those apply to bound channels.
        ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, ENGINE_BIND_KIND_ANSWERER, &desc, nullptr, nullptr),
                  CORE_OK);
        ASSERT_EQ(engine_binder_begin(table_, &desc), CORE_OK);
        ASSERT_EQ(engine_binder_set_bound(table_, "source", &desc), CORE_OK);
    }

    // Posts a service event and waits for its delivery.
    template <typename Record>
    void service_event(uint32_t code, const Record &record, uint64_t length = sizeof(Record))
    {
        ASSERT_NE(engine_post_event(code, &record, length), 0u);
        events_.flush();
    }

    // Returns what the engine's handler answered, so a test can check the result code and log_
    // straight after the call. Events the handler raises in turn arrive separately and still need
    // events_.flush().
    static CoreResult pipeline(uint32_t code, const void *in, uint64_t in_len, void *out = nullptr,
                               uint64_t *out_len = nullptr)
    {
        const CoreName channel = name_of(RAVK_PIPELINE_CHANNEL);
        return ravk_pipeline_event_post(&channel, code, in, in_len, out, out_len);
    }

    // Bits a channel's counter block has taken in so far: the binder's stats
    // task hands the live counter out in a channel report every period and
    // starts it again at zero, so the reports already delivered count too.
    uint64_t bits(const char *channel, uint32_t block)
    {
        const CoreName key = name_of(channel);
        CoreStoreRef<EngineBinderChannel> c(table_->channels, key.key);
        // A missing channel yields the largest value, which no expected count equals, so a caller
        // that polls goes on waiting instead of taking it for zero bits.
        if (!c) return UINT64_MAX;
        uint64_t value;
        {
            // The table lock covers only the read of the live counter and is released before the
            // delivered reports are walked.
            CoreLockGuard guard(&table_->lock);
            value = block == ENGINE_BINDER_SENT_AUDIO       ? c->sentAudio.bits
                    : block == ENGINE_BINDER_RECEIVED_AUDIO ? c->receivedAudio.bits
                    : block == ENGINE_BINDER_SENT_VIDEO     ? c->sentVideo.bits
                                                            : c->receivedVideo.bits;
        }
        c.reset();
        // Adds what the stats task has already handed out. If 1000 bits came in and a report then
        // took them, the live counter reads 0 and the report holds 1000, so the sum is still 1000.
        for (const EngineChannelInfo &info : events_.of<EngineChannelInfo>(ENGINE_EVT_CHANNEL_INFO)) {
            if (!core_name_same_key(info.desc.channel, key)) continue;
            value += block == ENGINE_BINDER_SENT_AUDIO       ? info.sentAudio.bits
                     : block == ENGINE_BINDER_RECEIVED_AUDIO ? info.receivedAudio.bits
                     : block == ENGINE_BINDER_SENT_VIDEO     ? info.sentVideo.bits
                                                             : info.receivedVideo.bits;
        }
        return value;
    }

    uint32_t channel_state(const char *channel)
    {
        const CoreName key = name_of(channel);
        const CoreStoreRef<EngineBinderChannel> c(table_->channels, key.key);
        // 99 is the answer for a channel the table does not hold; otherwise the state is read
        // under the table lock.
        if (!c) return 99;
        CoreLockGuard guard(&table_->lock);
        return c->state;
    }

    // Kept as a member because the broadcast test hands the same configuration to test_streams()
    // after the start.
    EngineConfig config_;
    EngineSession *session_ = nullptr;
    EngineBinderTable *table_ = nullptr;
    CoreName nodeService_;
    // Zero means not subscribed; TearDown() relies on it.
    uint64_t token_ = 0;
    NodeServiceLog log_;
    TopicLog commands_;
};

// Service records are posted first and refused on delivery, while pipeline records are refused in
// the call itself. Both paths add to the same refusal counter.
TEST_F(EventsTest, ShortRecordsAreDroppedAndCounted)
{
    bind_p2p();
    // The checks below compare against this reading, so refusals counted earlier do not matter.
    const uint64_t before = engine_events_refused_count();
    const uint8_t junk[400] = {};
    const uint32_t codes[] = {ENGINE_EVT_RECEIVE_STATS,        ENGINE_EVT_RECEIVE_STREAM_OPENED,
                              ENGINE_EVT_RECEIVE_STREAM_CLOSED, ENGINE_EVT_SEND_STATS,
                              ENGINE_EVT_SEND_FEEDBACK,         ENGINE_EVT_SEND_STREAM_OPENED,
                              ENGINE_EVT_SEND_STREAM_CLOSED,    ENGINE_EVT_PEER_CHANGED};
    // Posting succeeds whatever the length, since the check comes when the event is handled. That
    // is why the counter is read only after the flush.
    for (uint32_t code : codes) ASSERT_NE(engine_post_event(code, junk, 400), 0u);
    events_.flush();
    EXPECT_EQ(engine_events_refused_count(), before + 8);
    // A refused stream-closed record must not touch the binding, so the channel is still bound.
    EXPECT_EQ(channel_state(kTestChannel), static_cast<uint32_t>(ENGINE_CHANNEL_BOUND));

    struct Case {
        uint32_t code;
        uint64_t length;
    };
    const Case cases[] = {{RAVK_EVENT_ERROR, 8},        {RAVK_EVENT_SAMPLES, 140},    {RAVK_EVENT_FORMAT, 32},
                          {RAVK_EVENT_STREAM_INFO, 144}, {RAVK_EVENT_STATISTICS, 152}, {RAVK_EVENT_ORIENTATION, 140}};
    for (const Case &c : cases) EXPECT_EQ(pipeline(c.code, junk, c.length), CORE_ERR_INVALID) << std::hex << c.code;
    // A null record is refused as well, even with a length given, and is counted like a wrong
    // length.
    EXPECT_EQ(pipeline(RAVK_EVENT_ERROR, nullptr, 12), CORE_ERR_INVALID);
    // Eight service records, six pipeline records of the wrong length and one null record make 15.
    EXPECT_EQ(engine_events_refused_count(), before + 15);
    EXPECT_EQ(pipeline(RAVK_EVENT_STATE, junk, 4), CORE_OK);
    void *user[2] = {session_, nullptr};
    // The handler is called directly with the session as its first user value. A code it does not
    // know is answered CORE_NOT_MINE, not CORE_ERR_INVALID, even though the record is junk.
    EXPECT_EQ(engine_on_pipeline_event(0x5A09, junk, 400, nullptr, nullptr, user), CORE_NOT_MINE);
}

// Bits count only for the channel's own session and for plain stream names
// of audio or video.
TEST_F(EventsTest, BitCountersFollowSessionAndStreamKind)
{
    bind_p2p();
    struct Case {
        uint32_t code;
        const char *session;
        const char *stream;
        uint32_t block;
        // The block's running total after this row, not what the row adds, so the order of the
        // rows matters.
        uint64_t expected;
    };
    // Received video goes to 1000 with the first row and stays there when another session reports
    // the same stream. Sent audio stays 0 for the codec-prefixed name, then reaches 1000 with the
    // plain one. The last row's stream is counted as neither kind, so sent video stays 0.
    const Case cases[] = {
        {ENGINE_EVT_RECEIVE_STATS, kNetSession, "stream.40000000", ENGINE_BINDER_RECEIVED_VIDEO, 1000},
        {ENGINE_EVT_RECEIVE_STATS, "session.other", "stream.40000000", ENGINE_BINDER_RECEIVED_VIDEO, 1000},
        {ENGINE_EVT_RECEIVE_STATS, kNetSession, "split.stream.00000001", ENGINE_BINDER_RECEIVED_AUDIO, 1000},
        {ENGINE_EVT_SEND_STATS, kNetSession, "codec.00000001.stream.00000000", ENGINE_BINDER_SENT_AUDIO, 0},
        {ENGINE_EVT_SEND_STATS, kNetSession, "stream.00000000", ENGINE_BINDER_SENT_AUDIO, 1000},
        {ENGINE_EVT_SEND_STATS, kNetSession, "stream.80000000", ENGINE_BINDER_SENT_VIDEO, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream);
        if (c.code == ENGINE_EVT_RECEIVE_STATS) {
            EngineReceiveStatsEvent event;
            // Zeroing the whole record gives the fields not set below, and any padding, a known
            // value.
            memset(&event, 0, sizeof(event));
            event.channel = name_of(kTestChannel);
            event.session = name_of(c.session);
            event.stream = name_of(c.stream);
            event.bits = 1000;
            service_event(c.code, event);
        } else {
            EngineSendStatsEvent event;
            memset(&event, 0, sizeof(event));
            event.channel = name_of(kTestChannel);
            event.session = name_of(c.session);
            event.stream = name_of(c.stream);
            event.bits = 1000;
            event.step = -1;
            service_event(c.code, event);
        }
        // The counters are the binder's, updated on its own thread.
        EXPECT_TRUE(wait_until([&] { return bits(kTestChannel, c.block) == c.expected; }))
            << bits(kTestChannel, c.block) << " bits, " << c.expected << " expected";
    }
}

// A receive stream joins the channel's set; when the last stream of a bound
// channel goes, the binding is torn down; a stream opened for a channel the
// table does not hold has its receiver closed.
TEST_F(EventsTest, StreamSetsAndTeardownOfTheLastStream)
{
    bind_p2p();
    // One record type serves both the opened and the closed event, so the same filled record is
    // posted for each.
    EngineReceiveStreamEvent opened;
    memset(&opened, 0, sizeof(opened));
    opened.channel = name_of(kTestChannel);
    opened.peerNode = name_of(kPeer);
    opened.session = name_of(kNetSession);
    opened.stream = name_of("stream.40000000");
    opened.value = 2;
    service_event(ENGINE_EVT_RECEIVE_STREAM_OPENED, opened);
    const CoreName channel = name_of(kTestChannel);
    // The set is keyed by stream, so the second identical report below leaves the count at one.
    // That matters for the teardown: a single close must be enough to empty the set.
    EXPECT_EQ(engine_binder_receive_count(table_, &channel), 1u);
    service_event(ENGINE_EVT_RECEIVE_STREAM_OPENED, opened);  // already there: still one
    EXPECT_EQ(engine_binder_receive_count(table_, &channel), 1u);

    service_event(ENGINE_EVT_RECEIVE_STREAM_CLOSED, opened);
    EXPECT_EQ(engine_binder_receive_count(table_, &channel), 0u);
    commands_.flush();
    // Emptying the set sends one unbind command, which names the binding by its sequence and
    // session as bind_p2p() set them.
    const auto unbinds = commands_.of<EngineBindRecord>(ENGINE_MSG_UNBIND);
    ASSERT_EQ(unbinds.size(), 1u);
    EXPECT_TRUE(same(unbinds[0].desc.bindSequence, name_of("bnd.seq.0000000000000001")));
    EXPECT_TRUE(same(unbinds[0].desc.session, name_of(kNetSession)));
    // The teardown is delayed, so one flush could come too early; each poll flushes again before
    // counting.
    EXPECT_TRUE(wait_until([&] {
        events_.flush();
        return events_.count(ENGINE_EVT_BIND_CLOSED) == 1;
    })) << "the delayed teardown ends the binding";
    // Counted only once the closed event has arrived, so a second closing event sent before it
    // would show up here.
    EXPECT_EQ(events_.count(ENGINE_EVT_BIND_CLOSING), 1u);

    // No such channel (the table closed with the teardown): the receiver is
    // told to close.
    opened.channel = name_of("p2p.bnd.00000005.chnl");
    service_event(ENGINE_EVT_RECEIVE_STREAM_OPENED, opened);
    commands_.flush();
    // The log may already hold close commands from the teardown above, so only the last one is
    // compared with the unknown channel.
    const auto closes = commands_.of<EngineReceiveRecord>(ENGINE_CMD_RECEIVE_CLOSE);
    ASSERT_FALSE(closes.empty());
    EXPECT_TRUE(same(closes.back().channel, opened.channel));
    EXPECT_TRUE(same(closes.back().peerNode, name_of(kPeer)));
}

// A broadcast's encoder runs at the lowest bit rate any bound viewer asked
// for; a peer change outside a broadcast offers nothing.
TEST_F(EventsTest, BroadcastRunsAtTheWeakestViewersBitrate)
{
    test_streams(session_, config_, true);
    // A peer change while no broadcast runs does nothing.
    EnginePeerRecord peer;
    memset(&peer, 0, sizeof(peer));
    peer.nodeId = name_of(kPeer);
    service_event(ENGINE_EVT_PEER_CHANGED, peer);
    commands_.flush();
    EXPECT_EQ(commands_.count(ENGINE_MSG_BROADCAST_OPEN), 0u);

    // Unlike bind_p2p(), this passes no descriptor: the broadcast is opened as a whole, and each
    // viewer brings its own channel, session and sequence in the loop below.
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, ENGINE_BIND_KIND_ANSWERER, nullptr, nullptr, nullptr),
              CORE_OK);
    const char *channels[2] = {"p2m.bnd.00000000.chnl", "p2m.bnd.00000001.chnl"};
    const char *sessions[2] = {"session.v0", "session.v1"};
    for (int i = 0; i < 2; ++i) {
        const EngineMediaDesc desc = desc_of(channels[i], sessions[i], i == 0 ? "bnd.seq.00000000000000A0"
                                                                             : "bnd.seq.00000000000000A1");
        ASSERT_EQ(engine_binder_begin(table_, &desc), CORE_OK);
        ASSERT_EQ(engine_binder_set_bound(table_, "source", &desc), CORE_OK);
    }
    // The send service reports the video stream open: its encoders start.
    EngineSendStreamEvent opened;
    memset(&opened, 0, sizeof(opened));
    opened.channel = name_of(channels[0]);
    opened.peerNode = name_of(kPeer);
    opened.session = name_of(sessions[0]);
    opened.slot = name_of(ENGINE_PROFILE_SLOT_VIDEO);
    opened.stream = name_of(kTestVideoStream);
    service_event(ENGINE_EVT_SEND_STREAM_OPENED, opened);
    const CoreName channel0 = name_of(channels[0]);
    // Only the first viewer's stream was reported open, so only its channel is checked for a send
    // stream.
    EXPECT_EQ(engine_binder_send_count(table_, &channel0), 1u);

    // Posts one viewer's wish and returns the bit rate the provider then runs at, read under the
    // provider's lock after the event was delivered.
    auto feedback = [&](int i, uint64_t bitrate, int32_t step) {
        EngineSendStatsEvent event;
        memset(&event, 0, sizeof(event));
        event.channel = name_of(channels[i]);
        event.session = name_of(sessions[i]);
        event.stream = name_of(kTestVideoStream);
        // Feedback uses the same record as the send statistics, but here the field carries the
        // wished bit rate instead of a count of bits sent.
        event.bits = bitrate;
        event.step = step;
        service_event(ENGINE_EVT_SEND_FEEDBACK, event);
        CoreLockGuard guard(&session_->provider->lock);
        return session_->provider->currentVideoBitrate;
    };
    // The second viewer is bound but has not asked for anything yet, and so does not hold the rate
    // down.
    EXPECT_EQ(feedback(0, 2000000, 5), 2000000u);
    EXPECT_EQ(feedback(1, 1500000, 9), 1500000u);
    // Each viewer's last wish is remembered. The first now asks for 3000000 and the second still
    // stands at 1500000, so the lower of the two stays in force although it is not the newest.
    EXPECT_EQ(feedback(0, 3000000, 5), 1500000u) << "the weaker viewer still holds it down";

}

// Samples go to the node service once per bound channel, never those of
// the evaluation's pipelines.
TEST_F(EventsTest, SamplesAreForwardedPerBoundChannel)
{
    uint8_t data[32] = {};
    RavkSample sample;
    memset(&sample, 0, sizeof(sample));
    sample.data = data;
    sample.size = sizeof(data);
    RavkSampleBatchHeader header;
    // The header names a role and a stream but no channel or session; the engine adds those from
    // the binding when it forwards.
    memset(&header, 0, sizeof(header));
    header.role = RAVK_ROLE_PROVIDER;
    header.stream_index = 1;
    header.stream = name_of(kTestVideoStream);
    uint64_t total = sizeof(data);
    // Having nobody to send to is not an error: the pipeline gets CORE_OK and the samples go
    // nowhere.
    EXPECT_EQ(pipeline(RAVK_EVENT_SAMPLES, &header, sizeof(header), &sample, &total), CORE_OK);
    EXPECT_TRUE(log_.sends.empty()) << "no channel is bound";

    bind_p2p();
    EXPECT_EQ(pipeline(RAVK_EVENT_SAMPLES, &header, sizeof(header), &sample, &total), CORE_OK);
    // Only the stream name changes, so the name alone keeps the evaluation's samples from being
    // forwarded.
    header.stream = name_of(ENGINE_EVAL_VIDEO_PIPELINE);
    EXPECT_EQ(pipeline(RAVK_EVENT_SAMPLES, &header, sizeof(header), &sample, &total), CORE_OK);
    std::lock_guard<std::mutex> guard(log_.mutex);
    // Three posts lead to one send: the first had no bound channel, and the third belonged to the
    // evaluation.
    ASSERT_EQ(log_.sends.size(), 1u);
    EXPECT_TRUE(same(log_.sends[0].batch.channel, name_of(kTestChannel)));
    EXPECT_TRUE(same(log_.sends[0].batch.session, name_of(kNetSession)));
    EXPECT_TRUE(same(log_.sends[0].batch.stream, name_of(kTestVideoStream)));
    EXPECT_EQ(log_.sends[0].chain, &sample) << "the chain passes by pointer";
    EXPECT_EQ(log_.sends[0].total, sizeof(data));
}

// Start failures in words, to the streamer or the viewer; a failed video
// branch ends every binding, with or without words.
TEST_F(EventsTest, StartFailuresAreReportedAndEndBindingsOnVideo)
{
    // The silent rows carry event 0 and a null text. Whether the bindings end is listed apart from
    // the text, because the two do not depend on each other.
    struct Case {
        RavkErrorEvent record;
        uint32_t event;
        const char *text;
        bool disconnects;
    };
    // The second number of a record is a set of kinds: 1 gives the audio sentence, 2 the video
    // one, and 3 both in one text. The bindings end wherever it includes 2. The first number picks
    // the streamer (1) or the viewer (0), and a third number of 4 gives no words.
    const Case cases[] = {
        {{1, 3, 2}, ENGINE_EVT_STREAMER_ERROR, "Failed on start audio encoder. Failed on start video encoder.", true},
        {{0, 2, 2}, ENGINE_EVT_VIEWER_ERROR,
         "Failed on start video decoder. Please try to select another video decoder.", true},
        {{0, 1, 3}, ENGINE_EVT_VIEWER_ERROR, "Failed on start audio decoder.", false},
        {{0, 2, 4}, 0, nullptr, true},
        {{0, 1, 4}, 0, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.record.role << "/" << c.record.media << "/" << c.record.part);
        // A row that does not disconnect leaves its channel bound, so the table is closed before
        // the next row binds the same channel again.
        engine_binder_close_all(table_);
        bind_p2p();
        // Cleared after the rebinding and just before the error is posted, so that events logged
        // for earlier rows do not enter the counts below.
        events_.clear();
        EXPECT_EQ(pipeline(RAVK_EVENT_ERROR, &c.record, sizeof(c.record)), CORE_OK);
        events_.flush();
        const auto streamer = events_.of<EngineMessageText>(ENGINE_EVT_STREAMER_ERROR);
        const auto viewer = events_.of<EngineMessageText>(ENGINE_EVT_VIEWER_ERROR);
        // A failure is told to one side only and in a single message, even when audio and video
        // fail together.
        EXPECT_EQ(streamer.size() + viewer.size(), c.text != nullptr ? 1u : 0u);
        if (c.text != nullptr) {
            const auto &texts = c.event == ENGINE_EVT_STREAMER_ERROR ? streamer : viewer;
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_STREQ(texts[0].text, c.text);
        }
        EXPECT_EQ(events_.count(ENGINE_EVT_BIND_CLOSING), c.disconnects ? 1u : 0u);
        if (c.disconnects) {
            // The teardown runs at once; the next binding waits for its end.
            EXPECT_TRUE(wait_until([&] {
                events_.flush();
                return events_.count(ENGINE_EVT_BIND_CLOSED) == 1;
            }));
        } else {
            EXPECT_EQ(channel_state(kTestChannel), static_cast<uint32_t>(ENGINE_CHANNEL_BOUND));
        }
    }
}

// Format, rotation and playback-setup reports.
TEST_F(EventsTest, FormatRotationAndSetupReports)
{
    // With both format codes NONE there is nothing to report, even though the picture size is
    // filled in.
    RavkFormatInfo none = {core_fourcc("NONE"), {}, core_fourcc("NONE"), 1280, 720, 0, 0};
    EXPECT_EQ(pipeline(RAVK_EVENT_FORMAT, &none, sizeof(none)), CORE_OK);
    events_.flush();
    EXPECT_EQ(events_.count(ENGINE_EVT_AUDIO_SOURCE_INFO) + events_.count(ENGINE_EVT_VIDEO_SOURCE_INFO), 0u);

    RavkFormatInfo info = {core_fourcc("lpcm"), {}, core_fourcc("BGRx"), 1280, 720, 0, 0};
    const EngineAudioFormat format = {48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {}};
    // The record carries the audio format as raw bytes, so it is copied in here and compared byte
    // for byte with the reported one below.
    memcpy(info.audio, &format, sizeof(format));
    EXPECT_EQ(pipeline(RAVK_EVENT_FORMAT, &info, sizeof(info)), CORE_OK);
    events_.flush();
    const auto audio = events_.of<EngineAppAudioSource>(ENGINE_EVT_AUDIO_SOURCE_INFO);
    const auto video = events_.of<EngineAppVideoSource>(ENGINE_EVT_VIDEO_SOURCE_INFO);
    ASSERT_EQ(audio.size(), 1u);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(audio[0].deviceIndex, -1);
    EXPECT_EQ(audio[0].formatCode, core_fourcc("lpcm"));
    EXPECT_EQ(memcmp(&audio[0].format, &format, sizeof(format)), 0);
    EXPECT_EQ(video[0].formatCode, core_fourcc("BGRx"));
    // The size is taken from the record, but its fields after the size are zero, so the 60 and 1
    // are filled in by the engine.
    const CoreVideoMode expected = {1280, 720, 60, 1};
    EXPECT_EQ(memcmp(&video[0].mode1, &expected, sizeof(expected)), 0);

    RavkOrientationEvent orientation;
    memset(&orientation, 0, sizeof(orientation));
    orientation.stream = name_of(kTestVideoStream);
    orientation.orientation = 3;
    EXPECT_EQ(pipeline(RAVK_EVENT_ORIENTATION, &orientation, sizeof(orientation)), CORE_OK);
    events_.flush();
    const auto rotations = events_.of<EngineFrameRotation>(ENGINE_EVT_FRAME_ROTATION);
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_TRUE(same(rotations[0].stream, orientation.stream));
    // The orientation value is passed on unchanged as the rotation.
    EXPECT_EQ(rotations[0].rotation, 3u);

    // Stream info of a playback asks the display for a new set-up; of a
    // capture it is ignored.
    RavkStreamInfoEvent stream;
    memset(&stream, 0, sizeof(stream));
    stream.role = RAVK_ROLE_PROVIDER;
    stream.stream = name_of(kTestVideoStream);
    stream.video_options = 0xF;
    EXPECT_EQ(pipeline(RAVK_EVENT_STREAM_INFO, &stream, sizeof(stream)), CORE_OK);
    // The hint is atomic and can be read without the display's lock; the fields checked after the
    // consumer's report are read under it.
    EXPECT_EQ(session_->display->pendingHint.load(), 0u);
    stream.role = RAVK_ROLE_CONSUMER;
    EXPECT_EQ(pipeline(RAVK_EVENT_STREAM_INFO, &stream, sizeof(stream)), CORE_OK);
    std::lock_guard<std::mutex> guard(session_->display->lock);
    // The report only leaves a pending request on the display, together with the stream's name and
    // its video options, 0xF here.
    EXPECT_EQ(session_->display->pendingSetup, 1u);
    EXPECT_TRUE(same(session_->display->pendingStream, stream.stream));
    EXPECT_EQ(session_->display->videoFeatures, 0xFu);
}

// A playback's frame-rate wish goes to the peer as a one-record update of
// the stream the last answer holds.
TEST_F(EventsTest, StreamUpdateCarriesTheFrameRateToThePeer)
{
    // The same record is posted four times with a different role, stream or engine state, and only
    // the last post may reach the node service.
    RavkStatisticsEvent statistics;
    memset(&statistics, 0, sizeof(statistics));
    statistics.role = RAVK_ROLE_CONSUMER;
    statistics.stream = name_of(kTestVideoStream);
    statistics.requested_rate = 15;
    statistics.one = 1;
    // At this point no channel is bound and no stream tables are published, so the wish has
    // nowhere to go.
    EXPECT_EQ(pipeline(RAVK_EVENT_STATISTICS, &statistics, sizeof(statistics)), CORE_ERR) << "no answer yet";
    statistics.role = RAVK_ROLE_PROVIDER;
    EXPECT_EQ(pipeline(RAVK_EVENT_STATISTICS, &statistics, sizeof(statistics)), CORE_OK) << "a capture's: ignored";

    statistics.role = RAVK_ROLE_CONSUMER;
    bind_p2p();
    // The shift binds before the or, so the flags are the video kind plus 3 in the bits from 16
    // up. The update must return them whole, not just the kind.
    const EngineStreamRecord record = provider_support::plain_record(
        kTestChannel, ENGINE_PROFILE_SLOT_VIDEO, ENGINE_MEDIA_VIDEO | 3u << 16, kTestVideoStream);
    provider_support::publish_tables({}, {record});
    // This stream is not in the published table, which gives CORE_ERR_NOT_FOUND, a different
    // answer from having no table at all.
    statistics.stream = name_of("stream.40000009");
    EXPECT_EQ(pipeline(RAVK_EVENT_STATISTICS, &statistics, sizeof(statistics)), CORE_ERR_NOT_FOUND);
    statistics.stream = name_of(kTestVideoStream);
    EXPECT_EQ(pipeline(RAVK_EVENT_STATISTICS, &statistics, sizeof(statistics)), CORE_OK);

    std::lock_guard<std::mutex> guard(log_.mutex);
    ASSERT_EQ(log_.updates.size(), 1u);
    // The length must be exactly that of a one-record table; only then are the bytes read as a
    // table and its first record looked at.
    ASSERT_EQ(log_.updates[0].size(), engine_stream_table_size(1));
    const auto *table = reinterpret_cast<const EngineStreamTable *>(log_.updates[0].data());
    EXPECT_EQ(table->count, 1u);
    EXPECT_TRUE(same(table->records[0].streamName, record.streamName));
    EXPECT_EQ(table->records[0].mediaFlags, record.mediaFlags);
    uint32_t rate[2];
    // The wish travels as a pair in the record's properties: requested_rate 15 comes first and the
    // record's field one second.
    ASSERT_TRUE(engine_props_get2(rate, &table->records[0].props, 0x1600));
    EXPECT_EQ(rate[0], 15u);
    EXPECT_EQ(rate[1], 1u);
    const EngineMediaDesc &desc = log_.updateDescs[0];
    EXPECT_TRUE(same(desc.channel, name_of(kTestChannel)));
    EXPECT_TRUE(same(desc.peerNode, name_of(kPeer)));
    // The session is left empty in an update, unlike in a forwarded sample batch, while the bind
    // sequence still tells which binding is meant.
    EXPECT_TRUE(core_name_is_empty(&desc.session));
    EXPECT_TRUE(same(desc.bindSequence, name_of("bnd.seq.0000000000000001")));
}

}  // namespace

ENGINE_SUPPORT_GST_LEAKS
