/*
 * Feeds GLib's main loop with timers whose readiness depends on a plain counter instead of real
 * time. `advance` steps that counter from one due time to the next and drains the loop at each
 * stop. Clock and timers hold raw pointers to each other: a timer leaves `sources_` when GLib
 * finalizes it, and a clock that goes first clears the pointer in those left.
 */
#include "support/manual_clock.h"

#include <optional>

namespace tovira::testing {

// `base` has to stay the first member, because `GSource*` and `Source*` are cast into each other.
// GLib allocates the memory, so no constructor runs.
struct ManualClock::Source {
  GSource base;
  ManualClock* clock;
  std::int64_t due;
  unsigned interval;

  bool ready() const { return clock != nullptr && clock->now_ >= due; }

  static gboolean prepare(GSource* source, gint* timeout) {
    // Time moves only in `advance`, which wakes the loop itself: nothing to wait for here.
    *timeout = -1;
    return reinterpret_cast<Source*>(source)->ready();
  }
  static gboolean check(GSource* source) { return reinterpret_cast<Source*>(source)->ready(); }
  static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer data) {
    auto* self = reinterpret_cast<Source*>(source);
    if (callback == nullptr || !callback(data))
      return G_SOURCE_REMOVE;
    // The callback may have destroyed the clock, hence this check. The period restarts from the
    // clock's present time: with interval 100, a callback that advanced to 250 is next due at 350.
    if (self->clock != nullptr)
      self->due = self->clock->now_ + self->interval;
    return G_SOURCE_CONTINUE;
  }
  static void finalize(GSource* source) {
    auto* self = reinterpret_cast<Source*>(source);
    if (self->clock != nullptr)
      self->clock->sources_.erase(self);
  }
};

GSourceFuncs ManualClock::funcs_ = {ManualClock::Source::prepare,
                                    ManualClock::Source::check,
                                    ManualClock::Source::dispatch,
                                    ManualClock::Source::finalize,
                                    nullptr,
                                    nullptr};

ManualClock::~ManualClock() {
  for (Source* source : sources_)
    source->clock = nullptr;
}

GSource* ManualClock::newTimeoutSource(unsigned ms) {
  GSource* source = g_source_new(&funcs_, sizeof(Source));
  auto* self = reinterpret_cast<Source*>(source);
  self->clock = this;
  self->due = now_ + ms;
  // A period of zero would fire forever within one advance.
  self->interval = ms > 0 ? ms : 1;
  g_source_set_name(source, "tovira manual timer");
  sources_.insert(self);
  return source;
}

std::optional<std::int64_t> ManualClock::nextDueMs() const {
  std::optional<std::int64_t> next;
  // A source stays in the set until its last reference goes, so destroyed ones and ones not yet
  // attached are passed over.
  for (Source* source : sources_) {
    if (g_source_is_destroyed(&source->base) || g_source_get_context(&source->base) == nullptr)
      continue;
    if (!next || source->due < *next)
      next = source->due;
  }
  return next;
}

void ManualClock::advance(std::int64_t ms) {
  const std::int64_t target = now_ + ms;
  std::optional<std::int64_t> previous;
  // Looked up afresh each round, so timers re-armed by callbacks count too: from 0, `advance(250)`
  // with a repeating 100 ms timer stops at 100 and 200, then ends at 250.
  while (auto next = nextDueMs()) {
    if (*next > target)
      break;
    // A timer that is due but cannot run (its own callback called `advance`) stops the walk.
    if (previous && *next == *previous && *next <= now_)
      break;
    previous = next;
    if (*next > now_)
      now_ = *next;
    base::drainLoop();
  }
  now_ = target;
  base::drainLoop();
}

std::size_t ManualClock::pendingTimers() const {
  std::size_t count = 0;
  for (Source* source : sources_) {
    if (!g_source_is_destroyed(&source->base) && g_source_get_context(&source->base) != nullptr)
      ++count;
  }
  return count;
}

} // namespace tovira::testing
