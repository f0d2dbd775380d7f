// A mode change over the real runtime: the runtime controller, the privileged service and the
// core, a second core playing the node, a loopback destination and the service stand-in. The
// core's own controller tells which mode it runs; a change the core takes but reports as failed
// is rolled back in the core, and the stored and chosen mode stay as they were.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"
#include "client/shell/real_runtime_world.h"
#include "runtime/service_config_writer.h"

using namespace tovira;

namespace {

using tovira::testing::desktopProxySetting;

// The real runtime, except that a change to `refuseMode` is reported as failed after the core
// took it, as when the core's answer is lost: the rollback has to put the core itself back.
class RefusingRuntime : public ProxyRuntime {
public:
  explicit RefusingRuntime(TOVIRARuntimeController& core) : core_(core) {}

  base::Task<void> start(RuntimeStartOptions options) override { return core_.start(options); }
  base::Task<void> stop() override { return core_.stop(); }
  base::Task<void> setProxyMode(ProxyMode mode, bool rules) override {
    if (refuseMode && *refuseMode == mode)
      return takeAndRefuse(mode, rules);
    return core_.setProxyMode(mode, rules);
  }
  base::Task<void> selectNode(NodeInfo node) override { return core_.selectNode(node); }
  base::Task<void> applyMixedPort(int port) override { return core_.applyMixedPort(port); }
  base::Task<void> applyLanSharing(bool enabled) override { return core_.applyLanSharing(enabled); }
  base::Task<void> applyTun(bool enabled) override { return core_.applyTun(enabled); }
  base::Task<void> verifyConnection(std::string nodeName) override {
    return core_.verifyConnection(nodeName);
  }
  base::Task<void> waitForTunnelRouteReady() override { return core_.waitForTunnelRouteReady(); }
  base::Task<void> switchProtocolScene(ProtocolScene scene, std::string nodeName) override {
    return core_.switchProtocolScene(scene, nodeName);
  }
  base::Task<void> applyRoutingSnapshot(RuntimeStartOptions options) override {
    return core_.applyRoutingSnapshot(options);
  }
  base::Task<std::optional<std::int64_t>>
  measureNodeLatency(std::string host, std::int64_t port, bool required,
                     std::chrono::microseconds timeout) override {
    return core_.measureNodeLatency(host, port, required, timeout);
  }
  base::Task<std::optional<std::int64_t>> measureProxyNodeLatency(std::string name) override {
    return core_.measureProxyNodeLatency(name);
  }
  base::Task<std::optional<std::string>> selectedProxyName(std::string group) override {
    return core_.selectedProxyName(group);
  }
  base::Task<std::optional<TrafficSnapshot>> fetchTrafficSnapshot() override {
    return core_.fetchTrafficSnapshot();
  }
  base::Task<RuntimeUsageCounters> fetchUsageCounters() override {
    return core_.fetchUsageCounters();
  }
  std::unique_ptr<RuntimeEventSubscription>
  watchConnectionEvents(std::function<void(RuntimeConnectionInfo)> onEvent) override {
    return core_.watchConnectionEvents(std::move(onEvent));
  }
  void setRuntimeLostHandler(
      std::function<void(const RoutingRuntimeUnhealthyException&)> handler) override {
    core_.setRuntimeLostHandler(std::move(handler));
  }

  std::optional<ProxyMode> refuseMode;

private:
  base::Task<void> takeAndRefuse(ProxyMode mode, bool rules) {
    base::Task<void> taking = core_.setProxyMode(mode, rules);
    co_await taking;
    throw base::StateError("the core's answer was lost");
  }
  TOVIRARuntimeController& core_;
};

class RuntimeModeSwitch : public tovira::testing::RealRuntimeWorld {
protected:
  void SetUp() override {
    RealRuntimeWorld::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    refusing = std::make_unique<RefusingRuntime>(*runtime);
  }
  ProxyRuntime* shellRuntime() override { return refusing.get(); }

  // The mode the core runs, from its own controller through the service's gateway.
  std::string coreMode() {
    base::HttpClientOptions options;
    options.unixSocketPath = tovira::testing::testGatewayEndpoint(root()).socket.string();
    base::HttpClient client(options);
    base::HttpRequest request;
    request.url = "http://localhost/configs";
    request.headers = {{"Authorization", "Bearer " + runtimeControllerSecret()}};
    base::HttpResponse response;
    try {
      response = base::runUntilComplete(client.send(request));
    } catch (...) {
      // Named in the check that fails, with the controller's log beside it.
      return "unreachable: " + base::describeException(std::current_exception());
    }
    if (response.status != 200)
      return "status " + std::to_string(response.status);
    const auto body = base::tryParseJson(response.body);
    if (!body || !body->is_object() || !body->contains("mode"))
      return "no mode";
    return (*body)["mode"].get<std::string>();
  }
  std::optional<std::string> stored(const std::string& key) {
    prefs->flush();
    return base::Prefs(configHome() / "tovira" / "preferences.json").getString(key);
  }
  std::unique_ptr<RefusingRuntime> refusing;
};

TEST_F(RuntimeModeSwitch, AModeChangeReachesTheCoreAndARefusedOneIsRolledBackInIt) {
  const std::string usersProxy = desktopProxySetting();
  const std::string ourProxy = "'manual' '127.0.0.1':" + std::to_string(mixedPort.port());
  startShell();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << allLogs();
  EXPECT_EQ(coreMode(), "rule") << allLogs();

  ASSERT_TRUE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::global))) << allLogs();
  EXPECT_EQ(coreMode(), "global") << allLogs();
  EXPECT_EQ(state->_proxyMode, ProxyMode::global);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "global");
  EXPECT_EQ(fetchThrough(), "through the node");

  // The core takes rule but the change is reported as failed: the core is put back on global.
  refusing->refuseMode = ProxyMode::rule;
  EXPECT_FALSE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::rule)));
  EXPECT_EQ(coreMode(), "global") << allLogs();
  EXPECT_EQ(state->_proxyMode, ProxyMode::global);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "global");
  EXPECT_TRUE(state->_connected);
  EXPECT_TRUE(logged("Mode switch failed: Bad state: the core's answer was lost"));
  EXPECT_TRUE(std::any_of(rootView->toasts.begin(), rootView->toasts.end(), [](const auto& toast) {
    return toast.id == "Mode switch failed:the core's answer was lost";
  }));
  EXPECT_EQ(fetchThrough(), "through the node");
  EXPECT_EQ(desktopProxySetting(), ourProxy);

  base::runUntilComplete(state->_toggleConnection(rootView));
  EXPECT_FALSE(state->_connected);
  EXPECT_EQ(desktopProxySetting(), usersProxy);
  EXPECT_FALSE(runtime->running());
}

} // namespace
