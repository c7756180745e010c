// One iperf3 measurement beside a benchmark of ours: a one-test server
// started as `server` (a command and its arguments, quiet), the client run
// through the shell after the server had half a second to listen, and the
// client's JSON report handed back. The server ends by itself after its one
// test and is reaped here.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"

inline std::string bench_iperf3_report(const std::vector<std::string> &server, const std::string &client)
{
    ChildOptions quiet;
    quiet.out = quiet.err = ChildOptions::kQuiet;
    const pid_t child = child_spawn(server, quiet);
    usleep(500000);
    std::string json;
    if (FILE *pipe = popen(client.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) json.append(buffer, n);
        pclose(pipe);
    }
    if (child > 0) waitpid(child, nullptr, 0);
    return json;
}
