// Stand-ins for the node list's operations until that area lands.

#include "base/errors.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

base::Task<void> DesktopShellState::_loadNodes(LoadNodesOptions) {
  co_return;
}

base::Task<void> DesktopShellState::_refreshNodes() {
  co_return;
}

void DesktopShellState::_maybeRefreshNodesAfterNodeFailure(std::exception_ptr, bool) {}

// Answers from the manifest already held and throws when there is none, so a caller such as
// _startRuntimeForMode does not go on with an empty one.
base::Task<ClientManifest> DesktopShellState::_fetchManifestWithOfflineFallback() {
  if (!_manifest)
    throw base::StateError("no client manifest");
  co_return *_manifest;
}

base::Task<void> DesktopShellState::_restoreOfflineManifest() {
  co_return;
}

base::Task<void> DesktopShellState::_selectNode(ViewHandle, NodeInfo node) {
  // The choice is kept as an id, not as a copy of the node.
  _rebuild([&] { _selectedNodeId = node.id; });
  co_return;
}

} // namespace tovira
