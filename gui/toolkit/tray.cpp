/*
 * Keeps a list of status icons keyed by a 16-byte identity and uses it to accompany balloons with
 * an icon for a limited time. showBalloon adds the icon under guid, passes the shortened texts to
 * the view if it still exists, and schedules removeIcon on the main loop. The list holds the
 * reference to the icon that removeIcon later drops. The view is held weakly, so a destroyed one
 * simply stops receiving balloons.
 */
#include "toolkit/tray.h"

#include <glibmm/main.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "toolkit/window.h"

namespace {

std::string icon_name(const PiMenuGuid &identity)
{
    std::string text;
    char digits[3];
    for (uint8_t byte : identity) {
        snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

}  // namespace

std::shared_ptr<PiMenu> PiMenu::instance()
{
    // The constructor is private, so make_shared cannot reach it; ownership by a shared_ptr is
    // also what makes weak_from_this work in showBalloon.
    static const std::shared_ptr<PiMenu> menu(new PiMenu());
    return menu;
}

PiMenu::PiMenu()
{
    // An identity, not a secret: GLib's generator is seeded from the system.
    for (size_t i = 0; i < guid.size(); i += 4) {
        // Each random word fills four bytes, lowest first: 0x11223344 is stored as 44 33 22 11.
        const guint32 word = g_random_int();
        for (size_t j = 0; j < 4; j++) guid[i + j] = uint8_t(word >> (8 * j));
    }
}

PiMenu::~PiMenu()
{
    // The process is ending; the icons go with the display connection.
    hwnd = 0;
    iconId = 0;
    guid.fill(0);
}

int PiMenu::addIcon(int withIconId, uint64_t, const PiMenuGuid &identity)
{
    if (hasIcon(identity)) return -1;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon *icon = gtk_status_icon_new();
    if (icon == nullptr) return -1;
    if (withIconId != 0) {
        const Glib::RefPtr<Gdk::Pixbuf> picture = PiWindowIcon::picture();
        if (picture) gtk_status_icon_set_from_pixbuf(icon, picture->gobj());
    }
    gtk_status_icon_set_name(icon, icon_name(identity).c_str());
    gtk_status_icon_set_visible(icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    icons.emplace_back(identity, icon);
    return 0;
}

int PiMenu::removeIcon(const PiMenuGuid &identity)
{
    auto it = std::find_if(icons.begin(), icons.end(), [&](const auto &entry) { return entry.first == identity; });
    if (it == icons.end()) return 0;
    GtkStatusIcon *icon = it->second;
    // The icon pointer is copied out first because erase invalidates the iterator.
    icons.erase(it);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
    return 1;
}

bool PiMenu::hasIcon(const PiMenuGuid &identity) const
{
    return std::any_of(icons.begin(), icons.end(), [&](const auto &entry) { return entry.first == identity; });
}

std::string PiMenu::cutCharacters(const std::string &text, size_t count)
{
    g_autofree gchar *valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    std::string result(valid);
    // Counts code points, not bytes, so the cut cannot split one: 64 two-byte letters with count
    // 63 keep 126 bytes.
    if (size_t(g_utf8_strlen(result.c_str(), -1)) > count)
        result.resize(size_t(g_utf8_offset_to_pointer(result.c_str(), glong(count)) - result.c_str()));
    return result;
}

void PiMenu::clearView(const IPiBalloonView *view)
{
    const std::shared_ptr<IPiBalloonView> current = balloonView.lock();
    // An expired view is reset too, whichever view is asking.
    if (!current || current.get() == view) balloonView.reset();
}

void PiMenu::showBalloon(const std::string &title, const std::string &text)
{
    // Already there from an earlier balloon: that one's removal takes it.
    addIcon(iconId, hwnd, guid);
    // Balloons are the fallback for a desktop without a notification
    // service: sending them to that service would show nothing.
    if (const std::shared_ptr<IPiBalloonView> view = balloonView.lock())
        view->showBalloonNotice(cutCharacters(title, PI_MENU_TITLE_MAX), cutCharacters(text, PI_MENU_TEXT_MAX));
    else
        core_log(CORE_LOG_INFO, "toolkit", "balloon not shown, no window to show it: %s", title.c_str());
    const std::weak_ptr<PiMenu> weak = weak_from_this();
    const PiMenuGuid identity = guid;
    // A later balloon does not restart the timer: with balloons at 0 and 3000 ms, the first timer
    // removes the icon at 5500 and the second, at 8500, finds none.
    Glib::signal_timeout().connect_once(
        [weak, identity] {
            if (std::shared_ptr<PiMenu> self = weak.lock()) self->removeIcon(identity);
        },
        PI_MENU_REMOVE_DELAY_MS);
}
