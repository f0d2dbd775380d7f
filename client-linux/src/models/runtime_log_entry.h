#pragma once

#include <chrono>
#include <string>

namespace tovira {

// One entry of the in-app log; the controller keeps the newest 500, newest first.
struct RuntimeLogEntry {
  std::string time;  // local "HH:MM:SS"
  std::string level; // "Info", "Warning", "Error", "Connection" or "Debug"
  std::string message;

  // Stamped with the current local time.
  static RuntimeLogEntry now(std::string level, std::string message);
  // Stamped with the local time of `instant`.
  static RuntimeLogEntry at(std::chrono::system_clock::time_point instant, std::string level,
                            std::string message);

  bool operator==(const RuntimeLogEntry&) const = default;
};

} // namespace tovira
