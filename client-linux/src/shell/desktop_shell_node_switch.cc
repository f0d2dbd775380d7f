// The live switch of the running core to another node: the manifest the core runs with is
// brought up to date first when the node comes from a newer one, then the core's selection moves.

#include "base/errors.h"
#include "runtime/runtime_controller.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

base::Task<void> DesktopShellState::_switchRuntimeNode(NodeInfo node, ClientManifest manifest,
                                                       ProtocolScene scene,
                                                       OwnershipTest isCurrent) {
  auto requireOwnership = [&isCurrent] {
    if (isCurrent && !isCurrent())
      throw base::CancelledError();
  };
  requireOwnership();
  const auto entry = _manifestNodeForNode(node, manifest);
  if (!entry)
    throw base::StateError("Selected node is missing from manifest");
  if (!inputs_.runtime)
    throw base::StateError("TOVIRAService is not running");
  const NodeInfo coreNode = node.copyWith({.name = entry->name});
  // A manifest other than the one the core runs with is applied first, so that the core
  // knows the node it is switched to.
  if (!_runtimeManifest || !(*_runtimeManifest == manifest)) {
    RuntimeStartOptions options;
    options.isAdministrator = _runningAsAdministrator;
    options.lanSharing = _settings.lanSharing;
    options.manifest = manifest;
    options.mixedPort = static_cast<int>(_settings.mixedPort);
    options.mode = _proxyMode;
    options.node = coreNode;
    options.rules = _routingSnapshot;
    options.scene = scene;
    options.tunEnabled = _settings.tunEnabled || _proxyMode == ProxyMode::tunnel;
    std::exception_ptr failure;
    try {
      auto applying = inputs_.runtime->applyRoutingSnapshot(std::move(options));
      co_await applying;
    } catch (const RoutingRuntimeUnhealthyException&) {
      failure = std::current_exception();
    }
    if (failure) {
      auto handling = _handleRoutingRuntimeUnhealthy(failure);
      co_await handling;
      std::rethrow_exception(failure);
    }
    _runtimeManifest = manifest;
    requireOwnership();
  }
  auto switching = inputs_.runtime->switchProtocolScene(scene, coreNode.name);
  co_await switching;
}

} // namespace tovira
