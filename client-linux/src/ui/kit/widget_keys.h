#pragma once

// Stable keys on widgets: lower-case words joined by hyphens ("mono-toast", "mono-nav-Logs"),
// independent of the language, so tests and the gallery find a control without knowing its
// text or place. A key is stored on the widget itself (object data), so it goes with it.

#include <string>
#include <string_view>
#include <vector>

#include <gtkmm/label.h>
#include <gtkmm/widget.h>

namespace tovira {

// Gives `widget` the key (replacing any earlier one); an empty key removes it.
void setKey(Gtk::Widget& widget, std::string_view key);
// The widget's key, or the empty text.
std::string keyOf(const Gtk::Widget& widget);

// The first widget at or below `root` (depth first, in child order, internal children and
// overlay layers included; unmapped widgets too) whose key is `key`, or nullptr.
Gtk::Widget* findByKey(Gtk::Widget& root, std::string_view key);
// Every widget at or below `root` whose key begins with `prefix`, in the same order.
std::vector<Gtk::Widget*> findAllByKeyPrefix(Gtk::Widget& root, std::string_view prefix);

// The accessible name that screen readers announce: the same text the widget shows or its
// tooltip says.
void setAccessibleName(Gtk::Widget& widget, const std::string& name);
std::string accessibleName(Gtk::Widget& widget);

// Sets markup with links (<a href>) on `label`. GTK 3 gives each link an accessible whose parent
// is the label's accessible, held by reference, while the label's accessible holds the links:
// only the label accessible's own finalization lets go of them, so neither is ever freed. This
// detaches the links when the label is destroyed, which lets the label's accessible go with it,
// and drops them from an accessible that an assistive technology holds past the label.
void setLinkMarkup(Gtk::Label& label, const Glib::ustring& markup);

} // namespace tovira
