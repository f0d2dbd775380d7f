// A Clash-style YAML document, as the importer hands it over (trimmed).
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovira::fuzz::run(data, size, [](std::string_view text) {
    return tovira::OwnNodeImporter::_parseYaml(tovira::base::trimView(text), "");
  });
  return 0;
}
