#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"

namespace tovira {

// Owns the password that machines on the local network use to log in to the shared mixed port
// (user "tovira"). It lives in the secret store; a missing or malformed one is replaced by a new
// random one. The composition root makes one and hands it to the runtime controller, the
// configuration writer and the application controller, which share its cached password.
class LanSharingCredentials {
public:
  static constexpr std::string_view kUserName = "tovira";
  static constexpr std::string_view kSecretKey = "tovira.lan.credentials.v1";

  // `secretKey` names the keyring entry; tests give one of their own, since every program of a
  // test run shares one keyring and the application's entry.
  explicit LanSharingCredentials(std::string secretKey = std::string(kSecretKey))
      : secretKey_(std::move(secretKey)) {}

  // The stored password, made and stored when there is none; callers during one load share it.
  base::Task<std::string> ensureLoaded();
  // Makes, stores and caches a new password.
  base::Task<std::string> rotate();
  // Stores and caches an earlier password (undoing a rotation).
  base::Task<void> restore(std::string password);
  static bool isValid(std::string_view password);
  // The core's login lines for LAN clients; none when sharing is off.
  static std::vector<std::string> configLines(bool enabled, const std::string& password);

private:
  base::Task<std::string> _load();

  std::string secretKey_;
  std::optional<std::string> cachedPassword_;
  base::SharedOnce<std::string> pendingLoad_;
};

} // namespace tovira
