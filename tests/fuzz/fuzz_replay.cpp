// What each input reached, for tests/fuzz/replay_check.sh: with
// FUZZ_REPLAY_EDGES naming a file, every input a target runs appends one
// line to it: the input's size, a colon, and the indices of the code edges
// the input reached, counted from the start of the process's coverage
// table. libFuzzer keeps no such
// record per input (its coverage report and feature files hold what is new
// to the process), and a process per input costs a fraction of a second
// of start-up, ten times what most inputs take. So the check runs a
// target's seeds in one process and reads them apart here.
// FUZZ_REPLAY_TABLE names a file that gets, once, each edge's address
// relative to the program's load address and whether it opens a function,
// so that the check can tell which function an edge is in.
//
// The link calls this in place of the harness's LLVMFuzzerTestOneInput
// (--wrap). Its own code goes without coverage hooks, so reading the
// counters counts nothing. Without FUZZ_REPLAY_EDGES it
// only passes the input on.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
int __real_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// The linker's bounds of the compiler's coverage sections: one counter per
// edge, and for each the pair of its address and flags (bit 0: a
// function's entry).
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
extern const uintptr_t __start___sancov_pcs[] __attribute__((weak));
extern const uintptr_t __stop___sancov_pcs[] __attribute__((weak));
}

// No coverage hooks in this file's code.
#define UNCOUNTED __attribute__((no_sanitize("coverage")))

namespace {

UNCOUNTED FILE *open_named(const char *variable, const char *mode)
{
    const char *path = getenv(variable);
    if (path == nullptr || *path == '\0') return nullptr;
    FILE *f = fopen(path, mode);
    if (f == nullptr) {
        fprintf(stderr, "fuzz_replay: cannot open %s (%s)\n", path, variable);
        abort();
    }
    return f;
}

UNCOUNTED void write_table()
{
    FILE *f = open_named("FUZZ_REPLAY_TABLE", "w");
    if (f == nullptr || __start___sancov_pcs == nullptr) {
        if (f != nullptr) fclose(f);
        return;
    }
    Dl_info info = {};
    const uintptr_t base =
        dladdr(reinterpret_cast<void *>(&__real_LLVMFuzzerTestOneInput), &info) != 0
            ? reinterpret_cast<uintptr_t>(info.dli_fbase)
            : 0;
    for (const uintptr_t *pc = __start___sancov_pcs; pc + 1 < __stop___sancov_pcs; pc += 2)
        fprintf(f, "%lx %lu\n", static_cast<unsigned long>(pc[0] - base), static_cast<unsigned long>(pc[1] & 1));
    fclose(f);
}

}  // namespace

extern "C" UNCOUNTED int __wrap_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *const edges = []() UNCOUNTED {
        FILE *f = open_named("FUZZ_REPLAY_EDGES", "a");
        if (f != nullptr) write_table();
        return f;
    }();
    const int result = __real_LLVMFuzzerTestOneInput(data, size);
    if (edges == nullptr || __start___sancov_cntrs == nullptr) return result;
    // libFuzzer clears the counters before each input.
    fprintf(edges, "%zu:", size);
    for (const uint8_t *c = __start___sancov_cntrs; c < __stop___sancov_cntrs; ++c)
        if (*c != 0) fprintf(edges, " %lu", static_cast<unsigned long>(c - __start___sancov_cntrs));
    fputc('\n', edges);
    fflush(edges);
    return result;
}
