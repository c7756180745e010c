// The known peer that the datagram fuzz targets (session_datagram_fuzz,
// instance_ring_fuzz) play: the streams it opens on its session and the
// datagrams it seals for them. The peer made the session key, so this node
// uses the stream keys the peer's open requests carry; slot names, ids and
// keys are fixed, so that committed seeds stay valid.
//
// A sealed datagram is read from the input as: a target byte (mod 10:
// slots 0-7 by the ids the session gave them, 8 the service stream, 9 the
// ids of the next two u16s under slot 0's key), then u16 flags, u16 token
// (used when bit 15 is set), u32 sequence, the 14 kind-specific header
// bytes and a payload of a u16's length (mod 1409); big-endian.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/names.h"
#include "flowmesh/control.h"
#include "flowmesh/datagram.h"
#include "flowmesh/session_internal.h"
#include "flowmesh/streams.h"
#include "fuzz_reader.h"

namespace peer_datagrams {

constexpr uint32_t kSlots = 8;
constexpr uint16_t kFirstPeerId = 0x300;  // the peer's own ids of its slots

struct Keys {
    CoreAesKey *session;
    CoreAesKey *slot[kSlots];
    uint8_t slot_bytes[kSlots][16];
};

// `session` is the session key both sides hold.
inline const Keys &keys(const FlowmeshKeyBlob &session)
{
    static const Keys made = [&] {
        Keys k = {};
        k.session = core_aes_create(session.key, session.length);
        if (k.session == nullptr) abort();
        for (uint32_t i = 0; i < kSlots; ++i) {
            for (uint32_t b = 0; b < 16; ++b) k.slot_bytes[i][b] = static_cast<uint8_t>(i * 16 + b + 1);
            k.slot[i] = core_aes_create(k.slot_bytes[i], 16);
            if (k.slot[i] == nullptr) abort();
        }
        return k;
    }();
    return made;
}

inline CoreName slot_name(uint32_t slot)
{
    CoreName name;
    core_name_format(&name, "dg.%u", slot);
    return name;
}

struct Slot {
    uint16_t local_id = 0;  // 0: not open
    uint32_t kind = 0;
};

// The peer's open request for slot `slot` (kind 1 + byte mod 3 as read by
// the targets: paced, media-rate, reliable).
inline FlowmeshControlMessage open_request(const Keys &k, uint32_t slot, uint32_t kind)
{
    FlowmeshControlMessage m = {};
    m.code = FLOWMESH_CTL_OPEN_STREAM;
    m.argument = flowmesh_control_flag_set(kind);
    m.stream_id = static_cast<uint16_t>(kFirstPeerId + slot);
    m.kind = kind;
    const CoreName name = slot_name(slot);
    memcpy(m.stream_name, name.key, sizeof(m.stream_name));
    m.key_kind = 1;
    m.key_length = 16;
    m.key = k.slot_bytes[slot];
    return m;
}

// Notes the id the session gave slot `slot` once it accepted the stream.
// A second request for the name keeps the first one's transport.
inline void note_opened(FlowmeshSession *s, Slot *slots, uint32_t slot, uint32_t kind)
{
    const CoreName name = slot_name(slot);
    const CoreStoreRef<FlowmeshSessionStream> stream = flowmesh_session_stream_find(s, &name);
    if (!stream) return;
    if (slots[slot].local_id == 0 && (stream->flags.load() & FLOWMESH_SSTREAM_ACCEPTED)) {
        slots[slot].local_id = stream->stream_id;
        slots[slot].kind = kind;
    }
}

// Reads one sealed datagram's fields and seals it into `wire` (room for
// FLOWMESH_DATAGRAM_MAX bytes). Returns its length.
inline uint64_t read_sealed(const Keys &k, const Slot *slots, fuzz_input::Reader &in, uint8_t *wire)
{
    const uint32_t target = in.take(1) % 10;
    FlowmeshPacketHeader h = {};
    CoreAesKey *payload_key = k.slot[0];
    uint16_t source = 0;
    if (target < kSlots) {
        h.destination = slots[target].local_id != 0 ? slots[target].local_id
                                                    : static_cast<uint16_t>(FLOWMESH_STREAM_FIRST_ID + target);
        payload_key = k.slot[target];
        source = static_cast<uint16_t>(kFirstPeerId + target);
    } else if (target == kSlots) {
        h.destination = 0;
        payload_key = k.session;
    } else {
        h.destination = static_cast<uint16_t>(in.take(2));
        source = static_cast<uint16_t>(in.take(2));
    }
    h.flags = static_cast<uint16_t>(in.take(2));
    h.token = static_cast<uint16_t>(in.take(2));
    h.sequence = in.take(4);
    for (uint8_t &b : h.specific) b = static_cast<uint8_t>(in.take(1));
    const size_t length = in.take(2) % (FLOWMESH_PAYLOAD_MAX + 1);
    uint8_t payload[FLOWMESH_PAYLOAD_MAX];
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(in.take(1));
    uint64_t wire_length = 0;
    if (flowmesh_datagram_seal(k.session, payload_key, &h, source, payload, length, wire, &wire_length) != CORE_OK)
        abort();
    return wire_length;
}

}  // namespace peer_datagrams
