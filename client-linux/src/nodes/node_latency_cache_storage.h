#pragma once

// The last direct latency measurement of every node, per user, as one JSON document in the
// preferences ({"items": [...]}, newest first). A freshly loaded node list shows the latencies
// measured before, and a test started within seconds of another reuses its recent answers. The
// controller writes it only through its serial chain of cache writes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/task.h"
#include "models/json_readers.h"
#include "models/node_info.h"
#include "nodes/node_latency_tester.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

struct NodeLatencyCacheEntry {
  std::string nodeId;
  std::string nodeName;
  std::string server;
  std::int64_t port = 0;
  std::string region;
  // Above 0 measured; -1 when a failure kept no earlier value. A failed or timed-out entry may
  // carry the value measured earlier for the same node and endpoint.
  std::int64_t latencyMs = 0;
  NodeLatencyTestStatus status = NodeLatencyTestStatus::success;
  std::string errorMessage;
  base::DateTime testedAt;

  // None when the value is no object, or is a success without a positive latency.
  static std::optional<NodeLatencyCacheEntry> fromJson(const Json& value);
  Json toJson() const;
  bool operator==(const NodeLatencyCacheEntry&) const = default;
};

// "timeout"; "failed", "failure", "unavailable"; "cancelled", "canceled"; "testing"; anything
// else is a success (trimmed, any case).
NodeLatencyTestStatus nodeLatencyStatusFromText(std::string_view text);

// Measured at most 10 s ago (and not in the future), and a positive success or a failure
// marker: what a test started right after another may reuse.
bool nodeLatencyCacheIsFresh(const NodeLatencyCacheEntry& entry, const base::DateTime& now);

// The entry that stands for `node`: by id with a compatible endpoint, else by equal endpoint,
// else by name with a compatible endpoint; the first hit in stored order.
std::optional<NodeLatencyCacheEntry>
cachedLatencyForNode(const NodeInfo& node, const std::vector<NodeLatencyCacheEntry>& entries);

// The fresh nodes, each with the positive latency of the same node in the current list, else
// the positive latency of its cache entry (whatever its age), else as they came.
std::vector<NodeInfo> applyCachedNodeLatencies(const std::vector<NodeInfo>& freshNodes,
                                               const std::vector<NodeLatencyCacheEntry>& entries,
                                               const std::vector<NodeInfo>& currentNodes);

// Only static operations: the document lives in the preferences store handed in.
class NodeLatencyCacheStorage {
public:
  static constexpr std::string_view kKeyPrefix = "tovira.node_latency_cache.direct_icmp.v2.";

  static std::string keyForScope(std::string_view scope);
  // Never fails: missing, broken or foreign text is an empty cache; broken entries are skipped.
  static std::vector<NodeLatencyCacheEntry> load(const base::Prefs& prefs, std::string_view scope);
  // Writes the entries newest first; whether the store kept them is not reported.
  static base::Task<void> save(base::Prefs& prefs, std::string scope,
                               std::vector<NodeLatencyCacheEntry> entries);
};

namespace detail {
// Ids and names compare trimmed and in lower case.
std::string _latencyCacheTextKey(std::string_view text);
// "host:port" trimmed and in lower case; empty without a host or a positive port.
std::string _latencyCacheEndpointKey(std::string_view host, std::int64_t port);
// Either key empty, or both equal.
bool _latencyCacheEndpointsAreCompatible(std::string_view a, std::string_view b);
// The node of `others` that stands for `node`, by the same three passes as the cache.
std::optional<NodeInfo> _currentLatencyForNode(const NodeInfo& node,
                                               const std::vector<NodeInfo>& others);
// The entries with the new measurement of `node` in place of every entry of the same node, of
// the same endpoint and of the same name.
std::vector<NodeLatencyCacheEntry>
_upsertNodeLatencyCacheEntry(const std::vector<NodeLatencyCacheEntry>& entries,
                             const NodeInfo& node, std::string_view host, std::int64_t port,
                             std::int64_t latencyMs, std::string errorMessage,
                             NodeLatencyTestStatus status, base::DateTime testedAt);
// The stored document's entries; empty for anything unreadable.
std::vector<NodeLatencyCacheEntry> readLatencyCacheDocument(std::string_view text);
} // namespace detail

} // namespace tovira
