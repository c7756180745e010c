// Child processes of the tests and benchmarks: started from an argv, with
// extra environment and optionally inside a network namespace, waited for
// with a deadline, and stopped. Everything the child needs is made before
// the fork: a test process has other threads, one of which may hold the
// allocator's lock at the fork, so the child only calls dup2, open and exec.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wait.h"

struct ChildOptions {
    std::string netns;             // run through `ip netns exec <netns>` when set
    // NAME=VALUE added to (or replacing in) the test's environment; a
    // NAME alone takes the variable out.
    std::vector<std::string> env;
    // The child's standard streams: a descriptor of the test's, kInherit,
    // or kQuiet (/dev/null).
    static constexpr int kInherit = -1;
    static constexpr int kQuiet = -2;
    int in = kInherit;
    int out = kInherit;
    int err = kInherit;
    // Sent to the child when the thread that started it ends, so a server
    // goes with a test process that is killed; 0 sends nothing.
    int death_signal = 0;
    // The child leads a process group of its own, so that what it starts
    // can be stopped with it.
    bool own_group = false;
};

// The child's pid, or -1 when fork failed. An exec that fails ends the
// child with status 127.
inline pid_t child_spawn(const std::vector<std::string> &argv, const ChildOptions &options = {})
{
    std::vector<std::string> words;
    if (!options.netns.empty()) words = {"ip", "netns", "exec", options.netns};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &word : words) args.push_back(word.data());
    args.push_back(nullptr);
    // The environment the child gets: the test's, with the options' entries
    // in place of those of the same name.
    std::vector<std::string> env_text;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string &added : options.env) {
            const std::string name = added.substr(0, added.find('=')) + "=";
            replaced |= text.compare(0, name.size(), name) == 0;
        }
        if (!replaced) env_text.push_back(text);
    }
    for (const std::string &added : options.env)
        if (added.find('=') != std::string::npos) env_text.push_back(added);
    std::vector<char *> envp;
    for (std::string &entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (options.death_signal != 0) prctl(PR_SET_PDEATHSIG, options.death_signal);
    if (options.own_group) setpgid(0, 0);
    const int streams[3] = {options.in, options.out, options.err};
    for (int target = 0; target < 3; ++target) {
        if (streams[target] == ChildOptions::kInherit) continue;
        const int fd = streams[target] == ChildOptions::kQuiet ? open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY)
                                                               : streams[target];
        if (fd >= 0) dup2(fd, target);
    }
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
}

// Waits until the child ended and reaps it: true with its waitpid status in
// *status, false when it still ran at the deadline.
inline bool child_wait(pid_t pid, int *status, uint64_t ms = kWaitMs)
{
    int ignored = 0;
    int *into = status != nullptr ? status : &ignored;
    return pid > 0 && wait_until([&] { return waitpid(pid, into, WNOHANG) == pid; }, ms);
}

// Sends `signal_number` and reaps the child; one that has not ended `ms`
// after the signal is killed. Its waitpid status.
inline int child_stop(pid_t pid, int signal_number = SIGTERM, uint64_t ms = kWaitMs)
{
    int status = 0;
    if (pid <= 0) return status;
    kill(pid, signal_number);
    if (!child_wait(pid, &status, ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}
