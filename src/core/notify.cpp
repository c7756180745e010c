/*
 * Keeps named channels in a registry store whose items each own a second store of subscribers, and
 * calls those subscribers synchronously. Lookups take a reader reference on the registry and hold
 * it while the inner store is used, so a channel being removed stays valid until they finish. The
 * subscriber and registry helpers know only untyped callbacks and a CoreSubscribersOf accessor,
 * which lets other kinds of item share them. The registry must be started before channels are
 * created, and channels before anyone subscribes.
 */
#include "core/notify.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/bytes.h"

namespace {

// The header has to come first, because the store's CoreStoreItem pointers are cast to this type.
struct ChannelItem {
    CoreStoreItem header;
    CoreNotifyChannel channel;  // first in the payload: core_substore_fini_cb
};

CoreNamedRegistry g_registry;

// Gives every new channel its own subscriber store, which core_substore_fini_cb later destroys;
// returns -1 when that store cannot be made.
int core_notify_channel_init_cb(CoreStore *, CoreStoreItem *item, void *, void **)
{
    auto *entry = reinterpret_cast<ChannelItem *>(item);
    entry->channel.subscribers = core_subscriber_store_create();
    return entry->channel.subscribers != nullptr ? 0 : -1;
}

CoreStore *subscribers_of(CoreStoreItem *item) { return reinterpret_cast<ChannelItem *>(item)->channel.subscribers; }

}  // namespace

// ---- shared store callbacks ----

CoreStore *core_subscriber_store_create(void)
{
    CoreStoreConfig config = {};
    config.item_size = sizeof(CoreSubscriberItem);
    config.key_kind = CORE_KEY_U64;
    // Keys start at 1 so that 0 stays free as the failure value of the subscribe calls.
    config.key_first = 1;
    config.key_count = INT64_MAX;
    config.create = core_subscriber_init_cb;
    config.pool = core_name_of(CORE_DEFAULT_POOL);
    config.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    return core_store_create(&config);
}

int core_subscriber_init_cb(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    auto *subscription = static_cast<const CoreSubscription *>(arg);
    if (subscription == nullptr || subscription->fn == nullptr) return -1;
    // Copied by value, so the caller's subscription may be a local. The user pointers are copied
    // as they are, and what they point to stays the subscriber's to keep alive.
    reinterpret_cast<CoreSubscriberItem *>(item)->subscription = *subscription;
    return 0;
}

void core_substore_fini_cb(CoreStore *, CoreStoreItem *item, void **)
{
    CoreStore *held;
    uint8_t *payload = reinterpret_cast<uint8_t *>(item) + sizeof(CoreStoreItem);
    // The concrete item type is unknown here, so the pointer is read as raw bytes right behind the
    // header. This holds for any item type whose payload begins with its CoreStore pointer.
    memcpy(&held, payload, sizeof(held));
    core_store_destroy(&held);
    memset(payload, 0, sizeof(held));
}

uint64_t core_subscriber_key(const CoreStoreItem *item)
{
    // Reverses core_name_from_u64: the number sits in the first 8 key bytes.
    return core_load_be64(item->key.key);
}

uint64_t core_subscriber_add(CoreStore *subscribers, void (*fn)(void), void *const user[2])
{
    if (subscribers == nullptr || fn == nullptr) return 0;
    CoreSubscription stored = {};
    stored.fn = fn;
    stored.user[0] = user[0];
    stored.user[1] = user[1];
    CoreStoreItem *item = nullptr;
    // No key is passed, so the store generates one, and the new item is returned for reading that
    // key as the token.
    if (core_store_insert(subscribers, nullptr, nullptr, &stored, &item, 0) != CORE_OK) return 0;
    return core_subscriber_key(item);
}

CoreResult core_subscriber_remove(CoreStore *subscribers, uint64_t key)
{
    CoreName subscriber;
    // Rebuilds the full 32-byte key from the token, since the store looks items up by key.
    core_name_from_u64(&subscriber, key);
    if (core_store_remove(subscribers, subscriber.key) != CORE_OK) return CORE_FAIL;
    core_store_wait_idle(subscribers);
    return CORE_OK;
}

// ---- registry ----

uint64_t core_named_registry_subscribe(CoreNamedRegistry *registry, const CoreName *name, CoreSubscribersOf of,
                                       void (*fn)(void), void *const user[2])
{
    // The reference lives until the function returns, so it also covers the insert into the
    // subscriber store.
    const CoreStoreRef<> item = core_store_lookup_ref(registry->store.load(), name);
    CoreStore *subscribers = item ? of(item.item()) : nullptr;
    if (subscribers == nullptr) return 0;
    return core_subscriber_add(subscribers, fn, user);
}

CoreResult core_named_registry_unsubscribe(CoreNamedRegistry *registry, const CoreName *name, CoreSubscribersOf of,
                                           uint64_t key)
{
    // Must outlive the wait inside core_subscriber_remove, which still uses the channel's
    // subscriber store.
    const CoreStoreRef<> item = core_store_lookup_ref(registry->store.load(), name);
    CoreStore *subscribers = item ? of(item.item()) : nullptr;
    if (subscribers == nullptr) return CORE_FAIL;
    return core_subscriber_remove(subscribers, key);
}

CoreResult core_named_registry_start(CoreNamedRegistry *registry, uint64_t item_size, CoreStoreCreateFn create,
                                     CoreStoreDestroyFn destroy)
{
    // Held across check and creation, so two concurrent starts cannot both find the registry empty
    // and make a store each.
    std::lock_guard<std::mutex> guard(registry->lock);
    if (registry->store.load() != nullptr) return CORE_FAIL;
    CoreStoreConfig config = {};
    config.item_size = item_size;
    config.key_kind = CORE_KEY_EXPLICIT;
    config.create = create;
    config.destroy = destroy;
    config.pool = core_name_of(CORE_DEFAULT_POOL);
    config.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    config.flags = CORE_STORE_TREE;
    CoreStore *store = core_store_create(&config);
    if (store == nullptr) return CORE_FAIL;
    // Published only once creation has succeeded, so readers, which take no lock, see either null
    // or a finished store.
    registry->store.store(store);
    return CORE_OK;
}

void core_named_registry_stop(CoreNamedRegistry *registry)
{
    std::lock_guard<std::mutex> guard(registry->lock);
    // The pointer is cleared before the store is destroyed, so later lookups find no registry, and
    // a second stop gets null.
    CoreStore *store = registry->store.exchange(nullptr);
    core_store_destroy(&store);
}

CoreResult core_notify_registry_start(void)
{
    return core_named_registry_start(&g_registry, sizeof(ChannelItem), core_notify_channel_init_cb,
                                     core_substore_fini_cb);
}

void core_notify_registry_stop(void)
{
    core_named_registry_stop(&g_registry);
}

CoreResult core_notify_channel_create(const CoreName *name)
{
    CoreStore *registry = g_registry.store.load();
    if (registry == nullptr || name == nullptr || core_name_is_empty(name)) return CORE_FAIL;
    CoreResult result = core_store_insert(registry, name, nullptr, nullptr, nullptr, 0);
    // An existing channel counts as success, so several layers may create the same one without
    // agreeing on who comes first.
    return result == CORE_OK || result == CORE_EXISTS ? CORE_OK : CORE_FAIL;
}

CoreResult core_notify_channel_create_str(const char *name)
{
    if (name == nullptr) return CORE_FAIL;
    CoreName key;
    // The precision limits reading to 32 bytes, so a full-length name needs no terminator.
    core_name_format(&key, "%.32s", name);
    return core_notify_channel_create(&key);
}

CoreResult core_notify_channel_remove(const char *name)
{
    CoreStore *registry = g_registry.store.load();
    if (registry == nullptr || name == nullptr) return CORE_FAIL;
    CoreName key;
    core_name_format(&key, "%.32s", name);
    if (core_store_remove(registry, key.key) != CORE_OK) return CORE_FAIL;
    core_store_wait_idle(registry);
    return CORE_OK;
}

uint64_t core_notify_subscribe(const CoreName *channel, const CoreNotifySubscription *subscription)
{
    if (subscription == nullptr) return 0;
    // The handler loses its type for storage and core_notify casts it back before the call; the
    // two casts must name the same function type.
    return core_named_registry_subscribe(&g_registry, channel, subscribers_of,
                                         reinterpret_cast<void (*)(void)>(subscription->fn), subscription->user);
}

CoreResult core_notify_unsubscribe(const CoreName *channel, uint64_t token)
{
    return core_named_registry_unsubscribe(&g_registry, channel, subscribers_of, token);
}

CoreResult core_notify(const CoreName *channel, uint32_t code, const void *in, uint64_t in_len, void *out,
                       uint64_t *out_len)
{
    // Held until the handlers have returned, which keeps the channel's subscriber store alive even
    // if one of them removes the channel.
    const auto found = core_store_lookup_ref<ChannelItem>(g_registry.store.load(), channel);
    if (!found) return CORE_ERR;
    CoreResult result = CORE_ERR;
    core_store_for_each<CoreSubscriberItem>(found->channel.subscribers, [&](CoreSubscriberItem *item) {
        CoreSubscription *sub = &item->subscription;
        auto handler = reinterpret_cast<CoreNotifyHandler>(sub->fn);
        const CoreResult answer = handler(code, in, in_len, out, out_len, sub->user);
        // Answers of CORE_OK, CORE_NOT_MINE and CORE_FAIL, in that order, give CORE_FAIL; without
        // the last handler the result would be CORE_OK.
        if (answer != CORE_NOT_MINE) result = answer;
    });
    return result;
}
