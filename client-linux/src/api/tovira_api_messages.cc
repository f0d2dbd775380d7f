// The messages, share-link and device-session routes.

#include <cmath>
#include <vector>

#include "api/tovira_api.h"
#include "models/json_readers.h"

namespace tovira {

using base::Json;
using base::Task;
using detail::valueAt;

namespace {

constexpr const char* kInvalidMessages = "invalid messages response";
constexpr const char* kInvalidLinks = "invalid subscription links response";
constexpr const char* kInvalidLink = "invalid share link response";
constexpr const char* kInvalidSessions = "invalid device sessions response";
constexpr const char* kInvalidTimeLimit = "Invalid share link time limit";
constexpr const char* kInvalidTrafficLimit = "Invalid share link traffic limit";

// The units sent as "MB" and "GB" are binary ones, 1024 * 1024 and 1024 * 1024 * 1024 bytes.
constexpr std::int64_t kMebibyte = 1'048'576;
constexpr std::int64_t kGibibyte = 1'073'741'824;

std::string linkPath(std::int64_t id) {
  return "/me/subscription/links/" + std::to_string(id);
}

// A date and time of the limits dialog or the service: the first blank becomes "T"; without a
// zone the time is local.
std::optional<base::DateTime> linkTime(std::string text) {
  // Just the first blank is replaced, so a leading blank would itself become the "T"; the dialog's
  // text is trimmed before it gets here.
  if (auto blank = text.find(' '); blank != std::string::npos)
    text[blank] = 'T';
  return base::DateTime::tryParse(text);
}

// For routes that answer with a single link: a reply without a positive id and a URL becomes a
// StateError, so callers never get a half-filled link.
SubscriptionLinkInfo requiredLink(const Json& data) {
  auto link = TOVIRAApi::_subscriptionLinkFromJson(data);
  if (!link)
    throw base::StateError(kInvalidLink);
  return std::move(*link);
}

} // namespace

std::string TOVIRAApi::_firstTextAt(const Json& object,
                                    std::initializer_list<std::string_view> keys) {
  // Pointers into the object, kept in the order of the keys. That order is the priority when
  // several spellings are present.
  std::vector<const Json*> values;
  values.reserve(keys.size());
  for (std::string_view key : keys)
    values.push_back(&valueAt(object, key));
  return detail::_firstNonEmpty(std::span<const Json* const>(values));
}

// --- messages ---

std::optional<MessageInfo> TOVIRAApi::_messageFromJson(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  MessageInfo message;
  message.id = detail::_toInt(valueAt(value, "id"));
  message.title = _firstTextAt(value, {"title"});
  message.content = _firstTextAt(value, {"content"});
  // A positive id and at least one of title and content are required; the other may stay empty.
  if (message.id <= 0 || (message.title.empty() && message.content.empty()))
    return std::nullopt;
  message.titleEn = _firstTextAt(value, {"titleEn", "title_en"});
  message.contentEn = _firstTextAt(value, {"contentEn", "content_en"});
  message.level = _firstTextAt(value, {"level"});
  message.kind = _firstTextAt(value, {"kind"});
  message.createdAt = _firstTextAt(value, {"createdAt", "created_at"});
  message.updatedAt = _firstTextAt(value, {"updatedAt", "updated_at"});
  message.read = detail::_toBool(valueAt(value, "read"));
  return message;
}

// One unreadable entry fails the whole list, so the caller never sees a shortened one next to an
// unread count that includes the missing message.
Task<MessagesInfo> TOVIRAApi::fetchMessages(std::string token) {
  Task<Json> reply = _request("/me/messages", {.token = token});
  const Json data = co_await std::move(reply);
  // Refers into the reply, which therefore has to stay alive and unchanged until the loop is done.
  const Json& items = valueAt(data, "items");
  if (!data.is_object() || !items.is_array())
    throw base::StateError(kInvalidMessages);
  MessagesInfo result;
  result.unread = _requiredInt(valueAt(data, "unread"), kInvalidMessages);
  result.items.reserve(items.size());
  for (const Json& item : items) {
    auto message = _messageFromJson(item);
    if (!message)
      throw base::StateError(kInvalidMessages);
    result.items.push_back(std::move(*message));
  }
  co_return result;
}

Task<void> TOVIRAApi::markMessagesRead(std::string token, std::vector<std::int64_t> ids) {
  Task<Json> sent =
      _request("/me/messages/read", {.method = "POST", .token = token, .body = Json{{"ids", ids}}});
  co_await std::move(sent);
}

// --- share links ---

std::optional<SubscriptionLinkInfo>
TOVIRAApi::_subscriptionLinkFromJson(const Json& value, bool requireTrafficTotals) {
  if (!value.is_object())
    return std::nullopt;
  SubscriptionLinkInfo link;
  link.id = detail::_toInt(valueAt(value, "id"));
  link.url = _firstTextAt(value, {"url"});
  // The id is needed to build the link's path in later requests, so a record without it is
  // refused, as is one without a URL.
  if (link.id <= 0 || link.url.empty())
    return std::nullopt;
  link.remark = _firstTextAt(value, {"remark"});
  link.displayName = _firstTextAt(value, {"displayName", "display_name"});
  link.deviceFriendlyName = _firstTextAt(value, {"deviceFriendlyName", "device_friendly_name"});
  // _firstText takes pointers to Json values, so the two texts already read are wrapped in named
  // objects that outlive the call. The name is then the display name, else the device's friendly
  // name, else "name".
  const Json displayName(link.displayName);
  const Json friendlyName(link.deviceFriendlyName);
  link.name = _firstText({&displayName, &friendlyName, &valueAt(value, "name")});
  // The remark stands in when neither alias spelling has text.
  link.alias = _firstTextAt(value, {"shareAlias", "share_alias", "remark"});
  link.createdDate = detail::_dateOnly(_firstTextAt(value, {"createdAt", "created_at"}));
  link.status = detail::lowerText(detail::textOf(valueAt(value, "status")));
  const Json& active = valueAt(value, "active");
  // A boolean "active" wins over the status. Without one, an empty status counts as inactive, and
  // a status outside the list below counts as active, even one this client does not know.
  if (active.is_boolean()) {
    link.active = active.get<bool>();
  } else {
    link.active = !(link.status.empty() || link.status == "revoked" || link.status == "disabled" ||
                    link.status == "inactive" || link.status == "invalid");
  }
  link.startAt = _firstTextAt(value, {"startAt", "start_at"});
  link.endAt = _firstTextAt(value, {"endAt", "end_at"});
  const Json* limit[] = {&valueAt(value, "trafficLimitBytes"),
                         &valueAt(value, "traffic_limit_bytes")};
  const Json* used[] = {&valueAt(value, "usedBytes"), &valueAt(value, "used_bytes")};
  // fetchSubscriptionLinks asks for the strict form, which passes the error text of the list route
  // for totals that cannot be read.
  if (requireTrafficTotals) {
    link.trafficLimitBytes = _requiredInt64({limit[0], limit[1]}, kInvalidLinks);
    link.usedBytes = _requiredInt64({used[0], used[1]}, kInvalidLinks);
  } else {
    link.trafficLimitBytes = _firstInt64({limit[0], limit[1]});
    link.usedBytes = _firstInt64({used[0], used[1]});
  }
  link.trafficQuota = TrafficQuota::fromJson(value);
  link.boundDeviceId = _firstTextAt(value, {"boundDeviceId", "bound_device_id"});
  link.boundDeviceName = _firstTextAt(value, {"boundDeviceName", "bound_device_name"});
  link.boundAt = _firstTextAt(value, {"boundAt", "bound_at"});
  link.usedAt = _firstTextAt(value, {"usedAt", "used_at"});
  link.usageCount = detail::_toInt(detail::valueAtFirst(value, {"usageCount", "usage_count"}));
  return link;
}

// Sends one trimmed alias under the five names that _subscriptionLinkFromJson reads names and
// aliases from, so the spellings cannot disagree.
Json TOVIRAApi::_subscriptionAliasPayload(const std::string& alias) {
  const std::string trimmed = detail::trimText(alias);
  detail::JsonObjectWriter out(5);
  for (const char* key : {"remark", "shareAlias", "share_alias", "displayName", "display_name"})
    out.add(key, trimmed);
  return out.take();
}

// A rename carries the action and the alias alone. An update carries duration and traffic together
// even when just one of them changed; the unchanged one is worked out again from the link. Limits
// that cannot be sent raise a FormatError.
Json TOVIRAApi::_subscriptionLinkUpdateBody(const SubscriptionLinkInfo& link,
                                            const SubscriptionLinkUpdateInput& input) {
  const bool update = input.updateTime || input.updateTraffic;
  Json body = Json::object();
  body["action"] = update ? "update" : "rename";
  const Json alias = _subscriptionAliasPayload(input.alias);
  for (const auto& [key, value] : alias.items())
    body[key] = value;
  if (!update)
    return body;

  // When just the traffic changes, the link's own end is used, so the link must have a readable
  // end time even then.
  const auto end = linkTime(input.updateTime ? detail::trimText(input.endAt) : link.endAt);
  // The creation date serves as the start when startAt is missing or does not parse.
  auto start = linkTime(link.startAt);
  if (!start)
    start = linkTime(link.createdDate);
  // An end equal to the start is refused too, so the difference below is positive.
  if (!end || !start || !end->isAfter(*start))
    throw base::FormatError(kInvalidTimeLimit);
  const std::int64_t micros = (*end - *start).count();
  constexpr std::int64_t kMinute = 60'000'000;
  const bool endsWithSubscription =
      input.subscriptionEnd && input.subscriptionEnd->isAtSameMomentAs(*end);
  // Whole minutes, normally rounded down so the link does not outlast the chosen end. If the end
  // is the moment the subscription ends, the rest is rounded up so the link does not stop short of
  // it: 90 minutes 30 seconds gives 90, or 91 in that case.
  std::int64_t minutes = micros / kMinute;
  if (endsWithSubscription && micros % kMinute != 0)
    ++minutes;
  body["durationUnit"] = "minute";
  // A span under one minute rounds down to 0 and is sent as 1.
  body["durationValue"] = std::max<std::int64_t>(1, minutes);

  // Read even when the traffic stays unchanged, because it also picks the unit of the result
  // below. Outside a traffic change it is not checked, and text other than "GB" leads to
  // megabytes.
  const std::string unit = detail::upperText(detail::trimText(input.trafficUnit));
  std::int64_t bytes = link.trafficLimitBytes;
  if (input.updateTraffic) {
    // NaN and infinity are refused here along with zero and negative values, before anything is
    // multiplied or rounded.
    if (!std::isfinite(input.trafficValue) || input.trafficValue <= 0 ||
        (unit != "MB" && unit != "GB"))
      throw base::FormatError(kInvalidTrafficLimit);
    const double exact =
        input.trafficValue * static_cast<double>(unit == "GB" ? kGibibyte : kMebibyte);
    // The largest 64-bit signed integer is about 9.22e18; a product beyond it could not be rounded
    // into one.
    if (exact >= 9.2e18)
      throw base::FormatError(kInvalidTrafficLimit);
    // 1.5 GB becomes 1,610,612,736 bytes.
    bytes = static_cast<std::int64_t>(std::llround(exact));
  }
  const std::int64_t cap = input.maxTrafficBytes;
  // The cap also applies to a limit the link already had. A cap under one megabyte, zero included,
  // makes the update fail at the next check, so zero does not mean unlimited here.
  const std::int64_t limit = std::min(bytes, cap);
  if (limit < kMebibyte)
    throw base::FormatError(kInvalidTrafficLimit);
  // Gigabytes are used just for whole ones: 2 GB goes out as 2 "GB", while 1.5 GB goes out as 1536
  // "MB", which keeps the value an integer.
  if (unit == "GB" && limit % kGibibyte == 0) {
    body["trafficUnit"] = "GB";
    body["trafficValue"] = limit / kGibibyte;
  } else {
    std::int64_t megabytes = limit / kMebibyte;
    // A part of a megabyte is dropped, except when the limit is the cap itself; there it is
    // rounded up so the user does not lose the rest. A cap of 10,000,000 bytes, about 9.54 MB, is
    // sent as 10 and not 9.
    if (limit == cap && limit % kMebibyte != 0)
      ++megabytes;
    body["trafficUnit"] = "MB";
    body["trafficValue"] = megabytes;
  }
  return body;
}

Task<std::vector<SubscriptionLinkInfo>> TOVIRAApi::fetchSubscriptionLinks(std::string token) {
  Task<Json> reply = _request("/me/subscription/links", {.token = token});
  const Json data = co_await std::move(reply);
  const Json& items = valueAt(data, "items");
  if (!data.is_object() || !items.is_array())
    throw base::StateError(kInvalidLinks);
  std::vector<SubscriptionLinkInfo> links;
  links.reserve(items.size());
  for (const Json& item : items) {
    // The flag makes the traffic totals mandatory. An entry that cannot be read fails the whole
    // list, as in fetchMessages.
    auto link = _subscriptionLinkFromJson(item, /*requireTrafficTotals=*/true);
    if (!link)
      throw base::StateError(kInvalidLinks);
    links.push_back(std::move(*link));
  }
  co_return links;
}

// The parameters are taken by value so that they live in the coroutine and outlast its suspension,
// whatever the caller does with its own strings.
Task<SubscriptionLinkInfo> TOVIRAApi::createSubscriptionLink(std::string token, std::string alias) {
  Task<Json> reply =
      _request("/me/subscription/links",
               {.method = "POST", .token = token, .body = _subscriptionAliasPayload(alias)});
  co_return requiredLink(co_await std::move(reply));
}

Task<SubscriptionLinkInfo> TOVIRAApi::updateSubscriptionLink(std::string token,
                                                             SubscriptionLinkInfo link,
                                                             SubscriptionLinkUpdateInput input) {
  // Built before the request, so a bad limit is refused before anything is sent.
  Json body = _subscriptionLinkUpdateBody(link, input);
  Task<Json> reply =
      _request(linkPath(link.id), {.method = "POST", .token = token, .body = std::move(body)});
  co_return requiredLink(co_await std::move(reply));
}

// Rename, update, regenerate, enable and disable share one path and method; "action" alone tells
// the service which is meant.
Task<SubscriptionLinkInfo> TOVIRAApi::regenerateSubscriptionLink(std::string token,
                                                                 SubscriptionLinkInfo link) {
  Task<Json> reply =
      _request(linkPath(link.id),
               {.method = "POST", .token = token, .body = Json{{"action", "regenerate"}}});
  co_return requiredLink(co_await std::move(reply));
}

// Returns the link as the service reports it after the change, not the passed link with its flag
// flipped.
Task<SubscriptionLinkInfo>
TOVIRAApi::setSubscriptionLinkActive(std::string token, SubscriptionLinkInfo link, bool active) {
  Task<Json> reply = _request(
      linkPath(link.id),
      {.method = "POST", .token = token, .body = Json{{"action", active ? "enable" : "disable"}}});
  co_return requiredLink(co_await std::move(reply));
}

Task<void> TOVIRAApi::deleteSubscriptionLink(std::string token, std::int64_t linkId) {
  Task<Json> reply = _request(linkPath(linkId), {.method = "DELETE", .token = token});
  co_await std::move(reply);
}

// --- device sessions ---

std::optional<DeviceSessionInfo> TOVIRAApi::_deviceSessionFromJson(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  DeviceSessionInfo session;
  session.id = detail::_toInt(valueAt(value, "id"));
  session.deviceId = _firstTextAt(value, {"device_id", "deviceId"});
  session.deviceName = _firstTextAt(value, {"device_name", "deviceName", "name"});
  // The device id doubles as the label, so a session with an id text has something to show.
  if (session.deviceName.empty())
    session.deviceName = session.deviceId;
  // Any one of a positive id, a device id or a name is enough. {"id": 7} is kept with an empty
  // name; an object holding just an IP address is not.
  if (session.id <= 0 && session.deviceId.empty() && session.deviceName.empty())
    return std::nullopt;
  session.lastSeenAt = _firstTextAt(value, {"last_seen_at", "lastSeenAt"});
  session.ipAddress = _firstTextAt(value, {"ip", "ip_address", "ipAddress"});
  session.isCurrent = detail::_toBool(detail::valueAtFirst(value, {"is_current", "isCurrent"}));
  session.platform = _firstTextAt(value, {"platform", "os"});
  session.osVersion = _firstTextAt(value, {"os_version", "osVersion"});
  return session;
}

// Reads the device list that an error carries as JSON in its detail. Blank, unparsable or
// differently shaped detail gives an empty list, and single bad entries are skipped, where
// fetchDeviceSessions would throw.
std::vector<DeviceSessionInfo> TOVIRAApi::activeDevices(const TOVIRAApiError& error) {
  std::vector<DeviceSessionInfo> devices;
  if (detail::trimView(error.detail()).empty())
    return devices;
  const std::optional<Json> decoded = base::tryParseJson(error.detail());
  if (!decoded || !decoded->is_object())
    return devices;
  const Json& list = valueAt(*decoded, "active_devices");
  if (!list.is_array())
    return devices;
  for (const Json& element : list) {
    if (auto session = _deviceSessionFromJson(element))
      devices.push_back(std::move(*session));
  }
  return devices;
}

Task<DeviceSessionsInfo> TOVIRAApi::fetchDeviceSessions(std::string token) {
  Task<ClientDeviceIdentity> loading = _deviceIdentity();
  // Loaded before the sessions are requested; its display name and OS version replace what the
  // service holds for this device.
  const ClientDeviceIdentity identity = co_await std::move(loading);
  Task<Json> reply = _request("/me/sessions", {.token = token});
  const Json data = co_await std::move(reply);
  const Json& items = valueAt(data, "items");
  if (!data.is_object() || !items.is_array())
    throw base::StateError(kInvalidSessions);
  DeviceSessionsInfo result;
  result.items.reserve(items.size());
  for (const Json& item : items) {
    auto session = _deviceSessionFromJson(item);
    if (!session)
      throw base::StateError(kInvalidSessions);
    result.items.push_back(std::move(*session));
  }

  // Stops after the first session marked as current, so at most one rename is sent and one entry
  // replaced.
  for (DeviceSessionInfo& session : result.items) {
    if (!session.isCurrent)
      continue;
    if (detail::trimText(session.deviceName) != identity.deviceDisplayName) {
      // The service's name of this device follows the one the client shows; a rename that
      // fails is tried again at the next read.
      try {
        Task<Json> renamed =
            _request("/me/sessions", {.method = "PUT",
                                      .token = token,
                                      .body = Json{{"device_name", identity.deviceDisplayName}}});
        co_await std::move(renamed);
      } catch (...) {
      }
    }
    // Keeps the id, device id, last-seen time and address from the service and takes the rest from
    // this client. It is built apart and assigned at the end, because it reads from the entry it
    // replaces.
    DeviceSessionInfo current;
    current.id = session.id;
    current.deviceId = session.deviceId;
    current.lastSeenAt = session.lastSeenAt;
    current.ipAddress = session.ipAddress;
    current.deviceName = identity.deviceDisplayName;
    current.isCurrent = true;
    current.platform = "linux";
    current.osVersion = identity.osVersion;
    session = std::move(current);
    break;
  }

  // A count key that is present decides, even with a value of 0; the number of items is used when
  // both spellings are absent.
  result.deviceCount =
      detail::hasKey(data, "deviceCount") || detail::hasKey(data, "device_count")
          ? detail::_toInt(detail::valueAtFirst(data, {"deviceCount", "device_count"}))
          : static_cast<std::int64_t>(result.items.size());
  // Unlike the count, the limit has no substitute that could be worked out from the items.
  result.deviceLimit =
      _requiredInt(detail::valueAtFirst(data, {"deviceLimit", "device_limit"}), kInvalidSessions);
  co_return result;
}

Task<void> TOVIRAApi::revokeDeviceSession(std::string token, std::string deviceId,
                                          std::optional<std::int64_t> sessionId) {
  Json body = Json::object();
  // The trimmed text serves the test alone; the id goes out as it was given. A session id of 0 or
  // less is left out, since it identifies no session in the parsed records.
  if (!detail::trimText(deviceId).empty())
    body["device_id"] = deviceId;
  if (sessionId && *sessionId > 0)
    body["session_id"] = *sessionId;
  Task<Json> reply =
      _request("/me/sessions", {.method = "POST", .token = token, .body = std::move(body)});
  co_await std::move(reply);
}

} // namespace tovira
