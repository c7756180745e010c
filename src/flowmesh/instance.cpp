// The adapter instance: start and stop, the receive path (receive threads,
// ring, dispatcher, dispatch consumer), the send path.
#include "flowmesh/instance.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/counters.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/pool.h"
#include "flowmesh/discovery.h"
#include "flowmesh/handshake.h"
#include "flowmesh/liveness.h"
#include "flowmesh/netcrypto/announce.h"
#include "flowmesh/netcrypto/key_message.h"
#include "flowmesh/peer.h"
#include "flowmesh/reliable.h"
#include "flowmesh/stun.h"

static_assert(FLOWMESH_RING_SLOTS >= 2 * FLOWMESH_RELIABLE_FLIGHT_MAX, "the ring holds two reliable flights");

namespace {

const char kModule[] = "flowmesh.instance";

// A receive thread's longest wait in its socket (SO_RCVTIMEO). The stop
// ends the wait at once, so this is only how long the error queue of an
// idle socket may hold a report unread (see receive_worker).
constexpr int kReceiveWaitMs = 250;

constexpr uint64_t kSendPoolBytes = 0x200000;
// The receive pool holds a full ring twice over: once in the dispatch
// channel and once in the peers' queues. It is an arena, where a full
// record takes 2048 bytes, so that is 4 MiB. It stays just under the
// size from which an arena starts each large block's search at a random
// place (8 MiB): from the start, a trickle of datagrams keeps reusing the
// few records whose lines are still in the cache, where a random start
// put every record on cold memory and cost the receiver at 25 Mbit/s
// about a third more processor time.
constexpr uint64_t kReceivePoolBytes = 0x7F0000;
constexpr uint64_t kSmallPipeBytes = 0x20000;
constexpr uint64_t kLargePipeBytes = 0x80000;
// The longest run of one peer the dispatcher hands to the datagram callback
// itself when the peer's queue is idle: a media stream's trickle of a few
// datagrams per wake-up then costs no further thread hand-off, while a
// burst still goes to the queue's consumer and leaves the dispatcher free.
constexpr uint64_t kInlineRun = 16;
// Sends of one record again after the error an earlier datagram's ICMP
// report left on the socket.
constexpr uint32_t kReportedRetries = 3;

bool running(const FlowmeshAdapterInstance *instance)
{
    return instance->state.load(std::memory_order_acquire) & FLOWMESH_INSTANCE_RUNNING;
}

sockaddr_in to_sockaddr(uint32_t address, uint16_t port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    return sa;
}

// ---- sockets ----

// Asks for `bytes` of buffer, past net.core.*mem_max when we may (root),
// else up to the cap; returns what the kernel granted.
uint32_t set_buffer(int fd, int force_option, int option, int bytes)
{
    if (setsockopt(fd, SOL_SOCKET, force_option, &bytes, sizeof(bytes)) != 0)
        setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes));
    int granted = 0;
    socklen_t length = sizeof(granted);
    getsockopt(fd, SOL_SOCKET, option, &granted, &length);
    // Linux reports twice the usable size (it counts its bookkeeping).
    return static_cast<uint32_t>(granted / 2);
}

CoreUdpSocket *open_socket(int buffer_bytes, bool reuse_port, bool broadcast, uint32_t *granted_receive)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    if ((reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) ||
        (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)) {
        close(fd);
        return nullptr;
    }
    set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, buffer_bytes);
    uint32_t receive = set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, buffer_bytes);
    if (granted_receive != nullptr) *granted_receive = receive;
    return core_udp_adopt(fd);
}

bool bind_socket(CoreUdpSocket *s, uint32_t address, uint16_t port)
{
    sockaddr_in sa = to_sockaddr(address, port);
    return bind(s->fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
}

bool bound_address(CoreUdpSocket *s, CoreUdpAddr *out)
{
    sockaddr_in sa = {};
    socklen_t length = sizeof(sa);
    if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0 || sa.sin_family != AF_INET)
        return false;
    out->address = sa.sin_addr.s_addr;
    out->port = sa.sin_port;
    return true;
}

// UDP sockets of the calling thread's namespace bound to `port` on
// `address` or on the any-address. A port chosen by bind(0) with
// SO_REUSEPORT can be one that another reuse-port socket of this user
// holds; joining its group would hand part of our traffic to it and part
// of its traffic to us, so the first data socket checks it is alone.
int sockets_on_port(uint32_t address, uint16_t port)
{
    FILE *file = fopen("/proc/thread-self/net/udp", "r");
    if (file == nullptr) return -1;
    char line[512];
    int count = 0;
    const unsigned wanted = ntohs(port);
    while (fgets(line, sizeof(line), file) != nullptr) {
        unsigned slot, local_address, local_port;
        if (sscanf(line, " %u: %8X:%4X", &slot, &local_address, &local_port) != 3) continue;
        // The kernel prints the address word as stored: network order.
        if (local_port == wanted && (local_address == address || local_address == 0 || address == 0)) count++;
    }
    fclose(file);
    return count;
}

void close_data_sockets(FlowmeshAdapterInstance *instance)
{
    for (CoreUdpSocket *&s : instance->data) core_udp_close(&s);
}

// Four sockets on one address and port. The configured port is tried
// first; when it is taken, the first socket takes an ephemeral port and
// the other three join it there, so that every datagram this instance
// sends carries the one source port peers know it by.
bool open_data_sockets(FlowmeshAdapterInstance *instance)
{
    const uint32_t address = instance->adapter.address.address;
    uint16_t wanted = instance->adapter.address.port != 0 ? htons(instance->config.configuration.second_port) : 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        close_data_sockets(instance);
        CoreUdpSocket *first = open_socket(FLOWMESH_DATA_BUFFER_BYTES, true, false, &instance->receive_buffer_bytes);
        if (first == nullptr) return false;
        instance->data[0] = first;
        if (!bind_socket(first, address, wanted)) {
            if (wanted == 0) return false;
            wanted = 0;
            continue;
        }
        CoreUdpAddr bound = {};
        if (!bound_address(first, &bound)) return false;
        if (sockets_on_port(address, bound.port) > 1) {
            core_log(CORE_LOG_INFO, kModule, "port %u is shared with another socket; choosing another",
                     ntohs(bound.port));
            wanted = 0;
            continue;
        }
        bool all = true;
        for (int k = 1; k < FLOWMESH_DATA_SOCKETS && all; ++k) {
            instance->data[k] = open_socket(FLOWMESH_DATA_BUFFER_BYTES, true, false, nullptr);
            if (instance->data[k] == nullptr) return false;
            all = bind_socket(instance->data[k], address, bound.port);
        }
        if (!all) {
            wanted = 0;
            continue;
        }
        for (CoreUdpSocket *s : instance->data) {
            core_udp_mark_dscp(s);
            // ICMP reports of what we sent: an unconnected socket hears of
            // a peer's closed port only this way. Without them the sockets
            // still work, and dead peers go by silence alone.
            int one = 1;
            if (setsockopt(s->fd, SOL_IP, IP_RECVERR, &one, sizeof(one)) != 0)
                core_log(CORE_LOG_WARN, kModule, "the data sockets get no ICMP reports (errno %d)", errno);
            // A receive thread waits in recvmmsg itself: one call per burst
            // at a media rate, where a poll and a read were two, and the
            // poll's wake-up the dearer part. Every other call on the
            // socket says MSG_DONTWAIT.
            const timeval wait = {0, kReceiveWaitMs * 1000};
            const int flags = fcntl(s->fd, F_GETFL);
            if (flags < 0 || fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
                setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0)
                return false;
        }
        instance->adapter.address = bound;
        core_log(CORE_LOG_INFO, kModule, "data sockets on %08X:%u, receive buffers %u bytes",
                 ntohl(bound.address), ntohs(bound.port), instance->receive_buffer_bytes);
        return true;
    }
    return false;
}

bool open_discovery_socket(FlowmeshAdapterInstance *instance)
{
    instance->discovery = open_socket(FLOWMESH_DISCOVERY_BUFFER_BYTES, false, true, nullptr);
    if (instance->discovery == nullptr) return false;
    return bind_socket(instance->discovery, instance->adapter.address.address, 0) &&
           bound_address(instance->discovery, &instance->discovery_address);
}

// ---- the STUN probe of direct mode ----

bool stun_start(FlowmeshAdapterInstance *instance)
{
    const FlowmeshConfig &config = instance->config.configuration;
    const FlowmeshStunAddresses addresses = {{config.stun_address, htons(config.stun_port)}, instance->adapter.address};
    instance->stun = flowmesh_stun_create(&addresses);
    return instance->stun != nullptr;
}

void stun_stop(FlowmeshAdapterInstance *instance) { flowmesh_stun_destroy(&instance->stun); }

void broadcast_targets(FlowmeshAdapterInstance *instance)
{
    const uint32_t base = instance->config.configuration.base_port;
    for (uint32_t j = 0; j < FLOWMESH_BROADCAST_TARGETS; ++j) {
        instance->broadcast_targets[j].address = instance->adapter.broadcast;
        instance->broadcast_targets[j].port = htons(static_cast<uint16_t>(base + j));
    }
}

// ---- receive path ----

struct ReceiveSpace {
    uint8_t buffers[FLOWMESH_RECEIVE_BATCH][FLOWMESH_RECORD_BUFFER];
    mmsghdr messages[FLOWMESH_RECEIVE_BATCH];
    iovec vectors[FLOWMESH_RECEIVE_BATCH];
    sockaddr_in senders[FLOWMESH_RECEIVE_BATCH];
    // What a batch brought, as records over `buffers` (the packet head in
    // the room left before each datagram).
    CoreQueueEntry records[FLOWMESH_RECEIVE_BATCH];
};

void prepare_messages(ReceiveSpace *space)
{
    for (uint32_t i = 0; i < FLOWMESH_RECEIVE_BATCH; ++i) {
        msghdr &h = space->messages[i].msg_hdr;
        h.msg_name = &space->senders[i];
        h.msg_namelen = sizeof(space->senders[i]);
        h.msg_flags = 0;
        space->messages[i].msg_len = 0;
    }
}

// Makes records of what a batch brought, in place, and drops what no
// record may carry. Returns the records made.
uint32_t take_batch(FlowmeshAdapterInstance *instance, ReceiveSpace *space, uint32_t n, uint64_t now)
{
    instance->received.fetch_add(n, std::memory_order_relaxed);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const mmsghdr &m = space->messages[i];
        // MSG_TRUNC: the kernel cut the datagram to the buffer; the rest is
        // gone, so none of it may pass for a whole datagram.
        if ((m.msg_hdr.msg_flags & MSG_TRUNC) || m.msg_len > FLOWMESH_DATAGRAM_MAX) {
            instance->dropped_oversized.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (m.msg_len == 0) {
            instance->dropped_empty.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        auto *head = reinterpret_cast<CoreUdpPacket *>(space->buffers[i]);
        head->address = space->senders[i].sin_addr.s_addr;
        head->port = space->senders[i].sin_port;
        head->reserved = 0;
        head->time = now;
        head->offset = 0;
        head->length = m.msg_len;
        CoreQueueEntry &record = space->records[kept++];
        record = {};
        record.data = head;
        record.type = head->address;
        record.flags = head->port;
        record.length = m.msg_len + FLOWMESH_RECORD_HEAD;
    }
    return kept;
}

// Copies a batch's records into ring A, as far as it has room. Returns
// whether the ring was empty before, that is, whether the dispatcher may
// be asleep: it empties the ring before it waits again, so a batch that
// finds datagrams in the ring need not wake it.
bool ring_accept(FlowmeshAdapterInstance *instance, const CoreQueueEntry *records, uint32_t n)
{
    CoreLockGuard guard(&instance->ring_lock);
    const uint64_t before = instance->ring_count.load(std::memory_order_relaxed);
    uint64_t count = before;
    for (uint32_t i = 0; i < n; ++i) {
        if (count >= FLOWMESH_RING_SLOTS) {
            instance->dropped_ring_full.fetch_add(n - i, std::memory_order_relaxed);
            break;
        }
        CoreQueueEntry &slot = instance->ring_a[count++];
        memcpy(slot.data, records[i].data, records[i].length);
        slot.type = records[i].type;
        slot.flags = records[i].flags;
        slot.length = records[i].length;
    }
    instance->ring_count.store(count, std::memory_order_relaxed);
    return before == 0 && count > 0;
}

void dispatch_ring(FlowmeshAdapterInstance *instance, CoreQueueEntry *ring, uint64_t n);

// A receive thread routes its own batch when the dispatch step is free
// and the ring empty: then nothing received before this batch waits
// anywhere on this side of the peers' queues and the dispatch channel, so
// routing it at once keeps every sender's order, and a media stream's
// trickle costs no hand-off to the dispatcher (two task switches per
// burst). Else the batch goes through the ring, after what waits there.
bool dispatch_here(FlowmeshAdapterInstance *instance, ReceiveSpace *space, uint32_t n)
{
    if (instance->hold_dispatch.load(std::memory_order_relaxed)) return false;
    std::unique_lock<std::mutex> step(instance->dispatch_step, std::try_to_lock);
    if (!step.owns_lock() || instance->ring_count.load() != 0) return false;
    dispatch_ring(instance, space->records, n);
    return true;
}

int receive_worker(void **args)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(args[0]);
    const int fd = instance->data[reinterpret_cast<uintptr_t>(args[1])]->fd;
    auto *space = static_cast<ReceiveSpace *>(calloc(1, sizeof(ReceiveSpace)));
    if (space == nullptr) return -1;
    for (uint32_t i = 0; i < FLOWMESH_RECEIVE_BATCH; ++i) {
        space->vectors[i].iov_base = space->buffers[i] + FLOWMESH_RECORD_HEAD;
        space->vectors[i].iov_len = FLOWMESH_DATAGRAM_MAX;
        space->messages[i].msg_hdr.msg_iov = &space->vectors[i];
        space->messages[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t reports_read = core_clock_mono_ms();
    while (running(instance)) {
        prepare_messages(space);
        uint32_t n = 0;
        CoreResult result = flowmesh_receive_batch(fd, space->messages, FLOWMESH_RECEIVE_BATCH, &n);
        // The stop shuts the socket's reads, which ends the wait with an
        // empty read: not a datagram to count.
        if (!running(instance)) break;
        if (result == CORE_ERR) {
            instance->receive_failures.fetch_add(1);
            core_log(CORE_LOG_WARN, kModule, "receive failed on a data socket (errno %d)", errno);
            flowmesh_instance_report(instance, FLOWMESH_ENGINE_LINK_DOWN, nullptr, 0);
            break;
        }
        // A report's error ends the wait, but a send on the socket may take
        // the error first (and send again), and then nothing wakes the wait
        // for the report it left queued: the queue is also read every time
        // the wait's limit has passed since it was last read.
        const uint64_t now = core_clock_mono_ms();
        if (result == CORE_AGAIN || now - reports_read >= static_cast<uint64_t>(kReceiveWaitMs)) {
            reports_read = now;
            const uint32_t read = flowmesh_read_socket_errors(instance, fd);
            if (result == CORE_AGAIN) {
                // An error that came without a report to read (the kernel
                // sets it a moment after queueing, and reading the queue
                // clears it) is over already; a pause keeps any other case
                // from spinning.
                if (read == 0) core_sleep_ms(1);
                continue;
            }
        }
        if (result == CORE_DONE) continue;
        const uint32_t kept = take_batch(instance, space, n, now);
        if (kept == 0 || dispatch_here(instance, space, kept)) continue;
        // A datagram that waits for the tick adds its 20 ms to every round
        // trip of the streams above: the batch wakes the dispatcher.
        if (ring_accept(instance, space->records, kept)) core_event_signal(&instance->ring_event);
    }
    free(space);
    return 0;
}

uint64_t sender_key(const CoreQueueEntry &entry)
{
    return (static_cast<uint64_t>(ntohl(entry.type)) << 16) | ntohs(static_cast<uint16_t>(entry.flags));
}

// Stable merge sort of the keys (a bottom-up pass per width), so that one
// sender's datagrams keep their arrival order: qsort may reorder equal
// keys, which would reorder a peer's datagrams within a batch.
FlowmeshAdapterInstance::SortKey *sort_keys(FlowmeshAdapterInstance::SortKey *a,
                                            FlowmeshAdapterInstance::SortKey *scratch, uint64_t n)
{
    for (uint64_t width = 1; width < n; width *= 2) {
        for (uint64_t low = 0; low < n; low += 2 * width) {
            const uint64_t middle = low + width < n ? low + width : n;
            const uint64_t high = low + 2 * width < n ? low + 2 * width : n;
            uint64_t i = low, j = middle, k = low;
            while (i < middle && j < high) scratch[k++] = a[j].sender < a[i].sender ? a[j++] : a[i++];
            while (i < middle) scratch[k++] = a[i++];
            while (j < high) scratch[k++] = a[j++];
        }
        FlowmeshAdapterInstance::SortKey *swap = a;
        a = scratch;
        scratch = swap;
    }
    return a;
}

void route_run(FlowmeshAdapterInstance *instance, CoreQueueEntry *run, uint64_t n)
{
    const CoreUdpAddr sender = {run[0].type, static_cast<uint16_t>(run[0].flags)};
    const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(instance, &sender);
    if (!peer) {
        // A sender without a peer may be starting a direct-form handshake;
        // discovery-form handshakes arrive on the discovery socket instead.
        // Once one record made a peer, the rest of the run is not offered:
        // a second key message would drop the peer it just made.
        if (instance->config.configuration.flags & FLOWMESH_MODE_DIRECT) {
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t length = run[i].length - FLOWMESH_RECORD_HEAD;
                if (length < NETCRYPTO_KEY_MESSAGE_SIZE) continue;
                const auto *datagram = static_cast<const uint8_t *>(run[i].data) + FLOWMESH_RECORD_HEAD;
                if (flowmesh_handshake_offer_direct(instance, &sender, datagram, length) == CORE_OK) break;
            }
        }
        instance->unrouted.fetch_add(n);
        return;
    }
    for (uint64_t i = 0; i < n; ++i) run[i].name = peer->identity;
    if (core_queue_post_batch(peer->queue, run, n) == 0)
        instance->routed.fetch_add(n);
    else
        instance->dropped_queue.fetch_add(n);
    if (peer->flags.load() & FLOWMESH_PEER_CLOSING) flowmesh_peer_drop(instance, peer.get());
}

int dispatch_consumer(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(user[0]);
    uint64_t n = *count < FLOWMESH_SORT_RECORDS ? *count : FLOWMESH_SORT_RECORDS;
    *count = n;
    FlowmeshAdapterInstance::SortKey *keys = instance->sort_keys[0];
    for (uint64_t i = 0; i < n; ++i) keys[i] = {sender_key(entries[i]), static_cast<uint32_t>(i)};
    keys = sort_keys(keys, instance->sort_keys[1], n);
    CoreQueueEntry *records = instance->sort_records;
    for (uint64_t i = 0; i < n; ++i) records[i] = entries[keys[i].index];
    uint64_t start = 0;
    for (uint64_t i = 1; i <= n; ++i) {
        if (i < n && keys[i].sender == keys[start].sender) continue;
        route_run(instance, records + start, i - start);
        start = i;
    }
    return CORE_OK;
}

// A peer's run handed to the datagram callback by the dispatch step (the
// dispatcher, or a receive thread in its place), as the peer's queue
// consumer would hand it over (peer.cpp), stamping when the peer was heard
// the same way. Only for a run the step may take itself: short, so that
// the callback's work (opening a few datagrams) never holds up the ring
// or a socket for long, and for a peer whose queue is empty, so that no
// pass of that queue runs meanwhile and nothing queued earlier comes
// after it. Only the dispatch step and the dispatch channel's consumer
// post to a peer's queue, the consumer only while the channel holds
// records, when the step routes nothing; and a queue counts its records
// until its pass is over.
void deliver_inline(FlowmeshAdapterInstance *instance, FlowmeshPeer *peer, const CoreQueueEntry *run, uint64_t n)
{
    const FlowmeshEngineConfig &config = instance->config;
    if (config.datagram == nullptr || config.datagram(run, n, config.user, 0) <= 0) return;
    const uint64_t at = static_cast<const CoreUdpPacket *>(run[n - 1].data)->time;
    if (at != 0) peer->heard_ms.store(at, std::memory_order_relaxed);
}

// The dispatch step: the routing of one ring by the dispatcher, or of one
// batch by the receive thread that read it, under dispatch_step. Each
// sender's run goes straight to its peer's queue (or, short and with the
// queue idle, to the datagram callback), so a datagram is copied at most
// once on its way from the ring to the peer and never waits for another
// thread to sort it.
// A run the dispatcher must not route itself goes through the dispatch
// channel, whose consumer routes it as before: a sender without a peer
// (the direct handshake verifies and opens RSA blocks, far too long for
// the thread every datagram waits on) and a closing peer (its drop
// reports). While the channel holds anything, the whole ring follows it,
// so that no sender's later datagrams overtake its earlier ones there:
// only the dispatcher posts to the channel, and the consumer unlinks a
// record only after it routed it, so an empty channel means every record
// it was given has reached its peer.
void dispatch_ring(FlowmeshAdapterInstance *instance, CoreQueueEntry *ring, uint64_t n)
{
    uint64_t deferred = 0;
    const CoreQueueEntry *pending = instance->ring_records;
    if (core_queue_count(instance->dispatch_channel) == 0) {
        FlowmeshAdapterInstance::SortKey *keys = instance->ring_keys[0];
        for (uint64_t i = 0; i < n; ++i) keys[i] = {sender_key(ring[i]), static_cast<uint32_t>(i)};
        keys = sort_keys(keys, instance->ring_keys[1], n);
        CoreQueueEntry *records = instance->ring_records;
        for (uint64_t i = 0; i < n; ++i) records[i] = ring[keys[i].index];
        uint64_t start = 0;
        for (uint64_t i = 1; i <= n; ++i) {
            if (i < n && keys[i].sender == keys[start].sender) continue;
            CoreQueueEntry *run = records + start;
            const uint64_t length = i - start;
            start = i;
            const CoreUdpAddr sender = {run[0].type, static_cast<uint16_t>(run[0].flags)};
            const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(instance, &sender);
            if (peer && !(peer->flags.load() & FLOWMESH_PEER_CLOSING)) {
                for (uint64_t k = 0; k < length; ++k) run[k].name = peer->identity;
                if (length <= kInlineRun && core_queue_count(peer->queue) == 0) {
                    deliver_inline(instance, peer.get(), run, length);
                    instance->routed.fetch_add(length);
                } else if (core_queue_post_batch(peer->queue, run, length) == 0) {
                    instance->routed.fetch_add(length);
                } else {
                    instance->dropped_queue.fetch_add(length);
                }
            } else {
                // Gathered at the front of the sorted copy (the ring's own
                // entries keep their slots), each run in arrival order.
                memmove(records + deferred, run, length * sizeof(*run));
                deferred += length;
            }
        }
    } else {
        deferred = n;
        pending = ring;
    }
    if (deferred == 0) return;
    if (core_queue_post_batch(instance->dispatch_channel, pending, deferred) == 0)
        instance->dispatched.fetch_add(deferred);
    else
        instance->dropped_queue.fetch_add(deferred);
}

int dispatcher(void **args)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(args[0]);
    while (running(instance)) {
        if (instance->hold_dispatch.load()) {
            core_event_wait(&instance->ring_event, 20);
            continue;
        }
        if (instance->ring_count.load() == 0) {
            // Woken by a batch that lands in the empty ring, or the stop;
            // the tick is only the floor. A timer of its own to wake it
            // would cost a second thread's wake-up per tick.
            core_event_wait(&instance->ring_event, instance->dispatch_tick_ms);
            continue;
        }
        // The receive threads go on in the other ring while this one is
        // routed: the two trade places, and no datagram is copied across.
        // The step is held from the trade to the end of the routing, so
        // that no receive thread routes a later batch meanwhile.
        std::lock_guard<std::mutex> step(instance->dispatch_step);
        uint64_t n;
        {
            CoreLockGuard guard(&instance->ring_lock);
            n = instance->ring_count.load(std::memory_order_relaxed);
            CoreQueueEntry *full = instance->ring_a;
            instance->ring_a = instance->ring_b;
            instance->ring_b = full;
            instance->ring_count.store(0, std::memory_order_relaxed);
        }
        dispatch_ring(instance, instance->ring_b, n);
    }
    return 0;
}

// ---- send path ----

int send_consumer(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(user[0]);
    // A hard error ends this consumer: what is queued stays unsent until
    // the instance stops; the link-down report restarts the network.
    return flowmesh_send_batch(instance, flowmesh_instance_next_socket(instance), entries, *count, nullptr);
}

int discovery_send_consumer(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *instance = static_cast<FlowmeshAdapterInstance *>(user[0]);
    return flowmesh_send_batch(instance, -1, entries, *count, nullptr);
}

// ---- start ----

bool make_pool(FlowmeshAdapterInstance *instance, int which)
{
    CorePoolConfig config = {};
    config.size = which == 0 ? kSendPoolBytes : kReceivePoolBytes;
    config.granule = 64;
    // Every received datagram takes a record from the receive pool and
    // gives it back a moment later: an arena serves that from its bitmap
    // under the pool's lock, where the heap mode costs a system allocation
    // and a tree insert per record and a find and erase per free. A full
    // record rounds up to 2048 bytes there, so twice the ring still takes
    // half the pool.
    if (which == 1) config.flags = CORE_POOL_ARENA;
    CorePool *pool = core_pool_create(&config);
    if (pool == nullptr) return false;
    (which == 0 ? instance->send_pool : instance->receive_pool) = pool;
    if (core_pool_register(&instance->pool_names[which], pool) != CORE_OK) return false;
    instance->pools_registered[which] = true;
    return true;
}

CoreQueue *make_channel(FlowmeshAdapterInstance *instance, uint64_t batch, int pool, CoreQueueConsumerFn consumer)
{
    CoreQueueConfig config = {};
    config.batch = batch;
    config.pause_ms = 100;
    config.executor = instance->executor;
    config.pool = instance->pool_names[pool];
    config.consumer = consumer;
    config.user[0] = instance;
    return core_queue_create(&config);
}

bool executor_ready(const CoreName *name)
{
    CoreExecutor *executor = core_executor_find(name);
    if (executor == nullptr) return false;
    const bool ready = core_executor_worker_count(executor) > 0;
    core_executor_release(executor);
    return ready;
}

bool make_rings(FlowmeshAdapterInstance *instance)
{
    instance->ring_a = static_cast<CoreQueueEntry *>(calloc(FLOWMESH_RING_SLOTS, sizeof(CoreQueueEntry)));
    instance->ring_b = static_cast<CoreQueueEntry *>(calloc(FLOWMESH_RING_SLOTS, sizeof(CoreQueueEntry)));
    instance->ring_buffers = static_cast<uint8_t *>(calloc(2 * FLOWMESH_RING_SLOTS, FLOWMESH_RECORD_BUFFER));
    if (instance->ring_a == nullptr || instance->ring_b == nullptr || instance->ring_buffers == nullptr) return false;
    for (uint32_t i = 0; i < FLOWMESH_RING_SLOTS; ++i) {
        instance->ring_a[i].data = instance->ring_buffers + i * FLOWMESH_RECORD_BUFFER;
        instance->ring_a[i].length = FLOWMESH_RECORD_BUFFER;
        instance->ring_b[i].data = instance->ring_buffers + (FLOWMESH_RING_SLOTS + i) * FLOWMESH_RECORD_BUFFER;
        instance->ring_b[i].length = FLOWMESH_RECORD_BUFFER;
    }
    return true;
}

bool make_sort_space(FlowmeshAdapterInstance *instance)
{
    for (auto *&keys : instance->sort_keys)
        keys = static_cast<FlowmeshAdapterInstance::SortKey *>(
            calloc(FLOWMESH_SORT_RECORDS, sizeof(FlowmeshAdapterInstance::SortKey)));
    instance->sort_records = static_cast<CoreQueueEntry *>(calloc(FLOWMESH_SORT_RECORDS, sizeof(CoreQueueEntry)));
    for (auto *&keys : instance->ring_keys)
        keys = static_cast<FlowmeshAdapterInstance::SortKey *>(
            calloc(FLOWMESH_RING_SLOTS, sizeof(FlowmeshAdapterInstance::SortKey)));
    instance->ring_records = static_cast<CoreQueueEntry *>(calloc(FLOWMESH_RING_SLOTS, sizeof(CoreQueueEntry)));
    return instance->sort_keys[0] != nullptr && instance->sort_keys[1] != nullptr && instance->sort_records != nullptr &&
           instance->ring_keys[0] != nullptr && instance->ring_keys[1] != nullptr && instance->ring_records != nullptr;
}

void format_name(CoreName *name, const char *format, const CoreUdpAddr &address)
{
    core_name_format(name, format, ntohl(address.address), ntohs(address.port));
}

// The start sequence; false at the first step that fails (the destroy
// callback then frees what exists).
bool instance_start(FlowmeshAdapterInstance *instance, const FlowmeshInstanceInit *init)
{
    instance->adapter = init->adapter;
    instance->adapter.next = nullptr;
    instance->config = init->config;
    const FlowmeshConfig &config = instance->config.configuration;
    const bool lan = config.flags & FLOWMESH_MODE_LAN;
    const bool direct = config.flags & FLOWMESH_MODE_DIRECT;

    // Making a key takes longer than every step up to the identity blocks
    // together, and none of them needs it: it is made beside them.
    instance->rsa_key = config.rsa_key;
    if (instance->rsa_key == nullptr && (instance->rsa_job = core_rsa_generate_begin()) == nullptr) return false;

    instance->peers = flowmesh_peer_store_create(instance);
    if (instance->peers == nullptr) return false;

    if (!open_data_sockets(instance)) {
        core_log(CORE_LOG_WARN, kModule, "the data sockets of %s cannot be bound", instance->adapter.description);
        return false;
    }

    NetcryptoNode &node = instance->node;
    node.system_name = config.system_name;
    node.user_id = config.user_id;
    node.key_options = config.key_options & (NETCRYPTO_KEYS_128 | NETCRYPTO_KEYS_256);
    node.ignore_own_address = config.flags & FLOWMESH_IGNORE_OWN;
    node.adapter_ipv4 = instance->adapter.address.address;
    netcrypto_seed_index_take();  // instance start moves the cursor once before its first identity
    if (netcrypto_derive_identity(&instance->adapter.address, netcrypto_seed_index_take(), &config.user_id,
                                  &config.system_name, &node.first_identity, &node.first_identity_hash) != CORE_OK)
        return false;
    if (lan && !open_discovery_socket(instance)) return false;
    if (direct) {
        const CoreUdpAddr placeholder = {NETCRYPTO_PLACEHOLDER_IPV4, NETCRYPTO_PLACEHOLDER_PORT};
        if (netcrypto_derive_identity(&placeholder, netcrypto_seed_index_take(), &config.user_id,
                                      &config.system_name, &node.second_identity,
                                      &node.second_identity_hash) != CORE_OK)
            return false;
    }
    if (lan) {
        netcrypto_broadcast_identity(&instance->discovery_address, node.broadcast_identity);
        broadcast_targets(instance);
        if (!flowmesh_discovery_open(instance)) return false;
    }

    format_name(&instance->pool_names[0], FLOWMESH_ADAPTER_SEND_POOL_NAME, instance->adapter.address);
    format_name(&instance->pool_names[1], FLOWMESH_ADAPTER_RECEIVE_POOL_NAME, instance->adapter.address);
    if (!make_pool(instance, 0) || !make_pool(instance, 1)) return false;
    instance->small_pipe = core_pipe_make(nullptr, kSmallPipeBytes, nullptr, nullptr, nullptr);
    instance->large_pipe = core_pipe_make(nullptr, kLargePipeBytes, nullptr, nullptr, nullptr);
    if (instance->small_pipe == nullptr || instance->large_pipe == nullptr) return false;

    format_name(&instance->executor, FLOWMESH_ADAPTER_EXECUTOR_NAME, instance->adapter.address);
    if (core_executor_create(&instance->executor) != 0) return false;
    instance->executor_made = true;
    if (!executor_ready(&instance->executor)) return false;

    if (instance->rsa_job != nullptr) {
        instance->rsa_key = core_rsa_generate_end(&instance->rsa_job);
        instance->rsa_key_owned = instance->rsa_key != nullptr;
    }
    if (instance->rsa_key == nullptr) return false;
    node.key = instance->rsa_key;
    if (netcrypto_sign_identity(&node, NETCRYPTO_DISCOVERY, instance->discovery_block) != CORE_OK ||
        netcrypto_sign_identity(&node, NETCRYPTO_DIRECT, instance->direct_block) != CORE_OK)
        return false;
    instance->discovery_block_length = instance->direct_block_length = NETCRYPTO_IDENTITY_BLOCK_SIZE;

    instance->unmatched = core_pipe_make(CORE_DEFAULT_POOL, 0, CORE_DEFAULT_EXECUTOR, nullptr, nullptr);
    if (instance->unmatched == nullptr) return false;
    if (lan && (instance->discovery_channel = make_channel(instance, 16, 0, discovery_send_consumer)) == nullptr)
        return false;
    instance->send_channel = make_channel(instance, FLOWMESH_SORT_RECORDS, 0, send_consumer);
    if (instance->send_channel == nullptr || !make_sort_space(instance)) return false;
    instance->dispatch_channel = make_channel(instance, FLOWMESH_SORT_RECORDS, 1, dispatch_consumer);
    if (instance->dispatch_channel == nullptr) return false;

    instance->state.fetch_or(FLOWMESH_INSTANCE_RUNNING);
    if (!make_rings(instance)) return false;
    instance->dispatch_tick_ms = flowmesh_engine_timing().dispatch_tick_ms;
    for (uintptr_t k = 0; k < FLOWMESH_DATA_SOCKETS; ++k) {
        instance->receivers[k] = core_thread_start(receive_worker, instance, reinterpret_cast<void *>(k), "fm-receive");
        if (instance->receivers[k] == nullptr) return false;
    }
    instance->dispatcher = core_thread_start(dispatcher, instance, nullptr, "fm-dispatch");
    if (instance->dispatcher == nullptr) return false;
    if (lan && !flowmesh_discovery_start(instance)) return false;
    if (direct && (config.stun_address != 0 || config.stun_port != 0) && !stun_start(instance)) return false;

    if (instance->state.fetch_or(FLOWMESH_INSTANCE_STARTED) & FLOWMESH_INSTANCE_STARTED) return true;
    if (instance->adapter.address.address != 0 || instance->adapter.address.port != 0)
        flowmesh_instance_report(instance, FLOWMESH_ENGINE_ADAPTER_STARTED, &instance->adapter,
                                 sizeof(instance->adapter));
    return true;
}

void join(FlowmeshAdapterInstance *instance, CoreThreadRecord **thread)
{
    if (*thread != nullptr && core_thread_join(thread) != 0) instance->abandoned = true;
}

}  // namespace

// ---- public ----

bool flowmesh_send_error_tolerated(int error)
{
    // EACCES and EINVAL concern the one destination: a broadcast or
    // prohibited address, such as the source of a datagram forged from the
    // subnet's broadcast address, which the kernel delivers. ENETDOWN and
    // ENETUNREACH come while the own interface is set down with its
    // address kept (its routes go with it): the sockets work again once it
    // is up, and the adapter monitor decides when the link is gone.
    return error == EPERM || error == EACCES || error == EINVAL || error == ENETDOWN || error == ENETUNREACH ||
           (error != EINTR && core_udp_map_errno(error) == CORE_NO_DATA);
}

bool flowmesh_socket_error_reported(int error)
{
    switch (error) {
    case ECONNREFUSED:  // port unreachable
    case EHOSTUNREACH:  // host unreachable, filtered, time exceeded
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:  // protocol unreachable
    case EPROTO:       // parameter problem
    case EMSGSIZE:     // fragmentation needed: our datagrams are far below the largest a send takes
    case EOPNOTSUPP:   // source route failed
        return true;
    default:
        return false;
    }
}

CoreResult flowmesh_receive_batch(int fd, mmsghdr *messages, uint32_t n, uint32_t *count)
{
    *count = 0;
    // MSG_WAITFORONE: wait for the first datagram only, then take what is
    // queued behind it.
    const int got = recvmmsg(fd, messages, n, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (got > 0) {
        *count = static_cast<uint32_t>(got);
        return CORE_OK;
    }
    if (got < 0 && flowmesh_socket_error_reported(errno)) return CORE_AGAIN;
    if (got < 0 && core_udp_map_errno(errno) == CORE_ERR) return CORE_ERR;
    return CORE_DONE;
}

uint32_t flowmesh_read_socket_errors(FlowmeshAdapterInstance *instance, int fd)
{
    uint32_t read = 0;
    for (; read < FLOWMESH_RECEIVE_BATCH; ++read) {
        sockaddr_in to = {};
        uint8_t head[64];  // the start of the datagram that met the error; not read
        alignas(cmsghdr) uint8_t control[512];
        iovec vector = {head, sizeof(head)};
        msghdr message = {};
        message.msg_name = &to;
        message.msg_namelen = sizeof(to);
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        instance->socket_errors.fetch_add(1, std::memory_order_relaxed);
        CoreUdpAddr destination = {}, reporter = {};
        if (flowmesh_unreachable_of(&message, &destination, &reporter) != CORE_OK) continue;
        instance->unreachable.fetch_add(1, std::memory_order_relaxed);
        flowmesh_liveness_hint_address(instance, &destination, core_clock_mono_ms(), FLOWMESH_HINT_UNREACHABLE,
                                       &reporter);
    }
    return read;
}

void flowmesh_instance_report(FlowmeshAdapterInstance *instance, uint32_t code, const void *data, uint64_t length)
{
    if (instance->config.status != nullptr)
        instance->config.status(&instance->node.first_identity, code, 0, data, length, instance->config.user);
}

int flowmesh_instance_next_socket(FlowmeshAdapterInstance *instance)
{
    return static_cast<int>((instance->send_rotation.fetch_add(1) + 1) % FLOWMESH_DATA_SOCKETS);
}

CoreResult flowmesh_send_batch(FlowmeshAdapterInstance *instance, int socket, const CoreQueueEntry *records,
                               uint64_t count, const CoreUdpAddr *to)
{
    CoreUdpSocket *s = socket < 0 ? instance->discovery : instance->data[socket % FLOWMESH_DATA_SOCKETS];
    if (s == nullptr) return CORE_ERR;
    mmsghdr messages[FLOWMESH_RECEIVE_BATCH];
    iovec vectors[FLOWMESH_RECEIVE_BATCH];
    sockaddr_in targets[FLOWMESH_RECEIVE_BATCH];
    uint64_t next = 0;
    while (next < count) {
        uint32_t m = 0;
        for (; next < count && m < FLOWMESH_RECEIVE_BATCH; ++next) {
            const CoreQueueEntry &record = records[next];
            const CoreUdpAddr destination =
                to != nullptr ? *to : CoreUdpAddr{record.type, static_cast<uint16_t>(record.flags)};
            // Our own callers make these; a bad one is skipped, never sent
            // cut, and never taken for a lost link.
            if (record.data == nullptr || record.length == 0 || record.length > FLOWMESH_DATAGRAM_MAX ||
                destination.port == 0) {
                instance->send_refused.fetch_add(1);
                continue;
            }
            targets[m] = to_sockaddr(destination.address, destination.port);
            vectors[m] = {record.data, record.length};
            messages[m] = {};
            messages[m].msg_hdr.msg_name = &targets[m];
            messages[m].msg_hdr.msg_namelen = sizeof(targets[m]);
            messages[m].msg_hdr.msg_iov = &vectors[m];
            messages[m].msg_hdr.msg_iovlen = 1;
            ++m;
        }
        uint32_t done = 0;
        uint32_t again = 0;
        while (done < m) {
            int sent = sendmmsg(s->fd, messages + done, m - done, MSG_DONTWAIT);
            if (sent > 0) {
                (socket < 0 ? instance->announcements_sent : instance->sent).fetch_add(static_cast<uint64_t>(sent));
                done += static_cast<uint32_t>(sent);
                again = 0;
                continue;
            }
            const int error = errno;
            if (error == EINTR) continue;
            // A data socket hands the next send the error of a report that
            // came back for an earlier datagram, and that send sends
            // nothing: the record goes again. Reading the error clears it,
            // but reports still queued set it anew, so a record is tried a
            // few times and then skipped like any tolerated error; such a
            // report, forged or not, never stands for a lost link.
            if (socket >= 0 && flowmesh_socket_error_reported(error)) {
                instance->send_reported.fetch_add(1, std::memory_order_relaxed);
                if (++again <= kReportedRetries) continue;
                again = 0;
                instance->send_tolerated.fetch_add(1);
                ++done;
                continue;
            }
            if (!flowmesh_send_error_tolerated(error)) {
                core_log(CORE_LOG_WARN, kModule, "send failed (errno %d)", error);
                flowmesh_instance_report(instance, FLOWMESH_ENGINE_LINK_DOWN, nullptr, 0);
                return CORE_ERR;
            }
            instance->send_tolerated.fetch_add(1);
            ++done;  // that record is dropped; the rest of the batch goes on
        }
    }
    return CORE_OK;
}

int flowmesh_adapter_start(CoreStore *, CoreStoreItem *item, void *init, void **user)
{
    auto *slot = reinterpret_cast<FlowmeshInstanceItem *>(item);
    auto *instance = new (std::nothrow) FlowmeshAdapterInstance{};
    if (instance == nullptr) return -1;
    slot->instance = instance;
    instance->engine = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(*user));
    if (instance_start(instance, static_cast<const FlowmeshInstanceInit *>(init))) return 0;
    core_log(CORE_LOG_WARN, kModule, "adapter %s does not start", instance->adapter.description);
    return -1;
}

void flowmesh_adapter_stop(FlowmeshAdapterInstance *instance)
{
    if (instance == nullptr) return;
    if ((instance->state.fetch_and(~FLOWMESH_INSTANCE_STARTED) & FLOWMESH_INSTANCE_STARTED) &&
        (instance->adapter.address.address != 0 || instance->adapter.address.port != 0))
        flowmesh_instance_report(instance, FLOWMESH_ENGINE_ADAPTER_STOPPED, &instance->adapter,
                                 sizeof(instance->adapter));
    instance->state.fetch_and(~FLOWMESH_INSTANCE_RUNNING);
    core_event_signal(&instance->ring_event);
    // Ends the receive threads' waits at once: an unconnected socket
    // refuses the shutdown (ENOTCONN) but marks its reads shut and wakes
    // its readers all the same, whose reads then return at once, empty.
    for (CoreUdpSocket *s : instance->data)
        if (s != nullptr) (void)shutdown(s->fd, SHUT_RD);
    stun_stop(instance);
    flowmesh_discovery_stop(instance);
    for (CoreThreadRecord *&thread : instance->receivers) join(instance, &thread);
    join(instance, &instance->dispatcher);
    // The send consumers may be inside sendmmsg on the instance executor:
    // their channels go before the sockets, or a closed descriptor's number,
    // taken by another socket meanwhile, could carry our datagrams.
    core_pipe_destroy(&instance->unmatched);
    core_queue_destroy(&instance->discovery_channel);
    core_queue_destroy(&instance->send_channel);
    core_queue_destroy(&instance->dispatch_channel);
    close_data_sockets(instance);
    core_udp_close(&instance->discovery);
    core_udp_close(&instance->listen);
    core_pipe_destroy(&instance->small_pipe);
    core_pipe_destroy(&instance->large_pipe);
    if (instance->peers != nullptr) core_store_destroy(&instance->peers);
    if (instance->discovered != nullptr) core_store_destroy(&instance->discovered);
    if (instance->executor_made) {
        core_executor_destroy(&instance->executor);
        instance->executor_made = false;
    }
    CorePool **pools[2] = {&instance->send_pool, &instance->receive_pool};
    for (int i = 0; i < 2; ++i) {
        // A pool somebody still holds is left allocated rather than freed
        // under them.
        if (instance->pools_registered[i] && core_pool_unregister(&instance->pool_names[i]) != CORE_OK)
            *pools[i] = nullptr;
        instance->pools_registered[i] = false;
    }
    core_pool_destroy(&instance->send_pool);
    core_pool_destroy(&instance->receive_pool);
    if (!instance->abandoned) {
        free(instance->ring_a);
        free(instance->ring_b);
        free(instance->ring_buffers);
        instance->ring_a = instance->ring_b = nullptr;
        instance->ring_buffers = nullptr;
    }
    for (auto *&keys : instance->sort_keys) {
        free(keys);
        keys = nullptr;
    }
    free(instance->sort_records);
    instance->sort_records = nullptr;
    if (!instance->abandoned) {
        for (auto *&keys : instance->ring_keys) {
            free(keys);
            keys = nullptr;
        }
        free(instance->ring_records);
        instance->ring_records = nullptr;
    }
    // A start that failed before it needed its key left the key's thread
    // running: the stop waits for it and frees the key, so that no key
    // thread outlives the engine that started it.
    if (instance->rsa_job != nullptr) EVP_PKEY_free(core_rsa_generate_end(&instance->rsa_job));
    if (instance->rsa_key_owned) EVP_PKEY_free(instance->rsa_key);
    instance->rsa_key = nullptr;
    instance->rsa_key_owned = false;
    instance->node.key = nullptr;
}

void flowmesh_adapter_destroy(CoreStore *, CoreStoreItem *item, void **)
{
    auto *slot = reinterpret_cast<FlowmeshInstanceItem *>(item);
    FlowmeshAdapterInstance *instance = slot->instance;
    if (instance == nullptr) return;
    flowmesh_adapter_stop(instance);
    slot->instance = nullptr;
    // A thread that outlived its join may still touch the instance: leave
    // it (it is logged and counted by the join) rather than free it under
    // that thread.
    if (!instance->abandoned) delete instance;
}

FlowmeshInstanceCounters flowmesh_instance_counters(const FlowmeshAdapterInstance *instance)
{
    FlowmeshInstanceCounters c = {};
    if (instance == nullptr) return c;
    using P = FlowmeshInstanceCounters;
    using L = FlowmeshAdapterInstance;
    core_counters_snapshot(&c, instance, std::memory_order_seq_cst,
                           &P::received, &L::received, &P::dropped_oversized, &L::dropped_oversized,
                           &P::dropped_empty, &L::dropped_empty, &P::dropped_ring_full, &L::dropped_ring_full,
                           &P::dropped_queue, &L::dropped_queue, &P::dispatched, &L::dispatched, &P::routed, &L::routed,
                           &P::unrouted, &L::unrouted, &P::sent, &L::sent, &P::send_tolerated, &L::send_tolerated,
                           &P::send_refused, &L::send_refused, &P::receive_failures, &L::receive_failures,
                           &P::socket_errors, &L::socket_errors, &P::unreachable, &L::unreachable,
                           &P::send_reported, &L::send_reported, &P::hints, &L::hints, &P::probes, &L::probes,
                           &P::knocks, &L::knocks, &P::peers_silent, &L::peers_silent,
                           &P::peers_unanswered, &L::peers_unanswered, &P::liveness_passes, &L::liveness_passes);
    return c;
}

void flowmesh_instance_test_hold_dispatch(FlowmeshAdapterInstance *instance, bool hold)
{
    instance->hold_dispatch.store(hold);
    core_event_signal(&instance->ring_event);
}

void flowmesh_instance_test_dispatch(FlowmeshAdapterInstance *instance, CoreQueueEntry *records, uint64_t count)
{
    void *user[2] = {instance, nullptr};
    while (count > 0) {
        uint64_t taken = count;
        dispatch_consumer(records, &taken, user);
        records += taken;
        count -= taken;
    }
}
