#pragma once

// The longest time the main loop went without running a 1 ms timer while some work ran on it:
// the longest stall a window would have seen. `finish` counts the stretch from the last tick to
// the work's completion too, since the work's last step blocks the loop as much as any other.
// On a loaded machine that gap also holds the time the loop's thread waited for a processor;
// `longestBusy` is the most processor time the thread spent between two ticks, the part of a
// gap that is the loop's own work.

#include <algorithm>

#include <time.h>

#include <glib.h>

namespace tovira::bench {

class LoopStallMeter {
public:
  LoopStallMeter() : last_(g_get_monotonic_time()), lastCpu_(threadCpu()) {
    // Above the loop's default work, so a tick runs as soon as the loop is free.
    id_ = g_timeout_add_full(G_PRIORITY_HIGH, 1, &LoopStallMeter::tick, this, nullptr);
  }
  ~LoopStallMeter() { g_source_remove(id_); }
  LoopStallMeter(const LoopStallMeter&) = delete;
  LoopStallMeter& operator=(const LoopStallMeter&) = delete;

  // The longest gap in milliseconds, the one that ends now included.
  double finish() {
    longest_ = std::max(longest_, g_get_monotonic_time() - last_);
    longestBusy_ = std::max(longestBusy_, threadCpu() - lastCpu_);
    return static_cast<double>(longest_) / 1000.0;
  }
  // The most processor time between two ticks in milliseconds, after `finish`.
  double longestBusy() const { return static_cast<double>(longestBusy_) / 1000.0; }

private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<LoopStallMeter*>(data);
    const gint64 now = g_get_monotonic_time();
    self->longest_ = std::max(self->longest_, now - self->last_);
    self->last_ = now;
    const gint64 cpu = threadCpu();
    self->longestBusy_ = std::max(self->longestBusy_, cpu - self->lastCpu_);
    self->lastCpu_ = cpu;
    return G_SOURCE_CONTINUE;
  }

  // This thread's processor time in microseconds.
  static gint64 threadCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<gint64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  }

  gint64 last_ = 0;
  gint64 longest_ = 0;
  gint64 lastCpu_ = 0;
  gint64 longestBusy_ = 0;
  guint id_ = 0;
};

} // namespace tovira::bench
