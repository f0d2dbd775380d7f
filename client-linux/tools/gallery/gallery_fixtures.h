#pragma once

// The gallery's fixtures: a name and a function that builds one kit widget (or page, or dialog)
// from a fixture view model. Every source file of tools/gallery/ is built into the gallery, so
// a fixture file registers its own entries with a file-scope registrar:
//
//   static tovira::gallery::Registrar nodeTile("node-tile", [](tovira::gallery::Context& c) {
//     auto* tile = Gtk::manage(new NodeTile(c.language));
//     tile->apply(fixtureVm());
//     return tile;
//   });
//
// The gallery shows the widget inside a window-sized root overlay of the requested width,
// theme, accent and language, lets it settle, and writes a PNG of the whole overlay (its height
// is the widget's natural height for the width, or `Context::height` when a fixture sets it).

#include <functional>
#include <map>
#include <string>

#include <gtkmm/widget.h>

#include "base/loop.h"
#include "theme/theme.h"

namespace tovira {
class RootOverlay;
}

namespace tovira::gallery {

struct Context {
  std::string language; // en, es, pt, id, zh
  TOVIRATheme theme;    // light or dark with the chosen accent
  int width = 0;        // the window width the fixture is shown at
  int height = 0;       // 0: natural height; a fixture may set it (toasts need room)
  base::Clock* clock;   // the loop's clock
  RootOverlay* root;    // the overlay the widget will be the content of (for toasts, dialogs)
  // Run by the gallery after the widget is shown and laid out (to show a toast, open a dialog).
  std::function<void()> afterShown;
};

// Builds the widget; the gallery takes it over (return a Gtk::manage'd widget).
using Fixture = std::function<Gtk::Widget*(Context&)>;

// Name -> fixture, sorted by name.
std::map<std::string, Fixture>& fixtures();

struct Registrar {
  Registrar(const std::string& name, Fixture fixture) { fixtures()[name] = std::move(fixture); }
};

} // namespace tovira::gallery
