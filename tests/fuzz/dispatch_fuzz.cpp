// What a node does with datagrams from anyone before a session exists:
// the announcements its discovery socket judges, and the routing of data
// datagrams by sender, which hands those of senders without a peer to the
// direct-form handshake; and what the discovery-form handshake does with
// datagrams that claim to come from a peer whose session is up.
//
// Two network engines on loopback, one in LAN discovery mode and one in
// direct mode, live for the fuzzer's whole life; the LAN instance has a
// ready, confirmed peer at each of the eight senders (half of them made
// the key, half were given it). The direct instance's dispatcher is held,
// and the input's datagrams go through its dispatch consumer on the
// fuzzer's thread, so that each input is judged alone and in full before
// the next. Input: steps of one kind byte and a sender byte (one of eight
// loopback sources, so that runs of one sender form and known nodes
// recur), then:
//   0 mod 4: an announcement of the next byte's length (up to 40) to the
//            LAN instance;
//   1 mod 4: a datagram of two bytes' length (big-endian, up to 1440) to
//            the direct instance's dispatch;
//   2 mod 4: the sender's own announcement to the LAN instance, so that
//            known nodes and their flags are within reach;
//   3 mod 4: a datagram of two bytes' length to the LAN instance's
//            handshake, as one from the sender's discovery datagrams.
// Besides surviving, every dispatched datagram must be routed or counted
// as unrouted, an announcement is accepted only when it is 32 bytes, and
// no handshake datagram ends a ready peer. Each input starts with fresh
// handshake rate buckets, so that an input is judged alone and the RSA
// paths stay within reach at the fuzzer's pace; within one input the
// limiter itself is met by a run of more datagrams than a burst.
//
// Does not replay: the network library's pipes, timers and handle trees run
// on threads of their own, and what they reach within an input, and leave
// for the next, is the scheduler's choice; two runs over the same seeds
// differ there.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "core/handle.h"
#include "core/queue.h"
#include "core/system.h"
#include "flowmesh/discovery.h"
#include "flowmesh/engine.h"
#include "flowmesh/handshake.h"
#include "flowmesh/handshake_limit.h"
#include "flowmesh/instance.h"
#include "flowmesh/netcrypto/announce.h"
#include "flowmesh/peer.h"
#include "loopback_engine.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

using loopback_engine::loopback;

struct World {
    FlowmeshAdapterInstance *lan;
    FlowmeshAdapterInstance *direct;
    // Each sender's own announcement: a hash over the 4 KiB discovery salt,
    // made once rather than for every step that sends it.
    uint8_t announcements[8][NETCRYPTO_ANNOUNCEMENT_SIZE];
};

int on_peer(const CoreName *, uint32_t, uint32_t, const void *, uint64_t, void *) { return 0; }

FlowmeshAdapterInstance *instance_of(uint8_t last, uint32_t mode, EVP_PKEY *key, uint16_t base)
{
    CoreName system = {};
    core_name_format(&system, "dispatch.fuzz.%d", getpid());
    return loopback_engine::make(last, mode, key, base, system, on_peer).instance;
}

CoreUdpAddr sender(uint8_t selector) { return {loopback(static_cast<uint8_t>(20 + selector % 8)), htons(41000)}; }

// A peer whose session is up at each sender of the LAN instance: an
// identity below the instance's makes it the key sender, one above the key
// receiver; either way ready and confirmed, so neither expiry nor resends
// touch it.
void add_ready_peers(FlowmeshAdapterInstance *lan)
{
    for (uint8_t selector = 0; selector < 8; ++selector) {
        FlowmeshPeerInit init = {};
        init.data_address = init.announced = sender(selector);
        memset(init.identity.key, selector % 2 == 0 ? 0x00 : 0xFF, sizeof(init.identity.key));
        init.identity.key[31] = selector;
        core_name_make(&init.identity);
        netcrypto_broadcast_identity(&init.announced, init.broadcast_identity.key);
        core_name_make(&init.broadcast_identity);
        init.key_receiver = netcrypto_is_key_sender(&lan->node, &init.identity) ? 0 : 1;
        init.session_key.kind = NETCRYPTO_KEY_KIND_AES128;
        init.session_key.length = 16;
        CoreStoreRef<FlowmeshPeer> peer;
        require(flowmesh_peer_insert(lan, &init, &peer) == CORE_OK);
        require(flowmesh_peer_report_ready(lan, peer.get()) == CORE_OK);
        peer->flags.fetch_or(FLOWMESH_PEER_CONFIRMED);
    }
}

bool ready_peer_at(FlowmeshAdapterInstance *lan, const CoreUdpAddr &from)
{
    const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(lan, &from);
    if (!peer) return false;
    const uint32_t flags = peer->flags.load();
    return (flags & FLOWMESH_PEER_READY_REPORTED) && (flags & FLOWMESH_PEER_CONFIRMED) &&
           !(flags & FLOWMESH_PEER_DROPPED);
}

const World &world()
{
    static const World w = [] {
        require(core_system_start(0) == CORE_OK);
        EVP_PKEY *key = core_rsa_generate();
        require(key != nullptr);
        const uint16_t base = static_cast<uint16_t>(21000 + (getpid() % 500) * 20);
        World out;
        out.lan = instance_of(3, FLOWMESH_MODE_LAN, key, base);
        out.direct = instance_of(4, FLOWMESH_MODE_DIRECT, key, base + 10);
        add_ready_peers(out.lan);
        flowmesh_instance_test_hold_dispatch(out.direct, true);
        for (uint8_t selector = 0; selector < 8; ++selector) {
            const CoreUdpAddr from = sender(selector);
            netcrypto_broadcast_identity(&from, out.announcements[selector]);
        }
        return out;
    }();
    return w;
}

uint64_t handled(FlowmeshAdapterInstance *instance)
{
    const FlowmeshInstanceCounters c = flowmesh_instance_counters(instance);
    return c.routed + c.unrouted + c.dropped_queue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const World &w = world();
    flowmesh_handshake_limit_reset(&w.lan->handshake_limit);
    flowmesh_handshake_limit_reset(&w.direct->handshake_limit);
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<CoreQueueEntry> records;
    while (at < size) {
        const uint8_t kind = next() % 4;
        const uint8_t selector = next() % 8;
        const CoreUdpAddr from = sender(selector);
        if (kind == 0) {
            const size_t length = next() % 41;
            const size_t n = length < size - at ? length : size - at;
            std::vector<uint8_t> exact(data + at, data + at + n);
            at += n;
            const CoreResult r = flowmesh_discovery_on_announce(w.lan, &from, exact.empty() ? nullptr : exact.data(),
                                                                exact.size());
            require(r != CORE_OK || exact.size() == NETCRYPTO_ANNOUNCEMENT_SIZE);
        } else if (kind == 1) {
            const size_t length = (size_t{next()} << 8 | next()) % 1441;
            const size_t n = length < size - at ? length : size - at;
            std::vector<uint8_t> record(FLOWMESH_RECORD_HEAD + n);
            if (n > 0) memcpy(record.data() + FLOWMESH_RECORD_HEAD, data + at, n);
            at += n;
            datagrams.push_back(std::move(record));
            CoreQueueEntry e = {};
            e.type = from.address;
            e.flags = from.port;
            records.push_back(e);
        } else if (kind == 3) {
            const size_t length = (size_t{next()} << 8 | next()) % 1441;
            const size_t n = length < size - at ? length : size - at;
            std::vector<uint8_t> exact(data + at, data + at + n);
            at += n;
            const CoreResult r = flowmesh_handshake_offer_discovery(w.lan, &from, &from,
                                                                    exact.empty() ? nullptr : exact.data(), n);
            require(r == CORE_DONE || r == CORE_ERR);
            require(ready_peer_at(w.lan, from));
        } else {
            const uint8_t *announcement = w.announcements[selector];
            require(flowmesh_discovery_on_announce(w.lan, &from, announcement, NETCRYPTO_ANNOUNCEMENT_SIZE) ==
                    CORE_OK);
        }
    }
    if (!records.empty()) {
        for (size_t i = 0; i < records.size(); ++i) {
            records[i].length = datagrams[i].size();
            records[i].data = datagrams[i].data();
        }
        const uint64_t before = handled(w.direct);
        flowmesh_instance_test_dispatch(w.direct, records.data(), records.size());
        require(handled(w.direct) - before == records.size());
    }
    return 0;
}
