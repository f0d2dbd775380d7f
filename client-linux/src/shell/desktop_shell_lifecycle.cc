// Start-up, lifecycle changes, language changes and teardown of the controller.

#include "base/task.h"
#include "desktop/system_settings_service.h"
#include "nodes/node_latency_tester.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

// The stored sign-in comes back, or guest access starts; a restore that fails still leaves the
// client usable as a guest.
base::Task<void> bootstrapAuthRecovering(DesktopShellState* shell) {
  std::exception_ptr failure;
  try {
    base::Task<void> restore = shell->_bootstrapAuth();
    co_await restore;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    base::Task<void> recovery = shell->_recoverAuthBootstrapFailure(failure);
    co_await recovery;
  }
}

} // namespace

void DesktopShellState::startUp() {
  if (startedUp_ || _tornDown)
    return;
  // From here on the controller is attached: lifecycle changes are received and flows may
  // change state. No review prompt rule of an earlier attachment is carried over (its flow
  // makes one at first use).
  startedUp_ = true;

  // Each step runs on its own; none waits for another.
  _reportActivation("firstLaunch", {});
  _runtimeSettingsRestore = _restoreRuntimeSettings();
  base::detach(*_runtimeSettingsRestore, "Runtime settings restore");
  base::detach(_restoreAdministratorState(), "Administrator state");
  _authBootstrap = bootstrapAuthRecovering(this);
  base::detach(*_authBootstrap, "Auth bootstrap");
  base::detach(_loadNodes(), "Load nodes");
  base::detach(_loadPlans(), "Load plans");
  base::detach(_loadHomepageAnnouncement(), "Load homepage announcement");
  _subscriptionSyncTimer.start(
      kSubscriptionSyncMs,
      [this] { base::detach(_synchronizeSubscription(), "Subscription sync"); }, clock_);
  // Waits for the settings restore itself.
  base::detach(_initializeReleaseUpdates(), "Release updates");
  _configureTrayChannel();
  _publishTrayState();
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
    _setWindowVisible(true);
    base::detach(_synchronizeSubscription(), "Subscription sync");
    base::detach(_loadHomepageAnnouncement(), "Load homepage announcement");
    if (_releaseUpdatesInitialized) {
      // Only a required update is looked for when the user turned automatic checks off; a
      // failure here is of no interest to anyone.
      base::spawn([this]() -> base::Task<void> {
        try {
          base::Task<void> check = _performReleaseCheck(!_settings.autoCheckUpdates);
          co_await check;
        } catch (...) {
        }
      });
    }
    return;
  case ShellLifecycle::inactive:
    _setWindowVisible(true);
    return;
  case ShellLifecycle::detached:
    _disableAutomaticReconnect();
    // A connect still running is stopped too: the window is going away.
    if (_connected || _connectionBusy)
      base::detach(_stopRuntimeForClientExit(), "Runtime stop for exit");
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
  _cancelOwnNodeImport(false);
  _closePaymentSession();
  // Lifecycle changes stop counting once `_tornDown` is set below; tray messages stop now.
  _removeTrayChannelHandler();

  _disableAutomaticReconnect();
  // Only a finished connection is stopped here; a connect still running gives up through its
  // ownership token below.
  if (_connected)
    base::detach(_stopRuntimeForClientExit(), "Runtime stop for exit");
  ++_connectionAttemptId;
  _connectionMutations.reset();

  _trafficPollTimer.cancel();
  _subscriptionSyncTimer.cancel();
  _stopConnectionEventCapture();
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
  if (_latencyTestSession)
    _latencyTestSession->cancel();
  _latencyTestSession.reset();
  _startupLatencyRetestCallback.cancel();
  _tornDown = true;
  _connectedDurationSeconds.reset();
  renderRequest_.cancel();
}

base::Task<void> DesktopShellState::_stopRuntimeForClientExit() {
  // One stop per process, whoever asks first: the exit, a detach and teardown wait for the
  // same work.
  if (!_runtimeStopForExit)
    _runtimeStopForExit = _performRuntimeStopForClientExit();
  return *_runtimeStopForExit;
}

base::Task<void> DesktopShellState::_performRuntimeStopForClientExit() {
  _disableAutomaticReconnect();
  // Every connection flow still running loses its ownership.
  ++_connectionAttemptId;
  // A teardown from the controller's destructor leaves this stop running after the controller is
  // gone, and the desktop's settings and the core must still come back: what it needs is taken
  // now, and nothing of the controller is touched after the first wait.
  const SystemSettingsService* systemSettings = inputs_.systemSettings;
  ProxyRuntime* runtime = inputs_.runtime;
  const int port = static_cast<int>(_settings.mixedPort);
  // The user's own proxy settings come back first: the program may end before the stop does.
  if (systemSettings) {
    try {
      base::Task<bool> setting = systemSettings->setSystemProxy({.enabled = false, .port = port});
      (void)co_await setting;
    } catch (...) {
    }
  }
  // The runtime is stopped although the attempt moved on.
  if (runtime) {
    try {
      base::Task<void> stopped = runtime->stop();
      co_await stopped;
    } catch (...) {
    }
  }
}

base::Task<void> DesktopShellState::_restoreAdministratorState() {
  if (!inputs_.systemSettings)
    co_return;
  std::weak_ptr<int> alive = _connectionLiveness;
  base::Task<bool> administrator = inputs_.systemSettings->isAdministrator();
  const bool isAdministrator = co_await administrator;
  // The answer may come after the controller is gone.
  if (alive.expired())
    co_return;
  _rebuild([&] { _runningAsAdministrator = isAdministrator; });
}

void DesktopShellState::_setWindowVisible(bool visible) {
  if (_windowVisible == visible)
    return;
  _windowVisible = visible;
  if (!attached())
    return;
  _rebuild();
  // The live traffic refresh runs only while the window shows it; a batch of connection events
  // waits longer while nobody looks, and is recorded at once when the window shows again.
  _rescheduleConnectionEventFlush();
  if (!visible) {
    _trafficPollTimer.cancel();
  } else {
    _flushConnectionEvents();
    if (_connected)
      _startTrafficPolling();
  }
}

} // namespace tovira
