#include "toolkit/keys.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

namespace {

// The modifiers a shortcut is told apart by; Caps Lock and Num Lock are not
// among them, so either may be on.
GdkModifierType shortcut_modifiers(const GdkEventKey *event)
{
    return GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
}

// The key's symbol in the keyboard's first layout, where Latin letters sit
// on every keyboard that has another layout too; 0 when it has none.
guint first_layout_keyval(const GdkEventKey *event)
{
    GdkKeymap *keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    guint keyval = 0;
    if (!gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), 0, &keyval,
                                             nullptr, nullptr, nullptr))
        return 0;
    return keyval;
}

}  // namespace

bool pi_key_is_control_w(const GdkEventKey *event)
{
    if (event == nullptr || shortcut_modifiers(event) != GDK_CONTROL_MASK) return false;
    if (gdk_keyval_to_lower(event->keyval) == GDK_KEY_w) return true;
    return event->window != nullptr && first_layout_keyval(event) == GDK_KEY_w;
}

bool pi_key_closes_window(const GdkEventKey *event)
{
    if (event == nullptr) return false;
    if (event->keyval == GDK_KEY_Escape) return shortcut_modifiers(event) == 0;
    return pi_key_is_control_w(event);
}

bool pi_key_activates(const GdkEventKey *event)
{
    if (event == nullptr || shortcut_modifiers(event) != 0) return false;
    switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
        return true;
    default:
        return false;
    }
}

void pi_window_close_on_keys(Gtk::Window &window)
{
    window.add_events(Gdk::KEY_PRESS_MASK);
    window.signal_key_press_event().connect(
        [&window](GdkEventKey *event) {
            if (!pi_key_closes_window(event)) return false;
            window.close();
            return true;
        },
        true);
}

void pi_widget_activate_on_keys(Gtk::Widget &widget, std::function<void()> activate)
{
    widget.set_can_focus(true);
    widget.add_events(Gdk::KEY_PRESS_MASK | Gdk::FOCUS_CHANGE_MASK);
    widget.signal_key_press_event().connect(
        [activate = std::move(activate)](GdkEventKey *event) {
            if (!pi_key_activates(event)) return false;
            if (activate) activate();
            return true;
        },
        false);
    // A container draws no focus of its own; after its children, so the
    // ring lies over the picture or label it holds.
    widget.signal_draw().connect(
        [&widget](const Cairo::RefPtr<Cairo::Context> &cr) {
            if (!widget.has_visible_focus()) return false;
            widget.get_style_context()->render_focus(cr, 0, 0, widget.get_allocated_width(),
                                                     widget.get_allocated_height());
            return false;
        },
        true);
}
