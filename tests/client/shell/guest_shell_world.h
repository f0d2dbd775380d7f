#pragma once

// What the guest-access and sign-in-restore tests of the controller stand on: the service
// stand-in with its guest routes (grants signed with the stand-in's own key) and one account, an
// API client whose time-outs run on the test's clock, the stored sign-in and the offline data in
// the real keyring of the test session (under the test's own key prefix), a scripted runtime, a
// system-settings service that records what it is asked, and a latency probe that answers 30 ms.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/offline_cache.h"
#include "api/tovira_api.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "client/api/guest_test_support.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "nodes/node_latency_probe.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"
#include "support/manual_clock.h"
#include "support/standin_account.h"

namespace tovira::testing {

inline constexpr const char* kGuestUnavailableToast =
    "Guest access is unavailable. Please sign in.";

struct RecordedToast {
  std::string text;
  std::string id;
  std::string tone;
  std::string actionLabel;
  std::function<void()> action;
};

struct RecordingShellView : ShellView {
  void showToast(const std::string& text, const std::string& id, const std::string& tone) override {
    toasts.push_back({text, id, tone, {}, {}});
  }
  void showActionToast(const std::string& text, const std::string& id, const std::string& tone,
                       const std::string& actionLabel, std::function<void()> action) override {
    toasts.push_back({text, id, tone, actionLabel, std::move(action)});
  }
  std::vector<RecordedToast> toasts;
};

// Answers every node with 30 ms and remembers which hosts it was asked for.
struct RecordingLatencyProbe : NodeLatencyProbe {
  base::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t,
                                                  std::chrono::milliseconds) const override {
    hosts.push_back(host);
    return base::completedTask(std::optional<std::int64_t>(30));
  }
  mutable std::vector<std::string> hosts;
};

class GuestShell : public GuestSandbox {
protected:
  void SetUp() override {
    GuestSandbox::SetUp();
    if (IsSkipped())
      return;
    standIn.addRoutes(account);
    account->addAccount(kAccountEmail, kAccountPassword);
    standIn.setNodes({standInNode(1)}, 100, PaginationStyle::none);
    StandInJson manifest = standInManifest(2);
    manifest["subscription"]["traffic_mode"] = "unlimited";
    manifest["subscription"]["traffic_limit_bytes"] = nullptr;
    standIn.setManifest(manifest);
    guestRoutes->tamper = usableGrant;
    makeServices();
  }

  // A grant whose manifest allows connecting (a subscription with a readable quota); tests that
  // change a grant call it last, as it signs the manifest's digest again.
  static void usableGrant(StandInGrantParts& parts) {
    parts.response["manifest"]["subscription"]["traffic_mode"] = "unlimited";
    parts.response["manifest"]["subscription"]["traffic_limit_bytes"] = nullptr;
    parts.claims["manifest_sha256"] =
        standInSha256Hex(standInCanonicalJson(parts.response["manifest"]));
  }

  void TearDown() override {
    retire();
    if (storage && clearStoredSignIn) {
      try {
        base::runUntilComplete(storage->clear());
      } catch (...) {
      }
    }
    GuestSandbox::TearDown();
  }

  // The API client, the stored sign-in and the offline stores over `keyringPrefix` and `prefs`.
  void makeServices() {
    api = std::make_unique<TOVIRAApi>(TOVIRAApiOptions{
        .settings = testApiSettings(),
        .baseUrl = standIn.baseUrl(),
        .loadDeviceIdentity = fixedIdentity(),
        .clock = &clock,
        .guestAccess = guestSettingsFor(guestRoutes->key()),
        .guestIdentitySources = sources(),
        .preferences = prefs.get(),
    });
    keyring = std::make_unique<KeyringAuthSecureStore>(keyringPrefix);
    storage = std::make_unique<PersistedAuthStorage>(*prefs, *keyring);
    manifests = std::make_unique<OfflineManifestCacheStore>(SecureValueStore(keyringPrefix));
    outbox = std::make_unique<OfflineUsageOutboxStore>(SecureValueStore(keyringPrefix));
  }

  DesktopShellState& start(bool withStorage = true) {
    retire();
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .rootView = view,
        .clock = &clock,
        .prefs = prefs.get(),
        .runtime = &runtime,
        .api = api.get(),
        .authStorage = withStorage ? storage.get() : nullptr,
        .systemSettings = &systemSettings,
        .latencyProbe = &probe,
        .hostName = [] { return std::string("desk"); },
        .offlineManifests = manifests.get(),
        .offlineUsageOutbox = outbox.get(),
    });
    state->startUp();
    return *state;
  }

  void retire() {
    if (!state)
      return;
    // A node load, a renewal or a credential save may still wait on the service or the keyring;
    // their answers must find the controller alive.
    base::runLoopUntil(
        [&] {
          return !state->_loadingNodes && !state->_authRefreshTask.running() &&
                 !state->_authCredentialSaveTask.running();
        },
        3000);
    state->tearDown();
    base::drainLoop();
    retired.push_back(std::move(state));
  }

  // A grant and the device's routing rules are installed.
  void waitForGuest() {
    ASSERT_TRUE(base::runLoopUntil(
        [&] { return state->_guestAuthorization && state->_routingStatus == "local"; }, 10000))
        << lastLog();
    base::drainLoop();
  }

  // Start-up gave up on guest access.
  void waitForNoGuest() {
    ASSERT_TRUE(
        base::runLoopUntil([&] { return logged("Guest access unavailable: ", true); }, 10000))
        << lastLog();
    base::drainLoop();
  }

  bool logged(const std::string& message, bool prefix = false) const {
    for (const auto& entry : state->_logs)
      if (prefix ? entry.message.rfind(message, 0) == 0 : entry.message == message)
        return true;
    return false;
  }
  int loggedCount(const std::string& prefix) const {
    int count = 0;
    for (const auto& entry : state->_logs)
      if (entry.message.rfind(prefix, 0) == 0)
        ++count;
    return count;
  }
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }

  std::vector<std::string> nodeIds() const {
    std::vector<std::string> ids;
    for (const auto& node : state->_nodes)
      ids.push_back(node.id);
    return ids;
  }
  bool cachedGrant() { return base::runUntilComplete(api->loadCachedGuest()).has_value(); }
  // Guest authorizations asked for, answered or not.
  std::size_t authorizations() const {
    return standIn.requestsTo("/api/v1/guest-access/authorize").size();
  }

  // Moves the test's clock to the grant's renewal and waits until its answer is installed (the
  // next renewal is armed) or guest access has ended.
  void renew() {
    const std::size_t before = authorizations();
    clock.advance(45000);
    ASSERT_TRUE(base::runLoopUntil([&] { return authorizations() > before; }, 10000));
    ASSERT_TRUE(base::runLoopUntil(
        [&] { return state->_guestRefreshTimer.active() || !state->_guestAuthorization; }, 10000));
    base::drainLoop();
  }

  void connect() {
    base::runUntilComplete(state->_toggleConnection(view));
    ASSERT_TRUE(state->_connected) << lastLog();
  }

  ManualClock clock;
  std::shared_ptr<RecordingShellView> view = std::make_shared<RecordingShellView>();
  std::shared_ptr<StandInAccountRoutes> account = std::make_shared<StandInAccountRoutes>();
  ScriptedRuntime runtime;
  RecordingSystemSettings systemSettings;
  RecordingLatencyProbe probe;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<KeyringAuthSecureStore> keyring;
  std::unique_ptr<PersistedAuthStorage> storage;
  std::unique_ptr<OfflineManifestCacheStore> manifests;
  std::unique_ptr<OfflineUsageOutboxStore> outbox;
  RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
  bool clearStoredSignIn = true;
};

} // namespace tovira::testing
