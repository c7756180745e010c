// The program: one instance per user, the GTK application, and the engine
// taken down in order after the main loop.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/command_line.h"
#include "app/display_backend.h"
#include "app/instance.h"
#include "core/log.h"
#include "services/resources.h"
#include "services/user_texts.h"
#include "toolkit/info.h"
#include "toolkit/main_loop.h"
#include "toolkit/message_box.h"
#include "windows/info/message_dialog.h"
#include "windows/info/update_dialog.h"
#include "windows/main/front_window.h"

int main(int argc, char **argv)
{
    const gint64 started = g_get_monotonic_time();
    // Before anything that can show text: the box that turns a second
    // instance away is the first, and speaks the user's language too.
    pk_use_translations(pk_program_folder(std::vector<std::string>(argv, argv + argc)));
    std::string help;
    if (VeltranaApp::helpRequested(argc, argv, help)) {
        fputs(help.c_str(), stdout);
        return 0;
    }
    VeltranaAppInfo info;
    PkInstanceLock guard;
    switch (guard.acquire(info.productName(false, false))) {
    case PK_INSTANCE_FAILED:
        return -1;
    case PK_INSTANCE_RUNNING:
        pk_show_system_message(pk_translate("Information"), pk_translate("The application is already running"));
        return 0;
    case PK_INSTANCE_FIRST:
        break;
    }

    // The user's text scaling (Xft.dpi, GDK_DPI_SCALE) is left alone: the
    // windows size their text and pictures from the screen's resolution.
    pk_select_display_backend();

    // Activation opens the main window once the engine has started; an
    // installer left by an earlier update goes first.
    VeltranaApp::setMainWindowOpener([started](const Glib::RefPtr<Gtk::Application> &application) {
        UpdateDialog::removeStaleDownloads();
        pi_close_through_modal_grabs();
        std::shared_ptr<Gtk::Window> window(PiApplication::open<FrontWindow>(application, nullptr));
        // The stall watch starts once the loop is first idle after the main
        // window's first frame: the start before it (the toolkit, the theme,
        // the engine, the window's making) is the program's start-up, logged
        // apart, not a window that stops answering.
        static bool watched = false;
        if (!watched) {
            watched = true;
            pi_post_main(
                [started] {
                    core_log(CORE_LOG_INFO, "toolkit", "main loop first idle with the main window %lld ms after the start",
                             (long long)((g_get_monotonic_time() - started) / 1000));
                    pi_stall_watch_start();
                },
                G_PRIORITY_LOW);
        }
        return window;
    });
    VeltranaApp::setMessageShower([](const Glib::RefPtr<Gtk::Application> &application, const Glib::ustring &title,
                                     const Glib::ustring &text) {
        std::shared_ptr<Gtk::Window> parent = PiApplication::resolveDialogParent(application, kZeroId, nullptr);
        return showMessage<MessageDialog>(application, parent, title, text) != nullptr;
    });
    std::shared_ptr<VeltranaApp> app = createApplication();
    int code = 0;
    if (app) {
        code = app->run(argc, argv);
        pi_stall_watch_stop();
    }
    shutdownCore();
    html_unregister_resource();
    guard.release();
    app.reset();
    return code;
}
