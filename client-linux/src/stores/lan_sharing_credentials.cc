/*
 * Keeps one password in step between a cache in memory and the secret store. A load answers from
 * the cache, then from the store, and otherwise falls through to a rotation; a rotation goes
 * through the same store-then-cache step as a restore. One format check guards each way in and the
 * lines written for the core.
 */
#include "stores/lan_sharing_credentials.h"

#include <algorithm>

#include "base/codec.h"
#include "base/errors.h"
#include "base/secrets.h"

namespace tovira {

namespace {

constexpr const char* kUnavailable = "LAN sharing credentials are unavailable";

} // namespace

bool LanSharingCredentials::isValid(std::string_view password) {
  return password.size() == 32 && std::all_of(password.begin(), password.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

base::Task<std::string> LanSharingCredentials::ensureLoaded() {
  // A valid cached password skips the secret store; otherwise one shared load serves the callers
  // that arrive while it runs.
  if (cachedPassword_ && isValid(*cachedPassword_))
    return base::completedTask(*cachedPassword_);
  return pendingLoad_.run([this] { return _load(); });
}

base::Task<std::string> LanSharingCredentials::_load() {
  auto stored = co_await base::SecretStore::read(secretKey_);
  if (stored && isValid(*stored)) {
    cachedPassword_ = *stored;
    co_return *stored;
  }
  co_return co_await rotate();
}

base::Task<std::string> LanSharingCredentials::rotate() {
  // 24 random bytes are exactly 32 characters of URL-safe Base64, without padding.
  std::string password = base::base64UrlEncode(base::randomBytes(24));
  co_await restore(password);
  co_return password;
}

base::Task<void> LanSharingCredentials::restore(std::string password) {
  if (!isValid(password))
    throw base::StateError(kUnavailable);
  // The store comes first: if this write throws, the cache still holds the earlier password and
  // does not run ahead of the keyring.
  co_await base::SecretStore::write(secretKey_, password);
  cachedPassword_ = std::move(password);
}

std::vector<std::string> LanSharingCredentials::configLines(bool enabled,
                                                            const std::string& password) {
  if (!enabled)
    return {};
  // The password is only ever written after this check, so it needs no quoting beyond the
  // surrounding quotes: its alphabet holds nothing YAML treats specially.
  if (!isValid(password))
    throw base::StateError(kUnavailable);
  return {"authentication:", "  - \"" + std::string(kUserName) + ":" + password + "\"",
          "skip-auth-prefixes:", "  - 127.0.0.1/32", "  - ::1/128"};
}

} // namespace tovira
