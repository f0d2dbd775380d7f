// Latency test runs for the pages and for start-up: which nodes to measure, measurements of the
// last ten seconds reused from the cache, each node's endpoint from itself or the manifest, one
// tester run whose results reach the list and the cache as they arrive, a summary line, cancel,
// and the cooldown the overview shows. After the first node load of a sign-in the recommended
// nodes are measured once, and the fastest is chosen when no node had been chosen yet.

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "l10n/translations.h"
#include "models/home_node_cards.h"
#include "models/node_latency_rejected_exception.h"
#include "models/runtime_error.h"
#include "nodes/node_latency_cache_storage.h"
#include "nodes/node_latency_tester.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

constexpr unsigned kCooldownTickMs = 1000;
constexpr std::int64_t kCooldownMs = 10000;
constexpr int kNodeListPage = 1;

// Used both to fill the endpoint map and to search it, so the two sides must keep sharing it: "
// HK-1 " and "hk-1" meet under the same key.
std::string endpointKey(std::string_view text) {
  return base::lowerText(base::trimText(text));
}

// Shifts a latency by up to 10 ms either way but never below 1, because values under 1 mark nodes
// without a usable measurement. A cached 4 with a shift of -10 would be -6 and comes out as 1.
std::int64_t jittered(std::int64_t latency) {
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> jitter(-10, 10);
  return std::max<std::int64_t>(1, latency + jitter(random));
}

} // namespace

// --- entry points ---

bool DesktopShellState::_nodeLatencyTesting() const {
  // The flag covers the time before the targets are known, while the cache is read and the
  // manifest fetched; the ids cover the nodes still waiting for a result.
  return _latencyTestRunning || !_latencyTestingNodeIds.empty();
}

base::Task<void> DesktopShellState::_retestNodeLatencies() {
  base::Task<void> run = _retestNodeLatencySet();
  co_await run;
}

base::Task<void> DesktopShellState::_retestSingleNodeLatency(std::string nodeId) {
  base::Task<void> run = _retestNodeLatencySet(std::set<std::string>{nodeId});
  co_await run;
}

base::Task<void> DesktopShellState::_retestHomeNodeLatencies(ViewHandle view) {
  if (!_requireSubscriptionAccess(view))
    co_return;
  // A set, so a node that appears more than once among the cards is asked for once.
  std::set<std::string> ids;
  for (const auto& node : homeNodeCardNodes(_favoriteNodes(), _frequentNodes(), _homeNodeCardMode,
                                            recommendedNodesForOverview(_nodes)))
    ids.insert(node.id);
  if (ids.empty()) {
    _showToast(view, "No testable nodes", "warning");
    co_return;
  }
  std::exception_ptr failure;
  try {
    base::Task<void> run = _retestNodeLatencySet(ids);
    co_await run;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure)
    co_return;
  // The view is held weakly and may have closed during the run, in which case the failure is
  // dropped without a toast.
  if (auto shown = view.lock())
    shown->showToast(_nodeLatencyErrorMessage(languageCode(), failure),
                     "home-recommended-latency:" + _failureText(failure), "error");
}

void DesktopShellState::_goNodesAndRetest() {
  _rebuild([&] { _pageIndex = kNodeListPage; });
}

// Rethrows the stored exception to tell its type. A rejection with 7 seconds left names those 7
// seconds; any other failure becomes the general message followed by its own translated text.
std::string DesktopShellState::_nodeLatencyErrorMessage(const std::string& language,
                                                        std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NodeLatencyRejectedException& rejected) {
    return t(language, "Testing too frequently. Please try again in {seconds} seconds.",
             TranslationValues{{"seconds", std::to_string(rejected.retryAfterSeconds())}});
  } catch (...) {
  }
  return t(language, "Speed test failed") + ": " + t(language, formatRuntimeError(failure));
}

// --- one run ---

base::Task<void>
DesktopShellState::_retestNodeLatencySet(std::optional<std::set<std::string>> nodeIds,
                                         bool retryFailedCache, OwnershipTest canContinue) {
  if (!_requireSubscriptionAccess(inputs_.rootView))
    co_return;
  // One test at a time; a later request is dropped, not queued.
  if (_nodeLatencyTesting())
    co_return;
  // Set before the first wait, so a second request arriving while this one is suspended finds the
  // test running and leaves.
  _latencyTestRunning = true;
  // Cancel and teardown also raise this counter, which is how a run that is still waiting learns
  // that it has been replaced or stopped.
  const std::int64_t generation = ++_latencyTestGeneration;
  const std::int64_t authGeneration = _authGeneration;
  // Measurements may end after the controller has gone; nothing of it is touched then.
  const std::weak_ptr<int> alive = _connectionLiveness;
  // The liveness check must stay first: the later conditions read members of the controller, and
  // the short circuit keeps them from being read once it is gone. A changed sign-in also ends
  // ownership, so results of one account do not reach the next.
  OwnershipTest ownsOperation = [this, alive, generation, authGeneration, canContinue] {
    return !alive.expired() && attached() && _latencyTestGeneration == generation &&
           _authGeneration == authGeneration && (!canContinue || canContinue());
  };
  _rebuild();
  std::exception_ptr failure;
  try {
    base::Task<void> run = _performNodeLatencyRetest(ownsOperation, nodeIds, retryFailedCache);
    co_await run;
  } catch (...) {
    // Held back until the running flag has been cleared below; letting it escape here would leave
    // the flag set and block later tests.
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;
  // A cancel or a newer test owns the flag once the generation moved on.
  if (_latencyTestGeneration == generation) {
    _latencyTestRunning = false;
    _rebuild();
  }
  if (failure)
    std::rethrow_exception(failure);
}

base::Task<void>
DesktopShellState::_performNodeLatencyRetest(OwnershipTest ownsOperation,
                                             std::optional<std::set<std::string>> nodeIds,
                                             bool retryFailedCache) {
  if (!ownsOperation() || _nodes.empty())
    co_return;
  std::vector<NodeInfo> candidates;
  // Without a set of ids every available node is a candidate; an empty set, by contrast, selects
  // none.
  for (const auto& node : _nodes)
    if (node.available && (!nodeIds || nodeIds->contains(node.id)))
      candidates.push_back(node);
  if (candidates.empty())
    co_return;

  // One time for the whole pass, so all entries are judged fresh or stale against the same moment.
  const base::DateTime now = base::DateTime::now();
  std::vector<NodeLatencyCacheEntry> entries;
  if (inputs_.prefs)
    entries = NodeLatencyCacheStorage::load(*inputs_.prefs, _latencyCacheScope());
  if (!ownsOperation())
    co_return;

  std::map<std::string, NodeLatencyCacheEntry> reused;
  for (const auto& node : candidates) {
    const auto entry = cachedLatencyForNode(node, entries);
    if (!entry || !nodeLatencyCacheIsFresh(*entry, now))
      continue;
    // A fresh failure is normally reused like a success, which keeps a node that just failed from
    // being measured again at once. With retryFailedCache set, only a success with a positive
    // latency is reused.
    const bool success = entry->status == NodeLatencyTestStatus::success && entry->latencyMs > 0;
    if (!retryFailedCache || success)
      reused.emplace(node.id, *entry);
  }
  if (!reused.empty()) {
    _rebuild([&] {
      for (auto& node : _nodes) {
        const auto found = reused.find(node.id);
        if (found == reused.end())
          continue;
        const NodeLatencyCacheEntry& entry = found->second;
        const bool success = entry.status == NodeLatencyTestStatus::success && entry.latencyMs > 0;
        // The shift goes only to the list and the cache keeps the measured value, so repeated
        // reuse does not drift. A failed entry's latency is shown as stored, without a shift.
        node = node.copyWith({.latencyMs = success ? jittered(entry.latencyMs) : entry.latencyMs});
      }
    });
  }
  std::vector<NodeInfo> measured;
  for (const auto& node : candidates)
    if (!reused.contains(node.id))
      measured.push_back(node);
  // When the cache answered for every candidate the run ends here, before a cooldown or a run id
  // exists.
  if (measured.empty())
    co_return;

  // Each node's own endpoint first; the manifest is asked only for nodes without one.
  std::vector<NodeLatencyTestTarget> targets;
  // Also guards against a repeated id in the list: insert reports false the second time, so one
  // node gets one target.
  std::set<std::string> targetIds;
  for (const auto& node : measured)
    if (targetIds.insert(node.id).second)
      targets.push_back(_nodeLatencyTargetForNode(node, {}));
  const bool endpointsMissing =
      std::any_of(targets.begin(), targets.end(),
                  [](const NodeLatencyTestTarget& target) { return target.host.empty(); });
  if (endpointsMissing && _auth.accessToken && !_auth.accessToken->empty()) {
    ClientManifest manifest;
    // A failed fetch does not stop the test. The empty manifest adds no endpoints, and nodes that
    // have their own are still measured.
    try {
      base::Task<ClientManifest> fetching = _fetchManifestWithOfflineFallback();
      manifest = co_await fetching;
    } catch (...) {
      _addLog("Warning", "Load node endpoints failed: " + _failureText(std::current_exception()));
      manifest = ClientManifest();
    }
    // The account or the run may have changed during the fetch, so ownership is asked again before
    // the targets are touched.
    if (!attached() || !ownsOperation())
      co_return;
    const auto endpoints = _nodeEndpointMap(manifest);
    for (auto& target : targets)
      if (target.host.empty())
        for (const auto& node : measured)
          if (node.id == target.nodeId) {
            target = _nodeLatencyTargetForNode(node, endpoints);
            break;
          }
  }
  if (targets.empty() || !ownsOperation())
    co_return;

  const std::string runId = "node-latency-" + std::to_string(++_latencyTestRunCount);
  _startNodeLatencyCooldown();
  // Must happen before the tester starts: results and the summary are accepted only when their
  // session id equals this run id, and they may arrive while start is still running.
  _rebuild([&] {
    _latencyTestRunId = runId;
    _latencyTestingNodeIds = targetIds;
    _latencyTestCompleted = 0;
    _latencyTestTotal = static_cast<int>(targets.size());
  });

  NodeLatencyTester tester(
      [this](NodeLatencyTestTarget target, std::chrono::milliseconds timeout) {
        return _measureNodeLatencyTarget(std::move(target), timeout);
      },
      NodeLatencyTester::kConcurrency, NodeLatencyTester::kPerTargetTimeout, clock_);
  // Both callbacks ask for ownership at the moment they fire, so what a cancelled run still
  // delivers changes nothing.
  NodeLatencyTestSession session = tester.start(
      [this, ownsOperation](const NodeLatencyTestSummary& summary) {
        if (ownsOperation())
          _recordNodeLatencyTestSummary(summary);
      },
      [this, ownsOperation](const NodeLatencyTestResult& result) {
        if (ownsOperation())
          _applyNodeLatencyTestResult(result);
      },
      std::move(targets), runId);
  // A run whose summary came at once (nothing to wait for) has already cleared its session.
  if (_latencyTestRunId == runId && !_latencyTestingNodeIds.empty())
    _latencyTestSession = std::make_shared<NodeLatencyTestSession>(session);
  // The tester is a local of this coroutine, so waiting here keeps it alive until the session
  // ends. It also keeps the caller's running flag set for the whole run.
  base::Task<NodeLatencyTestSummary> summary = session.summary();
  (void)co_await summary;
}

// --- endpoints ---

std::map<std::string, DesktopShellState::NodeLatencyEndpoint>
DesktopShellState::_nodeEndpointMap(const ClientManifest& manifest) {
  // Each usable manifest node is entered under its id, logical id and name, because a listed node
  // may match by only one of them. When two nodes share a key, the later one wins.
  std::map<std::string, NodeLatencyEndpoint> map;
  for (const auto& node : manifest.nodes) {
    const std::string server = base::trimText(node.server);
    if (server.empty() || node.port < 1)
      continue;
    const NodeLatencyEndpoint endpoint{.host = server, .port = node.port};
    for (const auto& key : {node.id, node.logicalId, node.name}) {
      const std::string normalized = endpointKey(key);
      if (!normalized.empty())
        map[normalized] = endpoint;
    }
  }
  return map;
}

NodeLatencyTestTarget DesktopShellState::_nodeLatencyTargetForNode(
    const NodeInfo& node, const std::map<std::string, NodeLatencyEndpoint>& endpoints) {
  // The node's own endpoint counts only when it has both a server and a positive port. Otherwise
  // the map is searched by id, then by name; if neither is found the host stays empty, which is
  // what the caller tests for.
  NodeLatencyTestTarget target;
  target.nodeId = node.id;
  target.nodeName = node.name;
  const std::string server = base::trimText(node.server);
  if (!server.empty() && node.port > 0) {
    target.host = server;
    target.port = node.port;
    return target;
  }
  for (const auto& key : {node.id, node.name}) {
    const auto found = endpoints.find(endpointKey(key));
    if (found != endpoints.end()) {
      target.host = found->second.host;
      target.port = found->second.port;
      return target;
    }
  }
  return target;
}

// The way of measuring is chosen anew for each target, so a connection that starts in the middle
// of a run moves the remaining targets from the probe to the runtime.
base::Task<std::optional<std::int64_t>>
DesktopShellState::_measureNodeLatencyTarget(NodeLatencyTestTarget target,
                                             std::chrono::milliseconds timeout) {
  base::Task<std::optional<std::int64_t>> measuring =
      _measureDirectNodeLatency(target.host, target.port, timeout);
  const std::optional<std::int64_t> latency = co_await measuring;
  co_return latency;
}

// --- results, summary, cancel ---

void DesktopShellState::_applyNodeLatencyTestResult(const NodeLatencyTestResult& result) {
  if (result.sessionId != _latencyTestRunId)
    return;
  // This iterator is used again in the rebuild below, so nothing in between may add or remove
  // nodes.
  const auto listed = std::find_if(_nodes.begin(), _nodes.end(),
                                   [&](const NodeInfo& node) { return node.id == result.nodeId; });
  // The latency already listed survives a failed test only if it belongs to the endpoint just
  // tested; a value from a different server would mislead.
  std::optional<std::int64_t> retained;
  if (listed != _nodes.end() && listed->latencyMs >= 1 &&
      detail::_latencyCacheEndpointsAreCompatible(
          detail::_latencyCacheEndpointKey(listed->server, listed->port),
          detail::_latencyCacheEndpointKey(result.host, result.port)))
    retained = listed->latencyMs;
  // Queued before the check for a listed node, so a result is cached even when its node has left
  // the list. A cancelled test says nothing about the node and is not stored.
  if (result.status != NodeLatencyTestStatus::cancelled)
    _queueNodeLatencyCacheWrite(result, retained);
  if (!attached() || listed == _nodes.end())
    return;
  _rebuild([&] {
    // -1 marks a failed test and -2 a cancelled one, both used only when no earlier latency is
    // retained. A node showing 120 that now times out keeps 120.
    std::int64_t latency = -1;
    if (result.status == NodeLatencyTestStatus::success)
      latency = result.latencyMs.value_or(0);
    else if (retained)
      latency = *retained;
    else if (result.status == NodeLatencyTestStatus::cancelled)
      latency = -2;
    NodeInfo::Changes changes{.latencyMs = latency};
    if (!result.host.empty())
      changes.server = result.host;
    if (result.port >= 1)
      changes.port = result.port;
    *listed = listed->copyWith(changes);
    _latencyTestingNodeIds.erase(result.nodeId);
    _latencyTestCompleted = std::min(_latencyTestCompleted + 1, _latencyTestTotal);
  });
}

void DesktopShellState::_recordNodeLatencyTestSummary(const NodeLatencyTestSummary& summary) {
  if (summary.sessionId != _latencyTestRunId || !attached())
    return;
  // Results for nodes that left the list are not counted as they arrive, so the count may stand at
  // 4 of 5 here; the summary closes that gap and drops the leftover ids.
  _rebuild([&] {
    _latencyTestingNodeIds.clear();
    _latencyTestCompleted = summary.total;
    _latencyTestSession.reset();
  });
  std::string line =
      "Node latency test completed: total=" + std::to_string(summary.total) +
      ", concurrency=" + std::to_string(summary.concurrency) +
      ", success=" + std::to_string(summary.success) +
      ", timeout=" + std::to_string(summary.timeout) +
      ", failed=" + std::to_string(summary.failed) +
      ", cancelled=" + std::to_string(summary.cancelled) + ", elapsed=" +
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(summary.elapsed).count()) +
      "ms";
  if (summary.failureLines && !summary.failureLines->empty()) {
    line += " failures=";
    for (std::size_t i = 0; i < summary.failureLines->size(); ++i)
      line += (i ? " | " : "") + (*summary.failureLines)[i];
  }
  _addLog("Info", line);
}

void DesktopShellState::_cancelNodeLatencyTest() {
  const std::set<std::string> testing = _latencyTestingNodeIds;
  if (!_nodeLatencyTesting())
    return;
  // Raised before the session is cancelled, so that results and a summary set off by the cancel no
  // longer own the run and are ignored.
  ++_latencyTestGeneration;
  if (_latencyTestSession)
    _latencyTestSession->cancel();
  _latencyTestSession.reset();
  _latencyTestRunId.clear();
  _latencyTestRunning = false;
  if (!attached())
    return;
  _rebuild([&] {
    // Only tested nodes without a usable latency are marked -2; one that already shows a positive
    // value keeps it.
    for (auto& node : _nodes)
      if (testing.contains(node.id) && node.latencyMs < 1)
        node = node.copyWith({.latencyMs = -2});
    _latencyTestingNodeIds.clear();
    _latencyTestCompleted = _latencyTestTotal;
  });
  _addLog("Info", "Node latency test cancelled");
}

// --- cooldown ---

void DesktopShellState::_startNodeLatencyCooldown() {
  _latencyCooldownUntil = clock_.nowMs() + kCooldownMs;
  // A new run restarts the full period instead of adding a second timer.
  _latencyCooldownTimer.cancel();
  _latencyCooldownTimer.start(
      kCooldownTickMs,
      [this] {
        if (!attached()) {
          _latencyCooldownTimer.cancel();
          return;
        }
        // Each tick redraws so that the shown seconds count down; the first tick at zero stops the
        // timer and clears the end time.
        if (_nodeLatencyCooldownSeconds() > 0) {
          _rebuild();
          return;
        }
        _latencyCooldownTimer.cancel();
        _rebuild([&] { _latencyCooldownUntil.reset(); });
      },
      clock_);
}

int DesktopShellState::_nodeLatencyCooldownSeconds() const {
  if (!_latencyCooldownUntil)
    return 0;
  const std::int64_t left = *_latencyCooldownUntil - clock_.nowMs();
  if (left <= 0)
    return 0;
  // Rounds up, so the display does not reach 0 while time is left: 1 ms gives 1 and 9001 ms gives
  // 10.
  return static_cast<int>((left + 999) / 1000);
}

// --- the start-up retest ---

void DesktopShellState::_maybeRetestRecommendedNodesOnStartup() {
  // The flag is set only once there is something to measure, so a call made before the nodes or
  // the token have arrived leaves the start-up test for a later call.
  if (_startupLatencyRetestScheduled || _nodes.empty() || !_auth.accessToken ||
      _auth.accessToken->empty())
    return;
  std::set<std::string> ids;
  // While no node has been chosen, every available node is measured so that the fastest is picked
  // from all of them; otherwise the recommended ones are enough.
  if (_automaticNodeChoicePending) {
    for (const auto& node : _nodes)
      if (node.available)
        ids.insert(node.id);
  } else {
    for (const auto& node : recommendedNodesForOverview(_nodes))
      ids.insert(node.id);
  }
  if (ids.empty())
    return;
  _startupLatencyRetestScheduled = true;
  // After the window has drawn the list it measures.
  _startupLatencyRetestCallback.start([this, ids] {
    if (attached())
      base::detach(_retestRecommendedNodesOnStartup(ids), "start-up latency test");
  });
}

base::Task<void> DesktopShellState::_retestRecommendedNodesOnStartup(std::set<std::string> ids) {
  // Both values are taken before the test, because a selection made while it runs changes them. A
  // differing generation afterwards means the automatic choice must not replace that selection.
  const bool choicePending = _automaticNodeChoicePending;
  const std::int64_t selection = _nodeSelectionGeneration;
  const std::weak_ptr<int> alive = _connectionLiveness;
  try {
    base::Task<void> run = _retestNodeLatencySet(ids);
    co_await run;
    if (alive.expired())
      co_return;
    if (choicePending && _nodeSelectionGeneration == selection && attached()) {
      base::Task<void> choosing = _selectFastestNodeAfterStartupTest(selection);
      co_await choosing;
    }
  } catch (...) {
    if (!alive.expired() && attached())
      _addLog("Warning",
              "Startup recommended node test skipped: " + _failureText(std::current_exception()));
  }
  if (alive.expired() || !attached())
    co_return;
  // Cleared after a failed test too, so the automatic choice is not left pending; a newer
  // selection keeps its own state.
  if (_nodeSelectionGeneration == selection)
    _rebuild([&] { _automaticNodeChoicePending = false; });
  // Reached whether the test succeeded or failed, so a failed measurement does not hold up
  // auto-connect.
  _maybeScheduleAutoConnect();
}

base::Task<void> DesktopShellState::_selectFastestNodeAfterStartupTest(std::int64_t generation) {
  const std::optional<NodeInfo> fastest = fastestMeasuredAvailableNode(_nodes);
  if (!fastest || fastest->id == _selectedNodeId)
    co_return;
  if (!inputs_.prefs)
    co_return;
  const std::weak_ptr<int> alive = _connectionLiveness;
  auto owns = [this, alive, generation] {
    return !alive.expired() && attached() && _nodeSelectionGeneration == generation;
  };
  // The choice is stored first and shown only if it is still owned after the write. The write's
  // result is not looked at, so the node is selected even when it reports false.
  if (owns()) {
    base::Task<bool> writing = inputs_.prefs->setString(kSelectedNodeKey, fastest->id);
    (void)co_await writing;
  }
  if (!owns())
    co_return;
  _rebuild([&] { _selectedNodeId = fastest->id; });
  _addLog("Info", "Automatically selected fastest node: " + fastest->name + " (" +
                      std::to_string(fastest->latencyMs) + "ms)");
}

// Raising the generation takes ownership from a start-up test already running: it may finish
// measuring, but it no longer selects a node.
void DesktopShellState::_cancelPendingInitialNodeLatencyRefresh() {
  _automaticNodeChoicePending = false;
  ++_nodeSelectionGeneration;
  _pendingSelectedNode.reset();
}

// (owned by account data and entitlements) Until that gate lands: a restored subscription
// awaiting verification, or one that blocks use, refuses without a word.
bool DesktopShellState::_requireSubscriptionAccess(const ViewHandle&) {
  return !_restoredSubscriptionUnverified && !_subscriptionAccessBlocking();
}

} // namespace tovira
