/*
 * Builds the window frame once, then keeps it current through two separate paths. apply() passes
 * new values and callbacks to the navigation and page bar and decides whether the guest strip
 * shows, while showPage() swaps the widget in the page slot. Neither path touches the other, so a
 * new record leaves the current page in place.
 */
#include "ui/pages/app_frame.h"

#include "l10n/translations.h"
#include "ui/kit/theme_provider.h"
#include "ui/kit/widget_keys.h"
#include "ui/widgets/subscription_banners.h"

namespace tovira {

PendingPage::PendingPage(int index, const std::string& title) {
  auto* body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  auto* heading = Gtk::manage(new Gtk::Label(title));
  heading->get_style_context()->add_class("hero-title");
  heading->set_xalign(0);
  body->pack_start(*heading, false, false);
  setKey(*this, "page-pending-" + std::to_string(index));
  setBody(*body);
  // showPage() calls only show() on a page, so the children must be made visible here.
  show_all();
}

AppFrame::AppFrame(base::Clock& clock) : RootOverlay(clock), nav_(clock) {
  installOverviewStyle();
  setKey(*this, "app-frame");
  // The page background under everything: the engine's own window is black.
  column_.get_style_context()->add_class("mono-page");
  guestStrip_.get_style_context()->add_class("guest-strip");
  setKey(guestStrip_, "guest-access-strip");
  guestSignIn_.get_style_context()->add_class("text-button");
  setKey(guestSignIn_, "guest-access-sign-in");
  useHandCursor(guestSignIn_);
  // The handler reads callbacks_ at click time, so it uses the set stored by the latest apply().
  guestSignIn_.signal_clicked().connect([this] {
    if (callbacks_.guestSignIn)
      callbacks_.guestSignIn();
  });
  guestStrip_.pack_start(guestText_, false, false);
  guestStrip_.pack_start(guestSignIn_, false, false);
  // Keeps column_.show_all() below from revealing the strip before a record asks for it.
  guestStrip_.set_no_show_all(true);
  column_.pack_start(nav_, false, false);
  column_.pack_start(bar_, false, false);
  column_.pack_start(guestStrip_, false, false);
  column_.pack_start(pageSlot_, true, true);
  setContent(column_);
  column_.show_all();
}

void AppFrame::apply(const AppFrameVm& vm, AppFrameCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  nav_.apply(vm.nav, callbacks_.nav);
  bar_.apply(vm.bar, callbacks_.bar);
  applied_.apply(vm, [this](const AppFrameVm& v) {
    nav_.set_visible(!v.blocked);
    bar_.set_visible(!v.blocked);
    if (v.guestStrip && !v.blocked) {
      guestText_.set_text(t(v.language, "Guest access in progress"));
      guestSignIn_.set_label(t(v.language, "Sign in to unlock more nodes and full features"));
      // show_all() skips a widget that has this flag set, so it is cleared first.
      guestStrip_.set_no_show_all(false);
      guestStrip_.show_all();
    } else {
      guestStrip_.hide();
    }
  });
}

Gtk::Widget& AppFrame::showPage(int index,
                                const std::function<std::unique_ptr<Gtk::Widget>()>& make) {
  // Showing index 2 twice runs make once; index 3 then replaces the page. make must not return
  // null, since its result is dereferenced.
  if (page_ && index == pageIndex_)
    return *page_;
  if (page_) {
    pageSlot_.remove(*page_);
    page_.reset();
  }
  pageIndex_ = index;
  page_ = make();
  pageSlot_.pack_start(*page_, true, true);
  page_->show();
  return *page_;
}

} // namespace tovira
