#pragma once

// Finds another VPN or full-route tunnel on the machine before our TUN device takes over all
// traffic: first in NetworkManager's active connections (`nmcli`), then in the kernel's links,
// routes and policy rules (`ip -json`). A missing, failing or slow tool gives no evidence.

#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "runtime/external_vpn_detector.h"

namespace tovira {

class LinuxExternalVpnDetector : public ExternalVpnDetector {
public:
  // The conflicting device (or NetworkManager's connection type when it names none), or none.
  base::Task<std::optional<std::string>> activeConflict() const;
  base::Task<void> requireNoConflict() override;

  // The tool's standard output when it exits with 0 within 2 s (LC_ALL=C); none otherwise.
  static base::Task<std::optional<std::string>> _output(std::string tool,
                                                        std::vector<std::string> arguments);
};

namespace detail {
// The conflict in `nmcli --terse ... connection show --active` output, or none.
std::optional<std::string> nmcliConflict(const std::string& output);
// The conflict in the five `ip -json` listings, or none.
std::optional<std::string> kernelConflict(const std::string& links, const std::string& routes4,
                                          const std::string& routes6, const std::string& rules4,
                                          const std::string& rules6);
} // namespace detail

} // namespace tovira
