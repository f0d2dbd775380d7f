// Scripted checkouts of the plan payment session against the service stand-in's shop, with the
// real preferences file and a poll timer that moves only when the test says so.

#include "commerce/plan_payment_session.h"

#include <glib.h>

#include "api/api_endpoints.h"
#include "api/tovira_api.h"
#include "base/prefs.h"
#include "client/api/api_test_support.h"
#include "support/manual_clock.h"
#include "support/sandbox.h"
#include "support/service_standin.h"
#include "support/standin_shop.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

constexpr std::int64_t kPlanId = 7;

class PlanPaymentSessionTest : public Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    shop->setPlans({{kPlanId, "pro", "Pro", 990}, {8, "lite", "Lite", 300}});
    standIn.addRoutes(shop);
    prefs = std::make_unique<base::Prefs>(base::Prefs::defaultPath());
    session = makeSession();
    plan = runUntilComplete(api.fetchPlans()).at(0);
  }

  void TearDown() override {
    session.reset();
    prefs.reset();
    Sandbox::TearDown();
  }

  std::unique_ptr<PlanPaymentSession> makeSession(std::string user = "user-1") {
    return std::make_unique<PlanPaymentSession>(PlanPaymentSession::Options{
        .api = &api,
        .call =
            [this](PlanPaymentSession::TokenAction action) {
              ++calls;
              return action("access-token");
            },
        .isCurrent = [this, user] { return signedIn == user; },
        .onPaid =
            [this]() {
              ++paidCallbacks;
              return base::completedTask();
            },
        .scope = api.nodeCacheScope() + "|" + user,
        .prefs = prefs.get(),
        .links = &links,
        .clock = &clock,
    });
  }

  PlanCheckoutQuote quote(std::int64_t planId = kPlanId, std::int64_t months = 12) {
    return runUntilComplete(api.quotePlan("access-token", std::to_string(planId), months));
  }

  std::optional<std::string> pay(std::optional<PlanCheckoutQuote> chosen) {
    return runUntilComplete(session->pay(plan, std::move(chosen)));
  }

  // Runs the loop until the session's operation in flight (a poll's refresh) has ended.
  void settle() {
    while (session->busy())
      g_main_context_iteration(nullptr, TRUE);
  }

  // One poll: the 3-second timer fires and its refresh runs to its end.
  void poll() {
    clock.advance(PlanPaymentSession::kPollIntervalMs);
    settle();
  }

  std::optional<std::string> stored() const { return prefs->getString(session->storageKey()); }

  std::string pageOf(std::int64_t orderId) const {
    return "https://pay.example.net/checkout/TV" + std::to_string(orderId);
  }

  ServiceStandIn standIn;
  std::shared_ptr<StandInShopRoutes> shop = std::make_shared<StandInShopRoutes>();
  TOVIRAApi api{TOVIRAApiOptions{.settings = testApiSettings(),
                                 .baseUrl = standIn.baseUrl(),
                                 .loadDeviceIdentity = fixedIdentity()}};
  TOVIRALinks links{ApiEndpoints(testApiSettings(), nullptr)};
  ManualClock clock;
  std::unique_ptr<base::Prefs> prefs;
  std::string signedIn = "user-1";
  int calls = 0;
  int paidCallbacks = 0;
  PlanInfo plan;
  std::unique_ptr<PlanPaymentSession> session;
};

TEST_F(PlanPaymentSessionTest, CreatesTheOrderOncePaysAndFinishesWhenThePollSeesItPaid) {
  runUntilComplete(session->restore());
  EXPECT_TRUE(session->restored());
  EXPECT_TRUE(session->polling());
  const PlanCheckoutQuote chosen = quote();

  const auto page = pay(chosen);
  const std::int64_t orderId = session->orderId();
  ASSERT_GT(orderId, 0);
  EXPECT_EQ(page, pageOf(orderId));
  EXPECT_EQ(shop->ordersCreated(), 1);
  EXPECT_EQ((*session->record())["orderNo"], "TV" + std::to_string(orderId));
  EXPECT_EQ((*session->record())["amountCents"], 10692);
  EXPECT_EQ(session->error(), std::nullopt);
  // The record is in the preferences with its keys in their fixed order.
  const Json saved = Json::parse(stored().value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "orderId", "orderNo", "planId", "planName", "planCode", "months",
                      "durationDays", "quoteId", "walletAppliedCents", "paymentMethodCode",
                      "paymentExpiresAt", "status", "amountCents", "currency"}));

  // Paying again resumes the same order.
  EXPECT_EQ(pay(chosen), pageOf(orderId));
  EXPECT_EQ(shop->ordersCreated(), 1);
  EXPECT_EQ(shop->payCalls(), 2);

  poll(); // still pending
  EXPECT_EQ(session->orderId(), orderId);
  EXPECT_EQ(paidCallbacks, 0);
  shop->markPaid(orderId);
  poll();
  EXPECT_EQ(session->record(), std::nullopt);
  EXPECT_EQ(session->finalStatus(), "paid");
  EXPECT_EQ(paidCallbacks, 1);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(PlanPaymentSessionTest, AWalletPaymentEndsAtOnceWithoutAPage) {
  runUntilComplete(session->restore());
  shop->setWalletCoversPayments(true);
  EXPECT_EQ(pay(quote()), std::nullopt);
  EXPECT_EQ(session->finalStatus(), "paid");
  EXPECT_EQ(paidCallbacks, 1);
  EXPECT_EQ(stored(), std::nullopt);
  // Nothing left to cancel, and the last order was paid.
  EXPECT_FALSE(runUntilComplete(session->cancel()));
}

TEST_F(PlanPaymentSessionTest, PaymentPagesOpenOnlyOverPlainHttps) {
  runUntilComplete(session->restore());
  const PlanCheckoutQuote chosen = quote();
  for (const char* bad :
       {"http://pay.example.net/checkout/{orderNo}",
        "https://user:secret@pay.example.net/{orderNo}", "https://@pay.example.net/{orderNo}"}) {
    shop->setPaymentUrl(bad);
    EXPECT_EQ(pay(chosen), std::nullopt) << bad;
    EXPECT_EQ(session->error(), "Payment unavailable") << bad;
    EXPECT_GT(session->orderId(), 0) << "the order stays pending";
  }
  shop->setPaymentUrl("/pay/{orderNo}");
  const std::int64_t orderId = session->orderId();
  EXPECT_EQ(pay(chosen), "https://www.one.test/pay/TV" + std::to_string(orderId));
  EXPECT_EQ(shop->ordersCreated(), 1);

  std::vector<std::string> opened;
  TOVIRALinks browserLinks(ApiEndpoints(testApiSettings(), nullptr),
                           [&](const std::string& url) { opened.push_back(url); });
  EXPECT_EQ(printed(failureOf(browserLinks.openPaymentPage("https://u@pay.example.net/x"))),
            "Bad state: Payment unavailable");
  EXPECT_TRUE(opened.empty());
}

TEST_F(PlanPaymentSessionTest, AStaleQuoteIsRequotedForTheSamePlanAndMonths) {
  runUntilComplete(session->restore());
  // Before the order exists: the refusal drops the record and prepares a requote.
  const PlanCheckoutQuote first = quote();
  shop->staleAllQuotes();
  EXPECT_EQ(pay(first), std::nullopt);
  EXPECT_EQ(session->error(), "refused: SHOP_QUOTE_STALE");
  EXPECT_EQ(session->record(), std::nullopt);
  ASSERT_TRUE(session->requote());
  EXPECT_EQ(session->requote()->planId, std::to_string(kPlanId));
  EXPECT_EQ(session->requote()->months, 12);
  // Without a quote nothing happens while the requote waits for the user.
  const int callsBefore = calls;
  EXPECT_EQ(runUntilComplete(session->pay(plan, std::nullopt)), std::nullopt);
  EXPECT_EQ(calls, callsBefore);

  const PlanCheckoutQuote confirmed = *session->requote();
  ASSERT_TRUE(pay(confirmed));
  const std::int64_t orderId = session->orderId();
  EXPECT_EQ(session->requote(), std::nullopt);

  // After the order exists: the pending order is adopted and re-priced, never made twice.
  shop->staleAllQuotes();
  EXPECT_EQ(pay(confirmed), std::nullopt);
  EXPECT_EQ(session->error(), "refused: PAY_QUOTE_STALE");
  EXPECT_EQ(session->orderId(), orderId);
  ASSERT_TRUE(session->requote());
  EXPECT_EQ(pay(session->requote()), pageOf(orderId));
  EXPECT_EQ(shop->ordersCreated(), 1);
}

TEST_F(PlanPaymentSessionTest, AnOrderPaidDuringThePaymentCallFinishesInsteadOfRequoting) {
  runUntilComplete(session->restore());
  const PlanCheckoutQuote chosen = quote();
  ASSERT_TRUE(pay(chosen));
  const std::int64_t orderId = session->orderId();
  shop->beforeNext("POST", "/pay", [this, orderId] { shop->markPaid(orderId); });
  EXPECT_EQ(pay(chosen), std::nullopt);
  EXPECT_EQ(session->error(), "refused: PAY_ORDER_NOT_PENDING");
  EXPECT_EQ(session->finalStatus(), "paid");
  EXPECT_EQ(session->requote(), std::nullopt);
  EXPECT_EQ(paidCallbacks, 1);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(PlanPaymentSessionTest, APendingOrderMadeElsewhereIsAdoptedWithoutARequote) {
  runUntilComplete(session->restore());
  std::int64_t elsewhere = 0;
  shop->beforeNext("POST", "/shop/orders",
                   [this, &elsewhere] { elsewhere = shop->addPendingOrder(8, 1); });
  EXPECT_EQ(pay(quote()), std::nullopt);
  EXPECT_EQ(session->error(), "refused: SHOP_PENDING_ORDER_EXISTS");
  EXPECT_EQ(session->requote(), std::nullopt);
  EXPECT_EQ(session->orderId(), elsewhere);
  EXPECT_EQ((*session->record())["planName"], "Lite");
  EXPECT_EQ((*session->record())["months"], 1);
  EXPECT_FALSE(session->record()->contains("quoteId")) << "the quote belonged to our checkout";
  // Another checkout is refused while that order is pending; resuming it pays it.
  EXPECT_EQ(pay(quote()), std::nullopt);
  EXPECT_EQ(session->error(), "Pending payment");
  EXPECT_EQ(runUntilComplete(session->pay(std::nullopt, quote())), pageOf(elsewhere));
}

TEST_F(PlanPaymentSessionTest, CancelEndsThePendingOrder) {
  runUntilComplete(session->restore());
  EXPECT_TRUE(runUntilComplete(session->cancel())) << "nothing to cancel";
  ASSERT_TRUE(pay(quote()));
  const std::int64_t orderId = session->orderId();
  EXPECT_TRUE(runUntilComplete(session->cancel()));
  EXPECT_EQ(shop->order(orderId)->status, "cancelled");
  EXPECT_EQ(session->finalStatus(), "cancelled");
  EXPECT_EQ(session->record(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
  // A fresh checkout makes a new order.
  ASSERT_TRUE(pay(quote()));
  EXPECT_NE(session->orderId(), orderId);
}

TEST_F(PlanPaymentSessionTest, ACheckoutIsFoundAgainAfterARestartFromThePreferencesFile) {
  runUntilComplete(session->restore());
  ASSERT_TRUE(pay(quote()));
  const std::int64_t orderId = session->orderId();
  const std::string key = session->storageKey();
  // The program ends: the session and the store go, the file stays.
  session.reset();
  prefs.reset();
  EXPECT_NE(readFile(base::Prefs::defaultPath()).find(key), std::string::npos);

  prefs = std::make_unique<base::Prefs>(base::Prefs::defaultPath());
  session = makeSession();
  runUntilComplete(session->restore());
  EXPECT_EQ(session->orderId(), orderId);
  EXPECT_EQ(session->error(), std::nullopt);
  EXPECT_TRUE(session->polling());
  shop->markPaid(orderId);
  poll();
  EXPECT_EQ(session->finalStatus(), "paid");
  EXPECT_EQ(paidCallbacks, 1);
}

TEST_F(PlanPaymentSessionTest, AStoredRecordThatCannotBeRestoredIsSetAsideAndDoesNotBlockPaying) {
  const std::string key = session->storageKey();
  const std::string asideKey = PlanPaymentSession::setAsideKeyFor(api.nodeCacheScope() + "|user-1");
  for (const char* bad : {"{not json", "[1, 2]", R"({"quoteId": "", "planId": 7, "months": 12})",
                          R"({"quoteId": "q", "planId": "x", "months": 12})"}) {
    session = makeSession();
    ASSERT_TRUE(runUntilComplete(prefs->setString(key, bad)));
    // The order the unreadable record described is still pending at the service.
    const std::int64_t pending = shop->addPendingOrder(kPlanId, 1);
    runUntilComplete(session->restore());
    EXPECT_TRUE(session->restored()) << bad;
    EXPECT_EQ(session->error(), std::nullopt) << bad;
    EXPECT_EQ(prefs->getString(asideKey), bad);
    EXPECT_EQ(session->orderId(), pending) << bad;
    EXPECT_EQ(PlanPaymentSession::orderID(Json::parse(stored().value())), pending) << bad;
    EXPECT_TRUE(runUntilComplete(session->cancel())) << bad;
  }
  // With nothing pending, the session simply starts empty and can pay.
  ASSERT_TRUE(runUntilComplete(prefs->setString(key, "{not json")));
  session = makeSession();
  runUntilComplete(session->restore());
  EXPECT_EQ(session->record(), std::nullopt);
  EXPECT_TRUE(pay(quote()));
}

TEST_F(PlanPaymentSessionTest, AnAccountSwitchStopsTheSession) {
  runUntilComplete(session->restore());
  ASSERT_TRUE(pay(quote()));
  const std::int64_t orderId = session->orderId();
  const std::optional<std::string> before = stored();

  // The switch lands while the session waits for the service: the step after the wait stops
  // ("Payment session changed"), with no error shown and nothing written.
  standIn.failNext("/api/v1/shop/orders/", {.kind = StandInFault::hold});
  auto paying = session->pay(plan, quote());
  while (standIn.heldCount() == 0)
    g_main_context_iteration(nullptr, TRUE);
  signedIn = "user-2";
  standIn.releaseHeld();
  EXPECT_EQ(runUntilComplete(paying), std::nullopt);
  EXPECT_FALSE(session->active());
  EXPECT_EQ(session->error(), std::nullopt);
  EXPECT_EQ(stored(), before);

  // Every operation now does nothing, and the next poll stops the timer.
  const int callsBefore = calls;
  EXPECT_EQ(pay(quote()), std::nullopt);
  EXPECT_FALSE(runUntilComplete(session->cancel()));
  runUntilComplete(session->refresh());
  EXPECT_EQ(calls, callsBefore);
  clock.advance(PlanPaymentSession::kPollIntervalMs);
  EXPECT_FALSE(session->polling());

  // The other account has a session of its own, under its own key.
  auto other = makeSession("user-2");
  EXPECT_NE(other->storageKey(), session->storageKey());
  runUntilComplete(other->restore());
  EXPECT_EQ(other->orderId(), orderId) << "the service reports the account's pending order";
}

TEST_F(PlanPaymentSessionTest, ListenersHearEachChangeAndDisposeEndsEverything) {
  int told = 0;
  bool busyWhenToldOfPay = false;
  session->addListener([&] {
    ++told;
    busyWhenToldOfPay = busyWhenToldOfPay || session->busy();
  });
  runUntilComplete(session->restore());
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(pay(quote()));
  EXPECT_TRUE(busyWhenToldOfPay) << "a payment announces its start";
  const int afterPay = told;
  EXPECT_GE(afterPay, 3);

  session->dispose();
  EXPECT_EQ(told, afterPay + 1);
  EXPECT_FALSE(session->polling());
  EXPECT_FALSE(session->active());
  const int callsBefore = calls;
  EXPECT_EQ(pay(quote()), std::nullopt);
  EXPECT_FALSE(runUntilComplete(session->cancel()));
  runUntilComplete(session->restore());
  EXPECT_EQ(calls, callsBefore);
  EXPECT_EQ(told, afterPay + 1) << "listeners are released";
}

TEST(PlanPaymentSessionRules, OrderIdsStatusesCodesAndKeys) {
  struct IdCase {
    Json object;
    std::int64_t id;
  } ids[] = {{{{"orderId", "42"}}, 42}, {{{"id", 4.0}}, 0},
             {{{"order_id", 7}}, 7},    {{{"orderId", nullptr}, {"id", 3}}, 3},
             {{{"id", "x"}}, 0},        {Json::object(), 0}};
  for (const auto& c : ids)
    EXPECT_EQ(PlanPaymentSession::orderID(c.object), c.id) << c.object.dump();
  for (const char* status : {" Paid ", "refund_pending", "CANCELED", "expired"})
    EXPECT_TRUE(PlanPaymentSession::terminal(status)) << status;
  for (const char* status : {"pending", "", "paying"})
    EXPECT_FALSE(PlanPaymentSession::terminal(status)) << status;
  EXPECT_TRUE(PlanPaymentSession::requiresRequote(" shop_quote_stale "));
  EXPECT_FALSE(PlanPaymentSession::requiresRequote("SHOP_PENDING_ORDER_EXISTS"));
  EXPECT_EQ(PlanPaymentSession::storageKeyFor("abc"),
            "tovira.payment.v1.ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(name(PendingOrderChoice::resume), "resume");
}

} // namespace
} // namespace tovira
