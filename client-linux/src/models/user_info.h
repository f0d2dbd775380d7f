#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/subscription_access_state.h"

namespace tovira {

// The signed-in user and the summary of the subscription.
struct UserInfo {
  std::string id;
  std::string email;
  std::string nickname;
  std::string planId;
  std::vector<std::string> queuedPlanNames;
  std::vector<std::string> queuedPlanOrderNumbers; // one per queued plan, same order
  std::vector<std::int64_t> queuedPlanIds;         // one per queued plan, same order
  std::int64_t planLevel = 0;
  bool allowImportOwnNodes = false;
  bool allowCreatePrivateNodes = false;
  std::string registeredAt;
  std::string planName;
  std::string expiredAt;        // local year-month-day
  std::string remainingTraffic; // as the byte formatter prints it
  std::int64_t subscriptionLinkLimit = 0;
  std::int64_t usedTrafficBytes = 0;
  std::int64_t totalTrafficBytes = 0; // 0 without a limit
  bool hasTotalTrafficData = false;   // the quota's mode is known
  TrafficQuota trafficQuota;
  std::optional<std::int64_t> remainingDays;
  SubscriptionAccessState subscription;

  // What a token refresh tells: only the id and the e-mail.
  static UserInfo partial(std::string id, std::string email);

  // Each given value replaces its field: `user.copyWith({.subscription = state})`.
  struct Changes {
    std::optional<SubscriptionAccessState> subscription{};
  };
  UserInfo copyWith(const Changes& changes) const;
  // The state to warn about, naming the first queued plan when the state itself does not say.
  SubscriptionAccessState subscriptionAlertState() const;
  bool hasUnlimitedTraffic() const;

  bool operator==(const UserInfo&) const = default;
};

} // namespace tovira
