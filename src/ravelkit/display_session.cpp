/*
 * Answers each session question by reading environment variables afresh, keeping nothing between
 * calls. Wayland signs are tested before X11 ones, so a process with both WAYLAND_DISPLAY and
 * DISPLAY set counts as Wayland.
 */
#include "ravelkit/display_session.h"

#include <cstdlib>
#include <cstring>

namespace {

// An empty variable counts as unset, so DISPLAY="" does not report an X server.
bool set(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0';
}

bool equals(const char *name, const char *text)
{
    const char *value = getenv(name);
    return value != nullptr && strcmp(value, text) == 0;
}

}  // namespace

RavkDisplaySession ravk_display_session(void)
{
    if (set("WAYLAND_DISPLAY") || equals("XDG_SESSION_TYPE", "wayland")) return RAVK_DISPLAY_SESSION_WAYLAND;
    if (set("DISPLAY") || equals("XDG_SESSION_TYPE", "x11")) return RAVK_DISPLAY_SESSION_X11;
    return RAVK_DISPLAY_SESSION_NONE;
}

const char *ravk_display_session_name(RavkDisplaySession session)
{
    switch (session) {
    case RAVK_DISPLAY_SESSION_X11: return "X11";
    case RAVK_DISPLAY_SESSION_WAYLAND: return "Wayland";
    case RAVK_DISPLAY_SESSION_NONE: break;
    }
    return "none";
}

bool ravk_display_session_has_x11(void) { return set("DISPLAY"); }
