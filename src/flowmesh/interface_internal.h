// The event table set behind flowmesh/interface.h, the library's own. One
// per core: seven stores of registered callback sets and one event pipe
// whose consumer thread delivers the session, status, stream-state and
// statistics events in posting order. Stream data (table 2) and transport
// events (table 4) are fanned out directly by the threads that own those
// reports, and table 6 is asked synchronously while a peer's open request
// is handled. Any thread may register, unregister or post; callbacks run
// with no library lock held, so a callback may unregister itself or post
// further events. Tokens and results as in flowmesh/interface.h.
#pragma once

#include <cstdint>

#include "core/names.h"
#include "core/result.h"
#include "flowmesh/interface.h"

struct CorePipe;
struct CoreStore;

// Posting kinds: the type of a message on the event pipe.
enum : uint32_t {
    FLOWMESH_POST_SESSION = 0,       // -> table 0
    FLOWMESH_POST_SERVICE_DATA = 1,  // -> table 2
    FLOWMESH_POST_STATUS = 2,        // -> table 1
    FLOWMESH_POST_STREAM_STATE = 3,  // -> table 3
    FLOWMESH_POST_STREAM_STATS = 4,  // -> table 5
};

struct FlowmeshEventTableSet {
    CoreStore *tables[FLOWMESH_EVENT_TABLES];  // entries hold a copy of a FlowmeshCallbacks
    CorePipe *pipe;  // the event pipe, own consumer thread
};

// ---- operations on an event table set held by the caller ----

// Makes the seven stores (reclaimed on `executor`) and the event pipe
// (drawing from `pool`). NULL on failure. Both names must stay registered
// until the set is destroyed.
FlowmeshEventTableSet *flowmesh_event_tables_create(const CoreName *executor, const CoreName *pool);

// Stops the pipe (queued events are dropped), destroys the stores and the
// set, and clears *set. NULL and a cleared pointer are ignored.
void flowmesh_event_tables_destroy(FlowmeshEventTableSet **set);

// Registers a copy of `callbacks` in any table (tables 1 and 4 have no
// core-level function). The token, or 0.
uint64_t flowmesh_register_callbacks(FlowmeshEventTableSet *set, uint32_t table,
                                     const FlowmeshCallbacks *callbacks);

// Removes the token from the table; nothing for an unknown token, 0 or a
// table above 6. On return no call to that set runs on another thread and
// none will start; from inside a callback of the same table it returns at
// once (the running walk ends first on this thread).
void flowmesh_unregister_callbacks(FlowmeshEventTableSet *set, uint32_t table, uint64_t token);

// Posts a status event to table 1. 0; -91 when the payload is shorter than
// the code's record (a u32 for codes 0 and 4, a CoreNetAdapter for 1 to 3);
// -100 for a NULL set or a failed post.
CoreResult flowmesh_post_event(FlowmeshEventTableSet *set, uint32_t code, const void *payload,
                               uint64_t length);

// Posting kinds 0, 1, 3 and 4, delivered in posting order with status
// events. 0, or -100 for a NULL set or a failed post.
CoreResult flowmesh_post_session_event(FlowmeshEventTableSet *set, const CoreName *session,
                                       const CoreName *peer, const CoreName *peer_node,
                                       const FlowmeshSessionInfo *info);
CoreResult flowmesh_post_service_data(FlowmeshEventTableSet *set, const CoreName *session,
                                      const CoreName *instance, const CoreName *owner,
                                      const CoreName *stream, const void *data, uint64_t length);
CoreResult flowmesh_post_stream_state(FlowmeshEventTableSet *set, const CoreName *session,
                                      const CoreName *instance, const CoreName *owner,
                                      const FlowmeshKindBlock *kind, uint32_t key_kind, uint32_t state);
CoreResult flowmesh_post_stream_stats(FlowmeshEventTableSet *set, const CoreName *session,
                                      const CoreName *instance, const CoreName *owner,
                                      const CoreName *stream, uint64_t acknowledged, uint64_t delivered);

// Direct fan-out on the calling thread: `record` is delivered to every set
// of the table with that set's user words (the record's own are
// overwritten). For tables 2 and 4, whose reports are not posted.
void flowmesh_fan_stream_data(FlowmeshEventTableSet *set, FlowmeshStreamEvent *record);
void flowmesh_fan_transport(FlowmeshEventTableSet *set, FlowmeshTransportEvent *record);

// Asks every table-6 set about a stream the peer opens and merges the
// accepting answers into `params` (which holds the peer's request).
// Returns how many sets accepted.
uint32_t flowmesh_fan_stream_request(FlowmeshEventTableSet *set, const FlowmeshStreamRequest *request,
                                     FlowmeshStreamParams *params);
