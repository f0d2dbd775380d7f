#pragma once

// GIO's `_async`/`_finish` pairs and GErrors as coroutines and exceptions.

#include <coroutine>
#include <functional>
#include <utility>

#include <gio/gio.h>

#include "base/errors.h"
#include "base/gobject_ref.h"

namespace tovira::base {

// Turns a GError into the matching exception (a cancelled operation into `CancelledError`) and
// frees it. Does nothing for a null error.
void throwIfError(GError* error);
[[noreturn]] void throwError(GError* error);

// Suspends on a GIO `_async` call. `start` receives the ready callback and its data and must pass
// both to the `_async` function; the awaited value is the GAsyncResult for the matching
// `_finish`. The operation is cancelled only through the GCancellable the caller passes to it.
class GioAwaiter {
public:
  using Start = std::function<void(GAsyncReadyCallback, gpointer)>;
  explicit GioAwaiter(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle);
  GObjectRef<GAsyncResult> await_resume() { return std::move(result_); }

private:
  static void ready(GObject* source, GAsyncResult* result, gpointer self);
  Start start_;
  std::coroutine_handle<> handle_;
  GObjectRef<GAsyncResult> result_;
};
inline GioAwaiter gioAsync(GioAwaiter::Start start) {
  return GioAwaiter(std::move(start));
}

} // namespace tovira::base
