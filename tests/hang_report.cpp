// Every test program prints the stacks of all its threads once when it is
// still running after VELTRANA_TEST_HANG_REPORT_S seconds (default 300,
// half of ctest's time-out): a hang that shows once in many CI runs is
// otherwise only a "Timeout" with no clue to where it stood.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

void report(unsigned seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::string pid = std::to_string(getpid());
    fprintf(stderr, "\n*** still running after %u s: stacks of every thread follow ***\n", seconds);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off", "-ex",
               "thread apply all bt", static_cast<char *>(nullptr));
        fprintf(stderr, "*** no gdb to print the stacks ***\n");
        _exit(127);
    }
    if (child > 0) waitpid(child, nullptr, 0);
}

struct HangReport {
    HangReport()
    {
        const char *text = getenv("VELTRANA_TEST_HANG_REPORT_S");
        const long seconds = text != nullptr ? strtol(text, nullptr, 10) : 300;
        if (seconds > 0) std::thread(report, unsigned(seconds)).detach();
    }
} hang_report;

}  // namespace
