// The keyboard way through windows and controls that GTK leaves to the
// pointer.
//
// A plain GtkWindow binds no key to closing it, and a GtkDialog binds
// Escape alone: our secondary windows and every dialog (VeltranaDialog)
// take Escape and Control+W through pi_window_close_on_keys, which closes
// them as the window manager's close button does (a delete event; a dialog
// in its modal run answers it with GTK's delete-event response), so
// whatever their closing does stays on one path. A window whose Escape does
// something of its own (the playback window leaves full screen on it) takes
// Control+W alone, checked with pi_key_is_control_w, and closes the same
// way. A container made clickable (an event box standing for a button)
// neither takes focus nor answers keys: pi_widget_activate_on_keys puts it
// in the Tab chain, runs its action on Enter and space and draws the
// theme's focus ring around it while it has the keyboard focus.
//
// A key the focused control uses for itself stays with that control: the
// closing keys are looked at only after the window has offered the key to
// its focus widget, its mnemonics and its key bindings.
//
// Threads: the GTK main thread only. Nothing here throws.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <functional>

// True for Control+W (the W of the keyboard's first layout as well, so a
// non-Latin layout keeps the key).
bool pi_key_is_control_w(const GdkEventKey *event);

// True for Escape without modifiers and for Control+W.
bool pi_key_closes_window(const GdkEventKey *event);

// True for Enter, keypad Enter and space without modifiers.
bool pi_key_activates(const GdkEventKey *event);

// Escape and Control+W close the window (Gtk::Window::close: a delete
// event, as from the window manager). Connect once per window.
void pi_window_close_on_keys(Gtk::Window &window);

// The widget takes focus, runs `activate` on Enter and space and draws the
// focus ring while the window shows keyboard focus. Connect once per
// widget; `activate` must not outlive what it captures beyond the widget.
void pi_widget_activate_on_keys(Gtk::Widget &widget, std::function<void()> activate);
