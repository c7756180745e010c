// A known peer's datagrams from where the engine's peer queue hands them
// over (flowmesh_core_datagrams, the core's datagram callback) onwards: the
// session's routing with its own length and block checks, and the receive
// paths of the streams behind it (paced, media-rate, reliable, and the
// service stream).
//
// Each input gets a fresh session whose peer made the session key, so that
// the stream keys are the ones its open requests carry, and leaves nothing
// behind (session_fuzz.h). The fuzzer plays the peer: it opens streams
// with control messages on the service stream, and its datagrams are
// sealed with the session's own sealing function, under the session key
// and the stream's key, so that they pass the opening and reach what lies
// behind it. Input: steps of one code byte and its fields:
//   0 mod 4: open stream slot s (a byte, mod 8) of the kind a byte gives
//            (1 + byte mod 3: paced, media-rate, reliable); the slot's
//            name, id and key are fixed, so a later datagram finds it;
//   1 mod 4: a sealed datagram for a target byte (mod 10: slots 0-7 by
//            the ids the session gave them, 8 the service stream, 9 the
//            ids of the next two u16s under slot 0's key), then u16 flags,
//            u16 token (used when bit 15 is set), u32 sequence, the 14
//            kind-specific header bytes and a payload of a u16's length
//            (mod 1409);
//   2 mod 4: a raw record of a u16's length (mod 1441), as received;
//   3 mod 4: the batch so far goes to the session, as one peer-queue pass.
// Integers are big-endian; what is left at the end goes as a last batch.
// Besides surviving, the routing must count as new no more records than it
// was given. (Not every datagram sealed for an open stream counts: a copy,
// or one the stream's window has passed, is not news of the peer.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "core/udp.h"
#include "flowmesh/datagram.h"
#include "flowmesh/streams.h"
#include "fuzz_reader.h"
#include "session_fuzz.h"

namespace {

using session_fuzz::require;

constexpr uint32_t kSlots = 8;
constexpr uint16_t kFirstPeerId = 0x300;  // the peer's own ids of its slots

struct Keys {
    CoreAesKey *session;
    CoreAesKey *slot[kSlots];
    uint8_t slot_bytes[kSlots][16];
};

const Keys &keys()
{
    static const Keys made = [] {
        Keys k = {};
        const FlowmeshKeyBlob &s = session_fuzz::session_key();
        k.session = core_aes_create(s.key, s.length);
        require(k.session != nullptr);
        for (uint32_t i = 0; i < kSlots; ++i) {
            for (uint32_t b = 0; b < 16; ++b) k.slot_bytes[i][b] = static_cast<uint8_t>(i * 16 + b + 1);
            k.slot[i] = core_aes_create(k.slot_bytes[i], 16);
            require(k.slot[i] != nullptr);
        }
        return k;
    }();
    return made;
}

CoreName slot_name(uint32_t slot)
{
    CoreName name;
    core_name_format(&name, "dg.%u", slot);
    return name;
}

using fuzz_input::Reader;

struct Slot {
    uint16_t local_id = 0;  // 0: not open
    uint32_t kind = 0;
};

struct Batch {
    std::vector<std::vector<uint8_t>> buffers;

    void add(const uint8_t *datagram, size_t length)
    {
        std::vector<uint8_t> b(FLOWMESH_RECORD_HEAD + length);
        if (length > 0) memcpy(b.data() + FLOWMESH_RECORD_HEAD, datagram, length);
        auto *head = reinterpret_cast<CoreUdpPacket *>(b.data());
        head->address = 0x0300007F;
        head->port = 0x1127;
        head->time = core_clock_mono_ms();
        head->length = length;
        buffers.push_back(std::move(b));
    }

    void send(const session_fuzz::Session &session)
    {
        if (buffers.empty()) return;
        std::vector<CoreQueueEntry> records(buffers.size());
        for (size_t i = 0; i < buffers.size(); ++i) {
            records[i] = CoreQueueEntry{};
            records[i].name = session_fuzz::session_name();
            records[i].type = 0x0300007F;
            records[i].flags = 0x1127;
            records[i].length = buffers[i].size();
            records[i].data = buffers[i].data();
        }
        const uint64_t fresh = flowmesh_core_datagrams(session.core()->handle, records.data(), records.size());
        require(fresh <= records.size());
        session_fuzz::settle(session.core());
        buffers.clear();
    }
};

// Opens slot `slot` as the peer would: its open request on the service
// stream; the local id is the one the session gave the stream.
void open_slot(const session_fuzz::Session &session, Slot *slots, uint32_t slot, uint32_t kind)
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
    m.key = keys().slot_bytes[slot];
    session.control(m, 0);
    session.settle();
    session_fuzz::with_session(session.core(), [&](FlowmeshSession *s) {
        FlowmeshSessionStream *stream = flowmesh_session_stream_find(s, &name);
        if (stream == nullptr) return;
        // A second request for the name keeps the first one's transport.
        if (slots[slot].local_id == 0 && (stream->flags.load() & FLOWMESH_SSTREAM_ACCEPTED)) {
            slots[slot].local_id = stream->stream_id;
            slots[slot].kind = kind;
        }
        core_store_unref(s->streams);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Keys &k = keys();
    const session_fuzz::Session session(1);
    Slot slots[kSlots];
    Batch batch;
    Reader in{data, size};
    uint8_t payload[FLOWMESH_PAYLOAD_MAX];
    uint8_t wire[FLOWMESH_DATAGRAM_MAX];
    while (in.more()) {
        switch (in.take(1) % 4) {
        case 0: {
            const uint32_t slot = in.take(1) % kSlots;
            open_slot(session, slots, slot, 1 + in.take(1) % 3);
            break;
        }
        case 1: {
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
            for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(in.take(1));
            uint64_t wire_length = 0;
            require(flowmesh_datagram_seal(k.session, payload_key, &h, source, payload, length, wire, &wire_length) ==
                    CORE_OK);
            batch.add(wire, wire_length);
            break;
        }
        case 2: {
            const size_t length = in.take(2) % (FLOWMESH_DATAGRAM_MAX + 1);
            const size_t n = length < in.size - in.at ? length : in.size - in.at;
            batch.add(in.data + in.at, n);
            in.at += n;
            break;
        }
        default: batch.send(session); break;
        }
    }
    batch.send(session);
    return 0;
}
