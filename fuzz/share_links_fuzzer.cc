// One share link per line, as the importer reads a plain list of links.
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovira::fuzz::run(data, size, [](std::string_view text) {
    std::vector<tovira::ManifestNode> nodes;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = std::min(text.find_first_of("\r\n", start), text.size());
      const std::string line = tovira::base::trimText(text.substr(start, end - start));
      start = end + 1;
      if (line.empty() || line.front() == '#' || line.front() == ';')
        continue;
      if (auto node = tovira::OwnNodeImporter::_parseShareUri(line, "fuzz"))
        nodes.push_back(std::move(*node));
    }
    return nodes;
  });
  return 0;
}
