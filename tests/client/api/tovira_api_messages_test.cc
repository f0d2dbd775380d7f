// The messages, share-link and device-session routes against the account stand-in.

#include "api/tovira_api.h"
#include "client/api/api_test_support.h"
#include "models/tovira_api_error.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

class TOVIRAApiAccountRoutesTest : public ::testing::Test {
protected:
  // The base URL is read from standIn while api is being initialised, so standIn has to be
  // constructed first. The routes are added in the body, before a test can send a request.
  TOVIRAApiAccountRoutesTest()
      : api({.settings = testApiSettings(),
             .baseUrl = standIn.baseUrl(),
             .loadDeviceIdentity = fixedIdentity()}) {
    standIn.addRoutes(routes);
    token = routes->grantAccessToken();
  }

  StandInJson lastBody(const std::string& prefix) const {
    auto sent = standIn.requestsTo(prefix);
    return sent.empty() ? StandInJson() : StandInJson::parse(sent.back().body, nullptr, false);
  }

  // Declaration order matters: members are constructed from top to bottom and destroyed in
  // reverse, so standIn exists before api asks for its URL and outlives api.
  ServiceStandIn standIn;
  // Shared with standIn, so a change a test makes to these fields shows up in later replies
  // without registering the routes again.
  std::shared_ptr<StandInAccountRoutes> routes = std::make_shared<StandInAccountRoutes>();
  TOVIRAApi api;
  std::string token;
};

TEST_F(TOVIRAApiAccountRoutesTest, MessagesAreReadInOrderAndOneBadItemFailsTheList) {
  // The two items mix value types and keys: the id comes as a number and as text, and read comes
  // as the text "1" or not at all. The second has content but no title and is still a valid
  // message.
  routes->messages = {
      {{"id", 2}, {"title", "Maintenance"}, {"content_en", "Tonight"}, {"read", "1"}},
      {{"id", "3"}, {"content", "Body only"}, {"created_at", "2026-01-01"}}};
  auto messages = runUntilComplete(api.fetchMessages(token));
  // The expected 1 matches the second message, which has no read key and so counts as unread.
  EXPECT_EQ(messages.unread, 1);
  ASSERT_EQ(messages.items.size(), 2u);
  EXPECT_EQ(messages.items[0].title, "Maintenance");
  EXPECT_EQ(messages.items[0].contentEn, "Tonight");
  EXPECT_TRUE(messages.items[0].read);
  EXPECT_EQ(messages.items[1].id, 3);
  EXPECT_FALSE(messages.items[1].read);
  EXPECT_EQ(messages.items[1].createdAt, "2026-01-01");

  // Three ways to be invalid: an id of 0, an item whose one text is title_en, and an item that is
  // not an object.
  for (StandInJson bad : {StandInJson{{"id", 0}, {"title", "Zero"}},
                          StandInJson{{"id", 4}, {"title_en", "Only English"}}, StandInJson("x")}) {
    SCOPED_TRACE(bad.dump());
    // The bad item follows a good one, so the failure shows that the whole list is refused and the
    // bad item is not just skipped.
    routes->messages = {{{"id", 1}, {"title", "Fine"}}, bad};
    EXPECT_EQ(printed(failureOf(api.fetchMessages(token))), "Bad state: invalid messages response");
  }

  // An empty id list is still sent, as "ids":[], so two calls must leave two recorded bodies.
  runUntilComplete(api.markMessagesRead(token, {}));
  runUntilComplete(api.markMessagesRead(token, {4, 9}));
  ASSERT_EQ(routes->readBodies.size(), 2u);
  EXPECT_EQ(routes->readBodies[0].dump(), R"({"ids":[]})");
  EXPECT_EQ(routes->readBodies[1].dump(), R"({"ids":[4,9]})");
}

TEST_F(TOVIRAApiAccountRoutesTest, ShareLinkObjectsAreReadLeniently) {
  struct Case {
    const char* name;
    // Since null is the mark for removal, this table cannot express a key that is present with a
    // null value.
    StandInJson changes; // merged over the stand-in's link; null removes a key
    // Receives the optional itself, so a row can also assert that no link was read at all.
    std::function<void(const std::optional<SubscriptionLinkInfo>&)> check;
  };
  // The rows fix the precedence: an explicit active key decides before the status text does, and
  // without either the link is inactive. A blank display_name is passed over for
  // device_friendly_name, which in turn wins over name. A blank url or an id of 0 gives no link
  // instead of a partly filled one.
  const Case cases[] = {
      {"active text, active status",
       {{"active", "true"}},
       [](const auto& l) { EXPECT_TRUE(l->active); }},
      {"active false wins over the status",
       {{"active", false}},
       [](const auto& l) { EXPECT_FALSE(l->active); }},
      {"neither key", {{"status", nullptr}}, [](const auto& l) { EXPECT_FALSE(l->active); }},
      {"disabled status",
       {{"status", " Disabled "}},
       [](const auto& l) {
         // The status is trimmed and lowercased before it is compared and stored: " Disabled "
         // becomes "disabled".
         EXPECT_FALSE(l->active);
         EXPECT_EQ(l->status, "disabled");
       }},
      {"name falls back to the device name",
       {{"display_name", "  "}, {"device_friendly_name", "Laptop"}, {"name", "n"}},
       [](const auto& l) { EXPECT_EQ(l->name, "Laptop"); }},
      {"dates and counters",
       {{"traffic_limit_bytes", 1.6}},
       [](const auto& l) {
         EXPECT_EQ(l->createdDate, "2026-03-01");
         // A fractional limit is rounded to the nearest byte, so 1.6 becomes 2 and is not cut to
         // 1.
         EXPECT_EQ(l->trafficLimitBytes, 2);
         EXPECT_EQ(l->usageCount, 3);
         EXPECT_EQ(l->alias, "Phone");
         EXPECT_EQ(l->trafficQuota.mode, TrafficMode::unknown);
       }},
      {"no url", {{"url", " "}}, [](const auto& l) { EXPECT_FALSE(l); }},
      {"no id", {{"id", "0"}}, [](const auto& l) { EXPECT_FALSE(l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link is built for each row, so changes from one case do not leak into the next.
    StandInJson link = standInShareLink(8);
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_null())
        link.erase(key);
      else
        link[key] = value;
    }
    // The link goes through text so that the reader gets a document parsed by base::Json, as it
    // would from a reply.
    const auto read = TOVIRAApi::_subscriptionLinkFromJson(Json::parse(link.dump()));
    if (c.check)
      c.check(read);
  }
}

TEST_F(TOVIRAApiAccountRoutesTest, ShareLinkListNeedsTrafficTotalsWhileSingleRepliesDoNot) {
  routes->links = {standInShareLink(1), standInShareLink(2)};
  auto links = runUntilComplete(api.fetchSubscriptionLinks(token));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].usedBytes, 1048576);
  // 10 GB is 10 * 1073741824 = 10737418240 bytes, more than 32 bits can hold, so this also guards
  // the width of the field.
  EXPECT_EQ(links[1].trafficLimitBytes, 10737418240LL);

  // Just the second link loses its total, yet the call must fail as a whole; returning the first
  // link alone would hide the broken entry.
  routes->links[1].erase("used_bytes");
  EXPECT_EQ(printed(failureOf(api.fetchSubscriptionLinks(token))),
            "Bad state: invalid subscription links response");

  // The create reply has no totals: accepted with 0 bytes.
  auto created = runUntilComplete(api.createSubscriptionLink(token, "  Tablet "));
  EXPECT_EQ(created.usedBytes, 0);
  // The alias was passed as "  Tablet " and is trimmed before it is sent.
  EXPECT_EQ(created.alias, "Tablet");
  // The name goes out under five keys. Comparing the dumped text fixes their order as well as
  // their values.
  EXPECT_EQ(routes->linkBodies.back().dump(),
            R"({"remark":"Tablet","shareAlias":"Tablet","share_alias":"Tablet",)"
            R"("displayName":"Tablet","display_name":"Tablet"})");

  auto regenerated = runUntilComplete(api.regenerateSubscriptionLink(token, created));
  // The suffix shows that the link returned is the one from the reply, not the one passed in.
  EXPECT_TRUE(regenerated.url.ends_with("-new"));
  auto disabled = runUntilComplete(api.setSubscriptionLinkActive(token, created, false));
  EXPECT_FALSE(disabled.active);
  EXPECT_EQ(routes->linkBodies.back().dump(), R"({"action":"disable"})");
  runUntilComplete(api.deleteSubscriptionLink(token, created.id));
  EXPECT_EQ(standIn.requests().back().method, "DELETE");
  // The id is in the path alone; the DELETE request carries no body.
  EXPECT_EQ(standIn.requests().back().target,
            "/api/v1/me/subscription/links/" + std::to_string(created.id));
  EXPECT_EQ(standIn.requests().back().body, "");

  // A reply that gives no link.
  standIn.setRawReply("POST", "/api/v1/me/subscription/links/1", 200,
                      ServiceStandIn::okBody({{"id", 1}}));
  // The forced reply has an id but no url, which the link reader turns into an empty optional. A
  // single-link call must report that as an error, since it has no link to return.
  EXPECT_EQ(printed(failureOf(api.regenerateSubscriptionLink(token, links[0]))),
            "Bad state: invalid share link response");
}

// The limits dialog's input against a link that runs from 10:00:00 to 11:30:30 with 10 GB.
TEST(TOVIRAApiShareLinkUpdate, BodyTable) {
  // Binary units: a GB is 1024 MB, which is why 10 GB appears as 10240 MB in the table.
  constexpr std::int64_t MB = 1048576, GB = 1073741824;
  SubscriptionLinkInfo link;
  link.id = 5;
  link.startAt = "2026-03-01 10:00:00";
  link.endAt = "2026-03-01 11:30:30";
  // Used as the start when startAt is blank, counted from midnight: 00:00:00 to 11:30:30 is 690.5
  // minutes, sent as 690.
  link.createdDate = "2026-03-01";
  link.trafficLimitBytes = 10 * GB;
  // The same moment as link.endAt. The link runs for 90.5 minutes, normally sent as 90; a row that
  // passes this as subscriptionEnd expects 91, because an end that matches the subscription's is
  // rounded up.
  const auto end = base::DateTime::local(2026, 3, 1, 11, 30, 30);

  struct Case {
    const char* name;
    SubscriptionLinkUpdateInput input;
    // Limit values are listed in body order: duration unit, duration, traffic unit, traffic
    // amount. For example, "minute",90,"GB",2 stands for 90 minutes and 2 GB.
    const char* expected; // the body's limit keys after the alias, or the failure
    // Applied to a copy of the link before the body is built; null leaves the link as set up
    // above.
    std::function<void(SubscriptionLinkInfo&)> changeLink = nullptr;
  };
  // Traffic is sent as a whole number, so 1.5 GB turns into 1536 MB and 1.7 MB drops to 1. A
  // request above the cap takes the cap rounded up: 5 MB against 1.5 MB gives 2. Half a MB would
  // round down to 0 and is refused, as is a cap under one MB, even when 1 GB is asked for. An end
  // 20 seconds after the start gives 1 minute.
  const Case cases[] = {
      {"rename only", {.alias = " Phone ", .maxTrafficBytes = 10 * GB}, "rename"},
      {"unchanged end, rounded down",
       {.trafficValue = 2, .trafficUnit = "GB", .updateTraffic = true, .maxTrafficBytes = 10 * GB},
       R"("minute",90,"GB",2)"},
      {"end of the subscription, rounded up",
       {.trafficValue = 2,
        .trafficUnit = "gb ",
        .updateTraffic = true,
        .maxTrafficBytes = 10 * GB,
        .subscriptionEnd = end},
       R"("minute",91,"GB",2)"},
      {"new end as the dialog writes it",
       {.endAt = " 2026-03-01 10:00:20 ", .updateTime = true, .maxTrafficBytes = 10 * GB},
       R"("minute",1,"MB",10240)"},
      {"fractional GB becomes MB",
       {.trafficValue = 1.5,
        .trafficUnit = "GB",
        .updateTraffic = true,
        .maxTrafficBytes = 10 * GB},
       R"("minute",90,"MB",1536)"},
      {"the cap, rounded up",
       {.trafficValue = 5,
        .trafficUnit = "MB",
        .updateTraffic = true,
        .maxTrafficBytes = MB + MB / 2},
       R"("minute",90,"MB",2)"},
      {"below the cap, rounded down",
       {.trafficValue = 1.7,
        .trafficUnit = "MB",
        .updateTraffic = true,
        .maxTrafficBytes = 10 * GB},
       R"("minute",90,"MB",1)"},
      {"half a MB",
       {.trafficValue = 0.5,
        .trafficUnit = "MB",
        .updateTraffic = true,
        .maxTrafficBytes = 10 * GB},
       "Invalid share link traffic limit"},
      {"unknown unit",
       {.trafficValue = 1, .trafficUnit = "TB", .updateTraffic = true, .maxTrafficBytes = 10 * GB},
       "Invalid share link traffic limit"},
      {"not finite",
       {.trafficValue = std::numeric_limits<double>::infinity(),
        .trafficUnit = "GB",
        .updateTraffic = true,
        .maxTrafficBytes = 10 * GB},
       "Invalid share link traffic limit"},
      {"cap below one MB",
       {.trafficValue = 1, .trafficUnit = "GB", .updateTraffic = true, .maxTrafficBytes = MB - 1},
       "Invalid share link traffic limit"},
      {"end before start",
       {.endAt = "2026-03-01 09:59:59", .updateTime = true, .maxTrafficBytes = 10 * GB},
       "Invalid share link time limit"},
      {"end not a time",
       {.endAt = "soon", .updateTime = true, .maxTrafficBytes = 10 * GB},
       "Invalid share link time limit"},
      {"no start, created date unreadable",
       {.trafficValue = 2, .trafficUnit = "GB", .updateTraffic = true, .maxTrafficBytes = 10 * GB},
       "Invalid share link time limit",
       [](SubscriptionLinkInfo& l) {
         // Both fields are spoiled, because createdDate is consulted when startAt gives no time;
         // with a good startAt this row would not reach the failure.
         l.startAt = "";
         l.createdDate = "March";
       }},
      {"no start, created date used",
       {.trafficValue = 2, .trafficUnit = "GB", .updateTraffic = true, .maxTrafficBytes = 10 * GB},
       R"("minute",690,"GB",2)",
       [](SubscriptionLinkInfo& l) { l.startAt = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionLinkInfo changed = link;
    if (c.changeLink)
      c.changeLink(changed);
    try {
      const Json body = TOVIRAApi::_subscriptionLinkUpdateBody(changed, c.input);
      std::string tail;
      bool afterAlias = false;
      for (const auto& [key, value] : body.items()) {
        // Tested before the flag is updated below, so the value of display_name itself stays out
        // of the tail and collecting starts with the key after it.
        if (afterAlias)
          tail += (tail.empty() ? "" : ",") + value.dump();
        afterAlias = afterAlias || key == "display_name";
      }
      if (body["action"] == "rename") {
        EXPECT_EQ(body.dump(),
                  R"({"action":"rename","remark":"Phone","shareAlias":"Phone",)"
                  R"("share_alias":"Phone","displayName":"Phone","display_name":"Phone"})");
        // Ties the rename body to the row that asks for it. Without this, an update row that
        // wrongly produced a rename would pass.
        EXPECT_STREQ(c.expected, "rename");
      } else {
        EXPECT_EQ(body["action"], "update");
        EXPECT_EQ(tail, c.expected) << body.dump();
        // The action and the five alias keys take positions 0 to 5, so the limits must start at
        // position 6. The alias keys are there even in rows that set no alias.
        EXPECT_EQ(std::next(body.begin(), 6).key(), "durationUnit");
      }
    } catch (const base::FormatError& error) {
      // A row that expects values fails here too, since an error message cannot equal its tail. In
      // the other direction, a row that expects a failure but gets a body fails on the tail
      // comparison.
      EXPECT_EQ(error.message(), c.expected);
    }
  }
}

TEST_F(TOVIRAApiAccountRoutesTest, BadLimitsAreRefusedBeforeAnythingIsSent) {
  routes->links = {standInShareLink(9)};
  auto link = runUntilComplete(api.fetchSubscriptionLinks(token))[0];
  // Drops the request made by the fetch above, so the emptiness check below speaks for the update
  // call alone.
  standIn.clearRequests();
  // Half a MB rounds down to 0. The cap of 1 << 40 bytes is far above it, so the refusal comes
  // from the amount and not from the cap.
  SubscriptionLinkUpdateInput bad{.trafficValue = 0.5,
                                  .trafficUnit = "MB",
                                  .updateTraffic = true,
                                  .maxTrafficBytes = 1LL << 40};
  auto error = failureOf(api.updateSubscriptionLink(token, link, bad));
  // The type matters as well: a local refusal is a FormatError, while an unusable reply gives a
  // "Bad state" failure.
  EXPECT_NE(failureAs<base::FormatError>(error), nullptr) << printed(error);
  EXPECT_TRUE(standIn.requests().empty());

  SubscriptionLinkUpdateInput good{.alias = "Desk",
                                   .trafficValue = 3,
                                   .trafficUnit = "GB",
                                   .updateTraffic = true,
                                   .maxTrafficBytes = 1LL << 40};
  auto updated = runUntilComplete(api.updateSubscriptionLink(token, link, good));
  // 3 << 30 is 3 GB in bytes, so the unit and amount sent have been turned back into a byte count.
  EXPECT_EQ(updated.trafficLimitBytes, 3LL << 30);
  EXPECT_EQ(updated.alias, "Desk");
  EXPECT_EQ(standIn.requests().back().target, "/api/v1/me/subscription/links/9");
}

TEST_F(TOVIRAApiAccountRoutesTest, DeviceSessionsRenameThisDeviceOnceAndShowOurName) {
  const ClientDeviceIdentity identity = ClientDeviceIdentity::current(kStoredDeviceId);
  // The second session has this device's id and an outdated name, which is what sets off the
  // rename during a fetch.
  routes->sessions = {{11, "other-device", "Work PC", "windows"},
                      {12, kStoredDeviceId, "old name", "linux"}};
  // The refused pass has to come first: it leaves the old name in place, so the second pass still
  // has something to rename. After an accepted rename the fetch sends none.
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "rename refused" : "rename accepted");
    routes->refuseRename = refuse;
    routes->sessionBodies.clear();
    auto sessions = runUntilComplete(api.fetchDeviceSessions(token));
    ASSERT_EQ(routes->sessionBodies.size(), 1u);
    EXPECT_EQ(routes->sessionBodies[0], StandInJson({{"device_name", identity.deviceDisplayName}}));
    ASSERT_EQ(sessions.items.size(), 2u);
    EXPECT_EQ(sessions.items[0].deviceName, "Work PC");
    EXPECT_EQ(sessions.items[0].platform, "windows");
    const DeviceSessionInfo& current = sessions.items[1];
    // Our own name is shown even when the service refused the rename; a refusal must not fail the
    // list or bring back the old name.
    EXPECT_EQ(current.deviceName, identity.deviceDisplayName);
    EXPECT_EQ(current.platform, "linux");
    EXPECT_EQ(current.osVersion, identity.osVersion);
    EXPECT_EQ(current.ipAddress, "198.51.100.7");
    EXPECT_TRUE(current.isCurrent);
    EXPECT_EQ(sessions.deviceCount, 2);
    EXPECT_EQ(sessions.deviceLimit, 5);
  }
  // The service now holds our name: no rename.
  routes->sessionBodies.clear();
  runUntilComplete(api.fetchDeviceSessions(token));
  EXPECT_TRUE(routes->sessionBodies.empty());

  struct Case {
    StandInJson extra;
    std::optional<std::int64_t> count; // none: the call fails
  };
  // A count that cannot be read becomes 0, but a null or unreadable device_limit fails the call.
  // An item needs a device_id: one with just an ip fails the list, and so does an items value that
  // is not a list.
  const Case cases[] = {
      {{{"deviceCount", 7}}, 7},
      {{{"device_count", "x"}}, 0},
      {{{"device_limit", nullptr}}, std::nullopt},
      {{{"device_limit", "many"}}, std::nullopt},
      {{{"items", StandInJson::array({StandInJson{{"device_id", "d"}}})}}, 1},
      {{{"items", StandInJson::array({StandInJson{{"ip", "1.2.3.4"}}})}}, std::nullopt},
      {{{"items", "none"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    routes->sessionsExtra = c.extra;
    auto run = api.fetchDeviceSessions(token);
    if (c.count) {
      EXPECT_EQ(runUntilComplete(run).deviceCount, *c.count);
    } else {
      EXPECT_EQ(printed(failureOf(run)), "Bad state: invalid device sessions response");
    }
  }
  // A session without a name is shown under its device id.
  routes->sessionsExtra = {{"items", StandInJson::array({StandInJson{{"device_id", "d"}}})}};
  EXPECT_EQ(runUntilComplete(api.fetchDeviceSessions(token)).items[0].deviceName, "d");
}

TEST_F(TOVIRAApiAccountRoutesTest, RevokeSendsOnlyWhatIsGiven) {
  routes->sessions = {{11, "a", "A"}, {12, "b", "B"}};
  // A blank device id and a session id of 0 both count as not given and are left out, so this call
  // sends an empty object. An id with other characters goes out unchanged, with its leading space.
  runUntilComplete(api.revokeDeviceSession(token, "  "));
  runUntilComplete(api.revokeDeviceSession(token, " a", 0));
  runUntilComplete(api.revokeDeviceSession(token, "", 12));
  ASSERT_EQ(routes->sessionBodies.size(), 3u);
  EXPECT_EQ(routes->sessionBodies[0].dump(), "{}");
  EXPECT_EQ(routes->sessionBodies[1].dump(), R"({"device_id":" a"})");
  EXPECT_EQ(routes->sessionBodies[2].dump(), R"({"session_id":12})");
  // Three calls were sent, but exactly one of the two sessions is gone.
  EXPECT_EQ(routes->sessions.size(), 1u);
}

// The JSON decoder names the last bytes it read; a reply cut inside a token must not carry the
// token into the failure's text, which reaches logs and the screen.
TEST_F(TOVIRAApiAccountRoutesTest, MalformedRepliesNeverEchoTheirBytes) {
  for (const char* body : {R"({"success":true,"data":{"items":[],"unread":"tok-secret-77\u00"}})",
                           R"({"success":true,"data":{"items":["tok-secret-77\x"]}})"}) {
    SCOPED_TRACE(body);
    standIn.setRawReply("GET", "/api/v1/me/messages", 200, body);
    const std::string failure = printed(failureOf(api.fetchMessages(token)));
    // rfind with position 0 is a prefix test. The rest of the message is left open, apart from the
    // check below.
    EXPECT_EQ(failure.rfind("FormatException: ", 0), 0u) << failure;
    // Looks for a fragment and not the full token, so a message that quotes just a few of the last
    // bytes is caught as well.
    EXPECT_EQ(failure.find("secret"), std::string::npos) << failure;
  }
}

TEST(TOVIRAApiActiveDevices, ReadFromTheRefusalDetail) {
  struct Case {
    std::string detail;
    std::vector<std::string> names;
  };
  // Unlike the session list, this reader skips bad entries: the one with id 0 and the bare 7
  // disappear, and "x" is named by its device_id. A detail that is blank, not JSON, not an object
  // or without a proper list gives no devices and does not throw.
  const Case cases[] = {
      {R"({"device_limit":2,"active_devices":[{"id":3,"device_name":"Mac"},{"id":0},)"
       R"({"device_id":"x"},7]})",
       {"Mac", "x"}},
      {R"({"active_devices":{"id":3}})", {}},
      {"not json", {}},
      {"  ", {}},
      {"[1]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    TOVIRAApiError error("AUTH_DEVICE_LIMIT", "limit", c.detail, 403);
    std::vector<std::string> names;
    for (const auto& device : TOVIRAApi::activeDevices(error))
      names.push_back(device.deviceName);
    EXPECT_EQ(names, c.names);
  }
}

} // namespace
} // namespace tovira
