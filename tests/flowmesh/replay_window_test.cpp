// The replay window of the paced and media-rate streams: which numbers it
// calls new, taken or too old after a run of takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "flowmesh/replay_window.h"

namespace {

constexpr uint64_t kSpan = FLOWMESH_REPLAY_SPAN;
constexpr FlowmeshReplayVerdict kNew = FLOWMESH_REPLAY_NEW;
constexpr FlowmeshReplayVerdict kTaken = FLOWMESH_REPLAY_TAKEN;
constexpr FlowmeshReplayVerdict kOld = FLOWMESH_REPLAY_TOO_OLD;
// A number whose word is number 0's, four rings of words on.
constexpr uint64_t kReused = FLOWMESH_REPLAY_WORDS * 4 * 64;

std::vector<uint64_t> run(uint64_t from, uint64_t to)
{
    std::vector<uint64_t> numbers;
    for (uint64_t n = from; n <= to; ++n) numbers.push_back(n);
    return numbers;
}

std::vector<uint64_t> join(std::vector<uint64_t> a, const std::vector<uint64_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FlowmeshReplayWindow, VerdictsAfterTakes)
{
    struct Check {
        uint64_t sequence;
        FlowmeshReplayVerdict verdict;
    };
    struct Row {
        const char *purpose;
        std::vector<uint64_t> takes;
        std::vector<Check> checks;
    };
    const Row rows[] = {
        {"nothing taken: everything is new", {}, {{0, kNew}, {1, kNew}, {UINT64_MAX, kNew}}},
        {"in order", run(1, 100), {{1, kTaken}, {50, kTaken}, {100, kTaken}, {101, kNew}, {0, kNew}}},
        {"reordered inside the window", {9, 3, 5, 4}, {{3, kTaken}, {4, kTaken}, {5, kTaken}, {9, kTaken},
                                                        {6, kNew}, {8, kNew}, {2, kNew}, {10, kNew}}},
        {"a duplicate taken again stays taken", {7, 7, 8, 7}, {{7, kTaken}, {8, kTaken}, {6, kNew}}},
        {"the first number of the stream", {0}, {{0, kTaken}, {1, kNew}}},
        {"the oldest number still judged", {0, kSpan - 1}, {{0, kTaken}, {1, kNew}}},
        {"one past it is too old", {0, kSpan}, {{0, kOld}, {1, kNew}, {kSpan, kTaken}}},
        {"a take too old records nothing", {kSpan + 100, 5}, {{5, kOld}, {100, kOld}, {101, kNew}}},
        // Number 1's word stands, after the jump, for numbers from kReused
        // on, which the new window judges.
        {"a big jump forward forgets everything it passes", join(run(1, 3), {1 + 5 * kSpan}),
         {{1, kOld}, {3, kOld}, {1 + 5 * kSpan, kTaken}, {5 * kSpan, kNew}, {kReused + 1, kNew}}},
        // Every number of a whole span taken, then the window moves on by
        // two words: the second stood for the first 64 numbers, which are
        // too old now and must not be read into the numbers it stands for.
        {"a word the window moves onto forgets the numbers it stood for", join(run(0, kSpan - 1), {kSpan + 127}),
         {{127, kOld}, {128, kTaken}, {kSpan - 1, kTaken}, {kSpan, kNew}, {kSpan + 64, kNew}, {kSpan + 65, kNew},
          {kSpan + 126, kNew}, {kSpan + 127, kTaken}}},
        // A stream's 64-bit numbers start at 0 or 1 and never get near the
        // end of the range; there the window reads them as plain numbers,
        // so 0 is far behind, not just ahead.
        {"numbers at the end of the range do not wrap", {UINT64_MAX - 1, UINT64_MAX},
         {{UINT64_MAX, kTaken}, {UINT64_MAX - 1, kTaken}, {UINT64_MAX - 2, kNew}, {0, kOld}}},
    };
    auto window = std::make_unique<FlowmeshReplayWindow>();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.purpose);
        flowmesh_replay_init(window.get());
        for (uint64_t n : row.takes) flowmesh_replay_take(window.get(), n);
        for (const Check &c : row.checks)
            EXPECT_EQ(flowmesh_replay_check(window.get(), c.sequence), c.verdict) << "number " << c.sequence;

        // The search for the next taken or not taken number agrees with
        // asking number by number: around every number checked, across
        // word edges, and over the whole window and past both its ends.
        struct Span {
            uint64_t from, end;
        };
        // 200 numbers on from `n`, short of the end of the range.
        auto past = [](uint64_t n) { return n + std::min<uint64_t>(200, UINT64_MAX - n); };
        std::vector<Span> spans = {{0, 2 * kSpan + 200}};
        for (const Check &c : row.checks) {
            for (uint64_t back : {0ULL, 1ULL, 70ULL}) {
                const uint64_t from = c.sequence >= back ? c.sequence - back : 0;
                spans.push_back({from, past(from)});
            }
            if (c.sequence >= kSpan) spans.push_back({c.sequence - kSpan, past(c.sequence)});
        }
        for (const Span &span : spans) {
            for (bool taken : {true, false}) {
                // Every hit of the search, one after the next, against
                // every number in between.
                uint64_t at = span.from;
                while (true) {
                    const uint64_t hit = flowmesh_replay_find(window.get(), at, span.end, taken);
                    uint64_t expected = at;
                    while (expected < span.end &&
                           (flowmesh_replay_check(window.get(), expected) == kTaken) != taken)
                        ++expected;
                    ASSERT_EQ(hit, expected) << "from " << at << " to " << span.end << (taken ? ", taken" : ", new");
                    if (hit >= span.end) break;
                    at = hit + 1;
                }
            }
        }
    }
}

}  // namespace
