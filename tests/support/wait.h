// Waiting in tests for what another thread does, never for a stretch of
// time: a deadline poll (alone or running GLib's main context between its
// looks), a latch and a recorder of events. Each deadline only
// guards against a hang and sits far beyond any expected wait (30 s unless a
// caller says otherwise); nothing here measures time. Deadlines count real
// time (steady_clock), not core_clock_mono_ms, which tests move forward with
// core_clock_test_advance_ms. Any thread may use these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<glib.h>)
#include <glib.h>
#endif

constexpr uint64_t kWaitMs = 30000;

// Polls `done` until it holds; done()'s answer at the deadline otherwise.
// Between polls `pass` runs (true when it had work to do: then done() is
// asked again at once); after an idle pass the pause grows from 1 to 16 ms,
// so a quick event is seen at once and a costly predicate does not spin for
// the whole deadline.
template <typename Done, typename Pass>
bool wait_until_passing(Done &&done, Pass &&pass, uint64_t ms = kWaitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::chrono::milliseconds pause(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        if (pass()) {
            pause = std::chrono::milliseconds(1);
            continue;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(16)) pause *= 2;
    }
    return true;
}

template <typename Done>
bool wait_until(Done &&done, uint64_t ms = kWaitMs)
{
    return wait_until_passing(done, [] { return false; }, ms);
}

#if __has_include(<glib.h>)
// As wait_until, running the thread's default main context between polls,
// for events that arrive there (bus answers, idle callbacks, GTK's drawing).
// Present where the suite compiles with GLib.
template <typename Done>
bool pump_until(Done &&done, uint64_t ms = kWaitMs)
{
    return wait_until_passing(done, [] { return g_main_context_iteration(nullptr, FALSE) != FALSE; }, ms);
}
#endif

// Counts down from `count`; wait() returns true once the count reached zero,
// false if it has not by the deadline.
class Latch {
public:
    explicit Latch(size_t count = 1) : count_(count) {}
    Latch(const Latch &) = delete;
    Latch &operator=(const Latch &) = delete;

    void count_down()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0 && --count_ == 0) changed_.notify_all();
    }
    bool done() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_ == 0;
    }
    bool wait(uint64_t ms = kWaitMs) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ == 0; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    size_t count_;
};

// Events in the order threads recorded them. wait_for returns true once
// `count` recorded events satisfy `match`, false if they do not by the
// deadline; `match` runs under the recorder's lock. wait_until looks at a
// condition of its own again each time an event is added, rather than
// polling, so that a test that must answer an event at once does, however
// slow the machine's sleeps; the condition runs without the lock and may
// read the record.
template <typename Event>
class RecordedEvents {
public:
    void add(Event event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        ++added_;
        changed_.notify_all();
    }
    template <typename Done>
    bool wait_until(Done done, uint64_t ms = kWaitMs) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen = added_;
            }
            if (done()) return true;
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return added_ != seen; })) {
                lock.unlock();
                return done();
            }
        }
    }
    // Calls fn on each event in order, under the recorder's lock.
    template <typename Fn>
    void each(Fn fn) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event &event : events_) fn(event);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    template <typename Match>
    bool wait_for(Match match, size_t count = 1, uint64_t ms = kWaitMs) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return count_locked(match) >= count; });
    }
    template <typename Match>
    size_t count(Match match) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(match);
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    std::vector<Event> all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    template <typename Match>
    size_t count_locked(Match &match) const
    {
        size_t n = 0;
        for (const Event &event : events_)
            if (match(event)) ++n;
        return n;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    uint64_t added_ = 0;
};
