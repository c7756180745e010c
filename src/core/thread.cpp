/*
 * Starts, numbers and joins threads on top of pthreads. A start fills a heap record and passes it
 * to the trampoline, which runs the thread function through core_thread_entry. The join functions
 * all lead to join_within, which takes the record from its owner and waits in slices, then either
 * frees the record or moves it to the list of abandoned ones. The two counters only report what
 * happened and steer nothing.
 */
#include "core/thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/random.h"

namespace {

// Ids begin at 1 because 0 means no id yet, both in t_thread_id and in a record.
std::atomic<uint64_t> g_next_thread_id{1};
std::atomic<uint64_t> g_abandoned{0};
std::atomic<uint64_t> g_late{0};

// Records of abandoned threads stay reachable here: the thread may still
// read its arguments, so the record is never freed.
std::mutex g_abandoned_lock;
// The vector is never deleted, so no static destructor takes it away from a join that runs during
// exit.
std::vector<CoreThreadRecord *> *g_abandoned_records = new std::vector<CoreThreadRecord *>();
thread_local uint64_t t_thread_id = 0;

void *thread_trampoline(void *parameter)
{
    core_thread_entry(static_cast<CoreThreadRecord *>(parameter));
    return nullptr;
}

}  // namespace

// A thread that did not come through core_thread_entry, such as the main one, draws its id at its
// first call here.
uint64_t core_thread_current_id(void)
{
    if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    return t_thread_id;
}

int core_thread_entry(CoreThreadRecord *record)
{
    if (record->id != 0) t_thread_id = record->id;
    core_srand(static_cast<uint32_t>(core_clock_wall_us() + core_clock_mono_ns() / 1000));
    // fn may free the record before it returns, as the timer thread does when destroyed from its
    // callback, so nothing may read the record afterwards.
    return record->fn(record->args);
}

CoreThreadRecord *core_thread_start(CoreThreadFn fn, void *arg0, void *arg1, const char *name)
{
    if (fn == nullptr) return nullptr;
    auto *record = static_cast<CoreThreadRecord *>(calloc(1, sizeof(CoreThreadRecord)));
    if (record == nullptr) return nullptr;
    record->fn = fn;
    record->args[0] = arg0;
    record->args[1] = arg1;
    record->id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    if (name != nullptr)
        for (size_t i = 0; i + 1 < sizeof(record->name) && name[i] != '\0'; ++i) record->name[i] = name[i];
    // The new thread may run at once, so all it reads has to be in the record by now.
    if (pthread_create(&record->thread, nullptr, thread_trampoline, record) != 0) {
        free(record);
        return nullptr;
    }
    if (record->name[0] != '\0') pthread_setname_np(record->thread, record->name);
    return record;
}

namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;

// The thread runs on detached; its record stays because it still reads its
// argument pair.
void leave_running(CoreThreadRecord *r, const char *why)
{
    pthread_detach(r->thread);
    {
        std::lock_guard<std::mutex> guard(g_abandoned_lock);
        g_abandoned_records->push_back(r);
    }
    g_abandoned.fetch_add(1, std::memory_order_relaxed);
    core_log(CORE_LOG_ERROR, "thread", "thread %llu (%s) %s; left running", static_cast<unsigned long long>(r->id),
             r->name, why);
}

int join_within(CoreThreadRecord **record, uint32_t report_ms, uint64_t limit_ms)
{
    if (record == nullptr || *record == nullptr) return 0;
    CoreThreadRecord *r = *record;
    *record = nullptr;
    // An interval of 0 would never advance waited_ms, and a join without a limit would spin and
    // log for as long as the thread runs.
    if (report_ms == 0) report_ms = 1;
    uint64_t waited_ms = 0;
    int rc;
    for (;;) {
        // Every slice but a limit's last one ends at a report.
        const uint64_t slice_ms = std::min<uint64_t>(report_ms, limit_ms - waited_ms);
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        // tv_nsec has to stay below one second: 900000000 ns plus 3000 ms gives 3900000000,
        // carried as 3 s and 900000000 ns.
        uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + slice_ms * 1000000ull;
        deadline.tv_sec += static_cast<time_t>(ns / 1000000000ull);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000ull);
        // The deadline is absolute, so a retry after an interruption does not lengthen the slice.
        while ((rc = pthread_timedjoin_np(r->thread, nullptr, &deadline)) == EINTR) {
        }
        if (rc != ETIMEDOUT) break;
        waited_ms += slice_ms;
        // With slices of 3000 ms and a limit of 5000, the first passes this test and is reported;
        // the second is cut to 2000 and ends the loop. A limit of 0 ends it after one look.
        if (waited_ms >= limit_ms) break;
        // The thread is late, not gone: its owner frees what it uses once we
        // return, so say so loudly and keep waiting.
        if (waited_ms == slice_ms) g_late.fetch_add(1, std::memory_order_relaxed);
        core_log(CORE_LOG_ERROR, "thread", "thread %llu (%s) has not stopped after %llu ms; still waiting for it",
                 static_cast<unsigned long long>(r->id), r->name, static_cast<unsigned long long>(waited_ms));
    }
    if (rc == 0) {
        if (waited_ms != 0)
            core_log(CORE_LOG_WARN, "thread", "thread %llu (%s) stopped late, after more than %llu ms",
                     static_cast<unsigned long long>(r->id), r->name, static_cast<unsigned long long>(waited_ms));
        free(r);
        return 0;
    }
    char why[96];
    if (rc == ETIMEDOUT)
        snprintf(why, sizeof(why), "has not stopped within its join's %llu ms",
                 static_cast<unsigned long long>(limit_ms));
    else  // a thread joining itself (EDEADLK) cannot wait for its own end
        snprintf(why, sizeof(why), "cannot be joined (%s)", strerror(rc));
    leave_running(r, why);
    return -1;
}

}  // namespace

int core_thread_join_ms(CoreThreadRecord **record, uint32_t report_ms)
{
    return join_within(record, report_ms, kNoLimit);
}

int core_thread_join_for(CoreThreadRecord **record, uint32_t limit_ms)
{
    return join_within(record, CORE_THREAD_JOIN_TIMEOUT_MS, limit_ms);
}

int core_thread_join(CoreThreadRecord **record)
{
    return core_thread_join_ms(record, CORE_THREAD_JOIN_TIMEOUT_MS);
}

uint64_t core_thread_abandoned_count(void)
{
    return g_abandoned.load(std::memory_order_relaxed);
}

uint64_t core_thread_late_join_count(void)
{
    return g_late.load(std::memory_order_relaxed);
}
