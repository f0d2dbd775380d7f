// Keeping a connection the user asked for up: health checks every 60 s while connected, a
// lost connection after two failed checks in a row or a broken runtime, reconnects with growing
// delays, auto-connect after start-up, and the forced stops when the service revokes offline
// access or the subscription blocks use.
//
// Forced stops raise the connection attempt id so that a connect or switch still running gives
// up; each stop then re-checks its own token after every wait.

#include <algorithm>

#include "api/offline_cache.h"
#include "base/errors.h"
#include "desktop/network_diagnostics.h"
#include "desktop/system_settings_service.h"
#include "models/runtime_error.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

namespace {

// Timing of one check series: 60 s between good checks, 10 s after the first bad one. A line that
// breaks just after a good check is declared lost about 70 s later, plus the time the two probes
// take.
constexpr std::chrono::milliseconds kHealthCheckInterval{60000};
constexpr std::chrono::milliseconds kHealthCheckRetry{10000};
constexpr unsigned kAutoConnectDelayMs = 3000;
constexpr const char* kConnectionLost = "Connection lost; reconnecting automatically";

// The failure has to be rethrown to learn its type, so the pointer must not be null. Something
// thrown that is not a std::exception yields the fixed text.
std::string rawText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

// A failure's own message, without the printed kind.
std::string messageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const base::Error& error) {
    return error.message();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

unsigned milliseconds(std::chrono::milliseconds delay) {
  // A negative delay becomes 0; cast directly to unsigned it would wrap to a wait of weeks.
  return static_cast<unsigned>(std::max<std::int64_t>(delay.count(), 0));
}

} // namespace

// Doubles from 1 s: attempts 0, 1, 2, 3, 4 give 1, 2, 4, 8, 16 s, and from 5 on the 32 is cut to
// 30. The clamp also keeps the shift defined for a negative or very large count.
std::chrono::seconds automaticReconnectDelay(int attempts) {
  const int exponent = std::clamp(attempts, 0, 5);
  return std::chrono::seconds(std::min(1 << exponent, 30));
}

// Ends the whole reconnect series, unlike _stopConnectionHealthMonitoring, which leaves the series
// armed. Clearing the count makes the next armed series begin at 1 s again.
void DesktopShellState::_disableAutomaticReconnect() {
  _autoReconnectArmed = false;
  _autoReconnectAttempts = 0;
  _reconnectTimer.cancel();
  _stopConnectionHealthMonitoring();
}

void DesktopShellState::_scheduleAutomaticReconnect() {
  // Cancelled before the conditions are tested, so a call made while busy, connected or disarmed
  // also drops a reconnect that was already waiting.
  _reconnectTimer.cancel();
  if (!attached() || _releaseBlocksNewConnection() || !_autoReconnectArmed || _connected ||
      _connectionBusy)
    return;
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
      automaticReconnectDelay(_autoReconnectAttempts));
  _reconnectTimer.start(
      milliseconds(delay),
      [this] {
        // _maybeScheduleAutoConnect holds back while this timer is active, so it is cleared before
        // the attempt begins.
        _reconnectTimer.cancel();
        base::detach(_attemptAutomaticReconnect(), "automatic reconnect");
      },
      clock());
}

base::Task<void> DesktopShellState::_attemptAutomaticReconnect() {
  // The same conditions as at scheduling, tested again because up to 30 s have passed and the user
  // may have connected or disarmed meanwhile.
  if (!attached() || _releaseBlocksNewConnection() || !_autoReconnectArmed || _connected ||
      _connectionBusy)
    co_return;
  // Counted before the outcome is known, so the delay grows with each try: after attempt 1 the
  // next schedule waits 2 s, after attempt 2 it waits 4 s.
  ++_autoReconnectAttempts;
  _addLog("Connection", "Automatic reconnect attempt " + std::to_string(_autoReconnectAttempts));
  base::Task<void> connecting = _toggleConnection(inputs_.rootView, true);
  co_await connecting;
}

// Begins a new series with no failures counted; the first check comes after a full interval, not
// at once.
void DesktopShellState::_startConnectionHealthMonitoring() {
  _invalidateConnectionHealthCheck();
  _scheduleConnectionHealthCheck(kHealthCheckInterval);
}

void DesktopShellState::_stopConnectionHealthMonitoring() {
  _healthCheckTimer.cancel();
  _invalidateConnectionHealthCheck();
}

void DesktopShellState::_invalidateConnectionHealthCheck() {
  _healthCheckTimer.cancel();
  // A check that is waiting on a probe is not cancelled. Raising the generation makes it stale
  // instead: its result is refused, and it leaves the running flag alone, which may by then belong
  // to a newer check.
  ++_healthCheckGeneration;
  _healthCheckRunning = false;
  _healthCheckFailures = 0;
}

void DesktopShellState::_scheduleConnectionHealthCheck(std::chrono::milliseconds delay) {
  _healthCheckTimer.cancel();
  if (!_connected || !_autoReconnectArmed || _connectionBusy)
    return;
  _healthCheckTimer.start(
      milliseconds(delay),
      [this] {
        _healthCheckTimer.cancel();
        base::detach(_verifyConnectionHealth(), "connection health check");
      },
      clock());
}

// Decides whether a finished probe still says something about the present connection. The
// arguments are the values noted before the probe; a changed attempt, sign-in, series, mode or
// node makes the result void. A refused result neither counts as a failure nor schedules another
// check.
bool DesktopShellState::_acceptsConnectionHealthCheck(std::int64_t attemptId,
                                                      std::int64_t authGeneration,
                                                      std::int64_t healthGeneration, ProxyMode mode,
                                                      const std::string& nodeId) const {
  if (!_ownsConnectionAttempt(attemptId, authGeneration) ||
      healthGeneration != _healthCheckGeneration || !_connected || !_autoReconnectArmed ||
      _connectionBusy || _proxyMode != mode)
    return false;
  const std::optional<NodeInfo> selected = _selectedNode();
  return selected && selected->id == nodeId;
}

// Runs one check and acts on it: success clears the failure count and waits 60 s, a first failure
// waits 10 s, a second in a row gives the connection up. A good check between two bad ones starts
// the count over.
base::Task<void> DesktopShellState::_verifyConnectionHealth() {
  if (_healthCheckRunning || !_connected || !_autoReconnectArmed || _connectionBusy)
    co_return;
  const std::optional<NodeInfo> node = _selectedNode();
  if (!node)
    co_return;
  // Everything the result is later compared with, and the settings the probe uses, is copied
  // before the first wait, since members can change while the coroutine is suspended.
  const std::int64_t attemptId = _connectionAttemptId;
  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t healthGeneration = _healthCheckGeneration;
  const ProxyMode mode = _proxyMode;
  const std::string probeUrl = _settings.healthProbeUrl;
  const int mixedPort = static_cast<int>(_settings.mixedPort);
  _healthCheckRunning = true;

  std::exception_ptr failure;
  try {
    base::Task<void> verifying = inputs_.runtime->verifyConnection(node->name);
    co_await verifying;
    // In tunnel mode the route must be ready before the probe goes through it; other modes probe
    // through the local mixed port. Without diagnostics the runtime's own checks decide alone.
    if (mode == ProxyMode::tunnel) {
      base::Task<void> routing = inputs_.runtime->waitForTunnelRouteReady();
      co_await routing;
      if (inputs_.diagnostics) {
        base::Task<std::string> probing = inputs_.diagnostics->checkHttpViaTun(probeUrl);
        (void)co_await probing;
      }
    } else if (inputs_.diagnostics) {
      base::Task<std::string> probing = inputs_.diagnostics->checkHttpViaProxy(probeUrl, mixedPort);
      (void)co_await probing;
    }
  } catch (...) {
    // Only stored here, because co_await is not allowed inside a catch handler and handling the
    // loss has to wait.
    failure = std::current_exception();
  }

  if (_acceptsConnectionHealthCheck(attemptId, authGeneration, healthGeneration, mode, node->id)) {
    if (!failure) {
      _healthCheckFailures = 0;
      _scheduleConnectionHealthCheck(kHealthCheckInterval);
    } else if (++_healthCheckFailures == 1) {
      _addLog("Warning", "Connection health check failed; retrying in 10 seconds: " +
                             formatRuntimeError(failure));
      _scheduleConnectionHealthCheck(kHealthCheckRetry);
    } else {
      base::Task<void> losing = _disconnectAfterConnectionLoss(failure);
      co_await losing;
    }
  }
  // If the series was replaced meanwhile, as _disconnectAfterConnectionLoss does once it goes
  // ahead, the flag was already reset and is no longer this check's to clear.
  if (healthGeneration == _healthCheckGeneration)
    _healthCheckRunning = false;
}

base::Task<void> DesktopShellState::_disconnectAfterConnectionLoss(std::exception_ptr failure) {
  if (!_connected || !_autoReconnectArmed || _connectionBusy)
    co_return;
  // Noted before the counters are collected; if the id has moved on after that wait, someone else
  // has taken over the connection and this loss is dropped.
  const std::int64_t seen = _connectionAttemptId;
  // Whatever the core can still tell of its counters goes into the outbox before it is given up.
  base::Task<void> collecting = _collectUsageCounters();
  co_await collecting;
  if (!attached() || !_connected || !_autoReconnectArmed || _connectionBusy ||
      seen != _connectionAttemptId)
    co_return;
  const std::int64_t token = ++_connectionAttemptId;

  // Stops the checks but keeps the reconnect armed and its count, which the schedule at the end
  // relies on.
  _stopConnectionHealthMonitoring();
  _reconnectTimer.cancel();
  // Busy is set together with the loss, so no reconnect or health check can be scheduled until the
  // core has been stopped.
  _rebuild([&] {
    _connected = false;
    _connectionBusy = true;
  });
  _stopConnectionTimer();
  _stopTrafficPolling();
  _stopTrafficMaintenance();
  _resetTrafficStats();
  _publishTrayState();
  _showStateToast(kConnectionLost, "warning");
  _addLog("Error", "Connection lost: " + formatRuntimeError(failure));

  // The stop may have to wait its turn among the connection changes, so it carries the token and
  // tests it again when it finally runs.
  std::function<base::Task<void>()> stop = [this, token] {
    return _stopAfterConnectionLoss(token);
  };
  base::Task<void> stopping = _serializeConnectionMutation<void>(std::move(stop));
  co_await stopping;

  if (!attached() || token != _connectionAttemptId)
    co_return;
  // Must come before the schedule below, which does nothing while busy is set.
  _rebuild([&] { _connectionBusy = false; });
  _publishTrayState();
  // Still armed: the first attempt follows after 1 s.
  _scheduleAutomaticReconnect();
}

// Failures are logged and not passed on, so the caller still gets to clear busy and reconnect. A
// failed core stop does not skip the system proxy either, which would otherwise keep pointing at a
// core given up.
base::Task<void> DesktopShellState::_stopAfterConnectionLoss(std::int64_t token) {
  if (!attached() || token != _connectionAttemptId)
    co_return;
  try {
    base::Task<void> stopping = _stopRuntime();
    co_await stopping;
  } catch (...) {
    _addLog("Error",
            "Runtime stop after connection loss failed: " + rawText(std::current_exception()));
  }
  if (!attached() || token != _connectionAttemptId || !inputs_.systemSettings)
    co_return;
  try {
    base::Task<bool> restoring = inputs_.systemSettings->setSystemProxy(
        {.enabled = false, .port = static_cast<int>(_settings.mixedPort)});
    // A refusal comes back as false and not as an exception, so both are logged, each with its own
    // text.
    const bool restored = co_await restoring;
    if (!restored)
      _addLog("Error", "System proxy cleanup after connection loss was rejected");
  } catch (...) {
    _addLog("Error", "System proxy cleanup after connection loss failed: " +
                         rawText(std::current_exception()));
  }
}

base::Task<void> DesktopShellState::_handleRoutingRuntimeUnhealthy(std::exception_ptr failure) {
  // Read before the system proxy wait, during which the armed state can change.
  const bool wasArmed = _autoReconnectArmed;
  const std::int64_t token = ++_connectionAttemptId;
  _stopConnectionHealthMonitoring();
  // The runtime controller has already given the core up; only the desktop is put back.
  if (inputs_.systemSettings) {
    try {
      base::Task<bool> restoring = inputs_.systemSettings->setSystemProxy(
          {.enabled = false, .port = static_cast<int>(_settings.mixedPort)});
      (void)co_await restoring;
    } catch (...) {
      _addLog("Error", "System proxy cleanup after routing failure failed: " +
                           rawText(std::current_exception()));
    }
  }
  _stopConnectionTimer();
  _stopTrafficPolling();
  _stopTrafficMaintenance();
  _resetTrafficStats();
  if (!attached())
    co_return;
  _rebuild([&] {
    _connected = false;
    _connectionBusy = false;
  });
  _publishTrayState();
  _addLog("Error", "Routing runtime stopped: " + messageOf(failure));
  // If the id was raised during the proxy wait, a newer operation owns the connection, so no
  // reconnect is announced or scheduled for this failure.
  if (wasArmed && token == _connectionAttemptId) {
    _showStateToast(kConnectionLost, "warning");
    _scheduleAutomaticReconnect();
  }
}

// Does nothing while a reconnect or an earlier auto-connect is pending, so repeated calls neither
// stack up nor push the 3 s further out.
void DesktopShellState::_maybeScheduleAutoConnect() {
  if (!attached() || !_runtimeSettingsRestored)
    return;
  if (_reconnectTimer.active() || _autoConnectTimer.active())
    return;
  // Used twice, when the timer is set and again when it fires, because signing out, connecting by
  // hand or an emptied node list within the 3 s must call the connect off.
  auto ready = [this] {
    return attached() && _releaseDecisionReady && !_releaseBlocksNewConnection() &&
           !_automaticNodeChoicePending && !_restoredSubscriptionUnverified &&
           _settings.autoConnect && _auth.signedIn && !_nodes.empty() && !_connected &&
           !_connectionBusy;
  };
  if (!ready())
    return;
  _autoConnectTimer.start(
      kAutoConnectDelayMs,
      [this, ready] {
        _autoConnectTimer.cancel();
        if (ready())
          base::detach(_connectAfterStartup(), "auto-connect");
      },
      clock());
}

base::Task<void> DesktopShellState::_connectAfterStartup() {
  base::Task<void> connecting = _toggleConnection(inputs_.rootView);
  co_await connecting;
}

// True only if both the sign-in generation and the offline scope are still those the work began
// with. An invalid scope on either side never matches, so two invalid ones do not count as equal.
bool DesktopShellState::_ownsUsageScope(std::int64_t authGeneration,
                                        const OfflineAccessScope& scope) const {
  if (!_ownsAuthGeneration(authGeneration) || !scope.isValid())
    return false;
  const OfflineAccessScope present = _offlineScope();
  return present.isValid() && offlineScopeKey(present) == offlineScopeKey(scope);
}

// Revokes in a fixed order: reconnects off, offline access cleared, core stopped, system proxy
// restored, then the shown state. The failure and scope are taken by value because they are needed
// after the waits.
base::Task<void>
DesktopShellState::_handleOfflineAuthorizationFailure(std::exception_ptr failure,
                                                      OfflineAccessScope scope,
                                                      std::optional<std::int64_t> authGeneration) {
  const std::int64_t generation = authGeneration.value_or(_authGeneration);
  const std::int64_t attemptId = _connectionAttemptId;
  // This stop keeps the present attempt id instead of raising it, so any id raised during one of
  // its waits ends it at the next test.
  auto owning = [this, generation, attemptId, scope] {
    return _ownsUsageScope(generation, scope) && attemptId == _connectionAttemptId;
  };
  if (!owning())
    co_return;
  // Comes before the first wait, so that no timer can reconnect while access is being cleared.
  _disableAutomaticReconnect();
  base::Task<void> clearing = _clearOfflineAccess(true, scope);
  co_await clearing;
  if (!owning())
    co_return;
  try {
    base::Task<void> stopping = _stopRuntime();
    co_await stopping;
  } catch (const std::exception&) {
    // The revocation goes on whatever the core says.
  }
  if (!owning())
    co_return;
  base::Task<void> restoring = _restoreSystemProxyQuietly();
  co_await restoring;
  if (!owning())
    co_return;
  _stopConnectionTimer();
  _stopTrafficPolling();
  _stopTrafficMaintenance();
  _resetTrafficStats();
  // The selection goes together with the list, so no selected id is left naming a node that is
  // gone.
  _rebuild([&] {
    _connected = false;
    _connectionBusy = false;
    _nodes.clear();
    _selectedNodeId.reset();
  });
  _addLog("Warning", "Offline access revoked: " + formatRuntimeError(failure));
}

// Takes an optional test from the caller, which is asked at the start and again after each wait;
// an empty one counts as consent.
base::Task<void> DesktopShellState::_stopRuntimeForSubscriptionBlock(OwnershipTest canContinue) {
  const std::int64_t authGeneration = _authGeneration;
  if (canContinue && !canContinue())
    co_return;
  // Must be read before the next line, which clears the armed flag. Between two reconnect attempts
  // that flag alone shows there is something to stop.
  const bool active = _connected || _connectionBusy || _autoReconnectArmed;
  _disableAutomaticReconnect();
  const std::int64_t attemptId = ++_connectionAttemptId;
  // Joins this stop's own token with the caller's test, so either one can end it. It is also
  // handed to the runtime stop.
  OwnershipTest owning = [this, attemptId, authGeneration, canContinue] {
    return _ownsConnectionAttempt(attemptId, authGeneration) && (!canContinue || canContinue());
  };
  // A latency test of the blocked account's nodes has nothing left to show.
  _cancelNodeLatencyTest();
  if (!active)
    co_return;

  try {
    base::Task<bool> stopping = _stopRuntimePreservingUsage(owning);
    const bool stopped = co_await stopping;
    if (!stopped)
      co_return;
  } catch (...) {
    // A stop that has been overtaken ends silently; one that still owns the connection logs the
    // error and goes on to the system proxy and the shown state.
    if (!owning())
      co_return;
    _addLog("Error",
            "Runtime stop after subscription block failed: " + rawText(std::current_exception()));
  }
  if (!owning())
    co_return;
  if (inputs_.systemSettings) {
    try {
      base::Task<bool> restoring = inputs_.systemSettings->setSystemProxy(
          {.enabled = false, .port = static_cast<int>(_settings.mixedPort)});
      (void)co_await restoring;
    } catch (...) {
      if (owning())
        _addLog("Error", "System proxy stop after subscription block failed: " +
                             rawText(std::current_exception()));
    }
  }
  if (!owning())
    co_return;
  _stopConnectionTimer();
  _stopTrafficPolling();
  _stopTrafficMaintenance();
  _resetTrafficStats();
  _rebuild([&] {
    _connected = false;
    _connectionBusy = false;
    _connectedAt.reset();
    _setConnectedDuration(0);
  });
  _publishTrayState();
  _addLog("Warning", "Proxy stopped because subscription access is blocked");
}

} // namespace tovira
