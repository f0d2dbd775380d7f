#pragma once

// The address the connection's health checks and the network test probe: typed by the user on
// the network test page, stored by the controller and read back at start-up.

#include <string>
#include <string_view>

namespace tovira {

inline constexpr const char* kInvalidDiagnosticHttpUrl = "Enter a valid HTTP URL";

// The input trimmed; empty gives the built-in probe address, a text without "://" gets
// "http://" in front. The result must be a plain-HTTP address (scheme "http" in any case) with
// an authority and a host, else a `base::FormatError` "Enter a valid HTTP URL".
std::string diagnosticHttpUrlFromInput(std::string_view input);

// The host of an address `diagnosticHttpUrlFromInput` accepted; empty for anything else.
std::string diagnosticHttpUrlHost(std::string_view url);

} // namespace tovira
