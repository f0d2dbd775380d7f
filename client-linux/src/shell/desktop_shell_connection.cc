// Connecting to the selected node and disconnecting: the one toggle behind the power control,
// the tray and automatic reconnects, the chain every connection mutation runs on, the desktop's
// system proxy, the runtime stop and the connection clock.
//
// A request captures the connection attempt id and the auth generation before its first wait
// and checks both after every wait; a request that lost them stops without a word, and when it
// had already started the core, it takes the core and the system proxy back down first.

#include <cstdio>

#include "base/errors.h"
#include "base/text.h"
#include "desktop/system_settings_service.h"
#include "models/runtime_error.h"
#include "nodes/import/own_node_import_coordinator.h"
#include "runtime/external_vpn_detector.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"

namespace tovira {

namespace {

constexpr const char* kNoAvailableNodes = "No available nodes";
constexpr const char* kNodeUnavailable = "Node is unavailable";
constexpr const char* kOwnNodesNotAllowed = "Your current plan does not allow using imported nodes";
constexpr const char* kMissingFromManifest = "Selected node is missing from manifest";
constexpr const char* kSystemProxyFailed = "System proxy protection failed";
constexpr const char* kSessionChanged = "connection session changed";
constexpr unsigned kClockTickMs = 1000;

// The printed form of a failure, as the log's "failed: " lines show it.
std::string rawText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

template <typename E> bool isA(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

} // namespace

bool DesktopShellState::_ownsConnectionAttempt(std::int64_t attemptId,
                                               std::int64_t authGeneration) const {
  return attached() && attemptId == _connectionAttemptId && _ownsAuthGeneration(authGeneration);
}

void DesktopShellState::_requireCurrentConnectionMutation(const OwnershipTest& stillCurrent) {
  if (!stillCurrent())
    throw base::StateError(kSessionChanged);
}

bool DesktopShellState::_releaseBlocksNewConnection() const {
  // No release check runs yet, so no update can block use or be installing.
  return false;
}

base::Task<void> DesktopShellState::_toggleConnection(ViewHandle view, bool automaticReconnect) {
  if (_connectionBusy)
    co_return;
  if (!_connected && _auth.signedIn && _subscriptionAccessBlocking()) {
    // The plan may have been renewed since the last sync: ask the service before refusing.
    const std::int64_t generation = _authGeneration;
    const std::weak_ptr<int> alive = _connectionLiveness;
    base::Task<void> syncing = _synchronizeSubscription();
    co_await syncing;
    if (alive.expired() || !_ownsAuthGeneration(generation) || _connectionBusy)
      co_return;
  }
  if (!attached() || _releaseBlocksNewConnection())
    co_return;
  const bool disconnectRequest = _connected;

  if (!automaticReconnect) {
    _reconnectTimer.cancel();
    if (disconnectRequest)
      _disableAutomaticReconnect();
  } else if (!_autoReconnectArmed) {
    co_return;
  }

  if (!disconnectRequest) {
    if (!automaticReconnect) {
      // The subscription gate tells the user why; a restored subscription that awaits
      // verification refuses quietly.
      if (!_requireProxyAccess(view) || !_requireSubscriptionAccess(view))
        co_return;
    } else if ((!_auth.signedIn && !_guestGrantHeld()) || _subscriptionAccessBlocking()) {
      // A held guest grant lets a guest's lost connection come back as an account's does.
      _disableAutomaticReconnect();
      co_return;
    }
  }

  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t attemptId = ++_connectionAttemptId;
  // The target is fixed here: a selection changed while the request waits does not move it.
  const std::optional<NodeInfo> target = _selectedNode();

  if (!disconnectRequest) {
    const bool retry = automaticReconnect && _autoReconnectArmed;
    if (!target) {
      _showToast(view, kNoAvailableNodes, "warning");
      if (retry)
        _scheduleAutomaticReconnect();
      co_return;
    }
    if (target->isOwnNode && !canUseOwnNodes(_auth.user)) {
      _showToast(view, kOwnNodesNotAllowed, "warning");
      co_return;
    }
    if (!target->available) {
      _addLog("Warning", kNodeUnavailable);
      _showToast(view, kNodeUnavailable, "warning");
      if (retry)
        _scheduleAutomaticReconnect();
      co_return;
    }
  }

  // Takes its place in line before any wait.
  base::Task<base::SerialChain::Guard> joining = _connectionMutations.join();
  _rebuild([&] { _connectionBusy = true; });

  base::SerialChain::Guard link;
  auto coreStarted = std::make_shared<bool>(false);
  bool disconnecting = false;
  bool finished = false;
  std::exception_ptr failure;
  try {
    link = co_await joining;
    if (!_ownsConnectionAttempt(attemptId, authGeneration))
      co_return;
    // The direction follows the state the previous mutation left.
    disconnecting = _connected;
    if (disconnecting) {
      base::Task<bool> stopped = _disconnectInChain(attemptId, authGeneration);
      finished = co_await stopped;
    } else {
      base::Task<bool> started =
          _connectInChain(view, automaticReconnect, target, attemptId, authGeneration, coreStarted);
      finished = co_await started;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    if (!finished)
      co_return;
    _publishTrayState();
    _addLog("Connection", _connected ? "Proxy is running" : "Proxy is stopped");
    co_return;
  }

  if (!_ownsConnectionAttempt(attemptId, authGeneration)) {
    if (*coreStarted && !_connected) {
      base::Task<void> cleanup = _cleanupAbandonedConnectionAttempt();
      co_await cleanup;
    }
    co_return;
  }
  if (!_connected && *coreStarted) {
    try {
      base::Task<void> stopping = _stopRuntime();
      co_await stopping;
    } catch (...) {
      _addLog("Error", "Runtime cleanup after connection failure failed: " +
                           rawText(std::current_exception()));
    }
    base::Task<void> restoring = _restoreSystemProxyQuietly();
    co_await restoring;
  }
  if (disconnecting && _connected) {
    // A stop that failed leaves a core nobody can trust on a port the desktop still points
    // at: the desktop gets its own proxy back and the connection counts as gone.
    base::Task<void> restoring = _restoreSystemProxyQuietly();
    co_await restoring;
    if (_ownsConnectionAttempt(attemptId, authGeneration)) {
      _stopConnectionHealthMonitoring();
      _rebuild([&] { _connected = false; });
    }
  }
  if (!_ownsConnectionAttempt(attemptId, authGeneration))
    co_return;
  _rebuild([&] { _connectionBusy = false; });
  if (!_connected) {
    _stopConnectionTimer();
    _stopTrafficPolling();
    _stopTrafficMaintenance();
  }
  if (isA<LinuxExternalVpnConflictException>(failure))
    _disableAutomaticReconnect();
  if (automaticReconnect && _autoReconnectArmed) {
    _showRuntimeToast(view, "Automatic reconnect failed; retrying", failure);
    _addLog("Error", "Automatic reconnect failed; retrying in " +
                         std::to_string(automaticReconnectDelay(_autoReconnectAttempts).count()) +
                         " seconds: " + formatRuntimeError(failure));
    _scheduleAutomaticReconnect();
  } else {
    _showRuntimeToast(view, "Connection failed", failure);
    _addLog("Error", "Connection failed: " + formatRuntimeError(failure));
  }
  if (disconnecting)
    _publishTrayState();
  else
    _maybeRefreshNodesAfterNodeFailure(failure);
}

base::Task<bool> DesktopShellState::_disconnectInChain(std::int64_t attemptId,
                                                       std::int64_t authGeneration) {
  base::Task<bool> stopping = _stopRuntimePreservingUsage();
  (void)co_await stopping;
  if (!_ownsConnectionAttempt(attemptId, authGeneration))
    co_return false;
  // A desktop setting that could not be given back does not keep the connection up.
  base::Task<bool> restoring = _applySystemProxy(false);
  (void)co_await restoring;
  if (!_ownsConnectionAttempt(attemptId, authGeneration) || !attached())
    co_return false;
  // What the core counted is in the outbox; it goes out now, with the desktop's proxy back.
  base::Task<void> flushing = _flushUsageReport();
  co_await flushing;
  if (!_ownsConnectionAttempt(attemptId, authGeneration) || !attached())
    co_return false;
  _rebuild([&] {
    _connected = false;
    _connectionBusy = false;
  });
  _stopConnectionTimer();
  _stopTrafficPolling();
  _stopTrafficMaintenance();
  _resetTrafficStats();
  co_return true;
}

base::Task<bool> DesktopShellState::_connectInChain(ViewHandle view, bool automaticReconnect,
                                                    std::optional<NodeInfo> target,
                                                    std::int64_t attemptId,
                                                    std::int64_t authGeneration,
                                                    std::shared_ptr<bool> coreStarted) {
  // Where the core routes by rules, the account's rules are active and in step first.
  if (_proxyMode == ProxyMode::rule || _proxyMode == ProxyMode::tunnel) {
    base::Task<void> activating = _awaitRoutingActivation();
    co_await activating;
    if (!_ownsConnectionAttempt(attemptId, authGeneration))
      co_return false;
    base::Task<void> syncing = _syncRouting();
    co_await syncing;
    if (!_ownsConnectionAttempt(attemptId, authGeneration))
      co_return false;
  }
  base::Task<ClientManifest> fetching = _fetchManifestWithOfflineFallback();
  ClientManifest manifest = co_await fetching;
  if (!_ownsConnectionAttempt(attemptId, authGeneration))
    co_return false;
  _manifest = manifest;

  if (refusesUse(manifest.subscription.kind)) {
    // The service says the subscription blocks use: the account learns it, nothing starts, and
    // the user is told why.
    const std::weak_ptr<int> alive = _connectionLiveness;
    if (_auth.signedIn && _auth.user) {
      UserInfo user = _auth.user->copyWith({.subscription = manifest.subscription});
      _rebuild([&] { _auth.user = user; });
      if (inputs_.authStorage) {
        AuthSession session{.accessToken = _auth.accessToken.value_or(""),
                            .refreshToken = _auth.refreshToken,
                            .user = user};
        base::Task<void> saving = inputs_.authStorage->save(
            std::move(session), _credentialSaveOwner([this, authGeneration] {
              return authGeneration == _authGeneration && (_auth.signedIn || _guestGrantHeld());
            }));
        co_await saving;
        if (alive.expired())
          co_return false;
      }
      base::Task<void> enforcing = _enforceUserEntitlements(user, authGeneration);
      co_await enforcing;
      if (alive.expired())
        co_return false;
    }
    if (attached()) {
      _rebuild([&] { _connectionBusy = false; });
      _showSubscriptionAccessToast(view);
    }
    co_return false;
  }

  if (!target)
    throw base::StateError(kNoAvailableNodes);
  base::Task<NodeInfo> validating = _validateNodeBeforeConnection(*target, manifest);
  const NodeInfo node = co_await validating;
  if (!_ownsConnectionAttempt(attemptId, authGeneration))
    co_return false;
  const std::optional<ManifestNode> manifestNode = _manifestNodeForNode(node, manifest);
  if (!manifestNode)
    throw base::StateError(kMissingFromManifest);
  const ProtocolScene scene = _effectiveProtocolSceneForNode(*manifestNode, _protocolScene);
  const ProxyMode mode = _proxyMode;
  const bool tunnel = mode == ProxyMode::tunnel;

  RuntimeStartOptions options{
      .isAdministrator = _runningAsAdministrator,
      .lanSharing = _settings.lanSharing,
      .manifest = manifest,
      .mixedPort = static_cast<int>(_settings.mixedPort),
      .mode = mode,
      .node = node,
      .rules = _routingSnapshot.withApplicationRules(_applicationRoutingRules),
      .scene = scene,
      .tunEnabled = _settings.tunEnabled || tunnel,
  };
  // The new core counts from zero: the chart starts empty.
  _resetTrafficStats();
  base::Task<void> starting = inputs_.runtime->start(std::move(options));
  co_await starting;
  _runtimeManifest = manifest;
  *coreStarted = true;
  _watchForRuntimeLoss();
  _startConnectionEventCapture();

  // From here a flow that lost ownership takes down what it started.
  base::Task<bool> afterStart = _ownsStartedAttempt(attemptId, authGeneration);
  const bool afterStartOwned = co_await afterStart;
  if (!afterStartOwned)
    co_return false;
  base::Task<bool> pointing = _applySystemProxy(!tunnel);
  const bool pointed = co_await pointing;
  if (!pointed)
    throw base::StateError(kSystemProxyFailed);
  base::Task<bool> afterProxy = _ownsStartedAttempt(attemptId, authGeneration);
  const bool afterProxyOwned = co_await afterProxy;
  if (!afterProxyOwned)
    co_return false;
  if (tunnel) {
    base::Task<void> routing = inputs_.runtime->waitForTunnelRouteReady();
    co_await routing;
    base::Task<bool> afterRoute = _ownsStartedAttempt(attemptId, authGeneration);
    const bool afterRouteOwned = co_await afterRoute;
    if (!afterRouteOwned)
      co_return false;
  }
  base::Task<void> verifying = inputs_.runtime->verifyConnection(node.name);
  co_await verifying;
  base::Task<bool> afterVerify = _ownsStartedAttempt(attemptId, authGeneration);
  const bool afterVerifyOwned = co_await afterVerify;
  if (!afterVerifyOwned)
    co_return false;

  _rebuild([&] {
    _connected = true;
    _connectionBusy = false;
    _connectedAt = std::chrono::system_clock::now();
    _setConnectedDuration(0);
  });
  _autoReconnectArmed = true;
  _reconnectTimer.cancel();
  _autoReconnectAttempts = 0;
  base::detach(_reportPendingGuestAuthenticatedConnection(), "Guest conversion event");
  base::detach(_recordNodeUsage(node), "recording node usage");
  _startConnectionTimer();
  _startConnectionHealthMonitoring();
  _startTrafficPolling();
  _startTrafficMaintenance();
  if (automaticReconnect) {
    _showToast(view, "Reconnected automatically", "success");
    _addLog("Connection", "Proxy reconnected automatically");
  }
  co_return true;
}

base::Task<bool> DesktopShellState::_ownsStartedAttempt(std::int64_t attemptId,
                                                        std::int64_t authGeneration) {
  if (_ownsConnectionAttempt(attemptId, authGeneration))
    co_return true;
  base::Task<void> cleanup = _cleanupAbandonedConnectionAttempt();
  co_await cleanup;
  co_return false;
}

void DesktopShellState::_watchForRuntimeLoss() {
  // A core that dies while connected is a broken runtime: the desktop proxy is given back and
  // automatic reconnect takes over.
  inputs_.runtime->setRuntimeLostHandler([this, alive = std::weak_ptr<int>(_connectionLiveness)](
                                             const RoutingRuntimeUnhealthyException& error) {
    if (alive.expired() || !attached() || !_connected || _connectionBusy)
      return;
    base::detach(_handleRoutingRuntimeUnhealthy(std::make_exception_ptr(error)),
                 "handling a lost runtime");
  });
}

base::Task<bool> DesktopShellState::_applySystemProxy(bool enabled, std::optional<int> port) {
  const SystemProxyRequest request{.enabled = enabled,
                                   .port = port.value_or(static_cast<int>(_settings.mixedPort))};
  bool applied = false;
  if (inputs_.systemSettings) {
    try {
      base::Task<bool> setting = inputs_.systemSettings->setSystemProxy(request);
      applied = co_await setting;
    } catch (const std::exception&) {
      applied = false;
    }
  }
  if (!applied) {
    _showStateToast(kSystemProxyFailed, "error");
    _addLog("Error", kSystemProxyFailed);
  }
  co_return applied;
}

base::Task<void> DesktopShellState::_restoreSystemProxyQuietly() {
  if (!inputs_.systemSettings)
    co_return;
  try {
    base::Task<bool> setting = inputs_.systemSettings->setSystemProxy(
        {.enabled = false, .port = static_cast<int>(_settings.mixedPort)});
    (void)co_await setting;
  } catch (...) {
    // Its callers (a failed connect's clean-up, a revoked access, the exit) report nothing of
    // their own about the desktop's settings.
  }
}

base::Task<void> DesktopShellState::_stopRuntime() {
  // A controller made without a runtime (one that only signs in or lists nodes) has none to stop.
  if (!inputs_.runtime)
    return base::completedTask();
  return inputs_.runtime->stop();
}

base::Task<bool> DesktopShellState::_stopRuntimePreservingUsage(OwnershipTest canContinue) {
  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t attemptId = _connectionAttemptId;
  OwnershipTest test = canContinue;
  if (!test)
    test = [this, authGeneration, attemptId] {
      return authGeneration == _authGeneration && attemptId == _connectionAttemptId;
    };
  if (!test())
    co_return false;
  // The core's counters end with it: what it counted goes into the outbox first.
  if (_usageCollection.running()) {
    base::Task<void> running = _collectUsageCounters();
    co_await running;
    if (!test())
      co_return false;
  }
  base::Task<void> collecting = _collectUsageCounters();
  co_await collecting;
  if (!test())
    co_return false;
  base::Task<void> stopping = _stopRuntime();
  co_await stopping;
  co_return test();
}

base::Task<void> DesktopShellState::_cleanupAbandonedConnectionAttempt() {
  try {
    base::Task<void> stopping = _stopRuntime();
    co_await stopping;
  } catch (const std::exception&) {
    // Whoever took the connection over owns what the user sees.
  }
  base::Task<void> restoring = _restoreSystemProxyQuietly();
  co_await restoring;
}

base::Task<ClientManifest> DesktopShellState::_manifestForProtocolScene() {
  if (_manifest)
    co_return *_manifest;
  base::Task<ClientManifest> fetching = _fetchManifestWithOfflineFallback();
  ClientManifest manifest = co_await fetching;
  _manifest = manifest;
  co_return manifest;
}

void DesktopShellState::_startConnectionTimer() {
  _connectionTimer.cancel();
  _resetAutomaticProtocolObservation();
  _maybeObserveAutomaticProtocolSelection();
  _connectionTimer.start(
      kClockTickMs, [this] { _refreshConnectionDuration(); }, clock_);
}

void DesktopShellState::_refreshConnectionDuration() {
  if (!_connected || !_connectedAt || !attached())
    return;
  // The shown time counts ticks; it is not recomputed from the start time.
  _rebuild([&] { _setConnectedDuration(_connectedDuration() + 1); });
  _maybeObserveAutomaticProtocolSelection();
}

void DesktopShellState::_stopConnectionTimer() {
  _connectionTimer.cancel();
  _resetAutomaticProtocolObservation();
  if (attached())
    _rebuild([&] {
      _connectedAt.reset();
      _setConnectedDuration(0);
    });
}

std::int64_t DesktopShellState::_connectedDuration() const {
  return _connectedDurationSeconds.value_or(0);
}

void DesktopShellState::_setConnectedDuration(std::int64_t seconds) {
  if (_connectedDurationSeconds)
    _connectedDurationSeconds = seconds;
}

std::string DesktopShellState::_connectionDurationLabel() const {
  if (_connected)
    return _formatConnectionDuration(_connectedDuration());
  return t(languageCode(), "Not connected");
}

std::string DesktopShellState::_formatConnectionDuration(std::int64_t seconds) {
  if (seconds < 0)
    seconds = 0;
  const std::int64_t hours = seconds / 3600;
  const std::int64_t minutes = seconds % 3600 / 60;
  const std::int64_t rest = seconds % 60;
  char text[48];
  if (hours == 0)
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes),
                  static_cast<long long>(rest));
  else
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(rest));
  return text;
}

} // namespace tovira
