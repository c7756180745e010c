// How many threads this process has, from /proc: tests that check nothing
// is left running compare it before and after.
#pragma once

#include <dirent.h>

#include <cstddef>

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
