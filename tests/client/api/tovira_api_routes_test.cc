// The node, manifest, traffic, usage and routing routes against the service stand-in.

#include "api/tovira_api.h"
#include "client/api/api_test_support.h"
#include "models/tovira_api_error.h"
#include "support/service_standin.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

Json group(Json nodes, std::string name = "Asia") {
  return Json{{"groupName", name}, {"nodes", std::move(nodes)}};
}

// Numbers run from from up to from + count - 1: namedNodes(20, 20) gives n20 to n39, which lets
// pages follow on without overlap.
Json namedNodes(int from, int count) {
  Json nodes = Json::array();
  for (int i = from; i < from + count; ++i)
    nodes.push_back({{"id", "n" + std::to_string(i)}, {"name", "Node " + std::to_string(i)}});
  return nodes;
}

class TOVIRAApiRoutesTest : public ::testing::Test {
protected:
  TOVIRAApiRoutesTest()
      : api({.settings = testApiSettings(),
             .baseUrl = standIn.baseUrl(),
             .loadDeviceIdentity = fixedIdentity()}) {}

  // Lists node requests in the order they were sent, without the /api/v1 prefix, so tests can
  // compare the full paging sequence including the query.
  std::vector<std::string> nodeTargets() const {
    std::vector<std::string> out;
    for (const auto& request : standIn.requestsTo("/api/v1/client/nodes"))
      out.push_back(request.target.substr(std::string("/api/v1").size()));
    return out;
  }

  // Must stay above api, whose constructor arguments read the base URL from it.
  ServiceStandIn standIn;
  TOVIRAApi api;
};

TEST_F(TOVIRAApiRoutesTest, FollowsEveryPaginationStyleOfRealisticPages) {
  std::vector<StandInJson> nodes;
  for (int i = 0; i < 250; ++i)
    nodes.push_back(standInNode(i));
  // The same 250 nodes are announced in three ways. At 100 a page each style must lead to the same
  // three requests, for 100, 100 and 50 nodes.
  for (auto style :
       {PaginationStyle::topLevel, PaginationStyle::nestedHasMore, PaginationStyle::nextPage}) {
    standIn.clearRequests();
    standIn.setNodes(nodes, 100, style);
    auto result = runUntilComplete(api.fetchNodes("token"));
    ASSERT_EQ(result.size(), 250u);
    // The first request names no page. The later ones repeat the page size of 100 that the service
    // used.
    EXPECT_EQ(nodeTargets(),
              (std::vector<std::string>{"/client/nodes", "/client/nodes?page=2&page_size=100",
                                        "/client/nodes?page=3&page_size=100"}));
    const NodeInfo& even = result[0];
    EXPECT_EQ(even.id, "node-0");
    EXPECT_EQ(even.region, "Japan");
    EXPECT_EQ(even.countryCode, "JP");
    EXPECT_EQ(even.tier, "vip");
    EXPECT_EQ(even.server, "203.0.113.1");
    EXPECT_EQ(even.port, 8000);
    EXPECT_EQ(even.status, "maintenance");
    EXPECT_FALSE(even.available);
    EXPECT_EQ(even.tags, (std::vector<std::string>{"fast", "stable"}));
    const NodeInfo& odd = result[1];
    EXPECT_EQ(odd.server, "node-1.nodes.example.net");
    EXPECT_EQ(odd.port, 443);
    EXPECT_TRUE(odd.available);
    EXPECT_EQ(odd.latencyMs, 41);
    EXPECT_EQ(odd.loadPercent, 7);
    // The last node is still last, so pages are joined in the order they were requested.
    EXPECT_EQ(result[249].id, "node-249");
    EXPECT_EQ(standIn.requests().back().headers.at("authorization"), "Bearer token");
  }
}

TEST_F(TOVIRAApiRoutesTest, PaginationScripts) {
  struct Case {
    std::string name;
    std::vector<Json> pages;
    std::vector<std::string> targets;
    // Left empty when a row checks just the requests; an empty list is not an expectation of no
    // nodes.
    std::vector<std::string> ids{};
    // Empty means the call must succeed.
    std::string failure{};
  };
  Json repeatNodes = namedNodes(0, 2);
  // A total of 45 at 20 a page needs three requests. With a has-more flag the next page_size is
  // the number of nodes received, 7 in that row; with nextPage and a single node it is 20. A next
  // page that was already requested, or a reply that says page 1 when page 2 was asked for, is
  // refused, since following it would loop. An id seen again is merged and not listed twice.
  std::vector<Case> cases = {
      {"no pagination keys",
       {{{"groups", {group(namedNodes(0, 3))}}}},
       {"/client/nodes"},
       {"n0", "n1", "n2"}},
      {"total without page size",
       {{{"groups", {group(namedNodes(0, 20))}}, {"total", 45}},
        {{"groups", {group(namedNodes(20, 20))}}, {"total", 45}},
        {{"groups", {group(namedNodes(40, 5))}}, {"total", 45}}},
       {"/client/nodes", "/client/nodes?page=2&page_size=20", "/client/nodes?page=3&page_size=20"}},
      {"has-more text in a pagination object",
       {{{"groups", {group(namedNodes(0, 7))}}, {"pagination", {{"hasMore", "yes"}}}},
        {{"groups", {group(namedNodes(7, 2))}}, {"pagination", {{"hasMore", false}}}}},
       {"/client/nodes", "/client/nodes?page=2&page_size=7"}},
      {"next page already requested",
       {{{"groups", {group(namedNodes(0, 1))}}, {"nextPage", 2}},
        {{"groups", {group(namedNodes(1, 1))}}, {"nextPage", 3}},
        {{"groups", {group(namedNodes(2, 1))}}, {"page", 1}, {"nextPage", 2}}},
       {"/client/nodes", "/client/nodes?page=2&page_size=20", "/client/nodes?page=3&page_size=20"},
       {},
       "Bad state: invalid client nodes pagination"},
      {"service stuck on page one",
       {{{"groups", {group(namedNodes(0, 1))}}, {"page", 1}, {"nextPage", 2}}},
       {"/client/nodes", "/client/nodes?page=2&page_size=20"},
       {},
       "Bad state: invalid client nodes pagination"},
      {"same id on pages one and three",
       {{{"groups", {group(namedNodes(0, 2))}}, {"meta", {{"next_page", "2"}}}},
        {{"groups", {group(namedNodes(2, 1))}}, {"meta", {{"page", 2}, {"next_page", 3}}}},
        {{"groups", {group({{{"id", "n0"}, {"name", "Renamed"}}})}}, {"page", 3}}},
       {"/client/nodes", "/client/nodes?page=2&page_size=20", "/client/nodes?page=3&page_size=20"},
       {"n0", "n1", "n2"}},
      {"a blank name fails the call",
       {{{"groups",
          {group(Json::array({{{"id", "a"}, {"name", "A"}}, {{"id", "b"}, {"name", " "}}}))}}}},
       {"/client/nodes"},
       {},
       "Bad state: invalid client nodes response"},
      {"groups not a list",
       {{{"groups", {{"a", 1}}}}},
       {"/client/nodes"},
       {},
       "Bad state: invalid client nodes response"},
      // Private nodes come last, under either spelling; a null under one is no list at all.
      {"private nodes under the second spelling",
       {{{"groups", {group(namedNodes(0, 1))}}, {"private_nodes", namedNodes(5, 2)}}},
       {"/client/nodes"},
       {"n0", "n5", "n6"}},
      {"a null first spelling beside private nodes",
       {{{"groups", {group(namedNodes(0, 1))}},
         {"privateNodes", nullptr},
         {"private_nodes", namedNodes(5, 2)}}},
       {"/client/nodes"},
       {"n0", "n5", "n6"}},
      {"a null second spelling beside private nodes",
       {{{"groups", {group(namedNodes(0, 1))}},
         {"private_nodes", nullptr},
         {"privateNodes", namedNodes(5, 2)}}},
       {"/client/nodes"},
       {"n0", "n5", "n6"}},
      {"the first spelling wins",
       {{{"groups", {group(namedNodes(0, 1))}},
         {"private_nodes", namedNodes(5, 2)},
         {"privateNodes", namedNodes(7, 1)}}},
       {"/client/nodes"},
       {"n0", "n7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.clearRequests();
    standIn.scriptNodePages(c.pages);
    // Kept in a variable, because the node list is read from the finished task after the failure
    // check.
    auto task = api.fetchNodes("t");
    auto failure = failureOf(task);
    // Checked for failing rows too, which shows how far the client went before it gave up.
    EXPECT_EQ(nodeTargets(), c.targets);
    if (!c.failure.empty()) {
      EXPECT_EQ(printed(failure), c.failure);
      continue;
    }
    ASSERT_EQ(failure, nullptr) << printed(failure);
    if (!c.ids.empty()) {
      std::vector<std::string> ids;
      for (const auto& node : task.result())
        ids.push_back(node.id);
      EXPECT_EQ(ids, c.ids);
    }
  }
  // The merged entry keeps its first place and takes the later values.
  standIn.scriptNodePages(cases[5].pages);
  // cases[5] is the row with the same id on pages one and three. It is picked by position, so a
  // row inserted above it would silently change what is tested here.
  EXPECT_EQ(runUntilComplete(api.fetchNodes("t"))[0].name, "Renamed");
}

TEST_F(TOVIRAApiRoutesTest, StopsAtTheSafeLimitOfAThousandPages) {
  // One page that always announces another, served again for each request. It names no page
  // number, so the check for a stuck service does not end the run early, and its repeated id is
  // merged.
  standIn.scriptNodePages({{{"groups", {group(namedNodes(0, 1))}}, {"hasMore", true}}});
  auto failure = failureOf(api.fetchNodes("t"));
  EXPECT_EQ(printed(failure), "Bad state: client nodes pagination exceeds safe limit");
  // A thousand pages read, and the request for one more made.
  ASSERT_TRUE(base::runLoopUntil([&] { return nodeTargets().size() == 1001; }));
  // The page size is 1 because the page held one node.
  EXPECT_EQ(nodeTargets().back(), "/client/nodes?page=1001&page_size=1");
}

TEST(TOVIRAApiNodeReaders, DeriveEveryAttributeFromLooseNodeObjects) {
  // The second argument is an empty object, so what is read comes from the node itself or from a
  // default.
  auto read = [](Json node) { return TOVIRAApi::_nodeInfo(node, Json::object()); };
  struct Case {
    std::string name;
    Json node;
    std::string server;
    std::int64_t port;
  };
  // The host and port may share one text, and a separate port key wins over the port in that text
  // unless it is 0: "a.example:1" with serverPort 2 gives 2, while "a.example:3" with port 0 gives
  // 3. Endpoint given as text supplies the port but no server. IPv6 brackets, URL scheme and path
  // are removed, and the URL's host is lowercased.
  const std::vector<Case> addresses = {
      {"host and port in server", {{"server", "203.0.113.5:8443"}}, "203.0.113.5", 8443},
      {"bracketed IPv6", {{"server", "[2001:db8::1]:443"}}, "2001:db8::1", 443},
      {"endpoint object with port text",
       {{"endpoint", {{"host", "203.0.113.9"}, {"port", "9443"}}}},
       "203.0.113.9",
       9443},
      {"endpoint text gives only a port", {{"endpoint", "203.0.113.9:9443"}}, "", 9443},
      {"endpoint object server with port",
       {{"endpoint", {{"server", "203.0.113.9:9443"}}}},
       "203.0.113.9",
       9443},
      {"URL server", {{"address", "https://Node.Example.NET:8443/path"}}, "node.example.net", 8443},
      {"port key wins", {{"server", "a.example:1"}, {"serverPort", 2}}, "a.example", 2},
      {"zero port key falls back to the text",
       {{"server", "a.example:3"}, {"port", 0}},
       "a.example",
       3},
  };
  for (const auto& c : addresses) {
    Json node = c.node;
    // A node needs a name to be valid, so it is added here and the rows can hold address keys
    // alone.
    node["name"] = "n";
    const NodeInfo info = read(node);
    EXPECT_EQ(info.server, c.server) << c.name;
    EXPECT_EQ(info.port, c.port) << c.name;
  }

  // Values are rounded and held within 0 to 100: 42.6 gives 43, "150" gives 100 and "-3" gives 0.
  // -1 means the load is unknown, for missing, blank or unreadable input, so it must not be shown
  // as a percentage.
  const std::vector<std::pair<Json, std::int64_t>> loads = {
      {"150", 100}, {"-3", 0}, {"abc", -1}, {Json(), -1}, {42.6, 43}, {" ", -1}, {7, 7}};
  for (const auto& [value, expected] : loads) {
    Json node = {{"name", "n"}};
    // A null in the table means that the key is left out.
    if (!value.is_null())
      node["load"] = value;
    EXPECT_EQ(read(node).loadPercent, expected) << value.dump();
  }

  // The rows fix which key decides. A connectable key wins even when it is null, which counts as
  // no. An available key comes before the status, so "yes" beats offline. A node marked not
  // visible is unavailable although enabled, and one that says nothing is unavailable too.
  const std::vector<std::pair<Json, bool>> availability = {
      {{{"connectable", "no"}, {"status", "online"}, {"available", true}}, false},
      {{{"connectable", nullptr}, {"status", "online"}}, false},
      {{{"enabled", true}}, true},
      {Json::object(), false},
      {{{"status", "Maintenance"}}, false},
      {{{"status", "busy"}}, true},
      {{{"enabled", "1"}, {"is_visible", "no"}}, false},
      {{{"available", "yes"}, {"status", "offline"}}, true},
  };
  for (const auto& [fields, expected] : availability) {
    Json node = fields;
    node["name"] = "n";
    EXPECT_EQ(read(node).available, expected) << node.dump();
  }

  // Tags given as one text are split at commas and spaces, and the empty piece between them is
  // dropped.
  EXPECT_EQ(read({{"name", "n"}, {"tags", "fast,  stable gaming"}}).tags,
            (std::vector<std::string>{"fast", "stable", "gaming"}));
  // List entries are trimmed, and blanks and the word "null" are removed. With no tier key
  // present, the tier is taken from the tags.
  const NodeInfo padded = read({{"name", "n"}, {"tags", {" vip ", "null", ""}}});
  EXPECT_EQ(padded.tags, (std::vector<std::string>{"vip"}));
  EXPECT_EQ(padded.tier, "vip");
  const NodeInfo emptyFirst = read({{"name", "n"}, {"tags", {"", "vip"}}});
  EXPECT_EQ(emptyFirst.tags, (std::vector<std::string>{"vip"}));
  // The tier looks at the first entry of the list as received, not of the cleaned list: a blank
  // first entry gives no tier, although "vip" remains as a tag.
  EXPECT_EQ(emptyFirst.tier, "");
  // pool_tiers is preferred to the tags when both are present.
  EXPECT_EQ(read({{"name", "n"}, {"pool_tiers", {"gold"}}, {"tags", {"vip"}}}).tier, "gold");

  const NodeInfo full = read({{"name", " Tokyo 1 "},
                              {"node_id", 17},
                              {"countryName", "Japan"},
                              {"country_code", "jp"},
                              {"city_name", "Tokyo"},
                              {"latency_ms", "88"},
                              {"node_type", "Private_Node"},
                              {"created_at", " "},
                              {"startsAt", "2026-01-01"},
                              {"monthly_traffic_limit_bytes", "1024"}});
  // A numeric id is kept as text.
  EXPECT_EQ(full.id, "17");
  EXPECT_EQ(full.name, "Tokyo 1");
  EXPECT_EQ(full.region, "Japan");
  EXPECT_EQ(full.countryCode, "JP");
  EXPECT_EQ(full.cityName, "Tokyo");
  EXPECT_EQ(full.latencyMs, 88);
  EXPECT_EQ(full.nodeType, "private_node");
  // No route category was given, so the node type is used, lowercased.
  EXPECT_EQ(full.routeCategory, "private_node");
  // A blank created_at stays blank; startsAt is not taken in its place.
  EXPECT_EQ(full.createdAt, "");
  EXPECT_EQ(full.monthlyTrafficLimitBytes, 1024);
  // A missing limit stays unset, so it can be told apart from a limit of 0.
  EXPECT_EQ(read({{"name", "n"}}).monthlyTrafficLimitBytes, std::nullopt);
  // With no id of its own, a node is identified by its name.
  EXPECT_EQ(read({{"name", "n"}}).id, "n");

  const auto privateNodes = TOVIRAApi::_parseClientNodesPage(
      {{"groups", Json::array()}, {"privateNodes", {{{"name", "a"}}, {{"name", "b"}}}}});
  ASSERT_EQ(privateNodes.size(), 2u);
  // These nodes give no region, so they are labelled by the list they came from.
  EXPECT_EQ(privateNodes[0].region, "Private");
  EXPECT_EQ(privateNodes[1].region, "Private");
}

TEST_F(TOVIRAApiRoutesTest, ReadsARealisticManifestAndRefusesBrokenOnes) {
  standIn.setManifest(standInManifest(300));
  const ClientManifest manifest = runUntilComplete(api.fetchManifest("t"));
  // A large manifest must come through whole, with no nodes dropped.
  EXPECT_EQ(manifest.nodes.size(), 300u);
  EXPECT_EQ(manifest.mixedPort, 7890);

  // This local variable hides the helper function group() for the rest of the test.
  const Json group = {{"name", "Auto"}, {"type", "select"}, {"proxies", {"a"}}};
  const Json node = {
      {"id", "a"},       {"name", "A"},
      {"type", "vless"}, {"server", "a.example"},
      {"port", 443},     {"auth", {{"uuid", "6f1c2d9e-8a1b-4c3d-9e2f-1a2b3c4d5e6f"}}}};
  // Builds a manifest from its parts. A null mixedPort leaves the key out, and the keys of extra
  // are set last, so they can replace the standard ones.
  auto manifestWith = [&](Json mixedPort, Json nodes, Json groups, Json extra = Json::object()) {
    Json data = {{"defaults", Json::object()}, {"nodes", nodes}, {"proxy_groups", groups}};
    if (!mixedPort.is_null())
      data["defaults"]["mixed_port"] = mixedPort;
    for (auto& [key, value] : extra.items())
      data[key] = value;
    return data;
  };
  // The port may be a number or numeric text but must be present and not 0. An empty node list is
  // accepted when an access message, at the top or inside subscription, explains it. That message
  // does not excuse a group without a name, and groups that are not a list are refused even when
  // nodes are present.
  const std::vector<std::pair<Json, bool>> cases = {
      {manifestWith(1080, {node}, {group}), true},
      {manifestWith("1080", {node}, {group}), true},
      {manifestWith(1080.7, {node}, {group}), true},
      {manifestWith(0, {node}, {group}), false},
      {manifestWith("abc", {node}, {group}), false},
      {manifestWith(Json(), {node}, {group}), false},
      {manifestWith(1080, Json::array(), {group}, {{"accessMessage", "Renew your plan"}}), true},
      {manifestWith(1080, Json::array(), {group},
                    {{"subscription", {{"access_message", "Renew"}}}}),
       true},
      {manifestWith(1080, Json::array(), {group}), false},
      {manifestWith(1080, Json::array(), {{{"type", "select"}}}, {{"accessMessage", "Renew"}}),
       false},
      {manifestWith(1080, {node}, Json::object()), false},
  };
  for (const auto& [data, accepted] : cases) {
    standIn.setManifest(data);
    auto task = api.fetchManifest("t");
    auto failure = failureOf(task);
    if (accepted) {
      EXPECT_EQ(failure, nullptr) << data.dump() << printed(failure);
      // The check reads 1080.7 as 1080; the manifest record keeps its own reading.
      if (!failure) {
        EXPECT_GE(task.result().mixedPort, 1080) << data.dump();
      }
    } else {
      EXPECT_EQ(printed(failure), "Bad state: invalid client manifest response") << data.dump();
    }
  }
}

TEST_F(TOVIRAApiRoutesTest, ReadsLiveTrafficByTheFirstPresentKey) {
  // For each direction the keys are tried in order, and a null or blank value moves on to the
  // next. A value that is present but unusable, such as -1, 1.5 or "x", fails the call even though
  // a good download follows. 12.0 is whole and passes. Both directions are needed: down alone is
  // refused.
  const std::vector<std::tuple<Json, std::int64_t, std::int64_t, bool>> cases = {
      {{{"linkDownBytesPerSec", 100}, {"linkUpBytesPerSec", 5}}, 100, 5, true},
      {{{"link_down_bytes_per_sec", "7"}, {"up", 12.0}}, 7, 12, true},
      {{{"down", 12.0}, {"upload", 1}}, 12, 1, true},
      {{{"down", nullptr}, {"download", 3}, {"up", " "}, {"upload", 4}}, 3, 4, true},
      {{{"down", -1}, {"download", 5}, {"up", 1}}, 0, 0, false},
      {{{"down", 1.5}, {"download", 5}, {"up", 1}}, 0, 0, false},
      {{{"down", "x"}, {"download", 5}, {"up", 1}}, 0, 0, false},
      {{{"down", 1}}, 0, 0, false},
  };
  for (const auto& [data, down, up, ok] : cases) {
    standIn.setLiveTraffic(data);
    auto task = api.fetchLiveTraffic("t");
    auto failure = failureOf(task);
    if (ok) {
      ASSERT_EQ(failure, nullptr) << data.dump() << printed(failure);
      EXPECT_EQ(task.result().down, down) << data.dump();
      EXPECT_EQ(task.result().up, up) << data.dump();
    } else {
      EXPECT_EQ(printed(failure), "Bad state: invalid live traffic response") << data.dump();
    }
  }
  // A list in place of an object must give the same failure as bad numbers.
  standIn.setLiveTraffic(Json::array());
  EXPECT_EQ(printed(failureOf(api.fetchLiveTraffic("t"))),
            "Bad state: invalid live traffic response");
}

TEST_F(TOVIRAApiRoutesTest, ReportsUsageWithItsKeysInOrder) {
  const auto at = base::DateTime::utc(2026, 5, 1, 12, 30, 15, 250);
  // The negative download is sent as 0, so the total is 10 + 0 = 10 and not 5. The device id and
  // nonce are sent trimmed.
  runUntilComplete(api.reportUsage("t", {.deviceId = "  dev-1 ",
                                         .downloadBytes = -5,
                                         .nodeName = "Tokyo 1",
                                         .nonce = " n-1 ",
                                         .recordedAt = at,
                                         .source = "runtime",
                                         .uploadBytes = 10}));
  const auto sent = standIn.requestsTo("/api/v1/client/usage/report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The text is compared as a whole, which fixes the key order and shows the time in UTC with
  // milliseconds.
  EXPECT_EQ(sent[0].body,
            R"({"node_name":"Tokyo 1","source":"runtime","device_id":"dev-1","upload_bytes":10,)"
            R"("download_bytes":0,"total_bytes":10,"recorded_at":"2026-05-01T12:30:15.250Z",)"
            R"("nonce":"n-1"})");

  // A blank nonce is left out; the device id falls back to the token's claim, then the store.
  standIn.clearRequests();
  const std::string claim = tokenWithPayload(R"({"device_id":"dev-claim"})");
  runUntilComplete(
      api.reportUsage(claim, {.nonce = "  ", .recordedAt = at + std::chrono::microseconds(7)}));
  // This token carries no readable claims and the report names no device, so the stored id is the
  // last resort.
  runUntilComplete(api.reportUsage("opaque", {.recordedAt = at}));
  const auto reports = standIn.usageReports();
  // Clearing the requests did not clear the usage reports, so index 0 is the report from the start
  // of the test and the two new ones are at 1 and 2.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FALSE(reports[1].contains("nonce"));
  EXPECT_EQ(reports[1]["device_id"], "dev-claim");
  // 250 ms plus 7 microseconds gives .250007: microseconds are written out when there are any, and
  // otherwise three digits are used.
  EXPECT_EQ(reports[1]["recorded_at"], "2026-05-01T12:30:15.250007Z");
  EXPECT_EQ(reports[2]["device_id"], kStoredDeviceId);
}

TEST_F(TOVIRAApiRoutesTest, ChangesRoutingRulesUnderTheRevisionTheCallerSaw) {
  // Revisions start at 1 and go up by one with each accepted change: the upsert gives 2, the move
  // 3, the default action 4 and the final delete 5. The literals passed below follow from this, so
  // adding a change means renumbering the later ones.
  auto snapshot = runUntilComplete(api.fetchRoutingRules("t"));
  EXPECT_EQ(snapshot.revision, 1);
  EXPECT_TRUE(snapshot.rules.empty());

  snapshot = runUntilComplete(
      api.upsertRoutingRule("t", "example.com", RoutingAction::direct, snapshot.revision));
  ASSERT_EQ(snapshot.rules.size(), 1u);
  EXPECT_EQ(snapshot.rules[0].domain, "example.com");
  EXPECT_EQ(snapshot.rules[0].action, RoutingAction::direct);
  // Copied out, because snapshot is replaced by the next call.
  const auto id = snapshot.rules[0].id;

  snapshot = runUntilComplete(api.moveRoutingRule("t", id, RoutingAction::proxy, 2));
  EXPECT_EQ(snapshot.rules[0].action, RoutingAction::proxy);
  snapshot = runUntilComplete(api.setRoutingDefaultAction("t", RoutingAction::direct, 3));
  EXPECT_EQ(snapshot.defaultAction, RoutingAction::direct);

  // A stale revision is the service's refusal, passed through unchanged.
  auto stale = failureOf(api.deleteRoutingRule("t", id, 3));
  // The failure must arrive as a TOVIRAApiError, so that callers can tell a conflict from other
  // failures by its code.
  const auto* conflict = failureAs<TOVIRAApiError>(stale);
  ASSERT_NE(conflict, nullptr) << printed(stale);
  EXPECT_EQ(conflict->code(), "ROUTING_REVISION_CONFLICT");
  EXPECT_EQ(conflict->statusCode(), 409);

  // The refused delete changed nothing, so the same rule can still be deleted under revision 4.
  snapshot = runUntilComplete(api.deleteRoutingRule("t", id, 4));
  EXPECT_TRUE(snapshot.rules.empty());
  EXPECT_EQ(snapshot.revision, 5);

  // The known revision equals the current one, so the service reports no change.
  const auto info = runUntilComplete(api.fetchRoutingRulesRevision("t", 5));
  EXPECT_FALSE(info.changed);
  const auto preview =
      runUntilComplete(api.previewRoutingDomain("t", "https://Video.Example.com/watch"));
  EXPECT_EQ(preview.domain, "video.example.com");

  std::vector<std::pair<std::string, std::string>> sent;
  // Seven characters is the length of "/api/v1", which is cut from each target.
  for (const auto& request : standIn.requestsTo("/api/v1/me/routing-rules"))
    sent.emplace_back(request.method + " " + request.target.substr(7), request.body);
  // The exact list also proves that the refused delete was sent once and not repeated with a newer
  // revision. Deletes carry the expected revision in a body, and the preview sends the address as
  // typed, leaving its reduction to a domain to the service.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET /me/routing-rules", ""},
      {"POST /me/routing-rules/rules",
       R"({"domain":"example.com","action":"DIRECT","expectedRevision":1})"},
      {"PATCH /me/routing-rules/rules/1", R"({"action":"PROXY","expectedRevision":2})"},
      {"PUT /me/routing-rules/preferences", R"({"action":"DIRECT","expectedRevision":3})"},
      {"DELETE /me/routing-rules/rules/1", R"({"expectedRevision":3})"},
      {"DELETE /me/routing-rules/rules/1", R"({"expectedRevision":4})"},
      {"GET /me/routing-rules/revision?knownRevision=5", ""},
      {"POST /me/routing-rules/normalize", R"({"input":"https://Video.Example.com/watch"})"},
  };
  EXPECT_EQ(sent, expected);
}

TEST_F(TOVIRAApiRoutesTest, PortalContentTakesNoToken) {
  standIn.setPortalContent({{"announcement", {{"title", "Maintenance"}, {"body", "Tonight"}}}});
  runUntilComplete(api.fetchPortalContent());
  const auto sent = standIn.requestsTo("/api/v1/portal-content");
  ASSERT_EQ(sent.size(), 1u);
  // The device id still goes along; the token alone is absent.
  EXPECT_FALSE(sent[0].hasHeader("authorization"));
  EXPECT_EQ(sent[0].headers.at("x-device-id"), kStoredDeviceId);
}

TEST(TOVIRAApiStrictReaders, ReadRequiredAndOptionalNumbers) {
  const std::string m = "bad";
  // Numbers are cut toward zero, so 7.9 gives 7, but the text "1.5" is refused: text has to be a
  // whole number, with spaces around it allowed.
  EXPECT_EQ(TOVIRAApi::_requiredInt(Json(-4), m), -4);
  EXPECT_EQ(TOVIRAApi::_requiredInt(Json(7.9), m), 7);
  EXPECT_EQ(TOVIRAApi::_requiredInt(Json(" -12 "), m), -12);
  for (const Json& bad : {Json(""), Json("null"), Json("1.5"), Json(), Json(true)})
    EXPECT_THROW(TOVIRAApi::_requiredInt(bad, m), base::StateError) << bad.dump();

  // Named variables are needed because the readers take pointers to values; a null pointer stands
  // for a missing key.
  const Json blank = "  ", nul = "null", real = 3.0, text = " 42 ", negative = -1;
  // The null pointer, the blank and the text "null" are skipped, 3.0 is the first usable value,
  // and the -1 after it is not looked at.
  EXPECT_EQ(TOVIRAApi::_requiredInt64({nullptr, &blank, &nul, &real, &negative}, m), 3);
  EXPECT_EQ(TOVIRAApi::_requiredInt64({&text}, m), 42);
  // A negative value ends the search with an error, even though a valid 42 follows.
  EXPECT_THROW(TOVIRAApi::_requiredInt64({&negative, &text}, m), base::StateError);
  EXPECT_THROW(TOVIRAApi::_requiredInt64({&blank}, m), base::StateError);

  EXPECT_EQ(TOVIRAApi::_requiredDouble(Json(" 2.5 "), m), 2.5);
  EXPECT_EQ(TOVIRAApi::_requiredDouble(Json(3), m), 3.0);
  EXPECT_THROW(TOVIRAApi::_requiredDouble(Json("x"), m), base::StateError);
  const Json word = "abc";
  // A word that is not a number counts as present and reads as 0, whereas blank or "null" values
  // alone leave the result unset.
  EXPECT_EQ(TOVIRAApi::_nullableDouble({&blank, &word}), 0.0);
  EXPECT_EQ(TOVIRAApi::_nullableDouble({&blank, &nul}), std::nullopt);
  EXPECT_EQ(TOVIRAApi::_firstInt64({&nul, &text}), 42);
  // This reader does not throw: with nothing usable it gives 0, where _requiredInt64 fails on the
  // same input.
  EXPECT_EQ(TOVIRAApi::_firstInt64({&blank}), 0);
}

} // namespace
} // namespace tovira
