#pragma once

// Installing the theme's style sheet on the screen, and the small GTK touches that style sheets
// cannot express.

#include <string>

#include <gtkmm/cssprovider.h>
#include <gtkmm/widget.h>

#include "theme/theme.h"

namespace tovira {

// Installs the style sheet of the current theme for the default screen, replacing the
// previous one; removes it again when it goes. A theme whose style sheet is the one installed
// already changes nothing: parsing it again and restyling every widget is a good part of a
// start-up, where the restored settings rebuild with the theme they started with.
class ThemeProvider {
public:
  ThemeProvider();
  ~ThemeProvider();
  ThemeProvider(const ThemeProvider&) = delete;
  ThemeProvider& operator=(const ThemeProvider&) = delete;
  void apply(const TOVIRATheme& theme);

private:
  Glib::RefPtr<Gtk::CssProvider> provider_;
  // The style sheet loaded last.
  std::string css_;
  bool installed_ = false;
};

// Buttons show the hand cursor while the pointer is over them (GTK 3 style sheets cannot say
// so).
void useHandCursor(Gtk::Widget& widget);

// The kit's own icons (navigation, banners) join the default icon theme; once per process.
void addKitIcons();

} // namespace tovira
