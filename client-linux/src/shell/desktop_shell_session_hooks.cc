// Steps of account-bound flows that signing in and out call but that are built later: account
// data, own-node import, payment, entitlements, the usage outbox, activation
// milestones and the update resume. Each flow replaces its own as it lands; until then a client
// without them has nothing to cancel, load or report.

#include "shell/desktop_shell_state.h"

namespace tovira {

// The account page is shown; the entry point's guest lifecycle event comes with that area.
void DesktopShellState::_openAccount(std::string) {
  _rebuild([&] { _pageIndex = 3; });
}

void DesktopShellState::_closePaymentSession() {}

base::Task<void> DesktopShellState::_clearUpdateConnectionResume() {
  return base::completedTask();
}

void DesktopShellState::_maybeShowExpiryReminder() {}

base::Task<void> DesktopShellState::_enforceUserEntitlements(UserInfo, std::int64_t) {
  return base::completedTask();
}

void DesktopShellState::_retryOfflineUsageOutbox(bool) {}

void DesktopShellState::_loadAccountBoundData(std::string) {}

void DesktopShellState::_reportActivation(std::string, std::string) {}

} // namespace tovira
