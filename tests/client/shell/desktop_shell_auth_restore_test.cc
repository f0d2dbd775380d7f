// The sign-in restore at start-up, with the stored sign-in in the real keyring of the test
// session and the service stand-in's account and guest routes: a stored sign-in is shown at once
// and confirmed, renewed or dropped by what the service answers; without one, and after a restore
// that fails, the device asks for guest access; a keyring that is gone or locked at start-up
// restores nothing, invents nothing and overwrites nothing.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/secrets.h"
#include "client/shell/guest_shell_world.h"
#include "support/child_test.h"

namespace tovira {
namespace {

using base::runUntilComplete;
using testing::GuestShell;

constexpr const char* kProfile = "/api/v1/me/profile";
constexpr const char* kRefresh = "/api/v1/auth/refresh";
constexpr const char* kDeferred = "Account refresh deferred; cached session retained: ";

class SignInRestore : public GuestShell {
protected:
  // The account's user as the service gives it.
  UserInfo serviceUser() const {
    return TOVIRAApi::_userFromProfile(account->profile, account->subscription);
  }

  // A sign-in the previous run stored, with a user record older than the service's.
  AuthSession storeSignIn(bool withRefreshToken = true,
                          SubscriptionAccessKind kind = SubscriptionAccessKind::available) {
    AuthSession session;
    session.accessToken = account->grantAccessToken();
    if (withRefreshToken)
      session.refreshToken = account->grantRefreshToken();
    session.user = serviceUser();
    session.user.nickname = "Stored name";
    session.user.subscription.kind = kind;
    runUntilComplete(storage->save(session, [] { return true; }));
    return session;
  }

  std::optional<PersistedAuth> stored() { return runUntilComplete(storage->load()); }

  // A keyring that cannot be read restores no sign-in and invents no guest: without the device's
  // key no proof can be made, so the service is never asked.
  void expectNothingRestoredOrAsked(const DesktopShellState& s) {
    EXPECT_FALSE(s._auth.signedIn);
    EXPECT_FALSE(s._auth.accessToken);
    EXPECT_FALSE(s._guestAuthorization);
    EXPECT_TRUE(s._nodes.empty());
    EXPECT_EQ(s._pageIndex, 3);
    EXPECT_EQ(authorizations(), 0u);
    EXPECT_TRUE(standIn.requestsTo(kProfile).empty());
  }
};

TEST_F(SignInRestore, AStoredSignInIsShownAtOnceThenConfirmedAndStoredAgain) {
  const AuthSession session = storeSignIn();
  standIn.failNext(kProfile, {.kind = testing::StandInFault::hold});
  DesktopShellState& s = start();
  // Before the service answers: the stored account, as stored.
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }, 10000));
  ASSERT_TRUE(s._auth.signedIn);
  EXPECT_EQ(s._auth.accessToken, session.accessToken);
  EXPECT_EQ(s._auth.refreshToken, session.refreshToken);
  ASSERT_TRUE(s._auth.user);
  EXPECT_EQ(s._auth.user->nickname, "Stored name");

  standIn.releaseHeld();
  ASSERT_TRUE(base::runLoopUntil(
      [&] { return s._auth.user && s._auth.user->nickname == serviceUser().nickname; }, 10000))
      << lastLog();
  ASSERT_TRUE(
      base::runLoopUntil([&] { return nodeIds() == std::vector<std::string>{"node-1"}; }, 10000));
  EXPECT_EQ(s._auth.accessToken, session.accessToken);
  EXPECT_FALSE(s._restoredSubscriptionUnverified);
  // The fresh user is stored with the tokens.
  ASSERT_TRUE(base::runLoopUntil(
      [&] {
        const auto now = stored();
        return now && now->user && now->user->nickname == serviceUser().nickname;
      },
      10000));
  EXPECT_EQ(loggedCount(kDeferred), 0);
  // A restored sign-in asks for no guest access, and renews nothing.
  EXPECT_EQ(authorizations(), 0u);
  EXPECT_TRUE(standIn.requestsTo(kRefresh).empty());
  EXPECT_FALSE(s._guestAuthorization);
}

// Quitting while the confirmed sign-in is being stored keeps it: only a sign-out or another
// sign-in overtakes a save, never the end of the program.
TEST_F(SignInRestore, QuittingWhileTheConfirmedSignInIsStoredKeepsIt) {
  const AuthSession session = storeSignIn();
  DesktopShellState& s = start();
  ASSERT_TRUE(base::runLoopUntil([&] { return s._authCredentialSaveTask.running(); }, 10000))
      << lastLog();
  s.tearDown();
  ASSERT_TRUE(base::runLoopUntil([&] { return !s._authCredentialSaveTask.running(); }, 10000));
  base::drainLoop();
  const auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->accessToken, session.accessToken);
  EXPECT_EQ(kept->refreshToken, session.refreshToken);
}

// What the service answers decides what the restored sign-in becomes.
TEST_F(SignInRestore, TheServicesAnswerDecidesWhatTheRestoredSignInBecomes) {
  enum class Outcome { renewed, signedOut, kept };
  struct Case {
    const char* name;
    bool refreshToken;
    SubscriptionAccessKind storedKind;
    std::function<void()> service;
    Outcome outcome;
    bool unverifiedAfter;
  };
  const Case cases[] = {
      {"expired token renewed", true, SubscriptionAccessKind::available,
       [this] { account->expireAccessTokens(); }, Outcome::renewed, false},
      {"expired token without a refresh token", false, SubscriptionAccessKind::available,
       [this] { account->expireAccessTokens(); }, Outcome::signedOut, false},
      {"renewal refused", true, SubscriptionAccessKind::available,
       [this] {
         account->expireAccessTokens();
         account->revokeRefreshTokens();
       },
       Outcome::signedOut, false},
      {"service unreachable", true, SubscriptionAccessKind::available,
       [this] {
         standIn.failNext(kProfile, {.kind = testing::StandInFault::status, .status = 503});
       },
       Outcome::kept, false},
      // A subscription stored as expired waits for the service: unreachable, it stays
      // unverified; confirmed, the fresh state counts.
      {"stored expired, service unreachable", true, SubscriptionAccessKind::expired,
       [this] {
         standIn.failNext(kProfile, {.kind = testing::StandInFault::status, .status = 503});
       },
       Outcome::kept, true},
      {"stored expired, renewed", true, SubscriptionAccessKind::expired,
       [this] { account->expireAccessTokens(); }, Outcome::renewed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    retire();
    runUntilComplete(storage->clear());
    runUntilComplete(prefs->remove(PersistedAuthStorage::kInvalidatedKey));
    standIn.clearRequests();
    const AuthSession session = storeSignIn(c.refreshToken, c.storedKind);
    c.service();
    DesktopShellState& s = start();
    if (c.storedKind != SubscriptionAccessKind::available) {
      // Shown as unknown until the service has spoken.
      ASSERT_TRUE(base::runLoopUntil([&] { return s._auth.signedIn; }, 10000));
      ASSERT_TRUE(s._auth.user);
      EXPECT_EQ(s._auth.user->subscription.kind, SubscriptionAccessKind::unknown);
    }
    switch (c.outcome) {
    case Outcome::renewed: {
      ASSERT_TRUE(base::runLoopUntil(
          [&] { return s._auth.accessToken == account->lastIssuedAccessToken(); }, 10000))
          << lastLog();
      EXPECT_NE(s._auth.accessToken, session.accessToken);
      ASSERT_TRUE(base::runLoopUntil(
          [&] {
            const auto now = stored();
            return now && now->accessToken == account->lastIssuedAccessToken();
          },
          10000));
      EXPECT_EQ(standIn.requestsTo(kRefresh).size(), 1u);
      break;
    }
    case Outcome::signedOut:
      ASSERT_TRUE(base::runLoopUntil(
          [&] { return !s._auth.signedIn && !s._auth.accessToken && !stored(); }, 10000))
          << lastLog();
      EXPECT_EQ(standIn.requestsTo(kRefresh).size(), c.refreshToken ? 1u : 0u);
      break;
    case Outcome::kept:
      ASSERT_TRUE(base::runLoopUntil([&] { return loggedCount(kDeferred) > 0; }, 10000));
      base::drainLoop();
      EXPECT_TRUE(s._auth.signedIn);
      EXPECT_EQ(s._auth.accessToken, session.accessToken);
      EXPECT_EQ(s._auth.user->nickname, "Stored name");
      EXPECT_EQ(loggedCount(kDeferred), 1);
      ASSERT_TRUE(stored());
      EXPECT_EQ(stored()->accessToken, session.accessToken);
      break;
    }
    // The profile read that settles the subscription follows the renewal and may still be on
    // its way.
    if (!c.unverifiedAfter)
      base::runLoopUntil([&] { return !s._restoredSubscriptionUnverified; }, 10000);
    EXPECT_EQ(s._restoredSubscriptionUnverified, c.unverifiedAfter);
    // Whatever became of the stored sign-in, no guest access is asked for in this run.
    base::drainLoop();
    EXPECT_EQ(authorizations(), 0u);
    EXPECT_FALSE(s._guestAuthorization);
  }
}

// A sign-in on the account page while the restore still waits for the service: the new session
// stays, and the restore's later steps do nothing.
TEST_F(SignInRestore, ASignInDuringTheRestoreWins) {
  storeSignIn();
  standIn.failNext(kProfile, {.kind = testing::StandInFault::hold});
  DesktopShellState& s = start();
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }, 10000));
  runUntilComplete(s._login(testing::kAccountEmail, testing::kAccountPassword, ""));
  const std::string signedIn = account->lastIssuedAccessToken();
  ASSERT_EQ(s._auth.accessToken, signedIn);
  // The restore's read ends now, at its time limit, and finds the new session in its place.
  clock.advance(TOVIRAApi::kRequestTimeoutMs);
  base::drainLoop();
  EXPECT_EQ(s._auth.accessToken, signedIn);
  EXPECT_EQ(s._pageIndex, 0);
  const auto now = stored();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->accessToken, signedIn);
  EXPECT_EQ(loggedCount(kDeferred), 0);
  standIn.releaseHeld();
}

// A restored sign-in the service refused leaves this run signed out; the next start is a guest.
// So is a start whose credential store cannot be used, and one after a restore that failed.
TEST_F(SignInRestore, WithoutAUsableStoredSignInTheDeviceBecomesAGuest) {
  storeSignIn(false);
  account->expireAccessTokens();
  start();
  ASSERT_TRUE(base::runLoopUntil([&] { return !state->_auth.signedIn && !stored(); }, 10000));
  EXPECT_EQ(authorizations(), 0u);
  start();
  waitForGuest();
  EXPECT_FALSE(state->_auth.signedIn);

  // No credential store at all: said on standard output, then a guest.
  ::testing::internal::CaptureStdout();
  start(false);
  waitForGuest();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("TOVIRA credential store unavailable: Bad state: credential store "
                         "unavailable\n"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(logged("TOVIRA", true));

  // A restore that failed: guest access is asked for once more when nobody is signed in.
  standIn.failNext("/api/v1/guest-access/authorize",
                   {.kind = testing::StandInFault::status, .status = 503});
  runUntilComplete(GuestAccessCache::clear(api->guestSecrets()));
  DesktopShellState& s = start();
  waitForNoGuest();
  ::testing::internal::CaptureStdout();
  runUntilComplete(
      s._recoverAuthBootstrapFailure(std::make_exception_ptr(base::StateError("restore broke"))));
  waitForGuest();
  const std::string failure = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(failure.find("TOVIRA auth bootstrap failed: Bad state: restore broke\n"),
            std::string::npos)
      << failure;
}

// libsecret keeps its keyring connection for the life of a process, so the start-up whose
// keyring is gone runs in a child program whose session bus leads nowhere; it shares this test's
// preferences file and keyring prefix.
constexpr const char* kChildMarker = "TOVIRA_RESTORE_NO_KEYRING_CHILD";
constexpr const char* kPrefsVariable = "TOVIRA_RESTORE_PREFS";
constexpr const char* kPrefixVariable = "TOVIRA_RESTORE_PREFIX";

TEST_F(SignInRestore, AKeyringGoneAtStartUpFailsClosed) {
  const AuthSession session = storeSignIn();
  ASSERT_TRUE(prefs->flush());
  const auto run = testing::runOwnTestInChild(
      "SignInRestoreWithoutKeyring.RestoresNothingAndInventsNothing",
      {{"DBUS_SESSION_BUS_ADDRESS", testing::unreachableSessionBus()},
       {kChildMarker, "1"},
       {kPrefsVariable, (configHome() / "tovira" / "preferences.json").string()},
       {kPrefixVariable, keyringPrefix}});
  EXPECT_TRUE(run.passed) << run.output;

  // The keyring's stored sign-in is as it was; no guest key or grant was made up.
  KeyringAuthSecureStore secrets(keyringPrefix);
  EXPECT_EQ(runUntilComplete(secrets.read(PersistedAuthStorage::kAccessTokenKey)),
            session.accessToken);
  EXPECT_EQ(runUntilComplete(secrets.read(PersistedAuthStorage::kRefreshTokenKey)),
            session.refreshToken);
  SecureValueStore guestSecrets(keyringPrefix);
  EXPECT_FALSE(runUntilComplete(guestSecrets.read(GuestAccessIdentity::kPrivateKeyEntry)));
  EXPECT_FALSE(runUntilComplete(guestSecrets.read(GuestAccessCache::kEntry)));
}

class SignInRestoreWithoutKeyring : public SignInRestore {
protected:
  void SetUp() override {
    if (!std::getenv(kChildMarker))
      GTEST_SKIP() << "runs only as the child of SignInRestore.AKeyringGoneAtStartUpFailsClosed";
    SignInRestore::SetUp();
    if (IsSkipped())
      return;
    // The parent's keyring entries and preferences; nothing of them is cleared here.
    clearStoredSignIn = false;
    keyringPrefix = std::getenv(kPrefixVariable);
    prefs = std::make_unique<base::Prefs>(std::getenv(kPrefsVariable));
    makeServices();
  }
};

TEST_F(SignInRestoreWithoutKeyring, RestoresNothingAndInventsNothing) {
  ::testing::internal::CaptureStdout();
  DesktopShellState& s = start();
  waitForNoGuest();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  expectNothingRestoredOrAsked(s);
  for (const auto& entry : s._logs)
    EXPECT_EQ(entry.message.find("at-"), std::string::npos) << entry.message;
  EXPECT_EQ(printed.find("at-"), std::string::npos) << printed;
  retire();
  ASSERT_TRUE(prefs->flush());
  // Keep the parent's entries: the keyring is unreachable here anyway.
  keyringPrefix = "unused.";
}

// Locking the test session's keyring would fail every test running beside this one: the locked
// start-up runs in a child program with a keyring of its own, which it fills, locks and unlocks.
constexpr const char* kLockedChildMarker = "TOVIRA_RESTORE_LOCKED_KEYRING_CHILD";

TEST_F(SignInRestore, AKeyringLockedAtStartUpFailsClosed) {
  std::vector<std::pair<std::string, std::string>> environment = {{kLockedChildMarker, "1"}};
  // libsecret (0.20.5) loses the path arrays of its unlock-on-lookup answer when a lookup meets
  // a locked item; the library has no symbols to name in a suppression, so the leak check is off
  // for this child alone. The sanitizers' other checks stay on.
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    environment.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  const auto run = testing::runOwnTestWithPrivateKeyring(
      "SignInRestoreWithLockedKeyring.RestoresNothingInventsNothingAndOverwritesNothing",
      environment);
  EXPECT_TRUE(run.passed) << run.output;
}

class SignInRestoreWithLockedKeyring : public SignInRestore {
protected:
  void SetUp() override {
    if (!std::getenv(kLockedChildMarker))
      GTEST_SKIP() << "runs only as the child of SignInRestore.AKeyringLockedAtStartUpFailsClosed";
    SignInRestore::SetUp();
  }
  void TearDown() override {
    // Unlocked, the keyring lets the fixture clear what it stored, whatever the test did.
    if (locked)
      setLocked(false);
    SignInRestore::TearDown();
  }
  void setLocked(bool lock) {
    testing::setKeyringLocked(lock);
    locked = lock;
  }
  bool locked = false;
};

TEST_F(SignInRestoreWithLockedKeyring, RestoresNothingInventsNothingAndOverwritesNothing) {
  const AuthSession session = storeSignIn();
  setLocked(true);
  // The keyring refuses to read the sign-in rather than hiding it.
  EXPECT_THROW(runUntilComplete(keyring->read(PersistedAuthStorage::kAccessTokenKey)),
               base::SecretStoreError);

  DesktopShellState& s = start();
  waitForNoGuest();
  expectNothingRestoredOrAsked(s);
  retire();

  // Unlocked again: the stored tokens are the ones stored, and no guest key or grant was made.
  setLocked(false);
  EXPECT_EQ(runUntilComplete(keyring->read(PersistedAuthStorage::kAccessTokenKey)),
            session.accessToken);
  EXPECT_EQ(runUntilComplete(keyring->read(PersistedAuthStorage::kRefreshTokenKey)),
            session.refreshToken);
  SecureValueStore guestSecrets(keyringPrefix);
  EXPECT_FALSE(runUntilComplete(guestSecrets.read(GuestAccessIdentity::kPrivateKeyEntry)));
  EXPECT_FALSE(runUntilComplete(guestSecrets.read(GuestAccessCache::kEntry)));
  // A sign-in that could not be read once is not trusted later: the user signs in again.
  EXPECT_FALSE(stored());
}

} // namespace
} // namespace tovira
