/*
 * Reads loosely typed JSON and turns it into plain values, and formats or parses byte counts and
 * dates. Lookups return references, falling back to a shared null when a key is absent, so their
 * results can be passed straight to the coercions, which answer unsuitable values with a fallback
 * or an empty result instead of failing. `JsonFields` does the same lookups through an index for
 * objects read many times. References, views and indexes all point into the caller's JSON, which
 * must outlive them and stay unchanged meanwhile.
 */
#include "models/json_readers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <glib.h>

#include "base/date_time.h"
#include "base/text.h"

namespace tovira::detail {

namespace {

// A static, so the lookups can return a reference to it that stays valid after they end.
const Json& nullJson() {
  static const Json null;
  return null;
}

// Splits at every run of white space (and of commas when `commas`), the way a split on
// "[,\s]+" or "\s+" does: leading and trailing separators give empty pieces at the ends.
std::vector<std::string_view> splitAtRuns(std::string_view text, bool commas) {
  // The pieces are views into `text`. There is at least one even for empty text, which
  // `_parseTrafficBytes` relies on. With commas, "a, b" gives "a" and "b", since the comma and
  // blank form one run, while "a," gives "a" and an empty piece.
  std::vector<std::string_view> pieces;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t length = (commas && text[i] == ',') ? 1 : base::unicodeSpaceLengthAt(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (i < text.size()) {
      length = (commas && text[i] == ',') ? 1 : base::unicodeSpaceLengthAt(text, i);
      if (length == 0)
        break;
      i += length;
    }
    pieces.push_back(text.substr(start, end - start));
    start = i;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The source list of `_stringList` and `_intList`: a list's elements or a text's pieces.
template <typename Each> void forEachListSource(const Json& value, Each each) {
  // Elements of a list are taken whole, so commas inside one don't split it. Any value that is
  // neither list nor text yields nothing.
  if (value.is_array()) {
    for (const Json& element : value)
      each(trimText(jsonText(element)));
  } else if (value.is_string()) {
    for (std::string_view piece : splitAtRuns(value.get_ref<const std::string&>(), true)) {
      each(trimText(piece));
    }
  }
}

// This is display text, not JSON: strings and keys go out unquoted at every depth, so
// {"a":[1,"x"]} becomes {a: [1, x]}. Null becomes the word "null", which is why `_firstNonEmpty`
// and `_stringMap` filter that word.
void appendText(std::string& out, const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
  case Json::value_t::discarded:
    out += "null";
    break;
  case Json::value_t::boolean:
    out += value.get<bool>() ? "true" : "false";
    break;
  case Json::value_t::number_integer:
    out += std::to_string(value.get<std::int64_t>());
    break;
  case Json::value_t::number_unsigned:
    out += std::to_string(value.get<std::uint64_t>());
    break;
  case Json::value_t::number_float:
    out += realText(value.get<double>());
    break;
  case Json::value_t::string:
    out += value.get_ref<const std::string&>();
    break;
  case Json::value_t::array: {
    out += '[';
    bool first = true;
    for (const Json& element : value) {
      if (!first)
        out += ", ";
      first = false;
      appendText(out, element);
    }
    out += ']';
    break;
  }
  case Json::value_t::object: {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value.items()) {
      if (!first)
        out += ", ";
      first = false;
      out += key;
      out += ": ";
      appendText(out, element);
    }
    out += '}';
    break;
  }
  case Json::value_t::binary:
    out += "[]";
    break;
  }
}

// Plain number text: optional sign, then digits with an optional point and exponent, or the
// words NaN and Infinity. Locale-independent; no hex.
std::optional<double> parseRealText(std::string_view text) {
  text = trimView(text);
  if (text.empty())
    return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-')
    return std::nullopt;
  if (text == "NaN")
    return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // from_chars would also take "inf" and "nan" in any case; only the words above count.
  if (!std::isdigit(static_cast<unsigned char>(text.front())) && text.front() != '.') {
    return std::nullopt;
  }
  double result = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  // The whole text must be consumed: "12abc" stops after 12 and gives none. An out-of-range number
  // is still consumed to its end, so it passes on to the next check.
  if (end != text.data() + text.size())
    return std::nullopt;
  // Out of the real range: either overflow or underflow, and neither is a traffic figure.
  if (error == std::errc::result_out_of_range)
    return 0.0;
  if (error != std::errc())
    return std::nullopt;
  return negative ? -result : result;
}

std::string formatDate(long long year, int month, int day) {
  char buffer[48];
  // The sign is printed apart from the digits because a zero-padded width would count it: year -44
  // must give "-0044", not "-044".
  const long long magnitude = year < 0 ? -year : year;
  std::snprintf(buffer, sizeof buffer, "%s%04lld-%02d-%02d", year < 0 ? "-" : "", magnitude, month,
                day);
  return buffer;
}

} // namespace

// --- Building blocks -----------------------------------------------------------------------

std::string realText(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-Infinity" : "Infinity";
  // Zero is settled here so that its sign is kept and the digit layout below deals with non-zero
  // numbers only.
  if (value == 0)
    return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest digits that read back to the same number, then laid out the way the platform
  // prints reals: plain decimals for exponents from -7 to 20, exponent form beyond.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  std::string out;
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.')
      digits += c;
  }
  int exponent = 0;
  // `from_chars` accepts a minus sign but not a plus, so "e+" is skipped whole while the minus of
  // "e-" is left to be read.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1; // position of the decimal point relative to the digits

  // The digits d of length k stand for 0.d times ten to the n. 1500 is "1.5e+03", so digits "15"
  // and n = 4: two zeros are appended, giving "1500.0". 12.5 has n = 2 and splits into "12" and
  // "5". 0.00015 has n = -3 and gets three zeros after "0.". 1e21 has n = 22 and falls to the
  // exponent form, "1e+21".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
  return out;
}

std::string jsonText(const Json& value) {
  if (value.is_string())
    return value.get_ref<const std::string&>();
  std::string out;
  appendText(out, value);
  return out;
}

// Reads a whole number in decimal or, after "0x", in hexadecimal, with an optional sign in front:
// "-0x10" is -16. Empty text, a stray character or a value outside the signed 64-bit range gives
// none rather than a partial or clamped number.
std::optional<std::int64_t> parseIntText(std::string_view text) {
  text = trimView(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A digit must follow the prefix, hence more than two characters; a bare "0x" stays decimal and
  // fails at the "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty())
    return std::nullopt;
  std::uint64_t magnitude = 0;
  // The negative range reaches one further than the positive, so -9223372036854775808 is readable
  // while the same digits without the sign are not.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, so the magnitude never passes the limit. For a limit ending in
    // 807, a magnitude of 922337203685477580 may take the digit 7 but not 8, since (limit - 8) /
    // 10 ends in 579.
    if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / static_cast<unsigned>(base)) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (negative) {
    // The lowest value has no positive counterpart in the signed type, so it can't be produced by
    // negating and is named directly.
    return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN
                                                 : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// Expects a number that isn't NaN; both callers rule that out. The bounds are tested first because
// converting a real outside the integer's range is undefined. -2^63 itself fits, hence the strict
// comparison on the low side.
std::optional<std::int64_t> clampToInt64(double whole) {
  // 2^63 is exact as a double; anything at or above it does not fit.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (whole >= kTwoTo63)
    return INT64_MAX;
  if (whole < -kTwoTo63)
    return INT64_MIN;
  return static_cast<std::int64_t>(whole);
}

} // namespace

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. NaN and infinities give none, while
// finite values too large are clamped.
std::optional<std::int64_t> roundToInt64(double value) {
  if (!std::isfinite(value))
    return std::nullopt;
  return clampToInt64(std::round(value));
}

// Drops the fraction towards zero, so -2.9 gives -2; otherwise it behaves like `roundToInt64`.
std::optional<std::int64_t> truncateToInt64(double value) {
  if (!std::isfinite(value))
    return std::nullopt;
  return clampToInt64(std::trunc(value));
}

// A linear scan. An absent key, a null member and a value that isn't an object all give null; use
// `hasKey` to tell an absent key from a null one.
const Json& valueAt(const Json& object, std::string_view key) {
  if (!object.is_object())
    return nullJson();
  for (const auto& entry : object.get_ref<const Json::object_t&>()) {
    if (entry.first == key)
      return entry.second;
  }
  return nullJson();
}

// Key order is priority. Only null members are skipped, so an empty string under an earlier key
// still wins over a later one.
const Json& valueAtFirst(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& value = valueAt(object, key);
    if (!value.is_null())
      return value;
  }
  return nullJson();
}

namespace {

// A few multiplications over the key's first and last eight bytes and its length: keys are
// short, spellings of one name differ in a character or two at either end, and a collision only
// costs a comparison.
std::size_t keyHash(std::string_view key) {
  const std::size_t size = key.size();
  const char* bytes = key.data();
  std::uint64_t head = 0, tail = 0;
  // Fixed-size loads only (overlapping where the key is shorter), which compile to moves.
  if (size >= 8) {
    std::memcpy(&head, bytes, 8);
    std::memcpy(&tail, bytes + size - 8, 8);
  } else if (size >= 4) {
    std::uint32_t first = 0, last = 0;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + size - 4, 4);
    // For four to seven bytes the two loads overlap but together cover the whole key; "name"
    // simply loads the same four bytes twice.
    head = first | (static_cast<std::uint64_t>(last) << 32);
  } else if (size > 0) {
    // First, middle and last byte cover every byte of a key of one to three; for "id" the last two
    // are both "d".
    head = static_cast<unsigned char>(bytes[0]) |
           (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[size / 2])) << 8) |
           (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[size - 1])) << 16);
  }
  std::uint64_t hash = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ size;
  hash *= 0x165667B19E3779F9ull;
  // The shift is tied to the table size: a different `kSlots` needs a different shift, or slots go
  // out of range or unused.
  return static_cast<std::size_t>(hash >> 58); // the top six bits: one of 64 slots
}

} // namespace

// Keeps a pointer into `object` and indexes it in one of two ways: a small hash table of positions
// for up to `kTableKeys` keys, a sorted list beyond that. For a value that isn't an object it
// builds neither.
JsonFields::JsonFields(const Json& object) {
  if (!object.is_object())
    return;
  fields_ = &object.get_ref<const Json::object_t&>();
  const std::size_t count = fields_->size();
  if (count <= kTableKeys) {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t slot = keyHash(fields_->begin()[static_cast<std::ptrdiff_t>(i)].first);
      // On a collision the next slot is tried, wrapping round the end; the mask works only while
      // `kSlots` is a power of two. Both this loop and the one in `at` stop at an empty slot, so
      // `kTableKeys` must stay below `kSlots`.
      while (slots_[slot] != 0)
        slot = (slot + 1) & (kSlots - 1);
      // Zero marks an empty slot, so positions are stored plus one: the first field is stored as
      // 1. The result must fit in eight bits.
      slots_[slot] = static_cast<std::uint8_t>(i + 1);
    }
    return;
  }
  sorted_.reserve(count);
  for (const auto& [key, value] : *fields_)
    sorted_.emplace_back(key, &value);
  // Keys are unique within an object, so the order is total.
  std::sort(sorted_.begin(), sorted_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

const Json& JsonFields::at(std::string_view key) const {
  if (fields_ == nullptr)
    return nullJson();
  // An empty sorted list means the table is in use. This also holds for an object without keys,
  // where the first slot is empty and the search ends at once.
  if (sorted_.empty()) {
    std::size_t slot = keyHash(key);
    while (const std::uint8_t entry = slots_[slot]) {
      const auto& field = fields_->begin()[entry - 1];
      // Different keys can share a slot, so the key itself decides and the probe goes on past a
      // mismatch.
      if (field.first == key)
        return field.second;
      slot = (slot + 1) & (kSlots - 1);
    }
    return nullJson();
  }
  auto found =
      std::lower_bound(sorted_.begin(), sorted_.end(), key,
                       [](const auto& entry, std::string_view k) { return entry.first < k; });
  // `lower_bound` gives the first key not less than the wanted one, which may be a different key
  // or the end.
  return found != sorted_.end() && found->first == key ? *found->second : nullJson();
}

const Json& JsonFields::atFirst(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys) {
    const Json& value = at(key);
    if (!value.is_null())
      return value;
  }
  return nullJson();
}

// A missing or otherwise typed member reads as an empty object, so the result can be looked into
// or iterated without a check.
const Json& JsonFields::objectAt(std::string_view key) const {
  static const Json empty = Json::object();
  const Json& member = at(key);
  return member.is_object() ? member : empty;
}

std::string JsonFields::textAt(std::string_view key) const {
  return textOf(at(key));
}

// Unlike `valueAt`, this counts a member whose value is null as present.
bool hasKey(const Json& object, std::string_view key) {
  if (!object.is_object())
    return false;
  for (const auto& entry : object.get_ref<const Json::object_t&>()) {
    if (entry.first == key)
      return true;
  }
  return false;
}

// Null is singled out because its text form would be the word "null"; here it is empty text.
std::string textOf(const Json& value) {
  if (value.is_null())
    return {};
  if (value.is_string())
    return trimText(value.get_ref<const std::string&>());
  return trimText(jsonText(value));
}

std::string textAt(const Json& object, std::string_view key) {
  return textOf(valueAt(object, key));
}

const Json& objectAt(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  const Json& member = valueAt(object, key);
  return member.is_object() ? member : empty;
}

// --- Coercions -----------------------------------------------------------------------------

std::int64_t _toInt(const Json& value, std::int64_t fallback) {
  // Numbers are rounded but texts must be whole: the real 12.5 gives 13, while the text "12.5"
  // gives the fallback.
  switch (value.type()) {
  case Json::value_t::number_integer:
    return value.get<std::int64_t>();
  case Json::value_t::number_unsigned: {
    // Only integers beyond the signed range arrive unsigned: clamped like such a real.
    const auto magnitude = value.get<std::uint64_t>();
    return magnitude <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(magnitude)
                                                              : INT64_MAX;
  }
  case Json::value_t::number_float:
    return roundToInt64(value.get<double>()).value_or(fallback);
  case Json::value_t::string:
    return parseIntText(value.get_ref<const std::string&>()).value_or(fallback);
  default:
    // The text forms of null, booleans, lists and objects never read as integers.
    return fallback;
  }
}

std::int64_t _toInt64(const Json& value) {
  return _toInt(value, 0);
}

bool _toBool(const Json& value, bool fallback) {
  if (value.is_boolean())
    return value.get<bool>();
  // Going through the text form lets the number 1 read as true, but a real 1.0 becomes "1.0",
  // matches no word and gives the fallback.
  const std::string word = lowerText(trimView(jsonText(value)));
  if (word == "true" || word == "1" || word == "yes")
    return true;
  if (word == "false" || word == "0" || word == "no")
    return false;
  return fallback;
}

// Null pointers are allowed and skipped, and so is the literal text "null". Chosen values are
// trimmed; the fallback is returned as given.
std::string _firstNonEmpty(std::span<const Json* const> values, std::string fallback) {
  for (const Json* value : values) {
    if (value == nullptr || value->is_null())
      continue;
    std::string text = value->is_string() ? trimText(value->get_ref<const std::string&>())
                                          : trimText(jsonText(*value));
    if (!text.empty() && text != "null")
      return text;
  }
  return fallback;
}

std::string _firstNonEmpty(std::initializer_list<const Json*> values, std::string fallback) {
  return _firstNonEmpty(std::span<const Json* const>(values.begin(), values.size()),
                        std::move(fallback));
}

std::vector<std::string> _stringList(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    out.reserve(value.size());
  // Dropping empty elements also removes the empty pieces that leading or trailing separators
  // leave.
  forEachListSource(value, [&](std::string element) {
    if (!element.empty())
      out.push_back(std::move(element));
  });
  return out;
}

std::vector<std::int64_t> _intList(const Json& value) {
  std::vector<std::int64_t> out;
  if (value.is_array())
    out.reserve(value.size());
  // Unlike `_stringList`, nothing is dropped: an unreadable or empty element counts as 0, so "1,
  // x" gives 1 and 0, and list elements keep their positions.
  forEachListSource(
      value, [&](const std::string& element) { out.push_back(parseIntText(element).value_or(0)); });
  return out;
}

// Gives trimmed key and text pairs in the order the object yields them. Trimming can make two keys
// equal, so repeats have to be merged here even though the object's own keys are unique.
TextMap _stringMap(const Json& value) {
  TextMap out;
  if (!value.is_object())
    return out;
  out.reserve(value.size());
  for (const auto& [key, element] : value.items()) {
    std::string name = trimText(key);
    std::string text = trimText(jsonText(element));
    // A key seen before keeps its place and takes the later value.
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const auto& entry) { return entry.first == name; });
    if (same != out.end()) {
      same->second = std::move(text);
    } else {
      out.emplace_back(std::move(name), std::move(text));
    }
  }
  // Filtering waits until all keys are merged, so a later blank or "null" value removes the pair:
  // "a" with "1" followed by " a" with "" leaves nothing.
  std::erase_if(out, [](const auto& entry) {
    return entry.first.empty() || entry.second.empty() || entry.second == "null";
  });
  return out;
}

bool _sameStringList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (&a == &b)
    return true;
  return a == b;
}

// --- Formatting ----------------------------------------------------------------------------

std::string _formatBytes(std::int64_t bytes) {
  if (bytes < 1)
    return "0 B";
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  // Whole-number arithmetic on the count: dividing by 1024 is exact, and rounding ties away
  // from zero matches how a real value prints with a fixed number of places.
  const auto count = static_cast<std::uint64_t>(bytes);
  // Climbs to the largest unit the count reaches, stopping at TB: 1023 stays in B, 1024 moves to
  // KB.
  unsigned index = 0;
  while (index < 4 && count >= (std::uint64_t{1024} << (10 * index)))
    ++index;
  const unsigned shift = 10 * index;
  std::string number;
  if (index > 0 && count < (std::uint64_t{100} << shift)) {
    // Works in tenths of the unit, and adding half a unit before the shift rounds. For 1536 bytes,
    // (15360 + 512) >> 10 is 15, printed as "1.5 KB".
    const std::uint64_t tenths = (count * 10 + (std::uint64_t{1} << (shift - 1))) >> shift;
    number = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  } else if (index > 0) {
    // From 100 units up no decimal is shown. The unit was fixed before rounding, so 1048575 bytes
    // print as "1024 KB" rather than moving on to MB.
    number = std::to_string((count + (std::uint64_t{1} << (shift - 1))) >> shift);
  } else {
    number = std::to_string(count);
  }
  return number + " " + kUnits[index];
}

// Text that can't be parsed is returned unchanged. The day is taken in the local time zone, so it
// can differ from the one written in the text.
std::string _dateOnly(const std::string& text) {
  if (text.empty())
    return text;
  const auto parsed = base::DateTime::tryParse(text);
  if (!parsed)
    return text;
  const base::CivilTime local = parsed->toLocal().civil();
  return formatDate(local.year, local.month, local.day);
}

std::int64_t _parseTrafficBytes(std::string_view text) {
  // Trimming first keeps the leading piece from being empty. Commas don't split here because they
  // are digit grouping, dropped below: "1,024.5 MB" becomes 1024.5 times 1048576, or 1074266112.
  // The unit must follow a blank; "5GB" is one word, doesn't read as a number and gives 0.
  const auto words = splitAtRuns(trimView(text), false);
  std::string number;
  for (char c : words[0]) {
    if (c != ',')
      number += c;
  }
  const double amount = parseRealText(number).value_or(0.0);
  const std::string unit = words.size() > 1 ? upperText(trimView(words[1])) : "B";
  // Units are powers of 1024, as in `_formatBytes`, so its "1.5 KB" reads back as 1536. A missing
  // or unknown unit counts as plain bytes.
  double multiplier = 1;
  if (unit == "TB") {
    multiplier = 1099511627776.0;
  } else if (unit == "GB") {
    multiplier = 1073741824.0;
  } else if (unit == "MB") {
    multiplier = 1048576.0;
  } else if (unit == "KB") {
    multiplier = 1024.0;
  }
  // Counts beyond 64 bits are clamped; NaN and infinities, which no traffic text holds, give 0.
  return roundToInt64(amount * multiplier).value_or(0);
}

} // namespace tovira::detail
