// Flows that start-up, lifecycle changes and teardown start but that later areas build: plans
// and payment, release decisions.
// Until its flow lands, each stand-in does the least that the rest of the controller relies on,
// as its comment says.

#include "base/errors.h"
#include "base/task.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

// Plans: nothing is loaded yet.
base::Task<void> DesktopShellState::_loadPlans() {
  co_return;
}

// Payment: no session exists yet that the account data could ready.
base::Task<void> DesktopShellState::_ensurePaymentSession() {
  return base::completedTask();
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

} // namespace tovira
