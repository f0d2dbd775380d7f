/*
 * Covers the clean-up of routing rules twice: as a plain function on a list, and as part of saving
 * to and loading from a preferences file in a sandbox. The first test calls normalize directly, so
 * it needs no file. The store tests run each load or save to its end with runUntilComplete before
 * they look at the result. What was saved is read back through a second Prefs on the same path, so
 * the comparison covers the file and not just the first object's state.
 */
#include "stores/application_routing_rule_store.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "support/sandbox.h"

using namespace tovira;

namespace {

// The default action is proxy, so a rule marked direct stands out and a test can tell which of two
// rules survived.
ApplicationRoutingRule appRule(std::string name, std::string path, std::string process,
                               RoutingAction action = RoutingAction::proxy) {
  return {std::move(name), std::move(path), std::move(process), action};
}

TEST(ApplicationRuleNormalize, KeepsTheFirstHundredIdentitiesSorted) {
  std::vector<ApplicationRoutingRule> rules;
  for (int i = 0; i < 150; ++i) {
    char name[16];
    // Names count down, from app149 for i = 0 to app050 for i = 99. The cut must follow input
    // order and come before the sort: sorting first would keep app000 to app099.
    std::snprintf(name, sizeof name, "app%03d", 149 - i);
    rules.push_back(appRule(name, std::string("/usr/bin/") + name, name));
  }
  auto kept = SharedPreferencesApplicationRoutingRuleStore::normalize(rules);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().processName, "app050");
  EXPECT_EQ(kept.back().processName, "app149");

  // The later rule of one identity wins; invalid ones are dropped; display names sort without
  // case, ties by identity.
  kept = SharedPreferencesApplicationRoutingRuleStore::normalize({
      appRule("Curl old", "/usr/bin/curl", " curl "),
      appRule("zeta", "/opt/zeta", "zeta"),
      appRule("curl", "/usr/local/bin/curl", "curl", RoutingAction::direct),
      appRule("Alpha", "relative/alpha", "alpha"),
      appRule("Beta", "/opt/beta", "beta2"),
      appRule("beta", "/opt/beta", "beta1"),
      appRule("self", "/opt/tovira/tovira", "tovira"),
  });
  std::vector<std::string> names;
  for (const auto& r : kept)
    names.push_back(r.displayName + "=" + r.processName);
  // The two curl rules have different paths and process names that differ only in spaces, yet one
  // remains. beta1 and beta2 share a path and both remain. Identity therefore follows the trimmed
  // process name, not the path.
  EXPECT_EQ(names,
            (std::vector<std::string>{"beta=beta1", "Beta=beta2", "curl=curl", "zeta=zeta"}));
  EXPECT_EQ(kept[2].action, RoutingAction::direct);

  // Once a hundred identities are held, even a replacement of a kept one is ignored.
  rules.clear();
  for (int i = 0; i < 100; ++i) {
    rules.push_back(appRule("n", "/bin/p" + std::to_string(i), "p" + std::to_string(i)));
  }
  // p0 is already held, so replacing it would turn its action to direct. The curl replacement
  // above worked because that list was not full.
  rules.push_back(appRule("late", "/bin/p0", "p0", RoutingAction::direct));
  kept = SharedPreferencesApplicationRoutingRuleStore::normalize(rules);
  for (const auto& r : kept)
    EXPECT_EQ(r.action, RoutingAction::proxy);
}

class ApplicationRuleStoreTest : public tovira::testing::Sandbox {
protected:
  std::filesystem::path prefsFile() const { return configHome() / "prefs.json"; }
};

TEST_F(ApplicationRuleStoreTest, SavesNormalisedRulesAndLoadsThemBack) {
  base::Prefs prefs(prefsFile());
  SharedPreferencesApplicationRoutingRuleStore store(prefs);
  // No file exists yet, and that counts as an empty list, not as an error.
  EXPECT_TRUE(base::runUntilComplete(store.load()).empty());

  base::runUntilComplete(
      store.save({appRule("zeta", "/opt/zeta", "zeta"),
                  appRule("Curl", "/usr/bin/curl", "curl", RoutingAction::direct),
                  appRule("bad", "bin/x", "x")}));
  // The exact text pins the key order and the upper-case action words, as well as the sorting and
  // the loss of the rule with a relative path.
  EXPECT_EQ(*prefs.getString(SharedPreferencesApplicationRoutingRuleStore::kPreferenceKey),
            R"([{"displayName":"Curl","executablePath":"/usr/bin/curl","processName":"curl",)"
            R"("action":"DIRECT"},{"displayName":"zeta","executablePath":"/opt/zeta",)"
            R"("processName":"zeta","action":"PROXY"}])");
  base::Prefs reopened(prefsFile());
  // The temporary store lives until the end of this full expression, so it outlasts the load that
  // runs inside it.
  auto loaded =
      base::runUntilComplete(SharedPreferencesApplicationRoutingRuleStore(reopened).load());
  EXPECT_EQ(loaded, (std::vector<ApplicationRoutingRule>{
                        appRule("Curl", "/usr/bin/curl", "curl", RoutingAction::direct),
                        appRule("zeta", "/opt/zeta", "zeta")}));
}

TEST_F(ApplicationRuleStoreTest, DamagedStoredTextLoadsWhatIsGood) {
  base::Prefs prefs(prefsFile());
  SharedPreferencesApplicationRoutingRuleStore store(prefs);
  const char* key = SharedPreferencesApplicationRoutingRuleStore::kPreferenceKey;
  // In turn: text that does not parse, blank text, an object where a list is expected, and a list
  // whose items are not objects.
  for (const char* text : {"not json", "   ", "{\"a\": 1}", "[1, 2]"}) {
    ASSERT_TRUE(base::runUntilComplete(prefs.setString(key, text)));
    EXPECT_TRUE(base::runUntilComplete(store.load()).empty()) << text;
  }
  // A value of another type under the key must also read as no rules.
  ASSERT_TRUE(base::runUntilComplete(prefs.setInt(key, 5)));
  EXPECT_TRUE(base::runUntilComplete(store.load()).empty());
  ASSERT_TRUE(base::runUntilComplete(prefs.setString(
      key, R"([{"executablePath": "/usr/bin/curl"}, {"executablePath": "relative"}, null])")));
  // Items are judged one by one. The first has only a path, so both names come from its last
  // component, curl, and the action falls back to proxy.
  EXPECT_EQ(base::runUntilComplete(store.load()),
            (std::vector<ApplicationRoutingRule>{appRule("curl", "/usr/bin/curl", "curl")}));
}

TEST_F(ApplicationRuleStoreTest, RejectedWriteFailsWithAStateError) {
  // The preferences file would live below a regular file, so no write can succeed (even as
  // root).
  tovira::testing::writeFile(configHome() / "blocker", "x");
  base::Prefs prefs(configHome() / "blocker" / "prefs.json");
  SharedPreferencesApplicationRoutingRuleStore store(prefs);
  try {
    base::runUntilComplete(store.save({appRule("curl", "/usr/bin/curl", "curl")}));
    ADD_FAILURE() << "the rejected write was reported as saved";
  } catch (const base::StateError& error) {
    // what() puts "Bad state: " before the message, so the prefix belongs in the expected text.
    EXPECT_STREQ(error.what(), "Bad state: application routing preference write was rejected");
  }
}

} // namespace
