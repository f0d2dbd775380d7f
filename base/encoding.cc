/*
 * Turns bytes into Base64 or hex text, decodes Base64, and checks or walks UTF-8. Base64 decoding
 * has two stages in a fixed order: checkedDataLength judges the whole text and returns its length
 * without padding, then decodeChecked converts that part with no checks of its own. The throwing
 * and the quiet decoders share both stages and differ in how they report a refusal. UTF-8 rules
 * stand twice, in firstInvalidUtf8 for whole texts and in nextCodePoint for single sequences, and
 * the two must agree.
 */
#include "base/encoding.h"

#include <array>
#include <type_traits>

namespace tovira::base {

namespace {

// ---- Base64 ----

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(ByteView bytes, const char* alphabet, bool padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them back as four 6-bit indexes: 0x4D 0x61 0x6E
    // gives 19, 22, 5, 46, which is "TWFu".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte has 8 bits, so it takes two characters, the second filled up with four zero bits:
    // 0x4D gives "TQ", then "==" when padded.
    const std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (padding)
      out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (padding)
      out += '=';
  }
  return out;
}

// Each byte's value in an alphabet, -1 for a byte outside it: one look-up per character.
using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable decodeTable(const char* alphabet) {
  DecodeTable table{};
  // Zero cannot mark a foreign byte, being the value of "A".
  table.fill(-1);
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardValues = decodeTable(kStandardAlphabet);
constexpr DecodeTable kUrlValues = decodeTable(kUrlAlphabet);

// The cast matters where char is signed: a byte from 0x80 up would otherwise become a negative
// index.
int valueOf(char c, const DecodeTable& values) {
  return values[static_cast<unsigned char>(c)];
}

// The length of `text` without its padding when the text is Base64 of the alphabet, else none
// and the reason in `why` (when asked for), so the quiet decoders need no exception.
std::optional<std::size_t> checkedDataLength(std::string_view text, bool urlSafe,
                                             std::string* why) {
  const auto fail = [why](std::string reason) -> std::optional<std::size_t> {
    if (why)
      *why = std::move(reason);
    return std::nullopt;
  };
  const DecodeTable& values = urlSafe ? kUrlValues : kStandardValues;
  // Padding: at most two "=" and only at the very end.
  std::size_t dataLength = text.size();
  // Strips every trailing "=", even too many; the count is judged later, so a bad character in the
  // data is reported first.
  while (dataLength > 0 && text[dataLength - 1] == '=')
    --dataLength;
  const std::size_t padding = text.size() - dataLength;
  for (std::size_t i = 0; i < dataLength; ++i) {
    if (valueOf(text[i], values) < 0) {
      if (text[i] == '=')
        return fail("Invalid padding character (at character " + std::to_string(i) + ")");
      return fail("Invalid character (at character " + std::to_string(i) + ")");
    }
  }
  if (padding > 2)
    return fail("Invalid padding character");
  // Unpadded URL-safe text may end in a short group, but not of one character, whose 6 bits cannot
  // fill a byte. Standard text must have a length that is a multiple of four.
  if (padding > 0 || !urlSafe) {
    if (text.size() % 4 != 0)
      return fail("Invalid length, must be multiple of four");
    // "=" only fills the last group: "AA==" or "AAA=", never a whole group of "=".
    if (padding > 0 && dataLength % 4 != 4 - padding)
      return fail("Invalid padding character");
  } else if (dataLength % 4 == 1) {
    return fail("Invalid length");
  }
  return dataLength;
}

// Decodes `data` (checked, padding removed) into `out`, a byte vector or a text. A last group
// of two or three characters gives one or two bytes; the bits left over are dropped.
template <class Out> void decodeChecked(std::string_view data, bool urlSafe, Out& out) {
  const DecodeTable& values = urlSafe ? kUrlValues : kStandardValues;
  const std::size_t whole = data.size() / 4;
  const std::size_t rest = data.size() % 4;
  // Sized exactly up front because the bytes are written through a raw pointer: 7 characters are
  // one whole group and 3 over, giving 3 + 2 = 5 bytes.
  out.resize(whole * 3 + (rest == 0 ? 0 : rest - 1));
  auto* to = out.data();
  const auto value = [&](std::size_t i) {
    return static_cast<std::uint32_t>(valueOf(data[i], values));
  };
  using Unit = std::remove_reference_t<decltype(*to)>;
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    const std::uint32_t v =
        (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
    *to++ = static_cast<Unit>(v >> 16);
    *to++ = static_cast<Unit>((v >> 8) & 0xff);
    *to++ = static_cast<Unit>(v & 0xff);
  }
  // A rest of 1 cannot occur after the check. "TQ" and "TR" both give 0x4D, since they differ only
  // in the dropped bits.
  if (rest >= 2) {
    std::uint32_t v = (value(i) << 18) | (value(i + 1) << 12);
    if (rest == 3)
      v |= value(i + 2) << 6;
    *to++ = static_cast<Unit>(v >> 16);
    if (rest == 3)
      *to++ = static_cast<Unit>((v >> 8) & 0xff);
  }
}

Bytes decodeWith(std::string_view text, bool urlSafe) {
  std::string why;
  const auto dataLength = checkedDataLength(text, urlSafe, &why);
  if (!dataLength)
    throw FormatError(why);
  Bytes out;
  decodeChecked(text.substr(0, *dataLength), urlSafe, out);
  return out;
}

std::optional<Bytes> tryDecodeWith(std::string_view text, bool urlSafe) {
  const auto dataLength = checkedDataLength(text, urlSafe, nullptr);
  if (!dataLength)
    return std::nullopt;
  Bytes out;
  decodeChecked(text.substr(0, *dataLength), urlSafe, out);
  return out;
}

} // namespace

// ---- Base64 ----

std::string base64Encode(ByteView bytes) {
  return encodeWith(bytes, kStandardAlphabet, true);
}

std::string base64UrlEncode(ByteView bytes, bool padding) {
  return encodeWith(bytes, kUrlAlphabet, padding);
}

Bytes base64Decode(std::string_view text) {
  return decodeWith(text, false);
}
Bytes base64UrlDecode(std::string_view text) {
  return decodeWith(text, true);
}

std::optional<Bytes> tryBase64Decode(std::string_view text) noexcept {
  // Under noexcept a failed allocation would end the program, so it is caught here; an empty
  // result can therefore mean lack of memory as well as bad text.
  try {
    return tryDecodeWith(text, false);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Bytes> tryBase64UrlDecode(std::string_view text) noexcept {
  try {
    return tryDecodeWith(text, true);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> tryBase64DecodeText(std::string_view text) {
  const auto dataLength = checkedDataLength(text, false, nullptr);
  if (!dataLength)
    return std::nullopt;
  std::string out;
  decodeChecked(text.substr(0, *dataLength), false, out);
  if (!isValidUtf8(out))
    return std::nullopt;
  return out;
}

// ---- Hex ----

std::string hexEncode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// ---- UTF-8 ----

namespace {
// Offset of the first byte that breaks strict UTF-8, or npos.
std::size_t firstInvalidUtf8(ByteView s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    // These bounds hold for the second byte alone, whose range some lead bytes narrow; later bytes
    // take the full 0x80 to 0xbf.
    std::uint8_t low = 0x80, high = 0xbf;
    // Starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms of ASCII. They fall to
    // the last branch, as do stray continuation bytes and leads above 0xf4.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0)
        low = 0xa0; // overlong
      if (c == 0xed)
        high = 0x9f; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0)
        low = 0x90; // overlong
      if (c == 0xf4)
        high = 0x8f; // above U+10FFFF
    } else {
      return i;
    }
    // A sequence cut off by the end reports its lead byte, a wrong continuation byte reports
    // itself: 41 C3 gives offset 1, 41 C3 28 gives 2.
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n)
        return i;
      const std::uint8_t cc = s[i + k];
      if (k == 1 ? (cc < low || cc > high) : (cc < 0x80 || cc > 0xbf))
        return i + k;
    }
    i += length;
  }
  return std::string_view::npos;
}
} // namespace

bool isValidUtf8(std::string_view bytes) noexcept {
  return firstInvalidUtf8(asBytes(bytes)) == std::string_view::npos;
}

std::string decodeUtf8(ByteView bytes) {
  const std::size_t bad = firstInvalidUtf8(bytes);
  if (bad != std::string_view::npos) {
    throw FormatError("Invalid UTF-8 byte (at offset " + std::to_string(bad) + ")");
  }
  return bytesToString(bytes);
}

std::optional<std::string> tryDecodeUtf8(ByteView bytes) {
  if (firstInvalidUtf8(bytes) != std::string_view::npos)
    return std::nullopt;
  return bytesToString(bytes);
}

long nextCodePoint(std::string_view text, std::size_t& i) noexcept {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  long cp = 0;
  long minimum = 0;
  // Leads are sorted by bit pattern alone here, so C0 or F5 pass for now and are caught by the
  // value check after the loop.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return -1;
  }
  if (length > text.size() - i)
    return -1;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80)
      return -1;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (next & 0x3F);
  }
  // minimum catches overlong forms: C0 80 gives 0, below 0x80. F5 80 80 80 gives 0x140000 and
  // fails the upper limit.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return -1;
  // The index moves past a longer sequence only once it is accepted. After -1 a caller that wants
  // to go on must advance it itself, or it meets the same byte again.
  i += length;
  return cp;
}

} // namespace tovira::base
