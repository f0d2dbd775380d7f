#pragma once

// The load shown for each node: the service's load moved by a small per-node offset (-5..+5)
// that changes every minute, each shown value remembered for 60 s per scope in the preferences
// so that reloading the list shows the same figure. Node loading runs every fetched node list
// through here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/task.h"
#include "models/json_readers.h"
#include "models/node_info.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

struct NodeDisplayLoadCacheEntry {
  std::string nodeId;
  std::string nodeName;
  // 0..100.
  std::int64_t displayedLoad = 0;
  // When the value was first shown, in UTC.
  base::DateTime fetchedAt;

  // Stands for an element that could not be read.
  static NodeDisplayLoadCacheEntry invalid();
  bool isValid() const { return !nodeId.empty() || !nodeName.empty(); }
  // The invalid entry for anything unreadable.
  static NodeDisplayLoadCacheEntry fromJson(const Json& value);
  Json toJson() const;
  bool operator==(const NodeDisplayLoadCacheEntry&) const = default;
};

class NodeDisplayLoadPolicy {
public:
  // The load clamped to 0..100, moved by ((minute index × 17 + hash of key) mod 11) − 5, and
  // clamped again.
  static std::int64_t displayedLoad(const base::DateTime& now, std::int64_t loadPercent,
                                    std::string_view key);
  // The offset's hash: hash × 31 + code point, modulo 2^31, over the key's code points.
  static std::int64_t keyHash(std::string_view key);
};

// Only static operations: the document lives in the preferences store handed in.
class NodeLoadCacheStorage {
public:
  static constexpr std::string_view kKeyPrefix = "tovira.linux.node_load_cache.v1.";
  static constexpr std::size_t kMaxEntries = 300;
  static constexpr std::string_view kWriteRejected =
      "node load cache preference write was rejected";

  // The prefix and the scope trimmed, in lower case, as unpadded URL-safe Base64.
  static std::string cacheKeyForScope(std::string_view scope);
  // The nodes with displayed loads, reusing values shown less than 60 s ago; rewrites the
  // scope's document. Fails (a state error with `kWriteRejected`) when the store refuses it.
  static base::Task<std::vector<NodeInfo>> apply(base::Prefs& prefs, std::vector<NodeInfo> nodes,
                                                 base::DateTime now, std::string scope);
  // Freshly computed displayed loads; reads and writes nothing (the fallback of `apply`).
  static std::vector<NodeInfo> applyWithoutPersistence(const std::vector<NodeInfo>& nodes,
                                                       const base::DateTime& now);
};

namespace detail {
struct NodeDisplayLoadApplication {
  std::vector<NodeInfo> nodes;
  std::vector<NodeDisplayLoadCacheEntry> entries;
};
NodeDisplayLoadApplication _applyDisplayLoads(const std::vector<NodeInfo>& nodes,
                                              const base::DateTime& now,
                                              const std::vector<NodeDisplayLoadCacheEntry>& cached);
// The first 300 valid entries of a stored document; none for anything unreadable.
std::vector<NodeDisplayLoadCacheEntry> readLoadCacheDocument(std::string_view text);
} // namespace detail

} // namespace tovira
