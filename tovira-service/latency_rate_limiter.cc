#include "tovira-service/latency_rate_limiter.h"

#include <algorithm>

#include <glib.h>

namespace tovira::service {

namespace {

// Letter case of every character, not only ASCII: "ÄRGER.example" and "ärger.example" are one
// target.
std::string lowered(const std::string& text) {
  std::string out;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    out = text;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return out;
  }
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    char encoded[6];
    const int length = g_unichar_to_utf8(g_unichar_tolower(g_utf8_get_char(p)), encoded);
    out.append(encoded, static_cast<std::size_t>(length));
  }
  return out;
}

} // namespace

std::optional<std::chrono::milliseconds> LatencyRateLimiter::allow(const std::string& host,
                                                                   int port) {
  std::string key = lowered(host) + ":" + std::to_string(port);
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
