#include "models/diagnostic_http_url.h"

#include <memory>

#include <glib.h>

#include "base/errors.h"
#include "base/text.h"
#include "models/client_settings.h"

namespace tovira {

namespace {

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriRef = std::unique_ptr<GUri, UriFree>;

// The parsed address when it is plain HTTP with a host; none otherwise.
UriRef parseHttpUrl(const std::string& text) {
  // An address holds no blanks or control characters; the parser would let some through.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f)
      return nullptr;
  UriRef uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri)
    return nullptr;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (scheme == nullptr || g_ascii_strcasecmp(scheme, "http") != 0)
    return nullptr;
  if (host == nullptr || *host == '\0')
    return nullptr;
  return uri;
}

} // namespace

std::string diagnosticHttpUrlFromInput(std::string_view input) {
  std::string text = base::trimText(input);
  if (text.empty())
    return ClientSettings::kDefaultHealthProbeUrl;
  if (text.find("://") == std::string::npos)
    text = "http://" + text;
  if (!parseHttpUrl(text))
    throw base::FormatError(kInvalidDiagnosticHttpUrl);
  return text;
}

std::string diagnosticHttpUrlHost(std::string_view url) {
  UriRef uri = parseHttpUrl(std::string(url));
  if (!uri)
    return {};
  return g_uri_get_host(uri.get());
}

} // namespace tovira
