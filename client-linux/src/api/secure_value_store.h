#pragma once

// `SecureValueStore`: texts by key in the desktop keyring, for the guest key pair, the last guest
// grant, the offline manifest cache and the usage outbox. A thin adapter over the base secret
// store that puts an optional prefix before every key, so that tests which share one keyring
// keep their entries apart. A keyring that is locked or unreachable raises its
// `SecretStoreError`; it never reads as a missing entry.

#include <optional>
#include <string>

#include "base/secrets.h"
#include "base/task.h"

namespace tovira {

class SecureValueStore {
public:
  SecureValueStore() = default;
  explicit SecureValueStore(std::string keyPrefix) : prefix_(std::move(keyPrefix)) {}

  base::Task<std::optional<std::string>> read(std::string key) const {
    return base::SecretStore::read(prefix_ + key);
  }
  base::Task<void> write(std::string key, std::string value) const {
    return base::SecretStore::write(prefix_ + key, std::move(value));
  }
  base::Task<void> remove(std::string key) const {
    return base::SecretStore::remove(prefix_ + key);
  }
  const std::string& keyPrefix() const { return prefix_; }

private:
  std::string prefix_;
};

} // namespace tovira
