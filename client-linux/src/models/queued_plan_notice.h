#pragma once

// The identity of one queued-plan notice: it names one particular queue of one user, so a
// notice closed for it stays closed until the queue changes (a plan added or started, a new
// start time).

#include <optional>
#include <string>

#include "models/user_info.h"

namespace tovira {

// Lower-case hexadecimal SHA-256 of the compact JSON array [user id, e-mail, queued plan name,
// queued plan start, queued plan names, queued plan order numbers]; empty without a user or a
// queued plan.
std::string queuedSubscriptionNoticeIdentity(const std::optional<UserInfo>& user);

} // namespace tovira
