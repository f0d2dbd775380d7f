/*
 * Walks UTF-8 text as UTF-16 code units through one shared loop, so the converted text and the
 * counted length agree, malformed bytes included.
 */
#include "models/utf16.h"

#include <glib.h>

namespace tovira::detail {

namespace {

// Decodes the code point at `pos`; returns its length in bytes, or 0 when the bytes there are
// not UTF-8.
std::size_t decodeAt(std::string_view text, std::size_t pos, char32_t& out) {
  const gchar* start = text.data() + pos;
  gunichar c = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - pos));
  // GLib returns -1 for an invalid sequence and -2 for one cut off by the end of the text.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
    return 0;
  out = c;
  return static_cast<std::size_t>(g_utf8_next_char(start) - start);
}

template <class Sink> void forEachUnit(std::string_view text, Sink&& sink) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t length = decodeAt(text, pos, c);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the next: a stray 0xFF becomes the unit
      // 0x00FF.
      sink(static_cast<char16_t>(static_cast<unsigned char>(text[pos])));
      ++pos;
      continue;
    }
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      c -= 0x10000;
      sink(static_cast<char16_t>(0xD800 + (c >> 10)));
      sink(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      sink(static_cast<char16_t>(c));
    }
    pos += length;
  }
}

} // namespace

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  forEachUnit(text, [&](char16_t unit) { out.push_back(unit); });
  return out;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  forEachUnit(text, [&](char16_t) { ++units; });
  return units;
}

} // namespace tovira::detail
