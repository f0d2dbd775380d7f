#pragma once

// The assigned ISO 3166-1 alpha-2 country codes and their English names, from Debian's
// iso-codes data (compiled into a table at build time).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovira {

// Whether `code` (exactly two upper-case letters) is an assigned code: neither user-assigned
// (AA, QM-QZ, XA-XZ, ZZ) nor reserved (such as UK or EU).
bool isAssignedCountryCode(std::string_view code);
// The English name of an assigned code; none for any other text.
std::optional<std::string> countryName(std::string_view code);
// How many codes are assigned.
std::size_t assignedCountryCodeCount();

namespace detail {
struct CountryEntry {
  const char* code;
  const char* name;
};
// Sorted by code; generated.
extern const CountryEntry kCountryTable[];
extern const std::size_t kCountryTableSize;
} // namespace detail

} // namespace tovira
