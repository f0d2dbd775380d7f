#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "models/routing.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

// Keeps each signed-in account's routing snapshot in the preferences, so a connection can start
// with the account's rules before the service answers. The application controller holds one.
class RoutingRulesCache {
public:
  using StillOwns = std::function<bool()>;

  explicit RoutingRulesCache(base::Prefs& prefs) : prefs_(prefs) {}

  static std::string normalizeEmail(std::string_view email);
  static std::string keyForEmail(std::string_view email);

  // The stored snapshot of the account, which also becomes the active one; none when there is
  // no readable copy.
  base::Task<std::optional<AccountRoutingSnapshot>> load(std::string email);
  // Stores the snapshot unless the caller no longer owns the operation; it becomes the active
  // snapshot only while the caller still owns it after the write.
  base::Task<void> save(std::string email, AccountRoutingSnapshot snapshot, StillOwns stillOwns);
  void clearActive() { active_.reset(); }

  const std::optional<AccountRoutingSnapshot>& active() const { return active_; }

private:
  base::Prefs& prefs_;
  std::optional<AccountRoutingSnapshot> active_;
};

namespace detail {
// A stored snapshot's JSON text read back; none when missing, blank or unreadable.
std::optional<AccountRoutingSnapshot>
readStoredRoutingSnapshot(const std::optional<std::string>& text);
std::string storedRoutingSnapshotText(const AccountRoutingSnapshot& snapshot);
} // namespace detail

} // namespace tovira
