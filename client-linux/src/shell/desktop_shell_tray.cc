// The tray's side in the controller: the record the runner's tray menu shows, published only
// when it changed; the menu's commands; and the client exit, which runs once per process
// whoever asks for it first (the tray's Exit, a signal to the runner, the required-update page).

#include <exception>

#include "base/errors.h"
#include "base/loop.h"
#include "base/prefs.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

constexpr const char* kToggleConnection = "toggleConnection";
constexpr const char* kSetMode = "setMode";
constexpr const char* kRefreshData = "refreshData";
constexpr const char* kToggleStartOnBoot = "toggleStartOnBoot";
constexpr const char* kRequestExit = "requestExit";
constexpr const char* kWindowVisibilityChanged = "windowVisibilityChanged";

// Nothing about the tray channel is reported: a runner without a tray handler is no fault.
base::Task<void> ignoringFailure(base::Task<void> sending) {
  try {
    co_await sending;
  } catch (...) {
  }
}

} // namespace

bool DesktopShellState::_trayBusy() const {
  return _connectionBusy || _protocolSceneSwitching || _refreshingNodes || _loadingNodes ||
         _plansRefreshing || _ownNodeImportBusy;
}

bool DesktopShellState::_trayCanRefresh() const {
  return !_trayBusy() && !_releaseUpdateBlocksUse() &&
         (_auth.signedIn || _guestAuthorization.has_value());
}

TrayStateRecord DesktopShellState::_trayStateRecord() const {
  return TrayStateRecord{
      .connected = _connected,
      .mode = std::string(name(_proxyMode)),
      .languageCode = inputs_.languageCode,
      .startOnBoot = _settings.startOnBoot,
      .busy = _trayBusy(),
      .requiredUpdate = _releaseUpdateBlocksUse(),
      .canRefresh = _trayCanRefresh(),
  };
}

void DesktopShellState::_publishTrayState() {
  const TrayStateRecord record = _trayStateRecord();
  std::string text = base::encodeJson(record.toJson());
  if (text == _lastTrayStateJson)
    return;
  // Kept before the send: a send that fails is not repeated until the record changes.
  _lastTrayStateJson = std::move(text);
  if (!inputs_.trayChannel)
    return;
  base::Task<void> sending = inputs_.trayChannel->setTrayState(record);
  base::detach(ignoringFailure(std::move(sending)), "Tray state");
}

void DesktopShellState::_scheduleTrayPublication() {
  if (_trayPublicationScheduled)
    return;
  _trayPublicationScheduled = true;
  std::weak_ptr<int> alive = _trayLiveness;
  auto publish = [this, alive] {
    if (alive.expired())
      return;
    _trayPublicationScheduled = false;
    if (attached())
      _publishTrayState();
  };
  if (inputs_.afterNextFrame)
    inputs_.afterNextFrame(std::move(publish));
  else
    _trayPublicationIdle.start(std::move(publish));
}

void DesktopShellState::_configureTrayChannel() {
  if (!inputs_.trayChannel)
    return;
  inputs_.trayChannel->setHandler(
      [this](TrayCommand command) { return _handleTrayCommand(std::move(command)); });
}

void DesktopShellState::_removeTrayChannelHandler() {
  if (inputs_.trayChannel)
    inputs_.trayChannel->removeHandler();
}

base::Task<void> DesktopShellState::_handleTrayCommand(TrayCommand command) {
  const std::string& method = command.method;
  // The menu greys these out while busy, but a command already on its way may still arrive.
  const bool blocked = _trayBusy() || _releaseUpdateBlocksUse();
  if (method == kToggleConnection) {
    if (blocked)
      co_return;
    base::Task<void> toggling = _toggleConnection(inputs_.rootView);
    co_await toggling;
  } else if (method == kSetMode) {
    if (blocked)
      co_return;
    std::optional<std::string> text;
    if (command.argument.is_string())
      text = command.argument.get<std::string>();
    else if (!command.argument.is_null())
      throw base::ArgumentError("mode", "a mode name or null is required");
    base::Task<bool> saving = _saveConnectionMode(ProxyModeCodec::parse(text));
    (void)co_await saving;
  } else if (method == kRefreshData) {
    if (!_trayCanRefresh())
      co_return;
    if (_auth.signedIn) {
      base::Task<void> refreshing = _refreshPlan();
      co_await refreshing;
      co_return;
    }
    _rebuild([&] { _refreshingNodes = true; });
    std::exception_ptr failure;
    try {
      base::Task<void> refreshing = _refreshGuestAuthorization(_authGeneration);
      co_await refreshing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (attached())
      _rebuild([&] { _refreshingNodes = false; });
    if (failure)
      std::rethrow_exception(failure);
  } else if (method == kToggleStartOnBoot) {
    base::Task<void> toggling = _setStartOnBoot(inputs_.rootView, !_settings.startOnBoot);
    co_await toggling;
  } else if (method == kRequestExit) {
    base::Task<void> exiting = _requestClientExit();
    co_await exiting;
  } else if (method == kWindowVisibilityChanged) {
    _setWindowVisible(command.argument.is_boolean() && command.argument.get<bool>());
  }
}

base::Task<void> DesktopShellState::_requestClientExit() {
  if (!_clientExitTask)
    _clientExitTask = _performClientExit();
  return *_clientExitTask;
}

base::Task<void> DesktopShellState::_performClientExit() {
  // A stop that hangs must not keep the program from ending: the runner is told all the same.
  try {
    base::Task<void> stopping = _stopRuntimeForClientExit();
    base::Task<void> limited =
        base::withTimeout(std::move(stopping), kClientExitRuntimeStopMs, clock_);
    co_await limited;
  } catch (...) {
  }
  // What the flows stored meanwhile reaches the disk before the program ends.
  if (inputs_.prefs)
    (void)inputs_.prefs->flush();
  if (inputs_.trayChannel) {
    base::Task<void> completing = inputs_.trayChannel->completeExit();
    base::Task<void> quiet = ignoringFailure(std::move(completing));
    co_await quiet;
  }
}

// Stand-ins of other areas' steps, each doing the least the tray relies on until its flow lands.

// (owned by plans and payment) The node list is read again for the signed-in account.
base::Task<void> DesktopShellState::_refreshPlan() {
  if (!attached() || _plansRefreshing)
    co_return;
  _rebuild([&] { _plansRefreshing = true; });
  std::exception_ptr failure;
  try {
    base::Task<void> loading = _loadNodes(LoadNodesOptions{.throwOnError = true});
    co_await loading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!attached())
    co_return;
  if (failure) {
    _showRuntimeToast(inputs_.rootView, "Refresh failed", failure);
    _addLog("Error", "Plan refresh failed: " + _failureText(failure));
  }
  _rebuild([&] { _plansRefreshing = false; });
}

// (owned by release updates) No release check runs yet, so no update blocks use.
bool DesktopShellState::_releaseUpdateBlocksUse() const {
  return false;
}

} // namespace tovira
