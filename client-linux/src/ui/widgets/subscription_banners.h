#pragma once

// The banners of a subscription that stops or is about to hand over: `SubscriptionAccessBanner`
// (red: why the service is paused, with a button to buy a plan or look at the queued ones) and
// `QueuedSubscriptionNoticeBanner` (when the queued plan starts, with its close button).

#include <functional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "models/subscription_access_state.h"
#include "ui/kit/layout.h"
#include "ui/kit/view_model.h"

namespace tovira {

class SubscriptionAccessBanner : public WidthBreakpoint {
public:
  SubscriptionAccessBanner();
  void apply(const std::string& language, const SubscriptionAccessState& state,
             std::function<void()> onAction);
  Gtk::Label& title() { return title_; }
  Gtk::Label& detail() { return detail_; }
  Gtk::Button& button() { return button_; }

private:
  Applied<std::pair<std::string, SubscriptionAccessState>> applied_;
  std::function<void()> onAction_;
  Gtk::Box frame_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Image symbol_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label title_, detail_;
  Gtk::Button button_;
  Gtk::Box buttonRow_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image buttonIcon_;
  Gtk::Label buttonLabel_;
};

class QueuedSubscriptionNoticeBanner : public WidthBreakpoint {
public:
  QueuedSubscriptionNoticeBanner();
  // `onViewPlans` empty: no view-plans button.
  void apply(const std::string& language, const SubscriptionAccessState& state, bool trafficWarning,
             std::function<void()> onViewPlans, std::function<void()> onDismiss);
  Gtk::Label& text() { return text_; }
  Gtk::Button& viewPlansButton() { return viewPlans_; }
  Gtk::Button& dismissButton() { return dismiss_; }

private:
  std::function<void()> onViewPlans_, onDismiss_;
  Gtk::Box frame_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Label text_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button viewPlans_, dismiss_;
};

// The style sheet of the overview and its banners, installed once per screen above the theme.
void installOverviewStyle();

} // namespace tovira
