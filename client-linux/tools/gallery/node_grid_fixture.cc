// The node grid in the gallery: five hundred tiles, two columns, the top of the list in view.

#include "gallery_fixtures.h"
#include "node_grid_view.h"

namespace {

tovira::gallery::Registrar nodeGrid("node-grid", [](tovira::gallery::Context& context) {
  context.height = 900;
  return Gtk::manage(new tovira::gallery::NodeGridView(context.language, 500));
});

} // namespace
