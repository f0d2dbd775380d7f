// The proxy mode and the usage scene: while disconnected a change is only stored for the next
// connect; while connected it is applied to the running core first and stored after. Rule and
// global switch live; a change to or from tunnel restarts the runtime; a scene change moves the
// core's selection. Whatever fails is rolled back in the core, and the stored choice and the
// controller's own stay as they were, so the tray never shows a mode the core does not run.
//
// While connected in the automatic scene the controller also watches which protocol the core's
// automatic group uses and logs each switch between VLESS/REALITY and Hysteria2.

#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "l10n/translations.h"
#include "models/runtime_error.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"
#include "shell/protocol_scene_selection_transaction.h"

namespace tovira {

namespace {

constexpr const char* kNoAvailableNodes = "No available nodes";
constexpr const char* kMissingFromManifest = "Selected node is missing from manifest";
constexpr const char* kSystemProxyFailed = "System proxy protection failed";
constexpr const char* kSessionChanged = "connection session changed";
// Ends in a colon and a space because the formatted runtime error is appended to it.
constexpr const char* kModeUnrestorable =
    "Mode switch failed and the previous connection could not be restored: ";
constexpr const char* kSceneWriteRejected = "protocol scene preference write was rejected";
constexpr std::int64_t kObservationIntervalMs = 3000;

// Finds the type by rethrowing, so classes derived from E match as well. The pointer must not be
// null, since rethrowing a null one is undefined; callers test it first.
template <typename E> bool isA(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string modeLabel(ProxyMode mode) {
  switch (mode) {
  case ProxyMode::rule:
    return "Rule";
  case ProxyMode::global:
    return "Global";
  case ProxyMode::tunnel:
    return "Tunnel";
  }
  // Reached only by a value outside the three cases above.
  return "Rule";
}

} // namespace

// --- the scene transaction ---

base::Task<void> ProtocolSceneSelectionTransaction::apply(
    std::function<void(ProtocolScene)> onCommitted, bool connected, ProtocolScene newScene,
    std::function<base::Task<bool>(ProtocolScene)> persist, ProtocolScene previousScene,
    std::function<ProtocolScene(ProtocolScene)> effectiveSceneFor,
    std::function<base::Task<void>(ProtocolScene)> switchRuntime) {
  // The chosen scenes are compared, not the effective ones: two different choices that resolve to
  // the same effective scene still go through the switch and the write.
  if (newScene == previousScene)
    co_return;
  // Both before anything changes: a scene the node cannot serve changes nothing.
  const ProtocolScene previousEffective = effectiveSceneFor(previousScene);
  const ProtocolScene newEffective = effectiveSceneFor(newScene);
  bool runtimeChanged = false;
  std::exception_ptr changeError;
  try {
    if (connected) {
      // Set before the switch is awaited, so that a switch failing halfway is rolled back too.
      runtimeChanged = true;
      base::Task<void> switching = switchRuntime(newEffective);
      co_await switching;
    }
    // The write comes after the core's switch, so a scene the core refuses is not stored. A write
    // that answers false is turned into an exception and takes the same way back as one that
    // throws.
    base::Task<bool> persisting = persist(newScene);
    const bool kept = co_await persisting;
    if (!kept)
      throw base::StateError(kSceneWriteRejected);
    onCommitted(newScene);
    co_return;
  } catch (...) {
    // Only kept here, because co_await is not allowed inside a catch handler and the rollback has
    // to await.
    changeError = std::current_exception();
  }
  // While disconnected the core was not touched, so there is nothing to undo and the error goes
  // straight up.
  if (runtimeChanged) {
    std::exception_ptr rollbackError;
    try {
      // Goes back to the effective scene worked out before the change, not to the raw choice,
      // since that is what the switch takes.
      base::Task<void> restoring = switchRuntime(previousEffective);
      co_await restoring;
    } catch (...) {
      rollbackError = std::current_exception();
    }
    // When the way back fails as well, both errors travel together; otherwise the caller gets the
    // original one below.
    if (rollbackError)
      throw ProtocolSceneRollbackException(changeError, rollbackError);
  }
  std::rethrow_exception(changeError);
}

// --- proxy mode ---

base::Task<bool> DesktopShellState::_saveConnectionMode(ProxyMode mode) {
  base::Task<void> cancelling = _cancelPendingUpdateRecovery();
  co_await cancelling;
  if (!attached())
    co_return false;
  // Taken after the await above, so the change is bound to the attempt and sign-in in force when
  // it really begins.
  const std::int64_t attemptId = _connectionAttemptId;
  const std::int64_t authGeneration = _authGeneration;
  OwnershipTest isCurrent = [this, attemptId, authGeneration] {
    return _ownsConnectionAttempt(attemptId, authGeneration);
  };
  bool result = false;
  try {
    // Scene changes join the same chain. The guard lives to the end of the try block, so the link
    // is held for the whole change, including its rollback.
    base::Task<base::SerialChain::Guard> joining = _connectionMutations.join();
    base::SerialChain::Guard link = co_await joining;
    // The wait for the turn can outlast the session, so ownership is asked again before anything
    // is touched.
    if (!isCurrent())
      co_return false;
    // Compared only after the wait, because a change ahead in the chain may already have set this
    // mode. Being there already counts as success.
    if (mode == _proxyMode)
      co_return true;
    base::Task<bool> applying = _applyConnectionMode(mode, isCurrent);
    result = co_await applying;
  } catch (...) {
    // The change reports its own failures; a broken chain only ends it.
    result = false;
  }
  co_return result;
}

base::Task<bool> DesktopShellState::_applyConnectionMode(ProxyMode mode, OwnershipTest isCurrent) {
  // Remembered so that monitoring is resumed only if this call paused it. Health checks running on
  // would meet a core that is being changed or restarted.
  const bool monitored = _connected && _autoReconnectArmed;
  if (monitored)
    _stopConnectionHealthMonitoring();
  bool result = false;
  std::exception_ptr failure;
  try {
    base::Task<bool> changing = _changeConnectionMode(mode, isCurrent);
    result = co_await changing;
  } catch (...) {
    failure = std::current_exception();
  }
  // A change that lost its ownership ends silently: what the tray and the messages show belongs to
  // whoever came after.
  if (failure && isCurrent()) {
    if (isA<RoutingRuntimeUnhealthyException>(failure)) {
      base::Task<void> handling = _handleRoutingRuntimeUnhealthy(failure);
      co_await handling;
    }
    // The core runs the previous mode again (or nothing): the tray shows what is in force.
    _publishTrayState();
    _showStateRuntimeToast("Mode switch failed", failure);
    _addLog("Error", "Mode switch failed: " + _failureText(failure));
  }
  // The connection is looked at again, since a failed restart clears _connected and there is then
  // nothing left to monitor.
  if (isCurrent() && monitored && _connected && _autoReconnectArmed)
    _startConnectionHealthMonitoring();
  // Failures have been reported by now, so the caller gets a plain false instead of an exception.
  co_return failure ? false : result;
}

base::Task<bool> DesktopShellState::_changeConnectionMode(ProxyMode mode, OwnershipTest isCurrent) {
  // Rule and tunnel bring the routing up to date first; global skips this. The sync happens while
  // disconnected as well.
  if (mode == ProxyMode::rule || mode == ProxyMode::tunnel) {
    base::Task<void> syncing = _syncRouting();
    co_await syncing;
    if (!isCurrent())
      co_return false;
  }
  if (_connected) {
    // Tunnel on either side means a restart: global to tunnel and tunnel to rule both restart,
    // while rule to global is applied live.
    if (mode == ProxyMode::tunnel || _proxyMode == ProxyMode::tunnel) {
      base::Task<void> restarting = _restartConnectedRuntimeForMode(mode, isCurrent);
      co_await restarting;
    } else {
      const ProxyMode previous = _proxyMode;
      std::exception_ptr changeError;
      try {
        base::Task<void> applying = _applyConnectedProxyMode(mode, isCurrent);
        co_await applying;
      } catch (...) {
        changeError = std::current_exception();
      }
      if (changeError) {
        // Without ownership there is no rollback either, as the core may already serve another
        // attempt.
        if (!isCurrent())
          co_return false;
        std::exception_ptr rollbackError;
        try {
          base::Task<void> restoring = _applyConnectedProxyMode(previous, isCurrent);
          co_await restoring;
        } catch (...) {
          rollbackError = std::current_exception();
        }
        // The previous mode runs again, so the first error is the one to report; _proxyMode was
        // not changed on this path.
        if (!rollbackError)
          std::rethrow_exception(changeError);
        if (!isCurrent())
          co_return false;
        try {
          // Neither mode could be applied, so the core's state is unknown and it is stopped. A
          // failing stop is only logged, so that the exception below still reaches
          // _applyConnectionMode.
          base::Task<void> stopping = _stopRuntime();
          co_await stopping;
        } catch (...) {
          _addLog("Error", "Runtime stop after mode rollback failed: " +
                               _failureText(std::current_exception()));
        }
        // This type makes _applyConnectionMode call the unhealthy-runtime handler besides showing
        // the failure.
        throw RoutingRuntimeUnhealthyException(kModeUnrestorable +
                                               formatRuntimeError(rollbackError));
      }
    }
  }
  // Both the connected and the disconnected path arrive here. Without a preference store the
  // change cannot be kept and answers false.
  if (!isCurrent() || !inputs_.prefs)
    co_return false;
  base::Task<bool> writing = inputs_.prefs->setString(kConnectionModeKey, name(mode));
  (void)co_await writing;
  if (!isCurrent())
    co_return false;
  // The mode is taken over as the last step, after the core and the write, so an exception or a
  // lost session before this point leaves the former one in place.
  _rebuild([&] { _proxyMode = mode; });
  _publishTrayState();
  _addLog("Connection", "Mode: " + modeLabel(mode));
  co_return true;
}

base::Task<void> DesktopShellState::_applyConnectedProxyMode(ProxyMode mode,
                                                             OwnershipTest isCurrent) {
  _requireCurrentConnectionMutation(isCurrent);
  // Application rules are not built yet, so only the rule mode needs the routing applied.
  const bool applicationRules = false;
  if (mode == ProxyMode::rule || applicationRules) {
    // The mode is passed along explicitly because _proxyMode still holds the old one at this time.
    base::Task<void> routing = _applyRoutingToRuntime(
        _routingSnapshot, RoutingApplyOptions{.isCurrent = isCurrent, .mode = mode});
    co_await routing;
    // Ownership is asked again after an await, since a sign-out or a new attempt can come in while
    // the coroutine is suspended.
    _requireCurrentConnectionMutation(isCurrent);
  }
  if (!inputs_.runtime)
    throw base::StateError("TOVIRAService is not running");
  base::Task<void> setting = inputs_.runtime->setProxyMode(mode, applicationRules);
  co_await setting;
  _requireCurrentConnectionMutation(isCurrent);
  // Rule and global ask for the system proxy, tunnel asks for it to be off.
  base::Task<bool> pointing =
      _applySystemProxy(mode == ProxyMode::rule || mode == ProxyMode::global);
  const bool pointed = co_await pointing;
  if (!pointed)
    throw base::StateError(kSystemProxyFailed);
  // The system proxy may have been set for a session that is gone by now, so the abandoned attempt
  // is cleaned up before the check ends the change.
  if (!isCurrent()) {
    base::Task<void> cleanup = _cleanupAbandonedConnectionAttempt();
    co_await cleanup;
    _requireCurrentConnectionMutation(isCurrent);
  }
  const std::optional<NodeInfo> node = _selectedNode();
  if (!node)
    throw base::StateError(kNoAvailableNodes);
  // Verification is part of the change: if it fails the whole call fails, and
  // _changeConnectionMode goes back to the previous mode.
  base::Task<void> verifying = inputs_.runtime->verifyConnection(node->name);
  co_await verifying;
}

base::Task<void> DesktopShellState::_restartConnectedRuntimeForMode(ProxyMode mode,
                                                                    OwnershipTest isCurrent) {
  // _proxyMode stays at this value through the whole restart; the copy is what the second start
  // below returns to.
  const ProxyMode previous = _proxyMode;
  // The rate and the chart belong to the core that stops now, and a core that restarts has no
  // rate to read: the sampling stops here and starts afresh on whichever core runs after.
  _stopTrafficPolling();
  base::Task<bool> stopping = _stopRuntimePreservingUsage(isCurrent);
  const bool stopped = co_await stopping;
  if (!stopped)
    throw base::StateError(kSessionChanged);
  // Released between the two cores, so that the system proxy does not point at one that has
  // stopped. The answer is not used; _startRuntimeForMode sets the proxy again for its mode.
  base::Task<bool> releasing = _applySystemProxy(false);
  (void)co_await releasing;
  _requireCurrentConnectionMutation(isCurrent);

  std::exception_ptr changeError;
  try {
    base::Task<void> starting = _startRuntimeForMode(mode, isCurrent);
    co_await starting;
    _startTrafficPolling();
    co_return;
  } catch (...) {
    changeError = std::current_exception();
  }
  // Starting the previous mode again would interfere with whoever owns the connection now.
  if (!isCurrent())
    std::rethrow_exception(changeError);

  std::exception_ptr restartError;
  try {
    // The failed start may have left a core running, for instance when only its verification
    // failed, so it is stopped before the previous mode starts.
    base::Task<void> stoppingAgain = _stopRuntime();
    co_await stoppingAgain;
    _requireCurrentConnectionMutation(isCurrent);
    base::Task<void> restoring = _startRuntimeForMode(previous, isCurrent);
    co_await restoring;
  } catch (...) {
    restartError = std::current_exception();
  }
  // The old mode is back, yet the error still goes up: a normal return would make
  // _changeConnectionMode store the new mode.
  if (!restartError) {
    _startTrafficPolling();
    std::rethrow_exception(changeError);
  }
  if (!isCurrent())
    std::rethrow_exception(restartError);
  // No core came up in either mode, so the controller's state is taken back to disconnected:
  // timers first, then the flag, the start time and the duration.
  _stopConnectionTimer();
  _stopTrafficPolling();
  _trafficMaintenanceTimer.cancel();
  if (attached()) {
    _rebuild([&] {
      _connected = false;
      _connectedAt.reset();
      _setConnectedDuration(0);
    });
  }
  // Carries the error of the second start, the one that left the user without a connection.
  throw RoutingRuntimeUnhealthyException(kModeUnrestorable + formatRuntimeError(restartError));
}

base::Task<void> DesktopShellState::_startRuntimeForMode(ProxyMode mode, OwnershipTest isCurrent) {
  _requireCurrentConnectionMutation(isCurrent);
  const std::optional<NodeInfo> node = _selectedNode();
  if (!node)
    throw base::StateError(kNoAvailableNodes);
  ClientManifest manifest;
  // A manifest already held is used as it is; a fetched one is kept for later starts, but only
  // once ownership has been confirmed.
  if (_manifest) {
    manifest = *_manifest;
  } else {
    base::Task<ClientManifest> fetching = _fetchManifestWithOfflineFallback();
    manifest = co_await fetching;
    _requireCurrentConnectionMutation(isCurrent);
    _manifest = manifest;
  }
  // Checked before the start, so a node that the manifest does not list fails without a core being
  // launched.
  const std::optional<ManifestNode> entry = _manifestNodeForNode(*node, manifest);
  if (!entry)
    throw base::StateError(kMissingFromManifest);
  if (!inputs_.runtime)
    throw base::StateError("TOVIRAService is not running");

  std::exception_ptr failure;
  try {
    // The mode comes from the argument, not from _proxyMode, which still holds the old one. TUN is
    // on if either source asks for it: mode tunnel with the setting off gives true, and so does
    // rule with the setting on.
    RuntimeStartOptions options{
        .isAdministrator = _runningAsAdministrator,
        .lanSharing = _settings.lanSharing,
        .manifest = manifest,
        .mixedPort = static_cast<int>(_settings.mixedPort),
        .mode = mode,
        .node = *node,
        .rules = _routingSnapshot,
        .scene = _effectiveProtocolSceneForNode(*entry, _protocolScene),
        .tunEnabled = _settings.tunEnabled || mode == ProxyMode::tunnel,
    };
    base::Task<void> starting = inputs_.runtime->start(std::move(options));
    co_await starting;
    // Recorded before the ownership check, because the core runs with this manifest whatever
    // follows. _switchRuntimeNode compares against it to decide whether a manifest must be applied
    // first.
    _runtimeManifest = manifest;
    _requireCurrentConnectionMutation(isCurrent);
    // The new core counts from zero; a reading of the one before is dropped.
    _resetUsageReportState();
    base::Task<bool> pointing =
        _applySystemProxy(mode == ProxyMode::rule || mode == ProxyMode::global);
    const bool pointed = co_await pointing;
    if (!pointed)
      throw base::StateError(kSystemProxyFailed);
    _requireCurrentConnectionMutation(isCurrent);
    // Only tunnel has a route to wait for, and the wait comes before verification, which would
    // otherwise test a path that is not ready.
    if (mode == ProxyMode::tunnel) {
      base::Task<void> routing = inputs_.runtime->waitForTunnelRouteReady();
      co_await routing;
      _requireCurrentConnectionMutation(isCurrent);
    }
    base::Task<void> verifying = inputs_.runtime->verifyConnection(node->name);
    co_await verifying;
    _requireCurrentConnectionMutation(isCurrent);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleans up only when ownership is lost. If the session is still current, the running core is
  // left to _restartConnectedRuntimeForMode, which stops it before trying the previous mode.
  if (!isCurrent()) {
    base::Task<void> cleanup = _cleanupAbandonedConnectionAttempt();
    co_await cleanup;
  }
  std::rethrow_exception(failure);
}

// --- usage scene ---

std::string DesktopShellState::_protocolSceneLabel(ProtocolScene scene) const {
  switch (scene) {
  case ProtocolScene::automatic:
    return t(languageCode(), "Automatic");
  case ProtocolScene::dedicated:
    return t(languageCode(), "Dedicated");
  case ProtocolScene::game:
    return t(languageCode(), "Game");
  }
  return t(languageCode(), "Automatic");
}

base::Task<bool> DesktopShellState::_saveProtocolScene(ProtocolScene scene) {
  base::Task<void> cancelling = _cancelPendingUpdateRecovery();
  co_await cancelling;
  // A second scene change is refused while one is under way, whereas mode changes wait their turn
  // in the chain.
  if (!attached() || _protocolSceneSwitching)
    co_return false;
  const std::int64_t attemptId = _connectionAttemptId;
  const std::int64_t authGeneration = _authGeneration;
  // Unlike a mode change, a scene change is also tied to the node selection: it switches the core
  // for one particular node, so choosing another makes it stale.
  const std::int64_t selection = _nodeSelectionGeneration;
  OwnershipTest isCurrent = [this, attemptId, authGeneration, selection] {
    return _ownsConnectionAttempt(attemptId, authGeneration) &&
           _nodeSelectionGeneration == selection;
  };
  // Raised before joining the chain, so that further requests are refused even while this one is
  // still waiting for its turn.
  _rebuild([&] { _protocolSceneSwitching = true; });
  _publishTrayState();

  bool result = false;
  std::exception_ptr failure;
  try {
    base::Task<base::SerialChain::Guard> joining = _connectionMutations.join();
    base::SerialChain::Guard link = co_await joining;
    base::Task<bool> changing = _changeProtocolScene(scene, isCurrent);
    result = co_await changing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && isCurrent()) {
    _showStateRuntimeToast("Scene switch failed", failure);
    _addLog("Error", "Scene switch failed: " + formatRuntimeError(failure));
  }
  // Depends on the window alone, not on ownership: if a stale change left the flag up, each later
  // scene change would be refused.
  if (attached()) {
    _rebuild([&] { _protocolSceneSwitching = false; });
    // After a rollback too: the tray shows the scene in force, no longer busy.
    _publishTrayState();
  }
  co_return failure ? false : result;
}

base::Task<bool> DesktopShellState::_changeProtocolScene(ProtocolScene scene,
                                                         OwnershipTest isCurrent) {
  if (!isCurrent())
    co_return false;
  if (scene == _protocolScene)
    co_return true;
  const std::optional<NodeInfo> node = _selectedNode();
  if (!node) {
    _showStateToast(kNoAvailableNodes, "warning");
    co_return false;
  }
  const ProtocolScene previous = _protocolScene;
  base::Task<ClientManifest> fetching = _manifestForProtocolScene();
  const ClientManifest manifest = co_await fetching;
  if (!isCurrent())
    co_return false;
  const std::optional<ManifestNode> entry = _manifestNodeForNode(*node, manifest);
  if (!entry)
    throw base::StateError(t(languageCode(), kNoAvailableNodes));
  // Read once after the fetch, so that the switch of the core and the closing messages go by the
  // same answer.
  const bool connected = _connected;

  auto requireOwnership = [isCurrent] { _requireCurrentConnectionMutation(isCurrent); };
  // Runs as the last step of the transaction. The observation is reset because its baseline
  // belongs to the scene that was left.
  std::function<void(ProtocolScene)> onCommitted = [this, requireOwnership](ProtocolScene chosen) {
    requireOwnership();
    _rebuild([&] { _protocolScene = chosen; });
    _resetAutomaticProtocolObservation();
  };
  // A plain function that returns a task, so the ownership check runs when it is called. A missing
  // preference store answers false, which the transaction treats as a rejected write and rolls
  // back.
  std::function<base::Task<bool>(ProtocolScene)> persist =
      [this, requireOwnership](ProtocolScene chosen) -> base::Task<bool> {
    requireOwnership();
    if (!inputs_.prefs)
      return base::completedTask(false);
    return inputs_.prefs->setString(kProtocolSceneKey, name(chosen));
  };
  const ManifestNode served = *entry;
  // Works on a captured copy of the manifest entry, so the previous and the new scene are resolved
  // against the same node.
  std::function<ProtocolScene(ProtocolScene)> effective = [this, served](ProtocolScene chosen) {
    return _effectiveProtocolSceneForNode(served, chosen);
  };
  // Serves the switch and the rollback alike; the transaction passes in the effective scene for
  // each.
  std::function<base::Task<void>(ProtocolScene)> switchRuntime =
      [this, node = *node, manifest, isCurrent](ProtocolScene effectiveScene) {
        return _switchRuntimeNodeOwned(node, manifest, effectiveScene, isCurrent);
      };
  base::Task<void> applying = ProtocolSceneSelectionTransaction::apply(
      onCommitted, connected, scene, persist, previous, effective, switchRuntime);
  co_await applying;

  // Success is announced only to the session that asked for it.
  if (!attached() || !isCurrent())
    co_return false;
  _addLog(connected ? "Connection" : "Info",
          "Scene: " + _protocolSceneLabel(previous) + " -> " + _protocolSceneLabel(scene));
  if (connected)
    _showToast(inputs_.rootView, "Switched to the {scene} scene", "success",
               TranslationValues{{"scene", _protocolSceneLabel(scene)}});
  co_return true;
}

base::Task<void> DesktopShellState::_switchRuntimeNodeOwned(NodeInfo node, ClientManifest manifest,
                                                            ProtocolScene scene,
                                                            OwnershipTest isCurrent) {
  _requireCurrentConnectionMutation(isCurrent);
  base::Task<void> switching = _switchRuntimeNode(node, manifest, scene, isCurrent);
  co_await switching;
  // _switchRuntimeNode ends on an await without asking again, so ownership lost during that last
  // step is noticed here.
  _requireCurrentConnectionMutation(isCurrent);
}

// --- watching the automatic scene ---

void DesktopShellState::_resetAutomaticProtocolObservation() {
  // With no node remembered, the next observation takes a fresh baseline, and without a time it
  // need not wait out the interval.
  _automaticProtocolObservedNodeId.clear();
  _automaticProtocolBaseline.clear();
  _automaticProtocolObservedAt.reset();
}

void DesktopShellState::_maybeObserveAutomaticProtocolSelection() {
  if (!attached() || !_connected || _protocolScene != ProtocolScene::automatic ||
      _automaticProtocolObservationRunning)
    return;
  const std::int64_t now = clock_.nowMs();
  // With the last observation at 10000 ms, a call at 12999 returns here and one at 13000 goes on.
  if (_automaticProtocolObservedAt && now - *_automaticProtocolObservedAt < kObservationIntervalMs)
    return;
  const std::optional<NodeInfo> node = _selectedNode();
  if (!node || !_manifest || !inputs_.runtime)
    return;
  const std::optional<ManifestNode> entry = _manifestNodeForNode(*node, *_manifest);
  if (!entry)
    return;
  // With only one of the two protocols on offer there is no switch between them to report.
  const auto [hysteria2, vless] = _protocolSceneAvailability(*entry);
  if (!hysteria2 || !vless)
    return;
  // A different node starts from a baseline made from its own name, so its first reading is not
  // compared with the former node's protocol.
  if (node->id != _automaticProtocolObservedNodeId) {
    _automaticProtocolObservedNodeId = node->id;
    _automaticProtocolBaseline = ProtocolScenePolicy::automaticMonitoringBaseline(node->name);
  }
  // Stamped when the question is asked, not when it is answered, so a core that fails to answer is
  // also left alone for the full interval.
  _automaticProtocolObservedAt = now;
  base::detach(_observeAutomaticProtocolSelection(*node), "observing the automatic scene");
}

base::Task<void> DesktopShellState::_observeAutomaticProtocolSelection(NodeInfo node) {
  _automaticProtocolObservationRunning = true;
  try {
    const std::string group =
        ProtocolScenePolicy::plan(node.name, {}, ProtocolScene::automatic).groupName();
    base::Task<std::optional<std::string>> asking = inputs_.runtime->selectedProxyName(group);
    const std::optional<std::string> selected = co_await asking;
    // Everything is read again after the await: if the node, the scene or the connection changed
    // meanwhile, the answer is dropped and the baseline stays.
    const std::optional<NodeInfo> current = _selectedNode();
    const std::string name = selected ? base::trimText(*selected) : std::string();
    if (attached() && _connected && _protocolScene == ProtocolScene::automatic && current &&
        current->id == _automaticProtocolObservedNodeId && !name.empty()) {
      const auto transition = ProtocolScenePolicy::transition(_automaticProtocolBaseline, name);
      // Moves on with each accepted reading, so the next one is compared with this protocol and
      // not with the first.
      _automaticProtocolBaseline = name;
      if (transition && transition->to == PhysicalProxyProtocol::hysteria2)
        _addLog("Warning", t(languageCode(), "Automatic scene: VLESS/REALITY/TCP is unavailable; "
                                             "switched seamlessly to Hysteria2/QUIC/UDP"));
      else if (transition && transition->to == PhysicalProxyProtocol::vlessReality)
        _addLog("Connection", t(languageCode(), "Automatic scene: the primary protocol "
                                                "recovered; switched back to VLESS/REALITY/TCP"));
    }
  } catch (...) {
    // Watching only logs; a core that does not answer is asked again on a later tick.
  }
  // The catch above swallows whatever is thrown, so this line is reached after a failure too; left
  // set, the flag would end the watching for good.
  _automaticProtocolObservationRunning = false;
}

// --- stand-ins of flows other areas build ---

// (owned by update installation) No connection waits to be resumed until that flow lands.
base::Task<void> DesktopShellState::_cancelPendingUpdateRecovery() {
  return base::completedTask();
}

} // namespace tovira
