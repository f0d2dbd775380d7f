// Proxy mode, usage scene and node switches while connected, with a runtime the test scripts:
// each change reaches the core, and a change the core refuses is rolled back in the core while
// the stored choice and the controller's own stay as they were. The account, the nodes and the
// manifest come from the service stand-in through a real API client.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <iostream>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "client/api/api_test_support.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "l10n/translations.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"

using namespace tovira;
using tovira::testing::RecordingView;
using tovira::testing::StandInJson;

namespace {

// The same port goes into the manifest defaults and into the settings that signIn writes, so the
// two agree on where the core listens.
constexpr int kMixedPort = 24127;

// The scripted runtime, refusing the changes a test names: a mode, a scene, a start in a mode.
class RefusingRuntime : public tovira::testing::ScriptedRuntime {
public:
  // A refused mode is recorded in modes before the failure is returned, because the base class is
  // not called on that path. With refuseMode set to global, a refused change followed by the
  // rollback therefore reads {global, rule}.
  base::Task<void> setProxyMode(ProxyMode mode, bool rules) override {
    if (refuseMode && *refuseMode == mode) {
      modes.push_back(mode);
      return base::failedTask<void>(base::StateError("the core refused the mode"));
    }
    return ScriptedRuntime::setProxyMode(mode, rules);
  }
  // The scene is recorded before the check, so scenes lists refused and accepted requests in
  // order. The node name is added here only on refusal, since the base class records it for the
  // calls that are passed on. Either a matching scene or a matching node name is enough to refuse.
  base::Task<void> switchProtocolScene(ProtocolScene scene, std::string nodeName) override {
    scenes.push_back(scene);
    if ((refuseScene && *refuseScene == scene) || (refuseNode && *refuseNode == nodeName)) {
      switches.push_back(nodeName);
      return base::failedTask<void>(base::StateError("the core refused the switch"));
    }
    return ScriptedRuntime::switchProtocolScene(scene, nodeName);
  }
  // A refused start is still counted in starts, so a test can read the options of an attempt that
  // failed. It also clears running, which lets a test tell whether a later start brought the core
  // back.
  base::Task<void> start(RuntimeStartOptions options) override {
    if (refuseStartMode && *refuseStartMode == options.mode) {
      starts.push_back(options);
      running = false;
      return base::failedTask<void>(base::StateError("the core did not start"));
    }
    return ScriptedRuntime::start(std::move(options));
  }

  // Replaces the scripted answer entirely: each call notes the group and returns whatever
  // selectedProxy holds at that moment. The length of groupsAsked is thus the number of readings
  // made.
  base::Task<std::optional<std::string>> selectedProxyName(std::string group) override {
    groupsAsked.push_back(group);
    return base::completedTask(selectedProxy);
  }

  // Tests change this between readings to play a core that moves from one protocol to another.
  std::optional<std::string> selectedProxy;
  std::vector<std::string> groupsAsked;
  // An empty optional refuses nothing. A value that is set refuses every matching request until
  // the test resets it, not just the next one, while other values still pass, which is what lets a
  // rollback succeed.
  std::optional<ProxyMode> refuseMode;
  std::optional<ProtocolScene> refuseScene;
  // Compared with the node's display name, such as "Osaka", not with its id "osaka".
  std::optional<std::string> refuseNode;
  std::optional<ProxyMode> refuseStartMode;
  std::vector<ProtocolScene> scenes;
};

// Builds one protocol entry of the Osaka node. The type "vless" gets a uuid and REALITY keys; any
// other type gets a password instead. Server and port are the same for both.
StandInJson variantJson(const std::string& id, const std::string& type) {
  StandInJson variant = {
      {"id", id}, {"type", type}, {"server", "osaka.example.net"}, {"port", 443}};
  if (type == "vless") {
    variant["uuid"] = "2f1c8f0e-5a53-4d2b-9d0b-0c1b2a3d4e5f";
    variant["security"] = "reality";
    variant["reality"] = {{"public_key", "pk"}, {"short_id", "ab"}};
  } else {
    variant["password"] = "hy2-secret";
  }
  return variant;
}

// The two nodes differ on purpose in what they offer: Tokyo has a single Shadowsocks endpoint,
// Osaka lists two protocols. Tests that change the scene or watch the automatic one need Osaka;
// Tokyo serves as the node that cannot follow.
StandInJson manifestJson(const std::string& expiresAt) {
  StandInJson tokyo = {{"id", "tokyo"},
                       {"name", "Tokyo"},
                       {"type", "ss"},
                       {"server", "edge.example.net"},
                       {"port", 8388},
                       {"cipher", "aes-128-gcm"},
                       {"password", "node-secret"}};
  StandInJson osaka = {
      {"id", "osaka"},
      {"name", "Osaka"},
      {"type", "vless"},
      {"server", "osaka.example.net"},
      {"port", 443},
      {"protocols", StandInJson::array({variantJson("osaka-vless", "vless"),
                                        variantJson("osaka-hysteria2", "hysteria2")})}};
  // The proxy group refers to the nodes by name, so renaming a node means changing it here as well
  // as in the node list and in the expected switches.
  return {
      {"version", 3},
      {"defaults", {{"mixedPort", kMixedPort}, {"mode", "rule"}, {"logLevel", "info"}}},
      {"nodes", StandInJson::array({tokyo, osaka})},
      {"proxyGroups", {{{"name", "Auto"}, {"type", "select"}, {"proxies", {"Tokyo", "Osaka"}}}}},
      {"subscription",
       {{"status", "active"},
        {"expiresAt", expiresAt},
        {"trafficMode", "unlimited"},
        {"trafficLimitBytes", nullptr}}}};
}

// Builds a node as the controller's list holds it. Id, name, server and port have to match the
// manifest entry, because tests pick a node from this list and expect the core to be switched by
// that name.
NodeInfo listed(const std::string& id, const std::string& name, const std::string& server,
                std::int64_t port) {
  NodeInfo node;
  node.id = id;
  node.name = name;
  node.server = server;
  node.port = port;
  node.latencyMs = 40;
  return node;
}

// Holds everything a controller needs, while the controller itself is made by startShell. A test
// can therefore prepare preferences first, or retire one controller and start another on the same
// runtime and preferences.
class ProxyModeSwitch : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The subscription runs out 24 * 30 hours, that is 30 days, from now, so it is still active
    // during the test.
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    manifest = manifestJson(expiresAt);
    world.service.setManifest(manifest);
    // The listing gives host and port as one string, "edge.example.net:8388", where the manifest
    // has them in two fields. Both describe the same two nodes.
    world.service.setNodes({{{"id", "tokyo"},
                             {"name", "Tokyo"},
                             {"status", "online"},
                             {"server", "edge.example.net:8388"}},
                            {{"id", "osaka"},
                             {"name", "Osaka"},
                             {"status", "online"},
                             {"server", "osaka.example.net:443"}}},
                           100, tovira::testing::PaginationStyle::none);
    api = std::make_unique<TOVIRAApi>(tovira::testing::standInApiOptions(world.service, &clock));
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
  }

  // The controller is retired first, while the sandbox that contains the preference file is still
  // set up.
  void TearDown() override {
    retireShell();
    Sandbox::TearDown();
  }

  // The controller outlives the work it started: a preference write it left ends first.
  void retireShell() {
    // There is no controller yet on the first pass of a test that calls this before startShell.
    if (!state)
      return;
    // The controller's log is printed only for a failed test, and before retirement, while the
    // entries can still be reached.
    if (HasFailure())
      for (const auto& e : state->_logs)
        std::cerr << "LOG " << e.level << ": " << e.message << "\n";
    tovira::testing::retireController(state, *prefs, retired);
  }

  // Signs in twice: once so that start-up runs with an account, and once more after the node load
  // so that the test begins from known nodes, manifest and selection, whatever the start-up put in
  // their place.
  void startShell(const std::string& selected) {
    state = std::make_unique<DesktopShellState>(tovira::testing::shellInputs(
        root, &clock, prefs.get(), &runtime, api.get(), &systemSettings));
    signIn(selected);
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn(selected);
  }

  // Writes the signed-in state straight into the controller instead of going through a login.
  // Automatic connecting is off, so a connection exists only once the test asks for it.
  void signIn(const std::string& selected) {
    state->_auth = tovira::testing::signedInAuth(*world.account);
    state->_settings = state->_settings.copyWith({.mixedPort = kMixedPort, .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    // The order matters: tests select Tokyo as _nodes[0] and Osaka as _nodes[1].
    state->_nodes = {listed("tokyo", "Tokyo", "edge.example.net", 8388),
                     listed("osaka", "Osaka", "osaka.example.net", 443)};
    state->_selectedNodeId = selected;
  }

  // The controller offers a toggle, so this must be called while disconnected; a second call would
  // disconnect. A failed assertion here leaves only this helper, and the test body goes on.
  void connect() {
    base::runUntilComplete(state->_toggleConnection(root));
    ASSERT_TRUE(state->_connected) << lastLog();
  }

  bool logged(const std::string& level, const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(), [&](const RuntimeLogEntry& e) {
      return e.level == level && e.message == message;
    });
  }
  // Matches at position 0 only. The prefix "Mode: " finds "Mode: Global" but not "Mode switch
  // failed: ...", so a test can tell a completed change from a failed one.
  bool loggedStart(const std::string& prefix) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(),
                       [&](const RuntimeLogEntry& e) { return e.message.rfind(prefix, 0) == 0; });
  }
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }
  // Flushes pending writes and then opens the file with a second Prefs object, so the answer is
  // what reached the disk and not what the controller's own object remembers. A key that was never
  // written gives nullopt.
  std::optional<std::string> stored(const std::string& key) {
    prefs->flush();
    return base::Prefs(configHome() / "tovira" / "preferences.json").getString(key);
  }

  tovira::testing::ManualClock clock;
  tovira::testing::StandInWorld world;
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  // The controller holds the address of this object, so assigning a new RefusingRuntime to it
  // clears all counters and refusals without changing where it lives.
  RefusingRuntime runtime;
  tovira::testing::RecordingSystemSettings systemSettings;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  tovira::testing::RetiredControllers retired;
  // Declared last and so destroyed first: it holds pointers to the clock, the preferences, the API
  // client, the runtime and the system settings above.
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(ProxyModeSwitch, ModeChangesWhileConnectedReachTheCoreLiveOrByRestart) {
  startShell("tokyo");
  connect();

  // Rule to global: the running core switches in place and is checked again.
  EXPECT_TRUE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::global)));
  EXPECT_EQ(runtime.modes, std::vector<ProxyMode>{ProxyMode::global});
  // Still the single start made by connect, which shows that the change to global did not restart
  // the core.
  EXPECT_EQ(runtime.starts.size(), 1u);
  // One check belongs to the connect, the second to the change of mode.
  EXPECT_EQ(runtime.verified.size(), 2u);
  EXPECT_EQ(state->_proxyMode, ProxyMode::global);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "global");
  EXPECT_TRUE(logged("Connection", "Mode: Global"));
  EXPECT_TRUE(state->_connected);

  // The mode in force again: nothing reaches the core.
  EXPECT_TRUE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::global)));
  EXPECT_EQ(runtime.modes.size(), 1u);

  // To and from tunnel the runtime restarts in the new mode.
  EXPECT_TRUE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::tunnel)));
  ASSERT_EQ(runtime.starts.size(), 2u);
  EXPECT_EQ(runtime.starts[1].mode, ProxyMode::tunnel);
  EXPECT_TRUE(runtime.starts[1].tunEnabled);
  // Read before the change back to rule, so the one stop is that of the restart into tunnel.
  EXPECT_EQ(runtime.stops, 1);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "tunnel");
  EXPECT_TRUE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::rule)));
  // Index 0 is the connect, 1 the tunnel restart and 2 the return to rule.
  ASSERT_EQ(runtime.starts.size(), 3u);
  EXPECT_EQ(runtime.starts[2].mode, ProxyMode::rule);
  EXPECT_FALSE(runtime.starts[2].tunEnabled);
  EXPECT_EQ(state->_proxyMode, ProxyMode::rule);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "rule");
  EXPECT_TRUE(state->_connected);
  EXPECT_TRUE(root->toasts.empty());

  // While disconnected a change is only stored.
  base::runUntilComplete(state->_toggleConnection(root));
  ASSERT_FALSE(state->_connected);
  EXPECT_TRUE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::global)));
  // Both counts are the same as before the disconnect: one live change and three starts.
  EXPECT_EQ(runtime.modes.size(), 1u);
  EXPECT_EQ(runtime.starts.size(), 3u);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "global");
}

TEST_F(ProxyModeSwitch, AModeTheCoreRefusesIsRolledBackInTheCoreAndStoredNowhere) {
  startShell("tokyo");
  ASSERT_TRUE(
      base::runUntilComplete(prefs->setString(DesktopShellState::kConnectionModeKey, "rule")));
  connect();

  // Live: the core refuses global and is put back on rule.
  runtime.refuseMode = ProxyMode::global;
  EXPECT_FALSE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::global)));
  // The refused request comes first, then the rollback to the mode that was in force.
  EXPECT_EQ(runtime.modes, (std::vector<ProxyMode>{ProxyMode::global, ProxyMode::rule}));
  EXPECT_EQ(state->_proxyMode, ProxyMode::rule);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "rule");
  EXPECT_TRUE(state->_connected);
  // The toast carries the bare reason with no space after the colon, while the log entry below
  // keeps the "Bad state: " prefix of the exception's text.
  EXPECT_TRUE(root->shown("Mode switch failed:the core refused the mode"));
  EXPECT_TRUE(logged("Error", "Mode switch failed: Bad state: the core refused the mode"));
  EXPECT_FALSE(loggedStart("Mode: "));

  // By restart: tunnel does not start, the runtime runs on in rule.
  runtime.refuseMode.reset();
  // Only a start in tunnel fails, so the start in rule that follows as the rollback goes through.
  runtime.refuseStartMode = ProxyMode::tunnel;
  EXPECT_FALSE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::tunnel)));
  // The connect, the refused tunnel start and the rollback in rule.
  ASSERT_EQ(runtime.starts.size(), 3u);
  EXPECT_EQ(runtime.starts[1].mode, ProxyMode::tunnel);
  EXPECT_EQ(runtime.starts[2].mode, ProxyMode::rule);
  // The refused start had cleared this flag, so it is true only because the start in rule
  // followed.
  EXPECT_TRUE(runtime.running);
  EXPECT_TRUE(state->_connected);
  EXPECT_EQ(state->_proxyMode, ProxyMode::rule);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "rule");
  EXPECT_TRUE(root->shown("Mode switch failed:the core did not start"));
  // The desktop points at the core again after the restart in rule.
  ASSERT_FALSE(systemSettings.proxyRequests.empty());
  EXPECT_TRUE(systemSettings.proxyRequests.back().enabled);
}

TEST_F(ProxyModeSwitch, AChangeWhoseRollbackFailsTooStopsTheRuntimeAndDisconnects) {
  struct Case {
    const char* name;
    ProxyMode target;
  };
  // Covers both ways a mode is applied: global is switched in the running core, tunnel needs a
  // restart.
  for (const Case c : {Case{"live", ProxyMode::global}, Case{"restart", ProxyMode::tunnel}}) {
    SCOPED_TRACE(c.name);
    // The previous controller must be gone before the runtime and the preferences it uses are
    // reset for the next case.
    retireShell();
    // With the key removed, finding nothing stored at the end proves that the failed change did
    // not write it.
    ASSERT_TRUE(base::runUntilComplete(prefs->remove(DesktopShellState::kConnectionModeKey)));
    runtime = RefusingRuntime();
    root->toasts.clear();
    startShell("tokyo");
    connect();
    const int stopsBefore = runtime.stops;
    // These refusals are set after connect, which needs a working start. They are not tied to one
    // mode, unlike refuseMode and refuseStartMode, so the rollback fails as well as the change.
    if (c.target == ProxyMode::tunnel) {
      runtime.refuseStart = "the core did not start";
    } else {
      runtime.refuseChange = "the core refused the mode";
    }
    EXPECT_FALSE(base::runUntilComplete(state->_saveConnectionMode(c.target)));
    EXPECT_FALSE(state->_connected);
    EXPECT_GT(runtime.stops, stopsBefore);
    EXPECT_EQ(state->_proxyMode, ProxyMode::rule);
    EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), std::nullopt);
    const std::string reason =
        c.target == ProxyMode::tunnel ? "the core did not start" : "the core refused the mode";
    // The failure is logged twice: once as the reason the runtime stopped, compared here in full,
    // and once as the failed mode switch, compared below by its beginning.
    EXPECT_TRUE(logged("Error", "Routing runtime stopped: Mode switch failed and the previous "
                                "connection could not be restored: " +
                                    reason));
    EXPECT_TRUE(loggedStart("Mode switch failed: Mode switch failed and the previous connection"));
    // The desktop has its own proxy back.
    ASSERT_FALSE(systemSettings.proxyRequests.empty());
    EXPECT_FALSE(systemSettings.proxyRequests.back().enabled);
  }
}

TEST_F(ProxyModeSwitch, ASceneChangeWhileConnectedMovesTheCoreAndARefusedOneIsPutBack) {
  startShell("osaka");
  connect();
  ASSERT_EQ(runtime.starts.back().scene, ProtocolScene::automatic);

  EXPECT_TRUE(base::runUntilComplete(state->_saveProtocolScene(ProtocolScene::game)));
  EXPECT_EQ(runtime.scenes, std::vector<ProtocolScene>{ProtocolScene::game});
  // A scene change goes through the same switch call as a change of node, here with the name of
  // the node already in use.
  EXPECT_EQ(runtime.switches, std::vector<std::string>{"Osaka"});
  EXPECT_EQ(state->_protocolScene, ProtocolScene::game);
  EXPECT_EQ(stored(DesktopShellState::kProtocolSceneKey), "game");
  EXPECT_TRUE(logged("Connection", "Scene: Automatic -> Game"));
  // The toast is compared by its template, with {scene} left unfilled.
  EXPECT_TRUE(root->shown("Switched to the {scene} scene"));
  EXPECT_FALSE(state->_protocolSceneSwitching);

  // The core refuses dedicated: it is switched back to game, and nothing else changes.
  runtime.refuseScene = ProtocolScene::dedicated;
  EXPECT_FALSE(base::runUntilComplete(state->_saveProtocolScene(ProtocolScene::dedicated)));
  // The accepted game, the refused dedicated, and game again as the rollback.
  EXPECT_EQ(runtime.scenes,
            (std::vector<ProtocolScene>{ProtocolScene::game, ProtocolScene::dedicated,
                                        ProtocolScene::game}));
  EXPECT_EQ(state->_protocolScene, ProtocolScene::game);
  EXPECT_EQ(stored(DesktopShellState::kProtocolSceneKey), "game");
  EXPECT_TRUE(root->shown("Scene switch failed:the core refused the switch"));
  EXPECT_TRUE(logged("Error", "Scene switch failed: the core refused the switch"));
  EXPECT_FALSE(state->_protocolSceneSwitching);
  EXPECT_TRUE(state->_connected);

  // Switching back fails as well: both failures are named.
  runtime.refuseScene.reset();
  // Attempt and rollback both name Osaka, so refusing the node fails both, whereas refusing only
  // the dedicated scene let the rollback pass.
  runtime.refuseNode = "Osaka";
  EXPECT_FALSE(base::runUntilComplete(state->_saveProtocolScene(ProtocolScene::dedicated)));
  EXPECT_EQ(state->_protocolScene, ProtocolScene::game);
  EXPECT_EQ(stored(DesktopShellState::kProtocolSceneKey), "game");
  EXPECT_TRUE(logged("Error", "Scene switch failed: Protocol scene change failed: Bad state: the "
                              "core refused the switch; rollback failed: Bad state: the core "
                              "refused the switch"));
}

TEST_F(ProxyModeSwitch, ASceneTheNodeCannotServeChangesNothingWhileDisconnected) {
  startShell("tokyo");
  EXPECT_FALSE(base::runUntilComplete(state->_saveProtocolScene(ProtocolScene::game)));
  EXPECT_EQ(state->_protocolScene, ProtocolScene::automatic);
  EXPECT_EQ(stored(DesktopShellState::kProtocolSceneKey), std::nullopt);
  // Tokyo offers Shadowsocks alone, so the controller turns the change down itself, and no request
  // reaches the runtime.
  EXPECT_TRUE(logged("Error", "Scene switch failed: " +
                                  t("en", "The current node does not support the selected scene "
                                          "protocol")));

  // A node that serves it: stored, logged as information, no toast.
  base::runUntilComplete(state->_selectNode(root, state->_nodes[1]));
  ASSERT_EQ(state->_selectedNodeId, "osaka");
  // Clears whatever the node selection may have shown, so the check below speaks only for the
  // scene change.
  root->toasts.clear();
  EXPECT_TRUE(base::runUntilComplete(state->_saveProtocolScene(ProtocolScene::game)));
  EXPECT_EQ(stored(DesktopShellState::kProtocolSceneKey), "game");
  // The same text is logged at level "Connection" when the change is made on a live connection.
  EXPECT_TRUE(logged("Info", "Scene: Automatic -> Game"));
  EXPECT_TRUE(root->toasts.empty());
  // Covers both halves of the test: neither the rejected scene nor the stored one was sent to the
  // core.
  EXPECT_TRUE(runtime.scenes.empty());
}

TEST_F(ProxyModeSwitch, ANodeSwitchTheCoreRefusesLeavesTheCoreAndTheChoiceOnThePreviousNode) {
  startShell("tokyo");
  ASSERT_TRUE(
      base::runUntilComplete(prefs->setString(DesktopShellState::kSelectedNodeKey, "tokyo")));
  connect();

  base::runUntilComplete(state->_selectNode(root, state->_nodes[1]));
  EXPECT_EQ(runtime.switches, std::vector<std::string>{"Osaka"});
  EXPECT_EQ(state->_selectedNodeId, "osaka");
  EXPECT_EQ(stored(DesktopShellState::kSelectedNodeKey), "osaka");

  // Tokyo alone is refused, so the switch back to Osaka succeeds and the connection survives.
  runtime.refuseNode = "Tokyo";
  base::runUntilComplete(state->_selectNode(root, state->_nodes[0]));
  // Refused, then put back on Osaka.
  EXPECT_EQ(runtime.switches, (std::vector<std::string>{"Osaka", "Tokyo", "Osaka"}));
  EXPECT_EQ(state->_selectedNodeId, "osaka");
  EXPECT_EQ(stored(DesktopShellState::kSelectedNodeKey), "osaka");
  EXPECT_TRUE(root->shown("Node switch failed:the core refused the switch"));
  EXPECT_TRUE(state->_connected);
}

TEST_F(ProxyModeSwitch, TheAutomaticSceneLogsEachSwitchBetweenProtocols) {
  const std::string toHysteria = t("en", "Automatic scene: VLESS/REALITY/TCP is unavailable; "
                                         "switched seamlessly to Hysteria2/QUIC/UDP");
  const std::string back = t("en", "Automatic scene: the primary protocol recovered; switched "
                                   "back to VLESS/REALITY/TCP");
  // Counts exact matches, since the test is about how often a message is logged and not only
  // whether it is.
  auto count = [&](const std::string& message) {
    return std::count_if(state->_logs.begin(), state->_logs.end(),
                         [&](const RuntimeLogEntry& e) { return e.message == message; });
  };
  startShell("osaka");
  runtime.selectedProxy = "Osaka · Hysteria2";
  connect();
  // The first reading right after connecting already names Hysteria2.
  base::drainLoop();
  // The clock has not been advanced since connecting, so this reading did not wait for an interval
  // to pass.
  ASSERT_EQ(runtime.groupsAsked.size(), 1u);
  EXPECT_EQ(count(toHysteria), 1);

  // At most one reading in 3 s, and the same proxy again logs nothing.
  clock.advance(2000);
  // 2000 ms is short of the interval; the next 1000 ms completes the 3 s and brings the second
  // reading.
  EXPECT_EQ(runtime.groupsAsked.size(), 1u);
  clock.advance(1000);
  base::drainLoop();
  EXPECT_EQ(runtime.groupsAsked.size(), 2u);
  EXPECT_EQ(count(toHysteria), 1);

  runtime.selectedProxy = "Osaka · VLESS";
  clock.advance(3000);
  base::drainLoop();
  EXPECT_EQ(count(back), 1);
  EXPECT_TRUE(logged("Connection", back));

  // A node that offers one protocol only is not watched.
  base::runUntilComplete(state->_selectNode(root, state->_nodes[0]));
  ASSERT_EQ(state->_selectedNodeId, "tokyo");
  // Taken after the switch to Tokyo, so earlier readings do not count. The 6000 ms that follow
  // would be time for two more.
  const std::size_t asked = runtime.groupsAsked.size();
  clock.advance(6000);
  base::drainLoop();
  EXPECT_EQ(runtime.groupsAsked.size(), asked);
}

// A mode change that restarts the core stops the traffic sampling before the core stops: the
// chart of the old core is emptied, a reading of it still under way is dropped, and nothing is
// read while the core restarts. Once the new core runs, the sampling starts afresh on it.
TEST_F(ProxyModeSwitch, ARestartForAModeStopsTheTrafficSamplingAndStartsItAfreshOnTheNewCore) {
  // The assertion sits in a lambda, so a timeout marks the test as failed but leaves only the
  // lambda.
  auto waitFor = [](const std::function<bool()>& done) {
    ASSERT_TRUE(base::runLoopUntil(done, 10000));
  };
  startShell("tokyo");
  runtime.traffic = TrafficSnapshot{.down = 100, .up = 50};
  connect();
  // Waits for the point and also for the reading to end, so that the next clock step does not meet
  // a reading still under way.
  waitFor([&] { return state->_trafficPoints->size() == 1 && !state->_trafficRefreshRunning; });
  clock.advance(1000);
  waitFor([&] { return state->_trafficPoints->size() == 2 && !state->_trafficRefreshRunning; });

  // A reading of the old core is under way when the restart begins; it ends afterwards.
  runtime.hold = tovira::testing::ScriptedRuntime::Step::traffic;
  int reads = runtime.trafficReads;
  clock.advance(1000);
  // Makes sure the reading has really begun before the restart; otherwise there would be no late
  // result to drop.
  waitFor([&] { return runtime.trafficReads == reads + 1; });
  EXPECT_TRUE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::tunnel)));
  ASSERT_EQ(runtime.starts.size(), 2u);
  EXPECT_FALSE(state->_trafficSnapshot);
  EXPECT_TRUE(state->_trafficPoints->empty());
  // The values differ from those before and after, so a late reading that slipped into the chart
  // would be recognisable.
  runtime.traffic = TrafficSnapshot{.down = 7, .up = 7};
  runtime.release();
  base::drainLoop();
  EXPECT_TRUE(state->_trafficPoints->empty());
  EXPECT_FALSE(state->_trafficSnapshot);

  // The new core is sampled every second from now on.
  runtime.traffic = TrafficSnapshot{.down = 300, .up = 30};
  clock.advance(1000);
  waitFor([&] { return state->_trafficPoints->size() == 1 && !state->_trafficRefreshRunning; });
  EXPECT_EQ(state->_trafficSnapshot, (TrafficSnapshot{.down = 300, .up = 30}));

  // While the core restarts nothing is read; the new core's first reading comes at once.
  runtime.hold = tovira::testing::ScriptedRuntime::Step::start;
  base::Task<bool> changing = state->_saveConnectionMode(ProxyMode::rule);
  waitFor([&] { return runtime.starts.size() == 3; });
  EXPECT_TRUE(state->_trafficPoints->empty());
  reads = runtime.trafficReads;
  // Three sampling intervals pass, yet the number of readings must not move while the start is
  // held.
  clock.advance(3000);
  base::drainLoop();
  EXPECT_EQ(runtime.trafficReads, reads);
  runtime.traffic = TrafficSnapshot{.down = 500, .up = 5};
  runtime.release();
  EXPECT_TRUE(base::runUntilComplete(std::move(changing)));
  EXPECT_EQ(state->_proxyMode, ProxyMode::rule);
  // The clock is not advanced after the release, so this point is the immediate first reading and
  // not one from the one-second timer.
  waitFor([&] { return state->_trafficPoints->size() == 1 && !state->_trafficRefreshRunning; });
  EXPECT_EQ(state->_trafficPoints->back().down, 500);
}

} // namespace
