// Locks and events of the engine side.
//
// CoreLock is recursive because callers lock a store and then call functions
// that lock it again. CoreEvent is an auto-reset event: a signal given before
// anyone waits is kept, several signals before a wait count as one, and a
// wait that returns consumes it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"

struct CoreLock {
    std::recursive_mutex mutex;
};

static inline void core_lock(CoreLock *lock) { lock->mutex.lock(); }
static inline void core_unlock(CoreLock *lock) { lock->mutex.unlock(); }

struct CoreLockGuard {
    explicit CoreLockGuard(CoreLock *lock) : lock_(lock) { core_lock(lock_); }
    ~CoreLockGuard() { core_unlock(lock_); }
    CoreLockGuard(const CoreLockGuard &) = delete;
    CoreLockGuard &operator=(const CoreLockGuard &) = delete;

private:
    CoreLock *lock_;
};

struct CoreEvent {
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
};

void core_event_signal(CoreEvent *event);
// Waits until signalled or `timeout_ms` passes (UINT32_MAX: no limit).
// Returns true when it consumed a signal.
bool core_event_wait(CoreEvent *event, uint32_t timeout_ms);

// The drains' wait: until `done()` holds, for at most `limit_ms` of real
// time, woken early by `event` (NULL: none) and looking again at least
// every `poll_ms` for a change that nobody signals. True when `done()`
// held. Real time rather than the core clock, which tests move: a moved
// clock must not end a drain early.
template <typename Done>
bool core_event_wait_until(CoreEvent *event, uint64_t limit_ms, uint32_t poll_ms, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        if (done()) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        const auto step = static_cast<uint32_t>(std::min<int64_t>(left, poll_ms));
        if (event != nullptr)
            core_event_wait(event, step);
        else
            core_sleep_ms(step);
    }
}

// A shut-down's wait for other threads to let go of what the caller is about
// to free: core_event_wait_until with a limit that only a fault passes. Past
// it the wait logs, as an error of `module`, what it waited for, and returns
// false; the caller then goes on with what is safe without it, most often
// leaving the thing unfreed and reachable: a leak beats both a hang for
// good and a free under a thread still using it.
template <typename Done>
bool core_shutdown_wait(CoreEvent *event, uint64_t limit_ms, uint32_t poll_ms, const char *module, const char *what,
                        Done done)
{
    if (core_event_wait_until(event, limit_ms, poll_ms, done)) return true;
    core_log(CORE_LOG_ERROR, module, "%s: not done after %llu ms; left behind", what,
             static_cast<unsigned long long>(limit_ms));
    return false;
}
