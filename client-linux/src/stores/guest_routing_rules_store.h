#pragma once

#include <functional>
#include <string_view>

#include "base/async.h"
#include "models/routing.h"

namespace tovira::base {
class Prefs;
}

namespace tovira {

// A guest's routing rules, kept only on this device, and the local form of the edits the
// service performs for an account. Every edit counts one revision.
class GuestRoutingRulesStore {
public:
  using StillOwns = std::function<bool()>;
  static constexpr std::string_view kPreferenceKey = "tovira.guest.routing-rules.v1";

  explicit GuestRoutingRulesStore(base::Prefs& prefs) : prefs_(prefs) {}

  base::Task<AccountRoutingSnapshot> load() const;
  base::Task<void> save(AccountRoutingSnapshot snapshot, StillOwns stillOwns) const;

  // The domain a user's input stands for; a format error "invalid routing domain" otherwise.
  RoutingDomainPreview preview(std::string_view input) const;
  AccountRoutingSnapshot upsertRule(const AccountRoutingSnapshot& snapshot, std::string_view input,
                                    RoutingAction action) const;
  AccountRoutingSnapshot moveRule(const AccountRoutingSnapshot& snapshot,
                                  const AccountDomainRule& rule, RoutingAction action) const;
  AccountRoutingSnapshot deleteRule(const AccountRoutingSnapshot& snapshot,
                                    const AccountDomainRule& rule) const;
  AccountRoutingSnapshot setDefaultAction(const AccountRoutingSnapshot& snapshot,
                                          RoutingAction action) const;

private:
  base::Prefs& prefs_;
};

} // namespace tovira
