// Flows that start-up, lifecycle changes and teardown start but that later areas build: the
// settings restore, plans, announcements, subscription sync, release decisions, the tray, the
// connection-event capture.
// Until its flow lands, each stand-in does the least that the rest of the controller relies on,
// as its comment says.

#include <cstdio>

#include "base/errors.h"
#include "base/task.h"
#include "models/runtime_error.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"

namespace tovira {

// Waits for the stale system-proxy recovery, then marks the settings restored with the
// defaults (the stored settings are read once their flow lands) and offers the milestone to
// auto-connect.
base::Task<void> DesktopShellState::_restoreRuntimeSettings() {
  if (inputs_.startupSystemProxyRecovery) {
    base::Task<bool> recovery = *inputs_.startupSystemProxyRecovery;
    try {
      co_await recovery;
    } catch (...) {
    }
  }
  if (!attached())
    co_return;
  _rebuild([&] { _runtimeSettingsRestored = true; });
  _maybeScheduleAutoConnect();
  _publishTrayState();
}

// Plans, the homepage announcement and the subscription sync: nothing is loaded yet.
base::Task<void> DesktopShellState::_loadPlans() {
  co_return;
}

base::Task<void> DesktopShellState::_loadHomepageAnnouncement() {
  co_return;
}

base::Task<void> DesktopShellState::_synchronizeSubscription() {
  co_return;
}

// Without a release check the start-up decision is "no update": known once the settings are
// restored, when the milestone is offered to auto-connect.
base::Task<void> DesktopShellState::_initializeReleaseUpdates() {
  if (_runtimeSettingsRestore) {
    base::Task<void> restore = *_runtimeSettingsRestore;
    try {
      co_await restore;
    } catch (...) {
    }
  }
  if (!attached())
    co_return;
  _releaseUpdatesInitialized = true;
  _releaseDecisionReady = true;
  _maybeScheduleAutoConnect();
}

base::Task<void> DesktopShellState::_performReleaseCheck(bool) {
  co_return;
}

// The tray: no channel handler is installed and nothing is published yet.
void DesktopShellState::_configureTrayChannel() {}

void DesktopShellState::_removeTrayChannelHandler() {}

void DesktopShellState::_publishTrayState() {}

// The connection-event capture: only its flush timer exists yet.
void DesktopShellState::_stopConnectionEventCapture() {
  _connectionEventFlushTimer.cancel();
}

} // namespace tovira
