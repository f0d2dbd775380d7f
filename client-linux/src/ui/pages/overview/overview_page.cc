/*
 * Builds the overview page and keeps its widgets in step with one record. OverviewPage::apply
 * stores the callbacks, stops if the record is unchanged, and otherwise hands each part its share:
 * banner, hero, queued-plan notice, node card, figure cards and announcement. User actions travel
 * the other way, through forwarders that look up the page's current callbacks when they run. The
 * hero paints the traffic chart beneath its own content, and its two menus show their panels in
 * the window's root overlay. The node card and figure grid belong to the page and move between a
 * wide and a narrow layout, so they must leave the old layout before it is destroyed.
 */
#include "ui/pages/overview/overview_page.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <glibmm/markup.h>
#include <gtkmm/grid.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stylecontext.h>

#include "base/text.h"
#include "l10n/translations.h"
#include "ui/kit/root_overlay.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/pages/overview/overview_figures.h"
#include "ui/widgets/node_visuals.h"
#include "ui/widgets/node_widgets.h"
#include "ui/widgets/subscription_banners.h"
#include "ui/widgets/subscription_texts.h"

namespace tovira {

namespace {

// The first green colours the chart: its upload line, and its download line while connected. The
// other two are the accent of the power button and the hero's status text, chosen by whether the
// surface is light or dark.
constexpr theme::Argb kStateGreen = 0xFF16A34A;
constexpr theme::Argb kConnectedLight = 0xFF34C759;
constexpr theme::Argb kConnectedDark = 0xFF30D158;

void setClass(Gtk::Widget& widget, const char* name, bool on) {
  if (on)
    widget.get_style_context()->add_class(name);
  else
    widget.get_style_context()->remove_class(name);
}

// The colour's own alpha is multiplied by the opacity, so a translucent colour gets fainter still:
// alpha 0x80 at opacity 0.5 reaches Cairo as about 0.25.
void setSource(const Cairo::RefPtr<Cairo::Context>& cr, theme::Argb argb, double opacity = 1) {
  cr->set_source_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                      (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0 * opacity);
}

// Packs channels of 0 to 1 into one ARGB number, rounding to the nearest step: 0.5 becomes 128.
// This lets theme colours be mixed with the constants above.
theme::Argb argbOf(const Gdk::RGBA& rgba) {
  auto channel = [](double v) { return static_cast<theme::Argb>(std::lround(v * 255.0)) & 0xFF; };
  return channel(rgba.get_alpha()) << 24 | channel(rgba.get_red()) << 16 |
         channel(rgba.get_green()) << 8 | channel(rgba.get_blue());
}

// `color` at `opacity` over `below`, opaque.
theme::Argb over(theme::Argb color, double opacity, theme::Argb below) {
  // The colour's alpha and the opacity together give its share of the mix. With alpha 0x1F and
  // opacity 1 the share is 31/255, about 12 percent, and the colour below supplies the rest; the
  // alpha of the colour below is ignored.
  const double alpha = ((color >> 24) & 0xFF) / 255.0 * opacity;
  auto mix = [&](int shift) {
    const double a = (color >> shift) & 0xFF, b = (below >> shift) & 0xFF;
    return static_cast<theme::Argb>(std::lround(a * alpha + b * (1 - alpha))) << shift;
  };
  return 0xFF000000u | mix(16) | mix(8) | mix(0);
}

// Scales the alpha and keeps the colour channels: 0xFF at 0.20 becomes 51, or 0x33. The opacity
// has to stay within 0 to 1, or the result no longer fits the top byte.
theme::Argb withOpacity(theme::Argb color, double opacity) {
  return (static_cast<theme::Argb>(std::lround(((color >> 24) & 0xFF) * opacity)) << 24) |
         (color & 0x00FFFFFF);
}

// Judged from the surface colour in use, not from a setting: the mean of its three channels must
// be below one half. A strongly tinted surface is therefore classed by its average.
bool widgetIsDark(Gtk::Widget& widget) {
  const Gdk::RGBA surface = themeColor(widget, "tovira_surface", rgbaOf(0xFFFFFFFF));
  return (surface.get_red() + surface.get_green() + surface.get_blue()) / 3 < 0.5;
}

// Returns a translation key, which callers pass through t(). The switch has no default, so
// compilers that warn about unhandled enumerators point out a new mode; the return after it serves
// values outside the enumeration.
const char* modeLabelKey(ProxyMode mode) {
  switch (mode) {
  case ProxyMode::rule:
    return "Smart Rules";
  case ProxyMode::global:
    return "Global Proxy";
  case ProxyMode::tunnel:
    return "Full Traffic (TUN)";
  }
  return "Smart Rules";
}

// The three scene lookups have to be extended together: the menu uses the label and icon on its
// trigger, and the description as well on its options.
const char* sceneLabelKey(ProtocolScene scene) {
  switch (scene) {
  case ProtocolScene::automatic:
    return "Automatic";
  case ProtocolScene::dedicated:
    return "Dedicated";
  case ProtocolScene::game:
    return "Game";
  }
  return "Automatic";
}

const char* sceneDescriptionKey(ProtocolScene scene) {
  switch (scene) {
  case ProtocolScene::automatic:
    return "Automatic scene description";
  case ProtocolScene::dedicated:
    return "Dedicated scene description";
  case ProtocolScene::game:
    return "Game scene description";
  }
  return "Automatic scene description";
}

const char* sceneIcon(ProtocolScene scene) {
  switch (scene) {
  case ProtocolScene::automatic:
    return "starred-symbolic";
  case ProtocolScene::dedicated:
    return "mark-location-symbolic";
  case ProtocolScene::game:
    return "input-gaming-symbolic";
  }
  return "starred-symbolic";
}

// The label is managed, so the container it is packed into takes over its lifetime; a caller must
// pack it somewhere. A null class leaves the default style.
Gtk::Label* label(const std::string& text, const char* cssClass) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  if (cssClass)
    l->get_style_context()->add_class(cssClass);
  return l;
}

// Invoking an empty std::function throws, so callbacks that may be unset go through this test.
void call(const std::function<void()>& callback) {
  if (callback)
    callback();
}

// Stands in for an unset callback that must return a task: the menus await a result, and false
// tells them that nothing was switched, so their panel stays open.
base::Task<bool> notApplied() {
  co_return false;
}

void setRole(Gtk::Widget& widget, AtkRole role) {
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(widget.gobj())))
    atk_object_set_role(accessible, role);
}

// A row of two children sharing the width in a ratio, with a gap; the children get the row's
// height (the taller of their heights for their widths).
class WeightedRow : public Gtk::Container {
public:
  // Holds references only. Both widgets must be without a parent when the row is made, and must
  // outlive it.
  WeightedRow(Gtk::Widget& first, Gtk::Widget& second, int firstWeight, int secondWeight, int gap)
      : first_(first), second_(second), a_(firstWeight), b_(secondWeight), gap_(gap) {
    // The row has no GDK window of its own; it must say so before it is realized, and its children
    // draw into the window of an ancestor.
    set_has_window(false);
    first_.set_parent(*this);
    second_.set_parent(*this);
  }
  ~WeightedRow() override {
    // Its children belong to the page: they are let go, never destroyed with the row.
    released_ = true;
    first_.unparent();
    second_.unparent();
  }

protected:
  // The children's text may wrap, so the row's height depends on the width it is given.
  Gtk::SizeRequestMode get_request_mode_vfunc() const override {
    return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
  }
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    int m1 = 0, n1 = 0, m2 = 0, n2 = 0;
    first_.get_preferred_width(m1, n1);
    second_.get_preferred_width(m2, n2);
    minimum = m1 + m2 + gap_;
    natural = n1 + n2 + gap_;
  }
  // Each child is measured at the share that allocation will give it later; measuring at the full
  // width would report too little height for wrapped text. The taller child decides.
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override {
    const auto [w1, w2] = split(width);
    int m1 = 0, n1 = 0, m2 = 0, n2 = 0;
    first_.get_preferred_height_for_width(w1, m1, n1);
    second_.get_preferred_height_for_width(w2, m2, n2);
    minimum = std::max(m1, m2);
    natural = std::max(n1, n2);
  }
  // With no width given, the answer is the height at the row's natural width.
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    int m = 0, n = 0;
    get_preferred_width_vfunc(m, n);
    get_preferred_height_for_width_vfunc(n, minimum, natural);
  }
  void get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const override {
    get_preferred_width_vfunc(minimum, natural);
  }
  void on_size_allocate(Gtk::Allocation& allocation) override {
    set_allocation(allocation);
    const auto [w1, w2] = split(allocation.get_width());
    // The allocated height is raised to the children's minimum at this width, so neither is laid
    // out shorter than it needs. Both then get that same height, which keeps their lower edges
    // level.
    int m = 0, n = 0;
    get_preferred_height_for_width_vfunc(allocation.get_width(), m, n);
    const int height = std::max(allocation.get_height(), m);
    Gtk::Allocation a(allocation.get_x(), allocation.get_y(), w1, height);
    Gtk::Allocation b(allocation.get_x() + w1 + gap_, allocation.get_y(), w2, height);
    first_.size_allocate(a);
    second_.size_allocate(b);
  }
  // GTK reaches the children of a container through this walk, for drawing and showing among
  // others. Once the destructor has begun, the walk visits nothing, so tearing down the row cannot
  // reach widgets that the page still owns.
  void forall_vfunc(gboolean, GtkCallback callback, gpointer data) override {
    if (released_)
      return;
    callback(first_.gobj(), data);
    callback(second_.gobj(), data);
  }
  // Removing a child through the container interface does nothing here; the children leave only in
  // the destructor. OverviewPage::releaseDashboard depends on that.
  void on_remove(Gtk::Widget*) override {}

private:
  // The second width is what remains after the first, so rounding loses no pixel: width 258 with
  // gap 18 leaves 240, and weights 138 and 100 give 139 and 101. A width smaller than the gap
  // gives 0 and 0.
  std::pair<int, int> split(int width) const {
    const int free = std::max(0, width - gap_);
    const int w1 = free * a_ / (a_ + b_);
    return {w1, free - w1};
  }
  Gtk::Widget& first_;
  Gtk::Widget& second_;
  int a_, b_, gap_;
  bool released_ = false;
};

} // namespace

// --- chart ---

OverviewTrafficChart::OverviewTrafficChart() {
  // This widget holds a place in the tree, a key and an accessible description; its pixels come
  // from paint, which the hero calls.
  setKey(*this, "mono-traffic-chart");
  set_has_window(false);
  set_can_focus(false);
}

// Returns whether anything changed. The first call counts as a change even when its arguments
// equal the initial members.
bool OverviewTrafficChart::apply(TrafficPointList points, Colors colors) {
  if (applied_ && points == points_ && colors == colors_)
    return false;
  // Has to be worked out before points_ is overwritten. A change of colours alone then repaints
  // without rewriting the description.
  const bool pointsChanged = !applied_ || points != points_;
  applied_ = true;
  points_ = std::move(points);
  colors_ = colors;
  if (pointsChanged)
    describe();
  // This widget's own draw handler paints nothing, so the area of its parent is marked dirty,
  // which brings the hero's on_draw round again.
  if (Gtk::Widget* parent = get_parent())
    parent->queue_draw();
  return true;
}

// Gives assistive technology a summary of the curve, such as "60 samples, peak download 1.50 MB/s,
// peak upload --". It reads points_, so apply stores the new list before calling it.
void OverviewTrafficChart::describe() {
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj()));
  if (!accessible)
    return;
  const std::vector<TrafficPoint>* points = points_.get();
  if (!points || points->empty()) {
    atk_object_set_description(accessible, "");
    return;
  }
  // Peaks start at 0, which formatBytesPerSecond prints as "--", so a direction without traffic
  // reads as no figure.
  std::int64_t down = 0, up = 0;
  for (const TrafficPoint& p : *points) {
    down = std::max(down, p.down);
    up = std::max(up, p.up);
  }
  // Figures and units only, as the power button's state: the catalogue has no wording for it.
  const std::string text = std::to_string(points->size()) + " samples, peak download " +
                           formatBytesPerSecond(down) + ", peak upload " + formatBytesPerSecond(up);
  atk_object_set_description(accessible, text.c_str());
}

bool OverviewTrafficChart::on_draw(const Cairo::RefPtr<Cairo::Context>&) {
  // The hero paints the chart under its content (see HeroStatusCard::on_draw).
  return false;
}

// Draws into a w by h area at the context's origin and leaves the context as it found it. The hero
// calls this after its background and before its children, so the curve lies between them.
void OverviewTrafficChart::paint(const Cairo::RefPtr<Cairo::Context>& cr, double w,
                                 double h) const {
  cr->save();
  cr->rectangle(0, 0, w, h);
  cr->clip();
  // The clip is set before the shift, so it stays on the card while the curve moves down by 16
  // percent. At a height of 162 that is about 26 pixels, and whatever falls below the edge is cut
  // off.
  cr->translate(0, 0.16 * h);
  const std::vector<TrafficPoint>* points = points_.get();
  if (points && !points->empty()) {
    const std::size_t n = points->size();
    // Both directions share one scale, so their heights can be compared. Starting at 1 keeps the
    // division below defined when all samples are zero.
    std::int64_t max = 1;
    for (const TrafficPoint& p : *points)
      max = std::max({max, p.down, p.up});
    std::vector<TrafficPointF> series(n);
    auto build = [&](bool down) {
      for (std::size_t i = 0; i < n; ++i) {
        const double value = static_cast<double>(down ? (*points)[i].down : (*points)[i].up);
        // The newest x lies at the right edge, and a single sample goes there too, which avoids
        // dividing by n - 1 = 0. Vertically 5 pixels stay free at either end: at height 162 a zero
        // lands at 157 and the maximum at 5, before the shift.
        series[i] = {n == 1 ? w : w * static_cast<double>(i) / static_cast<double>(n - 1),
                     h - value / static_cast<double>(max) * (h - 10) - 5};
      }
      cr->begin_new_path();
      // The segments carry no start point, so the path has to begin at the first sample. With one
      // sample there are no segments and this is the whole curve.
      cr->move_to(series[0].x, series[0].y);
      for (const auto& s : smoothTrafficBezierSegments(series))
        cr->curve_to(s.control1.x, s.control1.y, s.control2.x, s.control2.y, s.end.x, s.end.y);
    };
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    // The bare curve is copied before the two bottom corners are added. The filled area needs
    // those corners, while the outline must follow the curve alone and not the card's edges.
    build(true);
    // cairomm hands the copied path over to the caller.
    const std::unique_ptr<Cairo::Path> download(cr->copy_path());
    cr->line_to(w, h);
    cr->line_to(0, h);
    cr->close_path();
    setSource(cr, colors_.fill);
    cr->fill();
    // Filling consumed the current path, so the saved curve is put back for the stroke.
    cr->append_path(*download);
    setSource(cr, colors_.download);
    cr->set_line_width(2.4);
    cr->stroke();
    // Upload comes second and thus lies over the download's fill and line; it is thinner and has
    // no fill, which keeps both readable where they cross.
    build(false);
    setSource(cr, colors_.upload);
    cr->set_line_width(2.0);
    cr->stroke();
  }
  cr->restore();
  // The counter goes up on each call, also when there are no points to draw. The cast is needed
  // because paint is const.
  const_cast<OverviewTrafficChart*>(this)->paints_++;
}

// --- power toggle ---

PowerToggle::PowerToggle(base::Clock& clock)
    : animation_(
          *this, 160,
          [this](double progress) {
            // Scale and lift follow the same eased progress from the values captured by retarget,
            // so growing and rising stay in step.
            const double eased = easeOutCubic(progress);
            scale_ = from_ + (to_ - from_) * eased;
            lift_ = liftFrom_ + (liftTo_ - liftFrom_) * eased;
            queue_draw();
          },
          clock) {
  get_style_context()->add_class("power-toggle");
  setKey(*this, "mono-power-toggle");
  // A screen reader hears the state from the start: a page made again while disconnected gets
  // an apply equal to the initial state, which changes nothing.
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj())))
    atk_object_set_description(accessible, "disconnected");
  set_size_request(118, 118);
  set_valign(Gtk::ALIGN_CENTER);
  set_relief(Gtk::RELIEF_NONE);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK |
             Gdk::BUTTON_RELEASE_MASK);
  // The handler returns false so that GTK's own button handling still sees the event and can
  // produce a click; the press and release handlers do the same.
  signal_enter_notify_event().connect([this](GdkEventCrossing*) {
    setHovered(true);
    return false;
  });
  // Leaving also ends the pressed look, since the pointer may be dragged off the button before it
  // is released.
  signal_leave_notify_event().connect([this](GdkEventCrossing*) {
    setHovered(false);
    setPressed(false);
    return false;
  });
  // Connected to run before the default handler: a GTK button's own press handler reports the
  // event as handled, and a handler placed after it would not be called. The release handler below
  // is placed likewise.
  signal_button_press_event().connect(
      [this](GdkEventButton*) {
        setPressed(true);
        return false;
      },
      false);
  signal_button_release_event().connect(
      [this](GdkEventButton*) {
        setPressed(false);
        return false;
      },
      false);
  // The button stays sensitive while disabled, so GTK still emits clicks; this test is what stops
  // them from acting.
  signal_clicked().connect([this] {
    if (enabled_ && onToggle_)
      onToggle_();
  });
}

// The callback is replaced even when the visible state is the same, so a click never runs an
// outdated one. The early return then avoids needless redraws.
void PowerToggle::apply(bool connected, bool enabled, bool dark, std::function<void()> onToggle) {
  onToggle_ = std::move(onToggle);
  if (connected == connected_ && enabled == enabled_ && dark == dark_)
    return;
  connected_ = connected;
  dark_ = dark;
  if (enabled != enabled_) {
    enabled_ = enabled;
    // Disabled: no action, but it keeps the keyboard focus it may have.
    set_opacity(enabled ? 1.0 : 0.88);
    // There is a GDK window only once the widget is realized; before that the cursor change is
    // skipped.
    if (auto window = get_window())
      window->set_cursor(Gdk::Cursor::create(get_display(), enabled ? "pointer" : "not-allowed"));
    // While disabled, setHovered and setPressed ignore events, so old flags would otherwise
    // survive and show again on enabling. After enabling, the hover look returns only when the
    // pointer next enters the button.
    if (!enabled) {
      hovered_ = pressed_ = false;
    }
    retarget();
  }
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj())))
    atk_object_set_description(accessible, connected ? "connected" : "disconnected");
  queue_draw();
}

// Pressed outranks hovered, so a press shrinks a button that had grown under the pointer. A
// disabled button rests at its plain size.
double PowerToggle::target() const {
  if (!enabled_)
    return 1.0;
  if (pressed_)
    return 0.98;
  return hovered_ ? 1.04 : 1.0;
}

// Starts from the scale and lift shown at this moment, not from the old target, so reversing
// halfway causes no jump. The four end values must be set before the animation starts, because its
// callback reads them.
void PowerToggle::retarget() {
  from_ = scale_;
  to_ = target();
  liftFrom_ = lift_;
  liftTo_ = enabled_ && hovered_ && !pressed_ ? 1.0 : 0.0;
  animation_.start();
}

// Events that bring no change are dropped, as restarting the animation for them would replay the
// easing from the present position.
void PowerToggle::setHovered(bool hovered) {
  if (!enabled_ || hovered == hovered_)
    return;
  hovered_ = hovered;
  retarget();
}

void PowerToggle::setPressed(bool pressed) {
  if (!enabled_ || pressed == pressed_)
    return;
  pressed_ = pressed;
  retarget();
}

bool PowerToggle::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  // The theme's primary colour is the accent while disconnected, and the focus ring uses it in
  // both states.
  const theme::Argb primary = argbOf(themeColor(*this, "tovira_primary", rgbaOf(0xFF2563EB)));
  const theme::Argb accent = connected_ ? (dark_ ? kConnectedDark : kConnectedLight) : primary;
  cr->save();
  // The origin moves to the centre before scaling, so the button grows evenly round its middle. A
  // lift of 1 raises it by 1.5 percent of its height, about 1.8 pixels at 118.
  cr->translate(w / 2, h / 2 - lift_ * 0.015 * h);
  cr->scale(scale_, scale_);
  // The ring: a soft shadow, the tinted fill and its border.
  setSource(cr, accent, 0.18 * 0.35);
  cr->arc(0, 10 * 0.5, 56 + 6, 0, 2 * M_PI);
  cr->fill();
  setSource(cr, accent, dark_ ? 0.14 : 0.12);
  cr->arc(0, 0, 56, 0, 2 * M_PI);
  // The circle's path is kept so that the border can stroke the same outline.
  cr->fill_preserve();
  setSource(cr, accent, 0.24);
  cr->set_line_width(2);
  cr->stroke();
  // The core with the power symbol.
  setSource(cr, accent, 0.30 * 0.5);
  cr->arc(0, 8 * 0.5, 43 + 3, 0, 2 * M_PI);
  cr->fill();
  setSource(cr, accent);
  cr->arc(0, 0, 43, 0, 2 * M_PI);
  cr->fill();
  cr->set_source_rgb(1, 1, 1);
  cr->set_line_width(4);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  // The angles leave a gap of 1.5 radians at the top of the circle, since Cairo's y axis points
  // down and -pi/2 is up. The vertical line drawn next passes through that gap and completes the
  // symbol.
  cr->arc(0, 2, 14, -M_PI / 2 + 0.75, 3 * M_PI / 2 - 0.75);
  cr->stroke();
  cr->move_to(0, -17);
  cr->line_to(0, -2);
  cr->stroke();
  // Restored before the focus ring, which therefore neither scales nor rises with the button. Its
  // radius of 58 plus half the line width is 59, exactly half of the requested 118.
  cr->restore();
  if (has_visible_focus()) {
    setSource(cr, primary, 0.6);
    cr->set_line_width(2);
    cr->arc(w / 2, h / 2, 58, 0, 2 * M_PI);
    cr->stroke();
  }
  // True ends the draw here, so the stock button look and its child are not painted on top.
  return true;
}

// --- menu trigger ---

MenuTrigger::MenuTrigger(const std::string& key, int minimumWidth) {
  get_style_context()->add_class("menu-trigger");
  setKey(*this, key);
  set_size_request(minimumWidth, 38);
  spinner_.set_size_request(14, 14);
  // Keeps a show_all on an ancestor from revealing the idle spinner; apply alone decides when it
  // shows.
  spinner_.set_no_show_all(true);
  icon_.set_pixel_size(16);
  arrow_.set_pixel_size(14);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  row_.pack_start(spinner_, false, false);
  row_.pack_start(icon_, false, false);
  // The label takes the spare width, which pushes the arrow to the end, and it is shortened with
  // an ellipsis when the text is too long.
  row_.pack_start(label_, true, true);
  row_.pack_start(arrow_, false, false);
  add(row_);
  useHandCursor(*this);
}

// Shows the state it is given and stores nothing; the menu that owns the trigger calls it again
// after each change of its open or pending flag.
void MenuTrigger::apply(const std::string& icon, const std::string& text, bool open, bool pending,
                        bool enabled) {
  if (pending) {
    spinner_.show();
    spinner_.start();
  } else {
    spinner_.stop();
    spinner_.hide();
  }
  // The spinner takes the icon's place while a choice is pending, so the two are not shown
  // together.
  icon_.set_visible(!icon.empty() && !pending);
  if (!icon.empty())
    icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  label_.set_text(text);
  arrow_.set_from_icon_name(open ? "pan-up-symbolic" : "pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  // Insensitive while pending, so the menu cannot be opened or closed from here until the running
  // choice has settled.
  set_sensitive(enabled && !pending);
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj()))) {
    atk_object_set_description(accessible, text.c_str());
    // The expanded state follows the menu.
    atk_object_notify_state_change(accessible, ATK_STATE_EXPANDED, open);
  }
}

// --- the hero's menus ---

template <class Choice>
OverviewChoiceMenu<Choice>::OverviewChoiceMenu(const std::string& triggerKey, int triggerWidth,
                                               Look look)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), look_(std::move(look)),
      trigger_(triggerKey, triggerWidth) {
  pack_start(trigger_, false, false);
  // The trigger works as a switch: a second click closes the panel. The flags are read at the
  // click, so they need no reconnecting when they change.
  trigger_.signal_clicked().connect([this] {
    if (!enabled_ || pending_)
      return;
    if (open_)
      dismiss();
    else
      openPanel();
  });
  // The panel is owned by the menu but not packed into it. It appears in the root overlay while
  // open and is kept for the next opening.
  panel_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, look_.panelSpacing);
  panel_->get_style_context()->add_class("menu-panel");
  setKey(*panel_, look_.panelKey);
  panel_->add_events(Gdk::KEY_PRESS_MASK);
  // Escape is consumed here so that it does not also act on something further up; other keys pass
  // on, which keeps arrow and Tab navigation working.
  panel_->signal_key_press_event().connect([this](GdkEventKey* event) {
    if (event->keyval == GDK_KEY_Escape) {
      dismiss();
      return true;
    }
    return false;
  });
  // When the menu leaves the screen, for example on a page change, its panel must not stay behind
  // in the overlay. The flag is cleared first, so a dismissal arriving during the close returns at
  // once. Unlike dismiss, this does not move the focus to a trigger that is no longer shown.
  signal_unmap().connect([this] {
    if (open_) {
      open_ = false;
      if (RootOverlay* root = RootOverlay::of(*this))
        root->closePanel();
    }
  });
}

// A choice may still be awaited when the menu goes. The shared flag tells the suspended select not
// to touch the members once it resumes.
template <class Choice> OverviewChoiceMenu<Choice>::~OverviewChoiceMenu() {
  *alive_ = false;
  // The panel dies with this object, so the overlay has to let go of it first.
  if (open_)
    if (RootOverlay* root = RootOverlay::of(*this))
      root->closePanel();
}

template <class Choice>
void OverviewChoiceMenu<Choice>::applyChoice(const std::string& language, Choice current,
                                             bool enabled,
                                             std::function<base::Task<bool>(Choice)> onSelected) {
  // Stored on every call, and choose reads it later through select, so a new callback needs no
  // rebuilt options.
  onSelected_ = std::move(onSelected);
  // Compared before the members are overwritten. The test for an empty list makes the first call
  // build the options even if it brings the initial language and choice. A change of enabled alone
  // rebuilds nothing, because choose tests that flag itself.
  const bool changed = language != language_ || current != current_ || options_.empty();
  language_ = language;
  current_ = current;
  enabled_ = enabled;
  showTrigger();
  if (changed)
    rebuildOptions();
}

template <class Choice> void OverviewChoiceMenu<Choice>::showTrigger() {
  // While pending, the trigger shows the waiting text in place of the current choice; the choice
  // itself changes only when applyChoice brings a new one.
  trigger_.apply(triggerIcon(current_),
                 pending_ ? t(language_, look_.pendingKey) : t(language_, labelKey(current_)),
                 open_, pending_, enabled_);
}

template <class Choice> void OverviewChoiceMenu<Choice>::rebuildOptions() {
  // The option buttons are managed, so removing them from the panel destroys them. The pointers in
  // options_ are stale from then on and are cleared before anything can use them.
  for (Gtk::Widget* child : panel_->get_children())
    panel_->remove(*child);
  options_.clear();
  // Options are added in the order of look_.order, so index i means the same choice in both lists;
  // openPanel relies on that when it picks the focus.
  for (Choice choice : look_.order) {
    Gtk::Button* option = buildOption(choice);
    option->signal_clicked().connect([this, choice] { this->choose(choice); });
    useHandCursor(*option);
    panel_->pack_start(*option, false, false);
    options_.push_back(option);
  }
  panel_->show_all();
}

template <class Choice> void OverviewChoiceMenu<Choice>::openPanel() {
  if (open_)
    return;
  // Without a root overlay there is nowhere to show the panel, and the menu stays closed.
  RootOverlay* root = RootOverlay::of(*this);
  if (!root)
    return;
  // Has to come before placePanel: hidden widgets report no size, and the position is worked out
  // from the measured panel.
  panel_->show_all();
  const auto [x, y] = placePanel(*root);
  open_ = true;
  // The overlay is given a way to ask for dismissal, so a close started there also resets the open
  // flag, the arrow and the focus.
  root->showPanel(*panel_, x, y, [this] { dismiss(); });
  showTrigger();
  // The first option that is not the current choice takes the focus.
  for (std::size_t i = 0; i < options_.size(); ++i)
    if (look_.order[i] != current_) {
      options_[i]->grab_focus();
      break;
    }
}

// Does nothing when already closed, so it can be reached from several places. The flag drops
// before the overlay is told, which stops a nested call from running the close twice. The focus
// goes back to the trigger so that keyboard users keep their place.
template <class Choice> void OverviewChoiceMenu<Choice>::dismiss() {
  if (!open_)
    return;
  open_ = false;
  if (RootOverlay* root = RootOverlay::of(*this))
    root->closePanel();
  showTrigger();
  trigger_.grab_focus();
}

// Picking the option that is already current starts no task and leaves the panel open.
template <class Choice> void OverviewChoiceMenu<Choice>::choose(Choice choice) {
  // Asked at each press: an option drawn before a change of the pending state still obeys it.
  if (!enabled_ || pending_ || choice == current_)
    return;
  base::detach(select(choice), look_.what);
}

template <class Choice> base::Task<void> OverviewChoiceMenu<Choice>::select(Choice choice) {
  // This copy lives in the coroutine's frame, so it can still be read after the menu itself is
  // gone.
  std::shared_ptr<bool> alive = alive_;
  // Set before the callback runs, so a second press is refused by choose from this point on.
  pending_ = true;
  if (look_.markPanelPending)
    setClass(*panel_, "pending", true);
  showTrigger();
  // Stays false when no callback is set; the panel then remains open as it does after a refused
  // switch.
  bool applied = false;
  if (onSelected_) {
    base::Task<bool> result = onSelected_(choice);
    applied = co_await result;
  }
  // The menu may have been destroyed during the wait. Nothing of this object may be read or
  // written before this test.
  if (!*alive)
    co_return;
  pending_ = false;
  if (look_.markPanelPending)
    setClass(*panel_, "pending", false);
  showTrigger();
  // The panel closes only on success. After a failed switch it stays open with its options usable
  // again, and the trigger shows the unchanged choice.
  if (applied)
    dismiss();
}

// The member functions are defined in this source file, so the instances must be created here for
// other sources to link against. A menu over another type needs its own line.
template class OverviewChoiceMenu<ProxyMode>;
template class OverviewChoiceMenu<ProtocolScene>;

// --- proxy mode menu ---

ProxyModeMenu::ProxyModeMenu()
    : OverviewChoiceMenu("overview-mode-trigger", 190,
                         Look{.panelKey = "proxy-mode-panel",
                              .panelSpacing = 7,
                              .order = {ProxyMode::rule, ProxyMode::global, ProxyMode::tunnel},
                              .pendingKey = "Switching mode...",
                              .markPanelPending = true,
                              .what = "Proxy mode menu"}) {}

// The rules callback is a member that the link handler reads on activation, so replacing it works
// without building the cards again.
void ProxyModeMenu::apply(const std::string& language, ProxyMode current, bool enabled,
                          std::function<base::Task<bool>(ProxyMode)> onSelected,
                          std::function<void()> onOpenCustomRules) {
  onOpenCustomRules_ = std::move(onOpenCustomRules);
  applyChoice(language, current, enabled, std::move(onSelected));
  setAccessibleName(trigger(), t(language_, "Proxy mode"));
}

std::string ProxyModeMenu::triggerIcon(ProxyMode) const {
  return "";
}

const char* ProxyModeMenu::labelKey(ProxyMode mode) const {
  return modeLabelKey(mode);
}

// Builds one card for the present language and choice. The result is fixed from then on;
// applyChoice rebuilds the cards when either of the two changes.
Gtk::Button* ProxyModeMenu::buildOption(ProxyMode mode) {
  auto* card = Gtk::manage(new Gtk::Button());
  card->get_style_context()->add_class("menu-card");
  setClass(*card, "current", mode == current_);
  setKey(*card, "overview-mode-option-" + std::string(name(mode)));
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  auto* radio = Gtk::manage(new Gtk::Image());
  radio->set_from_icon_name(mode == current_ ? "emblem-ok-symbolic" : "radio-symbolic",
                            Gtk::ICON_SIZE_BUTTON);
  radio->set_valign(Gtk::ALIGN_START);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  const std::string title = t(language_, modeLabelKey(mode));
  column->pack_start(*label(title, "menu-card-title"), false, false);
  if (mode == ProxyMode::rule) {
    // "Based on <Settings - Custom Rules>, automatically choose proxy or direct".
    const std::string prefix = t(language_, "Smart rules prefix");
    const std::string link = t(language_, "Settings - Custom Rules");
    const std::string suffix = t(language_, "Smart rules suffix");
    auto* text = Gtk::manage(new Gtk::Label());
    // The three pieces are escaped separately, since a translation holding & or < would otherwise
    // break the markup. Only the link's own tags are meant as markup.
    setLinkMarkup(*text, Glib::Markup::escape_text(prefix) + "<a href=\"rules\">" +
                             Glib::Markup::escape_text(link) + "</a>" +
                             Glib::Markup::escape_text(suffix));
    text->set_xalign(0);
    text->set_line_wrap(true);
    text->get_style_context()->add_class("menu-card-text");
    setKey(*text, "smart-rules-description");
    // The accessible name is the plain sentence, without tags.
    setAccessibleName(*text, prefix + link + suffix);
    text->signal_activate_link().connect(
        [this](const Glib::ustring&) {
          // The callback is copied before the panel is dismissed, so it can still be called if the
          // member is replaced meanwhile. Closing first means that the panel is gone before the
          // callback opens another view.
          auto open = onOpenCustomRules_;
          dismiss();
          if (open)
            open();
          // True tells GTK that the link is handled; its default would try to open "rules" as an
          // address.
          return true;
        },
        false);
    column->pack_start(*text, false, false);
  } else {
    auto* text = label(t(language_, mode == ProxyMode::global ? "Global proxy description"
                                                              : "Full traffic description"),
                       "menu-card-text");
    text->set_line_wrap(true);
    column->pack_start(*text, false, false);
  }
  row->pack_start(*radio, false, false);
  row->pack_start(*column, true, true);
  // The rule card carries no badge; of the other two, global is marked as recommended and the full
  // tunnel as advanced.
  if (mode != ProxyMode::rule) {
    auto* badge =
        label(t(language_, mode == ProxyMode::global ? "Recommended" : "Advanced"), "menu-badge");
    badge->set_valign(Gtk::ALIGN_START);
    row->pack_start(*badge, false, false);
  }
  card->add(*row);
  card->set_size_request(300, -1);
  setAccessibleName(*card, title);
  card->add_events(Gdk::ENTER_NOTIFY_MASK);
  // Pointing at a card focuses it, so mouse and keyboard share one highlight. The card owns this
  // handler, so the captured pointer lives as long as the handler does.
  card->signal_enter_notify_event().connect([card](GdkEventCrossing*) {
    card->grab_focus();
    return false;
  });
  return card;
}

std::pair<int, int> ProxyModeMenu::placePanel(RootOverlay& root) {
  int minimum = 0, natural = 0, minimumHeight = 0, naturalHeight = 0;
  panel_->get_preferred_width(minimum, natural);
  // At most 390 wide, and otherwise the overlay's width less 24 on both sides: an overlay of 1000
  // gives 390, one of 400 gives 352 if the panel's minimum allows it.
  const int width = std::min(390, std::max(minimum, root.get_allocated_width() - 48));
  panel_->set_size_request(width, -1);
  // The height is asked for at the chosen width, because the card texts wrap. The panel then sits
  // 24 from the right edge and centred vertically: 300 high in an overlay of 600 gives y = 150,
  // and y does not go below 24.
  panel_->get_preferred_height_for_width(width, minimumHeight, naturalHeight);
  return {root.get_allocated_width() - 24 - width,
          std::max(24, (root.get_allocated_height() - naturalHeight) / 2)};
}

// --- protocol scene menu ---

ProtocolSceneMenu::ProtocolSceneMenu()
    : OverviewChoiceMenu(
          "overview-scene-trigger", 158,
          Look{.panelKey = "overview-scene-dropdown",
               .panelSpacing = 8,
               .order = {ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game},
               .pendingKey = "Switching scene...",
               .markPanelPending = false,
               .what = "Usage scene menu"}) {
  // placePanel subtracts this same 320 to line up the right edges, so both numbers have to change
  // together.
  panel_->set_size_request(320, -1);
}

void ProtocolSceneMenu::apply(const std::string& language, ProtocolScene current, bool enabled,
                              std::function<base::Task<bool>(ProtocolScene)> onSelected) {
  applyChoice(language, current, enabled, std::move(onSelected));
  setAccessibleName(trigger(), t(language_, "Usage scene"));
}

// The trigger shows the icon of the chosen scene, the same one that its option has in the panel.
std::string ProtocolSceneMenu::triggerIcon(ProtocolScene current) const {
  return sceneIcon(current);
}

const char* ProtocolSceneMenu::labelKey(ProtocolScene scene) const {
  return sceneLabelKey(scene);
}

// Like the mode cards, an option shows the state at the time it is built and is replaced when the
// choice or the language changes.
Gtk::Button* ProtocolSceneMenu::buildOption(ProtocolScene scene) {
  auto* item = Gtk::manage(new Gtk::Button());
  item->get_style_context()->add_class("menu-card");
  setClass(*item, "current", scene == current_);
  setKey(*item, "overview-scene-option-" + std::string(name(scene)));
  item->set_size_request(-1, 58);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 9));
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name(sceneIcon(scene), Gtk::ICON_SIZE_BUTTON);
  icon->set_pixel_size(18);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  const std::string title = t(language_, sceneLabelKey(scene));
  const std::string description = t(language_, sceneDescriptionKey(scene));
  column->pack_start(*label(title, "menu-card-title"), false, false);
  auto* text = label(description, "menu-card-text");
  // The description is held to one shortened line, which keeps the options low; the tooltip set
  // below gives the full text.
  text->set_ellipsize(Pango::ELLIPSIZE_END);
  column->pack_start(*text, false, false);
  auto* radio = Gtk::manage(new Gtk::Image());
  radio->set_from_icon_name(scene == current_ ? "emblem-ok-symbolic" : "radio-symbolic",
                            Gtk::ICON_SIZE_BUTTON);
  row->pack_start(*icon, false, false);
  row->pack_start(*column, true, true);
  row->pack_start(*radio, false, false);
  item->add(*row);
  item->set_tooltip_text(description);
  setAccessibleName(*item, title);
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(item->gobj()))) {
    // A plain button would be announced without its state. The radio role and the checked notice
    // say which scene is in use.
    atk_object_set_role(accessible, ATK_ROLE_RADIO_MENU_ITEM);
    atk_object_notify_state_change(accessible, ATK_STATE_CHECKED, scene == current_);
  }
  return item;
}

std::pair<int, int> ProtocolSceneMenu::placePanel(RootOverlay& root) {
  int x = 0, y = 0;
  // Takes the point 6 pixels under the trigger's lower left corner in the overlay's coordinates.
  // The panel's right edge then meets the trigger's: with the trigger at x 600 and 158 wide, the
  // panel starts at 438. Near the left side it stops at 24.
  trigger().translate_coordinates(root, 0, trigger().get_allocated_height() + 6, x, y);
  return {std::max(24, x + trigger().get_allocated_width() - 320), y};
}

// --- hero ---

HeroStatusCard::HeroStatusCard(FlagImages& flags, base::Clock& clock)
    : power_(clock), flag_(flags, 20, 13.3) {
  installOverviewStyle();
  setKey(*this, "overview-hero");
  get_style_context()->add_class("hero-card");
  set_size_request(-1, 162);
  // The chart is painted under the content by `on_draw`; its widget carries the keys.
  auto* chartHolder = Gtk::manage(new Gtk::Box());
  setKey(*chartHolder, "overview-hero-traffic-background");
  chartHolder->pack_start(chart_, true, true);
  // Added as an overlay, so the holder gets the card's area without affecting the layout of the
  // row. Pass-through is needed because the holder lies over the controls and would otherwise take
  // their pointer events.
  add_overlay(*chartHolder);
  set_overlay_pass_through(*chartHolder, true);

  status_.get_style_context()->add_class("hero-status");
  title_.get_style_context()->add_class("hero-title");
  nodeLine_.get_style_context()->add_class("hero-node");
  for (Gtk::Label* l : {&status_, &title_, &nodeLine_})
    l->set_xalign(0);
  nodeLine_.set_ellipsize(Pango::ELLIPSIZE_END);
  shield_.set_from_icon_name("security-high-symbolic", Gtk::ICON_SIZE_BUTTON);
  shield_.set_pixel_size(16);
  nodeRow_.pack_start(shield_, false, false);
  // The flag is shown only with a selected node, so a show_all of the page must not reveal it.
  flag_.set_no_show_all(true);
  nodeRow_.pack_start(flag_, false, false);
  nodeRow_.pack_start(nodeLine_, true, true);
  // Adds an icon and its figure to the line of figures; the order of the three calls below is the
  // order on screen.
  auto meta = [&](Gtk::Label& text, const char* icon, const char* key) {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 5));
    auto* image = Gtk::manage(new Gtk::Image());
    image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    image->set_pixel_size(15);
    image->get_style_context()->add_class("hero-meta-icon");
    text.get_style_context()->add_class("hero-meta");
    setKey(text, key);
    box->pack_start(*image, false, false);
    box->pack_start(text, false, false);
    figures_.pack_start(*box, false, false);
  };
  meta(down_, "go-down-symbolic", "overview-hero-down");
  meta(up_, "go-up-symbolic", "overview-hero-up");
  meta(clock_, "alarm-symbolic", "overview-hero-clock");
  status_column_.pack_start(status_, false, false);
  status_column_.pack_start(title_, false, false);
  title_.set_margin_top(6);
  nodeRow_.set_margin_top(8);
  figures_.set_margin_top(14);
  status_column_.pack_start(nodeRow_, false, false);
  status_column_.pack_start(figures_, false, false);
  status_column_.set_valign(Gtk::ALIGN_CENTER);

  // Live traffic: an icon button with a toggled state.
  live_.get_style_context()->add_class("live-traffic");
  setKey(live_, "live-traffic-toggle");
  liveIcon_.set_pixel_size(18);
  live_.add(liveIcon_);
  live_.set_halign(Gtk::ALIGN_END);
  useHandCursor(live_);
  setRole(live_, ATK_ROLE_TOGGLE_BUTTON);
  // Asks for the opposite of the state last shown and changes nothing itself. The button's look
  // follows only when apply brings the new record.
  live_.signal_clicked().connect([this] {
    if (callbacks_.onLiveTrafficChanged)
      callbacks_.onLiveTrafficChanged(!vm_.liveTrafficEnabled);
  });
  auto* liveHolder = Gtk::manage(new Gtk::Box());
  setKey(*liveHolder, "mono-live-traffic-toggle");
  liveHolder->pack_end(live_, false, false);

  sceneCaption_.get_style_context()->add_class("hero-caption");
  modeCaption_.get_style_context()->add_class("hero-caption");
  sceneCaption_.set_xalign(0);
  modeCaption_.set_xalign(0);
  sceneColumn_.pack_start(sceneCaption_, false, false);
  sceneColumn_.pack_start(sceneMenu_, false, false);
  modeColumn_.pack_start(modeCaption_, false, false);
  modeColumn_.pack_start(modeMenu_, false, false);
  selectors_.pack_start(sceneColumn_, false, false);
  selectors_.pack_start(modeColumn_, false, false);
  selectors_.set_halign(Gtk::ALIGN_END);
  controls_.pack_start(*liveHolder, false, false);
  controls_.pack_start(selectors_, false, false);
  controls_.set_valign(Gtk::ALIGN_CENTER);

  row_.set_margin_start(20);
  row_.set_margin_end(20);
  row_.set_margin_top(20);
  row_.set_margin_bottom(20);
  row_.pack_start(power_, false, false);
  power_.set_margin_end(22);
  row_.pack_start(status_column_, true, true);
  controls_.set_margin_start(18);
  row_.pack_start(controls_, false, false);
  add(row_);
  // The power button comes first for the keyboard, then the live switch and the two menus.
  signal_style_updated().connect([this] { applied_.reset(); });
}

// The cast is needed because the theme lookup takes a non-const widget; the card itself is not
// changed.
bool HeroStatusCard::dark() const {
  return widgetIsDark(const_cast<HeroStatusCard&>(*this));
}

// Paints from back to front: background, border, chart, then the children. The choice of colours
// depends on vm_.connected, which is why apply queues a redraw when that value flips.
bool HeroStatusCard::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  const bool isDark = dark();
  theme::Argb background, border;
  const theme::Argb surface = argbOf(themeColor(*this, "tovira_surface", rgbaOf(0xFFFFFFFF)));
  const theme::Argb outlineVariant =
      argbOf(themeColor(*this, "tovira_outline_variant", rgbaOf(0xFFE4E4E7)));
  if (!isDark) {
    background = vm_.connected ? 0xFFEFFCF3 : 0xFFEAF1FF;
    border = vm_.connected ? 0xFFA8E4B8 : 0xFFAFC8FF;
  } else if (vm_.connected) {
    // In a dark theme the connected tint is mixed into the theme's own colours, about 12 percent
    // green for the surface and 42 percent for the border, instead of using the fixed light
    // shades.
    background = over(0x1F34C759, 1, surface);
    border = over(0x6B34C759, 1, outlineVariant);
  } else {
    background = surface;
    border = outlineVariant;
  }
  cr->save();
  // The outline is inset by half a pixel so that a line one pixel wide is centred on whole pixels.
  // The same path is then filled, used as the clip and stroked, hence the preserving calls.
  roundedRectangle(cr, 0.5, 0.5, w - 1, h - 1, 10);
  setSource(cr, background);
  cr->fill_preserve();
  cr->clip_preserve();
  setSource(cr, border);
  cr->set_line_width(1);
  cr->stroke();
  // Still inside the rounded clip, so the curve cannot run over the card's corners.
  chart_.paint(cr, w, h);
  cr->restore();
  cr->save();
  roundedRectangle(cr, 0, 0, w, h, 10);
  cr->clip();
  // The base class draws the children. They get a clip of their own at the full rounded area, as
  // the inset one ended with the restore above.
  Gtk::Overlay::on_draw(cr);
  cr->restore();
  return true;
}

// The chart, the power button and the menus are handed their values on every call and compare for
// themselves. The labels, icons and accessible names are set only when the record as a whole has
// changed.
void HeroStatusCard::apply(const Vm& vm, TrafficPointList points,
                           const OverviewCallbacks& callbacks) {
  callbacks_ = callbacks;
  const theme::Argb primary = argbOf(themeColor(*this, "tovira_primary", rgbaOf(0xFF2563EB)));
  const bool isDark = dark();
  // The chart: its own identity test.
  const theme::Argb line = vm.connected ? kStateGreen : primary;
  // With live traffic hidden, an empty list is handed over, which clears both the curve and its
  // spoken summary.
  chart_.apply(vm.liveTrafficEnabled ? std::move(points) : TrafficPointList{},
               {withOpacity(line, 0.20), withOpacity(kStateGreen, 0.16), withOpacity(line, 0.06)});
  // No toggling while busy. The menus follow the same rule, and the scene menu is also closed to
  // choices while a scene is being switched.
  power_.apply(vm.connected, !vm.busy, isDark, callbacks_.onToggleConnection);
  sceneMenu_.apply(vm.language, vm.scene, !vm.busy && !vm.sceneSwitching,
                   callbacks_.onProtocolSceneSelected);
  modeMenu_.apply(vm.language, vm.mode, !vm.busy, callbacks_.onProxyModeSelected,
                  callbacks_.onOpenCustomRules);
  applied_.apply(vm, [&](const Vm& v) {
    // Read before vm_ is replaced, since afterwards the old state is gone. The live button's
    // handler and on_draw both use vm_ later.
    const bool connectedChanged = v.connected != vm_.connected;
    vm_ = v;
    const HeroStatusTexts texts = heroStatusTexts(v.connected, v.busy);
    status_.set_text(t(v.language, texts.status));
    title_.set_text(t(v.language, texts.title));
    // Busy already takes the green of a connection here, while the card's background waits for the
    // connection itself.
    const theme::Argb accent =
        v.connected || v.busy ? (isDark ? kConnectedDark : kConnectedLight) : primary;
    const auto rgba = rgbaOf(accent);
    status_.override_color(rgba);
    shield_.override_color(rgba);
    if (v.selectedNode) {
      const NodeInfo& node = *v.selectedNode;
      flag_.show();
      flag_.apply(node.region, node.countryCode);
      nodeLine_.set_text(regionLabel(v.language, node.region) + "  " + node.name + " · " +
                         latencyLabel(v.language, node.latencyMs, node.available));
    } else {
      flag_.hide();
      nodeLine_.set_text(v.noNodeMessage);
    }
    // Hidden figures show "**", which differs from the "--" for a missing snapshot or a speed of
    // zero.
    if (!v.liveTrafficEnabled) {
      down_.set_text("**");
      up_.set_text("**");
    } else {
      down_.set_text(v.snapshot ? formatBytesPerSecond(v.snapshot->down) : "--");
      up_.set_text(v.snapshot ? formatBytesPerSecond(v.snapshot->up) : "--");
    }
    clock_.set_text(v.durationText);
    // The old class goes before the new one comes, so the style rules for on and off do not apply
    // together.
    live_.get_style_context()->remove_class(v.liveTrafficEnabled ? "off" : "on");
    live_.get_style_context()->add_class(v.liveTrafficEnabled ? "on" : "off");
    liveIcon_.set_from_icon_name(v.liveTrafficEnabled ? "view-reveal-symbolic"
                                                      : "view-conceal-symbolic",
                                 Gtk::ICON_SIZE_BUTTON);
    setKey(liveIcon_,
           v.liveTrafficEnabled ? "mono-live-traffic-icon-on" : "mono-live-traffic-icon-off");
    const std::string first =
        t(v.language, v.liveTrafficEnabled ? "Hide live traffic" : "View live traffic");
    live_.set_tooltip_text(first + " · " +
                           t(v.language, v.liveTrafficEnabled ? "Uses fewer resources when hidden"
                                                              : "May increase resource usage"));
    setAccessibleName(live_, first);
    if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(live_.gobj())))
      atk_object_notify_state_change(accessible, ATK_STATE_PRESSED, v.liveTrafficEnabled);
    sceneCaption_.set_text(t(v.language, "Usage scene"));
    modeCaption_.set_text(t(v.language, "Proxy mode"));
    setAccessibleName(power_, t(v.language, v.connected ? "Disconnect" : "Click to connect"));
    // The new texts redraw only their own labels; the background and border need the whole card
    // repainted.
    if (connectedChanged)
      queue_draw();
  });
}

// --- node card ---

RecommendedNodesCard::RecommendedNodesCard(FlagImages& flags, base::Clock& clock)
    : flags_(flags), modes_(clock) {
  installOverviewStyle();
  refresh_.get_style_context()->add_class("compact-icon");
  setKey(refresh_, "home-recommended-refresh");
  refreshIcon_.set_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_BUTTON);
  refreshSpinner_.set_size_request(16, 16);
  auto* refreshBox = Gtk::manage(new Gtk::Box());
  // Icon and spinner share the button, and apply shows one of them at a time.
  refreshBox->pack_start(refreshIcon_, false, false);
  refreshBox->pack_start(refreshSpinner_, false, false);
  refresh_.add(*refreshBox);
  refresh_.signal_clicked().connect([this] {
    // A click before the first record, or during a running test, does nothing. Insensitivity
    // covers the second case on screen; this test holds for the handler itself.
    if (!applied_.last() || applied_.last()->testing)
      return;
    if (callbacks_.onRetestNodes)
      callbacks_.onRetestNodes();
  });
  useHandCursor(refresh_);
  actions_.pack_start(viewAll_, false, false);
  actions_.pack_start(refresh_, false, false);
  actions_.set_valign(Gtk::ALIGN_CENTER);
  setKey(viewAll_, "home-view-all-nodes");
  // Parts that come and go with the record keep out of a show_all of the page.
  empty_.set_no_show_all(true);
  refreshSpinner_.set_no_show_all(true);
  refreshIcon_.set_no_show_all(true);
  // An explicit show is needed, since the flag set above makes show_all pass the icon by.
  refreshIcon_.show();
  empty_.get_style_context()->add_class("node-card-empty");
  empty_.set_line_wrap(true);
  body_.pack_start(empty_, false, false);
  body_.set_size_request(-1, 260);
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // The mode switch may scroll sideways when the card is narrow, but never vertically. Its natural
  // width is passed on, so it scrolls only when room is short.
  scroller->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  scroller->add(modes_);
  scroller->set_propagate_natural_width(true);
  scroller->set_hexpand(true);
  // The card's title row keeps its children out of a show_all of the page.
  scroller->show_all();
  actions_.show_all();
  refreshSpinner_.hide();
  setTitleView(scroller);
  setTrailing(&actions_);
  setBody(body_);
  setKey(*this, "overview-quick-nodes");
}

// Leaves out the spare tiles that a shorter list has hidden. The pointers are borrowed; the card
// keeps the tiles.
std::vector<NodeTile*> RecommendedNodesCard::tiles() {
  std::vector<NodeTile*> shown;
  for (auto& tile : tiles_)
    if (tile->get_visible())
      shown.push_back(tile.get());
  return shown;
}

void RecommendedNodesCard::apply(const Vm& vm, const OverviewCallbacks& callbacks) {
  // Stored before the comparison: the handlers below read this member when they run, so they see
  // new callbacks even if the record is unchanged.
  callbacks_ = callbacks;
  const bool changed = applied_.apply(vm, [&](const Vm& v) {
    // Values and labels are parallel lists, so an entry must be added to both. The private entry
    // exists only while there are private nodes; the page moves the mode away from it when they
    // are gone.
    std::vector<std::string> values = {"recommended", "frequent", "favorite"};
    std::vector<std::string> labels = {t(v.language, "Recommended nodes"),
                                       t(v.language, "Frequent nodes"),
                                       t(v.language, "Favorite nodes")};
    if (v.hasPrivate) {
      values.push_back("privateNodes");
      labels.push_back(t(v.language, "Private nodes"));
    }
    modes_.apply(MonoSegmentedVm{.selected = std::string(name(v.mode)),
                                 .values = values,
                                 .labels = labels,
                                 .keyPrefix = "home-node-mode",
                                 .dense = true},
                 [this](const std::string& value) {
                   if (callbacks_.onHomeNodeCardModeChanged)
                     callbacks_.onHomeNodeCardModeChanged(HomeNodeCardModeCodec::parse(value));
                 });
    viewAll_.apply(
        MonoActionButton::vmFor(t(v.language, "View all"), MonoActionTone::neutral, true), [this] {
          if (callbacks_.onViewAllNodes)
            callbacks_.onViewAllNodes();
        });
    refreshIcon_.set_visible(!v.testing);
    refreshSpinner_.set_visible(v.testing);
    refresh_.set_sensitive(!v.testing);
    // The spinner is stopped as well as hidden after a test, so it does not keep animating unseen.
    if (v.testing) {
      refreshSpinner_.start();
      refresh_.set_tooltip_text(
          t(v.language, "Testing progress", {{"done", v.done}, {"total", v.total}}));
    } else {
      refreshSpinner_.stop();
      refresh_.set_tooltip_text(t(v.language, "Refresh nodes"));
    }
    setAccessibleName(refresh_, t(v.language, "Refresh nodes"));
    setKey(body_, "home-node-card-" + std::string(name(v.mode)));
    if (v.shown.empty()) {
      empty_.show();
      // Loading takes precedence over the messages per mode, since an empty list says nothing
      // about the result yet.
      if (v.nodesLoading)
        empty_.set_text(t(v.language, "Loading..."));
      else
        switch (v.mode) {
        case HomeNodeCardMode::recommended:
          empty_.set_text(v.noNodeMessage);
          break;
        case HomeNodeCardMode::frequent:
          empty_.set_text(t(v.language, "No frequent nodes yet"));
          break;
        case HomeNodeCardMode::favorite:
          empty_.set_text(t(v.language, "No favorite nodes yet"));
          break;
        case HomeNodeCardMode::privateNodes:
          empty_.set_text(t(v.language, "No private nodes yet"));
          break;
        }
    } else {
      empty_.hide();
    }
    // Tiles are kept and handed their node; one more is built only when the list grows.
    while (tiles_.size() < v.shown.size()) {
      tiles_.push_back(std::make_unique<NodeTile>(NodeTileContext{flags_}));
      body_.pack_start(*tiles_.back(), false, false);
      ++built_;
    }
    // Surplus tiles are hidden, not destroyed: after a list of 5 nodes shrinks to 3, the tiles at
    // index 3 and 4 wait for the next longer list.
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
      NodeTile& tile = *tiles_[i];
      if (i >= v.shown.size()) {
        tile.hide();
        continue;
      }
      tile.show_all();
      // A copy, because the click handler below captures the node and outlives this record.
      const NodeInfo node = v.shown[i];
      // The tile is told of a running test only through testBusy, which holds for the card as a
      // whole; its own testing flag is not used here.
      tile.apply(NodeTileVm{NodeTileData{.language = v.language,
                                         .node = node,
                                         .selected = node.id == v.selectedNodeId,
                                         .compact = true,
                                         .testing = false,
                                         .testBusy = v.testing},
                            NodeTileCallbacks{.onSelect =
                                                  [this, node] {
                                                    if (callbacks_.onSelectNode)
                                                      callbacks_.onSelectNode(node);
                                                  },
                                              .onFavorite = {},
                                              .onLatencyTest = {}}});
    }
  });
  // With an equal record the tiles keep the data they show and get only fresh handlers, which
  // avoids rebuilding their content. The bound covers both lists, as hidden spare tiles have no
  // node.
  if (!changed)
    for (std::size_t i = 0; i < tiles_.size() && i < vm.shown.size(); ++i) {
      const NodeInfo node = vm.shown[i];
      tiles_[i]->rebind(
          NodeTileVm{tiles_[i]->data(), NodeTileCallbacks{.onSelect =
                                                              [this, node] {
                                                                if (callbacks_.onSelectNode)
                                                                  callbacks_.onSelectNode(node);
                                                              },
                                                          .onFavorite = {},
                                                          .onLatencyTest = {}}});
    }
}

// --- announcement ---

HomepageAnnouncementCard::HomepageAnnouncementCard() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12) {
  installOverviewStyle();
  get_style_context()->add_class("announcement");
  setKey(*this, "overview-homepage-announcement");
  // The style sheet needs a class to tell the themes apart, and it is set anew at each style
  // change. Setting the class it already has changes nothing, so the handler settles instead of
  // triggering itself again.
  signal_style_updated().connect([this] { setClass(*this, "dark", widgetIsDark(*this)); });
  icon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon_.set_pixel_size(22);
  icon_.set_valign(Gtk::ALIGN_START);
  icon_.set_margin_top(1);
  icon_.get_style_context()->add_class("announcement-icon");
  title_.get_style_context()->add_class("announcement-title");
  text_.get_style_context()->add_class("announcement-text");
  text_.set_line_wrap(true);
  text_.set_selectable(false);
  title_.set_xalign(0);
  text_.set_xalign(0);
  setKey(text_, "overview-homepage-announcement-text");
  column_.pack_start(title_, false, false);
  column_.pack_start(text_, false, false);
  dismiss_.get_style_context()->add_class("compact-icon");
  dismiss_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  dismiss_.set_size_request(36, 36);
  dismiss_.set_valign(Gtk::ALIGN_START);
  setKey(dismiss_, "overview-homepage-announcement-dismiss");
  useHandCursor(dismiss_);
  // The card does not hide itself. It reports the wish, and the page hides it once the record
  // comes without an announcement.
  dismiss_.signal_clicked().connect([this] {
    if (onDismiss_)
      onDismiss_();
  });
  pack_start(icon_, false, false);
  pack_start(column_, true, true);
  column_.set_margin_end(8);
  pack_start(dismiss_, false, false);
  // One container announced as a live region: a new text is read out when it is shown.
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(gobj())))
    atk_object_set_role(accessible, ATK_ROLE_NOTIFICATION);
}

void HomepageAnnouncementCard::apply(const std::string& language, const std::string& text,
                                     std::function<void()> onDismiss) {
  // Nothing is compared here: each call sets the texts again and replaces the callback. Showing
  // and hiding are left to the page.
  onDismiss_ = std::move(onDismiss);
  title_.set_text(t(language, "Homepage announcement"));
  text_.set_text(base::trimText(text));
  const std::string tooltip = t(language, "Dismiss announcement");
  dismiss_.set_tooltip_text(tooltip);
  setAccessibleName(dismiss_, tooltip);
  setAccessibleName(*this, t(language, "Homepage announcement"));
}

// --- page ---

OverviewPage::OverviewPage(FlagImages& flags, base::Clock& clock)
    : clock_(clock), hero_(flags, clock),
      queuedNotice_(std::make_unique<QueuedSubscriptionNoticeBanner>()), nodeCard_(flags, clock),
      dashboard_(860, [this](bool narrow) { layoutDashboard(narrow); }) {
  installOverviewStyle();
  setKey(*this, "overview-page");
  // Built once and handed to the parts from then on. Each forwarder looks into callbacks_ when it
  // runs, so the page can take new callbacks without applying the parts again.
  forward_ = OverviewCallbacks{
      .onToggleConnection = [this] { call(callbacks_.onToggleConnection); },
      .onLiveTrafficChanged =
          [this](bool on) {
            if (callbacks_.onLiveTrafficChanged)
              callbacks_.onLiveTrafficChanged(on);
          },
      .onProxyModeSelected =
          [this](ProxyMode mode) {
            // The menus await the returned task, so even an unset callback has to yield one; it
            // completes with false.
            return callbacks_.onProxyModeSelected ? callbacks_.onProxyModeSelected(mode)
                                                  : notApplied();
          },
      .onProtocolSceneSelected =
          [this](ProtocolScene scene) {
            return callbacks_.onProtocolSceneSelected ? callbacks_.onProtocolSceneSelected(scene)
                                                      : notApplied();
          },
      .onSelectNode =
          [this](const NodeInfo& node) {
            if (callbacks_.onSelectNode)
              callbacks_.onSelectNode(node);
          },
      .onRetestNodes = [this] { call(callbacks_.onRetestNodes); },
      .onHomeNodeCardModeChanged =
          [this](HomeNodeCardMode mode) {
            if (callbacks_.onHomeNodeCardModeChanged)
              callbacks_.onHomeNodeCardModeChanged(mode);
          },
      .onOpenCustomRules = [this] { call(callbacks_.onOpenCustomRules); },
      .onViewAllNodes = [this] { call(callbacks_.onViewAllNodes); },
      .onOpenPlans = [this] { call(callbacks_.onOpenPlans); },
      .onDismissAnnouncement = [this] { call(callbacks_.onDismissAnnouncement); },
      .onDismissQueuedNotice = [this] { call(callbacks_.onDismissQueuedNotice); },
  };
  setKey(*queuedNotice_, "overview-queued-plan-warning");
  body_.pack_start(hero_, false, false);
  hero_.set_margin_bottom(20);
  body_.pack_start(*queuedNotice_, false, false);
  queuedNotice_->set_margin_bottom(12);
  // Kept out of the show_all at the end of this constructor, so the notice is not seen before a
  // record asks for it. The announcement is treated alike.
  queuedNotice_->set_no_show_all(true);
  kpiGrid_.set_row_spacing(18);
  kpiGrid_.set_column_spacing(18);
  kpiGrid_.set_column_homogeneous(true);
  kpiGrid_.set_row_homogeneous(true);
  setKey(kpiGrid_, "overview-dashboard-kpi-grid");
  static const char* const kKpiKeys[] = {"overview-kpi-remaining", "overview-kpi-expiry",
                                         "overview-kpi-devices", "overview-kpi-latency"};
  // Fills the grid row by row: 0 and 1 go into the first row, 2 and 3 into the second. The keys
  // and the cards from overviewFigureCards follow this same order, so a reordering has to be made
  // in both places.
  for (int i = 0; i < 4; ++i) {
    kpis_.push_back(std::make_unique<MonoKpiCard>());
    setKey(*kpis_.back(), kKpiKeys[i]);
    kpis_.back()->set_hexpand(true);
    kpiGrid_.attach(*kpis_.back(), i % 2, i / 2);
  }
  setKey(dashboard_, "overview-dashboard-details");
  body_.pack_start(dashboard_, false, false);
  announcement_.set_margin_top(20);
  announcement_.set_no_show_all(true);
  body_.pack_start(announcement_, false, false);
  setBody(body_);
  // Starts with the wide layout, so that the dashboard has content before its width is known; the
  // callback given to dashboard_ changes it later.
  layoutDashboard(false);
  show_all();
}

OverviewPage::~OverviewPage() {
  // The layout must give up the node card and the grid while they still exist, so this cannot be
  // left to the destruction of the members.
  releaseDashboard();
}

void OverviewPage::layoutDashboard(bool narrow) {
  // A repeated report of the same width class is ignored, which spares taking the widgets out and
  // putting them back.
  if (dashboardNarrow_ == narrow)
    return;
  dashboardNarrow_ = narrow;
  // A GTK widget has one parent at a time, so both parts must be free before they are put into the
  // next layout.
  releaseDashboard();
  if (narrow) {
    auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 18);
    column->pack_start(nodeCard_, false, false);
    column->pack_start(kpiGrid_, false, false);
    dashboardLayout_ = std::move(column);
  } else {
    // The node card gets the larger share, 138 to 100, with the same gap of 18 that the narrow
    // column uses.
    dashboardLayout_ = std::make_unique<WeightedRow>(nodeCard_, kpiGrid_, 138, 100, 18);
  }
  dashboard_.add(*dashboardLayout_);
  dashboard_.show_all();
}

// The node card and the grid are the page's own: they leave the layout before it goes.
void OverviewPage::releaseDashboard() {
  if (!dashboardLayout_)
    return;
  // The layout leaves the page first, so the children are moved out of something that is no longer
  // shown.
  dashboard_.remove();
  // A box has to be told to give up its children. The weighted row ignores removal and frees them
  // in its destructor, so it needs no branch here.
  if (auto* box = dynamic_cast<Gtk::Box*>(dashboardLayout_.get())) {
    box->remove(nodeCard_);
    box->remove(kpiGrid_);
  }
  dashboardLayout_.reset(); // a weighted row lets go of them itself
}

std::vector<MonoKpiCard*> OverviewPage::figureCards() {
  std::vector<MonoKpiCard*> cards;
  for (auto& card : kpis_)
    cards.push_back(card.get());
  return cards;
}

void OverviewPage::apply(const OverviewVm& vm, OverviewCallbacks callbacks) {
  // The parts hold forwarders to these callbacks, so new callbacks alone touch no widget.
  callbacks_ = std::move(callbacks);
  if (!applied_.changed(vm))
    return;
  // Records the new value with nothing to run, as the work follows below; the next call compares
  // against it.
  applied_.apply(vm, [](const OverviewVm&) {});
  ++partsApplied_;
  const std::string& lang = vm.language;
  const bool signedIn = vm.user.has_value();
  // A signed-in user is not treated as a guest even if guest access is set, so the figure builders
  // see one or the other.
  const bool guest = vm.guestAccess && !signedIn;
  const auto kind = vm.subscriptionAccess.kind;
  const bool usedUp =
      kind == SubscriptionAccessKind::quotaExceeded || kind == SubscriptionAccessKind::expired;
  // Shared by the hero, the node card and the latency figure, so all three give the same reason
  // for having no node.
  const std::string noNode = usedUp ? subscriptionNoNodesMessage(lang, vm.subscriptionAccess)
                                    : t(lang, "No available nodes");

  // 1. The access banner, only while used up or expired.
  if (usedUp) {
    // The banner is made on first need and kept while the state lasts; later records only update
    // it.
    if (!accessBanner_) {
      accessBanner_ = std::make_unique<SubscriptionAccessBanner>();
      setBanner(accessBanner_.get());
    }
    accessBanner_->apply(lang, vm.subscriptionAccess, forward_.onOpenPlans);
  } else if (accessBanner_) {
    // The page lets go of the banner before it is destroyed, so no pointer to it stays behind.
    setBanner(nullptr);
    accessBanner_.reset();
  }

  // 2. The hero.
  HeroStatusCard::Vm hero{.language = lang,
                          .connected = vm.connected,
                          .busy = vm.busy,
                          .durationText =
                              vm.connected ? vm.connectionClock : vm.connectionDurationLabel,
                          .selectedNode = vm.selectedNode,
                          .noNodeMessage = noNode,
                          .snapshot = vm.trafficSnapshot,
                          .liveTrafficEnabled = vm.liveTrafficEnabled,
                          .mode = vm.proxyMode,
                          .scene = vm.protocolScene,
                          .sceneSwitching = vm.sceneSwitching};
  hero_.apply(hero, vm.trafficPoints, forward_);

  // 3. The queued-plan notice.
  bool noticeShown = false;
  bool trafficLow = false;
  // The notice needs four things: it was not dismissed, someone is signed in, a plan is queued,
  // and the current plan is nearly done, with low traffic or at most 2 days left. An unknown
  // number of days counts as not urgent.
  if (!vm.queuedNoticeDismissed && signedIn) {
    const SubscriptionAccessState alert = vm.user->subscriptionAlertState();
    if (!base::trimText(alert.queuedPlanName).empty()) {
      trafficLow = packageTrafficIsLow(&*vm.user, vm.plans);
      const auto days = packageRemainingDays(&*vm.user);
      noticeShown = trafficLow || (days && *days <= 2);
      if (noticeShown)
        queuedNotice_->apply(lang, alert, trafficLow, forward_.onOpenPlans,
                             forward_.onDismissQueuedNotice);
    }
  }
  if (noticeShown) {
    // The flag has to be lifted first, because show_all skips a widget that has it set.
    queuedNotice_->set_no_show_all(false);
    queuedNotice_->show_all();
  } else {
    queuedNotice_->hide();
  }

  // 4. The node card and the figures.
  HomeNodeCardMode mode = vm.homeNodeCardMode;
  // The mode may still name the private list after its last node has gone. The switch then no
  // longer offers that entry, so the recommended list is shown; the record itself is not changed.
  if (mode == HomeNodeCardMode::privateNodes && vm.privateNodes.empty())
    mode = HomeNodeCardMode::recommended;
  nodeCard_.apply(
      RecommendedNodesCard::Vm{.language = lang,
                               .shown = homeNodeCardNodes(vm.favoriteNodes, vm.frequentNodes, mode,
                                                          vm.recommendedNodes, vm.privateNodes),
                               .mode = mode,
                               .hasPrivate = !vm.privateNodes.empty(),
                               .selectedNodeId = vm.selectedNodeId,
                               .nodesLoading = vm.nodesLoading,
                               .testing = !vm.testingNodeIds.empty(),
                               .done = vm.latencyTestDone,
                               .total = vm.latencyTestTotal,
                               .noNodeMessage = noNode},
      forward_);
  // Only the three colours set below are filled in from the theme; the remaining fields keep their
  // initial values.
  ColorScheme scheme{};
  scheme.onSurfaceVariant =
      argbOf(themeColor(*this, "tovira_on_surface_variant", rgbaOf(0xFF71717A)));
  scheme.onSurface = argbOf(themeColor(*this, "tovira_on_surface", rgbaOf(0xFF18181B)));
  scheme.error = argbOf(themeColor(*this, "tovira_error", rgbaOf(0xFFEF4444)));
  // The user, plan and scheme pointers refer to the record and to a local, so these inputs must
  // not be kept beyond this call.
  OverviewFigureInputs figures{.language = lang,
                               .user = signedIn ? &*vm.user : nullptr,
                               .guest = guest,
                               .access = vm.subscriptionAccess,
                               .guestEndAt = vm.subscriptionAccess.endAt,
                               .plans = &vm.plans,
                               .deviceSessions = vm.deviceSessions,
                               .deviceName = vm.deviceName,
                               .selectedNode = vm.selectedNode,
                               .noNodeMessage = noNode,
                               .scheme = &scheme};
  // The time is read here, past the early return, so a guest's remaining time moves on only when a
  // changed record arrives.
  const auto cards = overviewFigureCards(figures, base::DateTime::now().microsecondsSinceEpoch());
  // The four cards are compared as one list, and if any differs, all of them are applied again.
  // The loop's double bound keeps it within both lists.
  appliedKpis_.apply(cards, [&](const std::vector<MonoKpiCardVm>& all) {
    for (std::size_t i = 0; i < all.size() && i < kpis_.size(); ++i)
      kpis_[i]->apply(all[i]);
  });

  // 5. The announcement.
  const std::string announcement = base::trimText(vm.announcement);
  if (announcement.empty()) {
    announcement_.hide();
  } else {
    // Language and text together form the key, so a change of either lifts the flag and shows the
    // card with its children. The same key skips this step.
    appliedAnnouncement_.apply(lang + "\n" + announcement, [&](const std::string&) {
      announcement_.set_no_show_all(false);
      announcement_.show_all();
    });
    announcement_.apply(lang, announcement, forward_.onDismissAnnouncement);
    // Needed even when the key is unchanged: the card may have been hidden by a record without an
    // announcement, and the same text can then come back.
    announcement_.show();
  }
}

} // namespace tovira
