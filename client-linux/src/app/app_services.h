#pragma once

// The long-lived objects of one run of the application. The entry makes them once and hands
// them down to whatever needs them; nothing else makes a second one, and they live until the
// program ends.

#include <memory>
#include <string>

#include "base/prefs.h"
#include "desktop/linux_application_service.h"
#include "desktop/system_settings_service.h"
#include "engine/messenger.h"
#include "stores/application_routing_rule_store.h"
#include "stores/device_identity_store.h"
#include "stores/guest_routing_rules_store.h"
#include "stores/lan_sharing_credentials.h"
#include "stores/routing_rules_cache.h"
#include "ui/kit/executable_chooser.h"
#include "ui/widgets/application_icon.h"

namespace tovira {

struct AppServices {
  // `messenger` carries the application-icon lookups to the runner.
  explicit AppServices(std::shared_ptr<engine::Messenger> messenger)
      : applicationIcons([messenger](std::string path) {
          return loadApplicationIcon(messenger, std::move(path));
        }) {}

  base::Prefs prefs{base::Prefs::defaultPath()};
  DeviceIdentityStore deviceIdentity{prefs};
  LanSharingCredentials lanSharingCredentials;
  SharedPreferencesApplicationRoutingRuleStore applicationRoutingRules{prefs};
  RoutingRulesCache routingRules{prefs};
  GuestRoutingRulesStore guestRoutingRules{prefs};
  ApplicationIconCache applicationIcons;
  NativeSystemSettingsService systemSettings;
  NativeLinuxApplicationService applications{[] { return chooseExecutableFile(); }};
};

} // namespace tovira
