// The offline manifest cache and the usage outbox against the real keyring, the offline node
// list, and the failure classes.

#include "api/offline_cache.h"
#include "base/errors.h"
#include "base/http.h"
#include "client/api/guest_test_support.h"
#include "models/tovira_api_error.h"
#include "support/sanitizer.h"

namespace tovira {
namespace {

using base::DateTime;
using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

// The tests drive the manifest cache and the usage outbox through SecureValueStore, and compare
// what the stores return with the raw text left under their keys. The fixture supplies a store
// with its own key prefix and two scopes that differ only in the device, so records of one scope
// can be checked against the other. A test usually saves or accumulates through a store class, or
// writes damaged text straight to the key, and then loads again. Tests without the fixture cover
// the pure parts: scope keys, the node list built from a manifest, and the sorting of errors into
// transient and authorization failures.
class OfflineStoreTest : public GuestSandbox {
protected:
  // Runs before the base class cleanup, which removes only the guest entries and knows nothing of
  // the offline keys. GoogleTest calls TearDown even when SetUp skipped the test, so a removal may
  // fail here; the catch keeps that from ending the cleanup early.
  void TearDown() override {
    for (const OfflineAccessScope& s : {scope, otherDevice}) {
      try {
        runUntilComplete(store.remove(OfflineManifestCacheStore::keyFor(s)));
        runUntilComplete(store.remove(OfflineUsageOutboxStore::keyFor(s)));
      } catch (...) {
      }
    }
    GuestSandbox::TearDown();
  }

  Json manifest() const { return Json::parse(standInManifest(2).dump()); }
  // The plan name has spaces around it so that a test can see them trimmed. An empty subscription
  // end is accepted by the cache, and most saves here leave it so.
  OfflineManifestSave saving(std::string subscriptionEnd = "") const {
    return {"v9", manifest(), 2, " Pro ", scope, std::move(subscriptionEnd)};
  }
  // Reads past the cache and outbox classes, so a test can tell a record that was deleted from one
  // that is merely refused on load. An absent key gives nullopt.
  std::optional<std::string> stored(const std::string& key) {
    return runUntilComplete(store.read(key));
  }

  // The prefix is a member of the base class and so is already set when this initializer runs.
  SecureValueStore store{keyringPrefix};
  OfflineAccessScope scope{"https://api.one.test/api/v1", "user-1", "host-a"};
  OfflineAccessScope otherDevice{"https://api.one.test/api/v1", "user-1", "host-b"};
};

TEST(OfflineScopeKey, PartsAreSeparatedByNul) {
  // The spaces around the address here, and around the device in the next key, must not change the
  // result.
  const OfflineAccessScope a{" https://api.one.test ", "user-12", "host"};
  EXPECT_EQ(offlineScopeKey(a), offlineScopeKey({"https://api.one.test", "user-12", " host "}));
  // The length is given because a plain C string would end at the first NUL: 20 characters of
  // address, 1 NUL, 7 of user, 1 NUL and 4 of device make 33.
  EXPECT_EQ(base::bytesToString(base::ByteView(base::base64UrlDecode(offlineScopeKey(a)))),
            std::string("https://api.one.test\0user-12\0host", 33));
  EXPECT_EQ(offlineScopeKey(a).find('='), std::string::npos);
  // Characters moved from the end of the user to the start of the device make another key.
  EXPECT_NE(offlineScopeKey(a), offlineScopeKey({"https://api.one.test", "user-1", "2host"}));
  // A part made only of blanks counts as empty, which makes the scope invalid.
  EXPECT_FALSE((OfflineAccessScope{"https://api.one.test", "  ", "host"}).isValid());
}

TEST_F(OfflineStoreTest, ManifestRecordsAreUsableOnlyForTheirScopeAndTime) {
  OfflineManifestCacheStore cache(store);
  const auto saved = runUntilComplete(cache.save(saving("2099-01-01T00:00:00Z")));
  EXPECT_EQ(saved.planName, "Pro");
  // With the subscription ending far in the future, the offline window is a full day from the
  // fetch: 86400 seconds.
  EXPECT_EQ(saved.offlineExpiresAt - saved.fetchedAt, std::chrono::seconds(86400));
  const auto loaded = runUntilComplete(cache.load(scope));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->manifest().nodes.size(), 2u);
  EXPECT_EQ(loaded->configVersion, "v9");
  // The expiry is an exclusive bound: at that very second the record is no longer usable, one
  // second earlier it still is.
  EXPECT_FALSE(loaded->isUsable(saved.offlineExpiresAt));
  EXPECT_TRUE(loaded->isUsable(saved.offlineExpiresAt - std::chrono::seconds(1)));

  // A save that would not be usable fails and leaves the older record.
  EXPECT_EQ(printed(failureOf(cache.save(saving("2020-01-01T00:00:00Z")))),
            "Bad state: invalid offline manifest cache");
  OfflineManifestSave noNodes = saving();
  // Only the node list is emptied, so the missing nodes are the sole reason for this save to fail.
  Json withoutNodes = manifest();
  withoutNodes["nodes"] = Json::array();
  noNodes.manifest = withoutNodes;
  EXPECT_EQ(printed(failureOf(cache.save(noNodes))), "Bad state: invalid offline manifest cache");
  EXPECT_TRUE(runUntilComplete(cache.load(scope)).has_value());

  // An invalid scope reads nothing.
  EXPECT_EQ(runUntilComplete(cache.load({scope.apiBase, " ", scope.deviceId})), std::nullopt);
}

// A manifest of thousands of nodes is checked, written and read back off the loop: the stored
// text is still the record's `toJson`, and the copy read back is the manifest saved.
TEST_F(OfflineStoreTest, ALargeManifestIsStoredAsTheRecordAndReadBackWhole) {
  OfflineManifestCacheStore cache(store);
  OfflineManifestSave save = saving();
  // AddressSanitizer slows the run a good deal, so the instrumented build uses a smaller manifest.
  const std::size_t nodes = tovira::testing::kUnderAddressSanitizer ? 600 : 3000;
  const Json large = Json::parse(standInManifest(static_cast<int>(nodes)).dump());
  save.manifest = large;
  const auto saved = runUntilComplete(cache.save(save));
  const auto text = stored(OfflineManifestCacheStore::keyFor(scope));
  ASSERT_TRUE(text);
  // Comparing parsed values shows that the content is the same; the next check is stricter and
  // wants the same text, byte for byte.
  EXPECT_EQ(Json::parse(*text), saved.toJson());
  EXPECT_EQ(base::encodeJson(saved.toJson()), *text);

  const auto loaded = runUntilComplete(cache.load(scope));
  ASSERT_TRUE(loaded);
  // The raw JSON, the typed manifest and the node list are checked in turn, so a node lost at one
  // of these stages shows up there.
  EXPECT_EQ(loaded->manifestJson, large);
  EXPECT_EQ(loaded->manifest().nodes.size(), nodes);
  EXPECT_EQ(offlineNodesFromManifest(loaded->manifest()).size(), nodes);
}

TEST_F(OfflineStoreTest, DamagedOrForeignManifestRecordsAreDeletedAndReported) {
  OfflineManifestCacheStore cache(store);
  const std::string key = OfflineManifestCacheStore::keyFor(scope);
  // Starts from a record the cache itself made and changes one field, so nothing but that field
  // can cause the rejection.
  Json expired = runUntilComplete(cache.save(saving())).toJson();
  expired["offlineExpiresAt"] = "2020-01-01T00:00:00.000Z";
  Json foreign = runUntilComplete(cache.save(saving())).toJson();
  foreign["deviceId"] = "host-b";
  const std::string whole = base::encodeJson(runUntilComplete(cache.save(saving())).toJson());
  struct Case {
    const char* name;
    std::string stored;
  };
  // In the last case the offset 12 skips the 9 letters of the field name and the three characters
  // that close it and open the value. The four that follow, the year, become XXXX, while the text
  // remains valid JSON.
  const Case cases[] = {
      {"torn write", whole.substr(0, whole.size() / 2)},
      {"not JSON", "\x01garbage"},
      {"a list", "[1,2]"},
      {"offline expiry passed", base::encodeJson(expired)},
      {"another device", base::encodeJson(foreign)},
      {"fetched at unreadable",
       std::string(whole).replace(whole.find("fetchedAt") + 12, 4, "XXXX")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list of reports grows over the cases, so the count is taken first and must rise by
    // exactly one.
    const std::size_t reported = cache.discarded().size();
    // Written straight to the key, since save would refuse a record that is not usable.
    runUntilComplete(store.write(key, c.stored));
    EXPECT_EQ(runUntilComplete(cache.load(scope)), std::nullopt);
    EXPECT_EQ(stored(key), std::nullopt);
    // An ASSERT, because back() below needs a report to exist. The word looked for there is part
    // of both device ids, so it would give away copied contents.
    ASSERT_EQ(cache.discarded().size(), reported + 1);
    // The report names the problem, never the stored contents.
    EXPECT_EQ(cache.discarded().back().find("host"), std::string::npos);
  }
}

TEST_F(OfflineStoreTest, OutboxMergesIntoTheOpenEntryUntilItIsSealed) {
  OfflineUsageOutboxStore outbox(store);
  const DateTime t1 = DateTime::utc(2026, 12, 1, 10);
  const DateTime t2 = DateTime::utc(2026, 12, 1, 11);
  auto first = runUntilComplete(outbox.accumulate({0, "Node 0", t1, scope, 100})).entry;
  // The first number is the download count and the last the upload count. A negative count adds
  // nothing: downloads stay at 0 + 0 = 0 while uploads reach 100 + 100 = 200, and the time moves
  // on to the later one.
  auto merged = runUntilComplete(outbox.accumulate({-50, "Node 0", t2, scope, 100})).entry;
  EXPECT_EQ(merged.id, first.id);
  EXPECT_EQ(merged.uploadBytes, 200);
  EXPECT_EQ(merged.downloadBytes, 0);
  EXPECT_EQ(merged.recordedAt, t2);
  EXPECT_EQ(first.id.size(), 64u);
  // Entries are kept apart by node, so this traffic opens a second one.
  runUntilComplete(outbox.accumulate({7, "Node 1", t2, scope, 0}));
  EXPECT_EQ(runUntilComplete(outbox.load(scope)).size(), 2u);

  const auto sealed = runUntilComplete(outbox.sealPending(scope));
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_TRUE(sealed[0].sealed && sealed[1].sealed);
  // A sealed entry takes no more traffic. The same node therefore gets a new entry with a new id,
  // which makes three in the outbox.
  auto next = runUntilComplete(outbox.accumulate({0, "Node 0", t2, scope, 100})).entry;
  EXPECT_NE(next.id, first.id);
  auto entries = runUntilComplete(outbox.load(scope));
  ASSERT_EQ(entries.size(), 3u);
  // Sealing changes the flag and nothing else, and the entry keeps its place at the front.
  EXPECT_EQ(entries[0], merged.copyWith({.sealed = true}));
  EXPECT_FALSE(entries[2].sealed);

  // Another device's traffic never merges into this device's entry.
  auto foreign = runUntilComplete(outbox.accumulate({0, "Node 0", t2, otherDevice, 5})).entry;
  EXPECT_NE(foreign.id, next.id);

  // Removal goes by id, so the newer open entry for the same node stays.
  runUntilComplete(outbox.remove(scope, first.id));
  entries = runUntilComplete(outbox.load(scope));
  EXPECT_EQ(entries.size(), 2u);
  runUntilComplete(outbox.clear(scope));
  EXPECT_TRUE(runUntilComplete(outbox.load(scope)).empty());
}

TEST_F(OfflineStoreTest, OverlappingOutboxOperationsLoseNoUpdate) {
  OfflineUsageOutboxStore outbox(store);
  // The tasks are kept without waiting for them, so several operations on one key are under way
  // together. If two of them read the same stored list, the later write would wipe out the earlier
  // one.
  std::vector<base::Task<OfflineUsageAccumulation>> adds;
  for (int i = 0; i < 5; ++i)
    adds.push_back(outbox.accumulate({1, "Node 0", DateTime::utc(2026, 12, 1), scope, 10}));
  // Sealing must take effect after the five additions and before the next one. That gives 5 x 10 =
  // 50 up and 5 x 1 = 5 down in the sealed entry, and 3 up in a new one.
  auto sealing = outbox.sealPending(scope);
  auto after = outbox.accumulate({0, "Node 0", DateTime::utc(2026, 12, 2), scope, 3});
  // Only the last operation is waited for, yet the load must already show the earlier ones, so
  // they have to finish in the order of the calls.
  runUntilComplete(after);
  const auto entries = runUntilComplete(outbox.load(scope));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].uploadBytes, 50);
  EXPECT_EQ(entries[0].downloadBytes, 5);
  EXPECT_TRUE(entries[0].sealed);
  EXPECT_EQ(entries[1].uploadBytes, 3);
}

TEST_F(OfflineStoreTest, FullOutboxDropsTheOldestSealedEntriesAndNamesThem) {
  OfflineUsageOutboxStore outbox(store);
  // One entry a node, all sealed, as passes leave them while the service is away.
  std::vector<OfflineUsageOutboxEntry> sealedInOrder;
  for (std::size_t i = 0; i < OfflineUsageOutboxStore::kMaxEntries; ++i) {
    const auto added = runUntilComplete(
        outbox.accumulate({0, "Node " + std::to_string(i), DateTime::utc(2026, 12, 1), scope, 1}));
    EXPECT_TRUE(added.dropped.empty());
    // The entry comes back still open, so the expected copy is marked sealed here to match what is
    // stored after sealPending.
    sealedInOrder.push_back(added.entry.copyWith({.sealed = true}));
  }
  runUntilComplete(outbox.sealPending(scope));
  ASSERT_EQ(runUntilComplete(outbox.load(scope)).size(), OfflineUsageOutboxStore::kMaxEntries);

  // The entry for Node 1 is sealed and cannot take this traffic, so a new one is needed in a full
  // outbox. The oldest, Node 0, makes room and is handed back to the caller.
  const auto added =
      runUntilComplete(outbox.accumulate({5, "Node 1", DateTime::utc(2026, 12, 2), scope, 5}));
  ASSERT_EQ(added.dropped.size(), 1u);
  EXPECT_NE(added.entry.id, sealedInOrder[1].id);
  EXPECT_EQ(added.dropped[0], sealedInOrder[0]);
  EXPECT_EQ(describeOfflineUsageEntry(added.dropped[0]),
            "node Node 0, 1 bytes up, 0 bytes down, recorded 2026-12-01T00:00:00.000Z");
  auto entries = runUntilComplete(outbox.load(scope));
  ASSERT_EQ(entries.size(), OfflineUsageOutboxStore::kMaxEntries);
  // Node 1's sealed entry has moved up to the front and the new one stands at the end, so order of
  // age is kept.
  EXPECT_EQ(entries.front(), sealedInOrder[1]);
  EXPECT_EQ(entries.back(), added.entry);

  // Traffic merging into the open entry takes no room and drops nothing.
  const auto merged =
      runUntilComplete(outbox.accumulate({5, "Node 1", DateTime::utc(2026, 12, 2), scope, 5}));
  EXPECT_TRUE(merged.dropped.empty());
  EXPECT_EQ(merged.entry.id, added.entry.id);
  EXPECT_EQ(runUntilComplete(outbox.load(scope)).size(), OfflineUsageOutboxStore::kMaxEntries);
}

TEST_F(OfflineStoreTest, DamagedOutboxReadsEmptyAndOnlyUndecodableTextIsDeleted) {
  OfflineUsageOutboxStore outbox(store);
  const std::string key = OfflineUsageOutboxStore::keyFor(scope);
  // The one entry that survives: its negative download count is read as 0, and the absent source
  // and sealed flag get their defaults.
  const Json good = {{"id", "a1"},
                     {"createdAt", "2026-12-01T10:00:00Z"},
                     {"recordedAt", "2026-12-01T10:05:00Z"},
                     {"nodeName", "Node 0"},
                     {"uploadBytes", 5},
                     {"downloadBytes", -3}};
  // An entry with no bytes in either direction is left out on reading.
  const Json empty = {{"id", "a2"},
                      {"createdAt", "2026-12-01T10:00:00Z"},
                      {"recordedAt", "2026-12-01T10:05:00Z"},
                      {"nodeName", "Node 0"},
                      {"uploadBytes", 0},
                      {"downloadBytes", 0}};
  // An unreadable creation time rules the entry out, although it has traffic.
  const Json noDate = {{"id", "a3"},
                       {"createdAt", "yesterday"},
                       {"recordedAt", "2026-12-01T10:05:00Z"},
                       {"nodeName", "Node 0"},
                       {"uploadBytes", 9}};
  runUntilComplete(store.write(key, base::encodeJson(Json::array({good, empty, noDate, 42}))));
  const auto entries = runUntilComplete(outbox.load(scope));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].downloadBytes, 0);
  EXPECT_EQ(entries[0].source, "linux-client");
  EXPECT_FALSE(entries[0].sealed);

  // This text is valid JSON but not a list. It reads as empty and stays stored.
  runUntilComplete(store.write(key, R"({"id":"a1"})"));
  EXPECT_TRUE(runUntilComplete(outbox.load(scope)).empty());
  EXPECT_EQ(stored(key), R"({"id":"a1"})");

  // Text cut off in the middle cannot be parsed, so it is deleted. It is also the only report: the
  // count of 1 below shows that the skipped entries and the non-list added none.
  runUntilComplete(store.write(key, R"([{"id":"a1","created)"));
  EXPECT_TRUE(runUntilComplete(outbox.load(scope)).empty());
  EXPECT_EQ(stored(key), std::nullopt);
  EXPECT_EQ(outbox.discarded().size(), 1u);
}

TEST(OfflineNodesFromManifest, AvailabilityFollowsSubscriptionFlagsStatusAndExpiry) {
  Json raw = Json::parse(standInManifest(7).dump());
  // An active subscription carries traffic only with a readable quota.
  raw["subscription"]["trafficMode"] = "unlimited";
  // With the mode set to unlimited, the null limit does not stand in the way: three nodes remain
  // available below.
  raw["subscription"]["trafficLimitBytes"] = nullptr;
  raw["nodes"][0]["status"] = "MAINTENANCE";
  raw["nodes"][1]["connectable"] = "no";
  // A blank status does not block a node, unlike MAINTENANCE on node 0.
  raw["nodes"][2]["status"] = " ";
  raw["nodes"][3]["locked"] = "yes";
  // An expiry that cannot be read makes the node unavailable, just as if it had passed; node 5 has
  // a readable one in the future.
  raw["nodes"][4]["expiresAt"] = "soon";
  raw["nodes"][5]["expiresAt"] = "2099-01-01T00:00:00Z";
  raw["nodes"][5]["loadPercent"] = 33;
  raw["nodes"][6]["available"] = true;
  const auto nodes = offlineNodesFromManifest(ClientManifest::fromJson(raw));
  ASSERT_EQ(nodes.size(), 7u);
  const std::vector<bool> expected = {false, false, true, false, false, true, true};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nodes[i].available, expected[i]);
    // Nothing is measured offline, so the latency is -1 whatever the manifest says of the node.
    EXPECT_EQ(nodes[i].latencyMs, -1);
    EXPECT_EQ(nodes[i].region, "Offline");
  }
  EXPECT_EQ(nodes[0].loadPercent, -1);
  EXPECT_EQ(nodes[5].loadPercent, 33);
  EXPECT_EQ(nodes[0].id, "node-0");
  EXPECT_EQ(nodes[0].server, "node-0.nodes.example.net");

  // The subscription outranks the nodes: even node 6, marked available, is now unavailable.
  raw["subscription"]["status"] = "expired";
  for (const auto& node : offlineNodesFromManifest(ClientManifest::fromJson(raw)))
    EXPECT_FALSE(node.available);
}

TEST(OfflineFailureClasses, TransientAndAuthorizationFailuresAreToldApart) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool transient;
    bool authorization;
  };
  // Taking the error by value with its own type keeps the concrete class inside the exception_ptr,
  // which the classifiers need to tell the kinds apart.
  auto e = [](auto error) { return std::make_exception_ptr(error); };
  // For API errors the status and code decide: a 400 whose message names a timeout is not
  // transient, while a StateError is judged by its message. Codes and messages match in either
  // letter case, as auth_expired and DEVICE Revoked show.
  const Case cases[] = {
      {"503", e(TOVIRAApiError("UNAVAILABLE", "down", "", 503)), true, false},
      {"408", e(TOVIRAApiError("TIMEOUT", "slow", "", 408)), true, false},
      {"429", e(TOVIRAApiError("RATE_LIMITED", "slow down", "", 429)), true, false},
      {"400 plain", e(TOVIRAApiError("BAD_INPUT", "bad request", "", 400)), false, false},
      {"403", e(TOVIRAApiError("NOPE", "no", "", 403)), false, true},
      {"code AUTH_", e(TOVIRAApiError("auth_expired", "x", "", 400)), false, true},
      {"code revoked", e(TOVIRAApiError("DEVICE_REVOKED", "x", "", 409)), false, true},
      {"400 naming a timeout", e(TOVIRAApiError("X", "gateway timeout", "", 400)), false, false},
      {"client failure", e(base::ClientException("Connection closed")), true, false},
      {"time-out", e(base::TimeoutError(15000)), true, false},
      {"handshake", e(base::HandshakeException("broken")), true, false},
      {"state error naming the network", e(base::StateError("Network is unreachable")), true,
       false},
      {"device revoked in any case", e(base::StateError("Your DEVICE Revoked")), false, true},
      {"plain state error", e(base::StateError("something")), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both classifiers run on every case, so an error of one class is also shown not to fall into
    // the other.
    EXPECT_EQ(isOfflineTransientError(c.error), c.transient);
    EXPECT_EQ(isOfflineAuthorizationError(c.error), c.authorization);
  }
}

} // namespace
} // namespace tovira
