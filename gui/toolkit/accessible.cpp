#include "toolkit/accessible.h"

#include <gdk/gdk.h>

#include <set>

namespace {

const size_t kNoMnemonic = static_cast<size_t>(-1);

// Unicode's lower case before GTK's: GTK folds a key's case through the
// display's keysym table, which leaves the two cases of some scripts
// (Armenian on the built-in table) as two keys, and two labels would then
// share what the user sees as one letter.
guint mnemonic_key(gunichar c) { return gdk_keyval_to_lower(gdk_unicode_to_keyval(g_unichar_tolower(c))); }

// A letter after a blank or punctuation begins a word; one after an
// apostrophe ("don't") or a combining mark (the vowel signs of many scripts)
// is inside its word.
bool starts_word(const std::vector<gunichar> &chars, size_t at)
{
    if (at == 0) return true;
    const gunichar before = chars[at - 1];
    return !g_unichar_isalnum(before) && !g_unichar_ismark(before) && before != '\'' && before != 0x2019;
}

// Set on a widget once its name follows the tooltip, so that a second call
// connects no second handler.
const char *const kFollowsTooltip = "pi-name-follows-tooltip";

AtkObject *atk_of(Gtk::Widget &widget) { return gtk_widget_get_accessible(widget.gobj()); }

void name_from_tooltip(GtkWidget *widget)
{
    AtkObject *object = gtk_widget_get_accessible(widget);
    if (object == nullptr) return;
    g_autofree gchar *text = gtk_widget_get_tooltip_text(widget);
    atk_object_set_name(object, text != nullptr ? text : "");
}

}  // namespace

Glib::ustring pi_button_text(const Gtk::Button &button)
{
    const Glib::ustring label = button.get_label();
    if (!button.get_use_underline()) return label;
    Glib::ustring shown;
    bool marker = false;
    for (const gunichar c : label) {
        if (c == '_' && !marker) {
            marker = true;
            continue;
        }
        marker = false;
        shown += c;
    }
    return shown;
}

std::vector<Glib::ustring> pi_mnemonic_texts(const std::vector<Glib::ustring> &texts)
{
    std::vector<std::vector<gunichar>> labels;
    for (const Glib::ustring &text : texts) labels.emplace_back(text.begin(), text.end());
    std::vector<size_t> chosen(labels.size(), kNoMnemonic);
    std::set<guint> taken;

    // First letters for every label before any fallback, then the other
    // words' first letters, then whatever letter is left.
    for (const int pass : {0, 1, 2}) {
        for (size_t i = 0; i < labels.size(); i++) {
            if (chosen[i] != kNoMnemonic) continue;
            const std::vector<gunichar> &chars = labels[i];
            for (size_t at = 0; at < chars.size() && chosen[i] == kNoMnemonic; at++) {
                if (!g_unichar_isalnum(chars[at])) continue;
                const bool wanted = pass != 1 || starts_word(chars, at);
                if (wanted && taken.insert(mnemonic_key(chars[at])).second) chosen[i] = at;
                if (pass == 0) break;
            }
        }
    }

    std::vector<Glib::ustring> marked(labels.size());
    for (size_t i = 0; i < labels.size(); i++) {
        for (size_t at = 0; at < labels[i].size(); at++) {
            if (at == chosen[i]) marked[i] += '_';
            if (labels[i][at] == '_') marked[i] += '_';
            marked[i] += labels[i][at];
        }
    }
    return marked;
}

void pi_set_button_texts(const std::vector<std::pair<Gtk::Button *, Glib::ustring>> &labels)
{
    std::vector<Gtk::Button *> buttons;
    std::vector<Glib::ustring> texts;
    for (const auto &[button, text] : labels) {
        if (button == nullptr) continue;
        buttons.push_back(button);
        texts.push_back(text);
    }
    const std::vector<Glib::ustring> marked = pi_mnemonic_texts(texts);
    for (size_t i = 0; i < buttons.size(); i++) {
        buttons[i]->set_use_underline(true);
        buttons[i]->set_label(marked[i]);
    }
}

void pi_set_accessible_name(Gtk::Widget &widget, const Glib::ustring &name)
{
    if (AtkObject *object = atk_of(widget)) atk_object_set_name(object, name.c_str());
}

void pi_set_accessible_description(Gtk::Widget &widget, const Glib::ustring &description)
{
    if (AtkObject *object = atk_of(widget)) atk_object_set_description(object, description.c_str());
}

void pi_set_accessible_role(Gtk::Widget &widget, AtkRole role)
{
    if (AtkObject *object = atk_of(widget)) atk_object_set_role(object, role);
}

Glib::ustring pi_accessible_name(Gtk::Widget &widget)
{
    AtkObject *object = atk_of(widget);
    const char *name = object != nullptr ? atk_object_get_name(object) : nullptr;
    return name != nullptr ? Glib::ustring(name) : Glib::ustring();
}

AtkRole pi_accessible_role(Gtk::Widget &widget)
{
    AtkObject *object = atk_of(widget);
    return object != nullptr ? atk_object_get_role(object) : ATK_ROLE_INVALID;
}

void pi_set_tooltip_name(Gtk::Widget &widget, const Glib::ustring &text)
{
    GtkWidget *raw = widget.gobj();
    if (g_object_get_data(G_OBJECT(raw), kFollowsTooltip) == nullptr) {
        g_object_set_data(G_OBJECT(raw), kFollowsTooltip, GINT_TO_POINTER(1));
        // A plain GObject handler: it dies with the widget, and the widget
        // carries nothing of ours that could outlive it.
        g_signal_connect(raw, "notify::tooltip-text",
                         G_CALLBACK(+[](GtkWidget *changed, GParamSpec *, gpointer) { name_from_tooltip(changed); }),
                         nullptr);
    }
    widget.set_tooltip_text(text);
    name_from_tooltip(raw);
}
