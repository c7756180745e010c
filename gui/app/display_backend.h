// Which display back end the toolkit runs on, chosen once before GTK
// starts.
//
// Playback hands the video sink an X11 window id of our own playback window
// (GstVideoOverlay), which a native Wayland GdkWindow does not have. On a
// Wayland session that has XWayland the whole GTK side therefore runs on
// XWayland: the video lands in our window with the same sinks as on X11,
// and capture still follows the session (the screen-cast portal), not the
// toolkit. A GDK_BACKEND the user set is left alone. Main thread, before
// the first GTK call.
#pragma once

#include <string>

// The back end put into GDK_BACKEND ("x11"), or empty when the environment
// was left as it was.
std::string pk_select_display_backend();
