#pragma once

// The second stage of the core configuration: the proxies of the checked nodes, and the naming
// of proxies and scene groups that the runtime controller relies on to select what the
// configuration defines.

#include <string>
#include <string_view>
#include <vector>

#include "models/client_manifest.h"
#include "models/client_settings.h"
#include "models/protocol_scene.h"
#include "runtime/checked_nodes.h"
#include "runtime/yaml_emission.h"

namespace tovira::detail {

// The probe that fallback and url-test groups fetch: the same public plain-HTTP endpoint
// answering 204 that connection health checks use by default.
inline constexpr std::string_view kProxyGroupProbeUrl = ClientSettings::kDefaultHealthProbeUrl;

struct PhysicalManifestProxy {
  std::string name;
  ManifestProtocolVariant variant;
};

// A manifest node with the proxies it contributes to the core, in variant order.
class NodeProtocolPhysicalProxies {
public:
  NodeProtocolPhysicalProxies(ManifestNode node, std::vector<PhysicalManifestProxy> proxies)
      : node_(std::move(node)), proxies_(std::move(proxies)) {}

  const ManifestNode& node() const { return node_; }
  const std::vector<PhysicalManifestProxy>& proxies() const { return proxies_; }

  const PhysicalManifestProxy* _byProtocol(PhysicalProxyProtocol protocol) const;
  const PhysicalManifestProxy* vlessReality() const {
    return _byProtocol(PhysicalProxyProtocol::vlessReality);
  }
  const PhysicalManifestProxy* hysteria2() const {
    return _byProtocol(PhysicalProxyProtocol::hysteria2);
  }
  const PhysicalManifestProxy* primary() const;
  bool hasProtocolScene() const { return vlessReality() || hysteria2(); }
  ProtocolScenePhysicalProxies sceneProxies() const;

private:
  ManifestNode node_;
  std::vector<PhysicalManifestProxy> proxies_;
};

std::vector<PhysicalManifestProxy> _protocolPhysicalProxies(const ManifestNode& node);
ProtocolScene _effectiveProtocolScene(const NodeProtocolPhysicalProxies& node,
                                      ProtocolScene requested);
std::string _protocolSceneGroupName(std::string_view nodeName, ProtocolScene scene);
std::vector<ProtocolScenePlan> _protocolScenePlans(const NodeProtocolPhysicalProxies& node);
// The name the core must select for a node under a scene.
std::string _selectionName(const NodeProtocolPhysicalProxies& node, ProtocolScene scene);

void _renderProtocolVariant(YamlDocument& doc, std::string_view proxyName,
                            const ManifestProtocolVariant& variant);
void _renderTransportOptions(YamlDocument& doc, const ManifestProtocolVariant& variant);
// Appends "proxies:" and every proxy of every node, node after node.
void _renderProxies(YamlDocument& doc, const std::vector<NodeProtocolPhysicalProxies>& nodes);

} // namespace tovira::detail
