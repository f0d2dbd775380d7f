/*
 * Reads the development variables into a DevServiceOverride, or compiles to stubs that report no
 * override. The API base is checked first, and without it the other variables are not read. After
 * that the result is all or nothing: one unusable variable drops the whole override, so a run does
 * not mix the replaced service with half of its settings. splitList and isHttpUrl do the parsing
 * for the list variables.
 */
#include "app/dev_service_override.h"

#ifdef TOVIRA_DEV_SERVICE_OVERRIDE
#include <glib.h>

#include "base/text.h"
#endif

namespace tovira {

#ifdef TOVIRA_DEV_SERVICE_OVERRIDE

namespace {

// The trimmed, non-empty pieces of a list.
std::vector<std::string> splitList(const std::string& text, char separator) {
  // "a, ,b" gives a and b. The last piece sets end to the text's size, so start becomes size + 1
  // and the loop ends; an empty text takes one pass and yields nothing.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos)
      end = text.size();
    std::string piece = base::trimText(std::string_view(text).substr(start, end - start));
    if (!piece.empty())
      pieces.push_back(std::move(piece));
    start = end + 1;
  }
  return pieces;
}

bool isHttpUrl(const std::string& text) {
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  // A text that does not parse gives a null uri, which stops the chain before the getters. The
  // host belongs to the uri, so the result is worked out before the unref.
  const bool usable = uri && g_ascii_strcasecmp(g_uri_get_scheme(uri), "http") == 0 &&
                      g_uri_get_host(uri) && *g_uri_get_host(uri);
  if (uri)
    g_uri_unref(uri);
  return usable;
}

} // namespace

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
    // The read is tested first, so pem is turned into a string only when it was filled; g_free
    // accepts the null left by a failed read. The search looks for the PEM header only and does
    // not parse the certificate.
    if (!g_file_get_contents(path.c_str(), &pem, nullptr, nullptr) ||
        std::string(pem).find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      g_free(pem);
      g_warning("TOVIRA_DEV_API_CA is not a readable PEM certificate file; the built-in service "
                "is used");
      return std::nullopt;
    }
    // The vector keeps its own copy of the text, so the GLib buffer can be freed right after.
    result.rootCertificates.emplace_back(pem);
    g_free(pem);
  }
  // The connection check's addresses and the signing keys are optional: without them the
  // build's own hold.
  if (const char* urls = getEnv("TOVIRA_DEV_CHECK_URLS")) {
    // A variable that is set but holds no pieces, such as ",", leaves the list empty and raises no
    // warning.
    for (const std::string& url : splitList(urls, ',')) {
      if (!isHttpUrl(url)) {
        g_warning("TOVIRA_DEV_CHECK_URLS holds an address that is not plain HTTP with a host; the "
                  "built-in service is used");
        return std::nullopt;
      }
      result.connectionCheckUrls.push_back(url);
    }
  }
  if (const char* keys = getEnv("TOVIRA_DEV_ENDPOINT_KEYS")) {
    for (const std::string& entry : splitList(keys, ',')) {
      const std::size_t equals = entry.find('=');
      // Refuses "=key", "id" and "id=". Only the first equals sign splits, so Base64 padding
      // survives: "k1=QUI=" becomes k1 and QUI=.
      if (equals == 0 || equals == std::string::npos || equals + 1 == entry.size()) {
        g_warning("TOVIRA_DEV_ENDPOINT_KEYS is not a list of id=key; the built-in service is used");
        return std::nullopt;
      }
      result.endpointListKeys.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  if (const char* guest = getEnv("TOVIRA_DEV_GUEST_KEY"); guest && !base::trimText(guest).empty()) {
    const std::vector<std::string> parts = splitList(guest, ',');
    // splitList drops empty pieces, so "id,,key" counts as two parts and is refused instead of
    // giving an empty issuer.
    if (parts.size() != 3) {
      g_warning("TOVIRA_DEV_GUEST_KEY is not <key id>,<issuer>,<key>; the built-in service is "
                "used");
      return std::nullopt;
    }
    result.guestKey = DevServiceOverride::GuestKey{parts[0], parts[1], parts[2]};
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
