#include "services/queue.h"

#include <system_error>

#include "core/log.h"

bool PkInitializer::initialize()
{
    return done.exchange(1) == 0;
}

PkAsyncQueue::~PkAsyncQueue()
{
    // A joinable std::thread would end the process here. From the worker
    // itself the thread can only be let go.
    if (worker.isCurrent()) {
        core_log(CORE_LOG_ERROR, "services", "async queue destroyed on its own worker thread");
        worker.abandon();
        return;
    }
    try {
        stop();
    } catch (const std::system_error &error) {
        core_log(CORE_LOG_ERROR, "services", "async queue stop failed: %s", error.what());
        worker.abandon();
    }
}

void PkAsyncQueue::subscribe(std::shared_ptr<IPkAsyncQueue> subscriber)
{
    subscribers.add(std::move(subscriber));
}

void PkAsyncQueue::unsubscribe(const std::shared_ptr<IPkAsyncQueue> &subscriber)
{
    subscribers.remove(subscriber);
}

void PkAsyncQueue::post(std::shared_ptr<PkBuffer> message)
{
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pending.push_back(std::move(message));
    }
    wakeup.notify_one();
}

void PkAsyncQueue::start()
{
    worker.start([this] { run(); });
}

void PkAsyncQueue::stop()
{
    // The run flag is cleared under pendingMutex, which the worker holds
    // from its look at the flag and pending until it waits.
    if (!worker.stop(std::unique_lock<std::mutex>(pendingMutex), wakeup))
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "PkAsyncQueue::stop on its own worker");
}

void PkAsyncQueue::run()
{
    while (worker.running()) {
        std::vector<std::shared_ptr<PkBuffer>> batch;
        {
            std::unique_lock<std::mutex> lock(pendingMutex);
            wakeup.wait(lock, [this] { return !pending.empty() || !worker.running(); });
            if (!worker.running()) break;
            batch.swap(pending);
        }
        // A subscription changed during a batch counts from the next one on.
        const std::vector<std::shared_ptr<IPkAsyncQueue>> receivers = subscribers.copy();
        for (const auto &message : batch) {
            if (!worker.running()) break;
            for (const auto &receiver : receivers) receiver->onMessage(message);
        }
    }
}
