#include "tovira-service/core_config_filter.h"

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/encoding.h"
#include "tovira-service/messages.h"

namespace tovira::service {

namespace {

// ---------------------------------------------------------------------------------------------
// Characters

std::string atLine(int line) {
  return " at line " + std::to_string(line);
}

// The application writes UTF-8 with line feeds and escapes everything else inside quotes. Any
// other line break (a lone carriage return, U+0085, U+2028, U+2029) ends a line for the core's
// reader but not for ours, so a comment could hide an entry from one of them; a byte-order mark
// or a control character is read differently too. None of them is taken.
void checkCharacters(const std::string& text) {
  int line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const long cp = base::nextCodePoint(text, i);
    if (cp < 0)
      throw ServiceError("the configuration is not valid UTF-8" + atLine(line));
    if (cp == '\n') {
      ++line;
    } else if (cp == '\r') {
      throw ServiceError("the configuration holds a carriage return" + atLine(line));
    } else if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      throw ServiceError("the configuration holds a line break other than a line feed" +
                         atLine(line));
    } else if (cp == 0xFEFF) {
      throw ServiceError("the configuration holds a byte-order mark" + atLine(line));
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      throw ServiceError("the configuration holds a control character" + atLine(line));
    } else if (cp == 0xFFFE || cp == 0xFFFF) {
      throw ServiceError("the configuration holds a non-character" + atLine(line));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The shape of the document

// The parts of one scalar the checks look at. No tree of the document is ever built: a file of
// many megabytes must not cost the service many times its size, so the document is read as a
// stream of events twice, once for its shape and once for its entries.
struct YamlNode {
  enum class Kind { Null, Scalar, Map, Sequence };
  Kind kind = Kind::Null;
  // A scalar written without quotes and not as a block scalar: its type is up to the reader.
  bool plain = true;
  std::string value;
  int line = 0;
};

// Refuses, over the whole document, every construct that the core's reader could take otherwise
// than ours, or that brings in entries no line shows; keeps only the keys of the mappings still
// open.
class ShapeCheck : public YAML::EventHandler {
public:
  bool done = false;
  YamlNode::Kind rootKind = YamlNode::Kind::Null;
  bool rootFlow = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    refuseAnchor(mark, anchor);
    add(YamlNode::Kind::Null, true, {}, mark);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw ServiceError("the configuration uses an alias" + atLine(mark.line + 1));
  }
  void OnAnchor(const YAML::Mark& mark, const std::string&) override {
    throw ServiceError("the configuration uses an anchor" + atLine(mark.line + 1));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    refuseAnchor(mark, anchor);
    // "?" marks a plain scalar and "!" any other; everything else is an explicit tag, which the
    // core's reader would act on (a binary key is decoded, for one).
    if (tag != "?" && tag != "!")
      throw ServiceError("the configuration uses a tag" + atLine(mark.line + 1));
    add(YamlNode::Kind::Scalar, tag == "?", value, mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    open(YamlNode::Kind::Sequence, mark, tag, anchor, style);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    open(YamlNode::Kind::Map, mark, tag, anchor, style);
  }
  void OnMapEnd() override { close(); }

private:
  struct Frame {
    YamlNode::Kind kind;
    bool expectKey = true;
    std::set<std::string> seen;
  };

  void refuseAnchor(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor)
      throw ServiceError("the configuration uses an anchor" + atLine(mark.line + 1));
  }

  void open(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
            YAML::anchor_t anchor, YAML::EmitterStyle::value style) {
    refuseAnchor(mark, anchor);
    if (tag != "?")
      throw ServiceError("the configuration uses a tag" + atLine(mark.line + 1));
    if (!stack_.empty() && stack_.back().kind == YamlNode::Kind::Map && stack_.back().expectKey) {
      throw ServiceError("the configuration uses a key that is not text" + atLine(mark.line + 1));
    }
    if (stack_.empty()) {
      rootKind = kind;
      rootFlow = style == YAML::EmitterStyle::Flow;
    }
    stack_.push_back(Frame{kind, true, {}});
  }

  void close() {
    stack_.pop_back();
    finished();
  }

  void add(YamlNode::Kind kind, bool plain, const std::string& value, const YAML::Mark& mark) {
    if (!stack_.empty() && stack_.back().kind == YamlNode::Kind::Map && stack_.back().expectKey) {
      Frame& map = stack_.back();
      if (kind != YamlNode::Kind::Scalar)
        throw ServiceError("the configuration uses an empty key" + atLine(mark.line + 1));
      // A merge key brings in entries that no line of the text shows.
      if (plain && value == "<<")
        throw ServiceError("the configuration uses a merge key" + atLine(mark.line + 1));
      // Which of two equal keys counts is up to each reader.
      if (!map.seen.insert(value).second) {
        throw ServiceError("the configuration repeats a key" + atLine(mark.line + 1));
      }
      map.expectKey = false;
      return;
    }
    if (stack_.empty())
      rootKind = kind;
    finished();
  }

  // A value is complete: the end of the document, or the mapping holding it expects a key.
  void finished() {
    if (stack_.empty()) {
      done = true;
      return;
    }
    if (stack_.back().kind == YamlNode::Kind::Map)
      stack_.back().expectKey = true;
  }

  std::vector<Frame> stack_;
};

// Reads `text` once through `handler`: the first document, and a refusal of any second one.
template <typename Handler> void readEvents(const std::string& text, Handler& handler) {
  std::istringstream stream(text);
  try {
    YAML::Parser parser(stream);
    if (!parser.HandleNextDocument(handler) || !handler.done)
      throw ServiceError("the configuration is empty");
    ShapeCheck second;
    if (parser.HandleNextDocument(second))
      throw ServiceError("the configuration holds more than one document");
  } catch (const YAML::Exception& e) {
    throw ServiceError("the configuration is not valid YAML: " + e.msg + atLine(e.mark.line + 1));
  }
}

// ---------------------------------------------------------------------------------------------
// What the application writes

struct Schema;
using SchemaRef = std::shared_ptr<const Schema>;

struct Field {
  std::string name;
  SchemaRef schema;
};

// One accepted value: its kind and the values it may have.
struct Schema {
  enum class Kind {
    Bool,
    Integer,
    Text,
    AnyScalar,
    Choice,
    IpAddress,
    PortOrRange,
    Map,
    FreeMap,
    List
  };
  Kind kind = Kind::Text;
  long long min = 0;
  long long max = 0;
  // Bool: the only value it may have, when fixed.
  std::optional<bool> fixed;
  // Choice: the accepted texts.
  std::vector<std::string> choices;
  // Text: a further test of the value.
  std::function<bool(const std::string&)> accepts;
  // Map: the accepted keys.
  std::vector<Field> fields;
  // List items and free-map values.
  SchemaRef item;
};

SchemaRef boolean(std::optional<bool> fixed = std::nullopt) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::Bool;
  s->fixed = fixed;
  return s;
}

SchemaRef integer(long long min, long long max) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::Integer;
  s->min = min;
  s->max = max;
  return s;
}

SchemaRef port() {
  return integer(1, 65535);
}

// A port the core listens on: never one of the ports below 1024 that only root may take, which
// the core, running as root, could otherwise open for anyone.
SchemaRef listenerPort() {
  return integer(kLowestListenerPort, 65535);
}

SchemaRef text(std::function<bool(const std::string&)> accepts = nullptr) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::Text;
  s->accepts = std::move(accepts);
  return s;
}

// Any scalar, read as text: for the entries the service takes but never hands on.
SchemaRef anyScalar() {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::AnyScalar;
  return s;
}

SchemaRef choice(std::vector<std::string> choices) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::Choice;
  s->choices = std::move(choices);
  return s;
}

SchemaRef ipAddress() {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::IpAddress;
  return s;
}

SchemaRef portOrRange() {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::PortOrRange;
  return s;
}

SchemaRef mapOf(std::vector<Field> fields) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::Map;
  s->fields = std::move(fields);
  return s;
}

SchemaRef freeMapOf(SchemaRef value) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::FreeMap;
  s->item = std::move(value);
  return s;
}

SchemaRef listOf(SchemaRef item) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::List;
  s->item = std::move(item);
  return s;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A rule line of the kinds the application writes.
bool isRuleLine(const std::string& line) {
  static const std::set<std::string> kinds = {"PROCESS-NAME", "DOMAIN-SUFFIX", "DOMAIN",
                                              "IP-CIDR",      "IP-CIDR6",      "MATCH"};
  return kinds.count(line.substr(0, line.find(','))) > 0;
}

// The LAN sharing credential as the application makes it: its one user name and a password of
// 32 URL-safe Base64 characters.
bool isLanCredential(const std::string& entry) {
  constexpr std::string_view user = "tovira:";
  if (entry.size() != user.size() + 32 || !startsWith(entry, user))
    return false;
  for (char c : entry.substr(user.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

bool isWebUrl(const std::string& url) {
  return startsWith(url, "http://") || startsWith(url, "https://");
}

// The entries of one proxy, for every protocol the application renders.
SchemaRef proxySchema() {
  return mapOf({
      {"name", text()},
      {"type",
       choice({"vless", "vmess", "trojan", "hysteria2", "ss", "ssr", "wireguard", "direct"})},
      {"server", text()},
      {"port", port()},
      {"uuid", text()},
      {"udp", boolean()},
      {"tls", boolean()},
      {"alterId", integer(0, 65535)},
      {"cipher", text()},
      {"security", text()},
      {"flow", text()},
      {"servername", text()},
      {"network", text()},
      {"reality-opts", mapOf({{"public-key", text()}, {"short-id", text()}, {"spider-x", text()}})},
      {"client-fingerprint", text()},
      {"ws-opts", mapOf({{"path", text()}, {"headers", mapOf({{"Host", text()}})}})},
      {"grpc-opts", mapOf({{"grpc-service-name", text()}})},
      {"alpn", listOf(text())},
      {"skip-cert-verify", boolean()},
      {"password", text()},
      {"sni", text()},
      {"username", text()},
      {"fingerprint", text()},
      {"plugin", text()},
      {"plugin-opts", freeMapOf(text())},
      {"protocol", text()},
      {"obfs", text()},
      {"protocol-param", text()},
      {"obfs-param", text()},
      {"private-key", text()},
      {"public-key", text()},
      {"pre-shared-key", text()},
      {"ip", text()},
      {"ipv6", text()},
      {"mtu", integer(1, 65535)},
      {"reserved", listOf(integer(0, 255))},
      {"dns", listOf(text())},
      {"remote-dns-resolve", boolean()},
  });
}

SchemaRef proxyGroupSchema() {
  return mapOf({
      {"name", text()},
      {"type", choice({"select", "url-test", "fallback", "load-balance", "relay"})},
      {"proxies", listOf(text())},
      {"url", text(isWebUrl)},
      {"interval", integer(0, 2147483647)},
      {"lazy", boolean()},
  });
}

// Entries the service takes from the text but never hands on: the controller and its secret
// are the service's to set.
const std::set<std::string>& droppedKeys() {
  static const std::set<std::string> keys = {"external-controller", "secret"};
  return keys;
}

// The whole document: exactly the entries the application's configuration writer produces,
// with the values it can produce. Listeners other than the mixed port, a LAN bind address,
// interface bindings, the core's own DNS listener, routing-table settings and the like are
// not among them.
const Schema& documentSchema() {
  static const SchemaRef schema = [] {
    const auto sniff =
        mapOf({{"ports", listOf(portOrRange())}, {"override-destination", boolean()}});
    return mapOf({
        {"mixed-port", listenerPort()},
        {"allow-lan", boolean()},
        {"authentication", listOf(text(isLanCredential))},
        // Only the machine itself may skip the LAN password.
        {"skip-auth-prefixes", listOf(choice({"127.0.0.1/32", "::1/128"}))},
        {"mode", choice({"rule", "global", "direct"})},
        {"find-process-mode", choice({"strict"})},
        {"log-level", choice({"info"})},
        {"external-controller", anyScalar()},
        {"secret", anyScalar()},
        {"tun", mapOf({
                    {"enable", boolean()},
                    {"device", choice({"TOVIRA"})},
                    {"stack", choice({"system"})},
                    {"auto-route", boolean(true)},
                    {"auto-detect-interface", boolean(true)},
                    {"dns-hijack", listOf(choice({"any:53", "tcp://any:53"}))},
                })},
        {"dns", mapOf({
                    {"enable", boolean()},
                    {"ipv6", boolean()},
                    {"enhanced-mode", choice({"fake-ip"})},
                    {"nameserver", listOf(ipAddress())},
                })},
        {"sniffer", mapOf({
                        {"enable", boolean()},
                        {"force-dns-mapping", boolean()},
                        {"parse-pure-ip", boolean()},
                        {"sniff", mapOf({{"HTTP", sniff}, {"TLS", sniff}, {"QUIC", sniff}})},
                    })},
        {"proxies", listOf(proxySchema())},
        {"proxy-groups", listOf(proxyGroupSchema())},
        {"rules", listOf(text(isRuleLine))},
    });
  }();
  return *schema;
}

// ---------------------------------------------------------------------------------------------
// Checking

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigits(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

// Plain words that some YAML reader takes for a boolean or a null.
bool isYamlKeyword(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> keywords = {"true", "false", "yes", "no", "on",
                                                 "off",  "null",  "y",   "n",  "~"};
  return keywords.count(text) > 0;
}

// A plain scalar is read as text by every reader only when it cannot be a number, a date, a
// boolean or a null: it begins with a letter and is no keyword. Other text must be quoted.
bool isPlainText(const YamlNode& node) {
  return !node.value.empty() && isAsciiLetter(node.value.front()) && !isYamlKeyword(node.value);
}

// A decimal number as the application writes it: digits only, no sign, no leading zero.
std::optional<long long> decimal(const std::string& text) {
  if (!isDigits(text) || text.size() > 12 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  return std::stoll(text);
}

bool isIpAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string describe(const std::string& path) {
  return path.empty() ? "the document" : path;
}

[[noreturn]] void refuseValue(const std::string& path, const YamlNode& node) {
  throw ServiceError("the configuration value of " + describe(path) + " is not accepted" +
                     atLine(node.line));
}

std::string scalarOut(std::string text) {
  return text;
}

// The scalar as it is written for the core.
std::string checkScalar(const Schema& schema, const YamlNode& node, const std::string& path) {
  if (node.kind != YamlNode::Kind::Scalar)
    refuseValue(path, node);
  const std::string& value = node.value;
  switch (schema.kind) {
  case Schema::Kind::Bool:
    if (!node.plain || (value != "true" && value != "false"))
      refuseValue(path, node);
    if (schema.fixed && (value == "true") != *schema.fixed)
      refuseValue(path, node);
    return scalarOut(value);
  case Schema::Kind::Integer: {
    const auto number = node.plain ? decimal(value) : std::nullopt;
    if (number && *number >= 1 && *number < schema.min && schema.min == kLowestListenerPort) {
      throw ServiceError("the configuration value of " + describe(path) + " is a port below 1024" +
                         atLine(node.line));
    }
    if (!number || *number < schema.min || *number > schema.max)
      refuseValue(path, node);
    return scalarOut(std::to_string(*number));
  }
  case Schema::Kind::Text:
    if (node.plain && !isPlainText(node))
      refuseValue(path, node);
    if (schema.accepts && !schema.accepts(value))
      refuseValue(path, node);
    return scalarOut(yamlQuoted(value));
  case Schema::Kind::AnyScalar:
    return scalarOut(yamlQuoted(value));
  case Schema::Kind::Choice:
    for (const auto& accepted : schema.choices) {
      if (value == accepted)
        return scalarOut(yamlQuoted(value));
    }
    refuseValue(path, node);
  case Schema::Kind::IpAddress:
    if (!isIpAddress(value))
      refuseValue(path, node);
    return scalarOut(yamlQuoted(value));
  case Schema::Kind::PortOrRange: {
    if (node.plain) {
      if (const auto number = decimal(value)) {
        if (*number < 1 || *number > 65535)
          refuseValue(path, node);
        return scalarOut(std::to_string(*number));
      }
    }
    const auto dash = value.find('-');
    const auto low = dash == std::string::npos ? std::nullopt : decimal(value.substr(0, dash));
    const auto high = dash == std::string::npos ? std::nullopt : decimal(value.substr(dash + 1));
    if (!low || !high || *low < 1 || *high > 65535 || *low > *high)
      refuseValue(path, node);
    return scalarOut(yamlQuoted(value));
  }
  default:
    refuseValue(path, node);
  }
}

// Keys the service writes bare: letters, digits and dashes, beginning with a letter.
bool isBareKey(const std::string& key) {
  if (key.empty() || !isAsciiLetter(key.front()) || isYamlKeyword(key))
    return false;
  for (char c : key) {
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '-')
      return false;
  }
  return true;
}

// A key of a free map (plugin options): a word of letters, digits, dots, dashes and
// underscores.
bool isOptionKey(const std::string& key) {
  if (key.empty() || !isAsciiLetter(key.front()))
    return false;
  for (char c : key) {
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.')
      return false;
  }
  return true;
}

std::string childPath(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// ---------------------------------------------------------------------------------------------
// Checking and writing, one event at a time

// Checks each value against what the application writes as the parser reaches it, and writes
// the accepted entries at once: two spaces per level, list items after "- ", an empty mapping
// or list as "{}" or "[]". Only the path to the current value is kept.
class CheckingWriter : public YAML::EventHandler {
public:
  explicit CheckingWriter(std::string& out) : out_(out) {}

  bool done = false;
  // Top-level facts the service acts on: LAN sharing asked for, and LAN credentials given.
  bool allowLan = false;
  bool lanCredentials = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    YamlNode node;
    node.line = mark.line + 1;
    scalar(node);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw ServiceError("the configuration uses an alias" + atLine(mark.line + 1));
  }
  void OnAnchor(const YAML::Mark& mark, const std::string&) override {
    throw ServiceError("the configuration uses an anchor" + atLine(mark.line + 1));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                const std::string& value) override {
    YamlNode node;
    node.kind = YamlNode::Kind::Scalar;
    node.plain = tag == "?";
    node.value = value;
    node.line = mark.line + 1;
    scalar(node);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Sequence, mark);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Map, mark);
  }
  void OnMapEnd() override { close(); }

private:
  struct Frame {
    const Schema* schema = nullptr;
    YamlNode::Kind kind = YamlNode::Kind::Map;
    std::string path;
    int indent = 0;
    // Written before the first entry or item; written instead of them when there is none.
    std::string lead;
    std::string ifEmpty;
    // A mapping that is a list item writes its first key after the item's "- ".
    std::string firstPrefix;
    bool written = false;
    std::size_t count = 0;
    // Mappings: the key read, its schema (null when the key is not accepted), whether its
    // entry stays out of the core's copy.
    bool expectKey = true;
    std::string key;
    const Schema* field = nullptr;
    bool dropped = false;
  };

  // Where the next value stands: its schema, path and line lead, or a refusal of its key.
  struct Slot {
    const Schema* schema;
    std::string path;
    bool dropped;
  };

  Slot slotFor(const YamlNode& node) {
    if (stack_.empty())
      return {&documentSchema(), {}, false};
    Frame& parent = stack_.back();
    if (parent.kind == YamlNode::Kind::Map) {
      // Named by where it stands, not by its text: a refusal never repeats what the handed-in
      // file says.
      if (!parent.field) {
        throw ServiceError("the configuration key in " + describe(parent.path) +
                           " is not accepted" + atLine(node.line));
      }
      return {parent.field, childPath(parent.path, parent.key), parent.dropped};
    }
    return {parent.schema->item.get(), parent.path + "[" + std::to_string(parent.count) + "]",
            false};
  }

  // The parent's own lead, once, before anything of its first child.
  void materialize() {
    Frame& parent = stack_.back();
    if (!parent.written) {
      out_ += parent.lead;
      parent.written = true;
    }
  }

  // The text before a value of the current parent: "key:" or the item's "- ".
  std::string entryLead() {
    Frame& parent = stack_.back();
    if (parent.kind == YamlNode::Kind::Map) {
      const std::string key = isBareKey(parent.key) ? parent.key : yamlQuoted(parent.key);
      return (parent.count == 0 && !parent.firstPrefix.empty() ? parent.firstPrefix
                                                               : std::string(parent.indent, ' ')) +
             key + ':';
    }
    return std::string(parent.indent, ' ') + "- ";
  }

  void keyRead(const YamlNode& node) {
    Frame& map = stack_.back();
    map.key = node.value;
    map.field = nullptr;
    if (map.schema->kind == Schema::Kind::FreeMap) {
      if (isOptionKey(map.key))
        map.field = map.schema->item.get();
    } else {
      for (const auto& candidate : map.schema->fields) {
        if (candidate.name == map.key) {
          map.field = candidate.schema.get();
          break;
        }
      }
    }
    map.dropped = map.path.empty() && droppedKeys().count(map.key) > 0;
    map.expectKey = false;
  }

  // The current parent has its value or item.
  void valueDone(bool written) {
    Frame& parent = stack_.back();
    if (parent.kind == YamlNode::Kind::Map) {
      parent.expectKey = true;
      if (written)
        ++parent.count;
    } else {
      ++parent.count;
    }
  }

  void scalar(const YamlNode& node) {
    if (!stack_.empty() && stack_.back().kind == YamlNode::Kind::Map && stack_.back().expectKey) {
      keyRead(node);
      return;
    }
    if (stack_.empty()) {
      done = true;
      return;
    }
    const Slot slot = slotFor(node);
    if (slot.schema->kind == Schema::Kind::Map || slot.schema->kind == Schema::Kind::FreeMap ||
        slot.schema->kind == Schema::Kind::List) {
      refuseValue(slot.path, node);
    }
    const std::string text = checkScalar(*slot.schema, node, slot.path);
    if (slot.path == "allow-lan")
      allowLan = node.value == "true";
    else if (slot.path == "authentication[0]")
      lanCredentials = true;
    if (slot.dropped) {
      valueDone(false);
      return;
    }
    materialize();
    const bool inMap = stack_.back().kind == YamlNode::Kind::Map;
    out_ += entryLead();
    if (inMap)
      out_ += ' ';
    out_ += text;
    out_ += '\n';
    valueDone(true);
  }

  void open(YamlNode::Kind kind, const YAML::Mark& mark) {
    YamlNode node;
    node.kind = kind;
    node.line = mark.line + 1;
    Frame frame;
    frame.kind = kind;
    if (stack_.empty()) {
      if (kind != YamlNode::Kind::Map)
        throw ServiceError("the configuration is not a YAML mapping");
      frame.schema = &documentSchema();
      frame.written = true;
      stack_.push_back(std::move(frame));
      return;
    }
    const Slot slot = slotFor(node);
    const bool wantsMap =
        slot.schema->kind == Schema::Kind::Map || slot.schema->kind == Schema::Kind::FreeMap;
    const bool wantsList = slot.schema->kind == Schema::Kind::List;
    if ((kind == YamlNode::Kind::Map && !wantsMap) ||
        (kind == YamlNode::Kind::Sequence && !wantsList) || slot.dropped) {
      refuseValue(slot.path, node);
    }
    materialize();
    Frame& parent = stack_.back();
    const std::string lead = entryLead();
    frame.schema = slot.schema;
    frame.path = slot.path;
    frame.indent = parent.indent + 2;
    const char* empty = kind == YamlNode::Kind::Map ? "{}" : "[]";
    if (parent.kind == YamlNode::Kind::Map) {
      frame.lead = lead + "\n";
      frame.ifEmpty = lead + " " + empty + "\n";
    } else if (kind == YamlNode::Kind::Map) {
      frame.firstPrefix = lead;
      frame.ifEmpty = lead + empty + "\n";
    } else {
      frame.lead = std::string(parent.indent, ' ') + "-\n";
      frame.ifEmpty = lead + empty + "\n";
    }
    stack_.push_back(std::move(frame));
  }

  void close() {
    const Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      done = true;
      return;
    }
    if (!frame.written)
      out_ += frame.ifEmpty;
    valueDone(true);
  }

  std::string& out_;
  std::vector<Frame> stack_;
};

} // namespace

std::string yamlQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const long cp = base::nextCodePoint(text, i);
    if (cp < 0)
      throw ServiceError("the configuration holds text that is not valid UTF-8");
    char escape[24];
    if (cp == '\\' || cp == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(cp));
      out += escape;
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      std::snprintf(escape, sizeof escape, "\\u%04lX", cp);
      out += escape;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string filterCoreConfig(const std::string& text) {
  return checkCoreConfig(text).text;
}

CheckedCoreConfig checkCoreConfig(const std::string& text) {
  checkCharacters(text);
  ShapeCheck shape;
  readEvents(text, shape);
  if (shape.rootKind != YamlNode::Kind::Map)
    throw ServiceError("the configuration is not a YAML mapping");
  if (shape.rootFlow)
    throw ServiceError("the configuration must be a block mapping");
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  CheckingWriter writer(out);
  readEvents(text, writer);
  // The core would share its proxy with the whole network without asking anyone for a password.
  if (writer.allowLan && !writer.lanCredentials)
    throw ServiceError(kLanWithoutCredentialsText);
  return {std::move(out), writer.lanCredentials};
}

} // namespace tovira::service
