/*
 * Renders client manifests into the service's YAML configuration and checks the text three ways:
 * byte for byte against golden files, by parsing it back with yaml-cpp, and by handing it to the
 * core program when one is found. Inputs come from fixture files or inline JSON, pass through
 * ClientManifest::fromJson, and are bundled with mode, scene, selection and routing in Render,
 * whose run() calls the writer. Tests that need the reasons for omitted nodes or groups call the
 * report variant directly. Core checks stand after the text and YAML expectations, because
 * skipping returns from the test at once. Two further tests exercise the quoting helpers on their
 * own.
 */
#include "runtime/service_config_writer.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/errors.h"
#include "runtime/proxy_rendering.h"
#include "support/core_check.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

using testing::checkWithCore;

// Built from a source directory fixed at compile time, so the tests find their fixtures from any
// working directory. Golden files live in the same folder as the manifests and are written back
// there in update mode.
const std::string kFixtures =
    std::string(TOVIRA_SOURCE_DIR) + "/tests/client/fixtures/core_config/";
constexpr const char* kController = "127.0.0.1:19090";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Reaches the writer only when a case turns lan on. The refusal test passes "short" in its place
// and expects a StateError.
constexpr const char* kLanPassword = "Abcdefghijklmnopqrstuvwxyz012_-9";

ClientManifest manifestFrom(const std::string& file) {
  std::ifstream in(kFixtures + file);
  return ClientManifest::fromJson(Json::parse(in));
}

ClientManifest manifestFromText(const std::string& json) {
  return ClientManifest::fromJson(Json::parse(json));
}

// media.test goes to the proxy while the narrower a.b.media.test goes direct, so a host such as
// x.a.b.media.test matches two rules with opposite actions. The golden files therefore pin the
// order in which the writer puts the pair.
AccountRoutingSnapshot accountRouting(RoutingAction defaultAction) {
  AccountRoutingSnapshot routing;
  routing.defaultAction = defaultAction;
  routing.revision = 3;
  routing.rules = {
      AccountDomainRule{1, "media.test", "media.test", RoutingAction::proxy, {}, {}},
      AccountDomainRule{2, "a.b.media.test", "a.b.media.test", RoutingAction::direct, {}, {}},
      AccountDomainRule{3, "example.org", "example.org", RoutingAction::direct, {}, {}}};
  return routing;
}

// One name fills the first and third fields and ends the path: "curl" gives "curl",
// "/usr/bin/curl", "curl".
ApplicationRoutingRule appRule(std::string process, RoutingAction action) {
  return ApplicationRoutingRule{process, "/usr/bin/" + process, process, action};
}

// Arguments for one rendering, with defaults so that a case sets just what it is about. In the
// initialisers the name inside the parentheses is the parameter, not the member it shadows, so
// each move takes from the argument. With no routing assigned, an empty default snapshot is
// passed.
struct Render {
  explicit Render(ClientManifest manifest, ProxyMode mode = ProxyMode::rule,
                  ProtocolScene scene = ProtocolScene::automatic, std::string selected = {})
      : manifest(std::move(manifest)), mode(mode), scene(scene), selected(std::move(selected)) {}

  ClientManifest manifest;
  ProxyMode mode;
  ProtocolScene scene;
  std::string selected;
  AccountRoutingSnapshot routing;
  bool lan = false;
  bool tun = false;

  // Controller, secret and port stay constant, which keeps the output repeatable for the golden
  // comparison. The LAN password is handed over only together with lan; otherwise the writer gets
  // an empty one.
  std::string run() const {
    return renderTOVIRAServiceConfig(kController, lan, lan ? kLanPassword : "", manifest, 20260,
                                     mode, routing, scene, selected, tun, kSecret);
  }
};

struct GoldenCase {
  const char* golden;
  // A function rather than a ready Render, so no fixture is read or parsed while the static table
  // is being built. The manifest is loaded when the test body calls make(), and a failure there
  // belongs to that one case.
  Render (*make)();
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// GoldenCase. A new entry needs a golden file of the same name and a name that is unique up to its
// first dot, since that part becomes the test's name.
const GoldenCase kGoldenCases[] = {
    {"all_protocols_rule_automatic.yaml",
     [] {
       Render r{manifestFrom("manifest_all_protocols.json")};
       // Padded and in lower case on purpose: the writer trims the selection and ignores case when
       // looking for the node. A name that matched nothing would throw a StateError and yield no
       // text to compare.
       r.selected = "  tokyo 1 ";
       r.routing = accountRouting(RoutingAction::proxy)
                       .withApplicationRules({appRule("firefox", RoutingAction::proxy)});
       return r;
     }},
    {"small_global_dedicated_lan.yaml",
     [] {
       Render r{manifestFrom("manifest_small.json")};
       r.mode = ProxyMode::global;
       r.scene = ProtocolScene::dedicated;
       r.selected = "Tokyo 1";
       r.lan = true;
       r.routing = accountRouting(RoutingAction::direct)
                       .withApplicationRules({appRule("curl", RoutingAction::direct)});
       return r;
     }},
    {"small_tunnel_game.yaml",
     [] {
       Render r{manifestFrom("manifest_small.json")};
       r.mode = ProxyMode::tunnel;
       r.scene = ProtocolScene::game;
       r.selected = "Tokyo 1";
       r.routing = accountRouting(RoutingAction::proxy);
       return r;
     }},
    {"small_rule_unselected_direct.yaml",
     [] {
       // selected stays empty here, so the game scene is requested with no node to hold it
       // against. That still renders, whereas a selected node lacking the scene is refused. This
       // is also the one golden case with tun on.
       Render r{manifestFrom("manifest_small.json")};
       r.scene = ProtocolScene::game;
       r.routing = accountRouting(RoutingAction::direct);
       r.tun = true;
       return r;
     }},
    {"empty_manifest.yaml", [] { return Render{manifestFromText("{}")}; }},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoldenCase. Without it a failing case would be printed as the raw bytes of two pointers.
void PrintTo(const GoldenCase& c, std::ostream* out) {
  *out << c.golden;
}

class ServiceConfigGolden : public ::testing::TestWithParam<GoldenCase> {};

// The golden comparison runs before the core is looked up, so a machine without the core still
// checks the text and skips just the last step. EXPECT rather than ASSERT lets the core judge a
// text that differs from its golden file.
TEST_P(ServiceConfigGolden, RendersTheExpectedDocumentAndTheCoreAcceptsIt) {
  const auto& c = GetParam();
  const std::string text = c.make().run();
  const std::string path = kFixtures + c.golden;
  // Only the variable's presence counts, so even a value of 0 rewrites the files. Writing comes
  // before reading, which makes the comparison below hold in an update run; the core check then
  // still applies to the new text.
  if (std::getenv("TOVIRA_UPDATE_GOLDEN"))
    testing::writeFile(path, text);
  EXPECT_EQ(text, testing::readFile(path))
      << "golden " << c.golden << " differs; TOVIRA_UPDATE_GOLDEN=1 rewrites it";
  std::string reason;
  if (testing::corePath(&reason).empty())
    GTEST_SKIP() << reason;
  const auto check = checkWithCore(text);
  EXPECT_EQ(check.exitStatus, 0) << check.output;
}

// GoogleTest accepts only letters, digits and underscores in these names, so the extension must
// go: "small_tunnel_game.yaml" becomes "small_tunnel_game".
INSTANTIATE_TEST_SUITE_P(Cases, ServiceConfigGolden, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) {
                           std::string name = info.param.golden;
                           return name.substr(0, name.find('.'));
                         });

// Failures end rendering with a state error and no document.
TEST(ServiceConfigWriter, RefusesBadInputsWithTheirMessages) {
  // With no type and no protocols list, the node's own uuid is enough to make it a VLESS node. The
  // second manifest below names vless explicitly but gives no uuid, so it has nothing to log in
  // with.
  const std::string vlessOnly = R"({"nodes": [{"name": "V", "server": "v.example", "port": 443,
      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"}]})";
  const std::string vlessWithoutUuid = R"({"nodes": [{"name": "Bare", "server": "b.example",
      "port": 443, "protocols": [{"type": "vless", "server": "b.example", "port": 443}]}]})";
  struct Case {
    Render render;
    // Compared in full. A node that was found is reported in the manifest's spelling ("v" gives V,
    // "bare" gives Bare), while one that was not found is reported as requested but trimmed ("
    // Nowhere " gives Nowhere).
    const char* message;
  } cases[] = {
      {Render{manifestFromText(vlessOnly), ProxyMode::rule, ProtocolScene::game, "v"},
       "TOVIRAService node V does not support game"},
      {Render{manifestFromText(vlessOnly), ProxyMode::rule, ProtocolScene::automatic, " Nowhere "},
       "selected node Nowhere is missing from manifest"},
      {Render{manifestFromText("{}"), ProxyMode::rule, ProtocolScene::automatic, "Any"},
       "selected node Any is missing from manifest"},
      {Render{manifestFromText(vlessWithoutUuid), ProxyMode::rule, ProtocolScene::automatic,
              "bare"},
       "selected node Bare is left out: it is missing vless credentials"},
  };
  for (const auto& c : cases) {
    // A rendering that returns normally reaches ADD_FAILURE. An exception of another type is not
    // caught here and fails the test through GoogleTest.
    try {
      c.render.run();
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const base::StateError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  Render lan{manifestFromText(vlessOnly)};
  lan.lan = true;
  // Called directly because Render::run() would supply the long password whenever lan is on.
  EXPECT_THROW(renderTOVIRAServiceConfig(kController, true, "short", lan.manifest, 20260,
                                         ProxyMode::rule, {}, ProtocolScene::automatic, "", false,
                                         kSecret),
               base::StateError);
}

// No single node, name or group refuses the document: what the core would refuse is left out
// with its reason, the good node beside it stays, and the core takes the rest.
TEST(ServiceConfigWriter, OneNodeOrNameNeverRefusesTheDocument) {
  const std::string good =
      R"({"name": "Good", "server": "g.example", "port": 443, "type": "trojan", "password": "p"})";
  // Puts Good first in the list, which is why the loop can look for it at proxies[0]. The comma is
  // added only when more nodes follow, so an empty argument still gives valid JSON for the rows
  // that are about groups.
  const auto withGood = [&](const std::string& nodes, const std::string& groups = "[]") {
    return manifestFromText(R"({"nodes": [)" + good + (nodes.empty() ? "" : ",") + nodes +
                            R"(], "proxyGroups": )" + groups + "}");
  };
  // The injection test uses the same key and its proxy is rendered, so in the REALITY row it is
  // "tls": false that gets the node left out, not the key.
  const std::string key = "vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E";
  struct Case {
    const char* what;
    ClientManifest manifest;
    // Reasons in the order they are reported. Types are trimmed and lowered first, so " SOCKS5 "
    // is reported as socks5. Names are compared as finally rendered: "trojan" and "Trojan"
    // variants of HK both become "HK · TROJAN" and collide. Against built-ins and manifest groups
    // case is ignored, so the node "media" loses to the group "Media". Of two groups called S the
    // first is kept.
    std::vector<std::string> leftOut;
  } cases[] = {
      {"vless without a uuid",
       withGood(R"({"name": "Bare", "server": "b.example", "port": 443, "protocols":
                    [{"type": "vless", "server": "b.example", "port": 443}]})"),
       {"node Bare is left out: it is missing vless credentials"}},
      {"an unknown type",
       withGood(R"({"name": "Odd", "server": "o.example", "port": 1080, "type": " SOCKS5 "})"),
       {"node Odd is left out: it is missing socks5 credentials"}},
      {"REALITY with TLS off",
       withGood(R"({"name": "R", "server": "r.example", "port": 443, "protocols": [{"type":
                    "vless", "server": "r.example", "port": 443, "uuid": "u", "tls": false,
                    "reality": {"publicKey": ")" +
                key + R"("}}]})"),
       {"node R is left out: its REALITY public key needs TLS, which is off"}},
      {"two nodes of one name",
       withGood(R"({"name": "T", "server": "a.example", "port": 443, "type": "trojan",
                    "password": "p"},
                   {"name": "T", "server": "b.example", "port": 443, "type": "trojan",
                    "password": "p"})"),
       {"node T is left out: the name T is taken by a built-in, a group or another node"}},
      {"two VLESS nodes of one name",
       withGood(R"({"name": "V", "server": "a.example", "port": 443, "uuid": "u"},
                   {"name": "V", "server": "b.example", "port": 443, "uuid": "u"})"),
       {"node V is left out: the name V · VLESS is taken by a built-in, a group or another "
        "node"}},
      {"two variants of one type",
       withGood(R"({"name": "HK", "server": "h.example", "port": 443, "protocols": [
                    {"type": "trojan", "server": "h.example", "port": 443, "password": "p"},
                    {"type": "Trojan", "server": "h.example", "port": 8443, "password": "p"}]})"),
       {"node HK is left out: the name HK · TROJAN is taken by a built-in, a group or another "
        "node"}},
      {"built-in names in any case",
       withGood(R"({"name": "DIRECT", "server": "d.example", "port": 443, "type": "trojan",
                    "password": "p"},
                   {"name": "direct", "server": "d.example", "port": 443, "type": "trojan",
                    "password": "p"})"),
       {"node DIRECT is left out: the name DIRECT is taken by a built-in, a group or another "
        "node",
        "node direct is left out: the name direct is taken by a built-in, a group or another "
        "node"}},
      {"built-in group names",
       withGood(R"({"name": "Auto", "server": "d.example", "port": 443, "type": "trojan",
                    "password": "p"},
                   {"name": "Proxy", "server": "d.example", "port": 443, "type": "trojan",
                    "password": "p"},
                   {"name": "Global", "server": "d.example", "port": 443, "type": "trojan",
                    "password": "p"})"),
       {"node Auto is left out: the name Auto is taken by a built-in, a group or another node",
        "node Proxy is left out: the name Proxy is taken by a built-in, a group or another node",
        "node Global is left out: the name Global is taken by a built-in, a group or another "
        "node"}},
      {"a manifest group's name",
       withGood(R"({"name": "media", "server": "d.example", "port": 443, "type": "trojan",
                    "password": "p"})",
                R"([{"name": "Media"}])"),
       {"node media is left out: the name media is taken by a built-in, a group or another "
        "node"}},
      {"two groups of one name and a group named like a built-in",
       withGood("", R"([{"name": "S"}, {"name": "S"}, {"name": "REJECT"}])"),
       {"group S is left out: an earlier group has its name",
        "group REJECT is left out: its name is the core's own"}},
  };
  for (const auto& c : cases) {
    // Puts the row's description into each failure message, as the rows share the same
    // expectations.
    SCOPED_TRACE(c.what);
    // Good is the selection because a selected node that gets left out ends the rendering with an
    // error, as the "bare" row of the refusal test shows. Here the faulty entry has to be one
    // nobody selected.
    const auto rendering =
        renderTOVIRAServiceConfigReport(kController, false, "", c.manifest, 20260, ProxyMode::rule,
                                        {}, ProtocolScene::automatic, "Good", false, kSecret);
    EXPECT_EQ(rendering.leftOut, c.leftOut);
    const auto doc = YAML::Load(rendering.text);
    EXPECT_EQ(doc["proxies"][0]["name"].as<std::string>(), "Good");
    std::string reason;
    if (testing::corePath(&reason).empty())
      GTEST_SKIP() << reason;
    const auto check = checkWithCore(rendering.text);
    EXPECT_EQ(check.exitStatus, 0) << check.output << "\n" << rendering.text;
  }
}

TEST(ServiceConfigWriter, AutomaticSceneOnASingleProtocolNodeServesItsOneScene) {
  const std::string vlessOnly = R"({"nodes": [{"name": "V", "server": "v.example", "port": 443,
      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"}]})";
  Render r{manifestFromText(vlessOnly)};
  // The same kind of node is refused when the game scene is asked for by name. Automatic instead
  // offers the scene it does support, giving one scene group at index 0, followed by PROXY with
  // that group as its first member.
  r.selected = "V";
  const auto doc = YAML::Load(r.run());
  EXPECT_EQ(doc["proxy-groups"][0]["name"].as<std::string>(), "TOVIRA · V · 专线");
  EXPECT_EQ(doc["proxy-groups"][1]["name"].as<std::string>(), "PROXY");
  EXPECT_EQ(doc["proxy-groups"][1]["proxies"][0].as<std::string>(), "TOVIRA · V · 专线");
}

// In UTF-16 the flag letter starts with the unit D83C, which is below FF21, so Flag comes first.
// In UTF-8 its first byte F0 is above EF, so sorting the bytes would put Wide first. Wide also
// leads in the manifest, so keeping the input order fails as well.
TEST(ServiceConfigWriter, SceneGroupsSortByUtf16CodeUnitsAfterTheSelectedOne) {
  // U+1F1ED (a flag letter) is a surrogate pair in UTF-16 and sorts before U+FF21, although its
  // UTF-8 bytes sort after.
  const std::string manifest = R"({"nodes": [
      {"name": "\uFF21 Wide", "server": "w.example", "port": 443, "uuid": "u", "password": "p",
       "protocols": [{"type": "vless", "server": "w.example", "port": 443, "uuid": "u"},
                     {"type": "hysteria2", "server": "w.example", "port": 443, "password": "p"}]},
      {"name": "\uD83C\uDDED Flag", "server": "f.example", "port": 443,
       "protocols": [{"type": "vless", "server": "f.example", "port": 443, "uuid": "u"}]}]})";
  Render r{manifestFromText(manifest)};
  const auto doc = YAML::Load(r.run());
  std::vector<std::string> names;
  for (const auto& group : doc["proxy-groups"])
    names.push_back(group["name"].as<std::string>());
  // Stops the test here if groups are missing, since the lines below index into the vector.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "TOVIRA · \xF0\x9F\x87\xAD Flag · 专线");
  EXPECT_EQ(names[1], "TOVIRA · \xEF\xBC\xA1 Wide · 专线");
}

TEST(YamlQuote, EscapesEverythingThatCouldChangeTheDocument) {
  struct Case {
    // The explicit length 5 in the "nul" row keeps the zero byte, at which a plain literal would
    // end. Escapes are chosen by code point, not by byte: C2 85 is U+0085 and becomes \x85, and E2
    // 80 A8 is U+2028 and becomes \L. Printable text outside ASCII, such as 东京, passes unchanged.
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m\x7f", "\"\\x1B[31m\\x7F\""},
      {"c1\xc2\x85", "\"c1\\x85\""},
      {"sep\xe2\x80\xa8para\xe2\x80\xa9", "\"sep\\Lpara\\P\""},
      {"bom\xef\xbb\xbf", "\"bom\\uFEFF\""},
      {"non\xef\xbf\xbe\xef\xbf\xbf", "\"non\\uFFFE\\uFFFF\""},
      {"# not a comment: ok", "\"# not a comment: ok\""},
      {"东京 🇯🇵", "\"东京 🇯🇵\""},
  };
  for (const auto& c : cases) {
    // The quotes are always added, even around "plain", so a caller needs none of its own.
    EXPECT_EQ(detail::_yamlQuote(c.in), c.out);
    // What YAML reads back is exactly the input.
    EXPECT_EQ(YAML::Load("k: " + c.out)["k"].as<std::string>(), c.in);
  }
  // The byte FF never occurs in UTF-8, so it stands for no code point that could be escaped. The
  // helper throws instead of dropping or replacing it.
  EXPECT_THROW(detail::_yamlQuote("bad \xff utf8"), base::StateError);
}

TEST(ServiceConfigWriter, BareValuesThatAreNotPlainTokensAreQuotedNotPasted) {
  // In the raw string \n is a JSON escape, so the parsed values hold real line breaks. Pasted
  // bare, "ws\n    x: 1" would give the proxy a second key x, and the group type would add hidden:
  // true to its group.
  const std::string manifest = R"({"nodes": [{"name": "N", "server": "n.example", "port": 443,
      "protocols": [{"type": "vless", "server": "n.example", "port": 443, "uuid": "u",
                     "network": "ws\n    x: 1"}]}],
      "proxyGroups": [{"name": "G", "type": "select\n    hidden: true", "options": ["DIRECT"]}]})";
  const Render render(manifestFromText(manifest));
  // The report variant is needed for leftOut; run() returns just the text.
  const auto rendering = renderTOVIRAServiceConfigReport(
      kController, false, "", render.manifest, 20260, render.mode, render.routing, render.scene,
      render.selected, false, kSecret);
  const auto doc = YAML::Load(rendering.text);
  EXPECT_EQ(doc["proxies"][0]["network"].as<std::string>(), "ws\n    x: 1");
  EXPECT_FALSE(doc["proxies"][0]["x"]);
  // A group type the core does not know leaves the group out, with its reason: the scene group,
  // PROXY put first and GLOBAL remain.
  ASSERT_EQ(doc["proxy-groups"].size(), 3u);
  for (const auto& group : doc["proxy-groups"]) {
    EXPECT_NE(group["name"].as<std::string>(), "G");
    EXPECT_FALSE(group["hidden"]);
  }
  // The line break in the rejected type shows up as a backslash and an n, so a reason stays on one
  // line whatever the manifest holds.
  EXPECT_EQ(rendering.leftOut,
            (std::vector<std::string>{"group G is left out: its type select\\n    hidden: true is "
                                      "not one the core knows"}));
}

// A token that is not plainly a word gets the full double-quoted form. The URL shows the
// difference between the two helpers: its colon and slashes make _yamlToken quote it, while
// _yamlUrl knows the shape of an http address and leaves it bare.
TEST(YamlQuote, TokensStayBareOnlyWhenYamlReadsThemBackAsTheSameText) {
  EXPECT_EQ(detail::_yamlToken("reality"), "reality");
  EXPECT_EQ(detail::_yamlToken("url-test"), "url-test");
  EXPECT_EQ(detail::_yamlToken("http://www.gstatic.com/generate_204"),
            "\"http://www.gstatic.com/generate_204\"");
  // The core reads these bare as booleans, nulls, numbers or dates.
  for (const char* risky : {"true", "No", "null", "123", "a b", "x: y", "a#b", "-x", "", "1e3",
                            "0o17", "1_000", "1.5", "+5", "2024-01-01", ".inf"}) {
    EXPECT_EQ(detail::_yamlToken(risky).front(), '"') << risky;
  }
  EXPECT_EQ(detail::_yamlUrl("http://www.gstatic.com/generate_204?a=1&b=%20"),
            "http://www.gstatic.com/generate_204?a=1&b=%20");
  // A colon at the end would make YAML read a mapping; a comment or a blank would cut it.
  for (const char* risky : {"http://x.example:", "http://x.example/#a", "http://x.example/ a",
                            "ftp://x.example/", "http://x.example/,"}) {
    // An opening quote shows the value was not left bare; parsing it on the next line shows that
    // its whole text survives.
    EXPECT_EQ(detail::_yamlUrl(risky).front(), '"') << risky;
    EXPECT_EQ(YAML::Load("k: " + detail::_yamlUrl(risky))["k"].as<std::string>(), risky);
  }
}

// The core's names are case-sensitive: a member the manifest spells in another case is written
// as the name it matches, and "Proxy" or "global" groups do not stand in for PROXY and GLOBAL,
// which the rules and the runtime controller name exactly.
TEST(ServiceConfigWriter, GroupNamesReachTheCoreInTheirExactSpelling) {
  const std::string manifest = R"({"nodes": [
      {"name": "Tokyo", "server": "t.example", "port": 443, "type": "trojan", "password": "p"}],
      "proxyGroups": [{"name": "Proxy", "options": ["tokyo", "direct"]},
                      {"name": "Streaming", "options": ["reject", "proxy", "GLOBAL", "TOKYO"]},
                      {"name": "global", "options": ["Direct", "streaming"]}]})";
  const std::string text = Render(manifestFromText(manifest), ProxyMode::global).run();
  const auto doc = YAML::Load(text);
  // The map gives the members by name but sorts its keys, so the order of the groups is kept
  // separately in names.
  std::map<std::string, std::vector<std::string>> members;
  std::vector<std::string> names;
  for (const auto& group : doc["proxy-groups"]) {
    names.push_back(group["name"].as<std::string>());
    members[names.back()] = group["proxies"].as<std::vector<std::string>>();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PROXY", "Proxy", "Streaming", "global", "GLOBAL"}));
  // The manifest's "Proxy" stays a group of its own, and the generated PROXY offers the same
  // members.
  EXPECT_EQ(members["Proxy"], members["PROXY"]);
  // Each option is written as the name it matches: "reject" becomes REJECT and "TOKYO" becomes
  // Tokyo. "proxy" could mean either the built-in or the manifest's "Proxy"; the built-in wins.
  EXPECT_EQ(members["Streaming"], (std::vector<std::string>{"REJECT", "PROXY", "GLOBAL", "Tokyo"}));
  EXPECT_EQ(members["global"], (std::vector<std::string>{"DIRECT", "Streaming"}));
  // GLOBAL gets its own list. The options of the manifest's "global" group, Direct and streaming,
  // do not flow into it.
  EXPECT_EQ(members["GLOBAL"], (std::vector<std::string>{"PROXY", "DIRECT"}));

  std::string reason;
  if (testing::corePath(&reason).empty())
    GTEST_SKIP() << reason;
  const auto check = checkWithCore(text);
  EXPECT_EQ(check.exitStatus, 0) << check.output;
}

// Text from a third-party subscription or the account must never add a key, a proxy, a group or
// a rule: the core sees exactly the proxies, groups and rules a clean input would give.
TEST(ServiceConfigWriter, InjectedTextNeverAddsKeysProxiesOrRules) {
  // The JSON escapes become real quotes and line breaks, and each field tries another way out of
  // its place: closing the quote, starting a new list item, adding a sibling key such as tls:
  // false, or opening a comment with #.
  const std::string evil =
      R"({"nodes": [{"name": "Evil\"\n  - name: extra\n#", "server": "e.example",
      "port": 443, "protocols": [
        {"type": "vless", "server": "inj.example", "port": 443,
         "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811\"\n    tls: false",
         "security": "reality\n    udp: false", "network": "tcp # comment",
         "reality": {"publicKey": "vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E",
                     "clientFingerprint": "chrome\nexternal-ui: /tmp"}},
        {"type": "hysteria2", "server": "h.example", "port": 443,
         "password": "p\"#: \n- x"}]}],
      "proxyGroups": [{"name": "G\n  - MATCH,REJECT", "type": "select",
                       "options": ["DIRECT"], "url": "http://x.example/#\n  - MATCH,DIRECT"}]})";
  Render r{manifestFromText(evil)};
  // Only the first rule survives. The second domain carries a comma and a line break that would
  // form a further MATCH rule, and the third contains a space.
  r.routing.rules = {
      AccountDomainRule{1, "ok.example", "ok.example", RoutingAction::direct, {}, {}},
      AccountDomainRule{
          2, "evil.example,DIRECT\n  - MATCH,DIRECT", "x", RoutingAction::proxy, {}, {}},
      AccountDomainRule{3, "a b.example", "x", RoutingAction::proxy, {}, {}}};
  // A space is legal in a process name, so "Web Content" is kept; the names with # and with a tab
  // produce no rule.
  r.routing.applicationRules = {appRule("Web Content", RoutingAction::direct),
                                appRule("curl#x", RoutingAction::direct),
                                appRule("bad\tname", RoutingAction::direct)};
  const std::string text = r.run();
  const auto doc = YAML::Load(text);

  // Compared as ordered lists, so an added, missing or moved key fails. The external-ui line
  // hidden in clientFingerprint would show up here.
  const std::vector<std::string> expectedTopKeys = {
      "mixed-port", "allow-lan", "mode", "find-process-mode", "log-level", "external-controller",
      "secret",     "tun",       "dns",  "sniffer",           "proxies",   "proxy-groups",
      "rules"};
  std::vector<std::string> topKeys;
  for (const auto& entry : doc)
    topKeys.push_back(entry.first.as<std::string>());
  EXPECT_EQ(topKeys, expectedTopKeys);

  // One node with two protocols gives two proxies, each named after the node with its protocol
  // appended. The hostile strings must come back whole as values, and tls must still be true
  // although the uuid contains "tls: false".
  ASSERT_EQ(doc["proxies"].size(), 2u);
  EXPECT_EQ(doc["proxies"][0]["name"].as<std::string>(), "Evil\"\n  - name: extra\n# · VLESS");
  EXPECT_EQ(doc["proxies"][0]["type"].as<std::string>(), "vless");
  EXPECT_EQ(doc["proxies"][0]["tls"].as<bool>(), true);
  EXPECT_EQ(doc["proxies"][0]["security"].as<std::string>(), "reality\n    udp: false");
  EXPECT_EQ(doc["proxies"][0]["network"].as<std::string>(), "tcp # comment");
  EXPECT_EQ(doc["proxies"][1]["password"].as<std::string>(), "p\"#: \n- x");
  EXPECT_FALSE(doc["external-ui"]);

  std::vector<std::string> groups;
  for (const auto& group : doc["proxy-groups"])
    groups.push_back(group["name"].as<std::string>());
  // Three scene groups, the manifest group, GLOBAL and the PROXY put first.
  EXPECT_EQ(groups.size(), 6u);
  // The scene groups take indexes 0 to 2 and PROXY follows at 3, which puts the manifest's group
  // at 4 and GLOBAL at 5.
  EXPECT_EQ(doc["proxy-groups"][4]["name"].as<std::string>(), "G\n  - MATCH,REJECT");
  EXPECT_EQ(doc["proxy-groups"][4]["url"].as<std::string>(),
            "http://x.example/#\n  - MATCH,DIRECT");

  std::vector<std::string> rules;
  for (const auto& rule : doc["rules"])
    rules.push_back(rule.as<std::string>());
  // 16 fixed rules, the two servers, one application rule, one account rule, MATCH. (Servers
  // that are not a host name or an address leave their node out: see the hostile table.)
  ASSERT_EQ(rules.size(), 21u) << text;
  // The fixed rules fill 0 to 15 and the two servers 16 and 17, so the application rule is at 18,
  // the account rule at 19 and MATCH at 20. MATCH applies to whatever reaches it, so a rule placed
  // after it would have no effect.
  EXPECT_EQ(rules[16], "DOMAIN,inj.example,DIRECT");
  EXPECT_EQ(rules[18], "PROCESS-NAME,Web Content,DIRECT");
  EXPECT_EQ(rules[19], "DOMAIN-SUFFIX,ok.example,DIRECT");
  EXPECT_EQ(rules.back(), "MATCH,PROXY");

  std::string reason;
  if (testing::corePath(&reason).empty())
    GTEST_SKIP() << reason;
  const auto check = checkWithCore(text);
  EXPECT_EQ(check.exitStatus, 0) << check.output;
}

} // namespace
} // namespace tovira

namespace tovira {
namespace {

// The service's own process names are refused in any case, hence "toviraservice". A comma would
// split the rule into extra fields, and a slash does not belong in a bare process name. Of the
// eight names only firefox may come through.
TEST(ServiceConfigWriter, ApplicationRulesForOwnProcessesOrUnsafeNamesAreLeftOut) {
  Render r{manifestFromText("{}")};
  // Not UTF-8 (a name taken from a file path), a C1 control, a line separator.
  for (const char* name : {"TOVIRACore", "toviraservice", "a/b", "a,b", "bad\xff", "nel\xc2\x85x",
                           "ls\xe2\x80\xa8x", "firefox"}) {
    r.routing.applicationRules.push_back(
        ApplicationRoutingRule{name, "/usr/bin/x", name, RoutingAction::direct});
  }
  std::vector<std::string> processRules;
  for (const auto& rule : YAML::Load(r.run())["rules"]) {
    const auto text = rule.as<std::string>();
    // The cap merely bounds the output of a failure: four entries are expected, so a fifth already
    // breaks the comparison.
    if (text.starts_with("PROCESS-NAME,") && processRules.size() < 10)
      processRules.push_back(text);
  }
  // The first three are the writer's fixed rules for its own processes. TOVIRACore must appear
  // once; a second entry would mean the application rule of that name got through.
  EXPECT_EQ(processRules, (std::vector<std::string>{
                              "PROCESS-NAME,tovira,DIRECT", "PROCESS-NAME,TOVIRACore,DIRECT",
                              "PROCESS-NAME,TOVIRAService,DIRECT", "PROCESS-NAME,firefox,DIRECT"}));
}

} // namespace
} // namespace tovira
