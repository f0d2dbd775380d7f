#include "runtime/yaml_emission.h"

#include <algorithm>
#include <cstdio>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"

namespace tovira::detail {

namespace {

// Texts YAML 1.1 or 1.2 would read as something other than a string.
bool isYamlKeyword(std::string_view text) {
  static constexpr std::string_view keywords[] = {"true", "false", "yes", "no", "on",
                                                  "off",  "null",  "y",   "n",  "~"};
  const std::string lower = base::asciiLower(text);
  return std::find(std::begin(keywords), std::end(keywords), lower) != std::end(keywords);
}

bool isControl(long cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

void appendHexEscape(std::string& out, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\x%02X", value & 0xFF);
  out += escape;
}

} // namespace

bool _isPlainTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '/' || c == '+';
}

std::string _yamlQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII other than the two escaped characters goes out as it is, without
    // decoding each byte (most names and hosts are nothing else).
    std::size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F &&
           text[plain] != '\\' && text[plain] != '"')
      ++plain;
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const std::size_t start = i;
    const long cp = base::nextCodePoint(text, i);
    if (cp < 0)
      throw base::StateError("configuration text is not valid UTF-8");
    switch (cp) {
    case '\\':
      out += "\\\\";
      continue;
    case '"':
      out += "\\\"";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case 0x2028:
      out += "\\L";
      continue;
    case 0x2029:
      out += "\\P";
      continue;
    case 0xFEFF:
      out += "\\uFEFF";
      continue;
    // Not printable in YAML: the core refuses the whole file when they stand raw.
    case 0xFFFE:
      out += "\\uFFFE";
      continue;
    case 0xFFFF:
      out += "\\uFFFF";
      continue;
    default:
      break;
    }
    if (isControl(cp)) {
      appendHexEscape(out, static_cast<unsigned>(cp));
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  out.push_back('"');
  return out;
}

std::string _yamlToken(std::string_view text) {
  // Only a token that begins with a letter is safe bare: the core's YAML reader takes "1e3",
  // "0o17", "1_000" or "2024-01-01" for numbers and dates.
  const bool startsWithLetter = !text.empty() && ((text.front() >= 'a' && text.front() <= 'z') ||
                                                  (text.front() >= 'A' && text.front() <= 'Z'));
  if (startsWithLetter && std::all_of(text.begin(), text.end(), _isPlainTokenChar) &&
      !isYamlKeyword(text)) {
    return std::string(text);
  }
  return _yamlQuote(text);
}

std::string _yamlUrl(std::string_view url) {
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
    return _isPlainTokenChar(c) || c == ':' || c == '?' || c == '&' || c == '=' || c == '%' ||
           c == '~';
  });
  // A colon that ends the text would make YAML read a mapping key.
  return web && plain && !url.ends_with(':') ? std::string(url) : _yamlQuote(url);
}

std::string _readableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII other than the two escaped characters goes out as it is, without
    // decoding each byte (most names and hosts are nothing else).
    std::size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F &&
           text[plain] != '\\' && text[plain] != '"')
      ++plain;
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const std::size_t start = i;
    const long cp = base::nextCodePoint(text, i);
    if (cp < 0) {
      appendHexEscape(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (isControl(cp)) {
      appendHexEscape(out, static_cast<unsigned>(cp));
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      char escape[24];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(cp));
      out += escape;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

void YamlDocument::require(std::size_t bytes) const {
  if (bytes > limit_ - std::min(limit_, text_.size())) {
    throw CoreConfigTooLarge("the core configuration would be larger than " +
                             std::to_string(limit_ / (1024 * 1024)) +
                             " MiB; the manifest has too many nodes or group members");
  }
}

void YamlDocument::line(std::initializer_list<std::string_view> parts) {
  std::size_t bytes = 1;
  for (auto part : parts)
    bytes += part.size();
  require(bytes);
  if (text_.capacity() < text_.size() + bytes)
    text_.reserve(
        std::min(std::max(text_.capacity() * 2, text_.size() + bytes + 4096), limit_ + 1));
  for (auto part : parts)
    text_.append(part);
  text_.push_back('\n');
}

} // namespace tovira::detail
