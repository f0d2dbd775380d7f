/*
 * Sorts manifest nodes into those the core can take and those left out with a readable reason,
 * then resolves a selected name against the result. A node becomes a list of variants, and a
 * variant passes two stages: a table lookup that asks whether the needed fields are filled, then
 * value checks picked by the mapped protocol word. A value check returns the tail of a sentence,
 * or nothing when it accepts, and the first problem settles the whole node. The strict path runs
 * only the first stage and throws instead of dropping. Apart from constant tables the functions
 * share no state.
 */
#include "runtime/checked_nodes.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/errors.h"
#include "base/text.h"
#include "runtime/yaml_emission.h"

namespace tovira::detail {

namespace {

using base::lowerText;
using base::trimView;
using base::upperText;

// One row of the credentials table. The spellings must be lower case, because lookups compare them
// byte for byte with a type already trimmed and lowered. They are views, so they have to point at
// text that outlives the table, as string literals do.
struct VariantRequirement {
  std::vector<std::string_view> types;
  bool (*satisfied)(const ManifestProtocolVariant&);
};

// A value of blanks alone counts as missing, so it is refused as a missing credential before any
// check looks at its format.
bool filled(std::string_view text) {
  return !trimView(text).empty();
}

// Which fields each protocol cannot do without; any type outside this table is refused.
const std::vector<VariantRequirement>& variantRequirements() {
  // Built on the first call and kept for the life of the process; the language makes that first
  // call safe across threads. The lambdas capture nothing, which is what lets them convert to the
  // plain function pointer in the row.
  static const std::vector<VariantRequirement> table = {
      {{"vless", "vmess"}, [](const ManifestProtocolVariant& v) { return filled(v.uuid); }},
      {{"trojan", "hysteria2", "hy2"},
       [](const ManifestProtocolVariant& v) { return filled(v.password); }},
      {{"ss", "shadowsocks"},
       [](const ManifestProtocolVariant& v) { return filled(v.cipher) && filled(v.password); }},
      {{"ssr", "shadowsocksr"},
       [](const ManifestProtocolVariant& v) {
         return filled(v.cipher) && filled(v.password) && filled(v.protocol) && filled(v.obfs);
       }},
      {{"wireguard"},
       [](const ManifestProtocolVariant& v) {
         // One address that is not blank is enough here. A blank entry beside a good one passes
         // this stage and is refused later by wireguardProblem, which tests every entry.
         return filled(v.privateKey) && filled(v.publicKey) &&
                std::any_of(v.addresses.begin(), v.addresses.end(),
                            [](const std::string& a) { return filled(a); });
       }},
      {{"direct"}, [](const ManifestProtocolVariant&) { return true; }},
  };
  return table;
}

// Expects the type trimmed and lowered but not mapped: the table lists both "ss" and
// "shadowsocks", so aliases are found as they stand.
bool variantPasses(const ManifestProtocolVariant& variant, const std::string& type) {
  for (const auto& requirement : variantRequirements()) {
    if (std::find(requirement.types.begin(), requirement.types.end(), type) !=
        requirement.types.end()) {
      return requirement.satisfied(variant);
    }
  }
  return false;
}

// Compares whole values exactly, case included. Callers that want to ignore case lower the value
// first and keep their list in lower case. The array size is deduced, so a list can grow without a
// count to update.
template <std::size_t N> bool oneOf(std::string_view value, const std::string_view (&choices)[N]) {
  return std::find(std::begin(choices), std::end(choices), value) != std::end(choices);
}

// Plain ASCII ranges keep the answer independent of the locale, and a negative char is simply
// outside them, where the C library's isxdigit would be undefined.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes `text` decodes to in Base64 of the given alphabet (standard with "=" padding, or
// URL-safe without), or -1 when it is not such text. The core's decoders do not insist on zero
// trailing bits, so neither does this.
long base64Length(std::string_view text, bool urlSafe) {
  // For a 32-byte key in standard Base64, 44 characters ending in one "=" become 43 after
  // stripping: 43 / 4 * 3 is 30, and the 3 left over add 2, giving 32. The URL-safe form is the
  // same 43 characters with no padding. Empty text gives 0, not -1.
  std::size_t padding = 0;
  if (!urlSafe) {
    // Stops after two signs, so a third "=" stays in the text and fails the alphabet test below.
    while (!text.empty() && text.back() == '=' && padding < 2) {
      text.remove_suffix(1);
      ++padding;
    }
  }
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) ||
                    (urlSafe ? (c == '-' || c == '_') : (c == '+' || c == '/'));
    if (!ok)
      return -1;
  }
  const std::size_t rest = text.size() % 4;
  // A single left-over character carries six bits, too few for a byte, so no encoder ends a text
  // this way.
  if (rest == 1)
    return -1;
  // Padding must fill the last group of four exactly: two left over need "==", three need "=", and
  // a full group needs none. URL-safe text skips this, since a "=" there has already failed the
  // alphabet test.
  if (!urlSafe && (rest == 0 ? padding != 0 : padding != 4 - rest))
    return -1;
  return static_cast<long>(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
}

// A certificate pin as the core reads it: 64 hexadecimal digits, colons between them allowed.
bool isCertificateDigest(std::string_view text) {
  // Only the count of digits matters, not where the colons stand. 64 digits are the 32 bytes of a
  // SHA-256 digest.
  std::size_t digits = 0;
  for (char c : trimView(text)) {
    if (c == ':')
      continue;
    if (!isHexDigit(c))
      return false;
    ++digits;
  }
  return digits == 64;
}

bool isKey32(std::string_view text) {
  return base64Length(text, false) == 32;
}

// An address, with or without a prefix length, of the given family.
bool isAddressOrPrefix(std::string_view text, bool ipv6) {
  // Splits at the first slash. Without one, the position is npos and substr takes the whole text
  // as the address; a second slash lands in the length part and fails its digit test.
  const auto slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  if (!(ipv6 ? _isIpv6Literal(address) : _isIpv4Literal(address)))
    return false;
  if (slash == std::string_view::npos)
    return true;
  const std::string_view bits = text.substr(slash + 1);
  // The limit of three digits also guards the stoi below: the largest value it can meet is 999, so
  // it can neither overflow nor throw.
  if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), isDigit))
    return false;
  // A length has one spelling only: "0" and "8" pass, "08" does not.
  if (bits.size() > 1 && bits.front() == '0')
    return false;
  return std::stoi(std::string(bits)) <= (ipv6 ? 128 : 32);
}

constexpr std::string_view kVmessCiphers[] = {"auto",        "none",        "zero",
                                              "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"};

// Matched exactly as written, so an upper-case spelling is refused, unlike the VMess list above,
// which is compared with a lowered cipher.
constexpr std::string_view kShadowsocksCiphers[] = {"none",
                                                    "aes-128-gcm",
                                                    "aes-192-gcm",
                                                    "aes-256-gcm",
                                                    "chacha20-ietf-poly1305",
                                                    "xchacha20-ietf-poly1305",
                                                    "chacha8-ietf-poly1305",
                                                    "xchacha8-ietf-poly1305",
                                                    "rabbit128-poly1305",
                                                    "aes-128-ccm",
                                                    "aes-192-ccm",
                                                    "aes-256-ccm",
                                                    "aes-128-gcm-siv",
                                                    "aes-256-gcm-siv",
                                                    "aegis-128l",
                                                    "aegis-256",
                                                    "aez-384",
                                                    "deoxys-ii-256-128",
                                                    "lea-128-gcm",
                                                    "lea-192-gcm",
                                                    "lea-256-gcm",
                                                    "ascon128",
                                                    "ascon128a",
                                                    "aes-128-ctr",
                                                    "aes-192-ctr",
                                                    "aes-256-ctr",
                                                    "aes-128-cfb",
                                                    "aes-192-cfb",
                                                    "aes-256-cfb",
                                                    "rc4-md5",
                                                    "chacha20-ietf",
                                                    "xchacha20",
                                                    "chacha20"};

// The 2022 ciphers take Base64 keys of their own length (several joined by ":" for identities).
int shadowsocks2022KeyLength(std::string_view cipher) {
  // Zero means the cipher is not of the 2022 kind. The caller uses the result directly as a
  // condition, so no real key length may be zero.
  if (cipher == "2022-blake3-aes-128-gcm" || cipher == "2022-blake3-aes-128-ccm")
    return 16;
  if (cipher == "2022-blake3-aes-256-gcm" || cipher == "2022-blake3-aes-256-ccm" ||
      cipher == "2022-blake3-chacha20-poly1305" || cipher == "2022-blake3-chacha8-poly1305")
    return 32;
  return 0;
}

// ShadowsocksR runs stream ciphers only (compared ignoring case), or none.
constexpr std::string_view kShadowsocksRCiphers[] = {
    "dummy",       "rc4-md5",     "aes-128-ctr", "aes-192-ctr",   "aes-256-ctr", "aes-128-cfb",
    "aes-192-cfb", "aes-256-cfb", "chacha20",    "chacha20-ietf", "xchacha20"};
// Protocol and obfs words are compared exactly; ignoring case applies to the cipher alone.
constexpr std::string_view kShadowsocksRProtocols[] = {"origin",          "auth_sha1_v4",
                                                       "auth_aes128_md5", "auth_aes128_sha1",
                                                       "auth_chain_a",    "auth_chain_b"};
constexpr std::string_view kShadowsocksRObfs[] = {
    "plain",       "http_simple",        "http_post",
    "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};

// The plugins this client writes. Their options are written as text, so an option the core
// reads as a flag, a number or a map would make it refuse the document.
std::optional<std::string> shadowsocksPluginProblem(const ManifestProtocolVariant& variant) {
  if (variant.plugin.empty())
    return std::nullopt;
  // Checks the converted form, not the stored one, so the options carry the core's names. An
  // obfs-local plugin's "obfs" option is already called "mode" here.
  const CorePlugin plugin = _corePlugin(variant);
  const bool obfs = plugin.name == "obfs";
  if (!obfs && plugin.name != "v2ray-plugin" && plugin.name != "gost-plugin")
    return "its plugin " + _readableText(plugin.name) + " is not one this client can write";
  static constexpr std::string_view kNotText[] = {"headers", "ech-opts"};
  // A view into plugin.options, valid only while plugin lives. If "mode" appears more than once
  // the last one counts, and if it never appears the view stays empty and the final test refuses
  // it.
  std::string_view mode;
  for (const auto& [key, value] : plugin.options) {
    // The order of the branches decides which reason is given, and each option meets at most one
    // of them. The "headers" and "ech-opts" refusal and the fingerprint test are skipped for obfs.
    if (key == "mode")
      mode = value;
    else if (!obfs && oneOf(key, kNotText))
      return "its plugin option " + _readableText(key) + " is not text";
    else if (_isPluginFlag(plugin.name, key) && value != "true" && value != "false")
      return "its plugin option " + _readableText(key) + " is neither true nor false";
    else if (!obfs && key == "fingerprint" && !value.empty() && !isCertificateDigest(value))
      return "its plugin's certificate fingerprint is not a SHA-256 digest in hexadecimal";
  }
  if (obfs ? (mode != "tls" && mode != "http") : mode != "websocket")
    return "its plugin mode " + _readableText(mode) + " is not one the core knows";
  return std::nullopt;
}

std::optional<std::string> shadowsocksProblem(const ManifestProtocolVariant& v) {
  if (const int keyLength = shadowsocks2022KeyLength(v.cipher)) {
    // Walks the keys between colons without copying. For "A:B" it measures A, drops "A:", measures
    // B, finds no further colon and accepts. A trailing colon leaves an empty last key, whose
    // length 0 never equals 16 or 32, so the password is refused.
    std::string_view keys = v.password;
    while (true) {
      const auto colon = keys.find(':');
      if (base64Length(keys.substr(0, colon), false) != keyLength)
        return "its password is not a Base64 key of " + std::to_string(keyLength) + " bytes";
      if (colon == std::string_view::npos)
        return std::nullopt;
      keys.remove_prefix(colon + 1);
    }
  }
  if (!oneOf(v.cipher, kShadowsocksCiphers))
    return "its cipher " + _readableText(v.cipher) + " is not one the core knows";
  return shadowsocksPluginProblem(v);
}

// The first part differs by protocol: VMess has its alterId and cipher checked, VLESS its flow.
// The REALITY part below applies to both.
std::optional<std::string> vlessOrVmessProblem(const ManifestProtocolVariant& v, bool vmess) {
  if (vmess) {
    if (v.alterId < 0 || v.alterId > 65535)
      return "its alterId " + std::to_string(v.alterId) + " is outside 0 to 65535";
    if (!oneOf(lowerText(v.cipher), kVmessCiphers))
      return "its cipher " + _readableText(v.cipher) + " is not one the core knows";
  } else if (v.flow.size() >= 16 && !v.flow.starts_with("xtls-rprx-vision")) {
    // The core reads only flows of 16 bytes or more, and knows one.
    return "its flow " + _readableText(v.flow) + " is not one the core knows";
  }
  // The public key decides whether REALITY is in use. Without one, the short id is not looked at.
  if (!v.realityPublicKey.empty()) {
    // The core takes REALITY only over TLS and refuses the whole document otherwise.
    if (!v.tls)
      return std::string("its REALITY public key needs TLS, which is off");
    if (base64Length(v.realityPublicKey, true) != 32)
      return "its REALITY public key is not 32 bytes of URL-safe Base64";
    // Two digits make a byte, so "ab" passes and "abc" does not. An empty id passes all three
    // tests, and 16 digits are 8 bytes, the most allowed.
    const auto& id = v.realityShortId;
    if (id.size() > 16 || id.size() % 2 != 0 || !std::all_of(id.begin(), id.end(), isHexDigit))
      return "its REALITY short id is not up to 16 hexadecimal digits";
  }
  return std::nullopt;
}

std::optional<std::string> wireguardProblem(const ManifestProtocolVariant& v) {
  // The keys are measured untrimmed, so one with a blank around it passes the credentials stage
  // and is refused here.
  if (!isKey32(v.privateKey) || !isKey32(v.publicKey))
    return "its keys are not 32 bytes of Base64";
  if (!v.preSharedKey.empty() && !isKey32(v.preSharedKey))
    return "its pre-shared key is not 32 bytes of Base64";
  for (const auto& address : v.addresses) {
    const bool ipv6 = address.find(':') != std::string::npos;
    if (!isAddressOrPrefix(address, ipv6))
      return "its address " + _readableText(address) + " is not an IP address";
  }
  if (!v.reserved.empty()) {
    // The values arrive as 64-bit integers, so both ends of the byte range are tested. An empty
    // list means the field is not set and is accepted.
    const bool bytes = std::all_of(v.reserved.begin(), v.reserved.end(),
                                   [](std::int64_t b) { return b >= 0 && b <= 255; });
    if (v.reserved.size() != 3 || !bytes)
      return "its reserved value is not three bytes";
  }
  if (v.mtu > 65535)
    return "its MTU " + std::to_string(v.mtu) + " is above 65535";
  for (const auto& server : v.dns) {
    // A DNS server must be a bare address. Unlike the interface addresses above, it may not carry
    // a prefix length.
    if (!_isIpv4Literal(server) && !_isIpv6Literal(server))
      return "its DNS server " + _readableText(server) + " is not an IP address";
  }
  return std::nullopt;
}

std::optional<std::string> hysteria2Problem(const ManifestProtocolVariant& v) {
  // The fingerprint is optional: an empty one is accepted, but one made only of blanks is not
  // empty, has no digits and is refused.
  if (!v.certificateSHA256.empty() && !isCertificateDigest(v.certificateSHA256))
    return "its certificate fingerprint is not a SHA-256 digest in hexadecimal";
  if (!v.obfs.empty() && v.obfs != "salamander")
    return "its obfs " + _readableText(v.obfs) + " is not one the core knows";
  // The core refuses the whole configuration for an obfuscation without its password.
  if (!v.obfs.empty() && v.obfsParam.empty())
    return "its obfs " + _readableText(v.obfs) + " has no password";
  return std::nullopt;
}

std::string missingCredentials(const ManifestNode& node, const std::string& type) {
  return "TOVIRAService node " + _readableText(node.name) + " is missing " + _readableText(type) +
         " credentials";
}

} // namespace

ManifestProtocolVariant _legacyProtocolVariant(const ManifestNode& node) {
  // Only the fields a node itself carries are copied. The rest, such as password, plugin and
  // addresses, keep the defaults of the variant type, and the credentials check then judges the
  // result like any other variant.
  ManifestProtocolVariant variant;
  variant.id = node.id;
  variant.type = node.type;
  variant.server = node.server;
  variant.port = node.port;
  variant.uuid = node.uuid;
  variant.alterId = node.alterId;
  variant.cipher = node.cipher;
  variant.udp = node.udp;
  variant.tls = node.tls;
  variant.security = node.security;
  variant.flow = node.flow;
  variant.serverName = node.serverName;
  variant.network = node.network;
  variant.realityPublicKey = node.realityPublicKey;
  variant.realityShortId = node.realityShortId;
  variant.clientFingerprint = node.clientFingerprint;
  variant.realitySpiderX = node.realitySpiderX;
  return variant;
}

std::vector<ManifestProtocolVariant> _nodeVariants(const ManifestNode& node) {
  // As soon as one protocol is listed, the node's own endpoint fields are ignored. The list comes
  // back as a copy, which _checkedManifestNodes avoids for nodes that have protocols.
  if (!node.protocols.empty())
    return node.protocols;
  return {_legacyProtocolVariant(node)};
}

CorePlugin _corePlugin(const ManifestProtocolVariant& v) {
  // Starts with the stored name and no options. For example, obfs-local with obfs=tls and
  // obfs-host=h becomes obfs with mode=tls and host=h, in the same order; other options keep their
  // names.
  CorePlugin plugin{v.plugin, {}};
  if (v.plugin == "obfs-local" || v.plugin == "simple-obfs") {
    plugin.name = "obfs";
    plugin.options.reserve(v.pluginOptions.size());
    for (const auto& [key, value] : v.pluginOptions) {
      if (key == "obfs")
        plugin.options.emplace_back("mode", value);
      else if (key == "obfs-host")
        plugin.options.emplace_back("host", value);
      else
        plugin.options.emplace_back(key, value);
    }
    return plugin;
  }
  plugin.options = v.pluginOptions;
  // The default is added only when there is no "mode" key at all. A key with an empty value is
  // left alone, and shadowsocksPluginProblem then refuses it.
  if (v.plugin == "v2ray-plugin" &&
      std::none_of(plugin.options.begin(), plugin.options.end(),
                   [](const auto& option) { return option.first == "mode"; })) {
    plugin.options.emplace(plugin.options.begin(), "mode", "websocket");
  }
  return plugin;
}

// Expects the name that _corePlugin gives, not the stored one. The two plugins keep separate lists
// because the HTTP upgrade options are flags for v2ray-plugin only; for other names no option is a
// flag.
bool _isPluginFlag(std::string_view plugin, std::string_view key) {
  static constexpr std::string_view kV2rayFlags[] = {
      "tls", "mux", "skip-cert-verify", "v2ray-http-upgrade", "v2ray-http-upgrade-fast-open"};
  static constexpr std::string_view kGostFlags[] = {"tls", "mux", "skip-cert-verify"};
  if (plugin == "v2ray-plugin")
    return oneOf(key, kV2rayFlags);
  if (plugin == "gost-plugin")
    return oneOf(key, kGostFlags);
  return false;
}

std::string _mappedProxyType(std::string_view type) {
  // An unknown word comes back trimmed and lowered, not refused. Refusing it is the job of the
  // credentials table.
  std::string mapped = lowerText(trimView(type));
  if (mapped == "shadowsocks")
    return "ss";
  if (mapped == "shadowsocksr")
    return "ssr";
  if (mapped == "hy2")
    return "hysteria2";
  return mapped;
}

bool _isIpv4Literal(std::string_view text) {
  in_addr address{};
  // The whole text must be the address: a NUL inside would end a C string early.
  return text.find('\0') == std::string_view::npos && text.size() < 16 &&
         inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool _isIpv6Literal(std::string_view text) {
  in6_addr address{};
  // The limit of 45 characters is the longest IPv6 text, the full form ending in a dotted IPv4
  // address.
  return text.find('\0') == std::string_view::npos && text.size() < 46 &&
         inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool _isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253)
    return false;
  std::string_view last;
  std::size_t start = 0;
  // The "<=" lets the loop run once more when the text ends in a dot: for "a.b." start reaches 4,
  // the size, the label is empty and the name is refused. For "a.b" start goes from 2 to 4, past
  // the size of 3, and the loop ends.
  while (start <= text.size()) {
    const auto dot = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    bool letterOrDigit = false;
    for (char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c);
      if (!alnum && c != '-' && c != '_')
        return false;
      letterOrDigit = letterOrDigit || alnum;
    }
    // Refuses labels made only of "_" and "-", such as "_", which the character test alone lets
    // through.
    if (!letterOrDigit)
      return false;
    last = label;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), isDigit);
}

// Meant to run after the credentials check, since some tests take a filled field for granted.
// Server and port are tested for every type, "direct" included; "trojan" and "direct" have no
// further tests.
std::optional<std::string> _variantProblem(const ManifestProtocolVariant& v) {
  const std::string type = _mappedProxyType(v.type);
  if (!_isHostName(v.server) && !_isIpv4Literal(v.server) && !_isIpv6Literal(v.server))
    return "its server " + _readableText(v.server) + " is neither a host name nor an IP address";
  if (v.port < 1 || v.port > 65535)
    return "its port " + std::to_string(v.port) + " is outside 1 to 65535";
  if (type == "vless" || type == "vmess")
    return vlessOrVmessProblem(v, type == "vmess");
  if (type == "ss")
    return shadowsocksProblem(v);
  if (type == "ssr") {
    // "none" is compared exactly, while the listed ciphers ignore case: "AES-128-CTR" passes but
    // "None" does not.
    if (v.cipher != "none" && !oneOf(lowerText(v.cipher), kShadowsocksRCiphers))
      return "its cipher " + _readableText(v.cipher) + " is not one the core knows";
    if (!oneOf(v.protocol, kShadowsocksRProtocols))
      return "its protocol " + _readableText(v.protocol) + " is not one the core knows";
    if (!oneOf(v.obfs, kShadowsocksRObfs))
      return "its obfs " + _readableText(v.obfs) + " is not one the core knows";
    return std::nullopt;
  }
  if (type == "wireguard")
    return wireguardProblem(v);
  if (type == "hysteria2")
    return hysteria2Problem(v);
  return std::nullopt;
}

bool _variantHasCredentials(const ManifestProtocolVariant& variant) {
  return variantPasses(variant, lowerText(trimView(variant.type)));
}

// Stops at the first variant without its credentials and throws, so one such node fails the whole
// list. Values such as port or cipher are not judged here; _checkedManifestNodes does that.
std::vector<ManifestNode> _validatedManifestNodes(const std::vector<ManifestNode>& nodes) {
  for (const auto& node : nodes) {
    for (const auto& variant : _nodeVariants(node)) {
      const std::string type = lowerText(trimView(variant.type));
      if (!variantPasses(variant, type))
        throw base::StateError(missingCredentials(node, type));
    }
  }
  return nodes;
}

CheckedNodes _checkedManifestNodes(const std::vector<ManifestNode>& nodes) {
  CheckedNodes checked;
  checked.nodes.reserve(nodes.size());
  for (const auto& node : nodes) {
    // Starts empty for each node and holds the reason of the variant last checked. The loop leaves
    // at the first problem, so a node with one bad variant is dropped whole, even if its others
    // are fine.
    std::optional<std::string> problem;
    // A node's own variants are checked where they are; only a node without any gets one made.
    const std::vector<ManifestProtocolVariant> made =
        node.protocols.empty() ? _nodeVariants(node) : std::vector<ManifestProtocolVariant>();
    // Both choices are const vectors that already exist, so the loop refers to one of them and
    // copies nothing.
    for (const auto& variant : node.protocols.empty() ? made : node.protocols) {
      const std::string type = lowerText(trimView(variant.type));
      // Credentials come first, so an unknown protocol or an empty key is reported as missing
      // credentials and its values are not examined.
      if (!variantPasses(variant, type))
        problem = "it is missing " + _readableText(type) + " credentials";
      else
        problem = _variantProblem(variant);
      if (problem)
        break;
    }
    if (problem) {
      checked.dropped.push_back(
          {node.name, "node " + _readableText(node.name) + " is left out: " + *problem});
    } else {
      checked.nodes.push_back(node);
    }
  }
  return checked;
}

namespace {

// Exact match (blanks trimmed) first, then the first equal ignoring case.
const std::string* findSelected(std::string_view wanted,
                                const std::vector<const std::string*>& names) {
  // Expects wanted to be trimmed already. Two full passes make an exact match win wherever it
  // stands: with "Tokyo" before "TOKYO", asking for "TOKYO" finds the second. The pointer returned
  // belongs to the caller's own list.
  for (const auto* name : names) {
    if (trimView(*name) == wanted)
      return name;
  }
  const std::string upper = upperText(wanted);
  for (const auto* name : names) {
    if (upperText(trimView(*name)) == upper)
      return name;
  }
  return nullptr;
}

std::string missingSelected(std::string_view wanted) {
  return "selected node " + _readableText(wanted) + " is missing from manifest";
}

} // namespace

std::string _canonicalSelectedNodeName(std::string_view selectedName,
                                       const std::vector<std::string>& nodeNames) {
  const std::string_view wanted = trimView(selectedName);
  if (wanted.empty())
    return {};
  std::vector<const std::string*> names;
  names.reserve(nodeNames.size());
  for (const auto& name : nodeNames)
    names.push_back(&name);
  // The name is returned as stored, including blanks around it, so that it still equals the
  // manifest's own text.
  if (const auto* found = findSelected(wanted, names))
    return *found;
  throw base::StateError(missingSelected(wanted));
}

std::string _canonicalSelectedNodeName(std::string_view selectedName, const CheckedNodes& nodes) {
  const std::string_view wanted = trimView(selectedName);
  if (wanted.empty())
    return {};
  std::vector<const std::string*> names;
  names.reserve(nodes.nodes.size());
  for (const auto& node : nodes.nodes)
    names.push_back(&node.name);
  // Both passes run over the kept nodes before a dropped one is considered, so a kept node that
  // differs only in case wins over a dropped one that matches exactly.
  if (const auto* found = findSelected(wanted, names))
    return *found;
  names.clear();
  for (const auto& node : nodes.dropped)
    names.push_back(&node.name);
  if (const auto* found = findSelected(wanted, names)) {
    // Compares addresses, not text, to get from the name back to its node, so dropped nodes that
    // share a name cannot be confused. The reason starts with "node", which makes the message read
    // "selected node ... is left out".
    for (const auto& node : nodes.dropped) {
      if (&node.name == found)
        throw base::StateError("selected " + node.reason);
    }
  }
  throw base::StateError(missingSelected(wanted));
}

} // namespace tovira::detail
