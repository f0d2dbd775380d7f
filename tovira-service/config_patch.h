#pragma once

// The live settings the application changes on a running core (PATCH "/configs"), rebuilt from
// the request so the core reads nothing else: the mixed port, LAN sharing, the proxy mode and
// the TUN switch.

#include <string>
#include <string_view>

namespace tovira::service {

// The JSON object the core receives for `body`: only "mixed-port" (a whole number
// 1024-65535), "allow-lan" (true or false; true only when the running configuration has
// `lanCredentials`), "mode" ("rule", "global" or "direct") and "tun" (an object with exactly
// "enable", true or false), under these exact names, each at most once. Throws `ServiceError`
// naming what was refused.
std::string rebuildConfigPatch(std::string_view body, bool lanCredentials);

} // namespace tovira::service
