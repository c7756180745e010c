// The reliable stream's handshake, receive rules and close reasons.
//
// Two fixtures: a stream facing a scripted peer (the test seals what the
// peer sends and opens what the stream sends), for the exact datagram
// rules; and two streams over the loopback harness, for opening, transfer,
// refusal and the close-reason table, whose 30 s and 60 s deadlines the
// test clock crosses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "flowmesh/datagram.h"
#include "reliable_support.h"

namespace {

using namespace reliable_test;

constexpr uint16_t kStreamId = 9;
constexpr uint16_t kPeerId = 5;
constexpr uint64_t kPeerIsn = 7000;

// An unanswered handshake or gap request goes again after the handshake
// interval, which the stream caps at a second: a starved machine can pass
// it within a test, so a test counts on no more repeats than the time it
// took allows.
constexpr uint64_t kRetryMs = FLOWMESH_HANDSHAKE_MAX_MS;
void set_longest_retry(FlowmeshTransportParams *p) { p->handshake_ms = kRetryMs; }
uint64_t retries_since(uint64_t began_ms) { return (core_clock_mono_ms() - began_ms) / kRetryMs; }

struct Sent {
    FlowmeshPacketHeader header;
    std::vector<uint8_t> payload;
    uint64_t at_ms = 0;  // the stream's clock as it went
    uint32_t value32() const { return core_load_be32(header.specific); }
    uint64_t value64() const { return core_load_be64(header.specific + 4); }
};

// One real stream; the test plays its peer.
class ReliableScripted : public ReliableRuntime {
protected:
    void SetUp() override
    {
        ReliableRuntime::SetUp();
        FlowmeshTransportParams p = stream_params(kStreamId, kPeerId, false);
        payload_key_ = core_aes_create(p.payload_key.key, 32);
    }
    void TearDown() override
    {
        end_stream(&handle_);
        core_aes_destroy(&payload_key_);
        ReliableRuntime::TearDown();
    }

    void open_stream(bool initiator, void (*edit)(FlowmeshTransportParams *) = nullptr)
    {
        FlowmeshTransportParams p = stream_params(kStreamId, kPeerId, initiator);
        side_.attach(&p);
        ReliableScripted *self = this;
        p.send_fn = capture;
        memcpy(p.send_context, &self, sizeof(self));
        if (edit != nullptr) edit(&p);
        handle_ = flowmesh_transport_create(&p);
        ASSERT_NE(handle_, 0u);
        side_.handle = handle_;
        isn_ = p.initial_sequence;
        if (initiator) {
            ASSERT_EQ(flowmesh_transport_connect(handle_, 3), CORE_OK);
        } else {
            ASSERT_EQ(flowmesh_transport_accept(handle_, 3), CORE_OK);
        }
    }

    // Takes the stream from accept to established: SYN in, SYN-ACK out,
    // its acknowledgement in. The handshake datagrams are sent again each
    // quarter second until answered, so the waits below ask for one at
    // least: a check for exactly one, starved past the resend, never held.
    void establish(void (*edit)(FlowmeshTransportParams *) = nullptr)
    {
        open_stream(false, edit);
        feed({control(kPeerIsn, FLOWMESH_RELIABLE_SYN, 1, 0)});
        ASSERT_TRUE(wait_until([&] { return count_sent(FLOWMESH_RELIABLE_SYN_ACK) >= 1; }));
        feed({control(0, FLOWMESH_RELIABLE_ACK | FLOWMESH_RELIABLE_WINDOW, 65536, isn_)});
        ASSERT_TRUE(wait_until([&] { return side_.has_event(FLOWMESH_TRANSPORT_OPEN); }));
    }

    static int capture(uint16_t, const CoreQueueEntry *records, uint64_t count, void *context)
    {
        ReliableScripted *self;
        memcpy(&self, context, sizeof(self));
        const FlowmeshOpenRules rules = {kPeerId, kStreamId, 0, 0};
        for (uint64_t i = 0; i < count; ++i) {
            Sent sent;
            uint8_t payload[FLOWMESH_PAYLOAD_MAX];
            uint64_t n = 0;
            EXPECT_EQ(flowmesh_datagram_open(self->header_key_, self->payload_key_, &rules,
                                             static_cast<const uint8_t *>(records[i].data), records[i].length,
                                             &sent.header, payload, &n),
                      CORE_OK);
            sent.payload.assign(payload, payload + n);
            sent.at_ms = core_clock_mono_ms();
            self->sent_.add(sent);
            if (self->on_sent_) self->on_sent_(sent);
        }
        return 0;
    }

    static FlowmeshPacketHeader control(uint64_t sequence, uint16_t flags, uint32_t value32, uint64_t value64)
    {
        FlowmeshPacketHeader h = {};
        h.sequence = sequence;
        h.flags = flags;
        core_store_be32(h.specific, value32);
        core_store_be64(h.specific + 4, value64);
        return h;
    }

    struct Out {
        FlowmeshPacketHeader header;
        std::vector<uint8_t> payload;
        uint16_t destination = kStreamId;
    };
    // Seals each datagram as the peer and hands the batch to the stream;
    // adds to *fresh those it took as new.
    CoreResult feed(std::vector<Out> datagrams, std::vector<std::vector<uint8_t>> raw = {}, uint64_t *fresh = nullptr)
    {
        std::vector<std::vector<uint8_t>> buffers;
        for (Out &d : datagrams) {
            std::vector<uint8_t> buffer(FLOWMESH_RECORD_BUFFER);
            d.header.destination = d.destination;
            uint64_t n = 0;
            EXPECT_EQ(flowmesh_datagram_seal(header_key_, payload_key_, &d.header, kPeerId, d.payload.data(),
                                             d.payload.size(), buffer.data() + FLOWMESH_RECORD_HEAD, &n),
                      CORE_OK);
            buffer.resize(FLOWMESH_RECORD_HEAD + n);
            buffers.push_back(std::move(buffer));
        }
        for (auto &r : raw) buffers.insert(buffers.begin(), r);
        std::vector<CoreQueueEntry> records;
        for (auto &b : buffers) records.push_back({{}, kStreamId, kPeerId, b.size(), b.data()});
        return flowmesh_transport_receive(handle_, 3, records.data(), records.size(), fresh);
    }
    CoreResult feed(std::initializer_list<FlowmeshPacketHeader> headers)
    {
        std::vector<Out> out;
        for (const auto &h : headers) out.push_back({h, {}});
        return feed(out);
    }
    static Out data(uint64_t sequence, const std::string &text, uint16_t flags = 0, uint32_t value32 = 0)
    {
        return {control(sequence, flags, value32, 0), std::vector<uint8_t>(text.begin(), text.end())};
    }

    std::vector<Sent> sent(uint16_t flag)
    {
        std::vector<Sent> out;
        sent_.each([&](const Sent &s) {
            if (s.header.flags & flag) out.push_back(s);
        });
        return out;
    }
    size_t count_sent(uint16_t flag) { return sent(flag).size(); }
    // When each data send of `sequence` left, by the stream's own clock.
    std::vector<uint64_t> data_sends(uint64_t sequence)
    {
        std::vector<uint64_t> at;
        sent_.each([&](const Sent &s) {
            if (s.header.sequence == sequence && !s.payload.empty()) at.push_back(s.at_ms);
        });
        return at;
    }
    size_t data_sent(uint64_t sequence) { return data_sends(sequence).size(); }
    CoreResult ack(uint64_t mark)
    {
        return feed({control(0, FLOWMESH_RELIABLE_ACK | FLOWMESH_RELIABLE_WINDOW, 1u << 20, mark)});
    }
    uint64_t window() { return side_.counters().congestion_window; }

    Side side_;
    uint64_t handle_ = 0;
    uint64_t isn_ = 0;
    CoreAesKey *payload_key_ = nullptr;
    // What the stream sent, as the peer opened it. Tests whose stream reads
    // its round trips from when the peer's answers come wait on it
    // (sent_.wait_until), woken by each datagram sent.
    RecordedEvents<Sent> sent_;
    // Runs on the stream's sender task for each datagram it sends, in the
    // middle of its pass.
    std::function<void(const Sent &)> on_sent_;
};

TEST_F(ReliableScripted, BadDatagramsAreDroppedAndTheBatchGoesOn)
{
    open_stream(false);
    std::vector<uint8_t> garbage(FLOWMESH_RECORD_HEAD + 48, 0x5A);
    Out wrong_destination = {control(kPeerIsn, FLOWMESH_RELIABLE_SYN, 1, 0), {}, 77};
    const CoreResult result = feed(
        {
            wrong_destination,
            {control(kPeerIsn, FLOWMESH_RELIABLE_SYN | FLOWMESH_RELIABLE_FIN, 1, 0), {}},  // two exclusive flags
            {control(0, FLOWMESH_RELIABLE_SYN, 1, 0), {}},                                  // number 0
            {control(0xFFFFFFFFFFFF0000ull, FLOWMESH_RELIABLE_SYN, 1, 0), {}},             // at the limit
            {control(kPeerIsn, FLOWMESH_RELIABLE_SYN_ACK, 1, 0), {}},                      // the initiator's datagram
            {control(kPeerIsn, FLOWMESH_RELIABLE_SYN, 1, 0), {}},                          // the one good SYN
        },
        {garbage});
    EXPECT_EQ(result, CORE_OK) << "refused datagrams do not fail the batch";
    EXPECT_EQ(side_.counters().dropped, 6u);
    EXPECT_EQ(side_.counters().state, FLOWMESH_RELIABLE_HANDSHAKE) << "the good SYN after them was taken";

    ASSERT_TRUE(wait_until([&] { return count_sent(FLOWMESH_RELIABLE_SYN_ACK) >= 1 && count_sent(FLOWMESH_RELIABLE_ACK) >= 1; }));
    const Sent syn_ack = sent(FLOWMESH_RELIABLE_SYN_ACK)[0];
    EXPECT_EQ(syn_ack.header.sequence, isn_);
    EXPECT_EQ(syn_ack.value32(), 1u);
    EXPECT_EQ(sent(FLOWMESH_RELIABLE_ACK)[0].value64(), kPeerIsn);

    // An acknowledgement above anything sent would release the SYN-ACK
    // unanswered: it is ignored.
    feed({control(0, FLOWMESH_RELIABLE_ACK, 65536, isn_ + 5)});
    EXPECT_FALSE(wait_until([&] { return side_.has_event(FLOWMESH_TRANSPORT_OPEN); }, 300));
    feed({control(0, FLOWMESH_RELIABLE_ACK, 65536, isn_)});
    // The open event follows the state change, from the transport's thread.
    ASSERT_TRUE(wait_until([&] {
        return side_.counters().state == FLOWMESH_RELIABLE_ESTABLISHED && side_.has_event(FLOWMESH_TRANSPORT_OPEN);
    }));
    EXPECT_EQ(side_.event_list(), std::vector<uint32_t>{FLOWMESH_TRANSPORT_OPEN});
}

// What the stream takes as new, the only thing that tells the engine its
// peer lives: data and sequenced controls it had not had, and an
// acknowledgement that raises the mark; never a copy of an earlier one.
// After a liveness probe only the acknowledgement of the keep-alive the
// probe sent answers it, not the answer to an earlier probe.
TEST_F(ReliableScripted, OnlyWhatIsNewCountsAsFresh)
{
    establish();
    uint64_t len = 1;
    ASSERT_EQ(flowmesh_transport_send(handle_, 3, 0, "x", &len), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return data_sent(isn_ + 1) >= 1; }));
    ASSERT_EQ(flowmesh_reliable_probe(handle_), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return count_sent(FLOWMESH_RELIABLE_KEEPALIVE) >= 1; }));
    const uint64_t keepalive = sent(FLOWMESH_RELIABLE_KEEPALIVE)[0].header.sequence;
    ASSERT_GT(keepalive, isn_ + 1);
    const auto acknowledgement = [](uint64_t mark) {
        return Out{control(0, FLOWMESH_RELIABLE_ACK | FLOWMESH_RELIABLE_WINDOW, 1u << 20, mark), {}};
    };
    struct Step {
        const char *purpose;
        Out datagram;
        uint64_t fresh;
    } steps[] = {
        {"data it had not had", data(kPeerIsn + 1, "one"), 1},
        {"the same data again", data(kPeerIsn + 1, "one"), 0},
        {"data past a gap", data(kPeerIsn + 3, "three"), 1},
        {"a keep-alive that fills the gap", {control(kPeerIsn + 2, FLOWMESH_RELIABLE_KEEPALIVE, 0, 0), {}}, 1},
        {"that keep-alive again", {control(kPeerIsn + 2, FLOWMESH_RELIABLE_KEEPALIVE, 0, 0), {}}, 0},
        {"the SYN again", {control(kPeerIsn, FLOWMESH_RELIABLE_SYN, 1, 0), {}}, 0},
        {"a window probe", {control(0, FLOWMESH_RELIABLE_PROBE, 0, 0), {}}, 0},
        {"the acknowledgement of the handshake again", acknowledgement(isn_), 0},
        {"an acknowledgement of our data", acknowledgement(isn_ + 1), 1},
        {"the answer to an earlier probe: the same mark", acknowledgement(isn_ + 1), 0},
        {"the acknowledgement of the probe's keep-alive", acknowledgement(keepalive), 1},
    };
    for (Step &step : steps) {
        uint64_t fresh = 0;
        EXPECT_EQ(feed({step.datagram}, {}, &fresh), CORE_OK) << step.purpose;
        EXPECT_EQ(fresh, step.fresh) << step.purpose;
    }
}

TEST_F(ReliableScripted, InitiatorTakesTheAckThatOvertakesTheSynAck)
{
    // A retransmission beyond those the time taken allows comes from the
    // overtaking ACK.
    const uint64_t began = core_clock_mono_ms();
    open_stream(true, set_longest_retry);
    ASSERT_TRUE(wait_until([&] { return count_sent(FLOWMESH_RELIABLE_SYN) >= 1; }));
    EXPECT_EQ(sent(FLOWMESH_RELIABLE_SYN)[0].header.sequence, isn_);
    // The peer's acknowledgement of the SYN is sent first and arrives while
    // the initiator is still in state 2.
    feed({control(0, FLOWMESH_RELIABLE_ACK | FLOWMESH_RELIABLE_WINDOW, 65536, isn_)});
    feed({control(kPeerIsn, FLOWMESH_RELIABLE_SYN_ACK, 1, 0)});
    ASSERT_TRUE(wait_until([&] { return side_.has_event(FLOWMESH_TRANSPORT_OPEN); }));
    ASSERT_TRUE(wait_until([&] {
        for (const Sent &s : sent(FLOWMESH_RELIABLE_ACK))
            if (s.value64() == kPeerIsn) return true;
        return false;
    }));
    EXPECT_LE(side_.counters().handshake_retransmissions, retries_since(began));
}

TEST_F(ReliableScripted, DataArrivingInStateThreeIsKept)
{
    open_stream(false);
    // The peer is established once our SYN-ACK arrives and may send at
    // once; its acknowledgement can come later than its data.
    feed({data(kPeerIsn + 1, "early")});  // before any SYN: state 2 ignores it
    feed({control(kPeerIsn, FLOWMESH_RELIABLE_SYN, 1, 0)});
    feed({data(kPeerIsn + 1, "early")});
    EXPECT_EQ(side_.counters().state, FLOWMESH_RELIABLE_HANDSHAKE);
    ASSERT_TRUE(wait_until([&] { return side_.bytes() == 5; }));
    ASSERT_TRUE(wait_until([&] { return count_sent(FLOWMESH_RELIABLE_SYN_ACK) >= 1; }));
    feed({control(0, FLOWMESH_RELIABLE_ACK, 65536, isn_)});
    ASSERT_TRUE(wait_until([&] { return side_.has_event(FLOWMESH_TRANSPORT_OPEN); }));
    std::lock_guard<std::mutex> guard(side_.lock);
    EXPECT_EQ(std::string(side_.received.begin(), side_.received.end()), "early");
}

TEST_F(ReliableScripted, FinCountsOnlyOnceTheBytesBeforeItAreTaken)
{
    establish();
    side_.refusals = 1;
    const std::vector<Out> batch = {data(kPeerIsn + 1, "last words"), data(kPeerIsn + 2, "", FLOWMESH_RELIABLE_FIN, 0)};
    feed(batch);
    EXPECT_EQ(side_.refused.load(), 1u);
    EXPECT_EQ(side_.counters().state, FLOWMESH_RELIABLE_ESTABLISHED) << "the FIN waits for the refused bytes";
    feed(batch);  // the peer's retransmissions
    EXPECT_EQ(side_.bytes(), 10u);
    const FlowmeshReliableCounters c = side_.counters();
    EXPECT_GE(c.state, static_cast<uint32_t>(FLOWMESH_RELIABLE_CLOSING));
    EXPECT_EQ(c.close_reason, FLOWMESH_CLOSE_PEER_FIN);
    EXPECT_EQ(c.peer_close_reason, FLOWMESH_CLOSE_APPLICATION);
    std::lock_guard<std::mutex> guard(side_.lock);
    EXPECT_EQ(std::string(side_.received.begin(), side_.received.end()), "last words");
}

TEST_F(ReliableScripted, MissingNumbersAreAskedForOnceEach)
{
    struct Row {
        const char *what;
        uint64_t missing;
        size_t resend_one;
        size_t go_back;
    };
    const Row rows[] = {
        {"one missing", 1, 1, 0},
        {"seven missing: one request each", 7, 7, 0},
        {"eight missing: a single go back", 8, 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A request is made again once a handshake interval passes
        // unanswered, which a busy machine's pauses between the feeds below
        // can pass: repeats beyond what the time taken allows are the
        // gap's own.
        establish(set_longest_retry);
        const uint64_t began = core_clock_mono_ms();
        // The packet after the gap, then more behind it in later passes:
        // each pass sees the same gap.
        const uint64_t first = kPeerIsn + 1 + row.missing;
        for (uint64_t i = 0; i < 4; ++i) feed({data(first + i, "x")});
        ASSERT_TRUE(wait_until([&] {
            return count_sent(FLOWMESH_RELIABLE_RESEND) >= row.resend_one &&
                   count_sent(FLOWMESH_RELIABLE_GO_BACK) >= row.go_back;
        }));
        // Given a moment for a request made twice to show.
        wait_until([&] { return count_sent(FLOWMESH_RELIABLE_RESEND) > row.resend_one; }, 100);
        // One round more than the time taken shows: the stream's retry
        // timer may fall due just before a round boundary by this clock.
        const uint64_t rounds = 2 + retries_since(began);
        std::vector<uint64_t> asked;
        for (const Sent &s : sent(FLOWMESH_RELIABLE_RESEND)) asked.push_back(s.value64());
        EXPECT_LE(asked.size(), row.resend_one * rounds);
        asked.resize(std::min<size_t>(asked.size(), row.resend_one));
        std::vector<uint64_t> expected;
        for (uint64_t n = 0; n < row.resend_one; ++n) expected.push_back(kPeerIsn + 1 + n);
        EXPECT_EQ(asked, expected) << "the first round asks for each missing number once, in order";
        EXPECT_LE(count_sent(FLOWMESH_RELIABLE_GO_BACK), row.go_back * rounds);
        for (const Sent &s : sent(FLOWMESH_RELIABLE_GO_BACK)) EXPECT_EQ(s.value64(), kPeerIsn + 1);
        EXPECT_LE(side_.counters().resend_pending_max, FLOWMESH_RELIABLE_RESEND_PENDING_MAX);

        // The gap filled: everything is delivered once, in order.
        std::vector<Out> fill;
        for (uint64_t n = 0; n < row.missing; ++n) fill.push_back(data(kPeerIsn + 1 + n, "x"));
        feed(fill);
        EXPECT_EQ(side_.bytes(), row.missing + 4);
        end_stream(&handle_);
        side_.reset();
        sent_.clear();
    }
}

// A packet retransmitted on its time-out goes again on its next deadline
// even when newer packets joined the flight in the pass that resent it:
// the one the peer waits for is not left behind the newer ones' deadlines.
TEST_F(ReliableScripted, RetransmittedPacketIsNotSkippedForNewerOnes)
{
    auto copies = [this](uint64_t sequence) {
        return sent_.count([&](const Sent &s) { return s.header.sequence == sequence && !s.payload.empty(); });
    };
    auto send = [this](const std::string &text) {
        uint64_t length = text.size();
        return flowmesh_transport_send(handle_, 3, 0, text.data(), &length);
    };
    // The application's next bytes come while the pass resends the first
    // packet, so the same pass sends them. Set before the stream runs: the
    // sender task reads it.
    on_sent_ = [this, copies, send](const Sent &s) {
        if (s.header.sequence == isn_ + 1 && copies(isn_ + 1) == 2) send("second");
    };
    // The peer stays silent throughout; time-outs are the 8 s minimum. The
    // test clock's steps run on real time, which a starved machine spends
    // by the second: the steps leave several seconds between deadlines.
    establish([](FlowmeshTransportParams *p) {
        p->min_rto_ms = 8000;
        p->max_rto_ms = FLOWMESH_RTO_CAP_RELIABLE_MS;
    });
    const uint64_t first = isn_ + 1, second = isn_ + 2, third = isn_ + 3;
    ASSERT_EQ(send("first"), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return copies(first) == 1; }));
    core_clock_test_advance_ms(8800);
    ASSERT_TRUE(wait_until([&] { return copies(first) == 2 && copies(second) == 1; }));
    core_clock_test_advance_ms(6400);
    ASSERT_EQ(send("third"), CORE_OK);
    // The third goes at once when the window the loss left has room for
    // it, or waits for an acknowledgement; neither changes what follows.
    wait_until([&] { return copies(third) == 1; }, 2000);
    // Past the deadlines of the first two, 5.6 s short of the third's.
    core_clock_test_advance_ms(2400);
    EXPECT_TRUE(wait_until([&] { return copies(first) == 3; }));
    // The time-out looks at the oldest packet only; of the newer ones, at
    // most the flight's newest goes again, once, as the probe for a lost
    // end. Which one that is, and whether it went yet, depends on where the
    // sender's passes fell between the clock's steps and the sends.
    EXPECT_LE(copies(second), 2u);
    EXPECT_LE(copies(third), 2u);
    EXPECT_LE(copies(second) + copies(third), 3u)
        << copies(second) << " and " << copies(third) << " copies";
}

// The sender's loss handling, seen from a scripted peer: the window grows
// with each acknowledgement while the sender fills it; once the round
// trips show a queue (the peer's acknowledgements come late, the test
// clock makes them so), three resend requests for one flight halve it
// once, not three times; and acknowledgements that keep stopping short of
// the oldest packet resend it without waiting for its time-out: 8 s here,
// and the stream's own clock at each send shows which came first.
TEST_F(ReliableScripted, OneFlightsLossesHalveOnceAndDuplicateAcknowledgementsResendTheOldest)
{
    establish([](FlowmeshTransportParams *p) {
        p->min_rto_ms = 8000;
        p->max_rto_ms = FLOWMESH_RTO_CAP_RELIABLE_MS;
    });
    const std::vector<uint8_t> bytes(40 * FLOWMESH_PAYLOAD_MAX, 0x33);
    uint64_t length = bytes.size();
    ASSERT_EQ(flowmesh_transport_send(handle_, 3, 0, bytes.data(), &length), CORE_OK);
    ASSERT_EQ(length, bytes.size());

    // Two packets at first; acknowledging them lets four go, then eight.
    uint64_t mark = isn_;
    for (uint64_t out : {2u, 4u, 8u}) {
        ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + out) == 1; })) << "a flight of " << out;
        EXPECT_EQ(data_sent(mark + out + 1), 0u) << "the window holds the flight to " << out;
        mark += out;
        ASSERT_EQ(ack(mark), CORE_OK);
    }
    ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + 16) == 1; }));
    EXPECT_EQ(window(), 16u * FLOWMESH_DATAGRAM_MAX);

    // A queue builds: the next four acknowledgements, each of one packet
    // and each taken in a pass of its own (two new packets show it), come a
    // quarter of a second after the packets left. The window grows by them
    // and the flight with it.
    core_clock_test_advance_ms(250);
    for (uint64_t i = 1; i <= 4; ++i) {
        ASSERT_EQ(ack(mark + i), CORE_OK);
        ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + 16 + 2 * i) == 1; }));
    }
    mark += 4;
    const uint64_t before = window();
    EXPECT_EQ(before, 20u * FLOWMESH_DATAGRAM_MAX);

    // Three losses in the flight: one halving.
    ASSERT_EQ(feed({control(0, FLOWMESH_RELIABLE_RESEND, 0, mark + 2), control(0, FLOWMESH_RELIABLE_RESEND, 0, mark + 5),
                    control(0, FLOWMESH_RELIABLE_RESEND, 0, mark + 9)}),
              CORE_OK);
    ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + 2) == 2 && data_sent(mark + 5) == 2 && data_sent(mark + 9) == 2; }));
    EXPECT_EQ(window(), before / 2);

    // The oldest, never asked for, is not acknowledged by the next ones.
    // They count once its last send is a round trip old: the test clock
    // makes it so.
    EXPECT_EQ(data_sent(mark + 1), 1u);
    core_clock_test_advance_ms(static_cast<uint64_t>(std::max<int64_t>(side_.counters().round_trip_ms, 0)) + 2);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(ack(mark), CORE_OK);
    ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + 1) == 2; })) << "resent on duplicate acknowledgements";
    const std::vector<uint64_t> oldest = data_sends(mark + 1);
    EXPECT_LT(oldest[1] - oldest[0], 8000u) << "before its time-out";
    EXPECT_EQ(window(), before / 2) << "the same loss event";
}

// Random loss: resend requests while the round trips stay as they were
// resend the packets and leave the window alone, and the next
// acknowledgements grow it on while the losses are still being repaired.
TEST_F(ReliableScripted, LossWithoutAQueueIsResentAndKeepsTheWindow)
{
    establish([](FlowmeshTransportParams *p) {
        p->min_rto_ms = 8000;
        p->max_rto_ms = FLOWMESH_RTO_CAP_RELIABLE_MS;
    });
    const std::vector<uint8_t> bytes(40 * FLOWMESH_PAYLOAD_MAX, 0x44);
    uint64_t length = bytes.size();
    ASSERT_EQ(flowmesh_transport_send(handle_, 3, 0, bytes.data(), &length), CORE_OK);
    uint64_t mark = isn_;
    for (uint64_t out : {2u, 4u, 8u}) {
        ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + out) == 1; })) << "a flight of " << out;
        mark += out;
        ASSERT_EQ(ack(mark), CORE_OK);
    }
    ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + 16) == 1; }));
    const uint64_t before = window();
    ASSERT_EQ(before, 16u * FLOWMESH_DATAGRAM_MAX);

    ASSERT_EQ(feed({control(0, FLOWMESH_RELIABLE_RESEND, 0, mark + 2), control(0, FLOWMESH_RELIABLE_RESEND, 0, mark + 5),
                    control(0, FLOWMESH_RELIABLE_RESEND, 0, mark + 9)}),
              CORE_OK);
    ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + 2) == 2 && data_sent(mark + 5) == 2 && data_sent(mark + 9) == 2; }));
    EXPECT_EQ(window(), before) << "no queue: the loss is the link's own";

    // The packet before the first loss arrives: the window grows by it and
    // two new packets go, though three losses are still being repaired.
    ASSERT_EQ(ack(mark + 1), CORE_OK);
    ASSERT_TRUE(sent_.wait_until([&] { return data_sent(mark + 18) == 1; }));
    EXPECT_EQ(window(), before + FLOWMESH_DATAGRAM_MAX);
}

// A finish counts as drained once the peer acknowledged everything, or once
// it had a few time-outs to do so: the last datagram, lost on the way, is
// sent again meanwhile rather than left to a stream that already called
// itself done (a session's close, sent once, never reached the peer).
TEST_F(ReliableScripted, AFinishedStreamResendsItsLastDatagramBeforeItDrains)
{
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the peer acknowledges" : "the peer stays silent");
        // Time-outs of 1 s, a wait of four: the test clock crosses both, and
        // a handshake slowed by a starved machine (its round trip up to
        // 0.6 s) still leaves the first time-out the 1 s minimum.
        establish([](FlowmeshTransportParams *p) {
            p->min_rto_ms = 1000;
            p->max_rto_ms = FLOWMESH_RTO_CAP_RELIABLE_MS;
        });
        const std::string text = "close";
        uint64_t length = text.size();
        ASSERT_EQ(flowmesh_transport_send(handle_, 3, 0, text.data(), &length), CORE_OK);
        ASSERT_EQ(flowmesh_transport_finish(handle_, 3), CORE_OK);
        ASSERT_TRUE(sent_.wait_until([&] { return data_sent(isn_ + 1) == 1; }));
        core_clock_test_advance_ms(1100);
        ASSERT_TRUE(sent_.wait_until([&] { return data_sent(isn_ + 1) >= 2; })) << "never sent again";
        EXPECT_FALSE(side_.has_event(FLOWMESH_TRANSPORT_DRAINED)) << "drained before the peer had it";
        if (answered) {
            ASSERT_EQ(ack(isn_ + 1), CORE_OK);
        } else {
            // Silent, the stream gives up once its wait is over.
            core_clock_test_advance_ms(3000);
        }
        ASSERT_TRUE(wait_until([&] { return side_.has_event(FLOWMESH_TRANSPORT_DRAINED); }));
        end_stream(&handle_);
        side_.reset();
        sent_.clear();
    }
}

// A peer that advertises the largest window and acknowledges every packet
// as it leaves grows the flight to the cap, and no further: what the
// stream keeps in flight (and so in memory) is bounded by its own limit,
// not by what the peer claims. Once the peer stops acknowledging, the
// flight stays at the cap.
TEST_F(ReliableScripted, APeersLyingWindowCannotGrowTheFlightPastTheCap)
{
    constexpr uint64_t kPackets = 3 * FLOWMESH_RELIABLE_FLIGHT_MAX;
    constexpr uint64_t kCap = uint64_t{FLOWMESH_RELIABLE_FLIGHT_MAX} * FLOWMESH_DATAGRAM_MAX;
    // Shared with the sender task, which may still call in after the body
    // returned and before TearDown ends the stream: no locals by reference.
    struct Peer {
        std::atomic<bool> acking{true};
        std::atomic<uint64_t> highest{0}, acked{0};
    };
    const auto peer = std::make_shared<Peer>();
    std::atomic<bool> &acking = peer->acking;
    std::atomic<uint64_t> &highest = peer->highest, &acked = peer->acked;
    on_sent_ = [this, peer, &acking = peer->acking, &highest = peer->highest, &acked = peer->acked](const Sent &s) {
        if (s.payload.empty()) return;
        if (s.header.sequence > highest.load()) highest.store(s.header.sequence);
        // The peer falls silent as the flight reaches the cap, seen from the
        // sender task itself: a test thread slow to look would find every
        // packet already sent and acknowledged.
        if (acking.load() && side_.counters().congestion_window == kCap) acking = false;
        if (acking.load()) {
            feed({control(0, FLOWMESH_RELIABLE_ACK | FLOWMESH_RELIABLE_WINDOW, 0xFFFFFFFFu, s.header.sequence)});
            acked.store(std::max(acked.load(), s.header.sequence));
        }
    };
    establish([](FlowmeshTransportParams *p) {
        p->min_rto_ms = 8000;
        p->max_rto_ms = FLOWMESH_RTO_CAP_RELIABLE_MS;
        p->send_buffer = kPackets * FLOWMESH_PAYLOAD_MAX;
    });
    const std::vector<uint8_t> bytes(kPackets * FLOWMESH_PAYLOAD_MAX, 0x55);
    ASSERT_TRUE(send_all(handle_, bytes.data(), bytes.size()));
    ASSERT_TRUE(wait_until([&] { return !acking.load(); }, 30000)) << "the flight never reached the cap";
    // Runs of the sender task: its acknowledgements are fed from there.
    ASSERT_TRUE(wait_until([&] { return highest.load() > acked.load() + 1; }));
    // What the peer acknowledged is out of the flight; what left after the
    // mark it stopped at is all that may be in it. The cap counts bytes:
    // the send operation's pieces leave some packets short.
    const uint64_t mark = acked.load();
    auto in_flight = [&] {
        std::vector<bool> seen(kPackets + 1, false);
        uint64_t bytes = 0;
        sent_.each([&](const Sent &s) {
            if (s.payload.empty() || s.header.sequence <= mark || seen[s.header.sequence - isn_]) return;
            seen[s.header.sequence - isn_] = true;
            bytes += s.payload.size() + FLOWMESH_HEADER_SIZE;
        });
        return bytes;
    };
    EXPECT_FALSE(wait_until([&] { return in_flight() > kCap; }, 300)) << in_flight();
    EXPECT_LE(side_.counters().congestion_window, kCap);
}

// ---- two streams over the loopback harness ----

class ReliablePair : public ReliableRuntime {
public:
    void SetUp() override
    {
        ReliableRuntime::SetUp();
        ep_a_ = flowmesh_harness_endpoint_create(header_key_, Side::sink, &a_);
        ep_b_ = flowmesh_harness_endpoint_create(header_key_, Side::sink, &b_);
        ASSERT_NE(ep_a_, nullptr);
        ASSERT_NE(ep_b_, nullptr);
    }
    void TearDown() override
    {
        end_stream(&handle_a_);
        end_stream(&handle_b_);
        flowmesh_harness_endpoint_destroy(&ep_a_);
        flowmesh_harness_endpoint_destroy(&ep_b_);
        ReliableRuntime::TearDown();
    }
    FlowmeshTransportParams params(Side *side, FlowmeshHarnessEndpoint *self, FlowmeshHarnessEndpoint *peer,
                                   uint16_t local, uint16_t remote, bool initiator)
    {
        FlowmeshTransportParams p = stream_params(local, remote, initiator);
        if (edit_both_ != nullptr) edit_both_(&p);
        side->attach(&p);
        p.send_fn = flowmesh_harness_send;
        memcpy(p.send_context, &self, sizeof(self));
        const CoreUdpAddr to = flowmesh_harness_endpoint_address(peer);
        p.peer_address = to.address;
        p.peer_port = to.port;
        return p;
    }
    // Creates both streams; B accepts unless `b_connects`, A connects.
    void create(void (*edit_a)(FlowmeshTransportParams *) = nullptr, bool b_accepts = true, bool b_connects = false)
    {
        FlowmeshTransportParams pa = params(&a_, ep_a_, ep_b_, 5, 9, true);
        FlowmeshTransportParams pb = params(&b_, ep_b_, ep_a_, 9, 5, b_connects);
        if (edit_a != nullptr) edit_a(&pa);
        handle_a_ = flowmesh_transport_create(&pa);
        handle_b_ = flowmesh_transport_create(&pb);
        ASSERT_NE(handle_a_, 0u);
        ASSERT_NE(handle_b_, 0u);
        a_.handle = handle_a_;
        b_.handle = handle_b_;
        if (b_connects) {
            ASSERT_EQ(flowmesh_transport_connect(handle_b_, 3), CORE_OK);
        } else if (b_accepts) {
            ASSERT_EQ(flowmesh_transport_accept(handle_b_, 3), CORE_OK);
        }
        ASSERT_EQ(flowmesh_transport_connect(handle_a_, 3), CORE_OK);
    }
    void open(void (*edit_a)(FlowmeshTransportParams *) = nullptr)
    {
        create(edit_a);
        ASSERT_TRUE(wait_until([&] { return a_.has_event(FLOWMESH_TRANSPORT_OPEN) && b_.has_event(FLOWMESH_TRANSPORT_OPEN); }));
    }

    Side a_, b_;
    void (*edit_both_)(FlowmeshTransportParams *) = nullptr;  // before each side's own edits
    FlowmeshHarnessEndpoint *ep_a_ = nullptr, *ep_b_ = nullptr;
    uint64_t handle_a_ = 0, handle_b_ = 0;
};

TEST_F(ReliablePair, OpensOnceAndCarriesBothWays)
{
    // A side's handshake times out when the other is slow to answer (a
    // starved machine): a retransmission beyond those the time taken allows
    // is one the stream made without a loss or a time-out to call for it.
    edit_both_ = set_longest_retry;
    const uint64_t began = core_clock_mono_ms();
    open();
    const uint64_t retries = retries_since(began);
    EXPECT_EQ(flowmesh_transport_connect(handle_a_, 3), CORE_ERR_STATE) << "already started";
    EXPECT_EQ(flowmesh_transport_accept(handle_a_, 3), CORE_ERR_STATE) << "the initiator does not accept";
    const std::vector<uint8_t> ab = pattern(1 << 20, 1), ba = pattern((1 << 20) + 1409, 2);
    ASSERT_TRUE(send_all(handle_a_, ab.data(), ab.size()));
    ASSERT_TRUE(send_all(handle_b_, ba.data(), ba.size()));
    ASSERT_TRUE(wait_until([&] { return b_.bytes() == ab.size() && a_.bytes() == ba.size(); }, 30000));
    EXPECT_TRUE(b_.received == ab);
    EXPECT_TRUE(a_.received == ba);
    EXPECT_EQ(a_.event_list(), std::vector<uint32_t>{FLOWMESH_TRANSPORT_OPEN}) << "open reported exactly once";
    EXPECT_EQ(b_.event_list(), std::vector<uint32_t>{FLOWMESH_TRANSPORT_OPEN});
    EXPECT_LE(a_.counters().handshake_retransmissions, retries) << "a clean link opens without retransmitting";
    EXPECT_LE(b_.counters().handshake_retransmissions, retries);
}

TEST_F(ReliablePair, SendTakesNothingBeforeOpen)
{
    create(nullptr, false);
    uint64_t length = 100;
    const std::vector<uint8_t> bytes(100);
    EXPECT_EQ(flowmesh_transport_send(handle_a_, 3, 0, bytes.data(), &length), CORE_DONE);
    EXPECT_EQ(length, 0u);
}

TEST_F(ReliablePair, RefusingConsumerGetsEverythingOnce)
{
    // A short retransmission time-out: the refused bytes come again with
    // the peer's retransmissions.
    open([](FlowmeshTransportParams *p) { p->min_rto_ms = 20, p->max_rto_ms = 200; });
    b_.refusals = 6;
    const std::vector<uint8_t> bytes = pattern(512 * 1024, 3);
    ASSERT_TRUE(send_all(handle_a_, bytes.data(), bytes.size()));
    ASSERT_TRUE(wait_until([&] { return b_.bytes() >= bytes.size(); }, 30000));
    EXPECT_EQ(b_.refused.load(), 6u);
    EXPECT_TRUE(b_.received == bytes) << "no byte lost or repeated";
}

// Each close reason with the events of both ends in order. The clock jumps
// 30 s at a time until both ends are closed.
TEST_F(ReliablePair, CloseReasons)
{
    using Events = std::vector<uint32_t>;
    enum Setup { kOpen, kNoAccept, kBothConnect };
    struct Row {
        const char *what;
        Setup setup;
        void (*edit_a)(FlowmeshTransportParams *);
        void (*act)(ReliablePair *);
        uint32_t reason_a;
        Events events_a;
        uint32_t reason_b;  // FLOWMESH_CLOSE_NONE: B stays open
        Events events_b;
    };
    const Events kClosed = {4, 5, 6, 7};
    const Row rows[] = {
        {"application close", kOpen, nullptr,
         [](ReliablePair *t) { EXPECT_EQ(flowmesh_transport_close(t->handle_a_, 3), CORE_OK); },
         FLOWMESH_CLOSE_APPLICATION, kClosed, FLOWMESH_CLOSE_PEER_FIN, kClosed},
        {"finish on an idle stream closes at once", kOpen, nullptr,
         [](ReliablePair *t) { EXPECT_EQ(flowmesh_transport_finish(t->handle_a_, 3), CORE_OK); },
         FLOWMESH_CLOSE_FINISHED, {4, 3, 5, 6, 7}, FLOWMESH_CLOSE_PEER_FIN, kClosed},
        {"opening time-out: nobody accepts", kNoAccept, nullptr, nullptr, FLOWMESH_CLOSE_OPENING_TIMEOUT, {5, 6, 7},
         FLOWMESH_CLOSE_NONE, {}},
        {"opening time-out: both connect", kBothConnect, nullptr, nullptr, FLOWMESH_CLOSE_OPENING_TIMEOUT, {5, 6, 7},
         FLOWMESH_CLOSE_OPENING_TIMEOUT, {5, 6, 7}},
        {"idle time-out: the peer went deaf", kOpen, nullptr,
         [](ReliablePair *t) {
             t->b_.deaf = true;
             const std::vector<uint8_t> bytes(5000, 1);
             EXPECT_TRUE(send_all(t->handle_a_, bytes.data(), bytes.size()));
         },
         FLOWMESH_CLOSE_IDLE_TIMEOUT, kClosed, FLOWMESH_CLOSE_NONE, {4}},
        {"sequence numbers exhausted", kOpen,
         [](FlowmeshTransportParams *p) {
             p->sequence_limit = 600000;  // above the peer's first number, which it must accept
             p->initial_sequence = p->sequence_limit - 10;
         },
         [](ReliablePair *t) {
             const std::vector<uint8_t> bytes(20 * 1408, 2);
             uint64_t length = bytes.size();
             flowmesh_transport_send(t->handle_a_, 3, 0, bytes.data(), &length);
         },
         FLOWMESH_CLOSE_SEQUENCE_LIMIT, kClosed, FLOWMESH_CLOSE_PEER_FIN, kClosed},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        a_.reset();
        b_.reset();
        if (row.setup == kOpen) {
            open(row.edit_a);
        } else {
            create(row.edit_a, row.setup != kNoAccept, row.setup == kBothConnect);
        }
        if (row.act != nullptr) row.act(this);
        const bool b_closes = row.reason_b != FLOWMESH_CLOSE_NONE;
        auto done = [&] {
            return a_.has_event(FLOWMESH_TRANSPORT_CLOSED) && (!b_closes || b_.has_event(FLOWMESH_TRANSPORT_CLOSED));
        };
        // Let each step's traffic settle before the next jump.
        for (int jump = 0; jump < 8 && !wait_until(done, 400); ++jump) core_clock_test_advance_ms(30000);
        ASSERT_TRUE(wait_until(done));
        EXPECT_EQ(a_.event_list(), row.events_a);
        EXPECT_EQ(a_.counters().close_reason, row.reason_a);
        EXPECT_EQ(a_.counters().state, FLOWMESH_RELIABLE_CLOSED);
        EXPECT_EQ(b_.event_list(), row.events_b);
        if (b_closes) {
            EXPECT_EQ(b_.counters().close_reason, row.reason_b);
            if (row.reason_b == FLOWMESH_CLOSE_PEER_FIN) {
                EXPECT_EQ(b_.counters().peer_close_reason, row.reason_a);
            }
        }
        if (row.reason_a == FLOWMESH_CLOSE_SEQUENCE_LIMIT) {
            EXPECT_EQ(b_.bytes(), 8u * 1408) << "the numbers after the SYN carry data; the last is the FIN's";
        }
        a_.reset();
        b_.reset();
        end_stream(&handle_a_);
        end_stream(&handle_b_);
    }
}

}  // namespace
