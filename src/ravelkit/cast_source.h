// The "screencastsrc" element: a live capture of a screen cast that takes
// its frames from the cast's watcher (cast_keeper.h) instead of being a
// consumer of the desktop's stream of its own.
//
// The desktop's portal loses a change of the screen whenever the set of
// consumers of its stream changes (it pauses the stream and throws away the
// copy it had asked for), and a still screen then sends nothing after it.
// A capture that linked to the stream itself changed that set at its start
// and its end; this one leaves the stream's one consumer, the watcher, as
// the only one from the grant to its end, so no change is lost to a viewing
// starting or stopping.
//
// Properties "fd" (the portal's PipeWire remote) and "path" (the stream's
// node) name the cast as they would for a PipeWire source. The element
// holds a reference to the cast's watcher from READY→PAUSED to PAUSED→READY;
// frames are handed over on the watcher's thread and pushed from the
// element's streaming thread, newest first: a frame not yet pushed when the
// next one comes is dropped, so a slow pipeline never queues the screen.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

// Registers the element for this process; TRUE when GStreamer took it.
gboolean ravk_cast_source_register(void);

G_END_DECLS
