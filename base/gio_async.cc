/*
 * Connects GIO callbacks and GErrors to coroutines and exceptions; a suspended coroutine is
 * resumed straight from inside GIO's ready callback.
 */
#include "base/gio_async.h"

#include <string>

namespace tovira::base {

void throwError(GError* error) {
  const GQuark domain = error->domain;
  const int code = error->code;
  // Copied before g_error_free releases the text.
  std::string message = error->message ? error->message : "";
  g_error_free(error);
  if (domain == G_IO_ERROR && code == G_IO_ERROR_CANCELLED)
    throw CancelledError();
  throw GioError(domain, code, std::move(message));
}

void throwIfError(GError* error) {
  if (error)
    throwError(error);
}

void GioAwaiter::await_suspend(std::coroutine_handle<> handle) {
  handle_ = handle;
  start_(&GioAwaiter::ready, this);
}

void GioAwaiter::ready(GObject*, GAsyncResult* result, gpointer self) {
  auto* awaiter = static_cast<GioAwaiter*>(self);
  awaiter->result_ = GObjectRef<GAsyncResult>::share(result);
  // Resuming may destroy the awaiter, so it must not be touched afterwards.
  awaiter->handle_.resume();
}

} // namespace tovira::base
