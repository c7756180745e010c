/*
 * Gives services their shared plumbing: network-library callbacks, an executor and stores of their
 * own, and a store of sessions that follows session events. A service travels through the
 * callbacks as a plain address, so its block has to outlive their registration. Registration and
 * executor start can succeed in part; their out arguments then still tell the caller what to undo.
 * The one state held here is the mutex-guarded list of blocks left unfreed.
 */
#include "engine/peer_service.h"

#include <mutex>
#include <vector>

#include "core/executor.h"
#include "core/log.h"
#include "flowmesh/interface.h"

namespace {

// Services left to receivers that outlived their owner's wait.
std::mutex g_left_lock;
// Allocated and never deleted, so no destructor at process exit drops the list while a receiver
// may still use a block in it.
std::vector<void *> *g_left = new std::vector<void *>();

}  // namespace

void engine_peer_service_leave(const char *name, void *service)
{
    core_log(CORE_LOG_ERROR, "engine", "%s service left unfreed: a receiver of its own was not freed in time", name);
    std::lock_guard<std::mutex> guard(g_left_lock);
    g_left->push_back(service);
}

bool engine_peer_callbacks_register(EnginePeerCallbacks *tokens, void *service, EnginePeerCallbackFn on_request,
                                    EnginePeerCallbackFn on_state, EnginePeerCallbackFn on_session)
{
    const uint64_t self = reinterpret_cast<uintptr_t>(service);
    const FlowmeshCallbacks request = {on_request, {self, 0}};
    tokens->request = flowmesh_register(FLOWMESH_EVENTS_STREAM_REQUEST, &request);
    // A failed registration only clears ok; the later ones are still tried, so the tokens can be a
    // mix of set and empty when this returns false.
    bool ok = static_cast<bool>(tokens->request);
    if (on_state != nullptr) {
        const FlowmeshCallbacks state = {on_state, {self, 0}};
        tokens->state = flowmesh_register(FLOWMESH_EVENTS_STREAM_STATE, &state);
        ok = ok && tokens->state;
    }
    const FlowmeshCallbacks session = {on_session, {self, 0}};
    tokens->session = flowmesh_register(FLOWMESH_EVENTS_SESSION, &session);
    return ok && tokens->session;
}

void engine_peer_callbacks_unregister(EnginePeerCallbacks *tokens)
{
    tokens->request.reset();
    tokens->state.reset();
    tokens->session.reset();
}

bool engine_peer_executor_start(const CoreName *name, bool *made)
{
    *made = core_executor_create(name) == 0;
    if (!*made) return false;
    // The reference from find is given back below once the worker count is read. An executor
    // without a worker gives false with *made still true, so the caller has to destroy it.
    CoreExecutor *executor = core_executor_find(name);
    const bool ok = executor != nullptr && core_executor_worker_count(executor) >= 1;
    if (executor != nullptr) core_executor_release(executor);
    return ok;
}

CoreStore *engine_peer_store_create(uint64_t item_size, CoreStoreCreateFn create, CoreStoreDestroyFn destroy,
                                    void *user, bool pooled)
{
    CoreStoreConfig config = {};
    config.item_size = item_size;
    config.key_kind = CORE_KEY_EXPLICIT;
    config.create = create;
    config.destroy = destroy;
    // Otherwise the pool name stays empty from the zeroed config, which puts the items on the
    // heap.
    if (pooled) config.pool = core_name_of(CORE_DEFAULT_POOL);
    config.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    config.flags = CORE_STORE_TREE;
    config.user = user;
    return core_store_create(&config);
}

CoreName engine_peer_item_key(CoreStore *store, const CoreStoreItem *item)
{
    core_store_lock(store);
    const CoreName key = item->key;
    core_store_unlock(store);
    return key;
}

void engine_peer_sessions_follow(CoreStore *sessions, const FlowmeshSessionEvent *event, const char *who,
                                 CoreLogLimit *limit)
{
    if (event->zero != 0 || event->info == nullptr) return;
    if (event->info->state == FLOWMESH_SESSION_UP) {
        const CoreResult r = core_store_insert(sessions, &event->session, nullptr,
                                               const_cast<CoreName *>(&event->peer_node), nullptr, 0);
        // A repeated up event finds its entry and changes nothing.
        if (r == CORE_OK || r == CORE_EXISTS) return;
        char session[CORE_NAME_KEY_SIZE + 1];
        core_name_log_text(event->session, session);
        if (limit != nullptr)
            core_log_limited(limit, CORE_LOG_WARN, "engine", "%s: no entry for session %s (%d)", who, session, r);
        else
            core_log(CORE_LOG_WARN, "engine", "%s: no entry for session %s (%d)", who, session, r);
    } else if (event->info->state == FLOWMESH_SESSION_DOWN) {
        // A fresh key frees the name at once for the peer's next session:
        // the same peer may be back before the old entry's streams have
        // been torn down.
        core_store_remove(sessions, event->session.key);
    }
}
