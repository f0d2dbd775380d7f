#include "base/loop.h"

namespace tovira::base {

namespace {

class GLibClock final : public Clock {
public:
  std::int64_t nowMs() const override { return g_get_monotonic_time() / 1000; }
  GSource* newTimeoutSource(unsigned ms) override { return g_timeout_source_new(ms); }
};

struct SourceCallback {
  std::function<bool()> fn;
};

gboolean dispatchSourceCallback(gpointer data) {
  // The callback may destroy the owning LoopSource (and with it this source); the closure is
  // only freed by the source's destroy notify after dispatch returns, so calling it is safe.
  auto* callback = static_cast<SourceCallback*>(data);
  return callback->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeSourceCallback(gpointer data) {
  delete static_cast<SourceCallback*>(data);
}

} // namespace

Clock& loopClock() {
  static GLibClock clock;
  return clock;
}

LoopSource& LoopSource::operator=(LoopSource&& other) noexcept {
  if (this != &other) {
    reset();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void LoopSource::reset() {
  if (source_) {
    GSource* source = std::exchange(source_, nullptr);
    g_source_destroy(source);
    g_source_unref(source);
  }
}

bool LoopSource::active() const noexcept {
  return source_ && !g_source_is_destroyed(source_);
}

void LoopSource::attach(GSource* source, int priority, std::function<bool()> callback) {
  reset();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, dispatchSourceCallback, new SourceCallback{std::move(callback)},
                        freeSourceCallback);
  g_source_attach(source, nullptr);
  source_ = source;
}

void OneShotTimer::start(unsigned ms, std::function<void()> fn, Clock& clock) {
  attach(clock.newTimeoutSource(ms), G_PRIORITY_DEFAULT, [fn = std::move(fn)] {
    fn();
    return false;
  });
}

void PeriodicTimer::start(unsigned ms, std::function<void()> fn, Clock& clock) {
  attach(clock.newTimeoutSource(ms), G_PRIORITY_DEFAULT, [fn = std::move(fn)] {
    fn();
    return true;
  });
}

void IdleCallback::start(std::function<void()> fn, int priority) {
  attach(g_idle_source_new(), priority, [fn = std::move(fn)] {
    fn();
    return false;
  });
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> handle) {
  timer_.start(
      milliseconds_, [handle] { handle.resume(); }, clock_);
}

bool runLoopUntil(const std::function<bool()>& predicate, unsigned ms) {
  bool timedOut = false;
  OneShotTimer limit(ms, [&] { timedOut = true; });
  // The answer is the one that ended the wait: asking once more could see the condition pass
  // again (another process came and went) and report a wait that succeeded as failed.
  for (;;) {
    if (predicate())
      return true;
    if (timedOut)
      return false;
    g_main_context_iteration(nullptr, TRUE);
  }
}

void drainLoop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

} // namespace tovira::base
