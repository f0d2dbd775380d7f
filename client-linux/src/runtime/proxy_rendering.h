#pragma once

// The proxies and proxy groups of the core configuration, and the naming of proxies and scene
// groups that the runtime controller relies on to select what the configuration defines.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/client_manifest.h"
#include "models/client_settings.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"

namespace tovira::detail {

// The probe that fallback and url-test groups fetch: the same public plain-HTTP endpoint
// answering 204 that connection health checks use by default.
inline constexpr std::string_view kProxyGroupProbeUrl = ClientSettings::kDefaultHealthProbeUrl;

struct _PhysicalManifestProxy {
  std::string name;
  ManifestProtocolVariant variant;
};

// A manifest node with the proxies it contributes to the core, in variant order.
class _NodeProtocolPhysicalProxies {
public:
  _NodeProtocolPhysicalProxies(ManifestNode node, std::vector<_PhysicalManifestProxy> proxies)
      : node_(std::move(node)), proxies_(std::move(proxies)) {}

  const ManifestNode& node() const { return node_; }
  const std::vector<_PhysicalManifestProxy>& proxies() const { return proxies_; }

  const _PhysicalManifestProxy* _byProtocol(PhysicalProxyProtocol protocol) const;
  const _PhysicalManifestProxy* vlessReality() const {
    return _byProtocol(PhysicalProxyProtocol::vlessReality);
  }
  const _PhysicalManifestProxy* hysteria2() const {
    return _byProtocol(PhysicalProxyProtocol::hysteria2);
  }
  const _PhysicalManifestProxy* primary() const;
  bool hasProtocolScene() const { return vlessReality() || hysteria2(); }
  ProtocolScenePhysicalProxies sceneProxies() const;

private:
  ManifestNode node_;
  std::vector<_PhysicalManifestProxy> proxies_;
};

ManifestProtocolVariant _legacyProtocolVariant(const ManifestNode& node);
// The variants a node offers: its protocols, or the one built from its own endpoint fields.
std::vector<ManifestProtocolVariant> _nodeVariants(const ManifestNode& node);
std::vector<_PhysicalManifestProxy> _protocolPhysicalProxies(const ManifestNode& node);
ProtocolScene _effectiveProtocolScene(const _NodeProtocolPhysicalProxies& node,
                                      ProtocolScene requested);
std::string _protocolSceneGroupName(std::string_view nodeName, ProtocolScene scene);
std::vector<ProtocolScenePlan> _protocolScenePlans(const _NodeProtocolPhysicalProxies& node);
// The name the core must select for a node under a scene.
std::string _selectionName(const _NodeProtocolPhysicalProxies& node, ProtocolScene scene);

// The protocol word written as the proxy's `type` ("shadowsocks" -> "ss", "hy2" -> "hysteria2").
std::string _mappedProxyType(std::string_view type);

void _renderProtocolVariant(std::vector<std::string>& lines, std::string_view proxyName,
                            const ManifestProtocolVariant& variant);
void _renderTransportOptions(std::vector<std::string>& lines,
                             const ManifestProtocolVariant& variant);
void _renderProtocolSceneGroup(std::vector<std::string>& lines, const ProtocolScenePlan& plan,
                               bool isSelectedAutomaticGroup);

std::vector<ManifestProxyGroup> _fallbackProxyGroups(const std::vector<std::string>& nodeNames);
std::vector<ManifestProxyGroup> _ensureGlobalProxyGroup(std::vector<ManifestProxyGroup> groups);

using _ProxyNameMap = std::unordered_map<std::string, std::string>;
std::vector<std::string> _physicalGroupOptions(const std::vector<std::string>& options,
                                               const _ProxyNameMap& nameMap);
std::vector<std::string> _orderedGroupOptions(std::string_view groupName,
                                              const std::vector<std::string>& options,
                                              std::string_view selectedNodeName,
                                              const std::vector<std::string>& physicalNames,
                                              const std::vector<std::string>& knownGroupNames,
                                              bool proxyFirst);
// The names a group member may take (DIRECT, REJECT, every proxy and group), compared in upper
// case; built once per document so membership checks stay constant-time for large manifests.
class _KnownProxyOptions {
public:
  _KnownProxyOptions(const std::vector<std::string>& physicalNames,
                     const std::vector<std::string>& knownGroupNames);
  bool contains(std::string_view option) const;
  // A known option as the core must see it: the name it matches in that name's own spelling
  // (the core's names are case-sensitive); an exact match keeps its own.
  std::string spelling(std::string_view option) const;

private:
  std::unordered_map<std::string, std::string> names_; // upper case -> first spelling
  std::unordered_set<std::string> exact_;
};

std::vector<std::string> _orderedGroupOptions(std::string_view groupName,
                                              const std::vector<std::string>& options,
                                              std::string_view selectedNodeName,
                                              const std::vector<std::string>& physicalNames,
                                              const _KnownProxyOptions& known, bool proxyFirst);
bool _isKnownProxyOption(std::string_view option, const std::vector<std::string>& physicalNames,
                         const std::vector<std::string>& knownGroupNames);

// Inputs of the groups section that the document writer has already worked out.
struct ProxyGroupsInput {
  const std::vector<_NodeProtocolPhysicalProxies>& nodes;
  const std::vector<ManifestProxyGroup>& manifestGroups;
  // The selected node (none when no node is selected) and the scene it serves.
  const _NodeProtocolPhysicalProxies* selected;
  ProtocolScene selectedScene;
  std::string canonicalSelectedName;
  ProxyMode mode;
};

// Appends "proxy-groups:" and every group.
void _renderProxyGroups(std::vector<std::string>& lines, const ProxyGroupsInput& input);

} // namespace tovira::detail
