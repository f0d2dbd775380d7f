/*
 * Checks how measured node latencies are read, written, judged fresh, matched to nodes and merged
 * into a reloaded node list. An entry starts as JSON or as a test result, is looked up by id,
 * endpoint or name, and is saved in a preferences file under a key that ends in the scope. The
 * reading, freshness and matching tests work on values in memory, with times passed in; the store
 * tests at the end write a real file inside a sandbox and open it again.
 */
#include "nodes/node_latency_cache_storage.h"

#include <optional>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/prefs.h"
#include "support/sandbox.h"

namespace tovira {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Fixed and in UTC, so the expected testedAt text does not depend on the time zone of the machine.
const base::DateTime kNow = base::DateTime::utc(2026, 3, 1, 12, 0, 0);

// A latency of 0 means not measured yet, which leaves room for the cache to fill in a value.
NodeInfo node(std::string id, std::string name, std::string server, std::int64_t port,
              std::int64_t latencyMs = 0) {
  NodeInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  info.server = std::move(server);
  info.port = port;
  info.latencyMs = latencyMs;
  info.region = "Region";
  return info;
}

// The region is the same as in node(), so an entry built here can equal one that the upsert
// derives from a node.
NodeLatencyCacheEntry entry(std::string id, std::string name, std::string server, std::int64_t port,
                            std::int64_t latencyMs,
                            NodeLatencyTestStatus status = NodeLatencyTestStatus::success,
                            base::DateTime testedAt = kNow) {
  return {std::move(id), std::move(name), std::move(server), port, "Region", latencyMs, status, "",
          testedAt};
}

TEST(NodeLatencyCacheEntry, ReadsLegacyKeysStatusWordsAndDropsEmptySuccesses) {
  struct Case {
    const char* json;
    // No value means that fromJson must reject the input; otherwise this is the latency it must
    // read.
    std::optional<std::int64_t> latency;
    NodeLatencyTestStatus status;
  };
  // A missing or unknown status reads as success, and a success needs a positive latency, so 0 or
  // no latency drops the entry. The other statuses keep 0 or -1. Status words are trimmed and
  // compared without regard to case, and a latency may be a number in quotes.
  const std::vector<Case> cases = {
      {R"({"nodeId":"a","latency_ms":35})", 35, NodeLatencyTestStatus::success},
      {R"({"nodeId":"a","latencyMs":"41"})", 41, NodeLatencyTestStatus::success},
      {R"({"nodeId":"a","latencyMs":0})", std::nullopt, {}},
      {R"({"nodeId":"a","status":"success"})", std::nullopt, {}},
      {R"({"nodeId":"a","status":" Canceled "})", 0, NodeLatencyTestStatus::cancelled},
      {R"({"nodeId":"a","status":"CANCELLED"})", 0, NodeLatencyTestStatus::cancelled},
      {R"({"nodeId":"a","status":"failure","latencyMs":-1})", -1, NodeLatencyTestStatus::failed},
      {R"({"nodeId":"a","status":"Unavailable"})", 0, NodeLatencyTestStatus::failed},
      {R"({"nodeId":"a","status":"timeout","latencyMs":88})", 88, NodeLatencyTestStatus::timeout},
      {R"({"nodeId":"a","status":"testing"})", 0, NodeLatencyTestStatus::testing},
      {R"({"nodeId":"a","status":"whatever","latencyMs":3})", 3, NodeLatencyTestStatus::success},
      {R"([1,2])", std::nullopt, {}},
      {R"("text")", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto read = NodeLatencyCacheEntry::fromJson(base::parseJson(c.json));
    ASSERT_EQ(read.has_value(), c.latency.has_value()) << c.json;
    if (!read)
      continue;
    EXPECT_EQ(read->latencyMs, *c.latency) << c.json;
    EXPECT_EQ(read->status, c.status) << c.json;
  }
  // Covers the snake case keys, trimming and a port given as text. The unreadable testedAt does
  // not reject the entry but becomes the epoch, which makes it far too old to count as fresh.
  const auto legacy = NodeLatencyCacheEntry::fromJson(base::parseJson(
      R"({"node_id":" n1 ","node_name":"Tokyo","error_message":" x ","server":" H ","port":"443",
          "latencyMs":12,"testedAt":"nonsense"})"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->nodeId, "n1");
  EXPECT_EQ(legacy->nodeName, "Tokyo");
  EXPECT_EQ(legacy->errorMessage, "x");
  EXPECT_EQ(legacy->server, "H");
  EXPECT_EQ(legacy->port, 443);
  EXPECT_EQ(legacy->testedAt.microsecondsSinceEpoch(), 0);
}

TEST(NodeLatencyCacheEntry, WritesAndReadsBackTheSameEntry) {
  // The odd 1234 microseconds show up as .001234 in the text; writing whole milliseconds would
  // lose 234 of them and break the round trip.
  auto written = entry("n1", "Tokyo", "jp.example", 443, 58, NodeLatencyTestStatus::timeout,
                       kNow + microseconds(1234));
  written.errorMessage = "node latency timed out";
  const Json json = written.toJson();
  EXPECT_EQ(json.at("status"), "timeout");
  EXPECT_EQ(json.at("testedAt"), "2026-03-01T12:00:00.001234Z");
  EXPECT_EQ(NodeLatencyCacheEntry::fromJson(json), written);
  // A local time has to be converted to UTC on writing. Only the final Z is compared, because the
  // hour depends on the time zone of the machine.
  EXPECT_EQ(entry("a", "b", "c", 1, 5, NodeLatencyTestStatus::success,
                  base::DateTime::local(2026, 3, 1, 12))
                .toJson()
                .at("testedAt")
                .get<std::string>()
                .back(),
            'Z');
}

TEST(NodeLatencyCacheFreshness, TenSecondsInclusiveForUsableOutcomesOnly) {
  struct Case {
    std::int64_t latency;
    NodeLatencyTestStatus status;
    microseconds age;
    bool fresh;
  };
  const microseconds tenSeconds = seconds(10);
  // An age of exactly 10 s is still fresh and one microsecond more is not. A negative age is a
  // test time in the future and is refused. Recent failures and timeouts count as fresh too,
  // whereas a cancelled entry does with -2 but not with 0, and one still testing does not.
  const std::vector<Case> cases = {
      {40, NodeLatencyTestStatus::success, tenSeconds, true},
      {40, NodeLatencyTestStatus::success, tenSeconds + microseconds(1), false},
      {40, NodeLatencyTestStatus::success, microseconds(0), true},
      {40, NodeLatencyTestStatus::success, microseconds(-1), false},
      {0, NodeLatencyTestStatus::cancelled, microseconds(0), false},
      {-2, NodeLatencyTestStatus::cancelled, microseconds(0), true},
      {-1, NodeLatencyTestStatus::failed, seconds(3), true},
      {0, NodeLatencyTestStatus::timeout, seconds(3), true},
      {0, NodeLatencyTestStatus::testing, seconds(3), false},
  };
  for (const auto& c : cases) {
    const auto e = entry("a", "A", "h", 1, c.latency, c.status, kNow - c.age);
    EXPECT_EQ(nodeLatencyCacheIsFresh(e, kNow), c.fresh)
        << c.latency << " " << nodeLatencyTestStatusName(c.status) << " " << c.age.count();
  }
}

TEST(NodeLatencyCacheMatching, EndpointKeysAndCompatibility) {
  EXPECT_EQ(detail::_latencyCacheEndpointKey("  Node.EXAMPLE ", 443), "node.example:443");
  EXPECT_EQ(detail::_latencyCacheEndpointKey("node.example", 443), "node.example:443");
  // Port 0 or a blank host gives no usable endpoint. Such an unknown endpoint does not rule out a
  // match, while two known ones must be equal.
  EXPECT_EQ(detail::_latencyCacheEndpointKey("node.example", 0), "");
  EXPECT_EQ(detail::_latencyCacheEndpointKey("  ", 443), "");
  EXPECT_TRUE(detail::_latencyCacheEndpointsAreCompatible("", "a:1"));
  EXPECT_TRUE(detail::_latencyCacheEndpointsAreCompatible("a:1", "a:1"));
  EXPECT_FALSE(detail::_latencyCacheEndpointsAreCompatible("a:1", "a:2"));
}

TEST(NodeLatencyCacheMatching, ThreePassesInOrder) {
  // The passes go by id, then endpoint, then name. The third entry has no endpoint, so the name
  // pass can accept it for a node at an unrelated address.
  const std::vector<NodeLatencyCacheEntry> entries = {
      entry("n1", "Tokyo", "jp.example", 443, 10),
      entry("other", "Osaka", "jp.example", 8443, 20),
      entry("n9", " tokyo 2 ", "", 0, 30),
  };
  struct Case {
    NodeInfo node;
    std::optional<std::int64_t> latency;
  };
  // In the third row the id finds Tokyo, but 443 differs from 8443, so that match is refused; the
  // endpoint pass then finds Osaka and returns 20. Without the endpoint check a node that moved
  // would show the latency of its old address.
  const std::vector<Case> cases = {
      // Same id, same endpoint.
      {node(" N1 ", "x", "JP.example", 443), 10},
      // Same id, endpoint unknown on the node: compatible.
      {node("n1", "x", "", 0), 10},
      // Same id but the port changed: not by id; by the endpoint of another id.
      {node("n1", "x", "jp.example", 8443), 20},
      // Id unknown, endpoint matches.
      {node("new", "x", "jp.example", 8443), 20},
      // By name, the entry has no endpoint.
      {node("new", "TOKYO 2", "elsewhere", 1), 30},
      // Name matches but the endpoints differ.
      {node("new", "Tokyo", "elsewhere", 1), std::nullopt},
      {node("", "", "", 0), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = cachedLatencyForNode(c.node, entries);
    ASSERT_EQ(found.has_value(), c.latency.has_value()) << c.node.id << " " << c.node.name;
    if (found) {
      EXPECT_EQ(found->latencyMs, *c.latency) << c.node.id << " " << c.node.name;
    }
  }
}

TEST(NodeLatencyCacheMatching, UpsertReplacesSameNodeEndpointAndName) {
  const std::vector<NodeLatencyCacheEntry> entries = {
      entry(" N1", "Old name", "a.example", 1, 10), // same id
      entry("n2", "Two", "NEW.example ", 443, 20),  // same endpoint
      entry("n3", " tokyo ", "c.example", 3, 30),   // same name
      entry("n4", "Four", "new.example", 444, 40),  // kept: other port
      entry("n5", "Five", "", 0, 50),               // kept
  };
  // The host and port arguments take precedence over the address in the node, so the entry is
  // stored and compared as new.example:443, not ignored:9.
  const auto updated = detail::_upsertNodeLatencyCacheEntry(
      entries, node("n1", "Tokyo", "ignored", 9), "new.example", 443, 77, "",
      NodeLatencyTestStatus::success, kNow);
  // Five entries less three replaced plus the new one make 3. The kept ones stay in their order
  // and the new one goes last.
  ASSERT_EQ(updated.size(), 3u);
  EXPECT_EQ(updated[0].nodeId, "n4");
  EXPECT_EQ(updated[1].nodeId, "n5");
  EXPECT_EQ(updated[2], entry("n1", "Tokyo", "new.example", 443, 77));
}

TEST(NodeLatencyCacheMatching, ReloadKeepsShownLatenciesAndFillsFromTheCache) {
  const std::vector<NodeLatencyCacheEntry> entries = {
      entry("n1", "One", "a.example", 1, -1, NodeLatencyTestStatus::failed, kNow),
      entry("n2", "Two", "b.example", 2, 25, NodeLatencyTestStatus::timeout,
            base::DateTime::utc(2020, 1, 1)),
      entry("n3", "Three", "c.example", 3, -2, NodeLatencyTestStatus::cancelled),
  };
  const std::vector<NodeInfo> current = {node("n1", "One", "a.example", 1, 44),
                                         node("n3", "Three", "c.example", 3, -1)};
  const std::vector<NodeInfo> fresh = {
      node("n1", "One", "a.example", 1), node("n2", "Two", "b.example", 2),
      node("n3", "Three", "c.example", 3), node("n4", "Four", "d.example", 4, 7)};
  // A positive latency in the current list wins, then a positive one in the cache. For n3 both
  // hold negative markers, so the 0 from the fresh list stays; n4 is in neither and keeps its own
  // 7.
  const auto applied = applyCachedNodeLatencies(fresh, entries, current);
  ASSERT_EQ(applied.size(), 4u);
  EXPECT_EQ(applied[0].latencyMs, 44); // shown before, kept over a newer failure
  EXPECT_EQ(applied[1].latencyMs, 25); // any positive cached value, however old
  EXPECT_EQ(applied[2].latencyMs, 0);  // failure markers are never carried over
  EXPECT_EQ(applied[3].latencyMs, 7);
}

class NodeLatencyCacheStore : public testing::Sandbox {
protected:
  std::filesystem::path prefsPath() const { return configHome() / "tovira" / "preferences.json"; }
};

TEST_F(NodeLatencyCacheStore, SavedNewestFirstUnderTheScopeKeyAndReadBackFromDisk) {
  EXPECT_EQ(NodeLatencyCacheStorage::keyForScope("user-7"),
            "tovira.node_latency_cache.direct_icmp.v2.user-7");
  // Given out of order on purpose: the ages are 60, 0 and 5 seconds, so loading must return new,
  // mid, old.
  const std::vector<NodeLatencyCacheEntry> entries = {
      entry("old", "Old", "a", 1, 10, NodeLatencyTestStatus::success, kNow - seconds(60)),
      entry("new", "New", "b", 2, 20, NodeLatencyTestStatus::success, kNow),
      entry("mid", "Mid", "c", 3, -1, NodeLatencyTestStatus::failed, kNow - seconds(5)),
  };
  {
    // The inner scope ends this object before the file is opened again, so what load returns must
    // have reached the disk.
    base::Prefs prefs(prefsPath());
    base::runUntilComplete(NodeLatencyCacheStorage::save(prefs, "user-7", entries));
  }
  base::Prefs reopened(prefsPath());
  const auto loaded = NodeLatencyCacheStorage::load(reopened, "user-7");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0], entries[1]);
  EXPECT_EQ(loaded[1], entries[2]);
  EXPECT_EQ(loaded[2], entries[0]);
  EXPECT_TRUE(NodeLatencyCacheStorage::load(reopened, "someone-else").empty());
  const auto stored =
      base::parseJson(*reopened.getString("tovira.node_latency_cache.direct_icmp.v2.user-7"));
  EXPECT_TRUE(stored.at("items").is_array());
}

TEST_F(NodeLatencyCacheStore, CorruptEntriesAreSkippedAndCorruptDocumentsAreEmpty) {
  const std::string key = NodeLatencyCacheStorage::keyForScope("device-box");
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  // A bad item costs only itself: 17 and null go, and so does b, whose latency is not a number and
  // which counts as a success without one. Item c stays, because a failed entry needs no latency
  // and its unreadable port is not a reason to drop it. A bare list is accepted in place of the
  // object with items, but text that is cut off yields nothing at all.
  const std::vector<Case> cases = {
      {R"({"items":[{"nodeId":"a","latencyMs":5},17,null,{"nodeId":"b","latencyMs":{"x":1}},
          {"nodeId":"c","status":"failed","port":{"no":1}},{"nodeId":"d","latencyMs":9}]})",
       {"a", "c", "d"}},
      {R"([{"nodeId":"bare","latencyMs":5}])", {"bare"}},
      {R"({"items":{"nodeId":"a"}})", {}},
      {R"({"items":[{"nodeId":"a","latencyMs":5})", {}},
      {"   ", {}},
      {"\"just text\"", {}},
  };
  for (const auto& c : cases) {
    {
      base::Prefs prefs(prefsPath());
      ASSERT_TRUE(base::runUntilComplete(prefs.setString(key, c.text)));
    }
    // Opened afresh so that load parses the text from the file rather than a value held by the
    // writer.
    base::Prefs prefs(prefsPath());
    std::vector<std::string> ids;
    for (const auto& e : NodeLatencyCacheStorage::load(prefs, "device-box"))
      ids.push_back(e.nodeId);
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

} // namespace
} // namespace tovira
