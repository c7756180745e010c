// The binding service as the binding fuzz targets run it: both directions,
// answering offers and making requests, with `stand_in_engine` subscribed
// to the engine's control channel in place of the engine, which these
// targets do not start.
#pragma once

#include <cstdlib>

#include "core/names.h"
#include "core/notify.h"
#include "core/result.h"
#include "engine/binding.h"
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

}  // namespace binding_fuzz
