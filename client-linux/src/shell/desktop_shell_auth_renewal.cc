// Token-taking requests and the renewal of an expired session.
//
// Every request that needs the access token runs through `_withFreshAuth`: bound to the account
// it started for, it renews an expired token once with the refresh token and runs again. Only
// one renewal runs at a time and every request that needs one meanwhile joins it, so the
// service sees one refresh however many requests found the token expired. A renewed session is
// stored in the secret store; when that fails the credentials stay owed and are written again
// before the next token-taking request.

#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/text.h"
#include "models/tovira_api_error.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"

namespace tovira {

namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool hasText(const std::optional<std::string>& text) {
  return text && !text->empty();
}

[[noreturn]] void sessionChanged() {
  throw base::StateError(DesktopShellState::kAuthSessionChanged);
}

// Renews the session with `refreshToken`: commits the renewed tokens (with the present user
// when the renewal names the same account, else the partial one it carries), then reads the
// full user with the new token. `isCurrent` tells after each wait whether the session being
// renewed is still the controller's.
base::Task<AuthSession>
refreshAuthSessionWithCommit(TOVIRAApi* api, std::optional<UserInfo> currentUser,
                             std::function<base::Task<void>(AuthSession)> commit,
                             std::function<void(std::exception_ptr)> deferredError,
                             std::function<bool()> isCurrent, std::string refreshToken) {
  base::Task<AuthSession> refreshing = api->refreshToken(refreshToken);
  const AuthSession renewed = co_await refreshing;
  if (!isCurrent())
    sessionChanged();

  const bool sameAccount = currentUser &&
                           (renewed.user.id.empty() || renewed.user.id == currentUser->id) &&
                           (renewed.user.email.empty() || base::lowerText(renewed.user.email) ==
                                                              base::lowerText(currentUser->email));
  AuthSession committed;
  committed.accessToken = renewed.accessToken;
  committed.refreshToken = hasText(renewed.refreshToken) ? renewed.refreshToken : refreshToken;
  committed.user = sameAccount ? *currentUser : renewed.user;
  committed.userIsPartial = !sameAccount;
  base::Task<void> committing = commit(committed);
  co_await committing;
  if (!isCurrent())
    sessionChanged();

  std::exception_ptr failure;
  try {
    base::Task<UserInfo> reading = api->fetchCurrentUser(committed.accessToken);
    UserInfo fresh = co_await reading;
    if (!isCurrent())
      sessionChanged();
    committed.user = std::move(fresh);
    committed.userIsPartial = false;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    bool refused = false;
    try {
      std::rethrow_exception(failure);
    } catch (const TOVIRAApiError& error) {
      refused = error.statusCode() == 401;
    } catch (...) {
    }
    if (!isCurrent() || refused)
      std::rethrow_exception(failure);
    deferredError(failure);
  }
  co_return committed;
}

} // namespace

bool DesktopShellState::_isExpiredAuthError(std::exception_ptr failure) {
  try {
    if (failure)
      std::rethrow_exception(failure);
  } catch (const TOVIRAApiError& error) {
    if (error.statusCode() == 401 || error.code() == "401" || error.code() == "AUTH_401")
      return true;
    const std::string message = base::lowerText(error.message());
    return contains(message, "expired") || contains(message, "unauthorized") ||
           contains(message, "401");
  } catch (const std::exception& error) {
    const std::string text = base::lowerText(error.what());
    return contains(text, "expired token") || contains(text, "unauthorized") ||
           contains(text, "401");
  } catch (...) {
  }
  return false;
}

base::Task<void>
DesktopShellState::_withFreshAuth(std::function<base::Task<void>(std::string)> request) {
  const std::int64_t generation = _authGeneration;
  // The controller may go while a request waits: then its answer touches nothing of it.
  const std::weak_ptr<int> alive = _connectionLiveness;
  base::Task<void> owed = _retryPendingAuthCredentialSave();
  co_await owed;
  if (alive.expired() || !_ownsAuthGeneration(generation))
    sessionChanged();
  if (!hasText(_auth.accessToken))
    throw base::StateError("missing bearer token");
  const std::string token = *_auth.accessToken;

  std::exception_ptr failure;
  try {
    base::Task<void> first = request(token);
    co_await first;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    sessionChanged();
  if (!failure) {
    if (!_ownsAuthGeneration(generation))
      sessionChanged();
    co_return;
  }
  if (!_isExpiredAuthError(failure) || !_ownsAuthGeneration(generation))
    std::rethrow_exception(failure);

  // Another request renewed meanwhile: run again with its token, without a renewal of our own.
  const std::string current = _auth.accessToken.value_or("");
  if (!current.empty() && current != token) {
    base::Task<void> again = request(current);
    co_await again;
    if (alive.expired() || !_ownsAuthGeneration(generation))
      sessionChanged();
    co_return;
  }
  if (!_ownsAuthSession(generation, token))
    std::rethrow_exception(failure);
  if (!hasText(_auth.refreshToken)) {
    base::Task<void> dropped = _clearRejectedPersistedAuth(generation);
    co_await dropped;
    std::rethrow_exception(failure);
  }
  base::Task<AuthSession> renewal = _refreshAuthSession(generation, token);
  const AuthSession renewed = co_await renewal;
  if (alive.expired())
    sessionChanged();
  base::Task<void> last = request(renewed.accessToken);
  co_await last;
  if (alive.expired() || !_ownsAuthGeneration(generation))
    sessionChanged();
}

base::Task<AuthSession> DesktopShellState::_refreshAuthSession(std::int64_t generation,
                                                               std::string failedToken) {
  if (!_authRefreshTask.running() && !hasText(_auth.refreshToken))
    return base::failedTask<AuthSession>(base::StateError("Please sign in again"));
  // Runs only when no renewal is in flight, and then a refresh token is held.
  return _authRefreshTask.run([this, refreshToken = _auth.refreshToken.value_or(""), generation,
                               failedToken = std::move(failedToken)] {
    return _refreshAuthSessionOnce(refreshToken, generation, failedToken);
  });
}

base::Task<AuthSession> DesktopShellState::_refreshAuthSessionOnce(std::string refreshToken,
                                                                   std::int64_t generation,
                                                                   std::string failedToken) {
  base::Task<AuthSession> persisted = _refreshAndPersistAuth(refreshToken, generation, failedToken);
  AuthSession session = co_await persisted;
  if (!_ownsAuthSession(generation, failedToken) &&
      !_ownsAuthSession(generation, session.accessToken))
    sessionChanged();
  if (!hasText(session.refreshToken))
    session.refreshToken = refreshToken;

  const std::int64_t revision = ++_authSessionRevision;
  _rebuild([&] {
    _restoredSubscriptionUnverified = false;
    _auth.signedIn = true;
    _auth.accessToken = session.accessToken;
    _auth.refreshToken = session.refreshToken;
    _auth.user = session.user;
  });
  _pendingAuthCredentialSave = std::make_pair(generation, session);
  base::Task<void> saved = _retryPendingAuthCredentialSave();
  co_await saved;

  if (_ownsAuthGeneration(generation) && _authSessionRevision == revision &&
      _auth.accessToken == session.accessToken) {
    base::Task<void> enforced = _enforceUserEntitlements(session.user, generation);
    co_await enforced;
    if (_ownsAuthGeneration(generation)) {
      _loadAccountBoundData(session.accessToken);
      _activateRouting(session.user.email);
      co_return session;
    }
  }
  sessionChanged();
}

base::Task<AuthSession> DesktopShellState::_refreshAndPersistAuth(std::string refreshToken,
                                                                  std::int64_t generation,
                                                                  std::string failedToken) {
  // The token of the session this renewal owns: first the one that failed, then the renewed one
  // once it is committed.
  auto tracked = std::make_shared<std::string>(failedToken);
  std::function<bool()> isCurrent = [this, generation, tracked] {
    return _ownsAuthSession(generation, *tracked);
  };
  std::function<base::Task<void>(AuthSession)> commit = [this, generation, failedToken,
                                                         tracked](AuthSession committed) {
    return _commitRenewedAuthSession(std::move(committed), generation, failedToken, tracked);
  };
  std::function<void(std::exception_ptr)> deferredError = [this](std::exception_ptr failure) {
    _addLog("Warning", "Account refresh deferred after session renewal: " + _failureText(failure));
  };

  std::exception_ptr failure;
  std::optional<AuthSession> renewed;
  try {
    if (!inputs_.api)
      throw base::StateError("API client unavailable");
    std::optional<UserInfo> currentUser = _auth.user;
    base::Task<AuthSession> refreshing =
        refreshAuthSessionWithCommit(inputs_.api, std::move(currentUser), std::move(commit),
                                     std::move(deferredError), isCurrent, std::move(refreshToken));
    renewed = co_await refreshing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (renewed)
    co_return std::move(*renewed);
  if (_isExpiredAuthError(failure) && _ownsAuthSession(generation, *tracked)) {
    base::Task<void> dropped = _clearRejectedPersistedAuth(generation);
    co_await dropped;
  }
  std::rethrow_exception(failure);
}

base::Task<void>
DesktopShellState::_commitRenewedAuthSession(AuthSession committed, std::int64_t generation,
                                             std::string failedToken,
                                             std::shared_ptr<std::string> tracked) {
  if (!_ownsAuthSession(generation, failedToken))
    sessionChanged();
  ++_authSessionRevision;
  *tracked = committed.accessToken;
  _rebuild([&] {
    _auth.signedIn = true;
    _auth.accessToken = committed.accessToken;
    _auth.refreshToken = committed.refreshToken;
    _auth.user = committed.user;
  });
  _pendingAuthCredentialSave = std::make_pair(generation, committed);
  base::Task<void> saved = _retryPendingAuthCredentialSave();
  co_await saved;
  if (!_ownsAuthSession(generation, *tracked))
    sessionChanged();
}

std::function<bool()>
DesktopShellState::_credentialSaveOwner(std::function<bool()> unchanged) const {
  return [alive = std::weak_ptr<int>(_connectionLiveness), unchanged = std::move(unchanged)] {
    return alive.expired() || unchanged();
  };
}

base::Task<void> DesktopShellState::_retryPendingAuthCredentialSave() {
  return _authCredentialSaveTask.run([this] { return _savePendingAuthCredentials(); });
}

base::Task<void> DesktopShellState::_savePendingAuthCredentials() {
  if (!_pendingAuthCredentialSave)
    co_return;
  const auto pending = *_pendingAuthCredentialSave;
  const std::int64_t generation = pending.first;
  const std::string token = pending.second.accessToken;
  if (!_ownsAuthGeneration(generation) || _auth.accessToken != token) {
    _pendingAuthCredentialSave.reset();
    co_return;
  }
  // The keyring may answer after the controller is gone.
  std::weak_ptr<int> alive = _connectionLiveness;
  // A save that a sign-out or another session overtakes stops at its next step.
  std::function<bool()> isCurrent = _credentialSaveOwner([this, generation, token] {
    return generation == _authGeneration && _auth.accessToken == token;
  });
  try {
    if (!inputs_.authStorage)
      throw base::StateError("credential store unavailable");
    base::Task<void> saved = inputs_.authStorage->save(pending.second, isCurrent);
    co_await saved;
    if (alive.expired())
      co_return;
    if (_pendingAuthCredentialSave == pending)
      _pendingAuthCredentialSave.reset();
  } catch (...) {
    if (alive.expired())
      co_return;
    _addLog("Error", "Session credentials could not be saved; retrying on the next request: " +
                         _failureText(std::current_exception()));
  }
}

} // namespace tovira
