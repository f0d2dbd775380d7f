// The token renewal, e-mail code, password, account, browser hand-off and profile routes.

#include <algorithm>

#include "api/tovira_api.h"
#include "models/json_readers.h"

namespace tovira {

using base::Json;
using base::Task;
using detail::valueAt;
using detail::valueAtFirst;

namespace {

constexpr const char* kInvalidAuth = "invalid auth response";
constexpr const char* kMissingAccessToken = "missing access token";
constexpr const char* kInvalidEmailStatus = "invalid registration email status response";
constexpr const char* kInvalidHandoff = "invalid browser handoff response";
constexpr const char* kInvalidTicket = "invalid browser handoff ticket";
constexpr const char* kInvalidProfile = "invalid profile response";
constexpr const char* kInvalidSubscription = "invalid subscription response";

// The text form of a reply value; the empty text when it is absent.
std::string plainText(const Json& value) {
  // Null is answered before jsonText is reached, so callers can treat an empty result as their one
  // test for a missing value, as the access token checks below do.
  if (value.is_null())
    return {};
  // A JSON string comes back as its bare characters. Other kinds go through jsonText, so an id
  // sent as a number is accepted as text too.
  return value.is_string() ? value.get<std::string>() : detail::jsonText(value);
}

// 32 bytes in URL-safe Base64 without padding.
bool isHandoffTicket(const std::string& ticket) {
  // Base64 carries 6 bits a character, so 256 bits need 43 of them: 42 give 252 and 43 give 258.
  // The ranges are spelled out instead of using isalnum, which keeps the result independent of the
  // locale. Only the shape is tested; nothing is decoded.
  return ticket.size() == 43 && std::all_of(ticket.begin(), ticket.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

} // namespace

// --- bodies ---

Json TOVIRAApi::accountDeletionRequestBody(const std::string& password) {
  // The confirmation word is fixed here, so building this body already counts as consent. Any
  // question to the user has to come before the call.
  return Json{{"password", password}, {"confirmation", "DELETE"}};
}

// Fills in the two tokens and nothing else. The user fields keep their AuthSession defaults,
// unlike in refreshToken, so the caller has to supply the user.
AuthSession TOVIRAApi::_authSessionFromLoginData(const Json& data) {
  if (!data.is_object())
    throw base::StateError(kInvalidAuth);
  AuthSession session;
  session.accessToken = plainText(valueAt(data, "access_token"));
  // A missing key, a null and an empty string all end here, because plainText gives the empty text
  // for each of them.
  if (session.accessToken.empty())
    throw base::StateError(kMissingAccessToken);
  std::string refresh = plainText(valueAt(data, "refresh_token"));
  // There is no earlier refresh token to fall back on at login, so an absent one leaves the field
  // at its default instead of storing an empty string.
  if (!refresh.empty())
    session.refreshToken = std::move(refresh);
  return session;
}

// --- codes, e-mail check, passwords ---

Task<void> TOVIRAApi::sendAuthCode(std::string email, std::string purpose) {
  // The reply body is dropped. The await is still needed, since it is where a failed request
  // reaches the caller.
  Task<Json> sent = _request(
      "/auth/send-code",
      {.method = "POST",
       .body = Json{{"email", detail::trimText(email)}, {"purpose", detail::trimText(purpose)}}});
  co_await std::move(sent);
}

// The parameter is taken by value so that the coroutine frame owns the text while the request is
// suspended.
Task<RegistrationEmailStatus> TOVIRAApi::checkRegistrationEmail(std::string email) {
  Task<Json> reply = _request("/auth/check-email",
                              {.method = "POST", .body = Json{{"email", detail::trimText(email)}}});
  const Json data = co_await std::move(reply);
  const Json& valid = valueAt(data, "valid");
  const Json& available = valueAt(data, "available");
  // Both answers must be real JSON booleans: 1 or "true" is refused. Testing the type before
  // get<bool>() turns a malformed reply into this route's own StateError instead of a JSON library
  // exception.
  if (!data.is_object() || !valid.is_boolean() || !available.is_boolean())
    throw base::StateError(kInvalidEmailStatus);
  co_return RegistrationEmailStatus{valid.get<bool>(), available.get<bool>()};
}

// The code comes before the email in the parameter list, and all three are strings, so swapped
// arguments would still compile. Code and email are trimmed, while the password goes out exactly
// as typed because spaces may belong to it.
Task<void> TOVIRAApi::resetPassword(std::string code, std::string email, std::string newPassword) {
  Json body = {{"email", detail::trimText(email)},
               {"new_password", newPassword},
               {"code", detail::trimText(code)}};
  Task<Json> sent = _request("/auth/reset-password", {.method = "POST", .body = std::move(body)});
  co_await std::move(sent);
}

Task<void> TOVIRAApi::changePassword(std::string token, std::string currentPassword,
                                     std::string newPassword) {
  // Neither password is trimmed, matching resetPassword; trimming in only one of the two would
  // lock out a user whose password ends in a space.
  Json body = {{"current_password", currentPassword}, {"new_password", newPassword}};
  Task<Json> sent = _request("/me/security/password",
                             {.method = "POST", .token = token, .body = std::move(body)});
  co_await std::move(sent);
}

// Only sends the request. Clearing the local session after success is left to the caller.
Task<void> TOVIRAApi::deleteAccount(std::string token, std::string password) {
  Task<Json> sent =
      _request("/me/account/delete",
               {.method = "POST", .token = token, .body = accountDeletionRequestBody(password)});
  co_await std::move(sent);
}

// --- tokens ---

Task<AuthSession> TOVIRAApi::refreshToken(std::string refreshToken) {
  // The refresh token itself travels in the token field, where other routes put the access token,
  // and there is no body.
  Task<Json> reply = _request("/auth/refresh", {.method = "POST", .token = refreshToken});
  const Json data = co_await std::move(reply);
  if (!data.is_object())
    throw base::StateError(kInvalidAuth);
  AuthSession session;
  session.accessToken = plainText(valueAt(data, "access_token"));
  if (session.accessToken.empty())
    throw base::StateError(kMissingAccessToken);
  // A null refresh token says the service kept the old one, as a missing key does; taken as
  // empty it would delete the stored token and sign the user out at the next expiry.
  const Json& renewed = valueAt(data, "refresh_token");
  // With "r1" passed in, a missing or null value keeps "r1" and a reply of "r2" replaces it. An
  // empty string is not null, so it passes through as empty.
  session.refreshToken = renewed.is_null() ? refreshToken : plainText(renewed);
  const Json& user = valueAt(data, "user");
  // A reply without a user object still renews the session; id and email are then empty.
  session.user = user.is_object() ? UserInfo::partial(plainText(valueAt(user, "id")),
                                                      plainText(valueAt(user, "email")))
                                  : UserInfo::partial("", "");
  // Set in both cases, because at most id and email are known here. The full record comes from
  // fetchCurrentUser.
  session.userIsPartial = true;
  co_return session;
}

Task<void> TOVIRAApi::logout(std::string accessToken) {
  // With no token there is nothing to end on the service, so the task completes normally without a
  // request.
  if (accessToken.empty())
    co_return;
  Task<Json> sent = _request("/auth/logout", {.method = "POST", .token = accessToken});
  co_await std::move(sent);
}

Task<std::string> TOVIRAApi::createBrowserHandoff(std::string token, std::string targetPath) {
  Task<Json> reply =
      _request("/client/browser-handoff",
               {.method = "POST", .token = token, .body = Json{{"redirect_to", targetPath}}});
  const Json data = co_await std::move(reply);
  if (!data.is_object())
    throw base::StateError(kInvalidHandoff);
  // Trimming must precede the shape test, which counts every character: a ticket followed by a
  // newline would have length 44 and be refused.
  const std::string ticket = detail::trimText(plainText(valueAt(data, "ticket")));
  if (!isHandoffTicket(ticket))
    throw base::StateError(kInvalidTicket);
  co_return ticket;
}

// --- the signed-in user ---

UserInfo TOVIRAApi::_userFromProfile(const Json& profile, const Json& subscription) {
  UserInfo user;
  user.id = plainText(valueAt(profile, "id"));
  user.email = plainText(valueAt(profile, "email"));
  user.nickname =
      _firstTextAt(profile, {"nickname", "nickName", "displayName", "display_name", "name"});
  user.planId = plainText(valueAtFirst(subscription, {"planId", "plan_id"}));

  const Json& queued = valueAtFirst(subscription, {"queuedPlans", "queued_plans"});
  if (queued.is_array()) {
    // The three queued lists are parallel: index i describes the same plan in each. Both skips
    // therefore come before the first push_back. Plans "A" with id 7, a blank name, and "B" with
    // id 9 give names A, B and ids 7, 9.
    for (const Json& plan : queued) {
      if (!plan.is_object())
        continue;
      std::string name =
          detail::trimText(plainText(valueAtFirst(plan, {"planName", "plan_name", "name"})));
      if (name.empty())
        continue;
      user.queuedPlanNames.push_back(std::move(name));
      user.queuedPlanOrderNumbers.push_back(
          detail::trimText(plainText(valueAtFirst(plan, {"orderNo", "order_no"}))));
      user.queuedPlanIds.push_back(detail::_toInt(valueAtFirst(plan, {"id", "queue_id"})));
    }
  }
  user.planLevel = detail::_toInt(valueAt(subscription, "level"));
  user.allowImportOwnNodes = detail::_toBool(
      valueAtFirst(subscription, {"allowImportOwnNodes", "allow_import_own_nodes"}));
  user.allowCreatePrivateNodes = detail::_toBool(
      valueAtFirst(subscription, {"allowCreatePrivateNodes", "allow_create_private_nodes"}));
  user.registeredAt =
      _firstTextAt(profile, {"registeredAt", "registered_at", "createdAt", "created_at"});
  user.planName = _firstTextAt(subscription, {"planName", "plan_name"});
  user.expiredAt =
      detail::_dateOnly(_firstTextAt(subscription, {"endAt", "end_at", "expiresAt", "expires_at"}));
  user.remainingTraffic = detail::_formatBytes(_requiredInt64(
      {&valueAt(subscription, "remainingBytes"), &valueAt(subscription, "remaining_bytes")},
      kInvalidSubscription));
  const Json* limit = nullptr;
  // The first value that is not null wins, so the order is the priority: link limit before device
  // limit, subscription before profile. A subscription deviceLimit of 3 beats a profile
  // deviceLimit of 5. An explicit 0 also counts as found and stops the search.
  for (auto [object, key] : {std::pair{&subscription, "subscriptionLinkLimit"},
                             {&subscription, "subscription_link_limit"},
                             {&subscription, "deviceLimit"},
                             {&subscription, "device_limit"},
                             {&profile, "deviceLimit"},
                             {&profile, "device_limit"}}) {
    const Json& value = valueAt(*object, key);
    if (!value.is_null()) {
      limit = &value;
      break;
    }
  }
  user.subscriptionLinkLimit = limit ? detail::_toInt(*limit) : 0;
  user.usedTrafficBytes =
      _requiredInt64({&valueAt(subscription, "usedBytes"), &valueAt(subscription, "used_bytes")},
                     kInvalidSubscription);
  user.trafficQuota = TrafficQuota::fromJson(subscription);
  // A total of 0 can simply mean that no limit was given, so readers need hasTotalTrafficData or
  // the quota mode beside it.
  user.totalTrafficBytes = user.trafficQuota.limitBytes.value_or(0);
  user.hasTotalTrafficData = user.trafficQuota.mode != TrafficMode::unknown;
  // The loop only asks whether one of the spellings is present; the value is then looked up across
  // all four. With none present, remainingDays keeps its UserInfo default instead of being
  // overwritten by the conversion of a missing value.
  for (const char* key : {"remainingDays", "remaining_days", "daysLeft", "days_left"}) {
    if (detail::hasKey(subscription, key)) {
      user.remainingDays = detail::_toInt(
          valueAtFirst(subscription, {"remainingDays", "remaining_days", "daysLeft", "days_left"}));
      break;
    }
  }
  user.subscription = SubscriptionAccessState::fromJson(subscription);
  return user;
}

// The requests run one after the other, so a malformed profile stops the call before the
// subscription is requested. The caller gets a user built from both replies or an exception, not
// half a record.
Task<UserInfo> TOVIRAApi::fetchCurrentUser(std::string token) {
  Task<Json> readingProfile = _request("/me/profile", {.token = token});
  const Json profile = co_await std::move(readingProfile);
  if (!profile.is_object())
    throw base::StateError(kInvalidProfile);
  Task<Json> readingSubscription = _request("/me/subscription", {.token = token});
  const Json subscription = co_await std::move(readingSubscription);
  if (!subscription.is_object())
    throw base::StateError(kInvalidSubscription);
  co_return _userFromProfile(profile, subscription);
}

} // namespace tovira
