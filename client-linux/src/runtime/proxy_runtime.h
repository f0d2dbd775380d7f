#pragma once

// What the application controller needs of the proxy core's lifecycle: start it for a node,
// stop it, move it to another node or configuration, check that a connection works, measure a node
// through it, and hear when it dies under us. `TOVIRARuntimeController` is the one implementation;
// the controller's tests script their own.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/task.h"
#include "models/client_manifest.h"
#include "models/connection_events.h"
#include "models/node_info.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"
#include "models/routing.h"
#include "models/runtime_usage_counters.h"
#include "models/traffic_snapshot.h"

namespace tovira {

// The runtime had to be stopped because a clean-up failed; the connection is gone.
class RoutingRuntimeUnhealthyException : public base::Error {
public:
  explicit RoutingRuntimeUnhealthyException(std::string message) : Error(message, message) {}
};

// Whether a failed routing change took the runtime with it (and needs the unhealthy-runtime
// handling) rather than leaving the core on its previous rules.
inline bool isRoutingRuntimeUnhealthy(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RoutingRuntimeUnhealthyException&) {
    return true;
  } catch (...) {
  }
  return false;
}

struct RuntimeStartOptions {
  bool isAdministrator = false;
  bool lanSharing = false;
  ClientManifest manifest;
  int mixedPort = 7890;
  ProxyMode mode = ProxyMode::rule;
  NodeInfo node;
  AccountRoutingSnapshot rules;
  ProtocolScene scene = ProtocolScene::automatic;
  bool tunEnabled = false;
};

// One subscription to the running core's connection events; ended by `cancel` or by dropping it.
class RuntimeEventSubscription {
public:
  virtual ~RuntimeEventSubscription() = default;
  virtual base::Task<void> cancel() = 0;
  // Completes when the subscription has ended (after `cancel`).
  virtual base::Task<void> ended() const = 0;
};

class ProxyRuntime {
public:
  virtual ~ProxyRuntime() = default;

  virtual base::Task<void> start(RuntimeStartOptions options) = 0;
  virtual base::Task<void> stop() = 0;
  // Changes the running core makes in place; each fails when the core refuses it, leaving the
  // previous setting in effect.
  virtual base::Task<void> setProxyMode(ProxyMode mode, bool hasApplicationRules) = 0;
  virtual base::Task<void> selectNode(NodeInfo node) = 0;
  virtual base::Task<void> applyMixedPort(int port) = 0;
  virtual base::Task<void> applyLanSharing(bool enabled) = 0;
  virtual base::Task<void> applyTun(bool enabled) = 0;
  // Fails with "Node failed, unable to connect" when the node does not answer through the core.
  virtual base::Task<void> verifyConnection(std::string nodeName) = 0;
  virtual base::Task<void> waitForTunnelRouteReady() = 0;
  // The running core moves to the node's variant for `scene`.
  virtual base::Task<void> switchProtocolScene(ProtocolScene scene, std::string nodeName) = 0;
  // The running core takes a new configuration for the same options without a restart; a
  // refused one leaves the previous configuration in effect.
  virtual base::Task<void> applyRoutingSnapshot(RuntimeStartOptions options) = 0;
  virtual base::Task<std::optional<std::int64_t>>
  measureNodeLatency(std::string host, std::int64_t port, bool required,
                     std::chrono::microseconds timeout) = 0;
  // The delay of the named node measured through the running core; none when it did not answer.
  virtual base::Task<std::optional<std::int64_t>> measureProxyNodeLatency(std::string name) = 0;
  // The core's present rate; none while its controller is not ready.
  virtual base::Task<std::optional<TrafficSnapshot>> fetchTrafficSnapshot() = 0;
  // The core's cumulative upload and download totals since it started.
  virtual base::Task<RuntimeUsageCounters> fetchUsageCounters() = 0;
  // Every connection event of the core's log goes to `onEvent`, from the loop, until the
  // subscription ends.
  virtual std::unique_ptr<RuntimeEventSubscription>
  watchConnectionEvents(std::function<void(RuntimeConnectionInfo)> onEvent) = 0;
  // The proxy the core's group has selected now; none when the core does not say.
  virtual base::Task<std::optional<std::string>> selectedProxyName(std::string group) {
    (void)group;
    return base::completedTask(std::optional<std::string>());
  }
  // Called from the loop when the runtime ended without a `stop`; by then it has been given up.
  virtual void
  setRuntimeLostHandler(std::function<void(const RoutingRuntimeUnhealthyException&)> handler) = 0;
};

} // namespace tovira
