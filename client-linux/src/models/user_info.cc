/*
 * Builds and copies user records and derives what to show about the subscription from them.
 */
#include "models/user_info.h"

namespace tovira {

UserInfo UserInfo::partial(std::string id, std::string email) {
  UserInfo user;
  user.id = std::move(id);
  user.email = std::move(email);
  return user;
}

UserInfo UserInfo::copyWith(const Changes& changes) const {
  UserInfo next = *this;
  if (changes.subscription)
    next.subscription = *changes.subscription;
  return next;
}

SubscriptionAccessState UserInfo::subscriptionAlertState() const {
  // A state that already knows about queued plans wins, even when it names none; the user's own
  // list fills in only when the state is silent.
  if (subscription.queuedPlansKnown || subscription.hasQueuedPlan())
    return subscription;
  if (!queuedPlanNames.empty())
    return subscription.withQueuedPlan(queuedPlanNames.front());
  return subscription;
}

bool UserInfo::hasUnlimitedTraffic() const {
  return hasTotalTrafficData && trafficQuota.mode == TrafficMode::unlimited &&
         subscription.kind == SubscriptionAccessKind::available;
}

} // namespace tovira
