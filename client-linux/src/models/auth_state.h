#pragma once

#include <optional>
#include <string>

#include "models/user_info.h"

namespace tovira {

// The controller's sign-in state.
struct AuthState {
  bool signedIn = false;
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  std::optional<UserInfo> user;

  static AuthState signedOut() { return {}; }

  bool operator==(const AuthState&) const = default;
};

// The result of a login, a token refresh or a restore.
struct AuthSession {
  std::string accessToken;
  std::optional<std::string> refreshToken;
  UserInfo user;
  // The user came from a token refresh and must be fetched again.
  bool userIsPartial = false;

  bool operator==(const AuthSession&) const = default;
};

// What the stored sign-in restores; no user when the cached one was unreadable.
struct PersistedAuth {
  std::string accessToken;
  std::optional<std::string> refreshToken;
  std::optional<UserInfo> user;

  bool operator==(const PersistedAuth&) const = default;
};

} // namespace tovira
