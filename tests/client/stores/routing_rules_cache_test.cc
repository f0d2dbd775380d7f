/*
 * Checks how routing rules are kept in the preferences: one cached copy per account, filed by
 * e-mail, and one guest copy under a fixed key. Storage tests share a fixture that opens a
 * preferences file inside the sandbox, and they run each load or save to completion before looking
 * at the outcome. The guest store's edits take a snapshot and return the edited one, so those
 * tests chain the results and follow ids and revisions without saving.
 */
#include "stores/routing_rules_cache.h"

#include <filesystem>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/prefs.h"
#include "stores/guest_routing_rules_store.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

using base::runUntilComplete;

class RoutingStores : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    prefs_.emplace(configHome() / "tovira" / "preferences.json");
  }
  void TearDown() override {
    // Reverse order of SetUp: the preferences are released while the sandbox holding their file
    // still stands.
    prefs_.reset();
    Sandbox::TearDown();
  }
  base::Prefs& prefs() { return *prefs_; }
  const auto always() {
    return [] { return true; };
  }

private:
  std::optional<base::Prefs> prefs_;
};

// The routing-domain rules of the guest store touch no preferences.
base::Prefs& untouchedPrefs() {
  // Static, so the returned reference stays valid for as long as a store may hold it.
  static base::Prefs prefs(std::filesystem::path("/nonexistent/tovira/preferences.json"));
  return prefs;
}

AccountRoutingSnapshot snapshotWith(std::vector<std::string> domains) {
  AccountRoutingSnapshot snapshot;
  std::int64_t id = 0;
  for (auto& domain : domains) {
    // Ids count up from 1 in list order. The two trailing fields stay empty, which gives a later
    // test its rule without a creation time.
    snapshot.rules.push_back(
        AccountDomainRule{++id, domain, domain, RoutingAction::direct, {}, {}});
  }
  return snapshot;
}

TEST_F(RoutingStores, AccountCopyIsFiledUnderTheNormalisedEmail) {
  RoutingRulesCache cache(prefs());
  EXPECT_EQ(RoutingRulesCache::keyForEmail("  Ann@Example.COM "),
            "tovira.routing-rules.ann@example.com");
  auto snapshot = snapshotWith({"media.test"});
  snapshot.revision = 4;
  runUntilComplete(cache.save(" Ann@Example.COM", snapshot, always()));
  // A second cache has nothing in memory, so whatever it loads must come from what the first one
  // stored.
  RoutingRulesCache fresh(prefs());
  auto loaded = runUntilComplete(fresh.load("ann@example.com "));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 4);
  EXPECT_EQ(loaded->rules.size(), 1u);
  // A load also makes its result the active snapshot.
  EXPECT_EQ(fresh.active(), loaded);
  EXPECT_FALSE(runUntilComplete(fresh.load("  ")));
}

TEST_F(RoutingStores, LateSaveOfASupersededCallerWritesNothingAndKeepsActive) {
  RoutingRulesCache cache(prefs());
  runUntilComplete(cache.save("a@x.test", snapshotWith({"one.test"}), always()));
  // The guard refuses from the start, so neither the stored copy nor the active one may change.
  runUntilComplete(cache.save("a@x.test", snapshotWith({"two.test"}), [] { return false; }));
  EXPECT_EQ(cache.active()->rules[0].domain, "one.test");
  EXPECT_EQ(runUntilComplete(cache.load("a@x.test"))->rules[0].domain, "one.test");

  // Ownership lost during the write: stored, but not made active.
  int calls = 0;
  runUntilComplete(
      cache.save("a@x.test", snapshotWith({"three.test"}), [&] { return ++calls == 1; }));
  // Checked without another load, because a load would make the stored three.test active.
  EXPECT_EQ(cache.active()->rules[0].domain, "one.test");
  cache.clearActive();
  EXPECT_FALSE(cache.active());
}

TEST_F(RoutingStores, UnreadableCopiesReadAsNoneOrTheEmptySnapshot) {
  ASSERT_TRUE(runUntilComplete(prefs().setString("tovira.routing-rules.a@x.test", "not json")));
  // Valid JSON this time, but the rule has an id and nothing else.
  ASSERT_TRUE(runUntilComplete(
      prefs().setString(GuestRoutingRulesStore::kPreferenceKey, "{\"rules\": [{\"id\": 1}]}")));
  RoutingRulesCache cache(prefs());
  EXPECT_FALSE(runUntilComplete(cache.load("a@x.test")));
  GuestRoutingRulesStore guest(prefs());
  EXPECT_EQ(runUntilComplete(guest.load()), AccountRoutingSnapshot::empty());
}

TEST_F(RoutingStores, GuestSaveRoundTripsAndRefusedWriteFails) {
  GuestRoutingRulesStore guest(prefs());
  auto snapshot =
      guest.upsertRule(AccountRoutingSnapshot::empty(), "Media.Test", RoutingAction::proxy);
  runUntilComplete(guest.save(snapshot, always()));
  auto loaded = runUntilComplete(guest.load());
  // The edit lower-cases the domain before it is stored.
  EXPECT_EQ(loaded.rules.at(0).domain, "media.test");
  EXPECT_EQ(loaded.revision, 1);

  // A file where the preferences folder should be makes every write fail.
  testing::writeFile(configHome() / "blocker", "not a folder");
  base::Prefs blockedPrefs(configHome() / "blocker" / "preferences.json");
  GuestRoutingRulesStore blocked(blockedPrefs);
  try {
    runUntilComplete(blocked.save(snapshot, always()));
    FAIL();
  } catch (const base::StateError& e) {
    EXPECT_EQ(e.message(), "failed to save guest routing rules");
  }
}

TEST(GuestRoutingRulesStore, PreviewAcceptsDomainsAndRefusesEverythingElse) {
  GuestRoutingRulesStore guest(untouchedPrefs());
  // Scheme, port, path, query and a trailing dot are dropped, and capitals are folded. The display
  // form is the ASCII one as well, even for the international name.
  const std::pair<const char*, const char*> accepted[] = {
      {"example.com/path?q=1", "example.com"},
      {"HTTPS://Sub.Example.COM:8443/x", "sub.example.com"},
      {"  münchen.example ", "xn--mnchen-3ya.example"},
      {"http://a-b.example.", "a-b.example"},
  };
  for (auto [input, domain] : accepted) {
    EXPECT_EQ(guest.preview(input).domain, domain) << input;
    EXPECT_EQ(guest.preview(input).displayDomain, domain) << input;
  }
  // DNS allows 63 characters in a label, so 64 is the shortest length that must fail.
  const std::string longLabel(64, 'a');
  for (const std::string& input : std::vector<std::string>{
           "", "   ", "ftp://example.com", "user@example.com", "https://u:p@example.com",
           "localhost", "printer.local", "nas.lan", "site.cn", "cn", "192.168.1.1", "single",
           "exa mple.com", "exa\tmple.com", longLabel + ".com", "-bad.example.com",
           "bad-.example.com", "exa_mple.com"}) {
    try {
      guest.preview(input);
      // Records the failure without leaving the loop, so the remaining inputs are still tried.
      ADD_FAILURE() << "accepted: " << input;
    } catch (const base::FormatError& e) {
      EXPECT_EQ(e.message(), "invalid routing domain");
    }
  }
}

TEST(GuestRoutingRulesStore, EditsKeepIdsCountRevisionsAndMoveReplacedRulesToTheEnd) {
  GuestRoutingRulesStore guest(untouchedPrefs());
  auto s = guest.upsertRule(AccountRoutingSnapshot::empty(), "one.test", RoutingAction::proxy);
  EXPECT_EQ(s.rules.at(0).id, 1);
  auto withSeven = snapshotWith({"a.test"});
  withSeven.rules[0].id = 7;
  // The new id follows the stored one, 7 giving 8; counting the rules would have given 2.
  EXPECT_EQ(guest.upsertRule(withSeven, "b.test", RoutingAction::proxy).rules.back().id, 8);
  // Stored numbers at the top of the range do not overflow.
  auto atLimit = withSeven;
  atLimit.rules[0].id = atLimit.revision = std::numeric_limits<std::int64_t>::max();
  const auto pastLimit = guest.upsertRule(atLimit, "b.test", RoutingAction::proxy);
  // No number follows the maximum, so the id falls back to 1, which is free here. The revision
  // stays at the maximum.
  EXPECT_EQ(pastLimit.rules.back().id, 1);
  EXPECT_EQ(pastLimit.revision, std::numeric_limits<std::int64_t>::max());

  s = guest.upsertRule(s, "two.test", RoutingAction::direct);
  const auto created = s.rules[0].createdAt;
  // Matches one.test despite the capitals: the rule keeps id 1 and its creation time, takes the
  // new action and lands behind two.test.
  s = guest.upsertRule(s, "ONE.test", RoutingAction::direct);
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules[1].domain, "one.test");
  EXPECT_EQ(s.rules[1].id, 1);
  EXPECT_EQ(s.rules[1].createdAt, created);
  EXPECT_EQ(s.rules[1].action, RoutingAction::direct);
  EXPECT_EQ(s.revision, 3);

  // A rule that came without a creation time gets one when it is replaced.
  auto undated = snapshotWith({"old.test"});
  EXPECT_TRUE(guest.upsertRule(undated, "old.test", RoutingAction::proxy).rules[0].createdAt);

  // Unlike an upsert, this changes the action and leaves the rule in its place.
  s = guest.moveRule(s, s.rules[0], RoutingAction::proxy);
  EXPECT_EQ(s.rules[0].action, RoutingAction::proxy);
  s = guest.deleteRule(s, s.rules[1]);
  EXPECT_EQ(s.rules.size(), 1u);
  s = guest.setDefaultAction(s, RoutingAction::direct);
  EXPECT_EQ(s.defaultAction, RoutingAction::direct);
  // Three upserts, one move, one deletion and one change of default make six. The undated edit
  // worked on a separate snapshot and does not count.
  EXPECT_EQ(s.revision, 6);
  EXPECT_TRUE(s.applicationRules.empty());
}

} // namespace
} // namespace tovira
