#pragma once

// Pure CPU work on large inputs (decoding a multi-megabyte JSON body) off the main loop. The
// work takes its input by value, touches nothing shared, and its result comes back through the
// loop; everything else stays on the UI thread.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <gio/gio.h>

#include "base/task.h"

namespace tovira::base {

namespace detail {
// Runs `work` on a GTask worker thread and `done` on the calling thread's main context.
void runInWorkerThread(std::function<void()> work, std::function<void()> done);
} // namespace detail

// Runs `work` on a worker thread; the task completes on the loop with its result or failure.
template <class T> Task<T> runOnWorker(std::function<T()> work) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  Completion<T> completion;
  detail::runInWorkerThread(
      [outcome, work = std::move(work)] {
        try {
          outcome->value.emplace(work());
        } catch (...) {
          outcome->error = std::current_exception();
        }
      },
      [outcome, completion]() mutable {
        if (outcome->error) {
          completion.fail(outcome->error);
        } else {
          completion.complete(std::move(*outcome->value));
        }
      });
  return completion.task();
}

// Frees `value` on a worker thread: a container of thousands of records takes milliseconds to
// free, which the loop need not spend.
template <class T> void releaseOnWorker(T value) {
  auto held = std::make_shared<T>(std::move(value));
  // The work drops the last reference; the job itself, released on the loop, then holds none.
  detail::runInWorkerThread([held]() mutable { held.reset(); }, [] {});
}

} // namespace tovira::base
