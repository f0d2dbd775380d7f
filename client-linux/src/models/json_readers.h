#pragma once

// Library-internal: the lenient readers every record and route of the application shares, so a
// field that arrives as an integer, a real number, a text or the wrong type becomes a typed
// value without an exception. Readers fail only where they choose to, never because of a type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tovira {

using Json = nlohmann::ordered_json;
// Text keys to text values in the order they arrived, keys unique. A plain vector of pairs so
// records holding one stay ordinary copyable values.
using TextMap = std::vector<std::pair<std::string, std::string>>;

} // namespace tovira

namespace tovira::detail {

// --- Coercions -----------------------------------------------------------------------------

// Integer of any value: integers unchanged, reals rounded half away from zero, anything else
// through its text form (sign, decimal digits or "0x" hex, blanks around). Unparsable text, a
// text number beyond 64 bits and a non-finite real give `fallback`; a number (integer or real)
// beyond the signed 64-bit range is clamped to the nearest 64-bit value.
std::int64_t _toInt(const Json& value, std::int64_t fallback = 0);
// Byte counters and rates.
std::int64_t _toInt64(const Json& value);
// true/1/yes and false/0/no in any case and with blanks around; anything else is `fallback`.
bool _toBool(const Json& value, bool fallback = false);
// First value whose trimmed text form is neither empty nor "null"; `fallback` untouched when
// none qualifies. A null pointer stands for an absent key.
std::string _firstNonEmpty(std::initializer_list<const Json*> values, std::string fallback = {});
std::string _firstNonEmpty(std::span<const Json* const> values, std::string fallback = {});
// A list, or a text split at runs of commas and blanks; elements trimmed, empty ones dropped.
std::vector<std::string> _stringList(const Json& value);
// Like `_stringList`, but every element parsed as an integer (0 when it does not parse) and
// none dropped.
std::vector<std::int64_t> _intList(const Json& value);
// An object's entries with keys and values trimmed; entries with an empty key, an empty value
// or the value "null" left out.
TextMap _stringMap(const Json& value);
bool _sameStringList(const std::vector<std::string>& a, const std::vector<std::string>& b);

// --- Formatting ----------------------------------------------------------------------------

// "512 B", "1.5 KB", "100 KB", "1.0 GB", "2048 TB".
std::string _formatBytes(std::int64_t bytes);
// The local calendar date of an ISO-8601 date or date-time as year-month-day; text that is no
// such date comes back unchanged.
std::string _dateOnly(const std::string& text);
// "12.5 GB", "1,024 KB", "3 kb", "7": the byte count, units in powers of 1024.
std::int64_t _parseTrafficBytes(std::string_view text);

// --- Building blocks shared by the readers -------------------------------------------------

// The text form of a value: "null", "true", integer digits, the shortest real text that reads
// back to the same number (always with a decimal point or exponent: 2.0 prints "2.0"), a text
// itself; lists as "[a, b]" and objects as "{k: v}".
std::string jsonText(const Json& value);
// Text form of a real number alone.
std::string realText(double value);
// Trimming (Unicode white space) and Unicode case, from the base.
using base::lowerText;
using base::trimText;
using base::trimView;
using base::upperText;
// Integer text: optional sign, decimal digits or "0x" hex digits, white space around; none when
// it does not parse or does not fit in 64 bits.
std::optional<std::int64_t> parseIntText(std::string_view text);
// A real number rounded half away from zero / cut toward zero; none when not finite; clamped to
// the 64-bit range otherwise.
std::optional<std::int64_t> roundToInt64(double value);
std::optional<std::int64_t> truncateToInt64(double value);

// The value under `key` of an object; a null value when the key is absent or `object` is not
// an object.
const Json& valueAt(const Json& object, std::string_view key);
// The value under the first key that is present and not null (null otherwise): "a, else b".
const Json& valueAtFirst(const Json& object, std::initializer_list<std::string_view> keys);
// Whether an object holds `key` (with any value, null included).
bool hasKey(const Json& object, std::string_view key);
// The trimmed text form of a value; the empty text for null.
std::string textOf(const Json& value);
// `textOf` the value under `key`.
std::string textAt(const Json& object, std::string_view key);
// The member under `key` when it is an object, else an empty object.
const Json& objectAt(const Json& object, std::string_view key);

// An object's keys indexed once, so that a reader asking for many keys (most of them absent,
// as the alternative spellings are) finds each in constant time instead of comparing it with
// every key of the object. Refers to the object, which must outlive it and stay unchanged. A
// value that is not an object has no fields.
class JsonFields {
public:
  explicit JsonFields(const Json& object);
  JsonFields(const JsonFields&) = delete;
  JsonFields& operator=(const JsonFields&) = delete;

  // Same as `valueAt`, `valueAtFirst`, `objectAt` and `textAt` on the object.
  const Json& at(std::string_view key) const;
  const Json& atFirst(std::initializer_list<std::string_view> keys) const;
  const Json& objectAt(std::string_view key) const;
  std::string textAt(std::string_view key) const;
  // `&at(key)`, for the readers that take a list of candidates.
  const Json* operator()(std::string_view key) const { return &at(key); }

private:
  // Objects up to this many keys use the open-addressed table below; larger ones a sorted list.
  static constexpr std::size_t kTableKeys = 32;
  static constexpr std::size_t kSlots = 64; // at most half full

  const Json::object_t* fields_ = nullptr;
  std::array<std::uint8_t, kSlots> slots_{}; // field index + 1; 0 when free
  std::vector<std::pair<std::string_view, const Json*>> sorted_;
};

// Builds an object whose keys the writer knows to be distinct, in the order added, without
// the per-key search that `json[key] = value` does.
class JsonObjectWriter {
public:
  explicit JsonObjectWriter(size_t expectedKeys = 0) : json_(Json::object()) {
    entries().reserve(expectedKeys);
  }
  template <typename T> JsonObjectWriter& add(std::string key, T&& value) {
    entries().emplace_back(std::move(key), Json(std::forward<T>(value)));
    return *this;
  }
  Json take() { return std::move(json_); }

private:
  Json::object_t& entries() { return json_.get_ref<Json::object_t&>(); }
  Json json_;
};

} // namespace tovira::detail
