/*
 * Negotiates media bindings with peers over a reliable stream per session. A session that comes up
 * gets a peer entry owning a sender, a receiver and its own mark and table stores; a session that
 * goes down has its marks reported as unbound before the entry is removed. Engine commands and
 * records from peers are posted to one queue and handled by its consumer, while node requests skip
 * the queue and store or send stream tables directly. A bind request starts a task that sends the
 * peer's stored offer again and again until it is cancelled, a send fails or the deadline passes.
 * The queue lock guards the queue pointer between posters and teardown, and the lock of an offer
 * store guards the request fields the task copies.
 */
#include "engine/binding.h"

#include <cstring>

#include "core/clock.h"
#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/peer_service.h"
#include "engine/peer_streams.h"
#include "flowmesh/interface.h"
#include "flowmesh/session.h"

namespace {

// These casts hold only while the store's item header sits at the very start of each entry
// structure, so nothing may be placed before it.
EngineBindingPeer *peer_of(CoreStoreItem *item) { return reinterpret_cast<EngineBindingPeer *>(item); }
EngineBindingOffer *offer_of(CoreStoreItem *item) { return reinterpret_cast<EngineBindingOffer *>(item); }
EngineBindingMark *mark_of(CoreStoreItem *item) { return reinterpret_cast<EngineBindingMark *>(item); }

// The live item under `key` (NULL when none) with a reader reference given
// back at the end of the caller's scope.
template <typename T>
CoreStoreRef<T> lookup(CoreStore *store, const CoreName &key)
{
    return CoreStoreRef<T>(store, key.key);
}

// Stops a task, waiting for a pass that runs. CORE_DONE for no task.
CoreResult cancel_task(uint64_t task)
{
    // Task id 0 means that no task is held. Callers take an id out of its field with exchange(0),
    // so that two of them cannot both cancel the same task.
    if (task == 0) return CORE_DONE;
    const CoreName executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    // Waiting for a running pass is what lets a caller free or rewrite what the task reads. It
    // also means that the task must not come here for its own id, since it would wait for itself.
    core_executor_cancel_named(&executor, task, 1);
    return CORE_OK;
}

// Cuts a name at ENGINE_SOURCE_NAME_SIZE - 1 bytes. The buffer is zeroed first, so the result is
// always terminated, a null source gives an empty name, and the request task can copy the whole
// array without reading stale bytes.
void copy_source_name(char out[ENGINE_SOURCE_NAME_SIZE], const char *source)
{
    memset(out, 0, ENGINE_SOURCE_NAME_SIZE);
    if (source != nullptr) memcpy(out, source, strnlen(source, ENGINE_SOURCE_NAME_SIZE - 1));
}

void post_stream_event(uint32_t code, const EngineBindingPeer *peer)
{
    EngineBindStreamEvent event;
    // Cleared as a whole, so that a field not set below goes out as zero.
    memset(&event, 0, sizeof(event));
    event.session = peer->session;
    event.peerNode = peer->peerNode;
    event.stream = core_name_of(ENGINE_STREAM_BIND);
    engine_peer_post(code, event);
}

// Adds the protocol version and splits the table into records and count. A null table becomes no
// records with a count of 0, the form used by messages that end something.
CoreResult send_offer(const EngineBindingPeer *peer, uint32_t kind, const EngineMediaDesc &desc, const char *sourceName,
                      uint32_t sizeClass, const EngineStreamTable *table)
{
    return engine_offer_send(peer->sender, kind, &desc, ENGINE_PROTOCOL_VERSION, sourceName, sizeClass,
                             table != nullptr ? table->records : nullptr, table != nullptr ? table->count : 0);
}

// The result of a message that sends to several peers: CORE_OK when any
// send succeeded, else the last send's result, CORE_DONE when none was made.
struct SendTally {
    bool any = false;
    bool succeeded = false;
    CoreResult last = CORE_DONE;

    void add(CoreResult r)
    {
        any = true;
        last = r;
        if (r == CORE_OK) succeeded = true;
    }
    // For example, a failure followed by CORE_OK gives CORE_OK, and so does the reverse order. Two
    // failures give the second one, and a walk that matched no peer gives CORE_DONE, which callers
    // can tell from a failed send.
    CoreResult result() const { return succeeded ? CORE_OK : any ? last : CORE_DONE; }
};

// Calls fn(peer) for every live peer entry that matches desc; fn returns
// false to stop the walk.
template <typename Fn>
void for_matching_peers(EngineBindingService *service, const EngineMediaDesc &desc, Fn fn)
{
    engine_peer_store_each(service->peers, [&](CoreStoreItem *item) {
        EngineBindingPeer *peer = peer_of(item);
        // An entry that does not match yields true, so the walk passes over it. Only fn can end
        // the walk early.
        return !engine_binding_peer_matches(peer, &desc) || fn(peer);
    });
}

// ---- store items ----

int mark_init(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    if (arg == nullptr) return -1;
    EngineBindingMark *mark = mark_of(item);
    memcpy(&mark->desc, arg, sizeof(EngineMediaDesc));
    // Zero stands for no expiry set yet; engine_binding_answered_hold relies on it to tell the
    // first hold from later ones.
    mark->expiresAt.store(0);
    return 0;
}

// Gives the item its own copy of the table passed as the insert argument, so the caller's buffer
// may go once the insert returns. A missing table or a failed copy refuses the item.
int offer_init(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    if (arg == nullptr) return -1;
    EngineBindingOffer *offer = offer_of(item);
    offer->table = engine_stream_table_clone(static_cast<const EngineStreamTable *>(arg));
    return offer->table != nullptr ? 0 : -1;
}

// Releases what an offer or answer item owns. The request task is stopped first, because a pass
// under way may still be sending from the table that is freed below.
void offer_fini(CoreStore *, CoreStoreItem *item, void **)
{
    EngineBindingOffer *offer = offer_of(item);
    cancel_task(offer->requestTask.exchange(0));
    if (offer->table != nullptr) {
        // Without a node its pool, and the table with it, is gone already.
        if (EngineNode *node = engine_node_running()) {
            void *block = offer->table;
            core_pool_free(node->pool, &block);
        }
        offer->table = nullptr;
    }
}

// The peer of a session that this node reached with the peer's stream keys
// numbers its offers from the keyed value. The sender made for the
// established event may not see that same event, so the entry applies it.
void start_keyed_sequence(uint64_t sender)
{
    const CoreHandleRef<EngineSender> s(engine_peer_streams_table(), sender);
    if (!s) return;
    uint64_t expected = ENGINE_SENDER_SEQUENCE_FIRST;
    // Only a sender still at its first number is moved. One that has already counted on, or
    // already starts from the keyed value, stays as it is, so numbers in use are not handed out
    // again.
    s->sequence.compare_exchange_strong(expected, ENGINE_SENDER_SEQUENCE_KEYED);
}

// Makes ENGINE_CTL_PEER_UNBIND of `kind` for every mark of the store.
void unbind_marks(EngineBindingService *service, CoreStore *marks, uint32_t kind)
{
    core_store_for_each<EngineBindingMark>(marks, [service, kind](const EngineBindingMark *mark) {
        engine_notify_unbind(&service->controlService, kind, &mark->desc);
    });
}

// Creates or refreshes the peer entry of an established session and then opens the bind stream.
// The entry comes first because its init creates the sender and receiver for that stream. If the
// stream cannot be opened, the entry is removed again.
void session_up(EngineBindingService *service, const FlowmeshSessionEvent *e)
{
    uint32_t version = e->info->peer_value;
    CoreStoreItem *item = nullptr;
    const CoreResult r = core_store_insert(service->peers, &e->session, &e->peer_node, &version, &item, 1);
    // Takes over the reader reference that the insert gave with the item, so the early return
    // below gives it back as well.
    CoreStoreRef<EngineBindingPeer> peer(service->peers, item);
    // CORE_EXISTS is a repeated event for a session already known. Its entry is used again, which
    // is why the version and the address are written below and not left to the entry's init.
    if (r != CORE_OK && r != CORE_EXISTS) {
        static CoreLogLimit limit;
        char session[CORE_NAME_KEY_SIZE + 1];
        core_log_limited(&limit, CORE_LOG_WARN, "engine", "binding: no peer entry for session %s (%d)",
                         core_name_log_text(e->session, session), r);
        return;
    }
    peer->peerVersion.store(version);
    // User and address are written under one lock, so a reader that takes the same lock sees both
    // from the same event.
    core_store_lock(service->peers);
    peer->peerUser = e->peer;
    peer->peerAddress = e->info->peer_address;
    core_store_unlock(service->peers);
    if (e->info->key_role == 1) start_keyed_sequence(peer->sender);
    FlowmeshStreamParams params = {};
    params.send_buffer = ENGINE_BINDING_STREAM_BYTES;
    params.receive_buffer = ENGINE_BINDING_STREAM_BYTES;
    params.kind.kind = FLOWMESH_STREAM_RELIABLE;
    params.kind.class_word = ENGINE_BINDING_STREAM_FLAGS;
    params.kind.stream_name = core_name_of(ENGINE_STREAM_BIND);
    const CoreResult opened = flowmesh_session_open_stream(&e->session, &params);
    // Given back before a removal, which the reclaimer can then finish at once.
    peer.reset();
    // Only a negative result counts as a failure; zero and positive results leave the entry in
    // place.
    if (opened < 0) {
        static CoreLogLimit limit;
        char session[CORE_NAME_KEY_SIZE + 1];
        core_log_limited(&limit, CORE_LOG_WARN, "engine", "binding: stream of session %s not opened (%d)",
                         core_name_log_text(e->session, session), opened);
        core_store_remove(service->peers, e->session.key);
    }
}

// Tells the engine about each binding marked for the peer and then drops the entry. The marks live
// in stores owned by the entry, so they have to be walked before the removal. An event for a
// session without an entry does nothing.
void session_down(EngineBindingService *service, const CoreName &session)
{
    CoreStoreRef<EngineBindingPeer> peer = lookup<EngineBindingPeer>(service->peers, session);
    if (!peer) return;
    unbind_marks(service, peer->answered, ENGINE_BIND_KIND_ANSWERER);
    unbind_marks(service, peer->requested, ENGINE_BIND_KIND_REQUESTER);
    // Given back before the removal, which the reclaimer can then finish at once.
    peer.reset();
    core_store_remove(service->peers, session.key);
}

// ---- binding messages ----

// Starts the request task of one peer's offer; false when it could not be
// scheduled.
bool start_request(EngineBindingService *service, EngineBindingPeer *peer, EngineBindingOffer *offer,
                   const EngineMediaDesc &binding, const char *sourceName)
{
    // A task still repeating an earlier request of this channel would go on
    // beside the new one, unowned.
    cancel_task(offer->requestTask.exchange(0));
    // The request task copies these fields under the same lock, and engine_binding_end_request
    // compares the bind sequence under it, so neither can see half of an old request and half of a
    // new one.
    core_store_lock(peer->offers);
    // A monotonic time, not a duration: a request started at 5000 ms expires at 5000 plus
    // ENGINE_BINDING_REQUEST_DEADLINE_MS, whatever happens to the wall clock.
    offer->deadline = core_clock_mono_ms() + ENGINE_BINDING_REQUEST_DEADLINE_MS;
    offer->desc = binding;
    copy_source_name(offer->sourceName, sourceName);
    core_store_unlock(peer->offers);
    const CoreTaskCallback callback = {engine_binding_request_task, {service, nullptr}};
    // Scheduled a period ahead, so that it cannot run before its id is
    // stored; then made due at once.
    const uint64_t task = core_executor_schedule(&service->executor, &peer->session, &binding.channel,
                                                 ENGINE_BINDING_REQUEST_PERIOD_MS, &callback);
    if (task == 0) return false;
    offer->requestTask.store(task);
    core_executor_trigger(&service->executor, task, 0);
    return true;
}

// Shared by unbind and reject, which differ only in the kind of message sent. A channel is
// required, and a session or node as well, because a description with both of those empty would
// match every peer and end the binding with all of them.
CoreResult end_binding(EngineBindingService *service, const EngineBindRecord *record, uint32_t kind)
{
    if (service == nullptr || record == nullptr) return CORE_ERR_INVALID;
    const EngineMediaDesc &desc = record->desc;
    if (core_name_is_empty(&desc.channel) || (core_name_is_empty(&desc.peerNode) && core_name_is_empty(&desc.session)))
        return CORE_ERR_INVALID;
    SendTally tally;
    for_matching_peers(service, desc, [&](EngineBindingPeer *peer) {
        // Local state goes first: this stops the repeating request and waits for a pass under way.
        // Sent in the other order, a repeated request could follow the message that ends it.
        engine_binding_peer_release(peer, &desc);
        tally.add(send_offer(peer, kind, desc, nullptr, ENGINE_OFFER_NO_CLASS, nullptr));
        return true;
    });
    return tally.result();
}

// Replaces the table stored under the channel.
CoreResult replace_table(CoreStore *store, const CoreName &channel, const EngineStreamTable *table)
{
    // The result is ignored, since a channel without a table yet is normal. Removing the old item
    // leads to offer_fini, which stops a request still repeating the old table.
    core_store_remove(store, channel.key);
    // The store takes a plain pointer, but offer_init reads the table as const and copies it, so
    // the caller's table is not changed.
    auto *argument = const_cast<EngineStreamTable *>(table);
    const CoreResult r = core_store_insert(store, &channel, nullptr, argument, nullptr, 0);
    return r == CORE_OK ? CORE_OK : CORE_ERR;
}

// With neither session nor node given, the table goes into the service's own stores, where a
// broadcast finds its offer. Otherwise each matching peer gets its own copy, up to the first
// failure. No matching peer still gives CORE_OK.
CoreResult publish(EngineBindingService *service, bool offer, const EngineMediaDesc &desc,
                   const EngineStreamTable *table)
{
    if (core_name_is_empty(&desc.session) && core_name_is_empty(&desc.peerNode))
        return replace_table(offer ? service->offers : service->answers, desc.channel, table);
    CoreResult result = CORE_OK;
    for_matching_peers(service, desc, [&](EngineBindingPeer *peer) {
        result = replace_table(offer ? peer->offers : peer->answers, desc.channel, table);
        return result == CORE_OK;
    });
    return result;
}

// Sends a changed table straight to the matching peers without storing it, so later requests and
// accepts go on using the published one. The first failed send ends the walk, and peers after it
// get nothing.
CoreResult update_streams(EngineBindingService *service, const EngineMediaDesc &desc, const EngineStreamTable *table)
{
    uint32_t size_class = 0;
    // Also serves as the check of the channel: an empty or unknown name that belongs to neither
    // binder family is refused here.
    if (engine_binding_size_class(service, &desc.channel, &size_class) != CORE_OK) return CORE_ERR;
    if (core_name_is_empty(&desc.session) && core_name_is_empty(&desc.peerNode)) return CORE_ERR;
    CoreResult result = CORE_OK;
    for_matching_peers(service, desc, [&](EngineBindingPeer *peer) {
        if (send_offer(peer, ENGINE_OFFER_UPDATE, desc, nullptr, size_class, table) != CORE_OK) result = CORE_ERR;
        return result == CORE_OK;
    });
    return result;
}

// The table a node-service request carries, when its count fits the bytes
// given; NULL otherwise.
const EngineStreamTable *checked_table(const void *in, uint64_t in_len)
{
    if (in == nullptr || in_len < sizeof(EngineStreamTable)) return nullptr;
    uint64_t count = 0;
    // The count is read from the first eight bytes, and only after the length check above. The
    // size computed from it must be nonzero and fit: if a count needs 400 bytes and 300 were
    // given, the table is refused before a record is read.
    memcpy(&count, in, sizeof(count));
    const uint64_t size = engine_stream_table_size(count);
    if (size == 0 || size > in_len) return nullptr;
    // Still points into the caller's buffer, so it may be used only during the request; publishing
    // copies it.
    return static_cast<const EngineStreamTable *>(in);
}

// Runs one engine command on the queue consumer. The command's code is in the flags, because the
// entry's type already says that this is a command and not a record.
void handle_command(EngineBindingService *service, const CoreQueueEntry &message)
{
    if (message.data == nullptr || message.length < sizeof(EngineBindRecord)) return;
    EngineBindRecord record;
    memcpy(&record, message.data, sizeof(record));
    CoreResult result = CORE_OK;
    switch (message.flags) {
    case ENGINE_MSG_BIND_REQUEST: result = engine_binding_request(service, &record); break;
    case ENGINE_MSG_BIND_ACCEPT: result = engine_binding_accept(service, &record); break;
    // Ending messages and broadcasts return at once. Only a request or an accept can leave the
    // engine waiting for a binding, so only these two reach the notification below.
    case ENGINE_MSG_UNBIND: engine_binding_unbind(service, &record); return;
    case ENGINE_MSG_BIND_REJECT: engine_binding_reject(service, &record); return;
    case ENGINE_MSG_BROADCAST_OPEN: engine_binding_broadcast_open(service, &record); return;
    case ENGINE_MSG_BROADCAST_CLOSE: engine_binding_broadcast_close(service, &record); return;
    default: return;
    }
    // The engine learns that the binding it started did not get under way.
    if (result != CORE_OK) engine_notify_unbind(&service->controlService, record.kind, &record.desc);
}

// Checks a record from a peer before anything reads it as an offer, then hands it to the service's
// offer callback. The entry's name is the session it came from, as engine_binding_on_stream_data
// posted it.
void handle_record(EngineBindingService *service, const CoreQueueEntry &message)
{
    if (engine_offer_read(message.data, message.length, nullptr) != CORE_OK) {
        service->offersDropped.fetch_add(1);
        static CoreLogLimit limit;
        char session[CORE_NAME_KEY_SIZE + 1];
        core_log_limited(&limit, CORE_LOG_WARN, "engine",
                         "binding: record of %llu bytes from session %s is no offer; dropped",
                         static_cast<unsigned long long>(message.length), core_name_log_text(message.name, session));
        return;
    }
    const auto peer = lookup<EngineBindingPeer>(service->peers, message.name);
    if (!peer) return;  // the peer has gone: nobody to answer
    // The peer reference is held for the length of the call only, and the record belongs to the
    // queue entry, so the callback must not keep either pointer.
    if (service->onOffer != nullptr)
        service->onOffer(service, peer.get(), static_cast<const EngineCodecOffer *>(message.data), message.length);
}

}  // namespace

// ---- helpers ----

CoreResult engine_binding_size_class(const EngineBindingService *service, const CoreName *channel, uint32_t *out)
{
    if (service == nullptr || channel == nullptr) return CORE_ERR;
    uint32_t value = 0;
    // The channel's name alone decides the class: point-to-point binders are tried first, then
    // point-to-multipoint ones. A name in neither family is an error, and callers use this as
    // their test for a channel the service can bind.
    if (engine_p2p_binder_index(channel) != ENGINE_BINDER_INDEX_NONE)
        value = service->p2pClass;
    else if (engine_p2m_binder_index(channel) != ENGINE_BINDER_INDEX_NONE)
        value = service->videoSizeClass;
    else
        return CORE_ERR;
    // Callers that only want the check pass no output.
    if (out != nullptr) *out = value;
    return CORE_OK;
}

// An empty session or node in the description matches anything. For example, a node with no
// session matches each session of that node, and with both empty every peer matches, so callers
// that must not reach all peers test for that first.
bool engine_binding_peer_matches(const EngineBindingPeer *peer, const EngineMediaDesc *desc)
{
    if (peer == nullptr || desc == nullptr) return false;
    if (!core_name_is_empty(&desc->session) && !core_name_same_key(desc->session, peer->session)) return false;
    if (!core_name_is_empty(&desc->peerNode) && !core_name_same_key(desc->peerNode, peer->peerNode)) return false;
    return true;
}

// Marks are keyed by bind sequence, not by channel, so two requests on one channel have separate
// marks. With insert 0 the mark is taken away, and CORE_ERR_NOT_FOUND says there was none.
CoreResult engine_binding_requested_mark(EngineBindingPeer *peer, const EngineMediaDesc *desc, int insert)
{
    if (peer == nullptr || desc == nullptr) return CORE_ERR;
    if (core_store_remove(peer->requested, desc->bindSequence.key) == CORE_OK) return insert ? CORE_DONE : CORE_OK;
    if (!insert) return CORE_ERR_NOT_FOUND;
    const CoreResult r = core_store_insert(peer->requested, &desc->bindSequence, nullptr,
                                           const_cast<EngineMediaDesc *>(desc), nullptr, 0);
    return r == CORE_OK || r == CORE_EXISTS ? CORE_OK : CORE_ERR;
}

// Stops whatever request runs on the channel, without comparing bind sequences;
// engine_binding_end_request is the variant that does. CORE_DONE means that nothing was running.
CoreResult engine_binding_cancel_request(EngineBindingPeer *peer, const CoreName *channel)
{
    if (peer == nullptr || channel == nullptr) return CORE_DONE;
    uint64_t task = 0;
    {
        const auto offer = lookup<EngineBindingOffer>(peer->offers, *channel);
        if (!offer) return CORE_DONE;
        task = offer->requestTask.exchange(0);
    }
    // Not held during the wait for a running pass: a reader reference holds
    // back the reclaim of the whole store.
    return cancel_task(task);
}

// Ends one particular request. If the offer now carries sequence B and a refusal names A, the mark
// of A goes but the task of B is left running and the result is CORE_DONE.
CoreResult engine_binding_end_request(EngineBindingPeer *peer, const EngineMediaDesc *desc)
{
    if (peer == nullptr || desc == nullptr) return CORE_DONE;
    engine_binding_requested_mark(peer, desc, 0);
    uint64_t task = 0;
    {
        const auto offer = lookup<EngineBindingOffer>(peer->offers, desc->channel);
        if (!offer) return CORE_DONE;
        // A refusal of an earlier request, late on the wire, must not stop
        // the request that replaced it. Requests start on the queue
        // consumer, as refusals are handled, so the bind sequence id read
        // here belongs to the task taken with it.
        core_store_lock(peer->offers);
        const bool same = core_name_same_key(offer->desc.bindSequence, desc->bindSequence);
        core_store_unlock(peer->offers);
        if (same) task = offer->requestTask.exchange(0);
    }
    return cancel_task(task);
}

// Gives an answered mark an expiry instead of removing it at once. The exchange succeeds only from
// zero, so the first call fixes the time: a hold made at 1000 ms is not extended by another at
// 1500 ms.
void engine_binding_answered_hold(EngineBindingPeer *peer, const EngineMediaDesc *desc)
{
    if (peer == nullptr || desc == nullptr) return;
    if (const auto mark = lookup<EngineBindingMark>(peer->answered, desc->bindSequence); mark) {
        uint64_t none = 0;
        mark->expiresAt.compare_exchange_strong(none, core_clock_mono_ms() + ENGINE_BINDING_ANSWERED_HOLD_MS);
    }
}

// Drops the local state of one binding in both roles, as the same description may stand for a
// request made here or one answered here. Whichever part does not exist is passed over.
void engine_binding_peer_release(EngineBindingPeer *peer, const EngineMediaDesc *desc)
{
    if (peer == nullptr || desc == nullptr) return;
    engine_binding_requested_mark(peer, desc, 0);
    engine_binding_answered_hold(peer, desc);
    engine_binding_cancel_request(peer, &desc->channel);
}

// ---- peer entries ----

int engine_binding_peer_init(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    // The store hands over its user pointer, which is the service. The stores inside a peer entry
    // are created without one, as their callbacks do not use it.
    auto *service = static_cast<EngineBindingService *>(*user);
    EngineBindingPeer *peer = peer_of(item);
    if (service == nullptr) return -1;
    peer->service = service;
    memset(&peer->peerUser, 0, sizeof(peer->peerUser));
    peer->peerAddress = 0;
    peer->heldSince.store(0);
    // session_up inserts with the session as key and the peer's node as reference, and these
    // copies are what engine_binding_peer_matches compares.
    peer->session = item->key;
    peer->peerNode = item->ref;
    peer->peerVersion.store(arg != nullptr ? *static_cast<const uint32_t *>(arg) : 0);
    peer->answered = engine_peer_store_create(sizeof(EngineBindingMark), mark_init, nullptr, nullptr, false);
    peer->requested = engine_peer_store_create(sizeof(EngineBindingMark), mark_init, nullptr, nullptr, false);
    peer->offers = engine_peer_store_create(sizeof(EngineBindingOffer), offer_init, offer_fini, nullptr, false);
    peer->answers = engine_peer_store_create(sizeof(EngineBindingOffer), offer_init, offer_fini, nullptr, false);
    // A failure here or below returns with the entry half built. engine_binding_peer_fini tests
    // each part before releasing it, so nothing needs undoing at this point.
    if (peer->answered == nullptr || peer->requested == nullptr || peer->offers == nullptr || peer->answers == nullptr)
        return -1;

    EngineSenderConfig sc = {};
    sc.retryPause = ENGINE_BINDING_RETRY_PAUSE_MS;
    sc.executor = service->executor;
    sc.session = peer->session;
    sc.stream = core_name_of(ENGINE_STREAM_BIND);
    peer->sender = engine_sender_create(&sc);
    if (peer->sender == 0) return -1;

    EngineReceiverConfig rc = {};
    rc.onRecord = engine_binding_on_stream_data;
    // The receiver gets the service and not the peer entry: records go through the queue, and the
    // entry is looked up again by session when they are handled.
    rc.user = service;
    // A private, bounded pool: see ENGINE_BINDING_READER_POOL_SIZE.
    rc.poolSize = ENGINE_BINDING_READER_POOL_SIZE;
    rc.recordLimit = ENGINE_BINDING_RECORD_MAX;
    rc.executor = service->executor;
    rc.session = peer->session;
    rc.stream = core_name_of(ENGINE_STREAM_BIND);
    peer->receiver = engine_receiver_create(&rc);
    if (peer->receiver == 0) return -1;

    post_stream_event(ENGINE_EVT_BIND_STREAM_OPENED, peer);
    // Set last, since it tells the teardown that the opened event went out. Only then is a closed
    // event posted and the receiver waited for.
    peer->opened = 1;
    return 0;
}

// Takes an entry apart, complete or not. The receiver goes before the sender and the stores, and
// destroying the offer stores also cancels request tasks still held by their items.
void engine_binding_peer_fini(CoreStore *, CoreStoreItem *item, void **user)
{
    EngineBindingPeer *peer = peer_of(item);
    // Only a complete entry was announced; a refused one is undone here
    // under its store's lock on a network thread, where nothing may wait.
    const bool complete = peer->opened != 0;
    if (complete) post_stream_event(ENGINE_EVT_BIND_STREAM_CLOSED, peer);
    if (peer->receiver != 0) {
        core_handle_release(engine_peer_streams_table(), peer->receiver);
        // Once freed, no record of this peer can reach the service's queue.
        if (complete && !core_handle_wait_freed(engine_peer_streams_table(), peer->receiver))
            if (user != nullptr && *user != nullptr) static_cast<EngineBindingService *>(*user)->receiversLeft.fetch_add(1);
        peer->receiver = 0;
    }
    if (peer->sender != 0) {
        core_handle_release(engine_peer_streams_table(), peer->sender);
        peer->sender = 0;
    }
    if (peer->answers != nullptr) core_store_destroy(&peer->answers);
    if (peer->offers != nullptr) core_store_destroy(&peer->offers);
    if (peer->requested != nullptr) core_store_destroy(&peer->requested);
    if (peer->answered != nullptr) core_store_destroy(&peer->answered);
    peer->opened = 0;
}

// ---- network callbacks ----

int engine_binding_on_session(void *record, FlowmeshStreamAnswer *)
{
    // States other than up and down are ignored, and so are events without session information.
    // The result is 0 in each case, as there is nothing to answer.
    auto *e = static_cast<FlowmeshSessionEvent *>(record);
    if (e == nullptr) return 0;
    auto *service = engine_peer_service_of<EngineBindingService>(e->user);
    if (service == nullptr || e->zero != 0 || e->info == nullptr) return 0;
    if (e->info->state == FLOWMESH_SESSION_UP)
        session_up(service, e);
    else if (e->info->state == FLOWMESH_SESSION_DOWN)
        session_down(service, e->session);
    return 0;
}

// Accepts a peer's bind stream by filling in the answer and returning 1; 0 declines it.
int engine_binding_on_stream_request(void *record, FlowmeshStreamAnswer *answer)
{
    auto *request = static_cast<FlowmeshStreamRequest *>(record);
    if (request == nullptr || answer == nullptr) return 0;
    const uint32_t flags = request->kind.class_word;
    // At least one of the binding flags must be set and bits 8 to 15 must all be clear. A class
    // word with 0x0100 set is therefore declined whatever its low bits are.
    if (!(flags & ENGINE_BINDING_STREAM_FLAGS) || (flags & 0xFF00u) != 0) return 0;
    answer->send_buffer = ENGINE_BINDING_STREAM_BYTES;
    answer->receive_buffer = ENGINE_BINDING_STREAM_BYTES;
    answer->kind_bits = FLOWMESH_STREAM_RELIABLE;
    return 1;
}

// Moves a received record onto the queue, so that it is handled by the consumer along with the
// engine's commands. Returning 0 means the record is done with, even where it was dropped because
// the service is closing.
int engine_binding_on_stream_data(const CoreName *session, const CoreName *, const void *data, uint64_t length,
                                  void *user)
{
    auto *service = static_cast<EngineBindingService *>(user);
    if (service == nullptr || session == nullptr) return 0;
    const CoreIoVec piece = {length, data};
    // Held across both the test and the post, so the queue cannot be destroyed between them.
    std::lock_guard<std::mutex> guard(service->queueLock);
    if (service->queue == nullptr) return 0;  // the service is going
    if (core_queue_post(service->queue, session, ENGINE_BINDING_QUEUE_RECORD, 0, &piece, 1) == 0) return 0;
    // Out of memory: the receiver keeps the record and offers it again.
    return 1;
}

// Takes commands from the topic and queues those in the binding range; the range test needs the
// ENGINE_MSG_ codes from BIND_REQUEST to BROADCAST_CLOSE to stay contiguous. Bad or unqueued
// messages are counted and logged, while the topic gets CORE_OK in each case.
CoreResult engine_binding_on_command(const CoreQueueEntry *message, void **user)
{
    auto *service = static_cast<EngineBindingService *>(user[0]);
    if (service == nullptr || message == nullptr) return CORE_OK;
    if (message->type < ENGINE_MSG_BIND_REQUEST || message->type > ENGINE_MSG_BROADCAST_CLOSE) return CORE_OK;
    if (message->data == nullptr || message->length < sizeof(EngineBindRecord)) {
        service->commandsDropped.fetch_add(1);
        core_log(CORE_LOG_WARN, "engine", "binding: message 0x%X with %llu bytes dropped", message->type,
                 static_cast<unsigned long long>(message->length));
        return CORE_OK;
    }
    // Only the fixed record is posted, even if the message is longer. The command's code travels
    // in the flags argument, where handle_command reads it.
    const CoreIoVec piece = {sizeof(EngineBindRecord), message->data};
    std::lock_guard<std::mutex> guard(service->queueLock);
    if (service->queue == nullptr ||
        core_queue_post(service->queue, &message->name, ENGINE_BINDING_QUEUE_COMMAND, message->type, &piece, 1) != 0) {
        service->commandsDropped.fetch_add(1);
        core_log(CORE_LOG_WARN, "engine", "binding: message 0x%X not queued", message->type);
    }
    return CORE_OK;
}

// Consumer of the service's queue. It reports one entry as used and reads only the first, which
// fits the batch size of 1 set when the queue is created.
int engine_binding_on_message(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    if (count != nullptr) *count = 1;
    auto *service = static_cast<EngineBindingService *>(user[0]);
    if (service == nullptr || entries == nullptr) return CORE_OK;
    if (entries[0].type == ENGINE_BINDING_QUEUE_COMMAND)
        handle_command(service, entries[0]);
    else if (entries[0].type == ENGINE_BINDING_QUEUE_RECORD)
        handle_record(service, entries[0]);
    return CORE_OK;
}

// Serves the node requests that carry a stream table: setting an offer, setting an answer, or
// sending an update. CORE_NOT_MINE leaves other codes to other subscribers.
CoreResult engine_binding_on_node_request(uint32_t code, const void *in, uint64_t in_len, void *out,
                                          uint64_t *out_len, void **user)
{
    if (code != ENGINE_SVC_SET_OFFER && code != ENGINE_SVC_SET_ANSWER && code != ENGINE_SVC_UPDATE_STREAMS)
        return CORE_NOT_MINE;
    auto *service = static_cast<EngineBindingService *>(user[0]);
    if (service == nullptr) return CORE_ERR;
    const EngineStreamTable *table = checked_table(in, in_len);
    if (table == nullptr || out == nullptr || out_len == nullptr || *out_len < sizeof(EngineMediaDesc))
        return CORE_ERR_INVALID;
    EngineMediaDesc desc;
    // The out buffer is also an input: it carries the description that says which channel and
    // peers the table is for. It is copied before use, which is why its size was checked above.
    memcpy(&desc, out, sizeof(desc));
    if (code == ENGINE_SVC_UPDATE_STREAMS) return update_streams(service, desc, table);
    if (core_name_is_empty(&desc.channel)) return CORE_ERR_INVALID;
    return publish(service, code == ENGINE_SVC_SET_OFFER, desc, table);
}

// ---- binding messages ----

CoreResult engine_binding_request(EngineBindingService *service, const EngineBindRecord *record)
{
    // Returns CORE_OK when at least one peer's request task was started. CORE_DONE means that no
    // peer matched or none of them had an offer for the channel, and handle_command reports that
    // to the engine as an unbind.
    if (service == nullptr || record == nullptr) return CORE_ERR_INVALID;
    const EngineMediaDesc &desc = record->desc;
    if (core_name_is_empty(&desc.channel)) return CORE_ERR_INVALID;
    if (engine_binding_size_class(service, &desc.channel, nullptr) != CORE_OK ||
        !(service->binderDirection & ENGINE_DIRECTION_OUTGOING))
        return CORE_ERR;
    if (core_name_is_empty(&desc.peerNode) && core_name_is_empty(&desc.session)) return CORE_ERR_INVALID;
    bool started = false;
    for_matching_peers(service, desc, [&](EngineBindingPeer *peer) {
        EngineMediaDesc binding;
        // The caller may have named only a node or only a session. The description sent and marked
        // is completed from the peer entry, so it names one session even when several peers match.
        engine_media_desc_make(&binding, &desc.channel, &peer->peerNode, &peer->session, &desc.bindSequence);
        const auto offer = lookup<EngineBindingOffer>(peer->offers, desc.channel);
        engine_binding_requested_mark(peer, &binding, 1);
        if (offer && start_request(service, peer, offer.get(), binding, record->sourceName)) started = true;
        return true;
    });
    return started ? CORE_OK : CORE_DONE;
}

// One pass of a repeating request: it sends the offer, then makes itself due again one period
// later. It looks up peer and offer anew each time, so a pass after either was removed simply
// ends. The references it holds keep the table alive during the send.
int engine_binding_request_task(const CoreName *executor, uint64_t task, const CoreName *session,
                                const CoreName *channel, void **user)
{
    auto *service = static_cast<EngineBindingService *>(user[0]);
    const auto peer_ref = lookup<EngineBindingPeer>(service->peers, *session);
    if (!peer_ref) return CORE_ERR;
    EngineBindingPeer *peer = peer_ref.get();
    const auto offer_ref = lookup<EngineBindingOffer>(peer->offers, *channel);
    if (!offer_ref) return CORE_ERR;
    EngineBindingOffer *offer = offer_ref.get();
    // Only the task itself may take its id back here: whoever cancels it
    // has taken the id already.
    auto finish = [&](int result) {
        uint64_t own = task;
        offer->requestTask.compare_exchange_strong(own, 0);
        return result;
    };

    int result = CORE_OK;
    uint32_t size_class = 0;
    if (engine_binding_size_class(service, channel, &size_class) != CORE_OK) {
        result = finish(CORE_ERR);
    } else {
        EngineMediaDesc desc;
        char source[ENGINE_SOURCE_NAME_SIZE];
        // Copied out under the lock, since start_request rewrites these fields, and sent after it
        // is given up, so the store is not blocked during the send.
        core_store_lock(peer->offers);
        desc = offer->desc;
        memcpy(source, offer->sourceName, sizeof(source));
        const uint64_t deadline = offer->deadline;
        core_store_unlock(peer->offers);

        const CoreResult sent = send_offer(peer, ENGINE_OFFER_REQUEST, desc, source, size_class, offer->table);
        if (sent != CORE_OK) {
            // Tested after the send, so an offer goes out even on the pass that finds the deadline
            // gone. The engine is then told, and the peer gets an unbind so that it does not go on
            // with a request given up here.
            result = finish(sent);
        } else if (core_clock_mono_ms() > deadline) {
            // The peer never answered: the binding did not get under way.
            engine_notify_unbind(&service->controlService, ENGINE_BIND_KIND_NONE, &desc);
            send_offer(peer, ENGINE_OFFER_UNBIND, desc, nullptr, ENGINE_OFFER_NO_CLASS, nullptr);
            result = finish(CORE_DONE);
        } else {
            core_executor_trigger(executor, task, ENGINE_BINDING_REQUEST_PERIOD_MS);
        }
    }
    return result;
}

// Answers a peer's request with the answer table published for that peer and channel. Both node
// and session are required, so the accept reaches the one session that asked. Without a published
// answer nothing is sent and the result is CORE_DONE.
CoreResult engine_binding_accept(EngineBindingService *service, const EngineBindRecord *record)
{
    if (service == nullptr || record == nullptr) return CORE_ERR_INVALID;
    const EngineMediaDesc &desc = record->desc;
    if (core_name_is_empty(&desc.channel)) return CORE_ERR_INVALID;
    uint32_t size_class = 0;
    if (engine_binding_size_class(service, &desc.channel, &size_class) != CORE_OK) return CORE_ERR;
    if (core_name_is_empty(&desc.peerNode) || core_name_is_empty(&desc.session)) return CORE_ERR;
    SendTally tally;
    for_matching_peers(service, desc, [&](EngineBindingPeer *peer) {
        if (const auto answer = lookup<EngineBindingOffer>(peer->answers, desc.channel); answer)
            tally.add(send_offer(peer, ENGINE_OFFER_ACCEPT, desc, record->sourceName, size_class, answer->table));
        return true;
    });
    return tally.result();
}

CoreResult engine_binding_unbind(EngineBindingService *service, const EngineBindRecord *record)
{
    return end_binding(service, record, ENGINE_OFFER_UNBIND);
}

CoreResult engine_binding_reject(EngineBindingService *service, const EngineBindRecord *record)
{
    return end_binding(service, record, ENGINE_OFFER_REJECT);
}

// Announces the service-wide offer of a channel, the one published without session or node. A
// description with both of these empty is allowed here and reaches every peer; CORE_DONE is
// returned if no offer was published.
CoreResult engine_binding_broadcast_open(EngineBindingService *service, const EngineBindRecord *record)
{
    if (service == nullptr || record == nullptr) return CORE_ERR_INVALID;
    const EngineMediaDesc &desc = record->desc;
    if (core_name_is_empty(&desc.channel)) return CORE_ERR_INVALID;
    uint32_t size_class = 0;
    if (engine_binding_size_class(service, &desc.channel, &size_class) != CORE_OK) return CORE_ERR;
    // Held until all sends are made, because the table belongs to this item and would go with it
    // if the offer were replaced meanwhile.
    const auto offer = lookup<EngineBindingOffer>(service->offers, desc.channel);
    if (!offer) return CORE_DONE;
    const EngineStreamTable *table = offer->table;
    SendTally tally;
    for_matching_peers(service, desc, [&](EngineBindingPeer *peer) {
        tally.add(send_offer(peer, ENGINE_OFFER_BROADCAST_OPEN, desc, record->sourceName, size_class, table));
        return true;
    });
    return tally.result();
}

// Tells matching peers that a broadcast has ended. It needs no published offer, so it still works
// after the table has been replaced or removed, and it sends the size class without any records.
CoreResult engine_binding_broadcast_close(EngineBindingService *service, const EngineBindRecord *record)
{
    if (service == nullptr || record == nullptr) return CORE_ERR_INVALID;
    const EngineMediaDesc &desc = record->desc;
    if (core_name_is_empty(&desc.channel)) return CORE_ERR_INVALID;
    uint32_t size_class = 0;
    if (engine_binding_size_class(service, &desc.channel, &size_class) != CORE_OK) return CORE_ERR;
    SendTally tally;
    for_matching_peers(service, desc, [&](EngineBindingPeer *peer) {
        tally.add(send_offer(peer, ENGINE_OFFER_BROADCAST_CLOSE, desc, record->sourceName, size_class, nullptr));
        return true;
    });
    return tally.result();
}

// ---- the service ----

EngineBindingService *engine_binding_service_create(const EngineBindingParams *params)
{
    // A service without a direction could bind nothing, so it is refused before anything is
    // allocated.
    if (params == nullptr || params->binderDirection == 0) return nullptr;
    auto *service = engine_peer_service_new<EngineBindingService>();
    if (service == nullptr) return nullptr;
    service->executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    service->commandTopic = core_name_of(ENGINE_COMMAND_TOPIC);
    service->controlService = core_name_of(ENGINE_CONTROL_SERVICE);
    service->nodeService = core_name_of(ENGINE_NODE_SERVICE);
    service->binderDirection = params->binderDirection;
    service->sendRoles = params->sendRoles;
    service->receiveRoles = params->receiveRoles;
    service->p2pClass = params->p2pClass;
    service->videoSizeClass = params->videoSizeClass;
    service->onOffer = params->onOffer;

    // The peers' store gets the service as user pointer, which the init and fini of its entries
    // need to reach the executor and the counters.
    service->peers = engine_peer_store_create(sizeof(EngineBindingPeer), engine_binding_peer_init,
                                              engine_binding_peer_fini, service, false);
    service->offers = engine_peer_store_create(sizeof(EngineBindingOffer), offer_init, offer_fini, nullptr, false);
    service->answers = engine_peer_store_create(sizeof(EngineBindingOffer), offer_init, offer_fini, nullptr, false);
    bool ok = service->peers != nullptr && service->offers != nullptr && service->answers != nullptr;
    if (ok) {
        // The queue exists before anything can post to it: a message that
        // arrived earlier would be lost.
        CoreQueueConfig qc = {};
        qc.batch = 1;
        qc.pause_ms = 100;
        qc.executor = service->executor;
        qc.consumer = engine_binding_on_message;
        qc.user[0] = service;
        service->queue = core_queue_create(&qc);
        ok = service->queue != nullptr;
    }
    if (ok) {
        const CoreNotifySubscription subscription = {engine_binding_on_node_request, {service, nullptr}};
        service->nodeServiceKey = core_notify_subscribe(&service->nodeService, &subscription);
        ok = service->nodeServiceKey != 0;
    }
    if (ok)
        ok = engine_peer_callbacks_register(&service->callbacks, service, engine_binding_on_stream_request, nullptr,
                                            engine_binding_on_session);
    if (ok) {
        // Commands are subscribed to last, once the queue, the stores and the session callbacks
        // they depend on are in place.
        const CoreTopicSubscription subscription = {engine_binding_on_command, {service, nullptr}};
        service->commandKey = core_topic_subscribe(&service->commandTopic, &subscription);
        ok = service->commandKey != 0;
    }
    // The teardown tests each part, so it can undo a start that stopped at any step. It also
    // clears the local pointer, and the return below then yields NULL.
    if (!ok) engine_binding_service_destroy(&service);
    return service;
}

// Stops the sources first, then the queue, then the peers and the remaining stores. The caller's
// pointer is cleared at the start, so a second call through it does nothing.
void engine_binding_service_destroy(EngineBindingService **pointer)
{
    if (pointer == nullptr || *pointer == nullptr) return;
    EngineBindingService *service = *pointer;
    *pointer = nullptr;
    // Everything that posts to the queue stops first, so that nothing is
    // posted into a queue that is gone.
    if (service->commandKey != 0) core_topic_unsubscribe(&service->commandTopic, service->commandKey);
    if (service->nodeServiceKey != 0) core_notify_unsubscribe(&service->nodeService, service->nodeServiceKey);
    engine_peer_callbacks_unregister(&service->callbacks);
    {
        // Receivers still deliver until their peers go; they find no queue.
        std::lock_guard<std::mutex> guard(service->queueLock);
        if (service->queue != nullptr) core_queue_destroy(&service->queue);
    }
    // Entries go while the service is still whole: their fini counts unfinished receivers in it,
    // and the test below depends on that count being final.
    if (service->peers != nullptr) core_store_destroy(&service->peers);
    if (service->answers != nullptr) core_store_destroy(&service->answers);
    if (service->offers != nullptr) core_store_destroy(&service->offers);
    // A receiver that was not freed still holds the service as its user pointer, so the memory is
    // left in place rather than freed under it.
    if (service->receiversLeft.load() != 0) {
        engine_peer_service_leave("binding", service);
        return;
    }
    engine_peer_service_free(service);
}
