// The guest routes of the API client: the shared guest identity, the monitoring context, the
// compatibility resend for older services, guest authorization and guest lifecycle events.

#include <glib.h>

#include "api/api_endpoint_resolver.h"
#include "api/client_installation_identity.h"
#include "api/tovira_api.h"
#include "base/crypto.h"
#include "base/text.h"
#include "l10n/translations.h"

namespace tovira {

using base::Json;
using base::Task;

namespace {

// Searched for in text that has already been lowered, so an entry with a capital letter would
// never match.
constexpr std::string_view kLegacyMonitoringFields[] = {
    "installation_id", "guest_session_id", "os_name",         "architecture",
    "language",        "timezone",         "release_channel", "source",
};

// Takes the device's IANA zone name when there is one and it is not empty, else GLib's identifier
// for the local zone, or empty text when GLib returns no zone.
std::string localTimeZoneName() {
  if (auto name = detail::_deviceIanaTimeZone(); name && !name->empty())
    return *name;
  GTimeZone* zone = g_time_zone_new_local();
  // The identifier belongs to the zone, so it is copied into a string before the reference is
  // given back.
  std::string name = zone ? g_time_zone_get_identifier(zone) : "";
  if (zone)
    g_time_zone_unref(zone);
  return name;
}

} // namespace

// The first call starts the load and keeps its task in guestIdentity_; later calls await that same
// task instead of loading again.
Task<GuestAccessIdentity> TOVIRAApi::_guestIdentity() {
  if (!guestIdentity_) {
    // A copy, so the proof tag is added without changing guestIdentitySources_, which
    // loadCachedGuest also reads.
    GuestIdentitySources sources = guestIdentitySources_;
    sources.proofTag = guestAccess_.proofTag;
    guestIdentity_ = GuestAccessIdentity::load(std::move(sources));
  }
  // Awaiting uses up a copy of the task; the stored one stays in place for the next caller.
  Task<GuestAccessIdentity> identity = *guestIdentity_;
  co_return co_await std::move(identity);
}

// A null argument falls back on preferences_, which may be null too. In that case no installation
// id is set and the language is normalized from empty text.
Task<GuestMonitoringContext> TOVIRAApi::_guestMonitoringContext(base::Prefs* preferences) {
  if (!preferences)
    preferences = preferences_;
  GuestMonitoringContext context;
  // With telemetry off, persistentId is not called and installationId keeps its default value.
  if (preferences && ClientInstallationIdentity::telemetryEnabled(*preferences)) {
    Task<std::string> installation = ClientInstallationIdentity::persistentId(*preferences);
    context.installationId = co_await std::move(installation);
  }
  context.guestSessionId = guestSessionId_;
  context.osName = "Linux";
  Task<ClientDeviceIdentity> device = _deviceIdentity();
  context.osVersion = (co_await std::move(device)).osVersion;
  context.architecture = ClientInstallationIdentity::runtimeArch();
  context.language = std::string(normalizeAppLanguage(
      preferences ? preferences->getString("language_code").value_or("") : ""));
  context.timezone = localTimeZoneName();
  context.releaseChannel = "stable";
  co_return context;
}

// Needs status 400, the words "unknown field" and a listed name together. A 400 saying "Unknown
// field: timezone" matches; the same text under another status, or a 400 naming an unlisted field,
// does not.
bool TOVIRAApi::_isLegacyGuestMonitoringRejection(const TOVIRAApiError& error) {
  if (error.statusCode() != 400)
    return false;
  const std::string text = base::lowerText(error.message() + " " + error.detail());
  if (text.find("unknown field") == std::string::npos)
    return false;
  for (std::string_view field : kLegacyMonitoringFields) {
    if (text.find(field) != std::string::npos)
      return true;
  }
  return false;
}

Task<Json> TOVIRAApi::_requestAuthenticationWithGuestCompatibility(std::string path,
                                                                   GuestBodyBuilder buildBody) {
  {
    Task<Json> building = buildBody(true);
    Json body = co_await std::move(building);
    try {
      Task<Json> sending = _request(path, {.method = "POST", .body = std::move(body)});
      // Awaited inside the try block, because an error of the request surfaces at the await;
      // returning the task unawaited would bypass the handler.
      co_return co_await std::move(sending);
    } catch (const TOVIRAApiError& error) {
      // Other errors go to the caller unchanged. For a match the handler just ends, since C++ does
      // not allow co_await inside a catch block; the resend therefore follows after it.
      if (!_isLegacyGuestMonitoringRejection(error))
        throw;
    }
  }
  // An older service refuses the monitoring fields: the same request once more without them,
  // with a new proof.
  Task<Json> rebuilding = buildBody(false);
  Json plainBody = co_await std::move(rebuilding);
  Task<Json> resending = _request(path, {.method = "POST", .body = std::move(plainBody)});
  co_return co_await std::move(resending);
}

} // namespace tovira

namespace tovira {

// One time limit spans the whole exchange: loading the identity, building the context, the first
// send and a possible resend.
Task<GuestAuthorization> TOVIRAApi::authorizeGuest(std::int64_t localCacheVersion) {
  return base::withTimeout(_authorizeGuestOnce(localCacheVersion), kGuestRequestTimeoutMs, *clock_);
}

Task<GuestAuthorization> TOVIRAApi::_authorizeGuestOnce(std::int64_t localCacheVersion) {
  Task<GuestAccessIdentity> loading = _guestIdentity();
  const GuestAccessIdentity identity = co_await std::move(loading);
  Task<GuestMonitoringContext> building = _guestMonitoringContext();
  const GuestMonitoringContext context = co_await std::move(building);
  // Each send gets a new proof; the resend for an older service carries no monitoring fields.
  GuestBodyBuilder proof = [identity, context, localCacheVersion](bool includeMonitoring) {
    return base::completedTask(identity.signedRequest(
        localCacheVersion, includeMonitoring ? context : GuestMonitoringContext::empty()));
  };
  Task<Json> sending =
      _requestAuthenticationWithGuestCompatibility("/guest-access/authorize", std::move(proof));
  const Json data = co_await std::move(sending);
  // The reply is read against the same identity that signed the request.
  co_return GuestAuthorization::fromJson(data, identity, guestAccess_);
}

Task<std::optional<GuestAuthorization>> TOVIRAApi::loadCachedGuest() {
  Task<GuestAccessIdentity> loading = _guestIdentity();
  GuestAccessIdentity identity = co_await std::move(loading);
  Task<std::optional<GuestAuthorization>> reading =
      GuestAccessCache::load(std::move(identity), guestIdentitySources_.secrets, guestAccess_);
  co_return co_await std::move(reading);
}

// The tag is the first 12 hex digits of a SHA-256 over the node cache scope, so a sent mark or key
// stored under one scope is not found under another. Changing this format would orphan the stored
// marks and make events go out again.
std::string TOVIRAApi::_guestEventPreferencePrefix(GuestLifecycleEventType type) const {
  const std::string scopeTag = base::sha256Hex(nodeCacheScope()).substr(0, 12);
  return "tovira.guest.monitoring." + scopeTag + "." + guestLifecycleWireName(type);
}

Task<bool> TOVIRAApi::recordGuestLifecycleEvent(GuestLifecycleEventType type,
                                                GuestEventMetadata metadata) {
  Task<base::SerialChain::Guard> joining = guestEvents_.join();
  try {
    // The guard lives until the attempt has been awaited, so checking the sent mark, creating the
    // key and sending stay within one turn.
    base::SerialChain::Guard turn = co_await std::move(joining);
    Task<bool> attempt = _recordGuestLifecycleEventOnce(type, std::move(metadata));
    co_return co_await std::move(attempt);
  } catch (const std::exception&) {
    co_return false;
  }
}

// True means the service accepted the event now or a sent mark was already stored; missing
// preferences, a key that could not be stored, a status outside 2xx and exceptions give false.
Task<bool> TOVIRAApi::_recordGuestLifecycleEventOnce(GuestLifecycleEventType type,
                                                     GuestEventMetadata metadata) {
  try {
    base::Prefs* preferences = preferences_;
    if (!preferences)
      co_return false;
    const std::string prefix = _guestEventPreferencePrefix(type);
    const std::string sentKey = prefix + ".sent";
    const std::string idempotencyKey = prefix + ".idempotency";
    if (preferences->getBool(sentKey).value_or(false))
      co_return true;
    std::string key = base::trimText(preferences->getString(idempotencyKey).value_or(""));
    if (key.empty()) {
      // Stored before the first send, so every later attempt repeats the same key and the
      // service counts the event once.
      key = "linux:" + guestLifecycleWireName(type) + ":" + base::uuidV4();
      Task<bool> storing = preferences->setString(idempotencyKey, key);
      // Without a stored key nothing is sent, because a later attempt could not repeat it.
      if (!co_await std::move(storing))
        co_return false;
    }
    Task<GuestAccessIdentity> loading = _guestIdentity();
    const GuestAccessIdentity identity = co_await std::move(loading);
    Task<GuestMonitoringContext> building = _guestMonitoringContext(preferences);
    const GuestMonitoringContext context = co_await std::move(building);
    Task<base::HttpHeaders> headerTask = _headers();
    const base::HttpHeaders headers = co_await std::move(headerTask);
    // Filled from the same context that goes into the signed request, so the two carry the same
    // values.
    Json monitoring = Json::object();
    for (const auto& [name, value] : context.proofFields())
      monitoring[name] = value;
    // Encoded once, before failover starts, so a send to another endpoint carries the same time,
    // proof and idempotency key.
    const std::string body = base::encodeJson(
        buildGuestLifecycleRequest(base::DateTime::nowUtc(), type,
                                   identity.signedRequest(0, context), key, metadata, monitoring));
    // The time limit applies to a single send here, unlike in authorizeGuest, where it covers the
    // whole exchange.
    SendFunction send = [this, headers, body](std::string url) {
      return base::withTimeout(sendOnce(std::move(url), "POST", headers, body, 64 * 1024),
                               kGuestRequestTimeoutMs, *clock_);
    };
    Task<base::HttpResponse> sending =
        _withEndpointFailover(_uri("/guest-access/events"), "POST", std::move(send));
    const base::HttpResponse response = co_await std::move(sending);
    if (response.status < 200 || response.status > 299)
      co_return false;
    // Set after a 2xx status and not earlier, since the mark stops later attempts. If the mark is
    // not kept, the next attempt sends the event again under the stored key.
    Task<bool> marking = preferences->setBool(sentKey, true);
    co_await std::move(marking);
    co_return true;
  } catch (const std::exception&) {
    // The event stays unsent with its key kept; the next attempt repeats it.
  }
  co_return false;
}

} // namespace tovira
