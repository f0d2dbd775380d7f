#pragma once

// Responsive layout that GTK 3 lacks: a width breakpoint that tells its owner which side of a
// width it is on, and a clamp that keeps its child at most a given width, centred (libhandy's
// HdyClamp).

#include <functional>

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>

namespace tovira {

// Reports, after each allocation, whether its width is below `breakpoint`; `onChange` runs
// from the loop (not inside the allocation) when the answer changes, and once for the first
// allocation. The child takes the whole allocation.
class WidthBreakpoint : public Gtk::EventBox {
public:
  WidthBreakpoint(int breakpoint, std::function<void(bool below)> onChange);
  // A report still waiting in the loop must not reach a breakpoint that is gone.
  ~WidthBreakpoint() override { pending_.disconnect(); }
  bool below() const { return below_; }

protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

private:
  int breakpoint_;
  std::function<void(bool)> onChange_;
  bool known_ = false;
  bool below_ = false;
  sigc::connection pending_;
};

// Holds one child at most `maximumWidth` wide, centred, and the full width below that
// (HdyClamp with no tightening threshold).
Gtk::Widget* makeClamp(Gtk::Widget& child, int maximumWidth);

} // namespace tovira
