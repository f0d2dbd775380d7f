#include "runtime/rule_rendering.h"

#include <algorithm>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "runtime/checked_nodes.h"

namespace tovira::detail {

namespace {

constexpr std::string_view kFixedRules[] = {"  - PROCESS-NAME,tovira,DIRECT",
                                            "  - PROCESS-NAME,TOVIRACore,DIRECT",
                                            "  - PROCESS-NAME,TOVIRAService,DIRECT",
                                            "  - DOMAIN-SUFFIX,local,DIRECT",
                                            "  - DOMAIN-SUFFIX,localhost,DIRECT",
                                            "  - DOMAIN-SUFFIX,lan,DIRECT",
                                            "  - DOMAIN-SUFFIX,cn,DIRECT",
                                            "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
                                            "  - IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
                                            "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
                                            "  - IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
                                            "  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
                                            "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
                                            "  - IP-CIDR6,::1/128,DIRECT,no-resolve",
                                            "  - IP-CIDR6,fc00::/7,DIRECT,no-resolve",
                                            "  - IP-CIDR6,fe80::/10,DIRECT,no-resolve"};

// A process name goes into a rule line only when it cannot add a field or a second rule; it is
// quoted when it holds anything YAML might read as structure (a blank before "#", ": ").
std::optional<std::string> processRule(const ApplicationRoutingRule& rule) {
  const std::string name = base::trimText(rule.processName);
  if (!isValidLinuxProcessName(name))
    return std::nullopt;
  // A name taken from a file path need not be UTF-8; like a control character anywhere (C1,
  // line and paragraph separators included), it leaves the rule out rather than failing the
  // whole document.
  for (std::size_t i = 0; i < name.size();) {
    const long cp = base::nextCodePoint(name, i);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
        cp == '#')
      return std::nullopt;
  }
  const std::string line = "PROCESS-NAME," + name + "," + rule.action.apiValue();
  const bool plain = std::all_of(name.begin(), name.end(),
                                 [](char c) { return _isPlainTokenChar(c) && c != '/'; });
  return "  - " + (plain ? line : _yamlQuote(line));
}

} // namespace

bool isRuleSafeHost(std::string_view host) {
  return _isHostName(host);
}

void _renderRules(YamlDocument& doc, const std::vector<NodeProtocolPhysicalProxies>& nodes,
                  const AccountRoutingSnapshot& routing, ProxyMode mode) {
  doc.line("rules:");
  for (auto rule : kFixedRules)
    doc.line(rule);

  // Traffic to the nodes themselves never loops back into the proxy. Servers were checked to
  // be an address or a host name on their whole length when the nodes were.
  for (const auto& node : nodes) {
    for (const auto& proxy : node.proxies()) {
      const std::string server = base::asciiLower(proxy.variant.server);
      if (_isIpv4Literal(server)) {
        doc.line({"  - IP-CIDR,", server, "/32,DIRECT,no-resolve"});
      } else if (_isIpv6Literal(server)) {
        doc.line({"  - IP-CIDR6,", server, "/128,DIRECT,no-resolve"});
      } else if (_isHostName(server)) {
        doc.line({"  - DOMAIN,", server, ",DIRECT"});
      }
    }
  }

  for (const auto& rule : routing.applicationRules) {
    if (auto line = processRule(rule))
      doc.line(*line);
  }

  if (mode == ProxyMode::rule) {
    for (const auto& rule : routing.sortedRules()) {
      if (!isRuleSafeHost(rule.domain))
        continue;
      doc.line({"  - DOMAIN-SUFFIX,", rule.domain, ",", rule.action.apiValue()});
    }
    doc.line({"  - MATCH,", routing.defaultAction.apiValue()});
  } else {
    doc.line("  - MATCH,GLOBAL");
  }
}

} // namespace tovira::detail
