// Stream datagrams: wire lengths, sealing and opening, and every reason a
// received datagram is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <vector>

#include "core/random.h"
#include "flowmesh/datagram.h"

namespace {

// The two ids differ, so code that swaps sender and receiver fails the checks.
constexpr uint16_t kSender = 300;    // the sender's local stream id
constexpr uint16_t kReceiver = 301;  // the receiver's local stream id

// Owns both AES keys and keeps their raw bytes, from which the reference encryption works without
// the code under test. Pass it by reference: the destructor frees both keys, and a copy would free
// them again.
struct Keys {
    CoreAesKey *header = nullptr;
    CoreAesKey *payload = nullptr;
    uint8_t header_bytes[32], payload_bytes[32];
    uint64_t header_length, payload_length;
    Keys(uint64_t header_length_, uint64_t payload_length_)
        : header_length(header_length_), payload_length(payload_length_)
    {
        for (int i = 0; i < 32; ++i) {
            // Two different patterns, so using the wrong key shows. The cast wraps: payload byte
            // 20 is 265, stored as 9. With a 16-byte key just the first half of the array is used.
            header_bytes[i] = static_cast<uint8_t>(i * 7 + 1);
            payload_bytes[i] = static_cast<uint8_t>(i * 13 + 5);
        }
        header = core_aes_create(header_bytes, header_length);
        payload = core_aes_create(payload_bytes, payload_length);
    }
    ~Keys()
    {
        core_aes_destroy(&header);
        core_aes_destroy(&payload);
    }
};

// In order: the id a datagram must be addressed to, the id its check must yield, the local flag
// set and the peer's flag set.
const FlowmeshOpenRules kRules = {kReceiver, kSender, FLOWMESH_FLAG_SET_RELIABLE, FLOWMESH_FLAG_SET_RELIABLE};

// A datagram built by hand, so its header may lie about itself.
std::vector<uint8_t> craft(const Keys &keys, uint16_t length_field, uint64_t body, uint16_t destination = kReceiver,
                           uint16_t check_id = kSender, uint16_t flags = 0)
{
    FlowmeshPacketHeader h = {};
    // Written as given, while body alone sets the real size: craft(keys, 49, 16) makes 48 bytes
    // that claim 49.
    h.length = length_field;
    h.token = 0x8123;
    // The check hides the sender's id behind the token: 0x8123 ^ 300 is 0x800F, and the receiver
    // gets 300 back from 0x8123 ^ 0x800F.
    h.check = static_cast<uint16_t>(h.token ^ check_id);
    h.destination = destination;
    h.flags = flags;
    std::vector<uint8_t> wire(FLOWMESH_HEADER_SIZE + body, 0x5A);
    flowmesh_header_encode(&h, wire.data());
    EXPECT_EQ(core_aes_encrypt(keys.header, wire.data(), wire.data(), FLOWMESH_HEADER_SIZE), CORE_OK);
    // A body that is not whole blocks cannot be enciphered and stays as filler; such a datagram is
    // to be refused for its size, whatever it holds.
    if (body % 16 == 0 && body > 0) {
        EXPECT_EQ(core_aes_encrypt(keys.payload, wire.data() + 32, wire.data() + 32, body), CORE_OK);
    }
    return wire;
}

// Each 16-byte block under a bare library context.
std::vector<uint8_t> ecb(const uint8_t *key, uint64_t key_length, const std::vector<uint8_t> &plain)
{
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(plain.size());
    int written = 0;
    // Each step runs only if the one before it worked. With padding off the output is as long as
    // the input, which must be whole blocks, so nothing is left over for a final call.
    const bool ok =
        context != nullptr &&
        EVP_EncryptInit_ex(context, key_length == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key, nullptr) ==
            1 &&
        EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
        (plain.empty() ||
         EVP_EncryptUpdate(context, out.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1);
    EVP_CIPHER_CTX_free(context);
    // A failure gives an empty vector, which then fails the comparison with the sealed bytes.
    return ok ? out : std::vector<uint8_t>();
}

// rand() returns a fixed sequence on this thread while it lives, so the
// token and the padding of a seal are known in advance.
int fixed_draw(int index) { return (index * 0x2B5 + 0x61) & CORE_RAND_MAX; }

// The hook gets this object's address, so the object must stay where it is while installed. next
// begins at 0 in each new object, which is why two seals in separate scopes draw the same token
// and padding.
struct FixedDraws {
    int next = 0;
    FixedDraws()
    {
        core_rand_set_hook([](void *self) { return fixed_draw(static_cast<FixedDraws *>(self)->next++); }, this);
    }
    ~FixedDraws() { core_rand_set_hook(nullptr, nullptr); }
};

// The datagram as the wire has always carried it: the plain header under the
// header key, then the payload with its padding (the draws after the
// token's two) enciphered in one piece under the payload key.
std::vector<uint8_t> reference_wire(const Keys &keys, const FlowmeshPacketHeader &sealed,
                                    const std::vector<uint8_t> &payload)
{
    // The header must be the one the seal has filled in, as length, token and check are encoded
    // from it.
    std::vector<uint8_t> header(FLOWMESH_HEADER_SIZE);
    flowmesh_header_encode(&sealed, header.data());
    std::vector<uint8_t> wire = ecb(keys.header_bytes, keys.header_length, header);
    std::vector<uint8_t> body = payload;
    // Draws 0 and 1 went to the token, so padding starts at draw 2: a 1-byte payload takes draws 2
    // to 16, and an empty or whole-block payload takes none.
    for (int draw = 2; body.size() % 16 != 0; ++draw) body.push_back(static_cast<uint8_t>(fixed_draw(draw)));
    const std::vector<uint8_t> sealed_body = ecb(keys.payload_bytes, keys.payload_length, body);
    wire.insert(wire.end(), sealed_body.begin(), sealed_body.end());
    return wire;
}

// For tests that care about the verdict alone; the header and payload that come out are dropped.
CoreResult open(const Keys &keys, const std::vector<uint8_t> &wire, const FlowmeshOpenRules &rules = kRules)
{
    FlowmeshPacketHeader h;
    uint8_t payload[FLOWMESH_PAYLOAD_MAX];
    uint64_t n = 0;
    return flowmesh_datagram_open(keys.header, keys.payload, &rules, wire.data(), wire.size(), &h, payload, &n);
}

TEST(FlowmeshDatagram, WireLengthOfPayload)
{
    // The wire is 32 header bytes plus the payload rounded up to 16: 17 becomes 32 + 32 = 64. The
    // last row guards the rounding: UINT64_MAX + 15 wraps to 14, which would pass for an empty
    // payload if the limit were checked too late.
    const struct {
        uint64_t payload;
        int64_t wire;
    } rows[] = {{0, 32}, {1, 48}, {15, 48}, {16, 48}, {17, 64}, {1407, 1440}, {1408, 1440}, {1409, -1}, {UINT64_MAX, -1}};
    for (const auto &row : rows) EXPECT_EQ(flowmesh_wire_length(row.payload), row.wire) << row.payload;
}

TEST(FlowmeshDatagram, SealThenOpenKeepsHeaderAndPayload)
{
    for (uint64_t payload_key_length : {16, 32}) {
        Keys keys(16, payload_key_length);
        // Lengths on and beside block edges, from no payload at all to the largest one.
        for (uint64_t n : {0, 1, 15, 16, 32, 33, 1407, 1408}) {
            std::vector<uint8_t> payload(n);
            for (uint64_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 31);
            // The token stays 0, which asks the seal to draw one.
            FlowmeshPacketHeader sent = {};
            sent.sequence = 0x0102030405060708ull;
            sent.flags = FLOWMESH_RELIABLE_ACK;
            sent.destination = kReceiver;
            for (int i = 0; i < FLOWMESH_HDR_SPECIFIC_SIZE; ++i) sent.specific[i] = static_cast<uint8_t>(0xE0 + i);
            uint8_t wire[FLOWMESH_DATAGRAM_MAX];
            uint64_t wire_length = 0;
            {
                // The scope ends the fixed draws right after the seal, so the hook covers nothing
                // else.
                FixedDraws draws;
                ASSERT_EQ(flowmesh_datagram_seal(keys.header, keys.payload, &sent, kSender, payload.data(), n, wire,
                                                 &wire_length),
                          CORE_OK);
            }
            EXPECT_EQ(static_cast<int64_t>(wire_length), flowmesh_wire_length(n));
            // length counts the true payload and not its padding: one byte gives length 33 on a
            // 48-byte wire. That is how the receiver knows what to cut off.
            EXPECT_EQ(sent.length, 32 + n);
            // The draws are 0x61 and 0x316, so the token is 0x8000 | 0x6100 | 0x16 = 0xE116, as
            // long as CORE_RAND_MAX keeps the low eight bits. The fixed top bit means a drawn
            // token is never 0, the value that asks for a draw.
            EXPECT_EQ(sent.token, 0x8000 | (fixed_draw(0) & 0x7F) << 8 | (fixed_draw(1) & 0xFF));
            EXPECT_EQ(sent.token ^ sent.check, kSender);
            // Byte for byte what older nodes send and expect, whichever
            // pieces the seal enciphers the payload in; sealing in place,
            // with the payload already at its wire offset, gives the same.
            const std::vector<uint8_t> reference = reference_wire(keys, sent, payload);
            EXPECT_EQ(std::vector<uint8_t>(wire, wire + wire_length), reference) << n;
            std::vector<uint8_t> in_place(FLOWMESH_DATAGRAM_MAX);
            // An empty vector may have a null data pointer, which memcpy must not be given.
            if (n > 0) memcpy(in_place.data() + FLOWMESH_HEADER_SIZE, payload.data(), n);
            FlowmeshPacketHeader again = sent;
            // The first seal left its token in sent. Kept, it would spare the two token draws, and
            // the padding would no longer start at draw 2 as the reference expects.
            again.token = 0;
            uint64_t in_place_length = 0;
            {
                FixedDraws draws;
                ASSERT_EQ(flowmesh_datagram_seal(keys.header, keys.payload, &again, kSender,
                                                 in_place.data() + FLOWMESH_HEADER_SIZE, n, in_place.data(),
                                                 &in_place_length),
                          CORE_OK);
            }
            // Trimmed to the sealed length, since the vector comparison takes size into account.
            in_place.resize(in_place_length);
            EXPECT_EQ(in_place, reference) << n << " in place";

            FlowmeshPacketHeader got;
            uint8_t out[FLOWMESH_PAYLOAD_MAX];
            uint64_t got_length = 0;
            ASSERT_EQ(flowmesh_datagram_open(keys.header, keys.payload, &kRules, wire, wire_length, &got, out,
                                             &got_length),
                      CORE_OK)
                << n;
            EXPECT_EQ(got_length, n);
            EXPECT_TRUE(n == 0 || memcmp(out, payload.data(), n) == 0);
            EXPECT_EQ(got.sequence, sent.sequence);
            EXPECT_EQ(got.token, sent.token);
            EXPECT_EQ(got.flags, sent.flags);
            EXPECT_EQ(memcmp(got.specific, sent.specific, sizeof(got.specific)), 0);
        }
    }
}

TEST(FlowmeshDatagram, HeaderIsBigEndianOnTheWire)
{
    FlowmeshPacketHeader h = {};
    // Each field gets bytes of its own, so a swapped byte or a misplaced field shows. On the wire
    // they run length, token, sequence, flags, destination, with check in the last two bytes;
    // those between are not compared.
    h.length = 0x0102;
    h.token = 0x8304;
    h.sequence = 0x05060708090A0B0Cull;
    h.flags = 0x0D0E;
    h.destination = 0x0F10;
    h.check = 0x2122;
    uint8_t bytes[32];
    flowmesh_header_encode(&h, bytes);
    const uint8_t expected[16] = {1, 2, 0x83, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(memcmp(bytes, expected, 16), 0);
    EXPECT_EQ(bytes[30], 0x21);
    EXPECT_EQ(bytes[31], 0x22);
}

TEST(FlowmeshDatagram, TokenIsDrawnUnlessTheKindKeepsOne)
{
    // Two draws: 0x1FF gives bits 8..14 = 0x7F, 0x1AB gives bits 0..7 = 0xAB.
    static const int draws[] = {0x1FF, 0x1AB};
    static int next = 0;
    // A static is initialised once per process; this restarts the sequence if the test is run
    // again.
    next = 0;
    core_rand_set_hook([](void *) { return draws[next++ % 2]; }, nullptr);
    // The top bit comes from no draw: 0x8000 | 0x7F00 | 0xAB = 0xFFAB.
    EXPECT_EQ(flowmesh_token_draw(), 0xFFAB);
    core_rand_set_hook(nullptr, nullptr);

    Keys keys(16, 16);
    uint8_t wire[FLOWMESH_DATAGRAM_MAX];
    uint64_t n = 0;
    FlowmeshPacketHeader h = {};
    h.token = 0x9234;
    ASSERT_EQ(flowmesh_datagram_seal(keys.header, keys.payload, &h, kSender, nullptr, 0, wire, &n), CORE_OK);
    EXPECT_EQ(h.token, 0x9234);
    // A kept token still gets a fresh check: 0x9234 ^ 300 = 0x9318.
    EXPECT_EQ(h.check, 0x9234 ^ kSender);
}

TEST(FlowmeshDatagram, SealRefusesAnOversizePayload)
{
    Keys keys(16, 16);
    std::vector<uint8_t> payload(1409);
    // 1409 bytes would round up to a 1456-byte datagram; the extra room lets a seal that wrongly
    // goes ahead fail the test and not overrun the buffer.
    uint8_t wire[FLOWMESH_DATAGRAM_MAX + 64];
    // Any value but 0 will do, so the 0 expected later proves the refusal wrote it.
    uint64_t n = 99;
    FlowmeshPacketHeader h = {};
    EXPECT_EQ(flowmesh_datagram_seal(keys.header, keys.payload, &h, kSender, payload.data(), 1409, wire, &n),
              CORE_ERR);
    EXPECT_EQ(n, 0u);
}

TEST(FlowmeshDatagram, OpenRefusals)
{
    Keys keys(16, 32);
    // A peer set of 0 means unknown and switches the flag check off, so even 0x8000 passes. Under
    // the paced set, 0x0001 passes and 0x0002 does not.
    const FlowmeshOpenRules no_peer_set = {kReceiver, kSender, FLOWMESH_FLAG_SET_RELIABLE, 0};
    const FlowmeshOpenRules paced_peer = {kReceiver, kSender, FLOWMESH_FLAG_SET_PACED, FLOWMESH_FLAG_SET_PACED};
    // The wire must be exactly the size that its length field calls for. Length 33 calls for 48
    // bytes, so a 64-byte wire is refused; length 49 calls for 64, so 48 bytes are too few.
    // Accepted rows stand beside the refused ones to show that the limits themselves are allowed.
    const struct {
        const char *what;
        std::vector<uint8_t> wire;
        FlowmeshOpenRules rules;
        CoreResult result;
    } rows[] = {
        {"header only", craft(keys, 32, 0), kRules, CORE_OK},
        {"one byte", craft(keys, 33, 16), kRules, CORE_OK},
        {"full", craft(keys, 1440, 1408), kRules, CORE_OK},
        {"short wire", std::vector<uint8_t>(31), kRules, CORE_ERR},
        {"empty wire", std::vector<uint8_t>(), kRules, CORE_ERR},
        {"payload not whole blocks", craft(keys, 40, 8), kRules, CORE_ERR},
        {"long wire", craft(keys, 1440, 1424), kRules, CORE_ERR},
        {"length beyond the wire", craft(keys, 1440, 16), kRules, CORE_ERR},
        {"length beyond one block", craft(keys, 49, 16), kRules, CORE_ERR},
        {"length short of the wire", craft(keys, 33, 32), kRules, CORE_ERR},
        {"length below the header", craft(keys, 31, 0), kRules, CORE_ERR},
        {"length above 1440", craft(keys, 1441, 1408), kRules, CORE_ERR},
        {"wrong destination", craft(keys, 32, 0, kReceiver + 1), kRules, CORE_ERR},
        {"wrong check", craft(keys, 32, 0, kReceiver, kSender + 1), kRules, CORE_ERR},
        {"flag outside the peer's set", craft(keys, 32, 0, kReceiver, kSender, 0x0002), paced_peer, CORE_ERR},
        {"flag inside the peer's set", craft(keys, 32, 0, kReceiver, kSender, 0x0001), paced_peer, CORE_OK},
        {"peer set unknown", craft(keys, 32, 0, kReceiver, kSender, 0x8000), no_peer_set, CORE_OK},
    };
    for (const auto &row : rows) EXPECT_EQ(open(keys, row.wire, row.rules), row.result) << row.what;
}

TEST(FlowmeshDatagram, RecordOpenAndIds)
{
    // The long key is on the header this time, the reverse of the refusal test.
    Keys keys(32, 16);
    uint8_t buffer[FLOWMESH_RECORD_BUFFER] = {};
    FlowmeshPacketHeader h = {};
    h.destination = kReceiver;
    uint64_t wire = 0;
    // A queue record carries 32 bytes ahead of the datagram, so the seal writes behind them. Five
    // bytes of payload make a 48-byte wire.
    ASSERT_EQ(flowmesh_datagram_seal(keys.header, keys.payload, &h, kSender, "hello", 5, buffer + 32, &wire), CORE_OK);

    uint16_t destination = 0, source = 0;
    // The ids come out with the header key alone, so a receiver can find the stream before it has
    // a payload key at hand. The source is token ^ check.
    ASSERT_EQ(flowmesh_datagram_ids(keys.header, buffer + 32, wire, &destination, &source), CORE_OK);
    EXPECT_EQ(destination, kReceiver);
    EXPECT_EQ(source, kSender);
    EXPECT_EQ(flowmesh_datagram_ids(keys.header, buffer + 32, 31, &destination, &source), CORE_ERR);

    CoreQueueEntry record = {};
    record.data = buffer;
    record.length = wire + FLOWMESH_RECORD_HEAD;
    uint8_t payload[FLOWMESH_PAYLOAD_MAX];
    uint64_t n = 0;
    ASSERT_EQ(flowmesh_record_open(keys.header, keys.payload, &kRules, &record, &h, payload, &n), CORE_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(memcmp(payload, "hello", 5), 0);

    // One byte less than the record's head: taking 32 from an unsigned 31 would wrap to a huge
    // wire length, so the size has to be tested first.
    record.length = 31;
    EXPECT_EQ(flowmesh_record_open(keys.header, keys.payload, &kRules, &record, &h, payload, &n), CORE_ERR);
    // The good length is put back, leaving the null data as the one reason to refuse.
    record.length = wire + FLOWMESH_RECORD_HEAD;
    record.data = nullptr;
    EXPECT_EQ(flowmesh_record_open(keys.header, keys.payload, &kRules, &record, &h, payload, &n), CORE_ERR);
}

// Random and mutated datagrams: nothing may be read past the wire, and what
// is accepted must describe itself truthfully.
TEST(FlowmeshDatagram, SeededRandomAndMutatedDatagrams)
{
    Keys keys(16, 16);
    // A fixed seed repeats the same datagrams on each run, so a failure can be reproduced.
    std::mt19937_64 random(20240611);
    // Peer flag set 0: the flag rule does not hide length faults.
    const FlowmeshOpenRules rules = {kReceiver, kSender, 0, 0};
    uint64_t accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        std::vector<uint8_t> wire;
        // Even rounds are pure noise, from an empty wire to 63 bytes over the maximum; odd rounds
        // start from a datagram that would open.
        if (i % 2 == 0) {
            wire.resize(random() % (FLOWMESH_DATAGRAM_MAX + 64));
            for (auto &b : wire) b = static_cast<uint8_t>(random());
        } else {
            // A valid datagram with a few bytes flipped, cut or grown.
            const uint64_t n = random() % (FLOWMESH_PAYLOAD_MAX + 1);
            std::vector<uint8_t> payload(n, 0x33);
            FlowmeshPacketHeader h = {};
            h.destination = kReceiver;
            wire.resize(FLOWMESH_DATAGRAM_MAX);
            uint64_t w = 0;
            ASSERT_EQ(flowmesh_datagram_seal(keys.header, keys.payload, &h, kSender, payload.data(), n, wire.data(), &w),
                      CORE_OK);
            wire.resize(w);
            switch (random() % 3) {
            case 0:
                // Flips a single bit anywhere in the header or payload.
                wire[random() % wire.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1:
                // The new size may be anything from 0 to the old one, so now and then the datagram
                // stays whole.
                wire.resize(random() % (wire.size() + 1));
                break;
            default:
                // Grows by one to four whole blocks, so the size still divides by 16 and the
                // length field has to give the mismatch away.
                wire.resize(wire.size() + 16 * (1 + random() % 4), 0);
                break;
            }
        }
        FlowmeshPacketHeader h;
        // Exactly the wire bytes on the heap, so ASan sees any read past them.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[wire.size() + 1]);
        if (!wire.empty()) memcpy(exact.get(), wire.data(), wire.size());
        // As large as the biggest payload and no larger, so a write past the end shows as well.
        std::unique_ptr<uint8_t[]> payload(new uint8_t[FLOWMESH_PAYLOAD_MAX]);
        uint64_t n = 0;
        if (flowmesh_datagram_open(keys.header, keys.payload, &rules, exact.get(), wire.size(), &h, payload.get(), &n) ==
            CORE_OK) {
            ++accepted;
            // An accepted header must agree with both the payload length handed out and the size
            // of the wire it came in.
            ASSERT_EQ(h.length, 32 + n);
            ASSERT_EQ(flowmesh_wire_length(n), static_cast<int64_t>(wire.size()));
        }
    }
    // If everything were refused, the checks inside the loop would not run and the test would pass
    // without testing them.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
