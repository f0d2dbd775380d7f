/*
 * Checks how shown node loads are derived and how they are kept steady between refreshes.
 * NodeDisplayLoadPolicy shifts a load by an offset that depends on the minute and a hash of the
 * node's key, and NodeLoadCacheStorage remembers the shown values in the preferences for sixty
 * seconds. The NodeLoadCache fixture gives each test its own preferences file in a sandbox, and
 * apply and document act on the same scope, so a test can seed, refresh and inspect one stored
 * list. Times are passed in explicitly, so no test waits.
 */
#include "nodes/node_load_cache_storage.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"
#include "base/prefs.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

using std::chrono::seconds;

// Lies exactly on a minute, so adding 59 s stays within the same offset and adding 60 s moves to
// the next.
const base::DateTime kNewYear = base::DateTime::utc(2026, 1, 1);

NodeInfo node(std::string id, std::string name, std::int64_t load) {
  NodeInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  info.loadPercent = load;
  return info;
}

std::vector<std::int64_t> loads(const std::vector<NodeInfo>& nodes) {
  std::vector<std::int64_t> values;
  for (const auto& n : nodes)
    values.push_back(n.loadPercent);
  return values;
}

// The hash multiplies by 31 and adds each code point, modulo 2^31. For "node-1" a load of 50 is
// shown as 54 throughout the first minute and as 49 in the second, so the offset goes from 4 to
// -1.
TEST(NodeDisplayLoadPolicy, OffsetFollowsTheMinuteAndTheKeysCodePoints) {
  EXPECT_EQ(NodeDisplayLoadPolicy::keyHash("node-1"), 1107311398);
  EXPECT_EQ(NodeDisplayLoadPolicy::displayedLoad(kNewYear, 50, "node-1"), 54);
  EXPECT_EQ(NodeDisplayLoadPolicy::displayedLoad(kNewYear + seconds(59), 50, "node-1"), 54);
  EXPECT_EQ(NodeDisplayLoadPolicy::displayedLoad(kNewYear + seconds(60), 50, "node-1"), 49);
  // A character beyond the basic plane counts once, as its code point.
  EXPECT_EQ(NodeDisplayLoadPolicy::keyHash("\xF0\x9F\x87\xAF"), 0x1F1EF);
  // Worked out: 97 * 31 = 3007, plus 8364 for the three-byte character, makes 11371. Hashing bytes
  // instead of code points would give another number.
  EXPECT_EQ(NodeDisplayLoadPolicy::keyHash("a\xE2\x82\xAC"), (97 * 31 + 0x20AC) % (1LL << 31));
}

TEST(NodeDisplayLoadPolicy, StaysWithinTheRangeForEveryMinute) {
  for (int minute = 0; minute < 11; ++minute) {
    const auto now = kNewYear + std::chrono::minutes(minute);
    for (const char* key : {"node-1", "b", "Tokyo 03"}) {
      // A negative load is treated like 0, so the result is just the offset, held at 0 from below
      // and at most 5.
      const auto none = NodeDisplayLoadPolicy::displayedLoad(now, -1, key);
      EXPECT_GE(none, 0);
      EXPECT_LE(none, 5);
      EXPECT_LE(NodeDisplayLoadPolicy::displayedLoad(now, 100, key), 100);
      EXPECT_LE(NodeDisplayLoadPolicy::displayedLoad(now, 250, key), 100);
      EXPECT_GE(NodeDisplayLoadPolicy::displayedLoad(now, 0, key), 0);
      EXPECT_GE(NodeDisplayLoadPolicy::displayedLoad(now, 95, key), 90);
    }
  }
}

TEST(NodeDisplayLoadCacheEntry, ReadsLoadsLenientlyAndRefusesWhatItCannotRead) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> load;
  };
  // Halves round up, so 42.5 gives 43; numeric text is trimmed; out-of-range loads are clamped to
  // 0 and 100. A node name alone is enough to identify an entry, but a blank id without a name is
  // not. An empty load in a case means the entry must be refused.
  const std::vector<Case> cases = {
      {R"({"nodeId":"a","displayedLoad":42.6,"fetchedAt":"2026-01-01T00:00:00Z"})", 43},
      {R"({"nodeId":"a","displayedLoad":42.5,"fetchedAt":"2026-01-01T00:00:00Z"})", 43},
      {R"({"nodeId":"a","displayedLoad":" 42 ","fetchedAt":"2026-01-01T00:00:00Z"})", 42},
      {R"({"nodeName":"n","displayedLoad":130,"fetchedAt":"2026-01-01T00:00:00Z"})", 100},
      {R"({"nodeId":"a","displayedLoad":-4,"fetchedAt":"2026-01-01T00:00:00Z"})", 0},
      {R"({"nodeId":"a","displayedLoad":"4x","fetchedAt":"2026-01-01T00:00:00Z"})", {}},
      {R"({"nodeId":"a","displayedLoad":"","fetchedAt":"2026-01-01T00:00:00Z"})", {}},
      {R"({"nodeId":"a","fetchedAt":"2026-01-01T00:00:00Z"})", {}},
      {R"({"nodeId":"a","displayedLoad":4,"fetchedAt":"yesterday"})", {}},
      {R"({"nodeId":"  ","displayedLoad":4,"fetchedAt":"2026-01-01T00:00:00Z"})", {}},
      {R"([1])", {}},
  };
  for (const auto& c : cases) {
    const auto entry = NodeDisplayLoadCacheEntry::fromJson(base::parseJson(c.json));
    EXPECT_EQ(entry.isValid(), c.load.has_value()) << c.json;
    if (c.load) {
      EXPECT_EQ(entry.displayedLoad, *c.load) << c.json;
    } else {
      EXPECT_EQ(entry, NodeDisplayLoadCacheEntry::invalid()) << c.json;
    }
  }
  // A time with an offset is converted on reading: 02:00 at +02:00 is midnight UTC, and it is
  // written back in UTC with milliseconds.
  const auto local = NodeDisplayLoadCacheEntry::fromJson(base::parseJson(
      R"({"nodeId":"a","displayedLoad":4,"fetchedAt":"2026-01-01T02:00:00+02:00"})"));
  EXPECT_TRUE(local.fetchedAt.isUtc());
  EXPECT_EQ(local.fetchedAt, kNewYear);
  EXPECT_EQ(local.toJson().at("fetchedAt"), "2026-01-01T00:00:00.000Z");
}

class NodeLoadCache : public testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Has to follow Sandbox::SetUp, because the path comes from the sandbox's configuration
    // folder. TearDown goes the other way and drops the preferences before the sandbox.
    prefs_.emplace(configHome() / "tovira" / "preferences.json");
  }
  void TearDown() override {
    prefs_.reset();
    Sandbox::TearDown();
  }
  std::vector<NodeInfo> apply(const std::vector<NodeInfo>& nodes, base::DateTime now) {
    return base::runUntilComplete(NodeLoadCacheStorage::apply(*prefs_, nodes, now, kScope));
  }
  base::Json document() {
    // Without a stored value the text "null" is parsed, so the caller gets a JSON null rather than
    // a parse error.
    return base::parseJson(
        prefs_->getString(NodeLoadCacheStorage::cacheKeyForScope(kScope)).value_or("null"));
  }
  // The spaces and capitals exercise the key's normalisation. Without the two spaces the scope is
  // 27 bytes, which makes the 36 Base64 characters the key test expects.
  static constexpr const char* kScope = " API.example|Ann@Example.com ";
  std::optional<base::Prefs> prefs_;
};

TEST_F(NodeLoadCache, KeyIsTheUnpaddedUrlSafeBase64OfTheLowerCaseScope) {
  EXPECT_EQ(NodeLoadCacheStorage::cacheKeyForScope(kScope),
            "tovira.linux.node_load_cache.v1.YXBpLmV4YW1wbGV8YW5uQGV4YW1wbGUuY29t");
  // "?" "?>" is "Pz8-" in the URL-safe alphabet.
  EXPECT_EQ(NodeLoadCacheStorage::cacheKeyForScope("?"
                                                   "?>"),
            "tovira.linux.node_load_cache.v1.Pz8-");
}

TEST_F(NodeLoadCache, ShownValuesHoldForSixtySecondsFromTheirFirstShowing) {
  const std::vector<NodeInfo> nodes = {node("node-1", "One", 50), node("", "Nameless", 20),
                                       node("n3", "Three", -1)};
  // The node without an id is keyed by its name, and the load of -1 is shown as if it were 0.
  const auto first = apply(nodes, kNewYear);
  EXPECT_EQ(first[0].loadPercent, 54);
  EXPECT_EQ(first[1].loadPercent, NodeDisplayLoadPolicy::displayedLoad(kNewYear, 20, "Nameless"));
  EXPECT_EQ(first[2].loadPercent, NodeDisplayLoadPolicy::displayedLoad(kNewYear, 0, "n3"));

  // The service's loads changed, and so did the minute: the shown values stay.
  std::vector<NodeInfo> changed = {node("node-1", "One", 90), node("", "Nameless", 80),
                                   node("n3", "Three", 70)};
  EXPECT_EQ(loads(apply(changed, kNewYear + seconds(59))), loads(first));
  // One microsecond short of sixty seconds still reuses the value; at exactly sixty it is computed
  // anew from the current load and minute.
  EXPECT_EQ(loads(apply(changed, kNewYear + std::chrono::microseconds(59'999'999))), loads(first));
  // Reloads do not extend the 60 s.
  const auto later = kNewYear + seconds(60);
  EXPECT_EQ(loads(apply(changed, later)),
            (std::vector<std::int64_t>{NodeDisplayLoadPolicy::displayedLoad(later, 90, "node-1"),
                                       NodeDisplayLoadPolicy::displayedLoad(later, 80, "Nameless"),
                                       NodeDisplayLoadPolicy::displayedLoad(later, 70, "n3")}));
  EXPECT_EQ(document()[0].at("fetchedAt"), "2026-01-01T00:01:00.000Z");
}

// The stored time lies 5 s after the given now. A negative age must not pass as fresh, so the
// result is the computed 54, not the stored 99.
TEST_F(NodeLoadCache, RememberedValueFromTheFutureIsNotReused) {
  base::runUntilComplete(prefs_->setString(
      NodeLoadCacheStorage::cacheKeyForScope(kScope),
      R"([{"nodeId":"node-1","nodeName":"One","displayedLoad":99,"fetchedAt":"2026-01-01T00:00:05Z"}])"));
  EXPECT_EQ(apply({node("node-1", "One", 50)}, kNewYear)[0].loadPercent, 54);
}

TEST_F(NodeLoadCache, BrokenElementsAreIgnoredAndOthersStillReused) {
  base::runUntilComplete(prefs_->setString(
      NodeLoadCacheStorage::cacheKeyForScope(kScope),
      R"([17,{"nodeId":"a","displayedLoad":"x","fetchedAt":"2026-01-01T00:00:00Z"},
          {"nodeId":"b","displayedLoad":7,"fetchedAt":"2026-01-01T00:00:00Z"}])"));
  const auto shown = apply({node("a", "A", 50), node("b", "B", 50)}, kNewYear + seconds(1));
  // Applied one second later, but within the same minute, so the policy gives the same value for
  // kNewYear.
  EXPECT_EQ(shown[0].loadPercent, NodeDisplayLoadPolicy::displayedLoad(kNewYear, 50, "a"));
  EXPECT_EQ(shown[1].loadPercent, 7);
  // A document that does not parse at all counts as an empty cache and does not fail the refresh.
  base::runUntilComplete(
      prefs_->setString(NodeLoadCacheStorage::cacheKeyForScope(kScope), "{not json"));
  EXPECT_EQ(apply({node("b", "B", 50)}, kNewYear)[0].loadPercent,
            NodeDisplayLoadPolicy::displayedLoad(kNewYear, 50, "b"));
}

TEST_F(NodeLoadCache, OnlyTheFirstThreeHundredNodesAreRemembered) {
  std::vector<NodeInfo> nodes;
  for (int i = 0; i < 350; ++i)
    nodes.push_back(node("id-" + std::to_string(i), "Node " + std::to_string(i), i % 101));
  const auto shown = apply(nodes, kNewYear);
  ASSERT_EQ(shown.size(), 350u);
  for (int i = 0; i < 350; ++i) {
    EXPECT_EQ(shown[i].loadPercent,
              NodeDisplayLoadPolicy::displayedLoad(kNewYear, i % 101, "id-" + std::to_string(i)));
  }
  const auto stored = document();
  ASSERT_EQ(stored.size(), 300u);
  EXPECT_EQ(stored[299].at("nodeId"), "id-299");
  // The document is what the next load sees, read from the file.
  prefs_.reset();
  prefs_.emplace(configHome() / "tovira" / "preferences.json");
  std::vector<NodeInfo> changed = nodes;
  // Mirrors each load so a reused value can be told from a new one: node 299 goes from 97 to 3,
  // and node 300, which was not remembered, from 98 to 2.
  for (auto& n : changed)
    n.loadPercent = 100 - n.loadPercent % 101;
  const auto again = apply(changed, kNewYear + seconds(30));
  EXPECT_EQ(again[299].loadPercent, shown[299].loadPercent);
  EXPECT_EQ(again[300].loadPercent,
            NodeDisplayLoadPolicy::displayedLoad(kNewYear, changed[300].loadPercent, "id-300"));
}

TEST_F(NodeLoadCache, RefusedWriteFailsAndTheFallbackStillShowsTheList) {
  // A preferences file whose folder is a plain file cannot be written, even by root.
  testing::writeFile(root() / "blocker", "");
  base::Prefs refusing(root() / "blocker" / "preferences.json");
  // The call stands outside the try block, so the refusal has to come through the awaited task and
  // not be thrown by the call.
  auto applied =
      NodeLoadCacheStorage::apply(refusing, {node("node-1", "One", 50)}, kNewYear, kScope);
  try {
    base::runUntilComplete(applied);
    FAIL() << "the write was accepted";
  } catch (const base::StateError& error) {
    EXPECT_EQ(error.message(), "node load cache preference write was rejected");
  }
  EXPECT_EQ(
      loads(NodeLoadCacheStorage::applyWithoutPersistence({node("node-1", "One", 50)}, kNewYear)),
      std::vector<std::int64_t>{54});
}

} // namespace
} // namespace tovira
