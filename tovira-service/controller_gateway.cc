/*
 * Serves the application's requests on a Unix socket and decides which of them reach the core.
 * Each request is seen twice: admit looks at the headers, refuses what they rule out and counts
 * the connection towards a limit, then handle works on the request with its body. Both derive the
 * route from the same method and path, and handle checks the secret again. Latency, shutdown and
 * reload requests are dealt with here, while the others go to the forwarder under a rebuilt path.
 * Longer work runs as detached coroutines that share the gateway's counters, closing flag and LAN
 * credentials state.
 */
#include "tovira-service/controller_gateway.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/text.h"
#include "base/worker.h"
#include "tovira-service/config_patch.h"
#include "tovira-service/messages.h"
#include "tovira-service/proxy_config.h"
#include "tovira-service/root_runtime.h"

namespace tovira::service {

using base::GObjectRef;

namespace {

// Bodies of the gateway's own routes are read this far and no further.
constexpr std::size_t kHandlerBodyLimit = 64 * 1024;
constexpr const char* kRateLimitedMessage = "测速过于频繁，请稍后再试";

// Returns nothing for a percent sign without two hex digits after it, such as "%4" or "%zz", so a
// malformed path is refused instead of being read in two ways.
std::optional<std::string> percentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size() || !g_ascii_isxdigit(raw[i + 1]) || !g_ascii_isxdigit(raw[i + 2])) {
      return std::nullopt;
    }
    // For "%2F" this is 2 * 16 + 15 = 47, the slash. It is decoded after the path was split, so it
    // stays inside its segment.
    out +=
        static_cast<char>(g_ascii_xdigit_value(raw[i + 1]) * 16 + g_ascii_xdigit_value(raw[i + 2]));
    i += 2;
  }
  return out;
}

std::string encodeSegment(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that the shift below gives an index from 0 to 15: 0xE6
  // becomes "%E6". A NUL byte would match the terminator in strchr and pass unescaped, but
  // canonicalSegments has already refused it.
  for (unsigned char c : segment) {
    if (g_ascii_isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The path as its segments, decoded, with empty and dot segments resolved the way any server
// behind us could resolve them.
std::optional<std::vector<std::string>> canonicalSegments(std::string_view rawPath) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  // The position may equal the size, which yields one last empty segment after a trailing slash;
  // that is skipped, so "/configs/" and "//configs" both give the single segment "configs".
  // Setting the position to size + 1 ends the loop.
  while (pos <= rawPath.size()) {
    const std::size_t slash = rawPath.find('/', pos);
    const std::string_view raw =
        rawPath.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? rawPath.size() + 1 : slash + 1;
    if (raw.empty())
      continue;
    auto decoded = percentDecode(raw);
    if (!decoded || decoded->find('\0') != std::string::npos)
      return std::nullopt;
    if (*decoded == ".")
      continue;
    // Dot segments are compared after decoding, so "%2e%2e" climbs just like "..". Climbing above
    // the root has no effect.
    if (*decoded == "..") {
      if (!segments.empty())
        segments.pop_back();
      continue;
    }
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

// Whether the core's answer on this route is an endless stream, relayed as it arrives.
bool isStream(const ControllerRoute& route) {
  return route.kind == RouteKind::Forward && route.corePath == "/traffic";
}

// Used by both admit and handle, so the limits applied at the headers and the action taken later
// rest on the same route.
ControllerRoute routeOf(const ServerRequest& request) {
  return routeControllerRequest(request.method, request.path, request.webSocketUpgrade());
}

void respondJson(Exchange& exchange, unsigned status, const LatencyResponse& response) {
  exchange.respond(status, {{"Content-Type", "application/json; charset=utf-8"}},
                   response.toJson());
}

void respondLatencyError(Exchange& message, unsigned status, const std::string& error) {
  LatencyResponse response;
  response.error = error;
  respondJson(message, status, response);
}

// Member `name` of a JSON object, matched without regard to letter case.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (g_ascii_strcasecmp(it.key().c_str(), std::string(name).c_str()) == 0)
      return &it.value();
  }
  return nullptr;
}

// A missing or null member counts as 0. Fractions, text and values above LLONG_MAX are refused,
// the last because the conversion to signed would change them. The unsigned case is tested first
// since the library reports unsigned numbers as integers too.
long long wholeNumber(const nlohmann::json* value, const char* name) {
  if (!value || value->is_null())
    return 0;
  if (value->is_number_unsigned()) {
    if (value->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
      throw ServiceError(std::string("invalid latency request: \"") + name +
                         "\" must be a whole number");
    }
    return static_cast<long long>(value->get<unsigned long long>());
  }
  if (value->is_number_integer())
    return value->get<long long>();
  throw ServiceError(std::string("invalid latency request: \"") + name +
                     "\" must be a whole number");
}

// Removes a temporary core configuration when the reload that made it is over.
struct RemoveOnExit {
  // Empty means there is nothing to remove. The struct can be copied, so a path is handed on by
  // emptying the old holder with std::exchange; otherwise both would unlink it.
  std::filesystem::path path;
  ~RemoveOnExit() {
    if (!path.empty())
      ::unlink(path.c_str());
  }
};

} // namespace

ControllerRoute routeControllerRequest(std::string_view method, std::string_view rawPath,
                                       bool webSocketUpgrade) {
  auto segments = canonicalSegments(rawPath);
  if (!segments)
    return {};
  std::string corePath;
  // Built from the decoded segments and not from the raw text: "/proxies/x/../a%2Fb" is sent on as
  // "/proxies/a%2Fb", with the encoded slash still part of the name.
  for (const auto& segment : *segments)
    corePath += "/" + encodeSegment(segment);
  if (corePath.empty())
    corePath = "/";
  const auto& s = *segments;
  const auto route = [&](RouteKind kind) { return ControllerRoute{kind, corePath}; };

  // The gateway's own endpoints answer at their exact path only; other spellings are nothing.
  if (rawPath == "/latency/test")
    return route(RouteKind::Latency);
  if (rawPath == "/runtime/shutdown")
    return route(RouteKind::Shutdown);
  // Only what the application itself asks of the core goes through.
  if (s.size() == 1 && s[0] == "configs") {
    // A known path with a method not listed falls through to the end and becomes NotFound with an
    // empty core path.
    if (method == "PUT")
      return route(RouteKind::ConfigReload);
    if (method == "PATCH")
      return route(RouteKind::ConfigPatch);
    if (method == "GET")
      return route(RouteKind::Forward);
  } else if (s.size() == 2 && s[0] == "proxies") {
    if (method == "GET" || method == "PUT")
      return route(RouteKind::Forward);
  } else if (s.size() == 3 && s[0] == "proxies" && s[2] == "delay") {
    if (method == "GET")
      return route(RouteKind::Forward);
  } else if (s.size() == 1 && s[0] == "connections") {
    if (method == "GET" || method == "DELETE")
      return route(RouteKind::Forward);
  } else if (s.size() == 1 && s[0] == "traffic") {
    if (method == "GET")
      return route(RouteKind::Forward);
  } else if (s.size() == 1 && s[0] == "logs") {
    // Logs are reachable only as a WebSocket; a plain GET of the same path is NotFound.
    if (method == "GET" && webSocketUpgrade)
      return route(RouteKind::ForwardWebSocket);
  }
  return {};
}

// An empty secret authorizes nobody. Only the outer white space is trimmed: with the secret "abc",
// " Bearer abc " passes, while "bearer abc" does not, as the scheme is compared byte for byte.
bool authorized(const char* authorization, const std::string& secret) {
  if (!authorization || secret.empty())
    return false;
  const std::string value = base::trimAscii(authorization, base::kBlanksAndLineBreaks);
  const std::string expected = "Bearer " + secret;
  // sodium_memcmp reads the same number of bytes from both buffers, so the lengths must match
  // first.
  if (value.size() != expected.size())
    return false;
  return sodium_memcmp(value.data(), expected.data(), expected.size()) == 0;
}

// The server, forwarder and limiter are built from options_, which therefore has to stay declared
// before them in the class.
ControllerGateway::ControllerGateway(GatewayOptions options)
    : options_(std::move(options)),
      server_({.peerUid = options_.peerUid,
               .requestLimitMs = options_.requestLimitMs,
               .acceptPauseMs = options_.listenerCheckMs},
              {.headers = [this](const std::shared_ptr<Exchange>& exchange) { admit(exchange); },
               .request = [this](std::shared_ptr<Exchange> exchange) { handle(exchange); },
               .opened = [this](std::uint64_t id) { opened(id); },
               .closed = [this](std::uint64_t id) { closed(id); }}),
      forwarder_(options_.core), limiter_(options_.clock) {}

// The flag is cleared first, so a reload that resumes after its worker finishes sees it and leaves
// the members alone.
ControllerGateway::~ControllerGateway() {
  *alive_ = false;
  disconnect();
}

void ControllerGateway::listen(const std::filesystem::path& socketPath) {
  // The path is remembered only once serving has begun, so a failed listen leaves disconnect with
  // no file to remove.
  server_.serve(listenOnUnixSocket(socketPath, options_.peerUid));
  socketPath_ = socketPath;
}

void ControllerGateway::disconnect() {
  forwarder_.closeAll();
  server_.closeAll();
  // An empty path means not listening. Clearing it makes a second call, such as the destructor's
  // after an explicit disconnect, leave alone any file that has since appeared at that path.
  if (!socketPath_.empty()) {
    ::unlink(socketPath_.c_str());
    socketPath_.clear();
  }
}

// Also prunes the list: exchanges that are gone or answered are removed before the emptiness test,
// and admit calls it for that effect alone.
bool ControllerGateway::idle() {
  std::erase_if(inProgress_, [](const std::weak_ptr<Exchange>& weak) {
    auto exchange = weak.lock();
    return !exchange || exchange->done();
  });
  return inProgress_.empty();
}

// With a limit of 64, the 65th connection without the secret costs the first one its place. The
// emptiness test keeps front() valid when the limit is 0.
void ControllerGateway::opened(std::uint64_t id) {
  // Those that have not shown the secret yet are few: the oldest makes room.
  if (!unauthenticated_.empty() && unauthenticated_.size() >= options_.limits.unauthenticated)
    server_.drop(unauthenticated_.front());
  kinds_[id] = Kind::Unauthenticated;
  unauthenticated_.push_back(id);
}

void ControllerGateway::closed(std::uint64_t id) {
  const auto found = kinds_.find(id);
  if (found == kinds_.end())
    return;
  // The stored kind tells which one of the three counts held this connection, so each change of
  // kind must move the count along with it or the limits drift.
  switch (found->second) {
  case Kind::Unauthenticated:
    unauthenticated_.remove(id);
    break;
  case Kind::Authenticated:
    --authenticated_;
    break;
  case Kind::Stream:
    --streams_;
    break;
  }
  kinds_.erase(found);
}

// The connection has shown the secret; false when there is no room for another such one.
bool ControllerGateway::authenticate(std::uint64_t id) {
  const auto found = kinds_.find(id);
  if (found == kinds_.end())
    return false;
  // Later requests on the same connection, streams included, do not take a second place.
  if (found->second != Kind::Unauthenticated)
    return true;
  if (authenticated_ >= options_.limits.authenticated)
    return false;
  unauthenticated_.remove(id);
  found->second = Kind::Authenticated;
  ++authenticated_;
  return true;
}

// The connection is to carry a stream; false when there is no room for another one.
bool ControllerGateway::carryStream(std::uint64_t id) {
  const auto found = kinds_.find(id);
  if (found == kinds_.end())
    return false;
  if (found->second == Kind::Stream)
    return true;
  // Only a connection that has passed authenticate can become a stream. The change gives back its
  // authenticated place, so a connection is counted in one group at a time.
  if (found->second != Kind::Authenticated || streams_ >= options_.limits.streams)
    return false;
  --authenticated_;
  found->second = Kind::Stream;
  ++streams_;
  return true;
}

void ControllerGateway::admit(const std::shared_ptr<Exchange>& exchange) {
  if (closing_)
    return; // answered by the handler
  // Pruning happens only when the threshold is reached, which spares a scan per request. If 40
  // exchanges remain, the next threshold is 80; if 10 remain, it is 64.
  if (inProgress_.size() >= clearAt_) {
    idle();
    clearAt_ = std::max<std::size_t>(64, 2 * inProgress_.size());
  }
  inProgress_.push_back(exchange);
  const ServerRequest& request = exchange->request();
  const ControllerRoute route = routeOf(request);
  if ((route.kind == RouteKind::Latency || route.kind == RouteKind::Shutdown) &&
      request.method != "POST") {
    exchange->refuse(405, "method not allowed");
    return;
  }
  if (!authorizedRequest(request)) {
    exchange->refuse(401, "unauthorized");
    return;
  }
  const bool stream = route.kind == RouteKind::ForwardWebSocket || isStream(route);
  const std::uint64_t id = exchange->connectionId();
  // The order matters, as carryStream accepts only an authenticated connection. A new stream thus
  // needs a free authenticated place for a moment, and is refused without one even if the stream
  // limit has room.
  if (!authenticate(id) || (stream && !carryStream(id)))
    exchange->refuse(503, "too many connections");
}

bool ControllerGateway::requireAuthorization(const std::shared_ptr<Exchange>& exchange) {
  if (authorizedRequest(exchange->request()))
    return true;
  exchange->respondText(401, "unauthorized");
  return false;
}

bool ControllerGateway::authorizedRequest(const ServerRequest& request) const {
  // Exactly one Authorization header: which of several counts must not be a guess.
  const std::string* value = request.header("Authorization");
  // The count is tested first, so the pointer is followed only when the header is present.
  return request.headerCount("Authorization") == 1 && authorized(value->c_str(), options_.secret);
}

void ControllerGateway::handle(std::shared_ptr<Exchange> exchange) {
  if (closing_) {
    exchange->respondText(503, "TOVIRAService is shutting down", true);
    return;
  }
  const ServerRequest& request = exchange->request();
  const ControllerRoute route = routeOf(request);

  // These two handlers check the method before the secret, in the same order as admit. For every
  // other route the secret comes first, so an unknown path without it gets 401 and not 404.
  switch (route.kind) {
  case RouteKind::Latency:
    handleLatency(exchange);
    return;
  case RouteKind::Shutdown:
    handleShutdown(exchange);
    return;
  default:
    break;
  }
  if (!requireAuthorization(exchange))
    return;
  switch (route.kind) {
  case RouteKind::ConfigReload:
    base::detach(reloadConfig(exchange, route.corePath), "configuration reload");
    return;
  case RouteKind::ConfigPatch: {
    if (request.bodyTooLarge) {
      exchange->respondText(413, "request body too large");
      return;
    }
    std::string patch;
    try {
      patch = rebuildConfigPatch(request.body, options_.lanCredentials);
    } catch (const ServiceError& e) {
      exchange->respondText(400, e.what());
      return;
    }
    // The core is sent the rebuilt patch, never the request's own body.
    base::detach(forwarder_.answer(exchange, route.corePath, std::move(patch)), "settings change");
    return;
  }
  case RouteKind::Forward:
    if (request.bodyTooLarge) {
      exchange->respondText(413, "request body too large");
      return;
    }
    // The endless traffic stream goes through forward; the remaining plain requests use answer.
    base::detach(isStream(route) ? forwarder_.forward(exchange, route.corePath, request.body)
                                 : forwarder_.answer(exchange, route.corePath, request.body),
                 "controller request");
    return;
  case RouteKind::ForwardWebSocket:
    base::detach(forwarder_.relayWebSocket(exchange, route.corePath), "controller WebSocket");
    return;
  default:
    exchange->respondText(404, "404 page not found");
    return;
  }
}

void ControllerGateway::handleShutdown(const std::shared_ptr<Exchange>& exchange) {
  if (exchange->request().method != "POST") {
    exchange->respondText(405, "method not allowed");
    return;
  }
  if (!requireAuthorization(exchange))
    return;
  // The reply is handed over before the shutdown callback runs, since that callback may begin
  // stopping the gateway.
  exchange->respond(204, {}, {});
  if (options_.shutdown)
    options_.shutdown();
}

void ControllerGateway::handleLatency(const std::shared_ptr<Exchange>& exchange) {
  const ServerRequest& request = exchange->request();
  if (request.method != "POST") {
    exchange->respondText(405, "method not allowed");
    return;
  }
  if (!requireAuthorization(exchange))
    return;
  // A JSON value cut off at the limit no longer parses and ends in a 400.
  const std::string body = request.body.substr(0, kHandlerBodyLimit);
  LatencyTarget target;
  try {
    nlohmann::json parsed;
    try {
      // The first JSON value is the request; whatever follows it is not looked at.
      std::istringstream input(body);
      input >> parsed;
    } catch (const nlohmann::json::exception& e) {
      throw ServiceError(e.what());
    }
    if (parsed.is_null())
      parsed = nlohmann::json::object();
    if (!parsed.is_object())
      throw ServiceError("invalid latency request: not a JSON object");
    const auto* host = member(parsed, "host");
    if (host && !host->is_null() && !host->is_string()) {
      throw ServiceError("invalid latency request: \"host\" must be text");
    }
    target = normalizeLatencyTarget(host && host->is_string() ? host->get<std::string>() : "",
                                    wholeNumber(member(parsed, "port"), "port"),
                                    wholeNumber(member(parsed, "timeoutMs"), "timeoutMs"));
  } catch (const ServiceError& e) {
    respondLatencyError(*exchange, 400, e.what());
    return;
  }
  // Checked before the rate limiter, so a request turned away for lack of capacity is never put to
  // the limiter.
  if (measurements_ >= options_.maxMeasurements) {
    respondLatencyError(*exchange, 503, "too many latency measurements at once");
    return;
  }
  if (auto wait = limiter_.allow(target.host, target.port)) {
    LatencyResponse response;
    response.error = "RATE_LIMITED";
    response.code = "RATE_LIMITED";
    response.message = kRateLimitedMessage;
    response.retryAfterMs = wait->count();
    respondJson(*exchange, 429, response);
    return;
  }
  base::detach(measureAndAnswer(exchange, target), "latency measurement");
}

base::Task<void> ControllerGateway::measureAndAnswer(std::shared_ptr<Exchange> exchange,
                                                     LatencyTarget target) {
  // The guard below lowers the count however the coroutine ends: by an answer, by an error or
  // because the client has gone.
  ++measurements_;
  struct Finished {
    std::size_t& count;
    ~Finished() { --count; }
  } finished{measurements_};
  LatencyResponse response;
  try {
    if (!options_.measure)
      throw ServiceError("latency measurement is unavailable");
    response.latencyMs = co_await options_.measure(target);
  } catch (...) {
    // A failed measurement is still answered with status 200; the error member tells it from a
    // result.
    response.latencyMs = 0;
    response.error = errorText(std::current_exception());
  }
  if (exchange->done())
    co_return;
  respondJson(*exchange, 200, response);
}

base::Task<void> ControllerGateway::reloadConfig(std::shared_ptr<Exchange> exchange,
                                                 std::string corePath) {
  // The coroutine holds its own shared pointer to the exchange, so this pointer and the request
  // reference stay valid across the waits below.
  Exchange* msg = exchange.get();
  const ServerRequest& request = exchange->request();
  nlohmann::json object;
  try {
    // Unlike the latency request, the whole text must be a single JSON value, so trailing data is
    // refused.
    object = nlohmann::json::parse(request.body.substr(0, kHandlerBodyLimit));
  } catch (const nlohmann::json::exception&) {
    msg->respondText(400, "invalid config reload request");
    co_return;
  }
  if (object.is_null())
    object = nlohmann::json::object();
  if (!object.is_object()) {
    msg->respondText(400, "invalid config reload request");
    co_return;
  }
  // The core may only ever load a file that has passed the checks below, never inline text; it
  // reads member names in any letter case, so only the one member we rebuild is accepted.
  std::string path;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The exact spelling is required, so "Path" is refused. A path that is not text leaves the
    // string empty and is reported below as missing.
    if (it.key() == "path") {
      if (it->is_string())
        path = base::trimAscii(it->get_ref<const std::string&>(), base::kBlanksAndLineBreaks);
    } else {
      msg->respondText(400, g_ascii_strcasecmp(it.key().c_str(), "payload") == 0
                                ? "config reload payload is not accepted"
                                : "invalid config reload request");
      co_return;
    }
  }
  if (path.empty()) {
    msg->respondText(400, "config reload requires a path");
    co_return;
  }
  auto allowed = allowedReloadPath(path, options_.allowedReloadDirectory);
  if (!allowed) {
    msg->respondText(400, "config reload file is outside the runtime state directory");
    co_return;
  }
  std::string text;
  try {
    // Reads the path that allowedReloadPath returned, not the one in the request, so the file
    // opened is the one that was checked.
    text = readHandedFile(*allowed, options_.reloadFileRules);
  } catch (const ServiceError&) {
    msg->respondText(400, "config reload file is unavailable");
    co_return;
  }
  // Reading a file of many megabytes takes the checks seconds: they run on a worker thread, on
  // their own copies, while the gateway goes on answering.
  struct Checked {
    std::string content;
    bool lanCredentials = false;
    std::string refusal;
  };
  auto checking = base::runOnWorker<Checked>(
      [text = std::move(text), core = options_.core, secret = options_.secret] {
        Checked checked;
        try {
          // The gateway keeps authorising with the secret it started with; a file with another
          // one would leave the core's own controller guarded by something else.
          if (configSecret(text) != secret) {
            checked.refusal = "config reload file does not carry the controller secret";
            return checked;
          }
          checked.content = rewriteExternalController(text, core, &checked.lanCredentials);
        } catch (const ServiceError& e) {
          checked.refusal = std::string("config reload file is invalid: ") + e.what();
        }
        return checked;
      });
  // Copied into the coroutine before it waits, because alive_ itself cannot be read once the
  // gateway is gone. After the wait the flag is tested before any member is used.
  const auto alive = alive_;
  Checked checked = co_await checking;
  if (!*alive || exchange->done())
    co_return;
  if (!checked.refusal.empty()) {
    msg->respondText(400, checked.refusal);
    co_return;
  }
  const std::string content = std::move(checked.content);
  const bool fileLanCredentials = checked.lanCredentials;
  // Removes the file if building the body throws after it was written.
  RemoveOnExit temporary;
  std::string body;
  try {
    temporary.path = writeCoreConfigFile(content, options_.coreDirectory);
    // The body the core reads is ours alone: the checked file and nothing else.
    body = nlohmann::json{{"path", temporary.path.string()}}.dump();
  } catch (...) {
    msg->respondText(500, "failed to prepare config reload");
    co_return;
  }
  // The core has read the file once it answers: the copy is gone before the answer goes out.
  auto copy = std::make_shared<RemoveOnExit>();
  // Ownership moves to an object shared with the callback, and emptying the first holder keeps it
  // from removing the file as well. If the callback never runs, the last shared owner removes the
  // file.
  copy->path = std::exchange(temporary.path, {});
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  // Until the core has taken the file, LAN sharing needs credentials in both files; once it
  // has, in the new one. Decided before the answer goes out, so the next request sees it.
  options_.lanCredentials = options_.lanCredentials && fileLanCredentials;
  auto answered = forwarder_.answer(exchange, corePath, body,
                                    [this, copy, fileLanCredentials](unsigned status) {
                                      RemoveOnExit done{std::exchange(copy->path, {})};
                                      // If the running file has no credentials and the new one
                                      // has, LAN sharing stays refused until this point. With any
                                      // other status the combined value set above remains in
                                      // force.
                                      if (status >= 200 && status < 300)
                                        options_.lanCredentials = fileLanCredentials;
                                    });
  co_await answered;
}

} // namespace tovira::service
