#pragma once

// What the tray and settings tests stand on: the service stand-in with one account and its
// nodes, a real API client pointed at it, the desktop's real proxy settings (`gsettings` on its
// key-file back end) and autostart folder, a scripted runtime, and the controller's tray over a
// real engine messenger, whose runner side the test plays or the real runner serves. Made once
// the sandbox's folders and environment are in place.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "app/engine_tray_channel.h"
#include "base/date_time.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/process.h"
#include "client/api/api_test_support.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "desktop/system_settings_controller.h"
#include "desktop/system_settings_service.h"
#include "engine/messenger.h"
#include "shell/desktop_shell_state.h"
#include "stores/lan_sharing_credentials.h"
#include "support/manual_clock.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira::testing {

inline constexpr int kTrayMixedPort = 24131;

inline const std::string kUsersOwnProxy = "'none' 'user-proxy.invalid':3128";
inline std::string ourProxy(int port) {
  return "'manual' '127.0.0.1':" + std::to_string(port);
}

// The desktop's real settings, except that the test may hold the proxy's restore back (a
// desktop that hangs) until it lets go.
class HoldableSystemSettings : public SystemSettingsService {
public:
  base::Task<bool> setSystemProxy(SystemProxyRequest request) const override {
    if (holdProxy)
      return held.task();
    if (refuseProxy)
      return base::completedTask(false);
    return native.setSystemProxy(request);
  }
  base::Task<bool> setStartOnBoot(bool enabled) const override {
    return native.setStartOnBoot(enabled);
  }
  base::Task<bool> isAdministrator() const override { return native.isAdministrator(); }

  NativeSystemSettingsService native;
  bool holdProxy = false;
  // The desktop refuses every proxy change.
  bool refuseProxy = false;
  base::Completion<bool> held;
};

// The runner's end of "tovira/tray" as a test plays it: every call the controller makes is
// recorded and answered with success (a hook may look at the world first).
struct TrayRunnerSide {
  explicit TrayRunnerSide(std::shared_ptr<engine::Messenger> m) : messenger(std::move(m)) {
    messenger->setHandler(engine::Side::host, "tovira/tray",
                          [this](const std::string& method, const engine::Value& arguments,
                                 engine::Responder responder) {
                            calls.push_back({method, arguments});
                            if (onCall)
                              onCall(method);
                            responder.respond(engine::MethodResponse::success());
                          });
  }
  // Sends a command of the tray menu and gives the controller's answer.
  engine::MethodResponse send(const std::string& method, engine::Value argument = {}) {
    base::Completion<engine::MethodResponse> answered;
    messenger->send(engine::Side::host, "tovira/tray", method, std::move(argument),
                    [answered](const engine::MethodResponse& response) mutable {
                      answered.complete(response);
                    });
    return base::runUntilComplete(answered.task());
  }
  int count(const std::string& method) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(),
                      [&](const engine::MethodCall& call) { return call.method == method; }));
  }
  // The argument of the latest "setTrayState".
  std::optional<engine::Value> lastState() const {
    for (auto call = calls.rbegin(); call != calls.rend(); ++call)
      if (call->method == "setTrayState")
        return call->arguments;
    return std::nullopt;
  }

  std::shared_ptr<engine::Messenger> messenger;
  std::vector<engine::MethodCall> calls;
  std::function<void(const std::string&)> onCall;
};

struct TrayWorld {
  // `messenger`: the engine's, when the real runner serves the tray; none makes one for the test.
  explicit TrayWorld(base::Prefs& prefs, std::shared_ptr<engine::Messenger> messenger = nullptr)
      : prefs(prefs), messenger(messenger ? messenger : engine::Messenger::create()),
        tray(this->messenger) {
    gsettingsWrite("org.gnome.system.proxy.http", "host", "'user-proxy.invalid'");
    gsettingsWrite("org.gnome.system.proxy.http", "port", "3128");
    gsettingsWrite("org.gnome.system.proxy", "mode", "'none'");
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    account->subscription["end_at"] = expiresAt;
    standIn.addRoutes(account);
    manifest = manifestJson(expiresAt);
    standIn.setManifest(manifest);
    setNodes({"Tokyo"});
    api = std::make_unique<TOVIRAApi>(TOVIRAApiOptions{
        .settings = testApiSettings(),
        .baseUrl = standIn.baseUrl(),
        .loadDeviceIdentity = fixedIdentity(),
        .clock = &clock,
    });
  }
  ~TrayWorld() { retire(); }

  StandInJson manifestJson(const std::string& expiresAt) const {
    return tokyoManifest(kTrayMixedPort, expiresAt);
  }

  // The service's node list: one online node per name, its id the name in lower case.
  void setNodes(const std::vector<std::string>& names) {
    std::vector<StandInJson> nodes;
    for (const auto& name : names) {
      std::string id = name;
      std::transform(id.begin(), id.end(), id.begin(), ::tolower);
      nodes.push_back({{"id", id},
                       {"name", name},
                       {"status", "online"},
                       {"server", "edge.example.net:8388"},
                       {"latency_ms", 40}});
    }
    standIn.setNodes(nodes, 100, PaginationStyle::none);
  }

  DesktopShellInputs inputs() {
    return DesktopShellInputs{
        .languageCode = "en",
        .rootView = root,
        .clock = &clock,
        .prefs = &prefs,
        .runtime = &runtime,
        .api = api.get(),
        .systemSettings = &systemSettings,
        .hostName = [] { return std::string("desk"); },
        .diagnostics = diagnostics,
        .trayChannel = channel ? channel : &tray,
        .lanSharingCredentials = lanSharingCredentials,
    };
  }

  // The controller after start-up; signed in with the account unless told otherwise.
  DesktopShellState& start(bool signedIn = true) {
    retire();
    state = std::make_unique<DesktopShellState>(inputs());
    if (signedIn)
      signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes && state->_runtimeSettingsRestored; },
                       5000);
    if (signedIn)
      signIn();
    base::drainLoop();
    return *state;
  }

  void signIn() {
    state->_auth = signedInAuth(*account);
    state->_settings = state->_settings.copyWith({.mixedPort = kTrayMixedPort});
    state->_manifest = ClientManifest::fromJson(manifest);
    if (state->_nodes.empty())
      state->_nodes = {tokyoNode()};
    state->_selectedNodeId = "tokyo";
  }

  // The controller leaves after the work it started, as in the application.
  void retire() {
    if (!state)
      return;
    state->tearDown();
    if (state->_runtimeStopForExit && !systemSettings.holdProxy)
      base::runUntilComplete(*state->_runtimeStopForExit);
    prefs.flush();
    base::drainLoop();
    retired.push_back(std::move(state));
    (void)base::runUntilComplete(SystemSettingsController::setSystemProxy({false, kTrayMixedPort}));
  }

  bool logged(const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(),
                       [&](const RuntimeLogEntry& e) { return e.message == message; });
  }

  base::Prefs& prefs;
  ManualClock clock;
  ServiceStandIn standIn;
  std::shared_ptr<StandInAccountRoutes> account = std::make_shared<StandInAccountRoutes>();
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  ScriptedRuntime runtime;
  HoldableSystemSettings systemSettings;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  const NetworkDiagnostics* diagnostics = nullptr;
  LanSharingCredentials* lanSharingCredentials = nullptr;
  // The tray the controller is given instead of `tray` (the real runner's).
  TrayChannel* channel = nullptr;
  std::shared_ptr<engine::Messenger> messenger;
  EngineTrayChannel tray;
  RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

} // namespace tovira::testing
