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
// still order threads, and our own loads and stores are checked as before.
// What it gives up: C library calls are not accesses either, ours included
// (free, memcpy, delete through the C++ library), so a free or copy does not
// race with an unlocked access on another thread; docs/testing.md has the
// counts, and why no narrower setting keeps ours.
extern "C" const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
