#pragma once

// The gateway's limit on latency measurements: one per target (host in any letter case and
// port) every 10 seconds, counted from the accepted request whatever its outcome.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tovira::service {

class LatencyRateLimiter {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{10000};

  explicit LatencyRateLimiter(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  // Records the request and gives nullopt when it may run; otherwise the time until it may.
  std::optional<std::chrono::milliseconds> allow(const std::string& host, int port);

private:
  std::function<Clock::time_point()> now_;
  std::map<std::string, Clock::time_point> lastAccepted_;
};

} // namespace tovira::service
