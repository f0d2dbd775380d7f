#pragma once

// Cancellation for the measurement's nested limits: a scope cancels its own GCancellable when
// its parent is cancelled or its deadline passes, so stopping the outer work stops every
// process and connection beneath it.

#include <chrono>
#include <optional>

#include <gio/gio.h>

#include "base/async.h"

namespace tovira::service {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class CancelScope {
public:
  explicit CancelScope(GCancellable* parent = nullptr,
                       std::optional<Deadline> deadline = std::nullopt);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  GCancellable* get() const noexcept { return own_.get(); }
  bool cancelled() const noexcept { return g_cancellable_is_cancelled(own_.get()); }
  // Whether the deadline (rather than the parent) ended the scope.
  bool timedOut() const noexcept { return timedOut_; }
  void cancel() { g_cancellable_cancel(own_.get()); }

private:
  static void onParentCancelled(GCancellable*, gpointer self);

  base::GObjectRef<GCancellable> own_;
  base::GObjectRef<GCancellable> parent_;
  gulong handler_ = 0;
  base::OneShotTimer timer_;
  bool timedOut_ = false;
};

// Milliseconds until `deadline`, never below 0.
long long millisecondsUntil(Deadline deadline);

} // namespace tovira::service
