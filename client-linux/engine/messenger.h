#pragma once

// Named method channels between the desktop host (the runner) and the application.
//
// One `Messenger` belongs to one running engine. Each side may install one handler per channel
// name; a call made on one side is handled by the other side's handler. Calls and answers are
// always delivered from the main loop, never inside the call that sent them, in the order they
// were sent. Every call gets exactly one answer: success with a value, an error with a code,
// message and details, or "not implemented" (also when the other side has no handler). After
// the messenger is shut down nothing more is delivered; late answers are dropped.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <glib.h>

#include "base/errors.h"
#include "base/loop.h"
#include "base/task.h"
#include "engine/value.h"

namespace tovira::engine {

enum class Side { host, app };

// The answer to one method call.
struct MethodResponse {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  Value result;        // success
  std::string code;    // error
  std::string message; // error
  Value details;       // error

  static MethodResponse success(Value result = Value());
  static MethodResponse error(std::string code, std::string message, Value details = Value());
  static MethodResponse notImplemented();
};

class Messenger;

// The right to answer one incoming call. Copies share the one answer; the first `respond`
// wins and later ones are refused. When the last copy goes away unanswered, the caller gets an
// error, so no call is ever left without its answer.
class Responder {
public:
  Responder() = default;
  // Gives false when the call was answered already (or the value is not a channel value).
  bool respond(MethodResponse response) const;
  bool answered() const;

private:
  friend class Messenger;
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Messenger : public std::enable_shared_from_this<Messenger> {
public:
  using CallHandler =
      std::function<void(const std::string& method, const Value& arguments, Responder)>;
  using ResponseHandler = std::function<void(const MethodResponse&)>;

  static std::shared_ptr<Messenger> create();
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Installs `side`'s handler of `channel`, replacing any earlier one; gives a token for
  // `removeHandler`. `released` runs once the handler is replaced, removed or shut down.
  std::uint64_t setHandler(Side side, const std::string& channel, CallHandler handler,
                           std::function<void()> released = {});
  // Removes the handler only when it is still the one `token` installed.
  void removeHandler(Side side, const std::string& channel, std::uint64_t token);

  // Sends a call from `from` to the other side's handler of `channel`. `onResponse` (may be
  // empty) runs from the loop with the answer. An argument that is not a channel value is
  // refused at once with an `ArgumentError`.
  void send(Side from, const std::string& channel, const std::string& method, Value arguments,
            ResponseHandler onResponse = {});

  // Stops all delivery: handlers are released and queued calls are dropped. Answers given
  // before this are still handed to their callers here; later ones are dropped.
  void shutdown();
  bool isShutDown() const { return shutDown_; }

private:
  Messenger() = default;
  struct Slot {
    std::uint64_t token = 0;
    CallHandler handler;
    std::function<void()> released;
  };
  struct Work {
    std::function<void()> run;
    bool isAnswer = false;
  };
  void post(std::function<void()> work, bool isAnswer = false);
  void drain();
  void deliver(Side to, const std::string& channel, const std::string& method,
               const Value& arguments, ResponseHandler onResponse);
  void answer(ResponseHandler onResponse, MethodResponse response);

  friend class Responder;
  std::map<std::pair<Side, std::string>, Slot> handlers_;
  std::deque<Work> queue_;
  base::IdleCallback drainSource_;
  std::uint64_t nextToken_ = 0;
  bool shutDown_ = false;
};

// The other side answered with an error.
class PlatformError : public base::Error {
public:
  PlatformError(std::string code, std::string message, Value details = Value());
  const std::string& code() const { return code_; }
  const std::string& errorMessage() const { return errorMessage_; }
  const Value& details() const { return details_; }

private:
  std::string code_;
  std::string errorMessage_;
  Value details_;
};

// The other side has no handler for the channel, or its handler does not know the method.
class MissingHandlerError : public base::Error {
public:
  MissingHandlerError(const std::string& channel, const std::string& method);
};

// A handler of the application side throws this to answer "not implemented".
class NotImplementedError : public base::Error {
public:
  NotImplementedError() : base::Error("not implemented", "not implemented") {}
};

// One incoming call as an application-side handler sees it.
struct MethodCall {
  std::string method;
  Value arguments;
};

namespace detail {
template <class F> struct FirstParameter {};
template <class C, class R, class A> struct FirstParameter<R (C::*)(A)> { using type = A; };
template <class C, class R, class A> struct FirstParameter<R (C::*)(A) const> { using type = A; };
} // namespace detail

// The application's end of one named channel. The handler's task gives the success value;
// throwing `PlatformError` answers with that error, `NotImplementedError` answers "not
// implemented", and any other failure becomes the error code "error" with its printed text.
// A handler may wait (the exit request waits for the clean-up): it gets its call by value, and
// the handler itself is kept alive until its task ends.
class MethodChannel {
public:
  using Handler = std::function<base::Task<Value>(MethodCall)>;

  MethodChannel(std::shared_ptr<Messenger> messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }
  // Installs this side's handler. A handler that names its parameter takes the call by value:
  // a reference would die at the handler's first wait.
  template <class F> void setMethodCallHandler(F handler) {
    if constexpr (requires { &F::operator(); }) {
      using Parameter = typename detail::FirstParameter<decltype(&F::operator())>::type;
      static_assert(!std::is_reference_v<Parameter>,
                    "a method call handler takes its MethodCall by value");
    }
    installHandler(Handler(std::move(handler)));
  }
  // Removes this side's handler.
  void removeMethodCallHandler();
  // Calls `method` on the host; fails with `PlatformError` or `MissingHandlerError`.
  base::Task<Value> invokeMethod(std::string method, Value arguments = Value());

private:
  void installHandler(Handler handler);

  std::shared_ptr<Messenger> messenger_;
  std::string name_;
  std::uint64_t token_ = 0;
};

} // namespace tovira::engine
