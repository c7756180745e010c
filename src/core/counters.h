// Snapshots of live counters.
//
// A module counts in atomics that its threads bump without a lock, and hands
// callers a plain struct of the same figures. core_counters_snapshot copies
// the listed fields one load at a time: each figure is exact, the set is not
// one instant (a counter may move between two loads), which is all a
// counter reader needs. Pure, callable from any thread; it only loads.
#pragma once

#include <atomic>

template <typename Plain, typename Live>
void core_counters_snapshot(Plain *, const Live *, std::memory_order)
{
}

// Copies each listed pair, given as the plain struct's member and then the
// live struct's atomic member: (&Plain::sent, &Live::sent, ...).
template <typename Plain, typename Live, typename P, typename L, typename... Rest>
void core_counters_snapshot(Plain *out, const Live *in, std::memory_order order, P Plain::*plain,
                            std::atomic<L> Live::*live, Rest... rest)
{
    out->*plain = (in->*live).load(order);
    core_counters_snapshot(out, in, order, rest...);
}
