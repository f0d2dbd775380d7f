// No node the service sends or the user imports may make the core refuse the configuration:
// the writer leaves out what the core would refuse. Here every true/false field is flipped and
// every field dropped, one at a time, in the service's manifests and in imported nodes as the
// keyring gives them back, and the core's configuration test must accept every document.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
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
using base::Json;
using base::runUntilComplete;

const std::string kSourceDir = TOVIRA_SOURCE_DIR;
const std::string kManifests = kSourceDir + "/tests/client/fixtures/core_config/";

using testing::readFileText;

// One change of a JSON value: a true/false field flipped or a field dropped, at any depth.
struct Mutation {
  std::string what; // the field's JSON pointer and the change
  Json value;
};

void collectMembers(const Json& value, const Json::json_pointer& at,
                    std::vector<Json::json_pointer>& members) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      members.push_back(at / key);
      collectMembers(member, at / key, members);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      collectMembers(value[i], at / i, members);
  }
}

std::vector<Mutation> mutationsOf(const Json& value) {
  std::vector<Json::json_pointer> members;
  collectMembers(value, Json::json_pointer(), members);
  std::vector<Mutation> out;
  for (const auto& member : members) {
    if (value.at(member).is_boolean()) {
      Json flipped = value;
      flipped.at(member) = !flipped.at(member).get<bool>();
      out.push_back({member.to_string() + " flipped", std::move(flipped)});
    }
    Json dropped = value;
    dropped.at(member.parent_pointer()).erase(member.back());
    out.push_back({member.to_string() + " dropped", std::move(dropped)});
  }
  return out;
}

// The documents of one test, each with the change it holds.
struct Documents {
  std::vector<std::string> whats;
  std::vector<std::string> texts;

  // A writer that refuses a whole configuration over one node fails as a refusing core does.
  // No node is selected: a selected node that cannot run may stop its own connection, but no
  // other node may stop one.
  void add(std::string what, const ClientManifest& manifest) {
    try {
      texts.push_back(testing::renderRuleConfig(manifest).text);
      whats.push_back(std::move(what));
    } catch (const std::exception& error) {
      ADD_FAILURE() << what << "\nnot rendered: " << error.what();
    }
  }
};

// Every document goes to the core; each refusal fails with the change that caused it.
void expectTheCoreTakesAll(const Documents& documents) {
  const auto checks = testing::checkAllWithCore(documents.texts);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].exitStatus, 0) << documents.whats[i] << "\n"
                                       << checks[i].output << "\n"
                                       << documents.texts[i];
  }
}

TEST(CoreConfigMutation, EveryFlippedOrDroppedManifestFieldStillRuns) {
  TOVIRA_REQUIRE_CORE();
  Documents documents;
  std::size_t changes = 0;
  for (const char* file : {"manifest_all_protocols.json", "manifest_small.json"}) {
    const Json manifest = base::parseJson(readFileText(kManifests + file));
    for (auto& mutation : mutationsOf(manifest)) {
      ++changes;
      documents.add(std::string(file) + " " + mutation.what,
                    ClientManifest::fromJson(std::move(mutation.value)));
    }
  }
  ASSERT_GE(changes, 100u);
  expectTheCoreTakesAll(documents);
}

// Imported nodes, and the manifest's nodes, in the stored form that has every field: each
// document carries every node, each with a change of its own (node i takes its changes in
// turn, starting at the i-th), so few documents hold every change.
TEST(CoreConfigMutation, EveryFlippedOrDroppedFieldOfAStoredNodeStillRuns) {
  TOVIRA_REQUIRE_CORE();
  std::vector<Json> stored;
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir + "/tests/data/own_nodes"))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (!fs::is_regular_file(file))
      continue;
    try {
      const auto state = runUntilComplete(
          importer.importRequest({OwnNodeImportSourceType::configuration, readFileText(file), ""},
                                 std::make_shared<OwnNodeImportCancellation>()));
      const Json form = state.toJson();
      for (const auto& node : form["nodes"])
        stored.push_back(node);
    } catch (const std::exception&) {
      // refused inputs import nothing to change
    }
  }
  for (const char* file : {"manifest_all_protocols.json", "manifest_small.json"}) {
    for (const auto& node :
         ClientManifest::fromJson(base::parseJson(readFileText(kManifests + file))).nodes)
      stored.push_back(node.toJson());
  }
  // One node list, as the user's would be: each id and name once.
  std::vector<ManifestNode> unique;
  for (const auto& node : stored)
    unique.push_back(*ManifestNode::fromJson(node));
  stored.clear();
  for (const auto& node : OwnNodeImporter::_deduplicateNodes(std::move(unique)))
    stored.push_back(node.toJson());
  ASSERT_GE(stored.size(), 20u);

  std::vector<std::vector<Mutation>> changes;
  std::size_t most = 0;
  for (const auto& node : stored) {
    changes.push_back(mutationsOf(node));
    most = std::max(most, changes.back().size());
  }
  const auto serviceManifest = testing::ownNodeServiceManifest();
  Documents documents;
  for (std::size_t round = 0; round < most; ++round) {
    OwnNodeImportState state;
    state.source = "mutations";
    std::string what;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const auto& mutation = changes[i][(round + i) % changes[i].size()];
      what += "\n  node " + std::to_string(i) + ": " + mutation.what;
      // Read back as the keyring's copy is; a node that no longer reads is simply absent.
      if (auto node = ManifestNode::fromJson(mutation.value))
        state.nodes.push_back(std::move(*node));
    }
    documents.add(
        "round " + std::to_string(round) + what,
        mergeOwnNodesIntoManifest(serviceManifest, state, testing::ownNodesAllowedUser()));
  }
  expectTheCoreTakesAll(documents);
}

// A Hysteria2 link that names an obfuscation but not its password: the core refuses such a
// node, so the writer must leave it out and keep the others.
TEST(CoreConfigMutation, AHysteria2ObfuscationWithoutItsPasswordLeavesTheOthersRunning) {
  TOVIRA_REQUIRE_CORE();
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  const auto state = runUntilComplete(importer.importRequest(
      {OwnNodeImportSourceType::configuration,
       "hysteria2://pw@hy2.example.com:443?sni=hy2.example.com&obfs=salamander#no obfs password\n"
       "trojan://pw@tr.example.com:443#trojan",
       ""},
      std::make_shared<OwnNodeImportCancellation>()));
  UserInfo user = testing::ownNodesAllowedUser();
  Documents documents;
  documents.add("a Hysteria2 obfuscation without its password",
                mergeOwnNodesIntoManifest(ClientManifest{}, state, user));
  expectTheCoreTakesAll(documents);
}

} // namespace
} // namespace tovira
