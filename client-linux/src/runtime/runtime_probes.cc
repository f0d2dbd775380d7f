// The runtime controller's probes: the TUN route, a node's direct latency through the service,
// a proxy's delay through the core, and a group's choice.

#include <algorithm>
#include <cmath>
#include <regex>

#include <glib.h>

#include "base/json.h"
#include "base/text.h"
#include "models/node_latency_rejected_exception.h"
#include "models/runtime_error.h"
#include "runtime/runtime_controller.h"

namespace tovira {

namespace {} // namespace

namespace detail {

bool hasTOVIRATunnelRoute(std::string_view listing) {
  static const std::regex defaultRoute(R"(^\s*default\b[^\r\n]*\bdev\s+TOVIRA\b)",
                                       std::regex::icase);
  static const std::regex lowHalf(R"(^\s*0\.0\.0\.0/1\b[^\r\n]*\bdev\s+TOVIRA\b)",
                                  std::regex::icase);
  static const std::regex highHalf(R"(^\s*128\.0\.0\.0/1\b[^\r\n]*\bdev\s+TOVIRA\b)",
                                   std::regex::icase);
  bool low = false;
  bool high = false;
  std::size_t start = 0;
  // Lines are matched one by one, so `^` means the start of a line. A last line without a newline
  // sets `end` to the size and `start` to size + 1, which ends the loop.
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos)
      end = listing.size();
    const std::string line(listing.substr(start, end - start));
    if (std::regex_search(line, defaultRoute))
      return true;
    low = low || std::regex_search(line, lowHalf);
    high = high || std::regex_search(line, highHalf);
    start = end + 1;
  }
  return low && high;
}

// Reads a number leniently: 12.6 gives 13, " 42 " gives 42, while "12ms", null, booleans, arrays
// and objects give 0. A caller therefore cannot tell a real 0 from an unusable value.
std::int64_t controllerIntValue(const nlohmann::ordered_json& value) {
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  if (value.is_number())
    return static_cast<std::int64_t>(std::llround(value.get<double>()));
  std::string text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_null())
    return 0;
  else
    text = value.dump();
  text = base::trimText(text);
  if (text.empty() || text.size() > 19)
    return 0;
  std::size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (at == text.size() || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(text);
}

// The first key with a non-null value decides, even if it converts to 0: a null `latencyMs` with
// `delay` 87 gives 87, but a `latencyMs` of 0 with `delay` 87 gives 0.
std::int64_t controllerLatencyMs(const nlohmann::ordered_json& object) {
  for (const char* key : {"latencyMs", "latency_ms", "delayMs", "delay"}) {
    const auto found = object.find(key);
    if (found != object.end() && !found->is_null())
      return controllerIntValue(*found);
  }
  return 0;
}

} // namespace detail

// Polls the `ip` tool until the route shows up or the wait runs out, then throws with the latest
// reason. A run started just before the deadline can pass it by up to its own 2000 ms limit.
base::Task<void> TOVIRARuntimeController::waitForTunnelRouteReady() {
  const std::int64_t began = clock_.nowMs();
  std::exception_ptr reason;
  while (clock_.nowMs() - began < kTunnelRouteWaitMs) {
    base::RunOptions run;
    run.timeoutMs = 2000;
    run.clock = &clock_;
    try {
      std::vector<std::string> argv{options_.ipTool, "-4", "route", "show", "table", "all"};
      const auto result = co_await base::runProcess(std::move(argv), std::move(run));
      // The throws in this block do not leave the method: the catch below stores them as the
      // reason, and the loop goes on.
      if (result.timedOut)
        throw base::TimeoutError(2000);
      if (result.exitCode == 0 && detail::hasTOVIRATunnelRoute(result.stdoutText))
        co_return;
      if (result.exitCode != 0)
        throw base::StateError("ip route exited with " + std::to_string(result.exitCode) + ": " +
                               result.stderrText);
      throw base::StateError("TOVIRA route is absent");
    } catch (...) {
      reason = std::current_exception();
    }
    // The pause stands outside the handler because C++ forbids co_await inside a catch block. It
    // is cut to the time left, so the last sleep does not overshoot the wait.
    const std::int64_t remaining = kTunnelRouteWaitMs - (clock_.nowMs() - began);
    if (remaining <= 0)
      break;
    co_await base::sleep(static_cast<unsigned>(std::min(kTunnelRoutePollMs, remaining)), clock_);
  }
  throw base::StateError("TOVIRA TUN route did not become ready: " + formatRuntimeError(reason));
}

// An empty result means that no latency could be had: unusable host or port, service not ready,
// endpoint not offered, or no positive figure in the answer. Rate limiting and other failed
// statuses are thrown instead.
base::Task<std::optional<std::int64_t>>
TOVIRARuntimeController::measureNodeLatency(std::string host, std::int64_t port, bool required,
                                            std::chrono::microseconds timeout) {
  host = base::trimText(host);
  if (host.empty() || port <= 0)
    co_return std::nullopt;
  if (!co_await ensureReadyResult(required))
    co_return std::nullopt;
  // Whole milliseconds, rounded down but at least 1: 1500 µs and 500 µs both become 1.
  const std::int64_t timeoutMs = std::max<std::int64_t>(1, timeout.count() / 1000);
  nlohmann::ordered_json request;
  request["host"] = host;
  request["port"] = port;
  request["timeoutMs"] = timeoutMs;
  const auto response =
      co_await sendControllerRequest(jsonControllerRequest("POST", "/latency/test", request));
  if (response.status == 404 || response.status == 405 || response.status == 501)
    co_return std::nullopt;
  // Only a 429 whose JSON names RATE_LIMITED in `code` or `error` becomes a rejection, with a wait
  // of 0 when `retryAfterMs` is absent. Another 429 goes on to the general status check below.
  if (response.status == 429) {
    const auto body = base::tryParseJson(response.body);
    if (body && body->is_object()) {
      auto textOf = [&](const char* key) {
        const auto found = body->find(key);
        return found != body->end() && found->is_string() ? found->get<std::string>()
                                                          : std::string();
      };
      if (textOf("code") == "RATE_LIMITED" || textOf("error") == "RATE_LIMITED") {
        const auto retry = body->find("retryAfterMs");
        throw NodeLatencyRejectedException(
            NodeLatencyRejectedException::kMessageTemplate,
            std::chrono::milliseconds(retry == body->end() ? 0
                                                           : detail::controllerIntValue(*retry)));
      }
    }
  }
  if (!base::isSuccessStatus(response.status))
    throw base::StateError("TOVIRAService latency endpoint returned " +
                           std::to_string(response.status));
  const auto body = base::parseJson(response.body);
  if (!body.is_object())
    throw base::StateError("invalid runtime node latency response");
  const std::int64_t latency = detail::controllerLatencyMs(body);
  if (latency > 0)
    co_return latency;
  co_return std::nullopt;
}

// Asks for the delay with the primary probe address, then the secondary one, and returns the first
// positive figure. A failure on the first is only remembered, so the second still gets its chance.
base::Task<std::optional<std::int64_t>>
TOVIRARuntimeController::measureProxyNodeLatency(std::string name) {
  name = base::trimText(name);
  if (name.empty())
    co_return std::nullopt;
  co_await ensureReady(true);
  std::exception_ptr lastFailure;
  const std::vector<std::string> probes{options_.primaryDelayProbeUrl,
                                        options_.secondaryDelayProbeUrl};
  for (const std::string& probe : probes) {
    base::HttpResponse response;
    try {
      response = co_await sendControllerRequest(
          controllerRequest("GET", "/proxies/" + base::uriComponent(name) +
                                       "/delay?timeout=5000&url=" + base::uriComponent(probe)));
    } catch (...) {
      lastFailure = std::current_exception();
      continue;
    }
    if (!base::isSuccessStatus(response.status)) {
      lastFailure = std::make_exception_ptr(base::StateError(
          "TOVIRAService node delay endpoint returned " + std::to_string(response.status)));
      continue;
    }
    nlohmann::ordered_json body;
    try {
      body = base::parseJson(response.body);
    } catch (...) {
      lastFailure = std::current_exception();
      continue;
    }
    // An answer that is not an object ends the probing, unlike the failures above, which move on
    // to the next address.
    if (!body.is_object()) {
      lastFailure =
          std::make_exception_ptr(base::StateError("invalid runtime proxy node delay response"));
      break;
    }
    const std::int64_t delay = detail::controllerLatencyMs(body);
    if (delay > 0)
      co_return delay;
    const auto error = body.find("error");
    if (error != body.end() && !error->is_null()) {
      const std::string text = error->is_string() ? error->get<std::string>() : error->dump();
      if (!base::trimText(text).empty())
        lastFailure = std::make_exception_ptr(base::Exception(text));
    }
  }
  // A remembered failure outlives a later answer without a figure: if the first probe fails and
  // the second reports delay 0 with no error, the first failure is thrown. Empty is returned only
  // when neither probe left a failure.
  if (!lastFailure)
    co_return std::nullopt;
  throw base::StateError(formatRuntimeError(lastFailure));
}

// Returns normally only after a positive delay. With a manifest loaded, the node name is first
// mapped to its proxy name for the current scene; a probe failure passes through with its own
// text.
base::Task<void> TOVIRARuntimeController::verifyConnection(std::string nodeName) {
  const std::string name =
      manifest_ ? proxySelectionNameForNode(nodeName, scene_) : base::trimText(nodeName);
  const auto delay = co_await measureProxyNodeLatency(name);
  if (!delay || *delay <= 0)
    throw base::StateError("Node failed, unable to connect");
}

// A failed status, malformed JSON, or a missing, non-string or blank `now` gives an empty result,
// but an exception from the request itself reaches the caller.
base::Task<std::optional<std::string>>
TOVIRARuntimeController::selectedProxyName(std::string group) {
  const auto response = co_await sendControllerRequest(
      controllerRequest("GET", "/proxies/" + base::uriComponent(group)));
  if (!base::isSuccessStatus(response.status))
    co_return std::nullopt;
  const auto body = base::tryParseJson(response.body);
  if (!body || !body->is_object())
    co_return std::nullopt;
  const auto now = body->find("now");
  const std::string text =
      now != body->end() && now->is_string() ? base::trimText(now->get<std::string>()) : "";
  if (text.empty())
    co_return std::nullopt;
  co_return text;
}

} // namespace tovira
