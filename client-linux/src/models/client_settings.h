#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovira {

// The user's client settings as the application controller restores, changes and stores them.
struct ClientSettings {
  // Each given value replaces its field; designated initializers name them:
  // `settings.copyWith({.mixedPort = 7890})`.
  struct Changes {
    std::optional<std::int64_t> mixedPort{};
    std::optional<bool> tunEnabled{};
    std::optional<bool> startOnBoot{};
    std::optional<bool> autoConnect{};
    std::optional<bool> lanSharing{};
    std::optional<bool> telemetryEnabled{};
    std::optional<bool> autoCheckUpdates{};
    std::optional<std::string> healthProbeUrl{};
  };

  // A public plain-HTTP endpoint that answers 204; the user can point the checks elsewhere.
  static constexpr const char* kDefaultHealthProbeUrl = "http://cp.cloudflare.com/generate_204";

  std::int64_t mixedPort = 20260;
  bool tunEnabled = false;
  bool startOnBoot = false;
  bool autoConnect = false;
  bool lanSharing = false;
  bool telemetryEnabled = true;
  bool autoCheckUpdates = true;
  std::string healthProbeUrl = kDefaultHealthProbeUrl;

  ClientSettings copyWith(const Changes& changes) const;

  bool operator==(const ClientSettings&) const = default;
};

} // namespace tovira
