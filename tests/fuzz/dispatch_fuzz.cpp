// What a node does with datagrams from anyone before a session exists:
// the announcements its discovery socket judges, and the routing of data
// datagrams by sender, which hands those of senders without a peer to the
// direct-form handshake.
//
// Two network engines on loopback, one in LAN discovery mode and one in
// direct mode, live for the fuzzer's whole life. Input: steps of one kind
// byte and a sender byte (one of eight loopback sources, so that runs of
// one sender form and known nodes recur), then:
//   0 mod 3: an announcement of the next byte's length (up to 40) to the
//            LAN instance;
//   1 mod 3: a datagram of two bytes' length (big-endian, up to 1440) to
//            the direct instance's dispatch;
//   2 mod 3: the sender's own announcement to the LAN instance, so that
//            known nodes and their flags are within reach.
// Besides surviving, every dispatched datagram must be routed or counted
// as unrouted, and an announcement is accepted only when it is 32 bytes.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/handle.h"
#include "core/queue.h"
#include "core/system.h"
#include "flowmesh/discovery.h"
#include "flowmesh/engine.h"
#include "flowmesh/instance.h"
#include "flowmesh/netcrypto/announce.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

uint32_t loopback(uint8_t last) { return htonl(0x7F000000u | last); }

struct World {
    FlowmeshAdapterInstance *lan;
    FlowmeshAdapterInstance *direct;
};

int on_peer(const CoreName *, uint32_t, uint32_t, const void *, uint64_t, void *) { return 0; }

FlowmeshAdapterInstance *instance_of(uint8_t last, uint32_t mode, EVP_PKEY *key, uint16_t base)
{
    FlowmeshEngineConfig config = {};
    FlowmeshConfig &c = config.configuration;
    c.base_port = base;
    c.adapter_index = -1;
    c.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_FIXED_ADAPTERS | mode;
    c.key_options = 3;
    c.announce_mode = 1;
    c.rsa_key = key;
    core_name_format(&c.system_name, "dispatch.fuzz.%d", getpid());
    core_name_format(&c.user_id, "user.%u", last);
    CoreNetAdapter &lo = c.adapters[0];
    lo.flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LOOPBACK | CORE_ADAPTER_LAN;
    lo.address = {loopback(last), 0};
    lo.mask = {htonl(0xFF000000u), 0};
    lo.broadcast = loopback(1);
    snprintf(lo.id, sizeof(lo.id), "6C6F%02X", last);
    snprintf(lo.description, sizeof(lo.description), "lo");
    config.peer = on_peer;
    const uint64_t handle = flowmesh_engine_create(&config);
    require(handle != 0);
    // Held for the process's life, and with it the instances.
    auto *engine = static_cast<FlowmeshEngine *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_NETWORK], handle));
    require(engine != nullptr);
    for (CoreStoreItem *item = core_store_first(engine->instances); item != nullptr;
         item = core_store_next(engine->instances, item, 1)) {
        FlowmeshAdapterInstance *instance = flowmesh_engine_instance_of(item);
        if (instance->adapter.address.address == loopback(last)) {
            core_store_unref(engine->instances);
            return instance;
        }
    }
    abort();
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
        return out;
    }();
    return w;
}

CoreUdpAddr sender(uint8_t selector) { return {loopback(static_cast<uint8_t>(20 + selector % 8)), htons(41000)}; }

uint64_t handled(FlowmeshAdapterInstance *instance)
{
    const FlowmeshInstanceCounters c = flowmesh_instance_counters(instance);
    return c.routed + c.unrouted + c.dropped_queue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const World &w = world();
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<CoreQueueEntry> records;
    while (at < size) {
        const uint8_t kind = next() % 3;
        const CoreUdpAddr from = sender(next());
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
        } else {
            uint8_t announcement[NETCRYPTO_ANNOUNCEMENT_SIZE];
            netcrypto_broadcast_identity(&from, announcement);
            require(flowmesh_discovery_on_announce(w.lan, &from, announcement, sizeof(announcement)) == CORE_OK);
        }
    }
    if (!records.empty()) {
        for (size_t i = 0; i < records.size(); ++i) {
            records[i].length = datagrams[i].size();
            records[i].data = datagrams[i].data();
        }
        const uint64_t before = handled(w.direct);
        require(core_queue_post_batch(w.direct->dispatch_channel, records.data(), records.size()) == 0);
        // The dispatch consumer runs on its own thread; the records are
        // copied, but the run is awaited so each input is judged alone.
        const uint64_t end = core_clock_mono_ms() + 10000;
        while (handled(w.direct) - before < records.size()) {
            require(core_clock_mono_ms() < end);
            usleep(50);
        }
    }
    return 0;
}
