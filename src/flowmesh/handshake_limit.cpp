/*
 * Charges each call one token from its address's bucket, which is refilled only when looked at,
 * from the time since its last update. A scan finds the address's own bucket, else takes over a
 * free or refilled one, else falls back to the shared overflow bucket. The public functions hold
 * the lock throughout, and the helpers rely on that.
 */
#include "flowmesh/handshake_limit.h"

#include <algorithm>

namespace {

constexpr uint64_t kMilli = 1000;  // tokens are kept in thousandths
constexpr uint64_t kFull = FLOWMESH_HANDSHAKE_BURST * kMilli;

// The bucket's tokens at `now_ms`; a clock that went back adds nothing.
uint64_t tokens_at(const FlowmeshHandshakeBucket &b, uint64_t now_ms)
{
    if (now_ms <= b.last_ms) return b.tokens;
    // A millisecond earns 8 thousandths, so an empty bucket fills in 32000 / 8 = 4000 ms; the cap
    // loses nothing and keeps the product from overflowing.
    const uint64_t elapsed = std::min<uint64_t>(now_ms - b.last_ms, kFull);
    return std::min(kFull, b.tokens + elapsed * FLOWMESH_HANDSHAKE_PER_SECOND);
}

bool take_from(FlowmeshHandshakeBucket *b, uint64_t now_ms)
{
    b->tokens = tokens_at(*b, now_ms);
    // Never moves back, or the same interval would be credited twice.
    b->last_ms = std::max(b->last_ms, now_ms);
    if (b->tokens < kMilli) return false;
    b->tokens -= kMilli;
    return true;
}

}  // namespace

bool flowmesh_handshake_limit_take(FlowmeshHandshakeLimit *limit, uint32_t address, uint64_t now_ms)
{
    std::lock_guard<std::mutex> guard(limit->lock);
    FlowmeshHandshakeBucket *free = nullptr, *oldest = nullptr;
    for (FlowmeshHandshakeBucket &b : limit->buckets) {
        if (b.address == 0) {
            if (free == nullptr) free = &b;
        } else if (b.address == address) {
            return take_from(&b, now_ms);
        } else if (oldest == nullptr || b.last_ms < oldest->last_ms) {
            oldest = &b;
        }
    }
    // A free bucket, or the one heard from longest ago once it is full
    // again: its address would start from a full bucket anyway.
    FlowmeshHandshakeBucket *taken = free;
    // With no free bucket and no match, the scan has set `oldest`. Address 0 marks unused buckets,
    // so it is charged to the overflow.
    if (taken == nullptr && address != 0 && tokens_at(*oldest, now_ms) >= kFull) taken = oldest;
    if (taken != nullptr && address != 0) {
        *taken = {address, kFull, now_ms};
        return take_from(taken, now_ms);
    }
    // A zeroed bucket holds no tokens, so the first use fills it.
    if (!limit->overflow_started) {
        limit->overflow = {0, kFull, now_ms};
        limit->overflow_started = true;
    }
    return take_from(&limit->overflow, now_ms);
}

void flowmesh_handshake_limit_reset(FlowmeshHandshakeLimit *limit)
{
    std::lock_guard<std::mutex> guard(limit->lock);
    for (FlowmeshHandshakeBucket &b : limit->buckets) b = {};
    limit->overflow = {};
    limit->overflow_started = false;
}

uint32_t flowmesh_handshake_limit_sources(FlowmeshHandshakeLimit *limit)
{
    std::lock_guard<std::mutex> guard(limit->lock);
    uint32_t n = 0;
    for (const FlowmeshHandshakeBucket &b : limit->buckets) n += b.address != 0 ? 1 : 0;
    return n;
}
