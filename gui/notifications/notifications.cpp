#include "notifications/notifications.h"

#include <libintl.h>

#include "services/user_texts.h"
#include "toolkit/tray.h"

namespace {

const char *translated(const char *id) { return dgettext(PK_TEXT_DOMAIN, id); }

}  // namespace

std::shared_ptr<Notifications> Notifications::instance()
{
    static const std::shared_ptr<Notifications> notifications(new Notifications());
    return notifications;
}

void Notifications::initialize()
{
    WinToastLib::WinToast *manager = WinToastLib::WinToast::instance();
    manager->setAppName(applicationName);
    manager->setAppUserModelId(applicationUserModelId);
    manager->setAppIcon(iconPath);
    // The service check answers later on the main loop; whether a toast can
    // be shown then is the manager's to know.
    WinToastLib::WinToast::whenServiceKnown([](bool available) {
        if (available) WinToastLib::WinToast::instance()->initialize(nullptr);
    });
}

void Notifications::show(const Glib::ustring &title, const Glib::ustring &text)
{
    // The choice rests on the service alone: an initialisation that failed
    // shows nothing rather than a balloon. A notice that comes before the
    // check has answered waits for the answer.
    WinToastLib::WinToast::whenServiceKnown([title = title.raw(), text = text.raw()](bool available) {
        if (!available) {
            PiMenu::instance()->showBalloon(title, text);
            return;
        }
        WinToastLib::WinToast *manager = WinToastLib::WinToast::instance();
        // A service that came after start-up (a desktop whose notification
        // daemon starts late) is taken up by the first notice it can show.
        if (!manager->isInitialized()) manager->initialize(nullptr);
        WinToastLib::WinToastTemplate toast(WinToastLib::WinToastTemplate::Text02);
        toast.setTextLine(0, title);
        toast.setTextLine(1, text);
        manager->showToast(toast, new CustomHandler(), nullptr);
    });
}

Glib::ustring Notifications::composeNotice(const char *prefixId, const char *postfixId, const char *prefixDefault,
                                           const char *postfixDefault, const Glib::ustring &user,
                                           const Glib::ustring &source)
{
    const char *prefix = translated(prefixId);
    const char *postfix = translated(postfixId);
    // Pieces of one sentence: half a translation reads worse than English.
    if (g_strcmp0(prefix, prefixId) == 0) {
        prefix = prefixDefault;
        postfix = postfixDefault;
    }
    return Glib::ustring(prefix) + " '" + user + "' " + postfix + ". " + translated("Source") + ": " + source;
}

void Notifications::showUserConnected(const Glib::ustring &user, const Glib::ustring &source)
{
    show(translated("Incoming connection"),
         composeNotice(N_("User_connected_prefix"), N_("User_connected_postfix"), "User", "connected", user, source));
}

void Notifications::showUserDisconnected(const Glib::ustring &user, const Glib::ustring &source,
                                         const Glib::ustring &details)
{
    Glib::ustring text = composeNotice(N_("User_disconnected_prefix"), N_("User_disconnected_postfix"), "User",
                                       "disconnected", user, source);
    if (!details.empty()) text += ". " + details;
    show(translated("Information"), text);
}

void Notifications::showUserBusy(const Glib::ustring &user, const Glib::ustring &source)
{
    show(translated("Information"),
         composeNotice(N_("User_is_busy_prefix"), N_("User_is_busy_postfix"), "User", "is busy", user, source));
}

Glib::ustring Notifications::viewingEndText(PkViewingEnd cause)
{
    switch (cause) {
    case PkViewingEnd::EndedByStreamer: return translated("The streamer ended the connection");
    case PkViewingEnd::Refused: return translated("The streamer refused the connection");
    case PkViewingEnd::BroadcastStopped: return translated("Live broadcast is stopped");
    case PkViewingEnd::StreamerLeft: return translated("The streamer left the network");
    case PkViewingEnd::StreamerSilent: return translated("The streamer stopped responding");
    case PkViewingEnd::ViewerStalled:
        return translated("The connection was lost while this computer was not responding");
    case PkViewingEnd::Unsaid: break;
    }
    return Glib::ustring();
}

void Notifications::showViewingEnded(const Glib::ustring &user, const Glib::ustring &source, PkViewingEnd cause)
{
    if (cause == PkViewingEnd::Unsaid) return;
    showUserDisconnected(user, source, viewingEndText(cause));
}
