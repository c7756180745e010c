// The anti-replay window of the paced and the media-rate streams.
#include "flowmesh/replay_window.h"

#include <algorithm>
#include <cstring>

namespace {

uint64_t word_of(uint64_t sequence) { return (sequence / 64) % FLOWMESH_REPLAY_WORDS; }

uint64_t bit_of(uint64_t sequence) { return 1ULL << (sequence % 64); }

}  // namespace

void flowmesh_replay_init(FlowmeshReplayWindow *window)
{
    window->newest = 0;
    window->any = false;
    memset(window->words, 0, sizeof(window->words));
}

FlowmeshReplayVerdict flowmesh_replay_check(const FlowmeshReplayWindow *window, uint64_t sequence)
{
    if (!window->any || sequence > window->newest) return FLOWMESH_REPLAY_NEW;
    if (window->newest - sequence >= FLOWMESH_REPLAY_SPAN) return FLOWMESH_REPLAY_TOO_OLD;
    return (window->words[word_of(sequence)] & bit_of(sequence)) != 0 ? FLOWMESH_REPLAY_TAKEN : FLOWMESH_REPLAY_NEW;
}

void flowmesh_replay_take(FlowmeshReplayWindow *window, uint64_t sequence)
{
    if (!window->any) {
        window->any = true;
        window->newest = sequence;
    } else if (sequence > window->newest) {
        // The words between the old newest number's and the new one's now
        // stand for numbers never seen; a jump of a span or more leaves
        // nothing of the old window.
        const uint64_t from = window->newest / 64, to = sequence / 64;
        if (to - from >= FLOWMESH_REPLAY_WORDS) {
            memset(window->words, 0, sizeof(window->words));
        } else {
            for (uint64_t block = from + 1; block <= to; ++block) window->words[block % FLOWMESH_REPLAY_WORDS] = 0;
        }
        window->newest = sequence;
    } else if (window->newest - sequence >= FLOWMESH_REPLAY_SPAN) {
        return;
    }
    window->words[word_of(sequence)] |= bit_of(sequence);
}

uint64_t flowmesh_replay_find(const FlowmeshReplayWindow *window, uint64_t from, uint64_t end, bool taken)
{
    if (from >= end) return end;
    if (!window->any) return taken ? end : from;
    const uint64_t newest = window->newest;
    const uint64_t oldest = newest - std::min<uint64_t>(newest, FLOWMESH_REPLAY_SPAN - 1);
    uint64_t q = from;
    if (q > newest) return taken ? end : q;
    if (q < oldest) {
        if (!taken) return q;
        if (oldest >= end) return end;
        q = oldest;
    }
    const uint64_t last = std::min(end - 1, newest);
    while (true) {
        uint64_t bits = window->words[word_of(q)];
        if (!taken) bits = ~bits;
        bits &= ~0ULL << (q % 64);
        if (bits != 0) {
            const uint64_t hit = q - q % 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
            if (hit <= last) return hit;
            break;
        }
        // The next word's first number, unless it lies past `last` (or
        // past the end of the range).
        const uint64_t left = 64 - q % 64;
        if (left > last - q) break;
        q += left;
    }
    // Nothing between `from` and the newest number; whatever lies ahead of
    // the newest is not taken.
    return !taken && last < end - 1 ? last + 1 : end;
}
