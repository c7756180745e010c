// Whether an adapter instance's confirmed peers are still there, judged
// from what already arrives, so that a peer that stops answering loses its
// session in seconds rather than when its service stream gives up. The
// datagrams this module sends or asks for are the service stream's window
// probe and keep-alive, which every node acknowledges, and a knock: an
// empty datagram to the data address of a confirmed peer not heard through
// its session for a second (again every second while it stays quiet). A
// node drops an empty datagram unread; a port that no program holds any
// more answers it with ICMP port unreachable, the first hint below, so
// that a program killed while nothing of ours was due to go to it is
// noticed within seconds.
//
// A peer was last heard when the newest of these arrived: a datagram of its
// session that a stream took as new (its queue's consumer stores the
// receipt time, peer.h): data no stream had taken before, or an
// acknowledgement that covers more than any before it; not a duplicate,
// not a copy of an old datagram, which anyone who saw it can send from
// the peer's address long after the peer is gone. In LAN discovery an
// announcement from the address it announces from (its discovered-node
// entry, discovery.h) keeps it too. A confirmed peer is given up, and the
// peer callback told FLOWMESH_PEER_SILENT, when
//  - it was silent for the silence limit: 20 s where its announcements
//    reach us after its confirmation (they come every 0.5 to 5 s), else
//    35 s, which the 15 s keep-alives of its service stream meet with one
//    of them lost;
//  - or a hint that it is gone went unanswered: its data address answered
//    ICMP port unreachable, a newer session of the same node (same IPv4
//    address, same user id) was confirmed, another node's identity block
//    came from its address, or its own node's block came again while its
//    session was quiet for a second (a node sends its block only where it
//    holds no session). The peer is probed at once and every 500 ms,
//    and given up when nothing new of its session arrived since the hint,
//    counted from the first probe (which a judge late on a starved machine
//    sends before it gives up anything): 2 s when its port answered ICMP
//    port unreachable again after that probe went out, as the closed port
//    of a killed program answers every datagram; else 8 s. A program that
//    runs but is starved (given no processor for seconds, as on a busy
//    machine of two processors) holds its port, so nothing answers for it
//    but its own late acknowledgement, and a single hint (a report forged
//    or of an older datagram, a block that crossed the confirmation or
//    came late) gets that long to be answered. The probe asks the peer to
//    acknowledge a number sent after the hint, which no copy of an older
//    datagram does. Anyone can forge a hint; only a silent peer loses its
//    session by one, since a live peer answers the probe, and
//    announcements (which can be replayed) do not answer it.
// The core ends the session on SILENT through its ordinary path (streams'
// closed events, the down event, then the peer is dropped); when it has no
// session the instance drops the peer itself. Each peer is given up once.
//
// Threads: the pass runs on the discovery loop (LAN discovery) or the
// direct connector (direct mode), so one thread judges an instance and the
// judge's own peer fields need no lock; hints come from the receive
// threads (error queues), the discovery loop (identity blocks) and the
// engine's confirm. The fields they share are relaxed atomics.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "core/udp.h"
#include "flowmesh/reliable.h"

struct FlowmeshAdapterInstance;
struct FlowmeshPeer;
struct msghdr;

#define FLOWMESH_SILENCE_MS 20000u
#define FLOWMESH_SILENCE_KEEPALIVE_MS (2 * FLOWMESH_RELIABLE_KEEPALIVE_MS + 5000u)
#define FLOWMESH_HINT_WINDOW_MS 2000u
#define FLOWMESH_HINT_UNCONFIRMED_WINDOW_MS 8000u
#define FLOWMESH_PROBE_REPEAT_MS 500u
// How often the judge looks at the peers.
#define FLOWMESH_LIVENESS_PASS_MS 250u
// A peer quiet this long is knocked at, and again after as long.
#define FLOWMESH_KNOCK_AFTER_MS 1000u

// Why a peer was given up: the value of FLOWMESH_PEER_SILENT.
enum FlowmeshSilence : uint32_t {
    FLOWMESH_SILENCE_LIMIT = 0,       // nothing heard for the silence limit
    FLOWMESH_SILENCE_UNANSWERED = 1,  // a hint, and no answer within its window
};

// What the judge knows of one confirmed peer, in monotonic ms; 0 for
// "never".
struct FlowmeshLivenessFacts {
    uint64_t heard_ms;      // newest datagram of its session a stream took as new
    uint64_t announced_ms;  // newest announcement from its address (LAN discovery)
    uint64_t confirmed_ms;
    uint64_t hint_ms;       // the first hint since it was last heard
    uint64_t probed_ms;     // the judge's last probe
    uint64_t first_probe_ms;  // its first probe since the hint
    uint64_t unreachable_ms;  // the newest port unreachable from its data address after the hint's own
};

// What said that a confirmed peer may be gone; logged with the hint and
// again when the peer is given up after it.
enum FlowmeshHint : uint32_t {
    FLOWMESH_HINT_NONE = 0,
    FLOWMESH_HINT_UNREACHABLE = 1,    // ICMP port unreachable from its data address
    FLOWMESH_HINT_NEWER_SESSION = 2,  // a newer session of its node was confirmed
    FLOWMESH_HINT_OWN_BLOCK = 3,      // its own identity block while its session was quiet
    FLOWMESH_HINT_OTHER_BLOCK = 4,    // another node's identity block from its address
};

// "port unreachable" and so on; "none" for anything else.
const char *flowmesh_hint_name(uint32_t kind);

enum FlowmeshVerdict : uint32_t {
    FLOWMESH_VERDICT_KEEP = 0,
    FLOWMESH_VERDICT_PROBE = 1,
    FLOWMESH_VERDICT_END_SILENT = 2,      // FLOWMESH_SILENCE_LIMIT
    FLOWMESH_VERDICT_END_UNANSWERED = 3,  // FLOWMESH_SILENCE_UNANSWERED
};

// The rules above as a function of the facts and `now` (pure).
FlowmeshVerdict flowmesh_liveness_verdict(const FlowmeshLivenessFacts *facts, uint64_t now);

// Whether a peer the verdict keeps is knocked at now, its last knock at
// `knocked_ms` (pure): quiet since it was last heard or confirmed for
// FLOWMESH_KNOCK_AFTER_MS, not knocked at for as long, and no hint pending
// (its probes are at work then).
bool flowmesh_liveness_knock_due(const FlowmeshLivenessFacts *facts, uint64_t knocked_ms, uint64_t now);

// One pass over the instance's confirmed peers: probes and gives up as the
// verdicts say. From the instance's judging thread only.
void flowmesh_liveness_pass(FlowmeshAdapterInstance *instance, uint64_t now);

// Records a hint of `kind` that `peer` may be gone, when it is confirmed
// and no hint is pending already (the first hint's time and kind are
// kept), and logs it with `source`, where the hint came from (null: the
// peer's own address). true when recorded.
bool flowmesh_liveness_hint(FlowmeshAdapterInstance *instance, FlowmeshPeer *peer, uint64_t now, FlowmeshHint kind,
                            const CoreUdpAddr *source);

// The same, only when `peer` was not heard through its session for
// FLOWMESH_KNOCK_AFTER_MS (as quiet as a peer that is knocked at): a sign
// that comes while the session talks says nothing about it.
bool flowmesh_liveness_hint_quiet(FlowmeshAdapterInstance *instance, FlowmeshPeer *peer, uint64_t now,
                                  FlowmeshHint kind, const CoreUdpAddr *source);

// The same for the peer at a data address, if any. true when recorded.
bool flowmesh_liveness_hint_address(FlowmeshAdapterInstance *instance, const CoreUdpAddr *address, uint64_t now,
                                    FlowmeshHint kind, const CoreUdpAddr *source);

// `newer` was just confirmed: hints every other confirmed peer of the same
// node (same IPv4 address and user id), whose session is likely that of
// the node before a restart. The count hinted.
uint32_t flowmesh_liveness_supersede(FlowmeshAdapterInstance *instance, const FlowmeshPeer *newer, uint64_t now);

// Reads one message of a socket's error queue (recvmsg with MSG_ERRQUEUE
// on a socket with IP_RECVERR). CORE_OK with the destination of the
// datagram that met it when it is an ICMP port unreachable, and in
// `reporter` (when given) the address the report came from (0 when the
// kernel names none); CORE_DONE for any other error; CORE_ERR when no
// readable error record is there. Reads nothing outside the message's
// control buffer.
CoreResult flowmesh_unreachable_of(const msghdr *message, CoreUdpAddr *destination,
                                   CoreUdpAddr *reporter = nullptr);
