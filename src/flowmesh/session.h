// Sessions as the engine sees them: one per peer the network has connected,
// named by the peer's identity, each carrying named streams the engine opens,
// sends on and closes here. Session and stream events reach the engine
// through the event tables of flowmesh/interface.h; what a session holds
// and how the library runs it are the library's own
// (flowmesh/session_internal.h).
//
// Threads: every call below comes from any thread and acquires the
// process's core for its length; each event and each close message a call
// causes happens once however many threads ask. Results are CoreResult
// codes as stated.
#pragma once

#include <cstdint>

#include "core/names.h"
#include "core/result.h"
#include "flowmesh/interface.h"

// Modes of flowmesh_stream_close_mode.
enum : uint32_t {
    FLOWMESH_CLOSE_NOW = 0,     // close the transport
    FLOWMESH_CLOSE_HIDE = 1,    // forget the name, leave the transport
    FLOWMESH_CLOSE_FINISH = 2,  // finish after the queued data
};

// Opens a stream on a live session: makes its entry and key and queues the
// open request. 0; -100 for "p2p.svc.strm", an unknown session, a session
// key kind other than 1 or 2, or an entry that cannot be made; the
// encoder's result when the request cannot be queued.
CoreResult flowmesh_session_open_stream(const CoreName *session, const FlowmeshStreamParams *params);

// Sends on a stream (the service stream: as a forward message). *length in:
// bytes offered, out: bytes taken. 0 sent or queued; 1 unknown session or
// stream, or no room on the service stream's writer (length 0); negative on
// failure.
CoreResult flowmesh_session_send(const CoreName *session, const CoreName *stream, uint32_t flags, const void *data,
                                 uint64_t *length);

// Closes a stream in mode FLOWMESH_CLOSE_NOW.
void flowmesh_stream_close(const CoreName *session, const CoreName *stream);
// Closes a stream in any of the modes above.
void flowmesh_stream_close_mode(const CoreName *session, const CoreName *stream, uint32_t mode);
// Whether this node opened that live stream (rather than its peer). False
// for an unknown session or stream, or without a core.
bool flowmesh_stream_opened_here(const CoreName *session, const CoreName *stream);

// Closes every stream's transport. 0 found, 1 unknown session.
CoreResult flowmesh_session_close_streams(const CoreName *session);

// Sends a close message to every session with that peer address and port
// (network order) and asks the engine manager to drop the peer. The engine
// manager's result: 0, -92 when dropping by address is not its mode, -100.
CoreResult flowmesh_disconnect_address(uint32_t address, uint16_t port);

// Sends a close message on every session, so that each peer drops this node
// at once rather than when it falls silent, and waits up to `wait_ms` for
// the sessions to go. 0 when none is left, 4 (again) when some still were at
// the deadline, -100 without a core.
CoreResult flowmesh_sessions_close_all(uint32_t wait_ms);
