#pragma once

// The base-URL and host rules that the request pipeline, the endpoint resolver, the website
// links and the install telemetry share.

#include <string>
#include <string_view>
#include <vector>

#include "api/api_settings.h"

namespace tovira {

// Trimmed, lower case, one trailing "." removed.
std::string normalizeEndpointHost(std::string_view host);
// "https://" + the normalised host + "/api/v1".
std::string apiBaseUrlForHost(std::string_view host);
// Whether `text` is the API base of a built-in API host or of one of `extraHosts`: https, no
// user information, port 443 or none, no query or fragment, path "/api/v1" (trailing "/"
// ignored).
bool isProductionApiBaseUrl(std::string_view text, const ApiSettings& settings,
                            const std::vector<std::string>& extraHosts = {});
// The production API base for any production base (the signed API hosts count as production),
// so data filed under it stays put when requests fail over; other texts unchanged.
std::string normalizeApiPersistenceScope(std::string_view text, const ApiSettings& settings,
                                         const std::vector<std::string>& signedApiHosts);
// The host of a URL as written (lower case), empty when it does not parse.
std::string urlHost(std::string_view url);
// `url` with its host replaced by `host`, the port dropped.
std::string replaceUrlHost(std::string_view url, std::string_view host);

} // namespace tovira
