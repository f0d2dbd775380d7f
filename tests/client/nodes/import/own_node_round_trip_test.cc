// An import is used long after it was made: what the user connects with is what the keyring
// gives back, not what the importer made. Every input of the import corpus (and whatever the
// fuzz targets have grown from it) goes import -> keyring -> read back -> configuration -> the
// core's configuration test, and the state read back must render exactly as the imported one.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_import_coordinator.h"
#include "nodes/import/own_node_importer.h"
#include "nodes/import/own_node_store.h"
#include "runtime/service_config_writer.h"
#include "support/core_check.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSourceDir = TOVIRA_SOURCE_DIR;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void addFolder(std::vector<std::pair<std::string, std::string>>& inputs, const fs::path& folder,
               const std::string& prefix) {
  if (!fs::is_directory(folder))
    return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file())
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files)
    inputs.emplace_back(prefix + fs::relative(file, folder).string(), readText(file));
}

// The pinned inputs, the corpus (the fuzz targets' seeds), and the fuzz targets' grown corpora
// when this tree has run them.
std::vector<std::pair<std::string, std::string>> importInputs() {
  std::vector<std::pair<std::string, std::string>> inputs;
  const auto ids =
      base::parseJson(readText(kSourceDir + "/tests/client/nodes/import/own_node_ids.json"));
  for (const auto& c : ids)
    inputs.emplace_back(c["label"].get<std::string>(), c["input"].get<std::string>());
  addFolder(inputs, kSourceDir + "/tests/data/own_nodes", "");
  const char* fuzzBuild = std::getenv("TOVIRA_FUZZ_BUILD_DIR");
  addFolder(inputs, (fuzzBuild ? fs::path(fuzzBuild) : fs::path(kSourceDir) / "build-fuzz") / "corpus",
            "fuzz/");
  return inputs;
}

UserInfo allowedUser() {
  UserInfo user;
  user.id = "u";
  user.allowImportOwnNodes = true;
  user.subscription.kind = SubscriptionAccessKind::available;
  return user;
}

// A service manifest with one node and a group, as the service sends it, with the own nodes.
TOVIRAServiceConfigRendering render(const OwnNodeImportState& state) {
  const auto manifest = mergeOwnNodesIntoManifest(ClientManifest::fromJson(base::parseJson(R"({
    "mixedPort": 20260, "mode": "rule",
    "nodes": [{"id": "svc-1", "name": "Service Tokyo", "type": "trojan",
               "server": "svc.example.com", "port": 443, "password": "service-pass"}],
    "proxyGroups": [{"name": "Streaming", "type": "select", "options": ["Service Tokyo"]}]
  })")),
                                                  state, allowedUser());
  return renderTOVIRAServiceConfigReport("127.0.0.1:19090", false, "", manifest, 20260,
                                         ProxyMode::rule, {}, ProtocolScene::automatic, "", false,
                                         kSecret);
}

TEST(OwnNodeRoundTrip, DISABLED_EveryImportReadsBackFromTheKeyringAndRunsInTheCore) {
  TOVIRA_REQUIRE_CORE();
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  SecureOwnNodeStore store;
  const std::string user = "round-trip-" + std::to_string(::getpid());
  std::vector<std::string> labels;
  std::vector<std::string> documents;
  std::size_t nodes = 0;
  for (const auto& [label, text] : importInputs()) {
    SCOPED_TRACE(label);
    OwnNodeImportState imported;
    try {
      imported = runUntilComplete(
          importer.importRequest({OwnNodeImportSourceType::configuration, text, label},
                                 std::make_shared<OwnNodeImportCancellation>()));
    } catch (const std::exception&) {
      continue; // refused inputs are the readers' tests' concern
    }
    runUntilComplete(store.save(user, imported));
    const auto stored = runUntilComplete(store.load(user));
    ASSERT_TRUE(stored.has_value());
    // Exactly as imported: no field trimmed, emptied or lost on the way.
    EXPECT_EQ(stored->sourceType, imported.sourceType);
    EXPECT_EQ(stored->source, imported.source);
    EXPECT_EQ(stored->name, imported.name);
    ASSERT_EQ(stored->nodes.size(), imported.nodes.size());
    for (std::size_t i = 0; i < imported.nodes.size(); ++i) {
      EXPECT_TRUE(stored->nodes[i] == imported.nodes[i])
          << "read back: " << base::encodeJson(stored->nodes[i].toJson()) << "\n"
          << "imported:  " << base::encodeJson(imported.nodes[i].toJson());
    }
    TOVIRAServiceConfigRendering before;
    TOVIRAServiceConfigRendering after;
    try {
      before = render(imported);
      after = render(*stored);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not rendered: " << error.what();
      continue;
    }
    EXPECT_TRUE(after.leftOut.empty()) << after.leftOut.front();
    EXPECT_EQ(after.text, before.text);
    labels.push_back(label);
    documents.push_back(after.text);
    nodes += stored->nodes.size();
  }
  runUntilComplete(store.clear(user));
  ASSERT_GE(nodes, 20u);

  const auto checks = testing::checkAllWithCore(documents);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].exitStatus, 0)
        << labels[i] << "\n"
        << checks[i].output << "\n"
        << documents[i];
  }
}

} // namespace
} // namespace tovira
