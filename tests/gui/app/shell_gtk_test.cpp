// The application shell on a display: size levels from the monitor, the
// message boxes, the option table of the application object, and the
// single-instance guard of the built program.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <glibmm/main.h>
#include <gtkmm/builder.h>
// Xlib after gtkmm: its macros clash with gtkmm names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/application.h"
#include "toolkit/info.h"
#include "toolkit/message_box.h"
#include "gui/app/xvfb_support.h"
#include "gui/toolkit/gtk_env.h"
#include "support/child_process.h"

#ifndef VELTRANA_BINARY
#error "VELTRANA_BINARY names the built program"
#endif

namespace {

// Base fixture for the tests here that need a display. A skip inside SetUp() ends just that
// function, so a derived SetUp() calls this one first and then asks IsSkipped() before it touches
// GTK or X.
class ShellDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No session bus for the toolkit to find or start.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        // An empty string means the toolkit is running; otherwise the string is the reason, and it
        // becomes the skip message. The bus address has to be replaced before this call, because
        // the toolkit may look for the bus as it starts.
        const std::string why = pi_test_gtk_start();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

// ---- size levels from the monitor -----------------------------------------------------------

TEST_F(ShellDisplay, ScalerTakesThePrimaryMonitorAndFlattensPortrait)
{
    // The portrait case traced: the width 1080 stays and the height becomes 1080 * 480 / 800 =
    // 648, so the monitor's own 1920 is not used at all.
    const struct {
        const char *screen;
        AppSize expected;
    } cases[] = {
        {"1920x1080x24", {1920, 1080}},
        // Portrait: the width kept, the height of an 800 x 480 landscape.
        {"1080x1920x24", {1080, 648}},
    };
    // update() is not told which display to measure, so the test makes each temporary server the
    // manager's default for that one call. The shared display is remembered here to be put back.
    GdkDisplayManager *manager = gdk_display_manager_get();
    GdkDisplay *shared = gdk_display_get_default();
    for (const auto &c : cases) {
        apptest::Xvfb server(c.screen);
        ASSERT_FALSE(server.name.empty()) << "Xvfb " << c.screen << " did not start";
        GdkDisplay *display = gdk_display_open(server.name.c_str());
        ASSERT_NE(display, nullptr);
        gdk_display_manager_set_default_display(manager, display);
        VeltranaAppScaler scaler;
        scaler.update(false, {});
        // The shared display becomes the default again before the temporary one is closed, so the
        // default does not point to a closed display. The expectations come after this, so a
        // failing one cannot leave the wrong default behind.
        gdk_display_manager_set_default_display(manager, shared);
        gdk_display_close(display);
        EXPECT_EQ(scaler.screen, c.expected) << c.screen;
        // The last level is the largest one and has the size of the flattened screen itself.
        EXPECT_EQ(scaler.levels.back(), c.expected) << c.screen;
    }
    // With the shared display as default again, the scaler must report that display's 1024 x 768.
    // This also shows that the swaps above left no trace.
    VeltranaAppScaler scaler;
    scaler.update(false, {});
    EXPECT_EQ(scaler.screen, (AppSize{1024, 768}));
}

// ---- the option table ----------------------------------------------------------------------------

TEST_F(ShellDisplay, OptionsLandInTheirFields)
{
    // One command line and what parsing makes of it: result is 0 for parsed, 1 for help and -1 for
    // an error, left is what remains of the arguments, and flag is the one switch that must be on,
    // or null when all must stay off.
    struct Case {
        const char *purpose;
        std::vector<std::string> arguments;
        int result;
        std::vector<std::string> left;
        bool VeltranaApp::*flag;
    };
    const Case cases[] = {
        {"no option", {"veltrana"}, 0, {"veltrana"}, nullptr},
        {"opengl", {"veltrana", "--opengl"}, 0, {"veltrana"}, &VeltranaApp::openglEnabled},
        {"xv", {"veltrana", "--xv"}, 0, {"veltrana"}, &VeltranaApp::xvEnabled},
        {"vaapi-proc", {"veltrana", "--vaapi-proc"}, 0, {"veltrana"}, &VeltranaApp::vaapiProc},
        {"vaapi-h264enc", {"veltrana", "--vaapi-h264enc"}, 0, {"veltrana"}, &VeltranaApp::vaapiH264Enc},
        {"vaapi-h265enc", {"veltrana", "--vaapi-h265enc"}, 0, {"veltrana"}, &VeltranaApp::vaapiH265Enc},
        {"vaapi-vp8enc", {"veltrana", "--vaapi-vp8enc"}, 0, {"veltrana"}, &VeltranaApp::vaapiVp8Enc},
        {"vaapi-vp9enc", {"veltrana", "--vaapi-vp9enc"}, 0, {"veltrana"}, &VeltranaApp::vaapiVp9Enc},
        {"vaapi-av1enc", {"veltrana", "--vaapi-av1enc"}, 0, {"veltrana"}, &VeltranaApp::vaapiAv1Enc},
        {"vaapi-h264dec", {"veltrana", "--vaapi-h264dec"}, 0, {"veltrana"}, &VeltranaApp::vaapiH264Dec},
        {"vaapi-h265dec", {"veltrana", "--vaapi-h265dec"}, 0, {"veltrana"}, &VeltranaApp::vaapiH265Dec},
        {"vaapi-vp8dec", {"veltrana", "--vaapi-vp8dec"}, 0, {"veltrana"}, &VeltranaApp::vaapiVp8Dec},
        {"vaapi-vp9dec", {"veltrana", "--vaapi-vp9dec"}, 0, {"veltrana"}, &VeltranaApp::vaapiVp9Dec},
        {"vaapi-av1dec", {"veltrana", "--vaapi-av1dec"}, 0, {"veltrana"}, &VeltranaApp::vaapiAv1Dec},
        {"the toast relaunch", {"veltrana", "--toast_activated"}, 0, {"veltrana"}, &VeltranaApp::toastActivated},
        {"unknown options stay behind and change nothing", {"veltrana", "--fullscreen", "-z", "file"}, 0,
         {"veltrana", "--fullscreen", "-z", "file"}, nullptr},
        {"a text option without its value", {"veltrana", "--theme"}, -1, {"veltrana", "--theme"}, nullptr},
        {"help is answered, not acted on", {"veltrana", "--vaapi-proc", "--help"}, 1,
         {"veltrana", "--vaapi-proc", "--help"}, nullptr},
    };
    // All the switches are compared in each case, so an option that turns on a second field by
    // mistake is noticed. A new switch belongs in this list as well as in the cases above.
    bool VeltranaApp::*const flags[] = {
        &VeltranaApp::openglEnabled, &VeltranaApp::xvEnabled,    &VeltranaApp::vaapiProc,
        &VeltranaApp::vaapiH264Enc,  &VeltranaApp::vaapiH265Enc, &VeltranaApp::vaapiVp8Enc,
        &VeltranaApp::vaapiVp9Enc,   &VeltranaApp::vaapiAv1Enc,  &VeltranaApp::vaapiH264Dec,
        &VeltranaApp::vaapiH265Dec,  &VeltranaApp::vaapiVp8Dec,  &VeltranaApp::vaapiVp9Dec,
        &VeltranaApp::vaapiAv1Dec,   &VeltranaApp::toastActivated};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        // A new application object for each case, since parsed values stay in its fields and would
        // leak into the next case.
        std::shared_ptr<VeltranaApp> app = VeltranaApp::create(PK_TOAST_OPTION_NAME);
        // parseOptions() removes the options it understood from the vector it is given, so it
        // works on a copy of the constant case.
        std::vector<std::string> arguments = c.arguments;
        std::string message;
        EXPECT_EQ(app->parseOptions(arguments, message), c.result);
        // The remaining arguments are compared after a successful parse; for help and errors the
        // message is examined instead.
        if (c.result == 0) {
            EXPECT_EQ(arguments, c.left);
        }
        // Comparing the two member pointers gives the expected value: true for the case's own
        // field, false for the rest, and false throughout when the case has null. In the help case
        // this proves that "--vaapi-proc" was not applied although it stands before "--help".
        for (bool VeltranaApp::*flag : flags) EXPECT_EQ((*app).*flag, flag == c.flag);
        // None of the cases gives a theme or dialog text successfully, so both must still have
        // their defaults, also after "--theme" without a value.
        EXPECT_EQ(app->themeName, "auto");
        EXPECT_EQ(app->dialogText, "");
        if (c.result == 1) {
            EXPECT_NE(message.find("--vaapi-av1dec"), std::string::npos) << message;
            // The options by which the program starts itself work but are
            // not offered to the user.
            for (const char *internal : {"--dialog", "--toast_activated"})
                EXPECT_EQ(message.find(internal), std::string::npos) << internal << " in\n" << message;
        }
        // The error text has to name the option that lacks its value.
        if (c.result == -1) {
            EXPECT_NE(message.find("theme"), std::string::npos) << message;
        }
    }
}

// Text values are accepted both as the next argument ("--theme dark") and after an equals sign
// ("--dialog=..."), and markup in the value arrives unchanged.
TEST_F(ShellDisplay, TextOptionsAndTheToastOptionName)
{
    std::shared_ptr<VeltranaApp> app = VeltranaApp::create(PK_TOAST_OPTION_NAME);
    std::vector<std::string> arguments = {"veltrana", "--theme", "dark", "--dialog=Hello <b>there</b>", "--xv"};
    std::string message;
    ASSERT_EQ(app->parseOptions(arguments, message), 0);
    EXPECT_EQ(app->themeName, "dark");
    EXPECT_EQ(app->dialogText, "Hello <b>there</b>");
    EXPECT_TRUE(app->xvEnabled);
    EXPECT_EQ(app->toastOptionName, "toast_activated");

    // The toast option is whatever name the application was made with.
    std::shared_ptr<VeltranaApp> other = VeltranaApp::create("relaunched");
    // For this object "--relaunched" is the toast option and is consumed, while the usual
    // "--toast_activated" is now unknown and stays in the vector.
    arguments = {"veltrana", "--relaunched", "--toast_activated"};
    ASSERT_EQ(other->parseOptions(arguments, message), 0);
    EXPECT_TRUE(other->toastActivated);
    EXPECT_EQ(arguments, (std::vector<std::string>{"veltrana", "--toast_activated"}));
}

// ---- message boxes ---------------------------------------------------------------------------------

// A box with the message dialog's fields, built by the factory.
class TestBox : public VeltranaDialog, public std::enable_shared_from_this<TestBox> {
public:
    TestBox(GtkDialog *cobject, const Glib::RefPtr<Gtk::Builder> &) : VeltranaDialog(cobject) {}
    // Shows the box and turns the response into declined: OK gives 0 and Cancel gives 1. Another
    // response, such as closing the window, leaves the initial 1.
    int run() override
    {
        // The title field is separate from the window's title, so it is copied over before the box
        // is shown; answerWith() reads the window's title.
        set_title(title);
        seenKind = kind;
        const int response = VeltranaDialog::run();
        if (response == GTK_RESPONSE_OK) declined = 0;
        if (response == GTK_RESPONSE_CANCEL) declined = 1;
        return response;
    }

    // -1 is a value neither kind of box uses (showMessage() gives 0, the question in the tests 1),
    // so a kind that was not filled in stands out. The same holds for seenKind when run() was not
    // reached.
    int kind = -1;
    Glib::ustring title, text, positiveLabel, negativeLabel;
    int declined = 1;
    int seenKind = -1;
};

// The object id has to match the name given to PI_UI_DEFINITION below. The text starts directly
// after the opening parenthesis because an XML declaration must be the first thing in a document.
const char kTestBoxUi[] = R"ui(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="3.20"/>
  <object class="GtkDialog" id="test_box">
    <property name="modal">True</property>
    <child internal-child="vbox"><object class="GtkBox"/></child>
  </object>
</interface>)ui";

}  // namespace

// Ties the class to its id and its XML. It stands at global scope, so the unnamed namespace is
// closed for it and opened again; TestBox remains visible since both parts belong to the same
// translation unit.
PI_UI_DEFINITION(TestBox, "test_box", kTestBoxUi)

namespace {

// Gives the message box tests a registered application. Registration emits the startup signal,
// which GTK wants to have happened before windows are added to an application.
class ShellMessageBoxes : public ShellDisplay {
protected:
    void SetUp() override
    {
        ShellDisplay::SetUp();
        if (IsSkipped()) return;
        application = VeltranaApp::create("toast_activated");
        ASSERT_TRUE(application->register_application());
        // The RefPtr takes over a reference without adding one, while the shared pointer holds the
        // object as well. The reference() call that follows supplies the count that TearDown()
        // gives back through reset().
        ref = Glib::RefPtr<Gtk::Application>(application.get());
        application->reference();
    }
    void TearDown() override { ref.reset(); }

    // Answers the box that is shown next, from the main loop.
    void answerWith(int response)
    {
        // The call that shows a box blocks in its own main loop, so the answer must be scheduled
        // before it. The timer fires once after 50 ms inside that loop; the fixture outlives the
        // call, which makes capturing this valid.
        Glib::signal_timeout().connect_once(
            [this, response] {
                auto box = application->findWindow<TestBox>(nullptr, nullptr);
                shownWhileRunning = box != nullptr && box->get_visible();
                if (box) {
                    titleShown = box->get_title();
                    box->response(response);
                }
                // Set whether or not a box was found, so the tests can tell a timer that did not
                // run from a box that was not there.
                answered = true;
            },
            50);
    }

    std::shared_ptr<VeltranaApp> application;
    Glib::RefPtr<Gtk::Application> ref;
    bool answered = false;
    bool shownWhileRunning = false;
    Glib::ustring titleShown;
};

TEST_F(ShellMessageBoxes, ShowMessageReturnsAfterTheUserClosedTheBox)
{
    answerWith(GTK_RESPONSE_OK);
    // The call comes back after the timer has responded. The returned pointer keeps the box alive,
    // so its fields can be read after it was closed.
    std::shared_ptr<TestBox> box = showMessage<TestBox>(ref, nullptr, "Information", "Text <b>bold</b>");
    ASSERT_TRUE(box);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(shownWhileRunning);
    EXPECT_EQ(titleShown, "Information");
    EXPECT_EQ(box->seenKind, 0);
    EXPECT_EQ(box->text, "Text <b>bold</b>");
    // The caller passes no labels: showMessage() itself supplies "Ok" and leaves the second label
    // empty, which goes with kind 0.
    EXPECT_EQ(box->positiveLabel, "Ok");
    EXPECT_EQ(box->negativeLabel, "");
    EXPECT_EQ(box->declined, 0);
    EXPECT_TRUE(application->windows.empty()) << "listed only while shown";
    EXPECT_TRUE(pi_window_id_is_zero(box->id));
}

TEST_F(ShellMessageBoxes, QuestionCarriesKindLabelsAndId)
{
    uint8_t id[PI_WINDOW_ID_SIZE];
    // The bytes count up from 1, so the id differs from the all-zero "no id", and a shifted or
    // shortened copy fails the comparison at the end.
    for (size_t i = 0; i < sizeof(id); ++i) id[i] = static_cast<uint8_t>(i + 1);
    answerWith(GTK_RESPONSE_CANCEL);
    std::shared_ptr<TestBox> box = showMessageDialog<TestBox>(ref, nullptr, 1, "Question", "Stop?", "Yes", "No", id);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->seenKind, 1);
    EXPECT_EQ(box->positiveLabel, "Yes");
    EXPECT_EQ(box->negativeLabel, "No");
    EXPECT_EQ(box->declined, 1);
    EXPECT_EQ(memcmp(box->id, id, sizeof(id)), 0);
}

// No answer is scheduled here, as neither call may show a box: one application is not a
// VeltranaApp, the other reference is empty. Both must return a null pointer at once.
TEST_F(ShellMessageBoxes, AnotherApplicationGetsNoBox)
{
    Glib::RefPtr<Gtk::Application> plain = Gtk::Application::create("net.veltrana.plain", Gio::APPLICATION_NON_UNIQUE);
    EXPECT_FALSE(showMessage<TestBox>(plain, nullptr, "Information", "text"));
    EXPECT_FALSE(showMessage<TestBox>(Glib::RefPtr<Gtk::Application>(), nullptr, "Information", "text"));
}

// ---- the single-instance guard ------------------------------------------------------------------

// The program under a scratch HOME, with a leak report that names only
// our own leaks.
class ShellProgram : public ShellDisplay {
protected:
    void SetUp() override
    {
        ShellDisplay::SetUp();
        if (IsSkipped()) return;
        // mkdtemp() replaces the six X in place, so it needs a writable string. The result goes to
        // root after success alone, because TearDown() deletes whatever root names.
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrana-instance-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "run");
        // The XDG rules demand that the runtime folder belongs to its user with mode 0700; the
        // mode create_directories() gives depends on the umask.
        chmod((root / "run").c_str(), 0700);
        std::ofstream(root / "lsan.supp") << "leak:_dl_init\nleak:libpulse.so\nleak:libgstvulkan\n"
                                             "leak:libgstximagesrc.so\nleak:libfontconfig.so\n";
        // A connection of the test's own, apart from GDK's, for looking at windows that belong to
        // other processes.
        display = XOpenDisplay(getenv("DISPLAY"));
        ASSERT_NE(display, nullptr);
    }
    // Runs after a failed assertion too, when children may still be up. waitpid() with WNOHANG
    // returns 0 for a running child and -1 for one already collected, so finished ones are left
    // alone. The check for a positive pid matters because kill() with -1 addresses every process
    // the user may signal.
    void TearDown() override
    {
        for (pid_t pid : started)
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                // Waiting for the killed child makes sure it no longer writes into the folder that
                // is deleted below.
                waitpid(pid, nullptr, 0);
            }
        if (display != nullptr) XCloseDisplay(display);
        std::error_code ignored;
        // The overload with an error code does not throw for a failed deletion, and an empty root
        // means SetUp() did not get as far as making the folder.
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    // The program with the arguments; `environment` is set on top of the
    // test's own (a null value removes the variable).
    pid_t start(const std::vector<std::string> &arguments,
                const std::vector<std::pair<const char *, const char *>> &environment = {})
    {
        ChildOptions options;
        options.death_signal = SIGKILL;
        // A variable to remove is passed as its bare name; "NAME=" would instead set it to an
        // empty text.
        for (const auto &[name, value] : environment)
            options.env.push_back(value != nullptr ? std::string(name) + "=" + value : std::string(name));
        // All instances in one test share these folders and therefore the same lock file, which
        // lets them find each other while staying apart from a veltrana the user is running.
        options.env.push_back("HOME=" + root.string());
        options.env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
        options.env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        options.env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
        // A leak ends a sanitizer build of the program with status 23, so the tests that expect 0
        // catch leaks as well. The slow unwinder gives complete stacks, which the suppressions are
        // matched against.
        options.env.push_back("ASAN_OPTIONS=detect_leaks=1:exitcode=23:fast_unwind_on_malloc=0");
        options.env.push_back("LSAN_OPTIONS=print_suppressions=0:suppressions=" + (root / "lsan.supp").string());
        // Several instances write to this one log; O_APPEND keeps them from overwriting each
        // other, and the test closes its own descriptor after the start.
        const int output = open((root / "output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output >= 0) options.out = options.err = output;
        const pid_t pid = child_spawn(arguments, options);
        if (output >= 0) close(output);
        started.push_back(pid);
        return pid;
    }

    // A top-level window of the display with that title; 0 while none.
    Window windowTitled(const std::string &title)
    {
        Window root_window, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        // The search covers the root's direct children, which is where top-level windows are as
        // long as no window manager puts frames around them.
        if (!XQueryTree(display, DefaultRootWindow(display), &root_window, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            char *name = nullptr;
            if (XFetchName(display, children[i], &name) && name != nullptr) {
                XWindowAttributes attributes;
                // A window that exists but is not mapped yet does not count, so a found window is
                // really on the screen.
                if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
                    attributes.map_state == IsViewable)
                    found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // Whether the window carries a window icon (_NET_WM_ICON): every window
    // of the program does, the toolkit's stock message box does not.
    bool hasWindowIcon(Window window)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        // Four units are enough, as the question is whether there is data at all. A missing
        // property is still reported as Success, with zero items, hence both parts of the result.
        const int got = XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 4, False,
                                           AnyPropertyType, &type, &format, &items, &after, &data);
        if (data != nullptr) XFree(data);
        return got == Success && items > 0;
    }

    // The window, or 0 when none showed within a minute.
    Window waitForWindow(const std::string &title)
    {
        Window found = 0;
        // The last poll leaves its window in found, so after a timeout it is 0.
        wait_until([&] { return (found = windowTitled(title)) != 0; }, 60000);
        return found;
    }

    // Sends the message a window manager sends for the close button, so the program can shut down
    // by itself and return its own exit status.
    void closeWindow(Window window)
    {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        // Xlib buffers requests, and the callers go on to wait for the process without further X
        // calls; without the flush the message could stay in the buffer.
        XFlush(display);
    }

    // The exit status, or -1 when the process did not end within a minute.
    int waitForExit(pid_t pid)
    {
        int status = 0;
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000)) return -1;
        // 128 stands for an end by a signal, which differs from the 0 and 1 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    std::filesystem::path root;
    Display *display = nullptr;
    std::vector<pid_t> started;
};

TEST_F(ShellProgram, SecondInstanceIsToldAndLeavesTheFirstAlone)
{
    // The first instance stays up while it shows its "dialog" text.
    const pid_t first = start({VELTRANA_BINARY, "--dialog", "first instance"});
    const Window firstBox = waitForWindow("veltrana");
    ASSERT_NE(firstBox, 0u) << "the first instance shows no box";
    EXPECT_TRUE(hasWindowIcon(firstBox)) << "the text is in the program's own message box";
    EXPECT_TRUE(std::filesystem::exists(root / "run" / "veltrana.lock"));

    // Started after the first box is visible and the lock file exists, so it is certain which of
    // the two is the second instance.
    const pid_t second = start({VELTRANA_BINARY});
    const Window secondBox = waitForWindow("Information");
    ASSERT_NE(secondBox, 0u) << "the second instance shows no \"Information\" box";
    EXPECT_FALSE(hasWindowIcon(secondBox)) << "before anything starts, the toolkit's box says it";
    closeWindow(secondBox);
    EXPECT_EQ(waitForExit(second), 0);

    int status = 0;
    // 0 from waitpid() with WNOHANG means the child is still running.
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first instance ended too";
    EXPECT_NE(windowTitled("veltrana"), 0u);
    // The "dialog" path prepares no data folder and publishes nothing.
    EXPECT_FALSE(std::filesystem::exists(root / "config" / "veltrana"));

    closeWindow(firstBox);
    EXPECT_EQ(waitForExit(first), 0);

    // The lock goes with the process: the next start is a first one again.
    const pid_t third = start({VELTRANA_BINARY, "--dialog", "again"});
    const Window thirdBox = waitForWindow("veltrana");
    ASSERT_NE(thirdBox, 0u);
    EXPECT_EQ(windowTitled("Information"), 0u);
    closeWindow(thirdBox);
    EXPECT_EQ(waitForExit(third), 0);
}

// The second instance is turned away before the application exists, so
// its words come from translations set up before that. Without a display
// the toolkit cannot show the box and the same caption and text go to the
// standard error, where the test reads them.
TEST_F(ShellProgram, SecondInstanceIsToldInTheUsersLanguage)
{
    const pid_t first = start({VELTRANA_BINARY, "--dialog", "first instance"});
    const Window firstBox = waitForWindow("veltrana");
    ASSERT_NE(firstBox, 0u) << "the first instance shows no box";

    const pid_t second =
        start({VELTRANA_BINARY}, {{"DISPLAY", nullptr}, {"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "de"}});
    EXPECT_EQ(waitForExit(second), 0);
    // The log also holds what the first instance wrote, so the test searches it instead of
    // comparing it whole. The second instance has ended by now, so its text is complete.
    std::ifstream log(root / "output.log");
    const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(output.find("Information: Die Anwendung l\xC3\xA4uft bereits"), std::string::npos) << output;
    EXPECT_EQ(output.find("The application is already running"), std::string::npos) << output;

    closeWindow(firstBox);
    EXPECT_EQ(waitForExit(first), 0);
}

// The parser's results as exit codes: help (1) ends the program with 0, and an option without its
// value (-1) ends it with 1.
TEST_F(ShellProgram, HelpAndBadOptionsEndTheRunInOrder)
{
    EXPECT_EQ(waitForExit(start({VELTRANA_BINARY, "--help"})), 0);
    EXPECT_EQ(waitForExit(start({VELTRANA_BINARY, "--dialog"})), 1);
}

}  // namespace
