#pragma once

// Text encodings of bytes: strict Base64 (standard and URL-safe), lower-case hex and strict
// UTF-8. Decoders are strict: outside input that is not exactly of the expected form fails with
// a `FormatError` (GLib's Base64 decoder silently skips bad characters, so it is not used here).

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/errors.h"

namespace tovira::base {

// ---- Base64 (RFC 4648) ----

// Standard alphabet with "=" padding.
std::string base64Encode(ByteView bytes);
inline std::string base64Encode(std::string_view text) {
  return base64Encode(asBytes(text));
}
// URL-safe alphabet ("-" and "_"); `padding` false drops the trailing "=".
std::string base64UrlEncode(ByteView bytes, bool padding = true);
inline std::string base64UrlEncode(std::string_view text, bool padding = true) {
  return base64UrlEncode(asBytes(text), padding);
}

// Standard alphabet only, length a multiple of 4, at most two "=" and only at the end; no white
// space. The empty text gives no bytes. Anything else is a `FormatError`.
Bytes base64Decode(std::string_view text);
// URL-safe alphabet only; the "=" padding may be left out, but when present it must be right.
Bytes base64UrlDecode(std::string_view text);
std::optional<Bytes> tryBase64Decode(std::string_view text) noexcept;
std::optional<Bytes> tryBase64UrlDecode(std::string_view text) noexcept;
// Standard Base64 of strict UTF-8 text, decoded straight into the text; none when either the
// Base64 or the UTF-8 is wrong.
std::optional<std::string> tryBase64DecodeText(std::string_view text);

// ---- Hex ----

std::string hexEncode(ByteView bytes);

// ---- UTF-8 ----

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF. NUL is allowed.
bool isValidUtf8(std::string_view bytes) noexcept;
// The bytes as text; a `FormatError` naming the offset of the first bad byte otherwise.
std::string decodeUtf8(ByteView bytes);
inline std::string decodeUtf8(std::string_view bytes) {
  return decodeUtf8(asBytes(bytes));
}
std::optional<std::string> tryDecodeUtf8(ByteView bytes);
// The code point of the strict UTF-8 sequence at `i`, advancing `i` past it; -1 (and `i`
// unchanged) for bytes that are not well-formed UTF-8. `i` must be inside `text`.
long nextCodePoint(std::string_view text, std::size_t& i) noexcept;

} // namespace tovira::base
