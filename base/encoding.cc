#include "base/encoding.h"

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
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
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

int valueOf(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (urlSafe) {
    if (c == '-')
      return 62;
    if (c == '_')
      return 63;
  } else {
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
  }
  return -1;
}

Bytes decodeWith(std::string_view text, bool urlSafe) {
  // Padding: at most two "=" and only at the very end.
  std::size_t dataLength = text.size();
  while (dataLength > 0 && text[dataLength - 1] == '=')
    --dataLength;
  const std::size_t padding = text.size() - dataLength;
  for (std::size_t i = 0; i < dataLength; ++i) {
    if (valueOf(text[i], urlSafe) < 0) {
      if (text[i] == '=')
        throw FormatError("Invalid padding character (at character " + std::to_string(i) + ")");
      throw FormatError("Invalid character (at character " + std::to_string(i) + ")");
    }
  }
  if (padding > 2)
    throw FormatError("Invalid padding character");
  if (padding > 0 || !urlSafe) {
    if (text.size() % 4 != 0)
      throw FormatError("Invalid length, must be multiple of four");
    // "=" only fills the last group: "AA==" or "AAA=", never a whole group of "=".
    if (padding > 0 && dataLength % 4 != 4 - padding)
      throw FormatError("Invalid padding character");
  } else if (dataLength % 4 == 1) {
    throw FormatError("Invalid length");
  }

  Bytes out;
  out.reserve(dataLength * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(valueOf(text[i], urlSafe));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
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
  try {
    return decodeWith(text, false);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Bytes> tryBase64UrlDecode(std::string_view text) noexcept {
  try {
    return decodeWith(text, true);
  } catch (...) {
    return std::nullopt;
  }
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
    std::uint8_t low = 0x80, high = 0xbf;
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
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return -1;
  i += length;
  return cp;
}

} // namespace tovira::base
