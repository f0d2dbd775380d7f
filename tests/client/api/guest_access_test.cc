// The guest identity and its proof, against the real keyring; every proof is checked by the
// stand-in's own verifier.

#include <glib.h>

#include "api/guest_access.h"
#include "api/offline_cache.h"
#include "client/api/guest_test_support.h"
#include "models/tovira_api_error.h"
#include "support/child_test.h"

namespace tovira {
namespace {

using base::Json;
using base::runUntilComplete;
using namespace tovira::testing;

// The helpers reach the keyring through a new SecureValueStore on the sandbox's prefix for each
// call. What a test reads back is therefore what load() really stored, and store() can plant
// entries for the next load() to find.
class GuestAccessIdentityTest : public GuestSandbox {
protected:
  GuestAccessIdentity load() { return runUntilComplete(GuestAccessIdentity::load(sources())); }
  std::optional<std::string> stored(const char* key) {
    return runUntilComplete(SecureValueStore(keyringPrefix).read(key));
  }
  void store(const char* key, std::string value) {
    runUntilComplete(SecureValueStore(keyringPrefix).write(key, std::move(value)));
  }
};

TEST_F(GuestAccessIdentityTest, MachineIdFilesAreTriedInOrderAndOnlyValidIdsCount) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> files; // none: missing
    std::string expected;                          // empty: unavailable
  };
  // The rows mark the edges of the rule: seven characters are too few, nine left after trimming
  // are enough, a hyphen is allowed and an underscore is not. An accepted id is lower-cased and
  // prefixed with "linux:".
  const Case cases[] = {
      {"upper-case hex with a line feed",
       {"0123456789ABCDEF0123456789ABCDEF\n"},
       "linux:0123456789abcdef0123456789abcdef"},
      {"first missing, second valid", {std::nullopt, "abcdef12-3456\n"}, "linux:abcdef12-3456"},
      {"seven characters skipped", {"abc1234", "  abcd12345 "}, "linux:abcd12345"},
      {"underscore skipped", {"abcd_12345", "abcd-12345"}, "linux:abcd-12345"},
      {"none valid", {std::nullopt, "\n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      paths.push_back(root() / ("id-" + std::to_string(i)));
      // File names repeat from row to row, so a file left by an earlier row has to go first.
      // Otherwise a row that wants it missing would read the old id.
      std::filesystem::remove(paths.back());
      if (c.files[i])
        writeFile(paths.back(), *c.files[i]);
    }
    auto loading = GuestAccessIdentity::_loadLinuxMachineId(paths);
    // Exactly one branch drives the task: the first collects its exception, the second its value.
    if (c.expected.empty())
      EXPECT_EQ(printed(failureOf(loading)), "Bad state: Linux machine-id is unavailable");
    else
      EXPECT_EQ(runUntilComplete(loading), c.expected);
  }
}

TEST_F(GuestAccessIdentityTest, KeyPairIsMadeOnceAndKeptForGood) {
  const GuestAccessIdentity first = load();
  EXPECT_EQ(first.machineId, "linux:0123456789abcdef0123456789abcdef");
  // 32 key bytes are 256 bits, which take 43 Base64 characters at six bits each when no padding is
  // written. The stored seed below has the same length for the same reason.
  EXPECT_EQ(first.encodedPublicKey().size(), 43u);
  EXPECT_EQ(stored(GuestAccessIdentity::kPublicKeyEntry), first.encodedPublicKey());
  EXPECT_EQ(stored(GuestAccessIdentity::kPrivateKeyEntry)->size(), 43u);
  // A second load has to find the stored pair. A new pair at each start would make the device look
  // like a different one.
  EXPECT_EQ(load().encodedPublicKey(), first.encodedPublicKey());

  // Only the public half left: a new pair replaces both entries.
  runUntilComplete(SecureValueStore(keyringPrefix).remove(GuestAccessIdentity::kPrivateKeyEntry));
  const GuestAccessIdentity remade = load();
  // The seed cannot be worked out from the public key, so the old pair is lost and the public
  // entry must be replaced along with the private one.
  EXPECT_NE(remade.encodedPublicKey(), first.encodedPublicKey());
  EXPECT_EQ(stored(GuestAccessIdentity::kPublicKeyEntry), remade.encodedPublicKey());
  EXPECT_TRUE(stored(GuestAccessIdentity::kPrivateKeyEntry).has_value());
}

// Unlike a missing half, which is replaced by a new pair, an entry that is present but wrong makes
// load() fail and leaves both entries as they were.
TEST_F(GuestAccessIdentityTest, DamagedStoredKeysFailAndStayUntouched) {
  const GuestAccessIdentity good = load();
  // Dereferencing is fine only because load() has just made and stored the pair.
  const std::string seed = *stored(GuestAccessIdentity::kPrivateKeyEntry);
  // A well-formed public key of the right length, so the row using it can fail only because it
  // does not belong to the stored seed.
  const std::string otherPublic =
      base::base64UrlEncode(base::ByteView(base::Ed25519KeyPair::generate().publicKey), false);
  struct Case {
    const char* name;
    std::string seed;
    std::string publicKey;
    std::string failure;
  };
  const Case cases[] = {
      {"seed of 31 bytes", base::base64UrlEncode(std::string(31, 'x'), false),
       good.encodedPublicKey(), "Bad state: invalid stored guest device key"},
      {"public key of 33 bytes", seed, base::base64UrlEncode(std::string(33, 'x'), false),
       "Bad state: invalid stored guest device key"},
      {"public key of another seed", seed, otherPublic,
       "Bad state: invalid stored guest device key"},
      {"seed that is not Base64", "not*base64", good.encodedPublicKey(), "FormatException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entries are written for each row, so damage from the row before cannot cause this row's
    // failure.
    store(GuestAccessIdentity::kPrivateKeyEntry, c.seed);
    store(GuestAccessIdentity::kPublicKeyEntry, c.publicKey);
    const std::string failure = printed(failureOf(GuestAccessIdentity::load(sources())));
    // Compares only the beginning, because the FormatException row gives just the type name and
    // not the text after it.
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure);
    // The stored key material never shows in the failure.
    EXPECT_EQ(failure.find(c.seed), std::string::npos);
    // The failed load must not have repaired or removed anything.
    EXPECT_EQ(stored(GuestAccessIdentity::kPrivateKeyEntry), c.seed);
    EXPECT_EQ(stored(GuestAccessIdentity::kPublicKeyEntry), c.publicKey);
  }
}

TEST_F(GuestAccessIdentityTest, ProofsVerifyIndependentlyAndCarryTrimmedMonitoringFields) {
  const GuestAccessIdentity identity = load();
  const Json plain = identity.signedRequest();
  EXPECT_EQ(standInProofProblem(plain, kTestProofTag), "");
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it)
    keys.push_back(it.key());
  // The order is compared as well as the names, which works because this Json type keeps keys in
  // the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"machine_id", "device_public_key", "proof_signature",
                                            "timestamp", "nonce", "platform", "client_version",
                                            "local_cache_version"}));
  EXPECT_EQ(plain["local_cache_version"], 0);
  // A signature of 64 bytes is 512 bits and so takes 86 unpadded Base64 characters.
  EXPECT_EQ(plain["proof_signature"].get<std::string>().size(), 86u);
  EXPECT_EQ(plain["nonce"].get<std::string>().size(), 32u);
  // Rebuilds the signed text from the timestamp and nonce that were sent. It consists of lines,
  // starting with the proof tag and the machine id and ending with platform, client version and
  // cache version.
  const std::string document =
      identity.proofDocument(plain["timestamp"].get<std::int64_t>(), plain["nonce"], 0);
  EXPECT_TRUE(document.starts_with(kTestProofTag + "\nlinux:"));
  EXPECT_TRUE(document.ends_with("\nlinux\n1.3.35\n0"));

  const Json again = identity.signedRequest();
  EXPECT_NE(again["nonce"], plain["nonce"]);
  // Ed25519 gives the same signature for the same text, so a different one shows that the signed
  // text changed with the nonce.
  EXPECT_NE(again["proof_signature"], plain["proof_signature"]);

  // The fields are filled by position, so their order here must follow the struct. The blanks
  // around the first value are there to be trimmed, and the last value is not sent at all.
  GuestMonitoringContext context{" inst-1 ",      "gss_x",  "Linux",         "", "x64", "es",
                                 "Europe/Madrid", "stable", "ignored source"};
  const Json monitored = identity.signedRequest(12, context);
  EXPECT_EQ(standInProofProblem(monitored, kTestProofTag), "");
  EXPECT_EQ(monitored["local_cache_version"], 12);
  EXPECT_EQ(monitored["installation_id"], "inst-1");
  EXPECT_FALSE(monitored.contains("os_version"));
  EXPECT_FALSE(monitored.contains("source"));
  EXPECT_EQ(monitored["timezone"], "Europe/Madrid");
  // The stand-in catches a proof whose signed cache version is not the one sent.
  Json forged = monitored;
  // The signature covers 12, so sending 13 beside it must break verification.
  forged["local_cache_version"] = 13;
  EXPECT_EQ(standInProofProblem(forged, kTestProofTag), "proof signature does not verify");
}

class TOVIRAApiGuestIdentityTest : public GuestSandbox {};

TEST_F(TOVIRAApiGuestIdentityTest, OverlappingUsesShareOneLoadAndOneKeyPair) {
  auto api = makeApi();
  auto first = api->_guestIdentity();
  // Asked for before the first task has been run to its end. Two separate loads could each find
  // the keyring empty and make a pair, with the later one overwriting the earlier.
  auto second = api->_guestIdentity();
  const GuestAccessIdentity a = runUntilComplete(first);
  const GuestAccessIdentity b = runUntilComplete(second);
  EXPECT_EQ(a.encodedPublicKey(), b.encodedPublicKey());
  EXPECT_EQ(
      runUntilComplete(SecureValueStore(keyringPrefix).read(GuestAccessIdentity::kPublicKeyEntry)),
      a.encodedPublicKey());
  EXPECT_EQ(a.proofTag, kTestProofTag);
}

TEST_F(TOVIRAApiGuestIdentityTest, AFailedLoadStaysTheAnswerForTheRun) {
  std::filesystem::remove(machineIdFile);
  auto api = makeApi();
  EXPECT_EQ(printed(failureOf(api->_guestIdentity())),
            "Bad state: Linux machine-id is unavailable");
  // The file is valid now, yet the same client still reports the first failure: the outcome of the
  // load is kept, not retried.
  writeFile(machineIdFile, "0123456789abcdef\n");
  EXPECT_EQ(printed(failureOf(api->_guestIdentity())),
            "Bad state: Linux machine-id is unavailable");
}

TEST_F(TOVIRAApiGuestIdentityTest, InstallationIdFollowsTheTelemetrySwitch) {
  auto api = makeApi();
  const GuestMonitoringContext on = runUntilComplete(api->_guestMonitoringContext());
  EXPECT_EQ(on.installationId.size(), 36u);
  EXPECT_EQ(on.guestSessionId, api->guestSessionId());
  EXPECT_EQ(on.osName, "Linux");
  EXPECT_EQ(on.releaseChannel, "stable");
  EXPECT_EQ(on.language, "en");
  // Turning telemetry off removes the installation id from the next context, without a new client
  // being made.
  runUntilComplete(prefs->setBool("tovira.activation.telemetry_enabled", false));
  runUntilComplete(prefs->setString("language_code", "pt_BR"));
  const GuestMonitoringContext off = runUntilComplete(api->_guestMonitoringContext());
  EXPECT_EQ(off.installationId, "");
  // Only the language part of the stored "pt_BR" is reported.
  EXPECT_EQ(off.language, "pt");
}

TEST(TOVIRAApiGuestCompatibility, LegacyRejectionNeedsStatus400UnknownFieldAndAMonitoringName) {
  struct Case {
    int status;
    const char* message;
    const char* detail;
    bool legacy;
  };
  // All three conditions are needed: status 400, the words "unknown field" and a monitoring name.
  // Case does not matter, and the name may stand in the message or in the detail. os_version does
  // not count as such a name, and 422 is refused even when the words fit.
  const Case cases[] = {
      {400, "unknown field", "os_version", false},
      {400, "Unknown Field", "TIMEZONE", true},
      {400, "validation failed", "unknown field `installation_id`", true},
      {422, "unknown field", "timezone", false},
      {400, "bad request", "timezone", false},
      {400, "unknown field source", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " / " + c.detail);
    EXPECT_EQ(TOVIRAApi::_isLegacyGuestMonitoringRejection(
                  TOVIRAApiError("VALIDATION", c.message, c.detail, c.status)),
              c.legacy);
  }
}

TEST_F(TOVIRAApiGuestIdentityTest, AnOlderServiceGetsTheRequestOnceMoreWithoutMonitoring) {
  auto api = makeApi();
  TOVIRAApi* client = api.get();
  // Called once per attempt, so the resend gets a newly signed proof. The coroutine reaches client
  // through the closure object, so builder has to outlive the tasks it starts; so does api, which
  // is held here only by a raw pointer.
  auto builder = [client](bool monitoring) -> base::Task<Json> {
    auto identityTask = client->_guestIdentity();
    GuestAccessIdentity identity = co_await std::move(identityTask);
    // Left at its defaults when monitoring is false, and the request then carries no
    // guest_session_id.
    GuestMonitoringContext context;
    if (monitoring) {
      auto contextTask = client->_guestMonitoringContext();
      context = co_await std::move(contextTask);
    }
    co_return identity.signedRequest(0, context);
  };
  // The first name is one the compatibility rule accepts, the second is one it does not, so only
  // the first round may lead to a resend.
  for (const std::string& named : {std::string("timezone"), std::string("os_version")}) {
    SCOPED_TRACE(named);
    guestRoutes->legacyService = true;
    guestRoutes->legacyFieldNamed = named;
    const std::size_t before = guestRoutes->authorizeBodies().size();
    auto sending =
        api->_requestAuthenticationWithGuestCompatibility("/guest-access/authorize", builder);
    const std::exception_ptr failure = failureOf(sending);
    const auto& bodies = guestRoutes->authorizeBodies();
    if (named == "timezone") {
      // The resend carries a new proof without monitoring fields, and the grant it gets is the
      // answer (verified later, not here).
      EXPECT_EQ(failure, nullptr) << printed(failure);
      ASSERT_EQ(bodies.size(), before + 2);
      EXPECT_TRUE(bodies[before].contains("guest_session_id"));
      EXPECT_FALSE(bodies[before + 1].contains("guest_session_id"));
      EXPECT_NE(bodies[before]["nonce"], bodies[before + 1]["nonce"]);
    } else {
      // A rejection outside the rule reaches the caller as the service's own error, after a single
      // request.
      ASSERT_NE(failureAs<TOVIRAApiError>(failure), nullptr);
      EXPECT_EQ(bodies.size(), before + 1);
    }
  }
  EXPECT_TRUE(guestRoutes->proofProblems().empty());
}

// libsecret keeps its keyring connection for the process's life, so the keyring that is gone runs
// in a child program whose session bus address leads nowhere.
constexpr const char* kNoKeyringMarker = "TOVIRA_GUEST_NO_KEYRING_CHILD";

TEST(GuestKeyring, AKeyringThatIsGoneFailsClosed) {
  // This text must keep naming the test at the end of the file, or the child has nothing to run.
  const auto run = tovira::testing::runOwnTestInChild(
      "GuestKeyringGone.NothingIsInventedOrOverwritten",
      {{"DBUS_SESSION_BUS_ADDRESS", tovira::testing::unreachableSessionBus()},
       {kNoKeyringMarker, "1"}});
  EXPECT_TRUE(run.passed) << run.output;
}

class GuestKeyringGone : public GuestSandbox {};

TEST_F(GuestKeyringGone, NothingIsInventedOrOverwritten) {
  // In an ordinary run the session bus may lead to a working keyring, and the expectations below
  // would then not hold. The marker is set only by the parent test.
  if (!std::getenv(kNoKeyringMarker))
    GTEST_SKIP() << "runs only as the child of GuestKeyring.AKeyringThatIsGoneFailsClosed";
  auto isKeyringFailure = [](std::exception_ptr failure) {
    return failureAs<base::SecretStoreError>(failure) != nullptr;
  };
  // No key pair is made up when the stored one cannot be read.
  EXPECT_TRUE(isKeyringFailure(failureOf(GuestAccessIdentity::load(sources()))));
  auto api = makeApi();
  EXPECT_TRUE(isKeyringFailure(failureOf(api->authorizeGuest(0))));
  // The identity could not be loaded, so no proof was signed and no request left the client.
  EXPECT_TRUE(guestRoutes->authorizeBodies().empty());
  EXPECT_TRUE(isKeyringFailure(failureOf(api->loadCachedGuest())));
  // Recording an event reports the failure as false instead of throwing, unlike the calls around
  // it.
  EXPECT_FALSE(base::runUntilComplete(
      api->recordGuestLifecycleEvent(GuestLifecycleEventType::loginEntryView)));
  const OfflineAccessScope scope{"https://api.one.test/api/v1", "user", "host"};
  OfflineManifestCacheStore cache{SecureValueStore(keyringPrefix)};
  OfflineUsageOutboxStore outbox{SecureValueStore(keyringPrefix)};
  EXPECT_TRUE(isKeyringFailure(failureOf(cache.load(scope))));
  EXPECT_TRUE(isKeyringFailure(failureOf(outbox.load(scope))));
  // An unreachable keyring must not be mistaken for a damaged manifest: the load fails and nothing
  // is noted as discarded.
  EXPECT_TRUE(cache.discarded().empty());
}

} // namespace
} // namespace tovira
