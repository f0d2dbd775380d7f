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

#include <libsoup/soup.h>

#include "base/async.h"
#include "tovira-service/core_forwarder.h"
#include "tovira-service/direct_latency.h"
#include "tovira-service/gateway_request.h"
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
  std::filesystem::path coreDirectory;
  std::optional<std::filesystem::path> allowedReloadDirectory;
  HandedFileRules reloadFileRules;
  // Whether the configuration the core runs carries the LAN sharing credentials: LAN sharing is
  // turned on only then. Reloads the core takes update it.
  bool lanCredentials = false;
  std::function<void()> shutdown;
  std::function<base::Task<int>(LatencyTarget)> measure;
  std::function<LatencyRateLimiter::Clock::time_point()> clock = LatencyRateLimiter::Clock::now;
  unsigned requestLimitMs = GatewayRequest::kRequestLimitMs;
  ConnectionLimits limits;
  // Latency measurements running at once (each starts up to 8 "ping" processes as root).
  std::size_t maxMeasurements = 8;
  // How often a listener that stopped accepting (the process ran out of file descriptors) is
  // looked for and started again.
  unsigned listenerCheckMs = 250;
};

class GatewayConnection;

class ControllerGateway {
public:
  explicit ControllerGateway(GatewayOptions options);
  ~ControllerGateway();
  ControllerGateway(const ControllerGateway&) = delete;
  ControllerGateway& operator=(const ControllerGateway&) = delete;

  // Starts serving on "host:port". Throws `ServiceError` with the system's text.
  void listen(const std::string& address);
  // New requests are turned away from now on; those in progress finish.
  void beginShutdown() { closing_ = true; }
  // Whether no request is in progress (relayed WebSockets do not count).
  bool idle() const { return *inFlight_ == 0; }
  // Drops every connection and relay.
  void disconnect();

private:
  friend class GatewayConnection;
  static void onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer self);
  static void onHeaders(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                        gpointer self);
  // Decides what the headers alone allow: refusals are answered at once, without the body.
  void admit(SoupServerMessage* message);
  void checkListener();
  static void onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                        gpointer self);
  void handle(SoupServerMessage* message);
  bool requireAuthorization(SoupServerMessage* message);
  bool authorizedRequest(SoupServerMessage* message) const;
  void handleLatency(SoupServerMessage* message);
  void handleShutdown(SoupServerMessage* message);
  base::Task<void> measureAndAnswer(base::GObjectRef<SoupServerMessage> message,
                                    LatencyTarget target);
  base::Task<void> reloadConfig(base::GObjectRef<SoupServerMessage> message, std::string corePath);

  GatewayOptions options_;
  base::GObjectRef<SoupServer> server_;
  CoreForwarder forwarder_;
  LatencyRateLimiter limiter_;
  std::shared_ptr<std::size_t> inFlight_ = std::make_shared<std::size_t>(0);
  bool closing_ = false;
  std::size_t measurements_ = 0;

  // Connections by kind; each entry is owned by its socket and removes itself when the socket
  // goes away.
  std::list<GatewayConnection*> unauthenticated_;
  std::size_t authenticated_ = 0;
  std::size_t streams_ = 0;
  std::shared_ptr<ControllerGateway*> self_ = std::make_shared<ControllerGateway*>(this);
  // The listening socket is ours, so accepting can be started again after it stopped.
  base::GObjectRef<GSocket> listenSocket_;
  base::PeriodicTimer listenerCheck_;
  std::size_t accepted_ = 0;
  std::size_t acceptedAtLastCheck_ = 0;
  int stalledChecks_ = 0;
};

} // namespace tovira::service
