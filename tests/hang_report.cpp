// Every test program prints the stacks of all its threads once when its
// tests are still running after VELTRANA_TEST_HANG_REPORT_S seconds
// (default 300, half of ctest's time-out): a hang that shows once in many
// CI runs is otherwise only a "Timeout" with no clue to where it stood.
// The watch is a test environment, so that its thread runs only while
// tests do and has ended before the program exits.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace
{

void print_stacks(long seconds)
{
    const std::string pid = std::to_string(getpid());
    fprintf(stderr, "\n*** still running after %ld s: stacks of every thread follow ***\n", seconds);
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

class HangReport : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const char *text = getenv("VELTRANA_TEST_HANG_REPORT_S");
        const long seconds = text != nullptr ? strtol(text, nullptr, 10) : 300;
        if (seconds <= 0) return;
        watch_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(lock_);
            if (!ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) print_stacks(seconds);
        });
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        ended_.notify_all();
        if (watch_.joinable()) watch_.join();
    }

private:
    std::thread watch_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
};

::testing::Environment *const registered = ::testing::AddGlobalTestEnvironment(new HangReport);

}  // namespace
