// A known peer's datagrams from the socket on: real UDP datagrams sent to
// the data sockets of an adapter instance on loopback, read by its receive
// threads (take_batch), piled in its ring, routed by its dispatcher
// (dispatch_ring) to the peer's run, handed to the datagram callback either
// at once (deliver_inline, a short run) or through the peer's queue
// (peer_queue_consumer, a long one), and from the engine's callback
// (core_datagram) into the session's routing and its streams.
//
// One core runs for the fuzzer's whole life with the real engine on one
// loopback adapter; what the session sends goes nowhere. Each input gets
// the peer a key receiver's handshake ends with (in the instance's peer
// store, its session key fixed, reported ready), and with it a fresh
// session; at its end the session is ended as a stop ends it, which drops
// the peer, and every thread is waited for until nothing either of them
// made is left. The fuzzer plays the peer (peer_datagrams.h) and a
// stranger at another address. A batch is held in the ring until every
// datagram of it has been read, then let go at once: so a batch is routed
// in one pass whatever the scheduler does, and an input runs the same way
// each time. Input: steps of one code byte and its fields:
//   0 mod 6: the peer opens stream slot s (a byte, mod 8) of the kind a
//            byte gives (1 + byte mod 3: paced, media-rate, reliable);
//   1 mod 6: a datagram the peer seals (peer_datagrams.h);
//   2 mod 6: raw bytes from the peer, a u16's length (mod 1505: past
//            1440 the receive thread finds it cut, and drops it);
//   3 mod 6: raw bytes from the stranger, read the same way;
//   4 mod 6: a copy of the batch's datagram at a byte's index (mod its
//            size), from the same sender;
//   5 mod 6: the batch so far is sent (at most 256 datagrams).
// Integers are big-endian; what is left at the end goes as a last batch.
// Besides surviving, every datagram the instance kept must be routed,
// counted unrouted or counted dropped.
//
// Does not replay: the network library's pipes, timers and handle trees run
// on threads of their own, and what they reach within an input, and leave
// for the next, is the scheduler's choice; two runs over the same seeds
// differ there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/system.h"
#include "flowmesh/core.h"
#include "flowmesh/engine.h"
#include "flowmesh/instance.h"
#include "flowmesh/peer.h"
#include "fuzz_flags.h"
#include "fuzz_reader.h"
#include "loopback_engine.h"
#include "peer_datagrams.h"
#include "session_fuzz.h"

namespace {

using fuzz_input::Reader;
using peer_datagrams::Slot;
using session_fuzz::require;

// 127.0.0.<n>: the instance, the peer and the stranger. The peer and the
// stranger send from ports of their own, fixed for the process.
constexpr uint8_t kInstanceHost = 40;
constexpr uint8_t kPeerHost = 41;
constexpr uint8_t kStrangerHost = 42;
// Well within the ring (1024 slots), so that a held batch is never cut.
constexpr size_t kBatchMost = 256;
constexpr size_t kRawMost = FLOWMESH_DATAGRAM_MAX + 64;

struct Sender {
    int fd;
    CoreUdpAddr address;
};

Sender sender_on(uint8_t host)
{
    Sender s = {socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), {}};
    require(s.fd >= 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback_engine::loopback(host);
    require(bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0);
    socklen_t length = sizeof(a);
    require(getsockname(s.fd, reinterpret_cast<sockaddr *>(&a), &length) == 0);
    s.address = {a.sin_addr.s_addr, a.sin_port};
    return s;
}

struct World {
    FlowmeshCore *core;
    FlowmeshAdapterInstance *instance;
    sockaddr_in data;  // the instance's data sockets
    Sender peer;
    Sender stranger;
};

// The core on its loopback adapter. Its discovery ports depend on the
// process, so that runs side by side do not take each other's.
const World &world()
{
    static const World made = [] {
        World w = {};
        require(core_system_start(0) == CORE_OK);
        FlowmeshConfig config = {};
        config.base_port = static_cast<uint16_t>(36000 + (getpid() % 400) * 8);
        config.adapter_index = -1;
        config.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_MODE_LAN | FLOWMESH_FIXED_ADAPTERS;
        config.key_options = FLOWMESH_KEYS_128 | FLOWMESH_KEYS_256;
        config.announce_mode = 1;
        core_name_format(&config.system_name, "ring.system");
        core_name_format(&config.user_id, "ring.user");
        core_name_format(&config.node_id, "ring.node");
        CoreNetAdapter &lo = config.adapters[0];
        lo.flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LOOPBACK | CORE_ADAPTER_LAN;
        lo.address = {loopback_engine::loopback(kInstanceHost), 0};
        lo.mask = {htonl(0xFF000000u), 0};
        lo.broadcast = loopback_engine::loopback(1);
        snprintf(lo.id, sizeof(lo.id), "6C6F%02X", kInstanceHost);
        snprintf(lo.description, sizeof(lo.description), "lo");
        require(flowmesh_core_create(&config) == CORE_OK);
        flowmesh_sessions_test_set_send(session_fuzz::drop_sends);
        w.core = flowmesh_core_acquire();  // kept for the process's life
        require(w.core != nullptr);
        FlowmeshCallbacks request = {session_fuzz::answer_request, {0, 0}};
        require(flowmesh_register_callbacks(w.core->events, FLOWMESH_EVENTS_STREAM_REQUEST, &request) != 0);
        require(flowmesh_set_state(FLOWMESH_NETWORK_STARTED) == CORE_OK);
        // The engine and its one instance, held for the process's life.
        auto *engine = static_cast<FlowmeshEngine *>(
            core_handle_acquire(core_handle_tables[CORE_HANDLES_NETWORK], w.core->engine.load()));
        require(engine != nullptr);
        CoreStoreItem *item = core_store_first(engine->instances);
        w.instance = flowmesh_engine_instance_of(item);
        require(w.instance != nullptr);
        core_store_unref(engine->instances);
        w.data = {};
        w.data.sin_family = AF_INET;
        w.data.sin_addr.s_addr = w.instance->adapter.address.address;
        w.data.sin_port = w.instance->adapter.address.port;
        w.peer = sender_on(kPeerHost);
        w.stranger = sender_on(kStrangerHost);
        // Batches wait in the ring until they are let go.
        flowmesh_instance_test_hold_dispatch(w.instance, true);
        return w;
    }();
    return made;
}

// Every record the instance kept since `before` is accounted for: routed
// (to the callback or the peer's queue), unrouted, or dropped.
uint64_t kept_since(const FlowmeshInstanceCounters &now, const FlowmeshInstanceCounters &before)
{
    return (now.received - before.received) - (now.dropped_oversized - before.dropped_oversized) -
           (now.dropped_empty - before.dropped_empty) - (now.dropped_ring_full - before.dropped_ring_full);
}

uint64_t settled_since(const FlowmeshInstanceCounters &now, const FlowmeshInstanceCounters &before)
{
    return (now.routed - before.routed) + (now.unrouted - before.unrouted) +
           (now.dropped_queue - before.dropped_queue);
}

bool peer_queue_idle(const World &w)
{
    const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(w.instance, &w.peer.address);
    return !peer || core_queue_count(peer->queue) == 0;
}

struct Datagram {
    bool from_peer;
    std::vector<uint8_t> bytes;
};

// Sends the batch, waits until the receive threads have put all of it in
// the ring, lets the dispatcher route it in one pass, and waits until
// every record is accounted for and whatever it started is done.
void send_batch(const World &w, std::vector<Datagram> *batch)
{
    if (batch->empty()) return;
    const FlowmeshInstanceCounters before = flowmesh_instance_counters(w.instance);
    for (const Datagram &d : *batch) {
        const int fd = d.from_peer ? w.peer.fd : w.stranger.fd;
        require(sendto(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&w.data),
                       sizeof(w.data)) == static_cast<ssize_t>(d.bytes.size()));
    }
    // Loopback queues each datagram on the receiving socket before sendto
    // returns; the receive threads take them from there.
    session_fuzz::wait_until([&] {
        const FlowmeshInstanceCounters now = flowmesh_instance_counters(w.instance);
        return now.received - before.received >= batch->size() &&
               w.instance->ring_count.load() == kept_since(now, before);
    });
    const uint64_t kept = kept_since(flowmesh_instance_counters(w.instance), before);
    flowmesh_instance_test_hold_dispatch(w.instance, false);
    session_fuzz::wait_until([&] {
        return settled_since(flowmesh_instance_counters(w.instance), before) >= kept &&
               core_queue_count(w.instance->dispatch_channel) == 0 && peer_queue_idle(w);
    });
    flowmesh_instance_test_hold_dispatch(w.instance, true);
    require(settled_since(flowmesh_instance_counters(w.instance), before) == kept);
    session_fuzz::settle(w.core);
    batch->clear();
}

// The peer's control message on its service stream, handed over where the
// stream's transport hands over what it received.
void peer_control(const World &w, const FlowmeshControlMessage &m)
{
    CoreChannelConfig cc = {};
    CoreChannel *writer = core_channel_create(&cc);
    require(writer != nullptr);
    if (flowmesh_control_send(writer, &session_fuzz::session_name(), &m) == CORE_OK) {
        CoreQueueRecord *sent = core_queue_pop(writer->queue);
        require(sent != nullptr);
        const CoreQueueEntry wire = core_queue_record_entry(sent);
        const CoreIoVec vec = {wire.length, wire.data};
        require(core_queue_post(w.core->pipes[FLOWMESH_PIPE_STREAM_DATA]->queue, &session_fuzz::session_name(), 0, 0,
                                &vec, 1) == 0);
        core_queue_record_free(writer->queue, &sent);
    }
    core_channel_destroy(&writer);
    session_fuzz::settle(w.core);
}

// The peer and its session for one input.
class KnownPeer {
public:
    explicit KnownPeer(const World &w) : w_(w)
    {
        uint64_t pending = 0;
        objects_ = session_fuzz::network_objects(&pending);
        freed_ = session_fuzz::sessions_freed(w.core);
        // What a key receiver's handshake inserts once the peer's key
        // message opened: the peer with its key, then the ready report.
        FlowmeshPeerInit init = {};
        init.identity = session_fuzz::session_name();
        core_name_format(&init.user_id, "user.fuzz");
        core_name_format(&init.broadcast_identity, "peer.broadcast");
        init.announced = init.data_address = w.peer.address;
        init.key_receiver = 1;
        init.session_key = session_fuzz::session_key();
        CoreStoreRef<FlowmeshPeer> made;
        require(flowmesh_peer_insert(w.instance, &init, &made) == CORE_OK);
        require(flowmesh_peer_report_ready(w.instance, made.get()) == CORE_OK);
        made.reset();
        session_fuzz::settle(w.core);
        require(session_fuzz::with_session(w.core, [](FlowmeshSession *) {}));
    }

    // Ended as a stop ends it: the session goes, and as it is freed it has
    // the engine drop its peer. Its streams go first, for the reason
    // session_fuzz.h gives.
    ~KnownPeer()
    {
        session_fuzz::with_session(w_.core, [](FlowmeshSession *s) {
            core_store_clear(s->streams);
            CoreHandleRef<FlowmeshStreamManager> manager(core_handle_tables[CORE_HANDLES_NETWORK], s->manager);
            session_fuzz::wait_until([&] {
                return session_fuzz::store_empty(s->streams) &&
                       (!manager || (session_fuzz::store_empty(manager->tables[0]) &&
                                     session_fuzz::store_empty(manager->tables[1])));
            });
        });
        core_store_remove(w_.core->sessions, session_fuzz::session_name().key);
        session_fuzz::wait_until([&] {
            uint64_t pending = 0;
            return session_fuzz::sessions_freed(w_.core) > freed_ &&
                   session_fuzz::network_objects(&pending) == objects_ && pending == 0 &&
                   session_fuzz::store_empty(w_.instance->peers) && session_fuzz::pipes_idle(w_.core);
        });
    }

    KnownPeer(const KnownPeer &) = delete;
    KnownPeer &operator=(const KnownPeer &) = delete;

private:
    const World &w_;
    uint32_t objects_ = 0;
    uint64_t freed_ = 0;
};

void open_slot(const World &w, Slot *slots, uint32_t slot, uint32_t kind)
{
    peer_control(w, peer_datagrams::open_request(peer_datagrams::keys(session_fuzz::session_key()), slot, kind));
    session_fuzz::with_session(w.core, [&](FlowmeshSession *s) { peer_datagrams::note_opened(s, slots, slot, kind); });
}

// ---- seeds ----

struct SeedWriter {
    std::vector<uint8_t> bytes;

    void u8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v);
    }
    void open(uint32_t slot, uint32_t kind)
    {
        u8(0);
        u8(slot);
        u8(kind - 1);
    }
    // A datagram sealed for slot `target` with a payload of `length`
    // bytes of `fill`.
    void sealed(uint32_t target, uint32_t flags, uint32_t sequence, const std::vector<uint8_t> &specific,
                uint32_t length, uint8_t fill)
    {
        u8(1);
        u8(target);
        u16(flags);
        u16(0x8000 | 0x1234);
        u32(sequence);
        for (size_t i = 0; i < FLOWMESH_HDR_SPECIFIC_SIZE; ++i) u8(i < specific.size() ? specific[i] : 0);
        u16(length);
        for (uint32_t i = 0; i < length; ++i) u8(fill);
    }
    void raw(uint32_t code, uint32_t length, uint8_t fill)
    {
        u8(code);
        u16(length);
        for (uint32_t i = 0; i < length; ++i) u8(fill);
    }
    void copy(uint32_t index)
    {
        u8(4);
        u8(index);
    }
    void send() { u8(5); }

    void write(const std::string &folder, const char *name) const
    {
        const std::string path = folder + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        require(f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0);
    }
};

void write_seeds(const std::string &folder)
{
    {
        // A paced message in one datagram, sent twice in its batch and
        // once more in the next: a short run, handed over at once.
        SeedWriter s;
        s.open(0, FLOWMESH_STREAM_PACED);
        s.sealed(0, 0, 1, {0, 1, 0, 0, 0, 1}, 96, 'p');
        s.copy(0);
        s.send();
        s.copy(0);
        s.write(folder, "paced_copies");
    }
    {
        // Forty media-rate chunks of one frame, past the run the dispatch
        // step hands over itself: they go through the peer's queue.
        SeedWriter s;
        s.open(1, FLOWMESH_STREAM_MEDIA);
        for (uint32_t i = 0; i < 40; ++i) s.sealed(1, 0, i + 1, {0, 0, 0, 1, 0, 40, 0, static_cast<uint8_t>(i)}, 64, 'm');
        s.send();
        s.write(folder, "media_long_run");
    }
    {
        // The stranger's noise beside the peer's reliable handshake, an
        // empty datagram, one cut by the receive thread, and forged bytes
        // from the peer's own address.
        SeedWriter s;
        s.open(2, FLOWMESH_STREAM_RELIABLE);
        s.raw(3, 48, 's');
        s.sealed(2, FLOWMESH_RELIABLE_SYN, 1, {0, 0, 0x10, 0}, 0, 0);
        s.raw(2, 0, 0);
        s.raw(2, FLOWMESH_DATAGRAM_MAX + 8, 'x');
        s.raw(2, 64, 'f');
        s.raw(3, 64, 't');
        s.send();
        s.sealed(8, FLOWMESH_RELIABLE_SYN, 1, {}, 0, 0);
        s.write(folder, "reliable_stranger_forged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_flags::engine_defaults(argc, argv);
    fuzz_flags::write_seeds_if_asked("INSTANCE_RING_FUZZ_SEEDS", write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const World &w = world();
    const peer_datagrams::Keys &k = peer_datagrams::keys(session_fuzz::session_key());
    const KnownPeer peer(w);
    Slot slots[peer_datagrams::kSlots];
    std::vector<Datagram> batch;
    Reader in{data, size};
    uint8_t wire[FLOWMESH_DATAGRAM_MAX];
    while (in.more()) {
        const uint32_t code = in.take(1) % 6;
        if (code == 5 || batch.size() == kBatchMost) send_batch(w, &batch);
        switch (code) {
        case 0: {
            const uint32_t slot = in.take(1) % peer_datagrams::kSlots;
            open_slot(w, slots, slot, 1 + in.take(1) % 3);
            break;
        }
        case 1: {
            const uint64_t length = peer_datagrams::read_sealed(k, slots, in, wire);
            batch.push_back({true, std::vector<uint8_t>(wire, wire + length)});
            break;
        }
        case 2:
        case 3: {
            const size_t length = in.take(2) % (kRawMost + 1);
            const size_t n = length < in.size - in.at ? length : in.size - in.at;
            batch.push_back({code == 2, std::vector<uint8_t>(in.data + in.at, in.data + in.at + n)});
            in.at += n;
            break;
        }
        case 4: {
            const uint32_t index = in.take(1);
            if (!batch.empty()) {
                const Datagram copy = batch[index % batch.size()];
                batch.push_back(copy);
            }
            break;
        }
        default: break;
        }
    }
    send_batch(w, &batch);
    return 0;
}
