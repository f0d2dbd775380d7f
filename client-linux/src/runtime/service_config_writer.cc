/*
 * Turns the client's settings, manifest and routing into the YAML text the proxy core loads. The
 * two string-returning forms lead to the report form, which does the work: it filters the nodes,
 * settles the selected node and its scene, then writes the general settings, proxies, groups and
 * rules into one document. Reasons for dropped nodes and groups gather in a list beside the text,
 * and the string form logs them. The text is taken out only after the last section is written, and
 * no file is touched here.
 */
#include "runtime/service_config_writer.h"

#include <glib.h>

#include "base/codec.h"
#include "base/errors.h"
#include "runtime/proxy_group_rendering.h"
#include "runtime/proxy_rendering.h"
#include "stores/lan_sharing_credentials.h"

namespace tovira {

namespace {

using namespace detail;

// The public resolvers the core's own DNS asks.
constexpr std::string_view kNameservers[] = {"1.1.1.1", "8.8.8.8"};

// These continue the `tun:` mapping opened by the renderer, so the two-space indent must match its
// `enable` line. The two hijack entries cover port 53 over UDP and over TCP.
constexpr std::string_view kTunLines[] = {
    "  device: TOVIRA", "  stack: system", "  auto-route: true", "  auto-detect-interface: true",
    "  dns-hijack:",    "    - any:53",    "    - tcp://any:53"};

// Unlike the tunnel lines, this block carries its own top-level key and is written whatever the
// settings are.
constexpr std::string_view kSnifferLines[] = {"sniffer:",
                                              "  enable: true",
                                              "  force-dns-mapping: true",
                                              "  parse-pure-ip: true",
                                              "  sniff:",
                                              "    HTTP:",
                                              "      ports: [80, 8080-8880]",
                                              "      override-destination: true",
                                              "    TLS:",
                                              "      ports: [443, 8443]",
                                              "      override-destination: true",
                                              "    QUIC:",
                                              "      ports: [443, 8443]",
                                              "      override-destination: true"};

const char* flag(bool value) {
  return value ? "true" : "false";
}

} // namespace

// A function-local static is initialised once even with several threads calling, so a
// configuration rendered for a live reload names the same secret as the one before it.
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
  auto rendering = renderTOVIRAServiceConfigReport(controllerAddress, allowLan, lanPassword,
                                                   manifest, mixedPort, mode, routing, scene,
                                                   selectedNodeName, tunEnabled, controllerSecret);
  // The reason is passed as an argument to "%s", so a percent sign in a node name is not read as a
  // format.
  for (const auto& reason : rendering.leftOut)
    g_message("Core configuration: %s", reason.c_str());
  // The move must be written out: returning a member of a local object would otherwise copy the
  // string.
  return std::move(rendering.text);
}

TOVIRAServiceConfigRendering renderTOVIRAServiceConfigReport(
    std::string_view controllerAddress, bool allowLan, std::string_view lanPassword,
    const ClientManifest& manifest, int mixedPort, ProxyMode mode,
    const AccountRoutingSnapshot& routing, ProtocolScene scene, std::string_view selectedNodeName,
    bool tunEnabled, std::string_view controllerSecret) {
  const bool hasApplicationRules = !routing.applicationRules.empty();

  // 1. The core's mode word: application rules need rule matching even in global mode.
  std::string coreMode(ProxyModeLabel::coreMode(mode));
  // In global mode the core skips its rule list, so application rules would have no effect. The
  // original `mode` still goes to the group and rule stages, which can therefore tell global from
  // rule mode.
  if (mode == ProxyMode::global && hasApplicationRules)
    coreMode = "rule";

  // 2-3. A node the core would refuse (without what its protocol needs, with a value the core
  // does not take) is left out with its reason; then the proxies of the rest, node after node.
  // A node whose names the core could not take is left out as well.
  CheckedNodes checked = _checkedManifestNodes(manifest.nodes);
  // The reasons in `checked.dropped` are copied only after this second filter has been handed
  // `checked` as well.
  const std::vector<NodeProtocolPhysicalProxies> nodeProxies =
      _nodesWithFreeNames(checked, _acceptedProxyGroupNames(manifest.proxyGroups));
  TOVIRAServiceConfigRendering rendering;
  for (auto& node : checked.dropped)
    rendering.leftOut.push_back(node.reason);

  // 4. The selected node in the manifest's own spelling, and the scene it can serve.
  const std::string canonical = _canonicalSelectedNodeName(selectedNodeName, checked);

  // Points into `nodeProxies`, which must stay alive and unchanged until the groups are rendered.
  // It stays null when no name was resolved or the node was left out, and then the requested scene
  // is used as it is.
  const NodeProtocolPhysicalProxies* selected = nullptr;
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

  // 5. The document.
  YamlDocument doc;
  doc.line({"mixed-port: ", std::to_string(mixedPort)});
  doc.line({"allow-lan: ", flag(allowLan)});
  // The login lines are written only when LAN access is on; otherwise the password is not used.
  if (allowLan) {
    for (const auto& line : LanSharingCredentials::configLines(true, std::string(lanPassword)))
      doc.line(line);
  }
  doc.line({"mode: ", coreMode});
  if (hasApplicationRules)
    doc.line("find-process-mode: strict");
  doc.line("log-level: info");
  doc.line({"external-controller: ", controllerAddress});
  doc.line({"secret: ", controllerSecret});
  doc.line("tun:");
  // Tunnel mode switches the device on even when `tunEnabled` is false, the same rule
  // applyRoutingSnapshot uses for its conflict check. The remaining tunnel lines are written in
  // either case.
  doc.line({"  enable: ", flag(tunEnabled || mode == ProxyMode::tunnel)});
  for (auto line : kTunLines)
    doc.line(line);
  doc.line("dns:");
  doc.line({"  enable: ", flag(manifest.dnsEnabled)});
  doc.line({"  ipv6: ", flag(manifest.preferIpv6)});
  doc.line("  enhanced-mode: fake-ip");
  doc.line("  nameserver:");
  for (auto server : kNameservers)
    doc.line({"    - ", server});
  for (auto line : kSnifferLines)
    doc.line(line);

  _renderProxies(doc, nodeProxies);
  // This stage can add to `leftOut` too, after the node reasons, so the list is complete only once
  // it returns.
  _renderProxyGroups(doc,
                     ProxyGroupsInput{nodeProxies, manifest.proxyGroups, selected, effectiveScene,
                                      canonical, mode},
                     rendering.leftOut);
  _renderRules(doc, nodeProxies, routing, mode);
  rendering.text = doc.take();
  return rendering;
}

} // namespace tovira
