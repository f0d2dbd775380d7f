// An import's whole trip but the keyring: the nodes an import keeps are written in the stored
// form and read back, and must come back exactly and render exactly as before. The writer never
// throws on what the import let through.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/errors.h"
#include "base/json.h"
#include "base/loop.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_importer.h"
#include "nodes/import/own_node_store.h"
#include "runtime/service_config_writer.h"

namespace {

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

tovira::TOVIRAServiceConfigRendering render(const tovira::OwnNodeImportState& state) {
  tovira::ClientManifest manifest;
  manifest.nodes = state.nodes;
  return tovira::renderTOVIRAServiceConfigReport(
      "127.0.0.1:19090", false, "", manifest, 20260, tovira::ProxyMode::rule, {},
      tovira::ProtocolScene::automatic, "", false, kSecret);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A configuration import never downloads: no HTTP client is needed.
  tovira::OwnNodeImporter importer(nullptr);
  tovira::OwnNodeImportState imported;
  try {
    imported = tovira::base::runUntilComplete(importer.importRequest(
        {tovira::OwnNodeImportSourceType::configuration, std::string(text), "fuzz"},
        std::make_shared<tovira::OwnNodeImportCancellation>()));
  } catch (const tovira::OwnNodeImportException&) {
    return 0;
  } catch (const tovira::base::FormatError&) {
    return 0;
  }
  const std::string form = tovira::base::encodeJson(imported.toJson());
  const auto stored = tovira::OwnNodeImportState::fromJson(tovira::base::parseJson(form));
  if (!stored || stored->sourceType != imported.sourceType || stored->source != imported.source ||
      stored->name != imported.name || stored->nodes != imported.nodes) {
    std::fprintf(stderr, "the stored form reads back changed:\nstored: %s\nread:   %s\n",
                 form.c_str(),
                 stored ? tovira::base::encodeJson(stored->toJson()).c_str() : "(nothing)");
    std::abort();
  }
  const auto before = render(imported);
  const auto after = render(*stored);
  if (after.text != before.text || after.leftOut != before.leftOut) {
    std::fprintf(stderr, "the read-back state renders differently:\n%s\n---\n%s\n",
                 before.text.c_str(), after.text.c_str());
    std::abort();
  }
  return 0;
}
