// The peer store of an adapter instance: peers keyed by data address, each
// with the queue that carries its datagrams to the datagram callback, and
// the peer reports.
#include "flowmesh/peer.h"

#include <cstring>
#include <new>
#include <utility>
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include "core/clock.h"
#include "core/log.h"
#include "flowmesh/discovery.h"
#include "flowmesh/instance.h"
#include "flowmesh/liveness.h"

namespace {

// Builds, finds, reports and removes the peers of one instance. An insert runs peer_init inside
// the store, which copies the init data, offers the peer to the peer callback, makes its queue and
// reports it ready when this side made the key. From then on peer_queue_consumer passes queued
// batches to the datagram callback. A drop marks the peer, takes it out of the store and leaves
// the teardown to peer_destroy. Insert, lookup and drop all form the store key through
// flowmesh_peer_key, so they agree on which peer an address means.
const char kModule[] = "flowmesh.peer";

// Hands one peer's batch to the datagram callback. The batch leaves the
// queue whatever the callback answers: a datagram is delivered once. When
// the callback's streams took any of it as new, the peer was heard when
// the batch's newest datagram arrived: the receive thread stamped that
// time into its packet head, so the hot path reads no clock here.
int peer_queue_consumer(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(user[0]);
    auto *peer = static_cast<FlowmeshPeer *>(user[1]);
    const FlowmeshEngineConfig &config = instance->config;
    // The order of the tests matters: an empty batch never reaches the callback, nor the
    // entries[*count - 1] below, where a count of 0 would wrap around. An answer of 0 or less
    // leaves heard_ms as it was, so repeated or refused datagrams do not make a peer look alive.
    if (config.datagram == nullptr || *count == 0 || config.datagram(entries, *count, config.user, 0) <= 0)
        return CORE_OK;
    const CoreQueueEntry &newest = entries[*count - 1];
    // The entry must be long enough to hold the packet head before its time is read; a time of 0
    // counts as unstamped and does not overwrite an earlier one.
    if (newest.data != nullptr && newest.length >= FLOWMESH_RECORD_HEAD) {
        const uint64_t at = static_cast<const CoreUdpPacket *>(newest.data)->time;
        if (at != 0) peer->heard_ms.store(at, std::memory_order_relaxed);
    }
    return CORE_OK;
}

int peer_init(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(*user);
    auto *init = static_cast<const FlowmeshPeerInit *>(arg);
    // The cast relies on header being the first member of FlowmeshPeer. The store hands over plain
    // item memory, so each atomic is constructed in place before its first use.
    auto *peer = reinterpret_cast<FlowmeshPeer *>(item);
    new (&peer->flags) std::atomic<uint32_t>(FLOWMESH_PEER_APPEARING);
    peer->key_receiver = init->key_receiver;
    peer->identity = init->identity;
    peer->user_id = init->user_id;
    peer->broadcast_identity = init->broadcast_identity;
    peer->announced = init->announced;
    peer->data_address = init->data_address;
    peer->session_key = init->session_key;
    memcpy(peer->discovery_key_message, init->discovery_key_message, sizeof(peer->discovery_key_message));
    peer->discovery_key_message_length = init->discovery_key_message_length;
    memcpy(peer->direct_key_message, init->direct_key_message, sizeof(peer->direct_key_message));
    peer->direct_key_message_length = init->direct_key_message_length;
    peer->instance = instance;
    const uint64_t made_at = core_clock_mono_ms();
    // Creation counts as the first sign of life, so a peer that has delivered nothing yet is
    // measured from now and not from time 0.
    new (&peer->heard_ms) std::atomic<uint64_t>(made_at);
    new (&peer->hint_ms) std::atomic<uint64_t>(0);
    new (&peer->hint_kind) std::atomic<uint32_t>(FLOWMESH_HINT_NONE);
    new (&peer->unreachable_ms) std::atomic<uint64_t>(0);
    new (&peer->confirmed_ms) std::atomic<uint64_t>(0);
    peer->probed_ms = 0;
    peer->first_probe_ms = 0;

    const FlowmeshPeerRecord record = flowmesh_peer_record(peer);
    // The callback can still refuse here, before a queue exists. APPEARING stays set while it is
    // being asked.
    if (flowmesh_peer_report(instance, FLOWMESH_PEER_APPEARED, peer->key_receiver, &record, sizeof(record)) != 0)
        return -1;
    // This plain store wipes the whole word, so it has to come before flowmesh_peer_report_ready,
    // which sets READY_REPORTED; the other way round, READY could be reported twice.
    peer->flags.store(0);

    CoreQueueConfig config = {};
    config.batch = FLOWMESH_PEER_QUEUE_BATCH;
    config.pause_ms = 100;
    config.executor = instance->executor;
    config.pool = instance->pool_names[1];
    config.consumer = peer_queue_consumer;
    // peer_queue_consumer reads these two slots by position: the instance first, then the peer.
    config.user[0] = instance;
    config.user[1] = peer;  // the queue goes before the peer's memory
    peer->queue = core_queue_create(&config);
    if (peer->queue == nullptr) return -1;
    // The key sender has its key now; a peer seeded without one is never
    // reported ready.
    if (peer->key_receiver == 0 && peer->session_key.length != 0 &&
        flowmesh_peer_report_ready(instance, peer) != CORE_OK)
        return -1;
    // The clock is read again because the callbacks above may have taken time, which then does not
    // count against the peer. With now at 1000000, the expiry is 1060000 and the direct deadline
    // 1010000.
    const uint64_t now = core_clock_mono_ms();
    peer->expiry_ms = now + FLOWMESH_PEER_EXPIRY_MS;
    peer->direct_deadline_ms = now + FLOWMESH_PEER_DIRECT_DEADLINE_MS;
    // Set only after the last step that can fail; peer_destroy uses it to tell a finished peer
    // from a refused one.
    peer->made = true;
    char id[9];
    core_log(CORE_LOG_DEBUG, kModule, "peer %s at %08X:%u appeared%s",
             core_name_short_hex(peer->identity, id),
             ntohl(peer->data_address.address), ntohs(peer->data_address.port), peer->key_receiver ? "" : ", ready");
    return 0;
}

void peer_destroy(CoreStore *, CoreStoreItem *item, void **)
{
    auto *peer = reinterpret_cast<FlowmeshPeer *>(item);
    // The node's discovery entry goes with its peer, so that its next
    // announcement starts a fresh handshake. A refused peer leaves the
    // entry alone: the node is still on the network.
    if (peer->made) flowmesh_discovery_forget(peer->instance, peer->broadcast_identity.key);
    core_queue_destroy(&peer->queue);
    // OPENSSL_cleanse is used because a plain memset on memory about to be given up may be
    // optimised away, leaving the session key behind.
    OPENSSL_cleanse(&peer->session_key, sizeof(peer->session_key));
}

}  // namespace

FlowmeshPeerRecord flowmesh_peer_record(const FlowmeshPeer *peer)
{
    FlowmeshPeerRecord record;
    // The record goes to the callback as raw bytes, so the reserved bytes must be zero and not
    // leftovers from the stack.
    memset(&record, 0, sizeof(record));
    record.identity = peer->identity;
    record.user_id = peer->user_id;
    record.address = peer->data_address.address;
    record.port = peer->data_address.port;
    return record;
}

void flowmesh_peer_key(const CoreUdpAddr *address, CoreName *key)
{
    memset(key->key, 0, sizeof(key->key));
    memcpy(key->key, &address->address, 4);
    memcpy(key->key + 4, &address->port, 2);
    core_name_make(key);
}

CoreStore *flowmesh_peer_store_create(FlowmeshAdapterInstance *instance)
{
    CoreStoreConfig config = {};
    config.item_size = sizeof(FlowmeshPeer);
    config.key_kind = CORE_KEY_EXPLICIT;
    config.create = peer_init;
    config.destroy = peer_destroy;
    core_name_format(&config.executor, "%s", CORE_DEFAULT_EXECUTOR);
    config.flags = CORE_STORE_TREE;
    // Reaches peer_init through its user argument, which is how a new peer learns its instance.
    config.user = instance;
    return core_store_create(&config);
}

CoreResult flowmesh_peer_insert(FlowmeshAdapterInstance *instance, const FlowmeshPeerInit *init,
                                CoreStoreRef<FlowmeshPeer> *out)
{
    // Emptied before any check, so each failing return leaves the caller without a stale
    // reference.
    if (out != nullptr) out->reset();
    if (instance == nullptr || init == nullptr || instance->peers == nullptr) return CORE_ERR;
    if (!(instance->state.load() & FLOWMESH_INSTANCE_RUNNING)) return CORE_ERR;
    CoreName key;
    flowmesh_peer_key(&init->data_address, &key);
    CoreStoreItem *item = nullptr;
    // The const_cast only satisfies the store's signature: peer_init reads the init data as const
    // and copies what it needs.
    CoreResult result = core_store_insert(instance->peers, &key, nullptr, const_cast<FlowmeshPeerInit *>(init),
                                          out != nullptr ? &item : nullptr, out != nullptr ? 1 : 0);
    if (result < 0) {
        static CoreLogLimit limit;
        core_log_limited(&limit, CORE_LOG_INFO, kModule, "a peer was not inserted (%s)", core_result_name(result));
    }
    if (out != nullptr && (result == CORE_OK || result == CORE_EXISTS)) {
        // An existing peer also comes back with a reference. Taking it into held gives it up at
        // the end of this scope; only a newly made peer is moved on to the caller.
        CoreStoreRef<FlowmeshPeer> held(instance->peers, item);
        if (result == CORE_OK) *out = std::move(held);
    }
    return result == CORE_OK || result == CORE_EXISTS ? result : CORE_ERR;
}

CoreStoreRef<FlowmeshPeer> flowmesh_peer_lookup(FlowmeshAdapterInstance *instance, const CoreUdpAddr *address)
{
    if (instance == nullptr || instance->peers == nullptr || address == nullptr) return {};
    CoreName key;
    flowmesh_peer_key(address, &key);
    // The port is part of the key, so two nodes behind one IPv4 address are separate peers.
    return CoreStoreRef<FlowmeshPeer>(instance->peers, key.key);
}

CoreStoreRef<FlowmeshPeer> flowmesh_peer_find_by_identity(FlowmeshAdapterInstance *instance,
                                                          const uint8_t identity[CORE_NAME_KEY_SIZE])
{
    if (instance == nullptr || instance->peers == nullptr || identity == nullptr) return {};
    // Identity is not the store key, so peers are tested one by one; prefer flowmesh_peer_lookup
    // when the address is known.
    return core_store_find_if<FlowmeshPeer>(instance->peers, [identity](const FlowmeshPeer *peer) {
        return core_compare_key32(peer->identity.key, identity) == 0;
    });
}

int flowmesh_peer_report(FlowmeshAdapterInstance *instance, uint32_t code, uint32_t value, const void *data,
                         uint64_t length)
{
    const FlowmeshEngineConfig &config = instance->config;
    // Without a callback nobody can refuse, so 0 reads as acceptance for APPEARED and READY.
    if (config.peer == nullptr) return 0;
    return config.peer(&instance->node.first_identity, code, value, data, length, config.user);
}

CoreResult flowmesh_peer_report_ready(FlowmeshAdapterInstance *instance, FlowmeshPeer *peer)
{
    if (instance == nullptr || peer == nullptr) return CORE_ERR;
    // fetch_or sets the bit and returns the old flags in one step, so of two threads only one goes
    // on to report. The bit is set before the callback runs: CORE_OK from a later call means the
    // report was already claimed, not that it was accepted.
    if (peer->flags.fetch_or(FLOWMESH_PEER_READY_REPORTED) & FLOWMESH_PEER_READY_REPORTED) return CORE_OK;
    auto *ready = new (std::nothrow) FlowmeshPeerReadyRecord{};
    if (ready == nullptr) return CORE_ERR;
    ready->peer = flowmesh_peer_record(peer);
    ready->key = peer->session_key;
    const int answer = flowmesh_peer_report(instance, FLOWMESH_PEER_READY, peer->key_receiver, ready, sizeof(*ready));
    // The record holds a copy of the session key, wiped before the memory goes back to the heap.
    // The callback has to copy what it wants to keep, as the pointer ends with the call.
    OPENSSL_cleanse(ready, sizeof(*ready));
    delete ready;
    return answer == 0 ? CORE_OK : CORE_ERR;
}

CoreResult flowmesh_peer_drop(FlowmeshAdapterInstance *instance, FlowmeshPeer *peer)
{
    if (instance == nullptr || peer == nullptr || instance->peers == nullptr) return CORE_ERR_NOT_FOUND;
    // The old flags settle two things at once: whether this is the first drop, and whether the
    // peer was confirmed at that moment, which decides below between clearing the mark and
    // reporting GONE.
    const uint32_t flags = peer->flags.fetch_or(FLOWMESH_PEER_DROPPED);
    if (flags & FLOWMESH_PEER_DROPPED) return CORE_ERR_NOT_FOUND;
    char id[9];
    core_log(CORE_LOG_DEBUG, kModule, "peer %s at %08X:%u dropped",
             core_name_short_hex(peer->identity, id),
             ntohl(peer->data_address.address), ntohs(peer->data_address.port));
    // A connect may set the target meanwhile: only this peer's is cleared.
    uint64_t target = flowmesh_endpoint_pack(peer->data_address);
    if (instance->config.configuration.flags & FLOWMESH_MODE_DIRECT)
        instance->direct_target.compare_exchange_strong(target, 0);
    if (flags & FLOWMESH_PEER_CONFIRMED) {
        peer->flags.fetch_and(~FLOWMESH_PEER_CONFIRMED);
    } else {
        uint8_t gone[6];
        memcpy(gone, &peer->data_address.address, 4);
        memcpy(gone + 4, &peer->data_address.port, 2);
        flowmesh_peer_report(instance, FLOWMESH_PEER_GONE, 0, gone, sizeof(gone));
    }
    CoreName key;
    flowmesh_peer_key(&peer->data_address, &key);
    // Removal comes last because the steps above still read the peer's address.
    return core_store_remove(instance->peers, key.key);
}
