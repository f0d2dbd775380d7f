// The controller's node list against the service stand-in and the real keyring: loading with
// pages, failures that keep or clear the list, the verified offline copy while the service is
// unreachable, sign-in changes overtaking a load, and the selection across reloads.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "client/api/api_test_support.h"
#include "client/api/guest_test_support.h"
#include "models/tovira_api_error.h"
#include "shell/desktop_shell_state.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using namespace tovira::testing;

constexpr const char* kNodesRoute = "/api/v1/client/nodes";
constexpr const char* kManifestRoute = "/api/v1/client/manifest";
constexpr const char* kEmail = "nina@example.com";

// Serves both as the root view and as the page handed to a selection. Ids are never cleared, so
// showed() answers for the whole life of the view, not for the last step.
struct RecordingView : ShellView {
  std::vector<std::string> toastIds;
  void showToast(const std::string&, const std::string& id, const std::string&) override {
    toastIds.push_back(id);
  }
  bool showed(const std::string& id) const {
    return std::find(toastIds.begin(), toastIds.end(), id) != toastIds.end();
  }
};

std::vector<StandInJson> serviceNodes(std::initializer_list<int> numbers) {
  std::vector<StandInJson> nodes;
  for (int i : numbers)
    nodes.push_back(standInNode(i));
  return nodes;
}

// The manifest of an account in good standing: the stand-in's own says "active" without a
// traffic mode, which the service means as blocked.
StandInJson usableManifest(int nodes) {
  StandInJson manifest = standInManifest(nodes);
  manifest["subscription"]["trafficMode"] = "unlimited";
  manifest["subscription"]["trafficLimitBytes"] = nullptr;
  return manifest;
}

std::vector<std::string> idsOf(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes)
    ids.push_back(node.id);
  return ids;
}

// Runs the task to its end and returns what it threw, or null on success, so a test can use the
// result as a condition and still examine the exception.
std::exception_ptr failureOf(const base::Task<void>& task) {
  try {
    runUntilComplete(task);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Runs a controller against a local service, a keyring and a preferences file that outlive it, so
// a test can replace the controller and see what the next one finds. Sign-in state is written
// straight into the controller, without going through a login.
class NodeList : public Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    account = std::make_shared<StandInAccountRoutes>();
    standIn = std::make_unique<ServiceStandIn>();
    standIn->addRoutes(account);
    // Five nodes at two a page take three requests: 2, 2 and 1.
    standIn->setNodes(serviceNodes({1, 2, 3, 4, 5}), 2, PaginationStyle::topLevel);
    // The manifest has six nodes while the list route has five. The tests rely on the difference:
    // a list of six can only have come from a manifest.
    standIn->setManifest(usableManifest(6));
    const std::string endAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    account->profile["id"] = userId;
    account->profile["email"] = kEmail;
    account->subscription["end_at"] = endAt;
    account->subscription["allow_import_own_nodes"] = false;
    // Takes the address of the running service, so the service must exist by now. Once a test
    // resets standIn, requests from this client find nobody there.
    api = std::make_unique<TOVIRAApi>(TOVIRAApiOptions{.settings = testApiSettings(),
                                                       .baseUrl = standIn->baseUrl(),
                                                       .loadDeviceIdentity = fixedIdentity()});
    state = makeState();
    signIn(*state, endAt);
  }

  void TearDown() override {
    // Latency runs that start-up began wait on the manual clock: their deadlines pass first.
    state->tearDown();
    clock.advance(60000);
    base::drainLoop();
    // Lets queued latency cache writes finish while the objects of the test still exist.
    runUntilComplete(state->_latencyCacheWriteTail);
    // Start-up's guest bootstrap may still wait on the keyring; it ends (finding the controller
    // torn down) before the client it reads through goes away with the test.
    if (state->_authBootstrap)
      runUntilComplete(*state->_authBootstrap);
    base::drainLoop();
    // The keyring is a real one, so the record kept for the account signed in at the end is
    // removed instead of being left behind.
    const OfflineAccessScope scope = state->_offlineScope();
    base::Task<void> clearing =
        SecureValueStore(keyringPrefix).remove(OfflineManifestCacheStore::keyFor(scope));
    runUntilComplete(clearing);
    Sandbox::TearDown();
  }

  // Builds and starts a controller on the fixture's own preferences, client and manifest store.
  // Calling it again plays a restart: what was stored carries over, while the sign-in does not and
  // has to be repeated with signIn(). In an assignment to state, the new controller starts before
  // the old one is destroyed.
  std::unique_ptr<DesktopShellState> makeState() {
    auto made = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .rootView = root,
        .clock = &clock,
        .prefs = prefs.get(),
        .api = api.get(),
        .hostName = [] { return std::string("desk"); },
        .offlineManifests = &offlineManifests,
    });
    made->startUp();
    return made;
  }

  // Uses tokens granted by the service's account routes, so that requests made with them belong to
  // a known account.
  void signIn(DesktopShellState& shell, const std::string& endAt) {
    UserInfo user;
    user.id = userId;
    user.email = kEmail;
    user.planLevel = 2;
    user.planName = "Pro";
    user.subscription.kind = SubscriptionAccessKind::available;
    user.subscription.endAt = endAt;
    shell._auth = {.signedIn = true,
                   .accessToken = account->grantAccessToken(kEmail),
                   .refreshToken = account->grantRefreshToken(kEmail),
                   .user = user};
    // Marks a change of account, so a flow begun under an earlier generation can tell that its
    // result is out of date.
    ++shell._authGeneration;
  }

  // What a sign-out does to the tokens a running flow holds.
  static void signOut(DesktopShellState& shell) {
    shell._auth = AuthState::signedOut();
    ++shell._authGeneration;
  }

  // Without throwOnError a failed load ends normally here, so callers check the list and the log.
  // With it, the exception leaves this helper and fails the test.
  void load(LoadNodesOptions options = {}) {
    base::Task<void> loading = state->_loadNodes(options);
    runUntilComplete(loading);
  }

  // Fetches the manifest once, which keeps the verified offline copy.
  void keepOfflineCopy() {
    base::Task<ClientManifest> fetching = state->_fetchManifestWithOfflineFallback();
    runUntilComplete(fetching);
  }

  // Compares only the start of a message, because many end in an error text or a time. It searches
  // everything the current controller has logged, so a check that something was not logged needs a
  // controller that has not logged it before.
  bool logged(const std::string& start) const {
    return std::any_of(state->_logs.begin(), state->_logs.end(), [&](const RuntimeLogEntry& entry) {
      return entry.message.starts_with(start);
    });
  }

  std::optional<std::string> storedSelection() {
    return prefs->getString(DesktopShellState::kSelectedNodeKey);
  }

  // A user id of its own for each test, which keeps the offline scopes of different tests apart.
  std::string userId = "user-" + uniqueKeyringPrefix();
  std::string keyringPrefix = uniqueKeyringPrefix();
  // Built from keyringPrefix, so it must stay declared after it.
  OfflineManifestCacheStore offlineManifests{SecureValueStore(keyringPrefix)};
  ManualClock clock;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  std::unique_ptr<base::Prefs> prefs;
  std::shared_ptr<StandInAccountRoutes> account;
  std::unique_ptr<ServiceStandIn> standIn;
  std::unique_ptr<TOVIRAApi> api;
  // Declared last so that it is destroyed first: it is given raw pointers to the clock, the
  // preferences, the client and the manifest store above.
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(NodeList, LoadsEveryPageAndResolvesTheStoredSelectionByName) {
  state->_selectedNodeId = "Node 3";
  // One usage belongs to a node the service still lists and one to a node it does not.
  state->_recentNodeUsages = {{"node-2", base::DateTime::nowUtc(), 2},
                              {"gone", base::DateTime::nowUtc(), 1}};
  load();

  EXPECT_FALSE(state->_loadingNodes);
  EXPECT_EQ(idsOf(state->_nodes),
            (std::vector<std::string>{"node-1", "node-2", "node-3", "node-4", "node-5"}));
  // Three pages are the minimum for five nodes; the lower bound leaves room for further requests.
  EXPECT_GE(standIn->requestsTo(kNodesRoute).size(), 3u);
  // The name resolves to the node, and the id is written back.
  EXPECT_EQ(state->_selectedNodeId, "node-3");
  EXPECT_FALSE(state->_automaticNodeChoicePending);
  EXPECT_EQ(storedSelection(), "node-3");
  // Usages of nodes that left the list are dropped and the shorter list is stored.
  ASSERT_EQ(state->_recentNodeUsages.size(), 1u);
  EXPECT_EQ(state->_recentNodeUsages[0].nodeId, "node-2");
  const auto recent = prefs->getString("tovira.recent_nodes");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->find("gone"), std::string::npos);
  // A load answered by the service leaves the manifest unset, unlike one answered from the offline
  // copy or from a guest's grant.
  EXPECT_FALSE(state->_manifest);
}

TEST_F(NodeList, AFailedLoadKeepsOrClearsTheListAsAsked) {
  struct Case {
    const char* name;
    int status;
    bool preserve;
    bool listKept;
  };
  // No offline copy has been stored in this test, so the 503 has nothing to fall back on and ends
  // like the refused request.
  const Case cases[] = {
      {"refused request, preserved", 400, true, true},
      {"refused request", 400, false, false},
      {"service error without offline copy", 503, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each case, since logged() would otherwise find the failure of the case
    // before.
    state = makeState();
    signIn(*state, account->subscription["end_at"].get<std::string>());
    load();
    ASSERT_EQ(state->_nodes.size(), 5u);
    ASSERT_TRUE(state->_selectedNodeId);

    // The fault is set again before the second load below, so that both loads meet one.
    standIn->failNext(kNodesRoute, {.kind = StandInFault::status, .status = c.status});
    base::Task<void> loading =
        state->_loadNodes({.preserveExistingOnError = c.preserve, .throwOnError = true});
    EXPECT_TRUE(failureOf(loading));
    // List and selection go together: a kept list keeps its selection, and a cleared list leaves
    // none that points to a missing node.
    EXPECT_EQ(state->_nodes.size(), c.listKept ? 5u : 0u);
    EXPECT_EQ(state->_selectedNodeId.has_value(), c.listKept);
    EXPECT_TRUE(logged("Load nodes failed: "));
    EXPECT_FALSE(state->_loadingNodes);

    // Without `throwOnError` the same failure is only logged.
    standIn->failNext(kNodesRoute, {.kind = StandInFault::status, .status = c.status});
    base::Task<void> quiet = state->_loadNodes({.preserveExistingOnError = c.preserve});
    EXPECT_FALSE(failureOf(quiet));
  }
}

TEST_F(NodeList, UnreachableServiceFallsBackToTheVerifiedOfflineCopy) {
  const SecureValueStore keyring(keyringPrefix);
  // The key depends on the scope of the signed-in user. The later controller signs in as the same
  // user, so it looks under the same key.
  const std::string key = OfflineManifestCacheStore::keyFor(state->_offlineScope());
  // A manifest that says the subscription is blocked is used as it is but never kept.
  standIn->setManifest(standInManifest(6));
  keepOfflineCopy();
  ASSERT_TRUE(state->_manifest);
  EXPECT_EQ(state->_manifest->subscription.kind, SubscriptionAccessKind::serverBlocked);
  // An empty read shows that the blocked manifest reached _manifest but not the keyring.
  EXPECT_FALSE(runUntilComplete(keyring.read(key)));

  standIn->setManifest(usableManifest(6));
  keepOfflineCopy();
  const std::string storedRecord = runUntilComplete(keyring.read(key)).value_or("");
  ASSERT_FALSE(storedRecord.empty());
  // The stored copy holds the manifest as received, not a merged or re-encoded one.
  EXPECT_NE(storedRecord.find("\"proxyGroups\""), std::string::npos);

  // A new start while the service is gone: the copy is shown before the service answers...
  standIn.reset();
  state = makeState();
  signIn(*state, account->subscription["end_at"].get<std::string>());
  base::Task<void> restoring = state->_restoreOfflineManifest();
  runUntilComplete(restoring);
  EXPECT_FALSE(state->_loadingNodes);
  // Six is the count of the manifest; the list route had offered five.
  EXPECT_EQ(state->_nodes.size(), 6u);
  EXPECT_TRUE(state->_manifest);

  // ...a load that cannot reach it completes on the copy, even when asked to throw...
  state->_nodes.clear();
  state->_manifest.reset();
  // A failure would escape from load() because of throwOnError, so getting past this line already
  // shows that the copy counts as success.
  load({.throwOnError = true});
  EXPECT_EQ(state->_nodes.size(), 6u);
  EXPECT_TRUE(state->_selectedNodeId);
  EXPECT_TRUE(logged("Control service unavailable; using verified offline configuration until "));
  EXPECT_FALSE(logged("Load nodes failed: "));

  // ...and so does the manifest for a runtime start.
  state->_manifest.reset();
  // The manifest was cleared again, so the fetch cannot answer from memory and has to go back to
  // the stored copy.
  base::Task<ClientManifest> fetching = state->_fetchManifestWithOfflineFallback();
  EXPECT_EQ(runUntilComplete(fetching).nodes.size(), 6u);
  EXPECT_TRUE(state->_manifest);
}

TEST_F(NodeList, OfflineCopyThatIsExpiredTornOrOfAnotherAccountIsNeverTrusted) {
  const OfflineAccessScope scope = state->_offlineScope();
  ASSERT_TRUE(scope.isValid());
  // Builds a record in the store's own format with a usable manifest and a fetch time 24 hours
  // before its expiry. Scope and expiry are the parts that vary, so a refusal can be put down to
  // them or to the cut made below.
  auto recordJson = [&](OfflineAccessScope of, base::DateTime expires) {
    OfflineManifestCacheRecord record;
    record.scope = of;
    record.fetchedAt = expires - std::chrono::hours(24);
    record.offlineExpiresAt = expires;
    record.manifestJson = usableManifest(2);
    return base::encodeJson(record.toJson());
  };
  OfflineAccessScope otherUser = scope;
  otherUser.userId = "someone-else";
  const auto now = base::DateTime::nowUtc();
  struct Case {
    const char* name;
    std::string stored;
  };
  // The first record ran out a minute ago. The second is cut to 120 characters, which leaves
  // incomplete JSON. The third is whole and unexpired but names another user, although it is
  // stored under this account's key: finding a record under the right key is not enough, the scope
  // inside it must match too.
  const Case cases[] = {
      {"expired", recordJson(scope, now - std::chrono::minutes(1))},
      {"torn", recordJson(scope, now + std::chrono::hours(1)).substr(0, 120)},
      {"another account's", recordJson(otherUser, now + std::chrono::hours(1))},
  };
  // With the service gone, each load below has to turn to the stored record.
  standIn.reset();
  const SecureValueStore keyring(keyringPrefix);
  const std::string key = OfflineManifestCacheStore::keyFor(scope);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = makeState();
    signIn(*state, account->subscription["end_at"].get<std::string>());
    // Written straight to the keyring, past the manifest store, which is how a record the store
    // would not write itself gets there.
    runUntilComplete(keyring.write(key, c.stored));
    const std::size_t discarded = offlineManifests.discarded().size();

    base::Task<void> restoring = state->_restoreOfflineManifest();
    runUntilComplete(restoring);
    EXPECT_TRUE(state->_nodes.empty());
    EXPECT_FALSE(state->_manifest);

    // Written a second time because the restore above has already removed it; the load must reject
    // and remove the record by itself.
    runUntilComplete(keyring.write(key, c.stored));
    base::Task<void> loading = state->_loadNodes({.throwOnError = true});
    EXPECT_TRUE(failureOf(loading));
    EXPECT_TRUE(state->_nodes.empty());
    EXPECT_FALSE(state->_loadingNodes);
    EXPECT_TRUE(logged("Load nodes failed: "));
    EXPECT_FALSE(logged("Control service unavailable"));
    // The damaged record is gone, so it cannot be tried again.
    EXPECT_FALSE(runUntilComplete(keyring.read(key)));
    // One discard for the restore and one for the load.
    EXPECT_EQ(offlineManifests.discarded().size(), discarded + 2);
  }
}

TEST_F(NodeList, RevokedAccessIsHandedOnAndNeverServedFromTheOfflineCopy) {
  // A valid copy is in place, so if it is not used below, the reason is the 403 and not a missing
  // record.
  keepOfflineCopy();
  standIn->failNext(kNodesRoute, {.kind = StandInFault::status, .status = 403});
  base::Task<void> loading = state->_loadNodes({.throwOnError = true});
  const auto failure = failureOf(loading);
  ASSERT_TRUE(failure);
  // The caller must be able to recognise the failure as one of authorization, so it arrives in
  // that form and is not logged as an ordinary failed load.
  EXPECT_TRUE(isOfflineAuthorizationError(failure));
  EXPECT_FALSE(logged("Control service unavailable"));
  EXPECT_FALSE(logged("Load nodes failed: "));
  // Six nodes would mean that the manifest of the offline copy had been shown.
  EXPECT_NE(state->_nodes.size(), 6u);
  EXPECT_FALSE(state->_loadingNodes);
}

TEST_F(NodeList, SignOutDuringALoadOrManifestFetchDropsTheResult) {
  // The answer is held back so that the sign-out falls between request and response.
  standIn->failNext(kNodesRoute, {.kind = StandInFault::hold});
  base::Task<void> loading = state->_loadNodes();
  // Signing out before the request has arrived would test a load that had not yet asked for
  // anything.
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn->heldCount() == 1; }));
  signOut(*state);
  standIn->releaseHeld();
  // An overtaken load ends without an exception. The manifest fetch further down throws instead,
  // since it has to return a manifest and has none to give.
  runUntilComplete(loading);
  EXPECT_TRUE(state->_nodes.empty());
  EXPECT_FALSE(state->_selectedNodeId);
  EXPECT_FALSE(storedSelection());
  // The pages do not wait for a list that will never come.
  EXPECT_FALSE(state->_loadingNodes);

  signIn(*state, account->subscription["end_at"].get<std::string>());
  // Taken while still signed in: after the sign-out the controller no longer describes this
  // account, and the last check needs its key.
  const OfflineAccessScope scope = state->_offlineScope();
  standIn->failNext(kManifestRoute, {.kind = StandInFault::hold});
  base::Task<ClientManifest> fetching = state->_fetchManifestWithOfflineFallback();
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn->heldCount() == 1; }));
  signOut(*state);
  standIn->releaseHeld();
  EXPECT_THROW(runUntilComplete(fetching), std::exception);
  EXPECT_FALSE(state->_manifest);
  // The late answer must not reach the keyring either, where a later start would find it.
  EXPECT_FALSE(runUntilComplete(
      SecureValueStore(keyringPrefix).read(OfflineManifestCacheStore::keyFor(scope))));
}

TEST_F(NodeList, SelectionIsStoredCountedAndResolvedAgainAfterARestart) {
  load();
  auto page = std::make_shared<RecordingView>();
  // A copy, since the controller that owns the list is replaced further down. Index 3 is node-4.
  const NodeInfo chosen = state->_nodes[3];
  base::Task<void> selecting = state->_selectNode(page, chosen);
  runUntilComplete(selecting);
  EXPECT_EQ(state->_selectedNodeId, chosen.id);
  EXPECT_FALSE(state->_pendingSelectedNode);
  EXPECT_EQ(storedSelection(), chosen.id);
  ASSERT_FALSE(state->_recentNodeUsages.empty());
  EXPECT_EQ(state->_recentNodeUsages[0].nodeId, chosen.id);
  EXPECT_EQ(state->_recentNodeUsages[0].useCount, 1);
  EXPECT_TRUE(logged("Selected node: " + chosen.name));

  // The next start reads the stored text and the first load resolves it to the same node.
  state = makeState();
  signIn(*state, account->subscription["end_at"].get<std::string>());
  // Holds the stored text as it is, so the load that follows has to match it against the new list.
  state->_selectedNodeId = storedSelection();
  load();
  EXPECT_EQ(state->_selectedNodeId, chosen.id);
}

TEST_F(NodeList, UnavailableAndUnknownChoicesAreRefusedWithTheirMessages) {
  load();
  // Messages about a selection go to the page passed to _selectNode, not to the root view.
  auto page = std::make_shared<RecordingView>();
  const auto before = state->_selectedNodeId;

  // Unavailable like the first case, but the tag takes precedence and gives the message about
  // signing in.
  NodeInfo locked = state->_nodes[1].copyWith({.available = false});
  locked.tags.push_back("guest-locked");
  NodeInfo own = state->_nodes[2];
  // This node is still available; it is refused because the signed-in plan does not cover imported
  // nodes.
  own.isOwnNode = true;
  struct Case {
    const char* name;
    NodeInfo node;
    std::string toast;
    int page;
  };
  // The last column is the page index expected afterwards: a plain refusal stays on 0, while the
  // other two lead the user to page 3 or 2.
  const Case cases[] = {
      {"unavailable", state->_nodes[0].copyWith({.available = false}), "Node is unavailable", 0},
      {"locked for guests", locked, "Sign in to unlock all nodes", 3},
      {"own node beyond the plan", own, "Your current plan does not allow using imported nodes", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->_pageIndex = 0;
    base::Task<void> refused = state->_selectNode(page, c.node);
    runUntilComplete(refused);
    EXPECT_TRUE(page->showed(c.toast));
    EXPECT_EQ(state->_pageIndex, c.page);
    EXPECT_EQ(state->_selectedNodeId, before);
    EXPECT_FALSE(state->_pendingSelectedNode);
  }

  // Under a dedicated scene a node the manifest lacks marks the selection stale: the list is
  // refreshed once, and a second failure at once waits for the back-off.
  state->_protocolScene = ProtocolScene::dedicated;
  // This manifest holds two nodes, so the fifth node of the list, chosen below, is not in it.
  state->_manifest = ClientManifest::fromJson(base::Json(standInManifest(2)));
  // A copy, because the refresh set off by the failure replaces the list.
  const NodeInfo missing = state->_nodes[4];
  base::Task<void> stale = state->_selectNode(page, missing);
  runUntilComplete(stale);
  EXPECT_TRUE(page->showed("Node switch failed:No available nodes"));
  EXPECT_EQ(state->_selectedNodeId, before);
  ASSERT_TRUE(logged("Node failed; refreshing subscription and node list"));
  // The refresh goes on after the selection has ended. Waiting for it means that the second
  // attempt is held back by the back-off and not by a refresh still running.
  ASSERT_TRUE(base::runLoopUntil([&] { return !state->_refreshingNodes; }));
  EXPECT_FALSE(logged("Automatic"));
  // Set again so that the second attempt fails in the same way, whatever the refresh did to the
  // manifest.
  state->_manifest = ClientManifest::fromJson(base::Json(standInManifest(2)));
  base::Task<void> again = state->_selectNode(page, missing);
  runUntilComplete(again);
  // Counts exact messages. The manual clock is not advanced between the attempts, so the refresh
  // must have been started once.
  EXPECT_EQ(std::count_if(state->_logs.begin(), state->_logs.end(),
                          [](const RuntimeLogEntry& entry) {
                            return entry.message ==
                                   "Node failed; refreshing subscription and node list";
                          }),
            1);
}

TEST_F(NodeList, ASwitchThatFailsWhileConnectedKeepsThePreviousNode) {
  load();
  const auto before = state->_selectedNodeId;
  // All five listed nodes are expected in this six-node manifest, so the switch fails later than
  // in the test above, where the node was missing.
  state->_manifest = ClientManifest::fromJson(base::Json(usableManifest(6)));
  // Set by hand with no core running, which sends the selection down the path for a live
  // connection and makes it fail there.
  state->_connected = true;
  auto page = std::make_shared<RecordingView>();
  base::Task<void> selecting = state->_selectNode(page, state->_nodes[3]);
  runUntilComplete(selecting);
  EXPECT_EQ(state->_selectedNodeId, before);
  EXPECT_NE(storedSelection(), state->_nodes[3].id);
  // Two failures are logged: the switch itself and then the attempt to go back to the previous
  // node. The selection must return to the old id even so.
  EXPECT_TRUE(logged("Node restore after switch failure failed: "));
  EXPECT_TRUE(logged("Node switch failed: "));
  // The toast id carries the error text after the colon, so it is compared by its start; showed()
  // needs the whole id.
  EXPECT_TRUE(std::any_of(page->toastIds.begin(), page->toastIds.end(), [](const std::string& id) {
    return id.starts_with("Node switch failed:");
  }));
  // No core was ever started; teardown has nothing to stop.
  state->_connected = false;
}

TEST_F(NodeList, SelectedNodeRemovedFromTheListResolvesToItsReplacement) {
  load();
  auto page = std::make_shared<RecordingView>();
  base::Task<void> selecting = state->_selectNode(page, state->_nodes[2]);
  runUntilComplete(selecting);
  ASSERT_EQ(state->_selectedNodeId, "node-3");

  // The service drops node-3, the selected one, and keeps the other four.
  standIn->setNodes(serviceNodes({1, 2, 4, 5}), 2, PaginationStyle::topLevel);
  base::Task<void> refreshing = state->_refreshNodes();
  runUntilComplete(refreshing);
  // A refresh belongs to no page, so its message goes to the root view.
  EXPECT_TRUE(root->showed("Nodes refreshed"));
  EXPECT_FALSE(state->_refreshingNodes);
  ASSERT_TRUE(state->_selectedNodeId);
  // The replacement is the fastest measured available node, never the vanished id.
  EXPECT_EQ(state->_selectedNodeId, DesktopShellState::_resolveSelectedNodeId(state->_nodes, {}));
  EXPECT_EQ(state->_selectedNode()->id, *state->_selectedNodeId);
  EXPECT_EQ(storedSelection(), state->_selectedNodeId);

  // A blocking subscription leaves only unexpired private nodes, none selectable.
  auto privateNode = standInNode(6);
  privateNode["nodeType"] = "private_node";
  auto expiredPrivate = standInNode(7);
  expiredPrivate["nodeType"] = "private_node";
  expiredPrivate["expiresAt"] = "2020-01-01T00:00:00Z";
  const auto stored = storedSelection();
  // Of these three, node-1 is dropped because it is not private and node-7 because it expired in
  // 2020. Only node-6 stays, marked unavailable.
  standIn->setNodes({standInNode(1), privateNode, expiredPrivate}, 10, PaginationStyle::none);
  // Changed in the controller's own user, so the blocking comes from there and not from an answer
  // of the service.
  state->_auth.user->subscription.kind = SubscriptionAccessKind::expired;
  load();
  EXPECT_EQ(idsOf(state->_nodes), (std::vector<std::string>{"node-6"}));
  EXPECT_FALSE(state->_nodes[0].available);
  EXPECT_FALSE(state->_selectedNodeId);
  // The selection in memory is cleared, but the stored one stays, so a later load can still
  // resolve it once nodes are selectable again.
  EXPECT_EQ(storedSelection(), stored);
}

TEST_F(NodeList, AGuestsListAndManifestAreTheGrants) {
  signOut(*state);
  GuestAuthorization grant;
  grant.manifest = ClientManifest::fromJson(base::Json(standInManifest(2)));
  NodeInfo first;
  first.id = "g-1";
  first.name = "Guest 1";
  first.server = "g1.example.net";
  first.port = 443;
  // The copy takes over server and port from the first node; the id is set separately so that the
  // two stay distinct.
  NodeInfo second = first.copyWith({.name = std::string("Guest 2")});
  second.id = "g-2";
  grant.nodes = {first, second};
  state->_guestAuthorization = grant;
  // The grant sets no latency for its nodes. The 88 measured earlier must be carried over to the
  // node with the same id when the grant's list replaces this one.
  state->_nodes = {first.copyWith({.latencyMs = 88})};

  load();
  EXPECT_EQ(idsOf(state->_nodes), (std::vector<std::string>{"g-1", "g-2"}));
  EXPECT_EQ(state->_nodes[0].latencyMs, 88);
  EXPECT_EQ(state->_selectedNodeId, "g-1");
  ASSERT_TRUE(state->_manifest);
  EXPECT_EQ(*state->_manifest, grant.manifest);
  base::Task<ClientManifest> fetching = state->_fetchManifestWithOfflineFallback();
  EXPECT_EQ(runUntilComplete(fetching), grant.manifest);
  // Covers the whole test, start-up included: neither the load nor the fetch may ask the service
  // for a manifest.
  EXPECT_TRUE(standIn->requestsTo(kManifestRoute).empty());
}

} // namespace
} // namespace tovira
