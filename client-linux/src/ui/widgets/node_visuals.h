#pragma once

// The rules every view of a node shares: latency texts and colours, load colours, the region
// text, the country found for a node's flag, a private node's lifetime and the service's
// date-time text. Pure functions of their inputs (and the present time where they say so); the
// node tile, the overview's node line and the node pages call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/date_time.h"
#include "l10n/subscription_texts.h"
#include "models/node_info.h"
#include "theme/theme.h"

namespace tovira {

// State colours shared by every view.
inline constexpr theme::Argb kLatencyGreen = 0xFF16A34A;
inline constexpr theme::Argb kLatencyOrange = 0xFFF97316;
inline constexpr theme::Argb kLatencyRed = 0xFFEF4444;
inline constexpr theme::Argb kLoadAmber = 0xFFD97706;

// "123 ms" when measured, "-- ms" untested, else the translated "Maintenance", "Cancelled" or
// "Failed".
std::string latencyLabel(std::string_view language, std::int64_t latencyMs, bool available);
// The translated quality label ("Latency good" reads "Good").
std::string latencyQualityLabel(std::string_view language, std::int64_t latencyMs, bool available);
theme::Argb latencyQualityColor(const ColorScheme& scheme, std::int64_t latencyMs, bool available);
theme::Argb latencyStatusColor(const ColorScheme& scheme, LatencyStatus status);
bool latencyIsMeasured(LatencyStatus status);
// How many of the four latency bars are lit.
int latencyLitBars(LatencyStatus status);
theme::Argb nodeLoadColor(const ColorScheme& scheme, std::int64_t loadPercent);
// "37%", or "--" when no load is reported.
std::string nodeLoadText(std::int64_t loadPercent);
// The trimmed region label, or "Default route" when empty, through `t`.
std::string regionLabel(std::string_view language, std::string_view region);
// The muted colour of node views: on-surface-variant.
theme::Argb nodeMutedColor(const ColorScheme& scheme);

// Two upper-case letters naming the node's country, or "" when none can be found: the country
// code when it is two letters, else a cloud region name, a two-letter label, or a country name
// inside the label.
std::string regionFlagCode(std::string_view regionLabel, std::string_view countryCode);

struct PrivateNodeLifetimeInfo {
  std::optional<std::int64_t> createdDays;
  bool expiresSoon = false;
  std::optional<std::int64_t> remainingDays;
  bool operator==(const PrivateNodeLifetimeInfo&) const = default;
};
PrivateNodeLifetimeInfo privateNodeLifetimeAt(const NodeInfo& node, const base::DateTime& now);

// A node shown guest-locked: unavailable and tagged "guest-locked".
bool nodeIsGuestLocked(const NodeInfo& node);

} // namespace tovira
