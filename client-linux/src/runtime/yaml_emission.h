#pragma once

// How the core configuration writes text: quoting, bare tokens, probe URLs, and one growing
// document with the size the privileged service accepts. Every stage of the writer emits
// through here, so one rule decides what may stand bare.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tovira::detail {

// The largest configuration the privileged service takes; a bigger document is refused here,
// with a reason, instead of there.
inline constexpr std::size_t kMaxCoreConfigBytes = 16 * 1024 * 1024;

// The document would pass `kMaxCoreConfigBytes`; a state error of its own so the own-node
// import can weigh nodes before they are stored.
class CoreConfigTooLarge : public base::StateError {
public:
  using StateError::StateError;
};

// Letters, digits and "-_./+": what a bare token may hold.
bool _isPlainTokenChar(char c);

// A YAML double-quoted scalar holding exactly `text`. Everything YAML would read as structure
// or fold is escaped (backslash, quote, line breaks, tabs, every C0/C1 control, DEL, the Unicode
// line and paragraph separators, the byte-order mark, U+FFFE and U+FFFF), so text from a
// subscription can never add a key, a proxy or a rule, nor make the core refuse the file. Invalid
// UTF-8 is refused with a state error.
std::string _yamlQuote(std::string_view text);

// `text` bare when it is a plain token that YAML reads back unchanged as a string, else quoted.
std::string _yamlToken(std::string_view text);

// A group's probe URL: bare when it is a plain http(s) URL YAML reads back unchanged, else quoted.
std::string _yamlUrl(std::string_view url);

// `text` for a message the user reads: line breaks, controls and bytes that are not UTF-8 are
// written as escapes, so a name cannot forge a second line of a log or an error.
std::string _readableText(std::string_view text);

// The document being written: lines joined with line feeds. Appending past
// `kMaxCoreConfigBytes` throws a state error, so a manifest that would make a document the
// service refuses stops early and never costs more than that much memory.
class YamlDocument {
public:
  explicit YamlDocument(std::size_t limit = kMaxCoreConfigBytes) : limit_(limit) {}

  // One line made of `parts`, then a line feed.
  void line(std::initializer_list<std::string_view> parts);
  void line(std::string_view text) { line({text}); }
  // Refuses now when `bytes` more would not fit.
  void require(std::size_t bytes) const;

  std::size_t size() const { return text_.size(); }
  std::string take() { return std::move(text_); }

private:
  std::string text_;
  std::size_t limit_;
};

} // namespace tovira::detail
