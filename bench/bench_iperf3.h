// One iperf3 measurement beside a benchmark of ours: a one-test server
// started as `server` (a command and its arguments, quiet), the client run
// through the shell after the server had half a second to listen, and the
// client's JSON report handed back. The server ends by itself after its one
// test and is reaped here.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

inline std::string bench_iperf3_report(const std::vector<std::string> &server, const std::string &client)
{
    const pid_t child = fork();
    if (child == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        std::vector<char *> argv;
        for (const std::string &word : server) argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    usleep(500000);
    std::string json;
    if (FILE *pipe = popen(client.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) json.append(buffer, n);
        pclose(pipe);
    }
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
    }
    return json;
}
