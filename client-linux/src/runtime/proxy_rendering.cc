/*
 * Turns manifest nodes into the proxy entries of the core's YAML and works out the names by which
 * those entries and their scene groups are selected. A node's variants are first named as physical
 * proxies; lookups by protocol on that list then decide which scenes, groups and fallback names
 * the node has. Rendering walks the same list and writes into one shared YamlDocument. Nesting is
 * spelled out as leading blanks in the literals, so the order of the line calls is the structure
 * of the output.
 */
#include "runtime/proxy_rendering.h"

#include <algorithm>

#include "base/errors.h"
#include "base/text.h"
#include "runtime/yaml_emission.h"

namespace tovira::detail {

namespace {

using base::lowerText;
using base::trimView;
using base::upperText;

const char* flag(bool value) {
  return value ? "true" : "false";
}

} // namespace

// The first match in list order wins. The pointer refers into proxies_, so it must not outlive
// this object; null means the node has no proxy of that protocol.
const PhysicalManifestProxy*
NodeProtocolPhysicalProxies::_byProtocol(PhysicalProxyProtocol protocol) const {
  for (const auto& proxy : proxies_) {
    if (proxy.variant.physicalProtocol() == protocol)
      return &proxy;
  }
  return nullptr;
}

// Prefers VLESS Reality, then Hysteria2, then whatever proxy comes first. Null is returned for an
// empty list alone.
const PhysicalManifestProxy* NodeProtocolPhysicalProxies::primary() const {
  if (auto* proxy = vlessReality())
    return proxy;
  if (auto* proxy = hysteria2())
    return proxy;
  return proxies_.empty() ? nullptr : &proxies_.front();
}

// A protocol the node lacks leaves its field at the default, and _protocolScenePlans drops the
// plans that end up with an empty member name.
ProtocolScenePhysicalProxies NodeProtocolPhysicalProxies::sceneProxies() const {
  ProtocolScenePhysicalProxies names;
  if (auto* proxy = vlessReality())
    names.vlessReality = proxy->name;
  if (auto* proxy = hysteria2())
    names.hysteria2 = proxy->name;
  return names;
}

std::vector<PhysicalManifestProxy> _protocolPhysicalProxies(const ManifestNode& node) {
  // The node's own variants are read where they are; only a node without any gets one made.
  const std::vector<ManifestProtocolVariant> made =
      node.protocols.empty() ? _nodeVariants(node) : std::vector<ManifestProtocolVariant>();
  // Both arms are const lvalues of one type, so the reference binds without copying the variants;
  // `made` therefore has to live as long as the loop.
  const std::vector<ManifestProtocolVariant>& variants =
      node.protocols.empty() ? made : node.protocols;
  std::vector<PhysicalManifestProxy> proxies;
  proxies.reserve(variants.size());
  bool haveVless = false, haveHysteria2 = false;
  for (const auto& variant : variants) {
    const auto protocol = variant.physicalProtocol();
    if (protocol == PhysicalProxyProtocol::vlessReality) {
      // A second variant of the same scene protocol would get the same proxy name, so the first
      // one is kept. A node "Tokyo" with two Reality variants, a Hysteria2 and a trojan yields
      // "Tokyo · VLESS", "Tokyo · Hysteria2" and "Tokyo · TROJAN".
      if (haveVless)
        continue;
      haveVless = true;
      proxies.push_back({node.name + " · VLESS", variant});
    } else if (protocol == PhysicalProxyProtocol::hysteria2) {
      if (haveHysteria2)
        continue;
      haveHysteria2 = true;
      proxies.push_back({node.name + " · Hysteria2", variant});
    } else if (variants.size() == 1) {
      proxies.push_back({node.name, variant});
    } else {
      proxies.push_back({node.name + " · " + upperText(variant.type), variant});
    }
  }
  return proxies;
}

// Automatic narrows to what the node offers: both protocols keep it automatic, VLESS alone gives
// dedicated, Hysteria2 alone gives game. An explicit request is never swapped for another scene;
// without its protocol it throws. A node with neither protocol gets the request back unchanged.
ProtocolScene _effectiveProtocolScene(const NodeProtocolPhysicalProxies& node,
                                      ProtocolScene requested) {
  const bool vless = node.vlessReality() != nullptr;
  const bool hysteria2 = node.hysteria2() != nullptr;
  if (!vless && !hysteria2)
    return requested;
  switch (requested) {
  case ProtocolScene::automatic:
    if (vless && hysteria2)
      return ProtocolScene::automatic;
    return vless ? ProtocolScene::dedicated : ProtocolScene::game;
  case ProtocolScene::dedicated:
    if (vless)
      return requested;
    break;
  case ProtocolScene::game:
    if (hysteria2)
      return requested;
    break;
  }
  throw base::StateError("TOVIRAService node " + _readableText(node.node().name) +
                         " does not support " + std::string(name(requested)));
}

// Asks the same policy that builds the plans, so both agree on the group name; the proxy names
// stay blank because nothing but the group name is read from the result.
std::string _protocolSceneGroupName(std::string_view nodeName, ProtocolScene scene) {
  return ProtocolScenePolicy::plan(nodeName, ProtocolScenePhysicalProxies{}, scene).groupName();
}

std::vector<ProtocolScenePlan> _protocolScenePlans(const NodeProtocolPhysicalProxies& node) {
  std::vector<ProtocolScenePlan> plans;
  const auto proxies = node.sceneProxies();
  for (auto scene : {ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game}) {
    auto plan = ProtocolScenePolicy::plan(node.node().name, proxies, scene);
    // This refers into the plan, so the check below has to finish before the plan is moved into
    // the list.
    const auto& members = plan.members();
    if (std::all_of(members.begin(), members.end(), [](const auto& m) { return !m.empty(); })) {
      plans.push_back(std::move(plan));
    }
  }
  return plans;
}

// The scene matters only for a node with a scene protocol, and it is used as given: it is not
// narrowed by _effectiveProtocolScene here.
std::string _selectionName(const NodeProtocolPhysicalProxies& node, ProtocolScene scene) {
  if (node.hasProtocolScene())
    return _protocolSceneGroupName(node.node().name, scene);
  if (auto* proxy = node.primary())
    return proxy->name;
  return node.node().name;
}

void _renderTransportOptions(YamlDocument& doc, const ManifestProtocolVariant& variant) {
  // Normalised for the comparison alone; the "network" line itself is written by the caller from
  // the variant's own value.
  const std::string network = lowerText(trimView(variant.network));
  if (network == "ws" || network == "websocket") {
    doc.line("    ws-opts:");
    const std::string& path = variant.transportPath;
    doc.line({"      path: ", _yamlQuote(path.empty() ? "/" : path)});
    // "headers" is written together with its Host entry, since a key with nothing below it would
    // read as null.
    if (!variant.transportHost.empty()) {
      doc.line("      headers:");
      doc.line({"        Host: ", _yamlQuote(variant.transportHost)});
    }
  } else if (network == "grpc" && !variant.grpcServiceName.empty()) {
    doc.line("    grpc-opts:");
    doc.line({"      grpc-service-name: ", _yamlQuote(variant.grpcServiceName)});
  }
  // ALPN and the certificate switch do not depend on the network, so they are written for plain
  // TCP as well.
  if (!variant.alpn.empty()) {
    doc.line("    alpn:");
    for (const auto& entry : variant.alpn)
      doc.line({"      - ", _yamlQuote(entry)});
  }
  if (variant.skipCertVerify)
    doc.line("    skip-cert-verify: true");
}

void _renderProtocolVariant(YamlDocument& doc, std::string_view proxyName,
                            const ManifestProtocolVariant& v) {
  // The branches below test the mapped type, not the variant's own spelling. A type that matches
  // none of them ends up with the four common lines.
  const std::string type = _mappedProxyType(v.type);
  doc.line({"  - name: ", _yamlQuote(proxyName)});
  doc.line({"    type: ", _yamlToken(type)});
  doc.line({"    server: ", _yamlQuote(v.server)});
  doc.line({"    port: ", std::to_string(v.port)});
  // An empty optional value leaves its key out altogether, so the core applies its own default
  // instead of an empty string.
  const auto quotedIfSet = [&](std::string_view key, const std::string& value) {
    if (!value.empty())
      doc.line({"    ", key, ": ", _yamlQuote(value)});
  };
  const auto tokenIfSet = [&](std::string_view key, const std::string& value) {
    if (!value.empty())
      doc.line({"    ", key, ": ", _yamlToken(value)});
  };

  if (type == "vless" || type == "vmess") {
    doc.line({"    uuid: ", _yamlQuote(v.uuid)});
    doc.line({"    udp: ", flag(v.udp)});
    doc.line({"    tls: ", flag(v.tls)});
    if (type == "vmess") {
      doc.line({"    alterId: ", std::to_string(v.alterId)});
      doc.line({"    cipher: ", _yamlQuote(v.cipher)});
    }
    tokenIfSet("security", v.security);
    quotedIfSet("flow", v.flow);
    quotedIfSet("servername", v.serverName);
    tokenIfSet("network", v.network);
    // The public key switches Reality on: without it the short id, spider-x and client fingerprint
    // are left out too.
    if (!v.realityPublicKey.empty()) {
      doc.line("    reality-opts:");
      doc.line({"      public-key: ", _yamlQuote(v.realityPublicKey)});
      if (!v.realityShortId.empty()) {
        doc.line({"      short-id: ", _yamlQuote(v.realityShortId)});
      }
      if (!v.realitySpiderX.empty()) {
        doc.line({"      spider-x: ", _yamlQuote(v.realitySpiderX)});
      }
      // The helper indents by four blanks, which makes this a sibling of "reality-opts" and not
      // one of its children.
      tokenIfSet("client-fingerprint", v.clientFingerprint);
    }
    _renderTransportOptions(doc, v);
  } else if (type == "trojan") {
    doc.line({"    password: ", _yamlQuote(v.password)});
    doc.line({"    udp: ", flag(v.udp)});
    // Written as true whatever the variant's tls field holds.
    doc.line("    tls: true");
    quotedIfSet("sni", v.serverName);
    tokenIfSet("network", v.network);
    _renderTransportOptions(doc, v);
  } else if (type == "hysteria2") {
    doc.line({"    password: ", _yamlQuote(v.password)});
    // Without a server name the server address doubles as the SNI. This branch writes its own ALPN
    // and certificate lines and does not call _renderTransportOptions, so the variant's alpn list
    // has no effect here.
    doc.line({"    sni: ", _yamlQuote(v.serverName.empty() ? v.server : v.serverName)});
    doc.line("    alpn:");
    doc.line("      - h3");
    doc.line({"    skip-cert-verify: ", flag(v.skipCertVerify)});
    doc.line("    udp: true");
    quotedIfSet("username", v.username);
    quotedIfSet("fingerprint", v.certificateSHA256);
    // Hysteria2 keeps its obfuscation in the fields ShadowsocksR uses for its own.
    quotedIfSet("obfs", v.obfs);
    quotedIfSet("obfs-password", v.obfsParam);
  } else if (type == "ss") {
    doc.line({"    cipher: ", _yamlQuote(v.cipher)});
    doc.line({"    password: ", _yamlQuote(v.password)});
    doc.line({"    udp: ", flag(v.udp)});
    if (!v.plugin.empty()) {
      const CorePlugin plugin = _corePlugin(v);
      doc.line({"    plugin: ", _yamlQuote(plugin.name)});
      if (!plugin.options.empty()) {
        doc.line("    plugin-opts:");
        for (const auto& [key, value] : plugin.options) {
          doc.line({"      ", _yamlToken(key), ": ",
                    // A flag is "true" or "false" (the node check saw to it), written bare.
                    _isPluginFlag(plugin.name, key)
                        ? std::string(value == "true" ? "true" : "false")
                        : _yamlQuote(value)});
        }
      }
    }
  } else if (type == "ssr") {
    // These four are written even when empty, as quoted strings; the two parameters below are left
    // out instead.
    doc.line({"    cipher: ", _yamlQuote(v.cipher)});
    doc.line({"    password: ", _yamlQuote(v.password)});
    doc.line({"    protocol: ", _yamlQuote(v.protocol)});
    doc.line({"    obfs: ", _yamlQuote(v.obfs)});
    doc.line({"    udp: ", flag(v.udp)});
    quotedIfSet("protocol-param", v.protocolParam);
    quotedIfSet("obfs-param", v.obfsParam);
  } else if (type == "wireguard") {
    doc.line({"    private-key: ", _yamlQuote(v.privateKey)});
    doc.line({"    public-key: ", _yamlQuote(v.publicKey)});
    doc.line("    udp: true");
    quotedIfSet("pre-shared-key", v.preSharedKey);
    const auto& addresses = v.addresses;
    auto ipv4 = std::find_if(addresses.begin(), addresses.end(),
                             [](const std::string& a) { return a.find(':') == std::string::npos; });
    auto ipv6 = std::find_if(addresses.begin(), addresses.end(),
                             [](const std::string& a) { return a.find(':') != std::string::npos; });
    if (ipv4 != addresses.end())
      doc.line({"    ip: ", _yamlQuote(*ipv4)});
    if (ipv6 != addresses.end())
      doc.line({"    ipv6: ", _yamlQuote(*ipv6)});
    if (v.mtu > 0)
      doc.line({"    mtu: ", std::to_string(v.mtu)});
    if (!v.reserved.empty()) {
      // Built as a one-line list: the values 1, 2, 3 give "reserved: [1, 2, 3]".
      std::string reserved = "    reserved: [";
      for (std::size_t i = 0; i < v.reserved.size(); ++i) {
        if (i)
          reserved += ", ";
        reserved += std::to_string(v.reserved[i]);
      }
      doc.line({reserved, "]"});
    }
    if (!v.dns.empty()) {
      doc.line("    dns:");
      for (const auto& server : v.dns)
        doc.line({"      - ", _yamlQuote(server)});
    }
    doc.line("    remote-dns-resolve: true");
  }
}

void _renderProxies(YamlDocument& doc, const std::vector<NodeProtocolPhysicalProxies>& nodes) {
  doc.line("proxies:");
  std::size_t count = 0;
  for (const auto& node : nodes) {
    for (const auto& proxy : node.proxies()) {
      _renderProtocolVariant(doc, proxy.name, proxy.variant);
      ++count;
    }
  }
  // Proxies are counted, not nodes, because a node may contribute none. The explicit empty list
  // keeps "proxies" a sequence; the bare key would read as null.
  if (count == 0)
    doc.line("  []");
}

} // namespace tovira::detail
