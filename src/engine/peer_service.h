// What the three peer services (engine/send.h, engine/receive.h and
// engine/binding.h) have in common: the service block, the network-library
// callbacks that carry the service in user[0], the executor and stores a
// service makes, the store of network sessions the send and receive
// services keep, and the event records they post on ENGINE_EVENT_TOPIC.
//
// Threads: the creation, start and unregistration helpers run where the
// service is made and ended; the session and store helpers on the network
// library's threads and the consumers that call them. Functions return
// what each one states.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/handle.h"
#include "core/names.h"
#include "core/store.h"
#include "engine/node.h"
#include "flowmesh/interface.h"

struct CoreLogLimit;
struct FlowmeshSessionEvent;
struct FlowmeshStreamAnswer;

// The network-library callbacks of one service; a registration is empty
// for a callback that is not registered.
struct EnginePeerCallbacks {
    FlowmeshRegistration request;
    FlowmeshRegistration state;
    FlowmeshRegistration session;
};

typedef int (*EnginePeerCallbackFn)(void *record, FlowmeshStreamAnswer *answer);

// Registers the stream-request, stream-state (NULL: none) and session
// callbacks, each with `service` in user[0], in that order: a service
// follows a session's streams before it learns of the session, so a state
// event that comes first finds no session and is passed over. True when
// every callback given is registered; the tokens of those that are stay in
// *tokens for the unregistration either way.
bool engine_peer_callbacks_register(EnginePeerCallbacks *tokens, void *service, EnginePeerCallbackFn on_request,
                                    EnginePeerCallbackFn on_state, EnginePeerCallbackFn on_session);

// Unregisters what *tokens holds, in the same order, and clears it. On
// return none of the callbacks runs on another thread.
void engine_peer_callbacks_unregister(EnginePeerCallbacks *tokens);

// The service a network-library record carries in its user words.
template <typename Service>
Service *engine_peer_service_of(const uint64_t user[2])
{
    return reinterpret_cast<Service *>(static_cast<uintptr_t>(user[0]));
}

// A zeroed, constructed service block on a 64-byte boundary; NULL when
// memory is short. engine_peer_service_free ends and frees it.
template <typename Service>
Service *engine_peer_service_new()
{
    void *block = nullptr;
    if (posix_memalign(&block, 64, sizeof(Service)) != 0) return nullptr;
    memset(block, 0, sizeof(Service));
    return new (block) Service();
}

template <typename Service>
void engine_peer_service_free(Service *service)
{
    service->~Service();
    free(service);
}

// Instead of engine_peer_service_free, for a service whose owner gave up
// waiting for the free of one of its receivers (core_handle_wait_freed):
// that receiver still hands its records to the service, so the block stays
// unfreed and reachable, logged as the leak it is.
void engine_peer_service_leave(const char *name, void *service);

// Makes the service's own executor and checks that it has a worker. *made
// says whether the executor was made, so that the service's destruction
// destroys it; an executor of that name that exists already is not the
// service's. True when the executor runs.
bool engine_peer_executor_start(const CoreName *name, bool *made);

// A tree store under explicit keys, reclaimed on CORE_DEFAULT_EXECUTOR,
// its items on CORE_DEFAULT_POOL when `pooled`, else on the heap. NULL
// when it cannot be made.
CoreStore *engine_peer_store_create(uint64_t item_size, CoreStoreCreateFn create, CoreStoreDestroyFn destroy,
                                    void *user, bool pooled);

// Hands fn every live item of the store under the walk's reader reference.
// fn returns false to stop; the reference goes however the walk ends.
template <typename Fn>
void engine_peer_store_each(CoreStore *store, Fn fn)
{
    core_store_for_each(store, [&fn](CoreStoreItem *item) -> bool { return fn(item); });
}

// An item's key, read under its store's lock: a removal on another thread
// gives the item a fresh key.
CoreName engine_peer_item_key(CoreStore *store, const CoreStoreItem *item);

// Keeps a service's store of network sessions in step with a session
// callback's record: an entry under the session's name, created with the
// peer node as its argument, when the session comes up; its removal when
// it goes down. Records with a non-zero `zero` word or no info are passed
// over. `who` names the service in the warning for an entry that cannot be
// made; `limit` holds that warning back (NULL: written every time).
void engine_peer_sessions_follow(CoreStore *sessions, const FlowmeshSessionEvent *event, const char *who,
                                 CoreLogLimit *limit);

// The handle table of the streams' senders and receivers.
inline CoreHandleTable *engine_peer_streams_table() { return core_handle_tables[CORE_HANDLES_STREAMS]; }

// Posts an event record on ENGINE_EVENT_TOPIC as its bytes; the length
// follows from the record's type, so it cannot be another record's.
template <typename Event>
uint64_t engine_peer_post(uint32_t code, const Event &event)
{
    static_assert(std::is_trivially_copyable_v<Event>, "event records travel as raw bytes");
    return engine_post_event(code, &event, sizeof(event));
}
