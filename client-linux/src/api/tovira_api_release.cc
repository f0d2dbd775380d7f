// The release check: its own GET at the API root, read without the request pipeline's error
// record, so a refusal becomes the service's plain message.

#include "api/client_installation_identity.h"
#include "api/tovira_api.h"
#include "models/json_readers.h"

namespace tovira {

using base::HttpResponse;
using base::Json;
using base::Task;
using detail::valueAt;

namespace {

// Asks the service whether a newer build is offered and turns the answer into a ReleaseUpdateInfo.
// checkReleaseUpdate gathers the device identity, the query and the headers, sends the GET through
// the endpoint failover and decodes the envelope itself. On success the envelope's data goes to
// _releaseUpdateFromJson, which reads the update flag through _requiredBool. Data that does not
// fit is thrown with the text below, a refusal with the service's message or the bare status
// number.
constexpr const char* kInvalidRelease = "invalid release update response";

} // namespace

// Takes a JSON boolean or one of six words, so "YES" reads as true. Null or other text throws, so
// a missing flag cannot pass for "no update".
bool TOVIRAApi::_requiredBool(const Json& value) {
  if (value.is_boolean())
    return value.get<bool>();
  if (!value.is_null()) {
    const std::string text = detail::lowerText(detail::textOf(value));
    if (text == "true" || text == "1" || text == "yes")
      return true;
    if (text == "false" || text == "0" || text == "no")
      return false;
  }
  throw base::StateError(kInvalidRelease);
}

ReleaseUpdateInfo TOVIRAApi::_releaseUpdateFromJson(const Json& data) {
  if (!data.is_object())
    throw base::StateError(kInvalidRelease);
  ReleaseUpdateInfo info;
  info.hasUpdate = _requiredBool(detail::valueAtFirst(data, {"hasUpdate", "has_update"}));
  info.version = _firstTextAt(data, {"latestVersion", "latest_version", "version"});
  info.build = detail::_toInt(detail::valueAtFirst(data, {"latestBuild", "latest_build"}));
  info.downloadUrl = _firstTextAt(data, {"downloadUrl", "download_url"});
  // Version, build and download address are needed once an update is announced; without one they
  // may be missing. A build of 0 or less counts as missing.
  if (info.hasUpdate && (info.version.empty() || info.build <= 0 || info.downloadUrl.empty()))
    throw base::StateError(kInvalidRelease);
  info.sha256 = _firstTextAt(data, {"sha256"});
  info.signatureType = _firstTextAt(data, {"signatureType", "signature_type"});
  info.fileSize = detail::_toInt(detail::valueAtFirst(data, {"fileSize", "file_size"}));
  info.releaseNotes = _firstTextAt(data, {"releaseNotes", "release_notes", "reason"});
  info.minSupportedVersion = _firstTextAt(data, {"minSupportedVersion", "min_supported_version"});
  // One sign is enough: the level "required" or a true flag below. A level of "recommended" with
  // mandatory true gives "required", while hasUpdate false gives "none" whatever the flags say.
  bool required =
      detail::lowerText(_firstTextAt(data, {"updateLevel", "update_level"})) == "required";
  for (const char* key : {"forceUpdate", "force_update", "mandatory", "force_exit"})
    required = required || detail::_toBool(valueAt(data, key));
  info.updateLevel = !info.hasUpdate ? "none" : required ? "required" : "recommended";
  return info;
}

Task<ReleaseUpdateInfo> TOVIRAApi::checkReleaseUpdate(std::int64_t currentBuild) {
  Task<ClientDeviceIdentity> loading = _deviceIdentity();
  const ClientDeviceIdentity identity = co_await std::move(loading);
  std::vector<std::pair<std::string, std::string>> query = {
      {"app", "tovira"},
      {"platform", "linux"},
      {"arch", ClientInstallationIdentity::runtimeArch()},
      {"channel", "stable"},
      {"currentVersion", kClientVersion},
      {"currentBuild", std::to_string(currentBuild)},
      {"clientId", identity.deviceId},
  };
  // A blank system version is left out of the query, not sent as an empty value.
  const std::string osVersion = detail::trimText(identity.osVersion);
  if (!osVersion.empty())
    query.emplace_back("osVersion", osVersion);
  const std::string url = _apiRootUri(query);
  Task<base::HttpHeaders> headerTask = _headers();
  const base::HttpHeaders headers = co_await std::move(headerTask);

  // One plain GET per host, each with its own limit; no resend after a broken handshake.
  SendFunction send = [this, headers](std::string target) {
    return base::withTimeout(
        sendOnce(std::move(target), "GET", headers, std::nullopt, 4 * 1024 * 1024),
        kRequestTimeoutMs, *clock_);
  };
  Task<HttpResponse> sending = _withEndpointFailover(url, "GET", std::move(send));
  const HttpResponse response = co_await std::move(sending);
  const Json envelope = _decodeApiEnvelope(
      base::decodeHttpBody(response.body, response.header("Content-Type").value_or("")));

  const Json& success = valueAt(envelope, "success");
  // Both must hold: a status beginning with 2 and success as the JSON value true. The text "true"
  // is treated as a refusal.
  if (std::to_string(response.status).starts_with('2') && success.is_boolean() &&
      success.get<bool>())
    co_return _releaseUpdateFromJson(valueAt(envelope, "data"));
  const Json& error = valueAt(envelope, "error");
  const Json& message = valueAt(error, "message");
  // A message that is not a string is thrown as its JSON text. Without a message the status stands
  // in, for example "503".
  if (error.is_object() && !message.is_null())
    throw base::StateError(message.is_string() ? message.get<std::string>()
                                               : detail::jsonText(message));
  throw base::StateError(std::to_string(response.status));
}

} // namespace tovira
