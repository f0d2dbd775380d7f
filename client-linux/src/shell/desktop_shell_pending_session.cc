// Stand-ins for the sign-in session's operations until that area lands; they keep the
// behaviour of a client that nobody signed in to.

#include "base/errors.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

// The number alone is not enough: with a matching generation but signedIn false, the answer is
// still no.
bool DesktopShellState::_ownsAuthGeneration(std::int64_t generation) const {
  return attached() && generation == _authGeneration && _auth.signedIn;
}

// Narrower than the generation check: a token replaced within the same generation ends ownership
// too, and an absent token equals no string.
bool DesktopShellState::_ownsAuthSession(std::int64_t generation,
                                         const std::string& accessToken) const {
  return _ownsAuthGeneration(generation) && _auth.accessToken == accessToken;
}

bool DesktopShellState::_requireLogin(const ViewHandle&, const std::string&) {
  return _auth.signedIn;
}

bool DesktopShellState::_requireProxyAccess(const ViewHandle&) {
  return _auth.signedIn;
}

base::Task<void> DesktopShellState::_logout(bool) {
  co_return;
}

base::Task<void> DesktopShellState::_clearRejectedPersistedAuth(std::int64_t) {
  co_return;
}

base::Task<void> DesktopShellState::_stopRuntimeAfterSignOut(OwnershipTest) {
  co_return;
}

base::Task<void> DesktopShellState::_clearOfflineAccess(bool, std::optional<OfflineAccessScope>) {
  co_return;
}

// A missing token and an empty one are refused alike, before the request is called.
base::Task<void>
DesktopShellState::_withFreshAuth(std::function<base::Task<void>(std::string)> request) {
  if (!_auth.accessToken || _auth.accessToken->empty())
    throw base::StateError("missing bearer token");
  // The request takes the token by value, so a later change to _auth does not alter the one it was
  // given.
  base::Task<void> call = request(*_auth.accessToken);
  co_await call;
}

} // namespace tovira
