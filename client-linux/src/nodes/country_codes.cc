/*
 * Answers questions about country codes from the generated table. The name lookup and the
 * assignment test share one binary search, which needs the table sorted by code.
 */
#include "nodes/country_codes.h"

#include <algorithm>

namespace tovira {

namespace {

const detail::CountryEntry* findCountry(std::string_view code) {
  if (code.size() != 2)
    return nullptr;
  const auto* begin = detail::kCountryTable;
  const auto* end = begin + detail::kCountryTableSize;
  // This finds the first entry not below `code`, which may be a different country or the end,
  // hence the check that follows. Matching is case-sensitive.
  const auto* it = std::lower_bound(begin, end, code,
                                    [](const detail::CountryEntry& entry, std::string_view wanted) {
                                      return std::string_view(entry.code) < wanted;
                                    });
  if (it == end || std::string_view(it->code) != code)
    return nullptr;
  return it;
}

} // namespace

bool isAssignedCountryCode(std::string_view code) {
  return findCountry(code) != nullptr;
}

std::optional<std::string> countryName(std::string_view code) {
  if (const auto* entry = findCountry(code))
    return std::string(entry->name);
  return std::nullopt;
}

std::size_t assignedCountryCodeCount() {
  return detail::kCountryTableSize;
}

} // namespace tovira
