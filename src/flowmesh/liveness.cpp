// The liveness judge of an adapter instance's confirmed peers, its hints,
// and the reading of ICMP reports off a socket's error queue.
#include "flowmesh/liveness.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include "core/log.h"
#include "core/store.h"
#include "flowmesh/discovery.h"
#include "flowmesh/instance.h"
#include "flowmesh/peer.h"

namespace {

const char kModule[] = "flowmesh.liveness";

uint64_t max_of(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Not heard through its session (nor confirmed) for the knock's second.
bool quiet(uint64_t heard_ms, uint64_t confirmed_ms, uint64_t now)
{
    return now >= max_of(heard_ms, confirmed_ms) + FLOWMESH_KNOCK_AFTER_MS;
}

bool same_node(const FlowmeshPeer *a, const FlowmeshPeer *b)
{
    return a->data_address.address == b->data_address.address &&
           core_compare_key32(a->user_id.key, b->user_id.key) == 0;
}

// Gives the peer up once: the core ends its session, or, when it has none,
// the peer goes here.
void give_up(FlowmeshAdapterInstance *instance, FlowmeshPeer *peer, FlowmeshSilence why, uint64_t silent_ms)
{
    if (peer->flags.fetch_or(FLOWMESH_PEER_ENDED) & FLOWMESH_PEER_ENDED) return;
    (why == FLOWMESH_SILENCE_LIMIT ? instance->peers_silent : instance->peers_unanswered).fetch_add(1);
    char id[9];
    const bool limit = why == FLOWMESH_SILENCE_LIMIT;
    core_log(CORE_LOG_INFO, kModule, "peer %s at %08X:%u given up: %s%s (heard %llu ms ago)",
             core_name_short_hex(peer->identity, id), ntohl(peer->data_address.address),
             ntohs(peer->data_address.port),
             limit ? "silent past the limit" : "no answer after a hint that it is gone: ",
             limit ? "" : flowmesh_hint_name(peer->hint_kind.load(std::memory_order_relaxed)),
             static_cast<unsigned long long>(silent_ms));
    const FlowmeshPeerRecord record = flowmesh_peer_record(peer);
    if (flowmesh_peer_report(instance, FLOWMESH_PEER_SILENT, why, &record, sizeof(record)) != 0)
        flowmesh_peer_drop(instance, peer);
}

// When the peer's announcements last came from where it announces from;
// 0 outside LAN discovery or without its node.
uint64_t announced_at(FlowmeshAdapterInstance *instance, const FlowmeshPeer *peer)
{
    if (!(instance->config.configuration.flags & FLOWMESH_MODE_LAN)) return 0;
    const CoreStoreRef<FlowmeshDiscoveredNode> node = flowmesh_discovery_find(instance, peer->broadcast_identity.key);
    return node ? node->heard_ms.load(std::memory_order_relaxed) : 0;
}

// An empty datagram from the first data socket, so that a port unreachable
// it meets comes back on an error queue the receive threads read.
void knock(FlowmeshAdapterInstance *instance, const FlowmeshPeer *peer)
{
    CoreUdpSocket *socket = instance->data[0];
    if (socket == nullptr || peer->data_address.port == 0 ||
        !(instance->state.load() & FLOWMESH_INSTANCE_RUNNING))
        return;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = peer->data_address.address;
    to.sin_port = peer->data_address.port;
    // A send that meets an earlier report's error sends nothing; the next
    // knock goes a second later, and the report is read as a hint anyway.
    if (sendto(socket->fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) == 0)
        instance->knocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

const char *flowmesh_hint_name(uint32_t kind)
{
    switch (kind) {
    case FLOWMESH_HINT_UNREACHABLE: return "port unreachable";
    case FLOWMESH_HINT_NEWER_SESSION: return "a newer session of its node";
    case FLOWMESH_HINT_OWN_BLOCK: return "its own identity block";
    case FLOWMESH_HINT_OTHER_BLOCK: return "another node's identity block";
    default: return "none";
    }
}

bool flowmesh_liveness_knock_due(const FlowmeshLivenessFacts *f, uint64_t knocked_ms, uint64_t now)
{
    if (f->hint_ms > f->heard_ms) return false;
    return quiet(f->heard_ms, f->confirmed_ms, now) && now >= knocked_ms + FLOWMESH_KNOCK_AFTER_MS;
}

FlowmeshVerdict flowmesh_liveness_verdict(const FlowmeshLivenessFacts *f, uint64_t now)
{
    // A hint is answered only by what the session took as new: the
    // acknowledgement of the probe's keep-alive, or any other new traffic
    // of the session.
    if (f->hint_ms > f->heard_ms) {
        // The window runs from the first probe, not from the hint: a judge
        // that comes late (a starved machine) asks before it gives up. It
        // is short only when the port is closed now: a starved program
        // holds its port and answers late, but a closed one answers the
        // probe or a datagram sent after it at once.
        const uint64_t window = f->probed_ms >= f->hint_ms && f->unreachable_ms >= f->first_probe_ms
                                    ? FLOWMESH_HINT_WINDOW_MS
                                    : FLOWMESH_HINT_UNCONFIRMED_WINDOW_MS;
        if (f->probed_ms >= f->hint_ms && now >= f->first_probe_ms + window) return FLOWMESH_VERDICT_END_UNANSWERED;
        if (f->probed_ms < f->hint_ms || now >= f->probed_ms + FLOWMESH_PROBE_REPEAT_MS) return FLOWMESH_VERDICT_PROBE;
    }
    // Announcements heard after the confirmation show they reach us from
    // this peer; without them only the keep-alives speak for it.
    const uint64_t limit = f->announced_ms > f->confirmed_ms ? FLOWMESH_SILENCE_MS : FLOWMESH_SILENCE_KEEPALIVE_MS;
    const uint64_t heard = max_of(max_of(f->heard_ms, f->announced_ms), f->confirmed_ms);
    return now >= heard + limit ? FLOWMESH_VERDICT_END_SILENT : FLOWMESH_VERDICT_KEEP;
}

void flowmesh_liveness_pass(FlowmeshAdapterInstance *instance, uint64_t now)
{
    if (instance == nullptr || instance->peers == nullptr) return;
    core_store_for_each<FlowmeshPeer>(instance->peers, [&](FlowmeshPeer *peer) {
        const uint32_t flags = peer->flags.load();
        if (!(flags & FLOWMESH_PEER_CONFIRMED) || (flags & (FLOWMESH_PEER_DROPPED | FLOWMESH_PEER_ENDED))) return;
        FlowmeshLivenessFacts facts = {};
        facts.heard_ms = peer->heard_ms.load(std::memory_order_relaxed);
        facts.announced_ms = announced_at(instance, peer);
        facts.confirmed_ms = peer->confirmed_ms.load(std::memory_order_relaxed);
        facts.hint_ms = peer->hint_ms.load(std::memory_order_relaxed);
        facts.probed_ms = peer->probed_ms;
        facts.first_probe_ms = peer->first_probe_ms;
        facts.unreachable_ms = peer->unreachable_ms.load(std::memory_order_relaxed);
        const uint64_t heard = max_of(max_of(facts.heard_ms, facts.announced_ms), facts.confirmed_ms);
        switch (flowmesh_liveness_verdict(&facts, now)) {
        case FLOWMESH_VERDICT_PROBE: {
            // `now` was read before the pass, and a hint recorded since is
            // still older than this probe, which comes after it was read.
            const uint64_t at = max_of(now, facts.hint_ms);
            if (peer->probed_ms < facts.hint_ms) peer->first_probe_ms = at;
            peer->probed_ms = at;
            instance->probes.fetch_add(1);
            const FlowmeshPeerRecord record = flowmesh_peer_record(peer);
            flowmesh_peer_report(instance, FLOWMESH_PEER_PROBE, 0, &record, sizeof(record));
            break;
        }
        case FLOWMESH_VERDICT_END_SILENT: give_up(instance, peer, FLOWMESH_SILENCE_LIMIT, now - heard); break;
        case FLOWMESH_VERDICT_END_UNANSWERED:
            give_up(instance, peer, FLOWMESH_SILENCE_UNANSWERED, now - facts.heard_ms);
            break;
        default:
            if (flowmesh_liveness_knock_due(&facts, peer->knocked_ms, now)) {
                peer->knocked_ms = now;
                knock(instance, peer);
            }
            break;
        }
    });
    instance->liveness_passes.fetch_add(1);
}

bool flowmesh_liveness_hint(FlowmeshAdapterInstance *instance, FlowmeshPeer *peer, uint64_t now, FlowmeshHint kind,
                            const CoreUdpAddr *source)
{
    if (instance == nullptr || peer == nullptr || !(peer->flags.load() & FLOWMESH_PEER_CONFIRMED)) return false;
    uint64_t hint = peer->hint_ms.load(std::memory_order_relaxed);
    // A pending hint keeps its time: the answers to our probes bring more
    // reports from a closed port, which must not push the window on, but
    // say that the port is closed now (the judge compares their time with
    // its first probe's). The report that makes the hint is not counted
    // so: one report alone, forged or of an older datagram, proves nothing.
    if (hint > peer->heard_ms.load(std::memory_order_relaxed)) {
        if (kind == FLOWMESH_HINT_UNREACHABLE) peer->unreachable_ms.store(now, std::memory_order_relaxed);
        return false;
    }
    if (!peer->hint_ms.compare_exchange_strong(hint, now, std::memory_order_relaxed)) return false;
    peer->hint_kind.store(kind, std::memory_order_relaxed);
    instance->hints.fetch_add(1);
    // Limited: anyone can send hints, one for each answer of a live peer.
    static CoreLogLimit limit;
    const CoreUdpAddr from = source != nullptr ? *source : peer->data_address;
    const uint64_t heard = peer->heard_ms.load(std::memory_order_relaxed);
    char id[9];
    core_log_limited(&limit, CORE_LOG_INFO, kModule,
                     "peer %s at %08X:%u may be gone: %s from %08X:%u (heard %llu ms ago)",
                     core_name_short_hex(peer->identity, id), ntohl(peer->data_address.address),
                     ntohs(peer->data_address.port), flowmesh_hint_name(kind), ntohl(from.address), ntohs(from.port),
                     static_cast<unsigned long long>(now > heard ? now - heard : 0));
    return true;
}

bool flowmesh_liveness_hint_quiet(FlowmeshAdapterInstance *instance, FlowmeshPeer *peer, uint64_t now,
                                  FlowmeshHint kind, const CoreUdpAddr *source)
{
    return peer != nullptr &&
           quiet(peer->heard_ms.load(std::memory_order_relaxed), peer->confirmed_ms.load(std::memory_order_relaxed),
                 now) &&
           flowmesh_liveness_hint(instance, peer, now, kind, source);
}

bool flowmesh_liveness_hint_address(FlowmeshAdapterInstance *instance, const CoreUdpAddr *address, uint64_t now,
                                    FlowmeshHint kind, const CoreUdpAddr *source)
{
    const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(instance, address);
    return peer && flowmesh_liveness_hint(instance, peer.get(), now, kind, source);
}

uint32_t flowmesh_liveness_supersede(FlowmeshAdapterInstance *instance, const FlowmeshPeer *newer, uint64_t now)
{
    if (instance == nullptr || newer == nullptr || instance->peers == nullptr) return 0;
    uint32_t hinted = 0;
    core_store_for_each<FlowmeshPeer>(instance->peers, [&](FlowmeshPeer *peer) {
        if (peer == newer || !same_node(peer, newer)) return;
        if (!flowmesh_liveness_hint(instance, peer, now, FLOWMESH_HINT_NEWER_SESSION, &newer->data_address)) return;
        ++hinted;
        char old_id[9], new_id[9];
        core_log(CORE_LOG_INFO, kModule, "peer %s at %08X:%u may be the node before peer %s at port %u came back",
                 core_name_short_hex(peer->identity, old_id), ntohl(peer->data_address.address),
                 ntohs(peer->data_address.port), core_name_short_hex(newer->identity, new_id),
                 ntohs(newer->data_address.port));
    });
    return hinted;
}

CoreResult flowmesh_unreachable_of(const msghdr *message, CoreUdpAddr *destination, CoreUdpAddr *reporter)
{
    if (message == nullptr || destination == nullptr || message->msg_control == nullptr) return CORE_ERR;
    for (const cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(message), const_cast<cmsghdr *>(c))) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR ||
            c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
            continue;
        sock_extended_err error;
        memcpy(&error, CMSG_DATA(c), sizeof(error));
        if (error.ee_origin != SO_EE_ORIGIN_ICMP || error.ee_type != ICMP_DEST_UNREACH ||
            error.ee_code != ICMP_PORT_UNREACH)
            return CORE_DONE;
        // The kernel names the datagram's destination in msg_name.
        const auto *to = static_cast<const sockaddr_in *>(message->msg_name);
        if (to == nullptr || message->msg_namelen < sizeof(sockaddr_in) || to->sin_family != AF_INET)
            return CORE_DONE;
        destination->address = to->sin_addr.s_addr;
        destination->port = to->sin_port;
        if (reporter != nullptr) {
            *reporter = {};
            // The offender follows the error record inside the same message.
            if (c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
                sockaddr_in offender;
                memcpy(&offender, CMSG_DATA(c) + sizeof(sock_extended_err), sizeof(offender));
                if (offender.sin_family == AF_INET) reporter->address = offender.sin_addr.s_addr;
            }
        }
        return CORE_OK;
    }
    return CORE_ERR;
}
