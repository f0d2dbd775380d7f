// The own-node store over the real keyring, and the coordinator that runs imports through it:
// superseded imports leave the store as it was, and a failed step never blocks the next.
#include "nodes/import/own_node_store.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/secrets.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_import_coordinator.h"
#include "nodes/import/own_node_importer.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using base::SecretStore;

constexpr const char* kTokyo = "trojan://pw@tokyo.example.com:443#Tokyo";
constexpr const char* kOsaka = "trojan://pw@osaka.example.com:443#Osaka";
constexpr const char* kNagoya = "trojan://pw@nagoya.example.com:443#Nagoya";

// Keyring entries are shared by every test process of the run: each test takes ids of its own.
std::string userId(const std::string& name) {
  return "user-" + name + "-" + std::to_string(::getpid());
}

OwnNodeImportRequest configuration(std::string text, std::string name = {}) {
  return {OwnNodeImportSourceType::configuration, std::move(text), std::move(name)};
}

std::shared_ptr<OwnNodeImporter> importer() {
  return std::make_shared<OwnNodeImporter>(std::make_shared<base::HttpClient>());
}

OwnNodeImportState imported(const std::string& text) {
  return runUntilComplete(importer()->importRequest(configuration(text),
                                                    std::make_shared<OwnNodeImportCancellation>()));
}

std::vector<std::string> names(const std::optional<OwnNodeImportState>& state) {
  std::vector<std::string> out;
  if (state) {
    for (const auto& node : state->nodes)
      out.push_back(node.name);
  }
  return out;
}

template <class T> std::exception_ptr failureOf(const base::Task<T>& task) {
  try {
    runUntilComplete(task);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

template <class E> bool failsWith(std::exception_ptr error) {
  try {
    if (error)
      std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The keyring store, with a hook that runs right after a save has written, and saves that fail
// while `failSaves` is above 0.
class HookedStore : public SecureOwnNodeStore {
public:
  base::Task<void> save(std::string userId, OwnNodeImportState state) override {
    ++saves;
    if (failSaves > 0) {
      --failSaves;
      throw base::SecretStoreError("keyring refused the write");
    }
    co_await SecureOwnNodeStore::save(std::move(userId), std::move(state));
    if (auto hook = std::exchange(afterSave, nullptr))
      hook();
  }

  std::function<void()> afterSave;
  int failSaves = 0;
  int saves = 0;
};

TEST(SecureOwnNodeStore, KeepsEachUsersNodesUnderADigestOfTheTrimmedId) {
  const std::string id = userId("roundtrip");
  EXPECT_EQ(SecureOwnNodeStore::keyFor(id), "tovira.own_nodes." + base::sha256Hex(id));
  EXPECT_EQ(SecureOwnNodeStore::keyFor("  " + id + "\t"), SecureOwnNodeStore::keyFor(id));

  SecureOwnNodeStore store;
  runUntilComplete(store.clear(id));
  EXPECT_EQ(runUntilComplete(store.load(id)), std::nullopt);

  auto state = imported(std::string(kTokyo) + "\n" + kOsaka);
  state.leftOut = {"not kept"};
  runUntilComplete(store.save(" " + id + " ", state));
  auto loaded = runUntilComplete(store.load(id));
  ASSERT_TRUE(loaded);
  state.leftOut.clear();
  // Stored times keep microseconds; the stored form is the record itself.
  EXPECT_EQ(*loaded, state);
  EXPECT_EQ(loaded->nodes.front().protocols.front().id, loaded->nodes.front().id);

  runUntilComplete(store.clear(id));
  EXPECT_EQ(runUntilComplete(store.load(id)), std::nullopt);
  EXPECT_EQ(runUntilComplete(store.load("   ")), std::nullopt);
}

// A node whose every field differs from what reading an absent key gives, so none may be left
// out of the stored form.
ManifestNode nodeWithNothingAtItsDefault() {
  ManifestProtocolVariant v{
      .id = "v-1",
      .type = "trojan",
      .server = "full.example.com",
      .port = 8443,
      .uuid = "u",
      .username = "user",
      .password = "pass",
      .alterId = 64,
      .cipher = "aes-128-gcm",
      .udp = false,
      .tls = false,
      .security = "tls",
      .flow = "xtls-rprx-vision",
      .serverName = "sni.example.com",
      .network = "ws",
      .alpn = {"h2", "http/1.1"},
      .certificateSHA256 = "ab",
      .realityPublicKey = "pk",
      .realityShortId = "sid",
      .clientFingerprint = "firefox",
      .realitySpiderX = "/x",
      .transportPath = "/ray",
      .transportHost = "host.example.com",
      .grpcServiceName = "svc",
      .skipCertVerify = true,
      .plugin = "obfs-local",
      .pluginOptions = {{"obfs", "http"}},
      .protocol = "origin",
      .protocolParam = "pp",
      .obfs = "plain",
      .obfsParam = "op",
      .addresses = {"10.0.0.2/32"},
      .dns = {"1.1.1.1"},
      .mtu = 1400,
      .reserved = {1, 2, 3},
      .privateKey = "priv",
      .publicKey = "pub",
      .preSharedKey = "psk",
      .sceneEligible = false,
  };
  return ManifestNode{
      .id = "n-1",
      .name = "Full",
      .type = "trojan",
      .server = "full.example.com",
      .port = 8443,
      .uuid = "u",
      .alterId = 64,
      .cipher = "aes-128-gcm",
      .udp = false,
      .tls = false,
      .security = "tls",
      .flow = "xtls-rprx-vision",
      .serverName = "sni.example.com",
      .network = "ws",
      .realityPublicKey = "pk",
      .realityShortId = "sid",
      .clientFingerprint = "firefox",
      .realitySpiderX = "/x",
      .logicalId = "42",
      .nodeType = "own",
      .dedicatedIp = "10.0.0.1",
      .status = "active",
      .statusReason = "fine",
      .expiresAt = "2099-01-01",
      .monthlyTrafficUsedBytes = 5,
      .monthlyTrafficLimitBytes = 0,
      .protocols = {v},
  };
}

// The stored form leaves out what reading gives back anyway (most fields of an imported link
// are at their defaults), reads back as the very state saved, and the older form that wrote
// every field still reads the same.
TEST(SecureOwnNodeStore, StoresNodesCompactlyAndStillReadsTheFullForm) {
  const std::string id = userId("compact");
  std::string links;
  for (const char* link :
       {kTokyo,
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.example.com:443?security=reality"
        "&pbk=vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E&sid=6ba85179e30d4fc2&fp=chrome"
        "&flow=xtls-rprx-vision&sni=www.example.com&type=tcp#Reality",
        "hysteria2://secret@h.example.com:8443?sni=h.example.com#Hysteria",
        "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@s.example.com:8388#Shadow"}) {
    links += link;
    links += '\n';
  }
  auto state = imported(links);
  ASSERT_EQ(state.nodes.size(), 4u);
  state.leftOut.clear();
  state.nodes.push_back(nodeWithNothingAtItsDefault());
  ManifestNode bare = nodeWithNothingAtItsDefault();
  bare.name = "Bare";
  bare.id = "n-2";
  bare.protocols.clear(); // stays without variants, not read as its own one
  bare.monthlyTrafficLimitBytes.reset();
  state.nodes.push_back(bare);

  SecureOwnNodeStore store;
  runUntilComplete(store.save(id, state));
  const auto stored = runUntilComplete(SecretStore::read(SecureOwnNodeStore::keyFor(id)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(runUntilComplete(store.load(id)), state);

  // The older full form of the same state.
  base::Json full = state.toJson();
  auto& nodes = full["nodes"];
  for (std::size_t i = 0; i < state.nodes.size(); ++i)
    nodes[i] = state.nodes[i].toJson();
  // Most of an imported node's fields are at their defaults: the full form is more than twice
  // the size.
  EXPECT_GT(base::encodeJson(full).size(), 2 * stored->size());
  runUntilComplete(SecretStore::write(SecureOwnNodeStore::keyFor(id), base::encodeJson(full)));
  EXPECT_EQ(runUntilComplete(store.load(id)), state);
  runUntilComplete(store.clear(id));
}

TEST(SecureOwnNodeStore, UnreadableValuesLoadAsNothingAndStayInPlace) {
  const std::string id = userId("unreadable");
  const auto good = imported(kTokyo).toJson();
  auto with = [&](const char* key, base::Json value) {
    auto copy = good;
    copy[key] = std::move(value);
    return base::encodeJson(copy);
  };
  const std::vector<std::string> values = {
      "",
      "   ",
      "{not json",
      "[]",
      with("source_type", "Subscription"),
      with("source_type", 1),
      with("source", "  "),
      with("nodes", base::Json::array({base::Json::object(), 7})),
      with("nodes", base::Json::object()),
  };
  SecureOwnNodeStore store;
  for (const auto& value : values) {
    SCOPED_TRACE(value.substr(0, 80));
    runUntilComplete(SecretStore::write(SecureOwnNodeStore::keyFor(id), value));
    EXPECT_EQ(runUntilComplete(store.load(id)), std::nullopt);
    EXPECT_EQ(runUntilComplete(SecretStore::read(SecureOwnNodeStore::keyFor(id))), value);
  }
  // Missing name and time are fine; a padded source type still names its type.
  auto lenient = good;
  lenient.erase("name");
  lenient["updated_at"] = "yesterday";
  lenient["source_type"] = " configuration ";
  runUntilComplete(SecretStore::write(SecureOwnNodeStore::keyFor(id), base::encodeJson(lenient)));
  const auto loaded = runUntilComplete(store.load(id));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "");
  EXPECT_EQ(loaded->updatedAt, std::nullopt);
  runUntilComplete(store.clear(id));
}

TEST(OwnNodeImportCoordinator, AnImportStartedBehindAnotherSupersedesIt) {
  const std::string id = userId("backtoback");
  auto store = std::make_shared<SecureOwnNodeStore>();
  runUntilComplete(store->clear(id));
  OwnNodeImportCoordinator coordinator;
  std::vector<std::vector<std::string>> saved;
  const auto onSaved = [&](const OwnNodeImportState& state) { saved.push_back(names(state)); };
  auto first = coordinator.run(importer(), nullptr, onSaved, configuration(kTokyo), store, id);
  auto second = coordinator.run(importer(), nullptr, onSaved, configuration(kOsaka), store, id);
  EXPECT_TRUE(failsWith<OwnNodeImportCancelled>(failureOf(first)));
  EXPECT_EQ(names(runUntilComplete(second)), std::vector<std::string>{"Own \xC2\xB7 Osaka"});
  EXPECT_EQ(saved, std::vector<std::vector<std::string>>{{"Own \xC2\xB7 Osaka"}});
  EXPECT_EQ(names(runUntilComplete(coordinator.load(store, id))),
            std::vector<std::string>{"Own \xC2\xB7 Osaka"});
  runUntilComplete(store->clear(id));
}

TEST(OwnNodeImportCoordinator, AnImportSupersededRightAfterItsSaveRestoresThePreviousState) {
  for (const bool hadNodes : {true, false}) {
    SCOPED_TRACE(hadNodes ? "with stored nodes" : "without stored nodes");
    const std::string id = userId(hadNodes ? "restore" : "restore-empty");
    auto store = std::make_shared<HookedStore>();
    runUntilComplete(store->clear(id));
    const auto before = imported(kNagoya);
    if (hadNodes)
      runUntilComplete(store->SecureOwnNodeStore::save(id, before));

    OwnNodeImportCoordinator coordinator;
    bool savedCalled = false;
    bool current = true;
    // The user leaves (the current-test fails) while the new nodes are being written.
    store->afterSave = [&] { current = false; };
    auto run = coordinator.run(
        importer(), [&] { return current; }, [&](const OwnNodeImportState&) { savedCalled = true; },
        configuration(kTokyo), store, id);
    EXPECT_TRUE(failsWith<OwnNodeImportCancelled>(failureOf(run)));
    EXPECT_FALSE(savedCalled);
    const auto after = runUntilComplete(coordinator.load(store, id));
    if (hadNodes) {
      ASSERT_TRUE(after);
      EXPECT_EQ(names(after), names(before));
    } else {
      EXPECT_EQ(after, std::nullopt);
      EXPECT_EQ(runUntilComplete(SecretStore::read(SecureOwnNodeStore::keyFor(id))), std::nullopt);
    }

    // Superseded by a new import in the same moment: only the newer one's nodes remain.
    std::optional<base::Task<OwnNodeImportState>> newer;
    store->afterSave = [&] {
      newer = coordinator.run(importer(), nullptr, nullptr, configuration(kOsaka), store, id);
    };
    run = coordinator.run(importer(), nullptr, nullptr, configuration(kTokyo), store, id);
    EXPECT_TRUE(failsWith<OwnNodeImportCancelled>(failureOf(run)));
    ASSERT_TRUE(newer);
    EXPECT_EQ(names(runUntilComplete(*newer)), std::vector<std::string>{"Own \xC2\xB7 Osaka"});
    EXPECT_EQ(names(runUntilComplete(coordinator.load(store, id))),
              std::vector<std::string>{"Own \xC2\xB7 Osaka"});
    runUntilComplete(store->clear(id));
  }
}

TEST(OwnNodeImportCoordinator, AFailedStepNeverBlocksTheNext) {
  const std::string id = userId("failed-step");
  auto store = std::make_shared<HookedStore>();
  runUntilComplete(store->clear(id));
  OwnNodeImportCoordinator coordinator;

  store->failSaves = 1;
  auto failing = coordinator.run(importer(), nullptr, nullptr, configuration(kTokyo), store, id);
  // Asked for while the failing step is in line: runs after it, whatever its outcome.
  auto load = coordinator.load(store, id);
  EXPECT_TRUE(failsWith<base::SecretStoreError>(failureOf(failing)));
  EXPECT_EQ(runUntilComplete(load), std::nullopt);

  // An import that fails before the store (nothing readable) leaves it untouched too.
  auto unreadable =
      coordinator.run(importer(), nullptr, nullptr, configuration("hello"), store, id);
  EXPECT_TRUE(failsWith<OwnNodeImportException>(failureOf(unreadable)));

  EXPECT_EQ(names(runUntilComplete(
                coordinator.run(importer(), nullptr, nullptr, configuration(kOsaka), store, id))),
            std::vector<std::string>{"Own \xC2\xB7 Osaka"});
  EXPECT_EQ(store->saves, 2);
  runUntilComplete(store->clear(id));
}

TEST(OwnNodeImportCoordinator, ClearingSupersedesTheRunningImportAndDeletesTheNodes) {
  const std::string id = userId("clear");
  auto store = std::make_shared<SecureOwnNodeStore>();
  runUntilComplete(store->save(id, imported(kNagoya)));
  OwnNodeImportCoordinator coordinator;

  auto running = coordinator.run(importer(), nullptr, nullptr, configuration(kTokyo), store, id);
  int cleared = 0;
  auto clear = coordinator.clear(
      nullptr, [&] { ++cleared; }, store, id);
  EXPECT_TRUE(failsWith<OwnNodeImportCancelled>(failureOf(running)));
  runUntilComplete(clear);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(runUntilComplete(coordinator.load(store, id)), std::nullopt);

  // A removal no longer current: refused before the deletion, and the callback never runs.
  runUntilComplete(store->save(id, imported(kNagoya)));
  EXPECT_TRUE(failsWith<OwnNodeImportCancelled>(
      failureOf(coordinator.clear([] { return false; }, [&] { ++cleared; }, store, id))));
  EXPECT_EQ(cleared, 1);
  EXPECT_TRUE(runUntilComplete(coordinator.load(store, id)));
  runUntilComplete(store->clear(id));
}

// ---- node list and manifest ----

UserInfo userAllowed(bool allowed,
                     SubscriptionAccessKind kind = SubscriptionAccessKind::available) {
  UserInfo user;
  user.id = "u";
  user.allowImportOwnNodes = allowed;
  user.subscription.kind = kind;
  return user;
}

TEST(OwnNodeImportCoordinator, OwnNodesNeedAPlanThatAllowsThemAndAnOpenSubscription) {
  EXPECT_FALSE(canUseOwnNodes(std::nullopt));
  EXPECT_FALSE(canUseOwnNodes(userAllowed(false)));
  EXPECT_TRUE(canUseOwnNodes(userAllowed(true)));
  EXPECT_TRUE(canUseOwnNodes(userAllowed(true, SubscriptionAccessKind::unknown)));
  for (auto kind : {SubscriptionAccessKind::quotaExceeded, SubscriptionAccessKind::expired,
                    SubscriptionAccessKind::inactive, SubscriptionAccessKind::serverBlocked}) {
    EXPECT_FALSE(canUseOwnNodes(userAllowed(true, kind))) << name(kind);
  }
}

TEST(OwnNodeImportCoordinator, NodeListEntriesDescribeEachImportedNode) {
  const auto state = imported(std::string(kTokyo) + "\nhy2://s@hy.example.com:8443");
  const auto infos = ownNodeInfos(state);
  ASSERT_EQ(infos.size(), 2u);
  const auto& hy = infos[1];
  EXPECT_EQ(hy.id, state.nodes[1].id);
  EXPECT_EQ(hy.name, "Own \xC2\xB7 HYSTERIA2 hy.example.com");
  EXPECT_EQ(hy.server, "hy.example.com");
  EXPECT_EQ(hy.port, 8443);
  EXPECT_EQ(hy.region, "My nodes");
  EXPECT_EQ(hy.tier, "Ultra");
  EXPECT_EQ(hy.latencyMs, 0);
  EXPECT_TRUE(hy.available);
  EXPECT_EQ(hy.loadPercent, -1);
  EXPECT_EQ(hy.routeCategory, "own");
  EXPECT_TRUE(hy.routeCategories.empty());
  EXPECT_EQ(hy.tags, std::vector<std::string>{"HYSTERIA2"});
  EXPECT_EQ(hy.ownProtocol, "hysteria2");
  EXPECT_TRUE(hy.isOwnNode);
  EXPECT_EQ(hy.monthlyTrafficLimitBytes, std::nullopt);
}

TEST(OwnNodeImportCoordinator, MergingAppendsOnlyNodesWhoseIdAndNameAreFree) {
  const auto state = imported(std::string(kTokyo) + "\n" + kOsaka + "\n" + kNagoya);
  ClientManifest manifest = ClientManifest::fromJson(base::parseJson(R"({
    "mixedPort": 7890, "mode": "global", "selectedNodeId": "s1",
    "nodes": [
      {"id": "s1", "name": "OWN · tokyo", "type": "trojan", "server": "s.example.com",
       "port": 443, "password": "x"},
      {"id": ")" + state.nodes[1].id + R"(", "name": "Service", "type": "trojan",
       "server": "s.example.com", "port": 443, "password": "x"}],
    "proxyGroups": [{"name": "PROXY", "type": "select", "options": ["OWN · tokyo"]}]
  })"));
  const auto merged = mergeOwnNodesIntoManifest(manifest, state, userAllowed(true));
  ASSERT_EQ(merged.nodes.size(), 3u);
  EXPECT_EQ(merged.nodes[2].name, "Own \xC2\xB7 Nagoya");
  auto expected = manifest;
  expected.nodes.push_back(state.nodes[2]);
  // Everything else, the received JSON and the groups included, stays as it was.
  EXPECT_EQ(merged, expected);

  EXPECT_EQ(mergeOwnNodesIntoManifest(manifest, state, userAllowed(false)), manifest);
  EXPECT_EQ(mergeOwnNodesIntoManifest(manifest, OwnNodeImportState{}, userAllowed(true)), manifest);
  // Imported nodes are not compared with each other: two of one name are both merged.
  auto twins = state;
  twins.nodes[1].name = twins.nodes[2].name;
  EXPECT_EQ(mergeOwnNodesIntoManifest(ClientManifest{}, twins, userAllowed(true)).nodes.size(), 3u);
}

// A set of nodes whose configuration would pass the size the service takes is refused at
// import, with the reason, and nothing is stored: else every connection would fail later. A
// YAML alias carries one long password into every node, so a few hundred nodes reach the size
// that short links reach only by tens of thousands (too slow under the sanitizers).
TEST(OwnNodeImportCoordinator, RefusesNodesWhoseConfigurationWouldBeTooLarge) {
  const auto clashFile = [](int nodes) {
    std::string text = "secret: &secret " + std::string(64 * 1024, 'p') + "\nproxies:\n";
    for (int i = 0; i < nodes; ++i)
      text += "  - {name: n" + std::to_string(i) + ", type: trojan, server: n" + std::to_string(i) +
              ".ex, port: 1, password: *secret}\n";
    return text;
  };
  OwnNodeImportCoordinator coordinator;
  const auto store = std::make_shared<SecureOwnNodeStore>();
  const std::string user = userId("too-large");
  try {
    runUntilComplete(
        coordinator.run(importer(), nullptr, nullptr, configuration(clashFile(300)), store, user));
    ADD_FAILURE() << "imported";
  } catch (const OwnNodeImportException& e) {
    EXPECT_EQ(e.message(), "These 300 nodes would make a core configuration larger than 16 "
                           "MiB; import fewer nodes");
  }
  EXPECT_FALSE(runUntilComplete(coordinator.load(store, user)));

  // A large import that fits is stored.
  std::string links;
  for (int i = 0; i < 5000; ++i)
    links += "trojan://p@n" + std::to_string(i) + ".ex:1\n";
  const auto state = runUntilComplete(
      coordinator.run(importer(), nullptr, nullptr, configuration(links), store, user));
  EXPECT_EQ(state.nodes.size(), 5000u);
  EXPECT_TRUE(runUntilComplete(coordinator.load(store, user)));
  runUntilComplete(store->clear(user));
}

} // namespace
} // namespace tovira
