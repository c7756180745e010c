/*
 * Exercises a message queue, and the pipe, channel and buffer helpers around it, with live
 * consumers instead of mocks. A consumer callback runs apart from the test thread and writes what
 * it receives into a struct it reaches through user[0]; the test posts, polls that struct with
 * wait_until, and then compares. Tests that set no consumer drive the queue by hand with peek, pop
 * and flush, and free each record they pop. The callback holds a plain pointer to the struct, so a
 * queue, pipe or channel has to be destroyed before the struct it writes to goes out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/random.h"
#include "wait.h"

namespace {

int post_u64(CoreQueue *q, uint64_t value, uint32_t type = 1)
{
    // The payload is the by-value parameter, which is gone once this function returns, so later
    // reads of the value depend on the post having copied it.
    CoreIoVec vec = {sizeof(value), &value};
    return core_queue_post(q, nullptr, type, 0, &vec, 1);
}

uint64_t value_of(const CoreQueueEntry &e)
{
    // Copying into a local makes no demand on the alignment of e.data. It reads eight bytes
    // without looking at e.length, so use it only on entries that hold at least that much.
    uint64_t v;
    memcpy(&v, e.data, sizeof(v));
    return v;
}

CoreName executor_name()
{
    static std::once_flag once;
    CoreName n;
    core_name_format(&n, "test.queue.exec");
    // The registry start and the create happen on the first call only, while the name is formatted
    // on every call. Later tests therefore get an equal name for the executor that already exists.
    // The capture by reference is fine because call_once runs the lambda before it returns.
    std::call_once(once, [&] {
        core_executor_registry_start();
        core_executor_create(&n);
    });
    return n;
}

// ---- consumer modes: thread and executor task ----

struct Collector {
    std::mutex lock;
    std::vector<uint64_t> seen;
    // Atomic so that a test can poll it without the lock; seen itself is guarded by lock while the
    // consumer may still append.
    std::atomic<uint64_t> total{0};
};

int collect(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *c = static_cast<Collector *>(user[0]);
    std::lock_guard<std::mutex> guard(c->lock);
    for (uint64_t i = 0; i < *count; ++i) c->seen.push_back(value_of(entries[i]));
    // Raised after the values are appended, so a test that reads the full total may then read
    // seen. Leaving *count as it came means the whole batch was taken.
    c->total += *count;
    return CORE_OK;
}

// Runs each test twice, with the parameter choosing who calls the consumer: false leaves the
// executor name zeroed, true names the shared test executor.
class QueueModes : public ::testing::TestWithParam<bool> {
protected:
    CoreQueueConfig config(CoreQueueConsumerFn fn, void *user, uint64_t batch = 8)
    {
        CoreQueueConfig qc = {};
        qc.batch = batch;
        qc.pause_ms = 100;
        qc.consumer = fn;
        // The callback gets this array back as its user argument, which is why the consumers cast
        // user[0].
        qc.user[0] = user;
        if (GetParam()) qc.executor = executor_name();
        return qc;
    }
};

TEST_P(QueueModes, ManyPostersAllConsumedInOrderExactlyOnce)
{
    // A small batch, and one the consumer's view grows to over several passes.
    for (const uint64_t batch : {uint64_t{8}, uint64_t{1024}}) {
        SCOPED_TRACE(batch);
        Collector c;
        CoreQueueConfig qc = config(collect, &c, batch);
        CoreQueue *q = core_queue_create(&qc);
        ASSERT_NE(q, nullptr);
        // The consumer ends before the collector it writes into goes, also
        // when a check below ends the test early.
        const std::unique_ptr<CoreQueue *, void (*)(CoreQueue **)> end_first(&q, [](CoreQueue **queue) {
            // The holder keeps the address of q, not its value. After the normal destroy at the
            // end of the loop body has set q to null, this finds null and does not destroy a
            // second time.
            if (*queue != nullptr) core_queue_destroy(queue);
        });
        constexpr int kPosters = 4;
        constexpr uint64_t kEach = 100000;
        std::vector<std::thread> posters;
        for (int t = 0; t < kPosters; ++t) {
            posters.emplace_back([q, t] {
                for (uint64_t i = 0; i < kEach; ++i) {
                    // The upper 32 bits carry the poster and the lower 32 its running number, so
                    // message 5 of poster 2 is 0x200000005. The check can then split the merged
                    // stream back into one sequence per poster.
                    ASSERT_EQ(post_u64(q, (static_cast<uint64_t>(t) << 32) | i), 0);
                    // The test is true for about one value in 1024, so a poster sleeps roughly a
                    // hundred times in its 100,000 posts, which lets the consumer run dry and need
                    // waking in between.
                    if ((core_rand() & 1023) == 0) core_sleep_ms(1);  // random gaps
                }
            });
        }
        for (auto &th : posters) th.join();
        // The last message must arrive without any later post. A slowed
        // machine may leave the consumer most of the 400,000 to work
        // through once the posters are done: the wait lasts as long as it
        // keeps taking them.
        uint64_t taken = 0;
        do {
            // Remembers the total before each wait. If a wait times out at 250,000 after starting
            // from 200,000, the loop goes round again; if it still stands at 200,000, the consumer
            // has stalled and the check below fails.
            taken = c.total.load();
        } while (!wait_until([&] { return c.total.load() == kPosters * kEach; }) && c.total.load() != taken);
        ASSERT_EQ(c.total.load(), kPosters * kEach);
        // Holds the number expected next from each poster. Order between posters is left open, but
        // within one poster a lost message shows as a number too high and a repeated one as a
        // number too low.
        std::vector<uint64_t> next(kPosters, 0);
        for (uint64_t v : c.seen) {
            int t = static_cast<int>(v >> 32);
            ASSERT_EQ(v & 0xFFFFFFFFu, next[t]) << "poster " << t;
            next[t]++;
        }
        core_queue_destroy(&q);
        EXPECT_EQ(q, nullptr);
    }
}

// Takes two of each batch of four and asks to be called again.
int take_two(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *c = static_cast<Collector *>(user[0]);
    std::lock_guard<std::mutex> guard(c->lock);
    // The count written back tells the queue how many entries were taken. With three on offer, 10
    // and 11 are taken, the count becomes 2, and 12 has to be offered again in another pass.
    if (*count > 2) *count = 2;
    for (uint64_t i = 0; i < *count; ++i) c->seen.push_back(value_of(entries[i]));
    c->total += *count;
    return CORE_OK;
}

TEST_P(QueueModes, ConsumerRemovesOnlyWhatItTook)
{
    Collector c;
    CoreQueueConfig qc = config(take_two, &c, 4);
    CoreQueue *q = core_queue_create(&qc);
    ASSERT_NE(q, nullptr);
    CoreQueueEntry batch[3] = {};
    uint64_t values[3] = {10, 11, 12};
    for (int i = 0; i < 3; ++i) {
        batch[i].type = 1;
        batch[i].length = 8;
        batch[i].data = &values[i];
    }
    // Posting the three as one batch gives the consumer more than two to choose from, which is
    // what makes it leave one behind.
    ASSERT_EQ(core_queue_post_batch(q, batch, 3), 0);
    ASSERT_TRUE(wait_until([&] { return c.total.load() == 3; }));
    std::lock_guard<std::mutex> guard(c.lock);
    EXPECT_EQ(c.seen, (std::vector<uint64_t>{10, 11, 12}));
    core_queue_destroy(&q);
}

struct Retrier {
    std::atomic<int> calls{0};
    std::atomic<uint64_t> first_ms{0};
    std::atomic<uint64_t> second_ms{0};
};

// Refuses the entry on the first call and accepts it from the second on, so a single post leads to
// two calls whose times can be compared.
int again_once(CoreQueueEntry *entry, void **user)
{
    auto *r = static_cast<Retrier *>(user[0]);
    int n = ++r->calls;
    if (n == 1) {
        r->first_ms = core_clock_mono_ms();
        return CORE_AGAIN;
    }
    if (n == 2) r->second_ms = core_clock_mono_ms();
    (void)entry;
    return CORE_OK;
}

TEST_P(QueueModes, PipeRetriesNoSoonerThanItsPause)
{
    Retrier r;
    // No pause is set here, so the 100 ms checked below is the pipe's own and not a value passed
    // in by the test.
    CorePipeConfig pc = {};
    pc.fn = again_once;
    pc.user[0] = &r;
    if (GetParam()) pc.executor = executor_name();
    CorePipe *pipe = core_pipe_create(&pc);
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(post_u64(pipe->queue, 7), 0);
    ASSERT_TRUE(wait_until([&] { return r.calls.load() >= 2; }));
    EXPECT_GE(r.second_ms - r.first_ms, 100u);
    core_pipe_destroy(&pipe);
}

// The lambda turns the parameter into the last part of the test name, so a failure reads as Thread
// or Executor instead of an index.
INSTANTIATE_TEST_SUITE_P(ThreadAndExecutor, QueueModes, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Executor" : "Thread"; });

// ---- reading without a consumer ----

TEST(CoreQueue, FifoAndLifoOrder)
{
    for (uint32_t lifo : {0u, 1u}) {
        // With no consumer set, nothing takes messages behind the test's back, so the counts below
        // are exact.
        CoreQueueConfig qc = {};
        qc.lifo = lifo;
        qc.batch = 1;
        CoreQueue *q = core_queue_create(&qc);
        ASSERT_NE(q, nullptr);
        for (uint64_t v = 1; v <= 3; ++v) post_u64(q, v);
        CoreQueueEntry views[3];
        // Goes in as the room in views and comes back as the number of entries filled in. It must
        // be set again before the next peek.
        uint64_t n = 3;
        ASSERT_EQ(core_queue_peek(q, views, &n), 1);
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(value_of(views[0]), lifo ? 3u : 1u);
        // Peeking removed nothing, so the pop yields the same message as views[0]: 1 in FIFO
        // order, 3 in LIFO order. The popped record belongs to the caller until it is freed, yet
        // already no longer counts, which leaves 2.
        CoreQueueRecord *r = core_queue_pop(q);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(value_of(core_queue_record_entry(r)), lifo ? 3u : 1u);
        core_queue_record_free(q, &r);
        EXPECT_EQ(core_queue_count(q), 2u);
        core_queue_flush(q);
        EXPECT_EQ(core_queue_count(q), 0u);
        n = 3;
        EXPECT_EQ(core_queue_peek(q, views, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(core_queue_pop(q), nullptr);
        // There is no consumer to wake, and the queue reports that as -1.
        EXPECT_EQ(core_queue_wake(q), -1);
        core_queue_destroy(&q);
    }
}

TEST(CoreQueue, PostsAndBatches)
{
    CoreQueueConfig qc = {};
    qc.batch = 1;
    qc.pool_size = 4096;  // bounded: a big message does not fit
    CoreQueue *q = core_queue_create(&qc);
    ASSERT_NE(q, nullptr);

    // The lengths 5 and 9 must not be counted when the data is null. The post still succeeds and
    // leaves a message of length 0, not an error.
    CoreIoVec nulls[2] = {{5, nullptr}, {9, nullptr}};
    ASSERT_EQ(core_queue_post(q, nullptr, 3, 0, nulls, 2), 0);
    CoreQueueRecord *r = core_queue_pop(q);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(core_queue_record_entry(r).length, 0u) << "elements without data are skipped";
    core_queue_record_free(q, &r);

    char a[] = "abc", b[] = "de";
    // Separate pieces are joined into one payload in array order, 3 + 2 = 5 bytes, with the
    // terminating zeros left out.
    CoreIoVec parts[2] = {{3, a}, {2, b}};
    ASSERT_EQ(core_queue_post(q, nullptr, 3, 0, parts, 2), 0);
    r = core_queue_pop(q);
    CoreQueueEntry e = core_queue_record_entry(r);
    EXPECT_EQ(std::string(static_cast<char *>(e.data), e.length), "abcde");
    core_queue_record_free(q, &r);

    uint64_t small = 1;
    std::vector<uint8_t> big(8192);
    CoreQueueEntry batch[5] = {};
    for (auto &entry : batch) {
        entry.length = 8;
        entry.data = &small;
    }
    ASSERT_EQ(core_queue_post_batch(q, batch, 5), 0);
    EXPECT_EQ(core_queue_count(q), 5u);
    // Only the last entry is too big: 8192 bytes against a pool of 4096. The four before it are
    // small, so a post that stopped at the first failure would leave the count above 5.
    batch[4].length = big.size();
    batch[4].data = big.data();
    EXPECT_EQ(core_queue_post_batch(q, batch, 5), -1);
    EXPECT_EQ(core_queue_count(q), 5u) << "a failed batch posts nothing";
    for (int i = 0; i < 5; ++i) {
        r = core_queue_pop(q);
        ASSERT_NE(r, nullptr);
        core_queue_record_free(q, &r);
    }
    EXPECT_EQ(core_queue_count(q), 0u);
    core_queue_destroy(&q);
}

// Records are not zeroed before they are written: one laid over memory a
// caller left dirty (as a record freed at the end of a pass leaves its
// in-pass and doomed words) must still start unlinked, outside any pass,
// named as posted, with exactly its payload.
TEST(CoreQueue, RecordsOnDirtyMemoryStartClean)
{
    core_executor_registry_start();
    CoreName executor;
    core_name_format(&executor, "%s", CORE_DEFAULT_EXECUTOR);
    core_executor_create(&executor);  // may exist from an earlier test
    ASSERT_EQ(core_pool_registry_start(0), CORE_OK);
    CorePoolConfig pc = {64 * 1024, 16, CORE_POOL_ARENA};
    CorePool *pool = core_pool_create(&pc);
    ASSERT_NE(pool, nullptr);
    CoreName pool_name;
    core_name_format(&pool_name, "test.queue.dirty");
    // The queue config takes a pool by name, so the pool has to be registered before the queue is
    // created.
    ASSERT_EQ(core_pool_register(&pool_name, pool), CORE_OK);
    // First fit: the records below land where this block was.
    void *dirt = core_pool_alloc_raw(pool, 8192);
    ASSERT_NE(dirt, nullptr);
    // With every bit set, any link, flag or name byte that a post forgets to write reads as
    // non-zero and shows up in the checks below.
    memset(dirt, 0xFF, 8192);
    ASSERT_EQ(core_pool_free(pool, &dirt), CORE_OK);

    CoreQueueConfig qc = {};
    qc.batch = 4;
    qc.pool = pool_name;
    CoreQueue *q = core_queue_create(&qc);
    ASSERT_NE(q, nullptr);
    CoreName named;
    core_name_format(&named, "a name");
    CoreName unnamed = {};
    // Builds the name expected on messages posted with a null name.
    core_name_make(&unnamed);
    const char payload[] = "0123456789abcdef";
    // The middle element has no data and is skipped, so 5 bytes plus the 11 from offset 5 give
    // back the full 16 characters. The second post passes a count of 1 and so carries just
    // "01234".
    CoreIoVec parts[3] = {{5, payload}, {4, nullptr}, {11, payload + 5}};
    ASSERT_EQ(core_queue_post(q, nullptr, 1, 10, parts, 3), 0);
    ASSERT_EQ(core_queue_post(q, &named, 2, 20, parts, 1), 0);
    ASSERT_EQ(core_queue_post(q, nullptr, 3, 30, nullptr, 0), 0);
    EXPECT_EQ(core_queue_count(q), 3u);

    CoreQueueEntry seen[4];
    uint64_t n = 4;
    ASSERT_EQ(core_queue_peek(q, seen, &n), 1);
    ASSERT_EQ(n, 3u);
    struct Expected {
        uint32_t type, flags;
        std::string data;
        const CoreName *name;
    } expected[] = {{1, 10, "0123456789abcdef", &unnamed}, {2, 20, "01234", &named}, {3, 30, "", &unnamed}};
    for (const Expected &e : expected) {
        CoreQueueRecord *r = core_queue_pop(q);
        ASSERT_NE(r, nullptr) << "type " << e.type << ": a record that looks held by a pass is never popped";
        const CoreQueueEntry entry = core_queue_record_entry(r);
        EXPECT_EQ(entry.type, e.type);
        EXPECT_EQ(entry.flags, e.flags);
        EXPECT_EQ(std::string(static_cast<char *>(entry.data), entry.length), e.data);
        // Compares the whole struct, so bytes behind the end of the text must match too and
        // leftover 0xFF there would fail.
        EXPECT_EQ(memcmp(&entry.name, e.name, sizeof(CoreName)), 0) << "type " << e.type;
        core_queue_record_free(q, &r);
    }
    EXPECT_EQ(core_queue_count(q), 0u);
    EXPECT_EQ(core_queue_pop(q), nullptr);

    // A flush frees what it finds at once: no record reads as doomed.
    for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(post_u64(q, i), 0);
    core_queue_flush(q);
    EXPECT_EQ(core_queue_count(q), 0u);
    core_queue_destroy(&q);
    // Checked after the queue is gone, so its own allocations must be back as well, and before the
    // pool is destroyed, while the counter can still be read.
    EXPECT_EQ(pool->in_use, 0u) << "every record went back to the pool once";
    ASSERT_EQ(core_pool_unregister(&pool_name), CORE_OK);
    core_pool_destroy(&pool);
    core_pool_registry_stop();
}

// A consumer that blocks inside its pass while another thread pops and
// flushes: it must keep seeing valid data, and nothing is delivered twice.
struct Blocker {
    // The two flags form a handshake: the consumer raises inside once it holds its entries, and
    // the test raises release when it has finished interfering.
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::mutex lock;
    std::vector<uint64_t> seen;
    size_t seen_count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }
};

int block_in_pass(CoreQueueEntry *entries, uint64_t *count, void **user)
{
    auto *b = static_cast<Blocker *>(user[0]);
    b->inside = true;
    while (!b->release.load()) core_sleep_ms(1);
    std::lock_guard<std::mutex> guard(b->lock);
    // The entries are read only after release, when the test has already popped and flushed. Had
    // either freed the records of this pass, the values read here would be wrong.
    for (uint64_t i = 0; i < *count; ++i) b->seen.push_back(value_of(entries[i]));
    return CORE_OK;
}

TEST(CoreQueue, PopAndFlushDuringAPassDoNotFreeWhatTheConsumerHolds)
{
    for (uint32_t lifo : {0u, 1u}) {
        Blocker b;
        CoreQueueConfig qc = {};
        qc.lifo = lifo;
        // Four messages with a batch of two split the queue: the pass holds 1 and 2 (LIFO: 4 and
        // 3), and the other two stay open to the pop and the flush.
        qc.batch = 2;
        qc.consumer = block_in_pass;
        qc.user[0] = &b;
        CoreQueue *q = core_queue_create(&qc);
        ASSERT_NE(q, nullptr);
        CoreQueueEntry batch[4] = {};
        uint64_t values[4] = {1, 2, 3, 4};
        for (int i = 0; i < 4; ++i) {
            batch[i].length = 8;
            batch[i].data = &values[i];
        }
        ASSERT_EQ(core_queue_post_batch(q, batch, 4), 0);
        // The pass must have its entries before the pop, or the pop could take one of those the
        // consumer is expected to see.
        ASSERT_TRUE(wait_until([&] { return b.inside.load(); }));
        CoreQueueRecord *r = core_queue_pop(q);  // takes a message the pass did not see
        ASSERT_NE(r, nullptr);
        uint64_t popped = value_of(core_queue_record_entry(r));
        core_queue_record_free(q, &r);
        // Drops the one message neither popped nor held, 4 in FIFO order and 1 in LIFO order. The
        // two held by the pass can go only when it ends.
        core_queue_flush(q);
        b.release = true;
        ASSERT_TRUE(wait_until([&] { return b.seen_count() == 2; }));
        std::lock_guard<std::mutex> guard(b.lock);
        std::vector<uint64_t> expected = lifo ? std::vector<uint64_t>{4, 3} : std::vector<uint64_t>{1, 2};
        EXPECT_EQ(b.seen, expected);
        EXPECT_EQ(popped, lifo ? 2u : 3u);
        // Needs a wait because the consumer fills seen before it returns, and its records leave
        // the queue after that.
        EXPECT_TRUE(wait_until([&] { return core_queue_count(q) == 0; }));
        core_queue_destroy(&q);
    }
}

TEST(CoreChannel, SmallPoolSizesAreRaisedAndDeliveryIsOnePerCall)
{
    struct Got {
        std::mutex lock;
        std::vector<uint32_t> types;
    } got;
    CoreChannelConfig cc = {};
    cc.pool_size = 50;
    // The callback gets a single entry and no count. The cast gives the lambda the int return type
    // that the function pointer asks for.
    cc.fn = [](CoreQueueEntry *entry, void **user) {
        auto *g = static_cast<Got *>(user[0]);
        std::lock_guard<std::mutex> guard(g->lock);
        g->types.push_back(entry->type);
        return static_cast<int>(CORE_OK);
    };
    cc.user[0] = &got;
    CoreChannel *channel = core_channel_create(&cc);
    ASSERT_NE(channel, nullptr);
    uint8_t byte = 0;
    for (uint32_t t = 1; t <= 3; ++t) {
        CoreQueueEntry e = {};
        e.type = t;
        e.length = 1;
        e.data = &byte;
        ASSERT_EQ(core_channel_post_entry(channel, &e), 0);
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(got.lock);
        return got.types.size() == 3;
    }));
    EXPECT_EQ(got.types, (std::vector<uint32_t>{1, 2, 3}));
    core_channel_destroy(&channel);
    EXPECT_EQ(channel, nullptr);
}

TEST(CoreBuffer, CopyClampsToCapacity)
{
    uint8_t src_bytes[6] = {1, 2, 3, 4, 5, 6};
    uint8_t dst_bytes[4] = {9, 9, 9, 9};
    CoreBuffer src = {0, 7, sizeof(src_bytes), sizeof(src_bytes), src_bytes};
    CoreBuffer dst = {0, 0, sizeof(dst_bytes), 0, dst_bytes};
    // Six bytes go into room for four, so the length stops at 4 and the last byte copied is 4. The
    // tag 7 travels along with the data.
    core_buffer_copy(&dst, &src);
    EXPECT_EQ(dst.length, 4u);
    EXPECT_EQ(dst.tag, 7u);
    EXPECT_EQ(dst_bytes[3], 4);
    // Copying an empty source with null data resets the length to 0 and so drops the earlier
    // content.
    CoreBuffer empty = {0, 3, 0, 0, nullptr};
    core_buffer_copy(&dst, &empty);
    EXPECT_EQ(dst.length, 0u);
    EXPECT_EQ(core_iovec_ready(nullptr), 0);
    // Ready takes both an element and a length above zero; a valid data pointer with length 0 is
    // not enough.
    CoreIoVec ready = {1, src_bytes}, zero = {0, src_bytes};
    EXPECT_EQ(core_iovec_ready(&ready), 1);
    EXPECT_EQ(core_iovec_ready(&zero), 0);
}

}  // namespace
