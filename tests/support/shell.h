// Shell commands for the suites that set up network namespaces and links
// (ip, tc, the node tool): run one for its exit status, or for its output,
// and clear the namespaces a crashed run left. Any thread; each call waits
// for the command to end.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// True when the command ran and exited 0; its output is dropped.
inline bool run(const std::string &command)
{
    const int status = system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the command wrote to its standard output; empty when it could not start.
inline std::string output_of(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Deletes the namespaces named `prefix` + the pid of a process that no
// longer runs: leftovers of a run that crashed.
inline void remove_stale_namespaces(const char *prefix)
{
    DIR *dir = opendir("/var/run/netns");
    if (dir == nullptr) return;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        const int pid = atoi(name.c_str() + strlen(prefix));
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) run("ip netns del " + name);
    }
    closedir(dir);
}
