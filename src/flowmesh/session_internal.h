// The network library's own side of sessions (flowmesh/session.h is the
// engine's). The core's session store holds FlowmeshSession items keyed by
// the session name (the peer's identity as the engine manager reported it).
// A session owns its service stream "p2p.svc.strm" (id 0, reliable), which
// carries control messages (flowmesh/control.h); a writer channel (control
// messages leave one at a time onto the service stream) and a TLV reader
// channel (received control records are handled one at a time), both as
// tasks of FLOWMESH_SERVICE_EXECUTOR; and a store of FlowmeshSessionStream
// items keyed by stream name, whose transports the session's stream manager
// (flowmesh/streams.h) routes by id.
//
// Four pipes of the core join the status-report pipe here: transport
// reports, peer reports, stream data and service data, each with its own
// consumer thread. Engine-manager callbacks and transport callbacks only
// post to them (apart from the admission checks of peer reports), so no
// network thread ever waits on session work.
//
// Threads: flag words are atomic and every state change is one
// test-and-set, so each event and each close message happens once. Entries
// are used under a reader reference of their store; deletion only marks
// them, and the store's reclaimer runs the destructors once no reference
// remains. Results are CoreResult codes as stated.
//
// The core, the engine manager, the tools and the tests use the first part;
// namespace session_internal at the end is what the two halves of the
// session code (session.cpp: lifecycle, streams and pipes; session_control.cpp:
// control messages) call of each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/handle.h"
#include "core/names.h"
#include "core/queue.h"
#include "core/result.h"
#include "core/store.h"
#include "flowmesh/control.h"
#include "flowmesh/core.h"
#include "flowmesh/interface.h"
#include "flowmesh/session.h"
#include "flowmesh/streams.h"
#include "flowmesh/transport.h"

struct CoreChannel;
struct FlowmeshCore;
struct FlowmeshTlvChannel;
struct FlowmeshTlvRecord;

// FlowmeshSession.flags
enum : uint32_t {
    FLOWMESH_SESSION_UP_POSTED = 0x1,
    FLOWMESH_SESSION_CLOSING = 0x2,      // a close message was sent or received
    FLOWMESH_SESSION_HELLO_SENT = 0x4,   // this node's hello is queued on the service stream
    FLOWMESH_SESSION_PEER_HELLO = 0x8,   // the peer's hello ended (its "established" arrived)
};

// FlowmeshSessionStream.flags
enum : uint32_t {
    FLOWMESH_SSTREAM_ACCEPTED = 0x01,
    FLOWMESH_SSTREAM_OPENED = 0x02,
    FLOWMESH_SSTREAM_ENDED = 0x04,
    FLOWMESH_SSTREAM_CLOSED = 0x08,
    FLOWMESH_SSTREAM_CLOSE_REQUESTED = 0x10,
    FLOWMESH_SSTREAM_HIDDEN = 0x20,
    FLOWMESH_SSTREAM_FINISH_REQUESTED = 0x40,
    FLOWMESH_SSTREAM_OPENED_HERE = 0x80,  // this node sent an open request for it
};

// Streams one session may hold, its service stream and both sides' named
// streams together, before an open request of the peer is refused. The
// most a session could carry is a 32-channel broadcast with an audio and a
// video stream per channel all on one peer (64), the binding, message and
// file streams (3), a rebind whose new pair opens before the old pair's
// close is in (2) and the service stream (1): 70. Eighty leaves room above
// that, and still keeps a peer from making this node build a transport,
// and for a media stream a thread, for every name it cares to send.
#define FLOWMESH_SESSION_STREAMS_MAX 80u

struct FlowmeshSession {
    CoreStoreItem header;  // key and second name: the session name
    std::atomic<uint32_t> flags;
    CoreName name;
    CoreName peer;      // the peer's user id
    CoreName reporter;  // identity of the adapter instance that reported it
    uint32_t peer_address;  // network order
    uint16_t peer_port;     // network order
    uint32_t endpoint_address;
    uint16_t endpoint_port;
    uint32_t key_role;  // 1: this node uses the stream keys the peer makes
    uint64_t core;      // the core's handle
    uint64_t manager;   // stream manager handle
    CoreStore *streams;
    std::atomic<uint64_t> message_counter;
    CoreChannel *writer;
    FlowmeshTlvChannel *reader;
    uint64_t send_progress;  // the writer consumer's alone
    // Held from a stream entry's insertion to its open request or reply
    // being queued, so that on the wire a node's request for a stream
    // always precedes its reply for it.
    std::mutex open_lock;
    FlowmeshKeyBlob session_key;
    uint64_t created_ms;                    // monotonic
    std::atomic<uint64_t> service_open_ms;  // when the service stream opened; 0 before
    // The peer's facts arrive on the reader channel and are read by
    // whichever thread posts a session event.
    std::mutex facts_lock;
    uint32_t peer_value;
    uint32_t peer_mode;  // 1, or 2 when the peer's established message says so
    uint64_t local_stamp;
    uint64_t peer_stamp;
    CoreName peer_node;
    // The peer is up once this node's hello reached it and its services
    // answer at once: their data can come in before the thread that sent
    // the hello has posted the up event, and the services drop data of a
    // session they do not know. Such data waits here (at most
    // FLOWMESH_SESSION_EARLY_MAX messages) and is posted after the up
    // event, under up_lock, which orders the two.
    std::mutex up_lock;
    std::vector<std::vector<uint8_t>> early_data;
};

// Service messages of the peer a session holds back until its up event.
#define FLOWMESH_SESSION_EARLY_MAX 64u

struct FlowmeshSessionStream {
    CoreStoreItem header;  // key: the stream name (random once hidden); second name: the session name
    std::atomic<uint32_t> flags;
    uint16_t stream_id;
    FlowmeshStreamParams params;
    FlowmeshKeyBlob own_key;
    FlowmeshKeyBlob peer_key;  // written on the reader channel before the transport exists
    std::atomic<uint32_t> peer_key_kind;
    CoreName instance;
    uint64_t manager;
    std::atomic<uint64_t> acknowledged;
    std::atomic<uint64_t> delivered;
};

// ---- the core's side (core.cpp and the engine manager call these) ----

// The session store and the four session pipes of a new core. CORE_OK or
// CORE_ERR.
CoreResult flowmesh_sessions_create(FlowmeshCore *core);
// Stops the session pipes, then deletes and frees every session.
void flowmesh_sessions_destroy(FlowmeshCore *core);

// Engine-manager callbacks, with the core's handle as context. Peer
// reports: SILENT ends the session of that identity and address (0; 1
// when there is none), PROBE has its service stream send a window probe
// and a keep-alive, which the peer acknowledges at once. Datagrams: routed
// through the session of the records' name; returns how many its streams
// took as new (flowmesh_route_session_datagrams), 0 without a session.
int flowmesh_core_peer_report(uint64_t core_handle, const CoreName *reporter, uint32_t code, uint32_t value,
                              const void *data, uint64_t length);
uint64_t flowmesh_core_datagrams(uint64_t core_handle, const CoreQueueEntry *records, uint64_t count);

// flowmesh_stream_close_mode on a core the caller holds.
void flowmesh_session_close_stream(FlowmeshCore *core, const CoreName *session, const CoreName *stream, uint32_t mode);

// ---- control messages (the reader channel's handler and the hello) ----

// Sends the hello trio on a session whose service stream opened. 0, or the
// result of the first message that could not be queued.
CoreResult flowmesh_session_hello(FlowmeshCore *core, FlowmeshSession *session);

// Handles one received control record. Below 0 deletes the session.
CoreResult flowmesh_session_on_message(FlowmeshCore *core, FlowmeshSession *session, const FlowmeshTlvRecord *record);

// ---- lookups for the library, tools and tests ----

// The live session of that name with a reader reference of core->sessions,
// given back at the end of the holder's scope; empty when none.
CoreStoreRef<FlowmeshSession> flowmesh_session_find(FlowmeshCore *core, const CoreName *name);
// The live stream of that name with a reader reference of session->streams.
CoreStoreRef<FlowmeshSessionStream> flowmesh_session_stream_find(FlowmeshSession *session, const CoreName *name);

// Open requests of peers refused past FLOWMESH_SESSION_STREAMS_MAX, over
// the process's life.
uint64_t flowmesh_session_streams_refused(void);

// Test seam: the send function given to every session's transports (NULL:
// the engine manager's). Set while no session exists.
void flowmesh_sessions_test_set_send(FlowmeshTransportSendFn fn);

// ---- between session.cpp and session_control.cpp ----

namespace session_internal {

const char kModule[] = "flowmesh";

extern std::atomic<uint64_t> g_streams_refused;

struct StreamInit {
    const FlowmeshStreamParams *params;
    const FlowmeshKeyBlob *own_key;
    const FlowmeshKeyBlob *peer_key;
    const CoreName *instance;
    bool service;
};

// session.cpp
CoreHandleRef<FlowmeshStreamManager> acquire_manager(uint64_t handle);
bool test_and_set(std::atomic<uint32_t> &flags, uint32_t bit);
uint32_t flag_set_of(uint32_t kind);
void post_up_when_met(FlowmeshCore *core, FlowmeshSession *s);
// The peer's data on the service stream, to the services; held back until
// the up event has been posted.
void post_service_data(FlowmeshCore *core, FlowmeshSession *s, const uint8_t *data, uint64_t length);
void post_stream_state(FlowmeshCore *core, FlowmeshSession *s, FlowmeshSessionStream *stream, uint32_t state);
CoreStoreRef<FlowmeshSessionStream> stream_by_id(FlowmeshSession *s, uint16_t id);
CoreHandleRef<> transport_of(uint64_t manager_handle, uint16_t id, uint8_t *kind);
void mark_session_deleted(FlowmeshCore *core, FlowmeshSession *s, const char *why);

// The type of the empty record that follows what a session's reader
// decoded before unreadable bytes (its records have type 0): the session
// ends when the reader's handler reaches it.
constexpr uint32_t kUnreadableMark = 1;
void end_unreadable(FlowmeshCore *core, FlowmeshSession *s);

// session_control.cpp
CoreResult send_control(FlowmeshSession *s, FlowmeshControlMessage *m);
int writer_handler(CoreQueueEntry *entry, void **user);
int tlv_message_handler(CoreQueueEntry *entry, void **user);
CoreResult make_stream_key(const FlowmeshSession *s, FlowmeshKeyBlob *key);

}  // namespace session_internal
