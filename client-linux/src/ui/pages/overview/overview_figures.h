#pragma once

// What the overview computes from its record on each apply: the hero's texts, the node card's
// lists, the four figure cards and the chart's curve. Pure functions of their inputs (and the
// present time where they say so).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/account_commerce_records.h"
#include "models/home_node_card_mode.h"
#include "models/home_node_cards.h"
#include "models/node_info.h"
#include "models/subscription_access_state.h"
#include "models/traffic_snapshot.h"
#include "models/user_info.h"
#include "theme/theme.h"
#include "ui/widgets/mono_controls.h"

namespace tovira {

// "--" for none or 0 and below; else B/s, KB/s, MB/s or GB/s with 2, 1 or 0 decimals.
std::string formatBytesPerSecond(std::optional<std::int64_t> bytesPerSecond);

// The hero's status line and title keys (untranslated).
struct HeroStatusTexts {
  const char* status;
  const char* title;
};
HeroStatusTexts heroStatusTexts(bool connected, bool busy);

// One cubic segment of the chart's curve.
struct TrafficPointF {
  double x = 0, y = 0;
  bool operator==(const TrafficPointF&) const = default;
};
struct SmoothTrafficBezierSegment {
  TrafficPointF control1, control2, end;
  bool operator==(const SmoothTrafficBezierSegment&) const = default;
};
std::vector<SmoothTrafficBezierSegment>
smoothTrafficBezierSegments(const std::vector<TrafficPointF>& points);

// The four figure cards' inputs.
struct OverviewFigureInputs {
  std::string language = "en";
  const UserInfo* user = nullptr; // signed in
  bool guest = false;
  SubscriptionAccessState access{};
  std::string guestEndAt{}; // the access state's end time, for a guest
  const std::vector<PlanInfo>* plans = nullptr;
  std::optional<DeviceSessionsInfo> deviceSessions{};
  std::string deviceName{};
  std::optional<NodeInfo> selectedNode{};
  std::string noNodeMessage{};         // translated
  const ColorScheme* scheme = nullptr; // for the latency colour
};
// Remaining traffic, plan expiry, online devices, current latency; `now` for a guest's time.
std::vector<MonoKpiCardVm> overviewFigureCards(const OverviewFigureInputs& in,
                                               std::int64_t nowMicros);

} // namespace tovira
