// Start-up, lifecycle changes, language changes and teardown of the controller.

#include "shell/desktop_shell_state.h"

namespace tovira {

void DesktopShellState::startUp() {
  if (startedUp_)
    return;
  startedUp_ = true;
  // Each step runs on its own; none waits for another. Flows add their steps here, in the
  // order of start-up, as they are built.
}

void DesktopShellState::onLifecycleChange(ShellLifecycle state) {
  if (!attached())
    return;
  switch (state) {
  case ShellLifecycle::hidden:
  case ShellLifecycle::paused:
    _setWindowVisible(false);
    return;
  case ShellLifecycle::resumed:
  case ShellLifecycle::inactive:
    _setWindowVisible(true);
    return;
  case ShellLifecycle::detached:
    _disableAutomaticReconnect();
    // A connect still running is stopped too: the window is going away.
    if (_connected || _connectionBusy)
      _stopRuntimeForClientExit();
    return;
  }
}

void DesktopShellState::onLanguageChange(std::string languageCode) {
  if (languageCode == inputs_.languageCode)
    return;
  inputs_.languageCode = std::move(languageCode);
  // The tray menu speaks the window's language.
  if (attached())
    _publishTrayState();
}

void DesktopShellState::tearDown() {
  if (_tornDown)
    return;
  _disableAutomaticReconnect();
  // Only a finished connection is stopped here; a connect still running gives up through its
  // ownership token below.
  if (_connected)
    _stopRuntimeForClientExit();
  ++_connectionAttemptId;
  _connectionMutations.reset();

  _trafficPollTimer.cancel();
  _subscriptionSyncTimer.cancel();
  _connectionEventFlushTimer.cancel();
  _trafficMaintenanceTimer.cancel();
  _connectionTimer.cancel();
  _autoConnectTimer.cancel();
  _healthCheckTimer.cancel();
  _reconnectTimer.cancel();
  _latencyCooldownTimer.cancel();
  _routingSyncTimer.cancel();
  _guestRefreshTimer.cancel();
  _guestToastTimer.cancel();

  ++_latencyTestGeneration;
  _tornDown = true;
  _connectedDurationSeconds.reset();
  renderRequest_.cancel();
}

void DesktopShellState::_stopRuntimeForClientExit() {}

void DesktopShellState::_setWindowVisible(bool visible) {
  if (_windowVisible == visible)
    return;
  _rebuild([&] { _windowVisible = visible; });
}

void DesktopShellState::_publishTrayState() {}

} // namespace tovira
