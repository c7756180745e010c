#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "core/thread.h"
#include "wait.h"

namespace {

int store_args(void **args)
{
    auto *out = static_cast<std::atomic<uintptr_t> *>(args[0]);
    out->store(reinterpret_cast<uintptr_t>(args[1]));
    return 0;
}

TEST(CoreThread, RunsWithItsArgumentPairAndJoins)
{
    std::atomic<uintptr_t> seen{0};
    CoreThreadRecord *record = core_thread_start(store_args, &seen, reinterpret_cast<void *>(0x1234), "t-args");
    ASSERT_NE(record, nullptr);
    uint64_t abandoned = core_thread_abandoned_count();
    EXPECT_EQ(core_thread_join(&record), 0);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(seen.load(), 0x1234u);
    EXPECT_EQ(core_thread_abandoned_count(), abandoned);

    CoreThreadRecord *none = nullptr;
    EXPECT_EQ(core_thread_join(&none), 0);
}

// A thread that is slow to see its stop: it holds on to its block until the
// test lets it go, then writes to it once more.
struct HeldBlock {
    std::atomic<bool> release{false};
    std::atomic<int> written{0};
};

// Reads its argument pair at each look, so that a record freed under it
// shows too.
int hold_until_released(void **args)
{
    while (!static_cast<HeldBlock *>(args[0])->release.load()) core_sleep_ms(1);
    static_cast<HeldBlock *>(args[0])->written.store(1);
    return 0;
}

TEST(CoreThread, AJoinPastItsTimeOutWaitsForTheThreadSoItsOwnerMayFree)
{
    auto *block = new HeldBlock;
    CoreThreadRecord *record = core_thread_start(hold_until_released, block, nullptr, "t-late");
    ASSERT_NE(record, nullptr);
    const uint64_t late = core_thread_late_join_count();
    const uint64_t abandoned = core_thread_abandoned_count();
    std::atomic<bool> joined{false};
    std::atomic<int> result{1};
    // The owner frees the block as soon as the join returns: had the join
    // given up at its time-out, the thread's last write would land in freed
    // memory.
    std::thread owner([&] {
        result.store(core_thread_join_ms(&record, 20));
        joined.store(true);
        delete block;
    });
    ASSERT_TRUE(wait_until([&] { return core_thread_late_join_count() > late; }));
    EXPECT_FALSE(joined.load());
    block->release.store(true);
    owner.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(core_thread_abandoned_count(), abandoned);
}

// A shut-down's join that must return: a thread that ends is joined; one
// that does not is left running, and its record and block still serve it
// once the test lets it go, after the join has returned.
TEST(CoreThread, ABoundedJoinJoinsAnEndingThreadAndLeavesAStuckOneRunning)
{
    std::atomic<uintptr_t> seen{0};
    CoreThreadRecord *ending = core_thread_start(store_args, &seen, reinterpret_cast<void *>(0x5678), "t-ends");
    ASSERT_NE(ending, nullptr);
    const uint64_t abandoned = core_thread_abandoned_count();
    EXPECT_EQ(core_thread_join_for(&ending, 60000), 0);
    EXPECT_EQ(ending, nullptr);
    EXPECT_EQ(seen.load(), 0x5678u);
    EXPECT_EQ(core_thread_abandoned_count(), abandoned);

    auto *block = new HeldBlock;
    CoreThreadRecord *stuck = core_thread_start(hold_until_released, block, nullptr, "t-stuck");
    ASSERT_NE(stuck, nullptr);
    std::atomic<int> result{1};
    std::thread owner([&] { result.store(core_thread_join_for(&stuck, 50)); });
    const bool returned = wait_until([&] { return result.load() != 1; });
    if (!returned) block->release.store(true);  // ends a join that waits on
    owner.join();
    ASSERT_TRUE(returned) << "the join did not give up";
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(stuck, nullptr);
    EXPECT_EQ(core_thread_abandoned_count(), abandoned + 1);
    EXPECT_EQ(block->written.load(), 0);
    block->release.store(true);
    ASSERT_TRUE(wait_until([&] { return block->written.load() == 1; }));
    delete block;  // the thread reads nothing of it after its write
}

int join_own_record(void **args)
{
    auto *slot = static_cast<std::atomic<CoreThreadRecord *> *>(args[0]);
    auto *result = static_cast<std::atomic<int> *>(args[1]);
    CoreThreadRecord *own = nullptr;
    while ((own = slot->load()) == nullptr) core_sleep_ms(1);
    result->store(core_thread_join(&own));
    return 0;
}

TEST(CoreThread, AThreadJoiningItselfIsLeftRunningAndCounted)
{
    // Static: the detached thread may still touch them after the test.
    static std::atomic<CoreThreadRecord *> slot{nullptr};
    static std::atomic<int> result{1};
    const uint64_t abandoned = core_thread_abandoned_count();
    CoreThreadRecord *record = core_thread_start(join_own_record, &slot, &result, "t-self");
    ASSERT_NE(record, nullptr);
    slot.store(record);
    ASSERT_TRUE(wait_until([&] { return result.load() != 1; }));
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(core_thread_abandoned_count(), abandoned + 1);
}

TEST(CoreThread, IdsAreUniqueAndStable)
{
    uint64_t mine = core_thread_current_id();
    EXPECT_EQ(core_thread_current_id(), mine);
    std::atomic<uint64_t> other{0};
    CoreThreadRecord *record = core_thread_start(
        [](void **args) {
            static_cast<std::atomic<uint64_t> *>(args[0])->store(core_thread_current_id());
            return 0;
        },
        &other, nullptr, nullptr);
    uint64_t record_id = record->id;
    core_thread_join(&record);
    EXPECT_EQ(other.load(), record_id);
    EXPECT_NE(other.load(), mine);
}

}  // namespace
