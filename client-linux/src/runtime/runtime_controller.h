#pragma once

// The one object through which the application starts, reconfigures and stops the proxy core.
// It writes the runtime configuration, has the privileged service started through the
// supervisor, and then sends every command over loopback HTTP (never through a proxy) to the
// service's guarded controller, carrying this run's secret. The composition root makes one per
// run; the application controller calls its mutations one after another.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "base/errors.h"
#include "base/gateway_socket.h"
#include "base/http.h"
#include "base/loop.h"
#include "base/process.h"
#include "base/task.h"
#include "models/client_manifest.h"
#include "models/connection_events.h"
#include "models/node_info.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"
#include "models/routing.h"
#include "models/runtime_usage_counters.h"
#include "models/traffic_snapshot.h"
#include "runtime/external_vpn_detector.h"
#include "runtime/proxy_runtime.h"
#include "runtime/service_supervisor.h"
#include "stores/lan_sharing_credentials.h"

namespace tovira {

// The text of a failed controller request: "TOVIRAService request timed out", "TOVIRAService is
// not running", or the failure's own message without its kind.
std::string formatControllerRuntimeError(std::exception_ptr error);

// Where a service's gateway listens and the user it must run as. Nothing is sent to a gateway
// socket whose server runs as anyone else, the secret included.
struct GatewayEndpoint {
  std::filesystem::path socket;
  uid_t uid = 0;
};

// What tests change: the gateways' sockets, the clock of its waits, the route tool.
struct RuntimeControllerOptions {
  // The gateway of a service running as root (started with administrator rights, or by an
  // application that runs as root), and of one running with the user's own rights.
  GatewayEndpoint rootGateway = {base::gatewaySocketPath(true), 0};
  GatewayEndpoint userGateway = {base::gatewaySocketPath(false), ::getuid()};
  base::Clock* clock = nullptr;
  // The route listing tool ("ip" found on PATH).
  std::string ipTool = "ip";
  // The two plain-HTTP probes answering 204 that proxy delays are measured against.
  std::string primaryDelayProbeUrl = "http://cp.cloudflare.com/generate_204";
  std::string secondaryDelayProbeUrl = "http://www.gstatic.com/generate_204";
  // Moves a file over another; a rename when empty. Tests make it fail to reach the rollback.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
      replaceConfig = nullptr;
};

// One subscription to the core's connection events. Its pump reconnects (250 ms apart) until
// `cancel`, which closes the socket with code 1001 and ends the pump.
class ConnectionEventWatch final : public RuntimeEventSubscription {
public:
  struct State;
  explicit ConnectionEventWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ConnectionEventWatch() override;
  ConnectionEventWatch(const ConnectionEventWatch&) = delete;
  ConnectionEventWatch& operator=(const ConnectionEventWatch&) = delete;

  base::Task<void> cancel() override;
  // Completes when the pump has ended (after `cancel`).
  base::Task<void> ended() const override;

private:
  std::shared_ptr<State> state_;
};

class TOVIRARuntimeController final : public ProxyRuntime {
public:
  static constexpr int kReadinessAttempts = 100;
  static constexpr unsigned kReadinessPollMs = 200;
  static constexpr unsigned kReadinessTimeoutMs = 350;
  static constexpr unsigned kRequestTimeoutMs = 12000;
  static constexpr unsigned kShutdownTimeoutMs = 2000;
  static constexpr std::int64_t kTunnelRouteWaitMs = 15000;
  static constexpr std::int64_t kTunnelRoutePollMs = 250;
  // Requests name this host; the connection goes to the gateway's socket whatever it says.
  static constexpr const char* kGatewayBaseUrl = "http://localhost";

  TOVIRARuntimeController(LanSharingCredentials& lanCredentials,
                          TOVIRAServiceSupervisor& supervisor, ExternalVpnDetector& vpnDetector,
                          RuntimeControllerOptions options = {});

  base::Task<void> start(RuntimeStartOptions options) override;
  base::Task<void> stop() override;
  base::Task<void> applyMixedPort(int port) override;
  base::Task<void> applyLanSharing(bool enabled) override;
  base::Task<void> applyTun(bool enabled) override;
  base::Task<void> setProxyMode(ProxyMode mode, bool hasApplicationRules) override;
  base::Task<void> selectNode(NodeInfo node) override;
  base::Task<void> switchProtocolScene(ProtocolScene scene, std::string nodeName) override;

  // Probes while a runtime is up.
  base::Task<void> waitForTunnelRouteReady() override;
  base::Task<std::optional<std::int64_t>>
  measureNodeLatency(std::string host, std::int64_t port, bool required,
                     std::chrono::microseconds timeout) override;
  base::Task<std::optional<std::int64_t>> measureProxyNodeLatency(std::string name) override;
  base::Task<void> verifyConnection(std::string nodeName) override;
  base::Task<std::optional<std::string>> selectedProxyName(std::string group) override;

  // Changes the running core's configuration without restarting the service: the new text is
  // reloaded from a candidate file and only then replaces the active one; a failed promotion is
  // rolled back from a copy of the active file.
  base::Task<void> applyRoutingSnapshot(RuntimeStartOptions options) override;

  // Observation of the running core.
  base::Task<std::optional<TrafficSnapshot>> fetchTrafficSnapshot() override;
  base::Task<RuntimeUsageCounters> fetchUsageCounters() override;
  // Starts a watch: every connection event of the core's log goes to `onEvent`, from the loop.
  std::unique_ptr<RuntimeEventSubscription>
  watchConnectionEvents(std::function<void(RuntimeConnectionInfo)> onEvent) override;
  // Whether a traffic stream is open (for tests and the idle rule).
  bool trafficStreamOpen() const { return trafficGeneration_ >= 0; }

  // The runtime configuration file in the state folder (made 700); fails with a clear text when
  // the folder cannot be made private.
  static std::filesystem::path configFile();
  // What the configuration's `external-controller` names. The service no longer listens there
  // (its gateway is a Unix socket), but the entry stays what the configuration always carried.
  static std::string controllerAddress() { return "127.0.0.1:19090"; }
  // The gateway of the service started last (or to be started).
  const GatewayEndpoint& gateway() const {
    return rootService_ ? options_.rootGateway : options_.userGateway;
  }

  // Called from the loop when the runtime ended without a `stop` (the core or the service died
  // while connected). By then the controller has given the runtime up as `stop` would have: no
  // process held, no process record, the traffic stream closed. The exception's message is
  // "TOVIRAService is not running".
  void setRuntimeLostHandler(
      std::function<void(const RoutingRuntimeUnhealthyException&)> handler) override {
    runtimeLost_ = std::move(handler);
  }

  bool running() const { return process_.has_value(); }
  std::int64_t generation() const { return generation_; }
  bool tunEnabled() const { return tunEnabled_; }

private:
  base::Task<base::HttpResponse> sendControllerRequest(base::HttpRequest request);
  base::Task<void> patchConfig(nlohmann::ordered_json body);
  // `raiseUntrusted`: a gateway socket served by another user raises its error (the start must
  // say why it gave up); otherwise it reads as not ready (a stop has nothing to say to it).
  base::Task<bool> isControllerReady(bool raiseUntrusted = true);
  // Whether the core holds the selector group its node is chosen in.
  base::Task<bool> hasSelectorGroup();
  // A GET of `path` on the controller answered with success within the readiness limit.
  base::Task<bool> answersWithinReadiness(std::string path, bool raiseUntrusted = true);
  base::Task<void> ensureReady(bool required);
  base::Task<bool> ensureReadyResult(bool required);
  base::Task<void> requestServiceShutdown();
  base::Task<void> putProxy(std::string group, std::string proxyName);
  base::Task<void> deleteConnections();
  // Ends the core (and every connection to its ports) and starts it again with `options`.
  base::Task<void> restartForNewLanPassword(RuntimeStartOptions options);
  base::Task<void> ensureServiceRunning(std::filesystem::path configPath, bool elevated);
  // Waits for the held service to end; an end that no `stop` or new start asked for gives the
  // runtime up and tells the runtime-lost handler.
  void watchForRuntimeLoss();
  base::Task<void> watchRuntime(base::Task<base::ExitStatus> exited, std::weak_ptr<int> alive,
                                std::int64_t generation);
  std::string proxySelectionNameForNode(const std::string& nodeName, ProtocolScene scene) const;
  base::HttpRequest controllerRequest(std::string method, std::string path) const;
  base::Task<void> reloadConfig(std::filesystem::path file);
  void replaceConfig(const std::filesystem::path& from, const std::filesystem::path& to);
  // False when `generation` ended while the stream opened (the stream is closed again).
  base::Task<bool> openTrafficStream(std::int64_t generation);
  base::Task<void> readTrafficStream(base::HttpStream stream, std::uint64_t token);
  void onTrafficLine(const std::string& line);
  void failTrafficStream(std::exception_ptr error);
  void closeTrafficStream();
  void armTrafficStreamIdleTimer();
  // A raise of the generation: a service start or a stop. Ends the traffic stream.
  void nextGeneration();
  base::HttpRequest jsonControllerRequest(std::string method, std::string path,
                                          const nlohmann::ordered_json& body) const;

  LanSharingCredentials& lanCredentials_;
  TOVIRAServiceSupervisor& supervisor_;
  ExternalVpnDetector& vpnDetector_;
  RuntimeControllerOptions options_;
  base::Clock& clock_;
  base::HttpClient rootHttp_;
  base::HttpClient userHttp_;
  // Whether the service started last runs as root.
  bool rootService_ = ::geteuid() == 0;
  base::HttpClient& http() { return rootService_ ? rootHttp_ : userHttp_; }

  // The shared traffic stream.
  std::optional<base::HttpStream> trafficStream_;
  std::uint64_t trafficToken_ = 0;
  std::int64_t trafficGeneration_ = -1;
  std::optional<TrafficSnapshot> lastSample_;
  std::int64_t sampleTimeMs_ = 0;
  std::optional<base::Completion<std::optional<TrafficSnapshot>>> trafficWaiter_;
  base::OneShotTimer trafficIdleTimer_;

  std::optional<base::ChildProcess> process_;
  std::int64_t generation_ = 0;
  bool tunEnabled_ = false;
  std::optional<ClientManifest> manifest_;
  std::string lanPassword_;
  ProtocolScene scene_ = ProtocolScene::automatic;

  std::function<void(const RoutingRuntimeUnhealthyException&)> runtimeLost_;
  // Expires with the controller, so a watch that outlives it touches nothing.
  std::shared_ptr<int> liveness_ = std::make_shared<int>(0);
};

namespace detail {
// Whether an `ip -4 route show table all` listing routes everything through our TUN device.
bool hasTOVIRATunnelRoute(std::string_view listing);
// A number of a controller reply: integers as they are, other numbers rounded, anything else by
// its text as a decimal integer, 0 when that fails.
std::int64_t controllerIntValue(const nlohmann::ordered_json& value);
// The first present, non-null of "latencyMs", "latency_ms", "delayMs", "delay".
std::int64_t controllerLatencyMs(const nlohmann::ordered_json& object);
} // namespace detail

} // namespace tovira
