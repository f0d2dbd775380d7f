// Node and scene switches while connected, over the real runtime: the runtime controller, the
// privileged service and the core, two further cores playing nodes, a loopback destination and
// the service stand-in. The core's own controller tells which proxy its selector runs; a switch
// to a node the running configuration does not hold is refused by the core, and the core, the
// stored choice and the tray's record all stay on the previous node.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/json.h"
#include "client/shell/real_runtime_world.h"
#include "models/protocol_scene.h"
#include "runtime/service_config_writer.h"
#include "shell/tray_channel.h"

using namespace tovira;

namespace {

// The runner's tray as far as the controller publishes to it.
class RecordingTray : public TrayChannel {
public:
  base::Task<void> setTrayState(TrayStateRecord state) override {
    records.push_back(std::move(state));
    return base::completedTask();
  }
  base::Task<void> completeExit() override { return base::completedTask(); }
  void setHandler(Handler) override {}
  void removeHandler() override {}

  std::vector<TrayStateRecord> records;
};

// Valid in form, for a node whose two protocols nobody serves: a scene switch only moves the
// core's selection, which the core takes without reaching the node.
const std::string kRealityKey = "vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E";

class RuntimeNodeSwitch : public tovira::testing::RealRuntimeWorld {
protected:
  RuntimeNodeSwitch() : RealRuntimeWorld(DesktopProxy::recorded) {}

  void SetUp() override {
    RealRuntimeWorld::SetUp();
    if (IsSkipped() || HasFailure())
      return;
    second = startNodeCore("second", secondPort.port());
    trayChannel = &tray;

    // Beside Local: Second, played by its own core; Dual, offering VLESS/REALITY and Hysteria2;
    // Broken, whose cipher the core does not know, so the client leaves it out of the core's
    // configuration while the service still lists it.
    auto ss = [](const std::string& id, const std::string& name, int port,
                 const std::string& cipher) {
      return tovira::testing::StandInJson{{"id", id},
                                          {"name", name},
                                          {"type", "ss"},
                                          {"server", "127.0.0.1"},
                                          {"port", port},
                                          {"cipher", cipher},
                                          {"password", "node-secret"}};
    };
    const int dualPort = unservedPort.port();
    manifest["nodes"].push_back(ss("second", "Second", secondPort.port(), "aes-128-gcm"));
    manifest["nodes"].push_back({{"id", "dual"},
                                 {"name", "Dual"},
                                 {"type", "vless"},
                                 {"server", "127.0.0.1"},
                                 {"port", dualPort},
                                 {"protocols",
                                  {{{"id", "dual-vless"},
                                    {"type", "vless"},
                                    {"server", "127.0.0.1"},
                                    {"port", dualPort},
                                    {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                                    {"flow", "xtls-rprx-vision"},
                                    {"security", "reality"},
                                    {"servername", "www.example.com"},
                                    {"reality", {{"publicKey", kRealityKey}, {"shortId", "6ba8"}}}},
                                   {{"id", "dual-hysteria2"},
                                    {"type", "hysteria2"},
                                    {"server", "127.0.0.1"},
                                    {"port", dualPort},
                                    {"password", "node-secret"}}}}});
    manifest["nodes"].push_back(ss("broken", "Broken", unservedPort.port(), "rot13-gcm"));
    standIn.setManifest(manifest);
    std::vector<tovira::testing::StandInJson> listed;
    for (const auto& entry : manifest["nodes"])
      listed.push_back({{"id", entry["id"]},
                        {"name", entry["name"]},
                        {"status", "online"},
                        {"server", "127.0.0.1:" + std::to_string(entry["port"].get<int>())},
                        {"latency_ms", 5}});
    standIn.setNodes(listed, 100, tovira::testing::PaginationStyle::none);
  }

  void TearDown() override {
    stopNodeCore(second);
    RealRuntimeWorld::TearDown();
  }

  // Connected in global mode, where a request to the loopback destination goes through the
  // selected node (rule mode sends loopback directly), with the service's whole node list.
  void connectOnLocal() {
    startShell();
    base::runUntilComplete(state->_loadNodes());
    ASSERT_EQ(state->_nodes.size(), 4u);
    ASSERT_EQ(state->_selectedNodeId, "local");
    state->_proxyMode = ProxyMode::global;
    base::runUntilComplete(state->_toggleConnection(rootView));
    ASSERT_TRUE(state->_connected) << lastLog();
    base::drainLoop();
  }

  void select(const std::string& id) {
    const auto found = std::find_if(state->_nodes.begin(), state->_nodes.end(),
                                    [&](const NodeInfo& n) { return n.id == id; });
    ASSERT_NE(found, state->_nodes.end()) << id;
    base::runUntilComplete(state->_selectNode(rootView, *found));
    base::drainLoop();
  }

  // What the core's selector group runs, from its own controller through the service's gateway.
  std::string coreSelection() {
    base::HttpClientOptions options;
    options.unixSocketPath = tovira::testing::testGatewayEndpoint(root()).socket.string();
    base::HttpClient client(options);
    base::HttpRequest request;
    request.url = "http://localhost/proxies/PROXY";
    request.headers = {{"Authorization", "Bearer " + runtimeControllerSecret()}};
    const auto response = base::runUntilComplete(client.send(request));
    if (response.status != 200)
      return "status " + std::to_string(response.status);
    const auto body = base::tryParseJson(response.body);
    if (!body || !body->is_object() || !body->contains("now"))
      return "no selection";
    return (*body)["now"].get<std::string>();
  }
  // The core's group of Dual for a scene.
  static std::string sceneGroup(ProtocolScene scene) {
    return ProtocolScenePolicy::plan("Dual", ProtocolScenePhysicalProxies{}, scene).groupName();
  }
  std::optional<std::string> stored(const std::string& key) {
    prefs->flush();
    return base::Prefs(configHome() / "tovira" / "preferences.json").getString(key);
  }

  tovira::testing::ReservedPort secondPort;
  // Nobody listens here.
  tovira::testing::ReservedPort unservedPort;
  base::ChildProcess second;
  RecordingTray tray;
};

TEST_F(RuntimeNodeSwitch, NodeAndSceneSwitchesWhileConnectedTakeEffectInTheCore) {
  ASSERT_NO_FATAL_FAILURE(connectOnLocal());
  EXPECT_EQ(coreSelection(), "Local");
  EXPECT_EQ(fetchThrough(), "through the node");

  select("second");
  EXPECT_EQ(state->_selectedNodeId, "second");
  EXPECT_EQ(stored(DesktopShellState::kSelectedNodeKey), "second");
  EXPECT_EQ(coreSelection(), "Second");
  EXPECT_TRUE(logged("Selected node: Second"));
  // With the first node's core gone, requests still arrive: they go through the second.
  stopNodeCore(node);
  EXPECT_EQ(fetchThrough(), "through the node");

  // A node with both protocols runs in its automatic scene; a scene switch moves the core's
  // selection to the node's group for that scene.
  select("dual");
  EXPECT_EQ(state->_selectedNodeId, "dual");
  EXPECT_EQ(coreSelection(), sceneGroup(ProtocolScene::automatic));
  EXPECT_TRUE(base::runUntilComplete(state->_saveProtocolScene(ProtocolScene::game))) << lastLog();
  EXPECT_EQ(coreSelection(), sceneGroup(ProtocolScene::game));
  EXPECT_EQ(state->_protocolScene, ProtocolScene::game);
  EXPECT_EQ(stored(DesktopShellState::kProtocolSceneKey), "game");
  EXPECT_TRUE(logged("Scene: Automatic -> Game"));
  EXPECT_TRUE(state->_connected);
}

TEST_F(RuntimeNodeSwitch, ANodeTheCoreDoesNotHoldIsRefusedAndEverythingStaysOnThePrevious) {
  ASSERT_NO_FATAL_FAILURE(connectOnLocal());
  select("second");
  ASSERT_EQ(coreSelection(), "Second");
  // Requests that arrive go through the second node from here on.
  stopNodeCore(node);
  ASSERT_FALSE(tray.records.empty());
  const TrayStateRecord shown = tray.records.back();
  EXPECT_TRUE(shown.connected);
  EXPECT_EQ(shown.mode, "global");
  EXPECT_FALSE(shown.busy);

  select("broken");
  // The core: still on the previous node, and still carrying requests through it.
  EXPECT_EQ(coreSelection(), "Second");
  EXPECT_EQ(fetchThrough(), "through the node");
  // The stored and the controller's choice.
  EXPECT_EQ(stored(DesktopShellState::kSelectedNodeKey), "second");
  EXPECT_EQ(state->_selectedNodeId, "second");
  EXPECT_FALSE(state->_pendingSelectedNode.has_value());
  // The tray: what it was last told is what it showed before, and what the controller holds.
  EXPECT_EQ(tray.records.back(), shown);
  EXPECT_EQ(state->_trayStateRecord(), shown);
  EXPECT_TRUE(state->_connected);
  EXPECT_TRUE(logged("Node switch failed: TOVIRAService proxy selector returned 400")) << lastLog();
  EXPECT_TRUE(std::any_of(rootView->toasts.begin(), rootView->toasts.end(),
                          [](const auto& t) { return t.text.starts_with("Node switch failed"); }));
}

} // namespace
