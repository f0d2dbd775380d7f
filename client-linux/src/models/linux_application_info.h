#pragma once

#include <string>

namespace tovira {

// An installed or picked application offered for per-application routing.
struct LinuxApplicationInfo {
  std::string displayName;
  std::string executablePath; // absolute
  std::string processName;    // a valid process name
  bool running = false;       // a process of that name runs now

  bool operator==(const LinuxApplicationInfo&) const = default;
};

} // namespace tovira
