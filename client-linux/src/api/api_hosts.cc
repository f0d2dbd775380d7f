/*
 * Compares, normalises and rewrites service hosts and URLs, using GLib for the parsing. Host
 * comparisons here pass both sides through normalizeEndpointHost, so case and a final dot make no
 * difference. Nothing is stored between calls, and a URL that does not parse gives false, an empty
 * text or the input unchanged instead of an exception.
 */
#include "api/api_hosts.h"

#include <algorithm>
#include <memory>

#include <glib.h>

#include "base/text.h"

namespace tovira {

namespace {

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

UriPtr parseUri(std::string_view text) {
  // GLib needs a terminated string, which a string_view does not promise, hence the copy. A failed
  // parse gives an empty pointer, and unique_ptr then skips the unref.
  return UriPtr(g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_ENCODED, nullptr), &g_uri_unref);
}

} // namespace

std::string normalizeEndpointHost(std::string_view host) {
  std::string out = base::lowerText(base::trimView(host));
  // Trimming has to come first, or "api.tovira.example. " would keep its dot behind the space.
  if (!out.empty() && out.back() == '.')
    out.pop_back();
  return out;
}

std::string apiBaseUrlForHost(std::string_view host) {
  return "https://" + normalizeEndpointHost(host) + "/api/v1";
}

bool isProductionApiBaseUrl(std::string_view text, const ApiSettings& settings,
                            const std::vector<std::string>& extraHosts) {
  const UriPtr uri = parseUri(base::trimView(text));
  if (!uri)
    return false;
  const char* scheme = g_uri_get_scheme(uri.get());
  if (!scheme || base::asciiLower(scheme) != "https")
    return false;
  if (g_uri_get_userinfo(uri.get()) != nullptr)
    return false;
  const int port = g_uri_get_port(uri.get());
  if (port != -1 && port != 443)
    return false;
  if (g_uri_get_query(uri.get()) != nullptr || g_uri_get_fragment(uri.get()) != nullptr)
    return false;
  std::string path = g_uri_get_path(uri.get());
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  if (path != "/api/v1")
    return false;
  const char* rawHost = g_uri_get_host(uri.get());
  const std::string host = normalizeEndpointHost(rawHost ? rawHost : "");
  if (host.empty())
    return false;
  for (const auto& builtIn : settings.builtInApiHosts()) {
    if (normalizeEndpointHost(builtIn) == host)
      return true;
  }
  return std::any_of(extraHosts.begin(), extraHosts.end(), [&](const std::string& extra) {
    return normalizeEndpointHost(extra) == host;
  });
}

std::string normalizeApiPersistenceScope(std::string_view text, const ApiSettings& settings,
                                         const std::vector<std::string>& signedApiHosts) {
  if (isProductionApiBaseUrl(text, settings, signedApiHosts))
    return settings.productionApiBase();
  return std::string(text);
}

std::string urlHost(std::string_view url) {
  const UriPtr uri = parseUri(url);
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  return host ? base::asciiLower(host) : std::string();
}

std::string replaceUrlHost(std::string_view url, std::string_view host) {
  const UriPtr uri = parseUri(url);
  if (!uri)
    return std::string(url);
  const std::string newHost(host);
  // The -1 leaves the port out, while user information, path, query and fragment carry over. The
  // new host is inserted as given, without normalising.
  GUri* rebuilt =
      g_uri_build(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri.get()), g_uri_get_userinfo(uri.get()),
                  newHost.c_str(), -1, g_uri_get_path(uri.get()), g_uri_get_query(uri.get()),
                  g_uri_get_fragment(uri.get()));
  gchar* text = g_uri_to_string(rebuilt);
  std::string out = text;
  g_free(text);
  g_uri_unref(rebuilt);
  return out;
}

} // namespace tovira
