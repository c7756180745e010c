// Which kind of desktop session this process runs in, and so how the
// screen is captured: an X11 session is captured from the X server
// (ximagesrc, backend RAVK_BACKEND_X11); a Wayland session only through
// the desktop's screen-cast portal and PipeWire ("screencastsrc", backend
// RAVK_BACKEND_PIPEWIRE), since XWayland sees none of the native Wayland
// windows and would share a black or partial screen.
//
// The answer comes from the environment the session gives its programs
// and is read anew on each call (tests switch sessions); any thread may
// call. A Wayland session stays one when the program's own windows run on
// XWayland (GDK_BACKEND=x11): capture follows the session, not the toolkit.
#pragma once

enum RavkDisplaySession {
    RAVK_DISPLAY_SESSION_NONE = 0,  // no display at all (a console, a service)
    RAVK_DISPLAY_SESSION_X11 = 1,
    RAVK_DISPLAY_SESSION_WAYLAND = 2,
};

// WAYLAND_DISPLAY names the compositor this process talks to, so it wins
// over XDG_SESSION_TYPE, which is only inherited from the login; then
// XDG_SESSION_TYPE "wayland"; then DISPLAY or XDG_SESSION_TYPE "x11".
RavkDisplaySession ravk_display_session(void);

// "X11", "Wayland" or "none".
const char *ravk_display_session_name(RavkDisplaySession session);

// True when an X server is reachable by name for the program's windows:
// DISPLAY is set (XWayland provides it in a Wayland session).
bool ravk_display_session_has_x11(void);
