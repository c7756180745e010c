// The settings dialog by keyboard alone: on every page, Tab reaches every
// control a person can operate, Enter and space on the user name and the
// avatar open what a click on them opens, the name editor takes the typing
// at once, and the avatar chooser opens inside the screen.
#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtkmm/combobox.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/range.h>

#include <set>
#include <string>
#include <vector>

#include "gui/app/app_test_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/windows/app_window_test.h"
#include "gui/toolkit/key_press.h"
#include "gui/toolkit/window_fixtures.h"
#include "services/config.h"
#include "windows/dialogs/settings_dialog.h"
#include "windows/dialogs/text_input_dialog.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_runtime = ::testing::AddGlobalTestEnvironment(new apptest::Runtime);

// What a person operates: buttons of every kind, lists, entries, scales and
// the event boxes the dialog makes clickable.
bool is_control(Gtk::Widget &widget)
{
    return dynamic_cast<Gtk::Button *>(&widget) != nullptr || dynamic_cast<Gtk::ComboBox *>(&widget) != nullptr ||
           dynamic_cast<Gtk::Entry *>(&widget) != nullptr || dynamic_cast<Gtk::Range *>(&widget) != nullptr ||
           dynamic_cast<Gtk::EventBox *>(&widget) != nullptr;
}

// The controls on the screen that can be used now: mapped and sensitive
// (an insensitive list takes no input from anyone). Inside a list's button
// nothing more is a control of its own.
void collect_controls(Gtk::Widget &widget, std::vector<Gtk::Widget *> &found)
{
    if (!widget.get_mapped() || !widget.is_sensitive()) return;
    if (is_control(widget) && dynamic_cast<Gtk::Window *>(&widget) == nullptr) {
        found.push_back(&widget);
        if (dynamic_cast<Gtk::ComboBox *>(&widget) != nullptr) return;
    }
    if (auto *container = dynamic_cast<Gtk::Container *>(&widget))
        for (Gtk::Widget *child : container->get_children()) collect_controls(*child, found);
}

std::string name_of(Gtk::Widget &widget)
{
    const char *id = gtk_buildable_get_name(GTK_BUILDABLE(widget.gobj()));
    return id != nullptr ? id : G_OBJECT_TYPE_NAME(widget.gobj());
}

// Whether the focus is on the control or inside it (a list's button).
bool holds_focus(Gtk::Widget &control, Gtk::Widget *focus)
{
    for (Gtk::Widget *at = focus; at != nullptr; at = at->get_parent())
        if (at == &control) return true;
    return false;
}

class SettingsKeys : public AppWindowTest {
protected:
    void SetUp() override
    {
        AppWindowTest::SetUp();
        if (IsSkipped()) return;
        // The streamer's page is shown too.
        PkConfig::instance()->sendRoles = 1;
        dialog = PiApplication::createWindow<SettingsDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
        dialog->show();
        pi_test_drain();
    }
    void TearDown() override
    {
        if (dialog) dialog->hide();
        dialog.reset();
        if (!app) return;
        app->windows.clear();
        pi_test_drain();
    }

    std::shared_ptr<SettingsDialog> dialog;
};

TEST_F(SettingsKeys, TabReachesEveryControlOfEveryPage)
{
    for (Gtk::Grid *page : {dialog->generalGrid, dialog->streamerGrid, dialog->viewerGrid}) {
        ASSERT_NE(page, nullptr);
        SCOPED_TRACE(name_of(*page));
        dialog->mainStack->set_visible_child(*page);
        pi_test_drain();
        std::vector<Gtk::Widget *> controls;
        collect_controls(*dialog, controls);
        ASSERT_GE(controls.size(), 5u);
        std::set<Gtk::Widget *> reached;
        // Twice round the chain at most: Tab wraps from the last control to
        // the first.
        for (size_t step = 0; step < 2 * controls.size() + 4; step++) {
            pi_test_press_key(*dialog, GDK_KEY_Tab);
            for (Gtk::Widget *control : controls)
                if (holds_focus(*control, dialog->get_focus())) reached.insert(control);
        }
        for (Gtk::Widget *control : controls)
            EXPECT_TRUE(reached.count(control)) << name_of(*control) << " is not reached by Tab";
    }
}

TEST_F(SettingsKeys, EnterAndSpaceOnTheNameAndTheAvatarActAsAClick)
{
    const struct {
        const char *what;
        Gtk::EventBox *box;
        guint keyval;
        // Whether what a click opens is on the screen; closes it.
        bool (*opened)(Glib::RefPtr<PiApplication> &app);
    } cases[] = {
        {"name, Enter", dialog->veltnameEventBox, GDK_KEY_Return,
         [](Glib::RefPtr<PiApplication> &app) {
             auto editor = app->findWindow<TextInputDialog>(nullptr, nullptr);
             if (!editor || !editor->get_visible()) return false;
             editor->response(GTK_RESPONSE_CANCEL);
             return true;
         }},
        {"name, space", dialog->veltnameEventBox, GDK_KEY_space,
         [](Glib::RefPtr<PiApplication> &app) {
             auto editor = app->findWindow<TextInputDialog>(nullptr, nullptr);
             if (!editor || !editor->get_visible()) return false;
             editor->response(GTK_RESPONSE_CANCEL);
             return true;
         }},
        {"avatar, space", dialog->avatarEventBox, GDK_KEY_space,
         [](Glib::RefPtr<PiApplication> &) {
             for (Gtk::Window *window : Gtk::Window::list_toplevels()) {
                 auto *chooser = dynamic_cast<Gtk::FileChooserDialog *>(window);
                 if (chooser == nullptr || !chooser->get_visible()) continue;
                 chooser->response(Gtk::RESPONSE_CANCEL);
                 return true;
             }
             return false;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.box, nullptr);
        c.box->grab_focus();
        // The dialog's focus widget: whether the toplevel itself has the
        // input focus again after the last case's modal window is the
        // window system's business, and keys are given to the dialog here.
        ASSERT_TRUE(c.box->is_focus());
        // What opens runs its own modal loop inside the key's handler; it is
        // answered from there.
        bool opened = false;
        sigc::connection watch = Glib::signal_timeout().connect(
            [&] {
                opened = c.opened(app);
                return !opened;
            },
            20);
        pi_test_press_key(*dialog, c.keyval);
        watch.disconnect();
        EXPECT_TRUE(opened);
    }
}

// The avatar chooser names what it lists and opens inside the screen even
// when a chooser was last closed larger than it.
TEST_F(SettingsKeys, TheAvatarChooserNamesItsFilterAndOpensInsideTheScreen)
{
    GSettings *saved = g_settings_new("org.gtk.Settings.FileChooser");
    g_settings_set(saved, "window-size", "(ii)", 4000, 3000);
    g_object_unref(saved);
    const Glib::RefPtr<Gdk::Screen> screen = dialog->get_screen();
    const int screenWidth = screen->get_width(), screenHeight = screen->get_height();
    ASSERT_NE(dialog->avatarEventBox, nullptr);
    dialog->avatarEventBox->grab_focus();
    bool seen = false, inside = false;
    Glib::ustring filterName;
    const int64_t deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    sigc::connection watch = Glib::signal_timeout().connect(
        [&] {
            for (Gtk::Window *window : Gtk::Window::list_toplevels()) {
                auto *chooser = dynamic_cast<Gtk::FileChooserDialog *>(window);
                if (chooser == nullptr || !chooser->get_mapped()) continue;
                seen = true;
                if (chooser->get_filter()) filterName = chooser->get_filter()->get_name();
                int width = 0, height = 0;
                chooser->get_size(width, height);
                inside = width < screenWidth && height < screenHeight;
                if (!inside && g_get_monotonic_time() < deadline) return true;
                chooser->response(Gtk::RESPONSE_CANCEL);
                return false;
            }
            return true;
        },
        20);
    pi_test_press_key(*dialog, GDK_KEY_space);
    watch.disconnect();
    ASSERT_TRUE(seen);
    EXPECT_EQ(filterName, "Pictures");
    EXPECT_TRUE(inside) << "screen " << screenWidth << "x" << screenHeight;
}

}  // namespace
