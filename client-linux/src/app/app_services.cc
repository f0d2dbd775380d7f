/*
 * Assembles the application's services from one set of options. applicationServicesOptions starts
 * from the defaults and lays a development override over them; the AppServices constructor then
 * wires the members together by pointer, reference and callback. Members are initialised in the
 * order the struct declares them, so whatever a constructor uses at once has to be declared above
 * it.
 */
#include "app/app_services.h"

#include "app/dev_service_override.h"
#include "app/payment_page_channel.h"

namespace tovira {

namespace {

RuntimeControllerOptions runtimeOptions(base::Clock& clock,
                                        const std::vector<std::string>& checkUrls) {
  RuntimeControllerOptions options{.clock = &clock};
  // With no addresses the options keep their own probe defaults. One address serves as both
  // probes; from a, b, c the primary is a, the secondary b, and c is not used here.
  if (!checkUrls.empty()) {
    options.primaryDelayProbeUrl = checkUrls.front();
    options.secondaryDelayProbeUrl = checkUrls.size() > 1 ? checkUrls[1] : checkUrls.front();
  }
  return options;
}

// The list arrives by value, so moving it out leaves the caller's options untouched.
std::vector<std::string> probeUrlsOrBuiltIn(std::vector<std::string> urls) {
  return urls.empty() ? DefaultNetworkDiagnostics::builtInProbeUrls() : std::move(urls);
}

} // namespace

AppServicesOptions applicationServicesOptions() {
  AppServicesOptions options;
  if (auto override = devServiceOverride()) {
    options.apiBaseUrl = override->apiBase;
    for (auto& pem : override->rootCertificates)
      options.apiSettings.extraRootCertificates.push_back(std::move(pem));
    // Endpoint keys replace the built-in set, whereas the root certificates above are added to it.
    // An empty list must not be assigned, or no key would be left.
    if (!override->endpointListKeys.empty())
      options.apiSettings.trustedEndpointKeys = override->endpointListKeys;
    if (override->guestKey) {
      options.guestAccess.capabilityKeyId = override->guestKey->keyId;
      options.guestAccess.capabilityIssuer = override->guestKey->issuer;
      options.guestAccess.capabilityPublicKey = override->guestKey->publicKey;
    }
    // May be copied while empty: runtimeOptions and probeUrlsOrBuiltIn both treat an empty list as
    // a request for the defaults.
    options.connectionCheckUrls = override->connectionCheckUrls;
  }
  return options;
}

// The callbacks capture `this` and read deviceIdentity and languageCode when called, so a
// languageCode assigned later still takes effect. The object must stay in place while they are in
// use.
AppServices::AppServices(std::shared_ptr<engine::Messenger> messenger, AppServicesOptions options)
    : clock(options.clock ? *options.clock : base::loopClock()), apiSettings(options.apiSettings),
      prefs(options.prefsPath), applicationIcons([messenger](std::string path) {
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
          .guestAccess = options.guestAccess,
          .guestIdentitySources = GuestIdentitySources{SecureValueStore(options.secretKeyPrefix)},
          .preferences = &prefs,
      }),
      runtime(lanSharingCredentials, supervisor, vpnDetector,
              runtimeOptions(clock, options.connectionCheckUrls)),
      offlineManifests(SecureValueStore(options.secretKeyPrefix)),
      offlineUsageOutbox(SecureValueStore(options.secretKeyPrefix)),
      diagnostics("curl", std::chrono::seconds(7), probeUrlsOrBuiltIn(options.connectionCheckUrls)),
      links(endpoints, {}, paymentPageChannelOpener(messenger, [this] { return languageCode(); })) {
}

} // namespace tovira
