/*
 * Turns a node's availability flag and raw latency number into a status and a view quality, and
 * derives edited copies and route categories from a node record. The quality is mapped from the
 * status, so the thresholds live in one function and the two scales cannot drift apart. The record
 * itself is left unchanged.
 */
#include "models/node_info.h"

#include "models/json_readers.h"

namespace tovira {

LatencyStatus latencyStatusFor(bool available, std::int64_t latencyMs) {
  if (!available)
    return LatencyStatus::unavailable;
  if (latencyMs == 0)
    return LatencyStatus::untested;
  // Negative markers must be sorted out before the upper bounds, since -1 and -5 would also pass
  // `<= 100` and count as excellent.
  if (latencyMs < -1)
    return LatencyStatus::cancelled;
  if (latencyMs == -1)
    return LatencyStatus::failed;
  if (latencyMs <= 100)
    return LatencyStatus::excellent;
  if (latencyMs <= 200)
    return LatencyStatus::usable;
  if (latencyMs <= 400)
    return LatencyStatus::slow;
  return LatencyStatus::verySlow;
}

LatencyQuality latencyQualityFor(bool available, std::int64_t latencyMs) {
  switch (latencyStatusFor(available, latencyMs)) {
  case LatencyStatus::untested:
    return LatencyQuality::untested;
  case LatencyStatus::excellent:
    return LatencyQuality::excellent;
  case LatencyStatus::usable:
    return LatencyQuality::good;
  case LatencyStatus::slow:
    return LatencyQuality::fair;
  case LatencyStatus::verySlow:
    return LatencyQuality::slow;
  case LatencyStatus::failed:
    return LatencyQuality::failed;
  case LatencyStatus::cancelled:
    return LatencyQuality::cancelled;
  // Leaving the switch here lets a value outside the enumeration end as unavailable too.
  case LatencyStatus::unavailable:
    break;
  }
  return LatencyQuality::unavailable;
}

NodeInfo NodeInfo::copyWith(const Changes& changes) const {
  NodeInfo next = *this;
  // An unset optional keeps the copied value; a set one is stored even when it is empty, 0 or
  // false.
  if (changes.name)
    next.name = *changes.name;
  if (changes.latencyMs)
    next.latencyMs = *changes.latencyMs;
  if (changes.available)
    next.available = *changes.available;
  if (changes.server)
    next.server = *changes.server;
  if (changes.port)
    next.port = *changes.port;
  if (changes.loadPercent)
    next.loadPercent = *changes.loadPercent;
  return next;
}

bool NodeInfo::isPrivateNode() const {
  return nodeType == "private_node";
}

std::vector<std::string> NodeInfo::effectiveRouteCategories() const {
  std::vector<std::string> out;
  const auto add = [&](const std::string& category) {
    std::string word = detail::lowerText(detail::trimView(category));
    if (!word.empty())
      out.push_back(std::move(word));
  };
  // The choice rests on the raw list: one holding only a blank entry yields an empty result, not
  // `routeCategory`.
  if (!routeCategories.empty()) {
    for (const std::string& category : routeCategories)
      add(category);
  } else {
    add(routeCategory);
  }
  return out;
}

} // namespace tovira
