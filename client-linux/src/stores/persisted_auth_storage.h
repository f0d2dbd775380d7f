#pragma once

// The stored sign-in: the tokens in the secret store, the user and the guard flags in the
// preferences. The controller saves it after a sign-in, a token renewal, a profile refresh or a
// change of the subscription state, restores it at start-up and clears it on sign-out or when
// the service rejects it; the account page keeps the last account name beside it.
//
// Every save, clear and load runs on one serial chain, in call order. A save or clear that a
// newer save or clear has overtaken stops quietly at its next step, so the newest call decides.
// A secret store that cannot be read (locked or gone) makes the restore fail closed: the stored
// sign-in is destroyed and nothing is restored, never a half-read one.
//
// One object per process, made by the composition root with the preferences store and the
// secret-store adapter.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "models/auth_state.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

// Text values by key in the platform secret store; every read, write and delete may fail.
class AuthSecureStore {
public:
  virtual ~AuthSecureStore() = default;
  virtual base::Task<std::optional<std::string>> read(std::string key) = 0;
  virtual base::Task<void> write(std::string key, std::string value) = 0;
  virtual base::Task<void> remove(std::string key) = 0;
};

// The desktop keyring. `keyPrefix` files the entries under a name space of their own (tests
// that share one keyring); the application leaves it empty.
class KeyringAuthSecureStore : public AuthSecureStore {
public:
  explicit KeyringAuthSecureStore(std::string keyPrefix = {}) : prefix_(std::move(keyPrefix)) {}
  base::Task<std::optional<std::string>> read(std::string key) override;
  base::Task<void> write(std::string key, std::string value) override;
  base::Task<void> remove(std::string key) override;

private:
  std::string prefix_;
};

class PersistedAuthStorage {
public:
  static constexpr const char* kAccessTokenKey = "tovira.auth.access_token";
  static constexpr const char* kRefreshTokenKey = "tovira.auth.refresh_token";
  static constexpr const char* kInvalidatedKey = "tovira.auth.invalidated";
  static constexpr const char* kUserIdKey = "tovira.auth.user_id";
  static constexpr const char* kUserKey = "tovira.auth.user";
  static constexpr const char* kSavedAtKey = "tovira.auth.saved_at";
  // A digest of the token pair that the last complete save wrote: a restore that finds other
  // tokens in the secret store (a save cut off between its secret writes) restores nothing.
  static constexpr const char* kTokenCheckKey = "tovira.auth.token_check";
  static constexpr const char* kLastLoginAccountKey = "tovira.auth.last_login_account";

  static constexpr const char* kInvalidationNotPersisted =
      "Authentication invalidation could not be persisted";
  static constexpr const char* kPersistenceIncomplete =
      "Authentication persistence could not be completed";

  PersistedAuthStorage(base::Prefs& prefs, AuthSecureStore& secrets)
      : prefs_(prefs), secrets_(secrets) {}
  PersistedAuthStorage(const PersistedAuthStorage&) = delete;
  PersistedAuthStorage& operator=(const PersistedAuthStorage&) = delete;

  // `isCurrent` (asked afresh at every step) tells whether the caller's sign-in is still the
  // current one; given, the save is guarded by the invalidated flag from first to last step.
  base::Task<void> save(AuthSession session, std::function<bool()> isCurrent = {});
  base::Task<void> clear();
  // The stored sign-in, or none. Secret-store failures fail closed and never surface.
  base::Task<std::optional<PersistedAuth>> load();

  base::Task<void> saveLastLoginAccount(std::string account);
  std::string loadLastLoginAccount() const;

  static base::Json _encodeUser(const UserInfo& user);
  static std::optional<UserInfo> _decodeUser(const std::optional<std::string>& text,
                                             const std::string& expectedUserId);
  static std::string _tokenCheck(const std::string& accessToken, const std::string& refreshToken);

private:
  base::Task<void> _save(AuthSession session, std::function<bool()> isCurrent, std::uint64_t epoch);
  base::Task<void> _clear(std::uint64_t epoch);
  base::Task<std::optional<PersistedAuth>> _load();
  base::Task<std::optional<PersistedAuth>> _failClosedLoad();
  base::Task<void> _removeLegacyTokens();

  base::Prefs& prefs_;
  AuthSecureStore& secrets_;
  std::uint64_t epoch_ = 0;
  base::SerialChain chain_;
};

} // namespace tovira
