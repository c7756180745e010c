// The bytes a peer sends on its streams as the engine takes them: the
// network library fans each piece out to the engine's receivers
// (receiver_on_data), whose readers join the pieces into records and hand
// them, on the receivers' executors, to their owners: the binding stream's
// to the binding service (engine_binding_on_stream_data, then its queue's
// record check and the binding protocol), a media stream's to the receive
// service (engine_receive_on_data and its frame assembly).
//
// A running node, a network core that never starts its network, the
// binding service and the receive service live for the fuzzer's whole
// life, with stand-ins on the control service for the engine (it takes
// the binding requests and the frames pushed to it), and so does an
// established session with the peer: the binding service's entry of it,
// with its binding stream's sender and receiver, and the receive service's
// entry with one video stream and its receiver, both streams opened by the
// peer's instance A. Once every record an input made was handled, what it
// left goes: the readers' partial records, the binding's marks, tables and
// replies, the video stream's waiting frames and sequence. Making the
// entries anew costs a hundred times more than an input, mostly waiting
// for the receivers to be freed. Input: pieces, each of a byte picking the stream
// (binding, the video stream, a stream of another name, the binding stream
// of another session) and the stream instance (A, or B whose bytes are
// ignored), two bytes (big-endian) the
// length, then that many bytes (fewer when the input ends).
//
// The seeds are offers as this node's own encoder puts them on the stream
// and frame messages: run the target with ENGINE_PEER_STREAM_FUZZ_SEEDS=
// <folder> to write the offers there.
//
// Does not replay: its inputs are handled on the engine's executors, whose
// workers, timers and task trees take paths the scheduler picks; two runs
// over the same seeds differ there.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
#include "engine/peer_service.h"
#include "engine/peer_streams.h"
#include "engine/receive.h"
#include "flowmesh/core.h"
#include "flowmesh/interface.h"
#include "flowmesh/service_internal.h"
#include "binding_fuzz.h"
#include "fuzz_core.h"
#include "fuzz_flags.h"
#include "fuzz_wait.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

const CoreName kSession = core_name_of("session.fuzz.a");
const CoreName kOtherSession = core_name_of("session.fuzz.b");
const CoreName kPeerNode = core_name_of("node.fuzz.a");
const CoreName kVideoStream = core_name_of("stream.40000000");
const CoreName kChannel = core_name_of("p2p.bnd.00000000.chnl");
const CoreName kInstances[2] = {core_name_of("instance.fuzz.a"), core_name_of("instance.fuzz.b")};

// The engine on the control service: it takes the binding requests and
// the frames, and reads every byte of each frame it is pushed.
volatile uint8_t g_sink;

CoreResult stand_in_engine(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *out_len, void **)
{
    if (code == ENGINE_CTL_PUSH_FRAMES) {
        require(in != nullptr && in_len == sizeof(EngineFrameBatch) && out_len != nullptr);
        uint64_t total = 0;
        uint8_t x = 0;
        for (const auto *s = static_cast<const RavkSample *>(out); s != nullptr; s = s->next) {
            for (uint64_t i = 0; i < s->size; ++i) x ^= s->data[i];
            total += s->size;
        }
        g_sink = x;
        require(total == *out_len);
        return CORE_OK;
    }
    if (code >= ENGINE_CTL_VERSION_MISMATCH && code <= ENGINE_CTL_PEER_UNBIND) {
        require(in != nullptr);
        return CORE_OK;
    }
    return CORE_NOT_MINE;
}

struct Services {
    FlowmeshCore *core;
    EngineBindingService *binding;
    EngineReceiveService *receive;
};

struct Receivers {
    uint64_t bind;
    uint64_t video;
};

void open_session(Services &s);
Receivers receivers(Services &s);

Services &services()
{
    static Services made = [] {
        Services s = {};
        require(engine_node_start(0) == CORE_OK);
        fuzz_core::create(45100);
        s.core = flowmesh_core_acquire();
        require(s.core != nullptr);
        s.binding = binding_fuzz::create_service(stand_in_engine);
        s.receive = engine_receive_service_create(2, 2);
        require(s.receive != nullptr);
        open_session(s);
        const Receivers r = receivers(s);
        require(engine_receiver_adopt_stream(r.bind, &kInstances[0]) == CORE_OK);
        require(engine_receiver_adopt_stream(r.video, &kInstances[0]) == CORE_OK);
        return s;
    }();
    return made;
}

// The session as the services make their entries when it comes up and the
// peer opens its video stream for an armed binding.
void open_session(Services &s)
{
    const uint32_t version = ENGINE_PROTOCOL_VERSION;
    require(core_store_insert(s.binding->peers, &kSession, &kPeerNode, const_cast<uint32_t *>(&version), nullptr, 0) ==
            CORE_OK);
    CoreStoreItem *item = nullptr;
    require(core_store_insert(s.receive->sessions, &kSession, nullptr, const_cast<CoreName *>(&kPeerNode), &item, 1) ==
            CORE_OK);
    auto *session = reinterpret_cast<EngineReceiveSession *>(item);
    EngineReceiveStreamArgs args = {};
    args.service = s.receive;
    args.binderChannel = kChannel;
    args.peerNodeId = kPeerNode;
    args.sessionName = kSession;
    args.mediaFlags = ENGINE_MEDIA_VIDEO;
    args.streamName = kVideoStream;
    require(core_store_insert(session->streams, &kVideoStream, nullptr, &args, nullptr, 0) == CORE_OK);
    core_store_unref(s.receive->sessions);
}

// The two receivers, each serving instance A as if its open event had come
// first.
Receivers receivers(Services &s)
{
    Receivers r = {};
    CoreStoreItem *item = core_store_lookup(s.binding->peers, kSession.key);
    require(item != nullptr);
    r.bind = reinterpret_cast<EngineBindingPeer *>(item)->receiver;
    core_store_unref(s.binding->peers);
    auto *session = reinterpret_cast<EngineReceiveSession *>(core_store_lookup(s.receive->sessions, kSession.key));
    require(session != nullptr);
    if (const CoreStoreRef<EngineReceiveStream> stream(session->streams, kVideoStream.key); stream)
        r.video = stream->receiver;
    core_store_unref(s.receive->sessions);
    require(r.bind != 0 && r.video != 0);
    return r;
}

uint64_t queued(uint64_t receiver)
{
    CoreHandleTable *streams = engine_peer_streams_table();
    auto *r = static_cast<EngineReceiver *>(core_handle_acquire(streams, receiver));
    if (r == nullptr) return 0;
    const uint64_t n = core_queue_count(r->reader->queue);
    core_handle_release(streams, receiver);
    return n;
}

// Until every record the input made has been handled: the readers' queues
// and the binding service's, whose consumers remove a record only once
// they are done with it. The deadline is far beyond their work.
void settle(Services &s, const Receivers &r)
{
    require(fuzz_wait_until(
        [&] {
            uint64_t pending = queued(r.bind) + queued(r.video);
            std::lock_guard<std::mutex> guard(s.binding->queueLock);
            return pending + core_queue_count(s.binding->queue) == 0;
        },
        20000));
}

template <typename Fn>
void with_receiver(uint64_t handle, Fn fn)
{
    CoreHandleTable *streams = engine_peer_streams_table();
    auto *r = static_cast<EngineReceiver *>(core_handle_acquire(streams, handle));
    require(r != nullptr);
    fn(r);
    core_handle_release(streams, handle);
}

using binding_fuzz::empty_store;

// What an input left goes: the readers' partial records; the binding's
// request tasks (stopped first: they hold their offers), marks, tables and
// queued replies, and the service-wide broadcast tables; the video
// stream's waiting frames and the sequence it waits for.
void reset(Services &s, const Receivers &r)
{
    with_receiver(r.bind, [](EngineReceiver *receiver) { flowmesh_tlv_reader_reset(receiver->reader); });
    with_receiver(r.video, [](EngineReceiver *receiver) { flowmesh_tlv_reader_reset(receiver->reader); });

    CoreStoreItem *item = core_store_lookup(s.binding->peers, kSession.key);
    require(item != nullptr);
    auto *peer = reinterpret_cast<EngineBindingPeer *>(item);
    binding_fuzz::clear_peer_tables(peer);
    CoreHandleTable *streams = engine_peer_streams_table();
    auto *sender = static_cast<EngineSender *>(core_handle_acquire(streams, peer->sender));
    require(sender != nullptr);
    while (CoreQueueRecord *queued = core_queue_pop(sender->channel->queue))
        core_queue_record_free(sender->channel->queue, &queued);
    core_handle_release(streams, peer->sender);
    core_store_unref(s.binding->peers);
    empty_store(s.binding->offers);
    empty_store(s.binding->answers);

    auto *session = reinterpret_cast<EngineReceiveSession *>(core_store_lookup(s.receive->sessions, kSession.key));
    require(session != nullptr);
    if (const CoreStoreRef<EngineReceiveStream> stream(session->streams, kVideoStream.key); stream) {
        engine_receive_reorder_clear(stream.get());
        stream->nextSequence = 0;
    }
    core_store_unref(s.receive->sessions);
}

void deliver(Services &s, const CoreName &session, const CoreName &stream, const CoreName &instance,
             const uint8_t *bytes, size_t length)
{
    // An exact-sized copy: a read past the piece's end is caught.
    std::vector<uint8_t> exact(bytes, bytes + length);
    FlowmeshStreamEvent event = {};
    event.session = session;
    event.instance = instance;
    event.stream = stream;
    event.data = exact.empty() ? nullptr : exact.data();
    event.length = exact.size();
    flowmesh_fan_stream_data(s.core->events, &event);
}

// ---- seeds ----

// The bytes an offer of this node's own encoder puts on the binding stream.
std::vector<uint8_t> wire_offer(uint32_t kind, uint64_t entries)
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
        r.channel = kChannel;
        core_name_format(&r.slot, "slot.%08llX", static_cast<unsigned long long>(i));
        core_name_format(&r.streamName, "stream.%08X", i == 0 ? 0u : 0x40000000u);
        r.roleWord = ENGINE_ROLE_ANSWERER;
        r.mediaFlags = i == 0 ? 0x401u : 0x10002u;
        engine_props_init(&r.props);
    }
    EngineMediaDesc desc = {};
    const CoreName sequence = core_name_of("bnd.seq.0000000000000001");
    engine_media_desc_make(&desc, &kChannel, nullptr, nullptr, &sequence);
    require(engine_offer_send(sender, kind, &desc, ENGINE_PROTOCOL_VERSION, "peer screen", 2,
                              records.empty() ? nullptr : records.data(), entries) == CORE_OK);
    std::vector<uint8_t> out;
    auto *e = static_cast<EngineSender *>(core_handle_acquire(engine_peer_streams_table(), sender));
    require(e != nullptr);
    while (CoreQueueRecord *sent = core_queue_pop(e->channel->queue)) {
        const CoreQueueEntry wire = core_queue_record_entry(sent);
        const auto *bytes = static_cast<const uint8_t *>(wire.data);
        out.insert(out.end(), bytes, bytes + wire.length);
        core_queue_record_free(e->channel->queue, &sent);
    }
    core_handle_release(engine_peer_streams_table(), sender);
    core_handle_release(engine_peer_streams_table(), sender);
    return out;
}

void piece(std::vector<uint8_t> &out, uint8_t pick, const uint8_t *bytes, size_t n)
{
    out.insert(out.end(), {pick, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), bytes, bytes + n);
}

void write_file(const std::string &folder, const char *name, const std::vector<uint8_t> &bytes)
{
    const std::string path = folder + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    require(f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0);
}

void write_seeds(const std::string &folder)
{
    services();
    const std::vector<uint8_t> request = wire_offer(ENGINE_OFFER_REQUEST, 2);
    {
        // A request in one piece.
        std::vector<uint8_t> s;
        piece(s, 0, request.data(), request.size());
        write_file(folder, "request_whole", s);
    }
    {
        // A request in three pieces, a piece of another instance between
        // them, and an unbind after it; the same bytes on another session.
        std::vector<uint8_t> s;
        const std::vector<uint8_t> unbind = wire_offer(ENGINE_OFFER_UNBIND, 0);
        const size_t third = request.size() / 3;
        piece(s, 0, request.data(), third);
        piece(s, 4, unbind.data(), unbind.size());
        piece(s, 0, request.data() + third, third);
        piece(s, 0, request.data() + 2 * third, request.size() - 2 * third);
        piece(s, 0, unbind.data(), unbind.size());
        piece(s, 3, unbind.data(), unbind.size());
        write_file(folder, "request_in_pieces_unbind", s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_flags::engine_defaults(argc, argv);
    fuzz_flags::write_seeds_if_asked("ENGINE_PEER_STREAM_FUZZ_SEEDS", write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Services &s = services();
    static const Receivers r = receivers(s);
    const CoreName bind = core_name_of(ENGINE_STREAM_BIND);
    const CoreName other = core_name_of("stream.00000001");
    size_t at = 0;
    while (at < size) {
        const uint8_t pick = data[at++];
        size_t wanted = 0;
        for (int i = 0; i < 2; ++i) wanted = wanted << 8 | (at < size ? data[at++] : 0);
        const size_t n = wanted < size - at ? wanted : size - at;
        const CoreName &instance = kInstances[(pick >> 2) & 1];
        switch (pick & 3) {
        case 0: deliver(s, kSession, bind, instance, data + at, n); break;
        case 1: deliver(s, kSession, kVideoStream, instance, data + at, n); break;
        case 2: deliver(s, kSession, other, instance, data + at, n); break;
        default: deliver(s, kOtherSession, bind, instance, data + at, n); break;
        }
        at += n;
    }
    settle(s, r);
    reset(s, r);
    return 0;
}
