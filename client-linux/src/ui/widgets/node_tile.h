#pragma once

// One node wherever nodes are listed (overview node card, node groups, own-nodes panel): a
// rounded, pressable row with the selection mark, flag, region, name, load or sign-in hint,
// the "Current" tag, a private node's lifetime, the latency bars and text, and the favourite and
// latency-test buttons. A retained widget: `apply` sets only what changed and rebinds the
// callbacks; rows of a `KeyedList` are reused by node id.
//
// Keys: "node-tile-" + id ("guest-locked-" + id for a node locked for guests),
// "node-favorite-" + id, "node-latency-test-" + id, and those of the parts (node-load-,
// region-flag-, private-node-lifetime-).

#include <algorithm>
#include <functional>
#include <string>

#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include "base/date_time.h"
#include "models/node_info.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/layout.h"
#include "ui/widgets/node_widgets.h"

namespace tovira {

class FlagImages;

struct NodeTileData {
  std::string language = "en";
  NodeInfo node;
  bool selected = false;
  bool compact = false;
  bool testing = false;  // this node's latency test runs
  bool testBusy = false; // some latency test of the page runs
  bool favorite = false;
  bool hasFavorite = false;    // a favourite callback is given
  bool hasLatencyTest = false; // a latency test callback is given
  bool operator==(const NodeTileData&) const = default;
};

// The tile's callbacks take no arguments: the page binds the node. They are rebound on every
// apply and never count as a change.
struct NodeTileCallbacks {
  std::function<void()> onSelect;
  std::function<void()> onFavorite;
  std::function<void()> onLatencyTest;
  bool operator==(const NodeTileCallbacks&) const { return true; }
};

struct NodeTileVm {
  NodeTileData data;
  NodeTileCallbacks callbacks;
  bool operator==(const NodeTileVm& other) const { return data == other.data; }
};

// What every tile shares: the flag images and the present time (for a private node's days).
struct NodeTileContext {
  FlagImages& flags;
  std::function<base::DateTime()> now = [] { return base::DateTime::now(); };
};

// The middle part of a tile: the name line and, for a private node, the lifetime line. Stacked
// (gap 6) on narrow tiles; on wide ones side by side (gap 12), the name line taking three
// fifths of the width after the gap and the lifetime two fifths.
class NodeTileMiddle : public Gtk::Box {
public:
  NodeTileMiddle(Gtk::Widget& line, Gtk::Widget& lifetime);
  void setWide(bool wide);
  bool wide() const { return get_orientation() == Gtk::ORIENTATION_HORIZONTAL; }

protected:
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

private:
  bool split() const { return wide() && lifetime_.get_visible(); }
  int lineWidth(int width) const { return std::max(0, (width - get_spacing()) * 3 / 5); }

  Gtk::Widget& line_;
  Gtk::Widget& lifetime_;
};

class NodeTile : public Gtk::EventBox {
public:
  explicit NodeTile(const NodeTileContext& context);

  void apply(const NodeTileVm& vm);
  // Takes new callbacks for an unchanged tile (a keyed list calls it).
  void rebind(const NodeTileVm& vm) { callbacks_ = vm.callbacks; }

  const NodeTileData& data() const { return data_; }
  bool pressable() const;
  // How often the tile's widgets were changed (for tests and figures).
  int updates() const { return updates_; }

  // Parts, for tests and the gallery.
  Gtk::Label& regionText() { return region_; }
  Gtk::Label& nameText() { return name_; }
  LiveText& latencyText() { return latency_; }
  Gtk::Label& lockedText() { return locked_; }
  Gtk::Label& currentTag() { return current_; }
  Gtk::Button& favoriteButton() { return favorite_; }
  Gtk::Button& latencyTestButton() { return test_; }
  BusyRing& testRing() { return ring_; }
  LatencyBars& bars() { return bars_; }
  NodeLoadIndicator& load() { return load_; }
  RegionFlagIcon& flag() { return flag_; }
  PrivateNodeLifetime& lifetime() { return lifetime_; }
  NodeTileMiddle& middle() { return middle_; }
  GlyphShape leadingIcon() const { return leading_.selected(); }
  GlyphShape favoriteIcon() const { return favoriteIcon_.selected(); }

  // Presses the tile as a click or Enter would.
  void press();

protected:
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_realize() override;

private:
  void render(const NodeTileData& data);
  void updateCursor();

  NodeTileContext context_;
  NodeTileData data_;
  NodeTileCallbacks callbacks_;
  bool applied_ = false;
  int updates_ = 0;

  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 10};
  IconChoice leading_{{GlyphShape::radio, GlyphShape::radioChecked, GlyphShape::lock}, 18};
  Gtk::Box line_{Gtk::ORIENTATION_HORIZONTAL, 8};
  RegionFlagIcon flag_;
  Gtk::Label region_, name_, locked_, current_;
  NodeLoadIndicator load_;
  PrivateNodeLifetime lifetime_;
  NodeTileMiddle middle_{line_, lifetime_};
  // The lifetime line's place follows the middle part's width (700 and more: beside).
  WidthBreakpoint middleWidth_{700, [this](bool below) { middle_.setWide(!below); }};
  LatencyBars bars_;
  LiveText latency_{"0000 ms"};
  Gtk::Button favorite_, test_;
  IconChoice favoriteIcon_{{GlyphShape::star, GlyphShape::starFilled}, 19};
  Glyph testIcon_{GlyphShape::wirelessSignal, 18};
  BusyRing ring_{16};
  Gtk::Box testContent_{Gtk::ORIENTATION_HORIZONTAL, 0};
};

// The style sheet of node views (tiles, tags, lifetime colours), installed once per screen
// above the theme; it uses the theme's named colours.
void installNodeTileStyle();

} // namespace tovira
