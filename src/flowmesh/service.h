// TLV channels: the reader that turns a session's service-stream bytes (or
// an engine receiver's stream data) back into whole TLV records and hands
// each record to a consumer as one queue message.
//
// A FlowmeshTlvChannel owns a queue, a pool and the partial record being
// collected (its layout is the library's: flowmesh/service_internal.h). One thread at a time feeds it (the core's service-data pipe
// thread, or the engine receiver's callback thread); its consumer runs on
// the queue's executor or own thread. Pieces may split items anywhere; the
// consumer sees each record once, in arrival order.
//
// A peer decides how long its records are, so a channel may be given a
// record limit: the bytes one record may gather before its END (its values
// and a small cost per item, so that countless empty items count too). A
// record that grows past it is refused alone: its items are freed at once,
// the rest of it up to its END is read and thrown away, and the record
// after it is read as usual. What a channel holds of a record in progress
// is then at most the limit plus one item (CORE_TLV_BLOB_MAX).
//
// The consumer's entry carries the values of the record's items
// concatenated (integers in host order, markers adding nothing), which is
// what the engine's receivers read. The item types and lengths travel
// beside the values, past entry->length, so that a parser can check a
// record's schema before it reads a single value: flowmesh_tlv_record_of
// gives that view. Functions return CORE_OK or a negative CoreResult.
#pragma once

#include <cstdint>

#include "core/names.h"
#include "core/queue.h"
#include "core/result.h"

struct FlowmeshTlvChannel;

// Pool sizes from 1 to this are raised to it: a pool must hold at least
// one small record's item nodes.
#define FLOWMESH_TLV_CHANNEL_MIN_POOL 128u

struct FlowmeshTlvChannelConfig {
    CoreName executor;   // empty: the channel's queue runs its own thread
    CoreName pool;       // empty: a private heap pool
    uint64_t pool_size;  // 0: unbounded (private) or the named pool itself
    uint64_t record_limit;  // most bytes one record may hold; 0: no limit
    CorePipeFn callback; // NULL: no consumer, records stay queued
    void *user[2];
};

// A decoded record as its consumer sees it. values/length are the entry's
// payload; types[i] and the i-th big-endian u32 of lengths_be describe
// item i (the end item included, as the last one).
struct FlowmeshTlvRecord {
    const uint8_t *values;
    uint64_t length;
    uint32_t count;
    const uint8_t *types;
    const uint8_t *lengths_be;
};

// A new channel, or NULL (config NULL, a named pool that does not exist,
// no memory, queue creation failed).
FlowmeshTlvChannel *flowmesh_channel_create(const FlowmeshTlvChannelConfig *config);

// Stops the consumer, frees the queue, the partial record and the pool;
// sets *channel to NULL. NULL and *channel NULL are ignored.
void flowmesh_channel_destroy(FlowmeshTlvChannel **channel);

// Feeds the entry's data. CORE_OK when every byte was taken (a record may
// still be partial). CORE_ERR (-100) on an item that breaks the item rules,
// a memory failure or a failed post: the partial record and the rest of
// this piece are dropped, `dropped` counts it, and the next feed starts at
// a fresh item head. A record past the record limit is not an error of the
// feed: `oversized` counts it and the feed goes on. The entry's name, type and flags name the records
// completed in this feed.
CoreResult flowmesh_tlv_reader_feed(FlowmeshTlvChannel *channel, const CoreQueueEntry *entry);

// The view of an entry handed to a channel's callback. CORE_OK, or
// CORE_ERR_INVALID for NULL arguments. Only valid for entries of a channel
// callback, during the call.
CoreResult flowmesh_tlv_record_of(const CoreQueueEntry *entry, FlowmeshTlvRecord *out);

// Bytes of the record in progress that the channel holds, as counted
// against the record limit. Safe to read from any thread.
uint64_t flowmesh_tlv_reader_held(const FlowmeshTlvChannel *channel);

// Drops the record in progress (its items, a partly received item, the
// skipping of a refused record), so that the next feed starts a record at
// an item head. Queued records and the counters stay. The feeding thread's
// call, as the feed is. NULL is ignored.
void flowmesh_tlv_reader_reset(FlowmeshTlvChannel *channel);

// Item i's type and length; 0 and 0 past the last item.
uint8_t flowmesh_tlv_record_type(const FlowmeshTlvRecord *record, uint32_t index);
uint32_t flowmesh_tlv_record_length(const FlowmeshTlvRecord *record, uint32_t index);
