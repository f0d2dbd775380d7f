// Whole configuration files of other clients: a WireGuard INI, a JSON document (a V2Ray or Xray
// outbound list, or proxy entries) and a Clash-style YAML document. Documents are read within
// fixed bounds of depth and size, so a small hostile file cannot make the reader build an
// unbounded tree.

#include <cmath>
#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/json.h"
#include "base/text.h"
#include "nodes/import/own_node_importer.h"

namespace tovira {

namespace {

using Variant = ManifestProtocolVariant;
using detail::valueAt;
using detail::valueAtFirst;

constexpr std::string_view kWireGuardIncomplete =
    "WireGuard configuration needs Interface PrivateKey, Address, and Peer";
// Scalar bytes a YAML document may expand to through its aliases.
constexpr std::size_t kMaxExpandedBytes = 32 * 1024 * 1024;

[[noreturn]] void refuseNesting() {
  throw OwnNodeImportException("Configuration is nested too deeply");
}

// What nlohmann's reader skips between tokens.
constexpr std::string_view kJsonWhiteSpace = " \t\n\r";

// Refuses a document read in full the way the reading callback of `_parseJsonDocument` refuses
// it as it reads: a value (or key) more than `kOwnNodeMaxDocumentDepth` levels below the top.
// An empty list or map at that level holds none, so it passes there too.
void checkReadDepth(const Json& value, std::size_t depth) {
  if (!value.is_structured() || value.empty())
    return;
  // The refusal comes before the descent, so this function's own recursion stops at the same
  // limit.
  if (depth + 1 > kOwnNodeMaxDocumentDepth)
    refuseNesting();
  for (const auto& element : value)
    checkReadDepth(element, depth + 1);
}

[[noreturn]] void refuseExpansion() {
  throw OwnNodeImportException("Configuration expands beyond the size it may have");
}

// Lines of `text`, split at CR, LF, and (as a multi-line pattern's "^" and "$" do) the Unicode
// line and paragraph separators.
std::vector<std::string_view> patternLines(std::string_view text) {
  // The views point into `text` and are valid only while its bytes live. An empty text gives one
  // empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t length = 0;
    if (text[i] == '\r' || text[i] == '\n')
      length = 1;
    else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0)
      length = 3;
    if (length == 0)
      continue;
    lines.push_back(text.substr(start, i - start));
    start = i + length;
    // The loop's own ++i adds the last step, so a three-byte separator is passed whole. CR LF
    // counts as two breaks: "a\r\nb" gives "a", "" and "b".
    i += length - 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string_view trimPatternStart(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = base::patternSpaceLengthAt(text, at);
    if (space == 0)
      break;
    at += space;
  }
  return text.substr(at);
}

std::string_view trimPattern(std::string_view text) {
  text = trimPatternStart(text);
  // Trailing white space: step back over whole characters.
  while (!text.empty()) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so this walks back to the byte that
    // starts the last one. With a three-byte character at the end, start goes from size - 1 to
    // size - 3.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    // The white space found must reach exactly to the end: 3 bytes for that character. With any
    // other length the text ends in something else, and trimming stops.
    if (base::patternSpaceLengthAt(text, start) != text.size() - start)
      break;
    text = text.substr(0, start);
  }
  return text;
}

bool hasHeaderLine(std::string_view text, std::string_view header) {
  for (auto line : patternLines(text)) {
    if (trimPattern(line) == header)
      return true;
  }
  return false;
}

// ---- YAML as JSON values ----

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A plain scalar typed as YAML's core schema reads it, kept as a number only when its text
// form reads back the same, so a password such as 0123 or 1.50 keeps its digits.
Json plainScalar(const std::string& value) {
  if (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL")
    return nullptr;
  if (value == "true" || value == "True" || value == "TRUE")
    return true;
  if (value == "false" || value == "False" || value == "FALSE")
    return false;
  std::string_view digits = value;
  if (digits.front() == '-' || digits.front() == '+')
    digits.remove_prefix(1);
  if (isDigits(digits)) {
    // The round trip decides: "-7" parses to -7 and prints the same, so it becomes a number, while
    // "+7" would print as "7" and stays text. Digits too large for the integer type cannot print
    // back either and stay text.
    const auto parsed = detail::parseIntText(value);
    if (parsed && std::to_string(*parsed) == value)
      return *parsed;
    return value;
  }
  static const std::string_view kInfinities[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const std::string_view kNegativeInfinities[] = {"-.inf", "-.Inf", "-.INF"};
  static const std::string_view kNans[] = {".nan", ".NaN", ".NAN"};
  for (auto word : kInfinities)
    if (value == word)
      return std::numeric_limits<double>::infinity();
  for (auto word : kNegativeInfinities)
    if (value == word)
      return -std::numeric_limits<double>::infinity();
  for (auto word : kNans)
    if (value == word)
      return std::numeric_limits<double>::quiet_NaN();
  // A real: digits with a point or an exponent.
  bool sawDigit = false;
  // strtod alone would also take "0x1F", "inf" and "nan", so the characters are checked first. A
  // sign inside the number counts just after an exponent letter: "1e-5" has the shape of a real,
  // "1-5" does not.
  bool realShape = true;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c >= '0' && c <= '9')
      sawDigit = true;
    else if (c != '.' && c != 'e' && c != 'E' &&
             !((c == '-' || c == '+') && i > 0 && (digits[i - 1] == 'e' || digits[i - 1] == 'E')))
      realShape = false;
  }
  if (realShape && sawDigit) {
    char* end = nullptr;
    // strtod must use up the whole text: "1.2.3" has the right characters, but parsing stops after
    // "1.2", so it stays text. An overflow such as "1e999" gives infinity and stays text too, and
    // the last test applies the same round trip as for integers.
    const double real = std::strtod(value.c_str(), &end);
    if (end == value.c_str() + value.size() && std::isfinite(real) &&
        detail::realText(real) == value)
      return real;
  }
  return value;
}

// Builds JSON values from the parser's events. Aliases are copies of their anchor's value,
// charged again in full against the expansion budget, so a document of nested aliases (a
// billion laughs) is refused after a bounded amount of work.
class YamlJsonBuilder : public YAML::EventHandler {
public:
  std::optional<Json> result;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(nullptr, anchor, 1); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An anchor is remembered once its value is complete, so an alias inside the list or map it
    // names finds nothing and becomes null instead of a cycle.
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      add(nullptr, 0, 1);
      return;
    }
    const auto& [value, weight, bytes] = *anchors_[anchor];
    // Charging comes before the copy made for the next call, so an alias that would pass the
    // budget is refused before its value is duplicated.
    charge(weight, bytes);
    add(value, 0, 0);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // A scalar counts as one value plus its text length. The add() below gets weight 0 because of
    // this, but still the byte count, which the anchor needs for its aliases.
    charge(1, value.size());
    // "?" marks a plain scalar; quoted and explicitly tagged ones stay texts.
    add(tag == "?" ? plainScalar(value) : Json(value), anchor, 0, value.size());
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

private:
  // A list or map that is still being filled. The two totals are those from before it opened, so
  // close() gets the cost of the whole subtree by subtraction.
  struct Frame {
    Json value;
    YAML::anchor_t anchor;
    std::optional<std::string> key; // a map's key waiting for its value
    std::size_t weightBefore;
    std::size_t bytesBefore;
  };
  // A finished value with what one more copy of it costs, in values and in scalar bytes.
  struct Anchored {
    Json value;
    std::size_t weight;
    std::size_t bytes;
  };

  void charge(std::size_t weight, std::size_t bytes) {
    weight_ += weight;
    bytes_ += bytes;
    if (weight_ > kOwnNodeMaxExpandedValues || bytes_ > kMaxExpandedBytes)
      refuseExpansion();
  }

  void open(Json value, YAML::anchor_t anchor) {
    if (stack_.size() >= kOwnNodeMaxDocumentDepth)
      refuseNesting();
    charge(1, 0);
    // weight_ - 1 takes back the unit charged just above, so the container is part of its own
    // weight. For &x [1, 22] that makes a weight of 3 (the list and two scalars) and 3 bytes, and
    // each *x later charges 3 and 3.
    stack_.push_back({std::move(value), anchor, std::nullopt, weight_ - 1, bytes_});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // Remembering takes a copy and must come before place(), which moves the value into the
    // parent. The frame is already off the stack, so place() sees the parent on top.
    remember(frame.anchor, frame.value, weight_ - frame.weightBefore, bytes_ - frame.bytesBefore);
    place(std::move(frame.value));
  }

  // `weight` is what is still to be charged, so callers that have charged already pass 0. A given
  // anchor records weight 1, the cost of a single scalar; an alias passes anchor 0 and records
  // nothing.
  void add(Json value, YAML::anchor_t anchor, std::size_t weight, std::size_t bytes = 0) {
    if (weight)
      charge(weight, 0);
    remember(anchor, value, 1, bytes);
    place(std::move(value));
  }

  void remember(YAML::anchor_t anchor, const Json& value, std::size_t weight, std::size_t bytes) {
    if (anchor == 0)
      return;
    if (anchors_.size() <= anchor)
      anchors_.resize(anchor + 1);
    anchors_[anchor] = Anchored{value, weight, bytes};
  }

  // Receives finished values from the inside out. In a map, keys and values alternate: the first
  // value waits as the key and the second completes the pair. A key that is not a string is stored
  // in its text form.
  void place(Json value) {
    if (stack_.empty()) {
      result = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else if (!top.key) {
      top.key = value.is_string() ? value.get<std::string>() : OwnNodeImporter::_textForm(value);
    } else {
      // A repeated key keeps its first value, as a lookup in the document would find it.
      if (!top.value.contains(*top.key))
        top.value.emplace(std::move(*top.key), std::move(value));
      // The key is cleared even when the pair was dropped as a repeat; otherwise the next key
      // would be taken for a value and shift the rest of the map.
      top.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::vector<std::optional<Anchored>> anchors_;
  std::size_t weight_ = 0;
  std::size_t bytes_ = 0;
};

// ---- V2Ray and Xray outbounds ----

const Json& emptyObject() {
  static const Json empty = Json::object();
  return empty;
}

// A value that is not a map reads as an empty one, so nested lookups can be chained without
// checks: with no "streamSettings" map, the TLS and WebSocket fields end up with their fallbacks.
const Json& mapAt(const Json& map, std::string_view key) {
  const Json& value = valueAt(map, key);
  return value.is_object() ? value : emptyObject();
}

const Json& firstObject(const Json& list) {
  if (list.is_array()) {
    for (const auto& element : list) {
      if (element.is_object())
        return element;
    }
  }
  return emptyObject();
}

// firstObject() gives an empty map both for no entry and for an entry {}, so callers ask here
// first when a missing server must refuse the outbound.
bool hasFirstObject(const Json& list) {
  return list.is_array() &&
         std::any_of(list.begin(), list.end(), [](const Json& e) { return e.is_object(); });
}

std::string text(const Json& map, std::initializer_list<std::string_view> keys,
                 std::string fallback = {}) {
  const Json& value = valueAtFirst(map, keys);
  return value.is_null() ? fallback : OwnNodeImporter::_textForm(value);
}

std::vector<ManifestNode> entriesToNodes(const std::vector<const Json*>& entries,
                                         std::string_view displayName) {
  std::vector<ManifestNode> nodes;
  for (const Json* entry : entries) {
    if (auto variant = OwnNodeImporter::_variantFromMap(*entry))
      nodes.push_back(OwnNodeImporter::_nodeFromVariant(
          *variant, OwnNodeImporter::_nameFromMap(displayName, *entry)));
  }
  return nodes;
}

// The WebSocket host of Xray's settings: its own "host" key (newer Xray), else the "Host"
// header.
std::string wsHost(const Json& ws) {
  std::string host = text(ws, {"host"});
  return host.empty() ? OwnNodeImporter::_headerValue(valueAt(ws, "headers")) : host;
}

} // namespace

std::optional<Json> OwnNodeImporter::_parseJsonDocument(std::string_view text) {
  // The fast reader takes a document (a vmess link's settings, a configuration file) in a
  // fraction of nlohmann's time; a text that cannot be one, such as a list of links, is left to
  // nlohmann, which gives up at its first character where the fast reader would scan it whole.
  const auto first = text.find_first_not_of(kJsonWhiteSpace);
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
    if (auto document = base::tryParseJsonFast(text)) {
      // The fast reader has already built the whole tree, so depth is checked afterwards here. A
      // text it rejects is not refused yet: nlohmann gets it next and decides.
      checkReadDepth(*document, 0);
      return document;
    }
  }
  const auto callback = [](int depth, Json::parse_event_t, Json&) {
    if (depth > static_cast<int>(kOwnNodeMaxDocumentDepth))
      refuseNesting();
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value, returned as no document. An
  // exception from the callback still passes through, so "too deep" and "not JSON" stay distinct
  // outcomes.
  Json document = Json::parse(text.begin(), text.end(), callback, false);
  if (document.is_discarded())
    return std::nullopt;
  return document;
}

std::optional<Json> OwnNodeImporter::_parseYamlDocument(std::string_view text) {
  std::istringstream stream{std::string(text)};
  YamlJsonBuilder builder;
  try {
    YAML::Parser parser(stream);
    if (!parser.HandleNextDocument(builder))
      return std::nullopt;
    // A second document in the stream makes the whole text count as unreadable. It goes to a
    // builder of its own, so it cannot overwrite the first result.
    YamlJsonBuilder rest;
    if (parser.HandleNextDocument(rest))
      return std::nullopt;
  } catch (const YAML::Exception&) {
    // Syntax errors end here as no document; the builder's refusals are thrown as
    // OwnNodeImportException and reach the caller.
    return std::nullopt;
  }
  return std::move(builder.result);
}

std::string OwnNodeImporter::_nameFromMap(std::string_view fallback, const Json& value) {
  if (value.is_object()) {
    // Xray and sing-box name an outbound by its "tag".
    const Json& name = valueAtFirst(value, {"name", "remark", "ps", "tag"});
    if (!name.is_null()) {
      std::string trimmed = base::trimText(_textForm(name));
      if (!trimmed.empty())
        return trimmed;
    }
  }
  return base::trimText(fallback);
}

std::vector<ManifestNode> OwnNodeImporter::_parseWireGuard(std::string_view text,
                                                           std::string_view displayName) {
  // An empty result here says the text is not a WireGuard configuration. Past this point a missing
  // required part throws, so the two cases stay apart.
  if (!hasHeaderLine(text, "[Interface]") || !hasHeaderLine(text, "[Peer]"))
    return {};
  using Section = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<std::string, Section>> sections;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string_view line = base::trimView(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';')
      continue;
    if (line.size() > 2 && line.front() == '[' && line.back() == ']' &&
        line.substr(1, line.size() - 2).find(']') == std::string_view::npos) {
      sections.emplace_back(base::lowerText(base::trimView(line.substr(1, line.size() - 2))),
                            Section{});
      continue;
    }
    // The first "=" splits the line, so padding at the end of a Base64 key survives: "PrivateKey =
    // abc=" gives "privatekey" and "abc=". A line with no key, or one before the first section, is
    // ignored.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq < 1 || sections.empty())
      continue;
    std::string key = base::lowerText(base::trimView(line.substr(0, eq)));
    std::string value = base::trimText(line.substr(eq + 1));
    Section& section = sections.back().second;
    auto same = std::find_if(section.begin(), section.end(),
                             [&](const auto& entry) { return entry.first == key; });
    // An interface may write its addresses (an IPv4 and an IPv6 one) and DNS servers on
    // lines of their own: each adds to the list instead of replacing it.
    const bool list = key == "address" || key == "dns";
    // Two Address lines "A" and "B" are stored as "A,B", which _splitValues separates later. For
    // keys that are not lists the last line wins. An empty repeat of a list key changes nothing.
    if (same != section.end() && list && !value.empty())
      same->second += "," + value;
    else if (same != section.end() && !list)
      same->second = std::move(value);
    else if (same == section.end())
      section.emplace_back(std::move(key), std::move(value));
  }
  const auto get = [](const Section& section, std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : section)
      if (k == key)
        return v;
    return std::nullopt;
  };
  // The pointers refer into `sections`, which does not change after this. The first interface
  // section counts and later ones are ignored, while every peer is kept.
  const Section* interface = nullptr;
  std::vector<const Section*> peers;
  for (const auto& [name, section] : sections) {
    if (name == "interface" && !interface)
      interface = &section;
    else if (name == "peer")
      peers.push_back(&section);
  }
  const std::string privateKey = interface ? get(*interface, "privatekey").value_or("") : "";
  std::vector<std::string> addresses;
  if (interface) {
    for (const auto& address : _splitValues(get(*interface, "address").value_or("")))
      addresses.push_back(_stripCidr(address));
  }
  // A missing interface leaves the private key empty, so this throw covers it too, and the lines
  // after it can dereference `interface`.
  if (privateKey.empty() || addresses.empty() || peers.empty())
    throw OwnNodeImportException(std::string(kWireGuardIncomplete));
  const std::vector<std::string> dns = _splitValues(get(*interface, "dns").value_or(""));
  const std::int64_t mtu = detail::parseIntText(get(*interface, "mtu").value_or("")).value_or(0);
  std::vector<ManifestNode> nodes;
  std::size_t count = 0;
  for (const Section* peer : peers) {
    // Counted before the skip below, so a fallback name keeps the peer's position: if the first of
    // two peers has no endpoint, the second is still "WireGuard 2".
    ++count;
    const auto endpoint = _parseEndpoint(get(*peer, "endpoint").value_or(""));
    const std::string publicKey = get(*peer, "publickey").value_or("");
    if (!endpoint || publicKey.empty())
      continue;
    Variant v;
    v.type = "wireguard";
    v.server = endpoint->host;
    v.port = endpoint->port;
    v.privateKey = privateKey;
    v.publicKey = publicKey;
    v.preSharedKey = get(*peer, "presharedkey").value_or("");
    v.addresses = addresses;
    v.dns = dns;
    v.mtu = mtu;
    if (const auto reserved = get(*peer, "reserved"))
      v.reserved = detail::_intList(Json(*reserved));
    v.udp = true;
    v.tls = false;
    v.sceneEligible = false;
    const std::string display = base::trimText(displayName);
    nodes.push_back(
        _nodeFromVariant(v, display.empty() ? "WireGuard " + std::to_string(count) : display));
  }
  return nodes;
}

// Reads one outbound into a variant, or gives nullopt when the value is not an object, the
// protocol is not handled or there is no server entry. Other missing fields do not refuse it: they
// stay empty or take a default. Where there are several servers or users, the first object is
// used.
std::optional<ManifestProtocolVariant>
OwnNodeImporter::_variantFromV2RayOutbound(const Json& value) {
  if (!value.is_object())
    return std::nullopt;
  const std::string protocol = base::lowerText(base::trimView(text(value, {"protocol", "type"})));
  const Json& settings = mapAt(value, "settings");
  const Json& stream = mapAt(value, "streamSettings");
  const Json& tls = mapAt(stream, "tlsSettings");
  const Json& reality = mapAt(stream, "realitySettings");
  const Json& ws = mapAt(stream, "wsSettings");
  const Json& grpc = mapAt(stream, "grpcSettings");
  Variant v;
  if (protocol == "vmess" || protocol == "vless") {
    const Json& vnext = valueAt(settings, "vnext");
    if (!hasFirstObject(vnext))
      return std::nullopt;
    const Json& server = firstObject(vnext);
    const Json& user = firstObject(valueAt(server, "users"));
    v.type = protocol;
    v.server = text(server, {"address"});
    v.port = _asInt(valueAt(server, "port"));
    v.uuid = text(user, {"id"});
    v.alterId = _asInt(valueAt(user, "alterId"));
    // VMess users carry their cipher under "security" and VLESS users under "encryption", so one
    // lookup serves both.
    v.cipher = text(user, {"security", "encryption"}, "auto");
    v.flow = text(user, {"flow"});
    v.security = base::trimText(text(stream, {"security"}));
    v.tls = v.security == "tls" || v.security == "reality";
    v.serverName = text(tls, {"serverName", "server_name"});
    // REALITY keeps the name it shows the server in its own settings.
    if (v.serverName.empty() && v.security == "reality")
      v.serverName = text(reality, {"serverName", "server_name"});
    v.network = text(stream, {"network"}, "tcp");
    v.alpn = _stringValues(valueAt(tls, "alpn"));
    v.realityPublicKey = text(reality, {"publicKey"});
    v.realityShortId = text(reality, {"shortId"});
    // The defaults here are filled in even without REALITY settings; realityPublicKey stays empty
    // then, and that is what sceneEligible goes by.
    v.clientFingerprint = text(reality, {"fingerprint"}, "chrome");
    v.realitySpiderX = text(reality, {"spiderX"}, "/");
    v.transportPath = text(ws, {"path"});
    v.transportHost = wsHost(ws);
    v.grpcServiceName = text(grpc, {"serviceName"});
    v.skipCertVerify = _asBool(valueAt(tls, "allowInsecure"));
    v.sceneEligible = protocol == "vless" && !v.realityPublicKey.empty();
    v.udp = true;
    return v;
  }
  if (protocol == "shadowsocks" || protocol == "ss") {
    const Json& servers = valueAt(settings, "servers");
    if (!hasFirstObject(servers))
      return std::nullopt;
    const Json& server = firstObject(servers);
    v.type = "ss";
    v.server = text(server, {"address", "server"});
    v.port = _asInt(valueAt(server, "port"));
    v.cipher = text(server, {"method", "cipher"}, "aes-128-gcm");
    v.password = text(server, {"password"});
    v.udp = true;
    v.tls = false;
    v.sceneEligible = false;
    return v;
  }
  if (protocol == "trojan") {
    const Json& servers = valueAt(settings, "servers");
    if (!hasFirstObject(servers))
      return std::nullopt;
    const Json& server = firstObject(servers);
    v.type = "trojan";
    v.server = text(server, {"address"});
    v.port = _asInt(valueAt(server, "port"));
    v.password = text(server, {"password"});
    v.serverName = text(tls, {"serverName"});
    v.network = text(stream, {"network"}, "tcp");
    v.alpn = _stringValues(valueAt(tls, "alpn"));
    v.transportPath = text(ws, {"path"});
    v.transportHost = wsHost(ws);
    v.grpcServiceName = text(grpc, {"serviceName"});
    v.skipCertVerify = _asBool(valueAt(tls, "allowInsecure"));
    v.udp = true;
    v.tls = true;
    v.security = "tls";
    v.sceneEligible = false;
    return v;
  }
  // Outbounds that are not proxies, such as "freedom" or "blackhole", end here and are left out by
  // _parseJson.
  return std::nullopt;
}

std::vector<ManifestNode> OwnNodeImporter::_parseJson(std::string_view text,
                                                      std::string_view displayName) {
  if (text.empty() || (text.front() != '{' && text.front() != '['))
    return {};
  const auto document = _parseJsonDocument(text);
  if (!document)
    return {};
  // An "outbounds" list settles the format: if none of its entries can be used the result is
  // empty, and the document is not tried as a proxy entry.
  if (document->is_object() && valueAt(*document, "outbounds").is_array()) {
    std::vector<ManifestNode> nodes;
    for (const auto& outbound : valueAt(*document, "outbounds")) {
      if (auto variant = _variantFromV2RayOutbound(outbound))
        nodes.push_back(_nodeFromVariant(*variant, _nameFromMap(displayName, outbound)));
    }
    return nodes;
  }
  // Pointers into `document`, which stays alive until the nodes are built. A single object counts
  // as a list of one.
  std::vector<const Json*> entries;
  if (document->is_array()) {
    for (const auto& element : *document) {
      if (element.is_object())
        entries.push_back(&element);
    }
  } else {
    entries.push_back(&*document);
  }
  return entriesToNodes(entries, displayName);
}

std::vector<ManifestNode> OwnNodeImporter::_parseYaml(std::string_view text,
                                                      std::string_view displayName) {
  // A cheap look for a "proxies:" key before the full parse. Spaces before the colon are accepted,
  // while "proxies-old:" is not; 7 is the length of "proxies". The line may be indented, so
  // whether the key is at the top is settled by the parsed document.
  bool proxiesLine = false;
  for (auto line : patternLines(text)) {
    std::string_view rest = trimPatternStart(line);
    if (!rest.starts_with("proxies"))
      continue;
    rest = trimPatternStart(rest.substr(7));
    if (rest.starts_with(':')) {
      proxiesLine = true;
      break;
    }
  }
  if (!proxiesLine)
    return {};
  const auto document = _parseYamlDocument(text);
  if (!document || !document->is_object())
    return {};
  const Json& proxies = valueAt(*document, "proxies");
  if (!proxies.is_array())
    return {};
  std::vector<Json> plain;
  plain.reserve(proxies.size());
  for (const auto& element : proxies)
    plain.push_back(_plainMap(element));
  std::vector<const Json*> entries;
  for (const auto& element : plain)
    entries.push_back(&element);
  return entriesToNodes(entries, displayName);
}

} // namespace tovira
