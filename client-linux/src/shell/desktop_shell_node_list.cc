// The node list: the service's nodes (or a guest grant's, or the verified offline copy's)
// followed by the user's imported nodes, with displayed loads and measured latencies carried
// over; the manifest every runtime start uses; and the refreshes the user or a failed node asks
// for.

#include <algorithm>
#include <set>

#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "base/worker.h"
#include "models/json_readers.h"
#include "models/runtime_error.h"
#include "models/tovira_api_error.h"
#include "nodes/node_latency_cache_storage.h"
#include "nodes/node_load_cache_storage.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

// An offline copy may be used only while service address, user and device all agree. A change of
// any one during a wait makes the copy belong to another session.
bool sameScope(const OfflineAccessScope& a, const OfflineAccessScope& b) {
  return a.apiBase == b.apiBase && a.userId == b.userId && a.deviceId == b.deviceId;
}

// A guest's grant keeps the latencies already measured for the same endpoint.
std::vector<NodeInfo> preserveGuestNodeLatencies(const std::vector<NodeInfo>& fresh,
                                                 const std::vector<NodeInfo>& current) {
  std::vector<NodeInfo> out;
  out.reserve(fresh.size());
  for (const auto& node : fresh) {
    // A measurement is carried over only if both entries are available and the server and port
    // have not moved. A node measured at 40 ms on port 443 keeps its 40 while the grant still says
    // 443. If the grant now says 8443, the fresh entry is taken as it came.
    auto same = std::find_if(current.begin(), current.end(),
                             [&](const NodeInfo& other) { return other.id == node.id; });
    if (same != current.end() && same->available && node.available && same->server == node.server &&
        same->port == node.port)
      out.push_back(node.copyWith({.latencyMs = same->latencyMs}));
    else
      out.push_back(node);
  }
  return out;
}

// "2026-01-31 18:05:09.123456" in local time.
std::string localDateTimeText(const base::DateTime& at) {
  std::string text = at.toLocal().toIso8601String();
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text;
}

} // namespace

bool DesktopShellState::_subscriptionAccessBlocking() const {
  // This comes before the user test, so a held grant decides for a signed-out guest even if a user
  // record is still around.
  if (!_auth.signedIn && _guestAuthorization)
    return false;
  return _auth.user && refusesUse(_auth.user->subscriptionAlertState().kind);
}

// Keys the cached loads by service and account. The email is trimmed and lowercased so that one
// account typed in different ways shares one cache. The separator is written even when a side is
// empty, so with neither API nor user the scope is just "|".
std::string DesktopShellState::_nodeLoadCacheScope() const {
  std::string scope = inputs_.api ? inputs_.api->nodeCacheScope() : std::string();
  scope += "|";
  if (_auth.user)
    scope += base::lowerText(base::trimText(_auth.user->email));
  return scope;
}

// Reduces a list to the private nodes that have not expired, all marked unavailable: they stay
// visible, but _selectNode refuses them. A second pass over its own result changes nothing except
// to drop nodes that expired in between, which lets _loadNodes apply it both before and after its
// waits.
std::vector<NodeInfo>
DesktopShellState::_privateNodesForBlockedSubscription(const std::vector<NodeInfo>& nodes) const {
  const base::DateTime now = base::DateTime::now();
  std::vector<NodeInfo> kept;
  for (const auto& node : nodes) {
    if (node.nodeType != "private_node")
      continue;
    const auto expires = base::DateTime::tryParse(node.expiresAt);
    // Only a date that can be read and has passed removes a node; text that gives no date counts
    // as not expired.
    if (!expires || expires->isAfter(now))
      kept.push_back(node.copyWith({.available = false}));
  }
  return kept;
}

bool DesktopShellState::_canCreatePrivateNodes() const {
  return _auth.signedIn && _auth.user && _auth.user->allowCreatePrivateNodes &&
         !refusesUse(_auth.user->subscription.kind);
}

// Answers from memory when the held state already belongs to this user, and otherwise reads the
// store once and records the result under the user's id. The state returned can still hold nodes
// that the plan no longer allows, so callers must ask canUseOwnNodes or hand the user on, as
// _loadNodes and _mergeManifestWithOwnNodes do.
base::Task<OwnNodeImportState> DesktopShellState::_loadOwnNodeStateForCurrentUser() {
  const std::string userId = _auth.user ? base::trimText(_auth.user->id) : std::string();
  if (userId.empty() || !canUseOwnNodes(_auth.user)) {
    // Rebuilds only when the id differs, so repeated calls for the same user do not redraw
    // anything.
    if (_ownNodeStateUserId != userId)
      _rebuild([&] {
        _ownNodeStateUserId = userId;
        _ownNodeState = {};
      });
    co_return _ownNodeState;
  }
  if (_ownNodeStateUserId == userId)
    co_return _ownNodeState;
  // Both counters are taken before the wait. If the sign-in or the imports change while the store
  // is being read, the result is out of date and must not replace the newer state.
  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t importGeneration = _ownNodeImportGeneration;
  std::shared_ptr<OwnNodeStore> store = _ownNodeStoreForUse();
  // Stays empty when the read throws, which value_or below turns into a state without nodes.
  std::optional<OwnNodeImportState> stored;
  // The keyring's answer can come after the controller is gone: then it touches nothing of it.
  std::weak_ptr<int> alive = _connectionLiveness;
  try {
    auto loading = _ownNodeImportCoordinator.load(store, userId);
    stored = co_await loading;
  } catch (...) {
    if (alive.expired())
      co_return OwnNodeImportState{};
    _addLog("Warning",
            "Load imported nodes failed: " + base::describeException(std::current_exception()));
  }
  if (alive.expired())
    co_return stored.value_or(OwnNodeImportState{});
  const std::string nowId = _auth.user ? base::trimText(_auth.user->id) : std::string();
  if (authGeneration == _authGeneration && importGeneration == _ownNodeImportGeneration &&
      nowId == userId)
    _rebuild([&] {
      _ownNodeStateUserId = userId;
      _ownNodeState = stored.value_or(OwnNodeImportState{});
    });
  // Returns the state now held and not the one just read, so a caller whose read was overtaken
  // does not get the earlier user's nodes.
  co_return _ownNodeState;
}

// Takes the list from the guest grant if there is one, and otherwise from the service, which needs
// an access token. When the service fails, an authorization error is handled on its own, a passing
// one may be covered by the offline copy, and only then is the failure logged and the list kept or
// cleared as the options say.
base::Task<void> DesktopShellState::_loadNodes(LoadNodesOptions options) {
  // The first list has arrived, one way or another, whenever a load ends: a load dropped for a
  // changed sign-in must not leave the pages waiting for a list that never comes.
  // A load whose waits end after the controller is gone touches nothing of it.
  std::weak_ptr<int> alive = _connectionLiveness;
  // The destructor runs on every way out, by return or by exception. It tests liveness before it
  // touches self, and the flag before it rebuilds, so paths that already lowered the flag cause no
  // second redraw.
  struct LoadingEnds {
    DesktopShellState* self;
    std::weak_ptr<int> alive;
    ~LoadingEnds() {
      if (!alive.expired() && self->_loadingNodes)
        self->_rebuild([this] { self->_loadingNodes = false; });
    }
  } loadingEnds{this, alive};

  if (!_auth.signedIn && _guestAuthorization) {
    _rebuild([&] {
      auto nodes = preserveGuestNodeLatencies(_guestAuthorization->nodes, _nodes);
      // The selection is resolved while the local list is still whole; the next line moves it
      // away.
      _selectedNodeId = _resolveSelectedNodeId(nodes, _selectedNodeId);
      _nodes = std::move(nodes);
      _manifest = _guestAuthorization->manifest;
      _loadingNodes = false;
    });
    co_return;
  }
  if (!_auth.accessToken || _auth.accessToken->empty()) {
    _rebuild([&] {
      if (!options.preserveExistingOnError)
        _nodes.clear();
      _loadingNodes = false;
    });
    if (options.throwOnError)
      throw base::StateError("authentication required");
    co_return;
  }

  const std::int64_t generation = _authGeneration;
  const OfflineAccessScope scope = _offlineScope();
  // Liveness has to be tested first: _ownsAuthGeneration reads the controller, which may be gone
  // after a wait.
  auto owns = [this, &alive, generation] {
    return !alive.expired() && _ownsAuthGeneration(generation);
  };
  // A catch handler cannot contain co_await, so the exception is kept here and the recovery steps
  // that wait run after the try block.
  std::exception_ptr failure;
  try {
    if (!inputs_.api)
      throw base::StateError("no service API");
    TOVIRAApi* api = inputs_.api;
    auto fetching = _withFreshAuthValue<std::vector<NodeInfo>>(
        [api](std::string token) { return api->fetchNodes(std::move(token)); });
    std::vector<NodeInfo> fetched = co_await fetching;
    if (!owns())
      co_return;

    auto ownLoading = _loadOwnNodeStateForCurrentUser();
    const OwnNodeImportState own = co_await ownLoading;
    // Every wait of a load may be overtaken by a sign-out or an account switch: the list of the
    // old sign-in must never reach the new one.
    if (!owns())
      co_return;
    std::vector<NodeInfo> candidates;
    // A restored subscription that has not been confirmed is treated like a blocked one, so
    // neither service nodes nor imported nodes are offered yet.
    if (_subscriptionAccessBlocking() || _restoredSubscriptionUnverified) {
      candidates = _privateNodesForBlockedSubscription(fetched);
    } else {
      candidates = std::move(fetched);
      // Imported nodes go after the service's own, and only when the plan allows them, whatever
      // the loaded state holds.
      if (canUseOwnNodes(_auth.user))
        for (auto& node : ownNodeInfos(own))
          candidates.push_back(std::move(node));
    }

    const base::DateTime now = base::DateTime::now();
    std::vector<NodeInfo> loaded;
    if (inputs_.prefs) {
      // A failing load cache must not cost the user the list: the same candidates are then
      // processed without being stored.
      try {
        auto applying =
            NodeLoadCacheStorage::apply(*inputs_.prefs, candidates, now, _nodeLoadCacheScope());
        loaded = co_await applying;
      } catch (...) {
        if (alive.expired())
          co_return;
        _addLog("Warning",
                "Node load cache failed: " + formatRuntimeError(std::current_exception()));
        loaded = NodeLoadCacheStorage::applyWithoutPersistence(candidates, now);
      }
      if (alive.expired())
        co_return;
      const auto cached = NodeLatencyCacheStorage::load(*inputs_.prefs, _latencyCacheScope());
      // The latencies come from both the stored cache and the list still on show, so this has to
      // run before _nodes is replaced.
      loaded = applyCachedNodeLatencies(loaded, cached, _nodes);
    } else {
      loaded = NodeLoadCacheStorage::applyWithoutPersistence(candidates, now);
    }
    if (!owns())
      co_return;

    // The list as it will be shown: a subscription that turned blocking during the waits above
    // reduces it now, and the selection is resolved against exactly this list, so it never
    // names a node the list does not hold as available.
    if (_subscriptionAccessBlocking() || _restoredSubscriptionUnverified)
      loaded = _privateNodesForBlockedSubscription(loaded);
    const auto storedMatch = _resolveStoredNodeId(loaded, _selectedNodeId);
    // A match for the stored choice wins; the general resolution only fills in when there is none.
    // The two are kept apart because the next step needs to know which one gave the answer.
    const auto selected =
        storedMatch ? storedMatch : _resolveSelectedNodeId(loaded, _selectedNodeId);
    const bool anyAvailable = std::any_of(loaded.begin(), loaded.end(),
                                          [](const NodeInfo& node) { return node.available; });
    // True only when the selection is a stopgap: no stored choice matched, no available node has a
    // measurement to rank by, and yet some node is available. With three available but unmeasured
    // nodes and no match it is true; one measured latency among them, or a matching stored choice,
    // makes it false.
    const bool automaticChoice =
        !storedMatch && !fastestMeasuredAvailableNode(loaded) && anyAvailable;
    // Recent uses of nodes that the new list lacks are dropped, so the history cannot point at a
    // node that is not there.
    std::set<std::string> listed;
    for (const auto& node : loaded)
      listed.insert(node.id);
    std::vector<RecentNodeUsage> recent;
    for (const auto& usage : _recentNodeUsages)
      if (listed.contains(usage.nodeId))
        recent.push_back(usage);
    recent = _normalizeRecentNodeUsages(std::move(recent));
    const bool recentChanged = recent.size() != _recentNodeUsages.size();

    _rebuild([&] {
      _nodes = std::move(loaded);
      _selectedNodeId = selected;
      _automaticNodeChoicePending = automaticChoice;
      _recentNodeUsages = recent;
      // The held manifest may not fit the new list. Clearing it makes the next user of it, such as
      // _applyNodeSelectionSteps, fetch a fresh one.
      _manifest.reset();
      _loadingNodes = false;
    });
    if (!owns())
      co_return;

    // A stopgap selection is not written to the preferences, where it would look like a choice the
    // user had made.
    const bool writeSelection = selected && !automaticChoice;
    if ((writeSelection || recentChanged) && inputs_.prefs) {
      if (writeSelection) {
        auto written = inputs_.prefs->setString(kSelectedNodeKey, *selected);
        co_await written;
      }
      // Ownership is tested again because the write above was a wait: the history of an old
      // sign-in must not be stored once a new one has begun.
      if (recentChanged && owns()) {
        auto written = _persistRecentNodeUsages(recent, *inputs_.prefs);
        co_await written;
      }
    }
    if (!owns())
      co_return;
    _maybeRetestRecommendedNodesOnStartup();
    if (options.scheduleAutoConnect)
      _maybeScheduleAutoConnect();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;

  // The offline copy is for a service that cannot be reached, not for one that refuses the
  // account, so this case ends here without trying the copy.
  if (isOfflineAuthorizationError(failure)) {
    auto handled = _handleOfflineAuthorizationFailure(failure, scope, generation);
    co_await handled;
    if (options.throwOnError)
      std::rethrow_exception(failure);
    co_return;
  }
  auto falling = _fallbackToOfflineManifest(failure, scope, generation);
  const std::optional<ClientManifest> offline = co_await falling;
  if (alive.expired())
    co_return;
  // The fallback has already put the manifest and nodes into the state and ended the loading. The
  // load counts as successful, so throwOnError does not apply.
  if (offline) {
    if (options.scheduleAutoConnect)
      _maybeScheduleAutoConnect();
    co_return;
  }
  if (!owns())
    co_return;
  _rebuild([&] {
    // When the existing list is to be preserved, only the loading flag changes. Otherwise the list
    // is emptied, or cut to its private nodes if the subscription blocks, and the selection is
    // dropped since it may name a node that has gone.
    if (!options.preserveExistingOnError) {
      if (_subscriptionAccessBlocking())
        _nodes = _privateNodesForBlockedSubscription(_nodes);
      else
        _nodes.clear();
      _selectedNodeId.reset();
    }
    _loadingNodes = false;
  });
  _addLog("Error", "Load nodes failed: " + base::describeException(failure));
  if (options.throwOnError)
    std::rethrow_exception(failure);
}

// The flag _refreshingNodes keeps refreshes from overlapping, and
// _maybeRefreshNodesAfterNodeFailure honours it too. It is raised before the first wait, so a
// second request arriving during that wait returns at once.
base::Task<void> DesktopShellState::_refreshNodes() {
  if (!attached() || _refreshingNodes)
    co_return;
  _rebuild([&] { _refreshingNodes = true; });
  if (!_auth.signedIn && _guestAuthorization) {
    // A guest's list is the grant's: refreshing it renews the grant.
    std::exception_ptr failure;
    try {
      auto renewing = _refreshGuestAuthorization(_authGeneration);
      co_await renewing;
    } catch (...) {
      failure = std::current_exception();
    }
    _rebuild([&] { _refreshingNodes = false; });
    if (failure)
      std::rethrow_exception(failure);
    co_return;
  }

  // The user is refreshed before the nodes because _loadNodes reads the subscription from the user
  // record to decide which nodes may be listed. A failure here therefore ends the refresh without
  // loading a list.
  std::exception_ptr failure;
  try {
    auto refreshing = _refreshCurrentUser();
    co_await refreshing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!attached())
      co_return;
    _showStateToast("Subscription sync failed", "error");
    _addLog("Error", "Subscription sync failed: " + base::describeException(failure));
    _rebuild([&] { _refreshingNodes = false; });
    co_return;
  }
  try {
    // The list on show survives a failed refresh, and the failure is thrown so that the right
    // toast can be chosen here.
    auto loading = _loadNodes({.preserveExistingOnError = true, .throwOnError = true});
    co_await loading;
    _showStateToast("Nodes refreshed", "success");
  } catch (...) {
    if (!attached())
      co_return;
    _showStateToast("Node refresh failed", "error");
  }
  _rebuild([&] { _refreshingNodes = false; });
}

// Starts a background refresh when a node, and not something else, seems to be at fault. A stale
// selection skips the connectivity test, as the list is then known to be out of date.
void DesktopShellState::_maybeRefreshNodesAfterNodeFailure(std::exception_ptr failure,
                                                           bool staleNodeSelection) {
  if (!attached())
    return;
  if (!staleNodeSelection && !isNodeConnectivityFailure(failure))
    return;
  if (!_auth.signedIn || !_auth.accessToken || _auth.accessToken->empty())
    return;
  if (_subscriptionAccessBlocking() || _refreshingNodes)
    return;
  // The backoff is asked last, so a call turned away by an earlier test does not use up a ticket.
  const auto ticket = _nodeFailureRefreshBackoff.tryBegin();
  if (!ticket)
    return;
  // The caller is not a coroutine and does not wait, so the task is detached and runs on its own.
  base::detach(_refreshNodesAfterNodeFailure(*ticket), "node refresh after node failure");
}

// Runs unasked, so it reports to the log and shows no toast of its own. Both steps catch their
// failures, which brings control to the end, where the ticket is completed and the flag lowered.
base::Task<void> DesktopShellState::_refreshNodesAfterNodeFailure(std::int64_t ticket) {
  _addLog("Info", "Node failed; refreshing subscription and node list");
  _rebuild([&] { _refreshingNodes = true; });
  bool userRefreshed = false;
  try {
    auto refreshing = _refreshCurrentUser();
    co_await refreshing;
    userRefreshed = true;
  } catch (...) {
    _addLog("Warning", "Automatic subscription refresh after node failure failed: " +
                           formatRuntimeError(std::current_exception()));
  }
  if (userRefreshed) {
    try {
      // Connecting is left out here, so that a refresh caused by a failed node does not itself set
      // off another connection attempt.
      auto loading = _loadNodes(
          {.preserveExistingOnError = true, .scheduleAutoConnect = false, .throwOnError = true});
      co_await loading;
    } catch (...) {
      _addLog("Warning", "Automatic node list refresh after node failure failed: " +
                             formatRuntimeError(std::current_exception()));
    }
  }
  _nodeFailureRefreshBackoff.complete(ticket);
  _rebuild([&] { _refreshingNodes = false; });
}

// Gives a guest the grant's manifest, and otherwise the service's with imported nodes merged in,
// or the offline copy when the service fails in passing. If none of these is to be had, the
// original failure is thrown, so a caller gets either a manifest or the reason.
base::Task<ClientManifest> DesktopShellState::_fetchManifestWithOfflineFallback() {
  if (!_auth.signedIn && _guestAuthorization)
    co_return _guestAuthorization->manifest;
  const OfflineAccessScope scope = _offlineScope();
  const std::int64_t generation = _authGeneration;
  // Same window, same sign-in, same offline data: only then may a result or a fallback of
  // this fetch reach the state.
  auto ownsSession = [this, scope, generation] {
    return _ownsAuthGeneration(generation) && sameScope(_offlineScope(), scope);
  };
  std::exception_ptr failure;
  try {
    if (!inputs_.api)
      throw base::StateError("no service API");
    TOVIRAApi* api = inputs_.api;
    auto fetching = _withFreshAuthValue<ClientManifest>(
        [api](std::string token) { return api->fetchManifest(std::move(token)); });
    ClientManifest manifest = co_await fetching;
    // Thrown and not returned, because the caller must get no manifest of an old session. The same
    // test after the catch then rethrows it without trying the offline copy.
    if (!ownsSession())
      throw base::StateError("authentication session changed");
    // A manifest whose subscription refuses use is returned before the save, so it does not
    // replace the last usable offline copy, and no imported nodes are merged into it.
    if (refusesUse(manifest.subscription.kind)) {
      _manifest = manifest;
      co_return manifest;
    }
    if (_subscriptionAccessBlocking())
      throw TOVIRAApiError("SUBSCRIPTION_BLOCKED", "Subscription access is blocked", "", 403);
    // The raw manifest is saved before the merge, so the offline copy holds only what the service
    // sent. Imported nodes are merged in again whenever the copy is used.
    auto saving = _saveOfflineManifest(manifest.rawJson, scope);
    co_await saving;
    auto merging = _mergeManifestWithOwnNodes(std::move(manifest));
    ClientManifest merged = co_await merging;
    // Saving and merging were both waits, so the session is checked again before the result
    // reaches the state.
    if (!ownsSession())
      throw base::StateError("authentication session changed");
    _manifest = merged;
    co_return merged;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!ownsSession())
    std::rethrow_exception(failure);
  if (isOfflineAuthorizationError(failure)) {
    auto handled = _handleOfflineAuthorizationFailure(failure, scope, generation);
    co_await handled;
    std::rethrow_exception(failure);
  }
  auto falling = _fallbackToOfflineManifest(failure, scope, generation);
  std::optional<ClientManifest> offline = co_await falling;
  if (!offline)
    std::rethrow_exception(failure);
  // The saved copy was stored without imported nodes, so they are added here as they are for a
  // fetched manifest.
  auto merging = _mergeManifestWithOwnNodes(std::move(*offline));
  ClientManifest merged = co_await merging;
  co_return merged;
}

base::Task<ClientManifest> DesktopShellState::_mergeManifestWithOwnNodes(ClientManifest manifest) {
  std::weak_ptr<int> alive = _connectionLiveness;
  auto loading = _loadOwnNodeStateForCurrentUser();
  const OwnNodeImportState own = co_await loading;
  // The user record below belongs to the controller, so once that is gone there is nothing left to
  // merge with.
  if (alive.expired())
    throw base::StateError("the window's controller is gone");
  co_return mergeOwnNodesIntoManifest(std::move(manifest), own, _auth.user);
}

// Skips the save without an error when there is no store, no valid scope, no signed-in user, or
// when the manifest is not an object with content.
base::Task<void> DesktopShellState::_saveOfflineManifest(base::SharedJson shared,
                                                         OfflineAccessScope scope) {
  OfflineManifestCacheStore* store = _offlineManifestCache();
  if (!store || !scope.isValid() || !_auth.signedIn || !_auth.user || !shared->is_object() ||
      shared->empty())
    co_return;
  // This reference is read only before the wait below; a sign-out during the save could end the
  // record it points to.
  const UserInfo& user = *_auth.user;
  const base::Json& raw = *shared;
  OfflineManifestSave save;
  // The keys are tried in this order and the first with a value wins: with configVersion "7" and
  // version "3" the copy is saved as "7".
  save.configVersion = detail::_firstNonEmpty(
      {&detail::valueAt(raw, "manifestVersion"), &detail::valueAt(raw, "manifest_version"),
       &detail::valueAt(raw, "configVersion"), &detail::valueAt(raw, "config_version"),
       &detail::valueAt(raw, "version")});
  save.manifest = shared;
  save.planLevel = user.planLevel;
  save.planName = user.planName;
  save.scope = scope;
  // The subscription's own end date is preferred, and one that is blank or only spaces gives way
  // to the account's expiry date.
  save.subscriptionExpiresAt =
      base::trimText(user.subscription.endAt).empty() ? user.expiredAt : user.subscription.endAt;
  auto saving = store->save(std::move(save));
  co_await saving;
}

// On success the copy is already applied to the state when it is returned. An empty result means
// that nothing was changed and the caller should go on with its own failure.
base::Task<std::optional<ClientManifest>>
DesktopShellState::_fallbackToOfflineManifest(std::exception_ptr failure, OfflineAccessScope scope,
                                              std::int64_t authGeneration) {
  OfflineManifestCacheStore* store = _offlineManifestCache();
  if (!store || !isOfflineTransientError(failure) || !_ownsAuthGeneration(authGeneration))
    co_return std::nullopt;
  std::optional<OfflineManifestCacheRecord> record;
  try {
    auto loading = store->load(scope);
    record = co_await loading;
  } catch (...) {
    // A keyring that cannot be read offers no copy; the load's own failure is reported.
    co_return std::nullopt;
  }
  // The copy belongs to the sign-in that asked for it; a newer one never sees it.
  if (!record || !_ownsAuthGeneration(authGeneration) || !sameScope(_offlineScope(), scope))
    co_return std::nullopt;
  // Taken now because the record is moved into the reader on the next line, while the log entry
  // below still needs the date.
  const base::DateTime expiresAt = record->offlineExpiresAt;
  auto reading = _readOfflineManifest(std::move(*record));
  OfflineManifestRead read = co_await reading;
  if (!_ownsAuthGeneration(authGeneration) || !sameScope(_offlineScope(), scope))
    co_return std::nullopt;
  // A copy, since the next line moves the original into the state and the caller needs a manifest
  // as well.
  ClientManifest manifest = read.manifest;
  _applyOfflineManifest(std::move(read));
  _addLog("Warning", "Control service unavailable; using verified offline configuration until " +
                         localDateTimeText(expiresAt));
  co_return manifest;
}

base::Task<DesktopShellState::OfflineManifestRead>
DesktopShellState::_readOfflineManifest(OfflineManifestCacheRecord record) {
  // The record shares its manifest object, which nothing changes: the worker may read it.
  std::function<OfflineManifestRead()> reading = [record = std::move(record)] {
    OfflineManifestRead read{record.manifest(), {}};
    read.nodes = offlineNodesFromManifest(read.manifest);
    return read;
  };
  co_return co_await base::runOnWorker<OfflineManifestRead>(std::move(reading));
}

void DesktopShellState::_applyOfflineManifest(OfflineManifestRead read) {
  ClientManifest manifest = std::move(read.manifest);
  std::vector<NodeInfo> nodes = std::move(read.nodes);
  _manifest = std::move(manifest);
  _rebuild([&] {
    // A copy without nodes still supplies the manifest but leaves the current list and selection
    // alone.
    if (!nodes.empty()) {
      _selectedNodeId = _resolveSelectedNodeId(nodes, _selectedNodeId);
      _nodes = std::move(nodes);
    }
    _loadingNodes = false;
  });
}

// Shows the saved copy without waiting for the service to fail first. Unlike
// _fallbackToOfflineManifest it logs nothing, and any obstacle just leaves the state as it is.
base::Task<void> DesktopShellState::_restoreOfflineManifest() {
  const OfflineAccessScope scope = _offlineScope();
  OfflineManifestCacheStore* store = _offlineManifestCache();
  if (!store || !scope.isValid())
    co_return;
  const std::int64_t generation = _authGeneration;
  std::optional<OfflineManifestCacheRecord> record;
  try {
    auto loading = store->load(scope);
    record = co_await loading;
  } catch (...) {
    // Without a readable keyring the list simply waits for the service.
    co_return;
  }
  if (!record || !attached() || generation != _authGeneration || !sameScope(_offlineScope(), scope))
    co_return;
  auto reading = _readOfflineManifest(std::move(*record));
  OfflineManifestRead read = co_await reading;
  // Reading on the worker was another wait, so the window, sign-in and scope are all tested a
  // second time.
  if (attached() && generation == _authGeneration && sameScope(_offlineScope(), scope))
    _applyOfflineManifest(std::move(read));
}

bool DesktopShellState::_guestGrantHeld() const {
  return _guestAuthorization.has_value();
}

void DesktopShellState::_dropGuestGrant() {
  _guestAuthorization.reset();
  // The flag belongs to the grant, so the next grant starts with it clear.
  _guestNodeLatencyRefreshStarted = false;
}

void DesktopShellState::_resetNodeFailureRefreshBackoff() {
  _nodeFailureRefreshBackoff.reset();
}

} // namespace tovira
