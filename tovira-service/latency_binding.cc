/*
 * Wraps `measureDirectLatency` in a callable that moves its target along.
 */
#include "tovira-service/latency_binding.h"

namespace tovira::service {

LatencyMeasureFunc directLatencyMeasure() {
  return [](LatencyTarget target) { return measureDirectLatency(std::move(target)); };
}

} // namespace tovira::service
