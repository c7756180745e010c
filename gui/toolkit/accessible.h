// What assistive technologies read of our controls: the accessible name and
// role a screen reader announces, and the mnemonics of labelled buttons.
//
// GTK names a button by its label only; a button that shows a picture, an
// event box used as a button and a combo box (which reads its current item)
// have no name of their own unless one is given here. Our label texts come
// from the catalogues and carry no mnemonic marker, so the marker is added
// at run time: pi_set_button_text is the one way a dialog puts a label on a
// button.
//
// Threads: the GTK main thread only. Nothing here throws; a widget without
// an accessible object (none is made while accessibility is off) is left
// as it is.
#pragma once

#include <atk/atk.h>
#include <glibmm/ustring.h>
#include <gtkmm/button.h>
#include <gtkmm/widget.h>

// The text with a mnemonic on its first character: "_" in front and every
// underscore of the text doubled so that it is shown as itself. Empty stays
// empty.
Glib::ustring pi_mnemonic_text(const Glib::ustring &text);

// The text as the button shows it: without the mnemonic markers when the
// button uses them, else its label unchanged.
Glib::ustring pi_button_text(const Gtk::Button &button);

// The label with its mnemonic (Alt and the first letter presses it).
void pi_set_button_text(Gtk::Button &button, const Glib::ustring &text);

void pi_set_accessible_name(Gtk::Widget &widget, const Glib::ustring &name);
// What a widget is for, read after its name; empty clears it.
void pi_set_accessible_description(Gtk::Widget &widget, const Glib::ustring &description);
// For a container that acts as another kind of control, e.g. an event box
// that is clicked like a button.
void pi_set_accessible_role(Gtk::Widget &widget, AtkRole role);
// The name an assistive technology reads; empty when it has none.
Glib::ustring pi_accessible_name(Gtk::Widget &widget);
AtkRole pi_accessible_role(Gtk::Widget &widget);

// For a control that shows only a picture: the tooltip and the accessible
// name, both the text, and the name follows every later change of the
// tooltip.
void pi_set_tooltip_name(Gtk::Widget &widget, const Glib::ustring &text);
