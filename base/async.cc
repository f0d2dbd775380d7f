#include "base/async.h"

#include <deque>

namespace tovira::base {

namespace {

// One FIFO queue drained by a single high-priority idle source, so resumptions run in exactly
// the order they were posted, ahead of timers and I/O.
struct RunQueue {
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

RunQueue& runQueue() {
  static RunQueue queue;
  return queue;
}

gboolean drainRunQueue(gpointer) {
  auto& queue = runQueue();
  // Only what was queued before this turn runs now; work it queues waits for the next turn so
  // a chain of resumptions cannot starve the rest of the loop.
  std::size_t count = queue.items.size();
  while (count-- > 0 && !queue.items.empty()) {
    auto fn = std::move(queue.items.front());
    queue.items.pop_front();
    try {
      fn();
    } catch (...) {
      logDetachedFailure("loop callback", std::current_exception());
    }
  }
  if (queue.items.empty()) {
    queue.scheduled = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

} // namespace

void postToLoop(std::function<void()> fn) {
  auto& queue = runQueue();
  queue.items.push_back(std::move(fn));
  if (!queue.scheduled) {
    queue.scheduled = true;
    g_idle_add_full(G_PRIORITY_HIGH, drainRunQueue, nullptr, nullptr);
  }
}

void logDetachedFailure(const std::string& what, std::exception_ptr error) {
  g_log("tovira", G_LOG_LEVEL_WARNING, "%s failed: %s", what.c_str(),
        describeException(error).c_str());
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> handle) const {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, milliseconds,
      [](gpointer data) -> gboolean {
        std::coroutine_handle<>::from_address(data).resume();
        return G_SOURCE_REMOVE;
      },
      handle.address(), nullptr);
}

namespace {
struct SourceCallback {
  std::function<bool()> fn;
};
gboolean dispatchSourceCallback(gpointer data) {
  // The callback may destroy the owning LoopSource (and with it this source); the closure is
  // only freed by the source's destroy notify after dispatch returns, so calling it is safe.
  auto* callback = static_cast<SourceCallback*>(data);
  return callback->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void freeSourceCallback(gpointer data) { delete static_cast<SourceCallback*>(data); }
} // namespace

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

bool LoopSource::active() const noexcept { return source_ && !g_source_is_destroyed(source_); }

void LoopSource::attach(GSource* source, int priority, std::function<bool()> callback) {
  reset();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, dispatchSourceCallback, new SourceCallback{std::move(callback)},
                        freeSourceCallback);
  g_source_attach(source, nullptr);
  source_ = source;
}

void OneShotTimer::start(unsigned ms, std::function<void()> fn) {
  attach(g_timeout_source_new(ms), G_PRIORITY_DEFAULT, [fn = std::move(fn)] {
    fn();
    return false;
  });
}

void PeriodicTimer::start(unsigned ms, std::function<void()> fn) {
  attach(g_timeout_source_new(ms), G_PRIORITY_DEFAULT, [fn = std::move(fn)] {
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

SerialChain::Guard& SerialChain::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    link_ = std::exchange(other.link_, std::nullopt);
  }
  return *this;
}

void SerialChain::Guard::release() {
  if (link_) {
    link_->complete();
    link_.reset();
  }
}

Task<SerialChain::Guard> SerialChain::join() {
  Completion<void> link;
  Task<void> previous = std::exchange(tail_, link.task());
  if (previous.valid() && !previous.done()) {
    try {
      co_await previous;
    } catch (...) {
      // An earlier link's failure belongs to its own caller; the line moves on.
    }
  }
  co_return Guard(std::move(link));
}

void throwError(GError* error) {
  const GQuark domain = error->domain;
  const int code = error->code;
  std::string message = error->message ? error->message : "";
  g_error_free(error);
  if (domain == G_IO_ERROR && code == G_IO_ERROR_CANCELLED) throw CancelledError();
  throw GioError(domain, code, std::move(message));
}

void throwIfError(GError* error) {
  if (error) throwError(error);
}

void GioAwaiter::await_suspend(std::coroutine_handle<> handle) {
  handle_ = handle;
  start_(&GioAwaiter::ready, this);
}

void GioAwaiter::ready(GObject*, GAsyncResult* result, gpointer self) {
  auto* awaiter = static_cast<GioAwaiter*>(self);
  awaiter->result_ = GObjectRef<GAsyncResult>::share(result);
  awaiter->handle_.resume();
}

bool runLoopUntil(const std::function<bool()>& predicate, unsigned ms) {
  bool timedOut = false;
  OneShotTimer limit(ms, [&] { timedOut = true; });
  while (!predicate() && !timedOut) g_main_context_iteration(nullptr, TRUE);
  return predicate();
}

void drainLoop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

} // namespace tovira::base
