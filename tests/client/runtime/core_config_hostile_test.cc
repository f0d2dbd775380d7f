// Nodes and groups as an attacker or a broken subscription would write them. Every document the
// writer hands out must read, with a strict YAML reader, as exactly the intended structure with
// every value equal to its input, and the real core must accept it; what cannot be written so is
// left out with a reason, or (for clashing names and missing credentials) refused whole.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/errors.h"
#include "runtime/proxy_group_rendering.h"
#include "runtime/proxy_rendering.h"
#include "runtime/service_config_writer.h"
#include "support/core_check.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

using testing::checkWithCore;

// Ends with a slash because file names are appended to it directly.
const std::string kFixtures =
    std::string(TOVIRA_SOURCE_DIR) + "/tests/client/fixtures/core_config/";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Compared as a list, so a missing key, an extra key smuggled in through a value, or a changed
// order fails the check.
const std::vector<std::string> kTopKeys = {
    "mixed-port", "allow-lan", "mode",    "log-level", "external-controller", "secret",
    "tun",        "dns",       "sniffer", "proxies",   "proxy-groups",        "rules"};
// The trailing commas matter: "DOMAIN," must not match a DOMAIN-SUFFIX line, and a rule with no
// argument after its kind is not accepted.
constexpr const char* kRuleKinds[] = {"PROCESS-NAME,", "DOMAIN-SUFFIX,", "DOMAIN,",
                                      "IP-CIDR,",      "IP-CIDR6,",      "MATCH,"};

// An empty path means there is no core to ask. The reason is not used here; expectFaithful then
// skips the core check and still does the structural ones.
bool coreAvailable() {
  std::string reason;
  return !testing::corePath(&reason).empty();
}

// Fixes the arguments these tests do not vary, leaving the manifest, the selected node, the mode
// and the account routing. An empty selection means that no particular node is asked for.
TOVIRAServiceConfigRendering render(const ClientManifest& manifest,
                                    const std::string& selected = {},
                                    ProxyMode mode = ProxyMode::rule,
                                    const AccountRoutingSnapshot& routing = {}) {
  return renderTOVIRAServiceConfigReport("127.0.0.1:19090", false, "", manifest, 20260, mode,
                                         routing, ProtocolScene::automatic, selected, false,
                                         kSecret);
}

// Throws a YAML exception when the node is a map or a sequence, so a value that turned into
// structure fails the test instead of being compared.
std::string text(const YAML::Node& node) {
  return node.as<std::string>();
}

// The proxy a variant must become, field by field as the reader sees it.
void expectProxyEquals(const YAML::Node& proxy, const detail::PhysicalManifestProxy& expected,
                       const std::string& context) {
  // The type is mapped first, because the document uses the core's name for a protocol, and the
  // branches below choose their fields by that mapped name.
  const auto& v = expected.variant;
  const std::string type = detail::_mappedProxyType(v.type);
  EXPECT_EQ(text(proxy["name"]), expected.name) << context;
  EXPECT_EQ(text(proxy["type"]), type) << context;
  EXPECT_EQ(text(proxy["server"]), v.server) << context;
  EXPECT_EQ(proxy["port"].as<std::int64_t>(), v.port) << context;
  // An empty input may be left out or written as an empty string. A non-empty input must be there:
  // a missing key is compared as "<absent>" and fails with the key's name. Looking up a key in a
  // const YAML node does not add it, so testing for presence leaves the document as it was.
  const auto same = [&](const char* key, const std::string& value) {
    if (!value.empty() || proxy[key]) {
      EXPECT_EQ(proxy[key] ? text(proxy[key]) : std::string("<absent>"), value)
          << context << " key " << key;
    }
  };
  if (type == "vless" || type == "vmess") {
    same("uuid", v.uuid);
    same("flow", v.flow);
    same("servername", v.serverName);
    same("network", v.network);
    if (type == "vmess") {
      same("cipher", v.cipher);
      EXPECT_EQ(proxy["alterId"].as<std::int64_t>(), v.alterId) << context;
    }
    // The nested options are read only when the input has a public key, and the short id only when
    // it has one, because an absent entry cannot be read as text.
    if (!v.realityPublicKey.empty()) {
      EXPECT_EQ(text(proxy["reality-opts"]["public-key"]), v.realityPublicKey) << context;
      if (!v.realityShortId.empty()) {
        EXPECT_EQ(text(proxy["reality-opts"]["short-id"]), v.realityShortId) << context;
      }
    }
  } else if (type == "trojan" || type == "hysteria2") {
    same("password", v.password);
    if (type == "hysteria2") {
      same("obfs", v.obfs);
      same("obfs-password", v.obfsParam);
    }
  } else if (type == "ss" || type == "ssr") {
    same("cipher", v.cipher);
    same("password", v.password);
    if (type == "ssr") {
      same("protocol", v.protocol);
      same("obfs", v.obfs);
    } else {
      same("plugin", v.plugin);
      // Options are compared as text, so a flag written as a bare true still equals the "true" of
      // the input.
      if (!v.plugin.empty()) {
        for (const auto& [key, value] : v.pluginOptions)
          EXPECT_EQ(text(proxy["plugin-opts"][key]), value) << context;
      }
    }
  } else if (type == "wireguard") {
    same("private-key", v.privateKey);
    same("public-key", v.publicKey);
    same("pre-shared-key", v.preSharedKey);
  }
}

// The two properties every rendered document must have: a strict reader sees exactly the
// intended structure with the input's values, and the core accepts it. Returns the names of
// the nodes that were left out.
std::set<std::string> expectFaithful(const ClientManifest& manifest,
                                     const TOVIRAServiceConfigRendering& rendering,
                                     const std::string& context, bool askCore = true) {
  std::set<std::string> leftOutNodes;
  YAML::Node doc;
  try {
    doc = YAML::Load(rendering.text);
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << context << ": not YAML: " << e.what() << "\n" << rendering.text;
    return leftOutNodes;
  }
  // Collected in document order, since the comparison with kTopKeys covers the order as well.
  std::vector<std::string> keys;
  for (const auto& entry : doc)
    keys.push_back(text(entry.first));
  EXPECT_EQ(keys, kTopKeys) << context;

  // Each reason has to fit on one line, even when it quotes a hostile name with line breaks in it.
  for (const auto& reason : rendering.leftOut)
    EXPECT_EQ(reason.find('\n'), std::string::npos) << context << ": " << reason;

  // Proxies: every node either left out with its reason or there with every value. (Which of
  // two nodes of one name was left out, the node check says.)
  auto checked = detail::_checkedManifestNodes(manifest.nodes);
  // Takes out the nodes whose names clash with a group, a built-in or another node. The expected
  // proxies come from these detail helpers, so this function proves that what they keep is written
  // faithfully; which nodes ought to be dropped is for the individual tests to pin down.
  detail::_nodesWithFreeNames(checked, detail::_acceptedProxyGroupNames(manifest.proxyGroups));
  std::vector<detail::PhysicalManifestProxy> expected;
  // A node can yield several physical proxies, so the expected count is that of proxies, not of
  // nodes.
  for (const auto& node : checked.nodes) {
    for (auto& proxy : detail::_protocolPhysicalProxies(node))
      expected.push_back(std::move(proxy));
  }
  // Every manifest node ends up either kept or dropped; none may vanish without a reason.
  EXPECT_EQ(checked.nodes.size() + checked.dropped.size(), manifest.nodes.size()) << context;
  // The reasons for nodes come first in leftOut, in the order they were dropped, and those for
  // groups follow. The size is tested first, so a missing reason fails instead of reading past the
  // end.
  for (std::size_t i = 0; i < checked.dropped.size(); ++i) {
    leftOutNodes.insert(checked.dropped[i].name);
    EXPECT_TRUE(i < rendering.leftOut.size() &&
                rendering.leftOut[i].starts_with(
                    "node " + detail::_readableText(checked.dropped[i].name) + " is left out: "))
        << context;
  }
  const auto proxies = doc["proxies"];
  EXPECT_EQ(proxies.size(), expected.size()) << context << "\n" << rendering.text;
  // DIRECT and REJECT may be listed as members without being proxies or groups of the document, so
  // they start in the set.
  std::set<std::string> names = {"DIRECT", "REJECT"};
  // Stops at the shorter list, because a wrong count has already been reported and must not lead
  // to an index past the end.
  for (std::size_t i = 0; i < std::min<std::size_t>(proxies.size(), expected.size()); ++i) {
    expectProxyEquals(proxies[i], expected[i], context);
    names.insert(expected[i].name);
  }

  // Groups: unique names, members that exist, none listing itself, manifest groups present or
  // left out with a reason.
  std::set<std::string> groupNames;
  // Runs before the members are checked, since a group may list another one that stands later in
  // the document.
  for (const auto& group : doc["proxy-groups"]) {
    const std::string name = text(group["name"]);
    EXPECT_TRUE(groupNames.insert(name).second) << context << ": group " << name << " twice";
    names.insert(name);
  }
  for (const auto& group : doc["proxy-groups"]) {
    const std::string name = text(group["name"]);
    for (const auto& member : group["proxies"]) {
      EXPECT_TRUE(names.count(text(member)))
          << context << ": " << name << " lists " << text(member);
      // Catches a group that lists itself directly. Longer loops are covered by the group test's
      // exact member lists and by the core.
      EXPECT_NE(text(member), name) << context;
    }
  }
  for (const auto& group : manifest.proxyGroups) {
    // Built with the readable form of the name, since that is how it is quoted in the reason. The
    // words "is left out" keep apart a dropped group and one that only lost a member, whose reason
    // says "leaves out".
    const std::string prefix = "group " + detail::_readableText(group.name) + " is left out: ";
    const bool dropped =
        std::any_of(rendering.leftOut.begin(), rendering.leftOut.end(),
                    [&](const std::string& reason) { return reason.starts_with(prefix); });
    // A PROXY or GLOBAL group left out comes back as the built-in one.
    const bool builtIn = group.name == "PROXY" || group.name == "GLOBAL";
    // A group that was not dropped must be present and a dropped one absent, except that PROXY and
    // GLOBAL may be there either way once dropped.
    EXPECT_TRUE(dropped ? builtIn || !groupNames.count(group.name) : groupNames.count(group.name))
        << context << ": group " << group.name;
  }

  // Rules: one per line, of the kinds written, one server rule per proxy.
  std::size_t serverRules = 0;
  for (const auto& rule : doc["rules"]) {
    const std::string line = text(rule);
    EXPECT_TRUE(std::any_of(std::begin(kRuleKinds), std::end(kRuleKinds),
                            [&](const char* kind) { return line.starts_with(kind); }))
        << context << ": " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << context;
    // Host names give a DOMAIN rule, and addresses give a single-address network sent DIRECT with
    // no-resolve. Account rules use DOMAIN-SUFFIX and so are not counted.
    if (line.starts_with("DOMAIN,") || line.find("/32,DIRECT,no-resolve") != std::string::npos ||
        line.find("/128,DIRECT,no-resolve") != std::string::npos) {
      ++serverRules;
    }
  }
  // The fixed rules hold two IPv6 and six IPv4 networks with those suffixes; one is ::1/128.
  EXPECT_EQ(serverRules, expected.size() + 1) << context;

  // The core is asked last and only where one is found, so a machine without it still runs the
  // checks above.
  if (askCore && coreAvailable()) {
    const auto check = checkWithCore(rendering.text);
    EXPECT_EQ(check.exitStatus, 0) << context << "\n" << check.output << "\n" << rendering.text;
  }
  // These are the raw names, not the escaped ones in the reasons, so callers compare them with the
  // names in the manifest.
  return leftOutNodes;
}

// A trojan node unless `fields` say otherwise (a "type" there changes the protocol).
Json node(const std::string& name, Json fields = Json::object()) {
  Json value = {{"name", name},
                {"type", "trojan"},
                {"server", "n.example"},
                {"port", 443},
                {"password", "p"}};
  // Replaces whole top-level values and does not merge nested objects, so a test that passes
  // "pluginOpts" gives the complete set.
  for (auto& [key, field] : fields.items())
    value[key] = field;
  return value;
}

// This key is in unpadded URL-safe Base64, while the WireGuard keys below use the standard padded
// form. One case passes a WireGuard key as the REALITY key to show that the two forms are not
// interchangeable.
const std::string kRealityKey = "vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E";
const std::string kWgPrivate = "Ypc4piFkUa3BjCjw52fhbL47Kl3JOq34jn3LZmPsOKY=";
const std::string kWgPublic = "3Xy64dZJwK5p9JRPXwTu1gc2aOHLVYRo/KWfBx5FpRA=";

// Returns fields for node() rather than a complete node: the variant sits in a "protocols" list,
// and the outer trojan fields stay beside it. Json::array keeps a single variant a list, where
// bare braces could be taken for something else.
Json vless(Json extra = Json::object()) {
  Json variant = {{"type", "vless"},
                  {"server", "v.example"},
                  {"port", 443},
                  {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                  {"reality", {{"publicKey", kRealityKey}, {"shortId", "6ba8"}}}};
  // A nested object given in extra replaces the default one, so a case that passes "reality" with
  // just a public key also drops the default short id.
  for (auto& [key, field] : extra.items())
    variant[key] = field;
  return {{"protocols", Json::array({variant})}};
}

// Wraps its variant the same way as vless. The defaults are accepted as they stand, so a case that
// changes one field is left out because of that field.
Json wireguard(Json extra = Json::object()) {
  Json variant = {{"type", "wireguard"},    {"server", "198.51.100.20"},
                  {"port", 51820},          {"privateKey", kWgPrivate},
                  {"publicKey", kWgPublic}, {"addresses", Json::array({"10.8.0.2/32"})}};
  for (auto& [key, field] : extra.items())
    variant[key] = field;
  return {{"protocols", Json::array({variant})}};
}

// One case of the table below. Exactly one thing is wrong with each node that has to be left out,
// so the expected reason names the field at fault.
struct HostileNode {
  const char* what;
  Json node;
  // Empty: rendered with every value; else the start of the reason it is left out for.
  std::string leftOutBecause;
};

// One hostile node next to a plain one: either it is left out with its reason and the plain
// one still works, or it is written faithfully; the core accepts the document either way.
TEST(CoreConfigHostileNodes, AreLeftOutWithAReasonOrWrittenFaithfully) {
  // The length is given because a plain C string would end at the NUL, and the line break after it
  // would never reach the renderer.
  const std::string nul("a.example\0\n  - MATCH,REJECT", 26);
  const std::string addressNul("1.2.3.4\0\n  - MATCH,REJECT", 24);
  // Many cases come in pairs around a limit: port 65535 is written and 65536 is not, and a
  // Shadowsocks 2022 password must be a key of the right size. A REALITY short id fails both for
  // an odd number of digits and for 18 of them. WireGuard's reserved value needs three numbers,
  // each fitting a byte, so "1, 2" and "1, 2, 256" both fail. Upper case is accepted for a VMess
  // cipher but not for a Shadowsocks one.
  const std::vector<HostileNode> cases = {
      {"NUL then a rule in the server", node("S", {{"server", nul}}), "its server"},
      {"an address, a NUL, then a rule", node("S", {{"server", addressNul}}), "its server"},
      {"a comma and a rule in the server",
       node("S", {{"server", "e.example,DIRECT\n  - MATCH,DIRECT"}}), "its server"},
      {"a dot for a server", node("S", {{"server", "."}}), "its server"},
      {"two dots", node("S", {{"server", ".."}}), "its server"},
      {"a hyphen", node("S", {{"server", "-"}}), "its server"},
      {"an underscore", node("S", {{"server", "_"}}), "its server"},
      {"a bracketed address", node("S", {{"server", "[2001:db8::1]"}}), "its server"},
      {"an address with a zone", node("S", {{"server", "fe80::1%eth0"}}), "its server"},
      {"an upper-case IPv6 server", node("S", {{"server", "2001:DB8::1"}}), ""},
      {"a host name with underscores", node("S", {{"server", "_a.b_c.example"}}), ""},
      {"port 65536", node("S", {{"port", 65536}}), "its port"},
      {"port 65535", node("S", {{"port", 65535}}), ""},
      {"a negative alterId", node("S", {{"type", "vmess"}, {"uuid", "u"}, {"alterId", -1}}),
       "its alterId"},
      {"a huge alterId", node("S", {{"type", "vmess"}, {"uuid", "u"}, {"alterId", 4294967296LL}}),
       "its alterId"},
      {"a VMess cipher the core does not know",
       node("S", {{"type", "vmess"}, {"uuid", "u"}, {"cipher", "aes-256-cfb"}}), "its cipher"},
      {"a VMess cipher in upper case",
       node("S", {{"type", "vmess"}, {"uuid", "u"}, {"cipher", "AUTO"}}), ""},
      {"a short REALITY key", node("S", vless({{"reality", {{"publicKey", "abc"}}}})),
       "its REALITY public key"},
      {"a REALITY key in standard Base64",
       node("S", vless({{"reality", {{"publicKey", kWgPublic}}}})), "its REALITY public key"},
      {"an odd REALITY short id",
       node("S", vless({{"reality", {{"publicKey", kRealityKey}, {"shortId", "abc"}}}})),
       "its REALITY short id"},
      {"a REALITY short id of 18 digits",
       node("S",
            vless({{"reality", {{"publicKey", kRealityKey}, {"shortId", "0123456789abcdef01"}}}})),
       "its REALITY short id"},
      {"a flow the core does not know", node("S", vless({{"flow", "xtls-rprx-direct"}})),
       "its flow"},
      {"a flow with a suffix the core ignores",
       node("S", vless({{"flow", "xtls-rprx-vision-udp443"}})), ""},
      {"a client fingerprint with a line break",
       node("S", vless({{"clientFingerprint", "chrome\nexternal-ui: /tmp"}})), ""},
      {"a WireGuard key that is not Base64", node("S", wireguard({{"privateKey", "not a key"}})),
       "its keys"},
      {"a WireGuard key of 31 bytes",
       node("S", wireguard({{"publicKey", "3Xy64dZJwK5p9JRPXwTu1gc2aOHLVYRo/KWfBx5FpQ=="}})),
       "its keys"},
      {"a WireGuard pre-shared key that is not a key",
       node("S", wireguard({{"preSharedKey", "x"}})), "its pre-shared key"},
      {"two reserved bytes", node("S", wireguard({{"reserved", "1, 2"}})), "its reserved"},
      {"a reserved value above a byte", node("S", wireguard({{"reserved", "1, 2, 256"}})),
       "its reserved"},
      {"a WireGuard prefix of 33 bits",
       node("S", wireguard({{"addresses", Json::array({"10.0.0.1/33"})}})), "its address"},
      {"a WireGuard address that is not one",
       node("S", wireguard({{"addresses", Json::array({"10.0.0.1", "x\n  - y"})}})), "its address"},
      {"an MTU above 65535", node("S", wireguard({{"mtu", 70000}})), "its MTU"},
      {"a WireGuard DNS server that is not an address", node("S", wireguard({{"dns", "udp://|"}})),
       "its DNS server"},
      {"a Shadowsocks cipher in upper case", node("S", {{"type", "ss"}, {"cipher", "AES-128-GCM"}}),
       "its cipher"},
      {"a Shadowsocks 2022 password that is not its key",
       node("S", {{"type", "ss"}, {"cipher", "2022-blake3-aes-128-gcm"}, {"password", "p"}}),
       "its password"},
      {"a Shadowsocks 2022 key",
       node("S", {{"type", "ss"},
                  {"cipher", "2022-blake3-aes-128-gcm"},
                  {"password", "AAAAAAAAAAAAAAAAAAAAAA=="}}),
       ""},
      {"an obfs plugin mode the core does not know",
       node("S", {{"type", "ss"},
                  {"cipher", "aes-128-gcm"},
                  {"plugin", "obfs"},
                  {"pluginOpts", {{"mode", "bogus"}}}}),
       "its plugin mode"},
      {"a plugin flag written bare",
       node("S", {{"type", "ss"},
                  {"cipher", "aes-128-gcm"},
                  {"plugin", "v2ray-plugin"},
                  {"pluginOpts", {{"mode", "websocket"}, {"tls", "true"}, {"mux", "false"}}}}),
       ""},
      {"a plugin flag that is neither true nor false",
       node("S", {{"type", "ss"},
                  {"cipher", "aes-128-gcm"},
                  {"plugin", "v2ray-plugin"},
                  {"pluginOpts", {{"mode", "websocket"}, {"tls", "yes"}}}}),
       "its plugin option"},
      {"a plugin option the core reads as a map",
       node("S", {{"type", "ss"},
                  {"cipher", "aes-128-gcm"},
                  {"plugin", "v2ray-plugin"},
                  {"pluginOpts", {{"mode", "websocket"}, {"headers", "x"}}}}),
       "its plugin option"},
      {"REALITY with TLS off",
       node("S", vless({{"tls", false}, {"reality", {{"publicKey", kRealityKey}}}})),
       "its REALITY public key needs TLS"},
      {"a Hysteria2 obfs the core does not know",
       node("S", {{"type", "hysteria2"}, {"obfs", "xor"}, {"obfsParam", "secret"}}), "its obfs"},
      {"a Hysteria2 obfs the core knows",
       node("S", {{"type", "hysteria2"}, {"obfs", "salamander"}, {"obfsParam", "secret"}}), ""},
      {"plugin options with hostile text",
       node("S", {{"type", "ss"},
                  {"cipher", "aes-128-gcm"},
                  {"plugin", "obfs"},
                  {"pluginOpts", {{"mode", "tls"}, {"host", "h\"\n    udp: false"}}}}),
       ""},
      {"a ShadowsocksR cipher it cannot stream",
       node(
           "S",
           {{"type", "ssr"}, {"cipher", "aes-128-gcm"}, {"protocol", "origin"}, {"obfs", "plain"}}),
       "its cipher"},
      {"a ShadowsocksR protocol the core does not know",
       node("S", {{"type", "ssr"}, {"cipher", "none"}, {"protocol", "x"}, {"obfs", "plain"}}),
       "its protocol"},
      {"a ShadowsocksR obfs the core does not know",
       node("S", {{"type", "ssr"}, {"cipher", "none"}, {"protocol", "origin"}, {"obfs", "x"}}),
       "its obfs"},
      {"a certificate pin that is not a digest",
       node("S", {{"type", "hysteria2"}, {"certificateSHA256", "chrome"}}),
       "its certificate fingerprint"},
      {"a certificate pin with colons",
       node("S", {{"type", "hysteria2"},
                  {"certificateSHA256", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:"
                                        "EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"}}),
       ""},
      {"a name that is all structure",
       node("Evil\"\n  - name: extra\n#\t\xe2\x80\xa8 end", {{"password", "p\"#: \n- x"}}), ""},
  };
  for (const auto& c : cases) {
    // The plain node comes first, so the hostile one is manifest.nodes[1] in the checks below.
    const auto manifest =
        ClientManifest::fromJson(Json{{"nodes", Json::array({node("Plain"), c.node})}});
    // Parsing must keep both nodes, because it is the rendering that has to leave one out and give
    // the reason.
    ASSERT_EQ(manifest.nodes.size(), 2u) << c.what;
    const auto rendering = render(manifest);
    const auto leftOut = expectFaithful(manifest, rendering, c.what);
    if (c.leftOutBecause.empty()) {
      EXPECT_TRUE(leftOut.empty()) << c.what << ": " << ::testing::PrintToString(rendering.leftOut);
    } else {
      // The set must hold just the hostile node, which also shows that the plain one was kept.
      EXPECT_EQ(leftOut, (std::set<std::string>{manifest.nodes[1].name})) << c.what;
      ASSERT_EQ(rendering.leftOut.size(), 1u) << c.what;
      // Only the start is compared, up to the field at fault, so the rest of the sentence may
      // change. The nodes to be left out are all named S, which is why the name can be fixed here.
      EXPECT_TRUE(rendering.leftOut[0].starts_with("node S is left out: " + c.leftOutBecause))
          << c.what << ": " << rendering.leftOut[0];
    }
  }
}

// A proxy named like a built-in or a group ignoring case would stand where that one is meant:
// such a node is left out with its reason (names escaped), and the document stays acceptable.
TEST(CoreConfigHostileNodes, NamesOfBuiltInsAndGroupsAreLeftOutIgnoringCase) {
  // Both arguments are given as the message shows them, so a line break in a name is passed as a
  // backslash and an n.
  const auto taken = [](const std::string& node, const std::string& name) {
    return "node " + node + " is left out: the name " + name +
           " is taken by a built-in, a group or another node";
  };
  struct Case {
    Json nodes;
    Json groups;
    std::string reason;
  } cases[] = {
      {Json::array({node("proxy")}), Json::array(), taken("proxy", "proxy")},
      {Json::array({node("direct")}), Json::array(), taken("direct", "direct")},
      {Json::array({node("Reject-Drop")}), Json::array(), taken("Reject-Drop", "Reject-Drop")},
      // The built-in groups when the manifest has none.
      {Json::array({node("auto")}), Json::array(), taken("auto", "auto")},
      {Json::array({node("Global")}), Json::array({{{"name", "Media"}}}),
       taken("Global", "Global")},
      {Json::array({node("media")}), Json::array({{{"name", "Media"}}}), taken("media", "media")},
      {Json::array({node("a\nb"), node("a\nb")}), Json::array(), taken("a\\nb", "a\\nb")},
      {Json::array({node("x\r\ny", {{"password", ""}})}), Json::array(),
       "node x\\r\\ny is left out: it is missing trojan credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A copy, because Kept is added to it. That node has a free name and must survive whatever
    // happens to the others.
    Json nodes = c.nodes;
    nodes.push_back(node("Kept"));
    const auto manifest =
        ClientManifest::fromJson(Json{{"nodes", nodes}, {"proxyGroups", c.groups}});
    const auto rendering = render(manifest);
    ASSERT_FALSE(rendering.leftOut.empty());
    // Reasons for groups come after those for nodes, so the last entry is the node's reason only
    // while no group is left out. Of the two nodes with the same name, the later one gives this
    // reason.
    EXPECT_EQ(rendering.leftOut.back(), c.reason);
    const auto left = expectFaithful(manifest, rendering, c.reason);
    EXPECT_FALSE(left.contains("Kept"));
  }
  // A selected node that does not exist refuses the whole document instead of leaving something
  // out. The hostile name is escaped in that message too, so it stays on one line.
  try {
    render(ClientManifest::fromJson(Json{{"nodes", Json::array({node("A")})}}), "no\nde");
    ADD_FAILURE() << "a missing selected node renders";
  } catch (const base::StateError& e) {
    EXPECT_EQ(e.message(), "selected node no\\nde is missing from manifest");
  }
}

// Reads each group's members in their order. A group without a member list makes the conversion
// throw, which ends the test as a failure.
std::map<std::string, std::vector<std::string>> groupMembers(const std::string& text) {
  std::map<std::string, std::vector<std::string>> members;
  for (const auto& group : YAML::Load(text)["proxy-groups"])
    members[group["name"].as<std::string>()] = group["proxies"].as<std::vector<std::string>>();
  return members;
}

// Exact names win; ignoring case, the first name wins in every table; the selected node is
// matched exactly before ignoring case.
TEST(CoreConfigHostileNodes, NamesDifferingOnlyInCaseResolveOneWayEverywhere) {
  // The order of the nodes matters, because the first one wins when only the case differs. The
  // name with the two-byte character is split into two literals since the following "e" is a hex
  // digit and would otherwise be read as part of the escape.
  const auto manifest = ClientManifest::fromJson(
      Json{{"nodes", Json::array({node("TOKYO 1"), node("Tokyo 1"), node("tokyo"), node("Tokyo"),
                                  node("Stra\xc3\x9f"
                                       "e")})},
           {"proxyGroups",
            Json::array({{{"name", "Exact"}, {"options", {"Tokyo", "tokyo", "Tokyo 1"}}},
                         {{"name", "Folded"}, {"options", {"TOKYO", "tokyo 1", "STRASSE"}}}})}});
  const auto rendering = render(manifest, "Tokyo 1");
  expectFaithful(manifest, rendering, "case twins");
  auto members = groupMembers(rendering.text);
  // Each option matches a node exactly, so the twins that differ in case are not mixed up.
  EXPECT_EQ(members["Exact"], (std::vector<std::string>{"Tokyo", "tokyo", "Tokyo 1"}));
  // None of these options matches exactly. "TOKYO" finds "tokyo" and "tokyo 1" finds "TOKYO 1",
  // each being the first such node in the manifest. "STRASSE" shows that the comparison folds a
  // sharp s to "ss" and does more than lower single letters.
  EXPECT_EQ(members["Folded"], (std::vector<std::string>{"tokyo", "TOKYO 1",
                                                         "Stra\xc3\x9f"
                                                         "e"}));
  // The selected node is put first in PROXY, so the first member shows which node the selection
  // resolved to.
  EXPECT_EQ(members["PROXY"].front(), "Tokyo 1");

  // Ignoring case only when nothing matches exactly; then the first node in manifest order.
  EXPECT_EQ(groupMembers(render(manifest, "tokyo 1").text)["PROXY"].front(), "TOKYO 1");
  // Both "tokyo" and "Tokyo" match when case is ignored, and the one that stands first in the
  // manifest is taken.
  EXPECT_EQ(groupMembers(render(manifest, "TOKYO").text)["PROXY"].front(), "tokyo");
}

// A group the core would refuse is left out; a member that would close a loop is left out of
// its group; the document stays acceptable.
TEST(CoreConfigHostileGroups, AreLeftOutOrLoseTheMemberThatClosesALoop) {
  // The first three groups and PROXY form loops through their members; Relay, Shouting, Ftp and
  // Forever each carry one setting that rules out the whole group. Pong writes "ping" in lower
  // case, so the loop has to be found after names are resolved ignoring case.
  const auto manifest = ClientManifest::fromJson(
      Json{{"nodes", Json::array({node("A")})},
           {"proxyGroups",
            Json::array({{{"name", "Self"}, {"options", {"A", "Self"}}},
                         {{"name", "Ping"}, {"options", {"Pong", "A"}}},
                         {{"name", "Pong"}, {"options", {"ping"}}},
                         {{"name", "Relay"}, {"type", "relay"}, {"options", {"A"}}},
                         {{"name", "Shouting"}, {"type", "Select"}},
                         {{"name", "Ftp"}, {"type", "url-test"}, {"url", "ftp://x.example/"}},
                         {{"name", "Forever"}, {"type", "url-test"}, {"interval", 4294967296LL}},
                         {{"name", "PROXY"}, {"options", {"GLOBAL", "A"}}}})}});
  // In this mode the test expects a built-in GLOBAL group that lists PROXY, which is what makes
  // the manifest's PROXY listing GLOBAL a loop.
  const auto rendering = render(manifest, "", ProxyMode::global);
  expectFaithful(manifest, rendering, "hostile groups");
  const auto members = groupMembers(rendering.text);
  EXPECT_EQ(members.at("Self"), (std::vector<std::string>{"A"}));
  // Ping comes first and keeps Pong, so the link back from Pong is the one that closes the loop
  // and is removed.
  EXPECT_EQ(members.at("Ping"), (std::vector<std::string>{"Pong", "A"}));
  // Pong lost its only member. A group left empty this way gets DIRECT, so it still has something
  // to send traffic to.
  EXPECT_EQ(members.at("Pong"), (std::vector<std::string>{"DIRECT"}));
  EXPECT_EQ(members.at("PROXY"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(members.at("GLOBAL"), (std::vector<std::string>{"PROXY", "DIRECT"}));
  for (const char* gone : {"Relay", "Shouting", "Ftp", "Forever"})
    EXPECT_FALSE(members.count(gone)) << gone;
  // The order is checked as well: first the groups left out whole, in manifest order, then the
  // members removed. PROXY leads the second part although it stands last in the manifest.
  EXPECT_EQ(rendering.leftOut,
            (std::vector<std::string>{
                "group Relay is left out: its type relay is not one the core knows",
                "group Shouting is left out: its type Select is not one the core knows",
                "group Ftp is left out: its probe URL is not an http or https URL",
                "group Forever is left out: its interval 4294967296 is too long",
                "group PROXY leaves out GLOBAL: it would make a loop of groups",
                "group Self leaves out Self: it would make a loop of groups",
                "group Pong leaves out Ping: it would make a loop of groups"}));
}

// Of the ten domains only ok.example and _dmarc.example may become rules. Lone dots, hyphens and
// underscores, empty labels, a leading hyphen, a trailing dot and a name made of numbers alone are
// dropped, while an underscore at the start of a label is accepted.
TEST(CoreConfigHostileRules, DomainRulesNeedARealHostName) {
  AccountRoutingSnapshot routing;
  std::int64_t id = 0;
  for (const char* domain : {".", "..", "-", "_", "a..b", "-a.example", "a.example.", "1.2.3",
                             "ok.example", "_dmarc.example"}) {
    routing.rules.push_back(AccountDomainRule{++id, domain, domain, RoutingAction::direct, {}, {}});
  }
  const auto text =
      render(ClientManifest::fromJson(Json::object()), "", ProxyMode::rule, routing).text;
  std::vector<std::string> domains;
  for (const auto& rule : YAML::Load(text)["rules"]) {
    const auto line = rule.as<std::string>();
    // Looks for direct suffix rules under .example, so other direct rules of the document do not
    // enter the count.
    if (line.starts_with("DOMAIN-SUFFIX,") && line.ends_with(",DIRECT") &&
        line.find(".example") != std::string::npos)
      domains.push_back(line);
  }
  EXPECT_EQ(domains.size(), 2u) << text;
}

// Random mutations of the golden manifests: a fixed seed, a bounded number of rounds. Each
// result is either refused whole with a readable state error, or has the two properties. The
// core checks every tenth document (every one with TOVIRA_MUTATION_CORE_ALL=1).
TEST(CoreConfigMutations, EveryMutatedManifestRendersFaithfullyOrIsRefused) {
  // The two fixtures take turns as the starting point, chosen by the round number.
  std::vector<Json> seeds;
  for (const char* file : {"manifest_all_protocols.json", "manifest_small.json"}) {
    std::ifstream in(kFixtures + file);
    seeds.push_back(Json::parse(in));
  }
  // These are pieces that carry meaning in YAML or in the manifest: quotes, indicators, line
  // breaks followed by a forged rule or key, names of built-in groups, group types, ciphers and
  // addresses. The NUL is built with a length, because the literal "\0" would become an empty
  // string.
  const std::vector<std::string> fragments = {"\"",
                                              "\\",
                                              "\n",
                                              "\r\n",
                                              "\t",
                                              std::string(1, '\0'),
                                              ": ",
                                              "- ",
                                              "# ",
                                              "#",
                                              "&a",
                                              "*a",
                                              "!!str",
                                              "{",
                                              "}",
                                              "[",
                                              "]",
                                              ",",
                                              "'",
                                              "|",
                                              ">",
                                              "%",
                                              "@",
                                              "`",
                                              "\xe2\x80\xa8",
                                              "\xc2\x85",
                                              "\xef\xbb\xbf",
                                              "\xef\xbf\xbe",
                                              "PROXY",
                                              "DIRECT",
                                              "GLOBAL",
                                              "Auto",
                                              "tokyo 1",
                                              "  ",
                                              "\n  - MATCH,REJECT",
                                              "\nexternal-ui: /tmp",
                                              "\n    tls: false",
                                              "x.example",
                                              "2001:db8::1",
                                              "1.2.3.4",
                                              "-",
                                              ".",
                                              "_",
                                              "",
                                              "true",
                                              "null",
                                              "1e3",
                                              "http://x.example/#",
                                              "ftp://x",
                                              "select",
                                              "relay",
                                              "url-test",
                                              "xtls-rprx-vision",
                                              "AAAAAAAAAAAAAAAAAAAAAA==",
                                              "6ba8",
                                              "abc",
                                              "chrome",
                                              "none",
                                              "aes-128-gcm"};
  // Values on either side of common limits: 255 and 256, 65535 and 65536, 2^31, 2^32, and nearly
  // the lowest 64-bit number.
  const std::vector<Json> numbers = {
      0, -1, 1, 443, 65535, 65536, 255, 256, 2147483648LL, -9223372036854775807LL, 4294967296LL};
  // The seed is constant, so a failing round comes up again with the same standard library. The
  // distribution used by pick may give other values with another library.
  std::mt19937 random(20261217);
  // Returns an index from 0 to size - 1. The size must not be 0, because size - 1 would wrap
  // around to a huge bound.
  const auto pick = [&](std::size_t size) {
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
  };
  // Only the presence of the variable counts, so any value switches it on.
  const bool coreAll = std::getenv("TOVIRA_MUTATION_CORE_ALL") != nullptr;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer run looks for memory faults on every path, which a fifth of the rounds reach;
  // the full count would take it past its time limit on a shared machine.
  const int rounds = 600;
#else
  const int rounds = 3000;
#endif
  int refused = 0, rendered = 0, withLeftOut = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    // A fresh copy for each round, so changes do not pile up from one round to the next.
    Json manifest = seeds[round % seeds.size()];
    // One to three changes, since some faults show only when two odd values meet.
    const int mutations = 1 + static_cast<int>(pick(3));
    for (int m = 0; m < mutations; ++m) {
      // Every leaf under "nodes" and "proxyGroups", found afresh after each change.
      std::vector<Json::json_pointer> leaves;
      // Flattening gives one path per leaf, such as "/nodes/0/name". The list is rebuilt after
      // each change because a replaced value or an added node alters the paths.
      const auto flat = manifest.flatten();
      for (auto it = flat.begin(); it != flat.end(); ++it) {
        if (it.key().starts_with("/nodes") || it.key().starts_with("/proxyGroups"))
          leaves.emplace_back(it.key());
      }
      // Out of ten, 0 to 3 insert a fragment into a string, 4 and 5 replace the leaf with a
      // fragment, 6 and 7 replace it with a number, 8 copies a node and 9 adds a group. A leaf
      // that is not a string falls through from 0 to 3 and is replaced by a fragment.
      const std::size_t kind = pick(10);
      if (kind == 9 || leaves.empty()) {
        // A new group over random names, itself, or another group.
        Json options = Json::array();
        // Up to three random members. The count is drawn once in the loop's first part; drawing it
        // in the condition would change the limit on each pass.
        for (std::size_t k = 0, n = pick(4); k < n; ++k)
          options.push_back(fragments[pick(fragments.size())]);
        // The group always lists itself, so each group added here contains a loop that has to be
        // cut.
        options.push_back("G" + std::to_string(round));
        options.push_back("Streaming");
        manifest["proxyGroups"].push_back({{"name", "G" + std::to_string(round)},
                                           {"type", fragments[pick(fragments.size())]},
                                           {"options", options}});
        continue;
      }
      const auto& leaf = leaves[pick(leaves.size())];
      // A reference into the manifest, valid only until the manifest changes shape. The branch
      // that copies a node adds to an array and therefore must not use it afterwards.
      Json& value = manifest[leaf];
      if (kind < 4 && value.is_string()) {
        auto text = value.get<std::string>();
        // At a character boundary: the manifest arrives as JSON, which is UTF-8.
        std::size_t at = pick(text.size() + 1);
        // Bytes of the form 10xxxxxx continue a character. Landing on the second byte of a
        // two-byte character moves the position past it, so the fragment never splits one.
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
          ++at;
        text.insert(at, fragments[pick(fragments.size())]);
        value = text;
      } else if (kind < 6) {
        value = fragments[pick(fragments.size())];
      } else if (kind < 8) {
        value = numbers[pick(numbers.size())];
      } else {
        // A copy of a node, in another case.
        auto& nodes = manifest["nodes"];
        // Taken by value, because the copy is renamed and then appended to the array it came from.
        Json copy = nodes[pick(nodes.size())];
        // An earlier change may have turned the name into a number or something else that is not
        // text; "n" then stands in for it.
        std::string name = copy.contains("name") && copy["name"].is_string()
                               ? copy["name"].get<std::string>()
                               : "n";
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes above 127 can be.
        for (auto& c : name)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        copy["name"] = name;
        nodes.push_back(copy);
      }
    }
    // Parsing stands outside the try block: whatever the mutation did, it must not throw.
    const auto parsed = ClientManifest::fromJson(manifest);
    // Holds the round and the whole mutated manifest, so a failure can be replayed by hand. Bytes
    // that are not valid UTF-8 are replaced, as the dump would otherwise throw.
    const std::string context = "round " + std::to_string(round) + ": " +
                                manifest.dump(-1, ' ', false, Json::error_handler_t::replace);
    try {
      // Every fifth round selects "Tokyo 1", which a mutation may have renamed, so this also
      // reaches the refusal for a missing selection. Every third round renders in global mode.
      const auto rendering = render(parsed, round % 5 == 0 ? "Tokyo 1" : "",
                                    round % 3 == 0 ? ProxyMode::global : ProxyMode::rule);
      ++rendered;
      withLeftOut += rendering.leftOut.empty() ? 0 : 1;
      expectFaithful(parsed, rendering, context, coreAll || round % 10 == 0);
    } catch (const base::StateError& e) {
      // A state error is the one accepted way to refuse. An exception of an unrelated type is not
      // caught here and fails the test.
      ++refused;
      const std::string message = e.message();
      if (std::getenv("TOVIRA_MUTATION_VERBOSE"))
        std::cout << "refused: " << message << "\n";
      EXPECT_EQ(message.find('\n'), std::string::npos) << context << ": " << message;
      // The refusals that may occur are missing credentials, a name used more than once, something
      // unsupported and a selected node that is not there. A message outside these points to a
      // refusal nobody planned for.
      const bool known = message.find(" is missing ") != std::string::npos ||
                         message.find(" is used more than once") != std::string::npos ||
                         message.find(" does not support ") != std::string::npos ||
                         message.starts_with("selected node ");
      EXPECT_TRUE(known) << context << ": " << message;
    }
    // Stops at the first failing round, so the output shows one manifest and not hundreds.
    if (::testing::Test::HasFailure())
      break;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  std::cout << rendered << " rendered (" << withLeftOut << " leaving something out), " << refused
            << " refused, in " << seconds.count() << " s\n";
  // Guards against a run that proves little: if most manifests were refused, few documents would
  // have been checked. With 3000 rounds at least 1501 must render.
  EXPECT_GT(rendered, rounds / 2);
}

} // namespace
} // namespace tovira
