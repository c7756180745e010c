#include "toolkit/accessible.h"

namespace {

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

Glib::ustring pi_mnemonic_text(const Glib::ustring &text)
{
    if (text.empty()) return text;
    Glib::ustring marked = "_";
    for (const gunichar c : text) {
        if (c == '_') marked += '_';
        marked += c;
    }
    return marked;
}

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

void pi_set_button_text(Gtk::Button &button, const Glib::ustring &text)
{
    button.set_use_underline(true);
    button.set_label(pi_mnemonic_text(text));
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
