// A whole subscription body through content recognition: every format, Base64 wrapping.
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovira::fuzz::run(data, size, [](std::string_view text) {
    return tovira::OwnNodeImporter::_deduplicateNodes(
        tovira::OwnNodeImporter::_parseContent(text, ""));
  });
  return 0;
}
