// Imported nodes end up in the configuration a root process loads. Every node an import keeps,
// merged into a manifest and rendered by the configuration writer, must be taken by the real
// core; hostile entries are refused or written as plain values, never as structure.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/loop.h"
#include "client/fixtures/own_node_fixtures.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_import_coordinator.h"
#include "nodes/import/own_node_importer.h"
#include "nodes/import/own_node_store.h"
#include "runtime/proxy_rendering.h"
#include "runtime/service_config_writer.h"
#include "support/core_check.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using base::runUntilComplete;

// The order counts: the keys gathered from the parsed document are compared with this list as a
// sequence. A key that leaks out of a node's name or value, or a key that goes missing or moves,
// makes the comparison fail.
const std::vector<std::string> kTopKeys = {
    "mixed-port", "allow-lan", "mode",    "log-level", "external-controller", "secret",
    "tun",        "dns",       "sniffer", "proxies",   "proxy-groups",        "rules"};
// The build passes the source directory in as a macro, so the test data is found whatever the
// working directory of the run is.
const std::string kSourceDir = TOVIRA_SOURCE_DIR;
using testing::ownNodeImportInputs;
using testing::readFileText;

// What one import gave, with a throw turned into data. When the import throws, the node list and
// the reasons stay empty and only the message is set; otherwise the message stays empty and the
// other two come from the returned state.
struct Imported {
  std::vector<ManifestNode> nodes;
  std::vector<std::string> leftOut;
  std::string failure; // the user's message when the import failed
};

// Runs one import to its end and never lets a standard exception out, so a loop over many inputs
// goes on after one is refused. The text is handed over directly as a configuration source. The
// cancellation object is created for this call alone and nothing here triggers it.
Imported importText(const std::string& text, const std::string& displayName = {}) {
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  Imported result;
  try {
    auto state = runUntilComplete(
        importer.importRequest({OwnNodeImportSourceType::configuration, text, displayName},
                               std::make_shared<OwnNodeImportCancellation>()));
    result.nodes = std::move(state.nodes);
    result.leftOut = std::move(state.leftOut);
  } catch (const OwnNodeImportException& e) {
    // This handler stands before the general one so that the import's own message is kept; other
    // exceptions fall through to what() below.
    result.failure = e.message();
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
  return result;
}

// Puts the nodes into the fixture's service manifest and renders the result. The merged manifest
// goes back through the reference because callers compare the rendered text with what was merged,
// not only with what they passed in.
TOVIRAServiceConfigRendering renderWith(const std::vector<ManifestNode>& ownNodes,
                                        ClientManifest& merged) {
  OwnNodeImportState state;
  state.source = "test";
  state.nodes = ownNodes;
  merged = mergeOwnNodesIntoManifest(testing::ownNodeServiceManifest(), state,
                                     testing::ownNodesAllowedUser());
  return testing::renderRuleConfig(merged);
}

// The rendered document has exactly the writer's structure, a proxy per physical variant of
// every node with its name, server and port as imported, and the core takes it.
void expectRenderedFaithfully(const std::vector<ManifestNode>& ownNodes,
                              const std::string& context) {
  // The fatal checks below return from this helper only, so a calling loop carries on with its
  // next input. The context string tells which input failed.
  ClientManifest merged;
  const auto rendering = renderWith(ownNodes, merged);
  EXPECT_TRUE(rendering.leftOut.empty())
      << context << ": " << (rendering.leftOut.empty() ? "" : rendering.leftOut.front());
  // The service manifest brings one node of its own, and each own node must add exactly one more.
  // Callers therefore pass lists without duplicates: three distinct nodes must give four.
  ASSERT_EQ(merged.nodes.size(), 1 + ownNodes.size()) << context;

  YAML::Node doc;
  try {
    // A value that breaks the syntax makes the parser throw. The catch reports it together with
    // the context instead of letting the exception end the whole test.
    doc = YAML::Load(rendering.text);
  } catch (const YAML::Exception& e) {
    FAIL() << context << ": not YAML: " << e.what();
  }
  // Keys are taken in document order, which the comparison with the fixed list relies on.
  std::vector<std::string> keys;
  for (const auto& entry : doc)
    keys.push_back(entry.first.as<std::string>());
  EXPECT_EQ(keys, kTopKeys) << context;

  // The expected list is built from the merged manifest in node order, and within a node in the
  // order its variants are returned. Entry i here must then be entry i of the rendered list; one
  // node with two variants takes up two places.
  std::vector<detail::PhysicalManifestProxy> expected;
  for (const auto& node : merged.nodes) {
    for (auto& proxy : detail::_protocolPhysicalProxies(node))
      expected.push_back(std::move(proxy));
  }
  const auto proxies = doc["proxies"];
  // Fatal, because the loop below indexes both lists by the same counter.
  ASSERT_EQ(proxies.size(), expected.size()) << context << "\n" << rendering.text;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(proxies[i]["name"].as<std::string>(), expected[i].name) << context;
    EXPECT_EQ(proxies[i]["server"].as<std::string>(), expected[i].variant.server) << context;
    EXPECT_EQ(proxies[i]["port"].as<std::int64_t>(), expected[i].variant.port) << context;
  }
  std::string reason;
  // An absent core gives an empty path and fills in the reason. The skip comes after the structure
  // checks on purpose: these run on every machine, and only the core's own verdict depends on its
  // being there.
  if (testing::corePath(&reason).empty()) {
    GTEST_SKIP() << reason;
  }
  const auto check = testing::checkWithCore(rendering.text);
  EXPECT_EQ(check.exitStatus, 0) << context << "\n" << check.output << "\n" << rendering.text;
}

TEST(OwnNodesInTheCore, EveryImportedNodeIsTakenByTheCore) {
  std::vector<ManifestNode> all;
  // Counted before duplicates are removed. The lower bound after the loop keeps the test from
  // passing when the inputs suddenly import little or nothing.
  std::size_t imported = 0;
  for (const auto& [label, text] : ownNodeImportInputs()) {
    const auto result = importText(text, label);
    // Inputs that import nothing are the readers' concern; what is kept must run.
    for (const auto& reason : result.leftOut)
      EXPECT_EQ(reason.find('\n'), std::string::npos) << label;
    imported += result.nodes.size();
    all.insert(all.end(), result.nodes.begin(), result.nodes.end());
  }
  ASSERT_GE(imported, 10u);
  // Different inputs may hold the same node or name; the node list has each once.
  all = OwnNodeImporter::_deduplicateNodes(all);
  // All nodes go into one document, so trouble between nodes of different inputs shows up too, not
  // just trouble within one input.
  expectRenderedFaithfully(all, "all imported nodes");
}

// Entries as a hostile subscription would write them: names and values that would be YAML
// structure if written bare, control characters, and values the writer writes without quotes.
TEST(OwnNodesInTheCore, HostileEntriesAreRefusedOrWrittenAsPlainValues) {
  // Escapes every byte of the name, so that any character can travel in the link's fragment. A
  // line break, 0x0A, has the high half 0 and the low half 10, and becomes %0A. The byte is read
  // as unsigned because a negative char would index outside the digit table.
  const auto trojanLink = [](const std::string& name) {
    std::string escaped;
    for (unsigned char c : name) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xF];
    }
    return "trojan://pw@hostile.example.com:443#" + escaped;
  };
  // Builds a JSON list with one otherwise valid entry, so that only the given fields are hostile.
  // They are pasted in after a comma and must be complete key and value pairs. In the raw strings
  // a \n stays two characters, and the JSON reader turns it into a real line break.
  const auto entry = [](const std::string& fields) {
    return R"([{"name":"Entry","type":"vless","server":"e.example.com","port":443,)"
           R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)" +
           fields + "}]";
  };
  // The control character name is split into two literals because a hex escape would swallow the
  // following b as another digit. The password case decodes to a line break followed by "b: c". In
  // the alias case each level repeats the one before nine times, so the last key stands for 9 to
  // the 6th, or 531441, copies of the first list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name with a line break and a key", trojanLink("x\nmode: global")},
      {"name that is a list item", trojanLink("- name: evil")},
      {"name with anchors and tags", trojanLink("&a *a !!binary |")},
      {"name with quotes and braces", trojanLink("\"'{[}]'\" #c")},
      {"name with control characters", trojanLink("a\x01\x1b[31m\x7f"
                                                  "b")},
      {"name with a carriage return", trojanLink("a\rb")},
      {"name of only blanks", trojanLink("   ")},
      {"name of a built-in", trojanLink("DIRECT")},
      {"password with structure", "trojan://a%0Ab%3A%20c@hostile.example.com:443#Pw"},
      {"server that is not a host", R"([{"name":"S","type":"trojan","server":"a b:c",)"
                                    R"("port":443,"password":"p"}])"},
      {"network with structure", entry(R"("network":"tcp\nproxies: []")")},
      {"security with structure", entry(R"("security":"reality: {x: 1}")")},
      {"fingerprint with structure",
       R"(vless://b831381d-6324-4d53-ad4f-8cda48b30811@f.example.com:443?security=reality&pbk=)"
       R"(vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E&fp=chrome%0A-%20x#Fp)"},
      {"plugin option key with structure",
       R"([{"name":"P","type":"ss","server":"s.example.com","port":8388,"cipher":"aes-128-gcm",)"
       R"("password":"p","plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket",)"
       R"("host: x\n  y":"z"}}])"},
      {"path with structure", entry(R"("network":"ws","ws-opts":{"path":"/\n- a: b"})")},
      {"yaml alias bomb",
       "proxies: &a [{name: x, type: trojan, server: b.example.com, port: 443, password: p}]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\nc: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\ne: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\ng: [*f, *f, *f, *f, *f, *f, *f, *f, *f]\n"},
      {"yaml real port", "proxies:\n- {name: R, type: trojan, server: r.example.com, port: .nan, "
                         "password: p}\n"},
      {"yaml huge port", "proxies:\n- {name: H, type: trojan, server: h.example.com, "
                         "port: 1e300, password: p}\n"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const auto result = importText(text);
    // Both outcomes are accepted, but a refusal must leave a message or a left-out reason; an
    // entry that vanishes silently fails.
    if (result.nodes.empty()) {
      // Refused: the user reads why.
      EXPECT_FALSE(result.failure.empty() && result.leftOut.empty());
      continue;
    }
    expectRenderedFaithfully(result.nodes, what);
  }
}

// Values an import keeps exactly as written, whatever they look like: blanks around them and the
// text "null" are values like any other.
const std::vector<std::pair<std::string, std::string>> kExactValueLinks = {
    {"password null", "trojan://null@exact.example.com:443#Null"},
    {"password with a trailing blank", "trojan://pw%20@exact.example.com:443#Blank"},
    {"password with a leading blank", "hysteria2://%20pw@exact.example.com:443#Lead"},
    {"uuid null", "vless://null@exact.example.com:443?security=tls&sni=exact.example.com#U"},
    {"shadowsocks password null", "ss://aes-128-gcm:null@exact.example.com:8388#Ss"},
    {"path with blanks", "trojan://pw@exact.example.com:443?type=ws&path=%2F%20x%20#Ws"},
};

// Every state an import makes, saved to the real keyring and loaded again, is the same state,
// and the configuration rendered from it is taken by the core.
TEST(OwnNodesInTheCore, StoredStatesReadBackExactlyAndRender) {
  // Saving goes straight to the store while loading goes through the coordinator, so the
  // comparison covers both.
  OwnNodeImportCoordinator coordinator;
  const auto store = std::make_shared<SecureOwnNodeStore>();
  // The process id keeps test processes running at the same time from overwriting each other's
  // entry in the shared keyring.
  const std::string user = "exact-" + std::to_string(::getpid());
  auto inputs = ownNodeImportInputs();
  inputs.insert(inputs.end(), kExactValueLinks.begin(), kExactValueLinks.end());
  std::size_t stored = 0;
  for (const auto& [label, text] : inputs) {
    SCOPED_TRACE(label);
    const auto result = importText(text, label);
    if (result.nodes.empty())
      continue;
    OwnNodeImportState state;
    state.source = text;
    state.name = label;
    state.nodes = result.nodes;
    // Every pass saves under the same user, so the load must return this pass's state and not one
    // left from the input before.
    runUntilComplete(store->save(user, state));
    const auto loaded = runUntilComplete(coordinator.load(store, user));
    // The two fatal checks guard the dereference and the indexing that follow.
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->nodes.size(), state.nodes.size());
    for (std::size_t i = 0; i < state.nodes.size(); ++i)
      EXPECT_EQ(loaded->nodes[i], state.nodes[i]) << state.nodes[i].name;
    // Renders the loaded nodes rather than the originals, since these are what a later start would
    // use.
    expectRenderedFaithfully(loaded->nodes, label);
    ++stored;
  }
  // Removes the entry from the real keyring once all inputs are through.
  runUntilComplete(store->clear(user));
  EXPECT_GE(stored, kExactValueLinks.size());
}

// What the core needs to reach a server arrives in the configuration: each field read from a
// link, a Clash file or an Xray file is written where the core reads it, and the core takes the
// document. A damaged line and a node the core would refuse are left out with their reasons.
TEST(OwnNodesInTheCore, CarriedFieldsReachTheConfiguration) {
  const fs::path corpus = kSourceDir + "/tests/data/own_nodes";
  std::vector<ManifestNode> nodes;
  std::vector<std::string> leftOut;
  for (const char* file :
       {"carried_fields.txt", "carried_fields.yaml", "carried_fields_xray.json"}) {
    const auto result = importText(readFileText(corpus / file));
    // A file that fails as a whole stops the test here; single entries left out are gathered and
    // checked after the loop.
    ASSERT_TRUE(result.failure.empty()) << file << ": " << result.failure;
    nodes.insert(nodes.end(), result.nodes.begin(), result.nodes.end());
    leftOut.insert(leftOut.end(), result.leftOut.begin(), result.leftOut.end());
  }
  // The whole list is compared, in the order the files are read, so an additional reason fails as
  // much as a missing one. The bytes C2 B7 are the UTF-8 middle dot that stands after "Own" in
  // node names.
  EXPECT_EQ(leftOut, (std::vector<std::string>{
                         "line 9: Malformed percent escape in a link",
                         "node Own \xC2\xB7 Clash REALITY without TLS is left out: its REALITY "
                         "public key needs TLS, which is off"}));
  ClientManifest merged;
  const auto rendering = renderWith(nodes, merged);
  EXPECT_TRUE(rendering.leftOut.empty());
  std::map<std::string, YAML::Node> proxies;
  for (const auto& entry : YAML::Load(rendering.text)["proxies"]) {
    // A yaml-cpp iterator value is both a node and a key-value pair; binding it to a node picks
    // the list entry. The nodes share ownership of the parsed data, so they stay valid in the map
    // after the temporary document is gone.
    const YAML::Node& proxy = entry;
    proxies.emplace(proxy["name"].as<std::string>(), proxy);
  }
  // Adds the "Own" prefix, so callers give the rest of the name, including a protocol suffix where
  // there is one. A fatal check cannot be used in a lambda that returns a value, so a miss is
  // recorded and an empty node is returned instead of reading past the map's end.
  const auto at = [&](const std::string& name) {
    const auto found = proxies.find("Own \xC2\xB7 " + name);
    EXPECT_NE(found, proxies.end()) << name << "\n" << rendering.text;
    return found == proxies.end() ? YAML::Node() : found->second;
  };
  // Turns a missing key into a visible word, so the failure shows expected against absent rather
  // than a conversion exception.
  const auto text = [](const YAML::Node& node) {
    return node ? node.as<std::string>() : std::string("<absent>");
  };

  const auto hy2 = at("Hy2 obfs \xC2\xB7 Hysteria2");
  EXPECT_EQ(text(hy2["obfs"]), "salamander");
  // The plus sign must arrive as it is; form-style decoding would make it a blank.
  EXPECT_EQ(text(hy2["obfs-password"]), "cry+me");
  const auto wg = at("WG raw plus");
  // Plus is a Base64 digit, so a key in which it became a blank would no longer decode to the same
  // bytes.
  EXPECT_EQ(text(wg["private-key"]), "J+UXPL112eq1ob7oB52D6mfxQ1fBGAw+OHwpwAQUQPA=");
  // The two address families end up under separate keys, each without a prefix length.
  EXPECT_EQ(text(wg["ip"]), "10.0.0.5");
  EXPECT_EQ(text(wg["ipv6"]), "fd00::5");
  const auto v2ray = at("SS v2ray-plugin tls");
  EXPECT_EQ(text(v2ray["plugin"]), "v2ray-plugin");
  EXPECT_EQ(text(v2ray["plugin-opts"]["mode"]), "websocket");
  EXPECT_EQ(v2ray["plugin-opts"]["tls"].Tag(), "?"); // a plain scalar: the core reads a flag
  // The conversion alone would accept a quoted "true" as well; it is the tag check above that
  // tells a flag from a string.
  EXPECT_TRUE(v2ray["plugin-opts"]["tls"].as<bool>());
  EXPECT_EQ(text(v2ray["plugin-opts"]["host"]), "cdn.example.com");
  const auto obfs = at("SS obfs-local tls");
  // The plugin is expected under the name obfs, although the node's name speaks of obfs-local.
  EXPECT_EQ(text(obfs["plugin"]), "obfs");
  EXPECT_EQ(text(obfs["plugin-opts"]["mode"]), "tls");
  EXPECT_EQ(text(obfs["plugin-opts"]["host"]), "www.example.org");
  const auto vmess = at("VMess gRPC remark");
  EXPECT_EQ(text(vmess["grpc-opts"]["grpc-service-name"]), "tunnel");
  EXPECT_EQ(text(vmess["alpn"][0]), "h2");
  EXPECT_EQ(text(at("SSR remark")["type"]), "ssr");
  EXPECT_EQ(text(at("Trojan WS")["ws-opts"]["headers"]["Host"]), "cdn.example.com");
  // Finding the node is itself a check: a bare percent sign in a name must survive without being
  // taken for an escape.
  EXPECT_EQ(text(at("HK 100% unlimited")["type"]), "trojan");
  const auto clashWs = at("Clash trojan ws");
  EXPECT_EQ(text(clashWs["ws-opts"]["path"]), "/clash-ws");
  EXPECT_EQ(text(clashWs["ws-opts"]["headers"]["Host"]), "cdn.example.com");
  EXPECT_EQ(text(clashWs["alpn"][0]), "http/1.1");
  EXPECT_EQ(text(at("Clash trojan grpc")["grpc-opts"]["grpc-service-name"]), "clash-grpc");
  EXPECT_EQ(text(at("Clash WireGuard dual stack")["ipv6"]), "fd00::6");
  EXPECT_EQ(text(at("Clash Hysteria2 obfs \xC2\xB7 Hysteria2")["obfs-password"]), "cry-me");
  const auto reality = at("Xray REALITY vision \xC2\xB7 VLESS");
  EXPECT_EQ(text(reality["flow"]), "xtls-rprx-vision");
  EXPECT_EQ(text(reality["servername"]), "www.example.org");
  EXPECT_EQ(text(at("Xray vless ws")["ws-opts"]["headers"]["Host"]), "cdn.example.com");

  std::string reason;
  // Here the skip ends the test itself, after all field checks have run.
  if (testing::corePath(&reason).empty())
    GTEST_SKIP() << reason;
  const auto check = testing::checkWithCore(rendering.text);
  EXPECT_EQ(check.exitStatus, 0) << check.output << "\n" << rendering.text;
}

} // namespace
} // namespace tovira
