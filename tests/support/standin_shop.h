#pragma once

// The shop's routes for the service stand-in: plans and payment methods as scripted, quotes
// priced from a per-plan table (a new quote re-prices the pending order of the same plan and
// months), and orders with the service's state machine: an order is made
// pending from a live quote, paid (by the test, standing in for the payment provider, or at once
// when the wallet covers it), cancelled, or expired; a quote goes stale when the test says so.
// The refusals carry the service's codes: SHOP_PENDING_ORDER_EXISTS when another order is
// pending, SHOP_QUOTE_STALE / PAY_QUOTE_STALE for a stale quote, PAY_ORDER_NOT_PENDING and
// PAY_ORDER_EXPIRED when the order has moved on, SHOP_404 for an unknown plan or order. Also
// the feedback route, which keeps every body it gets.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/service_standin.h"

namespace tovira::testing {

class StandInShopRoutes : public StandInRoutes {
public:
  struct Plan {
    std::int64_t id = 0;
    std::string code;
    std::string name;
    std::int64_t priceCents = 0; // a month
    std::string currency = "USD";
  };
  struct Order {
    std::int64_t id = 0;
    std::string orderNo;
    std::int64_t planId = 0;
    std::string planName;
    std::string planCode;
    std::int64_t months = 0;
    std::string quoteId;
    std::string status; // "pending", "paid", "cancelled", "expired"
    std::int64_t amountCents = 0;
    std::string currency;
  };

  bool answer(SoupServerMessage* message, const StandInRequest& request, const std::string& path,
              const std::string& query) override;

  // --- scripted state ---
  void setPlans(std::vector<Plan> plans) { plans_ = std::move(plans); }
  // The wallet pays every new payment in full: the pay route answers "paid" at once.
  void setWalletCoversPayments(bool covers) { walletCovers_ = covers; }
  // The page the pay route hands out ("{orderNo}" is filled in).
  void setPaymentUrl(std::string url) { paymentUrl_ = std::move(url); }
  // Every quote given so far is stale from now on.
  void staleAllQuotes();
  // A pending order made elsewhere (another device): the next id.
  std::int64_t addPendingOrder(std::int64_t planId, std::int64_t months);
  // Runs `action` just before the next `method` request whose route (below /api/v1) ends with
  // `routeSuffix` is answered: a change that lands between two requests of the client.
  void beforeNext(std::string method, std::string routeSuffix, std::function<void()> action);
  // The provider reports the order paid, or the order runs out of time.
  void markPaid(std::int64_t orderId);
  void expire(std::int64_t orderId);

  // --- what happened ---
  const Order* order(std::int64_t orderId) const;
  int ordersCreated() const { return ordersCreated_; }
  int payCalls() const { return payCalls_; }
  const std::vector<StandInJson>& feedback() const { return feedback_; }
  std::string lastQuoteId() const;

private:
  StandInJson orderJson(const Order& order) const;
  const Plan* plan(std::int64_t id) const;
  Order* pending();
  void refuse(SoupServerMessage* message, int status, const std::string& code) const;
  void answerOrders(SoupServerMessage* message, const StandInRequest& request,
                    const std::string& rest);

  std::vector<Plan> plans_;
  struct Quote {
    std::int64_t planId;
    std::int64_t months;
    std::int64_t amountCents;
    bool stale = false;
  };
  std::map<std::string, Quote> quotes_;
  std::map<std::int64_t, Order> orders_;
  std::int64_t nextOrder_ = 1001;
  int nextQuote_ = 1;
  int ordersCreated_ = 0;
  int payCalls_ = 0;
  bool walletCovers_ = false;
  std::string paymentUrl_ = "https://pay.example.net/checkout/{orderNo}";
  std::vector<StandInJson> feedback_;
  struct Hook {
    std::string method;
    std::string routeSuffix;
    std::function<void()> action;
  };
  std::vector<Hook> hooks_;
};

} // namespace tovira::testing
