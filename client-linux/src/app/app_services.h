#pragma once

// The long-lived objects of one run of the application. The entry makes them once and hands
// them down to whatever needs them; nothing else makes a second one, and they live until the
// program ends.

#include "base/prefs.h"
#include "stores/application_routing_rule_store.h"
#include "stores/device_identity_store.h"
#include "stores/guest_routing_rules_store.h"
#include "stores/lan_sharing_credentials.h"
#include "stores/routing_rules_cache.h"
#include "ui/widgets/application_icon.h"

namespace tovira {

struct AppServices {
  base::Prefs prefs{base::Prefs::defaultPath()};
  DeviceIdentityStore deviceIdentity{prefs};
  LanSharingCredentials lanSharingCredentials;
  SharedPreferencesApplicationRoutingRuleStore applicationRoutingRules{prefs};
  RoutingRulesCache routingRules{prefs};
  GuestRoutingRulesStore guestRoutingRules{prefs};
  ApplicationIconCache applicationIcons{loadApplicationIcon};
};

} // namespace tovira
