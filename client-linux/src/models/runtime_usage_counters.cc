/*
 * Reads the two cumulative traffic totals strictly and computes the traffic between two readings.
 */
#include "models/runtime_usage_counters.h"

#include <string>

#include "base/errors.h"

namespace tovira {

namespace {

std::int64_t counter(const base::Json& object, const char* key) {
  const auto found = object.find(key);
  // Signed and unsigned integers both pass the type test, and only signed ones can be negative. A
  // real such as 5.0 is refused.
  if (found == object.end() || !found->is_number_integer() ||
      (found->is_number_unsigned() ? false : found->get<std::int64_t>() < 0))
    throw base::StateError(std::string("invalid runtime usage counter: ") + key);
  return found->get<std::int64_t>();
}

} // namespace

RuntimeUsageCounters RuntimeUsageCounters::fromJson(const base::Json& value) {
  if (!value.is_object())
    throw base::StateError("invalid runtime usage counters");
  RuntimeUsageCounters counters;
  counters.uploadTotal = counter(value, "uploadTotal");
  counters.downloadTotal = counter(value, "downloadTotal");
  return counters;
}

RuntimeUsageCounters RuntimeUsageCounters::since(const RuntimeUsageCounters& earlier) const {
  // One total going backwards drops both differences: after 100 and 900, a reading of 150 and 20
  // is returned whole.
  if (uploadTotal < earlier.uploadTotal || downloadTotal < earlier.downloadTotal)
    return *this;
  return {uploadTotal - earlier.uploadTotal, downloadTotal - earlier.downloadTotal};
}

} // namespace tovira
