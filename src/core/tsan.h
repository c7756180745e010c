// Hand-offs the race detector cannot see: GLib and GStreamer are not built
// with ThreadSanitizer and their GMutex is a bare futex, so an object one
// thread fills and posts through one of their queues or buses, and another
// thread reads or frees, reads as a race. CORE_TSAN_RELEASE(addr) on the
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

#if defined(CORE_TSAN_ENABLED)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define CORE_TSAN_RELEASE(addr) __tsan_release((void *)(addr))
#define CORE_TSAN_ACQUIRE(addr) __tsan_acquire((void *)(addr))
#else
#define CORE_TSAN_RELEASE(addr) ((void)(addr))
#define CORE_TSAN_ACQUIRE(addr) ((void)(addr))
#endif
