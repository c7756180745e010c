// A private Xvfb for a test program. The server picks a free display number
// itself (-displayfd) and writes it once it accepts connections: a number
// chosen here from the lock files could be taken meanwhile by another test
// program's or scenario's server, and the suite would then draw on, and wait
// for, a server not its own.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "child_process.h"

namespace testsupport {

// Starts "Xvfb -displayfd FD OPTIONS..." and returns its display (":N"), or
// an empty text when it did not come up. `*pid` is the server's process
// whenever one was started, for the caller to stop. The server goes with the
// calling thread, so with the test process even when that is killed.
inline std::string xvfb_start(std::initializer_list<const char *> options,
                              pid_t *pid) {
  *pid = 0;
  int ready[2];
  if (pipe(ready) != 0)
    return {};
  std::vector<std::string> args = {"Xvfb", "-displayfd",
                                   std::to_string(ready[1])};
  for (const char *option : options)
    args.emplace_back(option);
  ChildOptions quiet;
  quiet.out = quiet.err = ChildOptions::kQuiet;
  quiet.death_signal = SIGTERM;
  const pid_t child = child_spawn(args, quiet);
  close(ready[1]);
  if (child < 0) {
    close(ready[0]);
    return {};
  }
  *pid = child;
  std::string number;
  struct pollfd waiting = {ready[0], POLLIN, 0};
  char c = 0;
  // A bound for a machine busy with other suites, not a measured time: at
  // load 80 a start took longer than 30 s, and a display that is not there
  // fails the run.
  while (poll(&waiting, 1, 120000) == 1 && read(ready[0], &c, 1) == 1 &&
         c != '\n')
    number.push_back(c);
  close(ready[0]);
  return !number.empty() && c == '\n' ? ":" + number : std::string();
}

} // namespace testsupport
