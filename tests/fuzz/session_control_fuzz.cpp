// A session's handling of the control messages its peer sends on the
// service stream, read where the stream's transport hands its bytes over:
// the stream-data pipe, the service pipe, the session's TLV reader and its
// handler, with every control code a peer can send.
//
// Each input gets a fresh session and leaves nothing behind
// (session_fuzz.h). Input: one set-up byte (bit 0: the key role, 1 when the
// peer made the session key; bits 1..7: the size of the pieces the service
// stream's bytes arrive in, 0 for whole messages), then steps of one code
// byte and its fields, each message encoded as the peer's encoder writes
// it:
//   0 mod 9: an open request: u16 stream id, u32 kind, u32 class word, a
//            stream name byte (below 128: one of eight forms; from 128 on,
//            one of 128 numbered names, so that an input can ask for more
//            streams than a session holds), u8 key kind (1 or 2, else a
//            length the kind does not call for);
//   1 mod 9: an open reply: u16 stream id, u16 opener id, u8 key kind;
//   2 mod 9: a peer value (u32);
//   3 mod 9: a forward of the next byte's length;
//   4 mod 9: an identity: a node byte (0 mod 3: a node on the deny list,
//            1: another, 2: the next 32 bytes), u16 stamp;
//   5 mod 9: a close;
//   6 mod 9: the established message;
//   7 mod 9: raw service-stream bytes of the next byte's length;
//   8 mod 9: the service stream opens, and the session sends its hello.
// Integers are big-endian; every message's argument and sequence come
// first (a byte and a u16). Besides surviving, the session must never hold
// more than FLOWMESH_SESSION_STREAMS_MAX streams nor more than
// FLOWMESH_SESSION_EARLY_MAX held messages, and must come up once both
// hellos are through unless it is closing.
//
// Does not replay: the network library's pipes, timers and handle trees run
// on threads of their own, and what they reach within an input, and leave
// for the next, is the scheduler's choice; two runs over the same seeds
// differ there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_reader.h"
#include "session_fuzz.h"

namespace {

using session_fuzz::require;

using fuzz_input::Reader;

void check(const session_fuzz::Session &session)
{
    session_fuzz::with_session(session.core(), [](FlowmeshSession *s) {
        core_store_lock(s->streams);
        const uint32_t live = s->streams->live;
        core_store_unlock(s->streams);
        require(live <= FLOWMESH_SESSION_STREAMS_MAX);
        const uint32_t met = FLOWMESH_SESSION_HELLO_SENT | FLOWMESH_SESSION_PEER_HELLO;
        const uint32_t flags = s->flags.load();
        if ((flags & met) == met && !(flags & FLOWMESH_SESSION_CLOSING))
            require(flags & FLOWMESH_SESSION_UP_POSTED);
        std::lock_guard<std::mutex> guard(s->up_lock);
        require(s->early_data.size() <= FLOWMESH_SESSION_EARLY_MAX);
        if (flags & FLOWMESH_SESSION_UP_POSTED) require(s->early_data.empty());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const session_fuzz::Session session(data[0] & 1);
    const size_t piece = data[0] >> 1;
    static const char *const kNames[8] = {"stream.00000000", "stream.40000000", "p2p.bnd.strm", "p2p.msg.strm",
                                          "p2p.svc.strm",    "",                "stream.00000000", "t.fuzz"};
    Reader in{data + 1, size - 1};
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> bytes;
    bool garbled = false;  // raw bytes went in: the stream may be unreadable from here on
    while (in.more()) {
        FlowmeshControlMessage m = {};
        const uint32_t code = in.take(1) % 9;
        if (code == 7) {
            bytes.assign(in.take(1), 0);
            for (uint8_t &b : bytes) b = static_cast<uint8_t>(in.take(1));
            garbled = true;
            session.service_bytes(bytes.data(), bytes.size(), piece, garbled);
            continue;
        }
        if (code == 8) {
            session.service_open();
            check(session);
            continue;
        }
        m.argument = in.take(1);
        m.sequence = in.take(2);
        switch (code) {
        case 0: {
            m.code = FLOWMESH_CTL_OPEN_STREAM;
            m.stream_id = static_cast<uint16_t>(in.take(2));
            m.kind = in.take(4);
            m.class_word = in.take(4);
            CoreName name;
            const uint32_t form = in.take(1);
            if (form < 128)
                core_name_format(&name, "%s", kNames[form % 8]);
            else
                core_name_format(&name, "fuzz.%u", form - 128);
            memcpy(m.stream_name, name.key, sizeof(m.stream_name));
            m.key_kind = in.take(1) % 3;
            m.key_length = flowmesh_control_key_length(m.key_kind);
            m.key = key;
            break;
        }
        case 1:
            m.code = FLOWMESH_CTL_OPEN_STREAM_REPLY;
            m.stream_id = static_cast<uint16_t>(in.take(2));
            m.opener_id = static_cast<uint16_t>(in.take(2));
            m.key_kind = in.take(1) % 3;
            m.key_length = flowmesh_control_key_length(m.key_kind);
            m.key = key;
            break;
        case 2:
            m.code = FLOWMESH_CTL_PEER_VALUE;
            m.peer_value = in.take(4);
            break;
        case 3:
            m.code = FLOWMESH_CTL_FORWARD;
            bytes.assign(in.take(1), 0);
            for (uint8_t &b : bytes) b = static_cast<uint8_t>(in.take(1));
            m.payload = bytes.data();
            m.payload_length = static_cast<uint32_t>(bytes.size());
            break;
        case 4: {
            m.code = FLOWMESH_CTL_IDENTITY;
            const uint32_t node = in.take(1) % 3;
            if (node == 0)
                memcpy(m.node_id, session_fuzz::denied_node().key, sizeof(m.node_id));
            else if (node == 1)
                memcpy(m.node_id, session_fuzz::allowed_node().key, sizeof(m.node_id));
            else
                for (uint8_t &b : m.node_id) b = static_cast<uint8_t>(in.take(1));
            m.stamp = in.take(2);
            break;
        }
        case 5: m.code = FLOWMESH_CTL_CLOSE; break;
        default: m.code = FLOWMESH_CTL_ESTABLISHED; break;
        }
        session.control(m, piece, garbled);
        // What builds a transport is done before the next message, whose
        // handling may depend on the transport's reports.
        if (code <= 1) {
            session.settle();
            check(session);
        }
    }
    session.settle();
    check(session);
    return 0;
}
