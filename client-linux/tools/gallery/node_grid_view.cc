/*
 * Generates node tile models from index arithmetic alone and shows them in a scrolling keyed grid.
 * The same language and count give the same models each time, so pictures and measurements can be
 * compared between runs. The view keeps its models, fills the list from them in its constructor,
 * and lets callers change them and apply them again; rows are matched by node id.
 */
#include "node_grid_view.h"

#include <array>
#include <string_view>

#include <gtkmm/viewport.h>

namespace tovira::gallery {

namespace {

struct Place {
  const char* region;
  const char* city;
  const char* code;
};

// The last two places have no country code, so the grid also contains tiles for which no country
// is known.
constexpr std::array<Place, 16> kPlaces = {{
    {"Japan", "Tokyo", "JP"},
    {"Hong Kong", "Hong Kong", "HK"},
    {"Singapore", "Singapore", "SG"},
    {"United States", "Los Angeles", "US"},
    {"Taiwan", "Taipei", "TW"},
    {"South Korea", "Seoul", "KR"},
    {"Germany", "Frankfurt", "DE"},
    {"United Kingdom", "London", "GB"},
    {"France", "Paris", "FR"},
    {"Netherlands", "Amsterdam", "NL"},
    {"Canada", "Toronto", "CA"},
    {"Australia", "Sydney", "AU"},
    {"India", "Mumbai", "IN"},
    {"Brazil", "São Paulo", "BR"},
    {"asia-east2-b", "Cloud edge", ""},
    {"Mars", "Olympus Mons", ""},
}};

// The pairs 100 and 101, 200 and 201, 400 and 401 lie on either side of a round number; the last
// three cover zero and negatives. With 16 places and 12 latencies the combinations repeat after 48
// nodes: Tokyo meets 38, 200 and 401.
constexpr std::array<std::int64_t, 12> kLatencies = {38,  100, 101, 142, 200, 201,
                                                     265, 400, 401, 0,   -1,  -2};

} // namespace

std::vector<NodeTileVm> fixtureNodeTiles(const std::string& language, int count) {
  std::vector<NodeTileVm> models;
  models.reserve(count);
  for (int i = 0; i < count; ++i) {
    const Place& place = kPlaces[i % kPlaces.size()];
    NodeTileVm vm;
    NodeTileData& data = vm.data;
    data.language = language;
    NodeInfo& node = data.node;
    node.id = "node-" + std::to_string(i + 1);
    node.region = place.region;
    node.countryCode = place.code;
    node.name = std::string(place.city) + " " + (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    node.latencyMs = kLatencies[i % kLatencies.size()];
    // Every ninth node, from index 4, has a load of -1. The others step by 17 and wrap at 100:
    // index 1 gives 17, index 6 gives 2.
    node.loadPercent = i % 9 == 4 ? -1 : (i * 17) % 100;
    node.available = i % 23 != 7;
    // Runs after the general availability rule because it overrides it: index 11 would be
    // available by that rule, but is locked here.
    if (i % 37 == 11) {
      node.available = false;
      node.tags = {"guest-locked"};
    }
    if (i % 29 == 3) {
      node.nodeType = "private_node";
      node.createdAt = "2026-11-01T08:00:00Z";
      node.expiresAt = "2026-11-12T08:00:00Z";
    }
    data.selected = i == 0;
    data.favorite = i % 5 == 1;
    data.testing = i == 2;
    data.testBusy = true;
    data.hasFavorite = true;
    data.hasLatencyTest = true;
    vm.callbacks.onSelect = [] {};
    vm.callbacks.onFavorite = [] {};
    vm.callbacks.onLatencyTest = [] {};
    models.push_back(std::move(vm));
  }
  return models;
}

NodeGridView::NodeGridView(const std::string& language, int count, int columns)
    : list_([](const NodeTileVm& vm) { return vm.data.node.id; },
            [this](const NodeTileVm&) {
              // A fixed "now" keeps the private nodes' days the same in every picture.
              return std::make_unique<NodeTile>(
                  NodeTileContext{flags_, [] { return base::DateTime::utc(2026, 11, 10, 12); }});
            },
            columns,
            // Private nodes carry their lifetime line under the name.
            [](const NodeTileVm& vm) {
              // Packs two yes-or-no properties into one number from 0 to 3. A private compact tile
              // gives 1 + 2 = 3, so no two combinations share a value.
              return (vm.data.node.nodeType == "private_node" ? 1 : 0) + (vm.data.compact ? 2 : 0);
            }),
      models_(fixtureNodeTiles(language, count)) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  list_.setColumnSpacing(12);
  list_.setPadding(16);
  list_.apply(models_);
  add(list_); // wrapped in a viewport, which keeps a picture of what it showed
  // A scrolled window wraps a child that cannot scroll by itself in a viewport, so the frame to
  // remove belongs to that wrapper and not to the list.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(get_child()))
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  get_style_context()->add_class("tovira-page");
  show_all();
}

} // namespace tovira::gallery
