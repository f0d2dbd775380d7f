#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Lengths and orders of texts are measured in UTF-16 code units, as the service and the stored
// records count them.
namespace tovira::detail {

// The text as UTF-16 code units; a byte that is not UTF-8 counts as one unit of its own value.
std::u16string toUtf16(std::string_view text);
std::size_t utf16Length(std::string_view text);

} // namespace tovira::detail
