// The user's choice of a node: checked against access and the plan, applied on the connection
// chain (the running core switched to it while connected, and back to the previous node when
// that fails), remembered in the preferences and counted as one use.

#include <algorithm>

#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "models/runtime_error.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

// Used both when there are no preferences and when a write is refused, since in either case the
// choice would not be remembered.
constexpr const char* kSelectionRejected = "selected node preference write was rejected";
constexpr const char* kGuestLockedTag = "guest-locked";
constexpr int kPackagesPage = 2;
constexpr int kAccountPage = 3;

bool shown(const ViewHandle& view) {
  return !view.expired();
}

} // namespace

// Refuses early what needs no turn on the connection chain, then records the choice as pending and
// queues for the change itself. The checks that can change while it waits are made again through
// isCurrent.
base::Task<void> DesktopShellState::_selectNode(ViewHandle view, NodeInfo node) {
  if (!shown(view))
    co_return;
  if (!_requireProxyAccess(view))
    co_return;
  // The subscription gate: a restored subscription awaiting fresh data refuses quietly.
  if (_restoredSubscriptionUnverified || _subscriptionAccessBlocking())
    co_return;

  if (node.isOwnNode && !canUseOwnNodes(_auth.user)) {
    _showToast(view, "Your current plan does not allow using imported nodes", "warning");
    _rebuild([&] { _pageIndex = kPackagesPage; });
    co_return;
  }
  if (!node.available) {
    // This tag sets apart nodes that signing in would unlock, so the guest is led to the account
    // page and not told of a fault.
    if (std::find(node.tags.begin(), node.tags.end(), kGuestLockedTag) != node.tags.end()) {
      _rebuild([&] { _pageIndex = kAccountPage; });
      _showToast(view, "Sign in to unlock all nodes", "info");
      co_return;
    }
    _addLog("Warning", "Node is unavailable");
    _showToast(view, "Node is unavailable", "warning");
    co_return;
  }

  // Each accepted choice takes a new number, which retires the earlier ones. If the first gets 5
  // and a second gets 6 while the first still waits, the first finds 6 when its turn comes and
  // applies nothing.
  const std::int64_t selection = ++_nodeSelectionGeneration;
  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t attemptId = _connectionAttemptId;
  _automaticNodeChoicePending = false;
  _pendingSelectedNode = node;
  _rebuild();
  const bool ownNode = node.isOwnNode;
  // Called again after waits: a newer choice, another connection attempt or sign-in, a blocked
  // subscription or a plan that lost imported nodes each stop the change.
  OwnershipTest isCurrent = [this, selection, authGeneration, attemptId, ownNode] {
    return _nodeSelectionGeneration == selection &&
           _ownsConnectionAttempt(attemptId, authGeneration) && !_subscriptionAccessBlocking() &&
           (!ownNode || canUseOwnNodes(_auth.user));
  };

  try {
    auto turn = _connectionMutations.join();
    // The guard holds the turn until the try block ends, so no other change on the chain can run
    // between the steps of this one.
    base::SerialChain::Guard link = co_await turn;
    if (isCurrent()) {
      auto applying = _applyNodeSelection(view, node, isCurrent);
      co_await applying;
    }
  } catch (...) {
    // The step reports its own failures; a broken chain only ends the selection.
  }
  // Only the latest choice may clear the pending node; an overtaken one would erase its
  // successor's.
  if (_nodeSelectionGeneration == selection)
    _pendingSelectedNode.reset();
}

base::Task<void> DesktopShellState::_applyNodeSelection(ViewHandle view, NodeInfo node,
                                                        OwnershipTest isCurrent) {
  // A health check in the middle of the change would judge a core that is switching nodes.
  const bool monitored = _connected && _autoReconnectArmed;
  if (monitored)
    _stopConnectionHealthMonitoring();
  try {
    base::Task<void> applying = _applyNodeSelectionSteps(view, node, isCurrent);
    co_await applying;
  } catch (...) {
    // The steps report their own failures.
  }
  // Connection and auto-reconnect are read again, as either may have ended during the change, and
  // monitoring must not start for a connection that is gone.
  if (isCurrent() && monitored && _connected && _autoReconnectArmed)
    _startConnectionHealthMonitoring();
}

// Switches the core first, then writes the preferences, and updates the state last. A failure in
// the earlier steps thus leaves the shown selection as it was, and only the running core has to be
// taken back.
base::Task<void> DesktopShellState::_applyNodeSelectionSteps(ViewHandle view, NodeInfo node,
                                                             OwnershipTest isCurrent) {
  const std::optional<NodeInfo> previous = _selectedNode();
  const std::optional<ClientManifest> previousRuntimeManifest = _runtimeManifest;
  bool staleSelection = false;
  std::exception_ptr failure;
  try {
    // While disconnected under the automatic scene the choice only needs to be stored. Under a
    // fixed scene the node must still be found in the manifest, but no core is switched.
    if (_connected || _protocolScene != ProtocolScene::automatic) {
      ClientManifest manifest;
      if (_manifest) {
        manifest = *_manifest;
      } else {
        auto fetching = _fetchManifestWithOfflineFallback();
        manifest = co_await fetching;
      }
      if (!isCurrent())
        co_return;
      const auto entry = _manifestNodeForNode(node, manifest);
      if (!entry) {
        // The manifest no longer knows the node, so the list is out of date; the mark asks for a
        // refresh without the connectivity test.
        staleSelection = true;
        throw base::StateError(t(languageCode(), "No available nodes"));
      }
      const ProtocolScene scene = _effectiveProtocolSceneForNode(*entry, _protocolScene);
      if (_connected) {
        auto switching = _switchRuntimeNode(node, manifest, scene, isCurrent);
        co_await switching;
        if (!isCurrent())
          co_return;
      }
    }
    if (!inputs_.prefs)
      throw base::StateError(kSelectionRejected);
    const std::vector<RecentNodeUsage> usages = _recordedNodeUsagesFor(node);
    auto written = inputs_.prefs->setString(kSelectedNodeKey, node.id);
    if (!co_await written)
      throw base::StateError(kSelectionRejected);
    if (!isCurrent())
      co_return;
    auto persisted = _persistRecentNodeUsages(usages, *inputs_.prefs);
    co_await persisted;
    if (!isCurrent())
      co_return;
    _rebuild([&] {
      _selectedNodeId = node.id;
      _recentNodeUsages = usages;
    });
    // A successful choice while connected clears the backoff left by earlier node failures.
    if (_connected)
      _nodeFailureRefreshBackoff.reset();
    _addLog("Connection", "Selected node: " + node.name);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isCurrent())
    co_return;
  // The previous node is restored before the failure is shown. Without a connection there is no
  // core to take back.
  if (_connected && previous) {
    auto restoring =
        _restoreSelectedNodeAfterSwitchFailure(*previous, isCurrent, previousRuntimeManifest);
    co_await restoring;
  }
  if (!shown(view) || !isCurrent())
    co_return;
  _showRuntimeToast(view, "Node switch failed", failure);
  _addLog("Error", "Node switch failed: " + formatRuntimeError(failure));
  _maybeRefreshNodesAfterNodeFailure(failure, staleSelection);
}

base::Task<void> DesktopShellState::_restoreSelectedNodeAfterSwitchFailure(
    NodeInfo previous, OwnershipTest isCurrent, std::optional<ClientManifest> manifest) {
  try {
    ClientManifest used;
    // The manifest the core was running with comes first, as the previous node is known to have
    // worked with it. The held one and then a fetched one stand in when there is none.
    if (manifest) {
      used = std::move(*manifest);
    } else if (_manifest) {
      used = *_manifest;
    } else {
      auto fetching = _fetchManifestWithOfflineFallback();
      used = co_await fetching;
    }
    if (!isCurrent())
      co_return;
    const auto entry = _manifestNodeForNode(previous, used);
    if (!entry)
      co_return;
    const ProtocolScene scene = _effectiveProtocolSceneForNode(*entry, _protocolScene);
    auto switching = _switchRuntimeNode(previous, used, scene, isCurrent);
    co_await switching;
  } catch (...) {
    // Only logged, because the caller goes on to show the failure that made the restore necessary.
    _addLog("Error", "Node restore after switch failure failed: " +
                         base::describeException(std::current_exception()));
  }
}

} // namespace tovira
