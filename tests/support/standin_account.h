#pragma once

// The account routes of the service stand-in: sign-in (with the device limit and the older
// service's refusal of guest-proof fields it does not know), e-mail codes, registration,
// password reset and change, account deletion, token renewal, the profile and subscription,
// wallet and invite, the browser hand-off, messages, share links, device sessions and the
// release check.
//
// Its JSON is written here, in the service's own spellings, independent of the client's
// readers. Accounts, tokens, sessions and links are state the routes change, so a test sees the
// effect of a call the way the service would keep it. Every body received stays readable.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/service_standin.h"

namespace tovira::testing {

class StandInAccountRoutes : public StandInRoutes {
public:
  StandInAccountRoutes();
  bool answer(SoupServerMessage* message, const StandInRequest& request, const std::string& path,
              const std::string& query) override;

  // --- accounts and sign-in ---
  void addAccount(const std::string& email, const std::string& password) {
    passwords_[email] = password;
  }
  // An account with a profile of its own, as registration makes one (the accounts of
  // `addAccount` share `profile`).
  void addOwnAccount(const std::string& email, const std::string& password);
  // Signing in needs this code ("" for none).
  void requireCode(std::string code) { requiredCode_ = std::move(code); }
  // Registration and password reset need the last code "sent" to the e-mail for them (off:
  // any code passes).
  void requireSentCodes(bool required = true) { requireSentCodes_ = required; }
  // The last code "sent" to `email` for `purpose` ("register", "password_reset", "login");
  // empty when none was.
  std::string sentCode(const std::string& email, const std::string& purpose) const {
    auto found = sentCodes_.find({email, purpose});
    return found == sentCodes_.end() ? std::string() : found->second;
  }
  // Told of every code "sent": (e-mail, purpose, code). The runnable stand-in prints them.
  std::function<void(const std::string&, const std::string&, const std::string&)> onCodeSent;
  bool hasAccount(const std::string& email) const { return passwords_.count(email) != 0; }
  std::string passwordOf(const std::string& email) const {
    auto found = passwords_.find(email);
    return found == passwords_.end() ? std::string() : found->second;
  }
  // Accounts deleted through the API, in order.
  std::vector<std::string> deletedAccounts;
  // Sign-ins beyond this many devices are refused with the account's active devices.
  void setDeviceLimit(int limit) { deviceLimit_ = limit; }
  // Like the older service: a guest proof holding any of these keys, at any depth, is refused
  // with 400 "unknown field" and a detail naming the key.
  void refuseGuestProofFields(std::set<std::string> names) { unknownFields_ = std::move(names); }
  // Token renewal answers without "refresh_token" (keep the old one) or with an empty one.
  enum class RefreshReply { rotate, omit, empty };
  void setRefreshReply(RefreshReply reply) { refreshReply_ = reply; }
  // Every access token issued so far is refused from now on, as once they expire; refresh
  // tokens still renew.
  void expireAccessTokens() { accessTokens_.clear(); }
  // Every refresh token issued so far is refused from now on, as once the service revokes them.
  void revokeRefreshTokens() { refreshTokens_.clear(); }
  // The profile and subscription objects served (defaults are realistic ones).
  StandInJson profile;
  StandInJson subscription;
  // The subscription of one account, served instead of `subscription`.
  std::map<std::string, StandInJson> subscriptions;
  // Bodies received by sign-in, sign-in with revocation and registration, in order.
  std::vector<StandInJson> authBodies;
  std::string lastIssuedAccessToken() const { return lastAccess_; }
  // A refresh token of `email` as a sign-in would issue it.
  std::string grantRefreshToken(const std::string& email = "alice@example.com") {
    return issueTokens(email).value("refresh_token", "");
  }
  // An access token of `email` as a sign-in would issue it.
  std::string grantAccessToken(const std::string& email = "alice@example.com") {
    return issueTokens(email).value("access_token", "");
  }

  // --- device sessions: one per account and device id ---
  struct Session {
    std::int64_t id;
    std::string deviceId;
    std::string name;
    std::string platform = "linux";
    // The account signed in on the device; empty: a device of every account.
    std::string email = {};
  };
  std::vector<Session> sessions;
  // Extra keys of the sessions reply (for example dropping "device_limit"): merged last.
  StandInJson sessionsExtra = StandInJson::object();
  std::vector<StandInJson> sessionBodies; // PUT and POST bodies of /me/sessions, in order
  // The rename (PUT /me/sessions) answers 500 and changes nothing.
  bool refuseRename = false;

  // --- wallet, invite card and the browser hand-off ---
  StandInJson wallet = {{"balance", "12.50"}, {"currency", "USD"}};
  StandInJson invite;
  // The target path of each hand-off asked for, in order.
  std::vector<std::string> handoffTargets;

  // --- messages ---
  StandInJson messages = StandInJson::array();
  std::vector<StandInJson> readBodies;

  // --- share links: the stored objects, changed by the routes ---
  std::vector<StandInJson> links;
  std::vector<StandInJson> linkBodies; // bodies of POST /me/subscription/links[/id], in order

  // --- release check: the "data" of the reply, or a raw reply ---
  StandInJson release = {{"hasUpdate", false}};
  struct RawRelease {
    int status;
    std::string body;
    std::string contentType = "application/json";
  };
  std::optional<RawRelease> rawRelease;
  std::vector<std::string> releaseTargets; // path and query of each release check

private:
  void answerAuth(SoupServerMessage* message, const StandInRequest& request,
                  const std::string& route);
  void answerSessions(SoupServerMessage* message, const StandInRequest& request,
                      const std::string& email);
  void answerLinks(SoupServerMessage* message, const StandInRequest& request,
                   const std::string& rest);
  StandInJson sessionsJson(const std::string& email, const std::string& currentDeviceId) const;
  // Whether `session` is a device of `email`.
  static bool sessionOf(const Session& session, const std::string& email) {
    return session.email.empty() || session.email == email;
  }
  std::string bearer(const StandInRequest& request) const;
  StandInJson issueTokens(const std::string& email);
  // The account an access token was issued to; empty when none.
  std::string emailOf(const std::string& accessToken) const;
  void answerMe(SoupServerMessage* message, const StandInRequest& request, const std::string& route,
                const std::string& email);

  std::map<std::string, std::string> passwords_;
  std::string requiredCode_;
  bool requireSentCodes_ = false;
  std::map<std::pair<std::string, std::string>, std::string> sentCodes_;
  int codesSent_ = 0;
  // Accounts made by registration have a profile of their own; the others share `profile`.
  std::map<std::string, StandInJson> registeredProfiles_;
  std::int64_t nextUserId_ = 1000;
  int deviceLimit_ = 5;
  std::set<std::string> unknownFields_;
  RefreshReply refreshReply_ = RefreshReply::rotate;
  std::map<std::string, std::string> accessTokens_;  // access token -> e-mail
  std::map<std::string, std::string> refreshTokens_; // refresh token -> e-mail
  std::string lastAccess_;
  int issued_ = 0;
  std::int64_t nextSessionId_ = 100;
  std::int64_t nextLinkId_ = 500;
};

// A realistic share link object of the service, number `id`.
StandInJson standInShareLink(std::int64_t id);

} // namespace tovira::testing
