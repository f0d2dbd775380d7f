#pragma once

// The installation id: a random UUID made at the first need and kept in the preferences store.
// Activation telemetry and the guest monitoring context both send it; the guest context only
// while telemetry is switched on.

#include <functional>
#include <string>
#include <string_view>

#include "base/prefs.h"
#include "base/task.h"

namespace tovira {

struct ClientInstallationIdentity {
  static constexpr const char* kInstallationIdKey = "tovira.activation.installation_id";
  static constexpr const char* kTelemetryEnabledKey = "tovira.activation.telemetry_enabled";

  // The stored id, trimmed; when blank a new lower-case UUID v4 is stored and given.
  static base::Task<std::string> persistentId(base::Prefs& preferences,
                                              std::function<std::string()> uuidFactory = {});
  // The user's telemetry switch: true unless it is stored as false.
  static bool telemetryEnabled(const base::Prefs& preferences);
  // The architecture word of the running process: "arm64", "x64", "arm", "x86" or "unknown".
  static std::string runtimeArch();
  // The rule behind it, from a platform ABI name ("linux_x64", "linux_ia32", ...).
  static std::string archWordFromAbi(std::string_view abi);
};

} // namespace tovira
