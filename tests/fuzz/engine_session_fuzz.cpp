// A peer's session as the engine's peer services follow it: the control
// messages the peer sends on a real session's service stream (session_fuzz.h)
// go through the session's reader and handler, and what the session makes of
// them reaches the binding, receive and send services on the network
// library's events: the session's up and down (their on_session), the
// peer's stream open requests (their on_stream_request, the receive
// service's admission), and the streams' open and close reports (their
// on_stream_state, the binding stream's receiver). Beside the peer, the
// engine does what its connection control does for a binding with that
// peer: the commands on the command topic (receive open and close, send
// streams added and removed, the binding messages) and the negotiation's
// tables on the node service; and the user may block the peer while its
// session lives (the deny list's match against the session).
//
// The core, the engine's node and the three services live for the
// fuzzer's whole life; each input gets a fresh session, and when it ends
// the services' entries of it are gone, their offers, answers and profiles
// emptied and the peer unblocked, so no input meets another's state. After
// every step the harness waits until the session's pipes, its reader, the
// library's event pipe, the command topic and the binding service's queue
// have handled all they were given, so an input runs the same way each
// time.
//
// Input: one set-up byte (bit 0: the key role, 1 when the peer made the
// session key), then steps of one code byte (mod 10) and its fields:
//   0: the peer asks to open a stream: u16 stream id, a byte picking the
//      stream name (of eight), u32 class word, u8 stream kind, u8 key kind;
//   1: the peer answers an open of this node's: u16 this node's stream id,
//      u16 the peer's id, u8 key kind;
//   2: the peer's identity: a byte picks the node (0 mod 3: one on the deny
//      list, else the peer's own);
//   3: the hellos: the peer's established message (its argument byte),
//      and the service stream opens, so that this node sends its own;
//   4: the peer closes the session;
//   5: a stream's transport reports: a byte picks the stream (its id less
//      the first stream id; 255: the service stream), a byte the report
//      (open, closing, closed, drained);
//   6: a command of the connection control: a byte picks it (receive open,
//      receive close, send streams add, send streams remove, bind request,
//      bind accept, unbind, broadcast open), a byte the channel (of two),
//      one the bind sequence (of two);
//   7: a table on the node service: a byte picks it (offer, answer, stream
//      update, send profile), the channel and sequence bytes as above, then
//      a byte's count (mod 4) of records, each a byte picking the stream
//      name and u32 media flags;
//   8: the user blocks the peer: a byte picks by its node, its address or
//      its endpoint;
//   9: the peer's value (u32), which the binding service reads as the
//      peer's protocol version.
// Integers are big-endian.
//
// The seeds are written by the target itself: run it with
// ENGINE_SESSION_FUZZ_SEEDS=<folder>.
//
// Does not replay: its inputs are handled on the engine's executors, whose
// workers, timers and task trees take paths the scheduler picks; two runs
// over the same seeds differ there.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "core/notify.h"
#include "core/topic.h"
#include "engine/binding.h"
#include "engine/capability.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/node.h"
#include "engine/peer_streams.h"
#include "engine/profile_request.h"
#include "engine/receive.h"
#include "engine/records.h"
#include "engine/send.h"
#include "flowmesh/access.h"
#include "flowmesh/interface_internal.h"
#include "flowmesh/streams.h"
#include "binding_fuzz.h"
#include "fuzz_flags.h"
#include "fuzz_reader.h"
#include "session_fuzz.h"

namespace {

using fuzz_input::Reader;
using session_fuzz::require;

const char *const kStreams[8] = {"p2p.bnd.strm",          "stream.40000000", "stream.00000000", "stream.40000001",
                                 "split.stream.40000000", "p2p.svc.strm",    "fuzz.stream",     ""};
const char *const kChannels[2] = {"p2p.bnd.00000000.chnl", "p2m.bnd.00000003.chnl"};
const char *const kSequences[2] = {"bnd.seq.0000000000000001", "bnd.seq.0000000000000002"};

// The engine on the control service: it takes what the services tell it.
CoreResult stand_in_engine(uint32_t code, const void *, uint64_t, void *, uint64_t *, void **)
{
    return code >= ENGINE_CTL_VERSION_MISMATCH && code <= ENGINE_CTL_PEER_UNBIND ? CORE_OK : CORE_NOT_MINE;
}

// Counts the commands delivered: subscribed after the services, on the
// topic's one consumer it sees each command once they have handled it.
std::atomic<uint64_t> g_delivered{0};
uint64_t g_posted = 0;

CoreResult count_command(const CoreQueueEntry *, void **)
{
    g_delivered.fetch_add(1);
    return CORE_OK;
}

struct Services {
    FlowmeshCore *core;
    EngineBindingService *binding;
    EngineReceiveService *receive;
    EngineSendService *send;
};

Services &services()
{
    static Services made = [] {
        Services s = {};
        s.core = session_fuzz::core(engine_node_start, false);
        // The capability whose answer table the receive service admits the
        // peer's streams by; the negotiation's tables (step 7) fill it.
        EngineConfig config;
        memset(&config, 0, sizeof(config));
        config.p2pClass = 1;
        config.videoSizeClass = 2;
        config.p2pChannelCount = 1;
        config.p2mChannelCount = 4;
        config.audioSink.slotParam = config.videoSink.slotParam = 2;
        require(engine_capability_create(&config) == CORE_OK);
        s.binding = binding_fuzz::create_service(stand_in_engine);
        s.receive = engine_receive_service_create(2, 2);
        s.send = engine_send_service_create(ENGINE_ROLE_REQUESTER | ENGINE_ROLE_ANSWERER);
        require(s.receive != nullptr && s.send != nullptr);
        const CoreName topic = core_name_of(ENGINE_COMMAND_TOPIC);
        const CoreTopicSubscription counter = {count_command, {nullptr, nullptr}};
        require(core_topic_subscribe(&topic, &counter) != 0);
        return s;
    }();
    return made;
}

uint32_t live(CoreStore *store)
{
    core_store_lock(store);
    const uint32_t n = store->live;
    core_store_unlock(store);
    return n;
}

// The engine's receivers and senders: a service's entry gives back those
// it holds when its store destroys it, on the store's executor.
uint32_t stream_objects(uint64_t *pending)
{
    CoreHandleTable *t = engine_peer_streams_table();
    CoreLockGuard guard(&t->lock);
    *pending = t->pending_frees;
    return t->records->count;
}

// No item deleted and still waiting for its reclaim, whose destroy (a
// receiver or sender given back, a stream closed) would run later on a
// store's executor.
bool reclaimed(CoreStore *store)
{
    core_store_lock(store);
    const bool done = store->items == store->live;
    core_store_unlock(store);
    return done;
}

// The services' stores and their sessions' stream stores reclaimed, and
// every receiver and sender given back freed.
bool services_reclaimed(const Services &s)
{
    bool done = reclaimed(s.binding->peers) && reclaimed(s.receive->sessions) && reclaimed(s.send->sessions);
    core_store_for_each<EngineReceiveSession>(s.receive->sessions,
                                              [&](EngineReceiveSession *e) { done = done && reclaimed(e->streams); });
    core_store_for_each<EngineSendSession>(s.send->sessions,
                                           [&](EngineSendSession *e) { done = done && reclaimed(e->senders); });
    if (!done) return false;
    uint64_t pending = 0;
    stream_objects(&pending);
    return pending == 0;
}

bool idle_once(const Services &s)
{
    if (!services_reclaimed(s)) return false;
    if (g_delivered.load() != g_posted) return false;
    {
        std::lock_guard<std::mutex> guard(s.binding->queueLock);
        if (core_queue_count(s.binding->queue) != 0) return false;
    }
    if (core_queue_count(s.core->events->pipe->queue) != 0) return false;
    if (!session_fuzz::pipes_idle(s.core)) return false;
    bool reader_idle = true;
    session_fuzz::with_session(s.core, [&](FlowmeshSession *f) { reader_idle = core_queue_count(f->reader->queue) == 0; });
    return reader_idle;
}

// Until everything the step started has been handled and what it ended
// is freed: what one stage hands on may start work in another, so every
// stage must be found idle twice running.
void settle(const Services &s)
{
    require(fuzz_wait_until([&] { return idle_once(s) && idle_once(s); }, 45000));
}

void command(uint32_t code, const void *data, uint64_t length)
{
    require(engine_post_command(code, data, length) != 0);
    ++g_posted;
}

EngineMediaDesc desc_of(Reader &in)
{
    EngineMediaDesc d;
    memset(&d, 0, sizeof(d));
    const CoreName channel = core_name_of(kChannels[in.take(1) % 2]);
    const CoreName sequence = core_name_of(kSequences[in.take(1) % 2]);
    engine_media_desc_make(&d, &channel, &session_fuzz::allowed_node(), &session_fuzz::session_name(), &sequence);
    return d;
}

void engine_command(Reader &in)
{
    const uint32_t pick = in.take(1) % 8;
    const EngineMediaDesc d = desc_of(in);
    if (pick < 2) {
        EngineReceiveRecord r;
        memset(&r, 0, sizeof(r));
        r.channel = d.channel;
        r.peerNode = d.peerNode;
        r.bindSequence = d.bindSequence;
        command(pick == 0 ? ENGINE_CMD_RECEIVE_OPEN : ENGINE_CMD_RECEIVE_CLOSE, &r, sizeof(r));
        return;
    }
    if (pick < 4) {
        command(pick == 2 ? ENGINE_CMD_SEND_STREAM_ADD : ENGINE_CMD_SEND_STREAM_REMOVE, &d, sizeof(d));
        return;
    }
    static const uint32_t kMessages[4] = {ENGINE_MSG_BIND_REQUEST, ENGINE_MSG_BIND_ACCEPT, ENGINE_MSG_UNBIND,
                                          ENGINE_MSG_BROADCAST_OPEN};
    EngineBindRecord b;
    memset(&b, 0, sizeof(b));
    b.kind = pick % 2 == 0 ? ENGINE_BIND_KIND_REQUESTER : ENGINE_BIND_KIND_ANSWERER;
    b.desc = d;
    snprintf(b.sourceName, sizeof(b.sourceName), "fuzz screen");
    command(kMessages[pick - 4], &b, sizeof(b));
}

void node_service(Reader &in)
{
    const uint32_t pick = in.take(1) % 4;
    EngineMediaDesc d = desc_of(in);
    const uint64_t count = in.take(1) % 4;
    std::vector<uint8_t> table(engine_stream_table_size(count), 0);
    auto *t = reinterpret_cast<EngineStreamTable *>(table.data());
    t->count = count;
    EngineProfileRequest profile;
    memset(&profile, 0, sizeof(profile));
    for (uint64_t i = 0; i < count; ++i) {
        EngineStreamRecord &r = t->records[i];
        r.channel = d.channel;
        core_name_format(&r.slot, "slot.%08llX", static_cast<unsigned long long>(i));
        r.streamName = core_name_of(kStreams[in.take(1) % 8]);
        r.roleWord = ENGINE_ROLE_ANSWERER;
        r.mediaFlags = in.take(4);
        engine_props_init(&r.props);
        profile.streamName = r.streamName;
        profile.mediaFlags = r.mediaFlags;
    }
    const CoreName service = core_name_of(ENGINE_NODE_SERVICE);
    uint64_t out_len = sizeof(d);
    if (pick == 3) {
        // The send service's profile of the last record's stream, as the
        // connection control hands it over for the binding.
        profile.queueStart = profile.queueDepth = 30;
        profile.byteRate = 1 << 20;
        profile.chunkSize = 1 << 16;
        profile.minFrameRate[0] = profile.frameRate[0] = 30;
        profile.minFrameRate[1] = profile.frameRate[1] = 1;
        profile.roleWord = FLOWMESH_STREAM_MEDIA;
        core_notify(&service, ENGINE_SVC_SEND_PROFILE, &profile, sizeof(profile), &d, &out_len);
        return;
    }
    // The negotiation keeps its offer and answer in the capability before
    // it publishes them.
    if (pick < 2)
        require(engine_capability_table_replace(engine_capability_current(),
                                                pick == 0 ? ENGINE_CAPABILITY_OFFER : ENGINE_CAPABILITY_ANSWER,
                                                t) == CORE_OK);
    static const uint32_t kCodes[3] = {ENGINE_SVC_SET_OFFER, ENGINE_SVC_SET_ANSWER, ENGINE_SVC_UPDATE_STREAMS};
    core_notify(&service, kCodes[pick], table.data(), table.size(), &d, &out_len);
}

// A stream's transport reports on the transport pipe, as the library's
// transports do.
void transport_report(const session_fuzz::Session &session, Reader &in)
{
    // Streams get ids from FLOWMESH_STREAM_FIRST_ID on, in the order they
    // are made; the last byte value names the service stream.
    const uint32_t pick = in.take(1);
    const uint16_t id = static_cast<uint16_t>(pick == 0xFF ? 0 : FLOWMESH_STREAM_FIRST_ID + pick);
    static const uint32_t kReports[4] = {FLOWMESH_TRANSPORT_OPEN, FLOWMESH_TRANSPORT_CLOSING, FLOWMESH_TRANSPORT_CLOSED,
                                         FLOWMESH_TRANSPORT_DRAINED};
    const uint32_t report = kReports[in.take(1) % 4];
    require(core_queue_post(session.core()->pipes[FLOWMESH_PIPE_TRANSPORT]->queue, &session_fuzz::session_name(), id,
                            report, nullptr, 0) == 0);
}

const CoreUdpAddr kPeerAddress = {0x0300007F, 0x1127};

void block(Reader &in, bool blocked[3])
{
    const uint32_t pick = in.take(1) % 3;
    blocked[pick] = true;
    if (pick == 0)
        flowmesh_block_node(&session_fuzz::allowed_node());
    else if (pick == 1)
        flowmesh_block_address(&kPeerAddress);
    else
        flowmesh_block_endpoint(&kPeerAddress);
}

void unblock(const bool blocked[3])
{
    if (blocked[0]) flowmesh_unblock_node(&session_fuzz::allowed_node());
    if (blocked[1]) flowmesh_unblock_address(&kPeerAddress);
    if (blocked[2]) flowmesh_unblock_endpoint(&kPeerAddress);
}

// What the input left in the services: their entries of the session (gone
// with its down event), the binding's offers and answers, the send
// service's profiles and binding role, the negotiation's tables; and the
// receivers and senders the entries held, freed.
void clear(const Services &s, uint32_t objects)
{
    require(fuzz_wait_until(
        [&] {
            uint64_t pending = 0;
            return idle_once(s) && live(s.binding->peers) == 0 && live(s.receive->sessions) == 0 &&
                   live(s.send->sessions) == 0 && stream_objects(&pending) == objects && idle_once(s);
        },
        45000));
    binding_fuzz::empty_store(s.binding->offers);
    binding_fuzz::empty_store(s.binding->answers);
    binding_fuzz::empty_store(s.send->profiles);
    EngineStreamTable *none = engine_stream_table_alloc(0);
    require(none != nullptr);
    for (int which : {ENGINE_CAPABILITY_OFFER, ENGINE_CAPABILITY_ANSWER})
        require(engine_capability_table_replace(engine_capability_current(), which, none) == CORE_OK);
    engine_stream_table_free(&none);
    s.send->bindingRole.store(0);
}

void run(const uint8_t *data, size_t size)
{
    const Services &s = services();
    bool blocked[3] = {false, false, false};
    uint64_t pending = 0;
    const uint32_t objects = stream_objects(&pending);
    {
        const session_fuzz::Session session(data[0] & 1);
        Reader in{data + 1, size - 1};
        uint8_t key[32];
        for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
        while (in.more()) {
            const uint32_t code = in.take(1) % 10;
            FlowmeshControlMessage m = {};
            m.sequence = 1;
            switch (code) {
            case 0:
                m.code = FLOWMESH_CTL_OPEN_STREAM;
                m.stream_id = static_cast<uint16_t>(in.take(2));
                {
                    const CoreName name = core_name_of(kStreams[in.take(1) % 8]);
                    memcpy(m.stream_name, name.key, sizeof(m.stream_name));
                }
                m.class_word = in.take(4);
                m.kind = in.take(1);
                m.key_kind = in.take(1) % 3;
                m.key_length = flowmesh_control_key_length(m.key_kind);
                m.key = key;
                session.control(m, 0);
                break;
            case 1:
                m.code = FLOWMESH_CTL_OPEN_STREAM_REPLY;
                m.stream_id = static_cast<uint16_t>(in.take(2));
                m.opener_id = static_cast<uint16_t>(in.take(2));
                m.key_kind = in.take(1) % 3;
                m.key_length = flowmesh_control_key_length(m.key_kind);
                m.key = key;
                session.control(m, 0);
                break;
            case 2:
                m.code = FLOWMESH_CTL_IDENTITY;
                memcpy(m.node_id,
                       (in.take(1) % 3 == 0 ? session_fuzz::denied_node() : session_fuzz::allowed_node()).key,
                       sizeof(m.node_id));
                session.control(m, 0);
                break;
            case 3:
                m.code = FLOWMESH_CTL_ESTABLISHED;
                m.argument = in.take(1);
                session.control(m, 0);
                session.service_open();
                break;
            case 4:
                m.code = FLOWMESH_CTL_CLOSE;
                session.control(m, 0);
                break;
            case 5: transport_report(session, in); break;
            case 6: engine_command(in); break;
            case 7: node_service(in); break;
            case 8: block(in, blocked); break;
            default:
                m.code = FLOWMESH_CTL_PEER_VALUE;
                m.peer_value = in.take(4);
                session.control(m, 0);
                break;
            }
            settle(s);
        }
    }
    clear(s, objects);
    unblock(blocked);
}

// ---- seeds ----

struct Seed {
    std::vector<uint8_t> bytes;
    Seed &add(std::initializer_list<uint8_t> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    Seed &u16(uint16_t v) { return add({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
    Seed &u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    // The peer asks for stream `name` (an index of kStreams) of `flags`.
    Seed &open(uint16_t id, uint8_t name, uint32_t flags, uint8_t kind)
    {
        return add({0}).u16(id).add({name}).u32(flags).add({kind, 1});
    }
    Seed &identity() { return add({2, 1}); }
    Seed &up() { return add({3, 0}); }
};

void write_file(const std::string &folder, const char *name, const std::vector<uint8_t> &bytes)
{
    const std::string path = folder + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    require(f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0);
}

void write_seeds(const std::string &folder)
{
    constexpr uint8_t kBind = 0, kVideo = 1, kAudio = 2;
    constexpr uint8_t kReliable = FLOWMESH_STREAM_RELIABLE, kMedia = FLOWMESH_STREAM_MEDIA;
    constexpr uint16_t kFirst = FLOWMESH_STREAM_FIRST_ID;
    {
        // The session comes up and the binding service opens its stream,
        // which the peer asks for too; both open, then the peer closes
        // the session.
        Seed s;
        s.add({1}).identity().add({9}).u32(ENGINE_PROTOCOL_VERSION).up();
        s.open(7, kBind, ENGINE_BINDING_STREAM_FLAGS, kReliable).add({5, 0, 0, 5, 1, 0});
        s.add({4});
        write_file(folder, "up_binding_stream_close", s.bytes);
    }
    {
        // A binding with the peer: the negotiation's answer of a video and
        // an audio stream, the receive service armed for it, the peer's
        // streams asked for, opened and one closing; then the binding
        // closed and a stream asked for after it.
        Seed s;
        s.add({1}).identity().up();
        s.add({7, 1, 0, 0, 2, kVideo}).u32(ENGINE_MEDIA_VIDEO).add({kAudio}).u32(ENGINE_MEDIA_AUDIO);
        s.add({6, 0, 0, 0});
        s.open(9, kVideo, ENGINE_MEDIA_VIDEO, kMedia).open(10, kAudio, ENGINE_MEDIA_AUDIO, kMedia);
        s.add({5, 1, 0, 5, 2, 0, 5, 1, 1});
        s.add({6, 1, 0, 0});
        s.open(11, kVideo, ENGINE_MEDIA_VIDEO, kMedia);
        write_file(folder, "receive_armed_streams", s.bytes);
    }
    {
        // This node sends: the negotiation's offer and the send profile of
        // a video stream, the binding requested and accepted, the send
        // streams added, the peer asking for the stream and answering this
        // node's open of it, the stream open, the streams updated, then
        // removed.
        Seed s;
        s.add({0}).identity().up();
        s.add({7, 0, 0, 0, 1, kVideo}).u32(ENGINE_MEDIA_VIDEO);
        s.add({7, 3, 0, 0, 1, kVideo}).u32(ENGINE_MEDIA_VIDEO);
        s.add({6, 4, 0, 0, 6, 5, 0, 0});
        s.add({6, 2, 0, 0});
        s.open(12, kVideo, ENGINE_MEDIA_VIDEO, kMedia);
        s.add({1}).u16(kFirst + 1).u16(12).add({1});
        s.add({5, 1, 0});
        s.add({7, 2, 0, 0, 1, kVideo}).u32(ENGINE_MEDIA_VIDEO);
        s.add({6, 3, 0, 0, 6, 6, 0, 0});
        write_file(folder, "send_profile_streams", s.bytes);
    }
    // The user blocks the peer by node, by address and by endpoint while
    // its session lives.
    for (uint8_t by = 0; by < 3; ++by) {
        Seed s;
        s.add({1}).identity().up().add({8, by});
        char name[32];
        snprintf(name, sizeof(name), "blocked_by_%u", by);
        write_file(folder, name, s.bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_flags::engine_defaults(argc, argv);
    fuzz_flags::write_seeds_if_asked("ENGINE_SESSION_FUZZ_SEEDS", write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    run(data, size);
    return 0;
}
