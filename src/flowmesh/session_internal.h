// Private to the session code (session.cpp, the sessions' lifecycle, their
// streams and pipes; session_control.cpp, the control messages): what the
// two halves call of each other. Not installed; session.h is the interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/handle.h"
#include "flowmesh/control.h"
#include "flowmesh/core.h"
#include "flowmesh/session.h"
#include "flowmesh/streams.h"

namespace session_internal {

const char kModule[] = "flowmesh";

extern std::atomic<uint64_t> g_streams_refused;

struct StreamInit {
    const FlowmeshStreamParams *params;
    const FlowmeshKeyBlob *own_key;
    const FlowmeshKeyBlob *peer_key;
    const CoreName *instance;
    bool service;
};

// session.cpp
CoreHandleRef<FlowmeshStreamManager> acquire_manager(uint64_t handle);
bool test_and_set(std::atomic<uint32_t> &flags, uint32_t bit);
uint32_t flag_set_of(uint32_t kind);
void post_up_when_met(FlowmeshCore *core, FlowmeshSession *s);
// The peer's data on the service stream, to the services; held back until
// the up event has been posted.
void post_service_data(FlowmeshCore *core, FlowmeshSession *s, const uint8_t *data, uint64_t length);
void post_stream_state(FlowmeshCore *core, FlowmeshSession *s, FlowmeshSessionStream *stream, uint32_t state);
FlowmeshSessionStream *stream_by_id(FlowmeshSession *s, uint16_t id);
CoreHandleRef<> transport_of(uint64_t manager_handle, uint16_t id, uint8_t *kind);
void mark_session_deleted(FlowmeshCore *core, FlowmeshSession *s, const char *why);

// The type of the empty record that follows what a session's reader
// decoded before unreadable bytes (its records have type 0): the session
// ends when the reader's handler reaches it.
constexpr uint32_t kUnreadableMark = 1;
void end_unreadable(FlowmeshCore *core, FlowmeshSession *s);

// session_control.cpp
CoreResult send_control(FlowmeshSession *s, FlowmeshControlMessage *m);
int writer_handler(CoreQueueEntry *entry, void **user);
int tlv_message_handler(CoreQueueEntry *entry, void **user);
CoreResult make_stream_key(const FlowmeshSession *s, FlowmeshKeyBlob *key);

}  // namespace session_internal
