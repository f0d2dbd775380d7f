// The signed-in account's routing rules: fetched at activation, kept in step by the 5-minute
// revision check, carried into the running core (a runtime the test scripts), kept per account
// in the preferences for when the service cannot be reached, and left as they were when the
// core refuses new ones or the account changes during a wait. The service is the stand-in; the
// controller reaches it with a real API client.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "stores/routing_rules_cache.h"

namespace tovira {
namespace {

using tovira::testing::InjectedFault;
using tovira::testing::kAccountEmail;
using tovira::testing::StandInFault;
using tovira::testing::StandInJson;

constexpr const char* kRoutingRoute = "/api/v1/me/routing-rules";
constexpr const char* kRevisionRoute = "/api/v1/me/routing-rules/revision";
constexpr int kMixedPort = 24131;

// A scripted runtime whose core can refuse a new routing configuration, as the real core
// refuses a file it cannot load, or give up the runtime while trying.
class RoutingRuntime : public tovira::testing::ScriptedRuntime {
public:
  base::Task<void> applyRoutingSnapshot(RuntimeStartOptions options) override {
    reloads.push_back(options);
    if (unhealthy)
      return base::failedTask<void>(RoutingRuntimeUnhealthyException(*unhealthy));
    if (refuse)
      return base::failedTask<void>(base::StateError(*refuse));
    return base::completedTask();
  }
  std::optional<std::string> refuse;
  std::optional<std::string> unhealthy;
};

std::vector<std::string> domainsOf(const AccountRoutingSnapshot& snapshot) {
  std::vector<std::string> domains;
  for (const auto& rule : snapshot.rules)
    domains.push_back(rule.domain + " " + rule.action.apiValue());
  return domains;
}

class AccountRouting : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    authStorage = std::make_unique<PersistedAuthStorage>(*prefs, secrets);
    api = std::make_unique<TOVIRAApi>(tovira::testing::standInApiOptions(world.service, &clock));
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    manifest = tovira::testing::tokyoManifest(kMixedPort, expiresAt);
    world.service.setManifest(manifest);
    world.service.setNodes({tovira::testing::tokyoListing()}, 100,
                           tovira::testing::PaginationStyle::none);
    // The account's rules as another device left them.
    world.service.addRoutingRule("example.com", "DIRECT");
  }

  void TearDown() override {
    retireShell();
    Sandbox::TearDown();
  }

  void retireShell() {
    if (state)
      tovira::testing::retireController(state, *prefs, retired);
  }

  // A started controller, signed in with the stand-in's account and its one node; nothing of
  // routing has run yet.
  void startShell() {
    retireShell();
    runtime = RoutingRuntime();
    DesktopShellInputs inputs = tovira::testing::shellInputs(root, &clock, prefs.get(), &runtime,
                                                             api.get(), &systemSettings);
    inputs.authStorage = authStorage.get();
    // As the application's root: one cache per run of the controller, over its preferences.
    routingCaches.push_back(std::make_unique<RoutingRulesCache>(*prefs));
    inputs.routingRules = routingCaches.back().get();
    state = std::make_unique<DesktopShellState>(std::move(inputs));
    signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn();
  }

  void signIn() {
    state->_auth = tovira::testing::signedInAuth(*world.account);
    state->_settings = state->_settings.copyWith({.mixedPort = kMixedPort, .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    state->_nodes = {tovira::testing::tokyoNode()};
    state->_selectedNodeId = "tokyo";
  }

  // As a sign-in or a token renewal starts it, then until its first sync has ended.
  void activate() {
    state->_activateRouting(" Alice@Example.com ");
    ASSERT_TRUE(state->_routingActivation);
    base::runUntilComplete(*state->_routingActivation);
  }

  void connect() {
    base::runUntilComplete(state->_toggleConnection(root));
    ASSERT_TRUE(state->_connected) << lastLog();
  }

  // One timer period of the routing re-sync, then until the sync it started has ended.
  void tick() {
    clock.advance(DesktopShellState::kRoutingSyncMs);
    if (state->_routingSync)
      base::runUntilComplete(*state->_routingSync);
  }

  // The account's copy in the preferences.
  std::optional<AccountRoutingSnapshot> storedCopy() const {
    return detail::readStoredRoutingSnapshot(
        prefs->getString(RoutingRulesCache::keyForEmail(kAccountEmail)));
  }

  bool logged(const std::string& message) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(),
                       [&](const RuntimeLogEntry& e) { return e.message == message; });
  }
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }
  std::size_t requestsTo(const std::string& route) const {
    return world.service.requestsTo(route).size();
  }

  tovira::testing::ManualClock clock;
  tovira::testing::StandInWorld world;
  tovira::testing::MemoryAuthSecrets secrets;
  tovira::testing::RecordingSystemSettings systemSettings;
  StandInJson manifest;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<PersistedAuthStorage> authStorage;
  std::unique_ptr<TOVIRAApi> api;
  RoutingRuntime runtime;
  std::shared_ptr<tovira::testing::RecordingView> root =
      std::make_shared<tovira::testing::RecordingView>();
  // Each outlives the controller it was handed to.
  std::vector<std::unique_ptr<RoutingRulesCache>> routingCaches;
  tovira::testing::RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(AccountRouting, TheAccountsRulesStartTheCoreAndEveryLaterChangeReachesIt) {
  startShell();
  // A connect in rule mode activates the account's routing and starts the core with it.
  connect();
  ASSERT_EQ(runtime.starts.size(), 1u);
  EXPECT_EQ(runtime.starts[0].rules.revision, 2);
  EXPECT_EQ(domainsOf(runtime.starts[0].rules), std::vector<std::string>{"example.com DIRECT"});
  EXPECT_EQ(state->_routingStatus, "synced");
  EXPECT_EQ(state->_routingSnapshot, state->_accountRoutingSnapshot);
  ASSERT_TRUE(storedCopy());
  EXPECT_EQ(storedCopy()->revision, 2);
  EXPECT_TRUE(runtime.reloads.empty());

  // Another device adds a rule: the next re-sync, 5 minutes on, reconfigures the running core.
  world.service.addRoutingRule("video.example.net", "PROXY");
  clock.advance(DesktopShellState::kRoutingSyncMs - 1);
  EXPECT_EQ(requestsTo(kRevisionRoute), 1u);
  tick();
  ASSERT_EQ(runtime.reloads.size(), 1u) << lastLog();
  const RuntimeStartOptions& reload = runtime.reloads[0];
  EXPECT_EQ(reload.rules.revision, 3);
  EXPECT_EQ(domainsOf(reload.rules),
            (std::vector<std::string>{"example.com DIRECT", "video.example.net PROXY"}));
  EXPECT_EQ(reload.node.name, "Tokyo");
  EXPECT_EQ(reload.mode, ProxyMode::rule);
  EXPECT_EQ(reload.mixedPort, kMixedPort);
  EXPECT_FALSE(reload.tunEnabled);
  EXPECT_EQ(state->_routingSnapshot.revision, 3);
  EXPECT_EQ(state->_appliedRoutingSnapshot.revision, 3);
  EXPECT_EQ(state->_routingStatus, "synced");
  EXPECT_EQ(storedCopy()->revision, 3);

  // Nothing changed: the revision check alone, no fetch and no reconfiguration.
  const std::size_t fetches = requestsTo(kRoutingRoute) - requestsTo(kRevisionRoute);
  tick();
  EXPECT_EQ(requestsTo(kRoutingRoute) - requestsTo(kRevisionRoute), fetches);
  EXPECT_EQ(runtime.reloads.size(), 1u);
  EXPECT_EQ(state->_routingStatus, "synced");

  // A token renewal activates again: the same revision is accepted once more and the core is
  // reconfigured once.
  activate();
  EXPECT_EQ(runtime.reloads.size(), 2u);
  EXPECT_EQ(state->_routingSnapshot.revision, 3);
  EXPECT_EQ(state->_routingStatus, "synced");

  // In global mode an accepted snapshot is saved and shown; the core gets it at its next start
  // or mode change.
  state->_proxyMode = ProxyMode::global;
  world.service.addRoutingRule("mail.example.org", "DIRECT");
  tick();
  EXPECT_EQ(runtime.reloads.size(), 2u);
  EXPECT_EQ(state->_routingSnapshot.revision, 4);
  EXPECT_EQ(storedCopy()->revision, 4);
  EXPECT_EQ(state->_routingStatus, "synced");
  EXPECT_TRUE(root->toasts.empty());
}

TEST_F(AccountRouting, WithoutTheServiceTheAccountsLocalCopyIsUsed) {
  // An earlier run kept the account's rules.
  startShell();
  activate();
  ASSERT_EQ(state->_routingStatus, "synced");
  ASSERT_TRUE(storedCopy());
  const AccountRoutingSnapshot kept = *storedCopy();

  struct Case {
    const char* name;
    bool withCopy;
    const char* status;
  };
  for (const Case c : {Case{"with the account's copy", true, "stale-cache"},
                       Case{"without a copy", false, "offline-cache"}}) {
    SCOPED_TRACE(c.name);
    if (!c.withCopy) {
      base::Task<bool> removed = prefs->remove(RoutingRulesCache::keyForEmail(kAccountEmail));
      ASSERT_TRUE(base::runUntilComplete(removed));
    }
    startShell();
    // The service cannot be reached for routing; the rest of it answers.
    world.service.failNext(kRoutingRoute, {.kind = StandInFault::status, .status = 503}, 1000);
    // While the service is asked, the copy is already shown.
    state->_activateRouting(kAccountEmail);
    EXPECT_EQ(state->_routingStatus, "syncing");
    EXPECT_EQ(state->_routingSnapshot, c.withCopy ? kept : AccountRoutingSnapshot{});
    base::runUntilComplete(*state->_routingActivation);
    EXPECT_EQ(state->_routingStatus, c.status);
    EXPECT_TRUE(logged("Routing rules sync failed: Service unavailable")) << lastLog();

    // A connect goes ahead with the copy in effect.
    connect();
    ASSERT_EQ(runtime.starts.size(), 1u);
    EXPECT_EQ(runtime.starts[0].rules, c.withCopy ? kept : AccountRoutingSnapshot{});
    EXPECT_EQ(state->_routingStatus, c.status);
    EXPECT_TRUE(runtime.reloads.empty());
    EXPECT_TRUE(root->toasts.empty());
    // Nothing is written over the copy while the service is away.
    EXPECT_EQ(storedCopy(), c.withCopy ? std::optional(kept) : std::nullopt);
  }
}

TEST_F(AccountRouting, RevisionsDecideWhichSnapshotIsInEffect) {
  world.service.setRoutingRevision(5);
  startShell();
  activate();
  ASSERT_EQ(state->_accountRoutingSnapshot.revision, 5);

  // A reply older than the accepted snapshot (one overtaken by a change) is ignored: nothing
  // changes and the sync does not report the rules in step.
  world.service.setRoutingRevision(4);
  base::runUntilComplete(state->_syncRouting(true));
  EXPECT_EQ(state->_routingSnapshot.revision, 5);
  EXPECT_EQ(state->_accountRoutingSnapshot.revision, 5);
  EXPECT_EQ(storedCopy()->revision, 5);
  EXPECT_EQ(state->_routingStatus, "syncing");

  // A revision check that says "not changed" but names another revision than the one in
  // effect still fetches.
  world.service.setRoutingRevision(7);
  world.service.setRawReply(
      "GET", kRevisionRoute, 200,
      tovira::testing::ServiceStandIn::okBody({{"revision", 7}, {"changed", false}}));
  const std::size_t before = requestsTo(kRoutingRoute);
  base::runUntilComplete(state->_syncRouting());
  EXPECT_EQ(requestsTo(kRoutingRoute), before + 2);
  EXPECT_EQ(state->_routingSnapshot.revision, 7);
  EXPECT_EQ(state->_routingStatus, "synced");
}

TEST_F(AccountRouting, ACoreThatRefusesNewRulesKeepsThePreviousOnesInEffect) {
  startShell();
  connect();
  const AccountRoutingSnapshot previous = state->_routingSnapshot;
  ASSERT_EQ(previous.revision, 2);

  runtime.refuse = "TOVIRAService rejected routing config (400)";
  world.service.addRoutingRule("video.example.net", "PROXY");
  tick();
  ASSERT_EQ(runtime.reloads.size(), 1u);
  EXPECT_EQ(state->_routingStatus, "saved-local-apply-failed");
  // Shown and kept for the next start: what the core still runs.
  EXPECT_EQ(state->_routingSnapshot, previous);
  EXPECT_EQ(storedCopy(), previous);
  // The service's newer snapshot is the base of the next rule change.
  EXPECT_EQ(state->_accountRoutingSnapshot.revision, 3);
  EXPECT_TRUE(logged("Routing rules saved but local apply failed: Bad state: TOVIRAService "
                     "rejected routing config (400)"))
      << lastLog();
  EXPECT_TRUE(state->_connected);
  EXPECT_TRUE(root->toasts.empty());

  // The next check finds the rules in effect behind the service and applies them again.
  runtime.refuse.reset();
  tick();
  ASSERT_EQ(runtime.reloads.size(), 2u);
  EXPECT_EQ(runtime.reloads[1].rules.revision, 3);
  EXPECT_EQ(state->_routingSnapshot.revision, 3);
  EXPECT_EQ(storedCopy()->revision, 3);
  EXPECT_EQ(state->_routingStatus, "synced");

  // A runtime that had to be given up while reconfiguring: the connection ends first, and the
  // previous rules stay in effect for the next start.
  runtime.unhealthy = "Routing rollback reload failed; runtime was stopped: no";
  world.service.addRoutingRule("mail.example.org", "DIRECT");
  tick();
  EXPECT_FALSE(state->_connected);
  EXPECT_TRUE(logged("Routing runtime stopped: Routing rollback reload failed; runtime was "
                     "stopped: no"))
      << lastLog();
  EXPECT_EQ(state->_routingStatus, "saved-local-apply-failed");
  EXPECT_EQ(state->_routingSnapshot.revision, 3);
  EXPECT_EQ(storedCopy()->revision, 3);
}

TEST_F(AccountRouting, TheCoreIsReconfiguredOnlyForASelectedNodeOfTheManifest) {
  startShell();
  connect();

  // No node to run: the snapshot is accepted and nothing is asked of the core.
  const std::vector<NodeInfo> nodes = state->_nodes;
  state->_nodes.clear();
  // The service lists none either, so the account's minutely read finds nothing to reload.
  world.service.setNodes({}, 100, tovira::testing::PaginationStyle::none);
  world.service.addRoutingRule("video.example.net", "PROXY");
  tick();
  ASSERT_TRUE(state->_connected) << lastLog();
  EXPECT_TRUE(runtime.reloads.empty());
  EXPECT_EQ(state->_routingSnapshot.revision, 3);
  EXPECT_EQ(state->_routingStatus, "synced");

  // A selected node the manifest does not know fails the reconfiguration like a refusal.
  NodeInfo osaka = nodes.front();
  osaka.id = "osaka";
  osaka.name = "Osaka";
  state->_nodes = {osaka};
  state->_selectedNodeId = "osaka";
  world.service.addRoutingRule("mail.example.org", "DIRECT");
  tick();
  EXPECT_TRUE(runtime.reloads.empty());
  EXPECT_EQ(state->_routingStatus, "saved-local-apply-failed");
  EXPECT_EQ(state->_routingSnapshot.revision, 3);
  EXPECT_EQ(storedCopy()->revision, 3);
  EXPECT_TRUE(logged("Routing rules saved but local apply failed: Bad state: Selected node is "
                     "missing from manifest"))
      << lastLog();
}

TEST_F(AccountRouting, ASyncWhoseAccountOrActivationMovedOnChangesNothing) {
  // Signing out while the rules are fetched: the answer is dropped and nothing is kept.
  startShell();
  world.service.failNext(kRoutingRoute, {.kind = StandInFault::hold});
  state->_activateRouting(kAccountEmail);
  const base::Task<void> activation = *state->_routingActivation;
  ASSERT_TRUE(base::runLoopUntil([&] { return world.service.heldCount() == 1; }, 10000));
  base::runUntilComplete(state->_logout(false));
  world.service.releaseHeld();
  base::runUntilComplete(activation);
  EXPECT_FALSE(storedCopy());
  EXPECT_EQ(state->_routingSnapshot, AccountRoutingSnapshot{});
  EXPECT_EQ(state->_routingStatus, "idle");
  EXPECT_FALSE(lastLog().starts_with("Routing rules"));

  // Two activations in quick succession (two token renewals): the second is handed the first
  // one's sync, whose answer is dropped; its own timer brings the rules in step.
  startShell();
  const std::size_t asked = requestsTo(kRoutingRoute);
  world.service.failNext(kRoutingRoute, {.kind = StandInFault::hold});
  state->_activateRouting(kAccountEmail);
  ASSERT_TRUE(base::runLoopUntil([&] { return world.service.heldCount() == 1; }, 10000));
  state->_activateRouting(kAccountEmail);
  world.service.releaseHeld();
  base::runUntilComplete(*state->_routingActivation);
  EXPECT_EQ(requestsTo(kRoutingRoute), asked + 1);
  EXPECT_EQ(state->_routingStatus, "syncing");
  EXPECT_EQ(state->_routingSnapshot, AccountRoutingSnapshot{});
  EXPECT_FALSE(storedCopy());
  tick();
  EXPECT_EQ(state->_routingStatus, "synced");
  EXPECT_EQ(state->_routingSnapshot.revision, 2);
  EXPECT_EQ(storedCopy()->revision, 2);
}

} // namespace
} // namespace tovira
