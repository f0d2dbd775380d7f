// Stand-ins for the connection's operations until that area lands.

#include "shell/desktop_shell_state.h"

namespace tovira {

base::Task<void> DesktopShellState::_toggleConnection(ViewHandle, bool) {
  co_return;
}

// The sign-in half is left to _ownsAuthGeneration, which also asks for signedIn, so an attempt is
// lost on sign-out even if both numbers still match.
bool DesktopShellState::_ownsConnectionAttempt(std::int64_t attemptId,
                                               std::int64_t authGeneration) const {
  return attached() && attemptId == _connectionAttemptId && _ownsAuthGeneration(authGeneration);
}

// An empty test counts as permission, so false comes back only when a test was given and refuses;
// _restartConnectedRuntimeForMode takes that false as a changed session and throws.
base::Task<bool> DesktopShellState::_stopRuntimePreservingUsage(OwnershipTest canContinue) {
  co_return !canContinue || canContinue();
}

base::Task<bool> DesktopShellState::_applySystemProxy(bool, std::optional<int>) {
  co_return false;
}

void DesktopShellState::_stopConnectionTimer() {
  _connectionTimer.cancel();
}

// The armed flag goes down together with the timer, because _applyConnectionMode reads the flag to
// decide whether health monitoring is paused and resumed.
void DesktopShellState::_disableAutomaticReconnect() {
  _autoReconnectArmed = false;
  _autoReconnectAttempts = 0;
  _reconnectTimer.cancel();
}

void DesktopShellState::_maybeScheduleAutoConnect() {}

base::Task<void> DesktopShellState::_handleRoutingRuntimeUnhealthy(std::exception_ptr) {
  co_return;
}

base::Task<void>
DesktopShellState::_handleOfflineAuthorizationFailure(std::exception_ptr, OfflineAccessScope,
                                                      std::optional<std::int64_t>) {
  co_return;
}

base::Task<void> DesktopShellState::_stopRuntimeForSubscriptionBlock(OwnershipTest) {
  co_return;
}

} // namespace tovira
