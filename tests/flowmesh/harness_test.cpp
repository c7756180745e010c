// The two-endpoint harness and the impairment relay: records are laid out
// as the adapter engine and the stream routing make them, and the relay's
// counts are exact and repeatable.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "flowmesh/datagram.h"
#include "harness.h"

namespace {

// record is copied as the sink saw it, so its data pointer refers to a buffer the endpoint reuses;
// bytes holds the copy that stays valid.
struct Captured {
    CoreQueueEntry record;
    std::vector<uint8_t> bytes;  // head and datagram
};

// Keeps each record the sink is given. The sink runs on the endpoint's thread while the test polls
// size, hence the lock; the tests read records without it only after destroying the endpoint,
// which joins that thread.
struct Capture {
    std::mutex lock;
    std::vector<Captured> records;
    static void sink(const CoreQueueEntry *records, uint64_t count, void *user)
    {
        auto *self = static_cast<Capture *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        for (uint64_t i = 0; i < count; ++i) {
            const auto *p = static_cast<const uint8_t *>(records[i].data);
            self->records.push_back({records[i], std::vector<uint8_t>(p, p + records[i].length)});
        }
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(lock);
        return records.size();
    }
};

struct Key {
    CoreAesKey *key;
    explicit Key(uint8_t fill)
    {
        uint8_t bytes[16];
        memset(bytes, fill, sizeof(bytes));
        key = core_aes_create(bytes, sizeof(bytes));
    }
    ~Key() { core_aes_destroy(&key); }
};

TEST(FlowmeshHarness, RecordsAsTheAdapterEngineMakesThem)
{
    Capture capture;
    FlowmeshHarnessEndpoint *a = flowmesh_harness_endpoint_create(nullptr, nullptr, nullptr);
    FlowmeshHarnessEndpoint *b = flowmesh_harness_endpoint_create(nullptr, Capture::sink, &capture);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const CoreUdpAddr from = flowmesh_harness_endpoint_address(a);
    EXPECT_EQ(from.address, htonl(0x7F000001));

    std::vector<uint8_t> full(FLOWMESH_DATAGRAM_MAX + 1);
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(flowmesh_harness_send_to(a, flowmesh_harness_endpoint_address(b), full.data(), 1440), 0);
    ASSERT_EQ(flowmesh_harness_send_to(a, flowmesh_harness_endpoint_address(b), full.data(), 1441), 0);
    // Sent last as a marker. Loopback keeps the order between two sockets, so once this one is
    // captured the 1441-byte datagram has already been read and its absence is final.
    ASSERT_EQ(flowmesh_harness_send_to(a, flowmesh_harness_endpoint_address(b), "end", 3), 0);
    ASSERT_TRUE(flowmesh_harness_wait([&] { return capture.size() >= 2; }, 60000));
    flowmesh_harness_endpoint_destroy(&b);

    ASSERT_EQ(capture.records.size(), 2u) << "a datagram above 1440 bytes is dropped whole";
    const Captured &whole = capture.records[0];
    EXPECT_EQ(whole.record.type, from.address);
    EXPECT_EQ(whole.record.flags, from.port);
    EXPECT_EQ(whole.record.length, 1440u + 32);
    EXPECT_TRUE(core_name_is_empty(&whole.record.name));
    EXPECT_EQ(memcmp(whole.bytes.data() + 32, full.data(), 1440), 0);
    // A length of 35 identifies the marker, which shows that the second record is not the long
    // datagram.
    EXPECT_EQ(capture.records[1].record.length, 3u + 32);
    flowmesh_harness_endpoint_destroy(&a);
}

// Sends one datagram too short to route and one sealed for stream 700 from stream 256, and checks
// that only the second reaches the sink, with the ids in place of address and port.
TEST(FlowmeshHarness, RoutedRecordsCarryStreamIds)
{
    Key header(0x11), payload(0x22);
    Capture capture;
    FlowmeshHarnessEndpoint *a = flowmesh_harness_endpoint_create(header.key, nullptr, nullptr);
    FlowmeshHarnessEndpoint *b = flowmesh_harness_endpoint_create(header.key, Capture::sink, &capture);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    // The endpoint's address as the first 8 bytes of a transport's send
    // context, the way a transport calls its send function.
    uint8_t context[16] = {};
    memcpy(context, &a, sizeof(a));
    uint8_t wire[FLOWMESH_DATAGRAM_MAX];
    FlowmeshPacketHeader h = {};
    h.destination = 700;
    uint64_t n = 0;
    ASSERT_EQ(flowmesh_datagram_seal(header.key, payload.key, &h, 256, "payload", 7, wire, &n), CORE_OK);
    const CoreUdpAddr to = flowmesh_harness_endpoint_address(b);
    CoreQueueEntry records[2] = {};
    records[0] = {{}, to.address, to.port, 16, wire};  // too short for a header
    records[1] = {{}, to.address, to.port, n, wire};
    // Returns 0 although one datagram is too short, since the sender does not look at contents.
    // The short one fails only at b, where dropped_short counts it.
    ASSERT_EQ(flowmesh_harness_send(700, records, 2, context), 0);
    ASSERT_TRUE(flowmesh_harness_wait([&] { return capture.size() >= 1; }, 60000));
    ASSERT_TRUE(flowmesh_harness_wait(
        [&] { return flowmesh_harness_endpoint_counters(b).dropped_short == 1; }, 60000));
    flowmesh_harness_endpoint_destroy(&b);

    ASSERT_EQ(capture.records.size(), 1u);
    const Captured &c = capture.records[0];
    EXPECT_EQ(c.record.type, 700u);
    EXPECT_EQ(c.record.flags, 256u);
    EXPECT_EQ(c.record.length, n + 32);
    const FlowmeshOpenRules rules = {700, 256, 0, 0};
    CoreQueueEntry view = c.record;
    // The captured pointer refers to b's buffers, which went away with its thread, so the record
    // is pointed at the copy before it is opened.
    view.data = const_cast<uint8_t *>(c.bytes.data());
    uint8_t out[FLOWMESH_PAYLOAD_MAX];
    uint64_t got = 0;
    ASSERT_EQ(flowmesh_record_open(header.key, payload.key, &rules, &view, &h, out, &got), CORE_OK);
    EXPECT_EQ(memcmp(out, "payload", 7), 0);
    EXPECT_EQ(flowmesh_harness_endpoint_counters(a).sent, 2u);
    flowmesh_harness_endpoint_destroy(&a);
}

// Counts of one relay run of 10,000 sealed datagrams from a to b. Two runs
// are alike in what the seed decides: the held-back count depends on the
// arrivals' timing as well (a hold that ends at its time limit frees the
// direction sooner than one the next datagram ends): under the race
// detector on two busy processors a second run once held a different number.
struct Carried {
    FlowmeshRelayCounters relay;
    uint64_t received;
    uint64_t opened;
    bool operator==(const Carried &o) const
    {
        return relay.received == o.relay.received && relay.forwarded == o.relay.forwarded &&
               relay.lost == o.relay.lost && relay.duplicated == o.relay.duplicated && received == o.received &&
               opened == o.opened;
    }
};

// Opens each record as it arrives and counts it as opened or refused. It remembers nothing between
// records, so a duplicate made by the relay is counted like any other datagram.
struct Opener {
    CoreAesKey *header;
    CoreAesKey *payload;
    std::atomic<uint64_t> opened{0}, refused{0};
    static void sink(const CoreQueueEntry *records, uint64_t count, void *user)
    {
        auto *self = static_cast<Opener *>(user);
        const FlowmeshOpenRules rules = {701, 300, 0, 0};
        for (uint64_t i = 0; i < count; ++i) {
            FlowmeshPacketHeader h;
            uint8_t out[FLOWMESH_PAYLOAD_MAX];
            uint64_t n = 0;
            // The sender derives the payload length from the sequence, so it can be checked
            // without further data: sequence 50000 must come with 50000 % 1409 = 685 bytes.
            bool ok = records[i].type == 701 && records[i].flags == 300 &&
                      flowmesh_record_open(self->header, self->payload, &rules, &records[i], &h, out, &n) == CORE_OK &&
                      n == h.sequence % 1409;
            (ok ? self->opened : self->refused).fetch_add(1);
        }
    }
};

// Runs kDatagrams from a through the relay to b in windows, waiting after each until the counts
// settle, and returns the totals. seed drives both the relay and the datagram lengths.
Carried carry(double loss, uint64_t seed)
{
    constexpr uint64_t kDatagrams = 10000;
    Key header(0x31), payload(0x42);
    Opener opener{header.key, payload.key};
    FlowmeshHarnessEndpoint *a = flowmesh_harness_endpoint_create(header.key, nullptr, nullptr);
    FlowmeshHarnessEndpoint *b = flowmesh_harness_endpoint_create(header.key, Opener::sink, &opener);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    if (a == nullptr || b == nullptr) return {};

    FlowmeshRelayConfig config = {};
    config.seed = seed;
    config.loss = loss;
    config.duplicate = 0.02;
    config.reorder = 0.05;
    config.delay_us = 200;
    config.jitter_us = 300;
    config.rate_bps = 400000000;
    config.max_datagrams = 2 * kDatagrams;
    config.max_ms = 120000;
    FlowmeshRelay *relay =
        flowmesh_relay_create(&config, flowmesh_harness_endpoint_address(a), flowmesh_harness_endpoint_address(b));
    EXPECT_NE(relay, nullptr);

    // In flight at most what the receiver's socket buffer holds, counting a
    // kernel's 4 KiB of accounting per datagram: then the kernel never
    // drops, and every difference in counts is the relay's doing.
    const uint64_t rcvbuf = flowmesh_harness_endpoint_rcvbuf(b);
    // Halving leaves room for each datagram to be duplicated. A buffer of 425984 bytes holds 104
    // datagrams at 4 KiB, which gives a window of 52; 8388608 bytes would give 1024, cut to 512.
    const uint64_t window = std::min<uint64_t>(512, rcvbuf / 4096 / 2);
    EXPECT_GE(window, 16u) << "receive buffer of " << rcvbuf << " bytes";

    // mt19937_64 yields the same numbers for the same seed on every platform, so two runs send the
    // same sequences and lengths.
    std::mt19937_64 lengths(seed);
    uint8_t wire[FLOWMESH_DATAGRAM_MAX];
    std::vector<uint8_t> bytes(FLOWMESH_PAYLOAD_MAX, 0x6B);
    uint64_t sent = 0;
    // b is compared with forwarded, not with sent, because losses and copies change the number: 52
    // sent with 5 lost and 1 duplicated makes 48.
    auto settled = [&] {
        const FlowmeshRelayCounters c = flowmesh_relay_counters(relay, 0);
        return c.received == sent && c.pending == 0 && flowmesh_harness_endpoint_counters(b).received == c.forwarded;
    };
    // A window of 0 would send nothing and settle at once, so without the last condition the loop
    // would never end.
    while (relay != nullptr && sent < kDatagrams && window >= 1) {
        for (uint64_t i = 0; i < window && sent < kDatagrams; ++i, ++sent) {
            FlowmeshPacketHeader h = {};
            h.sequence = lengths() % 100000;
            h.destination = 701;
            const uint64_t n = h.sequence % 1409;
            uint64_t w = 0;
            EXPECT_EQ(flowmesh_datagram_seal(header.key, payload.key, &h, 300, bytes.data(), n, wire, &w), CORE_OK);
            EXPECT_EQ(flowmesh_harness_send_to(a, flowmesh_relay_address(relay, 0), wire, w), 0);
        }
        if (!flowmesh_harness_wait(settled, 20000)) {
            ADD_FAILURE() << "relay or receiver stalled after " << sent << " datagrams";
            break;
        }
    }
    Carried out = {};
    if (relay != nullptr) out.relay = flowmesh_relay_counters(relay, -1);
    out.received = flowmesh_harness_endpoint_counters(b).received;
    flowmesh_relay_destroy(&relay);
    flowmesh_harness_endpoint_destroy(&b);
    flowmesh_harness_endpoint_destroy(&a);
    // Read after b is destroyed: an endpoint counts a datagram as received before its sink opens
    // it, so an earlier reading could fall short of received.
    out.opened = opener.opened.load();
    EXPECT_EQ(opener.refused.load(), 0u);
    return out;
}

TEST(FlowmeshRelay, CarriesTenThousandDatagramsWithExactCounts)
{
    for (double loss : {0.0, 0.10}) {
        SCOPED_TRACE(loss);
        const Carried first = carry(loss, 77);
        EXPECT_EQ(first.relay.received, 10000u);
        EXPECT_EQ(first.received, first.relay.forwarded) << "every forwarded datagram arrives";
        EXPECT_EQ(first.opened, first.received) << "and opens";
        // The duplicate draw matters only for datagrams that were not lost. With 1000 lost and 180
        // copies, 10000 - 1000 + 180 = 9180 are forwarded; a held datagram changes the order, not
        // the sum.
        EXPECT_EQ(first.relay.forwarded, first.relay.received - first.relay.lost + first.relay.duplicated);
        EXPECT_EQ(first.relay.over_bound, 0u);
        EXPECT_GT(first.relay.duplicated, 0u);
        EXPECT_GT(first.relay.reordered, 0u);
        if (loss == 0.0) {
            EXPECT_EQ(first.relay.lost, 0u);
        } else {
            // At 0.10 about 1000 of 10000 are lost with a standard deviation of 30, so the limits
            // of 700 and 1300 lie ten deviations away.
            EXPECT_GT(first.relay.lost, 700u);
            EXPECT_LT(first.relay.lost, 1300u);
        }
        const Carried second = carry(loss, 77);
        EXPECT_TRUE(first == second) << "the same seed gives the same counts";
    }
    EXPECT_FALSE(carry(0.10, 78) == carry(0.10, 77)) << "another seed, other draws";
}

// Nine one-byte datagrams meet a bound of 5: a's first five pass, its other three and b's one are
// refused, which gives 5 forwarded and 4 over_bound.
TEST(FlowmeshRelay, StopsAtItsBounds)
{
    // Without a header key the endpoints accept one-byte datagrams, which would be too short for a
    // routed record.
    FlowmeshHarnessEndpoint *a = flowmesh_harness_endpoint_create(nullptr, nullptr, nullptr);
    FlowmeshHarnessEndpoint *b = flowmesh_harness_endpoint_create(nullptr, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    FlowmeshRelayConfig config = {};
    EXPECT_EQ(flowmesh_relay_create(&config, flowmesh_harness_endpoint_address(a), flowmesh_harness_endpoint_address(b)),
              nullptr)
        << "a relay without a time bound is refused";
    config.max_ms = 60000;
    config.max_datagrams = 5;
    FlowmeshRelay *relay =
        flowmesh_relay_create(&config, flowmesh_harness_endpoint_address(a), flowmesh_harness_endpoint_address(b));
    ASSERT_NE(relay, nullptr);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(flowmesh_harness_send_to(a, flowmesh_relay_address(relay, 0), "x", 1), 0);
    // Every one of a's datagrams is decided before b answers through the
    // other side; the bound counts both directions.
    auto decided = [&] {
        const FlowmeshRelayCounters c = flowmesh_relay_counters(relay, -1);
        // With loss and duplication at 0 each datagram ends in exactly one of these two counters,
        // so the sum tells how many are done.
        return c.forwarded + c.over_bound;
    };
    ASSERT_TRUE(flowmesh_harness_wait([&] { return decided() == 8; }, 60000));
    ASSERT_EQ(flowmesh_harness_send_to(b, flowmesh_relay_address(relay, 1), "y", 1), 0);
    ASSERT_TRUE(flowmesh_harness_wait([&] { return decided() == 9; }, 60000));
    // forwarded grows when the relay's send returns, which can be before b's thread has read the
    // datagram, so b's own count is awaited too.
    ASSERT_TRUE(flowmesh_harness_wait([&] { return flowmesh_harness_endpoint_counters(b).received == 5; }, 60000));
    const FlowmeshRelayCounters c = flowmesh_relay_counters(relay, -1);
    EXPECT_EQ(c.forwarded, 5u);
    EXPECT_EQ(c.over_bound, 4u);
    EXPECT_EQ(flowmesh_harness_endpoint_counters(a).received, 0u);
    flowmesh_relay_destroy(&relay);
    flowmesh_harness_endpoint_destroy(&b);
    flowmesh_harness_endpoint_destroy(&a);
}

}  // namespace
