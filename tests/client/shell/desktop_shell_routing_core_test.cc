// The account's routing rules reach the real core: the controller connects through the runtime
// controller, the privileged service and the core (a second core plays the node), and a rule
// another device adds on the service stand-in is in the core's rule list, read from the core's
// own controller, after the next re-sync.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/process.h"
#include "client/api/api_test_support.h"
#include "client/fixtures/runtime_parts.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "runtime/runtime_controller.h"
#include "runtime/service_supervisor.h"
#include "shell/desktop_shell_state.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using tovira::testing::BundleSupervisor;
using tovira::testing::NoVpn;
using tovira::testing::StandInJson;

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

class RoutingCore : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::string reason;
    if (tovira::testing::corePath(&reason).empty())
      GTEST_SKIP() << reason;
    if (!fs::exists(fs::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService"))
      GTEST_SKIP() << "the service program is not built";
    setEnv("XDG_CONFIG_HOME", configHome().string());
    // Started through sudo or pkexec, the service still accepts the files the client writes.
    setEnv("SUDO_UID", "1000");
    setEnv("PKEXEC_UID", "1000");

    destination.emplace();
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
  }

  void TearDown() override {
    if (state) {
      state->tearDown();
      if (state->_runtimeStopForExit)
        base::runUntilComplete(*state->_runtimeStopForExit);
      prefs->flush();
      base::drainLoop();
      state.reset();
    }
    if (runtime && runtime->running())
      base::runUntilComplete(runtime->stop());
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

  // A core whose one inbound sends everything on directly.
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

  void startShell() {
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .languageCode = "en",
        .rootView = rootView,
        .clock = &clock,
        .prefs = prefs.get(),
        .runtime = runtime.get(),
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

  // The folder where the service keeps the core's controller socket.
  fs::path coreFolder() const {
    return ::geteuid() == 0 ? root() / "run" / "tovira" : toviraLinuxRuntimeStateDirectoryPath();
  }

  // The running core's rules for the test's domains as "domain action", read from its own
  // controller.
  std::vector<std::string> coreDomainRules() {
    std::optional<fs::path> socket;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(coreFolder(), error)) {
      if (entry.path().filename().string().starts_with("tovira-core-") &&
          fs::exists(entry.path() / "controller.sock"))
        socket = entry.path() / "controller.sock";
    }
    if (!socket) {
      ADD_FAILURE() << "no controller socket in " << coreFolder();
      return {};
    }
    base::RunOptions options;
    options.timeoutMs = 10000;
    const auto result = base::runUntilComplete(base::runProcess(
        {"curl", "-sS", "--unix-socket", socket->string(), "http://core/rules"}, options));
    if (!result.succeeded()) {
      ADD_FAILURE() << result.stderrText;
      return {};
    }
    std::vector<std::string> rules;
    const base::Json listing = base::parseJson(result.stdoutText);
    for (const auto& rule : listing.at("rules")) {
      if (rule.value("type", "") == "DomainSuffix" && rule.value("payload", "").ends_with(".test"))
        rules.push_back(rule.value("payload", "") + " " + rule.value("proxy", ""));
    }
    // The core holds them most specific first; the test names them in any order.
    std::sort(rules.begin(), rules.end());
    return rules;
  }

  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }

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
  tovira::testing::RecordingSystemSettings systemSettings;
  std::shared_ptr<tovira::testing::RecordingView> rootView =
      std::make_shared<tovira::testing::RecordingView>();
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(RoutingCore, ARuleAddedOnTheServiceReachesTheRunningCore) {
  standIn.addRoutingRule("bank.example.test", "DIRECT");
  startShell();
  base::runUntilComplete(state->_toggleConnection(rootView));
  ASSERT_TRUE(state->_connected) << lastLog();
  EXPECT_EQ(coreDomainRules(), std::vector<std::string>{"bank.example.test DIRECT"});

  standIn.addRoutingRule("video.example.test", "PROXY");
  clock.advance(DesktopShellState::kRoutingSyncMs);
  ASSERT_TRUE(base::runLoopUntil(
      [&] { return state->_routingSnapshot.revision == 3 && !state->_routingSync; }, 20000))
      << lastLog();
  EXPECT_EQ(state->_routingStatus, "synced") << lastLog();
  EXPECT_EQ(coreDomainRules(),
            (std::vector<std::string>{"bank.example.test DIRECT", "video.example.test PROXY"}));
  EXPECT_TRUE(state->_connected);

  base::runUntilComplete(state->_toggleConnection(rootView));
  EXPECT_FALSE(state->_connected);
}

} // namespace
} // namespace tovira
