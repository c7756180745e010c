// Waiting in the fuzz targets for what an input started to end (a close, a
// free, a delivery, a teardown), so that nothing of one input runs into the
// next. The limit is far beyond the work: a wait that runs out is a fault
// worth the crash, and the caller aborts on false. Most waits end within a
// few yields; some do not (under the sanitizer the end of a thread unmaps
// its shadow and stack, milliseconds in all), and a wait that only yielded
// would spend them competing for the processor with the work it waits for.
// Past the first polls it pauses between them instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

template <typename Done>
bool fuzz_wait_until(Done done, uint64_t limit_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (uint32_t polls = 0; !done(); ++polls) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (polls < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}
