#pragma once

// The client's checks of the network: does a host name resolve, does a plain-HTTP request get an
// answer through the local proxy port or past every proxy (through the TUN device while the
// tunnel mode is on), and what does the IPv4 route table look like. Each gives a one-line (for
// the route table a few-line) report or fails with what went wrong. The composition root makes
// the one `DefaultNetworkDiagnostics`; the controller's connection health check and the network
// test page ask it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"

namespace tovira {

class NetworkDiagnostics {
public:
  virtual ~NetworkDiagnostics() = default;
  // "HTTP <status> via 127.0.0.1:<port>".
  virtual base::Task<std::string> checkHttpViaProxy(std::string url, int port) const = 0;
  // "HTTP <status> via TUN".
  virtual base::Task<std::string> checkHttpViaTun(std::string url) const = 0;
};

// The checks with the system's tools: `curl` for HTTP (each probe bounded by curl's own limits),
// `ip` for the route table, the system resolver for names. Stateless: every call starts fresh.
class DefaultNetworkDiagnostics : public NetworkDiagnostics {
public:
  static constexpr std::size_t kMaxDnsAddresses = 6;
  static constexpr std::size_t kMaxRouteLines = 12;

  // `probeUrls`: the built-in plain-HTTP addresses that answer 204, tried after the caller's
  // own; the build's public ones unless a development build names the stand-in's.
  explicit DefaultNetworkDiagnostics(std::string curlProgram = "curl",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(7),
                                     std::vector<std::string> probeUrls = builtInProbeUrls(),
                                     std::string ipProgram = "ip");

  // The build's three probe addresses; the first is the default health probe.
  static std::vector<std::string> builtInProbeUrls();

  // The first 6 addresses, joined by ", ", or "No DNS records".
  base::Task<std::string> checkDns(std::string host) const;
  base::Task<std::string> checkHttpViaProxy(std::string url, int port) const override;
  base::Task<std::string> checkHttpViaTun(std::string url) const override;
  // Up to 12 lines of the IPv4 route table.
  base::Task<std::string> checkRouteTable() const;

  // The addresses an HTTP check tries, in order: `url`, then the built-in probes, each
  // normalised, the first of repeated ones kept.
  std::vector<std::string> diagnosticHttpProbeTargets(std::string_view url) const;

  const std::string& curlProgram() const { return curlProgram_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::vector<std::string>& probeUrls() const { return probeUrls_; }

private:
  base::Task<std::string> _checkHttpWithCurl(std::string url, std::vector<std::string> leading,
                                             std::string label) const;
  base::Task<std::string> _checkSingleHttpWithCurl(std::string target,
                                                   std::vector<std::string> leading,
                                                   std::string label) const;

  std::string curlProgram_;
  std::chrono::milliseconds timeout_;
  std::vector<std::string> probeUrls_;
  std::string ipProgram_;
};

// The route table's first 12 non-blank lines, trailing blanks removed, joined by "\n".
std::string formatLinuxRouteTableForDiagnostics(std::string_view output);

namespace detail {
// The first 3 non-empty trimmed lines of a tool's error output joined by " | "; longer than 240
// characters: the first 237 and "...".
std::string _diagnosticProcessErrorSummary(std::string_view output);
} // namespace detail

} // namespace tovira
