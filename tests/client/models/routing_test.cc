/*
 * Pins down how routing rules are read from JSON, normalised, ordered, matched and written back.
 * Small builders make the expected rules, and a helper turns a refusal into text so that accepted
 * and refused inputs compare alike. Domain rules are sorted from most to least specific, and a
 * host takes the most specific rule whose domain covers it in whole labels. Application rules,
 * process names and two small answers read leniently follow. The tests share no state, so they may
 * run in any order.
 */
#include "models/routing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.h"
#include "base/errors.h"
#include "models/json_readers.h"
#include "models/linux_application_info.h"

using namespace tovira;

namespace {

// Gives both domain fields the same text and leaves the remaining fields at their defaults. The
// text is stored as given, without normalising, so callers pass it in the form they want compared.
AccountDomainRule rule(std::string domain, RoutingAction action = RoutingAction::proxy) {
  AccountDomainRule r;
  r.domain = domain;
  // The copy into domain has to come first, because this move may leave the parameter empty.
  r.displayDomain = std::move(domain);
  r.action = action;
  return r;
}

// The values go in by position: display name, executable path, process name, action. Three of them
// are strings, so a swapped pair would still compile.
ApplicationRoutingRule appRule(std::string name, std::string path, std::string process,
                               RoutingAction action = RoutingAction::proxy) {
  return {std::move(name), std::move(path), std::move(process), action};
}

// Keeps the order of the rules, so an ordering check compares and prints plain names.
std::vector<std::string> domains(const std::vector<AccountDomainRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    out.push_back(r.domain);
  return out;
}

// Returns the message of the FormatError that read throws. "(accepted)" stands for no throw, so an
// input that is wrongly taken shows up as a readable mismatch. An exception of another type is not
// caught here and fails the test.
template <class F> std::string formatErrorOf(F&& read) {
  try {
    read();
  } catch (const base::FormatError& error) {
    return error.message();
  }
  return "(accepted)";
}

// Letter case and surrounding blanks do not matter for the word direct. Other words, an empty
// string and values of the wrong JSON type end as proxy instead of raising an error, and proxy is
// also the default.
TEST(RoutingAction, ParsesOnlyDirectAsDirect) {
  EXPECT_EQ(RoutingAction::parse(" direct "), RoutingAction::direct);
  EXPECT_EQ(RoutingAction::parse("Direct"), RoutingAction::direct);
  for (const Json& value : {Json("PROXY"), Json("block"), Json(nullptr), Json(1), Json("")}) {
    EXPECT_EQ(RoutingAction::parse(value), RoutingAction::proxy) << value.dump();
  }
  EXPECT_EQ(RoutingAction(RoutingAction::direct).apiValue(), "DIRECT");
  EXPECT_EQ(RoutingAction().apiValue(), "PROXY");
}

// An empty result means that the host is refused, so one table serves for accepted and refused
// names. Accepted names come out trimmed, in lower case, as ASCII and without a single trailing
// dot.
TEST(NormalizeRoutingHost, ConvertsUnicodeNamesUnderUts46) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {" Sub.Media.TEST. ", "sub.media.test"},
      {"Bücher.example", "xn--bcher-kva.example"},
      {"bu\xCC\x88"
       "cher.example",
       "xn--bcher-kva.example"}, // decomposed ü is composed first
      {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
      {"例子.测试", "xn--fsqu00a.xn--0zwm56d"},
      {"ａｂｃ．com", "abc.com"},  // full-width letters and dot are mapped
      {"faß.de", "xn--fa-hia.de"}, // non-transitional: ß is kept
      {"10.0.0.1", "10.0.0.1"},
      {"", ""},
      {"   ", ""},
      {".", ""},
      // STD3 rules: only letters, digits and hyphens, never dropped silently.
      {"my_host.example", ""},
      {"ex*ample.com", ""},
      {"a b.com", ""},
      {"＿.com", ""}, // maps to "_"
      {"⑵.com", ""},  // maps to "(2)"
      {"::1", ""},
      // Hyphen rules.
      {"-abc.com", ""},
      {"abc-.com", ""},
      {"ab--cd.com", ""},
      {"xn--abc.com", ""}, // not valid Punycode
      // DNS length limits: labels of 1 to 63, names of at most 253.
      {"a..b", ""},
      {"a.b..", ""},
      {".a", ""},
      {"\xE2\x80\x8D.com", ""}, // a joiner out of context
      {"ab\xFF"
       "cd.com",
       ""}, // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeRoutingHost(c.input), c.expected) << c.input;
  }
  // 63 letters are the longest label that passes; the added "a" makes 64 and refuses the whole
  // name, not just that label.
  const std::string label63(63, 'a');
  EXPECT_EQ(normalizeRoutingHost(label63 + ".com"), label63 + ".com");
  EXPECT_EQ(normalizeRoutingHost(label63 + "a.com"), "");
  // Builds a name of exactly 253 characters: 63 rounds of "abc." give 252, and one "x" fills the
  // rest. The further "x" below turns the last label into "xx", which is valid in itself, so only
  // the total of 254 can be the reason for the refusal.
  std::string longest;
  while (longest.size() + 4 <= 253)
    longest += "abc.";
  longest += std::string(253 - longest.size(), 'x');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_EQ(normalizeRoutingHost(longest), longest);
  EXPECT_EQ(normalizeRoutingHost(longest + "x"), "");
  // The explicit length of 10 keeps the zero byte and the text behind it in the string. Code that
  // stopped at the zero would see "a.com" and accept it.
  EXPECT_EQ(normalizeRoutingHost(std::string("a.com\0evil", 10)), "");
}

// A rule covers its own domain and the names below it. Where several rules cover a host, the most
// specific one decides.
TEST(AccountRoutingSnapshot, SortsMostSpecificFirstAndMatchesWholeLabels) {
  AccountRoutingSnapshot snapshot;
  snapshot.rules = {rule("a.b.media.test"), rule("media.test", RoutingAction::direct),
                    rule("x.media.test"),   rule("b.media.test"),
                    rule("zz.test"),        rule("aa.test")};
  // More dots come first, then greater length, then text order. b.media.test and x.media.test tie
  // on dots and length, so their letters decide; media.test has one dot like aa.test but is
  // longer, so it precedes it.
  EXPECT_EQ(domains(snapshot.sortedRules()),
            (std::vector<std::string>{"a.b.media.test", "b.media.test", "x.media.test",
                                      "media.test", "aa.test", "zz.test"}));
  // The received order is kept; sorting makes a copy.
  EXPECT_EQ(snapshot.rules.front().domain, "a.b.media.test");

  struct Case {
    const char* host;
    const char* expected; // domain of the rule found, "" for none
  } cases[] = {
      {"media.test", "media.test"},
      {"Sub.Media.TEST.", "media.test"},
      {"a.media.test", "media.test"},
      {"x.media.test", "x.media.test"},
      {"q.a.b.media.test", "a.b.media.test"},
      {"badmedia.test", ""},
      {"test", ""},
      {"", ""},
      {"my_host.media.test", ""},
  };
  // q.a.b.media.test is covered by three rules and takes the one with the most labels.
  // badmedia.test ends in the text "media.test" but not at a label boundary, so it finds nothing.
  // my_host.media.test finds nothing either, although its ending fits, because the underscore
  // makes it an invalid host.
  for (const auto& c : cases) {
    auto found = snapshot.match(c.host);
    EXPECT_EQ(found ? found->domain : "", c.expected) << c.host;
  }
  EXPECT_EQ(snapshot.match("media.test")->action, RoutingAction::direct);

  // Equal dots and lengths compare by UTF-16 code units: U+1F600 (a surrogate pair) sorts
  // before U+FF5E, though its UTF-8 bytes sort after.
  AccountRoutingSnapshot unicode;
  // Both names have one dot and seven UTF-16 units, so only the text can decide, and the first
  // units are D83D and FF5E. In UTF-8 they take 9 and 11 bytes, so comparing byte lengths would
  // also give the opposite order.
  unicode.rules = {rule("\xEF\xBD\x9E\xEF\xBD\x9E.test"), rule("\xF0\x9F\x98\x80.test")};
  EXPECT_EQ(domains(unicode.sortedRules()),
            (std::vector<std::string>{"\xF0\x9F\x98\x80.test", "\xEF\xBD\x9E\xEF\xBD\x9E.test"}));
}

// Keys are accepted in camel case and in snake case. A revision at the top level wins over the one
// inside preferences, here 9 over 7, and may be a number written as text.
TEST(AccountRoutingSnapshot, ReadsPreferencesAndRulesAndWritesItsJson) {
  auto snapshot = AccountRoutingSnapshot::fromJson(Json::parse(R"({
      "preferences": {"defaultAction": "direct", "revision": 7}, "rules": []})"));
  EXPECT_EQ(snapshot.defaultAction, RoutingAction::direct);
  EXPECT_EQ(snapshot.revision, 7);
  snapshot = AccountRoutingSnapshot::fromJson(Json::parse(R"({
      "revision": "9", "preferences": {"default_action": "PROXY", "revision": 7},
      "rules": [{"id": 3.6, "domain": " Media.TEST ", "display_domain": "Media.test",
                 "action": "direct", "created_at": "2026-01-02T03:04:05.678Z",
                 "updatedAt": "yesterday"},
                {"domain": "x.test"}]})"));
  EXPECT_EQ(snapshot.defaultAction, RoutingAction::proxy);
  EXPECT_EQ(snapshot.revision, 9);
  ASSERT_EQ(snapshot.rules.size(), 2u);
  const auto& first = snapshot.rules[0];
  // A fractional id is rounded to the nearest integer, so 3.6 becomes 4.
  EXPECT_EQ(first.id, 4);
  EXPECT_EQ(first.domain, "media.test");
  EXPECT_EQ(first.displayDomain, "Media.test");
  EXPECT_EQ(first.action, RoutingAction::direct);
  ASSERT_TRUE(first.createdAt.has_value());
  EXPECT_EQ(first.createdAt->toIso8601String(), "2026-01-02T03:04:05.678Z");
  EXPECT_FALSE(first.updatedAt.has_value()); // "yesterday" is no time
  // Without a display domain of its own, a rule shows its domain.
  EXPECT_EQ(snapshot.rules[1].displayDomain, "x.test");
  EXPECT_EQ(snapshot.rules[1].action, RoutingAction::proxy);

  // Top-level keys stand in for a missing preferences object.
  snapshot = AccountRoutingSnapshot::fromJson(Json::parse(R"({"default_action": "DIRECT"})"));
  EXPECT_EQ(snapshot.defaultAction, RoutingAction::direct);
  // A value that is not an object reads as the empty snapshot, whereas a single rule of the wrong
  // type is an error.
  EXPECT_EQ(AccountRoutingSnapshot::fromJson(Json::array()), AccountRoutingSnapshot::empty());

  // The time is given at +01:00 and written in UTC, so 03:04:05 becomes 02:04:05 with its
  // microseconds kept. The application rule is added only to show that toJson leaves application
  // rules out.
  const Json written = AccountRoutingSnapshot::fromJson(Json::parse(R"({"revision": 2,
      "rules": [{"id": 5, "domain": "media.test", "action": "DIRECT",
                 "createdAt": "2026-01-02T03:04:05.678901+01:00"}]})"))
                           .withApplicationRules({appRule("curl", "/usr/bin/curl", "curl")})
                           .toJson();
  // Comparing the text also fixes the order of the keys, and shows that a time that was never set
  // is left out instead of being written as null.
  EXPECT_EQ(written.dump(),
            R"({"defaultAction":"PROXY","revision":2,"rules":[{"id":5,"domain":"media.test",)"
            R"("displayDomain":"media.test","action":"DIRECT",)"
            R"("createdAt":"2026-01-02T02:04:05.678901Z"}]})");
  // What is written reads back the same.
  auto reread = AccountRoutingSnapshot::fromJson(written);
  // The comparison is made on the JSON because the snapshots themselves differ: the application
  // rule was not written, so it cannot come back.
  EXPECT_EQ(reread.toJson(), written);
  EXPECT_TRUE(reread.applicationRules.empty());
}

// The first rule is valid, yet the missing domain in the second one makes the whole read fail, so
// a caller never gets a partial list.
TEST(AccountRoutingSnapshot, OneBadRuleRefusesTheWholeSnapshot) {
  EXPECT_EQ(formatErrorOf([] {
              AccountRoutingSnapshot::fromJson(
                  Json::parse(R"({"rules": [{"domain": "ok.test"}, {"id": 2}]})"));
            }),
            "invalid routing rule");
  for (const char* text : {R"({"domain": "   "})", R"({"domain": null})", "[]", "\"x.test\""}) {
    EXPECT_EQ(formatErrorOf([&] { AccountDomainRule::fromJson(Json::parse(text)); }),
              "invalid routing rule")
        << text;
  }
}

// Outer blanks and repeated slashes are removed from the path. Display name and process name, when
// absent, are both taken from the last part of the path, here "curl".
TEST(ApplicationRoutingRule, ReadsNormalisedPathsAndRefusesInvalidRules) {
  auto curl =
      ApplicationRoutingRule::fromJson(Json::parse(R"({"executablePath": " //usr//bin/curl "})"));
  EXPECT_EQ(curl, appRule("curl", "/usr/bin/curl", "curl"));
  auto named = ApplicationRoutingRule::fromJson(Json::parse(
      R"({"display_name": " Firefox ", "executable_path": "/usr/lib/firefox/firefox",
          "process_name": " firefox-bin ", "action": "direct"})"));
  EXPECT_EQ(named,
            appRule("Firefox", "/usr/lib/firefox/firefox", "firefox-bin", RoutingAction::direct));
  // The identity follows the process name that was given, not the "firefox" at the end of the
  // path.
  EXPECT_EQ(named.identity(), "firefox-bin");
  EXPECT_EQ(ApplicationRoutingRule::fromJson(named.toJson()), named);
  EXPECT_EQ(named.toJson().dump(), R"({"displayName":"Firefox","executablePath":)"
                                   R"("/usr/lib/firefox/firefox","processName":"firefox-bin",)"
                                   R"("action":"DIRECT"})");

  // Refused are a relative path, a path without a file name, a missing path, a value that is not
  // an object, and the client's own processes. Those are recognised by the name taken from the
  // path as well as by an explicit process name.
  for (const char* text :
       {R"({"executablePath": "bin/curl"})", R"({"executablePath": "/opt/tovira/tovira"})",
        R"({"executablePath": "/usr/bin/x", "processName": "TOVIRACore"})",
        R"({"executablePath": "/"})", R"({})", "[]"}) {
    EXPECT_EQ(formatErrorOf([&] { ApplicationRoutingRule::fromJson(Json::parse(text)); }),
              "invalid application routing rule")
        << text;
  }

  // An application's fields get the same trimming and path clean-up as the JSON fields, so both
  // sources lead to equal rules.
  LinuxApplicationInfo app{" Files ", " /usr//bin/nautilus ", " nautilus ", true};
  EXPECT_EQ(ApplicationRoutingRule::fromApplication(app, RoutingAction::direct),
            appRule("Files", "/usr/bin/nautilus", "nautilus", RoutingAction::direct));
}

TEST(LinuxProcessName, FollowsTheLengthCharacterAndOwnNameRules) {
  EXPECT_TRUE(isValidLinuxProcessName(std::string(255, 'a')));
  EXPECT_FALSE(isValidLinuxProcessName(std::string(256, 'a')));
  // Lengths count UTF-16 units: 255 letters outside the basic plane are 510 units.
  EXPECT_TRUE(isValidLinuxProcessName(std::string(127 * 1, 'a') + [] {
    std::string s;
    for (int i = 0; i < 64; ++i)
      s += "\xF0\x9F\x98\x80";
    return s;
  }()));
  for (const char* name : {" firefox ", "Web Content", "chrome_crashpad", "火狐"}) {
    EXPECT_TRUE(isValidLinuxProcessName(name)) << name;
  }
  // Commas, slashes and line breaks are refused anywhere in a name. The client's own names are
  // compared after trimming, so blanks around one do not get it through.
  for (const char* name :
       {"", "   ", "a,b", "a/b", "a\nb", "a\rb", "TOVIRASERVICE", "tovira", " TOVIRACore "}) {
    EXPECT_FALSE(isValidLinuxProcessName(name)) << name;
  }
  EXPECT_EQ(normalizeLinuxApplicationPath("  ///usr//local///bin/app  "), "/usr/local/bin/app");
  EXPECT_EQ(normalizeLinuxApplicationPath("   "), "");
  // The process name is what follows the last slash, trimmed. A path that ends in a slash
  // therefore gives an empty name and not "bin".
  EXPECT_EQ(linuxProcessNameFromPath("//opt//app/ my tool "), "my tool");
  EXPECT_EQ(linuxProcessNameFromPath("/usr/bin/"), "");
  EXPECT_EQ(linuxProcessNameFromPath(""), "");
}

// Numbers may arrive as text and "yes" counts as true. A revision answer that is not an object
// reads as zero and unchanged; a preview accepts an empty object but refuses an array.
TEST(RoutingRevisionAndPreview, ReadLeniently) {
  EXPECT_EQ(RoutingRevisionInfo::fromJson(Json::parse(R"({"revision": "12", "changed": "yes"})")),
            (RoutingRevisionInfo{12, true}));
  EXPECT_EQ(RoutingRevisionInfo::fromJson(Json("12")), (RoutingRevisionInfo{0, false}));
  EXPECT_EQ(RoutingDomainPreview::fromJson(Json::parse(
                R"({"registrableDomain": " media.test ", "displayDomain": " Media.test "})")),
            (RoutingDomainPreview{"media.test", "Media.test"}));
  EXPECT_EQ(RoutingDomainPreview::fromJson(Json::object()), (RoutingDomainPreview{"", ""}));
  EXPECT_EQ(formatErrorOf([] { RoutingDomainPreview::fromJson(Json::array()); }),
            "invalid routing preview");
}

} // namespace
