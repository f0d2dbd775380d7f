/*
 * Ranks the API hosts, probes them for health and keeps the order current from signed lists.
 * `candidateHosts` derives the ranking afresh on each call from the last good host, the signed
 * list, the country and the built-in hosts, so a change to that state shows at the next call. A
 * probe that finds no healthy host fetches a new list, which passes through `_trySource` and
 * `accept`, then tries only the hosts it added. A higher sequence, or a country that changes the
 * regional hosts, goes through `_resetPrimary`, which drops the remembered host and probes again.
 * Probing and refreshing await `ensureLoaded` first, so stored state is in place.
 */
#include "api/api_endpoint_resolver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <glib.h>

#include "api/api_hosts.h"
#include "api/api_transport.h"
#include "base/prefs.h"
#include "base/text.h"

namespace tovira {

using base::Task;

namespace {

// Enough to tell an oversized endpoint document from a full one; never an unbounded read.
constexpr std::size_t kListReadCap = kMaxEndpointDocumentBytes + 1;
// A probe looks at the status alone, so a small cap on the body is enough.
constexpr std::size_t kHealthReadCap = 4096;

std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first occurrence fixes a host's rank, so callers add hosts in order of preference. Empty
// strings, such as a host that normalized to nothing, are left out.
void addOnce(std::vector<std::string>& list, const std::string& host) {
  if (!host.empty() && std::find(list.begin(), list.end(), host) == list.end())
    list.push_back(host);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A mirror URL worth trying: https with a host.
std::optional<std::string> mirrorSource(std::string_view text) {
  const std::string trimmed = base::trimText(text);
  GUri* uri = g_uri_parse(trimmed.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri)
    return std::nullopt;
  // Scheme and host point into `uri`, so the verdict must be complete before the unref.
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool usable = scheme && base::asciiLower(scheme) == "https" && host && *host;
  g_uri_unref(uri);
  return usable ? std::optional(trimmed) : std::nullopt;
}

} // namespace

// `prefs` is dereferenced here and must not be null. `verifier_` and `activeHost_` read
// `settings_`, which works because `settings_` is declared before them. Until `_load` has run, the
// active host is the production host.
ApiEndpointResolver::ApiEndpointResolver(ApiEndpointResolverOptions options)
    : settings_(std::move(options.settings)), prefs_(*options.prefs),
      clock_(options.clock ? options.clock : &base::loopClock()),
      nowMs_(options.nowMs ? std::move(options.nowMs) : std::function(systemNowMs)),
      detectCountry_(options.detectCountry ? std::move(options.detectCountry)
                                           : std::function(detectDeviceCountryFallback)),
      verifier_(settings_.endpointListFormat, settings_.trustedEndpointKeys),
      activeHost_(normalizeEndpointHost(settings_.productionApiHost())) {}

// Creates the HTTP client on first use. Senders call this before passing `client_` itself, which
// would otherwise still be null.
base::HttpClient& ApiEndpointResolver::client() {
  if (!client_)
    client_ = createTOVIRAHttpClient(settings_);
  return *client_;
}

// The one load task is kept for the life of the resolver, so later callers await the same load and
// stored values can't overwrite what was learned since.
Task<void> ApiEndpointResolver::ensureLoaded() {
  if (!load_)
    load_ = _load();
  return *load_;
}

Task<void> ApiEndpointResolver::maintain() {
  try {
    co_await ensureLoaded();
    Task<bool> refresh = refreshIfDue();
    co_await std::move(refresh);
  } catch (...) {
    // Maintenance never fails anything: the next failover refreshes again.
  }
}

// The order matters: the country and the signed list steer the ranking, and the last good host is
// checked against the signed list, so it's read after both.
Task<void> ApiEndpointResolver::_load() {
  try {
    maxSequence_ = prefs_.getInt(kMaxSequenceKey);
    serverCountry_ = normalizeCountryCode(prefs_.getString(kCountryKey));
    if (auto stored = prefs_.getString(kSignedListKey); stored && !stored->empty()) {
      try {
        SignedEndpointList list = verifier_.verifyNow(*stored, nowMs_());
        // `accept` stores the list before its sequence, so a run that ended in between leaves a
        // list newer than the number. With 7 stored and a list of sequence 9, the maximum becomes
        // 9.
        maxSequence_ = std::max(maxSequence_.value_or(list.sequence), list.sequence);
        signedList_ = std::move(list);
      } catch (const EndpointListException&) {
        // An expired or broken stored list is ignored for this run; the text stays stored.
      }
    }
    if (auto stored = prefs_.getString(kLastGoodHostKey)) {
      const std::string host = normalizeEndpointHost(*stored);
      if (!host.empty() && isKnownApiHost(host))
        lastGoodHost_ = host;
    }
  } catch (...) {
    // Whatever was read so far stands.
  }
  // Needs at least one candidate: with no stored host and no list, a non-empty built-in host has
  // to supply it.
  activeHost_ = candidateHosts().front();
  co_return;
}

std::string ApiEndpointResolver::activeBaseUrl() const {
  return apiBaseUrlForHost(activeHost_);
}

// With last good host b, regional hosts a and b, and built-in hosts c and a, the result is b, a,
// c.
std::vector<std::string> ApiEndpointResolver::candidateHosts() const {
  std::vector<std::string> hosts;
  if (lastGoodHost_)
    addOnce(hosts, *lastGoodHost_);
  for (const auto& host : effectiveApiHosts())
    addOnce(hosts, host);
  if (signedList_) {
    for (const auto& host : signedList_->apiHosts)
      addOnce(hosts, host);
  }
  for (const auto& host : settings_.builtInApiHosts())
    addOnce(hosts, normalizeEndpointHost(host));
  return hosts;
}

bool ApiEndpointResolver::isKnownApiHost(const std::string& raw) const {
  const std::string host = normalizeEndpointHost(raw);
  for (const auto& builtIn : settings_.builtInApiHosts()) {
    if (normalizeEndpointHost(builtIn) == host)
      return true;
  }
  return signedList_ && contains(signedList_->allApiHosts(), host);
}

std::vector<std::string> ApiEndpointResolver::effectiveApiHosts() const {
  return signedList_ ? signedList_->apiHostsFor(country()) : std::vector<std::string>{};
}

std::vector<std::string> ApiEndpointResolver::effectiveWebsiteHosts() const {
  return signedList_ ? signedList_->websiteHostsFor(country()) : std::vector<std::string>{};
}

std::vector<std::string> ApiEndpointResolver::signedApiHosts() const {
  return signedList_ ? signedList_->allApiHosts() : std::vector<std::string>{};
}

std::vector<std::string> ApiEndpointResolver::signedWebsiteHosts() const {
  return signedList_ ? signedList_->allWebsiteHosts() : std::vector<std::string>{};
}

// `deviceCountry_` has two levels: outer empty means the device was not asked yet, inner empty
// means it was asked and gave nothing. The guess is thus made at most once, while a server country
// arriving later still takes precedence.
std::optional<std::string> ApiEndpointResolver::country() const {
  if (serverCountry_)
    return serverCountry_;
  if (!deviceCountry_) {
    try {
      deviceCountry_ = normalizeCountryCode(detectCountry_());
    } catch (...) {
      // Sets the outer level with an empty inner one. Assigning `nullopt` would leave the outer
      // level empty, and the dereference below needs it set.
      deviceCountry_ = std::optional<std::string>();
    }
  }
  return *deviceCountry_;
}

Task<std::optional<std::string>> ApiEndpointResolver::probe() {
  return probeFlight_.run([this] { return _probeCandidates(); });
}

Task<std::optional<std::string>> ApiEndpointResolver::_probeCandidates() {
  co_await ensureLoaded();
  // Taken before the candidates, so a reset during the awaits below shows as a changed generation.
  const std::uint64_t generation = generation_;
  const std::vector<std::string> candidates = candidateHosts();
  Task<std::optional<std::string>> first = _firstHealthy(candidates);
  std::optional<std::string> host = co_await std::move(first);
  // The healthy host came from a ranking that is now outdated. If none of the new candidates
  // answers, the earlier host is still used.
  if (host && generation != generation_) {
    // A reset happened meanwhile: the new candidates decide.
    Task<std::optional<std::string>> again = _firstHealthy(candidateHosts());
    if (auto other = co_await again)
      host = other;
  }
  if (!host) {
    // The hosts that just failed are skipped as list sources too, which leaves the mirrors and any
    // candidate added meanwhile.
    std::set<std::string> skip(candidates.begin(), candidates.end());
    Task<bool> refreshing = refreshEndpointList(skip);
    if (co_await refreshing) {
      std::vector<std::string> fresh;
      for (const auto& candidate : candidateHosts()) {
        if (!skip.count(candidate))
          fresh.push_back(candidate);
      }
      // When the new list brings no new host, `fresh` is empty and the result is none without a
      // further probe.
      Task<std::optional<std::string>> second = _firstHealthy(fresh);
      host = co_await std::move(second);
    }
  }
  if (host)
    _remember(*host);
  co_return host;
}

// Probes start together but are awaited in list order, so rank beats speed. With a answering after
// 3 s and b after 0.1 s, the order a, b yields a; if a times out at 5 s, b's finished result is
// taken at once.
Task<std::optional<std::string>>
ApiEndpointResolver::_firstHealthy(std::vector<std::string> hosts) {
  std::vector<Task<bool>> probes;
  probes.reserve(hosts.size());
  for (const auto& host : hosts)
    probes.push_back(_probeHost(host));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (co_await probes[i])
      co_return hosts[i];
  }
  co_return std::nullopt;
}

// The counter lives in the coroutine's frame and holds its own share of the count, so it's lowered
// on every exit. Nothing after the await touches the resolver, which may be gone by then; keep it
// that way.
Task<bool> ApiEndpointResolver::_probeHost(std::string host) {
  struct InFlight {
    std::shared_ptr<int> count;
    explicit InFlight(std::shared_ptr<int> shared) : count(std::move(shared)) { ++*count; }
    ~InFlight() { --*count; }
  } inFlight(hostProbesInFlight_);
  try {
    base::HttpRequest request;
    request.url = settings_.connectUrl("https://" + host + "/health");
    client();
    Task<base::HttpResponse> sending =
        sendWithBodyCap(client_, std::move(request), kHealthReadCap, true);
    Task<base::HttpResponse> limited = base::withTimeout(sending, kProbeTimeoutMs, *clock_);
    const base::HttpResponse response = co_await std::move(limited);
    co_return response.status == 200;
  } catch (...) {
    co_return false;
  }
}

// The switch takes effect in memory at once; the write is detached, so a failing store doesn't
// hold it up.
void ApiEndpointResolver::_remember(const std::string& host) {
  activeHost_ = host;
  lastGoodHost_ = host;
  base::detach(prefs_.setString(kLastGoodHostKey, host), "store the last good API host");
}

// None means there is nothing else to switch to: either no host is healthy, or the healthy one is
// the failing host itself. In the second case `probe` has still recorded that host as the last
// good one.
Task<std::optional<std::string>> ApiEndpointResolver::failoverFrom(std::string failingHost) {
  Task<std::optional<std::string>> probing = probe();
  const std::optional<std::string> host = co_await std::move(probing);
  if (host && *host != normalizeEndpointHost(failingHost))
    co_return host;
  co_return std::nullopt;
}

Task<bool> ApiEndpointResolver::refreshEndpointList(std::set<std::string> skipHosts) {
  return refreshFlight_.run([this, skipHosts] { return _refresh(skipHosts); });
}

Task<bool> ApiEndpointResolver::_refresh(std::set<std::string> skipHosts) {
  co_await ensureLoaded();
  // Written before any fetch, so a refresh that fails also counts towards the interval of
  // `refreshIfDue`.
  base::detach(prefs_.setInt(kLastRefreshKey, nowMs_()), "store the endpoint refresh time");
  std::vector<std::pair<std::string, bool>> sources;
  for (const auto& host : candidateHosts()) {
    if (!skipHosts.count(host))
      sources.emplace_back("https://" + host + "/api/v1/client/endpoints", true);
  }
  for (const auto& mirror : settings_.endpointListMirrors) {
    if (auto url = mirrorSource(mirror))
      sources.emplace_back(*url, false);
  }
  // Sources are tried one at a time, API hosts before mirrors, until one list is accepted. The
  // vector was filled beforehand, so a reset caused by a country header doesn't disturb the loop.
  for (const auto& [url, apiSource] : sources) {
    Task<bool> attempt = _trySource(url, apiSource);
    if (co_await attempt)
      co_return true;
  }
  co_return false;
}

Task<bool> ApiEndpointResolver::_trySource(std::string url, bool apiSource) {
  try {
    base::HttpRequest request;
    request.url = settings_.connectUrl(url);
    client();
    Task<base::HttpResponse> sending =
        sendWithBodyCap(client_, std::move(request), kListReadCap, true);
    Task<base::HttpResponse> limited = base::withTimeout(sending, kListFetchTimeoutMs, *clock_);
    const base::HttpResponse response = co_await std::move(limited);
    // Read before the status check, so an error answer from an API host still tells the country. A
    // mirror's header is ignored.
    if (apiSource)
      _recordServerCountry(response.header(kCountryHeader));
    if (response.status != 200)
      co_return false;
    SignedEndpointList list = verifier_.verifyNow(response.body, nowMs_(), maxSequence_);
    // A rollback thrown by `accept` surfaces at the await and turns into false, which moves
    // `_refresh` on to the next source.
    Task<void> accepting = accept(std::move(list));
    co_await std::move(accepting);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

void ApiEndpointResolver::_recordServerCountry(std::optional<std::string> value) {
  const auto code = normalizeCountryCode(value);
  if (!code || code == serverCountry_)
    return;
  // Must be computed before `serverCountry_` changes, as the regional hosts depend on it. Without
  // a signed list both results are empty and no reset follows.
  const auto before = effectiveApiHosts();
  serverCountry_ = code;
  base::detach(prefs_.setString(kCountryKey, *code), "store the server country");
  if (effectiveApiHosts() != before)
    _resetPrimary();
}

// A list of the sequence already held changes nothing. When the maximum is 7 but no list is held,
// say because the stored one had expired, a list of sequence 7 is adopted without a reset;
// sequence 8 also resets the ranking.
Task<void> ApiEndpointResolver::accept(SignedEndpointList list) {
  if (maxSequence_ && list.sequence < *maxSequence_)
    throw EndpointListException("sequence rollback");
  if (signedList_ && signedList_->sequence == list.sequence)
    co_return;
  const bool grown = !maxSequence_ || list.sequence > *maxSequence_;
  // Sequence and text are copied out before the list is moved from.
  const std::int64_t sequence = list.sequence;
  const std::string document = list.documentText;
  signedList_ = std::move(list);
  maxSequence_ = sequence;
  if (grown)
    _resetPrimary();
  Task<bool> storingList = prefs_.setString(kSignedListKey, document);
  // The sequence is stored only once the list is, so the stored number does not run ahead of a
  // list that failed to save.
  if (co_await storingList) {
    Task<bool> storingSequence = prefs_.setInt(kMaxSequenceKey, sequence);
    co_await std::move(storingSequence);
  }
}

// The last good host has to be cleared before the candidates are ranked, or it would lead them
// again. The raised generation tells a probe already under way that its candidates are outdated.
void ApiEndpointResolver::_resetPrimary() {
  ++generation_;
  lastGoodHost_.reset();
  activeHost_ = candidateHosts().front();
  base::detach(prefs_.remove(kLastGoodHostKey), "forget the last good API host");
  base::detach(probe(), "probe the API hosts");
}

Task<bool> ApiEndpointResolver::refreshIfDue() {
  co_await ensureLoaded();
  std::int64_t last = 0;
  try {
    last = prefs_.getInt(kLastRefreshKey).value_or(0);
  } catch (...) {
    last = 0;
  }
  // The interval is 6 hours: after a refresh at 10:00, a call at 15:59 does nothing and one at
  // 16:00 fetches. A missing or unreadable time counts as 0 and makes the refresh due.
  if (last > 0 && nowMs_() - last < kRefreshIntervalMs)
    co_return false;
  Task<bool> refreshing = refreshEndpointList();
  co_return co_await std::move(refreshing);
}

// --- country -------------------------------------------------------------------------------

std::optional<std::string> normalizeCountryCode(std::optional<std::string_view> text) {
  if (!text)
    return std::nullopt;
  std::string code = base::asciiUpper(base::trimView(*text));
  if (!isCountryCode(code))
    return std::nullopt;
  return code;
}

// A zone from the table wins over the locale, so Asia/Shanghai with en_US gives CN. Any other zone
// leaves the decision to the locale.
std::optional<std::string> countryFromDeviceHints(std::optional<std::string> ianaZone,
                                                  std::optional<std::string> locale,
                                                  std::optional<std::string> zoneName) {
  // Compared with lower-cased input, so entries must be in lower case.
  static const std::array<std::string_view, 7> kChinaZones = {
      "asia/shanghai", "asia/urumqi",         "asia/chongqing", "asia/harbin",
      "prc",           "china standard time", "中国标准时间"};
  for (const auto& zone : {ianaZone, zoneName}) {
    if (!zone)
      continue;
    const std::string key = base::lowerText(base::trimView(*zone));
    if (std::find(kChinaZones.begin(), kChinaZones.end(), key) != kChinaZones.end())
      return "CN";
  }
  std::string text = locale.value_or("");
  // Drops the encoding and modifier: "zh_Hans_CN.UTF-8" becomes "zh_Hans_CN", which splits into
  // zh, Hans and CN.
  text = text.substr(0, text.find_first_of(".@"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find_first_of("-_", start);
    parts.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos)
      break;
    start = cut + 1;
  }
  // Runs from the last part down to index 1. Part 0 is the language and is not taken for a
  // country, so "de" gives none, while "en-US-posix" skips "posix" and gives US.
  for (std::size_t i = parts.size(); i-- > 1;) {
    const std::string& part = parts[i];
    if (part.size() == 2 && g_ascii_isalpha(part[0]) && g_ascii_isalpha(part[1]))
      return base::asciiUpper(part);
  }
  return std::nullopt;
}

std::optional<std::string> detail::_deviceIanaTimeZone() {
  try {
    if (const char* tz = std::getenv("TZ")) {
      std::string zone = base::trimText(tz);
      if (zone.starts_with(':'))
        zone.erase(0, 1);
      // An empty value or a path falls through to the files below; any other value ends the
      // search, even one that names no known zone.
      if (!zone.empty() && !zone.starts_with('/'))
        return zone;
    }
    if (std::ifstream file("/etc/timezone"); file) {
      std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      content = base::trimText(content);
      if (!content.empty())
        return content;
    }
    std::error_code error;
    if (std::filesystem::is_symlink("/etc/localtime", error)) {
      const std::string target = std::filesystem::read_symlink("/etc/localtime", error).string();
      const auto at = target.find("zoneinfo/");
      // Skips the 9 characters of "zoneinfo/", so "/usr/share/zoneinfo/Asia/Shanghai" gives
      // "Asia/Shanghai".
      if (!error && at != std::string::npos)
        return target.substr(at + 9);
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> detectDeviceCountryFallback() {
  std::optional<std::string> zoneName;
  if (GDateTime* now = g_date_time_new_now_local()) {
    if (gchar* name = g_date_time_format(now, "%Z")) {
      zoneName = name;
      g_free(name);
    }
    g_date_time_unref(now);
  }
  std::optional<std::string> locale;
  // The first non-empty variable decides, in the usual locale precedence. LC_ALL=C therefore hides
  // LANG=de_DE, and the locale then gives no country.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  return countryFromDeviceHints(detail::_deviceIanaTimeZone(), locale, zoneName);
}

} // namespace tovira
