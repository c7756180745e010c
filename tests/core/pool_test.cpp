#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/executor.h"
#include "core/pool.h"
#include "wait.h"

namespace {

CorePool *make_pool(uint64_t size, uint64_t granule, uint32_t flags)
{
    CorePoolConfig config{size, granule, flags};
    return core_pool_create(&config);
}

struct PoolDeleter {
    void operator()(CorePool *pool) const { core_pool_destroy(&pool); }
};
using PoolPtr = std::unique_ptr<CorePool, PoolDeleter>;

TEST(CorePool, SizeAndGranuleRules)
{
    struct Case {
        const char *purpose;
        CorePoolConfig config;
        bool created;
        uint64_t size, granule;
    };
    const Case cases[] = {
        {"granule 0 in heap mode", {0, 0, 0}, true, 0, 16},
        {"granule 7 is too fine", {0, 7, 0}, true, 0, 16},
        {"granule 8 is kept", {0, 8, 0}, true, 0, 8},
        {"granule 9 rounds up", {0, 9, 0}, true, 0, 16},
        {"granule 200 is capped", {0, 200, 0}, true, 0, 128},
        {"size 3000 rounds up", {3000, 0, 0}, true, 4096, 16},
        {"size 0x90000000 is capped", {0x90000000ull, 0, 0}, true, 0x80000000ull, 16},
        {"arena without granule", {4096, 0, CORE_POOL_ARENA}, false, 0, 0},
        {"arena without size", {0, 16, CORE_POOL_ARENA}, false, 0, 0},
        {"arena", {5000, 33, CORE_POOL_ARENA}, true, 6144, 64},
    };
    for (const Case &c : cases) {
        PoolPtr pool(core_pool_create(&c.config));
        ASSERT_EQ(pool != nullptr, c.created) << c.purpose;
        if (!pool) continue;
        EXPECT_EQ(pool->size, c.size) << c.purpose;
        EXPECT_EQ(pool->granule, c.granule) << c.purpose;
        EXPECT_EQ(pool->bounded, c.config.size != 0) << c.purpose;
        if (pool->arena_mode) {
            EXPECT_EQ(pool->large_unit, c.granule * 8) << c.purpose;
            EXPECT_EQ(pool->bitmap_bits, c.size / c.granule) << c.purpose;
            EXPECT_EQ(pool->large_units, c.size / (c.granule * 8)) << c.purpose;
        }
    }
    EXPECT_EQ(core_pool_create(nullptr), nullptr);
}

TEST(CorePool, BoundedHeapPoolRefusesPastItsSizeAndRecovers)
{
    constexpr uint64_t kMb = 1 << 20;
    PoolPtr pool(make_pool(2 * kMb, 32, 0));
    ASSERT_TRUE(pool);
    void *a = core_pool_alloc(pool.get(), kMb);
    void *b = core_pool_alloc(pool.get(), kMb);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(core_pool_alloc(pool.get(), 1), nullptr);
    EXPECT_EQ(core_pool_free(pool.get(), &a), CORE_OK);
    EXPECT_EQ(a, nullptr);
    void *c = core_pool_alloc(pool.get(), kMb);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(pool->in_use, 2 * kMb);
    // b and c are still live: destroy takes them with it.
}

TEST(CorePool, HeapBlocksAreAlignedZeroedAndKnown)
{
    PoolPtr pool(make_pool(0, 0, 0));
    ASSERT_TRUE(pool);
    for (uint64_t n : {1ull, 63ull, 64ull, 65ull, 1000ull}) {
        auto *block = static_cast<uint8_t *>(core_pool_alloc(pool.get(), n));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << n;
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(block[i], 0) << n;
        void *p = block;
        EXPECT_EQ(core_pool_free(pool.get(), &p), CORE_OK);
    }
    EXPECT_EQ(pool->in_use, 0u);
    EXPECT_EQ(core_pool_alloc(pool.get(), 0), nullptr);

    int never_allocated = 0;
    void *stray = &never_allocated;
    EXPECT_EQ(core_pool_free(pool.get(), &stray), CORE_FAIL);
    EXPECT_EQ(stray, nullptr);
    void *none = nullptr;
    EXPECT_EQ(core_pool_free(pool.get(), &none), CORE_OK);
}

TEST(CorePool, ArenaBlockLayoutAndReuse)
{
    PoolPtr pool(make_pool(4096, 16, CORE_POOL_ARENA));
    ASSERT_TRUE(pool);
    auto *a = static_cast<uint8_t *>(core_pool_alloc(pool.get(), 20));
    auto *b = static_cast<uint8_t *>(core_pool_alloc(pool.get(), 20));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a, pool->arena + 8);
    EXPECT_EQ(b - a, 48) << "20 + 16 bytes take three granules";
    EXPECT_EQ(pool->in_use, 96u);

    uint32_t size_word, checksum;
    uint64_t guard;
    memcpy(&size_word, a - 8, 4);
    memcpy(&checksum, a - 4, 4);
    memcpy(&guard, a + 20, 8);
    EXPECT_EQ(size_word, 20u);
    EXPECT_EQ(checksum, core_block_checksum(a));
    EXPECT_EQ(guard, CORE_POOL_GUARD);
    EXPECT_NE(core_block_checksum(a), core_block_checksum(b));

    memset(a, 0xAB, 20);
    void *p = a;
    ASSERT_EQ(core_pool_free(pool.get(), &p), CORE_OK);
    auto *again = static_cast<uint8_t *>(core_pool_alloc(pool.get(), 20));
    ASSERT_EQ(again, a) << "first fit reuses the hole";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(again[i], 0);
    EXPECT_EQ(core_pool_alloc(pool.get(), 0), nullptr);
    EXPECT_EQ(core_pool_alloc(pool.get(), 4096), nullptr) << "larger than the arena";
}

// A raw block is a live block like any other: framed, counted, freed
// once. It keeps what the memory held, and the zeroing allocation that
// follows it on the same memory still hands out zeros.
TEST(CorePool, RawBlocksAreLiveBlocksAndLeaveZeroingToThePlainAllocation)
{
    struct Case {
        const char *purpose;
        CorePoolConfig config;
    } cases[] = {
        {"heap pool", {0, 0, 0}},
        {"bounded heap pool", {8192, 0, 0}},
        {"arena", {8192, 16, CORE_POOL_ARENA}},
    };
    for (const Case &c : cases) {
        PoolPtr pool(core_pool_create(&c.config));
        ASSERT_TRUE(pool) << c.purpose;
        for (uint64_t n : {1ull, 200ull, 1000ull}) {
            auto *raw = static_cast<uint8_t *>(core_pool_alloc_raw(pool.get(), n));
            ASSERT_NE(raw, nullptr) << c.purpose << " " << n;
            EXPECT_GE(pool->in_use, n) << c.purpose;
            memset(raw, 0xC3, n);  // the caller writes the whole block
            if (pool->arena_mode) {
                uint64_t guard;
                memcpy(&guard, raw + n, 8);
                EXPECT_EQ(guard, CORE_POOL_GUARD) << c.purpose << ": the framing is written as always";
            }
            void *p = raw;
            ASSERT_EQ(core_pool_free(pool.get(), &p), CORE_OK) << c.purpose;
            p = raw;
            EXPECT_EQ(core_pool_free(pool.get(), &p), CORE_FAIL) << c.purpose << ": freed twice";
            EXPECT_EQ(pool->in_use, 0u) << c.purpose;

            auto *zeroed = static_cast<uint8_t *>(core_pool_alloc(pool.get(), n));
            ASSERT_NE(zeroed, nullptr) << c.purpose;
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(zeroed[i], 0) << c.purpose << " " << n << " byte " << i;
            p = zeroed;
            ASSERT_EQ(core_pool_free(pool.get(), &p), CORE_OK) << c.purpose;
        }
        EXPECT_EQ(core_pool_alloc_raw(pool.get(), 0), nullptr) << c.purpose;
        EXPECT_EQ(core_pool_alloc_raw(nullptr, 8), nullptr) << c.purpose;
        if (pool->bounded) {
            EXPECT_EQ(core_pool_alloc_raw(pool.get(), 16384), nullptr) << c.purpose << ": past the bound";
        }
    }
}

TEST(CorePool, ArenaRefusesFreesThatAreNotLiveBlocks)
{
    PoolPtr pool(make_pool(4096, 16, CORE_POOL_ARENA));
    ASSERT_TRUE(pool);
    auto *small = static_cast<uint8_t *>(core_pool_alloc(pool.get(), 40));
    auto *large = static_cast<uint8_t *>(core_pool_alloc(pool.get(), 300));
    auto *freed = static_cast<uint8_t *>(core_pool_alloc(pool.get(), 40));
    ASSERT_TRUE(small && large && freed);
    void *p = freed;
    ASSERT_EQ(core_pool_free(pool.get(), &p), CORE_OK);
    const uint64_t in_use = pool->in_use;
    std::vector<uint8_t> bitmap(pool->bitmap, pool->bitmap + pool->bitmap_bits / 8);

    // A plausible size word inside the large block: only the checksum tells
    // it from a block header.
    const uint32_t forty = 40;
    memcpy(large + 120, &forty, 4);
    int outside = 0;
    struct Case {
        const char *purpose;
        void *address;
    };
    const Case cases[] = {
        {"outside the arena", &outside},
        {"arena start", pool->arena},
        {"inside a small block", small + 16},
        {"inside a large block, size word forged", large + 128},
        {"already freed", freed},
    };
    for (const Case &c : cases) {
        void *address = c.address;
        EXPECT_EQ(core_pool_free(pool.get(), &address), CORE_FAIL) << c.purpose;
        EXPECT_EQ(address, nullptr) << c.purpose;
    }

    large[300] ^= 1;  // one byte past the block: the guard word
    p = large;
    EXPECT_EQ(core_pool_free(pool.get(), &p), CORE_FAIL) << "overrun guard";
    large[300] ^= 1;

    EXPECT_EQ(pool->in_use, in_use);
    EXPECT_EQ(std::vector<uint8_t>(pool->bitmap, pool->bitmap + pool->bitmap_bits / 8), bitmap);
    p = large;
    EXPECT_EQ(core_pool_free(pool.get(), &p), CORE_OK) << "the refused block is still live";
}

// The region is neither written at creation nor zeroed twice: wherever a
// block comes from (pages never touched, bytes a freed block left, a parent's
// block a sub-pool was carved from) it is handed out zero, a region of the
// pool's own is 64-byte aligned, and a stray free into untouched space is
// still refused.
TEST(CorePool, ArenaRegionsAreAlignedAndHandOutZeroBlocksWhereverTheyComeFrom)
{
    PoolPtr parent(make_pool(64 * 1024, 16, CORE_POOL_ARENA));
    ASSERT_TRUE(parent);
    void *scribbled = core_pool_alloc(parent.get(), 16 * 1024);
    ASSERT_NE(scribbled, nullptr);
    memset(scribbled, 0xCD, 16 * 1024);
    ASSERT_EQ(core_pool_free(parent.get(), &scribbled), CORE_OK);

    PoolPtr small(make_pool(4096, 16, CORE_POOL_ARENA));
    PoolPtr large(make_pool(4 * 1024 * 1024, 64, CORE_POOL_ARENA));
    CorePool *sub = core_pool_create_sub(parent.get(), 8192);
    struct Case {
        const char *purpose;
        CorePool *pool;
        bool own_region;  // a sub-pool's region is a parent's block, 8 bytes past its header
    } cases[] = {
        {"small arena", small.get(), true},
        {"4 MB arena of fresh pages", large.get(), true},
        {"sub-pool over a written and freed block", sub, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        ASSERT_NE(c.pool, nullptr);
        if (c.own_region) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(c.pool->arena) % 64, 0u);
        }
        void *stray = c.pool->arena + c.pool->size - 64;
        EXPECT_EQ(core_pool_free(c.pool, &stray), CORE_FAIL);
        for (uint64_t n : {uint64_t{40}, c.pool->size / 4}) {
            for (int round = 0; round < 2; ++round) {
                auto *block = static_cast<uint8_t *>(core_pool_alloc(c.pool, n));
                ASSERT_NE(block, nullptr) << n;
                EXPECT_EQ(std::count(block, block + n, 0), static_cast<std::ptrdiff_t>(n)) << n << " round " << round;
                memset(block, 0xCD, n);
                void *p = block;
                ASSERT_EQ(core_pool_free(c.pool, &p), CORE_OK);
            }
        }
        EXPECT_EQ(c.pool->in_use, 0u);
    }
    core_pool_destroy(&sub);
    EXPECT_EQ(parent->in_use, 0u);
}

// A plain bitmap model of first-fit arena allocation: blocks below one
// bitmap byte's span take whole granules anywhere; larger ones take whole
// free bytes. Arenas under 8 MB always search from the start.
struct ArenaModel {
    uint64_t granule, large_unit;
    std::vector<bool> used;  // per granule
    uint64_t in_use = 0;

    ArenaModel(uint64_t size, uint64_t g) : granule(g), large_unit(g * 8), used(size / g) {}

    int64_t alloc(uint64_t n)
    {
        uint64_t total = n + 16;
        bool small = total < large_unit;
        uint64_t unit = small ? granule : large_unit;
        uint64_t count = (total + unit - 1) / unit * unit / granule;
        uint64_t step = small ? 1 : 8;
        for (uint64_t start = 0; start + count <= used.size();) {
            uint64_t taken = start;
            while (taken < start + count && !used[taken]) ++taken;
            if (taken < start + count) {
                start = (taken / step + 1) * step;
                continue;
            }
            for (uint64_t g = start; g < start + count; ++g) used[g] = true;
            in_use += count * granule;
            return static_cast<int64_t>(start * granule);
        }
        return -1;
    }

    void release(uint64_t offset, uint64_t n)
    {
        uint64_t total = n + 16;
        uint64_t unit = total < large_unit ? granule : large_unit;
        uint64_t count = (total + unit - 1) / unit * unit / granule;
        for (uint64_t g = offset / granule; g < offset / granule + count; ++g) used[g] = false;
        in_use -= count * granule;
    }
};

TEST(CorePool, ArenaAgreesWithBitmapModelUnderRandomAllocAndFree)
{
    constexpr uint64_t kSize = 64 * 1024;
    constexpr uint64_t kGranule = 16;
    PoolPtr pool(make_pool(kSize, kGranule, CORE_POOL_ARENA));
    ASSERT_TRUE(pool);
    ArenaModel model(kSize, kGranule);
    struct Live {
        uint8_t *address;
        uint64_t n;
    };
    std::vector<Live> live;
    std::mt19937_64 rng(7);
    for (int op = 0; op < 20000; ++op) {
        if (live.empty() || rng() % 100 < 55) {
            // Mostly granule-sized blocks, some spanning many bitmap bytes.
            uint64_t n = rng() % 4 == 0 ? 1 + rng() % 2000 : 1 + rng() % 110;
            auto *address = static_cast<uint8_t *>(core_pool_alloc(pool.get(), n));
            int64_t expected = model.alloc(n);
            if (expected < 0) {
                ASSERT_EQ(address, nullptr) << "op " << op << " n " << n;
                continue;
            }
            ASSERT_NE(address, nullptr) << "op " << op << " n " << n;
            ASSERT_EQ(address - 8 - pool->arena, expected) << "op " << op << " n " << n;
            address[0] = address[n - 1] = 0x5A;
            live.push_back({address, n});
        } else {
            size_t index = rng() % live.size();
            Live block = live[index];
            live[index] = live.back();
            live.pop_back();
            model.release(static_cast<uint64_t>(block.address - 8 - pool->arena), block.n);
            void *p = block.address;
            ASSERT_EQ(core_pool_free(pool.get(), &p), CORE_OK) << "op " << op;
        }
        ASSERT_EQ(pool->in_use, model.in_use) << "op " << op;
    }
}

// The receive path's pattern: records taken at the back of a queue and
// given back from its front, the queue filling and draining, with small
// blocks coming and going among them. First fit must still find the
// lowest hole however the front of the arena was freed (whole records, or
// a small block that empties a bitmap byte below them).
TEST(CorePool, ArenaFirstFitHoldsForAQueueFreedOldestFirst)
{
    constexpr uint64_t kSize = 256 * 1024;
    constexpr uint64_t kGranule = 64;
    struct Case {
        const char *purpose;
        uint64_t record;     // bytes
        size_t deepest;      // records held at the queue's fullest
        int small_percent;   // steps that also take or give back a small block
    } cases[] = {
        {"records only, queue up to the arena's size", 1500, 200, 0},
        {"records and small blocks", 1500, 120, 30},
        // A record of exactly one bitmap byte's span fits the byte a small
        // block just emptied.
        {"one-unit records and many small blocks", 496, 300, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        PoolPtr pool(make_pool(kSize, kGranule, CORE_POOL_ARENA));
        ASSERT_TRUE(pool);
        ArenaModel model(kSize, kGranule);
        std::deque<uint8_t *> queue;
        std::vector<uint8_t *> smalls;
        std::mt19937_64 rng(11);
        auto take = [&](uint64_t n) -> uint8_t * {
            auto *address = static_cast<uint8_t *>(core_pool_alloc(pool.get(), n));
            const int64_t expected = model.alloc(n);
            if (expected < 0) {
                EXPECT_EQ(address, nullptr) << n;
                return nullptr;
            }
            EXPECT_NE(address, nullptr) << n;
            if (address != nullptr) {
                EXPECT_EQ(address - 8 - pool->arena, expected) << n;
            }
            return address;
        };
        auto give = [&](uint8_t *address, uint64_t n) {
            model.release(static_cast<uint64_t>(address - 8 - pool->arena), n);
            void *p = address;
            ASSERT_EQ(core_pool_free(pool.get(), &p), CORE_OK);
        };
        bool filling = true;
        for (int step = 0; step < 20000 && !HasFailure(); ++step) {
            if (filling || queue.empty()) {
                if (uint8_t *r = take(c.record)) queue.push_back(r);
                else filling = false;
                if (queue.size() >= c.deepest) filling = false;
            } else {
                give(queue.front(), c.record);
                queue.pop_front();
                // Drains part way, then fills again: the holes at the front
                // are taken back while records further on are still held.
                if (queue.size() <= c.deepest / 3 || rng() % 8 == 0) filling = true;
            }
            if (static_cast<int>(rng() % 100) < c.small_percent) {
                if (!smalls.empty() && rng() % 2 == 0) {
                    const size_t index = rng() % smalls.size();
                    give(smalls[index], 40);
                    smalls[index] = smalls.back();
                    smalls.pop_back();
                } else if (uint8_t *b = take(40)) {
                    smalls.push_back(b);
                }
            }
            ASSERT_EQ(pool->in_use, model.in_use) << "step " << step;
        }
        for (uint8_t *r : queue) give(r, c.record);
        for (uint8_t *b : smalls) give(b, 40);
        EXPECT_EQ(pool->in_use, 0u);
    }
}

TEST(CorePool, SubPoolsCarvedFromArenaAndHeapParents)
{
    PoolPtr parent(make_pool(64 * 1024, 16, CORE_POOL_ARENA));
    ASSERT_TRUE(parent);
    CorePool *sub = core_pool_create_sub(parent.get(), 5000);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->size, 6144u);
    EXPECT_TRUE(sub->arena_mode);
    EXPECT_TRUE(sub->bounded);
    EXPECT_EQ(sub->granule, 16u);
    EXPECT_GT(parent->in_use, 6144u);
    auto *block = static_cast<uint8_t *>(core_pool_alloc(sub, 100));
    ASSERT_NE(block, nullptr);
    EXPECT_GE(block, parent->arena);
    EXPECT_LT(block, parent->arena + parent->size);
    EXPECT_EQ(core_pool_alloc(sub, 6144), nullptr) << "bounded by its own size";
    core_pool_destroy(&sub);
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(parent->in_use, 0u) << "region and bitmap went back to the parent";

    EXPECT_EQ(core_pool_create_sub(parent.get(), 0), nullptr);
    EXPECT_EQ(core_pool_create_sub(nullptr, 4096), nullptr);
    EXPECT_EQ(core_pool_create_sub(parent.get(), 128 * 1024), nullptr) << "parent too small";
    EXPECT_EQ(parent->in_use, 0u);

    PoolPtr heap(make_pool(0, 32, 0));
    CorePool *heap_sub = core_pool_create_sub(heap.get(), 5000);
    ASSERT_NE(heap_sub, nullptr);
    EXPECT_EQ(heap_sub->size, 6144u);
    EXPECT_FALSE(heap_sub->arena_mode);
    void *big = core_pool_alloc(heap_sub, 10000);
    EXPECT_NE(big, nullptr) << "a heap sub-pool records its size without enforcing it";
    EXPECT_EQ(heap->in_use, 0u);
    core_pool_destroy(&heap_sub);
}

}  // namespace

namespace {

class CorePoolRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        core_executor_registry_start();
        core_name_format(&executor_, "%s", CORE_DEFAULT_EXECUTOR);
        core_executor_create(&executor_);  // may exist from an earlier test
        ASSERT_EQ(core_pool_registry_start(0), CORE_OK);
    }
    void TearDown() override { core_pool_registry_stop(); }
    CoreName executor_;
};

TEST_F(CorePoolRegistry, NamedPoolsAndSubPools)
{
    EXPECT_EQ(core_pool_registry_start(0), CORE_FAIL) << "second start";
    CoreName default_name, name, unknown;
    core_name_format(&default_name, "%s", CORE_DEFAULT_POOL);
    core_name_format(&name, "test.pool.named");
    core_name_format(&unknown, "test.pool.unknown");
    EXPECT_EQ(core_pool_exists(&default_name), 1);
    EXPECT_EQ(core_pool_get(&unknown, 0), nullptr);
    EXPECT_EQ(core_pool_get(&unknown, 100), nullptr);

    CorePoolConfig config = {0, 32, 0};
    CorePool *pool = core_pool_create(&config);
    ASSERT_EQ(core_pool_register(&name, pool), CORE_OK);
    EXPECT_EQ(core_pool_register(&name, pool), CORE_FAIL) << "name taken";
    EXPECT_EQ(core_pool_get(&name, 0), pool);
    EXPECT_EQ(core_pool_get(&name, 0), pool);

    CorePool *sub = core_pool_get(&name, 5000);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->size, 6144u);
    EXPECT_EQ(sub->parent, pool);
    void *block = core_pool_alloc(sub, 100);
    EXPECT_NE(block, nullptr);
    core_pool_free(sub, &block);
    core_pool_release(sub);   // destroyed once reclaimed
    core_pool_release(pool);  // the registered pool is left alone
    core_pool_release(pool);
    CorePool *kept = core_pool_get(&name, 2048);  // destroyed by unregister
    ASSERT_NE(kept, nullptr);

    EXPECT_EQ(core_pool_unregister(&name), CORE_OK);
    EXPECT_EQ(core_pool_exists(&name), 0);
    EXPECT_EQ(core_pool_get(&name, 0), nullptr);
    core_pool_destroy(&pool);
}

// A holder tearing down on another thread gives its last blocks back while
// the owner is already unregistering: the owner must not destroy the pool
// under it. The holder knows the owner is in its unregister when a sub-pool
// carved beforehand has given its region back, since only the unregister
// clears it (and does so before it waits for holders).
TEST_F(CorePoolRegistry, UnregisterWaitsForHoldersOfThePoolItself)
{
    CoreName name;
    core_name_format(&name, "test.pool.held");
    CorePool *pool = make_pool(64 * 1024, 64, CORE_POOL_ARENA);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(core_pool_register(&name, pool), CORE_OK);
    CorePool *held = core_pool_get(&name, 0);
    ASSERT_EQ(held, pool);
    void *block = core_pool_alloc(held, 100);
    ASSERT_NE(block, nullptr);
    const auto in_use = [pool] {
        CoreLockGuard guard(&pool->lock);
        return pool->in_use;
    };
    const uint64_t without_sub = in_use();
    ASSERT_NE(core_pool_get(&name, 2048), nullptr);  // left to the unregister
    ASSERT_GT(in_use(), without_sub);

    std::atomic<bool> released{false}, returned{false};
    std::thread holder([&] {
        EXPECT_TRUE(wait_until([&] { return in_use() == without_sub; })) << "the unregister never began";
        // An unregister that does not wait for its holders returns at once:
        // given the time to, that shows before the block goes back.
        wait_until([&] { return returned.load(); }, 200);
        core_pool_free(held, &block);
        released.store(true);
        core_pool_release(held);
    });
    const CoreResult result = core_pool_unregister(&name);
    const bool released_first = released.load();
    returned.store(true);
    EXPECT_EQ(result, CORE_OK);
    EXPECT_TRUE(released_first) << "unregister returned while the pool was still held";
    holder.join();
    EXPECT_EQ(pool->in_use, 0u);
    core_pool_destroy(&pool);
}

}  // namespace
