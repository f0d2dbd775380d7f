/*
 * Answers a client's shop and feedback requests from state held in memory, which a test scripts
 * beforehand and reads afterwards. Requests enter through answer(), which runs at most one
 * matching hook and then picks the route; order routes go on to answerOrders(). The order route
 * needs a quote made earlier, because it looks the quote up by id and takes the price from it.
 * Quotes and orders are never erased here, only marked, so an old id still finds its entry.
 */
#include "support/standin_shop.h"

#include <algorithm>

namespace tovira::testing {

namespace {

constexpr const char* kApi = "/api/v1";

StandInJson bodyOf(const StandInRequest& request) {
  // With exceptions off, a malformed body parses to a discarded value. That, like an array or a
  // bare number, becomes an empty object, so callers can ask for fields with defaults.
  StandInJson body = StandInJson::parse(request.body, nullptr, false);
  return body.is_object() ? body : StandInJson::object();
}

void ok(SoupServerMessage* message, const StandInJson& data) {
  ServiceStandIn::reply(message, 200, ServiceStandIn::okBody(data));
}

// Ids come as numbers or as text, and the quote answer itself sends plan_id as text. Text is read
// up to its first non-digit, so "12x" gives 12; text without a leading number, out of range, or
// another type gives 0.
std::int64_t intOf(const StandInJson& value) {
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  if (value.is_string()) {
    try {
      return std::stoll(value.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

} // namespace

void StandInShopRoutes::staleAllQuotes() {
  for (auto& [id, quote] : quotes_)
    quote.stale = true;
}

// Doesn't check for another pending order, so a test can add several. An unknown plan gives an
// order with amount 0. The price has no discount and no quote is attached.
std::int64_t StandInShopRoutes::addPendingOrder(std::int64_t planId, std::int64_t months) {
  const Plan* chosen = plan(planId);
  Order order;
  order.id = nextOrder_++;
  order.orderNo = "TV" + std::to_string(order.id);
  order.planId = planId;
  order.planName = chosen ? chosen->name : "";
  order.planCode = chosen ? chosen->code : "";
  order.months = months;
  order.status = "pending";
  order.amountCents = chosen ? chosen->priceCents * months : 0;
  order.currency = chosen ? chosen->currency : "USD";
  orders_[order.id] = order;
  return order.id;
}

void StandInShopRoutes::beforeNext(std::string method, std::string routeSuffix,
                                   std::function<void()> action) {
  hooks_.push_back({std::move(method), std::move(routeSuffix), std::move(action)});
}

// Overwrites whatever status the order had; an unknown id throws from at().
void StandInShopRoutes::markPaid(std::int64_t orderId) {
  orders_.at(orderId).status = "paid";
}

void StandInShopRoutes::expire(std::int64_t orderId) {
  orders_.at(orderId).status = "expired";
}

// The pointer stays good while other orders are added, since map entries don't move, and it shows
// later status changes.
const StandInShopRoutes::Order* StandInShopRoutes::order(std::int64_t orderId) const {
  auto found = orders_.find(orderId);
  return found == orders_.end() ? nullptr : &found->second;
}

std::string StandInShopRoutes::lastQuoteId() const {
  // The counter starts at 1, so 1 means no quote yet; after two quotes it is 3 and this gives
  // "quote-2".
  return nextQuote_ == 1 ? std::string() : "quote-" + std::to_string(nextQuote_ - 1);
}

// Points into plans_, so the result must not be kept across setPlans().
const StandInShopRoutes::Plan* StandInShopRoutes::plan(std::int64_t id) const {
  auto found =
      std::find_if(plans_.begin(), plans_.end(), [id](const Plan& p) { return p.id == id; });
  return found == plans_.end() ? nullptr : &*found;
}

// The map is sorted by id, so among several pending orders the oldest is found.
StandInShopRoutes::Order* StandInShopRoutes::pending() {
  for (auto& [id, order] : orders_) {
    if (order.status == "pending")
      return &order;
  }
  return nullptr;
}

void StandInShopRoutes::refuse(SoupServerMessage* message, int status,
                               const std::string& code) const {
  ServiceStandIn::reply(message, status, ServiceStandIn::errorBody(code, "refused: " + code));
}

StandInJson StandInShopRoutes::orderJson(const Order& order) const {
  // The service's order object, with the spellings it uses.
  return {{"id", order.id},
          {"orderNo", order.orderNo},
          {"status", order.status},
          {"plan_id", order.planId},
          {"planName", order.planName},
          {"planCode", order.planCode},
          {"purchase_months", order.months},
          {"amount", order.amountCents},
          {"currency", order.currency},
          {"paymentExpiresAt", "2026-12-17T06:00:00Z"},
          {"createdAt", "2026-12-17T05:30:00Z"}};
}

bool StandInShopRoutes::answer(SoupServerMessage* message, const StandInRequest& request,
                               const std::string& path, const std::string&) {
  if (!path.starts_with(kApi))
    return false;
  const std::string route = path.substr(std::string(kApi).size());
  for (auto hook = hooks_.begin(); hook != hooks_.end(); ++hook) {
    if (hook->method == request.method && route.ends_with(hook->routeSuffix)) {
      // The action is moved out and its hook erased before it runs, so it may add hooks itself.
      // The loop must then stop, as the iterator is no longer valid. Running before the routes
      // lets this same request see the change.
      auto action = std::move(hook->action);
      hooks_.erase(hook);
      action();
      break;
    }
  }
  if (route == "/shop/plans" && request.method == "GET") {
    StandInJson plans = StandInJson::array();
    for (const Plan& p : plans_) {
      plans.push_back({{"id", p.id},
                       {"code", p.code},
                       {"name", p.name},
                       {"price_cents", p.priceCents},
                       {"currency", p.currency},
                       {"trafficMode", "unlimited"},
                       {"trafficLimitBytes", nullptr}});
    }
    ok(message, {{"plans", plans}, {"purchase_options", {{{"months", 1}}, {{"months", 12}}}}});
    return true;
  }
  if (route == "/shop/quote" && request.method == "POST") {
    const StandInJson body = bodyOf(request);
    const std::int64_t planId = intOf(body.value("planId", StandInJson()));
    const std::int64_t months = intOf(body.value("months", StandInJson()));
    const Plan* chosen = plan(planId);
    // Missing or unreadable months come out as 0 and are refused here, before a quote number is
    // used up.
    if (!chosen || months < 1) {
      refuse(message, 404, "SHOP_404");
      return true;
    }
    const std::string quoteId = "quote-" + std::to_string(nextQuote_++);
    const std::int64_t list = chosen->priceCents * months;
    // From 12 months on a tenth is taken off, rounded down: 999 cents for 12 months is 11988, less
    // 1198, leaving 10790.
    const std::int64_t discount = months >= 12 ? list / 10 : 0;
    quotes_[quoteId] = Quote{planId, months, list - discount};
    // The order moves to the new quote as well as the new price, so one whose old quote went stale
    // can be paid again.
    if (Order* open = pending(); open && open->planId == planId && open->months == months) {
      open->quoteId = quoteId;
      open->amountCents = list - discount;
    }
    ok(message, {{"quote_id", quoteId},
                 {"plan_id", std::to_string(planId)},
                 {"plan_name", chosen->name},
                 {"currency", chosen->currency},
                 {"months", months},
                 {"duration_days", months * 30},
                 {"discount_basis_points", months >= 12 ? 1000 : 0},
                 {"list_amount_cents", list},
                 {"discount_amount_cents", discount},
                 {"amount_cents", list - discount},
                 {"wallet_applied_cents", 0},
                 {"external_amount_cents", list - discount}});
    return true;
  }
  if (route == "/client/feedback" && request.method == "POST") {
    feedback_.push_back(StandInJson::parse(request.body, nullptr, false));
    ok(message, StandInJson::object());
    return true;
  }
  if (route.starts_with("/shop/orders")) {
    answerOrders(message, request, route.substr(std::string("/shop/orders").size()));
    return true;
  }
  return false;
}

void StandInShopRoutes::answerOrders(SoupServerMessage* message, const StandInRequest& request,
                                     const std::string& rest) {
  if (rest.empty() && request.method == "POST") {
    const StandInJson body = bodyOf(request);
    // Checked before the quote, so a client with both problems hears of the pending order first.
    if (pending()) {
      refuse(message, 409, "SHOP_PENDING_ORDER_EXISTS");
      return;
    }
    const std::string quoteId = body.value("quoteId", "");
    auto quote = quotes_.find(quoteId);
    if (quote == quotes_.end() || quote->second.stale) {
      refuse(message, 409, "SHOP_QUOTE_STALE");
      return;
    }
    const std::int64_t id = addPendingOrder(intOf(body.value("planId", StandInJson())),
                                            intOf(body.value("months", StandInJson())));
    Order& order = orders_.at(id);
    order.quoteId = quoteId;
    // Replaces the undiscounted price set by addPendingOrder().
    order.amountCents = quote->second.amountCents;
    ++ordersCreated_;
    ok(message, orderJson(order));
    return;
  }
  if (rest == "/pending" && request.method == "GET") {
    Order* order = pending();
    // No pending order is a success with an empty object, not a 404.
    ok(message, order ? orderJson(*order) : StandInJson::object());
    return;
  }
  // "/<id>", "/<id>/pay", "/<id>/cancel"
  const std::size_t slash = rest.find('/', 1);
  // For "/1001/pay" the second slash is at 5, so the id is "1001" and the action "/pay". A
  // non-numeric id becomes 0, which no order has, as ids start at 1001.
  const std::int64_t id = intOf(
      StandInJson(rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1)));
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash);
  auto found = orders_.find(id);
  if (found == orders_.end()) {
    refuse(message, 404, "SHOP_404");
    return;
  }
  Order& order = found->second;
  if (action.empty() && request.method == "GET") {
    ok(message, orderJson(order));
  } else if (action == "/pay" && request.method == "POST") {
    // Refused attempts count too, but not those for an unknown order.
    ++payCalls_;
    // Must come before the general check, which would also catch expired orders.
    if (order.status == "expired") {
      refuse(message, 409, "PAY_ORDER_EXPIRED");
    } else if (order.status != "pending") {
      refuse(message, 409, "PAY_ORDER_NOT_PENDING");
    } else if (auto quote = quotes_.find(order.quoteId);
               quote != quotes_.end() && quote->second.stale) {
      refuse(message, 409, "PAY_QUOTE_STALE");
    } else if (walletCovers_) {
      order.status = "paid";
      ok(message, {{"order_id", order.id}, {"status", "paid"}, {"payment_type", "wallet"}});
    } else {
      // A copy, so the template keeps its placeholder for the next order. The order stays pending
      // until markPaid().
      std::string url = paymentUrl_;
      if (auto at = url.find("{orderNo}"); at != std::string::npos)
        url.replace(at, 9, order.orderNo);
      ok(message, {{"order_id", order.id},
                   {"status", "pending"},
                   {"payment_type", "redirect_url"},
                   {"payment_url", url}});
    }
  } else if (action == "/cancel" && request.method == "POST") {
    // A paid or expired order is left alone, yet the answer is still a success showing its status.
    if (order.status == "pending")
      order.status = "cancelled";
    ok(message, orderJson(order));
  } else {
    refuse(message, 404, "SHOP_404");
  }
}

} // namespace tovira::testing
