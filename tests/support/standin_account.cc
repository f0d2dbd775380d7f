/*
 * Answers the account part of the service's HTTP API for tests, from state kept in memory. A
 * request enters at answer(), which strips the version prefix, sends sign-in routes to answerAuth,
 * and asks for a known access token before it serves the account routes or hands them to a helper.
 * Sign-in stores tokens that map back to an e-mail, and that e-mail then selects the profile,
 * password and device sessions used by later calls. An account must therefore be added or
 * registered before it can sign in. Request bodies are recorded as they come in, so a test can
 * inspect both the call and its effect.
 */
#include "support/standin_account.h"

#include <algorithm>

namespace tovira::testing {

namespace {

constexpr const char* kApi = "/api/v1";

void send(SoupServerMessage* message, const StandInJson& data) {
  ServiceStandIn::reply(message, 200, ServiceStandIn::okBody(data));
}

void refuse(SoupServerMessage* message, int status, const std::string& code,
            const std::string& text, const std::string& detail = {}) {
  ServiceStandIn::reply(message, status, ServiceStandIn::errorBody(code, text, detail));
}

// Exceptions are switched off, so a malformed body comes back as a discarded value. is_object() is
// false for it, which the text lambdas below use to read such a body as empty strings.
StandInJson parsed(const std::string& body) {
  return StandInJson::parse(body, nullptr, false);
}

// The first key of `names` held anywhere inside `value`.
std::optional<std::string> foundKey(const StandInJson& value, const std::set<std::string>& names) {
  // The search is depth first and tests a key before looking inside its value. With "x" among the
  // names, {"a": [{"x": 1}]} is found through the object, the array and the inner object.
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      if (names.count(key))
        return key;
      if (auto found = foundKey(inner, names))
        return found;
    }
  } else if (value.is_array()) {
    for (const auto& inner : value)
      if (auto found = foundKey(inner, names))
        return found;
  }
  // Strings, numbers and null hold no keys, so they end the recursion here, and an absent guest
  // proof passed in as null finds nothing.
  return std::nullopt;
}

} // namespace

// The id is also the tail of the URL, so links with different ids differ in both. The values mix
// forms on purpose of the reply: dates with a "T" and with a space, byte counts as numbers, but
// usage_count as a string. The limit is 10 * 1073741824 bytes.
StandInJson standInShareLink(std::int64_t id) {
  return {{"id", id},
          {"url", "https://sub.example.net/s/" + std::to_string(id)},
          {"share_alias", "Phone"},
          {"remark", "Phone"},
          {"display_name", "Phone"},
          {"created_at", "2026-03-01T10:00:00"},
          {"start_at", "2026-03-01 10:00:00"},
          {"end_at", "2026-03-01 11:30:30"},
          {"status", "active"},
          {"traffic_limit_bytes", 10737418240LL},
          {"used_bytes", 1048576},
          {"traffic_mode", "limited"},
          {"usage_count", "3"}};
}

// Fills the default objects but adds no account, so sign-in is refused until addAccount,
// addOwnAccount or a registration has run.
StandInAccountRoutes::StandInAccountRoutes() {
  profile = {{"id", 7},
             {"email", "alice@example.com"},
             {"display_name", "Alice"},
             {"created_at", "2025-05-01T08:00:00Z"},
             {"device_limit", 4}};
  // The numbers belong together: 512 used plus 2048 remaining make the limit of 2560, so change
  // them as a set. Their types differ (string, floating point, integer), and the three queued
  // plans each carry different keys, so a reader of this reply has to cope with all of these
  // forms.
  subscription = {
      {"plan_id", "pro"},
      {"plan_name", "Pro"},
      {"level", 2},
      {"allow_import_own_nodes", "yes"},
      {"end_at", "2027-01-31T12:00:00Z"},
      {"remaining_bytes", 2048.0},
      {"used_bytes", "512"},
      {"traffic_mode", "limited"},
      {"traffic_limit_bytes", 2560},
      {"days_left", 30},
      {"queued_plans",
       StandInJson::array(
           {StandInJson{{"id", 1}}, StandInJson{{"name", "Pro"}},
            StandInJson{{"plan_name", "Max"}, {"order_no", "A-9"}, {"queue_id", "4"}}})}};
  // The totals follow from the two recent entries: one settled and one pending make 2 referrals,
  // and the settled 350 cents are the "3.50" of rewards. The pending entry has no reward_cents key
  // at all.
  invite = {{"code", "ALICE7"},
            {"invite_url", "https://tovira.test/invite/ALICE7"},
            {"total_referrals", 2},
            {"total_rewards", "3.50"},
            {"currency", "USD"},
            {"settled_referrals", 1},
            {"pending_referrals", 1},
            {"reward_rate_percent", 20},
            {"recent", StandInJson::array({{{"invitee", "b***@example.com"},
                                            {"created_at", "2026-11-02T10:00:00Z"},
                                            {"order_no", "A-17"},
                                            {"reward_cents", 350},
                                            {"currency", "USD"},
                                            {"reward_status", "settled"}},
                                           {{"invitee", "c***@example.com"},
                                            {"created_at", "2026-12-01T10:00:00Z"},
                                            {"order_no", "0"},
                                            {"currency", "USD"},
                                            {"reward_status", "pending"}}})}};
}

// An unknown token gives an empty string, which answer() turns into a 401.
std::string StandInAccountRoutes::emailOf(const std::string& accessToken) const {
  auto found = accessTokens_.find(accessToken);
  return found == accessTokens_.end() ? std::string() : found->second;
}

// The header name is looked up in lower case, while the scheme must be spelled exactly "Bearer "
// (7 characters). "Bearer rt-1" gives "rt-1". A missing header gives an empty string, which
// matches no issued token, since those start with "at-" or "rt-".
std::string StandInAccountRoutes::bearer(const StandInRequest& request) const {
  auto header = request.headers.find("authorization");
  if (header == request.headers.end() || !header->second.starts_with("Bearer "))
    return {};
  return header->second.substr(7);
}

// Returns true once a reply has been set and false when the path is not handled here, in which
// case the message is left untouched. The order of the tests matters: the release check and
// sign-in come before the token check because they work without an access token.
bool StandInAccountRoutes::answer(SoupServerMessage* message, const StandInRequest& request,
                                  const std::string& path, const std::string&) {
  if (path == "/api/releases/check-update" || path == "/releases/check-update") {
    releaseTargets.push_back(request.target);
    // A raw reply wins over `release` and goes out with its own status, body and content type,
    // without the envelope that send() adds.
    if (rawRelease)
      ServiceStandIn::reply(message, rawRelease->status, rawRelease->body, rawRelease->contentType);
    else
      send(message, release);
    return true;
  }
  if (!path.starts_with(kApi))
    return false;
  // Keeps the slash, so "/api/v1/me/wallet" becomes "/me/wallet".
  const std::string route = path.substr(std::string(kApi).size());
  if (route.starts_with("/auth/")) {
    answerAuth(message, request, route);
    return true;
  }
  std::string email;
  // Past this block `email` is that of the signed-in account for "/me/" routes. A missing,
  // malformed or expired token stops here with a 401, even for a "/me/" path that no branch below
  // knows.
  if (route.starts_with("/me/") || route == "/client/browser-handoff") {
    email = emailOf(bearer(request));
    if (email.empty()) {
      refuse(message, 401, "AUTH_INVALID_TOKEN", "Unauthorized");
      return true;
    }
    if (route == "/me/profile" && request.method == "GET") {
      // Registered accounts have their own profile; for the others the shared object is served as
      // it stands now, so a test can change it between calls.
      auto own = registeredProfiles_.find(email);
      send(message, own == registeredProfiles_.end() ? profile : own->second);
      return true;
    }
    if (route == "/me/wallet" || route == "/me/invite" || route == "/me/security/password" ||
        route == "/me/account/delete" || route == "/client/browser-handoff") {
      answerMe(message, request, route, email);
      return true;
    }
  }
  if (route == "/me/subscription" && request.method == "GET") {
    auto own = subscriptions.find(email);
    send(message, own == subscriptions.end() ? subscription : own->second);
    return true;
  }
  if (route == "/me/messages" && request.method == "GET") {
    int unread = 0;
    for (const auto& item : messages) {
      // A message counts as read for true or the string "1". False, a missing key or an entry that
      // is no object counts as unread, so [{"read": true}, {"read": "1"}, {"read": false}, {}]
      // gives 2, sent as the string "2".
      const StandInJson read = item.is_object() ? item.value("read", StandInJson()) : StandInJson();
      unread += read == true || read == "1" ? 0 : 1;
    }
    send(message, {{"unread", std::to_string(unread)}, {"items", messages}});
    return true;
  }
  if (route == "/me/messages/read" && request.method == "POST") {
    // The call is only recorded. `messages` stays as the test set it, and so does the unread
    // count.
    readBodies.push_back(parsed(request.body));
    send(message, {{"updated", true}});
    return true;
  }
  if (route == "/me/sessions") {
    answerSessions(message, request, email);
    return true;
  }
  // The helper gets what follows the collection path: empty for the list itself, "/500" for link
  // 500.
  if (route.starts_with("/me/subscription/links")) {
    answerLinks(message, request, route.substr(std::string("/me/subscription/links").size()));
    return true;
  }
  return false;
}

// The branches are ordered by what they need. Wallet, invite and hand-off are served on the access
// token alone; password change and deletion get past the comparison below only with the current
// password.
void StandInAccountRoutes::answerMe(SoupServerMessage* message, const StandInRequest& request,
                                    const std::string& route, const std::string& email) {
  const StandInJson body = parsed(request.body);
  const auto text = [&body](const char* key) {
    return body.is_object() ? body.value(key, std::string()) : std::string();
  };
  if (route == "/me/wallet") {
    send(message, wallet);
  } else if (route == "/me/invite") {
    send(message, invite);
  } else if (route == "/client/browser-handoff") {
    // Stored before the ticket is made, so the count numbers the tickets from 1 and keeps them
    // distinct. The first is "handoff-ticket-1", 16 characters, which the resize below pads with
    // 27 times "A".
    handoffTargets.push_back(text("redirect_to"));
    // 43 URL-safe Base64 characters, as the service's tickets are.
    std::string ticket = "handoff-ticket-" + std::to_string(handoffTargets.size());
    ticket.resize(43, 'A');
    send(message, {{"ticket", ticket}});
  } else if (passwords_[email] !=
             text(route == "/me/account/delete" ? "password" : "current_password")) {
    // Deletion sends the password as "password" and a password change as "current_password". This
    // check comes before the confirmation, so a deletion with both wrong reports the password.
    refuse(message, 400, "ME_CURRENT_PASSWORD_INVALID", "Current password is incorrect");
  } else if (route == "/me/security/password") {
    passwords_[email] = text("new_password");
    send(message, {{"ok", true}});
  } else if (text("confirmation") != "DELETE") {
    refuse(message, 400, "ME_DELETE_CONFIRMATION_REQUIRED", "Type DELETE to confirm");
  } else {
    // The account, its sign-ins and its devices are gone.
    passwords_.erase(email);
    registeredProfiles_.erase(email);
    // Tokens are found by their e-mail, as one account may hold many. With them gone, later calls
    // with an old access or refresh token get a 401.
    std::erase_if(accessTokens_, [&](const auto& entry) { return entry.second == email; });
    std::erase_if(refreshTokens_, [&](const auto& entry) { return entry.second == email; });
    // sessionOf also accepts sessions without an e-mail, which belong to all accounts, so those
    // are removed here too.
    std::erase_if(sessions, [&](const Session& s) { return sessionOf(s, email); });
    deletedAccounts.push_back(email);
    send(message, {{"deleted", true}});
  }
}

void StandInAccountRoutes::addOwnAccount(const std::string& email, const std::string& password) {
  passwords_[email] = password;
  StandInJson own = profile;
  own["id"] = nextUserId_++;
  own["email"] = email;
  own["display_name"] = email.substr(0, email.find('@'));
  registeredProfiles_[email] = own;
}

StandInJson StandInAccountRoutes::issueTokens(const std::string& email) {
  const std::string access = "at-" + std::to_string(++issued_) + "-" + email;
  const std::string refresh = "rt-" + std::to_string(issued_);
  accessTokens_[access] = email;
  refreshTokens_[refresh] = email;
  lastAccess_ = access;
  return StandInJson{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}};
}

void StandInAccountRoutes::answerAuth(SoupServerMessage* message, const StandInRequest& request,
                                      const std::string& route) {
  const StandInJson body = parsed(request.body);
  auto issue = [this](const std::string& email) { return issueTokens(email); };

  if (route == "/auth/refresh" && request.method == "POST") {
    // Renewal takes the refresh token from the Authorization header, not from the body.
    auto account = refreshTokens_.find(bearer(request));
    if (account == refreshTokens_.end()) {
      refuse(message, 401, "AUTH_INVALID_TOKEN", "Unauthorized");
      return;
    }
    // issueTokens inserts into the map that `account` points into. That is fine with std::map,
    // whose iterators survive insertion, and `account` is read again below.
    StandInJson data = issue(account->second);
    // Both variants change just the reply. The new refresh token is stored all the same, and the
    // old one still renews, so a client that keeps it can go on.
    if (refreshReply_ == RefreshReply::omit)
      data.erase("refresh_token");
    else if (refreshReply_ == RefreshReply::empty)
      data["refresh_token"] = "";
    data["user"] = {{"id", 7}, {"email", account->second}};
    send(message, data);
    return;
  }
  if (route == "/auth/logout") {
    send(message, {{"ok", true}});
    return;
  }
  const auto text = [&body](const char* key) {
    return body.is_object() ? body.value(key, std::string()) : std::string();
  };
  if (route == "/auth/send-code") {
    // A new six-digit code each time; the last one sent for the e-mail and purpose counts.
    const std::string code = std::to_string(100000 + (++codesSent_ * 270371) % 900000);
    // The code always has six digits, as the remainder lies between 0 and 899999: the first is
    // 100000 + 270371 = 370371, the second 640742, and the fourth wraps round to 281484. Keying by
    // purpose keeps a registration code from passing for a password reset.
    sentCodes_[{text("email"), text("purpose")}] = code;
    // Called after the code is stored, so the callback can already read it through sentCode.
    if (onCodeSent)
      onCodeSent(text("email"), text("purpose"), code);
    send(message, {{"ok", true}});
    return;
  }
  const auto sentCodeMatches = [&](const std::string& purpose) {
    if (!requireSentCodes_)
      return true;
    auto sent = sentCodes_.find({text("email"), purpose});
    return sent != sentCodes_.end() && sent->second == text("code");
  };
  if (route == "/auth/reset-password") {
    // With sent codes required, an unknown account is refused with the same error as a wrong code.
    // Without them, neither the code nor the account is checked.
    if (!sentCodeMatches("password_reset") ||
        (requireSentCodes_ && !passwords_.count(text("email")))) {
      refuse(message, 400, "AUTH_CODE_INVALID", "Invalid or expired verification code");
      return;
    }
    passwords_[text("email")] = text("new_password");
    // Removing the code makes it good for one reset.
    sentCodes_.erase({text("email"), "password_reset"});
    send(message, {{"ok", true}});
    return;
  }
  if (route == "/auth/check-email") {
    const std::string email = body.value("email", "");
    send(message, {{"valid", email.find('@') != std::string::npos},
                   {"available", passwords_.count(email) == 0}});
    return;
  }
  if (route != "/auth/login" && route != "/auth/login-revoke" && route != "/auth/register") {
    refuse(message, 404, "NOT_FOUND", "No route");
    return;
  }

  // Recorded before any check, so refused sign-ins and registrations are listed too.
  authBodies.push_back(body);
  const StandInJson device = body.is_object() ? body.value("device", StandInJson()) : StandInJson();
  // Only the guest proof inside "device" is searched, and only when a test has named fields to
  // refuse. The check precedes the password check, so such a proof is refused even with wrong
  // credentials.
  if (!unknownFields_.empty() && device.is_object()) {
    if (auto field = foundKey(device.value("guest_proof", StandInJson()), unknownFields_)) {
      refuse(message, 400, "BAD_REQUEST", "unknown field",
             "json: unknown field \"" + *field + "\"");
      return;
    }
  }
  const std::string email = body.value("email", "");
  const std::string deviceId = device.is_object() ? device.value("device_id", "") : "";
  if (route == "/auth/register") {
    // A taken address is reported before the code is looked at, and the code is used up only after
    // both checks pass.
    if (passwords_.count(email)) {
      refuse(message, 409, "AUTH_EMAIL_TAKEN", "Email already registered");
      return;
    }
    if (!sentCodeMatches("register")) {
      refuse(message, 400, "AUTH_CODE_INVALID", "Invalid or expired verification code");
      return;
    }
    sentCodes_.erase({email, "register"});
    addOwnAccount(email, body.value("password", ""));
  } else {
    auto known = passwords_.find(email);
    // An unknown account and a wrong password get the same answer. The extra code is asked for
    // only after the password fits, so a wrong password never yields AUTH_CODE_REQUIRED.
    if (known == passwords_.end() || known->second != body.value("password", "")) {
      refuse(message, 401, "AUTH_INVALID_CREDENTIALS", "Invalid email or password");
      return;
    }
    if (!requiredCode_.empty() && body.value("code", "") != requiredCode_) {
      refuse(message, 403, "AUTH_CODE_REQUIRED", "Verification code required");
      return;
    }
  }
  const auto ofAccount = [&](const Session& s) { return sessionOf(s, email); };
  // Must run before the sessions are counted. With a limit of 5 and five devices, revoking one
  // leaves four, and this sign-in then takes the free place.
  if (route == "/auth/login-revoke") {
    const std::string revoke = body.value("revoke_device_id", "");
    std::erase_if(sessions, [&](const Session& s) { return ofAccount(s) && s.deviceId == revoke; });
  }
  const bool known = std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) {
    return ofAccount(s) && s.deviceId == deviceId;
  });
  // A device that already has a session gets in even at the limit. For a new one, a limit of 5
  // admits it beside four sessions and refuses it beside five.
  if (!known && std::count_if(sessions.begin(), sessions.end(), ofAccount) >= deviceLimit_) {
    StandInJson active = StandInJson::array();
    for (const auto& s : sessions) {
      if (!ofAccount(s))
        continue;
      active.push_back({{"id", s.id},
                        {"device_id", s.deviceId},
                        {"device_name", s.name},
                        {"platform", s.platform},
                        {"last_seen_at", "2026-12-01T09:00:00Z"}});
    }
    // The list ends with an entry that has an id but no device fields, so it is one longer than
    // the sessions it reports.
    active.push_back({{"id", 0}});
    StandInJson detail = {{"device_limit", deviceLimit_}, {"active_devices", active}};
    refuse(message, 403, "AUTH_DEVICE_LIMIT", "Device limit reached", detail.dump());
    return;
  }
  // A known device keeps its session with the old id and name, so there is one session per account
  // and device id.
  if (!known)
    sessions.push_back(
        {nextSessionId_++, deviceId, device.value("device_name", ""), "linux", email});
  // Tokens are made last, so a refused sign-in leaves none behind.
  send(message, issue(email));
}

StandInJson StandInAccountRoutes::sessionsJson(const std::string& email,
                                               const std::string& currentDeviceId) const {
  StandInJson items = StandInJson::array();
  for (const auto& s : sessions) {
    if (!sessionOf(s, email))
      continue;
    items.push_back({{"id", s.id},
                     {"device_id", s.deviceId},
                     {"device_name", s.name},
                     {"os", s.platform},
                     {"ip_address", "198.51.100.7"},
                     {"last_seen_at", "2026-12-01T09:00:00Z"},
                     {"is_current", s.deviceId == currentDeviceId ? "true" : "false"}});
  }
  StandInJson data = {{"items", items}, {"device_limit", std::to_string(deviceLimit_)}};
  // A null value removes the key and any other value adds or replaces it: {"device_limit": null}
  // gives a reply without the limit.
  for (const auto& [key, value] : sessionsExtra.items()) {
    if (value.is_null())
      data.erase(key);
    else
      data[key] = value;
  }
  return data;
}

void StandInAccountRoutes::answerSessions(SoupServerMessage* message, const StandInRequest& request,
                                          const std::string& email) {
  // The calling device names itself in this header. It decides which session is marked current and
  // which one a rename changes.
  const auto device = request.headers.find("x-device-id");
  const std::string deviceId = device == request.headers.end() ? "" : device->second;
  if (request.method == "GET") {
    send(message, sessionsJson(email, deviceId));
    return;
  }
  const StandInJson body = parsed(request.body);
  // Recorded before the refusal below, so a test still sees the body of a rename that failed.
  sessionBodies.push_back(body);
  if (request.method == "PUT") {
    if (refuseRename) {
      refuse(message, 500, "INTERNAL", "rename failed");
      return;
    }
    for (auto& s : sessions)
      if (sessionOf(s, email) && s.deviceId == deviceId)
        s.name = body.value("device_name", s.name);
    send(message, {{"ok", true}});
    return;
  }
  // Methods other than GET and PUT revoke, by device id or session id. An empty device id and a
  // session id of 0 mean "not given"; without those guards, a body lacking device_id would remove
  // sessions whose device id is empty. The reply is the same when nothing matched.
  const std::string revoke = body.is_object() ? body.value("device_id", "") : "";
  const std::int64_t sessionId = body.is_object() ? body.value("session_id", 0LL) : 0;
  std::erase_if(sessions, [&](const Session& s) {
    return sessionOf(s, email) &&
           ((!revoke.empty() && s.deviceId == revoke) || (sessionId > 0 && s.id == sessionId));
  });
  send(message, {{"ok", true}});
}

void StandInAccountRoutes::answerLinks(SoupServerMessage* message, const StandInRequest& request,
                                       const std::string& rest) {
  if (rest.empty() && request.method == "GET") {
    send(message, {{"items", links}, {"total", links.size()}});
    return;
  }
  const StandInJson body = parsed(request.body);
  if (rest.empty() && request.method == "POST") {
    linkBodies.push_back(body);
    StandInJson link = standInShareLink(nextLinkId_++);
    // A new link starts without usage and limit, so these keys are absent, not 0, until an update
    // sets the limit.
    link.erase("used_bytes");
    link.erase("traffic_limit_bytes");
    link["share_alias"] = body.value("share_alias", "");
    links.push_back(link);
    send(message, link);
    return;
  }
  // `rest` must be a slash followed by a number here: "/500" gives 500, and std::stoll throws when
  // no digits follow.
  const std::int64_t id = std::stoll(rest.substr(1));
  auto link = std::find_if(links.begin(), links.end(),
                           [&](const StandInJson& l) { return l.value("id", 0LL) == id; });
  if (link == links.end()) {
    refuse(message, 404, "NOT_FOUND", "No such link");
    return;
  }
  if (request.method == "DELETE") {
    links.erase(link);
    send(message, nullptr);
    return;
  }
  // Reached only for a link that exists and is not being deleted, so deletions and unknown ids
  // leave no entry.
  linkBodies.push_back(body);
  const std::string action = body.value("action", "");
  if (action == "rename" || action == "update") {
    (*link)["share_alias"] = body.value("share_alias", "");
  }
  // "update" has already set the alias above and now sets the limit as well. 5 with unit "GB"
  // gives 5368709120 bytes; with another unit or none the factor is 1048576. An action that no
  // branch knows returns the link unchanged.
  if (action == "update") {
    const std::int64_t value = body.value("trafficValue", 0LL);
    (*link)["traffic_limit_bytes"] =
        value * (body.value("trafficUnit", "") == "GB" ? 1073741824LL : 1048576LL);
  } else if (action == "regenerate") {
    (*link)["url"] = "https://sub.example.net/s/" + std::to_string(id) + "-new";
  } else if (action == "enable" || action == "disable") {
    (*link)["status"] = action == "enable" ? "active" : "disabled";
  }
  send(message, *link);
}

} // namespace tovira::testing
