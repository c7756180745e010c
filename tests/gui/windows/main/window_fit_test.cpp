// Every secondary window and dialog fits the work area of small screens: at
// GDK_SCALE=2 a 1920x1080 screen is 960x540 logical pixels, and the
// settings dialog, taller than that, once stood with its title bar above
// the screen and its buttons below it. On each screen of the table the test
// runs this program again as a child with its own Xvfb of that size (GDK
// reads the scale once per display); the child opens every window in turn
// and prints where it stands, how large it is, the work area, and how many
// of its buttons outside any scrolled area lie outside the window, off the
// screen, or are not drawn. Where every window fits, no window's content
// scrolls (text views scroll as ever).
#include <gtest/gtest.h>

#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/names.h"
#include "gui/app/app_test_support.h"
#include "gui/toolkit/key_press.h"
#include "gui/windows/app_window_test.h"
#include "scoped_env.h"
#include "services/config.h"
#include "services/resources.h"
#include "windows/dialogs/evaluate_details_dialog.h"
#include "windows/dialogs/evaluate_dialog.h"
#include "windows/dialogs/settings_dialog.h"
#include "windows/dialogs/text_input_dialog.h"
#include "windows/info/about_window.h"
#include "windows/info/eula_window.h"
#include "windows/info/instruction_window.h"
#include "windows/info/message_dialog.h"
#include "windows/info/update_dialog.h"
#include "windows/main/broadcast_dialog.h"
#include "windows/main/broadcast_overview.h"
#include "windows/viewer/bcsh_window.h"
#include "windows/viewer/incoming_windows.h"
#include "windows/viewer/statistic_window.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_runtime = ::testing::AddGlobalTestEnvironment(new apptest::Runtime);

// Where one window stood while shown, as the child prints it.
struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    int areaX = 0, areaY = 0, areaWidth = 0, areaHeight = 0;
    int buttons = 0, buttonsOff = 0;
    bool scrolls = false;
};

// Counts the buttons a user reaches without scrolling: those outside every
// scrolled window, shown, inside the window's edges and inside the work
// area, whose corner (ox, oy) the window's origin is.
void count_buttons(GtkWidget *widget, GtkWidget *top, int ox, int oy, const GdkRectangle &area, int &buttons,
                   int &off)
{
    // A stack's pages other than the shown one are not child-visible.
    if (GTK_IS_SCROLLED_WINDOW(widget) || !gtk_widget_get_visible(widget) || !gtk_widget_get_child_visible(widget))
        return;
    if (GTK_IS_BUTTON(widget)) {
        buttons++;
        int x = 0, y = 0;
        const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
        const bool placed = gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
        const bool inWindow = x >= 0 && y >= 0 && x + width <= gtk_widget_get_allocated_width(top) &&
                              y + height <= gtk_widget_get_allocated_height(top);
        const bool onScreen = ox + x >= area.x && oy + y >= area.y && ox + x + width <= area.x + area.width &&
                              oy + y + height <= area.y + area.height;
        if (!placed || !gtk_widget_is_drawable(widget) || !inWindow || !onScreen) off++;
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList *entry = children; entry != nullptr; entry = entry->next)
        count_buttons(GTK_WIDGET(entry->data), top, ox, oy, area, buttons, off);
    g_list_free(children);
}

// Whether content that cannot scroll by itself (a box, not a text view)
// scrolls: such content goes into a viewport.
bool content_scrolls(GtkWidget *widget)
{
    if (GTK_IS_VIEWPORT(widget) && gtk_widget_get_mapped(widget)) {
        GtkAdjustment *vertical = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(widget));
        GtkAdjustment *horizontal = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(widget));
        for (GtkAdjustment *a : {vertical, horizontal})
            if (a != nullptr && gtk_adjustment_get_upper(a) - gtk_adjustment_get_lower(a) > gtk_adjustment_get_page_size(a))
                return true;
    }
    if (!GTK_IS_CONTAINER(widget)) return false;
    bool scrolls = false;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget *child, gpointer data) {
            if (content_scrolls(child)) *static_cast<bool *>(data) = true;
        },
        &scrolls);
    return scrolls;
}

// The window once the display has placed and drawn it inside the work
// area; as it stands at the deadline when it never gets there.
Placement measure(Gtk::Window &window)
{
    Placement p;
    GdkDisplay *display = gdk_display_get_default();
    pump_until([&] { return window.get_window() && window.get_window()->is_viewable(); });
    GdkRectangle area{};
    const auto read = [&] {
        window.get_window()->get_origin(p.x, p.y);
        p.width = window.get_allocated_width();
        p.height = window.get_allocated_height();
        gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(display, window.get_window()->gobj()), &area);
        return p.x >= area.x && p.y >= area.y && p.x + p.width <= area.x + area.width &&
               p.y + p.height <= area.y + area.height;
    };
    // A window bounded after it was first sized takes its new size once
    // the display answers.
    pump_until(read, 10000);
    p.areaX = area.x;
    p.areaY = area.y;
    p.areaWidth = area.width;
    p.areaHeight = area.height;
    count_buttons(GTK_WIDGET(window.gobj()), GTK_WIDGET(window.gobj()), p.x, p.y, area, p.buttons, p.buttonsOff);
    p.scrolls = content_scrolls(GTK_WIDGET(window.gobj()));
    return p;
}

void print(const char *name, const Placement &p)
{
    printf("placed %s|%d %d %d %d %d %d %d %d %d %d %d\n", name, p.x, p.y, p.width, p.height, p.areaX, p.areaY,
           p.areaWidth, p.areaHeight, p.buttons, p.buttonsOff, p.scrolls ? 1 : 0);
}

using Open = std::function<void(const Glib::RefPtr<Gtk::Application> &, const char *name)>;

template <class T>
Open window_open()
{
    return [](const Glib::RefPtr<Gtk::Application> &app, const char *name) {
        std::shared_ptr<T> window = PiApplication::openWindow<T>(app, nullptr);
        if (!window) return;
        print(name, measure(*window));
        window->hide();
    };
}

Open statistic_open(int kind)
{
    return [kind](const Glib::RefPtr<Gtk::Application> &app, const char *name) {
        CoreName channel;
        core_name_format(&channel, "%s", "p2m.bnd.00000000.chnl");
        auto window = IncomingWindowsManager::instance()->createWindow(app, "Statistics", PkXID(), PkXID(channel), kind);
        if (!window || PiApplication::showWindow<StatisticWindow>(app, window) != 0) return;
        print(name, measure(*window));
        window->hide();
    };
}

// Runs the dialog modally as its opener does and measures it while it is up.
template <class T>
Open dialog_open(std::function<void(T &)> prepare = nullptr)
{
    return [prepare](const Glib::RefPtr<Gtk::Application> &app, const char *name) {
        std::shared_ptr<T> dialog = PiApplication::createWindow<T>(app, nullptr, kZeroId);
        if (!dialog) return;
        if (prepare) prepare(*dialog);
        T *raw = dialog.get();
        sigc::connection once = dialog->signal_show().connect([raw, name] {
            Glib::signal_idle().connect_once([raw, name] {
                print(name, measure(*raw));
                static_cast<Gtk::Dialog *>(raw)->response(Gtk::RESPONSE_CANCEL);
            });
        });
        (void)PiApplication::runDialog<T>(app, dialog);
        once.disconnect();
    };
}

const struct {
    const char *name;
    Open open;
} kWindows[] = {
    // With its device lists, which come from the device reader's worker.
    {"settings", dialog_open<SettingsDialog>([](SettingsDialog &dialog) {
         pump_until([&dialog] { return dialog.sourceAnswers > 0; });
     })},
    {"about", window_open<AboutWindow>()},
    {"instructions", window_open<InstructionWindow>()},
    {"licence", window_open<EULAWindow>()},
    {"broadcast overview", window_open<TotalWindow>()},
    {"picture", window_open<BCSHWindow>()},
    {"statistics", statistic_open(PK_STATISTIC_PLAYBACK)},
    {"incoming connection", statistic_open(PK_STATISTIC_INCOMING)},
    {"performance evaluation", dialog_open<EvaluateDialog>()},
    {"evaluation details", dialog_open<EvaluateDetailsDialog>()},
    {"broadcast channel count", dialog_open<P2MDialog>()},
    {"update", dialog_open<UpdateDialog>()},
    {"question", dialog_open<MessageDialog>([](MessageDialog &box) {
         box.kind = 1;
         box.title = "Information";
         box.text = "Do you want to stop the broadcast?";
         box.positiveLabel = "Yes";
         box.negativeLabel = "No";
     })},
    {"name editor", dialog_open<TextInputDialog>([](TextInputDialog &editor) {
         editor.text = "someone";
         editor.okLabel = "Ok";
         editor.cancelLabel = "Cancel";
     })},
};

// Runs this program again on its own screen; what the child printed, by
// window name.
std::map<std::string, Placement> placements_on(const char *screen, const char *scale)
{
    ScopedEnv size("PI_TEST_SCREEN", screen);
    ScopedEnv windowScale("GDK_SCALE", scale);
    ScopedEnv dpiScale("GDK_DPI_SCALE", nullptr);
    std::map<std::string, Placement> result;
    // popen runs a shell, whose /proc/self/exe is the shell's.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return result;
    const std::string command =
        std::string("'") + self + "' --gtest_also_run_disabled_tests --gtest_filter=WindowFitProbe.* 2>/dev/null";
    FILE *child = popen(command.c_str(), "r");
    if (child == nullptr) return result;
    char line[512];
    while (fgets(line, sizeof(line), child) != nullptr) {
        const std::string text = line;
        if (text.rfind("placed ", 0) != 0 || text.find('|') == std::string::npos) continue;
        const size_t bar = text.find('|');
        Placement p;
        int scrolls = 0;
        if (sscanf(text.c_str() + bar + 1, "%d %d %d %d %d %d %d %d %d %d %d", &p.x, &p.y, &p.width, &p.height,
                   &p.areaX, &p.areaY, &p.areaWidth, &p.areaHeight, &p.buttons, &p.buttonsOff, &scrolls) != 11)
            continue;
        p.scrolls = scrolls != 0;
        result[text.substr(7, bar - 7)] = p;
    }
    pclose(child);
    return result;
}

}  // namespace

// The child, run only by placements_on: disabled, so that no run lists it
// as a test of its own.
class WindowFitProbe : public AppWindowTest {
protected:
    void SetUp() override
    {
        AppWindowTest::SetUp();
        if (IsSkipped()) return;
        html_register_resource();
        PkConfig::instance()->broadcastChannels = 8;
        PkConfig::instance()->broadcastSizeClass = 1;
        // A machine that sends as well as views: the settings show all
        // their pages, the streamer's the largest.
        PkConfig::instance()->sendRoles = 1;
    }
    void TearDown() override
    {
        if (!app) return;
        app->windows.clear();
        pi_test_drain();
    }
};

TEST_F(WindowFitProbe, DISABLED_PrintsWhereEveryWindowStands)
{
    for (const auto &window : kWindows) {
        window.open(gtkApp, window.name);
        fflush(stdout);
        app->windows.clear();
        pi_test_drain();
    }
}

TEST(WindowFit, EveryWindowLiesInsideTheWorkAreaWithItsButtonsInReach)
{
    const struct {
        const char *purpose;
        const char *screen, *scale;
        // Whether a window may scroll its content here; where everything
        // fits, none does.
        bool scrollingAllowed;
    } screens[] = {
        {"1920x1080 at GDK_SCALE=2 (960x540 logical)", "1920x1080x24", "2", true},
        {"1366x768", "1366x768x24", "1", true},
        {"1920x1080 at scale 1", "1920x1080x24", "1", false},
    };
    for (const auto &s : screens) {
        SCOPED_TRACE(s.purpose);
        const std::map<std::string, Placement> placed = placements_on(s.screen, s.scale);
        if (placed.empty()) {
            if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
        }
        for (const auto &window : kWindows) {
            SCOPED_TRACE(window.name);
            const auto found = placed.find(window.name);
            ASSERT_NE(found, placed.end()) << "the window was not shown";
            const Placement &p = found->second;
            EXPECT_GE(p.x, p.areaX);
            EXPECT_GE(p.y, p.areaY);
            EXPECT_LE(p.x + p.width, p.areaX + p.areaWidth) << "x " << p.x << ", width " << p.width;
            EXPECT_LE(p.y + p.height, p.areaY + p.areaHeight) << "y " << p.y << ", height " << p.height;
            EXPECT_EQ(p.buttonsOff, 0) << "of " << p.buttons << " buttons";
            if (!s.scrollingAllowed) {
                EXPECT_FALSE(p.scrolls);
            }
        }
    }
}
