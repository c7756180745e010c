// The race detector's defaults for every test program built with it (the
// TSAN_OPTIONS of a run add to them; tests/tsan.supp names single library
// faults).
//
// GLib, GStreamer and its plug-ins, the PulseAudio client, X11, GTK and the
// rest of the desktop's libraries are not instrumented: the detector sees
// neither their locks (futexes of their own) nor their loads and stores,
// only the C library calls they make (malloc, free, memcpy, close...). Each
// such call would read as a race with the call another of their threads
// made before handing the memory over through a lock it cannot see:
// GStreamer's camera provider, a device monitor stopping it, a task pool's
// job record, libvpx's encoder threads, showed it every few runs.
//
// So each of those libraries is named in a called_from_lib line: the
// detector leaves out the C library calls made from its code, one library
// at a time, which is what ignore_noninstrumented_modules=1 did for every
// module at once. A line drops no race of the library's (its own loads and
// stores were never seen; no suppression names a library for its races,
// race:libglib and the like). The lines are made when the build is
// configured (tsan_libraries.cmake, which says which libraries). What stays
// checked is every call made from our code, from the C++ library (its
// copies for us; operator new and delete are the detector's own) and from
// glibc itself: a delete or free of ours against an unlocked write on
// another thread is a race (the mutant tsan_mutant.freed_handoff).
//
// ignore_noninstrumented_modules=1, the default before, left all of that
// out: on Linux the detector cannot tell which modules are instrumented, so
// it took every module for uninstrumented, the test program too, and no C
// library call, ours included, counted as an access. That mutant was
// reported 0 times in 3 with it, 3 in 3 with these lines.
//
// What the lines also leave out: a named library's pthread locks,
// condition variables, once-calls and file descriptor wake-ups order
// nothing for the detector (only thread starts and joins still do), so a
// hand-off through one of them is marked where our code makes it
// (src/core/tsan.h), as for GLib's futexes. GLib's g_rec_mutex_trylock
// locks out of its sight while g_rec_mutex_unlock, a jump to
// pthread_mutex_unlock, unlocks in it; the one caller says so
// (CORE_TSAN_TRYLOCKED). docs/testing.md has the counts.
extern "C" const char *__tsan_default_suppressions()
{
    return
#include "tsan_libraries.inc"
        ;
}
