// The controller's sign-in session and token renewal against the service stand-in's account
// routes, with the stored sign-in and offline data in the real keyring of the test session.

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/offline_cache.h"
#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/loop.h"
#include "client/api/guest_test_support.h"
#include "models/tovira_api_error.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"
#include "support/manual_clock.h"
#include "support/standin_account.h"

using namespace tovira;
using namespace tovira::testing;
using base::runUntilComplete;

namespace {

constexpr const char* kEmail = "alice@example.com";
constexpr const char* kPassword = "pw-Secret-1";
// The test's own token-taking request: no flow of the controller marks messages read by itself,
// so what reaches this route is the test's.
constexpr const char* kMarkRead = "/api/v1/me/messages/read";
// Counting the requests to this route tells one shared renewal from several, and holding its
// answer keeps a renewal in flight for as long as a test needs.
constexpr const char* kRefresh = "/api/v1/auth/refresh";

// Keeps each toast as "text|id", so that one comparison covers both and the search for secrets
// reads the ids too.
struct RecordingView : ShellView {
  std::vector<std::string> toasts;
  void showToast(const std::string& text, const std::string& id, const std::string&) override {
    toasts.push_back(text + "|" + id);
  }
};

// The real keyring, whose writes fail while `failWrites` is set, as a locked keyring's do.
struct LockableKeyring : AuthSecureStore {
  explicit LockableKeyring(std::string prefix) : real(std::move(prefix)) {}
  base::Task<std::optional<std::string>> read(std::string key) override { return real.read(key); }
  base::Task<void> write(std::string key, std::string value) override {
    // Only writes fail. Reads and removals still go through, so the last session stored before the
    // lock can still be loaded. The error comes back as a failed task, and its text later appears
    // in the log as "Bad state: keyring is locked".
    if (failWrites)
      return base::failedTask<void>(base::StateError("keyring is locked"));
    return real.write(std::move(key), std::move(value));
  }
  base::Task<void> remove(std::string key) override { return real.remove(key); }
  KeyringAuthSecureStore real;
  bool failWrites = false;
};

class SignInSession : public GuestSandbox {
protected:
  void SetUp() override {
    GuestSandbox::SetUp();
    // GoogleTest still calls TearDown after a skipped set-up, which is why TearDown has to allow
    // for a null state.
    if (IsSkipped())
      return;
    standIn.addRoutes(account);
    account->addAccount(kEmail, kPassword);
    standIn.setNodes({standInNode(1), standInNode(2)}, 100, PaginationStyle::none);
    standIn.setManifest(standInManifest(2));
    api = makeApi();
    keyring = std::make_unique<LockableKeyring>(keyringPrefix);
    storage = std::make_unique<PersistedAuthStorage>(*prefs, *keyring);
    // Both offline stores open the keyring directly, with the same prefix and not through
    // LockableKeyring, so failWrites affects only the stored sign-in.
    manifests = std::make_unique<OfflineManifestCacheStore>(SecureValueStore(keyringPrefix));
    outbox = std::make_unique<OfflineUsageOutboxStore>(SecureValueStore(keyringPrefix));
    state = std::make_unique<DesktopShellState>(DesktopShellInputs{
        .rootView = root,
        .clock = &clock,
        .prefs = prefs.get(),
        .api = api.get(),
        .authStorage = storage.get(),
        .hostName = [] { return std::string("desk"); },
        .offlineManifests = manifests.get(),
        .offlineUsageOutbox = outbox.get(),
    });
    state->startUp();
    // What start-up loads by itself has arrived before a test acts.
    base::runLoopUntil([this] { return !state->_loadingNodes; }, 2000);
  }

  void TearDown() override {
    if (state) {
      // Runs at the end of each test, while the controller and its log still exist, so every flow
      // exercised here is also checked for leaked secrets.
      expectNothingSecretShown();
      // The controller is stopped and the loop drained before the stores are cleared; otherwise
      // work still under way could write keyring entries again after the clean-up.
      state->tearDown();
      base::drainLoop();
      runUntilComplete(storage->clear());
      // By now the controller may be signed out and no longer able to name the account's scope, so
      // the scopes noted by signIn are used. One scope can appear several times when a test signs
      // in repeatedly.
      for (const auto& scope : scopes) {
        runUntilComplete(manifests->clear(scope));
        runUntilComplete(outbox->clear(scope));
      }
    }
    GuestSandbox::TearDown();
  }

  // No log line or toast carries a password or any token the stand-in issued.
  void expectNothingSecretShown() {
    // Matches a token anywhere in a text, for example "at-12" or "rt-3" in the middle of a longer
    // message.
    const std::regex token("(at|rt)-[0-9]+");
    std::vector<std::string> shown = root->toasts;
    for (const auto& entry : state->_logs)
      shown.push_back(entry.message);
    for (const auto& text : shown) {
      EXPECT_FALSE(std::regex_search(text, token)) << text;
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    }
  }

  void signIn() {
    runUntilComplete(state->_login(kEmail, kPassword, ""));
    ASSERT_TRUE(state->_auth.signedIn);
    // Noted while the account is signed in, because TearDown needs the scope after a test has
    // signed out.
    scopes.push_back(state->_offlineScope());
  }

  base::Task<void> markRead() {
    TOVIRAApi* client = api.get();
    // The token is a parameter and not captured, because _withFreshAuth may run the lambda twice:
    // once with the token it holds and, when that is refused, again with the renewed one.
    return state->_withFreshAuth(
        [client](std::string token) { return client->markMessagesRead(std::move(token), {1}); });
  }

  // An offline manifest and one usage entry of the signed-in account.
  void keepOfflineData() {
    const OfflineAccessScope scope = state->_offlineScope();
    ASSERT_TRUE(scope.isValid());
    OfflineManifestSave manifest;
    manifest.manifest = base::parseJson(standInManifest(2).dump());
    manifest.scope = scope;
    runUntilComplete(manifests->save(manifest));
    OfflineUsageSample usage;
    usage.downloadBytes = 10;
    usage.nodeName = "n";
    usage.recordedAt = base::DateTime::nowUtc();
    usage.scope = scope;
    runUntilComplete(outbox->accumulate(usage));
  }
  bool hasOfflineManifest(const OfflineAccessScope& scope) {
    return runUntilComplete(manifests->load(scope)).has_value();
  }
  bool hasUsage(const OfflineAccessScope& scope) {
    return !runUntilComplete(outbox->load(scope)).empty();
  }

  // Level and whole message must both match exactly; part of a message is not enough.
  bool logged(const std::string& level, const std::string& message) const {
    for (const auto& entry : state->_logs)
      if (entry.level == level && entry.message == message)
        return true;
    return false;
  }
  // One entry per request, in the order recorded. substr(7) drops the seven characters of "Bearer
  // ", so "Bearer at-3" gives "at-3". A request without the header gives an empty string and still
  // counts.
  std::vector<std::string> bearersTo(const std::string& path) const {
    std::vector<std::string> bearers;
    for (const auto& request : standIn.requestsTo(path))
      bearers.push_back(request.headers.count("authorization")
                            ? request.headers.at("authorization").substr(7)
                            : std::string());
    return bearers;
  }

  // The clock, the API and the stores are declared before state, which is given raw pointers to
  // them. Members are destroyed in reverse order, so state goes first. storage follows keyring for
  // the same reason.
  ManualClock clock;
  std::shared_ptr<RecordingView> root = std::make_shared<RecordingView>();
  std::shared_ptr<StandInAccountRoutes> account = std::make_shared<StandInAccountRoutes>();
  std::unique_ptr<TOVIRAApi> api;
  std::unique_ptr<LockableKeyring> keyring;
  std::unique_ptr<PersistedAuthStorage> storage;
  std::unique_ptr<OfflineManifestCacheStore> manifests;
  std::unique_ptr<OfflineUsageOutboxStore> outbox;
  std::unique_ptr<DesktopShellState> state;
  std::vector<OfflineAccessScope> scopes;
};

TEST_F(SignInSession, SignInStoresTheSessionAndSignOutForgetsIt) {
  // Taken before the refusals below: a failed sign-in must not count as a change of session,
  // whereas a sign-out raises the number by one.
  const std::int64_t generation = state->_authGeneration;
  // An account-only action before signing in is refused with a warning.
  EXPECT_FALSE(state->_requireLogin(root, "Please sign in first"));
  EXPECT_TRUE(logged("Warning", "Please sign in first"));
  EXPECT_EQ(root->toasts.back(), "Please sign in first|Please sign in first");
  // Refusals leave the session as it was, and their texts carry no password.
  EXPECT_EQ(printed(failureOf(state->_login("  ", kPassword, ""))),
            "Bad state: Please enter account and password");
  // A wrong password fails with the service's own error type, while the blank account above, two
  // spaces, fails as a state error.
  const auto wrong = failureOf(state->_login(kEmail, "wrong-Secret-9", ""));
  ASSERT_NE(failureAs<TOVIRAApiError>(wrong), nullptr) << printed(wrong);
  EXPECT_EQ(printed(wrong).find("wrong-Secret-9"), std::string::npos);
  EXPECT_FALSE(state->_auth.signedIn);
  EXPECT_EQ(state->_authGeneration, generation);

  // The second round signs in again on the same controller, which also shows that a sign-out
  // leaves nothing behind that prevents the next sign-in. The rounds differ only in whether the
  // service is told.
  for (const bool notifyServer : {true, false}) {
    SCOPED_TRACE(notifyServer);
    standIn.clearRequests();
    signIn();
    EXPECT_EQ(state->_auth.accessToken, account->lastIssuedAccessToken());
    ASSERT_TRUE(state->_auth.user);
    EXPECT_EQ(state->_auth.user->id, "7");
    EXPECT_EQ(state->_auth.user->nickname, "Alice");
    EXPECT_EQ(state->_pageIndex, 0);
    EXPECT_TRUE(logged("Info", "Signed in"));
    const auto stored = runUntilComplete(storage->load());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, *state->_auth.accessToken);
    EXPECT_EQ(stored->refreshToken, state->_auth.refreshToken);
    ASSERT_TRUE(stored->user);
    EXPECT_EQ(stored->user->id, "7");

    // Copied now because the sign-out resets _auth, and the logout request must be shown to have
    // carried this token.
    const std::string accessToken = *state->_auth.accessToken;
    const std::int64_t signedInGeneration = state->_authGeneration;
    const OfflineAccessScope scope = state->_offlineScope();
    keepOfflineData();
    // Set by hand so that the empty values checked after the sign-out are its doing and not fields
    // that were never filled. The owner "7" is the id of the signed-in user.
    state->_nodes = {NodeInfo{}};
    state->_selectedNodeId = "n-1";
    state->_ownNodeStateUserId = "7";
    state->_ownNodeState.source = "https://own.example.net/sub";
    state->_ownNodeState.nodes.resize(1);
    runUntilComplete(state->_logout(notifyServer));

    EXPECT_EQ(state->_auth, AuthState::signedOut());
    EXPECT_EQ(state->_authGeneration, signedInGeneration + 1);
    EXPECT_FALSE(runUntilComplete(storage->load()));
    EXPECT_TRUE(state->_nodes.empty());
    EXPECT_FALSE(state->_selectedNodeId);
    // The account's imported nodes are not kept for whoever signs in next.
    EXPECT_EQ(state->_ownNodeStateUserId, "");
    EXPECT_TRUE(state->_ownNodeState.isEmpty());
    EXPECT_EQ(state->_ownNodeState.source, "");
    // The account's offline manifest goes; its unsent usage stays for the next sign-in.
    EXPECT_FALSE(hasOfflineManifest(scope));
    EXPECT_TRUE(hasUsage(scope));
    // Exactly one logout request with the old token when the service is to be told, and none
    // otherwise.
    EXPECT_EQ(bearersTo("/api/v1/auth/logout"),
              notifyServer ? std::vector<std::string>{accessToken} : std::vector<std::string>{});
    EXPECT_TRUE(logged("Info", "Sign out"));
  }
}

TEST_F(SignInSession, WaitsOvertakenByANewerSignInOrASignOutChangeNothing) {
  // A sign-in answered after a sign-out is not applied.
  standIn.failNext("/api/v1/auth/login", {.kind = StandInFault::hold});
  base::Task<void> login = state->_login(kEmail, kPassword, "");
  // Waiting for the held request ensures that the sign-out starts after the sign-in has reached
  // the service. Signing out with nobody signed in still counts as a session change, so the answer
  // released later is refused.
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }));
  runUntilComplete(state->_logout());
  standIn.releaseHeld();
  EXPECT_EQ(printed(failureOf(login)), "Bad state: authentication session changed");
  EXPECT_FALSE(state->_auth.signedIn);
  EXPECT_FALSE(runUntilComplete(storage->load()));

  // Of two sign-ins in a row only the later one is applied, though the earlier answers last.
  standIn.failNext("/api/v1/auth/login", {.kind = StandInFault::hold});
  base::Task<void> earlier = state->_login(kEmail, kPassword, "");
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }));
  // The hold applies to one request only, so this sign-in is answered at once while the earlier
  // one still waits.
  signIn();
  const std::string later = *state->_auth.accessToken;
  standIn.releaseHeld();
  EXPECT_EQ(printed(failureOf(earlier)), "Bad state: authentication session changed");
  EXPECT_EQ(state->_auth.accessToken, later);
  const auto stored = runUntilComplete(storage->load());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken, later);

  // A renewal in flight when signing out begins.
  account->expireAccessTokens();
  // The expired token makes the next request ask for a renewal, and the hold stops that renewal
  // before its answer.
  standIn.failNext(kRefresh, {.kind = StandInFault::hold});
  base::Task<void> request = markRead();
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 1; }));
  standIn.failNext("/api/v1/auth/logout", {.kind = StandInFault::hold});
  base::Task<void> logout = state->_logout();
  // Two held requests, the renewal and the logout, mean that the sign-out has begun and cannot
  // finish yet.
  ASSERT_TRUE(base::runLoopUntil([&] { return standIn.heldCount() == 2; }));

  // While signing out, a new request finds no token and reaches nothing.
  const std::size_t sent = standIn.requestsTo(kMarkRead).size();
  EXPECT_EQ(printed(failureOf(markRead())), "Bad state: missing bearer token");
  EXPECT_EQ(standIn.requestsTo(kMarkRead).size(), sent);

  // Releases the renewal and the logout together. The renewed tokens must not bring the session
  // back, neither in memory nor in the keyring.
  standIn.releaseHeld();
  runUntilComplete(logout);
  EXPECT_EQ(printed(failureOf(request)), "Bad state: authentication session changed");
  base::drainLoop();
  EXPECT_EQ(state->_auth, AuthState::signedOut());
  EXPECT_FALSE(runUntilComplete(storage->load()));
  // One renewal in the whole test: neither the request made during the sign-out nor the overtaken
  // one asked for another.
  EXPECT_EQ(standIn.requestsTo(kRefresh).size(), 1u);
}

TEST_F(SignInSession, ExpiredTokenIsRenewedOnceForEveryRequestWaiting) {
  signIn();
  const std::string expired = *state->_auth.accessToken;
  const std::int64_t generation = state->_authGeneration;
  const std::int64_t revision = state->_authSessionRevision;
  account->expireAccessTokens();
  standIn.clearRequests();

  standIn.failNext(kRefresh, {.kind = StandInFault::hold});
  std::vector<base::Task<void>> requests;
  for (int i = 0; i < 3; ++i)
    requests.push_back(markRead());
  // All three requests have to reach the service with the expired token while the renewal is still
  // held. Released sooner, a late request could go out with the new token and the counts below
  // would differ.
  ASSERT_TRUE(base::runLoopUntil(
      [&] { return standIn.heldCount() == 1 && standIn.requestsTo(kMarkRead).size() == 3; }));
  standIn.releaseHeld();
  for (const auto& request : requests)
    EXPECT_NO_THROW(runUntilComplete(request));

  EXPECT_EQ(standIn.requestsTo(kRefresh).size(), 1u);
  const std::string renewed = account->lastIssuedAccessToken();
  EXPECT_EQ(state->_auth.accessToken, renewed);
  const std::vector<std::string> bearers = bearersTo(kMarkRead);
  // Three refused attempts plus three repeats. No repeat can leave before the held renewal is
  // answered, so entries 0 to 2 carry the expired token and 3 to 5 the renewed one.
  ASSERT_EQ(bearers.size(), 6u);
  for (std::size_t i = 0; i < bearers.size(); ++i)
    EXPECT_EQ(bearers[i], i < 3 ? expired : renewed) << i;
  // A renewal continues the same session: the generation stays, so waiting requests are not
  // treated as overtaken, and only the revision grows.
  EXPECT_EQ(state->_authGeneration, generation);
  EXPECT_GT(state->_authSessionRevision, revision);
  ASSERT_TRUE(state->_auth.user);
  EXPECT_EQ(state->_auth.user->nickname, "Alice");

  // The renewed session is what a restart finds.
  const auto stored = runUntilComplete(storage->load());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken, renewed);
  EXPECT_EQ(stored->refreshToken, state->_auth.refreshToken);
  EXPECT_FALSE(state->_pendingAuthCredentialSave);

  // Later requests go out with the new token at once.
  EXPECT_NO_THROW(runUntilComplete(markRead()));
  EXPECT_EQ(standIn.requestsTo(kRefresh).size(), 1u);
}

TEST_F(SignInSession, RenewedSessionThatCouldNotBeStoredIsStoredBeforeTheNextRequest) {
  signIn();
  account->expireAccessTokens();
  // Set after signIn, which has to store its session itself.
  keyring->failWrites = true;
  // The request succeeds although the keyring refuses the write, because the renewed token is used
  // from memory and the save is left pending.
  EXPECT_NO_THROW(runUntilComplete(markRead()));
  const std::string renewed = account->lastIssuedAccessToken();
  EXPECT_EQ(state->_auth.accessToken, renewed);
  ASSERT_TRUE(state->_pendingAuthCredentialSave);
  EXPECT_TRUE(logged("Error", "Session credentials could not be saved; retrying on the next "
                              "request: Bad state: keyring is locked"));

  keyring->failWrites = false;
  EXPECT_NO_THROW(runUntilComplete(markRead()));
  EXPECT_FALSE(state->_pendingAuthCredentialSave);
  const auto stored = runUntilComplete(storage->load());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken, renewed);
  // Still one renewal: the second request stored the session already held and did not fetch a new
  // one.
  EXPECT_EQ(standIn.requestsTo(kRefresh).size(), 1u);
}

TEST_F(SignInSession, RefusedRenewalSignsOutAndForgetsTheAccount) {
  struct Case {
    const char* name;
    // revokeRefresh makes the service refuse the renewal, so one refresh request is seen.
    // dropRefreshToken leaves the controller nothing to renew with, so none is sent.
    bool revokeRefresh;
    bool dropRefreshToken;
    std::size_t refreshes;
  };
  const Case cases[] = {
      {"refresh token refused", true, false, 1},
      {"no refresh token held", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn();
    const OfflineAccessScope scope = state->_offlineScope();
    keepOfflineData();
    const std::int64_t generation = state->_authGeneration;
    account->expireAccessTokens();
    if (c.revokeRefresh)
      account->revokeRefreshTokens();
    // Drops only the copy in memory; the stored session still has its token, and the expected
    // count of 0 shows that it is not used for a renewal.
    if (c.dropRefreshToken)
      state->_auth.refreshToken.reset();
    // Cleared for each case, so that the refresh count does not include the case before.
    standIn.clearRequests();

    const auto failure = failureOf(markRead());
    const auto* refusal = failureAs<TOVIRAApiError>(failure);
    ASSERT_NE(refusal, nullptr) << printed(failure);
    EXPECT_EQ(refusal->statusCode(), 401);
    // Lets any clean-up that outlasts the failed request finish before the stores are examined.
    base::drainLoop();

    EXPECT_EQ(standIn.requestsTo(kRefresh).size(), c.refreshes);
    EXPECT_EQ(state->_auth, AuthState::signedOut());
    EXPECT_EQ(state->_authGeneration, generation + 1);
    EXPECT_FALSE(runUntilComplete(storage->load()));
    // A rejected account leaves no offline data behind, its usage outbox included.
    EXPECT_FALSE(hasOfflineManifest(scope));
    // Unlike a sign-out the user asks for, which keeps unsent usage for the next sign-in.
    EXPECT_FALSE(hasUsage(scope));
    EXPECT_FALSE(state->_manifest);
  }
}

} // namespace
