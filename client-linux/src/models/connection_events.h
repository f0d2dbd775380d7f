#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovira {

// One connection the proxy core routed, read from a line of its log stream: the target, the
// matched rule and the chain of proxies (the node first). The runtime controller makes these;
// the application controller turns them into network-log rows.
struct RuntimeConnectionInfo {
  std::string id;
  std::string host;          // empty when the target is an address
  std::string destinationIP; // empty when the target is a host name
  std::int64_t destinationPort = 0;
  std::vector<std::string> chains; // innermost (the node) first
  std::string rule;
  std::string rulePayload;
  std::int64_t uploadBytes = 0;
  std::int64_t downloadBytes = 0;
  std::optional<std::chrono::system_clock::time_point> start;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  std::string error; // the failure text of a failed connection

  // The event of a connection line of the core ("[TCP] ... --> ... using ..." or a failed
  // dial), or none for any other line.
  static std::optional<RuntimeConnectionInfo> fromMihomoLog(std::string_view line, std::string id);

  bool operator==(const RuntimeConnectionInfo&) const = default;
};

// One row of the network log, as the application controller builds it from connection events.
struct NetworkLogEntry {
  // Each given value replaces its field, except `detail`: a copy carries only the detail given
  // here (none when it is left out). `row.copyWith({.detail = "x", .repeatCount = 2})`.
  struct Changes {
    std::optional<std::string> detail{};
    std::optional<std::int64_t> timestamp{};
    std::optional<std::int64_t> uploadBytes{};
    std::optional<std::int64_t> downloadBytes{};
    std::optional<std::int64_t> repeatCount{};
  };

  std::string id;
  std::int64_t timestamp = 0; // milliseconds since the epoch
  std::string target;
  std::optional<std::string> targetIp;
  std::optional<std::int64_t> port;
  std::string mode;     // "rule", "global" or "tun"
  std::string outbound; // "proxy", "direct" or "block"
  std::optional<std::string> nodeName;
  std::optional<std::string> ruleType;
  std::optional<std::string> rulePayload;
  std::string status; // "failed", "blocked", "success" or "recorded"
  std::optional<std::int64_t> uploadBytes;
  std::optional<std::int64_t> downloadBytes;
  std::int64_t repeatCount = 1;
  std::optional<std::string> detail;
  std::string source = "user";

  NetworkLogEntry copyWith(const Changes& changes) const;

  // Rows with equal keys count as repeats of one another.
  std::string mergeKey() const;
  // The local time of day, "HH:MM:SS".
  std::string timeText() const;

  bool operator==(const NetworkLogEntry&) const = default;
};

} // namespace tovira

namespace tovira::detail {

struct MihomoEndpoint {
  std::string host;
  std::int64_t port = 0;
};
struct MihomoRule {
  std::string type;
  std::string payload;
};
struct MihomoFailedPrefix {
  std::string chainText;
  std::string ruleText;
};

// Host and port of a target ("host:443", "[::1]:8443", "::1"); none for an empty text or host.
std::optional<MihomoEndpoint> _parseMihomoEndpoint(std::string_view text);
// "DomainSuffix(example.com)", "IPCIDR/10.0.0.0/8" or a bare type.
MihomoRule _parseMihomoRule(std::string_view text);
// "Group[Node]" gives {Node, Group}; any other text is one proxy name.
std::vector<std::string> _parseMihomoChains(std::string_view text);
// The part of a failed dial's line before the arrow: the proxy and the fallback rule text.
MihomoFailedPrefix _parseFailedMihomoPrefix(std::string_view prefix);
// An IPv6 text (any ":") or four dot-separated numbers from 0 to 255.
bool _runtimeConnectionIPAddress(std::string_view host);

} // namespace tovira::detail
