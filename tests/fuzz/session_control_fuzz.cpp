// A session's handling of the control messages its peer sends once they
// have been parsed: stream open requests and replies above all, with peer
// values and forwards between them.
//
// One network core with a stand-in engine and one established session
// lives for the fuzzer's whole life; whatever the session would send goes
// nowhere. Input: steps of one code byte and its fields, each encoded as
// the peer would encode it, read back through a TLV channel and handed to
// flowmesh_session_on_message:
//   0 mod 4: an open request: u16 stream id, u32 kind, u32 class word, a
//            stream name byte (below 128: one of eight forms; from 128 on,
//            one of 128 numbered names, so that an input can ask for more
//            streams than a session holds), u8 key kind (1 or 2, else a
//            length the kind does not call for);
//   1 mod 4: an open reply: u16 stream id, u16 opener id, u8 key kind;
//   2 mod 4: a peer value (u32);
//   3 mod 4: a forward of the next byte's length.
// Integers are big-endian; the argument word is the next byte. Besides
// surviving, a refused message must leave the session usable for the next
// one (so the session's streams are closed after each input, as a peer's
// closing would), and no open request may take the session past
// FLOWMESH_SESSION_STREAMS_MAX streams.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/handle.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/system.h"
#include "flowmesh/control.h"
#include "flowmesh/core.h"
#include "flowmesh/interface.h"
#include "flowmesh/peer.h"
#include "flowmesh/service.h"
#include "flowmesh/session.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

const CoreName kSession = core_name_of("session.fuzz");

void destroy_engine(CoreHandleTable *, void *, uint64_t) {}
uint64_t start_engine(FlowmeshCore *, const FlowmeshConfig *)
{
    return core_handle_create(core_handle_tables[CORE_HANDLES_NETWORK], 16, destroy_engine, nullptr);
}
void stop_engine(FlowmeshCore *, void *) {}
int drop_sends(uint16_t, const CoreQueueEntry *, uint64_t, void *) { return 0; }

// Requests for streams of the three kinds are answered as the engine's
// services answer theirs.
int answer_request(void *, FlowmeshStreamAnswer *answer)
{
    if (answer == nullptr) return 0;
    answer->send_buffer = answer->receive_buffer = 65536;
    answer->frame_rate[0] = 30;
    answer->frame_rate[1] = 1;
    return 1;
}

FlowmeshCore *core()
{
    static FlowmeshCore *made = [] {
        require(core_system_start(0) == CORE_OK);
        FlowmeshConfig config = {};
        config.base_port = 45000;
        config.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_MODE_LAN;
        config.adapter_index = -1;
        core_name_format(&config.system_name, "fuzz.system");
        core_name_format(&config.user_id, "fuzz.user");
        core_name_format(&config.node_id, "fuzz.node");
        require(flowmesh_core_create(&config) == CORE_OK);
        static const FlowmeshEngineOps ops = {start_engine, stop_engine, nullptr, nullptr, nullptr};
        flowmesh_core_set_engine_ops(&ops);
        flowmesh_sessions_test_set_send(drop_sends);
        FlowmeshCore *c = flowmesh_core_acquire();
        require(c != nullptr);
        FlowmeshCallbacks request = {answer_request, {0, 0}};
        require(flowmesh_register_callbacks(c->events, FLOWMESH_EVENTS_STREAM_REQUEST, &request) != 0);
        require(flowmesh_set_state(FLOWMESH_NETWORK_STARTED) == CORE_OK);
        FlowmeshPeerReadyRecord r = {};
        r.peer.identity = kSession;
        core_name_format(&r.peer.user_id, "user.fuzz");
        r.peer.address = 0x0300007F;
        r.peer.port = 0x1127;
        r.key.kind = 2;
        r.key.length = 32;
        core_random_key(r.key.key, 32);
        const CoreName reporter = core_name_of("instance");
        require(flowmesh_core_peer_report(c->handle, &reporter, FLOWMESH_PEER_READY, 0, &r, sizeof(r)) == 0);
        const uint64_t end = core_clock_mono_ms() + 10000;
        for (;;) {
            if (FlowmeshSession *s = flowmesh_session_find(c, &kSession)) {
                core_store_unref(c->sessions);
                break;
            }
            require(core_clock_mono_ms() < end);
            core_sleep_ms(2);
        }
        return c;  // the reference is kept for the process's life
    }();
    return made;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint32_t take(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | (at < size ? data[at++] : 0);
        return v;
    }
};

// The message as the peer's encoder writes it and a TLV channel reads it
// back, handed to the session.
void deliver(FlowmeshCore *c, CoreChannel *writer, FlowmeshTlvChannel *reader, const FlowmeshControlMessage &m)
{
    if (flowmesh_control_send(writer, &kSession, &m) != CORE_OK) return;
    CoreQueueRecord *sent = core_queue_pop(writer->queue);
    require(sent != nullptr);
    const CoreQueueEntry wire = core_queue_record_entry(sent);
    require(flowmesh_tlv_reader_feed(reader, &wire) == CORE_OK);
    core_queue_record_free(writer->queue, &sent);
    while (CoreQueueRecord *queued = core_queue_pop(reader->queue)) {
        const CoreQueueEntry q = core_queue_record_entry(queued);
        CoreQueueEntry view;
        require(flowmesh_tlv_queued_view(&q, &view) == CORE_OK);
        FlowmeshTlvRecord record;
        require(flowmesh_tlv_record_of(&view, &record) == CORE_OK);
        if (FlowmeshSession *s = flowmesh_session_find(c, &kSession)) {
            flowmesh_session_on_message(c, s, &record);
            core_store_unref(c->sessions);
        }
        core_queue_record_free(reader->queue, &queued);
    }
}

// Streams the session holds, its service stream among them; 0 without
// the session.
uint32_t live_streams(FlowmeshCore *c)
{
    uint32_t live = 0;
    if (FlowmeshSession *s = flowmesh_session_find(c, &kSession)) {
        core_store_lock(s->streams);
        live = s->streams->live;
        core_store_unlock(s->streams);
        core_store_unref(c->sessions);
    }
    return live;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FlowmeshCore *c = core();
    CoreChannelConfig cc = {};
    CoreChannel *writer = core_channel_create(&cc);
    FlowmeshTlvChannelConfig rc = {};
    rc.record_limit = FLOWMESH_CONTROL_RECORD_MAX;
    FlowmeshTlvChannel *reader = flowmesh_channel_create(&rc);
    require(writer != nullptr && reader != nullptr);
    static const char *const kNames[8] = {"stream.00000000", "stream.40000000", "p2p.bnd.strm", "p2p.msg.strm",
                                          "p2p.svc.strm",    "",                "stream.00000000", "t.fuzz"};
    Reader in{data, size};
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> payload;
    while (in.more()) {
        FlowmeshControlMessage m = {};
        const uint32_t code = in.take(1);
        m.argument = in.take(1);
        m.sequence = in.take(2);
        switch (code % 4) {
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
        default: {
            m.code = FLOWMESH_CTL_FORWARD;
            const size_t n = in.take(1);
            payload.assign(n, 0);
            for (uint8_t &b : payload) b = static_cast<uint8_t>(in.take(1));
            m.payload = payload.data();
            m.payload_length = static_cast<uint32_t>(payload.size());
            break;
        }
        }
        const uint32_t before = live_streams(c);
        deliver(c, writer, reader, m);
        const uint32_t after = live_streams(c);
        if (m.code == FLOWMESH_CTL_OPEN_STREAM) require(after <= before || after <= FLOWMESH_SESSION_STREAMS_MAX);
    }
    // As the peer's closing would: no stream outlives the input.
    flowmesh_session_close_streams(&kSession);
    flowmesh_channel_destroy(&reader);
    core_channel_destroy(&writer);
    return 0;
}
