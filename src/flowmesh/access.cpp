// Allow-list slots and the deny store.
#include "flowmesh/access_internal.h"

#include <cstring>

#include "flowmesh/core.h"

namespace {

// A slot counts as used by its id alone, so a slot is freed by zeroing it.
bool slot_used(const CoreNetAdapter &slot) { return slot.id[0] != '\0'; }

// Id texts equal byte for byte up to the terminator; a text filling all
// 64 bytes has none, so the comparison stops at the field's end.
bool same_id(const CoreNetAdapter &a, const CoreNetAdapter &b) { return strncmp(a.id, b.id, sizeof(a.id)) == 0; }

// The first allow-list slot `pick` takes, or FLOWMESH_ADAPTER_SLOTS. Under
// the allow-list lock.
template <typename Pick>
uint32_t find_slot(const CoreNetAdapter *slots, Pick pick)
{
    // The not-found result is one past the last index, so callers must test for it before they
    // index the list.
    for (uint32_t i = 0; i < FLOWMESH_ADAPTER_SLOTS; ++i)
        if (pick(slots[i])) return i;
    return FLOWMESH_ADAPTER_SLOTS;
}

int deny_create(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    // Copies the entry into the item, so the caller's entry, a local variable in the block
    // functions, need not outlive the insert. The cast needs the store's item header to come first
    // in FlowmeshDenyItem.
    reinterpret_cast<FlowmeshDenyItem *>(item)->entry = *static_cast<const FlowmeshDenyEntry *>(arg);
    return 0;
}

bool same_endpoint(uint32_t a_address, uint16_t a_port, const CoreUdpAddr &b)
{
    return a_address == b.address && a_port == b.port;
}

CoreResult block(const FlowmeshDenyEntry &entry)
{
    // Acquire and release are paired on every path past the null check, including a failed insert,
    // so the core is held for as long as its deny store is used.
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return CORE_ERR;
    CoreResult result = CORE_ERR;
    CoreStoreItem *item = nullptr;
    if (core->deny != nullptr &&
        core_store_insert(core->deny, nullptr, nullptr, const_cast<FlowmeshDenyEntry *>(&entry), &item, 0) == CORE_OK) {
        // The entry is stored before the sessions are gone through. Peers checked from then on
        // already meet it, while this call takes care of the sessions that exist.
        flowmesh_core_sessions_deny(core, &entry);
        result = CORE_OK;
    }
    flowmesh_core_release(core);
    return result;
}

}  // namespace

CoreStore *flowmesh_deny_store_create(const CoreName *executor)
{
    if (executor == nullptr) return nullptr;
    CoreStoreConfig config = {};
    config.item_size = sizeof(FlowmeshDenyItem);
    config.key_kind = CORE_KEY_U32;
    config.key_first = 1;
    // Keys run from 1 for 0xFFFFFFFF values, so the last is 1 + 0xFFFFFFFF - 1 = 0xFFFFFFFF: the
    // whole 32-bit range except 0.
    config.key_count = 0xFFFFFFFFULL;
    config.create = deny_create;
    config.executor = *executor;
    return core_store_create(&config);
}

CoreResult flowmesh_core_add_adapter(FlowmeshCore *core, const CoreNetAdapter *adapter)
{
    if (core == nullptr || adapter == nullptr) return CORE_FAIL;
    CoreLockGuard guard(&core->allow_lock);
    // Used slots are contiguous, so the first free one follows the last used.
    const uint32_t free_slot = find_slot(core->allow_list, [](const CoreNetAdapter &slot) { return !slot_used(slot); });
    if (free_slot == FLOWMESH_ADAPTER_SLOTS) return CORE_FAIL;
    core->allow_list[free_slot] = *adapter;
    // The link word points into the caller's chain; the slot must not.
    core->allow_list[free_slot].next = nullptr;
    return CORE_OK;
}

CoreResult flowmesh_core_remove_adapter(FlowmeshCore *core, const CoreNetAdapter *adapter)
{
    if (core == nullptr || adapter == nullptr) return CORE_FAIL;
    CoreLockGuard guard(&core->allow_lock);
    CoreNetAdapter *slots = core->allow_list;
    // The used test matters when the caller's id is empty: without it, that id would equal the
    // first free slot. If an id is listed twice, only its first slot is removed.
    const uint32_t found =
        find_slot(slots, [adapter](const CoreNetAdapter &slot) { return slot_used(slot) && same_id(slot, *adapter); });
    if (found == FLOWMESH_ADAPTER_SLOTS) return CORE_FAIL;
    memset(&slots[found], 0, sizeof(slots[found]));
    // Closes the gap so that used slots stay contiguous and in order. With A B C D and B removed,
    // slot 1 is empty, C moves to 1 and D to 2, and each source slot is cleared after its move.
    uint32_t free_slot = 0;
    for (uint32_t i = 0; i < FLOWMESH_ADAPTER_SLOTS; ++i) {
        if (!slot_used(slots[i])) continue;
        if (i != free_slot) {
            slots[free_slot] = slots[i];
            memset(&slots[i], 0, sizeof(slots[i]));
        }
        ++free_slot;
    }
    return CORE_OK;
}

void flowmesh_core_snapshot_adapters(FlowmeshCore *core, FlowmeshConfig *config)
{
    if (core == nullptr || config == nullptr) return;
    CoreLockGuard guard(&core->allow_lock);
    // Free slots are copied too, so stale adapters in config are overwritten. One lock over the
    // whole loop keeps a half-finished add or remove out of the copy.
    for (uint32_t i = 0; i < FLOWMESH_ADAPTER_SLOTS; ++i) {
        config->adapters[i] = core->allow_list[i];
        // The link word points into the engine's chain; a copy must not.
        config->adapters[i].next = nullptr;
    }
}

CoreResult flowmesh_block_endpoint(const CoreUdpAddr *endpoint)
{
    // Only an endpoint with both parts zero is refused, because a zero pair marks the field as
    // unset in an entry.
    if (endpoint == nullptr || (endpoint->address == 0 && endpoint->port == 0)) return CORE_ERR_INVALID;
    FlowmeshDenyEntry entry = {};
    entry.endpoint_address = endpoint->address;
    entry.endpoint_port = endpoint->port;
    return block(entry);
}

CoreResult flowmesh_block_address(const CoreUdpAddr *address)
{
    if (address == nullptr || (address->address == 0 && address->port == 0)) return CORE_ERR_INVALID;
    FlowmeshDenyEntry entry = {};
    // A port of 0 blocks the address on every port, while a nonzero port limits the block to that
    // port. The endpoint fields stay zero, so the entry acts on the peer address alone.
    entry.address = address->address;
    entry.port = address->port;
    return block(entry);
}

CoreResult flowmesh_block_node(const CoreName *node_id)
{
    if (node_id == nullptr || core_name_is_empty(node_id)) return CORE_ERR_INVALID;
    FlowmeshDenyEntry entry = {};
    // Only the key bytes come from the caller's name; core_name_make completes the entry's own
    // name afterwards, so nothing else in the caller's struct enters the store.
    memcpy(entry.node_id.key, node_id->key, CORE_NAME_KEY_SIZE);
    core_name_make(&entry.node_id);
    return block(entry);
}

namespace {

// Deletes every deny entry `matches` picks.
template <typename Match>
CoreResult unblock(Match matches)
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return CORE_ERR;
    if (core->deny != nullptr) {
        core_store_for_each<FlowmeshDenyItem>(core->deny, [core, &matches](FlowmeshDenyItem *item) {
            if (!matches(item->entry)) return;
            core_store_lock(core->deny);
            // The state is read again under the store's lock, because another thread may have
            // deleted the item since the walk reached it; a key is thus not removed twice.
            if (!(item->header.state & CORE_ITEM_DELETED)) core_store_remove(core->deny, item->header.key.key);
            core_store_unlock(core->deny);
        });
    }
    flowmesh_core_release(core);
    // Also the answer when nothing matched or there is no deny store; CORE_ERR means only that no
    // core could be acquired.
    return CORE_OK;
}

}  // namespace

CoreResult flowmesh_unblock_endpoint(const CoreUdpAddr *endpoint)
{
    if (endpoint == nullptr || (endpoint->address == 0 && endpoint->port == 0)) return CORE_ERR_INVALID;
    return unblock([&](const FlowmeshDenyEntry &e) {
        // The pair must equal the one that was blocked.
        return e.endpoint_address == endpoint->address && e.endpoint_port == endpoint->port;
    });
}

CoreResult flowmesh_unblock_address(const CoreUdpAddr *address)
{
    if (address == nullptr || (address->address == 0 && address->port == 0)) return CORE_ERR_INVALID;
    // Port 0 is no wildcard here, unlike when peers are checked. Unblocking an address with port 0
    // removes the entry for the whole address and leaves an entry for the same address with port
    // 5000 in place.
    return unblock([&](const FlowmeshDenyEntry &e) { return e.address == address->address && e.port == address->port; });
}

CoreResult flowmesh_unblock_node(const CoreName *node_id)
{
    if (node_id == nullptr || core_name_is_empty(node_id)) return CORE_ERR_INVALID;
    return unblock([&](const FlowmeshDenyEntry &e) { return memcmp(e.node_id.key, node_id->key, CORE_NAME_KEY_SIZE) == 0; });
}

CoreResult flowmesh_core_admit_peer(FlowmeshCore *core, const CoreUdpAddr *peer, const CoreUdpAddr *endpoint)
{
    // With no core, store or peer there is nothing to compare, and the answer is to admit.
    if (core == nullptr || core->deny == nullptr || peer == nullptr) return CORE_OK;
    const CoreUdpAddr no_endpoint = {};
    const CoreUdpAddr &ep = endpoint != nullptr ? *endpoint : no_endpoint;
    const bool report_has_endpoint = ep.address != 0 || ep.port != 0;
    const bool denied = core_store_find_if<FlowmeshDenyItem>(core->deny, [&](const FlowmeshDenyItem *item) {
        const FlowmeshDenyEntry &e = item->entry;
        if ((e.endpoint_address != 0 || e.endpoint_port != 0) && report_has_endpoint &&
            same_endpoint(e.endpoint_address, e.endpoint_port, ep))
            return true;
        // Entries made for an endpoint or a node have no address and stop here. For the rest, port
        // 0 in the entry matches any port of the peer, and port 5000 matches only that one.
        if (e.address == 0) return false;
        return e.port != 0 ? same_endpoint(e.address, e.port, *peer) : e.address == peer->address;
    }).item() != nullptr;
    return denied ? CORE_FAIL : CORE_OK;
}

CoreResult flowmesh_core_check_node(FlowmeshCore *core, const uint8_t node_id[CORE_NAME_KEY_SIZE])
{
    if (core == nullptr || core->deny == nullptr || node_id == nullptr) return CORE_OK;
    const bool denied = core_store_find_if<FlowmeshDenyItem>(core->deny, [node_id](const FlowmeshDenyItem *item) {
        const FlowmeshDenyEntry &e = item->entry;
        // Entries made for an address or endpoint carry no node id, so they are skipped before the
        // keys are compared.
        return !core_name_is_empty(&e.node_id) && core_compare_key32(e.node_id.key, node_id) == 0;
    }).item() != nullptr;
    return denied ? CORE_ERR_REFUSED : CORE_OK;
}

int flowmesh_deny_matches_session(const FlowmeshDenyEntry *entry, const CoreUdpAddr *peer,
                                  const CoreUdpAddr *endpoint, const CoreName *peer_node)
{
    if (entry == nullptr) return 0;
    // The first form that is set in the entry, and for which the session has a value, decides
    // alone; a mismatch does not fall through to the next. The block functions fill one form per
    // entry, so the order does not matter for theirs.
    if ((entry->endpoint_address != 0 || entry->endpoint_port != 0) && endpoint != nullptr)
        return same_endpoint(entry->endpoint_address, entry->endpoint_port, *endpoint);
    if (entry->address != 0 && peer != nullptr)
        return entry->port != 0 ? same_endpoint(entry->address, entry->port, *peer)
                                : entry->address == peer->address;
    if (!core_name_is_empty(&entry->node_id) && peer_node != nullptr)
        return core_compare_key32(entry->node_id.key, peer_node->key) == 0;
    return 0;
}
