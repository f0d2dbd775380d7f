#include "tovira-service/latency_rate_limiter.h"

#include <algorithm>

namespace tovira::service {

std::optional<std::chrono::milliseconds> LatencyRateLimiter::allow(const std::string& host,
                                                                   int port) {
  std::string key = host;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  key += ":" + std::to_string(port);
  const auto now = now_();
  auto found = lastAccepted_.find(key);
  if (found != lastAccepted_.end()) {
    const auto passed = now - found->second;
    if (passed < kWindow) {
      return std::chrono::floor<std::chrono::milliseconds>(kWindow - passed);
    }
  }
  // Targets whose window has passed act as if never seen; dropping them keeps the map small.
  if (lastAccepted_.size() >= 256) {
    std::erase_if(lastAccepted_, [&](const auto& item) { return now - item.second >= kWindow; });
  }
  lastAccepted_[key] = now;
  return std::nullopt;
}

} // namespace tovira::service
