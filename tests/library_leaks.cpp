// What shared libraries allocate in their own constructors, before any code
// of the test program runs, is not ours: GLib's first quark block, which
// GLib abandons on purpose when the quark table grows, is the one that
// shows. LeakSanitizer is kept off for those constructors and on from the
// program's first constructor, so that no suppression (and no slow unwinder
// to reach a suppressed frame through libraries built without frame
// pointers) is needed for them. The main program's pre-initialisers run
// before every shared library's constructors, its prioritised constructors
// after them and before its own static objects.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace {

void leaks_unseen_in_libraries() { __lsan_disable(); }

__attribute__((constructor(101))) void leaks_seen_from_the_program() { __lsan_enable(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const g_before_libraries)() = leaks_unseen_in_libraries;
#endif
