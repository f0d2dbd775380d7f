// A mode change over the real runtime: the runtime controller, the privileged service and the
// core, a second core playing the node, a loopback destination and the service stand-in. The
// core's own controller tells which mode it runs; a change the core takes but reports as failed
// is rolled back in the core, and the stored and chosen mode stay as they were.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/process.h"
#include "client/api/api_test_support.h"
#include "client/fixtures/runtime_parts.h"
#include "desktop/system_settings_controller.h"
#include "desktop/system_settings_service.h"
#include "runtime/runtime_controller.h"
#include "runtime/service_config_writer.h"
#include "runtime/service_supervisor.h"
#include "shell/desktop_shell_state.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

using namespace tovira;
using tovira::testing::StandInJson;

namespace {

using tovira::testing::BundleSupervisor;
using tovira::testing::NoVpn;

namespace fs = std::filesystem;

struct RecordingView : ShellView {
  std::vector<std::string> ids;
  void showToast(const std::string&, const std::string& id, const std::string&) override {
    ids.push_back(id);
  }
};

bool acceptsTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string gsettingsGet(const std::string& schema, const std::string& key) {
  auto result =
      base::runUntilComplete(base::runProcess({"/usr/bin/gsettings", "get", schema, key}));
  std::string text = result.stdoutText;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

std::string desktopProxy() {
  return gsettingsGet("org.gnome.system.proxy", "mode") + " " +
         gsettingsGet("org.gnome.system.proxy.http", "host") + ":" +
         gsettingsGet("org.gnome.system.proxy.http", "port");
}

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

class RuntimeModeSwitch : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::string reason;
    if (tovira::testing::corePath(&reason).empty())
      GTEST_SKIP() << reason;
    if (!fs::exists(fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService"))
      GTEST_SKIP() << "the service program is not built";
    setEnv("XDG_CONFIG_HOME", configHome().string());
    setEnv("GSETTINGS_BACKEND", "keyfile");
    // Started through sudo or pkexec, the service still accepts the files the client writes.
    setEnv("SUDO_UID", "1000");
    setEnv("PKEXEC_UID", "1000");
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"host", "'user.invalid'"}, {"port", "3128"}})
      ASSERT_TRUE(
          base::runUntilComplete(base::runProcess({"/usr/bin/gsettings", "set",
                                                   "org.gnome.system.proxy.http", key, value}))
              .succeeded());

    destination.emplace();
    destination->handle("/hello", [](SoupServerMessage* message, const std::string&) {
      static const std::string body = "through the node";
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, body.data(),
                                       body.size());
    });
    destination->handle("/generate_204", [](SoupServerMessage* message, const std::string&) {
      soup_server_message_set_status(message, 204, nullptr);
    });
    if (::geteuid() == 0)
      writeServiceLauncher();
    startNode();

    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    account->subscription["end_at"] = expiresAt;
    standIn.addRoutes(account);
    manifest = manifestJson(expiresAt);
    standIn.setManifest(manifest);
    standIn.setNodes({{{"id", "local"},
                       {"name", "Local"},
                       {"status", "online"},
                       {"server", "127.0.0.1:" + std::to_string(nodePort.port())},
                       {"latency_ms", 5}}},
                     100, tovira::testing::PaginationStyle::none);
    api = std::make_unique<TOVIRAApi>(TOVIRAApiOptions{
        .settings = tovira::testing::testApiSettings(),
        .baseUrl = standIn.baseUrl(),
        .loadDeviceIdentity = tovira::testing::fixedIdentity(),
        .clock = &clock,
    });
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    supervisor = std::make_unique<BundleSupervisor>(serviceFile);
    runtime = std::make_unique<TOVIRARuntimeController>(
        lan, *supervisor, vpn,
        RuntimeControllerOptions{.baseUrl = "http://127.0.0.1:" + std::to_string(gateway.port()),
                                 .primaryDelayProbeUrl = destination->url("/generate_204"),
                                 .secondaryDelayProbeUrl = destination->url("/generate_204")});
    refusing = std::make_unique<RefusingRuntime>(*runtime);
  }

  void TearDown() override {
    retireShell();
    if (runtime && runtime->running())
      base::runUntilComplete(runtime->stop());
    (void)base::runUntilComplete(
        SystemSettingsController::setSystemProxy({false, mixedPort.port()}));
    if (node.valid() && node.running()) {
      node.sendSignal(SIGKILL);
      base::runUntilComplete(node.exited());
    }
    Sandbox::TearDown();
  }

  StandInJson manifestJson(const std::string& expiresAt) const {
    const int port = nodePort.port();
    StandInJson ss = {{"id", "local-ss"},        {"type", "ss"},
                      {"server", "127.0.0.1"},   {"port", port},
                      {"cipher", "aes-128-gcm"}, {"password", "node-secret"}};
    StandInJson local = {{"id", "local"},
                         {"name", "Local"},
                         {"type", "ss"},
                         {"server", "127.0.0.1"},
                         {"port", port},
                         {"cipher", "aes-128-gcm"},
                         {"password", "node-secret"},
                         {"protocols", StandInJson::array({ss})}};
    return {{"version", 3},
            {"defaults", {{"mixedPort", mixedPort.port()}, {"mode", "rule"}, {"logLevel", "info"}}},
            {"nodes", StandInJson::array({local})},
            {"proxyGroups", {{{"name", "Auto"}, {"type", "select"}, {"proxies", {"Local"}}}}},
            {"subscription",
             {{"status", "active"},
              {"expiresAt", expiresAt},
              {"trafficMode", "unlimited"},
              {"trafficLimitBytes", nullptr}}}};
  }

  // A core whose one inbound (under `listeners:`) sends everything on directly.
  void startNode() {
    const fs::path folder = root() / "node";
    tovira::testing::writeFile(
        folder / "config.yaml",
        "log-level: info\nmode: rule\nipv6: false\ndns:\n  enable: false\nlisteners:\n"
        "  - name: ss-in\n    type: shadowsocks\n    listen: 127.0.0.1\n    port: " +
            std::to_string(nodePort.port()) +
            "\n    cipher: aes-128-gcm\n    password: node-secret\n    udp: false\n"
            "rules:\n  - MATCH,DIRECT\n");
    base::StartOptions options;
    options.inheritStreams = false;
    node = base::startProcess({tovira::testing::corePath(), "-d", folder.string(), "-f",
                               (folder / "config.yaml").string()},
                              options);
    bool listening = false;
    for (int look = 0; look < 500 && !listening; ++look)
      listening = base::runLoopUntil([this] { return acceptsTcp(nodePort.port()); }, 20);
    ASSERT_TRUE(listening);
  }

  // As root the service keeps the core's files in /run/tovira; a launcher gives it a mount
  // namespace whose /run is this test's own folder.
  void writeServiceLauncher() {
    fs::create_directories(root() / "run");
    const fs::path launcher = root() / "launcher" / "TOVIRAService";
    tovira::testing::writeFile(launcher, "#!/bin/sh\nexec unshare --mount --propagation private -- "
                                         "/bin/sh -c 'mount --bind \"$0\" /run && exec \"$@\"' '" +
                                             (root() / "run").string() + "' '" + TOVIRA_BUNDLE_DIR +
                                             "/TOVIRAService' \"$@\"\n");
    ::chmod(launcher.c_str(), 0755);
    serviceFile = launcher;
  }

  // The controller outlives the work it started, as in the application: what a flow left to
  // finish (a preference write) ends before the controller goes.
  void retireShell() {
    if (!state)
      return;
    state->tearDown();
    // Teardown of a connected controller starts the stop for exit, which gives the desktop its
    // proxy back.
    if (state->_runtimeStopForExit)
      base::runUntilComplete(*state->_runtimeStopForExit);
    prefs->flush();
    base::drainLoop();
    state.reset();
  }

  void startShell() {
    retireShell();
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .languageCode = "en",
        .rootView = rootView,
        .clock = &clock,
        .prefs = prefs.get(),
        .runtime = refusing.get(),
        .api = api.get(),
        .systemSettings = &systemSettings,
        .hostName = [] { return std::string("desk"); },
    });
    signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn();
  }

  void signIn() {
    state->_auth = AuthState{
        .signedIn = true,
        .accessToken = account->grantAccessToken(),
        .refreshToken = account->grantRefreshToken(),
        .user = TOVIRAApi::_userFromProfile(account->profile, account->subscription),
    };
    state->_runningAsAdministrator = ::geteuid() == 0;
    state->_settings =
        state->_settings.copyWith({.mixedPort = mixedPort.port(), .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    NodeInfo local;
    local.id = "local";
    local.name = "Local";
    local.server = "127.0.0.1";
    local.port = nodePort.port();
    local.latencyMs = 5;
    state->_nodes = {local};
    state->_selectedNodeId = "local";
  }

  // The body curl gets from the destination through the mixed port, or curl's failure.
  std::string fetchThrough() {
    base::RunOptions options;
    options.timeoutMs = 10000;
    const auto result = base::runUntilComplete(base::runProcess(
        {"curl", "-sS", "--noproxy", "", "-x",
         "http://127.0.0.1:" + std::to_string(mixedPort.port()), destination->url("/hello")},
        options));
    return result.succeeded() ? result.stdoutText : "curl failed: " + result.stderrText;
  }

  // The mode the core runs, from its own controller through the service's gateway.
  std::string coreMode() {
    base::HttpClient client;
    base::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/configs";
    request.headers = {{"Authorization", "Bearer " + runtimeControllerSecret()}};
    const auto response = base::runUntilComplete(client.send(request));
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
  bool logged(const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(),
                       [&](const RuntimeLogEntry& e) { return e.message == message; });
  }

  tovira::testing::ManualClock clock;
  std::optional<tovira::testing::LoopbackServer> destination;
  tovira::testing::ReservedPort nodePort;
  tovira::testing::ReservedPort mixedPort;
  tovira::testing::ReservedPort gateway;
  base::ChildProcess node;
  fs::path serviceFile = fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";
  tovira::testing::ServiceStandIn standIn;
  std::shared_ptr<tovira::testing::StandInAccountRoutes> account =
      std::make_shared<tovira::testing::StandInAccountRoutes>();
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  LanSharingCredentials lan;
  NoVpn vpn;
  std::unique_ptr<BundleSupervisor> supervisor;
  std::unique_ptr<TOVIRARuntimeController> runtime;
  std::unique_ptr<RefusingRuntime> refusing;
  NativeSystemSettingsService systemSettings;
  std::shared_ptr<RecordingView> rootView = std::make_shared<RecordingView>();
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(RuntimeModeSwitch, AModeChangeReachesTheCoreAndARefusedOneIsRolledBackInIt) {
  const std::string usersProxy = desktopProxy();
  const std::string ourProxy = "'manual' '127.0.0.1':" + std::to_string(mixedPort.port());
  startShell();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << (state->_logs.empty() ? "" : state->_logs.front().message);
  EXPECT_EQ(coreMode(), "rule");

  ASSERT_TRUE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::global)))
      << (state->_logs.empty() ? "" : state->_logs.front().message);
  EXPECT_EQ(coreMode(), "global");
  EXPECT_EQ(state->_proxyMode, ProxyMode::global);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "global");
  EXPECT_EQ(fetchThrough(), "through the node");

  // The core takes rule but the change is reported as failed: the core is put back on global.
  refusing->refuseMode = ProxyMode::rule;
  EXPECT_FALSE(base::runUntilComplete(state->_saveConnectionMode(ProxyMode::rule)));
  EXPECT_EQ(coreMode(), "global");
  EXPECT_EQ(state->_proxyMode, ProxyMode::global);
  EXPECT_EQ(stored(DesktopShellState::kConnectionModeKey), "global");
  EXPECT_TRUE(state->_connected);
  EXPECT_TRUE(logged("Mode switch failed: Bad state: the core's answer was lost"));
  EXPECT_NE(std::find(rootView->ids.begin(), rootView->ids.end(),
                      "Mode switch failed:the core's answer was lost"),
            rootView->ids.end());
  EXPECT_EQ(fetchThrough(), "through the node");
  EXPECT_EQ(desktopProxy(), ourProxy);

  base::runUntilComplete(state->_toggleConnection(rootView));
  EXPECT_FALSE(state->_connected);
  EXPECT_EQ(desktopProxy(), usersProxy);
  EXPECT_FALSE(runtime->running());
}

} // namespace
