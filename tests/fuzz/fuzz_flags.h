// Flags a fuzz target needs by default. libFuzzer reads its flags after it
// has called LLVMFuzzerInitialize, which may change the arguments, and the
// last of two equal flags wins; so a default goes first, and the same flag
// on the command line still overrides it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_flags {

// Puts `flag` ("-name=value", lasting for the process) just after the
// program name. For LLVMFuzzerInitialize only.
inline void prepend(int *argc, char ***argv, char *flag)
{
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

// The defaults of a target that drives the engine's executors. Refusals its
// inputs cause are logged as warnings, a flood at hundreds of inputs a
// second, so only errors show. The executors allocate on their own schedule
// (workers started when tasks fall due together, each thread's reader
// records), so many an input ends with more allocations than frees, which
// the fuzzer takes for a possible leak: it would stop every thread and scan
// the heap after each such new input. Its check is off by default; the
// sanitizer's leak check at exit still runs, and since every input frees
// what it made, a block one leaked is unreachable by then.
inline void engine_defaults(int *argc, char ***argv)
{
    setenv("VELTRANA_LOG", "error", 0);
    static char no_leak_check[] = "-detect_leaks=0";
    prepend(argc, argv, no_leak_check);
}

// Where the environment variable `variable` names a folder, writes the
// target's seeds there and ends the process instead of fuzzing.
inline void write_seeds_if_asked(const char *variable, void (*write_seeds)(const std::string &folder))
{
    if (const char *folder = getenv(variable)) {
        write_seeds(folder);
        _exit(0);
    }
}

}  // namespace fuzz_flags
