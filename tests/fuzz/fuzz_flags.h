// Flags a fuzz target needs by default. libFuzzer reads its flags after it
// has called LLVMFuzzerInitialize, which may change the arguments, and the
// last of two equal flags wins; so a default goes first, and the same flag
// on the command line still overrides it.
#pragma once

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

}  // namespace fuzz_flags
