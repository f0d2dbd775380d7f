// The user's own nodes as the nodes page drives them: an import from a subscription on loopback
// lands in the desktop keyring and in the node list behind the service's nodes, a refresh
// downloads the subscription again, a removal empties both, and a cancel, a second request or a
// missing permission behave as the page expects. The store is the real keyring of the test
// session; the service is the stand-in; the core is a scripted runtime.

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "support/loopback_server.h"

namespace tovira {
namespace {

using tovira::testing::LoopbackPeer;
using tovira::testing::LoopbackServer;
using tovira::testing::StandInJson;

constexpr int kMixedPort = 24139;

std::string base64(const std::string& text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string result(encoded);
  g_free(encoded);
  return result;
}

// A Shadowsocks share link of a node on loopback.
std::string ssLink(int port, const std::string& name) {
  return "ss://" + base64("aes-128-gcm:node-secret") + "@127.0.0.1:" + std::to_string(port) + "#" +
         name;
}

// Fails with the exception's type and text, or nothing.
template <class T> std::string failureOf(base::Task<T> task) {
  try {
    base::runUntilComplete(task);
  } catch (const OwnNodeImportCancelled&) {
    return "cancelled";
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

class OwnNodes : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The keyring is the session's, shared with the other test programs of a run: each test
    // keeps its nodes under a user of its own.
    static std::atomic<int> serial{0};
    userId = "own-nodes-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    world.account->profile["id"] = userId;
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    api = std::make_unique<TOVIRAApi>(tovira::testing::standInApiOptions(world.service, &clock));
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    manifest = tovira::testing::tokyoManifest(kMixedPort, expiresAt);
    world.service.setManifest(manifest);
    world.service.setNodes({tovira::testing::tokyoListing()}, 100,
                           tovira::testing::PaginationStyle::none);
    subscription.handle("/sub", [this](SoupServerMessage* message, const std::string&) {
      ++downloads;
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, served.data(),
                                       served.size());
    });
    served = base64(ssLink(8388, "First") + "\n" + ssLink(8389, "Second") + "\n");
  }

  void TearDown() override {
    if (state) {
      // What the test stored goes with it.
      if (state->_auth.user && canUseOwnNodes(state->_auth.user) && !state->_ownNodeImportBusy)
        (void)failureOf(state->_clearOwnNodes());
      tovira::testing::retireController(state, *prefs, retired);
    }
    Sandbox::TearDown();
  }

  void startShell() {
    DesktopShellInputs inputs = tovira::testing::shellInputs(root, &clock, prefs.get(), &runtime,
                                                             api.get(), &systemSettings);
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

  OwnNodeImportRequest fromSubscription(const std::string& url) const {
    return {
        .sourceType = OwnNodeImportSourceType::subscription, .source = url, .displayName = "Mine"};
  }

  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    for (const NodeInfo& node : state->_nodes)
      names.push_back(node.name +
                      (node.isOwnNode ? " (own, " + std::to_string(node.latencyMs) + ")" : ""));
    return names;
  }
  std::string lastLog() const { return state->_logs.empty() ? "" : state->_logs.front().message; }

  tovira::testing::ManualClock clock;
  tovira::testing::StandInWorld world;
  tovira::testing::RecordingSystemSettings systemSettings;
  tovira::testing::ScriptedRuntime runtime;
  std::shared_ptr<tovira::testing::RecordingView> root =
      std::make_shared<tovira::testing::RecordingView>();
  StandInJson manifest;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<TOVIRAApi> api;
  LoopbackServer subscription;
  std::string served;
  int downloads = 0;
  std::string userId;
  tovira::testing::RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(OwnNodes, ASubscriptionImportIsStoredAndListedBehindTheServicesNodes) {
  startShell();
  const int count =
      base::runUntilComplete(state->_importOwnNodes(fromSubscription(subscription.url("/sub"))));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"Tokyo", "Own · First (own, 0)", "Own · Second (own, 0)"}));
  EXPECT_EQ(state->_ownNodeState.nodes.size(), 2u);
  EXPECT_EQ(state->_ownNodeStateUserId, userId);
  EXPECT_FALSE(state->_ownNodeImportBusy);
  EXPECT_FALSE(state->_ownNodeImportCancellable);
  EXPECT_FALSE(state->_manifest) << "the next connect merges the manifest again";
  EXPECT_EQ(state->_selectedNodeId, "tokyo");
  EXPECT_EQ(lastLog(), "Imported 2 own proxy nodes");

  // The keyring holds them: a new controller of the same user reads them back.
  tovira::testing::retireController(state, *prefs, retired);
  startShell();
  const OwnNodeImportState loaded =
      base::runUntilComplete(state->_loadOwnNodeStateForCurrentUser());
  EXPECT_EQ(loaded.nodes.size(), 2u);
  EXPECT_EQ(loaded.source, subscription.url("/sub"));

  // A refresh downloads the subscription again and replaces the nodes.
  served = ssLink(8390, "Third");
  EXPECT_EQ(base::runUntilComplete(state->_refreshOwnNodes()), 1);
  EXPECT_EQ(downloads, 2);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Tokyo", "Own · Third (own, 0)"}));

  // A removal empties the store and the list.
  base::runUntilComplete(state->_clearOwnNodes());
  EXPECT_EQ(listed(), std::vector<std::string>{"Tokyo"});
  EXPECT_TRUE(state->_ownNodeState.isEmpty());
  EXPECT_EQ(lastLog(), "Imported proxy nodes removed");
  EXPECT_FALSE(state->_ownNodeImportBusy);
  tovira::testing::retireController(state, *prefs, retired);
  startShell();
  EXPECT_TRUE(base::runUntilComplete(state->_loadOwnNodeStateForCurrentUser()).isEmpty());
}

TEST_F(OwnNodes, NodesFromAConfigurationTextHaveNothingToRefresh) {
  startShell();
  EXPECT_EQ(base::runUntilComplete(
                state->_importOwnNodes({.sourceType = OwnNodeImportSourceType::configuration,
                                        .source = ssLink(8388, "Pasted"),
                                        .displayName = ""})),
            1);
  EXPECT_EQ(base::runUntilComplete(state->_refreshOwnNodes()), 0);
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Tokyo", "Own · Pasted (own, 0)"}));
}

TEST_F(OwnNodes, ACancelDuringTheDownloadLeavesStoreAndListAsTheyWere) {
  startShell();
  ASSERT_EQ(
      base::runUntilComplete(state->_importOwnNodes(fromSubscription(subscription.url("/sub")))),
      2);
  const std::vector<std::string> before = listed();
  // A subscription server that accepts and never answers.
  LoopbackPeer silent;
  base::Task<int> importing = state->_importOwnNodes(
      fromSubscription("http://127.0.0.1:" + std::to_string(silent.port()) + "/sub"));
  ASSERT_TRUE(base::runLoopUntil([&] { return silent.accepted() > 0; }, 10000));
  EXPECT_TRUE(state->_ownNodeImportBusy);
  EXPECT_TRUE(state->_ownNodeImportCancellable);

  // A second request while the first runs is refused at once; the first goes on.
  EXPECT_EQ(failureOf(state->_importOwnNodes(fromSubscription(subscription.url("/sub")))),
            "cancelled");
  EXPECT_FALSE(importing.done());
  EXPECT_EQ(downloads, 1);
  // Nor does a removal start meanwhile.
  base::runUntilComplete(state->_clearOwnNodes());
  EXPECT_EQ(listed(), before);

  state->_cancelOwnNodeImport();
  EXPECT_FALSE(state->_ownNodeImportBusy);
  EXPECT_FALSE(state->_ownNodeImportCancellable);
  EXPECT_EQ(failureOf(importing), "cancelled");
  EXPECT_EQ(listed(), before);
  EXPECT_FALSE(state->_ownNodeImportBusy);
  tovira::testing::retireController(state, *prefs, retired);
  startShell();
  EXPECT_EQ(base::runUntilComplete(state->_loadOwnNodeStateForCurrentUser()).nodes.size(), 2u);
}

TEST_F(OwnNodes, SigningOutDuringADownloadCancelsTheImportAndKeepsTheStore) {
  startShell();
  ASSERT_EQ(
      base::runUntilComplete(state->_importOwnNodes(fromSubscription(subscription.url("/sub")))),
      2);
  LoopbackPeer silent;
  base::Task<int> importing = state->_importOwnNodes(
      fromSubscription("http://127.0.0.1:" + std::to_string(silent.port()) + "/sub"));
  ASSERT_TRUE(base::runLoopUntil([&] { return silent.accepted() > 0; }, 10000));

  base::runUntilComplete(state->_logout(false));
  EXPECT_EQ(failureOf(importing), "cancelled");
  EXPECT_FALSE(state->_ownNodeImportBusy);
  EXPECT_TRUE(state->_ownNodeState.isEmpty());
  // Signed in again, the user finds the nodes stored before the import began.
  tovira::testing::retireController(state, *prefs, retired);
  startShell();
  EXPECT_EQ(base::runUntilComplete(state->_loadOwnNodeStateForCurrentUser()).nodes.size(), 2u);
}

TEST_F(OwnNodes, ImportsNeedASignedInUserWhosePlanAllowsThem) {
  startShell();
  state->_auth.user->allowImportOwnNodes = false;
  EXPECT_EQ(failureOf(state->_importOwnNodes(fromSubscription(subscription.url("/sub")))),
            "Your current plan does not allow importing nodes");
  EXPECT_EQ(base::runUntilComplete(state->_refreshOwnNodes()), 0);
  state->_auth.user->allowImportOwnNodes = true;
  state->_auth.user->id = "  ";
  EXPECT_EQ(failureOf(state->_importOwnNodes(fromSubscription(subscription.url("/sub")))),
            "Please sign in first");
  EXPECT_EQ(downloads, 0);
  EXPECT_FALSE(state->_ownNodeImportBusy);
  state->_auth.user->id = userId;
}

TEST_F(OwnNodes, ImportingWhileConnectedThroughAnOwnNodeStopsTheConnectionFirst) {
  startShell();
  ASSERT_EQ(base::runUntilComplete(state->_importOwnNodes({
                .sourceType = OwnNodeImportSourceType::configuration,
                .source = ssLink(8388, "Pasted"),
                .displayName = "",
            })),
            1);
  // Through a service node the connection stays up.
  base::runUntilComplete(state->_toggleConnection(root));
  ASSERT_TRUE(state->_connected) << lastLog();
  ASSERT_EQ(
      base::runUntilComplete(state->_importOwnNodes(fromSubscription(subscription.url("/sub")))),
      2);
  EXPECT_TRUE(state->_connected);
  EXPECT_EQ(runtime.stops, 0);

  // Through an own node it is stopped before the nodes change, even when the import then fails.
  state->_selectedNodeId = state->_ownNodeState.nodes[0].id;
  state->_connected = true;
  served = "not a subscription";
  EXPECT_NE(failureOf(state->_importOwnNodes(fromSubscription(subscription.url("/sub")))), "");
  EXPECT_FALSE(state->_connected);
  EXPECT_GE(runtime.stops, 1);
}

} // namespace
} // namespace tovira
