// The network core that the session and engine fuzz targets run on. Fixed
// names, so that committed seeds that name the node stay valid.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/names.h"
#include "core/result.h"
#include "flowmesh/interface.h"

namespace fuzz_core {

// Makes and publishes the core, its ports from `base_port`. Aborts on failure.
inline void create(uint16_t base_port)
{
    FlowmeshConfig config = {};
    config.base_port = base_port;
    config.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_MODE_LAN;
    config.adapter_index = -1;
    core_name_format(&config.system_name, "fuzz.system");
    core_name_format(&config.user_id, "fuzz.user");
    core_name_format(&config.node_id, "fuzz.node");
    if (flowmesh_core_create(&config) != CORE_OK) abort();
}

}  // namespace fuzz_core
