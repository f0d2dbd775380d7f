/*
 * Checks how loosely typed service JSON turns into account state, and how nodes, users and API
 * errors answer questions from such state. The readers take camelCase or snake_case keys and
 * numbers written as text, and input they cannot use becomes unknown, empty or zero instead of an
 * error. The traffic quota feeds the access kind and the total byte count. The resulting
 * subscription state, together with the user's own fields, then decides UserInfo's alerts and its
 * unlimited-traffic answer.
 */
#include "models/auth_state.h"
#include "models/node_info.h"
#include "models/subscription_access_state.h"
#include "models/tovira_api_error.h"
#include "models/user_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tovira;

namespace {

Json parse(const char* text) {
  return Json::parse(text);
}

// An "active" status is not enough: without a readable quota the result is serverBlocked. A
// message also blocks an active plan, yet "inactive" with a message stays inactive. Usage that
// reaches the limit is exceeded, so 100 of 100 fails and 99 passes, and a limit of 0 is exceeded
// before anything is used. An unlisted status is unknown unless a message comes with it.
TEST(SubscriptionAccessState, KindFollowsStatusQuotaAndMessage) {
  using K = SubscriptionAccessKind;
  const struct {
    const char* json;
    K kind;
  } cases[] = {
      {R"({"status": "active"})", K::serverBlocked},
      {R"({"status": "active", "trafficMode": "unlimited", "trafficLimitBytes": null})",
       K::available},
      {R"({"status": "active", "trafficMode": "unlimited", "trafficLimitBytes": null,
           "accessMessage": "blocked by admin"})",
       K::serverBlocked},
      {R"({"status": "active", "trafficMode": "limited", "trafficLimitBytes": 100,
           "usedBytes": 100})",
       K::quotaExceeded},
      {R"({"status": "active", "trafficMode": "limited", "trafficLimitBytes": 100,
           "used_bytes": "99"})",
       K::available},
      {R"({"status": "ACTIVE", "traffic_mode": "limited", "traffic_limit_bytes": 0})",
       K::quotaExceeded},
      {R"({"status": "quota_exceeded"})", K::quotaExceeded},
      {R"({"status": "Expired "})", K::expired},
      {R"({"status": "inactive", "access_message": "renew"})", K::inactive},
      {R"({"status": "paused"})", K::unknown},
      {R"({"status": "paused", "accessMessage": "why"})", K::serverBlocked},
      {R"({})", K::unknown},
      {R"([1])", K::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubscriptionAccessState::fromJson(parse(c.json)).kind, c.kind) << c.json;
  }
}

TEST(SubscriptionAccessState, CountersCutRealsAndFallBackToTheQuota) {
  // The total of 0 gives way to the quota's limit, 5 * 1024^3 = 5368709120. The end date skips
  // null and then an empty text before it takes expiresAt, trimmed.
  const auto state = SubscriptionAccessState::fromJson(parse(R"({
    "status": "active", "trafficMode": "limited", "trafficLimitBytes": 5368709120,
    "totalBytes": 0, "usedBytes": 12.9, "remaining_bytes": " 42 ",
    "endAt": null, "end_at": "", "expiresAt": " 2026-01-01 "})"));
  EXPECT_EQ(state.totalBytes, 5368709120);
  EXPECT_EQ(state.usedBytes, 12);
  EXPECT_EQ(state.remainingBytes, 42);
  EXPECT_EQ(state.endAt, "2026-01-01");
  EXPECT_EQ(state.trafficQuota, TrafficQuota::limited(5368709120));

  // Unusable values move on to the next key; huge reals clamp instead of overflowing.
  const auto fallbacks = SubscriptionAccessState::fromJson(parse(
      R"({"usedBytes": "lots", "used_bytes": -3.7, "totalBytes": 1e300, "remainingBytes": true})"));
  // "lots" is not a number, so the snake_case key is tried and -3.7 is cut toward zero, not
  // rounded down to -4. The boolean for the remaining bytes is not read as 1.
  EXPECT_EQ(fallbacks.usedBytes, -3);
  EXPECT_EQ(fallbacks.totalBytes, INT64_MAX);
  EXPECT_EQ(fallbacks.remainingBytes, 0);
}

// The flag separates "the service says nothing is queued" from "the service did not say". Null, an
// empty list or a value that is not a list all count as known. Entries that are not objects are
// skipped, so "x" does not hide the plan after it, and a null camelCase key lets the snake_case
// list through.
TEST(SubscriptionAccessState, QueuedPlansAreKnownWheneverTheKeyIsPresent) {
  const struct {
    const char* json;
    bool known;
    const char* name;
    const char* startAt;
  } cases[] = {
      {R"({"queuedPlans": []})", true, "", ""},
      {R"({"queuedPlans": null})", true, "", ""},
      {R"({"queued_plans": ["x", {"plan_name": " Pro ", "start_at": " 2026-02-01 "}]})", true,
       "Pro", "2026-02-01"},
      {R"({"queuedPlans": null, "queued_plans": [{"name": "Basic"}]})", true, "Basic", ""},
      {R"({"queuedPlans": {"planName": "Pro"}})", true, "", ""},
      {R"({})", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto state = SubscriptionAccessState::fromJson(parse(c.json));
    EXPECT_EQ(state.queuedPlansKnown, c.known) << c.json;
    EXPECT_EQ(state.queuedPlanName, c.name) << c.json;
    EXPECT_EQ(state.queuedPlanStartAt, c.startAt) << c.json;
    EXPECT_EQ(state.hasQueuedPlan(), std::string(c.name) != "") << c.json;
  }
  auto withStart = SubscriptionAccessState::fromJson(
      parse(R"({"queuedPlans": [{"planName": "A", "startAt": "2026"}]})"));
  // Naming another plan drops the old start date, which belonged to the plan it replaces.
  const auto queued = withStart.withQueuedPlan("B");
  EXPECT_EQ(queued.queuedPlanName, "B");
  EXPECT_EQ(queued.queuedPlanStartAt, "");
  EXPECT_TRUE(queued.queuedPlansKnown);
  // A blank name must not count as a queued plan.
  EXPECT_FALSE(SubscriptionAccessState{}.withQueuedPlan("  ").hasQueuedPlan());
}

// Stricter than the byte counters: a limit must be a whole number from 0 to 2^53 - 1 =
// 9007199254740991, so 2048.0 passes while 1.5 and 9007199254740992 do not. The mode is compared
// exactly, and "Limited" or " unlimited" gives unknown. Unlimited also needs an explicit null
// limit; if the key is absent the quota stays unknown, so an incomplete reply does not grant
// unlimited traffic.
TEST(TrafficQuota, ReadsModeExactlyAndLimitWithinExactIntegers) {
  const struct {
    const char* json;
    TrafficQuota quota;
  } cases[] = {
      {R"({"trafficMode": "limited", "trafficLimitBytes": "1024"})", TrafficQuota::limited(1024)},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 2048.0})", TrafficQuota::limited(2048)},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 9007199254740991})",
       TrafficQuota::limited(9007199254740991)},
      {R"({"traffic_mode": "limited", "traffic_limit_bytes": 0})", TrafficQuota::limited(0)},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 1.5})", TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": -1})", TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": "-1"})", TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 9007199254740992})",
       TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 18446744073709551615})",
       TrafficQuota::unknown()},
      {R"({"trafficMode": "limited", "trafficLimitBytes": 1e300})", TrafficQuota::unknown()},
      {R"({"trafficMode": "Limited", "trafficLimitBytes": 5})", TrafficQuota::unknown()},
      {R"({"trafficMode": "limited"})", TrafficQuota::unknown()},
      {R"({"trafficMode": "unlimited"})", TrafficQuota::unknown()},
      {R"({"trafficMode": "unlimited", "trafficLimitBytes": 5})", TrafficQuota::unknown()},
      {R"({"trafficMode": "unlimited", "trafficLimitBytes": null})", TrafficQuota::unlimited()},
      {R"({"trafficMode": "unlimited", "traffic_limit_bytes": null})", TrafficQuota::unlimited()},
      // The camelCase key counts even when null, so the snake_case limit is not consulted.
      {R"({"trafficMode": "limited", "trafficLimitBytes": null, "traffic_limit_bytes": 7})",
       TrafficQuota::unknown()},
      {R"({"trafficMode": " unlimited", "trafficLimitBytes": null})", TrafficQuota::unknown()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrafficQuota::fromJson(parse(c.json)), c.quota) << c.json;
  }
}

// Fills fields that the copy tests do not override, such as isOwnNode and the monthly limit, so
// that losing one in a copy shows up. The categories contain spaces, an empty entry and capitals
// on purpose, for the clean-up check.
NodeInfo sampleNode() {
  NodeInfo node;
  node.id = "n1";
  node.name = "Tokyo";
  node.region = "Asia";
  node.latencyMs = 80;
  node.server = "a.example";
  node.port = 443;
  node.isOwnNode = true;
  node.routeCategories = {" Streaming ", "", "GAMING"};
  node.monthlyTrafficLimitBytes = 10;
  return node;
}

TEST(NodeInfo, CopyWithReplacesOnlyTheGivenFields) {
  const NodeInfo node = sampleNode();
  // The argument uses designated initialisers, which must follow the declaration order of the
  // fields. Omitted fields keep the node's value, and comparing the whole record below also
  // catches a change to a field that was not named.
  const NodeInfo cancelled = node.copyWith({.latencyMs = -2});
  NodeInfo expected = node;
  expected.latencyMs = -2;
  EXPECT_EQ(cancelled, expected);
  EXPECT_TRUE(cancelled.isOwnNode);
  const NodeInfo moved = node.copyWith(
      {.name = "Osaka", .available = false, .server = "b", .port = 8443, .loadPercent = 40});
  EXPECT_EQ(moved.name, "Osaka");
  EXPECT_FALSE(moved.available);
  EXPECT_EQ(moved.server, "b");
  EXPECT_EQ(moved.port, 8443);
  EXPECT_EQ(moved.loadPercent, 40);
  EXPECT_EQ(moved.latencyMs, 80);
  EXPECT_EQ(node.copyWith({}), node);
}

TEST(NodeInfo, RouteCategoriesAndPrivateNodes) {
  NodeInfo node = sampleNode();
  // Entries are trimmed and put in lower case, and empty ones are dropped, with the remaining
  // order kept.
  EXPECT_EQ(node.effectiveRouteCategories(), (std::vector<std::string>{"streaming", "gaming"}));
  // With the list empty, the single routeCategory is used and cleaned in the same way. If that is
  // empty too, the result is an empty list and not a list holding one empty name.
  node.routeCategories.clear();
  node.routeCategory = " Video ";
  EXPECT_EQ(node.effectiveRouteCategories(), std::vector<std::string>{"video"});
  node.routeCategory = "";
  EXPECT_TRUE(node.effectiveRouteCategories().empty());
  EXPECT_FALSE(node.isPrivateNode());
  node.nodeType = "private_node";
  EXPECT_TRUE(node.isPrivateNode());
}

// Unavailability wins over the measured value, so 50 ms on an unavailable node is still
// unavailable. On an available node 0 means untested, -1 failed, and -2 or -5 cancelled, so these
// must be sorted out before the speed ranges. The upper bounds 100, 200 and 400 belong to the
// faster class: 100 is excellent and 101 is not. The two scales use different words for the same
// range, for example usable and good at 200.
TEST(NodeInfo, LatencyClassesHaveInclusiveBounds) {
  const struct {
    bool available;
    std::int64_t ms;
    LatencyStatus status;
    LatencyQuality quality;
  } cases[] = {
      {false, -1, LatencyStatus::unavailable, LatencyQuality::unavailable},
      {false, 50, LatencyStatus::unavailable, LatencyQuality::unavailable},
      {true, -1, LatencyStatus::failed, LatencyQuality::failed},
      {true, -2, LatencyStatus::cancelled, LatencyQuality::cancelled},
      {true, -5, LatencyStatus::cancelled, LatencyQuality::cancelled},
      {true, 0, LatencyStatus::untested, LatencyQuality::untested},
      {true, 1, LatencyStatus::excellent, LatencyQuality::excellent},
      {true, 100, LatencyStatus::excellent, LatencyQuality::excellent},
      {true, 101, LatencyStatus::usable, LatencyQuality::good},
      {true, 200, LatencyStatus::usable, LatencyQuality::good},
      {true, 400, LatencyStatus::slow, LatencyQuality::fair},
      {true, 401, LatencyStatus::verySlow, LatencyQuality::slow},
  };
  for (const auto& c : cases) {
    const NodeInfo node = sampleNode().copyWith({.latencyMs = c.ms, .available = c.available});
    EXPECT_EQ(node.latencyStatus(), c.status) << c.available << " " << c.ms;
    EXPECT_EQ(node.latencyQuality(), c.quality) << c.available << " " << c.ms;
  }
}

TEST(UserInfo, AlertStateNamesTheFirstQueuedPlanWhenTheStateDoesNot) {
  // Only the id and the address are given. The rest has to read as not known yet: remainingDays
  // stays empty instead of becoming 0, which would look like a plan that ends today.
  UserInfo user = UserInfo::partial("u1", "a@example.com");
  EXPECT_EQ(user.id, "u1");
  EXPECT_EQ(user.subscription, SubscriptionAccessState::unknown());
  EXPECT_EQ(user.remainingDays, std::nullopt);
  // Without queued plan names there is nothing to add, so the state comes back unchanged.
  EXPECT_EQ(user.subscriptionAlertState(), user.subscription);

  // Only the first of several names is taken over, and doing so also marks the queued plans as
  // known.
  user.queuedPlanNames = {"Pro", "Max"};
  const auto alert = user.subscriptionAlertState();
  EXPECT_EQ(alert.queuedPlanName, "Pro");
  EXPECT_TRUE(alert.queuedPlansKnown);

  // The service's own word on queued plans wins, even when it says there are none.
  SubscriptionAccessState known;
  known.queuedPlansKnown = true;
  EXPECT_EQ(user.copyWith({.subscription = known}).subscriptionAlertState(), known);
  SubscriptionAccessState named;
  // A name in the state is enough to keep "Basic", even though queuedPlansKnown was not set here.
  named.queuedPlanName = "Basic";
  EXPECT_EQ(user.copyWith({.subscription = named}).subscriptionAlertState().queuedPlanName,
            "Basic");
}

// Starts with the three conditions met and then breaks one at a time, so each is shown to be
// necessary. The default subscription state used below is not available, which is why replacing it
// turns the answer to false.
TEST(UserInfo, UnlimitedTrafficNeedsDataModeAndAvailability) {
  UserInfo user;
  user.hasTotalTrafficData = true;
  user.trafficQuota = TrafficQuota::unlimited();
  user.subscription.kind = SubscriptionAccessKind::available;
  EXPECT_TRUE(user.hasUnlimitedTraffic());
  UserInfo noData = user;
  noData.hasTotalTrafficData = false;
  EXPECT_FALSE(noData.hasUnlimitedTraffic());
  EXPECT_FALSE(user.copyWith({.subscription = SubscriptionAccessState{}}).hasUnlimitedTraffic());
  UserInfo limited = user;
  limited.trafficQuota = TrafficQuota::limited(1);
  EXPECT_FALSE(limited.hasUnlimitedTraffic());
  EXPECT_EQ(AuthState::signedOut(), AuthState{});
  EXPECT_FALSE(AuthState::signedOut().signedIn);
}

// The device limit is taken from the JSON text in the detail argument, and the number may be
// written as text: "3" gives 3.
TEST(TOVIRAApiError, PrintsMessageOrCodeAndReadsTheDeviceLimit) {
  const TOVIRAApiError limit("AUTH_DEVICE_LIMIT", "Too many devices", R"({"device_limit": "3"})",
                             403);
  EXPECT_STREQ(limit.what(), "Too many devices");
  EXPECT_EQ(limit.message(), "Too many devices");
  EXPECT_EQ(limit.code(), "AUTH_DEVICE_LIMIT");
  EXPECT_EQ(limit.statusCode(), 403);
  EXPECT_TRUE(limit.isDeviceLimit());
  EXPECT_FALSE(limit.isGeneratedAccountRecovery());
  EXPECT_EQ(limit.deviceLimit(), 3);

  // With an empty message what() falls back to the code, so a log line is not left blank.
  const TOVIRAApiError bare("AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED", "");
  EXPECT_STREQ(bare.what(), "AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED");
  EXPECT_TRUE(bare.isGeneratedAccountRecovery());

  // Blank, malformed, non-object or incomplete details all give 0. Reading the limit must not
  // throw, since it happens while another error is being handled.
  for (const char* detail :
       {"", "  ", "oops", "[3]", R"({"device_limit": null})", "{\"a\":", R"({"other": 1})"}) {
    EXPECT_EQ(TOVIRAApiError("AUTH_DEVICE_LIMIT", "x", detail, 403).deviceLimit(), 0) << detail;
  }
  // The fraction is rounded here, 2.5 to 3, unlike the byte counters above, which cut it off.
  EXPECT_EQ(TOVIRAApiError("c", "m", R"({"device_limit": 2.5})").deviceLimit(), 3);

  // Callers catch it as one of the system's own errors.
  try {
    throw TOVIRAApiError("E", "boom", "", 500);
  } catch (const base::Error& error) {
    EXPECT_STREQ(error.what(), "boom");
  }
}

} // namespace
