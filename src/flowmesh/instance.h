// One adapter instance: everything that touches one adapter's sockets.
//
// An instance owns four UDP data sockets that share one port
// (SO_REUSEPORT: the kernel keeps each sender on one socket, so a sender's
// datagrams stay in order), the discovery socket in LAN discovery mode, its
// node identities and RSA key, its peer store, two pools, its executor and
// channels, and the threads that move datagrams: four receive threads read
// batches (recvmmsg) into one of two 1024-slot rings; a dispatcher, woken
// by a batch that lands in the empty ring (the tick, its wait's time-out,
// is the floor), trades the full ring for the empty one, sorts it stably
// by sender and posts each sender's run to its peer's queue, whose
// consumer (a task on the instance executor) hands it to the datagram
// callback; a run of at most 16 for a peer whose queue is idle the
// dispatcher hands to the callback itself. A receive thread that finds the ring empty and the
// dispatcher idle routes its batch the same way itself (the dispatch
// step, one thread at a time), so the callback runs on a receive thread,
// the dispatcher or the queue's consumer, never on two for one peer at
// once, and gets each peer's datagrams in arrival order. Runs of senders
// without a peer, of closing peers, and every run while the dispatch
// channel still holds records, go through the dispatch channel instead,
// whose consumer (a task on the instance executor) routes them the same
// way, offers a peerless sender's datagrams to the handshake and drops
// closing peers; so a sender's datagrams reach its peer's queue in
// arrival order, and neither the dispatcher nor a receive thread waits on
// RSA work. Sends leave through the data sockets in rotation. In LAN discovery mode the discovery module
// (discovery.h) adds the listen socket, the discovered-node store and three
// threads; the handshake (handshake.h) makes the peers, and in direct mode
// the dispatch consumer offers it datagrams from senders without a peer.
//
// The engine's instance store creates an instance (flowmesh_adapter_start,
// its create callback, under the store's lock) and destroys it
// (flowmesh_adapter_stop, then the free, on the store's reclaim task). The
// state word is the only stop signal: the stop wakes the receive threads
// (it shuts their sockets' reads, which ends a wait in recvmmsg) and the
// dispatcher, and the discovery threads test it every 250 ms. Datagrams from
// the network never end a thread: over-long, empty and surplus datagrams
// are dropped and counted. The data sockets ask for ICMP reports
// (IP_RECVERR): a receive thread reads its socket's error queue whenever
// a report's error ends its wait and at least every 250 ms (a send may
// take the error first), counts every report and hands a port unreachable
// from a peer's data address to the liveness judge (liveness.h) as a hint;
// a send that meets the error an earlier datagram's report left on the
// socket tries its datagram again instead of taking the link for lost.
// An instance without a given key makes its own on a thread of its own
// from the start's first step; the start waits for it only to sign its
// identity blocks, and a stop ends that thread before the instance goes.
// Functions return CoreResult codes as stated.
#pragma once

#include <atomic>
#include <cstdint>
#include <openssl/evp.h>

#include "core/adapters.h"
#include "core/names.h"
#include "core/queue.h"
#include "core/result.h"
#include "core/store.h"
#include "core/sync.h"
#include "core/thread.h"
#include "core/udp.h"
#include "flowmesh/handshake_limit.h"
#include "flowmesh/datagram.h"
#include "flowmesh/engine.h"
#include "flowmesh/netcrypto/identity.h"

struct CoreRsaJob;
struct FlowmeshStunClient;

// Name formats of the instance's executor and pools; the instance's bound
// address and data port make them unique.
#define FLOWMESH_ADAPTER_EXECUTOR_NAME "fm.adapter.%08X.%04X"
#define FLOWMESH_ADAPTER_SEND_POOL_NAME "fm.send.%08X.%04X"
#define FLOWMESH_ADAPTER_RECEIVE_POOL_NAME "fm.recv.%08X.%04X"

#define FLOWMESH_DATA_SOCKETS 4
// Twice the largest flight a reliable stream sends (reliable.h), so that a
// whole flight and the start of the next fit while the dispatcher runs.
#define FLOWMESH_RING_SLOTS 1024
#define FLOWMESH_RECEIVE_BATCH 64
#define FLOWMESH_SORT_RECORDS 512
#define FLOWMESH_DATA_BUFFER_BYTES 0x200000
#define FLOWMESH_DISCOVERY_BUFFER_BYTES 0x10000
#define FLOWMESH_BROADCAST_TARGETS 8

// FlowmeshAdapterInstance.state
enum : uint32_t {
    FLOWMESH_INSTANCE_STARTED = 0x1,
    FLOWMESH_INSTANCE_RUNNING = 0x2,
    FLOWMESH_INSTANCE_SEND_IDENTITY = 0x4,
    FLOWMESH_INSTANCE_SEND_KEYS = 0x8,
};

// Counters of the data path; monotonic, read at any time.
struct FlowmeshInstanceCounters {
    uint64_t received;           // datagrams read from the data sockets
    uint64_t dropped_oversized;  // longer than 1440 bytes
    uint64_t dropped_empty;      // zero-length
    uint64_t dropped_ring_full;  // arrived while the ring was full
    uint64_t dropped_queue;      // the dispatch channel refused a batch
    uint64_t dispatched;         // records posted to the dispatch channel
    uint64_t routed;             // records posted to a peer's queue
    uint64_t unrouted;           // records whose sender has no peer
    uint64_t sent;               // through the data sockets (announcements: FlowmeshDiscoveryCounters)
    uint64_t send_tolerated;     // send errors skipped (would block, no buffers, host or network down/unreachable, EPERM, a bad destination)
    uint64_t send_refused;       // records longer than 1440 bytes, not sent
    uint64_t receive_failures;   // receive threads ended by a hard socket error
    uint64_t socket_errors;      // reports read off the data sockets' error queues
    uint64_t unreachable;        // of them: port unreachable (a hint when the port is a confirmed peer's)
    uint64_t send_reported;      // sends that met the error an earlier datagram's report left
    // The liveness judge (liveness.h).
    uint64_t hints;              // recorded: unreachable, a newer session of the node, its address claimed
    uint64_t probes;
    uint64_t knocks;             // empty datagrams sent to quiet peers
    uint64_t peers_silent;       // given up after the silence limit
    uint64_t peers_unanswered;   // given up after an unanswered hint
    uint64_t liveness_passes;
};

struct FlowmeshAdapterInstance {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> send_rotation;
    // Direct mode: the one address this instance connects to or answers
    // (flowmesh_endpoint_pack; 0 unset). Set by a connect or the first
    // accepted identity block, cleared when that peer is dropped, read by
    // senders.
    std::atomic<uint64_t> direct_target;
    NetcryptoNode node;  // identities, hashes, broadcast identity, key
    CoreUdpSocket *data[FLOWMESH_DATA_SOCKETS];
    CoreUdpSocket *discovery;
    CoreUdpSocket *listen;  // LAN discovery; NULL when none of the eight ports was free
    uint16_t listen_port;   // network order; 0 without a listen socket
    CorePipe *small_pipe;
    CorePipe *large_pipe;
    CoreName executor;
    bool executor_made;
    CoreUdpAddr broadcast_targets[FLOWMESH_BROADCAST_TARGETS];
    CoreUdpAddr discovery_address;
    CoreNetAdapter adapter;  // address and port: the data sockets' bound address
    FlowmeshEngineConfig config;
    uint64_t engine;  // handle, for the discovery readers
    CoreStore *peers;
    CoreStore *discovered;  // FlowmeshDiscoveredNode, LAN discovery only (discovery.h)
    // Work space of the dispatch consumer: sender keys in arrival order
    // and sorted, and the records gathered in sorted order.
    struct SortKey {
        uint64_t sender;  // IPv4 and port, so that integer order is byte order
        uint32_t index;
    } *sort_keys[2];
    CoreQueueEntry *sort_records;
    // The dispatcher's, for a whole ring.
    SortKey *ring_keys[2];
    CoreQueueEntry *ring_records;
    CoreThreadRecord *receivers[FLOWMESH_DATA_SOCKETS];
    CoreThreadRecord *dispatcher;
    CoreThreadRecord *discovery_loop;  // LAN discovery (discovery.h)
    CoreThreadRecord *discovery_reader;
    CoreThreadRecord *listen_reader;
    // Wakes the discovery loop: the readers signal it when they queue a
    // datagram, the stop when the running bit goes.
    CoreEvent discovery_wake;
    uint32_t dispatch_tick_ms;  // the dispatcher's longest sleep (engine timing, read at the start)
    // Held by whoever routes received datagrams (the dispatch step): the
    // dispatcher from taking a ring to the end of its routing, or a
    // receive thread routing its own batch while the ring is empty. Only
    // ever tried by the receive threads, so they never wait on it.
    std::mutex dispatch_step;
    CoreEvent ring_event;
    CoreLock ring_lock;
    // Each entry points at its own slot of ring_buffers for good; the
    // dispatcher swaps the two pointers under ring_lock.
    CoreQueueEntry *ring_a;  // guarded by ring_lock: the receive threads fill it
    CoreQueueEntry *ring_b;  // the dispatcher's alone
    uint8_t *ring_buffers;   // 2 x 1024 x 1472: the first ring's, then the second's
    std::atomic<uint64_t> ring_count;
    CorePool *send_pool;
    CorePool *receive_pool;
    CoreName pool_names[2];  // send, receive
    bool pools_registered[2];
    CoreQueue *send_channel;
    CoreQueue *dispatch_channel;
    CorePipe *unmatched;
    CoreQueue *discovery_channel;
    uint8_t discovery_block[NETCRYPTO_IDENTITY_BLOCK_SIZE];
    uint64_t discovery_block_length;
    uint8_t direct_block[NETCRYPTO_IDENTITY_BLOCK_SIZE];
    uint64_t direct_block_length;
    FlowmeshStunClient *stun;  // direct mode with a STUN server (stun.h)
    EVP_PKEY *rsa_key;
    bool rsa_key_owned;
    CoreRsaJob *rsa_job;  // the own key while it is being made (start only)
    bool abandoned;  // a thread outlived its join: the memory must stay
    uint32_t receive_buffer_bytes;  // what the kernel granted the data sockets

    // Counters (FlowmeshInstanceCounters, field by field).
    std::atomic<uint64_t> received, dropped_oversized, dropped_empty, dropped_ring_full, dropped_queue,
        dispatched, routed, unrouted, sent, send_tolerated, send_refused, receive_failures, socket_errors, unreachable,
        send_reported, hints, probes, knocks, peers_silent, peers_unanswered, liveness_passes;
    // Counters of discovery and the handshake (FlowmeshDiscoveryCounters).
    std::atomic<uint64_t> announcements_sent, announcements_accepted, announcements_refused, unknown_sender, pipe_full,
        identity_blocks_sent, identity_blocks_refused, key_messages_sent, key_messages_refused, key_messages_ignored,
        expiry_passes, nodes_expired, peers_expired, handshakes_limited;
    // RSA work per source address (handshake_limit.h).
    FlowmeshHandshakeLimit handshake_limit;
    // Test seam: while set, the dispatcher leaves the ring alone.
    std::atomic<bool> hold_dispatch;
};

// The instance store's item: the instance lives on the heap so that its
// locks and atomics are constructed objects, not zeroed store memory.
struct FlowmeshInstanceItem {
    CoreStoreItem header;
    FlowmeshAdapterInstance *instance;
};

// What the engine inserts an instance with.
struct FlowmeshInstanceInit {
    CoreNetAdapter adapter;
    FlowmeshEngineConfig config;
};

// Create and destroy callbacks of the engine's instance store. Start:
// 0, or -1 when a step fails (the store then runs the destroy callback,
// which undoes what was made). `user` points at the engine's handle.
int flowmesh_adapter_start(CoreStore *store, CoreStoreItem *item, void *init, void **user);
void flowmesh_adapter_destroy(CoreStore *store, CoreStoreItem *item, void **user);

// The stop sequence: ADAPTER_STOPPED (once), clear running, join the
// threads, close the sockets, free the channels, stores, executor, pools
// and rings. Idempotent; the instance memory stays.
void flowmesh_adapter_stop(FlowmeshAdapterInstance *instance);

// Raises a status event with the instance's first identity as reporter.
void flowmesh_instance_report(FlowmeshAdapterInstance *instance, uint32_t code, const void *data, uint64_t length);

// Sends `count` records through data socket `socket` (0..3; -1: the
// discovery socket), each to its own {type, flags} or, with `to`, all to
// `to`. Tolerated errors skip a record; any other raises LINK_DOWN and
// ends the batch. 0, or -100 after such an error.
CoreResult flowmesh_send_batch(FlowmeshAdapterInstance *instance, int socket, const CoreQueueEntry *records,
                               uint64_t count, const CoreUdpAddr *to);

// The data socket of the next send: rotation + 1 modulo 4, advanced.
int flowmesh_instance_next_socket(FlowmeshAdapterInstance *instance);

// Whether a failed send with this errno is skipped rather than taken as a
// lost link: would block, no buffer space, host down or unreachable, EPERM
// (a local firewall rule dropping output must not restart the network),
// network down or unreachable (the own interface set down for a moment;
// the adapter monitor judges whether it is gone), and the errors of one
// bad destination, EACCES (a broadcast address, or a route that prohibits
// it) and EINVAL.
bool flowmesh_send_error_tolerated(int error);

// Whether a send or receive failed with an error that an ICMP report
// leaves on a socket with IP_RECVERR: the call then did nothing, and the
// error belongs to an earlier datagram (port, host or network unreachable,
// protocol, parameter and size reports). Someone else's forged report can
// cause one, so none of them may count as a lost link.
bool flowmesh_socket_error_reported(int error);

// Receives up to `n` datagrams into `messages` (prepared by the caller,
// capacity 1440 each) from a blocking socket: waits for the first as long
// as the socket's receive time-out (SO_RCVTIMEO) allows, and takes what is
// queued behind it. CORE_OK with *count set; CORE_DONE when nothing
// arrived (the time-out, a signal; a socket whose reads were shut gives
// one empty datagram at once); CORE_AGAIN when an ICMP report's error
// ended the wait (the socket's error queue is to be read); CORE_ERR on a
// hard socket error. Datagrams longer than the capacity are reported with
// MSG_TRUNC in their flags, for the caller to drop.
struct mmsghdr;
CoreResult flowmesh_receive_batch(int fd, mmsghdr *messages, uint32_t n, uint32_t *count);

// Reads up to 64 reports off the error queue of data socket `fd`, counts
// them and hints the liveness judge of each port unreachable from a peer's
// data address. The number read.
uint32_t flowmesh_read_socket_errors(FlowmeshAdapterInstance *instance, int fd);

FlowmeshInstanceCounters flowmesh_instance_counters(const FlowmeshAdapterInstance *instance);

// Test seam: hold the dispatcher (datagrams pile up in the ring) or let it
// go on.
void flowmesh_instance_test_hold_dispatch(FlowmeshAdapterInstance *instance, bool hold);

// Test seam: runs the dispatch consumer on the calling thread over `count`
// records as the dispatcher posts them (type: sender IPv4, flags: its port,
// data: the 32-byte packet head and the datagram), in passes of at most
// FLOWMESH_SORT_RECORDS. The caller holds the dispatcher, so that no other
// pass runs meanwhile.
void flowmesh_instance_test_dispatch(FlowmeshAdapterInstance *instance, CoreQueueEntry *records, uint64_t count);
