#pragma once

// The window's frame: the root overlay around a column of the top navigation, the page bar,
// the guest strip and the current page. Only the current page exists: a change of the page
// index destroys the page shown and makes the new one, so leaving a page discards its view
// state. Pages whose area has not arrived yet show `PendingPage` in their slot.

#include <functional>
#include <memory>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "base/loop.h"
#include "ui/kit/root_overlay.h"
#include "ui/kit/view_model.h"
#include "ui/widgets/cards.h"
#include "ui/widgets/navigation.h"

namespace tovira {

struct AppFrameVm {
  std::string language = "en";
  MonoTopNavVm nav{};
  MonoTopBarVm bar{};
  bool guestStrip = false;
  // A required update blocks use: the head and the strip give way to the page alone.
  bool blocked = false;
  bool operator==(const AppFrameVm&) const = default;
};

struct AppFrameCallbacks {
  MonoTopNavCallbacks nav{};
  MonoTopBarCallbacks bar{};
  std::function<void()> guestSignIn{};
};

// A page whose area has not arrived yet: its title and a line saying it is on its way.
class PendingPage : public AppPage {
public:
  PendingPage(int index, const std::string& title);
};

class AppFrame : public RootOverlay {
public:
  explicit AppFrame(base::Clock& clock = base::loopClock());
  void apply(const AppFrameVm& vm, AppFrameCallbacks callbacks);

  // The page at `index`, made by `make` when the index differs from the page shown (the
  // previous page is destroyed first).
  Gtk::Widget& showPage(int index, const std::function<std::unique_ptr<Gtk::Widget>()>& make);
  Gtk::Widget* page() const { return page_.get(); }
  int pageIndex() const { return pageIndex_; }
  // The ticker's slot of the page bar (overview only).
  void setTicker(Gtk::Widget* ticker) { bar_.setTicker(ticker); }

  MonoTopNav& nav() { return nav_; }
  MonoTopBar& bar() { return bar_; }
  Gtk::Box& guestStrip() { return guestStrip_; }
  Gtk::Button& guestSignInButton() { return guestSignIn_; }

private:
  Applied<AppFrameVm> applied_;
  AppFrameCallbacks callbacks_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  MonoTopNav nav_;
  MonoTopBar bar_;
  Gtk::Box guestStrip_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Label guestText_;
  Gtk::Button guestSignIn_;
  Gtk::Box pageSlot_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<Gtk::Widget> page_;
  int pageIndex_ = -1;
};

} // namespace tovira
