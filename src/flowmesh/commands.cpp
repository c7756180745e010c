// The network's settings and commands that the engine gives through the
// library's interface (flowmesh/interface.h), so that no user of the
// library reaches into the core, its engine or its adapter instances.
#include <cstring>

#include "core/handle.h"
#include "core/queue.h"
#include "core/store.h"
#include "flowmesh/access_internal.h"
#include "flowmesh/core.h"
#include "flowmesh/direct.h"
#include "flowmesh/engine.h"
#include "flowmesh/instance.h"
#include "flowmesh/interface.h"

namespace {

// The process's core for one call; empty when none is published.
class CoreCall {
public:
    CoreCall() : core_(flowmesh_core_acquire()) {}
    ~CoreCall() { flowmesh_core_release(core_); }
    CoreCall(const CoreCall &) = delete;
    CoreCall &operator=(const CoreCall &) = delete;
    FlowmeshCore *get() const { return core_; }

private:
    FlowmeshCore *core_;
};

void post_network_change(FlowmeshCore *core, uint32_t reason)
{
    flowmesh_post_event(core->events, FLOWMESH_STATUS_NETWORK_CHANGED, &reason, sizeof(reason));
}

}  // namespace

CoreResult flowmesh_set_announce_mode(uint32_t mode)
{
    if (mode == 0) return CORE_ERR_INVALID;
    const CoreCall call;
    if (call.get() == nullptr) return CORE_ERR;
    // The core copies its configuration when it starts the network, and
    // only the engine's presence task asks for starts, after this returns:
    // nothing reads the word while it changes.
    call.get()->config.announce_mode = mode;
    return CORE_OK;
}

CoreResult flowmesh_add_adapter(const CoreNetAdapter *adapter)
{
    // A record without an id would read as a free slot.
    if (adapter == nullptr || adapter->id[0] == '\0') return CORE_ERR_INVALID;
    const CoreCall call;
    FlowmeshCore *core = call.get();
    if (core == nullptr) return CORE_ERR;
    if (flowmesh_core_add_adapter(core, adapter) != CORE_OK) return CORE_FAIL;
    post_network_change(core, FLOWMESH_CHANGE_ADAPTERS);
    return CORE_OK;
}

CoreResult flowmesh_remove_adapter(const CoreNetAdapter *adapter)
{
    if (adapter == nullptr) return CORE_ERR_INVALID;
    const CoreCall call;
    if (call.get() == nullptr) return CORE_ERR;
    const CoreResult result = flowmesh_core_remove_adapter(call.get(), adapter);
    if (result == CORE_OK) post_network_change(call.get(), FLOWMESH_CHANGE_ADAPTER_REMOVED);
    return result;
}

CoreResult flowmesh_report_adapters(void)
{
    const CoreCall call;
    FlowmeshCore *core = call.get();
    if (core == nullptr) return CORE_ERR;
    const CoreHandleRef<FlowmeshEngine> ref(core_handle_tables[CORE_HANDLES_NETWORK], core->engine.load());
    FlowmeshEngine *engine = ref.get();
    if (engine == nullptr) return CORE_OK;
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [core](FlowmeshInstanceItem *item) {
        const FlowmeshAdapterInstance *instance = item->instance;
        if (instance == nullptr) return;
        CoreNetAdapter record = instance->adapter;
        if (record.address.address == 0 && record.address.port == 0) return;
        record.next = nullptr;
        flowmesh_core_status_report(core->handle, FLOWMESH_REPORT_ADAPTER_LOST, &record, sizeof(record));
    });
    return CORE_OK;
}

CoreResult flowmesh_connect_endpoint(const CoreUdpAddr *endpoint)
{
    if (endpoint == nullptr) return CORE_ERR_INVALID;
    const CoreCall call;
    if (call.get() == nullptr) return CORE_ERR;
    return flowmesh_engine_connect(call.get()->engine.load(), endpoint);
}

CoreResult flowmesh_request_network_stop(void)
{
    const CoreCall call;
    FlowmeshCore *core = call.get();
    if (core == nullptr || core->commands == nullptr) return CORE_ERR;
    return core_queue_post(core->commands->queue, nullptr, 0, 0, nullptr, 0) == 0 ? CORE_OK : CORE_ERR;
}
