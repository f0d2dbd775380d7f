#pragma once

// Encodings and primitives shared by every part of the system: strict Base64 (standard and
// URL-safe), lower-case hex, SHA-256, Ed25519, secure random bytes, UUIDv4, strict UTF-8,
// ISO-8601 times and JSON documents that keep integer vs real and key order.
//
// Decoders are strict: outside input that is not exactly of the expected form fails with a
// `FormatError` (GLib's Base64 decoder silently skips bad characters, so it is not used here).

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace tovira::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView asBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// The bytes as a text, unchanged (no validation; see `decodeUtf8`).
inline std::string bytesToString(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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

// ---- Hex ----

std::string hexEncode(ByteView bytes);

// ---- SHA-256 ----

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView bytes);
inline Sha256Digest sha256(std::string_view text) {
  return sha256(asBytes(text));
}
// 64 lower-case hex digits.
std::string sha256Hex(ByteView bytes);
inline std::string sha256Hex(std::string_view text) {
  return sha256Hex(asBytes(text));
}

// Incremental SHA-256 for data that arrives in pieces (a downloaded package).
class Sha256 {
public:
  Sha256();
  Sha256& update(ByteView bytes);
  Sha256& update(std::string_view text) { return update(asBytes(text)); }
  Sha256Digest finish();
  std::string finishHex();

private:
  alignas(64) unsigned char state_[128];
};

// ---- Ed25519 ----

// A key pair kept as its 32-byte seed (what the secret store holds) and its public key. The
// seed is wiped when the value goes away.
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> publicKey{};

  Ed25519KeyPair() = default;
  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair();

  // A fresh pair from the secure random source.
  static Ed25519KeyPair generate();
  // The pair of a stored seed; an `ArgumentError` unless it has exactly 32 bytes.
  static Ed25519KeyPair fromSeed(ByteView seed);
};

using Ed25519Signature = std::array<std::uint8_t, 64>;

Ed25519Signature ed25519Sign(const Ed25519KeyPair& key, ByteView message);
// False for a wrong signature, and for a key or signature of the wrong length.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept;

// ---- Secure random ----

Bytes randomBytes(std::size_t count);
// `byteCount` random bytes as 2 * byteCount lower-case hex digits.
std::string randomHex(std::size_t byteCount);
// A random (version 4) UUID in lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuidV4();

// ---- UTF-8 ----

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF. NUL is allowed.
bool isValidUtf8(std::string_view bytes) noexcept;
// The bytes as text; a `FormatError` naming the offset of the first bad byte otherwise.
std::string decodeUtf8(ByteView bytes);
inline std::string decodeUtf8(std::string_view bytes) {
  return decodeUtf8(asBytes(bytes));
}
std::optional<std::string> tryDecodeUtf8(ByteView bytes);

// ---- Times ----

// Calendar fields of a time in its own zone (UTC, or the machine's local time).
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int microsecond = 0;
  // 1 = Monday ... 7 = Sunday.
  int weekday = 4;
  bool operator==(const CivilTime&) const = default;
};

// An instant with microsecond precision plus whether it is meant in UTC or in local time, which
// decides how it is written and what its calendar fields are. Comparison is by instant first.
class DateTime {
public:
  using Instant = std::chrono::sys_time<std::chrono::microseconds>;

  DateTime() = default;
  DateTime(Instant instant, bool isUtc)
      : micros_(instant.time_since_epoch().count()), utc_(isUtc) {}

  static DateTime fromMicroseconds(std::int64_t microsecondsSinceEpoch, bool isUtc);
  static DateTime fromMilliseconds(std::int64_t millisecondsSinceEpoch, bool isUtc);
  // The given calendar fields read in UTC; an `ArgumentError` for a field out of range.
  static DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int millisecond = 0, int microsecond = 0);
  // The given calendar fields read in local time.
  static DateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0, int microsecond = 0);
  static DateTime now();
  static DateTime nowUtc() { return now().toUtc(); }

  // ISO-8601: a date ("2026-01-02" or "20260102"), optionally followed by "T" or a blank and a
  // time "hh", "hh:mm", "hh:mm:ss" (colons optional) with optional fractions after "." or ","
  // (digits past the sixth are dropped), then optionally "Z" or an offset "+hh", "+hhmm",
  // "+hh:mm" (a blank may precede the zone). With a zone the value is an instant in UTC; without
  // one the time is local. No trimming; fields out of range (month 13, 30 February, 24:00) are
  // refused. `parse` fails with a `FormatError`.
  static std::optional<DateTime> tryParse(std::string_view text);
  static DateTime parse(std::string_view text);

  std::int64_t microsecondsSinceEpoch() const noexcept { return micros_; }
  // Whole milliseconds, rounded toward minus infinity.
  std::int64_t millisecondsSinceEpoch() const noexcept;
  Instant instant() const noexcept { return Instant(std::chrono::microseconds(micros_)); }
  bool isUtc() const noexcept { return utc_; }

  DateTime toUtc() const noexcept { return fromMicroseconds(micros_, true); }
  DateTime toLocal() const noexcept { return fromMicroseconds(micros_, false); }
  // Calendar fields in this value's zone.
  CivilTime civil() const;

  // "2026-01-02T03:04:05.123Z" for UTC (microseconds written only when not zero:
  // "...05.123456Z"); the same without "Z" for local time.
  std::string toIso8601String() const;

  DateTime operator+(std::chrono::microseconds delta) const noexcept {
    return fromMicroseconds(micros_ + delta.count(), utc_);
  }
  DateTime operator-(std::chrono::microseconds delta) const noexcept {
    return fromMicroseconds(micros_ - delta.count(), utc_);
  }
  std::chrono::microseconds operator-(const DateTime& other) const noexcept {
    return std::chrono::microseconds(micros_ - other.micros_);
  }

  auto operator<=>(const DateTime&) const = default;
  bool operator==(const DateTime&) const = default;
  bool isBefore(const DateTime& other) const noexcept { return micros_ < other.micros_; }
  bool isAfter(const DateTime& other) const noexcept { return micros_ > other.micros_; }
  bool isAtSameMomentAs(const DateTime& other) const noexcept { return micros_ == other.micros_; }

private:
  std::int64_t micros_ = 0;
  bool utc_ = true;
};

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
