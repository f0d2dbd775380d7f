#pragma once

// The GLib main loop as tasks see it: where time comes from (`Clock`), waiting (`sleep`), owned
// sources (one-shot and periodic timers, idle callbacks), racing a task against a timer, and
// driving the loop from tests and from programs whose whole life is one task.

#include <coroutine>
#include <cstdint>
#include <functional>
#include <utility>

#include <glib.h>

#include "base/errors.h"
#include "base/task.h"

namespace tovira::base {

// Where timers and sleeps get their time. The loop's clock is real monotonic time; a test hands
// its own clock to the objects it drives and moves time on by hand, so no test waits for time
// to pass.
class Clock {
public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale with an arbitrary start.
  virtual std::int64_t nowMs() const = 0;
  // A new source, not yet attached, that becomes ready `ms` after now and, each time its
  // callback asks to go on, `ms` after that. The caller owns the returned reference.
  virtual GSource* newTimeoutSource(unsigned ms) = 0;
};

// The GLib loop's own clock (monotonic time); the default of every timer.
Clock& loopClock();

// Owns one GLib source and removes it on destruction, so a callback can never outlive its owner.
class LoopSource {
public:
  LoopSource() = default;
  LoopSource(const LoopSource&) = delete;
  LoopSource& operator=(const LoopSource&) = delete;
  LoopSource(LoopSource&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  LoopSource& operator=(LoopSource&& other) noexcept;
  ~LoopSource() { reset(); }

  void reset();
  bool active() const noexcept;

protected:
  // Takes over `source` (the caller's reference) and attaches it to the default context.
  void attach(GSource* source, int priority, std::function<bool()> callback);

private:
  GSource* source_ = nullptr;
};

// Calls `fn` once after `ms` milliseconds of `clock` unless cancelled or destroyed first.
class OneShotTimer : public LoopSource {
public:
  OneShotTimer() = default;
  OneShotTimer(unsigned ms, std::function<void()> fn, Clock& clock = loopClock()) {
    start(ms, std::move(fn), clock);
  }
  void start(unsigned ms, std::function<void()> fn, Clock& clock = loopClock());
  void cancel() { reset(); }
};

// Calls `fn` every `ms` milliseconds of `clock` until cancelled or destroyed.
class PeriodicTimer : public LoopSource {
public:
  PeriodicTimer() = default;
  PeriodicTimer(unsigned ms, std::function<void()> fn, Clock& clock = loopClock()) {
    start(ms, std::move(fn), clock);
  }
  void start(unsigned ms, std::function<void()> fn, Clock& clock = loopClock());
  void cancel() { reset(); }
};

// Calls `fn` once when the loop is idle unless cancelled or destroyed first.
class IdleCallback : public LoopSource {
public:
  IdleCallback() = default;
  explicit IdleCallback(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT_IDLE) {
    start(std::move(fn), priority);
  }
  void start(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT_IDLE);
  void cancel() { reset(); }
};

// Waits `ms` milliseconds of `clock` on the main loop.
class SleepAwaiter {
public:
  SleepAwaiter(unsigned milliseconds, Clock& clock) : milliseconds_(milliseconds), clock_(clock) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume() const noexcept {}

private:
  unsigned milliseconds_;
  Clock& clock_;
  OneShotTimer timer_;
};
inline SleepAwaiter sleep(unsigned milliseconds, Clock& clock = loopClock()) {
  return SleepAwaiter(milliseconds, clock);
}

// Races `inner` against a timer of `clock`. On time-out the caller gets a `TimeoutError`; the
// inner task is abandoned, not stopped, and whatever it gives later is ignored.
template <class T> Task<T> withTimeout(Task<T> inner, unsigned ms, Clock& clock = loopClock()) {
  Completion<T> race;
  auto innerState = inner.state();
  innerState->onComplete([race, innerState]() mutable {
    if (innerState->error()) {
      race.fail(innerState->error());
    } else if constexpr (std::is_void_v<T>) {
      race.complete();
    } else if constexpr (std::is_copy_constructible_v<T>) {
      race.complete(innerState->value());
    } else {
      race.complete(innerState->take());
    }
  });
  OneShotTimer timer(
      ms, [race, ms]() mutable { race.fail(TimeoutError(ms)); }, clock);
  co_return co_await race.task();
}

// Drives the default main context until `task` has completed, then gives its result. For tests
// and for programs whose whole life is one task.
template <class T> decltype(auto) runUntilComplete(const Task<T>& task) {
  while (!task.done())
    g_main_context_iteration(nullptr, TRUE);
  return task.result();
}
// Drives the loop until `predicate` holds or `ms` of real time pass (a guard against a test
// that would hang, not a wait for time); gives whether it held. The guard is generous: the
// sanitizer builds on a loaded machine run TLS handshakes a hundred times slower.
bool runLoopUntil(const std::function<bool()>& predicate, unsigned ms = 60000);
// Runs every source that is ready now, and what they make ready, without blocking.
void drainLoop();

} // namespace tovira::base
