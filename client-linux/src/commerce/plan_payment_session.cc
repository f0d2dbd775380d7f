/*
 * Carries a checkout from quote to finished order and lets it continue after a restart, by keeping
 * a small record in the preferences under a key made from the scope. The operations restore,
 * refresh, pay and cancel exclude each other through busy_, run the private steps, handle a
 * failure and then tell the listeners. Those steps ask the service for the order's state and write
 * the record through _save, which updates record_ after the preferences. Restoring has to come
 * first, since _refresh fails until the stored record has been looked at. _check, repeated after
 * awaits, stops work whose session has ended.
 */
#include "commerce/plan_payment_session.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/errors.h"
#include "models/json_readers.h"
#include "models/runtime_error.h"
#include "models/tovira_api_error.h"

namespace tovira {

using base::Json;
using base::Task;
using detail::valueAt;

namespace {

constexpr const char* kSessionChanged = "Payment session changed";
constexpr const char* kStorageUnavailable = "Payment recovery storage unavailable";
constexpr const char* kInvalidRecord = "Invalid payment recovery record";
constexpr const char* kInvalidOrder = "Invalid order response";
constexpr const char* kPendingPayment = "Pending payment";
constexpr const char* kCancelNotConfirmed = "Order cancellation not confirmed";
// Service codes are compared after trimming and upper-casing, so they have to be written in
// capitals here.
constexpr const char* kPendingOrderExists = "SHOP_PENDING_ORDER_EXISTS";
constexpr const char* kOrderNotPending = "PAY_ORDER_NOT_PENDING";

// What a stored record keeps, in this order.
constexpr std::array<std::string_view, 14> kRecordKeys = {
    "orderId",           "orderNo",          "planId",
    "planName",          "planCode",         "months",
    "durationDays",      "quoteId",          "walletAppliedCents",
    "paymentMethodCode", "paymentExpiresAt", "status",
    "amountCents",       "currency"};

// The text form of a value, as records compare plan ids, names and quote ids.
std::string textForm(const Json& value) {
  // A null field and an empty string therefore compare as equal.
  if (value.is_null())
    return {};
  return value.is_string() ? value.get<std::string>() : detail::jsonText(value);
}

std::string statusOf(const Json& order) {
  return detail::lowerText(detail::trimText(textForm(valueAt(order, "status"))));
}

// `over`'s fields laid over `base`'s (a copy of `base` when it is an object).
Json laidOver(const Json& base, const Json& over) {
  // Fields are replaced whole, also by null: {"a":1,"b":2} under {"b":null} gives
  // {"a":1,"b":null}. A base that is no object counts as empty.
  Json merged = base.is_object() ? base : Json::object();
  for (const auto& [key, value] : over.items())
    merged[key] = value;
  return merged;
}

// The most recent task of a call through the controller's wrapper, which may run the action
// more than once (after renewing the token): the last run's result counts.
template <class T>
Task<void> runInto(std::function<Task<T>(TOVIRAApi&, std::string)> action, TOVIRAApi* api,
                   std::shared_ptr<std::optional<T>> out, std::string token) {
  // `action` lives in this coroutine's frame, so its captures stay valid while its task is
  // awaited.
  Task<T> running = action(*api, std::move(token));
  out->emplace(co_await std::move(running));
}

} // namespace

std::string_view name(PendingOrderChoice choice) {
  return choice == PendingOrderChoice::resume ? "resume" : "replace";
}

// The storage key is computed from options_.scope, not from the moved-from parameter, so options_
// has to be declared before storageKey_.
PlanPaymentSession::PlanPaymentSession(Options options)
    : options_(std::move(options)), storageKey_(storageKeyFor(options_.scope)) {
  if (!options_.clock)
    options_.clock = &base::loopClock();
}

// --- rules ---

std::int64_t PlanPaymentSession::orderID(const Json& object) {
  const std::string text =
      detail::trimText(textForm(detail::valueAtFirst(object, {"orderId", "order_id", "id"})));
  // One sign and 1 to 18 digits are accepted, which always fits 64 bits, so the conversion below
  // can't throw. "42" gives 42 and "-5" gives -5, while "12a" or an empty text gives 0. Callers
  // take any result below 1 as "no order".
  const std::size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (text.size() <= start || text.size() - start > 18 ||
      !std::all_of(text.begin() + start, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(text);
}

// True for words that end an order, whatever their case or surrounding spaces. An unknown or empty
// word counts as still open, so the record is kept and followed further.
bool PlanPaymentSession::terminal(std::string_view status) {
  static constexpr std::array<std::string_view, 7> kTerminal = {
      "paid", "cancelled", "canceled", "failed", "expired", "refund_pending", "refunded"};
  const std::string word = detail::lowerText(detail::trimText(status));
  return std::find(kTerminal.begin(), kTerminal.end(), word) != kTerminal.end();
}

// Refusals after which _handleFailure drops the stored record and tries to get a new quote for the
// same plan and months.
bool PlanPaymentSession::requiresRequote(std::string_view code) {
  static constexpr std::array<std::string_view, 8> kCodes = {
      "SHOP_404",         "SHOP_UNPUBLISHED", "SHOP_TRIAL_LOCKED",     "SHOP_DURATION_INVALID",
      "SHOP_QUOTE_STALE", "PAY_QUOTE_STALE",  "PAY_ORDER_NOT_PENDING", "PAY_ORDER_EXPIRED"};
  const std::string word = detail::upperText(detail::trimText(code));
  return std::find(kCodes.begin(), kCodes.end(), word) != kCodes.end();
}

// The scope enters only as a digest, which gives each scope its own record under a key of fixed
// length. Changing the prefix would leave existing records unread.
std::string PlanPaymentSession::storageKeyFor(std::string_view scope) {
  return "tovira.payment.v1." + base::sha256Hex(scope);
}

// A prefix of its own keeps the copy from being read back as a live record.
std::string PlanPaymentSession::setAsideKeyFor(std::string_view scope) {
  return "tovira.payment.unrestorable.v1." + base::sha256Hex(scope);
}

// --- state ---

bool PlanPaymentSession::active() const {
  return !disposed_ && options_.isCurrent();
}

std::size_t PlanPaymentSession::addListener(std::function<void()> listener) {
  // The counter only rises, so removing with an old token can't hit a newer listener.
  listeners_.emplace_back(++nextListener_, std::move(listener));
  return nextListener_;
}

void PlanPaymentSession::removeListener(std::size_t token) {
  std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

void PlanPaymentSession::notify() {
  // A listener may remove itself (or others) while being told.
  const auto listeners = listeners_;
  // A listener removed during this round is still called in it; one added during it waits for the
  // next.
  for (const auto& [token, listener] : listeners)
    listener();
}

// Other code runs while a coroutine waits and may dispose the session or make it no longer
// current. Calling this after an await keeps a late answer from being stored or acted on.
void PlanPaymentSession::_check() const {
  if (!active())
    throw base::StateError(kSessionChanged);
}

template <class T>
Task<T> PlanPaymentSession::callApi(std::function<Task<T>(TOVIRAApi&, std::string)> action) {
  // The wrapper's actions return no value, so the result travels through a shared slot, which
  // stays valid for as long as the wrapper holds on to the action. A slot still empty at the end
  // means the action never ran, which is an error.
  auto out = std::make_shared<std::optional<T>>();
  TOVIRAApi* api = options_.api;
  TokenAction erased = [action, api, out](std::string token) {
    return runInto<T>(action, api, out, std::move(token));
  };
  Task<void> running = options_.call(std::move(erased));
  co_await std::move(running);
  if (!*out)
    throw base::StateError("the API action did not run");
  co_return std::move(**out);
}

// --- private steps ---

Task<void> PlanPaymentSession::_save(std::optional<Json> value) {
  // No value means "delete the record". record_ changes only after the preferences took the write,
  // so memory never holds a state that storage refused.
  _check();
  std::optional<Json> record;
  if (value) {
    Json copy = *value;
    // Other spellings are folded into the record's own names: an order with id "42",
    // purchaseMonths 12 and amount 990 is kept with orderId 42, months 12 and amountCents 990. A
    // months or amountCents already there is replaced.
    if (const std::int64_t id = orderID(copy); id > 0)
      copy["orderId"] = id;
    const Json& months = detail::valueAtFirst(copy, {"purchaseMonths", "purchase_months"});
    // Copied before the assignment, because the reference may point into the object being changed.
    if (!months.is_null())
      copy["months"] = Json(months);
    if (const Json& amount = valueAt(copy, "amount"); !amount.is_null())
      copy["amountCents"] = Json(amount);
    // Only the listed keys go on, so other fields of a service answer reach neither storage nor
    // record_.
    Json kept = Json::object();
    for (std::string_view key : kRecordKeys) {
      if (detail::hasKey(copy, key))
        kept[std::string(key)] = valueAt(copy, key);
    }
    record = std::move(kept);
  }
  bool stored = false;
  if (!record) {
    Task<bool> removing = options_.prefs->remove(storageKey_);
    stored = co_await std::move(removing);
  } else {
    const std::string text = base::encodeJson(*record);
    // Polling often brings the same record again; it is then taken into memory without another
    // write.
    if (options_.prefs->getString(storageKey_) == text) {
      _check();
      record_ = std::move(record);
      co_return;
    }
    Task<bool> writing = options_.prefs->setString(storageKey_, text);
    stored = co_await std::move(writing);
  }
  if (!stored)
    throw base::StateError(kStorageUnavailable);
  // When the session ended during the write, storage has the new record but this object keeps its
  // old one.
  _check();
  record_ = std::move(record);
}

Task<bool> PlanPaymentSession::_finish(Json order) {
  // An open status returns false and changes nothing. For a final one the record is deleted before
  // finalStatus_ is set and the listeners are told. onPaid runs last, so its failure reaches the
  // caller but does not bring the record back.
  const std::string status = statusOf(order);
  if (!terminal(status))
    co_return false;
  Task<void> dropping = _save(std::nullopt);
  co_await std::move(dropping);
  finalStatus_ = status;
  _check();
  notify();
  if (status == "paid" && options_.onPaid) {
    Task<void> paid = options_.onPaid();
    co_await std::move(paid);
  }
  co_return true;
}

Task<void> PlanPaymentSession::_refresh() {
  // A save made before the stored record was read could overwrite an order still to be continued.
  if (!restored_)
    throw base::StateError(kStorageUnavailable);
  // Without an order id the service is asked for a pending order, which also finds one whose
  // creation was never recorded here. When there is none, a record holding only a quote stays as
  // it is.
  if (!record_ || orderId() <= 0) {
    Task<Json> fetching = callApi<Json>(
        [](TOVIRAApi& api, std::string token) { return api.fetchPendingOrder(std::move(token)); });
    const Json pending = co_await std::move(fetching);
    _check();
    if (orderID(pending) > 0) {
      // The local quote, wallet amount and payment method are kept beneath the order's fields only
      // when both carry the same plan name. Otherwise one checkout's quote would be mixed with
      // another's order.
      const bool sameCheckout = record_ && textForm(valueAt(*record_, "planName")) ==
                                               textForm(valueAt(pending, "planName"));
      Task<void> saving = _save(laidOver(sameCheckout ? *record_ : Json::object(), pending));
      co_await std::move(saving);
    }
    co_return;
  }
  const std::int64_t id = orderId();
  Task<Json> fetching = callApi<Json>(
      [id](TOVIRAApi& api, std::string token) { return api.fetchOrder(std::move(token), id); });
  const Json order = co_await std::move(fetching);
  _check();
  // An answer for another order, or one without a status, is refused before it can end or
  // overwrite this record.
  if (orderID(order) != id || detail::trimText(textForm(valueAt(order, "status"))).empty())
    throw base::FormatError(kInvalidOrder);
  Task<bool> finishing = _finish(order);
  if (!co_await std::move(finishing)) {
    Json merged = laidOver(*record_, order);
    merged["orderId"] = id;
    Task<void> saving = _save(std::move(merged));
    co_await std::move(saving);
  }
}

Task<void> PlanPaymentSession::_recoverCreatedOrder() {
  _check();
  // With an order id there is nothing to do, so paying again after a failed payment request
  // creates no second order.
  if (!record_ || orderId() > 0)
    co_return;
  const std::string planId = textForm(valueAt(*record_, "planId"));
  const std::int64_t months = detail::_toInt(valueAt(*record_, "months"));
  const std::string quoteId = textForm(valueAt(*record_, "quoteId"));
  Task<OrderInfo> creating =
      callApi<OrderInfo>([planId, months, quoteId](TOVIRAApi& api, std::string token) {
        return api.createOrder(std::move(token), planId, months, quoteId, "linux");
      });
  const OrderInfo order = co_await std::move(creating);
  _check();
  // The callers hold busy_, so no other operation can have emptied record_ during the call. The id
  // is saved at once, and later steps then work on this order.
  Json updated = *record_;
  updated["orderId"] = order.orderId;
  updated["orderNo"] = order.orderNo;
  Task<void> saving = _save(std::move(updated));
  co_await std::move(saving);
}

// Puts the failure's text into error_, then repairs the state if the service refused with one of
// the known codes. Other failures end with the text alone and leave the record, so the step can be
// tried again.
Task<void> PlanPaymentSession::_handleFailure(std::exception_ptr failure) {
  if (disposed_ || !options_.isCurrent())
    co_return;
  error_ = formatRuntimeError(failure);
  std::string code;
  try {
    std::rethrow_exception(failure);
  } catch (const TOVIRAApiError& apiError) {
    code = detail::upperText(detail::trimText(apiError.code()));
  } catch (...) {
    co_return;
  }
  if (!requiresRequote(code) && code != kPendingOrderExists)
    co_return;
  // The recovery is best effort: its own failures leave the refusal's text as the error.
  try {
    // Copied because the record is dropped below, while its plan, months and order id are still
    // needed to find a new quote.
    const std::optional<Json> old = record_;
    const std::int64_t oldId = old ? orderID(*old) : 0;
    requote_.reset();
    // "Not pending" can also mean that the order was paid in the meantime. The order is therefore
    // fetched before the record is dropped, and a paid one ends normally through _finish.
    if (oldId > 0 && code == kOrderNotPending) {
      Task<Json> fetching = callApi<Json>([oldId](TOVIRAApi& api, std::string token) {
        return api.fetchOrder(std::move(token), oldId);
      });
      const Json order = co_await std::move(fetching);
      _check();
      if (orderID(order) == oldId && statusOf(order) == "paid") {
        Task<bool> finishing = _finish(order);
        co_await std::move(finishing);
        co_return;
      }
    }
    // The record is dropped first, then any order the service still holds is adopted. The old
    // fields are laid under it only when it is the same order.
    Task<void> dropping = _save(std::nullopt);
    co_await std::move(dropping);
    Task<Json> fetchingPending = callApi<Json>(
        [](TOVIRAApi& api, std::string token) { return api.fetchPendingOrder(std::move(token)); });
    const Json pending = co_await std::move(fetchingPending);
    _check();
    if (const std::int64_t pendingId = orderID(pending); pendingId > 0) {
      const bool same = old && oldId == pendingId;
      Task<void> adopting = _save(laidOver(same ? *old : Json::object(), pending));
      co_await std::move(adopting);
    }
    // Adopting the existing order is the whole repair for this code; no new quote is needed.
    if (code == kPendingOrderExists)
      co_return;
    std::string planId = old ? textForm(valueAt(*old, "planId")) : std::string();
    const std::int64_t months = old ? detail::_toInt(valueAt(*old, "months")) : 0;
    // A record without a plan id is matched against the plan list, by a non-empty code or by name,
    // and the first match wins. fetchPlans takes no token, so it is called without callApi.
    if (planId.empty() && old) {
      Task<std::vector<PlanInfo>> fetchingPlans = options_.api->fetchPlans();
      const std::vector<PlanInfo> plans = co_await std::move(fetchingPlans);
      _check();
      const std::string planCode = textForm(valueAt(*old, "planCode"));
      const std::string planName = textForm(valueAt(*old, "planName"));
      for (const PlanInfo& plan : plans) {
        if ((!plan.code.empty() && plan.code == planCode) || plan.name == planName) {
          planId = plan.id;
          break;
        }
      }
    }
    if (planId.empty() || months < 1)
      co_return;
    // The same order gets the plan id that was found, so the comparison below and a later pay with
    // the new quote see the same plan.
    if (record_ && oldId > 0 && orderId() == oldId) {
      Json updated = *record_;
      updated["planId"] = planId;
      Task<void> saving = _save(std::move(updated));
      co_await std::move(saving);
    }
    // The adopted order is for another plan or duration, so a quote for the old choice would not
    // fit it.
    if (record_ && (textForm(valueAt(*record_, "planId")) != planId ||
                    detail::_toInt(valueAt(*record_, "months")) != months))
      co_return;
    Task<PlanCheckoutQuote> quoting =
        callApi<PlanCheckoutQuote>([planId, months](TOVIRAApi& api, std::string token) {
          return api.quotePlan(std::move(token), planId, months);
        });
    const PlanCheckoutQuote quote = co_await std::move(quoting);
    _check();
    // Kept only when it answers for the plan and months asked for. While it is set, pay refuses
    // calls that bring no quote.
    if (quote.planId == planId && quote.months == months)
      requote_ = quote;
  } catch (...) {
  }
}

std::string PlanPaymentSession::paymentPage(const std::string& url) const {
  return options_.links->paymentPageUri(url);
}

void PlanPaymentSession::startPolling() {
  // One timer per session: a repeated start neither resets it nor adds a second.
  if (pollTimer_.active())
    return;
  pollTimer_.start(
      kPollIntervalMs,
      [this] {
        // Once the session is no longer current, the next tick ends the timer. Without a record
        // there is no order to follow, and refresh returns at once while another operation is
        // busy, so ticks don't overlap.
        if (!active()) {
          pollTimer_.cancel();
          return;
        }
        if (record_)
          base::detach(refresh(), "payment order refresh");
      },
      *options_.clock);
}

// --- operations ---

Task<void> PlanPaymentSession::setAside(std::string text, std::string problem) {
  // A record this session cannot read must not block paying on this device for good: it is
  // kept under another key for inspection, and the service's pending-order route finds any
  // order it described.
  const std::string asideKey = setAsideKeyFor(options_.scope);
  g_log("tovira", G_LOG_LEVEL_WARNING, "Payment recovery record set aside under %s: %s",
        asideKey.c_str(), problem.c_str());
  Task<bool> copying = options_.prefs->setString(asideKey, text);
  // The original is removed only once the copy is stored. If the copy is refused, the record stays
  // and the next restore meets it again.
  if (co_await std::move(copying)) {
    Task<bool> removing = options_.prefs->remove(storageKey_);
    co_await std::move(removing);
  }
}

Task<void> PlanPaymentSession::restoreStored() {
  _check();
  const std::optional<std::string> text = options_.prefs->getString(storageKey_);
  if (text) {
    std::optional<Json> record;
    std::string problem;
    try {
      Json decoded = base::parseJson(*text);
      if (!decoded.is_object())
        throw base::FormatError(kInvalidRecord);
      // A record without an order id must hold what creating the order takes: quote, plan and
      // months. One with orderId 42 passes alone; one with a quote and a plan but "months": 0 is
      // set aside.
      if (orderID(decoded) < 1 && (detail::textOf(valueAt(decoded, "quoteId")).empty() ||
                                   detail::_toInt(valueAt(decoded, "planId")) <= 0 ||
                                   detail::_toInt(valueAt(decoded, "months")) <= 0))
        throw base::FormatError(kInvalidRecord);
      record = std::move(decoded);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (record) {
      record_ = std::move(record);
    } else {
      Task<void> settingAside = setAside(*text, problem);
      co_await std::move(settingAside);
      _check();
    }
  }
  // Set before the refresh, which fails without it. A network failure below then leaves the
  // session usable, and later calls can try again.
  restored_ = true;
  Task<void> refreshing = _refresh();
  co_await std::move(refreshing);
}

Task<void> PlanPaymentSession::restore() {
  if (busy_ || !active())
    co_return;
  busy_ = true;
  std::exception_ptr failure;
  try {
    Task<void> restoring = restoreStored();
    co_await std::move(restoring);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only the text is kept here. _handleFailure is not called, so a failing restore drops no
  // record.
  if (failure && active())
    error_ = formatRuntimeError(failure);
  busy_ = false;
  if (active()) {
    notify();
    // Polling starts after a failure as well, so a restored record is refreshed again at the next
    // tick.
    startPolling();
  }
}

Task<void> PlanPaymentSession::refresh() {
  if (busy_ || !active())
    co_return;
  busy_ = true;
  std::exception_ptr failure;
  try {
    Task<void> refreshing = _refresh();
    co_await std::move(refreshing);
    error_.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // busy_ is still held, because handling the failure may itself replace the record.
    Task<void> handling = _handleFailure(failure);
    co_await std::move(handling);
  }
  busy_ = false;
  if (active())
    notify();
}

Task<std::optional<std::string>> PlanPaymentSession::pay(std::optional<PlanInfo> plan,
                                                         std::optional<PlanCheckoutQuote> quote) {
  // While a new quote waits, the caller has to hand one in, so a changed price is not paid unseen.
  // Refused calls return no page and leave error_ alone.
  if (busy_ || !active() || (!quote && requote_))
    co_return std::nullopt;
  busy_ = true;
  error_.reset();
  notify();
  std::exception_ptr failure;
  std::optional<std::string> page;
  bool done = false;
  try {
    // The service's view comes first, since the order may have ended, or a pending one may exist,
    // without this record knowing it.
    Task<void> refreshing = _refresh();
    co_await std::move(refreshing);
    _check();
    // True when the caller hands back the quote that _handleFailure obtained.
    const bool isRequote = quote && requote_ && quote->quoteId == requote_->quoteId &&
                           quote->planId == requote_->planId;
    // A different quote id means another checkout, unless it is the new quote for the same plan
    // and months. With plan 3 for 12 months stored, the new quote for these goes on, while one for
    // 1 month fails as "Pending payment". A call without a plan continues whatever is stored.
    if (plan && record_ &&
        textForm(valueAt(*record_, "quoteId")) != (quote ? quote->quoteId : std::string())) {
      const bool sameCheckout = isRequote && textForm(valueAt(*record_, "planId")) == plan->id &&
                                detail::_toInt(valueAt(*record_, "months")) == quote->months;
      if (!sameCheckout)
        throw base::StateError(kPendingPayment);
    }
    // The accepted quote's wallet amount and payment method go into the record, because the
    // payment request below reads them from there.
    if (record_ && isRequote) {
      Json updated = *record_;
      updated["quoteId"] = quote->quoteId;
      updated["walletAppliedCents"] = quote->walletAppliedCents;
      updated["paymentMethodCode"] = quote->paymentMethodCode;
      Task<void> saving = _save(std::move(updated));
      co_await std::move(saving);
    }
    if (!record_) {
      // Nothing is stored and nothing was chosen, for instance after the refresh ended the order:
      // no page and no error.
      if (!plan || !quote) {
        done = true;
      } else {
        Json fresh = {{"planId", plan->id},
                      {"planName", plan->name},
                      {"months", quote->months},
                      {"durationDays", quote->durationDays},
                      {"quoteId", quote->quoteId},
                      {"walletAppliedCents", quote->walletAppliedCents},
                      {"paymentMethodCode", quote->paymentMethodCode},
                      {"amountCents", quote->amountCents},
                      {"currency", quote->currency}};
        // Saved before the order is created, so a stop in between leaves a quote that can be
        // continued.
        Task<void> saving = _save(std::move(fresh));
        co_await std::move(saving);
      }
    }
    if (!done) {
      requote_.reset();
      Task<void> creating = _recoverCreatedOrder();
      co_await std::move(creating);
      const std::int64_t id = orderId();
      std::string channel =
          detail::lowerText(detail::trimText(textForm(valueAt(*record_, "paymentMethodCode"))));
      if (channel.empty())
        channel = "auto";
      const std::int64_t wallet = detail::_toInt(
          detail::valueAtFirst(*record_, {"walletAppliedCents", "wallet_applied_cents"}));
      Task<OrderPaymentInfo> paying =
          callApi<OrderPaymentInfo>([id, channel, wallet](TOVIRAApi& api, std::string token) {
            return api.payOrder(std::move(token), id, channel, wallet);
          });
      const OrderPaymentInfo payment = co_await std::move(paying);
      _check();
      // The payment may be complete without a page. A minimal object with status "paid" then takes
      // the same ending as an order found paid by a refresh.
      if (detail::lowerText(payment.status) == "paid" ||
          detail::lowerText(payment.paymentType) == "completed") {
        Task<bool> finishing = _finish(Json{{"status", "paid"}});
        co_await std::move(finishing);
      } else {
        const std::string url = paymentPage(payment.paymentUrl);
        Task<void> refreshingAfter = _refresh();
        co_await std::move(refreshingAfter);
        _check();
        // If the refresh found the order finished, _finish has dropped the record and no page is
        // given out.
        if (record_)
          page = url;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Task<void> handling = _handleFailure(failure);
    co_await std::move(handling);
    page.reset();
  }
  busy_ = false;
  if (active())
    notify();
  co_return page;
}

Task<bool> PlanPaymentSession::cancel() {
  if (busy_ || !active())
    co_return false;
  busy_ = true;
  notify();
  std::exception_ptr failure;
  bool result = false;
  try {
    Task<void> refreshing = _refresh();
    co_await std::move(refreshing);
    // Nothing is left to cancel, which counts as success unless the last known ending was a
    // payment. This return skips the common ending, so busy_ is released here.
    if (!record_) {
      busy_ = false;
      if (active())
        notify();
      co_return finalStatus_ != "paid";
    }
    // Cancelling needs an order id, so a record that holds only a quote gets its order first.
    Task<void> creating = _recoverCreatedOrder();
    co_await std::move(creating);
    const std::int64_t id = orderId();
    Task<Json> cancelling = callApi<Json>(
        [id](TOVIRAApi& api, std::string token) { return api.cancelOrder(std::move(token), id); });
    const Json answer = co_await std::move(cancelling);
    _check();
    Task<bool> finishing = _finish(answer);
    // An answer with an open status counts as a failure, and the record stays for another try.
    if (!co_await std::move(finishing))
      throw base::StateError(kCancelNotConfirmed);
    error_.reset();
    // A final status is not enough: an order that turns out to be paid is finished too, but the
    // result is false.
    result = finalStatus_ == "cancelled" || finalStatus_ == "canceled";
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Task<void> handling = _handleFailure(failure);
    co_await std::move(handling);
    result = false;
  }
  busy_ = false;
  if (active())
    notify();
  co_return result;
}

void PlanPaymentSession::dispose() {
  // Set first, so listeners told below find the session inactive and a waiting operation stops at
  // its next _check. They hear this one last change and are then let go.
  disposed_ = true;
  pollTimer_.cancel();
  notify();
  listeners_.clear();
}

} // namespace tovira
