// The binding service's handling of the offers a peer sends once its
// binding stream has joined them into records: the record check on the
// service's queue (handle_record) and the binding protocol's rules
// (engine_binding_on_offer) with the marks, holds and replies they keep.
//
// A running node, a network core that never starts its network, the
// binding service and a stand-in engine on the control service live for
// the fuzzer's whole life, with the entries of two established sessions:
// session A speaks this node's protocol version, session B an older one.
// Replies to them queue in their senders and are dropped after each input,
// with the marks, tables and repeated requests the input left. Input:
// steps of one code byte and its fields:
//   0 mod 4: a record on the service's queue: a byte picks the session (A,
//            B, or one without an entry), two bytes (big-endian) the length,
//            then that many bytes (fewer when the input ends);
//   1 mod 4: a binding message from the engine: a byte picks the message,
//            one the peer (A, B or every peer), one the channel, one the
//            bind sequence;
//   2 mod 4: the stand-in engine's answer to what follows (OK, busy,
//            failure or nothing to do);
//   3 mod 4: the clock moves on by the next byte in seconds (an ended
//            binding's hold lasts 90).
// Besides surviving, every control request must be whole: a stream set
// exactly as long as its count says, each record's channel the offer's,
// its source name terminated; every other request one bind record.
//
// The seeds are offers as this node's own encoder writes them, read back
// through a reader bounded as the service bounds its peers': run the
// target with BINDING_OFFER_FUZZ_SEEDS=<folder> to write them there.
//
// Does not replay: its inputs are handled on the engine's executors, whose
// workers, timers and task trees take paths the scheduler picks; two runs
// over the same seeds differ there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/handle.h"
#include "core/notify.h"
#include "core/queue.h"
#include "core/store.h"
#include "engine/binding.h"
#include "engine/binding_protocol.h"
#include "engine/codec_offer.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/node.h"
#include "engine/peer_streams.h"
#include "engine/props.h"
#include "flowmesh/core.h"
#include "flowmesh/interface.h"
#include "flowmesh/service_internal.h"
#include "binding_fuzz.h"
#include "fuzz_core.h"
#include "fuzz_flags.h"
#include "fuzz_reader.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

const CoreName kSessions[3] = {core_name_of("session.fuzz.a"), core_name_of("session.fuzz.b"),
                               core_name_of("session.fuzz.gone")};
const CoreName kPeerNodes[2] = {core_name_of("node.fuzz.a"), core_name_of("node.fuzz.b")};
const char *const kChannels[4] = {"p2p.bnd.00000000.chnl", "p2m.bnd.00000001.chnl", "p2p.bnd.7FFFFFFF.chnl",
                                  "other.chnl"};
const char *const kSequences[2] = {"bnd.seq.0000000000000001", "bnd.seq.0000000000000002"};
const CoreResult kAnswers[4] = {CORE_OK, CORE_ERR_BUSY, CORE_ERR, CORE_DONE};

bool takes_set(uint32_t code)
{
    return code == ENGINE_CTL_PEER_REQUEST || code == ENGINE_CTL_PEER_ACCEPT || code == ENGINE_CTL_PEER_READY ||
           code == ENGINE_CTL_PEER_UPDATE;
}

// The engine's connection control as the rules see it: it checks what it
// is handed and answers as the input said.
CoreResult g_answer = CORE_OK;

CoreResult stand_in_engine(uint32_t code, const void *in, uint64_t in_len, void *, uint64_t *, void **)
{
    if (code < ENGINE_CTL_VERSION_MISMATCH || code > ENGINE_CTL_PEER_UNBIND) return CORE_NOT_MINE;
    require(in != nullptr);
    if (!takes_set(code)) {
        require(in_len == sizeof(EngineBindRecord));
        return CORE_OK;
    }
    const auto *set = static_cast<const EngineStreamSet *>(in);
    require(in_len >= sizeof(EngineStreamSet) && in_len == engine_stream_set_size(set->count));
    require(memchr(set->sourceName, '\0', sizeof(set->sourceName)) != nullptr);
    for (uint64_t i = 0; i < set->count; ++i)
        require(memcmp(set->records[i].channel.key, set->desc.channel.key, CORE_NAME_KEY_SIZE) == 0);
    return g_answer;
}

// The entry of an established session, as the service makes it before it
// opens the session's binding stream.
void add_peer(EngineBindingService *s, int which, uint32_t version)
{
    require(core_store_insert(s->peers, &kSessions[which], &kPeerNodes[which], &version, nullptr, 0) == CORE_OK);
}

EngineBindingService *service()
{
    static EngineBindingService *made = [] {
        // Inputs move the clock by minutes, and an executor's extra worker
        // retires once the clock passes its idle deadline: with the longest
        // idle lifetime, workers are not stopped and started anew at
        // nearly every input.
        core_executor_test_set_timing(0, UINT32_MAX);
        require(engine_node_start(0) == CORE_OK);
        fuzz_core::create(45000);
        EngineBindingService *s = binding_fuzz::create_service(stand_in_engine);
        add_peer(s, 0, ENGINE_PROTOCOL_VERSION);
        add_peer(s, 1, ENGINE_PROTOCOL_VERSION - 1);
        return s;
    }();
    return made;
}

using binding_fuzz::empty_store;

// What one input left in a peer entry goes: the bindings it marked, the
// tables stored for the peer with the requests they repeat, and the
// replies queued for the peer. The entries themselves live on, as a
// session does across many offers; making them anew for every input would
// cost more than the input.
void reset_peer(EngineBindingService *s, int which)
{
    CoreStoreItem *item = core_store_lookup(s->peers, kSessions[which].key);
    require(item != nullptr);
    auto *peer = reinterpret_cast<EngineBindingPeer *>(item);
    binding_fuzz::clear_peer_tables(peer);
    CoreHandleTable *streams = core_handle_tables[CORE_HANDLES_STREAMS];
    auto *sender = static_cast<EngineSender *>(core_handle_acquire(streams, peer->sender));
    require(sender != nullptr);
    while (CoreQueueRecord *queued = core_queue_pop(sender->channel->queue))
        core_queue_record_free(sender->channel->queue, &queued);
    core_handle_release(streams, peer->sender);
    core_store_unref(s->peers);
}

using fuzz_input::Reader;

void deliver_record(EngineBindingService *s, const CoreName &session, const uint8_t *bytes, size_t length)
{
    // An exact-sized copy: a read past the record's end is caught.
    std::vector<uint8_t> exact(bytes, bytes + length);
    CoreQueueEntry entry = {};
    entry.name = session;
    entry.type = ENGINE_BINDING_QUEUE_RECORD;
    entry.length = exact.size();
    entry.data = exact.empty() ? nullptr : exact.data();
    uint64_t count = 0;
    void *user[2] = {s, nullptr};
    engine_binding_on_message(&entry, &count, user);
}

void deliver_command(EngineBindingService *s, uint32_t message, const EngineBindRecord &record)
{
    CoreQueueEntry entry = {};
    entry.type = ENGINE_BINDING_QUEUE_COMMAND;
    entry.flags = message;
    entry.length = sizeof(record);
    entry.data = const_cast<EngineBindRecord *>(&record);
    uint64_t count = 0;
    void *user[2] = {s, nullptr};
    engine_binding_on_message(&entry, &count, user);
}

// ---- seeds ----

// One record as the peer's encoder sends it and the binding stream's
// reader joins it.
std::vector<uint8_t> encoded_offer(uint32_t kind, const char *channel, const char *sequence, const char *source,
                                   uint32_t sizeClass, uint64_t entries)
{
    EngineSenderConfig sc = {};
    sc.retryPause = ENGINE_BINDING_RETRY_PAUSE_MS;
    sc.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    sc.session = core_name_of("session.seed");
    sc.stream = core_name_of(ENGINE_STREAM_BIND);
    const uint64_t sender = engine_sender_create(&sc);
    require(sender != 0);
    std::vector<EngineStreamRecord> records(entries);
    for (uint64_t i = 0; i < entries; ++i) {
        EngineStreamRecord &r = records[i];
        memset(&r, 0, sizeof(r));
        r.channel = core_name_of(channel);
        core_name_format(&r.slot, "slot.%08llX", static_cast<unsigned long long>(i));
        core_name_format(&r.streamName, "stream.%08X", i == 0 ? 0u : 0x40000000u);
        r.roleWord = ENGINE_ROLE_ANSWERER;
        r.mediaFlags = i == 0 ? 0x401u : 0x10002u;
        engine_props_init(&r.props);
    }
    EngineMediaDesc desc = {};
    const CoreName c = core_name_of(channel), b = core_name_of(sequence);
    engine_media_desc_make(&desc, &c, nullptr, nullptr, &b);
    require(engine_offer_send(sender, kind, &desc, ENGINE_PROTOCOL_VERSION, source, sizeClass,
                              records.empty() ? nullptr : records.data(), entries) == CORE_OK);

    FlowmeshTlvChannelConfig rc = {};
    rc.pool_size = ENGINE_BINDING_READER_POOL_SIZE;
    rc.record_limit = ENGINE_BINDING_RECORD_MAX;
    FlowmeshTlvChannel *reader = flowmesh_channel_create(&rc);
    require(reader != nullptr);
    auto *s = static_cast<EngineSender *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_STREAMS], sender));
    require(s != nullptr);
    while (CoreQueueRecord *sent = core_queue_pop(s->channel->queue)) {
        const CoreQueueEntry wire = core_queue_record_entry(sent);
        require(flowmesh_tlv_reader_feed(reader, &wire) == CORE_OK);
        core_queue_record_free(s->channel->queue, &sent);
    }
    core_handle_release(core_handle_tables[CORE_HANDLES_STREAMS], sender);
    core_handle_release(core_handle_tables[CORE_HANDLES_STREAMS], sender);

    CoreQueueRecord *queued = core_queue_pop(reader->queue);
    require(queued != nullptr);
    const CoreQueueEntry q = core_queue_record_entry(queued);
    CoreQueueEntry view;
    require(flowmesh_tlv_queued_view(&q, &view) == CORE_OK);
    const auto *bytes = static_cast<const uint8_t *>(view.data);
    std::vector<uint8_t> out(bytes, bytes + view.length);
    core_queue_record_free(reader->queue, &queued);
    require(core_queue_pop(reader->queue) == nullptr);
    flowmesh_channel_destroy(&reader);
    return out;
}

struct SeedWriter {
    std::vector<uint8_t> bytes;
    void record(uint8_t session, const std::vector<uint8_t> &offer)
    {
        bytes.insert(bytes.end(), {0, session, static_cast<uint8_t>(offer.size() >> 8), static_cast<uint8_t>(offer.size())});
        bytes.insert(bytes.end(), offer.begin(), offer.end());
    }
    void command(uint8_t message, uint8_t peer, uint8_t channel, uint8_t sequence)
    {
        bytes.insert(bytes.end(), {1, message, peer, channel, sequence});
    }
    void answer(uint8_t which) { bytes.insert(bytes.end(), {2, which}); }
    void clock(uint8_t seconds) { bytes.insert(bytes.end(), {3, seconds}); }
    void write(const std::string &folder, const char *name) const
    {
        const std::string path = folder + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        require(f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0);
    }
};

void write_seeds(const std::string &folder)
{
    service();
    const char *p2p = kChannels[0], *p2m = kChannels[1], *seq = kSequences[0];
    const uint32_t none = ENGINE_OFFER_NO_CLASS;
    {
        // A request with audio and video; the same binding unbound, then
        // asked again within the hold and after it.
        SeedWriter w;
        const std::vector<uint8_t> request = encoded_offer(ENGINE_OFFER_REQUEST, p2p, seq, "front camera", 2, 2);
        w.record(0, request);
        w.record(0, encoded_offer(ENGINE_OFFER_UNBIND, p2p, seq, nullptr, none, 0));
        w.record(0, request);
        w.clock(120);
        w.record(0, request);
        w.write(folder, "request_unbind_request_again");
    }
    {
        // The engine is busy; a peer of an older version asks too.
        SeedWriter w;
        w.answer(1);
        w.record(0, encoded_offer(ENGINE_OFFER_REQUEST, p2p, seq, "screen", 2, 1));
        w.record(1, encoded_offer(ENGINE_OFFER_REQUEST, p2p, kSequences[1], "screen", 2, 1));
        w.write(folder, "request_busy_and_older_peer");
    }
    {
        // This node asks; the peer accepts, then is ready and updates.
        SeedWriter w;
        w.command(0, 0, 0, 0);
        w.record(0, encoded_offer(ENGINE_OFFER_ACCEPT, p2p, seq, "peer camera", 2, 2));
        w.record(0, encoded_offer(ENGINE_OFFER_READY, p2p, seq, nullptr, 2, 0));
        w.record(0, encoded_offer(ENGINE_OFFER_UPDATE, p2p, seq, nullptr, 2, 1));
        w.write(folder, "accept_ready_update");
    }
    {
        // Answers that end a binding: busy, reject with its reason, and a
        // failed accept that unbinds both ends.
        SeedWriter w;
        w.command(0, 0, 0, 0);
        w.record(0, encoded_offer(ENGINE_OFFER_BUSY, p2p, seq, nullptr, none, 0));
        w.record(0, encoded_offer(ENGINE_OFFER_REJECT, p2p, seq, "declined", none, 0));
        w.answer(2);
        w.record(0, encoded_offer(ENGINE_OFFER_ACCEPT, p2p, seq, "peer camera", 2, 1));
        w.write(folder, "busy_reject_failed_accept");
    }
    {
        // A broadcast opened and closed, and one record without an entry.
        SeedWriter w;
        w.record(0, encoded_offer(ENGINE_OFFER_BROADCAST_OPEN, p2m, seq, "broadcast", 1, 2));
        w.record(0, encoded_offer(ENGINE_OFFER_BROADCAST_CLOSE, p2m, seq, "broadcast", 1, 0));
        w.record(2, encoded_offer(ENGINE_OFFER_REQUEST, p2p, seq, "gone", 2, 1));
        w.write(folder, "broadcast_open_close");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_flags::engine_defaults(argc, argv);
    fuzz_flags::write_seeds_if_asked("BINDING_OFFER_FUZZ_SEEDS", write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EngineBindingService *s = service();
    g_answer = CORE_OK;
    Reader in{data, size};
    // Moving the clock wakes every executor, so a run of steps moves it
    // once, before the next step that can look at it; a move at the end
    // would only make due the requests that the reset stops.
    uint64_t pending_ms = 0;
    auto move_clock = [&] {
        if (pending_ms > 0) core_clock_test_advance_ms(pending_ms);
        pending_ms = 0;
    };
    while (in.more()) {
        const uint32_t code = in.take(1) % 4;
        if (code < 2) move_clock();
        switch (code) {
        case 0: {
            const CoreName &session = kSessions[in.take(1) % 3];
            const size_t wanted = in.take(2);
            const size_t n = wanted < size - in.at ? wanted : size - in.at;
            deliver_record(s, session, data + in.at, n);
            in.at += n;
            break;
        }
        case 1: {
            const uint32_t message = ENGINE_MSG_BIND_REQUEST + in.take(1) % 6;
            const uint32_t peer = in.take(1) % 3;
            EngineBindRecord record;
            memset(&record, 0, sizeof(record));
            record.kind = ENGINE_BIND_KIND_REQUESTER;
            const CoreName channel = core_name_of(kChannels[in.take(1) % 4]);
            const CoreName sequence = core_name_of(kSequences[in.take(1) % 2]);
            // Every peer: neither session nor peer node named.
            engine_media_desc_make(&record.desc, &channel, peer < 2 ? &kPeerNodes[peer] : nullptr,
                                   peer < 2 ? &kSessions[peer] : nullptr, &sequence);
            snprintf(record.sourceName, sizeof(record.sourceName), "fuzz source");
            deliver_command(s, message, record);
            break;
        }
        case 2: g_answer = kAnswers[in.take(1) % 4]; break;
        default: pending_ms += uint64_t{in.take(1)} * 1000; break;
        }
    }
    for (int which = 0; which < 2; ++which) reset_peer(s, which);
    empty_store(s->offers);
    empty_store(s->answers);
    return 0;
}
