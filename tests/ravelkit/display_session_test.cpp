// The session's kind from what the session gives its programs: the
// compositor a program talks to wins over the login's session type, and a
// Wayland session stays one when XWayland is there too.
#include "ravelkit/display_session.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_env.h"

// Each row sets the three variables the answers depend on, then asks for the kind and, separately,
// for X11. The two are independent: a Wayland session with DISPLAY set is still Wayland and also
// has X11.
TEST(DisplaySession, KindFromTheEnvironment)
{
    // In every row `x11` is true exactly when `display` is given. An empty compositor name is a
    // case of its own, because it must count like an absent one.
    const struct {
        const char *purpose;
        const char *waylandDisplay, *sessionType, *display;
        RavkDisplaySession want;
        bool x11;
    } cases[] = {
        {"a Wayland session with XWayland", "wayland-0", "wayland", ":0", RAVK_DISPLAY_SESSION_WAYLAND, true},
        {"a Wayland session without XWayland", "wayland-0", "wayland", nullptr, RAVK_DISPLAY_SESSION_WAYLAND, false},
        {"a compositor reached from an X11 login", "wayland-1", "x11", ":0", RAVK_DISPLAY_SESSION_WAYLAND, true},
        {"the session type alone", nullptr, "wayland", nullptr, RAVK_DISPLAY_SESSION_WAYLAND, false},
        {"an empty compositor name counts as none", "", "x11", ":0", RAVK_DISPLAY_SESSION_X11, true},
        {"an X11 login", nullptr, "x11", ":0", RAVK_DISPLAY_SESSION_X11, true},
        {"an X server without a login (Xvfb)", nullptr, nullptr, ":99", RAVK_DISPLAY_SESSION_X11, true},
        {"a console login", nullptr, "tty", nullptr, RAVK_DISPLAY_SESSION_NONE, false},
        {"nothing at all", nullptr, nullptr, nullptr, RAVK_DISPLAY_SESSION_NONE, false},
    };
    for (const auto &c : cases) {
        // Made inside the loop body, so one row's values end before the next row's begin. All
        // three are set for each row to keep the session running the tests out of the result.
        ScopedEnv wayland("WAYLAND_DISPLAY", c.waylandDisplay), type("XDG_SESSION_TYPE", c.sessionType),
            display("DISPLAY", c.display);
        EXPECT_EQ(ravk_display_session(), c.want) << c.purpose;
        EXPECT_EQ(ravk_display_session_has_x11(), c.x11) << c.purpose;
    }
    EXPECT_STREQ(ravk_display_session_name(RAVK_DISPLAY_SESSION_WAYLAND), "Wayland");
    EXPECT_STREQ(ravk_display_session_name(RAVK_DISPLAY_SESSION_X11), "X11");
    EXPECT_STREQ(ravk_display_session_name(RAVK_DISPLAY_SESSION_NONE), "none");
}
