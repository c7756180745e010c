/*
 * Drives PkAsyncQueue, which hands posted buffers to its subscribers on one worker thread, and
 * checks delivery order, the subscriber list, and start, stop and restart. A test subscribes
 * Recorder objects to an OpenQueue, posts buffers told apart by their code, waits until enough
 * have arrived and compares the recorded codes. That comparison comes after stop(), when no
 * further delivery can arrive. Hooks run on the worker in the middle of a delivery, which is how
 * tests post, block or stop from there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "services/queue.h"
#include "wait.h"

namespace {

// Bound on every wait, so that a fault fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(20);

std::shared_ptr<PkBuffer> message(int32_t code)
{
    auto buffer = std::make_shared<PkBuffer>();
    buffer->code = code;
    return buffer;
}

// A queue whose private state the tests may look at.
class OpenQueue : public PkAsyncQueue {
public:
    // Takes the queue's own mutex because the worker removes entries at the same time. Zero means
    // that nothing waits to be taken, not that the taken messages have been delivered.
    size_t pendingCount()
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        return pending.size();
    }
    bool isRunning() const { return worker.running(); }
};

// Records the codes it receives; an optional hook runs inside onMessage.
class Recorder : public IPkAsyncQueue {
public:
    explicit Recorder(int tag = 0) : tag(tag) {}

    void onMessage(std::shared_ptr<PkBuffer> m) override
    {
        // Runs before the lock is taken and before the code is recorded, so a hook may block
        // without holding up received(), and a message counts only after its hook has returned.
        if (hook) hook(*m);
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(m->code);
        if (log) log->push_back(tag);
        changed.notify_all();
    }

    // Succeeds with n or more codes, so a surplus shows up only when the test compares received()
    // afterwards.
    bool waitForCount(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return codes.size() >= n; });
    }

    std::vector<int32_t> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }

    int tag;
    std::vector<int> *log = nullptr;  // guarded by the shared mutex of its owner
    std::function<void(const PkBuffer &)> hook;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> codes;
};

}  // namespace

TEST(PkInitializer, RunsOnceAcrossThreads)
{
    PkInitializer guard;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            if (guard.initialize()) winners++;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(1, winners.load());
    EXPECT_FALSE(guard.initialize());
}

TEST(PkAsyncQueue, DeliversPostsMadeBeforeStartInOrder)
{
    OpenQueue queue;
    auto recorder = std::make_shared<Recorder>();
    queue.subscribe(recorder);
    for (int32_t code : {1, 2, 3}) queue.post(message(code));
    queue.start();
    ASSERT_TRUE(recorder->waitForCount(3));
    queue.stop();
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), recorder->received());
    queue.unsubscribe(recorder);
}

TEST(PkAsyncQueue, SubscribersInOrderDuplicatesTwiceUnsubscribeFirstOnly)
{
    OpenQueue queue;
    std::vector<int> order;
    auto a = std::make_shared<Recorder>(1), b = std::make_shared<Recorder>(2);
    a->log = b->log = &order;  // only the worker thread writes it
    queue.subscribe(a);
    queue.subscribe(b);
    queue.subscribe(a);
    queue.post(message(10));
    queue.start();
    // The second code 10 at a comes from the last registration in the list, so the whole delivery
    // is over before the list is changed below.
    ASSERT_TRUE(a->waitForCount(2));
    ASSERT_TRUE(b->waitForCount(1));

    queue.unsubscribe(a);  // the first registration: b now comes before a
    queue.post(message(11));
    ASSERT_TRUE(a->waitForCount(3));
    queue.stop();
    // Message 10 visits a, b, a and logs 1, 2, 1. With the first a gone the list is b, a, so
    // message 11 logs 2, 1. The worker has ended, so reading order needs no lock.
    EXPECT_EQ((std::vector<int>{1, 2, 1, 2, 1}), order);
    EXPECT_EQ((std::vector<int32_t>{10, 10, 11}), a->received());
    EXPECT_EQ((std::vector<int32_t>{10, 11}), b->received());
    queue.unsubscribe(b);
    queue.unsubscribe(a);
    queue.unsubscribe(a);  // none left: no effect
}

TEST(PkAsyncQueue, MessageWithoutSubscriberIsDropped)
{
    OpenQueue queue;
    queue.start();
    queue.post(message(1));
    ASSERT_TRUE(wait_until([&] { return queue.pendingCount() == 0; }));
    // Batches run one after the other: once the second is taken, the first
    // has been handed to its (empty) subscriber list.
    queue.post(message(2));
    ASSERT_TRUE(wait_until([&] { return queue.pendingCount() == 0; }));

    auto late = std::make_shared<Recorder>();
    queue.subscribe(late);
    queue.post(message(3));
    ASSERT_TRUE(late->waitForCount(1));
    queue.stop();
    const auto got = late->received();
    EXPECT_EQ(3, got.back());
    EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), 1));
    queue.unsubscribe(late);
}

// The hook makes both calls on the worker during a delivery, so the queue must not hold the locks
// that post() and subscribe() take while it calls a subscriber; the worker would block on itself.
TEST(PkAsyncQueue, SubscriberMayPostAndSubscribeFromInside)
{
    OpenQueue queue;
    auto second = std::make_shared<Recorder>();
    auto first = std::make_shared<Recorder>();
    first->hook = [&](const PkBuffer &m) {
        if (m.code == 1) {
            queue.subscribe(second);  // takes effect from the next batch
            queue.post(message(2));
        }
    };
    queue.subscribe(first);
    queue.post(message(1));
    queue.start();
    ASSERT_TRUE(first->waitForCount(2));
    ASSERT_TRUE(second->waitForCount(1));
    queue.stop();
    EXPECT_EQ((std::vector<int32_t>{1, 2}), first->received());
    EXPECT_EQ((std::vector<int32_t>{2}), second->received());
    queue.unsubscribe(first);
    queue.unsubscribe(second);
}

TEST(PkAsyncQueue, StopWhileIdleAndNeverStarted)
{
    OpenQueue never;
    never.stop();  // only clears the flag
    EXPECT_FALSE(never.isRunning());

    OpenQueue idle;
    idle.start();
    idle.start();  // a second start keeps the one worker
    idle.stop();   // returns although the worker waits with no time-out
    EXPECT_FALSE(idle.isRunning());

    // Posts while stopped stay pending and arrive after a restart.
    auto recorder = std::make_shared<Recorder>();
    idle.subscribe(recorder);
    idle.post(message(5));
    EXPECT_EQ(1u, idle.pendingCount());
    idle.start();
    ASSERT_TRUE(recorder->waitForCount(1));
    idle.stop();
    idle.unsubscribe(recorder);
}

TEST(PkAsyncQueue, StopDuringBatchDropsTheRest)
{
    OpenQueue queue;
    auto recorder = std::make_shared<Recorder>();
    std::mutex gate;
    std::condition_variable gateChanged;
    bool entered = false, released = false;
    recorder->hook = [&](const PkBuffer &) {
        std::unique_lock<std::mutex> lock(gate);
        entered = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return released; });
    };
    queue.subscribe(recorder);
    // Posting all five before start() lets the worker take them as one batch, so 2 to 5 have
    // already left pending when stop() comes.
    for (int32_t code = 1; code <= 5; code++) queue.post(message(code));
    queue.start();
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(gateChanged.wait_for(lock, kPatience, [&] { return entered; }));
    }
    // stop() joins the worker, which is held in the hook until released is set below, so calling
    // it on this thread would hang.
    std::thread stopper([&] { queue.stop(); });
    // The flag must have dropped before the worker is released, or it could go on to message 2
    // before noticing the stop.
    ASSERT_TRUE(wait_until([&] { return !queue.isRunning(); }));
    {
        std::lock_guard<std::mutex> lock(gate);
        released = true;
    }
    gateChanged.notify_all();
    stopper.join();
    EXPECT_EQ((std::vector<int32_t>{1}), recorder->received());
    EXPECT_EQ(0u, queue.pendingCount());  // the rest was dropped, not kept

    // Nothing of the dropped batch comes back after a restart.
    recorder->hook = nullptr;
    queue.post(message(6));
    queue.start();
    // Two, because the recorder still holds code 1 from the first run.
    ASSERT_TRUE(recorder->waitForCount(2));
    queue.stop();
    EXPECT_EQ((std::vector<int32_t>{1, 6}), recorder->received());
    queue.unsubscribe(recorder);
}

TEST(PkAsyncQueue, StopFromInsideTheWorkerIsRefused)
{
    OpenQueue queue;
    auto recorder = std::make_shared<Recorder>();
    // 0 means stop() did not throw, 1 the expected deadlock error, 2 some other system error.
    std::atomic<int> refusal{0};
    recorder->hook = [&](const PkBuffer &) {
        try {
            // A thread cannot join itself, so this throws; uncaught, the exception would leave the
            // worker's function and end the process.
            queue.stop();
        } catch (const std::system_error &error) {
            refusal = error.code() == std::errc::resource_deadlock_would_occur ? 1 : 2;
        }
    };
    queue.subscribe(recorder);
    queue.post(message(1));
    queue.post(message(2));
    queue.start();
    ASSERT_TRUE(recorder->waitForCount(1));
    queue.stop();  // joins the worker that left its loop
    EXPECT_EQ(1, refusal.load());
    EXPECT_EQ((std::vector<int32_t>{1}), recorder->received());
    queue.unsubscribe(recorder);
}

TEST(PkAsyncQueue, ManyPostersKeepTheirOwnOrder)
{
    constexpr int kThreads = 4, kEach = 500;
    OpenQueue queue;
    auto recorder = std::make_shared<Recorder>();
    queue.subscribe(recorder);
    queue.start();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++)
        posters.emplace_back([&, t] {
            // Each poster has its own range of 500 codes: poster 2 sends 1000 to 1499, and 1009 /
            // 500 gives back 2.
            for (int i = 0; i < kEach; i++) queue.post(message(t * kEach + i));
        });
    for (auto &p : posters) p.join();
    ASSERT_TRUE(recorder->waitForCount(kThreads * kEach));
    queue.stop();
    // Starting at -1 lets code 0 pass the strict comparison. Each range of 500 must rise strictly
    // and at least 2000 codes are in, so a lost or repeated code cannot go unnoticed.
    std::vector<int32_t> last(kThreads, -1);
    for (int32_t code : recorder->received()) {
        const int t = code / kEach;
        EXPECT_LT(last[t], code);
        last[t] = code;
    }
    queue.unsubscribe(recorder);
}

TEST(PkAsyncQueue, DestructorStopsARunningWorker)
{
    auto recorder = std::make_shared<Recorder>();
    {
        // Neither stop() nor unsubscribe() is called, so leaving this scope has to end the worker
        // and drop the queue's reference to the recorder.
        OpenQueue queue;
        queue.subscribe(recorder);
        queue.start();
        queue.post(message(1));
        ASSERT_TRUE(recorder->waitForCount(1));
    }  // would end the process if the worker were left joinable
    EXPECT_EQ(1, recorder.use_count());
}
