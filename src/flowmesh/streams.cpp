/*
 * Gives a session's streams their 16-bit ids, builds one transport per stream and hands received
 * datagrams to the right one. An entry is created first, which fixes its id, kind and initial
 * sequence number; connect or accept then goes through build, which puts a transport handle into
 * that entry. Routing reads the destination id of each datagram with the session-wide header key,
 * groups a batch by id and calls the transport found in the entry. The id alone picks the table,
 * and an entry's atomic transport handle is what building, lookup and routing share. Removal only
 * marks the entry, and its destructor releases the transport.
 */
#include "flowmesh/streams.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/handle.h"
#include "core/names.h"
#include "core/pool.h"
#include "core/random.h"
#include "flowmesh/datagram.h"
#include "flowmesh/names.h"

namespace {

// Table 0 covers ids 0 to 255; table 1 starts at 256 and has 65280 ids, so its last offset, 65279,
// gives 65535, the largest id that fits 16 bits.
constexpr uint32_t kTableFirst[2] = {0, FLOWMESH_STREAM_FIRST_ID};
constexpr uint32_t kTableCount[2] = {FLOWMESH_STREAM_FIRST_ID, 65536 - FLOWMESH_STREAM_FIRST_ID};

CoreHandleTable *network_table() { return core_handle_tables[CORE_HANDLES_NETWORK]; }

// Initial sequence numbers lie in 1..2^29 so that a reliable stream's
// numbers stay far from the wrap for any realistic transfer.
uint64_t draw_initial_sequence()
{
    // The remainder runs from 0 to 2^29 inclusive, and 0 is turned into 1.
    const uint64_t v = core_random_u64() % 0x20000001ull;
    return v == 0 ? 1 : v;
}

// The whole name is cleared first, so one id always yields the same key bytes; id 0x0102 becomes
// 01 02 followed by zeros.
void id_key(uint16_t id, CoreName *key)
{
    memset(key, 0, sizeof(*key));
    core_store_be16(key->key, id);
}

struct EntryArgs {
    uint64_t manager;
};

int entry_init(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    auto *entry = reinterpret_cast<FlowmeshStreamEntry *>(item);
    entry->manager = static_cast<const EntryArgs *>(arg)->manager;
    return 0;
}

void entry_destroy(CoreStore *, CoreStoreItem *item, void **)
{
    auto *entry = reinterpret_cast<FlowmeshStreamEntry *>(item);
    // An entry whose transport was never built holds 0 and has nothing to release.
    const uint64_t transport = entry->transport.exchange(0);
    if (transport != 0) core_handle_release(network_table(), transport);
}

void manager_destroy(CoreHandleTable *, void *object, uint64_t)
{
    auto *m = static_cast<FlowmeshStreamManager *>(object);
    for (CoreStore *&table : m->tables) core_store_destroy(&table);
    core_aes_destroy(&m->header_key);
}

// Shared by connect and accept, which differ in the initiator bit and the start call. The table
// field of the parameters is only range-checked here; the store used follows from local_id.
CoreResult build(FlowmeshStreamManager *m, const FlowmeshStreamConnect *p, bool initiator)
{
    if (m == nullptr || p == nullptr || p->table > 1 || p->stream_key == nullptr) return CORE_ERR;
    // This reference lasts until the function returns, so the entry cannot be reclaimed while its
    // transport is being built and stored.
    const CoreStoreRef<FlowmeshStreamEntry> entry = flowmesh_stream_lookup(m, p->local_id, 0);
    if (!entry) return CORE_DONE;
    CoreStore *table = m->tables[flowmesh_stream_table_of(p->local_id)];
    // The peer id is written before the check for a transport, so a call that ends in CORE_DONE
    // just below has still updated it.
    core_store_lock(table);
    entry->peer_id = p->peer_id;
    core_store_unlock(table);
    if (entry->transport.load() != 0) return CORE_DONE;

    FlowmeshTransportParams tp = {};
    const FlowmeshStreamManagerConfig &c = m->config;
    tp.event_fn = c.event_fn;
    tp.data_fn = c.data_fn;
    tp.data_parts_fn = c.data_parts_fn;
    tp.send_fn = c.send_fn;
    memcpy(tp.event_context, c.event_context, FLOWMESH_CONTEXT_BYTES);
    memcpy(tp.data_context, c.data_context, FLOWMESH_CONTEXT_BYTES);
    memcpy(tp.send_context, c.send_context, FLOWMESH_CONTEXT_BYTES);
    tp.origin = c.origin;
    tp.session = c.session;
    tp.peer_address = c.peer_address;
    tp.peer_port = c.peer_port;
    tp.local_id = p->local_id;
    tp.peer_id = p->peer_id;
    tp.initial_sequence = entry->initial_sequence;
    // Unsigned wrap-around gives 0xFFFFFFFFFFFF0000, which is 65536 below 2^64; initial numbers of
    // at most 2^29 start far beneath it.
    tp.sequence_limit = 0ull - 0x10000ull;
    tp.send_buffer = p->send_buffer;
    tp.receive_buffer = p->receive_buffer;
    tp.kind = entry->kind;
    // Connect sets bit 0; accept passes the caller's options through unchanged.
    tp.options = p->options | (initiator ? 1u : 0u);
    tp.handshake_ms = 250;
    tp.min_rto_ms = p->min_rto_ms != 0 ? p->min_rto_ms : 1000;
    tp.max_rto_ms = p->max_rto_ms != 0 ? p->max_rto_ms : 10000;
    // Headers use the session's key, so routing can read the ids before it knows the stream;
    // payloads use the stream's own key.
    tp.header_key = c.session_key;
    tp.payload_key = *p->stream_key;
    // The entry's value packs two numbers: 0x0000000500000002 means 2 copies with a period of 5.
    // An entry created without a value gets 0 for both.
    tp.redundancy_copies = static_cast<uint32_t>(entry->value);
    tp.redundancy_period = static_cast<uint32_t>(entry->value >> 32);
    tp.paced_rate = p->paced_rate;
    tp.min_bitrate = p->min_bitrate;
    tp.max_bitrate = p->max_bitrate;
    tp.local_flags = p->local_flags;
    tp.peer_flags = p->peer_flags;
    tp.user = p->user;
    // Each pointer must refer to as many bytes as the destination field holds; a null one leaves
    // the zeros from the initialiser.
    if (p->frame_rate != nullptr) memcpy(tp.frame_rate, p->frame_rate, sizeof(tp.frame_rate));
    if (p->peak_frame_rate != nullptr) memcpy(tp.peak_frame_rate, p->peak_frame_rate, sizeof(tp.peak_frame_rate));

    const uint64_t transport = flowmesh_transport_create(&tp);
    if (transport == 0) return CORE_ERR;
    // Both nodes may open the same stream at once, so a request and a
    // reply can build for one entry together: one transport is kept.
    uint64_t none = 0;
    // The handle is published before the transport is started, so routing on another thread may
    // already deliver to it. The loser of a race releases its own transport and leaves the
    // winner's in place.
    if (!entry->transport.compare_exchange_strong(none, transport)) {
        core_handle_release(network_table(), transport);
        return CORE_DONE;
    }
    // If the start fails, the transport stays in the entry: a second build returns CORE_DONE, and
    // the transport goes only when the entry is removed and reclaimed.
    return initiator ? flowmesh_transport_connect(transport, entry->kind)
                     : flowmesh_transport_accept(transport, entry->kind);
}

}  // namespace

uint32_t flowmesh_stream_table_of(uint16_t id)
{
    return id < FLOWMESH_STREAM_FIRST_ID ? FLOWMESH_STREAM_TABLE_SERVICE : FLOWMESH_STREAM_TABLE_STREAMS;
}

uint64_t flowmesh_stream_manager_create(const FlowmeshStreamManagerConfig *config)
{
    if (config == nullptr || config->session_key.kind == 0 || network_table() == nullptr) return 0;
    // The AES key is made from this many bytes of the blob, so the length must not exceed its
    // buffer.
    if (config->session_key.length > FLOWMESH_KEY_BLOB_BYTES) return 0;
    FlowmeshStreamManager *m = nullptr;
    const uint64_t handle =
        core_handle_create(network_table(), sizeof(FlowmeshStreamManager), manager_destroy, reinterpret_cast<void **>(&m));
    if (handle == 0) return 0;
    m->handle = handle;
    m->config = *config;
    m->next_initial_sequence.store(draw_initial_sequence());
    m->header_key = core_aes_create(config->session_key.key, config->session_key.length);
    bool ok = m->header_key != nullptr;
    for (uint32_t t = 0; ok && t < 2; ++t) {
        CoreStoreConfig sc = {};
        sc.item_size = sizeof(FlowmeshStreamEntry);
        // Ids are chosen here, round-robin, so the store takes them as
        // explicit keys: a generated lowest-free id would come back at once.
        sc.key_kind = CORE_KEY_EXPLICIT;
        sc.create = entry_init;
        sc.destroy = entry_destroy;
        core_name_format(&sc.executor, "%s", CORE_DEFAULT_EXECUTOR);
        sc.flags = CORE_STORE_TREE;
        m->tables[t] = core_store_create(&sc);
        ok = m->tables[t] != nullptr;
    }
    // Releasing the handle leaves the cleanup of a half-built manager to manager_destroy, the same
    // path a finished one takes.
    if (!ok) {
        core_handle_release(network_table(), handle);
        return 0;
    }
    return handle;
}

CoreResult flowmesh_stream_entry_create(FlowmeshStreamManager *manager, uint8_t kind, const uint64_t *value,
                                        uint16_t *id_out, uint32_t table)
{
    if (manager == nullptr || id_out == nullptr || table > 1) return CORE_ERR;
    CoreStore *store = manager->tables[table];
    EntryArgs args = {manager->handle};
    CoreResult result = CORE_ERR;
    core_store_lock(store);
    // The cursor advances on each try, successful or not, so after id 256 the next try is 257 even
    // if 256 is free again. One full turn without a free id ends in CORE_ERR.
    for (uint32_t tried = 0; tried < kTableCount[table]; ++tried) {
        const uint32_t offset = manager->cursor[table];
        manager->cursor[table] = (offset + 1) % kTableCount[table];
        const uint16_t id = static_cast<uint16_t>(kTableFirst[table] + offset);
        CoreName key;
        id_key(id, &key);
        CoreStoreItem *item = nullptr;
        const CoreResult r = core_store_insert(store, &key, nullptr, &args, &item, 0);
        // A live entry, or a deleted one not yet reclaimed, still occupies its id, so the search
        // moves on; other failures end it.
        if (r == CORE_EXISTS || r == CORE_ERR_DELETING) continue;
        if (r != CORE_OK) break;
        auto *entry = reinterpret_cast<FlowmeshStreamEntry *>(item);
        entry->local_id = id;
        entry->peer_id = id;
        // The two tables have separate locks, so the atomic exchange is what keeps two creations
        // from taking the same stored draw.
        entry->initial_sequence = manager->next_initial_sequence.exchange(draw_initial_sequence());
        entry->kind = kind;
        entry->value = value != nullptr ? *value : 0;
        *id_out = id;
        result = CORE_OK;
        break;
    }
    core_store_unlock(store);
    return result;
}

CoreStoreRef<FlowmeshStreamEntry> flowmesh_stream_lookup(FlowmeshStreamManager *manager, uint16_t id,
                                                         uint32_t only_with_transport)
{
    if (manager == nullptr) return {};
    CoreName key;
    id_key(id, &key);
    CoreStoreRef<FlowmeshStreamEntry> entry(manager->tables[flowmesh_stream_table_of(id)], key.key);
    // Only the entry's destructor clears the handle, so a caller holding the returned reference
    // can load it again and still find it set.
    if (entry && only_with_transport != 0 && entry->transport.load() == 0) entry.reset();
    return entry;
}

CoreResult flowmesh_stream_remove(FlowmeshStreamManager *manager, uint16_t id)
{
    if (manager == nullptr) return CORE_ERR_NOT_FOUND;
    CoreName key;
    id_key(id, &key);
    return core_store_remove_keep_key(manager->tables[flowmesh_stream_table_of(id)], key.key);
}

CoreResult flowmesh_stream_connect(FlowmeshStreamManager *manager, const FlowmeshStreamConnect *p)
{
    return build(manager, p, true);
}

CoreResult flowmesh_stream_accept(FlowmeshStreamManager *manager, const FlowmeshStreamConnect *p)
{
    return build(manager, p, false);
}

uint64_t flowmesh_route_session_datagrams(FlowmeshStreamManager *manager, const CoreQueueEntry *records, uint64_t count,
                                          uint64_t *fresh)
{
    // The count is cleared once and the same pointer goes to each receive call, so a receive has
    // to add to it; overwriting would leave only the last run's count.
    if (fresh != nullptr) *fresh = 0;
    if (manager == nullptr || records == nullptr) return 0;
    uint64_t posted = 0;
    CoreQueueEntry work[FLOWMESH_ROUTE_CHUNK];
    // A batch of 600 records is handled as 256, 256 and 88, which keeps the work array at a fixed
    // size on the stack.
    for (uint64_t at = 0; at < count; at += FLOWMESH_ROUTE_CHUNK) {
        const uint64_t chunk = std::min<uint64_t>(FLOWMESH_ROUTE_CHUNK, count - at);
        uint64_t n = 0;
        for (uint64_t i = 0; i < chunk; ++i) {
            const CoreQueueEntry &r = records[at + i];
            // A datagram is a header and whole cipher blocks; anything else
            // cannot be ours, and reading a header from it would overrun.
            const bool sound = r.data != nullptr && r.length >= FLOWMESH_RECORD_HEAD + FLOWMESH_HEADER_SIZE &&
                               r.length <= FLOWMESH_RECORD_BUFFER &&
                               (r.length - FLOWMESH_RECORD_HEAD) % CORE_AES_BLOCK == 0;
            uint16_t destination = 0, source = 0;
            if (!sound || flowmesh_datagram_ids(manager->header_key,
                                                static_cast<const uint8_t *>(r.data) + FLOWMESH_RECORD_HEAD,
                                                r.length - FLOWMESH_RECORD_HEAD, &destination, &source) != CORE_OK) {
                // Records with a bad length and those whose ids cannot be read both land here, and
                // count in both totals.
                manager->malformed.fetch_add(1);
                manager->dropped.fetch_add(1);
                continue;
            }
            // Skipped records leave no gap in the work array. Only the pointer is copied, so the
            // caller's record buffers must stay valid until routing returns.
            CoreQueueEntry &w = work[n++];
            w = CoreQueueEntry{};
            w.type = destination;
            w.flags = source;
            w.length = r.length;
            w.data = r.data;
        }
        // Stable, so each stream's records keep their arrival order: the
        // reliable and media receivers count a reordering as loss.
        std::stable_sort(work, work + n,
                         [](const CoreQueueEntry &a, const CoreQueueEntry &b) { return a.type < b.type; });
        // Destinations 300, 0, 300, 256 sort to 0, 256, 300, 300 and give three runs, hence three
        // lookups and at most three receive calls.
        for (uint64_t run = 0; run < n;) {
            uint64_t end = run + 1;
            while (end < n && work[end].type == work[run].type) ++end;
            const uint16_t id = static_cast<uint16_t>(work[run].type);
            const CoreStoreRef<FlowmeshStreamEntry> entry = flowmesh_stream_lookup(manager, id, 1);
            // Handed to the transport on this thread: a peer's datagrams
            // are routed one batch at a time (by its queue's consumer), so
            // each stream sees them in arrival order without a queue of its
            // own, and they are opened where they already lie instead of
            // being copied into such a queue to wait for another thread.
            // The transports lock for themselves, and a receive waits on
            // nothing but its own short locks.
            if (entry && flowmesh_transport_receive(entry->transport.load(), entry->kind, work + run,
                                                               end - run, fresh) != CORE_ERR)
                posted += end - run;
            else
                manager->dropped.fetch_add(end - run);
            run = end;
        }
    }
    // Runs are counted whole: unless the transport returns CORE_ERR, all of a run's records count
    // as handed over, even those it did not take as new.
    return posted;
}
