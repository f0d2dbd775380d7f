#pragma once

// The guarded controller gateway: the only way to the core's controller. It answers the latency
// measurement, the shutdown request and configuration reloads itself, and passes on to the core
// only the requests the application makes, each one authorised on its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <map>
#include <sys/types.h>
#include <vector>

#include "base/async.h"
#include "tovira-service/core_forwarder.h"
#include "tovira-service/direct_latency.h"
#include "tovira-service/gateway_server.h"
#include "tovira-service/latency_rate_limiter.h"
#include "tovira-service/proxy_config.h"
#include "tovira-service/root_runtime.h"

namespace tovira::service {

enum class RouteKind {
  Latency,
  Shutdown,
  ConfigReload,
  ConfigPatch,
  Forward,
  ForwardWebSocket,
  NotFound,
};

struct ControllerRoute {
  RouteKind kind = RouteKind::NotFound;
  // The path sent to the core: the request's path with doubled slashes, dot segments and a
  // trailing slash resolved, each segment encoded again, so the core sees exactly what was
  // checked.
  std::string corePath;
};

// The route of a request by method and raw (still encoded) path.
ControllerRoute routeControllerRequest(std::string_view method, std::string_view rawPath,
                                       bool webSocketUpgrade);

// Whether the "Authorization" value is "Bearer " and the secret, white space around it aside;
// compared in constant time. A missing value is never authorized.
bool authorized(const char* authorization, const std::string& secret);

// How many connections of each kind the gateway keeps at once: those that have not yet shown
// the secret (the oldest is dropped for a new one), those that have (more are refused with 503),
// and those carrying a stream or WebSocket (likewise).
struct ConnectionLimits {
  std::size_t unauthenticated = 64;
  std::size_t authenticated = 128;
  std::size_t streams = 16;
};

struct GatewayOptions {
  // The core's controller socket and secret.
  CoreController core;
  std::string secret;
  // The user the gateway serves (root is always served too); anyone else's connection is
  // closed as it is accepted.
  uid_t peerUid = 0;
  std::filesystem::path coreDirectory;
  std::optional<std::filesystem::path> allowedReloadDirectory;
  HandedFileRules reloadFileRules;
  // Whether the configuration the core runs carries the LAN sharing credentials: LAN sharing is
  // turned on only then. Reloads the core takes update it.
  bool lanCredentials = false;
  std::function<void()> shutdown;
  std::function<base::Task<int>(LatencyTarget)> measure;
  std::function<LatencyRateLimiter::Clock::time_point()> clock = LatencyRateLimiter::Clock::now;
  unsigned requestLimitMs = GatewayServer::kRequestLimitMs;
  ConnectionLimits limits;
  // Latency measurements running at once (each starts up to 8 "ping" processes as root).
  std::size_t maxMeasurements = 8;
  // How long accepting pauses when the process has run out of file descriptors.
  unsigned listenerCheckMs = 250;
};

class ControllerGateway {
public:
  explicit ControllerGateway(GatewayOptions options);
  ~ControllerGateway();
  ControllerGateway(const ControllerGateway&) = delete;
  ControllerGateway& operator=(const ControllerGateway&) = delete;

  // Starts serving on the Unix socket at `socketPath` (its folder must exist), readable and
  // writable by the served user alone. Throws `ServiceError` with the system's text.
  void listen(const std::filesystem::path& socketPath);
  // New requests are turned away from now on; those in progress finish.
  void beginShutdown() { closing_ = true; }
  // Whether no request is in progress (relayed WebSockets do not count).
  bool idle();
  // Requests still looked after for the orderly stop: those in progress, and at most as many
  // again of those answered since the list was last cleared.
  std::size_t tracked() const { return inProgress_.size(); }
  // Drops every connection and relay, and removes the socket.
  void disconnect();

  // Open connections, and connections closed at accept because of their user.
  std::size_t connections() const { return server_.connections(); }
  std::size_t refusedAtAccept() const { return server_.refused(); }

private:
  enum class Kind { Unauthenticated, Authenticated, Stream };

  void opened(std::uint64_t id);
  void closed(std::uint64_t id);
  // Decides what the headers alone allow: refusals are answered at once, without the body.
  void admit(const std::shared_ptr<Exchange>& exchange);
  bool authenticate(std::uint64_t id);
  bool carryStream(std::uint64_t id);
  void handle(std::shared_ptr<Exchange> exchange);
  bool requireAuthorization(const std::shared_ptr<Exchange>& exchange);
  bool authorizedRequest(const ServerRequest& request) const;
  void handleLatency(const std::shared_ptr<Exchange>& exchange);
  void handleShutdown(const std::shared_ptr<Exchange>& exchange);
  base::Task<void> measureAndAnswer(std::shared_ptr<Exchange> exchange, LatencyTarget target);
  base::Task<void> reloadConfig(std::shared_ptr<Exchange> exchange, std::string corePath);

  GatewayOptions options_;
  GatewayServer server_;
  CoreForwarder forwarder_;
  LatencyRateLimiter limiter_;
  std::filesystem::path socketPath_;
  bool closing_ = false;
  // Cleared when the gateway goes: a reload whose check ends on a worker thread after that
  // drops its result.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::size_t measurements_ = 0;
  // Exchanges whose headers have arrived; in progress until answered or their connection ends.
  // Answered ones are cleared out whenever it has doubled, so it never grows with uptime.
  std::vector<std::weak_ptr<Exchange>> inProgress_;
  std::size_t clearAt_ = 64;

  // Connections by kind: those that have not yet shown the secret (oldest first; the oldest is
  // dropped for a new one), those that have (more are refused with 503), and those carrying a
  // stream or WebSocket (likewise). A connection leaves them when it ends, whatever ends it.
  std::map<std::uint64_t, Kind> kinds_;
  std::list<std::uint64_t> unauthenticated_;
  std::size_t authenticated_ = 0;
  std::size_t streams_ = 0;
};

} // namespace tovira::service
