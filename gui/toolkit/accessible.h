// What assistive technologies read of our controls: the accessible name and
// role a screen reader announces, the mnemonics of labelled buttons, and the
// state a control's accessible reports once the control is destroyed.
//
// GTK names a button by its label only; a button that shows a picture, an
// event box used as a button and a combo box (which reads its current item)
// have no name of their own unless one is given here. Our label texts come
// from the catalogues and carry no mnemonic marker (an underscore in one is
// shown as itself), so the markers are added at run time, chosen for all the
// labels of one window together so that no two of them share a key in any
// language: pi_set_button_texts is the one way a window puts labels on its
// buttons, and a window calls it again over all of them whenever one of its
// labels changes.
//
// Threads: the GTK main thread only. Nothing here throws; a widget without
// an accessible object (none is made while accessibility is off) is left
// as it is.
#pragma once

#include <atk/atk.h>
#include <glibmm/ustring.h>
#include <gtkmm/button.h>
#include <gtkmm/widget.h>

#include <utility>
#include <vector>

// The texts of one window's labels, in their order, each with every
// underscore doubled so that it is shown as itself and with a mnemonic
// marker in front of the character whose key no other label of the set
// has. A label prefers its first letter, then the first letter of one of its
// other words, then any other letter or digit; the first letters are handed
// out before any fallback, earlier labels first, so that one label's
// fallback never takes another's first letter. A label left with no free
// letter (and an empty one) gets no marker. Keys are compared as GTK
// compares them, case-insensitively, in every script.
std::vector<Glib::ustring> pi_mnemonic_texts(const std::vector<Glib::ustring> &texts);

// Puts the labels of one window on its buttons with the mnemonics
// pi_mnemonic_texts chooses for them together. A null button is skipped and
// its label takes no key.
void pi_set_button_texts(const std::vector<std::pair<Gtk::Button *, Glib::ustring>> &labels);

// The text as the button shows it: without the mnemonic markers when the
// button uses them, else its label unchanged.
Glib::ustring pi_button_text(const Gtk::Button &button);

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

// Called once before the first window is built (the application does). A
// window's accessible objects can outlive its widgets: the bridge that
// serves assistive technologies keeps a reference of its own, for some
// seconds, on an object it named to a screen reader before the object was in
// its cache, and lists the object in its cache until it is finalized. Some
// of GTK 3's accessible classes (the button's, the expander's) then answer
// no state set at all, where the others answer one that holds DEFUNCT, and
// the bridge, listing its cache for a screen reader, logs Atk and GObject
// criticals for each such object. From this call on, every GTK accessible
// whose widget is gone answers DEFUNCT.
void pi_accessible_mend_gone_widgets();
