#pragma once

// One table per enumeration names each value and lists the other words that read as it, so the
// word a value is stored or sent under and the words accepted back live in one place.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "models/json_readers.h"

namespace tovira {

template <class E> struct EnumName {
  E value;
  std::string_view name;
  // Further words that read as the value (older spellings); empty slots are unused.
  std::array<std::string_view, 3> aliases{};
};

template <class E, std::size_t N> using EnumNames = std::array<EnumName<E>, N>;

// The name of `value`; the first entry's when the table lacks it.
template <class E, std::size_t N>
constexpr std::string_view enumName(const EnumNames<E, N>& table, E value) {
  for (const EnumName<E>& entry : table) {
    if (entry.value == value)
      return entry.name;
  }
  return table.front().name;
}

// The value whose name or other word is exactly `word`, or none.
template <class E, std::size_t N>
constexpr std::optional<E> enumFromWord(const EnumNames<E, N>& table, std::string_view word) {
  for (const EnumName<E>& entry : table) {
    if (entry.name == word)
      return entry.value;
    for (std::string_view alias : entry.aliases) {
      if (!alias.empty() && alias == word)
        return entry.value;
    }
  }
  return std::nullopt;
}

// A stored or received word read leniently: blanks around it and letter case do not matter (it
// is compared in lower case, so a name with capitals lists its lower-case form among the other
// words), and anything else, a missing word too, is `fallback`.
template <class E, std::size_t N>
E enumFromLenientText(const EnumNames<E, N>& table, std::optional<std::string_view> text,
                      E fallback) {
  return enumFromWord(table, detail::lowerText(detail::trimView(text.value_or(""))))
      .value_or(fallback);
}

} // namespace tovira
