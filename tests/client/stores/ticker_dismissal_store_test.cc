// The ticker's dismissals in the preferences: kept for their scope, replaced at once by another
// scope, and lost quietly when what is stored cannot be read.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "stores/ticker_dismissal_store.h"
#include "support/sandbox.h"

using namespace tovira;

namespace {

class TickerDismissalStoreTest : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Kept as a member so that a test can open the same file a second time.
    path = configHome() / "tovira" / "preferences.json";
    prefs = std::make_unique<base::Prefs>(path);
  }
  void TearDown() override {
    prefs.reset();
    Sandbox::TearDown();
  }
  base::Json stored() {
    // A missing preference reads as JSON null, so a write that did not happen shows up as a failed
    // comparison.
    return base::parseJson(prefs->getString(TickerDismissalStore::kPreferenceKey).value_or("null"));
  }
  std::filesystem::path path;
  std::unique_ptr<base::Prefs> prefs;
};

TEST_F(TickerDismissalStoreTest, KeysSurviveARestartForTheirScopeOnly) {
  {
    TickerDismissalStore store(*prefs);
    store.ensureScope("user:sid:a");
    store.dismiss("4:1");
    store.dismiss("2:3");
    // A repeated dismissal adds no second entry, and the stored keys keep the order in which they
    // first came.
    store.dismiss("4:1");
    EXPECT_TRUE(store.dismissed("4:1"));
    // Lets the writes finish before the store goes out of scope and the preferences are read back.
    base::drainLoop();
  }
  EXPECT_EQ(stored(), base::parseJson(R"({"scope":"user:sid:a","keys":["4:1","2:3"]})"));
  // Reopening the file stands for a restart: what the next store knows can only come from the
  // disk.
  prefs.reset();
  prefs = std::make_unique<base::Prefs>(path);

  TickerDismissalStore store(*prefs);
  store.ensureScope("user:sid:a");
  EXPECT_TRUE(store.dismissed("2:3"));
  store.ensureScope("guest");
  EXPECT_FALSE(store.dismissed("2:3"));
  base::drainLoop();
  // The other scope's keys are gone from the disk at once, not at the next dismissal.
  EXPECT_EQ(stored(), base::parseJson(R"({"scope":"guest","keys":[]})"));
  // Returning to the first scope brings nothing back, since its keys were overwritten and not set
  // aside.
  store.ensureScope("user:sid:a");
  EXPECT_FALSE(store.dismissed("2:3"));
}

TEST_F(TickerDismissalStoreTest, UnreadableOrForeignContentStartsEmpty) {
  // In turn: no JSON, no object, keys that are not a list, another scope's keys, and keys without
  // a scope.
  const std::string contents[] = {"not json", "[]", R"({"scope":"guest","keys":"4:1"})",
                                  R"({"scope":"user:sid:b","keys":["4:1"]})",
                                  R"({"keys":["4:1"]})"};
  for (const std::string& content : contents) {
    base::runUntilComplete(prefs->setString(TickerDismissalStore::kPreferenceKey, content));
    TickerDismissalStore store(*prefs);
    store.ensureScope("guest");
    EXPECT_FALSE(store.dismissed("4:1")) << content;
    // Unreadable content still counts as loaded.
    EXPECT_TRUE(store.loaded());
  }
  base::runUntilComplete(prefs->setString(TickerDismissalStore::kPreferenceKey,
                                          R"({"scope":"guest","keys":["4:1", 7]})"));
  TickerDismissalStore store(*prefs);
  store.ensureScope("guest");
  EXPECT_TRUE(store.dismissed("4:1"));
  // The number in the list is taken as the text 7 and does not spoil the entry beside it.
  EXPECT_TRUE(store.dismissed("7"));
}

} // namespace
