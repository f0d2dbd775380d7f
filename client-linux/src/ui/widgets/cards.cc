/*
 * Builds the page column, the plain card and the card with a refresh button. The hover card puts
 * its button in the plain card's title view and turns pointer, focus and refresh changes into one
 * call, setState, on that button. The button keeps its own pointer flag and derives its opacity
 * and rotation from these states through two clock animations. A refresh is a coroutine that may
 * outlive its card, so it checks a shared flag before touching the card again.
 */
#include "ui/widgets/cards.h"

#include <cmath>

#include <gtkmm/stylecontext.h>

#include "l10n/translations.h"
#include "ui/kit/layout.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"

namespace tovira {

namespace {

constexpr unsigned kTurnMs = 850;
constexpr unsigned kFadeMs = 120;
constexpr int kBannerGap = 20;

} // namespace

AppPage::AppPage() {
  get_style_context()->add_class("mono-page");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_propagate_natural_height(true);
  column_.show();
  // The inner spacing lies around the clamp, so the column itself may be 1180 wide.
  Gtk::Widget* clamp = makeClamp(column_, kMaximumWidth);
  clamp->set_margin_start(28);
  clamp->set_margin_end(28);
  clamp->set_margin_top(20);
  clamp->set_margin_bottom(28);
  clamp->set_valign(Gtk::ALIGN_START);
  add(*clamp);
}

// The banner is moved to index 0 after packing, so it stands above the body whichever of the two
// was set first.
void AppPage::setBanner(Gtk::Widget* banner) {
  if (banner_ == banner)
    return;
  if (banner_)
    column_.remove(*banner_);
  banner_ = banner;
  if (banner_) {
    banner_->set_margin_bottom(kBannerGap);
    column_.pack_start(*banner_, false, false);
    column_.reorder_child(*banner_, 0);
    banner_->show();
  }
}

void AppPage::setBody(Gtk::Widget& body) {
  if (body_ == &body)
    return;
  if (body_)
    column_.remove(*body_);
  body_ = &body;
  column_.pack_start(body, false, false);
  body.show();
}

CardPanel::CardPanel() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  get_style_context()->add_class("mono-card");
  title_.get_style_context()->add_class("card-title");
  title_.set_xalign(0.0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  titleRow_.set_margin_bottom(16);
  titleRow_.pack_start(title_, true, true);
  pack_start(titleRow_, false, false);
  // Keeps a show_all on an ancestor from revealing an empty title row; updateTitleRow decides
  // whether it shows.
  titleRow_.set_no_show_all(true);
  title_.show();
}

void CardPanel::apply(const CardPanelVm& vm) {
  applied_.apply(vm, [this](const CardPanelVm& v) {
    title_.set_text(v.title);
    updateTitleRow();
  });
}

// A title view takes the place of the title text: it goes to the front of the row and
// updateTitleRow hides the label. Passing null brings the text back if there is one.
void CardPanel::setTitleView(Gtk::Widget* view) {
  if (titleView_ == view)
    return;
  if (titleView_)
    titleRow_.remove(*titleView_);
  titleView_ = view;
  if (titleView_) {
    titleRow_.pack_start(*titleView_, true, true);
    titleRow_.reorder_child(*titleView_, 0);
    titleView_->show();
  }
  updateTitleRow();
}

void CardPanel::setTrailing(Gtk::Widget* view) {
  if (trailing_ == view)
    return;
  if (trailing_)
    titleRow_.remove(*trailing_);
  trailing_ = view;
  if (trailing_) {
    titleRow_.pack_end(*trailing_, false, false);
    trailing_->show();
  }
  updateTitleRow();
}

void CardPanel::setBody(Gtk::Widget& body) {
  if (body_ == &body)
    return;
  if (body_)
    remove(*body_);
  body_ = &body;
  body.set_halign(body.get_halign() == Gtk::ALIGN_FILL ? Gtk::ALIGN_FILL : body.get_halign());
  pack_start(body, false, false);
  body.show();
}

// The row and the label are decided apart. With a title view and no title text, the row shows and
// the label stays hidden; with neither text nor views, the whole row goes and its 16 pixel bottom
// margin with it.
void CardPanel::updateTitleRow() {
  const bool hasTitle = applied_.last() && !applied_.last()->title.empty();
  title_.set_visible(hasTitle && !titleView_);
  titleRow_.set_visible(hasTitle || titleView_ || trailing_);
}

CardRefreshButton::CardRefreshButton(base::Clock& clock)
    : turn_(
          *this, kTurnMs,
          [this](double progress) {
            // A quarter of the way through, progress 0.25 gives an angle of pi/2. A full turn and
            // 0 look the same, so restarting from 0 at the end shows no jump.
            angle_ = 2 * M_PI * progress;
            if (progress >= 1.0 && refreshing_) {
              // One turn per 850 ms, over and over while the refresh runs.
              angle_ = 0;
              turn_.start();
            }
            queue_draw();
          },
          clock),
      fade_(
          *this, kFadeMs,
          [this](double progress) { showOpacity(fadeFrom_ + (fadeTo_ - fadeFrom_) * progress); },
          clock) {
  get_style_context()->add_class("mono-control");
  get_style_context()->add_class("mono-refresh");
  icon_.set_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon_.set_pixel_size(14);
  add(icon_);
  icon_.show();
  set_size_request(24, 24);
  set_valign(Gtk::ALIGN_CENTER);
  set_halign(Gtk::ALIGN_START);
  set_relief(Gtk::RELIEF_NONE);
  useHandCursor(*this);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  signal_enter_notify_event().connect([this](GdkEventCrossing*) {
    hovered_ = true;
    fadeToTarget();
    return false;
  });
  signal_leave_notify_event().connect([this](GdkEventCrossing*) {
    hovered_ = false;
    fadeToTarget();
    return false;
  });
  // The icon turns about its centre while a refresh runs.
  icon_.paint = [this](const Cairo::RefPtr<Cairo::Context>& cr,
                       const std::function<void()>& image) {
    const double cx = icon_.get_allocated_width() / 2.0;
    const double cy = icon_.get_allocated_height() / 2.0;
    cr->save();
    // Moving the origin to the centre and back makes the icon spin in place; a bare rotate would
    // swing it about its top left corner.
    cr->translate(cx, cy);
    cr->rotate(angle_);
    cr->translate(-cx, -cy);
    image();
    cr->restore();
  };
  set_opacity(0.0);
}

void CardRefreshButton::stepAnimations() {
  turn_.step();
  fade_.step();
}

void CardRefreshButton::showOpacity(double opacity) {
  opacity_ = opacity;
  set_opacity(opacity);
}

// An unchanged target returns early, so repeated setState calls do not restart a running fade. A
// new target starts from the opacity now shown: if a fade towards 1 has reached 0.4 when the
// target becomes 0.58, it runs from 0.4 to 0.58 without a jump.
void CardRefreshButton::fadeToTarget() {
  const double target = opacityTarget();
  if (target == fadeTo_)
    return;
  // From wherever the last change has got to.
  fadeFrom_ = opacity_;
  fadeTo_ = target;
  fade_.start();
}

// Here hovered_ means the pointer is on the button itself, while visible_ comes from the card.
// Pointing at the card alone gives 0.58, and pointing at the button or refreshing gives 1.
double CardRefreshButton::opacityTarget() const {
  if (!visible_)
    return 0.0;
  return refreshing_ || hovered_ ? 1.0 : 0.58;
}

void CardRefreshButton::setState(bool visible, bool refreshing) {
  // Must be worked out before refreshing_ is overwritten. It keeps a call made during a refresh,
  // such as one for a hover change, from restarting the turn halfway. Both flags are then stored
  // before fadeToTarget, which reads them through opacityTarget.
  const bool started = refreshing && !refreshing_;
  visible_ = visible;
  refreshing_ = refreshing;
  fadeToTarget();
  // Running, it takes no press; hidden, its press is ignored (the card's handler checks), but
  // it stays reachable by keyboard, which shows it.
  set_sensitive(!refreshing);
  auto style = get_style_context();
  if (refreshing)
    style->add_class("refreshing");
  else
    style->remove_class("refreshing");
  if (started) {
    turn_.start();
  } else if (!refreshing) {
    // Stops at once, without finishing the turn, and puts the icon upright again.
    turn_.stop();
    angle_ = 0;
    queue_draw();
  }
}

HoverRefreshCardPanel::HoverRefreshCardPanel(const std::string& cardId, base::Clock& clock)
    : refreshButton_(clock) {
  set_visible_window(false);
  setKey(*this, "account-refresh-region-" + cardId);
  setKey(refreshButton_, "account-refresh-" + cardId);
  add(card_);
  card_.show();
  card_.setTitleView(&refreshButton_);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  signal_enter_notify_event().connect([this](GdkEventCrossing*) {
    hovered_ = true;
    update();
    return false;
  });
  signal_leave_notify_event().connect([this](GdkEventCrossing* event) {
    // Moving onto a child is not leaving the card.
    if (event->detail == GDK_NOTIFY_INFERIOR)
      return false;
    hovered_ = false;
    update();
    return false;
  });
  // The card never takes focus itself, but knows when a control inside it has it.
  set_can_focus(false);
  signal_set_focus_child().connect([this](Gtk::Widget* child) {
    focused_ = child != nullptr;
    update();
  });
  refreshButton_.signal_clicked().connect([this] {
    if (refreshButton_.opacityTarget() > 0)
      base::detach(refresh(), "card refresh");
  });
}

// A refresh still waiting holds its own reference to this flag, so it can read it after the card
// is gone.
HoverRefreshCardPanel::~HoverRefreshCardPanel() {
  *alive_ = false;
}

// Replacing the action does not disturb a refresh already running, which works on its own copy.
void HoverRefreshCardPanel::apply(const std::string& language, RefreshAction refresh) {
  action_ = std::move(refresh);
  refreshButton_.set_tooltip_text(t(language, "Refresh"));
  setAccessibleName(refreshButton_, t(language, "Refresh"));
}

// A call during a running refresh, or before an action is set, completes at once without doing
// anything.
base::Task<void> HoverRefreshCardPanel::refresh() {
  if (refreshing_ || !action_)
    co_return;
  refreshing_ = true;
  update();
  std::shared_ptr<bool> alive = alive_;
  // The copy keeps the callable and its captures alive across the wait, even if apply replaces
  // action_ or the card is destroyed.
  RefreshAction action = action_;
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    // The failure is held back so that the refreshing state is cleared first; rethrowing here
    // would leave the button turning and later refreshes refused.
    failure = std::current_exception();
  }
  // A card removed meanwhile drops the result without touching its state.
  if (!*alive)
    co_return;
  refreshing_ = false;
  update();
  if (failure)
    std::rethrow_exception(failure);
}

// A running refresh counts as a reason to show the button, so it stays at full opacity after the
// pointer and focus have left the card.
void HoverRefreshCardPanel::update() {
  refreshButton_.setState(hovered_ || focused_ || refreshing_, refreshing_);
}

} // namespace tovira
