// Latency test runs of the controller: the start-up retest that chooses the fastest node, the
// user's retests with their cache reuse and cooldown, cancel, and measurement through the core
// while connected. The probe answers what the test scripts (and may hold its answers); time is a
// manual clock; the account, nodes and manifest come from the service stand-in.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "nodes/node_latency_cache_storage.h"
#include "nodes/node_latency_probe.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"

using namespace tovira;
using tovira::testing::RecordingView;
using tovira::testing::StandInJson;

namespace {

// Runs the controller's latency tests against scripted answers and follows each result into the
// node list, the log and the stored cache. The fixture signs in before start-up, so the first node
// load sets off a first run, which most tests let finish before they act. The number of probe
// calls tells a real measurement from a reused one. Since the manual clock moves only when a test
// advances it, results stay fresh, and a test that needs new measurements removes the cache entry
// first. Holding the probe freezes a run halfway, for choices and cancels made in the middle of
// it.
constexpr int kMixedPort = 24131;

// Latency by host; while `hold` is set each answer waits until the test gives it.
class ScriptedProbe : public NodeLatencyProbe {
public:
  // Each call is recorded before it is answered, so held calls count too. The port and the time
  // limit are ignored. A host that is not in latencies gets the same empty answer as one mapped to
  // nullopt, which the controller takes as a failed measurement.
  base::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t,
                                                  std::chrono::milliseconds) const override {
    calls.push_back(host);
    if (hold) {
      // A later held call for the same host replaces the earlier completion, so a host can be held
      // again in another run once its first answer was given.
      pending[host] = base::Completion<std::optional<std::int64_t>>();
      return pending[host].task();
    }
    const auto found = latencies.find(host);
    return base::completedTask(found == latencies.end() ? std::optional<std::int64_t>()
                                                        : found->second);
  }
  // The host must have been asked while hold was set, otherwise at() throws. This works after hold
  // is cleared as well, because pending keeps its entries.
  void answer(const std::string& host, std::optional<std::int64_t> latency) const {
    pending.at(host).complete(latency);
  }

  std::map<std::string, std::optional<std::int64_t>> latencies;
  bool hold = false;
  // These two are mutable because measure is const in the probe interface yet has to record what
  // it was asked.
  mutable std::vector<std::string> calls;
  mutable std::map<std::string, base::Completion<std::optional<std::int64_t>>> pending;
};

// The server name is built from the id, so node a is measured at a.example.net, which is the key
// the probe's latencies use.
StandInJson manifestNode(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"type", "ss"},
          {"server", id + ".example.net"},
          {"port", 8388},
          {"cipher", "aes-128-gcm"},
          {"password", "node-secret"}};
}

// Fixture with three nodes that the node list and the manifest describe with the same endpoints,
// so a measurement looks up the same host whichever of the two supplies it.
class LatencyTests : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    manifest = {
        {"version", 3},
        {"defaults", {{"mixedPort", kMixedPort}, {"mode", "rule"}, {"logLevel", "info"}}},
        {"nodes", StandInJson::array({manifestNode("a", "Amsterdam"), manifestNode("b", "Berlin"),
                                      manifestNode("c", "Copenhagen")})},
        {"proxyGroups",
         {{{"name", "Auto"},
           {"type", "select"},
           {"proxies", {"Amsterdam", "Berlin", "Copenhagen"}}}}},
        {"subscription",
         {{"status", "active"},
          {"expiresAt", expiresAt},
          {"trafficMode", "unlimited"},
          {"trafficLimitBytes", nullptr}}}};
    world.service.setManifest(manifest);
    std::vector<StandInJson> nodes;
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"a", "Amsterdam"}, {"b", "Berlin"}, {"c", "Copenhagen"}})
      nodes.push_back(
          {{"id", id}, {"name", name}, {"status", "online"}, {"server", id + ".example.net:8388"}});
    world.service.setNodes(nodes, 100, tovira::testing::PaginationStyle::none);
    api = std::make_unique<TOVIRAApi>(tovira::testing::standInApiOptions(world.service, &clock));
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    authStorage = std::make_unique<PersistedAuthStorage>(*prefs, secrets);
    // The values differ clearly and the fastest is neither the first nor the last node, so picking
    // Berlin at 30 ms cannot come from list order.
    probe.latencies = {{"a.example.net", 80}, {"b.example.net", 30}, {"c.example.net", 50}};
  }

  void TearDown() override {
    // The controller goes first, while the prefs, api and probe it points to still exist.
    if (state)
      tovira::testing::retireController(state, *prefs, retired);
    Sandbox::TearDown();
  }

  // Signed in before start-up, so the first node load (and the retest after it) is the one
  // of this account. `selected` is the stored choice, if any.
  void startShell(std::optional<std::string> selected = std::nullopt) {
    if (selected) {
      ASSERT_TRUE(
          base::runUntilComplete(prefs->setString(DesktopShellState::kSelectedNodeKey, *selected)));
    }
    DesktopShellInputs inputs = tovira::testing::shellInputs(root, &clock, prefs.get(), &runtime,
                                                             api.get(), &systemSettings);
    inputs.authStorage = authStorage.get();
    inputs.latencyProbe = &probe;
    state = std::make_unique<DesktopShellState>(std::move(inputs));
    state->_auth = tovira::testing::signedInAuth(*world.account);
    // With autoConnect off the start-up run measures through the probe; once connected, nodes are
    // measured through the core instead.
    state->_settings = state->_settings.copyWith({.mixedPort = kMixedPort, .autoConnect = false});
    state->_selectedNodeId = selected;
    state->startUp();
    ASSERT_TRUE(base::runLoopUntil([&] { return !state->_loadingNodes; }, 10000));
  }

  // Above 0 is a latency in milliseconds, 0 an untested node, -1 a failure with no earlier latency
  // to keep, and -2 a cancelled test. An unknown id also gives 0, so a check for 0 does not prove
  // that the node exists.
  std::int64_t latencyOf(const std::string& id) const {
    for (const auto& node : state->_nodes)
      if (node.id == id)
        return node.latencyMs;
    return 0;
  }
  // Matches the start of the message, because the summary line ends with an elapsed time that
  // differs from run to run.
  int loggedCount(const std::string& prefix) const {
    return static_cast<int>(
        std::count_if(state->_logs.begin(), state->_logs.end(),
                      [&](const RuntimeLogEntry& e) { return e.message.rfind(prefix, 0) == 0; }));
  }
  bool logged(const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(),
                       [&](const RuntimeLogEntry& e) { return e.message == message; });
  }
  // The start-up run has logged its summary and ended.
  void waitForFirstRun() {
    // The count must be exactly 1, so this fits only the first run of a test; later runs need a
    // wait of their own.
    waitFor([&] {
      return loggedCount("Node latency test completed") == 1 && !state->_nodeLatencyTesting();
    });
    // Cache writes are chained and may still be under way when the run ends. Without this wait a
    // late write could bring back an entry the test has just removed.
    base::runUntilComplete(state->_latencyCacheWriteTail);
  }
  static void waitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(base::runLoopUntil(done, 10000));
  }
  // Flushes and then opens the file through a second Prefs, so the answer is what is on disk and
  // not what the controller's own object holds in memory.
  std::optional<std::string> stored(const std::string& key) {
    prefs->flush();
    return base::Prefs(configHome() / "tovira" / "preferences.json").getString(key);
  }
  // The drained write chain's view of the cache.
  std::vector<NodeLatencyCacheEntry> cache() {
    base::runUntilComplete(state->_latencyCacheWriteTail);
    return NodeLatencyCacheStorage::load(*prefs, state->_latencyCacheScope());
  }

  // The controller is handed raw pointers to the clock, api, prefs, runtime, auth storage and
  // probe. Members are destroyed in reverse order, so state stays last to go before them.
  tovira::testing::ManualClock clock;
  tovira::testing::StandInWorld world;
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  tovira::testing::MemoryAuthSecrets secrets;
  std::unique_ptr<PersistedAuthStorage> authStorage;
  tovira::testing::ScriptedRuntime runtime;
  tovira::testing::RecordingSystemSettings systemSettings;
  ScriptedProbe probe;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  tovira::testing::RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(LatencyTests, StartUpWithoutAChoiceMeasuresEveryNodeAndSelectsTheFastest) {
  startShell();
  waitFor([&] { return logged("Automatically selected fastest node: Berlin (30ms)"); });
  // The log line alone does not show that the choice is complete, so the pending flag is awaited
  // before the stored preference is read.
  waitFor([&] { return !state->_automaticNodeChoicePending; });
  EXPECT_EQ(state->_selectedNodeId, "b");
  EXPECT_EQ(stored(DesktopShellState::kSelectedNodeKey), "b");
  std::vector<std::string> probed = probe.calls;
  // The nodes are tested concurrently, so the order of the calls is not part of what is checked.
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"a.example.net", "b.example.net", "c.example.net"}));
  EXPECT_EQ(latencyOf("a"), 80);
  EXPECT_EQ(latencyOf("c"), 50);
  EXPECT_EQ(loggedCount("Node latency test completed: total=3, concurrency=10, success=3, "
                        "timeout=0, failed=0, cancelled=0, elapsed="),
            1);
  EXPECT_EQ(cache().size(), 3u);

  // Once per sign-in: a later load measures nothing again.
  base::runUntilComplete(state->_loadNodes());
  // Gives a run that was wrongly started the chance to reach the probe before the calls are
  // counted.
  base::drainLoop();
  EXPECT_EQ(probe.calls.size(), 3u);
}

TEST_F(LatencyTests, AUserChoiceDuringTheStartUpTestWinsOverTheFastest) {
  probe.hold = true;
  startShell();
  waitFor([&] { return probe.calls.size() == 3; });
  // Picks Copenhagen at 50 ms while all three answers are held. Berlin still turns out fastest at
  // 30 ms, so only the user's choice can keep it from being selected.
  base::runUntilComplete(state->_selectNode(root, state->_nodes[2]));
  ASSERT_EQ(state->_selectedNodeId, "c");
  for (const auto& [host, latency] : probe.latencies)
    probe.answer(host, latency);
  waitForFirstRun();
  // The checks below look for something that must not happen, so whatever is still queued has to
  // run first.
  base::drainLoop();
  EXPECT_FALSE(logged("Automatically selected fastest node: Berlin (30ms)"));
  EXPECT_EQ(state->_selectedNodeId, "c");
  EXPECT_EQ(stored(DesktopShellState::kSelectedNodeKey), "c");
}

TEST_F(LatencyTests, ARetestReusesFreshMeasurementsAndShowsItsCooldown) {
  startShell("a");
  waitForFirstRun();
  EXPECT_EQ(state->_latencyTestRunId, "node-latency-1");
  // The clock has not moved since the run ended, so the full ten seconds are left.
  EXPECT_EQ(state->_nodeLatencyCooldownSeconds(), 10);
  EXPECT_FALSE(state->_nodeLatencyTesting());

  // Within ten seconds every node's measurement is reused, shown within 10 ms of it: no probe,
  // no run, no line.
  base::runUntilComplete(state->_retestNodeLatencies());
  EXPECT_EQ(probe.calls.size(), 3u);
  EXPECT_EQ(state->_latencyTestRunCount, 1);
  EXPECT_EQ(loggedCount("Node latency test completed"), 1);
  EXPECT_NEAR(latencyOf("b"), 30, 10);

  // The cooldown counts down by the second and ends.
  clock.advance(4000);
  // Four of the ten seconds have passed, which leaves 6; the next 6000 ms bring it to 0 and clear
  // the end time.
  EXPECT_EQ(state->_nodeLatencyCooldownSeconds(), 6);
  clock.advance(6000);
  EXPECT_EQ(state->_nodeLatencyCooldownSeconds(), 0);
  EXPECT_FALSE(state->_latencyCooldownUntil.has_value());

  // A node that fails at the endpoint where it showed a latency keeps it, and the cache says
  // failed with that latency.
  ASSERT_TRUE(base::runUntilComplete(
      prefs->remove(NodeLatencyCacheStorage::keyForScope(state->_latencyCacheScope()))));
  // Read from the node instead of assumed to be 80, because a reused measurement may be shown a
  // few milliseconds off.
  const std::int64_t shown = latencyOf("a");
  ASSERT_GT(shown, 0);
  probe.latencies["a.example.net"] = std::nullopt;
  base::runUntilComplete(state->_retestSingleNodeLatency("a"));
  EXPECT_EQ(probe.calls.size(), 4u);
  EXPECT_EQ(state->_latencyTestRunId, "node-latency-2");
  EXPECT_EQ(state->_nodeLatencyCooldownSeconds(), 10);
  EXPECT_EQ(latencyOf("a"), shown);
  const auto entries = cache();
  // The cache was emptied above and only node a was measured since, hence a single entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, NodeLatencyTestStatus::failed);
  EXPECT_EQ(entries[0].latencyMs, shown);

  // A fresh failure is reused as it is, unless failures are to be measured again.
  base::runUntilComplete(state->_retestSingleNodeLatency("a"));
  // Still four calls: the failure just recorded is fresh, so it is reused like a success would be.
  EXPECT_EQ(probe.calls.size(), 4u);
  // The true asks for failures to be measured again. The clock has not moved since the second run,
  // so its cooldown still stands and does not hold this call back.
  base::runUntilComplete(state->_retestNodeLatencySet(std::set<std::string>{"a"}, true));
  EXPECT_EQ(probe.calls.size(), 5u);
}

TEST_F(LatencyTests, CancelStopsTheRunAndShowsTheUntestedNodesAsCancelled) {
  probe.hold = true;
  startShell("a");
  waitFor([&] { return probe.calls.size() == 3; });
  EXPECT_TRUE(state->_nodeLatencyTesting());
  EXPECT_EQ(state->_latencyTestTotal, 3);
  probe.answer("a.example.net", 70);
  // One of three nodes has answered, which leaves two in testing and a completed count of 1.
  waitFor([&] { return state->_latencyTestingNodeIds.size() == 2; });
  EXPECT_EQ(state->_latencyTestCompleted, 1);
  EXPECT_EQ(latencyOf("a"), 70);

  // One test at a time: a second request is dropped.
  base::runUntilComplete(state->_retestNodeLatencies());
  EXPECT_EQ(probe.calls.size(), 3u);

  state->_cancelNodeLatencyTest();
  EXPECT_FALSE(state->_nodeLatencyTesting());
  EXPECT_EQ(latencyOf("a"), 70);
  EXPECT_EQ(latencyOf("b"), -2);
  EXPECT_EQ(latencyOf("c"), -2);
  // Cancelled nodes count as completed: one measured and two cancelled make 3.
  EXPECT_EQ(state->_latencyTestCompleted, 3);
  EXPECT_TRUE(logged("Node latency test cancelled"));

  // What the cancelled run still hears changes nothing.
  probe.answer("b.example.net", 30);
  probe.answer("c.example.net", 50);
  // Both answers are delivered before the checks, which show that b keeps -2 and that a cancelled
  // run logs no summary.
  base::drainLoop();
  EXPECT_EQ(latencyOf("b"), -2);
  EXPECT_EQ(loggedCount("Node latency test completed"), 0);

  // A new test runs.
  probe.hold = false;
  base::runUntilComplete(state->_retestSingleNodeLatency("b"));
  EXPECT_EQ(latencyOf("b"), 30);
  EXPECT_EQ(loggedCount("Node latency test completed: total=1,"), 1);

  // A subscription that blocks use ends a running test too.
  probe.hold = true;
  // The task is kept and not awaited here, because the held probe would leave it waiting for an
  // answer.
  base::Task<void> running = state->_retestSingleNodeLatency("c");
  waitFor([&] { return state->_latencyTestingNodeIds.size() == 1; });
  base::runUntilComplete(state->_stopRuntimeForSubscriptionBlock());
  EXPECT_FALSE(state->_nodeLatencyTesting());
  // One line from the user's cancel above and one from the subscription block.
  EXPECT_EQ(loggedCount("Node latency test cancelled"), 2);
  probe.answer("c.example.net", 50);
  base::runUntilComplete(running);
  // The 50 ms arrived after the run had ended, so the node stays cancelled.
  EXPECT_EQ(latencyOf("c"), -2);
}

TEST_F(LatencyTests, ANewSignInMeasuresTheNodesOnceMore) {
  startShell("a");
  waitForFirstRun();
  // Without this the second sign-in could reuse the first run's measurements, as the clock has not
  // moved since.
  ASSERT_TRUE(base::runUntilComplete(
      prefs->remove(NodeLatencyCacheStorage::keyForScope(state->_latencyCacheScope()))));
  // Signed out and in again: the new sign-in's first node load measures its nodes.
  base::runUntilComplete(state->_logout(false));
  ASSERT_FALSE(state->_auth.signedIn);
  base::runUntilComplete(
      state->_login(tovira::testing::kAccountEmail, tovira::testing::kAccountPassword, ""));
  waitFor([&] {
    return loggedCount("Node latency test completed") == 2 && !state->_nodeLatencyTesting();
  });
  // Three calls from the start-up run and three from the new sign-in.
  EXPECT_EQ(probe.calls.size(), 6u);
}

TEST_F(LatencyTests, WhileConnectedNodesAreMeasuredThroughTheCore) {
  startShell("a");
  waitForFirstRun();
  base::runUntilComplete(state->_toggleConnection(root));
  ASSERT_TRUE(state->_connected);
  ASSERT_TRUE(base::runUntilComplete(
      prefs->remove(NodeLatencyCacheStorage::keyForScope(state->_latencyCacheScope()))));
  base::runUntilComplete(state->_retestNodeLatencies());
  // The count stays at the three calls of the start-up run, so the retest went past the probe. The
  // 42 below is none of its values (80, 30, 50) and can only come from the scripted runtime.
  EXPECT_EQ(probe.calls.size(), 3u);
  for (const char* id : {"a", "b", "c"})
    EXPECT_EQ(latencyOf(id), 42) << id;
}

TEST_F(LatencyTests, ANodeWithoutItsOwnEndpointTakesTheManifestsOrFails) {
  startShell("a");
  waitForFirstRun();
  ASSERT_TRUE(base::runUntilComplete(
      prefs->remove(NodeLatencyCacheStorage::keyForScope(state->_latencyCacheScope()))));
  NodeInfo listedOnly;
  listedOnly.id = "c";
  listedOnly.name = "Copenhagen";
  NodeInfo unknown;
  unknown.id = "x";
  unknown.name = "Nowhere";
  // Replacing the list also drops the latencies shown so far. Node c has no endpoint but its id
  // and name are in the manifest; x is in neither, so there is nowhere to measure it.
  state->_nodes = {listedOnly, unknown};

  base::runUntilComplete(state->_retestNodeLatencies());
  // The last call is for c, so x failed without a question to the probe after it.
  EXPECT_EQ(probe.calls.back(), "c.example.net");
  EXPECT_EQ(latencyOf("c"), 50);
  // The endpoint it was measured at stays with it.
  EXPECT_EQ(state->_nodes[0].server, "c.example.net");
  EXPECT_EQ(state->_nodes[0].port, 8388);
  // x has no earlier latency to keep, so its failure shows as -1.
  EXPECT_EQ(latencyOf("x"), -1);
  EXPECT_EQ(loggedCount("Node latency test completed: total=2, concurrency=10, success=1, "
                        "timeout=0, failed=1, cancelled=0, elapsed="),
            1);
  // Only the end is compared, since the elapsed time stands before the list of failures, which
  // gives each node's name and the reason.
  EXPECT_TRUE(std::any_of(state->_logs.begin(), state->_logs.end(), [](const RuntimeLogEntry& e) {
    return e.message.ends_with(" failures=Nowhere: node endpoint invalid");
  }));
}

TEST_F(LatencyTests, TheOverviewRetestNeedsNodesToTest) {
  startShell("a");
  waitForFirstRun();
  // The account has no private nodes, so this card mode leaves the overview nothing to test, and
  // the user is told so.
  state->_homeNodeCardMode = HomeNodeCardMode::privateNodes;
  base::runUntilComplete(state->_retestHomeNodeLatencies(root));
  EXPECT_TRUE(root->shown("No testable nodes"));

  state->_goNodesAndRetest();
  // The nodes page opens although no run is under way afterwards.
  EXPECT_EQ(state->_pageIndex, 1);
  EXPECT_FALSE(state->_nodeLatencyTesting());
}

} // namespace
