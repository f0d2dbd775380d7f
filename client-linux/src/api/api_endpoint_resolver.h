#pragma once

// `ApiEndpointResolver` decides which API host the client talks to. It starts from the
// built-in hosts, learns more from the signed endpoint list (fetched from the API itself or,
// when no API host answers, from the mirrors), remembers the last host that answered, prefers
// the hosts of the user's region, and probes hosts for health when a request fails. What it
// learns goes into the preferences, so the next start begins where this run ended.
//
// One per process: the composition root makes it and hands it to the `TOVIRAApi` and the
// endpoint facade. It never makes a request fail by itself: every failure of loading,
// probing, refreshing and storing is swallowed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_settings.h"
#include "api/endpoint_list.h"
#include "api/tovira_api.h"
#include "base/async.h"
#include "base/http.h"
#include "base/loop.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

struct ApiEndpointResolverOptions {
  ApiSettings settings = builtInApiSettings();
  // Where the resolver's state is kept; required.
  base::Prefs* prefs = nullptr;
  // Time of the probe and fetch limits.
  base::Clock* clock = nullptr;
  // Wall-clock time in Unix milliseconds (list validity, refresh interval); the system's by
  // default.
  std::function<std::int64_t()> nowMs{};
  // The device's guess of its country; `detectDeviceCountryFallback` by default.
  std::function<std::optional<std::string>()> detectCountry{};
};

class ApiEndpointResolver : public ApiHostFailover {
public:
  static constexpr const char* kSignedListKey = "tovira.api_endpoints.signed_list";
  static constexpr const char* kMaxSequenceKey = "tovira.api_endpoints.max_sequence";
  static constexpr const char* kLastGoodHostKey = "tovira.api_endpoints.last_good_host";
  static constexpr const char* kCountryKey = "tovira.api_endpoints.country";
  static constexpr const char* kLastRefreshKey = "tovira.api_endpoints.last_refresh_ms";
  static constexpr unsigned kProbeTimeoutMs = 5000;
  static constexpr unsigned kListFetchTimeoutMs = 8000;
  static constexpr std::int64_t kRefreshIntervalMs = 21600000;
  static constexpr const char* kCountryHeader = "x-tov-country";

  explicit ApiEndpointResolver(ApiEndpointResolverOptions options);
  ApiEndpointResolver(const ApiEndpointResolver&) = delete;
  ApiEndpointResolver& operator=(const ApiEndpointResolver&) = delete;

  base::Task<void> ensureLoaded() override;
  std::string activeHost() const override { return activeHost_; }
  std::string activeBaseUrl() const;
  std::vector<std::string> candidateHosts() const;
  bool isKnownApiHost(const std::string& host) const override;
  std::vector<std::string> effectiveApiHosts() const;
  std::vector<std::string> effectiveWebsiteHosts() const;
  // The server's country, else the device's guess, else none.
  std::optional<std::string> country() const;
  const std::optional<SignedEndpointList>& signedList() const { return signedList_; }
  std::vector<std::string> signedApiHosts() const override;
  std::vector<std::string> signedWebsiteHosts() const;
  std::optional<std::string> lastGoodHost() const { return lastGoodHost_; }
  std::optional<std::int64_t> highestSequence() const { return maxSequence_; }
  std::uint64_t generation() const { return generation_; }
  const ApiSettings& settings() const { return settings_; }

  base::Task<std::optional<std::string>> probe();
  base::Task<std::optional<std::string>> failoverFrom(std::string failingHost) override;
  base::Task<bool> refreshEndpointList(std::set<std::string> skipHosts = {});
  // Adopts a verified list; fails with "sequence rollback" for an older one.
  base::Task<void> accept(SignedEndpointList list);
  base::Task<bool> refreshIfDue();
  base::Task<void> maintain() override;
  // Whether a probe or a list refresh is still in flight (they refer to this object).
  bool busy() const {
    return probeFlight_.running() || refreshFlight_.running() || *hostProbesInFlight_ > 0;
  }

private:
  base::Task<void> _load();
  base::Task<std::optional<std::string>> _probeCandidates();
  base::Task<std::optional<std::string>> _firstHealthy(std::vector<std::string> hosts);
  base::Task<bool> _probeHost(std::string host);
  void _remember(const std::string& host);
  base::Task<bool> _refresh(std::set<std::string> skipHosts);
  base::Task<bool> _trySource(std::string url, bool apiSource);
  void _recordServerCountry(std::optional<std::string> value);
  void _resetPrimary();
  base::HttpClient& client();

  ApiSettings settings_;
  base::Prefs& prefs_;
  base::Clock* clock_;
  std::function<std::int64_t()> nowMs_;
  std::function<std::optional<std::string>()> detectCountry_;
  EndpointListVerifier verifier_;
  std::shared_ptr<base::HttpClient> client_;

  std::optional<SignedEndpointList> signedList_;
  std::optional<std::int64_t> maxSequence_;
  std::optional<std::string> lastGoodHost_;
  std::string activeHost_;
  std::optional<std::string> serverCountry_;
  mutable std::optional<std::optional<std::string>> deviceCountry_;
  std::uint64_t generation_ = 0;
  std::optional<base::Task<void>> load_;
  base::SharedOnce<std::optional<std::string>> probeFlight_;
  base::SharedOnce<bool> refreshFlight_;
  // Host probes still on their way: the first healthy host answers a probe, and the slower
  // probes of the others end later by themselves. Shared with them, as they may outlive this.
  std::shared_ptr<int> hostProbesInFlight_ = std::make_shared<int>(0);
};

// The text trimmed and upper-cased when that is two letters A to Z; else none.
std::optional<std::string> normalizeCountryCode(std::optional<std::string_view> text);
std::optional<std::string> detectDeviceCountryFallback();
std::optional<std::string> countryFromDeviceHints(std::optional<std::string> ianaZone,
                                                  std::optional<std::string> locale,
                                                  std::optional<std::string> zoneName);

namespace detail {
// "TZ" (one leading ":" removed, not a path), else /etc/timezone, else the target of the
// /etc/localtime link after "zoneinfo/"; none when all fail.
std::optional<std::string> _deviceIanaTimeZone();
} // namespace detail

} // namespace tovira
