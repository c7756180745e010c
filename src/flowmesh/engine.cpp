// The engine manager: configuration rules, creation and teardown, the
// adapter monitor, housekeeping, the operations over all instances, and
// the engine operations the core installs.
#include "flowmesh/engine.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/store.h"
#include "flowmesh/access.h"
#include "flowmesh/direct.h"
#include "flowmesh/discovery.h"
#include "flowmesh/instance.h"
#include "flowmesh/liveness.h"
#include "flowmesh/peer.h"
#include "flowmesh/session_internal.h"

namespace {

const char kModule[] = "flowmesh.engine";

// The pause limit is the longest silence limit a session has (liveness.h):
// an adapter set down for longer has no session left to keep.
constexpr FlowmeshEngineTiming kDefaultTiming = {3000, 100, 5000, 20, FLOWMESH_SILENCE_KEEPALIVE_MS};

std::atomic<uint32_t> g_monitor_period_ms{kDefaultTiming.monitor_period_ms};
std::atomic<uint32_t> g_monitor_step_ms{kDefaultTiming.monitor_step_ms};
std::atomic<uint32_t> g_housekeeping_ms{kDefaultTiming.housekeeping_ms};
std::atomic<uint32_t> g_dispatch_tick_ms{kDefaultTiming.dispatch_tick_ms};
std::atomic<uint32_t> g_pause_limit_ms{kDefaultTiming.pause_limit_ms};
// Whether the last engine that found no usable adapter said so.
std::atomic<bool> g_no_adapter_told{false};

CoreHandleTable *network_table() { return core_handle_tables[CORE_HANDLES_NETWORK]; }

CoreHandleRef<FlowmeshEngine> acquire(uint64_t handle)
{
    return CoreHandleRef<FlowmeshEngine>(network_table(), handle);
}

bool allow_list_empty(const FlowmeshConfig *config)
{
    for (const CoreNetAdapter &record : config->adapters)
        if (record.id[0] != '\0') return false;
    return true;
}

// ---- monitor ----

// Whether the adapters of this namespace still offer one this engine may
// use. Every instance asks the same question: a lost network is reported
// by each of them.
bool adapter_present(const FlowmeshConfig *config)
{
    CoreNetAdapter *chain = nullptr;
    // A cable pulled for a moment leaves the adapter its address, and the
    // instance's sockets work again once it is back: restarting the network
    // for it would end every session, with a viewer's picture, for nothing.
    // An adapter that loses its address is gone.
    if (core_net_adapters(&chain, flowmesh_engine_required_flags(config) | CORE_ADAPTERS_WITHOUT_CARRIER) != CORE_OK)
        return false;
    bool present = false;
    uint32_t position = 0;
    for (CoreNetAdapter *a = chain; a != nullptr && !present; a = a->next, ++position)
        present = flowmesh_adapter_accept(config, position, a->id);
    core_net_adapters_free(&chain);
    return present;
}

// Whether every instance bound to an adapter's address finds its interface
// still holding that address, whatever its link: an interface set down
// (a Wi-Fi link that dropped) keeps it, and the sockets bound to it work
// again once it is up. The instance on the any-address of direct mode has
// no interface of its own to wait for.
bool addresses_held(FlowmeshEngine *engine)
{
    CoreNetAdapter *chain = nullptr;
    const uint32_t required = flowmesh_engine_required_flags(&engine->config.configuration) | CORE_ADAPTERS_ANY_LINK;
    if (core_net_adapters(&chain, required) != CORE_OK) return false;
    uint32_t bound = 0, held = 0;
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [&](FlowmeshInstanceItem *item) {
        const FlowmeshAdapterInstance *instance = item->instance;
        if (instance == nullptr || instance->adapter.address.address == 0) return;
        ++bound;
        for (const CoreNetAdapter *a = chain; a != nullptr; a = a->next)
            if (strncmp(a->id, instance->adapter.id, sizeof(a->id)) == 0 &&
                a->address.address == instance->adapter.address.address) {
                ++held;
                break;
            }
    });
    core_net_adapters_free(&chain);
    return bound != 0 && held == bound;
}

int adapter_monitor(void **args)
{
    const uint64_t handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(args[0]));
    const CoreHandleRef<FlowmeshEngine> ref = acquire(handle);
    FlowmeshEngine *engine = ref.get();
    if (engine == nullptr) return 0;
    const uint32_t period = g_monitor_period_ms.load();
    const uint32_t step = g_monitor_step_ms.load();
    const uint32_t pause_limit = g_pause_limit_ms.load();
    // Across all instances and checks: no event for the first finding, one
    // LINK_UP when the network returns, LINK_DOWN per instance while gone.
    bool first_check = true;
    bool present_before = false;
    // When the adapters were first found set down with their addresses
    // kept (0: they were not). Within the pause limit the network counts
    // as present: the instances keep their ports, identities and sessions,
    // and a viewing resumes once the link is back. Past it, the peers have
    // given up every session anyway, and the network is lost as before.
    uint64_t paused_at = 0;
    bool pause_told = false;
    uint64_t due = core_clock_mono_ms() + period;
    while (engine->running.load()) {
        core_sleep_ms(step);
        if (!engine->running.load() || core_clock_mono_ms() < due) continue;
        const uint64_t now = core_clock_mono_ms();
        due = now + period;
        bool present = adapter_present(&engine->config.configuration);
        if (present) {
            if (paused_at != 0 && pause_told)
                core_log(CORE_LOG_INFO, kModule, "the adapter is up again after %llu ms; sessions go on",
                         static_cast<unsigned long long>(now - paused_at));
            paused_at = 0;
            pause_told = false;
        } else if ((first_check || present_before || paused_at != 0) && addresses_held(engine)) {
            if (paused_at == 0) {
                paused_at = now;
                core_log(CORE_LOG_WARN, kModule, "the adapter is down but keeps its address: waiting up to %u ms",
                         pause_limit);
                pause_told = true;
            }
            if (now - paused_at < pause_limit) {
                present = true;
            } else if (pause_told) {
                core_log(CORE_LOG_WARN, kModule, "the adapter stayed down for %u ms: the network is lost",
                         pause_limit);
                pause_told = false;
            }
        }
        core_store_for_each<FlowmeshInstanceItem>(engine->instances, [&](FlowmeshInstanceItem *item) {
            FlowmeshAdapterInstance *instance = item->instance;
            if (instance == nullptr) return;
            if (!present) {
                flowmesh_instance_report(instance, FLOWMESH_ENGINE_LINK_DOWN, nullptr, 0);
                first_check = false;
                present_before = false;
            } else if (first_check) {
                first_check = false;
                present_before = true;
            } else if (!present_before) {
                flowmesh_instance_report(instance, FLOWMESH_ENGINE_LINK_UP, nullptr, 0);
                present_before = true;
            }
        });
        engine->monitor_passes.fetch_add(1);
    }
    return 0;
}

// ---- housekeeping ----

bool name_is_zero(const uint8_t *key)
{
    for (int i = 0; i < CORE_NAME_KEY_SIZE; ++i)
        if (key[i] != 0) return false;
    return true;
}

// Collects the discovery datagrams no instance accepted and removes every
// instance whose own announcement they carry: another instance of this
// engine heard it on the same segment, so that adapter is served twice.
void housekeeping_pass(FlowmeshEngine *engine)
{
    CoreStore *instances = engine->instances;
    core_store_for_each<FlowmeshInstanceItem>(instances, [engine](FlowmeshInstanceItem *item) {
        FlowmeshAdapterInstance *instance = item->instance;
        if (instance == nullptr || instance->unmatched == nullptr) return;
        for (;;) {
            CoreQueueEntry entry;
            uint64_t one = 1;
            if (!core_queue_peek(instance->unmatched->queue, &entry, &one) || one == 0) break;
            CoreIoVec vec = {entry.length, entry.data};
            if (core_queue_post(engine->manager_pipe->queue, &entry.name, entry.type, entry.flags, &vec, 1) != 0)
                break;
            CoreQueueRecord *record = core_queue_pop(instance->unmatched->queue);
            core_queue_record_free(instance->unmatched->queue, &record);
        }
    });
    while (CoreQueueRecord *record = core_queue_pop(engine->manager_pipe->queue)) {
        const CoreQueueEntry entry = core_queue_record_entry(record);
        if (!name_is_zero(entry.name.key)) {
            core_store_for_each<FlowmeshInstanceItem>(instances, [&](FlowmeshInstanceItem *item) {
                const FlowmeshAdapterInstance *instance = item->instance;
                if (instance != nullptr &&
                    memcmp(instance->node.broadcast_identity, entry.name.key, CORE_NAME_KEY_SIZE) == 0)
                    core_store_remove(instances, item->header.key.key);
            });
        }
        core_queue_record_free(engine->manager_pipe->queue, &record);
    }
}

int housekeeping(const CoreName *executor, uint64_t task, const CoreName *, const CoreName *, void **user)
{
    const uint64_t handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user[0]));
    const CoreHandleRef<FlowmeshEngine> engine = acquire(handle);
    if (!engine) return CORE_DONE;
    housekeeping_pass(engine.get());
    core_executor_trigger(executor, task, g_housekeeping_ms.load());
    return CORE_OK;
}

// ---- create and destroy ----

void engine_destroy(CoreHandleTable *, void *object, uint64_t)
{
    auto *engine = static_cast<FlowmeshEngine *>(object);
    flowmesh_engine_stop(engine);
    if (engine->housekeeping_task != 0) {
        CoreExecutor *executor = core_executor_find(&engine->executor);
        if (executor != nullptr) {
            core_executor_cancel(executor, engine->housekeeping_task, 1);
            core_executor_release(executor);
        }
        engine->housekeeping_task = 0;
    }
    core_pipe_destroy(&engine->manager_pipe);
    if (engine->instances != nullptr) core_store_destroy(&engine->instances);
    engine->~FlowmeshEngine();
}

// The usable adapters in list order: the allow-list records themselves
// with a fixed list, else the namespace's adapters. False when they cannot
// be read.
bool adapter_list(const FlowmeshConfig *config, std::vector<CoreNetAdapter> *out)
{
    const uint32_t required = flowmesh_engine_required_flags(config);
    if (config->flags & FLOWMESH_FIXED_ADAPTERS) {
        for (const CoreNetAdapter &record : config->adapters)
            if ((record.flags & required) == required) out->push_back(record);
        return true;
    }
    CoreNetAdapter *chain = nullptr;
    if (core_net_adapters(&chain, required) != CORE_OK) return false;
    for (CoreNetAdapter *a = chain; a != nullptr; a = a->next) out->push_back(*a);
    core_net_adapters_free(&chain);
    return true;
}

bool insert_instance(FlowmeshEngine *engine, const CoreNetAdapter &adapter, const char *key_text)
{
    auto *init = new (std::nothrow) FlowmeshInstanceInit{};
    if (init == nullptr) return false;
    init->adapter = adapter;
    init->adapter.next = nullptr;
    init->config = engine->config;
    CoreName key;
    core_name_format(&key, "%.32s", key_text);
    const CoreResult result = core_store_insert(engine->instances, &key, nullptr, init, nullptr, 0);
    delete init;
    return result >= 0;
}

bool engine_build(FlowmeshEngine *engine)
{
    const FlowmeshConfig &config = engine->config.configuration;
    CorePipeConfig pipe = {};
    core_name_format(&pipe.pool, "%s", CORE_DEFAULT_POOL);
    pipe.executor = engine->executor;
    engine->manager_pipe = core_pipe_create(&pipe);
    if (engine->manager_pipe == nullptr) return false;
    CoreStoreConfig store = {};
    store.item_size = sizeof(FlowmeshInstanceItem);
    store.key_kind = CORE_KEY_EXPLICIT;
    store.create = flowmesh_adapter_start;
    store.destroy = flowmesh_adapter_destroy;
    store.executor = engine->executor;
    store.flags = CORE_STORE_TREE;
    store.user = reinterpret_cast<void *>(static_cast<uintptr_t>(engine->handle));
    engine->instances = core_store_create(&store);
    if (engine->instances == nullptr) return false;
    // Only now: the task walks the instance store, and a worker may run it
    // before this thread has gone on by a single line.
    CoreTaskCallback callback = {housekeeping, {reinterpret_cast<void *>(static_cast<uintptr_t>(engine->handle)), nullptr}};
    engine->housekeeping_task =
        core_executor_schedule(&engine->executor, nullptr, nullptr, g_housekeeping_ms.load(), &callback);
    if (engine->housekeeping_task == 0) return false;

    std::vector<CoreNetAdapter> adapters;
    if (!adapter_list(&config, &adapters)) return false;
    for (uint32_t position = 0; position < adapters.size(); ++position) {
        const CoreNetAdapter &adapter = adapters[position];
        if (!flowmesh_adapter_accept(&config, position, adapter.id)) continue;
        if (!insert_instance(engine, adapter, adapter.id)) return false;
    }
    if ((config.flags & FLOWMESH_MODE_DIRECT) && (config.flags & FLOWMESH_ROLE_KEY)) {
        CoreNetAdapter direct = {};
        snprintf(direct.id, sizeof(direct.id), "%s", FLOWMESH_DIRECT_INSTANCE);
        snprintf(direct.description, sizeof(direct.description), "%s", FLOWMESH_DIRECT_INSTANCE);
        if (!insert_instance(engine, direct, FLOWMESH_DIRECT_INSTANCE)) return false;
    }
    core_store_lock(engine->instances);
    const uint32_t live = engine->instances->live;
    core_store_unlock(engine->instances);
    if (live == 0) {
        // The core tries again every second while the network is gone:
        // one warning says so, not one a second.
        core_log(g_no_adapter_told.exchange(true) ? CORE_LOG_DEBUG : CORE_LOG_WARN, kModule, "no usable adapter");
        return false;
    }
    if (g_no_adapter_told.exchange(false)) core_log(CORE_LOG_INFO, kModule, "a usable adapter is back");

    engine->running.store(1);
    if (!(config.flags & FLOWMESH_FIXED_ADAPTERS)) {
        engine->monitor = core_thread_start(adapter_monitor, reinterpret_cast<void *>(static_cast<uintptr_t>(engine->handle)),
                                            nullptr, "fm-monitor");
        if (engine->monitor == nullptr) return false;
    }
    if (config.flags & FLOWMESH_MODE_DIRECT) {
        engine->connector = core_thread_start(flowmesh_direct_connector,
                                              reinterpret_cast<void *>(static_cast<uintptr_t>(engine->handle)), nullptr,
                                              "fm-connector");
        if (engine->connector == nullptr) return false;
    }
    return true;
}

uint64_t ms_or_default(uint32_t value, uint32_t fallback) { return value != 0 ? value : fallback; }

// ---- the core's engine operations ----

int core_status(const CoreName *, uint32_t code, uint32_t, const void *data, uint64_t length, void *user)
{
    const uint64_t core = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user));
    uint32_t report;
    switch (code) {
    case FLOWMESH_ENGINE_ADAPTER_STARTED: report = FLOWMESH_REPORT_ADAPTER_ADDED; break;
    case FLOWMESH_ENGINE_ADAPTER_STOPPED: report = FLOWMESH_REPORT_ADAPTER_REMOVED; break;
    case FLOWMESH_ENGINE_LINK_DOWN: report = FLOWMESH_REPORT_NETWORK_LOST; break;
    case FLOWMESH_ENGINE_LINK_UP: report = FLOWMESH_REPORT_NETWORK_BACK; break;
    default: return 0;
    }
    flowmesh_core_status_report(core, report, data, length);
    return 0;
}

// Peers become sessions (flowmesh/session.h): admission, the session made
// when a peer is ready, the routing of its datagrams.
int core_peer(const CoreName *reporter, uint32_t code, uint32_t value, const void *data, uint64_t length, void *user)
{
    return flowmesh_core_peer_report(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)), reporter, code, value,
                                     data, length);
}

int core_datagram(const CoreQueueEntry *records, uint64_t count, void *user, uint64_t)
{
    const uint64_t fresh =
        flowmesh_core_datagrams(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)), records, count);
    return fresh > 0 ? 1 : 0;
}

uint64_t ops_start(FlowmeshCore *core, const FlowmeshConfig *config)
{
    auto *engine_config = new (std::nothrow) FlowmeshEngineConfig{};
    if (engine_config == nullptr) return 0;
    engine_config->configuration = *config;
    engine_config->status = core_status;
    engine_config->peer = core_peer;
    engine_config->datagram = core_datagram;
    engine_config->user = reinterpret_cast<void *>(static_cast<uintptr_t>(core->handle));
    engine_config->core_value = core->handle;
    const uint64_t handle = flowmesh_engine_create(engine_config);
    delete engine_config;
    return handle;
}

void ops_stop(FlowmeshCore *, void *engine) { flowmesh_engine_stop(static_cast<FlowmeshEngine *>(engine)); }

}  // namespace

const FlowmeshEngineOps flowmesh_engine_ops = {ops_start, ops_stop, flowmesh_engine_confirm_peer,
                                               flowmesh_engine_disconnect, flowmesh_engine_drop_peer};

void flowmesh_engine_drop_peer(uint64_t handle, const uint8_t identity[CORE_NAME_KEY_SIZE])
{
    const CoreHandleRef<FlowmeshEngine> engine = acquire(handle);
    if (!engine) return;
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [&](FlowmeshInstanceItem *item) {
        FlowmeshAdapterInstance *instance = item->instance;
        if (instance == nullptr) return true;
        const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_find_by_identity(instance, identity);
        if (!peer) return true;
        flowmesh_peer_drop(instance, peer.get());
        return false;
    });
}

// ---- configuration rules ----

CoreResult flowmesh_engine_check_config(const FlowmeshConfig *config)
{
    if (config == nullptr) return CORE_ERR_INVALID;
    const bool lan = config->flags & FLOWMESH_MODE_LAN;
    const bool direct = config->flags & FLOWMESH_MODE_DIRECT;
    if (lan == direct) return CORE_ERR_INVALID;
    if (!(config->flags & (FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY))) return CORE_ERR_INVALID;
    // The eight discovery ports base_port + 0..7 must all be real ports.
    if (lan && (config->base_port < 1024 || config->base_port > 65535 - 7)) return CORE_ERR_INVALID;
    if (config->second_port != 0 && config->second_port < 1024) return CORE_ERR_INVALID;
    return CORE_OK;
}

uint32_t flowmesh_engine_required_flags(const FlowmeshConfig *config)
{
    uint32_t required = CORE_ADAPTER_HAS_IPV4;
    bool loopback = config->adapter_index != -1;
    for (const CoreNetAdapter &record : config->adapters)
        if (record.id[0] != '\0' && (record.flags & CORE_ADAPTER_LOOPBACK)) loopback = true;
    if (loopback) required |= CORE_ADAPTER_LOOPBACK;
    if (config->flags & FLOWMESH_MODE_LAN) required |= CORE_ADAPTER_LAN;
    if (config->flags & FLOWMESH_MODE_DIRECT) required &= ~CORE_ADAPTER_LAN;
    return required;
}

bool flowmesh_adapter_accept(const FlowmeshConfig *config, uint32_t position, const char *id)
{
    if (config->adapter_index != -1) return position == static_cast<uint32_t>(config->adapter_index);
    if (allow_list_empty(config)) return true;
    // An adapter without an id would match every allow-list entry.
    const size_t length = strnlen(id, sizeof(CoreNetAdapter::id));
    if (length == 0) return false;
    for (const CoreNetAdapter &record : config->adapters)
        if (record.id[0] != '\0' && strncmp(record.id, id, length) == 0) return true;
    return false;
}

// ---- engine ----

uint64_t flowmesh_engine_create(const FlowmeshEngineConfig *config)
{
    if (config == nullptr || flowmesh_engine_check_config(&config->configuration) != CORE_OK) return 0;
    CoreHandleTable *table = network_table();
    if (table == nullptr) return 0;
    void *object = nullptr;
    const uint64_t handle = core_handle_create(table, sizeof(FlowmeshEngine), engine_destroy, &object);
    if (handle == 0) return 0;
    auto *engine = new (object) FlowmeshEngine{};
    engine->handle = handle;
    engine->config = *config;
    core_name_format(&engine->executor, "%s", CORE_DEFAULT_EXECUTOR);
    if (engine_build(engine)) return handle;
    flowmesh_engine_stop(engine);
    core_handle_release(table, handle);
    core_handle_wait_freed(table, handle);
    return 0;
}

void flowmesh_engine_stop(FlowmeshEngine *engine)
{
    if (engine == nullptr) return;
    engine->running.store(0);
    // Two stops may race (the core's and a destroy): one of them joins.
    CoreThreadRecord *monitor = __atomic_exchange_n(&engine->monitor, nullptr, __ATOMIC_ACQ_REL);
    if (monitor != nullptr) core_thread_join(&monitor);
    CoreThreadRecord *connector = __atomic_exchange_n(&engine->connector, nullptr, __ATOMIC_ACQ_REL);
    if (connector != nullptr) core_thread_join(&connector);
}

void flowmesh_engine_close(uint64_t handle)
{
    CoreHandleTable *table = network_table();
    if (table == nullptr || handle == 0) return;
    CoreHandleRef<FlowmeshEngine> engine = acquire(handle);
    if (!engine) return;
    flowmesh_engine_stop(engine.get());
    // Both references go before the wait, which a held one would cut short.
    engine.reset();
    core_handle_release(table, handle);  // the creator's reference
    core_handle_wait_freed(table, handle);
}

FlowmeshAdapterInstance *flowmesh_engine_instance_of(CoreStoreItem *item)
{
    return item != nullptr ? reinterpret_cast<FlowmeshInstanceItem *>(item)->instance : nullptr;
}

CoreStoreRef<FlowmeshInstanceItem> flowmesh_engine_direct_instance(FlowmeshEngine *engine)
{
    if (engine == nullptr || engine->instances == nullptr) return {};
    CoreName key;
    core_name_format(&key, "%s", FLOWMESH_DIRECT_INSTANCE);
    CoreStoreRef<FlowmeshInstanceItem> item(engine->instances, key.key);
    if (item && item->instance == nullptr) item.reset();
    return item;
}

CoreStoreRef<FlowmeshInstanceItem> flowmesh_engine_instance_for_peer(FlowmeshEngine *engine,
                                                                     const CoreUdpAddr *address)
{
    if (engine == nullptr || engine->instances == nullptr || address == nullptr) return {};
    return core_store_find_if<FlowmeshInstanceItem>(engine->instances, [address](FlowmeshInstanceItem *item) {
        return item->instance != nullptr && flowmesh_peer_lookup(item->instance, address);
    });
}

// In direct mode the answering side knows its peer's address before any
// peer exists: its direct target.
static CoreStoreRef<FlowmeshInstanceItem> instance_for_direct_target(FlowmeshEngine *engine,
                                                                     const CoreUdpAddr *address)
{
    return core_store_find_if<FlowmeshInstanceItem>(engine->instances, [address](FlowmeshInstanceItem *item) {
        return item->instance != nullptr && item->instance->direct_target.load() == flowmesh_endpoint_pack(*address);
    });
}

int flowmesh_engine_send(uint16_t, const CoreQueueEntry *records, uint64_t count, void *context)
{
    if (records == nullptr || count == 0 || context == nullptr) return -1;
    const CoreUdpAddr destination = {records[0].type, static_cast<uint16_t>(records[0].flags)};
    if (destination.address == 0 && destination.port == 0) return -1;
    const auto *target = static_cast<const FlowmeshEngineContext *>(context);
    if (target->table == nullptr) return -1;
    CoreHandleRef<FlowmeshEngine> ref(target->table, target->engine);
    FlowmeshEngine *engine = ref.get();
    if (engine == nullptr) return -1;
    CoreStoreRef<FlowmeshInstanceItem> item = flowmesh_engine_instance_for_peer(engine, &destination);
    if (!item && (engine->config.configuration.flags & FLOWMESH_MODE_DIRECT))
        item = instance_for_direct_target(engine, &destination);
    CoreResult result = CORE_ERR;
    if (item) {
        FlowmeshAdapterInstance *instance = item->instance;
        result = flowmesh_send_batch(instance, flowmesh_instance_next_socket(instance), records, count, &destination);
        item.reset();
    }
    const uint64_t remaining = ref.reset();
    return result == CORE_OK && remaining != 0 ? 0 : -1;
}

CoreResult flowmesh_engine_confirm_peer(uint64_t handle, const uint8_t identity[CORE_NAME_KEY_SIZE])
{
    const CoreHandleRef<FlowmeshEngine> ref = acquire(handle);
    FlowmeshEngine *engine = ref.get();
    if (engine == nullptr) return CORE_ERR;
    CoreResult result = CORE_DONE;
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [&](FlowmeshInstanceItem *item) {
        FlowmeshAdapterInstance *instance = item->instance;
        if (instance == nullptr) return true;
        const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_find_by_identity(instance, identity);
        if (!peer) return true;
        const uint64_t now = core_clock_mono_ms();
        peer->confirmed_ms.store(now, std::memory_order_relaxed);
        peer->flags.fetch_or(FLOWMESH_PEER_CONFIRMED);
        // A connected node gets no more identity blocks or unicast
        // announcements, and neither it nor its peer expires. After the
        // flag: a node entry made meanwhile by its announcement finds the
        // peer confirmed, or is here to be marked.
        if (instance->config.configuration.flags & FLOWMESH_MODE_LAN)
            flowmesh_discovery_mark_connected(instance, peer->broadcast_identity.key);
        // Its service stream opened, so this peer holds the session key:
        // an older session of the same node is likely what a restart left.
        flowmesh_liveness_supersede(instance, peer.get(), now);
        result = CORE_OK;
        return false;
    });
    return result;
}

CoreResult flowmesh_engine_disconnect(uint64_t handle, const CoreUdpAddr *address)
{
    const CoreHandleRef<FlowmeshEngine> ref = acquire(handle);
    FlowmeshEngine *engine = ref.get();
    if (engine == nullptr) return CORE_ERR;
    const uint32_t flags = engine->config.configuration.flags;
    if (!(flags & FLOWMESH_MODE_DIRECT) || !(flags & FLOWMESH_ROLE_KEY) || address == nullptr)
        return address == nullptr ? CORE_ERR_INVALID : CORE_ERR_STATE;
    engine->connect_state.store(FLOWMESH_CONNECT_IDLE);
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [address](FlowmeshInstanceItem *item) {
        if (item->instance == nullptr) return;
        if (const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(item->instance, address))
            peer->flags.fetch_or(FLOWMESH_PEER_CLOSING);
    });
    return CORE_OK;
}

// ---- test seams ----

void flowmesh_engine_test_set_timing(const FlowmeshEngineTiming *timing)
{
    const FlowmeshEngineTiming t = timing != nullptr ? *timing : kDefaultTiming;
    g_monitor_period_ms.store(ms_or_default(t.monitor_period_ms, kDefaultTiming.monitor_period_ms));
    g_monitor_step_ms.store(ms_or_default(t.monitor_step_ms, kDefaultTiming.monitor_step_ms));
    g_housekeeping_ms.store(ms_or_default(t.housekeeping_ms, kDefaultTiming.housekeeping_ms));
    g_dispatch_tick_ms.store(ms_or_default(t.dispatch_tick_ms, kDefaultTiming.dispatch_tick_ms));
    g_pause_limit_ms.store(ms_or_default(t.pause_limit_ms, kDefaultTiming.pause_limit_ms));
}

FlowmeshEngineTiming flowmesh_engine_timing(void)
{
    return {g_monitor_period_ms.load(), g_monitor_step_ms.load(), g_housekeeping_ms.load(), g_dispatch_tick_ms.load(),
            g_pause_limit_ms.load()};
}
