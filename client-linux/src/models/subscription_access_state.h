#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/json_readers.h"

namespace tovira {

enum class TrafficMode { unknown, limited, unlimited };

// The subscription's traffic quota; a limit exists only for `limited`.
struct TrafficQuota {
  TrafficMode mode = TrafficMode::unknown;
  std::optional<std::int64_t> limitBytes;

  static TrafficQuota unknown() { return {}; }
  static TrafficQuota unlimited() { return {TrafficMode::unlimited, std::nullopt}; }
  static TrafficQuota limited(std::int64_t limitBytes) {
    return {TrafficMode::limited, limitBytes};
  }

  // "trafficMode"/"traffic_mode" read exactly; "unlimited" needs an explicit null limit, and
  // "limited" a whole limit from 0 to 2^53 - 1. Anything else is the unknown quota.
  static TrafficQuota fromJson(const Json& object);

  bool operator==(const TrafficQuota&) const = default;
};

// What the subscription allows now. The stored sign-in keeps it by `name`.
enum class SubscriptionAccessKind {
  unknown,
  available,
  quotaExceeded,
  expired,
  inactive,
  serverBlocked
};

std::string_view name(SubscriptionAccessKind kind);
// Quota used up, expired, inactive or blocked by the service: the subscription refuses use. An
// unknown state does not.
bool refusesUse(SubscriptionAccessKind kind);
std::string_view name(TrafficMode mode);

// The subscription's access state and counters, as the manifest, the profile and the stored
// sign-in carry them. The default value is the unknown state.
struct SubscriptionAccessState {
  SubscriptionAccessKind kind = SubscriptionAccessKind::unknown;
  std::string accessMessage; // the service's explanation when access is refused
  std::int64_t totalBytes = 0;
  TrafficQuota trafficQuota;
  std::int64_t usedBytes = 0;
  std::int64_t remainingBytes = 0;
  std::string endAt;
  std::string queuedPlanName; // the first queued plan
  std::string queuedPlanStartAt;
  bool queuedPlansKnown = false; // the service said whether plans are queued

  static SubscriptionAccessState unknown() { return {}; }
  // Never fails; anything but an object reads like an empty one.
  static SubscriptionAccessState fromJson(const Json& object);

  SubscriptionAccessState withQueuedPlan(std::string planName) const;
  bool hasQueuedPlan() const;

  bool operator==(const SubscriptionAccessState&) const = default;
};

} // namespace tovira
