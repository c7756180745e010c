#include "services/worker.h"

#include <utility>

namespace {

// The worker this thread runs; a thread runs one worker's loop at most.
thread_local const PkWorker *t_current = nullptr;

}  // namespace

void PkWorker::start(std::function<void()> loop)
{
    if (thread.joinable()) return;
    runFlag = true;
    try {
        // Nothing of `this` is touched once the loop returns: an owner
        // destroyed on its own worker has let the thread go by then.
        thread = std::thread([this, loop = std::move(loop)] {
            t_current = this;
            loop();
            t_current = nullptr;
        });
    } catch (...) {
        runFlag = false;
        throw;
    }
}

bool PkWorker::stop(std::unique_lock<std::mutex> held, std::condition_variable &wakeup)
{
    runFlag = false;
    if (held.owns_lock()) held.unlock();
    wakeup.notify_all();
    if (isCurrent()) return false;
    if (thread.joinable()) thread.join();
    return true;
}

void PkWorker::abandon()
{
    runFlag = false;
    if (thread.joinable()) thread.detach();
}

bool PkWorker::isCurrent() const
{
    return t_current == this;
}
