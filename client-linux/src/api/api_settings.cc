/*
 * Builds the compiled-in service settings and derives host names and URLs from them. The hosts,
 * the production base and the website are computed from serviceDomains on each call, so the
 * domains are the one place to change. connectUrl is the separate step that redirects a URL to a
 * configured address.
 */
#include "api/api_settings.h"

#include <memory>

#include <glib.h>

#include "base/text.h"

namespace tovira {

namespace {

ApiSettings makeBuiltInSettings() {
  ApiSettings settings;
  // Order matters: the first entry feeds the production API base, which
  // normalizeApiPersistenceScope returns as the scope for stored data, so reordering would move
  // that scope.
  settings.serviceDomains = {"tovira.example", "tovira-app.example", "tovira-net.example"};
  settings.endpointListMirrors = {
      "https://cdn-one.mirror.example/tovira/endpoints@main/current.json",
      "https://cdn-two.mirror.example/tovira/endpoints@main/current.json",
      "https://cdn-three.mirror.example/tovira/endpoints/main/current.json",
      "https://raw.code.example/tovira/endpoints/main/current.json",
  };
  settings.endpointListFormat = "tovira-endpoints/v1";
  settings.trustedEndpointKeys = {
      {"ep-2026a", "bBJ61mZ2bRlryjKDXxnUBCAbSRfX7cIxPf1UQZvCorU="},
      {"ep-2026b", "K3GOKXnjvWPaGzDBOEqDeZM9LWc8eGU9EGUdrHRJhFY="},
  };
  return settings;
}

} // namespace

std::vector<std::string> ApiSettings::builtInApiHosts() const {
  std::vector<std::string> hosts;
  for (const auto& domain : serviceDomains)
    hosts.push_back("api." + domain);
  return hosts;
}

std::string ApiSettings::productionApiHost() const {
  return "api." + serviceDomains[0];
}

std::string ApiSettings::productionApiBase() const {
  return "https://" + productionApiHost() + "/api/v1";
}

std::string ApiSettings::builtInWebsite() const {
  return "https://www." + serviceDomains[0];
}

std::string ApiSettings::connectUrl(const std::string& url) const {
  if (hostAddresses.empty())
    return url;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri)
    return url;
  // Releases the URI on each return below, and also if std::stoi throws.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owned(uri, &g_uri_unref);
  const char* host = g_uri_get_host(uri);
  // The host is lowered before the lookup, so keys in hostAddresses must be lower case to be
  // found.
  const auto found = hostAddresses.find(base::asciiLower(host ? host : ""));
  if (found == hostAddresses.end())
    return url;
  const std::string& address = found->second;
  const auto colon = address.rfind(':');
  const std::string newHost = colon == std::string::npos ? address : address.substr(0, colon);
  const int port = colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1));
  GUri* rebuilt =
      g_uri_build(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri), nullptr, newHost.c_str(), port,
                  g_uri_get_path(uri), g_uri_get_query(uri), g_uri_get_fragment(uri));
  gchar* text = g_uri_to_string(rebuilt);
  std::string out = text;
  g_free(text);
  g_uri_unref(rebuilt);
  return out;
}

const ApiSettings& builtInApiSettings() {
  // Built on the first call, once even with several threads, and the reference stays valid until
  // the process exits.
  static const ApiSettings settings = makeBuiltInSettings();
  return settings;
}

} // namespace tovira
