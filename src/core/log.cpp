/*
 * Filters diagnostic messages by level, formats them into a fixed buffer and writes them to stderr
 * with a monotonic timestamp. Plain and rate-limited calls meet in write_line; the limited ones
 * first pass log_limited, which checks the level and then lets pass_limit decide whether this
 * caller writes or is only counted. The level is shared by the process, while each limiter's state
 * lives in the caller's CoreLogLimit.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"

namespace {

int configured_level()
{
    // Initialised once, on the first call, even when threads race; later changes to the
    // environment have no effect.
    static const int level = [] {
        const char *value = getenv("VELTRANA_LOG");
        if (value == nullptr) return static_cast<int>(CORE_LOG_WARN);
        if (strcmp(value, "error") == 0) return static_cast<int>(CORE_LOG_ERROR);
        if (strcmp(value, "info") == 0) return static_cast<int>(CORE_LOG_INFO);
        if (strcmp(value, "debug") == 0) return static_cast<int>(CORE_LOG_DEBUG);
        return static_cast<int>(CORE_LOG_WARN);
    }();
    return level;
}

// Indexed by CoreLogLevel, so the order must follow the enum's values.
const char *const kLevelNames[] = {"error", "warn", "info", "debug"};

void write_line(CoreLogLevel level, const char *module, const char *message)
{
    uint64_t ms = core_clock_mono_ns() / 1000000;
    fprintf(stderr, "[%llu.%03llu] %s %s: %s\n", static_cast<unsigned long long>(ms / 1000),
            static_cast<unsigned long long>(ms % 1000), kLevelNames[level], module, message);
}

// Whether a line may go through `limit` at `now_ms`; when it may, *held is
// how many were held back since the last one and *since_ms how long ago
// that one was written (0 for the first).
bool pass_limit(CoreLogLimit *limit, uint64_t now_ms, uint64_t *held, uint64_t *since_ms)
{
    // The mark is 0 until a first line passes. A line written at 5000 ms sets it to 15000; after 3
    // held calls, one at 17000 gets *held = 3 and *since_ms = 17000 - (15000 - 10000) = 12000.
    uint64_t next = limit->next_ms.load();
    // Only the thread that moves the mark writes: the others count.
    if (now_ms < next || !limit->next_ms.compare_exchange_strong(next, now_ms + CORE_LOG_LIMIT_INTERVAL_MS)) {
        limit->held.fetch_add(1);
        return false;
    }
    *held = limit->held.exchange(0);
    *since_ms = next == 0 ? 0 : now_ms - (next - CORE_LOG_LIMIT_INTERVAL_MS);
    return true;
}

bool log_limited(CoreLogLimit *limit, uint64_t now_ms, CoreLogLevel level, const char *module, const char *format,
                 va_list args)
{
    // Checked before the limiter, so a switched-off line neither uses up the interval nor counts
    // as held back.
    if (limit == nullptr || !core_log_enabled(level)) return false;
    uint64_t held = 0, since_ms = 0;
    if (!pass_limit(limit, now_ms, &held, &since_ms)) return false;
    char message[1024];
    vsnprintf(message, sizeof(message), format, args);
    if (held > 0) {
        // The suffix is cut to the room left; seconds round up, so 12001 ms reads as 13 s.
        const size_t used = strlen(message);
        snprintf(message + used, sizeof(message) - used, " (%llu more like it in the last %llu s)",
                 static_cast<unsigned long long>(held), static_cast<unsigned long long>((since_ms + 999) / 1000));
    }
    write_line(level, module, message);
    return true;
}

}  // namespace

bool core_log_enabled(CoreLogLevel level)
{
    // At info (2), levels 0 to 2 pass and debug (3) does not.
    return static_cast<int>(level) <= configured_level();
}

void core_log(CoreLogLevel level, const char *module, const char *format, ...)
{
    if (!core_log_enabled(level)) return;
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    write_line(level, module, message);
}

bool core_log_limited(CoreLogLimit *limit, CoreLogLevel level, const char *module, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const bool written = log_limited(limit, core_clock_mono_ms(), level, module, format, args);
    va_end(args);
    return written;
}

bool core_log_limited_at(CoreLogLimit *limit, uint64_t now_ms, CoreLogLevel level, const char *module,
                         const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const bool written = log_limited(limit, now_ms, level, module, format, args);
    va_end(args);
    return written;
}
