// How the runtime controller observes the running core: the shared traffic stream, the usage
// counters and the connection events of the core's log.

#include <glib.h>

#include "base/json.h"
#include "base/text.h"
#include "runtime/runtime_controller.h"
#include "runtime/service_config_writer.h"

namespace tovira {

namespace {

// A sample exactly 1500 ms old still counts as fresh; from 1501 ms on, a fetch waits for the next
// line of the stream.
constexpr std::int64_t kFreshSampleMs = 1500;
constexpr unsigned kTrafficWaitMs = 3000;
constexpr unsigned kTrafficIdleMs = 5000;
constexpr unsigned kEventsConnectMs = 3000;
constexpr unsigned kEventsReconnectMs = 250;
constexpr unsigned short kGoingAway = 1001;

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

// The log stream's address for a controller base URL: ws (wss for https), the base's path
// without a trailing "/", then "/logs?level=info".
std::string logsUrl(const std::string& baseUrl) {
  std::string scheme = "ws";
  std::string rest = baseUrl;
  if (const auto at = rest.find("://"); at != std::string::npos) {
    if (base::lowerText(rest.substr(0, at)) == "https")
      scheme = "wss";
    rest = rest.substr(at + 3);
  }
  std::string authority = rest;
  std::string path;
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  return scheme + "://" + authority + path + "/logs?level=info";
}

} // namespace

// Traffic ----------------------------------------------------------------------------------

base::Task<std::optional<TrafficSnapshot>> TOVIRARuntimeController::fetchTrafficSnapshot() {
  // Answers from the last sample when it is fresh, otherwise waits for the next line, opening the
  // stream first if none is open for this generation. With an open stream and an old sample, the
  // opening is skipped.
  if (trafficStream_ && trafficGeneration_ == generation_ && lastSample_ &&
      clock_.nowMs() - sampleTimeMs_ <= kFreshSampleMs) {
    armTrafficStreamIdleTimer();
    co_return lastSample_;
  }
  // Fetches that overlap share this one completion, so a single line from the stream answers them
  // all.
  if (!trafficWaiter_)
    trafficWaiter_.emplace();
  auto waiter = *trafficWaiter_;
  const std::int64_t began = clock_.nowMs();
  // Ends the wait without a sample, so other fetches sharing the completion get nullopt instead of
  // running into their timeout. The member is cleared only while it still holds this completion,
  // because a stop or another fetch may have replaced it during an await.
  auto release = [this, waiter]() mutable {
    if (trafficWaiter_ && trafficWaiter_->task().state() == waiter.task().state())
      trafficWaiter_.reset();
    waiter.complete(std::nullopt);
  };
  if (!(trafficStream_ && trafficGeneration_ == generation_)) {
    closeTrafficStream();
    // A stop or a new start while this waits ends the runtime it asked about: no stream is
    // opened for it, since the service would keep it open into its own shutdown.
    const std::int64_t generation = generation_;
    if (!co_await isControllerReady() || generation != generation_) {
      release();
      co_return std::nullopt;
    }
    std::exception_ptr failure;
    bool opened = false;
    try {
      opened = co_await openTrafficStream(generation);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Only the fetch that tried to open the stream raises the error; those sharing its
      // completion read nullopt.
      release();
      std::rethrow_exception(failure);
    }
    if (!opened) {
      release();
      co_return std::nullopt;
    }
  }
  armTrafficStreamIdleTimer();
  // The budget runs from the start of the fetch: if readiness and opening took 800 ms, 2200 ms are
  // left. Past 3000 ms the difference is negative and is clamped to 0 below, since the cast to
  // unsigned would turn it into a very long wait.
  const std::int64_t left = kTrafficWaitMs - (clock_.nowMs() - began);
  std::exception_ptr failure;
  try {
    co_return co_await base::withTimeout(
        waiter.task(), static_cast<unsigned>(std::max<std::int64_t>(left, 0)), clock_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (trafficWaiter_ && trafficWaiter_->task().state() == waiter.task().state())
    trafficWaiter_.reset();
  // After a timeout the stream is given up too, so the next fetch opens a new one.
  closeTrafficStream();
  try {
    // A StateError already carries its final text, for instance from the stream reader; anything
    // else, such as the timeout, is given one here.
    std::rethrow_exception(failure);
  } catch (const base::StateError&) {
    throw;
  } catch (...) {
    throw base::StateError(formatControllerRuntimeError(std::current_exception()));
  }
}

base::Task<bool> TOVIRARuntimeController::openTrafficStream(std::int64_t generation) {
  auto request = controllerRequest("GET", "/traffic");
  request.timeoutMs = kTrafficWaitMs;
  base::HttpStream stream;
  try {
    stream = co_await http().stream(std::move(request));
  } catch (...) {
    throw base::StateError(formatControllerRuntimeError(std::current_exception()));
  }
  if (!isSuccess(stream.status())) {
    stream.close();
    throw base::StateError("TOVIRAService traffic endpoint returned " +
                           std::to_string(stream.status()));
  }
  // A stop or new start during the await has raised the generation, so this stream belongs to a
  // runtime that is over and must not be stored.
  if (generation != generation_) {
    stream.close();
    co_return false;
  }
  // Two fetches that both found no stream open one each: the later one serves.
  if (trafficStream_)
    trafficStream_->close();
  trafficStream_ = stream;
  trafficGeneration_ = generation_;
  // The new token retires the previous reader: when it wakes, it finds its token outdated and
  // returns without touching the new stream's state.
  const std::uint64_t token = ++trafficToken_;
  base::detach(readTrafficStream(stream, token), "traffic stream");
  co_return true;
}

base::Task<void> TOVIRARuntimeController::readTrafficStream(base::HttpStream stream,
                                                            std::uint64_t token) {
  std::exception_ptr failure;
  try {
    while (true) {
      auto line = co_await stream.readLine();
      // Checked after each wait, before any member is changed: an outdated token means the stream
      // was closed or replaced on purpose, so its end is no failure to report.
      if (token != trafficToken_)
        co_return;
      if (!line) {
        failTrafficStream(nullptr);
        co_return;
      }
      if (!g_utf8_validate(line->data(), static_cast<gssize>(line->size()), nullptr))
        throw base::FormatError("Unexpected extension byte in the traffic stream");
      onTrafficLine(*line);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (token != trafficToken_)
    co_return;
  // A read error, invalid UTF-8 and a line that does not parse all end here: the stream is closed,
  // and a waiting fetch gets the error.
  failTrafficStream(
      std::make_exception_ptr(base::StateError(formatControllerRuntimeError(failure))));
}

void TOVIRARuntimeController::onTrafficLine(const std::string& line) {
  const std::string trimmed = base::trimText(line);
  if (trimmed.empty())
    return;
  const TrafficSnapshot sample = TrafficSnapshot::fromJson(base::parseJson(trimmed));
  lastSample_ = sample;
  sampleTimeMs_ = clock_.nowMs();
  if (trafficWaiter_) {
    // Taken out of the member before completing, so a fetch made in response starts a wait of its
    // own rather than joining the finished one.
    auto waiter = std::move(*trafficWaiter_);
    trafficWaiter_.reset();
    waiter.complete(std::optional<TrafficSnapshot>(sample));
  }
}

void TOVIRARuntimeController::failTrafficStream(std::exception_ptr error) {
  // The waiter is taken first and told last, so whoever it wakes finds the stream state already
  // cleared.
  std::optional<base::Completion<std::optional<TrafficSnapshot>>> waiter;
  waiter.swap(trafficWaiter_);
  closeTrafficStream();
  if (!waiter)
    return;
  if (error)
    waiter->fail(error);
  else
    waiter->complete(std::nullopt);
}

void TOVIRARuntimeController::closeTrafficStream() {
  // The waiter is left alone here; callers settle it themselves. A moved-from optional still
  // counts as engaged, hence the reset, and the token is raised before the close so that a reader
  // woken by it stops quietly.
  auto stream = std::move(trafficStream_);
  trafficStream_.reset();
  ++trafficToken_;
  trafficGeneration_ = -1;
  lastSample_.reset();
  sampleTimeMs_ = 0;
  trafficIdleTimer_.cancel();
  if (stream)
    stream->close();
}

void TOVIRARuntimeController::armTrafficStreamIdleTimer() {
  // Each fetch pushes the closing 5000 ms ahead. That is longer than the 3000 ms a fetch may wait,
  // so the timer does not cut off a fetch in progress.
  trafficIdleTimer_.cancel();
  // A stream nobody reads is closed, so no connection stays open while nobody asks.
  trafficIdleTimer_.start(
      kTrafficIdleMs, [this] { failTrafficStream(nullptr); }, clock_);
}

void TOVIRARuntimeController::nextGeneration() {
  // Raised before the waiters are told, so a fetch suspended while opening a stream sees the
  // change when it resumes.
  ++generation_;
  failTrafficStream(nullptr);
}

// Usage ------------------------------------------------------------------------------------

base::Task<RuntimeUsageCounters> TOVIRARuntimeController::fetchUsageCounters() {
  co_await ensureReady(true);
  const auto response = co_await sendControllerRequest(controllerRequest("GET", "/connections"));
  if (!isSuccess(response.status))
    throw base::StateError("Runtime usage endpoint returned " + std::to_string(response.status));
  co_return RuntimeUsageCounters::fromJson(base::parseJson(response.body));
}

// Connection events ------------------------------------------------------------------------

struct ConnectionEventWatch::State {
  // Shared by the watch and its detached pump, so the pump can finish after the watch is
  // destroyed. Address, gateway and secret are fixed when the watch starts, and every reconnect
  // uses the same ones.
  std::string url;
  GatewayEndpoint gateway;
  std::string secret;
  base::Clock* clock = nullptr;
  std::function<void(RuntimeConnectionInfo)> onEvent;
  bool cancelled = false;
  // Keeps event ids apart when two fall in the same microsecond; it goes on counting across
  // reconnects.
  std::uint64_t counter = 0;
  std::optional<base::WebSocket> socket;
  std::unique_ptr<base::HttpClient> client;
  base::Completion<void> ended;

  // Called by both `cancel` and the pump; whichever comes second finds no client and does nothing.
  void closeClient() {
    if (client)
      client->close();
    client.reset();
  }
};

namespace {

// The text of one log message: text as it is, bytes as strict UTF-8.
std::string messageText(const base::WebSocketMessage& message) {
  if (message.binary &&
      !g_utf8_validate(message.data.data(), static_cast<gssize>(message.data.size()), nullptr))
    throw base::FormatError("Unexpected extension byte in a log message");
  return message.data;
}

std::string logTextOf(const base::Json& object) {
  // "payload" wins whenever the key is present, even as null. A value that is not a string is
  // given as its JSON text, so 5 becomes "5".
  for (const char* key : {"payload", "message"}) {
    const auto found = object.find(key);
    if (found != object.end())
      return found->is_string() ? found->get<std::string>() : found->dump();
  }
  return {};
}

base::Task<void> pumpConnectionEvents(std::shared_ptr<ConnectionEventWatch::State> state) {
  while (!state->cancelled) {
    try {
      base::HttpClientOptions options;
      options.connectTimeoutMs = kEventsConnectMs;
      options.unixSocketPath = state->gateway.socket.string();
      options.trustedPeerUid = state->gateway.uid;
      state->client = std::make_unique<base::HttpClient>(options);
      base::HttpRequest request;
      request.url = state->url;
      request.headers = {{"Authorization", "Bearer " + state->secret}};
      request.timeoutMs = kEventsConnectMs;
      state->socket = co_await state->client->connectWebSocket(std::move(request));
      while (!state->cancelled) {
        auto message = co_await state->socket->receive();
        // No message means the connection ended; the outer loop then cleans up and reconnects.
        if (!message)
          break;
        const std::string text = messageText(*message);
        if (base::trimView(text).empty())
          continue;
        // Text that is not JSON throws, which drops the whole connection, whereas blank messages
        // and JSON other than objects are just skipped.
        const auto value = base::parseJson(text);
        if (!value.is_object())
          continue;
        const std::string id =
            "event-" + std::to_string(g_get_real_time()) + "-" + std::to_string(state->counter++);
        auto event = RuntimeConnectionInfo::fromMihomoLog(logTextOf(value), id);
        // `cancel` may have run while `receive` was waiting, so the flag is looked at again before
        // the handler is called.
        if (event && !state->cancelled)
          state->onEvent(std::move(*event));
      }
    } catch (...) {
      // Dropped: the watch reconnects.
    }
    if (state->socket && state->socket->isOpen()) {
      try {
        co_await state->socket->close(kGoingAway);
      } catch (...) {
      }
    }
    state->socket.reset();
    state->closeClient();
    // A cancelled pump ends here without the pause; one cancelled during the pause ends when the
    // 250 ms are over.
    if (state->cancelled)
      break;
    co_await base::sleep(kEventsReconnectMs, *state->clock);
  }
  state->ended.complete();
}

} // namespace

ConnectionEventWatch::~ConnectionEventWatch() {
  if (!state_->cancelled)
    base::detach(cancel(), "connection events cancel");
}

base::Task<void> ConnectionEventWatch::cancel() {
  // This copy keeps the state alive across the close, because the destructor lets a detached
  // `cancel` run on after the watch is gone.
  auto state = state_;
  if (state->cancelled)
    co_return;
  // Set before the close, so the pump leaves its loops instead of reconnecting when its `receive`
  // ends.
  state->cancelled = true;
  if (state->socket && state->socket->isOpen()) {
    // A copy, since the pump may reset the shared socket while this close is still waiting.
    auto socket = *state->socket;
    try {
      co_await socket.close(kGoingAway);
    } catch (...) {
    }
  }
  state->closeClient();
}

base::Task<void> ConnectionEventWatch::ended() const {
  return state_->ended.task();
}

std::unique_ptr<RuntimeEventSubscription>
TOVIRARuntimeController::watchConnectionEvents(std::function<void(RuntimeConnectionInfo)> onEvent) {
  auto state = std::make_shared<ConnectionEventWatch::State>();
  state->url = logsUrl(kGatewayBaseUrl);
  state->gateway = gateway();
  state->secret = runtimeControllerSecret();
  // Only a pointer is kept, so the clock must outlive the pump, which sleeps on it between
  // connections.
  state->clock = &clock_;
  state->onEvent = std::move(onEvent);
  base::detach(pumpConnectionEvents(state), "connection events");
  return std::make_unique<ConnectionEventWatch>(state);
}

} // namespace tovira
