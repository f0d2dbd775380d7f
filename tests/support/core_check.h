#pragma once

#include <string>

namespace tovira::testing {

struct CoreCheck {
  int exitStatus = -1;
  std::string output;
};

// Runs the real proxy core's configuration test (`-t -d <tmp> -f <file>`) on `yaml`.
CoreCheck checkWithCore(const std::string& yaml);

} // namespace tovira::testing
