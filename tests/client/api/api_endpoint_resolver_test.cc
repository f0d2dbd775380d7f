// The endpoint resolver and failover with real HTTPS stand-ins: the service's host names point
// at loopback ports, signed lists are signed with test keys, and time is the manual clock.

#include <map>

#include "api/api_endpoint_resolver.h"
#include "api/api_hosts.h"
#include "base/prefs.h"
#include "client/api/api_test_support.h"
#include "models/tovira_api_error.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/service_standin.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

// Milliseconds since the Unix epoch. document() divides by 1000 because the payload's times are in
// seconds, so a list made at this moment is valid from 1'799'999'940 to 1'800'086'400.
constexpr std::int64_t kStartMs = 1'800'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Two independent clocks drive the resolver here. `now` is the wall time that dates lists and
// refreshes, and tests move it by adding to it; `clock` drives timeouts and moves only through
// advance(). Changing one leaves the other where it was, so a test can age a list without ending a
// probe, or end a probe without ageing a list.
class ApiEndpointResolverTest : public Sandbox {
protected:
  // Probes started in the background refer to the resolver: they end before it goes.
  void TearDown() override {
    if (resolver)
      base::runLoopUntil([&] { return !resolver->busy(); });
    // Dropped before Sandbox::TearDown() runs, because the resolver holds raw pointers to `prefs`
    // and `clock` and callbacks that capture the fixture.
    resolver.reset();
    Sandbox::TearDown();
  }

  void SetUp() override {
    Sandbox::SetUp();
    prefs = std::make_unique<base::Prefs>(configHome() / "tovira" / "preferences.json");
    // The first three are the API hosts of the built-in test domains. The sg, us and new hosts
    // have an address too, but the resolver learns of them only from a signed list.
    for (const char* host : {"api.one.test", "api.two.test", "api.three.test", "api.sg.test",
                             "api.us.test", "api.new.test"}) {
      standIns[host] = std::make_unique<ServiceStandIn>(ServiceStandIn::Options{.https = true});
    }
    mirror = std::make_unique<ServiceStandIn>(ServiceStandIn::Options{.https = true});
  }

  ApiSettings settings() {
    ApiSettings s = testApiSettings();
    s.trustedEndpointKeys = {{key.id, key.publicKeyBase64()}};
    // Only the first entry is a usable HTTPS URL, and only once its spaces are trimmed. The other
    // two check that a bad mirror entry is passed over without spoiling the refresh.
    s.endpointListMirrors = {"  https://mirror.test/list/current.json ", "ftp://mirror.test/x",
                             "not a url"};
    for (auto& [host, standIn] : standIns)
      s.hostAddresses[host] = standIn->address();
    s.hostAddresses["mirror.test"] = mirror->address();
    for (auto& [host, address] : downHosts)
      s.hostAddresses[host] = address;
    return s;
  }

  // `now` and `deviceCountry` are read through callbacks, so a test may change them after this
  // call and the resolver sees the new value. The settings, in contrast, are fixed here.
  ApiEndpointResolver& makeResolver() {
    resolver = std::make_unique<ApiEndpointResolver>(
        ApiEndpointResolverOptions{.settings = settings(),
                                   .prefs = prefs.get(),
                                   .clock = &clock,
                                   .nowMs = [this] { return now; },
                                   .detectCountry = [this] { return deviceCountry; }});
    return *resolver;
  }

  // Makes a host refuse connections.
  void takeDown(const std::string& host) {
    // The ReservedPort stays in `refused` until the fixture goes, because `downHosts` hands out
    // its port number for the rest of the test.
    refused.push_back(std::make_unique<ReservedPort>());
    standIns.erase(host);
    downHosts[host] = "127.0.0.1:" + std::to_string(refused.back()->port());
  }

  // Dates the list from `now` at the time of the call: valid from one minute before to 24 hours
  // after. A test that moves `now` by two days therefore expires lists made earlier, while one
  // made afterwards is current again. Null regions leave the key out of the payload altogether.
  std::string document(std::int64_t sequence, std::vector<std::string> apiHosts,
                       Json regions = Json()) {
    Json payload =
        endpointPayload(sequence, std::move(apiHosts), now / 1000 - 60, now / 1000 + 24 * 3600);
    if (!regions.is_null())
      payload["regions"] = regions;
    return signEndpointDocument(key, base::encodeJson(payload));
  }

  // The condition never holds, so the loop runs until its limit of 50 is used up. That lets
  // background stores land before preferences are read, and gives work that should not happen a
  // chance to show itself.
  void settle() {
    base::drainLoop();
    base::runLoopUntil([&] { return false; }, 50);
  }

  // Signs the lists, and settings() trusts its public half under the same id, so the resolver can
  // match a document's key_id to it.
  TestSigningKey key{"test-key"};
  std::unique_ptr<base::Prefs> prefs;
  std::map<std::string, std::unique_ptr<ServiceStandIn>> standIns;
  std::map<std::string, std::string> downHosts;
  std::vector<std::unique_ptr<ReservedPort>> refused;
  std::unique_ptr<ServiceStandIn> mirror;
  testing::ManualClock clock;
  std::int64_t now = kStartMs;
  std::optional<std::string> deviceCountry;
  // Declared last and so destroyed first, ahead of the preferences and the clock it points to.
  std::unique_ptr<ApiEndpointResolver> resolver;
};

TEST_F(ApiEndpointResolverTest, FirstStartUsesTheBuiltInHostsInOrder) {
  auto& r = makeResolver();
  // Asked before ensureLoaded() on purpose: a caller must get a usable host even when nothing has
  // been read from the preferences yet.
  EXPECT_EQ(r.activeHost(), "api.one.test");
  runUntilComplete(r.ensureLoaded());
  EXPECT_EQ(r.activeHost(), "api.one.test");
  EXPECT_EQ(r.candidateHosts(),
            (std::vector<std::string>{"api.one.test", "api.two.test", "api.three.test"}));
  EXPECT_EQ(r.activeBaseUrl(), "https://api.one.test/api/v1");
  // The name is compared after trimming, lowering its case and dropping the trailing dot, which
  // leaves "api.two.test".
  EXPECT_TRUE(r.isKnownApiHost(" API.two.test. "));
  // Having an address in the settings is not enough: this host is neither built in nor on an
  // accepted list.
  EXPECT_FALSE(r.isKnownApiHost("api.sg.test"));
}

TEST_F(ApiEndpointResolverTest, AnExpiredStoredListIsIgnoredButItsSequenceStillGuards) {
  // Made at kStartMs, so it expires 24 hours later; the 48 hours added below put `now` a full day
  // past its end.
  const std::string old = document(7, {"api.sg.test"});
  runUntilComplete(prefs->setString(ApiEndpointResolver::kSignedListKey, old));
  runUntilComplete(prefs->setInt(ApiEndpointResolver::kMaxSequenceKey, 7));
  runUntilComplete(prefs->setString(ApiEndpointResolver::kLastGoodHostKey, "api.sg.test"));
  now += 2 * 24 * kHour;
  auto& r = makeResolver();
  runUntilComplete(r.ensureLoaded());
  EXPECT_FALSE(r.signedList().has_value());
  EXPECT_EQ(r.highestSequence(), 7);
  // The stored host came from the expired list and is not a built-in one, so it must not survive
  // the load; the active host falls back to the first built-in.
  EXPECT_EQ(r.lastGoodHost(), std::nullopt);
  EXPECT_EQ(r.activeHost(), "api.one.test");
  // Ignoring the list does not erase it: the stored text stays as it was.
  EXPECT_EQ(prefs->getString(ApiEndpointResolver::kSignedListKey), old);

  // document() uses the moved `now`, so this list is current and correctly signed and the verifier
  // passes it. Its sequence, 6 against the stored 7, is then the sole reason for accept() to
  // refuse it.
  const auto older = EndpointListVerifier(kTestEndpointFormat, {{key.id, key.publicKeyBase64()}})
                         .verifyNow(document(6, {"api.us.test"}), now);
  auto failure = failureOf(r.accept(older));
  EXPECT_EQ(printed(failure), "EndpointListException: sequence rollback");
}

TEST_F(ApiEndpointResolverTest, WhenNoCandidateIsHealthyTheMirrorsListNewHosts) {
  for (const char* host : {"api.one.test", "api.two.test"})
    standIns[host]->setHealthy(false);
  takeDown("api.three.test");
  // api.one.test is listed again although it has just failed its probe. The new names are
  // api.new.test and api.sg.test, and with both healthy the earlier one in the list wins.
  mirror->setEndpointDocument(document(3, {"api.one.test", "api.new.test", "api.sg.test"}));
  auto& r = makeResolver();

  const auto host = runUntilComplete(r.probe());
  EXPECT_EQ(host, "api.new.test");
  EXPECT_EQ(r.activeHost(), "api.new.test");
  EXPECT_EQ(r.lastGoodHost(), "api.new.test");
  // The answer of probe() does not wait for the preferences to be written, so the loop runs on
  // before they are read.
  settle();
  EXPECT_EQ(prefs->getString(ApiEndpointResolver::kLastGoodHostKey), "api.new.test");
  EXPECT_EQ(prefs->getInt(ApiEndpointResolver::kMaxSequenceKey), 3);
  EXPECT_EQ(prefs->getInt(ApiEndpointResolver::kLastRefreshKey), kStartMs);
  // The refresh skipped the probed hosts and went to the mirror; the hosts already probed were
  // not probed again, only the new ones.
  for (const char* host : {"api.one.test", "api.two.test"})
    EXPECT_TRUE(standIns[host]->requestsTo("/api/v1/client/endpoints").empty()) << host;
  EXPECT_EQ(mirror->requestsTo("/list/current.json").size(), 1u);
  EXPECT_EQ(standIns["api.new.test"]->requestsTo("/health").size(), 1u);
}

TEST_F(ApiEndpointResolverTest, SameSequenceChangesNothingAndAHigherOneResetsThePrimary) {
  auto& r = makeResolver();
  runUntilComplete(r.ensureLoaded());
  // Set up with the same format and key as the resolver, so that the test can hand verified lists
  // straight to accept() without serving them from a host.
  const EndpointListVerifier verifier(kTestEndpointFormat, {{key.id, key.publicKeyBase64()}});
  runUntilComplete(r.accept(verifier.verifyNow(document(4, {"api.sg.test"}), now)));
  // The accepted list starts a probe in the background; over TLS it takes seconds in the
  // sanitizer builds, and a later probe would only join it.
  ASSERT_TRUE(base::runLoopUntil([&] { return !r.busy(); }));
  settle();
  EXPECT_EQ(r.activeHost(), "api.sg.test");
  EXPECT_EQ(r.generation(), 1u);
  EXPECT_EQ(r.lastGoodHost(), "api.sg.test"); // the background probe found it healthy

  // Same sequence, other text: no store, no reset.
  const std::string stored = *prefs->getString(ApiEndpointResolver::kSignedListKey);
  // The host differs from the stored list's, so a mistaken replacement would show in the stored
  // text, the generation and the active host alike.
  runUntilComplete(r.accept(verifier.verifyNow(document(4, {"api.us.test"}), now)));
  settle();
  EXPECT_EQ(*prefs->getString(ApiEndpointResolver::kSignedListKey), stored);
  EXPECT_EQ(r.generation(), 1u);
  EXPECT_EQ(r.activeHost(), "api.sg.test");

  // Higher: last good host cleared and removed, first new candidate active, probe started.
  standIns["api.us.test"]->clearRequests();
  runUntilComplete(r.accept(verifier.verifyNow(document(5, {"api.us.test"}), now)));
  // Checked before waiting for the probe: accept() itself must already have switched the host, so
  // that requests made meanwhile go to the new list.
  EXPECT_EQ(r.generation(), 2u);
  EXPECT_EQ(r.activeHost(), "api.us.test");
  EXPECT_EQ(r.candidateHosts().front(), "api.us.test");
  ASSERT_TRUE(
      base::runLoopUntil([&] { return !standIns["api.us.test"]->requestsTo("/health").empty(); }));
}

TEST_F(ApiEndpointResolverTest, TheServerCountryPicksTheRegionsHosts) {
  // Each region carries its own API hosts, which replace the global ones when the country matches.
  const Json regions = {{"US", {{"api_hosts", {"api.us.test"}}}},
                        {"SG", {{"api_hosts", {"api.sg.test"}}}}};
  standIns["api.one.test"]->setEndpointDocument(document(2, {"api.one.test"}, regions));
  // The country arrives padded and in lower case, and must come out as "US".
  standIns["api.one.test"]->setEndpointHeader("X-Tov-Country", "  us ");
  auto& r = makeResolver();
  EXPECT_TRUE(runUntilComplete(r.refreshEndpointList()));
  EXPECT_EQ(r.country(), "US");
  EXPECT_EQ(r.effectiveApiHosts(), (std::vector<std::string>{"api.us.test"}));
  EXPECT_EQ(r.activeHost(), "api.us.test");
  settle();
  EXPECT_EQ(prefs->getString(ApiEndpointResolver::kCountryKey), "US");

  // "USA" is no country; a country without a region of its own takes the global hosts.
  for (const auto& [header, country] :
       std::vector<std::pair<std::string, std::string>>{{"USA", "US"}, {"de", "DE"}}) {
    // Set on both hosts because the active host has moved to api.us.test, so the refresh may ask
    // either one.
    for (const char* host : {"api.one.test", "api.us.test"})
      standIns[host]->setEndpointHeader("x-tov-country", header);
    // With "USA" the country known before, "US", is kept; "de" replaces it with "DE".
    runUntilComplete(r.refreshEndpointList());
    EXPECT_EQ(r.country(), country) << header;
  }
  // The list has no DE region, so the hosts return from api.us.test to the global api.one.test.
  EXPECT_EQ(r.effectiveApiHosts(), (std::vector<std::string>{"api.one.test"}));
  EXPECT_EQ(r.activeHost(), "api.one.test");

  // A change of country that leaves the hosts as they are only stores the country.
  const auto generation = r.generation();
  standIns["api.one.test"]->setEndpointHeader("x-tov-country", "FR");
  runUntilComplete(r.refreshEndpointList());
  EXPECT_EQ(r.country(), "FR");
  EXPECT_EQ(r.generation(), generation);
  settle();
  EXPECT_EQ(prefs->getString(ApiEndpointResolver::kCountryKey), "FR");
}

TEST_F(ApiEndpointResolverTest, AnOversizedListIsCutOffAndTheNextSourceTried) {
  // A signed document padded past the size limit: read only up to one byte over it, refused.
  const std::string valid = document(4, {"api.sg.test"});
  // Spaces after the JSON text leave the signed content untouched, so size is the one thing wrong
  // with this reply.
  standIns["api.one.test"]->setEndpointDocument(valid + std::string(4 * 1024 * 1024, ' '));
  // A lower sequence than the padded list's 4. If that list were accepted after all, the sequence
  // checked below would be 4 instead of 3.
  mirror->setEndpointDocument(document(3, {"api.us.test"}));
  auto& r = makeResolver();
  EXPECT_TRUE(runUntilComplete(r.refreshEndpointList()));
  ASSERT_TRUE(r.signedList().has_value());
  EXPECT_EQ(r.signedList()->sequence, 3);
  EXPECT_EQ(mirror->requestsTo("/list/current.json").size(), 1u);

  // A source that never stops sending is cut off at the limit, not read to its end.
  standIns["api.one.test"]->failNext("/api/v1/client/endpoints",
                                     {.kind = StandInFault::endlessBody});
  mirror->setEndpointDocument(document(5, {"api.us.test"}));
  // Kept as a task and waited for with a bounded loop, so that an unlimited read fails the
  // assertion instead of hanging the test.
  auto refresh = r.refreshEndpointList();
  ASSERT_TRUE(base::runLoopUntil([&] { return refresh.done(); })) << "read without a limit";
  EXPECT_TRUE(refresh.result());
  EXPECT_EQ(r.signedList()->sequence, 5);
}

TEST_F(ApiEndpointResolverTest, RefreshesOnlyWhenSixHoursHavePassed) {
  auto& r = makeResolver();
  standIns["api.one.test"]->setEndpointDocument(document(1, {"api.one.test"}));
  EXPECT_TRUE(runUntilComplete(r.refreshIfDue())); // preference missing
  auto fetches = [&] {
    return standIns["api.one.test"]->requestsTo("/api/v1/client/endpoints").size();
  };
  EXPECT_EQ(fetches(), 1u);
  // Five hours after the refresh, one short of the interval. The two hours added later make seven,
  // which is past it.
  now += 5 * kHour;
  EXPECT_FALSE(runUntilComplete(r.refreshIfDue()));
  EXPECT_EQ(fetches(), 1u);
  now += 2 * kHour;
  runUntilComplete(r.refreshIfDue());
  EXPECT_EQ(fetches(), 2u);
  // `now` has not moved since the last refresh, so the zeroed time stamp alone makes the next one
  // due.
  runUntilComplete(prefs->setInt(ApiEndpointResolver::kLastRefreshKey, 0));
  runUntilComplete(r.refreshIfDue());
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(ApiEndpointResolverTest, ASlowFirstCandidateHoldsTheAnswerForItsFiveSeconds) {
  // Three outcomes side by side: the first host gives no answer, the second answers as unhealthy
  // and the third as healthy.
  standIns["api.one.test"]->failNext("/health", {.kind = StandInFault::hold});
  standIns["api.two.test"]->setHealthy(false);
  auto& r = makeResolver();
  auto probe = r.probe();
  // The third host is asked while the first is still held, which shows that the candidates are
  // probed at the same time.
  ASSERT_TRUE(base::runLoopUntil([&] {
    return standIns["api.one.test"]->heldCount() == 1 &&
           standIns["api.three.test"]->requestsTo("/health").size() == 1;
  }));
  settle();
  // A healthy answer from a later host is not enough while an earlier one may still answer,
  // because the order of the candidates decides.
  EXPECT_FALSE(probe.done());
  // Ends the held probe by its timeout without real waiting. With the first two hosts out, the
  // third one's earlier answer counts.
  clock.advance(ApiEndpointResolver::kProbeTimeoutMs);
  EXPECT_EQ(runUntilComplete(probe), "api.three.test");
}

TEST(DeviceCountry, ComesFromTheZoneOrTheLocale) {
  struct Case {
    std::optional<std::string> zone, locale, zoneName, country;
  };
  // The zone outranks the locale: Asia/Shanghai with en_US gives CN, not US. Europe/Berlin gives
  // no country, so the locale de-AT decides. In "sr_Latn_RS@latin" the script and the modifier are
  // skipped to reach RS, and "en" has no region to offer.
  const std::vector<Case> cases = {
      {"Asia/Shanghai", "en_US.UTF-8", std::nullopt, "CN"},
      {std::nullopt, std::nullopt, " China Standard Time ", "CN"},
      {std::nullopt, "zh_CN.UTF-8", std::nullopt, "CN"},
      {std::nullopt, "sr_Latn_RS@latin", std::nullopt, "RS"},
      {std::nullopt, "en", std::nullopt, std::nullopt},
      {"Europe/Berlin", "de-AT", "CET", "AT"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(countryFromDeviceHints(c.zone, c.locale, c.zoneName), c.country)
        << c.locale.value_or("-");
  EXPECT_EQ(normalizeCountryCode(" us "), "US");
  EXPECT_EQ(normalizeCountryCode("USA"), std::nullopt);
}

class DeviceZone : public Sandbox {};
TEST_F(DeviceZone, TakesTheZoneFromTzWithoutItsColon) {
  // POSIX lets a TZ value begin with a colon; it has to go, as do the spaces, before the zone can
  // be matched.
  setEnv("TZ", " :Asia/Shanghai ");
  EXPECT_EQ(detail::_deviceIanaTimeZone(), "Asia/Shanghai");
  EXPECT_EQ(detectDeviceCountryFallback(), "CN");
  setEnv("TZ", "/usr/share/zoneinfo/Asia/Tokyo");
  // A file path is no zone name. The test bars returning it unchanged and leaves open what is
  // returned instead.
  EXPECT_NE(detail::_deviceIanaTimeZone(), "/usr/share/zoneinfo/Asia/Tokyo");
}

// --- failover through the request pipeline ---------------------------------------------------

class ApiFailoverTest : public ApiEndpointResolverTest {
protected:
  // The client and the resolver share one manual clock, so advancing it moves request timeouts and
  // probe timeouts together. As with makeResolver(), hosts must be arranged beforehand.
  TOVIRAApi& makeApi() {
    auto& r = makeResolver();
    api = std::make_unique<TOVIRAApi>(TOVIRAApiOptions{.settings = settings(),
                                                       .resolver = &r,
                                                       .loadDeviceIdentity = fixedIdentity(),
                                                       .clock = &clock});
    return *api;
  }
  void TearDown() override {
    // The client goes first because it points to the resolver, which the base class then winds
    // down.
    api.reset();
    ApiEndpointResolverTest::TearDown();
  }
  std::unique_ptr<TOVIRAApi> api;
};

TEST_F(ApiFailoverTest, AGetMovesToAHealthyHostAfterADroppedReply) {
  auto& one = *standIns["api.one.test"];
  auto& two = *standIns["api.two.test"];
  // Failing the health check as well keeps the probe after the dropped reply from choosing this
  // host again.
  one.setHealthy(false);
  one.failNext("/api/v1/client/live-traffic", {.kind = StandInFault::dropMidBody});
  two.setLiveTraffic({{"down", 5}, {"up", 6}});
  auto& a = makeApi();
  EXPECT_EQ(a.baseUrl(), "https://api.one.test/api/v1");
  const auto traffic = runUntilComplete(a.fetchLiveTraffic("t"));
  EXPECT_EQ(traffic.down, 5);
  // One request on each host: the failed host is not tried again, and the repeat goes straight to
  // the second.
  EXPECT_EQ(one.requestsTo("/api/v1/client/live-traffic").size(), 1u);
  EXPECT_EQ(two.requestsTo("/api/v1/client/live-traffic").size(), 1u);
  EXPECT_EQ(a.baseUrl(), "https://api.two.test/api/v1");
  // The persistence scope stays the production base.
  EXPECT_EQ(a.nodeCacheScope(), "https://api.one.test/api/v1");
}

TEST_F(ApiFailoverTest, APostIsNotSentTwiceAfterAnAmbiguousFailureButLaterCallsMove) {
  auto& one = *standIns["api.one.test"];
  auto& two = *standIns["api.two.test"];
  one.setHealthy(false);
  one.failNext("/api/v1/client/usage/report", {.kind = StandInFault::dropMidBody});
  auto& a = makeApi();
  // The connection broke after the report had been sent, so the server may have taken it. The
  // client must pass the error to the caller rather than risk counting the usage twice.
  auto failure = failureOf(a.reportUsage("t", {.nodeName = "n"}));
  EXPECT_NE(failureAs<base::ClientException>(failure), nullptr) << printed(failure);
  EXPECT_TRUE(two.requestsTo("/api/v1/client/usage/report").empty());
  // The failure still set off the search for a healthy host, so the next report goes to the second
  // one.
  EXPECT_EQ(a.baseUrl(), "https://api.two.test/api/v1");
  runUntilComplete(a.reportUsage("t", {.nodeName = "n"}));
  EXPECT_EQ(two.usageReports().size(), 1u);
  EXPECT_EQ(one.usageReports().size(), 0u);
}

TEST_F(ApiFailoverTest, APostIsResentWhenItSurelyNeverLeft) {
  // A refused connection proves that no byte of the report was sent, so even a POST can be
  // repeated on another host.
  takeDown("api.one.test");
  auto& two = *standIns["api.two.test"];
  auto& a = makeApi();
  runUntilComplete(a.reportUsage("t", {.nodeName = "n"}));
  EXPECT_EQ(two.usageReports().size(), 1u);
}

TEST_F(ApiFailoverTest, ARefusedCertificateFailsBeforeSendingAndMoves) {
  standIns["api.one.test"] = std::make_unique<ServiceStandIn>(
      ServiceStandIn::Options{.https = true, .untrustedCertificate = true});
  auto& two = *standIns["api.two.test"];
  auto& a = makeApi();
  runUntilComplete(a.reportUsage("t", {.nodeName = "n"}));
  EXPECT_EQ(two.usageReports().size(), 1u);
  EXPECT_TRUE(standIns["api.one.test"]->requests().empty());
}

TEST_F(ApiFailoverTest, ATimedOutGetIsResentOnceAndItsSecondFailureIsFinal) {
  auto& one = *standIns["api.one.test"];
  auto& two = *standIns["api.two.test"];
  one.setHealthy(false);
  // The first host holds its reply until the request times out, and the second answers the resend
  // with 503. That second failure must reach the caller.
  one.failNext("/api/v1/client/live-traffic", {.kind = StandInFault::hold});
  two.failNext("/api/v1/client/live-traffic", {.kind = StandInFault::status, .status = 503});
  auto& a = makeApi();
  auto task = a.fetchLiveTraffic("t");
  // The clock moves only once the list's background health probe has answered: over TLS it
  // takes seconds in the sanitizer builds, and moving the clock past its limit would mark the
  // healthy host as down too.
  ASSERT_TRUE(base::runLoopUntil([&] { return one.heldCount() == 1 && !resolver->busy(); }));
  clock.advance(TOVIRAApi::kRequestTimeoutMs);
  auto failure = failureOf(task);
  const auto* error = failureAs<TOVIRAApiError>(failure);
  ASSERT_NE(error, nullptr) << printed(failure);
  EXPECT_EQ(error->statusCode(), 503);
  // The third host is healthy, yet gets no call: the single resend has been spent on api.two.test.
  EXPECT_TRUE(standIns["api.three.test"]->requestsTo("/api/v1/client").empty());
}

TEST_F(ApiFailoverTest, MaintenanceLoadsAndRefreshesTheListInTheBackground) {
  standIns["api.one.test"]->setEndpointDocument(document(2, {"api.sg.test"}));
  auto& a = makeApi();
  a.startEndpointMaintenance();
  // Maintenance gives the caller nothing to wait on, so the test watches for the list to appear.
  ASSERT_TRUE(base::runLoopUntil([&] { return resolver->signedList().has_value(); }));
  EXPECT_EQ(a.baseUrl(), "https://api.sg.test/api/v1");
  EXPECT_EQ(a.nodeCacheScope(), "https://api.one.test/api/v1");
  settle();
  EXPECT_EQ(prefs->getInt(ApiEndpointResolver::kLastRefreshKey), kStartMs);

  // A base that is not a production base never consults the resolver.
  TOVIRAApi direct({.settings = settings(),
                    .baseUrl = standIns["api.two.test"]->baseUrl(),
                    .resolver = resolver.get(),
                    .loadDeviceIdentity = fixedIdentity()});
  direct.startEndpointMaintenance();
  // The resolver's active host is api.sg.test by now, so consulting it would change this answer.
  EXPECT_EQ(direct.baseUrl(), standIns["api.two.test"]->baseUrl());
}

} // namespace
} // namespace tovira
