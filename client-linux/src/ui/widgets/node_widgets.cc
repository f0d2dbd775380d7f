/*
 * Draws and updates the small parts of a node row: flag, latency bars, right-aligned text,
 * switchable icons, load indicator and lifetime labels. The setters compare the new value with the
 * stored one and return early when nothing changed, so repeated calls with the same data cost no
 * redraw or layout. Colours come from the theme's named colours, with fixed ones for the states
 * and as fallbacks; they are looked up while drawing or again when the style changes. The texts,
 * limits and country codes come from the shared node rules.
 */
#include "ui/widgets/node_widgets.h"

#include <cmath>

#include <gtkmm/stylecontext.h>

#include "l10n/translations.h"
#include "ui/kit/flag_images.h"
#include "ui/kit/flag_painting.h"
#include "ui/kit/glyph.h"
#include "ui/kit/widget_keys.h"

namespace tovira {

namespace {

constexpr int kBarWidth = 3;
constexpr int kBarGap = 2;
// From left to right, lowest first. The last height must equal kBarsHeight, which is the height
// the widget asks for.
constexpr int kBarHeights[] = {5, 8, 11, 14};
// Four bars and the three gaps between them: 4 * 3 + 3 * 2 = 18 pixels.
constexpr int kBarsWidth = 4 * kBarWidth + 3 * kBarGap;
constexpr int kBarsHeight = 14;

// Called for statuses without a fixed colour of their own; all but usable share the muted role.
const char* roleOfStatus(LatencyStatus status) {
  switch (status) {
  case LatencyStatus::usable:
    return "tovira_primary";
  default:
    return "tovira_on_surface_variant";
  }
}

} // namespace

// Unpacks 0xAARRGGBB into parts from 0 to 1: 0xFF16A34A has red 0x16, which is 22 / 255 or about
// 0.09, and alpha 1.
Gdk::RGBA rgbaOf(theme::Argb argb) {
  Gdk::RGBA color;
  color.set_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                 ((argb >> 24) & 0xFF) / 255.0);
  return color;
}

// Finds a colour defined by name in the style sheets that apply to the widget. The fallback is
// used when no sheet defines the name, for example under a foreign theme.
Gdk::RGBA themeColor(Gtk::Widget& widget, const char* role, const Gdk::RGBA& fallback) {
  Gdk::RGBA color;
  if (widget.get_style_context()->lookup_color(role, color))
    return color;
  return fallback;
}

// The colour of a latency status in the installed theme.
static Gdk::RGBA statusColor(Gtk::Widget& widget, LatencyStatus status) {
  // The same mapping as latencyStatusColor, but reading the theme's named colours instead of a
  // ColorScheme. The two have to stay in step, or the bars and the text of one node would differ
  // in colour.
  switch (status) {
  case LatencyStatus::excellent:
    return rgbaOf(kLatencyGreen);
  case LatencyStatus::slow:
    return rgbaOf(kLatencyOrange);
  case LatencyStatus::verySlow:
  case LatencyStatus::failed:
    return rgbaOf(kLatencyRed);
  default:
    return themeColor(widget, roleOfStatus(status), rgbaOf(0xFF71717A));
  }
}

// ---- RegionFlagIcon ----

RegionFlagIcon::RegionFlagIcon(FlagImages& flags, double width, double height)
    : flags_(flags), width_(width), height_(height) {
  set_size_request(static_cast<int>(std::lround(width_)), static_cast<int>(std::lround(height_)));
  set_valign(Gtk::ALIGN_CENTER);
  // Keeps a parent's show_all from revealing an icon that has no country yet; apply decides when
  // it shows.
  set_no_show_all(true);
  hide();
}

void RegionFlagIcon::setSize(double width, double height) {
  if (width == width_ && height == height_)
    return;
  width_ = width;
  height_ = height;
  set_size_request(static_cast<int>(std::lround(width_)), static_cast<int>(std::lround(height_)));
  queue_draw();
}

void RegionFlagIcon::apply(const std::string& regionLabel, const std::string& countryCode) {
  std::string code = regionFlagCode(regionLabel, countryCode);
  // Compares the code found, not the inputs, so another label in the same country redraws nothing.
  // applied_ lets the first call through even when the code is empty.
  if (applied_ && code == code_)
    return;
  applied_ = true;
  code_ = std::move(code);
  if (code_.empty()) {
    // A hidden icon takes no room in its row, and without its key it cannot be found under the
    // country it showed before.
    setKey(*this, "");
    hide();
    return;
  }
  setKey(*this, "region-flag-" + code_);
  setAccessibleName(*this, code_ + " flag");
  show();
  queue_draw();
}

bool RegionFlagIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  const double x = std::floor((width - width_) / 2);
  const double y = std::floor((height - height_) / 2);
  const int scale = get_scale_factor();
  // The image is requested with the monitor's scale factor and painted below at 1 / scale, so at
  // scale 2 it keeps its full detail instead of being enlarged.
  auto image = flags_.image(code_, flagPixels(width_, scale), flagPixels(height_, scale));
  cr->save();
  roundedRectangle(cr, x, y, width_, height_, 2);
  cr->clip();
  if (image) {
    cr->translate(x, y);
    cr->scale(1.0 / scale, 1.0 / scale);
    cr->set_source(image, 0, 0);
    cr->paint();
  } else {
    // Without an image, a translucent grey fills the same rounded shape, so the row keeps its
    // layout.
    cr->set_source_rgba(0.5, 0.5, 0.5, 0.3);
    cr->paint();
  }
  // Drops the clip and the image scale before the border is drawn; otherwise the clip would cut
  // the border and the scale would thin it.
  cr->restore();
  // Inset by half a pixel, so the one-pixel line covers whole pixels instead of blurring over two.
  roundedRectangle(cr, x + 0.5, y + 0.5, width_ - 1, height_ - 1, 2);
  cr->set_source_rgba(0, 0, 0, 0.14);
  cr->set_line_width(1);
  cr->stroke();
  return true;
}

// ---- LatencyBars ----

LatencyBars::LatencyBars() {
  set_size_request(kBarsWidth, kBarsHeight);
  set_valign(Gtk::ALIGN_CENTER);
}

void LatencyBars::apply(std::int64_t latencyMs, bool available) {
  const LatencyStatus status = latencyStatusFor(available, latencyMs);
  // The bars depend on the status alone, so a new latency within the same status needs no redraw.
  if (applied_ && status == status_)
    return;
  applied_ = true;
  status_ = status;
  queue_draw();
}

bool LatencyBars::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int lit = latencyLitBars(status_);
  // Looked up at every draw, so a theme change needs no stored colours to be updated.
  const Gdk::RGBA on = statusColor(*this, status_);
  const Gdk::RGBA off = themeColor(*this, "tovira_outline_variant",
                                   themeColor(*this, "tovira_on_surface", rgbaOf(0xFFD4D4D8)));
  // Centred on whole pixels, so the bars stay crisp.
  const int left = (get_allocated_width() - kBarsWidth) / 2;
  // In a height of 20 the bottom is (20 + 14) / 2 = 17, and the bars stand on it with the tallest
  // starting at 3.
  const int bottom = (get_allocated_height() + kBarsHeight) / 2;
  for (int i = 0; i < 4; ++i) {
    // Lit bars fill up from the lowest: usable gives 3, so the tallest stays in the off colour.
    const Gdk::RGBA& color = i < lit ? on : off;
    cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
    roundedRectangle(cr, left + i * (kBarWidth + kBarGap), bottom - kBarHeights[i], kBarWidth,
                     kBarHeights[i], 1.5);
    cr->fill();
  }
  return true;
}

// ---- LiveText ----

LiveText::LiveText(std::string widest) : widest_(std::move(widest)) {
  set_valign(Gtk::ALIGN_CENTER);
  // setText and on_draw use the layout without a null check, so it must exist from the start.
  layout_ = create_pango_layout("");
}

int LiveText::widthOf(const std::string& text) const {
  // create_pango_layout is not const in gtkmm, though it leaves the widget's state alone; hence
  // the cast. The separate layout keeps the measuring away from the text on show.
  auto layout = const_cast<LiveText*>(this)->create_pango_layout(text);
  int width = 0, height = 0;
  layout->get_pixel_size(width, height);
  return width;
}

void LiveText::on_style_updated() {
  Gtk::DrawingArea::on_style_updated();
  // The font may have changed, so the layout and both sizes are made anew. This also drops any
  // extra width that an earlier long text had claimed.
  layout_ = create_pango_layout(text_);
  int width = 0, height = 0;
  create_pango_layout(widest_)->get_pixel_size(width, height);
  width_ = std::max(width, widthOf(text_));
  height_ = height;
  queue_resize();
}

void LiveText::setText(const std::string& text) {
  if (text == text_)
    return;
  text_ = text;
  layout_->set_text(text_);
  int width = 0, height = 0;
  layout_->get_pixel_size(width, height);
  // The width grows but does not shrink here, so changing figures do not push the neighbours
  // about. A text that fits the reserved width is merely redrawn, without a new layout of the row.
  if (width > width_) {
    width_ = width;
    queue_resize();
  }
  queue_draw();
}

void LiveText::setColor(const Gdk::RGBA& color) {
  if (color == color_)
    return;
  color_ = color;
  queue_draw();
}

void LiveText::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = width_;
}

void LiveText::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = height_;
}

bool LiveText::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  int width = 0, height = 0;
  layout_->get_pixel_size(width, height);
  // Right-aligned, centred in height.
  cr->move_to(get_allocated_width() - width, (get_allocated_height() - height) / 2);
  // Pango draws with the Cairo source colour, so it has to be set before the layout is shown.
  cr->set_source_rgba(color_.get_red(), color_.get_green(), color_.get_blue(), color_.get_alpha());
  layout_->show_in_cairo_context(cr);
  return true;
}

// ---- IconChoice ----

IconChoice::IconChoice(std::initializer_list<GlyphShape> shapes, int size)
    : size_(size), selected_(*shapes.begin()) {
  // The list must hold at least one shape, since the first is the initial selection. Each entry
  // starts without a widget; showSelected makes it when needed.
  for (GlyphShape shape : shapes)
    glyphs_.emplace_back(shape, nullptr);
  showSelected();
}

// A shape that was not given to the constructor hides all glyphs and shows nothing.
void IconChoice::select(GlyphShape shape) {
  if (shape == selected_)
    return;
  selected_ = shape;
  showSelected();
}

void IconChoice::showSelected() {
  for (auto& [shape, glyph] : glyphs_) {
    const bool shown = shape == selected_;
    // A glyph is created when first selected and then kept hidden, so switching back and forth
    // creates no further widgets.
    if (shown && !glyph) {
      glyph = std::make_unique<Glyph>(shape, size_);
      // Without this, a parent's show_all would bring back the glyphs that are not selected.
      glyph->set_no_show_all(true);
      pack_start(*glyph, Gtk::PACK_SHRINK);
    }
    if (glyph)
      glyph->set_visible(shown);
  }
}

// ---- NodeLoadServerIcon ----

NodeLoadServerIcon::NodeLoadServerIcon(int size) : size_(size) {
  set_size_request(size_, size_);
  set_valign(Gtk::ALIGN_CENTER);
}

void NodeLoadServerIcon::setColor(const Gdk::RGBA& color) {
  if (color == color_)
    return;
  color_ = color;
  queue_draw();
}

bool NodeLoadServerIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Drawn in a 24 × 24 design box scaled to the size.
  cr->translate((get_allocated_width() - size_) / 2.0, (get_allocated_height() - size_) / 2.0);
  // The line width scales along with the shape: at size 12 the factor is 0.5 and a width of 2
  // becomes 1 pixel.
  cr->scale(size_ / 24.0, size_ / 24.0);
  cr->set_source_rgba(color_.get_red(), color_.get_green(), color_.get_blue(), color_.get_alpha());
  cr->set_line_width(2);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  // The two boxes span 4 to 10 and 14 to 20 in height, so the dots and lines below at 7 and 17 run
  // through their middles.
  roundedRectangle(cr, 4, 4, 16, 6, 1.5);
  cr->stroke();
  roundedRectangle(cr, 4, 14, 16, 6, 1.5);
  cr->stroke();
  cr->arc(7, 7, 1, 0, 2 * M_PI);
  cr->fill();
  cr->arc(7, 17, 1, 0, 2 * M_PI);
  cr->fill();
  cr->move_to(11, 7);
  cr->line_to(17, 7);
  cr->move_to(11, 17);
  cr->line_to(17, 17);
  cr->stroke();
  return true;
}

// ---- NodeLoadIndicator ----

NodeLoadIndicator::NodeLoadIndicator() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4) {
  get_style_context()->add_class("node-load");
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(text_, Gtk::PACK_SHRINK);
  text_.get_style_context()->add_class("node-load-text");
  show_all();
  // Icon and text hold plain colour values that a style sheet cannot reach, so a theme change has
  // to set them again.
  signal_style_updated().connect([this] { recolor(); });
}

void NodeLoadIndicator::apply(const std::string& nodeId, const std::string& language,
                              std::int64_t loadPercent) {
  if (applied_ && nodeId == nodeId_ && language == language_ && loadPercent == load_)
    return;
  // Worked out before language_ and applied_ are overwritten. The first call sets the tooltip even
  // when the language equals the initial one.
  const bool relabel = !applied_ || language != language_;
  applied_ = true;
  if (nodeId != nodeId_) {
    nodeId_ = nodeId;
    setKey(*this, "node-load-" + nodeId_);
  }
  language_ = language;
  load_ = loadPercent;
  if (relabel)
    set_tooltip_text(t(language_, "Load"));
  text_.setText(nodeLoadText(load_));
  // Must follow the assignment of load_, which recolor reads.
  recolor();
}

// Uses the limits of nodeLoadColor: up to 25, 50 and 75 inclusive, then red. Setting an unchanged
// colour is ignored by both parts, so calling this too often does no harm.
void NodeLoadIndicator::recolor() {
  Gdk::RGBA color;
  if (load_ < 0)
    color = themeColor(*this, "tovira_on_surface_variant", rgbaOf(0xFF71717A));
  else if (load_ <= 25)
    color = rgbaOf(kLatencyGreen);
  else if (load_ <= 50)
    color = themeColor(*this, "tovira_primary", rgbaOf(0xFF2563EB));
  else if (load_ <= 75)
    color = rgbaOf(kLoadAmber);
  else
    color = rgbaOf(kLatencyRed);
  icon_.setColor(color);
  text_.setColor(color);
}

// ---- PrivateNodeLifetime ----

PrivateNodeLifetime::PrivateNodeLifetime() {
  // The flow box serves to wrap the labels on narrow rows. Selection and focus are off so that it
  // acts as plain text and Tab does not stop in it.
  set_selection_mode(Gtk::SELECTION_NONE);
  set_column_spacing(10);
  set_row_spacing(4);
  set_homogeneous(false);
  set_max_children_per_line(3);
  set_can_focus(false);
  get_style_context()->add_class("private-node-lifetime");
  for (Gtk::Label* label : {&created_, &remaining_, &soon_}) {
    label->set_xalign(0);
    // A flow box wraps an added label in a child of its own. That wrapper is what get_parent
    // returns here and in the methods below.
    add(*label);
    label->get_parent()->set_can_focus(false);
    // Which of the three shows is decided here, not by a caller's show_all.
    label->get_parent()->set_no_show_all(true);
    label->show();
  }
  soon_.get_style_context()->add_class("expires-soon");
}

void PrivateNodeLifetime::apply(const NodeInfo& node, const std::string& language,
                                const base::DateTime& now) {
  PrivateNodeLifetimeInfo info = privateNodeLifetimeAt(node, now);
  const std::string key = "private-node-lifetime-" + node.id;
  // Done before the early return: a row reused for another node with the same day counts would
  // otherwise keep the old node's key.
  if (keyOf(*this) != key)
    setKey(*this, key);
  // Compares the computed days, not the time, so calls within the same day change nothing. The
  // texts move on when a caller applies again with a later time; no timer runs here.
  if (applied_ && info == info_ && language == language_)
    return;
  applied_ = true;
  info_ = info;
  language_ = language;
  auto show = [](Gtk::Label& label, const std::optional<std::string>& text) {
    // Hides the wrapper and not just the label, since an empty visible wrapper would still take a
    // place and its spacing.
    label.get_parent()->set_visible(text.has_value());
    if (text)
      label.set_text(*text);
  };
  // Tests whether a count is present, not its value, so a node created today still reads 0 days.
  // For nodes that are not private all three labels are hidden.
  show(created_, info_.createdDays ? std::optional(t(language_, "Created: {days} days",
                                                     {{"days", *info_.createdDays}}))
                                   : std::nullopt);
  show(remaining_, info_.remainingDays ? std::optional(t(language_, "Days remaining: {days}",
                                                         {{"days", *info_.remainingDays}}))
                                       : std::nullopt);
  show(soon_, info_.expiresSoon ? std::optional(t(language_, "Expires soon")) : std::nullopt);
}

std::vector<std::string> PrivateNodeLifetime::texts() const {
  std::vector<std::string> texts;
  for (const Gtk::Label* label : {&created_, &remaining_, &soon_})
    if (label->get_parent()->get_visible())
      texts.push_back(label->get_text());
  return texts;
}

} // namespace tovira
