#pragma once

// What a controller test over the real runtime stands on: the runtime controller, the privileged
// service and the core, a second core playing the node, a loopback destination, and the service
// stand-in serving the account, the node and the manifest. With the desktop's own proxy, the
// controller sets it through `gsettings` on its key-file back end; without, a recording
// system-settings service stands in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/process.h"
#include "base/secrets.h"
#include "client/api/api_test_support.h"
#include "client/fixtures/runtime_parts.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "desktop/system_settings_controller.h"
#include "desktop/system_settings_service.h"
#include "runtime/runtime_controller.h"
#include "runtime/service_supervisor.h"
#include "shell/desktop_shell_state.h"
#include "stores/application_routing_rule_store.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira::testing {

class RealRuntimeWorld : public Sandbox {
protected:
  enum class DesktopProxy { real, recorded };

  explicit RealRuntimeWorld(DesktopProxy desktop = DesktopProxy::real) : desktop_(desktop) {}

  void SetUp() override {
    Sandbox::SetUp();
    std::string reason;
    if (corePath(&reason).empty())
      GTEST_SKIP() << reason;
    if (!std::filesystem::exists(std::filesystem::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService"))
      GTEST_SKIP() << "the service program is not built";
    setEnv("XDG_CONFIG_HOME", configHome().string());
    // Started through sudo or pkexec, the service still accepts the files the client writes.
    setEnv("SUDO_UID", "1000");
    setEnv("PKEXEC_UID", "1000");
    if (desktop_ == DesktopProxy::real) {
      setEnv("GSETTINGS_BACKEND", "keyfile");
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"host", "'user.invalid'"}, {"port", "3128"}})
        ASSERT_TRUE(
            base::runUntilComplete(base::runProcess({"/usr/bin/gsettings", "set",
                                                     "org.gnome.system.proxy.http", key, value}))
                .succeeded());
    }

    destination.emplace();
    destination->handle("/hello", [](SoupServerMessage* message, const std::string&) {
      static const std::string body = "through the node";
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, body.data(),
                                       body.size());
    });
    serveDelayProbe(*destination, "/generate_204");
    if (::geteuid() == 0)
      writeServiceLauncher();
    startNode();
    if (HasFailure())
      return;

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
                     100, PaginationStyle::none);
    api = std::make_unique<TOVIRAApi>(TOVIRAApiOptions{
        .settings = testApiSettings(),
        .baseUrl = standIn.baseUrl(),
        .loadDeviceIdentity = fixedIdentity(),
        .clock = &clock,
    });
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    applicationRules = std::make_unique<SharedPreferencesApplicationRoutingRuleStore>(*prefs);
    supervisor = std::make_unique<BundleSupervisor>(serviceFile);
    runtime = std::make_unique<TOVIRARuntimeController>(
        lan, *supervisor, vpn,
        RuntimeControllerOptions{.rootGateway = testing::testGatewayEndpoint(root()),
                                 .userGateway = testing::testGatewayEndpoint(root()),
                                 .primaryDelayProbeUrl = destination->url("/generate_204"),
                                 .secondaryDelayProbeUrl = destination->url("/generate_204")});
  }

  void TearDown() override {
    retireShell();
    if (runtime && runtime->running())
      base::runUntilComplete(runtime->stop());
    if (desktop_ == DesktopProxy::real)
      (void)base::runUntilComplete(
          SystemSettingsController::setSystemProxy({false, mixedPort.port()}));
    stopNodeCore(node);
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      try {
        base::runUntilComplete(base::SecretStore::remove(lanSecretKey));
      } catch (...) {
        // No keyring: no password was ever stored.
      }
    }
    Sandbox::TearDown();
  }

  // The runtime the controller is given; a test may wrap the real one.
  virtual ProxyRuntime* shellRuntime() { return runtime.get(); }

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
  void startNode() { node = startNodeCore("node", nodePort.port()); }

  // Another such core, in a folder of its own under the test's, listening on `port`.
  base::ChildProcess startNodeCore(const std::string& name, int port) {
    const std::filesystem::path folder = root() / name;
    writeFile(folder / "config.yaml",
              "log-level: info\nmode: rule\nipv6: false\ndns:\n  enable: false\nlisteners:\n"
              "  - name: ss-in\n    type: shadowsocks\n    listen: 127.0.0.1\n    port: " +
                  std::to_string(port) +
                  "\n    cipher: aes-128-gcm\n    password: node-secret\n    udp: false\n"
                  "rules:\n  - MATCH,DIRECT\n");
    base::StartOptions options;
    options.inheritStreams = false;
    base::ChildProcess core = base::startProcess(
        {corePath(), "-d", folder.string(), "-f", (folder / "config.yaml").string()}, options);
    bool listening = false;
    for (int look = 0; look < 500 && !listening; ++look)
      listening = base::runLoopUntil([port] { return acceptsTcp(port); }, 20);
    EXPECT_TRUE(listening) << "the node core " << name << " did not start";
    return core;
  }

  static void stopNodeCore(base::ChildProcess& core) {
    if (core.valid() && core.running()) {
      core.sendSignal(SIGKILL);
      base::runUntilComplete(core.exited());
    }
  }

  // As root the service keeps the core's files in /run/tovira; a launcher gives it a mount
  // namespace whose /run is this test's own folder.
  void writeServiceLauncher() {
    std::filesystem::create_directories(root() / "run");
    const std::filesystem::path launcher = root() / "launcher" / "TOVIRAService";
    writeFile(launcher, "#!/bin/sh\nexec unshare --mount --propagation private -- "
                        "/bin/sh -c 'mount --bind \"$0\" /run && exec \"$@\"' '" +
                            (root() / "run").string() + "' '" + TOVIRA_BUNDLE_DIR +
                            "/TOVIRAService' \"$@\"\n");
    ::chmod(launcher.c_str(), 0755);
    serviceFile = launcher;
  }

  void retireShell() {
    if (state)
      retireController(state, *prefs, retired);
  }

  void startShell() {
    retireShell();
    DesktopShellInputs inputs =
        shellInputs(rootView, &clock, prefs.get(), shellRuntime(), api.get(), systemSettings());
    inputs.trayChannel = trayChannel;
    inputs.applicationRoutingRules = applicationRules.get();
    state = std::make_unique<DesktopShellState>(std::move(inputs));
    signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn();
  }

  void signIn() {
    state->_auth = signedInAuth(*account);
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

  bool logged(const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(),
                       [&](const RuntimeLogEntry& e) { return e.message == message; });
  }
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }
  // The whole log, oldest first: a failure far from its cause names the steps before it.
  std::string allLogs() const {
    std::string text;
    for (auto entry = state->_logs.rbegin(); entry != state->_logs.rend(); ++entry)
      text += "\n  " + entry->level + ": " + entry->message;
    return text;
  }

  const SystemSettingsService* systemSettings() const {
    if (desktop_ == DesktopProxy::real)
      return &nativeSettings;
    return &recordedSettings;
  }

  ManualClock clock;
  std::optional<LoopbackServer> destination;
  ReservedPort nodePort;
  ReservedPort mixedPort;
  ReservedPort gateway;
  base::ChildProcess node;
  std::filesystem::path serviceFile = std::filesystem::path(TOVIRA_BUNDLE_DIR) / "TOVIRAService";
  ServiceStandIn standIn;
  std::shared_ptr<StandInAccountRoutes> account = std::make_shared<StandInAccountRoutes>();
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<SharedPreferencesApplicationRoutingRuleStore> applicationRules;
  // The LAN password under a keyring entry of this test's own: every test program of a run
  // shares one keyring, and the application's entry with it.
  std::string lanSecretKey = "test." + std::to_string(::getpid()) + ".lan.credentials";
  LanSharingCredentials lan{lanSecretKey};
  NoVpn vpn;
  std::unique_ptr<BundleSupervisor> supervisor;
  std::unique_ptr<TOVIRARuntimeController> runtime;
  NativeSystemSettingsService nativeSettings;
  RecordingSystemSettings recordedSettings;
  std::shared_ptr<RecordingView> rootView = std::make_shared<RecordingView>();
  // The runner's tray channel, when a test plays the runner; it must outlive the controller.
  TrayChannel* trayChannel = nullptr;
  RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;

private:
  DesktopProxy desktop_;
};

} // namespace tovira::testing
