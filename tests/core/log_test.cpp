#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace {

struct Written {
    uint64_t lines = 0;
    uint64_t reported_held = 0;  // the sum of the counts the lines carry
};

Written parse(const std::string &captured)
{
    static const std::regex line(
        R"(^\[\d+\.\d{3}\] error test: bad item( \((\d+) more like it in the last (\d+) s\))?$)");
    Written out;
    std::istringstream in(captured);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, line)) << text;
        ++out.lines;
        if (m[2].matched) out.reported_held += std::stoull(m[2].str());
    }
    return out;
}

// Items arrive `spacing_us` apart from t=0, spread over `threads`; every
// one is offered to the same limit, as from one call site.
struct Case {
    const char *purpose;
    uint64_t items;
    uint64_t spacing_us;
    int threads;
    uint64_t lines;  // expected
};

TEST(CoreLogLimit, BoundsTheLinesAndAccountsForEveryItem)
{
    constexpr uint64_t I = CORE_LOG_LIMIT_INTERVAL_MS * 1000;  // µs
    const Case cases[] = {
        {"a lone item is written", 1, 0, 1, 1},
        {"a burst in one instant gives one line", 100000, 0, 1, 1},
        {"a flood over 3.5 intervals gives one line per interval", 100000, 35 * I / 10 / 100000, 1, 4},
        {"a trickle at the interval loses nothing", 5, I, 1, 5},
        {"threads racing on one instant still give one line", 40000, 0, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        CoreLogLimit limit;
        std::atomic<uint64_t> passed{0};
        testing::internal::CaptureStderr();
        auto offer = [&](int thread) {
            for (uint64_t i = thread; i < c.items; i += c.threads)
                if (core_log_limited_at(&limit, i * c.spacing_us / 1000, CORE_LOG_ERROR, "test", "bad item"))
                    passed.fetch_add(1);
        };
        std::vector<std::thread> threads;
        for (int t = 1; t < c.threads; ++t) threads.emplace_back(offer, t);
        offer(0);
        for (std::thread &t : threads) t.join();
        const Written written = parse(testing::internal::GetCapturedStderr());
        EXPECT_EQ(written.lines, c.lines);
        EXPECT_EQ(passed.load(), written.lines);
        // Each item is written, reported in a later line's count, or
        // waiting for the next line's.
        EXPECT_EQ(written.lines + written.reported_held + limit.held.load(), c.items);
    }
}

}  // namespace
