#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"

namespace tovira {

// Owns the password that machines on the local network use to log in to the shared mixed port
// (user "tovira"). It lives in the secret store; a missing or malformed one is replaced by a new
// random one. Only static members: the runtime controller, the configuration writer and the
// application controller share one cached password per process.
class LanSharingCredentials {
public:
  static constexpr std::string_view kUserName = "tovira";
  static constexpr std::string_view kSecretKey = "tovira.lan.credentials.v1";

  // The stored password, made and stored when there is none; callers during one load share it.
  static base::Task<std::string> ensureLoaded();
  // Makes, stores and caches a new password.
  static base::Task<std::string> rotate();
  // Stores and caches an earlier password (undoing a rotation).
  static base::Task<void> restore(std::string password);
  static bool isValid(std::string_view password);
  // The core's login lines for LAN clients; none when sharing is off.
  static std::vector<std::string> configLines(bool enabled, const std::string& password);

  // Forgets the cached password (tests; a new process starts this way).
  static void resetForTesting();

private:
  static base::Task<std::string> _load();
};

} // namespace tovira
