/*
 * Matches latency measurements to nodes and converts them to and from the stored JSON document.
 * Loading turns the text into entries, which are then looked up for a single node or laid over a
 * fresh node list; a new measurement replaces its older entries in a copied list, which save sorts
 * and writes. Lookups in the cache and in another node list share one matching routine, and ids,
 * names and endpoints are compared only through normalised keys. Unreadable input shrinks the
 * result instead of raising an error.
 */
#include "nodes/node_latency_cache_storage.h"

#include <algorithm>
#include <tuple>

#include "base/json.h"
#include "base/prefs.h"
#include "base/text.h"

namespace tovira {

namespace {

constexpr std::chrono::seconds kFreshFor{10};

// The three matching passes shared by cache entries and nodes of another list: by id with a
// compatible endpoint, by equal endpoint, by name with a compatible endpoint.
template <class Item, class Fields>
const Item* findSameNode(const NodeInfo& node, const std::vector<Item>& items, Fields fields) {
  // Each pass scans the whole list before the next begins, so an id match at the end beats an
  // endpoint match at the start. A pass whose key is empty is skipped; otherwise two items that
  // both lack an id or name would count as the same node.
  const std::string idKey = detail::_latencyCacheTextKey(node.id);
  const std::string endpointKey = detail::_latencyCacheEndpointKey(node.server, node.port);
  const std::string nameKey = detail::_latencyCacheTextKey(node.name);
  if (!idKey.empty()) {
    for (const auto& item : items) {
      const auto [id, name, endpoint] = fields(item);
      // An equal id is not enough when both endpoints are known and differ: id "a" at h:1 does not
      // match "a" at h:2, and the search goes on to the endpoint and name passes. If either
      // endpoint is unknown, the id decides.
      if (detail::_latencyCacheTextKey(id) == idKey &&
          detail::_latencyCacheEndpointsAreCompatible(endpoint, endpointKey)) {
        return &item;
      }
    }
  }
  if (!endpointKey.empty()) {
    for (const auto& item : items) {
      if (std::get<2>(fields(item)) == endpointKey)
        return &item;
    }
  }
  if (!nameKey.empty()) {
    for (const auto& item : items) {
      const auto [id, name, endpoint] = fields(item);
      if (detail::_latencyCacheTextKey(name) == nameKey &&
          detail::_latencyCacheEndpointsAreCompatible(endpoint, endpointKey)) {
        return &item;
      }
    }
  }
  return nullptr;
}

// Id and name are references into the entry, while the endpoint key is built here and held by
// value. The tuple must therefore not outlive the entry it was made from.
std::tuple<const std::string&, const std::string&, std::string>
entryFields(const NodeLatencyCacheEntry& entry) {
  return {entry.nodeId, entry.nodeName, detail::_latencyCacheEndpointKey(entry.server, entry.port)};
}

std::tuple<const std::string&, const std::string&, std::string> nodeFields(const NodeInfo& node) {
  return {node.id, node.name, detail::_latencyCacheEndpointKey(node.server, node.port)};
}

} // namespace

namespace detail {

std::string _latencyCacheTextKey(std::string_view text) {
  return base::lowerText(base::trimView(text));
}

std::string _latencyCacheEndpointKey(std::string_view host, std::int64_t port) {
  const std::string trimmed = base::lowerText(base::trimView(host));
  // Without both a host and a positive port there is no usable endpoint. The empty key then skips
  // the endpoint pass and counts as compatible with every other key.
  if (trimmed.empty() || port <= 0)
    return {};
  return trimmed + ":" + std::to_string(port);
}

bool _latencyCacheEndpointsAreCompatible(std::string_view a, std::string_view b) {
  return a.empty() || b.empty() || a == b;
}

std::optional<NodeInfo> _currentLatencyForNode(const NodeInfo& node,
                                               const std::vector<NodeInfo>& others) {
  if (const NodeInfo* found = findSameNode(node, others, nodeFields))
    return *found;
  return std::nullopt;
}

std::vector<NodeLatencyCacheEntry>
_upsertNodeLatencyCacheEntry(const std::vector<NodeLatencyCacheEntry>& entries,
                             const NodeInfo& node, std::string_view host, std::int64_t port,
                             std::int64_t latencyMs, std::string errorMessage,
                             NodeLatencyTestStatus status, base::DateTime testedAt) {
  NodeLatencyCacheEntry added{node.id,   node.name, std::string(host),       port,    node.region,
                              latencyMs, status,    std::move(errorMessage), testedAt};
  const std::string idKey = _latencyCacheTextKey(added.nodeId);
  const std::string endpointKey = _latencyCacheEndpointKey(added.server, added.port);
  const std::string nameKey = _latencyCacheTextKey(added.nodeName);
  std::vector<NodeLatencyCacheEntry> kept;
  kept.reserve(entries.size() + 1);
  for (const auto& entry : entries) {
    // Replacement is broader than lookup: an equal id, endpoint or name is enough by itself, with
    // no compatibility check. Measuring "a" at h:2 thus removes the entry for "a" at h:1, and one
    // measurement may remove several entries.
    const bool sameNode = _latencyCacheTextKey(entry.nodeId) == idKey ||
                          (!endpointKey.empty() &&
                           _latencyCacheEndpointKey(entry.server, entry.port) == endpointKey) ||
                          _latencyCacheTextKey(entry.nodeName) == nameKey;
    if (!sameNode)
      kept.push_back(entry);
  }
  // The new entry goes last whatever its time; newest-first order is restored only by save.
  kept.push_back(std::move(added));
  return kept;
}

std::vector<NodeLatencyCacheEntry> readLatencyCacheDocument(std::string_view text) {
  std::vector<NodeLatencyCacheEntry> entries;
  if (base::trimView(text).empty())
    return entries;
  auto document = base::tryParseJson(text);
  if (!document)
    return entries;
  // Both an object holding "items" and a bare array are accepted. The pointer may refer into the
  // parsed document, which has to stay alive through the loop.
  const Json* items = &*document;
  if (document->is_object())
    items = &valueAt(*document, "items");
  if (!items->is_array())
    return entries;
  for (const auto& element : *items) {
    try {
      if (auto entry = NodeLatencyCacheEntry::fromJson(element))
        entries.push_back(std::move(*entry));
    } catch (const std::exception&) {
      // One broken entry does not spoil the others.
    }
  }
  return entries;
}

} // namespace detail

std::optional<NodeLatencyCacheEntry> NodeLatencyCacheEntry::fromJson(const Json& value) {
  using namespace detail;
  if (!value.is_object())
    return std::nullopt;
  NodeLatencyCacheEntry entry;
  // The camel-case key wins when present and the snake-case one is only a fallback, as for the id,
  // name and error text below. toJson writes camel case only, so saving converts older spellings.
  entry.latencyMs = _toInt(hasKey(value, "latencyMs") ? valueAt(value, "latencyMs")
                                                      : valueAt(value, "latency_ms"));
  entry.status = nodeLatencyStatusFromText(textAt(value, "status"));
  // Unrecognised status text reads as success, so an entry with such a status and latency 0 is
  // dropped here, while a failed one with -1 is kept.
  if (entry.latencyMs <= 0 && entry.status == NodeLatencyTestStatus::success)
    return std::nullopt;
  const auto testedAt = base::DateTime::tryParse(textAt(value, "testedAt"));
  // An unreadable time becomes time zero instead of rejecting the entry. Such an entry is far too
  // old to count as fresh and sorts behind recent ones, but its latency can still be shown by
  // applyCachedNodeLatencies, which ignores age.
  entry.testedAt = testedAt ? *testedAt : base::DateTime::fromMicroseconds(0, true);
  auto either = [&](std::string_view key, std::string_view fallback) {
    return hasKey(value, key) ? textAt(value, key) : textAt(value, fallback);
  };
  entry.nodeId = either("nodeId", "node_id");
  entry.nodeName = either("nodeName", "node_name");
  entry.errorMessage = either("errorMessage", "error_message");
  entry.server = textAt(value, "server");
  entry.region = textAt(value, "region");
  entry.port = _toInt(valueAt(value, "port"));
  return entry;
}

Json NodeLatencyCacheEntry::toJson() const {
  return detail::JsonObjectWriter(9)
      .add("nodeId", nodeId)
      .add("nodeName", nodeName)
      .add("server", server)
      .add("port", port)
      .add("region", region)
      .add("latencyMs", latencyMs)
      .add("status", std::string(nodeLatencyTestStatusName(status)))
      .add("errorMessage", errorMessage)
      .add("testedAt", testedAt.toUtc().toIso8601String())
      .take();
}

NodeLatencyTestStatus nodeLatencyStatusFromText(std::string_view text) {
  const std::string key = base::lowerText(base::trimView(text));
  if (key == "timeout")
    return NodeLatencyTestStatus::timeout;
  if (key == "failed" || key == "failure" || key == "unavailable")
    return NodeLatencyTestStatus::failed;
  if (key == "cancelled" || key == "canceled")
    return NodeLatencyTestStatus::cancelled;
  if (key == "testing")
    return NodeLatencyTestStatus::testing;
  return NodeLatencyTestStatus::success;
}

bool nodeLatencyCacheIsFresh(const NodeLatencyCacheEntry& entry, const base::DateTime& now) {
  const auto age = now - entry.testedAt;
  // A negative age means the clock was set back since the test; the entry is then not reused. An
  // age of exactly 10 s still counts as fresh.
  if (age.count() < 0 || age > kFreshFor)
    return false;
  // A negative latency is a failure marker under any status: a cancelled entry with -1 is fresh,
  // but one still carrying an earlier 40 ms is not. Failed and timed-out entries qualify whatever
  // latency they carry.
  return (entry.status == NodeLatencyTestStatus::success && entry.latencyMs > 0) ||
         entry.status == NodeLatencyTestStatus::failed ||
         entry.status == NodeLatencyTestStatus::timeout || entry.latencyMs < 0;
}

std::optional<NodeLatencyCacheEntry>
cachedLatencyForNode(const NodeInfo& node, const std::vector<NodeLatencyCacheEntry>& entries) {
  if (const auto* found = findSameNode(node, entries, entryFields))
    return *found;
  return std::nullopt;
}

std::vector<NodeInfo> applyCachedNodeLatencies(const std::vector<NodeInfo>& freshNodes,
                                               const std::vector<NodeLatencyCacheEntry>& entries,
                                               const std::vector<NodeInfo>& currentNodes) {
  std::vector<NodeInfo> applied;
  applied.reserve(freshNodes.size());
  for (const auto& node : freshNodes) {
    // Only the first match in the current list is considered. If its latency is 0 or negative, the
    // cache is asked next, so a node not yet measured in this list can still show a stored value.
    if (const auto current = detail::_currentLatencyForNode(node, currentNodes);
        current && current->latencyMs > 0) {
      applied.push_back(node.copyWith({.latencyMs = current->latencyMs}));
    } else if (const auto cached = cachedLatencyForNode(node, entries);
               cached && cached->latencyMs > 0) {
      // The entry's status is not checked: a timed-out entry that kept an earlier 35 ms still
      // supplies 35, whereas one with -1 leaves the node as it came.
      applied.push_back(node.copyWith({.latencyMs = cached->latencyMs}));
    } else {
      applied.push_back(node);
    }
  }
  return applied;
}

std::string NodeLatencyCacheStorage::keyForScope(std::string_view scope) {
  return std::string(kKeyPrefix) + std::string(scope);
}

std::vector<NodeLatencyCacheEntry> NodeLatencyCacheStorage::load(const base::Prefs& prefs,
                                                                 std::string_view scope) {
  const auto text = prefs.getString(keyForScope(scope));
  if (!text)
    return {};
  return detail::readLatencyCacheDocument(*text);
}

// Scope and entries are taken by value because the coroutine may outlive the caller's arguments;
// the preferences are only referenced and must live until the task ends.
base::Task<void> NodeLatencyCacheStorage::save(base::Prefs& prefs, std::string scope,
                                               std::vector<NodeLatencyCacheEntry> entries) {
  // Lookups return the first hit of a pass, so newest first makes the latest measurement win after
  // the next load. The stable sort keeps entries with equal times in their given order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.testedAt.isAfter(b.testedAt); });
  Json items = Json::array();
  for (const auto& entry : entries)
    items.push_back(entry.toJson());
  Json document = Json::object();
  document["items"] = std::move(items);
  std::string text;
  try {
    // Encoding finishes before the store is touched, so a failure here cannot leave a partly
    // written document.
    text = base::encodeJson(document);
  } catch (const base::FormatError&) {
    co_return; // a text that is not UTF-8 has no JSON form; the old document stays
  }
  // Whether the store kept the text does not matter to anyone: the cache is a convenience.
  co_await prefs.setString(keyForScope(scope), text);
}

} // namespace tovira
