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
#include <vector>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/loop.h"
#include "base/prefs.h"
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

} // namespace tovira::testing
