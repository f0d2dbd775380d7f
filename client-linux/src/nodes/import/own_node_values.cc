// The value readers every own-node reader shares, the parts of a link, and the import-time gate
// that decides whether the configuration can take a node.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/text.h"
#include "nodes/import/own_node_importer.h"
#include "runtime/checked_nodes.h"
#include "runtime/yaml_emission.h"

namespace tovira {

namespace {

using base::trimView;

// The length of the run of "[,\s]+" starting at `at` (0 when none starts there).
std::size_t separatorRunAt(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size()) {
    if (text[end] == ',') {
      ++end;
      continue;
    }
    // The helper gives the byte length of the white space at this position, so a blank that takes
    // several bytes is stepped over whole. Zero means the character is neither a comma nor white
    // space, which ends the run.
    const std::size_t space = base::patternSpaceLengthAt(text, end);
    if (space == 0)
      break;
    end += space;
  }
  return end - at;
}

// Pieces of `text` between runs of "[,\s]+", empty pieces included.
std::vector<std::string_view> splitAtSeparators(std::string_view text) {
  // The pieces are views into `text` and must not outlive it. "a, b" gives "a" and "b", since the
  // comma and blank form one run. ",a" gives "" and "a", and an empty text gives one empty piece.
  // `_splitValues` drops the empty ones.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t run = separatorRunAt(text, at);
    if (run == 0) {
      ++at;
      continue;
    }
    pieces.push_back(text.substr(start, at - start));
    at += run;
    start = at;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// A decimal integer with an optional sign, white space around; none when it does not parse or
// does not fit in 64 bits.
std::optional<std::int64_t> decimalInt(std::string_view text) {
  text = trimView(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // One sign at most is taken off. In "+-5" the second sign reaches the digit loop and fails
    // there, as does a blank between sign and digits.
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  std::uint64_t magnitude = 0;
  // The negative range of a 64-bit integer reaches one further than the positive one, so the
  // largest allowed magnitude depends on the sign.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, so the sum below cannot pass `limit`. With
    // 922337203685477580 read so far and the positive limit ending in 807, a next digit 7 gives a
    // bound of 922337203685477580 and passes, while 8 gives 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10)
      return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // The magnitude of the smallest value does not fit in a signed 64-bit integer, so that value is
  // returned directly instead of being converted and negated.
  if (negative)
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Turns a failed parse into 0, so a caller cannot tell "0" from "abc" or from a number too large
// for 64 bits.
std::int64_t decimalIntOrZero(std::string_view text) {
  return decimalInt(text).value_or(0);
}

// The value 0 to 15 of a hex digit in either case, or -1 for any other character. `_percentDecode`
// tests for the negative result before it combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Compares against ASCII ranges, so the locale has no influence. `first` is set for the opening
// character, which must be a letter: "h2" passes and "2h" does not.
bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first)
    return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Declared ahead because maps and values call each other while a nested document is copied.
Json plainValueAt(const Json& value, std::size_t depth);

// A value that is not an object gives an empty object instead of an error. The depth test comes
// before the loop, so even an empty map at the limit is refused, and recursion cannot go further
// down than the limit however the input is nested.
Json plainMapAt(const Json& value, std::size_t depth) {
  Json out = Json::object();
  if (!value.is_object())
    return out;
  if (depth >= kOwnNodeMaxDocumentDepth)
    throw OwnNodeImportException("Configuration is nested too deeply");
  for (const auto& [key, element] : value.items())
    out.emplace(key, plainValueAt(element, depth + 1));
  return out;
}

// Containers are rebuilt element by element with the depth counted up. Scalars end the recursion
// and are copied as they are, also at the limit itself.
Json plainValueAt(const Json& value, std::size_t depth) {
  if (value.is_object())
    return plainMapAt(value, depth);
  if (value.is_array()) {
    if (depth >= kOwnNodeMaxDocumentDepth)
      throw OwnNodeImportException("Configuration is nested too deeply");
    Json out = Json::array();
    for (const auto& element : value)
      out.push_back(plainValueAt(element, depth + 1));
    return out;
  }
  return value;
}

// Refuses what `plainValueAt` refuses (a map or list at `kOwnNodeMaxDocumentDepth` or deeper)
// without building the copy.
void checkPlainDepth(const Json& value, std::size_t depth) {
  if (!value.is_object() && !value.is_array())
    return;
  if (depth >= kOwnNodeMaxDocumentDepth)
    throw OwnNodeImportException("Configuration is nested too deeply");
  // Iterating over an object visits its values, so one loop serves maps and lists. The depth must
  // be counted exactly as in `plainValueAt`, or the copying and moving forms of `_plainMap` would
  // accept different documents.
  for (const auto& element : value)
    checkPlainDepth(element, depth + 1);
}

// What in `text` may not reach a configuration, a log line or a message, as the user reads it:
// control characters (C0, DEL or C1) or line and paragraph separators, or bytes that are not
// UTF-8; null when nothing.
const char* textFault(std::string_view text) {
  // Returns the first fault found, as words that fit after "holds" in a message. The result points
  // to a string literal, so callers may keep it without owning it.
  std::size_t i = 0;
  while (i < text.size()) {
    // Most texts are ASCII: a byte below 0x80 is its own code point.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f)
        return "control characters";
      ++i;
      continue;
    }
    // This call moves `i` past the character it reads, which is why the loop has no step of its
    // own here. A negative result stands for bytes that do not form a character.
    const long c = base::nextCodePoint(text, i);
    if (c < 0)
      return "bytes that are not UTF-8";
    // C1 controls take two bytes in UTF-8, so the single-byte test above cannot catch them. The
    // two separators are reported under the same words as the controls.
    if ((c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029)
      return "control characters";
  }
  return nullptr;
}

// An empty text passes, because there is no character to object to. A caller that needs a
// non-empty word has to test for that itself, as the plugin option check does.
bool isPlainToken(std::string_view text) {
  return std::all_of(text.begin(), text.end(), detail::_isPlainTokenChar);
}

// Pairs the words a message uses for a field with a pointer to the field's text. The pointer
// refers into the node being checked, so an entry is valid only while that node is.
struct TextField {
  std::string_view label;
  const std::string* value;
};

} // namespace

// ---- value readers ----

std::string OwnNodeImporter::_textForm(const Json& value) {
  // Null is handled first, so a missing value reads as an empty text in every reader built on this
  // one.
  if (value.is_null())
    return {};
  return detail::jsonText(value);
}

// Reads a whole number from whatever type the document used. Texts that do not parse give 0, as do
// null, booleans, lists and maps; only a real can end the import here.
std::int64_t OwnNodeImporter::_asInt(const Json& value) {
  // The JSON library counts unsigned numbers as integers too, so they are excluded here and get
  // their own branch, where values above the signed maximum are clamped to it instead of wrapping
  // to negative.
  if (value.is_number_integer() && !value.is_number_unsigned())
    return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(number);
  }
  if (value.is_number_float()) {
    // A real without an integer value ends the import; out-of-range reals are clamped before
    // any conversion.
    const auto truncated = detail::truncateToInt64(value.get<double>());
    if (!truncated)
      throw OwnNodeImportException("Configuration holds a number that is not a whole number");
    return *truncated;
  }
  if (value.is_string())
    return decimalIntOrZero(value.get_ref<const std::string&>());
  return 0;
}

// A real boolean is taken as it is. Anything else is compared as a trimmed, lower-cased text, so "
// Yes " is true and "0" is false. Null and unknown words such as "on" give `fallback`, so the
// caller decides what an unclear value means.
bool OwnNodeImporter::_asBool(const Json& value, bool fallback) {
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_null())
    return fallback;
  const std::string word = base::lowerText(trimView(_textForm(value)));
  if (word == "true" || word == "1" || word == "yes")
    return true;
  if (word == "false" || word == "0" || word == "no")
    return false;
  return fallback;
}

// Order and duplicates are kept and empty pieces dropped: "a,, b" gives "a" and "b", and a text of
// separators alone gives an empty list.
std::vector<std::string> OwnNodeImporter::_splitValues(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : splitAtSeparators(text)) {
    std::string trimmed = base::trimText(piece);
    if (!trimmed.empty())
      out.push_back(std::move(trimmed));
  }
  return out;
}

// A list already marks where its values end, so its elements are trimmed but not split: ["a,b"]
// stays one value, while the plain text "a,b" gives two. Blank and null elements are dropped.
std::vector<std::string> OwnNodeImporter::_stringValues(const Json& value) {
  if (value.is_null())
    return {};
  if (value.is_array()) {
    std::vector<std::string> out;
    for (const auto& element : value) {
      std::string text = base::trimText(_textForm(element));
      if (!text.empty())
        out.push_back(std::move(text));
    }
    return out;
  }
  return _splitValues(_textForm(value));
}

// An element that cannot be read keeps its place as 0, so later numbers do not shift: ["1", "x",
// 3] gives 1, 0, 3. In a plain text, empty pieces are gone before the numbers are read, so "1,,3"
// gives two numbers.
std::vector<std::int64_t> OwnNodeImporter::_intValues(const Json& value) {
  std::vector<std::int64_t> out;
  if (value.is_null())
    return out;
  if (value.is_array()) {
    for (const auto& element : value)
      out.push_back(decimalIntOrZero(_textForm(element)));
    return out;
  }
  for (const auto& piece : _splitValues(_textForm(value)))
    out.push_back(decimalIntOrZero(piece));
  return out;
}

std::string OwnNodeImporter::_stripCidr(std::string_view text) {
  return base::trimText(text.substr(0, text.find('/')));
}

// Splits "host:port", with the brackets of an IPv6 host removed: "[::1]:443" gives "::1" and 443.
// A missing port gives none, but a port that is not a number gives an endpoint with port 0, so
// callers must still judge the port.
std::optional<OwnNodeEndpoint> OwnNodeImporter::_parseEndpoint(std::string_view text) {
  text = trimView(text);
  if (text.empty())
    return std::nullopt;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close < 1 || close + 1 >= text.size() ||
        text[close + 1] != ':')
      return std::nullopt;
    return OwnNodeEndpoint{std::string(text.substr(1, close - 1)),
                           decimalIntOrZero(text.substr(close + 2))};
  }
  // The last colon is taken as the start of the port, and a colon in first place is refused
  // because it would leave the host empty.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon < 1)
    return std::nullopt;
  return OwnNodeEndpoint{std::string(text.substr(0, colon)),
                         decimalIntOrZero(text.substr(colon + 1))};
}

// Accepts the standard and the URL-safe alphabet, white space anywhere and missing padding. "YWI"
// is completed to "YWI=" and decodes to "ab". Characters outside the alphabet are passed on, so
// the decoder decides about them.
std::optional<std::string> OwnNodeImporter::_decodeBase64(std::string_view text) {
  text = trimView(text);
  // Written through a pointer into room for every character and the padding, then cut to
  // what was written: a subscription body is megabytes of single characters.
  std::string compact(text.size() + 3, '\0');
  char* to = compact.data();
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // An ASCII byte is white space when it is a blank or one of \t to \r; only other bytes
    // need the full Unicode test.
    const std::size_t space = static_cast<unsigned char>(c) < 0x80
                                  ? (c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0)
                                  : base::patternSpaceLengthAt(text, i);
    if (space) {
      i += space;
      continue;
    }
    ++i;
    *to++ = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (to == compact.data())
    return std::nullopt;
  // Adds at most three padding characters, which is the extra room reserved above. The cut that
  // follows removes the unused zero bytes, which would otherwise reach the decoder.
  while ((to - compact.data()) % 4 != 0)
    *to++ = '=';
  compact.resize(static_cast<std::size_t>(to - compact.data()));
  return base::tryBase64DecodeText(compact);
}

Json OwnNodeImporter::_plainMap(const Json& value) {
  return plainMapAt(value, 0);
}

// Gives the same result and the same refusals as the copying form, but hands the document on by
// moving it. The depth is checked before the move, so a refusal leaves the caller's value intact.
Json OwnNodeImporter::_plainMap(Json&& value) {
  if (!value.is_object())
    return Json::object();
  checkPlainDepth(value, 0);
  return std::move(value);
}

Json OwnNodeImporter::_plainValue(const Json& value) {
  return plainValueAt(value, 0);
}

// Header names are compared without regard to case, so "Host" and "host" both match. The first
// match in the object's own order wins, even when its value is blank.
std::string OwnNodeImporter::_headerValue(const Json& value) {
  if (!value.is_object())
    return {};
  for (const auto& [key, element] : value.items()) {
    if (base::lowerText(key) == "host")
      return base::trimText(_textForm(element));
  }
  return {};
}

// ---- links ----

std::optional<OwnNodeUri> OwnNodeImporter::_parseUri(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0))
      return std::nullopt;
  }
  // The name after "#" is read on its own and may hold blanks; the link itself may not.
  for (char c : text.substr(0, text.find('#'))) {
    // Blanks and controls end a link; a link that holds them does not parse.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::nullopt;
  }
  OwnNodeUri uri;
  uri.scheme = base::asciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The name is cut off before the query is looked for, so a "?" inside the name is not taken for
  // the start of a query.
  rest = rest.substr(0, rest.find('#'));
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    uri.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // A link without "//" has no authority to split, so it returns with the scheme and query alone
  // and the other parts at their defaults.
  if (!rest.starts_with("//"))
    return uri;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" separates the user info, so an unescaped "@" inside a password stays part of it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    uri.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  bool hasPort = false;
  // A bracketed host is handled apart because the colons inside an IPv6 address would otherwise be
  // taken for the port separator.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    const std::string_view literal = authority.substr(1, close - 1);
    if (!detail::_isIpv6Literal(literal))
      return std::nullopt;
    uri.host = base::asciiLower(literal);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return std::nullopt;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const auto portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(portColon + 1);
      authority = authority.substr(0, portColon);
    }
    // A bracket left at this point belongs to a host that did not begin with one, such as
    // "a[::1]", and makes the link malformed.
    for (char c : authority) {
      if (c == '[' || c == ']' || c == '@')
        return std::nullopt;
    }
    uri.host = base::asciiLower(authority);
  }
  // "host:" with nothing after the colon counts as a link without a port. The limit of five
  // characters also refuses longer spellings with leading zeros, such as "000443".
  if (hasPort && !portText.empty()) {
    if (portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const auto port = decimalIntOrZero(portText);
    if (port > 65535)
      return std::nullopt;
    uri.port = port;
  }
  return uri;
}

std::string OwnNodeImporter::_percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The text between escapes is copied as a whole.
  std::size_t i = 0;
  while (true) {
    const auto percent = text.find('%', i);
    // When no escape is left, the length computed here is larger than the remaining text, and
    // `substr` cuts it to what is there, so the tail is copied before the loop ends.
    out.append(text.substr(i, percent - i));
    if (percent == std::string_view::npos)
      break;
    i = percent;
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
      throw base::FormatError("Malformed percent escape in a link");
    // Each escape gives one byte: "%41" is 4 * 16 + 1 = 65, the letter "A".
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 3;
  }
  // Checked once over the whole result, because one character may be spread over several escapes,
  // as in "%C3%A9".
  if (!base::isValidUtf8(out))
    throw base::FormatError("A percent escape in a link does not decode to UTF-8");
  return out;
}

// ---- the import-time gate ----

std::optional<std::string> OwnNodeImporter::_importProblem(const ManifestNode& node) {
  // Builds the sentence the user reads. The name comes from the import and may itself hold control
  // characters, so it goes through `_readableText` first.
  const auto refuse = [&](const std::string& why) {
    return "node " + detail::_readableText(node.name) + " is left out: " + why;
  };
  // This test must stay first: `front()` below is undefined for a node without protocols.
  if (node.protocols.size() != 1)
    return refuse("it does not hold exactly one protocol");
  const ManifestProtocolVariant& v = node.protocols.front();
  const TextField fields[] = {
      {"name", &node.name},
      {"type", &v.type},
      {"server", &v.server},
      {"uuid", &v.uuid},
      {"username", &v.username},
      {"password", &v.password},
      {"cipher", &v.cipher},
      {"security", &v.security},
      {"flow", &v.flow},
      {"server name", &v.serverName},
      {"network", &v.network},
      {"certificate fingerprint", &v.certificateSHA256},
      {"REALITY public key", &v.realityPublicKey},
      {"REALITY short id", &v.realityShortId},
      {"client fingerprint", &v.clientFingerprint},
      {"REALITY spider path", &v.realitySpiderX},
      {"path", &v.transportPath},
      {"host", &v.transportHost},
      {"service name", &v.grpcServiceName},
      {"plugin", &v.plugin},
      {"protocol", &v.protocol},
      {"protocol parameter", &v.protocolParam},
      {"obfs", &v.obfs},
      {"obfs parameter", &v.obfsParam},
      {"private key", &v.privateKey},
      {"public key", &v.publicKey},
      {"pre-shared key", &v.preSharedKey},
  };
  // Runs before the checks on form and credentials. The message names the field but not its
  // content, so a password or private key does not end up in it.
  for (const auto& field : fields) {
    if (const char* fault = textFault(*field.value))
      return refuse("its " + std::string(field.label) + " holds " + fault);
  }
  for (const auto* list : {&v.alpn, &v.addresses, &v.dns}) {
    for (const auto& text : *list) {
      if (const char* fault = textFault(text))
        return refuse("a list of its values holds " + std::string(fault));
    }
  }
  for (const auto& [key, value] : v.pluginOptions) {
    const char* fault = textFault(key);
    if (!fault)
      fault = textFault(value);
    if (fault)
      return refuse("its plugin options hold " + std::string(fault));
    // Option keys are written bare.
    if (key.empty() || !isPlainToken(key))
      return refuse("its plugin option " + detail::_readableText(key) + " is not a plain word");
  }
  // What the configuration writes bare must be a plain word.
  const TextField bare[] = {{"type", &v.type},
                            {"security", &v.security},
                            {"network", &v.network},
                            {"client fingerprint", &v.clientFingerprint}};
  // Empty texts pass here, so a node that leaves these fields unset is not refused for that.
  for (const auto& field : bare) {
    if (!isPlainToken(*field.value))
      return refuse("its " + std::string(field.label) + " " + detail::_readableText(*field.value) +
                    " is not a plain word");
  }
  if (!detail::_variantHasCredentials(v))
    return refuse("it lacks the " + detail::_readableText(v.type) + " credentials it needs");
  if (auto problem = detail::_variantProblem(v))
    return refuse(*problem);
  return std::nullopt;
}

} // namespace tovira
