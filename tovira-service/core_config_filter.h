#pragma once

// The filter every configuration passes before the core may read it, at start-up and for each
// reload. The core reads YAML with a different reader than ours, so the service never hands it
// the text it was given: it parses that text, refuses whatever the two readers could take
// differently (unusual line breaks, byte-order marks, tags, anchors, aliases, merge keys,
// repeated keys, invalid UTF-8), checks every key and value against what the application's
// configuration writer produces, and writes a new document of its own from what it checked.

#include <string>
#include <string_view>

namespace tovira::service {

// The checked configuration as a document the service wrote itself: the same entries in the
// same order, every text value in double quotes and fully escaped, without the controller,
// UI and secret entries (whoever hands the result to the core adds the core's own controller
// and secret after it). LAN sharing without LAN credentials and a mixed port below 1024 are
// refused. Throws `ServiceError` with a one-line reason naming the first entry or
// character that is not accepted.
std::string filterCoreConfig(const std::string& text);

// What `filterCoreConfig` gives, and whether the document carries the LAN sharing credentials
// (an "authentication" entry), without which the core must never share its proxy.
struct CheckedCoreConfig {
  std::string text;
  bool lanCredentials = false;
};
CheckedCoreConfig checkCoreConfig(const std::string& text);

// The lowest port the core may listen on: the ones below are root's alone.
inline constexpr long long kLowestListenerPort = 1024;

// The refusal of LAN sharing without LAN credentials, in a configuration or a settings change.
inline constexpr const char* kLanWithoutCredentialsText =
    "allow-lan needs the LAN sharing credentials (an authentication entry)";

// `text` as a YAML double-quoted scalar that any YAML reader takes back as exactly `text`:
// backslash, double quote, control characters, line and paragraph separators, the byte-order
// mark and non-characters are escaped. Throws `ServiceError` for text that is not valid UTF-8.
std::string yamlQuoted(std::string_view text);

} // namespace tovira::service
