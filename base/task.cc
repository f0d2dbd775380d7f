#include "base/task.h"

#include <deque>

namespace tovira::base {

namespace {

// One FIFO queue drained by an idle source, so resumptions run in exactly the order they were
// posted. The first batch runs at high priority, ahead of timers and I/O; whatever that batch
// posts waits for a later batch at default idle priority, after every pending timer, I/O,
// layout and redraw, so a chain of resumptions cannot starve the rest of the loop.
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
  // Only what was queued before this batch runs now.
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
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drainRunQueue, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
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

} // namespace tovira::base
