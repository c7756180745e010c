/*
 * Delivers posted messages to a topic's subscribers on the consumer of that topic's pipe, not on
 * the posting thread. Topics are items of one process-wide store, looked up by name, so the
 * registry must be started before topic calls can succeed. A post returns the sequence number its
 * message got in the queue. After the subscriber walk the consumer raises last_delivered to that
 * number, which is what waiters poll.
 */
#include "core/topic.h"

#include <mutex>
#include <new>

#include "core/clock.h"
#include "core/notify.h"

namespace {

// header must stay the first member: the callbacks receive a CoreStoreItem pointer and cast it
// straight to TopicItem.
struct TopicItem {
    CoreStoreItem header;
    CoreTopic topic;
};

CoreNamedRegistry g_registry;

// A failed exchange reloads seen, so the loop goes on only while the stored number is lower. With
// 5 stored and 7 arriving, a rival write of 6 costs one more round; with 9 stored nothing is
// written.
void raise_last_delivered(CoreTopic *topic, uint64_t number)
{
    uint64_t seen = topic->last_delivered.load();
    while (seen < number && !topic->last_delivered.compare_exchange_weak(seen, number)) {
    }
}

int core_topic_deliver_cb(CoreQueueEntry *entry, void **user)
{
    auto *topic = static_cast<CoreTopic *>(user[0]);
    // The walk's reader reference keeps a subscriber that unsubscribes
    // meanwhile alive until the walk has stepped past it.
    core_store_for_each<CoreSubscriberItem>(topic->subscribers, [entry](CoreSubscriberItem *item) {
        // The subscription holds the callback under a generic function type; it has to be cast
        // back to its real type before the call.
        reinterpret_cast<CoreTopicCallback>(item->subscription.fn)(entry, item->subscription.user);
    });
    uint64_t number;
    // Raised only after the walk, so a waiter released by this number knows that the callbacks for
    // the message have returned.
    if (core_seq_parse(&number, &entry->name) == CORE_OK) raise_last_delivered(topic, number);
    return CORE_OK;
}

void core_topic_fini_cb(CoreStore *, CoreStoreItem *item, void **)
{
    CoreTopic *topic = &reinterpret_cast<TopicItem *>(item)->topic;
    // The pipe goes first: once its consumer has stopped nobody walks the
    // subscribers any more.
    core_pipe_destroy(&topic->pipe);
    core_store_destroy(&topic->subscribers);
}

int core_topic_init_cb(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    auto *config = static_cast<const CoreTopicConfig *>(arg);
    // Store items are zeroed blocks; the atomic needs its constructor run.
    CoreTopic *topic = new (&reinterpret_cast<TopicItem *>(item)->topic) CoreTopic{};
    topic->config = *config;
    topic->subscribers = core_subscriber_store_create();
    if (topic->subscribers == nullptr) return -1;
    CorePipeConfig pipe = {};
    pipe.pool_size = 0;
    pipe.executor = config->executor;
    pipe.pool = config->pool;
    pipe.fn = core_topic_deliver_cb;
    pipe.user[0] = topic;
    // Created last, because the delivery callback needs the subscriber store in place as soon as a
    // consumer can run.
    topic->pipe = core_pipe_create(&pipe);
    // A refused item is handed to core_topic_fini_cb, which frees what was made.
    return topic->pipe != nullptr ? 0 : -1;
}

CoreStore *subscribers_of(CoreStoreItem *item) { return reinterpret_cast<TopicItem *>(item)->topic.subscribers; }

}  // namespace

CoreResult core_topic_registry_start(void)
{
    return core_named_registry_start(&g_registry, sizeof(TopicItem), core_topic_init_cb, core_topic_fini_cb);
}

void core_topic_registry_stop(void)
{
    core_named_registry_stop(&g_registry);
}

CoreResult core_topic_create(const CoreName *name, const CoreTopicConfig *config)
{
    CoreStore *registry = g_registry.store.load();
    if (registry == nullptr || name == nullptr || config == nullptr || core_name_is_empty(name)) return CORE_FAIL;
    CoreResult result = core_store_insert(registry, name, nullptr, const_cast<CoreTopicConfig *>(config), nullptr, 0);
    return result == CORE_OK || result == CORE_EXISTS ? CORE_OK : CORE_FAIL;
}

CoreResult core_topic_remove(const CoreName *name)
{
    CoreStore *registry = g_registry.store.load();
    if (registry == nullptr || name == nullptr) return CORE_FAIL;
    if (core_store_remove(registry, name->key) != CORE_OK) return CORE_FAIL;
    core_store_wait_idle(registry);
    return CORE_OK;
}

uint64_t core_topic_post(const CoreName *name, const CoreMessage *message)
{
    if (message == nullptr) return 0;
    // The reference in found keeps the topic, and with it the pipe and queue used below, alive
    // until the post is done.
    const CoreStoreRef<TopicItem> found = core_store_lookup_ref<TopicItem>(g_registry.store.load(), name);
    if (!found) return 0;
    CoreQueue *queue = found->topic.pipe->queue;
    CoreIoVec vec = {message->length, message->data};
    uint64_t number = 0;
    if (core_queue_post_seq(queue, CORE_SEQ_OPS, &number, message->type, message->flags, &vec, 1) != 0) number = 0;
    return number;
}

CoreResult core_topic_wait(const CoreName *name, uint64_t number)
{
    for (;;) {
        uint64_t delivered;
        {
            // The reference ends with this block, before the sleep, so a sleeping waiter does not
            // hold up the topic's removal. Once the topic is gone, the next round's lookup fails
            // and ends the wait.
            const CoreStoreRef<TopicItem> found = core_store_lookup_ref<TopicItem>(g_registry.store.load(), name);
            if (!found) return CORE_FAIL;
            delivered = found->topic.last_delivered.load();
        }
        if (delivered >= number) return CORE_OK;
        core_poll_sleep();
    }
}

uint64_t core_topic_subscribe(const CoreName *name, const CoreTopicSubscription *subscription)
{
    if (subscription == nullptr) return 0;
    return core_named_registry_subscribe(&g_registry, name, subscribers_of,
                                         reinterpret_cast<void (*)(void)>(subscription->fn), subscription->user);
}

CoreResult core_topic_unsubscribe(const CoreName *name, uint64_t key)
{
    return core_named_registry_unsubscribe(&g_registry, name, subscribers_of, key);
}
