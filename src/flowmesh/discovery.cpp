// LAN discovery: the listen socket, the discovered-node store, the two
// readers and the discovery loop.
#include "flowmesh/discovery.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/counters.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/random.h"
#include "flowmesh/engine.h"
#include "flowmesh/handshake.h"
#include "flowmesh/instance.h"
#include "flowmesh/liveness.h"
#include "flowmesh/peer.h"

namespace {

const char kModule[] = "flowmesh.discovery";

// Masks a single bit because the same state word also carries the SEND_IDENTITY and SEND_KEYS
// requests. The three thread loops test it on every round, so clearing the bit is what ends them.
bool running(const FlowmeshAdapterInstance *instance)
{
    return instance->state.load(std::memory_order_acquire) & FLOWMESH_INSTANCE_RUNNING;
}

// Compares the raw values without byte-order conversion, so both sides must hold network order, as
// the addresses filled in by read_one do.
bool same(const CoreUdpAddr &a, const CoreUdpAddr &b) { return a.address == b.address && a.port == b.port; }

// ---- store ----

int node_init(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    // The cast relies on the header being the first member of FlowmeshDiscoveredNode. The atomics
    // are built with placement new because the item arrives as plain store memory, and arg is the
    // source address that flowmesh_discovery_on_announce passes to the insert.
    auto *node = reinterpret_cast<FlowmeshDiscoveredNode *>(item);
    new (&node->flags) std::atomic<uint32_t>(0);
    node->address = *static_cast<const CoreUdpAddr *>(arg);
    const uint64_t now = core_clock_mono_ms();
    // Both deadlines are fixed here, since later announcements refresh heard_ms alone. Removal
    // waits for an expiry pass: a node made 1 s after a pass expires at 61 s, is still kept by the
    // pass at 60 s and leaves at about 90 s.
    node->expiry_ms = now + FLOWMESH_NODE_EXPIRY_MS;
    node->unicast_ms = now + FLOWMESH_NODE_UNICAST_MS;
    new (&node->heard_ms) std::atomic<uint64_t>(now);
    return 0;
}

CoreName announcement_key(const uint8_t *announcement)
{
    CoreName key;
    // The whole name is cleared before the 32 bytes go in, so that equal announcements give equal
    // keys with no stray bytes behind them. The caller must supply at least
    // NETCRYPTO_ANNOUNCEMENT_SIZE readable bytes.
    memset(&key, 0, sizeof(key));
    memcpy(key.key, announcement, NETCRYPTO_ANNOUNCEMENT_SIZE);
    core_name_make(&key);
    return key;
}

// ---- sockets ----

CoreUdpSocket *open_listen_socket(uint32_t base_port, uint16_t *port)
{
    for (uint32_t j = 0; j < FLOWMESH_BROADCAST_TARGETS; ++j) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        // The results are not checked: if the system refuses this buffer size, the socket is still
        // used with the size it has.
        int bytes = FLOWMESH_DISCOVERY_BUFFER_BYTES;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<uint16_t>(base_port + j));
        // No address reuse: a second instance on this machine must fail
        // here and take the next port, or two listeners would split the
        // announcements between them.
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            // Each round makes a new socket, so this one has to be closed before the next port is
            // tried.
            close(fd);
            continue;
        }
        CoreUdpSocket *s = core_udp_adopt(fd);
        if (s == nullptr) return nullptr;
        *port = sa.sin_port;
        return s;
    }
    *port = 0;
    return nullptr;
}

// kNone sends a reader back to its poll, whereas kFailed ends its thread.
enum class Read { kDatagram, kNone, kFailed };

// One non-blocking read. Over-long datagrams (MSG_TRUNC tells their real
// length) and empty ones are dropped here.
Read read_one(int fd, uint8_t *buffer, uint64_t *length, CoreUdpAddr *from)
{
    sockaddr_in sa = {};
    socklen_t sa_length = sizeof(sa);
    // With MSG_TRUNC the returned length can exceed what was written to the buffer. Callers must
    // therefore compare the length with their limit before they use it to read the data.
    const ssize_t n = recvfrom(fd, buffer, FLOWMESH_DATAGRAM_MAX, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&sa), &sa_length);
    // An interrupted call counts as "nothing there": the caller leaves its read burst, polls again
    // and picks up a datagram that is still waiting.
    if (n < 0) return errno == EINTR || core_udp_map_errno(errno) == CORE_NO_DATA ? Read::kNone : Read::kFailed;
    *length = static_cast<uint64_t>(n);
    from->address = sa.sin_addr.s_addr;
    from->port = sa.sin_port;
    return Read::kDatagram;
}

// Waits up to the reader step for the socket. false on a poll failure.
bool wait_readable(int fd, bool *ready)
{
    pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, FLOWMESH_DISCOVERY_WAIT_MS);
    // An interrupted poll returns true and leaves *ready untouched, so callers must set it to
    // false beforehand. They then simply go round again and recheck the running bit.
    if (n < 0) return errno == EINTR;
    // POLLNVAL means the descriptor is not open, and polling it again would return at once without
    // end. Other error events count as ready, so that the following read_one fetches the actual
    // error.
    if (n > 0 && (p.revents & POLLNVAL)) return false;
    *ready = n > 0;
    return true;
}

// Stores the sender in the entry's type and flags fields, from which source_of rebuilds it; the
// two must change together. A null pipe gives false just like a refused post, so callers count
// both as pipe_full.
bool post_datagram(CorePipe *pipe, const CoreUdpAddr &from, const uint8_t *data, uint64_t length)
{
    const CoreIoVec vec = {length, data};
    return pipe != nullptr && core_queue_post(pipe->queue, nullptr, from.address, from.port, &vec, 1) == 0;
}

bool in_subnet(const FlowmeshAdapterInstance *instance, uint32_t address)
{
    // Both addresses and the mask share one byte order, so the AND works without conversion: under
    // a 24-bit mask, senders with the same first three octets match. An unset mask is excluded
    // because ANDing with zero would make every sender match.
    const uint32_t own = instance->adapter.address.address;
    const uint32_t mask = instance->adapter.mask.address;
    return own != 0 && mask != 0 && (address & mask) == (own & mask);
}

// Hands an announcement heard on the listen socket to every instance of
// the engine on the sender's subnet, unless one of them sent it: the
// listen socket of one instance hears the broadcasts of all of them.
void share_announcement(FlowmeshAdapterInstance *instance, const CoreUdpAddr &from, const uint8_t *data)
{
    // The engine is looked up by handle and held by ref until the function returns, which keeps it
    // available for both walks. If the engine is gone, the announcement is dropped without being
    // counted.
    CoreHandleTable *table = core_handle_tables[CORE_HANDLES_NETWORK];
    const CoreHandleRef<FlowmeshEngine> ref(table, instance->engine);
    FlowmeshEngine *engine = ref.get();
    if (engine == nullptr) return;
    bool own = same(from, instance->adapter.address);
    // This walk has to finish before anything is posted: the sending instance may come last in the
    // store, after others that would already have been served.
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [&](FlowmeshInstanceItem *item) {
        if (!own && item->instance != nullptr && same(from, item->instance->discovery_address)) own = true;
    });
    if (own) return;
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [&](FlowmeshInstanceItem *item) {
        FlowmeshAdapterInstance *other = item->instance;
        if (other == nullptr || !in_subnet(other, from.address)) return;
        // The entry goes to the other instance's pipe, so its loop is the one to wake and its
        // counter the one to raise.
        if (post_datagram(other->small_pipe, from, data, NETCRYPTO_ANNOUNCEMENT_SIZE))
            core_event_signal(&other->discovery_wake);
        else
            other->pipe_full.fetch_add(1);
    });
}

int flowmesh_listen_reader(void **args)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(args[0]);
    const int fd = instance->listen->fd;
    uint8_t buffer[FLOWMESH_DATAGRAM_MAX];
    while (running(instance)) {
        bool ready = false;
        if (!wait_readable(fd, &ready)) {
            // Both failure exits report LINK_DOWN before the thread ends, because no later round
            // will notice that announcements have stopped arriving here.
            flowmesh_instance_report(instance, FLOWMESH_ENGINE_LINK_DOWN, nullptr, 0);
            return -1;
        }
        // Reads until the socket is empty before polling again. The running test is repeated per
        // datagram so that steady traffic cannot hold up a stop.
        while (ready && running(instance)) {
            uint64_t length = 0;
            CoreUdpAddr from = {};
            const Read read = read_one(fd, buffer, &length, &from);
            if (read == Read::kNone) break;
            if (read == Read::kFailed) {
                core_log(CORE_LOG_WARN, kModule, "the listen socket failed (errno %d)", errno);
                flowmesh_instance_report(instance, FLOWMESH_ENGINE_LINK_DOWN, nullptr, 0);
                return -1;
            }
            if (length == 0) continue;
            // Only announcements come here; anything else is refused before
            // it costs an engine walk.
            if (length != NETCRYPTO_ANNOUNCEMENT_SIZE) {
                instance->announcements_refused.fetch_add(1);
                continue;
            }
            share_announcement(instance, from, buffer);
        }
    }
    return 0;
}

int discovery_reader(void **args)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(args[0]);
    const int fd = instance->discovery->fd;
    uint8_t buffer[FLOWMESH_DATAGRAM_MAX];
    while (running(instance)) {
        bool ready = false;
        if (!wait_readable(fd, &ready)) return -1;
        while (ready && running(instance)) {
            uint64_t length = 0;
            CoreUdpAddr from = {};
            const Read read = read_one(fd, buffer, &length, &from);
            if (read == Read::kNone) break;
            if (read == Read::kFailed) return -1;
            if (length == 0) continue;
            // A datagram of this length was cut off at the end of the buffer, and posting its full
            // length would read past the array.
            if (length > FLOWMESH_DATAGRAM_MAX) {
                instance->unknown_sender.fetch_add(1);
                continue;
            }
            // Splits by size alone: up to 32 bytes goes to the small pipe, anything longer to the
            // large one. Shorter datagrams also take the small pipe and are refused later by the
            // exact length test in flowmesh_discovery_on_announce.
            CorePipe *pipe = length <= NETCRYPTO_ANNOUNCEMENT_SIZE ? instance->small_pipe : instance->large_pipe;
            if (post_datagram(pipe, from, buffer, length))
                core_event_signal(&instance->discovery_wake);
            else
                instance->pipe_full.fetch_add(1);
        }
    }
    return 0;
}

// ---- the loop ----

CoreUdpAddr source_of(const CoreQueueEntry &entry) { return {entry.type, static_cast<uint16_t>(entry.flags)}; }

// The count is read under the store's lock because other threads, such as those calling
// flowmesh_discovery_forget, can change the store meanwhile.
uint32_t live_nodes(CoreStore *store)
{
    core_store_lock(store);
    const uint32_t live = store->live;
    core_store_unlock(store);
    return live;
}

// Empties the small pipe before the large one. A node whose announcement and identity block arrive
// close together is thus already in the store when its block is looked up; the other way round,
// the block would count as coming from an unknown sender.
void drain(FlowmeshAdapterInstance *instance)
{
    CoreQueue *small = instance->small_pipe->queue;
    while (CoreQueueRecord *record = core_queue_pop(small)) {
        const CoreQueueEntry entry = core_queue_record_entry(record);
        const CoreUdpAddr from = source_of(entry);
        // Checked for each record, since the call below may add a node. At the limit the
        // announcement is dropped and counted in pipe_full.
        if (live_nodes(instance->discovered) < FLOWMESH_DISCOVERY_MAX_NODES)
            flowmesh_discovery_on_announce(instance, &from, static_cast<const uint8_t *>(entry.data), entry.length);
        else
            instance->pipe_full.fetch_add(1);
        core_queue_record_free(small, &record);
    }
    CoreQueue *large = instance->large_pipe->queue;
    while (CoreQueueRecord *record = core_queue_pop(large)) {
        const CoreQueueEntry entry = core_queue_record_entry(record);
        const auto *data = static_cast<const uint8_t *>(entry.data);
        const CoreUdpAddr from = source_of(entry);
        CoreStoreRef<FlowmeshDiscoveredNode> node;
        // The first 32 bytes of a large datagram name its sender. The length test keeps the lookup
        // from reading beyond a shorter entry, which then ends up as an unknown sender.
        if (entry.length >= NETCRYPTO_ANNOUNCEMENT_SIZE) node = flowmesh_discovery_find(instance, data);
        if (!node) {
            instance->unknown_sender.fetch_add(1);
        } else {
            // Copied while the reference still holds the node; after the reset below, the node may
            // be removed at any moment.
            const CoreUdpAddr announced = node->address;
            // Given back before the handshake's RSA work: a held reference
            // holds up the reclaim of the whole store.
            node.reset();
            if (flowmesh_handshake_offer_discovery(instance, &announced, &from, data, entry.length) == CORE_ERR) {
                // The engine's housekeeping looks for its own instances
                // among the senders nobody could understand.
                const CoreName name = announcement_key(data);
                // Only CORE_ERR leads here, not the handshake's other results. The name is built
                // from the same leading 32 bytes that found the node, so the length has already
                // been checked.
                core_queue_post(instance->unmatched->queue, &name, 0, 0, nullptr, 0);
            }
        }
        core_queue_record_free(large, &record);
    }
}

// Removes nodes that never got connected and peers that never got confirmed once their time is up;
// the flag exempts the others however old they are. A removal is counted only on CORE_OK, so an
// entry that another thread took out first does not raise the counter.
void expire(FlowmeshAdapterInstance *instance, uint64_t now)
{
    instance->expiry_passes.fetch_add(1);
    core_store_for_each<FlowmeshDiscoveredNode>(instance->discovered, [&](FlowmeshDiscoveredNode *node) {
        if (node->expiry_ms > now || (node->flags.load() & FLOWMESH_NODE_CONNECTED)) return;
        if (core_store_remove(instance->discovered, node->header.key.key) == CORE_OK)
            instance->nodes_expired.fetch_add(1);
    });
    core_store_for_each<FlowmeshPeer>(instance->peers, [&](FlowmeshPeer *peer) {
        if (peer->expiry_ms > now || (peer->flags.load() & FLOWMESH_PEER_CONFIRMED)) return;
        if (flowmesh_peer_drop(instance, peer) == CORE_OK) instance->peers_expired.fetch_add(1);
    });
}

// Whether a confirmed peer of this instance came from the node of
// `announcement` (its broadcast identity).
bool has_confirmed_peer(FlowmeshAdapterInstance *instance, const uint8_t announcement[NETCRYPTO_ANNOUNCEMENT_SIZE])
{
    bool found = false;
    // In this walk, returning true moves on to the next peer and false stops it. A peer that was
    // dropped or has ended may still carry the confirmed bit, so those flags are tested as well.
    core_store_for_each<FlowmeshPeer>(instance->peers, [&](FlowmeshPeer *peer) {
        const uint32_t flags = peer->flags.load();
        if (!(flags & FLOWMESH_PEER_CONFIRMED) || (flags & (FLOWMESH_PEER_DROPPED | FLOWMESH_PEER_ENDED)) ||
            memcmp(peer->broadcast_identity.key, announcement, NETCRYPTO_ANNOUNCEMENT_SIZE) != 0)
            return true;
        found = true;
        return false;
    });
    return found;
}

void announce_round(FlowmeshAdapterInstance *instance, uint64_t now)
{
    const uint8_t *own = instance->node.broadcast_identity;
    // An adapter without a broadcast address skips the broadcasts but can still announce to known
    // nodes below.
    if (instance->adapter.broadcast != 0) flowmesh_announce(instance, nullptr, own);
    if (instance->listen_port == 0) return;
    core_store_for_each<FlowmeshDiscoveredNode>(instance->discovered, [&](FlowmeshDiscoveredNode *node) {
        // A node first heard at 0 s gets nothing directly from a round at 4.8 s, but does from one
        // at 5.9 s and from later rounds until it is marked connected or leaves the store.
        if (!(node->flags.load() & FLOWMESH_NODE_CONNECTED) && now >= node->unicast_ms)
            flowmesh_announce(instance, &node->address, own);
    });
}

void send_identity_blocks(FlowmeshAdapterInstance *instance)
{
    const CoreIoVec vec = {instance->discovery_block_length, instance->discovery_block};
    core_store_for_each<FlowmeshDiscoveredNode>(instance->discovered, [&](FlowmeshDiscoveredNode *node) {
        // Clearing the flag and reading its old value is one atomic step, so a request set by
        // another thread in between cannot be lost. The request of a connected node is cleared
        // too, without a block being sent.
        const uint32_t flags = node->flags.fetch_and(~FLOWMESH_NODE_SEND_IDENTITY);
        if (!(flags & FLOWMESH_NODE_SEND_IDENTITY) || (flags & FLOWMESH_NODE_CONNECTED)) return;
        // Through a data socket: the receiver checks our identity against
        // the address the block comes from.
        if (core_queue_post(instance->send_channel, nullptr, node->address.address, node->address.port, &vec, 1) == 0)
            instance->identity_blocks_sent.fetch_add(1);
    });
}

// The loop sleeps on the readers' wake rather than a fixed step: each step
// of the handshake (announcement, identity block, key message) is answered
// as soon as it arrives, instead of up to a step and a drain period later.
int flowmesh_discovery_loop(void **args)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(args[0]);
    const uint32_t mode = instance->config.configuration.announce_mode;
    // Every deadline is due at once: the first announcement leaves at start.
    uint64_t expiry_at = 0, announce_at = 0, identity_at = 0, liveness_at = 0;
    while (running(instance)) {
        uint64_t now = core_clock_mono_ms();
        drain(instance);
        if (now >= expiry_at) {
            expire(instance, now);
            // The next deadline counts from this pass rather than from the missed one, so a loop
            // that was held up does not run several passes in a row to catch up.
            expiry_at = now + FLOWMESH_EXPIRY_PASS_MS;
        }
        if (now >= announce_at) {
            announce_round(instance, now);
            announce_at = now + flowmesh_announce_interval_ms(mode, core_random_u64());
        }
        // The request is taken and cleared before the walk; one that arrives during the walk stays
        // set for the next pass.
        const bool asked = instance->state.fetch_and(~FLOWMESH_INSTANCE_SEND_IDENTITY) & FLOWMESH_INSTANCE_SEND_IDENTITY;
        if (asked || now >= identity_at) {
            send_identity_blocks(instance);
            // The remainder runs from 0 to 40, which gives 100 to 500 ms in steps of 10. This
            // timed pass serves flagged nodes even when the instance's request bit is not set.
            identity_at = now + 100 + 10 * (core_random_u64() % 41);
        }
        // Each peer keeps its own resend interval, so a pass may run
        // whenever one is asked for: a new peer's first key message leaves
        // at once.
        if (instance->state.fetch_and(~FLOWMESH_INSTANCE_SEND_KEYS) & FLOWMESH_INSTANCE_SEND_KEYS)
            flowmesh_resend_key_messages(instance);
        // After the drain: an announcement that came is counted before its
        // peer is judged.
        if (now >= liveness_at) {
            flowmesh_liveness_pass(instance, now);
            liveness_at = now + FLOWMESH_LIVENESS_PASS_MS;
        }
        // Read again because the work above takes time. With announce_at at 1030 and now at 1000
        // the wait is 30 ms; had now already reached 1035, the unsigned difference would wrap to a
        // huge value, so the comparison below gives 0 instead.
        now = core_clock_mono_ms();
        uint64_t next =
            std::min({announce_at, identity_at, expiry_at, liveness_at, now + FLOWMESH_DISCOVERY_LOOP_MS});
        core_event_wait(&instance->discovery_wake, next > now ? static_cast<uint32_t>(next - now) : 0);
    }
    return 0;
}

void join(FlowmeshAdapterInstance *instance, CoreThreadRecord **thread)
{
    // A thread that was not started has a null record and is skipped. A failed join marks the
    // instance abandoned, and the caller still goes on to the remaining threads.
    if (*thread != nullptr && core_thread_join(thread) != 0) instance->abandoned = true;
}

}  // namespace

// Depends on nothing but its arguments, with the randomness supplied by the caller. Mode 1 with r
// = 250 gives 250 % 101 = 48 and so 980 ms; mode 3 with r = 350 reaches its upper end, 1500 + 3500
// = 5000 ms.
uint32_t flowmesh_announce_interval_ms(uint32_t announce_mode, uint64_t r)
{
    switch (announce_mode) {
    case 1: return static_cast<uint32_t>(500 + 10 * (r % 101));
    case 2: return static_cast<uint32_t>(1000 + 10 * (r % 201));
    case 3: return static_cast<uint32_t>(1500 + 10 * (r % 351));
    default: return 500;
    }
}

bool flowmesh_discovery_open(FlowmeshAdapterInstance *instance)
{
    CoreStoreConfig config = {};
    config.item_size = sizeof(FlowmeshDiscoveredNode);
    // The key is not derived from the item: the insert passes the name made by announcement_key.
    config.key_kind = CORE_KEY_EXPLICIT;
    config.create = node_init;
    core_name_format(&config.executor, "%s", CORE_DEFAULT_EXECUTOR);
    config.flags = CORE_STORE_TREE;
    config.user = instance;
    instance->discovered = core_store_create(&config);
    if (instance->discovered == nullptr) return false;
    // Having no listen socket does not fail the open. flowmesh_discovery_start then leaves out the
    // listen reader, and the discovery socket carries on alone.
    instance->listen = open_listen_socket(instance->config.configuration.base_port, &instance->listen_port);
    if (instance->listen == nullptr)
        core_log(CORE_LOG_WARN, kModule, "none of the eight discovery ports from %u is free; announcing by broadcast only",
                 instance->config.configuration.base_port);
    else
        core_log(CORE_LOG_INFO, kModule, "listening for announcements on port %u", ntohs(instance->listen_port));
    return true;
}

bool flowmesh_discovery_start(FlowmeshAdapterInstance *instance)
{
    // The loop starts before the readers, so the pipes have their consumer by the time datagrams
    // are posted. Each thread record is stored in the instance at once, which lets
    // flowmesh_discovery_stop find the threads that did start when a later one fails.
    instance->discovery_loop = core_thread_start(flowmesh_discovery_loop, instance, nullptr, "fm-discovery");
    if (instance->discovery_loop == nullptr) return false;
    instance->discovery_reader = core_thread_start(discovery_reader, instance, nullptr, "fm-disc-read");
    if (instance->discovery_reader == nullptr) return false;
    if (instance->listen == nullptr) return true;
    instance->listen_reader = core_thread_start(flowmesh_listen_reader, instance, nullptr, "fm-listen");
    return instance->listen_reader != nullptr;
}

void flowmesh_discovery_stop(FlowmeshAdapterInstance *instance)
{
    // Wakes the loop from its event wait; the readers sit in poll instead and notice the cleared
    // running bit when their wait step ends. If that bit were still set, the threads would keep
    // running and the joins would have nothing to wait for.
    core_event_signal(&instance->discovery_wake);
    join(instance, &instance->listen_reader);
    join(instance, &instance->discovery_reader);
    join(instance, &instance->discovery_loop);
}

CoreResult flowmesh_discovery_on_announce(FlowmeshAdapterInstance *instance, const CoreUdpAddr *source,
                                          const uint8_t *data, uint64_t length)
{
    if (instance == nullptr || source == nullptr || instance->discovered == nullptr) return CORE_ERR;
    if (data == nullptr || length != NETCRYPTO_ANNOUNCEMENT_SIZE) {
        instance->announcements_refused.fetch_add(1);
        return CORE_ERR;
    }
    // Our own broadcast can come back to us. It is neither accepted nor refused, so no counter
    // moves and no node is made for ourselves.
    if (memcmp(data, instance->node.broadcast_identity, NETCRYPTO_ANNOUNCEMENT_SIZE) == 0) return CORE_DONE;
    CoreStoreRef<FlowmeshDiscoveredNode> node = flowmesh_discovery_find(instance, data);
    if (!node) {
        // Recomputing costs a hash over 4 KB; only unknown nodes pay it.
        if (netcrypto_check_announcement(instance->node.broadcast_identity, source, data, length) != CORE_OK) {
            instance->announcements_refused.fetch_add(1);
            return CORE_ERR;
        }
        const CoreName key = announcement_key(data);
        CoreStoreItem *item = nullptr;
        const CoreResult inserted = core_store_insert(instance->discovered, &key, nullptr,
                                                      const_cast<CoreUdpAddr *>(source), &item, 1);
        // CORE_EXISTS means that the node appeared between the lookup and the insert. It is used
        // like a known one, while the connected mark and the immediate answer below are kept for
        // nodes this call created.
        if (inserted != CORE_OK && inserted != CORE_EXISTS) {
            instance->announcements_refused.fetch_add(1);
            return CORE_ERR;
        }
        node = CoreStoreRef<FlowmeshDiscoveredNode>(instance->discovered, item);
        // A node first heard after its peer was confirmed (its entry
        // expired before a late confirmation, or its announcements came
        // after its block) is connected all the same: else this node sent
        // its identity block at each of its announcements, which there
        // reads as a hint that we gave the session up, and ended it
        // whenever we were starved past the probe's window.
        if (inserted == CORE_OK && has_confirmed_peer(instance, data)) node->flags.fetch_or(FLOWMESH_NODE_CONNECTED);
        // A node new to us may have missed our last announcement (it was
        // not listening yet): answer it at once, from the discovery socket,
        // rather than let it wait a whole announce interval for the next.
        if (inserted == CORE_OK) flowmesh_announce(instance, source, instance->node.broadcast_identity);
    } else if (same(*source, node->address)) {
        // A known node's announcement is not recomputed, so its source counts only if it equals
        // the address that passed the check at creation. From another source the node is still
        // flagged, but the identity block goes to the stored address.
        node->heard_ms.store(core_clock_mono_ms(), std::memory_order_relaxed);
    }
    // The node's flag is set before the instance's: a pass started by the instance bit clears that
    // bit first, and would miss a node flagged only afterwards until a later pass.
    node->flags.fetch_or(FLOWMESH_NODE_SEND_IDENTITY);
    node.reset();
    instance->state.fetch_or(FLOWMESH_INSTANCE_SEND_IDENTITY);
    instance->announcements_accepted.fetch_add(1);
    return CORE_OK;
}

CoreResult flowmesh_announce(FlowmeshAdapterInstance *instance, const CoreUdpAddr *target,
                             const uint8_t announcement[NETCRYPTO_ANNOUNCEMENT_SIZE])
{
    if (instance == nullptr || instance->discovery_channel == nullptr || announcement == nullptr) return CORE_ERR;
    const CoreIoVec vec = {NETCRYPTO_ANNOUNCEMENT_SIZE, announcement};
    // A single target is treated as an array of one, so both cases share the loop below. A
    // non-null target must therefore stay valid for the whole call.
    const CoreUdpAddr *targets = target != nullptr ? target : instance->broadcast_targets;
    const uint32_t count = target != nullptr ? 1 : FLOWMESH_BROADCAST_TARGETS;
    for (uint32_t i = 0; i < count; ++i)
        if (core_queue_post(instance->discovery_channel, nullptr, targets[i].address, targets[i].port, &vec, 1) != 0)
            return CORE_ERR;
    return CORE_OK;
}

CoreStoreRef<FlowmeshDiscoveredNode> flowmesh_discovery_find(FlowmeshAdapterInstance *instance,
                                                             const uint8_t announcement[NETCRYPTO_ANNOUNCEMENT_SIZE])
{
    // Outside LAN mode there is no discovery store, so callers get an empty reference and need no
    // mode check of their own.
    if (instance == nullptr || instance->discovered == nullptr || announcement == nullptr) return {};
    return CoreStoreRef<FlowmeshDiscoveredNode>(instance->discovered, announcement);
}

void flowmesh_discovery_mark_connected(FlowmeshAdapterInstance *instance,
                                       const uint8_t announcement[NETCRYPTO_ANNOUNCEMENT_SIZE])
{
    // The flag ends the node's expiry, its direct announcements and its identity blocks. If the
    // node is not in the store yet, nothing is remembered here; flowmesh_discovery_on_announce
    // makes up for it through has_confirmed_peer when the node is created.
    if (const CoreStoreRef<FlowmeshDiscoveredNode> node = flowmesh_discovery_find(instance, announcement))
        node->flags.fetch_or(FLOWMESH_NODE_CONNECTED);
}

void flowmesh_discovery_forget(FlowmeshAdapterInstance *instance,
                               const uint8_t announcement[NETCRYPTO_ANNOUNCEMENT_SIZE])
{
    if (instance == nullptr || instance->discovered == nullptr || announcement == nullptr) return;
    // Once removed, the node counts as new at its next announcement: it is checked again, gets
    // fresh deadlines and is answered at once, which lets a new handshake begin. The result is
    // ignored because an absent node is already the wanted outcome.
    core_store_remove(instance->discovered, announcement);
}

uint32_t flowmesh_discovery_count(FlowmeshAdapterInstance *instance)
{
    return instance != nullptr && instance->discovered != nullptr ? live_nodes(instance->discovered) : 0;
}

FlowmeshDiscoveryCounters flowmesh_discovery_counters(const FlowmeshAdapterInstance *instance)
{
    FlowmeshDiscoveryCounters c = {};
    if (instance == nullptr) return c;
    using P = FlowmeshDiscoveryCounters;
    using L = FlowmeshAdapterInstance;
    // The arguments are pairs, the field of the result followed by the instance's counter. A new
    // counter must be added here as a pair, or its field keeps the zero set above.
    core_counters_snapshot(&c, instance, std::memory_order_seq_cst,
                           &P::announcements_sent, &L::announcements_sent,
                           &P::announcements_accepted, &L::announcements_accepted,
                           &P::announcements_refused, &L::announcements_refused, &P::unknown_sender, &L::unknown_sender,
                           &P::pipe_full, &L::pipe_full, &P::identity_blocks_sent, &L::identity_blocks_sent,
                           &P::identity_blocks_refused, &L::identity_blocks_refused,
                           &P::key_messages_sent, &L::key_messages_sent,
                           &P::key_messages_refused, &L::key_messages_refused,
                           &P::key_messages_ignored, &L::key_messages_ignored, &P::expiry_passes, &L::expiry_passes,
                           &P::nodes_expired, &L::nodes_expired, &P::peers_expired, &L::peers_expired,
                           &P::handshakes_limited, &L::handshakes_limited);
    return c;
}
