// The TLV channel's layout and what reaches into its queue: the library's
// own, beside flowmesh/service.h. Threads and results as stated there.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/names.h"
#include "core/queue.h"
#include "core/result.h"
#include "core/tlv.h"
#include "flowmesh/service.h"

struct CorePool;

// One collected item of the record being received.
struct FlowmeshTlvItemNode;

struct FlowmeshTlvChannel {
    CoreQueue *queue;
    CorePool *pool;
    CoreName pool_name;     // empty for a private pool
    uint64_t pool_size;     // as applied (after the minimum)
    CoreTlvDecoder decoder; // bytes of the current item
    FlowmeshTlvItemNode *first;  // complete items of the current record
    FlowmeshTlvItemNode *last;
    uint32_t item_count;
    uint64_t value_bytes;
    uint64_t record_limit;  // 0: none
    bool discarding;        // reading the rest of a refused record
    CorePipeFn callback;
    void *user[2];
    uint64_t dropped;       // records lost to a format or memory failure
    uint64_t oversized;     // records refused for growing past record_limit
    std::atomic<uint64_t> held;  // held_bytes of the record in progress, for readers on other threads
};

// For a channel without a callback, whose records stay queued: the entry a
// consumer would be handed (the values only) from one peeked or popped from
// its queue. CORE_OK, or CORE_ERR_INVALID when `queued` carries no schema
// trailer.
CoreResult flowmesh_tlv_queued_view(const CoreQueueEntry *queued, CoreQueueEntry *view);
