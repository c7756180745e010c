// The worker thread of a service class (the message queue, the HTTP
// client) and the run flag its loop goes by.
//
// PkWorker starts one thread running the owner's loop and marks that thread
// as its worker for the loop's whole run, so that stop and the owner's
// destructor can tell a call from the worker itself (which must not join
// its own thread) without reading the std::thread, which start may still be
// assigning while the new thread already runs. start, stop and abandon come
// from the owner, one call at a time; running and isCurrent from any
// thread. Errors of the standard thread operations surface as
// std::system_error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class PkWorker {
public:
    PkWorker() = default;
    PkWorker(const PkWorker &) = delete;
    PkWorker &operator=(const PkWorker &) = delete;

    // Sets the run flag and runs `loop` on a new thread. While a worker
    // exists (also one that has left its loop but is not joined yet) it
    // does nothing. If the thread cannot be made the flag is cleared again
    // and the error rethrown.
    void start(std::function<void()> loop);

    // Clears the run flag while `held` (the lock of the mutex the loop
    // waits under) is still held, so that a loop that has looked at its
    // state but not yet begun to wait cannot miss the wake; then releases
    // it, wakes `wakeup` and joins the worker. On the worker itself it
    // returns false after clearing the flag and waking, without joining.
    bool stop(std::unique_lock<std::mutex> held, std::condition_variable &wakeup);

    // Clears the run flag and lets the thread go unjoined: for an owner
    // destroyed on its own worker, or one whose join failed, where a
    // joinable std::thread would end the process.
    void abandon();

    bool running() const { return runFlag.load(); }
    // True on the worker thread while it runs the loop.
    bool isCurrent() const;

private:
    std::thread thread;
    std::atomic<bool> runFlag{false};
};
