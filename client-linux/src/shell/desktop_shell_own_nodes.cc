// The user's own nodes as the nodes page drives them: import (from a subscription URL or a
// configuration text), refresh of an imported subscription, removal and cancel. The store, the
// importer and the coordinator that keeps their steps in one line are the controller's own.
//
// Imports and removals never overlap: a second request while one runs is refused at once. An
// operation belongs to the sign-in, the user and the own-node generation it started under; a
// cancel, a sign-in change, a lost permission or the window's end makes it stale, and a stale
// operation ends with `OwnNodeImportCancelled` and leaves the busy flags to whoever moved on.

#include <exception>
#include <memory>
#include <string>

#include "base/errors.h"
#include "base/http.h"
#include "base/text.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

std::string trimmedUserId(const AuthState& auth) {
  return auth.user ? base::trimText(auth.user->id) : std::string();
}

} // namespace

bool DesktopShellState::_canUseOwnNodes() const {
  return canUseOwnNodes(_auth.user);
}

std::shared_ptr<OwnNodeStore> DesktopShellState::_ownNodeStoreForUse() {
  if (!_ownNodeStore)
    _ownNodeStore = std::make_shared<SecureOwnNodeStore>();
  return _ownNodeStore;
}

std::shared_ptr<OwnNodeImporter> DesktopShellState::_ownNodeImporterForUse() {
  // Subscription downloads go out directly, on a client of their own: never through the
  // service's client or its trust settings.
  if (!_ownNodeImporter)
    _ownNodeImporter =
        std::make_shared<OwnNodeImporter>(std::make_shared<base::HttpClient>(), clock_);
  return _ownNodeImporter;
}

bool DesktopShellState::_ownsOwnNodeOperation(std::int64_t authGeneration,
                                              std::int64_t importGeneration,
                                              const std::string& userId) const {
  return attached() && authGeneration == _authGeneration &&
         importGeneration == _ownNodeImportGeneration && trimmedUserId(_auth) == userId &&
         canUseOwnNodes(_auth.user);
}

base::Task<void> DesktopShellState::_stopOwnNodeConnection(OwnershipTest isCurrent) {
  const std::optional<NodeInfo> selected = _selectedNode();
  if (!_connected || !selected || !selected->isOwnNode)
    co_return;
  base::Task<void> stopping = _stopRuntimeForSubscriptionBlock(std::move(isCurrent));
  co_await stopping;
}

base::Task<int> DesktopShellState::_importOwnNodes(OwnNodeImportRequest request) {
  if (_ownNodeImportBusy)
    throw OwnNodeImportCancelled();
  if (!_canUseOwnNodes())
    throw OwnNodeImportException("Your current plan does not allow importing nodes");
  const std::string userId = trimmedUserId(_auth);
  if (userId.empty())
    throw OwnNodeImportException("Please sign in first");
  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t generation = ++_ownNodeImportGeneration;
  OwnershipTest isCurrent = [this, authGeneration, generation, userId] {
    return _ownsOwnNodeOperation(authGeneration, generation, userId);
  };
  _rebuild([&] {
    _ownNodeImportBusy = true;
    _ownNodeImportCancellable = true;
  });
  // Whatever way the import ends, the flags clear unless a newer operation owns them.
  struct ClearsBusy {
    DesktopShellState* self;
    std::int64_t generation;
    std::weak_ptr<int> alive;
    ~ClearsBusy() {
      if (alive.expired() || !self->attached() || self->_ownNodeImportGeneration != generation)
        return;
      self->_rebuild([this] {
        self->_ownNodeImportBusy = false;
        self->_ownNodeImportCancellable = false;
      });
    }
  } clearsBusy{this, generation, _connectionLiveness};

  base::Task<void> stopping = _stopOwnNodeConnection(isCurrent);
  co_await stopping;
  if (!isCurrent())
    throw OwnNodeImportCancelled();

  OwnNodeImportCoordinator::OnSaved onSaved = [this, userId](const OwnNodeImportState& state) {
    _rebuild([&] {
      _ownNodeStateUserId = userId;
      _ownNodeState = state;
    });
    _replaceVisibleOwnNodes(state);
  };
  base::Task<OwnNodeImportState> running =
      _ownNodeImportCoordinator.run(_ownNodeImporterForUse(), isCurrent, std::move(onSaved),
                                    std::move(request), _ownNodeStoreForUse(), userId);
  const OwnNodeImportState imported = co_await running;
  const int count = static_cast<int>(imported.nodes.size());
  _addLog("Info", "Imported " + std::to_string(count) + " own proxy nodes");
  co_return count;
}

base::Task<int> DesktopShellState::_refreshOwnNodes() {
  if (!_canUseOwnNodes() || !_ownNodeState.canRefresh())
    co_return 0;
  base::Task<int> importing = _importOwnNodes(OwnNodeImportRequest{
      .sourceType = OwnNodeImportSourceType::subscription,
      .source = _ownNodeState.source,
      .displayName = _ownNodeState.name,
  });
  co_return co_await importing;
}

base::Task<void> DesktopShellState::_clearOwnNodes() {
  const std::string userId = trimmedUserId(_auth);
  if (!_canUseOwnNodes() || _ownNodeImportBusy || userId.empty())
    co_return;
  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t generation = ++_ownNodeImportGeneration;
  OwnershipTest isCurrent = [this, authGeneration, generation, userId] {
    return _ownsOwnNodeOperation(authGeneration, generation, userId);
  };
  // A removal offers no cancel.
  _rebuild([&] { _ownNodeImportBusy = true; });
  struct ClearsBusy {
    DesktopShellState* self;
    std::int64_t generation;
    std::weak_ptr<int> alive;
    ~ClearsBusy() {
      if (alive.expired() || !self->attached() || self->_ownNodeImportGeneration != generation)
        return;
      self->_rebuild([this] { self->_ownNodeImportBusy = false; });
    }
  } clearsBusy{this, generation, _connectionLiveness};

  base::Task<void> stopping = _stopOwnNodeConnection(isCurrent);
  co_await stopping;
  if (!isCurrent())
    throw OwnNodeImportCancelled();

  OwnNodeImportCoordinator::OnCleared onCleared = [this] {
    _rebuild([&] { _ownNodeState = OwnNodeImportState{}; });
    _replaceVisibleOwnNodes(OwnNodeImportState{});
  };
  base::Task<void> clearing = _ownNodeImportCoordinator.clear(isCurrent, std::move(onCleared),
                                                              _ownNodeStoreForUse(), userId);
  co_await clearing;
  _addLog("Info", "Imported proxy nodes removed");
}

// The running operation stops being current at once and leaves the flags alone when it ends;
// its download stops at the coordinator's cancel.
void DesktopShellState::_cancelOwnNodeImport(bool notify) {
  ++_ownNodeImportGeneration;
  _ownNodeImportCoordinator.cancel();
  auto clear = [this] {
    _ownNodeImportCancellable = false;
    _ownNodeImportBusy = false;
  };
  if (notify && attached())
    _rebuild(clear);
  else
    clear();
}

} // namespace tovira
