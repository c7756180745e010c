/* A starved machine, made on purpose: preloaded into a test program, this
 * library makes every sleep and every timed condition wait that runs out
 * last longer than asked, as it does when the processor is given to others.
 * Code that takes a sleep for "the other thread has done it by now", or a
 * time-out for "the thread is gone", fails here every time instead of once
 * in a hundred runs on a busy CI machine.
 *
 *   VELTRANA_SLOW_MS       the most a sleep or wait is stretched, in ms
 *                          (default 30)
 *   VELTRANA_SLOW_PERCENT  the share of calls that are stretched, 0 to 100
 *                          (default 100)
 *
 *   VELTRANA_SLOW_SKIP     programs left at their own speed, by name,
 *                          separated by spaces (default "ctest": the
 *                          runner itself is not what is tested)
 *
 * A sleep is stretched by the whole amount; a condition wait that timed out
 * by a random part of it, with its mutex let go meanwhile, since a waiter
 * that was not scheduled holds nothing either. Under AddressSanitizer the
 * runtime must be told not to insist on coming first
 * (ASAN_OPTIONS=verify_asan_link_order=0). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*nanosleep_fn)(const struct timespec *, struct timespec *);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);
typedef int (*usleep_fn)(useconds_t);
typedef int (*timedwait_fn)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
typedef int (*clockwait_fn)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);

static nanosleep_fn real_nanosleep;
static clock_nanosleep_fn real_clock_nanosleep;
static usleep_fn real_usleep;
static timedwait_fn real_timedwait;
static clockwait_fn real_clockwait;
static long stretch_ms = -1;
static unsigned percent = 100;
static __thread uint64_t draw_state;

/* The next definition in the lookup order: a sanitizer's interceptor when
 * one comes before the C library (it must see every wait, or it takes a
 * mutex released inside the wait for one still held), else the C library's
 * default version. */
static void *next_symbol(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

static void set_up(void)
{
    if (stretch_ms >= 0) return;
    real_nanosleep = (nanosleep_fn)next_symbol("nanosleep");
    real_clock_nanosleep = (clock_nanosleep_fn)next_symbol("clock_nanosleep");
    real_usleep = (usleep_fn)next_symbol("usleep");
    real_timedwait = (timedwait_fn)next_symbol("pthread_cond_timedwait");
    real_clockwait = (clockwait_fn)next_symbol("pthread_cond_clockwait");
    extern char *program_invocation_short_name;
    const char *share = getenv("VELTRANA_SLOW_PERCENT");
    if (share != NULL) percent = (unsigned)strtoul(share, NULL, 10);
    const char *ms = getenv("VELTRANA_SLOW_MS");
    stretch_ms = ms != NULL ? strtol(ms, NULL, 10) : 30;
    if (stretch_ms < 0) stretch_ms = 0;
    const char *skip = getenv("VELTRANA_SLOW_SKIP");
    if (skip == NULL) skip = "ctest";
    const size_t own = strlen(program_invocation_short_name);
    for (const char *at = skip; *at != '\0';) {
        const size_t length = strcspn(at, " ");
        if (length == own && strncmp(at, program_invocation_short_name, own) == 0) stretch_ms = 0;
        at += length;
        at += strspn(at, " ");
    }
}

static uint64_t draw(void)
{
    if (draw_state == 0) draw_state = (uint64_t)(uintptr_t)&draw_state ^ 0x9E3779B97F4A7C15ull;
    draw_state ^= draw_state << 13;
    draw_state ^= draw_state >> 7;
    draw_state ^= draw_state << 17;
    return draw_state;
}

/* The extra time for this call, in ns: 0 for calls left alone. */
static uint64_t extra_ns(int whole)
{
    set_up();
    if (stretch_ms == 0 || draw() % 100 >= percent) return 0;
    const uint64_t most = (uint64_t)stretch_ms * 1000000ull;
    return whole ? most : draw() % (most + 1);
}

static void pause_for(uint64_t ns)
{
    if (ns == 0 || real_nanosleep == NULL) return;
    struct timespec left = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    while (real_nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    const uint64_t extra = extra_ns(1);
    const int rc = real_nanosleep(request, remaining);
    if (rc == 0) pause_for(extra);
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remaining)
{
    const uint64_t extra = extra_ns(1);
    const int rc = real_clock_nanosleep(clock, flags, request, remaining);
    if (rc == 0) pause_for(extra);
    return rc;
}

int usleep(useconds_t us)
{
    const uint64_t extra = extra_ns(1);
    const int rc = real_usleep(us);
    if (rc == 0) pause_for(extra);
    return rc;
}

static void late_waiter(pthread_mutex_t *mutex)
{
    const uint64_t extra = extra_ns(0);
    if (extra == 0) return;
    pthread_mutex_unlock(mutex);
    pause_for(extra);
    pthread_mutex_lock(mutex);
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    set_up();
    const int rc = real_timedwait(cond, mutex, deadline);
    if (rc == ETIMEDOUT) late_waiter(mutex);
    return rc;
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *deadline)
{
    set_up();
    const int rc = real_clockwait(cond, mutex, clock, deadline);
    if (rc == ETIMEDOUT) late_waiter(mutex);
    return rc;
}
