// Hand-offs the race detector cannot see: GLib and GStreamer are not built
// with ThreadSanitizer, their GMutex is a bare futex, and the detector
// leaves out the C library calls they make themselves, their pthread locks
// and wake-ups among them (tests/tsan_options.cpp). So an object one thread
// fills and posts through one of their queues or buses, or leaves behind
// for the thread that stops their streaming threads, and another thread
// reads or frees, reads as a race. CORE_TSAN_RELEASE(addr) on the
// posting side, before the object is handed over, and CORE_TSAN_ACQUIRE(addr)
// on the receiving side, before it is touched, tell the detector the order
// the library's own lock gives. Both compile to nothing outside a
// ThreadSanitizer build; addr is only a key and is never read.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define CORE_TSAN_ENABLED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORE_TSAN_ENABLED 1
#endif
#endif

// CORE_TSAN_TRYLOCKED(mutex) tells the detector of a pthread mutex a library
// took out of its sight, before our code gives it back in its sight: GLib's
// g_rec_mutex_trylock locks among GLib's own calls, which the detector
// leaves out, but g_rec_mutex_unlock ends in a jump to pthread_mutex_unlock,
// which it takes for a call of ours and would report as the unlock of a
// mutex nobody holds.
#if defined(CORE_TSAN_ENABLED)
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define CORE_TSAN_RELEASE(addr) __tsan_release((void *)(addr))
#define CORE_TSAN_ACQUIRE(addr) __tsan_acquire((void *)(addr))
#define CORE_TSAN_TRYLOCKED(mutex)                                                                                     \
    do {                                                                                                               \
        __tsan_mutex_pre_lock((void *)(mutex), __tsan_mutex_try_lock);                                                 \
        __tsan_mutex_post_lock((void *)(mutex), __tsan_mutex_try_lock, 0);                                             \
    } while (0)
#else
#define CORE_TSAN_RELEASE(addr) ((void)(addr))
#define CORE_TSAN_ACQUIRE(addr) ((void)(addr))
#define CORE_TSAN_TRYLOCKED(mutex) ((void)(mutex))
#endif
