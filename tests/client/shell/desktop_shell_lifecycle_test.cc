// Start-up, lifecycle changes and teardown of the controller: the steps start on their own with
// only the stated waits between them, flows that finish after teardown change nothing, and the
// runtime stop for exit runs once, whoever asks.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "client/fixtures/runtime_parts.h"
#include "client/shell/shell_test_world.h"
#include "runtime/runtime_controller.h"
#include "support/loopback_server.h"

namespace tovira {
namespace {

using tovira::testing::NoVpn;

class ShellLifecycleTest : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    setEnv("XDG_CONFIG_HOME", configHome().string());
    prefs = std::make_unique<base::Prefs>(root() / "preferences.json");
    authStorage = std::make_unique<PersistedAuthStorage>(*prefs, secrets);
    api = std::make_unique<TOVIRAApi>(testing::standInApiOptions(world.service, &clock));
    runtime = std::make_unique<TOVIRARuntimeController>(
        lan, supervisor, vpn,
        RuntimeControllerOptions{.rootGateway = {root() / "nothing.sock", 0},
                                 .userGateway = {root() / "nothing.sock", ::geteuid()}});
  }
  void TearDown() override {
    if (state && !state->_tornDown)
      state->tearDown();
    base::drainLoop();
    Sandbox::TearDown();
  }

  DesktopShellState& shell() {
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .clock = &clock,
        .prefs = prefs.get(),
        .runtime = runtime.get(),
        .api = api.get(),
        .authStorage = authStorage.get(),
        .systemSettings = &settings,
        .hostName = [] { return std::string("test-machine"); },
        .startupSystemProxyRecovery = recovery.task(),
    });
    return *state;
  }

  testing::ManualClock clock;
  testing::StandInWorld world;
  testing::MemoryAuthSecrets secrets;
  base::Completion<bool> recovery;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<PersistedAuthStorage> authStorage;
  std::unique_ptr<TOVIRAApi> api;
  // Goes before the API client: it turns the loop once more as it goes, and a guest identity
  // read the start-up left waiting on the keyring may resume into the client then.
  testing::RecordingSystemSettings settings;
  LanSharingCredentials lan;
  DefaultTOVIRAServiceSupervisor supervisor;
  NoVpn vpn;
  testing::ReservedPort unused;
  std::unique_ptr<TOVIRARuntimeController> runtime;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(ShellLifecycleTest, StartUpStepsRunOnTheirOwnWithOnlyTheirStatedWaits) {
  DesktopShellState& s = shell();
  s.startUp();
  EXPECT_TRUE(s.attached());
  // The settings restore waits for the stale-proxy recovery, and the release start-up for the
  // settings restore; the rest did not wait for either.
  ASSERT_TRUE(s._runtimeSettingsRestore.has_value());
  base::drainLoop();
  EXPECT_FALSE(s._runtimeSettingsRestore->done());
  EXPECT_FALSE(s._runtimeSettingsRestored);
  EXPECT_FALSE(s._releaseUpdatesInitialized);
  EXPECT_TRUE(s._subscriptionSyncTimer.active());

  settings.administrator.complete(true);
  base::drainLoop();
  EXPECT_TRUE(s._runningAsAdministrator);
  EXPECT_FALSE(s._runtimeSettingsRestored);

  recovery.complete(false);
  base::drainLoop();
  EXPECT_TRUE(s._runtimeSettingsRestored);
  EXPECT_TRUE(s._releaseUpdatesInitialized);

  // A second start-up starts nothing twice.
  const auto restore = s._runtimeSettingsRestore->state();
  s.startUp();
  EXPECT_EQ(s._runtimeSettingsRestore->state(), restore);
}

TEST_F(ShellLifecycleTest, FlowsThatFinishAfterTeardownChangeNothing) {
  DesktopShellState& s = shell();
  s.startUp();
  base::drainLoop();
  s.tearDown();
  EXPECT_FALSE(s.attached());
  EXPECT_EQ(clock.pendingTimers(), 0u);

  settings.administrator.complete(true);
  recovery.complete(true);
  base::drainLoop();
  EXPECT_FALSE(s._runningAsAdministrator);
  EXPECT_FALSE(s._runtimeSettingsRestored);
  EXPECT_FALSE(s._releaseUpdatesInitialized);
  // Start-up after teardown does not attach again.
  s.startUp();
  EXPECT_FALSE(s.attached());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// Teardown stops only a finished connection; a detach also stops one still being made. Either
// way the user's proxy settings are put back first, and the stop runs once.
TEST_F(ShellLifecycleTest, TheRuntimeStopForExitRunsOnceAndOnlyWhenThereIsARuntime) {
  struct Case {
    const char* name;
    bool connected;
    bool busy;
    bool detach; // a lifecycle detach before teardown
    bool stops;
  };
  const Case cases[] = {
      {"teardown while connected", true, false, false, true},
      {"teardown while connecting", false, true, false, false},
      {"detach while connecting", false, true, true, true},
      {"detach while disconnected", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.proxyRequests.clear();
    DesktopShellState& s = shell();
    s.startUp();
    recovery.complete(false);
    settings.administrator.complete(false);
    // The settings restore that start-up begins may finish after the loop first runs dry (its
    // reads complete on other threads): what it asks of the desktop is not the teardown's.
    ASSERT_TRUE(base::runLoopUntil(
        [&] { return !s._runtimeSettingsRestore || s._runtimeSettingsRestore->done(); }));
    base::drainLoop();
    settings.proxyRequests.clear();
    s._settings.mixedPort = 20261;
    s._connected = c.connected;
    s._connectionBusy = c.busy;
    const auto attempt = s._connectionAttemptId;
    if (c.detach)
      s.onLifecycleChange(tovira::ShellLifecycle::detached);
    s.tearDown();
    base::drainLoop();
    EXPECT_EQ(s._runtimeStopForExit.has_value(), c.stops);
    EXPECT_GT(s._connectionAttemptId, attempt);
    if (c.stops) {
      ASSERT_EQ(settings.proxyRequests.size(), 1u);
      EXPECT_EQ(settings.proxyRequests[0], (SystemProxyRequest{.enabled = false, .port = 20261}));
      // Teardown, a detach and the exit share the one stop.
      base::Task<void> again = s._stopRuntimeForClientExit();
      EXPECT_EQ(again.state(), s._runtimeStopForExit->state());
      base::drainLoop();
      EXPECT_EQ(settings.proxyRequests.size(), 1u);
    } else {
      EXPECT_TRUE(settings.proxyRequests.empty());
    }
    state.reset();
    recovery = {};
    settings.administrator = {};
  }
}

TEST_F(ShellLifecycleTest, AStoredSignInComesBackAtStartUpWithoutItsTokensInTheLog) {
  const std::string access = world.account->grantAccessToken();
  const std::string refresh = world.account->grantRefreshToken();
  UserInfo user;
  user.id = "7";
  user.email = testing::kAccountEmail;
  base::runUntilComplete(authStorage->save(AuthSession{access, refresh, user, false}));

  DesktopShellState& s = shell();
  s.startUp();
  recovery.complete(false);
  settings.administrator.complete(false);
  ASSERT_TRUE(base::runLoopUntil([&] { return s._auth.signedIn; }));
  EXPECT_EQ(s._auth.accessToken, access);
  EXPECT_EQ(s._auth.refreshToken, refresh);
  ASSERT_TRUE(s._auth.user.has_value());
  EXPECT_EQ(s._auth.user->email, testing::kAccountEmail);
  for (const auto& entry : s._logs) {
    EXPECT_EQ(entry.message.find(access), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find(refresh), std::string::npos) << entry.message;
  }
}

TEST_F(ShellLifecycleTest, WithoutAStoredSignInNobodyIsSignedIn) {
  DesktopShellState& s = shell();
  s.startUp();
  recovery.complete(false);
  settings.administrator.complete(false);
  base::drainLoop();
  EXPECT_FALSE(s._auth.signedIn);
  EXPECT_FALSE(s._auth.accessToken.has_value());
}

} // namespace
} // namespace tovira
