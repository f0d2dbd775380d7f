/*
 * Turns the overview's record into values ready for display: formatted speeds, the hero's text
 * keys, a smoothed curve for the chart and the four figure cards. Nothing here touches a widget or
 * keeps changing state between calls, and the present time comes in as an argument. The card
 * builders share one input record; overviewFigureCards fills in a missing plan list before it
 * calls them, because the remaining-traffic builder dereferences that pointer without a test. The
 * cards come back in a fixed order that the page's grid relies on.
 */
#include "ui/pages/overview/overview_figures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/date_time.h"
#include "base/text.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "ui/widgets/node_visuals.h"
#include "ui/widgets/subscription_texts.h"

namespace tovira {

namespace {

constexpr theme::Argb kGreen = 0xFF16A34A;
constexpr theme::Argb kRed = 0xFFEF4444;
} // namespace

std::string formatBytesPerSecond(std::optional<std::int64_t> bytesPerSecond) {
  double value = static_cast<double>(bytesPerSecond.value_or(0));
  if (value <= 0)
    return "--";
  static const char* const kUnits[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  int unit = 0;
  // The unit is chosen before rounding and the index stops at the last entry: 1536 becomes 1.5 and
  // prints as "1.50 KB/s", 10240 prints as "10.0 KB/s", and 1023 stays "1023 B/s".
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f %s", decimals, value, kUnits[unit]);
  return buffer;
}

HeroStatusTexts heroStatusTexts(bool connected, bool busy) {
  // Busy is tested first, so it hides the connected state while both are set.
  if (busy)
    return {"Connecting", "Connecting"};
  if (connected)
    return {"Protected", "Secure connection"};
  return {"Ready", "Click to connect"};
}

std::vector<SmoothTrafficBezierSegment>
smoothTrafficBezierSegments(const std::vector<TrafficPointF>& p) {
  std::vector<SmoothTrafficBezierSegment> segments;
  const std::size_t n = p.size();
  if (n < 2)
    return segments;
  segments.reserve(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // At either end the end point stands in for the missing neighbour. For (0,0), (6,6), (12,0)
    // the first segment gets the controls (1,1) and (4,6) and ends at (6,6). A segment does not
    // store its start, so the caller must move to the first point before drawing.
    const TrafficPointF& prev = i == 0 ? p[0] : p[i - 1];
    const TrafficPointF& next = i + 2 == n ? p[i + 1] : p[i + 2];
    segments.push_back({{p[i].x + (p[i + 1].x - prev.x) / 6, p[i].y + (p[i + 1].y - prev.y) / 6},
                        {p[i + 1].x - (next.x - p[i].x) / 6, p[i + 1].y - (next.y - p[i].y) / 6},
                        p[i + 1]});
  }
  return segments;
}

namespace {

MonoKpiCardVm remainingCard(const OverviewFigureInputs& in) {
  MonoKpiCardVm card{.label = t(in.language, "Remaining traffic")};
  if (in.user) {
    const bool low = packageTrafficIsLow(in.user, *in.plans);
    card.value = remainingTrafficSummary(in.language, *in.user);
    card.caption = trafficAvailabilityLabel(in.language, *in.user, *in.plans);
    card.captionColor = low ? kRed : kGreen;
    card.warning = low;
    return card;
  }
  const TrafficQuota& quota = in.access.trafficQuota;
  if (in.guest && quota.mode != TrafficMode::unknown) {
    if (quota.mode == TrafficMode::unlimited) {
      card.value = card.caption = t(in.language, "Unlimited traffic");
      card.captionColor = kGreen;
      return card;
    }
    // A limit that is present wins over the access total, even when it is 0. Usage beyond the
    // total is clamped to nothing remaining.
    const std::int64_t total = quota.limitBytes ? *quota.limitBytes : in.access.totalBytes;
    const std::int64_t remaining = std::max<std::int64_t>(0, total - in.access.usedBytes);
    card.value = detail::_formatBytes(remaining);
    // Without a positive total there is no ratio; leaving here keeps the division below from
    // meeting a zero.
    if (total < 1) {
      card.caption = t(in.language, "Guest access in progress");
      card.captionColor = kGreen;
      return card;
    }
    const double ratio = static_cast<double>(remaining) / static_cast<double>(total);
    // The unrounded ratio decides: 29 left of 1000 is 0.029, so the card warns although its
    // caption rounds to 3 percent.
    const bool low = ratio < 0.03;
    card.caption =
        t(in.language, "Traffic available percent", {{"percent", std::llround(ratio * 100.0)}});
    card.captionColor = low ? kRed : kGreen;
    card.warning = low;
    return card;
  }
  card.value = "--";
  card.caption = t(in.language, "Not signed in");
  return card;
}

MonoKpiCardVm expiryCard(const OverviewFigureInputs& in, std::int64_t nowMicros) {
  MonoKpiCardVm card{.label = t(in.language, "Plan expiry")};
  if (in.guest) {
    // An end time that does not parse falls through to the branches below instead of showing a
    // wrong figure.
    if (const auto end = base::DateTime::tryParse(base::trimText(in.guestEndAt))) {
      const std::int64_t leftMicros = end->microsecondsSinceEpoch() - nowMicros;
      // Whole hours, rounded down: 50 hours show as 2 days, 23 hours as hours, and 30 minutes give
      // 0 here but still show as 1 hour.
      const std::int64_t hours = leftMicros / 3'600'000'000LL;
      if (leftMicros <= 0)
        card.value = t(in.language, "{days} days", {{"days", 0}});
      else if (hours >= 24)
        card.value =
            t(in.language, "{days} days", {{"days", std::max<std::int64_t>(1, hours / 24)}});
      else if (hours > 1)
        card.value = t(in.language, "{count} hours", {{"count", hours}});
      else
        card.value = t(in.language, "{count} hour", {{"count", 1}});
      card.caption = formatDateTime(in.guestEndAt);
      // Time that has already run out shows 0 days without the warning.
      card.warning = leftMicros > 0 && hours < 72;
      return card;
    }
  }
  if (in.user) {
    card.value = packageExpiryValue(in.language, in.user);
    const std::string plan = base::trimText(in.user->planName);
    card.caption = plan.empty() ? t(in.language, "No active package") : plan;
    const auto days = packageRemainingDays(in.user);
    // An unknown number of days gives no warning.
    card.warning = days && *days <= 2;
    return card;
  }
  card.value = packageExpiryValue(in.language, nullptr);
  card.caption = t(in.language, "No active package");
  return card;
}

MonoKpiCardVm devicesCard(const OverviewFigureInputs& in) {
  MonoKpiCardVm card{.label = t(in.language, "Online devices")};
  if (in.deviceSessions && in.deviceSessions->deviceLimit > 0) {
    card.value = std::to_string(in.deviceSessions->deviceCount) + " / " +
                 std::to_string(in.deviceSessions->deviceLimit);
    const std::string name = base::trimText(in.deviceName);
    card.caption = name.empty() ? t(in.language, "This device is active") : name;
  } else {
    card.value = "--";
    card.caption = t(in.language, "Device data unavailable");
  }
  return card;
}

MonoKpiCardVm latencyCard(const OverviewFigureInputs& in) {
  MonoKpiCardVm card{.label = t(in.language, "Current latency")};
  if (in.selectedNode) {
    const NodeInfo& node = *in.selectedNode;
    card.value = latencyLabel(in.language, node.latencyMs, node.available);
    card.caption = latencyQualityLabel(in.language, node.latencyMs, node.available);
    if (in.scheme)
      card.captionColor = latencyQualityColor(*in.scheme, node.latencyMs, node.available);
  } else {
    card.value = "--";
    card.caption = in.noNodeMessage;
  }
  return card;
}

} // namespace

std::vector<MonoKpiCardVm> overviewFigureCards(const OverviewFigureInputs& in,
                                               std::int64_t nowMicros) {
  static const std::vector<PlanInfo> kNoPlans;
  OverviewFigureInputs inputs = in;
  // The copy lets the pointer be replaced without changing the caller's record.
  if (!inputs.plans)
    inputs.plans = &kNoPlans;
  return {remainingCard(inputs), expiryCard(inputs, nowMicros), devicesCard(inputs),
          latencyCard(inputs)};
}

} // namespace tovira
