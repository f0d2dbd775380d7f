/*
 * Checks what the controller decides about a node before connecting: which manifest entry it
 * stands for, whether that entry has the fields its protocol needs, which protocol scene it can
 * serve, and whether a failed node answers a new measurement. The fixture starts a controller on a
 * scripted probe and a preferences file in the sandbox, with no API client or runtime given.
 * Validation takes the address from the manifest, writes the measured outcome to the node list and
 * queues it for the latency cache. Those writes hang on one tail task, which has to finish before
 * the cache is read.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "nodes/node_latency_cache_storage.h"
#include "nodes/node_latency_probe.h"
#include "shell/desktop_shell_state.h"
#include "support/sandbox.h"

using namespace tovira;

namespace {

// A probe whose answers the test writes: the controller's decisions, not ICMP, are under test.
struct ScriptedProbe : NodeLatencyProbe {
  // Empty means the probe got no reply, which validation treats as a failed node.
  std::optional<std::int64_t> answer;
  mutable std::vector<std::pair<std::string, std::int64_t>> asked;
  base::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t port,
                                                  std::chrono::milliseconds) const override {
    // The task is already finished on return, so a measurement never waits; each request is kept
    // so that tests can count them.
    asked.emplace_back(host, port);
    return base::completedTask(answer);
  }
};

ManifestNode vlessNode(std::string id, std::string name) {
  ManifestNode node;
  node.id = std::move(id);
  node.name = std::move(name);
  node.type = "vless";
  node.server = "edge.example.net";
  node.port = 443;
  node.uuid = "0b5c7e6a-8d1f-4c1e-9d7e-1a2b3c4d5e6f";
  return node;
}

// Carries an address but no credentials, so each passing case has to add what its type needs.
ManifestProtocolVariant variant(std::string type) {
  ManifestProtocolVariant v;
  v.id = "v";
  v.type = std::move(type);
  v.server = "edge.example.net";
  v.port = 443;
  return v;
}

class NodeChecks : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    tovira::testing::Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    // The controller gets plain pointers to the preferences and the probe, so both are declared
    // before it and outlive it. The host name desk gives the cache id device-desk that a later
    // test loads by.
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .languageCode = "en",
        .prefs = prefs.get(),
        .latencyProbe = &probe,
        .hostName = [] { return std::string("desk"); },
    });
    state->startUp();
  }
  // Cache writes a check queued finish before the store goes away.
  void TearDown() override {
    base::runUntilComplete(state->_latencyCacheWriteTail);
    tovira::testing::Sandbox::TearDown();
  }
  // Runs the loop until the task ends and hands back what it threw. Null means it succeeded, so a
  // caller checks the result before rethrowing it.
  std::exception_ptr failureOf(const base::Task<NodeInfo>& task) {
    try {
      base::runUntilComplete(task);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  ScriptedProbe probe;
  std::unique_ptr<base::Prefs> prefs;
  std::unique_ptr<DesktopShellState> state;
};

TEST_F(NodeChecks, ManifestLookupTakesTheFirstNodeMatchingByLogicalIdIdOrName) {
  ClientManifest manifest;
  manifest.nodes = {vlessNode("m-1", "Tokyo 1"), vlessNode("m-2", "Osaka"),
                    vlessNode("m-3", "Seoul")};
  manifest.nodes[2].logicalId = "n-7";
  NodeInfo node;
  // Outer spaces and letter case do not matter: this finds logicalId n-7 although the entry's own
  // id is m-3.
  node.id = "  N-7 ";
  EXPECT_EQ(state->_manifestNodeForNode(node, manifest)->id, "m-3");
  node.id = "unknown";
  node.name = " tokyo 1 ";
  EXPECT_EQ(state->_manifestNodeForNode(node, manifest)->id, "m-1");
  // An earlier node matching by name wins over a later one matching by id.
  node.id = "m-2";
  EXPECT_EQ(state->_manifestNodeForNode(node, manifest)->id, "m-1");
  // Blank values must match nothing, or they could meet entries whose logicalId was left unset.
  node.id = "";
  node.name = "";
  EXPECT_FALSE(state->_manifestNodeForNode(node, manifest));
}

TEST_F(NodeChecks, RequiredRuntimeFieldsByType) {
  struct Case {
    const char* name;
    ManifestProtocolVariant variant;
    bool passes;
  };
  auto with = [](ManifestProtocolVariant v, auto change) {
    change(v);
    return v;
  };
  const Case cases[] = {
      {"vless with uuid", with(variant("VLESS"), [](auto& v) { v.uuid = "u"; }), true},
      {"vless blank uuid", with(variant("vless"), [](auto& v) { v.uuid = "  "; }), false},
      {"trojan", with(variant("trojan"), [](auto& v) { v.password = "p"; }), true},
      {"hy2 without password", variant("hy2"), false},
      {"ss", with(variant("shadowsocks"), [](auto& v) { v.password = "p"; }), true},
      {"ss blank cipher",
       with(variant("ss"),
            [](auto& v) {
              // Same password as the passing case above: an untouched cipher is accepted, a blank
              // one is not.
              v.password = "p";
              v.cipher = "";
            }),
       false},
      {"ssr without obfs",
       with(variant("ssr"),
            [](auto& v) {
              v.password = "p";
              v.protocol = "origin";
            }),
       false},
      {"wireguard without address",
       with(variant("wireguard"),
            [](auto& v) {
              // Both keys alone are not enough; the next case passes once an address is added.
              v.privateKey = "a";
              v.publicKey = "b";
            }),
       false},
      {"wireguard",
       with(variant("wireguard"),
            [](auto& v) {
              v.privateKey = "a";
              v.publicKey = "b";
              v.addresses = {"10.0.0.2/32"};
            }),
       true},
      {"unknown type", with(variant("socks5"), [](auto& v) { v.password = "p"; }), false},
      {"no port",
       with(variant("trojan"),
            [](auto& v) {
              v.password = "p";
              v.port = 0;
            }),
       false},
  };
  for (const auto& c : cases) {
    // The node itself has a valid uuid, but once it has a variant, the variant's fields are what
    // count; otherwise the blank uuid case would pass.
    ManifestNode node = vlessNode("n", "N");
    node.protocols = {c.variant};
    EXPECT_EQ(DesktopShellState::_manifestNodeHasRequiredRuntimeFields(node), c.passes) << c.name;
  }
  // Without variants the node's own fields form one.
  EXPECT_TRUE(DesktopShellState::_manifestNodeHasRequiredRuntimeFields(vlessNode("n", "N")));
  ManifestNode noUuid = vlessNode("n", "N");
  noUuid.uuid.clear();
  EXPECT_FALSE(DesktopShellState::_manifestNodeHasRequiredRuntimeFields(noUuid));
}

TEST_F(NodeChecks, SceneChoiceFollowsWhatTheNodeOffers) {
  ManifestProtocolVariant hysteria = variant("hysteria2");
  hysteria.id = "hysteria2";
  hysteria.password = "p";
  ManifestNode onlyHysteria = vlessNode("n", "N");
  onlyHysteria.protocols = {hysteria};
  ManifestNode plain = vlessNode("n", "N");
  // The uuid from vlessNode() stays, so it is the type that keeps this node from getting the
  // dedicated scene.
  plain.type = "trojan";

  // Automatic moves to the scene the node can serve: hysteria2 alone gives game, vless gives
  // dedicated, and trojan stays automatic. A scene asked for by name is not swapped for another,
  // so dedicated on the hysteria2 node throws.
  EXPECT_EQ(state->_effectiveProtocolSceneForNode(onlyHysteria, ProtocolScene::automatic),
            ProtocolScene::game);
  EXPECT_EQ(state->_effectiveProtocolSceneForNode(onlyHysteria, ProtocolScene::game),
            ProtocolScene::game);
  EXPECT_EQ(state->_effectiveProtocolSceneForNode(vlessNode("n", "N"), ProtocolScene::automatic),
            ProtocolScene::dedicated);
  EXPECT_EQ(state->_effectiveProtocolSceneForNode(plain, ProtocolScene::automatic),
            ProtocolScene::automatic);
  try {
    (void)state->_effectiveProtocolSceneForNode(onlyHysteria, ProtocolScene::dedicated);
    FAIL() << "a scene the node cannot serve was accepted";
  } catch (const base::StateError& error) {
    // The English catalogue's wording of the key.
    EXPECT_STREQ(error.what(), "Bad state: The current node does not support the selected scene "
                               "protocol.");
  }
}

TEST_F(NodeChecks, AFailedNodeIsMeasuredOnceMoreAndTheOutcomeReachesListAndCache) {
  ClientManifest manifest;
  manifest.nodes = {vlessNode("m-1", "Tokyo")};
  NodeInfo failed;
  failed.id = "m-1";
  failed.name = "Tokyo";
  // -1 marks a failed node and 0 an untested one, and of the two just the failed one is measured
  // again. No server or port is set here, so the ones checked below come from the manifest.
  failed.latencyMs = -1;
  state->_nodes = {failed};

  probe.answer = 35;
  const NodeInfo chosen =
      base::runUntilComplete(state->_validateNodeBeforeConnection(failed, manifest));
  EXPECT_EQ(chosen.latencyMs, 35);
  EXPECT_EQ(chosen.server, "edge.example.net");
  EXPECT_EQ(chosen.port, 443);
  EXPECT_EQ(probe.asked.size(), 1u);
  EXPECT_EQ(state->_nodes[0].latencyMs, 35);

  probe.answer.reset();
  // The argument is still the copy with -1, so this call measures again even though the list
  // already holds 35.
  auto refused = state->_validateNodeBeforeConnection(failed, manifest);
  auto error = failureOf(refused);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const base::StateError& e) {
    EXPECT_STREQ(e.what(), "Bad state: Node failed, unable to connect");
  }
  EXPECT_EQ(state->_nodes[0].latencyMs, -1);

  // Both outcomes were queued as cache writes; loading before the tail ends could read an older
  // state.
  base::runUntilComplete(state->_latencyCacheWriteTail);
  const auto cached = NodeLatencyCacheStorage::load(*prefs, "device-desk");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].nodeId, "m-1");
  // The failure after a success keeps the cached positive latency.
  EXPECT_EQ(cached[0].latencyMs, 35);
  EXPECT_EQ(cached[0].status, NodeLatencyTestStatus::failed);
}

TEST_F(NodeChecks, UntestedNodesAreNotMeasuredAndMissingNodesFail) {
  ClientManifest manifest;
  manifest.nodes = {vlessNode("m-1", "Tokyo")};
  NodeInfo untested;
  untested.id = "m-1";
  untested.name = "Tokyo";
  EXPECT_EQ(
      base::runUntilComplete(state->_validateNodeBeforeConnection(untested, manifest)).latencyMs,
      0);
  EXPECT_TRUE(probe.asked.empty());

  NodeInfo missing;
  missing.id = "gone";
  missing.name = "Gone";
  // Neither the id nor the name is in the manifest. The latency is 0 here as well, so the failure
  // comes from the lookup and not from a measurement.
  EXPECT_TRUE(failureOf(state->_validateNodeBeforeConnection(missing, manifest)));
  EXPECT_TRUE(probe.asked.empty());
}

} // namespace
