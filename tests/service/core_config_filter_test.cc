/*
 * Checks that the filter either rewrites a YAML core configuration into one fixed spelling or
 * refuses it with a ServiceError naming what is wrong. Accepted documents are judged by their
 * tree, which must survive without the two controller entries, and by their exact text. Refusals
 * are tables of inputs with expected messages, run through a helper that turns the exception into
 * a string. Stored fixtures feed the acceptance test, and one of them is also the base that the
 * refusal tables extend or edit. Where a core is at hand, it also has to accept the filtered text.
 */
#include "tovira-service/core_config_filter.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/core_check.h"
#include "support/sandbox.h"
#include "tovira-service/messages.h"

namespace tovira::service {
namespace {

namespace fs = std::filesystem;

// TOVIRA_SOURCE_DIR has to be a string literal supplied by the build, so the fixtures are found
// whatever directory the test runs in.
const fs::path kFixtures = fs::path(TOVIRA_SOURCE_DIR) / "tests/client/fixtures/core_config";

// Turns the outcome into text a table can compare: the refusal message, or "(accepted)" when
// nothing is thrown. An exception of another type is not caught here, so it fails the test instead
// of passing for a refusal.
std::string errorOf(const std::string& text) {
  try {
    filterCoreConfig(text);
  } catch (const ServiceError& e) {
    // The return type is a string, so the message is copied before the exception object goes away.
    return e.what();
  }
  return "(accepted)";
}

// The same tree: scalars with the same text, mappings with the same keys in the same order.
::testing::AssertionResult sameTree(const YAML::Node& a, const YAML::Node& b,
                                    const std::string& path) {
  // Comparing kinds first lets the checks below look at the kind of one side only. Tags are not
  // compared, so ss and "ss" count as equal, which is needed because the filter adds quotes to
  // text.
  if (a.Type() != b.Type())
    return ::testing::AssertionFailure() << path << ": different kinds";
  if (a.IsScalar() && a.Scalar() != b.Scalar()) {
    return ::testing::AssertionFailure()
           << path << ": \"" << a.Scalar() << "\" became \"" << b.Scalar() << "\"";
  }
  if (a.IsSequence() || a.IsMap()) {
    // The walks below rely on equal sizes: the map walk tests only the left iterator for its end,
    // and an extra entry on the right would otherwise go unnoticed.
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << path << ": different sizes";
  }
  if (a.IsSequence()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The path grows with the recursion, so a difference deep down is reported like
      // small.yaml.proxies[0].port. The first mismatch ends the comparison.
      auto same = sameTree(a[i], b[i], path + "[" + std::to_string(i) + "]");
      if (!same)
        return same;
    }
  }
  if (a.IsMap()) {
    // The two iterators move in step, so the same keys in another order count as a difference.
    // This holds the filter to the order of its input.
    auto left = a.begin();
    auto right = b.begin();
    for (; left != a.end(); ++left, ++right) {
      const std::string key = left->first.Scalar();
      if (key != right->first.Scalar())
        return ::testing::AssertionFailure() << path << ": key " << key << " moved";
      auto same = sameTree(left->second, right->second, path + "." + key);
      if (!same)
        return same;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string readFixture(const std::string& name) {
  return tovira::testing::readFile(kFixtures / name);
}

// The application's own output for a small manifest with LAN sharing, minus nothing.
std::string goodConfig() {
  return readFixture("small_global_dedicated_lan.yaml");
}

TEST(CoreConfigFilter, EveryGoldenConfigurationPassesWithItsMeaningAndTheCoreAcceptsIt) {
  // Counts the fixtures read, because a loop over an empty directory would pass without checking
  // anything.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() != ".yaml")
      continue;
    ++seen;
    const std::string text = tovira::testing::readFile(entry.path());
    std::string filtered;
    // ASSERT leaves the test on a refusal, so the checks below never run on an empty result. The
    // message operand is evaluated only on failure, which is when errorOf runs the filter again to
    // show the reason.
    ASSERT_NO_THROW(filtered = filterCoreConfig(text)) << entry.path() << ": " << errorOf(text);

    YAML::Node original = YAML::Load(text);
    // The filter drops these two entries, so they leave the original as well before the trees are
    // compared. Removing a key that is absent does nothing.
    original.remove("external-controller");
    original.remove("secret");
    EXPECT_TRUE(sameTree(original, YAML::Load(filtered), entry.path().filename().string()));
    // The line feed put in front of the text lets the search also find a key on the very first
    // line. It matches at column 0 only, so a nested key of the same name does not count.
    for (const std::string gone : {"external-controller", "secret"}) {
      EXPECT_EQ(("\n" + filtered).find("\n" + gone + ":"), std::string::npos) << entry.path();
    }
    // Written by the service itself, it passes its own filter unchanged.
    EXPECT_EQ(filterCoreConfig(filtered), filtered);

    if (!tovira::testing::corePath().empty()) {
      // The filtered text has lost its controller entries, so adding them here creates no
      // duplicate keys. The text must end in a line feed for the first added key to start its own
      // line.
      const auto check = tovira::testing::checkWithCore(
          filtered + "external-controller: \"127.0.0.1:9\"\nsecret: \"x\"\n");
      EXPECT_EQ(check.exitStatus, 0) << entry.path() << "\n" << check.output;
    }
  }
  EXPECT_GE(seen, 5);
}

TEST(CoreConfigFilter, RefusesEveryFormThatCouldHideAnEntryFromOneReader) {
  // In the first cases this follows a comment and an unusual line break. A reader that ends the
  // line there sees a second key, while one that does not sees only a longer comment, so the two
  // would disagree about the document.
  const std::string hidden = "external-controller-unix: /tmp/open.sock\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"mode: rule # note\r" + hidden, "the configuration holds a carriage return at line 1"},
      {"mode: rule # note\xC2\x85" + hidden,
       "the configuration holds a line break other than a line feed at line 1"},
      {"mode: rule # note\xE2\x80\xA8" + hidden,
       "the configuration holds a line break other than a line feed at line 1"},
      {"mode: rule # note\xE2\x80\xA9" + hidden,
       "the configuration holds a line break other than a line feed at line 1"},
      {"\xEF\xBB\xBFmode: rule\n", "the configuration holds a byte-order mark at line 1"},
      {"mode: rule\nname: \"a\xEF\xBB\xBF\"\n",
       "the configuration holds a byte-order mark at line 2"},
      {"mode: rule\n\tlog-level: info\n", "the configuration holds a control character at line 2"},
      {"mode: \"r\xC3\x28\"\n", "the configuration is not valid UTF-8 at line 1"},
      {"mode: \"\xC0\xAF\"\n", "the configuration is not valid UTF-8 at line 1"},
      {"? !!binary ZXh0ZXJuYWwtY29udHJvbGxlci11bml4\n: /tmp/open.sock\n",
       "the configuration uses a tag at line 1"},
      {"!!binary ZXh0ZXJuYWwtY29udHJvbGxlci11bml4: /tmp/open.sock\n",
       "the configuration uses a tag at line 1"},
      {"mode: !!str rule\n", "the configuration uses a tag at line 1"},
      {"tun: !custom {enable: true}\n", "the configuration uses a tag at line 1"},
      {"mode: &m rule\nlog-level: *m\n", "the configuration uses an anchor at line 1"},
      {"tun: &t\n  enable: true\n", "the configuration uses an anchor at line 1"},
      {"<<: {external-controller-unix: /tmp/open.sock}\n",
       "the configuration uses a merge key at line 1"},
      {"tun:\n  <<: {auto-redirect: true}\n", "the configuration uses a merge key at line 2"},
      {"{mode: rule, external-controller-unix: /tmp/open.sock}\n",
       "the configuration must be a block mapping"},
      {"mode: rule\nmode: global\n", "the configuration repeats a key at line 2"},
      {"tun:\n  enable: true\n  enable: false\n", "the configuration repeats a key at line 3"},
      {"mode: rule\n---\n" + hidden, "the configuration holds more than one document"},
      {"- mode\n", "the configuration is not a YAML mapping"},
      {"", "the configuration is empty"},
      {"? [a]\n: b\n", "the configuration uses a key that is not text at line 1"},
  };
  // PrintToString escapes control bytes, so a failing case shows which invisible character it
  // held.
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(c.text), c.error) << ::testing::PrintToString(c.text);
  // Nesting deep enough to exhaust a recursive reader ends in a refusal, not a crash.
  EXPECT_NE(errorOf("mode: " + std::string(100000, '[')), "(accepted)");
  // Repeated "- " on one line opens one block sequence inside another, so this reaches great depth
  // without a bracket, while the case above does it with flow sequences. The wording of the
  // refusal is left open.
  std::string nested = "mode:\n";
  for (int i = 0; i < 20000; ++i)
    nested += "- ";
  EXPECT_NE(errorOf(nested + "x\n"), "(accepted)");
}

TEST(CoreConfigFilter, RefusesEveryEntryAndValueTheApplicationNeverWrites) {
  const struct {
    std::string entry;
    // Only the beginning of the message is compared, so it may go on with details. "In the
    // document" stands for the top level, where nested cases further down name the mapping, such
    // as "in tun".
    std::string error;
  } cases[] = {
      {"socks-port: 22\n", "the configuration key in the document is not accepted"},
      {"redir-port: 7892\n", "the configuration key in the document is not accepted"},
      {"tproxy-port: 7893\n", "the configuration key in the document is not accepted"},
      {"bind-address: \"*\"\n", "the configuration key in the document is not accepted"},
      {"interface-name: eth0\n", "the configuration key in the document is not accepted"},
      {"routing-mark: 6666\n", "the configuration key in the document is not accepted"},
      {"listeners:\n  - name: open\n    type: socks\n    port: 1080\n    listen: 0.0.0.0\n",
       "the configuration key in the document is not accepted"},
      {"iptables:\n  enable: true\n", "the configuration key in the document is not accepted"},
      {"ntp:\n  enable: true\n  write-to-system: true\n",
       "the configuration key in the document is not accepted"},
      {"external-controller-unix: /tmp/open.sock\n",
       "the configuration key in the document is not accepted"},
      {"external-controller-tls: 127.0.0.1:9443\n",
       "the configuration key in the document is not accepted"},
      {"external-ui: /tmp/ui\n", "the configuration key in the document is not accepted"},
      {"rule-providers: {}\n", "the configuration key in the document is not accepted"},
      {"proxy-providers: {}\n", "the configuration key in the document is not accepted"},
      {"hosts: {}\n", "the configuration key in the document is not accepted"},
      {"Mode: rule\n", "the configuration key in the document is not accepted"},
  };
  // The first test shows that this fixture is accepted, so a refusal below comes from the one
  // change a case makes.
  const std::string base = goodConfig();
  for (const auto& c : cases) {
    // The entry is appended at column 0, which makes it a top-level key. The fixture therefore has
    // to end with a line feed.
    const std::string error = errorOf(base + c.entry);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.entry << " gave " << error;
  }

  // Entries the writer does produce, with values it never writes.
  const struct {
    // Among the spellings below, 0x4f24 equals 20260, and 020260 is 8368 to a reader that takes a
    // leading zero as octal. Even the same number is refused unless it is written in plain
    // decimal.
    std::string from;
    std::string to;
    // A prefix of the message again. List positions count from 0, so tun.dns-hijack[1] is the
    // second entry and proxies[2] the third proxy.
    std::string error;
  } replaced[] = {
      {"mixed-port: 20260", "mixed-port: 0", "the configuration value of mixed-port"},
      {"mixed-port: 20260", "mixed-port: 70000", "the configuration value of mixed-port"},
      {"mixed-port: 20260", "mixed-port: \"20260\"", "the configuration value of mixed-port"},
      {"mixed-port: 20260", "mixed-port: 020260", "the configuration value of mixed-port"},
      {"mixed-port: 20260", "mixed-port: 0x4f24", "the configuration value of mixed-port"},
      // The core runs as root: a port only root may take would serve anyone who asks.
      {"mixed-port: 20260", "mixed-port: 80",
       "the configuration value of mixed-port is a port below 1024 at line 1"},
      {"mixed-port: 20260", "mixed-port: 1023",
       "the configuration value of mixed-port is a port below 1024 at line 1"},
      // LAN sharing without its password would open the proxy to the whole network.
      {"authentication:\n  - \"tovira:Abcdefghijklmnopqrstuvwxyz012_-9\"", "authentication: []",
       "allow-lan needs the LAN sharing credentials (an authentication entry)"},
      {"allow-lan: true", "allow-lan: yes", "the configuration value of allow-lan"},
      {"  - \"tovira:Abcdefghijklmnopqrstuvwxyz012_-9\"", "  - \"guest:guest\"",
       "the configuration value of authentication[0]"},
      {"  - \"tovira:Abcdefghijklmnopqrstuvwxyz012_-9\"", "  - \"tovira:short\"",
       "the configuration value of authentication[0]"},
      {"allow-lan: true", "allow-lan: \"true\"", "the configuration value of allow-lan"},
      {"  - 127.0.0.1/32", "  - 0.0.0.0/0", "the configuration value of skip-auth-prefixes[0]"},
      {"log-level: info", "log-level: debug", "the configuration value of log-level"},
      {"  auto-route: true", "  auto-route: false", "the configuration value of tun.auto-route"},
      {"  auto-route: true", "  auto-redirect: true", "the configuration key in tun"},
      {"  stack: system", "  stack: gvisor", "the configuration value of tun.stack"},
      {"  device: TOVIRA", "  device: eth0", "the configuration value of tun.device"},
      {"    - tcp://any:53", "    - 0.0.0.0/0", "the configuration value of tun.dns-hijack[1]"},
      {"  enhanced-mode: fake-ip", "  listen: 0.0.0.0:53", "the configuration key in dns"},
      {"    - 8.8.8.8", "    - dhcp://eth0", "the configuration value of dns.nameserver[1]"},
      {"    type: trojan", "    type: trojan\n    interface-name: eth0",
       "the configuration key in proxies[2]"},
      {"    type: trojan", "    type: trojan\n    dialer-proxy: x",
       "the configuration key in proxies[2]"},
      {"    type: trojan", "    type: socks5", "the configuration value of proxies[2].type"},
      {"    port: 443", "    port: true", "the configuration value of proxies[0].port"},
      {"  - MATCH,GLOBAL", "  - RULE-SET,x,DIRECT", "the configuration value of rules"},
      {"  - MATCH,GLOBAL", "  - 123", "the configuration value of rules"},
      {"  - MATCH,GLOBAL", "  - null", "the configuration value of rules"},
      {"    url: http://www.gstatic.com/generate_204", "    url: file:///etc/shadow",
       "the configuration value of proxy-groups"},
  };
  for (const auto& c : replaced) {
    // The added line feed makes the match end at the end of a line, so "port: 443" cannot hit
    // "port: 4430". Only the first match is edited, which is why the expected index is that of the
    // first such entry.
    const auto at = base.find(c.from + "\n");
    // Stops the test when the fixture no longer holds the line, since replacing at npos would
    // throw out_of_range without naming the case.
    ASSERT_NE(at, std::string::npos) << c.from;
    std::string text = base;
    // The length leaves out the line feed used in the search, so the following line stays
    // separate.
    text.replace(at, c.from.size(), c.to);
    const std::string error = errorOf(text);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.to << " gave " << error;
  }
}

TEST(CoreConfigFilter, LanSharingNeedsItsCredentialsAndTheLowestPortIs1024) {
  const std::string credentials =
      "authentication:\n  - \"tovira:Abcdefghijklmnopqrstuvwxyz012_-9\"\n";
  // A short document is enough here: the filter does not insist on ports, proxies or rules. The
  // secret is accepted on input although it is dropped from the output.
  const std::string rest = "mode: rule\nsecret: x\n";
  // The rule concerns the document as a whole: allow-lan is refused when it comes first with no
  // authentication key, and also when it comes last before an empty list. An empty list counts as
  // no credentials.
  EXPECT_EQ(errorOf("allow-lan: true\n" + rest),
            "allow-lan needs the LAN sharing credentials (an authentication entry)");
  EXPECT_EQ(errorOf(rest + "allow-lan: true\nauthentication: []\n"),
            "allow-lan needs the LAN sharing credentials (an authentication entry)");
  // lanCredentials reports whether an authentication entry is present, not whether sharing is on,
  // as the next checks show with allow-lan set to false.
  const CheckedCoreConfig shared = checkCoreConfig("allow-lan: true\n" + credentials + rest);
  EXPECT_TRUE(shared.lanCredentials);
  // Credentials without sharing stay ready for a settings change that turns sharing on.
  EXPECT_TRUE(checkCoreConfig("allow-lan: false\n" + credentials + rest).lanCredentials);
  // Without sharing, missing credentials are no error: the document is accepted and the flag is
  // false, whether allow-lan is false or absent.
  EXPECT_FALSE(checkCoreConfig("allow-lan: false\n" + rest).lanCredentials);
  EXPECT_FALSE(checkCoreConfig(rest).lanCredentials);
  // The lower limit is inclusive: 1024 passes, while the replacement table above shows 1023
  // refused.
  EXPECT_EQ(errorOf("mixed-port: 1\n" + rest),
            "the configuration value of mixed-port is a port below 1024 at line 1");
  EXPECT_EQ(errorOf("mixed-port: 1024\n" + rest), "(accepted)");
}

TEST(CoreConfigFilter, TextComesBackExactlyAndControllerEntriesAreDropped) {
  const std::string text = "mixed-port: 7890\n"
                           "external-controller: 127.0.0.1:19090\n"
                           "secret: \"s\"\n"
                           "proxies:\n"
                           "  - name: \"say \\\"hi\\\" \\\\ \\L \\x01 \\t \\u00e9\"\n"
                           "    type: ss\n"
                           "    server: host.example\n"
                           "    port: 8388\n"
                           "    cipher: aes-128-gcm\n"
                           "    password: 'it''s'\n"
                           "    plugin: obfs\n"
                           "    plugin-opts:\n"
                           "      mode: tls\n"
                           "      host: \"a: b # c\"\n"
                           "proxy-groups: []\n"
                           "rules:\n"
                           "  - MATCH,DIRECT\n";
  const std::string filtered = filterCoreConfig(text);
  EXPECT_EQ(filtered, "mixed-port: 7890\n"
                      "proxies:\n"
                      "  - name: \"say \\\"hi\\\" \\\\ \\u2028 \\x01 \\x09 \xC3\xA9\"\n"
                      "    type: \"ss\"\n"
                      "    server: \"host.example\"\n"
                      "    port: 8388\n"
                      "    cipher: \"aes-128-gcm\"\n"
                      "    password: \"it's\"\n"
                      "    plugin: \"obfs\"\n"
                      "    plugin-opts:\n"
                      "      mode: \"tls\"\n"
                      "      host: \"a: b # c\"\n"
                      "proxy-groups: []\n"
                      "rules:\n"
                      "  - \"MATCH,DIRECT\"\n");
  // The exact text above fixes the spelling; this comparison confirms that the new spelling still
  // means the same.
  YAML::Node original = YAML::Load(text);
  original.remove("external-controller");
  original.remove("secret");
  EXPECT_TRUE(sameTree(original, YAML::Load(filtered), ""));

  // Numbers, dates and booleans that YAML readers could take for something else must be quoted
  // where text is expected.
  for (const char* value : {"12345", "0x1F", "1e3", "2024-01-01", "yes", "Off", "~", ".inf"}) {
    // A proxy with just a name and a password is accepted, so the missing quotes are the sole
    // reason for the refusal.
    const std::string plain =
        "proxies:\n  - name: node\n    password: " + std::string(value) + "\n";
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(errorOf(plain).rfind("the configuration value of proxies[0].password", 0), 0u)
        << value;
    const std::string quotedValue =
        "proxies:\n  - name: node\n    password: \"" + std::string(value) + "\"\n";
    // The same characters in quotes pass and come back unchanged, while the plain name next to
    // them gains quotes.
    EXPECT_EQ(filterCoreConfig(quotedValue),
              "proxies:\n  - name: \"node\"\n    password: \"" + std::string(value) + "\"\n");
  }
}

TEST(CoreConfigFilter, QuotedTextReadsTheSameToTheCore) {
  TOVIRA_REQUIRE_CORE();
  // A name with every kind of character that needs escaping, used by a group and a rule: the
  // core accepts the document only when all three spellings read the same.
  const std::string name = "n \\\" \\\\ \\L \\P \\x85 \\uFEFF \\x7F #: , é";
  const std::string text = "mixed-port: 7890\n"
                           "proxies:\n"
                           "  - name: \"" +
                           name +
                           "\"\n"
                           "    type: trojan\n"
                           "    server: host.example\n"
                           "    port: 443\n"
                           "    password: p\n"
                           "proxy-groups:\n"
                           "  - name: G\n"
                           "    type: select\n"
                           "    proxies:\n"
                           "      - \"" +
                           name +
                           "\"\n"
                           "rules:\n"
                           "  - MATCH,G\n";
  // The filtered text goes to the core as it is, with no controller entries added, so the result
  // depends on the filter's own output.
  const auto check = tovira::testing::checkWithCore(filterCoreConfig(text));
  EXPECT_EQ(check.exitStatus, 0) << check.output;
}

} // namespace
} // namespace tovira::service
