#include "engine/messenger.h"

#include <vector>

namespace tovira::engine {

MethodResponse MethodResponse::success(Value result) {
  MethodResponse response;
  response.kind = Kind::success;
  response.result = std::move(result);
  return response;
}

MethodResponse MethodResponse::error(std::string code, std::string message, Value details) {
  MethodResponse response;
  response.kind = Kind::error;
  response.code = std::move(code);
  response.message = std::move(message);
  response.details = std::move(details);
  return response;
}

MethodResponse MethodResponse::notImplemented() {
  return MethodResponse();
}

struct Responder::State {
  std::weak_ptr<Messenger> messenger;
  Messenger::ResponseHandler onResponse;
  std::string channel;
  std::string method;
  bool answered = false;

  void send(MethodResponse response) {
    answered = true;
    auto owner = messenger.lock();
    if (owner)
      owner->answer(std::move(onResponse), std::move(response));
  }

  ~State() {
    if (answered)
      return;
    // A handler that dropped its call without answering would leave the caller waiting
    // forever; the caller learns about it as an error instead.
    g_log("tovira", G_LOG_LEVEL_WARNING, "No answer to %s on channel %s", method.c_str(),
          channel.c_str());
    send(MethodResponse::error("no-answer", "The method call was dropped without an answer"));
  }
};

bool Responder::respond(MethodResponse response) const {
  if (!state_ || state_->answered)
    return false;
  const Value& checked =
      response.kind == MethodResponse::Kind::error ? response.details : response.result;
  if (!Value::isChannelValue(checked.get())) {
    g_log("tovira", G_LOG_LEVEL_WARNING, "Answer to %s on channel %s is not a channel value",
          state_->method.c_str(), state_->channel.c_str());
    return false;
  }
  state_->send(std::move(response));
  return true;
}

bool Responder::answered() const {
  return !state_ || state_->answered;
}

std::shared_ptr<Messenger> Messenger::create() {
  return std::shared_ptr<Messenger>(new Messenger());
}

Messenger::~Messenger() {
  shutdown();
}

std::uint64_t Messenger::setHandler(Side side, const std::string& channel, CallHandler handler,
                                    std::function<void()> released) {
  if (shutDown_) {
    if (released)
      released();
    return 0;
  }
  Slot slot{++nextToken_, std::move(handler), std::move(released)};
  const std::uint64_t token = slot.token;
  std::function<void()> previousReleased;
  auto found = handlers_.find({side, channel});
  if (found != handlers_.end()) {
    previousReleased = std::move(found->second.released);
    found->second = std::move(slot);
  } else {
    handlers_.emplace(std::make_pair(side, channel), std::move(slot));
  }
  if (previousReleased)
    previousReleased();
  return token;
}

void Messenger::removeHandler(Side side, const std::string& channel, std::uint64_t token) {
  auto found = handlers_.find({side, channel});
  if (found == handlers_.end() || found->second.token != token)
    return;
  auto released = std::move(found->second.released);
  handlers_.erase(found);
  if (released)
    released();
}

void Messenger::send(Side from, const std::string& channel, const std::string& method,
                     Value arguments, ResponseHandler onResponse) {
  if (!Value::isChannelValue(arguments.get())) {
    throw base::ArgumentError("arguments", "not a channel value: " + arguments.print());
  }
  const Side to = from == Side::app ? Side::host : Side::app;
  post([this, to, channel, method, arguments = std::move(arguments),
        onResponse = std::move(onResponse)]() mutable {
    deliver(to, channel, method, arguments, std::move(onResponse));
  });
}

void Messenger::deliver(Side to, const std::string& channel, const std::string& method,
                        const Value& arguments, ResponseHandler onResponse) {
  auto found = handlers_.find({to, channel});
  if (found == handlers_.end()) {
    answer(std::move(onResponse), MethodResponse::notImplemented());
    return;
  }
  auto state = std::make_shared<Responder::State>();
  state->messenger = weak_from_this();
  state->onResponse = std::move(onResponse);
  state->channel = channel;
  state->method = method;
  Responder responder(state);
  state.reset();
  // The handler may replace itself while it runs; it is called through its own copy.
  CallHandler handler = found->second.handler;
  try {
    handler(method, arguments, responder);
  } catch (...) {
    if (!responder.answered()) {
      responder.respond(
          MethodResponse::error("error", base::describeException(std::current_exception())));
    }
  }
}

void Messenger::answer(ResponseHandler onResponse, MethodResponse response) {
  if (!onResponse)
    return;
  post([onResponse = std::move(onResponse),
        response = std::move(response)] { onResponse(response); },
       true);
}

void Messenger::post(std::function<void()> work, bool isAnswer) {
  if (shutDown_)
    return;
  queue_.push_back(Work{std::move(work), isAnswer});
  // While a drain runs its own source is still active; the drain itself looks for more work
  // when it ends.
  if (!drainSource_.active())
    drainSource_.start([this] { drain(); }, G_PRIORITY_DEFAULT);
}

void Messenger::drain() {
  // Keep the messenger alive while its own work runs (a handler may drop the last owner).
  auto keep = shared_from_this();
  // Only what was queued before this turn runs now, so a ping-pong of calls cannot starve the
  // rest of the loop.
  std::size_t count = queue_.size();
  while (count-- > 0 && !queue_.empty() && !shutDown_) {
    auto work = std::move(queue_.front());
    queue_.pop_front();
    try {
      work.run();
    } catch (...) {
      base::logDetachedFailure("channel delivery", std::current_exception());
    }
  }
  if (!shutDown_ && !queue_.empty())
    drainSource_.start([this] { drain(); }, G_PRIORITY_DEFAULT);
}

void Messenger::shutdown() {
  if (shutDown_)
    return;
  shutDown_ = true;
  drainSource_.cancel();
  auto queue = std::move(queue_);
  queue_.clear();
  // An answer given before the end (the runner confirms the final exit, then ends) still
  // reaches its caller; calls not yet delivered are dropped.
  for (auto& work : queue) {
    if (!work.isAnswer)
      continue;
    try {
      work.run();
    } catch (...) {
      base::logDetachedFailure("channel delivery", std::current_exception());
    }
  }
  auto handlers = std::move(handlers_);
  handlers_.clear();
  for (auto& [key, slot] : handlers) {
    if (slot.released)
      slot.released();
  }
  // Unanswered calls among the dropped ones answer into a messenger that delivers nothing.
  queue.clear();
}

PlatformError::PlatformError(std::string code, std::string message, Value details)
    : base::Error(message, "PlatformException(" + code + ", " + message + ")"),
      code_(std::move(code)), errorMessage_(std::move(message)), details_(std::move(details)) {}

MissingHandlerError::MissingHandlerError(const std::string& channel, const std::string& method)
    : base::Error("No implementation found for method " + method + " on channel " + channel,
                  "MissingPluginException(No implementation found for method " + method +
                      " on channel " + channel + ")") {}

MethodChannel::MethodChannel(std::shared_ptr<Messenger> messenger, std::string name)
    : messenger_(std::move(messenger)), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  if (token_ != 0)
    messenger_->removeHandler(Side::app, name_, token_);
}

void MethodChannel::removeMethodCallHandler() {
  if (token_ != 0)
    messenger_->removeHandler(Side::app, name_, token_);
  token_ = 0;
}

void MethodChannel::installHandler(Handler handler) {
  if (!handler) {
    removeMethodCallHandler();
    return;
  }
  token_ = messenger_->setHandler(
      Side::app, name_,
      [handler = std::move(handler)](const std::string& method, const Value& arguments,
                                     Responder responder) {
        // The task owns a copy of the handler and of the call until it ends: the messenger's
        // delivery, and the handler installed now, may both be gone by the time it resumes.
        base::Task<Value> task = base::invokeKeepingAlive(
            [handler, call = MethodCall{method, arguments}]() { return handler(call); });
        task.onComplete([task, responder] {
          try {
            responder.respond(MethodResponse::success(task.result()));
          } catch (const PlatformError& error) {
            responder.respond(
                MethodResponse::error(error.code(), error.errorMessage(), error.details()));
          } catch (const NotImplementedError&) {
            responder.respond(MethodResponse::notImplemented());
          } catch (...) {
            responder.respond(
                MethodResponse::error("error", base::describeException(std::current_exception())));
          }
        });
      });
}

base::Task<Value> MethodChannel::invokeMethod(std::string method, Value arguments) {
  // Only the delivery holds the completion: when the messenger drops the call or its answer
  // (it has shut down), the caller fails with a broken promise instead of waiting forever.
  base::Completion<Value> done;
  base::Task<Value> answer = done.task();
  messenger_->send(
      Side::app, name_, method, std::move(arguments),
      [done = std::move(done), channel = name_, method](const MethodResponse& response) mutable {
        switch (response.kind) {
        case MethodResponse::Kind::success:
          done.complete(response.result);
          break;
        case MethodResponse::Kind::error:
          done.fail(PlatformError(response.code, response.message, response.details));
          break;
        case MethodResponse::Kind::notImplemented:
          done.fail(MissingHandlerError(channel, method));
          break;
        }
      });
  co_return co_await answer;
}

} // namespace tovira::engine
