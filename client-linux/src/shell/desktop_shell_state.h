#pragma once

// The application controller: one state object for the whole client, between the window and
// the services. Its members live in files by area (this one, start-up and teardown, and one per
// flow as they are built); all of them run on the UI loop and share these fields.
//
// Overlapping flows stay consistent through ownership tokens: a flow captures the token it
// belongs to before a wait and, after it, drops quietly when the token moved on or the
// controller was torn down.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/task.h"
#include "l10n/translations.h"
#include "models/auth_state.h"
#include "models/client_manifest.h"
#include "models/client_settings.h"
#include "models/home_node_card_mode.h"
#include "models/node_info.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"
#include "models/routing.h"
#include "models/runtime_log_entry.h"
#include "models/runtime_usage_counters.h"
#include "shell/shell_view.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

class NodeLatencyProbe;
class TOVIRARuntimeController;
struct NodeLatencyTestResult;

// What the composition root hands the controller; it outlives the controller.
struct DesktopShellInputs {
  std::string platformLabel = "Linux";
  // One of "en", "es", "pt", "id", "zh".
  std::string languageCode = "en";
  // The root view: toasts of the controller's own flows go there.
  ViewHandle rootView{};
  // Asks the window to redraw from the controller's state on its next loop turn.
  std::function<void()> render{};
  // Time of every timer of the controller.
  base::Clock* clock = nullptr;
  base::Prefs* prefs = nullptr;
  TOVIRARuntimeController* runtime = nullptr;
  // Latency while disconnected: one short run of the service program.
  const NodeLatencyProbe* latencyProbe = nullptr;
  // The machine's name; the latency cache of a device without an account is kept under it.
  std::function<std::string()> hostName{};
};

// One remembered use of a node; the recent list is newest first and at most 12 long.
struct RecentNodeUsage {
  std::string nodeId;
  base::DateTime lastUsedAt = base::DateTime::fromMilliseconds(0, false);
  std::int64_t useCount = 0;

  // An unreadable entry reads as the empty usage (empty id), which is always dropped.
  static RecentNodeUsage fromJson(const base::Json& value);
  base::Json toJson() const;
  bool operator==(const RecentNodeUsage&) const = default;
};

// The available node with the smallest measured latency above 0, the first on ties.
std::optional<NodeInfo> fastestMeasuredAvailableNode(const std::vector<NodeInfo>& nodes);

class DesktopShellState {
public:
  static constexpr std::size_t kMaxLogEntries = 500;

  explicit DesktopShellState(DesktopShellInputs inputs);
  DesktopShellState(const DesktopShellState&) = delete;
  DesktopShellState& operator=(const DesktopShellState&) = delete;
  ~DesktopShellState();

  // --- entered by the window ---
  // When the controller is first attached.
  void startUp();
  void onLifecycleChange(ShellLifecycle state);
  // The window's configuration was handed in again (its language may have changed).
  void onLanguageChange(std::string languageCode);
  // When the controller leaves the window; waits for nothing.
  void tearDown();

  bool attached() const { return startedUp_ && !_tornDown; }
  const std::string& languageCode() const { return inputs_.languageCode; }

  // --- in-app log and toasts ---
  void _addLog(std::string level, std::string message);
  void _showToast(const ViewHandle& view, const std::string& key, const std::string& tone,
                  const TranslationValues& variables = {});
  void _showStateToast(const std::string& key, const std::string& tone);
  void _showRuntimeToast(const ViewHandle& view, const std::string& label,
                         std::exception_ptr failure);
  void _showStateRuntimeToast(const std::string& label, std::exception_ptr failure);

  // --- node checks before connecting ---
  std::optional<ManifestNode> _manifestNodeForNode(const NodeInfo& node,
                                                   const ClientManifest& manifest) const;
  static bool _manifestNodeHasRequiredRuntimeFields(const ManifestNode& node);
  // The node to connect to, with its endpoint from the manifest; a node that failed before is
  // measured once more. Fails with "Node failed, unable to connect".
  base::Task<NodeInfo> _validateNodeBeforeConnection(NodeInfo node, ClientManifest manifest);
  // Fails with the translated "does not support the selected scene" text.
  ProtocolScene _effectiveProtocolSceneForNode(const ManifestNode& node,
                                               ProtocolScene requested) const;
  // (offers Hysteria2, offers VLESS/REALITY).
  static std::pair<bool, bool> _protocolSceneAvailability(const ManifestNode& node);
  void _markNodeFailed(const NodeInfo& node);
  void _markNodeLatencySuccess(const NodeInfo& node, std::int64_t latencyMs);

  // --- node choice, favourites and recent nodes ---
  static constexpr std::size_t kMaxFavoriteNodes = 5;
  static constexpr std::size_t kMaxRecentNodes = 12;
  static constexpr std::size_t kMaxFrequentNodes = 5;
  static std::optional<std::string> _resolveStoredNodeId(const std::vector<NodeInfo>& nodes,
                                                         std::optional<std::string> stored);
  static std::optional<std::string> _resolveSelectedNodeId(const std::vector<NodeInfo>& nodes,
                                                           std::optional<std::string> stored);
  std::optional<NodeInfo> _selectedNode() const;
  std::vector<NodeInfo> _favoriteNodes() const;
  std::vector<NodeInfo> _frequentNodes() const;
  base::Task<void> _toggleFavoriteNode(std::string nodeId);
  static std::vector<std::string> _decodeFavoriteNodeIds(std::optional<std::string> stored);
  base::Task<void> _recordNodeUsage(NodeInfo node);
  std::vector<RecentNodeUsage> _recordedNodeUsagesFor(const NodeInfo& node) const;
  static std::vector<RecentNodeUsage>
  _normalizeRecentNodeUsages(std::vector<RecentNodeUsage> usages);
  static base::Task<void> _persistRecentNodeUsages(std::vector<RecentNodeUsage> usages,
                                                   base::Prefs& prefs);
  static std::vector<RecentNodeUsage> _decodeRecentNodeUsages(std::optional<std::string> stored);
  base::Task<void> _setHomeNodeCardMode(HomeNodeCardMode mode);

  // --- latency measurement and its cache ---
  // Through the running service while connected or busy, else the one-shot probe.
  base::Task<std::optional<std::int64_t>>
  _measureDirectNodeLatency(std::string host, std::int64_t port, std::chrono::milliseconds timeout);
  void _queueNodeLatencyCacheWrite(NodeLatencyTestResult result,
                                   std::optional<std::int64_t> retainedLatencyMs = std::nullopt);
  std::string _latencyCacheScope() const;
  // The tail of the latency-cache writes; they run one after another in the order queued.
  base::Task<void> _latencyCacheWriteTail = base::completedTask();

  // Applies a change of fields and lets the window redraw; only while attached.
  void _rebuild(const std::function<void()>& change = {});

  // --- fields every flow shares ---
  int _pageIndex = 0;
  bool _connected = false;
  bool _connectionBusy = false;
  std::int64_t _connectionAttemptId = 0;
  // Connection mutations run one after another.
  base::SerialChain _connectionMutations;
  std::optional<std::chrono::system_clock::time_point> _connectedAt;
  // Seconds shown as the connection time; released at teardown, after which writes are ignored.
  std::optional<std::int64_t> _connectedDurationSeconds = 0;
  bool _autoReconnectArmed = false;
  int _autoReconnectAttempts = 0;
  ProxyMode _proxyMode = ProxyMode::rule;
  ProtocolScene _protocolScene = ProtocolScene::automatic;
  std::optional<ClientManifest> _runtimeManifest;
  ClientSettings _settings{};
  bool _runningAsAdministrator = false;
  bool _windowVisible = true;
  std::vector<NodeInfo> _nodes;
  bool _loadingNodes = true;
  std::optional<ClientManifest> _manifest;
  std::optional<std::string> _selectedNodeId;
  bool _automaticNodeChoicePending = false;
  std::int64_t _nodeSelectionGeneration = 0;
  std::int64_t _latencyTestGeneration = 0;
  AccountRoutingSnapshot _routingSnapshot{};
  AccountRoutingSnapshot _accountRoutingSnapshot{};
  AccountRoutingSnapshot _guestRoutingSnapshot{};
  std::int64_t _routingGeneration = 0;
  std::string _routingStatus = "idle";
  bool _liveTrafficEnabled = true;
  bool _showLogs = false;
  AuthState _auth = AuthState::signedOut();
  std::int64_t _authGeneration = 0;
  bool _restoredSubscriptionUnverified = false;
  HomeNodeCardMode _homeNodeCardMode = HomeNodeCardMode::recommended;
  std::optional<NodeInfo> _pendingSelectedNode;
  std::vector<RecentNodeUsage> _recentNodeUsages;
  std::vector<std::string> _favoriteNodeIds;
  RuntimeUsageCounters _usageCounters{};

  // Owned here.
  std::deque<RuntimeLogEntry> _logs;
  bool _tornDown = false;
  bool _runtimeSettingsRestored = false;

  // --- timers; teardown cancels every one ---
  base::PeriodicTimer _subscriptionSyncTimer;
  base::PeriodicTimer _connectionTimer;
  base::PeriodicTimer _trafficPollTimer;
  base::PeriodicTimer _trafficMaintenanceTimer;
  base::OneShotTimer _healthCheckTimer;
  base::OneShotTimer _reconnectTimer;
  base::OneShotTimer _autoConnectTimer;
  base::PeriodicTimer _latencyCooldownTimer;
  base::PeriodicTimer _routingSyncTimer;
  base::OneShotTimer _guestRefreshTimer;
  base::OneShotTimer _guestToastTimer;
  base::OneShotTimer _connectionEventFlushTimer;

  base::Clock& clock() { return clock_; }

private:
  // Hooks of flows that start-up, the lifecycle and teardown call. Each flow fills in its own
  // as it is built; until then they do nothing.
  void _recordNodeCheck(const NodeInfo& node, bool success, std::int64_t latencyMs);
  void _disableAutomaticReconnect();
  void _stopRuntimeForClientExit();
  void _setWindowVisible(bool visible);
  void _publishTrayState();

  DesktopShellInputs inputs_;
  base::Clock& clock_;
  bool startedUp_ = false;
  base::IdleCallback renderRequest_;
};

} // namespace tovira
