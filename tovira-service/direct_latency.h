#pragma once

// Direct latency measurement: the echo time of a node's host over the machine's physical
// interfaces, resolving names over HTTPS through sockets bound to the same interface, so
// neither the core's tunnel nor the system resolver takes part. Serves the gateway's latency
// endpoint and the one-shot "--icmp-latency" mode.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "base/async.h"
#include "tovira-service/cancel_scope.h"
#include "tovira-service/direct_interfaces.h"

namespace tovira::service {

struct LatencyTarget {
  std::string host;
  int port = 0;
  std::chrono::milliseconds timeout{3000};
};

// The target rule shared by the gateway and the one-shot mode. Throws `ServiceError` with
// "host is required", "host must not include a path" or "port must be between 1 and 65535".
LatencyTarget normalizeLatencyTarget(const std::string& host, long long port, long long timeoutMs);

// The JSON answer of a measurement: "latencyMs" always, the other members only when set.
struct LatencyResponse {
  long long latencyMs = 0;
  std::string error;
  std::string code;
  std::string message;
  long long retryAfterMs = 0;
  // One JSON object followed by a line feed.
  std::string toJson() const;
};

// A DNS-over-HTTPS resolver answering GET queries in the DNS JSON format.
struct DirectDnsServer {
  std::string ipv4;
  std::string ipv6;
  std::string tlsHost;
  std::string path;
  int port = 443;
  // Plain HTTP, for tests that serve answers inside a namespace or on loopback.
  bool tls = true;
};

// The two built-in resolvers.
const std::vector<DirectDnsServer>& defaultDirectDnsServers();

// The addresses of a DNS JSON answer for the wanted family (at most 8). Throws `ServiceError`.
std::vector<std::string> parseDirectDNS(const std::string& body, bool ipv6);

// One query to `server` from `entry`'s address over a socket bound to `entry`'s interface.
base::Task<std::vector<std::string>> queryDirectDNS(Deadline deadline, DirectInterface entry,
                                                    std::string host, DirectDnsServer server,
                                                    GCancellable* cancellable);

// The addresses of `host` as seen from `entry`: an address literal of the entry's family as it
// is, otherwise the first successful answer of the resolvers asked together (at most 2.5 s).
base::Task<std::vector<std::string>>
resolveDirectLatency(Deadline deadline, DirectInterface entry, std::string host,
                     GCancellable* cancellable,
                     std::vector<DirectDnsServer> servers = defaultDirectDnsServers());

// The parts of a measurement, replaceable where tests need a controlled network.
struct DirectLatencyProbe {
  std::function<std::vector<DirectInterface>()> interfaces = directInterfaces;
  std::function<base::Task<std::vector<std::string>>(Deadline, DirectInterface, std::string,
                                                     GCancellable*)>
      resolve = [](Deadline deadline, DirectInterface entry, std::string host,
                   GCancellable* cancellable) {
        return resolveDirectLatency(deadline, std::move(entry), std::move(host), cancellable);
      };
  std::function<base::Task<int>(Deadline, std::string, std::string, bool, GCancellable*)> ping;
  DirectLatencyProbe();
};

// The echo time in milliseconds (at least 1) of the first entry that gets a reply; the rest of
// the work is stopped at once. Fails with the last failure, or "no direct ICMP reply".
base::Task<int> measureDirectLatency(LatencyTarget target,
                                     DirectLatencyProbe probe = DirectLatencyProbe());

// The one-shot mode: "--icmp-latency host timeoutMs". Prints one `LatencyResponse` line and
// gives 0, or gives 2 with nothing printed for unusable arguments.
int runLatencyCLI(const std::vector<std::string>& args);

// A decimal whole number with an optional sign, as the one-shot mode reads its time-out; nothing
// for any other text or a number beyond 64 bits.
std::optional<long long> parseWholeNumber(std::string_view text);

} // namespace tovira::service
