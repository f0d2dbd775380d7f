// The in-app network log: the core's connection events (from a scripted runtime) become rows in
// batches on the controller's clock, the client's own traffic is left out, and every list the
// events feed stays bounded however many arrive.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "client/api/api_test_support.h"
#include "client/shell/scripted_runtime.h"
#include "client/shell/shell_test_world.h"
#include "shell/connection_log.h"
#include "shell/desktop_shell_state.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

using namespace tovira;
using tovira::testing::RecordingView;
using tovira::testing::ScriptedRuntime;
using tovira::testing::StandInJson;

namespace {

constexpr int kMixedPort = 24143;

// The address, error and rule payload stay unset, so a test fills in just the one its case turns
// on. The same id with the same host stands for the same connection.
RuntimeConnectionInfo event(std::string id, std::string host, std::vector<std::string> chains,
                            std::int64_t port = 443) {
  RuntimeConnectionInfo info;
  info.id = std::move(id);
  info.host = std::move(host);
  info.destinationPort = port;
  info.chains = std::move(chains);
  info.rule = "Match";
  return info;
}

// The controller gets plain pointers to the clock, preferences, runtime, API client and settings,
// so it is declared last and destroyed before them. Tests call connect() first, because events
// reach the log through the handler that a connection installs on the runtime.
class NetworkLog : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    const std::string expiresAt =
        (base::DateTime::nowUtc() + std::chrono::hours(24 * 30)).toIso8601String();
    account->subscription["end_at"] = expiresAt;
    standIn.addRoutes(account);
    manifest = tovira::testing::tokyoManifest(kMixedPort, expiresAt);
    // The node's own address is a literal here, so a connection to it shows as an address.
    manifest["nodes"][0]["server"] = "203.0.113.7";
    standIn.setManifest(manifest);
    standIn.setNodes({tovira::testing::tokyoListing()}, 100,
                     tovira::testing::PaginationStyle::none);
    api = std::make_unique<TOVIRAApi>(tovira::testing::standInApiOptions(standIn, &clock));
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
  }

  void TearDown() override {
    if (state)
      tovira::testing::retireController(state, *prefs, retired);
    Sandbox::TearDown();
  }

  // Brings the controller to a connected state. signIn() runs twice: once so that start-up finds
  // an account, and again after the node load so that the fixture's settings, manifest and node
  // replace whatever start-up put there.
  void connect() {
    state = std::make_unique<DesktopShellState>(tovira::testing::shellInputs(
        root, &clock, prefs.get(), &runtime, api.get(), &systemSettings));
    signIn();
    state->startUp();
    base::runLoopUntil([&] { return !state->_loadingNodes; }, 1500);
    signIn();
    base::runUntilComplete(state->_toggleConnection(root));
    ASSERT_TRUE(state->_connected);
    ASSERT_TRUE(runtime.eventHandler) << "no capture while connected";
  }

  void signIn() {
    state->_auth = tovira::testing::signedInAuth(*account);
    // With autoConnect off, the toggle in connect() is what makes the connection; had start-up
    // already connected, the same toggle would take it down.
    state->_settings = state->_settings.copyWith({.mixedPort = kMixedPort, .autoConnect = false});
    state->_manifest = ClientManifest::fromJson(manifest);
    NodeInfo tokyo = tovira::testing::tokyoNode();
    tokyo.server = "edge.example.net";
    state->_nodes = {tokyo};
    state->_selectedNodeId = "tokyo";
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> shown;
    for (const NetworkLogEntry& row : state->_networkLog)
      shown.push_back(row.target);
    return shown;
  }

  tovira::testing::ManualClock clock;
  tovira::testing::ServiceStandIn standIn;
  std::shared_ptr<tovira::testing::StandInAccountRoutes> account =
      std::make_shared<tovira::testing::StandInAccountRoutes>();
  StandInJson manifest;
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<base::Prefs> prefs;
  ScriptedRuntime runtime;
  tovira::testing::RecordingSystemSettings systemSettings;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  tovira::testing::RetiredControllers retired;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(NetworkLog, ABatchBecomesRowsNewestFirstWithoutTheClientsOwnTraffic) {
  connect();
  // Starts the batch's delay of 750: the steps of 500 and 249 below reach 749 with nothing
  // recorded, and the last step of 1 flushes both rows.
  runtime.emit(event("1", "example.org", {"Tokyo", "Auto"}));
  clock.advance(500);
  runtime.emit(event("2", "news.example", {"DIRECT"}));
  // The service's own host, the node's address and a rule naming the node's server are the
  // client's own traffic.
  runtime.emit(event("3", "127.0.0.1", {"DIRECT"}));
  // No host here, so the destination address has to give the node away; it equals the manifest's
  // server.
  RuntimeConnectionInfo toNode = event("4", "", {"DIRECT"});
  toNode.destinationIP = "203.0.113.7";
  runtime.emit(toNode);
  // The host is an ordinary one; the event is dropped because its rule payload equals the server
  // signIn() gives the listed node.
  RuntimeConnectionInfo byRule = event("5", "cdn.example", {"DIRECT"});
  byRule.rulePayload = "edge.example.net";
  runtime.emit(byRule);
  // Later events of a batch do not move its flush.
  clock.advance(249);
  EXPECT_TRUE(state->_networkLog.empty());
  clock.advance(1);
  EXPECT_EQ(targets(), (std::vector<std::string>{"news.example", "example.org"}));
  const NetworkLogEntry& proxied = state->_networkLog.back();
  EXPECT_EQ(proxied.id, "net-0");
  EXPECT_EQ(proxied.outbound, "proxy");
  EXPECT_EQ(proxied.nodeName, std::optional<std::string>("Tokyo"));
  EXPECT_EQ(proxied.port, std::optional<std::int64_t>(443));
  EXPECT_EQ(proxied.mode, "rule");
  EXPECT_EQ(proxied.status, "recorded");
  EXPECT_EQ(state->_networkLog.front().outbound, "direct");
  EXPECT_EQ(state->_networkLog.front().nodeName, std::nullopt);

  // The same connection again, in a later batch, makes no second row.
  runtime.emit(event("1", "example.org", {"Tokyo", "Auto"}));
  runtime.emit(event("6", "shop.example", {"REJECT"}));
  RuntimeConnectionInfo failed = event("7", "down.example", {"REJECT"});
  failed.error = "dial tcp: connection refused";
  runtime.emit(failed);
  clock.advance(750);
  EXPECT_EQ(targets(), (std::vector<std::string>{"down.example", "shop.example", "news.example",
                                                 "example.org"}));
  // Both events carry a REJECT chain; the error text is what turns blocked into failed.
  EXPECT_EQ(state->_networkLog[0].status, "failed");
  EXPECT_EQ(state->_networkLog[1].status, "blocked");
  // Rows are numbered from the oldest, and dropped or repeated events use up no number:
  // example.org took 0, news.example 1, shop.example 2 and this row 3.
  EXPECT_EQ(state->_networkLog[0].id, "net-3");
}

TEST(ConnectionLogRows, OutboundFollowsTheChain) {
  struct Case {
    std::vector<std::string> chains;
    const char* outbound;
  };
  // A DIRECT entry outweighs a node name beside it, so Tokyo with DIRECT is direct. DIRECT
  // followed by REJECT is block, an empty chain gives unknown rather than proxy, and reject-drop
  // counts as a reject despite its lower case and longer name.
  const Case cases[] = {
      {{"Tokyo", "DIRECT"}, "direct"}, {{"Tokyo", "Auto"}, "proxy"}, {{}, "unknown"},
      {{"DIRECT", "REJECT"}, "block"}, {{"reject-drop"}, "block"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DesktopShellState::_connectionOutbound(event("x", "example.org", c.chains)),
              c.outbound);
  // The chain's last name found among the manifest's ids or names, in any letter case, gives the
  // name as the manifest writes it.
  const ClientManifest manifest = ClientManifest::fromJson(base::Json::parse(
      R"({"nodes": [{"id": "tk-1", "name": "Tokyo 1", "type": "ss", "server": "a.example",
                     "port": 1}]})"));
  EXPECT_EQ(routingManifestNodeName({"x", "TK-1"}, manifest),
            std::optional<std::string>("Tokyo 1"));
  EXPECT_EQ(routingManifestNodeName({"none"}, manifest), std::nullopt);
  // Without a manifest even an id that would match gives no name.
  EXPECT_EQ(routingManifestNodeName({"tk-1"}, std::nullopt), std::nullopt);
  // Different spellings of one host must come out as one text: scheme, port, path, outer spaces,
  // brackets and a trailing dot go, letters become lower case, and 2001:DB8:0:0::1 shortens to the
  // same 2001:db8::1 as the bracketed form.
  for (const auto& [text, normalized] : std::vector<std::pair<std::string, std::string>>{
           {" https://API.Example.com:8443/api/v1 ", "api.example.com"},
           {"[2001:DB8::1]", "2001:db8::1"},
           {"2001:DB8:0:0::1", "2001:db8::1"},
           {"Edge.Example.NET.", "edge.example.net"},
           {"", ""}})
    EXPECT_EQ(normalizeConnectionLogEndpoint(text), normalized) << text;
}

TEST_F(NetworkLog, AHiddenWindowWaitsLongerAndShowingItAgainRecordsAtOnce) {
  connect();
  runtime.emit(event("1", "example.org", {"DIRECT"}));
  clock.advance(200);
  // Hiding restarts the wait that is already running: it ends 5000 after this call, which is 5200
  // after the event, and not at the 750 a visible window would have had.
  state->onLifecycleChange(ShellLifecycle::hidden);
  clock.advance(4999);
  EXPECT_TRUE(state->_networkLog.empty());
  clock.advance(1);
  EXPECT_EQ(targets(), (std::vector<std::string>{"example.org"}));

  runtime.emit(event("2", "news.example", {"DIRECT"}));
  // Longer than the visible delay of 750, so the size staying at 1 shows that the longer wait also
  // holds for a batch begun while hidden.
  clock.advance(1000);
  EXPECT_EQ(state->_networkLog.size(), 1u);
  // No clock step follows, so the rows must be written inside this call.
  state->onLifecycleChange(ShellLifecycle::resumed);
  EXPECT_EQ(targets(), (std::vector<std::string>{"news.example", "example.org"}));
}

TEST_F(NetworkLog, EveryListTheEventsFeedStaysBoundedUnderABurst) {
  connect();
  // Far more connections in one batch than any list may hold, all distinct.
  constexpr int kBurst = 20000;
  for (int i = 0; i < kBurst; ++i)
    runtime.emit(
        event("id-" + std::to_string(i), "host" + std::to_string(i) + ".example", {"DIRECT"}));
  // The clock has not moved yet, so the limit on waiting events must hold while they arrive and
  // not just once they are flushed.
  EXPECT_LE(state->_pendingConnectionEvents.size(), DesktopShellState::kMaxPendingConnectionEvents);
  clock.advance(750);
  ASSERT_EQ(state->_networkLog.size(), DesktopShellState::kMaxNetworkLogEntries);
  // The newest connection is on top, and the batch's oldest ones were the ones let go.
  EXPECT_EQ(state->_networkLog.front().target, "host" + std::to_string(kBurst - 1) + ".example");
  EXPECT_LE(state->_recordedConnectionKeys.size(), DesktopShellState::kMaxRecordedConnectionKeys);
  // The set and the list of insertion order must drop the same keys together; if one kept a key
  // the other lost, their sizes would part.
  EXPECT_EQ(state->_recordedConnectionKeys.size(), state->_recordedConnectionKeyOrder.size());
  EXPECT_TRUE(std::any_of(state->_logs.begin(), state->_logs.end(), [](const RuntimeLogEntry& e) {
    return e.message.starts_with("Network log skipped ");
  }));

  // Batch after batch, the lists stay where they are.
  for (int batch = 0; batch < 20; ++batch) {
    // Adds 6000 more connections over the 20 rounds, each with its own id, so the limits are tried
    // by repeated flushes as well as by one large batch.
    for (int i = 0; i < 300; ++i)
      runtime.emit(event("b" + std::to_string(batch) + "-" + std::to_string(i), "later.example",
                         {"DIRECT"}));
    clock.advance(750);
    EXPECT_EQ(state->_networkLog.size(), DesktopShellState::kMaxNetworkLogEntries);
    EXPECT_LE(state->_recordedConnectionKeys.size(), DesktopShellState::kMaxRecordedConnectionKeys);
    EXPECT_LE(state->_logs.size(), DesktopShellState::kMaxLogEntries);
  }
}

TEST_F(NetworkLog, EventsAfterTheConnectionEndedAreNotRecordedAndClearingEmptiesBothLogs) {
  connect();
  runtime.emit(event("1", "example.org", {"DIRECT"}));
  clock.advance(750);
  ASSERT_EQ(state->_networkLog.size(), 1u);
  // Still waiting for its flush when the connection ends, so disconnecting has to throw it away.
  runtime.emit(event("2", "pending.example", {"DIRECT"}));
  base::runUntilComplete(state->_toggleConnection(root));
  ASSERT_FALSE(state->_connected);
  EXPECT_FALSE(runtime.eventHandler) << "the capture outlived the connection";
  // Well past the 750 of a visible window and equal to the 5000 of a hidden one, so a flush left
  // running would show up here.
  clock.advance(5000);
  EXPECT_EQ(targets(), (std::vector<std::string>{"example.org"}));

  state->_clearLogs(root);
  EXPECT_TRUE(state->_networkLog.empty());
  EXPECT_TRUE(state->_logs.empty());
  EXPECT_TRUE(root->shown("Logs cleared"));
}

} // namespace
