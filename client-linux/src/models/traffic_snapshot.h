#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "models/json_readers.h"

namespace tovira {

// The core's current traffic rates in bytes per second.
struct TrafficSnapshot {
  std::int64_t down = 0;
  std::int64_t up = 0;

  // One line of the core's traffic stream ("down"/"download", "up"/"upload"); anything but an
  // object fails with the state error "invalid traffic snapshot response".
  static TrafficSnapshot fromJson(const Json& value);

  bool operator==(const TrafficSnapshot&) const = default;
};

// One point of the traffic chart.
struct TrafficPoint {
  std::chrono::system_clock::time_point time;
  std::int64_t down = 0;
  std::int64_t up = 0;

  static TrafficPoint fromSnapshot(std::chrono::system_clock::time_point time,
                                   const TrafficSnapshot& snapshot);

  bool operator==(const TrafficPoint&) const = default;
};

// The chart's samples, oldest first. A change hands over a new list object and never alters one
// in place, so the chart repaints on identity alone.
using TrafficPointList = std::shared_ptr<const std::vector<TrafficPoint>>;

} // namespace tovira
