#include "runtime/proxy_rendering.h"

#include <algorithm>
#include <unordered_set>

#include "base/errors.h"
#include "models/json_readers.h"
#include "models/utf16.h"
#include "runtime/service_config_writer.h"

namespace tovira::detail {

namespace {

const char* flag(bool value) {
  return value ? "true" : "false";
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string upperTrim(std::string_view text) {
  return upperText(trimView(text));
}

} // namespace

const _PhysicalManifestProxy*
_NodeProtocolPhysicalProxies::_byProtocol(PhysicalProxyProtocol protocol) const {
  for (const auto& proxy : proxies_) {
    if (proxy.variant.physicalProtocol() == protocol)
      return &proxy;
  }
  return nullptr;
}

const _PhysicalManifestProxy* _NodeProtocolPhysicalProxies::primary() const {
  if (auto* proxy = vlessReality())
    return proxy;
  if (auto* proxy = hysteria2())
    return proxy;
  return proxies_.empty() ? nullptr : &proxies_.front();
}

ProtocolScenePhysicalProxies _NodeProtocolPhysicalProxies::sceneProxies() const {
  ProtocolScenePhysicalProxies names;
  if (auto* proxy = vlessReality())
    names.vlessReality = proxy->name;
  if (auto* proxy = hysteria2())
    names.hysteria2 = proxy->name;
  return names;
}

ManifestProtocolVariant _legacyProtocolVariant(const ManifestNode& node) {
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
  if (!node.protocols.empty())
    return node.protocols;
  return {_legacyProtocolVariant(node)};
}

std::vector<_PhysicalManifestProxy> _protocolPhysicalProxies(const ManifestNode& node) {
  const auto variants = _nodeVariants(node);
  std::vector<_PhysicalManifestProxy> proxies;
  bool haveVless = false, haveHysteria2 = false;
  for (const auto& variant : variants) {
    const auto protocol = variant.physicalProtocol();
    if (protocol == PhysicalProxyProtocol::vlessReality) {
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

ProtocolScene _effectiveProtocolScene(const _NodeProtocolPhysicalProxies& node,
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
  throw base::StateError("TOVIRAService node " + node.node().name + " does not support " +
                         std::string(name(requested)));
}

std::string _protocolSceneGroupName(std::string_view nodeName, ProtocolScene scene) {
  return ProtocolScenePolicy::plan(nodeName, ProtocolScenePhysicalProxies{}, scene).groupName();
}

std::vector<ProtocolScenePlan> _protocolScenePlans(const _NodeProtocolPhysicalProxies& node) {
  std::vector<ProtocolScenePlan> plans;
  const auto proxies = node.sceneProxies();
  for (auto scene : {ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game}) {
    auto plan = ProtocolScenePolicy::plan(node.node().name, proxies, scene);
    const auto& members = plan.members();
    if (std::all_of(members.begin(), members.end(), [](const auto& m) { return !m.empty(); })) {
      plans.push_back(std::move(plan));
    }
  }
  return plans;
}

std::string _selectionName(const _NodeProtocolPhysicalProxies& node, ProtocolScene scene) {
  if (node.hasProtocolScene())
    return _protocolSceneGroupName(node.node().name, scene);
  if (auto* proxy = node.primary())
    return proxy->name;
  return node.node().name;
}

std::string _mappedProxyType(std::string_view type) {
  std::string mapped = lowerText(trimView(type));
  if (mapped == "shadowsocks")
    return "ss";
  if (mapped == "shadowsocksr")
    return "ssr";
  if (mapped == "hy2")
    return "hysteria2";
  return mapped;
}

void _renderTransportOptions(std::vector<std::string>& lines,
                             const ManifestProtocolVariant& variant) {
  const std::string network = lowerText(trimView(variant.network));
  if (network == "ws" || network == "websocket") {
    lines.emplace_back("    ws-opts:");
    const std::string& path = variant.transportPath;
    lines.push_back("      path: " + _yamlQuote(path.empty() ? "/" : path));
    if (!variant.transportHost.empty()) {
      lines.emplace_back("      headers:");
      lines.push_back("        Host: " + _yamlQuote(variant.transportHost));
    }
  } else if (network == "grpc" && !variant.grpcServiceName.empty()) {
    lines.emplace_back("    grpc-opts:");
    lines.push_back("      grpc-service-name: " + _yamlQuote(variant.grpcServiceName));
  }
  if (!variant.alpn.empty()) {
    lines.emplace_back("    alpn:");
    for (const auto& entry : variant.alpn)
      lines.push_back("      - " + _yamlQuote(entry));
  }
  if (variant.skipCertVerify)
    lines.emplace_back("    skip-cert-verify: true");
}

void _renderProtocolVariant(std::vector<std::string>& lines, std::string_view proxyName,
                            const ManifestProtocolVariant& v) {
  const std::string type = _mappedProxyType(v.type);
  lines.push_back("  - name: " + _yamlQuote(proxyName));
  lines.push_back("    type: " + _yamlToken(type));
  lines.push_back("    server: " + _yamlQuote(v.server));
  lines.push_back("    port: " + std::to_string(v.port));
  const auto quotedIfSet = [&](std::string_view key, const std::string& value) {
    if (!value.empty())
      lines.push_back("    " + std::string(key) + ": " + _yamlQuote(value));
  };
  const auto tokenIfSet = [&](std::string_view key, const std::string& value) {
    if (!value.empty())
      lines.push_back("    " + std::string(key) + ": " + _yamlToken(value));
  };

  if (type == "vless" || type == "vmess") {
    lines.push_back("    uuid: " + _yamlQuote(v.uuid));
    lines.push_back(std::string("    udp: ") + flag(v.udp));
    lines.push_back(std::string("    tls: ") + flag(v.tls));
    if (type == "vmess") {
      lines.push_back("    alterId: " + std::to_string(v.alterId));
      lines.push_back("    cipher: " + _yamlQuote(v.cipher));
    }
    tokenIfSet("security", v.security);
    quotedIfSet("flow", v.flow);
    quotedIfSet("servername", v.serverName);
    tokenIfSet("network", v.network);
    if (!v.realityPublicKey.empty()) {
      lines.emplace_back("    reality-opts:");
      lines.push_back("      public-key: " + _yamlQuote(v.realityPublicKey));
      if (!v.realityShortId.empty()) {
        lines.push_back("      short-id: " + _yamlQuote(v.realityShortId));
      }
      if (!v.realitySpiderX.empty()) {
        lines.push_back("      spider-x: " + _yamlQuote(v.realitySpiderX));
      }
      tokenIfSet("client-fingerprint", v.clientFingerprint);
    }
    _renderTransportOptions(lines, v);
  } else if (type == "trojan") {
    lines.push_back("    password: " + _yamlQuote(v.password));
    lines.push_back(std::string("    udp: ") + flag(v.udp));
    lines.emplace_back("    tls: true");
    quotedIfSet("sni", v.serverName);
    tokenIfSet("network", v.network);
    _renderTransportOptions(lines, v);
  } else if (type == "hysteria2") {
    lines.push_back("    password: " + _yamlQuote(v.password));
    lines.push_back("    sni: " + _yamlQuote(v.serverName.empty() ? v.server : v.serverName));
    lines.emplace_back("    alpn:");
    lines.emplace_back("      - h3");
    lines.push_back(std::string("    skip-cert-verify: ") + flag(v.skipCertVerify));
    lines.emplace_back("    udp: true");
    quotedIfSet("username", v.username);
    quotedIfSet("fingerprint", v.certificateSHA256);
  } else if (type == "ss") {
    lines.push_back("    cipher: " + _yamlQuote(v.cipher));
    lines.push_back("    password: " + _yamlQuote(v.password));
    lines.push_back(std::string("    udp: ") + flag(v.udp));
    if (!v.plugin.empty()) {
      lines.push_back("    plugin: " + _yamlQuote(v.plugin));
      const auto options = v.pluginOptions;
      if (!options.empty()) {
        lines.emplace_back("    plugin-opts:");
        for (const auto& [key, value] : options) {
          lines.push_back("      " + _yamlToken(key) + ": " + _yamlQuote(value));
        }
      }
    }
  } else if (type == "ssr") {
    lines.push_back("    cipher: " + _yamlQuote(v.cipher));
    lines.push_back("    password: " + _yamlQuote(v.password));
    lines.push_back("    protocol: " + _yamlQuote(v.protocol));
    lines.push_back("    obfs: " + _yamlQuote(v.obfs));
    lines.push_back(std::string("    udp: ") + flag(v.udp));
    quotedIfSet("protocol-param", v.protocolParam);
    quotedIfSet("obfs-param", v.obfsParam);
  } else if (type == "wireguard") {
    lines.push_back("    private-key: " + _yamlQuote(v.privateKey));
    lines.push_back("    public-key: " + _yamlQuote(v.publicKey));
    lines.emplace_back("    udp: true");
    quotedIfSet("pre-shared-key", v.preSharedKey);
    const auto& addresses = v.addresses;
    auto ipv4 = std::find_if(addresses.begin(), addresses.end(),
                             [](const std::string& a) { return a.find(':') == std::string::npos; });
    auto ipv6 = std::find_if(addresses.begin(), addresses.end(),
                             [](const std::string& a) { return a.find(':') != std::string::npos; });
    if (ipv4 != addresses.end())
      lines.push_back("    ip: " + _yamlQuote(*ipv4));
    if (ipv6 != addresses.end())
      lines.push_back("    ipv6: " + _yamlQuote(*ipv6));
    if (v.mtu > 0)
      lines.push_back("    mtu: " + std::to_string(v.mtu));
    if (!v.reserved.empty()) {
      std::string reserved = "    reserved: [";
      for (std::size_t i = 0; i < v.reserved.size(); ++i) {
        if (i)
          reserved += ", ";
        reserved += std::to_string(v.reserved[i]);
      }
      lines.push_back(reserved + "]");
    }
    if (!v.dns.empty()) {
      lines.emplace_back("    dns:");
      for (const auto& server : v.dns)
        lines.push_back("      - " + _yamlQuote(server));
    }
    lines.emplace_back("    remote-dns-resolve: true");
  }
}

void _renderProtocolSceneGroup(std::vector<std::string>& lines, const ProtocolScenePlan& plan,
                               bool isSelectedAutomaticGroup) {
  lines.push_back("  - name: " + _yamlQuote(plan.groupName()));
  lines.push_back("    type: " + std::string(name(plan.groupType())));
  if (plan.groupType() == ProtocolSceneGroupType::fallback) {
    lines.push_back("    url: " + std::string(kProxyGroupProbeUrl));
    lines.emplace_back("    interval: 15");
    lines.push_back(std::string("    lazy: ") + flag(!isSelectedAutomaticGroup));
  }
  lines.emplace_back("    proxies:");
  for (const auto& member : plan.members())
    lines.push_back("      - " + _yamlQuote(member));
}

std::vector<ManifestProxyGroup> _fallbackProxyGroups(const std::vector<std::string>& nodeNames) {
  std::vector<std::string> proxyOptions{"Auto"};
  proxyOptions.insert(proxyOptions.end(), nodeNames.begin(), nodeNames.end());
  return {ManifestProxyGroup{"PROXY", "select", std::move(proxyOptions), "", 0},
          ManifestProxyGroup{"Auto", "url-test", nodeNames, std::string(kProxyGroupProbeUrl), 300}};
}

std::vector<ManifestProxyGroup> _ensureGlobalProxyGroup(std::vector<ManifestProxyGroup> groups) {
  // The core's names are case-sensitive, and the rules, the GLOBAL group and the runtime
  // controller name exactly "PROXY" and "GLOBAL": a "Proxy" group cannot stand in for them.
  const auto named = [&](std::string_view wanted) {
    return std::any_of(groups.begin(), groups.end(),
                       [&](const ManifestProxyGroup& g) { return trimView(g.name) == wanted; });
  };
  if (!named("GLOBAL")) {
    groups.push_back(ManifestProxyGroup{"GLOBAL", "select", {"PROXY", "DIRECT"}, "", 0});
  }
  if (!named("PROXY")) {
    groups.insert(groups.begin(), ManifestProxyGroup{"PROXY", "select", {}, "", 0});
  }
  return groups;
}

std::vector<std::string> _physicalGroupOptions(const std::vector<std::string>& options,
                                               const _ProxyNameMap& nameMap) {
  std::vector<std::string> mapped;
  mapped.reserve(options.size());
  for (const auto& option : options) {
    std::string trimmed = trimText(option);
    auto found = nameMap.find(upperText(trimmed));
    mapped.push_back(found != nameMap.end() ? found->second : std::move(trimmed));
  }
  return mapped;
}

_KnownProxyOptions::_KnownProxyOptions(const std::vector<std::string>& physicalNames,
                                       const std::vector<std::string>& knownGroupNames) {
  const std::size_t count = physicalNames.size() + knownGroupNames.size() + 2;
  names_.reserve(count);
  exact_.reserve(count);
  const auto add = [&](const std::string& name) {
    std::string trimmed = trimText(name);
    names_.emplace(upperText(trimmed), trimmed);
    exact_.insert(std::move(trimmed));
  };
  add("DIRECT");
  add("REJECT");
  for (const auto& name : physicalNames)
    add(name);
  for (const auto& name : knownGroupNames)
    add(name);
}

bool _KnownProxyOptions::contains(std::string_view option) const {
  return names_.count(upperTrim(option)) > 0;
}

std::string _KnownProxyOptions::spelling(std::string_view option) const {
  std::string trimmed = trimText(option);
  if (exact_.count(trimmed))
    return trimmed;
  auto found = names_.find(upperText(trimmed));
  return found != names_.end() ? found->second : trimmed;
}

bool _isKnownProxyOption(std::string_view option, const std::vector<std::string>& physicalNames,
                         const std::vector<std::string>& knownGroupNames) {
  return _KnownProxyOptions(physicalNames, knownGroupNames).contains(option);
}

std::vector<std::string> _orderedGroupOptions(std::string_view groupName,
                                              const std::vector<std::string>& options,
                                              std::string_view selectedNodeName,
                                              const std::vector<std::string>& physicalNames,
                                              const std::vector<std::string>& knownGroupNames,
                                              bool proxyFirst) {
  return _orderedGroupOptions(groupName, options, selectedNodeName, physicalNames,
                              _KnownProxyOptions(physicalNames, knownGroupNames), proxyFirst);
}

std::vector<std::string> _orderedGroupOptions(std::string_view groupName,
                                              const std::vector<std::string>& options,
                                              std::string_view selectedNodeName,
                                              const std::vector<std::string>& physicalNames,
                                              const _KnownProxyOptions& known, bool proxyFirst) {
  const std::string group = upperTrim(groupName);
  const auto& source = options.empty() ? physicalNames : options;
  std::vector<std::string> result;
  std::unordered_set<std::string> taken;
  const auto append = [&](std::string member) {
    if (taken.insert(member).second)
      result.push_back(std::move(member));
  };
  for (const auto& option : source) {
    std::string trimmed = trimText(option);
    if (trimmed.empty() || !known.contains(trimmed))
      continue;
    append(known.spelling(trimmed));
  }
  if (group == "PROXY" || group == "AUTO") {
    for (const auto& name : physicalNames) {
      if (!name.empty())
        append(name);
    }
  }
  if (group == "PROXY" && !selectedNodeName.empty()) {
    std::erase(result, std::string(selectedNodeName));
    if (contains(physicalNames, selectedNodeName)) {
      result.insert(result.begin(), std::string(selectedNodeName));
    }
  }
  if (group == "GLOBAL" && proxyFirst) {
    auto proxy = std::find_if(result.begin(), result.end(),
                              [](const std::string& m) { return upperTrim(m) == "PROXY"; });
    if (proxy != result.end() && proxy != result.begin()) {
      std::rotate(result.begin(), proxy, proxy + 1);
    }
  }
  return result;
}

void _renderProxyGroups(std::vector<std::string>& lines, const ProxyGroupsInput& input) {
  // Scene groups of every node; the selected node's group first, the rest by name.
  std::vector<ProtocolScenePlan> scenePlans;
  for (const auto& node : input.nodes) {
    for (auto& plan : _protocolScenePlans(node))
      scenePlans.push_back(std::move(plan));
  }
  const std::string selectionName =
      input.selected ? _selectionName(*input.selected, input.selectedScene) : std::string();
  const std::string selectedAutomatic =
      input.selected
          ? _protocolSceneGroupName(input.selected->node().name, ProtocolScene::automatic)
          : std::string();
  {
    // Sort keys are made once per group: converting on every comparison dominated large
    // manifests.
    std::vector<std::pair<std::u16string, std::size_t>> keys;
    keys.reserve(scenePlans.size());
    for (std::size_t i = 0; i < scenePlans.size(); ++i) {
      keys.emplace_back(toUtf16(scenePlans[i].groupName()), i);
    }
    const auto isSelected = [&](std::size_t i) {
      return !selectionName.empty() && scenePlans[i].groupName() == selectionName;
    };
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      const bool aFirst = isSelected(a.second), bFirst = isSelected(b.second);
      if (aFirst != bFirst)
        return aFirst;
      return a.first < b.first;
    });
    std::vector<ProtocolScenePlan> sorted;
    sorted.reserve(scenePlans.size());
    for (const auto& key : keys)
      sorted.push_back(std::move(scenePlans[key.second]));
    scenePlans = std::move(sorted);
  }

  std::vector<std::string> physicalNames;
  _ProxyNameMap nameMap;
  std::vector<std::string> nodeNames;
  for (const auto& node : input.nodes) {
    nodeNames.push_back(node.node().name);
    for (const auto& proxy : node.proxies())
      physicalNames.push_back(proxy.name);
    if (auto* primary = node.primary()) {
      nameMap[upperTrim(node.node().name)] = primary->name;
    }
  }

  auto groups = _ensureGlobalProxyGroup(
      input.manifestGroups.empty() ? _fallbackProxyGroups(nodeNames) : input.manifestGroups);
  std::vector<std::string> knownGroupNames;
  for (const auto& group : groups) {
    std::string name = trimText(group.name);
    if (!name.empty())
      knownGroupNames.push_back(std::move(name));
  }
  for (const auto& plan : scenePlans)
    knownGroupNames.push_back(plan.groupName());

  // The core refuses a whole document in which two proxies or groups share a name, or one takes
  // the name of a built-in outbound (names compare exactly); say which name instead.
  {
    std::unordered_set<std::string> taken{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
    const auto claim = [&](const std::string& name) {
      if (!taken.insert(name).second) {
        throw base::StateError("TOVIRAService proxy name " + name + " is used more than once");
      }
    };
    for (const auto& name : physicalNames)
      claim(name);
    for (const auto& plan : scenePlans)
      claim(plan.groupName());
    for (const auto& group : groups)
      claim(group.name);
  }

  // Every PROXY group gets the members computed from the first one.
  std::optional<std::vector<std::string>> proxyMembers;
  const auto membersOfProxy = [&](const ManifestProxyGroup& group) {
    if (proxyMembers)
      return *proxyMembers;
    std::vector<std::string> members;
    if (!scenePlans.empty()) {
      for (const auto& plan : scenePlans)
        members.push_back(plan.groupName());
      for (const auto& node : input.nodes) {
        if (node.hasProtocolScene())
          continue;
        if (auto* primary = node.primary(); primary && !primary->name.empty()) {
          members.push_back(primary->name);
        }
      }
    } else {
      members =
          _orderedGroupOptions("PROXY", _physicalGroupOptions(group.options, nameMap),
                               input.canonicalSelectedName, physicalNames, knownGroupNames, false);
    }
    if (!selectionName.empty()) {
      auto found = std::find(members.begin(), members.end(), selectionName);
      if (found != members.end())
        std::rotate(members.begin(), found, found + 1);
    }
    proxyMembers = members;
    return members;
  };

  lines.emplace_back("proxy-groups:");
  for (const auto& plan : scenePlans) {
    _renderProtocolSceneGroup(lines, plan, plan.groupName() == selectedAutomatic);
  }
  const bool proxyFirst = input.mode == ProxyMode::global || input.mode == ProxyMode::tunnel;
  for (const auto& group : groups) {
    const auto members =
        upperTrim(group.name) == "PROXY"
            ? membersOfProxy(group)
            : _orderedGroupOptions(group.name, _physicalGroupOptions(group.options, nameMap), "",
                                   physicalNames, knownGroupNames, proxyFirst);
    lines.push_back("  - name: " + _yamlQuote(group.name));
    lines.push_back("    type: " + _yamlToken(group.type));
    lines.emplace_back("    proxies:");
    if (members.empty())
      lines.emplace_back("      - DIRECT");
    for (const auto& member : members)
      lines.push_back("      - " + _yamlQuote(member));
    if (!group.url.empty())
      lines.push_back("    url: " + _yamlUrl(group.url));
    if (group.interval > 0)
      lines.push_back("    interval: " + std::to_string(group.interval));
  }
}

} // namespace tovira::detail
