#include "toolkit/accessible.h"

#include <gdk/gdk.h>
#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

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

// Each mended class keeps GTK's own answer beside it: a class that asks its
// parent class's first reaches the parent's mended answer, which asks the
// parent's own, so every class's answer runs once.
constexpr size_t kMendedClasses = 96;
AtkStateSet *(*gtk_states[kMendedClasses])(AtkObject *) = {};
size_t mended = 0;

template <size_t N>
AtkStateSet *defunct_or_states(AtkObject *object)
{
    AtkStateSet *states = gtk_states[N] != nullptr ? gtk_states[N](object) : nullptr;
    if (states != nullptr) return states;
    states = atk_state_set_new();
    atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
    return states;
}

template <size_t... N>
constexpr std::array<AtkStateSet *(*)(AtkObject *), sizeof...(N)> answers(std::index_sequence<N...>)
{
    return {defunct_or_states<N>...};
}

constexpr auto kAnswers = answers(std::make_index_sequence<kMendedClasses>());

void mend_class(GType type)
{
    auto *klass = static_cast<AtkObjectClass *>(g_type_class_ref(type));
    if (klass == nullptr || klass->ref_state_set == nullptr) return;
    if (std::find(kAnswers.begin(), kAnswers.end(), klass->ref_state_set) != kAnswers.end()) return;
    if (mended == kMendedClasses) return;
    gtk_states[mended] = klass->ref_state_set;
    klass->ref_state_set = kAnswers[mended];
    ++mended;
}

void mend_tree(GType type)
{
    mend_class(type);
    guint count = 0;
    g_autofree GType *children = g_type_children(type, &count);
    for (guint i = 0; i < count; ++i) mend_tree(children[i]);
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

void pi_accessible_mend_gone_widgets()
{
    // GTK registers an accessible class only when the first widget of its
    // kind is made; all of them are registered here, so that every class
    // is mended before any object of it exists. Classes stay referenced for
    // the program's life.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    using TypeOf = GType (*)();
    const TypeOf kTypes[] = {
        gtk_arrow_accessible_get_type, gtk_boolean_cell_accessible_get_type, gtk_button_accessible_get_type,
        gtk_cell_accessible_get_type, gtk_check_menu_item_accessible_get_type, gtk_combo_box_accessible_get_type,
        gtk_container_accessible_get_type, gtk_container_cell_accessible_get_type, gtk_entry_accessible_get_type,
        gtk_entry_icon_accessible_get_type, gtk_expander_accessible_get_type, gtk_flow_box_accessible_get_type,
        gtk_flow_box_child_accessible_get_type, gtk_frame_accessible_get_type, gtk_icon_view_accessible_get_type,
        gtk_image_accessible_get_type, gtk_image_cell_accessible_get_type, gtk_label_accessible_get_type,
        gtk_level_bar_accessible_get_type, gtk_link_button_accessible_get_type, gtk_list_box_accessible_get_type,
        gtk_list_box_row_accessible_get_type, gtk_lock_button_accessible_get_type, gtk_menu_accessible_get_type,
        gtk_menu_button_accessible_get_type, gtk_menu_item_accessible_get_type, gtk_menu_shell_accessible_get_type,
        gtk_notebook_accessible_get_type, gtk_notebook_page_accessible_get_type, gtk_paned_accessible_get_type,
        gtk_popover_accessible_get_type, gtk_progress_bar_accessible_get_type, gtk_radio_button_accessible_get_type,
        gtk_radio_menu_item_accessible_get_type, gtk_range_accessible_get_type, gtk_renderer_cell_accessible_get_type,
        gtk_scale_accessible_get_type, gtk_scale_button_accessible_get_type, gtk_scrolled_window_accessible_get_type,
        gtk_spin_button_accessible_get_type, gtk_spinner_accessible_get_type, gtk_stack_accessible_get_type,
        gtk_statusbar_accessible_get_type, gtk_switch_accessible_get_type, gtk_text_cell_accessible_get_type,
        gtk_text_view_accessible_get_type, gtk_toggle_button_accessible_get_type, gtk_toplevel_accessible_get_type,
        gtk_tree_view_accessible_get_type, gtk_widget_accessible_get_type, gtk_window_accessible_get_type};
    for (TypeOf type : kTypes) type();
    G_GNUC_END_IGNORE_DEPRECATIONS
    mend_tree(GTK_TYPE_ACCESSIBLE);
}
