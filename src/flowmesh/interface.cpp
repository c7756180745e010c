// Event tables: registration, posting, dispatch and the table-6 merge.
// The core-level operations that acquire the process's core sit at the end.
#include "flowmesh/interface.h"

#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/queue.h"
#include "core/store.h"
#include "flowmesh/core.h"
#include "flowmesh/interface_internal.h"

namespace {


// Entries of a table's store: the store owns the item, the item owns an
// aligned copy of the registered set.
struct TableEntry {
    // The header has to stay the first member: the store hands out CoreStoreItem pointers, and the
    // create and destroy hooks cast them straight to TableEntry.
    CoreStoreItem header;
    FlowmeshCallbacks *set;
};

// Insertion hook of the table stores. `arg` is the caller's FlowmeshCallbacks, passed through
// core_store_insert by flowmesh_register_callbacks; -1 reports that no memory was left for the
// copy.
int entry_create(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    void *block = nullptr;
    // posix_memalign needs a power of two that is a multiple of the pointer size, which 64 is; its
    // block is given back with plain free in entry_destroy.
    if (posix_memalign(&block, 64, sizeof(FlowmeshCallbacks)) != 0) return -1;
    // A copy by value lets the caller pass a set from its stack and drop it once registration
    // returns. The objects its user words may refer to are not copied and have to outlive the
    // registration.
    memcpy(block, arg, sizeof(FlowmeshCallbacks));
    reinterpret_cast<TableEntry *>(item)->set = static_cast<FlowmeshCallbacks *>(block);
    return 0;
}

// Counterpart of entry_create: frees only the copied set, since the item itself belongs to the
// store.
void entry_destroy(CoreStore *, CoreStoreItem *item, void **)
{
    auto *entry = reinterpret_cast<TableEntry *>(item);
    free(entry->set);
    entry->set = nullptr;
}

// Calls every set of a table in token order. One reader reference is held
// for the whole walk: an unregistration on another thread waits for it, and
// an entry removed during the walk is freed only afterwards. `deliver`
// fills the set's user words into the record and makes the call.
template <typename Deliver>
void fan_out(FlowmeshEventTableSet *set, uint32_t table, Deliver deliver)
{
    // The range test comes before the array access, so a bad table number or a missing store means
    // no calls, not an error.
    if (set == nullptr || table >= FLOWMESH_EVENT_TABLES || set->tables[table] == nullptr) return;
    core_store_for_each<TableEntry>(set->tables[table], [&deliver](const TableEntry *entry) {
        const FlowmeshCallbacks *callbacks = entry->set;
        // A set with a null function can be registered and gets a token, but it is passed over
        // here.
        if (callbacks != nullptr && callbacks->callback != nullptr) deliver(*callbacks);
    });
}

// Delivery for the tables whose callbacks give no answer. One record is reused for the whole walk
// with the user words rewritten before each call, so a change a callback makes to another field is
// seen by the next one. The callbacks' results are ignored.
template <typename Record>
void fan_record(FlowmeshEventTableSet *set, uint32_t table, Record *record)
{
    fan_out(set, table, [record](const FlowmeshCallbacks &callbacks) {
        record->user[0] = callbacks.user[0];
        record->user[1] = callbacks.user[1];
        callbacks.callback(record, nullptr);
    });
}

// ---- posted records ----
// The event pipe carries self-contained records so that nothing a poster
// points at has to outlive the post. Variable parts follow their header;
// the dispatcher checks every length against the message it was handed.

struct PostedSession {
    CoreName session;
    CoreName peer;
    CoreName peer_node;
    uint32_t zero;
    // Redundant with the fixed layout, but checked by dispatch_session before the info block is
    // handed on.
    uint64_t info_length;
    // Held by value, because the poster's info may be gone when the consumer gets to the record.
    FlowmeshSessionInfo info;
};

struct PostedData {
    CoreName session;
    CoreName instance;
    CoreName owner;
    CoreName stream;
    // Counts the data bytes only, without this header, so it must equal the message length minus
    // sizeof(PostedData).
    uint64_t length;
    // data bytes follow
};

struct PostedStatus {
    uint32_t code;
    uint64_t length;
    // payload bytes follow
};

struct PostedState {
    CoreName session;
    CoreName instance;
    CoreName owner;
    FlowmeshKindBlock kind;
    uint32_t key_kind;
    uint32_t state;
};

struct PostedStats {
    CoreName session;
    CoreName instance;
    CoreName owner;
    CoreName stream;
    // The two counters carry the acknowledged and the delivered total, in that order, from
    // flowmesh_post_stream_stats to dispatch_stats.
    uint64_t counter1;
    uint64_t counter2;
};

// Lets the posting functions take null for a name they do not have: the record then carries an
// all-zero name instead of a pointer test at every use.
CoreName name_or_empty(const CoreName *name)
{
    CoreName copy = {};
    if (name != nullptr) copy = *name;
    return copy;
}

// Common end of the posting functions. Head and tail are queued as one message whose type is
// `kind`, the value dispatch switches on. A missing pipe and a refused post both come back as
// CORE_ERR, so a caller cannot tell them apart.
CoreResult post(FlowmeshEventTableSet *set, uint32_t kind, const void *head, uint64_t head_length,
                const void *tail, uint64_t tail_length)
{
    if (set == nullptr || set->pipe == nullptr) return CORE_ERR;
    // Records of fixed size pass a null tail with length 0, which leaves the message exactly as
    // long as its head.
    CoreIoVec vecs[2] = {{head_length, head}, {tail_length, tail}};
    CoreName name;
    core_seq_name(&name, CORE_SEQ_OPS, nullptr);
    return core_queue_post(set->pipe->queue, &name, kind, 0, vecs, 2) == 0 ? CORE_OK : CORE_ERR;
}

void dispatch_session(FlowmeshEventTableSet *set, const CoreQueueEntry *entry)
{
    // This record has no variable part, so anything but the exact size is malformed.
    if (entry->length != sizeof(PostedSession)) return;
    PostedSession posted;
    // Copying into a local gives the fields their proper alignment, whatever the alignment of the
    // message bytes.
    memcpy(&posted, entry->data, sizeof(posted));
    if (posted.info_length != sizeof(FlowmeshSessionInfo)) return;
    FlowmeshSessionEvent event = {};
    event.session = posted.session;
    event.peer = posted.peer;
    event.peer_node = posted.peer_node;
    event.zero = 0;
    // Points into the local copy. That is enough because fan_record returns only after the
    // callbacks have run, but a subscriber must copy what it wants to keep.
    event.info = &posted.info;
    fan_record(set, FLOWMESH_EVENTS_SESSION, &event);
}

void dispatch_service_data(FlowmeshEventTableSet *set, const CoreQueueEntry *entry)
{
    // Must come before the subtraction below: on a message shorter than the header the unsigned
    // difference would wrap to a huge number.
    if (entry->length < sizeof(PostedData)) return;
    PostedData posted;
    memcpy(&posted, entry->data, sizeof(posted));
    // A message 100 bytes longer than the header passes only if it states a length of 100; both a
    // smaller and a larger claim are dropped.
    if (posted.length != entry->length - sizeof(PostedData)) return;
    FlowmeshStreamEvent event = {};
    event.session = posted.session;
    event.instance = posted.instance;
    event.owner = posted.owner;
    event.stream = posted.stream;
    // The data is not copied again: subscribers read it inside the queued message, with no promise
    // about alignment.
    event.data = static_cast<const uint8_t *>(entry->data) + sizeof(PostedData);
    event.length = posted.length;
    fan_record(set, FLOWMESH_EVENTS_STREAM_DATA, &event);
}

void dispatch_status(FlowmeshEventTableSet *set, const CoreQueueEntry *entry)
{
    if (entry->length < sizeof(PostedStatus)) return;
    PostedStatus posted;
    memcpy(&posted, entry->data, sizeof(posted));
    if (posted.length != entry->length - sizeof(PostedStatus)) return;
    // Subscribers read the payload as the code's record (a CoreNetAdapter
    // holds a pointer), so it gets a block of its own with malloc's
    // alignment rather than its place inside the queued message.
    void *payload = malloc(posted.length != 0 ? posted.length : 1);
    // At least one byte is requested because malloc(0) may return null; so null here means that
    // memory ran out, and the event is dropped.
    if (payload == nullptr) return;
    memcpy(payload, static_cast<const uint8_t *>(entry->data) + sizeof(PostedStatus), posted.length);
    FlowmeshStatusEvent event = {};
    event.code = posted.code;
    event.payload = payload;
    fan_record(set, FLOWMESH_EVENTS_STATUS, &event);
    // The callbacks have returned by now, so no subscriber may still be using the payload pointer.
    free(payload);
}

void dispatch_state(FlowmeshEventTableSet *set, const CoreQueueEntry *entry)
{
    if (entry->length != sizeof(PostedState)) return;
    PostedState posted;
    memcpy(&posted, entry->data, sizeof(posted));
    FlowmeshStreamStateEvent event = {};
    event.session = posted.session;
    event.instance = posted.instance;
    event.owner = posted.owner;
    event.state = posted.state;
    // Only the two low bits reach subscribers: a posted 6 arrives as 2. The poster's value travels
    // unmasked until here.
    event.key_kind = posted.key_kind & 3;
    event.kind = posted.kind;
    fan_record(set, FLOWMESH_EVENTS_STREAM_STATE, &event);
}

void dispatch_stats(FlowmeshEventTableSet *set, const CoreQueueEntry *entry)
{
    if (entry->length != sizeof(PostedStats)) return;
    PostedStats posted;
    memcpy(&posted, entry->data, sizeof(posted));
    FlowmeshStreamStatsEvent event = {};
    event.session = posted.session;
    event.instance = posted.instance;
    event.owner = posted.owner;
    event.stream = posted.stream;
    event.acknowledged = posted.counter1;
    event.delivered = posted.counter2;
    fan_record(set, FLOWMESH_EVENTS_STREAM_STATS, &event);
}

// The event pipe's consumer. A malformed record is dropped: stopping the
// pipe would silence every later event.
int dispatch(CoreQueueEntry *entry, void **user)
{
    // The set was stored in the pipe's first user word by flowmesh_event_tables_create.
    auto *set = static_cast<FlowmeshEventTableSet *>(user[0]);
    // Guards the copies in the handlers. An empty message passes this test and is then dropped by
    // its handler's size check.
    if (entry->length != 0 && entry->data == nullptr) return CORE_OK;
    switch (entry->type) {
    case FLOWMESH_POST_SESSION: dispatch_session(set, entry); break;
    case FLOWMESH_POST_SERVICE_DATA: dispatch_service_data(set, entry); break;
    case FLOWMESH_POST_STATUS: dispatch_status(set, entry); break;
    case FLOWMESH_POST_STREAM_STATE: dispatch_state(set, entry); break;
    case FLOWMESH_POST_STREAM_STATS: dispatch_stats(set, entry); break;
    default: break;
    }
    return CORE_OK;
}

// Bytes a status payload must hold so that subscribers, who are not told
// its length, can read the code's record.
uint64_t status_payload_size(uint32_t code)
{
    switch (code) {
    case FLOWMESH_STATUS_NETWORK_CHANGED:
    case FLOWMESH_STATUS_STATE: return sizeof(uint32_t);
    case FLOWMESH_STATUS_ADAPTER_ADDED:
    case FLOWMESH_STATUS_ADAPTER_REMOVED:
    case FLOWMESH_STATUS_ADAPTER_LOST: return sizeof(CoreNetAdapter);
    // Codes without a known record have no minimum; they may be posted with any length, even with
    // no payload.
    default: return 0;
    }
}

// Holds an accepted answer's buffer size to the permitted range: 0 becomes 2048, 0x8000 stays, and
// 0x4000000 becomes 0x2000000.
uint64_t clamp_buffer(uint64_t size)
{
    if (size < FLOWMESH_ANSWER_BUFFER_MIN) return FLOWMESH_ANSWER_BUFFER_MIN;
    if (size > FLOWMESH_ANSWER_BUFFER_MAX) return FLOWMESH_ANSWER_BUFFER_MAX;
    return size;
}

// Gives each subscriber a usable starting answer: one that merely returns 1 gets buffers of 0x8000
// bytes and zero for everything else.
void preset_answer(FlowmeshStreamAnswer *answer)
{
    memset(answer, 0, sizeof(*answer));
    answer->send_buffer = FLOWMESH_ANSWER_BUFFER;
    answer->receive_buffer = FLOWMESH_ANSWER_BUFFER;
}

}  // namespace

// Builds the stores first and the pipe last, so the tables exist before dispatch can run. The
// caller owns the result and gives it back through flowmesh_event_tables_destroy; a failure at any
// step undoes the earlier ones and returns null.
FlowmeshEventTableSet *flowmesh_event_tables_create(const CoreName *executor, const CoreName *pool)
{
    if (executor == nullptr || pool == nullptr) return nullptr;
    // Zeroed memory matters for the failure paths: stores and pipe not made yet are null when the
    // half-built set is destroyed.
    auto *set = static_cast<FlowmeshEventTableSet *>(calloc(1, sizeof(FlowmeshEventTableSet)));
    if (set == nullptr) return nullptr;
    for (uint32_t t = 0; t < FLOWMESH_EVENT_TABLES; ++t) {
        CoreStoreConfig config = {};
        config.item_size = sizeof(TableEntry);
        config.key_kind = CORE_KEY_U64;
        // Keys start at 1 because 0 is the token that stands for a failed registration.
        config.key_first = 1;
        config.key_count = (1ULL << 63) - 1;
        config.create = entry_create;
        config.destroy = entry_destroy;
        config.executor = *executor;
        set->tables[t] = core_store_create(&config);
        if (set->tables[t] == nullptr) {
            flowmesh_event_tables_destroy(&set);
            return nullptr;
        }
    }
    CorePipeConfig pipe = {};
    pipe.pool = *pool;
    pipe.fn = dispatch;
    pipe.user[0] = set;
    set->pipe = core_pipe_create(&pipe);
    if (set->pipe == nullptr) {
        flowmesh_event_tables_destroy(&set);
        return nullptr;
    }
    return set;
}

// Takes the address of the owner's pointer and clears it before the teardown, so a second call
// through the same pointer does nothing.
void flowmesh_event_tables_destroy(FlowmeshEventTableSet **set)
{
    if (set == nullptr || *set == nullptr) return;
    FlowmeshEventTableSet *s = *set;
    *set = nullptr;
    // The pipe goes first: its thread is the one walking the tables.
    core_pipe_destroy(&s->pipe);
    // The reference makes core_store_destroy receive the address of the array slot itself, not of
    // a copy.
    for (CoreStore *&table : s->tables) core_store_destroy(&table);
    free(s);
}

// The two null arguments of the insert leave the key to the store, and that key becomes the token.
// A result of 0 covers bad arguments as well as a failed insertion.
uint64_t flowmesh_register_callbacks(FlowmeshEventTableSet *set, uint32_t table,
                                     const FlowmeshCallbacks *callbacks)
{
    if (set == nullptr || callbacks == nullptr || table >= FLOWMESH_EVENT_TABLES) return 0;
    CoreStore *store = set->tables[table];
    if (store == nullptr) return 0;
    CoreStoreItem *item = nullptr;
    // Without a reference taken the entry could be unregistered and freed
    // by another thread before its key is read.
    if (core_store_insert(store, nullptr, nullptr, const_cast<FlowmeshCallbacks *>(callbacks), &item, 1) !=
        CORE_OK)
        return 0;
    // Takes over the reference obtained by the insert and gives it back when the function returns,
    // after the key has been read.
    const CoreStoreRef<TableEntry> held(store, item);
    // Keys are stored big-endian, so their byte order agrees with the numeric order of the tokens.
    return core_load_be64(held->header.key.key);
}

// Removal comes first so that later walks miss the entry; the wait then lets walks already under
// way finish. After that the caller may free what the set's user words refer to.
void flowmesh_unregister_callbacks(FlowmeshEventTableSet *set, uint32_t table, uint64_t token)
{
    if (set == nullptr || table >= FLOWMESH_EVENT_TABLES || token == 0) return;
    CoreStore *store = set->tables[table];
    if (store == nullptr) return;
    CoreName key;
    core_name_from_u64(&key, token);
    // An unknown or already removed token ends here, without waiting for running callbacks.
    if (core_store_remove(store, key.key) != CORE_OK) return;
    core_store_wait_idle(store);
}

CoreResult flowmesh_post_event(FlowmeshEventTableSet *set, uint32_t code, const void *payload,
                               uint64_t length)
{
    if (set == nullptr) return CORE_ERR;
    // A network-changed status with 2 bytes is refused, since subscribers would read 4. Longer
    // payloads are accepted, and null is fine only with length 0.
    if (length < status_payload_size(code) || (length != 0 && payload == nullptr)) return CORE_ERR_INVALID;
    PostedStatus head = {};
    head.code = code;
    head.length = length;
    return post(set, FLOWMESH_POST_STATUS, &head, sizeof(head), payload, length);
}

CoreResult flowmesh_post_session_event(FlowmeshEventTableSet *set, const CoreName *session,
                                       const CoreName *peer, const CoreName *peer_node,
                                       const FlowmeshSessionInfo *info)
{
    // The info block is required, whereas any of the three names may be null.
    if (info == nullptr) return CORE_ERR;
    PostedSession posted = {};
    posted.session = name_or_empty(session);
    posted.peer = name_or_empty(peer);
    posted.peer_node = name_or_empty(peer_node);
    posted.info_length = sizeof(FlowmeshSessionInfo);
    posted.info = *info;
    return post(set, FLOWMESH_POST_SESSION, &posted, sizeof(posted), nullptr, 0);
}

CoreResult flowmesh_post_service_data(FlowmeshEventTableSet *set, const CoreName *session,
                                      const CoreName *instance, const CoreName *owner,
                                      const CoreName *stream, const void *data, uint64_t length)
{
    // A null pointer is accepted for an empty message, which subscribers still receive with length
    // 0.
    if (length != 0 && data == nullptr) return CORE_ERR;
    PostedData posted = {};
    posted.session = name_or_empty(session);
    posted.instance = name_or_empty(instance);
    posted.owner = name_or_empty(owner);
    posted.stream = name_or_empty(stream);
    posted.length = length;
    return post(set, FLOWMESH_POST_SERVICE_DATA, &posted, sizeof(posted), data, length);
}

CoreResult flowmesh_post_stream_state(FlowmeshEventTableSet *set, const CoreName *session,
                                      const CoreName *instance, const CoreName *owner,
                                      const FlowmeshKindBlock *kind, uint32_t key_kind, uint32_t state)
{
    PostedState posted = {};
    posted.session = name_or_empty(session);
    posted.instance = name_or_empty(instance);
    posted.owner = name_or_empty(owner);
    // Without a kind the block stays zero from the initialisation above, and the event is posted
    // all the same.
    if (kind != nullptr) posted.kind = *kind;
    posted.key_kind = key_kind;
    posted.state = state;
    return post(set, FLOWMESH_POST_STREAM_STATE, &posted, sizeof(posted), nullptr, 0);
}

// Passes on the totals as given; no difference from the previous report is worked out here.
CoreResult flowmesh_post_stream_stats(FlowmeshEventTableSet *set, const CoreName *session,
                                      const CoreName *instance, const CoreName *owner,
                                      const CoreName *stream, uint64_t acknowledged, uint64_t delivered)
{
    PostedStats posted = {};
    posted.session = name_or_empty(session);
    posted.instance = name_or_empty(instance);
    posted.owner = name_or_empty(owner);
    posted.stream = name_or_empty(stream);
    posted.counter1 = acknowledged;
    posted.counter2 = delivered;
    return post(set, FLOWMESH_POST_STREAM_STATS, &posted, sizeof(posted), nullptr, 0);
}

// Goes past the pipe: the callbacks run on the calling thread before this returns, so the record
// and its data need to live only for the call. The record's user words are overwritten. There is
// no ordering against data posted with flowmesh_post_service_data.
void flowmesh_fan_stream_data(FlowmeshEventTableSet *set, FlowmeshStreamEvent *record)
{
    if (record != nullptr) fan_record(set, FLOWMESH_EVENTS_STREAM_DATA, record);
}

// Synchronous like flowmesh_fan_stream_data, with the same overwriting of the user words.
void flowmesh_fan_transport(FlowmeshEventTableSet *set, FlowmeshTransportEvent *record)
{
    if (record != nullptr) fan_record(set, FLOWMESH_EVENTS_TRANSPORT, record);
}

// Asks the subscribers in token order and merges the positive answers into `params`, which is both
// input and output. The return value is the number that accepted. `params` is rewritten even when
// that is 0: flags, kind, id_value and owner name survive, the buffers get their defaults, and the
// remaining fields become zero.
uint32_t flowmesh_fan_stream_request(FlowmeshEventTableSet *set, const FlowmeshStreamRequest *request,
                                     FlowmeshStreamParams *params)
{
    if (request == nullptr || params == nullptr) return 0;
    FlowmeshStreamParams result = {};
    result.send_buffer = FLOWMESH_ANSWER_BUFFER;
    result.receive_buffer = FLOWMESH_ANSWER_BUFFER;
    result.flags = params->flags;
    result.kind = params->kind;
    result.id_value = params->id_value;
    result.owner_name = params->owner_name;
    uint32_t accepted = 0;
    // The request is const, so the user words are written to this copy.
    FlowmeshStreamRequest delivered = *request;
    fan_out(set, FLOWMESH_EVENTS_STREAM_REQUEST, [&](const FlowmeshCallbacks &callbacks) {
        // A fresh answer for each subscriber keeps one's values, or those of one that declined,
        // from showing up in the next one's.
        FlowmeshStreamAnswer answer;
        preset_answer(&answer);
        delivered.user[0] = callbacks.user[0];
        delivered.user[1] = callbacks.user[1];
        // Only a positive answer accepts: a subscriber answering -1 (say,
        // for a session it does not know) must not wipe out the answer of
        // one that accepted before it.
        if (callbacks.callback(&delivered, &answer) <= 0) return;
        ++accepted;
        // From here to the frame rates the last acceptor wins: if tokens 1 and 3 both accept,
        // token 3's values stay, including those it left at their presets.
        result.send_buffer = clamp_buffer(answer.send_buffer);
        result.receive_buffer = clamp_buffer(answer.receive_buffer);
        result.word = answer.word;
        result.id_value = answer.id_value;
        result.rate = answer.rate;
        result.min_bitrate = answer.min_bitrate;
        result.max_bitrate = answer.max_bitrate;
        result.min_rto_ms = answer.min_rto_ms;
        result.max_rto_ms = answer.max_rto_ms;
        memcpy(result.frame_rate, answer.frame_rate, sizeof(result.frame_rate));
        memcpy(result.second_frame_rate, answer.second_frame_rate, sizeof(result.second_frame_rate));
        // Flags and kind bits accumulate instead: caller flags of 1 and answers of 2 and 4 end as
        // 7. A subscriber can add bits but not clear them.
        result.flags |= answer.flags;
        result.kind.kind |= answer.kind_bits;
        // The first name found is kept: the caller's if it gave one, otherwise that of the
        // earliest acceptor that named an owner.
        if (core_name_is_empty(&result.owner_name)) result.owner_name = answer.owner_name;
    });
    *params = result;
    return accepted;
}

// ---- operations on the process's core ----

namespace {

// The core reference is held just for the call and keeps the event tables alive meanwhile. The
// returned token does not keep the core alive.
uint64_t register_in(uint32_t table, const FlowmeshCallbacks *callbacks)
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return 0;
    uint64_t token = flowmesh_register_callbacks(core->events, table, callbacks);
    flowmesh_core_release(core);
    return token;
}

// The reference spans the wait for running callbacks, so the tables cannot go away under it.
// Without a core there is nothing left to unregister.
void unregister_in(uint32_t table, uint64_t token)
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return;
    flowmesh_unregister_callbacks(core->events, table, token);
    flowmesh_core_release(core);
}

}  // namespace

// Keeps the table number beside the token, since reset() needs both. A failed registration gives
// an object with token 0, whose destructor does nothing.
FlowmeshRegistration flowmesh_register(uint32_t table, const FlowmeshCallbacks *callbacks)
{
    return {table, register_in(table, callbacks)};
}

void FlowmeshRegistration::reset()
{
    // The token is cleared before unregister_in runs, so a repeated reset(), or the destructor
    // after it, finds 0 and does not unregister twice.
    if (token_ != 0) unregister_in(table_, std::exchange(token_, 0));
}

uint64_t flowmesh_register_session_callbacks(const FlowmeshCallbacks *callbacks)
{
    return register_in(FLOWMESH_EVENTS_SESSION, callbacks);
}

uint64_t flowmesh_register_data_callbacks(const FlowmeshCallbacks *callbacks)
{
    return register_in(FLOWMESH_EVENTS_STREAM_DATA, callbacks);
}

uint64_t flowmesh_register_state_callbacks(const FlowmeshCallbacks *callbacks)
{
    return register_in(FLOWMESH_EVENTS_STREAM_STATE, callbacks);
}

uint64_t flowmesh_register_request_callbacks(const FlowmeshCallbacks *callbacks)
{
    return register_in(FLOWMESH_EVENTS_STREAM_REQUEST, callbacks);
}

uint64_t flowmesh_register_status_callbacks(const FlowmeshCallbacks *callbacks)
{
    return register_in(FLOWMESH_EVENTS_STATUS, callbacks);
}

uint64_t flowmesh_register_transport_callbacks(const FlowmeshCallbacks *callbacks)
{
    return register_in(FLOWMESH_EVENTS_TRANSPORT, callbacks);
}

// Each table numbers its tokens in its own store, so the same number can be in use in several
// tables. A token belongs with the function for the table that issued it.
void flowmesh_unregister_session_callbacks(uint64_t token) { unregister_in(FLOWMESH_EVENTS_SESSION, token); }

void flowmesh_unregister_status_callbacks(uint64_t token) { unregister_in(FLOWMESH_EVENTS_STATUS, token); }

void flowmesh_unregister_transport_callbacks(uint64_t token) { unregister_in(FLOWMESH_EVENTS_TRANSPORT, token); }

void flowmesh_unregister_data_callbacks(uint64_t token) { unregister_in(FLOWMESH_EVENTS_STREAM_DATA, token); }

void flowmesh_unregister_state_callbacks(uint64_t token) { unregister_in(FLOWMESH_EVENTS_STREAM_STATE, token); }

void flowmesh_unregister_request_callbacks(uint64_t token)
{
    unregister_in(FLOWMESH_EVENTS_STREAM_REQUEST, token);
}

CoreResult flowmesh_core_create(const FlowmeshConfig *config) { return flowmesh_core_build(config); }

CoreResult flowmesh_set_state(int state)
{
    // The argument is judged before the core is acquired, so a wrong state gives the same code
    // with or without a core.
    if (state == 1) return CORE_ERR_UNSUPPORTED;
    if (state != 0 && state != 2) return CORE_ERR_INVALID;
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return CORE_ERR;
    // The acquired reference keeps the core alive until the change has returned its result.
    CoreResult result = flowmesh_core_change_state(core, state);
    flowmesh_core_release(core);
    return result;
}
