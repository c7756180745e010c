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
//
// Does not replay: the network library's pipes, timers and handle trees run
// on threads of their own, and what they reach within an input, and leave
// for the next, is the scheduler's choice; two runs over the same seeds
// differ there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "core/udp.h"
#include "flowmesh/datagram.h"
#include "flowmesh/streams.h"
#include "fuzz_reader.h"
#include "peer_datagrams.h"
#include "session_fuzz.h"

namespace {

using fuzz_input::Reader;
using peer_datagrams::Slot;
using session_fuzz::require;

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
    session.control(peer_datagrams::open_request(peer_datagrams::keys(session_fuzz::session_key()), slot, kind), 0);
    session.settle();
    session_fuzz::with_session(session.core(),
                               [&](FlowmeshSession *s) { peer_datagrams::note_opened(s, slots, slot, kind); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const peer_datagrams::Keys &k = peer_datagrams::keys(session_fuzz::session_key());
    const session_fuzz::Session session(1);
    Slot slots[peer_datagrams::kSlots];
    Batch batch;
    Reader in{data, size};
    uint8_t wire[FLOWMESH_DATAGRAM_MAX];
    while (in.more()) {
        switch (in.take(1) % 4) {
        case 0: {
            const uint32_t slot = in.take(1) % peer_datagrams::kSlots;
            open_slot(session, slots, slot, 1 + in.take(1) % 3);
            break;
        }
        case 1: batch.add(wire, peer_datagrams::read_sealed(k, slots, in, wire)); break;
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
