#pragma once

// The screen shown until the application's pages arrive: the product's name and version. Its
// layout is static, in placeholder_page.ui among the library's resources.

#include <string>

#include <gtkmm/box.h>

namespace tovira {

class PlaceholderPage : public Gtk::Box {
public:
  explicit PlaceholderPage(const std::string& version);
};

} // namespace tovira
