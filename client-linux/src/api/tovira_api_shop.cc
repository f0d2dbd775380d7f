// The commerce routes: the plan catalogue, payment methods, quotes, wallet, invitations,
// redemption, queued plans and the subscription refresh; the shop's order routes; and the
// feedback a user gives on a finished connection. Money stays in whole cents throughout.

#include <algorithm>

#include "api/tovira_api.h"
#include "models/json_readers.h"

#ifndef TOVIRA_APP_VERSION
#error "TOVIRA_APP_VERSION must name the release (set by the build)"
#endif
#ifndef TOVIRA_APP_BUILD
#error "TOVIRA_APP_BUILD must name the build number (set by the build)"
#endif

namespace tovira {

using base::Json;
using base::Task;
using detail::valueAt;

namespace {

// Sends the shop, wallet, invitation, subscription and feedback requests through _request and
// turns the replies into typed values. Most routes follow one path: check the arguments, await the
// JSON, pass it to a reader, and throw base::StateError with one of the texts below when the reply
// does not fit. Some readers return nullopt for an unusable object and throw for a bad field;
// their callers turn the nullopt into the same error text. Amounts given in currency units pass
// through _decimalCents, while amounts already in cents are read without scaling. Replies are
// awaited into locals because the readers work with references into them.
constexpr const char* kInvalidPlans = "invalid shop plans response";
constexpr const char* kInvalidPlansQuota = "invalid shop plans traffic quota";
constexpr const char* kInvalidPaymentMethods = "invalid payment methods response";
constexpr const char* kInvalidQuoteRequest = "invalid plan quote request";
constexpr const char* kInvalidQuote = "invalid plan quote response";
constexpr const char* kInvalidWallet = "invalid wallet response";
constexpr const char* kInvalidInvite = "invalid invite response";
constexpr const char* kInvalidPlanId = "invalid plan id";
constexpr const char* kInvalidOrder = "invalid order response";
constexpr const char* kInvalidOrderPayment = "invalid order payment response";
constexpr const char* kInvalidPendingOrder = "invalid pending order response";

// The value under the first of `keys` the object holds at all (null included); null when none.
const Json& firstKey(const Json& object, std::initializer_list<std::string_view> keys) {
  // Presence decides, not content: with durationDays null and duration_days 30 the result is null,
  // and the 30 is not looked at.
  for (std::string_view key : keys) {
    if (detail::hasKey(object, key))
      return valueAt(object, key);
  }
  return valueAt(object, "");
}

// A plan or order id: the trimmed text as a plain decimal integer; 0 when it is anything else.
std::int64_t decimalId(std::string_view text) {
  const std::string trimmed = detail::trimText(text);
  // Eighteen digits at most keeps std::stoll within 64 bits, so it cannot throw here. " 42 " gives
  // 42, while "+42", "4.2" and an empty text give 0, which callers refuse as an id below 1.
  if (trimmed.empty() || trimmed.size() > 18 ||
      !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(trimmed);
}

// Joins the parts without checking the id: "/shop/orders/", 42 and "/pay" give
// "/shop/orders/42/pay".
std::string path(std::string_view head, std::int64_t orderId, std::string_view tail = {}) {
  return std::string(head) + std::to_string(orderId) + std::string(tail);
}

// The order objects of the order routes: the service's object, handed on as sent.
Json orderObject(const Json& data, const char* message) {
  // Checks the outer shape alone; the fields inside are left for the caller to read and check.
  if (!data.is_object())
    throw base::StateError(message);
  // Returned by value because callers pass the temporary result of co_await, which is gone once
  // their statement ends.
  return data;
}

} // namespace

// Picks the text with _firstText, so the order of the values is their priority. An empty result
// throws the caller's message, which lets one helper serve several routes with their own error
// texts.
std::string TOVIRAApi::_requiredText(std::initializer_list<const Json*> values,
                                     const std::string& message) {
  std::string text = _firstText(values);
  if (text.empty())
    throw base::StateError(message);
  return text;
}

// --- plans ---

std::vector<PlanPurchaseOption> TOVIRAApi::_planPurchaseOptions(const Json& value) {
  std::vector<PlanPurchaseOption> options;
  // Purchase options are optional: a missing or odd list gives no options, and a bad element below
  // is skipped. Neither makes the plan catalogue fail.
  if (!value.is_array())
    return options;
  for (const Json& element : value) {
    if (!element.is_object())
      continue;
    PlanPurchaseOption option;
    option.months = detail::_toInt(valueAt(element, "months"));
    // An option for less than one month cannot be quoted, since quotePlan refuses months below 1.
    if (option.months < 1)
      continue;
    // Only the JSON value false disables an option; the text "false" does not.
    const Json& enabled = valueAt(element, "enabled");
    if (enabled.is_boolean() && !enabled.get<bool>())
      continue;
    // A negative discount becomes 0, so a bad value cannot turn into a surcharge. In basis points
    // 100 is one percent, so 1500 means 15%.
    option.discountBasisPoints = std::max<std::int64_t>(
        0, detail::_toInt(firstKey(element, {"discountBasisPoints", "discount_basis_points"})));
    option.enabled = true;
    option.isDefault = detail::_toBool(firstKey(element, {"default", "isDefault"}));
    options.push_back(option);
  }
  return options;
}

std::vector<std::string> TOVIRAApi::_planBenefits(const Json& plan) {
  std::vector<std::string> lines;
  // The first key present wins even when it holds no list. With a text under description, benefits
  // is not consulted and the code goes on to remark.
  const Json& listed = firstKey(plan, {"description", "benefits"});
  if (listed.is_array()) {
    for (const Json& element : listed) {
      std::string text =
          element.is_string() ? element.get<std::string>() : detail::jsonText(element);
      // Trimming serves the blank test alone; the line is kept with its own spacing. An element
      // that is not a string is shown as its JSON text.
      if (!detail::trimText(text).empty())
        lines.push_back(std::move(text));
    }
    // A list that is present settles the matter, so an empty one gives no benefits and does not
    // fall back on remark.
    return lines;
  }
  std::string remark = detail::textOf(valueAt(plan, "remark"));
  if (!remark.empty())
    lines.push_back(std::move(remark));
  return lines;
}

// Reads the catalogue without a token. It is all or nothing: one plan that is not an object, or
// lacks a name, a known traffic mode or a readable price, throws and discards the whole list. Less
// vital fields go through lenient readers instead.
Task<std::vector<PlanInfo>> TOVIRAApi::fetchPlans() {
  Task<Json> request = _request("/shop/plans");
  const Json data = co_await std::move(request);
  const Json& plans = valueAt(data, "plans");
  if (!data.is_object() || !plans.is_array())
    throw base::StateError(kInvalidPlans);
  // The options stand beside the plans in the reply, not inside them, so they are read once and
  // copied into each plan below.
  const std::vector<PlanPurchaseOption> options =
      _planPurchaseOptions(firstKey(data, {"purchaseOptions", "purchase_options"}));
  std::vector<PlanInfo> result;
  result.reserve(plans.size());
  for (const Json& plan : plans) {
    if (!plan.is_object())
      throw base::StateError(kInvalidPlans);
    PlanInfo info;
    info.name = detail::textOf(valueAt(plan, "name"));
    if (info.name.empty())
      throw base::StateError(kInvalidPlans);
    const TrafficQuota quota = TrafficQuota::fromJson(plan);
    // Checked before the label is built, because an unknown mode would otherwise be shown as a
    // limit of 0 bytes.
    if (quota.mode == TrafficMode::unknown)
      throw base::StateError(kInvalidPlansQuota);
    info.priceCents = _requiredInt(detail::valueAtFirst(plan, {"price", "priceCents", "price_cents",
                                                               "amountCents", "amount_cents"}),
                                   kInvalidPlans);
    info.id = detail::textOf(detail::valueAtFirst(plan, {"id", "planId", "plan_id"}));
    info.code = detail::textOf(valueAt(plan, "code"));
    info.level = detail::_toInt(valueAt(plan, "level"));
    info.currency = _firstText({&valueAt(plan, "currency")});
    // A mode other than unlimited is labelled with its byte limit, and a limit that is absent is
    // formatted as 0.
    info.trafficLabel = quota.mode == TrafficMode::unlimited
                            ? "Unlimited traffic"
                            : detail::_formatBytes(quota.limitBytes.value_or(0));
    info.durationDays = detail::_toInt(firstKey(plan, {"durationDays", "duration_days"}));
    info.deviceLimit = detail::_toInt(firstKey(plan, {"deviceLimit", "device_limit"}));
    // The device limit is the fallback for the link limit, so it must be read first. With
    // deviceLimit 5 and no link limit, both become 5.
    info.subscriptionLinkLimit = detail::_toInt(
        firstKey(plan, {"subscriptionLinkLimit", "subscription_link_limit"}), info.deviceLimit);
    info.benefits = _planBenefits(plan);
    info.isRecommended = detail::_toBool(firstKey(plan, {"isRecommended", "is_recommended"}));
    info.recommendationStyle = PlanRecommendationStyle::fromApi(
        firstKey(plan, {"recommendationStyle", "recommendation_style"}));
    info.purchaseOptions = options;
    result.push_back(std::move(info));
  }
  co_return result;
}

// Like the plan list, this fails as a whole: an item that is not an object, or has no code or no
// name in either language, throws. Descriptions may be empty.
Task<std::vector<PaymentMethodInfo>> TOVIRAApi::fetchPaymentMethods() {
  Task<Json> request = _request("/shop/payment-methods");
  const Json data = co_await std::move(request);
  const Json& items = valueAt(data, "items");
  if (!data.is_object() || !items.is_array())
    throw base::StateError(kInvalidPaymentMethods);
  std::vector<PaymentMethodInfo> methods;
  for (const Json& item : items) {
    if (!item.is_object())
      throw base::StateError(kInvalidPaymentMethods);
    PaymentMethodInfo method;
    // Lower case gives the code one spelling, so "Auto" and "auto" compare equal later.
    method.code = detail::lowerText(_firstText({&valueAt(item, "code")}));
    method.nameZh = _firstText({&valueAt(item, "nameZh"), &valueAt(item, "name_zh")});
    method.nameEn = _firstText({&valueAt(item, "nameEn"), &valueAt(item, "name_en")});
    method.descriptionZh =
        _firstText({&valueAt(item, "descriptionZh"), &valueAt(item, "description_zh")});
    method.descriptionEn =
        _firstText({&valueAt(item, "descriptionEn"), &valueAt(item, "description_en")});
    // Stricter than _toBool: just the JSON value true marks a default, and either spelling of the
    // key may carry it.
    const auto isTrue = [](const Json& value) { return value.is_boolean() && value.get<bool>(); };
    method.isDefault = isTrue(valueAt(item, "isDefault")) || isTrue(valueAt(item, "is_default"));
    if (method.code.empty() || (method.nameZh.empty() && method.nameEn.empty()))
      throw base::StateError(kInvalidPaymentMethods);
    methods.push_back(std::move(method));
  }
  co_return methods;
}

// --- quotes ---

std::optional<PlanCheckoutQuote> TOVIRAApi::_planCheckoutQuoteFromJson(const Json& data) {
  if (!data.is_object())
    return std::nullopt;
  PlanCheckoutQuote quote;
  quote.quoteId = _firstText({&valueAt(data, "quoteId"), &valueAt(data, "quote_id")});
  quote.planId = _firstText({&valueAt(data, "planId"), &valueAt(data, "plan_id")});
  quote.planName = _firstText({&valueAt(data, "planName"), &valueAt(data, "plan_name")});
  quote.currency = _firstText({&valueAt(data, "currency")});
  quote.months = detail::_toInt(valueAt(data, "months"));
  quote.durationDays = detail::_toInt(firstKey(data, {"durationDays", "duration_days"}));
  if (quote.quoteId.empty() || quote.planId.empty() || quote.months <= 0 || quote.durationDays <= 0)
    return std::nullopt;
  quote.discountBasisPoints =
      detail::_toInt(firstKey(data, {"discountBasisPoints", "discount_basis_points"}));
  // Amounts are mandatory, and an absent one must not become 0, which would read as a free plan.
  // The camel-case key is tried first and, if present, decides even when its value is bad.
  const auto cents = [&data](std::string_view camel, std::string_view snake) {
    return _requiredInt(firstKey(data, {camel, snake}), kInvalidQuote);
  };
  quote.listAmountCents = cents("listAmountCents", "list_amount_cents");
  quote.discountAmountCents = cents("discountAmountCents", "discount_amount_cents");
  quote.amountCents = cents("amountCents", "amount_cents");
  quote.walletAppliedCents = cents("walletAppliedCents", "wallet_applied_cents");
  quote.externalAmountCents = cents("externalAmountCents", "external_amount_cents");
  quote.activationStartAt =
      _firstText({&valueAt(data, "activationStartAt"), &valueAt(data, "activation_start_at")});
  quote.activationEndAt =
      _firstText({&valueAt(data, "activationEndAt"), &valueAt(data, "activation_end_at")});
  return quote;
}

Task<PlanCheckoutQuote> TOVIRAApi::quotePlan(std::string token, std::string planId,
                                             std::int64_t months) {
  // The id arrives as text but is sent as a JSON number. A bad id or period is refused here,
  // before a request is made.
  const std::int64_t id = decimalId(planId);
  if (id < 1 || months < 1)
    throw base::StateError(kInvalidQuoteRequest);
  Task<Json> request = _request(
      "/shop/quote",
      {.method = "POST", .token = token, .body = Json{{"planId", id}, {"months", months}}});
  const Json data = co_await std::move(request);
  std::optional<PlanCheckoutQuote> quote = _planCheckoutQuoteFromJson(data);
  if (!quote)
    throw base::StateError(kInvalidQuote);
  co_return *quote;
}

// --- wallet, invitations, redemption, queued plans ---

Task<WalletInfo> TOVIRAApi::fetchWallet(std::string token) {
  Task<Json> request = _request("/me/wallet", {.token = token});
  const Json data = co_await std::move(request);
  if (!data.is_object())
    throw base::StateError(kInvalidWallet);
  _requiredDouble(valueAt(data, "balance"), kInvalidWallet);
  co_return WalletInfo{};
}

// Reads an amount as whole cents by moving the decimal point in its text, so no binary rounding
// enters. The shift is 2 for currency units and 0 for cents. "12.345" with shift 2 collects the
// digits 12345 and exponent -1, drops the last 5, rounds up and gives 1235. Halves round away from
// zero, because the sign is applied last: "-12.345" gives -1235. Other JSON types, stray
// characters and results over 18 digits give nullopt.
std::optional<std::int64_t> TOVIRAApi::_decimalCents(const Json& value, int shift) {
  std::string text;
  if (value.is_number_integer() || value.is_number_float())
    text = detail::jsonText(value); // the shortest text that reads back as the same number
  else if (value.is_string())
    text = detail::trimText(value.get_ref<const std::string&>());
  else
    return std::nullopt;
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    ++i;
  const auto isDigit = [&text](std::size_t at) {
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
  };
  std::string digits;
  int exponent = shift;
  while (isDigit(i))
    digits += text[i++];
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Each digit after the point lowers the exponent by one. "1.5" with shift 2 becomes 15 with
    // exponent 1, which is 150 cents.
    for (; isDigit(i); ++i, --exponent)
      digits += text[i];
  }
  // A sign or a point alone is not a number, but ".5" and "5." are accepted.
  if (digits.empty())
    return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool down = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
      ++i;
    int power = 0;
    if (!isDigit(i))
      return std::nullopt;
    // The cap of 1000 keeps a very long exponent from overflowing int while its remaining digits
    // are still consumed.
    for (; isDigit(i); ++i)
      power = std::min(power * 10 + (text[i] - '0'), 1000);
    exponent += down ? -power : power;
  }
  // Anything left over, such as the unit in "5 USD", rejects the whole text; the leading number is
  // not used by itself.
  if (i != text.size())
    return std::nullopt;
  // Leading zeros go first so that the length check counts significant digits. When there are
  // zeros only, find_first_not_of returns npos and the minimum erases them all, leaving an empty
  // text that stands for zero.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  bool roundUp = false;
  if (exponent < 0) {
    const std::size_t drop = static_cast<std::size_t>(-exponent);
    // The highest dropped digit decides the rounding. "0.005" with shift 2 leaves the digit 5 and
    // drops one, giving 1 cent. "0.0005" drops two places but has one digit, so the highest
    // dropped place is an implied zero and the result is 0.
    roundUp = drop <= digits.size() && digits[digits.size() - drop] >= '5';
    digits.resize(drop < digits.size() ? digits.size() - drop : 0);
    exponent = 0;
  }
  // Zero stays empty: padding it would make "0e50" too long and have it refused by the check
  // below.
  if (!digits.empty())
    digits.append(static_cast<std::size_t>(exponent), '0');
  if (digits.size() > 18)
    return std::nullopt;
  // With at most 18 digits, neither the conversion, the added 1 nor the negation can leave the
  // 64-bit range.
  const std::int64_t magnitude = (digits.empty() ? 0 : std::stoll(digits)) + (roundUp ? 1 : 0);
  return negative ? -magnitude : magnitude;
}

// Builds one row of the invitation list from whichever key spellings are present. It is lenient,
// returning nullopt for an unusable row so that fetchInvite can skip it and keep the others.
std::optional<InviteRecordInfo> TOVIRAApi::_inviteRecordFromJson(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  const auto text = [&value](std::initializer_list<std::string_view> keys) {
    std::vector<const Json*> values;
    for (std::string_view key : keys)
      values.push_back(&valueAt(value, key));
    return detail::_firstNonEmpty(std::span<const Json* const>(values));
  };
  // The first key whose value is there and not blank; an amount that does not read counts 0.
  const auto amount = [&value](std::initializer_list<std::string_view> keys,
                               int shift) -> std::optional<std::int64_t> {
    // The first filled key ends the search even if its amount cannot be read; it then counts as 0
    // and later keys are not tried.
    for (std::string_view key : keys) {
      const Json& candidate = valueAt(value, key);
      const std::string printed = detail::textOf(candidate);
      if (!printed.empty() && printed != "null")
        return _decimalCents(candidate, shift).value_or(0);
    }
    return std::nullopt;
  };
  InviteRecordInfo record;
  record.invitee = text({"invitee", "email", "nickname", "name"});
  record.createdAt = text({"createdAt", "created_at", "registeredAt", "registered_at", "time"});
  record.orderReference =
      text({"claimedOrderId", "claimed_order_id", "orderNo", "order_no", "orderId", "order_id"});
  record.rewardCents =
      amount({"rewardCents", "reward_cents", "rebateCents", "rebate_cents", "commissionCents",
              "commission_cents", "amountCents", "amount_cents"},
             0);
  // Keys named as cents come first, unshifted; the plain keys are in currency units and shift by
  // 2, so a reward of "1.5" gives 150. An unreadable cents value has already become 0 and does not
  // reach this fallback.
  if (!record.rewardCents)
    record.rewardCents = amount({"reward", "rebate", "commission", "bonus", "amount"}, 2);
  record.currency = text({"currency", "rewardCurrency", "reward_currency"});
  record.rewardStatus = text({"rewardStatus", "reward_status"});
  // A row with nothing but a reward status is dropped. A reward of 0 is still a value and keeps
  // the row.
  if (record.invitee.empty() && record.createdAt.empty() && record.orderReference.empty() &&
      record.currency.empty() && !record.rewardCents)
    return std::nullopt;
  return record;
}

// Combines strict and lenient reading: the referral count and the reward total must be readable,
// the texts may be empty, and the settled and unsettled counts may be absent.
Task<InviteInfo> TOVIRAApi::fetchInvite(std::string token) {
  Task<Json> request = _request("/me/invite", {.token = token});
  const Json data = co_await std::move(request);
  if (!data.is_object())
    throw base::StateError(kInvalidInvite);
  const bool hasRecent = detail::hasKey(data, "recent");
  const Json& recent = valueAt(data, "recent");
  // An absent list is accepted, but a key that holds null or another type is an error. This is why
  // presence is tested apart from the value.
  if (hasRecent && !recent.is_array())
    throw base::StateError(kInvalidInvite);
  const auto optionalCount =
      [&data](std::initializer_list<std::string_view> keys) -> std::optional<std::int64_t> {
    // An absent count stays nullopt, so it can be told apart from 0. A count that is present but
    // unreadable throws.
    for (std::string_view key : keys) {
      if (detail::hasKey(data, key))
        return _requiredInt(valueAt(data, key), kInvalidInvite);
    }
    return std::nullopt;
  };
  const auto requiredCents = [](const Json& value, int shift) {
    std::optional<std::int64_t> cents = _decimalCents(value, shift);
    if (!cents)
      throw base::StateError(kInvalidInvite);
    return *cents;
  };
  InviteInfo invite;
  invite.totalReferrals =
      _requiredInt(firstKey(data, {"totalReferrals", "total_referrals"}), kInvalidInvite);
  // The service gives the total in currency units.
  invite.totalRewardsCents = requiredCents(firstKey(data, {"totalRewards", "total_rewards"}), 2);
  invite.inviteUrl = _firstText({&valueAt(data, "inviteUrl"), &valueAt(data, "invite_url")});
  invite.currency = _firstText({&valueAt(data, "currency"), &valueAt(data, "rewardCurrency"),
                                &valueAt(data, "reward_currency")});
  invite.inviteCode = _firstText(
      {&valueAt(data, "code"), &valueAt(data, "inviteCode"), &valueAt(data, "invite_code")});
  invite.settledReferrals =
      optionalCount({"settledReferrals", "claimedReferrals", "claimed_referrals"});
  invite.unsettledReferrals =
      optionalCount({"unsettledReferrals", "pendingReferrals", "pending_referrals"});
  invite.rewardRatePercent =
      _nullableDouble({&valueAt(data, "rewardRatePercent"), &valueAt(data, "reward_rate_percent")});
  if (recent.is_array()) {
    // The records exist once the service sends a list, even an empty one; without the key they
    // stay nullopt. Callers can thus tell "no invitations" from "not reported".
    invite.records.emplace();
    for (const Json& element : recent) {
      if (auto record = _inviteRecordFromJson(element))
        invite.records->push_back(std::move(*record));
    }
  }
  const Json& totals = valueAt(data, "rewardTotals");
  if (totals.is_array()) {
    // Elements that are not objects are skipped, but inside an object both amounts are required.
    // They are already in cents, hence shift 0: 250 stays 250, whereas a totalRewards of 250 above
    // becomes 25000.
    for (const Json& element : totals) {
      if (!element.is_object())
        continue;
      InviteRewardTotal total;
      total.currency = _firstText({&valueAt(element, "currency")});
      total.settledCents = requiredCents(valueAt(element, "settledCents"), 0);
      total.pendingCents = requiredCents(valueAt(element, "pendingCents"), 0);
      invite.rewardTotals.push_back(std::move(total));
    }
  }
  co_return invite;
}

// Sends the trimmed code and returns the name of the redeemed plan. An empty result means the
// reply named no plan, not that the code was refused.
Task<std::string> TOVIRAApi::redeemCode(std::string token, std::string code) {
  Task<Json> request =
      _request("/me/redeem",
               {.method = "POST", .token = token, .body = Json{{"code", detail::trimText(code)}}});
  const Json data = co_await std::move(request);
  if (!data.is_object())
    co_return std::string();
  co_return _firstText({&valueAt(data, "redeemedPlanName"), &valueAt(data, "redeemed_plan_name"),
                        &valueAt(data, "planName"), &valueAt(data, "plan_name")});
}

// The reply's content is not read, so a caller who needs the new subscription state must fetch it
// separately.
Task<void> TOVIRAApi::activateQueuedSubscription(std::string token, std::int64_t queueId) {
  Task<Json> request =
      _request("/me/subscription/activate-queued",
               {.method = "POST", .token = token, .body = Json{{"queue_id", queueId}}});
  co_await std::move(request);
}

Task<void> TOVIRAApi::refreshSubscription(std::string token) {
  Task<Json> request = _request("/client/subscription/refresh", {.method = "POST", .token = token});
  co_await std::move(request);
}

// --- orders ---

std::optional<OrderInfo> TOVIRAApi::_orderFromJson(const Json& data) {
  if (!data.is_object())
    return std::nullopt;
  const std::int64_t orderId =
      detail::_toInt(detail::valueAtFirst(data, {"orderId", "order_id", "id"}));
  if (orderId <= 0)
    return std::nullopt;
  // Amount and status are checked as proof of a complete order but not kept; OrderInfo carries the
  // id and the order number. A missing id gives nullopt, while a missing field here throws.
  _requiredInt(detail::valueAtFirst(data, {"amount", "amountCents", "amount_cents"}),
               kInvalidOrder);
  _requiredText({&valueAt(data, "status")}, kInvalidOrder);
  std::string orderNo =
      _requiredText({&valueAt(data, "orderNo"), &valueAt(data, "order_no")}, kInvalidOrder);
  return OrderInfo{orderId, std::move(orderNo)};
}

std::optional<OrderPaymentInfo> TOVIRAApi::_orderPaymentFromJson(const Json& data) {
  if (!data.is_object() ||
      detail::_toInt(detail::valueAtFirst(data, {"orderId", "order_id", "id"})) <= 0)
    return std::nullopt;
  OrderPaymentInfo payment;
  payment.paymentType = _firstText({&valueAt(data, "paymentType"), &valueAt(data, "payment_type")});
  payment.paymentUrl = _firstText({&valueAt(data, "paymentUrl"), &valueAt(data, "payment_url")});
  payment.status = _requiredText({&valueAt(data, "status")}, kInvalidOrderPayment);
  // A redirect payment is useless without an address to open, so it is refused. Other payment
  // types may come without one.
  if (payment.paymentType == "redirect_url" && payment.paymentUrl.empty())
    return std::nullopt;
  return payment;
}

Task<OrderInfo> TOVIRAApi::createOrder(std::string token, std::string planId, std::int64_t months,
                                       std::string quoteId, std::string source) {
  const std::int64_t id = decimalId(planId);
  if (id < 1)
    throw base::StateError(kInvalidPlanId);
  // Unlike quotePlan, which refuses months below 1, this raises them to 1.
  Json body = {{"planId", id}, {"source", source}, {"months", std::max<std::int64_t>(1, months)}};
  // A blank quote id is left out of the body, so an order can be placed without a quote.
  if (std::string quote = detail::trimText(quoteId); !quote.empty())
    body["quoteId"] = quote;
  // The device id found through the token comes first; the local identity is loaded when the token
  // gives none. If the chosen id is empty, the field is left out.
  std::optional<std::string> deviceId = ClientDeviceIdentity::tokenDeviceId(token);
  if (!deviceId) {
    Task<ClientDeviceIdentity> identity = _deviceIdentity();
    deviceId = (co_await std::move(identity)).deviceId;
  }
  if (!deviceId->empty())
    body["deviceId"] = *deviceId;
  Task<Json> request =
      _request("/shop/orders", {.method = "POST", .token = token, .body = std::move(body)});
  const Json data = co_await std::move(request);
  std::optional<OrderInfo> order = _orderFromJson(data);
  if (!order)
    throw base::StateError(kInvalidOrder);
  co_return *order;
}

Task<OrderPaymentInfo> TOVIRAApi::payOrder(std::string token, std::int64_t orderId,
                                           std::string channel,
                                           std::int64_t expectedWalletAppliedCents) {
  // Other channels send no wallet field at all. For "auto" a negative amount is raised to 0, so -5
  // is sent as 0.
  Json body = {{"channel", channel}};
  // Only the automatic channel may draw on the wallet, and only the amount the user saw.
  if (channel == "auto")
    body["expectedWalletAppliedCents"] = std::max<std::int64_t>(0, expectedWalletAppliedCents);
  Task<Json> request = _request(path("/shop/orders/", orderId, "/pay"),
                                {.method = "POST", .token = token, .body = std::move(body)});
  const Json data = co_await std::move(request);
  std::optional<OrderPaymentInfo> payment = _orderPaymentFromJson(data);
  if (!payment)
    throw base::StateError(kInvalidOrderPayment);
  co_return *payment;
}

Task<Json> TOVIRAApi::fetchOrder(std::string token, std::int64_t orderId) {
  Task<Json> request = _request(path("/shop/orders/", orderId), {.token = token});
  co_return orderObject(co_await std::move(request), kInvalidOrder);
}

// A reply that is not an object throws, null included, so a caller cannot take a null result to
// mean that no order is pending.
Task<Json> TOVIRAApi::fetchPendingOrder(std::string token) {
  Task<Json> request = _request("/shop/orders/pending", {.token = token});
  co_return orderObject(co_await std::move(request), kInvalidPendingOrder);
}

Task<Json> TOVIRAApi::cancelOrder(std::string token, std::int64_t orderId) {
  // The POST carries an empty JSON object because the order is named by the path alone.
  Task<Json> request = _request(path("/shop/orders/", orderId, "/cancel"),
                                {.method = "POST", .token = token, .body = Json::object()});
  co_return orderObject(co_await std::move(request), kInvalidOrder);
}

// --- feedback ---

Json TOVIRAApi::_feedbackBody(const ClientFeedbackSubmission& submission) {
  // The cast cuts off fractions of a second, so a session of 59.9 seconds is reported as 59.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(submission.session.duration).count();
  return Json{{"platform", "linux"},
              {"app_version", TOVIRA_APP_VERSION},
              {"app_build", static_cast<std::int64_t>(TOVIRA_APP_BUILD)},
              {"rating", submission.rating},
              {"reasons", submission.reasons},
              {"comment", submission.comment},
              {"node_name", submission.session.nodeName},
              {"session_duration_seconds", seconds},
              {"proxy_mode", std::string(name(submission.session.proxyMode))},
              {"protocol_scene", std::string(name(submission.session.protocolScene))}};
}

// Token and submission are taken by value, so they live in the coroutine while the request is
// awaited, even if the caller's own copies are gone. The reply is not read.
Task<void> TOVIRAApi::submitClientFeedback(std::string token, ClientFeedbackSubmission submission) {
  Task<Json> request = _request(
      "/client/feedback", {.method = "POST", .token = token, .body = _feedbackBody(submission)});
  co_await std::move(request);
}

} // namespace tovira
