// Escape and Control+W on every secondary window and dialog: each key
// closes the window through the delete event the window manager's close
// button sends, so the window list drops it as it does after that close and
// a dialog's modal run ends with the answer that close gives; keys that are
// no shortcut leave the window open.
#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/names.h"
#include "gui/app/app_test_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/windows/app_window_test.h"
#include "gui/toolkit/key_press.h"
#include "gui/toolkit/window_fixtures.h"
#include "services/bind_channels.h"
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

// GoogleTest takes ownership of the environment and sets it up before the first test. The variable
// exists only to make the registration run during static initialisation and is not read, hence the
// attribute.
[[maybe_unused]] ::testing::Environment *const g_runtime = ::testing::AddGlobalTestEnvironment(new apptest::Runtime);

using Opener = std::function<std::shared_ptr<Gtk::Window>(const Glib::RefPtr<Gtk::Application> &)>;

// Gives the window types one common signature, so that a single table can hold them and the test
// can open each one without knowing its type.
template <class T>
Opener opener()
{
    return [](const Glib::RefPtr<Gtk::Application> &app) -> std::shared_ptr<Gtk::Window> {
        return PiApplication::openWindow<T>(app, nullptr);
    };
}

// An entry opens a new window on each call, because a key that works uses the window up. The
// statistics window needs a title, a channel id and a kind, so it goes through its manager instead
// of opener().
const struct {
    const char *window;
    Opener open;
} kWindows[] = {
    {"about", opener<AboutWindow>()},
    {"instructions", opener<InstructionWindow>()},
    {"licence", opener<EULAWindow>()},
    {"broadcast overview", opener<TotalWindow>()},
    {"picture", opener<BCSHWindow>()},
    {"statistics",
     [](const Glib::RefPtr<Gtk::Application> &app) -> std::shared_ptr<Gtk::Window> {
         // The window is tied to a channel id, which is built here from a fixed channel name.
         CoreName name;
         core_name_format(&name, "%s", "p2m.bnd.00000000.chnl");
         return IncomingWindowsManager::instance()->createWindow(app, "Statistics", PkXID(), PkXID(name),
                                                                 PK_STATISTIC_INCOMING);
     }},
};

// Caps Lock and Shift both turn the key value into the capital W, so only the modifier state tells
// those rows apart: the lock bit has to be ignored, while Shift has to stop the shortcut.
const struct {
    const char *key;
    guint keyval;
    GdkModifierType state;
    bool closes;
} kKeys[] = {
    {"Escape", GDK_KEY_Escape, GdkModifierType(0), true},
    {"Control+W", GDK_KEY_w, GDK_CONTROL_MASK, true},
    {"Control+W with Caps Lock", GDK_KEY_W, GdkModifierType(GDK_CONTROL_MASK | GDK_LOCK_MASK), true},
    {"W alone", GDK_KEY_w, GdkModifierType(0), false},
    {"Control+Shift+W", GDK_KEY_W, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), false},
    {"Alt+Escape", GDK_KEY_Escape, GDK_MOD1_MASK, false},
};

// Runs a dialog modally as its opener does; `whileShown` acts once it is up.
using DialogRun = std::function<int(const Glib::RefPtr<Gtk::Application> &, std::function<void(Gtk::Window &)>)>;

// `prepare` fills in the dialog before it is shown. The result is the response of the modal run,
// or RESPONSE_NONE if no dialog could be created, which fails the caller's check for a delete
// event.
template <class T>
DialogRun dialog_run(std::function<void(T &)> prepare = nullptr)
{
    return [prepare](const Glib::RefPtr<Gtk::Application> &app, std::function<void(Gtk::Window &)> whileShown) {
        std::shared_ptr<T> dialog = PiApplication::createWindow<T>(app, nullptr, kZeroId);
        if (!dialog) return int(Gtk::RESPONSE_NONE);
        if (prepare) prepare(*dialog);
        Gtk::Window *raw = dialog.get();
        // runDialog() does not return until the dialog has ended, so the action has to be queued
        // beforehand. The show signal comes while the dialog is still being shown; the idle step
        // puts the action off until the main loop runs again. The slot holds a plain pointer, so
        // it does not own the dialog it is attached to; the local shared pointer keeps that alive.
        sigc::connection once = dialog->signal_show().connect([raw, whileShown] {
            Glib::signal_idle().connect_once([raw, whileShown] { whileShown(*raw); });
        });
        const int response = PiApplication::runDialog<T>(app, dialog);
        once.disconnect();
        return response;
    };
}

// The message box and the name editor get their texts and labels before the run; the other dialogs
// run as they were created.
const struct {
    const char *dialog;
    DialogRun run;
} kDialogs[] = {
    {"settings", dialog_run<SettingsDialog>()},
    {"performance evaluation", dialog_run<EvaluateDialog>()},
    {"evaluation details", dialog_run<EvaluateDetailsDialog>()},
    {"broadcast channel count", dialog_run<P2MDialog>()},
    {"update result", dialog_run<UpdateDialog>()},
    {"stop-broadcast question", dialog_run<MessageDialog>([](MessageDialog &box) {
         box.kind = 1;
         box.title = "Information";
         box.text = "Do you want to stop the broadcast?";
         box.positiveLabel = "Yes";
         box.negativeLabel = "No";
     })},
    {"name editor", dialog_run<TextInputDialog>([](TextInputDialog &editor) {
         editor.text = "someone";
         editor.okLabel = "Ok";
         editor.cancelLabel = "Cancel";
     })},
};

class SecondaryKeys : public AppWindowTest {
protected:
    void SetUp() override
    {
        AppWindowTest::SetUp();
        // A skip in the base set-up only returns from that function, so it has to be asked for
        // here before going on.
        if (IsSkipped()) return;
        html_register_resource();
        // The overview lists the channels of a configured broadcast.
        PkConfig::instance()->broadcastChannels = 4;
        PkConfig::instance()->broadcastSizeClass = 1;
    }
    void TearDown() override
    {
        // Without an application, as after a skipped set-up, there is nothing to clear.
        if (!app) return;
        app->windows.clear();
        PkBinder::instance()->channels.clear();
        pi_test_drain();
    }
};

// Six windows times six keys gives 36 rounds, each with a window of its own.
TEST_F(SecondaryKeys, CloseKeysCloseEveryWindowAsTheWindowManagersCloseDoes)
{
    for (const auto &window : kWindows) {
        for (const auto &key : kKeys) {
            SCOPED_TRACE(std::string(window.window) + ", " + key.key);
            std::shared_ptr<Gtk::Window> shown = window.open(gtkApp);
            ASSERT_TRUE(shown);
            pi_test_drain();
            ASSERT_TRUE(shown->get_visible());
            int deletes = 0;
            // Returning false lets the close go on; true would stop it and the window would stay
            // open. The counter shows whether the key went through a delete event.
            shown->signal_delete_event().connect([&deletes](GdkEventAny *) {
                deletes++;
                return false;
            });
            pi_test_press_key(*shown, key.keyval, key.state);
            if (key.closes) {
                // The window may be hidden only after some turns of the main loop, so the test
                // pumps instead of checking at once. Exactly one delete event rules out both a
                // direct hide and a double close.
                EXPECT_TRUE(pump_until([&] { return !shown->get_visible(); }));
                EXPECT_EQ(deletes, 1);
                // Comparing addresses is reliable here because `shown` still holds the window, so
                // no other window can have taken its address.
                for (const std::shared_ptr<Gtk::Window> &listed : app->windows) EXPECT_NE(listed.get(), shown.get());
            } else {
                pi_test_drain();
                EXPECT_TRUE(shown->get_visible());
                EXPECT_EQ(deletes, 0);
                // The key did nothing, so the window is closed by hand before the next round. GTK
                // delivers this close from the main loop, hence the pump.
                shown->close();
                pump_until([&] { return !shown->get_visible(); });
            }
            app->windows.clear();
            pi_test_drain();
        }
    }
}

// Seven dialogs times three ways to close give 21 modal runs. The first way is the yardstick that
// the two keys have to match.
TEST_F(SecondaryKeys, CloseKeysEndEveryDialogAsItsOwnCloseDoes)
{
    const struct {
        const char *close;
        std::function<void(Gtk::Window &)> act;
    } closes[] = {
        {"the window manager's close", [](Gtk::Window &d) { gtk_window_close(d.gobj()); }},
        {"Escape", [](Gtk::Window &d) { pi_test_press_key(d, GDK_KEY_Escape); }},
        {"Control+W", [](Gtk::Window &d) { pi_test_press_key(d, GDK_KEY_w, GDK_CONTROL_MASK); }},
    };
    for (const auto &dialog : kDialogs) {
        for (const auto &close : closes) {
            SCOPED_TRACE(std::string(dialog.dialog) + ", " + close.close);
            bool hidden = false;
            // Declared outside the callback so that the timer can be cancelled once the run is
            // over. Its slot refers to the dialog, which must not be touched after that.
            sigc::connection giveUp;
            const int response = dialog.run(gtkApp, [&](Gtk::Window &shown) {
                // Connected before the action, so that a hide during the key press itself is seen
                // too.
                shown.signal_hide().connect([&hidden] { hidden = true; });
                close.act(shown);
                // A key that does not close would leave the run waiting.
                giveUp = Glib::signal_timeout().connect(
                    [&shown] {
                        // Ends a stuck run after ten seconds with a response other than the
                        // expected one, so the test fails instead of hanging.
                        static_cast<Gtk::Dialog &>(shown).response(Gtk::RESPONSE_NONE);
                        return false;
                    },
                    10000);
            });
            giveUp.disconnect();
            // The modal run answers a delete event, and only that, with
            // this response: the key went the window manager's way.
            EXPECT_EQ(response, Gtk::RESPONSE_DELETE_EVENT);
            EXPECT_TRUE(hidden);
            app->windows.clear();
            pi_test_drain();
        }
    }
}

}  // namespace
