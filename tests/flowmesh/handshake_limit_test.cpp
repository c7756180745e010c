// The token buckets that bound the RSA work each source address may cause:
// bursts for the handshakes nodes really make, a rate for the rest, and a
// table that cannot be outgrown by changing addresses. Time is passed in.
#include "flowmesh/handshake_limit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>

namespace {

// Network byte order, as in a socket address: n = 1 gives the bytes 0A 00 00 01 in memory on any
// host.
uint32_t address_of(uint32_t n) { return htonl(0x0A000000u + n); }

// How many of `tries` takes of `address` at `now` went through.
uint32_t takes(FlowmeshHandshakeLimit *limit, uint32_t address, uint64_t now, uint32_t tries)
{
    uint32_t taken = 0;
    // All tries share one `now`, so nothing refills between them, and a refusal does not end the
    // loop.
    for (uint32_t i = 0; i < tries; ++i) taken += flowmesh_handshake_limit_take(limit, address, now) ? 1 : 0;
    return taken;
}

TEST(HandshakeLimit, BurstsPassAndFloodsAreHeldToTheRate)
{
    const uint32_t burst = FLOWMESH_HANDSHAKE_BURST, rate = FLOWMESH_HANDSHAKE_PER_SECOND;
    // Far enough from zero that t0 - 5000 below stays at 95000 instead of wrapping round.
    const uint64_t t0 = 100000;
    struct Case {
        const char *purpose;
        std::function<void(FlowmeshHandshakeLimit *)> run;
    };
    const Case cases[] = {
        {"a first contact's burst passes whole; one more does not",
         [&](FlowmeshHandshakeLimit *l) {
             EXPECT_EQ(takes(l, address_of(1), t0, burst + 1), burst);
         }},
        {"an exhausted address gets the rate: one per 1000/rate ms",
         [&](FlowmeshHandshakeLimit *l) {
             takes(l, address_of(1), t0, burst);
             // Two tries for one earned token; this also leaves the bucket empty for the next
             // line, which counts a full second's refill.
             EXPECT_EQ(takes(l, address_of(1), t0 + 1000 / rate, 2), 1u);
             EXPECT_EQ(takes(l, address_of(1), t0 + 1000 / rate + 1000, rate + 1), rate);
         }},
        {"a peer restarting after a few quiet seconds has its whole burst again",
         [&](FlowmeshHandshakeLimit *l) {
             takes(l, address_of(1), t0, burst);
             // Multiplying first keeps the fraction: a burst of 5 at 2 per second needs 2500 ms,
             // where 5 / 2 * 1000 would give 2000.
             EXPECT_EQ(takes(l, address_of(1), t0 + 1000 * burst / rate, burst + 1), burst);
         }},
        {"a flooded address leaves the others alone",
         [&](FlowmeshHandshakeLimit *l) {
             takes(l, address_of(1), t0, 10 * burst);
             for (uint32_t n = 2; n < 8; ++n) EXPECT_EQ(takes(l, address_of(n), t0, burst), burst) << n;
         }},
        {"a clock that goes back adds nothing",
         [&](FlowmeshHandshakeLimit *l) {
             takes(l, address_of(1), t0, burst);
             EXPECT_EQ(takes(l, address_of(1), t0 - 5000, 1), 0u);
             // The earlier time must not be stored either, or the return to t0 would look like
             // 5000 ms of refill.
             EXPECT_EQ(takes(l, address_of(1), t0, 1), 0u);
         }},
        {"every bucket busy: newcomers share one overflow bucket, whatever their address",
         [&](FlowmeshHandshakeLimit *l) {
             // One take each at t0 leaves every bucket short of full, so none can be given up to a
             // newcomer at that same time.
             for (uint32_t n = 1; n <= FLOWMESH_HANDSHAKE_SOURCES; ++n) takes(l, address_of(n), t0, 1);
             EXPECT_EQ(flowmesh_handshake_limit_sources(l), FLOWMESH_HANDSHAKE_SOURCES);
             uint32_t taken = 0;
             for (uint32_t n = 1000; n < 1000 + 4 * burst; ++n) taken += takes(l, address_of(n), t0, 1);
             EXPECT_EQ(taken, burst);
             EXPECT_EQ(flowmesh_handshake_limit_sources(l), FLOWMESH_HANDSHAKE_SOURCES);
             EXPECT_EQ(takes(l, address_of(1), t0, 1), 1u) << "a known address keeps its own bucket";
         }},
        {"the address heard from longest ago gives its bucket up once it is full again",
         [&](FlowmeshHandshakeLimit *l) {
             // Staggered times make address 1 the oldest and address 2 the next.
             for (uint32_t n = 1; n <= FLOWMESH_HANDSHAKE_SOURCES; ++n) takes(l, address_of(n), t0 + n, 1);
             // The last take was at t0 + FLOWMESH_HANDSHAKE_SOURCES; the rest is time to earn back
             // its one token, with 1 ms to spare.
             const uint64_t later = t0 + FLOWMESH_HANDSHAKE_SOURCES + 1000 / rate + 1;
             EXPECT_EQ(takes(l, address_of(5000), later, burst + 1), burst) << "a bucket of its own";
             // This take tells the two apart: had 5000 drained the shared overflow bucket, 5001
             // would be refused at the same moment.
             EXPECT_EQ(takes(l, address_of(5001), later, 1), 1u) << "the next oldest, also full";
             EXPECT_EQ(flowmesh_handshake_limit_sources(l), FLOWMESH_HANDSHAKE_SOURCES);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        // A new, value-initialised limiter for each case, so no tokens or addresses carry over.
        auto limit = std::make_unique<FlowmeshHandshakeLimit>();
        c.run(limit.get());
    }
}

}  // namespace
