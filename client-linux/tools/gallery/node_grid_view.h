#pragma once

// A scrolling grid of node tiles over a fixture node list, as the node pages will show it: the
// gallery's "node-grid" pictures and the node grid benchmark both use it.

#include <memory>
#include <string>
#include <vector>

#include <gtkmm/scrolledwindow.h>

#include "ui/kit/flag_images.h"
#include "ui/kit/keyed_list.h"
#include "ui/widgets/node_tile.h"

namespace tovira::gallery {

// `count` nodes across the countries of the flag tables, with every kind of latency, load,
// unavailable, guest-locked and private nodes among them; the first is selected.
std::vector<NodeTileVm> fixtureNodeTiles(const std::string& language, int count);

class NodeGridView : public Gtk::ScrolledWindow {
public:
  NodeGridView(const std::string& language, int count, int columns = 2);

  // Applies `models` to the grid (rows reused by node id).
  void apply(const std::vector<NodeTileVm>& models) { list_.apply(models); }
  KeyedList<NodeTile, NodeTileVm>& list() { return list_; }
  std::vector<NodeTileVm>& models() { return models_; }

private:
  FlagImages flags_;
  KeyedList<NodeTile, NodeTileVm> list_;
  std::vector<NodeTileVm> models_;
};

} // namespace tovira::gallery
