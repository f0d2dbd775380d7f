// LAN sharing's switch and password reset in the controller, with a scripted runtime, the real
// preferences file and the password in the real keyring (under an entry of the test's own).

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "client/api/api_test_support.h"
#include "client/api/guest_test_support.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "shell/desktop_shell_state.h"
#include "stores/lan_sharing_credentials.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

using namespace tovira;
using tovira::testing::RecordingView;
using tovira::testing::ScriptedRuntime;
using tovira::testing::StandInJson;

namespace {

// Checks that a change of LAN sharing or of its password keeps the controller's settings, the
// preferences, the keyring and the running core in step. Each test builds the controller with
// startShell, drives it through _setLanSharing or _rotateLanSharingPassword, and calls connect
// where a core has to be running. The scripted runtime records its starts and reloads, and
// refuseRouting or loseRouting makes a change fail. Passwords are read straight from the keyring,
// so a rollback has to show there and not only in memory.
constexpr int kMixedPort = 24153;
constexpr const char* kKey = "tovira.lan_sharing";

// Without a session bus SetUp skips before state or credentials is built. gtest runs TearDown even
// then, which is why TearDown tests both for null.
class LanSharing : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a keyring; run through scripts/test";
    // One end date, 30 days ahead, goes into both the account and the manifest, so the two agree
    // and neither runs out during a test.
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    account->subscription["end_at"] = expiresAt;
    standIn.addRoutes(account);
    manifest = tovira::testing::tokyoManifest(kMixedPort, expiresAt);
    standIn.setManifest(manifest);
    standIn.setNodes({tovira::testing::tokyoListing()}, 100,
                     tovira::testing::PaginationStyle::none);
    api = std::make_unique<TOVIRAApi>(tovira::testing::standInApiOptions(standIn, &clock));
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    credentials = std::make_unique<LanSharingCredentials>(secretKey);
  }

  void TearDown() override {
    // The controller is retired first, while the prefs, api and runtime it points to still exist.
    if (state)
      tovira::testing::retireController(state, *prefs, retired);
    if (credentials) {
      try {
        // The entry lives in the real keyring and would outlast the test. A failed removal is
        // swallowed so that Sandbox::TearDown still runs.
        base::runUntilComplete(base::SecretStore::remove(secretKey));
      } catch (...) {
      }
    }
    Sandbox::TearDown();
  }

  // Signs in twice: before startUp so that it begins as this account, and again afterwards,
  // because the load may have replaced the fields that signIn sets. The result of the wait is
  // ignored, as the second signIn puts the test's node, manifest and settings in place either way.
  void startShell() {
    DesktopShellInputs inputs = tovira::testing::shellInputs(root, &clock, prefs.get(), &runtime,
                                                             api.get(), &systemSettings);
    inputs.lanSharingCredentials = credentials.get();
    state = std::make_unique<DesktopShellState>(std::move(inputs));
    signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn();
  }

  void signIn() {
    state->_auth = tovira::testing::signedInAuth(*account);
    // autoConnect stays off so that the one start a test counts is the one made by connect.
    state->_settings = state->_settings.copyWith({.mixedPort = kMixedPort, .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    state->_nodes = {tovira::testing::tokyoNode()};
    state->_selectedNodeId = "tokyo";
  }

  // This toggles, so it must be called while disconnected; a second call in a row would
  // disconnect.
  void connect() {
    base::runUntilComplete(state->_toggleConnection(root));
    ASSERT_TRUE(state->_connected);
  }

  std::optional<std::string> storedPassword() {
    return base::runUntilComplete(base::SecretStore::read(secretKey));
  }
  bool logged(const std::string& level, const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(), [&](const RuntimeLogEntry& e) {
      return e.level == level && e.message == message;
    });
  }
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }

  // The controller's inputs hold raw pointers to the clock, api, prefs, runtime and credentials.
  // Members are destroyed in reverse order, so state, declared last, goes before all of them.
  tovira::testing::ManualClock clock;
  tovira::testing::ServiceStandIn standIn;
  std::shared_ptr<tovira::testing::StandInAccountRoutes> account =
      std::make_shared<tovira::testing::StandInAccountRoutes>();
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  std::string secretKey = tovira::testing::uniqueKeyringPrefix() + "lan.credentials";
  std::unique_ptr<LanSharingCredentials> credentials;
  ScriptedRuntime runtime;
  tovira::testing::RecordingSystemSettings systemSettings;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  tovira::testing::RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(LanSharing, OnWhileDisconnectedMakesThePasswordAndTheNextConnectShares) {
  startShell();
  ASSERT_FALSE(storedPassword());
  base::runUntilComplete(state->_setLanSharing(true));
  EXPECT_TRUE(state->_settings.lanSharing);
  EXPECT_EQ(prefs->getBool(kKey), std::optional<bool>(true));
  const auto password = storedPassword();
  ASSERT_TRUE(password);
  EXPECT_TRUE(LanSharingCredentials::isValid(*password));
  // With no core running there is nothing to reload; the setting reaches the core with the next
  // start.
  EXPECT_TRUE(runtime.reloads.empty());
  EXPECT_TRUE(logged("Info", "LAN sharing: On"));

  connect();
  ASSERT_EQ(runtime.starts.size(), 1u);
  EXPECT_TRUE(runtime.starts[0].lanSharing);

  // Off while connected: the core stops sharing first, then off is stored.
  base::runUntilComplete(state->_setLanSharing(false));
  ASSERT_EQ(runtime.reloads.size(), 1u);
  EXPECT_FALSE(runtime.reloads[0].lanSharing);
  EXPECT_FALSE(state->_settings.lanSharing);
  EXPECT_EQ(prefs->getBool(kKey), std::optional<bool>(false));
  EXPECT_TRUE(logged("Info", "LAN sharing: Off"));
}

TEST_F(LanSharing, ARefusedChangeLeavesTheSettingAndThePreferenceAsTheyWere) {
  startShell();
  connect();
  runtime.refuseRouting = "TOVIRAService rejected routing config (500)";
  base::runUntilComplete(state->_setLanSharing(true));
  EXPECT_FALSE(state->_settings.lanSharing);
  // The key must be absent, not merely false, since nothing had been stored before the refused
  // change.
  EXPECT_FALSE(prefs->contains(kKey)) << "the stored on outlived the refusal";
  // The toast has no space after the colon, unlike the log line of a refused password reset.
  EXPECT_TRUE(root->shown("LAN sharing failed:TOVIRAService rejected routing config (500)"))
      << lastLog();
  EXPECT_TRUE(state->_connected);

  // Two changes in a row: the second waits for the first, failed or not.
  runtime.refuseRouting.reset();
  base::Task<void> first = state->_setLanSharing(true);
  base::Task<void> second = state->_setLanSharing(false);
  base::runUntilComplete(second);
  // Only the second task was awaited, so a finished first one shows that the second did not
  // overtake it.
  EXPECT_TRUE(first.done());
  // Three in all: the refused change above, then on, then off, so indexes 1 and 2 belong to this
  // pair.
  ASSERT_EQ(runtime.reloads.size(), 3u);
  EXPECT_TRUE(runtime.reloads[1].lanSharing);
  EXPECT_FALSE(runtime.reloads[2].lanSharing);
  EXPECT_FALSE(state->_settings.lanSharing);
}

TEST_F(LanSharing, PasswordResetReachesARunningCoreAndAFailedOneKeepsTheOldPassword) {
  startShell();
  base::runUntilComplete(state->_setLanSharing(true));
  const std::string first = *storedPassword();
  // Disconnected: only the stored password changes.
  base::runUntilComplete(state->_rotateLanSharingPassword());
  const std::string second = *storedPassword();
  EXPECT_NE(second, first);
  EXPECT_TRUE(runtime.reloads.empty());

  connect();
  base::runUntilComplete(state->_rotateLanSharingPassword());
  const std::string third = *storedPassword();
  EXPECT_NE(third, second);
  // The reset made while disconnected recorded no reload, so this one comes from the reset on the
  // running core.
  ASSERT_EQ(runtime.reloads.size(), 1u);
  EXPECT_TRUE(runtime.reloads[0].lanSharing);

  // The core refuses the new password: the one it still serves is stored again.
  runtime.refuseRouting = "TOVIRAService rejected routing config (500)";
  base::runUntilComplete(state->_rotateLanSharingPassword());
  EXPECT_EQ(*storedPassword(), third);
  // The credentials object is asked too, since restoring the keyring alone could leave it
  // returning the refused password.
  EXPECT_EQ(base::runUntilComplete(credentials->ensureLoaded()), third);
  EXPECT_TRUE(logged("Error", "LAN sharing failed: TOVIRAService rejected routing config (500)"))
      << lastLog();
  // A failed reset is only logged, whereas a refused switch shows a toast.
  EXPECT_TRUE(root->toasts.empty());

  // The runtime had to be given up: the connection counts as lost.
  runtime.refuseRouting.reset();
  runtime.loseRouting = "LAN credential change could not close existing connections";
  base::runUntilComplete(state->_rotateLanSharingPassword());
  // Losing the runtime also rolls the password back, here to the third one again.
  EXPECT_EQ(*storedPassword(), third);
  EXPECT_FALSE(state->_connected);
  EXPECT_TRUE(logged("Error", "Routing runtime stopped: LAN credential change could not close "
                              "existing connections"))
      << lastLog();
}

} // namespace
