// Account data, subscription access and entitlements: what the signed-in user's plan allows now,
// the gate and its toast when it refuses, the user record read again every 60 s and on demand,
// the stop and cleanup when a plan turns blocking, the imported nodes hidden when the plan no
// longer allows them, the once-per-device expiry reminder, and the account page's data and
// actions (cards, device sign-out, invite copies, website pages, account deletion).
//
// Every flow captures the auth generation and the controller's liveness before it waits. After
// each wait a flow whose controller is gone touches nothing of it, and one whose account moved
// on drops its result quietly. Passwords travel only to the API client; log lines and toasts
// carry fixed texts and the failures' own texts.

#include <algorithm>

#include "api/api_endpoints.h"
#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "l10n/subscription_texts.h"
#include "models/account_rules.h"
#include "models/runtime_error.h"
#include "nodes/import/own_node_import_coordinator.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"

namespace tovira {

namespace {

constexpr int kAccountPageIndex = 3;
constexpr const char* kSignInFirst = "Please sign in";
constexpr const char* kRefreshFailed = "Refresh failed";
// Compared after trimming but with case kept: " DELETE " passes, "delete" does not.
constexpr const char* kDeleteConfirmationWord = "DELETE";
constexpr const char* kCouldNotDelete =
    "The account could not be deleted. Try again later or contact support.";

// One request of the account data: its answer goes into `field`, a failure is logged after
// `failurePrefix` and handed back. `owned` is false once the account moved on or the controller
// went; then nothing was touched.
struct AccountPartResult {
  // A default-made result therefore means success: still the same account, no failure, the answer
  // already stored. With `owned` false the caller has to stop at once instead of starting its next
  // request.
  bool owned = true;
  std::exception_ptr failure;
};

// The pointer to member lets one body serve the wallet, the invite and the device sessions. The
// failure is carried out of the catch block as a value, so ownership is tested in one place for
// both outcomes. A failure is returned rather than thrown, which lets the caller go on with its
// other parts.
template <typename T>
base::Task<AccountPartResult>
loadAccountPart(DesktopShellState* self, std::weak_ptr<int> alive, std::int64_t generation,
                std::function<base::Task<T>(std::string)> request,
                std::optional<T> DesktopShellState::*field, std::string failurePrefix) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    base::Task<T> reading = self->_withFreshAuthValue<T>(std::move(request));
    value = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  // Ownership is settled before the failure is looked at, so an error of the previous account's
  // request does not reach the log under the next account. `alive` has to be tested first: once it
  // has expired, `self` must not be dereferenced.
  if (alive.expired() || !self->_ownsAuthGeneration(generation))
    co_return AccountPartResult{.owned = false, .failure = nullptr};
  if (failure) {
    self->_addLog("Error", failurePrefix + DesktopShellState::_failureText(failure));
    co_return AccountPartResult{.owned = true, .failure = failure};
  }
  // Reached after success alone, so a failed load leaves the field with the answer it held before.
  self->_rebuild([&] { self->*field = std::move(value); });
  co_return AccountPartResult{};
}

// A card's refresh: the answer goes into `field`; a failure is logged and shown as "Refresh
// failed" while the account is still the same.
template <typename T>
base::Task<void> refreshAccountCard(DesktopShellState* self, std::weak_ptr<int> alive,
                                    std::function<base::Task<T>(std::string)> request,
                                    std::optional<T> DesktopShellState::*field,
                                    std::string failurePrefix) {
  // Signed out, the refresh ends without a toast or a log line, and the card's field is left
  // alone.
  if (!self->_auth.signedIn)
    co_return;
  const std::int64_t generation = self->_authGeneration;
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    base::Task<T> reading = self->_withFreshAuthValue<T>(std::move(request));
    value = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  // The same order as in `loadAccountPart`: liveness, then generation, then the failure. The toast
  // below would otherwise tell the new account about a request it never made.
  if (alive.expired() || !self->_ownsAuthGeneration(generation))
    co_return;
  if (failure) {
    self->_addLog("Error", failurePrefix + DesktopShellState::_failureText(failure));
    self->_showStateToast(kRefreshFailed, "error");
    co_return;
  }
  self->_rebuild([&] { self->*field = std::move(value); });
}

// Decides whether the node list must be loaded again after the user record changed. A refusing
// plan in `before` is enough by itself, since the blocked state cut the list down to private nodes
// and an unchanged plan id would not bring the rest back. `after` needs no such test:
// `_enforceUserEntitlements` has already trimmed the list for a plan that has just turned
// blocking.
bool planListChanged(const UserInfo& before, const UserInfo& after) {
  return refusesUse(before.subscription.kind) || before.planId != after.planId ||
         before.planLevel != after.planLevel ||
         before.allowImportOwnNodes != after.allowImportOwnNodes ||
         before.allowCreatePrivateNodes != after.allowCreatePrivateNodes;
}

} // namespace

// --- subscription access ---

bool DesktopShellState::_requireSubscriptionAccess(const ViewHandle& view) {
  // A restored blocking state is not yet the service's word: refuse without telling anything.
  if (_restoredSubscriptionUnverified)
    return false;
  // The refusal does not depend on the toast: a refusing kind for which the toast function shows
  // nothing still gives false here.
  if (refusesUse(_subscriptionAccess().kind)) {
    _showSubscriptionAccessToast(view);
    return false;
  }
  return true;
}

void DesktopShellState::_showSubscriptionAccessToast(const ViewHandle& view) {
  const SubscriptionAccessState state = _subscriptionAccess();
  // Two kinds have a message that leads to the packages page; for another kind the function
  // returns without showing anything.
  if (state.kind != SubscriptionAccessKind::quotaExceeded &&
      state.kind != SubscriptionAccessKind::expired)
    return;
  auto shown = view.lock();
  if (!shown)
    return;
  const std::string& language = inputs_.languageCode;
  // Built from the state alone, so the same kind, queued plan and start time give the same id,
  // while a newly queued plan gives a different one.
  const std::string id = "subscription-access-" + std::string(name(state.kind)) + ":" +
                         state.queuedPlanName + ":" + state.queuedPlanStartAt;
  shown->showActionToast(subscriptionAccessMessage(language, state), id, "warning",
                         subscriptionActionLabel(language, state),
                         [this, alive = std::weak_ptr<int>(_connectionLiveness)] {
                           // The button can be pressed long after this function returned, so the
                           // captured `this` is used after the liveness test and not before.
                           if (!alive.expired())
                             _openPackages();
                         });
}

// --- the user record ---

base::Task<UserInfo> DesktopShellState::_refreshCurrentUser() {
  // Runs in a fixed order: fetch the record, save it with the session, put it into memory, enforce
  // what the plan allows, then consider the reminder. A failed fetch or save reaches the caller as
  // an exception, as does an account that moved on, so the returned user is one that was accepted.
  const std::int64_t generation = _authGeneration;
  const std::weak_ptr<int> alive = _connectionLiveness;
  TOVIRAApi* api = inputs_.api;
  auto reading = _withFreshAuthValue<UserInfo>(
      [api](std::string token) { return api->fetchCurrentUser(std::move(token)); });
  UserInfo user = co_await reading;
  // The token is tested along with the generation because it is dereferenced just below, and the
  // session may have lost it during the fetch.
  if (alive.expired() || !_ownsAuthGeneration(generation) || !_auth.accessToken)
    throw base::StateError(kAuthSessionChanged);

  // Token and revision are read after the fetch, not before it. A change during the fetch thus
  // belongs to the baseline, and `unchanged` reports what happens from here on, during the save.
  const std::string token = *_auth.accessToken;
  const std::int64_t revision = _authSessionRevision;
  // The generation alone would miss a session renewed under the same account. If the revision goes
  // from 4 to 5 during the save, the generation still matches, yet this gives false and the
  // fetched record is not applied. It reads members, so `alive` has to be tested before calling
  // it.
  auto unchanged = [this, generation, revision, token] {
    return _ownsAuthGeneration(generation) && _authSessionRevision == revision &&
           _auth.accessToken == token;
  };
  if (inputs_.authStorage) {
    // The save comes before the change in memory, so a save that throws leaves the user in memory
    // as it was. The predicate makes the same three comparisons, tying the write to the session it
    // was made for.
    base::Task<void> saving = inputs_.authStorage->save(
        AuthSession{.accessToken = token, .refreshToken = _auth.refreshToken, .user = user},
        _credentialSaveOwner([this, generation, revision, token] {
          return _authGeneration == generation && _authSessionRevision == revision &&
                 _auth.accessToken == token;
        }));
    co_await saving;
  }
  if (alive.expired() || !unchanged())
    throw base::StateError(kAuthSessionChanged);
  // Clearing the unverified flag here is what lets `_requireSubscriptionAccess` judge by the plan
  // again, now that the service has answered.
  _rebuild([&] {
    _restoredSubscriptionUnverified = false;
    _auth.signedIn = true;
    _auth.user = user;
  });
  // Has to follow the rebuild above: the enforcement checks `_auth.user` as well as its argument,
  // and with the old user still in memory it could return without doing anything.
  base::Task<void> enforcing = _enforceUserEntitlements(user, generation);
  co_await enforcing;
  // The controller may have gone during the enforcement. The user is returned even then, since it
  // is a local copy; the caller tests liveness for itself.
  if (!alive.expired())
    _maybeShowExpiryReminder(user);
  co_return user;
}

// Detached, so the refresh does not wait for the preference to be written.
void DesktopShellState::_maybeShowExpiryReminder(UserInfo user) {
  base::detach(_showExpiryReminder(std::move(user)), "Expiry reminder");
}

// Takes the user by value because it runs detached and can outlive the caller's copy.
base::Task<void> DesktopShellState::_showExpiryReminder(UserInfo user) {
  if (!attached() || !packageExpiresSoon(&user) || packageHasExpired(&user) || !inputs_.prefs)
    co_return;
  // The subscription's own end time comes first and the account's expiry is the fallback. With
  // both blank there is nothing to key the reminder on, and none is shown.
  std::string end = base::trimText(user.subscription.endAt);
  if (end.empty())
    end = base::trimText(user.expiredAt);
  if (end.empty())
    co_return;
  const SubscriptionAccessState alert = user.subscriptionAlertState();
  // One reminder per user, end time and queued plan on this device.
  const std::string key = std::string(kExpiryReminderKey) + ":" + user.id + ":" + end + ":" +
                          alert.queuedPlanName + ":" + alert.queuedPlanStartAt;
  // A key that was not stored yet reads as not shown. A renewed plan has another end time, hence
  // another key, and is reminded anew.
  if (inputs_.prefs->getBool(key).value_or(false) || !_auth.signedIn)
    co_return;
  const std::weak_ptr<int> alive = _connectionLiveness;
  // Marked before the toast is shown. The answer is dropped on purpose, so a write that reports
  // false does not hold the reminder back.
  base::Task<bool> marking = inputs_.prefs->setBool(key, true);
  (void)co_await marking;
  if (alive.expired() || !attached() || !_auth.signedIn)
    co_return;
  auto shown = inputs_.rootView.lock();
  if (!shown)
    co_return;
  const std::string& language = inputs_.languageCode;
  std::string text = t(language, "Expires soon") + " · " + packageExpiryValue(language, &user);
  if (alert.hasQueuedPlan())
    text += " " + queuedSubscriptionNotice(language, alert);
  shown->showActionToast(text, key, "warning", subscriptionActionLabel(language, alert),
                         [this, alive] {
                           if (!alive.expired())
                             _openPackages();
                         });
}

base::Task<void> DesktopShellState::_synchronizeSubscription() {
  if (!attached() || !_auth.signedIn)
    return base::completedTask();
  const std::int64_t generation = _authGeneration;
  // A new account starts its own run even while the old account's still goes on.
  if (_subscriptionSyncGeneration != generation)
    _subscriptionSyncTask.clear();
  // Recorded before the run starts so the next call can compare. Called under generation 7 and
  // then 8, the second call clears the task first; called twice under 7, it keeps it.
  _subscriptionSyncGeneration = generation;
  return _subscriptionSyncTask.run([this, generation] { return _runSubscriptionSync(generation); });
}

base::Task<void> DesktopShellState::_runSubscriptionSync(std::int64_t generation) {
  const std::weak_ptr<int> alive = _connectionLiveness;
  // Every failure ends the sync without a word; a reload still owed is tried by the next one.
  try {
    // Copied before the refresh, which overwrites `_auth.user`; afterwards there would be nothing
    // left to compare with.
    const std::optional<UserInfo> before = _auth.user;
    base::Task<UserInfo> refreshing = _refreshCurrentUser();
    const UserInfo user = co_await refreshing;
    if (alive.expired() || !_ownsAuthGeneration(generation))
      co_return;
    // Marks a reload as owed to this generation. The mark outlives this run, so a reload that
    // failed or was put off is tried by the next sync even if that one finds the plan unchanged.
    if (!before || planListChanged(*before, user) || _nodes.empty())
      _pendingNodeReloadGeneration = generation;
    // Leaves when nothing is owed to this account, and also while another load is running; in that
    // case the mark stays set.
    if (_loadingNodes || _pendingNodeReloadGeneration != generation)
      co_return;
    // `throwOnError` matters here: a failed load must jump past the reset below, or the owed
    // reload would be forgotten.
    base::Task<void> loading = _loadNodes({.throwOnError = true});
    co_await loading;
    // Tested again so that a finished load of the old account does not erase a mark set for the
    // new one.
    if (!alive.expired() && _ownsAuthGeneration(generation))
      _pendingNodeReloadGeneration.reset();
  } catch (...) {
  }
}

// --- entitlements ---

base::Task<void> DesktopShellState::_enforceUserEntitlements(UserInfo user,
                                                             std::int64_t generation) {
  // Works in two stages: first a plan that refuses use altogether, then a plan that no longer
  // allows imported nodes. A blocked user goes through both, because the first stage falls through
  // to the second.
  const std::weak_ptr<int> alive = _connectionLiveness;
  if (refusesUse(user.subscription.kind)) {
    // Handed to the stop and asked again after each wait. If the plan is renewed while the runtime
    // is stopping, the later steps are skipped and the offline access and the node list stay.
    OwnershipTest stillBlocked = [this, alive, generation] {
      return !alive.expired() && _ownsAuthGeneration(generation) && _subscriptionAccessBlocking();
    };
    if (!stillBlocked())
      co_return;
    base::Task<void> stopping = _stopRuntimeForSubscriptionBlock(stillBlocked);
    co_await stopping;
    if (!stillBlocked())
      co_return;
    // The usage not yet delivered stays: it is still owed to the service.
    base::Task<void> clearing = _clearOfflineAccess(false);
    co_await clearing;
    if (!stillBlocked())
      co_return;
    // Keeps the private nodes that a blocked plan may still show and drops the selection, which
    // may point at a node just removed.
    _rebuild([&] {
      _nodes = _privateNodesForBlockedSubscription(_nodes);
      _selectedNodeId.reset();
    });
  }

  // Both the record passed in and the one now in memory must lack the right. If a newer refresh
  // has granted it meanwhile, the older record must not take the nodes away.
  if (alive.expired() || canUseOwnNodes(user) || !_ownsAuthGeneration(generation) ||
      canUseOwnNodes(_auth.user))
    co_return;
  // Comes before the early return below, since an import can be under way while no imported node
  // is stored or listed yet.
  _cancelOwnNodeImport();
  const auto isOwn = [](const NodeInfo& node) { return node.isOwnNode; };
  if (_ownNodeStateUserId.empty() && _ownNodeState.isEmpty() &&
      std::none_of(_nodes.begin(), _nodes.end(), isOwn))
    co_return;
  const std::optional<NodeInfo> selected = _selectedNode();
  // The pending selection counts too: a switch to an imported node may be in progress while the
  // selected one is still an ordinary node.
  const bool ownNodeInUse = (selected && selected->isOwnNode) ||
                            (_pendingSelectedNode && _pendingSelectedNode->isOwnNode);
  // The runtime is stopped just for an imported node in use. A connection through one of the
  // plan's own nodes goes on, and the imported ones merely leave the list.
  if (ownNodeInUse && (_connected || _connectionBusy)) {
    OwnershipTest stillWithout = [this, alive, generation] {
      return !alive.expired() && _ownsAuthGeneration(generation) && !canUseOwnNodes(_auth.user);
    };
    base::Task<void> stopping = _stopRuntimeForSubscriptionBlock(stillWithout);
    co_await stopping;
    if (!stillWithout())
      co_return;
  }
  // The state is emptied before the list is rebuilt, so the two do not disagree about which
  // imported nodes exist.
  _rebuild([&] {
    _ownNodeStateUserId.clear();
    _ownNodeState = OwnNodeImportState{};
  });
  _replaceVisibleOwnNodes(OwnNodeImportState{});
}

void DesktopShellState::_replaceVisibleOwnNodes(const OwnNodeImportState& state) {
  if (!attached())
    return;
  // Other nodes keep their order and the imported ones follow. A list of A, own1, B with a state
  // holding own2 becomes A, B, own2; without the right to use imported nodes it becomes A, B.
  std::vector<NodeInfo> nodes;
  nodes.reserve(_nodes.size() + state.nodes.size());
  std::copy_if(_nodes.begin(), _nodes.end(), std::back_inserter(nodes),
               [](const NodeInfo& node) { return !node.isOwnNode; });
  if (canUseOwnNodes(_auth.user))
    for (NodeInfo& node : ownNodeInfos(state))
      nodes.push_back(std::move(node));
  _rebuild([&] {
    // The selection is resolved against the new list and must come before the next line, which
    // moves that list away.
    _selectedNodeId = _resolveSelectedNodeId(nodes, _selectedNodeId);
    _nodes = std::move(nodes);
    // The next connect fetches and merges the manifest again.
    _manifest.reset();
  });
}

// --- account data ---

base::Task<void> DesktopShellState::_loadAccountData(std::optional<std::string> accessToken,
                                                     bool throwOnError) {
  // No token means no account to ask for, so the three cards are emptied rather than left showing
  // the previous account's data.
  if (!accessToken || accessToken->empty()) {
    _rebuild([&] {
      _wallet.reset();
      _invite.reset();
      _deviceSessions.reset();
    });
    co_return;
  }
  const std::int64_t generation = _authGeneration;
  const std::weak_ptr<int> alive = _connectionLiveness;
  // A local copy lets the request functions capture the client pointer alone and not the
  // controller.
  TOVIRAApi* api = inputs_.api;
  std::exception_ptr firstFailure;
  // Keeps the first failure and hands back `owned`, so each call below both records the result and
  // decides whether to go on. If the wallet and the device sessions fail, both are logged and the
  // wallet's error is the one rethrown.
  auto remember = [&firstFailure](const AccountPartResult& result) {
    if (result.failure && !firstFailure)
      firstFailure = result.failure;
    return result.owned;
  };

  // The three parts run one after another. A failure does not stop the next part, but an account
  // that moved on ends the whole load.
  base::Task<AccountPartResult> wallet = loadAccountPart<WalletInfo>(
      this, alive, generation,
      [api](std::string token) { return api->fetchWallet(std::move(token)); },
      &DesktopShellState::_wallet, "Load wallet failed: ");
  if (!remember(co_await wallet))
    co_return;
  base::Task<AccountPartResult> invite = loadAccountPart<InviteInfo>(
      this, alive, generation,
      [api](std::string token) { return api->fetchInvite(std::move(token)); },
      &DesktopShellState::_invite, "Load invite failed: ");
  if (!remember(co_await invite))
    co_return;
  base::Task<AccountPartResult> devices = loadAccountPart<DeviceSessionsInfo>(
      this, alive, generation,
      [api](std::string token) { return api->fetchDeviceSessions(std::move(token)); },
      &DesktopShellState::_deviceSessions, "Load device sessions failed: ");
  if (!remember(co_await devices))
    co_return;

  // Runs even when a part above failed, which is why the remembered failure is rethrown after it
  // and not before.
  base::Task<void> preparing = _ensurePaymentSession();
  co_await preparing;
  // Needs no liveness test after the wait: both values live in this coroutine and not in the
  // controller.
  if (throwOnError && firstFailure)
    std::rethrow_exception(firstFailure);
}

// The account's share links join these once their area is built.
void DesktopShellState::_loadAccountBoundData(std::string accessToken) {
  // Two independent loads, neither waiting for the other; each gets its own copy of the token.
  base::detach(_loadAccountData(accessToken), "Account data load");
  base::detach(_loadMessages(accessToken), "Messages load");
}

// --- the account page ---

void DesktopShellState::_openAccount(std::string entryPoint) {
  if (!attached())
    return;
  _rebuild([&] { _pageIndex = kAccountPageIndex; });
  _recordGuestLifecycleEvent(GuestLifecycleEventType::loginEntryView,
                             {{"entry_point", std::move(entryPoint)}});
}

base::Task<void> DesktopShellState::_refreshDeviceSessionsCard() {
  TOVIRAApi* api = inputs_.api;
  if (!api)
    return base::completedTask();
  // The liveness pointer is passed on as a weak one, so a refresh under way does not keep the
  // controller's marker alive.
  return refreshAccountCard<DeviceSessionsInfo>(
      this, _connectionLiveness,
      [api](std::string token) { return api->fetchDeviceSessions(std::move(token)); },
      &DesktopShellState::_deviceSessions, "Refresh device sessions failed: ");
}

base::Task<void> DesktopShellState::_refreshInviteCard() {
  TOVIRAApi* api = inputs_.api;
  if (!api)
    return base::completedTask();
  return refreshAccountCard<InviteInfo>(
      this, _connectionLiveness,
      [api](std::string token) { return api->fetchInvite(std::move(token)); },
      &DesktopShellState::_invite, "Refresh invite failed: ");
}

base::Task<void> DesktopShellState::_revokeDeviceSession(ViewHandle view,
                                                         DeviceSessionInfo device) {
  if (!_requireLogin(view, kSignInFirst) || !_auth.accessToken)
    co_return;
  const std::int64_t generation = _authGeneration;
  const std::weak_ptr<int> alive = _connectionLiveness;
  TOVIRAApi* api = inputs_.api;
  std::exception_ptr failure;
  try {
    // Trimmed first, so an id of blanks counts as missing. A device with id "  " and session 42 is
    // revoked by session 42; one with id "abc" is revoked by "abc" and no session id is sent.
    const std::string deviceId = base::trimText(device.deviceId);
    // The session id names the device only when the service gave it no device id.
    const std::optional<std::int64_t> sessionId =
        deviceId.empty() ? std::optional<std::int64_t>(device.id) : std::nullopt;
    base::Task<void> revoking =
        _withFreshAuth([api, deviceId, sessionId](std::string token) -> base::Task<void> {
          return api->revokeDeviceSession(std::move(token), deviceId, sessionId);
        });
    co_await revoking;
    if (alive.expired() || view.expired())
      co_return;
    // Revoking this device ends the session in use, so the whole client signs out. For another
    // device the account data is loaded again, which makes the revoked entry leave the list.
    if (device.isCurrent) {
      base::Task<void> signingOut = _logout();
      co_await signingOut;
    } else {
      base::Task<void> reloading = _loadAccountData(_auth.accessToken);
      co_await reloading;
    }
    if (alive.expired() || view.expired())
      co_return;
    _showToast(view, "Device signed out", "success");
    _addLog("Info", "Device signed out: " + device.privacySafeDisplayName());
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // An account that changed in the meantime gets neither the toast nor the log line about the
  // former account's device.
  if (alive.expired() || view.expired() || !_ownsAuthGeneration(generation))
    co_return;
  _showToast(view, "Device sign out failed", "error");
  _addLog("Error", "Device sign out failed: " + _failureText(failure));
}

void DesktopShellState::_copyInviteCode(const ViewHandle& view, std::string code) {
  if (!_requireLogin(view, kSignInFirst))
    return;
  code = base::trimText(code);
  if (code.empty())
    return;
  inputs_.copyToClipboard(code);
  _showToast(view, "Invite code copied", "success");
  // The log records the action without the code itself.
  _addLog("Info", "Invite code copied");
}

void DesktopShellState::_copyInviteLink(const ViewHandle& view) {
  if (!_requireLogin(view, kSignInFirst))
    return;
  // An invite not loaded yet and one without a link both end as an empty text and share the
  // warning below.
  const std::string link = _invite ? _invite->inviteUrl : std::string();
  if (link.empty()) {
    _showToast(view, "No invite link", "warning");
    return;
  }
  inputs_.copyToClipboard(link);
  _showToast(view, "Invite link copied", "success");
  _addLog("Info", "Invite link copied");
}

base::Task<void> DesktopShellState::_openAccountDeletionInfo() {
  TOVIRALinks* links = inputs_.links;
  return _openLink([links] { return links->openAccountDeletionInfo(); },
                   "Open account deletion info failed: ");
}

base::Task<void> DesktopShellState::_openPrivacyPolicy() {
  TOVIRALinks* links = inputs_.links;
  return _openLink([links] { return links->openPrivacyPolicy(); }, "Open privacy policy failed: ");
}

// `open` is taken by value so that it stays in the coroutine while the opened task runs. A failure
// goes to the log as a warning, without a toast, and is not passed to the caller.
base::Task<void> DesktopShellState::_openLink(std::function<base::Task<void>()> open,
                                              std::string failureLog) {
  const std::weak_ptr<int> alive = _connectionLiveness;
  std::exception_ptr failure;
  try {
    base::Task<void> opening = open();
    co_await opening;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !alive.expired())
    _addLog("Warning", failureLog + _failureText(failure));
}

base::Task<void> DesktopShellState::_openWebsite(ViewHandle view, std::string redirectTo) {
  const std::weak_ptr<int> alive = _connectionLiveness;
  TOVIRAApi* api = inputs_.api;
  TOVIRALinks* links = inputs_.links;
  std::exception_ptr failure;
  try {
    // The ticket opens a signed-in page once; it goes to the browser and nowhere else.
    base::Task<std::string> handingOff =
        _withFreshAuthValue<std::string>([api, redirectTo](std::string token) {
          return api->createBrowserHandoff(std::move(token), redirectTo);
        });
    const std::string ticket = co_await handingOff;
    // With the page closed during the wait, no browser is opened and the ticket is left unused.
    if (alive.expired() || view.expired())
      co_return;
    base::Task<void> opening = links->openBrowserHandoff(ticket);
    co_await opening;
  } catch (...) {
    failure = std::current_exception();
  }
  // Unlike `_openLink`, a failure here is shown to the user, and just while the page that asked is
  // still there.
  if (!failure || alive.expired())
    co_return;
  if (auto shown = view.lock()) {
    const std::string text = t(inputs_.languageCode, "Unable to open TOVIRA website: {error}",
                               {{"error", formatRuntimeError(failure)}});
    shown->showToast(text, text, "error");
  }
}

// Tells the caller about each refusal and failure by throwing `AccountDeletionFailure`. The local
// checks come first, so nothing is sent until the password and the confirmation word have been
// entered.
base::Task<void> DesktopShellState::_deleteAccount(std::string password, std::string confirmation) {
  if (!_auth.signedIn)
    throw AccountDeletionFailure(kCouldNotDelete);
  // The password is not trimmed, unlike the confirmation: blanks may be part of it, and the
  // service decides whether it is right.
  if (password.empty())
    throw AccountDeletionFailure("The current password is incorrect.");
  if (base::trimText(confirmation) != kDeleteConfirmationWord)
    throw AccountDeletionFailure("Type DELETE exactly to confirm deletion.");
  const std::weak_ptr<int> alive = _connectionLiveness;
  TOVIRAApi* api = inputs_.api;
  std::exception_ptr failure;
  try {
    base::Task<void> deleting = _withFreshAuth(
        [api, password = std::move(password)](std::string token) -> base::Task<void> {
          // The password is copied into the call rather than moved, so the function still holds it
          // if it is called again with another token.
          return api->deleteAccount(std::move(token), password);
        });
    co_await deleting;
  } catch (...) {
    failure = std::current_exception();
  }
  // The exception is thrown even when the controller has gone, because it touches nothing of it;
  // the log line does, hence the test around that line alone.
  if (failure) {
    if (!alive.expired())
      _addLog("Warning", "Account deletion failed: " + formatRuntimeError(failure));
    throw AccountDeletionFailure(accountDeletionErrorKeyFor(failure));
  }
  if (alive.expired())
    co_return;
  _addLog("Info", "Account deleted");
  // The account no longer exists: there is no session left to end at the service.
  base::Task<void> signingOut = _logout(false);
  co_await signingOut;
}

} // namespace tovira
