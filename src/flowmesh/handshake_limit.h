// How much handshake work one source address may make an adapter instance
// do: a token bucket per IPv4 address in a small table of its own.
//
// Each identity block or key message that would cost RSA work (a
// signature to recover, a key message to build or to open) takes a token
// of its sender's bucket first; with none left the datagram is dropped and
// counted before any RSA is done. Buckets are keyed by the address alone,
// without the port, since a sender picks its port freely. The table holds
// FLOWMESH_HANDSHAKE_SOURCES buckets; a new address takes the one of the
// address heard from longest ago once that one has filled up again (so
// evicting it forgives nothing), and otherwise shares one overflow bucket
// with every other newcomer: once every bucket is busy, a sender that keeps
// changing addresses gets no fresh burst per address.
//
// The numbers: a node that has not met us yet sends its identity block
// after each of our announcements it hears (at most two per 500 ms, one
// broadcast and one unicast) and, as key sender, its key message at most
// once a second, about five datagrams a second until the session is up,
// which takes two or three of them on a LAN. A burst of 32 lets six
// nodes behind one address (several programs on one machine) meet us all
// at once, or a restarted peer start over at once, without waiting for a
// token; eight a second then keeps one or two nodes that never get their
// session going at their full pace. A flood from one address costs at most
// eight RSA operations a second after its first burst.
//
// Threads: any; the table has its own lock, held only to look up and
// charge a bucket. Time is given by the caller (monotonic ms).
#pragma once

#include <cstdint>
#include <mutex>

#define FLOWMESH_HANDSHAKE_SOURCES 64u
#define FLOWMESH_HANDSHAKE_BURST 32u
#define FLOWMESH_HANDSHAKE_PER_SECOND 8u

struct FlowmeshHandshakeBucket {
    uint32_t address;   // network order; 0: unused
    uint64_t tokens;    // in thousandths of a token
    uint64_t last_ms;   // when the tokens were last brought up to date
};

struct FlowmeshHandshakeLimit {
    std::mutex lock;
    FlowmeshHandshakeBucket buckets[FLOWMESH_HANDSHAKE_SOURCES] = {};
    FlowmeshHandshakeBucket overflow = {};  // newcomers while every bucket is busy
    bool overflow_started = false;
};

// Takes one token of `address`'s bucket at `now_ms`. true: the work may be
// done; false: the datagram is to be dropped (and counted by the caller).
bool flowmesh_handshake_limit_take(FlowmeshHandshakeLimit *limit, uint32_t address, uint64_t now_ms);

// Forgets every address: each starts from a full bucket again.
void flowmesh_handshake_limit_reset(FlowmeshHandshakeLimit *limit);

// Addresses that have a bucket of their own now.
uint32_t flowmesh_handshake_limit_sources(FlowmeshHandshakeLimit *limit);
