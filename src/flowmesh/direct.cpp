// The connect operation, the connector thread and the key-message gate of
// direct mode.
#include "flowmesh/direct.h"

#include <cstring>
#include <utility>

#include "core/clock.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/store.h"
#include "flowmesh/engine.h"
#include "flowmesh/instance.h"
#include "flowmesh/liveness.h"
#include "flowmesh/peer.h"

namespace {

const char kModule[] = "flowmesh.direct";

CoreHandleTable *network_table() { return core_handle_tables[CORE_HANDLES_NETWORK]; }

// The engine itself reports, so the reporter is the empty name.
void report_gone(FlowmeshEngine *engine, const CoreUdpAddr &target)
{
    // The peer callback is optional; without one, the loss goes unreported.
    if (engine->config.peer == nullptr) return;
    // The payload is four address bytes followed by two port bytes, copied as CoreUdpAddr holds
    // them, with no byte-order conversion.
    uint8_t gone[6];
    memcpy(gone, &target.address, 4);
    memcpy(gone + 4, &target.port, 2);
    const CoreName none = {};
    engine->config.peer(&none, FLOWMESH_PEER_GONE, 0, gone, sizeof(gone), engine->config.user);
}

bool subnet_holds(const FlowmeshAdapterInstance *instance, const CoreUdpAddr &target)
{
    const uint32_t address = instance->adapter.address.address;
    const uint32_t mask = instance->adapter.mask.address;
    return address != 0 && mask != 0 && (address & mask) == (target.address & mask);
}

// The item of the first instance whose subnet holds the target, else the
// direct instance's, under a reader reference of the instance store; empty
// when neither exists.
CoreStoreRef<FlowmeshInstanceItem> instance_for_target(FlowmeshEngine *engine, const CoreUdpAddr &target)
{
    CoreStoreRef<FlowmeshInstanceItem> item = core_store_find_if<FlowmeshInstanceItem>(
        engine->instances,
        [&target](FlowmeshInstanceItem *i) { return i->instance != nullptr && subnet_holds(i->instance, target); });
    // Moving the reference out keeps the item held until the caller lets go of it.
    return item ? std::move(item) : flowmesh_engine_direct_instance(engine);
}

CoreResult post_to(FlowmeshAdapterInstance *instance, const CoreUdpAddr &to, const uint8_t *data, uint64_t length)
{
    const CoreIoVec vec = {length, data};
    return core_queue_post(instance->send_channel, nullptr, to.address, to.port, &vec, 1) == 0 ? CORE_OK : CORE_ERR;
}

// The connecting side's slot. `deadline` is the thread's own.
void connect_slot(FlowmeshEngine *engine, uint64_t now, uint64_t *deadline)
{
    int32_t state = engine->connect_state.load();
    if (state == FLOWMESH_CONNECT_REQUESTED) {
        // The exchange fails if the state changed after the load, and the slot then does nothing.
        // The deadline is set only on this transition, so later slots repeat the block without
        // extending it.
        if (!engine->connect_state.compare_exchange_strong(state, FLOWMESH_CONNECT_CONNECTING)) return;
        *deadline = now + FLOWMESH_CONNECT_DEADLINE_MS;
        // Carrying on as connecting sends the first block in this same slot instead of one
        // interval later.
        state = FLOWMESH_CONNECT_CONNECTING;
    }
    if (state != FLOWMESH_CONNECT_CONNECTING) return;
    const CoreUdpAddr target = flowmesh_endpoint_unpack(engine->connect_target.load());
    bool found = false;
    if (const CoreStoreRef<FlowmeshInstanceItem> item = instance_for_target(engine, target)) {
        FlowmeshAdapterInstance *instance = item->instance;
        // A peer at the target address is the sign of success. It is looked up before the deadline
        // is considered, so a peer found in the last slot still counts as connected.
        if (flowmesh_peer_lookup(instance, &target)) {
            found = true;
        } else if (now < *deadline && post_to(instance, target, instance->direct_block,
                                               instance->direct_block_length) == CORE_OK) {
            instance->identity_blocks_sent.fetch_add(1);
        }
    }
    // A disconnect meanwhile wins: only a state still connecting moves on.
    int32_t expected = FLOWMESH_CONNECT_CONNECTING;
    if (found) {
        engine->connect_state.compare_exchange_strong(expected, FLOWMESH_CONNECT_CONNECTED);
    } else if (now >= *deadline &&
               engine->connect_state.compare_exchange_strong(expected, FLOWMESH_CONNECT_IDLE)) {
        // Only the exchange that moved connecting to idle gets here, so an attempt that a
        // disconnect has already ended is not reported gone as a timeout.
        core_log(CORE_LOG_INFO, kModule, "no answer from the connect target within %u ms",
                 FLOWMESH_CONNECT_DEADLINE_MS);
        report_gone(engine, target);
    }
}

// The answering side's slot: the key message again to every direct-form
// peer the core has not confirmed, until its deadline drops it.
void key_slot(FlowmeshEngine *engine, uint64_t now)
{
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [now](FlowmeshInstanceItem *item) {
        FlowmeshAdapterInstance *instance = item->instance;
        if (instance == nullptr || instance->peers == nullptr) return;
        core_store_for_each<FlowmeshPeer>(instance->peers, [instance, now](FlowmeshPeer *peer) {
            // A zero length marks a peer without a stored direct key message; such peers are
            // passed over, as are confirmed ones.
            if (peer->direct_key_message_length == 0 || (peer->flags.load() & FLOWMESH_PEER_CONFIRMED)) return;
            // The deadline is tested before sending, so an expired peer is dropped without getting
            // another message.
            if (now >= peer->direct_deadline_ms) {
                flowmesh_peer_drop(instance, peer);
            } else if (post_to(instance, peer->data_address, peer->direct_key_message,
                               peer->direct_key_message_length) == CORE_OK) {
                instance->key_messages_sent.fetch_add(1);
            }
        });
    });
}

}  // namespace

// Only files the request; the connector thread sends the blocks and decides the outcome. The state
// goes from idle to preparing to requested here, and on to connecting and then connected or idle
// in connect_slot.
CoreResult flowmesh_engine_connect(uint64_t handle, const CoreUdpAddr *target)
{
    CoreHandleTable *table = network_table();
    const CoreHandleRef<FlowmeshEngine> ref(table, handle);
    FlowmeshEngine *engine = ref.get();
    if (engine == nullptr) return CORE_ERR;
    const uint32_t flags = engine->config.configuration.flags;
    // Both the direct mode and the key role are needed, else the result is CORE_ERR_STATE. A null
    // target gives CORE_ERR_INVALID whatever the flags are.
    if (!(flags & FLOWMESH_MODE_DIRECT) || !(flags & FLOWMESH_ROLE_KEY) || target == nullptr)
        return target == nullptr ? CORE_ERR_INVALID : CORE_ERR_STATE;
    int32_t idle = FLOWMESH_CONNECT_IDLE;
    // Preparing claims the single connect slot, so a second caller cannot overwrite the target
    // while this one is still setting it up. The refused caller's target is reported gone as well
    // as returning busy.
    if (!engine->connect_state.compare_exchange_strong(idle, FLOWMESH_CONNECT_PREPARING)) {
        report_gone(engine, *target);
        return CORE_ERR_BUSY;
    }
    // A session to this address that is ending must not be mistaken for
    // the answer to this connect.
    core_store_for_each<FlowmeshInstanceItem>(engine->instances, [target](FlowmeshInstanceItem *item) {
        if (item->instance == nullptr) return;
        const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(item->instance, target);
        // Only closing peers are dropped. A live peer at this address stays, and the next slot
        // finds it and reports connected without sending a block.
        if (peer && (peer->flags.load() & FLOWMESH_PEER_CLOSING)) flowmesh_peer_drop(item->instance, peer.get());
    });
    CoreResult result = CORE_ERR;
    if (CoreStoreRef<FlowmeshInstanceItem> item = instance_for_target(engine, *target)) {
        uint64_t unset = 0;
        // The exchange fills direct_target only while it is zero; a target already there is kept.
        item->instance->direct_target.compare_exchange_strong(unset, flowmesh_endpoint_pack(*target));
        item.reset();
        // The target must be stored before the state becomes requested, because the connector
        // reads it as soon as it sees that state.
        engine->connect_target.store(flowmesh_endpoint_pack(*target));
        int32_t preparing = FLOWMESH_CONNECT_PREPARING;
        // This fails if the state left preparing in the meantime, for example through a
        // disconnect; the caller then gets CORE_ERR and the target is reported gone.
        if (engine->connect_state.compare_exchange_strong(preparing, FLOWMESH_CONNECT_REQUESTED)) result = CORE_OK;
    }
    // Without an instance the state stays preparing until a disconnect.
    if (result != CORE_OK) report_gone(engine, *target);
    return result;
}

int flowmesh_direct_connector(void **args)
{
    // The argument slot holds the handle value itself, cast to a pointer, and not the address of a
    // handle.
    const uint64_t handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(args[0]));
    CoreHandleTable *table = network_table();
    // This reference lasts as long as the thread, so the engine cannot be freed under the loop.
    // Whoever waits for the engine to go must clear running first.
    const CoreHandleRef<FlowmeshEngine> ref(table, handle);
    FlowmeshEngine *engine = ref.get();
    if (engine == nullptr) return 0;
    uint64_t deadline = 0;
    // The first slot comes one interval after the start, while liveness_at begins at zero so that
    // the first liveness pass runs at once.
    uint64_t next_slot = core_clock_mono_ms() + FLOWMESH_CONNECT_SLOT_MS;
    uint64_t liveness_at = 0;
    while (engine->running.load()) {
        const uint64_t now = core_clock_mono_ms();
        if (now >= next_slot) {
            // Counting from now means that a late slot shifts the following ones; missed slots are
            // not made up in a burst.
            next_slot = now + FLOWMESH_CONNECT_SLOT_MS;
            connect_slot(engine, now, &deadline);
            key_slot(engine, now);
        }
        // Direct mode has no discovery loop: the peers are judged here.
        if (now >= liveness_at) {
            liveness_at = now + FLOWMESH_LIVENESS_PASS_MS;
            core_store_for_each<FlowmeshInstanceItem>(
                engine->instances, [now](FlowmeshInstanceItem *item) { flowmesh_liveness_pass(item->instance, now); });
        }
        // The step sets how finely slots are timed and how soon the thread notices that running
        // was cleared.
        core_sleep_ms(FLOWMESH_CONNECTOR_STEP_MS);
    }
    return 0;
}

// A key message is expected only while connecting, and only from the exact address and port being
// connected to. Once the state is connected or idle the answer is false, as it is when the
// engine's handle no longer resolves.
bool flowmesh_direct_expects_key(FlowmeshAdapterInstance *instance, const CoreUdpAddr *source)
{
    CoreHandleTable *table = network_table();
    const CoreHandleRef<FlowmeshEngine> engine(table, instance->engine);
    if (!engine) return false;
    return engine->connect_state.load() == FLOWMESH_CONNECT_CONNECTING &&
           engine->connect_target.load() == flowmesh_endpoint_pack(*source);
}
