/*
 * Forwards desktop questions to ravelkit's display-session calls and looks framework values up in
 * its Linux value table.
 */
#include "engine/desktop.h"

#include <cstring>

#include "ravelkit/display_session.h"
#include "ravelkit/linux_values.h"

bool engine_desktop_is_wayland(void) { return ravk_display_session() == RAVK_DISPLAY_SESSION_WAYLAND; }

bool engine_desktop_has_x11(void) { return ravk_display_session_has_x11(); }

const char *engine_desktop_session_name(void) { return ravk_display_session_name(ravk_display_session()); }

int engine_desktop_values_publish(void) { return ravk_linux_values_publish(); }

uint32_t engine_desktop_value(const char *key, uint32_t index)
{
    // A null name ends the table. The first entry matching both index and name wins, so a stored 0
    // looks like no entry.
    for (const RavkFrameworkValue *v = ravk_linux_values; v->name != nullptr; ++v)
        if (v->index == index && strcmp(v->name, key) == 0) return v->value;
    return 0;
}
