// The desktop this process runs on, as the interface needs to know it: the
// kind of display session, which decides how the screen is captured (an X11
// session from the X server, a Wayland session only through the screen-cast
// portal and PipeWire) and whether playback has an X server to draw into;
// and the framework values of the Linux desktop (the capture and playback
// backends and their feature words), which the shell publishes into value
// list 1 before the engine starts.
//
// The session is read from the environment anew on each call; any thread
// may call. engine_desktop_values_publish returns 0, or -1 when value list 1
// is missing or an entry cannot be stored.
#pragma once

#include <cstdint>

// The session is Wayland (the screen comes from the portal), even when the
// program's own windows run on XWayland.
bool engine_desktop_is_wayland(void);
// An X server is reachable by name for the program's windows (XWayland
// provides one in a Wayland session).
bool engine_desktop_has_x11(void);
// "X11", "Wayland" or "none".
const char *engine_desktop_session_name(void);

int engine_desktop_values_publish(void);
// The desktop's value of framework option `key` at `index`; 0 when it has
// none.
uint32_t engine_desktop_value(const char *key, uint32_t index);
