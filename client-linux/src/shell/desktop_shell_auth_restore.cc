// The sign-in restore at start-up: the stored sign-in is shown at once from what was stored, then
// confirmed with the service. Fresh user data replaces the stored data, an expired access token
// is renewed, a rejected sign-in is dropped, and a service that cannot be reached leaves the
// client working on with the stored session. Without a stored sign-in the device asks for guest
// access instead.
//
// A keyring that cannot be read counts as nothing stored: the stored sign-in itself fails closed
// (it is neither restored nor rewritten), and guest access then needs the same keyring, so a
// locked keyring leaves the client signed out.

#include <cstdio>

#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/text.h"
#include "models/runtime_error.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"

namespace tovira {

namespace {

// Start-up failures go to the program's standard output, never to the in-app log.
void printStartupFailure(const char* prefix, std::exception_ptr failure) {
  std::printf("%s%s\n", prefix, base::describeException(failure).c_str());
  std::fflush(stdout);
}

} // namespace

base::Task<void> DesktopShellState::_bootstrapAuth() {
  const std::int64_t generation = _authGeneration;
  // A controller that is gone when a wait ends is never touched again.
  std::weak_ptr<int> alive = _connectionLiveness;
  std::optional<PersistedAuth> stored;
  try {
    if (!inputs_.authStorage)
      throw base::StateError("credential store unavailable");
    base::Task<std::optional<PersistedAuth>> loading = inputs_.authStorage->load();
    stored = co_await loading;
  } catch (...) {
    printStartupFailure("TOVIRA credential store unavailable: ", std::current_exception());
    stored.reset();
  }
  if (alive.expired() || !attached() || _authGeneration != generation)
    co_return;
  if (!stored || stored->accessToken.empty()) {
    base::Task<void> guest = _bootstrapGuest(generation);
    co_await guest;
    co_return;
  }

  // A subscription stored as blocking is not trusted either way until the service confirms it:
  // it shows as unknown, and the gates wait for a fresh reading.
  std::optional<UserInfo> user = stored->user;
  bool unverified = false;
  if (user && refusesUse(user->subscriptionAlertState().kind)) {
    user = user->copyWith({.subscription = SubscriptionAccessState::unknown()});
    unverified = true;
  }
  const std::string accessToken = stored->accessToken;
  ++_authSessionRevision;
  _rebuild([&] {
    _restoredSubscriptionUnverified = unverified;
    _auth = AuthState{.signedIn = true,
                      .accessToken = accessToken,
                      .refreshToken = stored->refreshToken,
                      .user = user};
  });
  base::Task<void> offline = _restoreOfflineManifest();
  co_await offline;
  if (alive.expired())
    co_return;
  _retryOfflineUsageOutbox(true);

  std::exception_ptr failure;
  try {
    if (!inputs_.api)
      throw base::StateError("API client unavailable");
    base::Task<UserInfo> reading = inputs_.api->fetchCurrentUser(accessToken);
    UserInfo fresh = co_await reading;
    if (alive.expired() || !_ownsAuthSession(generation, accessToken))
      co_return;
    AuthSession confirmed;
    confirmed.accessToken = accessToken;
    confirmed.refreshToken = stored->refreshToken;
    confirmed.user = std::move(fresh);
    base::Task<void> accepting =
        _acceptRestoredAuthSession(std::move(confirmed), generation, accessToken);
    co_await accepting;
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // A sign-in or sign-out during the wait owns the session now.
  if (alive.expired() || !_ownsAuthSession(generation, accessToken))
    co_return;
  if (!_isExpiredAuthError(failure)) {
    _resumeCachedAuthSession(*stored, failure, generation);
    co_return;
  }
  if (!stored->refreshToken || stored->refreshToken->empty()) {
    base::Task<void> dropping = _clearRejectedPersistedAuth(generation);
    co_await dropping;
    co_return;
  }

  std::exception_ptr renewalFailure;
  try {
    base::Task<AuthSession> renewing = _refreshAuthSession(generation, accessToken);
    const AuthSession renewed = co_await renewing;
    // The renewal has already enforced entitlements and loaded the account's data and routing.
    if (_ownsAuthSession(generation, renewed.accessToken)) {
      _maybeShowExpiryReminder(_auth.user.value_or(renewed.user));
      _maybeScheduleAutoConnect();
      base::detach(_loadNodes(), "Load nodes after the restored session's renewal");
      _reportActivation("loginSuccess", renewed.accessToken);
    }
    co_return;
  } catch (...) {
    renewalFailure = std::current_exception();
  }
  // A refused renewal has dropped the stored sign-in itself.
  if (!_ownsAuthGeneration(generation) || _isExpiredAuthError(renewalFailure))
    co_return;
  _resumeCachedAuthSession(*stored, renewalFailure, generation);
}

base::Task<void> DesktopShellState::_acceptRestoredAuthSession(AuthSession session,
                                                               std::int64_t generation,
                                                               std::string restoredAccessToken) {
  if (!_ownsAuthSession(generation, restoredAccessToken))
    co_return;
  const std::int64_t revision = ++_authSessionRevision;
  _rebuild([&] {
    _restoredSubscriptionUnverified = false;
    _auth = AuthState{.signedIn = true,
                      .accessToken = session.accessToken,
                      .refreshToken = session.refreshToken,
                      .user = session.user};
  });
  _maybeShowExpiryReminder(session.user);
  // The fresh user data is stored with the tokens.
  _pendingAuthCredentialSave = std::make_pair(generation, session);
  base::Task<void> saving = _retryPendingAuthCredentialSave();
  co_await saving;

  if (!_ownsAuthGeneration(generation) || _authSessionRevision != revision ||
      _auth.accessToken != session.accessToken)
    throw base::StateError(kAuthSessionChanged);
  base::Task<void> enforcing = _enforceUserEntitlements(session.user, generation);
  co_await enforcing;
  if (!_ownsAuthGeneration(generation))
    co_return;
  _activateRouting(session.user.email);
  _maybeScheduleAutoConnect();
  base::detach(_loadNodes(), "Load nodes after the restored sign-in");
  _loadAccountBoundData(session.accessToken);
  _reportActivation("loginSuccess", session.accessToken);
}

void DesktopShellState::_resumeCachedAuthSession(PersistedAuth stored, std::exception_ptr failure,
                                                 std::int64_t generation) {
  if (!_ownsAuthGeneration(generation) || !_auth.accessToken || _auth.accessToken->empty())
    return;
  _addLog("Warning",
          "Account refresh deferred; cached session retained: " + formatRuntimeError(failure));
  const std::optional<UserInfo>& user = _auth.user ? _auth.user : stored.user;
  if (user && !base::trimText(user->email).empty())
    _activateRouting(user->email);
  // Each of these asks the service on its own and fails on its own; a restored blocking
  // subscription stays unverified until a user read succeeds.
  _maybeScheduleAutoConnect();
  base::detach(_loadNodes(), "Load nodes with the stored session");
  base::detach(_retryPendingAuthCredentialSave(), "Owed credential save");
  _loadAccountBoundData(*_auth.accessToken);
}

base::Task<void> DesktopShellState::_recoverAuthBootstrapFailure(std::exception_ptr failure) {
  printStartupFailure("TOVIRA auth bootstrap failed: ", failure);
  if (!attached() || _auth.signedIn)
    co_return;
  try {
    base::Task<void> guest = _bootstrapGuest(_authGeneration);
    co_await guest;
  } catch (...) {
    printStartupFailure("TOVIRA guest bootstrap failed: ", std::current_exception());
  }
}

} // namespace tovira
