/*
 * Reads numbers out of JSON whose fields may arrive as numbers or as text, under one of several
 * keys. firstPresent picks the field, then the reader converts it. The required readers throw
 * StateError with the caller's message, whereas _nullableDouble and _firstInt64 give an empty
 * value or 0 when no candidate is present.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "api/tovira_api.h"
#include "models/json_readers.h"

namespace tovira {

using base::Json;

namespace {

// The trimmed text form of a value: a text itself, anything else as `jsonText` writes it.
std::string trimmedText(const Json& value) {
  return detail::trimText(value.is_string() ? value.get_ref<const std::string&>()
                                            : detail::jsonText(value));
}

// The word "null" sent as text counts as missing; the match is exact, so "NULL" does not.
bool blankOrNull(const std::string& text) {
  return text.empty() || text == "null";
}

// A text that is wholly a decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
  if (text.empty())
    return std::nullopt;
  std::size_t start = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (start == text.size())
    return std::nullopt;
  // strtoll alone would accept "12abc" as 12, so each character after the sign is checked first.
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
  }
  // strtoll leaves errno alone on success, so a stale ERANGE would reject a good number.
  // "9223372036854775808" is one past the largest value and sets it.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE)
    return std::nullopt;
  return value;
}

// A text that is wholly a real number.
std::optional<double> realNumber(const std::string& text) {
  if (text.empty())
    return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use: "1.5kg" ends at "k", short of the end, and
  // is refused.
  if (end != text.c_str() + text.size())
    return std::nullopt;
  return value;
}

// The first candidate that is present and whose trimmed text is neither blank nor "null".
const Json* firstPresent(std::initializer_list<const Json*> candidates) {
  for (const Json* candidate : candidates) {
    if (candidate == nullptr || candidate->is_null())
      continue;
    if (!blankOrNull(trimmedText(*candidate)))
      return candidate;
  }
  return nullptr;
}

double toDouble(const Json& value) {
  if (value.is_number())
    return value.get<double>();
  return realNumber(trimmedText(value)).value_or(0.0);
}

} // namespace

// Accepts negative values and drops the fraction of a JSON number, so 3.9 gives 3, but the text
// "3.9" fails because decimalInteger allows digits only.
std::int64_t TOVIRAApi::_requiredInt(const Json& value, const std::string& message) {
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  if (value.is_number()) {
    if (auto truncated = detail::truncateToInt64(value.get<double>()))
      return *truncated;
    throw base::StateError(message);
  }
  const std::string text = value.is_null() ? std::string() : trimmedText(value);
  if (blankOrNull(text))
    throw base::StateError(message);
  if (auto parsed = decimalInteger(text))
    return *parsed;
  throw base::StateError(message);
}

std::int64_t TOVIRAApi::_requiredInt64(std::initializer_list<const Json*> candidates,
                                       const std::string& message) {
  // The choice is final: with the candidates "abc" and 5 the call fails instead of moving on to 5.
  const Json* chosen = firstPresent(candidates);
  if (!chosen)
    throw base::StateError(message);
  if (chosen->is_number_unsigned())
    return static_cast<std::int64_t>(chosen->get<std::uint64_t>());
  if (chosen->is_number_integer() && chosen->get<std::int64_t>() >= 0)
    return chosen->get<std::int64_t>();
  if (chosen->is_number_float()) {
    const double real = chosen->get<double>();
    // Takes 5.0 as 5 but not 5.5. The bound lies just below 2^63, about 9.22e18, beyond which the
    // cast would be undefined.
    if (std::isfinite(real) && real >= 0 && std::trunc(real) == real && real < 9.2e18)
      return static_cast<std::int64_t>(real);
  }
  if (auto parsed = decimalInteger(trimmedText(*chosen)); parsed && *parsed >= 0)
    return *parsed;
  throw base::StateError(message);
}

double TOVIRAApi::_requiredDouble(const Json& value, const std::string& message) {
  if (value.is_number())
    return value.get<double>();
  const std::string text = value.is_null() ? std::string() : trimmedText(value);
  if (!blankOrNull(text)) {
    if (auto parsed = realNumber(text))
      return *parsed;
  }
  throw base::StateError(message);
}

std::optional<double> TOVIRAApi::_nullableDouble(std::initializer_list<const Json*> candidates) {
  const Json* chosen = firstPresent(candidates);
  if (!chosen)
    return std::nullopt;
  // A present text that is no number gives 0.0, not an empty result.
  return toDouble(*chosen);
}

// Callers cannot tell an absent field from a stored 0.
std::int64_t TOVIRAApi::_firstInt64(std::initializer_list<const Json*> candidates) {
  const Json* chosen = firstPresent(candidates);
  return chosen ? detail::_toInt64(*chosen) : 0;
}

} // namespace tovira
