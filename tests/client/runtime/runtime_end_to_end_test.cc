// The runtime controller against the real service and the real core on loopback: a second core
// plays the node through its `listeners:` inbound, a loopback HTTP server is the destination,
// and requests go through the mixed port with curl.

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/process.h"
#include "runtime/runtime_controller.h"
#include "runtime/service_config_writer.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::Json;

class NoVpn : public ExternalVpnDetector {
public:
  base::Task<void> requireNoConflict() override { co_return; }
};

// The supervisor as it is, finding the service program of the build.
class BundleSupervisor : public DefaultTOVIRAServiceSupervisor {
public:
  base::Task<std::optional<fs::path>> findServiceFile(std::string name) override {
    co_return fs::path(TOVIRA_BUNDLE_DIR) / name;
  }
};

class RuntimeEndToEnd : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::string reason;
    if (testing::corePath(&reason).empty())
      GTEST_SKIP() << reason;
    if (!fs::exists(fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService"))
      GTEST_SKIP() << "the service program is not built";
    setEnv("XDG_CONFIG_HOME", configHome().string());
    // An application started through sudo or pkexec runs as root with the invoking user's ids in
    // its environment; the service it starts must still accept the files it writes.
    setEnv("SUDO_UID", "1000");
    setEnv("PKEXEC_UID", "1000");
    destination_.handle("/hello", [](SoupServerMessage* message, const std::string&) {
      static const std::string body = "through the node";
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, body.data(),
                                       body.size());
    });
    destination_.handle("/big", [](SoupServerMessage* message, const std::string&) {
      static const std::string body(4 << 20, 'x');
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_STATIC,
                                       body.data(), body.size());
    });
    startNode();
  }
  void TearDown() override {
    if (node_.valid() && node_.running()) {
      node_.sendSignal(SIGKILL);
      base::runUntilComplete(node_.exited());
    }
    Sandbox::TearDown();
  }

  // The node: a core whose Shadowsocks inbound sends everything on directly.
  void startNode() {
    const fs::path folder = root() / "node";
    testing::writeFile(folder / "config.yaml",
                       "log-level: info\nmode: rule\nipv6: false\ndns:\n  enable: false\n"
                       "listeners:\n  - name: ss-in\n    type: shadowsocks\n"
                       "    listen: 127.0.0.1\n    port: " +
                           std::to_string(nodePort_.port()) +
                           "\n    cipher: aes-128-gcm\n    password: node-secret\n"
                           "    udp: false\nrules:\n  - MATCH,DIRECT\n");
    base::StartOptions options;
    options.inheritStreams = false;
    node_ = base::startProcess(
        {testing::corePath(), "-d", folder.string(), "-f", (folder / "config.yaml").string()},
        options);
  }

  ClientManifest manifest() const {
    return ClientManifest::fromJson(Json::parse(
        R"({"nodes": [{"id": "local", "name": "Local", "type": "ss", "server": "127.0.0.1",
        "port": )" +
        std::to_string(nodePort_.port()) +
        R"(, "protocols": [{"id": "local-ss", "type": "ss", "server": "127.0.0.1", "port": )" +
        std::to_string(nodePort_.port()) +
        R"(, "cipher": "aes-128-gcm", "password": "node-secret"}]}]})"));
  }

  RuntimeStartOptions startOptions(ProxyMode mode, int mixedPort) const {
    RuntimeStartOptions options;
    options.isAdministrator = ::geteuid() == 0;
    options.manifest = manifest();
    options.mixedPort = mixedPort;
    options.mode = mode;
    options.node.name = "Local";
    return options;
  }

  // The body curl gets for the destination through the mixed port, or curl's failure.
  std::string fetchThrough(int mixedPort, const std::string& path = "/hello") {
    base::RunOptions options;
    options.timeoutMs = 10000;
    options.environment["http_proxy"] = std::nullopt;
    options.environment["no_proxy"] = std::nullopt;
    const auto result = base::runUntilComplete(
        base::runProcess({"curl", "-sS", "--noproxy", "", "-x",
                          "http://127.0.0.1:" + std::to_string(mixedPort), destination_.url(path)},
                         options));
    return result.succeeded()
               ? result.stdoutText
               : "curl failed " + std::to_string(result.exitCode) + ": " + result.stderrText;
  }

  // The core's running settings read through the gateway with this run's secret.
  Json coreConfigs() {
    base::HttpClient client;
    base::HttpRequest request;
    request.url = gatewayUrl() + "/configs";
    request.headers = {{"Authorization", "Bearer " + runtimeControllerSecret()}};
    const auto response = base::runUntilComplete(client.send(request));
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body);
  }

  // Each test's service guards its own port, so tests run side by side.
  std::string gatewayUrl() const { return "http://127.0.0.1:" + std::to_string(gateway_.port()); }

  testing::ReservedPort gateway_;
  testing::LoopbackServer destination_;
  testing::ReservedPort nodePort_;
  base::ChildProcess node_;
  LanSharingCredentials lan_;
  NoVpn vpn_;
};

TEST_F(RuntimeEndToEnd, StartServesRequestsThroughTheNodeAndStopLeavesNothing) {
  for (const ProxyMode mode : {ProxyMode::rule, ProxyMode::global}) {
    SCOPED_TRACE(std::string(name(mode)));
    BundleSupervisor supervisor;
    TOVIRARuntimeController controller(lan_, supervisor, vpn_, {.baseUrl = gatewayUrl()});
    testing::ReservedPort mixed;
    base::runUntilComplete(controller.start(startOptions(mode, mixed.port())));
    EXPECT_EQ(fetchThrough(mixed.port()), "through the node");
    EXPECT_EQ(coreConfigs()["mode"], mode == ProxyMode::global ? "global" : "rule");

    // The live settings take effect in the running core.
    base::runUntilComplete(controller.selectNode(startOptions(mode, 0).node));
    base::runUntilComplete(controller.setProxyMode(
        mode == ProxyMode::global ? ProxyMode::rule : ProxyMode::global, false));
    EXPECT_EQ(coreConfigs()["mode"], mode == ProxyMode::global ? "rule" : "global");
    testing::ReservedPort moved;
    base::runUntilComplete(controller.applyMixedPort(moved.port()));
    EXPECT_EQ(coreConfigs()["mixed-port"], moved.port());
    EXPECT_EQ(fetchThrough(moved.port()), "through the node");

    base::runUntilComplete(controller.stop());
    EXPECT_FALSE(controller.running());
    EXPECT_FALSE(fs::exists(toviraLinuxRuntimeStateDirectoryPath() / "runtime-owner.pid"));
    EXPECT_NE(fetchThrough(moved.port()), "through the node");
  }
}

TEST_F(RuntimeEndToEnd, RequestsTravelThroughTheNodeAndAreObserved) {
  BundleSupervisor supervisor;
  TOVIRARuntimeController controller(lan_, supervisor, vpn_, {.baseUrl = gatewayUrl()});
  testing::ReservedPort mixed;
  base::runUntilComplete(controller.start(startOptions(ProxyMode::global, mixed.port())));
  std::vector<RuntimeConnectionInfo> events;
  auto watch = controller.watchConnectionEvents(
      [&](RuntimeConnectionInfo event) { events.push_back(std::move(event)); });
  const auto before = base::runUntilComplete(controller.fetchUsageCounters());
  EXPECT_EQ(fetchThrough(mixed.port()), "through the node");
  // The log stream may open after the first request: ask again until an event arrives (the
  // real-time bound is a guard against a hang, not a wait for time).
  for (int attempt = 0; attempt < 10 && events.empty(); ++attempt) {
    base::runLoopUntil([&] { return !events.empty(); }, 1000);
    if (events.empty())
      fetchThrough(mixed.port());
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().id.rfind("event-", 0), 0u);

  EXPECT_EQ(fetchThrough(mixed.port(), "/big").size(), 4u << 20);
  const auto after = base::runUntilComplete(controller.fetchUsageCounters());
  EXPECT_GE(after.since(before).downloadTotal, 4 << 20);
  // The traffic stream's samples show the download.
  bool moved = false;
  for (int sample = 0; sample < 6 && !moved; ++sample) {
    const auto snapshot = base::runUntilComplete(controller.fetchTrafficSnapshot());
    ASSERT_TRUE(snapshot.has_value());
    moved = snapshot->down > 0;
    if (!moved)
      fetchThrough(mixed.port(), "/big");
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(controller.trafficStreamOpen());

  // A live reload through the real service: the core runs the new configuration, and only the
  // active file remains.
  base::runUntilComplete(
      controller.applyRoutingSnapshot(startOptions(ProxyMode::rule, mixed.port())));
  EXPECT_EQ(coreConfigs()["mode"], "rule");
  const fs::path active = TOVIRARuntimeController::configFile();
  EXPECT_FALSE(fs::exists(active.string() + ".candidate"));
  EXPECT_FALSE(fs::exists(active.string() + ".previous"));
  EXPECT_EQ(fetchThrough(mixed.port()), "through the node");
  base::runUntilComplete(
      controller.applyRoutingSnapshot(startOptions(ProxyMode::global, mixed.port())));
  EXPECT_EQ(coreConfigs()["mode"], "global");
  base::runUntilComplete(watch->cancel());
  base::runUntilComplete(watch->ended());
  // Without the node the destination is out of reach.
  node_.sendSignal(SIGKILL);
  base::runUntilComplete(node_.exited());
  EXPECT_NE(fetchThrough(mixed.port()), "through the node");
  base::runUntilComplete(controller.stop());
  EXPECT_FALSE(controller.trafficStreamOpen());
}

} // namespace
} // namespace tovira
