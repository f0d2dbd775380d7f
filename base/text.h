#pragma once

// Trimming and case helpers for every part of the system, in two white-space sets:
//
// - Unicode: the White_Space property plus the byte-order mark, which is what the service's
//   texts and the client's readers call white space (a name padded with U+3000 or U+00A0 is
//   still the same name). `trimView`, `trimText`, `isUnicodeSpace`.
// - ASCII: a set of single bytes, by default C's white space (" \t\n\v\f\r"); for protocol
//   fields whose grammar names its own blanks (HTTP's optional white space is " \t").
//   `trimAsciiView`, `trimAscii`.
//
// Case: `lowerText`/`upperText` map Unicode case (texts that are not valid UTF-8 map ASCII
// letters only); `asciiLower`/`asciiUpper` touch A-Z/a-z only, for keywords, schemes and
// header names that are ASCII by definition.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovira::base {

// C's white space in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Blanks and line breaks: what hand-written configuration values and files are trimmed of.
inline constexpr std::string_view kBlanksAndLineBreaks = " \t\r\n";

// Whether a code point is Unicode White_Space or the byte-order mark (U+FEFF).
bool isUnicodeSpace(char32_t c) noexcept;
// The length in bytes of the Unicode white-space character that starts at `text[at]` (UTF-8),
// 0 when none starts there; for scanners that split at white space.
std::size_t unicodeSpaceLengthAt(std::string_view text, std::size_t at) noexcept;
// The same for white space as a pattern's "\s" matches it (ECMAScript): the Unicode set without
// the next-line control U+0085, for texts whose format is written as such patterns.
std::size_t patternSpaceLengthAt(std::string_view text, std::size_t at) noexcept;

// `text` without Unicode white space (and byte-order marks) at either end. Bytes that are not
// valid UTF-8 are kept as they are.
std::string_view trimView(std::string_view text) noexcept;
std::string trimText(std::string_view text);

// `text` without the bytes of `set` at either end.
std::string_view trimAsciiView(std::string_view text, std::string_view set = kAsciiSpace) noexcept;
std::string trimAscii(std::string_view text, std::string_view set = kAsciiSpace);

// Unicode lower and upper case (ASCII texts take a fast path).
std::string lowerText(std::string_view text);
std::string upperText(std::string_view text);

// Only the ASCII letters change; every other byte stays.
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept;

} // namespace tovira::base
