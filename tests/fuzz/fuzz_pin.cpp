// Every fuzz target runs on one processor. Most targets hand each input to
// the library's own threads (pipes, executors, receive threads) and wait
// until they are done with it. Spread over processors, every hand-off is a
// wake-up across processors and the waiting thread polls on a processor of
// its own while the work runs on another: together that costs several
// times the work itself. On one processor a waiting thread's yield hands
// the processor straight to the thread it waits for. Which processor: the
// one the process starts on, where the scheduler found room for it, so
// that targets started side by side tend to land apart.
#include <sched.h>

namespace {

bool pin_to_one_processor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) <= 1) return false;
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
        for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
}

// Before main, so that every thread the target starts inherits it.
[[maybe_unused]] const bool pinned = pin_to_one_processor();

}  // namespace
