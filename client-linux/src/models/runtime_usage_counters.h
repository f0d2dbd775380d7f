#pragma once

#include <cstdint>

#include "base/json.h"

namespace tovira {

// The core's cumulative traffic since it started, as its connections endpoint reports it; usage
// reports are built from the differences between readings.
struct RuntimeUsageCounters {
  std::int64_t uploadTotal = 0;
  std::int64_t downloadTotal = 0;

  // Both totals must be integers of at least 0; a state error names the first that is not.
  static RuntimeUsageCounters fromJson(const base::Json& value);
  // The traffic since `earlier`; this reading unchanged when a total went backwards (the core
  // started again and counts from zero).
  RuntimeUsageCounters since(const RuntimeUsageCounters& earlier) const;

  bool operator==(const RuntimeUsageCounters&) const = default;
};

} // namespace tovira
