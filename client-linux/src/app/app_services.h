#pragma once

// The long-lived objects of one run of the application. The entry makes them once and hands
// them down to whatever needs them; nothing else makes a second one, and they live until the
// program ends.

#include <filesystem>
#include <memory>
#include <string>

#include "api/api_endpoint_resolver.h"
#include "api/api_endpoints.h"
#include "api/api_settings.h"
#include "api/guest_access.h"
#include "api/offline_cache.h"
#include "api/tovira_api.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "desktop/linux_application_service.h"
#include "desktop/network_diagnostics.h"
#include "desktop/system_settings_service.h"
#include "engine/messenger.h"
#include "nodes/ip_test_service.h"
#include "nodes/node_latency_probe.h"
#include "runtime/linux_external_vpn_detector.h"
#include "runtime/runtime_controller.h"
#include "runtime/service_supervisor.h"
#include "stores/application_routing_rule_store.h"
#include "stores/device_identity_store.h"
#include "stores/guest_routing_rules_store.h"
#include "stores/lan_sharing_credentials.h"
#include "stores/persisted_auth_storage.h"
#include "stores/routing_rules_cache.h"
#include "stores/ticker_dismissal_store.h"
#include "ui/kit/executable_chooser.h"
#include "ui/widgets/application_icon.h"
#include "ui/widgets/website_icon.h"

namespace tovira {

// Where this run's services live and which service they talk to. The application takes the
// defaults (with a development build's override of the service); tests give their own folders,
// stand-ins and keyring name space.
struct AppServicesOptions {
  std::filesystem::path prefsPath = base::Prefs::defaultPath();
  ApiSettings apiSettings = builtInApiSettings();
  // Empty: the production API base (reached through the endpoint resolver).
  std::string apiBaseUrl{};
  // Files the stored sign-in, the guest grant and the offline data under a name space of their
  // own in the keyring (tests).
  std::string secretKeyPrefix{};
  base::Clock* clock = nullptr;
  // The key guest grants are signed with; the build's own unless a development build names the
  // stand-in's.
  GuestAccessSettings guestAccess = builtInGuestAccessSettings();
  // The plain-HTTP addresses answering 204 that the connection check and the health probes ask
  // (the first is also the delay probe's second choice); empty: the build's public ones.
  std::vector<std::string> connectionCheckUrls{};
};

// The options of the application itself: the built-in service, or in a development build the
// one the environment names.
AppServicesOptions applicationServicesOptions();

struct AppServices {
  // `messenger` carries the application-icon lookups to the runner.
  AppServices(std::shared_ptr<engine::Messenger> messenger, AppServicesOptions options = {});
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  base::Clock& clock;
  // The service this run talks to and the keys its documents are signed with.
  const ApiSettings apiSettings;
  base::Prefs prefs;
  DeviceIdentityStore deviceIdentity{prefs};
  LanSharingCredentials lanSharingCredentials;
  SharedPreferencesApplicationRoutingRuleStore applicationRoutingRules{prefs};
  RoutingRulesCache routingRules{prefs};
  GuestRoutingRulesStore guestRoutingRules{prefs};
  ApplicationIconCache applicationIcons;
  NativeSystemSettingsService systemSettings;
  NativeLinuxApplicationService applications{[] { return chooseExecutableFile(); }};
  // The stored sign-in: tokens in the keyring, the rest in the preferences.
  KeyringAuthSecureStore authSecrets;
  PersistedAuthStorage authStorage{prefs, authSecrets};
  // The process's one endpoint resolver and API client.
  ApiEndpointResolver endpointResolver;
  TOVIRAApi api;
  // The core's lifecycle: the privileged service's supervisor and the runtime controller.
  DefaultTOVIRAServiceSupervisor supervisor{clock};
  LinuxExternalVpnDetector vpnDetector;
  TOVIRARuntimeController runtime;
  IcmpNodeLatencyProbe latencyProbe;
  // The signed-in account's verified offline manifest and unsent usage: one of each, so that
  // what a sign-out deletes is what the flows saved.
  OfflineManifestCacheStore offlineManifests;
  OfflineUsageOutboxStore offlineUsageOutbox;
  // The network checks of the health monitoring and the network test page (curl, 7 s a probe).
  DefaultNetworkDiagnostics diagnostics;
  // The exit-IP test of the network test page (curl, 10 s).
  DefaultIpTestService ipTest{"curl", std::chrono::seconds(10)};
  // The website that belongs to the API host in use, opened in the browser ("xdg-open");
  // payment pages go to the runner's payment window in the interface language.
  ApiEndpoints endpoints{apiSettings, &endpointResolver};
  std::function<std::string()> languageCode = [] { return std::string("en"); };
  TOVIRALinks links;
  // The ticker's dismissals, shared by every ticker bar of the run.
  TickerDismissalStore tickerDismissals{prefs};
  // Favicons of the routing rules' domains.
  base::HttpClient websiteIconClient;
  WebsiteIconCache websiteIcons{websiteIconClient};
};

} // namespace tovira
