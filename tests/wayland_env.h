// A headless Wayland desktop of the test's own, as a desktop user would have
// it but without a GPU or a screen: sway on its headless back end with the
// pixman renderer and XWayland, a private session bus with no activatable
// services, PipeWire with WirePlumber, and the screen-cast portal
// (xdg-desktop-portal with the wlr back end set to share the one output
// without asking). Nothing of the machine's own sessions is touched: every
// socket lives in a runtime folder of the desktop's own.
//
// Two things only a headless test machine needs: sway refuses to run as
// root, so it runs in a user namespace as the unprivileged user 65534
// (XWayland turns clients away under a uid without a name); and the wlr
// back end 0.7 insists on a DMA-BUF format that wlroots offers only with a
// GPU, so a preloaded shim (tests/wayland/xdpw_shm_shim.c) hands it the
// shared-memory format.
//
// start() brings it up (1 to 2 s) and points this process at it
// (WAYLAND_DISPLAY, DISPLAY of XWayland, XDG_RUNTIME_DIR, XDG_SESSION_TYPE,
// DBUS_SESSION_BUS_ADDRESS); stop() ends every process it started, removes
// the folder and restores the environment. Used from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The output's size: small, as the pixman renderer paints in software.
#define WAYLAND_TEST_OUTPUT_WIDTH 640
#define WAYLAND_TEST_OUTPUT_HEIGHT 480

class WaylandDesktop {
public:
    WaylandDesktop() = default;
    ~WaylandDesktop() { stop(); }
    WaylandDesktop(const WaylandDesktop &) = delete;
    WaylandDesktop &operator=(const WaylandDesktop &) = delete;

    // Empty when the whole desktop runs; else why not, for a test to skip
    // with (a missing program, no user namespaces, a part that died).
    std::string start();
    void stop();

    // Fills the whole output with a native Wayland window of colour rgb
    // (0xRRGGBB), or repaints it; true once the client drew that frame.
    bool paint(uint32_t rgb);

    // Ends one part of the desktop ("portal", "portal-wlr", "pipewire",
    // "wireplumber", "dbus", "sway", "painter") as a crash or a logout
    // would; false when no such part runs.
    bool endPart(const std::string &name);

    // The last lines of every part's log, for a failure message.
    std::string logs() const;

    std::string runtimeDir;
    std::string waylandDisplay;
    std::string x11Display;
    std::string busAddress;

private:
    struct Child {
        std::string name;
        pid_t pid;
    };
    pid_t spawn(const std::string &name, const std::vector<std::string> &argv,
                const std::map<std::string, std::string> &env, int *stdinPipe = nullptr, int *stdoutPipe = nullptr);
    bool waitForName(const char *name, uint64_t ms);
    void setEnv(const char *name, const std::string &value);

    std::vector<Child> children;
    std::map<std::string, std::optional<std::string>> savedEnv;
    pid_t painter = -1;
    int painterIn = -1;
    int painterOut = -1;
};
