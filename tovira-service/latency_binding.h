#pragma once

// Which measurement the gateway's latency endpoint runs.

#include <functional>

#include "base/async.h"
#include "tovira-service/direct_latency.h"

namespace tovira::service {

using LatencyMeasureFunc = std::function<base::Task<int>(LatencyTarget)>;

// The direct measurement over the physical interfaces.
LatencyMeasureFunc directLatencyMeasure();

} // namespace tovira::service
