// Guest access: a device without a sign-in uses the service on a grant that the API client has
// verified (signature, device binding, manifest digest, time windows). The grant comes from the
// keyring's cache while still usable, else from the service; it is renewed every metering
// interval, and a renewal that fails ends guest access with its connection, because a grant that
// cannot be renewed may no longer be honoured by the nodes.
//
// Guest transitions do not move `_authGeneration`; every guest task checks after each wait that
// the controller is attached, the generation is the one it started in, nobody has signed in and,
// where it works on one grant, that this grant is still the installed one.

#include <algorithm>
#include <cstdio>

#include "api/tovira_api.h"
#include "base/errors.h"
#include "base/prefs.h"
#include "base/text.h"
#include "models/json_readers.h"
#include "models/runtime_error.h"
#include "shell/desktop_shell_state.h"
#include "stores/guest_routing_rules_store.h"

namespace tovira {

namespace {

constexpr const char* kGuestUnavailableToast = "Guest access is unavailable. Please sign in.";

// The ids of available nodes without a usable latency (untested, failed or cancelled).
std::set<std::string> guestNodeIdsNeedingLatencyRefresh(const std::vector<NodeInfo>& nodes) {
  std::set<std::string> ids;
  for (const auto& node : nodes)
    if (node.available && node.latencyMs < 1)
      ids.insert(node.id);
  return ids;
}

// "2026-01-31 18:05:09.123": the date, then the time to the millisecond.
std::string localDateTimeText(const base::DateTime& at) {
  const base::CivilTime civil = at.toLocal().civil();
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", civil.year, civil.month,
                civil.day, civil.hour, civil.minute, civil.second, civil.millisecond);
  return text;
}

// Today as the toast preference keeps it: the local date, year-month-day.
std::string localDay() {
  return base::DateTime::now().toLocal().toIso8601String().substr(0, 10);
}

} // namespace

bool DesktopShellState::_ownsGuestNodeLatencyRefresh(std::int64_t generation) const {
  return attached() && _authGeneration == generation && !_auth.signedIn && _guestGrantHeld();
}

bool DesktopShellState::_holdsGuestGrant(const GuestAuthorization& grant) const {
  // The response carries the signed capability: equal responses are the same grant.
  return _guestAuthorization && _guestAuthorization->response == grant.response;
}

void DesktopShellState::_clearGuestState() {
  _rebuild([&] {
    _dropGuestGrant();
    _nodes.clear();
    _selectedNodeId.reset();
    _manifest.reset();
    _loadingNodes = false;
    _routingSnapshot = AccountRoutingSnapshot{};
    _accountRoutingSnapshot = AccountRoutingSnapshot{};
    _appliedRoutingSnapshot = AccountRoutingSnapshot{};
    _guestRoutingSnapshot = AccountRoutingSnapshot{};
    _routingStatus = "idle";
    _pageIndex = 3;
  });
}

// --- start-up ---

base::Task<void> DesktopShellState::_bootstrapGuest(std::int64_t generation) {
  // A controller that is gone when a wait ends is never touched again.
  std::weak_ptr<int> alive = _connectionLiveness;
  auto owns = [this, alive, generation] {
    return !alive.expired() && attached() && _authGeneration == generation && !_auth.signedIn;
  };
  // Guest access is for a device nobody is signed in on; a sign-in needs no grant. A
  // controller made without an API client (one that only shows state) has none to ask for.
  if (!owns() || !inputs_.api)
    co_return;
  TOVIRAApi* api = inputs_.api;
  std::exception_ptr failure;
  try {
    base::Task<std::optional<GuestAuthorization>> loading = api->loadCachedGuest();
    std::optional<GuestAuthorization> cached = co_await loading;
    if (!owns())
      co_return;
    if (cached && cached->isLocallyUsable(base::DateTime::nowUtc())) {
      // The service hears from this device at the next renewal.
      _applyGuestAuthorization(std::move(*cached), generation);
      co_return;
    }
    const std::int64_t knownVersion = cached ? cached->configVersion : 0;
    base::Task<GuestAuthorization> requesting = api->authorizeGuest(knownVersion);
    GuestAuthorization grant = co_await requesting;
    if (!owns())
      co_return;
    base::Task<void> saving = GuestAccessCache::save(grant, api->guestSecrets());
    co_await saving;
    if (alive.expired())
      co_return;
    _applyGuestAuthorization(std::move(grant), generation);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired())
    co_return;

  try {
    base::Task<void> clearing = GuestAccessCache::clear(api->guestSecrets());
    co_await clearing;
  } catch (...) {
  }
  if (!owns())
    co_return;
  _addLog("Warning", "Guest access unavailable: " + formatRuntimeError(failure));
  _clearRoutingOwnership();
  _clearGuestState();
  base::detach(_stopRuntimeAfterSignOut(), "Runtime stop without guest access");
}

// --- installing and renewing a grant ---

void DesktopShellState::_applyGuestAuthorization(GuestAuthorization grant,
                                                 std::int64_t generation) {
  if (!attached() || _authGeneration != generation || _auth.signedIn)
    return;
  const bool first = !_guestGrantHeld();
  _rebuild([&] {
    if (first)
      _guestNodeLatencyRefreshStarted = false;
    _guestAuthorization = grant;
  });
  // The node list's own guest path installs the grant's nodes (measured latencies kept for
  // unchanged endpoints), its manifest and the resolved selection; it finishes without a wait.
  base::detach(_loadNodes({.scheduleAutoConnect = false}), "Load guest nodes");

  _scheduleGuestRefresh(grant, generation);
  _scheduleGuestToast(grant);
  _maybeStartGuestNodeLatencyRefresh(generation);
  if (first)
    base::detach(_activateGuestRouting(generation), "Guest routing");
  _maybeScheduleAutoConnect();
}

void DesktopShellState::_scheduleGuestRefresh(const GuestAuthorization& grant,
                                              std::int64_t generation) {
  _guestRefreshTimer.cancel();
  const auto untilCapabilityEnds = grant.capabilityExpiresAt - base::DateTime::nowUtc();
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(untilCapabilityEnds).count();
  // Every metering interval, and 10 s before the capability ends when that comes first; never
  // sooner than 1 s.
  const std::int64_t delay =
      std::max<std::int64_t>(1, std::min<std::int64_t>(grant.meteringIntervalSeconds,
                                                       std::max<std::int64_t>(1, seconds - 10)));
  _guestRefreshTimer.start(
      static_cast<unsigned>(delay * 1000),
      [this, generation] {
        base::detach(_refreshGuestAuthorization(generation), "Guest access renewal");
      },
      clock_);
}

base::Task<void> DesktopShellState::_refreshGuestAuthorization(std::int64_t generation) {
  if (!_guestAuthorization || _auth.signedIn || _authGeneration != generation)
    co_return;
  const GuestAuthorization held = *_guestAuthorization;
  std::weak_ptr<int> alive = _connectionLiveness;
  std::exception_ptr failure;
  try {
    if (!inputs_.api)
      throw base::StateError("API client unavailable");
    TOVIRAApi* api = inputs_.api;
    base::Task<GuestAuthorization> requesting = api->authorizeGuest(held.configVersion);
    GuestAuthorization grant = co_await requesting;
    if (alive.expired() || !attached() || _authGeneration != generation || _auth.signedIn ||
        !_guestGrantHeld())
      co_return;
    base::Task<void> saving = GuestAccessCache::save(grant, api->guestSecrets());
    co_await saving;
    if (alive.expired())
      co_return;
    _applyGuestAuthorization(std::move(grant), generation);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // A newer grant or a sign-in came first: this failure no longer says anything.
  if (alive.expired() || !_ownsGuestNodeLatencyRefresh(generation) || !_holdsGuestGrant(held))
    co_return;
  base::Task<void> disabling = _disableGuestAccess(failure, generation, held);
  co_await disabling;
}

base::Task<void> DesktopShellState::_disableGuestAccess(std::exception_ptr failure,
                                                        std::int64_t generation,
                                                        GuestAuthorization failed) {
  std::weak_ptr<int> alive = _connectionLiveness;
  OwnershipTest stillOwning = [this, alive, generation, failed] {
    return !alive.expired() && _ownsGuestNodeLatencyRefresh(generation) && _holdsGuestGrant(failed);
  };
  if (!stillOwning())
    co_return;
  _guestRefreshTimer.cancel();
  _guestToastTimer.cancel();
  if (inputs_.api) {
    try {
      base::Task<void> clearing = GuestAccessCache::clear(inputs_.api->guestSecrets());
      co_await clearing;
    } catch (...) {
    }
  }
  if (!stillOwning())
    co_return;
  base::Task<void> stopping = _stopRuntimeAfterSignOut(stillOwning);
  co_await stopping;
  if (!stillOwning())
    co_return;
  _clearRoutingOwnership();
  _clearGuestState();
  _addLog("Warning", "Guest access stopped: " + formatRuntimeError(failure));
  _showStateToast(kGuestUnavailableToast, "warning");
}

// --- the guest's routing rules ---

base::Task<void> DesktopShellState::_activateGuestRouting(std::int64_t generation) {
  // Whatever account routing ran is over; the guest's rules live on this device only.
  _clearRoutingOwnership();
  const std::int64_t routingGeneration = _routingGeneration;
  _rebuild([&] {
    _routingSnapshot = AccountRoutingSnapshot{};
    _accountRoutingSnapshot = AccountRoutingSnapshot{};
    _appliedRoutingSnapshot = AccountRoutingSnapshot{};
    _guestRoutingSnapshot = AccountRoutingSnapshot{};
    _routingStatus = "syncing";
  });
  std::weak_ptr<int> alive = _connectionLiveness;
  AccountRoutingSnapshot loaded{};
  if (inputs_.prefs) {
    try {
      base::Task<AccountRoutingSnapshot> loading = GuestRoutingRulesStore(*inputs_.prefs).load();
      loaded = co_await loading;
    } catch (...) {
      // Unreadable rules read as none.
    }
  }
  if (alive.expired() || !_ownsGuestRouting(generation, routingGeneration))
    co_return;
  _rebuild([&] {
    _routingSnapshot = loaded;
    _appliedRoutingSnapshot = loaded;
    _guestRoutingSnapshot = loaded;
    _accountRoutingSnapshot = AccountRoutingSnapshot{};
    _routingStatus = "local";
  });
}

// --- the one-time latency refresh of the grant's nodes ---

void DesktopShellState::_maybeStartGuestNodeLatencyRefresh(std::int64_t generation) {
  if (_guestNodeLatencyRefreshStarted || _nodeLatencyTesting() ||
      !_ownsGuestNodeLatencyRefresh(generation))
    return;
  std::set<std::string> ids = guestNodeIdsNeedingLatencyRefresh(_nodes);
  _guestNodeLatencyRefreshStarted = true;
  if (!ids.empty())
    base::detach(_refreshGuestNodeLatencies(generation, std::move(ids)), "Guest latency refresh");
}

base::Task<void> DesktopShellState::_refreshGuestNodeLatencies(std::int64_t generation,
                                                               std::set<std::string> nodeIds) {
  std::weak_ptr<int> alive = _connectionLiveness;
  try {
    base::Task<void> testing = _retestNodeLatencySet(std::move(nodeIds), true, [this, generation] {
      return _ownsGuestNodeLatencyRefresh(generation);
    });
    co_await testing;
  } catch (...) {
    if (!alive.expired() && _ownsGuestNodeLatencyRefresh(generation))
      _addLog("Warning",
              "Guest node latency refresh failed: " + formatRuntimeError(std::current_exception()));
  }
}

// --- the daily guest toast ---

void DesktopShellState::_scheduleGuestToast(GuestAuthorization grant) {
  _guestToastTimer.cancel();
  _guestToastTimer.start(
      kGuestToastDelayMs, [this, grant] { base::detach(_showGuestToast(grant), "Guest toast"); },
      clock_);
}

base::Task<void> DesktopShellState::_showGuestToast(GuestAuthorization grant) {
  std::weak_ptr<int> alive = _connectionLiveness;
  auto stillShown = [this, alive, &grant] {
    return !alive.expired() && attached() && _holdsGuestGrant(grant) && !_auth.signedIn;
  };
  if (!stillShown() || !inputs_.prefs)
    co_return;
  const std::string today = localDay();
  if (inputs_.prefs->getString(kGuestToastDayKey) == today)
    co_return;
  base::Task<bool> writing = inputs_.prefs->setString(kGuestToastDayKey, today);
  co_await writing;
  if (!stillShown())
    co_return;

  const std::string& language = inputs_.languageCode;
  const std::string traffic = grant.trafficQuota().mode == TrafficMode::unlimited
                                  ? t(language, "Unlimited traffic")
                                  : t(language, "Traffic limit: {value}",
                                      {{"value", detail::_formatBytes(grant.trafficLimitBytes)}});
  const std::string bandwidth =
      grant.bandwidthLimitBps > 0
          ? t(language, "Bandwidth limit: {value}",
              {{"value", detail::_formatBytes(grant.bandwidthLimitBps / 8) + "/s"}})
          : t(language, "Unlimited bandwidth");
  const std::string text =
      t(language, "Guest access is active until {date}. {traffic}, {bandwidth}.",
        {{"date", localDateTimeText(grant.entitlementExpiresAt)},
         {"traffic", traffic},
         {"bandwidth", bandwidth}});
  if (auto view = inputs_.rootView.lock())
    view->showActionToast(text, "guest-access-" + today, "info", t(language, "Sign in"), [this] {
      if (attached())
        _openAccount("guest_toast");
    });
}

// --- lifecycle events for the service ---

void DesktopShellState::_recordGuestLifecycleEvent(GuestLifecycleEventType type,
                                                   GuestEventMetadata metadata) {
  if (!_guestGrantHeld() || _auth.signedIn || !inputs_.api)
    return;
  // The API client never fails this; it sends each event type once per service scope.
  base::Task<bool> recording = inputs_.api->recordGuestLifecycleEvent(type, std::move(metadata));
  base::detach(std::move(recording), "Guest lifecycle event");
}

base::Task<void> DesktopShellState::_reportPendingGuestAuthenticatedConnection() {
  if (!inputs_.prefs || !inputs_.api ||
      !inputs_.prefs->getBool(kGuestConversionPendingKey).value_or(false))
    co_return;
  std::weak_ptr<int> alive = _connectionLiveness;
  base::Task<bool> recording = inputs_.api->recordGuestLifecycleEvent(
      GuestLifecycleEventType::authenticatedConnectionSuccess, {{"source", "guest_conversion"}});
  const bool recorded = co_await recording;
  // Unsent, the event stays owed to the next successful connection.
  if (recorded && !alive.expired()) {
    base::Task<bool> removing = inputs_.prefs->remove(kGuestConversionPendingKey);
    co_await removing;
  }
}

base::Task<void> DesktopShellState::_clearGuestAccessCache() {
  if (!inputs_.api)
    return base::completedTask();
  return GuestAccessCache::clear(inputs_.api->guestSecrets());
}

} // namespace tovira
