// The sign-in session: signing in, registering, e-mail codes and passwords, installing a new
// session, signing out, dropping a stored sign-in the service rejected, and the gates that
// account-bound actions pass first.
//
// `_authGeneration` is the account's ownership token: every sign-in, sign-out and drop moves it,
// and each flow below checks it again after every wait, so nothing a wait brings back reaches
// an account other than the one it started for. Tokens and passwords only ever travel to the
// API client and the secret store; log lines carry fixed texts and failures' own texts.

#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"

namespace tovira {

namespace {

// Moves the state between guest, signed-in account and signed-out. The three sign-in requests note
// `_loginGeneration` and `_authGeneration` before their wait and hand the answer to
// `_applyAuthSession`, which retires a guest grant, stores the credentials, publishes `_auth` and
// then starts the account's loads. `_logout` and `_clearRejectedPersistedAuth` work the other way
// round: tokens leave first, the generation moves, stored data is cleared, and `_auth` is replaced
// near the end. Both share `_stopRuntimeAfterSignOut` and `_clearOfflineAccess`, which read the
// current generation when they start, so they must be called after it has moved.
constexpr const char* kGuestConversionPendingKey =
    "tovira.guest.monitoring.authenticated_connection.pending";

AuthState signedInWith(const AuthSession& session) {
  AuthState auth;
  auth.signedIn = true;
  auth.accessToken = session.accessToken;
  auth.refreshToken = session.refreshToken;
  auth.user = session.user;
  return auth;
}

// Turns a missing client into an exception, so the request methods can chain straight onto the
// reference.
TOVIRAApi& apiOf(TOVIRAApi* api) {
  if (!api)
    throw base::StateError("API client unavailable");
  return *api;
}

// Inside the cleanup blocks of `_logout` and `_clearRejectedPersistedAuth` this exception becomes
// a logged warning; in `_applyAuthSession` it ends the sign-in.
PersistedAuthStorage& storageOf(PersistedAuthStorage* storage) {
  if (!storage)
    throw base::StateError("credential store unavailable");
  return *storage;
}

} // namespace

// A null pointer skips the rethrow, and an exception not derived from `std::exception` carries no
// text; both give "Unknown error".
std::string DesktopShellState::_failureText(std::exception_ptr failure) {
  try {
    if (failure)
      std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "Unknown error";
}

// --- ownership and gates ---

bool DesktopShellState::_ownsAuthGeneration(std::int64_t generation) const {
  // A held guest grant counts as an owner here, unlike in `_ownsAuthSession`, which requires a
  // signed-in account.
  return attached() && generation == _authGeneration && (_auth.signedIn || _guestGrantHeld());
}

// Comparing the token as well makes the answer false once the token has been replaced, even if the
// generation has not moved.
bool DesktopShellState::_ownsAuthSession(std::int64_t generation,
                                         const std::string& accessToken) const {
  return attached() && generation == _authGeneration && _auth.signedIn &&
         _auth.accessToken == accessToken;
}

// One text serves as both the log line and the toast. The caller must stop when this returns
// false, as the action is not resumed after a later sign-in.
bool DesktopShellState::_requireLogin(const ViewHandle& view, const std::string& warningKey) {
  if (_auth.signedIn)
    return true;
  _openAccount("login_required");
  _addLog("Warning", warningKey);
  _showToast(view, warningKey, "warning");
  return false;
}

bool DesktopShellState::_requireProxyAccess(const ViewHandle& view) {
  // A guest grant is enough for the proxy, whereas `_requireLogin` turns guests away.
  if (_auth.signedIn || _guestGrantHeld())
    return true;
  static constexpr const char* kText = "Please sign in to use proxy acceleration";
  _openAccount("proxy_required");
  _addLog("Warning", kText);
  _showToast(view, kText, "warning");
  return false;
}

// --- sign-in requests ---

base::Task<void> DesktopShellState::_login(std::string account, std::string password,
                                           std::string code) {
  // Only the account name is trimmed. The password goes out as typed, since spaces may belong to
  // it.
  const std::string trimmed = base::trimText(account);
  if (trimmed.empty() || password.empty())
    throw base::StateError("Please enter account and password");
  // A newer attempt outdates the older ones. If the first submit holds 4 and a second moves the
  // counter to 5, the first answer is refused by `_applyAuthSession`, whichever arrives first.
  const std::int64_t loginGeneration = ++_loginGeneration;
  const std::int64_t authGeneration = _authGeneration;
  _recordGuestLifecycleEvent(GuestLifecycleEventType::loginEntryView,
                             {{"entry_point", "login_submit"}});
  base::Task<AuthSession> request =
      apiOf(inputs_.api).login(trimmed, std::move(password), std::move(code));
  // Taken before the wait so that the coroutine can tell whether this object still exists. After
  // the wait it must be tested before any member is used.
  const std::weak_ptr<int> alive = _connectionLiveness;
  AuthSession session = co_await request;
  if (alive.expired())
    throw base::StateError(kAuthSessionChanged);
  base::Task<void> applied = _applyAuthSession(std::move(session), loginGeneration, authGeneration);
  co_await applied;
}

base::Task<void> DesktopShellState::_loginRevokingDevice(std::string account, std::string password,
                                                         std::string code,
                                                         DeviceSessionInfo device) {
  const std::string deviceId = base::trimText(device.deviceId);
  // Checked before the counter moves, so a device without an id does not outdate a sign-in already
  // in flight.
  if (deviceId.empty())
    throw base::StateError("Device ID is unavailable");
  const std::int64_t loginGeneration = ++_loginGeneration;
  const std::int64_t authGeneration = _authGeneration;
  base::Task<AuthSession> request =
      apiOf(inputs_.api)
          .loginRevokingDevice(base::trimText(account), std::move(password), std::move(code),
                               deviceId);
  const std::weak_ptr<int> alive = _connectionLiveness;
  AuthSession session = co_await request;
  if (alive.expired())
    throw base::StateError(kAuthSessionChanged);
  base::Task<void> applied = _applyAuthSession(std::move(session), loginGeneration, authGeneration);
  co_await applied;
  if (alive.expired())
    co_return;
  // Reached even when `_applyAuthSession` stopped quietly for a newer session: the service has
  // answered the request either way.
  _addLog("Info",
          "Device signed out: " +
              privacySafeDeviceDisplayName(device.osVersion, device.platform, device.deviceName));
}

base::Task<void> DesktopShellState::_register(std::string email, std::string password,
                                              std::string code, std::string invite) {
  const std::int64_t loginGeneration = ++_loginGeneration;
  const std::int64_t authGeneration = _authGeneration;
  _recordGuestLifecycleEvent(
      GuestLifecycleEventType::registrationStarted,
      {{"entry_point", "registration_submit"}, {"registration_method", "email"}});
  base::Task<AuthSession> request = apiOf(inputs_.api)
                                        .registerAccount({
                                            .code = std::move(code),
                                            .email = std::move(email),
                                            .invite = std::move(invite),
                                            .password = std::move(password),
                                        });
  const std::weak_ptr<int> alive = _connectionLiveness;
  AuthSession session = co_await request;
  if (alive.expired())
    throw base::StateError(kAuthSessionChanged);
  base::Task<void> applied = _applyAuthSession(std::move(session), loginGeneration, authGeneration);
  co_await applied;
}

// --- other account requests ---

base::Task<void> DesktopShellState::_sendAuthCode(std::string email, std::string purpose) {
  // Asking for a registration code already counts as a start of registration; codes for other
  // purposes record nothing.
  if (purpose == "register")
    _recordGuestLifecycleEvent(
        GuestLifecycleEventType::registrationStarted,
        {{"entry_point", "registration_code"}, {"registration_method", "email"}});
  base::Task<void> sent = apiOf(inputs_.api).sendAuthCode(std::move(email), std::move(purpose));
  // No member is used after this wait, so no liveness test is needed. A failure goes to the
  // caller.
  co_await sent;
}

base::Task<void> DesktopShellState::_resetPassword(std::string email, std::string newPassword,
                                                   std::string code) {
  base::Task<void> reset =
      apiOf(inputs_.api).resetPassword(std::move(code), std::move(email), std::move(newPassword));
  co_await reset;
}

base::Task<void> DesktopShellState::_changePassword(std::string currentPassword,
                                                    std::string newPassword) {
  TOVIRAApi* api = &apiOf(inputs_.api);
  // The passwords are captured in the closure and passed on without being moved out, so the call
  // can be repeated with another token.
  std::function<base::Task<void>(std::string)> change =
      [api, currentPassword = std::move(currentPassword),
       newPassword = std::move(newPassword)](std::string token) {
        return api->changePassword(std::move(token), currentPassword, newPassword);
      };
  const std::weak_ptr<int> alive = _connectionLiveness;
  base::Task<void> changed = _withFreshAuth(std::move(change));
  co_await changed;
  if (!alive.expired())
    _addLog("Info", "Account password changed");
}

// --- applying a new session ---

base::Task<void> DesktopShellState::_applyAuthSession(AuthSession session,
                                                      std::int64_t loginGeneration,
                                                      std::int64_t authGeneration) {
  // Refuses an answer overtaken by a newer sign-in, a sign-out or a dropped session. This throws,
  // so the waiting form learns of it, while the later checks in this method just return.
  if (!attached() || _loginGeneration != loginGeneration || _authGeneration != authGeneration)
    throw base::StateError(kAuthSessionChanged);
  // Moved before the first wait, so work started under the previous generation loses ownership at
  // once, although `_auth` still shows the old state.
  const std::int64_t generation = ++_authGeneration;
  _resetNodeFailureRefreshBackoff();
  const std::int64_t revision = ++_authSessionRevision;
  _cancelOwnNodeImport();
  // Still the newest sign-in, of the same account and session; otherwise the rest is left to
  // whoever came after.
  const std::weak_ptr<int> alive = _connectionLiveness;
  // `alive` is tested first, and the short circuit keeps the members untouched once the object is
  // gone.
  std::function<bool()> stillCurrent = [this, alive, loginGeneration, generation, revision] {
    return !alive.expired() && attached() && _loginGeneration == loginGeneration &&
           _authGeneration == generation && _authSessionRevision == revision;
  };

  // The mark is written while the grant is still held, because the next block drops it.
  if (_guestGrantHeld() && !_auth.signedIn) {
    if (!stillCurrent() || !inputs_.prefs)
      co_return;
    base::Task<bool> marked = inputs_.prefs->setBool(kGuestConversionPendingKey, true);
    co_await marked;
    if (!stillCurrent())
      co_return;
  }
  if (_guestGrantHeld()) {
    // Both timers stop before the waits below, so neither can fire while the grant is being taken
    // down.
    _guestRefreshTimer.cancel();
    _guestToastTimer.cancel();
    try {
      base::Task<void> cleared = _clearGuestAccessCache();
      co_await cleared;
    } catch (...) {
    }
    if (!stillCurrent())
      co_return;
    // The guest's connection is stopped before the grant goes. The call takes the generation moved
    // above as its own and is therefore not turned away by it.
    base::Task<void> stopped = _stopRuntimeAfterSignOut();
    co_await stopped;
    if (!stillCurrent())
      co_return;
    // Moves `_routingGeneration`, so a guest rule edit still waiting for its turn or for the core
    // stops owning the rules.
    _clearRoutingOwnership();
    _rebuild([&] {
      _dropGuestGrant();
      _routingSnapshot = AccountRoutingSnapshot{};
      _accountRoutingSnapshot = AccountRoutingSnapshot{};
      _routingStatus = "idle";
    });
  }

  if (!stillCurrent())
    co_return;
  // Read while `_auth` still describes the previous account; after the rebuild below the scope
  // would be the new one's.
  const OfflineAccessScope previousScope = _offlineScope();
  _cancelPendingInitialNodeLatencyRefresh();
  _closePaymentSession();
  _authRefreshTask.clear();
  // The credentials are stored before `_auth` changes. If the store is missing or the save throws,
  // the caller gets the failure and the new account is not shown as signed in.
  base::Task<void> saved =
      storageOf(inputs_.authStorage)
          .save(session, _credentialSaveOwner([this, loginGeneration, generation, revision] {
                  return _loginGeneration == loginGeneration && _authGeneration == generation &&
                         _authSessionRevision == revision;
                }));
  co_await saved;

  if (!stillCurrent())
    co_return;
  // The new account's first node load measures its nodes once more.
  _startupLatencyRetestScheduled = false;
  _automaticNodeChoicePending = false;
  _rebuild([&] {
    _restoredSubscriptionUnverified = false;
    _auth = signedInWith(session);
    _pageIndex = 0;
  });
  _maybeShowExpiryReminder(session.user);

  // Clears the previous account's offline data only if the scope differs, so signing in again to
  // the same scope keeps it. The `false` leaves the queued usage of the old account in place.
  if (previousScope.isValid() &&
      offlineScopeKey(previousScope) != offlineScopeKey(_offlineScope())) {
    // The account is already signed in: a cleanup that fails is reported, not the sign-in.
    try {
      base::Task<void> cleared = _clearOfflineAccess(false, previousScope);
      co_await cleared;
    } catch (...) {
      if (!alive.expired())
        _addLog("Warning",
                "Offline cache cleanup failed: " + _failureText(std::current_exception()));
    }
    if (alive.expired())
      co_return;
  }

  // Awaited before the loads start. It may end the session itself or be overtaken, hence the
  // ownership test that follows.
  base::Task<void> enforced = _enforceUserEntitlements(session.user, generation);
  co_await enforced;
  if (alive.expired() || !_ownsAuthGeneration(generation))
    co_return;
  _retryOfflineUsageOutbox(true);
  // The remaining work is started, not awaited, so a slow node list does not hold back the
  // sign-in.
  base::detach(_loadNodes(), "Node list load after sign-in");
  _loadAccountBoundData(session.accessToken);
  _activateRouting(session.user.email);
  _reportActivation("loginSuccess", session.accessToken);
  _addLog("Info", "Signed in");
}

// --- signing out ---

base::Task<void> DesktopShellState::_logout(bool notifyServer) {
  const std::weak_ptr<int> alive = _connectionLiveness;
  // Runs before anything else changes; a failure here is ignored, since it must not keep the user
  // signed in.
  try {
    base::Task<void> resumeCleared = _clearUpdateConnectionResume();
    co_await resumeCleared;
  } catch (...) {
  }
  if (alive.expired())
    co_return;

  // Together with the generation moved below, this makes `_applyAuthSession` refuse a sign-in
  // whose answer is still on its way.
  ++_loginGeneration;
  _cancelOwnNodeImport();
  _closePaymentSession();
  // Scope and token are copied before the reset: the cleanup needs the first and the service call
  // the second, long after the state has lost them.
  const OfflineAccessScope scope = _offlineScope();
  const std::string accessToken = _auth.accessToken.value_or("");
  // The tokens leave the state at once: a request or renewal started while signing out finds
  // none, so it can neither use the old session nor store it again.
  _auth.accessToken.reset();
  _auth.refreshToken.reset();
  _pendingAuthCredentialSave.reset();
  _cancelPendingInitialNodeLatencyRefresh();
  const std::int64_t generation = ++_authGeneration;
  _resetNodeFailureRefreshBackoff();
  ++_authSessionRevision;
  _authRefreshTask.clear();
  // Cancels the revision timer and moves the routing owner before the first long wait, so a late
  // rules answer cannot reach the core being stopped.
  _clearRoutingOwnership();

  // The connection is stopped before the service is told, so a slow or unreachable service does
  // not keep the tunnel up. A failure is logged and the sign-out continues.
  try {
    base::Task<void> stopped = _stopRuntimeAfterSignOut();
    co_await stopped;
  } catch (...) {
    if (!alive.expired())
      _addLog("Warning",
              "Runtime cleanup on sign out failed: " + _failureText(std::current_exception()));
  }

  auto stillSigningOut = [this, alive, generation] {
    return !alive.expired() && attached() && _authGeneration == generation;
  };
  if (!stillSigningOut())
    co_return;
  if (notifyServer && inputs_.api) {
    try {
      // A refused or failed call is ignored, so signing out also completes offline.
      base::Task<void> told = inputs_.api->logout(accessToken);
      co_await told;
    } catch (...) {
    }
  }
  if (!stillSigningOut())
    co_return;
  try {
    // `false` keeps usage not yet reported, whereas a rejected sign-in clears that as well.
    base::Task<void> cleared = _clearOfflineAccess(false, scope);
    co_await cleared;
  } catch (...) {
    if (!alive.expired())
      _addLog("Warning", "Offline cache cleanup on sign out failed: " +
                             _failureText(std::current_exception()));
  }
  if (!stillSigningOut())
    co_return;
  try {
    // A store that cannot be cleared gives a warning and does not stop the sign-out; the state
    // below is still reset.
    base::Task<void> forgotten = storageOf(inputs_.authStorage).clear();
    co_await forgotten;
  } catch (...) {
    if (!alive.expired())
      _addLog("Warning",
              "Secure credential cleanup deferred: " + _failureText(std::current_exception()));
  }
  if (!stillSigningOut())
    co_return;

  // Repeated here because `_stopRuntimeAfterSignOut` can return early, for instance when the
  // runtime reports it did not stop, and then leaves timers and counters alone.
  _stopConnectionTimer();
  _stopTrafficPolling();
  _stopTrafficMaintenance();
  _resetTrafficStats();
  // `_auth.signedIn` has stayed true through the waits above, with the tokens already gone. One
  // rebuild now drops the account and what belongs to it, so no half-cleared state is shown.
  _rebuild([&] {
    _restoredSubscriptionUnverified = false;
    _auth = AuthState::signedOut();
    _connected = false;
    _connectionBusy = false;
    _connectedAt.reset();
    if (_connectedDurationSeconds)
      _connectedDurationSeconds = 0;
    _routingSnapshot = AccountRoutingSnapshot{};
    _accountRoutingSnapshot = AccountRoutingSnapshot{};
    _routingStatus = "idle";
    // The account's imported nodes leave with it.
    _ownNodeStateUserId.clear();
    _ownNodeState = OwnNodeImportState{};
    _nodes.clear();
    _selectedNodeId.reset();
    _wallet.reset();
    _invite.reset();
    _deviceSessions.reset();
    _messages = MessagesInfo{};
  });
  _publishTrayState();
  _addLog("Info", "Sign out");
}

base::Task<void> DesktopShellState::_clearRejectedPersistedAuth(std::int64_t rejectedGeneration) {
  // A rejection that arrives after another sign-in or sign-out concerns tokens no longer in use,
  // so nothing is touched.
  if (_authGeneration != rejectedGeneration)
    co_return;
  const OfflineAccessScope scope = _offlineScope();
  _cancelOwnNodeImport();
  _cancelPendingInitialNodeLatencyRefresh();
  // The rejected tokens leave the state at once, as when signing out.
  _auth.accessToken.reset();
  _auth.refreshToken.reset();
  _pendingAuthCredentialSave.reset();
  // Moved after the tokens are gone and before the first wait. A sign-in request in flight is
  // refused too, because `_applyAuthSession` compares this value.
  const std::int64_t generation = ++_authGeneration;
  _resetNodeFailureRefreshBackoff();
  _closePaymentSession();
  ++_authSessionRevision;
  _authRefreshTask.clear();

  try {
    base::Task<void> cleared = _clearOfflineAccess(true, scope);
    co_await cleared;
  } catch (...) {
    _addLog("Warning",
            "Offline cache cleanup on sign out failed: " + _failureText(std::current_exception()));
  }
  if (!attached() || _authGeneration != generation)
    co_return;
  try {
    base::Task<void> forgotten = storageOf(inputs_.authStorage).clear();
    co_await forgotten;
  } catch (...) {
    _addLog("Warning",
            "Secure credential cleanup deferred: " + _failureText(std::current_exception()));
  }
  if (!attached() || _authGeneration != generation)
    co_return;
  _rebuild([&] {
    _restoredSubscriptionUnverified = false;
    _auth = AuthState::signedOut();
  });
  // Started after `_auth` is signed out and not awaited, so the account screen changes without
  // waiting for the core to stop. It takes the current generation, and a new sign-in ends it.
  base::detach(_stopRuntimeAfterSignOut(), "Runtime stop after a rejected sign-in");
}

base::Task<void> DesktopShellState::_stopRuntimeAfterSignOut(OwnershipTest canContinue) {
  const std::int64_t generation = _authGeneration;
  const std::int64_t attemptId = _connectionAttemptId;
  // The attempt id is included so that a connection started during the waits is not torn down by
  // this older stop. An empty `canContinue` adds no condition.
  OwnershipTest mayContinue = [this, generation, attemptId, canContinue] {
    return _authGeneration == generation && _connectionAttemptId == attemptId &&
           (!canContinue || canContinue());
  };
  if (!mayContinue())
    co_return;
  // Must come before the stop, or the lost connection could be taken for a drop and started again.
  _disableAutomaticReconnect();

  // Three outcomes follow. A stop that succeeds goes on, one that returns false ends here with the
  // state unchanged, and one that throws is logged and still goes on to turn the desktop proxy
  // off.
  std::exception_ptr failure;
  bool stopped = false;
  try {
    base::Task<bool> stopping = _stopRuntimePreservingUsage(mayContinue);
    stopped = co_await stopping;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!mayContinue())
      co_return;
    _addLog("Error", "Runtime stop on sign out failed: " + _failureText(failure));
  } else if (!stopped) {
    co_return;
  }

  if (!mayContinue())
    co_return;
  try {
    base::Task<bool> proxyOff = _applySystemProxy(false);
    co_await proxyOff;
  } catch (...) {
    // Turning the desktop proxy off reports its own failure; signing out goes on.
  }
  if (!mayContinue())
    co_return;
  _stopConnectionTimer();
  _stopTrafficPolling();
  _stopTrafficMaintenance();
  _resetTrafficStats();
  _rebuild([&] {
    _connected = false;
    _connectionBusy = false;
  });
}

base::Task<void> DesktopShellState::_clearOfflineAccess(bool clearUsage,
                                                        std::optional<OfflineAccessScope> scope) {
  const OfflineAccessScope target = scope ? *scope : _offlineScope();
  const std::int64_t generation = _authGeneration;
  // Without a valid scope there are no stored entries to address, but the manifest in memory is
  // still dropped.
  if (target.isValid()) {
    std::vector<base::Task<void>> clearing;
    if (OfflineManifestCacheStore* manifests = _offlineManifestCache())
      clearing.push_back(manifests->clear(target));
    if (clearUsage && inputs_.offlineUsageOutbox)
      clearing.push_back(inputs_.offlineUsageOutbox->clear(target));
    base::Task<void> cleared = base::whenAll(std::move(clearing));
    co_await cleared;
  }
  // If the generation moved during the wait, `_manifest` may already belong to the next session
  // and is left alone.
  if (_authGeneration == generation)
    _manifest.reset();
}

} // namespace tovira
