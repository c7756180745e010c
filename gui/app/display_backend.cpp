#include "app/display_backend.h"

#include <cstdlib>

#include "core/log.h"
#include "engine/desktop.h"

std::string pk_select_display_backend()
{
    if (!engine_desktop_is_wayland()) return std::string();
    const char *chosen = getenv("GDK_BACKEND");
    if (chosen != nullptr && chosen[0] != '\0') return std::string();
    if (!engine_desktop_has_x11()) {
        // Playback then has no window to draw into and says so when asked.
        core_log(CORE_LOG_WARN, "shell", "Wayland session without XWayland: playback cannot show video");
        return std::string();
    }
    setenv("GDK_BACKEND", "x11", 1);
    return "x11";
}
