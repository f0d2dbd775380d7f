#include "runtime/service_config_writer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "base/codec.h"
#include "base/errors.h"
#include "models/json_readers.h"
#include "runtime/proxy_rendering.h"
#include "stores/lan_sharing_credentials.h"

namespace tovira {

namespace detail {

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or -1 when the
// bytes are not well-formed UTF-8.
long decodeUtf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length = 0;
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
  if (i + length > text.size())
    return -1;
  for (int k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80)
      return -1;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return -1;
  i += length;
  return cp;
}

bool isPlainTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '/' || c == '+';
}

// Texts YAML 1.1 or 1.2 would read as something other than a string.
bool isYamlKeyword(std::string_view text) {
  static constexpr std::string_view keywords[] = {"true", "false", "yes", "no", "on",
                                                  "off",  "null",  "y",   "n",  "~"};
  const std::string lower = lowerText(text);
  return std::find(std::begin(keywords), std::end(keywords), lower) != std::end(keywords);
}

} // namespace

std::string _yamlQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const long cp = decodeUtf8(text, i);
    if (cp < 0)
      throw base::StateError("configuration text is not valid UTF-8");
    char escape[16];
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
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(cp));
      out += escape;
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
  if (startsWithLetter && std::all_of(text.begin(), text.end(), isPlainTokenChar) &&
      !isYamlKeyword(text)) {
    return std::string(text);
  }
  return _yamlQuote(text);
}

std::string _yamlUrl(std::string_view url) {
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
    return isPlainTokenChar(c) || c == ':' || c == '?' || c == '&' || c == '=' || c == '%' ||
           c == '~';
  });
  // A colon that ends the text would make YAML read a mapping key.
  return web && plain && !url.ends_with(':') ? std::string(url) : _yamlQuote(url);
}

bool isRuleSafeHost(std::string_view host) {
  if (host.empty() || host.size() > 253)
    return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

namespace {

struct VariantRequirement {
  std::vector<std::string_view> types;
  bool (*satisfied)(const ManifestProtocolVariant&);
};

bool filled(std::string_view text) {
  return !trimView(text).empty();
}

// Which fields each protocol cannot do without; any type outside this table is refused.
const std::vector<VariantRequirement>& variantRequirements() {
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
         return filled(v.privateKey) && filled(v.publicKey) &&
                std::any_of(v.addresses.begin(), v.addresses.end(),
                            [](const std::string& a) { return filled(a); });
       }},
      {{"direct"}, [](const ManifestProtocolVariant&) { return true; }},
  };
  return table;
}

bool variantPasses(const ManifestProtocolVariant& variant, const std::string& type) {
  for (const auto& requirement : variantRequirements()) {
    if (std::find(requirement.types.begin(), requirement.types.end(), type) !=
        requirement.types.end()) {
      return requirement.satisfied(variant);
    }
  }
  return false;
}

} // namespace

std::vector<ManifestNode> _validatedManifestNodes(const std::vector<ManifestNode>& nodes) {
  for (const auto& node : nodes) {
    for (const auto& variant : _nodeVariants(node)) {
      const std::string type = lowerText(trimView(variant.type));
      if (!variantPasses(variant, type)) {
        throw base::StateError("TOVIRAService node " + node.name + " is missing " + type +
                               " credentials");
      }
    }
  }
  return nodes;
}

std::string _canonicalSelectedNodeName(std::string_view selectedName,
                                       const std::vector<std::string>& nodeNames) {
  const std::string wanted = upperText(trimView(selectedName));
  if (wanted.empty())
    return {};
  for (const auto& name : nodeNames) {
    if (upperText(trimView(name)) == wanted)
      return name;
  }
  throw base::StateError("selected node " + trimText(selectedName) + " is missing from manifest");
}

namespace {

// The public resolvers the core's own DNS asks.
constexpr std::string_view kNameservers[] = {"1.1.1.1", "8.8.8.8"};

const char* flag(bool value) {
  return value ? "true" : "false";
}

bool isIpv4Literal(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6Literal(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A process name goes into a rule line only when it cannot add a field or a second rule; it is
// quoted when it holds anything YAML might read as structure (a blank before "#", ": ").
std::optional<std::string> processRule(const ApplicationRoutingRule& rule) {
  const std::string name = trimText(rule.processName);
  if (!isValidLinuxProcessName(name))
    return std::nullopt;
  // A name taken from a file path need not be UTF-8; like a control character anywhere (C1,
  // line and paragraph separators included), it leaves the rule out rather than failing the
  // whole document.
  for (std::size_t i = 0; i < name.size();) {
    const long cp = decodeUtf8(name, i);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
        cp == '#')
      return std::nullopt;
  }
  const std::string line = "PROCESS-NAME," + name + "," + rule.action.apiValue();
  const bool plain =
      std::all_of(name.begin(), name.end(), [](char c) { return isPlainTokenChar(c) && c != '/'; });
  return "  - " + (plain ? line : _yamlQuote(line));
}

void appendLines(std::vector<std::string>& lines, std::initializer_list<std::string_view> more) {
  for (auto line : more)
    lines.emplace_back(line);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& line : lines)
    size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return text;
}

} // namespace

} // namespace detail

const std::string& runtimeControllerSecret() {
  static const std::string secret = base::randomHex(32);
  return secret;
}

std::string renderTOVIRAServiceConfig(std::string_view controllerAddress, bool allowLan,
                                      std::string_view lanPassword, const ClientManifest& manifest,
                                      int mixedPort, ProxyMode mode,
                                      const AccountRoutingSnapshot& routing, ProtocolScene scene,
                                      std::string_view selectedNodeName, bool tunEnabled) {
  return renderTOVIRAServiceConfig(controllerAddress, allowLan, lanPassword, manifest, mixedPort,
                                   mode, routing, scene, selectedNodeName, tunEnabled,
                                   runtimeControllerSecret());
}

std::string renderTOVIRAServiceConfig(std::string_view controllerAddress, bool allowLan,
                                      std::string_view lanPassword, const ClientManifest& manifest,
                                      int mixedPort, ProxyMode mode,
                                      const AccountRoutingSnapshot& routing, ProtocolScene scene,
                                      std::string_view selectedNodeName, bool tunEnabled,
                                      std::string_view controllerSecret) {
  using namespace detail;
  const auto& applicationRules = routing.applicationRules;
  const bool hasApplicationRules = !applicationRules.empty();

  // 1. The core's mode word: application rules need rule matching even in global mode.
  std::string coreMode(ProxyModeLabel::coreMode(mode));
  if (mode == ProxyMode::global && hasApplicationRules)
    coreMode = "rule";

  // 2-3. Every node must carry what its protocol needs; then its proxies, node after node.
  const std::vector<ManifestNode> nodes = _validatedManifestNodes(manifest.nodes);
  std::vector<_NodeProtocolPhysicalProxies> nodeProxies;
  nodeProxies.reserve(nodes.size());
  std::vector<std::string> nodeNames;
  nodeNames.reserve(nodes.size());
  for (const auto& node : nodes) {
    nodeProxies.emplace_back(node, _protocolPhysicalProxies(node));
    nodeNames.push_back(node.name);
  }

  // 4. The selected node in the manifest's own spelling, and the scene it can serve.
  const std::string canonical = _canonicalSelectedNodeName(selectedNodeName, nodeNames);
  const _NodeProtocolPhysicalProxies* selected = nullptr;
  if (!canonical.empty()) {
    for (const auto& node : nodeProxies) {
      if (node.node().name == canonical) {
        selected = &node;
        break;
      }
    }
  }
  ProtocolScene effectiveScene = scene;
  if (selected)
    effectiveScene = _effectiveProtocolScene(*selected, scene);

  std::vector<std::string> lines;
  lines.reserve(96 + nodes.size() * 24);
  lines.push_back("mixed-port: " + std::to_string(mixedPort));
  lines.push_back(std::string("allow-lan: ") + flag(allowLan));
  if (allowLan) {
    for (auto& line : LanSharingCredentials::configLines(true, std::string(lanPassword))) {
      lines.push_back(std::move(line));
    }
  }
  lines.push_back("mode: " + coreMode);
  if (hasApplicationRules)
    lines.emplace_back("find-process-mode: strict");
  lines.emplace_back("log-level: info");
  lines.push_back("external-controller: " + std::string(controllerAddress));
  lines.push_back("secret: " + std::string(controllerSecret));
  lines.emplace_back("tun:");
  lines.push_back(std::string("  enable: ") + flag(tunEnabled || mode == ProxyMode::tunnel));
  appendLines(lines, {"  device: TOVIRA", "  stack: system", "  auto-route: true",
                      "  auto-detect-interface: true", "  dns-hijack:", "    - any:53",
                      "    - tcp://any:53", "dns:"});
  lines.push_back(std::string("  enable: ") + flag(manifest.dnsEnabled));
  lines.push_back(std::string("  ipv6: ") + flag(manifest.preferIpv6));
  lines.emplace_back("  enhanced-mode: fake-ip");
  lines.emplace_back("  nameserver:");
  for (auto server : kNameservers)
    lines.push_back("    - " + std::string(server));
  appendLines(lines, {"sniffer:", "  enable: true", "  force-dns-mapping: true",
                      "  parse-pure-ip: true", "  sniff:", "    HTTP:",
                      "      ports: [80, 8080-8880]", "      override-destination: true",
                      "    TLS:", "      ports: [443, 8443]", "      override-destination: true",
                      "    QUIC:", "      ports: [443, 8443]", "      override-destination: true"});

  lines.emplace_back("proxies:");
  std::size_t proxyCount = 0;
  for (const auto& node : nodeProxies) {
    for (const auto& proxy : node.proxies()) {
      _renderProtocolVariant(lines, proxy.name, proxy.variant);
      ++proxyCount;
    }
  }
  if (proxyCount == 0)
    lines.emplace_back("  []");

  _renderProxyGroups(lines, ProxyGroupsInput{nodeProxies, manifest.proxyGroups, selected,
                                             effectiveScene, canonical, mode});

  lines.emplace_back("rules:");
  appendLines(
      lines,
      {"  - PROCESS-NAME,tovira,DIRECT", "  - PROCESS-NAME,TOVIRACore,DIRECT",
       "  - PROCESS-NAME,TOVIRAService,DIRECT", "  - DOMAIN-SUFFIX,local,DIRECT",
       "  - DOMAIN-SUFFIX,localhost,DIRECT", "  - DOMAIN-SUFFIX,lan,DIRECT",
       "  - DOMAIN-SUFFIX,cn,DIRECT", "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
       "  - IP-CIDR,100.64.0.0/10,DIRECT,no-resolve", "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
       "  - IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
       "  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
       "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", "  - IP-CIDR6,::1/128,DIRECT,no-resolve",
       "  - IP-CIDR6,fc00::/7,DIRECT,no-resolve", "  - IP-CIDR6,fe80::/10,DIRECT,no-resolve"});

  // Traffic to the nodes themselves never loops back into the proxy. A server that is neither
  // an address nor a plain host name cannot be written as a rule safely and is left out.
  for (const auto& node : nodeProxies) {
    for (const auto& proxy : node.proxies()) {
      const std::string server = lowerText(trimView(proxy.variant.server));
      if (server.empty())
        continue;
      if (isIpv4Literal(server)) {
        lines.push_back("  - IP-CIDR," + server + "/32,DIRECT,no-resolve");
      } else if (isIpv6Literal(server)) {
        lines.push_back("  - IP-CIDR6," + server + "/128,DIRECT,no-resolve");
      } else if (isRuleSafeHost(server)) {
        lines.push_back("  - DOMAIN," + server + ",DIRECT");
      }
    }
  }

  for (const auto& rule : applicationRules) {
    if (auto line = processRule(rule))
      lines.push_back(std::move(*line));
  }

  if (mode == ProxyMode::rule) {
    for (const auto& rule : routing.sortedRules()) {
      if (!isRuleSafeHost(rule.domain))
        continue;
      lines.push_back("  - DOMAIN-SUFFIX," + rule.domain + "," + rule.action.apiValue());
    }
    lines.push_back("  - MATCH," + routing.defaultAction.apiValue());
  } else {
    lines.emplace_back("  - MATCH,GLOBAL");
  }
  return joinLines(lines);
}

} // namespace tovira
