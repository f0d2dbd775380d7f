/*
 * Builds a stable fingerprint of a user's queued plans from the user record and its alert state.
 */
#include "models/queued_plan_notice.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace tovira {

std::string queuedSubscriptionNoticeIdentity(const std::optional<UserInfo>& user) {
  if (!user)
    return {};
  const SubscriptionAccessState state = user->subscriptionAlertState();
  // A name of blanks alone counts as no queued plan; otherwise the untrimmed name enters the hash.
  if (base::trimText(state.queuedPlanName).empty())
    return {};
  base::Json names = base::Json::array();
  for (const auto& name : user->queuedPlanNames)
    names.push_back(name);
  base::Json orders = base::Json::array();
  for (const auto& order : user->queuedPlanOrderNumbers)
    orders.push_back(order);
  // The element order is part of the hash, so changing it would change the identities and bring
  // closed notices back.
  base::Json identity = base::Json::array();
  for (const std::string& text :
       {user->id, user->email, state.queuedPlanName, state.queuedPlanStartAt})
    identity.push_back(text);
  identity.push_back(std::move(names));
  identity.push_back(std::move(orders));
  // Compact, and characters other than the quote, the backslash and controls as they are.
  return base::sha256Hex(identity.dump());
}

} // namespace tovira
