#include "tovira-service/controller_gateway.h"

#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/text.h"
#include "tovira-service/config_patch.h"
#include "tovira-service/gateway_request.h"
#include "tovira-service/messages.h"
#include "tovira-service/proxy_config.h"
#include "tovira-service/root_runtime.h"

namespace tovira::service {

using base::GObjectRef;

namespace {

constexpr int kListenBacklog = 128;
// Bodies of the gateway's own routes are read this far and no further.
constexpr std::size_t kHandlerBodyLimit = 64 * 1024;
constexpr const char* kRateLimitedMessage = "测速过于频繁，请稍后再试";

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
    out +=
        static_cast<char>(g_ascii_xdigit_value(raw[i + 1]) * 16 + g_ascii_xdigit_value(raw[i + 2]));
    i += 2;
  }
  return out;
}

std::string encodeSegment(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

bool isWebSocketUpgrade(SoupServerMessage* message) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  return soup_message_headers_header_contains(headers, "Upgrade", "websocket") &&
         soup_message_headers_header_contains(headers, "Connection", "Upgrade");
}

void respondJson(SoupServerMessage* message, unsigned status, const LatencyResponse& response) {
  const std::string body = response.toJson();
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "application/json; charset=utf-8", SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

void respondLatencyError(SoupServerMessage* message, unsigned status, const std::string& error) {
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
  std::filesystem::path path;
  ~RemoveOnExit() {
    if (!path.empty())
      ::unlink(path.c_str());
  }
};

} // namespace

// One accepted connection and its kind, kept on its socket: it leaves the gateway's counts when
// the socket goes away, however that happens.
class GatewayConnection {
public:
  enum class Kind { Unauthenticated, Authenticated, Stream, Dropped };

  static GatewayConnection* of(GSocket* socket) {
    return static_cast<GatewayConnection*>(g_object_get_data(G_OBJECT(socket), kKey));
  }

  static void attach(ControllerGateway* gateway, GSocket* socket) {
    auto* connection = new GatewayConnection(gateway, socket);
    gateway->unauthenticated_.push_back(connection);
    connection->position_ = std::prev(gateway->unauthenticated_.end());
    g_object_set_data_full(G_OBJECT(socket), kKey, connection,
                           [](gpointer data) { delete static_cast<GatewayConnection*>(data); });
  }

  // The connection has shown the secret; false when there is no room for another such one.
  bool authenticate() {
    if (kind_ != Kind::Unauthenticated)
      return kind_ != Kind::Dropped;
    ControllerGateway* gateway = owner();
    if (!gateway)
      return false;
    leaveCounts(gateway);
    if (gateway->authenticated_ >= gateway->options_.limits.authenticated) {
      kind_ = Kind::Dropped;
      return false;
    }
    kind_ = Kind::Authenticated;
    ++gateway->authenticated_;
    return true;
  }

  // The connection is to carry a stream; false when there is no room for another one.
  bool carryStream() {
    if (kind_ == Kind::Stream)
      return true;
    ControllerGateway* gateway = owner();
    if (!gateway || kind_ != Kind::Authenticated ||
        gateway->streams_ >= gateway->options_.limits.streams) {
      return false;
    }
    leaveCounts(gateway);
    kind_ = Kind::Stream;
    ++gateway->streams_;
    return true;
  }

  // Ends the connection to make room for a newer one.
  void drop() {
    if (ControllerGateway* gateway = owner())
      leaveCounts(gateway);
    kind_ = Kind::Dropped;
    g_socket_shutdown(socket_, TRUE, TRUE, nullptr);
  }

private:
  static constexpr const char* kKey = "tovira-gateway-connection";

  GatewayConnection(ControllerGateway* gateway, GSocket* socket)
      : gateway_(gateway->self_), socket_(socket) {}
  ~GatewayConnection() {
    if (ControllerGateway* gateway = owner())
      leaveCounts(gateway);
  }

  ControllerGateway* owner() const {
    auto gateway = gateway_.lock();
    return gateway ? *gateway : nullptr;
  }

  void leaveCounts(ControllerGateway* gateway) {
    switch (kind_) {
    case Kind::Unauthenticated:
      gateway->unauthenticated_.erase(position_);
      break;
    case Kind::Authenticated:
      --gateway->authenticated_;
      break;
    case Kind::Stream:
      --gateway->streams_;
      break;
    case Kind::Dropped:
      break;
    }
    kind_ = Kind::Dropped;
  }

  std::weak_ptr<ControllerGateway*> gateway_;
  GSocket* socket_;
  Kind kind_ = Kind::Unauthenticated;
  std::list<GatewayConnection*>::iterator position_;
};

ControllerRoute routeControllerRequest(std::string_view method, std::string_view rawPath,
                                       bool webSocketUpgrade) {
  auto segments = canonicalSegments(rawPath);
  if (!segments)
    return {};
  std::string corePath;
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
    if (method == "GET" && webSocketUpgrade)
      return route(RouteKind::ForwardWebSocket);
  }
  return {};
}

bool authorized(const char* authorization, const std::string& secret) {
  if (!authorization || secret.empty())
    return false;
  const std::string value = base::trimAscii(authorization, base::kBlanksAndLineBreaks);
  const std::string expected = "Bearer " + secret;
  if (value.size() != expected.size())
    return false;
  return sodium_memcmp(value.data(), expected.data(), expected.size()) == 0;
}

ControllerGateway::ControllerGateway(GatewayOptions options)
    : options_(std::move(options)),
      server_(GObjectRef<SoupServer>::adopt(
          // Raw paths: the gateway decodes and resolves them itself, once, for every route.
          SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, nullptr)))),
      forwarder_(options_.core), limiter_(options_.clock) {
  g_signal_connect(server_.get(), "request-started", G_CALLBACK(onRequestStarted), this);
  soup_server_add_early_handler(server_.get(), nullptr, onHeaders, this, nullptr);
  soup_server_add_handler(server_.get(), nullptr, onRequest, this, nullptr);
}

ControllerGateway::~ControllerGateway() {
  disconnect();
  *self_ = nullptr;
}

void ControllerGateway::listen(const std::string& address) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  auto socketAddress = GObjectRef<GSocketAddress>::adopt(
      g_inet_socket_address_new_from_string(host.c_str(), std::stoi(port)));
  if (!socketAddress)
    throw ServiceError("invalid listen address " + address);
  GError* error = nullptr;
  auto socket = GObjectRef<GSocket>::adopt(
      g_socket_new(g_socket_address_get_family(socketAddress.get()), G_SOCKET_TYPE_STREAM,
                   G_SOCKET_PROTOCOL_DEFAULT, &error));
  if (socket) {
    g_socket_set_listen_backlog(socket.get(), kListenBacklog);
    // Never waits in accept: a listener that finds nothing to take just stops.
    g_socket_set_blocking(socket.get(), FALSE);
  }
  if (!socket || !g_socket_bind(socket.get(), socketAddress.get(), TRUE, &error) ||
      !g_socket_listen(socket.get(), &error) ||
      !soup_server_listen_socket(server_.get(), socket.get(),
                                 static_cast<SoupServerListenOptions>(0), &error)) {
    std::string text = error ? error->message : "cannot listen on " + address;
    g_clear_error(&error);
    throw ServiceError(text);
  }
  listenSocket_ = std::move(socket);
  listenerCheck_.start(options_.listenerCheckMs, [this] { checkListener(); });
}

// libsoup stops accepting for good after one failed accept (say, out of file descriptors):
// when connections wait while nothing has been accepted for two checks in a row, a new
// listener is started on the same socket. It stops again if accepting still fails, and the
// next checks try again, so accepting resumes once descriptors are free.
void ControllerGateway::checkListener() {
  if (!listenSocket_)
    return;
  pollfd waiting{g_socket_get_fd(listenSocket_.get()), POLLIN, 0};
  const bool pending = ::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN);
  if (pending && accepted_ == acceptedAtLastCheck_) {
    if (++stalledChecks_ >= 2) {
      stalledChecks_ = 0;
      soup_server_listen_socket(server_.get(), listenSocket_.get(),
                                static_cast<SoupServerListenOptions>(0), nullptr);
    }
  } else {
    stalledChecks_ = 0;
  }
  acceptedAtLastCheck_ = accepted_;
}

void ControllerGateway::disconnect() {
  listenerCheck_.cancel();
  listenSocket_ = {};
  forwarder_.closeAll();
  soup_server_disconnect(server_.get());
}

void ControllerGateway::onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer self) {
  auto* gateway = static_cast<ControllerGateway*>(self);
  GatewayRequest::attach(message, gateway->options_.requestLimitMs, gateway->inFlight_);
  GSocket* socket = soup_server_message_get_socket(message);
  if (!socket || GatewayConnection::of(socket))
    return;
  // A new connection. Answers go out as soon as they are written: libsoup writes headers and
  // body separately, and holding the body back until the client acknowledges the headers would
  // cost a round trip on every request.
  if (g_socket_get_family(socket) != G_SOCKET_FAMILY_UNIX)
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  // Those that have not shown the secret yet are few: the oldest makes room.
  ++gateway->accepted_;
  if (!gateway->unauthenticated_.empty() &&
      gateway->unauthenticated_.size() >= gateway->options_.limits.unauthenticated) {
    gateway->unauthenticated_.front()->drop();
  }
  GatewayConnection::attach(gateway, socket);
}

void ControllerGateway::onHeaders(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                  gpointer self) {
  static_cast<ControllerGateway*>(self)->admit(message);
}

void ControllerGateway::admit(SoupServerMessage* message) {
  if (closing_)
    return; // answered by the handler
  const std::string method = soup_server_message_get_method(message);
  const char* rawPath = g_uri_get_path(soup_server_message_get_uri(message));
  const ControllerRoute route =
      routeControllerRequest(method, rawPath ? rawPath : "", isWebSocketUpgrade(message));
  if ((route.kind == RouteKind::Latency || route.kind == RouteKind::Shutdown) && method != "POST") {
    answerBeforeBody(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    return;
  }
  if (!authorizedRequest(message)) {
    answerBeforeBody(message, SOUP_STATUS_UNAUTHORIZED, "unauthorized");
    return;
  }
  GSocket* socket = soup_server_message_get_socket(message);
  GatewayConnection* connection = socket ? GatewayConnection::of(socket) : nullptr;
  if (!connection)
    return;
  const bool stream = route.kind == RouteKind::ForwardWebSocket || isStream(route);
  if (!connection->authenticate() || (stream && !connection->carryStream())) {
    answerBeforeBody(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many connections");
  }
}

void ControllerGateway::onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                                  gpointer self) {
  static_cast<ControllerGateway*>(self)->handle(message);
}

bool ControllerGateway::requireAuthorization(SoupServerMessage* message) {
  if (authorizedRequest(message))
    return true;
  respondText(message, SOUP_STATUS_UNAUTHORIZED, "unauthorized");
  return false;
}

bool ControllerGateway::authorizedRequest(SoupServerMessage* message) const {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  // Exactly one Authorization header: which of several counts must not be a guess.
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  const char* authorization = nullptr;
  int count = 0;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (g_ascii_strcasecmp(name, "Authorization") == 0) {
      authorization = value;
      ++count;
    }
  }
  return count == 1 && authorized(authorization, options_.secret);
}

void ControllerGateway::handle(SoupServerMessage* message) {
  GatewayRequest* request = GatewayRequest::of(message);
  if (!request) {
    respondText(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, "internal error");
    return;
  }
  if (closing_) {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                                 "close");
    respondText(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "TOVIRAService is shutting down");
    return;
  }
  const std::string method = soup_server_message_get_method(message);
  const char* rawPath = g_uri_get_path(soup_server_message_get_uri(message));
  const ControllerRoute route =
      routeControllerRequest(method, rawPath ? rawPath : "", isWebSocketUpgrade(message));

  switch (route.kind) {
  case RouteKind::Latency:
    handleLatency(message);
    return;
  case RouteKind::Shutdown:
    handleShutdown(message);
    return;
  default:
    break;
  }
  if (!requireAuthorization(message))
    return;
  auto held = GObjectRef<SoupServerMessage>::share(message);
  switch (route.kind) {
  case RouteKind::ConfigReload:
    base::detach(reloadConfig(held, route.corePath), "configuration reload");
    return;
  case RouteKind::ConfigPatch: {
    if (request->bodyTooLarge()) {
      respondText(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request body too large");
      return;
    }
    std::string patch;
    try {
      patch = rebuildConfigPatch(request->body(), options_.lanCredentials);
    } catch (const ServiceError& e) {
      respondText(message, SOUP_STATUS_BAD_REQUEST, e.what());
      return;
    }
    base::detach(forwarder_.answer(held, route.corePath, std::move(patch)), "settings change");
    return;
  }
  case RouteKind::Forward:
    if (request->bodyTooLarge()) {
      respondText(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request body too large");
      return;
    }
    base::detach(isStream(route) ? forwarder_.forward(held, route.corePath, request->body())
                                 : forwarder_.answer(held, route.corePath, request->body()),
                 "controller request");
    return;
  case RouteKind::ForwardWebSocket:
    base::detach(forwarder_.relayWebSocket(held, route.corePath), "controller WebSocket");
    return;
  default:
    respondText(message, SOUP_STATUS_NOT_FOUND, "404 page not found");
    return;
  }
}

void ControllerGateway::handleShutdown(SoupServerMessage* message) {
  if (std::string_view(soup_server_message_get_method(message)) != "POST") {
    respondText(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    return;
  }
  if (!requireAuthorization(message))
    return;
  soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
  if (options_.shutdown)
    options_.shutdown();
}

void ControllerGateway::handleLatency(SoupServerMessage* message) {
  if (std::string_view(soup_server_message_get_method(message)) != "POST") {
    respondText(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    return;
  }
  if (!requireAuthorization(message))
    return;
  const std::string body = GatewayRequest::of(message)->body().substr(0, kHandlerBodyLimit);
  LatencyTarget target;
  try {
    nlohmann::json request;
    try {
      // The first JSON value is the request; whatever follows it is not looked at.
      std::istringstream input(body);
      input >> request;
    } catch (const nlohmann::json::exception& e) {
      throw ServiceError(e.what());
    }
    if (request.is_null())
      request = nlohmann::json::object();
    if (!request.is_object())
      throw ServiceError("invalid latency request: not a JSON object");
    const auto* host = member(request, "host");
    if (host && !host->is_null() && !host->is_string()) {
      throw ServiceError("invalid latency request: \"host\" must be text");
    }
    target = normalizeLatencyTarget(host && host->is_string() ? host->get<std::string>() : "",
                                    wholeNumber(member(request, "port"), "port"),
                                    wholeNumber(member(request, "timeoutMs"), "timeoutMs"));
  } catch (const ServiceError& e) {
    respondLatencyError(message, SOUP_STATUS_BAD_REQUEST, e.what());
    return;
  }
  if (measurements_ >= options_.maxMeasurements) {
    respondLatencyError(message, SOUP_STATUS_SERVICE_UNAVAILABLE,
                        "too many latency measurements at once");
    return;
  }
  if (auto wait = limiter_.allow(target.host, target.port)) {
    LatencyResponse response;
    response.error = "RATE_LIMITED";
    response.code = "RATE_LIMITED";
    response.message = kRateLimitedMessage;
    response.retryAfterMs = wait->count();
    respondJson(message, 429, response);
    return;
  }
  base::detach(measureAndAnswer(GObjectRef<SoupServerMessage>::share(message), target),
               "latency measurement");
}

base::Task<void> ControllerGateway::measureAndAnswer(GObjectRef<SoupServerMessage> message,
                                                     LatencyTarget target) {
  GatewayRequest* request = GatewayRequest::of(message.get());
  soup_server_message_pause(message.get());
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
    response.latencyMs = 0;
    response.error = errorText(std::current_exception());
  }
  if (request->done())
    co_return;
  respondJson(message.get(), SOUP_STATUS_OK, response);
  soup_server_message_unpause(message.get());
}

base::Task<void> ControllerGateway::reloadConfig(GObjectRef<SoupServerMessage> message,
                                                 std::string corePath) {
  SoupServerMessage* msg = message.get();
  GatewayRequest* request = GatewayRequest::of(msg);
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(request->body().substr(0, kHandlerBodyLimit));
  } catch (const nlohmann::json::exception&) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST, "invalid config reload request");
    co_return;
  }
  if (object.is_null())
    object = nlohmann::json::object();
  if (!object.is_object()) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST, "invalid config reload request");
    co_return;
  }
  // The core may only ever load a file that has passed the checks below, never inline text; it
  // reads member names in any letter case, so only the one member we rebuild is accepted.
  std::string path;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == "path") {
      if (it->is_string())
        path = base::trimAscii(it->get_ref<const std::string&>(), base::kBlanksAndLineBreaks);
    } else {
      respondText(msg, SOUP_STATUS_BAD_REQUEST,
                  g_ascii_strcasecmp(it.key().c_str(), "payload") == 0
                      ? "config reload payload is not accepted"
                      : "invalid config reload request");
      co_return;
    }
  }
  if (path.empty()) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST, "config reload requires a path");
    co_return;
  }
  auto allowed = allowedReloadPath(path, options_.allowedReloadDirectory);
  if (!allowed) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST,
                "config reload file is outside the runtime state directory");
    co_return;
  }
  std::string text;
  try {
    text = readHandedFile(*allowed, options_.reloadFileRules);
  } catch (const ServiceError&) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST, "config reload file is unavailable");
    co_return;
  }
  std::string content;
  bool fileLanCredentials = false;
  try {
    // The gateway keeps authorising with the secret it started with; a file with another one
    // would leave the core's own controller guarded by something else.
    if (configSecret(text) != options_.secret) {
      respondText(msg, SOUP_STATUS_BAD_REQUEST,
                  "config reload file does not carry the controller secret");
      co_return;
    }
    content = rewriteExternalController(text, options_.core, &fileLanCredentials);
  } catch (const ServiceError& e) {
    respondText(msg, SOUP_STATUS_BAD_REQUEST,
                std::string("config reload file is invalid: ") + e.what());
    co_return;
  }
  RemoveOnExit temporary;
  std::string body;
  try {
    temporary.path = writeCoreConfigFile(content, options_.coreDirectory);
    // The body the core reads is ours alone: the checked file and nothing else.
    body = nlohmann::json{{"path", temporary.path.string()}}.dump();
  } catch (...) {
    respondText(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "failed to prepare config reload");
    co_return;
  }
  // The core has read the file once it answers: the copy is gone before the answer goes out.
  auto copy = std::make_shared<RemoveOnExit>();
  copy->path = std::exchange(temporary.path, {});
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  // Until the core has taken the file, LAN sharing needs credentials in both files; once it
  // has, in the new one. Decided before the answer goes out, so the next request sees it.
  options_.lanCredentials = options_.lanCredentials && fileLanCredentials;
  auto answered =
      forwarder_.answer(message, corePath, body, [this, copy, fileLanCredentials](unsigned status) {
        RemoveOnExit done{std::exchange(copy->path, {})};
        if (SOUP_STATUS_IS_SUCCESSFUL(status))
          options_.lanCredentials = fileLanCredentials;
      });
  co_await answered;
}

} // namespace tovira::service
