// Usage while connected: the core's cumulative totals are read, the bytes since the last reading
// go into the offline usage outbox in the keyring, and the outbox is sealed and delivered entry
// by entry, each with its id as the report's nonce. What cannot be delivered now stays for the
// next pass, sign-in or start-up.
//
// Three tokens keep overlapping passes apart: the usage sample generation (a new core counts
// from zero), the auth generation and the offline scope (the outbox belongs to one user on one
// device).

#include <exception>
#include <string>

#include "api/tovira_api.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "runtime/proxy_runtime.h"
#include "shell/desktop_shell_state.h"

namespace tovira {

// Stricter than `_ownsUsageScope` alone: the connection must still be up and the core's counters
// must not have been reset, so a reading begun before a disconnect or a reset is not booked
// afterwards.
bool DesktopShellState::_ownsUsageSample(std::int64_t sampleGeneration, std::int64_t authGeneration,
                                         const OfflineAccessScope& scope) const {
  return _connected && sampleGeneration == _usageSampleGeneration &&
         _ownsUsageScope(authGeneration, scope);
}

// Both steps belong together: the zero baseline suits a core that counts from nothing, and the new
// generation disowns readings still in flight. A collection begun in generation 3 finds 4 when it
// resumes and leaves the fresh baseline alone.
void DesktopShellState::_resetUsageReportState() {
  ++_usageSampleGeneration;
  _usageBaseline = RuntimeUsageCounters{};
}

base::Task<void> DesktopShellState::_collectUsageCounters() {
  return _usageCollection.run([this] { return _runUsageCollection(); });
}

base::Task<void> DesktopShellState::_runUsageCollection() {
  if (!_connected || !inputs_.runtime || !inputs_.offlineUsageOutbox)
    co_return;
  // Node, scope and generations are taken before the first `co_await`, so the bytes are booked to
  // the node selected when the reading began, even if the selection changes meanwhile.
  const std::optional<NodeInfo> node = _selectedNode();
  const OfflineAccessScope scope = _offlineScope();
  const std::int64_t authGeneration = _authGeneration;
  const std::int64_t sampleGeneration = _usageSampleGeneration;
  const std::weak_ptr<int> alive = _connectionLiveness;
  // Liveness is tested first because `this` may be gone after an await; the short circuit keeps
  // the member call from touching a destroyed object.
  auto owns = [this, alive, sampleGeneration, authGeneration, scope] {
    return !alive.expired() && _ownsUsageSample(sampleGeneration, authGeneration, scope);
  };
  if (!node || !owns())
    co_return;
  try {
    base::Task<RuntimeUsageCounters> reading = inputs_.runtime->fetchUsageCounters();
    const RuntimeUsageCounters counters = co_await reading;
    if (!owns())
      co_return;
    // With a baseline of 1000 uploaded bytes and a reading of 1500, 500 go into the outbox and the
    // baseline then moves to 1500.
    const RuntimeUsageCounters delta = counters.since(_usageBaseline);
    if (delta.uploadTotal > 0 || delta.downloadTotal > 0) {
      base::Task<OfflineUsageAccumulation> adding =
          inputs_.offlineUsageOutbox->accumulate(OfflineUsageSample{
              .downloadBytes = delta.downloadTotal,
              .nodeName = node->name,
              .recordedAt = base::DateTime::now(),
              .scope = scope,
              .uploadBytes = delta.uploadTotal,
          });
      const OfflineUsageAccumulation added = co_await adding;
      // Liveness alone is asked here, not ownership: the outbox has already dropped these entries,
      // so the loss is logged even if the session changed during the write.
      if (alive.expired())
        co_return;
      for (const OfflineUsageOutboxEntry& dropped : added.dropped)
        _addLog("Warning", "Usage outbox full; dropped the oldest report: " +
                               describeOfflineUsageEntry(dropped));
    }
    // A reset during the write has already zeroed the baseline for the next core; storing the old
    // core's totals over it would spoil the next difference.
    if (!owns())
      co_return;
    _usageBaseline = counters;
  } catch (...) {
    // The baseline stays: the bytes are counted again at the next collection.
    if (owns())
      _addLog("Warning", "Usage collection deferred: " + _failureText(std::current_exception()));
  }
}

void DesktopShellState::_startTrafficMaintenance() {
  // Cancelling first lets a repeated start begin a new interval instead of relying on the timer's
  // earlier state.
  _trafficMaintenanceTimer.cancel();
  _trafficMaintenanceTimer.start(
      kTrafficMaintenanceMs,
      [this] { base::detach(_refreshTrafficMaintenance(), "Usage maintenance"); }, clock_);
}

void DesktopShellState::_stopTrafficMaintenance() {
  _trafficMaintenanceTimer.cancel();
}

base::Task<void> DesktopShellState::_refreshTrafficMaintenance() {
  // A tick that arrives while the previous pass still waits is skipped, so slow passes do not pile
  // up. The flag is therefore cleared on each exit below where the object still lives.
  if (!attached() || !_connected || _trafficMaintenanceRunning)
    co_return;
  const std::int64_t authGeneration = _authGeneration;
  const OfflineAccessScope scope = _offlineScope();
  const std::weak_ptr<int> alive = _connectionLiveness;
  _trafficMaintenanceRunning = true;
  base::Task<void> collecting = _collectUsageCounters();
  co_await collecting;
  if (alive.expired())
    co_return;
  // The session changed while collecting. The flag is released here too, or later ticks would
  // return at once for good.
  if (!_ownsUsageScope(authGeneration, scope)) {
    _trafficMaintenanceRunning = false;
    co_return;
  }
  // Flushing comes after collecting, so bytes just added to the outbox can be sealed and sent in
  // the same pass.
  base::Task<void> flushing = _flushUsageReport();
  co_await flushing;
  if (!alive.expired())
    _trafficMaintenanceRunning = false;
}

base::Task<void> DesktopShellState::_flushUsageReport() {
  // Without an access token nothing is sealed or sent; what the outbox holds stays there.
  if (_usageFlushRunning || !_auth.accessToken || _auth.accessToken->empty() ||
      !inputs_.offlineUsageOutbox)
    co_return;
  const OfflineAccessScope scope = _offlineScope();
  if (!scope.isValid())
    co_return;
  const std::int64_t authGeneration = _authGeneration;
  const std::weak_ptr<int> alive = _connectionLiveness;
  _usageFlushRunning = true;
  try {
    base::Task<std::vector<OfflineUsageOutboxEntry>> sealing =
        inputs_.offlineUsageOutbox->sealPending(scope);
    (void)co_await sealing;
    if (alive.expired())
      co_return;
    // A sign-in or sign-out during sealing skips the delivery but still falls through to the end,
    // where the running flag is cleared.
    if (_ownsUsageScope(authGeneration, scope)) {
      // Sealing was done just above, hence `false`. Passing the scope is what lets this call past
      // the check for a running flush, which would otherwise stop it because this method has set
      // that flag itself.
      base::Task<void> delivering = _deliverOfflineUsageOutbox(scope, false);
      co_await delivering;
      if (alive.expired())
        co_return;
    }
  } catch (...) {
    if (alive.expired())
      co_return;
    if (_ownsUsageScope(authGeneration, scope))
      _addLog("Error", "Usage report failed: " + _failureText(std::current_exception()));
  }
  _usageFlushRunning = false;
}

// Starts a delivery without waiting for it. With no scope given it uses the current one and gives
// way to a running flush.
void DesktopShellState::_retryOfflineUsageOutbox(bool sealPending) {
  base::detach(_deliverOfflineUsageOutbox(std::nullopt, sealPending), "Usage outbox delivery");
}

// Sends the sealed entries of one scope in the order the outbox loads them. A delivered or
// rejected entry is removed, while a transient or authorization failure ends the loop. For entries
// A, B and C where A is accepted, B rejected and C meets an unreachable service, A and B are
// removed, C stays, and the user is refreshed because A was delivered.
base::Task<void>
DesktopShellState::_deliverOfflineUsageOutbox(std::optional<OfflineAccessScope> givenScope,
                                              bool sealPending) {
  if ((_usageFlushRunning && !givenScope) || !inputs_.offlineUsageOutbox || !inputs_.api)
    co_return;
  const OfflineAccessScope scope = givenScope.value_or(_offlineScope());
  const std::int64_t authGeneration = _authGeneration;
  const std::weak_ptr<int> alive = _connectionLiveness;
  auto owner = [this, alive, authGeneration, scope] {
    return !alive.expired() && _ownsUsageScope(authGeneration, scope);
  };
  // One delivery per auth generation at a time. A new sign-in has another generation, so it need
  // not wait for the old session's delivery to wind down.
  if (!owner() || _usageDeliveryGeneration == authGeneration)
    co_return;
  _usageDeliveryGeneration = authGeneration;
  // The delivery mark is this generation's whichever way the delivery ends.
  struct Delivery {
    DesktopShellState& state;
    std::weak_ptr<int> alive;
    std::int64_t generation;
    // The generation is compared before clearing because a newer session may have set its own mark
    // meanwhile; liveness comes first because `state` may no longer exist.
    ~Delivery() {
      if (!alive.expired() && state._usageDeliveryGeneration == generation)
        state._usageDeliveryGeneration.reset();
    }
  } delivery{*this, alive, authGeneration};

  OfflineUsageOutboxStore& outbox = *inputs_.offlineUsageOutbox;
  if (sealPending) {
    base::Task<std::vector<OfflineUsageOutboxEntry>> sealing = outbox.sealPending(scope);
    (void)co_await sealing;
    if (!owner())
      co_return;
  }
  // Loading follows sealing so that the list includes the entries sealed just now.
  base::Task<std::vector<OfflineUsageOutboxEntry>> loading = outbox.load(scope);
  const std::vector<OfflineUsageOutboxEntry> entries = co_await loading;
  bool delivered = false;
  for (const OfflineUsageOutboxEntry& entry : entries) {
    // Unsealed entries are passed over and remain in the outbox.
    if (!entry.sealed)
      continue;
    if (!owner())
      co_return;
    // C++ allows no `co_await` inside a `catch` handler, so the exception is carried out of it and
    // dealt with below, where the follow-up steps can wait.
    std::exception_ptr failure;
    try {
      TOVIRAApi* api = inputs_.api;
      std::function<base::Task<void>(std::string)> send =
          [api, entry, owner](std::string token) -> base::Task<void> {
        // Ownership is asked again at the moment of sending. If the session has changed, the throw
        // lands in the `catch` below and the next `owner()` check ends the delivery.
        if (!owner())
          throw base::StateError(kAuthSessionChanged);
        base::Task<void> sending =
            api->reportUsage(std::move(token), UsageReport{
                                                   .downloadBytes = entry.downloadBytes,
                                                   .nodeName = entry.nodeName,
                                                   .nonce = entry.id,
                                                   .recordedAt = entry.recordedAt,
                                                   .source = entry.source,
                                                   .uploadBytes = entry.uploadBytes,
                                               });
        co_await sending;
      };
      base::Task<void> sent = _withFreshAuth(std::move(send));
      co_await sent;
      if (!owner())
        co_return;
      // Removal waits for the report to succeed: an interruption in between leaves the entry to be
      // sent again with the same nonce rather than losing it.
      base::Task<void> removing = outbox.remove(scope, entry.id);
      co_await removing;
      delivered = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure)
      continue;
    if (!owner())
      co_return;
    // An authorization failure concerns the session, not this entry, so the loop stops without
    // removing the entry or trying later ones.
    if (isOfflineAuthorizationError(failure)) {
      base::Task<void> handling =
          _handleOfflineAuthorizationFailure(failure, scope, authGeneration);
      co_await handling;
      co_return;
    }
    // The service is unreachable or asks to wait: this entry and the later ones stay for the
    // next attempt.
    if (isOfflineTransientError(failure))
      break;
    // Any other failure is taken as final for this entry. Removing it keeps one refused report
    // from being retried at each pass, and the loop goes on with the next.
    base::Task<void> removing = outbox.remove(scope, entry.id);
    co_await removing;
    if (!owner())
      co_return;
    _addLog("Error", "Usage report rejected: " + _failureText(failure));
  }
  if (!delivered || !owner())
    co_return;
  std::exception_ptr refreshFailure;
  try {
    base::Task<UserInfo> refreshing = _refreshCurrentUser();
    (void)co_await refreshing;
  } catch (...) {
    refreshFailure = std::current_exception();
  }
  // Of the refresh failures just the authorization kind is acted on; others are ignored, since the
  // reports themselves have already been delivered.
  if (refreshFailure && owner() && isOfflineAuthorizationError(refreshFailure)) {
    base::Task<void> handling =
        _handleOfflineAuthorizationFailure(refreshFailure, scope, authGeneration);
    co_await handling;
  }
}

} // namespace tovira
