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
// and secret after it). Throws `ServiceError` with a one-line reason naming the first entry or
// character that is not accepted.
std::string filterCoreConfig(const std::string& text);

// `text` as a YAML double-quoted scalar that any YAML reader takes back as exactly `text`:
// backslash, double quote, control characters, line and paragraph separators, the byte-order
// mark and non-characters are escaped. Throws `ServiceError` for text that is not valid UTF-8.
std::string yamlQuoted(std::string_view text);

} // namespace tovira::service
