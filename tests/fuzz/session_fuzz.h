// The network core and the one session that the session fuzz targets
// (session_control_fuzz, session_datagram_fuzz) play the peer of.
//
// One core with a stand-in engine lives for the fuzzer's whole life; the
// session does not: each input gets a fresh one, made as the engine's
// ready report makes it, and at its end the session is ended and every
// thread of the library is waited for until nothing it made is left (the
// network handle table back at its count before the session, every pipe
// drained). So no stream, id, flag or held message of one input meets the
// next, and an input replays the same way on its own. What the session
// would send goes nowhere.
//
// The peer's bytes on the service stream enter where its transport hands
// them over: the stream-data pipe, as stream id 0, from which the session
// passes them to its service pipe and its control reader, one consumer
// after the other, in order. Its datagrams enter where the engine's peer
// queue hands them over: flowmesh_core_datagrams. Whatever may start work
// on another pipe (a transport built, the service stream's open report) is
// followed by a settle, which drains every pipe, so that it is done before
// the next step is taken and an input runs the same way each time.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/handle.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/sync.h"
#include "core/system.h"
#include "core/tree.h"
#include "flowmesh/access.h"
#include "flowmesh/control.h"
#include "flowmesh/core.h"
#include "flowmesh/interface.h"
#include "flowmesh/peer.h"
#include "flowmesh/service_internal.h"
#include "flowmesh/session_internal.h"
#include "flowmesh/streams.h"
#include "fuzz_core.h"
#include "fuzz_wait.h"

namespace session_fuzz {

inline void require(bool ok)
{
    if (!ok) abort();
}

inline void destroy_engine(CoreHandleTable *, void *, uint64_t) {}
inline uint64_t start_engine(FlowmeshCore *, const FlowmeshConfig *)
{
    return core_handle_create(core_handle_tables[CORE_HANDLES_NETWORK], 16, destroy_engine, nullptr);
}
inline void stop_engine(FlowmeshCore *, void *) {}
inline int drop_sends(uint16_t, const CoreQueueEntry *, uint64_t, void *) { return 0; }

// Requests for streams of the three kinds are answered as the engine's
// services answer theirs.
inline int answer_request(void *, FlowmeshStreamAnswer *answer)
{
    if (answer == nullptr) return 0;
    answer->send_buffer = answer->receive_buffer = 65536;
    answer->frame_rate[0] = 30;
    answer->frame_rate[1] = 1;
    return 1;
}

// The session's name, the node names an identity message may carry (one
// of them on the deny list) and the session key: fixed, so that committed
// seeds stay valid.
inline const CoreName &session_name()
{
    static const CoreName name = core_name_of("session.fuzz");
    return name;
}
inline const CoreName &allowed_node()
{
    static const CoreName name = core_name_of("node.allowed");
    return name;
}
inline const CoreName &denied_node()
{
    static const CoreName name = core_name_of("node.denied");
    return name;
}
inline const FlowmeshKeyBlob &session_key()
{
    static const FlowmeshKeyBlob key = [] {
        FlowmeshKeyBlob k = {};
        k.kind = 1;
        k.length = 16;
        for (int i = 0; i < 16; ++i) k.key[i] = static_cast<uint8_t>(0xA0 + i);
        return k;
    }();
    return key;
}

// Made on the first call, which alone picks how: `start` starts the
// process's runtime (the bare system, or the engine's node for a target
// that runs the engine's peer services on this core), and `stand_in`
// answers the peer's stream requests where no engine service does.
inline FlowmeshCore *core(CoreResult (*start)(uint64_t) = core_system_start, bool stand_in = true)
{
    static FlowmeshCore *made = [&] {
        require(start(0) == CORE_OK);
        fuzz_core::create(45000);
        static const FlowmeshEngineOps ops = {start_engine, stop_engine, nullptr, nullptr, nullptr};
        flowmesh_core_set_engine_ops(&ops);
        flowmesh_sessions_test_set_send(drop_sends);
        FlowmeshCore *c = flowmesh_core_acquire();
        require(c != nullptr);
        FlowmeshCallbacks request = {answer_request, {0, 0}};
        require(!stand_in || flowmesh_register_callbacks(c->events, FLOWMESH_EVENTS_STREAM_REQUEST, &request) != 0);
        require(flowmesh_set_state(FLOWMESH_NETWORK_STARTED) == CORE_OK);
        require(flowmesh_block_node(&denied_node()) == CORE_OK);
        return c;  // the reference is kept for the process's life
    }();
    return made;
}

// Objects of the network handle table: the session's stream manager and
// every transport are among them, and leave it only once freed.
inline uint32_t network_objects(uint64_t *pending)
{
    CoreHandleTable *t = core_handle_tables[CORE_HANDLES_NETWORK];
    CoreLockGuard guard(&t->lock);
    *pending = t->pending_frees;
    return t->records->count;
}

// Waits until `done` holds. The bound stays under the minute the test
// command allows one input, and well over what a close takes on a starved
// machine.
template <typename Done>
void wait_until(Done done)
{
    require(fuzz_wait_until(done, 45000));
}

// No item left in the store, deleted ones included.
inline bool store_empty(CoreStore *store)
{
    core_store_lock(store);
    const uint32_t items = store->items;
    core_store_unlock(store);
    return items == 0;
}

inline uint64_t sessions_freed(FlowmeshCore *c)
{
    CoreStoreStats stats = {};
    core_store_stats(c->sessions, &stats);
    return stats.items_freed;
}

inline bool pipes_idle(FlowmeshCore *c)
{
    for (uint32_t i : {FLOWMESH_PIPE_PEER, FLOWMESH_PIPE_TRANSPORT, FLOWMESH_PIPE_STREAM_DATA,
                       FLOWMESH_PIPE_SERVICE_DATA})
        if (core_queue_count(c->pipes[i]->queue) != 0) return false;
    return true;
}

// Runs `fn` on the live session; false without one.
template <typename Fn>
bool with_session(FlowmeshCore *c, Fn fn)
{
    const CoreStoreRef<FlowmeshSession> s = flowmesh_session_find(c, &session_name());
    if (!s) return false;
    fn(s.get());
    return true;
}

// Until every pipe is drained and the session's control reader has handled
// what it was given.
inline void settle(FlowmeshCore *c)
{
    wait_until([&] {
        if (!pipes_idle(c)) return false;
        bool reader_idle = true;
        with_session(c, [&](FlowmeshSession *s) { reader_idle = core_queue_count(s->reader->queue) == 0; });
        return reader_idle && pipes_idle(c);
    });
}

// The session of one input. key_role 1: the peer made the session key, so
// this node accepts the service stream and uses the stream keys the peer's
// open requests carry; 0: the other way round.
class Session {
public:
    explicit Session(uint32_t key_role) : core_(session_fuzz::core())
    {
        uint64_t pending = 0;
        objects_ = network_objects(&pending);
        freed_ = sessions_freed(core_);
        FlowmeshPeerReadyRecord r = {};
        r.peer.identity = session_name();
        core_name_format(&r.peer.user_id, "user.fuzz");
        r.peer.address = 0x0300007F;
        r.peer.port = 0x1127;
        r.key = session_key();
        const CoreName reporter = core_name_of("instance");
        require(flowmesh_core_peer_report(core_->handle, &reporter, FLOWMESH_PEER_READY, key_role, &r, sizeof(r)) ==
                0);
        settle();
        require(with_session(core_, [](FlowmeshSession *) {}));
    }

    // Ended as a stop ends it, then waited for until its transports are
    // freed and the pipes hold nothing of it. Its streams go first: a
    // store destroyed with items in it polls for their reclaim in steps of
    // 5 to 20 ms, which would make each input cost that much.
    ~Session()
    {
        with_session(core_, [](FlowmeshSession *s) {
            core_store_clear(s->streams);
            CoreHandleRef<FlowmeshStreamManager> manager(core_handle_tables[CORE_HANDLES_NETWORK], s->manager);
            wait_until([&] {
                if (!store_empty(s->streams)) return false;
                return !manager || (store_empty(manager->tables[0]) && store_empty(manager->tables[1]));
            });
        });
        core_store_remove(core_->sessions, session_name().key);
        wait_until([&] {
            uint64_t pending = 0;
            // Freed, not only unlinked: its destructor has run to the end.
            return sessions_freed(core_) > freed_ && network_objects(&pending) == objects_ && pending == 0 &&
                   pipes_idle(core_);
        });
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    FlowmeshCore *core() const { return core_; }

    // The peer's service-stream bytes, handed over as its transport does,
    // in pieces of `piece` bytes (0: at once). Once the stream may be
    // unreadable (`unreadable`), each piece is settled before the next: the
    // session then ends on the reader's thread while the service pipe's
    // thread goes on with the next pieces, and which of the two comes first
    // is the scheduler's choice.
    void service_bytes(const uint8_t *data, size_t size, size_t piece, bool unreadable) const
    {
        if (piece == 0) piece = size;
        for (size_t at = 0; at < size; at += piece) {
            const size_t n = piece < size - at ? piece : size - at;
            const CoreIoVec vec = {n, data + at};
            require(core_queue_post(core_->pipes[FLOWMESH_PIPE_STREAM_DATA]->queue, &session_name(), 0, 0, &vec, 1) ==
                    0);
            if (unreadable) settle();
        }
    }

    void settle() const { session_fuzz::settle(core_); }

    // A control message as the peer's encoder writes it.
    void control(const FlowmeshControlMessage &m, size_t piece, bool unreadable = false) const
    {
        CoreChannelConfig cc = {};
        CoreChannel *writer = core_channel_create(&cc);
        require(writer != nullptr);
        if (flowmesh_control_send(writer, &session_name(), &m) == CORE_OK) {
            CoreQueueRecord *sent = core_queue_pop(writer->queue);
            require(sent != nullptr);
            const CoreQueueEntry wire = core_queue_record_entry(sent);
            service_bytes(static_cast<const uint8_t *>(wire.data), wire.length, piece, unreadable);
            core_queue_record_free(writer->queue, &sent);
            // A close ends the session on the reader's thread, while the
            // stream-data pipe's thread would hand the next pieces over:
            // they would find the session there or gone by the scheduler's
            // choice. So they wait until the pipes are drained and the
            // session is gone (or, on a stream raw bytes made unreadable,
            // where the close may be read as part of something else, until
            // its reader has handled all it was given).
            if (m.code == FLOWMESH_CTL_CLOSE) settle();
        }
        core_channel_destroy(&writer);
    }

    // The service stream's transport reports itself open, as it does once
    // its handshake is through: the session sends its hello.
    void service_open() const
    {
        settle();  // the hello comes after what the peer sent before it
        require(core_queue_post(core_->pipes[FLOWMESH_PIPE_TRANSPORT]->queue, &session_name(), 0,
                                FLOWMESH_TRANSPORT_OPEN, nullptr, 0) == 0);
        settle();
    }

private:
    FlowmeshCore *core_;
    uint32_t objects_ = 0;
    uint64_t freed_ = 0;
};

}  // namespace session_fuzz
