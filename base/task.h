#pragma once

// Asynchronous tasks on the GLib main loop: `Task`, `Completion`, starting without waiting, and
// the few ways of combining tasks the client needs (all, all settled, one at a time, one shared
// run, ownership tokens).
//
// The client runs on one thread. Every wait is a `co_await`, and everything resumes from the
// main loop. `Task<T>` is eager (its body runs at once up to its first real suspension, so "take
// your place in line before waiting" holds), may be awaited by any number of callers, keeps its
// result or failure, resumes its awaiters from the loop (never inside the call that completed
// it) and owns its own frame: a task nobody waits for any more still runs to its end and its
// late result is simply dropped.
//
// A coroutine takes its parameters by value: a reference may die at its first suspension. A
// capturing lambda that is a coroutine must be kept alive for the task's life
// (`invokeKeepingAlive`, `spawn`).

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <glib.h>

#include "base/errors.h"

namespace tovira::base {

// Runs `fn` from the main loop in the order of posting: at high priority, except that work
// posted while a batch runs waits until the rest of the loop has had its turn.
void postToLoop(std::function<void()> fn);

// Writes a warning for a failure nobody waits for.
void logDetachedFailure(const std::string& what, std::exception_ptr error);

// The last holder of a `Completion` let it go without a result: its awaiters would otherwise
// wait forever.
class BrokenPromiseError : public StateError {
public:
  BrokenPromiseError() : StateError("broken promise") {}
};

template <class T = void> class Task;

namespace detail {

class TaskStateBase {
public:
  bool done() const noexcept { return done_; }
  std::exception_ptr error() const noexcept { return error_; }

  // Runs `fn` from the loop once the task has completed (posted at once when it already has).
  void onComplete(std::function<void()> fn) {
    if (done_) {
      postToLoop(std::move(fn));
    } else {
      waiters_.push_back(std::move(fn));
    }
  }

  void fail(std::exception_ptr error) {
    if (done_)
      return;
    error_ = std::move(error);
    finish();
  }

protected:
  void finish() {
    done_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& fn : waiters)
      postToLoop(std::move(fn));
  }

  bool done_ = false;
  std::exception_ptr error_;
  std::vector<std::function<void()>> waiters_;
};

template <class T> class TaskState : public TaskStateBase {
public:
  void succeed(T value) {
    if (done_)
      return;
    value_.emplace(std::move(value));
    finish();
  }
  const T& value() const {
    if (error_)
      std::rethrow_exception(error_);
    return *value_;
  }
  // Moves the result out; only one caller may, so a second awaiter of a move-only result is a
  // programming error that would otherwise read a moved-from value.
  T take() {
    if (error_)
      std::rethrow_exception(error_);
    if (taken_)
      g_error("A task's move-only result was awaited twice");
    taken_ = true;
    return std::move(*value_);
  }

private:
  std::optional<T> value_;
  bool taken_ = false;
};

template <> class TaskState<void> : public TaskStateBase {
public:
  void succeed() {
    if (done_)
      return;
    finish();
  }
  void value() const {
    if (error_)
      std::rethrow_exception(error_);
  }
};

template <class T> struct PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { state->fail(std::current_exception()); }
};

template <class T> struct Promise : PromiseBase<T> {
  Task<T> get_return_object();
  template <class U> void return_value(U&& value) {
    this->state->succeed(T(std::forward<U>(value)));
  }
};

template <> struct Promise<void> : PromiseBase<void> {
  Task<void> get_return_object();
  void return_void() { state->succeed(); }
};

} // namespace detail

// A running or finished asynchronous operation with a result of type T. Dropping one unawaited
// is almost always a bug (its failure would vanish): hand it to `detach` when that is meant.
template <class T> class [[nodiscard]] Task {
public:
  using promise_type = detail::Promise<T>;
  using State = detail::TaskState<T>;

  Task() = default;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  bool done() const noexcept { return state_ && state_->done(); }
  bool failed() const noexcept { return done() && state_->error() != nullptr; }
  std::exception_ptr error() const noexcept { return state_ ? state_->error() : nullptr; }

  // The result of a finished task; rethrows its failure. A state error while it still runs.
  decltype(auto) result() const {
    requireDone();
    return state_->value();
  }

  // Runs `fn` from the loop after completion, whatever the outcome.
  void onComplete(std::function<void()> fn) const {
    requireValid();
    state_->onComplete(std::move(fn));
  }

  const std::shared_ptr<State>& state() const noexcept { return state_; }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool moveOut;
    bool await_ready() const noexcept { return state->done(); }
    void await_suspend(std::coroutine_handle<> handle) const {
      state->onComplete([handle] { handle.resume(); });
    }
    T await_resume() const {
      if constexpr (std::is_void_v<T>) {
        state->value();
      } else if constexpr (!std::is_copy_constructible_v<T>) {
        // A move-only result goes to its one awaiter.
        return state->take();
      } else {
        if (moveOut && state.use_count() == 1)
          return state->take();
        return state->value();
      }
    }
  };

  Awaiter operator co_await() const& {
    requireValid();
    return Awaiter{state_, false};
  }
  Awaiter operator co_await() && {
    requireValid();
    return Awaiter{std::move(state_), true};
  }

private:
  void requireValid() const {
    if (!state_)
      throw StateError("task has no operation");
  }
  void requireDone() const {
    requireValid();
    if (!state_->done())
      throw StateError("task has not completed");
  }

  std::shared_ptr<State> state_;
};

template <class T> Task<T> detail::Promise<T>::get_return_object() {
  return Task<T>(this->state);
}
inline Task<void> detail::Promise<void>::get_return_object() {
  return Task<void>(state);
}

// A one-shot event that someone else completes; awaiting `task()` waits for it. Copies share the
// one event; when the last copy goes away without a result, the awaiters fail with
// `BrokenPromiseError` instead of waiting forever.
template <class T = void> class Completion {
public:
  Completion() : owner_(std::make_shared<Owner>()) {}

  Task<T> task() const { return Task<T>(owner_->state); }
  bool isCompleted() const noexcept { return owner_->state->done(); }

  template <class... U> bool complete(U&&... value) {
    auto& state = owner_->state;
    if (state->done())
      return false;
    if constexpr (std::is_void_v<T>) {
      state->succeed();
    } else {
      state->succeed(T(std::forward<U>(value)...));
    }
    return true;
  }
  bool fail(std::exception_ptr error) {
    auto& state = owner_->state;
    if (state->done())
      return false;
    state->fail(std::move(error));
    return true;
  }
  template <class E> bool fail(E error) { return fail(std::make_exception_ptr(std::move(error))); }

private:
  struct Owner {
    std::shared_ptr<detail::TaskState<T>> state = std::make_shared<detail::TaskState<T>>();
    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
      if (!state->done())
        state->fail(std::make_exception_ptr(BrokenPromiseError()));
    }
  };
  std::shared_ptr<Owner> owner_;
};

// A task that has already finished with `value`.
template <class T> Task<std::decay_t<T>> completedTask(T&& value) {
  Completion<std::decay_t<T>> done;
  done.complete(std::forward<T>(value));
  return done.task();
}
inline Task<void> completedTask() {
  Completion<void> done;
  done.complete();
  return done.task();
}
template <class T, class E> Task<T> failedTask(E error) {
  Completion<T> done;
  done.fail(std::make_exception_ptr(std::move(error)));
  return done.task();
}

// Calls `start` (which returns a Task) and keeps the callable alive until the task ends, so a
// capturing coroutine lambda does not lose its captures at its first suspension.
template <class F> auto invokeKeepingAlive(F&& start) {
  auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(start));
  auto task = (*holder)();
  if (!task.done())
    task.onComplete([holder] {});
  return task;
}

// Lets a started task run on without anyone waiting; a failure is logged, never fatal.
template <class T> void detach(Task<T> task, std::string what = "background task") {
  if (!task.valid())
    return;
  auto state = task.state();
  state->onComplete([state, what = std::move(what)] {
    if (state->error())
      logDetachedFailure(what, state->error());
  });
}

// Starts `start()` (a function returning a Task) and detaches it. The callable is kept alive
// until the task ends.
template <class F> void spawn(F&& start, std::string what = "background task") {
  detach(invokeKeepingAlive(std::forward<F>(start)), std::move(what));
}

// The result of one task of `whenAllSettled`: its value or its failure.
template <class T> struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
  bool ok() const noexcept { return error == nullptr; }
};
template <> struct Settled<void> {
  std::exception_ptr error;
  bool ok() const noexcept { return error == nullptr; }
};

// Waits for every task; fails with the first failure in list order once all have ended.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>>
whenAll(std::vector<Task<T>> tasks) {
  std::exception_ptr first;
  if constexpr (std::is_void_v<T>) {
    for (auto& task : tasks) {
      try {
        co_await task;
      } catch (...) {
        if (!first)
          first = std::current_exception();
      }
    }
    if (first)
      std::rethrow_exception(first);
  } else {
    std::vector<T> values;
    values.reserve(tasks.size());
    for (auto& task : tasks) {
      try {
        values.push_back(co_await task);
      } catch (...) {
        if (!first)
          first = std::current_exception();
      }
    }
    if (first)
      std::rethrow_exception(first);
    co_return values;
  }
}

// Waits for every task and reports each outcome; never fails.
template <class T> Task<std::vector<Settled<T>>> whenAllSettled(std::vector<Task<T>> tasks) {
  std::vector<Settled<T>> results;
  results.reserve(tasks.size());
  for (auto& task : tasks) {
    Settled<T> settled;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
      } else {
        settled.value.emplace(co_await task);
      }
    } catch (...) {
      settled.error = std::current_exception();
    }
    results.push_back(std::move(settled));
  }
  co_return results;
}

// Runs mutations of one kind one after another. `join()` takes the caller's place in line at
// once; awaiting it gives a guard when every earlier link has ended (whatever its outcome, a
// broken promise included), and the link ends when the guard goes away, on every exit path.
class SerialChain {
public:
  class Guard {
  public:
    Guard() = default;
    explicit Guard(Completion<void> link) : link_(std::move(link)) {}
    Guard(Guard&& other) noexcept : link_(std::exchange(other.link_, std::nullopt)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    // Ends the link early; the next caller in line may go on.
    void release();

  private:
    std::optional<Completion<void>> link_;
  };

  Task<Guard> join();
  // Forgets the line: later callers no longer wait for links already taken.
  void reset() { tail_ = Task<void>(); }

private:
  Task<void> tail_;
};

// Shares one run of an operation among every caller that asks while it is in flight; the next
// request after it ended starts a new run.
template <class T> class SharedOnce {
public:
  template <class F> Task<T> run(F&& start) {
    if (slot_->current.valid() && !slot_->current.done())
      return slot_->current;
    const std::uint64_t id = ++slot_->runs;
    Task<T> task = invokeKeepingAlive(std::forward<F>(start));
    if (task.done())
      return task;
    slot_->current = task;
    // The slot may be gone by the time the run ends; only a living slot that still holds this
    // run is emptied.
    task.onComplete([weak = std::weak_ptr<Slot>(slot_), id] {
      if (auto slot = weak.lock(); slot && slot->runs == id)
        slot->current = Task<T>();
    });
    return task;
  }
  bool running() const noexcept { return slot_->current.valid() && !slot_->current.done(); }
  // Forgets the run in flight; its callers still get its result.
  void clear() {
    ++slot_->runs;
    slot_->current = Task<T>();
  }

private:
  struct Slot {
    Task<T> current;
    std::uint64_t runs = 0;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// An ownership token: capture it before a wait, check it after; a moved-on generation means the
// work belongs to a session that has ended. Tokens point at their generation, so it stays where
// it was made: neither copied nor moved.
class Generation {
public:
  class Token {
  public:
    bool isCurrent() const noexcept { return owner_ && owner_->value_ == value_; }
    std::uint64_t value() const noexcept { return value_; }

  private:
    friend class Generation;
    Token(const Generation* owner, std::uint64_t value) : owner_(owner), value_(value) {}
    const Generation* owner_;
    std::uint64_t value_;
  };

  Generation() = default;
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  Token capture() const noexcept { return Token(this, value_); }
  Token advance() noexcept {
    ++value_;
    return capture();
  }
  std::uint64_t value() const noexcept { return value_; }

private:
  std::uint64_t value_ = 0;
};

} // namespace tovira::base
