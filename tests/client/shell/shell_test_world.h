#pragma once

// What a controller test stands on: the service stand-in with one account whose subscription
// allows use, its nodes and manifest; a real API client pointed at it; the stored sign-in over
// an in-memory secret store; a system-settings service that records what it is asked. The
// controller's inputs point at these, so a test holds whether an area is a stand-in or its real
// flow.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/process.h"
#include "client/api/api_test_support.h"
#include "desktop/system_settings_service.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira::testing {

// The keyring's part of the stored sign-in, kept in memory.
class MemoryAuthSecrets : public AuthSecureStore {
public:
  base::Task<std::optional<std::string>> read(std::string key) override {
    const auto found = values.find(key);
    if (found == values.end())
      return base::completedTask(std::optional<std::string>());
    return base::completedTask(std::optional<std::string>(found->second));
  }
  base::Task<void> write(std::string key, std::string value) override {
    values[key] = std::move(value);
    return base::completedTask();
  }
  base::Task<void> remove(std::string key) override {
    values.erase(key);
    return base::completedTask();
  }
  std::map<std::string, std::string> values;
};

// Answers the administrator question when the test says so; records proxy requests and
// answers them with `proxyResult`.
class RecordingSystemSettings : public SystemSettingsService {
public:
  base::Task<bool> setSystemProxy(SystemProxyRequest request) const override {
    proxyRequests.push_back(request);
    return base::completedTask(proxyResult);
  }
  base::Task<bool> setStartOnBoot(bool) const override { return base::completedTask(true); }
  base::Task<bool> isAdministrator() const override { return administrator.task(); }
  // A question the test left open is answered before the settings go, so no flow waits on it
  // past the test.
  ~RecordingSystemSettings() override {
    if (!administrator.isCompleted())
      administrator.complete(false);
    base::drainLoop();
  }

  mutable std::vector<SystemProxyRequest> proxyRequests;
  bool proxyResult = true;
  base::Completion<bool> administrator;
};

inline const std::string kAccountEmail = "alice@example.com";
inline const std::string kAccountPassword = "correct horse";

// The service: one account with a subscription that ends 30 days from now, and the nodes and
// manifest the test sets.
struct StandInWorld {
  explicit StandInWorld(ServiceStandIn::Options options = {}) : service(options) {
    account->addAccount(kAccountEmail, kAccountPassword);
    const std::string end =
        base::DateTime::fromMilliseconds(
            base::DateTime::now().millisecondsSinceEpoch() + 30LL * 24 * 3600 * 1000, true)
            .toIso8601String();
    account->subscription["end_at"] = end;
    account->subscription["days_left"] = 30;
    account->subscription["status"] = "active";
    account->subscription["traffic_mode"] = "limited";
    account->subscription["remaining_bytes"] = 1000000000000LL;
    account->subscription["traffic_limit_bytes"] = 2000000000000LL;
    account->subscription["used_bytes"] = 0;
    service.addRoutes(account);
  }
  ServiceStandIn service;
  std::shared_ptr<StandInAccountRoutes> account = std::make_shared<StandInAccountRoutes>();
};

// An API client of the stand-in, as the composition root makes one for a configured base.
inline TOVIRAApiOptions standInApiOptions(const ServiceStandIn& service, base::Clock* clock) {
  TOVIRAApiOptions options;
  options.settings = testApiSettings();
  options.baseUrl = service.baseUrl();
  options.loadDeviceIdentity = fixedIdentity();
  options.clock = clock;
  return options;
}

// The desktop's own settings, through `gsettings` as the desktop keeps them.
inline std::string gsettingsValue(const std::string& schema, const std::string& key) {
  auto result =
      base::runUntilComplete(base::runProcess({"/usr/bin/gsettings", "get", schema, key}));
  std::string text = result.stdoutText;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

inline void gsettingsWrite(const std::string& schema, const std::string& key,
                           const std::string& value) {
  auto result =
      base::runUntilComplete(base::runProcess({"/usr/bin/gsettings", "set", schema, key, value}));
  ASSERT_TRUE(result.succeeded()) << result.stderrText;
}

// The desktop proxy as "mode host:port".
inline std::string desktopProxySetting() {
  return gsettingsValue("org.gnome.system.proxy", "mode") + " " +
         gsettingsValue("org.gnome.system.proxy.http", "host") + ":" +
         gsettingsValue("org.gnome.system.proxy.http", "port");
}

// The controller's sign-in with the account, as a finished sign-in leaves it.
inline AuthState signedInAuth(StandInAccountRoutes& account) {
  return AuthState{
      .signedIn = true,
      .accessToken = account.grantAccessToken(),
      .refreshToken = account.grantRefreshToken(),
      .user = TOVIRAApi::_userFromProfile(account.profile, account.subscription),
  };
}

// Controllers taken out of use in a test. As in the application, a torn-down controller stays
// until the end (of the test here): work it started and nobody waits for, such as a keyring
// read of the user's own nodes, may still resume into it after its teardown.
using RetiredControllers = std::vector<std::unique_ptr<DesktopShellState>>;

// The controller outlives the work it started, as in the application: what a flow left to
// finish (a preference write) ends before the controller is put aside. Teardown of a connected
// controller starts the stop for exit, which gives the desktop its proxy back.
inline void retireController(std::unique_ptr<DesktopShellState>& state, base::Prefs& prefs,
                             RetiredControllers& retired) {
  if (!state)
    return;
  state->tearDown();
  if (state->_runtimeStopForExit)
    base::runUntilComplete(*state->_runtimeStopForExit);
  prefs.flush();
  base::drainLoop();
  retired.push_back(std::move(state));
}

// The controller's inputs most tests give: English, the host name "desk" and the test's parts.
inline DesktopShellInputs shellInputs(ViewHandle rootView, base::Clock* clock, base::Prefs* prefs,
                                      ProxyRuntime* runtime, TOVIRAApi* api,
                                      const SystemSettingsService* systemSettings) {
  return DesktopShellInputs{
      .languageCode = "en",
      .rootView = std::move(rootView),
      .clock = clock,
      .prefs = prefs,
      .runtime = runtime,
      .api = api,
      .systemSettings = systemSettings,
      .hostName = [] { return std::string("desk"); },
  };
}

// The one node most controller tests use: Tokyo, a shadowsocks node at edge.example.net:8388,
// in the manifest (with the mixed port the test gives), the service's node list and the
// controller's own list.
inline StandInJson tokyoManifest(int mixedPort, const std::string& expiresAt) {
  StandInJson node = {{"id", "tokyo"},
                      {"name", "Tokyo"},
                      {"type", "ss"},
                      {"server", "edge.example.net"},
                      {"port", 8388},
                      {"cipher", "aes-128-gcm"},
                      {"password", "node-secret"}};
  return {{"version", 3},
          {"defaults", {{"mixedPort", mixedPort}, {"mode", "rule"}, {"logLevel", "info"}}},
          {"nodes", StandInJson::array({node})},
          {"proxyGroups", {{{"name", "Auto"}, {"type", "select"}, {"proxies", {"Tokyo"}}}}},
          {"subscription",
           {{"status", "active"},
            {"expiresAt", expiresAt},
            {"trafficMode", "unlimited"},
            {"trafficLimitBytes", nullptr}}}};
}
inline StandInJson tokyoListing() {
  return {{"id", "tokyo"},
          {"name", "Tokyo"},
          {"status", "online"},
          {"server", "edge.example.net:8388"},
          {"latency_ms", 40}};
}
inline NodeInfo tokyoNode() {
  NodeInfo tokyo;
  tokyo.id = "tokyo";
  tokyo.name = "Tokyo";
  tokyo.server = "edge.example.net";
  tokyo.port = 8388;
  tokyo.latencyMs = 40;
  return tokyo;
}

} // namespace tovira::testing
