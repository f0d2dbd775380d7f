#pragma once

// Whether a process has ended: no longer in /proc, or a zombie its parent has not reaped yet.

#include <fstream>
#include <string>
#include <sys/types.h>

namespace tovira::testing {

inline bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace tovira::testing
