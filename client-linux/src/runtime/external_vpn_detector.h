#pragma once

// Tunnel mode cannot share the machine's routes with another VPN. The runtime controller asks a
// detector before it turns the tunnel on.

#include "base/errors.h"
#include "base/task.h"

namespace tovira {

// Another VPN is active; tunnel mode is refused while it is.
class LinuxExternalVpnConflictException : public base::Error {
public:
  static constexpr const char* kText =
      "Another VPN is active. Disconnect it or turn off its TUN mode, then try again.";
  LinuxExternalVpnConflictException() : Error(kText, kText) {}
};

class ExternalVpnDetector {
public:
  virtual ~ExternalVpnDetector() = default;
  // Completes when no other VPN is active; `LinuxExternalVpnConflictException` otherwise.
  virtual base::Task<void> requireNoConflict() = 0;
};

} // namespace tovira
