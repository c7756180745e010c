// Key presses for the window suites, delivered as the X server's would be:
// through GTK's event dispatch to the window's own GDK window, with the
// keyboard's key code for the symbol, so that the window's handlers, its
// focus widget and its key bindings all see them.
#pragma once

#include <gdk/gdk.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

inline void pi_test_press_key(Gtk::Window &window, guint keyval, GdkModifierType state = GdkModifierType(0))
{
    GdkWindow *native = window.get_window()->gobj();
    GdkDisplay *display = gdk_window_get_display(native);
    GdkEvent *event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(native));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    GdkKeymapKey *keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
        event->key.hardware_keycode = guint16(keys[0].keycode);
        event->key.group = guint8(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Runs whatever the default main context has ready (a window's close is
// sent from an idle handler), then returns.
inline void pi_test_drain()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}
