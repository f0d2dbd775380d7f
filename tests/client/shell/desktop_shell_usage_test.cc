// Usage while connected: the core's counters go into the offline outbox in the real keyring, and
// the outbox is delivered to the service stand-in, kept while the service is away or asks to
// wait, and delivered when it answers again. The runtime is scripted and the clock is moved by
// hand, so each 60 s maintenance pass is one step of the test.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/offline_cache.h"
#include "api/secure_value_store.h"
#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "client/api/api_test_support.h"
#include "client/api/guest_test_support.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "shell/desktop_shell_state.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

using namespace tovira;
using tovira::testing::InjectedFault;
using tovira::testing::RecordingView;
using tovira::testing::ScriptedRuntime;
using tovira::testing::StandInFault;
using tovira::testing::StandInJson;

namespace {

constexpr int kMixedPort = 24133;
constexpr const char* kUsageRoute = "/api/v1/client/usage/report";

class UsageReport : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a keyring; run through scripts/test";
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
    outbox = std::make_unique<OfflineUsageOutboxStore>(SecureValueStore(keyringPrefix));
  }

  void TearDown() override {
    if (state) {
      const OfflineAccessScope scope = state->_offlineScope();
      tovira::testing::retireController(state, *prefs, retired);
      if (scope.isValid())
        base::runUntilComplete(outbox->clear(scope));
    }
    Sandbox::TearDown();
  }

  void startShell() {
    DesktopShellInputs inputs = tovira::testing::shellInputs(root, &clock, prefs.get(), &runtime,
                                                             api.get(), &systemSettings);
    inputs.offlineUsageOutbox = outbox.get();
    state = std::make_unique<DesktopShellState>(std::move(inputs));
    signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn();
  }

  void signIn() {
    state->_auth = tovira::testing::signedInAuth(*account);
    state->_settings = state->_settings.copyWith({.mixedPort = kMixedPort, .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    state->_nodes = {tovira::testing::tokyoNode()};
    state->_selectedNodeId = "tokyo";
  }

  void connect() {
    base::runUntilComplete(state->_toggleConnection(root));
    ASSERT_TRUE(state->_connected) << lastLog();
  }

  // One maintenance pass: a minute on the clock, then until the pass has ended.
  void maintenancePass() {
    const std::size_t asked = standIn.requestsTo(kUsageRoute).size();
    clock.advance(DesktopShellState::kTrafficMaintenanceMs);
    ASSERT_TRUE(base::runLoopUntil(
        [&] {
          return !state->_trafficMaintenanceRunning && !state->_usageFlushRunning &&
                 standIn.requestsTo(kUsageRoute).size() > asked;
        },
        10000))
        << lastLog();
    base::drainLoop();
  }

  std::vector<OfflineUsageOutboxEntry> stored() {
    return base::runUntilComplete(outbox->load(state->_offlineScope()));
  }

  // The reports the service took: (upload, download) each.
  std::vector<std::pair<std::int64_t, std::int64_t>> reported() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> bytes;
    for (const StandInJson& report : standIn.usageReports())
      bytes.emplace_back(report.value("upload_bytes", -1LL), report.value("download_bytes", -1LL));
    return bytes;
  }

  bool logged(const std::string& level, const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(), [&](const RuntimeLogEntry& e) {
      return e.level == level && e.message == message;
    });
  }
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }

  tovira::testing::ManualClock clock;
  tovira::testing::ServiceStandIn standIn;
  std::shared_ptr<tovira::testing::StandInAccountRoutes> account =
      std::make_shared<tovira::testing::StandInAccountRoutes>();
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  std::string keyringPrefix = tovira::testing::uniqueKeyringPrefix();
  std::unique_ptr<OfflineUsageOutboxStore> outbox;
  ScriptedRuntime runtime;
  tovira::testing::RecordingSystemSettings systemSettings;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  tovira::testing::RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

using Bytes = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST_F(UsageReport, UsageIsKeptWhileTheServiceIsAwayOrAsksToWaitAndDeliveredWhenItAnswers) {
  startShell();
  connect();

  // A pass with the service up: the bytes since the connect go out at once.
  runtime.usage = {.uploadTotal = 100, .downloadTotal = 1000};
  maintenancePass();
  EXPECT_EQ(reported(), (Bytes{{100, 1000}}));
  EXPECT_TRUE(stored().empty());

  // The service is away, then asks the client to wait: the report stays, sealed, with its id.
  struct Refusal {
    const char* name;
    InjectedFault fault;
  };
  const Refusal refusals[] = {
      {"unreachable (503)", {.kind = StandInFault::status, .status = 503}},
      {"too many requests (429)", {.kind = StandInFault::status, .status = 429}},
  };
  std::int64_t upload = 100;
  std::optional<std::string> keptId;
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    upload += 50;
    runtime.usage = {.uploadTotal = upload, .downloadTotal = 1000};
    standIn.failNext(kUsageRoute, refusal.fault);
    maintenancePass();
    EXPECT_EQ(reported(), (Bytes{{100, 1000}}));
    // Each pass seals what it counted: the refused passes leave one sealed entry each, the
    // oldest first.
    const auto entries = stored();
    ASSERT_EQ(entries.size(), keptId ? 2u : 1u);
    EXPECT_TRUE(entries[0].sealed && entries.back().sealed);
    EXPECT_EQ(entries[0].nodeName, "Tokyo");
    if (keptId) {
      EXPECT_EQ(entries[0].id, *keptId);
    }
    keptId = entries[0].id;
    EXPECT_FALSE(std::any_of(state->_logs.begin(), state->_logs.end(), [](const auto& e) {
      return e.message.starts_with("Usage report rejected");
    })) << lastLog();
  }

  // The service answers again: what was kept goes out under its id, then the newest bytes.
  runtime.usage = {.uploadTotal = upload + 25, .downloadTotal = 1000};
  maintenancePass();
  EXPECT_TRUE(stored().empty());
  ASSERT_GE(standIn.usageReports().size(), 2u);
  EXPECT_EQ(standIn.usageReports()[1].value("nonce", ""), *keptId);
  std::int64_t deliveredUpload = 0;
  for (const auto& [up, down] : reported())
    deliveredUpload += up;
  EXPECT_EQ(deliveredUpload, upload + 25);

  // Disconnecting counts the last bytes before the core stops and sends them once the desktop
  // has its proxy back.
  runtime.usage = {.uploadTotal = upload + 25, .downloadTotal = 1500};
  base::runUntilComplete(state->_toggleConnection(root));
  ASSERT_FALSE(state->_connected);
  EXPECT_EQ(reported().back(), (std::pair<std::int64_t, std::int64_t>{0, 500}));
  EXPECT_TRUE(stored().empty());
}

TEST_F(UsageReport, ARefusedReportIsDroppedAndLoggedAndTheNextOneStillGoes) {
  startShell();
  connect();
  // Two nodes' worth of sealed entries, the first of which the service refuses outright.
  const OfflineAccessScope scope = state->_offlineScope();
  for (const char* node : {"Tokyo", "Osaka"})
    base::runUntilComplete(outbox->accumulate({.downloadBytes = 10,
                                               .nodeName = node,
                                               .recordedAt = base::DateTime::nowUtc(),
                                               .scope = scope,
                                               .uploadBytes = 1}));
  base::runUntilComplete(outbox->sealPending(scope));
  standIn.failNext(kUsageRoute, {.kind = StandInFault::status, .status = 400});
  const std::size_t profileReads = standIn.requestsTo("/api/v1/me/profile").size();

  base::runUntilComplete(state->_flushUsageReport());

  EXPECT_TRUE(stored().empty());
  ASSERT_EQ(standIn.usageReports().size(), 1u);
  EXPECT_EQ(standIn.usageReports()[0].value("node_name", ""), "Osaka");
  EXPECT_TRUE(std::any_of(state->_logs.begin(), state->_logs.end(), [](const RuntimeLogEntry& e) {
    return e.level == "Error" && e.message.starts_with("Usage report rejected: ");
  })) << lastLog();
  base::runLoopUntil([&] { return standIn.requestsTo("/api/v1/me/profile").size() > profileReads; },
                     5000);
  EXPECT_EQ(standIn.requestsTo("/api/v1/me/profile").size(), profileReads + 1);
}

TEST_F(UsageReport, ACollectionCountsOnlyWhatTheOutboxDidNotHaveAndANewCoreFromZero) {
  startShell();
  connect();
  const OfflineAccessScope scope = state->_offlineScope();
  auto total = [&] {
    std::int64_t down = 0;
    const std::vector<OfflineUsageOutboxEntry> entries =
        base::runUntilComplete(outbox->load(scope));
    for (const auto& entry : entries)
      down += entry.downloadBytes;
    return down;
  };

  runtime.usage = {.uploadTotal = 0, .downloadTotal = 700};
  base::runUntilComplete(state->_collectUsageCounters());
  runtime.usage = {.uploadTotal = 0, .downloadTotal = 1000};
  base::runUntilComplete(state->_collectUsageCounters());
  EXPECT_EQ(total(), 1000);

  // The core counted from zero again (it restarted): the whole new reading is new traffic.
  runtime.usage = {.uploadTotal = 0, .downloadTotal = 40};
  base::runUntilComplete(state->_collectUsageCounters());
  EXPECT_EQ(total(), 1040);

  // A reading that fails moves nothing: its bytes are counted by the next one.
  runtime.usageFailure = "TOVIRAService request timed out";
  runtime.usage = {.uploadTotal = 0, .downloadTotal = 90};
  base::runUntilComplete(state->_collectUsageCounters());
  EXPECT_TRUE(
      logged("Warning", "Usage collection deferred: Bad state: TOVIRAService request timed out"))
      << lastLog();
  EXPECT_EQ(total(), 1040);
  runtime.usageFailure.reset();
  base::runUntilComplete(state->_collectUsageCounters());
  EXPECT_EQ(total(), 1090);

  // Without a selected node nothing is counted and the reading stays where it was.
  state->_selectedNodeId.reset();
  state->_nodes.clear();
  runtime.usage = {.uploadTotal = 0, .downloadTotal = 200};
  base::runUntilComplete(state->_collectUsageCounters());
  EXPECT_EQ(total(), 1090);
}

} // namespace
