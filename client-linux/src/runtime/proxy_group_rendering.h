#pragma once

// The third stage of the core configuration: the proxy groups. Every name a member may take is
// put in one table, once per document, so resolving members stays linear in nodes and group
// members however many groups a manifest has.

#include <string>
#include <vector>

#include "models/client_manifest.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"
#include "runtime/proxy_rendering.h"
#include "runtime/yaml_emission.h"

namespace tovira::detail {

// The group types the core knows (it refuses a whole document with any other).
inline constexpr std::string_view kProxyGroupTypes[] = {"select", "url-test", "fallback",
                                                        "load-balance"};

void _renderProtocolSceneGroup(YamlDocument& doc, const ProtocolScenePlan& plan,
                               bool isSelectedAutomaticGroup);

std::vector<ManifestProxyGroup> _fallbackProxyGroups(const std::vector<std::string>& nodeNames);
std::vector<ManifestProxyGroup> _ensureGlobalProxyGroup(std::vector<ManifestProxyGroup> groups);

// The groups the document will have: the manifest's (or, when it has none, the built-in ones
// over `nodeNames`) less those the core would refuse (an unknown type, a probe URL that is not
// http(s), an interval out of range, the name of a built-in or of an earlier group), with PROXY
// and GLOBAL guaranteed. Each group left out adds its reason to `dropped` when one is given.
std::vector<ManifestProxyGroup>
_acceptedProxyGroups(const std::vector<ManifestProxyGroup>& manifestGroups,
                     const std::vector<std::string>& nodeNames, std::vector<std::string>* dropped);

// The names of the groups `_acceptedProxyGroups` keeps, without copying their members.
std::vector<std::string>
_acceptedProxyGroupNames(const std::vector<ManifestProxyGroup>& manifestGroups);

// The proxies of the checked nodes whose names the core can take. The core refuses a whole
// document in which two proxies or groups share a name or one takes a built-in's name, and a
// proxy named like a built-in or a group ignoring case would stand where that one is meant: a
// node whose proxy or scene group would take such a name (or the exact name of an earlier
// node's) moves to `checked.dropped` with its reason, so one name never costs the other nodes.
// The nodes given back come without their variants (each proxy carries its own); the kept
// nodes stay whole in `checked.nodes`.
std::vector<NodeProtocolPhysicalProxies>
_nodesWithFreeNames(CheckedNodes& checked, const std::vector<std::string>& groupNames);

// Inputs of the groups section that the document writer has already worked out.
struct ProxyGroupsInput {
  const std::vector<NodeProtocolPhysicalProxies>& nodes;
  const std::vector<ManifestProxyGroup>& manifestGroups;
  // The selected node (none when no node is selected) and the scene it serves.
  const NodeProtocolPhysicalProxies* selected;
  ProtocolScene selectedScene;
  std::string canonicalSelectedName;
  ProxyMode mode;
};

// Appends "proxy-groups:" and every group. The groups are `_acceptedProxyGroups`, and a member
// that would close a loop of groups is left out of its group; each with a readable reason in
// `dropped`. The nodes must be those of `_nodesWithFreeNames`, whose names are free.
void _renderProxyGroups(YamlDocument& doc, const ProxyGroupsInput& input,
                        std::vector<std::string>& dropped);

} // namespace tovira::detail
