/*
 * Installs the style sheet of the overview and builds two banners: one for a subscription state
 * that refuses use, and one with a notice about a queued plan. Each banner puts its content in
 * `frame_`, which a width breakpoint turns from a row into a column when space is short.
 * Constructors build the widgets and connect the clicks once; `apply` then supplies callbacks,
 * texts and visibility. The access banner also follows the theme's brightness through a "dark"
 * class on its frame.
 */
#include "ui/widgets/subscription_banners.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/widgets/node_widgets.h"
#include "ui/widgets/subscription_texts.h"

namespace tovira {

namespace {

// Colours of the overview and its banners; named colours come from the theme's style sheet,
// ".dark" is set on a widget whose theme is dark.
constexpr const char* kOverviewCss = R"css(
.access-banner { background-color: alpha(#EF4444, 0.07); border: 1px solid alpha(#B42318, 0.55);
  border-radius: 10px; padding: 16px; }
.access-banner.dark { background-color: alpha(#EF4444, 0.14); border-color: alpha(#FF8C86, 0.55); }
.access-banner .access-tone { color: #B42318; }
.access-banner.dark .access-tone { color: #FF8C86; }
.access-banner .access-title { font-weight: 900; }
.access-banner .access-detail { color: @tovira_on_surface_variant; }
.queued-notice { margin-top: 8px; margin-bottom: 8px; }
.queued-notice .queued-text { font-size: 12px; color: @tovira_on_surface_variant; }
.hero-card { border-radius: 10px; }
.hero-status { font-size: 13px; font-weight: 800; }
.hero-title { font-size: 30px; font-weight: 900; color: @tovira_on_surface; }
.hero-node { font-size: 14px; color: @tovira_on_surface; }
.hero-meta { font-weight: 800; color: @tovira_on_surface; }
.hero-meta-icon { color: @tovira_on_surface_variant; }
.hero-caption { font-size: 11px; font-weight: 800; color: @tovira_on_surface_variant; }
button.power-toggle { background: none; background-image: none; border: none; box-shadow: none;
  padding: 0; }
button.live-traffic { min-width: 38px; min-height: 38px; padding: 0; border-radius: 9px;
  background-image: none; background-color: @tovira_surface; border: 1px solid @tovira_outline_variant;
  color: @tovira_on_surface_variant; box-shadow: none; }
button.live-traffic.on { background-color: mix(@tovira_surface, @tovira_primary, 0.09);
  border-color: mix(@tovira_outline_variant, @tovira_primary, 0.42); color: @tovira_primary; }
button.menu-trigger { min-height: 38px; padding: 0 10px; border-radius: 8px;
  background-image: none; background-color: @tovira_surface; border: 1px solid @tovira_outline_variant; box-shadow: none;
  font-size: 13px; font-weight: 800; color: @tovira_on_surface; }
button.menu-trigger:disabled { opacity: 0.6; }
button.menu-trigger:hover { background-color: mix(@tovira_surface, @tovira_primary, 0.06);
  border-color: @tovira_primary; }
button.menu-trigger:focus { border-color: @tovira_primary; }
.menu-panel { background-color: @tovira_surface; border: 1px solid @tovira_outline_variant;
  border-radius: 14px; padding: 8px; box-shadow: 0 6px 18px alpha(black, 0.28); }
button.menu-card { border-radius: 10px; padding: 12px; background-image: none;
  background-color: @tovira_surface;
  border: 1px solid @tovira_outline_variant; box-shadow: none; }
button.menu-card:hover, button.menu-card:focus { background-color: mix(@tovira_surface, @tovira_primary, 0.05);
  border-color: @tovira_primary; }
button.menu-card.current { background-color: mix(@tovira_surface, @tovira_primary, 0.08);
  border-color: @tovira_primary; }
button.menu-card:active { background-color: mix(@tovira_surface, @tovira_primary, 0.10); }
.menu-card .menu-card-title { font-size: 13px; font-weight: 900; color: @tovira_on_surface; }
.menu-card .menu-card-text { font-size: 11px; color: @tovira_on_surface_variant; }
.menu-card .menu-badge { font-size: 10px; font-weight: 800; color: @tovira_primary;
  background-color: alpha(@tovira_primary, 0.12); border-radius: 999px; padding: 3px 7px; }
.menu-card .menu-link { font-size: 12px; font-weight: 700; color: @tovira_primary; }
.menu-panel.pending button.menu-card { opacity: 0.66; }
.announcement { border-radius: 10px; padding: 16px 10px 16px 18px; background-color: #EAF1FF;
  border: 1px solid #AFC8FF; }
.announcement.dark { background-color: mix(@tovira_surface, @tovira_primary, 0.12);
  border-color: alpha(@tovira_primary, 0.42); }
.announcement .announcement-icon { color: #315FBC; }
.announcement.dark .announcement-icon { color: @tovira_primary; }
.announcement .announcement-title { font-size: 14px; font-weight: 800; color: @tovira_on_surface; }
.announcement .announcement-text { font-size: 13px; color: @tovira_on_surface_variant; }
button.compact-icon { min-width: 18px; min-height: 18px; padding: 4px; border: none;
  background: none; background-image: none; box-shadow: none; color: @tovira_on_surface_variant; }
.guest-strip { background-color: alpha(@tovira_primary, 0.08); padding: 6px 28px; }
.guest-strip label { color: @tovira_on_surface; font-weight: 600; }
.node-card-empty { color: @tovira_on_surface_variant; margin-top: 22px; margin-bottom: 22px; }
)css";

// Judges by the theme's surface colour: the mean of its three channels below one half counts as
// dark. A surface of #1E1E1E has a mean of 30/255, about 0.12, and is dark; the white fallback
// gives 1, so a theme without the named colour is treated as light.
bool isDark(Gtk::Widget& widget) {
  const Gdk::RGBA surface = themeColor(widget, "tovira_surface", rgbaOf(0xFFFFFFFF));
  return (surface.get_red() + surface.get_green() + surface.get_blue()) / 3 < 0.5;
}

// Checks again at each style update, so a theme switched while the widget is on screen is picked
// up. Adding a class already present or removing an absent one changes nothing, so the update
// caused by the class itself does not go round in circles. The handler holds a plain reference,
// which is good for as long as the widget whose signal it is connected to.
void followDarkTheme(Gtk::Widget& widget) {
  widget.signal_style_updated().connect([&widget] {
    if (isDark(widget))
      widget.get_style_context()->add_class("dark");
    else
      widget.get_style_context()->remove_class("dark");
  });
}

} // namespace

// May be called by each widget that needs the styles: the static provider makes every call after
// the first return at once, so the sheet is added a single time. The first call needs a default
// screen, so GTK must be initialised before a banner is made.
void installOverviewStyle() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  if (provider)
    return;
  provider = Gtk::CssProvider::create();
  provider->load_from_data(kOverviewCss);
  // One step above the usual application priority, so these rules win over sheets installed at
  // that level.
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

// The base class is constructed before `frame_` and `button_`, so the callback given to it may
// only run once those members exist.
SubscriptionAccessBanner::SubscriptionAccessBanner()
    : WidthBreakpoint(680, [this](bool below) {
        // In the narrow form the button moves under the text and fills the width; in the wide one
        // it stays at the end of the row at its own size.
        frame_.set_orientation(below ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
        frame_.set_spacing(below ? 14 : 16);
        button_.set_halign(below ? Gtk::ALIGN_FILL : Gtk::ALIGN_END);
      }) {
  installOverviewStyle();
  addKitIcons();
  setKey(*this, "subscription-access-banner");
  frame_.get_style_context()->add_class("access-banner");
  followDarkTheme(frame_);
  symbol_.set_from_icon_name("dialog-warning-symbolic", Gtk::ICON_SIZE_BUTTON);
  symbol_.get_style_context()->add_class("access-tone");
  symbol_.set_valign(Gtk::ALIGN_START);
  title_.get_style_context()->add_class("access-title");
  title_.get_style_context()->add_class("access-tone");
  detail_.get_style_context()->add_class("access-detail");
  // `apply` calls `show_all` on the frame, which would otherwise show this label even when there
  // is no detail text.
  detail_.set_no_show_all(true);
  for (Gtk::Label* label : {&title_, &detail_}) {
    label->set_xalign(0);
    label->set_line_wrap(true);
  }
  texts_.pack_start(title_, false, false);
  texts_.pack_start(detail_, false, false);
  content_.pack_start(symbol_, false, false);
  content_.pack_start(texts_, true, true);
  // The icon and label are packed by hand and centred as one group, so they stay together when the
  // narrow layout stretches the button. `apply` changes both with the state.
  buttonRow_.pack_start(buttonIcon_, false, false);
  buttonRow_.pack_start(buttonLabel_, false, false);
  buttonRow_.set_halign(Gtk::ALIGN_CENTER);
  button_.add(buttonRow_);
  button_.get_style_context()->add_class("filled");
  button_.set_valign(Gtk::ALIGN_CENTER);
  setKey(button_, "subscription-access-purchase");
  useHandCursor(button_);
  button_.signal_clicked().connect([this] {
    if (onAction_)
      onAction_();
  });
  frame_.pack_start(content_, true, true);
  frame_.pack_start(button_, false, false);
  add(frame_);
  set_margin_bottom(20);
}

void SubscriptionAccessBanner::apply(const std::string& language,
                                     const SubscriptionAccessState& state,
                                     std::function<void()> onAction) {
  // Kept outside the comparison of language and state, so a new action takes effect even when
  // neither has changed.
  onAction_ = std::move(onAction);
  applied_.apply({language, state}, [&](const auto& v) {
    const SubscriptionAccessState& s = v.second;
    // The banner appears only for the kinds that `refusesUse` picks; for the others it is hidden.
    const bool shown = refusesUse(s.kind);
    set_visible(shown);
    // Hiding alone would not last: a later `show_all` on the page would bring the banner back, so
    // the flag is set along with it and lifted when the banner is to show.
    set_no_show_all(!shown);
    // Texts are left as they were while hidden; a state that shows the banner again fills them in
    // below.
    if (!shown)
      return;
    // Making the banner visible does not reach its children, which have not been shown until here.
    frame_.show_all();
    title_.set_text(subscriptionAccessTitle(language, s));
    const std::string detail = subscriptionAccessDetail(language, s);
    detail_.set_text(detail);
    // Follows `show_all` and settles the detail label by itself, since that call passes it over.
    detail_.set_visible(!detail.empty());
    // A plan already queued gets the alarm icon, otherwise the button shows the shopping bag; the
    // label below is chosen from the same state.
    buttonIcon_.set_from_icon_name(s.hasQueuedPlan() ? "alarm-symbolic"
                                                     : "tovira-shopping-bag-symbolic",
                                   Gtk::ICON_SIZE_BUTTON);
    const std::string label = subscriptionActionLabel(language, s);
    buttonLabel_.set_text(label);
    // The button's child is a box rather than a plain label, so its accessible name is given
    // explicitly and kept equal to the visible text.
    setAccessibleName(button_, label);
  });
}

// Has a breakpoint of 760 rather than 680, and unlike the access banner only the frame changes:
// the buttons keep their own row in both layouts.
QueuedSubscriptionNoticeBanner::QueuedSubscriptionNoticeBanner()
    : WidthBreakpoint(760, [this](bool below) {
        frame_.set_orientation(below ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
        frame_.set_spacing(below ? 8 : 16);
      }) {
  installOverviewStyle();
  frame_.get_style_context()->add_class("queued-notice");
  text_.get_style_context()->add_class("queued-text");
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  viewPlans_.get_style_context()->add_class("filled");
  // Left to `apply`, which shows the button only when there is something for it to run; a page's
  // `show_all` must not reveal it.
  viewPlans_.set_no_show_all(true);
  dismiss_.get_style_context()->add_class("text-button");
  setKey(dismiss_, "dismiss-queued-plan-notice");
  useHandCursor(viewPlans_);
  useHandCursor(dismiss_);
  viewPlans_.set_image_from_icon_name("alarm-symbolic", Gtk::ICON_SIZE_BUTTON);
  // GTK may hide images in buttons that also have a label, depending on the desktop's settings;
  // this keeps the icon regardless.
  viewPlans_.set_always_show_image(true);
  dismiss_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  dismiss_.set_always_show_image(true);
  viewPlans_.signal_clicked().connect([this] {
    if (onViewPlans_)
      onViewPlans_();
  });
  dismiss_.signal_clicked().connect([this] {
    if (onDismiss_)
      onDismiss_();
  });
  buttons_.pack_start(viewPlans_, false, false);
  buttons_.pack_start(dismiss_, false, false);
  frame_.pack_start(text_, true, true);
  frame_.pack_start(buttons_, false, false);
  add(frame_);
}

// Writes the texts on each call without comparing them to the last ones. The visibility of the
// banner itself is not touched here, so showing it and taking it away after a dismissal is up to
// the caller.
void QueuedSubscriptionNoticeBanner::apply(const std::string& language,
                                           const SubscriptionAccessState& state,
                                           bool trafficWarning, std::function<void()> onViewPlans,
                                           std::function<void()> onDismiss) {
  onViewPlans_ = std::move(onViewPlans);
  onDismiss_ = std::move(onDismiss);
  text_.set_text(queuedSubscriptionNotice(language, state, trafficWarning));
  viewPlans_.set_label(subscriptionActionLabel(language, state));
  // Tests the stored member, as the parameter has been moved from. The cast is needed because
  // `std::function` converts to bool only explicitly. With no callback the button disappears,
  // while the dismiss button stays.
  viewPlans_.set_visible(static_cast<bool>(onViewPlans_));
  dismiss_.set_label(closeQueuedSubscriptionNoticeLabel(language));
}

} // namespace tovira
