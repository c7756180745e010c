// Keeps the X elements of this process from opening an X connection while
// an ximagesrc captures a frame.
//
// ximagesrc grabs the X server for each frame it captures, and inside the
// frame it may wait for Xlib's process-wide lock; Xlib holds that lock
// while a new connection waits for the server's answer. A connection opened
// in the same process during a frame, as a second capture or a video sink
// does when its pipeline starts, and the capture then wait for each other
// for good, and the grabbed server stops every other client of the desktop.
// Once installed, ximagesrc's frames and the connects of ximagesrc,
// ximagesink and xvimagesink exclude each other: a connect waits for the
// frames under way to end (at most a frame interval), and frames wait for
// the connect.
//
// Their disconnects are exclusive too, also those of an element freed with
// its connection open: a sink given a window, or a capture asked for its
// caps (as a link does), then dropped before it started, or a sink whose
// start failed after it connected; and xvimagesink's, which comes with the
// last of its buffers when they outlive the sink's stop. The X extension
// libraries free their process-wide record of an extension when the last
// connection that used it closes, unlocked: a connect in another thread at
// that moment used the record being freed (a crash in XextAddDisplay) or
// added itself to it (a leak). A window or a caps query that reaches an
// element with its connection open goes in under a lock of that element
// which its disconnect holds too, so that a disconnect between the two
// cannot leave the call to connect again outside the exclusion.
//
// Hooking every open and close of these elements was chosen over keeping a
// connection of each display open for the process to keep the records
// alive: that would rest on how the extension libraries keep their records,
// which none of them promises.
#pragma once

#include <cstdint>

// Installs the exclusion on the element classes of the X plug-ins that are
// present; once per process, any later call does nothing. Needs GStreamer
// started. 0, or -1 when a present element's class could not be loaded.
int ravk_x11_guard_install(void);

// How many closes of these elements' connections (stops, sinks' returns to
// NULL, frees with a connection open) the exclusion has covered in this
// process; for the tests.
uint64_t ravk_x11_guard_closes(void);
