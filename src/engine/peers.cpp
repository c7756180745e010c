/*
 * Keeps one table entry per network session with a peer and carries it from first contact to
 * removal, exchanging named property values on the way. The network callbacks and the queue event
 * handler add and remove entries, set flag bits and fill lists; engine_presence_cycle reads those
 * bits and moves each entry through its later phases. Outgoing messages wait in a per-peer list
 * drained by a send task, and received properties wait in a second list until the cycle delivers
 * them. Flags are atomic and each list has its own lock, because these paths work on the same
 * entry. Callbacks hold an entry by counted reference, while the send task has a bare pointer and
 * must be cancelled before the memory goes.
 */
#include "engine/peers.h"

#include <cstring>
#include <new>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/pool.h"
#include "engine/codes.h"
#include "engine/presence.h"
#include "flowmesh/names.h"
#include "flowmesh/session.h"

namespace {

const char kModule[] = "presence";

// Value bytes a property of that name may carry on the wire.
uint64_t value_limit(const uint8_t key[CORE_NAME_KEY_SIZE])
{
    // The avatar has its own limit, so the same length can be valid under one name and refused
    // under another. Writing, parsing and queueing all ask here, which keeps both directions to
    // one rule.
    return core_name_cmp_str(key, ENGINE_PROP_AVATAR) == 0 ? ENGINE_PROP_AVATAR_MAX : ENGINE_PROP_VALUE_MAX;
}

bool is_name(const CoreName *name, const char *text) { return core_name_cmp_str(name->key, text) == 0; }

// ---- lists ----

void list_push_back(EnginePresenceList *list, EnginePresenceItem *item)
{
    // The item still belongs to the caller alone here, so its link can be cleared before the lock
    // is taken.
    item->next = nullptr;
    CoreLockGuard guard(&list->lock);
    if (list->last != nullptr)
        list->last->next = item;
    else
        list->first = item;
    list->last = item;
}

// Puts a message that could not leave back where it was.
void list_push_front(EnginePresenceList *list, EnginePresenceItem *item)
{
    CoreLockGuard guard(&list->lock);
    item->next = list->first;
    list->first = item;
    // On an empty list the item is also the tail. Without this the next list_push_back would take
    // the list for empty and overwrite `first`, losing the item.
    if (list->last == nullptr) list->last = item;
}

// The popped item belongs to the caller, who must free it or push it back; its link is cleared so
// that it carries no pointer into the list it left.
EnginePresenceItem *list_pop_front(EnginePresenceList *list)
{
    CoreLockGuard guard(&list->lock);
    EnginePresenceItem *item = list->first;
    if (item == nullptr) return nullptr;
    list->first = item->next;
    if (list->first == nullptr) list->last = nullptr;
    item->next = nullptr;
    return item;
}

void list_free(EnginePresenceService *service, EnginePresenceList *list)
{
    while (EnginePresenceItem *item = list_pop_front(list)) engine_presence_message_free(service, item);
}

void trigger_send(EnginePresenceService *service, EnginePresencePeer *peer, int64_t delay_ms)
{
    // Callers link their message before they trigger, so the run this causes finds it. A task
    // handle of 0 means that no send task exists and nothing can be woken.
    if (peer->sendTask != 0) core_executor_trigger(&service->executorName, peer->sendTask, delay_ms);
}

// Called after the flag or list change it stands for, so whoever sees the new count also finds the
// change itself.
void note_change(EnginePresenceService *service) { service->changes.fetch_add(1); }

// ---- store callbacks ----

struct PeerInit {
    // Points at the caller's local record, which has to live only until the insert returns,
    // because the init callback copies it into the entry.
    const EnginePeerRecord *record;
    uint64_t peerWord;
    uint64_t identityTime;
};

// Runs under the store's lock: it makes the entry and parks its send task.
int engine_presence_peer_init(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    auto *service = static_cast<EnginePresenceService *>(*user);
    const auto *init = static_cast<const PeerInit *>(arg);
    auto *peer = reinterpret_cast<EnginePresencePeer *>(item);
    // The entry begins with the store's own header, and the placement new constructs over the
    // whole entry. The header is therefore saved first and put back afterwards.
    const CoreStoreItem saved = *item;
    new (peer) EnginePresencePeer();
    *item = saved;
    peer->service = service;
    peer->record = *init->record;
    peer->peerWord = init->peerWord;
    peer->identityTime = init->identityTime;
    peer->phase = ENGINE_PEER_NEW;
    peer->deadline = core_clock_mono_ms() + ENGINE_PEER_DEADLINE_MS;
    // The two user words are read back by position in engine_presence_peer_send_task: the service
    // first, then the peer. The peer is a bare pointer without a reference, which is why
    // engine_presence_peer_fini has to cancel the task.
    CoreTaskCallback callback = {engine_presence_peer_send_task, {service, peer}};
    // Due never: the task sleeps until trigger_send wakes it, so an entry with nothing to send
    // costs no runs.
    peer->sendTask = core_executor_schedule(&service->executorName, &peer->record.sessionName, nullptr,
                                            CORE_DUE_NEVER, &callback);
    if (peer->sendTask == 0) return 1;
    // Set last, once the send task exists. Nothing sets this bit again later, so whoever clears it
    // has decided that the peer will go.
    peer->flags.store(ENGINE_PEER_FOUND);
    note_change(service);
    return 0;
}

// Runs on the reclaimer once no reader holds the entry; the send task,
// which holds none, is cancelled and waited for before the memory goes.
void engine_presence_peer_fini(CoreStore *, CoreStoreItem *item, void **user)
{
    auto *service = static_cast<EnginePresenceService *>(*user);
    auto *peer = reinterpret_cast<EnginePresencePeer *>(item);
    if (peer->sendTask != 0) {
        core_executor_cancel_named(&service->executorName, peer->sendTask, 1);
        peer->sendTask = 0;
    }
    // The lists may be emptied only now: until the cancel above has finished, the send task could
    // still pop from `outgoing` or push an item back to it.
    list_free(service, &peer->outgoing);
    list_free(service, &peer->inbound);
    // The entry was made with placement new in memory that the store owns, so its destructor is
    // run by hand and the memory is left to the store.
    peer->~EnginePresencePeer();
}

// The session's live entry, held for the caller's scope; empty when none.
CoreStoreRef<EnginePresencePeer> find_peer(EnginePresenceService *service, const CoreName *session)
{
    if (service->peers == nullptr || core_name_is_empty(session)) return {};
    return CoreStoreRef<EnginePresencePeer>(service->peers, session->key);
}

// Deletes the entry when it is still the live one of its session: a session
// that went down and came up again has a new entry under the same name,
// which must stay. The key is read under the lock because removal re-keys.
void remove_peer(EnginePresenceService *service, EnginePresencePeer *peer)
{
    const uint8_t *key = peer->record.sessionName.key;
    core_store_lock(service->peers);
    CoreStoreItem *found = core_store_find(service->peers, key);
    // Comparing addresses, not names, tells this entry from a successor under the same session
    // name. An entry already marked deleted is left alone, so the session-down callback and the
    // cycle may both ask for the same removal.
    if (found == &peer->header && !(found->state & CORE_ITEM_DELETED)) core_store_remove(service->peers, key);
    core_store_unlock(service->peers);
}

// Returns 0 for a stream name that presence does not track; the open and close handlers stop there
// before they look up a peer.
uint32_t stream_bit(const CoreName *stream)
{
    if (is_name(stream, ENGINE_STREAM_BIND)) return ENGINE_PEER_STREAM_BIND;
    if (is_name(stream, ENGINE_STREAM_MESSAGES)) return ENGINE_PEER_STREAM_MESSAGES;
    if (is_name(stream, ENGINE_STREAM_FILES)) return ENGINE_PEER_STREAM_FILES;
    return 0;
}

// A message (kind, name, value) in a fresh list node; NULL when memory is
// short or the message breaks its rule.
EnginePresenceItem *make_message(EnginePresenceService *service, uint32_t kind,
                                 const uint8_t nameKey[CORE_NAME_KEY_SIZE], const void *value, uint64_t length)
{
    const uint64_t size = engine_presence_message_size(kind, length);
    if (size == 0) return nullptr;
    EnginePresenceItem *item = engine_presence_message_alloc(service, size);
    if (item == nullptr) return nullptr;
    // The size function knows only the avatar limit, while the writer also applies the limit of
    // the actual name. An overlong value of an ordinary name can thus get a size and a node, and
    // is then refused here with 0, so the node must be freed.
    if (engine_presence_message_write(kind, nameKey, value, length, item->data, size) != size) {
        engine_presence_message_free(service, item);
        return nullptr;
    }
    return item;
}

bool queue_marker(EnginePresenceService *service, EnginePresencePeer *peer, uint32_t kind)
{
    EnginePresenceItem *item = make_message(service, kind, nullptr, nullptr, 0);
    if (item == nullptr) return false;
    list_push_back(&peer->outgoing, item);
    trigger_send(service, peer, 0);
    return true;
}

}  // namespace

// ---- presence messages ----

uint64_t engine_presence_message_size(uint32_t kind, uint64_t valueLength)
{
    // 0 serves as the error value, which is unambiguous because a valid message has at least its
    // head. The name is not known here, so a property is held only to the largest limit, the
    // avatar's.
    switch (kind) {
    case ENGINE_PRESENCE_PROPERTY:
        return valueLength <= ENGINE_PROP_AVATAR_MAX ? ENGINE_PRESENCE_PROPERTY_HEAD + valueLength : 0;
    case ENGINE_PRESENCE_END_OF_PROPERTIES:
    case ENGINE_PRESENCE_READY: return ENGINE_PRESENCE_MARKER_SIZE;
    default: return 0;
    }
}

uint64_t engine_presence_message_write(uint32_t kind, const uint8_t nameKey[CORE_NAME_KEY_SIZE], const void *value,
                                       uint64_t valueLength, uint8_t *out, uint64_t capacity)
{
    if (out == nullptr) return 0;
    if (kind == ENGINE_PRESENCE_PROPERTY) {
        if (nameKey == nullptr || valueLength > value_limit(nameKey) || (valueLength > 0 && value == nullptr))
            return 0;
    }
    const uint64_t size = engine_presence_message_size(kind, valueLength);
    if (size == 0 || size > capacity) return 0;
    // The length counts the whole message, head included, and both words are big-endian. The
    // narrowing cast loses nothing, since the size was bounded by the checks above.
    core_store_be32(out, static_cast<uint32_t>(size));
    core_store_be32(out + 4, kind);
    if (kind == ENGINE_PRESENCE_PROPERTY) {
        memcpy(out + 8, nameKey, CORE_NAME_KEY_SIZE);
        if (valueLength > 0) memcpy(out + ENGINE_PRESENCE_PROPERTY_HEAD, value, valueLength);
    } else {
        // A marker has a zero word where a property has its name key. It must be written because
        // the node memory comes uncleared from the pool.
        core_store_be32(out + 8, 0);
    }
    return size;
}

// On success `nameKey` and `value` point into `data`, so the result is good only as long as that
// buffer. CORE_ERR_INVALID leaves `out` untouched, while CORE_NOT_MINE fills in length and kind.
CoreResult engine_presence_message_parse(const void *data, uint64_t size, EnginePresenceMessage *out)
{
    if (data == nullptr || out == nullptr || size < 8) return CORE_ERR_INVALID;
    const auto *p = static_cast<const uint8_t *>(data);
    EnginePresenceMessage m = {};
    m.length = core_load_be32(p);
    m.kind = core_load_be32(p + 4);
    // The stated length may be smaller than the bytes received, and the rest is then ignored, but
    // never larger. With 20 bytes received, a stated 24 is refused here before anything past the
    // buffer is read.
    if (m.length < 8 || m.length > size) return CORE_ERR_INVALID;
    switch (m.kind) {
    case ENGINE_PRESENCE_PROPERTY:
        // Must come before the subtraction below, which is unsigned: a length one byte short of
        // the head would otherwise wrap round to a huge value length.
        if (m.length < ENGINE_PRESENCE_PROPERTY_HEAD) return CORE_ERR_INVALID;
        m.nameKey = p + 8;
        m.valueLength = m.length - ENGINE_PRESENCE_PROPERTY_HEAD;
        if (m.valueLength > value_limit(m.nameKey)) return CORE_ERR_INVALID;
        m.value = p + ENGINE_PRESENCE_PROPERTY_HEAD;
        break;
    case ENGINE_PRESENCE_END_OF_PROPERTIES:
    case ENGINE_PRESENCE_READY:
        if (m.length != ENGINE_PRESENCE_MARKER_SIZE) return CORE_ERR_INVALID;
        break;
    default:
        *out = m;
        // A well-framed message of an unknown kind is kept apart from a broken one, so that
        // engine_presence_on_data can pass over it without counting it as dropped.
        return CORE_NOT_MINE;
    }
    *out = m;
    return CORE_OK;
}

// ---- the peer table ----

CoreStore *engine_presence_peers_create(EnginePresenceService *service)
{
    if (service == nullptr) return nullptr;
    CoreStoreConfig config = {};
    config.item_size = sizeof(EnginePresencePeer);
    // Keys are given at insert rather than derived by the store: engine_presence_on_session
    // inserts under the session name, and find_peer looks up by that name's key.
    config.key_kind = CORE_KEY_EXPLICIT;
    config.create = engine_presence_peer_init;
    config.destroy = engine_presence_peer_fini;
    core_name_format(&config.pool, "%s", CORE_DEFAULT_POOL);
    config.executor = service->executorName;
    config.flags = CORE_STORE_TREE;
    config.user = service;
    return core_store_create(&config);
}

bool engine_presence_peer_ready(const EnginePresenceService *service, const EnginePresencePeer *peer)
{
    // Every wanted bit must be present in one single load of the flags. If two streams are
    // required, four bits are wanted, and a peer with three of them is not ready.
    const uint32_t wanted = ENGINE_PEER_FOUND | ENGINE_PEER_PROPERTIES_RECEIVED | service->requiredStreams;
    return (peer->flags.load() & wanted) == wanted;
}

EnginePresenceItem *engine_presence_message_alloc(EnginePresenceService *service, uint64_t size)
{
    // The size test keeps the sum below from wrapping, which would yield a block smaller than the
    // length recorded in it.
    if (service == nullptr || service->pool == nullptr || size > UINT64_MAX - sizeof(EnginePresenceItem))
        return nullptr;
    // Not cleared: both makers write the whole message over it at once, and
    // a peer's avatar value is 128 KB that would be written twice.
    auto *item =
        static_cast<EnginePresenceItem *>(core_pool_alloc_raw(service->pool, sizeof(EnginePresenceItem) + size));
    if (item == nullptr) return nullptr;
    item->next = nullptr;
    item->length = size;
    // The bytes follow the node in the same block, so freeing the node frees them too and `data`
    // must never be freed by itself.
    item->data = reinterpret_cast<uint8_t *>(item + 1);
    return item;
}

void engine_presence_message_free(EnginePresenceService *service, EnginePresenceItem *item)
{
    if (item == nullptr) return;
    void *block = item;
    core_pool_free(service->pool, &block);
}

CoreResult engine_presence_queue_property(EnginePresenceService *service, EnginePresencePeer *peer,
                                          const uint8_t nameKey[CORE_NAME_KEY_SIZE], const void *value,
                                          uint64_t valueLength)
{
    if (service == nullptr || peer == nullptr || nameKey == nullptr) return CORE_ERR_INVALID;
    // Checked ahead of make_message, which returns NULL both for a broken rule and for lack of
    // memory. This way the caller gets CORE_ERR_INVALID for the first and CORE_ERR for the second.
    if (valueLength > value_limit(nameKey)) return CORE_ERR_INVALID;
    EnginePresenceItem *item = make_message(service, ENGINE_PRESENCE_PROPERTY, nameKey, value, valueLength);
    if (item == nullptr) return CORE_ERR;
    list_push_back(&peer->outgoing, item);
    trigger_send(service, peer, 0);
    return CORE_OK;
}

CoreResult engine_presence_send_full_state(EnginePresenceService *service, EnginePresencePeer *peer)
{
    if (service == nullptr || peer == nullptr) return CORE_ERR_INVALID;
    // Built aside and linked at once, so the peer never sees half a state.
    EnginePresenceItem *first = nullptr, *last = nullptr;
    bool ok = true;
    auto append = [&](EnginePresenceItem *item) {
        if (item == nullptr) {
            ok = false;
            return;
        }
        if (last != nullptr)
            last->next = item;
        else
            first = item;
        last = item;
    };
    if (EngineNode *node = engine_node_running()) {
        // Held while the values are copied into messages, so the property list cannot change under
        // the walk. It is released before the peer's list lock is taken, so the two are never held
        // together here.
        CoreLockGuard guard(node->lock);
        // A node that is not sealed, or no running node, contributes no properties. The peer then
        // gets the end marker alone, which still completes the state.
        if (node->sealed != 0) {
            for (EngineNodePropertyEntry *e = node->first; e != nullptr && ok; e = e->next)
                append(make_message(service, ENGINE_PRESENCE_PROPERTY, e->name.key, e->value, e->length));
        }
    }
    // Must be the last message of the state: on the receiving side this marker sets
    // ENGINE_PEER_PROPERTIES_RECEIVED, without which a peer never counts as ready.
    if (ok) append(make_message(service, ENGINE_PRESENCE_END_OF_PROPERTIES, nullptr, nullptr, 0));
    if (!ok) {
        while (first != nullptr) {
            EnginePresenceItem *next = first->next;
            engine_presence_message_free(service, first);
            first = next;
        }
        return CORE_ERR;
    }
    {
        CoreLockGuard guard(&peer->outgoing.lock);
        if (peer->outgoing.last != nullptr)
            peer->outgoing.last->next = first;
        else
            peer->outgoing.first = first;
        // `last` cannot be NULL here, since a successful build holds at least the end marker.
        peer->outgoing.last = last;
    }
    trigger_send(service, peer, 0);
    return CORE_OK;
}

CoreResult engine_presence_on_property(EnginePresenceService *service, EnginePresencePeer *peer,
                                       const EnginePresenceMessage *message)
{
    if (service == nullptr || peer == nullptr || message == nullptr || message->kind != ENGINE_PRESENCE_PROPERTY ||
        message->nameKey == nullptr)
        return CORE_ERR_INVALID;
    // The node is laid out as an EngineNodeProperty followed by the value, which is the form the
    // property event is posted in, so delivery hands it on without converting.
    EnginePresenceItem *item = engine_presence_message_alloc(service, sizeof(EngineNodeProperty) + message->valueLength);
    if (item == nullptr) return CORE_ERR;
    EngineNodeProperty header = {};
    header.record = peer->record;
    memcpy(header.name.key, message->nameKey, CORE_NAME_KEY_SIZE);
    core_name_make(&header.name);
    header.length = message->valueLength;
    memcpy(item->data, &header, sizeof(header));
    if (message->valueLength > 0) memcpy(item->data + sizeof(header), message->value, message->valueLength);
    // The newest value of a name replaces the waiting one, which goes to
    // the back with it: what is delivered is each name's latest value.
    EnginePresenceItem *replaced = nullptr;
    bool refused = false;
    {
        CoreLockGuard guard(&peer->inbound.lock);
        // Counts the waiting names that differ from the new one. With A1, B1, C1 waiting, B2 stops
        // the walk at B1 and the list becomes A1, C1, B2.
        uint32_t names = 0;
        EnginePresenceItem *previous = nullptr;
        for (EnginePresenceItem *it = peer->inbound.first; it != nullptr; previous = it, it = it->next) {
            if (memcmp(it->data + offsetof(EngineNodeProperty, name.key), message->nameKey, CORE_NAME_KEY_SIZE) != 0) {
                ++names;
                continue;
            }
            if (previous != nullptr)
                previous->next = it->next;
            else
                peer->inbound.first = it->next;
            // When the removed item was the tail, the tail moves back to its predecessor, or to
            // NULL if it was the only item.
            if (peer->inbound.last == it) peer->inbound.last = previous;
            replaced = it;
            break;
        }
        // The cap bounds the memory a peer can tie up between deliveries. With a full list, a new
        // value for a waiting name is still taken because it replaces one; only a further name is
        // refused.
        if (replaced == nullptr && names >= ENGINE_PRESENCE_INBOUND_NAMES_MAX) {
            refused = true;
        } else {
            item->next = nullptr;
            if (peer->inbound.last != nullptr)
                peer->inbound.last->next = item;
            else
                peer->inbound.first = item;
            peer->inbound.last = item;
        }
    }
    // Freed outside the lock to keep the locked stretch short; a NULL, when nothing was replaced,
    // is ignored by the free function.
    engine_presence_message_free(service, replaced);
    if (refused) {
        engine_presence_message_free(service, item);
        return CORE_DONE;
    }
    note_change(service);
    return CORE_OK;
}

void engine_presence_deliver_properties(EnginePresenceService *service, EnginePresencePeer *peer)
{
    static const uint64_t offline_length = strlen(ENGINE_STATUS_OFFLINE);
    while (EnginePresenceItem *item = list_pop_front(&peer->inbound)) {
        engine_post_event(ENGINE_EVT_PEER_PROPERTY, item->data, item->length);
        EngineNodeProperty header;
        memcpy(&header, item->data, sizeof(header));
        // A peer that reports itself offline is dropped without waiting for its session to end.
        // The value has already been posted, and clearing the bit makes the peer unready, so the
        // next cycle pass marks it gone.
        if (is_name(&header.name, ENGINE_PROP_STATUS) && header.length == offline_length &&
            memcmp(item->data + sizeof(header), ENGINE_STATUS_OFFLINE, offline_length) == 0) {
            peer->flags.fetch_and(~ENGINE_PEER_FOUND);
            note_change(service);
        }
        engine_presence_message_free(service, item);
    }
}

int engine_presence_peer_lost(EnginePresenceService *service, EnginePresencePeer *peer)
{
    // Clearing and testing in one atomic step lets the session-down callback and the cycle both
    // come here: only the one that finds the bit posts the loss. Returns 0 when it did, 1 when the
    // peer was not announced.
    const uint32_t before = peer->flags.fetch_and(~ENGINE_PEER_ANNOUNCED);
    note_change(service);
    if (!(before & ENGINE_PEER_ANNOUNCED)) return 1;
    engine_post_event(ENGINE_EVT_PEER_LOST, &peer->record, sizeof(peer->record));
    return 0;
}

void engine_presence_stream_opened(EnginePresenceService *service, const CoreName *session, const CoreName *stream)
{
    if (service == nullptr || session == nullptr || stream == nullptr) return;
    const uint32_t bit = stream_bit(stream);
    if (bit == 0) return;
    const CoreStoreRef<EnginePresencePeer> peer = find_peer(service, session);
    if (!peer) return;
    peer->flags.fetch_or(bit);
    note_change(service);
}

void engine_presence_stream_closed(EnginePresenceService *service, const CoreName *session, const CoreName *stream)
{
    if (service == nullptr || session == nullptr || stream == nullptr) return;
    const uint32_t bit = stream_bit(stream);
    if (bit == 0) return;
    const CoreStoreRef<EnginePresencePeer> peer = find_peer(service, session);
    if (!peer) return;
    // Counted as a change: an established peer that lost a stream it needs
    // must meet the cycle, which drops it.
    if (peer->flags.fetch_and(~bit) & bit) note_change(service);
}

uint32_t engine_presence_cycle(EnginePresenceService *service)
{
    if (service == nullptr || service->peers == nullptr) return 0;
    uint32_t moving = 0;
    const uint64_t now = core_clock_mono_ms();
    core_store_for_each<EnginePresencePeer>(service->peers, [&](EnginePresencePeer *peer) {
        // Judged once per visit. A flag that changes during the visit, such as by an offline
        // status delivered below, takes effect on the next pass.
        const bool ready = engine_presence_peer_ready(service, peer);
        // An entry moves at most one phase per pass. A single ready peer goes from new to joining
        // (result 1), from joining to established (1), and then rests (0).
        switch (peer->phase) {
        case ENGINE_PEER_NEW:
            if (ready) {
                // The deadline is set once at creation and covers both the new and the joining
                // phase. Here readiness wins over a late clock, while joining checks the deadline
                // even for a ready peer; established peers have none.
                peer->phase = ENGINE_PEER_JOINING;
            } else if (now > peer->deadline) {
                // What is missing says which side of the meeting failed.
                char session[9];
                core_log(CORE_LOG_INFO, kModule, "session %s never got ready (flags 0x%X of 0x%X)",
                         core_name_short_hex(peer->record.sessionName, session), peer->flags.load(),
                         ENGINE_PEER_FOUND | ENGINE_PEER_PROPERTIES_RECEIVED | service->requiredStreams);
                peer->phase = ENGINE_PEER_GONE;
            }
            ++moving;
            break;
        case ENGINE_PEER_JOINING: {
            ++moving;
            if (!ready || now > peer->deadline) {
                peer->phase = ENGINE_PEER_GONE;
                break;
            }
            // Set before the post: were it set afterwards, a session that went down in between
            // would find no bit and its loss would go unreported.
            const uint32_t before = peer->flags.fetch_or(ENGINE_PEER_ANNOUNCED);
            if (!(before & ENGINE_PEER_ANNOUNCED) &&
                engine_post_event(ENGINE_EVT_PEER_FOUND, &peer->record, sizeof(peer->record)) == 0) {
                // Never reported found: the loss must not be reported either.
                peer->flags.fetch_and(~ENGINE_PEER_ANNOUNCED);
                peer->phase = ENGINE_PEER_GONE;
                break;
            }
            EnginePeerReady ready_event = {};
            ready_event.record = peer->record;
            ready_event.peerWord = peer->peerWord;
            ready_event.identityTime = peer->identityTime;
            engine_post_event(ENGINE_EVT_PEER_READY, &ready_event, sizeof(ready_event));
            // Values that arrived before the peer was ready have been waiting in `inbound`. They
            // go out only after the found and ready events, so listeners know the peer first.
            engine_presence_deliver_properties(service, peer);
            if (!queue_marker(service, peer, ENGINE_PRESENCE_READY))
                core_log(CORE_LOG_WARN, kModule, "no memory for a ready marker");
            peer->phase = ENGINE_PEER_ESTABLISHED;
            break;
        }
        case ENGINE_PEER_ESTABLISHED:
            if (!ready) {
                peer->phase = ENGINE_PEER_GONE;
                ++moving;
            }
            // Reads and clears the bit in one step, so several ready markers between two passes
            // give one changed event and a later marker gives another.
            if (peer->flags.fetch_and(~ENGINE_PEER_READY_RECEIVED) & ENGINE_PEER_READY_RECEIVED)
                engine_post_event(ENGINE_EVT_PEER_CHANGED, &peer->record, sizeof(peer->record));
            engine_presence_deliver_properties(service, peer);
            break;
        default:  // ENGINE_PEER_GONE
            // Reports a loss only if the peer was announced, so an entry that timed out while new
            // leaves without any event.
            engine_presence_peer_lost(service, peer);
            flowmesh_session_close_streams(&peer->record.sessionName);
            remove_peer(service, peer);
            ++moving;
            break;
        }
    });
    return moving;
}

// ---- callbacks ----

int engine_presence_on_session(void *record, FlowmeshStreamAnswer *)
{
    const auto *event = static_cast<const FlowmeshSessionEvent *>(record);
    // The service pointer travels through the registration as an integer in the first user word.
    auto *service = reinterpret_cast<EnginePresenceService *>(static_cast<uintptr_t>(event->user[0]));
    if (service == nullptr || event->zero != 0 || event->info == nullptr) return 0;
    const FlowmeshSessionInfo &info = *event->info;
    switch (info.state) {
    case FLOWMESH_SESSION_UP: {
        if (core_name_is_empty(&event->session)) return 0;
        EnginePeerRecord peer_record = {};
        peer_record.nodeId = event->peer_node;
        peer_record.sessionName = event->session;
        peer_record.peerName = event->peer;
        peer_record.address = info.peer_address;
        peer_record.port = info.peer_port;
        peer_record.mode = info.peer_mode;
        PeerInit init = {&peer_record, info.peer_stamp, info.local_stamp};
        CoreStoreItem *item = nullptr;
        const CoreResult r = core_store_insert(service->peers, &event->session, &event->session, &init, &item, 1);
        // OK and EXISTS come with the item and a reference, given back when
        // the case ends; a failure leaves the item NULL and holds nothing.
        const CoreStoreRef<EnginePresencePeer> peer(service->peers, item);
        // Only a fresh entry gets the full state. An existing one was sent it when it was created,
        // and its list still serves the earlier session.
        if (r == CORE_OK) {
            if (engine_presence_send_full_state(service, peer.get()) != CORE_OK) {
                // Without its complete state the peer would wait for an end marker in vain. With
                // the bit cleared the entry cannot become ready, and the cycle removes it after
                // the deadline.
                peer->flags.fetch_and(~ENGINE_PEER_FOUND);
                note_change(service);
            }
        }
        char session[9];
        core_log(CORE_LOG_DEBUG, kModule, "session %s up (%s)",
                 core_name_short_hex(event->session, session), core_result_name(r));
        if (r == CORE_EXISTS) {
            // The earlier session of that name has not gone down yet: this
            // up is lost, and the node leaves the list with that down.
            static CoreLogLimit limit;
            core_log_limited(&limit, CORE_LOG_WARN, kModule, "a session came up while its earlier one was still listed");
        }
        return 0;
    }
    case FLOWMESH_SESSION_DOWN: {
        // The reference keeps the entry alive through remove_peer, which takes it out of the table
        // while this scope still uses it.
        const CoreStoreRef<EnginePresencePeer> peer = find_peer(service, &event->session);
        char session[9];
        core_log(CORE_LOG_DEBUG, kModule, "session %s down%s",
                 core_name_short_hex(event->session, session), peer ? "" : ", not listed");
        if (!peer) return 0;
        engine_presence_peer_lost(service, peer.get());
        remove_peer(service, peer.get());
        return 0;
    }
    case FLOWMESH_SESSION_UNREACHABLE: {
        uint8_t endpoint[6];
        // Four address bytes and two port bytes, packed without padding and in the byte order the
        // session info holds them.
        memcpy(endpoint, &info.peer_address, 4);
        memcpy(endpoint + 4, &info.peer_port, 2);
        engine_post_event(ENGINE_EVT_LOCAL_ENDPOINT, endpoint, sizeof(endpoint));
        return 0;
    }
    default: return 0;
    }
}

int engine_presence_on_stream_state(void *record, FlowmeshStreamAnswer *)
{
    const auto *event = static_cast<const FlowmeshStreamStateEvent *>(record);
    auto *service = reinterpret_cast<EnginePresenceService *>(static_cast<uintptr_t>(event->user[0]));
    if (service == nullptr) return 0;
    // Only openings are taken here; closings reach presence through engine_presence_on_event.
    if (event->state == FLOWMESH_STREAM_OPENED) engine_presence_stream_opened(service, &event->session, &event->kind.stream_name);
    return 0;
}

int engine_presence_on_data(void *record, FlowmeshStreamAnswer *)
{
    const auto *event = static_cast<const FlowmeshStreamEvent *>(record);
    auto *service = reinterpret_cast<EnginePresenceService *>(static_cast<uintptr_t>(event->user[0]));
    if (service == nullptr || !is_name(&event->stream, FLOWMESH_SERVICE_STREAM)) return 0;
    const CoreStoreRef<EnginePresencePeer> peer = find_peer(service, &event->session);
    if (!peer) return 0;
    EnginePresenceMessage message;
    switch (engine_presence_message_parse(event->data, event->length, &message)) {
    case CORE_OK:
        if (message.kind == ENGINE_PRESENCE_PROPERTY) {
            // CORE_DONE means that the peer already has the maximum of different names waiting,
            // and the refused value is counted as dropped.
            if (engine_presence_on_property(service, peer.get(), &message) == CORE_DONE)
                service->droppedMessages.fetch_add(1);
        } else {
            peer->flags.fetch_or(message.kind == ENGINE_PRESENCE_READY ? ENGINE_PEER_READY_RECEIVED
                                                                        : ENGINE_PEER_PROPERTIES_RECEIVED);
            note_change(service);
        }
        break;
    case CORE_NOT_MINE: break;
    default: {
        const uint64_t dropped = service->droppedMessages.fetch_add(1) + 1;
        static CoreLogLimit limit;
        core_log_limited(&limit, CORE_LOG_WARN, kModule,
                         "a presence message of %llu bytes does not hold together (%llu so far)",
                         static_cast<unsigned long long>(event->length), static_cast<unsigned long long>(dropped));
        break;
    }
    }
    return 0;
}

CoreResult engine_presence_on_event(const CoreQueueEntry *message, void **user)
{
    auto *service = static_cast<EnginePresenceService *>(user[0]);
    if (service == nullptr || message == nullptr) return CORE_OK;
    // 0x1304 and 0x1503 carry the same record and are taken the same way;
    // no service of this node posts them.
    if (message->type != ENGINE_EVT_BIND_STREAM_CLOSED && message->type != 0x1304 && message->type != 0x1503)
        return CORE_OK;
    if (message->data == nullptr || message->length < 3 * sizeof(CoreName)) return CORE_OK;
    // The record starts with three names, of which the first is the session and the third the
    // stream. They are copied out, so the queue's data needs no particular alignment.
    CoreName names[3];
    memcpy(names, message->data, sizeof(names));
    engine_presence_stream_closed(service, &names[0], &names[2]);
    return CORE_OK;
}

int engine_presence_peer_send_task(const CoreName *executor, uint64_t task, const CoreName *, const CoreName *,
                                   void **user)
{
    auto *service = static_cast<EnginePresenceService *>(user[0]);
    auto *peer = static_cast<EnginePresencePeer *>(user[1]);
    CoreName stream;
    core_name_format(&stream, "%s", FLOWMESH_SERVICE_STREAM);
    while (EnginePresenceItem *item = list_pop_front(&peer->outgoing)) {
        // Goes in as the number of bytes offered and comes back as the number taken.
        uint64_t taken = item->length;
        const CoreResult r = flowmesh_session_send(&peer->record.sessionName, &stream, 0, item->data, &taken);
        if (r < 0) {
            list_push_front(&peer->outgoing, item);
            // A failed send is not retried. The message goes back to the list, to be freed with
            // the entry, and the cleared bit makes the cycle drop the peer.
            peer->flags.fetch_and(~ENGINE_PEER_FOUND);
            note_change(service);
            return CORE_OK;
        }
        if (r == CORE_OK && taken == item->length) {
            engine_presence_message_free(service, item);
            continue;
        }
        // Back to the front so that order holds: with A, B, C queued and B not taken, A is freed
        // and B, C wait. The run ends rather than loops, leaving the executor free until the delay
        // has passed.
        list_push_front(&peer->outgoing, item);
        core_executor_trigger(executor, task, ENGINE_PRESENCE_RESEND_MS);
        return CORE_OK;
    }
    return CORE_OK;
}
