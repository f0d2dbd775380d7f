// The start-up retest over real links: three nodes, each in a network namespace of its own behind
// a veth pair, answering pings as late as the test says, measured by the application's own probe
// (the service program's one-shot ICMP mode) from the service stand-in's node list.
// Disconnected, the retest only pings the nodes' addresses, so no core runs here.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "nodes/node_latency_probe.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"
#include "support/manual_clock.h"
#include "support/network_namespace.h"
#include "support/sandbox.h"

using namespace tovira;
using tovira::testing::StandInJson;

namespace {

namespace fs = std::filesystem;

struct DelayedNode {
  std::string id;
  std::string name;
  std::chrono::milliseconds delay;
};

// The fastest is neither first nor last in the list, and the gaps are wide enough for a loaded
// machine.
const std::vector<DelayedNode> kNodes = {{"slow", "Slow", std::chrono::milliseconds(90)},
                                         {"fast", "Fast", std::chrono::milliseconds(10)},
                                         {"middle", "Middle", std::chrono::milliseconds(50)}};

// The links, made before any socket of the test: the test thread (and every program it starts)
// then sits in the namespace the links start from, so the stand-in and the API client share its
// loopback and the probe goes out over the veth pairs.
class NodeNamespaces {
public:
  NodeNamespaces() {
    if (!pair_.ready()) {
      failure_ = pair_.failure();
      return;
    }
    for (const auto& node : kNodes) {
      addresses_.push_back(pair_.addPeer(node.delay));
      if (addresses_.back().empty()) {
        failure_ = pair_.failure();
        return;
      }
    }
    if (!pair_.enterA())
      failure_ = pair_.failure();
  }
  const std::string& failure() const { return failure_; }
  const std::string& address(std::size_t node) const { return addresses_.at(node); }

private:
  tovira::testing::NamespacePair pair_;
  std::vector<std::string> addresses_;
  std::string failure_;
};

class StartupRetestOverNodeNamespaces : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    TOVIRA_REQUIRE_ROOT();
    if (!links.failure().empty())
      GTEST_SKIP() << links.failure();
    if (!fs::exists(service))
      GTEST_SKIP() << "the service program is not built";
    setEnv("XDG_CONFIG_HOME", configHome().string());

    StandInJson manifestNodes = StandInJson::array();
    std::vector<StandInJson> listed;
    for (std::size_t i = 0; i < kNodes.size(); ++i) {
      const DelayedNode& node = kNodes[i];
      manifestNodes.push_back({{"id", node.id},
                               {"name", node.name},
                               {"type", "ss"},
                               {"server", links.address(i)},
                               {"port", 8388},
                               {"cipher", "aes-128-gcm"},
                               {"password", "node-secret"}});
      listed.push_back({{"id", node.id},
                        {"name", node.name},
                        {"status", "online"},
                        {"server", links.address(i) + ":8388"}});
    }
    world.service.setManifest(
        {{"version", 3},
         {"defaults", {{"mixedPort", 7890}, {"mode", "rule"}}},
         {"nodes", manifestNodes},
         {"proxyGroups", {{{"name", "Auto"}, {"type", "select"}, {"proxies", {"Slow"}}}}},
         {"subscription", {{"status", "active"}, {"trafficMode", "unlimited"}}}});
    world.service.setNodes(listed, 100, tovira::testing::PaginationStyle::none);
    api = std::make_unique<TOVIRAApi>(tovira::testing::standInApiOptions(world.service, &clock));
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    authStorage = std::make_unique<PersistedAuthStorage>(*prefs, secrets);
  }

  void TearDown() override {
    if (state)
      tovira::testing::retireController(state, *prefs, retired);
    Sandbox::TearDown();
  }

  std::optional<std::string> stored(const std::string& key) {
    prefs->flush();
    return base::Prefs(configHome() / "tovira" / "preferences.json").getString(key);
  }
  std::int64_t latencyOf(const std::string& id) const {
    for (const auto& node : state->_nodes)
      if (node.id == id)
        return node.latencyMs;
    return 0;
  }

  // First: every socket of the test is made inside the links' namespace.
  NodeNamespaces links;
  fs::path service = fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";
  tovira::testing::ManualClock clock;
  tovira::testing::StandInWorld world;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  tovira::testing::MemoryAuthSecrets secrets;
  std::unique_ptr<PersistedAuthStorage> authStorage;
  tovira::testing::ScriptedRuntime runtime;
  tovira::testing::RecordingSystemSettings systemSettings;
  IcmpNodeLatencyProbe probe{
      [this](std::string) -> base::Task<std::optional<fs::path>> { co_return service; }};
  std::shared_ptr<tovira::testing::RecordingView> root =
      std::make_shared<tovira::testing::RecordingView>();
  tovira::testing::RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(StartupRetestOverNodeNamespaces, WithoutAChoiceTheNodeAnsweringSoonestIsSelected) {
  DesktopShellInputs inputs =
      tovira::testing::shellInputs(root, &clock, prefs.get(), &runtime, api.get(), &systemSettings);
  inputs.authStorage = authStorage.get();
  inputs.latencyProbe = &probe;
  state = std::make_unique<DesktopShellState>(std::move(inputs));
  state->_auth = tovira::testing::signedInAuth(*world.account);
  state->_settings = state->_settings.copyWith({.autoConnect = false});
  state->startUp();

  // The retest ends with its choice (the list's load first resolved some node as selected).
  const auto chosen = [&] {
    return std::any_of(state->_logs.begin(), state->_logs.end(), [](const RuntimeLogEntry& e) {
      return e.message.starts_with("Automatically selected fastest node: ");
    });
  };
  ASSERT_TRUE(base::runLoopUntil(chosen, 30000))
      << (state->_logs.empty() ? "" : state->_logs.front().message);
  ASSERT_TRUE(base::runLoopUntil([&] { return !state->_automaticNodeChoicePending; }, 10000));
  EXPECT_EQ(state->_selectedNodeId, "fast");
  EXPECT_EQ(stored(DesktopShellState::kSelectedNodeKey), "fast");
  const std::string picked =
      "Automatically selected fastest node: Fast (" + std::to_string(latencyOf("fast")) + "ms)";
  EXPECT_TRUE(std::any_of(state->_logs.begin(), state->_logs.end(), [&](const RuntimeLogEntry& e) {
    return e.level == "Info" && e.message == picked;
  }));
  // Every node was measured over its own link: no round trip is shorter than its answer's delay.
  for (const auto& node : kNodes)
    EXPECT_GE(latencyOf(node.id), node.delay.count()) << node.name;
}

} // namespace
