#pragma once

// A clock that moves only when a test says so. Timers, sleeps and time-outs made with it never
// fire by themselves; `advance` moves time on, firing every timer that falls due on the way in
// the order of its due time, each from the loop, and runs what they make ready before it
// returns. So a test of an 8-second limit takes milliseconds, and no test waits for time.

#include <cstdint>
#include <optional>
#include <set>

#include "base/loop.h"

namespace tovira::testing {

class ManualClock : public base::Clock {
public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  // Timers still made with this clock never fire afterwards.
  ~ManualClock() override;

  std::int64_t nowMs() const override { return now_; }
  GSource* newTimeoutSource(unsigned ms) override;

  // Moves time on by `ms`, firing due timers in order. Called from inside a loop callback (a
  // test's coroutine), timers still fire, but work posted to the loop's run queue waits until
  // that callback returns.
  void advance(std::int64_t ms);
  // Timers of this clock that are still waiting.
  std::size_t pendingTimers() const;
  // When the earliest waiting timer falls due; none when no timer waits. Tells a short poll's
  // pause apart from a longer limit running beside real work.
  std::optional<std::int64_t> nextDueMs() const;

private:
  struct Source;
  friend struct Source;
  static GSourceFuncs funcs_;
  std::int64_t now_ = 0;
  std::set<Source*> sources_;
};

} // namespace tovira::testing
