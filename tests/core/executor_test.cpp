/*
 * Runs executor tasks and timers with callbacks that record what happened in atomics, which the
 * tests poll with wait_until. The probes sit on a test's stack and reach the callback through
 * user[0], so a task has to be gone before its probe leaves scope: tests end it with a waiting
 * cancel, or poll until a trigger returns -1. Fixed sleeps serve mostly to show that no further
 * run comes. A find that succeeds takes a reference, which the tests hand back with a release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/executor.h"
#include "core/thread.h"
#include "core/timer.h"
#include "wait.h"

namespace {

// What a task does each time it runs.
struct Probe {
    // Counted before the sleep in probe_task, so a new value means that a run has started, not
    // that it has ended.
    std::atomic<int> runs{0};
    std::atomic<int> finished{0};  // runs that returned
    std::atomic<int> result{CORE_OK};
    std::atomic<int> self_triggers{0};  // re-trigger itself this many times
    // Only values above 1 sleep. The value 1 does not sleep but turns on the thread check in
    // probe_task.
    std::atomic<uint32_t> sleep_ms{0};
    std::atomic<uint64_t> last_thread{0};
    std::atomic<bool> thread_changed{false};
};

int probe_task(const CoreName *executor, uint64_t id, const CoreName *, const CoreName *, void **user)
{
    auto *p = static_cast<Probe *>(user[0]);
    uint64_t me = core_thread_current_id();
    uint64_t before = p->last_thread.exchange(me);
    // The first run finds 0 in last_thread and so never counts as a change. Other tests leave
    // sleep_ms at another value because their later runs may land on any worker.
    if (before != 0 && before != me && p->self_triggers.load() >= 0 && p->runs.load() > 0 &&
        p->sleep_ms.load() == 1)
        p->thread_changed = true;
    p->runs++;
    if (p->sleep_ms.load() > 1) core_sleep_ms(p->sleep_ms.load());
    if (p->self_triggers.load() > 0) {
        // Lowered before the trigger, which arrives while this run is still in progress. The
        // executor has to remember it and run the task again after the return.
        p->self_triggers--;
        core_executor_trigger(executor, id, 0);
    }
    p->finished++;
    return p->result.load();
}

class ExecutorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_executor_registry_start();
        // The static counter outlives the fixture object, which is new for each test, so every
        // test gets an executor name of its own.
        core_name_format(&name_, "test.exec.%d", counter_++);
        ASSERT_EQ(core_executor_create(&name_), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(core_executor_destroy(&name_), 0);
        // The timing call takes no executor, so the short values of the worker growth test must
        // not reach later tests, even when that test stops at a failed ASSERT.
        core_executor_test_set_timing(0, 0);
    }
    // Returns the task id, or 0 when the executor refuses the task.
    uint64_t schedule(Probe *p, int64_t delay)
    {
        CoreTaskCallback cb = {probe_task, {p, nullptr}};
        return core_executor_schedule(&name_, nullptr, nullptr, delay, &cb);
    }
    static inline int counter_ = 0;
    CoreName name_;
};

TEST_F(ExecutorTest, RunsOnceThenWaitsForTriggers)
{
    Probe p;
    uint64_t id = schedule(&p, 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wait_until([&] { return p.runs == 1; }));
    core_sleep_ms(100);
    EXPECT_EQ(p.runs, 1) << "a kept task waits until triggered";

    EXPECT_EQ(core_executor_trigger(&name_, id, 0), 0);
    ASSERT_TRUE(wait_until([&] { return p.runs == 2; }));

    // Set before the trigger so that the third run is sure to return it.
    p.result = CORE_AGAIN;
    EXPECT_EQ(core_executor_trigger(&name_, id, 0), 0);
    ASSERT_TRUE(wait_until([&] { return p.runs == 3; }));
    core_sleep_ms(100);
    EXPECT_EQ(p.runs, 3) << "AGAIN without a trigger parks the task";

    CoreExecutor *ex = core_executor_find(&name_);
    // The last argument 1 makes the cancel wait for a running callback. Afterwards the id is
    // unknown, which the failing trigger below confirms.
    core_executor_cancel(ex, id, 1);
    core_executor_release(ex);
    EXPECT_EQ(core_executor_trigger(&name_, id, 0), -1);
}

TEST_F(ExecutorTest, NeverAndOverflowingDelaysPark)
{
    Probe p;
    uint64_t id = schedule(&p, 200);
    ASSERT_NE(id, 0u);
    // Replaces the due time of 200 ms set by schedule. The 400 ms sleep goes well past it, so a
    // due time that was kept would show up as a run.
    EXPECT_EQ(core_executor_trigger(&name_, id, CORE_DUE_NEVER), 0);
    EXPECT_EQ(core_executor_trigger(&name_, id, CORE_DUE_NEVER - 1), 0);  // would wrap past INT64_MAX
    core_sleep_ms(400);
    EXPECT_EQ(p.runs, 0);
    // Negative delays are refused by trigger with -1 and by schedule with id 0. The refused
    // schedule leaves no task to cancel.
    EXPECT_EQ(core_executor_trigger(&name_, id, -1), -1);
    EXPECT_EQ(schedule(&p, -5), 0u);

    Probe parked;
    uint64_t parked_id = schedule(&parked, CORE_DUE_NEVER);
    core_sleep_ms(100);
    EXPECT_EQ(parked.runs, 0);
    core_executor_trigger(&name_, parked_id, 0);
    ASSERT_TRUE(wait_until([&] { return parked.runs == 1; }));

    CoreExecutor *ex = core_executor_find(&name_);
    core_executor_cancel(ex, id, 1);
    core_executor_cancel(ex, parked_id, 1);
    core_executor_release(ex);
}

TEST_F(ExecutorTest, EndingResultsRemoveTheTask)
{
    for (int result : {CORE_DONE, CORE_ERR, CORE_FAIL, CORE_NO_DATA}) {
        Probe p;
        p.result = result;
        uint64_t id = schedule(&p, 0);
        ASSERT_TRUE(wait_until([&] { return p.runs == 1; }));
        // The run is counted before the callback returns, so the id may still be known for a
        // moment. Each poll with delay 0 also asks for another run, and an ending result has to
        // win over it: runs stays at 1.
        ASSERT_TRUE(wait_until([&] { return core_executor_trigger(&name_, id, 0) == -1; })) << result;
        core_sleep_ms(50);
        EXPECT_EQ(p.runs, 1) << result;
    }
}

TEST_F(ExecutorTest, SelfTriggerRerunsOnTheSameWorker)
{
    Probe p;
    // One scheduled run plus five self-triggers makes six runs. The sleep after the wait would
    // expose a seventh.
    p.self_triggers = 5;
    p.sleep_ms = 1;
    uint64_t id = schedule(&p, 0);
    ASSERT_TRUE(wait_until([&] { return p.runs == 6; }));
    core_sleep_ms(100);
    EXPECT_EQ(p.runs, 6);
    EXPECT_FALSE(p.thread_changed);
    CoreExecutor *ex = core_executor_find(&name_);
    core_executor_cancel(ex, id, 1);
    core_executor_release(ex);
}

TEST_F(ExecutorTest, WorkersGrowForSimultaneousTasksAndRetire)
{
    // Fresh executor with short timings so retirement is seen quickly.
    CoreName quick;
    core_name_format(&quick, "test.exec.quick");
    core_executor_test_set_timing(50, 300);
    ASSERT_EQ(core_executor_create(&quick), 0);
    CoreExecutor *ex = core_executor_find(&quick);
    EXPECT_EQ(core_executor_worker_count(ex), 1u);

    // Each task holds its worker until all ten run at once: a task that
    // only slept could end, on a busy machine, before the last one started,
    // and leave its worker to the next.
    struct Gate {
        Latch started{10};
        Latch open;
    } gate;
    // Captures nothing, so the gate is reached through user[0] like any other task state.
    const CoreTaskFn held = [](const CoreName *, uint64_t, const CoreName *, const CoreName *,
                                     void **user) -> int {
        auto *g = static_cast<Gate *>(user[0]);
        g->started.count_down();
        g->open.wait();
        return CORE_OK;
    };
    uint64_t ids[10];
    for (uint64_t &id : ids) {
        CoreTaskCallback cb = {held, {&gate, nullptr}};
        id = core_executor_schedule(&quick, nullptr, nullptr, 0, &cb);
    }
    // Kept in a variable and checked with EXPECT, because returning here would leave workers
    // blocked on a gate whose stack frame is gone. The gate has to be opened whatever the result.
    const bool all_running = gate.started.wait();
    EXPECT_TRUE(all_running) << "the ten tasks never ran at once";
    // Ten held tasks need ten workers: the one present from the start and nine added on demand.
    EXPECT_EQ(core_executor_worker_count(ex), 10u);
    gate.open.count_down();
    ASSERT_TRUE(wait_until([&] { return core_executor_worker_count(ex) == 1; }))
        << "idle on-demand workers retire";
    // The tasks returned CORE_OK, so they are parked, not removed, and still have to be cancelled.
    for (uint64_t id : ids) core_executor_cancel(ex, id, 1);
    core_executor_release(ex);
    EXPECT_EQ(core_executor_destroy(&quick), 0);
}

TEST_F(ExecutorTest, IdsWrapAndSkipIdsInUse)
{
    CoreExecutor *ex = core_executor_find(&name_);
    Probe p;
    // The next id is UINT64_MAX. The one after it wraps to 1, not 0, since schedule returns 0 for
    // a refusal.
    core_executor_test_set_last_id(ex, UINT64_MAX - 1);
    // Parked tasks keep their ids in use without running, so all three can share one probe.
    uint64_t a = schedule(&p, CORE_DUE_NEVER);
    EXPECT_EQ(a, UINT64_MAX);
    uint64_t b = schedule(&p, CORE_DUE_NEVER);
    EXPECT_EQ(b, 1u);
    // Makes the search wrap again: 0 is skipped, 1 belongs to b, so c gets 2.
    core_executor_test_set_last_id(ex, UINT64_MAX);
    uint64_t c = schedule(&p, CORE_DUE_NEVER);
    EXPECT_EQ(c, 2u) << "id 1 is still in use";
    for (uint64_t id : {a, b, c}) core_executor_cancel(ex, id, 1);
    core_executor_release(ex);
}

TEST_F(ExecutorTest, CancelWithWaitReturnsAfterTheCallback)
{
    Probe p;
    p.sleep_ms = 300;
    uint64_t id = schedule(&p, 0);
    // Once runs is 1 the callback is in, or about to enter, its 300 ms sleep. A cancel that did
    // not wait would therefore find finished still at 0.
    ASSERT_TRUE(wait_until([&] { return p.runs == 1; }));
    CoreExecutor *ex = core_executor_find(&name_);
    core_executor_cancel(ex, id, 1);
    EXPECT_EQ(p.finished, 1) << "cancel returned while the callback ran";
    EXPECT_EQ(core_executor_task_get(ex, id), nullptr);
    core_executor_release(ex);
}

// A callback that ends its task drops the owner's reference, and only
// that: when the owner cancelled already (during the run), a reference
// taken by someone else - a trigger holds one - keeps the task alive.
struct Gate {
    std::atomic<bool> running{false};
    std::atomic<bool> open{false};
};

int gated_task(const CoreName *, uint64_t, const CoreName *, const CoreName *, void **user)
{
    auto *gate = static_cast<Gate *>(user[0]);
    gate->running = true;
    while (!gate->open.load()) core_sleep_ms(1);
    return CORE_DONE;
}

TEST_F(ExecutorTest, AnEndedTaskOutlivesAReferenceHeldPastItsOwnersCancel)
{
    Gate gate;
    CoreTaskCallback cb = {gated_task, {&gate, nullptr}};
    const uint64_t id = core_executor_schedule(&name_, nullptr, nullptr, 0, &cb);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wait_until([&] { return gate.running.load(); }));
    CoreExecutor *ex = core_executor_find(&name_);
    // Takes a second reference beside the owner's, given back by the task_release below.
    CoreTask *held = core_executor_task_get(ex, id);
    ASSERT_NE(held, nullptr);
    // Must not wait: the gate is still shut, so a waiting cancel would hang here. It drops the
    // owner's reference while the callback runs.
    core_executor_cancel(ex, id, 0);
    gate.open = true;
    // Returns once the worker let go of the task; the owner's reference is
    // gone already, so it drops nothing.
    core_executor_cancel(ex, id, 1);
    EXPECT_EQ(core_executor_task_set_due(ex, held, CORE_DUE_NEVER), 0) << "still ours to use";
    // The last reference. From here on the id is no longer found, so the trigger fails.
    core_executor_task_release(ex, held);
    EXPECT_EQ(core_executor_trigger(&name_, id, 0), -1);
    core_executor_release(ex);
}

// A consumer that drains a counter and parks; producers trigger it after
// every increment. A trigger that lands while the consumer is finishing its
// last look must still lead to a run.
struct Drain {
    std::atomic<uint64_t> produced{0};
    std::atomic<uint64_t> consumed{0};
};

int drain_task(const CoreName *, uint64_t, const CoreName *, const CoreName *, void **user)
{
    auto *d = static_cast<Drain *>(user[0]);
    // Copies the total instead of counting runs, so one run may answer many triggers. What matters
    // is that some run starts its load after the last increment.
    d->consumed.store(d->produced.load());
    return CORE_OK;
}

TEST_F(ExecutorTest, NoTriggerIsLost)
{
    Drain d;
    CoreTaskCallback cb = {drain_task, {&d, nullptr}};
    // Parked at first, so every run comes from a producer's trigger.
    uint64_t id = core_executor_schedule(&name_, nullptr, nullptr, CORE_DUE_NEVER, &cb);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Incremented before the trigger, so the run it causes sees the new value. Four
                // threads with 20000 increments each give 80000; if the last trigger were lost,
                // consumed could stay below that.
                d.produced++;
                core_executor_trigger(&name_, id, 0);
            }
        });
    }
    for (auto &th : producers) th.join();
    EXPECT_TRUE(wait_until([&] { return d.consumed.load() == 80000; }));
    CoreExecutor *ex = core_executor_find(&name_);
    core_executor_cancel(ex, id, 1);
    core_executor_release(ex);
}

TEST(CoreExecutorRegistry, RefusesEmptyDuplicateAndUnknown)
{
    core_executor_registry_start();
    CoreName empty = {};
    EXPECT_EQ(core_executor_create(&empty), -1);
    CoreName n;
    core_name_format(&n, "test.exec.dup");
    EXPECT_EQ(core_executor_create(&n), 0);
    // The refused duplicate leaves the first executor in place: destroy then succeeds once and
    // fails the second time.
    EXPECT_EQ(core_executor_create(&n), -1);
    EXPECT_EQ(core_executor_destroy(&n), 0);
    EXPECT_EQ(core_executor_destroy(&n), -1);
    EXPECT_EQ(core_executor_find(&n), nullptr);
    Probe p;
    CoreTaskCallback cb = {probe_task, {&p, nullptr}};
    EXPECT_EQ(core_executor_schedule(&n, nullptr, nullptr, 0, &cb), 0u);
}

struct TimerProbe {
    std::atomic<int> calls{0};
    // Written by the test thread once create returns, which may be after the first callback began.
    // The callback therefore waits for ready before it reads this plain pointer.
    CoreTimer *self = nullptr;
    std::atomic<bool> in_callback{false};
    std::atomic<bool> done{false};
    std::atomic<bool> ready{false};  // self is set
};

void destroy_self(void **user)
{
    auto *p = static_cast<TimerProbe *>(user[0]);
    p->calls++;
    while (!p->ready.load()) core_sleep_ms(1);
    // Called from the timer's own callback, so it cannot wait for that callback to end without
    // blocking itself forever.
    core_timer_destroy(&p->self);
    p->done = true;
}

void slow_tick(void **user)
{
    auto *p = static_cast<TimerProbe *>(user[0]);
    p->in_callback = true;
    p->calls++;
    core_sleep_ms(200);
    p->in_callback = false;
}

TEST(CoreTimer, DestroyWaitsForARunningCallbackOrHappensInside)
{
    TimerProbe inside;
    inside.self = core_timer_create(1, 1, destroy_self, &inside, nullptr);
    ASSERT_NE(inside.self, nullptr);
    inside.ready = true;
    ASSERT_TRUE(wait_until([&] { return inside.done.load(); }));
    // Gives a timer that survived its own destroy time to fire again and raise calls above 1.
    core_sleep_ms(20);
    EXPECT_EQ(inside.calls, 1);

    TimerProbe outside;
    CoreTimer *timer = core_timer_create(0, 10, slow_tick, &outside, nullptr);
    // Makes sure the destroy falls into the 200 ms that slow_tick sleeps. An early return would
    // find in_callback still true.
    ASSERT_TRUE(wait_until([&] { return outside.in_callback.load(); }));
    core_timer_destroy(&timer);
    EXPECT_FALSE(outside.in_callback.load()) << "destroy returned while the callback ran";
    EXPECT_EQ(timer, nullptr);
}

}  // namespace
