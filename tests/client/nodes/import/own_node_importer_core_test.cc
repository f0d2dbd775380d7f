// The importer's own machinery: identity (checked against ids computed by a separate script),
// names, de-duplication, the order in which formats are recognised, the size limits, and the
// gate that keeps nodes the configuration cannot take out of an import.
#include "nodes/import/own_node_importer.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/loop.h"
#include "nodes/import/own_node_import_cancellation.h"
#include "nodes/import/own_node_store.h"

namespace tovira {
namespace {

using base::runUntilComplete;

const std::string kDot = "\xC2\xB7";
const std::string kOwn = "Own " + kDot + " ";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> namesOf(const std::vector<ManifestNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes)
    names.push_back(node.name);
  return names;
}

OwnNodeImportState importText(const std::string& text, const std::string& displayName = {}) {
  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  return runUntilComplete(
      importer.importRequest({OwnNodeImportSourceType::configuration, text, displayName},
                             std::make_shared<OwnNodeImportCancellation>()));
}

std::string importFailure(const std::string& text, const std::string& displayName = {}) {
  try {
    importText(text, displayName);
  } catch (const OwnNodeImportException& e) {
    return e.message();
  }
  return "(imported)";
}

ManifestProtocolVariant trojan(std::string server = "tr.example.com", std::string password = "pw") {
  ManifestProtocolVariant v;
  v.type = "trojan";
  v.server = std::move(server);
  v.port = 443;
  v.password = std::move(password);
  v.security = "tls";
  v.serverName = v.server;
  v.sceneEligible = false;
  return v;
}

TEST(OwnNodeIdentity, IdsMatchTheSeparatelyComputedOnes) {
  const auto cases = base::parseJson(
      readText(std::string(TOVIRA_SOURCE_DIR) + "/tests/client/nodes/import/own_node_ids.json"));
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    const std::string label = c["label"];
    SCOPED_TRACE(label);
    const auto nodes = OwnNodeImporter::_parseContent(c["input"].get<std::string>(), "");
    ASSERT_EQ(nodes.size(), 1u);
    const auto& node = nodes.front();
    ASSERT_EQ(node.protocols.size(), 1u);
    EXPECT_EQ(node.name, c["name"].get<std::string>());
    EXPECT_EQ(node.id, c["id"].get<std::string>());
    EXPECT_EQ(node.protocols.front().id, node.id);
    // On a mismatch, the two identity texts show which field differs.
    EXPECT_EQ(base::encodeJson(OwnNodeImporter::_variantToJson(
                  OwnNodeImporter::_variantWithId(node.protocols.front(), ""))),
              c["identity"].get<std::string>());
  }
}

TEST(OwnNodeIdentity, TheIdentityTextEscapesAsJsonRequires) {
  auto v = trojan();
  v.password = std::string("q\"b\\s\b\t\n\f\r\x01\x1f\x7f") + "\xC3\xA9\xF0\x9F\x98\x80/";
  v.pluginOptions = {{"z", "1"}, {"a", "2"}};
  v.reserved = {1, -2};
  const auto map = OwnNodeImporter::_variantToJson(v);
  ASSERT_EQ(map.size(), 39u);
  // The library's compact form is the reference: the node id hashes exactly that text.
  const std::string text = base::encodeJson(map);
  EXPECT_NE(text.find(R"("password":"q\"b\\s\b\t\n\f\r\u0001\u001f)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("pluginOpts":{"z":"1","a":"2"})"), std::string::npos) << text;
  const auto node = OwnNodeImporter::_nodeFromVariant(v, "x");
  EXPECT_EQ(node.id, "own:" + base::sha256Hex(text).substr(0, 20));
  // The name is not part of the identity; every other setting is.
  EXPECT_EQ(OwnNodeImporter::_nodeFromVariant(v, "other").id, node.id);
  auto changed = v;
  changed.udp = false;
  EXPECT_NE(OwnNodeImporter::_nodeFromVariant(changed, "x").id, node.id);
}

TEST(OwnNodeIdentity, NodesCarryTheirVariantsFieldsAndId) {
  auto v = trojan();
  v.uuid = "u";
  v.alterId = 3;
  v.flow = "f";
  v.network = "ws";
  v.realityPublicKey = "k";
  v.realityShortId = "ab";
  v.clientFingerprint = "firefox";
  v.realitySpiderX = "/x";
  const auto node = OwnNodeImporter::_nodeFromVariant(v, "n");
  EXPECT_TRUE(node.id.starts_with("own:"));
  EXPECT_EQ(node.id.size(), 24u);
  EXPECT_EQ(node.id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(node.protocols, std::vector{OwnNodeImporter::_variantWithId(v, node.id)});
  EXPECT_EQ(node.type, v.type);
  EXPECT_EQ(node.server, v.server);
  EXPECT_EQ(node.port, v.port);
  EXPECT_EQ(node.uuid, v.uuid);
  EXPECT_EQ(node.alterId, v.alterId);
  EXPECT_EQ(node.flow, v.flow);
  EXPECT_EQ(node.network, v.network);
  EXPECT_EQ(node.serverName, v.serverName);
  EXPECT_EQ(node.security, v.security);
  EXPECT_EQ(node.realityPublicKey, v.realityPublicKey);
  EXPECT_EQ(node.realityShortId, v.realityShortId);
  EXPECT_EQ(node.clientFingerprint, v.clientFingerprint);
  EXPECT_EQ(node.realitySpiderX, v.realitySpiderX);
  EXPECT_TRUE(node.logicalId.empty() && node.status.empty() && node.expiresAt.empty());
  EXPECT_EQ(node.monthlyTrafficLimitBytes, std::nullopt);
}

TEST(OwnNodeNames, AreTrimmedPrefixedOnceAndFallBackToTypeAndServer) {
  struct Case {
    std::string given;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  Tokyo \t", kOwn + "Tokyo"},
      {"", kOwn + "TROJAN tr.example.com"},
      {"   ", kOwn + "TROJAN tr.example.com"},
      {kOwn + "Tokyo", kOwn + "Tokyo"},
      {"Own " + kDot + "Tokyo", "Own " + kDot + "Tokyo"},
      {"Own Tokyo", kOwn + "Own Tokyo"},
      {"own " + kDot + " x", kOwn + "own " + kDot + " x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OwnNodeImporter::_nodeFromVariant(trojan(), c.given).name, c.expected) << c.given;
  auto v = trojan("host-a");
  v.type = "vless";
  EXPECT_EQ(OwnNodeImporter::_nodeFromVariant(v, "").name, kOwn + "VLESS host-a");

  EXPECT_EQ(OwnNodeImporter::_displaySourceName("  Mine ", " src "), "Mine");
  EXPECT_EQ(OwnNodeImporter::_displaySourceName("  ", " src \n"), "src");
}

TEST(OwnNodeNames, NullableVariantsNeedAServerAndAPositivePort) {
  EXPECT_FALSE(OwnNodeImporter::_nodeFromNullableVariant(std::nullopt, "x"));
  EXPECT_FALSE(OwnNodeImporter::_nodeFromNullableVariant(trojan(" "), "x"));
  auto v = trojan();
  v.port = 0;
  EXPECT_FALSE(OwnNodeImporter::_nodeFromNullableVariant(v, "x"));
  v.port = -1;
  EXPECT_FALSE(OwnNodeImporter::_nodeFromNullableVariant(v, "x"));
  v.port = 1;
  EXPECT_TRUE(OwnNodeImporter::_nodeFromNullableVariant(v, "x"));
}

TEST(OwnNodeDeduplication, DropsRepeatedSettingsAndNumbersRepeatedNames) {
  const auto node = [](const std::string& server, const std::string& name) {
    return OwnNodeImporter::_nodeFromVariant(trojan(server), name);
  };
  const auto kept = OwnNodeImporter::_deduplicateNodes({
      node("a.example", "Tokyo"),
      node("a.example", "Same settings, other name"),
      node("b.example", "TOKYO"),
      node("c.example", "Tokyo (2)"),
      node("d.example", "tokyo"),
      node("e.example", "Osaka"),
  });
  EXPECT_EQ(namesOf(kept),
            (std::vector<std::string>{kOwn + "Tokyo", kOwn + "TOKYO (2)", kOwn + "Tokyo (2) (2)",
                                      kOwn + "tokyo (3)", kOwn + "Osaka"}));
  // Renamed nodes keep their id and variant.
  EXPECT_EQ(kept[1].id, node("b.example", "").id);
  EXPECT_EQ(kept[1].protocols.front().id, kept[1].id);

  // Many nodes of one name are numbered in order, without trying every used counter each time.
  std::vector<ManifestNode> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back(node("h" + std::to_string(i) + ".example", "Same"));
  const auto numbered = OwnNodeImporter::_deduplicateNodes(many);
  ASSERT_EQ(numbered.size(), 3000u);
  EXPECT_EQ(numbered[0].name, kOwn + "Same");
  EXPECT_EQ(numbered[2999].name, kOwn + "Same (3000)");
}

// A long list as users bring it: the common kinds of link, links repeated with the same
// settings under other names, names that differ only in case (ASCII and not, with the
// special cases of lower-casing), and a few links the configuration cannot take.
std::string mixedLinkList() {
  const std::string names[] = {"Tokyo",
                               "TOKYO",
                               "tokyo",
                               "\xC3\x89t\xC3\xA9",
                               "\xC3\x89T\xC3\x89",
                               "\xC3\xA9t\xC3\xA9",
                               "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3 x",
                               "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82 x",
                               "\xC4\xB0stanbul",
                               "i\xCC\x87stanbul",
                               "IPLC \xC2\xB7 HK",
                               "iplc \xC2\xB7 hk",
                               "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 Osaka",
                               "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 OSAKA",
                               "Tokyo (2)",
                               "%C3%89T%C3%89 (2)"};
  std::string text;
  for (int i = 0; i < 640; ++i) {
    const std::string n = std::to_string(i % 500);
    const std::string host = "h" + n + ".Example.net";
    const std::string name = "#" + names[i % 16];
    switch (i % 6) {
    case 0:
      text += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host +
              ":443?security=reality&pbk=vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E"
              "&sid=6ba85179e30d4fc2&fp=chrome&flow=xtls-rprx-vision&sni=www.example.com&type=tcp" +
              name;
      break;
    case 1:
      text += "trojan://p%40ss-" + n + "@" + host + ":443?sni=" + host + "&alpn=h2,http/1.1" + name;
      break;
    case 2:
      text += "ss://" + base::base64Encode("chacha20-ietf-poly1305:pa?s~w>rd" + n) + "@" + host +
              ":8388" + name;
      break;
    case 3:
      text += "hysteria2://secret-" + n + "@" + host + ":8443?sni=" + host + name;
      break;
    case 4:
      text += "vmess://" +
              base::base64Encode(R"({"v":"2","add":")" + host +
                                 R"(","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
                                 R"("aid":"0","net":"ws","path":"/ray","tls":"tls","host":")" +
                                 host + R"(","ps":"ignored"})") +
              name;
      break;
    default:
      // A few of these lack their password or have a port of 0.
      if (i % 60 == 5)
        text += "trojan://@" + host + ":443" + name;
      else if (i % 60 == 11)
        text += "hysteria2://pw@" + host + ":0" + name;
      else
        text += "trojan://pw-" + n + "@" + host + name;
      break;
    }
    text += i % 7 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// What an import of that list gives, as one text: every node's id and name, then every reason
// a link was left out.
std::string importOutcome(const OwnNodeImportState& state) {
  std::string out;
  for (const auto& node : state.nodes)
    out += node.id + "\t" + node.protocols.front().id + "\t" + node.name + "\n";
  for (const auto& reason : state.leftOut) {
    // Links skipped with their line number are counted on their own.
    if (!reason.starts_with("line "))
      out += reason + "\n";
  }
  return out;
}

// Ids and names are what the user's choices and stored selections refer to: a faster import
// must give exactly the ones it gave before, byte for byte.
TEST(OwnNodeImport, ALongMixedListKeepsItsIdsAndNames) {
  const auto state = importText(mixedLinkList());
  ASSERT_EQ(state.nodes.size(), 618u);
  // 11 links without a password are left out by the node check, and the 11 links of port 0
  // with their line numbers.
  ASSERT_EQ(state.leftOut.size(), 22u);
  EXPECT_EQ(std::count_if(state.leftOut.begin(), state.leftOut.end(),
                          [](const std::string& reason) {
                            return reason.starts_with("line ") &&
                                   reason.ends_with(": the hysteria2 link lacks a part it needs "
                                                    "or is malformed");
                          }),
            11);
  const std::vector<std::string> first = {
      kOwn + "Tokyo",
      kOwn + "TOKYO (2)",
      kOwn + "tokyo (3)",
      kOwn + "\xC3\x89t\xC3\xA9",
      kOwn + "\xC3\x89T\xC3\x89 (2)",
      kOwn + "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3 x",
      kOwn + "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82 x (2)",
      kOwn + "\xC4\xB0stanbul",
      kOwn + "i\xCC\x87stanbul (2)",
      kOwn + "IPLC \xC2\xB7 HK"};
  const auto names = namesOf(state.nodes);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 10), first);
  EXPECT_EQ(state.nodes[0].id, "own:d8d313924dd32bc951d0");
  EXPECT_EQ(state.nodes[5].id, "own:9f7b56ee4a1e8b761b90");
  // The whole outcome: every id and name in order, and every reason a link was left out.
  EXPECT_EQ(base::sha256Hex(importOutcome(state)),
            "44cbc579079cb0d54583207bc4c02cb2c461b7f8eb267de41cc4ef7159308ced");
}

TEST(OwnNodeRecognition, PreparesTheTextAndTriesTheFormatsInOrder) {
  const std::string links = "trojan://pw@a.example:443#A\r\n\r\n# note\n; note\nnot a link\n"
                            "trojan://pw@b.example:443#B";
  const std::vector<std::string> ab = {kOwn + "A", kOwn + "B"};
  EXPECT_EQ(namesOf(OwnNodeImporter::_parseContent(links, "")), ab);
  EXPECT_EQ(namesOf(OwnNodeImporter::_parseContent("\xEF\xBB\xBF  " + links + "\n", "")), ab);
  EXPECT_EQ(namesOf(OwnNodeImporter::_parseContent(base::base64Encode(links), "")), ab);
  EXPECT_EQ(namesOf(OwnNodeImporter::_parseContent(
                base::base64UrlEncode(base::base64Encode(links), false), "")),
            ab);
  EXPECT_TRUE(OwnNodeImporter::_parseContent(" \n\xEF\xBB\xBF\t", "").empty());
  EXPECT_TRUE(OwnNodeImporter::_parseContent("hello world", "").empty());

  // A WireGuard text without a private key fails even though it also holds a link.
  try {
    OwnNodeImporter::_parseContent("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\n" + links, "");
    ADD_FAILURE() << "read an incomplete WireGuard text";
  } catch (const OwnNodeImportException& e) {
    EXPECT_EQ(e.message(), "WireGuard configuration needs Interface PrivateKey, Address, and Peer");
  }
}

TEST(OwnNodeRecognition, TextsAreReadUpToFourMillionCharacters) {
  const std::string link = "trojan://pw@a.example:443#A\n#";
  std::string text = link + std::string(kOwnNodeMaxTextUnits - link.size(), 'x');
  EXPECT_EQ(OwnNodeImporter::_parseContent(text, "").size(), 1u);
  // Characters, not bytes: a two-byte character counts once.
  std::string wide = link + std::string(kOwnNodeMaxTextUnits - link.size() - 1, 'x') + "\xC3\xA9";
  EXPECT_EQ(OwnNodeImporter::_parseContent(wide, "").size(), 1u);
  text += "x";
  try {
    OwnNodeImporter::_parseContent(text, "");
    ADD_FAILURE() << "read a text past the limit";
  } catch (const OwnNodeImportException& e) {
    EXPECT_EQ(e.message(), "Configuration is larger than 4 MB");
  }
}

TEST(OwnNodeImport, ReturnsUniqueNamedNodesInInputOrder) {
  const auto state = importText("  trojan://pw@b.example:443#Same\ntrojan://pw@a.example:443#Same\n"
                                "trojan://pw@b.example:443#Again  ",
                                "  My list ");
  EXPECT_EQ(state.sourceType, OwnNodeImportSourceType::configuration);
  EXPECT_EQ(state.source, "trojan://pw@b.example:443#Same\ntrojan://pw@a.example:443#Same\n"
                          "trojan://pw@b.example:443#Again");
  EXPECT_EQ(state.name, "My list");
  ASSERT_TRUE(state.updatedAt);
  EXPECT_FALSE(state.updatedAt->isUtc());
  EXPECT_EQ(namesOf(state.nodes), (std::vector<std::string>{kOwn + "Same", kOwn + "Same (2)"}));
  EXPECT_FALSE(state.canRefresh());
  EXPECT_TRUE(state.leftOut.empty());
}

TEST(OwnNodeImport, FailuresCarryAMessageForTheUser) {
  EXPECT_EQ(importFailure(" \n "), "Import source is empty");
  EXPECT_EQ(importFailure("just words"),
            "No supported WireGuard, V2Ray, or Shadowsocks nodes were found");

  OwnNodeImporter importer(std::make_shared<base::HttpClient>());
  auto cancelled = std::make_shared<OwnNodeImportCancellation>();
  cancelled->cancel();
  EXPECT_THROW(
      runUntilComplete(importer.importRequest(
          {OwnNodeImportSourceType::configuration, "trojan://pw@a.example:443", ""}, cancelled)),
      OwnNodeImportCancelled);
}

// A node the configuration could not take would otherwise stop every connection (a node
// without its credentials) or be refused by the core: it is left out at import, with a reason.
TEST(OwnNodeImport, NodesTheConfigurationCannotTakeAreLeftOutWithAReason) {
  const std::string good =
      R"({"name":"Good","type":"trojan","server":"good.example","port":443,"password":"pw"})";
  const std::vector<std::string> bad = {
      R"({"name":"NoPassword","type":"trojan","server":"t.example","port":443})",
      R"({"name":"BigPort","type":"trojan","server":"t.example","port":70000,"password":"p"})",
      R"({"name":"NoPort","type":"trojan","server":"t.example","password":"p"})",
      R"({"name":"NoServer","type":"trojan","port":443,"password":"p"})",
      R"({"name":"NoUuid","type":"vless","server":"v.example","port":443})",
      R"({"name":"NoKeys","type":"wireguard","server":"w.example","port":51820})",
      R"({"name":"Cipher","type":"ss","server":"s.example","port":8388,"cipher":"rc5",)"
      R"("password":"p"})",
      // REALITY without "tls": true; the core takes REALITY only over TLS.
      R"({"name":"Reality","type":"vless","server":"r.example","port":443,"uuid":"u",)"
      R"("reality-opts":{"public-key":"vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E"}})",
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry);
    const auto state = importText("[" + good + "," + entry + "]");
    EXPECT_EQ(namesOf(state.nodes), std::vector<std::string>{kOwn + "Good"});
    ASSERT_EQ(state.leftOut.size(), 1u);
    EXPECT_FALSE(state.leftOut.front().empty());
    EXPECT_EQ(state.leftOut.front().find('\n'), std::string::npos);
    // Alone, the import fails and says why.
    const auto failure = importFailure(entry);
    EXPECT_TRUE(
        failure.starts_with("No supported WireGuard, V2Ray, or Shadowsocks nodes were found ("))
        << failure;
  }
}

// One bad line never costs the others: a link that cannot be read is skipped with its line
// number and reason, and a "%" that starts no escape in a name is kept as written.
TEST(OwnNodeImport, EachLineStandsAloneAndABadOneIsSkippedWithItsNumber) {
  const std::string text = "trojan://pw@a.example.com:443#A\r\n"
                           "trojan://p%zzw@b.example.com:443#B\n"
                           "\n"
                           "trojan://pw@c.example.com:443#HK 100% unlimited\n"
                           "vless://x@noport.example.com#D\n"
                           "not a link at all\n"
                           "trojan://pw@e.example.com:443?sni=%E0#E";
  const auto state = importText(text);
  EXPECT_EQ(namesOf(state.nodes),
            (std::vector<std::string>{kOwn + "A", kOwn + "HK 100% unlimited"}));
  EXPECT_EQ(state.leftOut, (std::vector<std::string>{
                               "line 2: Malformed percent escape in a link",
                               "line 5: the vless link lacks a part it needs or is malformed",
                               "line 7: A percent escape in a link does not decode to UTF-8"}));
  // The same inside a Base64 subscription; alone, a bad line fails the import and says why.
  EXPECT_EQ(importText(base::base64Encode(text)).leftOut, state.leftOut);
  EXPECT_EQ(importFailure("trojan://p%zzw@b.example.com:443#B"),
            "No supported WireGuard, V2Ray, or Shadowsocks nodes were found (line 1: Malformed "
            "percent escape in a link)");
}

// Text that is not UTF-8 (a file in another encoding, a damaged paste) costs only what holds
// those bytes: a line of links is skipped with its number, a node of a file is left out with its
// reason, a document that cannot be read says on which line; the good nodes are kept, and the
// import can be stored as text.
TEST(OwnNodeImport, BytesThatAreNotUtf8CostOnlyTheLineOrNodeThatHoldsThem) {
  const std::string kept = "the configuration's bytes that are not UTF-8 are saved as \xEF\xBF\xBD";
  const std::string links = "trojan://pw@a.example.com:443#A\n"
                            "trojan://pw@b.example.com:443#B\xFF\n"
                            "trojan://pw@c\xC3.example.com:443#C\n"
                            "trojan://pw@d.example.com:443?sni=d\xE0.example#D\n"
                            "# caf\xE9\n"
                            "trojan://pw@e.example.com:443#E";
  const auto state = importText(links);
  EXPECT_EQ(namesOf(state.nodes), (std::vector<std::string>{kOwn + "A", kOwn + "E"}));
  EXPECT_EQ(state.leftOut,
            (std::vector<std::string>{"line 2: the line holds bytes that are not UTF-8",
                                      "line 3: the line holds bytes that are not UTF-8",
                                      "line 4: the line holds bytes that are not UTF-8", kept}));
  EXPECT_TRUE(base::isValidUtf8(state.source));
  EXPECT_TRUE(base::isValidUtf8(state.name));
  EXPECT_EQ(OwnNodeImportState::fromJson(base::parseJson(base::encodeJson(state.toJson())))->nodes,
            state.nodes);

  // A name of a file's entry: the node is left out, its name shown with the bytes escaped.
  const std::string yaml = "proxies:\n"
                           "  - {name: Good, type: trojan, server: g.example, port: 443, "
                           "password: pw}\n"
                           "  - {name: \"Bad\xFF\", type: trojan, server: b.example, port: 443, "
                           "password: pw}\n";
  const auto file = importText(yaml);
  EXPECT_EQ(namesOf(file.nodes), std::vector<std::string>{kOwn + "Good"});
  EXPECT_EQ(
      file.leftOut,
      (std::vector<std::string>{
          "node " + kOwn + "Bad\\xFF is left out: its name holds bytes that are not UTF-8", kept}));

  // JSON is UTF-8 or not JSON at all: the document fails, naming the line.
  EXPECT_EQ(importFailure(R"([{"name":"Bad)"
                          "\xFF"
                          R"(","type":"trojan","server":"b.example","port":443,"password":"p"}])"),
            "No supported WireGuard, V2Ray, or Shadowsocks nodes were found (line 1: the line "
            "holds bytes that are not UTF-8)");
  // The import's own name is every node's name: it must be text.
  EXPECT_EQ(importFailure("trojan://pw@a.example.com:443", "caf\xE9"),
            "The import's name is not valid UTF-8");
}

} // namespace
} // namespace tovira
