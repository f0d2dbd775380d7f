// Steps of account-bound flows that signing in and out call but that are built later: payment,
// activation milestones and the update resume. Each flow replaces its own as it
// lands; until then a client without them has nothing to cancel, load or report.

#include "shell/desktop_shell_state.h"

namespace tovira {

void DesktopShellState::_closePaymentSession() {}

base::Task<void> DesktopShellState::_clearUpdateConnectionResume() {
  return base::completedTask();
}

void DesktopShellState::_reportActivation(std::string, std::string) {}

} // namespace tovira
