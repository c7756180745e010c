// Which peers the node refuses: the deny list, whose entries the engine
// adds and removes. An entry names one key: an address (any port when the
// port is 0), an endpoint, or a node id. Blocking drops the matching
// sessions at once; the library checks each new peer and each node id a
// peer sends against the list. The adapters the node may run on are set
// through flowmesh/interface.h (flowmesh_add_adapter,
// flowmesh_remove_adapter).
//
// Each call acquires the process's core for its length; any thread may
// call. Results are CoreResult codes as stated.
#pragma once

#include "core/names.h"
#include "core/result.h"
#include "core/udp.h"

// Deny-list entries on the process's core; matching sessions are dropped.
// 0; -91 for an all-zero key; -100 without a core or when the entry cannot
// be made.
CoreResult flowmesh_block_endpoint(const CoreUdpAddr *endpoint);
CoreResult flowmesh_block_address(const CoreUdpAddr *address);
CoreResult flowmesh_block_node(const CoreName *node_id);

// Removes every deny entry of that kind naming that key. 0 (also when none
// did); -91 for an all-zero key, which would match every entry of the
// other kinds (their unused fields are zero) and names nothing; -100
// without a core.
CoreResult flowmesh_unblock_endpoint(const CoreUdpAddr *endpoint);
CoreResult flowmesh_unblock_address(const CoreUdpAddr *address);
CoreResult flowmesh_unblock_node(const CoreName *node_id);
