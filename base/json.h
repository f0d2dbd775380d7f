#pragma once

// JSON documents that keep integer vs real and key order (nlohmann `ordered_json`).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace tovira::base {

// ---- JSON ----

// Objects keep their key order; numbers stay integer or real as written.
using Json = nlohmann::ordered_json;

// An immutable document shared by reference: a copy costs a reference count, not the
// document, so records that keep a received document (a manifest) stay cheap to copy and may be
// handed to a worker thread. A large document whose last reference the main loop's thread drops
// is freed on a thread of its own, so freeing it never holds up the loop.
class SharedJson {
public:
  SharedJson();           // an empty object
  SharedJson(Json value); // NOLINT(google-explicit-constructor): a document converts freely

  const Json& get() const noexcept { return *value_; }
  const Json& operator*() const noexcept { return *value_; }
  const Json* operator->() const noexcept { return value_.get(); }

  bool operator==(const SharedJson& other) const {
    return value_ == other.value_ || *value_ == *other.value_;
  }
  bool operator==(const Json& other) const { return *value_ == other; }

private:
  std::shared_ptr<const Json> value_;
};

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
