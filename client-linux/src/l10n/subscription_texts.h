#pragma once

// The words the pages and banners use for a subscription: why the service is paused, when a
// queued plan starts, how much traffic and time are left. Pure functions of their inputs (and
// the present time where they say so); they never fail, missing data gives "--", none or the
// empty text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/account_commerce_records.h"
#include "models/subscription_access_state.h"
#include "models/user_info.h"

namespace tovira {

// --- access banners and notices ---
std::string subscriptionNoNodesMessage(std::string_view language,
                                       const SubscriptionAccessState& state);
std::string subscriptionAccessTitle(std::string_view language,
                                    const SubscriptionAccessState& state);
std::string subscriptionAccessDetail(std::string_view language,
                                     const SubscriptionAccessState& state);
std::string subscriptionAccessMessage(std::string_view language,
                                      const SubscriptionAccessState& state);
std::string subscriptionActionLabel(std::string_view language,
                                    const SubscriptionAccessState& state);
// Empty without a queued plan.
std::string queuedSubscriptionNotice(std::string_view language,
                                     const SubscriptionAccessState& state,
                                     bool trafficWarning = false);
std::string closeQueuedSubscriptionNoticeLabel(std::string_view language);

// A service time as local "yyyy-MM-dd HH:mm", or the text unchanged when it is no date-time.
std::string formatDateTime(std::string_view text);

namespace detail {
std::string _subscriptionDate(std::string_view text);
std::string _subscriptionTrafficSize(std::int64_t bytes);
std::string _subscriptionTrafficAmount(std::int64_t used, std::int64_t total);
std::string _trimSubscriptionNumber(double value);
} // namespace detail

// --- plan expiry and traffic figures ---
struct PackageExpiryRemaining {
  std::int64_t count = 0;
  bool inHours = false;
  bool operator==(const PackageExpiryRemaining&) const = default;
};

std::optional<std::int64_t> packageRemainingDays(const UserInfo* user);
std::optional<PackageExpiryRemaining> packageExpiryRemaining(const UserInfo* user);
std::string packageExpiryValue(std::string_view language, const UserInfo* user);
// A plan is named, the subscription does not refuse use, the plan has not expired, and its end
// lies less than 3 days ahead (the first full date-time of the subscription's end and the user's
// expiry; without one, fewer than 3 whole days remain).
bool packageExpiresSoon(const UserInfo* user);
// A plan is named and either the subscription says expired or the first readable end time has
// passed (a date alone ends with that local day).
bool packageHasExpired(const UserInfo* user);
std::int64_t effectiveRemainingTrafficBytes(const UserInfo& user);
std::optional<double> trafficAvailabilityRatio(const UserInfo& user,
                                               const std::vector<PlanInfo>& plans);
std::string trafficAvailabilityLabel(std::string_view language, const UserInfo& user,
                                     const std::vector<PlanInfo>& plans);
std::string remainingTrafficSummary(std::string_view language, const UserInfo& user);
bool packageTrafficIsLow(const UserInfo* user, const std::vector<PlanInfo>& plans);

} // namespace tovira
