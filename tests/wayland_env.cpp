/*
 * Runs a private Wayland desktop without a screen for a test: sway, a session bus, PipeWire with
 * WirePlumber, and the two portal processes, their files in one temporary folder. start() brings
 * the parts up in order of need, waits for a sign of life from those that others stand on, and
 * returns an empty text or the reason it failed. Each process goes through spawn(), which records
 * it in the list that logs(), endPart() and stop() work from. paint() talks to a client window
 * over two pipes and needs a started desktop. stop() ends the processes, puts back the variables
 * setEnv() saved and only then removes the folder.
 */
#include "wayland_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "wait.h"

extern char **environ;

namespace {

const char *const kPortalLibexec = "/usr/libexec/xdg-desktop-portal";
const char *const kWlrLibexec = "/usr/libexec/xdg-desktop-portal-wlr";

// Monotonic, so a change of the wall clock neither stretches nor cuts the deadline in paint(). 5 s
// and 250,000,000 ns give 5250.
uint64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

bool on_path(const char *program)
{
    // An unset PATH falls back to the two usual folders; one that is set but empty yields no
    // entry, so the answer is false.
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (executable(dir + "/" + program)) return true;
    return false;
}

void write_file(const std::string &path, const std::string &text)
{
    // The stream is closed when the function returns, so the text is in the file before a program
    // that reads it is started.
    std::ofstream out(path);
    out << text;
}

// A file that cannot be opened gives an empty text. Reading runs to the end of the stream rather
// than by file size, which matters for /proc, where sizes read as 0.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The session bus of the desktop: no service directories, so nothing is
// started on demand (the document portal would want a FUSE mount, the
// permission store a database of the user's).
const char *const kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

void WaylandDesktop::setEnv(const char *name, const std::string &value)
{
    // Only the first call for a name saves the old value. With DISPLAY at ":0", setting ":5" and
    // then ":6" still keeps ":0" for stop(). An empty optional records that the variable was not
    // set at all, which differs from set to "".
    if (savedEnv.find(name) == savedEnv.end()) {
        const char *old = getenv(name);
        savedEnv[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name, value.c_str(), 1);
}

// Returns what child_spawn gave, negative on failure. `name` is also the log's file name, so
// starting a second part under the same name truncates the first one's log. The pipe ends handed
// back belong to the caller.
pid_t WaylandDesktop::spawn(const std::string &name, const std::vector<std::string> &argv,
                            const std::map<std::string, std::string> &env, int *stdinPipe, int *stdoutPipe)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps these ends out of children started later: a stray copy of a write end
    // would hide the end of file from the reader.
    if (stdinPipe != nullptr && pipe2(in, O_CLOEXEC) != 0) return -1;
    if (stdoutPipe != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
    const std::string log = runtimeDir + "/" + name + ".log";
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildOptions options;
    // The desktop goes with the test, even when the test is killed.
    options.death_signal = SIGKILL;
    // endPart() and stop() signal the negative pid, which reaches helpers of the child only if it
    // leads a group of its own.
    options.own_group = true;
    options.err = logFd >= 0 ? logFd : ChildOptions::kInherit;
    // Without a pipe, standard output joins standard error in the log, so err has to be chosen
    // first.
    options.out = stdoutPipe != nullptr ? out[1] : options.err;
    if (stdinPipe != nullptr) options.in = in[0];
    for (const auto &[key, value] : env) options.env.push_back(key + "=" + value);
    const pid_t pid = child_spawn(argv, options);
    if (logFd >= 0) close(logFd);
    if (stdinPipe != nullptr) {
        close(in[0]);
        *stdinPipe = in[1];
    }
    if (stdoutPipe != nullptr) {
        // With our copy of the write end closed, a read reports end of file once the child is
        // gone; paint() relies on that to notice a dead client.
        close(out[1]);
        *stdoutPipe = out[0];
    }
    // Kept in starting order, which stop() walks backwards.
    if (pid > 0) children.push_back({name, pid});
    return pid;
}

// Connects by address instead of taking GLib's shared session bus, because start() exports the
// address only after these waits. False means either that the bus could not be reached or that
// nobody owned the name by the deadline.
bool WaylandDesktop::waitForName(const char *name, uint64_t ms)
{
    GError *error = nullptr;
    // The message bus flag makes GLib send the Hello call that a bus requires before any other.
    const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(busAddress.c_str(), flags, nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    const bool owned = wait_until(
        [&] {
            // A failed call or one that takes over 2 s gives a null reply, which counts as "not
            // owned yet" and is tried again.
            GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner",
                                                          g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            // The "b" format writes a gboolean, which is an int; a C++ bool would be too small.
            gboolean has = FALSE;
            if (reply != nullptr) {
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
            }
            return has != FALSE;
        },
        ms);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

// On failure the parts already started keep running and stay recorded until stop().
std::string WaylandDesktop::start()
{
    for (const char *program : {"sway", "unshare", "dbus-daemon", "pipewire", "wireplumber"})
        if (!on_path(program)) return std::string(program) + " is not installed (scripts/install-deps.sh)";
    if (!executable(kPortalLibexec) || !executable(kWlrLibexec))
        return "xdg-desktop-portal or xdg-desktop-portal-wlr is not installed (scripts/install-deps.sh)";
    if (!executable(WAYLAND_TEST_PAINTER) || access(WAYLAND_TEST_SHIM, R_OK) != 0)
        return "the Wayland test helpers were not built";

    char folder[] = "/tmp/veltrana-wayland-XXXXXX";
    if (mkdtemp(folder) == nullptr) return "no runtime folder";
    // Set before the first spawn(), which puts its logs here; from now on stop() has a folder to
    // remove.
    runtimeDir = folder;
    chmod(folder, 0700);

    // sway: as user 65534 of a user namespace; the exec line tells us its
    // sockets once it runs.
    const std::string ready = runtimeDir + "/ready";
    // Written under another name and then renamed: the rename is atomic, so the wait below cannot
    // find a half-written file.
    write_file(runtimeDir + "/announce.sh",
               "printf '%s %s\\n' \"$WAYLAND_DISPLAY\" \"$DISPLAY\" > " + ready + ".part && mv " + ready + ".part " +
                   ready + "\n");
    write_file(runtimeDir + "/sway.conf", "xwayland force\n"
                                          "default_border none\n"
                                          "output HEADLESS-1 resolution " +
                                              std::to_string(WAYLAND_TEST_OUTPUT_WIDTH) + "x" +
                                              std::to_string(WAYLAND_TEST_OUTPUT_HEIGHT) +
                                              " bg #000000 solid_color\n"
                                              "exec sh " +
                                              runtimeDir + "/announce.sh\n");
    // wlroots draws in software (pixman) onto a headless output and accepts having no input
    // device, so neither a GPU nor a seat is needed.
    std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtimeDir},
                                              {"WLR_BACKENDS", "headless"},
                                              {"WLR_RENDERER", "pixman"},
                                              {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                              {"HOME", runtimeDir}};
    unsetenv("WAYLAND_DISPLAY");
    if (spawn("sway", {"unshare", "--user", "--map-user=65534", "--map-group=65534", "sway", "-c",
                       runtimeDir + "/sway.conf"},
              env) < 0)
        return "cannot start sway";
    bool ended = false;
    const bool started = wait_until([&] {
        if (access(ready.c_str(), R_OK) == 0) return true;
        int status = 0;
        // Asking for the child's end as well lets a crash finish the wait at once instead of after
        // 30 s. Both outcomes make the wait return true, so `ended` is looked at first.
        ended = waitpid(children.back().pid, &status, WNOHANG) == children.back().pid;
        return ended;
    });
    if (ended) {
        // waitpid has already reaped it, and its pid may be given to another process; stop() must
        // not signal that one.
        children.pop_back();
        return "sway ended at start:\n" + logs();
    }
    if (!started) return "sway did not start:\n" + logs();
    // A line such as "wayland-1 :0" splits at the space; with no X display the second name stays
    // empty.
    std::istringstream sockets(read_file(ready));
    sockets >> waylandDisplay >> x11Display;
    if (waylandDisplay.empty() || x11Display.empty()) return "sway started without XWayland:\n" + logs();

    // The 5 is the length of "@DIR@". The daemon picks its own socket name inside the folder,
    // hence the address is read from its output.
    write_file(runtimeDir + "/bus.conf",
               std::string(kBusConfig).replace(std::string(kBusConfig).find("@DIR@"), 5, runtimeDir));
    int busOut = -1;
    if (spawn("dbus", {"dbus-daemon", "--config-file=" + runtimeDir + "/bus.conf", "--nofork", "--print-address"},
              {}, nullptr, &busOut) < 0)
        return "cannot start dbus-daemon";
    // Reads one byte at a time up to the newline. The 10 s bound applies to each byte, and an end
    // of file stops the loop too.
    struct pollfd wait = {busOut, POLLIN, 0};
    char c;
    while (poll(&wait, 1, 10000) == 1 && read(busOut, &c, 1) == 1 && c != '\n') busAddress.push_back(c);
    close(busOut);
    if (busAddress.empty()) return "dbus-daemon gave no address:\n" + logs();

    env = {{"XDG_RUNTIME_DIR", runtimeDir}, {"DBUS_SESSION_BUS_ADDRESS", busAddress},
           {"WAYLAND_DISPLAY", waylandDisplay}, {"XDG_CONFIG_HOME", runtimeDir + "/config"},
           {"PIPEWIRE_RUNTIME_DIR", runtimeDir}, {"XDG_CURRENT_DESKTOP", "sway"}};
    if (spawn("pipewire", {"pipewire"}, env) < 0) return "cannot start pipewire";
    // The socket file is the sign that clients such as WirePlumber can connect.
    if (!wait_until([&] { return access((runtimeDir + "/pipewire-0").c_str(), F_OK) == 0; }))
        return "pipewire did not start:\n" + logs();
    if (spawn("wireplumber", {"wireplumber"}, env) < 0) return "cannot start wireplumber";

    // One output, no chooser: the portal shares HEADLESS-1 without asking.
    mkdir((runtimeDir + "/config").c_str(), 0700);
    mkdir((runtimeDir + "/config/xdg-desktop-portal-wlr").c_str(), 0700);
    // Has to exist before the back end starts, which finds it through XDG_CONFIG_HOME.
    write_file(runtimeDir + "/config/xdg-desktop-portal-wlr/config",
               "[screencast]\noutput_name=HEADLESS-1\nchooser_type=none\nmax_fps=30\n");
    // A copy, so that the preloaded shim reaches this one process and not the portal started from
    // `env` afterwards.
    std::map<std::string, std::string> wlrEnv = env;
    wlrEnv["LD_PRELOAD"] = WAYLAND_TEST_SHIM;
    if (spawn("portal-wlr", {kWlrLibexec, "-l", "INFO"}, wlrEnv) < 0) return "cannot start xdg-desktop-portal-wlr";
    // The back end must own its name before the portal starts, since this bus starts no service on
    // demand.
    if (!waitForName("org.freedesktop.impl.portal.desktop.wlr", kWaitMs))
        return "xdg-desktop-portal-wlr did not take its bus name:\n" + logs();
    if (spawn("portal", {kPortalLibexec}, env) < 0) return "cannot start xdg-desktop-portal";
    if (!waitForName("org.freedesktop.portal.Desktop", kWaitMs))
        return "xdg-desktop-portal did not take its bus name:\n" + logs();

    // Reached only with every part up, so a failed start exports none of these values.
    setEnv("XDG_RUNTIME_DIR", runtimeDir);
    setEnv("WAYLAND_DISPLAY", waylandDisplay);
    setEnv("DISPLAY", x11Display);
    setEnv("XDG_SESSION_TYPE", "wayland");
    setEnv("DBUS_SESSION_BUS_ADDRESS", busAddress);
    setEnv("PIPEWIRE_RUNTIME_DIR", runtimeDir);
    return std::string();
}

bool WaylandDesktop::paint(uint32_t rgb)
{
    // True on first use and after endPart() ended the painter.
    if (painter < 0) {
        std::map<std::string, std::string> env = {{"GDK_BACKEND", "wayland"},
                                                  {"WAYLAND_DISPLAY", waylandDisplay},
                                                  {"XDG_RUNTIME_DIR", runtimeDir},
                                                  {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                                  {"GTK_A11Y", "none"},
                                                  {"NO_AT_BRIDGE", "1"}};
        painter = spawn("painter", {WAYLAND_TEST_PAINTER}, env, &painterIn, &painterOut);
        if (painter < 0) return false;
    }
    char line[16];
    // Bits above the low 24 are dropped: 0x1FF8000 is sent as "FF8000", and the answer waited for
    // is "shown FF8000".
    snprintf(line, sizeof(line), "%06X\n", rgb & 0xFFFFFFu);
    if (write(painterIn, line, strlen(line)) != ssize_t(strlen(line))) return false;
    // The client answers "shown RRGGBB" once that frame went out.
    std::string got;
    const std::string want = std::string("shown ") + std::string(line, 6);
    for (const uint64_t deadline = now_ms() + 10000; now_ms() < deadline;) {
        struct pollfd wait = {painterOut, POLLIN, 0};
        // Waits of at most 200 ms, so that the 10 s deadline is looked at even when the client
        // says nothing.
        if (poll(&wait, 1, 200) != 1) continue;
        char c;
        if (read(painterOut, &c, 1) != 1) return false;
        if (c != '\n') {
            got.push_back(c);
            continue;
        }
        if (got == want) return true;
        // Some other line, such as the answer to an earlier colour: drop it and go on reading.
        got.clear();
    }
    return false;
}

// Kills one part in mid-test and leaves the others running; false when no part has that name.
bool WaylandDesktop::endPart(const std::string &name)
{
    for (auto child = children.begin(); child != children.end(); ++child) {
        if (child->name != name) continue;
        // Signalled before waitpid, while the pid cannot have been reused. The second kill reaches
        // the process even if no group has its id.
        kill(-child->pid, SIGKILL);
        kill(child->pid, SIGKILL);
        int status = 0;
        waitpid(child->pid, &status, 0);
        // Makes the next paint() start a new client.
        if (child->pid == painter) painter = -1;
        // Erasing invalidates the iterator, so the loop must end here.
        children.erase(child);
        return true;
    }
    return false;
}

std::string WaylandDesktop::logs() const
{
    std::string out;
    for (const Child &child : children) {
        std::string text = read_file(runtimeDir + "/" + child.name + ".log");
        // Keeps the tail, where the reason for a failure usually stands: of 5000 bytes the first
        // 3800 give way to "...".
        if (text.size() > 1200) text = "..." + text.substr(text.size() - 1200);
        out += "--- " + child.name + "\n" + text + "\n";
    }
    return out;
}

// The processes whose command line names `marker`: sway in its user
// namespace loses the parent-death signal (entering the namespace changes
// its credentials) and may not be the process we started, so it is found by
// the config file of this desktop, which no other process names.
static std::vector<pid_t> processes_naming(const std::string &marker)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (struct dirent *entry = readdir(proc)) {
        // atoi gives 0 for entries that are not processes, such as "self" or "meminfo".
        const pid_t pid = pid_t(atoi(entry->d_name));
        if (pid <= 0) continue;
        // A process that ended since the folder was read gives an empty text and does not match.
        std::string line = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
        for (char &c : line)
            if (c == '\0') c = ' ';
        if (line.find(marker) != std::string::npos) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Works after a start() that failed half-way and may be called again: what it has ended or removed
// is cleared, so a second call finds nothing to do.
void WaylandDesktop::stop()
{
    // End of file on its input makes the painter quit by itself.
    if (painterIn >= 0) close(painterIn);
    if (painterOut >= 0) close(painterOut);
    painterIn = painterOut = -1;
    painter = -1;
    // In the reverse order of starting: clients before their servers.
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        kill(-child->pid, SIGTERM);
        kill(child->pid, SIGTERM);
        int status = 0;
        // Three seconds for a clean exit before the kill.
        if (!wait_until([&] { return waitpid(child->pid, &status, WNOHANG) == child->pid; }, 3000)) {
            kill(-child->pid, SIGKILL);
            kill(child->pid, SIGKILL);
            waitpid(child->pid, &status, 0);
        }
    }
    children.clear();
    if (!runtimeDir.empty()) {
        // With an empty folder name the marker would be just "/sway.conf", hence the check above.
        const std::string marker = runtimeDir + "/sway.conf";
        for (pid_t pid : processes_naming(marker)) kill(pid, SIGTERM);
        // These need not be our children, so waitpid cannot tell when they end; /proc is polled
        // instead. A zombie has an empty command line and no longer counts.
        wait_until([&] { return processes_naming(marker).empty(); }, 3000);
        for (pid_t pid : processes_naming(marker)) kill(pid, SIGKILL);
    }
    for (const auto &[name, value] : savedEnv) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    savedEnv.clear();
    // After the processes have ended, so that none still writes into the folder being removed.
    if (!runtimeDir.empty()) {
        const std::string command = "rm -rf '" + runtimeDir + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", runtimeDir.c_str());
        runtimeDir.clear();
    }
    waylandDisplay.clear();
    x11Display.clear();
    busAddress.clear();
}
