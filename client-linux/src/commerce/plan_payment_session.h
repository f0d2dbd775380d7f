#pragma once

// `PlanPaymentSession`: the checkout of one signed-in account on this device. It turns a
// confirmed quote into a shop order (once per record), starts the order's payment and gives the
// payment page's URL, keeps a pending-order record in the preferences so an interrupted checkout
// is found again after a restart, polls the order every 3 seconds until it ends, and recovers
// from stale quotes and orders by adopting the service's pending order and preparing a requote.
//
// Made by the controller per account, used only while `active`; it never holds a token: every
// API call runs through the controller's `call`, and every step after a wait checks that the
// account is still the signed-in one, stopping with "Payment session changed" otherwise.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_endpoints.h"
#include "api/tovira_api.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "base/task.h"
#include "models/account_commerce_records.h"

namespace tovira {

// The pending-order dialog's answer: continue paying the existing order, or cancel it and start
// the new checkout.
enum class PendingOrderChoice { resume, replace };
std::string_view name(PendingOrderChoice choice);

class PlanPaymentSession {
public:
  // Runs an API action with a fresh access token; may run it again after renewing the token.
  using TokenAction = std::function<base::Task<void>(std::string token)>;
  using AuthorizedCall = std::function<base::Task<void>(TokenAction action)>;

  struct Options {
    TOVIRAApi* api = nullptr;
    AuthorizedCall call;
    // True while the session's account is the signed-in one of the current sign-in.
    std::function<bool()> isCurrent;
    // Awaited after an order ends as paid (the controller re-reads the plan and account).
    std::function<base::Task<void>()> onPaid;
    // `TOVIRAApi::nodeCacheScope()` + "|" + the user's id.
    std::string scope;
    base::Prefs* prefs = nullptr;
    // Turns the service's payment URL into the page to open (relative paths resolve against
    // the website).
    const TOVIRALinks* links = nullptr;
    // Time of the 3-second poll.
    base::Clock* clock = nullptr;
  };

  static constexpr unsigned kPollIntervalMs = 3000;

  explicit PlanPaymentSession(Options options);
  PlanPaymentSession(const PlanPaymentSession&) = delete;
  PlanPaymentSession& operator=(const PlanPaymentSession&) = delete;

  // --- rules ---
  // "orderId", else "order_id", else "id", as text parsed as a decimal integer; 0 otherwise.
  static std::int64_t orderID(const base::Json& object);
  static bool terminal(std::string_view status);
  static bool requiresRequote(std::string_view code);
  // "tovira.payment.v1." + lower-case hex SHA-256 of the scope.
  static std::string storageKeyFor(std::string_view scope);
  // Where a stored record that cannot be restored is set aside.
  static std::string setAsideKeyFor(std::string_view scope);

  // --- state ---
  bool active() const;
  std::int64_t orderId() const { return record_ ? orderID(*record_) : 0; }
  const std::string& storageKey() const { return storageKey_; }
  const std::optional<base::Json>& record() const { return record_; }
  const std::optional<PlanCheckoutQuote>& requote() const { return requote_; }
  const std::optional<std::string>& finalStatus() const { return finalStatus_; }
  const std::optional<std::string>& error() const { return error_; }
  bool busy() const { return busy_; }
  bool restored() const { return restored_; }
  bool polling() const { return pollTimer_.active(); }

  // Told after each change of state; gives a token for `removeListener`.
  std::size_t addListener(std::function<void()> listener);
  void removeListener(std::size_t token);

  // --- operations ---
  base::Task<void> restore();
  base::Task<void> refresh();
  // The HTTPS page to open; none when paid at once, when nothing was done, or on failure
  // (`error` and `requote` then tell why).
  base::Task<std::optional<std::string>> pay(std::optional<PlanInfo> plan,
                                             std::optional<PlanCheckoutQuote> quote);
  base::Task<bool> cancel();
  void dispose();

private:
  template <class T>
  base::Task<T> callApi(std::function<base::Task<T>(TOVIRAApi&, std::string)> action);
  void _check() const;
  void notify();
  base::Task<void> _save(std::optional<base::Json> value);
  base::Task<bool> _finish(base::Json order);
  base::Task<void> _refresh();
  base::Task<void> _recoverCreatedOrder();
  base::Task<void> _handleFailure(std::exception_ptr failure);
  base::Task<void> restoreStored();
  base::Task<void> setAside(std::string text, std::string problem);
  void startPolling();
  std::string paymentPage(const std::string& url) const;

  Options options_;
  std::string storageKey_;
  std::vector<std::pair<std::size_t, std::function<void()>>> listeners_;
  std::size_t nextListener_ = 0;
  std::optional<base::Json> record_;
  std::optional<PlanCheckoutQuote> requote_;
  std::optional<std::string> finalStatus_;
  std::optional<std::string> error_;
  bool busy_ = false;
  bool disposed_ = false;
  bool restored_ = false;
  base::PeriodicTimer pollTimer_;
};

} // namespace tovira
