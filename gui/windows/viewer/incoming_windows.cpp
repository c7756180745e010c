/*
 * Carries out requests about statistics windows by passing them to PiApplication, which does the
 * searching and listing. A request for a channel first tries to raise its window and falls back to
 * createWindow, which fills in the new window before showing it. Both refresh operations end in
 * refreshWindow.
 */
#include "windows/viewer/incoming_windows.h"

#include "services/user_texts.h"
#include "toolkit/application.h"

// The private constructor rules out make_shared, hence the plain new. The returned pointer shares
// ownership with the static one.
std::shared_ptr<IncomingWindowsManager> IncomingWindowsManager::instance()
{
    // Made once, thread-safely; lives until the process ends.
    static std::shared_ptr<IncomingWindowsManager> manager(new IncomingWindowsManager());
    return manager->shared_from_this();
}

void IncomingWindowsManager::showWindow(Glib::RefPtr<Gtk::Application> application, const PkXID &channel)
{
    // A raised window ends the request, which keeps a second one from opening for the same channel
    // key.
    if (PiApplication::raiseWindow<StatisticWindow>(application, channel.key)) return;
    createWindow(application, pk_translate("Incoming connection"), PkXID(), channel, PK_STATISTIC_INCOMING);
}

std::shared_ptr<StatisticWindow> IncomingWindowsManager::createWindow(Glib::RefPtr<Gtk::Application> application,
                                                                      const Glib::ustring &title,
                                                                      const PkXID &peerId, const PkXID &channel,
                                                                      int32_t kind)
{
    std::shared_ptr<StatisticWindow> window = PiApplication::createWindow<StatisticWindow>(application, nullptr);
    if (!window) return window;
    // The fields are set before showWindow, as the window is listed from then on and found by its
    // channel key.
    window->title = title;
    window->peerId = peerId;
    window->bindId = channel;
    window->kind = kind;
    PiApplication::showWindow<StatisticWindow>(application, window);
    return window;
}

void IncomingWindowsManager::hideAll(Glib::RefPtr<Gtk::Application> application)
{
    // The cast is empty for a null application or one of another class, and nothing is hidden
    // then.
    Glib::RefPtr<PiApplication> app = Glib::RefPtr<PiApplication>::cast_dynamic(application);
    if (app) app->hideAllWindows<StatisticWindow>();
}

void IncomingWindowsManager::refreshFirst(Glib::RefPtr<Gtk::Application> application)
{
    PiApplication::withFirstWindow<StatisticWindow>(
        application, sigc::mem_fun(*this, &IncomingWindowsManager::refreshWindow));
}

void IncomingWindowsManager::refreshAll(Glib::RefPtr<Gtk::Application> application)
{
    Glib::RefPtr<PiApplication> app = Glib::RefPtr<PiApplication>::cast_dynamic(application);
    if (app) app->forEachWindow<StatisticWindow>(sigc::mem_fun(*this, &IncomingWindowsManager::refreshWindow));
}

void IncomingWindowsManager::refreshWindow(std::shared_ptr<StatisticWindow> window)
{
    // An empty pointer is accepted and ignored.
    if (window) window->setCaptions();
}
