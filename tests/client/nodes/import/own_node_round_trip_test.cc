// An import is used long after it was made: what the user connects with is what the keyring
// gives back, not what the importer made. Every input of the import corpus goes import ->
// keyring -> read back -> configuration -> the core's configuration test (what the fuzz targets
// have grown from it goes through the stored text instead of the keyring), and the state read
// back must render exactly as the imported one.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "client/fixtures/own_node_fixtures.h"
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

using testing::ownNodesAllowedUser;
using testing::ownNodeServiceManifest;
using testing::renderRuleConfig;

// The pinned inputs, the corpus (the fuzz targets' seeds), and the fuzz targets' grown corpora
// when this tree has run them.
testing::ImportInputs importInputs() {
  auto inputs = testing::ownNodeImportInputs();
  const char* fuzzBuild = std::getenv("TOVIRA_FUZZ_BUILD_DIR");
  testing::addImportInputFolder(
      inputs,
      (fuzzBuild ? fs::path(fuzzBuild) : fs::path(TOVIRA_SOURCE_DIR) / "build-fuzz") / "corpus",
      "fuzz/");
  return inputs;
}

// The service manifest with the own nodes, as a connection renders it.
TOVIRAServiceConfigRendering render(const OwnNodeImportState& state) {
  return renderRuleConfig(
      mergeOwnNodesIntoManifest(ownNodeServiceManifest(), state, ownNodesAllowedUser()));
}

TEST(OwnNodeRoundTrip, EveryImportReadsBackFromTheKeyringAndRunsInTheCore) {
  TOVIRA_REQUIRE_CORE();
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  // Every import, with the input it came from; of inputs that give the same nodes (most of
  // what a fuzz target keeps), the first.
  std::vector<std::pair<std::string, OwnNodeImportState>> imports;
  std::set<std::string> seen;
  for (const auto& [label, text] : importInputs()) {
    try {
      auto state = runUntilComplete(
          importer.importRequest({OwnNodeImportSourceType::configuration, text, ""},
                                 std::make_shared<OwnNodeImportCancellation>()));
      if (seen.insert(base::encodeJson(state.toJson()["nodes"])).second)
        imports.emplace_back(label, std::move(state));
    } catch (const std::exception&) {
      // refused inputs are the readers' tests' concern
    }
  }

  // The corpus goes through the keyring. A trip through the keyring takes some 30 ms here, too
  // slow for the thousands of inputs a fuzz run keeps: those go through the text the store
  // writes and reads (the keyring keeps it as it is given).
  SecureOwnNodeStore store;
  const std::string user = "round-trip-" + std::to_string(::getpid());
  std::vector<std::optional<OwnNodeImportState>> readBack(imports.size());
  for (std::size_t i = 0; i < imports.size(); ++i) {
    const auto& [label, imported] = imports[i];
    try {
      if (label.starts_with("fuzz/")) {
        readBack[i] =
            OwnNodeImportState::fromJson(base::parseJson(base::encodeJson(imported.toJson())));
      } else {
        runUntilComplete(store.save(user, imported));
        readBack[i] = runUntilComplete(store.load(user));
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << label << ": not kept: " << error.what();
    }
  }
  runUntilComplete(store.clear(user));

  // Every state as read back, with the input it came from.
  std::vector<std::pair<std::string, OwnNodeImportState>> kept;
  std::size_t nodes = 0;
  for (std::size_t k = 0; k < imports.size(); ++k) {
    const auto& [label, imported] = imports[k];
    const auto& stored = readBack[k];
    SCOPED_TRACE(label);
    if (!stored) {
      ADD_FAILURE() << "does not read back";
      continue;
    }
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
    // (The documents are long; the nodes' difference above says where.)
    EXPECT_TRUE(after.text == before.text) << "the read-back state renders differently";
    nodes += stored->nodes.size();
    kept.emplace_back(label, *stored);
  }
  ASSERT_GE(nodes, 20u);

  // The fuzz corpora hold thousands of inputs: the core takes the states in batches, one
  // document for the nodes of several states, and the states of a refused batch one by one.
  constexpr std::size_t kBatch = 25;
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::string> documents;
  for (std::size_t first = 0; first < kept.size(); first += kBatch) {
    OwnNodeImportState together;
    together.source = "round trip";
    batches.emplace_back();
    for (std::size_t i = first; i < std::min(first + kBatch, kept.size()); ++i) {
      batches.back().push_back(i);
      together.nodes.insert(together.nodes.end(), kept[i].second.nodes.begin(),
                            kept[i].second.nodes.end());
    }
    together.nodes = OwnNodeImporter::_deduplicateNodes(std::move(together.nodes));
    documents.push_back(render(together).text);
  }
  const auto checks = testing::checkAllWithCore(documents);
  for (std::size_t b = 0; b < checks.size(); ++b) {
    if (checks[b].exitStatus == 0)
      continue;
    std::vector<std::string> alone;
    for (const std::size_t i : batches[b])
      alone.push_back(render(kept[i].second).text);
    const auto aloneChecks = testing::checkAllWithCore(alone);
    bool named = false;
    for (std::size_t j = 0; j < alone.size(); ++j) {
      if (aloneChecks[j].exitStatus == 0)
        continue;
      named = true;
      ADD_FAILURE() << kept[batches[b][j]].first << "\n"
                    << aloneChecks[j].output << "\n"
                    << alone[j];
    }
    // Nodes that run alone but not beside each other are a fault of their own.
    if (!named)
      ADD_FAILURE() << "a batch\n" << checks[b].output << "\n" << documents[b];
  }
}

// A configuration read from a file in another encoding: the nodes the import keeps of it go
// into the keyring and come back as they were imported.
TEST(OwnNodeRoundTrip, AnImportOfTextThatIsNotUtf8IsKeptInTheKeyring) {
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  const std::string text = "trojan://pw@a.example.com:443#A\n"
                           "trojan://pw@b.example.com:443#Caf\xE9\n";
  const auto imported =
      runUntilComplete(importer.importRequest({OwnNodeImportSourceType::configuration, text, ""},
                                              std::make_shared<OwnNodeImportCancellation>()));
  SecureOwnNodeStore store;
  const std::string user = "not-utf8-" + std::to_string(::getpid());
  runUntilComplete(store.save(user, imported));
  const auto stored = runUntilComplete(store.load(user));
  runUntilComplete(store.clear(user));
  ASSERT_TRUE(stored);
  EXPECT_EQ(imported.nodes.size(), 1u);
  EXPECT_EQ(stored->source, imported.source);
  EXPECT_EQ(stored->name, imported.name);
  EXPECT_EQ(stored->nodes, imported.nodes);
}

} // namespace
} // namespace tovira
