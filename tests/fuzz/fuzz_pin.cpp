// Every fuzz target runs on one processor. Most targets hand each input to
// the library's own threads (pipes, executors, receive threads) and wait
// until they are done with it. Spread over processors, every hand-off is a
// wake-up across processors and the waiting thread polls on a processor of
// its own while the work runs on another: together that costs several
// times the work itself. On one processor a waiting thread's yield hands
// the processor straight to the thread it waits for.
//
// Which processor: the lowest of those the process may use that no other
// target holds. A target holds its processor by a lock on a file named
// after it (in FUZZ_PIN_DIR, else a folder of this user's under the
// temporary folder), which the kernel lets go when the process ends,
// however it ends. So targets started side by side never share one while
// another idles, as they did when each took the processor it happened to
// start on. With every allowed processor held, a target takes the one it
// started on.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string lock_folder()
{
    if (const char *dir = getenv("FUZZ_PIN_DIR"); dir != nullptr && *dir != '\0') return dir;
    const char *tmp = getenv("TMPDIR");
    std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    folder += "/veltrana-fuzz-pin." + std::to_string(getuid());
    return folder;
}

// Takes the lock of `cpu`; the descriptor stays open for the process's
// life, and with it the lock.
bool hold(const std::string &folder, int cpu)
{
    const std::string path = folder + "/cpu" + std::to_string(cpu);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    close(fd);
    return false;
}

int pick(const cpu_set_t &allowed)
{
    const std::string folder = lock_folder();
    mkdir(folder.c_str(), 0700);  // there already, most times
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed) && hold(folder, cpu)) return cpu;
    const int cpu = sched_getcpu();
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) return cpu;
    for (int first = 0; first < CPU_SETSIZE; ++first)
        if (CPU_ISSET(first, &allowed)) return first;
    return -1;
}

bool pin_to_one_processor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) <= 1) return false;
    const int cpu = pick(allowed);
    if (cpu < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
}

// Before main, so that every thread the target starts inherits it.
[[maybe_unused]] const bool pinned = pin_to_one_processor();

}  // namespace
