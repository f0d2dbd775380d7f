// The own-node format readers over a corpus of realistic inputs (tests/data/own_nodes/), and a
// table of hostile inputs that must be refused or neutralised.

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/errors.h"
#include "nodes/import/own_node_importer.h"

namespace tovira {
namespace {

using Importer = OwnNodeImporter;

// The trailing slash matters, because corpusFile appends the file name directly. The build
// supplies the source directory, so the tests find their data from any working directory.
const std::string kCorpus = std::string(TOVIRA_SOURCE_DIR) + "/tests/data/own_nodes/";

// These values are compared with what is read from the corpus files as well as being pasted into
// links and documents here, so a change to one of them needs the same change in the corpus.
const std::string kUuid1 = "1f18a039-1b86-4558-88bf-b513bdcbe638";
const std::string kUuid2 = "69a6b422-8e24-4c22-b3b0-c4568705c93c";
// The WireGuard keys are standard padded Base64. This one has a "+" as its second character, which
// the link test below relies on to show that a raw plus survives in a query.
const std::string kKey1 = "J+ACLP857id5ar0kZ17X2trdB5mANTe+RIpspEULBCM=";
const std::string kKey2 = "pFIvnwWEVrwWgUjrtsQFkuuJWJeBNj0uR5va0nM68jA=";
const std::string kKey3 = "KOqTkf0do4f1Ml708MD+XR8LgAqb0yFYX2Pv9ngUMPE=";
const std::string kKey4 = "3kHJug5ihSPBRpSWdHSuTortxDGKtGD/nFuwdEP6i3o=";
// Unlike the WireGuard keys, this one uses the URL-safe alphabet, with "-" for "+" and no "="
// padding.
const std::string kRealityKey = "DtrCMZUh6vmwDYMQ7S9gvt-BHDf51lIvytk3dxpQJcc";
const std::string kPin = "a3f5c2e1b4d6978812ab34cd56ef7890a3f5c2e1b4d6978812ab34cd56ef7890";

// Returns the bytes as stored: binary mode keeps the carriage returns that the WireGuard test
// needs. A missing file records a failure and gives an empty text, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string corpusFile(const std::string& name) {
  std::ifstream in(kCorpus + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Checks that the node carries exactly one protocol and returns a reference into it. The node must
// outlive that reference, so callers keep their nodes in named variables.
const ManifestProtocolVariant& only(const ManifestNode& node) {
  EXPECT_EQ(node.protocols.size(), 1u) << node.name;
  return node.protocols.front();
}

// Keeps the order of the nodes, so one comparison with a list checks count, order and names
// together.
std::vector<std::string> names(const std::vector<ManifestNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes)
    out.push_back(node.name);
  return out;
}

// The share links of the corpus, one node per readable line, in order.
std::vector<ManifestNode> readShareLinks(const std::string& text) {
  std::vector<ManifestNode> nodes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string trimmed = base::trimText(line);
    // The empty test comes first because front() must not be called on an empty string.
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';')
      continue;
    // A link that gives no node leaves no gap, so positions in the result count readable links and
    // not lines. An exception is not caught here: a malformed escape in a corpus line would fail
    // the calling test.
    if (auto node = Importer::_parseShareUri(trimmed, ""))
      nodes.push_back(std::move(*node));
  }
  return nodes;
}

// ---- value readers ----

TEST(OwnNodeValues, IntegersFromNumbersAndTexts) {
  // Numbers and texts follow different rules. A number is cut towards zero (-2.5 gives -2, not -3)
  // and one beyond the range is clamped, so the largest unsigned value does not wrap round to -1.
  // A text must be a plain decimal integer with an optional sign and outer spaces; anything else,
  // including one too large for 64 bits, gives 0. A boolean is no number either, so true gives 0
  // and not 1.
  const std::pair<Json, std::int64_t> cases[] = {
      {Json(443), 443},
      {Json(" 443 "), 443},
      {Json("+8"), 8},
      {Json("-3"), -3},
      {Json(443.9), 443},
      {Json(-2.5), -2},
      {Json(1e300), std::numeric_limits<std::int64_t>::max()},
      {Json(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {Json("1e3"), 0},
      {Json("0x1F"), 0},
      {Json("99999999999999999999"), 0},
      {Json(true), 0},
      {Json(nullptr), 0},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(Importer::_asInt(value), expected) << value.dump();
}

TEST(OwnNodeValues, RealsWithoutAnIntegerValueEndTheImport) {
  // 1e300 above has a nearest limit to clamp to. These are refused by an exception, infinities
  // included, so that no made-up number stands in for them.
  for (double real :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(Importer::_asInt(Json(real)), OwnNodeImportException);
  }
}

TEST(OwnNodeValues, BooleansFromWordsWithFallback) {
  // Words are matched without regard to case or outer spaces. The second argument is the fallback
  // for a value that says neither yes nor no.
  EXPECT_TRUE(Importer::_asBool(Json(" YES ")));
  EXPECT_TRUE(Importer::_asBool(Json(1)));
  // A recognised "No" wins over the fallback; the unknown word and the null below take it.
  EXPECT_FALSE(Importer::_asBool(Json("No"), true));
  EXPECT_TRUE(Importer::_asBool(Json("maybe"), true));
  EXPECT_TRUE(Importer::_asBool(Json(nullptr), true));
  // A number is not true merely for being other than zero.
  EXPECT_FALSE(Importer::_asBool(Json(2)));
}

TEST(OwnNodeValues, SplitEndpointsAndBase64) {
  // The ideographic space U+3000 is trimmed like an ordinary one, and the empty item between the
  // two commas is dropped.
  EXPECT_EQ(Importer::_splitValues(" h2, http/1.1 ,,\u3000h3 "),
            (std::vector<std::string>{"h2", "http/1.1", "h3"}));
  // An unreadable integer keeps its place as 0 instead of being dropped, so the 3 stays the third
  // value. That matters for lists whose positions have a meaning, such as the reserved bytes of
  // WireGuard.
  EXPECT_EQ(Importer::_intValues(Json("1, x ,3")), (std::vector<std::int64_t>{1, 0, 3}));
  // A number in a list becomes its text, while a blank item is left out.
  EXPECT_EQ(Importer::_stringValues(Json::array({" a ", "", 5})),
            (std::vector<std::string>{"a", "5"}));
  EXPECT_EQ(Importer::_stripCidr(" 10.0.0.2/32 "), "10.0.0.2");

  // nullopt means that no host and port could be told apart, while a port that is no number gives
  // 0 and keeps the host. Without brackets the last colon separates the port, so "2001:db8::1:443"
  // is host 2001:db8::1 and port 443. An empty host is accepted in brackets but not in ":443".
  const std::pair<std::string, std::optional<OwnNodeEndpoint>> endpoints[] = {
      {"[2001:db8::1]:51820", OwnNodeEndpoint{"2001:db8::1", 51820}},
      {"host.example.com:x", OwnNodeEndpoint{"host.example.com", 0}},
      {"2001:db8::1:443", OwnNodeEndpoint{"2001:db8::1", 443}},
      {"[2001:db8::1]", std::nullopt},
      {"[]:1", OwnNodeEndpoint{"", 1}},
      {":443", std::nullopt},
      {"host", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [text, expected] : endpoints)
    EXPECT_EQ(Importer::_parseEndpoint(text), expected) << text;

  // This and the next line encode the same bytes, first in the standard alphabet with padding,
  // then in the URL-safe one without. The text is chosen so that its encoding holds both
  // characters that differ: "/" against "_" and "+" against "-".
  EXPECT_EQ(Importer::_decodeBase64("YWVzLTI1Ni1nY206cGE/YWE+Pw=="), "aes-256-gcm:pa?aa>?");
  EXPECT_EQ(Importer::_decodeBase64("YWVzLTI1Ni1nY206cGE_YWE-Pw"), "aes-256-gcm:pa?aa>?");
  // White space is removed inside the text as well as around it: the eight characters left,
  // YWVzLTI1, give six bytes.
  EXPECT_EQ(Importer::_decodeBase64(" YWVz\nLTI1 "), "aes-25");
  EXPECT_EQ(Importer::_decodeBase64("/w=="), std::nullopt); // not UTF-8
  // A single character carries six bits, which is less than one byte. The empty text below also
  // counts as undecodable and does not give an empty string.
  EXPECT_EQ(Importer::_decodeBase64("a"), std::nullopt);
  EXPECT_EQ(Importer::_decodeBase64(""), std::nullopt);
  // Header names are matched without regard to case, and the value is trimmed.
  EXPECT_EQ(Importer::_headerValue(Json{{"HoSt", " cdn.example.com "}}), "cdn.example.com");
}

TEST(OwnNodeValues, PercentDecodingIsStrict) {
  // This is not form decoding: a raw "+" stays a plus and does not become a space. Passwords and
  // Base64 keys in links depend on it.
  EXPECT_EQ(Importer::_percentDecode("a%2Bb+c%F0%9F%9A%80"), "a+b+c\U0001F680");
  // The first three lack two hexadecimal digits after the "%". The last two are well-formed
  // escapes whose bytes are not UTF-8: 0xFF never occurs in it, and 0xC3 needs a continuation byte
  // where "(" follows.
  for (const char* bad : {"%", "%4", "%zz", "%ff", "%C3%28"})
    EXPECT_THROW(Importer::_percentDecode(bad), base::FormatError) << bad;
}

// ---- share links ----

TEST(OwnNodeShareLinks, CorpusLinksGiveTheirFields) {
  const auto nodes = readShareLinks(corpusFile("share_links.txt"));
  EXPECT_EQ(
      names(nodes),
      (std::vector<std::string>{
          "Own · 🇯🇵 Tokyo VMess", "Own · VMESS 198.51.100.9", "Own · 東京 REALITY",
          "Own · VLESS WS 100%", "Own · SS standard Base64", "Own · SS obfs", "Own · Legacy SS",
          "Own · SS 2022 ✓", "Own · ignored", "Own · Trojan ✈️", "Own · IPv6 Trojan",
          "Own · Hy2", "Own · HYSTERIA2 hy2b.example.com", "Own · WG link", "Own · wg short"}));
  // EXPECT_EQ does not stop the test, so this return keeps the checks below from indexing past the
  // end. The configuration file tests have the same guard.
  if (nodes.size() != 15)
    return;

  const auto& vmess = only(nodes[0]);
  EXPECT_EQ(vmess.type, "vmess");
  EXPECT_EQ(vmess.server, "vm.example.com");
  EXPECT_EQ(vmess.port, 443);
  EXPECT_EQ(vmess.uuid, kUuid1);
  EXPECT_EQ(vmess.network, "ws");
  EXPECT_EQ(vmess.security, "tls");
  EXPECT_TRUE(vmess.tls);
  EXPECT_EQ(vmess.serverName, "vm.example.com");
  EXPECT_EQ(vmess.transportPath, "/ray");
  EXPECT_EQ(vmess.transportHost, "cdn.example.com");
  EXPECT_FALSE(vmess.sceneEligible);
  EXPECT_FALSE(only(nodes[1]).tls);
  EXPECT_EQ(only(nodes[1]).port, 8080);

  const auto& reality = only(nodes[2]);
  // The brackets that a link needs around an IPv6 address are not part of the stored server.
  EXPECT_EQ(reality.server, "2001:db8::10");
  EXPECT_EQ(reality.port, 8443);
  EXPECT_EQ(reality.uuid, kUuid2);
  EXPECT_EQ(reality.security, "reality");
  EXPECT_TRUE(reality.tls);
  // Of the links checked for it here, only the REALITY one is scene eligible; VMess and VLESS over
  // WebSocket are not.
  EXPECT_TRUE(reality.sceneEligible);
  EXPECT_EQ(reality.flow, "xtls-rprx-vision");
  EXPECT_EQ(reality.clientFingerprint, "firefox");
  EXPECT_EQ(reality.realityPublicKey, kRealityKey);
  EXPECT_EQ(reality.realityShortId, "6ba85179e30d4fc2");

  const auto& vlessWs = only(nodes[3]);
  EXPECT_EQ(vlessWs.serverName, "vless.example.com"); // SNI in capitals counts for vless
  EXPECT_EQ(vlessWs.transportPath, "/ws?ed=2048");
  EXPECT_FALSE(vlessWs.sceneEligible);

  EXPECT_EQ(only(nodes[4]).cipher, "aes-256-gcm");
  EXPECT_EQ(only(nodes[4]).password, "pa?aa>?");
  EXPECT_EQ(only(nodes[5]).plugin, "obfs-local");
  // A link keeps the plugin's own option names, obfs and obfs-host. The Clash entry further down
  // gives mode and host for the same kind of plugin, and both spellings have to pass
  // _importProblem.
  EXPECT_EQ(only(nodes[5]).pluginOptions,
            (TextMap{{"obfs", "http"}, {"obfs-host", "www.example.com"}}));
  EXPECT_EQ(only(nodes[6]).server, "192.0.2.10");
  // Cipher and password are split at the first colon only, so a password may hold colons itself.
  EXPECT_EQ(only(nodes[6]).password, "pa:ss");
  EXPECT_EQ(only(nodes[7]).server, "2001:db8::11");
  EXPECT_EQ(only(nodes[7]).password, "vAnwLClsSmvf6VZUS3jFja==");

  const auto& ssr = only(nodes[8]);
  EXPECT_EQ(ssr.type, "ssr");
  EXPECT_EQ(ssr.server, "ssr.example.com");
  EXPECT_EQ(ssr.port, 8391);
  EXPECT_EQ(ssr.protocol, "auth_aes128_md5");
  EXPECT_EQ(ssr.cipher, "aes-256-cfb");
  EXPECT_EQ(ssr.obfs, "tls1.2_ticket_auth");
  EXPECT_EQ(ssr.password, "ssr-secret");
  EXPECT_EQ(ssr.obfsParam, "cdn.example.com");
  EXPECT_EQ(ssr.protocolParam, "32:abc");

  const auto& trojan = only(nodes[9]);
  // Trojan has no user name: everything in the link's user part is the password, and neither "@"
  // nor ":" cuts it short. The Hysteria2 password "user:pass" below is likewise kept whole.
  EXPECT_EQ(trojan.password, "p@ss:word");
  EXPECT_EQ(trojan.network, "ws");
  EXPECT_EQ(trojan.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  const auto& trojanV6 = only(nodes[10]);
  EXPECT_EQ(trojanV6.server, "2001:db8::20");
  EXPECT_EQ(trojanV6.port, 443);
  EXPECT_EQ(trojanV6.serverName, "2001:db8::20");
  EXPECT_TRUE(trojanV6.skipCertVerify);
  EXPECT_EQ(trojanV6.network, "tcp");

  EXPECT_EQ(only(nodes[11]).certificateSHA256, kPin);
  EXPECT_TRUE(only(nodes[11]).skipCertVerify);
  EXPECT_EQ(only(nodes[12]).type, "hysteria2");
  EXPECT_EQ(only(nodes[12]).password, "user:pass");
  EXPECT_EQ(only(nodes[12]).port, 443);

  const auto& wg = only(nodes[13]);
  EXPECT_EQ(wg.privateKey, kKey1);
  EXPECT_EQ(wg.publicKey, kKey2);
  EXPECT_EQ(wg.addresses, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
  EXPECT_EQ(wg.mtu, 1280);
  EXPECT_EQ(wg.reserved, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(wg.dns, (std::vector<std::string>{"1.1.1.1"}));
  EXPECT_EQ(only(nodes[14]).type, "wireguard");
  EXPECT_EQ(only(nodes[14]).server, "2001:db8::30");
  EXPECT_EQ(only(nodes[14]).port, 51821);
  EXPECT_EQ(only(nodes[14]).privateKey, kKey3);
  // A link without reserved bytes leaves the list empty and does not fill it with zeros.
  EXPECT_TRUE(only(nodes[14]).reserved.empty());
}

// obfs-local, the usual plugin of Shadowsocks links, runs as the core's obfs plugin.
TEST(OwnNodeShareLinks, CorpusNodesPassTheGate) {
  for (const auto& node : readShareLinks(corpusFile("share_links.txt"))) {
    // _importProblem returns the reason for refusing a node, and nullopt when the node may pass.
    // The hostile input tests use the same check the other way round.
    const auto problem = Importer::_importProblem(node);
    EXPECT_FALSE(problem) << node.name << ": " << problem.value_or("");
  }
}

TEST(OwnNodeShareLinks, LinkRules) {
  // The check gets the optional itself, so a case can expect that there is no node at all.
  struct Case {
    std::string line;
    std::function<void(const std::optional<ManifestNode>&)> check;
  };
  // Stands for a link that is turned down quietly: nullopt comes back and nothing is thrown.
  const auto none = [](const std::optional<ManifestNode>& node) { EXPECT_FALSE(node); };
  // The defaults differ by protocol. VLESS without a port gives no node, Trojan without one still
  // does, and WireGuard falls back to 51820. A capital SNI key is ignored for Trojan, whose server
  // name then falls back to the host, although it counts for VLESS. Port 0 is refused even when
  // written out.
  const Case cases[] = {
      {"vless://" + kUuid1 + "@a.example.com?security=tls", none}, // no port
      {"trojan://pw@a.example.com?SNI=x",
       [](const auto& node) { EXPECT_EQ(only(*node).serverName, "a.example.com"); }},
      {"vless://" + kUuid1 + "@a.example.com:1",
       [](const auto& node) {
         // VLESS does not borrow the host as its server name and has no TLS unless the link asks
         // for it, whereas Trojan does fall back to the host.
         EXPECT_EQ(only(*node).serverName, "");
         EXPECT_FALSE(only(*node).tls);
       }},
      {"ss://" + std::string("YWVzLTEyOC1nY206cHc") + "@a.example.com:1/?plugin=v2ray-plugin",
       [](const auto& node) {
         EXPECT_EQ(only(*node).plugin, "v2ray-plugin");
         EXPECT_TRUE(only(*node).pluginOptions.empty());
       }},
      {"ss://aes-128-gcm:p%40w@a.example.com:1",
       [](const auto& node) { EXPECT_EQ(only(*node).password, "p@w"); }},
      {"wireguard://" + kKey1 + "@a.example.com?publickey=" + kKey2, none}, // no address
      {"WG://k@a.example.com?publickey=p&address=10.0.0.1/32",
       [](const auto& node) { EXPECT_EQ(only(*node).port, 51820); }},
      {"hy2://pw@a.example.com:0", none},
      {"trojan://pw@a example.com:1", none},
      {"socks5://a.example.com:1", none},
      {"vmess://not-base64", none},
      {"vmess://" + std::string("WzFd"), none}, // a JSON list, not an object
  };
  for (const auto& c : cases) {
    // The checks print no link of their own, so the trace is what tells which case failed.
    SCOPED_TRACE(c.line);
    c.check(Importer::_parseShareUri(c.line, ""));
  }
}

// A name is only shown: a "%" that starts no escape stays as written. A malformed escape in a
// value the node needs throws, and the importer skips that line.
TEST(OwnNodeShareLinks, BlankNamesFallBackAndMalformedEscapesInValuesThrow) {
  // The name is decoded before it is judged: "%20" becomes a blank, which counts as no name, and
  // the name passed as the second argument is used.
  const auto named = Importer::_parseShareUri("trojan://pw@a.example.com:1#%20", "Mine");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Own · Mine");
  const auto percent =
      Importer::_parseShareUri("trojan://pw@a.example.com:1#HK%20100% unlimited", "");
  ASSERT_TRUE(percent);
  // Decoding a name is all or nothing. The lone "%" before the space leaves the whole name as
  // written, so even the valid "%20" is not turned into a space.
  EXPECT_EQ(percent->name, "Own · HK%20100% unlimited");
  // Both escapes have proper hexadecimal digits but do not form UTF-8: %ff is never valid, and %E0
  // opens a sequence that is not finished. They fail just as a broken escape would.
  EXPECT_THROW(Importer::_parseShareUri("vless://%ff@a.example.com:1", ""), base::FormatError);
  EXPECT_THROW(Importer::_parseShareUri("trojan://pw@a.example.com:1?sni=%E0", ""),
               base::FormatError);
}

// ---- configuration files ----

TEST(OwnNodeConfigFiles, ClashYamlEntries) {
  const auto nodes = Importer::_parseYaml(base::trimText(corpusFile("clash.yaml")), "");
  EXPECT_EQ(names(nodes),
            (std::vector<std::string>{"Own · 🇭🇰 Hong Kong 01", "Own · 日本 Trojan",
                                      "Own · vmess ws", "Own · reality 100%", "Own · hy2",
                                      "Own · ssr", "Own · wg", "Own · obfs ss"}));
  if (nodes.size() != 8)
    return;
  EXPECT_EQ(only(nodes[0]).port, 443); // port: "443"
  EXPECT_EQ(only(nodes[0]).password, "123456");
  EXPECT_TRUE(only(nodes[0]).udp);
  // Going through a number would turn 0123 into 123, and 1.50 in the entries below into 1.5.
  // Passwords must therefore come from the text of the YAML scalar.
  EXPECT_EQ(only(nodes[1]).password, "0123"); // digits as written
  EXPECT_EQ(only(nodes[1]).network, "tcp");   // not the entry's type
  EXPECT_FALSE(only(nodes[1]).udp);
  EXPECT_EQ(only(nodes[2]).server, "2001:db8::40");
  EXPECT_EQ(only(nodes[2]).security, "tls");
  EXPECT_EQ(only(nodes[2]).transportPath, "/ws");
  EXPECT_EQ(only(nodes[2]).transportHost, "cdn.example.com");
  EXPECT_FALSE(only(nodes[2]).udp);
  EXPECT_TRUE(only(nodes[3]).sceneEligible);
  EXPECT_EQ(only(nodes[3]).realityPublicKey, kRealityKey);
  EXPECT_EQ(only(nodes[3]).realityShortId, "6ba85179");
  EXPECT_EQ(only(nodes[3]).clientFingerprint, "chrome");
  EXPECT_EQ(only(nodes[4]).password, "1.50");
  EXPECT_EQ(only(nodes[5]).password, "1.50");
  // Clash writes the IPv6 address under its own key: both are kept.
  EXPECT_EQ(only(nodes[6]).addresses, (std::vector<std::string>{"172.16.0.2", "fd01::2"}));
  EXPECT_EQ(only(nodes[6]).reserved, (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(only(nodes[7]).pluginOptions, (TextMap{{"mode", "tls"}, {"host", "www.example.com"}}));
  for (const auto& node : nodes)
    EXPECT_FALSE(Importer::_importProblem(node)) << node.name;
}

TEST(OwnNodeConfigFiles, V2RayOutbounds) {
  const auto nodes = Importer::_parseJson(base::trimText(corpusFile("v2ray.json")), "");
  // An outbound is named by its tag, or else by protocol in capitals and server, as in "TROJAN
  // tj.example.com".
  EXPECT_EQ(names(nodes),
            (std::vector<std::string>{"Own · proxy", "Own · VMess 🚀", "Own · SS 2001:db8::60",
                                      "Own · TROJAN tj.example.com"}));
  if (nodes.size() != 4)
    return;
  EXPECT_TRUE(only(nodes[0]).sceneEligible);
  EXPECT_TRUE(only(nodes[0]).tls);
  EXPECT_EQ(only(nodes[0]).clientFingerprint, "safari");
  EXPECT_EQ(only(nodes[0]).flow, "xtls-rprx-vision");
  EXPECT_EQ(only(nodes[1]).port, 443);
  EXPECT_EQ(only(nodes[1]).alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(only(nodes[1]).transportHost, "cdn.example.com");
  EXPECT_EQ(only(nodes[2]).password, "pa ss");
  EXPECT_EQ(only(nodes[3]).network, "grpc");
  EXPECT_EQ(only(nodes[3]).grpcServiceName, "tunnel");
  for (const auto& node : nodes)
    EXPECT_FALSE(Importer::_importProblem(node)) << node.name;
}

TEST(OwnNodeConfigFiles, JsonEntryList) {
  const auto nodes = Importer::_parseJson(base::trimText(corpusFile("entries.json")), "");
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"Own · entry ss", "Own · entry trojan",
                                                    "Own · entry hy2", "Own · entry wg"}));
  if (nodes.size() != 4)
    return;
  EXPECT_EQ(only(nodes[0]).cipher, "aes-128-gcm");
  EXPECT_EQ(only(nodes[1]).port, 443);
  EXPECT_EQ(only(nodes[2]).type, "hysteria2");
  EXPECT_EQ(only(nodes[2]).certificateSHA256, kPin);
  EXPECT_EQ(only(nodes[3]).addresses, (std::vector<std::string>{"10.1.0.2/32"}));
  EXPECT_EQ(only(nodes[3]).dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  for (const auto& node : nodes)
    EXPECT_FALSE(Importer::_importProblem(node)) << node.name;
}

TEST(OwnNodeConfigFiles, WireGuardIniWithWindowsLineEnds) {
  const std::string text = base::trimText(corpusFile("wireguard.conf"));
  const auto nodes = Importer::_parseWireGuard(text, "");
  // The numbers jump from 1 to 3: when nothing is read for the second, its number is not given to
  // the next node.
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"Own · WireGuard 1", "Own · WireGuard 3"}));
  if (nodes.size() != 2)
    return;
  EXPECT_EQ(only(nodes[0]).server, "2001:db8::50");
  EXPECT_EQ(only(nodes[0]).preSharedKey, kKey3);
  EXPECT_EQ(only(nodes[0]).addresses, (std::vector<std::string>{"10.8.0.2", "fd86:ea04:1115::2"}));
  EXPECT_EQ(only(nodes[0]).mtu, 1420);
  EXPECT_EQ(only(nodes[1]).reserved, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(only(nodes[1]).publicKey, kKey4);
  for (const auto& node : nodes)
    EXPECT_FALSE(Importer::_importProblem(node)) << node.name;
  // A name given by the caller is trimmed and replaces the numbering, so nodes from one file may
  // share a name.
  EXPECT_EQ(names(Importer::_parseWireGuard(text, " Office ")),
            (std::vector<std::string>{"Own · Office", "Own · Office"}));

  // EXPECT_THROW could not look at the message, so the exception is caught by hand and ADD_FAILURE
  // covers the path where nothing is thrown. The text has an address and a peer but no private
  // key, and the share link at its end must not be taken as a reason to accept it.
  try {
    Importer::_parseWireGuard("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = x\n"
                              "trojan://pw@a.example.com:1",
                              "");
    ADD_FAILURE() << "a configuration without a private key was read";
  } catch (const OwnNodeImportException& error) {
    EXPECT_STREQ(error.what(),
                 "WireGuard configuration needs Interface PrivateKey, Address, and Peer");
  }
}

// ---- hostile inputs ----

// What the core needs to reach the server is carried from every format that has it.
TEST(OwnNodeReaders, CarryWhatTheCoreNeedsToReachTheServer) {
  // Goes through _parseContent, which must tell the format from the text alone: JSON, YAML, a
  // WireGuard file and links are all passed to it below. The tests above call each reader
  // directly.
  const auto one = [](const std::string& text, const std::string& name = {}) {
    const auto nodes = Importer::_parseContent(text, name);
    EXPECT_EQ(nodes.size(), 1u) << text;
    return nodes.empty() ? ManifestNode{} : nodes.front();
  };
  const auto vmessLink = [](const std::string& json) {
    return "vmess://" + base::base64Encode(json);
  };

  // Xray: the REALITY server name, the flow and the tag.
  const auto xray = one(R"({"outbounds": [{"tag": "Tokyo Xray", "protocol": "vless",
      "settings": {"vnext": [{"address": "x.example.com", "port": 443,
        "users": [{"id": ")" +
                        kUuid1 + R"(", "flow": "xtls-rprx-vision", "encryption": "none"}]}]},
      "streamSettings": {"network": "tcp", "security": "reality",
        "realitySettings": {"serverName": "www.example.org", "publicKey": ")" +
                        kRealityKey + R"(", "shortId": "6ba8"}}}]})");
  EXPECT_EQ(xray.name, "Own · Tokyo Xray");
  // With REALITY the server name comes from realitySettings, not from the tlsSettings used by the
  // next document.
  EXPECT_EQ(only(xray).serverName, "www.example.org");
  EXPECT_EQ(only(xray).flow, "xtls-rprx-vision");
  const auto xrayWs = one(R"({"outbounds": [{"protocol": "trojan",
      "settings": {"servers": [{"address": "t.example.com", "port": 443, "password": "p"}]},
      "streamSettings": {"network": "ws", "security": "tls",
        "tlsSettings": {"serverName": "t.example.com", "alpn": ["http/1.1"]},
        "wsSettings": {"path": "/w", "host": "cdn.example.com"}}}]})");
  // The host stands directly under wsSettings here, while the Clash entry below has it among the
  // headers. Both end up in transportHost.
  EXPECT_EQ(only(xrayWs).transportHost, "cdn.example.com");
  EXPECT_EQ(only(xrayWs).alpn, std::vector<std::string>{"http/1.1"});

  // Clash: a trojan's WebSocket and gRPC options and ALPN, a WireGuard's IPv6 address, a
  // Hysteria2's obfuscation.
  const auto clashTrojan = one(R"(proxies:
  - {name: T, type: trojan, server: t.example.com, port: 443, password: p, network: ws,
     alpn: [h2], ws-opts: {path: /tw, headers: {Host: cdn.example.com}}})");
  EXPECT_EQ(only(clashTrojan).transportPath, "/tw");
  EXPECT_EQ(only(clashTrojan).transportHost, "cdn.example.com");
  EXPECT_EQ(only(clashTrojan).alpn, std::vector<std::string>{"h2"});
  const auto clashGrpc = one(R"(proxies:
  - {name: G, type: trojan, server: t.example.com, port: 443, password: p, network: grpc,
     grpc-opts: {grpc-service-name: svc}})");
  EXPECT_EQ(only(clashGrpc).grpcServiceName, "svc");
  const auto clashWg = one(R"(proxies:
  - {name: W, type: wireguard, server: w.example.com, port: 51820, ip: 10.0.0.2,
     ipv6: "fd00::2", private-key: ")" +
                           kKey1 + R"(", public-key: ")" + kKey2 + R"("})");
  EXPECT_EQ(only(clashWg).addresses, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
  const auto clashHy2 = one(R"(proxies:
  - {name: H, type: hysteria2, server: h.example.com, port: 443, password: p,
     obfs: salamander, obfs-password: secret})");
  EXPECT_EQ(only(clashHy2).obfs, "salamander");
  EXPECT_EQ(only(clashHy2).obfsParam, "secret");

  // A WireGuard file's second Address line adds to the first.
  const auto ini =
      one("[Interface]\nPrivateKey = " + kKey1 +
          "\nAddress = 10.0.0.2/32\nAddress = fd00::2/128\n\n[Peer]\nPublicKey = " + kKey2 +
          "\nEndpoint = w.example.com:51820\n");
  // Both addresses lose their prefix length, and they keep the order of the file.
  EXPECT_EQ(only(ini).addresses, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));

  // Links: a Hysteria2's obfuscation, a raw "+" in a WireGuard key, the v2ray-plugin's bare
  // flags, the name inside a VMess or ShadowsocksR link, a VMess gRPC service name and ALPN.
  const auto hy2 = one("hysteria2://pw@h.example.com:443?obfs=salamander&obfs-password=s%2Bt");
  EXPECT_EQ(only(hy2).obfs, "salamander");
  EXPECT_EQ(only(hy2).obfsParam, "s+t");
  const auto wg = one("wg://w.example.com:51820?privatekey=" + kKey1 + "&publickey=" + kKey2 +
                      "&address=10.0.0.2");
  // Were the raw "+" read as a space, as in form decoding, the key would start with "J ACLP" and
  // no longer match.
  EXPECT_EQ(only(wg).privateKey, kKey1);
  EXPECT_EQ(only(wg).publicKey, kKey2);
  const auto v2ray = one("ss://YWVzLTEyOC1nY206cHc@s.example.com:8388/"
                         "?plugin=v2ray-plugin%3Btls%3Bhost%3Dcdn.example.com");
  // The query value is decoded first, giving "v2ray-plugin;tls;host=cdn.example.com", and then
  // split at the semicolons. The first part names the plugin, and a part without "=" is stored as
  // "true".
  EXPECT_EQ(only(v2ray).pluginOptions, (TextMap{{"host", "cdn.example.com"}, {"tls", "true"}}));
  const auto vmess = one(vmessLink(R"({"ps": "Osaka VMess", "add": "v.example.com",
      "port": 443, "id": ")" + kUuid1 +
                                   R"(", "net": "grpc", "path": "svc", "tls": "tls",
      "alpn": "h2,http/1.1"})"));
  EXPECT_EQ(vmess.name, "Own · Osaka VMess");
  // VMess links have no key for the gRPC service name. It travels in "path", whose meaning
  // therefore depends on "net".
  EXPECT_EQ(only(vmess).grpcServiceName, "svc");
  EXPECT_EQ(only(vmess).alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // A "#" name still wins over the remark.
  EXPECT_EQ(one(vmessLink(R"({"ps": "inside", "add": "v.example.com", "port": 443,
      "id": ")" + kUuid1 + R"("})") +
                "#outside")
                .name,
            "Own · outside");
  // The encoding is nested: password and remark are Base64 on their own, and the whole text around
  // them is encoded again. The fields before the query are server, port, protocol, cipher, obfs
  // and password, in that order.
  const auto ssr =
      one("ssr://" + base::base64UrlEncode("s.example.com:8388:origin:aes-256-cfb:plain:" +
                                           base::base64UrlEncode("pw") +
                                           "/?remarks=" + base::base64UrlEncode("SSR Remark")));
  EXPECT_EQ(ssr.name, "Own · SSR Remark");
}

// Each hostile input is refused by its reader with a message, gives no node, or gives only
// nodes that the import-time check refuses: nothing reaches the configuration.
TEST(OwnNodeHostileInputs, RefusedOrNeutralised) {
  // Fixes a harmless name, server and port, so that the fault lies in the given fields. Cases
  // aimed at the name, server or port spell out the whole entry instead.
  const auto entry = [](const std::string& fields) {
    return "proxies:\n  - {name: n, server: a.example.com, port: 443, " + fields + "}\n";
  };
  const std::string ssEntry = "type: ss, cipher: aes-128-gcm, password: pw, ";
  // The doubled backslashes leave an escape for YAML to turn into a real control character.
  // Written out unquoted, a line break, ": " or " #" inside a value could start a new line, key or
  // comment in the configuration; U+0085 counts as a line break in some YAML versions. The other
  // cases break limits: a port must lie within 1 to 65535, and the reserved value 256 does not fit
  // a byte.
  const std::string yamlCases[] = {
      entry("type: ss, cipher: aes-128-gcm, password: \"pw\\nrules: []\""),
      entry("type: trojan, password: pw, network: \"ws\\n    evil: 1\""),
      entry("type: trojan, password: pw, network: \"ws #\""),
      entry("type: vless, uuid: " + kUuid1 + ", security: \"reality x\""),
      entry("type: vless, uuid: " + kUuid1 + ", reality-opts: {public-key: " + kRealityKey +
            ", fingerprint: \"chrome: 1\"}"),
      entry(ssEntry + "plugin: obfs, plugin-opts: {\"mode: tls\": x}"),
      entry(ssEntry + "plugin: obfs, plugin-opts: {mode: tls, host: \"a\\u0085b\"}"),
      "proxies:\n  - {name: \"n\\a\", type: ss, server: a.example.com, port: 1, cipher: "
      "aes-128-gcm, password: pw}\n",
      "proxies:\n  - {name: n, type: ss, server: \"a.example.com\\nproxies:\", port: 1, cipher: "
      "aes-128-gcm, password: pw}\n",
      "proxies:\n  - {name: n, type: ss, server: a b.example.com, port: 1, cipher: aes-128-gcm, "
      "password: pw}\n",
      "proxies:\n  - {name: n, type: ss, server: a.example.com, port: 70000, cipher: "
      "aes-128-gcm, password: pw}\n",
      "proxies:\n  - {name: n, type: ss, server: a.example.com, port: 1e3, cipher: aes-128-gcm, "
      "password: pw}\n",
      "proxies:\n  - {name: n, type: ss, server: a.example.com, port: -1, cipher: aes-128-gcm, "
      "password: pw}\n",
      entry("type: vmess, uuid: " + kUuid1 + ", cipher: \"auto\\\"\""),
      entry("type: wireguard, private-key: " + kKey1 + ", public-key: " + kKey2 +
            ", ip: 10.0.0.2, reserved: [256, 0, 0]"),
      entry("type: ss, cipher: aes-128-gcm"), // no password
      corpusFile("hostile/nan_port.yaml"),
      corpusFile("hostile/infinite_mtu.yaml"),
      corpusFile("hostile/billion_laughs.yaml"),
      corpusFile("hostile/deep.yaml"),
      corpusFile("hostile/deep_block.yaml"),
      corpusFile("hostile/self_alias.yaml"),
  };
  // Takes a function so that the reading happens inside the try block. Only OwnNodeImportException
  // counts as a refusal; another exception type escapes and fails the test.
  const auto expectRefused = [](const std::function<std::vector<ManifestNode>()>& read) {
    try {
      for (const auto& node : read())
        EXPECT_TRUE(Importer::_importProblem(node)) << node.name << " was let through";
    } catch (const OwnNodeImportException& error) {
      EXPECT_FALSE(std::string(error.what()).empty());
    }
  };
  for (const auto& text : yamlCases) {
    // The start is enough to recognise a case, and it keeps a large corpus file out of the failure
    // message.
    SCOPED_TRACE(text.substr(0, 200));
    expectRefused([&] { return Importer::_parseYaml(base::trimText(text), ""); });
  }
  const std::string jsonCases[] = {
      R"({"type": "ss", "server": "a.example.com", "port": 1e300, "cipher": "aes-128-gcm", "password": "p"})",
      R"({"type": "ss", "server": "a.example.com", "port": 18446744073709551615, "cipher": "aes-128-gcm", "password": "p"})",
      R"({"type": "trojan", "server": "a.example.com\u2028", "port": 1, "password": "p"})",
      R"({"type": "trojan", "server": "a.example.com", "port": 1, "password": "p\u0000"})",
      R"({"type": "trojan", "server": "a.example.com", "port": 1, "password": "p\u2028q"})",
      corpusFile("hostile/deep.json"),
  };
  for (const auto& text : jsonCases) {
    SCOPED_TRACE(text.substr(0, 200));
    expectRefused([&] { return Importer::_parseJson(base::trimText(text), ""); });
  }
  // %0A is a valid escape and a line feed is valid UTF-8, so strict decoding alone does not stop
  // these. The last link decodes to the plugin text "obfs;mode=tls;key: x=y", where the option's
  // name itself holds ": ".
  const std::string links[] = {
      "trojan://p%0Aw@a.example.com:1",
      "trojan://pw@a.example.com:1#name%0Aforged",
      "vless://" + kUuid1 + "@a.example.com:1?type=ws%0A%20%20evil",
      "ss://aes-128-gcm:pw@a.example.com:1/?plugin=obfs%3Bmode%3Dtls%3Bkey%3A%20x%3Dy",
  };
  for (const auto& line : links) {
    SCOPED_TRACE(line);
    // Turns the optional into a list of one node or none, the shape expectRefused works on.
    expectRefused([&] {
      auto node = Importer::_parseShareUri(line, "");
      return node ? std::vector<ManifestNode>{*node} : std::vector<ManifestNode>{};
    });
  }
}

TEST(OwnNodeHostileInputs, NestingAndExpansionAreRefusedWithAReason) {
  // Each file is paired with a fragment of the expected message. A refusal for a different reason,
  // such as a plain syntax error, would fail here although the looser test above accepts it.
  const std::pair<std::string, std::string> cases[] = {
      {"hostile/deep.json", "nested too deeply"},       {"hostile/deep.yaml", "nested too deeply"},
      {"hostile/deep_block.yaml", "nested too deeply"}, {"hostile/billion_laughs.yaml", "expands"},
      {"hostile/nan_port.yaml", "whole number"},
  };
  for (const auto& [file, reason] : cases) {
    SCOPED_TRACE(file);
    const std::string text = base::trimText(corpusFile(file));
    try {
      if (file.ends_with(".json"))
        (void)Importer::_parseJson(text, "");
      else
        (void)Importer::_parseYaml(text, "");
      ADD_FAILURE() << "read without a refusal";
    } catch (const OwnNodeImportException& error) {
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
  }
}

// A VMess link's settings are read as one JSON map, held to the same depth as every other
// document: lists nested 63 deep inside it are read, 64 deep are refused.
TEST(OwnNodeHostileInputs, VmessSettingsNestedTooDeeplyAreRefused) {
  // The depth counts only the lists; the map around them is one level more. The brackets are
  // balanced, so the document is valid JSON and nothing but its depth can cause the refusal.
  const auto link = [](std::size_t depth) {
    return "vmess://" + base::base64Encode(R"({"add":"vm.example.com","port":443,"id":")" + kUuid1 +
                                           R"(","x":)" + std::string(depth, '[') +
                                           std::string(depth, ']') + "}");
  };
  // With the map included, this link reaches the limit exactly, and the one below goes one level
  // past it. Together they pin the boundary from both sides.
  const auto node = Importer::_parseShareUri(link(kOwnNodeMaxDocumentDepth - 1), "");
  ASSERT_TRUE(node);
  EXPECT_EQ(only(*node).uuid, kUuid1);
  try {
    (void)Importer::_parseShareUri(link(kOwnNodeMaxDocumentDepth), "");
    ADD_FAILURE() << "read without a refusal";
  } catch (const OwnNodeImportException& error) {
    EXPECT_NE(std::string(error.what()).find("nested too deeply"), std::string::npos);
  }
}

TEST(OwnNodeHostileInputs, TrojanEntryWithoutNetworkUsesTcp) {
  const Json entry = {
      {"type", "trojan"}, {"server", "a.example.com"}, {"port", 1}, {"password", "p"}};
  EXPECT_EQ(Importer::_variantFromMap(entry)->network, "tcp");
  // "protocol" serves as the type when "type" is absent. The entry has no port or password and
  // still gives a variant, so _variantFromMap does not insist on a complete node.
  const Json named = {{"protocol", "trojan"}, {"network", "ws"}, {"server", "a.example.com"}};
  EXPECT_EQ(Importer::_variantFromMap(named)->network, "ws");
}

} // namespace
} // namespace tovira
