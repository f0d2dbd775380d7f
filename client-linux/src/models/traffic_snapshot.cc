/*
 * Reads a traffic sample from JSON and pairs it with a time to make a chart point.
 */
#include "models/traffic_snapshot.h"

#include "base/errors.h"

namespace tovira {

TrafficSnapshot TrafficSnapshot::fromJson(const Json& value) {
  if (!value.is_object())
    throw base::StateError("invalid traffic snapshot response");
  // Each rate is looked up under its short key first, then under the long one.
  return {
      .down = detail::_toInt64(detail::valueAtFirst(value, {"down", "download"})),
      .up = detail::_toInt64(detail::valueAtFirst(value, {"up", "upload"})),
  };
}

TrafficPoint TrafficPoint::fromSnapshot(std::chrono::system_clock::time_point time,
                                        const TrafficSnapshot& snapshot) {
  return {.time = time, .down = snapshot.down, .up = snapshot.up};
}

} // namespace tovira
