#pragma once

// The secret store: text values by key in the desktop keyring (the Secret Service on the
// session bus, usually gnome-keyring), for tokens, keys, grants and passwords.
//
// Each entry lives in the default collection under our own schema with the key as its one
// attribute. Every operation is asynchronous on the main loop. A missing entry reads as none;
// any failure of the keyring (no bus, no service, a locked entry that stayed locked) raises a
// `SecretStoreError` and is never passed off as a missing entry. Values are never logged.

#include <optional>
#include <string>

#include "base/async.h"
#include "base/errors.h"

namespace tovira::base {

// The keyring could not be reached or refused the operation.
class SecretStoreError : public Exception {
public:
  using Exception::Exception;
};

class SecretStore {
public:
  // The entry's value, or none when there is no entry for `key`.
  static Task<std::optional<std::string>> read(std::string key) {
    return read(std::move(key), false);
  }
  // Creates or replaces the entry for `key`. Any bytes are kept as given.
  static Task<void> write(std::string key, std::string value);
  // Deletes the entry for `key`; deleting a missing entry succeeds.
  static Task<void> remove(std::string key);

  // Name of the schema the entries are filed under.
  static const char* schemaName();

private:
  static Task<std::optional<std::string>> read(std::string key, bool retried);
};

} // namespace tovira::base
