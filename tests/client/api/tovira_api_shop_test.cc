// The commerce, order and feedback routes against the service stand-in: what is sent, and how
// each reply is read or refused.

#include "api/tovira_api.h"
#include "app/version.h"
#include "client/api/api_test_support.h"
#include "models/tovira_api_error.h"
#include "support/service_standin.h"
#include "support/standin_shop.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

class TOVIRAApiShopTest : public ::testing::Test {
protected:
  // The api initializer calls standIn.baseUrl(), and members are built in declaration order, so
  // standIn has to stay declared above api.
  TOVIRAApiShopTest()
      : api({.settings = testApiSettings(),
             .baseUrl = standIn.baseUrl(),
             .loadDeviceIdentity = fixedIdentity()}) {
    standIn.addRoutes(shop);
  }

  // Serves `data` in a success envelope on `method` `route`.
  void serve(const std::string& method, const std::string& route, const Json& data) {
    // Every reply set here has status 200 and a success envelope, so a failure seen by a test
    // comes from how the client reads the data, not from the HTTP status.
    standIn.setRawReply(method, "/api/v1" + route, 200, ServiceStandIn::okBody(data));
  }

  // Gives the body of the latest request to the route. If nothing was sent it gives a null Json,
  // so the comparison in the test fails instead of back() being called on an empty list.
  Json sentBody(const std::string& route) const {
    const auto requests = standIn.requestsTo("/api/v1" + route);
    return requests.empty() ? Json() : Json::parse(requests.back().body);
  }

  ServiceStandIn standIn;
  std::shared_ptr<StandInShopRoutes> shop = std::make_shared<StandInShopRoutes>();
  TOVIRAApi api;
};

// Starts from a valid name and quota but no price. Because update overwrites existing keys, a case
// can add a price or spoil one of the valid fields, such as trafficMode "metered".
Json unlimitedPlan(Json fields) {
  Json plan = {{"name", "Pro"}, {"trafficMode", "unlimited"}, {"trafficLimitBytes", nullptr}};
  plan.update(fields);
  return plan;
}

TEST_F(TOVIRAApiShopTest, PlansKeepWholeCentsAndRefuseWhatTheyCannotShow) {
  struct Case {
    const char* name;
    Json plan;
    std::int64_t priceCents; // -1: the call fails with `failure`
    std::string failure;
  } cases[] = {
      {"plain cents", unlimitedPlan({{"price", 1999}}), 1999, ""},
      {"cents as text", unlimitedPlan({{"priceCents", "1999"}}), 1999, ""},
      {"snake key", unlimitedPlan({{"amount_cents", 5}}), 5, ""},
      {"price null", unlimitedPlan({{"price", nullptr}}), -1, "invalid shop plans response"},
      {"price word", unlimitedPlan({{"price", "abc"}}), -1, "invalid shop plans response"},
      {"blank name", unlimitedPlan({{"price", 1}, {"name", "  "}}), -1,
       "invalid shop plans response"},
      {"no quota", Json{{"name", "Pro"}, {"price", 1}}, -1, "invalid shop plans traffic quota"},
      {"unknown quota mode", unlimitedPlan({{"price", 1}, {"trafficMode", "metered"}}), -1,
       "invalid shop plans traffic quota"},
  };
  for (const auto& c : cases) {
    serve("GET", "/shop/plans", {{"plans", Json::array({c.plan})}});
    auto task = api.fetchPlans();
    if (c.priceCents < 0) {
      // The table holds only the message; the "Bad state: " prefix comes with the printed error.
      EXPECT_EQ(printed(failureOf(task)), "Bad state: " + c.failure) << c.name;
    } else {
      EXPECT_EQ(runUntilComplete(task).at(0).priceCents, c.priceCents) << c.name;
    }
  }
  // A plan with a bad quota fails the whole list, however many good plans come first.
  serve(
      "GET", "/shop/plans",
      {{"plans", Json::array({unlimitedPlan({{"price", 1}}), Json{{"name", "X"}, {"price", 1}}})}});
  EXPECT_EQ(printed(failureOf(api.fetchPlans())), "Bad state: invalid shop plans traffic quota");
  // Plans are fetched without a token, so the request must carry no authorization header at all.
  EXPECT_FALSE(standIn.requestsTo("/api/v1/shop/plans").back().hasHeader("authorization"));
}

TEST_F(TOVIRAApiShopTest, PlanFieldsBenefitsAndSharedPurchaseOptions) {
  // The two plans spell their keys differently on purpose: price and deviceLimit against
  // price_cents and subscription_link_limit. The purchase options stand beside the plans in the
  // reply, and both plans are expected to receive them.
  serve("GET", "/shop/plans",
        {{"plans", Json::array({unlimitedPlan({{"planId", 7},
                                               {"code", "pro"},
                                               {"price", 990},
                                               {"currency", " USD "},
                                               {"deviceLimit", 5},
                                               {"description", Json::array({"  ", " fast lines "})},
                                               {"is_recommended", "yes"},
                                               {"recommendation_style", "HOT"}}),
                                Json{{"name", " Lite "},
                                     {"price_cents", 100},
                                     {"trafficMode", "limited"},
                                     {"trafficLimitBytes", 1536},
                                     {"subscription_link_limit", 2},
                                     {"description", "ignored"},
                                     {"remark", " Best "}}})},
         {"purchaseOptions",
          Json::array({{{"months", 12}, {"discountBasisPoints", -50}, {"default", "yes"}},
                       {{"months", 0}},
                       {{"months", 1}, {"enabled", false}},
                       {{"months", 3}, {"enabled", "false"}},
                       "x"})}});
  const auto plans = runUntilComplete(api.fetchPlans());
  ASSERT_EQ(plans.size(), 2u);
  const PlanInfo& pro = plans[0];
  EXPECT_EQ(pro.id, "7");
  EXPECT_EQ(pro.code, "pro");
  EXPECT_EQ(pro.currency, "USD");
  EXPECT_EQ(pro.trafficLabel, "Unlimited traffic");
  EXPECT_EQ(pro.subscriptionLinkLimit, 5); // the device limit stands in
  // The blank entry is dropped, but the one that is kept retains its outer spaces, unlike the
  // currency and the plan name, which are trimmed.
  EXPECT_EQ(pro.benefits, std::vector<std::string>{" fast lines "});
  EXPECT_TRUE(pro.isRecommended);
  EXPECT_EQ(pro.recommendationStyle, PlanRecommendationStyle::bestSeller);
  // Two of five entries survive. Zero months, a JSON false for enabled and the bare text "x" each
  // drop an entry, while enabled as the text "false" does not. The discount of -50 is raised to 0,
  // and default "yes" counts as true.
  const std::vector<PlanPurchaseOption> options = {{12, 0, true, true}, {3, 0, true, false}};
  EXPECT_EQ(pro.purchaseOptions, options);
  const PlanInfo& lite = plans[1];
  EXPECT_EQ(lite.name, "Lite");
  // 1536 bytes divided by 1024 is 1.5.
  EXPECT_EQ(lite.trafficLabel, "1.5 KB");
  EXPECT_EQ(lite.subscriptionLinkLimit, 2);
  // A description that is text rather than a list gives no benefits here; the trimmed remark is
  // used in its place.
  EXPECT_EQ(lite.benefits, std::vector<std::string>{"Best"});
  EXPECT_EQ(lite.purchaseOptions, options);
  // The quoted price of the default option, in integers from reply to text.
  EXPECT_EQ(formatCents(pro.purchaseOptions[0].amountCentsFor(pro)), "118.80");
}

// Halves round away from zero: 1.005 becomes 100.5 and then 101, -0.015 becomes -1.5 and then -2.
// The double nearest to 1.005 lies slightly below it, so multiplying in binary would give 100; the
// result has to come from the decimal digits.
TEST(TOVIRAApiMoney, DecimalAmountsBecomeWholeCentsWithoutBinaryFractions) {
  // The shift is how many places the decimal point moves right: 2 for amounts in whole currency
  // units, 0 for amounts already in cents. An empty optional means the value is refused, as with
  // words, null, booleans and 1e400, which does not fit in 64 bits.
  struct Case {
    Json value;
    int shift;
    std::optional<std::int64_t> cents;
  } cases[] = {
      {9.5, 2, 950},
      {"19.99", 2, 1999},
      {0.29, 2, 29}, // 0.29 * 100 is 28.999... in binary
      {1.005, 2, 101},
      {"-0.015", 2, -2},
      {3, 2, 300},
      {250, 0, 250},
      {"150.0", 0, 150},
      {2.5, 0, 3},
      {"1e2", 2, 10000},
      {"12e-3", 2, 1},
      {"0.004", 2, 0},
      {"abc", 2, std::nullopt},
      {"", 2, std::nullopt},
      {nullptr, 2, std::nullopt},
      {true, 2, std::nullopt},
      {"1e400", 0, std::nullopt},
      {"9.", 2, 900},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TOVIRAApi::_decimalCents(c.value, c.shift), c.cents) << c.value.dump();
}

TEST_F(TOVIRAApiShopTest, PaymentMethodsAreReadStrictly) {
  // One method has only an English name and the other only a Chinese one, and either is enough.
  // The code is trimmed and put in lower case.
  serve(
      "GET", "/shop/payment-methods",
      {{"items", Json::array({{{"code", " AliPay "}, {"name_en", "Alipay"}, {"isDefault", "true"}},
                              {{"code", "card"}, {"nameZh", "卡"}, {"is_default", true}}})}});
  const auto methods = runUntilComplete(api.fetchPaymentMethods());
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].code, "alipay");
  EXPECT_FALSE(methods[0].isDefault); // a text "true" is not the JSON value
  EXPECT_TRUE(methods[1].isDefault);
  // In turn: an item without a name, an item without a code, an item that is not an object, and
  // items that is not a list.
  for (const Json& bad : {Json{{"items", Json::array({{{"code", "x"}}})}},
                          Json{{"items", Json::array({{{"name_en", "x"}}})}},
                          Json{{"items", Json::array({"card"})}}, Json{{"items", "card"}}}) {
    serve("GET", "/shop/payment-methods", bad);
    EXPECT_EQ(printed(failureOf(api.fetchPaymentMethods())),
              "Bad state: invalid payment methods response")
        << bad.dump();
  }
}

// The amounts agree with each other: 12 months at 990 make 11880, less 1188 is 10692, and with
// nothing taken from the wallet the external amount is the same. Keep them consistent when
// changing one.
Json quoteReply(Json changes = Json::object()) {
  Json quote = {{"quoteId", "q1"},
                {"planId", 7},
                {"months", 12},
                {"durationDays", 360},
                {"listAmountCents", 11880},
                {"discountAmountCents", 1188},
                {"amountCents", 10692},
                {"walletAppliedCents", 0},
                {"externalAmountCents", 10692}};
  for (const auto& [key, value] : changes.items()) {
    // A null in the changes removes the key, so a case tests a missing field rather than a field
    // that is present and null.
    if (value.is_null())
      quote.erase(key);
    else
      quote[key] = value;
  }
  return quote;
}

TEST_F(TOVIRAApiShopTest, QuotesAreCheckedBeforeSendingAndReadInCents) {
  // A plan id that is not a number, a plan id of zero and zero months are all refused by the
  // client itself.
  for (const auto& [planId, months] :
       std::vector<std::pair<std::string, std::int64_t>>{{"abc", 1}, {"0", 1}, {"7", 0}}) {
    EXPECT_EQ(printed(failureOf(api.quotePlan("tok", planId, months))),
              "Bad state: invalid plan quote request");
  }
  // This has to run before the cases below, which do send quote requests to the same route.
  EXPECT_TRUE(standIn.requestsTo("/api/v1/shop/quote").empty());

  // A wallet amount of zero is a valid answer, but a missing one is not, so absence must not be
  // read as zero. A duration of zero days is refused too.
  struct Case {
    const char* name;
    Json reply;
    bool accepted;
  } cases[] = {
      {"complete", quoteReply(), true},
      {"wallet zero as text", quoteReply({{"walletAppliedCents", "0"}}), true},
      {"no wallet amount", quoteReply({{"walletAppliedCents", nullptr}}), false},
      {"amount a word", quoteReply({{"amountCents", "ten"}}), false},
      {"no quote id", quoteReply({{"quoteId", nullptr}}), false},
      {"no duration", quoteReply({{"durationDays", 0}}), false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) {
    serve("POST", "/shop/quote", c.reply);
    auto task = api.quotePlan("tok", " 7 ", 12);
    if (c.accepted) {
      const PlanCheckoutQuote quote = runUntilComplete(task);
      EXPECT_EQ(quote.amountCents, 10692) << c.name;
      // The reply names no payment method, and that leaves the code empty instead of failing the
      // quote.
      EXPECT_EQ(quote.paymentMethodCode, "") << c.name;
    } else {
      EXPECT_EQ(printed(failureOf(task)), "Bad state: invalid plan quote response") << c.name;
    }
  }
  // The id was passed as " 7 " and goes out trimmed and as a JSON number.
  EXPECT_EQ(sentBody("/shop/quote"), (Json{{"planId", 7}, {"months", 12}}));
}

TEST_F(TOVIRAApiShopTest, WalletInviteRedeemAndQueuedPlans) {
  // A balance written as decimal text is accepted; a word in its place is refused.
  serve("GET", "/me/wallet", {{"balance", "12.5"}});
  runUntilComplete(api.fetchWallet("tok"));
  serve("GET", "/me/wallet", {{"balance", "lots"}});
  EXPECT_EQ(printed(failureOf(api.fetchWallet("tok"))), "Bad state: invalid wallet response");

  serve("GET", "/me/invite",
        {{"totalReferrals", 3},
         {"totalRewards", 9.5},
         {"code", "ABC"},
         {"pendingReferrals", "2"},
         {"recent", Json::array({{{"email", "a@example.net"}, {"rebateCents", 250}, {"reward", 9}},
                                 {{"bonus", 3}},
                                 Json::object(),
                                 "x"})},
         {"rewardTotals",
          Json::array({{{"currency", "USD"}, {"settledCents", 150}, {"pendingCents", 0}}, 1})}});
  const InviteInfo invite = runUntilComplete(api.fetchInvite("tok"));
  EXPECT_EQ(invite.inviteCode, "ABC");
  // A count that is missing from the reply stays unset, which keeps it distinct from a real zero.
  EXPECT_EQ(invite.settledReferrals, std::nullopt);
  EXPECT_EQ(invite.unsettledReferrals, 2);
  ASSERT_TRUE(invite.records);
  // The empty object and the bare text are skipped without failing the reply, leaving two of the
  // four records.
  ASSERT_EQ(invite.records->size(), 2u);
  EXPECT_EQ(invite.totalRewardsCents, 950);
  // The first record has both rebateCents 250 and reward 9. The field already in cents wins;
  // reading the reward would give 900.
  EXPECT_EQ((*invite.records)[0].rewardCents, 250);
  // The bonus of 3 is in whole currency units, so it becomes 300 cents.
  EXPECT_EQ((*invite.records)[1].rewardCents, 300);
  ASSERT_EQ(invite.rewardTotals.size(), 1u);
  EXPECT_EQ(invite.rewardTotals[0].settledCents, 150);
  // Optional fields may be absent, but once present they must be readable: recent has to be a list
  // and settledReferrals a number. The last case lacks totalReferrals, which is required.
  for (const Json& bad :
       {Json{{"totalReferrals", 1}, {"totalRewards", 0}, {"recent", Json::object()}},
        Json{{"totalReferrals", 1}, {"totalRewards", 0}, {"settledReferrals", "x"}},
        Json{{"totalRewards", 0}}}) {
    serve("GET", "/me/invite", bad);
    EXPECT_EQ(printed(failureOf(api.fetchInvite("tok"))), "Bad state: invalid invite response")
        << bad.dump();
  }
  serve("GET", "/me/invite", {{"totalReferrals", 0}, {"totalRewards", 0}});
  // Without a recent field the records are unset, not an empty list.
  EXPECT_FALSE(runUntilComplete(api.fetchInvite("tok")).records);

  serve("POST", "/me/redeem", {{"redeemed_plan_name", " Pro "}});
  EXPECT_EQ(runUntilComplete(api.redeemCode("tok", "  CODE-1 ")), "Pro");
  EXPECT_EQ(sentBody("/me/redeem"), (Json{{"code", "CODE-1"}}));
  // A success with null data still counts as redeemed and just gives an empty plan name.
  serve("POST", "/me/redeem", nullptr);
  EXPECT_EQ(runUntilComplete(api.redeemCode("tok", "x")), "");

  // The data in this reply is text, and the call succeeds all the same.
  serve("POST", "/me/subscription/activate-queued", "ignored");
  runUntilComplete(api.activateQueuedSubscription("tok", 42));
  EXPECT_EQ(sentBody("/me/subscription/activate-queued"), (Json{{"queue_id", 42}}));
  serve("POST", "/client/subscription/refresh", nullptr);
  runUntilComplete(api.refreshSubscription("tok"));
  // This request has no body, so the raw text is compared; sentBody would try to parse it as JSON.
  EXPECT_EQ(standIn.requestsTo("/api/v1/client/subscription/refresh").back().body, "");
}

// Runs on the shop routes, which hold state, so the order of calls matters: set the plans, quote,
// create the order, pay it, cancel it, then ask for a pending one.
TEST_F(TOVIRAApiShopTest, OrderRequestBodies) {
  shop->setPlans({{7, "pro", "Pro", 990}});
  // The quote must be made before lastQuoteId is read, since the order below refers to it.
  runUntilComplete(api.quotePlan("tok", "7", 12));
  const std::string quoteId = shop->lastQuoteId();

  EXPECT_EQ(printed(failureOf(api.createOrder("tok", " 0 ", 1, "", "linux"))),
            "Bad state: invalid plan id");
  // A plan code is not accepted in place of the numeric id, even though the shop has a plan with
  // that code.
  EXPECT_EQ(printed(failureOf(api.createOrder("tok", "pro", 1, "", "linux"))),
            "Bad state: invalid plan id");
  EXPECT_TRUE(standIn.requestsTo("/api/v1/shop/orders").empty());

  // The device id sent with the order is the trimmed device_id claim from this token's payload.
  const std::string token = tokenWithPayload(R"({"device_id":" claimed-device "})");
  // Zero months is sent as 1 here, whereas quotePlan refuses it. The plan id and the quote id are
  // trimmed.
  const OrderInfo order =
      runUntilComplete(api.createOrder(token, " 7 ", 0, " " + quoteId + " ", "linux"));
  EXPECT_EQ(order.orderNo, "TV" + std::to_string(order.orderId));
  // The body is compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(standIn.requestsTo("/api/v1/shop/orders").back().body,
            R"({"planId":7,"source":"linux","months":1,"quoteId":")" + quoteId +
                R"(","deviceId":"claimed-device"})");

  // The expected wallet amount is sent only when the channel is exactly "auto", with negative
  // amounts raised to 0. "AUTO" is passed on unchanged and gets no wallet field.
  struct PayCase {
    std::string channel;
    std::int64_t wallet;
    Json body;
  } payCases[] = {
      {"auto", -5, {{"channel", "auto"}, {"expectedWalletAppliedCents", 0}}},
      {"auto", 300, {{"channel", "auto"}, {"expectedWalletAppliedCents", 300}}},
      {"alipay", 300, {{"channel", "alipay"}}},
      {"AUTO", 300, {{"channel", "AUTO"}}},
  };
  for (const auto& c : payCases) {
    const OrderPaymentInfo payment =
        runUntilComplete(api.payOrder("tok", order.orderId, c.channel, c.wallet));
    EXPECT_EQ(payment.paymentType, "redirect_url");
    EXPECT_EQ(sentBody("/shop/orders/" + std::to_string(order.orderId) + "/pay"), c.body)
        << c.channel;
  }
  const Json cancelled = runUntilComplete(api.cancelOrder("tok", order.orderId));
  EXPECT_EQ(cancelled["status"], "cancelled");
  // Cancelling sends an empty JSON object, not an empty body.
  EXPECT_EQ(sentBody("/shop/orders/" + std::to_string(order.orderId) + "/cancel"), Json::object());
  // Once the only order is cancelled nothing is pending, and the client returns the empty object
  // as a normal result.
  EXPECT_EQ(runUntilComplete(api.fetchPendingOrder("tok")), Json::object());
}

TEST_F(TOVIRAApiShopTest, OrderRepliesAreReadStrictly) {
  const Json created = {
      {"orderId", 5}, {"amount", "1200"}, {"status", "pending"}, {"orderNo", "N5"}};
  // Unlike quoteReply, a null given here stays in the reply as a null value. That is why the case
  // for a missing amount writes out its own object.
  auto withChange = [&created](const char* key, Json value) {
    Json copy = created;
    copy[key] = value;
    return copy;
  };
  struct Case {
    const char* name;
    Json reply;
    bool accepted;
  } createCases[] = {
      {"amount as text", created, true},
      {"amount the word null", withChange("amount", "null"), false},
      {"amount missing", Json{{"orderId", 5}, {"status", "pending"}, {"orderNo", "N5"}}, false},
      {"blank status", withChange("status", " "), false},
      {"no order number", withChange("orderNo", nullptr), false},
      {"order id 0", withChange("orderId", 0), false},
  };
  for (const auto& c : createCases) {
    serve("POST", "/shop/orders", c.reply);
    auto task = api.createOrder("tok", "7", 1, "q", "linux");
    if (c.accepted)
      EXPECT_EQ(runUntilComplete(task), (OrderInfo{5, "N5"})) << c.name;
    else
      EXPECT_EQ(printed(failureOf(task)), "Bad state: invalid order response") << c.name;
  }

  // The payment URL is required only for the type redirect_url; a wallet payment is complete
  // without one.
  struct PayCase {
    const char* name;
    Json reply;
    bool accepted;
  } payCases[] = {
      {"redirect with url",
       {{"orderId", 5},
        {"status", "pending"},
        {"paymentType", "redirect_url"},
        {"paymentUrl", "https://p/x"}},
       true},
      {"redirect without url",
       {{"orderId", 5}, {"status", "pending"}, {"paymentType", "redirect_url"}},
       false},
      {"other type without url",
       {{"orderId", 5}, {"status", "paid"}, {"paymentType", "wallet"}},
       true},
      {"no status", {{"orderId", 5}, {"paymentType", "wallet"}}, false},
      {"no order id", {{"status", "paid"}}, false},
  };
  for (const auto& c : payCases) {
    serve("POST", "/shop/orders/5/pay", c.reply);
    auto task = api.payOrder("tok", 5, "auto", 0);
    if (c.accepted)
      runUntilComplete(task);
    else
      EXPECT_EQ(printed(failureOf(task)), "Bad state: invalid order payment response") << c.name;
  }

  // An empty list is refused here, while an empty object is the accepted way to say that no order
  // is pending.
  serve("GET", "/shop/orders/pending", Json::array());
  EXPECT_EQ(printed(failureOf(api.fetchPendingOrder("tok"))),
            "Bad state: invalid pending order response");
  serve("GET", "/shop/orders/5", "paid");
  EXPECT_EQ(printed(failureOf(api.fetchOrder("tok", 5))), "Bad state: invalid order response");
}

TEST_F(TOVIRAApiShopTest, FeedbackBodies) {
  // Durations are cut down to whole seconds, so 754900 ms gives 754 and not 755, and a negative
  // duration gives 0. Empty reasons and texts are still sent, as an empty list and empty strings.
  struct Case {
    ClientFeedbackSubmission submission;
    Json expected;
  } cases[] = {
      {{5,
        {"stability", "connection_speed"},
        "Great",
        ConnectionReviewSession("Tokyo 1", std::chrono::milliseconds(754'900), ProxyMode::tunnel,
                                ProtocolScene::game)},
       {{"rating", 5},
        {"reasons", {"stability", "connection_speed"}},
        {"comment", "Great"},
        {"node_name", "Tokyo 1"},
        {"session_duration_seconds", 754},
        {"proxy_mode", "tunnel"},
        {"protocol_scene", "game"}}},
      {{1,
        {},
        "",
        ConnectionReviewSession("", std::chrono::milliseconds(-5000), ProxyMode::rule,
                                ProtocolScene::automatic)},
       {{"rating", 1},
        {"reasons", Json::array()},
        {"comment", ""},
        {"node_name", ""},
        {"session_duration_seconds", 0},
        {"proxy_mode", "rule"},
        {"protocol_scene", "automatic"}}},
  };
  for (const auto& c : cases) {
    runUntilComplete(api.submitClientFeedback("tok", c.submission));
    // The platform, version and build are not part of the submission; the client adds them to each
    // body.
    Json expected = {{"platform", "linux"}, {"app_version", kAppVersion}, {"app_build", kAppBuild}};
    expected.update(c.expected);
    // The shop routes keep what they receive, so the last entry is the body sent in this round of
    // the loop.
    EXPECT_EQ(shop->feedback().back(), expected);
  }
  EXPECT_EQ(standIn.requestsTo("/api/v1/client/feedback").back().headers.at("authorization"),
            "Bearer tok");
}

} // namespace
} // namespace tovira
