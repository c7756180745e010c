// Every test program prints the stacks of all its threads once when its
// tests are still running after VELTRANA_TEST_HANG_REPORT_S seconds
// (default 300, half of ctest's time-out): a hang that shows once in many
// CI runs is otherwise only a "Timeout" with no clue to where it stood.
// The stacks of its child processes follow.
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// gdb's stacks of every thread of process `pid`.
void print_process_stacks(const std::string &pid)
{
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

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void print_stacks(long seconds)
{
    fprintf(stderr, "\n*** still running after %ld s: stacks of every thread follow ***\n", seconds);
    fflush(stderr);
    print_process_stacks(std::to_string(getpid()));
    // The servers a test started (a display, a sound server) are where a
    // wait on them stands when this process only waits.
    std::vector<std::string> children;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::istringstream list(read_text(task.path().string() + "/children"));
        for (std::string child; list >> child;) children.push_back(child);
    }
    for (const std::string &child : children) {
        std::string command = read_text("/proc/" + child + "/cmdline");
        for (char &c : command)
            if (c == '\0') c = ' ';
        fprintf(stderr, "\n*** child process %s: %s ***\n", child.c_str(), command.c_str());
        fflush(stderr);
        print_process_stacks(child);
    }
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
