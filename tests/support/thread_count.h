// How many threads this process has, from /proc: tests that check nothing
// is left running compare it before and after, or wait for the threads of
// one name to end.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

inline size_t thread_count()
{
    size_t n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// Threads whose name (as core_thread_start gave it) is `name`.
inline size_t thread_count_named(const char *name)
{
    size_t n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            char comm[32] = {0};
            if (FILE *f = fopen(path.c_str(), "r")) {
                if (fgets(comm, sizeof(comm), f) != nullptr) comm[strcspn(comm, "\n")] = 0;
                fclose(f);
            }
            if (strcmp(comm, name) == 0) ++n;
        }
        closedir(dir);
    }
    return n;
}
