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
// The document as the fast reader (simdjson) reads it; none for any text that reader refuses:
// malformed text, but also integers beyond 64 bits, a leading byte-order mark or nesting deeper
// than 1024. A document it gives is the one nlohmann gives, so a reader with rules of its own
// for the rest (a depth limit, say) falls back on nlohmann for exactly those texts.
std::optional<Json> tryParseJsonFast(std::string_view text);
// Compact JSON text, non-ASCII characters written as they are; a `FormatError` for a string
// that is not valid UTF-8.
std::string encodeJson(const Json& value);
// Appends `text` as a JSON string: quote, backslash and the characters below U+0020 escaped
// (the short escapes where JSON has them), everything else as it is. A surrogate code point
// carried in the text (ED A0..BF ..) is written as its "\udxxx" escape, the only way JSON can
// say it.
void appendJsonString(std::string& out, std::string_view text);

} // namespace tovira::base
