/*
 * Reports when a widget's width crosses a limit, handing the news to the main loop, and wraps a
 * child in libhandy's clamp to cap its width.
 */
#include "ui/kit/layout.h"

#include <glibmm/main.h>
#include <handy.h>

namespace tovira {

WidthBreakpoint::WidthBreakpoint(int breakpoint, std::function<void(bool below)> onChange)
    : breakpoint_(breakpoint), onChange_(std::move(onChange)) {
  set_visible_window(false);
}

void WidthBreakpoint::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::EventBox::on_size_allocate(allocation);
  const bool below = allocation.get_width() < breakpoint_;
  // `known_` lets the first allocation report even when the answer equals the initial false.
  if (known_ && below == below_)
    return;
  known_ = true;
  below_ = below;
  // Changing the layout inside an allocation would be ignored until the next one: tell the
  // owner from the loop instead.
  pending_.disconnect();
  // The high idle priority runs ahead of GTK's own resize and redraw work, so the new layout is in
  // place for them.
  pending_ = Glib::signal_idle().connect(
      [this] {
        if (onChange_)
          onChange_(below_);
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

Gtk::Widget* makeClamp(Gtk::Widget& child, int maximumWidth) {
  // The static initialiser runs `hdy_init` once, before the first clamp is created.
  static const bool initialised = (hdy_init(), true);
  (void)initialised;
  GtkWidget* clamp = hdy_clamp_new();
  hdy_clamp_set_maximum_size(HDY_CLAMP(clamp), maximumWidth);
  hdy_clamp_set_tightening_threshold(HDY_CLAMP(clamp), maximumWidth);
  gtk_container_add(GTK_CONTAINER(clamp), child.gobj());
  gtk_widget_show(clamp);
  return Gtk::manage(Glib::wrap(clamp));
}

} // namespace tovira
