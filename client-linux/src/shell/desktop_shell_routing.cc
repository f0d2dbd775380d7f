// The signed-in account's domain routing rules: the controller's copy follows the service (a
// forced fetch at every activation, then a revision check every 5 minutes), a per-account copy in
// the preferences stands in until the service answers, and an accepted snapshot reaches the
// running core. Also the one step that reconfigures the running core with a routing snapshot,
// which mode, LAN-sharing and rule changes use as well.
//
// Exactly one account owns routing at a time. Every activation moves `_routingGeneration`; a
// task whose generation or account moved on during a wait stops quietly and leaves state,
// cache, core and log as they are.

#include "api/tovira_api.h"
#include "base/errors.h"
#include "models/runtime_error.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

bool reachesRunningCore(ProxyMode mode) {
  return mode == ProxyMode::rule || mode == ProxyMode::tunnel;
}

} // namespace

std::string DesktopShellState::_routingEmail() const {
  return RoutingRulesCache::normalizeEmail(_auth.user ? _auth.user->email : std::string());
}

bool DesktopShellState::_isCurrentRoutingAccount(const std::string& email) const {
  return _auth.signedIn && _routingEmail() == email;
}

bool DesktopShellState::_ownsRouting(const std::string& email, std::int64_t generation) const {
  return generation == _routingGeneration && _isCurrentRoutingAccount(email);
}

bool DesktopShellState::_ownsGuestRouting(std::int64_t authGeneration,
                                          std::int64_t routingGeneration) const {
  return attached() && authGeneration == _authGeneration &&
         routingGeneration == _routingGeneration && !_auth.signedIn && _guestGrantHeld();
}

RoutingRulesCache* DesktopShellState::_routingRulesCache() {
  return inputs_.routingRules;
}

bool DesktopShellState::_routingCacheHoldsActive() const {
  return inputs_.routingRules && inputs_.routingRules->active();
}

void DesktopShellState::_clearRoutingOwnership() {
  ++_routingGeneration;
  _routingSyncTimer.cancel();
  if (inputs_.routingRules)
    inputs_.routingRules->clearActive();
  _routingActivation.reset();
  _routingActivationEmail.reset();
  _routingSync.reset();
  _routingSyncEmail.reset();
  // Never shown, so outside the caller's rebuild: with the ownership goes the last snapshot the
  // owner had accepted.
  _appliedRoutingSnapshot = AccountRoutingSnapshot{};
}

// --- activation ---

void DesktopShellState::_activateRouting(std::string email) {
  const std::string normalized = RoutingRulesCache::normalizeEmail(email);
  const std::int64_t generation = ++_routingGeneration;
  base::Task<void> activation = _runRoutingActivation(normalized, generation);
  base::detach(activation, "Routing activation");
  _routingActivation = std::move(activation);
  _routingActivationEmail = normalized;
}

base::Task<void> DesktopShellState::_runRoutingActivation(std::string email,
                                                          std::int64_t generation) {
  _routingSyncTimer.cancel();
  RoutingRulesCache* cache = _routingRulesCache();
  if (cache)
    cache->clearActive();
  _rebuild([&] {
    _routingSnapshot = AccountRoutingSnapshot{};
    _accountRoutingSnapshot = AccountRoutingSnapshot{};
    _appliedRoutingSnapshot = AccountRoutingSnapshot{};
    _routingStatus = "syncing";
  });
  std::optional<AccountRoutingSnapshot> cached;
  if (cache) {
    base::Task<std::optional<AccountRoutingSnapshot>> loading = cache->load(email);
    cached = co_await loading;
  }
  if (!attached() || generation != _routingGeneration || !_isCurrentRoutingAccount(email))
    co_return;
  // The account's last known rules are shown and used by a connection that starts before the
  // service answers; the core already running keeps what it has until then.
  if (cached) {
    _rebuild([&] {
      _routingSnapshot = *cached;
      _accountRoutingSnapshot = *cached;
      _appliedRoutingSnapshot = *cached;
      _routingStatus = "stale-cache";
    });
  }
  base::Task<void> syncing = _syncRouting(true);
  co_await syncing;
  // Teardown has cancelled every timer; none may start after it.
  if (!attached() || generation != _routingGeneration || !_isCurrentRoutingAccount(email))
    co_return;
  _routingSyncTimer.start(
      kRoutingSyncMs, [this] { base::detach(_syncRouting(), "Routing sync"); }, clock_);
}

base::Task<void> DesktopShellState::_awaitRoutingActivation() {
  const std::string email = _routingEmail();
  if (email.empty())
    co_return;
  if (!_routingActivation || _routingActivationEmail != email)
    _activateRouting(email);
  // The record may have been dropped meanwhile (a sign-out); then there is nothing to wait for.
  if (!_routingActivation)
    co_return;
  base::Task<void> activation = *_routingActivation;
  co_await activation;
}

// --- sync ---

base::Task<void> DesktopShellState::_syncRouting(bool forceFull) {
  const std::string email = _routingEmail();
  if (_routingSync && _routingSyncEmail == email)
    return *_routingSync;
  if (!_auth.signedIn || !_auth.user)
    return base::completedTask();
  const std::int64_t ticket = ++_routingSyncTicket;
  base::Task<void> sync = _runRoutingSync(email, forceFull, _routingGeneration, ticket);
  // A sync that ended at once has already given up the record it never held.
  if (!sync.done()) {
    _routingSync = sync;
    _routingSyncEmail = email;
  }
  return sync;
}

base::Task<void> DesktopShellState::_runRoutingSync(std::string email, bool forceFull,
                                                    std::int64_t generation, std::int64_t ticket) {
  // Whatever way the sync ends, a shared record that is still its own is released.
  struct ReleasesRecord {
    DesktopShellState* self;
    std::int64_t ticket;
    ~ReleasesRecord() {
      if (self->_routingSyncTicket != ticket)
        return;
      self->_routingSync.reset();
      self->_routingSyncEmail.reset();
    }
  } releases{this, ticket};
  auto owner = [this, email, generation] { return _ownsRouting(email, generation); };

  _rebuild([&] { _routingStatus = "syncing"; });
  std::exception_ptr failure;
  try {
    if (!inputs_.api)
      throw base::StateError("no service API");
    TOVIRAApi* api = inputs_.api;
    bool fetch = true;
    if (!forceFull) {
      const std::int64_t known = _routingSnapshot.revision;
      auto checking = _withFreshAuthValue<RoutingRevisionInfo>([api, known](std::string token) {
        return api->fetchRoutingRulesRevision(std::move(token), known);
      });
      const RoutingRevisionInfo revision = co_await checking;
      if (!owner())
        co_return;
      // A reply that names another revision than the one in effect fetches even when the
      // service says nothing changed: the rules in effect may be an older fallback.
      fetch = revision.changed || revision.revision != _routingSnapshot.revision;
    }
    if (fetch) {
      auto fetching = _withFreshAuthValue<AccountRoutingSnapshot>(
          [api](std::string token) { return api->fetchRoutingRules(std::move(token)); });
      AccountRoutingSnapshot snapshot = co_await fetching;
      if (!owner())
        co_return;
      base::Task<bool> replacing = _replaceRoutingSnapshot(std::move(snapshot), email, generation);
      const bool accepted = co_await replacing;
      if (!accepted)
        co_return;
    }
    if (attached() && owner())
      _rebuild([&] { _routingStatus = "synced"; });
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!attached() || !owner())
    co_return;
  _rebuild([&] { _routingStatus = _routingCacheHoldsActive() ? "stale-cache" : "offline-cache"; });
  _addLog("Warning", "Routing rules sync failed: " + formatRuntimeError(failure));
}

// --- accepting a snapshot ---

base::Task<bool> DesktopShellState::_replaceRoutingSnapshot(AccountRoutingSnapshot snapshot,
                                                            std::string email,
                                                            std::int64_t generation) {
  OwnershipTest owner = [this, email, generation] { return _ownsRouting(email, generation); };
  if (!owner())
    co_return false;
  // An answer older than the newest accepted one (a reply overtaken by a rule change) is
  // ignored; the same revision is accepted again.
  if (snapshot.revision < _accountRoutingSnapshot.revision)
    co_return false;
  _accountRoutingSnapshot = snapshot;
  const AccountRoutingSnapshot previous = _appliedRoutingSnapshot;
  RoutingRulesCache* cache = _routingRulesCache();

  if (_connected && reachesRunningCore(_proxyMode)) {
    std::exception_ptr failure;
    try {
      base::Task<void> applying = _applyRoutingToRuntime(snapshot, {.isCurrent = owner});
      co_await applying;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!owner())
        co_return false;
      if (isRoutingRuntimeUnhealthy(failure)) {
        base::Task<void> handling = _handleRoutingRuntimeUnhealthy(failure);
        co_await handling;
      }
      // The core still runs the previous rules: the copy kept for the next start says so too,
      // and the next revision check finds the newer rules again.
      if (cache) {
        base::Task<void> saving = cache->save(email, previous, owner);
        co_await saving;
      }
      if (attached() && owner()) {
        _rebuild([&] {
          _routingSnapshot = previous;
          _routingStatus = "saved-local-apply-failed";
        });
        _addLog("Error", "Routing rules saved but local apply failed: " + _failureText(failure));
      }
      co_return false;
    }
  }
  if (!owner())
    co_return false;
  if (cache) {
    base::Task<void> saving = cache->save(email, snapshot, owner);
    co_await saving;
  }
  if (!attached() || !owner())
    co_return false;
  _rebuild([&] {
    _routingSnapshot = snapshot;
    _appliedRoutingSnapshot = snapshot;
    _routingStatus = "synced";
  });
  co_return true;
}

// --- reconfiguring the running core ---

base::Task<void> DesktopShellState::_applyRoutingToRuntime(AccountRoutingSnapshot snapshot,
                                                           RoutingApplyOptions options) {
  const std::optional<NodeInfo> node = _selectedNode();
  if (!node)
    co_return;
  base::Task<ClientManifest> fetching = _fetchManifestWithOfflineFallback();
  ClientManifest manifest = co_await fetching;
  if (options.isCurrent && !options.isCurrent())
    co_return;
  _manifest = manifest;

  const ProxyMode mode = options.mode.value_or(_proxyMode);
  const std::optional<ManifestNode> entry = _manifestNodeForNode(*node, manifest);
  if (!entry)
    throw base::StateError("Selected node is missing from manifest");
  if (!inputs_.runtime)
    throw base::StateError("TOVIRAService is not running");
  RuntimeStartOptions start{
      .isAdministrator = _runningAsAdministrator,
      .lanSharing = options.lanSharing.value_or(_settings.lanSharing),
      .manifest = manifest,
      .mixedPort = static_cast<int>(_settings.mixedPort),
      .mode = mode,
      // The core knows the node by its manifest name.
      .node = node->copyWith({.name = entry->name}),
      .rules = snapshot.withApplicationRules(_applicationRoutingRules),
      .scene = _effectiveProtocolSceneForNode(*entry, _protocolScene),
      .tunEnabled = _settings.tunEnabled || mode == ProxyMode::tunnel,
  };
  base::Task<void> applying = inputs_.runtime->applyRoutingSnapshot(std::move(start));
  co_await applying;
  _runtimeManifest = manifest;
}

} // namespace tovira
