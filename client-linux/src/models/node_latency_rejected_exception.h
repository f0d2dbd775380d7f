#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/errors.h"

namespace tovira {

// The privileged service refused a latency test because tests came too often. Its printed form
// is the message template with "{seconds}" unfilled: whoever shows it fills in
// `retryAfterSeconds()`.
class NodeLatencyRejectedException : public base::Error {
public:
  static constexpr const char* kMessageTemplate =
      "Testing too frequently. Please try again in {seconds} seconds.";

  NodeLatencyRejectedException(std::string message, std::chrono::milliseconds retryAfter)
      : Error(message, message), retryAfter_(retryAfter) {}

  std::chrono::milliseconds retryAfter() const noexcept { return retryAfter_; }

  // Whole seconds to wait, rounded up; 0 when the time is not positive.
  std::int64_t retryAfterSeconds() const noexcept {
    std::int64_t ms = retryAfter_.count();
    if (ms <= 0)
      return 0;
    return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  }

private:
  std::chrono::milliseconds retryAfter_;
};

} // namespace tovira
