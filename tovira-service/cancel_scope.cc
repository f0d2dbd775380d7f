/*
 * Gives work a cancellable of its own that fires when an optional parent is cancelled or an
 * optional deadline passes; the destructor stops the timer and leaves the parent.
 */
#include "tovira-service/cancel_scope.h"

namespace tovira::service {

long long millisecondsUntil(Deadline deadline) {
  // Rounded up, so 0.2 ms left gives 1 and 0 means the deadline has come.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

CancelScope::CancelScope(GCancellable* parent, std::optional<Deadline> deadline)
    : own_(base::GObjectRef<GCancellable>::adopt(g_cancellable_new())),
      parent_(base::GObjectRef<GCancellable>::share(parent)) {
  if (parent_) {
    // An already cancelled parent calls the handler at once, inside this call.
    handler_ = g_cancellable_connect(parent_.get(), G_CALLBACK(onParentCancelled), this, nullptr);
  }
  if (deadline) {
    const long long left = millisecondsUntil(*deadline);
    if (left == 0) {
      timedOut_ = true;
      cancel();
    } else {
      timer_.start(static_cast<unsigned>(left), [this] {
        timedOut_ = true;
        cancel();
      });
    }
  }
}

CancelScope::~CancelScope() {
  timer_.cancel();
  if (parent_ && handler_)
    g_cancellable_disconnect(parent_.get(), handler_);
}

void CancelScope::onParentCancelled(GCancellable*, gpointer self) {
  static_cast<CancelScope*>(self)->cancel();
}

} // namespace tovira::service
