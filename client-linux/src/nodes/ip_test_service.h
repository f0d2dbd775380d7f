#pragma once

// The exit-IP test of the network-test page: which public address the internet sees and where
// it is, for the machine's own connection or through the running proxy. Three public
// IP-information services are asked at once and each answers on its own, with its time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/loop.h"
#include "base/task.h"
#include "models/json_readers.h"

namespace tovira {

struct IpTestResult {
  std::string source;
  // As the service reported it, trimmed; empty on failure.
  std::string ip;
  // The non-empty location parts joined with " · "; empty on failure.
  std::string location;
  std::int64_t elapsedMs = 0;
  // None on success, else the user-facing failure text.
  std::optional<std::string> error;
  // An assigned ISO 3166-1 alpha-2 code in upper case, or empty.
  std::string countryCode;

  bool succeeded() const { return !error && !ip.empty(); }
  bool operator==(const IpTestResult&) const = default;
};

class IpTestService {
public:
  virtual ~IpTestService() = default;
  // Exactly three results, in the order IPinfo, geo-IP service, Cloudflare: directly without a
  // port, through the local proxy at that port with one. Never fails: each source reports its
  // own failure in its result.
  virtual base::Task<std::vector<IpTestResult>> queryAll(std::optional<int> proxyPort) = 0;
};

// Where the three services are asked; the public hosts unless a test points them elsewhere.
struct IpTestEndpoints {
  std::string ipInfoUrl;
  std::string geoIpUrl;
  std::string cloudflareUrl;
  // Roots trusted besides the system's on the direct path (tests' own certificate authority).
  std::vector<std::string> extraRootCertificates;
  // Whether the system's roots are trusted too (tests reaching only their stand-ins turn it off).
  bool trustSystemRoots = true;

  static IpTestEndpoints publicServices();
};

class DefaultIpTestService : public IpTestService {
public:
  static constexpr std::string_view kIpInfoLabel = "IPinfo";
  static constexpr std::string_view kGeoIpLabel = "IP.SB";
  static constexpr std::string_view kCloudflareLabel = "Cloudflare";

  explicit DefaultIpTestService(std::string curlProgram = "curl",
                                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                IpTestEndpoints endpoints = IpTestEndpoints::publicServices(),
                                base::Clock& clock = base::loopClock());

  base::Task<std::vector<IpTestResult>> queryAll(std::optional<int> proxyPort) override;

  const std::string& curlProgram() const { return curlProgram_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

private:
  struct Source;
  std::vector<Source> sources() const;
  base::Task<std::vector<IpTestResult>> queryDirect();
  base::Task<std::vector<IpTestResult>> queryThroughProxy(int port);

  std::string curlProgram_;
  std::chrono::milliseconds timeout_;
  IpTestEndpoints endpoints_;
  base::Clock& clock_;
};

// An assigned ISO 3166-1 alpha-2 code in upper case from any value (trimmed), else empty.
// None (null) gives the empty text.
std::string normalizeIpTestCountryCode(const Json& value);

// The three answers' readers; a `FormatError` with the source's message when the body is not
// usable.
IpTestResult parseCloudflareResult(std::string_view body, std::int64_t elapsedMs);
IpTestResult parseIpSbResult(std::string_view body, std::int64_t elapsedMs);
IpTestResult parseIpInfoResult(std::string_view body, std::int64_t elapsedMs);

namespace detail {
// The first three non-empty trimmed lines of a program's error output joined with " | ", cut to
// 237 characters and "..." when longer than 240.
std::string _ipTestProcessErrorSummary(std::string_view errorOutput);
// Whole seconds for curl's limits: milliseconds divided by 1000, rounded up, at least 1.
std::int64_t _timeoutSecondsForCurl(std::chrono::milliseconds timeout);
// The arguments of one proxied query, program name first.
std::vector<std::string> curlArguments(const std::string& program, int proxyPort,
                                       std::int64_t timeoutSeconds, const std::string& url,
                                       const base::HttpHeaders& extraHeaders);
} // namespace detail

} // namespace tovira
