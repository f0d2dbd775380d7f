#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovira {

// A node's latency as the node views classify it.
enum class LatencyStatus {
  untested,
  excellent,
  usable,
  slow,
  verySlow,
  failed,
  cancelled,
  unavailable
};
enum class LatencyQuality { untested, excellent, good, fair, slow, failed, cancelled, unavailable };

// One rule for every view: unavailable first, then 0 untested, -1 failed, below -1 cancelled,
// up to 100 ms excellent, up to 200 usable, up to 400 slow, beyond that very slow.
LatencyStatus latencyStatusFor(bool available, std::int64_t latencyMs);
LatencyQuality latencyQualityFor(bool available, std::int64_t latencyMs);

// One entry of the node list. Immutable by convention: `copyWith` replaces the fields that
// change at run time, other changes build a new record.
struct NodeInfo {
  struct Changes {
    std::optional<std::string> name{};
    std::optional<std::int64_t> latencyMs{};
    std::optional<bool> available{};
    std::optional<std::string> server{};
    std::optional<std::int64_t> port{};
    std::optional<std::int64_t> loadPercent{};
  };

  std::string id;
  std::string name;
  std::string region;
  std::string tier;
  // Above 0 measured; 0 not tested; -1 failed or timed out; below -1 cancelled.
  std::int64_t latencyMs = 0;
  bool available = true;
  std::string server; // may be empty
  std::int64_t port = 0;
  std::string cityName;
  std::string cityCode;
  std::string countryCode;       // upper case
  std::int64_t loadPercent = -1; // -1: none reported
  std::string routeCategory;     // lower case
  std::vector<std::string> routeCategories;
  std::vector<std::string> tags;
  std::string ownProtocol; // protocol of an imported own node; empty for the service's nodes
  bool isOwnNode = false;
  std::string nodeType; // lower case; "private_node" marks a private node
  std::string dedicatedIp;
  std::string status; // lower case
  std::string statusReason;
  std::string expiresAt;
  std::string createdAt;
  std::int64_t monthlyTrafficUsedBytes = 0;
  std::optional<std::int64_t> monthlyTrafficLimitBytes;

  NodeInfo copyWith(const Changes& changes) const;
  bool isPrivateNode() const;
  // `routeCategories`, or `routeCategory` alone when that list is empty; trimmed, lower case,
  // empty ones dropped.
  std::vector<std::string> effectiveRouteCategories() const;
  LatencyStatus latencyStatus() const { return latencyStatusFor(available, latencyMs); }
  LatencyQuality latencyQuality() const { return latencyQualityFor(available, latencyMs); }

  bool operator==(const NodeInfo&) const = default;
};

} // namespace tovira
