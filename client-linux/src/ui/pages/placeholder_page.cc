#include "ui/pages/placeholder_page.h"

#include <gtkmm/builder.h>
#include <gtkmm/label.h>

namespace tovira {

namespace {

constexpr const char* kLayout = "/com/tovira/linux/ui/pages/placeholder_page.ui";

} // namespace

PlaceholderPage::PlaceholderPage(const std::string& version) {
  auto builder = Gtk::Builder::create_from_resource(kLayout);
  Gtk::Box* content = nullptr;
  Gtk::Label* versionLabel = nullptr;
  builder->get_widget("content", content);
  builder->get_widget("version", versionLabel);
  versionLabel->set_text(version);
  // The page holds the layout from here on; the builder lets go of it when it goes.
  pack_start(*content);
  show();
}

} // namespace tovira
