#include "app/app_services.h"

#include "app/dev_service_override.h"

namespace tovira {

AppServicesOptions applicationServicesOptions() {
  AppServicesOptions options;
  if (auto override = devServiceOverride()) {
    options.apiBaseUrl = override->apiBase;
    for (auto& pem : override->rootCertificates)
      options.apiSettings.extraRootCertificates.push_back(std::move(pem));
  }
  return options;
}

AppServices::AppServices(std::shared_ptr<engine::Messenger> messenger, AppServicesOptions options)
    : clock(options.clock ? *options.clock : base::loopClock()), prefs(options.prefsPath),
      applicationIcons([messenger](std::string path) {
        return loadApplicationIcon(messenger, std::move(path));
      }),
      authSecrets(options.secretKeyPrefix),
      endpointResolver(ApiEndpointResolverOptions{
          .settings = options.apiSettings, .prefs = &prefs, .clock = &clock}),
      api(TOVIRAApiOptions{
          .settings = options.apiSettings,
          .baseUrl = options.apiBaseUrl,
          .resolver = &endpointResolver,
          .loadDeviceIdentity = [this] { return deviceIdentity.load(); },
          .clock = &clock,
          .guestIdentitySources = GuestIdentitySources{SecureValueStore(options.secretKeyPrefix)},
          .preferences = &prefs,
      }),
      runtime(lanSharingCredentials, supervisor, vpnDetector,
              RuntimeControllerOptions{.clock = &clock}) {}

} // namespace tovira
