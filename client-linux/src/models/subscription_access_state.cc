/*
 * Derives from one JSON object whether a subscription can be used, how much traffic it has and
 * which plan is queued. `SubscriptionAccessState::fromJson` reads the quota through
 * `TrafficQuota::fromJson`, then the status, message and used bytes, and an ordered chain of tests
 * turns these into one kind. `refusesUse` sorts the kinds into those that refuse use and those
 * that do not. Fields are looked up under camel-case and snake-case keys.
 */
#include "models/subscription_access_state.h"

#include <cmath>
#include <initializer_list>

#include "models/enum_names.h"

namespace tovira {

namespace {

using detail::valueAt;

constexpr EnumNames<SubscriptionAccessKind, 6> kSubscriptionAccessKindNames = {{
    {SubscriptionAccessKind::unknown, "unknown"},
    {SubscriptionAccessKind::available, "available"},
    {SubscriptionAccessKind::quotaExceeded, "quotaExceeded"},
    {SubscriptionAccessKind::expired, "expired"},
    {SubscriptionAccessKind::inactive, "inactive"},
    {SubscriptionAccessKind::serverBlocked, "serverBlocked"},
}};

// The service's traffic mode words, read exactly as written.
constexpr EnumNames<TrafficMode, 3> kTrafficModeNames = {{
    {TrafficMode::unknown, "unknown"},
    {TrafficMode::limited, "limited"},
    {TrafficMode::unlimited, "unlimited"},
}};

// The largest integer a service that speaks JSON numbers as doubles can send exactly.
constexpr std::int64_t kMaxExactInteger = 9007199254740991;

// The counters of the state: the first key holding a number; reals cut toward zero (clamped to
// 64 bits), texts trimmed and parsed; null, other types and unparsable text move on.
std::int64_t firstInteger(const Json& object, std::initializer_list<std::string_view> keys) {
  // A key with null does not hide the next spelling: a null `usedBytes` beside `used_bytes` "12"
  // gives 12. When no key holds a number the result is 0, which callers cannot tell from a real 0.
  for (std::string_view key : keys) {
    const Json& value = valueAt(object, key);
    std::optional<std::int64_t> number;
    if (value.is_number_integer() || value.is_number_unsigned()) {
      number = detail::_toInt(value);
    } else if (value.is_number_float()) {
      number = detail::truncateToInt64(value.get<double>());
    } else if (value.is_string()) {
      number = detail::parseIntText(value.get_ref<const std::string&>());
    }
    if (number)
      return *number;
  }
  return 0;
}

std::string firstText(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = detail::textAt(object, key);
    if (!text.empty())
      return text;
  }
  return {};
}

// Stricter than `firstInteger`: a limit that is not a whole number in range gives nothing instead
// of a rounded or clamped value, because a wrong limit would change the access decision.
std::optional<std::int64_t> quotaLimit(const Json& raw) {
  if (raw.is_number_integer() || raw.is_number_unsigned()) {
    // Compared while still unsigned, since values above the signed 64-bit range have no exact
    // signed form.
    if (raw.is_number_unsigned() && raw.get<std::uint64_t>() > kMaxExactInteger)
      return std::nullopt;
    const std::int64_t limit = detail::_toInt(raw);
    return limit >= 0 && limit <= kMaxExactInteger ? std::optional(limit) : std::nullopt;
  }
  if (raw.is_number_float()) {
    const double real = raw.get<double>();
    // 1000.0 is accepted as 1000, while 1.5, a negative real, infinity and NaN are refused. The
    // range test also keeps the cast below defined.
    if (std::isfinite(real) && real == std::trunc(real) && real >= 0 &&
        real <= static_cast<double>(kMaxExactInteger)) {
      return static_cast<std::int64_t>(real);
    }
    return std::nullopt;
  }
  // The range of a parsed text is not tested here; `TrafficQuota::fromJson` does that before using
  // the limit.
  if (raw.is_string())
    return detail::parseIntText(raw.get_ref<const std::string&>());
  return std::nullopt;
}

} // namespace

std::string_view name(SubscriptionAccessKind kind) {
  return enumName(kSubscriptionAccessKindNames, kind);
}

std::string_view name(TrafficMode mode) {
  return enumName(kTrafficModeNames, mode);
}

TrafficQuota TrafficQuota::fromJson(const Json& object) {
  const Json& word = detail::valueAtFirst(object, {"trafficMode", "traffic_mode"});
  const bool hasLimitKey =
      detail::hasKey(object, "trafficLimitBytes") || detail::hasKey(object, "traffic_limit_bytes");
  // The camel-case key wins as soon as it is present, even when its value is null.
  const Json& raw = detail::hasKey(object, "trafficLimitBytes")
                        ? valueAt(object, "trafficLimitBytes")
                        : valueAt(object, "traffic_limit_bytes");
  const TrafficMode mode = word.is_string()
                               ? enumFromWord(kTrafficModeNames, word.get_ref<const std::string&>())
                                     .value_or(TrafficMode::unknown)
                               : TrafficMode::unknown;
  // Unlimited needs the limit key to be present with an explicit null, so an answer that merely
  // omits the limit ends as unknown.
  if (mode == TrafficMode::unlimited && hasLimitKey && raw.is_null()) {
    return unlimited();
  }
  const auto limit = quotaLimit(raw);
  if (mode == TrafficMode::limited && limit && *limit >= 0 && *limit <= kMaxExactInteger) {
    return limited(*limit);
  }
  return unknown();
}

SubscriptionAccessState SubscriptionAccessState::fromJson(const Json& object) {
  const TrafficQuota quota = TrafficQuota::fromJson(object);
  const std::string status = detail::lowerText(firstText(object, {"status"}));
  const std::string message = firstText(object, {"accessMessage", "access_message"});
  const std::int64_t used = firstInteger(object, {"usedBytes", "used_bytes"});

  SubscriptionAccessKind kind;
  // The order of these tests matters: quota checks come before the message check, so an active
  // subscription that has used up its traffic reports the quota even when a message is present.
  if (status == "active" && quota.mode == TrafficMode::unknown) {
    // An active subscription without a readable quota cannot be trusted to carry traffic.
    kind = SubscriptionAccessKind::serverBlocked;
  } else if (status == "active" && quota.mode == TrafficMode::limited &&
             *quota.limitBytes <= used) {
    // Reaching the limit is enough: 100 used of 100 counts as exceeded. The dereference in the
    // condition relies on a limited quota always carrying its limit.
    kind = SubscriptionAccessKind::quotaExceeded;
  } else if (status == "active" && message.empty()) {
    // An active subscription with a message does not stop here; it matches none of the later
    // status words and ends in the last branch as blocked.
    kind = SubscriptionAccessKind::available;
  } else if (status == "quota_exceeded") {
    kind = SubscriptionAccessKind::quotaExceeded;
  } else if (status == "expired") {
    kind = SubscriptionAccessKind::expired;
  } else if (status == "inactive") {
    kind = SubscriptionAccessKind::inactive;
  } else {
    kind =
        message.empty() ? SubscriptionAccessKind::unknown : SubscriptionAccessKind::serverBlocked;
  }

  std::int64_t total = firstInteger(object, {"totalBytes", "total_bytes"});
  // A missing, zero or negative total is replaced by the quota's limit, or by 0 when the quota has
  // none.
  if (total < 1)
    total = quota.limitBytes.value_or(0);

  const Json& queued = detail::valueAtFirst(object, {"queuedPlans", "queued_plans"});
  const Json* plan = nullptr;
  if (queued.is_array()) {
    // Elements that are not objects are skipped, so the first real object is the queued plan
    // shown.
    for (const Json& element : queued) {
      if (element.is_object()) {
        plan = &element;
        break;
      }
    }
  }
  // An empty object lets the plan fields below be read without a null test; they then come out as
  // they do for a plan lacking those members.
  static const Json kNoPlan = Json::object();
  const Json& first = plan ? *plan : kNoPlan;

  return {
      .kind = kind,
      .accessMessage = message,
      .totalBytes = total,
      .trafficQuota = quota,
      .usedBytes = used,
      .remainingBytes = firstInteger(object, {"remainingBytes", "remaining_bytes"}),
      .endAt = firstText(object, {"endAt", "end_at", "expiresAt", "expires_at"}),
      .queuedPlanName =
          detail::textOf(detail::valueAtFirst(first, {"planName", "plan_name", "name"})),
      .queuedPlanStartAt = detail::textOf(detail::valueAtFirst(first, {"startAt", "start_at"})),
      .queuedPlansKnown =
          detail::hasKey(object, "queuedPlans") || detail::hasKey(object, "queued_plans"),
  };
}

SubscriptionAccessState SubscriptionAccessState::withQueuedPlan(std::string planName) const {
  SubscriptionAccessState next = *this;
  next.queuedPlanName = std::move(planName);
  // The old start time belonged to the previous plan, so it must not stay beside the new name.
  next.queuedPlanStartAt.clear();
  next.queuedPlansKnown = true;
  return next;
}

bool SubscriptionAccessState::hasQueuedPlan() const {
  return !detail::trimView(queuedPlanName).empty();
}

bool refusesUse(SubscriptionAccessKind kind) {
  // There is no default label, so compilers can warn when a new kind is not sorted here. The
  // return after the switch covers values outside the enumerators.
  switch (kind) {
  case SubscriptionAccessKind::quotaExceeded:
  case SubscriptionAccessKind::expired:
  case SubscriptionAccessKind::inactive:
  case SubscriptionAccessKind::serverBlocked:
    return true;
  case SubscriptionAccessKind::unknown:
  case SubscriptionAccessKind::available:
    return false;
  }
  return false;
}

} // namespace tovira
