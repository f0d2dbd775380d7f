#pragma once

// JSON documents that keep integer vs real and key order (nlohmann `ordered_json`).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace tovira::base {

// ---- JSON ----

// Objects keep their key order; numbers stay integer or real as written.
using Json = nlohmann::ordered_json;

// The whole text must be one JSON value (surrounding white space allowed); a `FormatError`
// with the parser's message otherwise.
Json parseJson(std::string_view text);
std::optional<Json> tryParseJson(std::string_view text) noexcept;
// Compact JSON text, non-ASCII characters written as they are; a `FormatError` for a string
// that is not valid UTF-8.
std::string encodeJson(const Json& value);

} // namespace tovira::base
