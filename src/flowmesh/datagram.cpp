/*
 * Seals stream datagrams and opens them again, and gives the routing a cheaper look at the header
 * alone. Sealing completes the header, encodes it into a stack buffer and enciphers it, then
 * enciphers the payload behind it. Opening goes the other way and deciphers the payload only after
 * the lengths, ids and flags in the header have passed. Output counts are zeroed on entry and set
 * last, so a failing call leaves a count of zero.
 */
#include "flowmesh/datagram.h"

#include <cstring>

#include "core/bytes.h"
#include "core/random.h"

namespace {

// Integer division does the rounding: 0 stays 0, 32 stays 32, and 33 gives (33 + 15) / 16 * 16 =
// 48. The sum would wrap for lengths near the 64-bit limit, so callers bound the length first.
uint64_t padded(uint64_t length) { return (length + CORE_AES_BLOCK - 1) / CORE_AES_BLOCK * CORE_AES_BLOCK; }

}  // namespace

// Fields are stored one by one because the struct's order is not the wire's: check precedes
// specific in the struct but ends the header on the wire. Together they fill all 32 bytes, so
// nothing uninitialised in the caller's buffer gets enciphered.
void flowmesh_header_encode(const FlowmeshPacketHeader *header, uint8_t out[FLOWMESH_HEADER_SIZE])
{
    core_store_be16(out + FLOWMESH_HDR_LENGTH, header->length);
    core_store_be16(out + FLOWMESH_HDR_TOKEN, header->token);
    core_store_be64(out + FLOWMESH_HDR_SEQUENCE, header->sequence);
    core_store_be16(out + FLOWMESH_HDR_FLAGS, header->flags);
    core_store_be16(out + FLOWMESH_HDR_DESTINATION, header->destination);
    memcpy(out + FLOWMESH_HDR_SPECIFIC, header->specific, FLOWMESH_HDR_SPECIFIC_SIZE);
    core_store_be16(out + FLOWMESH_HDR_CHECK, header->check);
}

// Nothing is validated here. A header deciphered with the wrong key yields arbitrary field values,
// which the caller has to test before using them.
void flowmesh_header_decode(FlowmeshPacketHeader *header, const uint8_t in[FLOWMESH_HEADER_SIZE])
{
    header->length = core_load_be16(in + FLOWMESH_HDR_LENGTH);
    header->token = core_load_be16(in + FLOWMESH_HDR_TOKEN);
    header->sequence = core_load_be64(in + FLOWMESH_HDR_SEQUENCE);
    header->flags = core_load_be16(in + FLOWMESH_HDR_FLAGS);
    header->destination = core_load_be16(in + FLOWMESH_HDR_DESTINATION);
    memcpy(header->specific, in + FLOWMESH_HDR_SPECIFIC, FLOWMESH_HDR_SPECIFIC_SIZE);
    header->check = core_load_be16(in + FLOWMESH_HDR_CHECK);
}

uint16_t flowmesh_token_draw(void)
{
    const unsigned high = static_cast<unsigned>(core_rand()) & 0x7F;
    const unsigned low = static_cast<unsigned>(core_rand()) & 0xFF;
    // Draws of 0x12 and 0x34 give 0x9234. The fixed top bit is what sealing tests to tell a token
    // already set from an empty field.
    return static_cast<uint16_t>(0x8000u | (high << 8) | low);
}

int64_t flowmesh_wire_length(uint64_t payload_length)
{
    // Testing the limit before rounding keeps the sum in padded from wrapping. An empty payload
    // gives 32, one byte gives 48, and 1408 bytes give exactly 1440.
    if (payload_length > FLOWMESH_PAYLOAD_MAX) return -1;
    return static_cast<int64_t>(FLOWMESH_HEADER_SIZE + padded(payload_length));
}

CoreResult flowmesh_datagram_seal(CoreAesKey *header_key, CoreAesKey *payload_key, FlowmeshPacketHeader *header,
                                  uint16_t local_id, const void *payload, uint64_t payload_length, uint8_t *out,
                                  uint64_t *wire_length)
{
    *wire_length = 0;
    const int64_t wire = flowmesh_wire_length(payload_length);
    // An empty payload needs neither a buffer nor a payload key; a header key is required in every
    // case.
    if (wire < 0 || header_key == nullptr || (payload_length > 0 && (payload == nullptr || payload_key == nullptr)))
        return CORE_ERR;

    // The token is written back into the caller's header, so a header reused for the next datagram
    // keeps it unless the caller clears bit 15.
    if ((header->token & 0x8000) == 0) header->token = flowmesh_token_draw();
    // This is the length before padding, by which the receiver cuts the padding off: 20 payload
    // bytes give 52 here but 64 on the wire.
    header->length = static_cast<uint16_t>(FLOWMESH_HEADER_SIZE + payload_length);
    // With token 0x9234 and local id 0x0005 check becomes 0x9231, and the receiver gets 0x0005
    // back from token ^ check.
    header->check = static_cast<uint16_t>(header->token ^ local_id);

    uint8_t plain[FLOWMESH_HEADER_SIZE];
    flowmesh_header_encode(header, plain);
    if (core_aes_encrypt(header_key, out, plain, FLOWMESH_HEADER_SIZE) != CORE_OK) return CORE_ERR;

    // The payload's whole blocks go from the caller's buffer straight into
    // `out`; only its last partial block, completed with random bytes, is
    // put together here. ECB enciphers each block on its own, so the bytes
    // are those of enciphering the padded payload in one piece.
    uint8_t *body = out + FLOWMESH_HEADER_SIZE;
    const uint64_t whole = payload_length / CORE_AES_BLOCK * CORE_AES_BLOCK;
    if (whole > 0 && core_aes_encrypt(payload_key, body, static_cast<const uint8_t *>(payload), whole) != CORE_OK)
        return CORE_ERR;
    // A payload that is a multiple of 16 gets no extra block. For 20 bytes, whole is 16 and rest
    // is 4, so 12 random bytes follow. When sealing in place these 4 bytes are still plain,
    // because the call above wrote only the first 16.
    if (whole < payload_length) {
        uint8_t last[CORE_AES_BLOCK];
        const uint64_t rest = payload_length - whole;
        memcpy(last, static_cast<const uint8_t *>(payload) + whole, rest);
        for (uint64_t i = rest; i < CORE_AES_BLOCK; ++i) last[i] = static_cast<uint8_t>(core_rand());
        if (core_aes_encrypt(payload_key, body + whole, last, CORE_AES_BLOCK) != CORE_OK) return CORE_ERR;
    }
    *wire_length = static_cast<uint64_t>(wire);
    return CORE_OK;
}

CoreResult flowmesh_datagram_open(CoreAesKey *header_key, CoreAesKey *payload_key, const FlowmeshOpenRules *rules,
                                  const uint8_t *wire, uint64_t wire_length, FlowmeshPacketHeader *header,
                                  uint8_t *payload, uint64_t *payload_length)
{
    *payload_length = 0;
    if (wire == nullptr || header_key == nullptr) return CORE_ERR;
    // The lower bound also keeps the subtraction below from wrapping.
    if (wire_length < FLOWMESH_HEADER_SIZE || wire_length > FLOWMESH_DATAGRAM_MAX) return CORE_ERR;
    const uint64_t body = wire_length - FLOWMESH_HEADER_SIZE;
    if (body % CORE_AES_BLOCK != 0) return CORE_ERR;

    uint8_t plain[FLOWMESH_HEADER_SIZE];
    if (core_aes_decrypt(header_key, plain, wire, FLOWMESH_HEADER_SIZE) != CORE_OK) return CORE_ERR;
    flowmesh_header_decode(header, plain);

    // The length field decides how many payload bytes the stream reads, so
    // it must describe this very datagram: a short datagram claiming 1440
    // bytes would otherwise hand out bytes it never carried.
    if (header->length < FLOWMESH_HEADER_SIZE || header->length > FLOWMESH_DATAGRAM_MAX) return CORE_ERR;
    const uint64_t real = header->length - FLOWMESH_HEADER_SIZE;
    // A length field of 52 means 20 real bytes, which pad to 32, so only a 64-byte datagram is
    // accepted with it.
    if (padded(real) != body) return CORE_ERR;

    if (header->destination != rules->local_id) return CORE_ERR;
    if (static_cast<uint16_t>(header->token ^ header->check) != rules->peer_id) return CORE_ERR;
    // With a peer set of 0x0001, flags of 0x0003 leave 0x0002 after masking and the datagram is
    // refused.
    if (rules->local_flags != 0 && rules->peer_flags != 0 && (header->flags & ~rules->peer_flags) != 0)
        return CORE_ERR;

    if (body > 0) {
        if (payload_key == nullptr || payload == nullptr) return CORE_ERR;
        // The padding is deciphered too, so the payload buffer must hold the whole padded body and
        // not just the real bytes.
        if (core_aes_decrypt(payload_key, payload, wire + FLOWMESH_HEADER_SIZE, body) != CORE_OK) return CORE_ERR;
    }
    *payload_length = real;
    return CORE_OK;
}

CoreResult flowmesh_record_open(CoreAesKey *header_key, CoreAesKey *payload_key, const FlowmeshOpenRules *rules,
                                const CoreQueueEntry *record, FlowmeshPacketHeader *header, uint8_t *payload,
                                uint64_t *payload_length)
{
    *payload_length = 0;
    if (record == nullptr || record->data == nullptr || record->length < FLOWMESH_RECORD_HEAD) return CORE_ERR;
    return flowmesh_datagram_open(header_key, payload_key, rules,
                                  static_cast<const uint8_t *>(record->data) + FLOWMESH_RECORD_HEAD,
                                  record->length - FLOWMESH_RECORD_HEAD, header, payload, payload_length);
}

CoreResult flowmesh_datagram_ids(CoreAesKey *header_key, const uint8_t *wire, uint64_t wire_length,
                                 uint16_t *destination, uint16_t *source)
{
    bool whole = false;
    return flowmesh_datagram_route_ids(header_key, wire, wire_length, destination, source, &whole);
}

CoreResult flowmesh_datagram_route_ids(CoreAesKey *header_key, const uint8_t *wire, uint64_t wire_length,
                                       uint16_t *destination, uint16_t *source, bool *whole)
{
    *whole = false;
    if (wire == nullptr || header_key == nullptr || wire_length < FLOWMESH_HEADER_SIZE) return CORE_ERR;
    uint8_t plain[FLOWMESH_HEADER_SIZE];
    if (core_aes_decrypt(header_key, plain, wire, FLOWMESH_HEADER_SIZE) != CORE_OK) return CORE_ERR;
    *destination = core_load_be16(plain + FLOWMESH_HDR_DESTINATION);
    *source = static_cast<uint16_t>(core_load_be16(plain + FLOWMESH_HDR_TOKEN) ^
                                    core_load_be16(plain + FLOWMESH_HDR_CHECK));
    // The range test comes first because a length below 32 would make the subtraction negative and
    // pass a huge value to padded. A mismatch still returns CORE_OK, so callers that care about it
    // must look at whole.
    const uint16_t length = core_load_be16(plain + FLOWMESH_HDR_LENGTH);
    *whole = length >= FLOWMESH_HEADER_SIZE && length <= FLOWMESH_DATAGRAM_MAX &&
             FLOWMESH_HEADER_SIZE + padded(length - FLOWMESH_HEADER_SIZE) == wire_length;
    return CORE_OK;
}
