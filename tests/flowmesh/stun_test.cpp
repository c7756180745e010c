// The STUN probe: request bytes, the response walk (a table of malformed
// and well-formed responses, among them the RFC 5769 IPv4 response vector),
// how answers move the probe state, and the client's threads against a
// scripted server on 127.0.0.x.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/system.h"
#include "flowmesh/engine_support.h"
#include "flowmesh/stun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5769, 2.2: a Binding success response with a SOFTWARE text of 11
// bytes (padded), XOR-MAPPED-ADDRESS (0x0020), MESSAGE-INTEGRITY and
// FINGERPRINT.
const Bytes kRfc5769Ipv4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// Addresses and ports are kept in network byte order, as on the wire, so address() copies them as
// they are and the expectations compare them without a swap.
const CoreUdpAddr kServer = {htonl(0xC0000201), htons(3478)};   // 192.0.2.1:3478
const CoreUdpAddr kChanged = {htonl(0xC0000202), htons(3479)};  // 192.0.2.2:3479
const CoreUdpAddr kMapped = {htonl(0xC6336407), htons(40000)};  // 198.51.100.7:40000

// Appends one attribute: type and length big-endian, then the value. The length counts the value
// without its padding: "abc" gives length 3, 7 bytes in all, then one zero up to 8. Padding goes
// by the size of `m`, which fits the message only because each attribute is built from an empty
// vector and follows a 20-byte header, both multiples of 4. With `pad` false the value ends
// unaligned.
void attribute(Bytes &m, uint16_t type, const Bytes &value, bool pad = true)
{
    m.push_back(static_cast<uint8_t>(type >> 8));
    m.push_back(static_cast<uint8_t>(type));
    m.push_back(static_cast<uint8_t>(value.size() >> 8));
    m.push_back(static_cast<uint8_t>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
    while (pad && m.size() % 4 != 0) m.push_back(0);
}

// The 8-byte value of an address attribute: a zero byte, the family, the port, the IPv4 address.
// Family 2 keeps this size, so that case differs from a readable address in the family byte alone.
Bytes address(const CoreUdpAddr &a, uint8_t family = 1)
{
    Bytes v = {0, family, 0, 0, 0, 0, 0, 0};
    memcpy(&v[2], &a.port, 2);
    memcpy(&v[4], &a.address, 4);
    return v;
}

// A response header with `id` and a length field that fits the attributes.
Bytes response(const uint8_t *id, const std::vector<Bytes> &attributes = {})
{
    Bytes m = {0x01, 0x01, 0, 0};
    m.insert(m.end(), id, id + FLOWMESH_STUN_ID_BYTES);
    for (const Bytes &a : attributes) m.insert(m.end(), a.begin(), a.end());
    // The length field leaves out the 20 header bytes and counts padding. One padded address
    // attribute gives 32 - 20 = 12, written as 00 0C. Cases that need a wrong length overwrite
    // these two bytes afterwards.
    const size_t body = m.size() - FLOWMESH_STUN_HEADER_BYTES;
    m[2] = static_cast<uint8_t>(body >> 8);
    m[3] = static_cast<uint8_t>(body);
    return m;
}

Bytes attr(uint16_t type, const Bytes &value, bool pad = true)
{
    Bytes m;
    attribute(m, type, value, pad);
    return m;
}

// A predictable source of ids that is never reset: the counter runs on across calls and tests, so
// sixteen draws of 16 bytes differ before it wraps at 256. The bytes a test gets depend on what
// ran before it, which is why the tests read ids out of the state and expect no fixed values.
void counting_random(uint8_t *bytes, uint64_t length)
{
    static uint8_t next = 1;
    for (uint64_t i = 0; i < length; ++i) bytes[i] = next++;
}

// The id sits behind the two type and two length bytes of the stored request. `test` counts from
// 0, so test 1 is index 0. The pointer leads into the state and shows whatever id is current; copy
// the bytes to keep an id across a redraw.
const uint8_t *id_of(const FlowmeshStunState &s, int test) { return s.tests[test].request + 4; }

TEST(StunRequest, LayoutOfTheTwentyEightBytes)
{
    uint8_t id[16];
    for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0x10 + i);
    uint8_t out[FLOWMESH_STUN_REQUEST_BYTES];
    // The tag replaces the first id byte: 0x10 goes in, yet the expected bytes have 0xA7 there,
    // followed by 0x11 to 0x1F. The length field is 8, one attribute head of 4 bytes and a value
    // of 4, with the change flag in the last byte.
    flowmesh_stun_build_request(out, 0xA7, FLOWMESH_STUN_CHANGE_IP, id);
    const Bytes expected = {0x00, 0x01, 0x00, 0x08, 0xA7, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                            0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04};
    EXPECT_EQ(Bytes(out, out + sizeof(out)), expected);
}

TEST(StunParse, TableOfResponses)
{
    // The parser does not judge whose id it sees: this one and the RFC vector's, which starts with
    // 0x21, both parse. Matching ids to tests is left to flowmesh_stun_apply.
    const uint8_t id[16] = {0x87, 1, 2, 3};
    const Bytes good = response(id, {attr(0x0001, address(kMapped)), attr(0x0004, address(kServer)),
                                     attr(0x0005, address(kChanged)), attr(0x8022, {'a', 'b', 'c'})});
    // Header and attribute take 20 + 8 = 28 bytes, so the true length is 8. Writing 9 makes the
    // field disagree with the datagram by a single byte.
    Bytes length_nine = response(id, {attr(0x0003, {0, 0, 0, 0})});
    length_nine[3] = 9;
    // 20 header bytes, 4 of attribute head and 2024 of value make 2048; the byte added next makes
    // 2049. The length field is then rewritten to 2029, so that a mismatch between field and size
    // cannot be the cause of the refusal.
    Bytes oversized = response(id, {attr(0x0006, Bytes(2048 - 24, 'u'))});
    oversized.push_back(0);
    oversized[2] = static_cast<uint8_t>((oversized.size() - 20) >> 8);
    oversized[3] = static_cast<uint8_t>(oversized.size() - 20);
    Bytes long_attribute = response(id, {attr(0x0001, address(kMapped))});
    // Bytes 20 and 21 are the attribute's type, 22 and 23 its length, so index 23 is the low
    // length byte, which was 8. The header's own length stays correct.
    long_attribute[23] = 9;  // claims one byte more than the datagram holds

    // `seen` is compared only where `result` is CORE_OK; the refused rows carry 0 as a filler. Two
    // rows pin the padding rule from both sides: a 3-byte unknown value must be stepped over as 4
    // to find the mapped address behind it, while a 1-byte value at the very end must be accepted
    // without its padding.
    struct Case {
        const char *purpose;
        Bytes data;
        CoreResult result;
        uint32_t seen;
    } cases[] = {
        {"header only", response(id), CORE_OK, 0},
        {"shorter than a header", Bytes(19, 0), CORE_ERR_INVALID, 0},
        {"length field 9 with 28 bytes on the wire", length_nine, CORE_ERR_INVALID, 0},
        {"longer than the buffer is refused, not cut", oversized, CORE_ERR_INVALID, 0},
        {"attribute runs past the end", long_attribute, CORE_ERR_INVALID, 0},
        {"attribute header cut", response(id, {Bytes{0x00, 0x01}}), CORE_ERR_INVALID, 0},
        {"address attribute of 4 bytes", response(id, {attr(0x0001, {0, 1, 0, 0})}), CORE_ERR_INVALID, 0},
        {"unused address attribute of 4 bytes", response(id, {attr(0x0002, {0, 1, 0, 0})}), CORE_ERR_INVALID, 0},
        {"IPv6 address is skipped", response(id, {attr(0x0001, Bytes(20, 0))}), CORE_OK, 0},
        {"IPv4 family 2 skipped", response(id, {attr(0x0005, address(kChanged, 2))}), CORE_OK, 0},
        {"unknown attribute skipped", response(id, {attr(0x7777, {1, 2, 3}), attr(0x0001, address(kMapped))}),
         CORE_OK, FLOWMESH_STUN_SEEN_MAPPED},
        {"last value without its padding", response(id, {attr(0x0001, address(kMapped)), attr(0x8022, {'x'}, false)}),
         CORE_OK, FLOWMESH_STUN_SEEN_MAPPED | FLOWMESH_STUN_SEEN_SERVER},
        {"all read", good, CORE_OK,
         FLOWMESH_STUN_SEEN_MAPPED | FLOWMESH_STUN_SEEN_SOURCE | FLOWMESH_STUN_SEEN_CHANGED |
             FLOWMESH_STUN_SEEN_SERVER},
        {"RFC 5769 IPv4 vector walks its padded attributes", kRfc5769Ipv4, CORE_OK, FLOWMESH_STUN_SEEN_SERVER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        FlowmeshStunResponse out;
        EXPECT_EQ(flowmesh_stun_parse(c.data.data(), c.data.size(), &out), c.result);
        if (c.result == CORE_OK) {
            EXPECT_EQ(out.seen, c.seen);
        }
    }

    // The table checks only which attributes were noticed; from here on the values read from them
    // are checked too.
    FlowmeshStunResponse out;
    ASSERT_EQ(flowmesh_stun_parse(good.data(), good.size(), &out), CORE_OK);
    EXPECT_EQ(out.mapped.address, kMapped.address);
    EXPECT_EQ(out.mapped.port, kMapped.port);
    EXPECT_EQ(out.changed.address, kChanged.address);
    EXPECT_STREQ(out.server, "abc");
    ASSERT_EQ(flowmesh_stun_parse(kRfc5769Ipv4.data(), kRfc5769Ipv4.size(), &out), CORE_OK);
    // The vector pads its 11 characters with a space, not a zero. The match therefore needs the
    // text cut at the attribute's length and terminated by the parser, and the "abc" of the
    // previous parse replaced.
    EXPECT_STREQ(out.server, "test vector");
}

TEST(StunApply, RefusesWhatNoTestIssued)
{
    FlowmeshStunState state;
    flowmesh_stun_state_init(&state, &kServer, counting_random);
    // Its tag (0x21) and id are none of ours.
    EXPECT_EQ(flowmesh_stun_apply(&state, kRfc5769Ipv4.data(), kRfc5769Ipv4.size()), CORE_ERR_INVALID);
    // Our tag with another id.
    uint8_t forged[16];
    // The copy keeps the tag of test 2 in its first byte, and one flipped bit in the last byte
    // makes the id wrong. A lookup by tag alone would accept this answer.
    memcpy(forged, id_of(state, 1), 16);
    forged[15] ^= 1;
    const Bytes wrong_id = response(forged);
    EXPECT_EQ(flowmesh_stun_apply(&state, wrong_id.data(), wrong_id.size()), CORE_ERR_INVALID);
    EXPECT_EQ(state.refused, 2u);
    // A refused datagram moves only the `refused` counter. The pending count is still the 4 it
    // starts with, and test 2 still waits.
    EXPECT_EQ(state.pending, 4);
    EXPECT_TRUE(state.tests[1].pending);
}

TEST(StunApply, EarlierIdsOfATestStillMatch)
{
    FlowmeshStunState state;
    flowmesh_stun_state_init(&state, &kServer, counting_random);
    uint8_t first[16];
    // Copied before the redraws, since id_of points at the request that flowmesh_stun_redraw
    // changes.
    memcpy(first, id_of(state, 2), 16);
    // Three redraws leave the first id three generations old, and an answer to it must still
    // count. This covers an answer that arrives after the client has already sent further passes.
    for (int pass = 0; pass < 3; ++pass) {
        uint8_t id[16];
        counting_random(id, 16);
        flowmesh_stun_redraw(&state, 2, id);
    }
    // The drawn id starts with whatever the counter gave, so the redraw has to put the tag of test
    // 3 back.
    EXPECT_EQ(state.tests[2].request[4], 0xA7);
    const Bytes late = response(first);
    EXPECT_EQ(flowmesh_stun_apply(&state, late.data(), late.size()), CORE_OK);
    EXPECT_FALSE(state.tests[2].pending);
    EXPECT_EQ(state.pending, 3);
}

TEST(StunApply, TestOneArmsFourAndFiveOnceAndCountsNeverGoNegative)
{
    FlowmeshStunState state;
    flowmesh_stun_state_init(&state, &kServer, counting_random);
    // Built once and applied again in the loop below, so the repeats are byte for byte the same
    // answer. Its source attribute names kServer, the address the state was set up with, which the
    // arming of tests 4 and 5 depends on.
    const Bytes one = response(id_of(state, 0), {attr(0x0001, address(kMapped)), attr(0x0004, address(kServer)),
                                                 attr(0x0005, address(kChanged)), attr(0x8020, address(kMapped))});
    ASSERT_EQ(flowmesh_stun_apply(&state, one.data(), one.size()), CORE_OK);
    EXPECT_EQ(state.mapped.address, kMapped.address);
    EXPECT_EQ(state.changed.port, kChanged.port);
    // The destinations come out of the answer: test 4 goes to the changed address and test 5 to
    // the mapped one, so neither can be sent before test 1 is answered.
    EXPECT_EQ(state.tests[3].destination.address, kChanged.address);
    EXPECT_EQ(state.tests[4].destination.address, kMapped.address);
    EXPECT_TRUE(state.tests[3].pending && state.tests[4].pending);

    // Answers to tests 2 to 5, each twice, and test 1 again between them.
    for (int t = 1; t < FLOWMESH_STUN_TESTS; ++t) {
        // Eight answers meet a count of 4. If duplicates counted, it would end at -4; if a
        // repeated test 1 armed tests 4 and 5 again, they would be pending after the last round,
        // which ends with that repeat. Duplicates still return CORE_OK.
        const Bytes answer = response(id_of(state, t));
        EXPECT_EQ(flowmesh_stun_apply(&state, answer.data(), answer.size()), CORE_OK);
        EXPECT_EQ(flowmesh_stun_apply(&state, answer.data(), answer.size()), CORE_OK);
        EXPECT_EQ(flowmesh_stun_apply(&state, one.data(), one.size()), CORE_OK);
    }
    EXPECT_EQ(state.pending, 0);
    for (const FlowmeshStunTest &test : state.tests) EXPECT_FALSE(test.pending);
}

TEST(StunApply, TestOneFromAnotherSourceOnlyClearsTestOne)
{
    FlowmeshStunState state;
    flowmesh_stun_state_init(&state, &kServer, counting_random);
    // The same answer as in the test above except for its source attribute, which names kChanged
    // instead of kServer. It is accepted, but its addresses are not taken over.
    const Bytes one = response(id_of(state, 0), {attr(0x0001, address(kMapped)), attr(0x0004, address(kChanged)),
                                                 attr(0x0005, address(kChanged))});
    ASSERT_EQ(flowmesh_stun_apply(&state, one.data(), one.size()), CORE_OK);
    EXPECT_FALSE(state.tests[0].pending);
    EXPECT_EQ(state.mapped.address, 0u);
    EXPECT_EQ(state.changed.address, 0u);
    EXPECT_FALSE(state.tests[3].pending || state.tests[4].pending);
    // The count does not include test 1: it stays at 4 although that test is cleared here, whereas
    // an answer to test 3 above brought it down to 3.
    EXPECT_EQ(state.pending, 4);
}

// The client against a plain socket that plays the server: it answers
// test 2 twice and sends a datagram longer than the receive buffer.
TEST(StunClient, PassesRetryUntilAnsweredAndOversizedAnswersAreRefused)
{
    ASSERT_EQ(core_system_start(0), CORE_OK);
    CoreUdpAddr server;
    const int fd = udp_socket(htonl(0x7F000005), &server, 1 << 20);
    ASSERT_GE(fd, 0);
    const FlowmeshStunAddresses addresses = {server, {htonl(0x7F000006), 0}};
    // Taken before the client exists, so that no pass can have been sent earlier than this.
    const auto created = std::chrono::steady_clock::now();
    FlowmeshStunClient *client = flowmesh_stun_create(&addresses);
    ASSERT_NE(client, nullptr);

    // Requests of four passes: tests 1 to 3 only, each drawn anew. The
    // deadline bounds the wait on a busy machine; it is not the figure.
    std::set<Bytes> ids;
    // Indexed by the tag, the first id byte: 0x87, 0x97, 0xA7, 0xB7 and 0xC7 stand for tests 1 to
    // 5. With 256 entries no received byte can index outside.
    std::vector<uint8_t> counts(256, 0);
    Bytes test2;
    CoreUdpAddr test2_from = {};
    std::chrono::steady_clock::time_point last_pass;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counts[0x87] < 4 && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        // The short time-out brings the loop back to its deadline check even when nothing arrives.
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buffer[64];
        sockaddr_in from = {};
        socklen_t from_length = sizeof(from);
        const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        ASSERT_EQ(n, FLOWMESH_STUN_REQUEST_BYTES);
        EXPECT_EQ(buffer[0] << 8 | buffer[1], 1);
        ids.insert(Bytes(buffer + 4, buffer + 20));
        ++counts[buffer[4]];
        if (buffer[4] == 0x87) last_pass = std::chrono::steady_clock::now();
        if (buffer[4] == 0x97) {
            EXPECT_EQ(buffer[27], FLOWMESH_STUN_CHANGE_PORT);
            test2 = response(buffer + 4);
            test2_from = {from.sin_addr.s_addr, from.sin_port};
        }
    }
    ASSERT_EQ(counts[0x87], 4) << "passes go on until answered";
    // Three pauses of 250 ms at least before the fourth pass was sent, and
    // this thread read it then or later: timed from the start rather than
    // from the first pass read, which a reader behind on a busy machine
    // reads in a burst with the next ones.
    EXPECT_GE(last_pass - created, std::chrono::milliseconds(750)) << "a pass every 250 ms";
    // The loop may stop inside a pass.
    EXPECT_NEAR(counts[0x97], counts[0x87], 1);
    EXPECT_NEAR(counts[0xA7], counts[0x87], 1);
    EXPECT_EQ(counts[0xB7] + counts[0xC7], 0) << "tests 4 and 5 wait for test 1";
    // The set drops repeats, so its size equals the number of requests read only if no id was used
    // twice, within a pass or between passes.
    EXPECT_EQ(ids.size(), static_cast<size_t>(counts[0x87] + counts[0x97] + counts[0xA7]))
        << "every send has its own id";
    EXPECT_EQ(test2_from.address, addresses.local.address);

    // The answer goes to the freshest test 2: the client knows the ids of
    // its last few passes only, and a reader that fell behind on a busy
    // machine is still reading the requests of passes long gone.
    for (;;) {
        uint8_t buffer[64];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop; the last test
        // 2 request read is the one answered.
        if (n < 0) break;
        if (n == FLOWMESH_STUN_REQUEST_BYTES && buffer[4] == 0x97) test2 = response(buffer + 4);
    }
    ASSERT_FALSE(test2.empty());
    ASSERT_TRUE(send_raw(fd, test2_from, test2.data(), test2.size()));
    ASSERT_TRUE(send_raw(fd, test2_from, test2.data(), test2.size()));
    const Bytes oversized(FLOWMESH_STUN_BUFFER_BYTES + 1, 0);
    ASSERT_TRUE(send_raw(fd, test2_from, oversized.data(), oversized.size()));
    // The client's own threads take in the datagrams, so the counters are polled. Both copies of
    // the answer count as answered, while the oversized datagram counts only as refused.
    EXPECT_TRUE(wait_until([&] {
        const FlowmeshStunState s = flowmesh_stun_results(client);
        return s.answered == 2 && s.refused == 1;
    }));
    const FlowmeshStunState results = flowmesh_stun_results(client);
    // Two answers to test 2 take a single step off the count: 4 becomes 3.
    EXPECT_EQ(results.pending, 3);
    EXPECT_FALSE(results.tests[1].pending);
    EXPECT_TRUE(results.tests[0].pending && results.tests[2].pending);

    // The client goes first, while the socket it sends to and the core system it was created under
    // still exist.
    flowmesh_stun_destroy(&client);
    EXPECT_EQ(client, nullptr);
    close(fd);
    core_system_stop();
}

}  // namespace
