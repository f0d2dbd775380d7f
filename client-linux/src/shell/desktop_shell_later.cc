// Flows that start-up, lifecycle changes and teardown start but that later areas build: the
// sign-in restore and guest access, plans, announcements, subscription sync, release decisions,
// the connection-event capture.
// Until its flow lands, each stand-in does the least that the rest of the controller relies on,
// as its comment says.

#include <cstdio>

#include "base/errors.h"
#include "base/task.h"
#include "models/runtime_error.h"
#include "shell/desktop_shell_state.h"
#include "stores/persisted_auth_storage.h"

namespace tovira {

// Installs the stored sign-in as it was stored and applies the account's verified offline
// manifest; then loads the node list and offers the milestone to auto-connect. Confirming the
// session with the service and guest access without a stored sign-in come with their flows.
base::Task<void> DesktopShellState::_bootstrapAuth() {
  const std::int64_t generation = _authGeneration;
  if (!inputs_.authStorage)
    co_return;
  base::Task<std::optional<PersistedAuth>> load = inputs_.authStorage->load();
  std::optional<PersistedAuth> stored = co_await load;
  if (!attached() || _authGeneration != generation)
    co_return;
  if (!stored || stored->accessToken.empty())
    co_return;
  _rebuild([&] {
    ++_authSessionRevision;
    _auth = AuthState{.signedIn = true,
                      .accessToken = stored->accessToken,
                      .refreshToken = stored->refreshToken,
                      .user = stored->user};
  });
  base::Task<void> offline = _restoreOfflineManifest();
  co_await offline;
  if (!_ownsAuthGeneration(generation))
    co_return;
  _maybeScheduleAutoConnect();
  base::detach(_loadNodes(), "Load nodes");
}

// The failure goes to standard output, never to the in-app log; guest access comes with its
// flow.
base::Task<void> DesktopShellState::_recoverAuthBootstrapFailure(std::exception_ptr failure) {
  std::printf("TOVIRA auth bootstrap failed: %s\n", formatRuntimeError(failure).c_str());
  std::fflush(stdout);
  co_return;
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

// The connection-event capture: only its flush timer exists yet.
void DesktopShellState::_stopConnectionEventCapture() {
  _connectionEventFlushTimer.cancel();
}

} // namespace tovira
