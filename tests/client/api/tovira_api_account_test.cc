// The token renewal, account and profile routes against the account stand-in.

#include "api/tovira_api.h"
#include "client/api/api_test_support.h"
#include "models/json_readers.h"
#include "models/tovira_api_error.h"
#include "support/service_standin.h"
#include "support/standin_account.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using namespace tovira::testing;

constexpr const char* kEmail = "alice@example.com";

class TOVIRAApiAccountTest : public ::testing::Test {
protected:
  TOVIRAApiAccountTest()
      : api({.settings = testApiSettings(),
             .baseUrl = standIn.baseUrl(),
             .loadDeviceIdentity = fixedIdentity()}) {
    standIn.addRoutes(account);
  }

  // Members are built in this order and destroyed in reverse, so the server is there before the
  // client and outlives it. Moving api above it would read the address of an object not yet built.
  ServiceStandIn standIn;
  std::shared_ptr<StandInAccountRoutes> account = std::make_shared<StandInAccountRoutes>();
  TOVIRAApi api;
};

TEST_F(TOVIRAApiAccountTest, TokenRenewalKeepsOrReplacesTheRefreshToken) {
  const std::string sent = account->grantRefreshToken(kEmail);
  struct Case {
    StandInAccountRoutes::RefreshReply reply;
    std::function<std::string(const std::string& sent)> expected;
  };
  // A reply without a refresh token keeps the one that was sent; an empty text counts as a value
  // and replaces it.
  const Case cases[] = {
      {StandInAccountRoutes::RefreshReply::omit, [](const std::string& s) { return s; }},
      {StandInAccountRoutes::RefreshReply::empty, [](const std::string&) { return ""; }},
  };
  std::string refresh = sent;
  for (const Case& c : cases) {
    account->setRefreshReply(c.reply);
    auto renewed = runUntilComplete(api.refreshToken(refresh));
    // The refresh token travels in the authorization header, and the body stays empty.
    EXPECT_EQ(standIn.requests().back().headers.at("authorization"), "Bearer " + refresh);
    EXPECT_EQ(standIn.requests().back().body, "");
    EXPECT_EQ(renewed.refreshToken, c.expected(refresh));
    // Renewal brings only an id and an address, so the user is marked partial and must not be
    // taken for a full profile.
    EXPECT_TRUE(renewed.userIsPartial);
    EXPECT_EQ(renewed.user, UserInfo::partial("7", kEmail));
    EXPECT_EQ(renewed.accessToken, account->lastIssuedAccessToken());
  }

  // A null is as good as a missing key; only a text replaces the token the client sent.
  struct RawCase {
    std::string data;
    std::string refresh;
    // The default fits the rows whose reply has no user or a null one: a partial user with empty
    // fields, not a failure.
    UserInfo user = UserInfo::partial("", "");
  };
  const RawCase rawCases[] = {
      {R"({"access_token":"a2"})", "r"},
      {R"({"access_token":"a2","refresh_token":null,"user":null})", "r"},
      {R"({"access_token":"a2","refresh_token":null,"user":{"id":null,"email":"e@x.io"}})", "r",
       UserInfo::partial("", "e@x.io")},
      {R"({"access_token":"a2","refresh_token":""})", ""},
      {R"({"access_token":"a2","refresh_token":"r2"})", "r2"},
  };
  for (const RawCase& c : rawCases) {
    SCOPED_TRACE(c.data);
    // The raw reply stands in for the route's own, which allows nulls and missing keys in any mix.
    standIn.setRawReply("POST", "/api/v1/auth/refresh", 200,
                        R"({"success":true,"data":)" + c.data + "}");
    auto renewed = runUntilComplete(api.refreshToken("r"));
    EXPECT_EQ(renewed.accessToken, "a2");
    EXPECT_EQ(renewed.refreshToken, c.refresh);
    EXPECT_EQ(renewed.user, c.user);
  }
  standIn.setRawReply("POST", "/api/v1/auth/refresh", 200,
                      R"({"success":true,"data":{"access_token":null,"refresh_token":"r2"}})");
  // The access token is the one field renewal cannot do without: null is an error here even though
  // a new refresh token came along.
  EXPECT_EQ(printed(failureOf(api.refreshToken("r"))), "Bad state: missing access token");
}

TEST_F(TOVIRAApiAccountTest, SmallAccountRoutes) {
  // The e-mail check wants real booleans.
  EXPECT_EQ(runUntilComplete(api.checkRegistrationEmail(" new@example.com ")),
            (RegistrationEmailStatus{true, true}));
  EXPECT_EQ(standIn.requests().back().body, R"({"email":"new@example.com"})");
  // The text "false" must not be turned into a boolean, so the whole reply is refused.
  standIn.setRawReply("POST", "/api/v1/auth/check-email", 200,
                      R"({"success":true,"data":{"valid":true,"available":"false"}})");
  EXPECT_EQ(printed(failureOf(api.checkRegistrationEmail("x@example.com"))),
            "Bad state: invalid registration email status response");

  // Logout without a token sends nothing.
  standIn.clearRequests();
  runUntilComplete(api.logout(""));
  EXPECT_TRUE(standIn.requests().empty());

  const std::string token = account->grantAccessToken();
  runUntilComplete(api.sendAuthCode(" a@b.c ", " login "));
  EXPECT_EQ(standIn.requests().back().body, R"({"email":"a@b.c","purpose":"login"})");
  // The arguments are code, address and password. The first two are trimmed, but the password goes
  // out with its spaces, which may be part of it.
  runUntilComplete(api.resetPassword(" 12 ", " a@b.c ", " new "));
  EXPECT_EQ(standIn.requests().back().body,
            R"({"email":"a@b.c","new_password":" new ","code":"12"})");
  // Deletion succeeds with null data, so the client must not expect an object here.
  standIn.setRawReply("POST", "/api/v1/me/account/delete", 200, R"({"success":true,"data":null})");
  runUntilComplete(api.deleteAccount(token, " pw "));
  // The password is again sent as typed, and the client adds the confirmation word itself.
  EXPECT_EQ(standIn.requests().back().body, R"({"password":" pw ","confirmation":"DELETE"})");
  EXPECT_EQ(standIn.requests().back().headers.at("authorization"), "Bearer " + token);

  // The browser hand-off ticket: 43 URL-safe characters, trimmed first.
  const std::string good(43, 'A');
  struct Case {
    std::string data;
    std::string result;
  };
  // Dropping one character leaves 42, which is too short. Adding + or / brings the length back to
  // 43, so those rows fail only because these characters are not URL-safe. A list instead of an
  // object gives a different message.
  const Case cases[] = {
      {"{\"ticket\":\" " + good + " \"}", good},
      {"{\"ticket\":\"" + good.substr(1) + "\"}", "Bad state: invalid browser handoff ticket"},
      {"{\"ticket\":\"" + good.substr(1) + "+\"}", "Bad state: invalid browser handoff ticket"},
      {"{\"ticket\":\"" + good.substr(1) + "/\"}", "Bad state: invalid browser handoff ticket"},
      {"[1]", "Bad state: invalid browser handoff response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    standIn.setRawReply("POST", "/api/v1/client/browser-handoff", 200,
                        R"({"success":true,"data":)" + c.data + "}");
    auto run = api.createBrowserHandoff(token, "/pricing");
    // The task is run to its end here first; its value is read afterwards only if it did not fail,
    // so one column can hold either a ticket or an error text.
    auto failure = failureOf(run);
    EXPECT_EQ(failure ? printed(failure) : runUntilComplete(run), c.result);
  }
  EXPECT_EQ(standIn.requests().back().body, R"({"redirect_to":"/pricing"})");
}

TEST_F(TOVIRAApiAccountTest, CurrentUserReadsProfileAndSubscription) {
  const std::string token = account->grantAccessToken();
  auto user = runUntilComplete(api.fetchCurrentUser(token));
  EXPECT_EQ(user.email, kEmail);
  EXPECT_EQ(user.registeredAt, "2025-05-01T08:00:00Z");
  EXPECT_EQ(user.planLevel, 2);
  EXPECT_TRUE(user.allowImportOwnNodes);
  // Ten characters is the length of a bare date such as 2099-01-01, so the time of day has been
  // cut off.
  EXPECT_EQ(user.expiredAt.size(), 10u);
  EXPECT_EQ(user.usedTrafficBytes, 512);
  EXPECT_EQ(user.remainingTraffic, detail::_formatBytes(2048));
  EXPECT_EQ(user.remainingDays, 30);
  // The three queued-plan lists match by index: Pro has an empty order number and id 0, Max has
  // A-9 and 4. Leaving out the placeholders would shift Max's values onto Pro.
  EXPECT_EQ(user.queuedPlanNames, (std::vector<std::string>{"Pro", "Max"}));
  EXPECT_EQ(user.queuedPlanOrderNumbers, (std::vector<std::string>{"", "A-9"}));
  EXPECT_EQ(user.queuedPlanIds, (std::vector<std::int64_t>{0, 4}));
  // The total is the sum of both counts: 512 used + 2048 remaining = 2560.
  EXPECT_EQ(user.trafficQuota, TrafficQuota::limited(2560));
  EXPECT_EQ(user.totalTrafficBytes, 2560);
  EXPECT_TRUE(user.hasTotalTrafficData);

  struct Case {
    const char* name;
    StandInJson changes; // over the subscription; null removes
    std::function<void(const std::optional<UserInfo>&)> check;
  };
  // A row without a check must fail. A remaining count that is negative, fractional or text is
  // refused, and so is a missing used count, rather than being read as 0.
  const Case cases[] = {
      {"remaining -1", {{"remaining_bytes", -1}}, nullptr},
      {"remaining 1.5", {{"remaining_bytes", 1.5}}, nullptr},
      {"remaining many", {{"remaining_bytes", "many"}}, nullptr},
      {"used missing", {{"used_bytes", nullptr}}, nullptr},
      {"device limit from the subscription",
       {{"deviceLimit", 3}},
       [](const auto& u) { EXPECT_EQ(u->subscriptionLinkLimit, 3); }},
      {"days null",
       {{"days_left", nullptr}, {"remainingDays", nullptr}},
       [](const auto& u) { EXPECT_EQ(u->remainingDays, std::nullopt); }},
  };
  // Copied once and put back before each case, so the changes of one row do not leak into the
  // next.
  const StandInJson original = account->subscription;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account->subscription = original;
    for (const auto& [key, value] : c.changes.items()) {
      // Null in a row means that the key is taken out, so this loop cannot send a null value; the
      // check after it sets one directly.
      if (value.is_null())
        account->subscription.erase(key);
      else
        account->subscription[key] = value;
    }
    auto run = api.fetchCurrentUser(token);
    auto failure = failureOf(run);
    // An empty std::function tests as false, and calling it would throw, so the expected failures
    // leave the loop body here.
    if (!c.check) {
      EXPECT_EQ(printed(failure), "Bad state: invalid subscription response");
      continue;
    }
    ASSERT_EQ(failure, nullptr) << printed(failure);
    c.check(runUntilComplete(run));
  }
  // "remainingDays": null with no other days key gives 0 days, not none.
  account->subscription = original;
  // Here the key is present with a null value, which gives 0 days, while the row above with both
  // keys gone gives none.
  account->subscription.erase("days_left");
  account->subscription["remainingDays"] = nullptr;
  EXPECT_EQ(runUntilComplete(api.fetchCurrentUser(token)).remainingDays, 0);

  // A profile that is not an object stops before the subscription is asked for.
  standIn.setRawReply("GET", "/api/v1/me/profile", 200, R"({"success":true,"data":[]})");
  // Earlier calls did ask for the subscription, so the log has to be emptied before its absence
  // can prove anything.
  standIn.clearRequests();
  EXPECT_EQ(printed(failureOf(api.fetchCurrentUser(token))), "Bad state: invalid profile response");
  EXPECT_TRUE(standIn.requestsTo("/api/v1/me/subscription").empty());
}

} // namespace
} // namespace tovira
