// The race detector's defaults for every test program built with it (the
// TSAN_OPTIONS of a run add to them; tests/tsan.supp names the rest).
//
// GLib, GStreamer and the PulseAudio client are not instrumented: the
// detector sees neither their locks (futexes of their own) nor their loads
// and stores, only the C library calls they make (malloc, free, memcpy,
// close...). Each such call would read as a race with the call another of
// their threads made before handing the memory over through a lock it
// cannot see: GStreamer's camera provider, a device monitor stopping it,
// a task pool's job record, showed it every few runs. With
// ignore_noninstrumented_modules those calls made by the libraries
// themselves are not accesses; their thread starts, joins and pthread locks
// still order threads, and everything our code does (its own loads,
// stores and C library calls) is checked as before. What it gives up: a
// free or copy that one of those libraries makes for us (g_free, g_strdup)
// no longer races with an unlocked access of ours on another thread.
extern "C" const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
