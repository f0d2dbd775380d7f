#pragma once

// Favicon addresses for the domains of routing rules, from a public favicon service whose
// host is a build setting (TOVIRA_FAVICON_HOST).

#include <optional>
#include <string>
#include <string_view>

namespace tovira {

// The configured favicon service host.
std::string websiteFaviconHost();

// The favicon address of `domain` ("https://<host>/s2/favicons?domain=<domain>&sz=64"), or
// none for anything that is not a public DNS name: one label, bad labels, a numeric last
// label, or a name under a local-only suffix.
std::optional<std::string> websiteFaviconUri(std::string_view domain);
std::optional<std::string> websiteFaviconUri(std::string_view domain, const std::string& host);

} // namespace tovira
