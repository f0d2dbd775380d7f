#include "base/text.h"

#include <glib.h>
#include <locale.h>

namespace tovira::base {

namespace {

// Length in bytes of the white-space character that starts at `text[i]`, 0 when none.
std::size_t spaceLengthAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D))
    return 1;
  if (c < 0x80)
    return 0;
  if (c == 0xC2 && left >= 2)
    return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
  if (left < 3)
    return 0;
  const unsigned char c1 = byte(1), c2 = byte(2);
  if (c == 0xE1)
    return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
  if (c == 0xE2 && c1 == 0x80)
    return ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
  if (c == 0xE2 && c1 == 0x81)
    return c2 == 0x9F ? 3 : 0;
  if (c == 0xE3)
    return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
  if (c == 0xEF)
    return (c1 == 0xBB && c2 == 0xBF) ? 3 : 0;
  return 0;
}

// Length of a white-space character that ends exactly at `end`, 0 when none.
std::size_t spaceLengthBefore(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (spaceLengthAt(text.substr(0, end), end - length) == length)
      return length;
  }
  return 0;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80)
      return false;
  }
  return true;
}

// Whether GLib's lower-casing of this valid UTF-8 text changes only its ASCII letters, as it
// does for most names (ASCII words around a middle dot or an emoji): it maps upper and title
// case letters, and treats "I" and "J" specially in some locales, and copies everything else.
bool lowersAsAscii(std::string_view text) {
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      if (byte == 'I' || byte == 'J')
        return false;
      continue;
    }
    const GUnicodeType type = g_unichar_type(g_utf8_get_char(p));
    if (type == G_UNICODE_UPPERCASE_LETTER || type == G_UNICODE_TITLECASE_LETTER)
      return false;
  }
  return true;
}

// Whether GLib's upper-casing of this valid UTF-8 text changes only its ASCII letters, as it
// does for most names (ASCII words around a middle dot, an emoji or CJK): it maps lower and
// title case letters (some into several), treats "i" specially in Turkic locales (the test
// GLib makes) and combining marks in Lithuanian, and copies everything else.
bool raisesAsAscii(std::string_view text) {
  const char* locale = setlocale(LC_CTYPE, nullptr);
  const bool turkic =
      locale && ((locale[0] == 't' && locale[1] == 'r') || (locale[0] == 'a' && locale[1] == 'z'));
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      if (byte == 'i' && turkic)
        return false;
      continue;
    }
    const gunichar c = g_utf8_get_char(p);
    const GUnicodeType type = g_unichar_type(c);
    if (type == G_UNICODE_LOWERCASE_LETTER || type == G_UNICODE_TITLECASE_LETTER ||
        type == G_UNICODE_NON_SPACING_MARK || g_unichar_toupper(c) != c)
      return false;
  }
  return true;
}

} // namespace

std::size_t unicodeSpaceLengthAt(std::string_view text, std::size_t at) noexcept {
  return at < text.size() ? spaceLengthAt(text, at) : 0;
}

std::size_t patternSpaceLengthAt(std::string_view text, std::size_t at) noexcept {
  const std::size_t length = unicodeSpaceLengthAt(text, at);
  return length == 2 && text[at + 1] == '\x85' ? 0 : length;
}

bool isUnicodeSpace(char32_t c) noexcept {
  switch (c) {
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
  case 0xFEFF:
    return true;
  default:
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

std::string_view trimView(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t length = spaceLengthAt(text, start);
    if (length == 0)
      break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t length = spaceLengthBefore(text, end);
    if (length == 0)
      break;
    end -= length;
  }
  return text.substr(start, end - start);
}

std::string trimText(std::string_view text) {
  return std::string(trimView(text));
}

std::string_view trimAsciiView(std::string_view text, std::string_view set) noexcept {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string trimAscii(std::string_view text, std::string_view set) {
  return std::string(trimAsciiView(text, set));
}

std::string lowerText(std::string_view text) {
  if (isAscii(text) || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
      lowersAsAscii(text))
    return asciiLower(text);
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

std::string upperText(std::string_view text) {
  if (isAscii(text) || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
      raisesAsAscii(text))
    return asciiUpper(text);
  gchar* raised = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string out(raised);
  g_free(raised);
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i]))
      return false;
  }
  return true;
}

} // namespace tovira::base
