// Checks of the chosen node before the core is started for it: it must be in the manifest with
// what its protocol needs, a node that failed before is measured once more, and the usage scene
// must be one the node can serve. The outcome is written back to the node list and the latency
// cache.

#include <chrono>

#include "base/date_time.h"
#include "base/errors.h"
#include "base/text.h"
#include "nodes/node_latency_probe.h"
#include "nodes/node_latency_tester.h"
#include "runtime/checked_nodes.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

// This text is both thrown to the caller and stored as the error of the failed check.
constexpr const char* kNodeFailed = "Node failed, unable to connect";
constexpr std::chrono::milliseconds kRecheckTimeout{4000};

bool filled(std::string_view text) {
  return !base::trimView(text).empty();
}

// Each variant needs a server and a positive port, then the credentials of its type. Text made
// only of spaces counts as missing, and an unknown type is refused because its needs cannot be
// judged.
bool variantHasRequiredFields(const ManifestProtocolVariant& variant) {
  if (!filled(variant.server) || variant.port <= 0)
    return false;
  const std::string type = base::lowerText(base::trimView(variant.type));
  if (type == "vless" || type == "vmess")
    return filled(variant.uuid);
  if (type == "trojan" || type == "hysteria2" || type == "hy2")
    return filled(variant.password);
  if (type == "ss" || type == "shadowsocks")
    return filled(variant.cipher) && filled(variant.password);
  if (type == "ssr" || type == "shadowsocksr")
    return filled(variant.cipher) && filled(variant.password) && filled(variant.protocol) &&
           filled(variant.obfs);
  // WireGuard needs both keys and at least one address. The addresses themselves are not examined
  // here.
  if (type == "wireguard")
    return filled(variant.privateKey) && filled(variant.publicKey) && !variant.addresses.empty();
  return false;
}

} // namespace

// Returns the first manifest node that matches by logical id, id or name, ignoring case and outer
// spaces. The order of the manifest decides when several match, and an empty id or name never
// matches another empty one.
std::optional<ManifestNode>
DesktopShellState::_manifestNodeForNode(const NodeInfo& node,
                                        const ClientManifest& manifest) const {
  const std::string idKey = base::lowerText(base::trimView(node.id));
  const std::string nameKey = base::lowerText(base::trimView(node.name));
  for (const auto& candidate : manifest.nodes) {
    if (!idKey.empty() && (idKey == base::lowerText(base::trimView(candidate.logicalId)) ||
                           idKey == base::lowerText(base::trimView(candidate.id))))
      return candidate;
    if (!nameKey.empty() && nameKey == base::lowerText(base::trimView(candidate.name)))
      return candidate;
  }
  return std::nullopt;
}

bool DesktopShellState::_manifestNodeHasRequiredRuntimeFields(const ManifestNode& node) {
  // One complete variant is enough. The others may lack fields without making the node unusable.
  for (const auto& variant : detail::_nodeVariants(node))
    if (variantHasRequiredFields(variant))
      return true;
  return false;
}

// The pair holds hysteria2 first and vless second, and callers unpack it in that order. A node
// with a protocol list is judged by its variants, and one without is judged by its single type.
std::pair<bool, bool> DesktopShellState::_protocolSceneAvailability(const ManifestNode& node) {
  if (!node.protocols.empty())
    return {node.hasHysteria2(), node.hasVlessReality()};
  const std::string type = base::lowerText(base::trimView(node.type));
  return {type == "hysteria2" || type == "hy2", type == "vless"};
}

ProtocolScene DesktopShellState::_effectiveProtocolSceneForNode(const ManifestNode& node,
                                                                ProtocolScene requested) const {
  const auto [hysteria2, vless] = _protocolSceneAvailability(node);
  const bool servable = (requested == ProtocolScene::dedicated && vless) ||
                        (requested == ProtocolScene::game && hysteria2) ||
                        (requested == ProtocolScene::automatic && (vless || hysteria2));
  if (servable) {
    // A specific scene is kept as asked, and so is automatic when both protocols are there. With
    // only one of them, automatic is narrowed: vless alone gives dedicated and hysteria2 alone
    // gives game.
    if (requested != ProtocolScene::automatic || (vless && hysteria2))
      return requested;
    return vless ? ProtocolScene::dedicated : ProtocolScene::game;
  }
  // A node with neither protocol can still run under automatic. Asking it for dedicated or game
  // throws below.
  if (!vless && !hysteria2 && requested == ProtocolScene::automatic)
    return ProtocolScene::automatic;
  throw base::StateError(
      t(languageCode(), "The current node does not support the selected scene protocol"));
}

// Returns the node to connect with, or throws after recording the failure. The caller should use
// the returned copy, as it can carry the manifest's server and port and a fresh latency.
base::Task<NodeInfo> DesktopShellState::_validateNodeBeforeConnection(NodeInfo node,
                                                                      ClientManifest manifest) {
  const auto found = _manifestNodeForNode(node, manifest);
  if (!found || !_manifestNodeHasRequiredRuntimeFields(*found)) {
    _markNodeFailed(node);
    throw base::StateError(kNodeFailed);
  }
  // The manifest's server and port take precedence. The listed values fill in when the manifest
  // has an empty server or a port below 1.
  NodeInfo target = node.copyWith({
      .server = found->server.empty() ? node.server : found->server,
      .port = found->port >= 1 ? found->port : node.port,
  });
  // A latency of -1 is what _markNodeFailed leaves in the list. Only an available node with that
  // mark is measured again; the rest pass without a probe.
  if (!target.available || target.latencyMs != -1)
    co_return target;

  std::optional<std::int64_t> latency;
  const std::string host = base::trimText(target.server);
  if (!host.empty() && target.port > 0) {
    try {
      // With a connection up the direct measurement is used, otherwise the configured probe. When
      // there is no probe, or the host is blank or the port not positive, the latency stays empty
      // and the check fails.
      if (_connected) {
        auto measured = _measureDirectNodeLatency(host, target.port, kRecheckTimeout);
        latency = co_await measured;
      } else if (inputs_.latencyProbe) {
        auto measured = inputs_.latencyProbe->measure(host, target.port, kRecheckTimeout);
        latency = co_await measured;
      }
    } catch (const std::exception&) {
      // A measurement that fails is a failed check.
      latency.reset();
    }
  }
  // Zero and negative results are not latencies and count as failure.
  if (latency && *latency > 0) {
    _markNodeLatencySuccess(target, *latency);
    // The list was updated by the call above, but target is a separate copy and needs the new
    // latency as well.
    co_return target.copyWith({.latencyMs = *latency});
  }
  _markNodeFailed(target);
  throw base::StateError(kNodeFailed);
}

void DesktopShellState::_markNodeFailed(const NodeInfo& node) {
  _recordNodeCheck(node, false, -1);
}

void DesktopShellState::_markNodeLatencySuccess(const NodeInfo& node, std::int64_t latencyMs) {
  _recordNodeCheck(node, true, latencyMs);
}

// Both outcomes pass through here, so the latency cache and the visible list are given the same
// result. On failure the latency argument is ignored and an error text is stored in its place.
void DesktopShellState::_recordNodeCheck(const NodeInfo& node, bool success,
                                         std::int64_t latencyMs) {
  const auto now = base::DateTime::now();
  NodeLatencyTestResult result;
  result.nodeId = node.id;
  result.nodeName = node.name;
  result.status = success ? NodeLatencyTestStatus::success : NodeLatencyTestStatus::failed;
  if (success)
    result.latencyMs = latencyMs;
  else
    result.errorMessage = kNodeFailed;
  result.testedAt = now;
  result.sessionId = "connection-" + std::to_string(now.microsecondsSinceEpoch());
  result.host = base::trimText(node.server);
  result.port = node.port > 0 ? node.port : 0;
  _queueNodeLatencyCacheWrite(std::move(result));
  // The list entry is found by id. A failure writes -1, which makes _validateNodeBeforeConnection
  // measure the node again at the next attempt.
  _rebuild([&] {
    for (auto& listed : _nodes)
      if (listed.id == node.id)
        listed = listed.copyWith({.latencyMs = success ? latencyMs : -1});
  });
}

} // namespace tovira
