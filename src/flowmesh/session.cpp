// Sessions, their streams and the session pipes; the control messages are in
// session_control.cpp.
#include "flowmesh/session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/store.h"
#include "core/sync.h"
#include "flowmesh/access_internal.h"
#include "flowmesh/control.h"
#include "flowmesh/core.h"
#include "flowmesh/engine.h"
#include "flowmesh/liveness.h"
#include "flowmesh/media.h"
#include "flowmesh/paced.h"
#include "flowmesh/peer.h"
#include "flowmesh/reliable.h"
#include "flowmesh/service_internal.h"
#include "flowmesh/session_internal.h"
#include "flowmesh/streams.h"

using namespace session_internal;

namespace session_internal {

// Keeps one session for each peer identity and moves its events and data between the engine, the
// transports and the services. A ready report, queued on the peer pipe, creates the session and
// its service stream, which is the stream with id 0. Transport callbacks find the core by handle
// and post to pipes; the handlers there look the session up by name and act. Bytes of stream 0
// pass on to the service pipe, which feeds the session's TLV reader, while other ids are fanned
// out to the event side. Sessions and streams end by removal from their stores, whose destroy
// callbacks post the remaining closed and down events and then free the parts.
constexpr uint64_t kStreamDataPool = 0x400000;  // the stream-data pipe's private pool
// Recorded in the service stream's parameters. The transport under it is sized apart from this, by
// the two constants below: 65536 bytes to send and 8192 to receive.
constexpr uint64_t kServiceBuffer = 0x8000;
constexpr uint64_t kServiceSendBuffer = 0x10000;
constexpr uint64_t kServiceReceiveBuffer = 8192;

// Null means that sessions send through flowmesh_engine_send; a function stored here takes its
// place, also for sessions that already exist, since send_through_engine loads it on each call.
std::atomic<FlowmeshTransportSendFn> g_send_fn{nullptr};
std::atomic<uint64_t> g_streams_refused{0};

CoreHandleTable *network_table() { return core_handle_tables[CORE_HANDLES_NETWORK]; }

// A core by its handle, for callbacks that outlive no core: holds nothing
// once the core's teardown has begun.
CoreHandleRef<FlowmeshCore> acquire_core(uint64_t handle)
{
    // The reference is taken before the flag is read, so the flag comes from a core that stays in
    // place during the test. A core whose READY bit is clear is let go again, and the caller sees
    // an empty reference.
    CoreHandleRef<FlowmeshCore> core(network_table(), handle);
    if (core && !(core->flags.load() & FLOWMESH_CORE_READY)) core.reset();
    return core;
}

CoreHandleRef<FlowmeshStreamManager> acquire_manager(uint64_t handle)
{
    return CoreHandleRef<FlowmeshStreamManager>(network_table(), handle);
}

// True for the one caller that turns the bit on, even when threads race, because fetch_or sets the
// bit and returns the old word in one step. With flags 0b0100, bit 0b0100 gives false and bit
// 0b0010 gives true. The once-only events of this file rest on it.
bool test_and_set(std::atomic<uint32_t> &flags, uint32_t bit) { return (flags.fetch_or(bit) & bit) == 0; }

bool is_service_name(const CoreName *name)
{
    // Names are equal when their keys are equal, so the service name is turned into a key first
    // and the text is not compared.
    CoreName service;
    core_name_format(&service, "%s", FLOWMESH_SERVICE_STREAM);
    return memcmp(name->key, service.key, CORE_NAME_KEY_SIZE) == 0;
}

// Just the low byte of the kind counts: 0x102 gives the same flag set as 0x02.
uint32_t flag_set_of(uint32_t kind) { return flowmesh_control_flag_set(kind & 0xFF); }

// Marks a store item deleted under the key it has now (hidden items have a
// random one).
void mark_deleted(CoreStore *store, CoreStoreItem *item)
{
    // The key is copied under the store lock because hide() may be giving the item a new one from
    // another thread, and a half-written key would match nothing. Going by the present key lets
    // this work on hidden and visible items alike.
    CoreName key;
    core_store_lock(store);
    key = item->key;
    core_store_unlock(store);
    core_store_remove_keep_key(store, key.key);
}

// Gives the item a fresh random key: lookups by name stop finding it.
void hide(CoreStore *store, FlowmeshSessionStream *stream)
{
    // The HIDDEN bit makes the rekey happen once. The stream stays in the store, so stream_by_id
    // still finds it and late transport reports reach it, while its name becomes free for another
    // stream.
    if (test_and_set(stream->flags, FLOWMESH_SSTREAM_HIDDEN)) core_store_rekey(store, &stream->header);
}

// ---- events ----

void post_session_event(FlowmeshCore *core, FlowmeshSession *s, uint32_t state)
{
    FlowmeshSessionInfo info = {};
    CoreName node;
    {
        // The facts are copied as one set under their lock, and the event is posted after the lock
        // is released, so the event side never runs with facts_lock held.
        std::lock_guard<std::mutex> guard(s->facts_lock);
        info.peer_value = s->peer_value;
        info.peer_stamp = s->peer_stamp;
        info.local_stamp = s->local_stamp;
        info.peer_mode = s->peer_mode;
        node = s->peer_node;
    }
    info.state = state;
    info.key_role = s->key_role;
    info.peer_address = s->peer_address;
    info.peer_port = s->peer_port;
    flowmesh_post_session_event(core->events, &s->name, &s->peer, &node, &info);
}

// The up event, once both hellos are through: the services answer it with
// messages of their own, and those must not overtake this node's hello on
// the service stream, or the peer would get them before it knows the
// session is up and drop them.
void post_up_when_met(FlowmeshCore *core, FlowmeshSession *s)
{
    // Both bits are needed: with just HELLO_SENT set the masked value differs from met and the
    // call returns. Whichever hello comes second therefore has to lead to another call here, or
    // the up event is not sent.
    const uint32_t met = FLOWMESH_SESSION_HELLO_SENT | FLOWMESH_SESSION_PEER_HELLO;
    const uint32_t flags = s->flags.load();
    if ((flags & met) != met || (flags & FLOWMESH_SESSION_CLOSING)) return;
    // The up event goes first and the data held back in early_data follows in its stored order, so
    // a service hears of the session before it gets the session's data. Holding up_lock over both
    // steps keeps a second caller from getting between them; it then finds UP_POSTED set and
    // leaves.
    std::lock_guard<std::mutex> guard(s->up_lock);
    if (!test_and_set(s->flags, FLOWMESH_SESSION_UP_POSTED)) return;
    post_session_event(core, s, FLOWMESH_SESSION_UP);
    for (const std::vector<uint8_t> &data : s->early_data) post_service_data(core, s, data.data(), data.size());
    s->early_data.clear();
}

void post_service_data(FlowmeshCore *core, FlowmeshSession *s, const uint8_t *data, uint64_t length)
{
    CoreName service;
    core_name_format(&service, "%s", FLOWMESH_SERVICE_STREAM);
    // The stream supplies the instance and owner names the event carries. Once the service stream
    // cannot be found under its name, the data is dropped without an event.
    const CoreStoreRef<FlowmeshSessionStream> stream = flowmesh_session_stream_find(s, &service);
    if (!stream) return;
    flowmesh_post_service_data(core->events, &s->name, &stream->instance, &stream->params.owner_name,
                               &stream->params.kind.stream_name, data, length);
}

// The down event, once per up event.
void post_down(FlowmeshCore *core, FlowmeshSession *s)
{
    // fetch_and clears the bit and tells in the same step whether it was set. A session may pass
    // here from a closing report, from a stop and from its own destruction; the first call posts
    // the event, and a session that never came up posts none.
    if (s->flags.fetch_and(~FLOWMESH_SESSION_UP_POSTED) & FLOWMESH_SESSION_UP_POSTED)
        post_session_event(core, s, FLOWMESH_SESSION_DOWN);
}

void post_stream_state(FlowmeshCore *core, FlowmeshSession *s, FlowmeshSessionStream *stream, uint32_t state)
{
    // The key kind is read from the stream's atomic copy, not from peer_key itself, and its low
    // two bits go into the event.
    flowmesh_post_stream_state(core->events, &s->name, &stream->instance, &stream->params.owner_name,
                               &stream->params.kind, stream->peer_key_kind.load() & 3, state);
}

void post_closed_once(FlowmeshCore *core, FlowmeshSession *s, FlowmeshSessionStream *stream)
{
    // The order of the two tests matters: for a stream that has not opened, the CLOSED bit stays
    // clear, so if it opens later it can still report its end. Services thus get no closed event
    // without an opened one before it.
    if ((stream->flags.load() & FLOWMESH_SSTREAM_OPENED) && test_and_set(stream->flags, FLOWMESH_SSTREAM_CLOSED))
        post_stream_state(core, s, stream, FLOWMESH_STREAM_CLOSED);
}

// Every open stream's closed event, then the session's down event.
void post_gone(FlowmeshCore *core, FlowmeshSession *s)
{
    // The stream store is null in a session whose creation stopped early. Calling this more than
    // once for a session is harmless, as each event is guarded by its own bit.
    if (s->streams != nullptr)
        core_store_for_each<FlowmeshSessionStream>(
            s->streams, [core, s](FlowmeshSessionStream *stream) { post_closed_once(core, s, stream); });
    post_down(core, s);
}

// ---- stream entries ----

int stream_create(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    // The store's user value is the owning session, set in session_create. A non-zero return
    // refuses the stream, and the insert that asked for it fails.
    auto *session = static_cast<FlowmeshSession *>(*user);
    const auto *init = static_cast<const StreamInit *>(arg);
    auto *stream = reinterpret_cast<FlowmeshSessionStream *>(item);
    // The constructor call below initialises the whole object, and the store's own header lies at
    // its start. The header is saved and put back so that the store does not lose its key and
    // bookkeeping for the item.
    const CoreStoreItem saved = *item;
    new (stream) FlowmeshSessionStream();
    *item = saved;
    stream->params = *init->params;
    stream->own_key = *init->own_key;
    stream->peer_key = *init->peer_key;
    stream->peer_key_kind.store(init->peer_key->kind);
    stream->instance = *init->instance;
    // Without a live stream manager there is no id to be had, and the stream is refused. Its
    // manager field is still 0 then, which tells stream_destroy that there is no id to give back.
    CoreHandleRef<FlowmeshStreamManager> manager = acquire_manager(session->manager);
    if (!manager) return 1;
    // The manager gets the wanted id value and writes the id it settled on to stream_id;
    // everything later goes by stream_id. The service flag picks the table in which the id is
    // entered.
    const uint64_t value = init->params->id_value;
    const CoreResult r =
        flowmesh_stream_entry_create(manager.get(), static_cast<uint8_t>(init->params->kind.kind), &value,
                                     &stream->stream_id,
                                     init->service ? FLOWMESH_STREAM_TABLE_SERVICE : FLOWMESH_STREAM_TABLE_STREAMS);
    manager.reset();
    if (r != CORE_OK) return 1;
    // Set only with an id: the destructor gives back what was taken.
    stream->manager = session->manager;
    return 0;
}

void stream_destroy(CoreStore *, CoreStoreItem *item, void **user)
{
    // The steps run in a fixed order: the closed event needs the stream's names, returning the id
    // needs its manager handle, and the destructor ends the fields and so comes last.
    auto *session = static_cast<FlowmeshSession *>(*user);
    auto *stream = reinterpret_cast<FlowmeshSessionStream *>(item);
    // A refused creation never got an id (and never opened).
    if (stream->manager != 0) {
        // When the core is being torn down this holds nothing and no closed event is posted, but
        // the id below is still given back, because the manager is reached through a handle of its
        // own.
        if (const CoreHandleRef<FlowmeshCore> core = acquire_core(session->core))
            post_closed_once(core.get(), session, stream);
        if (const CoreHandleRef<FlowmeshStreamManager> ref = acquire_manager(stream->manager)) {
            FlowmeshStreamManager *manager = ref.get();
            // The entry may be gone already, so it is looked up before it is removed. The
            // reference from the lookup is a temporary that ends with the condition, so it is not
            // held during the removal.
            if (flowmesh_stream_lookup(manager, stream->stream_id, 0)) flowmesh_stream_remove(manager, stream->stream_id);
        }
    }
    // A plain memset just before the memory is given up could be dropped by the optimiser;
    // OPENSSL_cleanse is made so that it is not.
    OPENSSL_cleanse(&stream->own_key, sizeof(stream->own_key));
    OPENSSL_cleanse(&stream->peer_key, sizeof(stream->peer_key));
    stream->~FlowmeshSessionStream();
}

// Finds a live stream of the session by local id, with a reader reference.
CoreStoreRef<FlowmeshSessionStream> stream_by_id(FlowmeshSession *s, uint16_t id)
{
    // The store is keyed by name, or by a random key once a stream is hidden, so an id can be
    // found only by going through the streams. This is what lets reports find a hidden stream.
    return core_store_find_if<FlowmeshSessionStream>(
        s->streams, [id](const FlowmeshSessionStream *stream) { return stream->stream_id == id; });
}

// The transport of a stream id, held, and its kind; holds nothing when the
// id has none.
CoreHandleRef<> transport_of(uint64_t manager_handle, uint16_t id, uint8_t *kind)
{
    // The entry's reference ends inside the inner block while the transport's own reference is
    // returned, so the caller may use the transport even if the stream entry is removed meanwhile.
    // The kind is written only when an entry is found, which is why callers set it to 0 first.
    const CoreHandleRef<FlowmeshStreamManager> ref = acquire_manager(manager_handle);
    FlowmeshStreamManager *manager = ref.get();
    if (manager == nullptr) return {};
    CoreHandleRef<> transport;
    if (const CoreStoreRef<FlowmeshStreamEntry> entry = flowmesh_stream_lookup(manager, id, 1)) {
        *kind = entry->kind;
        // Keep the transport alive past the entry's reference.
        transport = CoreHandleRef<>(network_table(), entry->transport.load());
    }
    return transport;
}

// ---- sessions ----

// Sessions and streams are both found by name and reclaimed on the service
// executor.
CoreStore *make_named_store(uint64_t item_size, CoreStoreCreateFn create, CoreStoreDestroyFn destroy, void *user)
{
    // The value given as user reaches the callbacks as *user: the core for the session store, the
    // session for a stream store. It must outlive the store.
    CoreStoreConfig sc = {};
    sc.item_size = item_size;
    sc.key_kind = CORE_KEY_EXPLICIT;
    sc.create = create;
    sc.destroy = destroy;
    core_name_format(&sc.executor, "%s", FLOWMESH_SERVICE_EXECUTOR);
    sc.flags = CORE_STORE_TREE;
    sc.user = user;
    return core_store_create(&sc);
}

// Arguments for session_create. They point at the stack of peer_report_handler, so session_create
// copies what it keeps, the session key among them.
struct SessionInit {
    const FlowmeshPeerReadyRecord *record;
    const CoreName *reporter;
    uint32_t key_role;
    FlowmeshCore *core;
};

int tlv_message_handler(CoreQueueEntry *entry, void **user);
int writer_handler(CoreQueueEntry *entry, void **user);
int transport_event(uint16_t id, uint32_t code, const CoreName *, const CoreName *session, const void *data,
                    uint64_t length, void *context);
int transport_data(uint16_t id, const CoreName *session, const void *data, uint64_t length, void *context);
int transport_data_parts(uint16_t id, const CoreName *session, const CoreIoVec *parts, uint64_t count, void *context);

int send_through_engine(uint16_t peer_id, const CoreQueueEntry *records, uint64_t count, void *context)
{
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // changes it in between.
    FlowmeshTransportSendFn fn = g_send_fn.load();
    return fn != nullptr ? fn(peer_id, records, count, context) : flowmesh_engine_send(peer_id, records, count, context);
}

int session_create(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    // Fills a new session from the ready record. A non-zero return refuses it; session_destroy
    // tests the manager and the stream store before using them, because a session may end with
    // either one missing.
    const auto *init = static_cast<const SessionInit *>(arg);
    FlowmeshCore *core = init->core;
    auto *s = reinterpret_cast<FlowmeshSession *>(item);
    const CoreStoreItem saved = *item;
    new (s) FlowmeshSession();
    *item = saved;
    const FlowmeshPeerRecord &peer = init->record->peer;
    // The session is named after the peer's identity. Every lookup by identity in this file, and
    // the engine's drop_peer call, depend on the two being the same key.
    s->name = peer.identity;
    s->peer = peer.user_id;
    s->reporter = *init->reporter;
    // Address and port stay in network byte order throughout and are compared as they are; the log
    // line below converts them for printing.
    s->peer_address = peer.address;
    s->peer_port = peer.port;
    // The engine reports no second endpoint of its own; the data address
    // is where this peer is reached.
    s->endpoint_address = peer.address;
    s->endpoint_port = peer.port;
    s->key_role = init->key_role;
    s->core = core->handle;
    s->session_key = init->record->key;
    s->peer_mode = 1;
    s->created_ms = core_clock_mono_ms();

    // A peer with neither address nor port gets no manager. The session is still created, with
    // manager 0, and peer_report_handler then drops it because no service stream can be made.
    if (peer.address != 0 || peer.port != 0) {
        FlowmeshStreamManagerConfig mc = {};
        mc.session = s->name;
        mc.origin = s->reporter;
        mc.peer_address = s->peer_address;
        mc.peer_port = s->peer_port;
        mc.session_key = s->session_key;
        mc.event_fn = transport_event;
        mc.data_fn = transport_data;
        mc.data_parts_fn = transport_data_parts;
        mc.send_fn = send_through_engine;
        // The contexts carry the core's handle by value, not a pointer. A callback that arrives
        // after the core has begun to go finds nothing under the handle and returns -1 instead of
        // touching freed memory.
        memcpy(mc.event_context, &core->handle, sizeof(core->handle));
        memcpy(mc.data_context, &core->handle, sizeof(core->handle));
        // The engine handle is copied here, so this session keeps sending to the engine that was
        // in force when it was made.
        FlowmeshEngineContext ec = {network_table(), core->engine.load()};
        memcpy(mc.send_context, &ec, sizeof(ec));
        s->manager = flowmesh_stream_manager_create(&mc);
        if (s->manager == 0) return 1;
    }

    CoreChannelConfig wc = {};
    core_name_format(&wc.executor, "%s", FLOWMESH_SERVICE_EXECUTOR);
    core_name_format(&wc.pool, "%s", FLOWMESH_SERVICE_POOL);
    wc.fn = writer_handler;
    wc.user[0] = core;
    s->writer = core_channel_create(&wc);
    FlowmeshTlvChannelConfig rc = {};
    core_name_format(&rc.executor, "%s", FLOWMESH_SERVICE_EXECUTOR);
    core_name_format(&rc.pool, "%s", FLOWMESH_SERVICE_POOL);
    // A control record that grows past this limit is skipped by the reader and the session goes
    // on. A malformed item makes the feed fail instead, and service_data_handler then ends the
    // session.
    rc.record_limit = FLOWMESH_CONTROL_RECORD_MAX;
    rc.callback = tlv_message_handler;
    rc.user[0] = core;
    s->reader = flowmesh_channel_create(&rc);
    // The store gets the session as its user value, and stream_destroy reads the session's core
    // handle through it. session_destroy therefore has to destroy this store while the session's
    // fields are still alive.
    s->streams = make_named_store(sizeof(FlowmeshSessionStream), stream_create, stream_destroy, s);
    char id[9];
    core_log(CORE_LOG_DEBUG, kModule, "session with %s at %08X:%u made", core_name_short_hex(s->name, id), ntohl(s->peer_address),
             ntohs(s->peer_port));
    return s->writer != nullptr && s->reader != nullptr && s->streams != nullptr ? 0 : 1;
}

// The engine's session hooks, where the engine in force has them.
void tell_engine_drop(FlowmeshCore *core, const FlowmeshSession *s)
{
    // The drop_peer hook is optional, and an engine handle of 0 means that there is no engine to
    // tell; in both cases nothing happens.
    const FlowmeshEngineOps *ops = flowmesh_core_engine_ops();
    const uint64_t engine = core->engine.load();
    if (engine != 0 && ops->drop_peer != nullptr) ops->drop_peer(engine, s->name.key);
}

void session_destroy(CoreStore *, CoreStoreItem *item, void **user)
{
    // The core comes from the store's user value and not from acquire_core, so the events below
    // are posted even when the READY bit is already clear. It relies on the core outliving its
    // session store.
    auto *core = static_cast<FlowmeshCore *>(*user);
    auto *s = reinterpret_cast<FlowmeshSession *>(item);
    if (s->core != 0) {
        char id[9];
        core_log(CORE_LOG_DEBUG, kModule, "session with %s freed", core_name_short_hex(s->name, id));
        // Streams' closed events come before the down event, and the down
        // event before the engine forgets the peer: from then on the peer
        // can meet this node again, and a down that came after the new
        // session's up would end the new session for the services.
        post_gone(core, s);
        tell_engine_drop(core, s);
        // The streams go while the manager is still referenced: stream_destroy returns each id
        // through the manager's handle, which may no longer resolve once the creator's reference
        // is released below.
        if (s->streams != nullptr) core_store_destroy(&s->streams);
    }
    if (s->manager != 0) core_handle_release(network_table(), s->manager);  // the creator's reference
    core_channel_destroy(&s->writer);
    flowmesh_channel_destroy(&s->reader);
    OPENSSL_cleanse(&s->session_key, sizeof(s->session_key));
    s->~FlowmeshSession();
}

// Marks the session for removal and posts no event itself: closed and down events come from
// session_destroy if they have not gone out before. The name stays taken until the session is
// freed, so a ready report for the same peer gets CORE_ERR_DELETING and is tried again.
void mark_session_deleted(FlowmeshCore *core, FlowmeshSession *s, const char *why)
{
    char id[9];
    core_log(CORE_LOG_DEBUG, kModule, "session with %s ends: %s", core_name_short_hex(s->name, id), why);
    mark_deleted(core->sessions, &s->header);
}

// The service stream of a new session, and its transport at once: the side
// that made the session key connects, the other accepts.
CoreResult open_service_stream(FlowmeshCore *core, FlowmeshSession *s)
{
    // The stream's id value is left at 0, and the handlers in this file take id 0 to mean the
    // service stream.
    FlowmeshStreamParams p = {};
    p.send_buffer = kServiceBuffer;
    p.receive_buffer = kServiceBuffer;
    p.kind.kind = FLOWMESH_STREAM_RELIABLE;
    core_name_format(&p.kind.stream_name, "%s", FLOWMESH_SERVICE_STREAM);
    CoreName instance;
    flowmesh_core_instance_name(core, &instance);
    // The session key serves as the stream's own key and as the peer's, so no key has to be
    // exchanged before control messages can flow. The last value puts the stream in the service
    // table.
    StreamInit init = {&p, &s->session_key, &s->session_key, &instance, true};
    CoreStoreItem *item = nullptr;
    if (core_store_insert(s->streams, &p.kind.stream_name, &s->name, &init, &item, 0) != CORE_OK) return CORE_ERR;
    const uint16_t id = reinterpret_cast<FlowmeshSessionStream *>(item)->stream_id;
    const CoreHandleRef<FlowmeshStreamManager> ref = acquire_manager(s->manager);
    FlowmeshStreamManager *manager = ref.get();
    if (manager == nullptr) return CORE_ERR;
    FlowmeshStreamConnect c = {};
    c.send_buffer = kServiceSendBuffer;
    c.receive_buffer = kServiceReceiveBuffer;
    // Both ends use the same id for the service stream, so the peer's id is known without an open
    // message.
    c.local_id = id;
    c.peer_id = id;
    c.local_flags = static_cast<uint16_t>(flowmesh_control_flag_set(FLOWMESH_STREAM_RELIABLE));
    c.stream_key = &s->session_key;
    c.table = FLOWMESH_STREAM_TABLE_SERVICE;
    // Role 0 connects and role 1 accepts. The two nodes must hold different roles, or both would
    // wait or both would connect.
    const CoreResult r = s->key_role == 0 ? flowmesh_stream_connect(manager, &c) : flowmesh_stream_accept(manager, &c);
    // Results of 0 and above count as success and are folded into CORE_OK, because the caller
    // compares with CORE_OK.
    return r < 0 ? r : CORE_OK;
}

// ---- pipe helpers ----

int post_copy(CorePipe *pipe, const CoreName *name, uint32_t type, uint32_t flags, const void *data, uint64_t length)
{
    // An empty message is posted with no parts, so data may be null when the length is 0. Null
    // data with a length, or a pipe that does not exist, gives -1 and posts nothing.
    if (pipe == nullptr || (length != 0 && data == nullptr)) return -1;
    CoreIoVec vec = {length, data};
    return core_queue_post(pipe->queue, name, type, flags, &vec, length != 0 ? 1 : 0);
}

// ---- transport callbacks ----

int transport_event(uint16_t id, uint32_t code, const CoreName *, const CoreName *session, const void *data,
                    uint64_t length, void *context)
{
    // The context is a plain byte array, so the handle is copied out and not read through a cast
    // pointer, which could break alignment rules.
    uint64_t handle;
    memcpy(&handle, context, sizeof(handle));
    const CoreHandleRef<FlowmeshCore> core = acquire_core(handle);
    if (!core) return -1;
    // The stream id travels as the entry's type and the event code as its flags;
    // transport_report_handler reads them back the same way. The work is left to that pipe, so the
    // transport's thread does not run session code.
    return post_copy(core->pipes[FLOWMESH_PIPE_TRANSPORT], session, id, code, data, length);
}

int transport_data_parts(uint16_t id, const CoreName *session, const CoreIoVec *parts, uint64_t count, void *context)
{
    uint64_t handle;
    memcpy(&handle, context, sizeof(handle));
    const CoreHandleRef<FlowmeshCore> core = acquire_core(handle);
    CorePipe *pipe = core ? core->pipes[FLOWMESH_PIPE_STREAM_DATA] : nullptr;
    if (pipe == nullptr || (count != 0 && parts == nullptr)) return -1;
    // The parts are posted in one call as a single entry, so they reach the handler as one piece.
    // A result other than 0 tells the transport that the data was not taken.
    return core_queue_post(pipe->queue, session, id, 0, parts, count);
}

int transport_data(uint16_t id, const CoreName *session, const void *data, uint64_t length, void *context)
{
    if (length != 0 && data == nullptr) return -1;
    const CoreIoVec whole = {length, data};
    return transport_data_parts(id, session, &whole, length != 0 ? 1 : 0, context);
}

// Whether the stream-data pipe still holds data of this stream.
bool data_pending(FlowmeshCore *core, const CoreName *session, uint16_t id)
{
    // Ids are unique just within a session: two sessions may both have a stream 3, so the session
    // name is compared as well as the id. The scan covers the entries that were waiting when the
    // count was read.
    CoreQueue *queue = core->pipes[FLOWMESH_PIPE_STREAM_DATA]->queue;
    uint64_t count = core_queue_count(queue);
    if (count == 0) return false;
    std::vector<CoreQueueEntry> entries(count);
    if (!core_queue_peek(queue, entries.data(), &count)) return false;
    for (uint64_t i = 0; i < count; ++i)
        if (entries[i].type == id && memcmp(entries[i].name.key, session->key, CORE_NAME_KEY_SIZE) == 0) return true;
    return false;
}

uint64_t read_u64(const CoreQueueEntry *entry)
{
    // A missing or short payload reads as 0, so a counter it is added to stays as it was.
    uint64_t v = 0;
    if (entry->data != nullptr && entry->length >= sizeof(v)) memcpy(&v, entry->data, sizeof(v));
    return v;
}

int transport_report_handler(CoreQueueEntry *entry, void **user)
{
    // Runs on the transport pipe. CORE_OK finishes the report, also for a session that is gone;
    // CORE_AGAIN keeps it to be tried again later. The stream id is in the entry's type and the
    // event code in its flags.
    auto *core = static_cast<FlowmeshCore *>(user[0]);
    const CoreStoreRef<FlowmeshSession> held = flowmesh_session_find(core, &entry->name);
    FlowmeshSession *s = held.get();
    if (s == nullptr) return CORE_OK;
    const uint16_t id = static_cast<uint16_t>(entry->type);
    const uint32_t code = entry->flags;
    int result = CORE_OK;
    if (id == 0 && code == FLOWMESH_TRANSPORT_OPEN) {
        // An open service stream does not make the session up yet. The hello goes out now, and
        // post_up_when_met waits for the peer's hello too.
        s->service_open_ms.store(core_clock_mono_ms());
        flowmesh_session_hello(core, s);
    } else if (id == 0 && code == FLOWMESH_TRANSPORT_CLOSING) {
        // The services hear of the end as soon as closing begins, while the session itself stays
        // until the closed or failed report. The event bits keep session_destroy from repeating
        // these events.
        post_gone(core, s);
    } else if (id == 0 && (code == FLOWMESH_TRANSPORT_CLOSED || code == FLOWMESH_TRANSPORT_FAILED)) {
        mark_session_deleted(core, s,
                             code == FLOWMESH_TRANSPORT_CLOSED ? "service stream closed" : "service stream failed");
    } else if (id == 0 && code == FLOWMESH_TRANSPORT_DRAINED && (s->flags.load() & FLOWMESH_SESSION_CLOSING)) {
        // The close message this node sent has arrived.
        mark_session_deleted(core, s, "its close was delivered");
    } else if (const CoreStoreRef<FlowmeshSessionStream> held_stream = stream_by_id(s, id)) {
        // Reports for id 0 that none of the branches above took, ACKED for example, are handled
        // here as for other streams.
        FlowmeshSessionStream *stream = held_stream.get();
        switch (code) {
        case FLOWMESH_TRANSPORT_QUALITY: {
            FlowmeshTransportEvent event = {};
            event.session = s->name;
            event.instance = stream->instance;
            event.owner = stream->params.owner_name;
            event.stream = stream->params.kind.stream_name;
            // The quality is read from the start of the payload and the bitrate from byte 8. With
            // fewer than 16 bytes both stay 0, and the event is still sent.
            if (entry->data != nullptr && entry->length >= 16) {
                memcpy(&event.quality, entry->data, sizeof(event.quality));
                memcpy(&event.bitrate, static_cast<const uint8_t *>(entry->data) + 8, sizeof(event.bitrate));
            }
            flowmesh_fan_transport(core->events, &event);
            break;
        }
        case FLOWMESH_TRANSPORT_ACKED:
        case FLOWMESH_TRANSPORT_DELIVERED: {
            (code == FLOWMESH_TRANSPORT_ACKED ? stream->acknowledged : stream->delivered).fetch_add(read_u64(entry));
            // Each report carries an increment and the event carries running totals: after two
            // ACKED reports of 1000 and 500 the second event says 1500.
            flowmesh_post_stream_stats(core->events, &s->name, &stream->instance, &stream->params.owner_name,
                                       &stream->params.kind.stream_name, stream->acknowledged.load(),
                                       stream->delivered.load());
            break;
        }
        case FLOWMESH_TRANSPORT_DRAINED:
            // Hiding the stream frees its name while the stream itself lives on until its closed
            // report. The ended event is posted once, and just for a stream that had opened.
            hide(s->streams, stream);
            if ((stream->flags.load() & FLOWMESH_SSTREAM_OPENED) && test_and_set(stream->flags, FLOWMESH_SSTREAM_ENDED))
                post_stream_state(core, s, stream, FLOWMESH_STREAM_ENDED);
            break;
        case FLOWMESH_TRANSPORT_OPEN:
            if (test_and_set(stream->flags, FLOWMESH_SSTREAM_OPENED)) post_stream_state(core, s, stream, FLOWMESH_STREAM_OPENED);
            break;
        case FLOWMESH_TRANSPORT_CLOSING:
            // Received data goes to the engine before the stream is reported
            // closed.
            if (data_pending(core, &s->name, id)) {
                // Reports and data travel through different pipes, so a closing report can
                // overtake bytes that were received before it. The report is put back until the
                // data pipe holds nothing more for this stream.
                result = CORE_AGAIN;
                break;
            }
            hide(s->streams, stream);
            post_closed_once(core, s, stream);
            break;
        case FLOWMESH_TRANSPORT_CLOSED:
        case FLOWMESH_TRANSPORT_FAILED:
            // The stream may have a random key from here on; mark_deleted copes because it reads
            // the key the item has now. If no closing report came first, stream_destroy posts the
            // closed event.
            hide(s->streams, stream);
            mark_deleted(s->streams, &stream->header);
            break;
        default: break;
        }
    }
    return result;
}

// ---- stream data ----

int stream_data_handler(CoreQueueEntry *entry, void **user)
{
    auto *core = static_cast<FlowmeshCore *>(user[0]);
    if (entry->type == 0) {
        // The service stream's bytes go to the session's reader; a full
        // service pipe holds this one back rather than lose control data.
        CoreIoVec vec = {entry->length, entry->data};
        // The session name stays the entry's name, since service_data_handler finds the session by
        // it. A refused post returns CORE_AGAIN, so the bytes stay with this pipe for another try.
        return core_queue_post(core->pipes[FLOWMESH_PIPE_SERVICE_DATA]->queue, &entry->name, 0, 0, &vec,
                               entry->length != 0 ? 1 : 0) == 0
                   ? CORE_OK
                   : CORE_AGAIN;
    }
    const CoreStoreRef<FlowmeshSession> s = flowmesh_session_find(core, &entry->name);
    // Data for a session or stream that is gone is dropped with CORE_OK. Asking for another try
    // would hold up the other streams' data behind an entry that can no longer be delivered.
    if (!s) return CORE_OK;
    if (const CoreStoreRef<FlowmeshSessionStream> stream = stream_by_id(s.get(), static_cast<uint16_t>(entry->type))) {
        FlowmeshStreamEvent event = {};
        event.session = s->name;
        event.instance = stream->instance;
        event.owner = stream->params.owner_name;
        event.stream = stream->params.kind.stream_name;
        // The event borrows the entry's bytes and does not copy them, so the pointer holds just as
        // long as the entry does.
        event.data = entry->data;
        event.length = entry->length;
        flowmesh_fan_stream_data(core->events, &event);
    }
    return CORE_OK;
}

void end_unreadable(FlowmeshCore *core, FlowmeshSession *s)
{
    // The limiter is shared by all sessions, so many bad peers together cannot flood the log. The
    // debug line in mark_session_deleted still names each session.
    static CoreLogLimit limit;
    core_log_limited(&limit, CORE_LOG_WARN, kModule, "a session sent unreadable control data; it is dropped");
    mark_session_deleted(core, s, "unreadable control data");
}

int service_data_handler(CoreQueueEntry *entry, void **user)
{
    auto *core = static_cast<FlowmeshCore *>(user[0]);
    const CoreStoreRef<FlowmeshSession> held = flowmesh_session_find(core, &entry->name);
    FlowmeshSession *s = held.get();
    if (s == nullptr) return CORE_OK;
    // This handler does the feeding, and the reader allows one feeding thread at a time; a second
    // caller elsewhere would corrupt the partial record.
    if (flowmesh_tlv_reader_feed(s->reader, entry) != CORE_OK) {
        // The session ends behind the records this feed and earlier ones
        // decoded: they are the peer's, whole, and their handler runs on
        // another thread, which would otherwise find the session gone or
        // not by chance.
        static const uint8_t kNoItems[8] = {};
        const CoreIoVec vec = {sizeof(kNoItems), kNoItems};
        // The mark goes into the reader's own queue, so it comes up behind the records already
        // waiting there. If it cannot be posted, the session is ended here at once, without
        // waiting for them.
        if (core_queue_post(s->reader->queue, &s->name, kUnreadableMark, 0, &vec, 1) != 0)
            end_unreadable(core, s);
    } else {
        // Decoded records wait in the same pool as undecoded bytes: when
        // it runs low the reader's consumer drains before it is starved.
        CorePool *pool = core->pools[FLOWMESH_POOL_SERVICE];
        bool low = false;
        if (pool != nullptr && pool->size != 0) {
            CoreLockGuard guard(&pool->lock);
            // Low means that less than an eighth is free. In a pool of 8000 bytes, 7001 in use
            // leaves 999, which is below 1000 and counts as low; 7000 in use does not. The pool's
            // lock keeps the figures steady while they are compared, and the wake follows after it
            // is released.
            low = pool->size - pool->in_use < pool->size / 8;
        }
        if (low) core_queue_wake(s->reader->queue);
    }
    return CORE_OK;
}

// ---- peer reports ----

int peer_report_handler(CoreQueueEntry *entry, void **user)
{
    auto *core = static_cast<FlowmeshCore *>(user[0]);
    if (entry->type == FLOWMESH_PEER_GONE) {
        // A peer that is gone has no session, so the event carries empty names and just the
        // address: four bytes of address, then two of port. A shorter payload leaves both 0.
        FlowmeshSessionInfo info = {};
        info.state = FLOWMESH_SESSION_UNREACHABLE;
        if (entry->data != nullptr && entry->length >= 6) {
            memcpy(&info.peer_address, entry->data, 4);
            memcpy(&info.peer_port, static_cast<const uint8_t *>(entry->data) + 4, 2);
        }
        CoreName empty = {};
        flowmesh_post_session_event(core->events, &empty, &empty, &empty, &info);
        return CORE_OK;
    }
    if (entry->type != FLOWMESH_PEER_READY || entry->data == nullptr ||
        entry->length < sizeof(FlowmeshPeerReadyRecord))
        return CORE_OK;
    // The record holds the session key. It is copied out of the entry to be aligned, and the local
    // copy is wiped on each path that leaves after this point.
    FlowmeshPeerReadyRecord record;
    memcpy(&record, entry->data, sizeof(record));
    // The entry's flags are the value from the engine's report; they become the key role, which
    // decides whether this node connects or accepts on the service stream. The entry's name is the
    // reporter.
    SessionInit init = {&record, &entry->name, entry->flags != 0 ? 1u : 0u, core};
    CoreStoreItem *item = nullptr;
    CoreResult r;
    {
        // flowmesh_core_sessions_stop walks the sessions under this same lock, so a session cannot
        // be added in the middle of that walk.
        CoreLockGuard guard(&core->session_lock);
        const bool starting = core->flags.load() & FLOWMESH_CORE_STARTING;
        if (core->state.load() != FLOWMESH_NETWORK_STARTED) {
            OPENSSL_cleanse(&record, sizeof(record));
            // A peer met before the engine's start returned: the engine
            // reports a peer ready only once, so the report waits for the
            // start. Dropped, no session would ever be made for the peer,
            // which would resend its key or wait for a connect in vain.
            return starting ? CORE_AGAIN : CORE_OK;
        }
        r = core_store_insert(core->sessions, &record.peer.identity, &record.peer.identity, &init, &item, 1);
    }
    const CoreStoreRef<FlowmeshSession> s(core->sessions, r == CORE_OK || r == CORE_EXISTS ? item : nullptr);
    // The identity is kept aside because the log line below needs it after the record has been
    // wiped.
    const CoreName identity = record.peer.identity;
    OPENSSL_cleanse(&record, sizeof(record));
    // The previous session of this peer is still being freed: the new one
    // waits for its name rather than being lost.
    if (r == CORE_ERR_DELETING) return CORE_AGAIN;
    // This includes CORE_EXISTS: a peer that already has a live session keeps it unchanged, and
    // the second report is dropped.
    if (r != CORE_OK) {
        char id[9];
        core_log(CORE_LOG_INFO, kModule, "a ready peer %s gets no session (%s)", core_name_short_hex(identity, id),
                 core_result_name(r));
        return CORE_OK;
    }
    if (s->manager == 0 || open_service_stream(core, s.get()) != CORE_OK) {
        core_log(CORE_LOG_WARN, kModule, "a session's service stream cannot be made; the session is dropped");
        mark_session_deleted(core, s.get(), "no service stream");
    }
    return CORE_OK;
}

// ---- liveness ----

// Asks the session's service stream for a window probe and a keep-alive:
// the peer acknowledges the keep-alive, and that acknowledgement covers a
// number none sent before it does, so a live peer is heard within a round
// trip and a copy of an old answer is not taken for it.
void probe_session(FlowmeshSession *s)
{
    uint8_t kind = 0;
    const CoreHandleRef<> transport = transport_of(s->manager, 0, &kind);
    if (!transport) return;
    // The probe is made for reliable transports, so the kind is checked before the handle is
    // passed to it.
    if (kind == FLOWMESH_STREAM_RELIABLE) flowmesh_reliable_probe(transport.handle());
}

// The engine judged a confirmed peer gone (SILENT) or asks that it be made
// to answer (PROBE). Only the session of that identity at that address is
// touched: a report about a peer that went must not reach a newer session.
int on_liveness_report(FlowmeshCore *core, uint32_t code, uint32_t value, const void *data, uint64_t length)
{
    // The answer goes back to the engine: -1 for a payload too short to read, 1 when no session
    // has both this identity and this address, 0 when the report was acted on. A session of the
    // same identity at another port is left alone and answers 1.
    if (data == nullptr || length < sizeof(FlowmeshPeerRecord)) return -1;
    FlowmeshPeerRecord record;
    memcpy(&record, data, sizeof(record));
    const CoreStoreRef<FlowmeshSession> held = flowmesh_session_find(core, &record.identity);
    FlowmeshSession *s = held.get();
    if (s == nullptr) return 1;
    int answer = 1;
    if (s->peer_address == record.address && s->peer_port == record.port) {
        answer = 0;
        if (code == FLOWMESH_PEER_PROBE)
            probe_session(s);
        else
            // Ended as a failed service stream ends it: every open stream's
            // closed event and the down event, then the engine forgets the
            // peer, so the services see what an idle time-out shows them.
            mark_session_deleted(core, s, value == FLOWMESH_SILENCE_UNANSWERED
                                              ? "its peer did not answer after a hint that it is gone"
                                              : "its peer fell silent");
    }
    return answer;
}

}  // namespace session_internal

// ---- the core's side ----

CoreResult flowmesh_sessions_create(FlowmeshCore *core)
{
    // Each stream kind's module is installed before the first stream of
    // that kind can be opened.
    if (flowmesh_paced_register() != CORE_OK || flowmesh_media_register() != CORE_OK ||
        flowmesh_reliable_register() != CORE_OK)
        return CORE_ERR;
    // The session store is made before the pipes, because their handlers look sessions up from the
    // first entry on.
    core->sessions = make_named_store(sizeof(FlowmeshSession), session_create, session_destroy, core);
    if (core->sessions == nullptr) return CORE_ERR;
    core->pipes[FLOWMESH_PIPE_TRANSPORT] = core_pipe_make(FLOWMESH_CORE_POOL, 0, nullptr, transport_report_handler, core);
    core->pipes[FLOWMESH_PIPE_PEER] = core_pipe_make(FLOWMESH_CORE_POOL, 0, nullptr, peer_report_handler, core);
    // This pipe has a pool of its own, 4194304 bytes, so a backlog of stream data cannot use up
    // the memory that the report and control pipes draw from.
    core->pipes[FLOWMESH_PIPE_STREAM_DATA] = core_pipe_make(nullptr, kStreamDataPool, nullptr, stream_data_handler, core);
    core->pipes[FLOWMESH_PIPE_SERVICE_DATA] = core_pipe_make(FLOWMESH_SERVICE_POOL, 0, nullptr, service_data_handler, core);
    // On a failure here the store and the pipes already made are left in place;
    // flowmesh_sessions_destroy is what frees them.
    for (uint32_t i : {FLOWMESH_PIPE_TRANSPORT, FLOWMESH_PIPE_PEER, FLOWMESH_PIPE_STREAM_DATA, FLOWMESH_PIPE_SERVICE_DATA})
        if (core->pipes[i] == nullptr) return CORE_ERR;
    return CORE_OK;
}

void flowmesh_sessions_destroy(FlowmeshCore *core)
{
    // Handlers look sessions up: they stop before the store goes.
    for (uint32_t i : {FLOWMESH_PIPE_PEER, FLOWMESH_PIPE_TRANSPORT, FLOWMESH_PIPE_STREAM_DATA, FLOWMESH_PIPE_SERVICE_DATA})
        core_pipe_destroy(&core->pipes[i]);
    // Destroying the store runs session_destroy on the sessions left in it. That still posts
    // events and calls the engine's hook, so the core's event side must be alive at this point.
    if (core->sessions != nullptr) core_store_destroy(&core->sessions);
}

void flowmesh_core_sessions_stop(FlowmeshCore *core)
{
    if (core == nullptr || core->sessions == nullptr) return;
    CoreLockGuard guard(&core->session_lock);
    // The down event goes out here at once and not when the session is freed. It clears UP_POSTED,
    // so session_destroy posts no second one.
    core_store_for_each<FlowmeshSession>(core->sessions, [core](FlowmeshSession *s) {
        post_down(core, s);
        core_store_remove(core->sessions, s->header.key.key);
    });
}

void flowmesh_core_sessions_deny(FlowmeshCore *core, const FlowmeshDenyEntry *entry)
{
    if (core == nullptr || core->sessions == nullptr || entry == nullptr) return;
    core_store_for_each<FlowmeshSession>(core->sessions, [core, entry](FlowmeshSession *s) {
        const CoreUdpAddr peer = {s->peer_address, s->peer_port};
        const CoreUdpAddr endpoint = {s->endpoint_address, s->endpoint_port};
        CoreName node;
        {
            // The node name is copied out under its lock, so the deny check works on a whole name
            // without holding the lock. The events of a removed session come from session_destroy.
            std::lock_guard<std::mutex> guard(s->facts_lock);
            node = s->peer_node;
        }
        if (flowmesh_deny_matches_session(entry, &peer, &endpoint, &node))
            core_store_remove(core->sessions, s->header.key.key);
    });
}

int flowmesh_core_peer_report(uint64_t core_handle, const CoreName *reporter, uint32_t code, uint32_t value,
                              const void *data, uint64_t length)
{
    // Returns the engine's answer directly, so the checks that decide it run on the caller's
    // thread, while session creation is left to the peer pipe. A core that is gone or not ready
    // answers -1.
    const CoreHandleRef<FlowmeshCore> ref = acquire_core(core_handle);
    FlowmeshCore *core = ref.get();
    if (core == nullptr) return -1;
    int answer = 0;
    switch (code) {
    case FLOWMESH_PEER_OFFERED:
        if (data != nullptr && length >= sizeof(CoreName)) {
            if (flowmesh_session_find(core, static_cast<const CoreName *>(data))) {
                // A 1 tells the engine that this node already has a session here; unknown nodes
                // and short payloads answer 0.
                answer = 1;
                static CoreLogLimit limit;
                char id[9];
                core_log_limited(&limit, CORE_LOG_DEBUG, kModule, "node %s offered while its session lives",
                                 core_name_short_hex(*static_cast<const CoreName *>(data), id));
            }
        }
        break;
    case FLOWMESH_PEER_APPEARED: {
        if (data == nullptr || length < sizeof(FlowmeshPeerRecord)) break;
        FlowmeshPeerRecord record;
        memcpy(&record, data, sizeof(record));
        // A closing session of this address makes way for the new meeting.
        core_store_for_each<FlowmeshSession>(core->sessions, [core, &record](FlowmeshSession *s) {
            if (s->peer_address == record.address && s->peer_port == record.port &&
                (s->flags.load() & FLOWMESH_SESSION_CLOSING)) {
                // Its name is free at once: its down goes before the new up.
                post_gone(core, s);
                core_store_remove(core->sessions, s->header.key.key);
            }
        });
        // Closing sessions at this address were removed just above, so a session found now is one
        // that stays, and the newcomer is refused with -1.
        if (flowmesh_session_find(core, &record.identity)) {
            answer = -1;
            break;
        }
        const CoreUdpAddr address = {record.address, record.port};
        answer = flowmesh_core_admit_peer(core, &address, &address) == CORE_OK ? 0 : -1;
        break;
    }
    case FLOWMESH_PEER_READY: {
        if (data == nullptr || length < sizeof(FlowmeshPeerReadyRecord)) {
            answer = -1;
            break;
        }
        const auto *record = static_cast<const FlowmeshPeerReadyRecord *>(data);
        // An early refusal, so that the engine learns of it at once. It does not settle the
        // matter, as two reports may both pass before either is handled; the insert in
        // peer_report_handler does.
        if (flowmesh_session_find(core, &record->peer.identity)) {
            answer = -1;
            break;
        }
        // The value is posted as the entry's flags, from which peer_report_handler takes the key
        // role. A failed post answers -1, so the engine knows that the report was not taken.
        answer = post_copy(core->pipes[FLOWMESH_PIPE_PEER], reporter, code, value, data, length) == 0 ? 0 : -1;
        break;
    }
    case FLOWMESH_PEER_SILENT:
    case FLOWMESH_PEER_PROBE:
        answer = on_liveness_report(core, code, value, data, length);
        break;
    default:
        // The result of the post is not passed on: these codes answer 0 even when the pipe refuses
        // them.
        post_copy(core->pipes[FLOWMESH_PIPE_PEER], reporter, code, value, data, length);
        break;
    }
    return answer;
}

uint64_t flowmesh_core_datagrams(uint64_t core_handle, const CoreQueueEntry *records, uint64_t count)
{
    if (records == nullptr || count == 0) return 0;
    const CoreHandleRef<FlowmeshCore> core = acquire_core(core_handle);
    if (!core) return 0;
    uint64_t fresh = 0;
    // The session is looked up once, by the first record's name, so the caller must pass records
    // of one session per call. Without a core, session or manager the count stays 0.
    if (const CoreStoreRef<FlowmeshSession> s = flowmesh_session_find(core.get(), &records[0].name))
        if (const CoreHandleRef<FlowmeshStreamManager> manager = acquire_manager(s->manager))
            flowmesh_route_session_datagrams(manager.get(), records, count, &fresh);
    return fresh;
}

// ---- lookups ----

CoreStoreRef<FlowmeshSession> flowmesh_session_find(FlowmeshCore *core, const CoreName *name)
{
    if (core == nullptr || name == nullptr) return {};
    return CoreStoreRef<FlowmeshSession>(core->sessions, name->key);
}

CoreStoreRef<FlowmeshSessionStream> flowmesh_session_stream_find(FlowmeshSession *session, const CoreName *name)
{
    if (session == nullptr || name == nullptr) return {};
    // Finds streams by their visible name, so a hidden stream is not returned here; stream_by_id
    // still finds it.
    return CoreStoreRef<FlowmeshSessionStream>(session->streams, name->key);
}

void flowmesh_sessions_test_set_send(FlowmeshTransportSendFn fn) { g_send_fn.store(fn); }

// ---- the engine's operations ----

uint64_t flowmesh_session_streams_refused(void) { return g_streams_refused.load(); }

CoreResult flowmesh_session_open_stream(const CoreName *session, const FlowmeshStreamParams *params)
{
    // The service stream is made together with its session, so its name is refused here before
    // anything is looked up.
    if (session == nullptr || params == nullptr || is_service_name(&params->kind.stream_name)) return CORE_ERR;
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return CORE_ERR;
    CoreResult result = CORE_ERR;
    if (const CoreStoreRef<FlowmeshSession> held = flowmesh_session_find(core, session)) {
        FlowmeshSession *s = held.get();
        FlowmeshKeyBlob own;
        if (make_stream_key(s, &own) == CORE_OK) {
            CoreName instance;
            flowmesh_core_instance_name(core, &instance);
            StreamInit init = {params, &own, &own, &instance, false};
            CoreStoreItem *item = nullptr;
            // The lock covers the insert and the sending of the open message, so two threads that
            // open streams in one session cannot mix these steps.
            std::lock_guard<std::mutex> guard(s->open_lock);
            const CoreResult r = core_store_insert(s->streams, &params->kind.stream_name, &s->name, &init, &item, 1);
            if (const CoreStoreRef<FlowmeshSessionStream> stream{s->streams,
                                                                 r == CORE_OK || r == CORE_EXISTS ? item : nullptr}) {
                stream->flags.fetch_or(FLOWMESH_SSTREAM_OPENED_HERE);
                FlowmeshControlMessage m = {};
                // The message is filled from the stored stream and not from the arguments or the
                // key just made. When the stream existed already, this repeats the open with the
                // id and key it has had from the start.
                m.code = FLOWMESH_CTL_OPEN_STREAM;
                m.argument = flag_set_of(stream->params.kind.kind);
                m.stream_id = stream->stream_id;
                m.kind = stream->params.kind.kind;
                m.class_word = stream->params.kind.class_word;
                memcpy(m.stream_name, stream->params.kind.stream_name.key, CORE_NAME_KEY_SIZE);
                m.key_kind = stream->own_key.kind;
                m.key_length = static_cast<uint32_t>(stream->own_key.length);
                m.key = stream->own_key.key;
                result = send_control(s, &m);
                // A failed send takes back just a stream that this call made. One that existed
                // before may be in use and is kept.
                if (result != CORE_OK && r == CORE_OK) mark_deleted(s->streams, item);
            }
        }
        OPENSSL_cleanse(&own, sizeof(own));
    }
    flowmesh_core_release(core);
    return result;
}

CoreResult flowmesh_session_send(const CoreName *session, const CoreName *stream_name, uint32_t flags,
                                 const void *data, uint64_t *length)
{
    if (session == nullptr || stream_name == nullptr || length == nullptr) return CORE_ERR_INVALID;
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return CORE_ERR;
    // CORE_DONE is what the caller gets when the session, the stream or its transport is not
    // there, so a stream that has ended looks different from a bad argument.
    CoreResult result = CORE_DONE;
    if (const CoreStoreRef<FlowmeshSession> held = flowmesh_session_find(core, session)) {
        FlowmeshSession *s = held.get();
        if (const CoreStoreRef<FlowmeshSessionStream> stream = flowmesh_session_stream_find(s, stream_name)) {
            if (is_service_name(stream_name)) {
                FlowmeshControlMessage m = {};
                m.code = FLOWMESH_CTL_FORWARD;
                m.payload = static_cast<const uint8_t *>(data);
                // The message holds a 32-bit length. A bare cast would turn 0x100000005 into 5 and
                // make a huge message look like a small one; one more than the maximum keeps it
                // recognisably too long.
                m.payload_length = *length > FLOWMESH_CONTROL_FORWARD_MAX ? FLOWMESH_CONTROL_FORWARD_MAX + 1
                                                                           : static_cast<uint32_t>(*length);
                result = send_control(s, &m);
                // A full service stream is reported as CORE_DONE. The length is set to 0 on each
                // failure, which tells the caller that none of the data was taken.
                if (result == CORE_ERR_NO_SPACE) result = CORE_DONE;
                if (result != CORE_OK) *length = 0;
            } else {
                uint8_t kind = 0;
                const CoreHandleRef<> transport = transport_of(s->manager, stream->stream_id, &kind);
                if (!transport)
                    result = CORE_DONE;
                else
                    result = flowmesh_transport_send(transport.handle(), kind, static_cast<uint8_t>(flags), data,
                                                     length);
            }
        }
    }
    flowmesh_core_release(core);
    return result;
}

void flowmesh_session_close_stream(FlowmeshCore *core, const CoreName *session, const CoreName *stream_name,
                                   uint32_t mode)
{
    // The mode is an index into the table of three bits below, so larger values have to be turned
    // away first.
    if (core == nullptr || session == nullptr || stream_name == nullptr || mode > FLOWMESH_CLOSE_FINISH) return;
    const CoreStoreRef<FlowmeshSession> held = flowmesh_session_find(core, session);
    FlowmeshSession *s = held.get();
    if (s == nullptr) return;
    if (const CoreStoreRef<FlowmeshSessionStream> held_stream = flowmesh_session_stream_find(s, stream_name)) {
        FlowmeshSessionStream *stream = held_stream.get();
        static const uint32_t kBit[3] = {FLOWMESH_SSTREAM_CLOSE_REQUESTED, FLOWMESH_SSTREAM_HIDDEN,
                                         FLOWMESH_SSTREAM_FINISH_REQUESTED};
        // For a plain hide the bit is just read. Setting it here would make hide() below find it
        // already set and skip the new key, and the stream would stay visible. The other modes
        // have bits of their own, which let a repeated request do nothing.
        const bool first = mode == FLOWMESH_CLOSE_HIDE ? !(stream->flags.load() & FLOWMESH_SSTREAM_HIDDEN)
                                                        : test_and_set(stream->flags, kBit[mode]);
        if (first) {
            hide(s->streams, stream);
            if (mode != FLOWMESH_CLOSE_HIDE) {
                uint8_t kind = 0;
                CoreHandleRef<> transport = transport_of(s->manager, stream->stream_id, &kind);
                const CoreResult r = !transport ? CORE_ERR
                                     : mode == FLOWMESH_CLOSE_NOW ? flowmesh_transport_close(transport.handle(), kind)
                                                                  : flowmesh_transport_finish(transport.handle(), kind);
                // The transport is let go before the stream may be marked deleted, so this call's
                // reference does not keep it alive past the stream.
                transport.reset();
                // Without a transport, or when it refuses, no closed report will come to remove
                // the stream, so it is marked here. Otherwise it stays until that report arrives.
                if (r < 0) mark_deleted(s->streams, &stream->header);
            }
        }
    }
}

void flowmesh_stream_close(const CoreName *session, const CoreName *stream)
{
    flowmesh_stream_close_mode(session, stream, FLOWMESH_CLOSE_NOW);
}

void flowmesh_stream_close_mode(const CoreName *session, const CoreName *stream, uint32_t mode)
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return;
    flowmesh_session_close_stream(core, session, stream, mode);
    flowmesh_core_release(core);
}

bool flowmesh_stream_opened_here(const CoreName *session, const CoreName *stream)
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return false;
    bool here = false;
    if (const CoreStoreRef<FlowmeshSession> s = flowmesh_session_find(core, session))
        if (const CoreStoreRef<FlowmeshSessionStream> st = flowmesh_session_stream_find(s.get(), stream))
            here = (st->flags.load() & FLOWMESH_SSTREAM_OPENED_HERE) != 0;
    flowmesh_core_release(core);
    return here;
}

CoreResult flowmesh_session_close_streams(const CoreName *session)
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return CORE_ERR;
    CoreStoreRef<FlowmeshSession> s = flowmesh_session_find(core, session);
    if (!s) {
        flowmesh_core_release(core);
        return CORE_DONE;
    }
    // The walk covers the whole store, so hidden streams and the service stream are closed too.
    core_store_for_each<FlowmeshSessionStream>(s->streams, [&s](FlowmeshSessionStream *stream) {
        uint8_t kind = 0;
        CoreHandleRef<> transport = transport_of(s->manager, stream->stream_id, &kind);
        const CoreResult r = !transport ? CORE_ERR : flowmesh_transport_close(transport.handle(), kind);
        transport.reset();
        if (r < 0) mark_deleted(s->streams, &stream->header);
    });
    // The reference is on the core's store: given back while the core is held.
    s.reset();
    flowmesh_core_release(core);
    return CORE_OK;
}

CoreResult flowmesh_sessions_close_all(uint32_t wait_ms)
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return CORE_ERR;
    core_store_for_each<FlowmeshSession>(core->sessions, [](FlowmeshSession *s) {
        // CLOSING is set before the message is sent: transport_report_handler ends the session on
        // a drained report only when it sees this bit. The return leaves the lambda, so a session
        // already closing is passed over and gets no second message.
        if (!test_and_set(s->flags, FLOWMESH_SESSION_CLOSING)) return;
        FlowmeshControlMessage m = {};
        m.code = FLOWMESH_CTL_CLOSE;
        send_control(s, &m);
    });
    // A session goes once its close was delivered (or its peer's close
    // crossed it); polling the live count keeps this off the threads that
    // do the delivering.
    const bool gone = core_event_wait_until(nullptr, wait_ms, 10, [core] {
        core_store_lock(core->sessions);
        const uint32_t live = core->sessions->live;
        core_store_unlock(core->sessions);
        return live == 0;
    });
    // CORE_AGAIN means that sessions were still alive when the time ran out. They go on closing,
    // and a further call sends them nothing new and just waits again.
    const CoreResult result = gone ? CORE_OK : CORE_AGAIN;
    flowmesh_core_release(core);
    return result;
}

CoreResult flowmesh_disconnect_address(uint32_t address, uint16_t port)
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return CORE_ERR;
    core_store_for_each<FlowmeshSession>(core->sessions, [address, port](FlowmeshSession *s) {
        // Both values are compared as stored, so the caller passes address and port in network
        // byte order.
        if (s->peer_address != address || s->peer_port != port) return;
        if (!test_and_set(s->flags, FLOWMESH_SESSION_CLOSING)) return;
        FlowmeshControlMessage m = {};
        m.code = FLOWMESH_CTL_CLOSE;
        send_control(s, &m);
    });
    const FlowmeshEngineOps *ops = flowmesh_core_engine_ops();
    const uint64_t engine = core->engine.load();
    const CoreUdpAddr target = {address, port};
    // The close messages are sent before the engine is looked at, so CORE_ERR_STATE means that
    // there was no engine to tell, not that nothing was done. An engine without the hook counts as
    // success.
    const CoreResult r = engine == 0 ? CORE_ERR_STATE
                         : ops->disconnect != nullptr ? ops->disconnect(engine, &target)
                                                      : CORE_OK;
    flowmesh_core_release(core);
    return r;
}
