/*
 * Shows at most one toast at a time over a window. A request finds the window's root overlay, and
 * its layer drops the current toast and builds a new view, which fades in and starts its display
 * timer. When that ends, the view plays the animation backwards and asks the layer to remove it.
 * The layer owns the view, and a serial number ties each late removal to the toast it was meant
 * for.
 */
#include "ui/kit/mono_toast.h"

#include <algorithm>

#include <glib.h>

#include "ui/kit/root_overlay.h"
#include "ui/kit/widget_keys.h"

namespace tovira {

namespace {

constexpr int kRightInset = 26;
constexpr int kBottomInset = 24;
constexpr int kWidestToast = 440;
constexpr int kWindowMargin = 48;
constexpr double kSlideShare = 0.12;

// Strips ASCII white space from both ends; a text of nothing but blanks becomes empty, which
// `show` ignores.
std::string trimmed(std::string_view text) {
  const auto isSpace = [](unsigned char c) { return g_ascii_isspace(c); };
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  return std::string(text);
}

} // namespace

// Ignores case and outer blanks, so " WARN " reads as warning. Any unknown or empty word falls
// back to info.
ToastTone readToastTone(std::string_view tone) {
  std::string word = trimmed(tone);
  for (char& c : word)
    c = g_ascii_tolower(c);
  if (word == "success" || word == "ok")
    return ToastTone::success;
  if (word == "warning" || word == "warn")
    return ToastTone::warning;
  if (word == "error" || word == "err")
    return ToastTone::error;
  return ToastTone::info;
}

const char* toastToneName(ToastTone tone) {
  switch (tone) {
  case ToastTone::success:
    return "success";
  case ToastTone::warning:
    return "warning";
  case ToastTone::error:
    return "error";
  case ToastTone::info:
    break;
  }
  return "info";
}

ToastView::ToastView(ToastLayer& layer, std::string message, ToastTone tone, ToastAction action,
                     std::uint64_t serial, base::Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), layer_(layer), message_(std::move(message)),
      tone_(tone), action_(std::move(action)), serial_(serial), clock_(clock),
      animation_(
          *this, ToastLayer::kAnimationMs, [this](double p) { onFrame(p); }, clock) {
  setKey(*this, "mono-toast");
  get_style_context()->add_class("mono-toast");
  get_style_context()->add_class(std::string("tone-") + toastToneName(tone_));
  set_halign(Gtk::ALIGN_END);
  set_valign(Gtk::ALIGN_END);
  set_margin_end(kRightInset);
  set_margin_bottom(kBottomInset);
  label_.set_text(message_);
  label_.set_line_wrap(true);
  label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label_.set_xalign(0.0);
  label_.get_style_context()->add_class("mono-toast-message");
  pack_start(label_, true, true);
  action_.label = trimmed(action_.label);
  // A label without a callback is dropped, so no button appears that would do nothing.
  if (!action_.onAction)
    action_.label.clear();
  if (!action_.label.empty()) {
    actionButton_.set_label(action_.label);
    actionButton_.set_relief(Gtk::RELIEF_NONE);
    actionButton_.set_valign(Gtk::ALIGN_CENTER);
    actionButton_.get_style_context()->add_class("mono-toast-action");
    setKey(actionButton_, "mono-toast-action");
    actionButton_.signal_clicked().connect([this] {
      // The toast goes first, then the action runs (it may show another toast).
      auto onAction = action_.onAction;
      // Destroys this view and `action_` with it, so from here on only the local copy of the
      // callback may be used.
      layer_.removeImmediately();
      onAction();
    });
    pack_start(actionButton_, false, false);
  }
  setAccessibleName(*this, message_);
  set_opacity(0.0);
  show_all();
  animation_.start();
  // Starts together with the fade-in, so the visible time includes it.
  displayTimer_.start(
      ToastLayer::kVisibleMs, [this] { startHiding(); }, clock_);
}

// The animation and both timers call back into this object, so they are stopped before its members
// go.
ToastView::~ToastView() {
  animation_.stop();
  displayTimer_.cancel();
  removalTimer_.cancel();
}

void ToastView::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // The cap follows the window's width, but the result never falls below the minimum, which GTK
  // requires.
  natural = std::max(minimum, std::min(natural, ToastLayer::maximumWidth(layer_.windowWidth())));
}

void ToastView::onFrame(double progress) {
  const double eased = hiding_ ? 1.0 - easeInCubic(progress) : easeOutCubic(progress);
  set_opacity(eased);
  slide_ = kSlideShare * (1.0 - eased);
  // Below its place by a share of its own height (the margin may go negative in GTK's eyes,
  // so the card is moved by shrinking the bottom inset only as far as zero).
  const int height = get_allocated_height() > 1 ? get_allocated_height() : 0;
  // With a 100px card at the start of the fade-in, 0.12 of the height is 12, so the margin is 24 -
  // 12 = 12. A 300px card would give -12 and stops at 0.
  set_margin_bottom(std::max(0, kBottomInset - static_cast<int>(slide_ * height)));
}

void ToastView::startHiding() {
  if (hiding_)
    return;
  // Set before the animation restarts, because `onFrame` reads it to run the fade backwards. It
  // also makes a second call do nothing.
  hiding_ = true;
  animation_.start();
  const std::uint64_t serial = serial_;
  removalTimer_.start(
      ToastLayer::kAnimationMs, [this, serial] { layer_.finishDismissal(serial, this); }, clock_);
}

ToastLayer::ToastLayer(RootOverlay& root, base::Clock& clock) : root_(root), clock_(clock) {
  holder_.set_halign(Gtk::ALIGN_FILL);
  holder_.set_valign(Gtk::ALIGN_FILL);
}

int ToastLayer::windowWidth() const {
  return root_.get_allocated_width();
}

ToastLayer::~ToastLayer() {
  current_.reset();
}

Gtk::Widget* ToastLayer::currentWidget() const {
  return current_.get();
}

int ToastLayer::maximumWidth(int windowWidth) {
  // A 1000px window gives 440, a 400px one 352, and one narrower than the margin gives 0 rather
  // than a negative width.
  return std::max(0, std::min(kWidestToast, windowWidth - kWindowMargin));
}

void ToastLayer::show(std::string_view message, std::string_view toastId, std::string_view tone,
                      ToastAction action) {
  std::string text = trimmed(message);
  if (text.empty())
    return;
  const ToastTone reading = readToastTone(tone);
  // Built from the tone as read, so "err" and "error" with the same id match. While that toast is
  // up, a repeat is ignored, even with a different message, and its timer is not restarted.
  std::string key = std::string(toastToneName(reading)) + ":" + std::string(toastId);
  if (current_ && key_ == key)
    return;
  removeImmediately();
  ++serial_;
  key_ = std::move(key);
  current_ = std::make_unique<ToastView>(*this, std::move(text), reading, std::move(action),
                                         serial_, clock_);
  holder_.pack_start(*current_, true, true);
  // The holder joins the overlay once, on the first toast, and stays there. Pass-through lets
  // clicks beside the toast reach the page below.
  if (!holder_.get_parent()) {
    root_.add_overlay(holder_);
    root_.set_overlay_pass_through(holder_, true);
  }
  holder_.show();
  current_->show();
}

void ToastLayer::removeImmediately() {
  if (!current_)
    return;
  // Moving the view out first leaves the layer already empty while the widget is detached; the
  // view is destroyed when this function returns.
  std::unique_ptr<ToastView> gone = std::move(current_);
  key_.clear();
  holder_.remove(*gone);
}

void ToastLayer::finishDismissal(std::uint64_t serial, const ToastView* view) {
  // A late step of a replaced toast never removes the newer one.
  if (serial_ != serial || current_.get() != view)
    return;
  removeImmediately();
}

bool ToastLayer::place(Gtk::Widget* child, Gdk::Rectangle& rect, int width, int height) const {
  if (child != &holder_)
    return false;
  // The holder covers the whole window; the toast finds its corner through its own end alignment
  // and margins.
  rect = Gdk::Rectangle(0, 0, width, height);
  return true;
}

void MonoToast::show(Gtk::Widget& anywhere, std::string_view message, std::string_view toastId,
                     std::string_view tone, ToastAction action) {
  // Without a root overlay around the widget, the request is dropped silently.
  if (RootOverlay* root = RootOverlay::of(anywhere))
    root->toasts().show(message, toastId, tone, std::move(action));
}

} // namespace tovira
