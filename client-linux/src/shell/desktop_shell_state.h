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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/activation_reporter.h"
#include "api/guest_authorization.h"
#include "api/offline_cache.h"
#include "base/date_time.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/task.h"
#include "l10n/translations.h"
#include "models/account_commerce_records.h"
#include "models/auth_state.h"
#include "models/client_manifest.h"
#include "models/client_settings.h"
#include "models/connection_events.h"
#include "models/home_node_card_mode.h"
#include "models/node_info.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"
#include "models/routing.h"
#include "models/runtime_log_entry.h"
#include "models/runtime_usage_counters.h"
#include "models/traffic_snapshot.h"
#include "nodes/import/own_node_import_coordinator.h"
#include "nodes/node_failure_refresh_backoff.h"
#include "runtime/proxy_runtime.h"
#include "shell/shell_view.h"
#include "shell/tray_channel.h"
#include "stores/routing_rules_cache.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

class ApiEndpoints;
class ApplicationRoutingRuleStore;
class LanSharingCredentials;
class LinuxApplicationService;
class NetworkDiagnostics;
class NodeLatencyProbe;
class LinuxReleaseUpdater;
class PersistedAuthStorage;
class ProxyRuntime;
class SystemSettingsService;
class TOVIRAApi;
class TOVIRALinks;
struct NodeLatencyTestResult;
struct NodeLatencyTestSummary;
struct NodeLatencyTestTarget;
class NodeLatencyTestSession;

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
  // The proxy core's lifecycle (`TOVIRARuntimeController` in the application).
  ProxyRuntime* runtime = nullptr;
  TOVIRAApi* api = nullptr;
  // The stored sign-in in the desktop's secret store.
  PersistedAuthStorage* authStorage = nullptr;
  const SystemSettingsService* systemSettings = nullptr;
  // Latency while disconnected: one short run of the service program.
  const NodeLatencyProbe* latencyProbe = nullptr;
  // The machine's name; the latency cache of a device without an account is kept under it.
  std::function<std::string()> hostName{};
  // The signed-in account's offline manifest and usage outbox; sign-out deletes them.
  OfflineManifestCacheStore* offlineManifests = nullptr;
  OfflineUsageOutboxStore* offlineUsageOutbox = nullptr;
  // The HTTP probe of the connection's health checks; without it a check only asks the core.
  const NetworkDiagnostics* diagnostics = nullptr;
  // The recovery of a system proxy an earlier run left behind, started by the application's
  // entry; the settings restore waits for it. None: nothing to wait for.
  std::optional<base::Task<bool>> startupSystemProxyRecovery{};
  // The runner's tray: the menu's state goes out on it, its commands and the exit request come
  // in. None: no tray to publish to.
  TrayChannel* trayChannel = nullptr;
  // Runs a callback once after the window's next frame; without it the loop's next idle turn
  // stands in.
  std::function<void(std::function<void()>)> afterNextFrame{};
  // The password of LAN sharing; stored LAN sharing stays on only while it can be loaded.
  LanSharingCredentials* lanSharingCredentials = nullptr;
  // The signed-in accounts' last known routing rules. None: no copy is kept, and every load
  // finds none.
  RoutingRulesCache* routingRules = nullptr;
  // The website's pages (privacy policy, account deletion, the browser hand-off) in the browser.
  TOVIRALinks* links = nullptr;
  // Puts a text on the desktop's clipboard (the invite code and link, the logs).
  std::function<void(std::string)> copyToClipboard{};
  // Downloads, proves and installs newer releases; made once by the composition root.
  LinuxReleaseUpdater* releaseUpdater = nullptr;
  // The device's per-application routing rules, restored at start-up and saved at each change.
  ApplicationRoutingRuleStore* applicationRoutingRules = nullptr;
  // The installed applications the application picker offers.
  const LinuxApplicationService* applications = nullptr;
  // The service's API hosts; the network log leaves out connections to any of them.
  const ApiEndpoints* apiEndpoints = nullptr;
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

// How a node-list load treats a failure and what it starts afterwards.
struct LoadNodesOptions {
  bool preserveExistingOnError = false;
  bool scheduleAutoConnect = true;
  bool throwOnError = false;
};

// What a reconfiguration of the running core with a routing snapshot takes instead of the
// present settings.
struct RoutingApplyOptions {
  // Checked once the manifest is fetched; false stops the reconfiguration without a change.
  std::function<bool()> isCurrent{};
  std::optional<bool> lanSharing{};
  std::optional<ProxyMode> mode{};
};

// How long automatic reconnect waits after `attempts` attempts: 1, 2, 4, 8, 16, then 30 s.
std::chrono::seconds automaticReconnectDelay(int attempts);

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

  // --- operations one area offers the others ---
  // A test a flow captured before a wait; false once the flow lost its ownership.
  using OwnershipTest = std::function<bool()>;

  // The offline data of the signed-in account on this machine; a guest's is never valid.
  OfflineAccessScope _offlineScope() const;

  // Sign-in session and token renewal.
  bool _ownsAuthGeneration(std::int64_t generation) const;
  // What a credential save asks before each step: whether `unchanged` still holds. The end of
  // the program overtakes no save (one it interrupted would leave the stored sign-in marked
  // unfinished, and the next start signed out), so `unchanged` must not ask for an attached
  // controller, and a controller already gone counts as unchanged: a sign-out before it went
  // has moved the store's own order past the save.
  std::function<bool()> _credentialSaveOwner(std::function<bool()> unchanged) const;
  bool _ownsAuthSession(std::int64_t generation, const std::string& accessToken) const;
  bool _requireLogin(const ViewHandle& view, const std::string& warningKey);
  bool _requireProxyAccess(const ViewHandle& view);
  base::Task<void> _logout(bool notifyServer = true);
  base::Task<void> _clearRejectedPersistedAuth(std::int64_t generation);
  base::Task<void> _stopRuntimeAfterSignOut(OwnershipTest canContinue = {});
  // `scope` none means the present one.
  base::Task<void> _clearOfflineAccess(bool clearUsage = true,
                                       std::optional<OfflineAccessScope> scope = std::nullopt);
  // Runs a request that takes the access token; an expired token is renewed once (shared by
  // every caller at that moment) and the request runs again. Fails with the request's error,
  // "authentication session changed" or "missing bearer token".
  base::Task<void> _withFreshAuth(std::function<base::Task<void>(std::string)> request);
  template <typename T, typename Request> base::Task<T> _withFreshAuthValue(Request request) {
    auto result = std::make_shared<std::optional<T>>();
    std::function<base::Task<void>(std::string)> run =
        [request = std::move(request), result](std::string token) -> base::Task<void> {
      base::Task<T> call = request(std::move(token));
      T value = co_await call;
      *result = std::move(value);
    };
    base::Task<void> ran = _withFreshAuth(std::move(run));
    co_await ran;
    co_return std::move(**result);
  }

  // Node list and manifest.
  base::Task<void> _loadNodes(LoadNodesOptions options = {});
  base::Task<void> _refreshNodes();
  // Starts a paced refresh without waiting for it.
  void _maybeRefreshNodesAfterNodeFailure(std::exception_ptr failure,
                                          bool staleNodeSelection = false);
  base::Task<ClientManifest> _fetchManifestWithOfflineFallback();
  base::Task<void> _restoreOfflineManifest();
  base::Task<void> _selectNode(ViewHandle view, NodeInfo node);

  // Connection.
  base::Task<void> _toggleConnection(ViewHandle view, bool automaticReconnect = false);
  bool _ownsConnectionAttempt(std::int64_t attemptId, std::int64_t authGeneration) const;
  // True when the stop ran and `canContinue` still holds.
  base::Task<bool> _stopRuntimePreservingUsage(OwnershipTest canContinue = {});
  // `port` none means the configured mixed port.
  base::Task<bool> _applySystemProxy(bool enabled, std::optional<int> port = std::nullopt);
  void _stopConnectionTimer();

  // Reconnect, auto-connect and health.
  void _disableAutomaticReconnect();
  void _maybeScheduleAutoConnect();
  base::Task<void> _handleRoutingRuntimeUnhealthy(std::exception_ptr failure);
  base::Task<void>
  _handleOfflineAuthorizationFailure(std::exception_ptr failure, OfflineAccessScope scope,
                                     std::optional<std::int64_t> authGeneration = std::nullopt);
  base::Task<void> _stopRuntimeForSubscriptionBlock(OwnershipTest canContinue = {});

  // --- tray state, client exit and runtime settings ---
  // The client exit waits this long for the runtime to stop before the runner is told to end.
  static constexpr unsigned kClientExitRuntimeStopMs = 7000;
  static constexpr const char* kMixedPortKey = "tovira.mixed_port";
  static constexpr const char* kStartOnBootKey = "tovira.start_on_boot";
  static constexpr const char* kAutoConnectKey = "tovira.auto_connect";
  static constexpr const char* kHealthProbeUrlKey = "tovira.health_probe_url";
  static constexpr const char* kPortSaveFailed = "Port save failed";

  // What the tray menu shows now.
  TrayStateRecord _trayStateRecord() const;
  // One of the controller's busy flags is set; the tray refuses its commands meanwhile.
  bool _trayBusy() const;
  bool _trayCanRefresh() const;
  // Publishes at the end of the next frame, once however often it is asked meanwhile.
  void _scheduleTrayPublication();
  base::Task<void> _handleTrayCommand(TrayCommand command);
  // Starts the client exit once; every request gets the same task.
  base::Task<void> _requestClientExit();
  base::Task<void> _performClientExit();

  // The settings switches and fields.
  base::Task<void> _setAutoConnect(bool enabled);
  base::Task<void> _setStartOnBoot(ViewHandle view, bool enabled);
  // None on success, else the key "Port save failed"; never raises.
  base::Task<std::optional<std::string>> _saveMixedPort(std::int64_t port);
  base::Task<void> _setTelemetryEnabled(bool enabled);
  // Raises "Enter a valid HTTP URL" or "Health probe URL could not be saved".
  base::Task<void> _saveHealthProbeUrl(std::string input);

  // The JSON text of the record last handed to the tray channel.
  std::string _lastTrayStateJson;
  bool _trayPublicationScheduled = false;
  std::optional<base::Task<void>> _clientExitTask;
  // The frame callback of a scheduled publication may outlive the controller; this tells it.
  std::shared_ptr<int> _trayLiveness = std::make_shared<int>(0);
  base::IdleCallback _trayPublicationIdle;
  // Made at first use by the telemetry switch when the milestones have not made it yet (owned
  // by activation milestones).
  std::unique_ptr<ClientActivationReporter> _activationReporter;
  // Restored at start-up (owned by plans and payment).
  std::set<std::string> _dismissedQueuedPlanNotices;

  // Steps and flags of other areas that the tray reads and calls; until each lands its stand-in
  // in desktop_shell_tray.cc does the least the tray relies on.
  // (owned by plans and payment)
  base::Task<void> _refreshPlan();
  // (owned by plans and payment)
  bool _plansRefreshing = false;
  // (owned by own-node import)
  bool _ownNodeImportBusy = false;
  // A required update blocks use (owned by release updates).
  bool _releaseUpdateBlocksUse() const;
  // --- proxy mode, usage scene and latency tests ---
  static constexpr const char* kConnectionModeKey = "tovira.connection_mode";
  static constexpr const char* kProtocolSceneKey = "tovira.protocol_scene";
  // True when the mode is in force (applied now or already chosen); never fails. While
  // connected the core takes it first; a refused change is rolled back in the core and leaves
  // the stored and the chosen mode as they were.
  base::Task<bool> _saveConnectionMode(ProxyMode mode);
  // Reports its own failures.
  base::Task<bool> _applyConnectionMode(ProxyMode mode, OwnershipTest isCurrent);
  base::Task<bool> _changeConnectionMode(ProxyMode mode, OwnershipTest isCurrent);
  // Steps of a connected mode change; each raises on failure.
  base::Task<void> _applyConnectedProxyMode(ProxyMode mode, OwnershipTest isCurrent);
  base::Task<void> _restartConnectedRuntimeForMode(ProxyMode mode, OwnershipTest isCurrent);
  base::Task<void> _startRuntimeForMode(ProxyMode mode, OwnershipTest isCurrent);
  // True when the scene is in force; never fails; a second change while one runs gives false.
  base::Task<bool> _saveProtocolScene(ProtocolScene scene);
  base::Task<bool> _changeProtocolScene(ProtocolScene scene, OwnershipTest isCurrent);
  base::Task<void> _switchRuntimeNodeOwned(NodeInfo node, ClientManifest manifest,
                                           ProtocolScene scene, OwnershipTest isCurrent);
  std::string _protocolSceneLabel(ProtocolScene scene) const;
  // Called by the connection clock; logs the automatic group's switches between protocols.
  void _maybeObserveAutomaticProtocolSelection();
  base::Task<void> _observeAutomaticProtocolSelection(NodeInfo node);
  void _resetAutomaticProtocolObservation();
  // (owned by update installation) Abandons a connection waiting to be resumed after an update.
  base::Task<void> _cancelPendingUpdateRecovery();
  // False while a restored subscription awaits verification (silently) or when the subscription
  // refuses use (with the subscription toast on `view`).
  bool _requireSubscriptionAccess(const ViewHandle& view);

  bool _protocolSceneSwitching = false;
  bool _automaticProtocolObservationRunning = false;
  // Milliseconds of the controller's clock.
  std::optional<std::int64_t> _automaticProtocolObservedAt;
  std::string _automaticProtocolObservedNodeId;
  std::string _automaticProtocolBaseline;

  struct NodeLatencyEndpoint {
    std::string host;
    std::int64_t port = 0;
  };
  // Without ids every available node is tested; a test is dropped while another runs.
  base::Task<void>
  _retestNodeLatencySet(std::optional<std::set<std::string>> nodeIds = std::nullopt,
                        bool retryFailedCache = false, OwnershipTest canContinue = {});
  base::Task<void> _performNodeLatencyRetest(OwnershipTest ownsOperation,
                                             std::optional<std::set<std::string>> nodeIds,
                                             bool retryFailedCache);
  base::Task<void> _retestNodeLatencies();
  base::Task<void> _retestSingleNodeLatency(std::string nodeId);
  base::Task<void> _retestHomeNodeLatencies(ViewHandle view);
  void _goNodesAndRetest();
  void _cancelNodeLatencyTest();
  bool _nodeLatencyTesting() const;
  int _nodeLatencyCooldownSeconds() const;
  base::Task<std::optional<std::int64_t>>
  _measureNodeLatencyTarget(NodeLatencyTestTarget target, std::chrono::milliseconds timeout);
  static std::map<std::string, NodeLatencyEndpoint>
  _nodeEndpointMap(const ClientManifest& manifest);
  static NodeLatencyTestTarget
  _nodeLatencyTargetForNode(const NodeInfo& node,
                            const std::map<std::string, NodeLatencyEndpoint>& endpoints);
  void _applyNodeLatencyTestResult(const NodeLatencyTestResult& result);
  void _recordNodeLatencyTestSummary(const NodeLatencyTestSummary& summary);
  void _startNodeLatencyCooldown();
  static std::string _nodeLatencyErrorMessage(const std::string& language,
                                              std::exception_ptr failure);
  // Node loading calls it after every successful load; runs once per sign-in.
  void _maybeRetestRecommendedNodesOnStartup();
  base::Task<void> _retestRecommendedNodesOnStartup(std::set<std::string> ids);
  base::Task<void> _selectFastestNodeAfterStartupTest(std::int64_t generation);

  bool _latencyTestRunning = false;
  std::int64_t _latencyTestRunCount = 0;
  std::string _latencyTestRunId;
  std::shared_ptr<NodeLatencyTestSession> _latencyTestSession;
  std::set<std::string> _latencyTestingNodeIds;
  int _latencyTestCompleted = 0;
  int _latencyTestTotal = 0;
  // Milliseconds of the controller's clock.
  std::optional<std::int64_t> _latencyCooldownUntil;
  bool _startupLatencyRetestScheduled = false;
  base::IdleCallback _startupLatencyRetestCallback;
  // --- account routing sync and activation ---
  // The re-sync of the routing owner's rules.
  static constexpr unsigned kRoutingSyncMs = 300000;
  // Completes when the activation of the signed-in account's e-mail has ended.
  base::Task<void> _awaitRoutingActivation();
  // The sync in flight for the signed-in account, or a new one; never fails.
  base::Task<void> _syncRouting(bool forceFull = false);
  // True when the snapshot was accepted and is in effect.
  base::Task<bool> _replaceRoutingSnapshot(AccountRoutingSnapshot snapshot, std::string email,
                                           std::int64_t generation);
  // Reconfigures the running core with `snapshot` and the application rules in effect; does
  // nothing without a selected node; fails with the core's error.
  base::Task<void> _applyRoutingToRuntime(AccountRoutingSnapshot snapshot,
                                          RoutingApplyOptions options = {});
  bool _ownsRouting(const std::string& email, std::int64_t generation) const;
  bool _isCurrentRoutingAccount(const std::string& email) const;
  bool _ownsGuestRouting(std::int64_t authGeneration, std::int64_t routingGeneration) const;
  // The signed-in user's e-mail as routing keys it: trimmed, lower case; empty without a user.
  std::string _routingEmail() const;
  // The per-account copy of the rules; created at its first use; none without preferences.
  RoutingRulesCache* _routingRulesCache();
  bool _routingCacheHoldsActive() const;
  base::Task<void> _runRoutingActivation(std::string email, std::int64_t generation);
  base::Task<void> _runRoutingSync(std::string email, bool forceFull, std::int64_t generation,
                                   std::int64_t ticket);

  // The last snapshot accepted locally; what `_routingSnapshot` falls back to when applying a
  // newer one fails.
  AccountRoutingSnapshot _appliedRoutingSnapshot{};
  std::optional<base::Task<void>> _routingActivation;
  std::optional<std::string> _routingActivationEmail;
  std::optional<base::Task<void>> _routingSync;
  std::optional<std::string> _routingSyncEmail;
  // Tells the sync that ends whether the shared record is still its own.
  std::int64_t _routingSyncTicket = 0;
  // The device's application rules, sent to the core beside every domain snapshot (owned by
  // application routing rules).
  std::vector<ApplicationRoutingRule> _applicationRoutingRules;

  // --- domain rule changes (desktop_shell_routing_rules.cc) ---
  // Who may change domain rules now: the guest on this device, or the signed-in account.
  struct GuestRoutingOwnership {
    std::int64_t authGeneration = 0;
    std::int64_t routingGeneration = 0;
  };
  struct AccountRoutingOwnership {
    std::string email;
    std::int64_t generation = 0;
  };
  using AccountRoutingCall =
      std::function<base::Task<AccountRoutingSnapshot>(std::string token, std::int64_t revision)>;
  std::optional<GuestRoutingOwnership> _guestRoutingMutationOwnership() const;
  std::optional<AccountRoutingOwnership> _routingMutationOwnership() const;
  base::Task<void> _addRoutingRule(ViewHandle view, RoutingAction action);
  base::Task<void> _upsertRoutingRule(std::string domain, RoutingAction action);
  base::Task<void> _deleteRoutingRule(AccountDomainRule rule);
  base::Task<void> _moveRoutingRule(AccountDomainRule rule);
  base::Task<void> _setRoutingDefault(RoutingAction action);
  // Runs `change` after the changes before it, if the sign-in and the routing owner are still
  // those of the request; a failure reaches the caller but never the changes behind it.
  base::Task<void> _serializeRoutingMutation(std::function<base::Task<void>()> change);
  // One change: the guest's snapshot computed by `guestChange`, else the account's call.
  base::Task<void>
  _runRoutingMutation(std::function<AccountRoutingSnapshot(const AccountRoutingSnapshot&)> guest,
                      AccountRoutingCall account, std::string failureText);
  base::Task<void> _performAccountRoutingMutation(AccountRoutingOwnership ownership,
                                                  AccountRoutingCall call, std::string failureText);
  base::Task<bool> _refreshRoutingAfterRevisionConflict(AccountRoutingOwnership ownership);
  base::Task<bool> _replaceGuestRoutingSnapshot(AccountRoutingSnapshot snapshot,
                                                GuestRoutingOwnership ownership);
  base::SerialChain _routingMutations;

  // --- application routing rules (desktop_shell_application_rules.cc) ---
  base::Task<void> _addApplicationRoutingRule(ViewHandle view, RoutingAction action);
  base::Task<void> _moveApplicationRoutingRule(ApplicationRoutingRule rule);
  base::Task<void> _deleteApplicationRoutingRule(ApplicationRoutingRule rule);
  base::Task<void> _replaceApplicationRoutingRules(std::vector<ApplicationRoutingRule> rules);
  bool _applicationRoutingRulesSaving = false;
  // --- guest access and sign-in restore ---
  static constexpr const char* kGuestToastDayKey = "tovira.guest.toast_day";
  static constexpr const char* kGuestConversionPendingKey =
      "tovira.guest.monitoring.authenticated_connection.pending";
  static constexpr unsigned kGuestToastDelayMs = 5000;

  // A grant from the cache when still usable, else from the service; a failure leaves the
  // client without guest access. Only while nobody is signed in; never fails.
  base::Task<void> _bootstrapGuest(std::int64_t generation);
  // Installs the grant's nodes, manifest and selection and arms the renewal and the toast.
  void _applyGuestAuthorization(GuestAuthorization grant, std::int64_t generation);
  // Asks the service for a new grant; a failure ends guest access.
  base::Task<void> _refreshGuestAuthorization(std::int64_t generation);
  base::Task<void> _disableGuestAccess(std::exception_ptr failure, std::int64_t generation,
                                       GuestAuthorization failed);
  // Attached, the same auth generation, nobody signed in and a grant held.
  bool _ownsGuestNodeLatencyRefresh(std::int64_t generation) const;
  // `grant` is still the one installed.
  bool _holdsGuestGrant(const GuestAuthorization& grant) const;
  void _scheduleGuestRefresh(const GuestAuthorization& grant, std::int64_t generation);
  void _scheduleGuestToast(GuestAuthorization grant);
  base::Task<void> _showGuestToast(GuestAuthorization grant);
  base::Task<void> _activateGuestRouting(std::int64_t generation);
  void _maybeStartGuestNodeLatencyRefresh(std::int64_t generation);
  base::Task<void> _refreshGuestNodeLatencies(std::int64_t generation,
                                              std::set<std::string> nodeIds);
  // Sends the owed guest-to-account conversion event after a successful connection.
  base::Task<void> _reportPendingGuestAuthenticatedConnection();
  // One state change: no grant, no nodes, the default routing, the account page.
  void _clearGuestState();

  // Confirms a restored sign-in; fails with "authentication session changed".
  base::Task<void> _acceptRestoredAuthSession(AuthSession session, std::int64_t generation,
                                              std::string restoredAccessToken);
  // Works on with the stored session when the service could not confirm it.
  void _resumeCachedAuthSession(PersistedAuth stored, std::exception_ptr failure,
                                std::int64_t generation);

  // The one-time latency refresh of the grant's nodes ran (or found nothing) in this guest stay.
  bool _guestNodeLatencyRefreshStarted = false;

  // --- start-up, lifecycle and teardown ---
  static constexpr unsigned kSubscriptionSyncMs = 60000;
  // What the composition root handed in.
  const DesktopShellInputs& inputs() const { return inputs_; }
  // The settings restore started at start-up; the release-update start-up waits for it.
  std::optional<base::Task<void>> _runtimeSettingsRestore;
  // The sign-in restore (or guest bootstrap) started at start-up: it may wait on the keyring long
  // after the controller has moved on, and whoever ends the controller's work can wait for it.
  std::optional<base::Task<void>> _authBootstrap;
  // The runtime stop for exit: started once, shared by teardown, a detach and the client exit.
  std::optional<base::Task<void>> _runtimeStopForExit;
  base::Task<void> _stopRuntimeForClientExit();
  base::Task<void> _performRuntimeStopForClientExit();
  base::Task<void> _restoreAdministratorState();
  // Flows of later areas that start-up, the lifecycle and teardown start; until each lands its
  // stand-in does the least the rest of the controller relies on (desktop_shell_later.cc).
  base::Task<void> _restoreRuntimeSettings();
  base::Task<void> _bootstrapAuth();
  base::Task<void> _recoverAuthBootstrapFailure(std::exception_ptr failure);
  base::Task<void> _loadPlans();
  base::Task<void> _loadHomepageAnnouncement();
  base::Task<void> _synchronizeSubscription();
  base::Task<void> _initializeReleaseUpdates();
  base::Task<void> _performReleaseCheck(bool requiredOnly);
  void _configureTrayChannel();
  void _removeTrayChannelHandler();
  void _stopConnectionEventCapture();
  bool _releaseUpdatesInitialized = false;

  // --- account data, subscription access and entitlements ---
  static constexpr const char* kExpiryReminderKey = "tovira.expiry-reminder";
  // The quota-exceeded and expired states tell the user, with the plans page as the action; the
  // other blocking states show nothing.
  void _showSubscriptionAccessToast(const ViewHandle& view);
  base::Task<void> _showExpiryReminder(UserInfo user);
  // The sync of the signed-in account's user record and node list: one run per account at a
  // time; never fails.
  base::Task<void> _runSubscriptionSync(std::int64_t generation);
  // Wallet, invite and signed-in devices, one after another. Without a token they are emptied.
  base::Task<void> _loadAccountData(std::optional<std::string> accessToken,
                                    bool throwOnError = false);
  // The account page's cards and actions; none of them fails.
  base::Task<void> _refreshDeviceSessionsCard();
  base::Task<void> _refreshInviteCard();
  base::Task<void> _revokeDeviceSession(ViewHandle view, DeviceSessionInfo device);
  void _copyInviteCode(const ViewHandle& view, std::string code);
  void _copyInviteLink(const ViewHandle& view);
  base::Task<void> _openAccountDeletionInfo();
  base::Task<void> _openPrivacyPolicy();
  // Opens a website page; a failure is logged as a warning after `failureLog`.
  base::Task<void> _openLink(std::function<base::Task<void>()> open, std::string failureLog);
  base::Task<void> _openWebsite(ViewHandle view, std::string redirectTo = "/");
  // Completes once the account is deleted and signed out; fails with `AccountDeletionFailure`.
  base::Task<void> _deleteAccount(std::string password, std::string confirmation);
  // (owned by plans and payment) Readies the payment session of the signed-in account.
  base::Task<void> _ensurePaymentSession();
  // (owned by own-node import) The list without imported nodes, then the state's nodes when the
  // user may use them; the selection re-resolved and the manifest merged again at the next
  // connect.
  void _replaceVisibleOwnNodes(const OwnNodeImportState& state);

  std::optional<WalletInfo> _wallet;
  std::optional<InviteInfo> _invite;
  std::optional<DeviceSessionsInfo> _deviceSessions;
  base::SharedOnce<void> _subscriptionSyncTask;
  std::optional<std::int64_t> _subscriptionSyncGeneration;
  // A sync of this generation found the node list must be reloaded; cleared once it was.
  std::optional<std::int64_t> _pendingNodeReloadGeneration;

  // --- messages and homepage announcement ---
  // One load at a time; a request during a load is dropped.
  base::Task<void> _dismissHomepageAnnouncement();
  // An empty token empties the messages.
  base::Task<void> _loadMessages(std::string accessToken);
  base::Task<void> _openNotifications(ViewHandle view);
  base::Task<bool> _markMessagesRead(ViewHandle view);
  std::string _homepageAnnouncement;
  bool _homepageAnnouncementLoading = false;
  std::string _homepageAnnouncementError;
  MessagesInfo _messages{};

  // --- window switches that other areas own (live traffic, plans page, queued-plan notice) ---
  static constexpr const char* kLiveTrafficKey = "tovira.live_traffic_enabled";
  static constexpr const char* kDismissedQueuedPlanNoticesKey =
      "tovira.dismissed_queued_plan_notices";
  base::Task<void> _setLiveTrafficEnabled(bool enabled);
  void _openPackages();

  // --- live traffic: the overview's rate and chart while connected ---
  static constexpr unsigned kTrafficPollMs = 1000;
  static constexpr std::int64_t kTrafficChartWindowMs = 300000;
  static constexpr std::size_t kMaxTrafficPoints = kTrafficChartWindowMs / kTrafficPollMs + 1;
  // Starts the 1 s refresh when connected, live traffic is on and the window is visible.
  void _startTrafficPolling();
  // Ends the refresh; `clear` also empties the shown rate and chart.
  void _stopTrafficPolling(bool clear = true);
  base::Task<void> _refreshTrafficSnapshot();
  // Empties the chart (the usage reading of the same name is the usage report's).
  void _resetTrafficStats();
  bool _ownsTrafficSample(std::int64_t generation) const;
  base::Task<std::optional<TrafficSnapshot>> _fetchAccountLiveTraffic();
  static std::optional<TrafficSnapshot>
  _combineTrafficSnapshots(const std::optional<TrafficSnapshot>& core,
                           const std::optional<TrafficSnapshot>& account);
  // The present local time as the controller's clock moves it (chart points are stamped with it).
  std::chrono::system_clock::time_point _trafficNow();
  std::optional<TrafficSnapshot> _trafficSnapshot;
  TrafficPointList _trafficPoints = std::make_shared<const std::vector<TrafficPoint>>();
  std::int64_t _trafficSampleGeneration = 0;
  bool _trafficRefreshRunning = false;
  std::optional<std::pair<std::chrono::system_clock::time_point, std::int64_t>> _trafficTimeOrigin;

  // --- usage report: the core's traffic counted into the offline outbox, then delivered ---
  static constexpr unsigned kTrafficMaintenanceMs = 60000;
  // The collection in flight, or a new one: the core's totals since the last reading go into
  // the outbox. Never fails.
  base::Task<void> _collectUsageCounters();
  base::Task<void> _runUsageCollection();
  // Seals the outbox and delivers it; never fails.
  base::Task<void> _flushUsageReport();
  // Delivers the sealed entries of `scope` (none: the present one); fails only when the outbox
  // itself cannot be read or written.
  base::Task<void> _deliverOfflineUsageOutbox(std::optional<OfflineAccessScope> scope,
                                              bool sealPending);
  void _startTrafficMaintenance();
  void _stopTrafficMaintenance();
  base::Task<void> _refreshTrafficMaintenance();
  // The next reading starts from zero; a reading of the core before it is dropped.
  void _resetUsageReportState();
  bool _ownsUsageSample(std::int64_t sampleGeneration, std::int64_t authGeneration,
                        const OfflineAccessScope& scope) const;
  RuntimeUsageCounters _usageBaseline{};
  std::int64_t _usageSampleGeneration = 0;
  base::SharedOnce<void> _usageCollection;
  bool _usageFlushRunning = false;
  std::optional<std::int64_t> _usageDeliveryGeneration;
  bool _trafficMaintenanceRunning = false;

  // --- LAN sharing: the settings switch and the password reset, one change at a time ---
  static constexpr const char* kLanSharingKey = "tovira.lan_sharing";
  base::Task<void> _setLanSharing(bool enabled);
  base::Task<void> _rotateLanSharingPassword();
  // Runs `body` after every earlier LAN-sharing change has ended, failed or not.
  base::Task<void> _withLanSharingMutation(std::function<base::Task<void>()> body);
  base::Task<void> _setLanSharingInChain(bool enabled);
  base::Task<void> _rotateLanSharingPasswordInChain();
  // Raises "LAN sharing could not be saved. Check available storage." when nothing was stored.
  base::Task<void> _persistLanSharing(bool enabled);
  base::SerialChain _lanSharingMutations;

  // --- network log: the core's connection events as rows, newest first ---
  static constexpr std::size_t kMaxNetworkLogEntries = 500;
  static constexpr std::size_t kMaxRecordedConnectionKeys = 1000;
  static constexpr std::size_t kKeptRecordedConnectionKeys = 600;
  // Events of one batch kept at most: only the newest rows survive a batch anyway, so a burst
  // between two flushes holds no more than this.
  static constexpr std::size_t kMaxPendingConnectionEvents = 2000;
  static constexpr unsigned kConnectionEventFlushVisibleMs = 750;
  static constexpr unsigned kConnectionEventFlushHiddenMs = 5000;
  static constexpr const char* kShowLogsKey = "tovira.show_logs";
  void _startConnectionEventCapture();
  void _onConnectionEvent(RuntimeConnectionInfo event);
  void _flushConnectionEvents();
  void _rescheduleConnectionEventFlush();
  void _recordConnections(std::vector<RuntimeConnectionInfo> events);
  NetworkLogEntry _networkLogFromConnection(const RuntimeConnectionInfo& event);
  static std::string _connectionOutbound(const RuntimeConnectionInfo& event);
  static std::optional<std::string> _connectionRule(const RuntimeConnectionInfo& event);
  std::optional<std::string> _connectionNodeName(const RuntimeConnectionInfo& event) const;
  std::string _connectionLogApiBase() const;
  base::Task<void> _setShowLogs(bool show);
  void _copyLogs(const ViewHandle& view, std::string text);
  void _clearLogs(const ViewHandle& view);
  std::unique_ptr<RuntimeEventSubscription> _connectionEventSubscription;
  std::deque<RuntimeConnectionInfo> _pendingConnectionEvents;
  // Events a full batch let go since the last flush; the flush logs how many.
  std::size_t _droppedConnectionEvents = 0;
  std::deque<NetworkLogEntry> _networkLog;
  // Keys in the order they were recorded, and the same keys for lookup.
  std::deque<std::string> _recordedConnectionKeyOrder;
  std::set<std::string> _recordedConnectionKeys;
  std::int64_t _networkLogSequence = 0;
  base::Task<void> _dismissQueuedNotice();
  bool _queuedNoticeDismissed() const;

  // Applies a change of fields and lets the window redraw; only while attached.
  void _rebuild(const std::function<void()>& change = {});

  // --- sign-in session and token renewal ---
  static constexpr const char* kAuthSessionChanged = "authentication session changed";

  // The account page's operations; each fails with the service's or the state's error.
  base::Task<void> _login(std::string account, std::string password, std::string code);
  base::Task<void> _loginRevokingDevice(std::string account, std::string password, std::string code,
                                        DeviceSessionInfo device);
  base::Task<void> _register(std::string email, std::string password, std::string code,
                             std::string invite);
  // `purpose` is "register", "password_reset" or "login".
  base::Task<void> _sendAuthCode(std::string email, std::string purpose);
  base::Task<void> _resetPassword(std::string email, std::string newPassword, std::string code);
  base::Task<void> _changePassword(std::string currentPassword, std::string newPassword);
  // Installs a new session unless another sign-in, a sign-out or an account change came first
  // ("authentication session changed").
  base::Task<void> _applyAuthSession(AuthSession session, std::int64_t loginGeneration,
                                     std::int64_t authGeneration);

  static bool _isExpiredAuthError(std::exception_ptr failure);
  // The renewal in flight, or a new one; every caller that needs a renewal meanwhile joins it.
  base::Task<AuthSession> _refreshAuthSession(std::int64_t generation, std::string failedToken);
  base::Task<AuthSession> _refreshAuthSessionOnce(std::string refreshToken, std::int64_t generation,
                                                  std::string failedToken);
  base::Task<AuthSession> _refreshAndPersistAuth(std::string refreshToken, std::int64_t generation,
                                                 std::string failedToken);
  base::Task<void> _commitRenewedAuthSession(AuthSession committed, std::int64_t generation,
                                             std::string failedToken,
                                             std::shared_ptr<std::string> tracked);
  // Stores owed credentials of the current session; joins a save in flight; never fails.
  base::Task<void> _retryPendingAuthCredentialSave();
  base::Task<void> _savePendingAuthCredentials();
  // A failure's own printed text, for log lines.
  static std::string _failureText(std::exception_ptr failure);

  // Moves on at every sign-in, registration and sign-out: a sign-in answered after a newer one
  // started is not applied.
  std::int64_t _loginGeneration = 0;
  // Moves on whenever the session's tokens are replaced.
  std::int64_t _authSessionRevision = 0;
  base::SharedOnce<AuthSession> _authRefreshTask;
  // A renewed or restored session whose storage is still owed, with its auth generation.
  std::optional<std::pair<std::int64_t, AuthSession>> _pendingAuthCredentialSave;
  base::SharedOnce<void> _authCredentialSaveTask;

  // Steps of flows built later that the session calls; until they land they do nothing.
  bool _guestGrantHeld() const;
  base::Task<void> _clearGuestAccessCache();
  // Forgets the guest grant and its one-time latency refresh (part of one state change).
  void _dropGuestGrant();
  void _recordGuestLifecycleEvent(GuestLifecycleEventType type, GuestEventMetadata metadata);
  void _openAccount(std::string entryPoint);
  void _resetNodeFailureRefreshBackoff();
  // Stops the running own-node import or removal from counting; `notify` false changes the
  // flags without a redraw (teardown).
  void _cancelOwnNodeImport(bool notify = true);
  void _closePaymentSession();
  void _cancelPendingInitialNodeLatencyRefresh();
  void _clearRoutingOwnership();
  base::Task<void> _clearUpdateConnectionResume();
  // Reminds once per device of a plan that ends within 3 days; callers do not wait.
  void _maybeShowExpiryReminder(UserInfo user);
  base::Task<void> _enforceUserEntitlements(UserInfo user, std::int64_t generation);
  // Delivers the present scope's outbox without waiting.
  void _retryOfflineUsageOutbox(bool sealPending);
  // Share links, account data and messages, each loaded on its own.
  void _loadAccountBoundData(std::string accessToken);
  void _activateRouting(std::string email);
  void _reportActivation(std::string milestone, std::string accessToken);

  // --- node list, offline manifest and node selection ---
  static constexpr const char* kSelectedNodeKey = "tovira.selected_node";
  // The manifest with the user's imported nodes appended whose id and name the service's nodes
  // leave free.
  base::Task<ClientManifest> _mergeManifestWithOwnNodes(ClientManifest manifest);
  // Keeps the manifest as the verified offline copy of `scope`; skipped without a valid scope
  // or a signed-in user.
  base::Task<void> _saveOfflineManifest(base::SharedJson raw, OfflineAccessScope scope);
  // The offline copy applied after a transient failure, or none. Nothing is applied once the
  // sign-in of `authGeneration` or the scope moved on.
  base::Task<std::optional<ClientManifest>> _fallbackToOfflineManifest(std::exception_ptr failure,
                                                                       OfflineAccessScope scope,
                                                                       std::int64_t authGeneration);
  // The stored copy read as a manifest and as node-list entries, on a worker.
  struct OfflineManifestRead {
    ClientManifest manifest;
    std::vector<NodeInfo> nodes;
  };
  static base::Task<OfflineManifestRead> _readOfflineManifest(OfflineManifestCacheRecord record);
  void _applyOfflineManifest(OfflineManifestRead read);
  base::Task<void> _refreshNodesAfterNodeFailure(std::int64_t ticket);
  std::vector<NodeInfo>
  _privateNodesForBlockedSubscription(const std::vector<NodeInfo>& nodes) const;
  bool _canCreatePrivateNodes() const;
  // The present subscription access refuses use (quota exceeded, expired, inactive, blocked by
  // the service); a guest's grant never does.
  bool _subscriptionAccessBlocking() const;
  // What the subscription allows now: a guest's from the grant, else the user's alert state,
  // else the unknown state.
  SubscriptionAccessState _subscriptionAccess() const;
  // The load scope of displayed node loads: API base, "|", the user's e-mail.
  std::string _nodeLoadCacheScope() const;
  // Reads the signed-in user again and installs the answer while the sign-in is unchanged.
  base::Task<UserInfo> _refreshCurrentUser();
  // The user's imported nodes, read from the keyring once per user.
  base::Task<OwnNodeImportState> _loadOwnNodeStateForCurrentUser();
  base::Task<void> _applyNodeSelection(ViewHandle view, NodeInfo node, OwnershipTest isCurrent);
  // The steps of `_applyNodeSelection` while health monitoring is held.
  base::Task<void> _applyNodeSelectionSteps(ViewHandle view, NodeInfo node,
                                            OwnershipTest isCurrent);
  base::Task<void> _restoreSelectedNodeAfterSwitchFailure(NodeInfo previous,
                                                          OwnershipTest isCurrent,
                                                          std::optional<ClientManifest> manifest);
  // Moves the running core to the node under `scene`; raises on failure.
  base::Task<void> _switchRuntimeNode(NodeInfo node, ClientManifest manifest, ProtocolScene scene,
                                      OwnershipTest isCurrent);
  // The verified offline manifests the composition root handed in; without them no offline
  // copy is kept (a copy kept elsewhere would outlive the sign-out that must delete it).
  OfflineManifestCacheStore* _offlineManifestCache() const { return inputs_.offlineManifests; }

  bool _refreshingNodes = false;
  NodeFailureRefreshBackoff _nodeFailureRefreshBackoff;
  // The verified guest grant; its nodes and manifest stand in for the service's while no one
  // is signed in.
  std::optional<GuestAuthorization> _guestAuthorization;
  OwnNodeImportState _ownNodeState;
  std::string _ownNodeStateUserId;
  std::int64_t _ownNodeImportGeneration = 0;
  OwnNodeImportCoordinator _ownNodeImportCoordinator;
  std::shared_ptr<OwnNodeStore> _ownNodeStore;

  // --- own-node import, refresh and removal (desktop_shell_own_nodes.cc) ---
  // Each fails with `OwnNodeImportCancelled` when refused while busy or superseded, with an
  // `OwnNodeImportException` written for the user, or with the importer's or store's failure.
  base::Task<int> _importOwnNodes(OwnNodeImportRequest request);
  // 0 when there is nothing to download again.
  base::Task<int> _refreshOwnNodes();
  base::Task<void> _clearOwnNodes();
  bool _canUseOwnNodes() const;
  // Window shown, both generations, the user and the permission as captured.
  bool _ownsOwnNodeOperation(std::int64_t authGeneration, std::int64_t importGeneration,
                             const std::string& userId) const;
  // Stops a connection that runs through an own node before its nodes change.
  base::Task<void> _stopOwnNodeConnection(OwnershipTest isCurrent);
  std::shared_ptr<OwnNodeImporter> _ownNodeImporterForUse();
  std::shared_ptr<OwnNodeStore> _ownNodeStoreForUse();
  bool _ownNodeImportCancellable = false;
  // Made at its first import with an HTTP client of its own, kept for the controller's life.
  std::shared_ptr<OwnNodeImporter> _ownNodeImporter;

  // --- connection, reconnect and health ---
  // Runs `action` as the next link of the connection chain; its failure passes through.
  template <typename T>
  base::Task<T> _serializeConnectionMutation(std::function<base::Task<T>()> action) {
    base::Task<base::SerialChain::Guard> joining = _connectionMutations.join();
    base::SerialChain::Guard link = co_await joining;
    base::Task<T> run = action();
    if constexpr (std::is_void_v<T>) {
      co_await run;
    } else {
      T value = co_await run;
      co_return value;
    }
  }
  // Fails with "connection session changed" when `stillCurrent` gives false.
  static void _requireCurrentConnectionMutation(const OwnershipTest& stillCurrent);
  base::Task<void> _stopRuntime();
  // Undoes a start whose connect lost its ownership; never fails, reports nothing.
  base::Task<void> _cleanupAbandonedConnectionAttempt();
  base::Task<ClientManifest> _manifestForProtocolScene();
  // The connection clock: a 1 s tick that adds to the shown duration while connected.
  void _startConnectionTimer();
  void _refreshConnectionDuration();
  // Seconds shown as the connection time; a write after teardown is ignored.
  std::int64_t _connectedDuration() const;
  void _setConnectedDuration(std::int64_t seconds);
  std::string _connectionDurationLabel() const;
  // "59:59" below an hour, else "01:02:05".
  static std::string _formatConnectionDuration(std::int64_t seconds);
  // Holds while a required update blocks use or an update installs.
  bool _releaseBlocksNewConnection() const;

  void _scheduleAutomaticReconnect();
  base::Task<void> _attemptAutomaticReconnect();
  void _startConnectionHealthMonitoring();
  void _stopConnectionHealthMonitoring();
  void _invalidateConnectionHealthCheck();
  void _scheduleConnectionHealthCheck(std::chrono::milliseconds delay);
  base::Task<void> _verifyConnectionHealth();
  bool _acceptsConnectionHealthCheck(std::int64_t attemptId, std::int64_t authGeneration,
                                     std::int64_t healthGeneration, ProxyMode mode,
                                     const std::string& nodeId) const;
  base::Task<void> _disconnectAfterConnectionLoss(std::exception_ptr failure);
  base::Task<void> _connectAfterStartup();

  std::int64_t _healthCheckGeneration = 0;
  bool _healthCheckRunning = false;
  int _healthCheckFailures = 0;
  // The start-up release decision is known; auto-connect waits for it.
  bool _releaseDecisionReady = false;
  // Steps of the connection area that run inside the chain; false when the flow stopped
  // quietly because it no longer owns the connection.
  base::Task<bool> _connectInChain(ViewHandle view, bool automaticReconnect,
                                   std::optional<NodeInfo> target, std::int64_t attemptId,
                                   std::int64_t authGeneration, std::shared_ptr<bool> coreStarted);
  base::Task<bool> _disconnectInChain(std::int64_t attemptId, std::int64_t authGeneration);
  // Whether the connect still owns the connection after the core started; when not, the core
  // and the system proxy are taken back down first.
  base::Task<bool> _ownsStartedAttempt(std::int64_t attemptId, std::int64_t authGeneration);
  base::Task<void> _stopAfterConnectionLoss(std::int64_t token);
  void _watchForRuntimeLoss();
  base::Task<void> _restoreSystemProxyQuietly();
  bool _ownsUsageScope(std::int64_t authGeneration, const OfflineAccessScope& scope) const;
  // Ends with the controller, so a runtime-loss report after it touches nothing.
  std::shared_ptr<int> _connectionLiveness = std::make_shared<int>(0);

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
  void _setWindowVisible(bool visible);
  void _publishTrayState();

  DesktopShellInputs inputs_;
  base::Clock& clock_;
  bool startedUp_ = false;
  base::IdleCallback renderRequest_;
};

} // namespace tovira
