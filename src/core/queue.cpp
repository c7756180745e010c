/*
 * Copies each posted message into one pool block, links it into a doubly linked list and hands it
 * to a consumer callback or to whoever pops it. A post builds its record before taking the queue
 * lock, links it under the lock, then wakes the consumer, which runs passes on a private thread or
 * as an executor task. A pass marks records under the lock, calls the consumer without it, then
 * locks again to remove what was consumed. Pipes and channels are thin layers that run such a
 * queue with a batch of one.
 */
#include "core/queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/sync.h"
#include "core/thread.h"

// Header of a single pool block, with the payload directly behind it. `prev` leads to older
// records and `next` to newer ones, whatever the hand-out order.
struct CoreQueueRecord {
    CoreQueueRecord *prev;
    CoreQueueRecord *next;
    CoreName name;
    uint32_t type;
    uint32_t flags;
    // Payload bytes only; the header is not counted.
    uint64_t length;
    // Set while a consumer pass holds a view of the record: nobody else may
    // free it. `doomed` asks the pass to free it when it ends (a flush).
    uint32_t in_pass;
    uint32_t doomed;
    // payload follows
};

struct CoreQueue {
    // Non-zero means executor mode. Zero with a null `thread` means the queue has no consumer.
    uint64_t task_id = 0;
    CoreQueueRecord *head = nullptr;  // oldest
    CoreQueueRecord *tail = nullptr;  // newest
    CorePool *pool = nullptr;
    // Decides how the pool is given up: a named pool is released, a private one destroyed.
    bool pool_named = false;
    // Guards the list, `queued` and the `in_pass` and `doomed` marks. It is not held while the
    // consumer runs or while records are allocated and freed.
    std::mutex lock;
    CoreEvent event;
    CoreThreadRecord *thread = nullptr;
    std::atomic<bool> running{false};
    CoreQueueConfig config;
    // Counts linked records, including those a pass is looking at; a doomed record has already
    // left the count.
    uint64_t queued = 0;
    // The consumer's view of one pass, grown up to `batch` as passes find
    // more waiting: most queues never hold more than a few records, and
    // one per peer sized at its batch up front was a large block each.
    // Only the one pass at a time touches it.
    std::vector<CoreQueueEntry> snapshot;
    // Parallel to `snapshot`: element i is the record behind entry i.
    std::vector<CoreQueueRecord *> snapshot_records;
};

namespace {

uint8_t *payload_of(CoreQueueRecord *r) { return reinterpret_cast<uint8_t *>(r + 1); }

// Builds a view, not a copy of the payload: `data` points into the record and is good only until
// the record is freed.
CoreQueueEntry entry_of(const CoreQueueRecord *r)
{
    CoreQueueEntry e;
    e.name = r->name;
    e.type = r->type;
    e.flags = r->flags;
    e.length = r->length;
    e.data = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(r + 1));
    return e;
}

CoreQueueRecord *make_record(CoreQueue *q, const CoreName *name, uint32_t type, uint32_t flags,
                             const CoreIoVec *vecs, uint64_t count)
{
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (vecs[i].data == nullptr) continue;
        // `total` never exceeds UINT64_MAX minus the header size, so the subtraction cannot wrap,
        // and neither can the allocation size below.
        if (vecs[i].length > UINT64_MAX - sizeof(CoreQueueRecord) - total) return nullptr;
        total += vecs[i].length;
    }
    // Every byte of the block is written below (the header field by field,
    // the payload by the copies that add up to `total`), so it is not
    // zeroed first: a datagram's record would otherwise be written twice.
    auto *r = static_cast<CoreQueueRecord *>(core_pool_alloc_raw(q->pool, sizeof(CoreQueueRecord) + total));
    if (r == nullptr) return nullptr;
    // Made once, on the first call, so all records posted without a name carry the same one.
    static const CoreName unnamed = [] {
        CoreName n = {};
        core_name_make(&n);
        return n;
    }();
    r->prev = r->next = nullptr;
    r->name = name != nullptr ? *name : unnamed;
    r->type = type;
    r->flags = flags;
    r->length = total;
    r->in_pass = 0;
    r->doomed = 0;
    uint8_t *out = payload_of(r);
    for (uint64_t i = 0; i < count; ++i) {
        // Must skip the same elements as the sizing loop. With lengths 4, 8 and 6 where the second
        // has null data, `total` is 10 and the 6 bytes land at offset 4.
        if (vecs[i].data == nullptr) continue;
        memcpy(out, vecs[i].data, vecs[i].length);
        out += vecs[i].length;
    }
    return r;
}

// The record must already be off the list, because its links are not looked at here. The pool gets
// the address of a local copy, so the caller's own pointer is left as it was.
void free_record(CoreQueue *q, CoreQueueRecord *r)
{
    void *block = r;
    core_pool_free(q->pool, &block);
}

// ---- list (queue lock held) ----

void link_tail(CoreQueue *q, CoreQueueRecord *r)
{
    r->next = nullptr;
    r->prev = q->tail;
    // An empty list has no tail, so the new record becomes the head as well.
    if (q->tail)
        q->tail->next = r;
    else
        q->head = r;
    q->tail = r;
    q->queued++;
}

// The record must be on the list. On one already taken off, both links are null, so head and tail
// would be cleared and `queued` lowered a second time.
void unlink(CoreQueue *q, CoreQueueRecord *r)
{
    if (r->prev)
        r->prev->next = r->next;
    else
        q->head = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        q->tail = r->prev;
    r->prev = r->next = nullptr;
    q->queued--;
}

// First record in hand-out order, and the step to the next.
CoreQueueRecord *first(CoreQueue *q) { return q->config.lifo ? q->tail : q->head; }
CoreQueueRecord *after(CoreQueue *q, CoreQueueRecord *r) { return q->config.lifo ? r->prev : r->next; }

// ---- consumer ----

// One pass: 0 when the queue was empty or the consumer took its messages;
// otherwise the consumer's result, with nothing removed.
int consume_pass(CoreQueue *q)
{
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        for (CoreQueueRecord *r = first(q); r != nullptr && n < q->config.batch; r = after(q, r)) {
            if (r->in_pass) continue;
            if (n == q->snapshot.size()) {
                // Doubles from 16 and stops at `batch`: a batch of 100 grows through 16, 32, 64
                // and 100, a batch of 1 stays at 1.
                const uint64_t grown = std::min<uint64_t>(q->config.batch, std::max<uint64_t>(16, 2 * n));
                q->snapshot.resize(grown);
                q->snapshot_records.resize(grown);
            }
            // From here until the pass ends, pop skips this record and flush only dooms it, so the
            // entry's data pointer stays good without the lock.
            r->in_pass = 1;
            q->snapshot[n] = entry_of(r);
            q->snapshot_records[n] = r;
            n++;
        }
    }
    if (n == 0) return 0;
    uint64_t count = n;
    // `count` starts as the number shown, so a consumer that leaves it alone and returns CORE_OK
    // removes them all. With no lock held, the callback may itself post to this queue.
    int result = q->config.consumer(q->snapshot.data(), &count, q->config.user);
    // Any result but CORE_OK removes nothing, and a count above what was shown is cut to n. With
    // five shown, CORE_OK and a count of 2 remove the first two and leave three queued.
    if (result != CORE_OK || count > n) count = result == CORE_OK ? n : 0;

    // Remove exactly the records this pass delivered and was told to
    // remove; the rest go back to the queue untouched.
    std::vector<CoreQueueRecord *> dead;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        for (uint64_t i = 0; i < n; ++i) {
            CoreQueueRecord *r = q->snapshot_records[i];
            r->in_pass = 0;
            if (i < count || r->doomed) {
                // A flush during the pass has already unlinked a doomed record, so it is only
                // freed here, even when the consumer did not take it.
                if (!r->doomed) unlink(q, r);
                dead.push_back(r);
            }
        }
    }
    for (CoreQueueRecord *r : dead) free_record(q, r);
    return result;
}

// Thread mode: waits for a wake, then runs passes until the queue is empty. Returning ends the
// thread, which happens on CORE_DONE, a negative result or a cleared `running`.
int queue_thread(void **args)
{
    auto *q = static_cast<CoreQueue *>(args[0]);
    bool retry = false;
    while (q->running.load()) {
        // After a retry the wait is skipped: the messages are still queued and no new post may
        // come to signal the event.
        if (!retry) core_event_wait(&q->event, UINT32_MAX);
        retry = false;
        // core_queue_destroy clears `running` before it signals, so a wake meant as a stop is
        // noticed before another pass starts.
        if (!q->running.load()) break;
        for (;;) {
            int result = consume_pass(q);
            if (result == CORE_DONE || result < 0) return 0;
            if (result == CORE_AGAIN) {
                // The sleep is not cut short by the event, so core_queue_destroy can have to wait
                // out this pause before its join returns.
                core_sleep_ms(q->config.pause_ms);
                retry = true;
                break;
            }
            // Other positive results, such as CORE_EXISTS, also leave the messages queued, but the
            // next pass follows without a pause.
            if (result != 0) {
                retry = true;
                break;
            }
            // One wake may stand for several posts, and a pass takes at most `batch` records, so
            // passes go on until nothing is left.
            if (core_queue_count(q) == 0) break;
            // Checked between passes so that a stop need not wait for the whole backlog; the flush
            // in core_queue_destroy frees the rest.
            if (!q->running.load()) return 0;
        }
    }
    return 0;
}

// Executor mode: the same draining as queue_thread, but without blocking waits of its own.
// CORE_DONE and negative results are passed on to the executor.
int queue_task(const CoreName *executor, uint64_t task_id, const CoreName *, const CoreName *, void **user)
{
    auto *q = static_cast<CoreQueue *>(user[0]);
    for (;;) {
        int result = consume_pass(q);
        if (result == CORE_DONE || result < 0) return result;
        if (result == CORE_AGAIN) {
            // Asks for another run after the pause instead of sleeping here, which would hold up
            // the thread the executor runs this task on.
            core_executor_trigger(executor, task_id, q->config.pause_ms);
            return CORE_OK;
        }
        if (result == 0 && core_queue_count(q) == 0) break;
    }
    // No self-park: the executor parks the task unless a post triggered it
    // during this run, so a message posted after the last look is not left
    // waiting for the next post.
    return CORE_OK;
}

CorePool *private_pool(uint64_t size, uint64_t granule)
{
    CorePoolConfig pc = {};
    pc.size = size;
    pc.granule = granule;
    return core_pool_create(&pc);
}

}  // namespace

// A null pointer to the element itself also counts as not ready.
int core_iovec_ready(const CoreIoVec *vec)
{
    return vec != nullptr && vec->data != nullptr && vec->length != 0;
}

CoreQueue *core_queue_create(const CoreQueueConfig *config)
{
    // A batch of 0 would make each pass take nothing while the count stays above zero, so the
    // drain loops would never end.
    if (config == nullptr || config->batch == 0) return nullptr;
    auto *q = new CoreQueue;
    q->config = *config;
    if (!core_name_is_empty(&config->pool)) {
        q->pool = core_pool_get(&config->pool, config->pool_size);
        q->pool_named = true;
    } else {
        // Without a pool name the size picks the granule: below 0x40000 bytes (256 KiB) it is 16,
        // from there on 128.
        q->pool = private_pool(config->pool_size, config->pool_size < 0x40000 ? 16 : 128);
    }
    if (q->pool == nullptr) {
        delete q;
        return nullptr;
    }
    // Without a consumer the executor name is ignored and no thread is started; the queue is read
    // with pop and peek.
    if (config->consumer == nullptr) return q;

    if (!core_name_is_empty(&config->executor)) {
        CoreTaskCallback cb = {queue_task, {q, nullptr}};
        // Scheduled with no due time, so the task relies on the triggers sent by core_queue_wake.
        // An id of 0 means scheduling failed.
        q->task_id = core_executor_schedule(&config->executor, nullptr, nullptr, CORE_DUE_NEVER, &cb);
        if (q->task_id != 0) return q;
    } else {
        // Set before the thread starts, since queue_thread tests it first and would otherwise
        // return at once.
        q->running.store(true);
        q->thread = core_thread_start(queue_thread, q, nullptr, "core-queue");
        if (q->thread != nullptr) return q;
        q->running.store(false);
    }
    if (q->pool_named)
        core_pool_release(q->pool);
    else
        core_pool_destroy(&q->pool);
    delete q;
    return nullptr;
}

// The consumer is stopped first, then the records are freed, then the pool goes: a running pass
// still uses both. Records popped earlier must be freed before this call, as their blocks belong
// to the pool.
void core_queue_destroy(CoreQueue **queue)
{
    if (queue == nullptr || *queue == nullptr) return;
    CoreQueue *q = *queue;
    *queue = nullptr;
    if (q->task_id != 0) {
        CoreExecutor *ex = core_executor_find(&q->config.executor);
        // The executor is looked up by name and may no longer be found; then there is nothing to
        // cancel.
        if (ex != nullptr) {
            core_executor_cancel(ex, q->task_id, 1);
            core_executor_release(ex);
        }
    } else if (q->thread != nullptr) {
        q->running.store(false);
        core_event_signal(&q->event);
        core_thread_join(&q->thread);
    }
    core_queue_flush(q);
    if (q->pool_named)
        core_pool_release(q->pool);
    else
        core_pool_destroy(&q->pool);
    delete q;
}

// Does not check `queue` for null; the posting functions do so before they call it.
int core_queue_wake(CoreQueue *queue)
{
    if (queue->task_id != 0) return core_executor_trigger(&queue->config.executor, queue->task_id, 0);
    if (queue->thread != nullptr) {
        core_event_signal(&queue->event);
        return 0;
    }
    return -1;
}

int core_queue_post(CoreQueue *queue, const CoreName *name, uint32_t type, uint32_t flags,
                    const CoreIoVec *vecs, uint64_t count)
{
    if (queue == nullptr || (count > 0 && vecs == nullptr)) return -1;
    CoreQueueRecord *r = make_record(queue, name, type, flags, vecs, count);
    if (r == nullptr) return -1;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        link_tail(queue, r);
    }
    if (queue->config.consumer == nullptr) return 0;
    int woke = core_queue_wake(queue);
    // In executor mode a failed trigger is reported although the message is already linked and
    // stays queued, so posting again on that result would queue it twice.
    return queue->task_id != 0 ? woke : 0;
}

int core_queue_post_seq(CoreQueue *queue, const char *prefix, uint64_t *value_out, uint32_t type,
                        uint32_t flags, const CoreIoVec *vecs, uint64_t count)
{
    if (queue == nullptr || prefix == nullptr || (count > 0 && vecs == nullptr)) return -1;
    // The record is made without a name because its number may only be drawn under the lock below;
    // the copying stays outside it.
    CoreQueueRecord *r = make_record(queue, nullptr, type, flags, vecs, count);
    if (r == nullptr) return -1;
    uint64_t value;
    {
        // Numbering outside the lock would let a later number overtake an
        // earlier one on its way into the list.
        std::lock_guard<std::mutex> guard(queue->lock);
        core_seq_name(&r->name, prefix, &value);
        link_tail(queue, r);
    }
    if (value_out != nullptr) *value_out = value;
    if (queue->config.consumer == nullptr) return 0;
    int woke = core_queue_wake(queue);
    return queue->task_id != 0 ? woke : 0;
}

// Wakes the consumer once for the whole batch and does not report the result of that wake. A count
// of 0 succeeds without waking anyone.
int core_queue_post_batch(CoreQueue *queue, const CoreQueueEntry *entries, uint64_t count)
{
    if (queue == nullptr || (count > 0 && entries == nullptr)) return -1;
    std::vector<CoreQueueRecord *> records;
    records.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        CoreIoVec vec = {entries[i].length, entries[i].data};
        CoreQueueRecord *r = make_record(queue, &entries[i].name, entries[i].type, entries[i].flags, &vec, 1);
        if (r == nullptr) {
            // Nothing has been linked yet, so the copies made so far can be freed without the
            // lock.
            for (CoreQueueRecord *made : records) free_record(queue, made);
            return -1;
        }
        records.push_back(r);
    }
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        for (CoreQueueRecord *r : records) link_tail(queue, r);
    }
    if (queue->config.consumer != nullptr && count > 0) core_queue_wake(queue);
    return 0;
}

// The caller owns the returned record. With records 1, 2 and 3 queued oldest first and a pass
// holding 1 and 2, this returns 3.
CoreQueueRecord *core_queue_pop(CoreQueue *queue)
{
    std::lock_guard<std::mutex> guard(queue->lock);
    for (CoreQueueRecord *r = first(queue); r != nullptr; r = after(queue, r)) {
        if (r->in_pass) continue;
        unlink(queue, r);
        return r;
    }
    return nullptr;
}

CoreQueueEntry core_queue_record_entry(const CoreQueueRecord *record)
{
    return entry_of(record);
}

void core_queue_record_free(CoreQueue *queue, CoreQueueRecord **record)
{
    if (record == nullptr || *record == nullptr) return;
    free_record(queue, *record);
    *record = nullptr;
}

// Unlike pop, this also shows records a pass is holding. It sets no mark, so the views last only
// as long as their records do.
int core_queue_peek(CoreQueue *queue, CoreQueueEntry *out, uint64_t *count)
{
    uint64_t wanted = *count, n = 0;
    std::lock_guard<std::mutex> guard(queue->lock);
    for (CoreQueueRecord *r = first(queue); r != nullptr && n < wanted; r = after(queue, r)) out[n++] = entry_of(r);
    *count = n;
    return n > 0 ? 1 : 0;
}

void core_queue_flush(CoreQueue *queue)
{
    std::vector<CoreQueueRecord *> dead;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        CoreQueueRecord *r = queue->head;
        while (r != nullptr) {
            // Read before unlink, which clears the record's links.
            CoreQueueRecord *next = r->next;
            unlink(queue, r);
            // A doomed record leaves the list and the count at once; only its memory waits for
            // consume_pass.
            if (r->in_pass)
                r->doomed = 1;  // the pass frees it when it ends
            else
                dead.push_back(r);
            r = next;
        }
    }
    for (CoreQueueRecord *r : dead) free_record(queue, r);
}

uint64_t core_queue_count(CoreQueue *queue)
{
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->queued;
}

// ---- pipes and channels ----

namespace {

// Relies on a batch of 1: only the first entry is delivered, and it is removed only when the
// callback returns CORE_OK.
int deliver_one(CoreQueueEntry *entries, uint64_t *count, CorePipeFn fn, void **user)
{
    int result = fn(&entries[0], user);
    *count = (result == CORE_OK) ? 1 : 0;
    return result;
}

// Queue consumer for pipes: user[0] is the pipe itself, and the callback gets the pipe's own user
// values instead.
int pipe_deliver(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *pipe = static_cast<CorePipe *>(user[0]);
    return deliver_one(entries, count, pipe->fn, pipe->user);
}

int channel_deliver(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *channel = static_cast<CoreChannel *>(user[0]);
    return deliver_one(entries, count, channel->fn, channel->user);
}

// Shared by pipes and channels. `self` is kept as a raw pointer, so the object must stay at its
// address until its queue is destroyed. Without a callback the queue gets no consumer and is read
// by popping.
CoreQueueConfig single_delivery_config(uint32_t lifo, const CoreName &executor, const CoreName &pool,
                                       uint64_t pool_size, bool has_fn, CoreQueueConsumerFn adaptor, void *self)
{
    CoreQueueConfig qc = {};
    qc.lifo = lifo;
    qc.batch = 1;
    qc.pause_ms = 100;
    qc.executor = executor;
    qc.pool = pool;
    qc.pool_size = pool_size;
    qc.consumer = has_fn ? adaptor : nullptr;
    qc.user[0] = self;
    return qc;
}

}  // namespace

CorePipe *core_pipe_create(const CorePipeConfig *config)
{
    if (config == nullptr) return nullptr;
    auto *pipe = new CorePipe{};
    pipe->fn = config->fn;
    pipe->user[0] = config->user[0];
    pipe->user[1] = config->user[1];
    CoreQueueConfig qc = single_delivery_config(0, config->executor, config->pool, config->pool_size,
                                                config->fn != nullptr, pipe_deliver, pipe);
    // The callback and its user values are filled in before this, so pipe_deliver finds them from
    // its first call on.
    pipe->queue = core_queue_create(&qc);
    if (pipe->queue == nullptr) {
        delete pipe;
        return nullptr;
    }
    return pipe;
}

CorePipe *core_pipe_make(const char *pool, uint64_t pool_size, const char *executor, CorePipeFn fn, void *user)
{
    CorePipeConfig config = {};
    // The name goes through "%s" so that a percent sign in it is not taken as a format. A null
    // name leaves the zeroed one in place.
    if (pool != nullptr) core_name_format(&config.pool, "%s", pool);
    config.pool_size = pool_size;
    if (executor != nullptr) core_name_format(&config.executor, "%s", executor);
    config.fn = fn;
    config.user[0] = user;
    return core_pipe_create(&config);
}

void core_pipe_destroy(CorePipe **pipe)
{
    if (pipe == nullptr || *pipe == nullptr) return;
    core_queue_destroy(&(*pipe)->queue);
    delete *pipe;
    *pipe = nullptr;
}

CoreChannel *core_channel_create(const CoreChannelConfig *config)
{
    if (config == nullptr) return nullptr;
    uint64_t size = config->pool_size;
    // Sizes 1 to 127 are raised to 128, while 0 is passed on unchanged.
    if (size >= 1 && size <= 127) size = 128;
    auto *channel = new CoreChannel{};
    channel->fn = config->fn;
    channel->user[0] = config->user[0];
    channel->user[1] = config->user[1];
    channel->pool_name = config->pool;
    // With a named pool the channel and its queue each get it by name and each release it. Without
    // a name they have two separate private pools of `size` bytes each.
    if (!core_name_is_empty(&config->pool))
        channel->pool = core_pool_get(&config->pool, size);
    else
        channel->pool = private_pool(size, 32);
    if (channel->pool != nullptr) {
        CoreQueueConfig qc = single_delivery_config(config->lifo, config->executor, config->pool, size,
                                                    config->fn != nullptr, channel_deliver, channel);
        channel->queue = core_queue_create(&qc);
    }
    if (channel->queue == nullptr) {
        // Also reached when the pool could not be made: core_channel_destroy copes with a null
        // queue and a null pool.
        core_channel_destroy(&channel);
        return nullptr;
    }
    return channel;
}

void core_channel_destroy(CoreChannel **channel)
{
    if (channel == nullptr || *channel == nullptr) return;
    CoreChannel *c = *channel;
    *channel = nullptr;
    // The queue goes first, because until its consumer has stopped the callback may still use the
    // channel and buffers from its pool.
    core_queue_destroy(&c->queue);
    if (c->pool != nullptr) {
        if (!core_name_is_empty(&c->pool_name))
            core_pool_release(c->pool);
        else
            core_pool_destroy(&c->pool);
    }
    delete c;
}

int core_channel_post_entry(void *pipe_or_channel, const CoreQueueEntry *entry)
{
    // Reads the first member through the object's address, so `queue` must stay first in both
    // CorePipe and CoreChannel.
    CoreQueue *queue = *static_cast<CoreQueue **>(pipe_or_channel);
    CoreIoVec vec = {entry->length, entry->data};
    return core_queue_post(queue, &entry->name, entry->type, entry->flags, &vec, 1);
}

// ---- buffers ----

uint8_t *core_buffer_alloc(CoreBuffer *buffer, uint64_t capacity)
{
    CoreName name;
    core_name_format(&name, "%s", CORE_DEFAULT_POOL);
    CorePool *pool = core_pool_get(&name, 0);
    // Clears the buffer without freeing what it held, so an owned block must be returned first. It
    // also leaves an empty, unowned buffer when a step below fails.
    memset(buffer, 0, sizeof(*buffer));
    if (pool == nullptr) return nullptr;
    buffer->data = static_cast<uint8_t *>(core_pool_alloc(pool, capacity));
    // The buffer keeps no pool reference; core_buffer_free finds the pool again by the same name.
    core_pool_release(pool);
    if (buffer->data == nullptr) return nullptr;
    buffer->owned = 1;
    buffer->capacity = capacity;
    return buffer->data;
}

// Data that is not owned is left to its owner and only the fields are cleared. After that a second
// call finds nothing to free.
void core_buffer_free(CoreBuffer *buffer)
{
    if (buffer->owned && buffer->data != nullptr) {
        CoreName name;
        core_name_format(&name, "%s", CORE_DEFAULT_POOL);
        CorePool *pool = core_pool_get(&name, 0);
        void *block = buffer->data;
        if (pool != nullptr) {
            core_pool_free(pool, &block);
            core_pool_release(pool);
        }
    }
    memset(buffer, 0, sizeof(*buffer));
}

// The two blocks must not overlap. If either has no data, the length becomes 0 and no bytes are
// touched, but the tag is still copied.
uint8_t *core_buffer_copy(CoreBuffer *destination, const CoreBuffer *source)
{
    uint64_t n = 0;
    if (destination->data != nullptr && source->data != nullptr) {
        // With 10 source bytes, a capacity of 4 copies 4; a capacity of 16 copies 10 and zeroes
        // the last 6.
        n = source->length < destination->capacity ? source->length : destination->capacity;
        memcpy(destination->data, source->data, n);
        memset(destination->data + n, 0, destination->capacity - n);
    }
    destination->length = n;
    destination->tag = source->tag;
    return destination->data;
}
