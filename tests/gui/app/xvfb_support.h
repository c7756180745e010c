// A private Xvfb of a chosen screen size for the shell's suites, stopped
// with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "xvfb.h"

namespace apptest {

struct Xvfb {
    pid_t pid = 0;
    std::string name;  // ":N", empty when the server did not start

    explicit Xvfb(const char *screen)
    {
        name = testsupport::xvfb_start({"-screen", "0", screen, "-nolisten", "tcp"}, &pid);
    }
    ~Xvfb()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;
};

}  // namespace apptest
