#pragma once

#include <string>
#include <vector>

namespace tovira::testing {

struct CoreCheck {
  int exitStatus = -1;
  std::string output;
};

// Runs the real proxy core's configuration test (`-t -d <tmp> -f <file>`) on `yaml`.
CoreCheck checkWithCore(const std::string& yaml);

// The same test on many documents, `parallel` cores at a time, each in a folder of its own;
// the results in the order of the documents.
std::vector<CoreCheck> checkAllWithCore(const std::vector<std::string>& yamls, int parallel = 8);

} // namespace tovira::testing
