// LAN sharing: the settings switch that shares the mixed port with the local network behind the
// fixed user name and a generated password, and the password reset. Each change is applied to a
// running core, undone as far as it can be when it fails, and runs after every earlier change
// on a chain of its own (not the connection chain: a LAN change may overlap a connect).
//
// A reset that reaches a running core leaves no connection made with the old password open: the
// runtime closes the core's connections whenever the password it renders changes.

#include <exception>

#include "base/errors.h"
#include "base/prefs.h"
#include "models/runtime_error.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"
#include "stores/lan_sharing_credentials.h"

namespace tovira {

namespace {

constexpr const char* kLanSharingFailed = "LAN sharing failed";
constexpr const char* kLanSharingNotSaved =
    "LAN sharing could not be saved. Check available storage.";

} // namespace

base::Task<void>
DesktopShellState::_withLanSharingMutation(std::function<base::Task<void>()> body) {
  base::Task<base::SerialChain::Guard> joining = _lanSharingMutations.join();
  base::SerialChain::Guard link = co_await joining;
  base::Task<void> running = body();
  co_await running;
}

base::Task<void> DesktopShellState::_setLanSharing(bool enabled) {
  base::Task<void> change =
      _withLanSharingMutation([this, enabled] { return _setLanSharingInChain(enabled); });
  return change;
}

base::Task<void> DesktopShellState::_rotateLanSharingPassword() {
  return _withLanSharingMutation([this] { return _rotateLanSharingPasswordInChain(); });
}

base::Task<void> DesktopShellState::_persistLanSharing(bool enabled) {
  base::Prefs* prefs = inputs_.prefs;
  if (prefs) {
    base::Task<bool> writing = prefs->setBool(kLanSharingKey, enabled);
    if (co_await writing)
      co_return;
    if (!enabled) {
      base::Task<bool> removing = prefs->remove(kLanSharingKey);
      if (co_await removing)
        co_return;
    }
  }
  // A refused write has already been undone in the store, which holds what the file holds.
  throw base::StateError(kLanSharingNotSaved);
}

base::Task<void> DesktopShellState::_setLanSharingInChain(bool enabled) {
  const std::weak_ptr<int> alive = _connectionLiveness;
  base::Prefs* prefs = inputs_.prefs;
  std::optional<bool> storedBefore;
  bool storedOn = false;
  std::exception_ptr failure;
  try {
    if (enabled) {
      base::Task<std::string> loading = inputs_.lanSharingCredentials->ensureLoaded();
      (void)co_await loading;
    }
    if (prefs)
      storedBefore = prefs->getBool(kLanSharingKey);
    if (enabled) {
      base::Task<void> storing = _persistLanSharing(true);
      co_await storing;
      storedOn = true;
    }
    if (alive.expired())
      co_return;
    if (_connected) {
      RoutingApplyOptions options;
      options.lanSharing = enabled;
      base::Task<void> applying = _applyRoutingToRuntime(_routingSnapshot, options);
      co_await applying;
    }
    if (alive.expired() || !attached())
      co_return;
    _rebuild([&] { _settings = _settings.copyWith({.lanSharing = enabled}); });
    if (!enabled) {
      // Stored only now: until the core stopped sharing, the stored on was the truth.
      base::Task<void> storing = _persistLanSharing(false);
      co_await storing;
    }
    _addLog("Info", std::string("LAN sharing: ") + (enabled ? "On" : "Off"));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;
  if (storedOn && prefs) {
    try {
      bool restored = false;
      if (!storedBefore) {
        base::Task<bool> removing = prefs->remove(kLanSharingKey);
        restored = co_await removing;
      }
      if (!restored) {
        base::Task<void> storing = _persistLanSharing(storedBefore.value_or(false));
        co_await storing;
      }
    } catch (...) {
      _addLog("Error",
              "LAN sharing preference restore failed: " + _failureText(std::current_exception()));
    }
    if (alive.expired())
      co_return;
  }
  if (isRoutingRuntimeUnhealthy(failure)) {
    base::Task<void> handling = _handleRoutingRuntimeUnhealthy(failure);
    co_await handling;
    if (alive.expired())
      co_return;
  }
  _showStateRuntimeToast(kLanSharingFailed, failure);
  _addLog("Error", std::string(kLanSharingFailed) + ": " + _failureText(failure));
}

base::Task<void> DesktopShellState::_rotateLanSharingPasswordInChain() {
  LanSharingCredentials* credentials = inputs_.lanSharingCredentials;
  if (!credentials)
    throw base::StateError("LAN sharing credentials are unavailable");
  const std::weak_ptr<int> alive = _connectionLiveness;
  base::Task<std::string> loading = credentials->ensureLoaded();
  const std::string previous = co_await loading;
  std::exception_ptr failure;
  try {
    base::Task<std::string> rotating = credentials->rotate();
    (void)co_await rotating;
    if (alive.expired())
      co_return;
    // The core gets the new password; the runtime closes what came in with the old one.
    if (_connected && _settings.lanSharing) {
      base::Task<void> applying = _applyRoutingToRuntime(_routingSnapshot);
      co_await applying;
    }
    if (alive.expired())
      co_return;
    _rebuild();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    base::Task<void> restoring = credentials->restore(previous);
    co_await restoring;
  } catch (...) {
    if (!alive.expired())
      _addLog("Error",
              "LAN sharing password restore failed: " + _failureText(std::current_exception()));
  }
  if (alive.expired())
    co_return;
  if (isRoutingRuntimeUnhealthy(failure)) {
    base::Task<void> handling = _handleRoutingRuntimeUnhealthy(failure);
    co_await handling;
    if (alive.expired())
      co_return;
  }
  _addLog("Error", std::string(kLanSharingFailed) + ": " + formatRuntimeError(failure));
}

} // namespace tovira
