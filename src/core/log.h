// Diagnostic log of the engine side, written to standard error.
// The level comes from VELTRANA_LOG (error, warn, info, debug; default warn).
// Safe from any thread; one line is written in one call.
//
// Lines whose cause comes from outside (a refused record, a bad datagram,
// an unknown message) go through a CoreLogLimit of their own, so that a
// peer cannot fill the log and the disk at the rate it sends: the first
// such line is written, then at most one per CORE_LOG_LIMIT_INTERVAL_MS,
// which tells how many were held back since the one before. What was
// dropped stays counted where it is counted; the log only says that it
// happens.
#pragma once

#include <atomic>
#include <cstdint>

enum CoreLogLevel { CORE_LOG_ERROR = 0, CORE_LOG_WARN = 1, CORE_LOG_INFO = 2, CORE_LOG_DEBUG = 3 };

#define CORE_LOG_LIMIT_INTERVAL_MS 10000

// One per call site, static: `static CoreLogLimit limit;`.
struct CoreLogLimit {
    std::atomic<uint64_t> next_ms{0};  // monotonic ms from which a line may be written again
    std::atomic<uint64_t> held{0};     // lines held back since the last one written
};

void core_log(CoreLogLevel level, const char *module, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

bool core_log_enabled(CoreLogLevel level);

// core_log through `limit`. True when the line was written; false when it
// was held back (and counted for the next one) or its level is off.
bool core_log_limited(CoreLogLimit *limit, CoreLogLevel level, const char *module, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The same at `now_ms` on the monotonic clock rather than the clock's
// reading, so that intervals can be walked through without waiting.
bool core_log_limited_at(CoreLogLimit *limit, uint64_t now_ms, CoreLogLevel level, const char *module,
                         const char *format, ...) __attribute__((format(printf, 5, 6)));
