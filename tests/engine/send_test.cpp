// The send service: frame message sizes, the add and remove commands, the
// profiles, and sample chains that leave session A as frame messages and
// reach the receive service on session B over the real network library
// (media_loop.h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/notify.h"
#include "core/tlv.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/media_loop.h"
#include "engine/peer_streams.h"
#include "engine/receive.h"
#include "engine/send.h"

namespace {

using namespace media_loop;

// Up to and including CORE_TLV_BLOB_MAX a sample costs its own bytes plus 141 of framing. One byte
// past that limit the function returns the sample size with nothing added, so a caller cannot
// assume the 141 for every size.
TEST(FrameMessageSize, IsTheSampleAndItsFraming)
{
    struct Case {
        uint64_t n, size;
    };
    // The last two cases sit on either side of the limit: CORE_TLV_BLOB_MAX still gains 141, and
    // CORE_TLV_BLOB_MAX + 1 comes back unchanged.
    const Case cases[] = {{0, 141}, {1000, 1141}, {CORE_TLV_BLOB_MAX, CORE_TLV_BLOB_MAX + 141},
                          {CORE_TLV_BLOB_MAX + 1, CORE_TLV_BLOB_MAX + 1}};
    for (const Case &c : cases) EXPECT_EQ(engine_frame_message_size(c.n), c.size) << c.n;
}

// A chain of samples with owned data.
struct Chain {
    // Samples point into data and at each other only after link() has run. Until then both
    // pointers are null, because a later add() may reallocate this vector and would leave next
    // pointers dangling.
    std::vector<RavkSample> samples;
    std::vector<std::vector<uint8_t>> data;

    // Byte i of a sample is the low byte of pts * 13 + i, so content depends on the timestamp and
    // a mixed-up payload shows. For pts 1000 the first byte is 13000 mod 256 = 200. The decode
    // time is pts - 5 and the duration 20, which the receive checks repeat.
    Chain &add(uint32_t size, uint32_t flags, uint32_t tag, int64_t pts)
    {
        std::vector<uint8_t> d(size);
        for (uint32_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(pts * 13 + i);
        data.push_back(std::move(d));
        samples.push_back({pts, pts - 5, 20, flags, tag, nullptr, size, nullptr});
        return *this;
    }
    // Sets the data and next pointers afresh on every call, so a chain can be extended and linked
    // again. A sample of size 0 gets a null data pointer, and a chain without samples yields null
    // instead of a head.
    RavkSample *link()
    {
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i].data = data[i].empty() ? nullptr : data[i].data();
            samples[i].next = i + 1 < samples.size() ? &samples[i + 1] : nullptr;
        }
        return samples.empty() ? nullptr : samples.data();
    }
};

// One send service and one receive service serve both sessions, A and B, in the same process. A
// test calls meet() first, then either bind() for the whole setup or send_profile() and the add
// calls by hand. Nothing can be sent before a sender exists in the session.
class SendService : public MediaLoopTest {
protected:
    void SetUp() override
    {
        MediaLoopTest::SetUp();
        ASSERT_TRUE(control.attach());
        receive = engine_receive_service_create(0, 2);
        ASSERT_NE(receive, nullptr);
        service = engine_send_service_create(ENGINE_SEND_ROLE_REQUESTER);
        ASSERT_NE(service, nullptr);
        channel = name_of("p2p.bnd.00000003.chnl");
        slot = name_of("profile.video.slot");
        video = profile_of("stream.40000000", 0x2, 30);
        // B's receive service takes only what a negotiation agreed.
        agree_streams({"stream.40000000"});
    }
    // Undoes SetUp in reverse, the services before the log and the base fixture. A test that swaps
    // in another receive service stores it in the same member, so it is destroyed here too.
    void TearDown() override
    {
        engine_send_service_destroy(&service);
        engine_receive_service_destroy(&receive);
        control.detach();
        MediaLoopTest::TearDown();
    }

    // Both sessions are up and the send service has their entries (its
    // callback runs after the fixture's recorder).
    void meet()
    {
        pair_up();
        // The sessions being up is not enough: the services fill their own session tables from
        // callbacks, and an add for a session without an entry is refused.
        ASSERT_TRUE(wait_until([&] {
            for (const CoreName *n : {&kA, &kB}) {
                if (!CoreStoreRef<>(service->sessions, n->key)) return false;
                if (receive != nullptr && !CoreStoreRef<>(receive->sessions, n->key)) return false;
            }
            return true;
        }));
    }

    // Only the name, the media flags and queueStart vary. The other sizes and rates differ from
    // each other so that a swapped field shows up when the network stream's parameters are
    // compared. Some field names differ from their use there: byteRate becomes the send buffer,
    // chunkSize the receive buffer and audioReserve the minimum retransmission timeout.
    static EngineProfileRequest profile_of(const char *stream, uint32_t media, uint64_t queue_start)
    {
        EngineProfileRequest p = {};
        // This is the limit of the sender's own queue, as the dropped message test shows by
        // setting it to 2.
        p.queueStart = queue_start;
        p.queueDepth = 30;
        p.byteRate = 600000;
        p.chunkSize = 262144;
        p.bitrateCeiling = 50000000;
        p.minBitrate = 100000;
        p.maxBitrate = 9000000;
        p.audioReserve = 40;
        p.minFrameRate[0] = 6;
        p.minFrameRate[1] = 1;
        p.frameRate[0] = 60;
        p.frameRate[1] = 1;
        p.rateControl = 1;
        p.roleWord = FLOWMESH_STREAM_MEDIA;
        p.mediaFlags = media;
        p.streamName = name_of(stream);
        return p;
    }

    // The lengths are parameters so that a test can claim a shorter structure than it passes; 239
    // and 543 are both expected to be refused. out_len is a local copy, so a length written back
    // does not reach the caller.
    CoreResult send_profile(const EngineProfileRequest &profile, const CoreName &slot_name,
                            uint64_t in_len = sizeof(EngineProfileRequest), uint64_t out_len = sizeof(EngineMediaDesc))
    {
        EngineMediaDesc desc = {};
        // The description is the output argument, yet it carries input as well: the slot under
        // which the profile is stored.
        desc.bindSequence = slot_name;
        const CoreName node_service = name_of(ENGINE_NODE_SERVICE);
        return core_notify(&node_service, ENGINE_SVC_SEND_PROFILE, &profile, in_len, &desc, &out_len);
    }

    // Posts a command and waits until the command topic has dealt with its number, so the effects
    // can be checked right after the call. The result of the command itself is not seen here. A
    // failed ASSERT leaves only this helper, and the test goes on.
    void command(uint32_t code, const void *data, uint64_t length)
    {
        const uint64_t seq = engine_post_command(code, data, length);
        ASSERT_NE(seq, 0u);
        const CoreName topic = name_of(ENGINE_COMMAND_TOPIC);
        ASSERT_EQ(core_topic_wait(&topic, seq), CORE_OK);
    }

    // A null argument leaves its name zeroed, and that decides whom the description addresses: a
    // peer means all its sessions, a session alone means just that one, and neither is invalid for
    // an add.
    EngineMediaDesc desc_of(const CoreName *peer, const CoreName *session) const
    {
        EngineMediaDesc d = {};
        d.channel = channel;
        if (peer != nullptr) d.peerNode = *peer;
        if (session != nullptr) d.session = *session;
        d.bindSequence = slot;
        return d;
    }

    // Links the chain just before handing it over, so callers never call link() themselves. total
    // is the sum of the sample sizes without framing. The default length is accepted, and 411, one
    // byte less, is refused as a short batch.
    CoreResult send_chain(Chain &chain, const CoreName &session, const char *stream, uint64_t in_len = 412)
    {
        EngineFrameBatch batch = {};
        batch.channel = channel;
        batch.session = session;
        batch.stream = name_of(stream);
        uint64_t total = 0;
        for (const RavkSample &s : chain.samples) total += s.size;
        const CoreName node_service = name_of(ENGINE_NODE_SERVICE);
        return core_notify(&node_service, ENGINE_SVC_SEND_FRAMES, &batch, in_len, chain.link(), &total);
    }

    // Runs fn on the sender entry of the stream in the session, if any.
    template <typename Fn>
    bool with_stream(const CoreName &session, const char *stream, Fn fn)
    {
        // Both references last until the function returns, so fn must not keep the pointer it
        // receives. When the session or the stream is absent, fn is not called and the result is
        // false.
        const CoreStoreRef<EngineSendSession> s(service->sessions, session.key);
        if (!s) return false;
        const CoreName name = name_of(stream);
        const CoreStoreRef<EngineSendStream> entry(s->senders, name.key);
        if (entry) fn(entry.get());
        return bool(entry);
    }

    bool has_sender(const CoreName &session, const char *stream)
    {
        return with_stream(session, stream, [](EngineSendStream *) {});
    }

    // Works on everything recorded since the test began, so a wait for a size of 1 also fails if
    // an event was posted twice.
    std::vector<EngineSendStreamEvent> stream_events(uint32_t code, const CoreName &session)
    {
        std::vector<EngineSendStreamEvent> out;
        for (const auto &e : events.of<EngineSendStreamEvent>(code))
            if (same(e.session, session)) out.push_back(e);
        return out;
    }

    // Binds: the receive side expects media, the profile is stored, A's
    // senders of the slot are added and their stream opens on both ends.
    void bind(const EngineProfileRequest &profile)
    {
        EngineReceiveRecord record = {channel, node_id, name_of("bnd.seq.00000000000000bb")};
        // The order of these steps matters. The receive side is told of the channel before a
        // stream can open, and the profile is stored before the add, since an add for a slot with
        // no matching profile creates no sender and returns CORE_DONE.
        command(ENGINE_CMD_RECEIVE_OPEN, &record, sizeof(record));
        // The last binding command sets the role that decides rate control: after a request a
        // profile with rateControl 1 keeps it, after an accept the answer to a stream request has
        // it off.
        command(ENGINE_MSG_BIND_REQUEST, nullptr, 0);
        ASSERT_EQ(send_profile(profile, slot), CORE_OK);
        // Naming the session and no peer gives a sender to A only; B stays a pure receiver.
        const EngineMediaDesc desc = desc_of(nullptr, &kA);
        command(ENGINE_CMD_SEND_STREAM_ADD, &desc, sizeof(desc));
        ASSERT_TRUE(has_sender(kA, profile.streamName.text));
    }

    // Keeps what the receive service pushes on. frames() counts single samples, not pushes or
    // chains.
    ControlLog control;
    EngineReceiveService *receive = nullptr;
    EngineSendService *service = nullptr;
    // The slot travels in bindSequence both when a profile is stored and when streams are added.
    // That shared name is what connects the two steps.
    CoreName channel, slot;
    EngineProfileRequest video;
};

// Follows four samples in three chains from the profile to the receiver's log, then checks the
// counters, the statistics, the feedback and the removal on the same stream. Later steps depend on
// the exact totals of the earlier ones, so another chain here changes the sequence, the bit sums
// and the frame count.
TEST_F(SendService, ChainsLeaveAsFrameMessagesAndArriveIntact)
{
    meet();
    bind(video);
    ASSERT_TRUE(opened_both("stream.40000000"));
    ASSERT_TRUE(wait_until([&] { return stream_events(ENGINE_EVT_SEND_STREAM_OPENED, kA).size() == 1; }));
    const EngineSendStreamEvent opened = stream_events(ENGINE_EVT_SEND_STREAM_OPENED, kA)[0];
    EXPECT_EQ(events.size_of(ENGINE_EVT_SEND_STREAM_OPENED), 684u);
    EXPECT_TRUE(same(opened.channel, channel));
    EXPECT_TRUE(same(opened.peerNode, node_id));
    EXPECT_TRUE(same(opened.slot, slot));
    EXPECT_EQ(std::string(opened.stream.text), "stream.40000000");
    ASSERT_TRUE(wait_until([&] {
        for (const auto &e : events.of<EngineReceiveStreamEvent>(ENGINE_EVT_RECEIVE_STREAM_OPENED))
            if (same(e.session, kB)) return true;
        return false;
    }));

    // The network stream carries the profile's values.
    {
        FlowmeshCore *core = flowmesh_core_acquire();
        ASSERT_NE(core, nullptr);
        CoreStoreRef<FlowmeshSession> s = flowmesh_session_find(core, &kA);
        ASSERT_TRUE(s);
        CoreStoreRef<FlowmeshSessionStream> st = flowmesh_session_stream_find(s.get(), &video.streamName);
        ASSERT_TRUE(st);
        const FlowmeshStreamParams &p = st->params;
        // Here the profile's fields appear under the network library's names: 600000 must arrive
        // as the send buffer and 262144 as the receive buffer.
        EXPECT_EQ(p.send_buffer, video.byteRate);
        EXPECT_EQ(p.receive_buffer, video.chunkSize);
        EXPECT_EQ(p.word, video.queueDepth);
        EXPECT_EQ(p.flags, video.rateControl) << "the requester sends with rate control";
        EXPECT_TRUE(same(p.owner_name, channel));
        EXPECT_EQ(p.kind.kind, FLOWMESH_STREAM_MEDIA);
        EXPECT_EQ(p.kind.class_word, video.mediaFlags);
        EXPECT_EQ(p.rate, video.bitrateCeiling);
        EXPECT_EQ(p.min_bitrate, video.minBitrate);
        EXPECT_EQ(p.max_bitrate, video.maxBitrate);
        EXPECT_EQ(p.min_rto_ms, video.audioReserve);
        EXPECT_EQ(p.frame_rate[0], 6u);
        EXPECT_EQ(p.second_frame_rate[0], 60u);
        // The references are dropped by hand because their destructors would otherwise run at the
        // end of the scope, after the core they belong to has been released.
        st.reset();
        s.reset();
        flowmesh_core_release(core);
    }

    Chain one, two, three;
    one.add(1000, RAVK_SAMPLE_KEY | RAVK_SAMPLE_PTS, 1, 1000);
    two.add(500, RAVK_SAMPLE_PTS, 0, 2000).add(700, RAVK_SAMPLE_PTS | 0x4, 4, 3000);
    three.add(50000, RAVK_SAMPLE_DISCONT, 3, 4000);
    // This chain goes out alone and is waited for, because bytesSent accumulates: the wait looks
    // for exactly 1000 + 141 = 1141, a value that could be passed unseen if the other chains were
    // already on their way.
    ASSERT_EQ(send_chain(one, kA, "stream.40000000"), CORE_OK);
    // One sample of n bytes takes n + 141 bytes on the wire.
    ASSERT_TRUE(wait_until([&] {
        uint64_t sent = 0;
        with_stream(kA, "stream.40000000", [&](EngineSendStream *e) {
            auto *sender = static_cast<EngineSender *>(
                core_handle_acquire(core_handle_tables[CORE_HANDLES_STREAMS], e->sender));
            // Without a sender behind the handle, sent stays 0 and the wait polls again. A
            // successful acquire is matched by a release of the same handle.
            if (sender == nullptr) return;
            sent = sender->bytesSent.load();
            core_handle_release(core_handle_tables[CORE_HANDLES_STREAMS], e->sender);
        });
        return sent == engine_frame_message_size(1000);
    }));
    ASSERT_EQ(send_chain(two, kA, "stream.40000000"), CORE_OK);
    ASSERT_EQ(send_chain(three, kA, "stream.40000000"), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return control.frames() == 4; }));

    struct Want {
        int64_t pts;
        uint32_t flags, tag, size;
    };
    // The first sample arrives with RAVK_SAMPLE_DISCONT although it was sent without it, since
    // nothing came before it on this stream. The other samples keep the flags they were given,
    // including 0x4.
    const Want want[] = {{1000, RAVK_SAMPLE_KEY | RAVK_SAMPLE_PTS | RAVK_SAMPLE_DISCONT, 1, 1000},
                         {2000, RAVK_SAMPLE_PTS, 0, 500},
                         {3000, RAVK_SAMPLE_PTS | 0x4, 4, 700},
                         {4000, RAVK_SAMPLE_DISCONT, 3, 50000}};
    // The index runs on across pushes, so the test fixes the order of the samples but not how they
    // are grouped into pushes.
    size_t i = 0;
    for (const ControlLog::Push &p : control.copy()) {
        EXPECT_EQ(p.media, ENGINE_FRAME_MEDIA_VIDEO);
        EXPECT_TRUE(same(p.channel, channel));
        EXPECT_TRUE(same(p.session, kB));
        EXPECT_EQ(std::string(p.stream.text), "stream.40000000");
        for (const ControlLog::Frame &f : p.frames) {
            // Stops before a fifth frame would read past the end of want.
            ASSERT_LT(i, 4u);
            EXPECT_EQ(f.pts, want[i].pts) << i;
            EXPECT_EQ(f.dts, want[i].pts - 5) << i;
            EXPECT_EQ(f.duration, 20) << i;
            EXPECT_EQ(f.flags, want[i].flags) << i;
            EXPECT_EQ(f.tag, want[i].tag) << i;
            ASSERT_EQ(f.data.size(), want[i].size) << i;
            // Checking the last byte shows that the payload was neither shifted nor cut. For the
            // first sample it is (13000 + 999) mod 256 = 175.
            EXPECT_EQ(f.data[want[i].size - 1], static_cast<uint8_t>(want[i].pts * 13 + want[i].size - 1)) << i;
            i++;
        }
    }
    with_stream(kA, "stream.40000000", [](EngineSendStream *e) {
        auto *sender =
            static_cast<EngineSender *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_STREAMS], e->sender));
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(sender->sequence.load(), ENGINE_SENDER_SEQUENCE_FIRST + 4) << "one number per sample";
        core_handle_release(core_handle_tables[CORE_HANDLES_STREAMS], e->sender);
    });
    uint64_t captured = 0, sent = 0;
    engine_send_sound_counts(service, &channel, &captured, &sent);
    EXPECT_EQ(captured + sent, 0u) << "a picture stream counts no sound";

    // Both ends count the same data bits.
    const uint64_t bits = (1000 + 500 + 700 + 50000) * 8u;
    // The sum is taken afresh from all recorded events on each poll, as the bits may be spread
    // over several reports. The target is 52200 bytes * 8 = 417600 bits, so the 141 bytes of
    // framing per message are not counted.
    ASSERT_TRUE(wait_until([&] {
        uint64_t sent = 0;
        for (const auto &e : events.of<EngineSendStatsEvent>(ENGINE_EVT_SEND_STATS))
            if (same(e.session, kA) && same(e.channel, channel) && e.step == -1) sent += e.bits;
        return sent == bits;
    }));
    EXPECT_EQ(events.size_of(ENGINE_EVT_SEND_STATS), 424u);
    ASSERT_TRUE(wait_until([&] {
        uint64_t received = 0;
        for (const auto &e : events.of<EngineReceiveStatsEvent>(ENGINE_EVT_RECEIVE_STATS))
            if (same(e.session, kB)) received += e.bits;
        return received == bits;
    }));
    // The media stream's rate controller reports, and its reports reach
    // the engine as feedback of this stream.
    ASSERT_TRUE(wait_until([&] {
        for (const auto &e : events.of<EngineSendStatsEvent>(ENGINE_EVT_SEND_FEEDBACK))
            if (same(e.session, kA) && same(e.channel, channel) && same(e.stream, video.streamName)) return true;
        return false;
    }));

    // Removing the slot's senders closes the stream and says so.
    const EngineMediaDesc desc = desc_of(nullptr, &kA);
    command(ENGINE_CMD_SEND_STREAM_REMOVE, &desc, sizeof(desc));
    ASSERT_TRUE(wait_until([&] { return stream_events(ENGINE_EVT_SEND_STREAM_CLOSED, kA).size() == 1; }));
    EXPECT_EQ(stream_events(ENGINE_EVT_SEND_STREAM_CLOSED, kA)[0].value, 0u);
    EXPECT_FALSE(has_sender(kA, "stream.40000000"));
}

// The statistics' sound counts: what the capture handed over and what
// left, for the channel's sound streams only.
TEST_F(SendService, SoundStreamsCountTheirFrames)
{
    meet();
    // Media flag 0x1 makes this a sound stream, where the picture streams use 0x2. The sound
    // counts depend on it.
    const EngineProfileRequest sound = profile_of("stream.00000000", 0x1, 25);
    bind(sound);
    ASSERT_TRUE(opened_both("stream.00000000"));
    Chain one, two;
    one.add(200, RAVK_SAMPLE_KEY | RAVK_SAMPLE_PTS, 0, 1000);
    two.add(200, RAVK_SAMPLE_KEY | RAVK_SAMPLE_PTS, 0, 21000).add(200, RAVK_SAMPLE_KEY | RAVK_SAMPLE_PTS, 0, 41000);
    ASSERT_EQ(send_chain(one, kA, "stream.00000000"), CORE_OK);
    ASSERT_EQ(send_chain(two, kA, "stream.00000000"), CORE_OK);
    uint64_t captured = 0, sent = 0;
    // Read without waiting: both counts are already up to date when send_chain returns. They count
    // samples, not chains, so one chain of one and one of two give 3.
    engine_send_sound_counts(service, &channel, &captured, &sent);
    EXPECT_EQ(captured, 3u);
    EXPECT_EQ(sent, 3u);
    const CoreName other = name_of("p2p.bnd.00000009.chnl");
    // Cleared first so that the 3s of the previous call cannot be mistaken for this channel's
    // result.
    captured = sent = 0;
    engine_send_sound_counts(service, &other, &captured, &sent);
    EXPECT_EQ(captured + sent, 0u) << "another channel's";
}

TEST_F(SendService, ADroppedMessageLeavesAGapThatTheNextMessageAnnounces)
{
    // Video on a reliable stream is the receiving node's sink setting 3.
    engine_receive_service_destroy(&receive);
    receive = engine_receive_service_create(0, 3);
    ASSERT_NE(receive, nullptr);
    // Runs only after the receive service has been replaced, because it waits for the session
    // entries of whichever service the member holds.
    meet();
    // A reliable stream whose send queue holds 8 KiB: with the wire cut,
    // nothing is acknowledged, the first message stays partly sent and
    // the sender's queue (limit 2) fills behind it.
    EngineProfileRequest reliable = profile_of("stream.40000000", 0x2, 2);
    reliable.roleWord = FLOWMESH_STREAM_RELIABLE;
    // This value becomes the stream's send buffer, so the first message of 20000 bytes cannot fit
    // in it whole.
    reliable.byteRate = 8192;
    reliable.audioReserve = 20;
    reliable.rateControl = 0;
    bind(reliable);
    ASSERT_TRUE(wait_until([&] {
        return !events.of<EngineReceiveStreamEvent>(ENGINE_EVT_RECEIVE_STREAM_OPENED).empty() &&
               stream_events(ENGINE_EVT_SEND_STREAM_OPENED, kA).size() == 1;
    }));
    // Cut only now, since the stream needs the wire to open on both ends.
    g_wire_cut = true;
    Chain chains[6];
    chains[0].add(20000, RAVK_SAMPLE_PTS, 0, 1000);
    // Sizes run from 101 to 105 bytes and timestamps from 2000 to 6000, so each later message can
    // be told apart at the receiver.
    for (int i = 1; i < 6; ++i) chains[i].add(100 + i, RAVK_SAMPLE_PTS, 0, 1000 * (i + 1));
    // The first message occupies the stream and the next two fill the queue of 2, so all three are
    // accepted.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send_chain(chains[i], kA, "stream.40000000"), CORE_OK) << i;
    // The refusal is reported as CORE_DONE, not as an error code, and the sender entry remembers
    // it in its state as ENGINE_SEND_FAILED.
    EXPECT_EQ(send_chain(chains[3], kA, "stream.40000000"), CORE_DONE) << "over the limit";
    with_stream(kA, "stream.40000000", [](EngineSendStream *e) { EXPECT_EQ(e->state.load(), ENGINE_SEND_FAILED); });

    g_wire_cut = false;
    // Waiting for all three accepted messages shows that the queue has drained. Without this the
    // next chain could meet the same limit and be dropped too.
    ASSERT_TRUE(wait_until([&] { return control.frames() == 3; }));
    EXPECT_EQ(send_chain(chains[4], kA, "stream.40000000"), CORE_OK);
    // A send that succeeds clears the failed state.
    with_stream(kA, "stream.40000000", [](EngineSendStream *e) { EXPECT_EQ(e->state.load(), 0u); });
    EXPECT_EQ(send_chain(chains[5], kA, "stream.40000000"), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return control.frames() == 5; }));

    // Chain 4 went nowhere; chain 5 took its number and says a frame was
    // lost before it; chain 6 follows as usual.
    std::vector<std::pair<int64_t, uint32_t>> got;
    for (const ControlLog::Push &p : control.copy())
        for (const ControlLog::Frame &f : p.frames) got.emplace_back(f.pts, f.flags);
    // The array counts from 0 and the chains from 1: the missing timestamp 4000 is chains[3]. The
    // entry for 5000 was sent with RAVK_SAMPLE_PTS alone, so its discontinuity flag comes from the
    // sender.
    const std::vector<std::pair<int64_t, uint32_t>> want = {{1000, RAVK_SAMPLE_PTS | RAVK_SAMPLE_DISCONT},
                                                            {2000, RAVK_SAMPLE_PTS},
                                                            {3000, RAVK_SAMPLE_PTS},
                                                            {5000, RAVK_SAMPLE_PTS | RAVK_SAMPLE_DISCONT},
                                                            {6000, RAVK_SAMPLE_PTS}};
    EXPECT_EQ(got, want);
}

TEST_F(SendService, FramesAreRefusedForUnknownStreamsAndEmptySamples)
{
    meet();
    g_wire_cut = true;  // nothing needs to leave
    bind(video);
    Chain good, empty, none;
    good.add(10, 0, 0, 1);
    // The first sample is valid and only the second is empty, which shows that a chain is checked
    // as a whole before any part of it is queued.
    empty.add(10, 0, 0, 2).add(0, 0, 0, 3);
    const CoreName unknown = name_of("session.unknown");
    // The three lookups that can fail come in turn: the session, the stream within a known
    // session, and the sender in a session that exists but was never given one.
    EXPECT_EQ(send_chain(good, unknown, "stream.40000000"), CORE_ERR_NOT_FOUND);
    EXPECT_EQ(send_chain(good, kA, "stream.40000001"), CORE_ERR_NOT_FOUND);
    EXPECT_EQ(send_chain(good, kB, "stream.40000000"), CORE_ERR_NOT_FOUND) << "B has no sender";
    EXPECT_EQ(send_chain(good, kA, "stream.40000000", 411), CORE_ERR_INVALID) << "a short batch";
    EXPECT_EQ(send_chain(empty, kA, "stream.40000000"), CORE_ERR);
    with_stream(kA, "stream.40000000", [](EngineSendStream *e) {
        EXPECT_EQ(e->state.load(), ENGINE_SEND_FAILED);
        auto *sender =
            static_cast<EngineSender *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_STREAMS], e->sender));
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(core_queue_count(sender->channel->queue), 0u) << "nothing of that chain was queued";
        core_handle_release(core_handle_tables[CORE_HANDLES_STREAMS], e->sender);
    });
    EXPECT_EQ(send_chain(none, kA, "stream.40000000"), CORE_ERR) << "no sample at all";
    // The earlier refusals leave the sender usable, so a good chain is still accepted.
    EXPECT_EQ(send_chain(good, kA, "stream.40000000"), CORE_OK);
}

TEST_F(SendService, AddAndRemoveCommandsNameTheirSessions)
{
    meet();
    g_wire_cut = true;  // the streams need not open
    ASSERT_EQ(send_profile(video, slot), CORE_OK);
    // A second profile in its own slot, never added here. It proves later that an add picks only
    // the profiles of the slot it names.
    ASSERT_EQ(send_profile(profile_of("stream.00000000", 0x1, 25), name_of("profile.audio.slot")), CORE_OK);

    const CoreName unknown = name_of("session.unknown");
    struct Case {
        const char *purpose;
        EngineMediaDesc desc;
        CoreResult result;
    };
    // The peer is valid here, so the blank channel is the only reason for the refusal.
    EngineMediaDesc no_channel = desc_of(&node_id, nullptr);
    memset(&no_channel.channel, 0, sizeof(no_channel.channel));
    EngineMediaDesc other_slot = desc_of(nullptr, &kA);
    other_slot.bindSequence = name_of("profile.combined.slot");
    // The order counts: the add for the peer's every session creates the senders that the last
    // case must find already there. Further down cases[4] is used by its index, so a row inserted
    // before it would change that step.
    const Case cases[] = {
        {"no channel", no_channel, CORE_ERR_INVALID},
        {"neither peer nor session", desc_of(nullptr, nullptr), CORE_ERR_INVALID},
        {"no such session", desc_of(nullptr, &unknown), CORE_ERR_REFUSED},
        {"no profile in the slot", other_slot, CORE_DONE},
        {"the peer's every session", desc_of(&node_id, nullptr), CORE_OK},
        {"a sender that exists", desc_of(nullptr, &kA), CORE_ERR},
    };
    // Calls the service directly because the posted command would hide the result code.
    for (const Case &c : cases) EXPECT_EQ(engine_send_stream_add(service, &c.desc), c.result) << c.purpose;
    // Both sessions have this node as their peer, since A and B live in one process, so a single
    // add by peer reaches both.
    EXPECT_TRUE(has_sender(kA, "stream.40000000"));
    EXPECT_TRUE(has_sender(kB, "stream.40000000"));
    EXPECT_FALSE(has_sender(kA, "stream.00000000")) << "another slot's stream";

    // Another channel's remove leaves them; a remove naming the peer and
    // one session takes them from every session of the peer.
    EngineMediaDesc other_channel = desc_of(&node_id, &kA);
    other_channel.channel = name_of("p2p.bnd.00000009.chnl");
    engine_send_stream_remove(service, &other_channel);
    EXPECT_TRUE(has_sender(kA, "stream.40000000"));
    const EngineMediaDesc both = desc_of(&node_id, &kA);
    engine_send_stream_remove(service, &both);
    EXPECT_FALSE(has_sender(kA, "stream.40000000"));
    EXPECT_FALSE(has_sender(kB, "stream.40000000"));
    // The entries are gone as soon as the remove returns, while the closed events are recorded
    // later and have to be waited for.
    ASSERT_TRUE(wait_until([&] {
        return stream_events(ENGINE_EVT_SEND_STREAM_CLOSED, kA).size() == 1 &&
               stream_events(ENGINE_EVT_SEND_STREAM_CLOSED, kB).size() == 1;
    }));

    // A session id alone takes them from that session only.
    ASSERT_EQ(engine_send_stream_add(service, &cases[4].desc), CORE_OK);
    const EngineMediaDesc only_b = desc_of(nullptr, &kB);
    engine_send_stream_remove(service, &only_b);
    EXPECT_TRUE(has_sender(kA, "stream.40000000"));
    EXPECT_FALSE(has_sender(kB, "stream.40000000"));
}

// A slot keeps the profiles of every negotiation since the engine started:
// after a broadcast its split streams stay beside the plain streams of a
// point-to-point binding. A channel opens only the streams named as its
// kind names them; the others its viewer would refuse.
TEST_F(SendService, AChannelOpensOnlyTheStreamsNamedForItsKind)
{
    meet();
    g_wire_cut = true;  // the streams need not open
    ASSERT_EQ(send_profile(video, slot), CORE_OK);
    // Profiles are kept by stream name, so this one joins the first in the slot and does not
    // replace it.
    ASSERT_EQ(send_profile(profile_of("split.stream.40000000", 0x2, 30), slot), CORE_OK);
    const struct {
        const char *channel, *opened, *left;
    } cases[] = {
        {"p2p.bnd.00000003.chnl", "stream.40000000", "split.stream.40000000"},
        {"p2m.bnd.00000004.chnl", "split.stream.40000000", "stream.40000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        EngineMediaDesc desc = desc_of(nullptr, &kA);
        // Only the channel name changes between the rounds. The p2p name must select the plain
        // stream and the p2m name the split one, from the same slot and session.
        desc.channel = name_of(c.channel);
        ASSERT_EQ(engine_send_stream_add(service, &desc), CORE_OK);
        EXPECT_TRUE(has_sender(kA, c.opened));
        EXPECT_FALSE(has_sender(kA, c.left));
        // Leaves the session without senders, so the second round starts from the same state as
        // the first.
        engine_send_stream_remove(service, &desc);
        EXPECT_FALSE(has_sender(kA, c.opened));
    }
}

TEST_F(SendService, ProfilesAreReplacedAndAnswerStreamRequests)
{
    // The fixture's own service is still running, so a second one is refused whatever its role.
    EXPECT_EQ(engine_send_service_create(0), nullptr) << "one service per executor name";
    meet();
    g_wire_cut = true;
    EXPECT_EQ(send_profile(video, slot, 239), CORE_ERR_INVALID) << "a short profile";
    EXPECT_EQ(send_profile(video, slot, 240, 543), CORE_ERR_INVALID) << "a short description";
    ASSERT_EQ(send_profile(video, slot), CORE_OK);
    const EngineMediaDesc desc = desc_of(nullptr, &kA);
    // The sender is created before the profile is replaced, which lets the test compare the copy
    // it took with the stored one.
    ASSERT_EQ(engine_send_stream_add(service, &desc), CORE_OK);

    EngineProfileRequest again = video;
    again.queueStart = 5;
    again.maxBitrate = 4000000;
    ASSERT_EQ(send_profile(again, slot), CORE_OK);
    {
        // The same stream name makes this a replacement: the store now gives 5, while the existing
        // sender keeps its 30.
        const CoreStoreRef<EngineSendProfile> stored(service->profiles, video.streamName.key);
        ASSERT_NE(stored.get(), nullptr);
        EXPECT_EQ(stored->profile.queueStart, 5u);
    }
    with_stream(kA, "stream.40000000", [](EngineSendStream *e) { EXPECT_EQ(e->profile.queueStart, 30u); });

    struct Case {
        const char *purpose;
        const char *stream;
        uint32_t media;
        uint32_t role;  // the last binding's role
        // 1 means the request was answered from a profile, 0 that it was declined.
        int result;
        uint32_t rate_control;
    };
    const Case cases[] = {
        {"a stored profile, requested binding", "stream.40000000", 0x2, ENGINE_MSG_BIND_REQUEST, 1, 1},
        {"a stored profile, accepted binding", "stream.40000000", 0x2, ENGINE_MSG_BIND_ACCEPT, 1, 0},
        {"no stored profile", "stream.40000001", 0x2, ENGINE_MSG_BIND_REQUEST, 0, 0},
        {"no media bit", "stream.40000000", 0x10, ENGINE_MSG_BIND_REQUEST, 0, 0},
    };
    for (const Case &c : cases) {
        // Posted before each request because the answer follows the role of the latest binding,
        // not the role the service was created with.
        command(c.role, nullptr, 0);
        FlowmeshStreamRequest request = {};
        request.session = kB;
        request.kind.class_word = c.media;
        request.kind.stream_name = name_of(c.stream);
        // The callback receives no other argument for the service, so its address travels in the
        // request's first user word.
        request.user[0] = reinterpret_cast<uintptr_t>(service);
        FlowmeshStreamAnswer answer = {};
        EXPECT_EQ(engine_send_on_stream_request(&request, &answer), c.result) << c.purpose;
        EXPECT_EQ(answer.flags, c.rate_control) << c.purpose;
        // For a declined request only the flags are checked, and they must still be 0.
        if (c.result != 1) continue;
        // 4000000 comes from the replacement, not the 9000000 first stored: answers are built from
        // the current profile, even while an older sender still runs on its copy.
        EXPECT_EQ(answer.max_bitrate, 4000000u) << c.purpose;
        EXPECT_EQ(answer.send_buffer, again.byteRate) << c.purpose;
        EXPECT_EQ(answer.receive_buffer, again.chunkSize) << c.purpose;
        EXPECT_EQ(answer.second_frame_rate[0], 60u) << c.purpose;
    }
}

}  // namespace
