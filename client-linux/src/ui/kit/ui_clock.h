#pragma once

// Where the kit's widget timers take their time: the toast's display and removal timers, the
// refresh button's turn, the navigation buttons' motion. Widgets take a `base::Clock&` that
// defaults to the loop's clock; tests hand in tests/support's `ManualClock` and move time by
// hand. `ClockAnimation` is the frame-driven helper the animated widgets use: it reads the
// progress from the clock at each frame, so a manual clock decides what a frame shows.

#include <cstdint>
#include <functional>

#include <gtkmm/widget.h>

#include "base/loop.h"

namespace tovira {

// A 0..1 progress over `durationMs` from the moment `start` is called, read from the clock
// and redrawn at each frame of `widget` while it runs. `onFrame` receives the progress (it
// reaches 1 exactly once, then the animation stops).
class ClockAnimation {
public:
  ClockAnimation(Gtk::Widget& widget, unsigned durationMs, std::function<void(double)> onFrame,
                 base::Clock& clock = base::loopClock());
  ~ClockAnimation();
  ClockAnimation(const ClockAnimation&) = delete;
  ClockAnimation& operator=(const ClockAnimation&) = delete;

  // Starts over from 0 (an animation that runs is restarted).
  void start();
  // Stops where it is, without a last frame.
  void stop();
  bool running() const { return tick_ != 0; }
  // The progress now (1 when not running after having finished, 0 before the first start).
  double progress() const;
  // Steps the animation from the clock outside a frame (tests with a manual clock call it
  // after `advance`, the gallery before a snapshot).
  void step();

private:
  Gtk::Widget& widget_;
  unsigned durationMs_;
  std::function<void(double)> onFrame_;
  base::Clock& clock_;
  std::int64_t startMs_ = 0;
  bool started_ = false;
  guint tick_ = 0;
};

// The ease-out and ease-in cubic curves of the kit's motions.
double easeOutCubic(double t);
double easeInCubic(double t);

} // namespace tovira
