#include "app/dev_service_override.h"

#ifdef TOVIRA_DEV_SERVICE_OVERRIDE
#include <glib.h>

#include "base/text.h"
#endif

namespace tovira {

#ifdef TOVIRA_DEV_SERVICE_OVERRIDE

bool devServiceOverrideBuilt() {
  return true;
}

std::optional<DevServiceOverride> devServiceOverride(EnvironmentLookup getEnv) {
  const char* base = getEnv("TOVIRA_DEV_API_BASE");
  if (base == nullptr || base::trimText(base).empty())
    return std::nullopt;
  DevServiceOverride result{.apiBase = base::trimText(base), .rootCertificates = {}};
  GUri* uri = g_uri_parse(result.apiBase.c_str(), G_URI_FLAGS_NONE, nullptr);
  const std::string scheme = uri ? g_uri_get_scheme(uri) : "";
  const bool hasHost = uri && g_uri_get_host(uri) && *g_uri_get_host(uri);
  if (uri)
    g_uri_unref(uri);
  if ((scheme != "http" && scheme != "https") || !hasHost) {
    g_warning("TOVIRA_DEV_API_BASE is not an http(s) URL with a host; the built-in service is "
              "used");
    return std::nullopt;
  }
  const char* ca = getEnv("TOVIRA_DEV_API_CA");
  if (ca != nullptr && !base::trimText(ca).empty()) {
    gchar* pem = nullptr;
    const std::string path = base::trimText(ca);
    if (!g_file_get_contents(path.c_str(), &pem, nullptr, nullptr) ||
        std::string(pem).find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      g_free(pem);
      g_warning("TOVIRA_DEV_API_CA is not a readable PEM certificate file; the built-in service "
                "is used");
      return std::nullopt;
    }
    result.rootCertificates.emplace_back(pem);
    g_free(pem);
  }
  // The address itself is not printed: it may carry user information.
  g_message("development build: TOVIRA_DEV_API_BASE replaces the service address");
  return result;
}

#else

bool devServiceOverrideBuilt() {
  return false;
}

std::optional<DevServiceOverride> devServiceOverride(EnvironmentLookup) {
  return std::nullopt;
}

#endif

} // namespace tovira
