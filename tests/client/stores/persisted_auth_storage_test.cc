// The stored sign-in against the real keyring of the test session (scripts/test provides it).

#include "stores/persisted_auth_storage.h"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "support/child_test.h"
#include "support/sandbox.h"

using namespace tovira;
using base::runUntilComplete;
using Storage = PersistedAuthStorage;

namespace {

// These variables carry a test's settings into a child process: the first lets the child-only
// tests run, the second gives the child its parent's keyring entries, and the third names the step
// at which the child kills itself.
constexpr const char* kChildMarker = "TOVIRA_AUTH_CHILD";
constexpr const char* kPrefixVariable = "TOVIRA_AUTH_PREFIX";
constexpr const char* kKillVariable = "TOVIRA_AUTH_KILL";

// Test programs run at once against the one keyring of the session: each files its entries
// under its own process id.
std::string keyringPrefix() {
  // A child has a process id of its own. Without the inherited prefix it would look under
  // different entries and never see what its parent saved.
  if (const char* inherited = std::getenv(kPrefixVariable))
    return inherited;
  return "test." + std::to_string(::getpid()) + ".";
}

// The real keyring, with a hook before and after each operation and failures on demand, as a
// locked keyring gives them.
class ObservedKeyring : public AuthSecureStore {
public:
  struct Operation {
    std::string kind; // "read", "write" or "remove"
    std::string key;
  };

  // The three operations share one pattern: a step before, the real call, a step after. A hook
  // that throws in the first step keeps the real keyring untouched. One that throws in the last
  // fails the call although the keyring has already done its work.
  base::Task<std::optional<std::string>> read(std::string key) override {
    Task<void> stepTrue = step({"read", key}, true);
    co_await std::move(stepTrue);
    Task<std::optional<std::string>> value = real.read(key);
    auto result = co_await std::move(value);
    Task<void> stepFalse = step({"read", key}, false);
    co_await std::move(stepFalse);
    co_return result;
  }
  base::Task<void> write(std::string key, std::string value) override {
    // The operation passed to the hook holds the key but not the value, so tokens do not end up in
    // the recorded list.
    Task<void> stepTrue = step({"write", key}, true);
    co_await std::move(stepTrue);
    Task<void> written = real.write(key, std::move(value));
    co_await std::move(written);
    Task<void> stepFalse = step({"write", key}, false);
    co_await std::move(stepFalse);
  }
  base::Task<void> remove(std::string key) override {
    Task<void> stepTrue = step({"remove", key}, true);
    co_await std::move(stepTrue);
    Task<void> removed = real.remove(key);
    co_await std::move(removed);
    Task<void> stepFalse = step({"remove", key}, false);
    co_await std::move(stepFalse);
  }

  // Member bodies are compiled as if the class were complete, so they can use this alias from
  // above it. The return types cannot, and so they spell out base::Task.
  template <class T> using Task = base::Task<T>;
  // Public so that tests can prepare and inspect entries directly, without adding to the record or
  // setting off the hook.
  KeyringAuthSecureStore real{keyringPrefix()};
  // An entry is added before its operation runs, even if the hook then fails it. While operations
  // run one at a time, the size is thus the number of the current one, counted from 1, both before
  // and after it.
  std::vector<Operation> operations;
  // Called before (`before` true) and after each operation; may throw to fail it.
  std::function<void(const Operation&, bool before)> hook;

private:
  // Being a coroutine, this turns a throw from the hook into a failed task, which reaches the
  // storage at its co_await just as a real keyring error would.
  base::Task<void> step(Operation operation, bool before) {
    if (before)
      operations.push_back(operation);
    // Calling an empty std::function would throw, and tests reset the hook to nullptr to switch it
    // off.
    if (hook)
      hook(operation, before);
    co_return;
  }
};

// A field left at its default would compare equal even if encoding lost it, so many fields get a
// value of their own. The id also shapes the email and nickname, which makes the records of two
// users differ in several places.
UserInfo sampleUser(std::string id) {
  UserInfo user;
  user.id = id;
  user.email = id + "@example.com";
  user.nickname = "Nick " + id;
  user.planId = "pro";
  user.planLevel = 3;
  user.allowImportOwnNodes = true;
  user.registeredAt = "2025-01-02";
  user.planName = "Pro";
  user.queuedPlanNames = {"Next"};
  // An empty order number is a value to preserve: the record test shows that decoding keeps blanks
  // in this list but drops them from the plan names.
  user.queuedPlanOrderNumbers = {""};
  user.queuedPlanIds = {42};
  user.expiredAt = "2027-01-01";
  user.remainingTraffic = "1.5 GB";
  user.subscriptionLinkLimit = 5;
  user.usedTrafficBytes = 1024;
  // 1 << 30 is 1073741824, which still fits a 32-bit int. The quota goes with the total below: a
  // record with a total but no quota is read back with a total of 0.
  user.trafficQuota = TrafficQuota::limited(1 << 30);
  user.totalTrafficBytes = 1 << 30;
  user.hasTotalTrafficData = true;
  user.remainingDays = 12;
  user.subscription.kind = SubscriptionAccessKind::available;
  user.subscription.accessMessage = "ok";
  user.subscription.totalBytes = 1 << 30;
  user.subscription.usedBytes = 1024;
  user.subscription.remainingBytes = (1 << 30) - 1024;
  user.subscription.endAt = "2027-01-01T00:00:00Z";
  user.subscription.trafficQuota = user.trafficQuota;
  user.subscription.queuedPlanName = "Next";
  user.subscription.queuedPlansKnown = true;
  user.subscription.queuedPlanStartAt = "2027-01-01";
  return user;
}

// Each part carries the session's name: "a" gives access-a, refresh-a and user-a. A restore that
// mixed two sessions would therefore fail a plain comparison.
AuthSession sessionOf(std::string name) {
  return {"access-" + name, "refresh-" + name, sampleUser("user-" + name), false};
}

// A load returns only tokens and user, so the session's last field is left out of the comparison.
PersistedAuth restoredOf(const AuthSession& session) {
  return {session.accessToken, session.refreshToken, session.user};
}

class PersistedAuthStorageTest : public tovira::testing::Sandbox {
protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Skipping returns from SetUp at once and leaves both optionals empty. GoogleTest then omits
    // the test body but still calls TearDown, which is why the check is repeated there.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a keyring; run through scripts/test";
    prefs.emplace(prefsPath());
    // The storage is built on the Prefs object, so that one has to be in place first.
    storage.emplace(*prefs, keyring);
  }
  void TearDown() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      // Goes to the real keyring because a test's hook may still be set. It can throw, and it can
      // refer to locals of a test body that has already ended.
      runUntilComplete(keyring.real.remove(Storage::kAccessTokenKey));
      runUntilComplete(keyring.real.remove(Storage::kRefreshTokenKey));
    }
    Sandbox::TearDown();
  }
  std::filesystem::path prefsPath() const { return configHome() / "tovira" / "preferences.json"; }
  std::optional<std::string> secret(const char* key) {
    return runUntilComplete(keyring.real.read(key));
  }
  // A flag that was never written counts as not raised.
  bool invalidated() const { return prefs->getBool(Storage::kInvalidatedKey).value_or(false); }

  // Members are destroyed in reverse order, so the storage goes before the preferences and the
  // keyring it was given.
  ObservedKeyring keyring;
  std::optional<base::Prefs> prefs;
  std::optional<Storage> storage;
};

TEST_F(PersistedAuthStorageTest, GuardedSaveHoldsTheInvalidatedFlagAroundEverySecretWrite) {
  std::vector<bool> flagSeen;
  // The flag is sampled just before each operation, the moment at which a crash would leave the
  // tokens half replaced.
  keyring.hook = [&](const ObservedKeyring::Operation&, bool before) {
    if (before)
      flagSeen.push_back(invalidated());
  };
  const AuthSession session = sessionOf("a");
  runUntilComplete(storage->save(session, [] { return true; }));
  // One entry for each token write. Together with the next check this shows that the flag goes up
  // before the first write and comes down only after the second.
  EXPECT_EQ(flagSeen, (std::vector<bool>{true, true}));
  EXPECT_FALSE(invalidated());
  EXPECT_EQ(secret(Storage::kAccessTokenKey), "access-a");
  EXPECT_EQ(secret(Storage::kRefreshTokenKey), "refresh-a");
  EXPECT_EQ(prefs->getString(Storage::kUserIdKey), "user-a");
  EXPECT_TRUE(prefs->getString(Storage::kSavedAtKey).has_value());
  // The tokens live only in the keyring.
  const std::string document = tovira::testing::readFile(prefsPath());
  EXPECT_EQ(document.find("access-a"), std::string::npos);
  EXPECT_EQ(document.find("refresh-a"), std::string::npos);

  // A reopened store restores the whole sign-in, user record included.
  base::Prefs reopened(prefsPath());
  // The keyring is shared but the preferences are reopened, so this load has to join tokens from
  // one with the user record read from the other's file.
  Storage fresh(reopened, keyring);
  EXPECT_EQ(runUntilComplete(fresh.load()), restoredOf(session));

  // An unguarded save (a token renewal) never raises the flag; an empty refresh token is
  // deleted, not stored empty.
  flagSeen.clear();
  AuthSession renewed = sessionOf("a");
  renewed.accessToken = "access-a2";
  renewed.refreshToken = "";
  runUntilComplete(storage->save(renewed));
  EXPECT_EQ(flagSeen, (std::vector<bool>{false, false}));
  EXPECT_EQ(keyring.operations.back().kind, "write");
  // The refresh token is dealt with first and the access token last. The kill test depends on the
  // same order when it numbers its steps.
  EXPECT_EQ(keyring.operations[keyring.operations.size() - 2].kind, "remove");
  EXPECT_EQ(secret(Storage::kRefreshTokenKey), std::nullopt);
  auto restored = runUntilComplete(storage->load());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->accessToken, "access-a2");
}

TEST_F(PersistedAuthStorageTest, OverlappingCallsLeaveWhatTheNewestDecided) {
  runUntilComplete(storage->save(sessionOf("old")));

  // A clear made while a save waits for the keyring: the save writes nothing further.
  bool cleared = false;
  // The clear starts inside the hook but is waited for outside it, so its task needs a place that
  // outlives the hook call.
  std::optional<base::Task<void>> clearing;
  keyring.hook = [&](const ObservedKeyring::Operation& operation, bool before) {
    if (!before && operation.kind == "write" && !cleared) {
      // Set before clear() is called, so a further write cannot start a second clear.
      cleared = true;
      clearing.emplace(storage->clear());
    }
  };
  // Drops the operations of the "old" save, so that the count below covers only the two
  // overlapping calls.
  keyring.operations.clear();
  auto saving = storage->save(sessionOf("new"), [] { return true; });
  runUntilComplete(saving);
  runUntilComplete(*clearing);
  // A save that carried on after the clear would add its access token write as a fourth operation.
  EXPECT_EQ(keyring.operations.size(), 3u); // the refresh write, then the clear's two deletes
  EXPECT_TRUE(invalidated());
  EXPECT_EQ(runUntilComplete(storage->load()), std::nullopt);
  EXPECT_FALSE(prefs->getString(Storage::kUserIdKey).has_value());

  // A save made while a clear is still queued: the clear does nothing when its turn comes.
  keyring.hook = nullptr;
  // All three calls are made before any is waited for. The load keeps the storage busy, so the
  // clear is still in line when the newer save arrives.
  auto busy = storage->load();
  auto queuedClear = storage->clear();
  auto save = storage->save(sessionOf("newest"), [] { return true; });
  runUntilComplete(busy);
  runUntilComplete(queuedClear);
  runUntilComplete(save);
  EXPECT_EQ(runUntilComplete(storage->load()), restoredOf(sessionOf("newest")));

  // A guarded save whose sign-in stops being current between two steps stops there and leaves
  // the flag set, so nothing is restored.
  int checks = 0;
  // The check answers true twice and false the third time. The flag was down after "newest" was
  // saved, so finding it raised below is the work of this save.
  runUntilComplete(storage->save(sessionOf("stale"), [&] { return ++checks < 3; }));
  EXPECT_TRUE(invalidated());
  EXPECT_EQ(runUntilComplete(storage->load()), std::nullopt);
}

TEST_F(PersistedAuthStorageTest, PreferencesThatRefuseTheFlagStopBeforeAnythingChanges) {
  tovira::testing::writeFile(configHome() / "blocker", "x");
  base::Prefs refusing(configHome() / "blocker" / "preferences.json");
  Storage blocked(refusing, keyring);
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have two different
  // types, and the braced list needs a single one.
  for (auto* operation : {+[](Storage& s) { return s.save(sessionOf("x"), [] { return true; }); },
                          +[](Storage& s) { return s.clear(); }}) {
    try {
      runUntilComplete(operation(blocked));
      ADD_FAILURE() << "no failure";
    } catch (const base::StateError& error) {
      EXPECT_EQ(error.message(), Storage::kInvalidationNotPersisted);
    }
  }
  // The flag has to be stored before a token is touched. If the keyring were changed first, a
  // refused flag would leave a half-made change with nothing to mark it.
  EXPECT_TRUE(keyring.operations.empty());
}

TEST_F(PersistedAuthStorageTest, LegacyTokensMoveIntoTheKeyring) {
  // The old copies sit in the preferences under the same key names that the tokens have in the
  // keyring.
  ASSERT_TRUE(runUntilComplete(prefs->setString(Storage::kAccessTokenKey, "legacy-access")));
  ASSERT_TRUE(runUntilComplete(prefs->setString(Storage::kRefreshTokenKey, "legacy-refresh")));
  ASSERT_TRUE(runUntilComplete(prefs->setString(Storage::kUserIdKey, "user-l")));
  ASSERT_TRUE(runUntilComplete(prefs->setString(
      Storage::kUserKey, base::encodeJson(Storage::_encodeUser(sampleUser("user-l"))))));
  auto restored = runUntilComplete(storage->load());
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, (PersistedAuth{"legacy-access", "legacy-refresh", sampleUser("user-l")}));
  // A single load both returns the session and moves it: the tokens are now in the keyring and
  // their preference copies are gone.
  EXPECT_EQ(secret(Storage::kAccessTokenKey), "legacy-access");
  EXPECT_EQ(secret(Storage::kRefreshTokenKey), "legacy-refresh");
  EXPECT_FALSE(prefs->contains(Storage::kAccessTokenKey));
  EXPECT_FALSE(prefs->contains(Storage::kRefreshTokenKey));

  // A token without a stored user id restores nothing; a record naming another id restores the
  // session without a user.
  ASSERT_TRUE(runUntilComplete(prefs->remove(Storage::kUserIdKey)));
  // The tokens are in the keyring by now, so the missing user id alone prevents this restore.
  EXPECT_EQ(runUntilComplete(storage->load()), std::nullopt);
  ASSERT_TRUE(runUntilComplete(prefs->setString(Storage::kUserIdKey, "someone-else")));
  restored = runUntilComplete(storage->load());
  ASSERT_TRUE(restored);
  // The stored record still names user-l. Attaching it would show one user's data under another's
  // id, so the tokens come back without a user.
  EXPECT_EQ(restored->user, std::nullopt);
}

// A keyring that refuses (a locked one) at each point of a restore: nothing is restored, the
// flag is raised, and a refused read is never taken for a missing token that the legacy copy
// may replace.
TEST_F(PersistedAuthStorageTest, RefusingKeyringFailsTheRestoreClosed) {
  // The kind and key select the operation that is refused. With legacy set, the access token
  // exists only as a preference copy.
  struct Case {
    const char* name;
    const char* kind;
    const char* key;
    bool legacy;
  };
  // In the third case the refused read hides that the keyring has no access token, and the old
  // copy must not step in. In the fourth the read succeeds and finds nothing, so the move begins
  // and its write is refused.
  const Case cases[] = {
      {"access read", "read", Storage::kAccessTokenKey, false},
      {"refresh read", "read", Storage::kRefreshTokenKey, false},
      {"read with a legacy copy", "read", Storage::kAccessTokenKey, true},
      {"migration write", "write", Storage::kAccessTokenKey, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's hook would otherwise refuse parts of this round's setup.
    keyring.hook = nullptr;
    runUntilComplete(storage->save(sessionOf("kept")));
    if (c.legacy) {
      runUntilComplete(keyring.real.remove(Storage::kAccessTokenKey));
      ASSERT_TRUE(runUntilComplete(prefs->setString(Storage::kAccessTokenKey, "legacy")));
    }
    keyring.operations.clear();
    keyring.hook = [&](const ObservedKeyring::Operation& operation, bool before) {
      // Throwing in the step before the call means that the real keyring is never asked.
      if (before && operation.kind == c.kind && operation.key == c.key)
        throw base::SecretStoreError("Secret store read failed: the keyring is locked");
    };
    EXPECT_EQ(runUntilComplete(storage->load()), std::nullopt);
    EXPECT_TRUE(invalidated());
    EXPECT_FALSE(prefs->contains(Storage::kAccessTokenKey));
    // The migration case is left out because its write is attempted, and it is recorded before the
    // hook refuses it.
    if (std::string(c.kind) == "read") {
      for (const auto& operation : keyring.operations)
        EXPECT_NE(operation.kind, "write") << "a refused read was taken for a missing token";
    }
    keyring.hook = nullptr;
    // The keyring answers again, yet nothing comes back: the raised flag outlasts the failure that
    // caused it.
    EXPECT_EQ(runUntilComplete(storage->load()), std::nullopt);
  }
}

// --- runs in child programs ---

using ChildRun = tovira::testing::ChildTestRun;

// The list is taken by value because the marker and prefix are added to it. The prefix is worked
// out here, in the parent, so both processes use the same entries.
ChildRun runChild(const std::string& test, std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back(kChildMarker, "1");
  env.emplace_back(kPrefixVariable, keyringPrefix());
  return tovira::testing::runOwnTestInChild("PersistedAuthStorageChild." + test, env);
}

// A save cut off by a kill at each of its steps leaves the old sign-in, the new one, or (when
// the tokens in the keyring no longer match the stored user) none at all: never a mix.
TEST_F(PersistedAuthStorageTest, KillBetweenTheStepsOfASaveNeverLeavesAMix) {
  struct Case {
    const char* killAt; // "<operation number>:<before|after>", or "" to finish
    bool guarded;
    std::optional<const char*> restored; // the session restored afterwards
  };
  // Operation 1 handles the refresh token and operation 2 the access token. Unguarded, a kill
  // before 1 has changed nothing, so "old" survives. Before 2 the tokens are from two sessions,
  // and after 2 both are new while the stored user is still old, so nothing is restored. Guarded,
  // the flag is already up before operation 1, so even the untouched old session stays hidden.
  const Case cases[] = {
      {"1:before", false, "old"},       {"2:before", false, std::nullopt},
      {"2:after", false, std::nullopt}, {"", false, "new"},
      {"1:before", true, std::nullopt}, {"2:before", true, std::nullopt},
      {"2:after", true, std::nullopt},  {"", true, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.killAt) + (c.guarded ? " guarded" : " unguarded"));
    {
      base::Prefs setup(prefsPath());
      Storage before(setup, keyring);
      // The guarded form is needed here: it lowers the flag that a killed round left raised,
      // without which an expected "old" could not be restored.
      runUntilComplete(before.save(sessionOf("old"), [] { return true; }));
    }
    ChildRun run = runChild(
        "SaveNew", {{kKillVariable, c.killAt}, {"TOVIRA_AUTH_GUARDED", c.guarded ? "1" : "0"}});
    // A kill point that is never reached lets the child finish normally, and this check then fails
    // instead of passing over the case.
    EXPECT_EQ(run.killed, *c.killAt != '\0') << run.output;
    if (*c.killAt == '\0') {
      EXPECT_TRUE(run.passed) << run.output;
    }

    // Opened only after the child has ended, so it reads the file in the state the child left it.
    base::Prefs after(prefsPath());
    Storage reopened(after, keyring);
    const auto restored = runUntilComplete(reopened.load());
    if (c.restored)
      EXPECT_EQ(restored, restoredOf(sessionOf(*c.restored)));
    else
      EXPECT_EQ(restored, std::nullopt);
  }
}

// libsecret keeps its bus connection for the life of a process: the keyring that is gone is a
// child program whose session bus address leads nowhere.
TEST_F(PersistedAuthStorageTest, KeyringThatIsGoneFailsClosedAndOverwritesNothing) {
  runUntilComplete(storage->save(sessionOf("kept"), [] { return true; }));
  // Gives the child's load an old copy it could wrongly fall back on when the keyring does not
  // answer.
  ASSERT_TRUE(runUntilComplete(prefs->setString(Storage::kAccessTokenKey, "legacy")));
  // The child reads the file from its own process, so the setup has to be on disk before it
  // starts.
  ASSERT_TRUE(prefs->flush());
  const std::string missingBus = "unix:path=" + root().string() + "/no-bus";
  ChildRun run = runChild("LoadWithoutKeyring", {{"DBUS_SESSION_BUS_ADDRESS", missingBus}});
  EXPECT_TRUE(run.passed) << run.output;
  // The keyring's values are untouched; the flag keeps them from being restored.
  EXPECT_EQ(secret(Storage::kAccessTokenKey), "access-kept");
  EXPECT_EQ(secret(Storage::kRefreshTokenKey), "refresh-kept");
  base::Prefs after(prefsPath());
  EXPECT_TRUE(after.getBool(Storage::kInvalidatedKey).value_or(false));
  EXPECT_FALSE(after.contains(Storage::kAccessTokenKey));
  Storage reopened(after, keyring);
  // The keyring works and both tokens are intact, so only the flag set by the child keeps the
  // session from coming back.
  EXPECT_EQ(runUntilComplete(reopened.load()), std::nullopt);
}

// Not built on Sandbox, because the child has to work in its parent's directories. It finds them
// through XDG_CONFIG_HOME, and the rest of the path must match prefsPath() in the parent's
// fixture.
class PersistedAuthStorageChild : public ::testing::Test {
protected:
  void SetUp() override {
    // In an ordinary run of the program the variables that the child tests read are not set, so
    // the tests are skipped there.
    if (!std::getenv(kChildMarker))
      GTEST_SKIP() << "runs only as the child of the stored sign-in tests";
  }
  std::filesystem::path prefsPath() const {
    return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "tovira" / "preferences.json";
  }
};

TEST_F(PersistedAuthStorageChild, SaveNew) {
  const std::string killAt = std::getenv(kKillVariable) ? std::getenv(kKillVariable) : "";
  // The caller has to set this variable, since a std::string cannot be made from a null pointer.
  const bool guarded = std::string(std::getenv("TOVIRA_AUTH_GUARDED")) == "1";
  base::Prefs prefs(prefsPath());
  ObservedKeyring keyring;
  keyring.hook = [&](const ObservedKeyring::Operation&, bool before) {
    // Gives points such as "2:after", in the form used by the kill table. A point is never empty,
    // so an empty killAt lets the save finish. SIGKILL cannot be caught, so no destructor or flush
    // runs, just as in a real crash.
    const std::string point =
        std::to_string(keyring.operations.size()) + (before ? ":before" : ":after");
    if (point == killAt)
      std::raise(SIGKILL);
  };
  Storage storage(prefs, keyring);
  // Left empty, it makes the save an unguarded one.
  std::function<bool()> isCurrent;
  if (guarded)
    isCurrent = [] { return true; };
  runUntilComplete(storage.save(sessionOf("new"), isCurrent));
  // Reached only when no kill took place. The parent reads the file next, so the writes must be on
  // disk.
  ASSERT_TRUE(prefs.flush());
}

TEST_F(PersistedAuthStorageChild, LoadWithoutKeyring) {
  base::Prefs prefs(prefsPath());
  KeyringAuthSecureStore keyring(keyringPrefix());
  Storage storage(prefs, keyring);
  // An unreachable keyring makes a load return nothing, while the save below passes the error on
  // to its caller.
  EXPECT_EQ(runUntilComplete(storage.load()), std::nullopt);
  // A save cannot reach the keyring either: it fails with the flag left set.
  EXPECT_THROW(runUntilComplete(storage.save(sessionOf("other"), [] { return true; })),
               base::SecretStoreError);
  EXPECT_TRUE(prefs.getBool(Storage::kInvalidatedKey).value_or(false));
  // The parent checks the flag in the file after this process has ended.
  ASSERT_TRUE(prefs.flush());
}

// --- the user record ---

TEST(PersistedAuthStorageRecord, UserRecordRoundTripsAndUnreadableFieldsAreTolerated) {
  const UserInfo user = sampleUser("u1");
  const std::string text = base::encodeJson(Storage::_encodeUser(user));
  EXPECT_EQ(Storage::_decodeUser(text, "u1"), user);
  // A record is accepted only for the id it names, so this well-formed one gives nothing for u2.
  EXPECT_EQ(Storage::_decodeUser(text, "u2"), std::nullopt);
  // Position 1 is right after the opening brace: the id comes first, then the email, with no
  // spaces between.
  EXPECT_EQ(text.find("\"id\":\"u1\",\"email\""), 1u) << text;

  struct Case {
    const char* json;
    // An ASSERT that fails inside a check leaves only that lambda, so the remaining cases still
    // run.
    std::function<void(const std::optional<UserInfo>&)> check;
  };
  const Case cases[] = {
      {R"({"id":" u1 ","plan_level":"7","used_traffic_bytes":12.9,"remaining_days":null})",
       [](const auto& u) {
         // Digits in a string count as a number, and 12.9 is cut to 12, not rounded. A null
         // remaining_days becomes 0, whereas the next case leaves the key out and gets no value.
         // The spaces around the id are ignored too.
         ASSERT_TRUE(u);
         EXPECT_EQ(u->planLevel, 7);
         EXPECT_EQ(u->usedTrafficBytes, 12);
         EXPECT_EQ(u->remainingDays, 0);
       }},
      {R"({"id":"u1","plan_level":"0x10","allow_import_own_nodes":"TRUE","allow_create_private_nodes":2})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // Hexadecimal text is not read as a number and falls back to 0. For booleans, "TRUE"
         // matches whatever its case, and the number 2 counts as true.
         EXPECT_EQ(u->planLevel, 0);
         EXPECT_TRUE(u->allowImportOwnNodes);
         EXPECT_TRUE(u->allowCreatePrivateNodes);
         EXPECT_EQ(u->remainingDays, std::nullopt);
       }},
      {R"({"id":"u1","queued_plan_names":[" A ","",3],"queued_plan_order_numbers":["", " 7 "],)"
       R"("queued_plan_ids":[1,"2",3.7]})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // Names are trimmed, blanks are dropped and the number 3 becomes text. Among the ids, "2"
         // is dropped because it is a string, although plan_level accepts one, and 3.7 is cut to
         // 3.
         EXPECT_EQ(u->queuedPlanNames, (std::vector<std::string>{"A", "3"}));
         EXPECT_EQ(u->queuedPlanOrderNumbers, (std::vector<std::string>{"", "7"}));
         EXPECT_EQ(u->queuedPlanIds, (std::vector<std::int64_t>{1, 3}));
       }},
      {R"({"id":"u1","queued_plan_names":"Pro"})", [](const auto& u) { EXPECT_FALSE(u); }},
      {R"({"id":"u1","total_traffic_bytes":5,"has_total_traffic_data":true,)"
       R"("subscription_access_kind":"Available"})",
       [](const auto& u) {
         ASSERT_TRUE(u);
         // The record says it has a total of 5 but gives no quota, so both total fields are reset.
         // The access kind does depend on case: "Available" is read as unknown.
         EXPECT_EQ(u->totalTrafficBytes, 0);
         EXPECT_FALSE(u->hasTotalTrafficData);
         EXPECT_EQ(u->subscription.kind, SubscriptionAccessKind::unknown);
       }},
      {"[1]", [](const auto& u) { EXPECT_FALSE(u); }},
      {"not json", [](const auto& u) { EXPECT_FALSE(u); }},
      {"  ", [](const auto& u) { EXPECT_FALSE(u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    c.check(Storage::_decodeUser(std::string(c.json), "u1"));
  }
}

TEST_F(PersistedAuthStorageTest, LastLoginAccountIsTrimmedAndBlanksChangeNothing) {
  runUntilComplete(storage->saveLastLoginAccount("  alice@example.com "));
  // A blank account is ignored, so the one saved before it stays.
  runUntilComplete(storage->saveLastLoginAccount("   "));
  EXPECT_EQ(storage->loadLastLoginAccount(), "alice@example.com");
  runUntilComplete(storage->clear());
  // Clearing the sign-in leaves the last account in place.
  EXPECT_EQ(storage->loadLastLoginAccount(), "alice@example.com");
}

} // namespace
