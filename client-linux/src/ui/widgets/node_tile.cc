/*
 * Shows one node as a list row that can be pressed with the mouse or keyboard, with its flag,
 * name, load, latency and side buttons. `NodeTile` builds its widgets once in the constructor.
 * `apply` then stores the callbacks and hands changed data to `render`, which pushes it into those
 * widgets and decides which of them are visible. Clicks and keys meet in `press`, which asks
 * `pressable` about the data last rendered, and the cursor follows the same answer.
 * `NodeTileMiddle` lays out the centre of the row, stacking its two children or placing them side
 * by side.
 */
#include "ui/widgets/node_tile.h"

#include <gdkmm/cursor.h>
#include <gdkmm/screen.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include "l10n/translations.h"
#include "ui/kit/flag_painting.h"
#include "ui/kit/widget_keys.h"

namespace tovira {

namespace {

constexpr const char* kNodeTileCss = R"(
.node-tile { border-radius: 8px; border: 1px solid transparent;
  background-color: @tovira_surface_container_highest; }
.node-tile.selected { border-color: @tovira_primary; background-color: #EAF1FF; }
.node-tile.selected.dark { background-color: alpha(@tovira_primary, 0.18); }
.node-tile .node-region { font-size: 12px; font-weight: 700; color: @tovira_on_surface_variant; }
.node-tile .node-name { font-weight: 800; color: @tovira_on_surface; }
.node-tile .node-name.unavailable { color: @tovira_on_surface_variant; }
.node-tile .node-locked { font-size: 12px; font-weight: 700; color: @tovira_primary; }
.node-tile .node-latency { font-size: 12px; font-weight: 900; }
.node-tile .node-leading .glyph { color: @tovira_outline_variant; }
.node-tile .node-leading.accent .glyph { color: @tovira_primary; }
.node-tile .node-current { font-size: 12px; font-weight: 700; color: #16A34A;
  background-color: #DDFBEA; border-radius: 999px; padding: 2px 8px; }
.node-tile button.node-icon-button { min-width: 32px; min-height: 32px; padding: 0;
  border: none; box-shadow: none; background: none; color: @tovira_on_surface_variant; }
.node-tile button.node-icon-button:hover { background-color: alpha(@tovira_on_surface, 0.08); }
.node-tile button.node-icon-button.favorite { color: #D97706; }
.node-load-text { font-size: 12px; font-weight: 800; }
.private-node-lifetime label { font-size: 12px; color: @tovira_on_surface_variant; }
.private-node-lifetime label.expires-soon { font-weight: 700; color: #92400E; }
.dark .private-node-lifetime label.expires-soon { color: #FBBF24; }
)";

// Judges the theme by the weighted brightness of its surface colour, on a scale from 0 to 1. White
// gives 0.2126 + 0.7152 + 0.0722 = 1.0 and counts as light; black gives 0 and counts as dark.
bool themeIsDark(Gtk::Widget& widget) {
  const Gdk::RGBA surface = themeColor(widget, "tovira_surface", rgbaOf(0xFFFFFFFF));
  const double luminance =
      0.2126 * surface.get_red() + 0.7152 * surface.get_green() + 0.0722 * surface.get_blue();
  return luminance < 0.5;
}

void setClass(Gtk::Widget& widget, const char* name, bool on) {
  auto style = widget.get_style_context();
  if (on)
    style->add_class(name);
  else
    style->remove_class(name);
}

// Setting a label's text makes GTK lay the list out again even when nothing changed, so texts
// are set only when they differ.
void setText(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text)
    label.set_text(text);
}

void oneLine(Gtk::Label& label) {
  label.set_single_line_mode(true);
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  label.set_xalign(0);
}

} // namespace

// Runs for each tile constructed, but the static provider makes only the first call load the
// sheet. It needs a default screen, so GTK must be initialised first. The priority, one above the
// application level, lets these rules win over sheets added at that level.
void installNodeTileStyle() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  if (provider)
    return;
  provider = Gtk::CssProvider::create();
  provider->load_from_data(kNodeTileCss);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

// Holds references to both children, so they must outlive the box. It starts stacked with a gap of
// 6, the same state `setWide(false)` restores.
NodeTileMiddle::NodeTileMiddle(Gtk::Widget& line, Gtk::Widget& lifetime)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), line_(line), lifetime_(lifetime) {
  pack_start(line_, Gtk::PACK_SHRINK);
  pack_start(lifetime_, Gtk::PACK_SHRINK);
}

void NodeTileMiddle::setWide(bool wide) {
  if (wide == this->wide())
    return;
  set_orientation(wide ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
  set_spacing(wide ? 12 : 6);
  queue_resize();
}

// Side by side, the height is that of the taller child, each measured at its own width. This has
// to mirror the arithmetic in `on_size_allocate`: text measured at another width could wrap
// differently and be cut off or leave empty space.
void NodeTileMiddle::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                          int& natural) const {
  if (!split()) {
    Gtk::Box::get_preferred_height_for_width_vfunc(width, minimum, natural);
    return;
  }
  // The heights at the widths the allocation gives, not at the box's own share-out.
  const int first = lineWidth(width);
  int lineMin = 0, lineNat = 0, lifeMin = 0, lifeNat = 0;
  line_.get_preferred_height_for_width(first, lineMin, lineNat);
  lifetime_.get_preferred_height_for_width(std::max(0, width - first - get_spacing()), lifeMin,
                                           lifeNat);
  minimum = std::max(lineMin, lifeMin);
  natural = std::max(lineNat, lifeNat);
}

void NodeTileMiddle::on_size_allocate(Gtk::Allocation& allocation) {
  if (!split()) {
    Gtk::Box::on_size_allocate(allocation);
    return;
  }
  // The base class is not called on this path, so the box must record its own allocation. A box
  // has no window of its own, which is why the children's positions below start from the
  // allocation's x and y instead of 0.
  set_allocation(allocation);
  const int first = lineWidth(allocation.get_width());
  Gtk::Allocation line(allocation.get_x(), allocation.get_y(), first, allocation.get_height());
  Gtk::Allocation lifetime(allocation.get_x() + first + get_spacing(), allocation.get_y(),
                           std::max(0, allocation.get_width() - first - get_spacing()),
                           allocation.get_height());
  line_.size_allocate(line);
  lifetime_.size_allocate(lifetime);
}

NodeTile::NodeTile(const NodeTileContext& context)
    : context_(context), flag_(context.flags, kNodeTileFlagBox.width, kNodeTileFlagBox.height) {
  installNodeTileStyle();
  get_style_context()->add_class("node-tile");
  set_can_focus(true);
  // No window of its own to draw in: five hundred child windows make every frame clip and
  // walk them all. An input-only window still takes the presses.
  set_visible_window(false);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::KEY_PRESS_MASK);
  // Keeps the tile at its natural height when its container offers more, instead of stretching it.
  set_valign(Gtk::ALIGN_START);

  row_.set_margin_start(12);
  row_.set_margin_end(8);
  row_.set_margin_top(4);
  row_.set_margin_bottom(4);
  add(row_);

  leading_.get_style_context()->add_class("node-leading");
  row_.pack_start(leading_, Gtk::PACK_SHRINK);

  region_.get_style_context()->add_class("node-region");
  name_.get_style_context()->add_class("node-name");
  locked_.get_style_context()->add_class("node-locked");
  current_.get_style_context()->add_class("node-current");
  latency_.get_style_context()->add_class("node-latency");
  for (Gtk::Label* label : {&region_, &name_, &locked_})
    oneLine(*label);
  // Undoes the ellipsis that `oneLine` has just set: the region stays whole, and the name, which
  // also takes the spare width, is what shortens in a narrow row.
  region_.set_ellipsize(Pango::ELLIPSIZE_NONE);
  name_.set_hexpand(false);

  line_.pack_start(flag_, Gtk::PACK_SHRINK);
  line_.pack_start(region_, Gtk::PACK_SHRINK);
  line_.pack_start(name_, Gtk::PACK_EXPAND_WIDGET);
  line_.pack_start(load_, Gtk::PACK_SHRINK);
  line_.pack_start(locked_, Gtk::PACK_SHRINK);
  line_.pack_start(current_, Gtk::PACK_SHRINK);
  name_.set_halign(Gtk::ALIGN_FILL);
  middleWidth_.add(middle_);
  middleWidth_.set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(middleWidth_, Gtk::PACK_EXPAND_WIDGET);

  row_.pack_start(bars_, Gtk::PACK_SHRINK);
  row_.pack_start(latency_, Gtk::PACK_SHRINK);

  for (Gtk::Button* button : {&favorite_, &test_}) {
    button->get_style_context()->add_class("node-icon-button");
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_valign(Gtk::ALIGN_CENTER);
    button->set_size_request(32, 32);
    row_.pack_start(*button, Gtk::PACK_SHRINK);
  }
  favorite_.add(favoriteIcon_);
  testContent_.pack_start(testIcon_, Gtk::PACK_SHRINK);
  testContent_.pack_start(ring_, Gtk::PACK_SHRINK);
  testContent_.set_halign(Gtk::ALIGN_CENTER);
  test_.add(testContent_);
  // Both handlers look up `callbacks_` at the moment of the click, so callbacks replaced by a
  // later `apply` take effect without reconnecting. An empty callback makes the click do nothing.
  favorite_.signal_clicked().connect([this] {
    if (callbacks_.onFavorite)
      callbacks_.onFavorite();
  });
  test_.signal_clicked().connect([this] {
    if (callbacks_.onLatencyTest)
      callbacks_.onLatencyTest();
  });
  // Changing a class can itself cause another style update. The repeated run finds the class
  // already as wanted and changes nothing, so this settles.
  signal_style_updated().connect([this] { setClass(*this, "dark", themeIsDark(*this)); });

  // Must come before the no-show-all flags below. Those flags also stop `show_all` from reaching
  // inside a part, so the icon within the favourite button, for one, would stay hidden when
  // `render` shows the button.
  row_.show_all();
  // The parts that come and go are shown by `render` alone, whatever a page's show_all does.
  for (Gtk::Widget* part :
       std::initializer_list<Gtk::Widget*>{&locked_, &current_, &lifetime_, &ring_, &favorite_,
                                           &test_, &load_, &bars_, &latency_, &testIcon_}) {
    part->set_no_show_all(true);
  }
  for (Gtk::Widget* part : std::initializer_list<Gtk::Widget*>{&locked_, &current_, &lifetime_,
                                                               &ring_, &favorite_, &test_})
    part->hide();
}

// A guest-locked node stays pressable even when it is unavailable, so `onSelect` still hears about
// the press.
bool NodeTile::pressable() const {
  return data_.node.available || nodeIsGuestLocked(data_.node);
}

void NodeTile::apply(const NodeTileVm& vm) {
  // Stored before the comparison, because the caller may pass new callbacks with unchanged data
  // and function objects cannot be compared.
  callbacks_ = vm.callbacks;
  // `applied_` forces the first render; without it, first data equal to the default `data_` would
  // leave the tile unfilled.
  if (applied_ && vm.data == data_)
    return;
  render(vm.data);
}

// Brings all the parts in line with `data`. The previous state is copied before `data_` is
// overwritten, and `data_` is overwritten before the end because `updateCursor` reads it through
// `pressable`.
void NodeTile::render(const NodeTileData& data) {
  ++updates_;
  const NodeInfo& node = data.node;
  const bool locked = nodeIsGuestLocked(node);
  const bool first = !applied_;
  const NodeTileData before = data_;
  applied_ = true;
  data_ = data;
  const std::string& language = data.language;

  setKey(*this, (locked ? "guest-locked-" : "node-tile-") + node.id);
  setClass(*this, "selected", data.selected);
  setClass(*this, "compact", data.compact);
  set_margin_bottom(data.compact ? 8 : 10);
  // Minimum height without the row's margins. A normal tile comes to at least 46 + 4 + 4 = 54,
  // with 10 below it; a compact one to 42 + 4 + 4 = 50, with 8 below.
  row_.set_size_request(-1, data.compact ? 42 : 46);

  // Leading mark.
  leading_.select(locked          ? GlyphShape::lock
                  : data.selected ? GlyphShape::radioChecked
                                  : GlyphShape::radio);
  // The lock takes precedence over the radio mark, so a node both locked and selected shows an
  // accented lock.
  setClass(leading_, "accent", data.selected || locked);

  // Middle: flag, region, name, load or sign-in hint, "Current".
  const FlagBox& flagBox = data.compact ? kCompactNodeTileFlagBox : kNodeTileFlagBox;
  flag_.setSize(flagBox.width, flagBox.height);
  flag_.apply(node.region, node.countryCode);
  setText(region_, regionLabel(language, node.region));
  setText(name_, node.name);
  setClass(name_, "unavailable", !node.available);
  // A locked tile swaps its load for the sign-in hint, and further down also drops the latency and
  // both buttons.
  load_.set_visible(!locked);
  if (!locked)
    load_.apply(node.id, language, node.loadPercent);
  locked_.set_visible(locked);
  if (locked)
    setText(locked_, t(language, "Sign in to unlock all nodes"));
  current_.set_visible(data.selected && !data.compact);
  if (data.selected && !data.compact)
    setText(current_, t(language, "Current"));
  const bool privateNode = node.nodeType == "private_node";
  lifetime_.set_visible(privateNode);
  // The time comes from the context's `now`, so the caller decides which clock the lifetime is
  // measured against.
  if (privateNode)
    lifetime_.apply(node, language, context_.now());

  // Latency.
  bars_.set_visible(!locked);
  latency_.set_visible(!locked);
  if (!locked) {
    bars_.apply(node.latencyMs, node.available);
    latency_.setText(latencyLabel(language, node.latencyMs, node.available));
    const LatencyStatus status = latencyStatusFor(node.available, node.latencyMs);
    Gdk::RGBA color;
    // The theme colours are looked up through this widget's style; the green, orange and red are
    // constants, the same in each theme. A failed test shares the red of a very slow node.
    switch (status) {
    case LatencyStatus::excellent:
      color = rgbaOf(kLatencyGreen);
      break;
    case LatencyStatus::usable:
      color = themeColor(*this, "tovira_primary", rgbaOf(0xFF2563EB));
      break;
    case LatencyStatus::slow:
      color = rgbaOf(kLatencyOrange);
      break;
    case LatencyStatus::verySlow:
    case LatencyStatus::failed:
      color = rgbaOf(kLatencyRed);
      break;
    default:
      color = themeColor(*this, "tovira_on_surface_variant", rgbaOf(0xFF71717A));
    }
    latency_.setColor(color);
  }

  // Favourite and latency-test buttons.
  const bool showFavorite = data.hasFavorite && !data.compact && !locked;
  favorite_.set_visible(showFavorite);
  if (showFavorite) {
    if (first || before.favorite != data.favorite || before.node.id != node.id) {
      setKey(favorite_, "node-favorite-" + node.id);
    }
    favoriteIcon_.select(data.favorite ? GlyphShape::starFilled : GlyphShape::star);
    setClass(favorite_, "favorite", data.favorite);
    const std::string tip = t(language, data.favorite ? "Remove favorite" : "Add favorite");
    // The tooltip and accessible name are set as a pair, so comparing the tooltip alone tells
    // whether either needs changing. A new language changes the tip and so refreshes both.
    if (favorite_.get_tooltip_text() != tip) {
      favorite_.set_tooltip_text(tip);
      setAccessibleName(favorite_, tip);
    }
  }
  const bool showTest = data.hasLatencyTest && !data.compact && !locked;
  test_.set_visible(showTest);
  if (showTest) {
    setKey(test_, "node-latency-test-" + node.id);
    const std::string tip = t(language, "Test node latency");
    if (test_.get_tooltip_text() != tip) {
      test_.set_tooltip_text(tip);
      setAccessibleName(test_, tip);
    }
    // While this node is being tested the button stays in place but insensitive, with the ring
    // instead of the icon. `testBusy` disables it too, but leaves the icon showing.
    test_.set_sensitive(node.available && !data.testing && !data.testBusy);
    ring_.set_visible(data.testing);
    testIcon_.set_visible(!data.testing);
    ring_.setActive(data.testing);
  }

  // Built last because it reads texts set above. A locked tile must use the hint, since `latency_`
  // was not updated in this pass and may still hold an earlier value.
  setAccessibleName(*this, regionLabel(language, node.region) + " " + node.name + " " +
                               (locked ? locked_.get_text() : Glib::ustring(latency_.text())));
  updateCursor();
}

// The one path to `onSelect` for both mouse and keyboard, so the pressable rule is checked here
// and not in the event handlers.
void NodeTile::press() {
  if (pressable() && callbacks_.onSelect)
    callbacks_.onSelect();
}

// The left button is consumed even when the tile is not pressable, so such a click does not travel
// on to the parent widgets. Other buttons keep the default handling.
bool NodeTile::on_button_release_event(GdkEventButton* event) {
  if (event->button == 1) {
    press();
    return true;
  }
  return Gtk::EventBox::on_button_release_event(event);
}

bool NodeTile::on_key_press_event(GdkEventKey* event) {
  switch (event->keyval) {
  case GDK_KEY_Return:
  case GDK_KEY_KP_Enter:
  case GDK_KEY_space:
    press();
    return true;
  // Keys that do not activate the tile go to the base class, so keyboard navigation such as Tab
  // keeps working.
  default:
    return Gtk::EventBox::on_key_press_event(event);
  }
}

// With no visible window, the tile paints its CSS background and border itself. Coordinates start
// at 0, 0 because GTK moves the origin to the widget before drawing.
bool NodeTile::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto style = get_style_context();
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  style->render_background(cr, 0, 0, width, height);
  style->render_frame(cr, 0, 0, width, height);
  // The base handler is not called, so without this line the row's contents would not appear.
  // Drawing it after the background and before the focus ring keeps both text and ring visible.
  propagate_draw(row_, cr);
  if (has_visible_focus())
    style->render_focus(cr, 1, 1, width - 2, height - 2);
  return true;
}

// The window exists only from here on, so a cursor chosen by an earlier `render` could not be set
// and is applied now.
void NodeTile::on_realize() {
  Gtk::EventBox::on_realize();
  updateCursor();
}

void NodeTile::updateCursor() {
  auto window = get_window();
  if (!window)
    return;
  if (pressable())
    window->set_cursor(Gdk::Cursor::create(get_display(), "pointer"));
  else
    window->set_cursor();
}

} // namespace tovira
