// A real network engine on one fixed loopback adapter, for fuzz targets that
// feed datagrams to an adapter instance from addresses of their choosing:
// the whole 127/8 range is local, so every source address a target makes up
// is one the instance can answer, and nothing leaves the machine. Fixed
// settings, so committed seeds stay valid.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "core/handle.h"
#include "core/names.h"
#include "core/store.h"
#include "flowmesh/engine.h"
#include "flowmesh/instance.h"
#include "flowmesh/netcrypto/identity.h"

namespace loopback_engine {

// 127.0.0.<last> in network order.
inline uint32_t loopback(uint8_t last) { return htonl(0x7F000000u | last); }

struct Engine {
    uint64_t handle;
    FlowmeshEngine *engine;
    FlowmeshAdapterInstance *instance;  // the one on 127.0.0.<last>
};

// An engine of `mode` whose only adapter is loopback at 127.0.0.<last>,
// ports from `base`, with both key lengths offered. Aborts on failure.
inline Engine make(uint8_t last, uint32_t mode, EVP_PKEY *key, uint16_t base, const CoreName &system,
                   FlowmeshReportFn on_peer)
{
    FlowmeshEngineConfig config = {};
    FlowmeshConfig &c = config.configuration;
    c.base_port = base;
    c.adapter_index = -1;
    c.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_FIXED_ADAPTERS | mode;
    c.key_options = NETCRYPTO_KEYS_128 | NETCRYPTO_KEYS_256;
    c.announce_mode = 1;
    c.rsa_key = key;
    c.system_name = system;
    core_name_format(&c.user_id, "user.%u", last);
    CoreNetAdapter &lo = c.adapters[0];
    lo.flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LOOPBACK | CORE_ADAPTER_LAN;
    lo.address = {loopback(last), 0};
    lo.mask = {htonl(0xFF000000u), 0};
    lo.broadcast = loopback(1);
    snprintf(lo.id, sizeof(lo.id), "6C6F%02X", last);
    snprintf(lo.description, sizeof(lo.description), "lo");
    config.peer = on_peer;
    Engine out = {};
    out.handle = flowmesh_engine_create(&config);
    if (out.handle == 0) abort();
    // Held for the process's life, and with it the instances.
    out.engine = static_cast<FlowmeshEngine *>(core_handle_acquire(core_handle_tables[CORE_HANDLES_NETWORK], out.handle));
    if (out.engine == nullptr) abort();
    for (CoreStoreItem *item = core_store_first(out.engine->instances); item != nullptr;
         item = core_store_next(out.engine->instances, item, 1)) {
        FlowmeshAdapterInstance *instance = flowmesh_engine_instance_of(item);
        if (instance->adapter.address.address == loopback(last)) {
            core_store_unref(out.engine->instances);
            out.instance = instance;
            return out;
        }
    }
    abort();
}

}  // namespace loopback_engine
