// Whether a plan ends soon or has ended, as the expiry reminder asks it: the first full
// date-time counts by the hour, a date alone by whole days and ends with its local day.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/date_time.h"
#include "l10n/subscription_texts.h"
#include "models/user_info.h"

namespace tovira {
namespace {

std::string hoursFromNow(int hours) {
  return (base::DateTime::nowUtc() + std::chrono::hours(hours)).toIso8601String();
}

std::string localDate(int days) {
  const base::CivilTime day =
      (base::DateTime::now() + std::chrono::hours(24 * days)).toLocal().civil();
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
  return text;
}

TEST(PackageExpiry, SoonAndEndedFollowThePlansEnd) {
  struct Case {
    const char* name;
    std::string planName = "Pro";
    SubscriptionAccessKind kind = SubscriptionAccessKind::available;
    std::string subscriptionEnd = {};
    std::string userExpiry = {};
    std::optional<std::int64_t> remainingDays = std::nullopt;
    bool soon = false;
    bool ended = false;
  };
  const Case cases[] = {
      {.name = "two days ahead", .subscriptionEnd = hoursFromNow(48), .soon = true, .ended = false},
      {.name = "five days ahead",
       .subscriptionEnd = hoursFromNow(120),
       .soon = false,
       .ended = false},
      {.name = "an hour ago", .subscriptionEnd = hoursFromNow(-1), .soon = false, .ended = true},
      {.name = "no plan",
       .planName = "",
       .subscriptionEnd = hoursFromNow(48),
       .soon = false,
       .ended = false},
      {.name = "blocked",
       .kind = SubscriptionAccessKind::quotaExceeded,
       .subscriptionEnd = hoursFromNow(48),
       .soon = false,
       .ended = false},
      {.name = "said expired",
       .kind = SubscriptionAccessKind::expired,
       .subscriptionEnd = hoursFromNow(48),
       .soon = false,
       .ended = true},
      // A date alone ends with its local day, and counts in whole days.
      {.name = "today's date",
       .userExpiry = localDate(0),
       .remainingDays = 0,
       .soon = true,
       .ended = false},
      {.name = "yesterday's date",
       .userExpiry = localDate(-1),
       .remainingDays = 0,
       .soon = false,
       .ended = true},
      {.name = "a date in ten days",
       .userExpiry = localDate(10),
       .remainingDays = 10,
       .soon = false,
       .ended = false},
      // The user's full expiry counts when the subscription gives none.
      {.name = "user expiry in a day",
       .userExpiry = hoursFromNow(24),
       .soon = true,
       .ended = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfo user;
    user.planName = c.planName;
    user.subscription.kind = c.kind;
    user.subscription.endAt = c.subscriptionEnd;
    user.expiredAt = c.userExpiry;
    user.remainingDays = c.remainingDays;
    EXPECT_EQ(packageExpiresSoon(&user), c.soon);
    EXPECT_EQ(packageHasExpired(&user), c.ended);
  }
  EXPECT_FALSE(packageExpiresSoon(nullptr));
  EXPECT_FALSE(packageHasExpired(nullptr));
}

} // namespace
} // namespace tovira
