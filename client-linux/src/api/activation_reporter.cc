/*
 * Reports three client milestones to the service, each under an idempotency key that survives
 * retries, and attaches attribution ids found in the arguments or a channel file. All progress
 * lives in preferences: record marks a milestone pending, gives it a time and a key, and then
 * flushes every pending milestone it can send. A 2xx answer turns pending into sent; any other
 * outcome leaves it for a later flush. Remembering an attribution id can reopen a first launch
 * that was already sent. Nothing is recorded or sent while telemetry is disabled.
 */
#include "api/activation_reporter.h"

#include <glib.h>

#include <algorithm>

#include "api/api_hosts.h"
#include "api/api_transport.h"
#include "api/tovira_api.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

#ifndef TOVIRA_CHANNEL_FILE
#error "TOVIRA_CHANNEL_FILE must be set by the build"
#endif

namespace tovira {

using base::DateTime;
using base::Json;
using base::Task;

namespace {

// This is the order in which flush sends pending milestones, and the set that setEnabled clears.
constexpr ClientActivationMilestone kMilestones[] = {
    ClientActivationMilestone::firstLaunch,
    ClientActivationMilestone::loginSuccess,
    ClientActivationMilestone::firstConnectionSuccess,
};
// 604,800 seconds are 7 days (7 × 86,400), and the 600 below are 10 minutes; refreshEventTime uses
// both as limits around the current time.
constexpr std::int64_t kEventTimeMaxAgeSeconds = 604'800;
constexpr std::int64_t kEventTimeMaxAheadSeconds = 600;
constexpr std::uint64_t kChannelFileLimit = 512;
constexpr std::string_view kChannelPlatforms[] = {"windows", "macos", "linux", "android"};

// The first launch happens before any login, so it is the one milestone reported without a token.
bool needsToken(ClientActivationMilestone milestone) {
  return milestone != ClientActivationMilestone::firstLaunch;
}

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The validators accept lower case only, so ids pass through here before they are checked,
// compared or stored.
std::string normalized(std::string_view text) {
  return base::lowerText(base::trimText(text));
}

// The single value of the single query parameter `parameter` of an attribution URI
// "tovira://<host>?<parameter>=<value>"; none for any other shape.
std::optional<std::string> attributionUriValue(const std::string& text, std::string_view host,
                                               std::string_view parameter) {
  // The query stays percent-encoded so that it can be split before decoding. An escaped "%26"
  // inside the value is then not mistaken for a parameter separator.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (!uri)
    return std::nullopt;
  std::optional<std::string> value;
  const char* scheme = g_uri_get_scheme(uri);
  const char* uriHost = g_uri_get_host(uri);
  const char* query = g_uri_get_query(uri);
  // The shape is strict: even a lone "/" as path is refused, as are a port, user info or fragment.
  // Scheme and host ignore case, but the parameter name below does not.
  if (scheme && base::equalsIgnoreAsciiCase(scheme, "tovira") && uriHost &&
      base::equalsIgnoreAsciiCase(uriHost, host) && std::string_view(g_uri_get_path(uri)).empty() &&
      g_uri_get_port(uri) == -1 && !g_uri_get_userinfo(uri) && !g_uri_get_fragment(uri) && query) {
    const std::string_view q(query);
    const std::size_t equals = q.find('=');
    if (q.find('&') == std::string_view::npos && q.find(';') == std::string_view::npos &&
        equals != std::string_view::npos && q.substr(0, equals) == parameter) {
      const std::string raw(q.substr(equals + 1));
      // A malformed escape makes the decoder return null, which leaves the result empty.
      if (char* decoded = g_uri_unescape_string(raw.c_str(), nullptr)) {
        value = decoded;
        g_free(decoded);
      }
    }
  }
  g_uri_unref(uri);
  return value;
}

std::optional<std::string> fromArguments(const std::vector<std::string>& arguments,
                                         std::string_view option, std::string_view host,
                                         std::string_view parameter,
                                         bool (*valid)(std::string_view)) {
  // The first valid candidate wins. An invalid one does not end the search, so a bad option value
  // can still be followed by a usable URI.
  for (const std::string& argument : arguments) {
    std::optional<std::string> candidate;
    if (argument.starts_with(option))
      candidate = normalized(std::string_view(argument).substr(option.size()));
    else if (auto value = attributionUriValue(argument, host, parameter))
      candidate = normalized(*value);
    if (candidate && valid(*candidate))
      return candidate;
  }
  return std::nullopt;
}

} // namespace

// These names go to the service and also form the preference keys in _key, so changing one would
// detach the progress already stored under it.
std::string activationWireName(ClientActivationMilestone milestone) {
  switch (milestone) {
  case ClientActivationMilestone::firstLaunch:
    return "client_first_launch";
  case ClientActivationMilestone::loginSuccess:
    return "client_login_success";
  case ClientActivationMilestone::firstConnectionSuccess:
    return "client_first_connection_success";
  }
  // Reached only by a value outside the enumerators.
  return "client_first_launch";
}

// Members initialise in declaration order, not in the order written here. client_ reads the
// parameter options, so it must be declared before options_, which moves from it;
// startupAttribution_ and clock_ read options_ and must come after it.
ClientActivationReporter::ClientActivationReporter(std::string architecture, std::string apiBaseUrl,
                                                   base::Prefs& preferences,
                                                   ClientActivationReporterOptions options)
    : preferences_(preferences), client_(createTOVIRAHttpClient(options.settings)),
      options_(std::move(options)),
      startupAttribution_(options_.startupAttribution ? *options_.startupAttribution
                                                      : base::completedTask()),
      apiBaseUrl_(std::move(apiBaseUrl)), architecture_(std::move(architecture)),
      clock_(options_.clock ? options_.clock : &base::loopClock()) {}

bool ClientActivationReporter::isChannelIdentifier(std::string_view text) {
  // qzv1_<decimal without leading zero>_<platform>_<32 lower-case hex digits>
  if (!text.starts_with("qzv1_"))
    return false;
  text.remove_prefix(5);
  const std::size_t numberEnd = text.find('_');
  // The position tests come first so that text[0] is not read when the remainder is empty. For
  // "12_linux_..." numberEnd is 2; a leading zero is refused, and so is the number 0 itself.
  if (numberEnd == 0 || numberEnd == std::string_view::npos || text[0] == '0' ||
      !std::all_of(text.begin(), text.begin() + static_cast<long>(numberEnd),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  text.remove_prefix(numberEnd + 1);
  const std::size_t platformEnd = text.find('_');
  if (platformEnd == std::string_view::npos)
    return false;
  const std::string_view platform = text.substr(0, platformEnd);
  if (std::find(std::begin(kChannelPlatforms), std::end(kChannelPlatforms), platform) ==
      std::end(kChannelPlatforms))
    return false;
  // Everything after the platform must be the digits, so a further underscore or trailing text
  // fails this test.
  const std::string_view hex = text.substr(platformEnd + 1);
  return hex.size() == 32 && isLowerHex(hex);
}

// Accepts a lower-case version 4 UUID: 36 characters with dashes at 8, 13, 18 and 23, the version
// digit 4 at index 14 and a variant digit of 8, 9, a or b at index 19.
bool ClientActivationReporter::isDownloadSessionId(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-') || (!dash && !isLowerHex(text.substr(i, 1))))
      return false;
  }
  return text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

std::optional<std::string>
ClientActivationReporter::downloadSessionFromArguments(const std::vector<std::string>& arguments) {
  return fromArguments(arguments, "--download-session-id=", "download-attribution", "session_id",
                       &isDownloadSessionId);
}

std::optional<std::string> ClientActivationReporter::channelIdentifierFromArguments(
    const std::vector<std::string>& arguments) {
  return fromArguments(arguments, "--channel-identifier=", "channel-attribution", "channel_id",
                       &isChannelIdentifier);
}

std::filesystem::path ClientActivationReporter::defaultChannelFile() {
  return TOVIRA_CHANNEL_FILE;
}

std::optional<std::string>
ClientActivationReporter::channelIdentifierFromFile(const std::filesystem::path& file) {
  // Any failure to read gives the same result as a file with invalid content: no identifier.
  try {
    const std::string text = base::readFileNoFollow(
        file, {.requireRegularFile = true, .owner = std::nullopt, .maxSize = kChannelFileLimit});
    const std::string identifier = normalized(text);
    if (isChannelIdentifier(identifier))
      return identifier;
  } catch (const std::exception&) {
    // Missing, too large or unreadable: the package carried no channel.
  }
  return std::nullopt;
}

std::string ClientActivationReporter::_uuidV4() {
  return base::uuidV4();
}

// For the first launch and ".sent" this gives "tovira.activation.client_first_launch.sent".
std::string ClientActivationReporter::_key(ClientActivationMilestone milestone,
                                           std::string_view suffix) {
  return "tovira.activation." + activationWireName(milestone) + std::string(suffix);
}

bool ClientActivationReporter::enabled() const {
  return ClientInstallationIdentity::telemetryEnabled(preferences_);
}

DateTime ClientActivationReporter::now() const {
  return (options_.now ? options_.now() : DateTime::now()).toUtc();
}

Task<bool> ClientActivationReporter::rememberDownloadSession(std::string id) {
  return remember(kDownloadSessionKey, std::move(id), false);
}

Task<bool> ClientActivationReporter::rememberChannelIdentifier(std::string identifier) {
  return remember(kChannelKey, std::move(identifier), true);
}

// The first valid id stored under a key is kept: a different one is refused, while the same one
// again counts as success. A stored value that fails validation is overwritten. The result is
// false when the id is refused or cannot be stored.
Task<bool> ClientActivationReporter::remember(std::string key, std::string value, bool channel) {
  auto valid = channel ? &isChannelIdentifier : &isDownloadSessionId;
  const std::string candidate = normalized(value);
  if (!valid(candidate))
    co_return false;
  // A well-formed identifier can still name another platform. Only one carrying the platform this
  // build was made for is stored.
  if (channel &&
      candidate.find(std::string("_") + TOVIRA_CHANNEL_PLATFORM + "_") == std::string::npos)
    co_return false;
  const std::string stored = normalized(preferences_.getString(key).value_or(""));
  if (valid(stored) && stored != candidate)
    co_return false;
  if (!valid(stored)) {
    Task<bool> storing = preferences_.setString(key, candidate);
    if (!co_await std::move(storing))
      co_return false;
  }
  // Attribution that arrives after the first launch was reported sends it once more, with its
  // old idempotency key, so the service can join the two.
  const auto firstLaunch = ClientActivationMilestone::firstLaunch;
  if (preferences_.getBool(_key(firstLaunch, ".sent")).value_or(false)) {
    Task<bool> unsent = preferences_.setBool(_key(firstLaunch, ".sent"), false);
    Task<bool> pending = preferences_.setBool(_key(firstLaunch, ".pending"), true);
    Task<bool> compensation =
        preferences_.setBool(_key(firstLaunch, ".attribution_compensation"), true);
    co_await std::move(unsent);
    co_await std::move(pending);
    co_await std::move(compensation);
  }
  co_return true;
}

// Joining the chain makes records take turns. The guard lives to the end of the try block, so it
// covers the whole step including its flush, and two records do not work on the same pending
// milestones at once.
Task<void> ClientActivationReporter::record(ClientActivationMilestone milestone,
                                            std::string accessToken) {
  Task<base::SerialChain::Guard> joining = chain_.join();
  try {
    base::SerialChain::Guard turn = co_await std::move(joining);
    Task<void> step = recordStep(milestone, base::trimText(accessToken));
    co_await std::move(step);
  } catch (const std::exception& error) {
    // Telemetry never disturbs the user; the milestone stays pending for the next record.
    g_message("activation telemetry: %s", error.what());
  }
}

Task<void> ClientActivationReporter::recordStep(ClientActivationMilestone milestone,
                                                std::string token) {
  // The wait comes before .sent is read, because attribution arriving meanwhile may clear that
  // flag and supply ids for the request. With no startup attribution given, the task is already
  // complete.
  if (milestone == ClientActivationMilestone::firstLaunch) {
    try {
      Task<void> waiting = base::withTimeout(startupAttribution_, kAttributionWaitMs, *clock_);
      co_await std::move(waiting);
    } catch (const std::exception&) {
      // Late or failed attribution does not hold the report back.
    }
  }
  // A milestone that needs a token but has none is not even marked pending. Leaving here also
  // skips the flush, so other pending milestones wait for another record.
  if (!enabled() || preferences_.getBool(_key(milestone, ".sent")).value_or(false) ||
      (needsToken(milestone) && token.empty()))
    co_return;
  Task<bool> marking = preferences_.setBool(_key(milestone, ".pending"), true);
  co_await std::move(marking);
  Task<void> refreshing = refreshEventTime(milestone);
  co_await std::move(refreshing);
  // An existing key is kept, so a retry after a lost answer carries the same key as the first
  // attempt. It has to be stored before flush, which throws for a pending milestone without one.
  if (base::trimText(preferences_.getString(_key(milestone, ".idempotency_key")).value_or(""))
          .empty()) {
    Task<bool> storing = preferences_.setString(_key(milestone, ".idempotency_key"),
                                                options_.uuidV4 ? options_.uuidV4() : _uuidV4());
    co_await std::move(storing);
  }
  Task<void> flushing = flush(token);
  co_await std::move(flushing);
}

// Keeps the stored time if it lies between 7 days ago and 10 minutes ahead, so a retry normally
// reports the original moment. At 12:00 a stored 12:10 stays, while 12:11 is replaced by 12:00. A
// missing or unparsable time is replaced too.
Task<void> ClientActivationReporter::refreshEventTime(ClientActivationMilestone milestone) {
  const DateTime at = now();
  const auto stored =
      DateTime::tryParse(preferences_.getString(_key(milestone, ".event_time")).value_or(""));
  if (stored && !stored->isBefore(at - std::chrono::seconds(kEventTimeMaxAgeSeconds)) &&
      !stored->isAfter(at + std::chrono::seconds(kEventTimeMaxAheadSeconds)))
    co_return;
  Task<bool> storing = preferences_.setString(_key(milestone, ".event_time"), at.toIso8601String());
  co_await std::move(storing);
}

// The resolver's active host replaces only a production address; any other configured base URL is
// used as it is.
std::string ClientActivationReporter::sendBaseUrl() const {
  if (options_.resolver &&
      isProductionApiBaseUrl(apiBaseUrl_, options_.settings, options_.resolver->signedApiHosts()))
    return apiBaseUrlForHost(options_.resolver->activeHost());
  return apiBaseUrl_;
}

Task<void> ClientActivationReporter::flush(std::string token) {
  // Checked again because telemetry may have been switched off while recordStep was suspended.
  if (!enabled())
    co_return;
  Task<std::string> installing = ClientInstallationIdentity::persistentId(preferences_);
  const std::string installationId = co_await std::move(installing);
  for (ClientActivationMilestone milestone : kMilestones) {
    if (!preferences_.getBool(_key(milestone, ".pending")).value_or(false) ||
        preferences_.getBool(_key(milestone, ".sent")).value_or(false))
      continue;
    // Skipped rather than dropped: the milestone stays pending until a flush has a token.
    if (needsToken(milestone) && token.empty())
      continue;
    // Needed for milestones left over from earlier runs, whose stored time may have aged past the
    // limit since they were recorded.
    Task<void> refreshing = refreshEventTime(milestone);
    co_await std::move(refreshing);
    const std::string key =
        base::trimText(preferences_.getString(_key(milestone, ".idempotency_key")).value_or(""));
    if (key.empty())
      throw base::StateError("activation milestone has no idempotency key");
    Json body = Json::object();
    body["installation_id"] = installationId;
    body["milestone"] = activationWireName(milestone);
    body["idempotency_key"] = key;
    body["version"] = GuestAccessIdentity::kClientVersion;
    body["platform"] = "linux";
    body["arch"] = architecture_;
    body["event_time"] = preferences_.getString(_key(milestone, ".event_time")).value_or("");
    const std::string session =
        normalized(preferences_.getString(kDownloadSessionKey).value_or(""));
    // Stored ids are validated again on reading. An invalid one is left out, and the report still
    // goes without it.
    if (isDownloadSessionId(session))
      body["download_session_id"] = session;
    const std::string channel = normalized(preferences_.getString(kChannelKey).value_or(""));
    if (isChannelIdentifier(channel))
      body["channel_identifier"] = channel;

    std::string base = sendBaseUrl();
    // The path added below starts with a slash, so one trailing slash is removed to avoid a double
    // one.
    if (base.ends_with('/'))
      base.pop_back();
    base::HttpRequest request;
    request.method = "POST";
    request.url = options_.settings.connectUrl(base + "/downloads/activation");
    request.headers = {{"Content-Type", "application/json"}};
    if (needsToken(milestone))
      request.headers.emplace_back("Authorization", "Bearer " + token);
    request.body = base::encodeJson(body);
    // Stays 0 when sending throws or times out, which the range test below treats like any other
    // failure.
    int status = 0;
    try {
      Task<base::HttpResponse> sending =
          base::withTimeout(client_->send(std::move(request)), kSendTimeoutMs, *clock_);
      status = (co_await std::move(sending)).status;
    } catch (const std::exception&) {
      // Unreachable now; the milestone stays pending for the next flush.
    }
    if (status < 200 || status > 299)
      continue;
    // Sent is written before pending is removed. If the process stops in between, both flags are
    // set and the test at the top of the loop still skips the milestone.
    Task<bool> sent = preferences_.setBool(_key(milestone, ".sent"), true);
    Task<bool> unpending = preferences_.remove(_key(milestone, ".pending"));
    Task<bool> uncompensated = preferences_.remove(_key(milestone, ".attribution_compensation"));
    co_await std::move(sent);
    co_await std::move(unpending);
    co_await std::move(uncompensated);
  }
}

Task<void> ClientActivationReporter::setEnabled(bool enabled) {
  Task<bool> storing =
      preferences_.setBool(ClientInstallationIdentity::kTelemetryEnabledKey, enabled);
  co_await std::move(storing);
  if (enabled)
    co_return;
  // Discards the progress of unsent milestones, so enabling telemetry later does not send old
  // events, and a new record gets a fresh key. Sent milestones keep their state and are not
  // reported again merely because telemetry was switched off and on.
  for (ClientActivationMilestone milestone : kMilestones) {
    if (preferences_.getBool(_key(milestone, ".sent")).value_or(false))
      continue;
    for (std::string_view suffix :
         {".pending", ".event_time", ".idempotency_key", ".attribution_compensation"}) {
      Task<bool> removing = preferences_.remove(_key(milestone, suffix));
      co_await std::move(removing);
    }
  }
}

} // namespace tovira
