// Guest grants: every check of the capability token as a row of tampering, the canonical JSON
// the manifest digest is taken over, the cached grant, and the guest events against the
// stand-in.

#include "api/guest_authorization.h"
#include "client/api/guest_test_support.h"
#include "models/tovira_api_error.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

constexpr std::int64_t kNow = 1'800'000'000;

// Grant times are whole seconds and DateTime is built from microseconds. kNow is
// 2027-01-15T08:00:00Z, the time that the texts further down spell out.
base::DateTime at(std::int64_t seconds) {
  return base::DateTime::fromMicroseconds(seconds * 1'000'000, true);
}

// Builds an identity without the keyring. Each call makes a new key pair, so a grant must be made
// for, and checked with, the same returned object, because the claims are bound to that public
// key.
GuestAccessIdentity deviceIdentity() {
  GuestAccessIdentity identity;
  identity.machineId = "linux:0123456789abcdef";
  identity.keyPair = base::Ed25519KeyPair::generate();
  identity.publicKey = identity.keyPair.publicKey;
  identity.proofTag = kTestProofTag;
  return identity;
}

// The claims' digest follows a changed manifest, so a later check is the one that fails.
void resignManifest(StandInGrantParts& parts) {
  // Call this after the last change to the manifest and before the grant is signed, since the
  // digest is itself one of the signed claims.
  parts.claims["manifest_sha256"] =
      standInSha256Hex(standInCanonicalJson(parts.response["manifest"]));
}

// Writes the same value to the response and the claims, so that the comparison of the two passes
// and the value itself is what gets judged.
void setFigure(StandInGrantParts& parts, const char* key, const StandInJson& value) {
  parts.response[key] = value;
  parts.claims[key] = value;
}

// Each row changes a fresh set of grant parts, which is signed only afterwards. A changed claim
// thus arrives with a matching signature and reaches its own check; rows about the signature or
// the token's shape supply those parts themselves.
TEST(GuestAuthorization, EveryCheckOfTheCapabilityHasItsOwnRefusal) {
  const StandInGuestKey key;
  const StandInGuestKey otherKey;
  const GuestAccessIdentity identity = deviceIdentity();
  const std::string deviceKey = identity.encodedPublicKey();
  using Tamper = std::function<void(StandInGrantParts&)>;
  struct Case {
    const char* name;
    Tamper tamper;
    std::string failure; // empty: accepted
  };
  const std::string expired = "Bad state: guest authorization has expired";
  const std::string mismatch = "Bad state: guest authorization claims do not match the response";
  const std::string nodes = "Bad state: guest node authorization does not match the manifest";
  const std::string claims = "Bad state: invalid guest capability claims";
  const std::string signature = "Bad state: invalid guest capability signature";
  const std::string quota = "Bad state: Invalid guest traffic quota";
  // The untouched grant expires at kNow + 300. Issued at kNow - 1 it would live for 301 s, one
  // more than allowed. An issue time up to 60 s ahead is accepted, and a metering interval must
  // lie between 30 and 60 s, both included.
  const std::vector<Case> cases = {
      {"untouched", [](auto&) {}, ""},
      {"enabled as text", [](auto& p) { p.response["enabled"] = "true"; },
       "Bad state: invalid guest authorization"},
      {"not active", [](auto& p) { p.response["status"] = "paused"; },
       "Bad state: invalid guest authorization"},
      {"two segments", [](auto& p) { p.token = "aGVhZA.Y2xhaW1z"; },
       "Bad state: invalid guest capability"},
      {"four segments", [](auto& p) { p.token = "a.b.c.d"; },
       "Bad state: invalid guest capability"},
      {"header not Base64", [](auto& p) { p.token = "*.e30.e30"; }, "FormatException"},
      {"claims not JSON",
       [](auto& p) {
         // The header is sound, but the claims contain a raw control character, which JSON forbids
         // inside a string. The word "secret" is planted there so that the loop below can check
         // that the failure does not quote the claims.
         p.token = standInBase64Url(p.header.dump()) + "." +
                   standInBase64Url("{\"iss\":\"secret\x01\"}") + ".e30";
       },
       "FormatException"},
      {"algorithm", [](auto& p) { p.header["alg"] = "HS256"; }, claims},
      {"header key id", [](auto& p) { p.header["kid"] = "guest-20000101-01"; }, claims},
      {"response key id", [](auto& p) { p.response["capability_key_id"] = "other"; }, claims},
      {"issuer", [](auto& p) { p.claims["iss"] = "someone-else"; }, claims},
      {"type", [](auto& p) { p.claims["typ"] = "account_access"; }, claims},
      {"signed by another key",
       [&](auto& p) {
         // The signed text is the correct one, header and claims joined by a dot; only the key is
         // wrong.
         p.signature = otherKey.signUrl(standInBase64Url(p.header.dump()) + "." +
                                        standInBase64Url(p.claims.dump()));
       },
       signature},
      {"signature of 63 bytes",
       [](auto& p) { p.signature = standInBase64Url(std::string(63, 'x')); }, signature},
      {"thumbprint of another key",
       [&](auto& p) {
         // The thumbprint is the SHA-256 of the key's raw bytes, so the Base64 text is decoded
         // before hashing. Hashing the text would also fail, but not for the reason under test.
         p.claims["device_key_thumbprint"] =
             standInSha256Hex(standInBase64UrlDecode(otherKey.publicKeyUrl()).value());
       },
       "Bad state: guest capability is bound to another device key"},
      {"manifest not an object", [](auto& p) { p.response["manifest"] = "{}"; },
       "Bad state: invalid guest manifest"},
      {"manifest changed after signing",
       [](auto& p) { p.response["manifest"]["nodes"][0]["port"] = 8443; },
       "Bad state: guest manifest integrity check failed"},
      {"capability expired",
       [](auto& p) {
         // Response and claims are changed together, and the lifetime from kNow - 200 to kNow - 1
         // is 199 s. Neither the comparison nor the lifetime limit can be the cause, which leaves
         // the expiry.
         setFigure(p, "capability_expires_at", kNow - 1);
         p.claims["exp"] = kNow - 1;
         p.claims["iat"] = kNow - 200;
       },
       expired},
      {"entitlement ended",
       [](auto& p) {
         // The response names kNow itself and the claim a time thirty days earlier. They disagree,
         // yet the refusal is the expiry, so that is judged before the two are compared.
         p.response["expires_at"] = "2027-01-15T08:00:00Z";
         p.claims["entitlement_expires_at"] = 1'800'000'000 - 86400 * 30;
       },
       expired},
      {"issued 61 s ahead", [](auto& p) { p.claims["iat"] = kNow + 61; }, expired},
      {"issued 60 s ahead", [](auto& p) { p.claims["iat"] = kNow + 60; }, ""},
      {"lifetime 301 s", [](auto& p) { p.claims["iat"] = kNow - 1; }, expired},
      {"limits 1000 against 1001",
       [](auto& p) {
         // Differing limits are refused by the quota check with its own text, not by the general
         // comparison of claims and response.
         p.response["traffic_limit_bytes"] = 1000;
         p.claims["traffic_limit_bytes"] = 1001;
       },
       quota},
      {"no traffic mode in the response", [](auto& p) { p.response.erase("traffic_mode"); }, quota},
      {"unlimited in both",
       [](auto& p) {
         // An unlimited grant carries a null limit and must say so on both sides.
         setFigure(p, "traffic_mode", "unlimited");
         setFigure(p, "traffic_limit_bytes", nullptr);
       },
       ""},
      {"capability expiry differs",
       [](auto& p) { p.response["capability_expires_at"] = kNow + 299; }, mismatch},
      {"entitlement seconds differ",
       [](auto& p) { p.claims["entitlement_expires_at"] = kNow + 86401; }, mismatch},
      {"configuration version differs", [](auto& p) { p.claims["config_version"] = 8; }, mismatch},
      {"node limit as text", [](auto& p) { p.claims["node_limit"] = "2"; }, ""},
      {"metering 29 s", [](auto& p) { setFigure(p, "metering_interval_seconds", 29); }, mismatch},
      {"metering 30 s", [](auto& p) { setFigure(p, "metering_interval_seconds", 30); }, ""},
      {"metering 60 s", [](auto& p) { setFigure(p, "metering_interval_seconds", 60); }, ""},
      {"metering 61 s", [](auto& p) { setFigure(p, "metering_interval_seconds", 61); }, mismatch},
      {"an allowed name without a node",
       [](auto& p) { p.claims["allowed_node_names"].push_back("Ghost"); }, nodes},
      {"the locked node allowed",
       [](auto& p) { p.claims["allowed_node_names"].push_back("Locked Node"); }, nodes},
      {"an unlocked node not allowed", [](auto& p) { p.claims["allowed_node_names"] = {"Node 0"}; },
       nodes},
      {"names differing in case and blanks",
       [](auto& p) {
         // Names are compared without regard to case or surrounding blanks, so " NODE 0" stands
         // for "Node 0".
         p.claims["allowed_node_names"] = {" NODE 0", "node 1 ", ""};
       },
       ""},
      {"no node the manifest reader accepts",
       [](auto& p) {
         // The only node has a name and nothing else. It is allowed under that name and the digest
         // is renewed, so the integrity and name checks pass and the lack of usable nodes is what
         // remains.
         p.response["manifest"]["nodes"] = {{{"name", "Bare"}}};
         p.claims["allowed_node_names"] = {"bare"};
         resignManifest(p);
       },
       "Bad state: guest authorization contains no usable nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInGrantParts parts = standInGrantParts(key, deviceKey, kNow);
    c.tamper(parts);
    const StandInJson grant = standInSignedGrant(key, parts);
    const Json response = Json::parse(grant.dump());
    try {
      const GuestAuthorization accepted =
          GuestAuthorization::fromJson(response, identity, guestSettingsFor(key), at(kNow));
      EXPECT_EQ(c.failure, "") << "accepted";
      EXPECT_EQ(accepted.configVersion, 7);
    } catch (const std::exception& e) {
      const std::string printed = e.what();
      // For an accepted row an exception is itself the fault: its text is compared with
      // "(accepted)", which cannot match and so shows up in the output. Otherwise only the
      // beginning is compared, since the FormatException rows do not fix the rest.
      EXPECT_EQ(printed.substr(0, c.failure.empty() ? printed.size() : c.failure.size()),
                c.failure.empty() ? "(accepted)" : c.failure);
      if (c.failure != "FormatException") {
        // Other failures must match to the last character, so nothing can be appended to them
        // unnoticed.
        EXPECT_EQ(printed, c.failure);
      }
      // Neither the token nor any part of it ever shows in a failure.
      EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
      // Looks for the first 12 characters of the capability, which would also catch a shortened
      // quote of it.
      EXPECT_EQ(printed.find(grant["capability"].get<std::string>().substr(0, 12)),
                std::string::npos);
    }
  }
}

TEST(GuestAuthorization, AcceptedGrantKeepsFiguresNodesAndWindows) {
  const StandInGuestKey key;
  const GuestAccessIdentity identity = deviceIdentity();
  StandInGrantParts parts = standInGrantParts(key, identity.encodedPublicKey(), kNow);
  // Load arrives as text and above the range; the grant is expected to hold the number 100. The
  // manifest has changed, so its digest is renewed next.
  parts.response["manifest"]["nodes"][1]["loadPercent"] = "140";
  resignManifest(parts);
  const Json response = Json::parse(standInSignedGrant(key, parts).dump());
  const GuestAuthorization grant =
      GuestAuthorization::fromJson(response, identity, guestSettingsFor(key), at(kNow));
  EXPECT_EQ(grant.capabilityExpiresAt, at(kNow + 300));
  EXPECT_EQ(grant.entitlementExpiresAt, at(kNow + 86400));
  EXPECT_EQ(grant.meteringIntervalSeconds, 45);
  EXPECT_EQ(grant.trafficQuota(), TrafficQuota::limited(1'000'000'000));
  EXPECT_EQ(grant.manifest.nodes.size(), 2u);
  // The manifest holds two usable nodes, and the locked one is added after them, which makes
  // three.
  ASSERT_EQ(grant.nodes.size(), 3u);
  EXPECT_EQ(grant.nodes[0].server, "node-0.nodes.example.net");
  EXPECT_EQ(grant.nodes[0].port, 443);
  EXPECT_EQ(grant.nodes[1].loadPercent, 100);
  const NodeInfo& locked = grant.nodes[2];
  EXPECT_EQ(locked.id, "locked-1");
  // The locked node can be listed but not connected to: it is unavailable, has no port, and its
  // load of -1 lies outside the range of real percentages.
  EXPECT_FALSE(locked.available);
  EXPECT_EQ(locked.server, "");
  EXPECT_EQ(locked.port, 0);
  EXPECT_EQ(locked.loadPercent, -1);
  EXPECT_EQ(locked.tags, std::vector<std::string>{"guest-locked"});
  EXPECT_TRUE(grant.isLocallyUsable(at(kNow + 299)));
  // The end is exclusive: the grant can still be used at 299 s but no longer at 300 s, the moment
  // of expiry itself.
  EXPECT_FALSE(grant.isLocallyUsable(at(kNow + 300)));
  // The response is kept as received, because the cached grant is verified again from it.
  EXPECT_EQ(grant.response, response);
}

TEST(EncodeCanonicalGuestJson, MatchesTheServiceForm) {
  struct Case {
    const char* name;
    std::string json;
    std::string canonical;
  };
  // In the first row the emoji is U+1F600, stored in UTF-16 as D83D DE00, and the half-width full
  // stop is U+FF61. D83D is less than FF61, so the emoji sorts first although its code point is
  // larger. A plain comparison of UTF-8 bytes would reverse the two and change the digest.
  const Case cases[] = {
      {"keys by UTF-16 code units, not code points", R"({"｡":1,"😀":2,"é":3,"Z":4,"a":5})",
       R"({"Z":4,"a":5,"é":3,"😀":2,"｡":1})"},
      {"reals keep their point, integers stay plain", R"([1.0,1,-0.5,100.0,1e21,1.5e-7,0.000001])",
       R"([1.0,1,-0.5,100.0,1e+21,1.5e-7,0.000001])"},
      {"escapes only quote, backslash and controls",
       "[\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / é 😀 \\u2028\"]",
       "[\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / é 😀 \u2028\"]"},
      {"nested, white space dropped",
       "{ \"b\" : [ true , null , {\"y\":1, \"x\":false} ], \"a\":\"\" }",
       R"({"a":"","b":[true,null,{"x":false,"y":1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeCanonicalGuestJson(base::parseJson(c.json)), c.canonical);
  }
  // The stand-in's own writer agrees on a whole manifest, whatever order its keys arrive in.
  const StandInJson manifest = standInManifest(3);
  const Json reordered = base::parseJson(manifest.dump(2));
  Json reversed = Json::object();
  for (auto it = reordered.rbegin(); it != reordered.rend(); ++it)
    reversed[it.key()] = it.value();
  EXPECT_EQ(encodeCanonicalGuestJson(reversed), standInCanonicalJson(manifest));
}

class TOVIRAApiGuestRoutesTest : public GuestSandbox {};

TEST_F(TOVIRAApiGuestRoutesTest, AuthorizeSendsAVerifiedProofAndReturnsTheVerifiedGrant) {
  auto api = makeApi();
  const GuestAuthorization grant = runUntilComplete(api->authorizeGuest(6));
  EXPECT_EQ(grant.nodes.size(), 3u);
  ASSERT_EQ(guestRoutes->authorizeBodies().size(), 1u);
  const StandInJson& body = guestRoutes->authorizeBodies()[0];
  EXPECT_EQ(body["local_cache_version"], 6);
  EXPECT_EQ(body["guest_session_id"], api->guestSessionId());
  EXPECT_FALSE(body.contains("source"));
  EXPECT_TRUE(guestRoutes->proofProblems().empty()) << guestRoutes->proofProblems()[0];
  // A guest proves itself in the body, so no authorization header may be sent.
  EXPECT_FALSE(standIn.requests().back().hasHeader("authorization"));

  // An older service: once more without monitoring fields, same cache version.
  guestRoutes->legacyService = true;
  runUntilComplete(api->authorizeGuest(6));
  // One request came from the first call and two from this one: the rejected attempt and its
  // resend at index 2.
  ASSERT_EQ(guestRoutes->authorizeBodies().size(), 3u);
  EXPECT_FALSE(guestRoutes->authorizeBodies()[2].contains("guest_session_id"));
  EXPECT_EQ(guestRoutes->authorizeBodies()[2]["local_cache_version"], 6);

  // A tampered grant from the service is refused with its check's text.
  guestRoutes->legacyService = false;
  // Applied before signing, so the signature is good and the grant fails only where the claims are
  // compared with the response's own configuration version.
  guestRoutes->tamper = [](StandInGrantParts& p) { p.claims["config_version"] = 99; };
  EXPECT_EQ(printed(failureOf(api->authorizeGuest(6))),
            "Bad state: guest authorization claims do not match the response");
}

TEST_F(TOVIRAApiGuestRoutesTest, CachedGrantIsVerifiedAgainAndDroppedWhenItFails) {
  auto api = makeApi();
  SecureValueStore store(keyringPrefix);
  // Nothing has been stored yet, which is an ordinary empty answer and not a failure.
  EXPECT_EQ(runUntilComplete(api->loadCachedGuest()), std::nullopt);
  const GuestAuthorization grant = runUntilComplete(api->authorizeGuest(0));
  runUntilComplete(GuestAccessCache::save(grant, store));
  const auto cached = runUntilComplete(api->loadCachedGuest());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->response, grant.response);

  // The first text is valid JSON that fails the grant checks, the second cannot be parsed. Both
  // must end in an empty answer with the entry removed, so the damage is not met again at the next
  // start.
  for (const std::string& damaged : {std::string("{}"), std::string("{not json")}) {
    SCOPED_TRACE(damaged);
    runUntilComplete(store.write(GuestAccessCache::kEntry, damaged));
    EXPECT_EQ(runUntilComplete(api->loadCachedGuest()), std::nullopt);
    EXPECT_EQ(runUntilComplete(store.read(GuestAccessCache::kEntry)), std::nullopt);
  }
}

class TOVIRAApiGuestEventsTest : public GuestSandbox {
protected:
  std::vector<std::string> sentKeys() const {
    std::vector<std::string> keys;
    for (const auto& body : guestRoutes->eventBodies())
      keys.push_back(body["idempotency_key"]);
    return keys;
  }
};

TEST_F(TOVIRAApiGuestEventsTest, RefusedEventKeepsItsKeyAndAnAcceptedOneIsNeverResent) {
  auto api = makeApi();
  // Only the first event request is answered with 500; the next one is accepted.
  guestRoutes->eventStatuses = {500};
  const auto type = GuestLifecycleEventType::registrationStarted;
  EXPECT_FALSE(runUntilComplete(api->recordGuestLifecycleEvent(type, {{"screen", "login"}})));
  EXPECT_TRUE(runUntilComplete(api->recordGuestLifecycleEvent(type, {{"screen", "login"}})));
  // Returns true without a request, because the event is already marked as sent. That is why only
  // two keys are counted below.
  EXPECT_TRUE(runUntilComplete(api->recordGuestLifecycleEvent(type)));
  const auto keys = sentKeys();
  ASSERT_EQ(keys.size(), 2u);
  // The retry repeats the key of the refused attempt, so a service that did process the first one
  // can recognise the second as the same event.
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_TRUE(keys[0].starts_with("linux:registration_started:"));
  const StandInJson& body = guestRoutes->eventBodies()[1];
  EXPECT_EQ(body["event_type"], "registration_started");
  EXPECT_EQ(body["metadata"], StandInJson({{"screen", "login"}}));
  EXPECT_EQ(body["guest_session_id"], api->guestSessionId());
  EXPECT_EQ(body["installation_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["guest_proof"]["local_cache_version"], 0);
  EXPECT_TRUE(guestRoutes->proofProblems().empty());
  // This stored mark is what keeps an accepted event from being sent again.
  EXPECT_EQ(prefs->getBool(api->_guestEventPreferencePrefix(type) + ".sent"), true);
}

TEST_F(TOVIRAApiGuestEventsTest, QueuedEventsGoOutOneAfterAnotherInCallOrder) {
  auto api = makeApi();
  // The events are queued in an order unlike the usual course of a login, so the final comparison
  // shows that the order of calls decides.
  auto first =
      api->recordGuestLifecycleEvent(GuestLifecycleEventType::authenticatedConnectionSuccess);
  auto second = api->recordGuestLifecycleEvent(GuestLifecycleEventType::loginEntryView);
  auto third = api->recordGuestLifecycleEvent(GuestLifecycleEventType::registrationStarted);
  EXPECT_TRUE(runUntilComplete(third));
  // Only the third task was waited for. The earlier two must be finished by then, because each
  // event waits for the one before it.
  EXPECT_TRUE(first.done() && second.done());
  std::vector<std::string> order;
  for (const auto& body : guestRoutes->eventBodies())
    order.push_back(body["event_type"]);
  EXPECT_EQ(order, (std::vector<std::string>{"authenticated_connection_success", "login_entry_view",
                                             "registration_started"}));
}

TEST(BuildGuestLifecycleRequest, BlankIdempotencyKeyIsAnArgumentError) {
  // The key here is only blanks. It is trimmed before the check, so it counts as missing; " k "
  // below is sent as "k".
  EXPECT_THROW(buildGuestLifecycleRequest(at(kNow), GuestLifecycleEventType::loginEntryView,
                                          Json::object(), "  ", {}, Json::object()),
               base::ArgumentError);
  const Json body = buildGuestLifecycleRequest(at(kNow), GuestLifecycleEventType::loginEntryView,
                                               Json::object(), " k ", {}, Json::object());
  EXPECT_EQ(body["idempotency_key"], "k");
  EXPECT_EQ(body["installation_id"], "");
  EXPECT_EQ(body["event_time"], "2027-01-15T08:00:00.000Z");
}

} // namespace
} // namespace tovira
