// The binding service as the binding fuzz targets run it: both directions,
// answering offers and making requests, with `stand_in_engine` subscribed
// to the engine's control channel in place of the engine, which these
// targets do not start.
#pragma once

#include <cstdlib>

#include "core/names.h"
#include "core/notify.h"
#include "core/result.h"
#include "core/store.h"
#include "engine/binding.h"
#include "engine/binding_protocol.h"
#include "engine/codes.h"

namespace binding_fuzz {

// Aborts on failure.
inline EngineBindingService *create_service(CoreNotifyHandler stand_in_engine)
{
    const CoreName control = core_name_of(ENGINE_CONTROL_SERVICE);
    if (core_notify_channel_create(&control) != CORE_OK) abort();
    const CoreNotifySubscription engine = {stand_in_engine, {nullptr, nullptr}};
    if (core_notify_subscribe(&control, &engine) == 0) abort();
    EngineBindingParams params = {};
    params.binderDirection = ENGINE_DIRECTION_OUTGOING | ENGINE_DIRECTION_INCOMING;
    params.sendRoles = ENGINE_ROLE_ANSWERER;
    params.receiveRoles = ENGINE_ROLE_REQUESTER;
    params.p2pClass = 2;
    params.videoSizeClass = 1;
    params.onOffer = engine_binding_on_offer;
    EngineBindingService *s = engine_binding_service_create(&params);
    if (s == nullptr) abort();
    return s;
}

inline CoreName key_of(CoreStore *store, const CoreStoreItem *item)
{
    core_store_lock(store);
    const CoreName key = item->key;
    core_store_unlock(store);
    return key;
}

// Every item goes and, unless a reader still holds one, is freed here
// rather than by the store's task, so that what an input made is gone
// before the next one.
inline void empty_store(CoreStore *store)
{
    for (CoreStoreItem *item = core_store_next(store, nullptr, 1); item != nullptr;
         item = core_store_next(store, item, 1))
        core_store_remove(store, key_of(store, item).key);
    while (core_store_reclaim(store) == CORE_OK) {
    }
}

// Empties the peer's offer and answer tables.
inline void clear_peer_tables(EngineBindingPeer *peer)
{
    // A request task holds its offer while it runs; stopped first, it
    // holds nothing when the tables go.
    for (CoreStoreItem *offer = core_store_next(peer->offers, nullptr, 1); offer != nullptr;
         offer = core_store_next(peer->offers, offer, 1)) {
        const CoreName channel = key_of(peer->offers, offer);
        engine_binding_cancel_request(peer, &channel);
    }
    empty_store(peer->answered);
    empty_store(peer->requested);
    empty_store(peer->offers);
    empty_store(peer->answers);
}

}  // namespace binding_fuzz
