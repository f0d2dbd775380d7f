/*
 * Runs a timed animation on GTK's frame ticks, with the progress taken from the given clock. start
 * registers the tick callback, each tick calls step, and step hands the progress to onFrame_ until
 * it reaches 1.
 */
#include "ui/kit/ui_clock.h"

#include <algorithm>

namespace tovira {

ClockAnimation::ClockAnimation(Gtk::Widget& widget, unsigned durationMs,
                               std::function<void(double)> onFrame, base::Clock& clock)
    : widget_(widget), durationMs_(durationMs), onFrame_(std::move(onFrame)), clock_(clock) {}

ClockAnimation::~ClockAnimation() {
  stop();
}

void ClockAnimation::start() {
  startMs_ = clock_.nowMs();
  started_ = true;
  // A restart keeps the registered callback and only moves the start time.
  if (tick_ == 0) {
    tick_ = gtk_widget_add_tick_callback(
        widget_.gobj(),
        [](GtkWidget*, GdkFrameClock*, gpointer self) {
          static_cast<ClockAnimation*>(self)->step();
          return static_cast<ClockAnimation*>(self)->tick_ != 0 ? G_SOURCE_CONTINUE
                                                                : G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  onFrame_(0.0);
}

void ClockAnimation::stop() {
  if (tick_ != 0) {
    gtk_widget_remove_tick_callback(widget_.gobj(), tick_);
    tick_ = 0;
  }
}

double ClockAnimation::progress() const {
  if (!started_)
    return 0.0;
  if (durationMs_ == 0)
    return 1.0;
  // Started at 1000 ms with a duration of 180, a clock at 1090 gives 0.5, and from 1180 on it
  // gives 1.
  return std::clamp(static_cast<double>(clock_.nowMs() - startMs_) / durationMs_, 0.0, 1.0);
}

void ClockAnimation::step() {
  if (tick_ == 0)
    return;
  const double value = progress();
  if (value >= 1.0) {
    // Removing from inside the tick is allowed: the callback's return also says stop.
    const guint tick = tick_;
    tick_ = 0;
    gtk_widget_remove_tick_callback(widget_.gobj(), tick);
  }
  onFrame_(value);
}

double easeOutCubic(double t) {
  // Fast at first, slow at the end: half the time gives 1 - 0.125 = 0.875.
  const double u = 1.0 - t;
  return 1.0 - u * u * u;
}

double easeInCubic(double t) {
  return t * t * t;
}

} // namespace tovira
