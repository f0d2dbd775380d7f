// The in-app network log: while connected, the core's connection events are gathered into
// batches (750 ms after the first event while the window is visible, 5 s while hidden) and each
// batch becomes rows, newest first, leaving out the client's own traffic to the service and its
// proxy servers. Every list here is bounded: the rows at 500, the recorded keys at 1000 (cut
// back to the newest 600) and a batch at 2000 events, so nothing grows with the connection's
// age however fast the core logs.
//
// The logs page's switch, copy and clear actions live here too.

#include "shell/connection_log.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

#include "api/api_endpoints.h"
#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "models/routing.h"
#include "models/runtime_error.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

constexpr const char* kLogVisibilityWriteRejected = "log visibility preference write was rejected";

// The canonical lower-case text of an IPv4 or IPv6 address; none for anything else.
std::optional<std::string> canonicalAddress(const std::string& text) {
  if (!g_hostname_is_ip_address(text.c_str()))
    return std::nullopt;
  GInetAddress* address = g_inet_address_new_from_string(text.c_str());
  if (!address)
    return std::nullopt;
  // Printing the parsed address gives one spelling per address, so an IPv6 address with upper-case
  // digits or written-out zero groups compares equal to its short form. The returned text and the
  // address object are both owned here and must be released.
  gchar* canonical = g_inet_address_to_string(address);
  std::string result = base::lowerText(canonical ? canonical : "");
  g_free(canonical);
  g_object_unref(address);
  return result;
}

// The event's key: its id, or its target, chain and start when it has none.
std::string connectionKey(const RuntimeConnectionInfo& event) {
  // Without an id the key is built from the event's parts. Host "h", no address, port 443, chain A
  // then B and no start give "h||443|A>B|". Such a key is never blank, because the separators are
  // always present.
  if (!event.id.empty())
    return event.id;
  std::string chain;
  for (const std::string& name : event.chains)
    chain += (chain.empty() ? "" : ">") + name;
  std::string start;
  // The start is cut to milliseconds, so two events without ids that share target, chain and
  // millisecond have the same key and count as one connection.
  if (event.start)
    start = base::DateTime::fromMilliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 event.start->time_since_epoch())
                                                 .count(),
                                             false)
                .toIso8601String();
  return event.host + "|" + event.destinationIP + "|" + std::to_string(event.destinationPort) +
         "|" + chain + "|" + start;
}

std::optional<std::string> trimmedOrNone(const std::string& text) {
  std::string trimmed = base::trimText(text);
  if (trimmed.empty())
    return std::nullopt;
  return trimmed;
}

} // namespace

// --- own endpoints and node names ------------------------------------------------------------

std::vector<std::string>
connectionLogServerEndpoints(const std::string& apiBase, const std::vector<NodeInfo>& nodes,
                             const std::optional<ClientManifest>& manifest) {
  // The list may hold blanks and repeats, since optional manifest fields are added as they are.
  // isConnectionLogServerTarget drops the blanks when it normalizes the list.
  std::vector<std::string> endpoints{apiBase};
  for (const NodeInfo& node : nodes)
    endpoints.push_back(node.server);
  if (manifest) {
    for (const ManifestNode& node : manifest->nodes) {
      endpoints.push_back(node.server);
      endpoints.push_back(node.serverName);
      for (const ManifestProtocolVariant& variant : node.protocols) {
        endpoints.push_back(variant.server);
        endpoints.push_back(variant.serverName);
        endpoints.push_back(variant.transportHost);
      }
    }
  }
  return endpoints;
}

// Brings a bare address, a host with a port or a full URL to one comparable host form. Both sides
// of the comparison in isConnectionLogServerTarget must go through it, or equal hosts written
// differently would not match.
std::string normalizeConnectionLogEndpoint(std::string_view text) {
  const std::string trimmed = base::trimText(text);
  if (trimmed.empty())
    return {};
  // A plain address is tried first, because the colons of an unbracketed IPv6 address would not
  // parse as the host part of a URL.
  if (auto address = canonicalAddress(trimmed))
    return *address;
  const std::string url = trimmed.find("://") == std::string::npos ? "http://" + trimmed : trimmed;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  std::string host;
  if (uri) {
    if (const char* parsed = g_uri_get_host(uri))
      host = parsed;
    g_uri_unref(uri);
  }
  // A text that does not parse, or has no host part, is still normalized as a whole instead of
  // being lost.
  if (host.empty())
    return normalizeRoutingHost(trimmed);
  // An IPv6 literal comes back without its brackets.
  if (auto address = canonicalAddress(host))
    return *address;
  return normalizeRoutingHost(host);
}

// True when the host, the destination address or the rule's payload equals one of the endpoints
// after normalization. With no usable endpoint nothing is treated as own traffic.
bool isConnectionLogServerTarget(const RuntimeConnectionInfo& event,
                                 const std::vector<std::string>& endpoints) {
  std::vector<std::string> normalized;
  normalized.reserve(endpoints.size());
  for (const std::string& endpoint : endpoints)
    if (std::string value = normalizeConnectionLogEndpoint(endpoint); !value.empty())
      normalized.push_back(std::move(value));
  if (normalized.empty())
    return false;
  // The binary search below depends on this order.
  std::sort(normalized.begin(), normalized.end());
  auto among = [&](const std::string& text) {
    const std::string value = normalizeConnectionLogEndpoint(text);
    // An empty field is never a match, so an event without a host is judged by its other fields.
    return !value.empty() && std::binary_search(normalized.begin(), normalized.end(), value);
  };
  return among(event.host) || among(event.destinationIP) || among(event.rulePayload);
}

std::optional<std::string> routingManifestNodeName(const std::vector<std::string>& chains,
                                                   const std::optional<ClientManifest>& manifest) {
  if (!manifest)
    return std::nullopt;
  // A node can be found by its id or by its name, and both keys lead to the name as the manifest
  // spells it. When two nodes share a key, the later one in the manifest wins.
  std::map<std::string, std::string> names;
  for (const ManifestNode& node : manifest->nodes) {
    if (std::string id = base::lowerText(base::trimText(node.id)); !id.empty())
      names[id] = node.name;
    if (std::string name = base::lowerText(base::trimText(node.name)); !name.empty())
      names[name] = node.name;
  }
  // The chain is searched from its last element to its first. For a chain of "Auto" then "node-1",
  // "node-1" is looked up first, and "Auto" only if that is not in the manifest.
  for (auto chain = chains.rbegin(); chain != chains.rend(); ++chain) {
    const auto found = names.find(base::lowerText(base::trimText(*chain)));
    if (found != names.end())
      return found->second;
  }
  return std::nullopt;
}

// --- capture ---------------------------------------------------------------------------------

void DesktopShellState::_startConnectionEventCapture() {
  // A second start keeps the running subscription, so events are not delivered twice.
  if (_connectionEventSubscription || !inputs_.runtime)
    return;
  // The callback carries a weak liveness token beside this, so an event delivered after the
  // controller is gone is dropped without touching it.
  _connectionEventSubscription = inputs_.runtime->watchConnectionEvents(
      [this, alive = std::weak_ptr<int>(_connectionLiveness)](RuntimeConnectionInfo event) {
        if (!alive.expired())
          _onConnectionEvent(std::move(event));
      });
}

void DesktopShellState::_stopConnectionEventCapture() {
  // The cancellation runs detached, so stopping does not wait for it. Events still waiting for a
  // flush are thrown away below and not turned into rows, and the drop count goes with them.
  if (auto subscription = std::move(_connectionEventSubscription))
    base::detach(subscription->cancel(), "Connection events");
  _connectionEventFlushTimer.cancel();
  _pendingConnectionEvents.clear();
  _droppedConnectionEvents = 0;
}

void DesktopShellState::_onConnectionEvent(RuntimeConnectionInfo event) {
  // Events of a connection still being made are not the user's yet.
  if (!attached() || !_connected)
    return;
  // The limit is tested before the new event is added, so the batch never holds more than the
  // maximum.
  if (_pendingConnectionEvents.size() >= kMaxPendingConnectionEvents) {
    // The oldest event of the batch goes: only the newest rows outlive a batch this large.
    _pendingConnectionEvents.pop_front();
    ++_droppedConnectionEvents;
  }
  _pendingConnectionEvents.push_back(std::move(event));
  // A running timer is left alone. The delay counts from the batch's first event, so steady
  // traffic cannot keep pushing the flush back.
  if (_connectionEventFlushTimer.active())
    return;
  _connectionEventFlushTimer.start(
      _windowVisible ? kConnectionEventFlushVisibleMs : kConnectionEventFlushHiddenMs,
      [this] { _flushConnectionEvents(); }, clock_);
}

// Gives a waiting batch the delay that fits the window's present visibility, counted in full from
// now. A batch that began while hidden is then flushed within 750 ms of this call once the window
// is visible. Without a running timer there is no batch to move.
void DesktopShellState::_rescheduleConnectionEventFlush() {
  if (!_connectionEventFlushTimer.active())
    return;
  _connectionEventFlushTimer.cancel();
  _connectionEventFlushTimer.start(
      _windowVisible ? kConnectionEventFlushVisibleMs : kConnectionEventFlushHiddenMs,
      [this] { _flushConnectionEvents(); }, clock_);
}

void DesktopShellState::_flushConnectionEvents() {
  _connectionEventFlushTimer.cancel();
  if (_pendingConnectionEvents.empty())
    return;
  // The events are moved out and the batch emptied before the connection is checked, so events
  // left from an ended connection are discarded and cannot appear in a later batch.
  std::vector<RuntimeConnectionInfo> events(
      std::make_move_iterator(_pendingConnectionEvents.begin()),
      std::make_move_iterator(_pendingConnectionEvents.end()));
  _pendingConnectionEvents.clear();
  // The count is read and reset in one step, ahead of the early return, so it describes this batch
  // alone.
  const std::size_t dropped = std::exchange(_droppedConnectionEvents, 0);
  if (!attached() || !_connected)
    return;
  if (dropped > 0)
    _addLog("Debug", "Network log skipped " + std::to_string(dropped) +
                         " older connections of a busy moment");
  _recordConnections(std::move(events));
}

// --- rows ------------------------------------------------------------------------------------

std::string DesktopShellState::_connectionLogApiBase() const {
  return inputs_.api->baseUrl();
}

// A reject anywhere in the chain decides at once, even after a direct element, while direct is
// only remembered until the end. "DIRECT" gives "direct", a chain of other names gives "proxy",
// and an empty chain gives "unknown".
std::string DesktopShellState::_connectionOutbound(const RuntimeConnectionInfo& event) {
  bool direct = false;
  for (const std::string& chain : event.chains) {
    const std::string name = base::lowerText(chain);
    if (name == "reject" || name == "reject-drop")
      return "block";
    direct = direct || name == "direct";
  }
  if (direct)
    return "direct";
  return event.chains.empty() ? "unknown" : "proxy";
}

std::optional<std::string> DesktopShellState::_connectionRule(const RuntimeConnectionInfo& event) {
  return trimmedOrNone(event.rule);
}

std::optional<std::string>
DesktopShellState::_connectionNodeName(const RuntimeConnectionInfo& event) const {
  return routingManifestNodeName(event.chains, _manifest);
}

NetworkLogEntry DesktopShellState::_networkLogFromConnection(const RuntimeConnectionInfo& event) {
  NetworkLogEntry row;
  // The sequence only moves forward, and clearing the logs does not reset it, so a row's id is not
  // used again by this controller.
  row.id = "net-" + std::to_string(_networkLogSequence++);
  // This is the time the row is made, at the flush, and not the start of the connection. The rows
  // of one batch therefore carry nearly the same time.
  row.timestamp = base::DateTime::now().millisecondsSinceEpoch();
  const std::string host = base::trimText(event.host);
  const std::string address = base::trimText(event.destinationIP);
  row.target = !host.empty() ? host : !address.empty() ? address : "Unknown";
  // The address gets its own field only when there is no host. With a host, the row shows just the
  // host as its target.
  if (host.empty())
    row.targetIp = event.destinationIP;
  // A port below 1 means none is known, and the field stays unset.
  if (event.destinationPort >= 1)
    row.port = event.destinationPort;
  row.mode = _proxyMode == ProxyMode::tunnel ? "tun" : std::string(name(_proxyMode));
  row.outbound = _connectionOutbound(event);
  // Blocked, direct and unknown rows carry no node name, as no node is known to have carried them.
  if (row.outbound == "proxy")
    row.nodeName = _connectionNodeName(event);
  row.ruleType = _connectionRule(event);
  row.rulePayload = trimmedOrNone(event.rulePayload);
  // An error outranks the route: a blocked connection that also reports an error is listed as
  // failed.
  row.status = !event.error.empty() ? "failed" : row.outbound == "block" ? "blocked" : "recorded";
  row.uploadBytes = event.uploadBytes;
  row.downloadBytes = event.downloadBytes;
  row.repeatCount = 1;
  row.source = "user";
  return row;
}

void DesktopShellState::_recordConnections(std::vector<RuntimeConnectionInfo> events) {
  if (events.empty())
    return;
  // The endpoints are gathered anew for each batch, so changes to the node list, the manifest or
  // the API hosts take effect at the next flush.
  std::vector<std::string> endpoints =
      connectionLogServerEndpoints(_connectionLogApiBase(), _nodes, _manifest);
  if (inputs_.apiEndpoints)
    for (std::string host : inputs_.apiEndpoints->candidateApiHosts())
      endpoints.push_back(std::move(host));

  std::vector<NetworkLogEntry> rows;
  std::vector<std::string> newKeys;
  std::set<std::string> batchKeys;
  for (const RuntimeConnectionInfo& event : events) {
    if (isConnectionLogServerTarget(event, endpoints))
      continue;
    const std::string key = connectionKey(event);
    // Two sets catch repeats: the recorded keys cover earlier batches and batchKeys covers this
    // one. An event whose key is blank, such as an id made of spaces, cannot be recognised again
    // and is always listed.
    if (!base::trimView(key).empty()) {
      if (_recordedConnectionKeys.contains(key) || !batchKeys.insert(key).second)
        continue;
      newKeys.push_back(key);
    }
    rows.push_back(_networkLogFromConnection(event));
  }
  // Filtering is finished before the rebuild, so a batch of only own traffic or repeats does not
  // redraw the window.
  if (rows.empty())
    return;
  _rebuild([&] {
    // The set answers whether a key is known and the queue remembers its age. Both must change
    // together, or trimming would leave keys behind in one of them.
    for (std::string& key : newKeys) {
      _recordedConnectionKeys.insert(key);
      _recordedConnectionKeyOrder.push_back(std::move(key));
    }
    // Trimming starts only above the upper limit and then goes down to the lower one. At 1001 keys
    // the oldest 401 go, so the next batches have room before trimming is needed again.
    if (_recordedConnectionKeyOrder.size() > kMaxRecordedConnectionKeys) {
      while (_recordedConnectionKeyOrder.size() > kKeptRecordedConnectionKeys) {
        // The key is erased from the set while the queue's front still holds it, so the pop has to
        // come second.
        _recordedConnectionKeys.erase(_recordedConnectionKeyOrder.front());
        _recordedConnectionKeyOrder.pop_front();
      }
    }
    // The batch's last event is the newest row.
    for (NetworkLogEntry& row : rows)
      _networkLog.push_front(std::move(row));
    // New rows enter at the front, so shrinking the list cuts off the oldest rows at its end.
    if (_networkLog.size() > kMaxNetworkLogEntries)
      _networkLog.resize(kMaxNetworkLogEntries);
  });
}

// --- the logs page's actions -----------------------------------------------------------------

base::Task<void> DesktopShellState::_setShowLogs(bool show) {
  if (!attached() || show == _showLogs)
    co_return;
  // The old value is kept for the rollback, because the switch changes on screen before the write
  // is known to have succeeded.
  const bool previous = _showLogs;
  const std::weak_ptr<int> alive = _connectionLiveness;
  _rebuild([&] {
    _showLogs = show;
    // The page that is being hidden cannot stay open, so a user on page 4 is moved to page 6.
    if (!show && _pageIndex == 4)
      _pageIndex = 6;
  });
  std::exception_ptr failure;
  try {
    base::Task<bool> writing = inputs_.prefs->setBool(kShowLogsKey, show);
    // A refused write is turned into an exception, so a refusal and a thrown error share one
    // rollback path.
    if (!co_await writing)
      throw base::StateError(kLogVisibilityWriteRejected);
  } catch (...) {
    failure = std::current_exception();
  }
  // The rollback needs both a failure and a controller that is still there and attached.
  if (!failure || alive.expired() || !attached())
    co_return;
  _rebuild([&] { _showLogs = previous; });
  _addLog("Error", "Log visibility update failed: " + formatRuntimeError(failure));
  _showStateToast("Log visibility update failed", "error");
}

void DesktopShellState::_copyLogs(const ViewHandle& view, std::string text) {
  if (inputs_.copyToClipboard)
    inputs_.copyToClipboard(std::move(text));
  _showToast(view, "Logs copied", "success");
}

void DesktopShellState::_clearLogs(const ViewHandle& view) {
  // The recorded keys are forgotten along with the rows. If they stayed, a connection with a known
  // key would be filtered out though its row is gone.
  _rebuild([&] {
    _logs.clear();
    _networkLog.clear();
    _recordedConnectionKeys.clear();
    _recordedConnectionKeyOrder.clear();
  });
  _showToast(view, "Logs cleared", "success");
}

} // namespace tovira
