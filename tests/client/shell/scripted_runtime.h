#pragma once

// What the controller's tests put where the proxy core would be: a runtime whose answers the
// test writes, and a view that records the toasts it is shown.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/task.h"
#include "runtime/proxy_runtime.h"
#include "shell/shell_view.h"

namespace tovira::testing {

inline constexpr const char* kScriptedNodeFailed = "Node failed, unable to connect";

// A runtime whose answers the test writes. A held step waits until the test releases it.
class ScriptedRuntime : public ProxyRuntime {
public:
  enum class Step { none, start, verify, sceneSwitch, traffic };

  base::Task<void> start(RuntimeStartOptions options) override {
    starts.push_back(options);
    if (hold == Step::start)
      return held(true);
    if (refuseStart)
      return base::failedTask<void>(base::StateError(*refuseStart));
    running = true;
    return base::completedTask();
  }
  base::Task<void> stop() override {
    ++stops;
    running = false;
    if (stopFailure)
      return base::failedTask<void>(base::StateError(*stopFailure));
    return base::completedTask();
  }
  base::Task<void> verifyConnection(std::string nodeName) override {
    verified.push_back(nodeName);
    if (hold == Step::verify)
      return held(false);
    if (!running || !answering)
      return base::failedTask<void>(base::StateError(kScriptedNodeFailed));
    return base::completedTask();
  }
  base::Task<void> setProxyMode(ProxyMode mode, bool) override {
    modes.push_back(mode);
    return refusedOr(refuseChange);
  }
  base::Task<void> selectNode(NodeInfo node) override {
    selections.push_back(node.name);
    return refusedOr(refuseChange);
  }
  base::Task<void> applyMixedPort(int port) override {
    mixedPorts.push_back(port);
    return refusedOr(refuseChange);
  }
  base::Task<void> applyLanSharing(bool enabled) override {
    lanSharing.push_back(enabled);
    return refusedOr(refuseChange);
  }
  base::Task<void> applyTun(bool enabled) override {
    tun.push_back(enabled);
    return refusedOr(refuseChange);
  }
  base::Task<void> waitForTunnelRouteReady() override { return base::completedTask(); }
  base::Task<void> switchProtocolScene(ProtocolScene, std::string nodeName) override {
    switches.push_back(nodeName);
    if (hold == Step::sceneSwitch)
      return held(false);
    return base::completedTask();
  }
  base::Task<void> applyRoutingSnapshot(RuntimeStartOptions options) override {
    reloads.push_back(options);
    if (loseRouting) {
      running = false;
      return base::failedTask<void>(RoutingRuntimeUnhealthyException(*loseRouting));
    }
    return refusedOr(refuseRouting);
  }
  base::Task<std::optional<std::int64_t>> measureNodeLatency(std::string, std::int64_t, bool,
                                                             std::chrono::microseconds) override {
    return base::completedTask(std::optional<std::int64_t>(42));
  }
  base::Task<std::optional<std::int64_t>> measureProxyNodeLatency(std::string name) override {
    const auto found = proxyLatencies.find(name);
    return base::completedTask(found == proxyLatencies.end() ? std::optional<std::int64_t>(42)
                                                             : found->second);
  }
  base::Task<std::optional<TrafficSnapshot>> fetchTrafficSnapshot() override {
    ++trafficReads;
    if (trafficFailure)
      return base::failedTask<std::optional<TrafficSnapshot>>(base::StateError(*trafficFailure));
    if (hold == Step::traffic)
      return heldTraffic();
    return base::completedTask(running ? traffic : std::nullopt);
  }
  base::Task<RuntimeUsageCounters> fetchUsageCounters() override {
    ++usageReads;
    if (usageFailure)
      return base::failedTask<RuntimeUsageCounters>(base::StateError(*usageFailure));
    if (!running)
      return base::failedTask<RuntimeUsageCounters>(
          base::StateError("TOVIRAService is not running"));
    return base::completedTask(usage);
  }
  std::unique_ptr<RuntimeEventSubscription>
  watchConnectionEvents(std::function<void(RuntimeConnectionInfo)> onEvent) override {
    auto subscription = std::make_unique<Subscription>(*this, ++eventSubscriptions);
    eventHandler = std::move(onEvent);
    return subscription;
  }
  void setRuntimeLostHandler(
      std::function<void(const RoutingRuntimeUnhealthyException&)> handler) override {
    lost = std::move(handler);
  }

  // The core logs a connection: the subscriber, if any, hears of it.
  void emit(RuntimeConnectionInfo event) {
    if (eventHandler)
      eventHandler(std::move(event));
  }

  // The core ended by itself: the runtime gives it up and says so.
  void die() {
    running = false;
    if (lost)
      lost(RoutingRuntimeUnhealthyException("TOVIRAService is not running"));
  }
  void release() {
    hold = Step::none;
    gate.complete();
  }

  std::vector<RuntimeStartOptions> starts;
  std::vector<std::string> verified;
  std::vector<std::string> switches;
  std::vector<RuntimeStartOptions> reloads;
  std::vector<ProxyMode> modes;
  std::vector<std::string> selections;
  std::vector<int> mixedPorts;
  std::vector<bool> lanSharing;
  std::vector<bool> tun;
  // Latency through the core by node name; a name not listed answers 42 ms.
  std::map<std::string, std::optional<std::int64_t>> proxyLatencies;
  // The rate the running core reports, and how often it was asked; set: the read fails.
  std::optional<TrafficSnapshot> traffic = TrafficSnapshot{};
  int trafficReads = 0;
  std::optional<std::string> trafficFailure;
  // Set: every in-place change (mode, node, port, LAN, TUN) is refused with this text.
  std::optional<std::string> refuseChange;
  // Set: a new routing configuration is refused with this text (the core keeps the old one).
  std::optional<std::string> refuseRouting;
  // Set: the core is given up while taking a new routing configuration, with this text.
  std::optional<std::string> loseRouting;
  // The core's totals, how often they were read; set: the read fails.
  RuntimeUsageCounters usage{};
  int usageReads = 0;
  std::optional<std::string> usageFailure;
  // Subscriptions made to the connection events; the live one's handler (empty once it ended).
  int eventSubscriptions = 0;
  std::function<void(RuntimeConnectionInfo)> eventHandler;
  int stops = 0;
  bool running = false;
  bool answering = true;
  Step hold = Step::none;
  std::optional<std::string> refuseStart;
  std::optional<std::string> stopFailure;
  std::function<void(const RoutingRuntimeUnhealthyException&)> lost;

private:
  struct Subscription : RuntimeEventSubscription {
    Subscription(ScriptedRuntime& runtime, int number) : runtime(runtime), number(number) {}
    ~Subscription() override { end(); }
    base::Task<void> cancel() override {
      end();
      return base::completedTask();
    }
    base::Task<void> ended() const override { return base::completedTask(); }
    void end() {
      if (runtime.eventSubscriptions == number)
        runtime.eventHandler = nullptr;
    }
    ScriptedRuntime& runtime;
    int number;
  };
  static base::Task<void> refusedOr(const std::optional<std::string>& refusal) {
    if (refusal)
      return base::failedTask<void>(base::StateError(*refusal));
    return base::completedTask();
  }
  base::Task<void> held(bool starting) {
    gate = base::Completion<void>();
    base::Task<void> released = gate.task();
    co_await released;
    if (starting)
      running = true;
  }
  base::Task<std::optional<TrafficSnapshot>> heldTraffic() {
    co_await held(false);
    co_return traffic;
  }
  base::Completion<void> gate;
};

struct RecordingView : ShellView {
  struct Toast {
    std::string text, id, tone;
    bool operator==(const Toast&) const = default;
  };
  std::vector<Toast> toasts;
  void showToast(const std::string& text, const std::string& id, const std::string& tone) override {
    toasts.push_back({text, id, tone});
  }
  bool shown(const std::string& id) const {
    return std::any_of(toasts.begin(), toasts.end(), [&](const Toast& t) { return t.id == id; });
  }
};

} // namespace tovira::testing
